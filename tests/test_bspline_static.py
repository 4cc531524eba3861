"""Same-edge static moment tables of a uniform edge, plain and extended kernel."""
import math
import re

import numpy as np
import pytest
from scipy import integrate

import _vantrics as v
import static_near_refs as near
import static_refs as refs

INV_4PI = 1.0 / (4.0 * math.pi)
TABLE = v.seg_seg_static_moments_bspline_uniform_table
TABLE_EK = v.seg_seg_static_moments_bspline_uniform_ek_table
SQUARE = v.seg_seg_static_moments_bspline_uniform
SQUARE_EK = v.seg_seg_static_moments_bspline_uniform_ek
PQ = [(p, q) for p in range(3) for q in range(3)]
SCALE = np.add.outer(np.arange(3), np.arange(3)) + 1  # J_pq ~ h^(p+q+1)


def plain_args(h, a, N, max_d, a_ek):
    return (h, a, N, max_d)


def ek_args(h, a, N, max_d, a_ek):
    return (h, a, N, max_d, a_ek)


ENTRIES = [(TABLE, plain_args), (TABLE_EK, ek_args), (SQUARE, plain_args), (SQUARE_EK, ek_args)]


def table_pair(h, a, N, a_ek=None):
    return TABLE(h, a, N, 2), TABLE_EK(h, a, N, 2, a if a_ek is None else a_ek)


# -- against mpmath 2-D quadrature (static_refs.py), both sides of the seams --

@pytest.mark.parametrize("aoh", refs.RADII)
def test_table_matches_quadrature(aoh):
    h = refs.H
    N = max(refs.OFFSETS) + 1
    T, E = table_pair(h, aoh * h, N)
    for d in refs.OFFSETS:
        for p, q in PQ:
            J = refs.J[(aoh, d, p, q)]
            D = refs.D[(aoh, d, p, q)]
            t, e = T[p, q, N - 1 + d], E[p, q, N - 1 + d]
            entry = abs(J + D) * INV_4PI
            assert abs(t - J * INV_4PI) <= 1e-12 * abs(J) * INV_4PI, (d, p, q)
            assert abs(e - (J + D) * INV_4PI) <= 1e-12 * entry, (d, p, q)
            assert abs((e - t) - D * INV_4PI) <= 1e-12 * entry, (d, p, q)


@pytest.mark.parametrize("aoh, aoh_ek", [(0.1, 1.0), (1.0, 1e-3), (1.75, 2.5)])
def test_ek_radius_apart_from_plain_radius(aoh, aoh_ek):
    h = refs.H
    N = max(refs.OFFSETS) + 1
    E = TABLE_EK(h, aoh * h, N, 2, aoh_ek * h)
    for d in refs.OFFSETS:
        for p, q in PQ:
            want = (refs.J[(aoh, d, p, q)] + refs.D[(aoh_ek, d, p, q)]) * INV_4PI
            assert abs(E[p, q, N - 1 + d] - want) <= 1e-12 * abs(want), (d, p, q)


# -- the closed forms (offsets -1, 0, 1 below the series switch) to a few ulp,
#    against 40-digit references (static_near_refs.py) down to a/h = 1e-9 --

CLOSED_TOL = 2e-15


@pytest.mark.parametrize("aoh", near.RADII)
def test_closed_forms_to_a_few_ulp(aoh):
    h, a = near.H, aoh * near.H
    T, E = table_pair(h, a, 2)
    # A huge plain radius makes J negligible, so E - T is the correction alone.
    far = 1e30 * h
    D_only = TABLE_EK(h, far, 2, 2, a) - TABLE(h, far, 2, 2)
    for d in near.OFFSETS:
        if aoh >= (2.0 if d == 0 else math.sqrt(3.0)):
            continue  # the series serves this entry
        for p, q in PQ:
            J, D = near.J[(aoh, d, p, q)], near.D[(aoh, d, p, q)]
            assert abs(T[p, q, 1 + d] - J * INV_4PI) <= CLOSED_TOL * abs(J) * INV_4PI, (d, p, q)
            assert abs(E[p, q, 1 + d] - (J + D) * INV_4PI) <= CLOSED_TOL * abs(J + D) * INV_4PI, (d, p, q)
            # relative to D itself, or to the entry where D is under 1% of it
            scale = max(abs(D), 1e-2 * abs(J + D)) * INV_4PI
            assert abs(D_only[p, q, 1 + d] - D * INV_4PI) <= CLOSED_TOL * scale, (d, p, q)


def _dblquad(p, q, h, d, a, kind):
    A = d * h
    if kind == "J":
        def f(y, x):
            return x**p * (y - A) ** q / math.sqrt((x - y) ** 2 + a * a)
    else:
        def f(y, x):
            r2 = (x - y) ** 2 + a * a
            return x**p * (y - A) ** q * (-a * a / 2 + 3 * a**4 / (4 * r2)) / (r2 * math.sqrt(r2))
    return integrate.dblquad(f, 0.0, h, A, A + h, epsabs=0.0, epsrel=1e-13)[0]


def test_far_offsets_against_dblquad():
    # The corner sums of the correction cancel like (offset/h)^(p+q) here;
    # the far series keeps the correction itself accurate.
    h, a, d = 0.6, 1.5, 300
    T, E = table_pair(h, a, d + 1)
    for p, q in [(0, 0), (1, 2), (2, 2)]:
        J = _dblquad(p, q, h, d, a, "J")
        D = _dblquad(p, q, h, d, a, "D")
        assert T[p, q, 2 * d] == pytest.approx(J * INV_4PI, rel=1e-12)
        assert abs(E[p, q, 2 * d] - (J + D) * INV_4PI) <= 1e-12 * abs(J + D) * INV_4PI
        assert (E[p, q, 2 * d] - T[p, q, 2 * d]) == pytest.approx(D * INV_4PI, rel=1e-9)


# -- identities --

@pytest.mark.parametrize("aoh", [1e-4, 0.3, 1.8, 3.0])
def test_exchange_symmetry(aoh):
    h, N = 0.37, 30
    for T in table_pair(h, aoh * h, N, a_ek=0.7 * aoh * h):
        for p, q in PQ:
            np.testing.assert_allclose(T[p, q], T[q, p, ::-1], rtol=1e-13, atol=0)


@pytest.mark.parametrize("ek", [False, True])
def test_square_is_table_gathered_bitwise(ek):
    h, a, N, a_ek = 0.25, 0.004, 23, 0.006
    args = (h, a, N, 2) + ((a_ek,) if ek else ())
    T = (TABLE_EK if ek else TABLE)(*args)
    S = (SQUARE_EK if ek else SQUARE)(*args)
    assert S.shape == (3, 3, N, N) and S.dtype == np.float64 and S.flags.c_contiguous
    i = np.arange(N)[:, None]
    j = np.arange(N)[None, :]
    gathered = T[:, :, N - 1 + j - i]
    assert np.array_equal(S.view(np.uint64), gathered.view(np.uint64))
    # a caller's window of observer rows, gathered from the table alone
    i0, i1 = 5, 11
    win = T[:, :, N - 1 + j - np.arange(i0, i1)[:, None]]
    assert np.array_equal(win.view(np.uint64), S[:, :, i0:i1].view(np.uint64))


def test_ek_square_minus_plain_is_the_correction():
    h, a, N = 0.5, 0.02, 12
    diff = SQUARE_EK(h, a, N, 2, a) - SQUARE(h, a, N, 2)
    T, E = table_pair(h, a, N)
    i = np.arange(N)[:, None]
    j = np.arange(N)[None, :]
    D = (E - T)[:, :, N - 1 + j - i]
    np.testing.assert_allclose(diff, D, rtol=0, atol=1e-15 * np.abs(SQUARE(h, a, N, 2)).max())


@pytest.mark.parametrize("delta, a0", [(1, math.sqrt(3.0)), (0, 2.0)])
def test_no_seam_at_the_series_switch(delta, a0):
    # a swept through the radius at which the entry changes from closed form
    # to series: a quadratic in a fits every sample to rounding.
    h = 0.9
    t = np.linspace(-2e-6, 2e-6, 41)
    vals = []
    for ti in t:
        a = a0 * h * (1 + ti)
        T, E = table_pair(h, a, 3)
        vals.append(np.concatenate([T[:, :, 2 + delta].ravel(), E[:, :, 2 + delta].ravel()]))
    vals = np.array(vals)
    for col in vals.T:
        fit = np.polyval(np.polyfit(t, col, 2), t)
        assert np.max(np.abs(col - fit)) <= 1e-13 * np.max(np.abs(col))


# -- anchors and edge cases --

def test_diagonal_anchor():
    h, a, N = 1.0, 0.01, 4
    T = TABLE(h, a, N, 2)
    diag = (2 * (h * math.asinh(h / a) - math.sqrt(h * h + a * a)) + 2 * a) / (4 * math.pi)
    assert T[0, 0, N - 1] == pytest.approx(diag, rel=1e-14)
    assert T[1, 0, N - 1] == pytest.approx(diag / 2, rel=1e-14)
    for a_ek in (0.01, 0.03):
        E = TABLE_EK(h, a, N, 2, a_ek)
        D00 = a_ek**2 / 4 * (2 / a_ek - 2 / math.sqrt(h * h + a_ek * a_ek))
        assert E[0, 0, N - 1] - T[0, 0, N - 1] == pytest.approx(D00 / (4 * math.pi), rel=1e-13)


def test_general_offset_anchor():
    # J_00 = G(h - A) + G(B) - G(h - B) - G(A), G(u) = u asinh(u/a) - sqrt(u^2 + a^2)
    h, a, N = 1.0, 0.01, 4
    T = TABLE(h, a, N, 0)
    for d in (-1, 1):
        A, B = d * h, (d + 1) * h

        def G(x):
            return x * math.asinh(x / a) - math.sqrt(x * x + a * a)

        want = (G(h - A) + G(B) - G(h - B) - G(A)) / (4 * math.pi)
        assert T[0, 0, N - 1 + d] == pytest.approx(want, rel=1e-13)


@pytest.mark.parametrize("max_d", [0, 1, 2])
def test_single_segment(max_d):
    T = TABLE_EK(0.3, 0.01, 1, max_d, 0.01)
    S = SQUARE_EK(0.3, 0.01, 1, max_d, 0.01)
    NM = max_d + 1
    assert T.shape == (NM, NM, 1) and S.shape == (NM, NM, 1, 1)
    assert np.array_equal(S[:, :, 0, 0], T[:, :, 0])
    assert np.array_equal(TABLE(0.3, 0.01, 1, max_d)[:, :, 0], SQUARE(0.3, 0.01, 1, max_d)[:, :, 0, 0])


def test_degree_zero_is_the_corner_of_degree_two():
    T0 = TABLE(0.3, 0.01, 7, 0)
    assert T0.shape == (1, 1, 13)
    assert np.array_equal(T0[0, 0], TABLE(0.3, 0.01, 7, 2)[0, 0])


def test_keywords():
    T = TABLE_EK(h=0.3, a=0.01, N=3, max_d=1, a_ek=0.02)
    assert np.array_equal(T, TABLE_EK(0.3, 0.01, 3, 1, 0.02))
    assert np.array_equal(SQUARE(h=0.3, a=0.01, N=3, max_d=1), SQUARE(0.3, 0.01, 3, 1))


@pytest.mark.parametrize("fn, args", ENTRIES)
@pytest.mark.parametrize("max_d", [3, -1])
def test_degree_refused(fn, args, max_d):
    with pytest.raises(RuntimeError, match=re.escape("max_d out of range [0, 2]")):
        fn(*args(1.0, 0.01, 4, max_d, 0.01))


@pytest.mark.parametrize("fn, args", ENTRIES)
def test_bad_count(fn, args):
    with pytest.raises(TypeError):
        fn(*args(1.0, 0.01, -1, 1, 0.01))
    # N = 0 is refused before anything is allocated (2N - 1 would wrap).
    with pytest.raises(ValueError, match=r"^N must be at least 1 \(the number of segments of the edge\)$"):
        fn(*args(1.0, 0.01, 0, 1, 0.01))
    with pytest.raises(RuntimeError, match=re.escape("max_d out of range [0, 2]")):  # the degree first
        fn(*args(1.0, 0.01, 0, 3, 0.01))


# Lengths the moments are not defined for, or whose squares overflow inside
# both routes: refused after the degree and count checks, h before a before
# a_ek.  (name, value) pairs override h = 0.1, a = 0.003, a_ek = 0.003.
H_BAD, A_BAD, AEK_BAD = ("h must be positive and finite", "a must be non-negative and finite",
                         "a_ek must be non-negative and finite")
H_BIG, A_BIG, AEK_BIG = "h must not exceed 1e30", "a must not exceed 1e30", "a_ek must not exceed 1e30"
ABOVE_1E30 = float(np.nextafter(1e30, np.inf))
LENGTH_REFUSALS = [
    (dict(h=-0.1), H_BAD),
    (dict(h=0.0), H_BAD),
    (dict(h=-0.0), H_BAD),
    (dict(h=-5e-324), H_BAD),
    (dict(h=np.nan), H_BAD),
    (dict(h=np.inf), H_BAD),
    (dict(h=-np.inf), H_BAD),
    (dict(h=ABOVE_1E30), H_BIG),
    (dict(h=1e300, a=1e297), H_BIG),
    (dict(a=-0.003), A_BAD),
    (dict(a=-5e-324), A_BAD),
    (dict(a=np.nan), A_BAD),
    (dict(a=np.inf), A_BAD),
    (dict(a=ABOVE_1E30), A_BIG),
    (dict(a=1e200), A_BIG),
    (dict(a_ek=-0.003), AEK_BAD),
    (dict(a_ek=-0.0 - 5e-324), AEK_BAD),
    (dict(a_ek=np.nan), AEK_BAD),
    (dict(a_ek=-np.inf), AEK_BAD),
    (dict(a_ek=ABOVE_1E30), AEK_BIG),
    # the order: h, then a, then a_ek, each sign/finiteness before its bound
    (dict(h=np.nan, a=np.nan, a_ek=np.nan), H_BAD),
    (dict(h=ABOVE_1E30, a=-1.0), H_BIG),
    (dict(a=np.nan, a_ek=np.nan), A_BAD),
    (dict(a=ABOVE_1E30, a_ek=-1.0), A_BIG),
]


@pytest.mark.parametrize("fn, args, over, message", [
    (fn, args, over, message) for fn, args in ENTRIES for over, message in LENGTH_REFUSALS
    if args is ek_args or not message.startswith("a_ek")])  # the plain entries take no a_ek
def test_lengths_refused(fn, args, over, message):
    """A negative h gave 3.6e92 for a moment of 0.05, a negative a flipped the
    sign of the closed forms, a non-finite one gave NaN or zeros, and past
    1e154 the squares overflow (zeros, NaN or inf where the moment is finite)."""
    kw = dict(h=0.1, a=0.003, N=4, max_d=2, a_ek=0.003)
    kw.update(over)
    with pytest.raises(ValueError) as e:
        fn(*args(**kw))
    assert str(e.value) == message


@pytest.mark.parametrize("fn, args", ENTRIES)
def test_length_checks_follow_degree_and_count(fn, args):
    with pytest.raises(RuntimeError, match=re.escape("max_d out of range [0, 2]")):
        fn(*args(np.nan, -1.0, 4, 3, np.nan))
    with pytest.raises(ValueError, match=r"^N must be at least 1 \(the number of segments of the edge\)$"):
        fn(*args(np.nan, -1.0, 0, 1, np.nan))
    # a refused length wins over a count too large to allocate
    with pytest.raises(ValueError, match="^" + re.escape(H_BAD) + "$"):
        fn(*args(-0.1, 1e-3, 2**63 + 2, 1, 2e-3))


@pytest.mark.parametrize("fn, args", ENTRIES)
def test_zero_radius_keeps_its_nan_near_the_diagonal(fn, args):
    """a = 0 (and a_ek = 0) is accepted: the closed forms give NaN at the
    offsets -1, 0, 1 (2 for some h), the series stays finite elsewhere."""
    N = 8
    for a, a_ek in ((0.0, 0.003), (0.003, 0.0), (-0.0, -0.0)):
        X = fn(*args(0.1, a, N, 2, a_ek))
        T = X if X.ndim == 3 else X[:, :, 0, :]  # row i = 0 holds the offsets 0 .. N - 1
        off = np.arange(T.shape[-1]) - (N - 1 if X.ndim == 3 else 0)
        if args is plain_args and a != 0.0:
            assert np.isfinite(T).all()
            continue
        assert np.isnan(T[:, :, np.abs(off) <= 1]).any(axis=(0, 1)).all()
        assert np.isfinite(T[:, :, (off <= -2) | (off >= 3)]).all()


@pytest.mark.parametrize("h, aoh", [(1e30, 1e-3), (1e30, 1.0), (4e29, 2.5)])
def test_lengths_up_to_the_bound_follow_the_scale_law(h, aoh):
    """The bound is far inside the range the routes are right for."""
    N = 6
    T1, E1 = table_pair(1.0, aoh, N, a_ek=0.5 * aoh)
    T, E = table_pair(h, aoh * h, N, a_ek=0.5 * aoh * h)
    for X, X1 in ((T, T1), (E, E1)):
        np.testing.assert_allclose(X, X1 * (h ** SCALE.astype(float))[:, :, None], rtol=2e-13, atol=0)


# Counts whose result extent, byte size or strides do not fit a signed size:
# 2N - 1 wraps past 2^63, and the strides of N = 2^40 or 2^62 overflow.
@pytest.mark.parametrize("fn, args", ENTRIES)
@pytest.mark.parametrize("N", [2**63 + 2, 2**64 - 1, 2**62, 2**62 + 1])
def test_oversized_count_refused(fn, args, N):
    with pytest.raises(ValueError, match=r"^array is too big$"):
        fn(*args(0.1, 1e-3, N, 1, 2e-3))


@pytest.mark.parametrize("fn, args", ENTRIES[2:])
def test_oversized_square_refused(fn, args):
    with pytest.raises(ValueError, match=r"^array is too big$"):
        fn(*args(0.1, 1e-3, 2**40, 0, 2e-3))


# -- scale law J_pq(h, a) = h^(p+q+1) J_pq(1, a/h), likewise the correction --

@pytest.mark.parametrize("h", [1e-9, 5e-6, 1e-3, 7.0, 1e5, 1e9])
@pytest.mark.parametrize("aoh", [1e-3, 2.5])
def test_scale_law(h, aoh):
    N = 6
    T1, E1 = table_pair(1.0, aoh, N, a_ek=0.5 * aoh)
    T, E = table_pair(h, aoh * h, N, a_ek=0.5 * aoh * h)
    for X, X1 in ((T, T1), (E, E1)):
        assert np.all(np.isfinite(X))
        np.testing.assert_allclose(X, X1 * (h ** SCALE)[:, :, None], rtol=2e-13, atol=0)
