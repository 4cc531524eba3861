"""Sommerfeld ground family: Bessel/Hankel routines, six integrals, remainder-grid
projection and the fused B-spline remainder block."""
import re

import numpy as np
import pytest
import scipy.special as sp

import _vantrics as v
from proj_reference import omp_threads
from reference import misaligned
from somm_reference import six_axis_rays, six_hairpin, six_lifted, six_near_limit, six_reference
from somm_refs import SIX_MP
import somm_probe

somm_probe.start()  # compiles while the other tests run; its tests come last

HALF_PI = 1.5707963267948966
R_BREAK, R_NEAR, R1_MAX, TH_SPLIT = 2.0, 6.0, 14.0, 0.7
K2 = 2 * np.pi  # free-space wavenumber: lengths in wavelengths


def assert_thread_count_independent(call):
    with omp_threads(1):
        one = call()
    with omp_threads(7):
        many = call()
    assert one.tobytes() == many.tobytes()


def preset_flag():
    flag = np.ones(1, np.int32)
    return flag, flag.ctypes.data


# A cancel flag the kernels must never read: dereferencing it would crash.
UNREADABLE_FLAG = 8


# ===========================================================================
# Six integrals



def six(eps, rho, h, k2=K2, **kw):
    return v.somm_six_integrals_batch(eps, k2, np.atleast_1d(np.asarray(rho, float)),
                                      np.atleast_1d(np.asarray(h, float)), **kw)


GROUNDS = [10 - 5j, 4 - 0.1j, 80 - 200j]
# (rho, h) in wavelengths: Bessel-form nodes (rho < 2h) and Hankel-form nodes
NODES = [(0.3, 0.5), (1.0, 0.3), (2.0, 1.5), (5.0, 0.6)]


@pytest.mark.parametrize("eps", GROUNDS)
def test_six_integrals_against_real_axis_quadrature(eps):
    rho, h = np.array(NODES).T
    got = six(eps, rho, h, rtol=1e-11)
    for row, (r, hh) in zip(got, NODES):
        ref = six_reference(eps, K2, r, hh)
        # measured: at most 9e-11 per component (the quadrature reference
        # itself is good to about 1e-11)
        np.testing.assert_allclose(row, ref, rtol=5e-10, atol=0)


def test_forced_bessel_and_hankel_forms_agree():
    # both paths are valid wherever h > 0; k2 rho stays below 50
    rho = np.array([0.5, 1.0, 1.0, 2.0, 3.0, 6.0])
    h = np.array([0.5, 0.5, 2.0, 0.5, 1.4, 1.0])
    for eps in GROUNDS:
        jb = six(eps, rho, h, rtol=1e-11, form=1)
        hk = six(eps, rho, h, rtol=1e-11, form=2)
        np.testing.assert_allclose(jb, hk, rtol=5e-10, atol=0)


def node_error(got, ref):
    """Largest deviation over the six components, relative to the node's largest value."""
    return np.abs(got - ref).max() / np.abs(ref).max()


def test_accuracy_beyond_the_hankel_detour_range():
    # k2 rho = 125, against the real-axis quadrature (good to about 1e-11):
    # the Hankel form (auto here) keeps its accuracy as the Bessel form does.
    ref = six_reference(10 - 5j, K2, 20.0, 1.0)
    auto = six(10 - 5j, 20.0, 1.0, rtol=1e-12)[0]
    bes = six(10 - 5j, 20.0, 1.0, rtol=1e-12, form=1)[0]
    np.testing.assert_allclose(bes, ref, rtol=1e-9)
    assert node_error(auto, ref) < 1e-10


# (k2 rho, k2 h) out to k2 rho = 1e4 and h from 0 to 10/k2; the Hankel form
# at all of them (rho >= 2h).
FAR_NODES = [(3.0, 0.0), (20.0, 0.0), (20.0, 10.0), (150.0, 0.0), (150.0, 1.0), (300.0, 1.0), (300.0, 10.0),
             (1000.0, 0.0), (1000.0, 10.0), (1e4, 0.0), (1e4, 3.0)]
_hairpins = {}


def hairpin(eps, kr, kh):
    if (eps, kr, kh) not in _hairpins:
        _hairpins[eps, kr, kh] = six_hairpin(eps, K2, kr / K2, kh / K2)
    return _hairpins[eps, kr, kh]


@pytest.mark.parametrize("rtol", [1e-9, 1e-11])
@pytest.mark.parametrize("eps", GROUNDS)
def test_six_integrals_far_from_the_source(eps, rtol):
    # The detour at height 0.2 k2 made |H(2)(lambda rho)| grow like
    # e^{0.2 k2 rho} (1e-2 wrong at k2 rho = 150, 1e11 at 300); against the
    # integrals folded onto the branch cuts (an independent path and SciPy's
    # Hankel functions) every node meets rtol within a factor 10.
    kr, kh = np.array(FAR_NODES).T
    got = six(eps, kr / K2, kh / K2, rtol=rtol)
    for row, node in zip(got, FAR_NODES):
        assert node_error(row, hairpin(eps, *node)) <= 10 * rtol, node


@pytest.mark.parametrize("eps", GROUNDS)
def test_six_integrals_high_above_the_ground(eps):
    # h up to 10/k2 with rho < 2h takes the Bessel form; real-axis reference
    kr, kh = np.array([0.0, 5.0, 15.0]), np.array([10.0, 10.0, 10.0])
    got = six(eps, kr / K2, kh / K2, rtol=1e-9)
    for row, r, hh in zip(got, kr / K2, kh / K2):
        assert node_error(row, six_reference(eps, K2, r, hh)) <= 1e-8


def test_static_limit_rate_in_k2():
    # k2 -> 0 at fixed geometry and eps: d1 -> c5/lambda, d2 -> c/lambda^3,
    # so out0..out3 and out5 tend to closed forms of the static image; out4
    # (lambda d2 J0) has no static limit, its integrand blows up at small lambda.
    rho, h = 1.0, 0.7
    R1 = np.hypot(rho, h)
    for eps in (10 - 5j, 80 - 200j):
        c5, c = (eps - 1) / (eps + 1), (eps - 1) / (eps + 1) ** 2
        static = np.array([c * ((R1 - h) / rho**2 - 1 / R1), c / R1, c * (1 - h / R1) / rho,
                           -c * (R1 - h) / rho**2, c5 / R1])
        err = [np.abs(six(eps, rho, h, k2=k2, rtol=1e-12)[0, [0, 1, 2, 3, 5]] - static) / np.abs(static)
               for k2 in (0.01, 0.005)]
        rate = np.log2(err[0] / err[1])
        assert np.all(rate > 0.9) and np.all(err[1] < 0.1)


def test_pec_limit_rate_in_eps():
    # |eps| -> infinity: d1 ~ 2/g1 ~ |eps|^-1/2, d2 ~ |eps|^-3/2, so every
    # value falls to 0 with those exponents in |eps| (4x |eps| -> /2 and /8)
    rho, h = np.array([1.0, 3.0]), np.array([0.7, 0.5])
    eps0 = 8e4 - 4e4j
    a, b = six(eps0, rho, h, rtol=1e-12), six(4 * eps0, rho, h, rtol=1e-12)
    rate = np.log(np.abs(a / b)) / np.log(4)
    np.testing.assert_allclose(rate[:, :5], 1.5, atol=0.01)
    np.testing.assert_allclose(rate[:, 5], 0.5, atol=0.01)


def test_scale_law():
    # lambda -> lambda/4 under (4 rho, 4 h, k2/4): out4 grows by 4, the others fall by 4
    rho, h = np.array([0.3, 1.0, 3.0, 0.0, 2.0]), np.array([0.5, 0.3, 1.2, 0.4, 0.0])
    f = np.array([0.25, 0.25, 0.25, 0.25, 4.0, 0.25])
    for eps in (10 - 5j, 80 - 200j):
        base = six(eps, rho, h, rtol=1e-11)
        scaled = six(eps, 4 * rho, 4 * h, k2=K2 / 4, rtol=1e-11)
        np.testing.assert_allclose(scaled, base * f, rtol=1e-11, atol=0)


def test_six_integral_identities():
    rho, h = np.array([0.3, 2.0, 0.0, 1.0, 1.0]), np.array([0.5, 1.0, 0.8, 0.0, 0.5])
    assert np.all(six(1 + 0j, rho, h) == 0)
    for eps in (10 - 5j, 80 - 200j, 4 - 0.1j):
        assert six(eps, rho, h).tobytes() == six(np.conj(eps), rho, h).tobytes()
    # form 0 picks Hankel at rho = 2h exactly, Bessel just below; rho = 0
    # takes Bessel, h = 0 Hankel
    eps = 10 - 5j
    r_lo = np.nextafter(1.0, 0.0)
    assert six(eps, 1.0, 0.5).tobytes() == six(eps, 1.0, 0.5, form=2).tobytes()
    assert six(eps, r_lo, 0.5).tobytes() == six(eps, r_lo, 0.5, form=1).tobytes()
    assert six(eps, 0.0, 0.5).tobytes() == six(eps, 0.0, 0.5, form=1).tobytes()
    assert six(eps, 1.0, 0.0).tobytes() == six(eps, 1.0, 0.0, form=2).tobytes()
    # keywords and defaults
    a = v.somm_six_integrals_batch(eps_t=eps, k2=K2, rho=np.array([1.0]), h=np.array([0.3]))
    assert a.tobytes() == six(eps, 1.0, 0.3, rtol=1e-9, form=0, cancel_flag=0).tobytes()
    assert a.shape == (1, 6) and a.dtype == np.complex128


def test_six_integrals_refusals_and_edges():
    ok = np.array([1.0])
    with pytest.raises(ValueError, match=r"^rho and h must have the same length$"):
        v.somm_six_integrals_batch(10 - 5j, K2, np.array([1.0, 2.0]), ok, form=7)
    for form in (-1, 3):
        with pytest.raises(ValueError, match=re.escape("form must be 0 (auto), 1 (J) or 2 (H)")):
            v.somm_six_integrals_batch(10 - 5j, K2, ok, ok, form=form)
    msg = re.escape("need rho, h >= 0 and R1 > 0 at every node")
    for rho, h in ((-1.0, 1.0), (1.0, -0.5), (0.0, 0.0)):
        with pytest.raises(ValueError, match=msg):
            v.somm_six_integrals_batch(10 - 5j, K2, np.array([1.0, rho]), np.array([1.0, h]))
    with pytest.raises(ValueError, match="incorrect number of dimensions"):
        v.somm_six_integrals_batch(10 - 5j, K2, np.ones((1, 1)), ok)
    # a NaN node passes the checks
    out = six(10 - 5j, [np.nan, 1.0], [1.0, 0.5])
    assert np.all(np.isfinite(out[1]))
    # empty batch: no work item, the flag is never read
    e = v.somm_six_integrals_batch(10 - 5j, K2, np.zeros(0), np.zeros(0), cancel_flag=UNREADABLE_FLAG)
    assert e.shape == (0, 6)
    flag, addr = preset_flag()
    with pytest.raises(v.VantricAborted, match="^vantric solve aborted$"):
        six(10 - 5j, [1.0, 2.0], [0.5, 0.5], cancel_flag=addr)
    assert_thread_count_independent(lambda: six(10 - 5j, np.linspace(0.1, 3, 9), np.linspace(0.05, 1, 9)))


@pytest.mark.parametrize("over, message", [
    (dict(k2=-K2), "k2 must be finite and positive"),
    (dict(k2=0.0), "k2 must be finite and positive"),
    (dict(k2=np.nan), "k2 must be finite and positive"),
    (dict(k2=np.inf), "k2 must be finite and positive"),
    (dict(eps_t=complex(np.nan, 0.0)), "eps_t must be finite"),
    (dict(eps_t=complex(10.0, -np.inf)), "eps_t must be finite"),
    (dict(eps_t=-4 + 0j), "eps_t must not be real and <= 0"),
    (dict(eps_t=0j), "eps_t must not be real and <= 0"),
    (dict(rtol=0.0), "rtol must be finite and positive"),
    (dict(rtol=-1e-9), "rtol must be finite and positive"),
    (dict(rtol=np.nan), "rtol must be finite and positive"),
    (dict(rtol=np.inf), "rtol must be finite and positive"),
    (dict(form=2, rho=np.array([1.0, 0.0])), "form 2 (H) needs rho > 0 at every node"),
])
def test_six_integrals_scalar_refusals(over, message):
    # non-physical scalars gave NaN rows, or (k2 < 0) finite values that are
    # not those of any ground; H0(2) has no value at rho = 0
    args = dict(eps_t=10 - 5j, k2=K2, rho=np.array([1.0, 2.0]), h=np.array([0.5, 0.5]))
    args.update(over)
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        v.somm_six_integrals_batch(**args)


def test_six_integrals_refusal_order():
    # lengths, form, then the scalars, then the nodes
    with pytest.raises(ValueError, match="^form must be"):
        v.somm_six_integrals_batch(10 - 5j, -1.0, np.array([1.0]), np.array([1.0]), rtol=0.0, form=3)
    with pytest.raises(ValueError, match="^k2 must be"):
        v.somm_six_integrals_batch(np.nan, -1.0, np.array([-1.0]), np.array([1.0]), rtol=0.0)
    with pytest.raises(ValueError, match="^rtol must be"):
        v.somm_six_integrals_batch(10 - 5j, K2, np.array([-1.0]), np.array([1.0]), rtol=0.0)
    # forced Bessel and auto forms still take rho = 0
    assert np.all(np.isfinite(six(10 - 5j, 0.0, 0.5, form=1)))


_UNREACHABLE = """
import sys, numpy as np
import _vantrics as v
rho, h = np.array(%r), np.array(%r)
out = v.somm_six_integrals_batch(%r, %r, rho, h, rtol=1e-300)
sys.stdout.write(repr(out.tolist()))
"""


@pytest.mark.parametrize("eps", [10 - 5j, 80 - 200j])
def test_unreachable_rtol_ends_with_the_best_value(eps):
    # rtol 1e-300: every piece ends once its two estimates agree to the
    # rounding of its sum and every tail once its panels no longer change
    # the total; before, every piece was bisected 14 levels deep (1-2.4 s a
    # node, about a minute for this batch).  Run in a child process so that a
    # regression fails here instead of stalling the suite (the entry keeps
    # the interpreter lock).
    import subprocess
    import sys
    nodes = [(0.3, 0.5), (1.0, 0.3), (2.0, 1.5), (5.0, 0.6), (20.0, 0.0)] * 6
    rho, h = (list(c) for c in zip(*nodes))
    proc = subprocess.run([sys.executable, "-c", _UNREACHABLE % (rho, h, eps, K2)], capture_output=True,
                          text=True, timeout=30)
    assert proc.returncode == 0, proc.stderr
    got = np.array(eval(proc.stdout))
    for row, (r, hh) in zip(got[:5], nodes):
        ref = six_hairpin(eps, K2, r, hh) if hh == 0.0 else six_reference(eps, K2, r, hh)
        assert node_error(row, ref) <= 1e-10
    assert got.tobytes() == np.tile(got[:5], (6, 1)).tobytes()


@pytest.mark.parametrize("rho, h", [(0.5, 1e-4), (2.0, 1e-3), (1.0, 0.0)])
def test_forced_bessel_tail_that_cannot_settle_is_nan(rho, h):
    # The Bessel form's tail decays like e^{-lambda h}: at h << rho it needs
    # far more than its 800 panels and came back 4e-2..0.9 wrong as a finite
    # value.  Such a node is NaN; the automatic (Hankel) form is right there.
    got = six(10 - 5j, [rho, 1.0], [h, 0.6], form=1)
    assert np.all(np.isnan(got[0]))
    np.testing.assert_allclose(got[1], six_reference(10 - 5j, K2, 1.0, 0.6), rtol=1e-8)
    auto = six(10 - 5j, rho, h)[0]
    assert node_error(auto, six_hairpin(10 - 5j, K2, rho, h)) <= 1e-8


def component_error(got, ref):
    """Largest deviation over the six components, each relative to its own value."""
    return (np.abs(got - ref) / np.abs(ref)).max()


def reference(eps, k2, rho, h):
    """The real axis where e^{-g2 h} makes it converge; at h = 0 the real axis
    up to past the branch points, then rays up and down (the H(1) and H(2)
    halves of J0)."""
    return six_axis_rays(eps, k2, rho, h) if h == 0.0 else six_reference(eps, k2, rho, h)


# (eps, k2, rho, h, rtol): each component within 10 rtol of its own value.
PER_COMPONENT_CASES = [
    # Hankel form near the source (k2 rho < 3, small h): each tail's first
    # panel started ~1 % of |k1| (or 0.4 k2 from the origin) away from a
    # singularity of the integrand and was one 24-point rule, 1.6e-8 .. 1e-4 off
    (4 - 0.1j, 1.0, 1e-3, 0.0, 1e-9),
    (4 - 0.1j, 1.0, 0.1, 0.0, 1e-11),
    (80 - 200j, 1.0, 0.1, 0.0, 1e-11),
    (10 - 5j, 1.0, 1.0, 0.1, 1e-11),
    (10 - 5j, 1.0, 2.9, 0.0, 1e-11),
    (80 - 200j, 1.0, 2.5, 0.5, 1e-9),
    # very lossy ground (sea water at a few MHz): the pieces are ~100x the
    # result and were held to rtol of themselves: 14 .. 36 rtol
    (1000 - 1e4j, 1.0, 5.0, 0.0, 1e-9),
    (1000 - 1e4j, 1.0, 1.0, 0.0, 1e-9),
    (1000 - 1e4j, 1.0, 10.0, 0.1, 1e-9),
    (1000 - 1e4j, 1.0, 0.1, 0.01, 1e-9),
    # k2 = 0.0063 (metres at 300 kHz): out4 is ~1/k2^2 times the others, and
    # the stop judged all six by the largest: 39 .. 86 rtol
    (10 - 5j, 0.0063, 300.0, 100.0, 1e-9),
    (4 - 0.1j, 0.0063, 1000.0, 0.0, 1e-9),
    (80 - 200j, 0.0063, 50.0, 500.0, 1e-9),
]


@pytest.mark.parametrize("eps, k2, rho, h, rtol", PER_COMPONENT_CASES)
def test_six_integrals_meet_rtol_per_component(eps, k2, rho, h, rtol):
    got = six(eps, rho, h, k2=k2, rtol=rtol)[0]
    assert component_error(got, reference(eps, k2, rho, h)) <= 10 * rtol


@pytest.mark.parametrize("rtol", [1e-9, 1e-12])
def test_six_integrals_close_above_the_ground_against_mpmath(rtol):
    # (rho, h) = (0, 1e-6): d1 and d2 as differences of two terms lost
    # lam^2/|k1|^2 of their digits at large lam (1.8e-5 off at 10-5j), and
    # all of them at eps = 1 - 1e-6j (component 1 was 48.7-7.2j, the truth
    # -0.25j); the exact forms keep them.  40-digit references (somm_refs.py).
    for eps, k2, rho, h, ref in SIX_MP:
        got = six(eps, rho, h, k2=k2, rtol=rtol)[0]
        ref = np.array(ref)
        nz = ref != 0  # component 2 vanishes on the axis
        assert np.all(got[~nz] == 0)
        err = (np.abs(got - ref)[nz] / np.abs(ref[nz])).max()
        assert err <= max(10 * rtol, 2e-12), (eps, rho, h)


@pytest.mark.parametrize("eps, rho, h", [(80 - 200j, 1e-3, 0.1), (4 - 0.1j, 1e-3, 0.1), (10 - 5j, 0.01, 1.0),
                                         (10 - 5j, 0.5, 1.0), (10 - 5j, 1.0, 2.0)])
def test_forced_hankel_form_meets_rtol_or_is_nan(eps, rho, h):
    # At h >> rho H1(2)(x)/(2x) ~ j/(pi x^2) makes pieces up to 1e5 times
    # the result, which cancel to the rounding: 1.7e-2 off as a finite value.
    got = six(eps, [rho, 1.0], [h, 0.6], k2=1.0, form=2, rtol=1e-9)
    ref = six_reference(eps, 1.0, rho, h)
    if rho >= 0.5:
        assert component_error(got[0], ref) <= 1e-8
    else:
        assert np.all(np.isnan(got[0]))
    assert component_error(got[1], six_reference(eps, 1.0, 1.0, 0.6)) <= 1e-8
    assert component_error(six(eps, rho, h, k2=1.0)[0], ref) <= 1e-8


# (eps_t, rho, h) at k2 = 1: grounds with Re eps_t < 0, whose surface pole
# lambda_p = k2 sqrt(eps/(eps + 1)) lies on the sheet below the real axis
# (Re eps_t < -1) right of the Hankel path's descending piece, or whose k1
# lies near the imaginary axis; rho >= 2h takes the Hankel form, rho < 2h
# the Bessel form.
SURFACE_POLE_CASES = [
    (-4 - 1j, 3.0, 0.5),     # was 1.4 off (node-relative): the pole swept without its residue
    (-4 - 0.1j, 3.0, 0.5),
    (-2 - 0.5j, 1.0, 0.3),
    (-1.5 - 0.1j, 10.0, 0.0),
    (-1.01 - 1j, 1.0, 0.3),  # 1.7 off
    (-10 - 5j, 10.0, 0.0),
    (-20 - 1j, 3.0, 0.5),    # the pole 2.5e-3 from the path
    (-30 - 0.1j, 3.0, 0.5),
    (-1.1 - 0.001j, 10.0, 0.0),
    (-100 - 0.01j, 3.0, 0.5),
    (-0.1 - 0.001j, 10.0, 0.0),  # k1's cut crossed the first piece and ran beside the left ray: 0.14 .. 0.6 off
    (-0.001j, 1.0, 0.3),
    (-0.5 - 0.1j, 3.0, 0.5),
    (-4 - 10j, 3.0, 0.5),
    (-4 - 0.001j, 0.3, 0.5),
    (-1.1 - 0.001j, 1.0, 1.0),
]


@pytest.mark.parametrize("eps, rho, h", SURFACE_POLE_CASES)
def test_six_integrals_on_grounds_with_a_surface_pole(eps, rho, h):
    # Against a path of the reference's own lifted above pole and branch
    # points (a real-axis quadrature misses a pole this close below it).
    # Measured over Re eps_t in [-100, 0], Im eps_t in [-1e3, -1e-3]: at most
    # 9.1e-10 (Hankel form) and 3.2e-10 (Bessel form) of the node's largest value.
    got = six(eps, rho, h, k2=1.0, rtol=1e-9)[0]
    assert node_error(got, six_lifted(eps, 1.0, rho, h)) <= 1e-8


def test_surface_pole_repro_value():
    got = six(-4 - 1j, 3.0, 0.5, k2=1.0, rtol=1e-9)[0, 4]
    assert abs(got - (-0.116956002420422 - 0.177852330857121j)) <= 1e-9 * abs(got)


def _pole_at(lp):
    """The ground whose surface pole lambda_p = sqrt(eps/(eps + 1)) (k2 = 1) is lp."""
    return lp * lp / (1 - lp * lp)


def _aimed_at_the_pole(eps, rho):
    """(eps, rho, h): h such that the Hankel form's right ray, from
    d = max(1.1, 1.01 Re k1) + 0.99j Im k1 along (h - j rho)/R1, would run
    through the surface pole."""
    k1 = np.sqrt(complex(eps))
    k1 = k1.conjugate() if k1.imag > 0 else k1
    lp = k1 / np.sqrt(k1 * k1 + 1)
    d = complex(max(1.1, 1.01 * k1.real), 0.99 * k1.imag)
    return eps, rho, rho * (lp.real - d.real) / (d.imag - lp.imag)


# (eps_t, rho, h) at k2 = 1, rho >= 2h (the Hankel form): grounds next to
# eps_t = -1, whose surface pole lies at |lambda_p| ~ 1/sqrt|1 + eps_t|, on
# the path's sheet or on the one across k2's cut, beside the right ray's
# long panels (single Gauss rules): 0.02 .. 29 wrong (node-relative) at any
# rtol; and grounds whose pole lies on the ray itself.
NEAR_MINUS_ONE_CASES = [
    (-0.99 - 0.01j, 0.01, 0.003),    # was 0.146 off
    (-0.99 - 0.01j, 0.1, 0.03),      # 2.4e-2
    (-0.99 - 0.001j, 0.01, 0.0),     # 8.2e-4
    (-0.99 - 0.001j, 0.1, 0.0),      # 2.9e-5
    (-0.999 - 0.001j, 0.01, 0.003),  # 3.6e-5
    (-0.99 - 1e-6j, 0.01, 0.0),
    (-0.9999 - 1e-6j, 0.1, 0.0),
    (-1.0001 - 1e-4j, 0.1, 0.03),
    (_pole_at(1.1 - 3j), 0.01, 0.0),   # the pole on the vertical ray of h = 0: 29 off
    (_pole_at(1.1 - 10j), 0.1, 0.0),   # 1.2
    _aimed_at_the_pole(-0.99 - 0.01j, 0.01),  # 7.0
    _aimed_at_the_pole(-0.99 - 0.01j, 0.3),   # 0.71
    _aimed_at_the_pole(-0.999 - 0.001j, 0.3),  # 2.3e-2
]


@pytest.mark.parametrize("eps, rho, h", NEAR_MINUS_ONE_CASES)
def test_six_integrals_next_to_eps_minus_one(eps, rho, h):
    # Against two independent routes: a lifted path of the reference's own
    # and the branch-cut integrals with the pole's residue (they agree to
    # 5e-10 here).  Measured: at most 5e-10 of the node's largest value.
    got = six(eps, rho, h, k2=1.0, rtol=1e-9)[0]
    assert np.all(np.isfinite(got))
    assert node_error(got, six_lifted(eps, 1.0, rho, h)) <= 2e-9
    assert node_error(got, six_hairpin(eps, 1.0, rho, h)) <= 2e-9


def test_next_to_eps_minus_one_repro_value():
    got = six(-0.99 - 0.01j, 0.01, 0.003, k2=1.0, rtol=1e-9)[0, 4]
    assert abs(got - (-790.97351528767 - 1450.09905332733j)) <= 1e-9 * abs(got)


# (eps_t, k2 rho, k2 h): large k2 rho, the Hankel form.  On the detour's
# falling piece the integrand lives within a few 1/rho below its top, which
# at k2 rho >~ 2.5e4 no Gauss node saw once the piece was held to the
# node's values (the second pass): 0.1 .. 0.7 of the node lost at rtol 1e-9.
# 3000 and 4000 lie on either side of the e-fold count (4000) above which
# that piece is cut.
LARGE_RHO_CASES = [
    (-4 - 1j, 29000.0, 0.0),  # was 0.13 off
    (-2 - 0.5j, 29000.0, 0.0),
    (-10 - 5j, 25500.0, 0.0),
    (-1.5 - 0.1j, 27000.0, 0.0),
    (-20 - 1j, 29000.0, 0.0),  # 0.69
    (-4 - 1j, 29000.0, 1.0),
    (-1.01 - 0.01j, 29000.0, 10.0),
    (-4 - 1j, 3000.0, 0.0),
    (-4 - 1j, 4000.0, 0.0),
    (10 - 5j, 29000.0, 0.0),
    (80 - 200j, 3000.0, 10.0),
    (80 - 200j, 4000.0, 10.0),
]


@pytest.mark.parametrize("rtol", [1e-9, 1e-12])
@pytest.mark.parametrize("eps, rho, h", LARGE_RHO_CASES)
def test_six_integrals_at_large_distance_on_every_ground(eps, rho, h, rtol):
    # Against the branch-cut integrals with the pole's residue (at the first
    # case also checked against a lifted path of the reference's own: 1e-12).
    # Measured: at most 3.2e-11 of the node's largest value at either rtol.
    got = six(eps, rho, h, k2=1.0, rtol=rtol)[0]
    assert node_error(got, six_hairpin(eps, 1.0, rho, h)) <= 3e-10


def test_large_distance_repro_value():
    got = six(-4 - 1j, 29000.0, 0.0, k2=1.0, rtol=1e-9)[0, 4]
    assert abs(got - (-2.0959857150060e-05 + 6.028175793519e-06j)) <= 1e-9 * abs(got)


@pytest.mark.parametrize("eps, rho, h, nan", [
    (1000 - 1e4j, 2.47, 1950.0, True), (1000 - 1e4j, 1.1, 667.0, True), (1000 - 1e4j, 1.1, 400.0, True),
    (1000 - 1e4j, 1.1, 20.0, False), (1000 - 1e4j, 2.47, 30.0, False),
    # rho >= 2h: H(2)'s decay e^{Im lambda rho} below the axis outweighs the
    # growth of e^{-g2 h}; these were NaN on the growth of e^{-g2 h} alone
    (10 - 1j, 600.0, 250.0, False), (10 - 1j, 2000.0, 250.0, False), (10 - 1j, 1e4, 300.0, False),
    (10 - 1j, 1e4, 1000.0, False)])
def test_forced_hankel_form_at_large_height(eps, rho, h, nan):
    # e^{-g2 h} grows like e^{0.04 k2 h} on the first piece below the axis:
    # at h = 1950 component 4 was -1.9e12 - 3.2e12j against ~1e-9.  NaN where
    # the growth, less H(2)'s decay there, times the rounding exceeds 10 rtol;
    # finite and right below.
    got = six(eps, rho, h, k2=1.0, form=2, rtol=1e-9)[0]
    auto = six(eps, rho, h, k2=1.0, rtol=1e-9)[0]
    if nan:
        assert np.all(np.isnan(got)) and np.all(np.isfinite(auto))
    elif rho >= 2 * h:
        # the automatic form takes the same path; the Bessel form is an independent one
        assert got.tobytes() == auto.tobytes()
        assert node_error(got, six(eps, rho, h, k2=1.0, form=1, rtol=1e-11)[0]) <= 1e-8
    else:
        ref = six_lifted(eps, 1.0, rho, h)
        assert component_error(got, ref) <= 1e-8
        assert component_error(auto, ref) <= 1e-8


@pytest.mark.parametrize("eps", [10 - 1j, 1000 - 1e4j])
def test_forced_hankel_form_finite_values_meet_rtol(eps):
    # k2 rho from 1 to 1e4, k2 h from 10 to 2000.  At rho < 2h against the
    # Bessel form (the automatic form there, right to rtol): the growth test
    # lets through values up to 3e-9 off (k2 rho ~ 30, where the peak's
    # |lambda rho| ~ 12 is the Hankel sums' least accurate argument); at
    # rho >= 2h it never refuses, and the path is the automatic form's.
    R, H = np.meshgrid(np.logspace(0, 4, 33), np.logspace(1, np.log10(2000), 33))
    rho, h = R.ravel(), H.ravel()
    hk = six(eps, rho, h, k2=1.0, form=2, rtol=1e-9)
    bes = six(eps, rho, h, k2=1.0, form=1, rtol=1e-11)
    auto = six(eps, rho, h, k2=1.0, rtol=1e-9)
    fin = np.isfinite(hk).all(axis=1)
    far = rho >= 2 * h
    assert np.all(fin[far]) and hk[far].tobytes() == auto[far].tobytes()
    near = ~far & fin
    assert np.isfinite(bes[near]).all() and near.sum() > 200 and (~far & ~fin).sum() > 200
    err = np.abs(hk[near] - bes[near]).max(axis=1) / np.abs(bes[near]).max(axis=1)
    assert err.max() <= 1e-8


@pytest.mark.parametrize("eps, rho, h, rtol, bound", [
    (1000 - 1e4j, 6813.0, 23.1, 1e-9, 1e-7), (1000 - 1e4j, 3000.0, 23.1, 1e-9, 1e-7),
    (10 - 1j, 1000.0, 10.0, 1e-6, 2e-6)])
def test_forced_bessel_form_at_small_height_within_its_stated_figures(eps, rho, h, rtol, bound):
    # The Bessel form at rho >= 2h returns finite values wherever its tail
    # settles, not held to rtol (3.0e-8, 9.9e-9 and, per component, 1.7e-6
    # here): the docstring states it with its measured figures (up to 8.4e-8
    # of the node at rtol 1e-9, 1.9e-6 per component at rtol 1e-6); the
    # automatic form, the Hankel form here, meets rtol.  Against the
    # branch-cut integrals.
    ref = six_hairpin(eps, 1.0, rho, h, epsrel=1e-13)
    got = six(eps, rho, h, k2=1.0, rtol=rtol, form=1)[0]
    assert np.all(np.isfinite(got)) and component_error(got, ref) <= bound
    assert node_error(six(eps, rho, h, k2=1.0, rtol=rtol)[0], ref) <= 10 * rtol


# (eps_t, k2 rho, rtol, bound): very lossy grounds at h = 0 against the
# integrals folded onto the branch cuts.  The error stopped at 4.4e-10,
# 6.0e-10 and 5.0e-10 of the node's largest value whatever rtol asked (the
# Hankel pair formed as J - jY below the real axis, where the path runs down
# to k1); now 1.3e-11, 1.7e-11, 4.9e-11.
LOSSY_FLOOR_CASES = [(1000 - 1e4j, 0.3746, 1e-12, 5e-11), (1000 - 1e4j, 0.3746, 1e-11, 5e-11),
                     (1e4 - 1e5j, 0.1, 1e-12, 5e-11), (1000 - 1e4j, 1.0, 1e-12, 1e-10), (80 - 200j, 0.3746, 1e-12, 1e-11)]


@pytest.mark.parametrize("eps, rho, rtol, bound", LOSSY_FLOOR_CASES)
def test_very_lossy_ground_floor(eps, rho, rtol, bound):
    got = six(eps, rho, 0.0, k2=1.0, rtol=rtol)[0]
    assert node_error(got, six_hairpin(eps, 1.0, rho, 0.0, epsrel=1e-14)) <= bound


_AT_ONCE = """
import sys, numpy as np
import _vantrics as v
rho, h = np.full(40, float("%r")), np.full(40, float("%r"))
out = v.somm_six_integrals_batch(10 - 5j, %r, rho, h)
sys.stdout.write(repr(bool(np.all(np.isnan(out)))))
"""


@pytest.mark.parametrize("k2, rho, h", [
    (1.0, np.nan, 1.0), (1.0, 1.0, np.nan), (1.0, np.inf, 1.0), (1.0, 1.0, np.inf),  # were 0.5 .. 2.5 s a node
    (1.0, 1e-160, 1e-160), (1.0, 5e-324, 5e-324),  # 9 s and 47 s
    (1e300, 1.0, 0.5), (1e-300, 1.0, 0.5),  # 2 .. 16 s
    (1.0, 1e5, 0.0), (1.0, 1e8, 3.0), (1.0, 0.0, 1e5),  # k2 R1 > 3e4: 0.3 s and 1e-2 wrong at 1e5
    (1.0, 7e-31, 0.0), (1.0, 0.0, 9e-31),  # k2 R1 < 1e-30
    (1.0, 9e-7, 0.0),  # Hankel form below k2 rho = 1e-6 (with h > 0 the automatic form takes the Bessel form)
])
def test_nodes_the_kernel_cannot_resolve_are_nan_at_once(k2, rho, h):
    # 40 such nodes in a child process (the entry keeps the interpreter
    # lock): before, each took 0.3 to 47 s; now each is NaN before any work.
    import subprocess
    import sys
    proc = subprocess.run([sys.executable, "-c", _AT_ONCE % (float(rho), float(h), k2)], capture_output=True,
                          text=True, timeout=20)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "True"


@pytest.mark.parametrize("rho, h", [(np.nan, 1.0), (1.0, np.inf), (1e5, 0.0), (1e-40, 1e-40), (9e-7, 0.0)])
def test_vacuum_gives_nan_where_no_node_is_resolved(rho, h):
    # eps_t = 1 (no ground) gives zeros, but only at the nodes resolved:
    # the others are NaN on every ground (they were zeros here).
    got = v.somm_six_integrals_batch(1 + 0j, 1.0, [rho, 1.0], [h, 0.5])
    assert np.all(np.isnan(got[0])) and np.all(got[1] == 0)


@pytest.mark.parametrize("e", [996, -996, 500])
def test_extreme_wavenumbers_with_nodes_in_range(e):
    # the integrals depend on k2 rho and k2 h alone, times k2 ([4]: 1/k2);
    # powers of 2 keep k2 rho exact, so the path is the same to the bit
    # (k2 = 2^996 took 2 .. 6 s a node and gave NaN)
    k2, scale = np.ldexp(1.0, e), np.ldexp(1.0, -e)
    rho, h = np.array([3.0, 0.3]), np.array([0.5, 0.5])
    got = v.somm_six_integrals_batch(10 - 5j, k2, rho * scale, h * scale)
    unit = v.somm_six_integrals_batch(10 - 5j, k2 * scale, rho, h)
    f = np.array([1 / scale] * 4 + [scale] + [1 / scale])
    np.testing.assert_allclose(got / f, unit, rtol=1e-15)


@pytest.mark.parametrize("eps", [10 - 5j, 80 - 200j, 4 - 0.1j, -4 - 1j])
@pytest.mark.parametrize("s", [1e-13, 1e-20, 1e-25, 1e-29])
@pytest.mark.parametrize("frho, fh", [(1.0, 1.0), (0.0, 1.0), (0.3, 1.0), (1.0, 0.4)])
def test_six_integrals_at_tiny_distances(eps, s, frho, fh):
    # k2 = 2, rho = frho s, h = fh s (the Bessel form): against the static
    # image's closed forms and the limit of [4], whose error is O(k2 R1).
    # Component 4 was 13 % off at s = 1e-25 and 100 % at 1e-30 (the first
    # diagonal's pieces stopped short of the branch points), the others
    # 1e-3 at 1e-50 and all 0j at 1e-100; below k2 R1 = 1e-30 a node is NaN.
    # rho = 2.5 h takes the Bessel form too: the Hankel form cannot resolve
    # k2 rho below 1e-6 (it gave NaN there).
    rho, h = frho * s, fh * s
    got = six(eps, rho, h, k2=2.0, rtol=1e-9)[0]
    ref = six_near_limit(eps, 2.0, rho, h)
    nz = ref != 0
    assert np.all(got[~nz] == 0)
    assert (np.abs(got - ref)[nz] / np.abs(ref[nz])).max() <= 1e-8


def even_threshold(eps, k2, h):
    """The rho below which a Bessel-form node is taken at its rho -> 0 limit:
    1e-9 min(h, 1/max(k2, |k1|))."""
    return 1e-9 * min(h, 1.0 / max(k2, k2 * np.sqrt(abs(eps))))


_MP0 = {(eps, h): np.array(ref) for eps, k2, rho, h, ref in SIX_MP if rho == 0.0 and k2 == 1.0}


@pytest.mark.parametrize("eps", [10 - 5j, 1000 - 1e4j, 4 - 0.1j])
@pytest.mark.parametrize("f", [None, 0.5, 2.0, 10.0])
def test_six_integrals_at_tiny_rho(eps, f):
    # k2 = 1, h = 0.1, rho a fraction f of the threshold (None: 1e-310, a
    # subnormal, which took 14 .. 50 ms a node where an ordinary one takes
    # 0.03).  [0], [1], [3], [4], [5] are even in rho, their rho^2 terms
    # below 1e-17 of them: the 40-digit values at rho = 0; [2] is odd,
    # rho times a constant: the real-axis quadrature at rho = 1e-7 (whose
    # own rho^2 term is ~1e-10 of it), divided by rho.  Both sides of the
    # threshold (0.5, 2, 10 of it) alike.
    h = 0.1
    rho = 1e-310 if f is None else f * even_threshold(eps, 1.0, h)
    got = six(eps, rho, h, k2=1.0, rtol=1e-12)[0]
    ref = _MP0[eps, h]
    even = [0, 1, 3, 4, 5]
    assert (np.abs(got[even] - ref[even]) / np.abs(ref[even])).max() <= 2e-12
    slope = six_reference(eps, 1.0, 1e-7, h, epsabs=0.0)[2] / 1e-7
    # a subnormal [2] carries the absolute rounding of its format
    assert abs(got[2] - rho * slope) <= 1e-9 * abs(rho * slope) + 2e-323


@pytest.mark.parametrize("eps", [10 - 5j, 1000 - 1e4j, -4 - 1j])
def test_tiny_rho_threshold_is_seamless(eps):
    # On both sides of the threshold the even components agree to rounding
    # and [2]/rho is one constant; with k2 = 2 and h = 0.88 (the subnormal
    # batch of 20 nodes took 1.7 s).  At rho = 0 [2] vanishes and no longer
    # steers the bisection: the others move within the tolerance there.
    k2, h = 2.0, 0.88
    t = even_threshold(eps, k2, h)
    rho = np.array([0.0, 1e-310, 5e-324, 1e-200, 0.5 * t, np.nextafter(t, 0.0), t, 2.0 * t, 10.0 * t])
    got = six(eps, rho, np.full(rho.size, h), k2=k2, rtol=1e-12)
    even = [0, 1, 3, 4, 5]
    ref = np.tile(got[-1, even], (rho.size - 1, 1))
    np.testing.assert_allclose(got[1:, even], ref, rtol=1e-15, atol=0)
    np.testing.assert_allclose(got[0, even], got[-1, even], rtol=2e-12, atol=0)
    assert got[0, 2] == 0 and got[2, 2] == 0  # 5e-324 times the slope rounds to zero
    slope = got[3:, 2] / rho[3:]
    np.testing.assert_allclose(slope, slope[-1], rtol=1e-14, atol=0)
    assert abs(got[1, 2] - 1e-310 * slope[-1]) <= 2e-323  # subnormal: its format's rounding


# ===========================================================================
# Remainder-grid projection
#
# Grids whose surfaces are tensor-product cubics: a 4x4 cubic Lagrange
# lookup reproduces them exactly (to rounding) wherever it reads,
# extrapolation included, so the reference needs no interpolation at all.

def cubic_coeffs(rng, n_reg):
    return rng.standard_normal((n_reg, 4, 4, 4)) + 1j * rng.standard_normal((n_reg, 4, 4, 4))


def cubic_eval(c, r, th):
    """c (4 surfaces, 4, 4): sum c[s, a, b] r^a th^b."""
    pr = np.stack([np.ones_like(r), r, r * r, r**3])
    pt = np.stack([np.ones_like(th), th, th * th, th**3])
    return np.einsum("sab,a...,b...->s...", c, pr, pt)


def region_layout(n_reg, r_break=R_BREAK, r_near=R_NEAR, th_split=TH_SPLIT):
    """Origins and steps of each region (zones in R1, bands in theta)."""
    zones = [(0.05, r_break), (r_break, r_near), (r_near, R1_MAX)]
    bands = [(0.0, th_split), (th_split, HALF_PI)]
    r0, dr, th0, dth, shapes = [], [], [], [], []
    for g in range(n_reg):
        (ra, rb), (ta, tb) = zones[(g // 2) % 3], bands[g % 2]
        n_r, n_th = 9 + g, 7 + (g % 3)
        r0.append(ra - 0.1)
        dr.append((rb - ra + 0.2) / (n_r - 1))
        th0.append(ta - 0.05)
        dth.append((tb - ta + 0.1) / (n_th - 1))
        shapes.append((n_r, n_th))
    return np.array(r0), np.array(dr), np.array(th0), np.array(dth), shapes


class Grid:
    """A cubic remainder grid and its boundaries, callable like the entries."""

    def __init__(self, n_reg, seed=0, r_break=R_BREAK, r_near=R_NEAR, th_split=TH_SPLIT, r1_max=R1_MAX):
        self.n_reg, self.r_break, self.r_near, self.th_split, self.r1_max = n_reg, r_break, r_near, th_split, r1_max
        self.coeffs = cubic_coeffs(np.random.default_rng(seed), n_reg)
        self.r0, self.dr, self.th0, self.dth, self.shapes = region_layout(n_reg, r_break, r_near, th_split)
        self.vals = []
        for g, (n_r, n_th) in enumerate(self.shapes):
            r = self.r0[g] + self.dr[g] * np.arange(n_r)
            th = self.th0[g] + self.dth[g] * np.arange(n_th)
            self.vals.append(np.ascontiguousarray(cubic_eval(self.coeffs[g], r[:, None], th[None, :])))

    def args(self):
        return dict(r1_max=self.r1_max, r_break=self.r_break, th_split=self.th_split, r_near=self.r_near,
                    reg_r0=self.r0, reg_dr=self.dr, reg_th0=self.th0, reg_dth=self.dth, reg_vals=self.vals)

    def proj(self, obs, t_obs, src, t_src, ground_z=0.3, k=1.7, **kw):
        a = self.args()
        a.update(kw)
        return v.remainder_field_proj_batch(obs, t_obs, src, t_src, ground_z, k, **a)

    def region(self, r1c, theta):
        r_near = self.r1_max if self.n_reg == 4 else self.r_near
        return (theta > self.th_split).astype(int) + np.where(r1c <= self.r_break, 0,
                                                              np.where(r1c <= r_near, 2, 4))

    def reference(self, obs, t_obs, src, t_src, ground_z=0.3, k=1.7):
        """t_o . E from the cubic surfaces, in vector form (radial and azimuthal unit vectors)."""
        d = obs[:, None, :] - src[None, :, :]
        rho = np.hypot(d[..., 0], d[..., 1])
        hh = (obs[:, None, 2] - ground_z) + (src[None, :, 2] - ground_z)
        r1 = np.sqrt(rho**2 + hh**2)
        theta = np.clip(np.arctan2(hh, rho), 0.0, HALF_PI)
        r1c = np.minimum(r1, self.r1_max)
        reg = self.region(r1c, theta)
        surf = np.zeros((4,) + rho.shape, complex)
        for g in range(self.n_reg):
            sel = reg == g
            surf[:, sel] = cubic_eval(self.coeffs[g], r1c[sel], theta[sel])
        ts = np.broadcast_to(t_src[None, :, :], d.shape)
        th_s = np.hypot(ts[..., 0], ts[..., 1])
        own = np.where(th_s[..., None] > 1e-12, ts[..., :2] / np.maximum(th_s, 1e-300)[..., None], [1.0, 0.0])
        with np.errstate(invalid="ignore", divide="ignore"):
            rhat = np.where((rho > self.r1_max * 1e-12)[..., None], d[..., :2] / rho[..., None], own)
        phat = np.stack([-rhat[..., 1], rhat[..., 0]], axis=-1)
        A = np.sum(ts[..., :2] * rhat, axis=-1)
        B = -np.sum(ts[..., :2] * phat, axis=-1)
        tz = ts[..., 2]
        g = np.exp(-1j * k * r1) / r1
        e_rho = g * (tz * surf[0] + A * surf[2])
        e_phi = g * B * surf[3]
        e_z = g * (tz * surf[1] - A * surf[0])
        to = np.broadcast_to(t_obs[:, None, :], d.shape)
        return (np.sum(to[..., :2] * rhat, axis=-1) * e_rho + np.sum(to[..., :2] * phat, axis=-1) * e_phi
                + to[..., 2] * e_z)


def unit(a):
    return a / np.linalg.norm(a, axis=-1, keepdims=True)


def scene(rng, M, S, ground_z=0.3, spread=4.0):
    obs = rng.uniform(-spread, spread, (M, 3))
    src = rng.uniform(-spread, spread, (S, 3))
    obs[:, 2] = ground_z + rng.uniform(0.01, 5.0, M)
    src[:, 2] = ground_z + rng.uniform(0.01, 5.0, S)
    return obs, unit(rng.standard_normal((M, 3))), src, unit(rng.standard_normal((S, 3)))


def assert_close_scaled(got, ref, tol=2e-12):
    np.testing.assert_allclose(got, ref, rtol=0, atol=tol * np.abs(ref).max())


@pytest.mark.parametrize("n_reg", [4, 6, 9, 12])
def test_projection_reproduces_cubic_surfaces(n_reg):
    rng = np.random.default_rng(n_reg)
    G = Grid(n_reg, seed=n_reg)
    obs, t_obs, src, t_src = scene(rng, 37, 41)
    src[0] = obs[0] + [0.0, 0.0, 0.5]   # observer straight above the source image
    obs[1, 2] += 20.0                   # R1 beyond r1_max
    t_src[2] = [0.0, 0.0, -1.0]         # vertical source tangent
    t_src[3] = [1e-13, 0.0, 1.0]
    got = G.proj(obs, t_obs, src, t_src)
    assert_close_scaled(got, G.reference(obs, t_obs, src, t_src))


def stencil_start(f, n):
    return int(min(max(np.floor(f) - 1, 0), n - 4))


@pytest.mark.parametrize("where", ["inside", "below_edge", "above_edge", "beyond_r1_max"])
def test_projection_reads_only_its_stencil(where):
    """Every cell outside the 4x4 stencil the lookup must read is NaN."""
    G = Grid(6, seed=3)
    hh, rho = {"inside": (1.0, 3.5), "below_edge": (0.05, 0.1), "above_edge": (1.5, 5.8),
               "beyond_r1_max": (12.0, 25.0)}[where]
    obs = np.array([[0.0, 0.0, 0.3 + hh / 2]])
    src = np.array([[rho, 0.0, 0.3 + hh / 2]])
    t_obs, t_src = unit(np.array([[0.3, -0.5, 0.8]])), unit(np.array([[-0.6, 0.2, 0.4]]))
    ref = G.reference(obs, t_obs, src, t_src)
    r1c = min(np.hypot(rho, hh), R1_MAX)
    theta = np.arctan2(hh, rho)
    g = int(G.region(np.array(r1c), np.array(theta)))
    n_r, n_th = G.shapes[g]
    i0 = stencil_start((r1c - G.r0[g]) / G.dr[g], n_r)
    j0 = stencil_start((theta - G.th0[g]) / G.dth[g], n_th)
    if where == "below_edge":
        assert i0 == 0
    if where in ("above_edge", "beyond_r1_max"):
        assert i0 == n_r - 4
    masked = np.full_like(G.vals[g], np.nan)
    masked[:, i0:i0 + 4, j0:j0 + 4] = G.vals[g][:, i0:i0 + 4, j0:j0 + 4]
    vals = [np.full_like(t, np.nan) for t in G.vals]
    vals[g] = masked
    got = G.proj(obs, t_obs, src, t_src, reg_vals=vals)
    assert np.isfinite(got).all()
    assert_close_scaled(got, ref)


@pytest.mark.parametrize("n_reg", [4, 6])
def test_projection_region_boundaries(n_reg):
    """theta = th_split is the lower band, R1 = r_break the near zone, R1 = r_near the middle zone."""
    # rho = 3, hh = 4: R1 = 5 exactly; rho = hh: theta = atan2(1, 1) exactly
    th45 = float(np.arctan2(1.0, 1.0))
    obs = np.array([[0.0, 0.0, 2.3], [0.0, 0.0, 1.8]])
    src = np.array([[3.0, 0.0, 2.3], [3.0, 0.0, 1.8]])  # hh = 4 (R1 = 5), hh = 3 (theta = pi/4)
    t_obs, t_src = unit(np.array([[0.3, -0.5, 0.8]] * 2)), unit(np.array([[-0.6, 0.2, 0.4]] * 2))
    for r_break, r_near, th_split in ((5.0, 8.0, 0.3), (1.0, 5.0, 0.3), (1.0, 8.0, th45),
                                      (np.nextafter(5.0, 0), 8.0, np.nextafter(th45, 0))):
        G = Grid(n_reg, seed=5, r_break=r_break, r_near=r_near, th_split=th_split)
        got = G.proj(obs, t_obs, src, t_src)
        assert_close_scaled(got, G.reference(obs, t_obs, src, t_src))


def test_projection_invariances_and_reciprocity():
    G = Grid(6, seed=7)
    rng = np.random.default_rng(7)
    obs, t_obs, src, t_src = scene(rng, 23, 19)
    base = G.proj(obs, t_obs, src, t_src)
    c, s = np.cos(0.7), np.sin(0.7)
    rot = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
    mir = np.diag([1.0, -1.0, 1.0])
    shift = np.array([3.0, -2.0, 0.0])
    for T, off, gz in ((rot, 0, 0.3), (mir, 0, 0.3), (np.eye(3), shift, 0.3), (np.eye(3), [0, 0, 1.25], 1.55)):
        got = G.proj(obs @ T.T + off, t_obs @ T.T, src @ T.T + off, t_src @ T.T, ground_z=gz)
        assert_close_scaled(got, base, 1e-13)
    # swapping observer and source transposes the table, whatever the surfaces
    swapped = G.proj(src, t_src, obs, t_obs)
    assert_close_scaled(swapped.T, base, 1e-13)


def test_projection_refusals():
    G = Grid(6)
    rng = np.random.default_rng(1)
    obs, t_obs, src, t_src = scene(rng, 3, 4)

    def call(**kw):
        a = dict(obs=obs, t_obs=t_obs, src=src, t_src=t_src)
        a.update(kw)
        return G.proj(a.pop("obs"), a.pop("t_obs"), a.pop("src"), a.pop("t_src"), **a)

    shape = re.escape("obs/src/tangent arrays must have shape (*, 3)")
    for name in ("obs", "t_obs", "src", "t_src"):
        kw = dict(t_src=np.zeros((5, 3)))  # a length mismatch too: the shape check comes first
        kw[name] = np.zeros((3 if "obs" in name else 4, 2))
        with pytest.raises(RuntimeError, match=shape):
            call(**kw)
    with pytest.raises(RuntimeError, match="^points and tangents must have matching length$"):
        call(t_src=np.zeros((5, 3)))
    with pytest.raises(ValueError, match="incorrect number of dimensions: 2; expected 1"):
        call(reg_dth=np.zeros((6, 1)), reg_vals=G.vals[:5])
    for n in (3, 5, 13):
        with pytest.raises(RuntimeError, match="^expected 4, 6, 9 or 12 region value tables$"):
            call(reg_vals=(G.vals * 3)[:n])
    bad = list(G.vals)
    bad[2] = bad[2][:3]
    with pytest.raises(RuntimeError, match=re.escape("region values must have shape (4, n_r, n_th)")):
        call(reg_vals=bad)
    bad[2] = G.vals[2][0]
    with pytest.raises(ValueError, match="incorrect number of dimensions: 2; expected 3"):
        call(reg_vals=bad)
    # mends: per-region arrays shorter than the table count, tables under 4 x 4
    with pytest.raises(RuntimeError, match="^reg_r0, reg_dr, reg_th0 and reg_dth need one entry per region"):
        call(reg_th0=G.th0[:5])
    small = re.escape("region tables need at least 4 x 4 points for the cubic stencil")
    for cut in ((slice(None), slice(0, 3)), (slice(0, 3), slice(None))):
        bad = list(G.vals)
        bad[4] = np.ascontiguousarray(G.vals[4][:, cut[0], cut[1]])
        with pytest.raises(RuntimeError, match=small):
            call(reg_vals=bad)


def smallest_steps(G):
    """The smallest R1 and theta steps of each table that keep every query the
    lookup makes (R1c in [0, r1_max], theta in [0, pi/2]) within 2**52 steps
    of its origin: scaling by 2**-52 is exact, so these are on the bound."""
    reach_r = np.maximum(np.abs(G.r0), np.abs(G.r1_max - G.r0))
    reach_th = np.maximum(np.abs(G.th0), np.abs(HALF_PI - G.th0))
    return reach_r * 2.0**-52, reach_th * 2.0**-52


def test_projection_extreme_inputs_stay_in_the_tables():
    """The smallest accepted steps and huge or non-finite coordinates clamp the
    stencil instead of reading outside a table (zero and non-finite steps,
    bounds and origins, and steps too small for the queries, are refused:
    1e-300 steps, once accepted here, gave NaN at every pair)."""
    G = Grid(4, seed=2)
    obs = np.array([[0.0, 0.0, 1.0], [1e300, 0.0, 1.0], [np.nan, 0.0, 1.0], [0.0, 0.0, 1e200], [0, 0, -1e17]])
    src = np.array([[0.5, 0.2, 0.7], [-3e5, 1e6, 0.5]])
    t = unit(np.ones((5, 3)))
    dr, dth = smallest_steps(G)
    for kw in ({}, dict(reg_dr=dr), dict(reg_dth=-dth), dict(reg_dr=-dr, reg_dth=dth)):
        out = G.proj(obs, t, src, t[:2], **kw)
        assert out.shape == (5, 2)
        # R1 overflows (rho**2, hh**2) for the two far observers and the NaN
        # one stays NaN
        assert np.isfinite(out[[0, 4]]).all()
    assert np.isnan(G.proj(obs[2:3], t[:1], src, t[:2])).all()


def test_projection_pair_value_ignores_the_other_sources():
    """The batch evaluates sources in groups; a pair's value must not depend on
    which other sources share the call, nor on its place among them."""
    G = Grid(6, seed=9)
    rng = np.random.default_rng(9)
    obs, t_obs, src, t_src = scene(rng, 5, 37)
    whole = G.proj(obs, t_obs, src, t_src)
    for cut in (slice(0, 1), slice(3, 20), slice(17, 37), slice(36, 37)):
        part = G.proj(obs, t_obs, np.ascontiguousarray(src[cut]), np.ascontiguousarray(t_src[cut]))
        assert part.tobytes() == np.ascontiguousarray(whole[:, cut]).tobytes()


def test_projection_empty_cancel_threads():
    G = Grid(6)
    rng = np.random.default_rng(4)
    obs, t_obs, src, t_src = scene(rng, 40, 30)
    assert G.proj(obs[:0], t_obs[:0], src, t_src, cancel_flag=UNREADABLE_FLAG).shape == (0, 30)
    assert G.proj(obs, t_obs, src[:0], t_src[:0]).shape == (40, 0)
    flag, addr = preset_flag()
    with pytest.raises(v.VantricAborted, match="^vantric solve aborted$"):
        G.proj(obs, t_obs, src, t_src, cancel_flag=addr)
    assert_thread_count_independent(lambda: G.proj(obs, t_obs, src, t_src))
    kw = G.proj(obs=obs, t_obs=t_obs, src=src, t_src=t_src, ground_z=0.3, k=1.7, cancel_flag=0)
    assert kw.tobytes() == G.proj(obs, t_obs, src, t_src).tobytes()


# ===========================================================================
# Fused B-spline remainder block

def segments(rng, n_seg, q, ground_z=0.3):
    """Straight segments above the ground, q nodes each, and their tangents."""
    a = rng.uniform(-3, 3, (n_seg, 3))
    a[:, 2] = ground_z + rng.uniform(0.1, 3.0, n_seg)
    t = unit(rng.standard_normal((n_seg, 3)))
    t[:, 2] = np.abs(t[:, 2])
    L = rng.uniform(0.1, 0.4, n_seg)
    u = (np.arange(q) + 0.5) / q
    nodes = a[:, None, :] + (L[:, None] * u[None, :])[:, :, None] * t[:, None, :]
    return np.ascontiguousarray(nodes), t, L


def bases(rng, n_basis, n_seg, d1, ordered=True):
    loc = rng.integers(0, n_seg, (n_basis, d1))
    if ordered:
        loc.sort(axis=1)
    return loc.astype(np.int64), rng.standard_normal((n_basis, d1, d1))


class Block:
    def __init__(self, seed=0, nsI=7, nsJ=5, q=3, d1=2, nI=6, nJ=4, same=False, ordered=True):
        rng = np.random.default_rng(seed)
        self.G = Grid(6, seed=seed)
        self.on, self.ot, _ = segments(rng, nsI, q)
        self.Wo = rng.uniform(0.1, 1.0, (d1, nsI, q))
        if same:
            self.sn, self.st, self.Ws = self.on, self.ot, self.Wo
        else:
            self.sn, self.st, _ = segments(rng, nsJ, q)
            self.Ws = rng.uniform(0.1, 1.0, (d1, nsJ, q))
        self.lI, self.pI = bases(rng, nI, nsI, d1, ordered)
        self.lJ, self.pJ = (self.lI, self.pI) if same else bases(rng, nJ, len(self.sn), d1, ordered)

    def args(self, **over):
        a = dict(obs_nodes=self.on, obs_tang=self.ot, W_obs=self.Wo, src_nodes=self.sn, src_tang=self.st,
                 W_src=self.Ws, loc_I=self.lI, pI=self.pI, loc_J=self.lJ, pJ=self.pJ, ground_z=0.3, k=1.7)
        a.update(self.G.args())
        a.update(over)
        return a

    def Q(self, **over):
        return v.sommerfeld_remainder_bspline_Q(**self.args(**over))

    def reference(self):
        nsI, q, _ = self.on.shape
        nsJ = self.sn.shape[0]
        F = self.G.proj(self.on.reshape(-1, 3), np.repeat(self.ot, q, axis=0), self.sn.reshape(-1, 3),
                        np.repeat(self.st, q, axis=0)).reshape(nsI, q, nsJ, q)
        Jf = np.einsum("pia,iajb,Pjb->pPij", self.Wo, F, self.Ws)
        return np.einsum("map,nbP,pPmanb->mn", self.pI, self.pJ,
                         Jf[:, :, self.lI[:, :, None, None], self.lJ[None, None, :, :]])


@pytest.mark.parametrize("d1, q", [(1, 2), (2, 3), (3, 4)])
def test_block_against_einsum_over_projection(d1, q):
    B = Block(seed=d1, d1=d1, q=q, nsI=8, nsJ=6, nI=7, nJ=5, ordered=False)
    got = B.Q()
    assert got.shape == (7, 5) and got.dtype == np.complex128
    assert_close_scaled(got, B.reference(), 1e-13)


def test_block_banding_is_exact():
    B = Block(seed=11, nsI=9, nsJ=6, q=3, d1=3, nI=8, nJ=5)
    row = 16 * 9 * 6
    whole = B.Q()
    for budget in (1, row - 1, row, 2 * row + 5, 3 * row, 10**12):
        assert B.Q(max_jf_bytes=budget).tobytes() == whole.tobytes()
    # pieces listed out of segment order: the same sums, grouped differently
    U = Block(seed=11, nsI=9, nsJ=6, q=3, d1=3, nI=8, nJ=5, ordered=False)
    assert_close_scaled(U.Q(max_jf_bytes=1), U.Q(), 1e-14)


def test_block_dense_symmetric():
    B = Block(seed=4, nsI=7, q=3, d1=2, nI=6, same=True)
    Q = B.Q()
    assert_close_scaled(Q, Q.T, 1e-13)
    assert_close_scaled(Q, B.reference(), 1e-13)


def test_block_refusals_and_mends():
    B = Block(seed=2)
    d1 = 2
    cases = [
        (dict(obs_nodes=B.on[:, :, :2]), "obs/src nodes must be (n_seg, q, 3), same q"),
        (dict(src_nodes=B.sn[:, :2]), "obs/src nodes must be (n_seg, q, 3), same q"),
        (dict(W_src=np.ones((d1 + 1, 5, 3))), "W_obs/W_src inconsistent with nodes/degree"),
        (dict(W_obs=np.ones((d1, 6, 3))), "W_obs/W_src inconsistent with nodes/degree"),
        (dict(loc_J=np.zeros((4, 3), np.int64)), "loc/polys inconsistent with degree"),
        (dict(pJ=np.ones((4, d1, d1 + 1))), "loc/polys inconsistent with degree"),
        (dict(reg_vals=B.G.vals[:5]), "expected 4, 6, 9 or 12 region value tables"),
        # mends, after the checks above
        (dict(obs_tang=B.ot[:-1]), "obs_tang/src_tang need one (3,) row per segment"),
        (dict(src_tang=np.ones((5, 2))), "obs_tang/src_tang need one (3,) row per segment"),
        (dict(pI=B.pI[:-1]), "pI/pJ need one row per basis"),
        (dict(pJ=B.pJ[:-1]), "pI/pJ need one row per basis"),
        (dict(loc_I=np.where(B.lI == B.lI.max(), 7, B.lI)), "loc_I values must lie in [0, n_obs_seg)"),
        (dict(loc_I=-B.lI - 1), "loc_I values must lie in [0, n_obs_seg)"),
        (dict(loc_J=B.lJ + 5), "loc_J values must lie in [0, n_src_seg)"),
        # a degree that does not fit 32 bits is not taken modulo 2**32
        (dict(W_obs=np.ones((2**32 + 2, 0, 0)), obs_nodes=np.ones((0, 0, 3)), src_nodes=np.ones((5, 0, 3)),
              W_src=np.ones((2, 5, 0))), "W_obs/W_src inconsistent with nodes/degree"),
    ]
    for over, msg in cases:
        with pytest.raises(RuntimeError, match="^" + re.escape(msg) + "$"):
            B.Q(**over)
    with pytest.raises(ValueError, match="incorrect number of dimensions: 2; expected 3"):
        B.Q(W_src=np.ones((2, 5)))
    big = 2**29  # (d+1)^2 * nsJ * 16 bytes passes 2**64
    with pytest.raises(RuntimeError, match=re.escape("sommerfeld_remainder_bspline_Q: block sizes overflow")):
        B.Q(W_obs=np.ones((big, 0, 0)), obs_nodes=np.ones((0, 0, 3)), src_nodes=np.ones((5, 0, 3)),
            W_src=np.ones((big, 5, 0)), loc_I=np.ones((0, big), np.int64), pI=np.ones((0, big, big)),
            loc_J=np.ones((0, big), np.int64), pJ=np.ones((0, big, big)), src_tang=np.ones((5, 3)))


def test_block_edges_cancel_threads():
    B = Block(seed=6, nsI=6, nsJ=5, q=2, d1=2, nI=5, nJ=4)
    # no observer segments: no band, zeros, the flag is never read
    e = B.Q(obs_nodes=np.zeros((0, 2, 3)), obs_tang=np.zeros((0, 3)), W_obs=np.zeros((2, 0, 2)),
            loc_I=np.zeros((3, 2), np.int64)[:0], pI=np.zeros((0, 2, 2)), cancel_flag=UNREADABLE_FLAG)
    assert e.shape == (0, 4)
    z = B.Q(src_nodes=np.zeros((0, 2, 3)), src_tang=np.zeros((0, 3)), W_src=np.zeros((2, 0, 2)),
            loc_J=np.zeros((0, 2), np.int64), pJ=np.zeros((0, 2, 2)))
    assert z.shape == (5, 0)
    flag, addr = preset_flag()
    with pytest.raises(v.VantricAborted, match="^vantric solve aborted$"):
        B.Q(cancel_flag=addr)
    assert_thread_count_independent(lambda: B.Q())
    assert_thread_count_independent(lambda: B.Q(max_jf_bytes=1))
    assert B.Q(cancel_flag=0, max_jf_bytes=0).tobytes() == B.Q().tobytes()


def _misaligned_calls():
    rng = np.random.default_rng(8)
    obs, t_obs, src, t_src = scene(rng, 5, 4)
    return {
        "somm_six_integrals_batch": dict(eps_t=10 - 5j, k2=K2, rho=np.array([0.3, 1.0]), h=np.array([0.5, 0.3])),
        "remainder_field_proj_batch": dict(obs=obs, t_obs=t_obs, src=src, t_src=t_src, ground_z=0.3, k=1.7,
                                           **Grid(6, seed=8).args()),
        "sommerfeld_remainder_bspline_Q": Block(seed=8).args(),
    }


@pytest.mark.parametrize("name", list(_misaligned_calls()))
def test_misaligned_inputs_read_as_aligned(name):
    """Every array (and every region table) one byte off its alignment gives
    the aligned call's bits.  (Read in place it is undefined behaviour, which
    the sanitizer build reports.)"""
    a = _misaligned_calls()[name]
    shift = lambda x: misaligned(x) if isinstance(x, np.ndarray) else [misaligned(t) for t in x]
    shifted = {k: shift(x) if isinstance(x, (np.ndarray, list)) else x for k, x in a.items()}
    fn = getattr(v, name)
    assert fn(**a).tobytes() == fn(**shifted).tobytes()


# ===========================================================================
# Bessel and Hankel routines (test-only extension)

@pytest.fixture(scope="module")
def probe():
    mod = somm_probe.load()
    if mod is None:
        pytest.skip("no C++ compiler or pybind11 headers for the test-only extension")
    return mod


def _envelopes(x):
    """|J_n| + |Y_n| (divided by |x| for order 1): the size of the parts that
    H(2) = J - jY cancels in the lower half plane."""
    return (abs(sp.jv(0, x)) + abs(sp.yv(0, x)),
            (abs(sp.jv(1, x)) + abs(sp.yv(1, x))) / abs(x))


# Radii across the |x| = 12 switch and angles in the sector the integration
# paths reach (the Hankel form's left ray keeps |arg x| <= 117 degrees; the
# asymptotic expansion is not valid near the negative real axis).  Measured
# mixed error: a few ulp for small |x|, 1.6e-12 just below 12 (series
# cancellation); just above 12 the smallest asymptotic term bounds it: 1e-11
# near the real axis, 3.5e-10 at -117 and 110 degrees; below 1e-13 from
# |x| = 18 on.
RADII = [0.05, 1.0, 6.5, 11.5, 11.99, 12.01, 12.5, 14.0, 18.0, 40.0]
ANGLES = np.radians(np.linspace(-117.0, 110.0, 19))


@pytest.mark.parametrize("r", RADII)
def test_bessel_and_hankel_pairs_against_scipy(probe, r):
    tol = 1e-15 if r < 3 else 3e-12 if r < 12 else 1e-9 if r < 18 else 2e-13
    for x in r * np.exp(1j * ANGLES):
        env0, env1 = _envelopes(x)
        b0, b1x = probe.bessel_j0_j1x(x)
        J0, J1x = sp.jv(0, x), sp.jv(1, x) / x
        assert abs(b0 - J0) <= tol * (abs(J0) + env0)
        assert abs(b1x - J1x) <= tol * (abs(J1x) + env1)
        h0, h1x = probe.hankel2_half(x)
        H0, H1x = sp.hankel2(0, x) / 2, sp.hankel2(1, x) / (2 * x)
        assert abs(h0 - H0) <= tol * (abs(H0) + env0)
        assert abs(h1x - H1x) <= tol * (abs(H1x) + env1)


# (|x|, arg x in degrees, bound): H(2) relative to itself below the real axis,
# where it decays while J and Y grow.  From the series, as J - jY, it kept
# 1e-16 e^{-2 Im x} of itself (measured 1.1e-8 at (11.9, -41), 2.2e-7 at
# (11.9, -60)); the expansion takes over once |x| - Im x > 17.  Measured
# now over |x| 6 .. 14, arg 0 .. -90: at most 1e-8, at the switch near -90.
HANKEL_LOWER_CASES = [(11.9, -41.0, 1e-11), (11.9, -60.0, 1e-11), (11.0, -90.0, 1e-10), (10.0, -41.0, 5e-10),
                      (10.0, -60.0, 5e-10), (8.5, -90.0, 2e-8), (6.0, -60.0, 2e-11), (12.1, -60.0, 5e-12)]


@pytest.mark.parametrize("r, deg, bound", HANKEL_LOWER_CASES)
def test_hankel_pair_below_the_real_axis_relative_to_itself(probe, r, deg, bound):
    x = r * np.exp(1j * np.radians(deg))
    h0, h1x = probe.hankel2_half(x)
    H0, H1x = sp.hankel2(0, x) / 2, sp.hankel2(1, x) / (2 * x)
    assert abs(h0 - H0) <= bound * abs(H0) and abs(h1x - H1x) <= bound * abs(H1x)


def test_series_of_y_against_scipy(probe):
    for x in (0.3, 2.0, 7.0, 11.0, 3.0 + 4.0j, -2.0 + 5.0j):
        j0, j1x, y0, y1 = probe.jy01_series(x)
        tol = 3e-12 * (abs(sp.jv(0, x)) + abs(sp.yv(0, x)) + abs(sp.yv(1, x)))
        assert abs(y0 - sp.yv(0, x)) <= tol and abs(y1 - sp.yv(1, x)) <= tol
        assert (j0, j1x) == probe.j01_series(x)
        if np.isreal(x):
            assert abs(y0.real - sp.y0(x)) <= tol


def test_bessel_routine_edges(probe):
    assert probe.bessel_j0_j1x(0j) == (1 + 0j, 0.5 + 0j)
    # cnorm(x) = 144 exactly takes the series, the next double the expansion
    for x in (12.0, -12.0, 12.0j, -12.0j):
        assert probe.bessel_j0_j1x(x) == probe.j01_series(x)
    above = np.nextafter(12.0, 13.0)
    assert probe.bessel_j0_j1x(above) != probe.j01_series(above)
    j0, j1x, y0, y1 = probe.jy01_series(12.0)
    h0, h1x = probe.hankel2_half(12.0)
    assert h0 == (j0 - 1j * y0) / 2
    # the lanes divide by x as a product with 1/x: the last bit may differ
    assert abs(h1x - (12.0 * j1x - 1j * y1) / 2 / 12.0) <= 4e-16 * abs(h1x)
    # real arguments: a real Bessel pair, and Im(2 b0) = -Y0 on the Hankel form
    for x in (0.7, 5.0, 11.9, 12.5, 30.0):
        b0, b1x = probe.bessel_j0_j1x(x)
        assert abs(b0.imag) <= 1e-16 * (1 + abs(b0)) and abs(b1x.imag) <= 1e-16
        h0, _ = probe.hankel2_half(x)
        assert abs(-2 * h0.imag - sp.y0(x)) <= 2e-11 * (abs(sp.j0(x)) + abs(sp.y0(x)))
    # NaN fails the comparison with 144 and comes out of the expansion as NaN
    assert all(np.isnan(c) for c in probe.bessel_j0_j1x(complex(np.nan, 0)))
    assert all(np.isnan(c) for c in probe.hankel2_half(complex(0, np.nan)))


def test_asymptotic_sums_stop_at_their_smallest_term(probe):
    # z = 0.5: order 0 adds 0.25j, then its next term grows; order 1 adds
    # -0.75j and 0.46875, then grows.  The first correction is always added.
    s0m, s1m, s0p, s1p = probe.hankel_asym_sums(0.5, False)
    assert (s0m, s1m, s0p, s1p) == (1 + 0.25j, 1.46875 - 0.75j, 1, 1)
    s0m, s1m, s0p, s1p = probe.hankel_asym_sums(0.5, True)
    assert (s0p, s1p) == (1 - 0.25j, 1.46875 + 0.75j)
    # large z: both series converge; the H(1) sums are the H(2) sums at -z
    z = 30.0 + 5.0j
    s0m, s1m, s0p, s1p = probe.hankel_asym_sums(z, True)
    m0, m1, _, _ = probe.hankel_asym_sums(-z, False)
    assert abs(s0p - m0) <= 1e-15 and abs(s1p - m1) <= 1e-15


# ===========================================================================
# Projections: a pair's region from the scalar rule's own values, and a
# pair's value independent of the other sources of the call

from proj_reference import differing_bits, field_formula, pair_geometry  # noqa: E402


class LibmReference:
    """G's cubic surfaces read from the region the documented rule picks with
    libm's R1 and theta, projected by the documented field formula."""

    def __init__(self, G, obs, t_obs, src, t_src, ground_z=0.3, k=1.7):
        self.G, self.t_obs, self.t_src = G, t_obs, t_src
        hh = (obs[:, None, 2] - ground_z) + (src[None, :, 2] - ground_z)
        self.dx, self.dy, self.rho, r1, raw = pair_geometry(obs, src, hh)
        self.theta = np.where(raw < 0.0, 0.0, np.minimum(HALF_PI, raw))
        self.r1c = np.minimum(G.r1_max, r1)
        self.g = np.exp(-1j * k * r1) / r1

    def __call__(self, **bounds):
        G = self.G
        b = dict(r_break=G.r_break, th_split=G.th_split, r_near=G.r_near)
        b.update(bounds)
        r1c, theta = self.r1c, self.theta
        reg = (theta > b["th_split"]).astype(int) + np.where(r1c <= b["r_break"], 0,
                                                             np.where(r1c <= b["r_near"], 2, 4))
        surf = np.zeros((4,) + r1c.shape, complex)
        for g in range(6):
            surf[:, reg == g] = cubic_eval(G.coeffs[g], r1c[reg == g], theta[reg == g])
        return field_formula(surf, self.g, self.dx, self.dy, self.rho, G.r1_max * 1e-12, self.t_obs, self.t_src)


def test_projection_boundary_at_the_pairs_own_values():
    """Each boundary set in turn to every pair's own libm theta or clamped R1:
    the pair on it takes the side the rule gives it (theta = th_split the
    lower band, R1 = r_break the near zone, R1 = r_near the middle zone), and
    every other pair its own region."""
    G = Grid(6, seed=31)
    rng = np.random.default_rng(31)
    obs, t_obs, src, t_src = scene(rng, 4, 24, spread=4.5)
    obs[:, 2], src[:, 2] = 0.3 + rng.uniform(0.01, 1.0, 4), 0.3 + rng.uniform(0.01, 1.0, 24)  # low elevations
    ref = LibmReference(G, obs, t_obs, src, t_src)
    assert ref.r1c.max() < R1_MAX
    wrong = {}
    for name, values in (("th_split", ref.theta), ("r_break", ref.r1c), ("r_near", ref.r1c)):
        bad = 0
        for b in values.ravel():
            with omp_threads(1):
                got = G.proj(obs, t_obs, src, t_src, **{name: float(b)})
            want = ref(**{name: float(b)})
            bad += int((np.abs(got - want) > 1e-12 * np.abs(want).max()).sum())
        wrong[name] = bad
    assert wrong == {"th_split": 0, "r_break": 0, "r_near": 0}


def test_projection_pair_value_at_every_position_of_1_to_9_sources():
    """Every source alone, then among 1 to 9 sources at every position: the
    same bits (the last partial group of sources takes the lane path)."""
    G = Grid(6, seed=32)
    rng = np.random.default_rng(32)
    obs, t_obs, src, t_src = scene(rng, 3, 24)
    bad = 0
    with omp_threads(1):  # many small calls; the values do not depend on the thread count
        alone = np.concatenate([G.proj(obs, t_obs, src[i:i + 1], t_src[i:i + 1]) for i in range(24)], axis=1)
        for S in range(1, 10):
            for shift in range(24):
                idx = (shift + np.arange(S)) % 24
                got = G.proj(obs, t_obs, src[idx], t_src[idx])
                bad += int(differing_bits(got, alone[:, idx]).sum())
    assert bad == 0


def test_block_pair_value_at_every_position_of_1_to_9_source_segments():
    """The fused block of one source segment, alone or among 1 to 9 at every
    position: the same bits in its column."""
    rng = np.random.default_rng(33)
    G = Grid(6, seed=33)
    q, d1, n_seg = 3, 2, 12
    on, ot, _ = segments(rng, 3, q)
    sn, st, _ = segments(rng, n_seg, q)
    Wo, Ws = rng.uniform(0.1, 1.0, (d1, 3, q)), rng.uniform(0.1, 1.0, (d1, n_seg, q))
    lI, pI = bases(rng, 4, 3, d1)
    pJ = rng.standard_normal((n_seg, d1, d1))

    def Q(idx):
        S = len(idx)
        return v.sommerfeld_remainder_bspline_Q(
            on, ot, Wo, np.ascontiguousarray(sn[idx]), np.ascontiguousarray(st[idx]),
            np.ascontiguousarray(Ws[:, idx]), lI, pI, np.repeat(np.arange(S), d1).reshape(S, d1),
            np.ascontiguousarray(pJ[idx]), 0.3, 1.7, **G.args())

    bad = 0
    with omp_threads(1):
        alone = np.concatenate([Q([j]) for j in range(n_seg)], axis=1)
        for S in range(1, 10):
            for shift in range(n_seg):
                idx = (shift + np.arange(S)) % n_seg
                bad += int(differing_bits(Q(idx), alone[:, idx]).sum())
    assert bad == 0


def _with(a, i, x):
    b = np.array(a, float)
    b[i] = x
    return b


GRID_REFUSALS = [
    (dict(r1_max=np.nan), "r1_max must be finite and non-negative"),
    (dict(r1_max=np.inf), "r1_max must be finite and non-negative"),
    (dict(r1_max=-1.0), "r1_max must be finite and non-negative"),
    (dict(r_break=np.nan), "r_break must be finite"),
    (dict(r_break=-np.inf), "r_break must be finite"),
    (dict(th_split=np.nan), "th_split must be finite"),
    (dict(r_near=np.inf), "r_near must be finite"),
    (lambda G: dict(reg_r0=_with(G.r0, 5, np.nan)), "reg_r0 must be finite for every region table"),
    (lambda G: dict(reg_dr=_with(G.dr, 2, np.inf)), "reg_dr must be finite and nonzero for every region table"),
    (lambda G: dict(reg_dr=_with(G.dr, 3, 0.0)), "reg_dr must be finite and nonzero for every region table"),
    (lambda G: dict(reg_th0=_with(G.th0, 0, -np.inf)), "reg_th0 must be finite for every region table"),
    (lambda G: dict(reg_dth=_with(G.dth, 4, np.nan)), "reg_dth must be finite and nonzero for every region table"),
    (lambda G: dict(reg_dth=_with(G.dth, 1, -0.0)), "reg_dth must be finite and nonzero for every region table"),
]


@pytest.mark.parametrize("entry", ["projection", "block"])
@pytest.mark.parametrize("over, message", GRID_REFUSALS)
def test_grid_with_non_finite_bounds_or_steps_is_refused(entry, over, message):
    """A NaN bound would act as +-infinity and an infinite step would read every
    lookup at the grid origin: both entries refuse them before any work (a
    preset cancel flag would abort the work)."""
    B = Block(seed=12)
    G = B.G
    over = over(G) if callable(over) else over
    obs, t_obs, src, t_src = scene(np.random.default_rng(12), 3, 4)
    flag, addr = preset_flag()
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        if entry == "projection":
            G.proj(obs, t_obs, src, t_src, cancel_flag=addr, **over)
        else:
            B.Q(cancel_flag=addr, **over)


R1_REACH = "reg_r0 and reg_dr must put every R1 query within 2**52 steps of each region table's origin"
TH_REACH = "reg_th0 and reg_dth must put every theta query within 2**52 steps of each region table's origin"
DR_INV = "reg_dr must have a finite reciprocal for every region table"
DTH_INV = "reg_dth must have a finite reciprocal for every region table"

REACH_AND_PHASE_REFUSALS = [
    # a step whose reciprocal overflows, and a table so far from the queries
    # (in steps) that every pair came out NaN, reported as a result
    (dict(reg_dr=np.full(6, 5e-324)), DR_INV),
    (lambda G: dict(reg_dr=_with(G.dr, 5, -5.5e-309)), DR_INV),
    (dict(reg_dth=np.full(6, 5e-324)), DTH_INV),
    (dict(reg_dth=np.full(6, 5e-324), reg_dr=np.full(6, 5e-324)), DR_INV),
    (dict(reg_r0=np.full(6, 1e300)), R1_REACH),
    (dict(reg_r0=np.full(6, -1e300)), R1_REACH),
    (lambda G: dict(reg_r0=_with(G.r0, 3, 1e17)), R1_REACH),
    (dict(reg_dr=np.full(6, 1e-300)), R1_REACH),
    (dict(reg_dr=np.full(6, 1e-300), reg_th0=np.full(6, 1e300)), R1_REACH),
    (dict(reg_th0=np.full(6, -1e300)), TH_REACH),
    (lambda G: dict(reg_th0=_with(G.th0, 4, 1e16)), TH_REACH),
    (dict(reg_dth=np.full(6, -1e-200)), TH_REACH),
    # the phase factor exp(-jk R1)/R1 (NaN at every pair before)
    (dict(ground_z=np.inf), "ground_z must be finite"),
    (dict(ground_z=-np.inf), "ground_z must be finite"),
    (dict(ground_z=np.nan), "ground_z must be finite"),
    (dict(k=np.nan), "k must be finite"),
    (dict(k=np.inf), "k must be finite"),
    (dict(k=-np.inf), "k must be finite"),
    (dict(ground_z=np.nan, k=np.nan), "ground_z must be finite"),
    # a negative k is the other time convention, exp(+j|k| R1)/R1
    (dict(k=-2.0), "k must be non-negative"),
    (dict(k=-5e-324), "k must be non-negative"),
    (dict(k=-1e300), "k must be non-negative"),
    (dict(ground_z=np.nan, k=-2.0), "ground_z must be finite"),
    (dict(k=-2.0, reg_dth=np.full(6, 1e-200)), TH_REACH),
    (dict(k=np.nan, reg_dth=np.full(6, 1e-200)), TH_REACH),
    (dict(k=np.nan, r1_max=np.nan), "r1_max must be finite and non-negative"),
]


@pytest.mark.parametrize("entry", ["projection", "block"])
@pytest.mark.parametrize("over, message", REACH_AND_PHASE_REFUSALS)
def test_unreadable_grid_and_non_finite_phase_are_refused(entry, over, message):
    """Steps without a finite reciprocal, queries beyond 2**52 steps of a
    table's origin (an end stencil whose cubic weights overflow or keep nothing
    of the table), a non-finite ground_z or k, a negative k: refused after the
    grid's own checks and before any work (a preset cancel flag would abort the
    work)."""
    B = Block(seed=14)
    G = B.G
    over = over(G) if callable(over) else over
    obs, t_obs, src, t_src = scene(np.random.default_rng(14), 3, 4)
    flag, addr = preset_flag()
    with pytest.raises(ValueError) as e:
        if entry == "projection":
            G.proj(obs, t_obs, src, t_src, cancel_flag=addr, **over)
        else:
            B.Q(cancel_flag=addr, **over)
    assert str(e.value) == message


def test_static_wavenumber_is_accepted():
    """k = 0 (and -0) is the static spherical factor 1/R1."""
    B = Block(seed=16)
    G = B.G
    obs, t_obs, src, t_src = scene(np.random.default_rng(16), 5, 6)
    got = G.proj(obs, t_obs, src, t_src, k=0.0)
    assert_close_scaled(got, G.reference(obs, t_obs, src, t_src, k=0.0))
    assert G.proj(obs, t_obs, src, t_src, k=-0.0).tobytes() == got.tobytes()
    assert B.Q(k=-0.0).tobytes() == B.Q(k=0.0).tobytes()


def test_smallest_accepted_steps_give_finite_values():
    """On the 2**52 bound both entries accept the steps and every value is
    finite (end-stencil weights below 2**156); one ulp smaller is refused."""
    B = Block(seed=15)
    G = B.G
    obs, t_obs, src, t_src = scene(np.random.default_rng(15), 5, 6)
    dr, dth = smallest_steps(G)
    for kw in (dict(reg_dr=dr, reg_dth=dth), dict(reg_dr=-dr, reg_dth=-dth)):
        assert np.isfinite(G.proj(obs, t_obs, src, t_src, **kw)).all()
        assert np.isfinite(B.Q(**kw)).all()
    for g in range(6):
        for name, step, message in (("reg_dr", dr, R1_REACH), ("reg_dth", dth, TH_REACH)):
            kw = {name: _with(step, g, np.nextafter(step[g], 0.0))}
            with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
                G.proj(obs, t_obs, src, t_src, **kw)
            with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
                B.Q(**kw)


def test_grid_entries_that_are_not_read_and_decreasing_steps():
    """r_near of a four-table grid and per-region entries past the table count
    are not read, so anything goes there; a negative step is a grid stored in
    decreasing order and reads the same surfaces."""
    G = Grid(4, seed=13)
    obs, t_obs, src, t_src = scene(np.random.default_rng(13), 5, 7)
    base = G.proj(obs, t_obs, src, t_src)
    pad = lambda a: np.r_[a, np.nan, np.inf]
    same = G.proj(obs, t_obs, src, t_src, r_near=np.nan, reg_r0=pad(G.r0), reg_dr=pad(G.dr), reg_th0=pad(G.th0),
                  reg_dth=pad(G.dth))
    assert same.tobytes() == base.tobytes()
    n_r = np.array([s[0] for s in G.shapes])
    n_th = np.array([s[1] for s in G.shapes])
    flipped = G.proj(obs, t_obs, src, t_src, reg_r0=G.r0 + (n_r - 1) * G.dr, reg_dr=-G.dr,
                     reg_th0=G.th0 + (n_th - 1) * G.dth, reg_dth=-G.dth,
                     reg_vals=[np.ascontiguousarray(t[:, ::-1, ::-1]) for t in G.vals])
    assert_close_scaled(flipped, base, 1e-12)


# ===========================================================================
# Projections against their docstrings: tables of random values (no smooth
# surface a cubic reproduces), read and projected by a direct NumPy
# evaluation of the stated geometry, region rule, lookup and field formula.

from proj_reference import lookup_regions  # noqa: E402


def random_grid(rng, n_reg=6, r_break=2.0, r_near=6.0, th_split=0.7, r1_max=14.0):
    r0, dr, th0, dth, shapes = region_layout(n_reg, r_break, r_near, th_split)
    tables = [rng.standard_normal((4,) + s) + 1j * rng.standard_normal((4,) + s) for s in shapes]
    return dict(r1_max=r1_max, r_break=r_break, th_split=th_split, r_near=r_near, reg_r0=r0, reg_dr=dr,
                reg_th0=th0, reg_dth=dth, reg_vals=tables)


def documented_projection(obs, t_obs, src, t_src, ground_z, k, grid):
    """remainder_field_proj_batch as its docstring states it."""
    hh = (obs[:, None, 2] - ground_z) + (src[None, :, 2] - ground_z)
    dx, dy, rho, r1, raw = pair_geometry(obs, src, hh)
    theta = np.clip(raw, 0.0, HALF_PI)
    r1c = np.minimum(r1, grid["r1_max"])
    r_near = grid["r1_max"] if len(grid["reg_vals"]) == 4 else grid["r_near"]
    reg = (theta > grid["th_split"]).astype(int) + np.where(r1c <= grid["r_break"], 0,
                                                            np.where(r1c <= r_near, 2, 4))
    surf = lookup_regions(grid["reg_vals"], grid["reg_r0"], grid["reg_dr"], grid["reg_th0"], grid["reg_dth"], reg,
                          r1c, theta)
    return field_formula(surf, np.exp(-1j * k * r1) / r1, dx, dy, rho, grid["r1_max"] * 1e-12, t_obs, t_src)


@pytest.mark.parametrize("n_reg", [4, 6])
def test_projection_follows_its_docstring(n_reg):
    rng = np.random.default_rng(50 + n_reg)
    grid = random_grid(rng, n_reg)
    obs, t_obs, src, t_src = scene(rng, 9, 21, spread=5.0)
    src[0] = obs[0] + [0.0, 0.0, 0.4]   # straight above the source's image: the tangent's own azimuth
    obs[1, 2] += 16.0                   # R1 beyond r1_max
    src[1, 2] = 0.3 + 1e-3              # low: theta near 0, below some tables' first column
    t_src[2] = [0.0, 0.0, 1.0]          # vertical source tangent
    t_src[3] = [3e-13, -2e-13, 1.0]     # horizontal part under 1e-12: counts as its length along x
    t_obs[4] *= 2.5                     # tangents are used as given
    got = v.remainder_field_proj_batch(obs, t_obs, src, t_src, 0.3, 1.7, **grid)
    want = documented_projection(obs, t_obs, src, t_src, 0.3, 1.7, grid)
    assert_close_scaled(got, want, 1e-13)


def test_projection_docstring_examples():
    """IrhoV = 1 alone, t_o = z, t_s = rho_hat give -g; IphiH = 1 alone,
    t_o = t_s = phi_hat give -g (g = exp(-jk R1)/R1)."""
    grid = random_grid(np.random.default_rng(52))
    obs, src = np.array([[1.2, 0.0, 1.1]]), np.array([[0.0, 0.0, 0.8]])  # rho_hat = x, phi_hat = y
    r1 = np.hypot(1.2, (1.1 - 0.3) + (0.8 - 0.3))
    g = np.exp(-1j * 1.7 * r1) / r1
    for plane, t_o, t_s in ((0, [0, 0, 1.0], [1.0, 0, 0]), (3, [0, 1.0, 0], [0, 1.0, 0])):
        tables = [np.zeros_like(t) for t in grid["reg_vals"]]
        for t in tables:
            t[plane] = 1.0
        got = v.remainder_field_proj_batch(obs, np.array([t_o]), src, np.array([t_s]), 0.3, 1.7,
                                           **dict(grid, reg_vals=tables))
        assert abs(got[0, 0] + g) <= 1e-15 * abs(g)


def test_block_follows_its_docstring():
    rng = np.random.default_rng(53)
    grid = random_grid(rng)
    q, d1, nsI, nsJ, nI, nJ = 3, 3, 5, 4, 6, 5
    on, ot, _ = segments(rng, nsI, q)
    sn, st, _ = segments(rng, nsJ, q)
    Wo, Ws = rng.standard_normal((d1, nsI, q)), rng.standard_normal((d1, nsJ, q))
    lI, pI = bases(rng, nI, nsI, d1, ordered=False)
    lJ, pJ = bases(rng, nJ, nsJ, d1, ordered=False)
    got = v.sommerfeld_remainder_bspline_Q(on, ot, Wo, sn, st, Ws, lI, pI, lJ, pJ, 0.3, 1.7, **grid)
    F = documented_projection(on.reshape(-1, 3), np.repeat(ot, q, axis=0), sn.reshape(-1, 3),
                              np.repeat(st, q, axis=0), 0.3, 1.7, grid).reshape(nsI, q, nsJ, q)
    Jf = np.einsum("pia,Pjb,iajb->pPij", Wo, Ws, F)
    want = np.zeros((nI, nJ), complex)
    for m in range(nI):
        for n in range(nJ):
            want[m, n] = sum(pI[m, a, p] * pJ[n, b, P] * Jf[p, P, lI[m, a], lJ[n, b]]
                             for a in range(d1) for b in range(d1) for p in range(d1) for P in range(d1))
    assert_close_scaled(got, want, 1e-13)
    # index tables given as floats are cast to int64, truncating toward zero
    trunc = v.sommerfeld_remainder_bspline_Q(on, ot, Wo, sn, st, Ws, lI + 0.9, pI, lJ + 0.5, pJ, 0.3, 1.7, **grid)
    assert trunc.tobytes() == got.tobytes()


def test_projection_tiny_offsets_take_the_scalar_geometry():
    """Horizontal offsets whose squares underflow: sqrt(dx^2 + dy^2) would be
    off by far more than rounding (here theta by up to ~1e-5 from pi/4), so
    such pairs take libm's hypot; a boundary just off pi/4 keeps each pair
    on its own side."""
    G = Grid(6, seed=34)
    scale = np.array([1e-160, 3e-161, 7e-162, 2e-162, 9e-163, 4e-163, 1.5e-163, 6e-164])
    src = np.c_[3 * scale, 4 * scale, 2.5 * scale]          # hh = 5 scale = rho: theta = pi/4 by libm
    obs = np.array([[0.0, 0.0, 2.5 * s] for s in scale])
    t_obs, t_src = unit(np.ones((8, 3))), unit(np.array([[0.3, -0.5, 0.8]] * 8))
    with np.errstate(divide="ignore", invalid="ignore"):  # off-diagonal pairs whose R1 underflows to 0
        ref = LibmReference(G, obs, t_obs, src, t_src, ground_z=0.0)
    for th_split in (HALF_PI / 2 - 1e-7, HALF_PI / 2 + 1e-7):
        got = G.proj(obs, t_obs, src, t_src, ground_z=0.0, th_split=th_split)
        with np.errstate(invalid="ignore"):
            want = ref(th_split=th_split)
        np.testing.assert_allclose(np.diag(got), np.diag(want), rtol=1e-12)
