"""Whole-matrix fill of the B-spline family, end to end, as a solver composes it.

(a) The straight half-wave dipole of examples/dipole.py (its `fill`: static
    table, remainder rows of the end segments, one gather, basis tables, dense
    assembly) at N = 1000, 2000, 4000 segments, degrees 1 and 2.
    (At N = 1000 the segments are already half the radius, shorter than the
    few radii the extended thin-wire kernel holds for (examples/dipole.py):
    each dipole Zin is a speed case, not a converged impedance.  At
    N = 4000 they are an eighth of the radius; the degree-2 system is then
    badly conditioned, and its Zin is printed as it comes.)
(b) A five-element Yagi-Uda array of about 1000 segments: same-edge blocks
    through the static and remainder entries per element, the pairs on
    different elements through the distance-tiered off-edge entry (few nodes
    for far pairs; the change of Zin against the full rule is printed), then
    the dense assembly.

Each case runs twice in a fresh process, on 1 thread (OMP_NUM_THREADS=1) and
on all threads, for the first fill of a process and the NumPy solve of its Z
(reported apart); then in one process the repeated fills take turns on 1 and
on all threads (the OpenMP runtime's thread count set through ctypes, the
gather's threads alike), so that the load of a shared machine falls on both,
and the minimum of each is kept, for the whole fill and for every kernel call
(parallel efficiency = 1-thread time / (threads x all-thread time)).  At
N = 1000, D = 2 the previous NumPy-heavy construction (full node-distance
table, square remainder call, O(N^2) basis loop) is timed against the fill.
"""
import argparse
import ctypes
import json
import os
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from _common import omp_threads, parse, parser, threads_text  # noqa: E402

import numpy as np  # noqa: E402


def command_line():
    p = parser(__doc__, threads=True, quick="the dipole at N = 1000, D = 2 and the Yagi at D = 2 only, "
                                            "3 repeats, without the previous construction")
    p.add_argument("--worker", metavar="JSON", help=argparse.SUPPRESS)
    return p


if __name__ == "__main__":
    ARGS = parse(command_line())  # before the module is imported: --threads sets OMP_NUM_THREADS

sys.path.insert(0, os.path.join(HERE, "..", "examples"))
import dipole  # noqa: E402  (imports _vantrics)

_gomp = ctypes.CDLL("libgomp.so.1")  # the OpenMP runtime the module runs on

THREADS = omp_threads()  # the OpenMP runtime's count (OMP_NUM_THREADS, set by --threads)
REPEATS = 7

# ---------------------------------------------------------------------------
# (b) Five-element Yagi-Uda array along x, elements parallel to z.
YAGI_LENGTHS = np.array([0.50, 0.47, 0.44, 0.43, 0.42]) * dipole.LAM  # reflector, driven, directors
YAGI_X = np.array([-0.25, 0.0, 0.20, 0.45, 0.70]) * dipole.LAM
YAGI_H = dipole.LAM / 440  # target segment length: about 1000 segments in all
YAGI_DRIVEN = 1
YAGI_GAP_SEGS = 5
# Distance tiers on (centre distance / longer segment): 8 nodes near, 4 from
# 2 segment lengths, 2 from 4 (the element spacing is 88 or more).  The
# same-edge pairs take the static + remainder route instead.
TIER_N = np.array([8, 4, 2])
TIER_RATIO = np.array([0.0, 2.0, 4.0])


def yagi_segments():
    n = np.rint(YAGI_LENGTHS / YAGI_H).astype(int)
    n[YAGI_DRIVEN] += (n[YAGI_DRIVEN] - YAGI_GAP_SEGS) % 2  # gap centred on whole segments
    start = np.concatenate([[0], np.cumsum(n)])
    seg_l, seg_r = [], []
    for L, x, ne in zip(YAGI_LENGTHS, YAGI_X, n):
        z = np.linspace(-L / 2, L / 2, ne + 1)
        seg_l.append(np.column_stack([np.full(ne, x), np.zeros(ne), z[:-1]]))
        seg_r.append(np.column_stack([np.full(ne, x), np.zeros(ne), z[1:]]))
    return n, start, np.concatenate(seg_l), np.concatenate(seg_r)


def tier_rule(tier_n):
    ts, ws = [], []
    for n in tier_n:
        x, w = np.polynomial.legendre.leggauss(int(n))
        ts.append(0.5 * (x + 1))
        ws.append(0.5 * w)
    return np.concatenate(ts), np.concatenate(ws)


def yagi_fill(D, tier_n=TIER_N, tier_ratio=TIER_RATIO):
    """Z of the array, with the feed vector of the driven element's gap."""
    n, start, seg_l, seg_r = yagi_segments()
    hs = YAGI_LENGTHS / n
    tier_t, tier_w = tier_rule(tier_n)
    threads = dipole._threads()
    with ThreadPoolExecutor(len(n)) as pool:
        # The static tables (one thread each) run beside each other and
        # beside the off-edge moments.
        submit = pool.submit if threads > 1 else dipole.Now
        statics = [submit(dipole.static_table, ne, D, h, dipole.RADIUS) for ne, h in zip(n, hs)]
        # Every pair by the tiered off-edge rule; the same-edge blocks are
        # then written over with the static + remainder moments.
        J = dipole._vantrics.seg_seg_full_moments_bspline_tiered(
            seg_l, seg_r, seg_l, seg_r, dipole.RADIUS**2, dipole.K, D, tier_t, tier_w, tier_n, tier_ratio)
        support, polys, feed, copies = [], [], [], []
        for e, (ne, h, static) in enumerate(zip(n, hs, statics)):
            edge = slice(start[e], start[e] + ne)
            rem = dipole.remainder_rows(ne, D, h, dipole.RADIUS, dipole.K)
            # each element's block gathered on one thread, the five side by side
            copies.append(submit(dipole.toeplitz_gather, dipole.offset_table(static.result(), rem), ne,
                                 J[:, :, edge, edge], 1))
            s, p = dipole.bases(ne, D, h)
            support.append(s + start[e])
            polys.append(p)
            f = dipole.gap_average(s, p, h, (ne - YAGI_GAP_SEGS) // 2, YAGI_GAP_SEGS, D)
            feed.append(f if e == YAGI_DRIVEN else np.zeros_like(f))
        for c in copies:
            c.result()
    support, polys = np.concatenate(support), np.concatenate(polys)
    # Tangent dots per pair of elements (every segment of a straight element
    # has its tangent), spread over the segment pairs.
    tan = np.array([[0.0, 0.0, 1.0]] * len(n))
    td_el = sum(tan[:, None, c] * tan[None, :, c] for c in range(3))
    td_all = np.repeat(np.repeat(td_el, n, axis=0), n, axis=1)
    Z = dipole._vantrics.assemble_Z_bspline(J, support, polys, td_all, dipole.OMEGA, dipole.EPS0, dipole.MU0, D)
    return Z, np.concatenate(feed)


# ---------------------------------------------------------------------------
# The previous construction of the example (reference at N = 1000).
def old_fill(n_seg, D):
    h = dipole.LENGTH / n_seg
    z0 = -dipole.LENGTH / 2
    t, w = dipole.GL_T, dipole.GL_W
    J = dipole._vantrics.seg_seg_static_moments_bspline_uniform_ek(h, dipole.RADIUS, n_seg, D,
                                                                   dipole.RADIUS).astype(complex)
    z_nodes = (z0 + h * (np.arange(n_seg)[:, None] + t[None, :])).ravel()
    R = np.sqrt((z_nodes[:, None] - z_nodes[None, :]) ** 2 + dipole.RADIUS**2)
    u = h * t
    wu_pow = np.array([np.tile(h * w * u**p, (n_seg, 1)) for p in range(D + 1)])
    J += dipole._vantrics.seg_seg_reg_moments_bspline_swept_ek(R, wu_pow, np.array([dipole.K]), dipole.RADIUS)[0]
    del R
    knots = np.concatenate([np.zeros(D), np.arange(n_seg + 1), np.full(D, n_seg)]).astype(float)
    s = (np.arange(D + 1) + 0.5) / (D + 1)
    V = np.vander(s * h, D + 1, increasing=True)
    support, polys = [], []
    for i in range(1, n_seg + D - 1):
        segs = [j for j in range(n_seg) if knots[i] <= j < knots[i + D + 1]]
        segs += [segs[0]] * (D + 1 - len(segs))
        coef = np.zeros((D + 1, D + 1))
        for a, j in enumerate(segs[: len(set(segs))]):
            coef[a] = np.linalg.solve(V, dipole.bspline(knots, np.full(D + 1, i), D, j + s))
        support.append(segs)
        polys.append(coef)
    support, polys = np.array(support, np.int64), np.array(polys)
    return dipole._vantrics.assemble_Z_bspline(J, support, polys, np.ones((n_seg, n_seg)), dipole.OMEGA,
                                               dipole.EPS0, dipole.MU0, D)


# ---------------------------------------------------------------------------
# Per-call timing of the kernels (and of the NumPy gather) inside one fill.
def timed(f, calls, name):
    """f, adding the seconds of each call to calls[name], and those of the
    calls made on the main thread also to calls["main"] (the others overlap
    the main thread's work)."""
    def call(*args, **kwargs):
        t0 = time.perf_counter()
        out = f(*args, **kwargs)
        dt = time.perf_counter() - t0
        calls[name] = calls.get(name, 0.0) + dt
        if threading.current_thread() is threading.main_thread():
            calls["main"] = calls.get("main", 0.0) + dt
        return out
    return call


class TimedModule:
    """The module with every function wrapped by `timed`."""
    def __init__(self, module, calls):
        self._module, self._calls = module, calls

    def __getattr__(self, name):
        f = getattr(self._module, name)
        return timed(f, self._calls, name) if callable(f) else f


KERNEL_NAMES = {
    "seg_seg_static_moments_bspline_uniform_ek_table": "static table (serial)",
    "seg_seg_reg_moments_bspline_swept_ek_window": "remainder window",
    "seg_seg_full_moments_bspline_tiered": "off-edge tiered",
    "toeplitz_gather": "gather (NumPy, threads)",
    "assemble_Z_bspline": "dense assembly",
}


def set_threads(n):
    """Threads of the kernels' parallel regions and of the gather, from now on."""
    _gomp.omp_set_num_threads(n)
    dipole._threads = lambda: n


def case_fill(kind, N, D):
    return (lambda: dipole.fill(N, D)[0]) if kind == "dipole" else (lambda: yagi_fill(D)[0])


def timed_fill(fill):
    """One fill with every kernel call (and the gather) timed."""
    calls = {}
    module, gather = dipole._vantrics, dipole.toeplitz_gather
    try:
        dipole._vantrics = TimedModule(module, calls)
        dipole.toeplitz_gather = timed(gather, calls, "toeplitz_gather")
        t0 = time.perf_counter()
        Z = fill()
        calls["fill"] = time.perf_counter() - t0
    finally:
        dipole._vantrics, dipole.toeplitz_gather = module, gather
    del Z
    return calls


def feed_of(kind, N, D, fill_out):
    if kind == "dipole":
        Z, support, polys = fill_out
        return Z, dipole.gap_average(support, polys, dipole.LENGTH / N, *dipole.centre_gap(N), D)
    return fill_out


def worker(spec):
    kind, N, D = spec["kind"], spec["N"], spec["D"]
    whole = (lambda: dipole.fill(N, D)) if kind == "dipole" else (lambda: yagi_fill(D))
    if spec["mode"] == "first":
        # The first fill of this process, then the NumPy solve, both on the
        # threads of its environment.
        t0 = time.perf_counter()
        out = whole()
        first = time.perf_counter() - t0
        Z, feed = feed_of(kind, N, D, out)
        t0 = time.perf_counter()
        current = np.linalg.solve(Z, feed)
        solve = time.perf_counter() - t0
        zin = 1.0 / (feed @ current)
        print(json.dumps({"first": first, "solve": solve, "zin": [zin.real, zin.imag], "n_basis": len(Z)}))
        return
    # Repeated fills, 1 thread and all threads taking turns so that the load
    # of a shared machine falls on both alike; the minimum of each.
    fill = case_fill(kind, N, D)
    fill()
    best = {1: {}, THREADS: {}}
    for _ in range(spec.get("repeats", REPEATS)):
        for n in best:
            set_threads(n)
            for name, t in timed_fill(fill).items():
                best[n][name] = min(best[n].get(name, np.inf), t)
    set_threads(THREADS)
    out = {"one": best[1], "all": best[THREADS]}
    if kind == "yagi":
        Zf, feed = yagi_fill(D, np.array([8]), np.array([0.0]))
        zin = 1.0 / (feed @ np.linalg.solve(Zf, feed))
        out["zin_full_rule"] = [zin.real, zin.imag]
        del Zf
    if spec.get("old"):
        Z = fill()
        for n in best:  # 1 and all threads, once when they are one
            set_threads(n)
            t0 = time.perf_counter()
            Zo = old_fill(N, D)
            out[f"old_{n}"] = time.perf_counter() - t0
        out["old_diff"] = float(np.abs(Zo - Z).max() / np.abs(Zo).max())
    print(json.dumps(out))


def spawn(spec, threads=None):
    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(threads or 1))
    if threads is not None:
        env.update(OMP_NUM_THREADS=str(threads))
    res = subprocess.run([sys.executable, __file__, "--worker", json.dumps(spec)], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(res.stdout.splitlines()[-1])


def main():
    quick = ARGS.quick
    cases = [("dipole", N, D) for N in (1000, 2000, 4000) for D in (1, 2)] + [("yagi", 0, D) for D in (1, 2)]
    repeats = REPEATS
    if quick:
        cases = [("dipole", 1000, 2), ("yagi", 0, 2)]
        repeats = 3
    P = THREADS
    # With one thread in all (--threads 1) the all-threads runs are the
    # one-thread runs: each is run and printed once, with nothing to compare.
    many = P > 1
    if many:
        print(f"B-spline whole-matrix fill on {P} threads.  Shared machine: repeated fills take turns on 1 and {P}")
        print(f"threads, minimum of {repeats} each; first = the first fill of a fresh process; ns/elem per Z element.")
    else:
        print(f"B-spline whole-matrix fill on 1 thread.  Shared machine: minimum of {repeats} repeated fills;")
        print("first = the first fill of a fresh process; ns/elem per Z element.")
    print(f"{'case':<18}{'n_basis':>8} | {'1 thread: first':>15} {'repeat':>9} {'ns/elem':>8}"
          + (f" | {str(P) + ' threads: first':>16} {'repeat':>9} {'ns/elem':>8} | {'speed-up':>8} {'eff':>5}"
             if many else ""))
    results = {}
    for kind, N, D in cases:
        label = f"dipole N={N} D={D}" if kind == "dipole" else f"yagi D={D}"
        spec = {"kind": kind, "N": N, "D": D}
        f1 = spawn(dict(spec, mode="first"), 1)
        fP = spawn(dict(spec, mode="first"), P) if many else f1
        first1, firstP = f1["first"], fP["first"]
        r = spawn(dict(spec, mode="repeat", repeats=repeats,
                       old=(kind == "dipole" and N == 1000 and D == 2 and not quick)))
        r.update(n_basis=fP["n_basis"], zin=fP["zin"], solve=(f1["solve"], fP["solve"]))
        results[label] = r
        el = r["n_basis"] ** 2
        t1, tP = r["one"]["fill"], r["all"]["fill"]
        print(f"{label:<18}{r['n_basis']:>8} | {first1 * 1e3:12.1f} ms {t1 * 1e3:6.1f} ms {t1 / el * 1e9:8.1f}"
              + (f" | {firstP * 1e3:13.1f} ms {tP * 1e3:6.1f} ms {tP / el * 1e9:8.1f} | {t1 / tP:7.1f}x "
                 f"{t1 / tP / P:5.0%}" if many else ""))
    print()
    print(f"kernel calls of one repeated fill: {'1 thread':>12}"
          + (f" {str(P) + ' threads':>12} {'speed-up':>9} {'efficiency':>10}" if many else ""))
    for label, r in results.items():
        print(f"  {label}")
        for name, text in KERNEL_NAMES.items():
            if name in r["all"]:
                t1, tP = r["one"][name], r["all"][name]
                print(f"    {text:<30} {t1 * 1e3:9.2f} ms"
                      + (f" {tP * 1e3:9.2f} ms {t1 / tP:8.1f}x {t1 / tP / P:9.0%}" if many else ""))
        # The fill less the timed calls made on the main thread: a call run
        # beside them (the static tables on threads to spare) is not counted.
        rest = [r[n]["fill"] - r[n].get("main", 0.0) for n in ("one", "all")]
        print(f"    {'rest (NumPy, main thread)':<30} {rest[0] * 1e3:9.2f} ms"
              + (f" {rest[1] * 1e3:9.2f} ms" if many else ""))
    print()
    print("reported apart:")
    for label, r in results.items():
        z = complex(*r["zin"])
        line = (f"  {label:<18} NumPy solve {r['solve'][0] * 1e3:8.1f} ms on 1 thread"
                + (f", {r['solve'][1] * 1e3:8.1f} ms on {P}" if many else "") + f"   Zin = {z:.3f} ohm")
        if label.startswith("dipole"):
            # Every N here cuts segments shorter than a few radii, where the
            # extended thin-wire kernel no longer holds (examples/dipole.py).
            line += (f"   (h/a = {dipole.LENGTH / int(label.split('=')[1].split()[0]) / dipole.RADIUS:.3g}: "
                     "a speed case, not a converged impedance)")
        if "zin_full_rule" in r:
            line += f"\n  {'':<18} |Zin change| against the 8-node rule on every pair: " \
                    f"{abs(z - complex(*r['zin_full_rule'])):.1e} ohm"
        print(line)
        if "old_diff" in r:
            print(f"  {label:<18} previous construction (full node-distance table in NumPy, square remainder, "
                  f"O(N^2) bases):")
            print(f"  {'':<18} {r['old_1'] * 1e3:8.1f} ms on 1 thread ({r['old_1'] / r['one']['fill']:.0f}x the fill)"
                  + (f", {r['old_' + str(P)] * 1e3:8.1f} ms on {P} ({r['old_' + str(P)] / r['all']['fill']:.0f}x)"
                     if many else "") + f"; max |dZ|/max |Z| = {r['old_diff']:.1e}")
    print()
    print(f"{'aims (measured on ' + threads_text(P) + ')':<67}reached")
    aims = [("dipole N=1000 D=2", "one", 0.030, "fill <= 30 ms on all threads", "all"),
            ("dipole N=1000 D=2", "", 0.100, "fill <= 100 ms on one thread", "one"),
            ("dipole N=4000 D=1", "", 0.250, "fill <= 250 ms on all threads", "all"),
            ("yagi D=1", "", 0.050, "multi-wire fill <= 50 ms on all threads", "all"),
            ("yagi D=2", "", 0.050, "multi-wire fill <= 50 ms on all threads", "all")]
    for label, _, limit, text, n in aims:
        if label not in results:
            continue
        if n == "all" and not many:  # an aim for many threads, and this run has one
            print(f"  {label:<18} {text:<42} not judged on 1 thread")
            continue
        t = results[label][n]["fill"]
        print(f"  {label:<18} {text:<42} {t * 1e3:8.1f} ms   {'met' if t <= limit else 'NOT met'}")
    if not many:
        print(f"  {'every parallel kernel call >= 85 % efficiency':<61} not judged on 1 thread")
        return
    effs = sorted((r["one"][k] / r["all"][k] / P, label, KERNEL_NAMES[k]) for label, r in results.items()
                  for k in r["all"] if k in KERNEL_NAMES and k != "seg_seg_static_moments_bspline_uniform_ek_table")
    print(f"  {'every parallel kernel call >= 85 % efficiency':<61} lowest {effs[0][0]:.0%} "
          f"({effs[0][2]}, {effs[0][1]})")


if __name__ == "__main__":
    if ARGS.worker:
        worker(json.loads(ARGS.worker))
    else:
        main()
