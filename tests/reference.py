"""Independent NumPy references for the kernel tests."""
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
