"""Off-edge moment quadrature: plain, complex-wavenumber and tiered entries."""
import re

import numpy as np
import pytest
from scipy import integrate

import _vantrics as v
from reference import INV_4PI, gauss01, offedge_moments

RNG = np.random.default_rng(20261215)
SL_I = RNG.normal(size=(4, 3))
SR_I = SL_I + 0.4 * RNG.normal(size=(4, 3))
SL_J = RNG.normal(size=(3, 3)) + [2.0, 0.0, 0.5]
SR_J = SL_J + 0.4 * RNG.normal(size=(3, 3))
A2 = 1e-4


def plain(k, max_d, t, w, **kw):
    return v.seg_seg_full_moments_bspline(SL_I, SR_I, SL_J, SR_J, A2, k, max_d, t, w, **kw)


@pytest.mark.parametrize("n_qp", [1, 3, 8, 9, 12])
@pytest.mark.parametrize("max_d", [1, 2])
@pytest.mark.parametrize("k", [0.0, 2.7, 2.7 - 0.6j])
def test_matches_numpy_gauss_sums(n_qp, max_d, k):
    t, w = gauss01(n_qp)
    if isinstance(k, complex):
        J = v.seg_seg_full_moments_bspline_cplx(SL_I, SR_I, SL_J, SR_J, A2, k, max_d, t, w)
    else:
        J = plain(k, max_d, t, w)
    ref = offedge_moments(SL_I, SR_I, SL_J, SR_J, A2, k, max_d, t, w)
    assert J.dtype == np.complex128 and J.flags.c_contiguous
    assert J.shape == (max_d + 1, max_d + 1, 4, 3)
    np.testing.assert_allclose(J, ref, rtol=1e-13, atol=1e-15 * np.abs(ref).max())
    if k == 0.0:
        assert np.all(J.imag == 0.0)


def test_static_collinear_closed_form():
    # Observer [0, h], source [A, B] on the z axis; the exact double integral
    # of 1/R has the corner form G(h-A) + G(B) - G(h-B) - G(A).
    a, h, A, B = 0.01, 1.0, 1.7, 2.5
    G = lambda u: u * np.arcsinh(u / a) - np.sqrt(u * u + a * a)
    exact = (G(h - A) + G(B) - G(h - B) - G(A)) * INV_4PI
    z = lambda x0, x1: (np.array([[0, 0, x0]], float), np.array([[0, 0, x1]], float))
    li, ri = z(0.0, h)
    lj, rj = z(A, B)
    t, w = gauss01(30)
    J = v.seg_seg_full_moments_bspline(li, ri, lj, rj, a * a, 0.0, 1, t, w)
    assert J[0, 0, 0, 0].imag == 0.0
    assert J[0, 0, 0, 0].real == pytest.approx(exact, rel=1e-13)


@pytest.mark.parametrize("p,q", [(0, 0), (1, 0), (0, 2), (2, 1), (2, 2)])
def test_skew_segments_against_dblquad(p, q):
    li, ri = np.array([[0.0, 0.0, 0.0]]), np.array([[0.6, 0.2, 0.1]])
    lj, rj = np.array([[0.3, 1.1, -0.2]]), np.array([[0.9, 1.4, 0.5]])
    a2, k = 1e-3, 4.0 - 0.3j
    Li, Lj = np.linalg.norm(ri - li), np.linalg.norm(rj - lj)
    ti, tj = (ri - li)[0] / Li, (rj - lj)[0] / Lj

    def f(uj, ui, part):
        R = np.sqrt(a2 + np.sum((li[0] + ui * ti - lj[0] - uj * tj) ** 2))
        g = ui**p * uj**q * np.exp(-1j * k * R) / (4 * np.pi * R)
        return g.real if part == 0 else g.imag

    ref = complex(*(integrate.dblquad(f, 0, Li, 0, Lj, args=(part,), epsabs=0, epsrel=1e-11)[0]
                    for part in (0, 1)))
    t, w = gauss01(24)
    J = v.seg_seg_full_moments_bspline_cplx(li, ri, lj, rj, a2, k, 2, t, w)
    assert abs(J[p, q, 0, 0] - ref) <= 1e-10 * abs(ref)


def test_reciprocity():
    t, w = gauss01(7)
    Jij = plain(1.3, 2, t, w)
    Jji = v.seg_seg_full_moments_bspline(SL_J, SR_J, SL_I, SR_I, A2, 1.3, 2, t, w)
    np.testing.assert_allclose(Jij, Jji.transpose(1, 0, 3, 2), rtol=1e-14, atol=1e-17)


def test_real_imag_zero_bitwise_equal_to_real_k():
    t, w = gauss01(9)
    ref = plain(2.2, 2, t, w)
    for kc in (2.2 + 0j, complex(2.2, -0.0)):
        J = v.seg_seg_full_moments_bspline_cplx(SL_I, SR_I, SL_J, SR_J, A2, kc, 2, t, w)
        assert J.tobytes() == ref.tobytes()


def test_nan_imaginary_part_flows_into_moments():
    t, w = gauss01(3)
    J = v.seg_seg_full_moments_bspline_cplx(SL_I, SR_I, SL_J, SR_J, A2, complex(1.0, np.nan), 1, t, w)
    assert np.all(np.isnan(J.real))


@pytest.mark.parametrize("ni,nj", [(0, 3), (4, 0), (0, 0)])
def test_empty_sides(ni, nj):
    t, w = gauss01(4)
    J = v.seg_seg_full_moments_bspline(SL_I[:ni], SR_I[:ni], SL_J[:nj], SR_J[:nj], A2, 1.0, 2, t, w)
    assert J.shape == (3, 3, ni, nj) and J.dtype == np.complex128


def test_empty_rule_gives_zeros():
    e = np.empty(0)
    J = plain(1.0, 1, e, e)
    Jc = v.seg_seg_full_moments_bspline_cplx(SL_I, SR_I, SL_J, SR_J, A2, 1.0 - 1j, 2, e, e)
    assert J.shape == (2, 2, 4, 3) and not J.any() and not Jc.any()


def test_column_major_and_float32_inputs_convert():
    t, w = gauss01(5)
    ref = plain(1.1, 1, t, w)
    J = v.seg_seg_full_moments_bspline(np.asfortranarray(SL_I), SR_I, SL_J.tolist(), SR_J, A2, 1.1, 1, t, w)
    assert J.tobytes() == ref.tobytes()
    f32 = SL_I.astype(np.float32)
    J32 = v.seg_seg_full_moments_bspline(f32, SR_I, SL_J, SR_J, A2, 1.1, 1, t, w)
    ref32 = v.seg_seg_full_moments_bspline(f32.astype(np.float64), SR_I, SL_J, SR_J, A2, 1.1, 1, t, w)
    assert J32.tobytes() == ref32.tobytes()


# ----------------------------------------------------------------------------
# Tiered ladders


def tiered(k, max_d, tier_t, tier_w, n_qp, ratio, sl_i=SL_I, sr_i=SR_I, sl_j=SL_J, sr_j=SR_J):
    if isinstance(k, complex):
        f = v.seg_seg_full_moments_bspline_cplx_tiered
    else:
        f = v.seg_seg_full_moments_bspline_tiered
    return f(sl_i, sr_i, sl_j, sr_j, A2, k, max_d, tier_t, tier_w, np.asarray(n_qp, np.int64), ratio)


@pytest.mark.parametrize("ratio0", [0.0, 7.5, np.nan])
@pytest.mark.parametrize("k", [1.7, 1.7 - 0.2j])
def test_one_tier_equals_plain_bitwise(ratio0, k):
    t, w = gauss01(9)
    ref = (v.seg_seg_full_moments_bspline_cplx(SL_I, SR_I, SL_J, SR_J, A2, k, 2, t, w)
           if isinstance(k, complex) else plain(k, 2, t, w))
    J = tiered(k, 2, t, w, [9], [ratio0])
    assert J.tobytes() == ref.tobytes()


def two_segment_pair(dist):
    # Collinear unit segments whose centres are `dist` apart: ratio = dist.
    li = np.array([[0.0, 0.0, 0.0]])
    lj = np.array([[dist, 0.0, 0.0]])
    return li, li + [1.0, 0, 0], lj, lj + [1.0, 0, 0]


@pytest.mark.parametrize("dist,tier", [(2.0, 1), (np.nextafter(2.0, 0.0), 0), (5.0, 2), (0.5, 0)])
def test_tier_selection_at_thresholds(dist, tier):
    rules = [gauss01(n) for n in (6, 3, 2)]
    tier_t = np.concatenate([r[0] for r in rules])
    tier_w = np.concatenate([r[1] for r in rules])
    seg = two_segment_pair(dist)
    J = tiered(0.9, 1, tier_t, tier_w, [6, 3, 2], [0.0, 2.0, 4.0], *seg)
    t, w = rules[tier]
    ref = v.seg_seg_full_moments_bspline(*seg, A2, 0.9, 1, t, w)
    assert J.tobytes() == ref.tobytes()


def test_tiered_mixed_pairs_match_per_pair_rules():
    rules = [gauss01(n) for n in (8, 3)]
    tier_t = np.concatenate([r[0] for r in rules])
    tier_w = np.concatenate([r[1] for r in rules])
    sl_i = np.array([[0.0, 0, 0], [10.0, 0, 0]])
    sr_i = sl_i + [0.5, 0, 0]
    sl_j = np.array([[1.0, 0, 0]])
    sr_j = sl_j + [0.0, 0.5, 0]
    J = tiered(1.2 - 0.1j, 2, tier_t, tier_w, [8, 3], [0.0, 3.0], sl_i, sr_i, sl_j, sr_j)
    for i, tier in ((0, 0), (1, 1)):
        t, w = rules[tier]
        ref = v.seg_seg_full_moments_bspline_cplx(sl_i[i:i + 1], sr_i[i:i + 1], sl_j, sr_j, A2, 1.2 - 0.1j, 2, t, w)
        assert J[:, :, i:i + 1].tobytes() == ref.tobytes()


def test_zero_length_segments_tier_choice():
    rules = [gauss01(n) for n in (2, 3)]
    tier_t = np.concatenate([r[0] for r in rules])
    tier_w = np.concatenate([r[1] for r in rules])
    p0 = np.zeros((1, 3))
    p1 = np.array([[1.0, 0.0, 0.0]])
    # Distinct centres: ratio +inf, last tier; equal centres: NaN, tier 0.
    # Either way the moments of zero-length segments vanish.
    for sl_j in (p1, p0):
        J = tiered(1.0, 1, tier_t, tier_w, [2, 3], [0.0, 1.0], p0, p0, sl_j, sl_j)
        assert not J.any()


# ----------------------------------------------------------------------------
# Refusals, in the order each entry tests them

T2, W2 = gauss01(2)
GOOD = dict(seg_l_i=SL_I, seg_r_i=SR_I, seg_l_j=SL_J, seg_r_j=SR_J, a_squared=A2)
LADDER = dict(tier_t=T2, tier_w=W2, tier_n_qp=np.array([2], np.int64), tier_ratio=np.array([0.0]))
RT, VE, TE = RuntimeError, ValueError, TypeError
IMK = ": Im k > 0 is the growing exponential branch; e^{+jwt} requires Im k <= 0 so e^{-jkR} decays"
DEG = ": max_d must be 1 or 2 (add an explicit template instantiation in _vantrics)"
SHAPE = "segment endpoint arrays must have shape (N, 3)"
ROWS = "seg_l and seg_r must have matching N"
RULE = "gl_t and gl_w must have matching length"
SUM = "pair-order ladder: tier_n_qp must sum to the length of tier_t"
ASC = "pair-order ladder: ratio thresholds must strictly ascend"
CNT = "pair-order ladder: every tier needs n_qp >= 1"
LEN = "pair-order ladder: tier_n_qp and tier_ratio must have the same length, at least 1"
RANK1 = "array has incorrect number of dimensions: 2; expected 1"
RANK2 = "array has incorrect number of dimensions: 1; expected 2"
BIG = 2**63 - 1

REFUSALS = [
    # plain: degree, rule, segments
    ("", dict(k=1.0, max_d=3, gl_t=T2, gl_w=W2[:1], seg_l_i=SL_I[0]), RT, "seg_seg_full_moments_bspline" + DEG),
    ("", dict(k=1.0, max_d=0, gl_t=T2, gl_w=W2), RT, "seg_seg_full_moments_bspline" + DEG),
    ("", dict(k=1.0, max_d=1, gl_t=T2, gl_w=W2[:1], seg_l_i=SL_I[0]), RT, RULE),
    ("", dict(k=1.0, max_d=1, gl_t=T2[None], gl_w=W2), VE, RANK1),
    ("", dict(k=1.0, max_d=1, gl_t=T2, gl_w=W2, seg_r_j=SR_J[0]), VE, RANK2),
    ("", dict(k=1.0, max_d=1, gl_t=T2, gl_w=W2, seg_l_j=SL_J[:, :2], seg_r_i=SR_I[:2]), RT, SHAPE),
    ("", dict(k=1.0, max_d=1, gl_t=T2, gl_w=W2, seg_r_i=SR_I[:2]), RT, ROWS),
    ("", dict(k=1.0, max_d=1, gl_t=T2, gl_w=W2, seg_r_j=SR_J[:2]), RT, ROWS),
    # complex: Im k, degree, rule, segments
    ("_cplx", dict(k=1 + 5e-324j, max_d=3, gl_t=T2, gl_w=W2[:1]), RT, "seg_seg_full_moments_bspline_cplx" + IMK),
    ("_cplx", dict(k=1 - 1j, max_d=3, gl_t=T2, gl_w=W2[:1]), RT, "seg_seg_full_moments_bspline_cplx" + DEG),
    ("_cplx", dict(k=1 - 1j, max_d=2, gl_t=T2, gl_w=W2[:1], seg_l_i=SL_I[:, :2]), RT, RULE),
    ("_cplx", dict(k=1 - 1j, max_d=2, gl_t=T2, gl_w=W2, seg_l_i=SL_I[:, :2]), RT, SHAPE),
    # tiered: ladder, degree, segments
    ("_tiered", dict(k=1.0, max_d=3, **{**LADDER, "tier_ratio": np.zeros(2)}), RT, LEN),
    ("_tiered", dict(k=1.0, max_d=3, **{**LADDER, "tier_n_qp": np.zeros(0, np.int64),
                                       "tier_ratio": np.zeros(0)}), RT, LEN),
    ("_tiered", dict(k=1.0, max_d=3, **{**LADDER, "tier_w": W2[:1]}), RT, "pair-order ladder: tier_t and tier_w must match"),
    ("_tiered", dict(k=1.0, max_d=3, **{**LADDER, "tier_n_qp": np.array([0], np.int64)}), RT, CNT),
    ("_tiered", dict(k=1.0, max_d=3, **{**LADDER, "tier_n_qp": np.array([1, 1, 0], np.int64),
                                       "tier_ratio": np.array([0.0, 0.0, 1.0])}), RT, ASC),
    ("_tiered", dict(k=1.0, max_d=3, **{**LADDER, "tier_n_qp": np.array([1, 0], np.int64),
                                       "tier_ratio": np.array([np.nan, 1.0])}), RT, CNT),
    ("_tiered", dict(k=1.0, max_d=3, **{**LADDER, "tier_n_qp": np.array([1, 1], np.int64),
                                       "tier_ratio": np.array([np.nan, 1.0])}), RT, ASC),
    ("_tiered", dict(k=1.0, max_d=3, **{**LADDER, "tier_n_qp": np.array([1, 2], np.int64),
                                       "tier_ratio": np.array([0.0, 1.0])}), RT, SUM),
    # counts whose sum wraps 64 bits must never pass as a valid ladder
    ("_tiered", dict(k=1.0, max_d=1, **{**LADDER, "tier_n_qp": np.array([BIG, BIG, 4], np.int64),
                                       "tier_ratio": np.array([0.0, 1.0, 2.0])}), RT, SUM),
    ("_tiered", dict(k=1.0, max_d=1, **{**LADDER, "tier_n_qp": np.array([BIG, 0], np.int64),
                                       "tier_ratio": np.array([0.0, 1.0])}), RT, CNT),
    ("_tiered", dict(k=1.0, max_d=3, **LADDER), RT, "seg_seg_full_moments_bspline_tiered" + DEG),
    ("_tiered", dict(k=1.0, max_d=1, **LADDER, seg_l_i=SL_I[:, :2]), RT, SHAPE),
    ("_tiered", dict(k=1.0, max_d=1, **{**LADDER, "tier_n_qp": np.array([[2]], np.int64)}), VE, RANK1),
    # complex tiered: Im k, ladder, degree, segments
    ("_cplx_tiered", dict(k=1 + 1j, max_d=3, **{**LADDER, "tier_w": W2[:1]}), RT,
     "seg_seg_full_moments_bspline_cplx_tiered" + IMK),
    ("_cplx_tiered", dict(k=1 - 1j, max_d=3, **{**LADDER, "tier_w": W2[:1]}), RT,
     "pair-order ladder: tier_t and tier_w must match"),
    ("_cplx_tiered", dict(k=1 - 1j, max_d=3, **LADDER), RT, "seg_seg_full_moments_bspline_cplx_tiered" + DEG),
    ("_cplx_tiered", dict(k=1 - 1j, max_d=2, **LADDER, seg_r_j=SR_J[:1]), RT, ROWS),
    ("", dict(k=1j, max_d=1, gl_t=T2, gl_w=W2), TE, None),
]


@pytest.mark.parametrize("suffix,args,exc,msg", REFUSALS)
def test_refusals(suffix, args, exc, msg):
    f = getattr(v, "seg_seg_full_moments_bspline" + suffix)
    with pytest.raises(exc) as info:
        f(**{**GOOD, **args})
    if msg is not None:
        assert str(info.value) == msg


def test_keyword_names():
    t, w = gauss01(2)
    ref = plain(1.0, 1, t, w)
    J = v.seg_seg_full_moments_bspline(gl_w=w, gl_t=t, max_d=1, k=1.0, **GOOD)
    assert J.tobytes() == ref.tobytes()
