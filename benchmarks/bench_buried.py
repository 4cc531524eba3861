"""Buried and transmitted ground kernels against NumPy / SciPy.

Six integrals: 1024 nodes per batch, a 32 x 32 grid of rho log-spaced over
[1e-3, 30]/k_p and depths over [1e-2, 3]/k_p (below: h = depth; transmitted:
z = depth/2 above, z' = -depth/2 below), k_p = 1, k_m = 3 - 0.4j, a 16-point
fine rule at rtol 1e-9 (head depth 12) and selfconv on with an 8-point coarse
rule at rtol 1e-6 (depth 8), at most 400 tail panels.  The reference is
scipy.integrate.quad on the real axis (the free-space branch point as a
break point) over a sample of nodes, one complex quad per component.

Projections: the twelve-region below grid (tables 48 x 32) at 2000 x 2000
points, the transmitted grid (6 rungs of 40 x 32) at 1500 x 1500 points;
the NumPy twin (the same cubic stencils by fancy indexing) runs a band of
observer rows and is scaled per pair.

Field-Galerkin: n_basis = 3000 quadratic B-splines on 3001 segments, q = 8,
one chunk of 32 observer segments against all sources, both routes; the NumPy
reference forms the (3, 3, n_chunk, n_src) moments with einsum and gathers
them per wing pair.

Every kernel is timed on one thread (a subprocess with OMP_NUM_THREADS=1) and
on all threads, the NumPy paths in this process.
"""
import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of, one_thread_figures, parse, parser, threads_text  # noqa: E402

import numpy as np  # noqa: E402

ARGS = parse(parser(__doc__, threads=True,
                    quick="each kernel timed once (not best of 2 or 3), quad on 4 nodes (not 16)"))
import _vantrics as v  # noqa: E402  (after the command line: --threads sets OMP_NUM_THREADS)
import scipy.integrate as si  # noqa: E402  (after the command line, so that --help answers at once)
import scipy.special as sp  # noqa: E402

THREADS = ARGS.threads
K_P, K_M = 1.0, 3.0 - 0.4j
GX, GW = np.polynomial.legendre.leggauss(16)
GXC, GWC = np.polynomial.legendre.leggauss(8)
RHO, DEP = (a.ravel() for a in np.meshgrid(np.logspace(-3, math.log10(30), 32) / K_P,
                                            np.logspace(-2, math.log10(3), 32) / K_P))
SIX = dict(rtol_fine=1e-9, depth=12, detour=0.5, gx=GX, gw=GW, selfconv=True, rtol_coarse=1e-6, depth_coarse=8,
           detour_coarse=0.5, gxc=GXC, gwc=GWC, max_panels=400)


def below_six():
    return v.below_six_integrals_batch(K_P, K_M, RHO, DEP, **SIX)


def trans_six():
    return v.transmitted_six_integrals_batch(K_P, K_M, RHO, DEP / 2, -DEP / 2, False, **SIX)


# ---------------------------------------------------------------------------
# Remainder grids and geometry of the projections

rng = np.random.default_rng(0)


def unit(n):
    t = rng.standard_normal((n, 3))
    return t / np.linalg.norm(t, axis=1, keepdims=True)


GZ = 0.0
NB_R, NB_TH = 48, 32
B_LAY = dict(th_min=0.05, th_band_lo_hi=0.3, th_band_hi=0.7, r1_max=12.0, r_break=2.0, th_split=1.2, r_near=5.0)
B_TABLES = [rng.standard_normal((4, NB_R, NB_TH)) + 1j * rng.standard_normal((4, NB_R, NB_TH)) for _ in range(12)]
B_R0 = np.array([0.0] * 4 + [1.9] * 4 + [4.9] * 4)
B_DR = np.array([2.1 / (NB_R - 4)] * 4 + [3.2 / (NB_R - 4)] * 4 + [7.3 / (NB_R - 4)] * 4)
B_TH0 = np.full(12, 0.0)
B_DTH = np.full(12, 1.6 / (NB_TH - 4))
B_OBS = np.c_[rng.uniform(-4, 4, (2000, 2)), -rng.uniform(0.05, 2, 2000)]
B_SRC = np.c_[rng.uniform(-4, 4, (2000, 2)), -rng.uniform(0.05, 2, 2000)]
B_TOBS, B_TSRC = unit(2000), unit(2000)


def below_proj(rows=slice(None)):
    return v.remainder_field_proj_batch_below(B_OBS[rows], B_TOBS[rows], B_SRC, B_TSRC, GZ, K_P, K_M, **B_LAY,
                                              reg_r0=B_R0, reg_dr=B_DR, reg_th0=B_TH0, reg_dth=B_DTH,
                                              reg_vals=B_TABLES)


T_NZ, T_NR, T_NTH = 6, 40, 32
T_AX = dict(lnr0=math.log(0.02), dlnr=(math.log(15) - math.log(0.02)) / (T_NR - 1), th0=-0.05,
            dth=1.7 / (T_NTH - 1), lnz0=math.log(0.02), dlnz=(math.log(3) - math.log(0.02)) / (T_NZ - 1))
T_GRID = rng.standard_normal((T_NZ, 5, T_NR, T_NTH)) + 1j * rng.standard_normal((T_NZ, 5, T_NR, T_NTH))
T_ABOVE = np.c_[rng.uniform(-4, 4, (1500, 2)), rng.uniform(0.05, 3, 1500)]
T_BELOW = np.c_[rng.uniform(-4, 4, (1500, 2)), -rng.uniform(0.05, 2, 1500)]
T_TA, T_TB = unit(1500), unit(1500)


def trans_proj(rows=slice(None)):
    return v.transmitted_field_proj_batch(T_ABOVE[rows], T_TA[rows], T_BELOW, T_TB, GZ, K_P, K_M, False, **T_AX,
                                          r_max=15.0, grid_vals=T_GRID)


# ---------------------------------------------------------------------------
# Field-Galerkin problem

FG_NB, FG_Q, FG_D, FG_CHUNK = 3000, 8, 2, 32
FG_NSEG = FG_NB + 1
FG_P = FG_A = FG_D + 1
FG_SUPP = np.minimum(np.arange(FG_NB)[:, None] + np.arange(FG_A)[None, :], FG_NSEG - 1).astype(np.int64)
FG_POLYS = rng.standard_normal((FG_NB, FG_A, FG_P))
FG_I0 = 1400
FG_POS = np.arange(FG_NSEG, dtype=np.int64)
FG_WO = rng.standard_normal((FG_P, FG_CHUNK, FG_Q))
FG_WS = rng.standard_normal((FG_P, FG_NSEG, FG_Q))
FG_PROJ = rng.standard_normal((FG_CHUNK * FG_Q, FG_NSEG * FG_Q)) \
    + 1j * rng.standard_normal((FG_CHUNK * FG_Q, FG_NSEG * FG_Q))
FG_Qbuf = np.zeros((FG_NB, FG_NB), complex)


def fg(fused, Q=FG_Qbuf):
    """Adds the chunk into Q (timed calls keep adding into one block)."""
    def run():
        v.assemble_field_galerkin(FG_PROJ, FG_WO, FG_WS, FG_SUPP, FG_POLYS, FG_POS, FG_POS, FG_I0, Q, fused)
        return Q
    return run


ENTRIES = {
    "below six (1024 nodes)": below_six,
    "transmitted six (1024 nodes)": trans_six,
    "below projection 2000x2000": below_proj,
    "transmitted projection 1500x1500": trans_proj,
    "field-Galerkin fused": fg(True),
    "field-Galerkin literal": fg(False),
}
REPEAT = {"below six (1024 nodes)": 2, "transmitted six (1024 nodes)": 2}
if ARGS.quick:
    REPEAT = dict.fromkeys(ENTRIES, 1)

if ARGS.one_thread:
    print(" ".join(str(best_of(fn, REPEAT.get(name, 3), label=name)) for name, fn in ENTRIES.items()))
    sys.exit()


# ---------------------------------------------------------------------------
# NumPy / SciPy references

def gam(lam, k):
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


def below_f(lam, rho, h):
    g1, g2 = gam(lam, K_P), gam(lam, K_M)
    k1s, k2s = K_P ** 2, K_M ** 2
    d1 = 2 / (g1 + g2) - 2 * k2s / ((k1s + k2s) * g2)
    d2 = 2 / (k2s * g1 + k1s * g2) - 2 / ((k1s + k2s) * g2)
    e = np.exp(-g2 * h)
    x = lam * rho
    j0, j1 = sp.j0(x), sp.j1(x)
    b1x = j1 / x if x else 0.5
    c = e * d2
    return np.array([lam ** 3 * c * (b1x - j0), lam * c * g2 ** 2 * j0, -lam ** 2 * c * g2 * j1,
                     -lam ** 3 * c * b1x, lam * c * j0, lam * e * d1 * j0])


def trans_f(lam, rho, z, zp):
    gp, gm = gam(lam, K_P), gam(lam, K_M)
    e = 2 * lam * np.exp(-z * gp - abs(zp) * gm)
    a, u = e / (K_P ** 2 * gm + K_M ** 2 * gp), e / (gm + gp)
    x = rho * lam
    j0, j1 = sp.j0(x), sp.j1(x)
    b1x = j1 / x if x else 0.5
    dr = -lam * j1
    return np.array([-gp * a * dr, a * lam ** 2 * j0, lam * a * lam * (b1x - j0), -b1x * lam ** 2 * a,
                     a * dr * gm, u * j0])


def quad_nodes(f, idx, hs):
    out = np.empty((len(idx), 6), complex)
    for r, i in enumerate(idx):
        top = 4 * abs(K_M) + 40 / hs[i]
        for c in range(6):
            out[r, c] = si.quad(lambda t: f(t, i)[c], 0, top, points=[K_P], limit=4000, epsabs=0, epsrel=1e-10,
                                complex_func=True)[0]
    return out


SAMPLE = np.arange(5, 1024, 256 if ARGS.quick else 64)   # 16 nodes across the grid (4 if quick)


def ref_below():
    return quad_nodes(lambda t, i: below_f(t, RHO[i], DEP[i]), SAMPLE, DEP)


def ref_trans():
    return quad_nodes(lambda t, i: trans_f(t, RHO[i], DEP[i] / 2, -DEP[i] / 2), SAMPLE, DEP)


def lag4(u):
    u0, u1, u2, u3 = u, u - 1, u - 2, u - 3
    return np.stack([-u1 * u2 * u3 / 6, u0 * u2 * u3 / 2, -u0 * u1 * u3 / 2, u0 * u1 * u2 / 6])


def start(f, n):
    return np.clip(np.floor(f) - 1, 0, n - 4).astype(np.int64)


def np_below_proj(rows):
    o, to = B_OBS[rows], B_TOBS[rows]
    s = B_SRC
    dx, dy = o[:, None, 0] - s[None, :, 0], o[:, None, 1] - s[None, :, 1]
    rho = np.hypot(dx, dy)
    hh = (GZ - o[:, None, 2]) + (GZ - s[None, :, 2])
    r1 = np.sqrt(hh * hh + rho * rho)
    raw = np.arctan2(hh, rho)
    L = B_LAY
    th = np.where(raw < L["th_min"], L["th_min"], np.minimum(np.pi / 2, raw))
    r1c = np.minimum(L["r1_max"], r1)
    band = np.select([th > L["th_split"], th >= L["th_band_hi"], th >= L["th_band_lo_hi"]], [3, 2, 1], 0)
    zone = np.select([r1c <= L["r_break"], r1c <= L["r_near"]], [0, 1], 2)
    reg = 4 * zone + band
    fr, ft = (r1c - B_R0[reg]) / B_DR[reg], (th - B_TH0[reg]) / B_DTH[reg]
    i0, j0 = start(fr, NB_R), start(ft, NB_TH)
    wr, wt = lag4(fr - i0), lag4(ft - j0)
    flat = np.stack(B_TABLES).reshape(12, 4, -1)
    surf = np.zeros((4,) + rho.shape, complex)
    for a in range(4):
        for b in range(4):
            surf += (wr[a] * wt[b]) * flat[reg, :, (i0 + a) * NB_TH + j0 + b].transpose(2, 0, 1)
    g = np.exp(-1j * (K_P * rho + K_M * hh)) / r1
    th_s = np.hypot(B_TSRC[:, 0], B_TSRC[:, 1])
    ux, uy = B_TSRC[:, 0] / th_s, B_TSRC[:, 1] / th_s
    cphi, sphi = dx / rho, dy / rho
    A = th_s * (cphi * ux + sphi * uy)
    B = th_s * (ux * sphi - cphi * uy)
    e_rho = g * (B_TSRC[:, 2] * surf[0] + A * surf[2])
    e_phi = g * (B * surf[3])
    e_z = g * (B_TSRC[:, 2] * surf[1] - A * surf[0])
    return to[:, None, 0] * (cphi * e_rho - sphi * e_phi) + to[:, None, 1] * (sphi * e_rho + cphi * e_phi) \
        + to[:, None, 2] * e_z


def np_trans_proj(rows):
    ab, ta = T_ABOVE[rows], T_TA[rows]
    z = ab[:, None, 2] - GZ
    depth = GZ - T_BELOW[None, :, 2]
    dx, dy = ab[:, None, 0] - T_BELOW[None, :, 0], ab[:, None, 1] - T_BELOW[None, :, 1]
    rho = np.hypot(dx, dy)
    r = np.hypot(rho, z)
    th = np.arctan2(z, rho)
    fr = (np.log(r) - T_AX["lnr0"]) / T_AX["dlnr"]
    ft = (np.clip(th, 0, np.pi / 2) - T_AX["th0"]) / T_AX["dth"]
    fz = (np.log(depth) - T_AX["lnz0"]) / T_AX["dlnz"] + 0 * fr
    i0, j0, k0 = start(fr, T_NR), start(ft, T_NTH), start(fz, T_NZ)
    wr, wt, wz = lag4(fr - i0), lag4(ft - j0), lag4(fz - k0)
    flat = np.moveaxis(T_GRID, 1, 0).reshape(5, -1)
    surf = np.zeros((5,) + rho.shape, complex)
    for c in range(4):
        for a in range(4):
            w_ca = wz[c] * wr[a]
            for b in range(4):
                surf += (w_ca * wt[b]) * flat[:, ((k0 + c) * T_NR + i0 + a) * T_NTH + j0 + b]
    TrhoV, TzV, TrhoH, TphiH, TzH = surf
    dz = z + depth
    rr = np.sqrt(rho * rho + dz * dz)
    g = np.exp(-1j * (K_M * depth + K_P * rr)) / rr
    dhx, dhy = dx / rho, dy / rho
    ts = T_TB[None, :, :]
    cph = ts[..., 0] * dhx + ts[..., 1] * dhy
    sph = ts[..., 0] * dhy - ts[..., 1] * dhx
    e_rho = g * (cph * TrhoH + ts[..., 2] * TrhoV)
    e_z = g * (cph * TzH + ts[..., 2] * TzV)
    e_phi = g * sph * TphiH
    return ta[:, None, 0] * (dhx * e_rho - dhy * e_phi) + ta[:, None, 1] * (dhy * e_rho + dhx * e_phi) \
        + ta[:, None, 2] * e_z


def np_fg():
    Q = np.zeros((FG_NB, FG_NB), complex)
    nc, ns, q = FG_CHUNK, FG_NSEG, FG_Q
    Jc = np.einsum("pci,cisr,Psr->pPcs", FG_WO, FG_PROJ.reshape(nc, q, ns, q), FG_WS, optimize=True)
    ic = FG_POS[FG_SUPP] - FG_I0
    m, a = np.nonzero((ic >= 0) & (ic < nc))
    js = FG_POS[FG_SUPP].ravel()
    Jg = Jc[:, :, ic[m, a]][:, :, :, js]                       # (P, P, wings, n_basis * A)
    add = np.einsum("op,pPow,wP->ow", FG_POLYS[m, a], Jg, FG_POLYS.reshape(-1, FG_P), optimize=True)
    np.add.at(Q, m, add.reshape(len(m), FG_NB, FG_A).sum(-1))
    return Q


def timed(fn):
    t0 = time.perf_counter()
    r = fn()
    return time.perf_counter() - t0, r


# ---------------------------------------------------------------------------

one = one_thread_figures(__file__, ARGS)
one = None if one is None else dict(zip(ENTRIES, one))
# With 1 thread available the "all" run is the one-thread run: each entry is
# timed once, its figure stands in both columns and nothing is compared.
print(f"buried and transmitted ground kernels, {threads_text(THREADS)} available")
print(f"{'entry':36s} {'1 thread':>10s} {'all':>10s} {'speed-up':>9s} {'eff.':>6s}   per unit")


def row(name, units, unit):
    fn = ENTRIES[name]
    t_all = best_of(fn, REPEAT.get(name, 3), label=f"{name}, {threads_text(THREADS)}")
    t1 = t_all if one is None else one[name]
    sc = 1e6 if unit == "node" else 1e9
    lab = "us" if unit == "node" else "ns"
    if THREADS == 1:
        print(f"{name:36s} {t1:9.3f}s {t_all:9.3f}s {'-':>9s} {'-':>6s}   {t1 / units * sc:8.2f} {lab}/{unit}")
    else:
        print(f"{name:36s} {t1:9.3f}s {t_all:9.3f}s {t1 / t_all:8.2f}x {t1 / t_all / THREADS:6.2f}   "
              f"{t1 / units * sc:8.2f} {lab}/{unit} (1 thread), {t_all / units * sc:8.2f} {lab}/{unit} (all)")
    return t1, t_all


for name, fn_ref, fn in [("below six (1024 nodes)", ref_below, below_six),
                         ("transmitted six (1024 nodes)", ref_trans, trans_six)]:
    t1, ta = row(name, 1024, "node")
    t_ref, ref = timed(fn_ref)
    res = fn()
    got = res[0][SAMPLE]
    dev = np.max(np.abs(got - ref) / np.maximum(np.abs(ref).max(1, keepdims=True), 1e-300))
    print(f"  scipy quad, {len(SAMPLE)} nodes: {t_ref / len(SAMPLE) * 1e6:10.0f} us/node  "
          f"({t_ref / len(SAMPLE) / (t1 / 1024):.0f}x the kernel on 1 thread); max deviation {dev:.1e} of the "
          f"node's largest component; converged {res[3].mean():.3f}, accelerated {res[4].mean():.3f}, "
          f"median spread {np.median(res[5]):.1e}")

for name, np_fn, n_obs, n_src, band in [("below projection 2000x2000", np_below_proj, 2000, 2000, slice(0, 100)),
                                        ("transmitted projection 1500x1500", np_trans_proj, 1500, 1500,
                                         slice(0, 60))]:
    t1, ta = row(name, n_obs * n_src, "pair")
    t_np, ref = timed(lambda: np_fn(band))
    got = (below_proj if name.startswith("below") else trans_proj)(band)[0]
    n_band = (band.stop - band.start) * n_src
    dev = np.abs(got - ref).max() / np.abs(ref).max()
    print(f"  numpy, {band.stop - band.start} rows: {t_np / n_band * 1e9:8.1f} ns/pair  "
          f"({t_np / n_band / (t1 / (n_obs * n_src)):.1f}x the kernel on 1 thread"
          + (f", {t_np / n_band / (ta / (n_obs * n_src)):.1f}x on all" if THREADS > 1 else "")
          + f"); max deviation {dev:.1e} of max |value|")

n_pairs = FG_CHUNK * FG_Q * FG_NSEG * FG_Q
t_np, ref = timed(np_fg)
for name in ("field-Galerkin fused", "field-Galerkin literal"):
    t1, ta = row(name, n_pairs, "pair")
    dev = np.abs(fg(name.endswith("fused"), np.zeros((FG_NB, FG_NB), complex))() - ref).max() / np.abs(ref).max()
    print(f"  numpy einsum: {t_np:.3f}s, {t_np / n_pairs * 1e9:.2f} ns/pair ({t_np / t1:.1f}x the kernel on 1 "
          f"thread" + (f", {t_np / ta:.1f}x on all" if THREADS > 1 else "") + f"); max deviation {dev:.1e} of max |Q|")
