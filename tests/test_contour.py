"""Contour engine: its Bessel pair, the Gauss-rule view and the two engine test entries."""
import itertools
import math

import mpmath
import numpy as np
import pytest
import scipy.integrate as si
import scipy.special as sp

import _vantrics as v
import somm_probe
from reference import decay_lobe_integral, misaligned, run_guarded, sparse_rule

somm_probe.start("contour_probe")  # compiles while the other tests run

EPS = np.finfo(float).eps
GX, GW = np.polynomial.legendre.leggauss(16)
K_P, K_M = 1.0, 2.0 - 0.1j
MAX_DEPTH = 40  # the engine's head-depth bound


def identity(rho, h, k_p=K_P, k_m=K_M, use_k_m=True, rtol=1e-12, depth=14, detour=1.0, gx=GX, gw=GW,
             max_panels=400):
    return v.contour_engine_sommerfeld_identity(rho, h, k_p, k_m, use_k_m, rtol, depth, detour, gx, gw,
                                                max_panels)


def synth6(rho, h, k_p=K_P, k_m=K_M, rtol=1e-12, depth=14, detour=1.0, gx=GX, gw=GW, max_panels=400):
    return v.contour_engine_synth6(rho, h, k_p, k_m, rtol, depth, detour, gx, gw, max_panels)


# ---------------------------------------------------------------------------
# Independent references on the real axis (SciPy's Bessel functions, quad).

def identity_integrand(lam, rho, h, k):
    g = np.sqrt(complex(lam) ** 2 - complex(k) ** 2)
    return np.exp(-g * h) * sp.j0(lam * rho) * lam / g


def synth6_integrand(lam, rho, h, k_p, k_m):
    lam = np.asarray(lam, float)
    gm = np.sqrt(lam.astype(complex) ** 2 - complex(k_m) ** 2)
    e = np.exp(-gm * h)
    x = lam * rho
    b0 = sp.j0(x)
    xs = np.where(x != 0, x, 1.0)
    b1x = np.where(x != 0, sp.j1(xs) / xs, 0.5)
    w = 1.0 / (lam + gm + k_p)
    return e * w * np.array([b0 * lam, (b1x - b0) * lam**2, -b1x * x * gm * lam, -b1x * lam**2, b0,
                             (b0 + 2 * b1x) * lam * gm])


def quad_c(f, lo, hi):
    """Complex quad of a vector or scalar integrand, component by component."""
    return _quad_parts(f, lo, hi)


def identity_head_real_k(rho, h, k, a):
    """0 .. a of the identity integrand for a real k: lam/gamma has a
    1/sqrt|lam - k| branch point at k, integrated on either side with
    QUADPACK's algebraic weight.  gamma = j sqrt(k^2 - lam^2) below k."""
    def below(t):
        return np.exp(-1j * math.sqrt(max(k * k - t * t, 0.0)) * h) * sp.j0(t * rho) * t / (1j * math.sqrt(k + t))

    def above(t):
        return np.exp(-math.sqrt(max(t * t - k * k, 0.0)) * h) * sp.j0(t * rho) * t / math.sqrt(t + k)

    return (_quad_parts(below, 0.0, k, weight=(0.0, -0.5))
            + _quad_parts(above, k, a, weight=(-0.5, 0.0)))[0]


def _quad_parts(f, lo, hi, weight=None):
    n = np.size(f(0.5 * (lo + hi)))
    opts = dict(epsabs=1e-14, epsrel=1e-13, limit=400)
    if weight is not None:
        opts.update(weight="alg", wvar=weight, epsrel=1e-12)
    out = np.empty(n, complex)
    for c in range(n):
        re = si.quad(lambda t: np.atleast_1d(f(t))[c].real, lo, hi, **opts)[0]
        im = si.quad(lambda t: np.atleast_1d(f(t))[c].imag, lo, hi, **opts)[0]
        out[c] = re + 1j * im
    return out


def real_axis_integral(f, rho, h, breaks):
    """0 .. inf of f on the real axis, h > 0: pieces of half a Bessel period
    up to where exp(-lam h) is below 1e-17 of its start."""
    top = max(breaks) + 40.0 / h
    step = math.pi / rho if rho > 0 else top
    edges = np.unique(np.concatenate([[0.0], breaks, np.arange(step, top, step), [top]]))
    return sum(quad_c(f, lo, hi) for lo, hi in zip(edges[:-1], edges[1:]))


# ---------------------------------------------------------------------------
# Gauss-rule view and depth bound.

ENTRIES = {
    "identity": lambda gx, gw, depth=10: identity(1.0, 0.5, gx=gx, gw=gw, depth=depth),
    "synth6": lambda gx, gw, depth=10: synth6(1.0, 0.5, gx=gx, gw=gw, depth=depth),
}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("gx, gw, message", [
    (np.zeros((2, 2)), np.zeros(3), "gx / gw must be 1-D"),
    (np.zeros(3), np.zeros((3, 1)), "gx / gw must be 1-D"),
    (np.zeros(()), np.zeros(1), "gx / gw must be 1-D"),
    (np.zeros(3), np.zeros(4), "gx and gw must have the same length"),
    (np.zeros(0), np.zeros(0), "empty Gauss rule"),
])
def test_gauss_rule_refusals(entry, gx, gw, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        ENTRIES[entry](gx, gw)


@pytest.mark.parametrize("entry", ENTRIES)
def test_depth_bound(entry):
    with pytest.raises(ValueError, match=f"^depth must be at most {MAX_DEPTH}$"):
        ENTRIES[entry](GX, GW, depth=MAX_DEPTH + 1)
    with pytest.raises(ValueError):
        ENTRIES[entry](GX, GW, depth=2**31 - 1)
    # The rule is checked first.
    with pytest.raises(RuntimeError, match="empty Gauss rule"):
        ENTRIES[entry](np.zeros(0), np.zeros(0), depth=MAX_DEPTH + 1)
    # The bound itself and any depth below it (<= 0: no further bisection) run.
    for depth in (MAX_DEPTH, 0, -5):
        ENTRIES[entry](GX, GW, depth=depth)


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("over, message", [
    (dict(rtol=0.0), "rtol must be finite and positive"),
    (dict(rtol=-1e-9), "rtol must be finite and positive"),
    (dict(rtol=float("nan")), "rtol must be finite and positive"),
    (dict(rtol=float("inf")), "rtol must be finite and positive"),
    (dict(rho=-1.0), "rho must be non-negative"),
    (dict(rho=-1e-300, h=-1.0), "rho must be non-negative"),
    (dict(h=-0.5), "h must be non-negative"),
    # The head runs to 1.1 max(|k_p|, |k_m|) whatever the integrand is built on.
    (dict(k_p=-1.0), "k_p must be finite and non-negative"),
    (dict(k_p=float("nan")), "k_p must be finite and non-negative"),
    (dict(k_p=float("inf")), "k_p must be finite and non-negative"),
    (dict(k_p=-float("inf")), "k_p must be finite and non-negative"),
    # A gaining medium turns the decay e^{-g h} into growth; the six-integral
    # batches refuse it with the same text, and a non-finite one too.
    (dict(k_m=2.0 + 0.1j), "k_m must be finite with Im k_m <= 0"),
    (dict(k_m=1e-300j), "k_m must be finite with Im k_m <= 0"),
    (dict(k_m=complex(float("nan"), 0.0)), "k_m must be finite with Im k_m <= 0"),
    (dict(k_m=complex(float("inf"), 0.0)), "k_m must be finite with Im k_m <= 0"),
    (dict(k_m=complex(0.0, float("nan"))), "k_m must be finite with Im k_m <= 0"),
    (dict(k_m=complex(2.0, -float("inf"))), "k_m must be finite with Im k_m <= 0"),
])
def test_engine_value_refusals(entry, over, message):
    fn = identity if entry == "identity" else synth6

    def call(**more):
        args = dict(dict(rho=1.0, h=0.5), **over, **more)
        return fn(args.pop("rho"), args.pop("h"), **args)

    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message
    # The rule and the depth are checked first.
    with pytest.raises(RuntimeError, match="^empty Gauss rule$"):
        call(gx=np.zeros(0), gw=np.zeros(0))
    with pytest.raises(ValueError, match=f"^depth must be at most {MAX_DEPTH}$"):
        call(depth=MAX_DEPTH + 1)
    # k_m is checked whatever the integrand is built on: it sets a and a mark.
    if entry == "identity" and "k_m" in over:
        with pytest.raises(ValueError) as e:
            call(use_k_m=False)
        assert str(e.value) == message


def test_engine_edges_that_run():
    # -0.0 is not negative; rho = h = 0 and the smallest positive rtol run.
    assert identity(-0.0, 0.5) == identity(0.0, 0.5)
    assert identity(1.0, -0.0) == identity(1.0, 0.0)
    assert np.isfinite(synth6(0.0, 0.0, rtol=5e-324, depth=4, max_panels=10)[0]).all()


MAX_RULE = 16384  # the engine's longest rule: one rule application stays a small part of the budget


@pytest.mark.parametrize("n", [MAX_RULE + 1, 2**31])
def test_rule_longer_than_the_bound_is_refused(tmp_path, n):
    # A 2^31-node rule would wrap to a negative node count and integrate to
    # zero "converged"; a rule past the bound would cost more per panel than
    # the run's budget allows.  The view refuses both before the run.
    g = sparse_rule(tmp_path, n)
    for call in (identity, synth6):
        with pytest.raises(RuntimeError, match=f"^Gauss rule longer than {MAX_RULE} nodes$"):
            call(1.0, 0.5, gx=g, gw=g)
    # The bound itself runs (a midpoint-like rule: nodes 0, weights 2/n).
    gx, gw = np.zeros(MAX_RULE), np.full(MAX_RULE, 2.0 / MAX_RULE)
    val, head, tail, conv, accel = identity(1.0, 0.5, gx=gx, gw=gw, rtol=1e-3, depth=1, max_panels=3)
    assert np.isfinite(val)


def test_rule_is_converted_and_taken_as_given():
    # float32 / strided rules are converted; a one-node rule passes the view.
    a = identity(1.0, 0.5, gx=GX.astype(np.float32), gw=GW.astype(np.float32))
    b = identity(1.0, 0.5, gx=np.repeat(GX, 2)[::2], gw=np.repeat(GW, 2)[::2])
    assert b == identity(1.0, 0.5)
    assert abs(a[0] - b[0]) < 1e-6
    # The midpoint rule: its tail panels stop at six bisection levels, which
    # bounds the accuracy near 1e-5.
    val, *_ = identity(1.0, 0.5, gx=np.zeros(1), gw=np.full(1, 2.0), rtol=1e-8)
    R = math.hypot(1.0, 0.5)
    assert abs(val - np.exp(-1j * K_M * R) / R) < 1e-4


# ---------------------------------------------------------------------------
# Sommerfeld identity.

@pytest.mark.parametrize("use_k_m", [True, False])
@pytest.mark.parametrize("rho, h", [
    (1.0, 0.5), (0.0, 0.5), (0.0, 3.0), (0.3, 1.0), (3.0, 3.0), (0.05, 0.2), (10.0, 0.5),
    (2.0, 0.0), (5.0, 0.0), (0.5, 0.0),
])
def test_identity_closed_form(rho, h, use_k_m):
    val, head, tail, conv, accel = identity(rho, h, use_k_m=use_k_m)
    k = K_M if use_k_m else K_P
    R = math.hypot(rho, h)
    ref = np.exp(-1j * k * R) / R
    assert head == 15 and not (conv and accel)
    # h = 0 ends on the panel cap: the oscillating tail is extrapolated.
    assert accel == (h == 0.0) and conv == (h > 0.0)
    assert abs(val - ref) <= 1e-10 * abs(ref)


def test_identity_static_limit():
    # k_p = k_m = 0: a = 0, no head, and gamma = lam makes the integral 1/R.
    val, head, tail, conv, accel = identity(1.0, 0.5, k_p=0.0, k_m=0.0)
    assert head == 0 and conv
    assert abs(val - 1 / math.hypot(1.0, 0.5)) <= 1e-11


@pytest.mark.parametrize("rho, h, use_k_m", [(1.0, 0.5, True), (0.3, 1.0, False), (4.0, 0.2, True)])
def test_detour_independence(rho, h, use_k_m):
    vals = [identity(rho, h, use_k_m=use_k_m, detour=d)[0] for d in (0.3, 1.0, 3.0)]
    scale = abs(vals[1])
    assert max(abs(x - vals[1]) for x in vals) <= 1e-10 * scale


@pytest.mark.parametrize("rho, h, k_p, k_m, use_k_m", [
    (1.0, 0.5, 1.0, 2.0 - 0.1j, True),
    (1.0, 0.5, 1.0, 2.0 - 0.1j, False),   # branch point of the integrand on the axis
    (0.0, 0.2, 1.0, 3.0 - 1.0j, True),
    (3.0, 1.0, 1.5, 1.5 + 0.0j, False),
])
def test_head_only_equals_real_axis_quad(rho, h, k_p, k_m, use_k_m):
    val, head, tail, conv, accel = identity(rho, h, k_p=k_p, k_m=k_m, use_k_m=use_k_m, max_panels=0,
                                            depth=20)
    assert (tail, conv, accel) == (0, False, False)
    k = k_m if use_k_m else k_p
    a = 1.1 * max(abs(k_p), abs(k_m))
    if np.imag(k) == 0:
        ref = identity_head_real_k(rho, h, float(np.real(k)), a)
    else:
        ref = quad_c(lambda t: identity_integrand(t, rho, h, k), 0.0, a)[0]
    assert abs(val - ref) <= 1e-10 * abs(ref)


@pytest.mark.parametrize("rho, h, use_k_m, max_panels", [
    (1.0, 0.5, True, 0),       # the head alone, against a real-axis quad of 0 .. a
    (1.0, 0.5, True, 400),
    (1.0, 0.5, False, 400),    # branch point of the integrand on the axis
    (0.3, 1.0, True, 400),
    (2.0, 0.0, True, 400),     # oscillating tail, extrapolated at the cap
])
def test_identity_unreachable_tolerance(rho, h, use_k_m, max_panels):
    # rtol 1e-300 cannot be met: each piece stops once its two estimates
    # agree to the rounding of the sum, and the run says it did not converge.
    val, head, tail, conv, accel = run_guarded(
        lambda: identity(rho, h, use_k_m=use_k_m, rtol=1e-300, depth=MAX_DEPTH, max_panels=max_panels))
    assert not conv
    if max_panels == 0:
        ref = quad_c(lambda t: identity_integrand(t, rho, h, K_M), 0.0, 1.1 * abs(K_M))[0]
    else:
        k = K_M if use_k_m else K_P
        R = math.hypot(rho, h)
        ref = np.exp(-1j * k * R) / R
    assert abs(val - ref) <= 1e-12 * abs(ref)


def test_synth6_unreachable_tolerance():
    vals, head, tail, conv, accel = run_guarded(
        lambda: synth6(1.0, 0.5, rtol=1e-300, depth=MAX_DEPTH))
    assert not conv
    ref = real_axis_integral(lambda t: synth6_integrand(t, 1.0, 0.5, K_P, K_M), 1.0, 0.5, [K_P, abs(K_M.real)])
    np.testing.assert_allclose(vals, ref, rtol=1e-9, atol=1e-10 * np.abs(ref).max())


# ---------------------------------------------------------------------------
# converged: the value meets rtol, against the closed form e^{-jkR}/R, where
# the method is weakest.

def identity_error(rho, h, k_p, k_m, use_k_m, rtol, detour, max_panels):
    val, head, tail, conv, accel = run_guarded(
        lambda: identity(rho, h, k_p=k_p, k_m=k_m, use_k_m=use_k_m, rtol=rtol, detour=detour,
                         max_panels=max_panels))
    k = k_m if use_k_m else k_p
    R = math.hypot(rho, h)
    ref = np.exp(-1j * k * R) / R
    return abs(val - ref) / abs(ref), conv, accel, tail


@pytest.mark.parametrize("rho, h, k_p, k_m, use_k_m, rtol, detour, max_panels, conv", [
    # A first tail panel 1.5/h long whose rule nodes all lie beyond the
    # integrand's variation near a (both estimates agree on the wrong value).
    (0.0, 1e-3, 1.0, 2 - 0.1j, True, 1e-12, 1.0, 800, True),
    (0.0, 1e-6, 1.0, 2 - 0.1j, True, 1e-9, 1.0, 800, True),
    (1e-3, 1e-6, 1.0, 2 - 0.1j, False, 1e-9, 1.0, 100000, True),
    # Two short panels around a zero of J0 looking quiet (h > 0, rho h small).
    (0.04467, 0.36, 1.0, 2 - 0.1j, True, 1e-10, 1.0, 800, True),
    (0.001104, 0.004994, 1.0, 2 - 0.1j, True, 1e-6, 1.0, 800, True),
    # |value| far below |head| (lossy, large rho): the pieces were judged
    # against the head; and a value below the head's rounding.
    (100.0, 0.1, 1.0, 2 - 0.1j, True, 1e-6, 1.0, 100000, True),
    (10.0, 0.1, 1.0, 10 - 5j, True, 1e-10, 1.0, 100000, False),
    (100.0, 0.1, 1.0, 10 - 5j, True, 1e-10, 1.0, 100000, False),
    # h = 0 with rho a ~ 2e-4: panels end at the zeros of J0, no quiet stop
    # at the first zero; the capped tail is extrapolated.
    (1e-4, 0.0, 1.0, 2 - 0.1j, True, 1e-6, 1.0, 100000, False),
    # A large detour factor: J0 of size e^{H rho} on the detour.
    (100.0, 1.0, 1.0, 1 - 1e-4j, True, 1e-9, 20.0, 800, True),
    (100.0, 1.0, 1.0, 1 - 1e-4j, True, 1e-9, 40.0, 800, True),
    # k_p far above |k_m| with the integrand on k_m: a head panel of many
    # decay lengths.
    (1.0, 0.5, 1e10, 2 - 0.1j, True, 1e-10, 1.0, 800, True),
])
def test_converged_means_rtol_met(rho, h, k_p, k_m, use_k_m, rtol, detour, max_panels, conv):
    err, got, accel, tail = identity_error(rho, h, k_p, k_m, use_k_m, rtol, detour, max_panels)
    assert got == conv
    if conv:
        assert err <= rtol
    elif h == 0.0:
        # Panels of whole half periods: the extrapolated tail is right too.
        assert accel and err <= rtol


# k_p far above |k_m| (k_m mostly imaginary, rho = 0 or tiny, |Im k_m| h of
# 100 to 700): below |k_m| the integrand is a lobe e^{-h lam^2/(2|k_m|)}, far
# wider than the first 48/h of its head panel and far narrower than the panel
# (a/7 = 1571 in the first case), whose rule nodes and halves saw only zeros
# (error 1.75, converged).  With the integrand on k_p the same lobe, of width
# sqrt(k_p/h), lies on the detour.  Rows: the shorter rules and other depths
# and detours of a random sweep of the region.
FAR_K_P = [  # (rho, h, k_p, k_m, use_k_m, rtol, depth, detour, n)
    (0.0, 300.0, 1e4, 0.031 - 1j, True, 1e-8, 19, 1.0, 16),
    (0.0, 300.0, 1e4, -1j, True, 1e-10, 19, 1.0, 16),  # no mark below the lobe
    (3.762357102980261e-09, 135.20130776917682, 32072.06760663578, 0.5034562210470452 - 2.042404841771148j,
     True, 7.273252395736175e-12, 19, 1.0, 6),
    (0.0002909702136651619, 1708.3800208451114, 908.6993447069259, 0.01944994248824994 - 0.12398413082955118j,
     True, 4.0137051137159516e-11, 12, 2.0, 12),
    (0.0, 386.56942225148623, 25893.83509052984, 0.1625756417586924 - 0.7946331177441273j, True,
     3.845480158529547e-12, 19, 1.0, 3),
    (0.0, 2910.90478949151, 1827.2241196870093, 0.01096142310197907 - 0.10226585795329207j, True,
     1.4622194383178645e-09, 19, 2.0, 2),
    (5.866536256636892e-08, 69.33603740649463, 3428805.1683783033, 2.0353036111149914 - 3.222522059271473j,
     False, 6.514240626198305e-07, 12, 1.0, 6),
]


@pytest.mark.parametrize("rho, h, k_p, k_m, use_k_m, rtol, depth, detour, n", FAR_K_P)
def test_far_k_p_lobe_is_resolved(rho, h, k_p, k_m, use_k_m, rtol, depth, detour, n):
    gx, gw = rule(n)
    val, head, tail, conv, accel = identity(rho, h, k_p=k_p, k_m=k_m, use_k_m=use_k_m, rtol=rtol, depth=depth,
                                            detour=detour, gx=gx, gw=gw, max_panels=800)
    # k R up to 2.4e8 radians: the phase in 30 digits
    k = mpmath.mpc(k_m.real, k_m.imag) if use_k_m else mpmath.mpf(k_p)
    with mpmath.workdps(30):
        R = mpmath.sqrt(mpmath.mpf(rho) ** 2 + mpmath.mpf(h) ** 2)
        ref = complex(mpmath.exp(-1j * k * R) / R)
    assert conv and abs(val - ref) <= rtol * abs(ref)
    if use_k_m:
        vals, head, tail, conv, accel = synth6(rho, h, k_p=k_p, k_m=k_m, rtol=rtol, depth=depth, detour=detour,
                                               gx=gx, gw=gw, max_panels=800)
        ref = decay_lobe_integral(lambda t: synth6_integrand(t, rho, h, k_p, k_m), k_m, h)
        assert conv and np.abs(vals - ref).max() <= rtol * np.abs(ref).max()


@pytest.mark.parametrize("k_m, use_k_m", [(2 - 0.1j, True), (2 - 0.1j, False), (1.5 - 0.001j, True),
                                          (10 - 5j, True)])
def test_converged_means_rtol_met_sweep(k_m, use_k_m):
    # Small and large rho and h, three tolerances, both caps: whatever runs
    # report converged must be right to rtol, and most must be.
    n = n_conv = 0
    for rho, h, rtol, cap in itertools.product((0.0, 1e-3, 0.05, 3.0, 30.0), (1e-5, 1e-2, 0.3),
                                               (1e-6, 1e-9, 1e-12), (800, 100000)):
        err, conv, accel, tail = identity_error(rho, h, 1.0, k_m, use_k_m, rtol, 1.0, cap)
        n += 1
        n_conv += conv
        assert not conv or err <= rtol, (rho, h, rtol, cap, err)
    assert n_conv >= n // 2


@pytest.mark.parametrize("detour", [0.1, 1.0, 2.0, 5.0, 12.0, 40.0, 1e3])
def test_detour_height_is_bounded(detour):
    # H rho is held to 2: any detour factor from 2 up runs the same path.
    err, conv, accel, tail = identity_error(100.0, 1.0, 1.0, 1 - 1e-4j, True, 1e-9, detour, 800)
    assert conv and err <= 1e-9
    if detour >= 2.0:
        assert identity(100.0, 1.0, k_m=1 - 1e-4j, rtol=1e-9, detour=detour) == \
            identity(100.0, 1.0, k_m=1 - 1e-4j, rtol=1e-9, detour=2.0)


@pytest.mark.parametrize("h, max_panels, gx, gw, rtol", [
    (0.0, 2**31 - 1, GX, GW, 1e-10),           # an oscillating tail and no cap to speak of
    (0.0, 10**6, GX, GW, 1e-10),
    (0.5, 400, np.zeros(16384), np.full(16384, 2 / 16384), 1e-300),  # the longest rule, never met
])
def test_budget_bounds_the_work(h, max_panels, gx, gw, rtol):
    # The evaluation budget ends the tail as a cap does: the run finishes
    # (in well under a second), is not converged, and an oscillating tail is
    # still extrapolated from whole half periods.
    val, head, tail, conv, accel = run_guarded(
        lambda: identity(1.0, h, rtol=rtol, depth=MAX_DEPTH, gx=gx, gw=gw, max_panels=max_panels), 60.0)
    assert not conv and tail < max_panels
    if h == 0.0:
        R = 1.0
        assert accel and abs(val - np.exp(-1j * K_M * R) / R) <= 1e-10


@pytest.mark.parametrize("over", [
    # (a non-finite k_m is refused: test_engine_value_refusals)
    dict(rho=np.inf), dict(h=np.nan), dict(rho=np.nan),
])
def test_nonfinite_values_are_never_converged(over):
    args = dict(dict(rho=1.0, h=0.5, rtol=1e-10, depth=10), **over)
    val, head, tail, conv, accel = identity(args.pop("rho"), args.pop("h"), **args)
    assert not np.isfinite(val)
    assert not conv
    args = dict(dict(rho=1.0, h=0.5, rtol=1e-10, depth=10), **over)
    args.pop("use_k_m", None)
    vals, head, tail, conv, accel = synth6(args.pop("rho"), args.pop("h"), **args)
    assert not np.isfinite(vals).all()
    assert not conv


@pytest.mark.parametrize("rho", [1e7, 3e7])
def test_large_rho_head_is_accurate_or_not_converged(rho):
    # rho a beyond 1e6: J0(lam rho) grows like e^{Im lam rho} on the detour
    # and oscillates ~1e7 times over the head.  h = 60 makes the tail
    # negligible, so the value is the head's against e^{-jkR}/R.
    val, head, tail, conv, accel = identity(rho, 60.0, use_k_m=False, rtol=1e-10, depth=10)
    R = math.hypot(rho, 60.0)
    ref = np.exp(-1j * K_P * R) / R
    assert not conv or abs(val - ref) <= 1e-8 * abs(ref)


@pytest.mark.parametrize("rho, h, k_p, k_m", [
    (4.6e15, 0.5, 1.0, 2 - 0.1j),   # rho k_p just past 2^52
    (1e100, 0.5, 1.0, 2 - 0.1j), (1e200, 0.5, 1.0, 2 - 0.1j), (1e300, 0.5, 1.0, 2 - 0.1j),
    (1e300, 0.0, 1.0, 2 - 0.1j),    # no decay: the marks alone
    (1e300, 0.5, 0.0, 0.0),         # no mark: 1/h is the scale
    (1e20, 1e-3, 0.0, -1j),
    # A mark whose stretch of the head is below a rounding (a subnormal k_p
    # beside 1/h = 1) is no scale: 1/h is, and rho = 1e300 is past it.
    (1e300, 1.0, 1e-310, -1j), (1e300, 1.0, 1e-310, 2 - 1j),
    # No mark but |k_m| (k_m = -1j), h = 0.
    (1e300, 0.0, 0.0, -1j),
    # h past the phase of e^{-g h}: k h beyond 2^52 (the lossy k_m's value
    # underflows as well).
    (0.0, 1e16, 1.0, 2 - 1e-20j), (0.0, 1e16, 1.0, 2 - 1j), (1e300, 1e300, 1e-310, 2 + 0j),
    # lam^2 overflows on the detour, or underflows wherever the integrand
    # lives (h = 1e300 with subnormal wavenumbers: 1e-280 converged for a
    # value of 1e-300).
    (1.0, 1e300, 1e300, 2 + 0j), (1e-200, 1e-200, 1e200, 1e200 - 1e200j),
    (0.5, 1e300, 1e-310, 1e-310 - 1e-310j), (1e300, 0.0, 0.0, 0.0),
])
def test_node_past_the_phase_of_j0_is_not_integrated(rho, h, k_p, k_m):
    # rho times the smallest of k_p, |Re k_m|, |k_m| and 1/h beyond 2^52:
    # one rounding of lam*rho is a radian where the integrand lives, and the
    # run would only spend its whole budget on noise (0.5 s a run for some of
    # these rows before); so for k h, and for scales where lam^2 leaves the
    # normal range.  It returns at once.
    val, head, tail, conv, accel = run_guarded(lambda: identity(rho, h, k_p=k_p, k_m=k_m), 30.0)
    assert np.isnan(val.real) and np.isnan(val.imag) and (head, tail, conv, accel) == (0, 0, False, False)
    vals, *rep = run_guarded(lambda: synth6(rho, h, k_p=k_p, k_m=k_m), 30.0)
    assert np.isnan(vals).all() and rep == [0, 0, False, False]


@pytest.mark.parametrize("rho, h, k, use_k_m, rtol, conv", [
    (0.0, 1e14, 2 - 1e-20j, True, 1e-8, False),          # 1.4 % off, converged, without the phases' rounding
    (0.0, 9.43e4, 3.21 - 1e-9j, True, 3.4e-12, None),    # 2.9 rtol off
    (0.0, 6.65e3, 22.8, False, 2.1e-12, None),           # on k_p, 2.6 rtol off
    (0.0, 1.86e5, 0.742 - 1e-7j, True, 3.9e-12, None),
    (4.25, 1.86e5, 25.2 - 1e-8j, True, 2.8e-10, None),
    (238.0, 1.05e7, 0.278 - 1e-10j, True, 6.2e-11, None),
    (0.0, 1e5, 2.0 - 1e-20j, True, 1e-8, True),          # k h = 2e5: within rtol, and converged
])
def test_converged_counts_the_rounding_of_the_phases(rho, h, k, use_k_m, rtol, conv):
    # J0(lam rho) and e^{-g h} are good to an ulp of lam rho and g h: at
    # k h = 2e14 the pieces agree with each other on rounded phases.  Against
    # e^{-jkR}/R in mpmath; converged only where rtol is met.
    k_p = k.real if not use_k_m else 1.0
    val, head, tail, got, accel = identity(rho, h, k_p=k_p, k_m=k, use_k_m=use_k_m, rtol=rtol, depth=19,
                                           max_panels=800)
    kk = mpmath.mpc(k) if use_k_m else mpmath.mpf(k_p)
    R = mpmath.sqrt(mpmath.mpf(rho) ** 2 + mpmath.mpf(h) ** 2)
    ref = complex(mpmath.exp(-1j * kk * R) / R)
    err = abs(val - ref) / abs(ref)
    assert not got or err <= rtol
    if conv is not None:
        assert got == conv
    if conv is False:
        assert 1e-3 < err < 0.1     # the phases' rounding, not a wrong method


def test_node_within_the_phase_of_j0_still_runs():
    # k_p far above the integrand's k_m: the scale is |Re k_m| (a = 1.1e20
    # alone would not stop it), and the value is right.
    val, head, tail, conv, accel = identity(1.0, 0.5, k_p=1e20, k_m=2 - 0.1j, rtol=1e-10)
    R = math.hypot(1.0, 0.5)
    assert head > 0 and tail > 0 and abs(val - np.exp(-1j * (2 - 0.1j) * R) / R) <= 1e-12


def rule(n):
    return (np.zeros(1), np.full(1, 2.0)) if n == 1 else np.polynomial.legendre.leggauss(n)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 8])
def test_short_rule_converged_means_rtol_met(n):
    # Every piece is held to rtol, and with a rule of one or two nodes the
    # many pieces' errors add up beyond it (a one-node rule: 316 rtol,
    # reported converged).  The run holds their sum, each estimate times twice
    # what a halving leaves of it (2/3 for one node, 2/15 for two), to rtol.
    # Against e^{-jkR}/R over a random sweep of rho, h, k and rtol.
    R = 1.0
    val, *_, conv, accel = identity(0.0, 1.0, k_m=2 - 0.1j, rtol=1e-10, depth=30, gx=rule(n)[0], gw=rule(n)[1],
                                    max_panels=800)
    err = abs(val - np.exp(-1j * (2 - 0.1j) * R) / R)
    assert not conv or err <= 1e-10
    assert conv == (n >= 3) and err <= (1e-11 if n == 8 else 1e-7)
    rng = np.random.default_rng(100 + n)
    n_conv = 0
    # (one-node runs at rho beyond 1 spend their whole budget, a second each)
    for _ in range(8 if n == 1 else 16):
        rho = float(10 ** rng.uniform(-3, 0.0 if n == 1 else 1.5)) * (rng.random() > 0.1)
        h = float(10 ** rng.uniform(-3, 0.5))
        k_m = complex(10 ** rng.uniform(-0.5, 1), -10 ** rng.uniform(-3, 0.5))
        k_p = float(10 ** rng.uniform(-0.5, 0.5))
        use_k_m = bool(rng.random() < 0.7)
        rtol = float(10 ** rng.uniform(-12, -5))
        val, head, tail, conv, accel = run_guarded(
            lambda: identity(rho, h, k_p=k_p, k_m=k_m, use_k_m=use_k_m, rtol=rtol, depth=30, gx=rule(n)[0],
                             gw=rule(n)[1], max_panels=800))
        k = k_m if use_k_m else k_p
        Rn = math.hypot(rho, h)
        err = abs(val - np.exp(-1j * k * Rn) / Rn) / abs(np.exp(-1j * k * Rn) / Rn)
        n_conv += conv
        assert not conv or err <= rtol, (rho, h, k_p, k_m, use_k_m, rtol, err / rtol)
    assert n_conv >= {1: 0, 2: 2, 3: 8, 4: 8, 8: 8}[n]


@pytest.mark.parametrize("n, rho, h, k_p, k_m, use_k_m, rtol, conv", [
    # A tail panel of one lobe of J0 under three nodes: the panel and its
    # halves agree to 4e-6 while both are 2.5e-5 off (1.9 rtol, converged).
    (3, 0.013308772413551344, 0.0022378210574575414, 0.8034870220315972, 0.37246221928562295 - 0.0016357109890993635j,
     True, 2.0390837940382073e-07, True),
    # Two nodes at 1.01 and 1.02 rtol, converged, with the bare halving ratio.
    (2, 0.0110286285324341, 0.679484126827889, 1.260378768146176, 2.276935036007208 - 0.8607763562381416j, False,
     5.919078527851213e-10, False),
    (2, 0.012470875507517153, 1.1539324521618306, 1.7567901573812068, 0.6391546368812961 - 0.022447476519743367j,
     True, 3.646374059874175e-10, False),
])
def test_short_rule_estimates_at_their_weakest(n, rho, h, k_p, k_m, use_k_m, rtol, conv):
    val, head, tail, got, accel = identity(rho, h, k_p=k_p, k_m=k_m, use_k_m=use_k_m, rtol=rtol, depth=30,
                                           gx=rule(n)[0], gw=rule(n)[1], max_panels=800)
    k = k_m if use_k_m else k_p
    R = math.hypot(rho, h)
    ref = np.exp(-1j * k * R) / R
    assert got == conv and (not got or abs(val - ref) <= rtol * abs(ref))


def test_use_k_m_false_moves_only_the_head():
    # k_m changes a and the second mark, not the integrand on k_p.
    a = identity(1.0, 0.5, k_m=2.0 - 0.1j, use_k_m=False)
    b = identity(1.0, 0.5, k_m=1.0 + 0.0j, use_k_m=False)
    assert (a[1], b[1]) == (15, 10)
    assert abs(a[0] - b[0]) <= 1e-10 * abs(a[0])


# ---------------------------------------------------------------------------
# Synthetic six-component integrand.

@pytest.mark.parametrize("rho, h, k_p, k_m", [
    (1.0, 0.5, 1.0, 2.0 - 0.1j),
    (0.0, 0.7, 1.0, 2.0 - 0.1j),
    (2.5, 1.5, 1.0, 3.0 - 0.5j),
    (0.2, 0.3, 2.0, 1.2 - 0.05j),
])
def test_synth6_against_real_axis_quad(rho, h, k_p, k_m):
    vals, head, tail, conv, accel = synth6(rho, h, k_p=k_p, k_m=k_m)
    assert vals.shape == (6,) and vals.dtype == np.complex128 and vals.flags.c_contiguous
    assert conv and not accel
    ref = real_axis_integral(lambda t: synth6_integrand(t, rho, h, k_p, k_m), rho, h,
                             [k_p, abs(k_m.real)])
    np.testing.assert_allclose(vals, ref, rtol=1e-9, atol=1e-10 * np.abs(ref).max())
    if rho == 0.0:
        assert vals[2] == 0


def test_wynn_on_an_identically_zero_component():
    # rho = 0 makes component 2 identically zero: its partial sums are
    # exactly constant, and the capped tail is accelerated.
    vals, head, tail, conv, accel = synth6(0.0, 0.2, rtol=1e-10, depth=10, max_panels=8)
    assert (tail, conv, accel) == (8, False, True)
    assert vals[2] == 0
    ref = real_axis_integral(lambda t: synth6_integrand(t, 0.0, 0.2, K_P, K_M), 0.0, 0.2, [1.0, 2.0])
    np.testing.assert_allclose(vals, ref, rtol=1e-3)


def test_wynn_on_a_table_converged_to_the_last_bit():
    # A long oscillating tail (h = 0, real wavenumber) whose Wynn table
    # converges exactly: equal entries must not turn into a 1e300 limit.
    val, head, tail, conv, accel = identity(2.0, 0.0, use_k_m=False, rtol=1e-10, max_panels=200)
    assert (tail, accel) == (200, True)
    assert abs(val - np.exp(-2j) / 2) <= 1e-12


# ---------------------------------------------------------------------------
# Health report: each case drives one branch of the engine.

def wynn_probe():
    mod = somm_probe.load("contour_probe")
    if mod is None:
        pytest.skip("no C++ compiler for the test-only extension")
    return mod


def test_wynn_a_repeated_old_sum_is_not_a_limit():
    # 1 - 1/2 + 0 + 1/3 - 1/4 + ...: the zero term repeats the second partial
    # sum.  Only the newest pair of a column may stop a component; the old
    # repeated pair is a singular table entry the rhombus rule passes.
    terms = [1.0, -0.5, 0.0] + [(-1) ** (k + 1) / k for k in range(3, 12)]
    s = np.cumsum(terms)
    assert s.size == 12 and s[1] == s[2]
    best = wynn_probe().wynn_epsilon1(s[:, None].astype(complex))
    assert abs(best[0] - math.log(2)) <= 5e-8
    # Six components on one table: this series, the geometric 1 - 0.9 +
    # 0.81 - ..., a constant, and the alternating harmonic series; each
    # keeps its own limit.
    geo = np.cumsum((-0.9) ** np.arange(12))
    harm = np.cumsum([(-1) ** (k + 1) / k for k in range(1, 13)])
    six = np.stack([s, geo, np.full(12, 0.25), harm, s + 1j * geo, -s], 1).astype(complex)
    got = wynn_probe().wynn_epsilon6(six)
    ref = np.array([math.log(2), 1 / 1.9, 0.25, math.log(2), math.log(2) + 1j / 1.9, -math.log(2)])
    np.testing.assert_allclose(got, ref, rtol=0, atol=5e-8)
    assert got[2] == 0.25


def test_wynn_newest_pair_converged():
    # Sums that settle exactly on their last two entries stop there.
    s = np.array([1.0, 0.5, 0.75, 0.625, 0.625 + 1e-3, 0.7, 0.7])
    assert wynn_probe().wynn_epsilon1(s[:, None].astype(complex))[0] == 0.7


@pytest.mark.parametrize("nc", [1, 6])
@pytest.mark.parametrize("ulps", [1, 2, 76, 1000])
def test_wynn_on_a_rounding_cycle(nc, ulps):
    # Partial sums that have settled into a two-value rounding cycle: the
    # rhombus rule would amplify the alternation (1e235 came back); the
    # estimate must stay between the two values.
    a = 0.06657117184945921 + 0.33396080853044924j
    b = a * (1 + ulps * EPS)
    s = np.array([a if i % 2 else b for i in range(41)])
    table = np.repeat(s[:, None], nc, 1) * np.arange(1, nc + 1)
    best = getattr(wynn_probe(), f"wynn_epsilon{nc}")(table)
    ta, tb = table[-2], table[-1]
    assert np.all(np.abs(best - tb) <= np.abs(ta - tb) + 2 * EPS * np.abs(tb))


def test_wynn_keeps_its_estimates_within_the_sums_range():
    # An alternating series still converging, then rounding noise: whatever
    # the table does, the estimate is no further from the newest sum than a
    # few spans of the kept sums, and the geometric limit is still found.
    rng = np.random.default_rng(3)
    for trial in range(20):
        terms = (-0.7) ** np.arange(41) * (1 + 1e-13 * rng.standard_normal(41))
        s = np.cumsum(terms)
        best = wynn_probe().wynn_epsilon1(s[:, None].astype(complex))[0]
        assert abs(best - s[-1]) <= 64 * np.ptp(s)
        assert abs(best - 1 / 1.7) <= 1e-12


def test_health_branches():
    # Converged on two quiet panels; the same cap as the panel count still
    # converges, one panel less hits the cap and is accelerated.
    _, head, n, conv, accel = identity(1.0, 0.5)
    assert conv and not accel and 2 <= n < 400
    assert identity(1.0, 0.5, max_panels=n)[2:] == (n, True, False)
    assert identity(1.0, 0.5, max_panels=n - 1)[2:] == (n - 1, False, n - 1 > 7)
    # Cap at seven panels or fewer: plain sum, both flags false; eight: accelerated.
    for cap, accel in [(1, False), (5, False), (7, False), (8, True), (60, True)]:
        assert identity(2.0, 0.0, max_panels=cap)[2:] == (cap, False, accel)
    # No tail at all: the head alone.
    val0, head0, *rest = identity(1.0, 0.5, max_panels=0)
    assert rest == [0, False, False]
    assert identity(1.0, 0.5, max_panels=-3)[0] == val0
    # Head panels: sevenths of a and the multiples of the marks in (0, a).
    assert identity(1.0, 0.5, k_p=1.0, k_m=1.0 + 0j)[1] == 10
    assert identity(1.0, 0.5, k_p=0.0, k_m=0.0)[1] == 0
    assert identity(1.0, 0.5, k_p=0.0, k_m=-1.1j)[1] == 7  # both marks (0 and |Re k_m| = 0) add nothing
    a = 1.1 * 2.0  # a mark on a seventh of a merges with it: 8 + 4 + 3 breakpoints
    assert identity(1.0, 0.5, k_p=(a * 3) / 7, k_m=2.0 + 0j)[1] == 14
    # rtol = 1e-300 is never met: no panel is quiet, so the tail runs to
    # its cap.
    g4x, g4w = np.polynomial.legendre.leggauss(4)
    val, head, n, conv, accel = identity(1.0, 0.5, rtol=1e-300, depth=2, gx=g4x, gw=g4w, max_panels=9)
    assert (n, conv, accel) == (9, False, True) and np.isfinite(val)


def test_nan_wavenumber_is_refused_before_the_run():
    # A NaN k_m would leave a and the breakpoints to k_p (max and the strict
    # mark test skip the NaN) and a NaN integrand everywhere: refused with the
    # six-integral batches' text, built on k_m or not.
    nan_km = complex(float("nan"), 0.0)
    for call in (lambda: identity(1.0, 0.5, k_m=nan_km), lambda: identity(1.0, 0.5, k_m=nan_km, use_k_m=False),
                 lambda: synth6(1.0, 0.5, k_m=nan_km)):
        with pytest.raises(ValueError, match=r"^k_m must be finite with Im k_m <= 0$"):
            call()


def test_tail_steps_past_a_rounded_zero():
    # rho*lam near 1e8: floor((z - off)/lat + 1e-9) + 1 no longer lands
    # beyond z on every panel.  A panel of zero length would count as quiet
    # (exactly zero even at rtol = 1e-300) and stop the tail after two of them.
    rho, a, h, cap = 94868329.80505137, 1.1, 1.0, 10
    lat, off, z, stuck = math.pi / rho, -0.7853981633974483 / rho, a, False
    for _ in range(cap):
        nz = off + (math.floor((z - off) / lat + 1e-9) + 1) * lat
        stuck |= not nz > z
        z = min(z + 1.5 / h, nz if nz > z else off + (math.floor((z - off) / lat + 1e-9) + 2) * lat)
    assert stuck
    r = identity(rho, h, k_p=1.0, k_m=1.0 + 0j, use_k_m=False, rtol=1e-300, depth=0, gx=GX[:2], gw=GW[:2],
                 max_panels=cap)
    assert r[2:] == (cap, False, True)


# ---------------------------------------------------------------------------
# J0(x), J1(x)/x.

def bessel_ref(x):
    """SciPy's jv, with mpmath below |x| = 1e-3 where jv(1, x)/x loses digits."""
    j0, j1x = sp.jv(0, x), sp.jv(1, x) / np.where(x == 0, 1, x)
    for i in np.flatnonzero(np.abs(x) < 1e-3):
        X = mpmath.mpc(x[i])
        j0[i] = complex(mpmath.besselj(0, X))
        j1x[i] = complex(mpmath.besselj(1, X) / X) if X != 0 else 0.5
    return j0, j1x


def ring(lo, hi, th_lo, th_hi, n, seed):
    rng = np.random.default_rng(seed)
    r = np.exp(rng.uniform(np.log(lo), np.log(hi), n))
    th = rng.uniform(th_lo, th_hi, n) * rng.choice([-1, 1], n) + rng.choice([0, np.pi], n)
    return r * np.exp(1j * th)


@pytest.mark.parametrize("routine", ["entry", "lanes"])
@pytest.mark.parametrize("lo, hi, tol", [
    (1e-9, 1e-6, 4 * EPS),       # two-term series
    (1e-6, 1.0, 4 * EPS),        # ascending series
    (1.0, 8.0, 3e-13),           # ascending series: terms up to cosh|x| cancel near the real axis
    (8.0, 25.0, None),           # Miller: normalisation cancels like cosh(Im x)
    (25.0, 1e4, 8 * EPS),        # P/Q asymptotics
])
def test_bessel_against_scipy(lo, hi, tol, routine):
    """The module's entry and the integrands' lane form (through the test-only
    extension, real and complex arguments mixed in one call, groups of any
    size), against SciPy."""
    x = np.concatenate([ring(lo, hi, 0, 0.3, 300, 1), ring(lo, hi, 0.3, 1.2, 300, 2),
                        ring(lo, hi, 1.2, np.pi / 2, 300, 3), ring(lo, hi, 0, 0, 100, 4)])
    x = x.real + 1j * np.clip(x.imag, -40, 40)
    if routine == "entry":
        j0, j1x = v.bessel_j0_j1x_complex(x)
    else:
        x = np.random.default_rng(15).permutation(x[:-3])
        j0, j1x = wynn_probe().bessel_lanes(x)
    r0, r1 = bessel_ref(x)
    # Errors are measured against the size of the terms, the oscillation
    # envelope sqrt(2/(pi|x|)) cosh(Im x), not against values near a zero.
    ax = np.maximum(np.abs(x), 1.0)
    env = np.sqrt(2 / (np.pi * ax)) * np.cosh(x.imag)
    if tol is None:
        # Up to 2.2e-6 relative close to the imaginary axis just below |x| = 25 (cosh 25 eps = 8e-6).
        tol = 2e-14 + EPS * np.cosh(x.imag)
    assert np.all(np.abs(j0 - r0) <= tol * np.maximum(np.abs(r0), env))
    assert np.all(np.abs(j1x - r1) <= tol * np.maximum(np.abs(r1), env / ax))


@pytest.mark.parametrize("routine", ["entry", "lanes"])
def test_bessel_large_imaginary_part(routine):
    # Past |Im x| ~ 710 cos x and sin x overflow while J0 and J1(x)/x, a
    # factor sqrt(pi |x|) smaller, are still finite up to |Im x| ~ 713.
    x = np.array([700j, 705j, 711j, -711j, 712.5j, 30 + 711j, -400 + 705j, 650 - 702j, 1e4 + 708j, 711j + 1e-3])
    j0, j1x = v.bessel_j0_j1x_complex(x) if routine == "entry" else wynn_probe().bessel_lanes(x)
    assert np.isfinite(j0).all() and np.isfinite(j1x).all()
    for i, xi in enumerate(x):
        X = mpmath.mpc(xi)
        r0, r1 = complex(mpmath.besselj(0, X)), complex(mpmath.besselj(1, X) / X)
        assert abs(j0[i] - r0) <= 1e-14 * abs(r0)
        assert abs(j1x[i] - r1) <= 1e-14 * abs(r1)
    # Beyond, the values themselves overflow.
    j0, j1x = v.bessel_j0_j1x_complex(np.array([720j]))
    assert np.isinf(j0[0].real) and np.isfinite(j1x[0])


def test_bessel_lanes_keep_real_values_and_regimes():
    """The real path keeps real values, the switch points their regimes."""
    y = np.array([0.0, 1e-6, 8.0, 8 - 1e-12, 25.0, 25 - 1e-12, -3.0, 40.0, complex(5.0, -0.0), 8j, -15 + 20j])
    a, b = wynn_probe().bessel_lanes(y)
    c, d = v.bessel_j0_j1x_complex(y)
    np.testing.assert_allclose(a, c, rtol=1e-13, atol=1e-300)
    np.testing.assert_allclose(b, d, rtol=1e-13, atol=1e-300)
    assert a[0] == 1 and b[0] == 0.5 and (a[:8].imag == 0).all()


def test_bessel_switch_points_and_symmetry():
    # Exactly on each threshold of |x|^2 (1e-12, 64, 625) and just below.
    x = np.array([1e-6, 1e-6 * (1 - 1e-15), 8.0, 8 - 1e-12, 25.0, 25 - 1e-12, 8j, 25j, 6 + 8j, -15 + 20j])
    j0, j1x = v.bessel_j0_j1x_complex(x)
    r0, r1 = bessel_ref(x)
    np.testing.assert_allclose(j0, r0, rtol=1e-7)
    np.testing.assert_allclose(j1x, r1, rtol=1e-7)
    # Even and odd: the values at -x equal those at x; Im x = -0.0 is real.
    y = np.array([3.0 + 0j, 12.0, 40.0, 2 + 5j, 10 - 3j, 30 + 2j, complex(5.0, -0.0)])
    a, b = v.bessel_j0_j1x_complex(y)
    c, d = v.bessel_j0_j1x_complex(-y)
    assert np.array_equal(a, c) and np.array_equal(b, d)
    a, b = v.bessel_j0_j1x_complex(np.array([complex(5.0, -0.0), complex(-12.0, -0.0)]))
    assert not np.signbit(a.imag).any() and not np.signbit(b.imag).any()


def test_bessel_zero_nan_empty_and_rank():
    j0, j1x = v.bessel_j0_j1x_complex(np.array([0j, complex(np.nan, 0), complex(1, np.nan)]))
    assert j0[0] == 1 and j1x[0] == 0.5
    assert np.isnan(j0[1:]).all() and np.isnan(j1x[1:]).all()
    j0, j1x = v.bessel_j0_j1x_complex(np.zeros(0, complex))
    assert j0.shape == j1x.shape == (0,) and j0.dtype == np.complex128
    # Real input is converted; a strided view gives the same as its copy.
    x = np.linspace(-30, 30, 41)
    assert np.array_equal(v.bessel_j0_j1x_complex(x)[0], v.bessel_j0_j1x_complex(x + 0j)[0])
    z = (np.linspace(0, 20, 20) * (1 + 1j))[::2]
    assert np.array_equal(v.bessel_j0_j1x_complex(z)[1], v.bessel_j0_j1x_complex(z.copy())[1])
    for bad in (np.zeros((2, 2), complex), np.zeros((), complex)):
        with pytest.raises(RuntimeError, match="^x must be 1-D$"):
            v.bessel_j0_j1x_complex(bad)


@pytest.mark.parametrize("name,call", [
    ("bessel_j0_j1x_complex", lambda sh: v.bessel_j0_j1x_complex(sh(np.array([0.5 + 0.1j, 3 - 2j, 20 + 1j])))),
    ("contour_engine_sommerfeld_identity", lambda sh: identity(1.0, 0.3, gx=sh(GX), gw=sh(GW), rtol=1e-8)),
    ("contour_engine_synth6", lambda sh: synth6(1.0, 0.3, gx=sh(GX), gw=sh(GW), rtol=1e-8)),
])
def test_misaligned_inputs_read_as_aligned(name, call):
    """Arrays one byte off their alignment give the aligned call's bits.
    (Read in place they are undefined behaviour, which the sanitizer build
    reports.)"""
    ref, got = call(lambda x: x), call(misaligned)
    for r, g in zip(ref, got):
        assert np.asarray(r).tobytes() == np.asarray(g).tobytes()
