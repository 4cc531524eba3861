"""Input impedance of a half-wave dipole with B-spline bases.

A straight dipole of length lambda/2 and radius lambda/1000 on the z axis,
cut into N equal segments.  Every segment pair lies on the same straight edge,
so the moment tensor is the closed-form static table plus the numerically
integrated smooth remainder (e^{-jkR} - 1)/(4 pi R); the EFIE Galerkin combine
turns it into Z, a delta-gap feed at the centre gives V, and the input
impedance is V / I(0).  Degree-1 (hat) and degree-2 bases are shown for a few
segment counts; the values converge as N grows.
"""
import numpy as np

import _vantrics

C0 = 299792458.0
MU0 = 4e-7 * np.pi
EPS0 = 1.0 / (MU0 * C0**2)
LAM = 1.0
K = 2 * np.pi / LAM
OMEGA = K * C0
LENGTH, RADIUS = 0.5 * LAM, LAM / 1000
N_QP = _vantrics.BSPLINE_SAME_EDGE_MAX_N_QP

# Uniform B-spline pieces on a segment, as polynomials in s = u/h (lowest
# power first); a basis of degree D spans D + 1 consecutive segments.
PIECES = {1: [[0.0, 1.0], [1.0, -1.0]],
          2: [[0.0, 0.0, 0.5], [0.5, 1.0, -1.0], [0.5, -1.0, 0.5]]}


def bases(n_seg, D, h):
    n_basis = n_seg - D
    support = np.arange(n_basis)[:, None] + np.arange(D + 1)[None, :]
    scale = h ** -np.arange(D + 1)  # coefficients of u^p instead of s^p
    polys = np.array([[np.array(PIECES[D][a]) * scale for a in range(D + 1)]] * n_basis)
    return support.astype(np.int64), polys


def value_at(support, polys, h, z0, z):
    """Values of all bases at coordinate z."""
    seg = min(int((z - z0) // h), support.max())
    u = z - z0 - seg * h
    vals = np.zeros(len(support))
    for m, row in enumerate(support):
        for a, s in enumerate(row):
            if s == seg:
                vals[m] += np.polyval(polys[m, a][::-1], u)
    return vals


def input_impedance(n_seg, D):
    h = LENGTH / n_seg
    z0 = -LENGTH / 2
    x, w = np.polynomial.legendre.leggauss(N_QP)
    t, w = 0.5 * (x + 1), 0.5 * w
    # Same-edge moments: static closed form + smooth remainder.
    J = _vantrics.seg_seg_static_moments_bspline_uniform(h, RADIUS, n_seg, D).astype(complex)
    z_nodes = (z0 + h * (np.arange(n_seg)[:, None] + t[None, :])).ravel()
    R = np.sqrt((z_nodes[:, None] - z_nodes[None, :]) ** 2 + RADIUS**2)
    u = h * t
    wu_pow = np.array([np.tile(h * w * u**p, (n_seg, 1)) for p in range(D + 1)])
    J += _vantrics.seg_seg_reg_moments_bspline_swept(R, wu_pow, np.array([K]))[0]
    support, polys = bases(n_seg, D, h)
    td_all = np.ones((n_seg, n_seg))  # all tangents along +z
    Z = _vantrics.assemble_Z_bspline(J, support, polys, td_all, OMEGA, EPS0, MU0, D)
    feed = value_at(support, polys, h, z0, 0.0)
    current = np.linalg.solve(Z, feed)  # 1 V across the gap
    return 1.0 / (feed @ current)


print(f"half-wave dipole, radius lambda/{LAM / RADIUS:.0f}, delta-gap feed")
for D in (1, 2):
    print(f"degree {D}:")
    for n_seg in (20, 40, 80, 160):
        zin = input_impedance(n_seg, D)
        print(f"  N = {n_seg:4d}   Zin = {zin.real:8.3f} {zin.imag:+8.3f}j ohm")
