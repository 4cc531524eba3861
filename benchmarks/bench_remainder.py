"""Same-edge smooth remainder: seg_seg_reg_moments_bspline_swept(_ek) against NumPy.

A uniform straight edge of N = 400 segments, n_qp = 8, n_d = 3 (max_d = 2) and
n_k = 8 wavenumbers, then one wavenumber (the kernel's lanes then carry four
segment pairs instead of four wavenumbers).  The kernel is timed on one thread (a subprocess with
OMP_NUM_THREADS=1) and on all threads; the NumPy evaluation of the same sums
(the remainder on the whole distance table, then the weight contraction, one
wavenumber at a time) runs in this process.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of, one_thread_figures, parse, parser, threads_text  # noqa: E402

import numpy as np  # noqa: E402

ARGS = parse(parser(__doc__, threads=True, quick="N = 100 segments (not 400)"))
import _vantrics  # noqa: E402  (after the command line: --threads sets OMP_NUM_THREADS)

N, N_QP, N_D, N_K = (100 if ARGS.quick else 400), 8, 3, 8
H, A = 0.01, 1e-3
KS = np.linspace(0.5, 2 * np.pi, N_K)

x, w = np.polynomial.legendre.leggauss(N_QP)
t, w = 0.5 * (x + 1), 0.5 * w
nodes = ((np.arange(N)[:, None] + t[None, :]) * H).ravel()
R = np.sqrt((nodes[:, None] - nodes[None, :]) ** 2 + A * A)
WU = np.stack([np.tile(H * w * (H * t) ** p, (N, 1)) for p in range(N_D)])
CASES = {f"{kind} n_k={len(ks)}": (kind == "ek", ks) for ks in (KS, KS[:1]) for kind in ("plain", "ek")}


def entry(ek, ks):
    if ek:
        return lambda: _vantrics.seg_seg_reg_moments_bspline_swept_ek(R, WU, ks, A)
    return lambda: _vantrics.seg_seg_reg_moments_bspline_swept(R, WU, ks)


def numpy_sums(ek, ks):
    out = np.empty((len(ks), N_D, N_D, N, N), complex)
    inv = 1.0 / (4 * np.pi * R)
    if ek:
        T1, T2 = A**4 / (4 * R**4), A**2 / (2 * R**2)
    for kk, k in enumerate(ks):
        kr = k * R
        e_m1 = -2 * np.sin(0.5 * kr) ** 2 - 1j * np.sin(kr)  # e^{-jkR} - 1
        if ek:
            fac = 1 + T1 * (3 - kr**2 + 3j * kr) - T2 * (1 + 1j * kr)
            G = (e_m1 * fac + (fac - (1 - T2 + 3 * T1))) * inv
        else:
            G = e_m1 * inv
        out[kk] = np.einsum("piq,iqjr,Pjr->pPij", WU, G.reshape(N, N_QP, N, N_QP), WU, optimize=True)
    return out


if ARGS.one_thread:
    print(" ".join(str(best_of(entry(*CASES[name]))) for name in CASES))
    sys.exit()

one = one_thread_figures(__file__, ARGS)
print(f"same-edge remainder  N={N} n_qp={N_QP} n_d={N_D}  ({N * N * N_QP**2 / 1e6:.0f} M kernel evals per wavenumber)")
for i, name in enumerate(CASES):
    ek, ks = CASES[name]
    t_all = best_of(entry(ek, ks))
    t_one = t_all if one is None else one[i]  # with --threads 1 the run above is on one thread
    t0 = time.perf_counter()
    ref = numpy_sums(ek, ks)
    t_np = time.perf_counter() - t0
    J = entry(ek, ks)()
    dev = np.abs(J - ref).max() / np.abs(ref).max()
    print(f"  {name:11s} numpy             {t_np:8.3f} s   (max deviation {dev:.1e} of max |J|)")
    print(f"  {name:11s} kernel {threads_text(1):9s} {t_one:8.3f} s   {t_np / t_one:6.1f}x numpy")
    if ARGS.threads > 1:
        print(f"  {name:11s} kernel {threads_text(ARGS.threads):9s} {t_all:8.3f} s   {t_np / t_all:6.1f}x numpy"
              f"   {t_one / t_all:4.1f}x one thread")
