"""Buried and transmitted ground: six integrals, remainder projections, pair
extents and the field-Galerkin accumulation."""
import hashlib
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _vantrics as v


def crand(rng, shape):
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


# ---------------------------------------------------------------------------
# Field-Galerkin accumulation

def fg_problem(d=2, nb=7, n_seg=9, q=3, n_chunk=4, i0=2, seed=0):
    """A chunk of observer rows i0 .. i0 + n_chunk - 1 inside a numbering of
    n_seg + 2 rows; some segments are not sources (pos_s = -1), some lie
    outside the chunk."""
    rng = np.random.default_rng(seed)
    P = A = d + 1
    pos_o = rng.permutation(n_seg + 2)[:n_seg].astype(np.int64)
    src = rng.permutation(n_seg)
    n_src = n_seg - 2
    pos_s = np.full(n_seg, -1, np.int64)
    pos_s[src[:n_src]] = rng.permutation(n_src)
    a = dict(
        proj=crand(rng, (n_chunk * q, n_src * q)),
        W_obs=rng.standard_normal((P, n_chunk, q)),
        W_src=rng.standard_normal((P, n_src, q)),
        supp_seg=rng.integers(0, n_seg, (nb, A)).astype(np.int64),
        polys=rng.standard_normal((nb, A, P)),
        pos_o=pos_o, pos_s=pos_s, i0=i0)
    return a


def fg_reference(proj, W_obs, W_src, supp_seg, polys, pos_o, pos_s, i0):
    """Q increment of the literal double sum, built with einsum."""
    P, nc, q = W_obs.shape
    ns = W_src.shape[1]
    Jc = np.einsum("pci,cisr,Psr->pPcs", W_obs, proj.reshape(nc, q, ns, q), W_src)
    ic = pos_o[supp_seg] - i0
    js = pos_s[supp_seg]
    okm = (ic >= 0) & (ic < nc)
    okn = js >= 0
    Jg = Jc[:, :, np.clip(ic, 0, nc - 1)[:, :, None, None], np.clip(js, 0, ns - 1)[None, None, :, :]]
    Jg = Jg * (okm[:, :, None, None] & okn[None, None, :, :])
    return np.einsum("map,pPmanb,nbP->mn", polys, Jg, polys)


def fg_call(a, Q, fused=True):
    return v.assemble_field_galerkin(a["proj"], a["W_obs"], a["W_src"], a["supp_seg"], a["polys"], a["pos_o"],
                                     a["pos_s"], a["i0"], Q, fused)


@pytest.mark.parametrize("d,q", [(1, 1), (1, 4), (2, 3), (2, 8)])
@pytest.mark.parametrize("fused", [True, False])
def test_field_galerkin_against_einsum(d, q, fused):
    a = fg_problem(d=d, q=q, seed=d * 10 + q)
    Q0 = crand(np.random.default_rng(1), (7, 7))
    Q = Q0.copy()
    assert fg_call(a, Q, fused) is None
    ref = fg_reference(**a)
    np.testing.assert_allclose(Q - Q0, ref, rtol=0, atol=1e-13 * np.abs(ref).max())


def test_field_galerkin_routes_chunks_and_repeats():
    a = fg_problem(d=2, nb=12, n_seg=14, q=5, n_chunk=16, i0=0, seed=3)
    a["pos_o"] = np.random.default_rng(4).permutation(16)[:14].astype(np.int64)
    whole_f, whole_l = np.zeros((12, 12), complex), np.zeros((12, 12), complex)
    fg_call(a, whole_f, True)
    fg_call(a, whole_l, False)
    np.testing.assert_allclose(whole_f, whole_l, rtol=0, atol=1e-14 * np.abs(whole_f).max())
    # the chunk split in two: rows [0, 6) and [6, 16)
    q = 5
    parts = np.zeros((12, 12), complex)
    for lo, hi in [(0, 6), (6, 16)]:
        b = dict(a, proj=a["proj"][lo * q:hi * q], W_obs=a["W_obs"][:, lo:hi], i0=lo)
        fg_call(b, parts)
    np.testing.assert_allclose(parts, whole_f, rtol=0, atol=1e-14 * np.abs(whole_f).max())
    # a second call adds the same again
    fg_call(a, whole_f, True)
    np.testing.assert_allclose(whole_f, 2 * whole_l, rtol=0, atol=1e-14 * np.abs(whole_f).max())


def test_field_galerkin_buckets_with_repeated_bases():
    """Every wing of every basis on chunk row 0: buckets repeat each basis A
    times, and a bucket longer than a batch of four."""
    rng = np.random.default_rng(5)
    nb, A, P, q = 6, 3, 3, 2
    a = dict(proj=crand(rng, (2 * q, 3 * q)), W_obs=rng.standard_normal((P, 2, q)),
             W_src=rng.standard_normal((P, 3, q)), supp_seg=np.zeros((nb, A), np.int64),
             polys=rng.standard_normal((nb, A, P)), pos_o=np.array([5, 6, 7], np.int64),
             pos_s=np.array([2, 0, -1], np.int64), i0=5)
    a["supp_seg"][::2, 1] = 1
    for fused in (True, False):
        Q = np.zeros((nb, nb), complex)
        fg_call(a, Q, fused)
        ref = fg_reference(**a)
        np.testing.assert_allclose(Q, ref, rtol=0, atol=1e-13 * np.abs(ref).max())


@pytest.mark.parametrize("fused", [True, False])
def test_field_galerkin_single_wing(fused):
    c, wo, ws, val = 1.5, -0.25, 2.0, 0.75 - 1.25j
    Q = np.full((1, 1), 3.0 + 1j)
    v.assemble_field_galerkin(np.array([[val]]), np.array([[[wo]]]), np.array([[[ws]]]), np.array([[0]]),
                              np.array([[[c]]]), np.array([4]), np.array([0]), 4, Q, fused)
    assert Q[0, 0] == 3.0 + 1j + c * c * wo * ws * val


def test_field_galerkin_wings_left_out():
    a = fg_problem(seed=6)
    Q = np.zeros((7, 7), complex)
    fg_call(dict(a, pos_s=np.full_like(a["pos_s"], -1)), Q)
    fg_call(dict(a, i0=100), Q, False)
    assert not Q.any()


def test_field_galerkin_max_q():
    rng = np.random.default_rng(8)
    for q in (64, 65):
        a = dict(proj=crand(rng, (q, q)), W_obs=rng.standard_normal((1, 1, q)), W_src=rng.standard_normal((1, 1, q)),
                 supp_seg=np.array([[0]]), polys=np.array([[[2.0]]]), pos_o=np.array([0]), pos_s=np.array([0]), i0=0)
        Q = np.zeros((1, 1), complex)
        if q == 65:
            with pytest.raises(ValueError, match="^assemble_field_galerkin: q above FG_MAX_Q$"):
                fg_call(a, Q)
            continue
        fg_call(a, Q)
        ref = 4 * a["W_obs"][0, 0] @ a["proj"] @ a["W_src"][0, 0]
        assert abs(Q[0, 0] - ref) <= 1e-13 * abs(ref)


def _fg_bad(name):
    """A valid problem with one argument replaced."""
    a = fg_problem(d=1, nb=3, n_seg=4, q=2, n_chunk=2, i0=0, seed=9)
    nb, n_src = 3, 2
    bad = {
        "W_obs rank": ("W_obs", np.zeros((2, 2))),
        "W_src rank": ("W_src", np.zeros((2, 2, 2, 1))),
        "polys rank": ("polys", np.zeros((3, 2))),
        "supp rank": ("supp_seg", np.zeros(3, np.int64)),
        "proj rank": ("proj", np.zeros(4, complex)),
        "Q rank": ("Q", np.zeros(3, complex)),
        "pos_o rank": ("pos_o", np.zeros((4, 1), np.int64)),
        "pos_s rank": ("pos_s", np.zeros((4, 1), np.int64)),
        "W_src P": ("W_src", np.zeros((3, n_src, 2))),
        "W_src q": ("W_src", np.zeros((2, n_src, 3))),
        "polys P": ("polys", np.zeros((nb, 2, 3))),
        "supp rows": ("supp_seg", np.zeros((nb + 1, 2), np.int64)),
        "supp cols": ("supp_seg", np.zeros((nb, 3), np.int64)),
        "proj rows": ("proj", np.zeros((3, 4), complex)),
        "proj cols": ("proj", np.zeros((4, 5), complex)),
        "Q shape": ("Q", np.zeros((3, 4), complex)),
        "pos_s len": ("pos_s", np.zeros(5, np.int64)),
        "supp high": ("supp_seg", np.array([[0, 1], [2, 4], [1, 1]])),
        "supp neg": ("supp_seg", np.array([[0, 1], [2, 3], [-1, 1]])),
        "pos_s high": ("pos_s", np.array([0, 1, n_src, -1])),
    }[name]
    a[bad[0]] = bad[1]
    if name == "pos_s high":
        a["supp_seg"] = np.array([[0, 1], [2, 1], [1, 0]])
    return a


@pytest.mark.parametrize("name,msg", [
    ("W_obs rank", "W_obs and W_src must be 3-D (P, n, q)"),
    ("W_src rank", "W_obs and W_src must be 3-D (P, n, q)"),
    ("polys rank", "polys must be 3-D"),
    ("supp rank", "supp_seg must be 2-D"),
    ("proj rank", "proj must be 2-D"),
    ("Q rank", "Q must be 2-D"),
    ("pos_o rank", "pos_o and pos_s must be 1-D"),
    ("pos_s rank", "pos_o and pos_s must be 1-D"),
    ("W_src P", "W_src must share W_obs's P and q"),
    ("W_src q", "W_src must share W_obs's P and q"),
    ("polys P", "polys' last axis must be W_obs's P"),
    ("supp rows", "supp_seg must be (n_basis, d+1)"),
    ("supp cols", "supp_seg must be (n_basis, d+1)"),
    ("proj rows", "proj must be (n_chunk*q, n_src*q)"),
    ("proj cols", "proj must be (n_chunk*q, n_src*q)"),
    ("Q shape", "Q must be (n_basis, n_basis)"),
    ("pos_s len", "pos_o and pos_s must have one entry per segment"),
    ("supp high", "supp_seg holds a segment id outside pos_o"),
    ("supp neg", "supp_seg holds a segment id outside pos_o"),
    ("pos_s high", "pos_s holds a source column at or beyond n_src"),
])
def test_field_galerkin_refusals(name, msg):
    a = _fg_bad(name)
    Q = a.pop("Q", np.zeros((3, 3), complex))
    before = Q.copy()
    with pytest.raises(ValueError) as e:
        fg_call(a, Q)
    assert str(e.value) == msg
    np.testing.assert_array_equal(Q, before)


@pytest.mark.parametrize("shape", [(0, 1, 1, 1, 1, 1), (1, 0, 1, 1, 1, 1), (1, 1, 0, 1, 1, 1),
                                   (1, 1, 1, 0, 1, 1), (1, 1, 1, 1, 0, 1), (1, 1, 1, 1, 1, 0)])
def test_field_galerkin_degenerate(shape):
    P, nc, q, ns, nb, A = shape
    args = (np.zeros((nc * q, ns * q), complex), np.zeros((P, nc, q)), np.zeros((P, ns, q)),
            np.zeros((nb, A), np.int64), np.zeros((nb, A, P)), np.zeros(1, np.int64), np.zeros(1, np.int64), 0,
            np.zeros((nb, nb), complex))
    with pytest.raises(ValueError, match="^assemble_field_galerkin got a degenerate shape$"):
        v.assemble_field_galerkin(*args)


def _q_variants():
    base = np.zeros((3, 3), complex)
    yield "F-order", np.asfortranarray(base), TypeError, "Q must be a C-contiguous complex128 array"
    yield "strided", np.zeros((3, 6), complex)[:, ::2], TypeError, "Q must be a C-contiguous complex128 array"
    yield "complex64", np.zeros((3, 3), np.complex64), TypeError, "Q must be a C-contiguous complex128 array"
    yield "float64", np.zeros((3, 3)), TypeError, "Q must be a C-contiguous complex128 array"
    yield "list", [[0j] * 3] * 3, TypeError, "Q must be a C-contiguous complex128 array"
    ro = np.zeros((3, 3), complex)
    ro.flags.writeable = False
    yield "read-only", ro, ValueError, "array is not writeable"


@pytest.mark.parametrize("case", list(_q_variants()), ids=lambda c: c[0])
def test_field_galerkin_refuses_q_it_cannot_update(case):
    _, Q, exc, msg = case
    a = fg_problem(d=1, nb=3, n_seg=4, q=2, n_chunk=2, i0=0, seed=9)
    before = np.array(Q, copy=True)
    with pytest.raises(exc) as e:
        fg_call(a, Q)
    assert str(e.value) == msg
    np.testing.assert_array_equal(np.asarray(Q), before)


def test_field_galerkin_refuses_inputs_inside_q():
    a = fg_problem(d=1, nb=4, n_seg=4, q=2, n_chunk=2, i0=0, seed=9)
    Q = np.zeros((4, 4), complex)
    with pytest.raises(ValueError, match="^assemble_field_galerkin: an input array shares memory with Q$"):
        fg_call(dict(a, proj=Q), Q)
    buf = np.zeros(32)
    Qb = buf[:32].view(complex).reshape(4, 4)
    with pytest.raises(ValueError, match="shares memory with Q"):
        fg_call(dict(a, W_src=buf[8:16].reshape(2, 2, 2)), Qb)


def test_field_galerkin_unaligned_arrays():
    """Every array one byte off its natural alignment."""
    a = fg_problem(d=2, q=4, seed=11)

    def shifted(x):
        raw = np.zeros(x.nbytes + 1, np.uint8)
        y = raw[1:].view(x.dtype).reshape(x.shape)
        y[...] = x
        return y

    Q = shifted(np.zeros((7, 7), complex))
    b = {k: shifted(x) if isinstance(x, np.ndarray) else x for k, x in a.items()}
    fg_call(b, Q)
    ref = fg_reference(**a)
    np.testing.assert_allclose(Q, ref, rtol=0, atol=1e-13 * np.abs(ref).max())
