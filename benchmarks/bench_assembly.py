"""B-spline impedance assembly against NumPy equivalents, in one run.

Dense assembly (N = 1000 segments, D = 2), windowed accumulation (N = 2048
in 256 x 256 windows) and junction enrichment (n_poly = 2000, n_enrich = 60,
n_qp = 16).  Prints wall times and speed-ups; asserts nothing beyond the two
paths agreeing.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from _common import parse, parser  # noqa: E402

import numpy as np  # noqa: E402

import _vantrics as v  # noqa: E402

OMEGA, EPS, MU = 2 * np.pi * 3e8, 8.854187817e-12, 4e-7 * np.pi
QUICK = False  # --quick: smaller problems


def best(fn, repeat=3):
    t = np.inf
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        t = min(t, time.perf_counter() - t0)
    return t, out


def report(name, t_kernel, t_numpy, err):
    print(f"{name:<12} kernel {t_kernel * 1e3:9.1f} ms   numpy {t_numpy * 1e3:9.1f} ms   "
          f"speed-up {t_numpy / t_kernel:7.1f}x   max rel diff {err:.1e}")


def wire(N, D, seed=0):
    """A straight wire of N segments with B-spline-like supports of D+1
    consecutive segments and random coefficients."""
    rng = np.random.default_rng(seed)
    z = np.linspace(0.0, 0.5, N + 1)
    sl = np.zeros((N, 3))
    sr = np.zeros((N, 3))
    sl[:, 2], sr[:, 2] = z[:-1], z[1:]
    tan = np.tile([0.0, 0.0, 1.0], (N, 1))
    S = np.arange(N - D)[:, None] + np.arange(D + 1)[None, :]
    P = rng.standard_normal((N - D, D + 1, D + 1))
    return rng, sl, sr, tan, S, P


def numpy_combine(Jw, S_obs, S_src, P_obs, P_src, w_obs, w_src, td, omega_mu, inv_omega_eps):
    """Galerkin combine of the wing pairs whose segments pass the masks;
    Jw and td are indexed by the (window-relative) segment numbers."""
    NM = S_obs.shape[1]
    zA = np.zeros((len(S_obs), len(S_src)), complex)
    zPhi = np.zeros_like(zA)
    for a in range(NM):
        for b in range(NM):
            ia, ib = S_obs[:, a][:, None], S_src[:, b][None, :]
            keep = w_obs[:, a][:, None] & w_src[:, b][None, :]
            ia, ib = np.where(keep, ia, 0), np.where(keep, ib, 0)
            wt = np.where(keep, td[ia, ib], 0.0)
            for p in range(NM):
                for q in range(NM):
                    pp = P_obs[:, a, p][:, None] * P_src[:, b, q][None, :]
                    zA += wt * pp * Jw[p, q][ia, ib]
                    if p and q:
                        zPhi += np.where(keep, p * q * pp, 0.0) * Jw[p - 1, q - 1][ia, ib]
    return 1j * omega_mu * zA - 1j * inv_omega_eps * zPhi


def bench_dense():
    N, D = (500 if QUICK else 1000), 2
    rng, sl, sr, tan, S, P = wire(N, D)
    J = rng.standard_normal((D + 1, D + 1, N, N)) + 1j * rng.standard_normal((D + 1, D + 1, N, N))
    td = tan @ tan.T
    t_k, Zk = best(lambda: v.assemble_Z_bspline(J, S, P, td, OMEGA, EPS, MU, D))
    ok = np.ones(S.shape, bool)
    t_n, Zn = best(lambda: numpy_combine(J, S, S, P, P, ok, ok, td, OMEGA * MU, 1 / (OMEGA * EPS)), repeat=1)
    report("dense", t_k, t_n, np.abs(Zk - Zn).max() / np.abs(Zn).max())


def bench_windowed():
    N, D, W = (1024 if QUICK else 2048), 2, 256
    rng, sl, sr, tan, S, P = wire(N, D, seed=1)
    nb = len(S)
    # One random chunk stands in for every window's moments (timing only).
    Jc = rng.standard_normal((D + 1, D + 1, W, W)) + 1j * rng.standard_normal((D + 1, D + 1, W, W))
    windows = []
    for i0 in range(0, N, W):
        for j0 in range(0, N, W):
            mi = np.flatnonzero(((S >= i0) & (S < i0 + W)).any(axis=1))
            ni = np.flatnonzero(((S >= j0) & (S < j0 + W)).any(axis=1))
            windows.append((i0, j0, mi, ni))

    def kernel():
        Z = np.zeros((nb, nb), complex)
        for i0, j0, mi, ni in windows:
            v.assemble_Z_bspline_windowed(Jc, S, P, tan, mi, ni, i0, i0 + W, j0, j0 + W, OMEGA, EPS, MU, Z)
        return Z

    def numpy_path():
        Z = np.zeros((nb, nb), complex)
        for i0, j0, mi, ni in windows:
            So, Ss = S[mi] - i0, S[ni] - j0
            wo, ws = (So >= 0) & (So < W), (Ss >= 0) & (Ss < W)
            td = tan[i0:i0 + W] @ tan[j0:j0 + W].T
            Z[np.ix_(mi, ni)] += numpy_combine(Jc, So, Ss, P[mi], P[ni], wo, ws, td, OMEGA * MU,
                                               1 / (OMEGA * EPS))
        return Z

    t_k, Zk = best(kernel)
    t_n, Zn = best(numpy_path, repeat=1)
    report("windowed", t_k, t_n, np.abs(Zk - Zn).max() / np.abs(Zn).max())


def bench_enrich():
    n_poly, n_enrich, n_qp, D = (500 if QUICK else 2000), 60, 16, 2
    N = n_poly + D
    rng, sl, sr, tan, S, P = wire(N, D, seed=2)
    h = np.linalg.norm(sr - sl, axis=1)
    x, w = np.polynomial.legendre.leggauss(n_qp)
    t, w = 0.5 * (x + 1), 0.5 * w
    spec_seg = rng.choice(N, n_enrich, replace=False)
    spec_origin = rng.integers(0, 2, n_enrich)
    proj = rng.standard_normal(D + 1)
    a2, k = (1e-4) ** 2, OMEGA / 3e8
    args = (spec_seg, spec_origin, sl, sr, h, tan, S, P, a2, k, OMEGA, EPS, MU, t, w, proj)
    t_k, (pe_k, ep_k, ee_k) = best(lambda: v.assemble_Z_enrich(*args))

    def numpy_path():
        from numpy.polynomial import polynomial as npp

        u = np.where(spec_origin[:, None] == 0, t[None, :], 1 - t[None, :])
        lg = np.log(np.maximum(u, 1e-300))
        sign = np.where(spec_origin == 0, 1.0, -1.0)[:, None]
        phi = u * lg - npp.polyval(u, proj)
        dphi = ((lg + 1) - npp.polyval(u, npp.polyder(proj))) * sign / h[spec_seg][:, None]
        we = h[spec_seg][:, None] * w[None, :]
        Xe = (1 - t)[None, :, None] * sl[spec_seg][:, None] + t[None, :, None] * sr[spec_seg][:, None]
        te = tan[spec_seg]

        def G(X, Y):  # X (a, q, 3), Y (b, r, 3) -> (a, q, b, r)
            d = X[:, :, None, None, :] - Y[None, None, :, :, :]
            R = np.sqrt(np.sum(d * d, axis=-1) + a2)
            return np.exp(-1j * k * R) / (4 * np.pi * R)

        def entry(G, fa, fda, fb, fdb, td):
            IA = np.einsum("aq,aqbr,br->ab", fa, G, fb)
            IPhi = np.einsum("aq,aqbr,br->ab", fda, G, fdb)
            return 1j * OMEGA * MU * td * IA + IPhi / (1j * OMEGA * EPS)

        ee = entry(G(Xe, Xe), we * phi, we * dphi, we * phi, we * dphi, te @ te.T)
        pe = np.zeros((n_poly, n_enrich), complex)
        ep = np.zeros((n_enrich, n_poly), complex)
        for m0 in range(0, n_poly, 100):
            sl_ = slice(m0, m0 + 100)
            for a in range(D + 1):
                seg = S[sl_, a]
                um = h[seg][:, None] * t[None, :]
                c = P[sl_, a]  # (nm, D+1)
                val = sum(c[:, p, None] * um**p for p in range(D + 1))
                dval = sum(p * c[:, p, None] * um ** (p - 1) for p in range(1, D + 1))
                wm = h[seg][:, None] * w[None, :]
                Xm = (1 - t)[None, :, None] * sl[seg][:, None] + t[None, :, None] * sr[seg][:, None]
                Gme = G(Xm, Xe)
                td = tan[seg] @ te.T
                pe[sl_] += entry(Gme, wm * val, wm * dval, we * phi, we * dphi, td)
                # R is symmetric in its two points: reuse the same kernel values
                ep[:, sl_] += entry(Gme.transpose(2, 3, 0, 1), we * phi, we * dphi, wm * val, wm * dval, td.T)
        return pe, ep, ee

    t_n, (pe_n, ep_n, ee_n) = best(numpy_path, repeat=1)
    err = max(np.abs(a - b).max() / np.abs(b).max() for a, b in ((pe_k, pe_n), (ep_k, ep_n), (ee_k, ee_n)))
    report("enrichment", t_k, t_n, err)


if __name__ == "__main__":
    QUICK = parse(parser(__doc__, quick="N = 500 (dense), 1024 (windowed) and n_poly = 500 (enrichment)")).quick
    bench_dense()
    bench_windowed()
    bench_enrich()
