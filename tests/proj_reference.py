"""References for the ground projections: the C library's own geometry and the
field formula the projection docstrings state, evaluated directly in NumPy.

NumPy's arctan2 (SIMD loops) and Python's math.hypot (its own algorithm) may
round differently from the C library, so the pair geometry that decides a
region is formed here through ctypes calls of libm's hypot and atan2, exactly
as the kernels' scalar rule forms it.
"""
import contextlib
import ctypes
import ctypes.util
import math

import numpy as np
import pytest

_libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
for _name in ("hypot", "atan2"):
    getattr(_libm, _name).restype = ctypes.c_double
    getattr(_libm, _name).argtypes = [ctypes.c_double, ctypes.c_double]

libm_hypot = np.vectorize(lambda x, y: _libm.hypot(float(x), float(y)), otypes=[float])
libm_atan2 = np.vectorize(lambda y, x: _libm.atan2(float(y), float(x)), otypes=[float])


def pair_geometry(obs, src, hh):
    """libm's rho = hypot(dx, dy), R1 = sqrt(rho^2 + hh^2) and atan2(hh, rho)
    of every (observer, source) pair; hh (M, S) is the pairs' height sum."""
    dx = obs[:, None, 0] - src[None, :, 0]
    dy = obs[:, None, 1] - src[None, :, 1]
    rho = libm_hypot(dx, dy)
    r1 = np.sqrt(rho * rho + hh * hh)
    return dx, dy, rho, r1, libm_atan2(hh, rho)


def field_formula(surf, g, dx, dy, rho, tiny, t_obs, t_src):
    """The projection as the docstrings state it, for surfaces (4, ...) =
    IrhoV, IzV, IrhoH, IphiH per pair:

    rho_hat = (dx, dy)/rho (from the source towards the observer; the source
    tangent's own horizontal direction, or x for a vertical tangent, when
    rho <= tiny; a horizontal part h <= 1e-12 counts as h along x),
    phi_hat = z x rho_hat, A = t_src . rho_hat,
    B = -t_src . phi_hat, e_rho = g (t_src_z IrhoV + A IrhoH),
    e_phi = g B IphiH, e_z = g (t_src_z IzV - A IrhoV), value =
    (t_obs . rho_hat) e_rho + (t_obs . phi_hat) e_phi + t_obs_z e_z.
    """
    IrhoV, IzV, IrhoH, IphiH = surf
    ts = np.array(np.broadcast_to(t_src[None, :, :], dx.shape + (3,)))
    to = np.broadcast_to(t_obs[:, None, :], dx.shape + (3,))
    h = np.hypot(ts[..., 0], ts[..., 1])
    own = np.where((h > 1e-12)[..., None], ts[..., :2] / np.where(h > 0, h, 1.0)[..., None], [1.0, 0.0])
    ts[..., :2] = np.where((h > 1e-12)[..., None], ts[..., :2], own * h[..., None])  # tiny: h along x
    safe = rho > tiny
    rhat = np.where(safe[..., None], np.stack([dx, dy], -1) / np.where(safe, rho, 1.0)[..., None], own)
    phat = np.stack([-rhat[..., 1], rhat[..., 0]], -1)
    A = np.sum(ts[..., :2] * rhat, -1)
    B = -np.sum(ts[..., :2] * phat, -1)
    e_rho = g * (ts[..., 2] * IrhoV + A * IrhoH)
    e_phi = g * B * IphiH
    e_z = g * (ts[..., 2] * IzV - A * IrhoV)
    return np.sum(to[..., :2] * rhat, -1) * e_rho + np.sum(to[..., :2] * phat, -1) * e_phi + to[..., 2] * e_z


def lagrange_weights(u):
    """Cubic Lagrange weights of the nodes 0..3 at offset u."""
    return np.array([-(u - 1) * (u - 2) * (u - 3) / 6, u * (u - 2) * (u - 3) / 2,
                     -u * (u - 1) * (u - 3) / 2, u * (u - 1) * (u - 2) / 6])


def stencil(f, n):
    """Start of the four-node stencil for the scaled coordinate f on n nodes and the weights there."""
    i0 = int(min(max(math.floor(f) - 1, 0), n - 4))
    return i0, lagrange_weights(f - i0)


def differing_bits(a, b):
    """Elementwise: whether two complex arrays of one shape differ in any bit."""
    bits = lambda x: np.ascontiguousarray(x, np.complex128).view(np.uint64).reshape(np.shape(x) + (2,))
    return (bits(a) != bits(b)).any(axis=-1)


@contextlib.contextmanager
def omp_threads(n):
    """Thread count of the next parallel regions started from this thread."""
    name = ctypes.util.find_library("gomp") or "libgomp.so.1"
    try:
        gomp = ctypes.CDLL(name)
    except OSError:
        pytest.skip("no OpenMP runtime to set the thread count through")
    before = gomp.omp_get_max_threads()
    gomp.omp_set_num_threads(n)
    try:
        yield
    finally:
        gomp.omp_set_num_threads(before)


def lookup(V, r0, dr, th0, dth, x, t):
    """The documented lookup of one region table V (4, n_r, n_th) at (x, t):
    the four planes, cubic Lagrange on the clamped 4 x 4 stencil."""
    i0, wr = stencil((x - r0) / dr, V.shape[1])
    j0, wt = stencil((t - th0) / dth, V.shape[2])
    return np.einsum("a,b,sab->s", wr, wt, V[:, i0:i0 + 4, j0:j0 + 4])


def lookup_regions(tables, r0, dr, th0, dth, reg, x, t):
    """lookup of every pair in its own region: planes (4,) + reg.shape."""
    out = np.empty((4,) + reg.shape, complex)
    for idx in np.ndindex(reg.shape):
        g = reg[idx]
        out[(slice(None),) + idx] = lookup(tables[g], r0[g], dr[g], th0[g], dth[g], x[idx], t[idx])
    return out
