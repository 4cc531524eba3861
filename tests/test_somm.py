"""Sommerfeld ground family: remainder-grid projection."""
import numpy as np
import pytest

import _vantrics as v

HALF_PI = 1.5707963267948966
R_BREAK, R_NEAR, R1_MAX, TH_SPLIT = 2.0, 6.0, 14.0, 0.7


# ---------------------------------------------------------------------------
# Remainder grids whose surfaces are tensor-product cubics: a 4x4 cubic
# Lagrange lookup reproduces them exactly (to rounding) wherever it reads,
# extrapolation included, so the reference needs no interpolation at all.

def cubic_coeffs(rng, n_reg):
    return rng.standard_normal((n_reg, 4, 4, 4)) + 1j * rng.standard_normal((n_reg, 4, 4, 4))


def cubic_eval(c, r, th):
    """c (4 surfaces, 4, 4): sum c[s, a, b] r^a th^b."""
    pr = np.stack([np.ones_like(r), r, r * r, r**3])
    pt = np.stack([np.ones_like(th), th, th * th, th**3])
    return np.einsum("sab,a...,b...->s...", c, pr, pt)


def region_layout(n_reg):
    """Origins and steps of each region (zones in R1, bands in theta)."""
    zones = [(0.05, R_BREAK), (R_BREAK, R_NEAR), (R_NEAR, R1_MAX)]
    bands = [(0.0, TH_SPLIT), (TH_SPLIT, HALF_PI)]
    r0, dr, th0, dth, shapes = [], [], [], [], []
    for g in range(n_reg):
        (ra, rb), (ta, tb) = zones[(g // 2) % 3], bands[g % 2]
        n_r, n_th = 9 + g, 7 + (g % 3)
        r0.append(ra - 0.1)
        dr.append((rb - ra + 0.2) / (n_r - 1))
        th0.append(ta - 0.05)
        dth.append((tb - ta + 0.1) / (n_th - 1))
        shapes.append((n_r, n_th))
    return np.array(r0), np.array(dr), np.array(th0), np.array(dth), shapes


def cubic_grid(coeffs, n_reg):
    r0, dr, th0, dth, shapes = region_layout(n_reg)
    vals = []
    for g, (n_r, n_th) in enumerate(shapes):
        r = r0[g] + dr[g] * np.arange(n_r)
        th = th0[g] + dth[g] * np.arange(n_th)
        vals.append(np.ascontiguousarray(cubic_eval(coeffs[g], r[:, None], th[None, :])))
    return r0, dr, th0, dth, vals


def reference_proj(obs, t_obs, src, t_src, ground_z, k, coeffs, n_reg, r_near=R_NEAR, r1_max=R1_MAX):
    """t_o . E from the cubic surfaces, in vector form (radial and azimuthal unit vectors)."""
    if n_reg == 4:
        r_near = r1_max
    d = obs[:, None, :] - src[None, :, :]
    rho = np.hypot(d[..., 0], d[..., 1])
    hh = (obs[:, None, 2] - ground_z) + (src[None, :, 2] - ground_z)
    r1 = np.sqrt(rho**2 + hh**2)
    theta = np.clip(np.arctan2(hh, rho), 0.0, HALF_PI)
    r1c = np.minimum(r1, r1_max)
    reg = (theta > TH_SPLIT).astype(int) + np.where(r1c <= R_BREAK, 0, np.where(r1c <= r_near, 2, 4))
    surf = np.zeros((4,) + rho.shape, complex)
    for g in range(n_reg):
        sel = reg == g
        surf[:, sel] = cubic_eval(coeffs[g], r1c[sel], theta[sel])
    tiny = r1_max * 1e-12
    ts = np.broadcast_to(t_src[None, :, :], d.shape)
    th_s = np.hypot(ts[..., 0], ts[..., 1])
    own = np.where(th_s[..., None] > 1e-12, ts[..., :2] / np.maximum(th_s, 1e-300)[..., None], [1.0, 0.0])
    with np.errstate(invalid="ignore", divide="ignore"):
        rhat = np.where((rho > tiny)[..., None], d[..., :2] / rho[..., None], own)
    phat = np.stack([-rhat[..., 1], rhat[..., 0]], axis=-1)
    A = np.sum(ts[..., :2] * rhat, axis=-1)
    B = -np.sum(ts[..., :2] * phat, axis=-1)
    tz = ts[..., 2]
    g = np.exp(-1j * k * r1) / r1
    e_rho = g * (tz * surf[0] + A * surf[2])
    e_phi = g * B * surf[3]
    e_z = g * (tz * surf[1] - A * surf[0])
    to = np.broadcast_to(t_obs[:, None, :], d.shape)
    return (np.sum(to[..., :2] * rhat, axis=-1) * e_rho + np.sum(to[..., :2] * phat, axis=-1) * e_phi
            + to[..., 2] * e_z)


def unit(a):
    return a / np.linalg.norm(a, axis=-1, keepdims=True)


def scene(rng, M, S, ground_z=0.3, spread=4.0):
    obs = rng.uniform(-spread, spread, (M, 3))
    src = rng.uniform(-spread, spread, (S, 3))
    obs[:, 2] = ground_z + rng.uniform(0.01, 5.0, M)
    src[:, 2] = ground_z + rng.uniform(0.01, 5.0, S)
    return obs, unit(rng.standard_normal((M, 3))), src, unit(rng.standard_normal((S, 3)))


def proj(obs, t_obs, src, t_src, ground_z, k, grid, r_near=R_NEAR, r1_max=R1_MAX, **kw):
    r0, dr, th0, dth, vals = grid
    return v.remainder_field_proj_batch(obs, t_obs, src, t_src, ground_z, k, r1_max, R_BREAK, TH_SPLIT, r_near,
                                        r0, dr, th0, dth, vals, **kw)


@pytest.mark.parametrize("n_reg", [4, 6, 9, 12])
def test_projection_reproduces_cubic_surfaces(n_reg):
    rng = np.random.default_rng(n_reg)
    coeffs = cubic_coeffs(rng, n_reg)
    grid = cubic_grid(coeffs, n_reg)
    obs, t_obs, src, t_src = scene(rng, 37, 41)
    # points far above the table (R1 > r1_max) and straight above the image
    src[0] = obs[0] + [0.0, 0.0, 0.5]
    obs[1, 2] += 20.0
    got = proj(obs, t_obs, src, t_src, 0.3, 1.7, grid)
    ref = reference_proj(obs, t_obs, src, t_src, 0.3, 1.7, coeffs, n_reg)
    scale = np.abs(ref).max()
    np.testing.assert_allclose(got, ref, rtol=0, atol=2e-12 * scale)
