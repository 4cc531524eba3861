"""Input impedance of a half-wave dipole with B-spline bases.

A straight dipole of length lambda/2 and radius lambda/1000 on the z axis,
cut into N equal segments.  Every segment pair lies on the same straight edge,
so the moment tensor is the closed-form static table plus the numerically
integrated smooth remainder, here of the extended thin-wire kernel.  The EFIE
Galerkin combine turns it into Z; a 1 V source spread over a centre gap of
fixed width L/20 gives the excitation, and the input impedance is 1 V over
the gap-averaged current.  Degree-1 (hat) and degree-2 bases are shown for a
few segment counts; the values settle as N grows.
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
GAP = LENGTH / 20  # feed gap: one segment at N = 20, a fixed width as N grows
D_MAX = 2

def bspline(knots, i, D, x):
    """Cox-de Boor value of B-spline i of degree D at the points x."""
    if D == 0:
        return ((knots[i] <= x) & (x < knots[i + 1])).astype(float)
    out = np.zeros_like(x)
    if knots[i + D] > knots[i]:
        out += (x - knots[i]) / (knots[i + D] - knots[i]) * bspline(knots, i, D - 1, x)
    if knots[i + D + 1] > knots[i + 1]:
        out += (knots[i + D + 1] - x) / (knots[i + D + 1] - knots[i + 1]) * bspline(knots, i + 1, D - 1, x)
    return out


def bases(n_seg, D, h):
    """Clamped B-splines on n_seg uniform segments that vanish at both wire
    ends: support map and coefficients of u^p (u from each segment start)."""
    knots = np.concatenate([np.zeros(D), np.arange(n_seg + 1), np.full(D, n_seg)]).astype(float)
    s = (np.arange(D + 1) + 0.5) / (D + 1)  # sample points inside a segment
    V = np.vander(s * h, D + 1, increasing=True)
    support, polys = [], []
    for i in range(1, n_seg + D - 1):  # drop the two splines that are 1 at an end
        segs = [j for j in range(n_seg) if knots[i] <= j < knots[i + D + 1]]
        segs += [segs[0]] * (D + 1 - len(segs))  # unused wings: zero coefficients
        coef = np.zeros((D + 1, D + 1))
        for a, j in enumerate(segs[: len(set(segs))]):
            coef[a] = np.linalg.solve(V, bspline(knots, i, D, j + s))
        support.append(segs)
        polys.append(coef)
    return np.array(support, np.int64), np.array(polys)


def gap_average(support, polys, h, z0, gap):
    """Mean of every basis over the feed gap |z| < gap/2 (gap a whole number
    of segments centred on the feed)."""
    x, w = np.polynomial.legendre.leggauss(D_MAX + 2)
    t, w = 0.5 * (x + 1), 0.5 * w
    out = np.zeros(len(support))
    for m, (segs, coef) in enumerate(zip(support, polys)):
        for a, j in enumerate(segs):
            if a and j == segs[0]:
                continue  # unused wing
            zc = z0 + (j + 0.5) * h
            if abs(zc) < gap / 2:
                out[m] += h * w @ np.polyval(coef[a][::-1], h * t) / gap
    return out


def input_impedance(n_seg, D):
    h = LENGTH / n_seg
    z0 = -LENGTH / 2
    x, w = np.polynomial.legendre.leggauss(N_QP)
    t, w = 0.5 * (x + 1), 0.5 * w
    # Same-edge moments under the extended thin-wire kernel (it stays
    # well-posed when segments get as short as a few radii): closed-form
    # static part + numerically integrated smooth remainder.
    J = _vantrics.seg_seg_static_moments_bspline_uniform_ek(h, RADIUS, n_seg, D, RADIUS).astype(complex)
    z_nodes = (z0 + h * (np.arange(n_seg)[:, None] + t[None, :])).ravel()
    R = np.sqrt((z_nodes[:, None] - z_nodes[None, :]) ** 2 + RADIUS**2)
    u = h * t
    wu_pow = np.array([np.tile(h * w * u**p, (n_seg, 1)) for p in range(D + 1)])
    J += _vantrics.seg_seg_reg_moments_bspline_swept_ek(R, wu_pow, np.array([K]), RADIUS)[0]
    support, polys = bases(n_seg, D, h)
    td_all = np.ones((n_seg, n_seg))  # all tangents along +z
    Z = _vantrics.assemble_Z_bspline(J, support, polys, td_all, OMEGA, EPS0, MU0, D)
    feed = gap_average(support, polys, h, z0, GAP)
    current = np.linalg.solve(Z, feed)  # 1 V across the gap
    return 1.0 / (feed @ current)  # V over the gap-averaged current


print(f"half-wave dipole, radius lambda/{LAM / RADIUS:.0f}, feed gap of width L/20")
for D in (1, 2):
    print(f"degree {D}:")
    prev = None
    for n_seg in (20, 40, 80, 160, 320):
        zin = input_impedance(n_seg, D)
        step = "" if prev is None else f"   change {abs(zin - prev):6.3f} ohm"
        print(f"  N = {n_seg:4d}   Zin = {zin.real:8.3f} {zin.imag:+8.3f}j ohm{step}")
        prev = zin
