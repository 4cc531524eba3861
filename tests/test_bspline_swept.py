"""Swept-wavenumber and extended thin-wire kernel off-edge moments."""
import re

import numpy as np
import pytest
from scipy import integrate

import _vantrics as v
from reference import INV_4PI, gauss01, offedge_moments

A2 = 1e-4
A_EK = 0.08


def _segments(n_i, n_j, seed=1):
    """Random short observer segments near the origin, sources a few lengths away."""
    rng = np.random.default_rng(seed)
    sl_i = rng.uniform(-0.5, 0.5, (n_i, 3))
    sr_i = sl_i + rng.uniform(-0.4, 0.4, (n_i, 3))
    sl_j = rng.uniform(-0.5, 0.5, (n_j, 3)) + [1.5, 0.3, -0.2]
    sr_j = sl_j + rng.uniform(-0.4, 0.4, (n_j, 3))
    return sl_i, sr_i, sl_j, sr_j


SEG = _segments(3, 4)
G_I = np.array([0, 2, -1], np.int64)
G_J = np.array([2, 0, -1, 0], np.int64)


def _ref(k, max_d, n_qp, ek=None, seg=SEG):
    t, w = gauss01(n_qp)
    return offedge_moments(*seg, A2, k, max_d, t, w, ek=ek)


# -- swept with one wavenumber against the single-wavenumber entries ---------

@pytest.mark.parametrize("max_d", [1, 2])
@pytest.mark.parametrize("n_qp", [1, 3, 8, 9])
def test_swept_one_k_is_single_entry(max_d, n_qp):
    t, w = gauss01(n_qp)
    k = 2.7
    plain = v.seg_seg_full_moments_bspline(*SEG, A2, k, max_d, t, w)
    ek = v.seg_seg_full_moments_bspline_ek(*SEG, A2, k, max_d, t, w, G_I, G_J, A_EK)
    swept = v.seg_seg_full_moments_bspline_swept(*SEG, A2, [k], max_d, t, w)
    swept_ek = v.seg_seg_full_moments_bspline_swept_ek(*SEG, A2, [k], max_d, t, w, G_I, G_J, A_EK)
    assert swept.shape == swept_ek.shape == (1,) + plain.shape
    if n_qp <= 8:
        # one tile per pair: the tile's partial sum is the whole sum
        np.testing.assert_array_equal(swept[0], plain)
        np.testing.assert_array_equal(swept_ek[0], ek)
    else:
        # the second tile's partial sum is added to the first's
        np.testing.assert_allclose(swept[0], plain, rtol=1e-14, atol=1e-15 * abs(plain).max())
        np.testing.assert_allclose(swept_ek[0], ek, rtol=1e-14, atol=1e-15 * abs(ek).max())


# -- against the NumPy reference -------------------------------------------

KS = np.array([0.0, 0.9, -2.0, 6.3, 15.0])


@pytest.mark.parametrize("max_d", [1, 2])
@pytest.mark.parametrize("n_qp", [5, 8, 9])
def test_swept_against_reference(max_d, n_qp):
    t, w = gauss01(n_qp)
    J = v.seg_seg_full_moments_bspline_swept(*SEG, A2, KS, max_d, t, w)
    J_ek = v.seg_seg_full_moments_bspline_swept_ek(*SEG, A2, KS, max_d, t, w, G_I, G_J, A_EK)
    for kk, k in enumerate(KS):
        ref = _ref(k, max_d, n_qp)
        ref_ek = _ref(k, max_d, n_qp, ek=(G_I, G_J, A_EK))
        np.testing.assert_allclose(J[kk], ref, rtol=1e-12, atol=1e-14 * abs(ref).max())
        np.testing.assert_allclose(J_ek[kk], ref_ek, rtol=1e-12, atol=1e-14 * abs(ref_ek).max())


@pytest.mark.parametrize("max_d", [1, 2])
def test_ek_against_reference(max_d):
    t, w = gauss01(9)
    for k in (0.0, 4.0, -1.5):
        J = v.seg_seg_full_moments_bspline_ek(*SEG, A2, k, max_d, t, w, G_I, G_J, A_EK)
        ref = _ref(k, max_d, 9, ek=(G_I, G_J, A_EK))
        np.testing.assert_allclose(J, ref, rtol=1e-12, atol=1e-14 * abs(ref).max())


# -- eligibility by labels ---------------------------------------------------

@pytest.mark.parametrize(
    "g_i, g_j",
    [
        ([-1], [-1]),               # equal but negative: plain
        ([3], [3]),                 # equal, non-negative: extended
        ([3], [4]),                 # different: plain
        ([0], [0]),
        ([-1, 3, 3, 0], [3, -1, 0, 3, -1]),
    ],
)
def test_ek_labels(g_i, g_j):
    g_i = np.array(g_i, np.int64)
    g_j = np.array(g_j, np.int64)
    seg = _segments(len(g_i), len(g_j), seed=7)
    t, w = gauss01(6)
    k = 3.1
    eligible = (g_i[:, None] == g_j[None, :]) & (g_i[:, None] >= 0)
    plain = v.seg_seg_full_moments_bspline(*seg, A2, k, 2, t, w)
    ref_ek = offedge_moments(*seg, A2, k, 2, t, w, ek=(g_i, g_j, A_EK))
    ek = v.seg_seg_full_moments_bspline_ek(*seg, A2, k, 2, t, w, g_i, g_j, A_EK)
    swept = v.seg_seg_full_moments_bspline_swept_ek(*seg, A2, [k, 1.0], 2, t, w, g_i, g_j, A_EK)
    ref_ek_1 = offedge_moments(*seg, A2, 1.0, 2, t, w, ek=(g_i, g_j, A_EK))
    plain_1 = v.seg_seg_full_moments_bspline(*seg, A2, 1.0, 2, t, w)
    for J, pl, ref in ((ek, plain, ref_ek), (swept[0], plain, ref_ek), (swept[1], plain_1, ref_ek_1)):
        np.testing.assert_array_equal(J[..., ~eligible], pl[..., ~eligible])
        np.testing.assert_allclose(J[..., eligible], ref[..., eligible], rtol=1e-12)
        # the factor is visible on eligible pairs
        assert np.all(abs(J[..., eligible] - pl[..., eligible]) > 1e-6 * abs(pl[..., eligible]))


def test_zero_ek_radius_is_plain():
    t, w = gauss01(9)
    g = np.zeros(3, np.int64), np.zeros(4, np.int64)
    np.testing.assert_array_equal(
        v.seg_seg_full_moments_bspline_ek(*SEG, A2, 2.0, 2, t, w, *g, 0.0),
        v.seg_seg_full_moments_bspline(*SEG, A2, 2.0, 2, t, w),
    )
    np.testing.assert_array_equal(
        v.seg_seg_full_moments_bspline_swept_ek(*SEG, A2, KS, 2, t, w, *g, 0.0),
        v.seg_seg_full_moments_bspline_swept(*SEG, A2, KS, 2, t, w),
    )


# -- static limit: collinear segments, k = 0 --------------------------------

def test_ek_static_collinear_against_dblquad():
    """Observer [0, L1] and source [c, c + L2] on one axis; at k = 0 the
    eligible kernel is (1 - T2 + 3 T1)/(4 pi R)."""
    L1, L2, c, a2, a_ek = 0.6, 0.4, 1.5, 1e-4, 0.2
    seg = (np.array([[0.0, 0.0, 0.0]]), np.array([[0.0, 0.0, L1]]),
           np.array([[0.0, 0.0, c]]), np.array([[0.0, 0.0, c + L2]]))
    g = np.array([5], np.int64)
    t, w = gauss01(20)
    J = v.seg_seg_full_moments_bspline_ek(*seg, a2, 0.0, 2, t, w, g, g, a_ek)
    J_sw = v.seg_seg_full_moments_bspline_swept_ek(*seg, a2, [0.0], 2, t, w, g, g, a_ek)
    J_plain = v.seg_seg_full_moments_bspline(*seg, a2, 0.0, 2, t, w)
    assert np.all(J.imag == 0) and np.all(J_sw.imag == 0)

    def kern(y, x, p, q):
        R2 = (c + y - x) ** 2 + a2
        R = np.sqrt(R2)
        T1 = a_ek**4 / (4 * R2 * R2)
        T2 = a_ek**2 / (2 * R2)
        return x**p * y**q * (1 - T2 + 3 * T1) * INV_4PI / R

    for p in range(3):
        for q in range(3):
            ref, _ = integrate.dblquad(kern, 0, L1, 0, L2, args=(p, q), epsabs=0, epsrel=1e-13)
            assert J[p, q, 0, 0].real == pytest.approx(ref, rel=1e-11)
            assert J_sw[0, p, q, 0, 0].real == pytest.approx(ref, rel=1e-11)
            assert abs(J_plain[p, q, 0, 0].real - ref) > 1e-4 * ref


# -- empty inputs ------------------------------------------------------------

def _call(name, seg, k, max_d, t, w, g_i, g_j):
    fn = getattr(v, name)
    if name.endswith("_ek"):
        return fn(*seg, A2, k, max_d, t, w, g_i, g_j, A_EK)
    return fn(*seg, A2, k, max_d, t, w)


ENTRIES = [
    ("seg_seg_full_moments_bspline_swept", True),
    ("seg_seg_full_moments_bspline_ek", False),
    ("seg_seg_full_moments_bspline_swept_ek", True),
]


@pytest.mark.parametrize("name, swept", ENTRIES)
@pytest.mark.parametrize("n_i, n_j", [(3, 4), (0, 4), (3, 0)])
@pytest.mark.parametrize("n_qp", [0, 2])
def test_empty_shapes(name, swept, n_i, n_j, n_qp):
    seg = _segments(n_i, n_j)
    t, w = gauss01(n_qp) if n_qp else (np.zeros(0), np.zeros(0))
    g_i, g_j = np.zeros(n_i, np.int64), np.zeros(n_j, np.int64)
    J = _call(name, seg, [1.0, 2.0] if swept else 1.0, 2, t, w, g_i, g_j)
    assert J.dtype == np.complex128
    assert J.shape == ((2,) if swept else ()) + (3, 3, n_i, n_j)
    if n_qp == 0:
        np.testing.assert_array_equal(J, 0)
    if swept:
        J0 = _call(name, seg, np.zeros(0), 1, t, w, g_i, g_j)
        assert J0.shape == (0, 2, 2, n_i, n_j)


# -- refusals ----------------------------------------------------------------

def _args(name):
    seg = [np.zeros((2, 3)), np.ones((2, 3)), np.zeros((3, 3)) + 2, np.ones((3, 3)) + 2]
    t, w = gauss01(2)
    a = dict(seg_l_i=seg[0], seg_r_i=seg[1], seg_l_j=seg[2], seg_r_j=seg[3], a_squared=A2)
    a["k_array" if "swept" in name else "k"] = np.array([1.0]) if "swept" in name else 1.0
    a.update(max_d=2, gl_t=t, gl_w=w)
    if name.endswith("_ek"):
        a.update(group_i=np.zeros(2, np.int64), group_j=np.zeros(3, np.int64), a_ek=A_EK)
    return a


def _rank(actual, expected):
    return f"array has incorrect number of dimensions: {actual}; expected {expected}"


SHAPE = "segment endpoint arrays must have shape (N, 3)"
ROWS = "seg_l and seg_r must have matching N"
RULE = "gl_t and gl_w must have matching length"
LABELS = "group_i/group_j must match N_i/N_j"

# (entries it applies to, overrides, exception type, message or None for the entry's degree message)
REFUSALS = [
    ("all", dict(max_d=3), RuntimeError, None),
    ("all", dict(max_d=0), RuntimeError, None),
    ("all", dict(max_d=3, seg_l_i=np.zeros(3)), RuntimeError, None),
    ("all", dict(seg_l_i=np.zeros(3)), ValueError, _rank(1, 2)),
    ("all", dict(seg_r_j=np.zeros((1, 1, 3))), ValueError, _rank(3, 2)),
    ("swept", dict(k_array=np.ones((1, 1)), seg_l_i=np.zeros((2, 2))), ValueError, _rank(2, 1)),
    # ranks in argument order: segments, k_array, rule, labels
    ("swept", dict(seg_r_j=np.zeros(3), k_array=np.ones((1, 1))), ValueError, _rank(1, 2)),
    ("swept", dict(k_array=np.ones((1, 1, 1)), gl_t=np.ones((2, 1))), ValueError, _rank(3, 1)),
    ("ek", dict(gl_t=np.ones((2, 1, 1)), group_i=np.zeros((2, 1), np.int64)), ValueError, _rank(3, 1)),
    ("all", dict(gl_w=np.ones((2, 1)), seg_l_i=np.zeros((2, 2))), ValueError, _rank(2, 1)),
    ("ek", dict(group_i=np.zeros((2, 1), np.int64), seg_l_i=np.zeros((2, 2))), ValueError, _rank(2, 1)),
    ("ek", dict(group_j=np.int64(0), seg_l_j=np.zeros((3, 4))), ValueError, _rank(0, 1)),
    ("all", dict(seg_r_j=np.zeros((3, 2)), seg_r_i=np.zeros((1, 3))), RuntimeError, SHAPE),
    ("all", dict(seg_r_i=np.zeros((1, 3)), gl_w=np.ones(3)), RuntimeError, ROWS),
    ("all", dict(seg_r_j=np.zeros((4, 3))), RuntimeError, ROWS),
    ("ek", dict(gl_w=np.ones(3), group_i=np.zeros(5, np.int64)), RuntimeError, RULE),
    ("all", dict(gl_t=np.zeros(0)), RuntimeError, RULE),
    ("ek", dict(group_i=np.zeros(3, np.int64)), RuntimeError, LABELS),
    ("ek", dict(group_j=np.zeros(2, np.int64)), RuntimeError, LABELS),
]


def _takes(name, applies):
    return applies == "all" or applies == "swept" and "swept" in name or applies == "ek" and name.endswith("_ek")


@pytest.mark.parametrize(
    "name, over, exc, msg",
    [(name, over, exc, msg) for applies, over, exc, msg in REFUSALS for name, _ in ENTRIES if _takes(name, applies)],
)
def test_refusals(name, over, exc, msg):
    if msg is None:
        msg = f"{name}: max_d must be 1 or 2 (add an explicit template instantiation in _vantrics)"
    args = _args(name)
    args.update(over)
    with pytest.raises(exc, match=re.escape(msg)) as info:
        getattr(v, name)(**args)
    assert str(info.value) == msg
    assert type(info.value) is exc
