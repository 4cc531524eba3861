"""Sommerfeld ground family: six integrals, remainder projection, fused block.

- somm_six_integrals_batch on 2000 nodes (40 log-spaced R1 from 1e-3 to 10
  wavelengths x 50 elevations) for eps_t = 10-5j and 80-200j; there is no
  NumPy path, so a SciPy real-axis quad of the same integrands on a few nodes
  gives the scale.
- remainder_field_proj_batch at 4000 x 4000 points, six regions of 64 x 48,
  against a vectorised NumPy lookup (row blocks).
- sommerfeld_remainder_bspline_Q at 1000 x 1000 segments, q = 4, D = 2, on the
  same 4000 nodes, against the NumPy lookup followed by the two einsum
  contractions.
The kernels are timed on one thread (a subprocess with OMP_NUM_THREADS=1) and on
all threads; NumPy runs in this process.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of, one_thread_figures, parse, parser, threads_text  # noqa: E402

import numpy as np  # noqa: E402

ARGS = parse(parser(__doc__, threads=True,
                    quick="200 nodes (10 R1 x 20 elevations) and 500 segments (a quarter of the pairs)"))
import _vantrics  # noqa: E402  (after the command line: --threads sets OMP_NUM_THREADS)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from somm_reference import six_reference  # noqa: E402

K2 = 2 * np.pi
GROUNDS = (10 - 5j, 80 - 200j)
R1 = np.logspace(-3, 1, 10 if ARGS.quick else 40)
ELEV = np.linspace(0.0, np.pi / 2, 20 if ARGS.quick else 50)
RHO = (R1[:, None] * np.cos(ELEV[None, :])).ravel()
H = (R1[:, None] * np.sin(ELEV[None, :])).ravel()

N_SEG, Q_NODES, D1 = (500 if ARGS.quick else 1000), 4, 3
HALF_PI = 1.5707963267948966
R1_MAX, R_BREAK, R_NEAR, TH_SPLIT = 12.0, 1.0, 4.0, 0.6
GROUND_Z, K = 0.0, K2

rng = np.random.default_rng(0)
start = rng.uniform(-2.0, 2.0, (N_SEG, 3))
start[:, 2] = rng.uniform(0.05, 2.0, N_SEG)
tang = rng.standard_normal((N_SEG, 3))
tang /= np.linalg.norm(tang, axis=1, keepdims=True)
tang[:, 2] = np.abs(tang[:, 2])
u = (np.arange(Q_NODES) + 0.5) / Q_NODES * 0.05
NODES = start[:, None, :] + u[None, :, None] * tang[:, None, :]
PTS = NODES.reshape(-1, 3)
PT_TANG = np.repeat(tang, Q_NODES, axis=0)
W = rng.uniform(0.0, 0.0125, (D1, N_SEG, Q_NODES))
LOC = np.stack([np.clip(np.arange(N_SEG) + a - 1, 0, N_SEG - 1) for a in range(D1)], axis=1).astype(np.int64)
POLYS = rng.standard_normal((N_SEG, D1, D1))

zones = [(0.0, R_BREAK), (R_BREAK, R_NEAR), (R_NEAR, R1_MAX)]
bands = [(0.0, TH_SPLIT), (TH_SPLIT, HALF_PI)]
REG_R0, REG_DR, REG_TH0, REG_DTH, REG_VALS = [], [], [], [], []
for g in range(6):
    (ra, rb), (ta, tb) = zones[g // 2], bands[g % 2]
    REG_R0.append(ra)
    REG_DR.append((rb - ra) / 63)
    REG_TH0.append(ta)
    REG_DTH.append((tb - ta) / 47)
    REG_VALS.append(rng.standard_normal((4, 64, 48)) + 1j * rng.standard_normal((4, 64, 48)))
GRID = (R1_MAX, R_BREAK, TH_SPLIT, R_NEAR, np.array(REG_R0), np.array(REG_DR), np.array(REG_TH0),
        np.array(REG_DTH), REG_VALS)


def six(eps):
    return _vantrics.somm_six_integrals_batch(eps, K2, RHO, H)


def proj():
    return _vantrics.remainder_field_proj_batch(PTS, PT_TANG, PTS, PT_TANG, GROUND_Z, K, *GRID)


def block():
    return _vantrics.sommerfeld_remainder_bspline_Q(NODES, tang, W, NODES, tang, W, LOC, POLYS, LOC, POLYS,
                                                     GROUND_Z, K, *GRID)


ENTRIES = {"six 10-5j": lambda: six(GROUNDS[0]), "six 80-200j": lambda: six(GROUNDS[1]),
           "projection": proj, "block": block}


# ---------------------------------------------------------------------------
# NumPy / SciPy paths

def lagrange4(u):
    u1, u2, u3 = u - 1, u - 2, u - 3
    return np.stack([-u1 * u2 * u3 / 6, u * u2 * u3 / 2, -u * u1 * u3 / 2, u * u1 * u2 / 6])


def numpy_proj(obs, t_obs, src, t_src, rows=200):
    r0, dr, th0, dth = (np.asarray(a) for a in GRID[4:8])
    vals = np.stack(REG_VALS)  # all regions share the table shape here
    n_r, n_th = vals.shape[2:]
    th_s = np.hypot(t_src[:, 0], t_src[:, 1])
    ux = np.where(th_s > 1e-12, t_src[:, 0] / np.maximum(th_s, 1e-300), 1.0)
    uy = np.where(th_s > 1e-12, t_src[:, 1] / np.maximum(th_s, 1e-300), 0.0)
    out = np.empty((len(obs), len(src)), complex)
    for m0 in range(0, len(obs), rows):
        o, to = obs[m0:m0 + rows], t_obs[m0:m0 + rows]
        dx = o[:, None, 0] - src[None, :, 0]
        dy = o[:, None, 1] - src[None, :, 1]
        rho = np.hypot(dx, dy)
        hh = (o[:, None, 2] - GROUND_Z) + (src[None, :, 2] - GROUND_Z)
        r1 = np.sqrt(rho * rho + hh * hh)
        theta = np.clip(np.arctan2(hh, rho), 0.0, HALF_PI)
        r1c = np.minimum(r1, R1_MAX)
        reg = (theta > TH_SPLIT) + np.where(r1c <= R_BREAK, 0, np.where(r1c <= R_NEAR, 2, 4))
        fr = (r1c - r0[reg]) / dr[reg]
        ft = (theta - th0[reg]) / dth[reg]
        i0 = np.clip(np.floor(fr) - 1, 0, n_r - 4).astype(np.intp)
        j0 = np.clip(np.floor(ft) - 1, 0, n_th - 4).astype(np.intp)
        wr, wt = lagrange4(fr - i0), lagrange4(ft - j0)
        surf = np.zeros((4,) + rho.shape, complex)
        for a in range(4):
            for b in range(4):
                surf += (wr[a] * wt[b]) * vals[reg, :, i0 + a, j0 + b].transpose(2, 0, 1)
        g = np.exp(-1j * K * r1) / r1
        safe = rho > R1_MAX * 1e-12
        with np.errstate(invalid="ignore", divide="ignore"):
            cphi = np.where(safe, dx / rho, ux[None, :])
            sphi = np.where(safe, dy / rho, uy[None, :])
        A = th_s * (cphi * ux + sphi * uy)
        B = th_s * (ux * sphi - cphi * uy)
        tz = t_src[None, :, 2]
        e_rho = g * (tz * surf[0] + A * surf[2])
        e_phi = g * (B * surf[3])
        e_z = g * (tz * surf[1] - A * surf[0])
        out[m0:m0 + rows] = (to[:, None, 0] * (cphi * e_rho - sphi * e_phi)
                             + to[:, None, 1] * (sphi * e_rho + cphi * e_phi) + to[:, None, 2] * e_z)
    return out


def numpy_block(F):
    F = F.reshape(N_SEG, Q_NODES, N_SEG, Q_NODES)
    Jf = np.einsum("pia,iajb,Pjb->pPij", W, F, W, optimize=True)
    # basis-to-segment matrices B[p][m, i] = sum over pieces a on segment i of P[m, a, p]
    B = np.zeros((D1, N_SEG, N_SEG))
    for a in range(D1):
        np.add.at(B, (slice(None), np.arange(N_SEG), LOC[:, a]), POLYS[:, a, :].T)
    return sum(B[p] @ Jf[p, P] @ B[P].T for p in range(D1) for P in range(D1))


def quad_node(eps, rho, h):
    """SciPy real-axis quadrature of the six integrands at one node (h > 0)."""
    return six_reference(eps, K2, rho, h, epsabs=1e-13, epsrel=1e-9)


if ARGS.one_thread:
    print(" ".join(str(best_of(ENTRIES[name], repeat=2, label=name)) for name in ENTRIES))
    sys.exit()

one = one_thread_figures(__file__, ARGS)
n_thr = ARGS.threads
all_t = {name: best_of(fn, repeat=2, label=f"{name}, {threads_text(n_thr)}") for name, fn in ENTRIES.items()}
one = all_t if one is None else dict(zip(ENTRIES, one))  # with --threads 1 the runs above are on one thread


def report(name, t_ref, label, unit, per):
    """One line per entry; the all-threads figures and the parallel
    efficiency only when all threads are more than one."""
    t1, tn = one[name], all_t[name]
    runs = [t1] if n_thr == 1 else [t1, tn]
    ref = f"{label} {t_ref * per:10.2f} {unit}   " if t_ref is not None else ""
    print(f"  {name:12s} {ref}1 thread {t1 * per:10.2f} {unit}"
          + (f"   {threads_text(n_thr)} {tn * per:10.2f} {unit}" if n_thr > 1 else "")
          + ("   " + " / ".join(f"{t_ref / t:6.1f}x" for t in runs) + " ref" if t_ref is not None else "")
          + (f"   parallel efficiency {t1 / tn / n_thr:5.2f}" if n_thr > 1 else ""))


print(f"six integrals: {len(RHO)} nodes ({len(R1)} R1 from 1e-3 to 10 wavelengths x {len(ELEV)} elevations), "
      "rtol 1e-9")
sample = [(0.3, 0.5), (1.0, 0.3), (2.0, 1.5), (0.05, 0.02), (5.0, 0.6)]
for eps, name in zip(GROUNDS, ("six 10-5j", "six 80-200j")):
    t0 = time.perf_counter()
    for r, h in sample:
        quad_node(eps, r, h)
    t_q = (time.perf_counter() - t0) / len(sample) * len(RHO)
    report(name, t_q, "scipy quad", "us/node", 1e6 / len(RHO))

pairs = len(PTS) ** 2
print(f"projection: {len(PTS)} x {len(PTS)} points, six regions of 64 x 48")
t0 = time.perf_counter()
F_np = numpy_proj(PTS, PT_TANG, PTS, PT_TANG)
t_np = time.perf_counter() - t0
F = proj()
dev = np.abs(F - F_np).max() / np.abs(F_np).max()
report("projection", t_np, "numpy", "ns/pair", 1e9 / pairs)
print(f"  (max deviation from numpy {dev:.1e} of max |F|)")

print(f"fused block: {N_SEG} x {N_SEG} segments, q = {Q_NODES}, D = {D1 - 1} ({pairs / 1e6:.0f} M node pairs)")
t0 = time.perf_counter()
Q_np = numpy_block(F_np)
t_np_block = t_np + (time.perf_counter() - t0)
Qk = block()
dev = np.abs(Qk - Q_np).max() / np.abs(Q_np).max()
report("block", t_np_block, "numpy", "ns/pair", 1e9 / pairs)
print(f"  (max deviation from numpy {dev:.1e} of max |Q|)")
