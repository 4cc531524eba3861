"""B-spline impedance assembly: dense, windowed and junction-enrichment blocks."""
import re
import threading

import numpy as np
import pytest
from scipy import integrate

import _vantrics as v
from reference import enrich_blocks, galerkin_z, gauss01

OMEGA, EPS, MU = 2.0, 0.7, 1.3


def crand(rng, shape):
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


def problem(D, nb=5, N=6, seed=0):
    rng = np.random.default_rng(seed)
    J = crand(rng, (D + 1, D + 1, N, N))
    S = rng.integers(0, N, (nb, D + 1))
    P = rng.standard_normal((nb, D + 1, D + 1))
    tan = rng.standard_normal((N, 3))
    return rng, J, S, P, tan


def assert_close(Z, ref, tol=1e-12):
    np.testing.assert_allclose(Z, ref, rtol=0, atol=tol * np.abs(ref).max())


# ---------------------------------------------------------------------------
# Dense assembly

VARIANTS = ["plain", "cplx_eps", "weighted", "weighted_cplx_eps", "swept"]


@pytest.mark.parametrize("D", [1, 2])
@pytest.mark.parametrize("variant", VARIANTS)
def test_dense_against_einsum(D, variant):
    rng, J, S, P, tan = problem(D)
    td = tan @ tan.T
    eps_c = 0.7 - 0.3j
    ones = np.ones_like(td)
    if variant == "plain":
        Z = v.assemble_Z_bspline(J, S, P, td, OMEGA, EPS, MU, D)
        ref = galerkin_z(J, S, P, td, ones, OMEGA * MU, 1 / (1j * OMEGA * EPS))
    elif variant == "cplx_eps":
        Z = v.assemble_Z_bspline_cplx_eps(J, S, P, td, OMEGA, eps_c, MU, D)
        ref = galerkin_z(J, S, P, td, ones, OMEGA * MU, 1 / (1j * OMEGA * eps_c))
    elif variant.startswith("weighted"):
        wA, wP = crand(rng, td.shape), crand(rng, td.shape)
        if variant == "weighted":
            Z = v.assemble_Z_bspline_weighted(J, S, P, wA, wP, OMEGA, EPS, MU, D)
            ref = galerkin_z(J, S, P, wA, wP, OMEGA * MU, 1 / (1j * OMEGA * EPS))
        else:
            Z = v.assemble_Z_bspline_weighted_cplx_eps(J, S, P, wA, wP, OMEGA, eps_c, MU, D)
            ref = galerkin_z(J, S, P, wA, wP, OMEGA * MU, 1 / (1j * OMEGA * eps_c))
    else:
        om = np.array([1.5, 3.0])
        Js = np.stack([J, crand(rng, J.shape)])
        tan_c = rng.standard_normal(tan.shape)
        Z = v.assemble_Z_bspline_swept(Js, S, P, tan, tan_c, om, EPS, MU, D)
        ref = np.stack([galerkin_z(Js[i], S, P, tan @ tan_c.T, ones, om[i] * MU, 1 / (1j * om[i] * EPS))
                        for i in range(2)])
    assert Z.dtype == np.complex128 and Z.flags.c_contiguous
    assert_close(Z, ref)


@pytest.mark.parametrize("D", [1, 2])
def test_dense_reciprocity_and_variant_equalities(D):
    rng, J, S, P, tan = problem(D, nb=6)
    J = J + J.transpose(1, 0, 3, 2)  # J[p,q,s,s'] = J[q,p,s',s]
    td = tan @ tan.T
    Z = v.assemble_Z_bspline(J, S, P, td, OMEGA, EPS, MU, D)
    assert_close(Z, Z.T, 1e-14)
    variants = [
        v.assemble_Z_bspline_cplx_eps(J, S, P, td, OMEGA, EPS + 0j, MU, D),
        v.assemble_Z_bspline_weighted(J, S, P, td.astype(complex), np.ones_like(td), OMEGA, EPS, MU, D),
        v.assemble_Z_bspline_weighted_cplx_eps(J, S, P, td, np.ones_like(td), OMEGA, EPS, MU, D),
        v.assemble_Z_bspline_swept(J[None], S, P, tan, tan, [OMEGA], EPS, MU, D)[0],
    ]
    for Zv in variants:
        assert_close(Zv, Z, 1e-14)


@pytest.mark.parametrize("D", [1, 2])
@pytest.mark.parametrize("variant", VARIANTS[:4])
def test_dense_tiles_keep_the_one_pair_order(D, variant):
    # The dense entries work in tiles of bases, two source bases side by
    # side in one vector register.  Every cell must still be bit for bit the
    # one-pair combine, here that of the swept entry (n_k = 1) and of one
    # window covering the whole matrix, which walk the pairs one at a time:
    # across tile edges (rows past 32, columns past 512, an odd last column)
    # and with scattered supports.
    N = 40
    rng, J, S, P, tan = problem(D, nb=531, N=N, seed=3)
    td = sum(tan[:, None, c] * tan[None, :, c] for c in range(3))  # the kernels' tangent dot
    every = np.arange(len(S))
    if variant == "plain":
        Z = v.assemble_Z_bspline(J, S, P, td, OMEGA, EPS, MU, D)
        ref = v.assemble_Z_bspline_swept(J[None], S, P, tan, tan, [OMEGA], EPS, MU, D)[0]
        assert np.array_equal(Z.view(np.uint64), ref.view(np.uint64))
        return
    ref = np.zeros((len(S), len(S)), complex)
    if variant == "cplx_eps":
        Z = v.assemble_Z_bspline_cplx_eps(J, S, P, td, OMEGA, 0.7 - 0.2j, MU, D)
        v.assemble_Z_bspline_windowed_cplx_eps(J, S, P, tan, every, every, 0, N, 0, N, OMEGA, 0.7 - 0.2j, MU, ref)
    else:
        wA, wP = crand(rng, td.shape), crand(rng, td.shape)
        if variant == "weighted":
            Z = v.assemble_Z_bspline_weighted(J, S, P, wA, wP, OMEGA, EPS, MU, D)
            v.assemble_Z_bspline_weighted_windowed(J, S, P, wA, wP, every, every, 0, N, 0, N, OMEGA, EPS, MU,
                                                   1.0, ref)
        else:
            Z = v.assemble_Z_bspline_weighted_cplx_eps(J, S, P, wA, wP, OMEGA, 0.7 - 0.2j, MU, D)
            v.assemble_Z_bspline_weighted_windowed_cplx_eps(J, S, P, wA, wP, every, every, 0, N, 0, N, OMEGA,
                                                            0.7 - 0.2j, MU, 1.0, ref)
    # the window adds its finite value to a zero cell (and the weighted ones
    # multiply by scale = 1): the same number, up to the sign of a zero
    assert np.array_equal(Z, ref)


def test_dense_chain_against_dblquad():
    """J from the off-edge quadrature, then Z of two separated quadratic
    bases against a direct double integral of the EFIE Galerkin integrand."""
    D, a2, k = 2, 1e-6, 2 * np.pi
    omega, eps, mu = k, 1.0, 1.0  # unit light speed
    pts1 = np.array([[0, 0, 0], [0, 0, 0.1], [0, 0, 0.2], [0, 0, 0.3]], float)
    pts2 = np.array([[0.5, 0, 0], [0.5, 0.07, 0.07], [0.5, 0.14, 0.14], [0.5, 0.2, 0.2]])
    sl = np.vstack([pts1[:-1], pts2[:-1]])
    sr = np.vstack([pts1[1:], pts2[1:]])
    L = np.linalg.norm(sr - sl, axis=1)
    tan = (sr - sl) / L[:, None]
    rng = np.random.default_rng(3)
    S = np.array([[0, 1, 2], [3, 4, 5]])
    P = rng.standard_normal((2, 3, 3))
    t, w = gauss01(20)
    J = v.seg_seg_full_moments_bspline(sl, sr, sl, sr, a2, k, D, t, w)
    Z = v.assemble_Z_bspline(J, S, P, tan @ tan.T, omega, eps, mu, D)

    def wing_pair(s, c, s2, c2, part):
        def f(u2, u):
            R = np.sqrt(np.sum((sl[s] + u * tan[s] - sl[s2] - u2 * tan[s2]) ** 2) + a2)
            G = np.exp(-1j * k * R) / (4 * np.pi * R)
            fa = np.polynomial.polynomial.polyval(u, c) * np.polynomial.polynomial.polyval(u2, c2)
            dc = np.polynomial.polynomial.polyder(c)
            dc2 = np.polynomial.polynomial.polyder(c2)
            fd = np.polynomial.polynomial.polyval(u, dc) * np.polynomial.polynomial.polyval(u2, dc2)
            val = (1j * omega * mu * (tan[s] @ tan[s2]) * fa + fd / (1j * omega * eps)) * G
            return val.real if part == 0 else val.imag

        return integrate.dblquad(f, 0, L[s], 0, L[s2], epsabs=1e-13, epsrel=1e-12)[0]

    for m, n in [(0, 1), (1, 0)]:
        ref = 0j
        for a in range(3):
            for b in range(3):
                args = (S[m, a], P[m, a], S[n, b], P[n, b])
                ref += wing_pair(*args, 0) + 1j * wing_pair(*args, 1)
        assert abs(Z[m, n] - ref) <= 1e-11 * abs(ref)


# ---------------------------------------------------------------------------
# Windowed accumulators


def window_bases(S, lo, hi):
    return np.flatnonzero(((S >= lo) & (S < hi)).any(axis=1))


WINDOW_VARIANTS = [("plain", 1), ("cplx_eps", 1), ("weighted", 1), ("weighted", -1), ("weighted_cplx_eps", -1)]


@pytest.mark.parametrize("D", [1, 2])
@pytest.mark.parametrize("variant,scale", WINDOW_VARIANTS)
def test_windows_partition_to_dense(D, variant, scale):
    N = 9
    _, J, S, P, tan = problem(D, nb=8, N=N, seed=1)
    td = tan @ tan.T
    cplx = variant.endswith("cplx_eps")
    eps = 0.7 - 0.2j if cplx else EPS
    dense = (v.assemble_Z_bspline_cplx_eps if cplx else v.assemble_Z_bspline)(J, S, P, td, OMEGA, eps, MU, D)
    Z = np.zeros((len(S), len(S)), complex)
    cuts_i, cuts_j = [0, 3, 4, N], [0, 5, N]
    for i0, i1 in zip(cuts_i[:-1], cuts_i[1:]):
        for j0, j1 in zip(cuts_j[:-1], cuts_j[1:]):
            Jc = J[:, :, i0:i1, j0:j1]
            mi, ni = window_bases(S, i0, i1), window_bases(S, j0, j1)
            if variant == "plain":
                v.assemble_Z_bspline_windowed(Jc, S, P, tan, mi, ni, i0, i1, j0, j1, OMEGA, EPS, MU, Z)
            elif variant == "cplx_eps":
                v.assemble_Z_bspline_windowed_cplx_eps(Jc, S, P, tan, mi, ni, i0, i1, j0, j1, OMEGA, eps, MU, Z)
            else:
                fn = v.assemble_Z_bspline_weighted_windowed_cplx_eps if cplx else \
                    v.assemble_Z_bspline_weighted_windowed
                wA = td[i0:i1, j0:j1].astype(complex)
                fn(Jc, S, P, wA, np.ones_like(wA), mi, ni, i0, i1, j0, j1, OMEGA, eps, MU, scale, Z)
    assert_close(Z, scale * dense)


def test_weighted_products_keep_infinities():
    """The windowed weight and scale products recover infinite results where
    the plain formula (the dense weighted entry) gives NaN."""
    S, P = np.array([[0, 0]]), np.array([[[1.0, 0.0], [1.0, 0.0]]])
    J = np.zeros((2, 2, 1, 1), complex)
    J[0, 0] = 1.0
    wA, wP = np.full((1, 1), complex(np.inf, np.inf)), np.ones((1, 1), complex)
    Z = np.zeros((1, 1), complex)
    v.assemble_Z_bspline_weighted_windowed(J, S, P, wA, wP, [0], [0], 0, 1, 0, 1, OMEGA, EPS, MU, 1.0, Z)
    assert Z[0, 0] == complex(-np.inf, np.inf)
    assert np.isnan(v.assemble_Z_bspline_weighted(J, S, P, wA, wP, OMEGA, EPS, MU, 1)[0, 0])


def _strided_views(n):
    """(parent, view) pairs: sliced, transposed, negative strides, an
    unaligned base and a row stride that is no multiple of 16."""
    rng = np.random.default_rng(7)
    big = crand(rng, (n + 3, 2 * n + 5))
    yield big, big[1:n + 1, 2:2 * n + 2:2]
    big = crand(rng, (n, n))
    yield big, big.T
    big = crand(rng, (2 * n, n + 1))
    yield big, big[::-2, n:0:-1]
    raw = rng.standard_normal(2 * n * n + 1)
    yield raw, raw[1:].view(np.complex128).reshape(n, n)
    raw = rng.standard_normal((n, 2 * n + 1))
    yield raw, raw[:, 1:].view(np.complex128)


@pytest.mark.parametrize("case", range(5))
def test_windowed_updates_strided_views_in_place(case):
    D, N = 1, 6
    _, J, S, P, tan = problem(D, nb=5, N=N, seed=2)
    parent, Z = list(_strided_views(len(S)))[case]
    delta = v.assemble_Z_bspline(J, S, P, tan @ tan.T, OMEGA, EPS, MU, D)
    before = parent.copy()
    z_before = Z.copy()
    all_b = np.arange(len(S))
    v.assemble_Z_bspline_windowed(J, S, P, tan, all_b, all_b, 0, N, 0, N, OMEGA, EPS, MU, Z)
    assert_close(Z - z_before, delta)
    # nothing outside the view moved
    Z[...] = z_before
    np.testing.assert_array_equal(parent, before)


@pytest.mark.parametrize("strides,listed,refused", [
    ((0, 16), [0, 1], True),        # every row on one row: cells shared
    ((16, 16), [0, 1], True),       # Z[m][n] at (m + n) * 16
    ((16, 16), [0], False),         # ... but one listed row touches distinct cells
    ((24, 48), [0, 1, 2], True),    # cells 8 bytes apart overlap
    ((64, 16), [0, 1, 2], False),   # rows interleave without overlap
])
def test_windowed_refuses_overlapping_cells(strides, listed, refused):
    D, N = 1, 4
    S = np.array([[0, 1], [1, 2], [2, 3]])
    J = np.ones((2, 2, N, N), complex)
    buf = np.zeros(64, complex)
    Z = np.lib.stride_tricks.as_strided(buf, shape=(3, 3), strides=strides)
    args = (J, S, np.ones((3, 2, 2)), np.ones((N, 3)), np.array(listed), np.arange(3), 0, N, 0, N, OMEGA, EPS, MU, Z)
    if refused:
        with pytest.raises(RuntimeError, match="^Z cells overlap in memory$"):
            v.assemble_Z_bspline_windowed(*args)
        assert not buf.any()
    else:
        v.assemble_Z_bspline_windowed(*args)
        assert buf.any()


# ---------------------------------------------------------------------------
# Refusals, one table per family.  Each case edits the valid arguments.

D_W, N_W = 1, 4


def window_args(kind):
    rng = np.random.default_rng(4)
    S = np.array([[0, 1], [1, 2], [2, 3]])
    a = dict(J_chunk=crand(rng, (2, 2, N_W, N_W)), support_seg=S, polys=rng.standard_normal((3, 2, 2)))
    if kind.startswith("weighted"):
        a.update(wA_win=np.ones((N_W, N_W), complex), wPhi_win=np.ones((N_W, N_W), complex))
    else:
        a.update(tangents=np.ones((N_W, 3)))
    a.update(m_idx=np.arange(3), n_idx=np.arange(3), i0=0, i1=N_W, j0=0, j1=N_W, omega=OMEGA)
    if kind.endswith("cplx_eps"):
        a.update(eps=EPS + 0j, mu=MU)
    else:
        a.update(eps_=EPS, mu_=MU)
    if kind.startswith("weighted"):
        a.update(scale=1.0)
    a.update(Z=np.zeros((3, 3), complex))
    return a


def readonly(x):
    x = np.array(x)
    x.flags.writeable = False
    return x


WINDOW_FNS = ["windowed", "windowed_cplx_eps", "weighted_windowed", "weighted_windowed_cplx_eps"]
E = "array has incorrect number of dimensions: "
WINDOW_REFUSALS = [
    (dict(support_seg=np.arange(3)), IndexError, "invalid axis: 1 (ndim = 1)"),
    (dict(support_seg=np.zeros((3, 4), np.int64)), RuntimeError, "{fn}: max_d must be 1 or 2"),
    (dict(J_chunk=np.zeros((2, 2, 4))), ValueError, E + "3; expected 4"),
    (dict(m_idx=np.zeros((1, 1), np.int64)), ValueError, E + "2; expected 1"),
    (dict(support_seg=np.empty((0, 2**32 + 2), np.int64)), RuntimeError, "support_seg.shape(1) must equal D+1"),
    (dict(polys=np.zeros((3, 2, 3))), RuntimeError, "polys.shape must be (n_basis, D+1, D+1)"),
    (dict(J_chunk=np.zeros((2, 2, 4, 3), complex)), RuntimeError, "J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)"),
    (dict(i0=2, i1=1, J_chunk=np.zeros((2, 2, 0, 4), complex)), RuntimeError,
     "J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)"),
    (dict(tangents=np.ones((4, 2))), RuntimeError, "tangents.shape must be (n_segs, 3)"),
    (dict(tangents=np.ones((3, 3))), RuntimeError, "tangents.shape(0) must cover the window's segment range"),
    (dict(wA_win=np.ones((4, 3), complex)), RuntimeError, "wA_win.shape must be (i1-i0, j1-j0)"),
    (dict(wPhi_win=np.ones((3, 4), complex)), RuntimeError, "wPhi_win.shape must be (i1-i0, j1-j0)"),
    (dict(Z=np.complex128(0)), IndexError, "invalid axis: 0 (ndim = 0)"),
    (dict(Z=np.zeros((2, 3), complex)), RuntimeError, "Z.shape must be (n_basis, n_basis)"),
    (dict(Z=np.zeros(3, complex)), IndexError, "invalid axis: 1 (ndim = 1)"),
    (dict(Z=np.zeros((3, 4), complex)), RuntimeError, "Z.shape must be (n_basis, n_basis)"),
    (dict(Z=np.zeros((3, 3, 1), complex)), ValueError, E + "3; expected 2"),
    (dict(Z=readonly(np.zeros((3, 3), complex))), ValueError, "array is not writeable"),
    (dict(Z=readonly(np.zeros((2, 2), complex))), RuntimeError, "Z.shape must be (n_basis, n_basis)"),
    # caller mistakes that would corrupt memory, race or lose the result
    (dict(Z=np.zeros((3, 3))), TypeError, "Z must be a complex128 array"),
    (dict(Z=readonly(np.zeros((3, 3), np.complex64))), TypeError, "Z must be a complex128 array"),
    (dict(Z=[[0j] * 3] * 3), TypeError, "Z must be a complex128 array"),
    (dict(Z=object()), TypeError, "Z must be a complex128 array"),
    (dict(i0=-1, J_chunk=np.zeros((2, 2, 5, 4), complex), wA_win=np.ones((5, 4), complex),
          wPhi_win=np.ones((5, 4), complex)), RuntimeError, "i0, i1, j0, j1 must not be negative"),
    (dict(m_idx=np.array([0, 3])), RuntimeError, "m_idx holds an index outside [0, n_basis)"),
    (dict(m_idx=np.array([-1])), RuntimeError, "m_idx holds an index outside [0, n_basis)"),
    (dict(m_idx=np.array([1, 2, 1])), RuntimeError, "m_idx holds a repeated index"),
    (dict(n_idx=np.array([7])), RuntimeError, "n_idx holds an index outside [0, n_basis)"),
    (dict(n_idx=np.array([0, 0])), RuntimeError, "n_idx holds a repeated index"),
]


def window_kind(fn):
    return fn.replace("_windowed", "").replace("windowed", "plain")


def other_tables(fn):
    return {"tangents"} if fn.startswith("weighted") else {"wA_win", "wPhi_win"}


@pytest.mark.parametrize("fn,edit,exc,msg", [
    (fn, *case) for case in WINDOW_REFUSALS for fn in WINDOW_FNS if not case[0].keys() <= other_tables(fn)])
def test_windowed_refusals(fn, edit, exc, msg):
    a = window_args(window_kind(fn))
    a.update({k: x for k, x in edit.items() if k not in other_tables(fn)})
    z0 = a["Z"].copy() if isinstance(a["Z"], np.ndarray) else None
    with pytest.raises(exc, match=re.escape(msg.format(fn="assemble_Z_bspline_" + fn))):
        getattr(v, "assemble_Z_bspline_" + fn)(**a)
    if z0 is not None:
        np.testing.assert_array_equal(a["Z"], z0)


def test_windowed_keyword_faces():
    with pytest.raises(TypeError):
        v.assemble_Z_bspline_windowed(**{**window_args("plain"), "eps": 1.0})
    a = window_args("cplx_eps")
    a.pop("eps")
    with pytest.raises(TypeError):
        v.assemble_Z_bspline_windowed_cplx_eps(**a, eps_=1.0)


def test_windowed_index_list_inside_z_is_refused():
    # m_idx read through Z's own memory: the first items' additions would
    # rewrite the indices of the later ones.
    D, N = 1, 4
    S = np.array([[0, 1], [1, 2], [2, 3], [3, 0], [1, 3]])
    Z = np.zeros((5, 5), complex)
    m_idx = Z.view(np.int64)[0, :5]
    m_idx[:] = np.arange(5)
    before = Z.copy()
    with pytest.raises(RuntimeError, match="^m_idx shares memory with the cells of Z that the call updates$"):
        v.assemble_Z_bspline_windowed(np.ones((2, 2, N, N), complex), S, np.ones((5, 2, 2)), np.ones((N, 3)),
                                      m_idx, np.arange(5), 0, N, 0, N, OMEGA, EPS, MU, Z)
    np.testing.assert_array_equal(Z.view(np.int64), before.view(np.int64))


WINDOW_INPUTS = ["J_chunk", "support_seg", "polys", "tangents", "wA_win", "wPhi_win", "n_idx"]


@pytest.mark.parametrize("fn,name", [
    (fn, name) for fn in ("windowed", "weighted_windowed_cplx_eps") for name in WINDOW_INPUTS
    if name in window_args(window_kind(fn))])
@pytest.mark.parametrize("rows", [[0, 1, 2], [0]])
def test_windowed_inputs_sharing_z_cells(fn, name, rows):
    """An input laid over cells that the call writes is refused; one that
    shares only rows of Z the call leaves alone is read as it stands."""
    a = window_args(window_kind(fn))
    x = np.ascontiguousarray(a[name])
    # Z's row m sits at cells 16m .. 16m + 2 of buf; the input starts at cell 16.
    buf = np.zeros(max(35, 16 + (x.nbytes + 15) // 16), complex)
    Z = np.lib.stride_tricks.as_strided(buf, shape=(3, 3), strides=(16 * 16, 16))
    inp = buf[16:].view(np.uint8)[:x.nbytes].view(x.dtype).reshape(x.shape)
    inp[...] = x
    a.update(m_idx=np.array(rows), Z=Z, **{name: inp})
    f = getattr(v, "assemble_Z_bspline_" + fn)
    if len(rows) > 1:
        snapshot = buf.copy()
        with pytest.raises(RuntimeError, match=f"^{name} shares memory with the cells of Z that the call updates$"):
            f(**a)
        np.testing.assert_array_equal(buf.view(np.int64), snapshot.view(np.int64))
    else:
        expect = np.zeros((3, 3), complex)
        f(**{**a, name: x, "Z": expect})
        f(**a)
        np.testing.assert_array_equal(Z[0], expect[0])
        np.testing.assert_array_equal(inp, x)


def dense_args(fn):
    rng = np.random.default_rng(5)
    a = dict(J=crand(rng, (2, 2, 3, 3)), support_seg=np.array([[0, 1], [1, 2]]), polys=np.ones((2, 2, 2)))
    if fn == "swept":
        a["J"] = a["J"][None]
        a.update(tangents_row=np.ones((3, 3)), tangents_col=np.ones((3, 3)), omega_array=[OMEGA])
    elif fn.startswith("weighted"):
        a.update(wA_all=np.ones((3, 3), complex), wPhi_all=np.ones((3, 3), complex), omega=OMEGA)
    else:
        a.update(td_all=np.ones((3, 3)), omega=OMEGA)
    a.update(eps=EPS, mu=MU, max_d=1)
    return a


DENSE_FNS = ["", "_cplx_eps", "_weighted", "_weighted_cplx_eps", "_swept"]
DENSE_REFUSALS = [
    (dict(max_d=3, J=np.zeros(2)), RuntimeError, "{fn}: max_d must be 1 or 2"),
    (dict(max_d=0), RuntimeError, "{fn}: max_d must be 1 or 2"),
    (dict(J=np.zeros((2, 2, 3))), ValueError, E + "3; expected {jrank}"),
    (dict(support_seg=np.zeros(2, np.int64)), ValueError, E + "1; expected 2"),
    (dict(support_seg=np.zeros((2, 3), np.int64)), RuntimeError, "support_seg.shape(1) must equal D+1"),
    # the swept entry did not test polys; a short table was read past its end
    (dict(polys=np.ones((1, 2, 2))), RuntimeError, "polys.shape must be (n_basis, D+1, D+1)"),
    (dict(wA_all=np.ones((3, 2), complex)), RuntimeError, "wA_all / wPhi_all shape mismatch"),
    (dict(omega_array=[1.0, 2.0]), RuntimeError, "omega_array length must match J.shape(0)"),
    (dict(tangents_col=np.ones((3, 2))), RuntimeError, "tangents_row / tangents_col shape must be (n_segs, 3)"),
    (dict(tangents_col=np.ones((2, 3))), RuntimeError, "tangents_row / tangents_col must cover J's segment range"),
    (dict(tangents_row=np.ones((2, 3)), support_seg=np.array([[0, 1], [1, 3]])), RuntimeError,
     "tangents_row / tangents_col must cover J's segment range"),  # before the basis-table tests
    (dict(tangents_col=np.ones((2, 3)), support_seg=np.array([[0, 1], [1, 0]])), RuntimeError,
     "tangents_row / tangents_col must cover J's segment range"),  # even where the bases use fewer rows
    # indices and tables the work would read out of bounds
    (dict(support_seg=np.array([[0, 1], [1, 3]])), RuntimeError,
     "support_seg holds an index outside J's segment range"),
    (dict(support_seg=np.array([[0, -1], [1, 2]])), RuntimeError,
     "support_seg holds an index outside J's segment range"),
    (dict(td_all=np.ones((3, 2))), RuntimeError, "td_all must cover the segments support_seg uses"),
    (dict(wA_all=np.ones((2, 3), complex), wPhi_all=np.ones((2, 3), complex)), RuntimeError,
     "wA_all / wPhi_all must cover the segments support_seg uses"),
]


@pytest.mark.parametrize("fn,edit,exc,msg", [
    (fn, *case) for case in DENSE_REFUSALS for fn in DENSE_FNS if case[0].keys() <= dense_args(fn[1:]).keys()])
def test_dense_refusals(fn, edit, exc, msg):
    a = {**dense_args(fn[1:]), **edit}
    name = "assemble_Z_bspline" + fn
    with pytest.raises(exc, match=re.escape(msg.format(fn=name, jrank=5 if fn == "_swept" else 4))):
        getattr(v, name)(**a)


@pytest.mark.parametrize("fn", DENSE_FNS)
def test_dense_j_shape_refusal_and_keywords(fn):
    a = dense_args(fn[1:])
    if fn == "_swept":
        a["J"], msg = np.zeros((1, 3, 2, 3, 3), complex), "J.shape(1:3) must be (D+1, D+1)"
    else:
        a["J"], msg = np.zeros((3, 2, 3, 3), complex), "J.shape(0:2) must be (D+1, D+1)"
    with pytest.raises(RuntimeError, match=re.escape(msg)):
        getattr(v, "assemble_Z_bspline" + fn)(**a)
    with pytest.raises(TypeError):
        getattr(v, "assemble_Z_bspline" + fn)(**{**dense_args(fn[1:]), "eps_": 1.0})


# ---------------------------------------------------------------------------
# Cancellation

def cancellable_calls(flag_addr, empty=False):
    """The eight cancellable entries, each as a thunk on a tiny problem."""
    calls = []
    for fn in DENSE_FNS[:4]:
        a = dense_args(fn[1:])
        if empty:
            a.update(support_seg=np.zeros((0, 2), np.int64), polys=np.zeros((0, 2, 2)))
        calls.append((getattr(v, "assemble_Z_bspline" + fn), a, None))
    for fn in WINDOW_FNS:
        a = window_args(window_kind(fn))
        a["Z"] = crand(np.random.default_rng(0), (3, 3))
        if empty:
            a["m_idx"] = np.zeros(0, np.int64)
        calls.append((getattr(v, "assemble_Z_bspline_" + fn), a, a["Z"].copy()))
    for f, a, _ in calls:
        a["cancel_flag"] = flag_addr
    return calls


def test_preset_cancel_raises_and_empty_problem_returns():
    flag = np.ones(1, np.int32)
    for f, a, z0 in cancellable_calls(flag.ctypes.data):
        with pytest.raises(v.VantricAborted, match=re.escape("vantric solve aborted")):
            f(**a)
        if z0 is not None:
            np.testing.assert_array_equal(a["Z"], z0)
    for f, a, z0 in cancellable_calls(flag.ctypes.data, empty=True):
        out = f(**a)
        if z0 is None:
            assert out.shape == (0, 0)
        else:
            assert out is None
            np.testing.assert_array_equal(a["Z"], z0)
    assert issubclass(v.VantricAborted, Exception)


def test_windowed_cancel_mid_run_leaves_whole_cells():
    """A second thread sets the flag once the first cell has changed; every
    cell is then either untouched or holds its full addition, bit for bit."""
    D, N, nb = 2, 5, 1200
    rng = np.random.default_rng(9)
    J = crand(rng, (3, 3, N, N))
    S = rng.integers(0, N, (nb, 3))
    P = rng.standard_normal((nb, 3, 3))
    tan = rng.standard_normal((N, 3))
    idx = np.arange(nb)
    Z0 = crand(rng, (nb, nb))
    full = Z0.copy()
    v.assemble_Z_bspline_windowed(J, S, P, tan, idx, idx, 0, N, 0, N, OMEGA, EPS, MU, full)
    assert np.all(full != Z0)
    for _ in range(5):
        flag = np.zeros(1, np.int32)
        Z = Z0.copy()
        started = threading.Event()

        def watch():
            started.set()
            while Z[0, 0] == Z0[0, 0]:
                pass
            flag[0] = 1

        th = threading.Thread(target=watch)
        th.start()
        started.wait()
        try:
            v.assemble_Z_bspline_windowed(J, S, P, tan, idx, idx, 0, N, 0, N, OMEGA, EPS, MU, Z,
                                          cancel_flag=flag.ctypes.data)
            aborted = False
        except v.VantricAborted:
            aborted = True
        th.join()
        done = Z == full
        assert np.all(done | (Z == Z0))
        if aborted and done.any() and not done.all():
            return
    pytest.fail("the cancel never landed mid-run")


# ---------------------------------------------------------------------------
# Junction enrichment

def enrich_problem(n_qp=6, seed=11, d=2):
    rng = np.random.default_rng(seed)
    pts = np.array([[0, 0, 0], [0.1, 0, 0], [0.2, 0.02, 0], [0.2, 0.12, 0.03], [0.3, 0.15, 0.1]], float)
    sl, sr = pts[:-1], pts[1:]
    h = np.linalg.norm(sr - sl, axis=1)
    tan = (sr - sl) / h[:, None]
    t, w = gauss01(n_qp)
    supp = np.array([[0, 1], [1, 2], [2, 3], [3, 0]])
    polys = rng.standard_normal((4, 2, d + 1))
    polys[3, 1] = 0.0  # a wing that is skipped
    return dict(spec_seg=np.array([1, 2, 3]), spec_origin=np.array([0, 1, 2]), seg_l=sl, seg_r=sr, h_per_seg=h,
                tangents=tan, supp_seg_poly=supp, polys_poly=polys, a_squared=1e-4, k=2 * np.pi, omega=OMEGA,
                eps=EPS, mu=MU, gl_t01=t, gl_w01=w, proj_coeffs=rng.standard_normal(d + 1))


def ref_enrich(a):
    return enrich_blocks(a["spec_seg"], a["spec_origin"], a["seg_l"], a["seg_r"], a["h_per_seg"], a["tangents"],
                         a["supp_seg_poly"], a["polys_poly"], a["a_squared"], a["k"], a["omega"], a["eps"],
                         a["mu"], a["gl_t01"], a["gl_w01"], a["proj_coeffs"])


@pytest.mark.parametrize("d", [0, 1, 2])
def test_enrich_against_numpy(d):
    a = enrich_problem(d=d)
    Z_pe, Z_ep, Z_ee = v.assemble_Z_enrich(**a)
    for Z, ref in zip((Z_pe, Z_ep, Z_ee), ref_enrich(a)):
        assert Z.shape == ref.shape
        assert_close(Z, ref)
    np.testing.assert_array_equal(Z_ee, Z_ee.T)
    assert np.all(Z_pe[3] != 0)


def test_enrich_origin_antisymmetry():
    """Origin 1 on a segment is origin 0 on the same segment reversed (a
    symmetric rule): both terms change sign against every other basis."""
    a = enrich_problem(n_qp=7)
    s = 2
    a["seg_l"] = np.vstack([a["seg_l"], a["seg_r"][s]])
    a["seg_r"] = np.vstack([a["seg_r"], a["seg_l"][s]])
    a["h_per_seg"] = np.append(a["h_per_seg"], a["h_per_seg"][s])
    a["tangents"] = np.vstack([a["tangents"], -a["tangents"][s]])
    a["supp_seg_poly"] = np.array([[0, 1], [3, 0]])
    a["polys_poly"] = a["polys_poly"][[0, 3]]
    a["spec_seg"], a["spec_origin"] = np.array([s, 4, 0]), np.array([1, 0, 0])
    Z_pe, Z_ep, Z_ee = v.assemble_Z_enrich(**a)
    tol = 1e-12 * np.abs(Z_pe).max()
    np.testing.assert_allclose(Z_pe[:, 0], -Z_pe[:, 1], rtol=0, atol=tol)
    np.testing.assert_allclose(Z_ep[0], -Z_ep[1], rtol=0, atol=tol)
    np.testing.assert_allclose(Z_ee[0, 2], -Z_ee[1, 2], rtol=1e-12)
    np.testing.assert_allclose(Z_ee[0, 0], Z_ee[1, 1], rtol=1e-12)


@pytest.mark.parametrize("edit,shapes", [
    (dict(spec_seg=np.zeros(0, np.int64), spec_origin=np.zeros(0, np.int64)), [(4, 0), (0, 4), (0, 0)]),
    (dict(supp_seg_poly=np.zeros((0, 2), np.int64), polys_poly=np.zeros((0, 2, 3))), [(0, 3), (3, 0), (3, 3)]),
])
def test_enrich_empty_sides(edit, shapes):
    a = {**enrich_problem(), **edit}
    out = v.assemble_Z_enrich(**a)
    assert [z.shape for z in out] == shapes
    for z, ref in zip(out, ref_enrich(a)):
        if z.size:
            assert_close(z, ref)


def test_enrich_empty_rule_and_empty_polynomial():
    a = enrich_problem()
    a.update(gl_t01=np.zeros(0), gl_w01=np.zeros(0))
    for z in v.assemble_Z_enrich(**a):
        assert np.all(z == 0)
    # no coefficients at all: the subtracted polynomial is zero, every wing empty
    a = enrich_problem()
    a.update(polys_poly=np.zeros((4, 2, 0)), proj_coeffs=np.zeros(0))
    Z_pe, Z_ep, Z_ee = v.assemble_Z_enrich(**a)
    assert np.all(Z_pe == 0) and np.all(Z_ep == 0)
    a.update(polys_poly=np.zeros((4, 2, 1)), proj_coeffs=np.zeros(1))
    assert_close(Z_ee, ref_enrich(a)[2])


ENRICH_REFUSALS = [
    (dict(spec_seg=np.zeros((3, 1), np.int64)), ValueError, E + "2; expected 1"),
    (dict(h_per_seg=np.ones((4, 1))), ValueError, E + "2; expected 1"),
    (dict(tangents=np.ones(4)), IndexError, "invalid axis: 1 (ndim = 1)"),
    (dict(tangents=np.ones((4, 2))), RuntimeError, "tangents.shape must be (n_segs, 3)"),
    (dict(tangents=np.ones((4, 3, 1))), ValueError, E + "3; expected 2"),
    (dict(proj_coeffs=np.ones((3, 1))), ValueError, E + "2; expected 1"),
    (dict(spec_origin=np.zeros(2, np.int64)), RuntimeError, "spec_origin must match spec_seg length"),
    (dict(polys_poly=np.ones((4, 3, 3))), RuntimeError, "polys_poly first two dims must match supp_seg_poly"),
    (dict(gl_w01=np.ones(5)), RuntimeError, "gl_t01 and gl_w01 must have matching length"),
    (dict(seg_r=np.ones((4, 2))), RuntimeError, "seg_l/seg_r must have shape (N_seg, 3)"),
    (dict(proj_coeffs=np.ones(2)), RuntimeError, "proj_coeffs length must equal d+1 (degree + 1)"),
    # indices the work would read out of bounds
    (dict(spec_seg=np.array([1, -2, 3])), RuntimeError, "spec_seg holds a negative segment index"),
    (dict(supp_seg_poly=np.array([[0, 1], [1, -1], [2, 3], [3, 0]])), RuntimeError,
     "supp_seg_poly holds a negative segment index"),
    (dict(spec_seg=np.array([1, 2, 4])), RuntimeError, "seg_l does not cover the segment indices used"),
    (dict(supp_seg_poly=np.array([[0, 1], [1, 2], [2, 5], [3, 0]])), RuntimeError,
     "seg_l does not cover the segment indices used"),
    (dict(seg_r=np.ones((3, 3))), RuntimeError, "seg_r does not cover the segment indices used"),
    (dict(h_per_seg=np.ones(3)), RuntimeError, "h_per_seg does not cover the segment indices used"),
    (dict(tangents=np.ones((3, 3))), RuntimeError, "tangents does not cover the segment indices used"),
]


@pytest.mark.parametrize("edit,exc,msg", ENRICH_REFUSALS)
def test_enrich_refusals(edit, exc, msg):
    with pytest.raises(exc, match=re.escape(msg)):
        v.assemble_Z_enrich(**{**enrich_problem(), **edit})


def test_enrich_skipped_wing_segment_is_not_checked():
    a = enrich_problem()
    a["supp_seg_poly"] = a["supp_seg_poly"].copy()
    a["supp_seg_poly"][3, 1] = 99  # the all-zero wing
    ref = v.assemble_Z_enrich(**enrich_problem())
    for z, r in zip(v.assemble_Z_enrich(**a), ref):
        np.testing.assert_array_equal(z, r)


def test_tables_need_only_reach_the_used_segments():
    # J spans 4 segments but the bases use only 0 and 1: a 2 x 2 table suffices.
    J = np.ones((2, 2, 4, 4), complex)
    sup = np.array([[0, 1], [1, 0]], np.int64)
    P = np.ones((2, 2, 2))
    Z_small = v.assemble_Z_bspline(J, sup, P, np.ones((2, 2)), OMEGA, EPS, MU, 1)
    Z_full = v.assemble_Z_bspline(J, sup, P, np.ones((4, 4)), OMEGA, EPS, MU, 1)
    assert Z_small.tobytes() == Z_full.tobytes()


def test_weighted_window_product_is_plain_formula_then_platform():
    # (1e200 + 1e200j)^2 overflows: the plain formula gives inf - inf = NaN in
    # the real part, and the runtime multiply then returns an infinity there.
    # A fused multiply-add would give -inf and hide the NaN test.
    S = np.array([[0, 0]], np.int64)
    P = np.array([[[1.0, 0.0], [0.0, 0.0]]])
    J = np.zeros((2, 2, 1, 1), complex)
    J[0, 0] = 1e200 + 1e200j
    w = np.full((1, 1), 1e200 + 1e200j)
    Z = np.zeros((1, 1), complex)
    v.assemble_Z_bspline_weighted_windowed(J, S, P, w, np.ones((1, 1), complex), np.array([0]), np.array([0]),
                                           0, 1, 0, 1, 1.0, 1.0, 1.0, 1.0, Z)
    a = complex(1e200, 1e200)
    re = a.real * a.real - a.imag * a.imag  # nan in Python too
    assert np.isnan(re)
    assert np.isinf(Z[0, 0].real) and np.isnan(Z[0, 0].imag)
