"""Contour engine test entries against scipy.integrate.quad on the real axis.

1000 (rho, h) nodes, a 40 x 25 grid log-spaced over rho in [1e-3, 30]/k and
h in [1e-2, 3]/k (k = |k_m|, k_p = 1, k_m = 2 - 0.1j), a 16-point rule,
rtol 1e-10, head depth 12, detour 1, at most 800 tail panels.  One engine run
is serial; the entries release the interpreter lock, so "all threads" runs
the nodes from a pool of Python threads, one run per call.

The engine reports no evaluation count, so a NumPy twin of its control flow
(same rule, same tests, the module's own Bessel pair) replays a sample of
nodes and counts integrand evaluations; the count is printed with the share
of sampled nodes whose panel counts the twin reproduces.  quad integrates
the real and imaginary part of every component over [0, inf) on a sample of
nodes (QUADPACK's QAGI, limit 1000); a node where quad's own error estimate
exceeds its tolerance is dropped from the comparison and counted (quad has
given up there, not the engine); its deviation from the closed form
e^{-j k_m R}/R shows what the real axis costs it.
"""
import math
import os
import sys
import time
import warnings
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of, omp_threads, parse, parser, progress  # noqa: E402

import numpy as np  # noqa: E402

QUICK = False
if __name__ == "__main__":
    # --threads N sets OMP_NUM_THREADS, read below
    QUICK = parse(parser(__doc__, threads=True, quick="quad on 8 nodes and the twin on 20 (not 40 and 100)")).quick
import _vantrics as v  # noqa: E402  (after the command line)
import scipy.integrate as si  # noqa: E402  (after the command line, so that --help answers at once)
import scipy.special as sp  # noqa: E402

K_P, K_M = 1.0, 2.0 - 0.1j
K = abs(K_M)
RTOL, DEPTH, DETOUR, MAX_PANELS = 1e-10, 12, 1.0, 800
GX, GW = np.polynomial.legendre.leggauss(16)
RHO, H = np.meshgrid(np.logspace(-3, math.log10(30), 40) / K, np.logspace(-2, math.log10(3), 25) / K)
NODES = list(zip(RHO.ravel(), H.ravel()))
N_QUAD, N_TWIN = (8, 20) if QUICK else (40, 100)
THREADS = omp_threads()  # the Python threads of the "all threads" pool (set by --threads)


def run_identity(node):
    return v.contour_engine_sommerfeld_identity(node[0], node[1], K_P, K_M, True, RTOL, DEPTH, DETOUR, GX, GW,
                                                MAX_PANELS)


def run_synth6(node):
    return v.contour_engine_synth6(node[0], node[1], K_P, K_M, RTOL, DEPTH, DETOUR, GX, GW, MAX_PANELS)


ENTRIES = {"identity": (run_identity, 1), "synth6": (run_synth6, 6)}


# ---------------------------------------------------------------------------
# The integrands, vectorised over lam (rows: components).

def f_identity(lam, rho, h):
    g = np.sqrt(lam * lam - K_M * K_M)
    j0, _ = v.bessel_j0_j1x_complex(lam * rho)
    return (np.exp(-g * h) * j0 * lam / g)[None, :]


def f_synth6(lam, rho, h):
    gm = np.sqrt(lam * lam - K_M * K_M)
    e = np.exp(-gm * h)
    x = lam * rho
    b0, b1x = v.bessel_j0_j1x_complex(x)
    w = 1.0 / (lam + gm + K_P)
    l2 = lam * lam
    return np.stack([e * w * b0 * lam, e * w * (b1x - b0) * l2, -(e * w * b1x * x * gm * lam),
                     -(e * w * b1x * l2), e * w * b0, e * w * (b0 + 2 * b1x) * lam * gm])


TWIN_F = {"identity": f_identity, "synth6": f_synth6}


# ---------------------------------------------------------------------------
# NumPy twin of the engine's control flow, counting evaluations.

class Twin:
    """The engine's control flow without its round-off and budget stops:
    head on the detour (height held to 2/rho, a panel longer than 96/h in
    pieces doubling from 48/h after its start until one sees only zeros),
    tail panels to the zeros of J0 or 1.5/h (a panel longer than twice its
    start taken in doubling pieces), quiet panels measured by |f| when
    shorter than the half period and counted only off the zeros of J0, and
    the run repeated with its references capped at |value| while a piece's
    error estimate or a quiet panel exceeds rtol of it."""
    EPS = np.finfo(float).eps

    def __init__(self, f):
        self.f, self.evals = f, 0

    def rule(self, g, z0, z1):
        mid, half = 0.5 * (z0 + z1), 0.5 * (z1 - z0)
        self.evals += len(GX)
        fv = g(mid + half * GX)
        w = half * GW
        return fv @ w, (np.abs(w) * (np.abs(fv.real) + np.abs(fv.imag))).sum(axis=1).max()

    def adaptive(self, g, z0, z1, depth, whole, ref):
        if whole is None:
            whole = self.rule(g, z0, z1)[0]
        mid = 0.5 * (z0 + z1)
        (left, abl), (right, abr) = self.rule(g, z0, mid), self.rule(g, mid, z1)
        better = left + right
        err, bmax = np.abs(better - whole).max(), np.abs(better).max()
        scale = min(max(bmax, ref), self.cap)
        if err <= RTOL * max(scale, 1e-300):
            self.worst, self.absum = max(self.worst, err), self.absum + abl + abr
            return better
        if depth <= 0:
            self.unmet, self.absum = self.unmet + err, self.absum + abl + abr
            return better
        return self.adaptive(g, z0, mid, depth - 1, left, ref) + self.adaptive(g, mid, z1, depth - 1, right, ref)

    def panel(self, g, z0, z1, ref):
        if not z1 - z0 > 2 * z0:
            return self.adaptive(g, z0, z1, 30, None, ref)
        out, lo = 0.0, z0
        while lo < z1:
            hi = min(2 * lo, z1)
            out, lo = out + self.adaptive(g, lo, hi, 30, None, ref), hi
        return out

    def once(self, rho, h):
        a = 1.1 * max(abs(K_P), abs(K_M))
        H = max(min(1e-6 * a, 1 / rho), min(0.35 * a, min(DETOUR, 2.0) / max(rho, 1e-12)))

        def head(t):
            s, c = np.sin(t * math.pi / a), np.cos(t * math.pi / a)
            return self.f(t + 1j * H * s, rho, h) * (1 + 1j * (math.pi / a) * H * c)

        e = {0.0, a} | {a * k / 7 for k in range(1, 7)}
        e |= {m * w for m in (K_P, abs(K_M.real)) for w in (1.0, 0.85, 1.15, 0.6, 1.4) if 0 < m * w < a}
        e = sorted(e)
        reach = 48.0 / h
        val, pieces = 0.0, 0
        for z0, z1 in zip(e[:-1], e[1:]):
            if not z1 - z0 > 2 * reach:
                val, pieces = val + self.adaptive(head, z0, z1, DEPTH, None, 0.0), pieces + 1
                continue
            # distances from z0 doubling from 48/h until a piece sees only zeros
            lo, dlo, stop, j = z0, 0.0, False, 0
            while lo < z1:
                dhi = reach if j == 0 else 2 * dlo
                hi = z0 + dhi if j == 0 or (not stop and j <= 64 and dhi < z1 - z0) else z1
                before = self.absum
                part = self.adaptive(head, lo, hi, DEPTH, None, 0.0)
                stop = (self.absum == before and not np.any(part)) or not np.isfinite(part).all()
                val, pieces, lo, dlo, j = val + part, pieces + 1, hi, dhi, j + 1
        ref = np.abs(val).max()
        dl = 1.5 / h
        lat, off = math.pi / rho, -0.7853981633974483 / rho
        z, acc, parts, quiet, conv = a, 0.0, 0, 0, False
        tail = lambda t: self.f(t + 0j, rho, h)
        while parts < MAX_PANELS:
            nz = off + (math.floor((z - off) / lat + 1e-9) + 1) * lat
            zn = min(z + dl, nz)
            before = self.absum
            c = self.panel(tail, z, zn, ref)
            acc = acc + c
            parts += 1
            cmax = np.abs(c).max()
            if zn - z < lat:
                cmax = max(cmax, self.absum - before)
            u0, d = (z - off) / lat, (zn - z) / lat
            f0 = u0 - math.floor(u0)
            clear = d >= 0.5 or (f0 <= 0.75 and f0 + d >= 0.25) or f0 + d >= 1.25
            if cmax == 0 or cmax < RTOL * max(min(max(ref, np.abs(acc).max()), self.cap), 1e-300):
                if clear:
                    quiet += 1
                    self.worst = max(self.worst, cmax)
                    if quiet == 2:
                        conv = True
                        break
            else:
                quiet = 0
            z = zn
        return pieces, parts, conv, np.abs(val + acc).max()

    def run(self, rho, h):
        self.cap = np.inf
        for pass_ in range(3):
            self.worst = self.unmet = self.absum = 0.0
            hp, tp, conv, vmax = self.once(rho, h)
            tol = RTOL * vmax
            conv = conv and self.unmet <= tol and 8 * self.EPS * self.absum <= tol
            if not conv or self.worst <= tol or not vmax < self.cap:
                break
            self.cap = vmax
        return hp, tp


# ---------------------------------------------------------------------------
# quad on the real axis.

def quad_node(f, nc, rho, h):
    """quad's value of every component, its evaluation count, and whether it
    vouches for itself: every part's own error estimate within its tolerance
    (QUADPACK can give up, all its subintervals spent, far from the value)."""
    count, sound = [0], [True]

    def part(c, kind):
        def g(t):
            count[0] += 1
            return getattr(f(np.array([t + 0j]), rho, h)[c, 0], kind)
        val, err = si.quad(g, 0.0, np.inf, limit=1000, epsabs=1e-14, epsrel=RTOL)[:2]
        sound[0] &= err <= max(1e-14, RTOL * abs(val))
        return val

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = [part(c, "real") + 1j * part(c, "imag") for c in range(nc)]
    return np.array(out), count[0], sound[0]


def timed_pool(fn, nodes, threads):
    """Each of `threads` Python threads takes the next node from one shared
    iterator as it frees up (a call releases the lock for its engine run), so
    no thread waits while another still has a queue; the nodes go out by
    decreasing h-cost, smallest h first: the capped nodes of the small-h rows
    cost a hundred times the others and must not come last.  A pool task per
    node would spend more time in the executor's book-keeping, under the
    lock, than the engine spends on a node."""
    order = sorted(range(len(nodes)), key=lambda i: nodes[i][1])
    shared = iter(order)
    out = [None] * len(nodes)

    def worker():
        for i in shared:           # next() on one iterator is atomic under the lock
            out[i] = fn(nodes[i])

    # A call holds the lock only to start and to finish its run, but each
    # hand-over of the lock waits for the switch interval's wake-up; a shorter
    # interval (0.5 ms, not 5) lets the waiting threads in sooner.
    old = sys.getswitchinterval()
    sys.setswitchinterval(5e-4)
    try:
        with ThreadPoolExecutor(threads) as pool:
            t0 = time.perf_counter()
            for f in [pool.submit(worker) for _ in range(threads)]:
                f.result()
            return time.perf_counter() - t0
    finally:
        sys.setswitchinterval(old)


def main():
    n = len(NODES)
    print(f"contour engine  {n} nodes: rho in [1e-3, 30]/k, h in [1e-2, 3]/k, k_p = {K_P}, k_m = {K_M}, "
          f"16-point rule, rtol {RTOL:g}, depth {DEPTH}, max_panels {MAX_PANELS}")
    for name, (fn, nc) in ENTRIES.items():
        progress(f"  timing {name}")
        t_one = best_of(lambda: [fn(x) for x in NODES], repeat=2)
        # with one thread the pool would time the serial run again
        t_all = min(timed_pool(fn, NODES, THREADS) for _ in range(2)) if THREADS > 1 else None
        res = [fn(x) for x in NODES]
        conv = sum(r[3] for r in res)
        acc = sum(r[4] for r in res)
        tails = np.array([r[2] for r in res])
        print(f"  {name}: {conv} converged, {acc} accelerated at the cap, tail panels median "
              f"{int(np.median(tails))} max {tails.max()}")
        if name == "identity":
            R = np.hypot(RHO.ravel(), H.ravel())
            ref = np.exp(-1j * K_M * R) / R
            dev = np.abs(np.array([r[0] for r in res]) - ref) / np.abs(ref)
            print(f"  {name}: deviation from e^(-jkR)/R  median {np.median(dev):.1e}  max {dev.max():.1e}")

        twin_nodes = NODES[:: n // N_TWIN]
        evals, agree = [], 0
        for x, r in zip(twin_nodes, res[:: n // N_TWIN]):
            tw = Twin(TWIN_F[name])
            hp, tp = tw.run(*x)
            evals.append(tw.evals)
            agree += (hp, tp) == (r[1], r[2])
        print(f"  {name}: engine 1 thread    {t_one / n * 1e6:9.1f} us/node   "
              f"{np.mean(evals):8.0f} evaluations/node (twin, {agree}/{len(twin_nodes)} panel counts agree)")
        if t_all is not None:
            print(f"  {name}: engine {THREADS} threads  {t_all / n * 1e6:9.1f} us/node   "
                  f"{t_one / t_all:4.1f}x one thread, parallel efficiency {t_one / t_all / THREADS:.0%}")

        quad_nodes = NODES[:: n // N_QUAD]
        progress(f"  {name}: scipy quad on {len(quad_nodes)} nodes")
        t0 = time.perf_counter()
        q = [quad_node(TWIN_F[name], nc, *x) for x in quad_nodes]
        t_q = (time.perf_counter() - t0) / len(quad_nodes)
        ok = np.array([s for _, _, s in q])
        qv = np.array([a for a, _, _ in q])[ok]
        ev = np.array([b for _, b, _ in q])
        ours = np.array([np.atleast_1d(r[0]) for r in res[:: n // N_QUAD]])[ok]
        dev = (np.abs(qv - ours).max(axis=1) / np.abs(ours).max(axis=1))
        line = (f"  {name}: scipy quad          {t_q * 1e6:9.1f} us/node   {ev.mean():8.0f} evaluations/node "
                f"({len(quad_nodes)} nodes; engine {t_q / (t_one / n):.0f}x faster on one thread; "
                f"{(~ok).sum()} dropped, quad's own error estimate above its tolerance; "
                f"quad vs engine median {np.median(dev):.1e} max {dev.max():.1e}")
        if name == "identity":
            R = np.hypot(*np.array(quad_nodes)[ok].T)
            qd = np.abs(qv[:, 0] - np.exp(-1j * K_M * R) / R) / np.abs(np.exp(-1j * K_M * R) / R)
            line += f"; quad vs closed form max {qd.max():.1e}"
        print(line + ")")


if __name__ == "__main__":
    main()
