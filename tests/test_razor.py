"""Razor-blade family: segment moments M0/M1 and the fused T1 assemblies."""
import ctypes
import re
import textwrap

import mpmath as mp
import numpy as np
import pytest
from scipy import integrate

import _vantrics as v
from test_frame import signature_args
from reference import INV_4PI, assert_pinned, misaligned, outputs_over_thread_counts
import razor_pins as PINS
from make_pins import RAZOR_KS, RAZOR_RULES, extended_pairs, razor_moments, razor_t1

EPS = np.finfo(float).eps
NO_LABEL = np.empty(0, np.int64)
NO_AEK = np.empty(0)


def rule(n):
    return np.polynomial.legendre.leggauss(n) if n else (np.empty(0), np.empty(0))


def moments(obs, p0, t, h, a, n_qp, k, need_m1=True, ek=None, xw=None, **kw):
    """One call of the real or complex entry; ek = (group_i, group_j, a_ek)."""
    x, w = rule(n_qp) if xw is None else xw
    gi, gj, ae = (NO_LABEL, NO_LABEL, NO_AEK) if ek is None else ek
    f = v.razor_seg_moments_cplx if isinstance(k, complex) else v.razor_seg_moments
    return f(np.atleast_2d(obs), np.atleast_2d(p0), np.atleast_2d(t), np.atleast_1d(h), np.atleast_1d(a),
             x, w, k, need_m1, gi, gj, ae, **kw)


def ek_factor(R, k, a_ek):
    T1 = a_ek**4 / (4 * R**4)
    T2 = a_ek**2 / (2 * R**2)
    kR = k * R
    return 1 + T1 * (3 * (1 + 1j * kR) - kR**2) - T2 * (1 + 1j * kR)


def quad_moments(o, p0, t, h, a, k, a_ek=None):
    """M0, M1 by adaptive quadrature of g (times the extended factor)."""
    o, p0, t = (np.asarray(x, float) for x in (o, p0, t))
    d = o - p0

    def g(tau, part, m):
        R = np.sqrt(np.sum((d - tau * t) ** 2) + a * a)
        val = tau**m * np.exp(-1j * k * R) / (4 * np.pi * R)
        if a_ek is not None:
            val *= ek_factor(R, k, a_ek)
        return val.real if part == 0 else val.imag

    ur = d @ t
    pts = [ur] if 0 < ur < h else None
    return [complex(*(integrate.quad(g, 0, h, args=(part, m), points=pts, epsabs=0, epsrel=1e-13, limit=400)[0]
                      for part in (0, 1))) for m in (0, 1)]


def decomposed_moments(obs, p0, t, h, a, x, w, k, ek=None):
    """Static part in closed form plus the Gauss sum of the smooth part, all pairs by broadcasting.

    The static part is evaluated in long double (64-bit significand), so it
    serves as exact against the kernel's double-precision forms; it returns
    (M0, M1, scale1), scale1 being |u_r m0| + |r1 - r0| over 4 pi, the size of
    the two terms whose difference is M1's static part.  ek = (group_i,
    group_j, a_ek): on eligible pairs the static part is the exact integral of
    the static factor (1 - a^2/(2R^2) + 3a^4/(4R^4))/R and the smooth part
    (e^{-jkR} fac - static factor)/R.
    """
    L = np.longdouble
    Lo, Lp, Lt, Lh, La = (np.asarray(q, L) for q in (obs, p0, t, h, a))
    d = Lo[:, None, :] - Lp[None, :, :]
    ur = np.einsum("psc,sc->ps", d, Lt)
    perp = d - ur[..., None] * Lt[None]
    rho2 = np.sum(perp**2, -1) + La**2
    u0, u1 = -ur, Lh - ur
    r0, r1 = np.sqrt(u0**2 + rho2), np.sqrt(u1**2 + rho2)
    m0 = np.arcsinh(u1 / np.sqrt(rho2)) - np.arcsinh(u0 / np.sqrt(rho2))
    m1 = ur * m0 + r1 - r0
    scale1 = (np.abs(ur * m0) + np.abs(r1 - r0)).astype(float) * INV_4PI
    ur_d, rho2_d = ur.astype(float), rho2.astype(float)
    tau = 0.5 * h[:, None] * (1 + x)
    wq = 0.5 * h[:, None] * w
    R = np.sqrt((tau[None] - ur_d[..., None]) ** 2 + rho2_d[..., None])
    f = (np.exp(-1j * k * R) - 1) / R
    if ek is not None:
        gi, gj, ae = ek
        elig = (gi[:, None] == gj[None, :]) & (gi[:, None] >= 0)
        A = np.broadcast_to(np.asarray(ae, L)[None, :], elig.shape)
        Ad = A.astype(float)[..., None]
        stat = 1 - Ad**2 / (2 * R**2) + 3 * Ad**4 / (4 * R**4)
        f = np.where(elig[..., None], (np.exp(-1j * k * R) * ek_factor(R, k, Ad) - stat) / R, f)
        # int R^-3 du = u/(rho2 R), int R^-5 du = u/(3 rho2 R^3) + 2u/(3 rho2^2 R),
        # int u R^-3 du = -1/R, int u R^-5 du = -1/(3 R^3)
        I3 = u1 / (rho2 * r1) - u0 / (rho2 * r0)
        I5 = (u1 / (3 * rho2 * r1**3) + 2 * u1 / (3 * rho2**2 * r1)) - (u0 / (3 * rho2 * r0**3)
                                                                        + 2 * u0 / (3 * rho2**2 * r0))
        J3 = -1 / r1 + 1 / r0
        J5 = -1 / (3 * r1**3) + 1 / (3 * r0**3)
        e0 = m0 - A**2 / 2 * I3 + 3 * A**4 / 4 * I5
        e1 = ur * e0 + (r1 - r0) - A**2 / 2 * J3 + 3 * A**4 / 4 * J5
        m0, m1 = np.where(elig, e0, m0), np.where(elig, e1, m1)
    S0 = np.sum(wq[None] * f, -1)
    S1 = np.sum((tau * wq)[None] * f, -1)
    return (m0.astype(float) + S0) * INV_4PI, (m1.astype(float) + S1) * INV_4PI, scale1


# ---------------------------------------------------------------------------
# Moments against adaptive quadrature

X_AXIS = ([0.0, 0.0, 0.0], [1.0, 0.0, 0.0], 1.0)  # start point, tangent, length


@pytest.mark.parametrize("k", [2.5, 2.5 - 0.7j])
@pytest.mark.parametrize("a_ek", [None, 0.02])
@pytest.mark.parametrize("name,obs,a,n_qp", [
    # rho = 0.1 over h = 1: the smooth part needs 64 nodes for 1e-15
    ("near", [0.37, 0.1, 0.0], 1e-3, 64),
    ("axis beyond the end", [1.05, 0.0, 0.0], 1e-2, 32),
    ("axis before the start", [-0.2, 0.0, 0.0], 1e-2, 32),
    ("oblique", [0.8, -0.6, 0.9], 1e-3, 32),
])
def test_moments_match_quadrature(name, obs, a, n_qp, k, a_ek):
    p0, t, h = X_AXIS
    ek = None if a_ek is None else (np.array([4]), np.array([4]), np.array([a_ek]))
    M0, M1 = moments(obs, p0, t, h, a, n_qp, k, ek=ek)
    ref0, ref1 = quad_moments(obs, p0, t, h, a, k, a_ek)
    assert abs(M0[0, 0] - ref0) <= 1e-12 * abs(ref0)
    assert abs(M1[0, 0] - ref1) <= 1e-12 * abs(ref1)


@pytest.mark.parametrize("a_ek", [None, 0.02])
@pytest.mark.parametrize("k,d", [(2.5, 200.0), (2.5 - 0.05j, 180.0)])
def test_far_observer_within_static_loss(k, d, a_ek):
    # Far from the segment M1's static part u_r m0 + (r1 - r0) cancels to
    # about h^2/(2d): it keeps ~eps d/h of its magnitude, no better.  The
    # phase kR itself carries an absolute rounding of ~eps k d.  With a lossy
    # k the moments are e^{Im k R} smaller than their static parts, so the
    # bounds are set on the static parts' scale, not the results'.
    p0, t, h = X_AXIS
    obs = np.array([-0.6, 0.48, 0.64]) * d
    ek = None if a_ek is None else (np.array([0]), np.array([0]), np.array([a_ek]))
    M0, M1 = moments(obs, p0, t, h, 1e-3, 8, k, ek=ek)
    S0, S1 = moments(obs, p0, t, h, 1e-3, 0, 0.0, ek=ek)
    ref0, ref1 = quad_moments(obs, p0, t, h, 1e-3, k, a_ek)
    phase = abs(k) * d
    assert abs(M0[0, 0] - ref0) <= 4 * EPS * (1 + phase) * abs(S0[0, 0])
    assert abs(M1[0, 0] - ref1) <= 4 * EPS * (d / h + phase) * abs(S1[0, 0])


def test_extended_static_part_matches_mpmath():
    # k = 0 on an extended pair: the smooth part vanishes exactly, and the
    # moments are the integrals of the static factor (1 - T2 + 3 T1)/R.
    p0, t, h = X_AXIS
    obs, a, a_ek = [0.3, 0.02, 0.01], 1e-3, 0.015
    ek = (np.array([0]), np.array([0]), np.array([a_ek]))
    for k in (0.0, 0j):
        M0, M1 = moments(obs, p0, t, h, a, 5, k, ek=ek)
        mp.mp.dps = 30
        rho2 = mp.mpf(obs[1]) ** 2 + mp.mpf(obs[2]) ** 2 + mp.mpf(a) ** 2

        def stat(tau, m):
            R2 = (tau - mp.mpf(obs[0])) ** 2 + rho2
            R = mp.sqrt(R2)
            return tau**m * (1 - a_ek**2 / (2 * R2) + 3 * mp.mpf(a_ek) ** 4 / (4 * R2**2)) / R

        for m, M in ((0, M0), (1, M1)):
            ref = float(mp.quad(lambda s: stat(s, m), [0, obs[0], h]) / (4 * mp.pi))
            assert M[0, 0].imag == 0.0
            assert M[0, 0].real == pytest.approx(ref, rel=1e-14, abs=0)


NEAR_OBS, FAR_OBS = [0.31, 0.07, -0.05], [0.5, 0.9, 0.3]


@pytest.mark.parametrize("k,obs", [(1e-5 - 3e-6j, NEAR_OBS), (0.02 - 1e-9j, NEAR_OBS), (2.5 - 0.7j, NEAR_OBS),
                                   (40.0 - 3.0j, NEAR_OBS), (3e-7, NEAR_OBS), (2.5 - 60.0j, NEAR_OBS),
                                   (2.5 - 40.0j, FAR_OBS)])
def test_imaginary_part_is_the_smooth_sum_to_full_precision(k, obs):
    # The static parts are real, so Im M0 and Im M1 are the Gauss sums of
    # Im (e^{-jkR} - 1)/R alone: no cancellation, full relative precision at
    # any |k|R, small phases included, and in a strongly lossy medium where
    # e^{Im k R} is far below the rounding of 1.
    p0, t, h = X_AXIS
    a, n_qp = 1e-3, 8
    M0, M1 = moments(obs, p0, t, h, a, n_qp, k)
    mp.mp.dps = 40
    x, w = rule(n_qp)
    kk = mp.mpc(k)
    s0 = s1 = mp.mpf(0)
    for xq, wq in zip(x, w):
        tau = mp.mpf(0.5 * h) * (1 + mp.mpf(xq))
        R = mp.sqrt((tau - mp.mpf(obs[0])) ** 2 + mp.mpf(obs[1]) ** 2 + mp.mpf(obs[2]) ** 2 + mp.mpf(a) ** 2)
        f = mp.im(mp.exp(-1j * kk * R)) / R
        s0 += mp.mpf(0.5 * h) * mp.mpf(wq) * f
        s1 += tau * mp.mpf(0.5 * h) * mp.mpf(wq) * f
    assert M0[0, 0].imag == pytest.approx(float(s0 * mp.mpf(INV_4PI)), rel=1e-14, abs=0)
    assert M1[0, 0].imag == pytest.approx(float(s1 * mp.mpf(INV_4PI)), rel=1e-14, abs=0)


# ---------------------------------------------------------------------------
# Closed forms and identities

@pytest.mark.parametrize("k", [0.0, 0j])
@pytest.mark.parametrize("rho,a,n_qp", [(0.3, 0.0, 6), (1e-3, 1e-3, 0), (7.0, 0.5, 9)])
def test_static_closed_form_in_start_normal_plane(k, rho, a, n_qp):
    p0 = np.array([0.2, -0.4, 1.1])
    t = np.array([2.0, 1.0, -2.0]) / 3.0
    n = np.array([1.0, -2.0, 0.0]) / np.sqrt(5.0)  # normal to t
    h = 1.7
    M0, M1 = moments(p0 + rho * n, p0, t, h, a, n_qp, k)
    r = np.hypot(rho, a)
    assert M0[0, 0].imag == 0.0 and M1[0, 0].imag == 0.0
    assert M0[0, 0].real == pytest.approx(np.arcsinh(h / r) * INV_4PI, rel=1e-14, abs=0)
    assert M1[0, 0].real == pytest.approx((np.sqrt(h * h + r * r) - r) * INV_4PI, rel=1e-14, abs=0)


@pytest.mark.parametrize("k", [0.0, 3.3, 3.3 - 0.4j])
@pytest.mark.parametrize("extended", [False, True])
@pytest.mark.parametrize("n_qp", [0, 7, 12])
def test_perpendicular_bisector_gives_half_length_ratio(k, extended, n_qp):
    p0, t, h = np.zeros(3), np.array([0.0, 0.6, 0.8]), 1.3
    obs = p0 + 0.5 * h * t + 0.25 * np.array([1.0, 0.0, 0.0])
    ek = (np.array([1]), np.array([1]), np.array([0.03])) if extended else None
    M0, M1 = moments(obs, p0, t, h, 2e-3, n_qp, k, ek=ek)
    assert abs(M1[0, 0] - 0.5 * h * M0[0, 0]) <= 4 * EPS * abs(M1[0, 0])


RNG = np.random.default_rng(5)
OBS = RNG.uniform(-1.5, 1.5, size=(17, 3))
SEG_P0 = RNG.uniform(-1.0, 1.0, size=(129, 3))
_T = RNG.normal(size=(129, 3))
SEG_T = _T / np.linalg.norm(_T, axis=1)[:, None]
SEG_H = RNG.uniform(0.05, 0.4, size=129)
SEG_A = RNG.uniform(1e-3, 1e-2, size=129)
GROUP_I = RNG.integers(-1, 3, size=17)
GROUP_J = RNG.integers(-1, 3, size=129)
A_EK = RNG.uniform(5e-3, 2e-2, size=129)


def tile_call(n_obs, n_seg, k, n_qp=6, ek=True, need_m1=True):
    ekargs = (GROUP_I[:n_obs], GROUP_J[:n_seg], A_EK[:n_seg]) if ek else None
    x, w = rule(n_qp)
    return moments(OBS[:n_obs], SEG_P0[:n_seg], SEG_T[:n_seg], SEG_H[:n_seg], SEG_A[:n_seg], n_qp, k,
                   need_m1=need_m1, ek=ekargs, xw=(x, w))


FULL = {k: tile_call(17, 129, k) for k in (2.1, 2.1 - 0.3j)}


@pytest.mark.parametrize("k", [2.1, 2.1 - 0.3j])
def test_many_pairs_match_decomposed_numpy(k):
    # n_qp = 6 exercises one group of four nodes and a scalar tail of two.
    M0, M1 = tile_call(17, 129, k)
    x, w = rule(6)
    ek = (GROUP_I, GROUP_J, A_EK)
    R0, R1, scale1 = decomposed_moments(OBS, SEG_P0, SEG_T, SEG_H, SEG_A, x, w, k, ek=ek)
    elig = (GROUP_I[:, None] == GROUP_J[None, :]) & (GROUP_I[:, None] >= 0)
    assert elig.any() and (~elig).any()
    np.testing.assert_allclose(M0, R0, rtol=1e-13)
    # M1's static part u_r m0 + (r1 - r0) keeps eps of its terms' size
    assert np.all(np.abs(M1 - R1) <= 1e-13 * np.abs(R1) + 4 * EPS * scale1)


@pytest.mark.parametrize("n_obs", [1, 7, 8, 9, 17])
@pytest.mark.parametrize("n_seg", [127, 128, 129])
def test_tile_edges(n_obs, n_seg):
    # Every cell is a pure function of its pair: sub-problems crossing tile
    # edges reproduce the corresponding block of the full problem bit for bit.
    for k in (2.1, 2.1 - 0.3j):
        full0, full1 = FULL[k]
        M0, M1 = tile_call(n_obs, n_seg, k)
        assert M0.shape == M1.shape == (n_obs, n_seg)
        assert M0.tobytes() == np.ascontiguousarray(full0[:n_obs, :n_seg]).tobytes()
        assert M1.tobytes() == np.ascontiguousarray(full1[:n_obs, :n_seg]).tobytes()


def test_single_pair_calls_equal_tiled_cells():
    for k in (2.1, 2.1 - 0.3j):
        for p, s in ((0, 0), (16, 128), (8, 127), (9, 64)):
            ek = (GROUP_I[p:p + 1], GROUP_J[s:s + 1], A_EK[s:s + 1])
            M0, M1 = moments(OBS[p], SEG_P0[s], SEG_T[s], SEG_H[s], SEG_A[s], 6, k, ek=ek)
            assert M0[0, 0] == FULL[k][0][p, s] and M1[0, 0] == FULL[k][1][p, s]


def test_complex_entry_with_zero_imaginary_part_matches_real_entry():
    # The real entry takes the four-lane vector sine, the complex one scalar
    # sincos: equal up to the vector library's rounding.
    for n_qp in (4, 6, 8):
        R0, R1 = tile_call(17, 129, 2.1, n_qp=n_qp)
        C0, C1 = tile_call(17, 129, 2.1 + 0j, n_qp=n_qp)
        np.testing.assert_allclose(C0, R0, rtol=1e-14, atol=1e-16)
        np.testing.assert_allclose(C1, R1, rtol=1e-14, atol=1e-16)


def test_need_m1_false():
    ref0, _ = FULL[2.1]
    M0, M1 = tile_call(17, 129, 2.1, need_m1=False)
    assert M1.shape == (0, 0) and M1.dtype == np.complex128
    assert M0.tobytes() == ref0.tobytes()


@pytest.mark.parametrize("n_obs,n_seg", [(0, 5), (4, 0), (0, 0)])
def test_empty_problems(n_obs, n_seg):
    for k in (1.0, 1.0 - 0.1j):
        M0, M1 = tile_call(n_obs, n_seg, k)
        assert M0.shape == M1.shape == (n_obs, n_seg) and M0.dtype == np.complex128


def test_empty_rule_gives_static_part_only():
    M0, M1 = tile_call(17, 129, 2.1, n_qp=0)
    Z0, Z1 = tile_call(17, 129, 0.0, n_qp=5)
    assert not M0.imag.any() and not M1.imag.any()
    np.testing.assert_allclose(M0.real, Z0.real, rtol=1e-15)
    np.testing.assert_allclose(M1.real, Z1.real, rtol=1e-15)


def test_label_rules():
    # obs labels -1, 2, 2, 3 against segment labels 2, 3, -1
    p0 = np.array([[0.0, 0.0, 0.0], [0.5, 0.1, 0.0], [1.0, 0.3, 0.2]])
    t = np.tile([1.0, 0.0, 0.0], (3, 1))
    obs = np.array([[0.2, 0.05, 0.0]] * 4)
    args = (obs, p0, t, np.full(3, 0.4), np.full(3, 1e-3), 6, 1.7)
    gi, gj, ae = np.array([-1, 2, 2, 3]), np.array([2, 3, -1]), np.full(3, 0.02)
    E0, _ = moments(*args, ek=(gi, gj, ae))
    P0, _ = moments(*args)
    X0, _ = moments(*args, ek=(np.zeros(4, np.int64), np.zeros(3, np.int64), ae))
    extended = np.array([[0, 0, 0], [1, 0, 0], [1, 0, 0], [0, 1, 0]], bool)
    assert np.all(E0[extended] == X0[extended]) and np.all(E0[~extended] == P0[~extended])
    assert np.all(X0 != P0)
    # one empty label array: the reduced kernel, a_ek neither checked nor read
    for ek in ((NO_LABEL, gj, ae), (gi, NO_LABEL, np.ones(7)), (NO_LABEL, NO_LABEL, np.empty((0, 2)))):
        assert moments(*args, ek=ek)[0].tobytes() == P0.tobytes()


def test_axis_far_beyond_end_keeps_relative_precision():
    # u0, u1 both large and negative: p = rho2/(r - u) keeps every digit.
    p0, t, h, a = X_AXIS[0], X_AXIS[1], 1.0, 1e-2
    for dist in (1e3, 1e6):
        M0, M1 = moments([-dist, 0.0, 0.0], p0, t, h, a, 0, 0.0)
        mp.mp.dps = 40
        rho, ur = mp.mpf(a), mp.mpf(dist)
        m0 = mp.asinh((h + ur) / rho) - mp.asinh(ur / rho)
        m1 = -ur * m0 + mp.sqrt((h + ur) ** 2 + rho**2) - mp.sqrt(ur**2 + rho**2)
        assert M0[0, 0].real == pytest.approx(float(m0 / (4 * mp.pi)), rel=4 * EPS, abs=0)
        # M1 keeps about eps * d/h here (the static part's own loss)
        assert M1[0, 0].real == pytest.approx(float(m1 / (4 * mp.pi)), rel=8 * EPS * dist, abs=0)


def test_nan_imaginary_part_reaches_smooth_part_only():
    M0, M1 = moments([0.3, 0.2, 0.0], *X_AXIS, 1e-3, 4, complex(1.0, np.nan))
    assert np.isnan(M0[0, 0].imag) and np.isnan(M1[0, 0].real)


def test_inputs_convert():
    x, w = rule(6)
    f32 = OBS[:9].astype(np.float32)
    ref = v.razor_seg_moments(f32.astype(float), SEG_P0[:20], SEG_T[:20], SEG_H[:20], SEG_A[:20], x, w, 2.1, True,
                              GROUP_I[:9], GROUP_J[:20], A_EK[:20])
    got = v.razor_seg_moments(f32, SEG_P0[:20].tolist(), np.asfortranarray(SEG_T[:20]), SEG_H[:20], SEG_A[:20],
                              x, w, 2.1, 1, GROUP_I[:9].astype(np.int32),
                              GROUP_J[:20], A_EK[:20])
    assert all(g.tobytes() == r.tobytes() for g, r in zip(got, ref))


# ---------------------------------------------------------------------------
# Moment refusals

def moment_args(**over):
    x, w = rule(3)
    args = dict(obs=OBS[:3], seg_p0=SEG_P0[:4], seg_t=SEG_T[:4], seg_h=SEG_H[:4], a=SEG_A[:4], xg=x, wg=w, k=1.0,
                need_m1=True, group_i=GROUP_I[:3], group_j=GROUP_J[:4], a_ek=A_EK[:4])
    args.update(over)
    return args


IM_K_MSG = ("razor_seg_moments_cplx: Im k > 0 is the growing exponential branch; e^{+jwt} requires Im k <= 0 so "
            "e^{-jkR} decays. Take the other branch of k_m = k0*sqrt(eps_tilde); this kernel will not conjugate "
            "for you.")
RANK1 = "array has incorrect number of dimensions: 2; expected 1"
MOMENT_REFUSALS = [
    (dict(obs=np.array(1.0)), IndexError, "invalid axis"),
    (dict(seg_h=np.array(1.0)), IndexError, "invalid axis"),
    (dict(xg=np.array(0.0)), IndexError, "invalid axis"),
    (dict(obs=OBS[:3, :2]), RuntimeError, "obs must have shape (n_obs, 3)"),
    (dict(obs=np.zeros(3)), RuntimeError, "obs must have shape (n_obs, 3)"),
    (dict(obs=OBS[:3, :2], seg_p0=SEG_P0[:5]), RuntimeError, "obs must have shape (n_obs, 3)"),
    (dict(seg_p0=SEG_P0[:5]), RuntimeError, "seg_p0 must have shape (n_seg, 3)"),
    (dict(seg_p0=SEG_P0[:4, :2]), RuntimeError, "seg_p0 must have shape (n_seg, 3)"),
    (dict(seg_p0=np.zeros(12)), RuntimeError, "seg_p0 must have shape (n_seg, 3)"),
    (dict(seg_t=SEG_T[:3], a=SEG_A[:3]), RuntimeError, "seg_t must have shape (n_seg, 3)"),
    (dict(seg_t=np.zeros((4, 3, 1))), RuntimeError, "seg_t must have shape (n_seg, 3)"),
    (dict(a=SEG_A[:5]), RuntimeError, "a must have shape (n_seg,)"),
    (dict(a=np.array(1e-3)), IndexError, "invalid axis"),
    (dict(wg=np.ones(4), group_i=GROUP_I[:2]), RuntimeError, "xg and wg must have the same length"),
    (dict(group_i=GROUP_I[:2]), RuntimeError, "group_i / group_j must have shapes (n_obs,) / (n_seg,)"),
    (dict(group_j=GROUP_J[:5], a_ek=np.ones(2)), RuntimeError,
     "group_i / group_j must have shapes (n_obs,) / (n_seg,)"),
    (dict(a_ek=A_EK[:3]), RuntimeError, "a_ek must have shape (n_seg,) under the EK"),
    # the first extent alone is not enough: (n_seg, 0) holds no radius at all
    # (read past its end before it was refused), (n_seg, 2) two per segment
    (dict(a_ek=np.empty((4, 0))), RuntimeError, "a_ek must have shape (n_seg,) under the EK"),
    (dict(a_ek=np.ones((4, 2))), RuntimeError, "a_ek must have shape (n_seg,) under the EK"),
    (dict(group_i=np.zeros((3, 2), np.int64)), RuntimeError,
     "group_i / group_j must have shapes (n_obs,) / (n_seg,)"),
    (dict(group_j=np.zeros((4, 3), np.int64)), RuntimeError,
     "group_i / group_j must have shapes (n_obs,) / (n_seg,)"),
    (dict(seg_h=SEG_H[:4, None], a=SEG_A[:4, None]), ValueError, RANK1),
    (dict(a=SEG_A[:4, None], xg=np.zeros((3, 1))), ValueError, RANK1),
    (dict(xg=np.zeros((3, 1))), ValueError, RANK1),
    (dict(wg=np.zeros((3, 2))), ValueError, RANK1),
]


@pytest.mark.parametrize("over,exc,msg", MOMENT_REFUSALS)
@pytest.mark.parametrize("k", [1.0, 1.0 - 0.5j])
def test_moment_refusals(over, exc, msg, k):
    f = v.razor_seg_moments_cplx if isinstance(k, complex) else v.razor_seg_moments
    with pytest.raises(exc, match=re.escape(msg)):
        f(**moment_args(k=k, **over))


def test_column_tables_with_one_value_per_row_are_accepted():
    # (n, 1) label and radius columns hold one value per observer / segment.
    ref = v.razor_seg_moments(**moment_args())
    got = v.razor_seg_moments(**moment_args(group_i=GROUP_I[:3, None], group_j=GROUP_J[:4, None],
                                            a_ek=A_EK[:4, None]))
    assert all(g.tobytes() == r.tobytes() for g, r in zip(got, ref))


@pytest.mark.parametrize("k", [1e-300j, complex(2.0, 1e-300), complex(np.inf, 0.5)])
def test_growing_branch_refused_before_anything_else(k):
    with pytest.raises(ValueError, match=re.escape(IM_K_MSG)) as info:
        v.razor_seg_moments_cplx(**moment_args(k=k, obs=np.array(0.0), xg=np.zeros((2, 2))))
    assert str(info.value) == IM_K_MSG


def test_moments_cancel_flag():
    flag = ctypes.c_int32(1)
    for f, k in ((v.razor_seg_moments, 1.0), (v.razor_seg_moments_cplx, 1.0 - 0.2j)):
        with pytest.raises(v.VantricAborted, match="^vantric solve aborted$"):
            f(**moment_args(k=k, cancel_flag=ctypes.addressof(flag)))
    flag.value = 0
    ref = v.razor_seg_moments(**moment_args())
    got = v.razor_seg_moments(**moment_args(cancel_flag=ctypes.addressof(flag)))
    assert got[0].tobytes() == ref[0].tobytes() and got[1].tobytes() == ref[1].tobytes()


# ---------------------------------------------------------------------------
# T1 assembly

def basis_problem(n_obs=12, n_seg=9, n_basis=7, seed=3):
    rng = np.random.default_rng(seed)
    M0 = rng.normal(size=(n_obs, n_seg)) + 1j * rng.normal(size=(n_obs, n_seg))
    M1 = rng.normal(size=(n_obs, n_seg)) + 1j * rng.normal(size=(n_obs, n_seg))
    s_a = rng.integers(0, n_seg, size=n_basis)
    s_b = rng.integers(0, n_seg, size=n_basis)
    h_a = rng.uniform(0.1, 1.0, n_basis)
    h_b = rng.uniform(0.1, 1.0, n_basis)
    fall_a = rng.integers(0, 2, n_basis).astype(bool)
    fall_b = rng.integers(0, 2, n_basis).astype(bool)
    wts = rng.uniform(0.2, 1.0, n_obs)
    return dict(M0=M0, M1=M1, s_a=s_a, s_b=s_b, h_a=h_a, h_b=h_b, fall_a=fall_a, fall_b=fall_b, wts=wts)


def unit_rows(rng, n, horizontal=False):
    t = rng.normal(size=(n, 3))
    if horizontal:
        t[:, 2] = 0.0
    return t / np.linalg.norm(t, axis=1)[:, None]


def plain_args(n_path, seed=3, **kw):
    b = basis_problem(seed=seed, **kw)
    rng = np.random.default_rng(seed + 1)
    n_obs, n_basis = b["M1"].shape[0], len(b["s_a"])
    b.update(t_out=unit_rows(rng, n_obs), td_a=unit_rows(rng, n_basis).T.copy(),
             td_b=unit_rows(rng, n_basis).T.copy(), n_path=n_path)
    return {k: b[k] for k in ("M0", "M1", "s_a", "s_b", "h_a", "h_b", "fall_a", "fall_b", "t_out", "td_a", "td_b",
                              "wts", "n_path")}


def wing_moments(b):
    """(n_obs, n_basis) wing moments of both wings by a NumPy gather."""
    def wing(s, h, fall):
        m0, m1 = b["M0"][:, s], b["M1"][:, s] / h
        return np.where(fall, m0 - m1, m1)
    return wing(b["s_a"], b["h_a"], b["fall_a"]), wing(b["s_b"], b["h_b"], b["fall_b"])


def path_sum(b, contrib):
    n_path = b["n_path"]
    weighted = b["wts"][:, None] * contrib
    return weighted.reshape(-1, n_path, contrib.shape[1]).sum(axis=1)


@pytest.mark.parametrize("n_path", [1, 2, 3, 6])
def test_t1_matches_numpy_gather(n_path):
    b = plain_args(n_path)
    Wa, Wb = wing_moments(b)
    ref = path_sum(b, (b["t_out"] @ b["td_a"]) * Wa + (b["t_out"] @ b["td_b"]) * Wb)
    T1 = v.razor_assemble_t1(**b)
    assert T1.shape == (12 // n_path, 7) and T1.dtype == np.complex128
    np.testing.assert_allclose(T1, ref, rtol=1e-13, atol=1e-14)


def test_t1_falling_wing_with_m1_equal_h_m0_vanishes():
    b = plain_args(2)
    b["fall_a"][:] = True
    b["fall_b"][:] = True
    b["s_b"][:] = b["s_a"]
    b["h_b"][:] = b["h_a"]
    b["M1"] = b["M0"] * 0.5
    b["h_a"][:] = 0.5
    b["h_b"][:] = 0.5
    assert not v.razor_assemble_t1(**b).any()


def test_t1_reads_larger_m0_with_its_own_row_stride():
    b = plain_args(2)
    ref = v.razor_assemble_t1(**b)
    big = np.full((14, 11), np.nan, complex)
    big[:12, :9] = b["M0"]
    b["M0"] = big
    assert v.razor_assemble_t1(**b).tobytes() == ref.tobytes()


@pytest.mark.parametrize("weighted", [False, True])
def test_t1_flags_are_bytes_nonzero_meaning_true(weighted):
    # A bool view of bytes other than 0/1 (loading those as bool is undefined
    # behaviour, which the sanitizer build reports) reads as nonzero = true.
    b = weighted_args(2, 0) if weighted else plain_args(2)
    fn = v.razor_assemble_t1_weighted if weighted else v.razor_assemble_t1
    raw_a = np.array([0, 255, 2, 1, 0, 128, 7], np.uint8)
    raw_b = np.array([3, 0, 0, 255, 1, 0, 64], np.uint8)
    ref = fn(**dict(b, fall_a=raw_a != 0, fall_b=raw_b != 0))
    got = fn(**dict(b, fall_a=raw_a.view(bool), fall_b=raw_b.view(bool)))
    assert got.tobytes() == ref.tobytes()
    assert (raw_a != 0).any() and (raw_a == 0).any()


def test_t1_empty_basis():
    b = plain_args(3, n_basis=0)
    assert v.razor_assemble_t1(**b).shape == (4, 0)


def weighted_args(n_path, kind, seed=3, horizontal=False, eps_t=6.5 - 1.2j, coefficient=0.8 + 0.3j, **kw):
    b = basis_problem(seed=seed, **kw)
    rng = np.random.default_rng(seed + 2)
    n_obs, n_seg = b["M1"].shape
    n_basis = len(b["s_a"])
    b.update(sig_a=rng.uniform(-1, 1, n_basis), sig_b=rng.uniform(-1, 1, n_basis),
             obs_c=rng.uniform(-2, 2, (n_obs, 3)) + [0, 0, 3], obs_t=unit_rows(rng, n_obs, horizontal),
             src_c=rng.uniform(-2, 2, (n_seg, 3)) + [0, 0, 3], src_t=unit_rows(rng, n_seg, horizontal),
             n_path=n_path, window_kind=kind, eps_t=eps_t, ground_z=0.4, coefficient=coefficient)
    return {k: b[k] for k in ("M0", "M1", "s_a", "s_b", "h_a", "h_b", "fall_a", "fall_b", "sig_a", "sig_b", "obs_c",
                              "obs_t", "src_c", "src_t", "wts", "n_path", "window_kind", "eps_t", "ground_z",
                              "coefficient")}


def fresnel_window(o, t, c, u, eps_t, ground_z):
    """(n_obs, n_basis) window by the field dyad at the centre's image; o, t per observer, c, u per wing."""
    d = o[:, None, :] - c[None, :, :]
    d[..., 2] = o[:, None, 2] + c[None, :, 2] - 2 * ground_z
    r = np.linalg.norm(d, axis=-1)
    cos_th = d[..., 2] / r
    hyp = np.hypot(d[..., 0], d[..., 1])
    safe = np.where(hyp > 1e-30, hyp, 1.0)
    px = np.where(hyp > 1e-30, -d[..., 1] / safe, 1.0)
    py = np.where(hyp > 1e-30, d[..., 0] / safe, 0.0)
    root = np.sqrt(eps_t - (1 - cos_th**2) + 0j)
    rv = (eps_t * cos_th - root) / (eps_t * cos_th + root)
    rh = (cos_th - root) / (cos_th + root)
    u_img = u * [1.0, 1.0, -1.0]
    tm_tn = t @ u_img.T
    tp = t[:, None, 0] * px + t[:, None, 1] * py
    up = u[None, :, 0] * px + u[None, :, 1] * py
    return rv * tm_tn - (rv + rh) * tp * up


def weighted_reference(b):
    Wa, Wb = wing_moments(b)
    if b["window_kind"] == 1:
        win = lambda s: b["coefficient"] * (b["obs_t"] @ (b["src_t"][s] * [1.0, 1.0, -1.0]).T)
    else:
        win = lambda s: fresnel_window(b["obs_c"], b["obs_t"], b["src_c"][s], b["src_t"][s], b["eps_t"],
                                       b["ground_z"])
    return path_sum(b, win(b["s_a"]) * b["sig_a"] * Wa + win(b["s_b"]) * b["sig_b"] * Wb)


@pytest.mark.parametrize("kind", [0, 1])
@pytest.mark.parametrize("n_path", [1, 4])
def test_weighted_matches_numpy_window(kind, n_path):
    b = weighted_args(n_path, kind)
    T1 = v.razor_assemble_t1_weighted(**b)
    np.testing.assert_allclose(T1, weighted_reference(b), rtol=1e-12, atol=1e-13)


def test_weighted_normal_incidence_above_segment_centre():
    # hyp = 0: p falls back to (1, 0); at normal incidence rho_h = -rho_v,
    # so the window is rho_v times the mirrored tangent dot whatever p is.
    b = weighted_args(1, 0, n_obs=3, n_seg=1, n_basis=1)
    b["obs_c"] = b["src_c"] + np.array([[0, 0, 0.5], [0, 0, 1.5], [0, 0, 4.0]])
    sq = np.sqrt(b["eps_t"])
    win = (sq - 1) / (sq + 1) * (b["obs_t"] @ (b["src_t"][0] * [1, 1, -1]))
    Wa, Wb = wing_moments(b)
    ref = b["wts"] * win * (b["sig_a"][0] * Wa[:, 0] + b["sig_b"][0] * Wb[:, 0])
    T1 = v.razor_assemble_t1_weighted(**b)
    np.testing.assert_allclose(T1[:, 0], ref, rtol=1e-13)


@pytest.mark.parametrize("eps_t", [1e200 - 3e199j, 3e-160 - 1e-170j, 80.0 - 600.0j])
def test_weighted_extreme_permittivity_keeps_quotients(eps_t):
    # |eps_t cos(theta) + root|^2 overflows (or underflows) in the plain
    # quotient formula; such cells must still carry the complex division's
    # quotient.
    b = weighted_args(2, 0, eps_t=eps_t)
    T1 = v.razor_assemble_t1_weighted(**b)
    assert np.all(np.isfinite(T1))
    np.testing.assert_allclose(T1, weighted_reference(b), rtol=1e-12, atol=1e-13 * np.abs(T1).max())


def test_weighted_cells_independent_of_their_neighbours():
    # Cells run four at a time: a non-finite path point spoils its own row
    # only, and every other cell keeps its bits.
    b = weighted_args(2, 0, n_basis=7)
    ref = v.razor_assemble_t1_weighted(**b)
    b["obs_c"] = b["obs_c"].copy()
    b["obs_c"][4, 1] = np.nan  # path point 4: row 2
    got = v.razor_assemble_t1_weighted(**b)
    assert np.isnan(got[2]).all()
    keep = np.arange(got.shape[0]) != 2
    assert got[keep].tobytes() == ref[keep].tobytes()


def test_weighted_without_contrast_is_zero():
    b = weighted_args(2, 0, eps_t=1.0 + 0j)
    assert not v.razor_assemble_t1_weighted(**b).any()


def test_weighted_kind_one_with_unit_coefficient_equals_plain_dot():
    b = weighted_args(3, 1, horizontal=True, coefficient=1.0 + 0j)
    b["sig_a"][:] = 1.0
    b["sig_b"][:] = 1.0
    plain = {k: b[k] for k in ("M0", "M1", "s_a", "s_b", "h_a", "h_b", "fall_a", "fall_b", "wts", "n_path")}
    plain.update(t_out=b["obs_t"], td_a=b["src_t"][b["s_a"]].T.copy(), td_b=b["src_t"][b["s_b"]].T.copy())
    np.testing.assert_allclose(v.razor_assemble_t1_weighted(**b), v.razor_assemble_t1(**plain), rtol=1e-15,
                               atol=1e-15)


def t1_refusal_cases(fn):
    P = f"{fn}: "
    rank2 = "array has incorrect number of dimensions: 1; expected 2"
    rank1 = "array has incorrect number of dimensions: 2; expected 1"
    return [
        (dict(M0=np.zeros(3, complex)), ValueError, rank2),
        (dict(M1=np.zeros(3, complex), n_path=0), ValueError, rank2),
        (dict(s_b=np.zeros((7, 1), np.int64)), ValueError, rank1),
        (dict(fall_a=np.zeros((7, 1), bool), n_path=0), ValueError, rank1),
        (dict(n_path=0), RuntimeError, P + "n_obs must be a whole number of testing-path points (n_obs % n_path != 0)"),
        (dict(n_path=5), RuntimeError, P + "n_obs must be a whole number of testing-path points (n_obs % n_path != 0)"),
        (dict(s_b=np.zeros(6, np.int64)), RuntimeError, P + "per-basis arrays disagree on n_basis"),
        (dict(s_a=np.r_[np.zeros(6, np.int64), -1]), RuntimeError, P + "wing segment index out of range"),
        (dict(s_a=np.r_[np.zeros(6, np.int64), 9]), RuntimeError, P + "wing segment index out of range"),
        (dict(s_b=np.r_[9, np.zeros(6, np.int64)]), RuntimeError, P + "wing segment index out of range"),
        (dict(s_b=np.r_[9, np.zeros(6, np.int64)], M0=np.zeros((12, 8), complex)), RuntimeError,
         P + "wing segment index out of range"),
        (dict(M0=np.zeros((12, 8), complex)), RuntimeError, P + "M0 must be at least as large as M1 in both extents"),
        (dict(M0=np.zeros((11, 9), complex), h_a=np.ones(6)), RuntimeError,
         P + "M0 must be at least as large as M1 in both extents"),
        (dict(h_a=np.ones(6)), RuntimeError, P + "h_a, h_b, fall_a and fall_b must have n_basis elements"),
        (dict(h_b=np.ones(6)), RuntimeError, P + "h_a, h_b, fall_a and fall_b must have n_basis elements"),
        (dict(fall_a=np.ones(6, bool)), RuntimeError, P + "h_a, h_b, fall_a and fall_b must have n_basis elements"),
        (dict(fall_b=np.ones(0, bool)), RuntimeError, P + "h_a, h_b, fall_a and fall_b must have n_basis elements"),
    ]


PLAIN_REFUSALS = t1_refusal_cases("razor_assemble_t1") + [
    (dict(wts=np.ones(11)), RuntimeError, "razor_assemble_t1: t_out and wts must have one row per observer"),
    (dict(t_out=np.ones((11, 3)), n_path=3), RuntimeError,
     "razor_assemble_t1: t_out and wts must have one row per observer"),
    (dict(t_out=np.ones((12, 2))), RuntimeError, "razor_assemble_t1: tangents must be 3-vectors"),
    (dict(td_a=np.ones((2, 7))), RuntimeError, "razor_assemble_t1: tangents must be 3-vectors"),
    (dict(td_b=np.ones((4, 6))), RuntimeError, "razor_assemble_t1: tangents must be 3-vectors"),
    (dict(td_a=np.ones((3, 6))), RuntimeError, "razor_assemble_t1: per-basis arrays disagree on n_basis"),
    (dict(td_b=np.ones((3, 8)), s_a=np.full(7, 99)), RuntimeError,
     "razor_assemble_t1: per-basis arrays disagree on n_basis"),
    (dict(t_out=np.ones(12)), ValueError, "array has incorrect number of dimensions: 1; expected 2"),
    (dict(wts=np.ones((12, 1)), n_path=0), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
]

W = "razor_assemble_t1_weighted: "
WEIGHTED_REFUSALS = t1_refusal_cases("razor_assemble_t1_weighted") + [
    (dict(window_kind=2, n_path=0, s_a=np.full(7, -1)), RuntimeError,
     W + "window_kind must be 0 (Fresnel) or 1 (constant times the mirrored tangent dot)"),
    (dict(window_kind=-1), RuntimeError,
     W + "window_kind must be 0 (Fresnel) or 1 (constant times the mirrored tangent dot)"),
    (dict(window_kind=2, M0=np.zeros(2, complex)), ValueError,
     "array has incorrect number of dimensions: 1; expected 2"),
    (dict(wts=np.ones(11)), RuntimeError, W + "obs_c, obs_t and wts must have one row per observer"),
    (dict(obs_c=np.ones((13, 3))), RuntimeError, W + "obs_c, obs_t and wts must have one row per observer"),
    (dict(obs_t=np.ones((11, 3)), obs_c=np.ones((12, 2))), RuntimeError,
     W + "obs_c, obs_t and wts must have one row per observer"),
    (dict(obs_c=np.ones((12, 2))), RuntimeError, W + "centres and tangents must be 3-vectors"),
    (dict(src_t=np.ones((9, 4)), src_c=np.ones((8, 3))), RuntimeError, W + "centres and tangents must be 3-vectors"),
    (dict(src_c=np.ones((8, 3))), RuntimeError, W + "src_c and src_t must have one row per source segment"),
    (dict(src_t=np.ones((10, 3)), sig_a=np.ones(3)), RuntimeError,
     W + "src_c and src_t must have one row per source segment"),
    (dict(sig_a=np.ones(6)), RuntimeError, W + "per-basis arrays disagree on n_basis"),
    (dict(sig_b=np.ones(8), s_a=np.full(7, 9)), RuntimeError, W + "per-basis arrays disagree on n_basis"),
    (dict(src_t=np.ones(27)), ValueError, "array has incorrect number of dimensions: 1; expected 2"),
]


@pytest.mark.parametrize("over,exc,msg", PLAIN_REFUSALS)
def test_t1_refusals(over, exc, msg):
    with pytest.raises(exc, match=re.escape(msg)):
        v.razor_assemble_t1(**dict(plain_args(2), **over))


@pytest.mark.parametrize("over,exc,msg", WEIGHTED_REFUSALS)
def test_weighted_refusals(over, exc, msg):
    with pytest.raises(exc, match=re.escape(msg)):
        v.razor_assemble_t1_weighted(**dict(weighted_args(2, 0), **over))


# ---------------------------------------------------------------------------
# Registration faces, threads

MOMENT_FACE = "obs seg_p0 seg_t seg_h a xg wg k need_m1 group_i group_j a_ek cancel_flag=0"
FACES = {
    "razor_seg_moments": MOMENT_FACE,
    "razor_seg_moments_cplx": MOMENT_FACE,
    "razor_assemble_t1": "M0 M1 s_a s_b h_a h_b fall_a fall_b t_out td_a td_b wts n_path",
    "razor_assemble_t1_weighted": "M0 M1 s_a s_b h_a h_b fall_a fall_b sig_a sig_b obs_c obs_t src_c src_t wts "
                                  "n_path window_kind eps_t ground_z coefficient",
}
ORDER = ["razor_fill_742", "razor_seg_moments", "razor_cplx_796", "razor_seg_moments_cplx", "razor_assemble_780",
         "razor_assemble_t1", "razor_weighted_744", "razor_assemble_t1_weighted"]


def test_registration_order_and_attributes():
    names = [n for n in vars(v) if n.startswith("razor_")]
    assert names == ORDER
    for n in ORDER[::2]:
        assert getattr(v, n) is True


@pytest.mark.parametrize("name", list(FACES))
def test_faces(name):
    fn = getattr(v, name)
    assert signature_args(fn) == FACES[name]
    assert len(fn.__doc__.split("\n", 1)[1].strip()) > 200


def test_assemblies_take_no_defaults():
    b = plain_args(2)
    del b["n_path"]
    with pytest.raises(TypeError):
        v.razor_assemble_t1(**b)
    w = weighted_args(2, 1)
    del w["coefficient"]
    with pytest.raises(TypeError):
        v.razor_assemble_t1_weighted(**w)
    assert v.razor_assemble_t1(*plain_args(2).values()).shape == (6, 7)


_THREAD_SCRIPT = textwrap.dedent(
    """
    import hashlib, sys
    import numpy as np
    import _vantrics as v
    rng = np.random.default_rng(11)
    n_obs, n_seg, n_b = 41, 300, 290
    obs, p0 = rng.normal(size=(n_obs, 3)), rng.normal(size=(n_seg, 3))
    t = rng.normal(size=(n_seg, 3)); t /= np.linalg.norm(t, axis=1)[:, None]
    h, a, ae = rng.uniform(0.1, 0.3, n_seg), np.full(n_seg, 1e-3), np.full(n_seg, 0.01)
    gi, gj = rng.integers(-1, 2, n_obs), rng.integers(-1, 2, n_seg)
    x, w = np.polynomial.legendre.leggauss(7)
    out = [*v.razor_seg_moments(obs, p0, t, h, a, x, w, 2.3, True, gi, gj, ae),
           *v.razor_seg_moments_cplx(obs, p0, t, h, a, x, w, 2.3 - 0.4j, True, gi, gj, ae)]
    M0, M1 = out[0][:40], out[1][:40]
    s_a, s_b = rng.integers(0, n_seg, n_b), rng.integers(0, n_seg, n_b)
    common = (M0, M1, s_a, s_b, h[s_a], h[s_b], rng.integers(0, 2, n_b) > 0, rng.integers(0, 2, n_b) > 0)
    out.append(v.razor_assemble_t1(*common, rng.normal(size=(40, 3)), t[s_a].T, t[s_b].T, np.ones(40), 4))
    out.append(v.razor_assemble_t1_weighted(*common, np.ones(n_b), -np.ones(n_b), obs[:40] + [0, 0, 3],
                                            rng.normal(size=(40, 3)), p0 + [0, 0, 3], t,
                                            np.ones(40), 2, 0, 4.0 - 1.0j, 0.0, 1.0 + 0j))
    sys.stdout.write(hashlib.sha256(b"".join(a.tobytes() for a in out)).hexdigest())
    """
)


def test_results_independent_of_thread_count():
    assert len(outputs_over_thread_counts(_THREAD_SCRIPT, ("1", "3", "8"))) == 1


# --- Pinned results --------------------------------------------------------
# Every entry of fixed problems against the values recorded in razor_pins.py
# (make_pins.py), to PIN_ULPS eps of its block's scale: a change of results
# that a refactor or a speed-up did not mean to make fails, the few-ulp
# differences between the code paths glibc takes on different CPUs pass.
# The inputs are read from the same file, rules and geometry as written
# there, so no CPU-dependent library routine stands between them and the
# kernels.  The geometry reaches the axis beyond either end, the segment
# itself and far away, mixes extended and reduced pairs and leaves a padded
# group of two segments (tile edges are checked bit for bit within the run,
# test_tile_edges); the T1 inputs reach the Fresnel window's normal-incidence
# fallback and an observer below the ground.  Re-pin after a deliberate
# change of the order of operations, once the independent references above
# still hold.

# The moments' blocks: the axis observers' rows (up to log(h/a)) and the
# others'.  A block's scale is its largest entry or its static part's,
# whichever is larger: a lossy k leaves the moments far below the static
# part and the smooth remainder whose difference they are.
PIN_BLOCKS = (slice(0, 4), slice(4, None))


def pinned_moments(k, n_qp, extended):
    """The recorded outputs of one call on the pinned geometry; k = 0 and
    n_qp = 0 are the static parts."""
    key = (0.0, 0) if k == 0 or n_qp == 0 else (k, n_qp)
    want = [m.copy() for m in PINS.MOMENTS[key]]
    if extended:
        for m, e in zip(want, PINS.MOMENTS_EK[key], strict=True):
            m[extended_pairs(PINS)] = e
    return want


@pytest.mark.parametrize("extended", [False, True])
@pytest.mark.parametrize("k", [0.0, 0j, *RAZOR_KS])
def test_moments_pinned(k, extended):
    static = pinned_moments(0.0, 0, extended)
    for n_qp in (0, *RAZOR_RULES, 6):
        need_m1 = n_qp != 6
        got = razor_moments(PINS, PINS.RULES, k, n_qp, extended, need_m1)
        if not need_m1:
            assert got[1].shape == (0, 0)
        for g, w, s in zip(got[:1 + need_m1], pinned_moments(k, n_qp, extended)[:1 + need_m1], static):
            for rows in PIN_BLOCKS:
                assert_pinned(g[rows], w[rows], scale=max(np.abs(w[rows]).max(), np.abs(s[rows]).max()))
        if k == 0 and isinstance(k, float):
            # no smooth remainder: the complex entry gives the same bits
            cplx = razor_moments(PINS, PINS.RULES, 0j, n_qp, extended, need_m1)
            assert all(a.tobytes() == b.tobytes() for a, b in zip(got, cplx))


@pytest.mark.parametrize("kind", [None, 0, 1])
def test_t1_pinned(kind):
    for got, want in zip(razor_t1(PINS, kind), PINS.T1[kind], strict=True):
        assert_pinned(got, want)


@pytest.mark.parametrize("name,args", [
    ("razor_seg_moments", lambda: moment_args()),
    ("razor_seg_moments_cplx", lambda: moment_args(k=1.0 - 0.2j)),
    ("razor_assemble_t1", lambda: plain_args(2)),
    ("razor_assemble_t1_weighted", lambda: weighted_args(2, 0)),
])
def test_misaligned_inputs_read_as_aligned(name, args):
    """Every array one byte off its alignment gives the aligned call's bits.
    (Read in place it is undefined behaviour, which the sanitizer build
    reports.)"""
    a = args()
    shifted = {k: misaligned(np.asarray(x)) if isinstance(x, np.ndarray) else x for k, x in a.items()}
    assert all(x.ctypes.data % 8 for x in shifted.values() if isinstance(x, np.ndarray) and x.itemsize > 1)
    fn = getattr(v, name)
    ref, got = fn(**a), fn(**shifted)
    for r, g in zip(ref if isinstance(ref, tuple) else [ref], got if isinstance(got, tuple) else [got]):
        assert r.tobytes() == g.tobytes()
