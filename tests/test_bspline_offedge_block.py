"""Fused off-edge impedance blocks against the moment-tensor composition."""
import os
import textwrap

import numpy as np
import pytest

import _vantrics as v
from reference import gauss01, outputs_over_thread_counts

OMEGA, EPS, MU, A2, K = 2.1e9, 8.85e-12, 1.2566e-6, 1e-6, 7.0


def wire(n_seg, start, direction, h):
    d = np.asarray(direction, float) / np.linalg.norm(direction)
    l = np.asarray(start, float) + h * np.arange(n_seg)[:, None] * d
    r = l + h * d
    return l, r, np.tile(d, (n_seg, 1))


def bases(n_seg, D, rng, n_basis=None):
    n_basis = n_seg - D if n_basis is None else n_basis
    supp = np.array([[(b + a) % n_seg for a in range(D + 1)] for b in range(n_basis)], np.int64)
    polys = rng.normal(size=(n_basis, D + 1, D + 1))
    return supp, polys


def side(D, seed, n_seg=6, start=(0, 0, 0.5), direction=(1, 0.2, 0.1), h=0.07, n_basis=None):
    rng = np.random.default_rng(seed)
    l, r, t = wire(n_seg, start, direction, h)
    supp, polys = bases(n_seg, D, rng, n_basis)
    return dict(supp=supp, polys=polys, l=l, r=r, t=t)


def mirror(s):
    f = np.array([1.0, 1.0, -1.0])
    return dict(s, l=s["l"] * f, r=s["r"] * f, t=s["t"] * f)


def block(I, J, D, t, w, k=K, ek=None, refl=None, cancel_flag=0):
    args = [I["supp"], I["polys"], I["l"], I["r"], I["t"], J["supp"], J["polys"], J["l"], J["r"], J["t"],
            A2, k, OMEGA, EPS, MU, D, t, w]
    name = "bspline_assemble_offedge_block"
    if refl is not None and ek is not None:
        return v.bspline_assemble_offedge_block_refl_ek(*args, *ek, *refl, cancel_flag=cancel_flag)
    if refl is not None:
        return v.bspline_assemble_offedge_block_refl(*args, *refl, cancel_flag=cancel_flag)
    if ek is not None:
        return v.bspline_assemble_offedge_block_ek(*args, *ek, cancel_flag=cancel_flag)
    return getattr(v, name)(*args, cancel_flag=cancel_flag)


def fresnel_weights(I, J, eps_t, phi_c0, phi_c1):
    """Fresnel dyad and charge weights per (I segment, J image segment)."""
    mi = 0.5 * (I["l"] + I["r"])
    mj = 0.5 * (J["l"] + J["r"])
    dd = mi[:, None, :] - mj[None, :, :]
    hyp = np.hypot(dd[..., 0], dd[..., 1])
    rmag = np.linalg.norm(dd, axis=-1)
    cth = dd[..., 2] / np.maximum(rmag, 1e-30)
    big = hyp > 1e-30
    px = np.where(big, -dd[..., 1] / np.where(big, hyp, 1), 1.0)
    py = np.where(big, dd[..., 0] / np.where(big, hyp, 1), 0.0)
    tip = I["t"][:, None, 0] * px + I["t"][:, None, 1] * py
    tjp = J["t"][None, :, 0] * px + J["t"][None, :, 1] * py
    P = tip * tjp
    td = I["t"] @ J["t"].T
    rad = np.empty(cth.shape, complex)
    rad.real = np.real(eps_t) - (1 - cth**2)
    rad.imag = np.imag(eps_t)  # keeps the sign of a zero imaginary part
    root = np.sqrt(rad)
    rv = (eps_t * cth - root) / (eps_t * cth + root)
    rh = (cth - root) / (cth + root)
    return rv * (td - P) - rh * P, phi_c0 + phi_c1 * rv


def composed(I, J, D, t, w, k=K, ek=None, weights=None):
    """Moment tensor on the unions, then the Galerkin combine in NumPy."""
    if ek is None:
        Jt = v.seg_seg_full_moments_bspline(I["l"], I["r"], J["l"], J["r"], A2, k, D, t, w)
    else:
        Jt = v.seg_seg_full_moments_bspline_ek(I["l"], I["r"], J["l"], J["r"], A2, k, D, t, w, *ek)
    wA, wPhi = (I["t"] @ J["t"].T, np.ones((len(I["l"]), len(J["l"])))) if weights is None else weights
    sI, pI, sJ, pJ = I["supp"], I["polys"], J["supp"], J["polys"]
    NM = D + 1
    Jg = Jt[:, :, sI[:, :, None, None], sJ[None, None, :, :]]  # (p, q, m, a, n, b)
    zA = np.einsum("map,nbq,pqmanb,manb->mn", pI, pJ, Jg, wA[sI[:, :, None, None], sJ[None, None]])
    pq = np.arange(1, NM)
    charge = np.einsum("map,nbq,pqmanb,manb->mn", pI[:, :, 1:] * pq, pJ[:, :, 1:] * pq, Jg[:-1, :-1],
                       wPhi[sI[:, :, None, None], sJ[None, None]])
    return 1j * OMEGA * MU * zA - 1j * charge / (OMEGA * EPS)


def close(a, b, rtol=1e-12):
    np.testing.assert_allclose(a, b, rtol=rtol, atol=rtol * np.abs(b).max())


@pytest.mark.parametrize("n_qp", [1, 7, 8, 9, 16])
@pytest.mark.parametrize("D", [1, 2])
def test_plain_block_matches_composition(D, n_qp):
    I = side(D, 1)
    J = side(D, 2, n_seg=5, start=(0.1, 0.3, 0.2), direction=(0.3, 1, -0.4))
    t, w = gauss01(n_qp)
    Z = block(I, J, D, t, w)
    assert Z.shape == (len(I["supp"]), len(J["supp"])) and Z.dtype == np.complex128
    close(Z, composed(I, J, D, t, w))


@pytest.mark.parametrize("D", [1, 2])
def test_ek_block_matches_composition(D):
    I = side(D, 3)
    J = side(D, 4, n_seg=7, start=(0.0, 0.0, 0.5 + 1e-3), direction=(1, 0.2, 0.1))
    gI = np.array([5, 5, -1, 5, 2, 5], np.int64)
    gJ = np.array([5, -1, 5, 2, 2, 7, 5], np.int64)
    t, w = gauss01(9)
    ek = (gI, gJ, 2e-3)
    Z = block(I, J, D, t, w, ek=ek)
    close(Z, composed(I, J, D, t, w, ek=ek))
    assert not np.allclose(Z, block(I, J, D, t, w), rtol=1e-9, atol=0)


@pytest.mark.parametrize("D", [1, 2])
@pytest.mark.parametrize("eps_t", [12.0 - 3.0j, 4.0 + 0j, 80.0 - 800.0j])
def test_refl_block_matches_composition(D, eps_t):
    I = side(D, 5)
    J = mirror(side(D, 6, n_seg=6, start=(0.2, -0.1, 0.3), direction=(0.5, 1.0, 0.7)))
    t, w = gauss01(8)
    phi = (0.7 + 0.1j, -0.3 + 0.05j)
    Z = block(I, J, D, t, w, refl=(eps_t, *phi))
    close(Z, composed(I, J, D, t, w, weights=fresnel_weights(I, J, eps_t, *phi)))
    gI = np.zeros(6, np.int64)
    gJ = np.array([0, 0, 1, -1, 0, 3], np.int64)
    Zek = block(I, J, D, t, w, ek=(gI, gJ, 1e-2), refl=(eps_t, *phi))
    close(Zek, composed(I, J, D, t, w, ek=(gI, gJ, 1e-2), weights=fresnel_weights(I, J, eps_t, *phi)))


@pytest.mark.parametrize("eps_t", [complex(0.3, 0.0), complex(0.3, -0.0)])
def test_refl_signed_zero_selects_branch(eps_t):
    # eps_t below sin^2(theta): the root is imaginary, on the side that the
    # sign of Im eps_t picks; the two zeros give different blocks.
    D, t, w = 1, *gauss01(4)
    I = side(D, 23, start=(0, 0, 0.2), direction=(1, 0, 0))
    J = mirror(side(D, 24, start=(0.9, 0.3, 0.2), direction=(0, 1, 0)))
    phi = (0.2 + 0.1j, 0.5 - 0.3j)
    Z = block(I, J, D, t, w, refl=(eps_t, *phi))
    close(Z, composed(I, J, D, t, w, weights=fresnel_weights(I, J, eps_t, *phi)))
    other = block(I, J, D, t, w, refl=(complex(eps_t.real, -np.copysign(0.0, eps_t.imag)), *phi))
    assert not np.allclose(Z, other, rtol=1e-6, atol=0)


def test_refl_limits():
    D, t, w = 2, *gauss01(6)
    I = side(D, 7)
    J = mirror(side(D, 8, start=(0.4, 0.1, 0.6)))
    Zm = block(I, J, D, t, w)
    # |eps_t| -> infinity: rho_v -> 1, rho_h -> -1: the mirrored-geometry block,
    # charge term scaled by phi_c0 + phi_c1.
    Zinf = block(I, J, D, t, w, refl=(1e14 + 0j, 0.25, 0.75))
    close(Zinf, Zm, rtol=1e-6)
    # eps_t = 1: no reflection; the A term vanishes, charge weighted by phi_c0.
    Z1 = block(I, J, D, t, w, refl=(1.0 + 0j, 1.0, 5.0))
    zero_A = composed(I, J, D, t, w, weights=(np.zeros((6, 6)), np.ones((6, 6))))
    close(Z1, zero_A, rtol=1e-9)


def single_pair(mi, mj, ti, tj):
    """One degree-1 basis on each side whose wings sit on one segment each."""
    def one(m, t):
        t = np.asarray(t, float)
        l = np.asarray(m, float) - 0.05 * t
        return dict(supp=np.zeros((1, 2), np.int64), polys=np.ones((1, 2, 2)), l=l[None], r=(l + 0.1 * t)[None],
                    t=t[None])
    return one(mi, ti), one(mj, tj)


@pytest.mark.parametrize("geom,rv_rh", [
    # normal incidence: cth = 1, p = x, rho_h = -rho_v, wa = rho_v * td
    (((0, 0, 1.0), (0, 0, -1.0), (0.6, 0.8, 0), (0.8, -0.6, 0)), "normal"),
    # grazing: ddz = 0 with a horizontal offset: rho_v = rho_h = -1
    (((0, 0, 0.0), (1.0, 0, 0.0), (0, 0.6, 0.8), (0, 1.0, 0)), "grazing"),
    # coincident midpoints: cth = 0 through the floor, p = x
    (((0, 0, 0.0), (0, 0, 0.0), (1.0, 0, 0), (0.6, 0, 0.8)), "grazing"),
])
def test_refl_geometry_limits(geom, rv_rh):
    I, J = single_pair(*geom)
    t, w = gauss01(3)
    eps_t, c0, c1 = 9.0 - 2.0j, 0.3 + 0.1j, 0.6 - 0.2j
    Z = block(I, J, 1, t, w, refl=(eps_t, c0, c1))
    td = float(I["t"][0] @ J["t"][0])
    if rv_rh == "normal":
        root = np.sqrt(eps_t)
        rv = (eps_t - root) / (eps_t + root)
        wa, wp = rv * td, c0 + c1 * rv
    else:
        p = np.array([1.0, 0, 0]) if geom[0] == geom[1] else np.array([0, 1.0, 0])
        P = (I["t"][0] @ p) * (J["t"][0] @ p)
        wa, wp = 2 * P - td, c0 - c1
    ref = composed(I, J, 1, t, w, weights=(np.array([[wa]]), np.array([[wp]])))
    close(Z, ref, rtol=1e-12)


def test_sub_block_bitwise_and_repeated_basis():
    D, t, w = 2, *gauss01(9)
    I = side(D, 9, n_seg=12)
    J = side(D, 10, n_seg=10, start=(0.0, 0.5, 0.0))
    Z = block(I, J, D, t, w)
    rows, cols = [7, 2, 2, 0], [5, 1, 3]
    sub = block(dict(I, supp=I["supp"][rows], polys=I["polys"][rows]),
                dict(J, supp=J["supp"][cols], polys=J["polys"][cols]), D, t, w)
    assert sub.tobytes() == np.ascontiguousarray(Z[np.ix_(rows, cols)]).tobytes()


def test_longer_tables_than_the_union_are_accepted():
    # Only the rows of the union are read: extra rows of segr/tan and extra
    # weights beyond gl_t change nothing.
    D, t, w = 1, *gauss01(4)
    I, J = side(D, 21), side(D, 22, start=(0.5, 0.5, 0.0))
    ref = block(I, J, D, t, w)
    longer = dict(I, r=np.vstack([I["r"], [[9.0, 9, 9]]]), t=np.vstack([I["t"], [[0.0, 0, 1]]]))
    assert block(longer, J, D, t, np.append(w, 7.0)).tobytes() == ref.tobytes()


def test_swap_sides_gives_transpose():
    D, t, w = 2, *gauss01(8)
    I, J = side(D, 11), side(D, 12, start=(0.3, 0.4, 0.0), direction=(0, 1, 1))
    close(block(J, I, D, t, w), block(I, J, D, t, w).T, rtol=1e-13)


def test_ek_degenerate_labels_equal_plain():
    D, t, w = 1, *gauss01(8)
    I, J = side(D, 13), side(D, 14, start=(0.0, 0.0, 0.51))
    Z = block(I, J, D, t, w)
    minus = (-np.ones(6, np.int64), -np.ones(6, np.int64), 1e-2)
    assert block(I, J, D, t, w, ek=minus).tobytes() == Z.tobytes()
    zero_radius = (np.zeros(6, np.int64), np.zeros(6, np.int64), 0.0)
    assert block(I, J, D, t, w, ek=zero_radius).tobytes() == Z.tobytes()


def test_empty_rule_and_empty_blocks():
    D = 2
    I, J = side(D, 15), side(D, 16, start=(1, 1, 1))
    e = np.empty(0)
    assert not block(I, J, D, e, e).any()
    assert not block(I, J, D, e, np.ones(3)).any()  # gl_w is not read
    flag = np.ones(1, np.int32)
    empty = dict(I, supp=I["supp"][:0], polys=I["polys"][:0])
    t, w = gauss01(2)
    Z = block(empty, J, D, t, w, cancel_flag=flag.ctypes.data)
    assert Z.shape == (0, len(J["supp"]))


@pytest.mark.parametrize("kind", ["plain", "refl", "ek", "refl_ek"])
def test_preset_cancel_raises(kind):
    D, t, w = 1, *gauss01(2)
    I, J = side(D, 17), side(D, 18, start=(1, 1, 1))
    flag = np.ones(1, np.int32)
    ek = (np.zeros(6, np.int64), np.zeros(6, np.int64), 1e-3) if "ek" in kind else None
    refl = (4.0 + 0j, 1.0, 0.0) if "refl" in kind else None
    with pytest.raises(v.VantricAborted, match="^vantric solve aborted$"):
        block(I, J, D, t, w, ek=ek, refl=refl, cancel_flag=flag.ctypes.data)


_THREADS = textwrap.dedent(
    """
    import sys, hashlib
    sys.path.insert(0, %r)
    from test_bspline_offedge_block import side, block, gauss01
    I, J = side(2, 1, n_seg=30), side(2, 2, n_seg=25, start=(0.3, 0.2, 0.1))
    t, w = gauss01(9)
    Z = block(I, J, 2, t, w, refl=(10 - 1j, 0.5, 0.5), ek=(
        __import__('numpy').zeros(30, 'int64'), __import__('numpy').zeros(25, 'int64'), 1e-3))
    sys.stdout.write(hashlib.sha256(Z.tobytes()).hexdigest())
    """ % os.path.dirname(__file__)
)


def test_thread_count_independent():
    assert len(outputs_over_thread_counts(_THREADS, ("1", "5"))) == 1


# ----------------------------------------------------------------------------
# Refusals

def refusal_args(D=1, **over):
    I, J = side(1, 19), side(1, 20, start=(1, 1, 1))
    t, w = gauss01(2)
    a = dict(supp_I=I["supp"], polys_I=I["polys"], segl_I=I["l"], segr_I=I["r"], tan_I=I["t"],
             supp_J=J["supp"], polys_J=J["polys"], segl_J=J["l"], segr_J=J["r"], tan_J=J["t"],
             a_squared=A2, k=K, omega=OMEGA, eps=EPS, mu=MU, max_d=D, gl_t=t, gl_w=w)
    a.update(over)
    return a


EKA = dict(group_I=np.zeros(6, np.int64), group_J=np.zeros(6, np.int64), a_ek=1e-3)
RFA = dict(eps_t=4 + 0j, phi_c0=1.0, phi_c1=0.0)
GRP = "bspline_assemble_offedge_block_kernel_ek: group_I/group_J must match the segment unions"
SUPP = "support arrays must have shape (n, D+1)"
R1 = "array has incorrect number of dimensions: 1; expected 2"
BAD = [
    (dict(max_d=3, supp_I=np.zeros(3, np.int64)), RuntimeError, "{name}: max_d must be 1 or 2"),
    (dict(max_d=0), RuntimeError, "{name}: max_d must be 1 or 2"),
    (dict(supp_I=np.zeros(3, np.int64)), ValueError, R1),
    (dict(polys_J=np.zeros((5, 2)), tan_I=np.zeros(3)), ValueError, R1),
    (dict(gl_w=np.zeros((2, 1)), supp_J=np.zeros((5, 3), np.int64)),
     ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    (dict(supp_J=np.zeros((5, 3), np.int64), polys_I=np.zeros((1, 1, 1))), RuntimeError, SUPP),
    (dict(polys_I=np.zeros((5, 2, 3))), RuntimeError, "polys_I must have shape (nI, D+1, D+1)"),
    (dict(polys_J=np.zeros((4, 2, 2))), RuntimeError, "polys_J must have shape (nJ, D+1, D+1)"),
    (dict(segr_I=np.zeros((5, 3))), RuntimeError, "segl_I, segr_I and tan_I must have 3 columns and at least nSegI rows"),
    (dict(tan_I=np.zeros((6, 2))), RuntimeError, "segl_I, segr_I and tan_I must have 3 columns and at least nSegI rows"),
    (dict(segl_J=np.zeros((6, 4))), RuntimeError, "segl_J, segr_J and tan_J must have 3 columns and at least nSegJ rows"),
    (dict(supp_I=np.full((5, 2), 6, np.int64)), RuntimeError, "supp_I holds an index outside the I segment union"),
    (dict(supp_J=np.full((5, 2), -1, np.int64)), RuntimeError, "supp_J holds an index outside the J segment union"),
    (dict(gl_w=np.zeros(1)), RuntimeError, "gl_w must be at least as long as gl_t"),
]


@pytest.mark.parametrize("suffix", ["", "_refl", "_ek", "_refl_ek"])
@pytest.mark.parametrize("over,exc,msg", BAD)
def test_refusals(suffix, over, exc, msg):
    name = "bspline_assemble_offedge_block" + suffix
    extra = {**(EKA if "ek" in suffix else {}), **(RFA if "refl" in suffix else {})}
    with pytest.raises(exc) as info:
        getattr(v, name)(**refusal_args(**over), **extra)
    assert str(info.value) == msg.format(name=name)


@pytest.mark.parametrize("suffix", ["_ek", "_refl_ek"])
@pytest.mark.parametrize("over", [dict(group_I=np.zeros(5, np.int64)), dict(group_J=np.zeros(7, np.int64))])
def test_group_length_refusal(suffix, over):
    extra = {**EKA, **over, **(RFA if "refl" in suffix else {})}
    with pytest.raises(RuntimeError) as info:
        getattr(v, "bspline_assemble_offedge_block" + suffix)(**refusal_args(polys_I=np.zeros((5, 3, 3))), **extra)
    assert str(info.value) == GRP
