"""Input impedance of a dipole of length about lambda/2 with B-spline bases.

A straight dipole of length L = lambda/2 and radius a = lambda/1000 on the z
axis, cut into N equal segments.  Every segment pair lies on the same
straight, evenly cut edge, so the moment tensor is the closed-form static
table plus the numerically integrated smooth remainder, here of the extended
thin-wire kernel, and both depend only on the offset j - i of the two
segments.  The fill therefore computes each of the 2N - 1 offsets once:

  1. the static table entry gives the static part of every offset;
  2. the remainder window entry on the two end segments against the whole
     edge gives the remainder of every offset (row 0 the offsets >= 0, row
     N - 1 the offsets <= 0);
  3. one gather turns the offset table into the (D+1, D+1, N, N) tensor J;
  4. the basis tables are built in O(N), and the dense assembly gives Z.

A 1 V source spread over the central tenth of the wire gives the
excitation, and the input impedance is 1 V over the gap-averaged current.
Every N of the table is a multiple of 20, so the gap is a whole, even number
of segments (N/10) centred on z = 0, picked by segment number.

Degree-1 (hat) and degree-2 bases are shown for N = 20 to 160; the change per
doubling of N falls, by a fifth to a third each time, and the run fails if
it does not.  Expect about 84 + j50 ohm at N = 160 (degree 2: 84.25 + j49.84);
at that rate of decline the values drift by another 2 ohm or so beyond the
table.  That is not the textbook 73 + j42 ohm of a half-wave dipole, which
belongs to a vanishing radius: at a = lambda/1000 the wire is thick enough to
raise both parts (an exact-kernel Galerkin solution fed across a gap of L/20
gives about 85 + j49 ohm), and `input_impedance(n_seg, D, radius=LAM / 1e4)`
gives about 80 + j47 ohm.  The gap's width moves the figure by about an ohm:
at N = 160, degree 2, this example's L/10 gap gives 84.25 + j49.84 ohm, an
L/20 gap 84.84 + j48.97 and an L/40 gap 85.44 + j48.48.  The length at which
the reactance vanishes, about 0.474 lambda here (Zin about 72 ohm), is found
with the length argument, e.g.
scipy.optimize.brentq(lambda L: input_impedance(160, 2, L)[0].imag, 0.45, 0.5).

The table stops at N = 160, where a segment is about 3 radii long: the
extended thin-wire kernel holds down to segments of a few radii, and on
shorter ones the change per doubling stops falling and then grows (degree 2:
0.41, 0.40, 0.47, 0.56 ohm at N = 320, 640, 1280, 2560).

`fill(n_seg, D)` is the whole matrix fill, also timed by
benchmarks/bench_fill.py.
"""
import argparse
import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import _vantrics

C0 = 299792458.0
MU0 = 4e-7 * np.pi
EPS0 = 1.0 / (MU0 * C0**2)
LAM = 1.0
K = 2 * np.pi / LAM
OMEGA = K * C0
LENGTH, RADIUS = 0.5 * LAM, LAM / 1000
N_QP = _vantrics.BSPLINE_SAME_EDGE_MAX_N_QP
GAP_FRACTION = 10  # the feed gap is the central 1/GAP_FRACTION of the wire
COUNTS = (20, 40, 80, 160)  # segment counts of the table: multiples of 2*GAP_FRACTION

_X, _W = np.polynomial.legendre.leggauss(N_QP)
GL_T, GL_W = 0.5 * (_X + 1), 0.5 * _W  # Gauss-Legendre rule on [0, 1]


def bspline(knots, i, D, x):
    """Cox-de Boor values of the B-splines i (an index array) of degree D at
    the points x (an array of the same shape)."""
    if D == 0:
        return ((knots[i] <= x) & (x < knots[i + 1])).astype(float)
    left, right = knots[i + D] - knots[i], knots[i + D + 1] - knots[i + 1]
    with np.errstate(divide="ignore", invalid="ignore"):
        up = np.where(left > 0, (x - knots[i]) / left * bspline(knots, i, D - 1, x), 0.0)
        down = np.where(right > 0, (knots[i + D + 1] - x) / right * bspline(knots, i + 1, D - 1, x), 0.0)
    return up + down


def bases(n_seg, D, h):
    """Clamped B-splines on n_seg uniform segments that vanish at both wire
    ends: support map (n_basis, D+1) and coefficients of u^p (u from each
    segment start), (n_basis, D+1, D+1).  A basis spans at most D+1
    segments; a shorter one repeats its first segment in the unused wings,
    whose coefficients are zero."""
    knots = np.concatenate([np.zeros(D), np.arange(n_seg + 1), np.full(D, n_seg)]).astype(float)
    i = np.arange(1, n_seg + D - 1)  # drop the two splines that are 1 at an end
    first = knots[i].astype(np.int64)
    used = np.arange(D + 1) < (knots[i + D + 1] - knots[i])[:, None]
    support = np.where(used, first[:, None] + np.arange(D + 1), first[:, None])
    s = (np.arange(D + 1) + 0.5) / (D + 1)  # sample points inside a segment
    vals = bspline(knots, i[:, None, None], D, support[:, :, None] + s)
    V = np.vander(s * h, D + 1, increasing=True)
    polys = np.linalg.solve(V, vals[..., None])[..., 0]
    return np.ascontiguousarray(support), np.where(used[..., None], polys, 0.0)


def centre_gap(n_seg, fraction=GAP_FRACTION):
    """First segment and segment count of the feed gap, the central
    1/fraction of a wire of n_seg segments: a whole, even number of segments
    centred on the wire's middle (n_seg must be a multiple of 2*fraction)."""
    if n_seg % (2 * fraction):
        raise ValueError(f"n_seg = {n_seg} is not a multiple of {2 * fraction}: the gap would not be centred")
    n_gap = n_seg // fraction
    return (n_seg - n_gap) // 2, n_gap


def gap_average(support, polys, h, first, n_gap, D):
    """Mean of every basis over the feed gap, the n_gap segments first ..
    first + n_gap - 1 (a width of n_gap h), chosen by segment number."""
    x, w = np.polynomial.legendre.leggauss(D + 2)
    t, w = 0.5 * (x + 1), 0.5 * w
    u = (h * t)[:, None] ** np.arange(D + 1)  # (n_t, D+1) powers
    means = h * np.einsum("t,mat->ma", w, polys @ u.T) / (n_gap * h)  # per wing
    inside = (support >= first) & (support < first + n_gap)
    return np.where(inside, means, 0.0).sum(axis=1)  # unused wings have zero coefficients


def toeplitz_gather(table, n, out=None, threads=None):
    """J[..., i, j] = table[..., n - 1 + j - i] for i, j < n, written into
    `out` (a new C-contiguous array when None) and returned.

    Row i of J is the slice table[..., n-1-i : 2n-1-i], so the gather is a
    plain copy of a strided view (never hand that view to a kernel: the
    binding would copy it to a contiguous array on one thread).  J is the
    largest array of the fill; NumPy's copy releases the GIL, so bands of
    rows are copied by several threads."""
    view = sliding_window_view(table, n, axis=-1)[..., ::-1, :]
    if out is None:
        out = np.empty(view.shape, table.dtype)
    threads = threads or _threads()
    if threads == 1 or out.size < 2**21:  # small copies (a few MiB ran slower on 8) stay on one
        np.copyto(out, view)
        return out
    bands = [b for b in np.array_split(np.arange(n), threads) if len(b)]
    with ThreadPoolExecutor(len(bands)) as pool:
        for f in [pool.submit(np.copyto, out[..., b[0]:b[-1] + 1, :], view[..., b[0]:b[-1] + 1, :])
                  for b in bands]:
            f.result()
    return out


def _threads():
    env = os.environ.get("OMP_NUM_THREADS", "")
    return int(env) if env.isdigit() and int(env) > 0 else len(os.sched_getaffinity(0))


def static_table(n_seg, D, h, radius):
    """Static part of the same-edge moments of every offset under the
    extended thin-wire kernel (it stays well-posed when segments get as
    short as a few radii): (D+1, D+1, 2 n_seg - 1), offset j - i at
    n_seg - 1 + j - i."""
    return _vantrics.seg_seg_static_moments_bspline_uniform_ek_table(h, radius, n_seg, D, radius)


def remainder_rows(n_seg, D, h, radius, k):
    """Smooth remainder of the two end segments of the edge against the
    whole edge, (D+1, D+1, 2, n_seg): row 0 holds the offsets 0 .. n_seg-1,
    row 1 the offsets -(n_seg-1) .. 0."""
    nodes = h * (np.arange(n_seg)[:, None] + GL_T)  # (n_seg, n_qp), along the edge
    ends = nodes[[0, n_seg - 1]].ravel()
    R = np.sqrt((ends[:, None] - nodes.ravel()[None, :]) ** 2 + radius**2)
    wu = h * GL_W * (h * GL_T) ** np.arange(D + 1)[:, None]  # (D+1, n_qp), the same on every segment
    wu_pow = np.ascontiguousarray(np.broadcast_to(wu[:, None, :], (D + 1, n_seg, N_QP)))
    wu_ends = np.ascontiguousarray(wu_pow[:, [0, n_seg - 1]])
    return _vantrics.seg_seg_reg_moments_bspline_swept_ek_window(R, wu_ends, wu_pow, np.array([k]), radius)[0]


def offset_table(static, rem):
    """Same-edge moments by offset: table[p, q, n_seg - 1 + j - i] is J[p, q, i, j]."""
    n_seg = rem.shape[-1]
    table = static.astype(complex)
    table[..., n_seg - 1:] += rem[:, :, 0, :]  # offsets 0 .. n_seg-1
    table[..., : n_seg - 1] += rem[:, :, 1, : n_seg - 1]  # offsets -(n_seg-1) .. -1
    return table


class Now:
    """The future of a call made at once (where no thread is to spare)."""
    def __init__(self, f, *args):
        self._value = f(*args)

    def result(self):
        return self._value


def fill(n_seg, D, length=LENGTH, radius=RADIUS, k=K):
    """Impedance matrix of a straight wire of n_seg equal segments on the z
    axis, with the support and coefficient tables of its bases."""
    h = length / n_seg
    # The static table entry runs on one thread: with threads to spare it
    # runs beside the remainder, the basis tables and the tangent-dot table.
    with ThreadPoolExecutor(1) as pool:
        static = (pool.submit if _threads() > 1 else Now)(static_table, n_seg, D, h, radius)
        rem = remainder_rows(n_seg, D, h, radius, k)
        support, polys = bases(n_seg, D, h)
        td_all = np.ones((n_seg, n_seg))  # all tangents along +z
        table = offset_table(static.result(), rem)
    J = toeplitz_gather(table, n_seg)
    Z = _vantrics.assemble_Z_bspline(J, support, polys, td_all, k * C0, EPS0, MU0, D)
    return Z, support, polys


def input_impedance(n_seg, D, length=LENGTH, radius=RADIUS):
    """Input impedance (ohm) of the dipole of the given length and radius (m)
    on n_seg segments with degree-D bases, fed across its central tenth; and
    the seconds of the matrix fill."""
    t0 = time.perf_counter()
    Z, support, polys = fill(n_seg, D, length, radius)
    t_fill = time.perf_counter() - t0
    feed = gap_average(support, polys, length / n_seg, *centre_gap(n_seg), D)
    current = np.linalg.solve(Z, feed)  # 1 V across the gap
    return 1.0 / (feed @ current), t_fill  # V over the gap-averaged current


def changes(zins):
    """|Zin| change (ohm) from each segment count to the next."""
    return [abs(b - a) for a, b in zip(zins, zins[1:])]


def converges(zins):
    """True when the change per doubling falls at every step."""
    steps = changes(zins)
    return all(b < a for a, b in zip(steps, steps[1:]))


if __name__ == "__main__":
    argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter).parse_args()
    print(f"dipole of length lambda/2, radius lambda/{LAM / RADIUS:.0f}, fed across its central 1/{GAP_FRACTION}")
    failed = []
    for D in (1, 2):
        print(f"degree {D}:")
        zins = []
        for n_seg in COUNTS:
            zin, t_fill = input_impedance(n_seg, D)
            step = f"   change {changes(zins + [zin])[-1]:6.3f} ohm" if zins else ""
            zins.append(zin)
            print(f"  N = {n_seg:4d}   h/a = {LENGTH / n_seg / RADIUS:5.2f}   Zin = {zin.real:8.3f} {zin.imag:+8.3f}j ohm"
                  f"   fill {t_fill * 1e3:6.1f} ms{step}")
        if not converges(zins):
            failed.append(D)
    if failed:
        raise SystemExit(f"the change per doubling did not fall at degree {failed}")
    print("the change per doubling falls at both degrees")
