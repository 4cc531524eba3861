"""Moments between two wire segments, checked against a closed form.

Two collinear segments of a thin wire (radius a) on the z axis: the static
moment J00 = (1/4pi) * integral of 1/R over both segments has the exact corner
form G(h - A) + G(B) - G(h - B) - G(A) with G(u) = u asinh(u/a) - sqrt(u^2 + a^2).
"""
import argparse

import numpy as np

import _vantrics

argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()

a, h, A, B = 1e-3, 0.1, 0.15, 0.25
seg_l_i, seg_r_i = np.array([[0.0, 0.0, 0.0]]), np.array([[0.0, 0.0, h]])
seg_l_j, seg_r_j = np.array([[0.0, 0.0, A]]), np.array([[0.0, 0.0, B]])
x, w = np.polynomial.legendre.leggauss(16)
gl_t, gl_w = 0.5 * (x + 1.0), 0.5 * w

J0 = _vantrics.seg_seg_full_moments_bspline(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a * a, 0.0, 2, gl_t, gl_w)
G = lambda u: u * np.arcsinh(u / a) - np.sqrt(u * u + a * a)
exact = (G(h - A) + G(B) - G(h - B) - G(A)) / (4.0 * np.pi)
print(f"static J00      = {J0[0, 0, 0, 0].real:.15e}")
print(f"closed form     = {exact:.15e}")
print(f"relative error  = {abs(J0[0, 0, 0, 0].real - exact) / exact:.1e}")

k = 2.0 * np.pi / 1.0  # 1 m wavelength
J = _vantrics.seg_seg_full_moments_bspline(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a * a, k, 2, gl_t, gl_w)
print("J[p, q] at k = 2 pi (p = observer power, q = source power):")
for p in range(3):
    print("   " + "  ".join(f"{J[p, q, 0, 0]:.6e}" for q in range(3)))
