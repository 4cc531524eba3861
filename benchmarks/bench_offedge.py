"""Off-edge moments: seg_seg_full_moments_bspline against NumPy.

N_i = N_j = 1000 random segments (300 with --quick), n_qp = 8, max_d = 2,
timed on one thread (a subprocess with OMP_NUM_THREADS=1) and on all threads.
The NumPy reference evaluates the same Gauss sums on a 100 x N slice and is
scaled.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of, one_thread_figures, parse, parser, threads_text  # noqa: E402

import numpy as np  # noqa: E402

ARGS = parse(parser(__doc__, threads=True, quick="N = 300 segments (not 1000)"))
import _vantrics  # noqa: E402  (after the command line: --threads sets OMP_NUM_THREADS)

N, N_QP, MAX_D, K, A2 = (300 if ARGS.quick else 1000), 8, 2, 2 * np.pi, 1e-6
rng = np.random.default_rng(1)
sl = rng.uniform(-5, 5, size=(N, 3))
sr = sl + 0.1 * rng.normal(size=(N, 3))
x, w = np.polynomial.legendre.leggauss(N_QP)
t, w = 0.5 * (x + 1), 0.5 * w
evals = N * N * N_QP**2


def kernel():
    return _vantrics.seg_seg_full_moments_bspline(sl, sr, sl, sr, A2, K, MAX_D, t, w)


def numpy_slice(ni=100):
    L = np.linalg.norm(sr - sl, axis=1)
    P = sl[:, None, :] * (1 - t)[None, :, None] + sr[:, None, :] * t[None, :, None]
    d = P[:ni, None, :, None, :] - P[None, :, None, :, :]
    R = np.sqrt(A2 + np.einsum("ijqrc,ijqrc->ijqr", d, d))
    G = np.exp(-1j * K * R) / (4 * np.pi * R)
    u = L[:, None] * t
    wl = L[:, None] * w
    return np.stack([np.einsum("iq,jr,ijqr->ij", (wl * u**p)[:ni], wl * u**q, G)
                     for p in range(MAX_D + 1) for q in range(MAX_D + 1)])


if ARGS.one_thread:
    print(best_of(kernel))
    sys.exit()

t_all = best_of(kernel)
# With --threads 1 the all-threads run is the one-thread run: it is timed once.
one = one_thread_figures(__file__, ARGS)
t_one = t_all if one is None else one[0]
t_np = best_of(numpy_slice, repeat=1) * (N / 100)
print(f"seg_seg_full_moments_bspline  N={N} n_qp={N_QP} max_d={MAX_D}")
print(f"  numpy (scaled)    {t_np:8.3f} s")
for n, t in ([(1, t_one)] if ARGS.threads == 1 else [(1, t_one), (ARGS.threads, t_all)]):
    print(f"  kernel {threads_text(n):9s} {t:8.3f} s   {t_np / t:6.1f}x numpy   {evals / t / 1e6:7.1f} M kernel evals/s")
