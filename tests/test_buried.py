"""Buried and transmitted ground: six integrals, remainder projections, pair
extents and the field-Galerkin accumulation."""
import functools
import hashlib
import os
import textwrap

import math

import mpmath
import numpy as np
import pytest

import _vantrics as v
from reference import decay_lobe_integral, misaligned, outputs_over_thread_counts, run_guarded, sparse_rule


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


def test_field_galerkin_matches_fused_sommerfeld_block():
    """The dense above-ground remainder block two ways: the projected table of
    every node pair accumulated here, and the fused Sommerfeld block."""
    rng = np.random.default_rng(13)
    n_seg, q, d, nb = 7, 3, 1, 6
    start = np.c_[np.linspace(-1, 1, n_seg), 0.2 * np.sin(np.arange(n_seg)), 0.3 + 0.1 * np.arange(n_seg)]
    tang = unit_rows(rng, n_seg)
    nodes = start[:, None, :] + 0.15 * np.linspace(0.1, 0.9, q)[None, :, None] * tang[:, None, :]
    W = rng.standard_normal((d + 1, n_seg, q))
    supp = np.c_[np.arange(nb), np.arange(1, nb + 1)].astype(np.int64)
    polys = rng.standard_normal((nb, d + 1, d + 1))
    g = below_grid(seed=14)
    grid = dict(ground_z=-0.2, k=1.4, r1_max=5.0, r_break=1.5, th_split=0.9, r_near=3.0,
                reg_r0=g["reg_r0"][:6], reg_dr=g["reg_dr"][:6], reg_th0=g["reg_th0"][:6], reg_dth=g["reg_dth"][:6],
                reg_vals=g["reg_vals"][:6])
    pts, tq = nodes.reshape(-1, 3), np.repeat(tang, q, axis=0)
    proj = v.remainder_field_proj_batch(pts, tq, pts, tq, **grid)
    Qs = v.sommerfeld_remainder_bspline_Q(nodes, tang, W, nodes, tang, W, supp, polys, supp, polys, **grid)
    ids = np.arange(n_seg, dtype=np.int64)
    for fused in (True, False):
        Q = np.zeros((nb, nb), complex)
        v.assemble_field_galerkin(proj, W, W, supp, polys, ids, ids, 0, Q, fused)
        np.testing.assert_allclose(Q, Qs, rtol=0, atol=1e-13 * np.abs(Qs).max())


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

    Q = misaligned(np.zeros((7, 7), complex))
    b = {k: misaligned(x) if isinstance(x, np.ndarray) else x for k, x in a.items()}
    fg_call(b, Q)
    ref = fg_reference(**a)
    np.testing.assert_allclose(Q, ref, rtol=0, atol=1e-13 * np.abs(ref).max())


# ---------------------------------------------------------------------------
# Below-ground remainder projection

HALF_PI = 1.5707963267948966


def poly2(C, x, y):
    """sum_ij C[s, i, j] x^i y^j for every surface s."""
    xp = np.stack([np.ones_like(x), x, x * x, x * x * x])
    yp = np.stack([np.ones_like(y), y, y * y, y * y * y])
    return np.einsum("sij,i...,j...->s...", C, xp, yp)


def below_grid(seed=0, n_r=22, n_th=15, r1_top=12.0):
    """Twelve regions on one lattice, each with its own bicubic surfaces in
    the lattice's index coordinates, so that a cubic stencil reproduces them
    and the region a pair lands in shows in its value."""
    rng = np.random.default_rng(seed)
    C = rng.standard_normal((12, 4, 4, 4)) * (0.3 ** np.arange(4))[:, None] * (0.3 ** np.arange(4))[None, :] \
        + 1j * rng.standard_normal((12, 4, 4, 4)) * 0.1
    r0, dr, th0, dth = -0.5, r1_top / (n_r - 4), -0.1, (HALF_PI + 0.2) / (n_th - 1)
    I, J = np.meshgrid(np.arange(n_r, dtype=float), np.arange(n_th, dtype=float), indexing="ij")
    tables = [poly2(C[g], I, J) for g in range(12)]
    full = np.ones(12)
    return dict(C=C, reg_r0=r0 * full, reg_dr=dr * full, reg_th0=th0 * full, reg_dth=dth * full, reg_vals=tables)


def unit_rows(rng, n):
    t = rng.standard_normal((n, 3))
    return t / np.linalg.norm(t, axis=1, keepdims=True)


def below_geometry(seed=1, M=9, S=8, ground_z=0.4):
    rng = np.random.default_rng(seed)
    obs = np.c_[rng.uniform(-3, 3, (M, 2)), ground_z - rng.uniform(0.05, 2.5, M)]
    src = np.c_[rng.uniform(-3, 3, (S, 2)), ground_z - rng.uniform(0.05, 2.5, S)]
    t_obs, t_src = unit_rows(rng, M), unit_rows(rng, S)
    if M > 2 and S > 1:
        t_src[0] = [0, 0, 1]      # a vertical source tangent
        src[1, :2] = obs[2, :2]   # a pair straight above its image
    return dict(obs=obs, t_obs=t_obs, src=src, t_src=t_src, ground_z=ground_z)


def below_args(geo, grid, **over):
    a = dict(geo, k_p=1.3, k_m=2.1 - 0.45j, th_min=0.3, th_band_lo_hi=0.45, th_band_hi=0.8, r1_max=7.0,
             r_break=2.5, th_split=1.1, r_near=4.5)
    a.update({k: grid[k] for k in ("reg_r0", "reg_dr", "reg_th0", "reg_dth", "reg_vals")})
    a.update(over)
    return a


def tangent_split(t):
    th = np.hypot(t[:, 0], t[:, 1])
    ok = th > 1e-12
    ux = np.where(ok, t[:, 0] / np.where(ok, th, 1), 1.0)
    uy = np.where(ok, t[:, 1] / np.where(ok, th, 1), 0.0)
    return ux, uy, th, t[:, 2]


def below_reference(a, C):
    """The projected remainder from the exact surfaces of the chosen region."""
    o, s = a["obs"], a["src"]
    dx = o[:, None, 0] - s[None, :, 0]
    dy = o[:, None, 1] - s[None, :, 1]
    rho = np.hypot(dx, dy)
    hh = (a["ground_z"] - o[:, None, 2]) + (a["ground_z"] - s[None, :, 2])
    r1 = np.sqrt(hh * hh + rho * rho)
    raw = np.arctan2(hh, rho)
    theta = np.where(raw < a["th_min"], a["th_min"], np.minimum(HALF_PI, raw))
    r1c = np.minimum(a["r1_max"], r1)
    band = np.select([theta > a["th_split"], theta >= a["th_band_hi"], theta >= a["th_band_lo_hi"]], [3, 2, 1], 0)
    zone = np.select([r1c <= a["r_break"], r1c <= a["r_near"]], [0, 1], 2)
    reg = 4 * zone + band
    x = (r1c - a["reg_r0"][0]) / a["reg_dr"][0]
    y = (theta - a["reg_th0"][0]) / a["reg_dth"][0]
    surf = np.einsum("mnsij,imn,jmn->smn", C[reg], np.stack([x ** 0, x, x ** 2, x ** 3]),
                     np.stack([y ** 0, y, y ** 2, y ** 3]))
    g = np.exp(-1j * (a["k_p"] * rho + a["k_m"] * hh)) / r1
    ux, uy, sth, stz = (q[None, :] for q in tangent_split(a["t_src"]))
    tiny = a["r1_max"] * 1e-12
    safe = rho > tiny
    cphi = np.where(safe, dx / np.where(safe, rho, 1), ux)
    sphi = np.where(safe, dy / np.where(safe, rho, 1), uy)
    A = sth * (cphi * ux + sphi * uy)
    B = sth * (ux * sphi - cphi * uy)
    e_rho = g * (stz * surf[0] + A * surf[2])
    e_phi = g * (B * surf[3])
    e_z = g * (stz * surf[1] - A * surf[0])
    to = a["t_obs"][:, None, :]
    val = to[..., 0] * (cphi * e_rho - sphi * e_phi) + to[..., 1] * (sphi * e_rho + cphi * e_phi) + to[..., 2] * e_z
    return val, reg, r1, raw


def below_call(a):
    return v.remainder_field_proj_batch_below(**a)


def test_below_projection_reproduces_bicubic_regions():
    grid = below_grid()
    a = below_args(below_geometry(), grid)
    out, mx_r1, mn_th, mx_th = below_call(a)
    ref, reg, r1, raw = below_reference(a, grid["C"])
    assert out.shape == ref.shape and out.dtype == np.complex128
    assert len(set(reg.ravel())) >= 9          # most of the twelve regions are visited
    assert (raw < a["th_min"]).any() and (r1 > a["r1_max"]).any()
    np.testing.assert_allclose(out, ref, rtol=1e-11, atol=1e-13 * np.abs(ref).max())
    assert (mx_r1, mn_th, mx_th) == (r1.max(), raw.min(), raw.max())


def test_below_projection_rotation_invariant():
    grid = below_grid(seed=2)
    geo = below_geometry(seed=3)
    base = below_call(below_args(geo, grid))[0]
    c, s = np.cos(0.7), np.sin(0.7)
    R = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
    shift = np.array([1.5, -2.0, 0.0])
    rot = dict(geo, obs=geo["obs"] @ R.T + shift, src=geo["src"] @ R.T + shift, t_obs=geo["t_obs"] @ R.T,
               t_src=geo["t_src"] @ R.T)
    # the pair straight above its image takes the source's own horizontal
    # direction as azimuth, which turns with the frame as well
    out = below_call(below_args(rot, grid))[0]
    np.testing.assert_allclose(out, base, rtol=1e-11, atol=1e-13 * np.abs(base).max())


@pytest.mark.parametrize("on,extra,band,zone", [
    ("th_band_lo_hi", {}, 1, 1), ("th_band_hi", {}, 2, 1), ("th_split", {"th_band_hi": -0.1}, 2, 1),
    ("r_break", {}, 1, 0), ("r_near", {}, 1, 1),
])
def test_below_projection_boundaries(on, extra, band, zone):
    """A pair lying exactly on a boundary takes the side the layout gives it;
    the base layout puts it inside band 1 of zone 1."""
    import math
    grid = below_grid(seed=4)
    geo = below_geometry(seed=5, M=1, S=1)
    o, s = geo["obs"][0], geo["src"][0]
    rho = math.hypot(o[0] - s[0], o[1] - s[1])
    hh = (geo["ground_z"] - o[2]) + (geo["ground_z"] - s[2])
    r1, th = math.sqrt(hh * hh + rho * rho), math.atan2(hh, rho)
    lay = dict(th_min=0.0, th_band_lo_hi=th - 0.3, th_band_hi=th + 0.2, th_split=th + 0.3, r1_max=r1 + 5,
               r_break=r1 - 0.3, r_near=r1 + 0.3)
    lay[on] = r1 if on.startswith("r_") else th
    lay.update({k: th + dv for k, dv in extra.items()})
    a = below_args(geo, grid, **lay)
    ref, reg, _, _ = below_reference(a, grid["C"])
    assert reg[0, 0] == 4 * zone + band
    out = below_call(a)[0]
    assert abs(out[0, 0] - ref[0, 0]) <= 1e-12 * abs(ref[0, 0])


def test_below_projection_pair_value_ignores_the_other_sources():
    """Sources are evaluated in groups: a pair's value is the same whatever
    other sources share the call, and the extremes of a part never pass the
    whole's."""
    grid = below_grid(seed=6)
    geo = below_geometry(seed=7, M=4, S=37)
    whole, r1, tlo, thi = below_call(below_args(geo, grid))
    for cut in (slice(0, 1), slice(3, 20), slice(17, 37), slice(36, 37)):
        part = dict(geo, src=np.ascontiguousarray(geo["src"][cut]), t_src=np.ascontiguousarray(geo["t_src"][cut]))
        out, pr1, ptlo, pthi = below_call(below_args(part, grid))
        assert out.tobytes() == np.ascontiguousarray(whole[:, cut]).tobytes()
        assert pr1 <= r1 and ptlo >= tlo and pthi <= thi


def test_below_projection_empty_and_nan():
    grid = below_grid()
    geo = below_geometry(M=3, S=2)
    for M, S in [(3, 0), (0, 2)]:
        a = below_args(dict(geo, obs=geo["obs"][:M], t_obs=geo["t_obs"][:M], src=geo["src"][:S],
                            t_src=geo["t_src"][:S]), grid)
        out, *ext = below_call(a)
        assert out.shape == (M, S) and ext == [0.0, HALF_PI, 0.0]
    # a NaN node and a node far outside every table: no stray reads, the
    # extremes ignore the NaN
    obs = geo["obs"].copy()
    obs[0] = np.nan
    obs[1, 0] = 1e300
    a = below_args(dict(geo, obs=obs), grid)
    out, mx_r1, mn_th, mx_th = below_call(a)
    assert np.isnan(out[0]).all() and not np.isnan([mn_th, mx_th]).any()
    assert mx_r1 == np.inf        # rho^2 overflows for the far node
    np.testing.assert_array_equal(out[2], below_call(below_args(geo, grid))[0][2])
    # the smallest steps that keep every query within 2**52 steps of the
    # origins put the queries at an end stencil, inside the tables, and the
    # values stay finite (zero, non-finite and smaller steps are refused)
    small = below_args(geo, grid, reg_dr=np.full(12, 2e-15), reg_dth=np.full(12, 1e-15))
    out = below_call(small)[0]
    assert out.shape == (3, 2) and np.isfinite(out[1:]).all()
    with pytest.raises(ValueError, match="^reg_r0 and reg_dr must put every R1 query within 2"):
        below_call(below_args(geo, grid, reg_dr=np.full(12, 1e-300), reg_dth=np.full(12, 1e-300)))


def _below_bad(name):
    grid = below_grid()
    a = below_args(below_geometry(M=2, S=2), grid)
    t = a["reg_vals"]
    if name == "cols":
        a["t_src"] = np.zeros((2, 2))
    elif name == "rows":
        a["t_obs"] = np.zeros((3, 3))
    elif name == "eleven":
        a["reg_vals"] = t[:11]
    elif name == "thirteen":
        a["reg_vals"] = t + t[:1]
    elif name == "surfaces":
        a["reg_vals"] = t[:5] + [t[5][:3]] + t[6:]
    elif name == "rank":
        a["reg_vals"] = t[:5] + [t[5][0]] + t[6:]
    elif name == "short":
        a["reg_dth"] = a["reg_dth"][:11]
    elif name == "small":
        a["reg_vals"] = t[:5] + [t[5][:, :, :3]] + t[6:]
    return a


@pytest.mark.parametrize("name,exc,msg", [
    ("cols", RuntimeError, "obs/src/tangent arrays must have shape (*, 3)"),
    ("rows", RuntimeError, "points and tangents must have matching length"),
    ("eleven", RuntimeError, "the below/below grid is twelve regions (3 R1 zones x 4 theta bands) since "
                             "quenlor#935; got a different count, which means a stale _sommerfeld_below"),
    ("thirteen", RuntimeError, "the below/below grid is twelve regions (3 R1 zones x 4 theta bands) since "
                               "quenlor#935; got a different count, which means a stale _sommerfeld_below"),
    ("surfaces", RuntimeError, "region values must have shape (4, n_r, n_th)"),
    ("rank", ValueError, "array has incorrect number of dimensions: 2; expected 3"),
    ("short", RuntimeError, "reg_r0, reg_dr, reg_th0 and reg_dth need one entry per region table"),
    ("small", RuntimeError, "region tables need at least 4 x 4 points for the cubic stencil"),
])
def test_below_projection_refusals(name, exc, msg):
    with pytest.raises(exc) as e:
        below_call(_below_bad(name))
    assert str(e.value) == msg


# ---------------------------------------------------------------------------
# Pair extents

def extents_brute(x, y, d):
    dx = x[:, None] - x[None, :]
    dy = y[:, None] - y[None, :]
    rho = np.hypot(dx, dy)
    hh = d[:, None] + d[None, :]
    with np.errstate(invalid="ignore"):
        th = np.arctan2(hh, rho)
    keep = ~((rho == 0) & (hh == 0))
    return np.sqrt((rho * rho + hh * hh).max()), th[keep].min() if keep.any() else HALF_PI


def test_pair_extents_against_brute_force():
    rng = np.random.default_rng(12)
    x, y, d = rng.uniform(-5, 5, 150), rng.uniform(-5, 5, 150), rng.uniform(0.01, 3, 150)
    x[7], y[7] = x[3], y[3]           # two nodes stacked: +inf in the minimum
    r1, th = v.pair_extents_below(x, y, d)
    rr, tt = extents_brute(x, y, d)
    assert abs(r1 - rr) <= 1e-15 * rr and abs(th - tt) <= 1e-14 * tt


@pytest.mark.parametrize("d,expect", [(0.7, (1.4, HALF_PI)), (0.0, (0.0, HALF_PI)), (-0.0, (0.0, HALF_PI))])
def test_pair_extents_single_node(d, expect):
    assert v.pair_extents_below([1.0], [2.0], [d]) == expect


def test_pair_extents_on_the_surface_and_nan():
    # nodes on the surface: every off-diagonal pair has angle 0
    assert v.pair_extents_below([0.0, 3.0], [0.0, 4.0], [0.0, 0.0]) == (5.0, 0.0)
    # a NaN node is refused (it would drop out of the extents)
    with pytest.raises(ValueError, match="^x must be finite at every node$"):
        v.pair_extents_below([0.0, np.nan, 3.0], [0.0, 1.0, 4.0], [1.0, 1.0, 1.0])


@pytest.mark.parametrize("args,exc,msg", [
    (([0.0, 1.0], [0.0], [1.0, 1.0]), ValueError, "x, y and d_b must have the same length"),
    (([0.0], [0.0], [1.0, 1.0]), ValueError, "x, y and d_b must have the same length"),
    (([], [], []), ValueError, "pair_extents_below needs at least one node"),
    (([[0.0]], [0.0], [1.0]), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
])
def test_pair_extents_refusals(args, exc, msg):
    with pytest.raises(exc) as e:
        v.pair_extents_below(*args)
    assert str(e.value) == msg


# ---------------------------------------------------------------------------
# Transmitted grid projection

T_AXES = dict(lnr0=np.log(0.05), dlnr=(np.log(12.0) - np.log(0.05)) / 11, th0=-0.05, dth=(HALF_PI + 0.1) / 9,
              lnz0=np.log(0.03), dlnz=(np.log(3.0) - np.log(0.03)) / 5)


def tri_coeffs(seed, n_zp):
    rng = np.random.default_rng(seed)
    dec = 0.35 ** np.arange(4)
    C = (rng.standard_normal((5, 4, 4, 4)) + 1j * rng.standard_normal((5, 4, 4, 4))) \
        * dec[:, None, None] * dec[None, :, None] * dec[None, None, :]
    if n_zp == 1:
        C[..., 1:] = 0
    return C


def tri_poly(C, x, y, z):
    p = lambda u: np.stack([u ** 0, u, u ** 2, u ** 3])
    return np.einsum("sabc,a...,b...,c...->s...", C, p(x), p(y), p(z))


def tgrid(C, n_zp, n_r=12, n_th=10):
    K, I, J = np.meshgrid(np.arange(n_zp, dtype=float), np.arange(n_r, dtype=float), np.arange(n_th, dtype=float),
                          indexing="ij")
    return np.ascontiguousarray(np.moveaxis(tri_poly(C, I, J, K), 0, 1))


def t_geometry(seed=20, A=7, B=6, ground_z=-0.3):
    rng = np.random.default_rng(seed)
    above = np.c_[rng.uniform(-2, 2, (A, 2)), ground_z + rng.uniform(0.1, 3, A)]
    below = np.c_[rng.uniform(-2, 2, (B, 2)), ground_z - rng.uniform(0.05, 2.5, B)]
    if A > 3 and B > 1:
        below[1, :2] = above[3, :2]   # vertically aligned pair
    return dict(above=above, t_above=unit_rows(rng, A), below=below, t_below=unit_rows(rng, B), ground_z=ground_z)


def t_args(geo, grid_vals, transposed=False, **over):
    a = dict(geo, k_p=1.7, k_m=3.0 - 0.4j, transposed=transposed, **T_AXES, r_max=12.0, grid_vals=grid_vals)
    a.update(over)
    return a


def t_reference(a, surf_fn):
    ab, be = a["above"], a["below"]
    z = ab[:, None, 2] - a["ground_z"]
    depth = a["ground_z"] - be[None, :, 2] + 0 * z
    dx = ab[:, None, 0] - be[None, :, 0]
    dy = ab[:, None, 1] - be[None, :, 1]
    rho = np.hypot(dx, dy)
    r = np.hypot(rho, z)
    th = np.arctan2(z, rho)
    surf = surf_fn(r, th, depth)
    if a["transposed"]:
        surf = surf[[4, 1, 2, 3, 0]]
    TrhoV, TzV, TrhoH, TphiH, TzH = surf
    dz = z + depth
    rr = np.sqrt(rho * rho + dz * dz)
    g = np.exp(-1j * (a["k_m"] * depth + a["k_p"] * rr)) / rr
    safe = rho > a["r_max"] * 1e-12
    dhx = np.where(safe, dx / np.where(safe, rho, 1), 1.0)
    dhy = np.where(safe, dy / np.where(safe, rho, 1), 0.0)
    ta, tb = a["t_above"][:, None, :], a["t_below"][None, :, :]
    to, ts = (tb, ta) if a["transposed"] else (ta, tb)
    cph = ts[..., 0] * dhx + ts[..., 1] * dhy
    sph = ts[..., 0] * dhy - ts[..., 1] * dhx
    pz = ts[..., 2]
    e_rho = g * (cph * TrhoH + pz * TrhoV)
    e_z = g * (cph * TzH + pz * TzV)
    e_phi = g * sph * TphiH
    val = to[..., 0] * (dhx * e_rho - dhy * e_phi) + to[..., 1] * (dhy * e_rho + dhx * e_phi) + to[..., 2] * e_z
    return val, (r, th, depth)


def poly_surfaces(C, n_zp):
    def fn(r, th, depth):
        x = (np.log(np.maximum(r, 1e-300)) - T_AXES["lnr0"]) / T_AXES["dlnr"]
        y = (np.clip(th, 0, HALF_PI) - T_AXES["th0"]) / T_AXES["dth"]
        zz = (np.log(np.maximum(depth, 1e-300)) - T_AXES["lnz0"]) / T_AXES["dlnz"] if n_zp > 1 else 0 * x
        return tri_poly(C, x, y, zz)
    return fn


@pytest.mark.parametrize("n_zp", [1, 4, 6])
@pytest.mark.parametrize("transposed", [False, True])
def test_transmitted_projection_reproduces_tricubic(n_zp, transposed):
    C = tri_coeffs(21 + n_zp, n_zp)
    a = t_args(t_geometry(), tgrid(C, n_zp), transposed)
    out, *ext = v.transmitted_field_proj_batch(**a)
    ref, (r, th, zp) = t_reference(a, poly_surfaces(C, n_zp))
    assert out.shape == (7, 6)
    np.testing.assert_allclose(out, ref, rtol=1e-11, atol=1e-13 * np.abs(ref).max())
    assert ext == [r.min(), r.max(), th.min(), th.max(), zp.min(), zp.max()]


def test_transmitted_projection_directions():
    """Equal tangents and equal surfaces 0 and 4: both directions agree; the
    transposed table is the direct one of the swapped grid and tangents."""
    C = tri_coeffs(30, 4)
    geo = t_geometry(seed=31)
    G = tgrid(C, 4)
    G2 = G.copy()
    G2[:, 4] = G2[:, 0]
    same = dict(geo, t_above=np.tile([0.6, 0.0, 0.8], (7, 1)), t_below=np.tile([0.6, 0.0, 0.8], (6, 1)))
    d = v.transmitted_field_proj_batch(**t_args(same, G2, False))[0]
    t = v.transmitted_field_proj_batch(**t_args(same, G2, True))[0]
    np.testing.assert_allclose(t, d, rtol=1e-14, atol=0)
    swapped = G[:, [4, 1, 2, 3, 0]].copy()
    t = v.transmitted_field_proj_batch(**t_args(geo, G, True))[0]
    ref, _ = t_reference(t_args(geo, swapped, False), poly_surfaces(C[[4, 1, 2, 3, 0]], 4))
    ref_t, _ = t_reference(t_args(geo, G, True), poly_surfaces(C, 4))
    np.testing.assert_allclose(t, ref_t, rtol=1e-11, atol=1e-13 * np.abs(ref_t).max())
    assert np.abs(ref - ref_t).max() > 1e-3 * np.abs(ref_t).max()   # the direction matters here


def test_transmitted_projection_on_a_node():
    """A query exactly on the first node of every axis returns the stored
    surfaces (weights 1, 0, 0, 0), whatever lies elsewhere in the grid."""
    import math
    geo = t_geometry(seed=32, A=1, B=1)
    ab, be, gz = geo["above"][0], geo["below"][0], geo["ground_z"]
    rho = math.hypot(ab[0] - be[0], ab[1] - be[1])
    z, depth = ab[2] - gz, gz - be[2]
    G = crand(np.random.default_rng(33), (5, 5, 6, 7))
    a = t_args(geo, G, lnr0=math.log(math.hypot(rho, z)), th0=math.atan2(z, rho), lnz0=math.log(depth))
    out = v.transmitted_field_proj_batch(**a)[0]
    ref, _ = t_reference(a, lambda r, th, d: G[0, :, 0, 0][:, None, None] * np.ones_like(r))
    assert abs(out[0, 0] - ref[0, 0]) <= 1e-14 * abs(ref[0, 0])


@pytest.mark.parametrize("transposed", [False, True])
def test_transmitted_projection_pair_value_ignores_the_other_points(transposed):
    """Below points are evaluated in groups: a pair's value is the same
    whatever other below points share the call."""
    G = tgrid(tri_coeffs(37, 4), 4)
    geo = t_geometry(seed=38, A=3, B=37)
    whole = v.transmitted_field_proj_batch(**t_args(geo, G, transposed))[0]
    for cut in (slice(0, 1), slice(3, 20), slice(17, 37), slice(36, 37)):
        part = dict(geo, below=np.ascontiguousarray(geo["below"][cut]),
                    t_below=np.ascontiguousarray(geo["t_below"][cut]))
        out = v.transmitted_field_proj_batch(**t_args(part, G, transposed))[0]
        assert out.tobytes() == np.ascontiguousarray(whole[:, cut]).tobytes()


def test_transmitted_projection_edges():
    C = tri_coeffs(34, 4)
    G = tgrid(C, 4)
    geo = t_geometry(seed=35, A=3, B=3)
    for A, B in [(0, 3), (3, 0)]:
        a = t_args(dict(geo, above=geo["above"][:A], t_above=geo["t_above"][:A], below=geo["below"][:B],
                        t_below=geo["t_below"][:B]), G)
        out, *ext = v.transmitted_field_proj_batch(**a)
        assert out.shape == (A, B) and ext == [0.0, 0.0, HALF_PI, 0.0, 0.0, 0.0]
    below = geo["below"].copy()
    below[0] = np.nan                      # NaN pair: extremes unchanged
    below[1, 2] = geo["ground_z"] + 0.2    # a "below" point above the interface: reported as is
    below[2] = [1e300, -1e300, -1e300]     # far outside every axis
    out, *ext = v.transmitted_field_proj_batch(**t_args(dict(geo, below=below), G))
    assert np.isnan(out[:, 0]).all() and not np.isnan(ext).any()
    assert ext[4] == pytest.approx(-0.2)
    # both points on the interface, vertically aligned: rr = 0
    on = dict(geo, above=np.array([[0.0, 0.0, geo["ground_z"]]]), t_above=geo["t_above"][:1],
              below=np.array([[0.0, 0.0, geo["ground_z"]]]), t_below=geo["t_below"][:1])
    out, *ext = v.transmitted_field_proj_batch(**t_args(on, G))
    assert not np.isfinite(out[0, 0]) and ext[0] == 0.0 and ext[4] == 0.0
    # the smallest steps that keep every query within 2**52 steps of the
    # origins: end stencils, never a read outside the grid, finite values
    # (zero, non-finite and smaller steps are refused)
    small = t_args(geo, G, dlnr=2e-13, dth=1e-15, dlnz=2e-13)
    out = v.transmitted_field_proj_batch(**small)[0]
    assert out.shape == (3, 3) and np.isfinite(out).all()
    with pytest.raises(ValueError, match="^lnr0 and dlnr must put every ln R query within 2"):
        v.transmitted_field_proj_batch(**t_args(geo, G, dlnr=1e-300, dth=1e-300, dlnz=1e-300))


@pytest.mark.parametrize("name,exc,msg", [
    ("rank", ValueError, "array has incorrect number of dimensions: 1; expected 2"),
    ("cols", RuntimeError, "point/tangent arrays must have shape (*, 3)"),
    ("rows", RuntimeError, "points and tangents must have matching length"),
    ("grid rank", ValueError, "array has incorrect number of dimensions: 3; expected 4"),
    ("surfaces", RuntimeError, "the transmitted grid must have five surfaces per rung"),
    ("n_r", RuntimeError, "the transmitted grid is too small for a cubic"),
    ("n_th", RuntimeError, "the transmitted grid is too small for a cubic"),
    ("n_zp 0", RuntimeError, "the transmitted grid is too small for a cubic"),
    ("n_zp 2", RuntimeError, "the transmitted grid is too small for a cubic"),
    ("n_zp 3", RuntimeError, "the transmitted grid is too small for a cubic"),
])
def test_transmitted_projection_refusals(name, exc, msg):
    geo = t_geometry(A=2, B=2)
    G = np.zeros((4, 5, 4, 4), complex)
    over = {"rank": dict(t_below=np.zeros(6)), "cols": dict(above=np.zeros((2, 4))),
            "rows": dict(t_above=np.zeros((3, 3))), "grid rank": dict(grid_vals=G[0]),
            "surfaces": dict(grid_vals=G[:, :4]), "n_r": dict(grid_vals=G[:, :, :3]),
            "n_th": dict(grid_vals=G[:, :, :, :3]), "n_zp 0": dict(grid_vals=G[:0]),
            "n_zp 2": dict(grid_vals=G[:2]), "n_zp 3": dict(grid_vals=G[:3])}[name]
    with pytest.raises(exc) as e:
        v.transmitted_field_proj_batch(**dict(t_args(geo, G), **over))
    assert str(e.value) == msg


# ---------------------------------------------------------------------------
# Six integrals per node

GX, GW = np.polynomial.legendre.leggauss(16)
GXC, GWC = np.polynomial.legendre.leggauss(8)
KP, KM = 1.0, 3.0 - 0.4j


def below_batch(rho, h, k_p=KP, k_m=KM, rtol=1e-11, selfconv=False, coarse=None, max_panels=400):
    c = coarse or dict(rtol_coarse=1e-7, depth_coarse=8, detour_coarse=0.5, gxc=GXC, gwc=GWC)
    return v.below_six_integrals_batch(k_p, k_m, np.asarray(rho, float), np.asarray(h, float), rtol, 12, 0.5, GX, GW,
                                       selfconv, max_panels=max_panels, **c)


def trans_batch(rho, z, zp, k_p=KP, k_m=KM, swap=False, rtol=1e-11, selfconv=False, coarse=None, max_panels=400):
    c = coarse or dict(rtol_coarse=1e-7, depth_coarse=8, detour_coarse=0.5, gxc=GXC, gwc=GWC)
    return v.transmitted_six_integrals_batch(k_p, k_m, np.asarray(rho, float), np.asarray(z, float),
                                             np.asarray(zp, float), swap, rtol, 12, 0.5, GX, GW, selfconv,
                                             max_panels=max_panels, **c)


def green_derivatives(k, rho, H):
    """e^{-jkR}/R, R = sqrt(rho^2 + H^2), and its derivatives d/drho,
    d2/dH2 and d2/drho dH."""
    R = np.hypot(rho, H)
    f = np.exp(-1j * k * R) / R
    f1 = -(1 / R + 1j * k) * f
    f2 = ((1 / R + 1j * k) ** 2 + 1 / R ** 2) * f
    return f, f1 * rho / R, f2 * H * H / R ** 2 + f1 * (1 / R - H * H / R ** 3), \
        f2 * rho * H / R ** 2 - f1 * rho * H / R ** 3


def test_transmitted_without_contrast_is_the_free_space_kernel():
    """With k_m = k_p the transmitted integrals are Sommerfeld identities of
    G = e^{-jkR}/R at R = sqrt(rho^2 + (z + |z'|)^2): I5 = G, I1 = G + G_HH/k^2,
    I3 = G_rho/(k^2 rho), I0 = -I4 = G_rhoH/k^2 and I2 = -I1 - I3."""
    k = 2.0
    rho = np.array([0.05, 0.3, 1.0, 2.5, 5.0])
    z = np.array([0.5, 0.4, 0.2, 1.0, 0.3])
    zp = np.array([-0.05, -0.3, -0.5, 0.2, -1.0])
    G, Gr, GHH, GrH = green_derivatives(k, rho, z + np.abs(zp))
    I1, I3 = G + GHH / k ** 2, Gr / (k ** 2 * rho)
    ref = np.stack([GrH / k ** 2, I1, -I1 - I3, I3, -GrH / k ** 2, G], 1)
    vals, tail, head, conv, accel, sc = trans_batch(rho, z, zp, k_p=k, k_m=complex(k))
    assert conv.all() and not accel.any() and (sc == -1.0).all()
    np.testing.assert_allclose(vals, ref, rtol=0, atol=5e-12 * np.abs(ref).max())
    # swap: field point below, source above; the geometry is the same
    sw = trans_batch(rho, np.abs(zp), -z, k_p=k, k_m=complex(k), swap=True)[0]
    np.testing.assert_allclose(sw, vals[:, [4, 1, 2, 3, 0, 5]], rtol=0, atol=5e-12 * np.abs(ref).max())


def test_transmitted_integrand_pointwise():
    lam = np.array([0.3, 1.0 + 0.2j, 2.9 + 0.05j, 4.0, 17.0 - 0.0j, 0.5 + 1e-3j])
    for swap in (False, True):
        f = v.transmitted_integrand_six(lam, 0.7, 0.4, -0.6, KP, KM, swap)
        assert f.shape == (6, 6)
        # index 1 + 2 + 3 cancel: lam^2 a (J0 + J1/x - J0 - J1/x)
        np.testing.assert_allclose(f[:, 1] + f[:, 2] + f[:, 3], 0, atol=1e-14 * np.abs(f).max())
        # index 4 is index 0 with d_zp in place of d_z: the ratio -g_m/g_p (or its inverse)
        gp = np.sqrt(1j * (lam + KP)) * np.sqrt(-1j * (lam - KP))
        gm = np.sqrt(1j * (lam + KM)) * np.sqrt(-1j * (lam - KM))
        ratio = -gp / gm if swap else -gm / gp
        np.testing.assert_allclose(f[:, 4], f[:, 0] * ratio, rtol=1e-13)
    # no contrast: swap exchanges 0 and 4 for z, z' of the same size
    a = v.transmitted_integrand_six(lam, 0.7, 0.4, -0.6, 2.0, 2.0 + 0j, False)
    b = v.transmitted_integrand_six(lam, 0.7, 0.6, -0.4, 2.0, 2.0 + 0j, True)
    np.testing.assert_allclose(b, a[:, [4, 1, 2, 3, 0, 5]], rtol=1e-14)
    # default swap is False; an empty lam gives (0, 6)
    np.testing.assert_array_equal(v.transmitted_integrand_six(lam, 0.7, 0.4, -0.6, KP, KM),
                                  v.transmitted_integrand_six(lam, 0.7, 0.4, -0.6, KP, KM, False))
    assert v.transmitted_integrand_six(np.zeros(0, complex), 1, 1, 1, KP, KM).shape == (0, 6)
    with pytest.raises(RuntimeError, match="^lam must be 1-D$"):
        v.transmitted_integrand_six(np.zeros((2, 2), complex), 1, 1, 1, KP, KM)


def below_kernels(lam, kp, km):
    """g2 and the difference kernels d1 = 2/(g1 + g2) - 2 k2^2/((k1^2 + k2^2) g2)
    and d2 = 2/(k2^2 g1 + k1^2 g2) - 2/((k1^2 + k2^2) g2), with the two
    differences taken out exactly (g2 - g1 = (k1^2 - k2^2)/(g1 + g2)): as
    written, d2 ~ 1/lam^3 loses lam^2 ulps.  d1 = 2 D (lam^2 + g1 g2) p^2 q
    (k1^2 p + g1 = (lam^2 + g1 g2) p, the form without a difference: at
    k_p >> lam, |k_m| the two terms of k1^2 p + g1 are each of size k_p and
    leave one of size |k_m|); test_below_kernels_closed_form checks this form
    against the definition in mpmath."""
    gam = lambda k: np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))
    g1, g2 = gam(kp), gam(km)
    k1s, k2s = kp * kp, km * km
    D, p, q = k1s - k2s, 1 / (g1 + g2), 1 / ((k1s + k2s) * g2)
    return g2, 2 * D * (lam * lam + g1 * g2) * p * p * q, 2 * D * k2s * p * q / (k2s * g1 + k1s * g2)


def j1_over_rho(lam, rho):
    """J1(lam rho)/rho, lam/2 at rho = 0 (no 0/0, and no product of a tiny value
    with J1 of a tiny argument underflowing before the division)."""
    from scipy import special
    x = lam * rho
    xs = np.where(x != 0, x, 1.0)
    return lam * np.where(x != 0, special.j1(xs) / xs, 0.5)


def below_integrand(lam, rho, h, kp=KP, km=KM):
    from scipy import special
    g2, d1, d2 = below_kernels(lam, kp, km)
    e = np.exp(-g2 * h)
    j0, j1, j1r = special.jv(0, lam * rho), special.jv(1, lam * rho), j1_over_rho(lam, rho)
    c = e * d2
    return np.array([lam ** 2 * c * (j1r - lam * j0), lam * c * g2 ** 2 * j0, -lam ** 2 * c * g2 * j1,
                     -lam ** 2 * c * j1r, lam * c * j0, lam * e * d1 * j0])


def trans_integrand(lam, rho, z, zp, kp=KP, km=KM):
    from scipy import special
    gam = lambda k: np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))
    gp, gm = gam(kp), gam(km)
    e = 2 * lam * np.exp(-z * gp - abs(zp) * gm)
    a, u = e / (kp * kp * gm + km * km * gp), e / (gm + gp)
    j0, j1, j1r = special.jv(0, lam * rho), special.jv(1, lam * rho), j1_over_rho(lam, rho)
    dr = -lam * j1
    return np.array([-gp * a * dr, a * lam ** 2 * j0, a * lam ** 2 * (j1r / lam - j0),
                     -a * lam * j1r, a * dr * gm, u * j0])


def quad_six(fn, top):
    """Six real-axis integrals by adaptive quadrature; the free-space branch
    point k_p on the axis is a square-root kink, the medium's lies below it."""
    from scipy import integrate
    return np.array([integrate.quad(lambda t: fn(t)[c], 0, top, points=[KP], limit=2000, epsabs=0,
                                    epsrel=1e-12, complex_func=True)[0] for c in range(6)])


def real_axis_gl(fn, kink, near, rho, h, n=24):
    """0 .. inf of fn on the real axis by composite n-point Gauss-Legendre,
    for h > 0: the square-root kink at `kink` (the real k_p) taken away by
    lam = kink -+ u^2 on the pieces beside it, pieces graded geometrically
    toward Re `near` (the medium's branch point just below the axis, down to
    a quarter of its distance), then pieces of at most a quarter period of
    J0(lam rho) and 1/(2h) out to where e^{-lam h} is below 1e-18."""
    x, w = np.polynomial.legendre.leggauss(n)
    c = near.real
    edges = {0.0, kink, c}
    edges |= {t for j in range(60) for t in (c - 0.5 * c * 2.0**-j, c + 0.5 * c * 2.0**-j)
              if abs(t - c) >= abs(near.imag) / 4}
    edges |= {kink * (1 + sg * 0.5**j) for j in range(1, 8) for sg in (-1, 1)}
    top = 2 * max(kink, c) + math.log(1e18) / h
    step = min(math.pi / rho / 4 if rho > 0 else np.inf, 0.5 / h)
    z = max(edges)
    while z < top:
        z += min(step, max(z, 1.0))
        edges.add(z)
    edges = sorted(edges)
    tot = 0
    for a, b in zip(edges[:-1], edges[1:]):
        if kink in (a, b):
            s, sg = math.sqrt(b - a), (-1 if b == kink else 1)
            u = 0.5 * s * (x + 1)
            tot = tot + fn(kink + sg * u * u) @ (w * s * u)
        else:
            tot = tot + fn(0.5 * (a + b) + 0.5 * (b - a) * x) @ (0.5 * (b - a) * w)
    return tot


def test_below_kernels_closed_form():
    # The cancellation-free kernels of the reference against the definition,
    # in 50 digits, up to lam = 1e6 where the written form keeps no digit of d2,
    # and with k_p far above |k_m| and lam.
    mpmath.mp.dps = 50
    try:
        for kp, km in ((KP, KM), (KP, 1.5 - 0.001j), (KP, 1.2 - 0.05j), (1e4, 0.031 - 1j)):
            lam = np.array([0.3, 1.0 + 0.2j, 2.9 + 0.05j, 4.0, 1e2, 1e4, 1e6])
            g2, d1, d2 = below_kernels(lam, kp, km)
            for i, L in enumerate(lam):
                L, k1, k2 = mpmath.mpc(L), mpmath.mpf(kp), mpmath.mpc(km)
                gam = lambda k: mpmath.sqrt(1j * (L + k)) * mpmath.sqrt(-1j * (L - k))
                G1, G2 = gam(k1), gam(k2)
                D1 = 2 / (G1 + G2) - 2 * k2**2 / ((k1**2 + k2**2) * G2)
                D2 = 2 / (k2**2 * G1 + k1**2 * G2) - 2 / ((k1**2 + k2**2) * G2)
                assert abs(d1[i] - complex(D1)) <= 1e-14 * abs(complex(D1))
                assert abs(d2[i] - complex(D2)) <= 1e-14 * abs(complex(D2))
    finally:
        mpmath.mp.dps = 15


SMALL_H = [  # (k_m, rho, h): first tail panels 1.5/h long, rho a from 1e-6 to 7
    (KM, 1e-6, 1e-3), (KM, 6.45e-4, 1e-3), (KM, 0.3, 1e-3), (KM, 2.0, 0.01), (KM, 0.01, 1e-4),
    (1.5 - 0.001j, 6.45e-4, 1e-3), (1.5 - 0.001j, 1e-6, 1e-4), (1.5 - 0.001j, 0.3, 0.01), (1.5 - 0.001j, 2.0, 0.3),
]


@pytest.mark.parametrize("k_m, rho, h", SMALL_H)
def test_below_converged_means_rtol_met(k_m, rho, h):
    """Against the real-axis reference, relative to the node's largest
    component: a node reported converged meets rtol (the first tail panel at
    small h, |value| below |head|, d2 at large lam)."""
    ref = real_axis_gl(lambda t: below_integrand(t, rho, h, KP, k_m), KP, k_m, rho, h)
    for rtol in (1e-6, 1e-9, 1e-12):
        vals, tail, head, conv, accel, sc = below_batch([rho], [h], k_m=k_m, rtol=rtol, max_panels=100000)
        err = np.abs(vals[0] - ref).max() / np.abs(ref).max()
        assert conv[0] and err <= rtol, (rtol, err)


@pytest.mark.parametrize("k_m, rho, z, zp", [
    (KM, 0.5, 5e-4, -5e-4), (KM, 1e-6, 0.01, -0.002), (1.5 - 0.001j, 0.5, 5e-4, -5e-4),
    (1.5 - 0.001j, 3.0, 0.2, -0.1), (1.5 - 0.001j, 1e-3, 0.0, -0.3),
])
def test_transmitted_converged_means_rtol_met(k_m, rho, z, zp):
    ref = real_axis_gl(lambda t: trans_integrand(t, rho, z, zp, KP, k_m), KP, k_m, rho, z + abs(zp))
    for rtol in (1e-6, 1e-9, 1e-12):
        vals, tail, head, conv, accel, sc = trans_batch([rho], [z], [zp], k_m=k_m, rtol=rtol, max_panels=100000)
        err = np.abs(vals[0] - ref).max() / np.abs(ref).max()
        assert not conv[0] or err <= rtol, (rtol, err)


# k_p far above |k_m| (k_m mostly imaginary, rho = 0 or tiny, |Im k_m| h of
# 100 to 700): the integrand lives in a lobe e^{-h lam^2/(2|k_m|)} at the start
# of a head panel thousands of times longer (first row: 0.5 wide, a/7 = 1571),
# whose rule nodes and halves saw only zeros (2.7e7 rtol off, converged).
# (rho, h, k_p, k_m, z, rtol, depth, detour, n): h the depth below (below),
# -zp (transmitted, source at height z); the other rows from a random sweep,
# the last at rtol 4e-12, where the below kernel d1 written as k_p^2 p + g1
# lost log10(k_p/|k_m|) digits (2.4 rtol, converged).
FAR_K_P = [
    (0.0, 300.0, 1e4, 0.031 - 1j, 0.0, 1e-8, 19, 1.0, 16),
    (3.762357102980261e-09, 135.20130776917682, 32072.06760663578, 0.5034562210470452 - 2.042404841771148j,
     0.0011821272156134046, 7.273252395736175e-12, 19, 1.0, 6),
    (0.0002909702136651619, 1708.3800208451114, 908.6993447069259, 0.01944994248824994 - 0.12398413082955118j,
     0.0, 4.0137051137159516e-11, 12, 2.0, 12),
    (0.0, 2910.90478949151, 1827.2241196870093, 0.01096142310197907 - 0.10226585795329207j, 0.0,
     1.4622194383178645e-09, 19, 2.0, 2),
    (3.135877025599391e-07, 32.136715153309375, 2543854.2286087214, 1.2521738680562642 - 5.739137128478523j,
     1.9331402999131993e-06, 3.116965905879484e-09, 30, 0.5, 16),
    (5.2698369353116854e-08, 89.28838616920486, 116621.27882388704, 0.31913127065598246 - 3.3788372545231824j,
     0.0, 4.31204499365746e-12, 12, 1.0, 6),
]


@pytest.mark.parametrize("entry", ["below", "transmitted"])
@pytest.mark.parametrize("rho, h, k_p, k_m, z, rtol, depth, detour, n", FAR_K_P)
def test_six_batch_far_k_p_lobe_is_resolved(entry, rho, h, k_p, k_m, z, rtol, depth, detour, n):
    """Against the real-axis quadrature of the lobe, relative to the node's
    largest component."""
    gx, gw = short_rule(n)
    if entry == "below":
        out = v.below_six_integrals_batch(k_p, k_m, np.array([rho]), np.array([h]), rtol, depth, detour, gx, gw,
                                          False, 1e-6, 8, 0.5, GXC, GWC, 800)
        fn = lambda t: below_integrand(t, rho, h, k_p, k_m)
    else:
        out = v.transmitted_six_integrals_batch(k_p, k_m, np.array([rho]), np.array([z]), np.array([-h]), False,
                                                rtol, depth, detour, gx, gw, False, 1e-6, 8, 0.5, GXC, GWC, 800)
        fn = lambda t: trans_integrand(t, rho, z, -h, k_p, k_m)
    vals, tail, head, conv, accel, sc = out
    ref = decay_lobe_integral(fn, k_m, h)
    assert conv[0] and np.abs(vals[0] - ref).max() <= rtol * np.abs(ref).max()


def test_below_accelerated_tail_on_a_rounding_cycle():
    # h = 0 with a cap far beyond what the sums need: the last partial sums
    # settle into a rounding cycle; the extrapolation must not amplify it
    # (it returned 1e235) and agrees with the value of a cap of 400.
    long = below_batch([0.1], [0.0], rtol=1e-10, max_panels=100000)
    short = below_batch([0.1], [0.0], rtol=1e-10, max_panels=400)
    assert long[4][0] and not long[3][0] and long[1][0] < 100000
    np.testing.assert_allclose(long[0][0], short[0][0], rtol=1e-8)


def test_below_against_real_axis_quadrature():
    rho, h = np.array([0.7, 2.0]), np.array([0.5, 1.2])
    vals, tail, head, conv, accel, sc = below_batch(rho, h)
    assert conv.all()
    for i in range(2):
        ref = quad_six(lambda t: below_integrand(t, rho[i], h[i]), 3 + 60 / h[i])
        np.testing.assert_allclose(vals[i], ref, rtol=1e-10)


def test_transmitted_against_real_axis_quadrature():
    rho, z, zp = 1.3, 0.4, -0.5
    vals = trans_batch([rho], [z], [zp])[0][0]
    ref = quad_six(lambda t: trans_integrand(t, rho, z, zp), 3 + 60 / (z + abs(zp)))
    np.testing.assert_allclose(vals, ref, rtol=1e-10)


@pytest.mark.parametrize("entry", ["below", "transmitted"])
def test_six_batch_unreachable_tolerance(entry):
    """rtol 1e-300 at depth 40 cannot be met: every piece stops at the
    rounding of its sum, the tail runs to its cap, and the nodes come back
    with the best values, reported as not converged."""
    rho, h = np.array([0.7, 2.0]), np.array([0.5, 1.2])
    tight = dict(rtol_coarse=1e-300, depth_coarse=40, detour_coarse=0.5, gxc=GXC, gwc=GWC)
    if entry == "below":
        run = lambda: v.below_six_integrals_batch(KP, KM, rho, h, 1e-300, 40, 0.5, GX, GW, True, max_panels=400,
                                                  **tight)
        fn = lambda i: (lambda t: below_integrand(t, rho[i], h[i]))
    else:
        run = lambda: v.transmitted_six_integrals_batch(KP, KM, rho, 0.5 * h, -0.5 * h, False, 1e-300, 40, 0.5,
                                                        GX, GW, True, max_panels=400, **tight)
        fn = lambda i: (lambda t: trans_integrand(t, rho[i], 0.5 * h[i], -0.5 * h[i]))
    vals, tail, head, conv, accel, sc = run_guarded(run)
    assert not conv.any()
    for i in range(2):
        ref = quad_six(fn(i), 3 + 60 / h[i])
        np.testing.assert_allclose(vals[i], ref, rtol=1e-10)


@pytest.mark.parametrize("entry", ["below", "transmitted"])
@pytest.mark.parametrize("which", ["fine", "coarse"])
@pytest.mark.parametrize("n", [16385, 2**31])
def test_six_batch_rule_longer_than_the_bound_is_refused(entry, which, n, tmp_path):
    g = sparse_rule(tmp_path, n)
    rules = dict(gx=g, gw=g, gxc=GXC, gwc=GWC) if which == "fine" else dict(gx=GX, gw=GW, gxc=g, gwc=g)
    six = dict(rtol_fine=1e-9, depth=8, detour=0.5, selfconv=False, rtol_coarse=1e-6, depth_coarse=6,
               detour_coarse=0.5, max_panels=50, **rules)
    with pytest.raises(RuntimeError, match="^Gauss rule longer than 16384 nodes$"):
        if entry == "below":
            v.below_six_integrals_batch(KP, KM, [1.0], [1.0], **six)
        else:
            v.transmitted_six_integrals_batch(KP, KM, [1.0], [1.0], [-1.0], False, **six)


def test_below_identities_and_signs():
    rho, h = np.array([0.1, 0.8, 3.0]), np.array([0.6, 0.6, 0.2])
    vals = below_batch(rho, h)[0]
    # out0 + out1 + out3 + k_m^2 out4 = 0: lam common b0 (g_m^2 - lam^2 + k_m^2)
    s = vals[:, 0] + vals[:, 1] + vals[:, 3] + KM ** 2 * vals[:, 4]
    scale = np.abs(np.c_[vals[:, :2], vals[:, 3], KM ** 2 * vals[:, 4]]).max(1)
    assert (np.abs(s) <= 1e-13 * scale).all()
    # out2 = -d2 out4 / (drho dh): the sign of out2, by central differences
    d = 1e-3
    r0, h0 = 0.8, 0.6
    four = below_batch([r0 + d, r0 + d, r0 - d, r0 - d], [h0 + d, h0 - d, h0 + d, h0 - d], rtol=1e-12)[0][:, 4]
    fd = (four[0] - four[1] - four[2] + four[3]) / (4 * d * d)
    assert abs(vals[1, 2] + fd) <= 1e-5 * abs(vals[1, 2])   # O(d^2) difference error


def test_rho_zero_nodes_stay_finite():
    """At rho = 0 component 2 vanishes on the whole contour; a capped tail is
    then accelerated with one component identically zero."""
    vals, tail, head, conv, accel, sc = below_batch([0.0, 0.0, 0.0], [0.5, 0.05, 0.01], max_panels=12,
                                                    selfconv=True)
    assert accel.all() and (tail == 12).all()
    assert np.isfinite(vals).all() and (vals[:, 2] == 0).all()
    np.testing.assert_array_equal(vals[:, 0], vals[:, 3])       # J1(x)/x - J0 = -1/2 = -J1(x)/x there
    tv = trans_batch([0.0, 0.0], [0.3, 0.01], [-0.2, -0.01], max_panels=12)[0]
    assert np.isfinite(tv).all() and (tv[:, [0, 4]] == 0).all()


@pytest.mark.parametrize("entry", ["below", "transmitted"])
def test_six_batch_report(entry):
    batch = below_batch if entry == "below" else \
        lambda rho, h, **kw: trans_batch(rho, 0.5 * np.asarray(h), -0.5 * np.asarray(h), **kw)
    rho, h = np.array([0.4, 1.5, 0.0]), np.array([0.3, 0.7, 0.9])
    fine = dict(rtol_coarse=1e-11, depth_coarse=12, detour_coarse=0.5, gxc=GX, gwc=GW)
    vals, tail, head, conv, accel, sc = batch(rho, h, selfconv=True, coarse=fine)
    assert vals.dtype == np.complex128 and vals.shape == (3, 6)
    assert tail.dtype == head.dtype == np.int32 and conv.dtype == accel.dtype == np.bool_
    np.testing.assert_array_equal(sc, 0.0)                       # identical runs
    plain = batch(rho, h)
    np.testing.assert_array_equal(plain[5], -1.0)
    for a, b in zip(plain[:5], (vals, tail, head, conv, accel)):
        np.testing.assert_array_equal(a, b)                      # counts and flags of the fine run
    # 8 fixed head breakpoints, 5 from k_p and 3 from Re k_m inside a = 1.1 |k_m|
    np.testing.assert_array_equal(head, 15)
    # a coarse machine: the spread is the largest componentwise relative
    # difference against what the coarse settings give as a fine run
    rough = (1e-5, 3, 0.2, GXC[:5], GWC[:5])
    sc = batch(rho, h, selfconv=True, coarse=dict(zip(("rtol_coarse", "depth_coarse", "detour_coarse", "gxc",
                                                       "gwc"), rough)))[5]
    if entry == "below":
        cvals = v.below_six_integrals_batch(KP, KM, rho, h, *rough, False, *rough, 400)[0]
    else:
        cvals = v.transmitted_six_integrals_batch(KP, KM, rho, 0.5 * h, -0.5 * h, False, *rough, False, *rough,
                                                  400)[0]
    rel = np.abs(vals - cvals) / np.maximum(np.abs(vals), 1e-300)
    np.testing.assert_allclose(sc, np.nanmax(rel, axis=1), rtol=1e-14)
    assert (sc > 0).all()
    # NaN node: every ratio NaN -> NaN spread, not a perfect 0, and a NaN
    # value is never converged
    nan = batch([np.nan, 0.5], [0.4, 0.4], selfconv=True)
    assert np.isnan(nan[5][0]) and np.isfinite(nan[5][1])
    np.testing.assert_array_equal(nan[3], [False, True])
    # head only when the cap is below one panel
    capped = batch(rho, h, max_panels=0)
    assert (capped[1] == 0).all() and not capped[3].any() and not capped[4].any()


def test_six_batch_zero_fine_component_spread():
    # rho = 0: component 2 is exactly 0 in both runs; a different coarse
    # detour changes the others only
    vals, *_, sc = below_batch([0.0], [0.4], selfconv=True,
                               coarse=dict(rtol_coarse=1e-4, depth_coarse=2, detour_coarse=0.1, gxc=GXC[:3],
                                           gwc=GWC[:3]))
    assert vals[0, 2] == 0 and 0 < sc[0] < 1


@pytest.mark.parametrize("entry", ["below", "transmitted"])
def test_six_batch_node_past_the_phase_of_j0(entry):
    """A node whose rho times the smallest of k_p, |Re k_m| and 1/h is beyond
    2**52 (one rounding of lam*rho a radian where the integrand lives) is not
    integrated: NaN values and spread, no panels, both flags false, at once
    (it spent the whole budget, a second a run, on noise).  The other nodes
    of the batch keep their bits."""
    rho = np.array([0.7, 1e16, 1e100, 2.0, 1e200, 1e300])
    h = np.array([0.5, 0.5, 0.5, 1.2, 0.5, 0.0])
    run = (lambda r, hh: below_batch(r, hh, rtol=1e-9, selfconv=True)) if entry == "below" else \
        (lambda r, hh: trans_batch(r, 0.5 * hh, -0.5 * hh, rtol=1e-9, selfconv=True))
    vals, tail, head, conv, accel, sc = run_guarded(lambda: run(rho, h), 30.0)
    far = rho > 1e15
    assert np.isnan(vals[far]).all() and np.isnan(sc[far]).all()
    assert (tail[far] == 0).all() and (head[far] == 0).all() and not (conv[far] | accel[far]).any()
    near = run(rho[~far], h[~far])
    assert conv[~far].all()
    for got, ref in zip((vals, tail, head, conv, accel, sc), near):
        assert got[~far].tobytes() == ref.tobytes()


def short_rule(n):
    return (np.zeros(1), np.full(1, 2.0)) if n == 1 else np.polynomial.legendre.leggauss(n)


SHORT_RULE_NODES = [  # (rho, h, k_m, rtol): the first with a one-node rule was 256 rtol out, converged
    (0.0, 0.5, KM, 1e-10), (0.7, 0.3, KM, 1e-8), (2.0, 1.2, 1.5 - 0.001j, 1e-9), (0.05, 0.1, 2.0 - 0.5j, 1e-7),
    (5.0, 0.05, 1.2 - 0.05j, 1e-6),
]


@functools.lru_cache(maxsize=None)
def short_rule_reference(entry, rho, h, k_m):
    r = max(rho, 1e-300)  # J1(x)/rho at rho = 0 is lam/2
    if entry == "below":
        fn = lambda t: below_integrand(t, r, h, KP, k_m)
    else:
        fn = lambda t: trans_integrand(t, r, 0.4 * h, -0.6 * h, KP, k_m)
    return real_axis_gl(fn, KP, k_m, rho, h)


@pytest.mark.parametrize("entry", ["below", "transmitted"])
@pytest.mark.parametrize("n", [1, 2, 3, 4])
def test_six_batch_short_rule_converged_means_rtol_met(entry, n):
    """With a rule of one or two nodes the many pieces' errors, each within
    rtol, add up beyond it; a node is converged only when their sum, each
    estimate times twice what a halving leaves of it (2/3 for one node, 2/15
    for two), is within rtol too.  Against the real-axis reference, relative to
    the node's largest component."""
    gx, gw = short_rule(n)
    n_conv = 0
    for rho, h, k_m, rtol in SHORT_RULE_NODES:
        if entry == "below":
            run = lambda: v.below_six_integrals_batch(KP, k_m, np.array([rho]), np.array([h]), rtol, 30, 0.5, gx,
                                                      gw, False, 1e-6, 8, 0.5, GXC, GWC, 2000)
        else:
            run = lambda: v.transmitted_six_integrals_batch(KP, k_m, np.array([rho]), np.array([0.4 * h]),
                                                            np.array([-0.6 * h]), False, rtol, 30, 0.5, gx, gw,
                                                            False, 1e-6, 8, 0.5, GXC, GWC, 2000)
        vals, tail, head, conv, accel, sc = run_guarded(run)
        ref = short_rule_reference(entry, rho, h, k_m)
        err = np.abs(vals[0] - ref).max() / np.abs(ref).max()
        n_conv += conv[0]
        assert not conv[0] or err <= rtol, (rho, h, k_m, rtol, err / rtol)
    assert n_conv >= {1: 0, 2: 1, 3: 4, 4: 4}[n]


@pytest.mark.parametrize("entry", ["below", "transmitted"])
def test_six_batch_refusals(entry):
    ok = dict(rtol_fine=1e-9, depth=8, detour=0.5, gx=GX, gw=GW, selfconv=False, rtol_coarse=1e-6,
              depth_coarse=6, detour_coarse=0.5, gxc=GXC, gwc=GWC, max_panels=50)
    if entry == "below":
        call = lambda **kw: v.below_six_integrals_batch(**dict(dict(k_p=KP, k_m=KM, rho=[1.0], h=[1.0], **ok), **kw))
        length = (dict(h=[1.0, 2.0]), "rho and h must have the same length")
        rank = dict(h=[[1.0]])
        node_msg = "rho and h must be non-negative at every node"
        node_cases = [(dict(h=[-0.5]), ValueError, node_msg),
                      (dict(rho=[1.0, 2.0, -1e-300], h=[1.0, 1.0, 1.0]), ValueError, node_msg)]
    else:
        call = lambda **kw: v.transmitted_six_integrals_batch(
            **dict(dict(k_p=KP, k_m=KM, rho=[1.0], z=[1.0], zp=[-1.0], swap=False, **ok), **kw))
        length = (dict(zp=[1.0, 2.0]), "rho, z and zp must have the same length")
        rank = dict(zp=[[1.0]])
        node_msg = "rho must be non-negative at every node"
        node_cases = [(dict(rho=[1.0, 2.0, -1e-300], z=[1.0] * 3, zp=[-1.0] * 3), ValueError, node_msg)]
    cases = [
        (rank, ValueError, "array has incorrect number of dimensions: 2; expected 1"),
        (dict(rho=[[1.0]], **length[0]), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
        (length[0], ValueError, length[1]),
        (dict(gx=[[0.0]], gw=[1.0, 1.0]), RuntimeError, "gx / gw must be 1-D"),
        (dict(gx=GX[:3]), RuntimeError, "gx and gw must have the same length"),
        (dict(gx=[], gw=[]), RuntimeError, "empty Gauss rule"),
        (dict(gxc=[], gwc=[]), RuntimeError, "empty Gauss rule"),
        (dict(gwc=GWC[:2]), RuntimeError, "gx and gw must have the same length"),
        (dict(depth=41), ValueError, "depth must be at most 40"),
        (dict(depth_coarse=41), ValueError, "depth_coarse must be at most 40"),
        (dict(rtol_fine=0.0), ValueError, "rtol_fine must be finite and positive"),
        (dict(rtol_fine=-1e-9), ValueError, "rtol_fine must be finite and positive"),
        (dict(rtol_fine=np.nan), ValueError, "rtol_fine must be finite and positive"),
        (dict(rtol_fine=np.inf), ValueError, "rtol_fine must be finite and positive"),
        (dict(rtol_coarse=0.0), ValueError, "rtol_coarse must be finite and positive"),
        (dict(k_p=-1.0), ValueError, "k_p must be finite and non-negative"),
        (dict(k_p=np.nan), ValueError, "k_p must be finite and non-negative"),
        (dict(k_p=np.inf), ValueError, "k_p must be finite and non-negative"),
        (dict(k_m=3.0 + 0.4j), ValueError, "k_m must be finite with Im k_m <= 0"),
        (dict(k_m=complex(np.nan, -0.4)), ValueError, "k_m must be finite with Im k_m <= 0"),
        (dict(k_m=complex(np.inf, 0.0)), ValueError, "k_m must be finite with Im k_m <= 0"),
        (dict(rtol_coarse=np.nan), ValueError, "rtol_coarse must be finite and positive"),
        (dict(rtol_coarse=0.0, selfconv=True), ValueError, "rtol_coarse must be finite and positive"),
        (dict(rtol_fine=0.0, gxc=[], gwc=[]), RuntimeError, "empty Gauss rule"),       # rules first
        (dict(rtol_fine=0.0, depth=41), ValueError, "depth must be at most 40"),       # then depths
        (dict(rho=[-1.0]), ValueError, node_msg),
        (dict(rho=[-1.0], rtol_fine=0.0), ValueError, "rtol_fine must be finite and positive"),
        (dict(rho=[-1.0], k_m=1.0 + 1e-300j), ValueError, "k_m must be finite with Im k_m <= 0"),  # before nodes
    ] + node_cases
    for over, exc, msg in cases:
        with pytest.raises(exc) as e:
            call(**over)
        assert str(e.value) == msg
    # -0.0 and NaN nodes are not negative: they run (NaN values, never
    # converged); z and z' keep their signs in the transmitted geometry
    ok_nodes = dict(rho=[-0.0, np.nan], h=[-0.0, 0.5]) if entry == "below" else \
        dict(rho=[-0.0, np.nan], z=[0.5, -0.1], zp=[-0.5, 0.3])
    r = call(**ok_nodes)
    assert np.isnan(r[0][1]).all() and not r[3][1]
    # n = 0: six empty arrays, rules still checked
    empty = call(**(dict(rho=[], h=[]) if entry == "below" else dict(rho=[], z=[], zp=[])))
    assert empty[0].shape == (0, 6) and all(a.shape == (0,) for a in empty[1:])
    with pytest.raises(RuntimeError, match="^empty Gauss rule$"):
        call(**(dict(rho=[], h=[]) if entry == "below" else dict(rho=[], z=[], zp=[])), gxc=[], gwc=[])


# ---------------------------------------------------------------------------
# Thread-count independence of every entry

_THREADS = textwrap.dedent(
    """
    import sys, hashlib
    import numpy as np
    sys.path.insert(0, %r)
    import test_buried as t
    import _vantrics as v
    h = hashlib.sha256()
    def add(*xs):
        for x in xs:
            h.update(np.ascontiguousarray(x).tobytes())
    rng = np.random.default_rng(40)
    rho, hh = rng.uniform(0, 3, 24), rng.uniform(0.05, 2, 24)
    add(*t.below_batch(rho, hh, selfconv=True))
    add(*t.trans_batch(rho, hh / 3, -hh, selfconv=True))
    grid = t.below_grid()
    geo = t.below_geometry(seed=41, M=40, S=30)
    add(*t.below_call(t.below_args(geo, grid)))
    tg = t.t_geometry(seed=42, A=40, B=30)
    add(*v.transmitted_field_proj_batch(**t.t_args(tg, t.tgrid(t.tri_coeffs(43, 4), 4), True)))
    add(*v.pair_extents_below(rng.uniform(-5, 5, 300), rng.uniform(-5, 5, 300), rng.uniform(0, 2, 300)))
    a = t.fg_problem(d=2, nb=1300, n_seg=1400, q=4, n_chunk=8, i0=3, seed=44)
    for fused in (True, False):
        Q = np.zeros((1300, 1300), complex)
        t.fg_call(a, Q, fused)
        add(Q)
    sys.stdout.write(h.hexdigest())
    """ % os.path.dirname(__file__)
)


def test_thread_count_independent():
    assert len(outputs_over_thread_counts(_THREADS, ("1", "3", "8"))) == 1


def _misaligned_calls():
    rules = dict(gx=GX, gw=GW, gxc=GXC, gwc=GWC)
    six = dict(rtol_fine=1e-8, depth=10, detour=0.5, selfconv=True, rtol_coarse=1e-6, depth_coarse=8,
               detour_coarse=0.5, max_panels=100, **rules)
    C = tri_coeffs(36, 4)
    return {
        "below_six_integrals_batch": dict(k_p=KP, k_m=KM, rho=np.array([0.5, 2.0]), h=np.array([0.3, 0.2]), **six),
        "transmitted_six_integrals_batch": dict(k_p=KP, k_m=KM, rho=np.array([0.5, 2.0]), z=np.array([0.3, 0.2]),
                                                zp=np.array([-0.3, -0.6]), swap=False, **six),
        "transmitted_integrand_six": dict(lam=np.array([0.1 + 0j, 1.0 - 0.1j]), rho=1.0, z=0.3, zp=-0.4, k_p=KP,
                                          k_m=KM),
        "remainder_field_proj_batch_below": below_args(below_geometry(M=4, S=3), below_grid()),
        "pair_extents_below": dict(x=np.array([0.0, 1.0, -2.0]), y=np.array([0.5, 0.0, 1.0]),
                                   d_b=np.array([0.3, 1.0, 0.2])),
        "transmitted_field_proj_batch": t_args(t_geometry(A=4, B=3), tgrid(C, 4)),
    }


@pytest.mark.parametrize("name", list(_misaligned_calls()))
def test_misaligned_inputs_read_as_aligned(name):
    """Every array (and every region table) one byte off its alignment gives
    the aligned call's bits.  (Read in place it is undefined behaviour, which
    the sanitizer build reports.)"""
    a = {k: x for k, x in _misaligned_calls()[name].items() if k != "C"}
    shift = lambda x: misaligned(x) if isinstance(x, np.ndarray) else [misaligned(t) for t in x]
    shifted = {k: shift(x) if isinstance(x, (np.ndarray, list)) else x for k, x in a.items()}
    fn = getattr(v, name)
    ref, got = fn(**a), fn(**shifted)
    for r, g in zip(ref if isinstance(ref, tuple) else [ref], got if isinstance(got, tuple) else [got]):
        assert np.asarray(r).tobytes() == np.asarray(g).tobytes()


@pytest.mark.parametrize("fused", [True, False])
def test_field_galerkin_misaligned_q_gets_the_aligned_sums(fused):
    """A Q one byte off its alignment is accumulated through an aligned
    stand-in and receives the aligned call's bits, on both routes."""
    a = fg_problem(d=2, q=4, seed=13)
    start = crand(np.random.default_rng(14), (7, 7))
    Q = start.copy()
    fg_call(a, Q, fused)
    Qm = misaligned(start)
    assert Qm.ctypes.data % 8
    fg_call(a, Qm, fused)
    assert Qm.tobytes() == Q.tobytes()


# ---------------------------------------------------------------------------
# Below-ground projection: a pair's region from the scalar rule's own values,
# and a pair's value independent of the other sources of the call

from proj_reference import differing_bits, field_formula, omp_threads, pair_geometry  # noqa: E402

BELOW_BOUNDS = ("th_band_lo_hi", "th_band_hi", "th_split", "r_break", "r_near")


class BelowLibmReference:
    """below_grid's bicubic surfaces read from the region the documented rule
    picks with libm's R1 and theta, projected by the documented formula."""

    def __init__(self, a, C):
        self.a, self.C = a, C
        o, s = a["obs"], a["src"]
        hh = (a["ground_z"] - o[:, None, 2]) + (a["ground_z"] - s[None, :, 2])
        self.dx, self.dy, self.rho, r1, self.raw = pair_geometry(o, s, hh)
        self.theta = np.where(self.raw < a["th_min"], a["th_min"], np.minimum(HALF_PI, self.raw))
        self.r1c = np.minimum(a["r1_max"], r1)
        self.g = np.exp(-1j * (a["k_p"] * self.rho + a["k_m"] * hh)) / r1

    def __call__(self, **bounds):
        b = {k: self.a[k] for k in BELOW_BOUNDS}
        b.update(bounds)
        th, r1c = self.theta, self.r1c
        band = np.select([th > b["th_split"], th >= b["th_band_hi"], th >= b["th_band_lo_hi"]], [3, 2, 1], 0)
        zone = np.select([r1c <= b["r_break"], r1c <= b["r_near"]], [0, 1], 2)
        x = (r1c - self.a["reg_r0"][0]) / self.a["reg_dr"][0]
        y = (th - self.a["reg_th0"][0]) / self.a["reg_dth"][0]
        surf = np.einsum("mnsij,imn,jmn->smn", self.C[4 * zone + band], np.stack([x ** 0, x, x ** 2, x ** 3]),
                         np.stack([y ** 0, y, y ** 2, y ** 3]))
        return field_formula(surf, self.g, self.dx, self.dy, self.rho, self.a["r1_max"] * 1e-12, self.a["t_obs"],
                             self.a["t_src"])


def test_below_projection_boundary_at_the_pairs_own_values():
    """Each boundary set in turn to every pair's own libm angle or clamped R1:
    the pair on it takes the side the rule gives it (theta = th_band_lo_hi
    band 1, = th_band_hi band 2, = th_split band 2, R1 = r_break zone 0,
    R1 = r_near zone 1), and every other pair its own region."""
    grid = below_grid(seed=40)
    rng = np.random.default_rng(40)
    geo = below_geometry(seed=41, M=4, S=24)
    geo["obs"][:, 2] = geo["ground_z"] - rng.uniform(0.01, 0.6, 4)     # shallow: low angles, many
    geo["src"][:, 2] = geo["ground_z"] - rng.uniform(0.01, 0.6, 24)    # differing lane roundings
    a = below_args(geo, grid, th_min=0.0, r1_max=12.0)
    ref = BelowLibmReference(a, grid["C"])
    wrong = {}
    for name in BELOW_BOUNDS:
        values = ref.r1c if name.startswith("r_") else ref.theta
        bad = 0
        for b in values.ravel():
            with omp_threads(1):  # many small calls; the values do not depend on the thread count
                got = below_call(dict(a, **{name: float(b)}))[0]
            want = ref(**{name: float(b)})
            bad += int((np.abs(got - want) > 1e-11 * np.abs(want).max()).sum())
        wrong[name] = bad
    assert wrong == dict.fromkeys(BELOW_BOUNDS, 0)


def test_below_projection_pair_value_at_every_position_of_1_to_9_sources():
    """Every source alone, then among 1 to 9 sources at every position: the
    same bits (the last partial group of sources takes the lane path)."""
    grid = below_grid(seed=42)
    geo = below_geometry(seed=43, M=3, S=24)
    part = lambda idx: below_args(dict(geo, src=geo["src"][idx], t_src=geo["t_src"][idx]), grid)
    bad = 0
    with omp_threads(1):
        alone = np.concatenate([below_call(part([i]))[0] for i in range(24)], axis=1)
        for S in range(1, 10):
            for shift in range(24):
                idx = (shift + np.arange(S)) % 24
                bad += int(differing_bits(below_call(part(idx))[0], alone[:, idx]).sum())
    assert bad == 0


R1_REACH = "reg_r0 and reg_dr must put every R1 query within 2**52 steps of each region table's origin"
TH_REACH = "reg_th0 and reg_dth must put every theta query within 2**52 steps of each region table's origin"


@pytest.mark.parametrize("over, message", [
    (dict(th_min=np.nan), "th_min must be finite"),
    (dict(th_band_lo_hi=-np.inf), "th_band_lo_hi must be finite"),
    (dict(th_band_hi=np.nan), "th_band_hi must be finite"),
    (dict(th_split=np.inf), "th_split must be finite"),
    (dict(r_break=np.nan), "r_break must be finite"),
    (dict(r_near=np.nan), "r_near must be finite"),
    (dict(r1_max=np.inf), "r1_max must be finite and non-negative"),
    (dict(r1_max=-2.0), "r1_max must be finite and non-negative"),
    (dict(reg_r0=np.r_[np.zeros(11), np.nan]), "reg_r0 must be finite for every region table"),
    (dict(reg_dr=np.r_[np.ones(3), 0.0, np.ones(8)]), "reg_dr must be finite and nonzero for every region table"),
    (dict(reg_th0=np.full(12, np.inf)), "reg_th0 must be finite for every region table"),
    (dict(reg_dth=np.r_[np.nan, np.ones(11)]), "reg_dth must be finite and nonzero for every region table"),
    # a step whose reciprocal overflows, and a table so far from the queries
    # (in steps) that every pair comes out NaN
    (dict(reg_dr=np.full(12, 5e-324)), "reg_dr must have a finite reciprocal for every region table"),
    (dict(reg_dr=np.r_[np.ones(11), -5.5e-309]), "reg_dr must have a finite reciprocal for every region table"),
    (dict(reg_dth=np.full(12, 5e-324)), "reg_dth must have a finite reciprocal for every region table"),
    (dict(reg_r0=np.full(12, 1e300)), R1_REACH), (dict(reg_r0=np.full(12, -1e300)), R1_REACH),
    (dict(reg_r0=np.r_[np.zeros(5), 1e17, np.zeros(6)]), R1_REACH),
    (dict(reg_dr=np.full(12, 1e-300)), R1_REACH),
    (dict(reg_th0=np.full(12, -1e300)), TH_REACH), (dict(reg_th0=np.full(12, 1e16)), TH_REACH),
    (dict(reg_dth=np.full(12, 1e-200)), TH_REACH),
    (dict(th_min=1e300), TH_REACH),  # theta is then th_min itself (below -pi/2 it never binds)
    # the phase factor's inputs
    (dict(ground_z=np.inf), "ground_z must be finite"),
    (dict(ground_z=np.nan), "ground_z must be finite"),
    (dict(k_p=np.nan), "k_p must be finite and non-negative"),
    (dict(k_p=-1.0), "k_p must be finite and non-negative"),
    (dict(k_p=np.inf), "k_p must be finite and non-negative"),
    (dict(k_m=2.1 + 0.45j), "k_m must be finite with Im k_m <= 0"),
    (dict(k_m=complex(np.nan, -0.45)), "k_m must be finite with Im k_m <= 0"),
    (dict(k_m=complex(2.1, -np.inf)), "k_m must be finite with Im k_m <= 0"),
    (dict(k_m=1e-300j, reg_dr=np.full(12, 5e-324)), "reg_dr must have a finite reciprocal for every region table"),
    (dict(k_m=1e-300j, th_min=np.nan), "th_min must be finite"),
    (dict(k_m=1e-300j, ground_z=np.nan), "ground_z must be finite"),
])
def test_below_projection_refuses_non_finite_bounds_and_steps(over, message):
    with pytest.raises(ValueError) as e:
        below_call(below_args(below_geometry(M=2, S=2), below_grid(), **over))
    assert str(e.value) == message


@pytest.mark.parametrize("over, message", [
    (dict(lnr0=np.nan), "lnr0 must be finite"),
    (dict(dlnr=0.0), "dlnr must be finite and nonzero"),
    (dict(dlnr=np.inf), "dlnr must be finite and nonzero"),
    (dict(th0=-np.inf), "th0 must be finite"),
    (dict(dth=np.nan), "dth must be finite and nonzero"),
    (dict(lnz0=np.inf), "lnz0 must be finite"),
    (dict(dlnz=-0.0), "dlnz must be finite and nonzero"),
    (dict(r_max=np.nan), "r_max must be finite and non-negative"),
    (dict(r_max=-1.0), "r_max must be finite and non-negative"),
    # a step whose reciprocal overflows, and an axis so far from the queries
    # (in steps) that every pair comes out NaN
    (dict(dlnr=5e-324), "dlnr must have a finite reciprocal"),
    (dict(dth=-5e-324), "dth must have a finite reciprocal"),
    (dict(dlnz=1e-309), "dlnz must have a finite reciprocal"),
    (dict(lnr0=1e300), "lnr0 and dlnr must put every ln R query within 2**52 steps of the origin"),
    (dict(lnr0=-1e300), "lnr0 and dlnr must put every ln R query within 2**52 steps of the origin"),
    (dict(dlnr=1e-300), "lnr0 and dlnr must put every ln R query within 2**52 steps of the origin"),
    (dict(th0=-1e300), "th0 and dth must put every theta query within 2**52 steps of the origin"),
    (dict(dth=1e-16), "th0 and dth must put every theta query within 2**52 steps of the origin"),
    (dict(lnz0=1e300), "lnz0 and dlnz must put every ln|z'| query within 2**52 steps of the origin"),
    (dict(dlnz=1e-200), "lnz0 and dlnz must put every ln|z'| query within 2**52 steps of the origin"),
    # the phase factor's inputs
    (dict(ground_z=-np.inf), "ground_z must be finite"),
    (dict(ground_z=np.nan), "ground_z must be finite"),
    (dict(k_p=np.nan), "k_p must be finite and non-negative"),
    (dict(k_p=-1.7), "k_p must be finite and non-negative"),
    (dict(k_m=3.0 + 0.4j), "k_m must be finite with Im k_m <= 0"),
    (dict(k_m=complex(np.inf, 0.0)), "k_m must be finite with Im k_m <= 0"),
    (dict(k_m=3.0 + 0.4j, dlnr=5e-324), "dlnr must have a finite reciprocal"),
    (dict(k_m=3.0 + 0.4j, r_max=np.nan), "r_max must be finite and non-negative"),
])
def test_transmitted_projection_refuses_non_finite_axes(over, message):
    G = tgrid(tri_coeffs(39, 4), 4)
    with pytest.raises(ValueError) as e:
        v.transmitted_field_proj_batch(**t_args(t_geometry(A=2, B=2), G, **over))
    assert str(e.value) == message


def test_transmitted_single_rung_ignores_the_depth_axis():
    """With one rung the depth axis is not read: any lnz0, dlnz give the same bits."""
    C = tri_coeffs(44, 1)
    G = tgrid(C, 1)
    geo = t_geometry(seed=45, A=3, B=4)
    base = v.transmitted_field_proj_batch(**t_args(geo, G))[0]
    for lnz0, dlnz in ((np.nan, 0.0), (0.0, np.inf)):
        got = v.transmitted_field_proj_batch(**t_args(geo, G, lnz0=lnz0, dlnz=dlnz))[0]
        assert got.tobytes() == base.tobytes()


@pytest.mark.parametrize("bad, message", [
    (("x", 1, np.nan), "x must be finite at every node"),
    (("y", 0, np.inf), "y must be finite at every node"),
    (("d_b", 2, -np.inf), "d_b must be finite at every node"),
    (("d_b", 0, np.nan), "d_b must be finite at every node"),
    # a node above the ground: its pairs' negative angles were minimised as
    # positive ones (th_min 0.013 where the smallest angle was -1.36)
    (("d_b", 1, -0.3), "d_b must be non-negative at every node"),
    (("d_b", 2, -5e-324), "d_b must be non-negative at every node"),
    (("d_b", 0, -np.inf), "d_b must be finite at every node"),
    # the finiteness checks come first, whatever the order of the nodes
    ((("d_b", 0, -0.3), ("d_b", 2, np.nan)), "d_b must be finite at every node"),
    ((("d_b", 0, -0.3), ("x", 2, np.inf)), "x must be finite at every node"),
])
def test_pair_extents_refuse_non_finite_nodes_and_negative_depths(bad, message):
    """A NaN node used to drop out of the comparisons, leaving extents that do
    not cover it; a negative depth is not a buried node."""
    a = dict(x=np.array([0.0, 1.0, -2.0]), y=np.array([0.5, 0.0, 1.0]), d_b=np.array([0.3, 1.0, 0.2]))
    for name, i, val in (bad if isinstance(bad[0], tuple) else (bad,)):
        a[name][i] = val
    with pytest.raises(ValueError) as e:
        v.pair_extents_below(**a)
    assert str(e.value) == message


# ---------------------------------------------------------------------------
# Projections against their docstrings: tables of random values, read and
# projected by a direct NumPy evaluation of the stated geometry, region rule,
# lookup and field formula.

from proj_reference import libm_atan2, libm_hypot, lookup_regions, stencil  # noqa: E402


def documented_below(a):
    """remainder_field_proj_batch_below as its docstring states it."""
    o, s = a["obs"], a["src"]
    hh = (a["ground_z"] - o[:, None, 2]) + (a["ground_z"] - s[None, :, 2])
    dx, dy, rho, r1, raw = pair_geometry(o, s, hh)
    theta = np.where(raw < a["th_min"], a["th_min"], np.minimum(HALF_PI, raw))
    r1c = np.minimum(a["r1_max"], r1)
    zone = np.where(r1c <= a["r_break"], 0, np.where(r1c <= a["r_near"], 1, 2))
    band = np.where(theta > a["th_split"], 3, np.where(theta >= a["th_band_hi"], 2,
                                                       np.where(theta >= a["th_band_lo_hi"], 1, 0)))
    surf = lookup_regions(a["reg_vals"], a["reg_r0"], a["reg_dr"], a["reg_th0"], a["reg_dth"], 4 * zone + band,
                          r1c, theta)
    g = np.exp(-1j * (a["k_p"] * rho + a["k_m"] * hh)) / r1
    return field_formula(surf, g, dx, dy, rho, a["r1_max"] * 1e-12, a["t_obs"], a["t_src"]), r1, raw


def test_below_projection_follows_its_docstring():
    rng = np.random.default_rng(60)
    geo = below_geometry(seed=61, M=9, S=21)
    geo["t_src"][2] = [2e-13, 0.0, -1.0]   # horizontal part under 1e-12
    geo["t_obs"][3] *= 0.5                 # tangents are used as given
    r0 = np.repeat([-0.2, 2.3, 4.3], 4)    # each zone's own R1 grid, each band its own theta grid
    dr = np.repeat([0.25, 0.3, 0.5], 4)
    th0 = np.tile([0.2, 0.4, 0.75, 1.05], 3)
    dth = np.tile([0.06, 0.08, 0.1, 0.12], 3)
    tables = [rng.standard_normal((4, 11, 8)) + 1j * rng.standard_normal((4, 11, 8)) for _ in range(12)]
    a = below_args(geo, dict(reg_r0=r0, reg_dr=dr, reg_th0=th0, reg_dth=dth, reg_vals=tables))
    out, mx_r1, mn_th, mx_th = below_call(a)
    want, r1, raw = documented_below(a)
    np.testing.assert_allclose(out, want, rtol=0, atol=1e-13 * np.abs(want).max())
    assert (mx_r1, mn_th, mx_th) == (r1.max(), raw.min(), raw.max())


def documented_transmitted(a):
    """transmitted_field_proj_batch as its docstring states it."""
    ab, be, G = a["above"], a["below"], a["grid_vals"]
    z = ab[:, None, 2] - a["ground_z"] + 0 * be[None, :, 2]
    depth = a["ground_z"] - be[None, :, 2] + 0 * z
    dx = ab[:, None, 0] - be[None, :, 0]
    dy = ab[:, None, 1] - be[None, :, 1]
    rho = libm_hypot(dx, dy)
    R, theta = libm_hypot(rho, z), libm_atan2(z, rho)
    rr = np.sqrt(rho ** 2 + (z + depth) ** 2)
    g = np.exp(-1j * (a["k_m"] * depth + a["k_p"] * rr)) / rr
    n_zp, _, n_r, n_th = G.shape
    surf = np.empty((5,) + R.shape, complex)
    for idx in np.ndindex(R.shape):
        i0, wr = stencil((np.log(max(R[idx], 1e-300)) - a["lnr0"]) / a["dlnr"], n_r)
        j0, wt = stencil((min(HALF_PI, max(0.0, theta[idx])) - a["th0"]) / a["dth"], n_th)
        k0, wz = (0, np.ones(1)) if n_zp == 1 else \
            stencil((np.log(max(depth[idx], 1e-300)) - a["lnz0"]) / a["dlnz"], n_zp)
        surf[(slice(None),) + idx] = np.einsum("k,i,j,ksij->s", wz, wr, wt,
                                               G[k0:k0 + len(wz), :, i0:i0 + 4, j0:j0 + 4])
    if a["transposed"]:
        surf = surf[[4, 1, 2, 3, 0]]
    TrhoV, TzV, TrhoH, TphiH, TzH = surf
    safe = rho > a["r_max"] * 1e-12
    dh = np.where(safe[..., None], np.stack([dx, dy], -1) / np.where(safe, rho, 1.0)[..., None], [1.0, 0.0])
    ph = np.stack([-dh[..., 1], dh[..., 0]], -1)
    ta, tb = a["t_above"][:, None, :], a["t_below"][None, :, :]
    t_o, t_s = (tb, ta) if a["transposed"] else (ta, tb)
    t_o, t_s = np.broadcast_to(t_o, R.shape + (3,)), np.broadcast_to(t_s, R.shape + (3,))
    cph = np.sum(t_s[..., :2] * dh, -1)
    sph = -np.sum(t_s[..., :2] * ph, -1)
    pz = t_s[..., 2]
    e_rho = g * (cph * TrhoH + pz * TrhoV)
    e_z = g * (cph * TzH + pz * TzV)
    e_phi = g * sph * TphiH
    return np.sum(t_o[..., :2] * dh, -1) * e_rho + np.sum(t_o[..., :2] * ph, -1) * e_phi + t_o[..., 2] * e_z


@pytest.mark.parametrize("n_zp", [1, 5])
@pytest.mark.parametrize("transposed", [False, True])
def test_transmitted_projection_follows_its_docstring(n_zp, transposed):
    rng = np.random.default_rng(62 + n_zp)
    geo = t_geometry(seed=63, A=7, B=6)
    geo["t_above"][0] *= 3.0               # tangents are used as given
    G = crand(rng, (n_zp, 5, 12, 10))
    a = t_args(geo, G, transposed)
    out = v.transmitted_field_proj_batch(**a)[0]
    want = documented_transmitted(a)
    np.testing.assert_allclose(out, want, rtol=0, atol=1e-13 * np.abs(want).max())
