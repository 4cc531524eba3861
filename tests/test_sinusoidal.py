"""Sinusoidal basis: the three-term field tensors (free space or image,
Fresnel dyad, extended thin-wire kernel), the fused Galerkin far fills with
their extended-kernel delta and fold into caller arrays, the stable
difference formulas shared with the razor-blade family, faces, refusals,
cancellation and threads."""
import ctypes
import functools
import os
import random
import shutil
import subprocess
import textwrap
import threading

import mpmath as mp
import numpy as np
import pytest

import _vantrics as v
from reference import assert_pinned, misaligned, outputs_over_thread_counts
from make_pins import sinusoidal_outputs
import sinusoidal_refs as R
import sinusoidal_pins as PINS
from sinusoidal_reference import dng, ek_end_form_fields, end_form_fields, fresnel
from test_frame import signature_args

K, ETA, A, H = R.K, R.ETA, R.A, R.H
EZ, EX = np.array([0.0, 0.0, 1.0]), np.array([1.0, 0.0, 0.0])
TENSORS = ["sinusoidal_field_tensor", "sinusoidal_field_tensor_refl", "sinusoidal_field_tensor_ek",
           "sinusoidal_field_tensor_ek_refl"]
FAR_FILLS = ["sinusoidal_galerkin_far_fill", "sinusoidal_galerkin_far_fill_ek"]


def rule(n):
    if n == 0:
        return np.zeros(0), np.zeros(0)
    return np.polynomial.legendre.leggauss(n)


def relerr(got, ref):
    return np.abs(np.asarray(got) - ref) / np.abs(ref)


def axis_rows(cases):
    """Two observer rows per (z, rho_axis, ...) case: tangent e_z (sees E_z)
    and tangent e_x (sees rpf E_rho, rpf = rho_axis / rho)."""
    oc = np.array([[c[1], 0.0, c[0]] for c in cases for _ in range(2)])
    ot = np.tile(np.array([EZ, EX]), (len(cases), 1))
    return oc, ot


ORIGIN_SRC = (np.zeros((1, 3)), EZ[None, :], np.array([R.SEG]))


# ---------------------------------------------------------------------------
# Stable difference formulas, through a probe library built from the shared
# header with the module's floating-point flags.

PROBE_SRC = r"""
#include "_stable_inline.h"
extern "C" {
double p_cos_minus_one(double y) { return stable_cos_minus_one(y); }
void p_expm1_neg_jkR(double kr, double ki, double R, double* re, double* im) {
    stable_expm1_neg_jkR(kr, ki, R, *re, *im);
}
double p_sqrt_diff(double u0, double u1, double r0, double r1) { return stable_sqrt_diff(u0, u1, r0, r1); }
double p_asinh_diff(double u0, double u1, double rho2, double r0, double r1) {
    return stable_asinh_diff(u0, u1, rho2, r0, r1);
}
}
"""


@pytest.fixture(scope="module")
def stable(tmp_path_factory):
    cxx = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
    if cxx is None:
        pytest.skip("no C++ compiler to build the probe of the stable formulas")
    d = tmp_path_factory.mktemp("stable_probe")
    (d / "probe.cpp").write_text(PROBE_SRC)
    src = os.path.join(os.path.dirname(__file__), os.pardir, "src")
    # The compiler runs without a sanitizer runtime the test process may preload.
    env = {k: x for k, x in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    subprocess.run([cxx, "-std=c++17", "-O3", "-mavx2", "-mfma", "-fno-math-errno", "-ffp-contract=off",
                    "-shared", "-fPIC", "-I", src, str(d / "probe.cpp"), "-o", str(d / "probe.so")],
                   check=True, capture_output=True, env=env)
    lib = ctypes.CDLL(str(d / "probe.so"))
    dbl = ctypes.c_double
    for name, n in (("p_cos_minus_one", 1), ("p_sqrt_diff", 4), ("p_asinh_diff", 5)):
        getattr(lib, name).restype = dbl
        getattr(lib, name).argtypes = [dbl] * n
    lib.p_expm1_neg_jkR.argtypes = [dbl] * 3 + [ctypes.POINTER(dbl)] * 2

    def expm1(kr, ki, R_):
        re, im = dbl(), dbl()
        lib.p_expm1_neg_jkR(kr, ki, R_, ctypes.byref(re), ctypes.byref(im))
        return re.value, im.value

    lib.expm1 = expm1
    return lib


def ulps(got, ref):
    ref = float(ref)
    return abs(got - ref) / np.spacing(abs(ref)) if ref != 0 else abs(got) / np.spacing(0.0)


@mp.workdps(60)
def test_stable_quoted_values(stable):
    z = stable.p_cos_minus_one(0.0)
    assert z == 0.0 and np.signbit(z)
    y = 1e-8
    assert np.cos(y) - 1 == 0.0
    assert ulps(stable.p_cos_minus_one(y), mp.cos(mp.mpf(y)) - 1) <= 1
    assert stable.expm1(0.0, 0.0, 1.0) == (0.0, -0.0) and np.signbit(stable.expm1(0.0, 0.0, 1.0)[1])
    re, im = stable.expm1(1.0, 0.0, 1e-9)
    ref = mp.exp(-1j * mp.mpf(1e-9)) - 1
    assert ulps(re, ref.real) <= 2 and ulps(im, ref.imag) <= 2
    assert abs(re + 5e-19) < 1e-30
    for u in (0.37, -2.5, 1e6):
        r = np.hypot(u, 0.3)
        assert stable.p_sqrt_diff(u, u, r, r) == 0.0
        assert stable.p_sqrt_diff(u, -u, r, r) == 0.0
        assert stable.p_asinh_diff(u, u, 0.09, r, r) == 0.0
    u0, u1 = -1e6, -1e6 + 1
    r0, r1 = np.hypot(u0, 1.0), np.hypot(u1, 1.0)
    ref = 1.0000004999998334e-06  # asinh(u1) - asinh(u0), correctly rounded
    # u + r cancels: the direct difference of logarithms keeps no digit of it
    # (0.0 with a correctly rounded hypot, 2e-4 with one a unit off)
    assert not abs(np.log(u1 + r1) - np.log(u0 + r0) - ref) < 0.5 * ref
    got = stable.p_asinh_diff(u0, u1, 1.0, r0, r1)
    assert abs(got - ref) <= 1.5 * np.spacing(1e-6)


# Arguments on both sides of the sign switch of stable_asinh_diff (u < 0
# rewrites u + r as rho^2 / (r - u)) and across the magnitudes where the
# direct forms cancel.
ASINH_CASES = [(-3.0, -2.999, 0.01), (-1e3, -1e3 + 1e-3, 1.0), (-0.2, 0.3, 0.5), (0.0, 0.4, 0.2),
               (-0.4, 0.0, 0.2), (2.0, 2.0001, 1e-3), (1e5, 1e5 + 1, 1.0), (-1e-12, 1e-12, 1e-6),
               (-7.0, 9.0, 1e-3)]


@pytest.mark.parametrize("u0,u1,rho", ASINH_CASES)
@mp.workdps(60)
def test_stable_distance_formulas_against_mpmath(stable, u0, u1, rho):
    r0, r1 = np.sqrt(u0 * u0 + rho * rho), np.sqrt(u1 * u1 + rho * rho)
    m0, m1, mr = mp.mpf(u0), mp.mpf(u1), mp.mpf(rho)
    ref = mp.asinh(m1 / mr) - mp.asinh(m0 / mr)
    # r0, r1 carry one rounding each: a few units of the last place.
    assert ulps(stable.p_asinh_diff(u0, u1, rho * rho, r0, r1), ref) <= 4
    ref = mp.sqrt(m1 * m1 + mr * mr) - mp.sqrt(m0 * m0 + mr * mr)
    if ref != 0:
        assert ulps(stable.p_sqrt_diff(u0, u1, r0, r1), ref) <= 4


# Reversed intervals (u1 < u0): p1/p0 can be tiny there, and a log1p of a
# value near -1 keeps none of its digits.  A negative segment length reaches
# the helper this way.
ASINH_REVERSED = [(0.5, -0.5, 1e-8), (1.0, -3.0, 1e-7), (2.0, 1.0, 1e-9), (-1.0, -2.0, 1e-6),
                  (3.0, -2.999, 0.01), (1e-3, -7.0, 1e-12), (-2.999, -3.0, 0.01)]


@pytest.mark.parametrize("u0,u1,rho", ASINH_REVERSED)
@mp.workdps(60)
def test_stable_asinh_diff_reversed_interval(stable, u0, u1, rho):
    r0, r1 = np.sqrt(u0 * u0 + rho * rho), np.sqrt(u1 * u1 + rho * rho)
    ref = mp.asinh(mp.mpf(u1) / mp.mpf(rho)) - mp.asinh(mp.mpf(u0) / mp.mpf(rho))
    got = stable.p_asinh_diff(u0, u1, rho * rho, r0, r1)
    assert ulps(got, ref) <= 4
    assert got == -stable.p_asinh_diff(u1, u0, rho * rho, r1, r0)


@pytest.mark.parametrize("name", TENSORS)
def test_tensor_negative_length_is_the_reversed_segment(name):
    """A negative seg_h runs the integrals from +|H| down to -|H|: every field
    is the negated field of the positive length (the constant term's exact
    1/R part reaches the asinh difference with its interval reversed)."""
    rng = np.random.default_rng(21)
    M, N = 6, 5
    oc, sc = rng.normal(size=(M, 3)), rng.normal(size=(N, 3))
    sc[0] = oc[0] + [1e-6, 0.0, 0.0]                   # an observer on a source axis: asinh of 1e-6 scale
    ot, st = rng.normal(size=(M, 3)), rng.normal(size=(N, 3))
    ot /= np.linalg.norm(ot, axis=1)[:, None]
    st /= np.linalg.norm(st, axis=1)[:, None]
    st[0] = [1.0, 0.0, 0.0]
    h = rng.uniform(0.05, 0.5, N)
    args = valid_args(name, M, N, 8)
    args.update(obs_centers=oc, obs_tangents=ot, src_centers=sc, src_tangents=st, seg_h=h, a=1e-9)
    if "_ek" in name:   # the gating codes follow the ends, which trade places: the same code at both
        args.update(ind1=np.array([0, 2, 1, 0, 2], np.int8), ind2=np.array([0, 2, 1, 0, 2], np.int8))
    fn = getattr(v, name)
    pos = fn(**args)
    neg = fn(**dict(args, seg_h=-h))
    for p, q in zip(pos, neg):
        np.testing.assert_allclose(q, -p, rtol=1e-12, atol=0)


@pytest.mark.parametrize("kr,ki,R_", [(1.0, 0.0, 1e-7), (2.0, -0.5, 1e-5), (3.0, -1e-3, 0.7), (6.0, -2.0, 3.0),
                                      (0.0, -1e-4, 1e-3), (1e-3, 0.0, 2e3), (5.0, 0.0, 0.6283)])
@mp.workdps(60)
def test_stable_exponential_formulas_against_mpmath(stable, kr, ki, R_):
    # from the rounded products k R, as the formula receives them: the test
    # is of the difference, not of the conditioning of sin(y) near y = pi
    a, y = mp.mpf(ki * R_), mp.mpf(kr * R_)
    ref = mp.exp(a) * (mp.cos(y) - 1j * mp.sin(y)) - 1
    re, im = stable.expm1(kr, ki, R_)
    assert abs(re - float(ref.real)) <= 4 * np.spacing(abs(float(ref.real))) + 4 * np.spacing(abs(float(ref.imag)))
    assert ulps(im, ref.imag) <= 4
    assert ulps(stable.p_cos_minus_one(kr * R_), mp.cos(y) - 1) <= 4


# ---------------------------------------------------------------------------
# Field tensors against direct quadrature (references from make_sinusoidal_refs.py).

def test_reference_derivative_ladder():
    """The references' (1/R d/dR)^n e^{-jkR}/R against mpmath.diff."""
    R0, k = mp.mpf("0.37"), mp.mpf(K)
    f = lambda r: mp.exp(-1j * k * r) / r  # noqa: E731
    d1 = lambda r: mp.diff(f, r) / r  # noqa: E731
    d2 = lambda r: mp.diff(d1, r) / r  # noqa: E731
    for n, g in ((1, d1), (2, d2)):
        assert abs(dng(n, R0, k) - g(R0)) < 1e-12 * abs(g(R0))


@pytest.fixture(scope="module")
def axis_tensors():
    oc, ot = axis_rows(R.AXIS_CASES)
    return {n: v.sinusoidal_field_tensor(oc, ot, *ORIGIN_SRC, A, K, ETA, *rule(n)) for n in (0, 32)}


# With the rule the constant term is exact only where (e^{-jkR} - 1)/R is
# smooth along the source: a kink of width rho sits at s = z when the
# observer is over the segment close to its axis, and Gauss converges only
# algebraically there (cases 1, 4 and 7: 1e-6 to 1e-10 with 32 nodes).
RULE_SMOOTH = {0, 2, 3, 5, 6}


def close(got, ref, tol, scale=0.0):
    """|got - ref| <= tol |ref|, or tol * scale where the reference is zero
    by symmetry."""
    return abs(got - ref) <= tol * max(abs(ref), scale)


@pytest.mark.parametrize("case", range(len(R.AXIS_CASES)))
def test_tensor_against_quadrature(axis_tensors, case):
    z, rax = R.AXIS_CASES[case]
    ref = R.AXIS_REFS[case]
    rpf = rax / np.hypot(rax, A)
    scale = abs(ref["cos"][0])
    for n_qp, P in axis_tensors.items():
        Pc, Ps, Pco = (p[2 * case:2 * case + 2, 0] for p in P)
        for got, term in ((Ps, "sin"), (Pco, "cos")):
            assert close(got[0], ref[term][0], 1e-12, scale), term
            if rax:
                assert close(got[1], rpf * ref[term][1], 1e-12), term
        if rax:
            assert close(Pc[1], rpf * ref["const"][1], 1e-12)
        if n_qp == 0:
            # No rule: the exact integral of 1/R and the end terms alone.
            assert close(Pc[0], ref["const:inv_r"][0], 1e-12)
        else:
            assert close(Pc[0], ref["const"][0], 1e-12 if case in RULE_SMOOTH else 1e-5)


# ---------------------------------------------------------------------------
# End differences.  The sine column of a far pair is the difference of two
# end terms that agree to (H/R)^2, and the radial fields of an observer near
# the axis beyond an end the difference of terms that agree to (rho/R)^2.
# The references are the same closed forms with 60 digits (at most 22 lost).  The kernel
# forms the phase k R from its own rounded R, which carries eps k R of
# rounding whatever the formula: the tolerance allows that much.

@functools.lru_cache(maxsize=None)
def end_ref(z, rho, H, k, term):
    """The references are shared by the four kernels."""
    return end_form_fields(z, rho, H, k, ETA, term, dps=60)


def end_tol(tol, r, k):
    return tol + 4 * np.finfo(float).eps * k * r


FAR_HR = [1.0, 0.3, 0.1, 1e-2, 1e-3, 1e-4, 1e-5]
FAR_KH = [1e-8, 1e-4, 1e-2, 1.0, 50.0]
FAR_ANG = [0.3, 1.3, 2.0, 3.0]


def far_cases():
    out = []
    for hr in FAR_HR:
        for kh in FAR_KH:
            if kh / hr > 1e4:   # kR beyond 1e4: the phase's own rounding passes 1e-12
                continue
            out.append((hr, kh))
    return out


def on_axis_source(name, oc, ot, H, k, a):
    """One source of half length H on the z axis through `name` (tensors:
    rows as given; far fills: one test segment per row, weight 1)."""
    src = (np.zeros((1, 3)), EZ[None, :])
    x, w = rule(8)
    M = len(oc)
    if name.startswith("sinusoidal_galerkin"):
        extra = (np.zeros(1), np.full(M, -1), np.zeros(1, np.int64), *rule(6)) if "_ek" in name else ()
        res = getattr(v, name)(oc, ot, np.full(M, a), *src, np.array([H]), k, ETA, x, w,
                               np.ones((M, 1), complex), np.arange(M + 1), *extra)
        return res[0][:, 0], res[1][:, 0], res[2][:, 0]
    extra = (np.zeros(1), np.zeros(1, np.int8), np.zeros(1, np.int8)) if "_ek" in name else ()
    if "refl" in name:
        pytest.skip("the dyad projection of the same fields")
    res = getattr(v, name)(oc, ot, *src, np.array([2 * H]), a, k, ETA, x, w, *extra)
    return res[0][:, 0], res[1][:, 0], res[2][:, 0]


ALL_KERNELS = ["sinusoidal_field_tensor", "sinusoidal_field_tensor_ek"] + FAR_FILLS


@pytest.mark.parametrize("name", ALL_KERNELS)
@pytest.mark.parametrize("hr,kh", far_cases())
def test_sine_column_of_far_pairs(name, hr, kh):
    """Phi_sin / contrib_sin to 1e-13 from H/R = 1 down to 1e-5 and kH from
    1e-8 to 50 (the extended kernel with src_a = 0)."""
    k = 2.0
    H = kh / k
    r = H / hr
    cases = [(r * np.cos(t), r * np.sin(t)) for t in FAR_ANG]
    oc, ot = axis_rows(cases)
    got = on_axis_source(name, oc, ot, H, k, 0.0)[1]
    for j, (z, rho) in enumerate(cases):
        ez, er = end_ref(z, rho, H, k, "sin")
        tol = end_tol(1e-13, r, k)
        assert relerr(got[2 * j], ez) < tol, (j, "z")
        assert relerr(got[2 * j + 1], er) < tol, (j, "rho")


# (z, rho_axis, H, k, a): observers beyond an end close to the axis (the
# quoted collinear cases first), on both sides.
NEAR_AXIS = [(0.5, 1e-5, 0.1, 10.0, 1e-6), (1.0, 1e-3, 0.1, 10.0, 1e-4), (-0.5, 1e-5, 0.1, 10.0, 1e-6),
             (0.13, 1e-7, 0.1, 2.0, 1e-8), (-3.0, 1e-4, 0.05, 40.0, 1e-5), (0.2, 1e-6, 0.1, 1e-3, 0.0),
             (7.0, 2e-6, 0.3, 0.5, 1e-6)]


@pytest.mark.parametrize("name", ALL_KERNELS)
@pytest.mark.parametrize("case", NEAR_AXIS)
def test_radial_fields_near_the_axis_beyond_an_end(name, case):
    """The radial sine and cosine fields (and the far fills' cos(ks) - 1) to
    1e-12 where their end terms agree to (rho/R)^2."""
    z, rax, H, k, a = case
    oc = np.array([[rax, 0.0, z]])
    got = on_axis_source(name, oc, EX[None, :], H, k, a)
    rho = np.sqrt(rax * rax + a * a)
    rpf = rax / rho
    third = "cosm1" if name.startswith("sinusoidal_galerkin") else "cos"
    for X, term in ((1, "sin"), (2, third)):
        want = rpf * end_ref(z, rho, H, k, term)[1]
        assert relerr(got[X][0], want) < 1e-12, term


# The constant column (all four kernels), the tensors' cosine and the far
# fills' cos(ks) - 1 on far and near-axial pairs: the same sweep as the sine
# column's, on the axis beyond either end (rho = the wire radius) and off it,
# inside and beyond the span; references from make_sinusoidal_refs.py.  H/r = 1
# (an observer on an end plane or beside an end) and kH = 50 are not in it:
# there the caller's 8-node rule, not the formula, sets the constant term's
# accuracy (the rule's own node roundings, eps (kH)^2 kR, at kH = 50).

def fs_cases():
    out = []
    for hr in R.FS_HR:
        for kh in R.FS_KH:
            if kh / hr > 1e4:
                continue
            Hs = kh / R.FS_K
            r = Hs / hr
            out.append((hr, kh, Hs, [(r * np.cos(t), r * np.sin(t)) for t in R.FS_ANG]))
    return out


@pytest.mark.parametrize("name", ALL_KERNELS)
@pytest.mark.parametrize("icase", range(len(R.FS_REFS)))
def test_constant_and_cos_columns_of_far_pairs(name, icase):
    """Each column within 1e-13 + 4 eps kR of the 60-digit reference.  The far
    fills' axial cos(ks) - 1 on the axis of a far pair from kH = 0.1 gets a
    further 8 eps kR: there the field (no radiation along the axis) is kR
    times below its end and rule terms, each rounded to a few eps (the rule's
    nodes and weights, rounded to doubles, among them).  No loss of eps R/H
    is allowed: at kH = 1e-4 and H/r = 1e-5 that would be 1e5 eps."""
    hr, kh, Hs, pos = fs_cases()[icase]
    k, a = R.FS_K, R.FS_RADIUS * Hs
    oc, ot = axis_rows(pos)
    got = on_axis_source(name, oc, ot, Hs, k, a)
    far = name.startswith("sinusoidal_galerkin")
    for j, (z, rx) in enumerate(pos):
        ref = R.FS_REFS[icase][j]
        r = np.hypot(z, rx)
        tol = end_tol(1e-13, r, k)
        rpf = rx / np.hypot(rx, a)
        cos = ref["cosm1"] if far else tuple(p + q for p, q in zip(ref["cosm1"], ref["const"]))
        extra = 8 * np.finfo(float).eps * k * r if far and kh >= 0.1 and abs(rx) < 1e-12 * r else 0.0
        for X, want, extra in ((0, ref["const"], 0.0), (2, cos, extra)):
            assert relerr(got[X][2 * j], want[0]) < tol + extra, (j, X, "z")
            if abs(rx) > 1e-12 * r:
                assert relerr(got[X][2 * j + 1], rpf * want[1]) < tol, (j, X, "rho")


# (z, rho_axis, H, k, a): observers over the span close to the axis, where
# the far fill's radial cos(ks) - 1 has the denominator dz1 dz2 + rho^2 + r1 r2
# with dz1 dz2 < 0.
FF_INSIDE = [(0.03, 3e-8, 0.1, 10.0, 1e-7), (0.03, 1e-6, 0.1, 10.0, 1e-7), (-0.05, 1e-7, 0.1, 2.0, 1e-8),
             (0.09, 1e-5, 0.1, 0.5, 1e-6), (0.01, 2e-7, 0.05, 40.0, 1e-7)]


@pytest.mark.parametrize("name", FAR_FILLS)
@pytest.mark.parametrize("case", FF_INSIDE)
def test_far_fill_radial_cos_minus_one_inside_the_span(name, case):
    z, rax, H, k, a = case
    oc = np.array([[rax, 0.0, z]])
    got = on_axis_source(name, oc, EX[None, :], H, k, a)[2][0]
    rho = np.hypot(rax, a)
    want = rax / rho * end_ref(z, rho, H, k, "cosm1")[1]
    assert relerr(got, want) < 1e-13


# Observers inside the source conductor (rhx < src_a): (z, rho_axis, H, a,
# src_a, k, codes).  The quoted one first (codes 2, 2: the plain kernel at
# rhx at both ends), then mixed codes over and beyond the span, far
# collinear pairs (z/H = 1e4 and 2000) and a pair beside the axis; then far
# near-collinear pairs with a radial projection and both ends extended (z/H
# 1e4, 2000, 300: their end terms cancel to (H/R)^2 and beyond), a point
# beside the centre and one on an end plane, a conductor thicker than the
# segment, and observers just beyond an end (|z| - H = 0.005 H) with the
# extended end near, at kH 0.03 and 1e-6, where an extended end's kernel less
# the plain one is nearly the plain one negated.
EK_INSIDE = [(3.0, 1e-9, 0.1, 1e-5, 3e-5, 1e-7, (2, 2)), (3.0, 1e-9, 0.1, 1e-5, 3e-5, 10.0, (2, 2)),
             (3.0, 1e-9, 0.1, 1e-5, 3e-5, 1e-3, (1, 2)), (0.05, 1e-9, 0.1, 1e-5, 3e-5, 1e-7, (2, 0)),
             (0.5, 1e-6, 0.1, 1e-5, 3e-5, 1e-7, (1, 2)), (-0.09, 1e-7, 0.1, 1e-6, 1e-4, 1e-3, (2, 0)),
             (500.0, 0.0, 0.05, 1e-4, 1e-3, 2e-3, (0, 0)), (100.0, 0.0, 0.05, 1e-4, 1e-3, 1.0, (1, 1)),
             (100.0, 0.0, 0.05, 1e-4, 1e-3, 10.0, (0, 2)), (0.3, 2e-4, 0.05, 1e-4, 1e-3, 1.0, (0, 0)),
             (0.02, 5e-4, 0.05, 1e-3, 3e-3, 1e-3, (1, 2)),
             (5.0, 3e-5, 5e-4, 1e-4, 3e-4, 0.2, (0, 0)), (5.0, 0.0, 5e-4, 1e-4, 1e-3, 0.2, (0, 0)),
             (-1.0, 2e-5, 5e-4, 1e-4, 1e-3, 2.0, (0, 1)), (0.15, 3e-5, 5e-4, 1e-4, 3e-4, 600.0, (1, 1)),
             (5.0, 1e-4, 5e-4, 1e-4, 3e-4, 20.0, (1, 2)), (-5.0, 1e-4, 5e-4, 1e-4, 3e-4, 20.0, (1, 2)),
             (1e-4, 2e-4, 5e-4, 1e-4, 1e-3, 20.0, (1, 1)), (-5e-4, 2e-4, 5e-4, 1e-4, 1e-3, 200.0, (0, 0)),
             (2e-3, 5e-4, 5e-4, 3e-4, 1e-3, 6000.0, (1, 0)),
             (0.1005, 3.6055512754639896e-4, 0.1, 1e-3, 0.03, 0.3, (1, 1)),
             (0.1005, 3.6055512754639896e-4, 0.1, 1e-3, 0.03, 0.3, (2, 1)),
             (-0.1005, 3.6055512754639896e-4, 0.1, 1e-3, 0.03, 0.3, (1, 2)),
             (0.1005, 3.2e-4, 0.1, 1e-3, 0.031, 1e-5, (1, 1)), (-0.1005, 3.2e-4, 0.1, 1e-3, 0.031, 1e-5, (1, 2))]


@pytest.mark.parametrize("case", EK_INSIDE)
def test_ek_inside_the_conductor(case):
    """The three columns, axial and radial, against the end forms in 60
    digits, to 1e-13 + 4 eps kR.  The constant's axial field only beyond the
    span, with a 48-node rule and the integral by quadrature: over the span
    the rule, not the kernel, sets its accuracy."""
    z, rax, H, a, sa, k, codes = case
    oc = np.array([[rax, 0.0, z], [rax, 0.0, z]])
    ot = np.array([EZ, EX])
    beyond = abs(z) >= H
    x, w = rule(48 if beyond else 8)
    got = v.sinusoidal_field_tensor_ek(oc, ot, *ORIGIN_SRC[:2], np.array([2 * H]), a, k, ETA, x, w,
                                       np.array([sa]), np.array([codes[0]], np.int8),
                                       np.array([codes[1]], np.int8))
    rhx = np.hypot(rax, a)
    assert rhx < sa
    ref = ek_end_form_fields(z, rhx, H, k, ETA, sa, codes[0] != 2, codes[1] != 2, integral=beyond)
    r = np.hypot(z, rax)
    tol = end_tol(1e-13, r, k)
    for X, term in ((0, "const"), (1, "sin"), (2, "cos")):
        if ref[term][0] is not None:
            assert relerr(got[X][0, 0], ref[term][0]) < tol, (term, "z")
    if rax:
        rpf = rax / rhx
        for X, term in ((0, "const"), (1, "sin"), (2, "cos")):
            assert relerr(got[X][1, 0], rpf * ref[term][1]) < tol, (term, "rho")
    if codes == (2, 2):
        plain = v.sinusoidal_field_tensor(oc, ot, *ORIGIN_SRC[:2], np.array([2 * H]), a, k, ETA, x, w)
        for X in (1, 2):
            np.testing.assert_allclose(got[X], plain[X], rtol=1e-15, atol=0)


def limit_fields(z, rho, k, two_h):
    """(E_z, E_rho) of a constant current on a segment of length two_h -> 0 at
    (z, rho): two_h times the integrand at s = 0."""
    z, rho, k = mp.mpf(z), mp.mpf(rho), mp.mpf(k)
    p = mp.mpf(ETA) / (4 * mp.pi * k)
    R0 = mp.sqrt(z * z + rho * rho)
    d1, d2 = dng(1, R0, k), dng(2, R0, k)
    return (complex(-1j * p * two_h * (k * k * dng(0, R0, k) + d1 + z * z * d2)),
            complex(-1j * p * two_h * z * rho * d2))


@pytest.mark.parametrize("name", TENSORS + FAR_FILLS)
@pytest.mark.parametrize("seg", [0.0, 1e-300, 4e-310])
def test_zero_and_tiny_lengths(name, seg):
    """A zero length gives the empty integral's zero fields; a tiny one the
    closed forms' limits: the constant and the cosine column 2H times the
    integrand at the centre, the sine column (order H^3) and the far fills'
    cos(ks) - 1 zero or negligible.  Observers at the source centre's side,
    on its axis and off it.  A subnormal length gives subnormal products,
    which keep fewer digits (1e-6 asked)."""
    rng = np.random.default_rng(5)
    oc = np.vstack([rng.normal(size=(3, 3)), [[1e-4, 0, 2e-3], [0.0, 0, 0.3]]])
    ot = np.vstack([rng.normal(size=(3, 3)), [EX, EZ]])
    ot /= np.linalg.norm(ot, axis=1)[:, None]
    k, a = 2.0, 1e-3
    args = valid_args(name, M=len(oc), N=1) if name in TENSORS else None
    if name in TENSORS:
        args.update(obs_centers=oc, obs_tangents=ot, src_centers=np.zeros((1, 3)), src_tangents=EZ[None, :],
                    seg_h=np.array([seg]), a=a, k=k)
        if "_ek" in name:   # extended at both ends, without a source radius: the plain kernel's limit
            args.update(src_a=np.zeros(1), ind1=np.zeros(1, np.int8), ind2=np.zeros(1, np.int8))
        if "refl" in name:
            args.update({t: args[t][:, :1] for t in ("cos_th", "px", "py", "tm_p", "tn_p")})
        res = getattr(v, name)(**args)
        cols = [c[:, 0] for c in res]
    else:
        cols = list(on_axis_source(name, oc, ot, seg / 2, k, a))
    assert all(np.all(np.isfinite(c)) for c in cols)
    two_h = 0.5 * seg * 2 if name in TENSORS else seg / 2 * 2
    if two_h == 0.0:
        assert all(np.all(c == 0) for c in cols)
        return
    if "refl" in name:
        return   # the dyad of the same finite fields
    tol = 1e-12 if seg > 1e-300 else 1e-6
    for i, (c, t) in enumerate(zip(oc, ot)):
        z, rax = c[2], np.hypot(c[0], c[1])
        rho = np.hypot(rax, a)
        ez, er = limit_fields(z, rho, k, two_h)
        want = t[2] * ez + (t[0] * c[0] + t[1] * c[1]) / rho * er
        assert relerr(cols[0][i], want) < tol, i
        assert abs(cols[1][i]) <= tol * abs(want), i
        if name.startswith("sinusoidal_galerkin"):
            assert abs(cols[2][i]) <= tol * abs(want), i
        else:
            assert relerr(cols[2][i], want) < tol, i


def test_ek_without_source_radius_is_the_plain_tensor():
    """src_a = 0: every entry within a few units of the last place of the
    plain tensor, far pairs, near pairs and self terms alike, whatever the
    gating codes."""
    rng = np.random.default_rng(31)
    M, N = 40, 37
    oc, sc = rng.normal(size=(M, 3)), rng.normal(size=(N, 3))
    sc[:4] = oc[:4] + 0.01 * rng.normal(size=(4, 3))
    ot, st = rng.normal(size=(M, 3)), rng.normal(size=(N, 3))
    ot /= np.linalg.norm(ot, axis=1)[:, None]
    st /= np.linalg.norm(st, axis=1)[:, None]
    h = 10 ** rng.uniform(-5, -0.3, N)
    x, w = rule(8)
    i1 = rng.integers(0, 3, N).astype(np.int8)
    plain = v.sinusoidal_field_tensor(oc, ot, sc, st, h, 1e-3, 3.0, ETA, x, w)
    ek = v.sinusoidal_field_tensor_ek(oc, ot, sc, st, h, 1e-3, 3.0, ETA, x, w, np.zeros(N), i1, i1[::-1].copy())
    for e, p in zip(ek, plain):
        assert np.all(np.abs(e - p) <= 4 * np.finfo(float).eps * np.abs(p))


def test_tensor_oblique_projection():
    """A tilted source and observers with arbitrary tangents: the projection
    td E_z + rpf E_rho, rpf divided by the regularised rho."""
    rng = np.random.default_rng(5)
    ot = rng.normal(size=(3, 3))
    ot /= np.linalg.norm(ot, axis=1)[:, None]
    res = v.sinusoidal_field_tensor(R.OBL_OBS, ot, R.OBL_SRC_C[None], R.OBL_SRC_T[None], np.array([R.OBL_SEG]),
                                    A, K, ETA, *rule(32))
    res0 = v.sinusoidal_field_tensor(R.OBL_OBS, ot, R.OBL_SRC_C[None], R.OBL_SRC_T[None],
                                     np.array([R.OBL_SEG]), A, K, ETA, *rule(0))
    for i, (o, t, ref) in enumerate(zip(R.OBL_OBS, ot, R.OBL_REFS)):
        rv = o - R.OBL_SRC_C
        zc = rv @ R.OBL_SRC_T
        rho_v = rv - zc * R.OBL_SRC_T
        td, rpf = t @ R.OBL_SRC_T, (t @ rho_v) / np.sqrt(rho_v @ rho_v + A * A)
        for arr, term in ((res[0], "const"), (res[1], "sin"), (res[2], "cos"), (res0[0], "const:inv_r")):
            want = td * ref[term][0] + rpf * ref[term][1]
            assert relerr(arr[i, 0], want) < 1e-12, term


def test_tensor_same_arrays_and_empty_rule():
    """Observers = sources: self terms with rho = a, z = 0, rpf = 0, finite;
    an empty rule leaves the constant term its exact 1/R part."""
    rng = np.random.default_rng(3)
    c = rng.normal(size=(6, 3))
    t = rng.normal(size=(6, 3))
    t /= np.linalg.norm(t, axis=1)[:, None]
    h = rng.uniform(0.05, 0.2, 6)
    for n in (0, 5):
        out = v.sinusoidal_field_tensor(c, t, c, t, h, A, K, ETA, *rule(n))
        for arr in out:
            assert arr.shape == (6, 6) and arr.dtype == np.complex128 and arr.flags.c_contiguous
            assert np.all(np.isfinite(arr))
    # the self term: observer at the centre, on the axis (case 7's geometry)
    d = v.sinusoidal_field_tensor(c[:1] * 0, EZ[None], *ORIGIN_SRC, A, K, ETA, *rule(0))
    ref = R.AXIS_REFS[7]
    for arr, term in zip(d, ("const:inv_r", "sin", "cos")):
        assert close(arr[0, 0], ref[term][0], 1e-12, abs(ref["cos"][0]))


# ---------------------------------------------------------------------------
# Fresnel dyad.  The tensors are linear in the observer tangent, so three
# calls with tangents e_x, e_y, e_z give the Cartesian field vector E, from
# which NumPy builds rho_v (t_m.E) - (rho_v + rho_h)(t_m.p)(E.p).

def ground_problem(seed=11, M=5, N=4):
    rng = np.random.default_rng(seed)
    oc = rng.uniform(-1, 1, (M, 3))
    oc[:, 2] = rng.uniform(0.05, 0.5, M)
    ot = rng.normal(size=(M, 3))
    ot /= np.linalg.norm(ot, axis=1)[:, None]
    sc = rng.uniform(-1, 1, (N, 3))
    sc[:, 2] = -rng.uniform(0.05, 0.5, N)             # mirrored sources below the plane
    st = rng.normal(size=(N, 3))
    st /= np.linalg.norm(st, axis=1)[:, None]
    seg = rng.uniform(0.05, 0.2, N)
    phi = rng.uniform(0, 2 * np.pi, (M, N))
    px, py = np.cos(phi), np.sin(phi)
    cos_th = rng.uniform(0.05, 1.0, (M, N))
    tm_p = ot[:, 0, None] * px + ot[:, 1, None] * py
    tn_p = st[None, :, 0] * px + st[None, :, 1] * py
    ek = (rng.uniform(1e-3, 4e-3, N), rng.integers(0, 3, N).astype(np.int8), rng.integers(0, 3, N).astype(np.int8))
    return oc, ot, sc, st, seg, (cos_th, px, py, tm_p, tn_p), ek


def cartesian(fn, oc, sc, st, seg, rest):
    M = len(oc)
    return [fn(oc, np.tile(e, (M, 1)), sc, st, seg, A, K, ETA, *rule(6), *rest) for e in np.eye(3)]


@pytest.mark.parametrize("ek", [False, True])
def test_refl_against_numpy_dyad(ek):
    oc, ot, sc, st, seg, tabs, ekt = ground_problem()
    eps_t = 12.0 - 3.5j
    extra = ekt if ek else ()
    plain = v.sinusoidal_field_tensor_ek if ek else v.sinusoidal_field_tensor
    refl = v.sinusoidal_field_tensor_ek_refl if ek else v.sinusoidal_field_tensor_refl
    E = cartesian(plain, oc, sc, st, seg, extra)
    got = refl(oc, ot, sc, st, seg, A, K, ETA, *rule(6), *extra, *tabs, eps_t)
    cos_th, px, py, tm_p, _ = tabs
    rv, rh = fresnel(eps_t, cos_th)
    for X in range(3):
        Ex, Ey, Ez = (E[i][X] for i in range(3))
        tE = ot[:, 0, None] * Ex + ot[:, 1, None] * Ey + ot[:, 2, None] * Ez
        want = rv * tE - (rv + rh) * tm_p * (px * Ex + py * Ey)
        np.testing.assert_allclose(got[X], want, rtol=1e-12, atol=1e-12 * np.abs(want).max())


@pytest.mark.parametrize("limit", ["perfect", "no_ground", "normal"])
def test_refl_limits(limit):
    oc, ot, sc, st, seg, tabs, _ = ground_problem(seed=12)
    tabs = list(tabs)
    plain = v.sinusoidal_field_tensor(oc, ot, sc, st, seg, A, K, ETA, *rule(6))
    if limit == "perfect":         # rho_v -> 1, rho_h -> -1: the plain projection
        got = v.sinusoidal_field_tensor_refl(oc, ot, sc, st, seg, A, K, ETA, *rule(6), *tabs, 1e16 + 0j)
        for g, p in zip(got, plain):
            np.testing.assert_allclose(g, p, rtol=1e-6, atol=1e-6 * np.abs(p).max())
    elif limit == "no_ground":     # eps_t = 1: no reflection at all
        got = v.sinusoidal_field_tensor_refl(oc, ot, sc, st, seg, A, K, ETA, *rule(6), *tabs, 1.0 + 0j)
        for g, p in zip(got, plain):
            assert np.abs(g).max() < 1e-14 * np.abs(p).max()
    else:                          # normal incidence: rho_h = -rho_v, entry = rho_v * plain
        tabs[0] = np.ones_like(tabs[0])
        eps_t = 7.0 - 2.0j
        got = v.sinusoidal_field_tensor_refl(oc, ot, sc, st, seg, A, K, ETA, *rule(6), *tabs, eps_t)
        rv = fresnel(eps_t, 1.0)[0]
        for g, p in zip(got, plain):
            np.testing.assert_allclose(g, rv * p, rtol=1e-13, atol=1e-13 * np.abs(p).max())


# ---------------------------------------------------------------------------
# Extended thin-wire kernel.

def ek_problem(cases=R.EK_CASES):
    oc, ot = axis_rows(cases)
    n = len(cases)
    src = (np.zeros((n, 3)), np.tile(EZ, (n, 1)), np.full(n, R.SEG))
    sa = np.array([c[2] for c in cases])
    return oc, ot, src, sa


def ek_call(oc, ot, src, sa, i1, i2, n_qp=8, a=A):
    n = len(sa)
    i1 = np.broadcast_to(np.asarray(i1), (n,)).astype(np.int8)
    i2 = np.broadcast_to(np.asarray(i2), (n,)).astype(np.int8)
    return v.sinusoidal_field_tensor_ek(oc, ot, *src, a, K, ETA, *rule(n_qp), sa, i1, i2)


def test_ek_against_quadrature_of_two_radius_kernel():
    """Sine, cosine and every radial field against quadrature of the
    extended kernel, both ends extended; rows inside a conductor take the
    swapped radii, the other rows of the same source the unswapped ones."""
    oc, ot, src, sa = ek_problem()
    P = ek_call(oc, ot, src, sa, 0, 1)
    for i, ((z, rax, s_a), ref) in enumerate(zip(R.EK_CASES, R.EK_REFS)):
        rhx = np.hypot(rax, A)
        rpf = rax / rhx
        for X, term in ((1, "sin"), (2, "cos")):
            assert relerr(P[X][2 * i, i], ref[term][0]) < 1e-12, (i, term)
        if rax:
            for X, term in ((0, "const"), (1, "sin"), (2, "cos")):
                assert relerr(P[X][2 * i + 1, i], rpf * ref[term][1]) < 1e-12, (i, term)


def test_ek_gating_codes():
    oc, ot, src, sa = ek_problem()
    ext = ek_call(oc, ot, src, sa, 0, 0)
    red = ek_call(oc, ot, src, sa, 2, 2)
    for codes in [(1, 1), (0, 1), (1, 0), (5, -3), (-128, 127)]:
        for g, e in zip(ek_call(oc, ot, src, sa, *codes), ext):   # any code but 2 extends
            np.testing.assert_array_equal(g, e)
    # Reduced at both ends with src_a <= rhx: the plain kernel at rhx for every
    # field but the constant term's axial part (checked in test_ek_limits).
    plain = v.sinusoidal_field_tensor(oc, ot, *src, A, K, ETA, *rule(8))
    outside = np.array([c[2] <= np.hypot(c[1], A) for c in R.EK_CASES])
    cols = np.flatnonzero(outside)
    # (other end-term formulas of the same closed forms: rounding only)
    for X in (1, 2):
        np.testing.assert_allclose(red[X][:, cols], plain[X][:, cols], rtol=1e-12)
    np.testing.assert_allclose(red[0][1::2, cols], plain[0][1::2, cols], rtol=1e-12)
    # Mixed codes: each end keeps its own form and distance, so the two mixed
    # layouts add up to the extended plus the reduced layout.
    m12 = ek_call(oc, ot, src, sa, 1, 2)
    m21 = ek_call(oc, ot, src, sa, 2, 1)
    for X in range(3):
        scale = np.abs(ext[X]).max()
        np.testing.assert_allclose(m12[X] + m21[X], ext[X] + red[X], rtol=1e-12, atol=1e-13 * scale)
        assert not np.allclose(m12[X], ext[X], rtol=1e-9) and not np.allclose(m12[X], red[X], rtol=1e-9)
    # A wider integer table is cast to int8 before the gating test.
    n = len(sa)
    wide = v.sinusoidal_field_tensor_ek(oc, ot, *src, A, K, ETA, *rule(8), sa, np.full(n, 1, np.int64),
                                        np.full(n, 2, np.int64))
    for g, e in zip(wide, m12):
        np.testing.assert_array_equal(g, e)


def test_ek_limits():
    """The constant term's axial field, an approximation by design, through
    its two limits: no source radius, and reduced ends outside the conductor."""
    oc, ot, sc, st, seg, _, (sa, i1, i2) = ground_problem(seed=8, M=6, N=5)
    sc[:, 2] *= -1
    plain = v.sinusoidal_field_tensor(oc, ot, sc, st, seg, A, K, ETA, *rule(8))
    zero = v.sinusoidal_field_tensor_ek(oc, ot, sc, st, seg, A, K, ETA, *rule(8), np.zeros(5), i1, i2)
    for z, p in zip(zero, plain):
        np.testing.assert_allclose(z, p, rtol=2e-15, atol=1e-15 * np.abs(p).max())
    # Reduced ends and src_a <= rhx: only k^2 int G of the axial constant
    # field changes, by the factor 1 - (k src_a)^2 / 4.
    zl, rl = R.EK_LIMIT_CASE
    s_a = 0.004
    beta = (K * s_a) ** 2 / 4
    oc1 = np.array([[rl, 0.0, zl]])
    two = np.array([2], np.int8)
    e = v.sinusoidal_field_tensor_ek(oc1, EZ[None], *ORIGIN_SRC, A, K, ETA, *rule(32), np.array([s_a]), two, two)
    p = v.sinusoidal_field_tensor(oc1, EZ[None], *ORIGIN_SRC, A, K, ETA, *rule(32))
    want = 1j * ETA / (4 * np.pi * K) * beta * K**2 * R.EK_LIMIT_INT_G
    assert relerr(e[0][0, 0] - p[0][0, 0], want) < 1e-10
    for X in (1, 2):
        assert relerr(e[X][0, 0], p[X][0, 0]) < 1e-12


def test_ek_equal_radii_not_swapped():
    """rhx == src_a exactly takes the unswapped formulas (rh == b): the
    swapped ones would give another radial field inside the conductor."""
    case = R.EK_CASES[4]
    assert case[2] == A and case[1] == 0.0
    oc = np.array([[1e-12, 0.0, case[0]], [0.0, 0.0, case[0]]])
    P = v.sinusoidal_field_tensor_ek(oc, np.array([EZ, EZ]), *ORIGIN_SRC, A, K, ETA, *rule(8), np.array([A]),
                                     np.zeros(1, np.int8), np.zeros(1, np.int8))
    ref = R.EK_REFS[4]
    for X, term in ((1, "sin"), (2, "cos")):
        assert relerr(P[X][1, 0], ref[term][0]) < 1e-12
        assert relerr(P[X][0, 0], ref[term][0]) < 1e-9      # a hair off the axis: continuous


# ---------------------------------------------------------------------------
# Faces, refusals, cancellation, threads.

FACE = "obs_centers obs_tangents src_centers src_tangents seg_h a k eta gl_t gl_w"
FACES = {
    "sinusoidal_field_tensor": f"{FACE} cancel_flag=0",
    "sinusoidal_field_tensor_refl": f"{FACE} cos_th px py tm_p tn_p eps_t cancel_flag=0",
    "sinusoidal_field_tensor_ek": f"{FACE} src_a ind1 ind2 cancel_flag=0",
    "sinusoidal_field_tensor_ek_refl": f"{FACE} src_a ind1 ind2 cos_th px py tm_p tn_p eps_t cancel_flag=0",
}


FAR = "obs_centers obs_tangents obs_radius src_centers src_tangents src_hh k eta gl_t gl_w w_entry starts"
FOLD = "cancel_flag=0 out=None scale=(1+0j)"
FACES.update({
    "sinusoidal_galerkin_far_fill": f"{FAR} {FOLD}",
    "sinusoidal_galerkin_far_fill_ek": f"{FAR} src_a group_obs group_src ek_gx ek_gw {FOLD}",
})


def test_registration():
    assert v.ek_ira_per_pair is True
    names = [n for n in vars(v) if n == "ek_ira_per_pair" or n.startswith("sinusoidal_")]
    assert names == ["ek_ira_per_pair"] + TENSORS + FAR_FILLS


@pytest.mark.parametrize("name", TENSORS + FAR_FILLS)
def test_faces(name):
    fn = getattr(v, name)
    assert signature_args(fn) == FACES[name]
    doc = fn.__doc__.split("\n", 1)
    assert len(doc) == 2 and len(doc[1].strip()) > 200


def valid_args(name, M=3, N=2, n_qp=4):
    rng = np.random.default_rng(1)
    a = dict(obs_centers=rng.normal(size=(M, 3)), obs_tangents=rng.normal(size=(M, 3)),
             src_centers=rng.normal(size=(N, 3)), src_tangents=rng.normal(size=(N, 3)),
             seg_h=rng.uniform(0.1, 0.2, N), a=A, k=K, eta=ETA, gl_t=rule(n_qp)[0], gl_w=rule(n_qp)[1])
    if "_ek" in name:
        a.update(src_a=np.full(N, 2e-3), ind1=np.zeros(N, np.int8), ind2=np.full(N, 2, np.int8))
    if "refl" in name:
        a.update(cos_th=rng.uniform(0.1, 1, (M, N)), px=np.ones((M, N)), py=np.zeros((M, N)),
                 tm_p=rng.normal(size=(M, N)), tn_p=rng.normal(size=(M, N)), eps_t=10 - 1j)
    return a


@pytest.mark.parametrize("name", TENSORS)
def test_keywords_reach_the_same_parameters(name):
    a = valid_args(name)
    fn = getattr(v, name)
    pos = fn(*a.values())
    items = list(a.items())
    random.Random(4).shuffle(items)
    kw = fn(**dict(items))
    for p, q in zip(pos, kw):
        np.testing.assert_array_equal(p, q)
    if "refl" in name:
        a["py_"] = a.pop("py")
        with pytest.raises(TypeError):
            fn(**a)


def _set(**kw):
    return lambda a: a.update(kw)


SRC_MSG = "src arrays must all have matching N"
EK_SRC_MSG = "src arrays (centers, tangents, seg_h, src_a, ind1, ind2) must all have matching N"
REFL_MSG = "refl tables must all have shape (M_obs, N_src)"
SHAPE_MSG = "center/tangent arrays must have shape (N, 3)"
GL_MSG = "gl_t and gl_w must have matching length"

P_, R_, E_, ER_ = TENSORS
ALL, EKS, REFLS = set(TENSORS), {E_, ER_}, {R_, ER_}
RANK1 = "array has incorrect number of dimensions: 1; expected 2"
RANK2 = "array has incorrect number of dimensions: 2; expected 1"

# (entries, mutation, exception type, message).  Two faults at once report
# the earlier check; the extended entries word the source-row check their way.
REFUSALS = [
    (ALL, _set(obs_centers=np.zeros(3)), ValueError, RANK1),
    (ALL, _set(seg_h=np.zeros((2, 1)), obs_centers=np.zeros((3, 2))), ValueError, RANK2),
    (ALL, _set(gl_w=np.zeros((1, 1)), obs_centers=np.zeros((3, 2))), ValueError, RANK2),
    (EKS, _set(src_a=np.zeros((2, 1)), obs_centers=np.zeros((3, 2))), ValueError, RANK2),
    (EKS, _set(ind2=np.zeros((2, 1), np.int8), obs_centers=np.zeros((3, 2))), ValueError, RANK2),
    (ALL, _set(obs_centers=np.zeros((3, 2)), gl_w=np.zeros(1)), RuntimeError, SHAPE_MSG),
    (ALL, _set(src_tangents=np.zeros((2, 4))), RuntimeError, SHAPE_MSG),
    (ALL, _set(obs_tangents=np.zeros((4, 3)), gl_w=np.zeros(1)), RuntimeError,
     "obs_centers and obs_tangents must have matching N"),
    (ALL, _set(src_tangents=np.zeros((3, 3)), gl_w=np.zeros(1)), RuntimeError, SRC_MSG),
    (ALL, _set(seg_h=np.zeros(1)), RuntimeError, SRC_MSG),
    (EKS, _set(src_a=np.zeros(1)), RuntimeError, EK_SRC_MSG),
    (EKS, _set(ind1=np.zeros(3, np.int8)), RuntimeError, EK_SRC_MSG),
    (EKS, _set(ind2=np.zeros(1, np.int8), gl_w=np.zeros(1)), RuntimeError, EK_SRC_MSG),
    (ALL, _set(gl_w=np.zeros(1)), RuntimeError, GL_MSG),
    (REFLS, _set(cos_th=np.zeros((2, 3))), RuntimeError, REFL_MSG),
    (REFLS, _set(px=np.zeros(6)), RuntimeError, REFL_MSG),
    (REFLS, _set(tn_p=np.zeros((3, 2, 1))), RuntimeError, REFL_MSG),
    (REFLS, _set(py=np.zeros((3, 3)), gl_w=np.zeros(1)), RuntimeError, GL_MSG),
    ({ER_}, _set(src_a=np.zeros(1), cos_th=np.zeros((2, 3))), RuntimeError, EK_SRC_MSG),
]


@pytest.mark.parametrize("name,mutate,exc,msg",
                         [(n, m, e, t) for entries, m, e, t in REFUSALS for n in TENSORS if n in entries])
def test_refusals(name, mutate, exc, msg):
    a = valid_args(name)
    mutate(a)
    if name in EKS and msg == SRC_MSG:
        msg = EK_SRC_MSG
    with pytest.raises(exc) as info:
        getattr(v, name)(**a)
    assert str(info.value) == msg


K_MSG = "k must be positive and finite"
A_MSG = "a must be non-negative and finite"
K_RANGE_MSG = "k must lie between 1e-30 and 1e30"
VALUE_REFUSALS = [({"k": 0.0}, K_MSG), ({"k": -K}, K_MSG), ({"k": np.nan}, K_MSG), ({"k": np.inf}, K_MSG),
                  ({"a": -A}, A_MSG), ({"a": np.nan}, A_MSG), ({"a": np.inf}, A_MSG),
                  ({"k": 1e-307}, K_RANGE_MSG), ({"k": 9.9e-31}, K_RANGE_MSG), ({"k": 1.01e30}, K_RANGE_MSG),
                  ({"k": 1e155}, K_RANGE_MSG), ({"a": 1e300}, "a must not exceed 1e30"),
                  ({"seg_h": np.array([0.1, -1e300])}, "seg_h must not exceed 1e30 in magnitude"),
                  ({"obs_centers": np.array([[0, 0, 1.0], [np.inf, 0, 0], [0, 1, 0]])},
                   "obs_centers must not exceed 1e30 in magnitude"),
                  ({"src_centers": np.array([[0, 0, 1.0], [0, -2e30, 0]])},
                   "src_centers must not exceed 1e30 in magnitude")]


@pytest.mark.parametrize("name", TENSORS)
@pytest.mark.parametrize("change,msg", VALUE_REFUSALS)
def test_value_refusals(name, change, msg):
    """A non-positive k (k < 0 would silently give the other time convention)
    and a negative radius (taken for its absolute value) are refused, after
    the shape checks."""
    a = valid_args(name)
    a.update(change)
    with pytest.raises(ValueError) as info:
        getattr(v, name)(**a)
    assert str(info.value) == msg
    a.update(gl_w=np.zeros(1))
    with pytest.raises(RuntimeError, match="gl_t and gl_w must have matching length"):
        getattr(v, name)(**a)


SRC_A_MSG = "src_a must be non-negative and finite"


@pytest.mark.parametrize("name", [E_, ER_])
@pytest.mark.parametrize("sa,msg", [(np.nan, SRC_A_MSG), (-1e-3, SRC_A_MSG), (np.inf, SRC_A_MSG),
                                    (1e300, "src_a must not exceed 1e30")])
def test_ek_src_a_refusals(name, sa, msg):
    """A NaN source radius would spoil its source's fields, a negative one be
    taken for its absolute value: both refused, after the other values."""
    a = valid_args(name)
    a["src_a"] = np.array([2e-3, sa])
    with pytest.raises(ValueError) as info:
        getattr(v, name)(**a)
    assert str(info.value) == msg
    a.update(k=-1.0)
    with pytest.raises(ValueError, match="^k must be positive and finite$"):
        getattr(v, name)(**a)


def _scaled_problem(L):
    """A few pairs at scale L: a self pair, a collinear neighbour, general ones."""
    rng = np.random.default_rng(5)
    sc = rng.normal(size=(4, 3))
    st = rng.normal(size=(4, 3))
    st /= np.linalg.norm(st, axis=1)[:, None]
    oc = np.vstack([sc[0], sc[1] + 0.3 * st[1], rng.normal(size=(3, 3))])
    ot = np.vstack([st[0], st[1], rng.normal(size=(3, 3))])
    ot /= np.linalg.norm(ot, axis=1)[:, None]
    return L * oc, ot, L * sc, st


@pytest.mark.parametrize("L", [1e-25, 1e-20, 1.0, 2.5e29])
@pytest.mark.parametrize("k", [1e-30, 1e30])
@pytest.mark.parametrize("tiny_a", [False, True])
def test_ends_of_the_accepted_range_are_finite(L, k, tiny_a):
    """k at either end of its range, with the geometry from 1e-25 to lengths
    of 1e30 and a radius a of 1e-3 L or 1e-30: every entry of the four
    tensors and both far fills is finite (below 1e-307 p = eta/(4 pi k)
    itself overflowed; past 1e150 or for lengths of 1e300 the products went
    to inf - inf)."""
    oc, ot, sc, st = _scaled_problem(L)
    M, N = len(oc), len(sc)
    x, w = rule(8)
    seg, a, sa = np.full(N, 0.1 * L), (1e-30 if tiny_a else 1e-3 * L), np.full(N, 2e-3 * L)
    i1, i2 = np.array([0, 1, 2, 0], np.int8), np.array([0, 2, 1, 1], np.int8)
    refl = [np.full((M, N), c) for c in (0.5, 0.6, 0.8, 0.1, 0.2)]
    W, starts = np.ones((M, 1), complex), np.arange(M + 1)
    outs = [v.sinusoidal_field_tensor(oc, ot, sc, st, seg, a, k, ETA, x, w),
            v.sinusoidal_field_tensor_refl(oc, ot, sc, st, seg, a, k, ETA, x, w, *refl, 4 - 1j),
            v.sinusoidal_field_tensor_ek(oc, ot, sc, st, seg, a, k, ETA, x, w, sa, i1, i2),
            v.sinusoidal_field_tensor_ek_refl(oc, ot, sc, st, seg, a, k, ETA, x, w, sa, i1, i2, *refl, 4 - 1j),
            v.sinusoidal_galerkin_far_fill(oc, ot, np.full(M, a), sc, st, seg / 2, k, ETA, x, w, W, starts),
            v.sinusoidal_galerkin_far_fill_ek(oc, ot, np.full(M, a), sc, st, seg / 2, k, ETA, x, w, W, starts, sa,
                                              np.zeros(M, np.int64), np.zeros(N, np.int64), *rule(12))]
    for i, res in enumerate(outs):
        assert all(np.all(np.isfinite(c)) for c in res), i


def _far_negate(key, i=0):
    def f(d):
        d[key] = d[key].copy()
        d[key][i] = -d[key][i]
    return f


FAR_VALUE_REFUSALS = [
    (_set(k=0.0), K_MSG), (_set(k=-K), K_MSG), (_set(k=np.nan), K_MSG),
    (_far_negate("obs_radius"), "obs_radius must be non-negative and finite"),
    (_set(obs_radius=np.full(28, np.inf)), "obs_radius must be non-negative and finite"),
    (_far_negate("src_hh", 3), "src_hh must be non-negative and finite (half lengths)"),
    (_set(src_hh=np.full(9, np.nan)), "src_hh must be non-negative and finite (half lengths)"),
    (_set(k=1e-307), K_RANGE_MSG), (_set(k=1e150), K_RANGE_MSG),
    (_set(obs_radius=np.full(28, 1e300)), "obs_radius must not exceed 1e30"),
    (_set(src_hh=np.full(9, 1e300)), "src_hh must not exceed 1e30"),
    (_set(src_centers=np.full((9, 3), -1e31)), "src_centers must not exceed 1e30 in magnitude"),
    (_set(obs_centers=np.full((28, 3), np.inf)), "obs_centers must not exceed 1e30 in magnitude"),
]


@pytest.mark.parametrize("name", FAR_FILLS)
@pytest.mark.parametrize("mutate,msg", FAR_VALUE_REFUSALS)
def test_far_fill_value_refusals(name, mutate, msg):
    """k <= 0, a negative observer radius (on a test segment with entries) and a
    negative half length (which would negate the fields) are refused."""
    f = far_problem()
    mutate(f)
    with pytest.raises(ValueError) as info:
        far_call(name, f)
    assert str(info.value) == msg


@pytest.mark.parametrize("sa,msg", [(np.nan, SRC_A_MSG), (-1e-3, SRC_A_MSG), (1e300, "src_a must not exceed 1e30")])
def test_far_fill_ek_src_a_refusals(sa, msg):
    f = far_problem()
    extra = ek_extra(f)
    extra["src_a"] = np.full(len(f["src_hh"]), sa)
    with pytest.raises(ValueError) as info:
        v.sinusoidal_galerkin_far_fill_ek(**f, **extra)
    assert str(info.value) == msg


@pytest.mark.parametrize("name", TENSORS)
def test_cancel_and_empty_sizes(name):
    flag = np.ones(1, np.int32)
    fn = getattr(v, name)
    with pytest.raises(v.VantricAborted, match="^vantric solve aborted$"):
        fn(**valid_args(name), cancel_flag=flag.ctypes.data)
    for M, N in ((0, 2), (3, 0), (0, 0)):
        out = fn(**valid_args(name, M=M, N=N), cancel_flag=flag.ctypes.data if M == 0 else 0)
        assert isinstance(out, tuple) and len(out) == 3
        for arr in out:
            assert arr.shape == (M, N) and arr.dtype == np.complex128
    out = fn(**valid_args(name, n_qp=0))
    assert all(np.all(np.isfinite(x)) for x in out)


_THREAD_SCRIPT = textwrap.dedent(
    """
    import hashlib, sys
    import numpy as np
    import _vantrics as v
    rng = np.random.default_rng(7)
    M, N = 37, 23
    oc = rng.normal(size=(M, 3)); ot = rng.normal(size=(M, 3))
    sc = rng.normal(size=(N, 3)); st = rng.normal(size=(N, 3)); st /= np.linalg.norm(st, axis=1)[:, None]
    h = rng.uniform(0.05, 0.3, N); x, w = np.polynomial.legendre.leggauss(5)
    sa = rng.uniform(1e-3, 5e-3, N); i1 = rng.integers(0, 3, N).astype(np.int8); i2 = i1[::-1].copy()
    oc[:6] = sc[:6] + 0.4 * st[:6] + 1e-3 * rng.normal(size=(6, 3))   # inside those sources' conductors
    tabs = [rng.uniform(0.1, 1, (M, N)) for _ in range(5)]
    outs = [v.sinusoidal_field_tensor(oc, ot, sc, st, h, 1e-3, 3.1, 377.0, x, w),
            v.sinusoidal_field_tensor_refl(oc, ot, sc, st, h, 1e-3, 3.1, 377.0, x, w, *tabs, 9 - 2j),
            v.sinusoidal_field_tensor_ek(oc, ot, sc, st, h, 1e-3, 3.1, 377.0, x, w, sa, i1, i2),
            v.sinusoidal_field_tensor_ek_refl(oc, ot, sc, st, h, 1e-3, 3.1, 377.0, x, w, sa, i1, i2, *tabs, 9 - 2j)]
    nq = 3; Mt = 37 // nq; rows = Mt * nq
    starts = np.concatenate([[0], np.cumsum(rng.integers(0, 4, Mt))])
    we = rng.normal(size=(starts[-1], nq)) + 1j * rng.normal(size=(starts[-1], nq))
    far = (oc[:rows], ot[:rows], rng.uniform(1e-3, 2e-3, rows), sc, st, h / 2, 3.1, 377.0, x, w, we, starts)
    ek = (sa, rng.integers(-1, 2, Mt), rng.integers(-1, 2, N), x, w)
    dst = [rng.normal(size=(starts[-1], N)) + 0j for _ in range(3)]
    outs += [v.sinusoidal_galerkin_far_fill(*far), v.sinusoidal_galerkin_far_fill_ek(*far, *ek),
             v.sinusoidal_galerkin_far_fill_ek(*far, *ek, out=dst, scale=0.5 - 2j)]
    sys.stdout.write(hashlib.sha256(b"".join(a.tobytes() for o in outs for a in o)).hexdigest())
    """
)


def test_results_independent_of_thread_count():
    assert len(outputs_over_thread_counts(_THREAD_SCRIPT, ("1", "3", None))) == 1


# Every entry of every entry point on two fixed problems against the values
# recorded in sinusoidal_pins.py (make_pins.py), to PIN_ULPS eps of each
# array's largest entry: a change of results that a refactor or a speed-up
# did not mean to make fails, the few-ulp differences between the sines and
# cosines glibc's libm and libmvec give on different CPUs pass.  The inputs
# (rules and geometry as written there) are read from the same file.  The
# ordinary problem keeps every observer away from the sources, so that its
# entries are of one size; the special one puts observers beside source
# centres, on an axis beyond an end and inside a conductor near an end.
# Rules of 5 and 8 nodes; rows of 7 and 5 sources leave vector tails.
@pytest.mark.parametrize("problem", [0, 1], ids=["ordinary", "special"])
def test_results_pinned(problem):
    got = sinusoidal_outputs(PINS.PROBLEMS[problem], PINS.RULES)
    want = PINS.OUTPUTS[problem]
    assert got.keys() == want.keys()
    for name in want:
        for g, w in zip(got[name], want[name], strict=True):
            assert_pinned(g, w)


# ---------------------------------------------------------------------------
# Galerkin far fill.

def far_problem(seed=0, M=7, nq=4, N=9, counts=None, hh=(0.02, 0.1)):
    """Random test segments (nq observer rows each), sources (half lengths
    uniform in hh) and a CSR of support entries with some empty test
    segments."""
    rng = np.random.default_rng(seed)
    oc = rng.uniform(-1, 1, (M * nq, 3))
    ot = rng.normal(size=(M * nq, 3))
    ot /= np.linalg.norm(ot, axis=1)[:, None]
    orad = rng.uniform(5e-4, 2e-3, M * nq)
    sc = rng.uniform(-1, 1, (N, 3))
    st = rng.normal(size=(N, 3))
    st /= np.linalg.norm(st, axis=1)[:, None]
    hh = rng.uniform(*hh, N)
    if counts is None:
        counts = rng.integers(0, 3, M)
        counts[1] = 0
    starts = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    nnz = int(starts[-1])
    w_entry = rng.normal(size=(nnz, nq)) + 1j * rng.normal(size=(nnz, nq))
    x, w = rule(8)
    return dict(obs_centers=oc, obs_tangents=ot, obs_radius=orad, src_centers=sc, src_tangents=st, src_hh=hh,
                k=K, eta=ETA, gl_t=x, gl_w=w, w_entry=w_entry, starts=starts)


def ek_extra(f, seed=1, labels=None, n_gl=24):
    rng = np.random.default_rng(seed)
    M, N = len(f["starts"]) - 1, len(f["src_hh"])
    g_obs, g_src = labels if labels is not None else (rng.integers(-1, 3, M), rng.integers(-1, 3, N))
    gx, gw = composite_rule(n_gl)
    return dict(src_a=rng.uniform(5e-4, 3e-3, N), group_obs=np.asarray(g_obs, np.int64),
                group_src=np.asarray(g_src, np.int64), ek_gx=gx, ek_gw=gw)


def composite_rule(n, panels=3):
    """Gauss-Legendre panels on [-1, 1], as the package builds the delta rule."""
    x, w = np.polynomial.legendre.leggauss(n // panels)
    edges = np.linspace(-1, 1, panels + 1)
    mid, half = (edges[1:] + edges[:-1]) / 2, (edges[1:] - edges[:-1]) / 2
    return (mid[:, None] + half[:, None] * x).ravel(), (half[:, None] * w).ravel()


def segment_of_entry(starts):
    return np.repeat(np.arange(len(starts) - 1), np.diff(starts))


def reduce_rows(f, Phi):
    """contrib[e, n] = sum_q w_entry[e, q] Phi[m(e) nq + q, n]."""
    M, nq = len(f["starts"]) - 1, f["w_entry"].shape[1]
    rows = Phi.reshape(M, nq, -1)[segment_of_entry(f["starts"])]
    return np.einsum("eq,eqn->en", f["w_entry"], rows)


@pytest.mark.parametrize("hh", [(0.02, 0.1), (0.1, 0.6)], ids=["kH to 0.6", "kH 0.6 to 3.8"])
def test_far_fill_equals_reduced_tensor(hh):
    """contrib_const and contrib_sin are the test-weighted sums of the
    tensor's constant and sine columns (one radius per row), contrib_cos
    that of its cosine column less its constant column; on sources short
    and long against the wavelength (the cos(ks) - 1 rule sum has a path of
    its own from |kH| = 1/2)."""
    f = far_problem(hh=hh)
    f["obs_radius"][::2] = 1e-3
    f["obs_radius"][1::2] = 2e-3
    got = v.sinusoidal_galerkin_far_fill(**f)
    P = [np.empty((len(f["obs_radius"]), len(f["src_hh"])), complex) for _ in range(3)]
    for half, a in ((slice(0, None, 2), 1e-3), (slice(1, None, 2), 2e-3)):
        part = v.sinusoidal_field_tensor(f["obs_centers"][half], f["obs_tangents"][half], f["src_centers"],
                                         f["src_tangents"], 2 * f["src_hh"], a, K, ETA, f["gl_t"], f["gl_w"])
        for X in range(3):
            P[X][half] = part[X]
    want = [reduce_rows(f, P[0]), reduce_rows(f, P[1]), reduce_rows(f, P[2] - P[0])]
    for g, w_ in zip(got, want):
        assert g.shape == w_.shape and g.dtype == np.complex128 and g.flags.c_contiguous
        np.testing.assert_allclose(g, w_, rtol=1e-12, atol=1e-12 * np.abs(w_).max())
    # no label anywhere, or none shared: the extended twin is the plain fill
    for labels in ((np.full(7, -1), np.full(9, -1)), (np.full(7, 3), np.full(9, 4)), (np.full(7, -2), np.full(9, -2))):
        for g, p in zip(v.sinusoidal_galerkin_far_fill_ek(**f, **ek_extra(f, labels=labels)), got):
            np.testing.assert_array_equal(g, p)


# The cos(ks) - 1 axial field takes t - sinh t from its series up to
# |t| = asinh(1), carried to rounding there (once truncated after t^13 it left
# 6e-12 where |X| is just below 1, position 7).  What remains is rounding,
# raised by the near cancellation of the end terms to 3e-14 at worst on these
# positions (position 5, beside an end plane).
FF_EZ_TOL = 1e-13
# Observer over the source close to its axis: the rule's kink (see RULE_SMOOTH).
FF_RULE_LIMITED = {6: 1e-7}


@pytest.mark.parametrize("ikh", range(len(R.FF_KH)))
def test_far_fill_cos_term_on_short_segments(ikh):
    """The cos(ks) - 1 term against mpmath down to kH = 1e-6, where the
    tensor's cosine column less its constant column has lost its digits."""
    kh = R.FF_KH[ikh]
    Hs = kh / K
    pos = R.FF_POS
    oc, ot = axis_rows([(z * Hs, r * Hs) for z, r in pos])
    M = len(oc)
    a = R.FF_RADIUS * Hs
    x, w = rule(24)
    src = (np.zeros((1, 3)), EZ[None, :])
    got = v.sinusoidal_galerkin_far_fill(oc, ot, np.full(M, a), *src, np.array([Hs]), K, ETA, x, w,
                                         np.ones((M, 1), complex), np.arange(M + 1))[2][:, 0]
    diff = np.subtract(*v.sinusoidal_field_tensor(oc, ot, *src, np.array([2 * Hs]), a, K, ETA, x, w)[2::-2])[:, 0]
    refs = R.FF_REFS[ikh * len(pos):(ikh + 1) * len(pos)]
    for j, ((z, r), ref) in enumerate(zip(pos, refs)):
        ez, er = ref["cosm1"]
        rpf = r / np.hypot(r, R.FF_RADIUS)
        assert close(got[2 * j], ez, FF_RULE_LIMITED.get(j, FF_EZ_TOL) if kh >= 0.1 else FF_EZ_TOL), j
        assert close(got[2 * j + 1], rpf * er, 1e-12, abs(ez)), j
        if kh == 1e-6:
            assert not close(diff[2 * j], ez, 1e-6)


def delta_reference(f, ek):
    """The extended-kernel delta of every (row, source) pair on the caller's
    rule through s = z - rho sinh t, with the derivatives of
    K = (D/2)G + rho^2 (D/2)^2 G from SciPy's spherical Bessel functions,
    reduced like the fill."""
    from sinusoidal_reference import dng_bessel
    oc, ot, orad = f["obs_centers"], f["obs_tangents"], f["obs_radius"]
    sc, st, hh = f["src_centers"], f["src_tangents"], f["src_hh"]
    M, nq = len(f["starts"]) - 1, f["w_entry"].shape[1]
    rv = oc[:, None, :] - sc[None]
    z = np.einsum("onc,nc->on", rv, st)
    rho_v = rv - z[..., None] * st
    rho = np.sqrt(np.einsum("onc,onc->on", rho_v, rho_v) + orad[:, None] ** 2)
    td = ot @ st.T
    rpf = np.einsum("oc,onc->on", ot, rho_v) / rho
    t_lo, t_hi = np.arcsinh((z - hh) / rho), np.arcsinh((z + hh) / rho)
    tm, th = (t_lo + t_hi) / 2, (t_hi - t_lo) / 2
    t = tm[..., None] + th[..., None] * ek["ek_gx"]
    Rn, zeta = rho[..., None] * np.cosh(t), rho[..., None] * np.sinh(t)
    s = z[..., None] - zeta
    wq = th[..., None] * ek["ek_gw"] * Rn
    Dn = [dng_bessel(n, Rn, K) for n in range(5)]
    r2 = rho[..., None] ** 2
    Kf = Dn[1] / 2 + r2 * Dn[2] / 4
    lz = (Dn[2] + zeta**2 * Dn[3]) / 2 + r2 * (Dn[3] + zeta**2 * Dn[4]) / 4 + K**2 * Kf
    lr = zeta * rho[..., None] * Dn[3] + rho[..., None] ** 3 * zeta * Dn[4] / 4
    gain = -1j * ETA / (4 * np.pi * K) * ek["src_a"] ** 2
    elig = (ek["group_obs"][:, None] >= 0) & (ek["group_obs"][:, None] == ek["group_src"][None, :])
    elig = np.repeat(elig, nq, axis=0)
    out = []
    for cur in (np.ones_like(s), np.sin(K * s), np.cos(K * s) - 1):
        dz = gain * np.sum(wq * cur * lz, axis=-1)
        dr = gain * np.sum(wq * cur * lr, axis=-1)
        out.append(reduce_rows(f, np.where(elig, td * dz + rpf * dr, 0)))
    return out


LABELS = [
    ("one group", [0] * 7, [0] * 9),
    ("mixed", [0, -1, 1, 0, 2, -3, 1], [1, 0, 0, -1, 2, 5, 1, 0, -3]),
    ("one pair", [-1, -1, -1, 4, -1, -1, -1], [0, 0, 0, 0, 0, 0, 4, 0, 0]),
]


@pytest.mark.parametrize("name,g_obs,g_src", LABELS)
def test_far_fill_ek_delta(name, g_obs, g_src):
    """contrib_ek - contrib_plain is the delta on eligible pairs at every
    observer row of the test segment, and exactly nothing elsewhere."""
    f = far_problem(seed=4, counts=np.array([2, 0, 1, 3, 1, 2, 1]))
    f["obs_radius"][:] = 1e-3
    # bring part of the sources within ten radii of an observer row
    f["src_centers"][:4] = f["obs_centers"][[0, 9, 13, 22]] + 0.006
    ek = ek_extra(f, labels=(g_obs, g_src))
    got = v.sinusoidal_galerkin_far_fill_ek(**f, **ek)
    plain = v.sinusoidal_galerkin_far_fill(**f)
    want = delta_reference(f, ek)
    ent = segment_of_entry(f["starts"])
    elig = (np.asarray(g_obs)[ent][:, None] >= 0) & (np.asarray(g_obs)[ent][:, None] == np.asarray(g_src)[None, :])
    for g, p, w_ in zip(got, plain, want):
        # g - p loses the digits of p, so compare g with p + delta.
        err = np.abs(g - p - w_)
        assert np.all(err[elig] <= 1e-13 * np.abs(p[elig]) + 1e-10 * np.abs(w_[elig]))
        assert np.any(np.abs(w_[elig]) > 1e-5 * np.abs(p[elig]))
        np.testing.assert_array_equal(g[~elig], p[~elig])
    # the delta scales with src_a^2 through its gain alone
    ek2 = dict(ek, src_a=2 * ek["src_a"])
    for g2, g, p in zip(v.sinusoidal_galerkin_far_fill_ek(**f, **ek2), got, plain):
        np.testing.assert_allclose(g2 - p, 4 * (g - p), rtol=1e-12, atol=1e-14 * np.abs(p).max())


# quad reports round-off on the near-axis case; it still agrees with mpmath to 1e-10 there.
@pytest.mark.filterwarnings("ignore::scipy.integrate.IntegrationWarning")
def test_far_fill_ek_rule_maps_the_whole_source():
    """The sinh-mapped rule integrates the delta over the whole source: a
    composite rule of the package's kind against scipy quad in s.  The
    integrand is a second derivative of the kernel: near the axis its
    integral is 1e10 times smaller than its peak, so the caller's rule (8
    panels of 12 nodes here) sets the accuracy, 1e-9."""
    from scipy.integrate import quad
    from sinusoidal_reference import dng_bessel
    Hs, s_a, a = 0.04, 2e-3, 1.5e-3
    for z, rax in ((0.01, 0.0), (0.0395, 3e-3), (-0.06, 1e-3)):
        oc = np.array([[rax, 0.0, z]])
        gx, gw = composite_rule(96, panels=8)
        args = (oc, EZ[None], np.array([a]), np.zeros((1, 3)), EZ[None], np.array([Hs]), K, ETA, *rule(8),
                np.ones((1, 1), complex), np.array([0, 1]))
        ek = v.sinusoidal_galerkin_far_fill_ek(*args, np.array([s_a]), np.zeros(1, np.int64), np.zeros(1, np.int64),
                                               gx, gw)
        pl = v.sinusoidal_galerkin_far_fill(*args)
        rho = np.hypot(rax, a)

        def lz(s):
            zeta = z - s
            R_ = np.hypot(zeta, rho)
            D = [dng_bessel(n, R_, K) for n in range(5)]
            return ((D[2] + zeta**2 * D[3]) / 2 + rho**2 * (D[3] + zeta**2 * D[4]) / 4
                    + K**2 * (D[1] / 2 + rho**2 * D[2] / 4))

        gain = -1j * ETA / (4 * np.pi * K) * s_a**2
        for X, cur in enumerate((lambda s: 1.0, lambda s: np.sin(K * s), lambda s: np.cos(K * s) - 1)):
            re = quad(lambda s: (cur(s) * lz(s)).real, -Hs, Hs, points=[z] if -Hs < z < Hs else None,
                      epsabs=0, epsrel=1e-11, limit=200)[0]
            im = quad(lambda s: (cur(s) * lz(s)).imag, -Hs, Hs, points=[z] if -Hs < z < Hs else None,
                      epsabs=0, epsrel=1e-11, limit=200)[0]
            want = gain * (re + 1j * im)
            assert relerr(ek[X][0, 0] - pl[X][0, 0], want) < 1e-8, (z, X)


# ---------------------------------------------------------------------------
# Fold into caller arrays.

def far_call(name, f, **kw):
    extra = ek_extra(f) if name.endswith("_ek") else {}
    return getattr(v, name)(**f, **extra, **kw)


def crand(rng, shape):
    return rng.normal(size=shape) + 1j * rng.normal(size=shape)


@pytest.mark.parametrize("name", FAR_FILLS)
def test_fold_into_out(name):
    f = far_problem(seed=6)
    nnz, N = f["w_entry"].shape[0], len(f["src_hh"])
    plain = far_call(name, f)
    for g, p in zip(far_call(name, f, scale=3 - 2j), plain):      # no out: scale has no effect
        np.testing.assert_array_equal(g, p)
    rng = np.random.default_rng(2)
    init = [crand(rng, (nnz, N)) for _ in range(3)]
    for scale in (1 + 0j, 0.5 + 0j, -0.25 + 1.5j):
        out = [x.copy() for x in init]
        got = far_call(name, f, out=out, scale=scale)
        assert isinstance(got, tuple) and len(got) == 3 and all(g is o for g, o in zip(got, out))
        for o, i, p in zip(out, init, plain):
            if scale == 1:
                np.testing.assert_array_equal(o, i + p)           # the real path adds exactly
            else:
                np.testing.assert_allclose(o, i + scale * p, rtol=1e-14, atol=1e-14 * np.abs(p).max())
    # a (3, nnz, N) array: its three sub-arrays are the destinations
    block = np.stack(init)
    got = far_call(name, f, out=block, scale=2 + 0j)
    for X in range(3):
        assert got[X].base is block and np.shares_memory(got[X], block[X])
        np.testing.assert_allclose(block[X], init[X] + 2 * plain[X], rtol=1e-14, atol=1e-14)
    # one array three times receives the sum of the three folded terms
    one = init[0].copy()
    got = far_call(name, f, out=(one, one, one), scale=1 + 0j)
    assert all(g is one for g in got)
    np.testing.assert_allclose(one, init[0] + plain[0] + plain[1] + plain[2], rtol=1e-14, atol=1e-14)


@pytest.mark.parametrize("counts", [[12, 0, 1], [1] * 24])
def test_fold_buffer_layouts(counts):
    """One test segment holding most entries (the fold takes a shared arena)
    and many small ones (a buffer per thread) fold alike."""
    f = far_problem(seed=13, M=len(counts), nq=2, N=5, counts=np.array(counts))
    nnz, N = f["w_entry"].shape[0], len(f["src_hh"])
    plain = v.sinusoidal_galerkin_far_fill(**f)
    init = [crand(np.random.default_rng(5), (nnz, N)) for _ in range(3)]
    out = [x.copy() for x in init]
    v.sinusoidal_galerkin_far_fill(**f, out=out, scale=1 + 0j)
    for o, i, p in zip(out, init, plain):
        np.testing.assert_array_equal(o, i + p)


def test_fold_edge_sizes_and_unread_rows():
    """An empty test segment reads none of its observer rows; nnz = 0, nq = 0
    and an empty source rule are accepted."""
    f = far_problem(seed=7)
    empty = np.flatnonzero(np.diff(f["starts"]) == 0)[0]
    nq = f["w_entry"].shape[1]
    ref = v.sinusoidal_galerkin_far_fill(**f)
    for key in ("obs_centers", "obs_tangents", "obs_radius"):
        f[key][empty * nq:(empty + 1) * nq] = np.nan
    for g, r in zip(v.sinusoidal_galerkin_far_fill(**f), ref):
        np.testing.assert_array_equal(g, r)
    N = len(f["src_hh"])
    g = dict(f, w_entry=np.zeros((0, nq), complex), starts=np.zeros(len(f["starts"]), np.int64))
    for name in FAR_FILLS:
        out = far_call(name, g)
        assert all(o.shape == (0, N) and o.dtype == np.complex128 for o in out)
    g = dict(f, w_entry=np.ones((f["w_entry"].shape[0], 0), complex), obs_centers=np.zeros((0, 3)),
             obs_tangents=np.zeros((0, 3)), obs_radius=np.zeros(0))
    for name in FAR_FILLS:
        assert all(np.all(o == 0) for o in far_call(name, g))
    g = dict(f, gl_t=np.zeros(0), gl_w=np.zeros(0))
    for name in FAR_FILLS:
        assert all(np.all(np.isfinite(o)) for o in far_call(name, g))


class BadLength:
    def __getitem__(self, i):
        raise AssertionError("not reached")

    def __len__(self):
        raise KeyError("length refused")


class BadItem:
    def __init__(self, first):
        self.first = first

    def __getitem__(self, i):
        if i == 0:
            return self.first
        raise LookupError(f"item {i} refused")

    def __len__(self):
        return 3


def out_cases(nnz, N):
    good = lambda: np.zeros((nnz, N), complex)  # noqa: E731
    ro = good()
    ro.flags.writeable = False
    return [
        ({"a": 1}, TypeError, "Object of type 'dict' is not an instance of 'sequence'"),
        (5, TypeError, "Object of type 'int' is not an instance of 'sequence'"),
        (BadLength(), KeyError, "'length refused'"),
        (BadItem(good()), LookupError, "item 1 refused"),
        (BadItem(np.zeros(3, complex)), RuntimeError, "out[const] must have shape (nnz, N)"),
        ([good(), good()], RuntimeError, "out must be (const, sin, cos) — three (nnz, N) complex arrays"),
        ([good()] * 4, RuntimeError, "out must be (const, sin, cos) — three (nnz, N) complex arrays"),
        ("abc", RuntimeError, "out[const] must be a complex128 array"),
        ([good(), np.zeros((nnz, N)), good()], RuntimeError, "out[sin] must be a complex128 array"),
        ([good(), good(), np.zeros((nnz, N), np.complex64)], RuntimeError, "out[cos] must be a complex128 array"),
        ([good(), good(), np.zeros((nnz, N), complex).astype(">c16")], RuntimeError,
         "out[cos] must be a complex128 array"),
        ([good(), np.zeros((nnz, N + 1), complex), good()], RuntimeError, "out[sin] must have shape (nnz, N)"),
        ([np.zeros((nnz * N,), complex), good(), good()], RuntimeError, "out[const] must have shape (nnz, N)"),
        ([good(), good(), np.zeros((N, nnz), complex).T], RuntimeError,
         "out[cos] must be C-contiguous and writeable"),
        ([ro, good(), good()], RuntimeError, "out[const] must be C-contiguous and writeable"),
        ([good(), np.zeros((nnz, 2 * N), complex)[:, ::2], good()], RuntimeError,
         "out[sin] must be C-contiguous and writeable"),
        ([np.zeros((nnz, N)), np.zeros(3), 7], RuntimeError, "out[const] must be a complex128 array"),
    ]


@pytest.mark.parametrize("name", FAR_FILLS)
@pytest.mark.parametrize("case", range(17))
def test_out_refusals(name, case):
    """Every check of out, in order, before any other check of the fill."""
    f = far_problem(seed=9)
    nnz, N = f["w_entry"].shape[0], len(f["src_hh"])
    out, exc, msg = out_cases(nnz, N)[case]
    bad = dict(f, gl_w=np.zeros(1), obs_centers=np.zeros(4))   # later faults must not be reported first
    with pytest.raises(exc) as info:
        far_call(name, bad, out=out)
    assert (str(info.value) if exc is not KeyError else repr(info.value.args[0])) == msg


@pytest.mark.parametrize("name", FAR_FILLS)
def test_out_sharing_memory_refused(name):
    """A destination that aliases an input or partly another destination
    would be written while other threads read it."""
    f = far_problem(seed=9, nq=9, N=9)
    nnz, N = f["w_entry"].shape[0], len(f["src_hh"])
    init = [np.zeros((nnz, N), complex) for _ in range(3)]
    before = [x.copy() for x in init]
    with pytest.raises(RuntimeError) as info:
        far_call(name, f, out=[init[0], f["w_entry"], init[2]])
    assert str(info.value) == "out[sin] must not share memory with an input array"
    big = np.zeros((nnz + 1, N), complex)
    with pytest.raises(RuntimeError) as info:
        far_call(name, f, out=[big[:-1], init[1], big[1:]])
    assert str(info.value) == "out[cos] must be out[const] itself or not overlap it"
    for x, b in zip(init, before):
        np.testing.assert_array_equal(x, b)


@pytest.mark.parametrize("name", TENSORS + FAR_FILLS)
def test_misaligned_inputs_read_as_aligned(name):
    """Every array one byte off its alignment gives the aligned call's bits.
    (Read in place it is undefined behaviour, which the sanitizer build
    reports.)"""
    if name in TENSORS:
        a = valid_args(name)
    else:
        f = far_problem(seed=3, counts=np.array([2, 0, 1, 1, 1, 1, 2]))
        a = dict(f, **(ek_extra(f) if name.endswith("_ek") else {}))
    shifted = {k: misaligned(x) if isinstance(x, np.ndarray) else x for k, x in a.items()}
    assert all(x.ctypes.data % 8 for x in shifted.values() if isinstance(x, np.ndarray) and x.itemsize > 1)
    fn = getattr(v, name)
    for r, g in zip(fn(**a), fn(**shifted)):
        assert r.tobytes() == g.tobytes()


@pytest.mark.parametrize("name", FAR_FILLS)
@pytest.mark.parametrize("which", range(3))
def test_misaligned_out_refused(name, which):
    """The fold adds into the caller's own doubles, so a destination off its
    alignment is refused, after every other check of out."""
    f = far_problem(seed=9, nq=9, N=9, counts=np.array([2, 0, 1, 1, 1, 1, 2]))
    nnz, N = f["w_entry"].shape[0], len(f["src_hh"])
    out = [np.zeros((nnz, N), complex) for _ in range(3)]
    out[which] = misaligned(out[which])
    with pytest.raises(RuntimeError) as info:
        far_call(name, f, out=out)
    assert str(info.value) == f"out[{('const', 'sin', 'cos')[which]}] must be aligned for complex128"
    assert not any(o.any() for o in out)
    shared = list(out)
    shared[(which + 1) % 3] = f["w_entry"]
    with pytest.raises(RuntimeError, match="must not share memory with an input array$"):
        far_call(name, f, out=shared)


def far_refusals():
    F = FAR_FILLS[0]
    E = FAR_FILLS[1]
    both = set(FAR_FILLS)
    no_dim = "array has incorrect number of dimensions: "
    cases = [
        (both, dict(src_centers=np.float64(1.0)), IndexError, "invalid axis"),
        (both, dict(w_entry=np.complex128(1.0)), IndexError, "invalid axis"),
        (both, dict(obs_radius=np.zeros((28, 1)), gl_w=np.zeros(1)), ValueError, no_dim + "2; expected 1"),
        (both, dict(starts=np.zeros((8, 1), np.int64), gl_w=np.zeros(1)), ValueError, no_dim + "2; expected 1"),
        (both, dict(obs_tangents=np.zeros((28, 2)), gl_w=np.zeros(1)), RuntimeError,
         "center/tangent arrays must have shape (N, 3)"),
        (both, dict(src_hh=np.zeros(8), gl_w=np.zeros(1)), RuntimeError, "src arrays must all have matching N"),
        ({F}, dict(gl_w=np.zeros(1), starts=np.zeros(0, np.int64)), RuntimeError,
         "gl_t and gl_w must have matching length"),
        ({F}, dict(starts=np.zeros(0, np.int64)), RuntimeError, "starts must have length n_test_segments + 1"),
        (both, dict(obs_radius=np.zeros(27)), RuntimeError, "obs_centers/obs_tangents/obs_radius must have M*nq rows"),
        ({F}, dict(starts=np.zeros(6, np.int64)), RuntimeError,
         "obs_centers/obs_tangents/obs_radius must have M*nq rows"),
        (both, dict(w_entry=np.zeros((3, 4), complex)), RuntimeError, "starts[-1] must equal w_entry's row count"),
        # CSR rows that do not rise from 0 are refused before any work
        (both, dict(starts=np.array([1, 1, 2, 3, 4, 5, 6, 8])), RuntimeError, "starts must begin at 0 and never decrease"),
        (both, dict(starts=np.array([0, 3, 2, 3, 4, 5, 6, 8])), RuntimeError, "starts must begin at 0 and never decrease"),
        (both, dict(starts=np.array([0, 9, 9, 9, 9, 9, 9, 8])), RuntimeError, "starts must begin at 0 and never decrease"),
        # extended-kernel inputs, checked first
        ({E}, dict(src_a=np.zeros((9, 1))), ValueError, no_dim + "2; expected 1"),
        ({E}, dict(ek_gw=np.zeros((2, 2)), src_a=np.zeros(1)), ValueError, no_dim + "2; expected 1"),
        ({E}, dict(src_centers=np.float64(1.0), src_a=np.zeros(1)), IndexError, "invalid axis"),
        ({E}, dict(src_a=np.zeros(8), gl_w=np.zeros(1)), RuntimeError, "src_a must have one radius per source segment"),
        ({E}, dict(group_obs=np.zeros(8, np.int64), gl_w=np.zeros(1)), RuntimeError,
         "group_obs must have one label per test segment (len(starts) - 1)"),
        ({E}, dict(starts=np.zeros(0, np.int64)), RuntimeError,
         "group_obs must have one label per test segment (len(starts) - 1)"),
        ({E}, dict(group_src=np.zeros(8, np.int64)), RuntimeError, "group_src must have one label per source segment"),
        ({E}, dict(ek_gw=np.zeros(5)), RuntimeError, "ek_gx and ek_gw must have matching length"),
        ({E}, dict(ek_gx=np.zeros(0), ek_gw=np.zeros(0)), RuntimeError, "ek_gx and ek_gw must have matching length"),
    ]
    return [(n, kw, e, m) for names, kw, e, m in cases for n in FAR_FILLS if n in names]


@pytest.mark.parametrize("name,mutate,exc,msg", far_refusals())
def test_far_fill_refusals(name, mutate, exc, msg):
    f = far_problem(seed=9, counts=np.array([2, 0, 1, 1, 1, 1, 2]))
    args = dict(f, **(ek_extra(f) if name.endswith("_ek") else {}))
    args.update(mutate)
    bad_out = [np.zeros(1)] if any(k in mutate for k in ("src_a", "group_obs", "group_src", "ek_gx", "ek_gw")) \
        or exc is IndexError else None
    with pytest.raises(exc) as info:
        getattr(v, name)(**args, out=bad_out)
    if exc is IndexError:
        assert str(info.value).startswith(msg)
    else:
        assert str(info.value) == msg


@pytest.mark.parametrize("name", FAR_FILLS)
def test_far_fill_cancel(name):
    """A preset flag touches no destination; a flag raised from another
    thread mid-call leaves every test segment's rows whole or untouched."""
    f = far_problem(seed=10, M=400, nq=2, N=300, counts=np.full(400, 2))
    nnz, N = f["w_entry"].shape[0], len(f["src_hh"])
    rng = np.random.default_rng(3)
    init = [crand(rng, (nnz, N)) for _ in range(3)]
    flag = np.ones(1, np.int32)
    out = [x.copy() for x in init]
    with pytest.raises(v.VantricAborted, match="^vantric solve aborted$"):
        far_call(name, f, out=out, cancel_flag=flag.ctypes.data)
    for o, i in zip(out, init):
        np.testing.assert_array_equal(o, i)
    with pytest.raises(v.VantricAborted):
        far_call(name, f, cancel_flag=flag.ctypes.data)
    g = dict(f, w_entry=np.zeros((0, 2), complex), starts=np.zeros(1, np.int64), obs_centers=np.zeros((0, 3)),
             obs_tangents=np.zeros((0, 3)), obs_radius=np.zeros(0))
    if name.endswith("_ek"):
        g.update(ek_extra(f), group_obs=np.zeros(0, np.int64))
    assert all(o.shape == (0, N) for o in getattr(v, name)(**g, cancel_flag=flag.ctypes.data))

    full = [x.copy() for x in init]
    far_call(name, f, out=full)
    seg = segment_of_entry(f["starts"])
    for _ in range(5):
        flag[0] = 0
        out = [x.copy() for x in init]
        started = threading.Event()

        def watch():
            started.set()
            while np.array_equal(out[2][0], init[2][0]):
                pass
            flag[0] = 1

        th = threading.Thread(target=watch)
        th.start()
        started.wait()
        try:
            far_call(name, f, out=out, cancel_flag=flag.ctypes.data)
            aborted = False
        except v.VantricAborted:
            aborted = True
        th.join()
        done = [np.all(o == u, axis=1) for o, u in zip(out, full)]
        kept = [np.all(o == i, axis=1) for o, i in zip(out, init)]
        for X in range(3):
            assert np.all(done[X] | kept[X])
            for m in range(400):
                rows = seg == m
                assert done[X][rows].all() or kept[X][rows].all()
        assert np.array_equal(done[0], done[1]) and np.array_equal(done[0], done[2])
        if aborted and done[0].any() and not done[0].all():
            return
    pytest.fail("the cancel never landed mid-run")


@pytest.mark.parametrize("name", FAR_FILLS)
def test_far_fill_keywords(name):
    f = far_problem(seed=12)
    a = dict(f, **(ek_extra(f) if name.endswith("_ek") else {}))
    fn = getattr(v, name)
    pos = fn(*a.values())
    items = list(a.items()) + [("scale", 2 + 1j), ("cancel_flag", 0), ("out", None)]
    random.Random(1).shuffle(items)
    for p, q in zip(pos, fn(**dict(items))):
        np.testing.assert_array_equal(p, q)
