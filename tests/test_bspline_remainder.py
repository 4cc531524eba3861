"""Same-edge smooth remainder: plain and extended kernel, square and window."""
import re

import mpmath
import numpy as np
import pytest

import _vantrics as v
from reference import gauss01

H, A = 0.25, 0.01  # segment length and radius of the test edge


def edge_tables(n_seg, n_qp, n_d, a=A):
    """Node distances and weight-folded powers of a uniform straight edge."""
    t, w = gauss01(n_qp)
    x = ((np.arange(n_seg)[:, None] + t[None, :]) * H).ravel()
    R = np.sqrt((x[:, None] - x[None, :]) ** 2 + a * a)
    wu = np.stack([np.tile(H * w * (H * t) ** p, (n_seg, 1)) for p in range(n_d)])
    return R, wu


def remainder_mp(d, k, a_ek=None):
    """(e^{-jkd} fac - fac_static)/(4 pi d) in 50 digits; fac = 1 without a_ek."""
    with mpmath.workdps(50):
        d, k = mpmath.mpf(float(d)), mpmath.mpf(float(k))
        if d == 0:  # the plain remainder's limit at coincident nodes
            return complex(-1j * k / (4 * mpmath.pi))
        e = mpmath.expj(-k * d)
        if a_ek is None:
            num = e - 1
        else:
            a = mpmath.mpf(float(a_ek))
            T1, T2, kr = a**4 / (4 * d**4), a**2 / (2 * d**2), k * d
            fac = 1 + T1 * mpmath.mpc(3 - kr**2, 3 * kr) - T2 * mpmath.mpc(1, kr)
            num = e * fac - (1 - T2 + 3 * T1)
        return complex(num / (4 * mpmath.pi * d))


def reference(R, wr, wc, ks, a_ek=None):
    """mpmath kernel on every distance, contracted in NumPy; also returns the
    sums of the absolute values of the terms (real and imaginary parts)."""
    n_d, n_row, n_qp = wr.shape
    n_col = wc.shape[1]
    uniq, inv = np.unique(R, return_inverse=True)
    G = np.array([[remainder_mp(d, k, a_ek) for d in uniq] for k in ks])
    G = G[:, inv.reshape(R.shape)].reshape(len(ks), n_row, n_qp, n_col, n_qp)
    c = lambda g, a, b: np.einsum("piq,kiqjr,Pjr->kpPij", a, g, b)
    return c(G, wr, wc), c(np.abs(G.real), np.abs(wr), np.abs(wc)), c(np.abs(G.imag), np.abs(wr), np.abs(wc))


def window(R, wu, rows):
    """Rows `rows` of an edge's tables against the whole edge."""
    n_qp = wu.shape[2]
    idx = (np.asarray(rows)[:, None] * n_qp + np.arange(n_qp)).ravel()
    return R[idx], wu[:, rows]


def call(ek, R, wr, wc, ks, a_ek=A):
    if ek:
        return v.seg_seg_reg_moments_bspline_swept_ek_window(R, wr, wc, ks, a_ek)
    return v.seg_seg_reg_moments_bspline_swept_window(R, wr, wc, ks)


KS = np.array([1e-9, 0.7, 5.3, 21.0])


@pytest.mark.parametrize("ek", [False, True])
@pytest.mark.parametrize("n_seg,n_qp,n_d,rows", [(3, 3, 3, [1, 2]), (2, 8, 2, [0]), (2, 5, 8, [0, 1])])
def test_against_mpmath(ek, n_seg, n_qp, n_d, rows):
    R, wu = edge_tables(n_seg, n_qp, n_d)
    Rw, wr = window(R, wu, rows)
    J = call(ek, Rw, wr, wu, KS)
    assert J.dtype == np.complex128 and J.flags.c_contiguous
    assert J.shape == (len(KS), n_d, n_d, len(rows), n_seg)
    ref, s_re, s_im = reference(Rw, wr, wu, KS, A if ek else None)
    # Tolerance on the scale of the terms; with positive weights and
    # kd < pi (k <= 5.3 here) that scale is the sum itself, so the tiny
    # k = 1e-9 real part, ~ -k^2 d / (8 pi), is checked to 1e-12 relative.
    assert np.all(np.abs(J.real - ref.real) <= 1e-12 * s_re)
    assert np.all(np.abs(J.imag - ref.imag) <= 1e-12 * s_im)
    assert np.all(s_re[0] == np.abs(ref.real[0])) and np.all(ref.real[0] < 0)


@pytest.mark.parametrize("ek", [False, True])
def test_square_is_window_bitwise(ek):
    R, wu = edge_tables(4, 3, 3)
    if ek:
        sq = v.seg_seg_reg_moments_bspline_swept_ek(R, wu, KS, A)
    else:
        sq = v.seg_seg_reg_moments_bspline_swept(R, wu, KS)
    win = call(ek, R, wu, wu, KS)
    assert sq.shape == (len(KS), 3, 3, 4, 4)
    assert np.array_equal(sq, win)
    # a symmetric distance table gives J[k, p, P, i, j] = J[k, P, p, j, i] up to
    # the order of summation
    np.testing.assert_allclose(sq, sq.transpose(0, 2, 1, 4, 3), rtol=1e-14, atol=1e-16 * np.abs(sq).max())


@pytest.mark.parametrize("ek,n_qp,n_d,rows,a", [
    *[(ek, *case) for ek in (False, True)
      for case in ((3, 3, [0, 2], A), (8, 2, [1], A), (5, 8, [0, 1, 2], A))],
    (False, 2, 3, [0, 1, 2], 0.0),  # coincident nodes take the limit in the lanes too
])
def test_few_wavenumbers_bitwise(ek, n_qp, n_d, rows, a):
    # With fewer than four wavenumbers the lanes carry segment pairs instead
    # of wavenumbers; each cell must come out bit for bit as it does among
    # four or more wavenumbers (1, 3 or 9 cells: a last group of fewer pairs).
    R, wu = edge_tables(3, n_qp, n_d, a=a)
    Rw, wr = window(R, wu, rows)
    many = call(ek, Rw, wr, wu, KS)
    for n_k in (1, 2, 3):
        assert np.array_equal(call(ek, Rw, wr, wu, KS[:n_k]), many[:n_k])
    single = call(ek, Rw[:n_qp, :n_qp], wr[:, :1], wu[:, :1], KS[:1])
    assert np.array_equal(single, many[:1, :, :, :1, :1])


def test_zero_wavenumber_and_zero_ek_radius():
    R, wu = edge_tables(3, 4, 3)
    for ek in (False, True):
        assert np.all(call(ek, R, wu, wu, np.zeros(2)) == 0)
    plain = call(False, R, wu, wu, KS)
    ek0 = call(True, R, wu, wu, KS, a_ek=0.0)
    np.testing.assert_allclose(ek0, plain, rtol=1e-14, atol=1e-15 * np.abs(plain).max())


def test_coincident_nodes_take_the_limit():
    # Unregularised distances vanish on the diagonal; the plain remainder is
    # smooth there, (e^{-jkd} - 1)/(4 pi d) -> -jk/(4 pi).
    R, wu = edge_tables(2, 3, 2, a=0.0)
    assert np.count_nonzero(R == 0) == 6
    J = call(False, R, wu, wu, KS[:3])
    ref, s_re, s_im = reference(R, wu, wu, KS[:3])
    assert np.all(np.isfinite(J))
    assert np.all(np.abs(J.real - ref.real) <= 1e-12 * s_re)
    assert np.all(np.abs(J.imag - ref.imag) <= 1e-12 * s_im)


@pytest.mark.parametrize("ek", [False, True])
@pytest.mark.parametrize("n_k,n_d,n_row,n_col,n_qp", [
    (2, 3, 2, 3, 0),  # no nodes: every sum is empty, cells are zero
    (0, 3, 2, 3, 2), (2, 0, 2, 3, 2), (2, 3, 0, 3, 2), (2, 3, 2, 0, 2),
])
def test_empty_shapes(ek, n_k, n_d, n_row, n_col, n_qp):
    R = np.ones((n_row * n_qp, n_col * n_qp))
    wr, wc = np.ones((n_d, n_row, n_qp)), np.ones((n_d, n_col, n_qp))
    J = call(ek, R, wr, wc, np.linspace(1.0, 2.0, n_k))
    assert J.shape == (n_k, n_d, n_d, n_row, n_col) and J.dtype == np.complex128
    assert np.all(J == 0)


@pytest.mark.parametrize("ek", [False, True])
def test_oversized_result_refused(ek):
    # no nodes, so every input is empty, but the (n_k, 8, 8, 2^40, 2^40)
    # result's byte size and strides overflow
    R, wr = np.ones((0, 0)), np.ones((8, 2**40, 0))
    with pytest.raises(ValueError, match=r"^array is too big$"):
        call(ek, R, wr, wr, np.ones(3))


MSG_WU = "wu_col must agree with wu_row in (n_d, n_qp)"
MSG_R = ("R must be (n_row*n_qp, n_col*n_qp) consistent with wu_row (n_d, n_row, n_qp) "
         "and wu_col (n_d, n_col, n_qp)")
MSG_ND = "n_d too large (max_d must be <= 7)"
MSG_QP = (f"n_qp > {v.BSPLINE_SAME_EDGE_MAX_N_QP} not supported on the same-edge reg kernel "
          "(L1-sized stack scratch, not yet tiled); the caller should have taken the numpy path")


def shaped(n_d, n_row, n_col, n_qp, r_rows=None, wc_d=None, wc_qp=None):
    R = np.ones((n_row * n_qp if r_rows is None else r_rows, n_col * n_qp))
    wc = np.ones((n_d if wc_d is None else wc_d, n_col, n_qp if wc_qp is None else wc_qp))
    return R, np.ones((n_d, n_row, n_qp)), wc


@pytest.mark.parametrize("ek", [False, True])
@pytest.mark.parametrize("args,msg", [
    (shaped(3, 2, 2, 3, wc_d=2), MSG_WU),
    (shaped(3, 2, 2, 3, wc_qp=4), MSG_WU),
    (shaped(3, 2, 2, 3, wc_qp=4, r_rows=1), MSG_WU),  # before the R check
    (shaped(3, 2, 2, 3, r_rows=5), MSG_R),
    (shaped(3, 2, 3, 3, r_rows=9), MSG_R),  # rows must follow wu_row, not wu_col
    (shaped(9, 1, 1, 2), MSG_ND),
    (shaped(3, 1, 1, 9), MSG_QP),
    (shaped(9, 1, 1, 9), MSG_ND),  # n_d before n_qp
    (shaped(9, 1, 1, 9, r_rows=8), MSG_R),  # shape before either limit
])
def test_refusals(ek, args, msg):
    with pytest.raises(RuntimeError, match=re.escape(msg)) as e:
        call(ek, *args, np.ones(2))
    assert str(e.value) == msg


def test_limits_accepted():
    # n_qp = 8 and n_d = 8 are checked against mpmath in test_against_mpmath;
    # here the limit itself is what the module announces.
    assert v.BSPLINE_SAME_EDGE_MAX_N_QP == 8
    J = v.seg_seg_reg_moments_bspline_swept(*shaped(8, 1, 1, 8)[:2], np.ones(1))
    assert J.shape == (1, 8, 8, 1, 1)


def dims(n, e):
    return f"array has incorrect number of dimensions: {n}; expected {e}"


@pytest.mark.parametrize("which,bad,msg", [
    (0, np.ones(4), dims(1, 2)),
    (1, np.ones((2, 3)), dims(2, 3)),
    (2, np.ones((1, 2, 3, 1)), dims(4, 3)),
    (3, np.ones((2, 1)), dims(2, 1)),
])
def test_rank_errors(which, bad, msg):
    args = list(shaped(2, 1, 1, 3)) + [np.ones(2)]
    args[which] = bad
    with pytest.raises(ValueError, match=re.escape(msg)):
        v.seg_seg_reg_moments_bspline_swept_window(*args)
    with pytest.raises(ValueError, match=re.escape(msg)):
        v.seg_seg_reg_moments_bspline_swept_ek_window(*args, A)
    # ranks are checked before shapes: R's wrong rank wins over k_array's
    with pytest.raises(ValueError, match=re.escape(dims(1, 2))):
        v.seg_seg_reg_moments_bspline_swept(np.ones(3), np.ones((1, 1, 3)), np.ones((2, 2)))
