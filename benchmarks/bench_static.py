"""Same-edge static moment tables against a vectorised NumPy evaluation.

The module's tables are serial (no parallel region), so the thread count
does not matter.  The NumPy side evaluates the same quantity: the corner-sum
closed forms on the offsets that fail the ratio test and the far series
(Taylor coefficients by the recurrence, vectorised over offsets) elsewhere,
with the extended-kernel correction as -(a^2/4) times the second derivative
of the series; the square is a fancy-index gather of the table.
"""
import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
from _common import parse, parser  # noqa: E402

import numpy as np  # noqa: E402

import _vantrics as v  # noqa: E402

TERMS = 64
INV_4PI = 1.0 / (4.0 * math.pi)


def chain(u, a, K):
    R = np.sqrt(u * u + a * a)
    S = np.arcsinh(u / a)
    u2, a2 = u * u, a * a
    f = [1.0 / R, S, u * S - R,
         (2 * u2 - a2) / 4 * S - 3 * u / 4 * R,
         u * (2 * u2 - 3 * a2) / 12 * S + (a2 / 9 - 11 * u2 / 36) * R,
         (3 * a2 * a2 - 24 * a2 * u2 + 8 * u2 * u2) / 192 * S + (55 * a2 * u / 576 - 25 * u2 * u / 288) * R,
         u * (15 * a2 * a2 - 40 * a2 * u2 + 8 * u2 * u2) / 960 * S
         + (-a2 * a2 / 225 + 607 * a2 * u2 / 14400 - 137 * u2 * u2 / 7200) * R]
    return f[:K + 1]


def corner_sum(p, q, h, A, B, a, off):
    K = off + p + q
    F = {c: chain(uc, a, K) for c, uc in (("00", -A), ("10", h - A), ("01", -B), ("11", h - B))}
    total = 0.0
    for i in range(p + 1):
        for j in range(q + 1):
            w = (-1) ** i * math.factorial(p) // math.factorial(p - i) * math.factorial(q) // math.factorial(q - j)
            k, mx, my = off + i + j, p - i, q - j
            c = h ** (mx + my) * F["11"][k]
            if my == 0:
                c = c - h**mx * F["10"][k]
            if mx == 0:
                c = c - h**my * F["01"][k]
            if mx == 0 and my == 0:
                c = c + F["00"][k]
            total = total + w * c
    return total


def centred(p, h):
    k = np.arange(TERMS + 1)
    out = np.zeros(TERMS + 1)
    for j in range(p + 1):
        e = k + j
        out += np.where(e % 2 == 0, math.comb(p, j) * (h / 2) ** (p - j) * h ** (e + 1) / ((e + 1) * 2.0**e), 0.0)
    return out


def far(p, q, h, xi0, a, ek):
    # in units of h, as the module does
    xi0, a = xi0 / h, a / h
    den = xi0 * xi0 + a * a
    n_g = TERMS + (3 if ek else 1)
    g = np.empty((n_g,) + xi0.shape)
    g[0] = 1 / np.sqrt(den)
    g[1] = -xi0 / (den * np.sqrt(den))
    for n in range(1, n_g - 1):
        g[n + 1] = (-(2 * n + 1) * xi0 * g[n] - n * g[n - 1]) / (den * (n + 1))
    Mp, Mq = centred(p, 1.0), centred(q, 1.0)
    coef = np.array([sum((-1) ** (n - m) * math.comb(n, m) * Mp[m] * Mq[n - m] for m in range(n + 1))
                     for n in range(TERMS + 1)])
    if ek:
        n = np.arange(TERMS + 1)
        val = -0.25 * a * a * np.tensordot(coef * (n + 1) * (n + 2), g[2:], axes=1)
    else:
        val = np.tensordot(coef, g[:TERMS + 1], axes=1)
    return val * h ** (p + q + 1)


def numpy_table(h, a, N, max_d, a_ek=None):
    NM = max_d + 1
    delta = np.arange(2 * N - 1, dtype=float) + 1 - N
    A, B = delta * h, (delta + 1.0) * h
    T = np.empty((NM, NM, 2 * N - 1))
    for kind, rad in (("J", a), ("D", a_ek)):
        if rad is None:
            continue
        ratio = h / np.sqrt(delta * delta * h * h + rad * rad)
        sel = ratio <= 0.5
        for p in range(NM):
            for q in range(NM):
                val = np.empty(2 * N - 1)
                val[sel] = far(p, q, h, -delta[sel] * h, rad, kind == "D")
                cf = corner_sum(p, q, h, A[~sel], B[~sel], rad, 2 if kind == "J" else 0)
                val[~sel] = -cf if kind == "J" else 0.25 * rad * rad * cf
                T[p, q] = val if kind == "J" else T[p, q] + val
    return T * INV_4PI


def numpy_square(h, a, N, max_d, a_ek=None):
    T = numpy_table(h, a, N, max_d, a_ek)
    idx = N - 1 + np.arange(N)[None, :] - np.arange(N)[:, None]
    return T[:, :, idx]


def best(fn, reps):
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        out = fn()
        t.append(time.perf_counter() - t0)
    return min(t), out


def main(args):
    N, max_d = (args.N if args.N is not None else 500 if args.quick else 2000), args.max_d
    h, a, a_ek = 0.05, 0.002, 0.002
    cases = [
        ("table", lambda: v.seg_seg_static_moments_bspline_uniform_table(h, a, N, max_d),
         lambda: numpy_table(h, a, N, max_d)),
        ("ek_table", lambda: v.seg_seg_static_moments_bspline_uniform_ek_table(h, a, N, max_d, a_ek),
         lambda: numpy_table(h, a, N, max_d, a_ek)),
        ("square", lambda: v.seg_seg_static_moments_bspline_uniform(h, a, N, max_d),
         lambda: numpy_square(h, a, N, max_d)),
        ("ek_square", lambda: v.seg_seg_static_moments_bspline_uniform_ek(h, a, N, max_d, a_ek),
         lambda: numpy_square(h, a, N, max_d, a_ek)),
    ]
    print(f"N = {N}, max_d = {max_d}, h = {h}, a = {a}, a_ek = {a_ek} (serial kernels)")
    print(f"{'call':<10} {'module [s]':>11} {'numpy [s]':>10} {'ratio':>8} {'max rel diff':>13}")
    for name, mod, ref in cases:
        tm, xm = best(mod, 5)
        tn, xn = best(ref, 2)
        diff = np.max(np.abs(xm - xn) / np.abs(xn).max(axis=-1, keepdims=True))
        print(f"{name:<10} {tm:11.4f} {tn:10.4f} {tn / tm:8.1f} {diff:13.1e}")


def command_line():
    p = parser(__doc__, quick="N = 500 (when N is not given)")
    p.add_argument("N", type=int, nargs="?", help="segments of the edge (default 2000, 500 with --quick)")
    p.add_argument("max_d", type=int, nargs="?", default=2, help="highest polynomial degree (default 2)")
    return p


if __name__ == "__main__":
    main(parse(command_line()))
