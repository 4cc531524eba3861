"""Moments between two wire segments, checked against a closed form.

Two collinear segments of a thin wire (radius a) on the z axis: the static
moment J00 = (1/4pi) * integral of 1/R over both segments has the exact corner
form G(h - A) + G(B) - G(h - B) - G(A) with G(u) = u asinh(u/a) - sqrt(u^2 + a^2).
The segments are 50 radii apart at their nearest and 16 Gauss nodes per segment
resolve the integrand to rounding, so the relative error must stay below
1e-12; the run fails when it does not.
"""
import argparse

import numpy as np

import _vantrics

argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()

a, h, A, B = 1e-3, 0.1, 0.15, 0.25
BOUND = 1e-12
seg_l_i, seg_r_i = np.array([[0.0, 0.0, 0.0]]), np.array([[0.0, 0.0, h]])
seg_l_j, seg_r_j = np.array([[0.0, 0.0, A]]), np.array([[0.0, 0.0, B]])
x, w = np.polynomial.legendre.leggauss(16)
gl_t, gl_w = 0.5 * (x + 1.0), 0.5 * w

J0 = _vantrics.seg_seg_full_moments_bspline(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a * a, 0.0, 2, gl_t, gl_w)
G = lambda u: u * np.arcsinh(u / a) - np.sqrt(u * u + a * a)
exact = (G(h - A) + G(B) - G(h - B) - G(A)) / (4.0 * np.pi)
print(f"static J00      = {J0[0, 0, 0, 0].real:.15e}")
print(f"closed form     = {exact:.15e}")
err = abs(J0[0, 0, 0, 0] - exact) / exact
print(f"relative error  = {err:.1e}   (bound {BOUND:.0e})")
if not err <= BOUND:
    raise SystemExit(f"relative error {err:.1e} exceeds the bound {BOUND:.0e}")

k = 2.0 * np.pi / 1.0  # 1 m wavelength
J = _vantrics.seg_seg_full_moments_bspline(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a * a, k, 2, gl_t, gl_w)
print("J[p, q] at k = 2 pi (p = observer power, q = source power):")
for p in range(3):
    print("   " + "  ".join(f"{J[p, q, 0, 0]:.6e}" for q in range(3)))
