"""Sinusoidal basis: field tensors against NumPy.

2000 observers x 2000 source segments, n_qp = 8, the plain tensor and the
extended-kernel tensor, timed on one thread (a subprocess with
OMP_NUM_THREADS=1) and on all threads.  The NumPy evaluation of the same
closed forms runs on a 100-observer slice and is scaled.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import _vantrics
from _common import best_of, single_thread_rerun

M = N = 2000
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


def numpy_geometry(mo):
    rv = oc[:mo, None, :] - sc[None, :, :]
    z = np.einsum("mnc,nc->mn", rv, st)
    rho_v = rv - z[..., None] * st[None]
    rho_axis2 = np.einsum("mnc,mnc->mn", rho_v, rho_v)
    td = ot[:mo] @ st.T
    tr = np.einsum("mc,mnc->mn", ot[:mo], rho_v)
    return z, rho_axis2, td, tr


def numpy_const_rule(z, rho2, H):
    Rq = np.sqrt((z[..., None] - H[None, :, None] * x) ** 2 + rho2[..., None])
    return H * np.einsum("q,mnq->mn", w, (np.exp(-1j * K * Rq) - 1) / Rq)


def numpy_plain(mo=100):
    z, rho_axis2, td, tr = numpy_geometry(mo)
    rho = np.sqrt(rho_axis2 + A * A)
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
    z, rho_axis2, td, tr = numpy_geometry(mo)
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


CASES = [("sinusoidal_field_tensor", kernel_plain, numpy_plain),
         ("sinusoidal_field_tensor_ek", kernel_ek, numpy_ek)]

if "--one-thread" in sys.argv:
    print(" ".join(str(best_of(kern)) for _, kern, _ in CASES))
    sys.exit()

t_one = [float(s) for s in single_thread_rerun(__file__).split()]
T = os.cpu_count()
pairs = M * N
for (name, kern, ref), t1 in zip(CASES, t_one):
    got = kern()
    want = ref()
    err = max(np.abs(g[:100] - r).max() / np.abs(r).max() for g, r in zip(got, want))
    t_all = best_of(kern)
    t_np = best_of(ref, repeat=1) * (M / 100)
    print(f"{name}  {M} x {N} pairs, n_qp={N_QP}   (max deviation from NumPy {err:.1e})")
    print(f"  numpy (scaled)    {t_np:8.3f} s   {pairs / t_np / 1e6:8.2f} M pairs/s")
    print(f"  kernel 1 thread   {t1:8.3f} s   {pairs / t1 / 1e6:8.2f} M pairs/s   {t_np / t1:6.1f}x numpy")
    print(f"  kernel {T} threads  {t_all:8.3f} s   {pairs / t_all / 1e6:8.2f} M pairs/s   {t_np / t_all:6.1f}x numpy"
          f"   parallel efficiency {t1 / (T * t_all):5.1%}")
