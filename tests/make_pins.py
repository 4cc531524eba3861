"""Writes razor_pins.py and sinusoidal_pins.py: every entry of fixed problems
as this build computes them, for the pinned-result tests
(PYTHONPATH=<build> python3 tests/make_pins.py [razor] [sinusoidal]; a second).

The tests compare each entry with these values to reference.PIN_ULPS eps of
its block's scale (reference.assert_pinned): a change of results that
a refactor or a speed-up did not mean to make shows, while the last-bit
differences between the code paths that glibc (libm, libmvec), NumPy and
OpenBLAS choose for a CPU do not.  So that nothing computed by such a path
sits between the recorded values and the kernels, the inputs are written out
with the results and the tests read them from there: the Gauss-Legendre rules
come from mpmath at 40 digits (correctly rounded), the geometry from uniform
draws (integer arithmetic, one multiply and one add) and correctly rounded
square roots and divisions in a fixed order, never leggauss (LAPACK) or
np.linalg.norm.

Re-pin only after a deliberate change of a kernel's order of operations, and
only once the independent references in the tests still hold.
"""
import os
import sys

import mpmath as mp
import numpy as np

import _vantrics as v

HERE = os.path.dirname(os.path.abspath(__file__))
RULE_SIZES = (1, 3, 4, 5, 6, 7, 8, 11)


def gauss_legendre(n):
    """n-point Gauss-Legendre rule on [-1, 1], nodes ascending: Newton on P_n
    in 40-digit arithmetic, each value rounded once to double."""
    with mp.workdps(40):
        xs, ws = [], []
        for i in range(n):
            x = mp.cos(mp.pi * (i + mp.mpf(0.75)) / (n + mp.mpf(0.5)))
            for _ in range(100):
                p, q = mp.legendre(n, x), mp.legendre(n - 1, x)
                dp = n * (x * p - q) / (x * x - 1)
                step = p / dp
                x -= step
                if abs(step) < mp.mpf(10) ** -38:
                    break
            p, q = mp.legendre(n, x), mp.legendre(n - 1, x)
            dp = n * (x * p - q) / (x * x - 1)
            xs.append(x)
            ws.append(2 / ((1 - x * x) * dp * dp))
        order = sorted(range(n), key=lambda i: xs[i])
        return np.array([float(xs[i]) for i in order]), np.array([float(ws[i]) for i in order])


def unit_rows(u):
    """Rows of u over their lengths, summed in a fixed order."""
    return u / np.sqrt((u[:, 0] * u[:, 0] + u[:, 1] * u[:, 1]) + u[:, 2] * u[:, 2])[:, None]


# ---------------------------------------------------------------------------
# Razor-blade moments and T1 assemblies

RAZOR_KS = [3.7, 40.0, 3.7 - 0.2j, 40.0 - 3.0j]   # k = 0 gives the static parts
RAZOR_RULES = (1, 4, 11)      # plus 6 with need_m1 false; each pair sums its nodes in order


def razor_inputs():
    rng = np.random.default_rng(21)
    n_obs, n_seg = 7, 6                                # one group of four segments, one padded
    p0 = rng.uniform(-1.0, 1.0, (n_seg, 3))
    t = unit_rows(rng.uniform(-1.0, 1.0, (n_seg, 3)))
    h = rng.uniform(0.02, 0.4, n_seg)
    a = rng.uniform(1e-4, 1e-2, n_seg)
    obs = rng.uniform(-1.5, 1.5, (n_obs, 3))
    # Observers 0-3 on segment axes: beyond the end, before the start, on the
    # segment, far beyond the end; observer 4 far away, 5 and 6 anywhere.
    for i, (s, f) in enumerate([(1, 1.7), (4, -0.6), (5, 0.5), (2, 3.0)]):
        obs[i] = p0[s] + (f * h[s]) * t[s]
    obs[4] *= 300.0
    ae = a * rng.uniform(0.5, 1.5, n_seg)             # extended-kernel radii beside the wire radii
    # Extended pairs among the axis observers (0-1, 1-4, 2-5) and elsewhere;
    # observer 3 and segment 3 take part in none.
    gi = np.array([0, 1, 2, -1, 1, 0, 2])
    gj = np.array([2, 0, 1, 3, 1, 2])
    moments = dict(OBS=obs, P0=p0, T=t, H=h, A=a, GROUP_I=gi, GROUP_J=gj, A_EK=ae)

    rng = np.random.default_rng(5)
    n_obs, n_seg, n_b = 12, 7, 4
    shape = (n_obs, n_seg)
    M0 = rng.uniform(-1, 1, shape) + 1j * rng.uniform(-1, 1, shape)
    M1 = rng.uniform(-1, 1, shape) + 1j * rng.uniform(-1, 1, shape)
    s_a, s_b = rng.integers(0, n_seg, n_b), rng.integers(0, n_seg, n_b)
    s_b[:2] = s_a[:2]                                 # both wings on one segment
    h = rng.uniform(0.05, 0.5, n_seg)
    fa, fb = rng.integers(0, 2, n_b) > 0, rng.integers(0, 2, n_b) > 0
    wts = rng.uniform(0.1, 1.0, n_obs)
    t_out = rng.uniform(-1, 1, (n_obs, 3))
    td = [rng.uniform(-1, 1, (3, n_b)) for _ in range(6)]  # (td_a, td_b) per plain n_path
    src_c = rng.uniform(-1, 1, (n_seg, 3)) + [0.0, 0.0, 1.5]
    src_t = rng.uniform(-1, 1, (n_seg, 3))
    obs_c = rng.uniform(-1, 1, (n_obs, 3)) + [0.0, 0.0, 1.5]
    obs_c[0] = src_c[s_a[0]] + [0.0, 0.0, 0.7]        # exactly above a wing centre
    obs_c[1, 2] = -0.25                                # below each ground, above the wings' images
    sig_a, sig_b = rng.uniform(-2, 2, n_b), rng.uniform(-2, 2, n_b)
    t1 = dict(T1_M0=M0, T1_M1=M1, T1_S_A=s_a, T1_S_B=s_b, T1_H=h, T1_FALL_A=fa, T1_FALL_B=fb, T1_WTS=wts,
              T1_T_OUT=t_out, T1_TD=td, T1_SRC_C=src_c, T1_SRC_T=src_t, T1_OBS_C=obs_c, T1_SIG_A=sig_a,
              T1_SIG_B=sig_b)
    return moments, t1


T1_PLAIN_PATHS = (1, 2, 3)
T1_WEIGHTED_PATHS = (1, 2, 4)
T1_GROUNDS = [(6.5 - 1.2j, 0.1, 0.8 + 0.3j), (1.0 + 0j, -0.2, -1.0 + 0j), (80.0 - 600.0j, 0.0, 2j)]


def _getter(g):
    """Inputs by name from a dict or from the generated module."""
    return g.get if isinstance(g, dict) else lambda name: getattr(g, name)


def razor_moments(g, rules, k, n_qp, extended, need_m1=True):
    """One call on the pinned geometry g (a module of the inputs or a dict)."""
    get = _getter(g)
    labels = (get("GROUP_I"), get("GROUP_J"), get("A_EK")) if extended else (
        np.empty(0, np.int64), np.empty(0, np.int64), np.empty(0))
    x, w = rules[n_qp] if n_qp else (np.empty(0), np.empty(0))
    f = v.razor_seg_moments_cplx if isinstance(k, complex) else v.razor_seg_moments
    return f(get("OBS"), get("P0"), get("T"), get("H"), get("A"), x, w, k, need_m1, *labels)


def razor_t1(g, kind):
    """The T1 assemblies of one kind (None: plain) on the pinned inputs g, one
    array per n_path (and per ground for the weighted kind)."""
    get = _getter(g)
    s_a, s_b, h = get("T1_S_A"), get("T1_S_B"), get("T1_H")
    common = (get("T1_M0"), get("T1_M1"), s_a, s_b, h[s_a], h[s_b], get("T1_FALL_A"), get("T1_FALL_B"))
    wts, t_out = get("T1_WTS"), get("T1_T_OUT")
    if kind is None:
        td = get("T1_TD")
        return [v.razor_assemble_t1(*common, t_out, td[2 * i], td[2 * i + 1], wts, n_path)
                for i, n_path in enumerate(T1_PLAIN_PATHS)]
    geo = (get("T1_SIG_A"), get("T1_SIG_B"), get("T1_OBS_C"), t_out, get("T1_SRC_C"), get("T1_SRC_T"), wts)
    return [v.razor_assemble_t1_weighted(*common, *geo, n_path, kind, eps_t, gz, coef)
            for eps_t, gz, coef in T1_GROUNDS for n_path in T1_WEIGHTED_PATHS]


def extended_pairs(g):
    get = _getter(g)
    gi, gj = get("GROUP_I"), get("GROUP_J")
    return (gi[:, None] == gj[None, :]) & (gi[:, None] >= 0)


def razor_records(moments, t1, rules):
    elig = extended_pairs(moments)
    plain, ext = {}, {}
    for k, n_qp in [(0.0, 0)] + [(k, n) for k in RAZOR_KS for n in RAZOR_RULES + (6,)]:
        n_out = 1 if n_qp == 6 else 2
        plain[(k, n_qp)] = razor_moments(moments, rules, k, n_qp, False, n_out == 2)[:n_out]
        ext[(k, n_qp)] = tuple(m[elig] for m in razor_moments(moments, rules, k, n_qp, True, n_out == 2)[:n_out])
    t1_out = {kind: razor_t1(t1, kind) for kind in (None, 0, 1)}
    return plain, ext, t1_out


# ---------------------------------------------------------------------------
# Sinusoidal field tensors and Galerkin far fills

SIN_ETA = 377.0
SIN_A = 1e-3
SIN_EPS_T = 9 - 2j
SIN_FOLD_SCALE = 0.5 - 2j
SIN_NQ = 3                                  # far fill: observer rows per test segment
SIN_EK_RULE = 7


def sinusoidal_problem(seed, M, N, n_qp, counts, special):
    """Inputs of one problem.  An ordinary problem keeps every observer 0.1 or
    more from every source, so that no entry dwarfs the others; a special one
    places observers 0-2 within 0.01 of source centres 0-2, observer 3 on
    source 3's axis just beyond its end and observer 4 beside source 4 near
    its end, 5e-4 off the axis (inside the extended kernel's conductor)."""
    rng = np.random.default_rng(100 + seed)
    sc = rng.uniform(-1, 1, (N, 3))
    st = unit_rows(rng.uniform(-1, 1, (N, 3)))
    seg = rng.uniform(0.02, 0.6, N)
    oc = np.empty((M, 3))
    for i in range(M):
        while True:
            oc[i] = rng.uniform(-1, 1, 3)
            d = oc[i] - sc
            u = np.clip(d[:, 0] * st[:, 0] + d[:, 1] * st[:, 1] + d[:, 2] * st[:, 2], -0.5 * seg, 0.5 * seg)
            off = d - u[:, None] * st
            if special or np.all((off[:, 0] * off[:, 0] + off[:, 1] * off[:, 1]) + off[:, 2] * off[:, 2] >= 0.01):
                break
    ot = unit_rows(rng.uniform(-1, 1, (M, 3)))
    if special:
        sc[:3] = oc[:3] + 0.01 * rng.uniform(-1, 1, (3, 3))
        oc[3] = sc[3] + (0.5 * seg[3] + 0.02) * st[3]
        side = unit_rows(np.array([[st[4, 1], -st[4, 0], 0.0]]))[0]
        oc[4] = sc[4] + (0.45 * seg[4]) * st[4] + 5e-4 * side
    sa = rng.uniform(1e-3, 2e-2, N)
    i1 = rng.integers(0, 3, N).astype(np.int8)
    i2 = i1[::-1].copy()
    tabs = [rng.uniform(0.1, 1, (M, N)) for _ in range(5)]
    Mt = M // SIN_NQ
    starts = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    we = rng.uniform(-1, 1, (starts[-1], SIN_NQ)) + 1j * rng.uniform(-1, 1, (starts[-1], SIN_NQ))
    orad = rng.uniform(1e-3, 2e-3, Mt * SIN_NQ)
    g_obs, g_src = rng.integers(-1, 2, Mt), rng.integers(-1, 2, N)
    dst = [rng.uniform(-1, 1, (starts[-1], N)) + 0j for _ in range(3)]
    return dict(K=2.7 + seed, N_QP=n_qp, OC=oc, OT=ot, SC=sc, ST=st, SEG=seg, SA=sa, I1=i1, I2=i2, TABS=tabs,
                STARTS=starts, WE=we, ORAD=orad, G_OBS=g_obs, G_SRC=g_src, DST=dst)


# (seed, M, N, n_qp, support entries per test segment, special): rows of 7
# and 5 sources leave vector tails of 3 and 1.
SIN_PROBLEMS = [(0, 6, 7, 5, [0, 3], False), (1, 6, 5, 8, [2, 1], True)]


def sinusoidal_outputs(p, rules):
    """name -> the three arrays of each entry on problem p (a dict)."""
    k, x, w = p["K"], *rules[p["N_QP"]]
    base = (p["OC"], p["OT"], p["SC"], p["ST"], p["SEG"], SIN_A, k, SIN_ETA, x, w)
    ek = (p["SA"], p["I1"], p["I2"])
    out = {"tensor": v.sinusoidal_field_tensor(*base),
           "tensor_refl": v.sinusoidal_field_tensor_refl(*base, *p["TABS"], SIN_EPS_T),
           "tensor_ek": v.sinusoidal_field_tensor_ek(*base, *ek),
           "tensor_ek_refl": v.sinusoidal_field_tensor_ek_refl(*base, *ek, *p["TABS"], SIN_EPS_T)}
    rows = len(p["ORAD"])
    far = (p["OC"][:rows], p["OT"][:rows], p["ORAD"], p["SC"], p["ST"], 0.5 * p["SEG"], k, SIN_ETA, x, w,
           p["WE"], p["STARTS"])
    far_ek = (p["SA"], p["G_OBS"], p["G_SRC"], *rules[SIN_EK_RULE])
    out["far"] = v.sinusoidal_galerkin_far_fill(*far)
    out["far_ek"] = v.sinusoidal_galerkin_far_fill_ek(*far, *far_ek)
    dst = [d.copy() for d in p["DST"]]
    out["far_ek_fold"] = v.sinusoidal_galerkin_far_fill_ek(*far, *far_ek, out=dst, scale=SIN_FOLD_SCALE)
    return out


# ---------------------------------------------------------------------------
# Writing

def lit(x, ind=""):
    """Python source that evaluates to x exactly (the repr of every double)."""
    inner = ind + "    "
    if isinstance(x, dict):
        return "{\n" + "".join(f"{inner}{k!r}: {lit(e, inner)},\n" for k, e in x.items()) + ind + "}"
    if isinstance(x, (list, tuple)):
        open_, close = "[]" if isinstance(x, list) else "()"
        if any(isinstance(e, (dict, list, tuple)) or getattr(e, "ndim", 0) >= 2 for e in x):
            return open_ + "\n" + "".join(f"{inner}{lit(e, inner)},\n" for e in x) + ind + close
        return open_ + ", ".join(lit(e, inner) for e in x) + ("," if len(x) == 1 and close == ")" else "") + close
    if isinstance(x, np.ndarray):
        if x.dtype.kind in "fc" and not np.isfinite(x).all():
            raise ValueError("a pinned value is not finite")
        dtype = repr(x.dtype.name)
        if x.ndim >= 2:
            return "array([\n" + "".join(f"{inner}{r.tolist()!r},\n" for r in x) + f"{ind}], {dtype})"
        return f"array({x.tolist()!r}, {dtype})"
    return repr(x)


def write(name, doc, entries):
    path = os.path.join(HERE, name)
    with open(path, "w") as f:
        f.write(f'"""Generated by make_pins.py: do not edit.  {doc}"""\n')
        f.write("from numpy import array\n")
        for key, comment, val in entries:
            f.write("\n" + "".join(f"# {c}\n" for c in comment.split("\n") if comment))
            f.write(f"{key} = {lit(val)}\n")
    print(f"wrote {path} ({os.path.getsize(path)} bytes)", file=sys.stderr)


def main(which):
    rules = {n: gauss_legendre(n) for n in RULE_SIZES}
    if "razor" in which:
        moments, t1 = razor_inputs()
        plain, ext, t1_out = razor_records(moments, t1, rules)
        write("razor_pins.py", "Pinned razor-blade moments and T1 assemblies.", [
            ("RULES", "n -> Gauss-Legendre nodes and weights on [-1, 1]", rules),
            *[(key, "moment geometry" if key == "OBS" else "", val) for key, val in moments.items()],
            ("MOMENTS", "(k, n_qp) -> (M0, M1) of the reduced kernel ((M0,) for n_qp = 6, need_m1 false);\n"
                        "k = 0.0 holds the static parts, which every k's n_qp = 0 call gives too", plain),
            ("MOMENTS_EK", "the same calls with the labels on, at the extended pairs (GROUP_I[p] == GROUP_J[s]"
                           " >= 0)\nin row-major order; the other pairs take the reduced kernel's values", ext),
            *[(key, "T1 inputs" if key == "T1_M0" else "", val) for key, val in t1.items()],
            ("T1", "kind (None: plain) -> one T1 per n_path (weighted: per ground, then per n_path)", t1_out),
        ])
    if "sinusoidal" in which:
        problems = [sinusoidal_problem(*case) for case in SIN_PROBLEMS]
        outs = [sinusoidal_outputs(p, rules) for p in problems]
        write("sinusoidal_pins.py", "Pinned sinusoidal-basis tensors and far fills.", [
            ("RULES", "n -> Gauss-Legendre nodes and weights on [-1, 1]", rules),
            ("PROBLEMS", "the inputs of each problem", problems),
            ("OUTPUTS", "per problem: entry -> its three arrays", outs),
        ])


if __name__ == "__main__":
    main(sys.argv[1:] or ["razor", "sinusoidal"])
