"""Kernel work of the Galerkin lossy-ground block of a horizontal half-wave dipole.

The user's case: a dipole of 1000 segments along x, 0.25 wavelengths above a
ground of relative permittivity 10 and conductivity 2 mS/m at 300 MHz (lengths
in metres, eps_t = 10 - 0.1198j).  Two parts, timed on one thread (a subprocess
with OMP_NUM_THREADS=1) and on all threads, and their sum:

- six integrals: somm_six_integrals_batch (rtol 1e-9) at the nodes of one
  remainder grid in (R1, theta) covering the wire's extents: R1 from 2h to
  sqrt(L^2 + 4h^2) and theta from atan2(2h, L) to pi/2, plus one node beyond
  each end (the cubic stencil's margin);
- fused block: sommerfeld_remainder_bspline_Q with q = 4 nodes per segment and
  D = 2 (16 M node pairs; 1 M with --quick, on 250 segments), on four region
  tables of that grid's shape (the values are smooth stand-ins: how the
  package turns six integrals into the four surfaces is not the module's).

Grid spacing: the lookup multiplies the tables by exp(-jkR1)/R1, so what the
cubic must follow is the integrals with that factor divided out.  Measured on
this ground (the six integrals along one axis through the middle of the
extents, cubic Lagrange at a point inside a middle cell against a direct
evaluation, largest component error over the largest component): an R1 step
of 0.0188 wavelengths gives 1.1e-7 and 0.0296 gives 6.3e-7; a theta step of
0.052 rad gives 3.2e-7 and 0.071 gives 1.1e-6 (the error falls as the fourth
power of the step).  The grid takes R1 steps of 1/60 wavelength and theta
steps of 0.04 rad, about a tenth of 1e-6 on each axis, so that the two axes'
errors together stay near 1e-6 at the cells' worst points.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of, one_thread_figures, parse, parser, progress, threads_text  # noqa: E402

import numpy as np  # noqa: E402

ARGS = parse(parser(__doc__, threads=True, quick="250 segments (not 1000): a sixteenth of the node pairs"))
import _vantrics  # noqa: E402  (after the command line: --threads sets OMP_NUM_THREADS)

C0, FREQ, EPS_R, SIGMA = 299792458.0, 300e6, 10.0, 2e-3
LAM = C0 / FREQ
K = 2 * np.pi / LAM
EPS_T = EPS_R - 1j * SIGMA / (2 * np.pi * FREQ * 8.8541878128e-12)
N_SEG, Q_NODES, D1 = (250 if ARGS.quick else 1000), 4, 3
HEIGHT, LENGTH = 0.25 * LAM, 0.5 * LAM
GROUND_Z = 0.0

# Remainder grid over the wire's (R1, theta) extents.
DR, DTH = LAM / 60, 0.04
R1_LO, R1_HI = 2 * HEIGHT, float(np.hypot(LENGTH, 2 * HEIGHT))
TH_LO, TH_HI = float(np.arctan2(2 * HEIGHT, LENGTH)), np.pi / 2
N_R = int(np.ceil((R1_HI - R1_LO) / DR)) + 3
N_TH = int(np.ceil((TH_HI - TH_LO) / DTH)) + 3
R0, TH0 = R1_LO - DR, TH_LO - DTH
GR = R0 + DR * np.arange(N_R)
GT = TH0 + DTH * np.arange(N_TH)
R1N, THN = np.meshgrid(GR, GT, indexing="ij")
RHO_N = np.maximum(R1N * np.cos(THN), 0.0).ravel()
H_N = (R1N * np.sin(THN)).ravel()

# Four regions (near/far in R1 x two theta bands), each a table of the grid's
# shape on the grid's own nodes; smooth values.
R_BREAK, TH_SPLIT = float(GR[N_R // 2]), float(GT[N_TH // 2])
R1_MAX = float(GR[-1])
rng = np.random.default_rng(0)
TABLES = []
for g in range(4):
    c = rng.standard_normal((4, 3)) + 1j * rng.standard_normal((4, 3))
    x = (R1N - R1_LO) / LAM
    TABLES.append(np.ascontiguousarray(c[:, 0, None, None] + c[:, 1, None, None] * np.cos(2 * x + THN)[None]
                                       + c[:, 2, None, None] * (x * THN)[None]))
GRID = dict(r1_max=R1_MAX, r_break=R_BREAK, th_split=TH_SPLIT, r_near=R1_MAX, reg_r0=np.full(4, R0),
            reg_dr=np.full(4, DR), reg_th0=np.full(4, TH0), reg_dth=np.full(4, DTH), reg_vals=TABLES)

# The wire, its Gauss nodes, weights and quadratic B-spline tables.
SEG_L = LENGTH / N_SEG
start = np.c_[-LENGTH / 2 + SEG_L * np.arange(N_SEG), np.zeros(N_SEG), np.full(N_SEG, HEIGHT)]
TANG = np.tile([1.0, 0.0, 0.0], (N_SEG, 1))
gx, gw = np.polynomial.legendre.leggauss(Q_NODES)
u = (gx + 1) / 2 * SEG_L
NODES = np.ascontiguousarray(start[:, None, :] + u[None, :, None] * TANG[:, None, :])
W = np.ascontiguousarray(np.broadcast_to((gw / 2 * SEG_L)[None, None, :] * (u[None, None, :]
                                          ** np.arange(D1)[:, None, None]), (D1, N_SEG, Q_NODES)))
LOC = np.stack([np.clip(np.arange(N_SEG) + a - 1, 0, N_SEG - 1) for a in range(D1)], axis=1).astype(np.int64)
POLYS = rng.standard_normal((N_SEG, D1, D1))


def six():
    return _vantrics.somm_six_integrals_batch(EPS_T, K, RHO_N, H_N)


def block():
    return _vantrics.sommerfeld_remainder_bspline_Q(NODES, TANG, W, NODES, TANG, W, LOC, POLYS, LOC, POLYS,
                                                     GROUND_Z, K, **GRID)


PARTS = {"six integrals": six, "fused block": block}

if ARGS.one_thread:
    print(" ".join(str(best_of(fn, 3, label=name)) for name, fn in PARTS.items()))
    sys.exit()

print(f"ground fill: horizontal half-wave dipole, {N_SEG} segments, {HEIGHT / LAM:.2f} wavelengths above "
      f"eps_r = {EPS_R:g}, sigma = {SIGMA * 1e3:g} mS/m at {FREQ / 1e6:g} MHz (eps_t = {EPS_T:.4f})")
print(f"  remainder grid {N_R} x {N_TH} = {N_R * N_TH} nodes: R1 {R1_LO / LAM:.3f} .. {R1_HI / LAM:.3f} "
      f"wavelengths step {DR / LAM:.4f}, theta {TH_LO:.3f} .. {TH_HI:.3f} rad step {DTH}")
print(f"  fused block q = {Q_NODES}, D = {D1 - 1}: {(N_SEG * Q_NODES) ** 2 / 1e6:.0f} M node pairs")
one = one_thread_figures(__file__, ARGS)
progress(f"  timing on {threads_text(ARGS.threads)}")
all_t = {name: best_of(fn, 3, label=name) for name, fn in PARTS.items()}
one = all_t if one is None else dict(zip(PARTS, one))  # with --threads 1 the runs above are on one thread
for name in PARTS:
    if ARGS.threads == 1:
        print(f"  {name:14s} 1 thread {one[name] * 1e3:9.1f} ms")
    else:
        print(f"  {name:14s} 1 thread {one[name] * 1e3:9.1f} ms   {threads_text(ARGS.threads)} "
              f"{all_t[name] * 1e3:9.1f} ms   parallel efficiency {one[name] / all_t[name] / ARGS.threads:5.2f}")
s1, sn = sum(one.values()), sum(all_t.values())
print(f"  {'sum':14s} 1 thread {s1 * 1e3:9.1f} ms"
      + (f"   {threads_text(ARGS.threads)} {sn * 1e3:9.1f} ms" if ARGS.threads > 1 else ""))
# The aims are set for the full case (1000 segments): one for a single
# thread and one for eight threads, each judged only by a run that has it.
if ARGS.quick:
    print("  aims (<= 700 ms on one thread, <= 110 ms on eight): for the full run, not judged with --quick")
else:
    print(f"  aim: sum <= 700 ms on one thread: {'met' if s1 <= 0.700 else 'NOT met'} ({s1 * 1e3:.1f} ms)")
    if ARGS.threads == 8:
        print(f"  aim: sum <= 110 ms on eight threads: {'met' if sn <= 0.110 else 'NOT met'} ({sn * 1e3:.1f} ms)")
    else:
        print(f"  aim: sum <= 110 ms on eight threads: not judged (this run has {threads_text(ARGS.threads)};"
              " use --threads 8)")
