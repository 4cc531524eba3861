"""Swept off-edge moments against a NumPy evaluation of the same tensor.

N = 300 observer and 300 source segments, n_qp = 8 (one tile of 64 sub-pairs
per pair), max_d = 2, 16 wavenumbers.  Runs once with OMP_NUM_THREADS=1 in a
subprocess and once on all threads in this process.
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from _common import parse, parser, progress, threads_text  # noqa: E402

import numpy as np  # noqa: E402


def command_line():
    p = parser(__doc__, threads=True, quick="N = 150 observer and 150 source segments (a quarter of the pairs)")
    p.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    return p


ARGS = parse(command_line())
N, N_QP, MAX_D, N_K = (150 if ARGS.quick else 300), 8, 2, 16
A2 = 1e-6
REPEATS = 3


def problem():
    rng = np.random.default_rng(42)
    # a wire grid: segments of length ~0.05 scattered over a few wavelengths
    sl = rng.uniform(-1.0, 1.0, (N, 3))
    d = rng.normal(size=(N, 3))
    sr = sl + 0.05 * d / np.linalg.norm(d, axis=1)[:, None]
    x, w = np.polynomial.legendre.leggauss(N_QP)
    t, w = 0.5 * (x + 1.0), 0.5 * w
    ks = np.linspace(0.5, 12.0, N_K)
    return sl, sr, t, w, ks


def numpy_swept(sl_i, sr_i, sl_j, sr_j, a2, ks, max_d, t, w):
    """The same tensor with the geometry hoisted out of the wavenumber loop."""
    L_i = np.linalg.norm(sr_i - sl_i, axis=1)
    L_j = np.linalg.norm(sr_j - sl_j, axis=1)
    P_i = sl_i[:, None, :] * (1 - t)[None, :, None] + sr_i[:, None, :] * t[None, :, None]
    P_j = sl_j[:, None, :] * (1 - t)[None, :, None] + sr_j[:, None, :] * t[None, :, None]
    d = P_i[:, None, :, None, :] - P_j[None, :, None, :, :]
    R = np.sqrt(a2 + np.einsum("ijqrc,ijqrc->ijqr", d, d))
    del d
    inv = 1.0 / (4 * np.pi * R)
    u_i, u_j = L_i[:, None] * t, L_j[:, None] * t
    W_i = [L_i[:, None] * w * u_i**p for p in range(max_d + 1)]
    W_j = [L_j[:, None] * w * u_j**q for q in range(max_d + 1)]
    NM = max_d + 1
    J = np.empty((len(ks), NM, NM, len(L_i), len(L_j)), complex)
    for kk, k in enumerate(ks):
        G = inv * np.exp(-1j * k * R)
        for q in range(NM):
            H = np.einsum("ijqr,jr->ijq", G, W_j[q])
            for p in range(NM):
                J[kk, p, q] = np.einsum("iq,ijq->ij", W_i[p], H)
    return J


def measure():
    import _vantrics as v

    sl, sr, t, w, ks = problem()
    args = (sl, sr, sl[::-1].copy(), sr[::-1].copy(), A2, ks, MAX_D, t, w)
    v.seg_seg_full_moments_bspline_swept(*args)  # warm-up
    best = np.inf
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        J = v.seg_seg_full_moments_bspline_swept(*args)
        best = min(best, time.perf_counter() - t0)
    t0 = time.perf_counter()
    J_np = numpy_swept(*args)
    t_np = time.perf_counter() - t0
    err = np.abs(J - J_np).max() / np.abs(J_np).max()
    n_eval = N_K * N * N * N_QP**2
    return best, t_np, n_eval, err


def report(label, t_mod, t_np, n_eval, err):
    print(f"{label:>12}: module {t_mod * 1e3:9.2f} ms   numpy {t_np * 1e3:9.1f} ms   "
          f"numpy/module {t_np / t_mod:7.1f}x   module {n_eval / t_mod / 1e6:8.1f} M kernel evals/s   "
          f"max rel diff {err:.1e}")


def main():
    args = ARGS
    if args.inner:
        print(*measure())
        return
    print(f"seg_seg_full_moments_bspline_swept: N = {N}, n_qp = {N_QP}, max_d = {MAX_D}, n_k = {N_K}")
    if args.threads == 1:
        # the all-threads run is the one-thread run: once, in this process
        progress("  1 thread")
        report("1 thread", *measure())
        return
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    progress("  1 thread (a subprocess)")
    out = subprocess.run([sys.executable, __file__, "--inner", *(["--quick"] if args.quick else [])], env=env,
                         check=True, stdout=subprocess.PIPE, text=True).stdout.split()
    t1, tn1, n_eval, err1 = float(out[0]), float(out[1]), int(out[2]), float(out[3])
    report("1 thread", t1, tn1, n_eval, err1)
    progress(f"  {threads_text(args.threads)}")
    ta, tna, n_eval, erra = measure()
    report(threads_text(args.threads), ta, tna, n_eval, erra)
    print(f"module speed-up, {threads_text(args.threads)} over 1 thread: {t1 / ta:.1f}x")


if __name__ == "__main__":
    main()
