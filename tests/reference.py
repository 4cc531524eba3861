"""Independent NumPy references for the kernel tests."""
import os
import subprocess
import sys
import threading

import numpy as np

INV_4PI = 1.0 / (4.0 * np.pi)


def gauss01(n):
    """Gauss-Legendre rule on [0, 1]."""
    x, w = np.polynomial.legendre.leggauss(n)
    return 0.5 * (x + 1.0), 0.5 * w


def offedge_moments(sl_i, sr_i, sl_j, sr_j, a2, k, max_d, t, w, ek=None):
    """Gauss sums of u_i^p u_j^q e^{-jkR}/(4 pi R) by einsum over nodes.

    ek = (group_i, group_j, a_ek) multiplies the extended thin-wire factor
    into the kernel on pairs with equal non-negative labels.
    """
    sl_i, sr_i, sl_j, sr_j = (np.asarray(x, float) for x in (sl_i, sr_i, sl_j, sr_j))
    t = np.asarray(t, float)
    w = np.asarray(w, float)
    L_i = np.linalg.norm(sr_i - sl_i, axis=1)
    L_j = np.linalg.norm(sr_j - sl_j, axis=1)
    P_i = sl_i[:, None, :] * (1 - t)[None, :, None] + sr_i[:, None, :] * t[None, :, None]
    P_j = sl_j[:, None, :] * (1 - t)[None, :, None] + sr_j[:, None, :] * t[None, :, None]
    d = P_i[:, None, :, None, :] - P_j[None, :, None, :, :]  # (Ni, Nj, q, r, 3)
    R = np.sqrt(a2 + np.sum(d * d, axis=-1))
    G = np.exp(-1j * k * R) / (4 * np.pi * R)
    if ek is not None:
        g_i, g_j, a_ek = ek
        g_i = np.asarray(g_i)
        g_j = np.asarray(g_j)
        elig = (g_i[:, None] == g_j[None, :]) & (g_i[:, None] >= 0)
        T1 = a_ek**4 / (4 * R**4)
        T2 = a_ek**2 / (2 * R**2)
        kR = k * R
        fac = 1 + T1 * (3 - kR**2 + 3j * kR) - T2 * (1 + 1j * kR)
        G = np.where(elig[:, :, None, None], G * fac, G)
    u_i = L_i[:, None] * t[None, :]
    u_j = L_j[:, None] * t[None, :]
    wi = L_i[:, None] * w[None, :]
    wj = L_j[:, None] * w[None, :]
    NM = max_d + 1
    J = np.empty((NM, NM, len(L_i), len(L_j)), complex)
    for p in range(NM):
        for q in range(NM):
            J[p, q] = np.einsum("iq,jr,ijqr->ij", wi * u_i**p, wj * u_j**q, G)
    return J


def galerkin_z(J, support_seg, polys, wA, wPhi, omega_mu, charge):
    """EFIE Galerkin combine by an einsum gather over all wing pairs.

    Z[m, n] = j omega_mu zA + charge zPhi, with
    zA   = sum_ab wA[s, s'] sum_pq P_m[a][p] P_n[b][q] J[p, q, s, s'],
    zPhi = sum_ab wPhi[s, s'] sum_pq P'_m[a][p] P'_n[b][q] J[p, q, s, s'],
    P' being the coefficients of the derivative d/du, s = support_seg[m, a],
    s' = support_seg[n, b]; wA, wPhi are per segment-pair tables.
    """
    S = np.asarray(support_seg)
    P = np.asarray(polys, float)
    NM = P.shape[2]
    dP = P[:, :, 1:] * np.arange(1, NM)
    Sa, Sb = S[:, :, None, None], S[None, None, :, :]
    Jg = np.asarray(J)[:, :, Sa, Sb]  # (NM, NM, nb, NM, nb, NM)
    wAg = np.asarray(wA)[Sa, Sb]
    wPg = np.asarray(wPhi)[Sa, Sb]
    zA = np.einsum("map,nbq,pqmanb,manb->mn", P, P, Jg, wAg)
    zPhi = np.einsum("map,nbq,pqmanb,manb->mn", dP, dP, Jg[: NM - 1, : NM - 1], wPg)
    return 1j * omega_mu * zA + charge * zPhi


def enrich_blocks(spec_seg, spec_origin, seg_l, seg_r, h, tangents, supp, polys, a2, k, omega, eps, mu, t, w,
                  proj):
    """(Z_pe, Z_ep, Z_ee) of the junction enrichment by direct Gauss sums.

    Enrichment e on segment s: Phi(u) = u log u - sum_p proj[p] u^p with
    u = t (origin 0) or 1 - t (origin != 0), the log floored at 1e-300; each
    entry is j omega mu (t_s . t_s') IA + IPhi / (j omega eps) with IA, IPhi
    the Gauss sums of f g G and f' g' G, ' = d/ds along the segment.
    """
    from numpy.polynomial import polynomial as npp

    seg_l, seg_r, h, tangents = (np.asarray(x, float) for x in (seg_l, seg_r, h, tangents))
    t = np.asarray(t, float)
    w = np.asarray(w, float)
    proj = np.asarray(proj, float)
    if proj.size == 0:
        proj = np.zeros(1)
    dproj = npp.polyder(proj) if len(proj) > 1 else np.zeros(1)

    def points(s):
        return (1 - t)[:, None] * seg_l[s] + t[:, None] * seg_r[s]

    def entry(X, wx, vx, dvx, Y, wy, vy, dvy, td):
        d = X[:, None, :] - Y[None, :, :]
        R = np.sqrt(np.sum(d * d, axis=-1) + a2)
        G = np.exp(-1j * k * R) / (4 * np.pi * R)
        IA = (wx * vx) @ G @ (wy * vy)
        IPhi = (wx * dvx) @ G @ (wy * dvy)
        return 1j * omega * mu * td * IA + IPhi / (1j * omega * eps)

    enr = []
    for s, o in zip(spec_seg, spec_origin):
        u = t if int(np.int32(o)) == 0 else 1 - t
        lg = np.log(np.maximum(u, 1e-300))
        sign = 1.0 if int(np.int32(o)) == 0 else -1.0
        phi = u * lg - npp.polyval(u, proj)
        dphi = ((lg + 1) - npp.polyval(u, dproj)) * sign / h[s]
        enr.append((s, points(s), h[s] * w, phi, dphi))
    ne, npoly = len(enr), len(supp)
    Z_pe = np.zeros((npoly, ne), complex)
    Z_ep = np.zeros((ne, npoly), complex)
    Z_ee = np.zeros((ne, ne), complex)
    for e, (se, Xe, we, ve, dve) in enumerate(enr):
        for f, (sf, Xf, wf, vf, dvf) in enumerate(enr):
            Z_ee[e, f] = entry(Xe, we, ve, dve, Xf, wf, vf, dvf, tangents[se] @ tangents[sf])
    for m in range(npoly):
        for a in range(len(supp[m])):
            c = np.asarray(polys[m][a], float)
            if not np.any(c != 0):
                continue
            s = supp[m][a]
            u = h[s] * t
            dc = npp.polyder(c) if len(c) > 1 else np.zeros(1)
            Xm, wm, vm, dvm = points(s), h[s] * w, npp.polyval(u, c), npp.polyval(u, dc)
            for e, (se, Xe, we, ve, dve) in enumerate(enr):
                td = tangents[s] @ tangents[se]
                Z_pe[m, e] += entry(Xm, wm, vm, dvm, Xe, we, ve, dve, td)
                Z_ep[e, m] += entry(Xe, we, ve, dve, Xm, wm, vm, dvm, td)
    return Z_pe, Z_ep, Z_ee


# Pinned results (make_pins.py) are compared entry by entry to PIN_ULPS
# eps of their block's scale, 1.8e-15 of its largest entry: a dropped term, a
# swapped column or a drift of 1e-13 fails, while the differences between the
# code paths that glibc's libm and libmvec take on different CPUs (up to
# 2.2 eps of the scale with glibc's FMA variants off, 4.8 in the sanitizer
# build, whose loops vectorise differently) pass.
PIN_ULPS = 8


def assert_pinned(got, want, scale=None):
    """Every entry of got within PIN_ULPS eps of scale of the recorded want
    (NaN never is); scale defaults to the block's largest |entry|."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape and got.dtype == want.dtype, (got.shape, got.dtype, want.shape, want.dtype)
    eps = np.finfo(float).eps
    if scale is None:
        scale = np.abs(want).max(initial=0.0)
    err = np.abs(got - want)
    bad = ~(err <= PIN_ULPS * eps * scale)
    assert not bad.any(), (f"{np.count_nonzero(bad)} of {bad.size} entries moved from their pinned values, by up to "
                           f"{np.max(err) / (eps * scale):.3g} eps of the block's scale {scale:.3g}")


def misaligned(x):
    """A copy of x whose data starts one byte past an aligned address."""
    raw = np.zeros(x.nbytes + 1, np.uint8)
    y = raw[1:].view(x.dtype).reshape(x.shape)
    y[...] = x
    return y


def outputs_over_thread_counts(script, counts):
    """The set of what `script` prints, run in a fresh interpreter under each
    OpenMP thread count in `counts` (None: the runtime's default)."""
    outs = set()
    for n in counts:
        env = dict(os.environ)
        env.pop("OMP_NUM_THREADS", None)
        if n is not None:
            env["OMP_NUM_THREADS"] = n
        outs.add(subprocess.run([sys.executable, "-c", script], env=env, check=True, capture_output=True,
                                text=True).stdout)
    return outs


def run_guarded(fn, seconds=120.0):
    """fn() on a daemon thread (the entries release the lock): a run that
    never ends fails the test instead of hanging the suite."""
    out = []
    t = threading.Thread(target=lambda: out.append(fn()), daemon=True)
    t.start()
    t.join(seconds)
    assert not t.is_alive(), "the run did not finish"
    return out[0]


def sparse_rule(tmp_path, n):
    """A read-only n-node rule backed by a sparse file: nothing is copied."""
    path = tmp_path / "rule.f64"
    with open(path, "wb") as f:
        f.truncate(8 * n)
    return np.memmap(path, dtype=np.float64, mode="r", shape=(n,))


def decay_lobe_integral(fn, k, h, n=32, drop=90.0):
    """0 .. inf on the real axis of an integrand carrying e^{-g h}, g = sqrt(lam^2 - k^2),
    Im k <= 0, whose other factors are algebraic and slowly varying there (rho = 0 or
    lam rho << 1 throughout): composite n-point Gauss-Legendre on [0, T].

    Re g grows monotonically in lam >= 0 (lam^2 - k^2 has a fixed imaginary part
    2 |Re k Im k| and a growing real one), so beyond the T at which
    h (Re g(T) - Re g(0)) = drop the factor is below e^{-drop} of its largest value.
    Pieces at most 0.3 sqrt(|k|/h) long resolve the lobe e^{-h lam^2/(2|k|)} below
    |k| and pieces of 2/h the decay e^{-lam h} beyond it.  fn takes an array of lam
    and returns (components, len(lam))."""
    k = complex(k)
    g0 = np.sqrt(-k * k + 0j).real

    def lost(t):
        return (np.sqrt(t * t - k * k + 0j).real - g0) * h

    hi = 1.0
    while lost(hi) < drop:
        hi *= 2.0
    lo = 0.0
    for _ in range(60):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if lost(mid) < drop else (lo, mid)
    step = min(0.3 * np.sqrt(abs(k) / h), 2.0 / h)
    m = max(8, int(np.ceil(hi / step)))
    x, w = np.polynomial.legendre.leggauss(n)
    edges = np.linspace(0.0, hi, m + 1)
    a, b = edges[:-1, None], edges[1:, None]
    lam = (0.5 * (a + b) + 0.5 * (b - a) * x).ravel()
    return np.asarray(fn(lam)) @ (0.5 * (b - a) * w).ravel()
