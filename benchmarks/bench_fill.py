"""Whole-matrix fill of the B-spline family, end to end, as a solver composes it.

    PYTHONPATH=build python3 benchmarks/bench_fill.py [--quick]

(a) The straight half-wave dipole of examples/dipole.py (its `fill`: static
    table, remainder rows of the end segments, one gather, basis tables, dense
    assembly) at N = 1000, 2000, 4000 segments, degrees 1 and 2.
(b) A five-element Yagi-Uda array of about 1000 segments: same-edge blocks
    through the static and remainder entries per element, the pairs on
    different elements through the distance-tiered off-edge entry (few nodes
    for far pairs; the change of Zin against the full rule is printed), then
    the dense assembly.

Each case runs in fresh processes on 1 thread (OMP_NUM_THREADS=1) and on all
threads: the first fill of the process, then the minimum of repeated fills,
and the minimum per kernel call of instrumented fills (parallel efficiency =
1-thread time / (threads x all-thread time)).  The NumPy solve of the
all-thread Z is reported apart, and at N = 1000 the previous NumPy-heavy
construction (full node-distance table, square remainder call, O(N^2) basis
loop) is timed against the fill.  The machine may be shared: every figure is
a minimum over repeats, and the all-thread figures are the noisiest.
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
import dipole  # noqa: E402  (imports _vantrics)

THREADS = len(os.sched_getaffinity(0))
REPEATS = 7

# ---------------------------------------------------------------------------
# (b) Five-element Yagi-Uda array along x, elements parallel to z.
YAGI_LENGTHS = np.array([0.50, 0.47, 0.44, 0.43, 0.42]) * dipole.LAM  # reflector, driven, directors
YAGI_X = np.array([-0.25, 0.0, 0.20, 0.45, 0.70]) * dipole.LAM
YAGI_H = dipole.LAM / 440  # target segment length: about 1000 segments in all
YAGI_DRIVEN = 1
YAGI_GAP_SEGS = 5
# Distance tiers on (centre distance / longer segment): 8 nodes near, then
# 4, 2 and 1.  Same-edge pairs never use them (static + remainder route).
TIER_N = np.array([8, 4, 2, 1])
TIER_RATIO = np.array([0.0, 6.0, 24.0, 60.0])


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
    tier_t, tier_w = tier_rule(tier_n)
    # Every pair by the tiered off-edge rule; the same-edge blocks are then
    # written over with the static + remainder moments of their element.
    J = dipole._vantrics.seg_seg_full_moments_bspline_tiered(
        seg_l, seg_r, seg_l, seg_r, dipole.RADIUS**2, dipole.K, D, tier_t, tier_w, tier_n, tier_ratio)
    support, polys, feed = [], [], []
    for e, (L, ne) in enumerate(zip(YAGI_LENGTHS, n)):
        h = L / ne
        edge = slice(start[e], start[e] + ne)
        dipole.toeplitz_gather(dipole.offset_table(ne, D, h, dipole.RADIUS, dipole.K), ne, out=J[:, :, edge, edge])
        s, p = dipole.bases(ne, D, h)
        support.append(s + start[e])
        polys.append(p)
        f = dipole.gap_average(s, p, h, -L / 2, YAGI_GAP_SEGS * h, D)
        feed.append(f if e == YAGI_DRIVEN else np.zeros_like(f))
    support, polys = np.concatenate(support), np.concatenate(polys)
    tangents = (seg_r - seg_l) / np.linalg.norm(seg_r - seg_l, axis=1)[:, None]
    td_all = tangents @ tangents.T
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
    """f, adding the seconds of each call to calls[name]."""
    def call(*args, **kwargs):
        t0 = time.perf_counter()
        out = f(*args, **kwargs)
        calls[name] = calls.get(name, 0.0) + time.perf_counter() - t0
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


def run_case(kind, N, D):
    fill = (lambda: dipole.fill(N, D)[0]) if kind == "dipole" else (lambda: yagi_fill(D)[0])
    t0 = time.perf_counter()
    Z = fill()
    first = time.perf_counter() - t0
    del Z
    repeat = np.inf
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        Z = fill()
        repeat = min(repeat, time.perf_counter() - t0)
        del Z
    kernels = {}
    module, gather = dipole._vantrics, dipole.toeplitz_gather
    try:
        for _ in range(REPEATS):
            calls = {}
            dipole._vantrics = TimedModule(module, calls)
            dipole.toeplitz_gather = timed(gather, calls, "toeplitz_gather")
            Z = fill()
            del Z
            for name, t in calls.items():
                kernels[name] = min(kernels.get(name, np.inf), t)
    finally:
        dipole._vantrics, dipole.toeplitz_gather = module, gather
    return {"first": first, "repeat": repeat, "kernels": kernels}


def worker(spec):
    kind, N, D, extra = spec["kind"], spec["N"], spec["D"], spec.get("extra", False)
    out = run_case(kind, N, D)
    if kind == "dipole":
        out["n_basis"] = len(dipole.bases(N, D, dipole.LENGTH / N)[0])
    else:
        out["n_basis"] = len(yagi_fill(D)[1])
    if extra:  # all threads only: the NumPy solve, Zin, and the references
        if kind == "dipole":
            Z, support, polys = dipole.fill(N, D)
            h = dipole.LENGTH / N
            feed = dipole.gap_average(support, polys, h, -dipole.LENGTH / 2, dipole.GAP, D)
        else:
            Z, feed = yagi_fill(D)
            Zf, _ = yagi_fill(D, np.array([8]), np.array([0.0]))
            out["zin_full_rule"] = 1.0 / (feed @ np.linalg.solve(Zf, feed))
            del Zf
        t0 = time.perf_counter()
        current = np.linalg.solve(Z, feed)
        out["solve"] = time.perf_counter() - t0
        out["zin"] = 1.0 / (feed @ current)
    if spec.get("old"):
        Z = dipole.fill(N, D)[0]
        t0 = time.perf_counter()
        Zo = old_fill(N, D)
        out["old"] = time.perf_counter() - t0
        out["old_diff"] = float(np.abs(Zo - Z).max() / np.abs(Zo).max())
    for key in ("zin", "zin_full_rule"):
        if key in out:
            out[key] = [out[key].real, out[key].imag]
    print(json.dumps(out))


def spawn(spec, threads):
    env = dict(os.environ)
    if threads == 1:
        env.update(OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    res = subprocess.run([sys.executable, __file__, "--worker", json.dumps(spec)], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(res.stdout.splitlines()[-1])


def main():
    quick = "--quick" in sys.argv
    cases = [("dipole", N, D) for N in (1000, 2000, 4000) for D in (1, 2)] + [("yagi", 0, D) for D in (1, 2)]
    if quick:
        cases = [("dipole", 1000, 2), ("yagi", 0, 2)]
    print(f"B-spline whole-matrix fill, {THREADS} threads (shared machine: minimum of {REPEATS} repeats;")
    print("first = first fill of a fresh process; ns/elem = fill time per Z element)")
    print(f"{'case':<18}{'n_basis':>8} | {'1 thread: first':>15} {'repeat':>9} {'ns/elem':>8} | "
          f"{str(THREADS) + ' threads: first':>16} {'repeat':>9} {'ns/elem':>8} | {'speed-up':>8} {'eff':>5}")
    results = {}
    for kind, N, D in cases:
        label = f"dipole N={N} D={D}" if kind == "dipole" else f"yagi D={D}"
        spec = {"kind": kind, "N": N, "D": D}
        one = spawn(spec, 1)
        if kind == "dipole" and N == 1000 and D == 2:
            one.update({k: v for k, v in spawn(dict(spec, old=True), 1).items() if k.startswith("old")})
        spec.update(extra=True, old=(kind == "dipole" and N == 1000 and D == 2))
        allt = spawn(spec, THREADS)
        results[label] = (one, allt)
        el = allt["n_basis"] ** 2
        print(f"{label:<18}{allt['n_basis']:>8} | {one['first'] * 1e3:12.1f} ms {one['repeat'] * 1e3:6.1f} ms "
              f"{one['repeat'] / el * 1e9:8.1f} | {allt['first'] * 1e3:13.1f} ms {allt['repeat'] * 1e3:6.1f} ms "
              f"{allt['repeat'] / el * 1e9:8.1f} | {one['repeat'] / allt['repeat']:7.1f}x "
              f"{one['repeat'] / allt['repeat'] / THREADS:5.0%}")
    print()
    print(f"kernel calls of one repeated fill: {'1 thread':>12} {str(THREADS) + ' threads':>12} "
          f"{'speed-up':>9} {'efficiency':>10}")
    for label, (one, allt) in results.items():
        print(f"  {label}")
        for name, text in KERNEL_NAMES.items():
            if name not in allt["kernels"]:
                continue
            t1, tp = one["kernels"][name], allt["kernels"][name]
            print(f"    {text:<30} {t1 * 1e3:9.2f} ms {tp * 1e3:9.2f} ms {t1 / tp:8.1f}x {t1 / tp / THREADS:9.0%}")
        rest = allt["repeat"] - sum(allt["kernels"].values())
        print(f"    {'other NumPy (geometry, bases)':<30} {'':>12} {rest * 1e3:9.2f} ms")
    print()
    print("reported apart:")
    for label, (one, allt) in results.items():
        z = complex(*allt["zin"])
        line = f"  {label:<18} NumPy solve ({THREADS} threads) {allt['solve'] * 1e3:8.1f} ms   Zin = {z:.3f} ohm"
        if "zin_full_rule" in allt:
            line += f"   |Zin change| against the 8-node rule everywhere {abs(z - complex(*allt['zin_full_rule'])):.1e} ohm"
        print(line)
        if "old" in allt:
            print(f"  {label:<18} previous construction: {one['old'] * 1e3:8.1f} ms on 1 thread, "
                  f"{allt['old'] * 1e3:8.1f} ms on {THREADS} ({one['old'] / one['repeat']:.0f}x and "
                  f"{allt['old'] / allt['repeat']:.0f}x the fill), max |dZ|/max |Z| = {allt['old_diff']:.1e}")
    print()
    print("aims (this 8-core machine)                         reached")
    aims = [("dipole N=1000 D=2", 0, 0.030, "fill <= 30 ms on all threads"),
            ("dipole N=1000 D=2", 1, 0.100, "fill <= 100 ms on one thread"),
            ("dipole N=4000 D=1", 0, 0.250, "fill <= 250 ms on all threads"),
            ("yagi D=1", 0, 0.050, "multi-wire fill <= 50 ms on all threads"),
            ("yagi D=2", 0, 0.050, "multi-wire fill <= 50 ms on all threads")]
    for label, one_thread, limit, text in aims:
        if label not in results:
            continue
        t = results[label][0 if one_thread else 1]["repeat"]
        print(f"  {label:<18} {text:<32} {t * 1e3:8.1f} ms   {'met' if t <= limit else 'NOT met'}")
    worst = min((results[label][0]["kernels"][n] / results[label][1]["kernels"][n] / THREADS, label, KERNEL_NAMES[n])
                for label in results for n in results[label][1]["kernels"]
                if n != "seg_seg_static_moments_bspline_uniform_ek_table")
    print(f"  every parallel kernel call >= 85 % efficiency     lowest {worst[0]:.0%} ({worst[2]}, {worst[1]})")


if __name__ == "__main__":
    if "--worker" in sys.argv:
        worker(json.loads(sys.argv[sys.argv.index("--worker") + 1]))
    else:
        main()
