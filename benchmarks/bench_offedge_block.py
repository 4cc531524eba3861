"""Fused off-edge blocks against the composition path and NumPy.

A 512 x 512 block (D = 2, n_qp = 8) and a 1 x 4096 row (the access pattern of
adaptive cross approximation), each timed as the fused block, as moments on
the segment unions followed by the dense assembly, and as a NumPy evaluation
of the same sums; on one thread (a subprocess with OMP_NUM_THREADS=1) and on
all threads.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of, one_thread_figures, parse, parser, threads_text  # noqa: E402

import numpy as np  # noqa: E402

ARGS = parse(parser(__doc__, threads=True, quick="a 128 x 128 block and a 1 x 1024 row (not 512 x 512 and 1 x 4096)"))
import _vantrics  # noqa: E402  (after the command line: --threads sets OMP_NUM_THREADS)

D, N_QP, K, A2 = 2, 8, 2 * np.pi, 1e-6
OMEGA, EPS, MU = 2 * np.pi * 3e8, 8.854e-12, 4e-7 * np.pi
x, w = np.polynomial.legendre.leggauss(N_QP)
gl_t, gl_w = 0.5 * (x + 1), 0.5 * w


def side(n_basis, start, direction, h=0.01):
    n_seg = n_basis + D
    d = np.asarray(direction, float) / np.linalg.norm(direction)
    l = np.asarray(start, float) + h * np.arange(n_seg)[:, None] * d
    supp = np.arange(n_basis)[:, None] + np.arange(D + 1)[None, :]
    polys = np.random.default_rng(n_basis).normal(size=(n_basis, D + 1, D + 1))
    return supp.astype(np.int64), polys, l, l + h * d, np.tile(d, (n_seg, 1))


NB, NROW = (128, 1024) if ARGS.quick else (512, 4096)
CASES = {f"{NB}x{NB}": (side(NB, (0, 0, 0), (1, 0, 0)), side(NB, (0, 1, 0), (1, 1, 0))),
         f"1x{NROW}": (side(1, (0, 0, 0), (0, 0, 1)), side(NROW, (0.5, 0, 0), (1, 0.2, 0)))}


def fused(I, J):
    return _vantrics.bspline_assemble_offedge_block(*I, *J, A2, K, OMEGA, EPS, MU, D, gl_t, gl_w)


def combine(Jt, I, J):
    sI, pI, _, _, tI = I
    sJ, pJ, _, _, tJ = J
    td = tI @ tJ.T
    Jg = Jt[:, :, sI[:, :, None, None], sJ[None, None, :, :]]
    zA = np.einsum("map,nbq,pqmanb,manb->mn", pI, pJ, Jg, td[sI[:, :, None, None], sJ[None, None]], optimize=True)
    pq = np.arange(1, D + 1)
    zP = np.einsum("map,nbq,pqmanb->mn", pI[:, :, 1:] * pq, pJ[:, :, 1:] * pq, Jg[:-1, :-1], optimize=True)
    return 1j * OMEGA * MU * zA - 1j * zP / (OMEGA * EPS)


def composition(I, J):
    Jt = _vantrics.seg_seg_full_moments_bspline(I[2], I[3], J[2], J[3], A2, K, D, gl_t, gl_w)
    return combine(Jt, I, J)


def numpy_path(I, J):
    _, _, li, ri, _ = I
    _, _, lj, rj, _ = J
    Pi = li[:, None] * (1 - gl_t)[None, :, None] + ri[:, None] * gl_t[None, :, None]
    Pj = lj[:, None] * (1 - gl_t)[None, :, None] + rj[:, None] * gl_t[None, :, None]
    Li, Lj = np.linalg.norm(ri - li, axis=1), np.linalg.norm(rj - lj, axis=1)
    Jt = np.empty((D + 1, D + 1, len(li), len(lj)), complex)
    for i0 in range(0, len(li), 64):
        d = Pi[i0:i0 + 64, None, :, None] - Pj[None, :, None, :]
        R = np.sqrt(A2 + np.einsum("ijqrc,ijqrc->ijqr", d, d))
        G = np.exp(-1j * K * R) / (4 * np.pi * R)
        ui, uj = Li[i0:i0 + 64, None] * gl_t, Lj[:, None] * gl_t
        wi, wj = Li[i0:i0 + 64, None] * gl_w, Lj[:, None] * gl_w
        for p in range(D + 1):
            for q in range(D + 1):
                Jt[p, q, i0:i0 + 64] = np.einsum("iq,jr,ijqr->ij", wi * ui**p, wj * uj**q, G)
    return combine(Jt, I, J)


def times():
    return {name: best_of(lambda: fused(I, J)) for name, (I, J) in CASES.items()}


if ARGS.one_thread:
    print(*times().values())
    sys.exit()

one = one_thread_figures(__file__, ARGS)
allt = times()
one = allt if one is None else dict(zip(CASES, one))  # with --threads 1 the runs above are the one-thread runs
ncpu = ARGS.threads
for name, (I, J) in CASES.items():
    evals = len(I[0]) * len(J[0]) * (D + 1) ** 2 * N_QP**2
    t_comp = best_of(lambda: composition(I, J), repeat=2, label=f"{name} moments + combine")
    t_np = best_of(lambda: numpy_path(I, J), repeat=1, label=f"{name} numpy")
    print(f"{name} block, D={D}, n_qp={N_QP}: {evals / 1e6:.0f} M kernel evaluations (nominal)")
    print(f"  numpy               {t_np:8.3f} s")
    print(f"  moments + combine   {t_comp:8.3f} s")
    print(f"  fused, 1 thread     {one[name]:8.3f} s  {t_np / one[name]:7.1f}x numpy  "
          f"{evals / one[name] / 1e6:8.1f} M evals/s/core")
    if ncpu > 1:
        print(f"  fused, {threads_text(ncpu):10s} {allt[name]:8.3f} s  {t_np / allt[name]:7.1f}x numpy  "
              f"{evals / allt[name] / ncpu / 1e6:8.1f} M evals/s/core")
