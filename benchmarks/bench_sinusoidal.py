"""Sinusoidal basis: field tensors and Galerkin far fills against NumPy.

Tensors: 2000 observers x 2000 source segments, n_qp = 8, plain and
extended kernel; the NumPy evaluation of the same closed forms runs on a
100-observer slice and is scaled.
Far fills: 1000 test segments x 4 Gauss points x 1000 sources, two support
entries per test segment, n_qp = 8, plain and extended kernel (coaxial
labels in ten groups, a 24-node delta rule); the NumPy composition (the
tensor at every Gauss point, the delta on eligible pairs, then einsum
against the test weights) runs on 100 test segments and is scaled.
Each kernel is timed on one thread (a subprocess with OMP_NUM_THREADS=1) and
on all threads, and its nanoseconds per pair or entry on one thread and its
parallel efficiency are printed beside their aims (tensors 45 ns a pair, far
fill 120 ns an entry, extended-kernel far fill 300 ns; 85 % on all threads).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of, one_thread_figures, parse, parser, threads_text  # noqa: E402

import numpy as np  # noqa: E402

ARGS = parse(parser(__doc__, threads=True,
                    quick="a quarter of the observers, sources and test segments (about a tenth of the time)"))
import _vantrics  # noqa: E402  (after the command line: --threads sets OMP_NUM_THREADS)

M = N = 500 if ARGS.quick else 2000
N_QP, K, ETA, A = 8, 2 * np.pi, 376.730313668, 1e-3
rng = np.random.default_rng(1)
oc = rng.uniform(-2, 2, size=(M, 3))
ot = rng.normal(size=(M, 3))
ot /= np.linalg.norm(ot, axis=1)[:, None]
sc = rng.uniform(-2, 2, size=(N, 3))
st = rng.normal(size=(N, 3))
st /= np.linalg.norm(st, axis=1)[:, None]
seg = rng.uniform(0.02, 0.1, N)
src_a = rng.uniform(5e-4, 3e-3, N)
ind1 = rng.integers(0, 3, N).astype(np.int8)
ind2 = rng.integers(0, 3, N).astype(np.int8)
x, w = np.polynomial.legendre.leggauss(N_QP)


def kernel_plain():
    return _vantrics.sinusoidal_field_tensor(oc, ot, sc, st, seg, A, K, ETA, x, w)


def kernel_ek():
    return _vantrics.sinusoidal_field_tensor_ek(oc, ot, sc, st, seg, A, K, ETA, x, w, src_a, ind1, ind2)


def numpy_geometry(oc, ot, sc, st):
    rv = oc[:, None, :] - sc[None, :, :]
    z = np.einsum("mnc,nc->mn", rv, st)
    rho_v = rv - z[..., None] * st[None]
    rho_axis2 = np.einsum("mnc,mnc->mn", rho_v, rho_v)
    td = ot @ st.T
    tr = np.einsum("mc,mnc->mn", ot, rho_v)
    return z, rho_axis2, td, tr


def numpy_const_rule(z, rho2, H):
    Rq = np.sqrt((z[..., None] - H[None, :, None] * x) ** 2 + rho2[..., None])
    return H * np.einsum("q,mnq->mn", w, (np.exp(-1j * K * Rq) - 1) / Rq)


def numpy_plain(mo=100, oc=oc, ot=ot, sc=sc, st=st, seg=seg, a=A):
    z, rho_axis2, td, tr = numpy_geometry(oc[:mo], ot[:mo], sc, st)
    rho = np.sqrt(rho_axis2 + a * a)
    rho2 = rho * rho
    H = 0.5 * seg[None, :]
    p = ETA / (4 * np.pi * K)
    d1, d2 = z + H, z - H
    R1, R2 = np.sqrt(d1**2 + rho2), np.sqrt(d2**2 + rho2)
    G1, G2 = np.exp(-1j * K * R1) / R1, np.exp(-1j * K * R2) / R2
    P1, P2 = (1 / R1**2 + 1j * K / R1) * G1, (1 / R2**2 + 1j * K / R2) * G2
    int_g = np.arcsinh((H - z) / rho) - np.arcsinh((-H - z) / rho) + numpy_const_rule(z, rho2, 0.5 * seg)
    ez_c = -1j * p * (K * K * int_g + d2 * P2 - d1 * P1)
    er_c = 1j * (-p) * rho * (P2 - P1)
    sK, cK = np.sin(K * H), np.cos(K * H)

    def ends(I1, Ip1, I2, Ip2):
        ez = -1j * p * ((I2 * d2 * (1 + 1j * K * R2) / R2**2 - Ip2) * G2
                        - (I1 * d1 * (1 + 1j * K * R1) / R1**2 - Ip1) * G1)
        er = 1j * (-p / rho) * ((Ip2 * d2 + I2 * (1 - d2**2 / R2**2) - 1j * K * I2 * d2**2 / R2) * G2
                                - (Ip1 * d1 + I1 * (1 - d1**2 / R1**2) - 1j * K * I1 * d1**2 / R1) * G1)
        return ez, er

    ez_s, er_s = ends(-sK, K * cK, sK, K * cK)
    ez_o, er_o = ends(cK, K * sK, cK, -K * sK)
    rpf = tr / rho
    return [td * ez + rpf * er for ez, er in ((ez_c, er_c), (ez_s, er_s), (ez_o, er_o))]


def numpy_ek(mo=100):
    z, rho_axis2, td, tr = numpy_geometry(oc[:mo], ot[:mo], sc, st)
    rhx = np.sqrt(rho_axis2 + A * A)
    sa = src_a[None, :]
    swapped = sa > rhx
    rh = np.where(swapped, sa, rhx)
    b = np.where(swapped, rhx, sa)
    H = 0.5 * seg[None, :]
    p = ETA / (4 * np.pi * K)
    z1, z2 = -(z + H), H - z

    def end(zz, ext):
        rad = np.where(ext, rh, rhx)
        r2 = zz * zz + rad * rad
        r = np.sqrt(r2)
        kr = K * r
        gz = np.exp(-1j * kr) / r
        gzr = gz / r2
        c1, c2 = 1 + 1j * kr, (3 - kr**2) + 3j * kr
        c3 = (6 * kr**2 - 15) + 1j * (kr**3 - 15 * kr)
        t1, t2 = b * b * 0.25 * rh * rh / r2**2, b * b * 0.5 / r2
        g1 = np.where(ext, (1 + t1 * c2) * gz - t2 * c1 * gz, gz)
        g1p = np.where(ext, zz * (t2 * c2 + t1 * c3 - c1) * gzr, -zz * c1 * gz / r2)
        gzp = np.where(ext, -zz * c1 * gzr, 0)
        g2 = np.where(ext, np.where(swapped, -0.5 * b * c1 * gzr, (1 + t1 * c2) * gz / rh), gz / rhx)
        g2p = np.where(ext, np.where(swapped, zz * (0.5 * b * c2 * gzr) / r2, zz * (t1 * c3 - c1) * gzr / rh),
                       -zz * c1 * gz / r2 / rhx)
        g3 = np.where(ext, np.where(swapped, rh * rh * (0.5 * b * c2 * gzr) / r2 - b * c1 * gzr,
                                    rh * (2 * t2 * c2 + t1 * c3 - c1) * gzr), -rhx * c1 * gz / r2)
        return g1, g1p, g2, g2p, g3, gzp

    a1, a1p, a2, a2p, a3, az = end(z1, (ind1 != 2)[None, :])
    b1, b1p, b2, b2p, b3, bz = end(z2, (ind2 != 2)[None, :])
    sK, cK = np.sin(K * H), np.cos(K * H)
    ez_s = 1j * p * (K * cK * (b1 - a1) - sK * (b1p + a1p))
    ez_o = -1j * p * (cK * (b1p - a1p) + K * sK * (b1 + a1))
    er_s = -1j * p * (sK * (z1 * a2p + z2 * b2p + a2 + b2) - K * cK * (z2 * b2 - z1 * a2))
    er_o = -1j * p * (K * sK * (z1 * a2 + z2 * b2) + cK * (b2 - a2 + z2 * b2p - z1 * a2p))
    er_c = 1j * p * (b3 - a3)
    int_g = np.arcsinh(z2 / rh) - np.arcsinh(z1 / rh) + numpy_const_rule(z, rh * rh, 0.5 * seg)
    bk2 = (K * b) ** 2 / 4
    ez_c = -1j * p * ((1 - bk2) * K * K * int_g + (b1p - a1p) - bk2 * (bz - az))
    rpf = tr / rhx
    return [td * ez + rpf * er for ez, er in ((ez_c, er_c), (ez_s, er_s), (ez_o, er_o))]


# -- far fills --
MT, NQ, NS, PER = (250 if ARGS.quick else 1000), 4, (250 if ARGS.quick else 1000), 2
frng = np.random.default_rng(2)
t_c = frng.uniform(-2, 2, size=(MT, 3))
t_t = frng.normal(size=(MT, 3))
t_t /= np.linalg.norm(t_t, axis=1)[:, None]
t_h = frng.uniform(0.01, 0.05, MT)
gq, gwq = np.polynomial.legendre.leggauss(NQ)
f_oc = (t_c[:, None, :] + (t_h[:, None] * gq)[..., None] * t_t[:, None, :]).reshape(-1, 3)
f_ot = np.repeat(t_t, NQ, axis=0)
f_orad = np.full(MT * NQ, A)
f_sc = frng.uniform(-2, 2, size=(NS, 3))
f_st = frng.normal(size=(NS, 3))
f_st /= np.linalg.norm(f_st, axis=1)[:, None]
f_hh = frng.uniform(0.01, 0.05, NS)
f_starts = np.arange(0, PER * MT + 1, PER, dtype=np.int64)
f_w = frng.normal(size=(PER * MT, NQ)) + 1j * frng.normal(size=(PER * MT, NQ))
f_sa = np.full(NS, A)
f_gobs = frng.integers(0, 10, MT)
f_gsrc = frng.integers(0, 10, NS)
ek_x, ek_w = np.polynomial.legendre.leggauss(24)
FAR = (f_oc, f_ot, f_orad, f_sc, f_st, f_hh, K, ETA, x, w, f_w, f_starts)


def kernel_far():
    return _vantrics.sinusoidal_galerkin_far_fill(*FAR)


def kernel_far_ek():
    return _vantrics.sinusoidal_galerkin_far_fill_ek(*FAR, f_sa, f_gobs, f_gsrc, ek_x, ek_w)


def numpy_delta(mt, rows):
    """Extended-kernel delta of the eligible (row, source) pairs, projected."""
    o, n = np.nonzero(np.repeat(f_gobs[:mt], NQ)[:, None] == f_gsrc[None, :])
    rv = f_oc[:rows][o] - f_sc[n]
    z = np.einsum("pc,pc->p", rv, f_st[n])
    rho_v = rv - z[:, None] * f_st[n]
    rho = np.sqrt(np.einsum("pc,pc->p", rho_v, rho_v) + A * A)
    H = f_hh[n]
    t_lo, t_hi = np.arcsinh((z - H) / rho), np.arcsinh((z + H) / rho)
    t = ((t_lo + t_hi) / 2)[:, None] + ((t_hi - t_lo) / 2)[:, None] * ek_x
    R = rho[:, None] * np.cosh(t)
    zeta = rho[:, None] * np.sinh(t)
    s = z[:, None] - zeta
    wq = ((t_hi - t_lo) / 2)[:, None] * ek_w * R
    kR = K * R
    G = np.exp(-1j * kR) / R
    a = [1 + 1j * kR, 3 + 3j * kR - kR**2, 15 + 15j * kR - 6 * kR**2 - 1j * kR**3,
         105 + 105j * kR - 45 * kR**2 - 10j * kR**3 + kR**4]
    D = [(-1) ** (i + 1) * a[i] * G / R ** (2 * i + 2) for i in range(4)]
    r2 = rho[:, None] ** 2
    lz = (D[1] + zeta**2 * D[2]) / 2 + r2 * (D[2] + zeta**2 * D[3]) / 4 + K**2 * (D[0] / 2 + r2 * D[1] / 4)
    lr = zeta * rho[:, None] * D[2] + rho[:, None] ** 3 * zeta * D[3] / 4
    gain = -1j * ETA / (4 * np.pi * K) * f_sa[n] ** 2
    td = np.einsum("pc,pc->p", f_ot[:rows][o], f_st[n])
    rpf = np.einsum("pc,pc->p", f_ot[:rows][o], rho_v) / rho
    out = []
    for cur in (np.ones_like(s), np.sin(K * s), np.cos(K * s) - 1):
        d = np.zeros((rows, NS), complex)
        d[o, n] = gain * (td * np.sum(wq * cur * lz, axis=1) + rpf * np.sum(wq * cur * lr, axis=1))
        out.append(d)
    return out


def numpy_far(mt=100, ek=False):
    rows = mt * NQ
    Pc, Ps, Pco = numpy_plain(rows, f_oc, f_ot, f_sc, f_st, 2 * f_hh, A)
    P = [Pc, Ps, Pco - Pc]
    if ek:
        P = [p + d for p, d in zip(P, numpy_delta(mt, rows))]
    wr = f_w[:PER * mt].reshape(mt, PER, NQ)
    return [np.einsum("mpq,mqn->mpn", wr, p.reshape(mt, NQ, NS)).reshape(PER * mt, NS) for p in P]


# One-thread aims, nanoseconds per pair or entry, and the parallel efficiency aim.
AIM_NS = {"sinusoidal_field_tensor": 45, "sinusoidal_field_tensor_ek": 45, "sinusoidal_galerkin_far_fill": 120,
          "sinusoidal_galerkin_far_fill_ek": 300}
AIM_EFF = 0.85

CASES = [("sinusoidal_field_tensor", kernel_plain, numpy_plain, M, "pairs", M * N),
         ("sinusoidal_field_tensor_ek", kernel_ek, numpy_ek, M, "pairs", M * N),
         ("sinusoidal_galerkin_far_fill", kernel_far, numpy_far, MT, "entries", PER * MT * NS),
         ("sinusoidal_galerkin_far_fill_ek", kernel_far_ek, lambda: numpy_far(ek=True), MT, "entries",
          PER * MT * NS)]

if ARGS.one_thread:
    print(" ".join(str(best_of(c[1], label=c[0])) for c in CASES))
    sys.exit()

t_one = one_thread_figures(__file__, ARGS)
T = ARGS.threads
for i, (name, kern, ref, rows, unit, count) in enumerate(CASES):
    got = kern()
    want = ref()
    err = max(np.abs(g[:len(r)] - r).max() / np.abs(r).max() for g, r in zip(got, want))
    t_all = best_of(kern)
    t1 = t_all if t_one is None else t_one[i]  # with --threads 1 the run above is on one thread
    t_np = best_of(ref, repeat=1) * (rows / 100)
    print(f"{name}  {count / 1e6:.1f} M {unit}, n_qp={N_QP}   (max deviation from NumPy {err:.1e})")
    print(f"  numpy (scaled)    {t_np:8.3f} s   {count / t_np / 1e6:8.2f} M {unit}/s")
    print(f"  kernel 1 thread   {t1:8.3f} s   {count / t1 / 1e6:8.2f} M {unit}/s   {t_np / t1:6.1f}x numpy"
          f"   {t1 / count * 1e9:6.1f} ns per {'pair' if unit == 'pairs' else 'entry'} (aim {AIM_NS[name]})")
    if T > 1:
        print(f"  kernel {threads_text(T) + ' ':11s}{t_all:8.3f} s   {count / t_all / 1e6:8.2f} M {unit}/s   "
              f"{t_np / t_all:6.1f}x numpy   parallel efficiency {t1 / (T * t_all):5.1%} (aim {AIM_EFF:.0%})")
