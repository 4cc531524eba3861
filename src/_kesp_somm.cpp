// Sommerfeld ground family (lossy half space, both points above it).
//
// somm_six_integrals_batch: the six Sommerfeld integrals of the above-ground
//   problem at nodes (rho, h), rho the horizontal distance and h the sum of
//   the heights; (n, 6) complex.  Each node is integrated on the Bessel form
//   (J0, J1/x on a path lifted above the real axis, then a panel tail
//   parallel to it) or the Hankel form (H0(2)/2, H1(2)/(2x) on a path from
//   below the origin around the branch points, then two rays).  Every
//   test is made per component, each against its own value: finite pieces
//   (and each tail's first panel) by recursive bisection of a 24-point Gauss
//   rule to min(rtol, 1e-11), a component also passing once its two
//   estimates agree to the rounding of its sum; tails: panels until two in a
//   row fall below rtol (or the rounding) of the running value; a node whose
//   pieces cancel is integrated again against the values found.  The Hankel
//   detour's height is held to 2/rho so
//   that |H(2)(lambda rho)| grows by at most e^2 on it: the node-relative
//   error stays near rtol out to k2 rho = 1e4 and beyond.  A node whose tail
//   does not settle within its panel cap (the Bessel form forced at h << rho)
//   is NaN.  The nodes are integrated in units of k2; the Hankel path adds
//   the residue of a surface pole it sweeps (Re eps_t < -1), turns its ray
//   away from the pole and bisects the tail panels beside it (grounds next
//   to eps_t = -1 put it far out); nodes outside the range the integration
//   resolves are NaN before any work, and a Bessel-form node at a rho far
//   below h and 1/|k1| is taken at its rho -> 0 limit.
// remainder_field_proj_batch: the caller's tabulated smooth remainder,
//   interpolated (4x4 cubic Lagrange per region table) and projected on the
//   observer and source tangents of every (observer, source) pair; an (M, S)
//   complex table.
// sommerfeld_remainder_bspline_Q: the same projection at every pair of
//   quadrature nodes, integrated against the caller's weight tables and
//   assembled through the bases' polynomial coefficients into a B-spline
//   Galerkin block (nI, nJ), the segment moments banded over observer
//   segments within a byte budget.
#include "_kesp_common.h"
#include "_branch_cut_inline.h"
#include "_kesp_somm_proj_inline.h"
#include "_somm_bessel_inline.h"

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <omp.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace py = pybind11;

using cd = std::complex<double>;
using somm_proj::DArr;
using IArr = input_array<int64_t>;
using somm_proj::RegionTables;

// ---------------------------------------------------------------------------
// Six Sommerfeld integrals above ground.

namespace somm {

struct Six {
    cd v[6];
    Six() : v{} {}
    Six& operator+=(const Six& o) {
        for (int i = 0; i < 6; ++i) v[i] += o.v[i];
        return *this;
    }
    Six& operator-=(const Six& o) {
        for (int i = 0; i < 6; ++i) v[i] -= o.v[i];
        return *this;
    }
};

inline Six operator+(const Six& a, const Six& b) {
    Six r = a;
    r += b;
    return r;
}

inline double absmax(const Six& s) {
    double m = 0.0;
    for (int i = 0; i < 6; ++i) m = std::max(m, std::abs(s.v[i]));
    return m;
}

inline double absmax_diff(const Six& a, const Six& b) {
    double m = 0.0;
    for (int i = 0; i < 6; ++i) m = std::max(m, std::abs(a.v[i] - b.v[i]));
    return m;
}

struct SommCtx {
    double rho;
    double h;
    cd k1;      // ground wavenumber, Im k1 <= 0
    cd k2;      // free-space wavenumber, real
    bool bessel;
    // constants of d1 and d2: k1^2, k2^2, k1^2 + k2^2, k1^2 k2^2,
    // c1 = 2 (k1^2 - k2^2)/(k1^2 + k2^2) and c2 = k2^2 c1
    cd k1s, k2s, ks, kp, c1, c2;
};

inline SommCtx make_ctx(double rho, double h, const cd& k1, const cd& k2, bool bessel) {
    const cd k1s = k1 * k1, k2s = k2 * k2, ks = k1s + k2s;
    const cd c1 = 2.0 * (k1s - k2s) / ks;
    return SommCtx{rho, h, k1, k2, bessel, k1s, k2s, ks, k1s * k2s, c1, k2s * c1};
}

// Standard 24-point Gauss-Legendre rule on [-1, 1].
constexpr double GX[24] = {
    -0.9951872199970213, -0.9747285559713095, -0.9382745520027328, -0.8864155270044011, -0.820001985973903,
    -0.7401241915785544, -0.6480936519369755, -0.5454214713888396, -0.4337935076260451, -0.3150426796961634,
    -0.1911188674736163, -0.06405689286260563, 0.06405689286260563, 0.1911188674736163, 0.3150426796961634,
    0.4337935076260451,  0.5454214713888396,  0.6480936519369755,  0.7401241915785544,  0.820001985973903,
    0.8864155270044011,  0.9382745520027328,  0.9747285559713095,  0.9951872199970213};
constexpr double GW[24] = {
    0.0123412297999872,  0.028531388628933663, 0.04427743881741981, 0.05929858491543678, 0.0733464814110803,
    0.08619016153195327, 0.09761865210411388,  0.10744427011596563, 0.1155056680537256,  0.12167047292780339,
    0.1258374563468283,  0.12793819534675216,  0.12793819534675216, 0.1258374563468283,  0.12167047292780339,
    0.1155056680537256,  0.10744427011596563,  0.09761865210411388, 0.08619016153195327, 0.0733464814110803,
    0.05929858491543678, 0.04427743881741981,  0.028531388628933663, 0.0123412297999872};

constexpr int ADAPT_DEPTH = 14;
constexpr int MAX_PANELS = 800;
// A tail panel is bisected when the surface pole lies inside its Bernstein
// ellipse of this parameter: outside, one 24-point rule is within
// 3^-48 = 1e-23 of the pole's share.
constexpr double POLE_RHO_ADAPT = 3.0;
// The Hankel form's right ray is kept at least this angle (15 degrees) from
// the surface pole as seen from its start, so that bisecting the panels next
// to the pole ends within a few levels.
constexpr double POLE_MIN_ANGLE = 0.2617993877991494;
// A sloped piece of the Hankel detour spanning more than SPLIT_EFOLDS
// e-folds of H(2) is cut HEAD_EFOLDS below its high end.
constexpr double SPLIT_EFOLDS = 4000.0;
constexpr double HEAD_EFOLDS = 40.0;
// The detour of the Hankel form runs at height min(0.2 k2, HANKEL_LIFT_RHO / rho):
// |H(2)(lambda rho)| ~ e^{Im lambda rho} on it, so the pieces stay within e^2
// of the result and rounding is not amplified at large k2 rho.
constexpr double HANKEL_LIFT_RHO = 2.0;
// Round-off stops.  The integrands are good to about 1e-12 of their size
// (the Bessel and Hankel sums near |x| = 12, the cancellation in d1 and d2),
// so two estimates of a piece that agree within ADAPT_ROUND (a few times
// that) of the sum of |w f| over its nodes cannot be improved by bisecting
// further; a tail panel below TAIL_ROUND of the running total no longer
// changes it.
constexpr double ADAPT_ROUND = 4e-12;
constexpr double TAIL_ROUND = 2.220446049250313e-16;
// The error of a Hankel-form node whose first piece amplifies the rounding by
// e^growth (see hankel_growth) was measured up to 4.1 ADAPT_ROUND e^growth
// (k2 rho near 30, where |lambda rho| ~ 12 on the peak, the Hankel sums'
// least accurate argument); twice that is the bound the node is held to.
constexpr double HANKEL_GROWTH_ROUND = 8.0 * ADAPT_ROUND;
// The nodes the integration resolves, in k2 R1 (R1 = hypot(rho, h)).
constexpr double KR1_MIN = 1e-30;
constexpr double KR1_MAX = 3e4;
constexpr double KRHO_HANKEL_MIN = 1e-6;
// Below rho = RHO_EVEN min(h, 1/max(k2, |k1|)) a Bessel-form node is its
// rho -> 0 limit to double precision (see six_integrals).
constexpr double RHO_EVEN = 1e-9;

// A piece of contour: its six integrals and, per component, sum |w_i|
// (|Re f_i| + |Im f_i|), the size the rounding of the sum scales with.
struct Piece {
    Six s;
    double mass[6] = {};
    Piece& operator+=(const Piece& o) {
        s += o.s;
        for (int i = 0; i < 6; ++i) mass[i] += o.mass[i];
        return *this;
    }
};

// The five integrands that carry common = e d2, from lam, common, g2,
// x = lam rho and the pair (b0, b1x): [0] l3 common (b1x - b0),
// [1] lam common b0 g2^2, [2] l2 common g2 (x b1x), [3] -l3 common b1x,
// [4] lam common b0 (l2, l3 the powers of lam).  The integrand's lanes and
// the swept pole's residue both form them here.
// out[k] receives value k as (re, im) through references, so that in the
// lane loop the values go straight to their rows.
inline void common_five(double lar, double lai, double cmr, double cmi, double g2r, double g2i, double xr,
                        double xi, double b0r, double b0i, double b1r, double b1i, double& o0r, double& o0i,
                        double& o1r, double& o1i, double& o2r, double& o2i, double& o3r, double& o3i,
                        double& o4r, double& o4i) {
    double l2r, l2i, l3r, l3i, tr, ti, ur, ui, vr, vi;
    lane::mul(lar, lai, lar, lai, l2r, l2i);
    lane::mul(l2r, l2i, lar, lai, l3r, l3i);
    // out0 = l3 common (b1x - b0), out3 = -l3 common b1x
    lane::mul(l3r, l3i, cmr, cmi, tr, ti);
    lane::mul(tr, ti, b1r - b0r, b1i - b0i, o0r, o0i);
    lane::mul(-tr, -ti, b1r, b1i, o3r, o3i);
    // out4 = lam common b0, out1 = out4 g2^2
    lane::mul(lar, lai, cmr, cmi, tr, ti);
    lane::mul(tr, ti, b0r, b0i, ur, ui);
    o4r = ur, o4i = ui;
    lane::mul(g2r, g2i, g2r, g2i, vr, vi);
    lane::mul(ur, ui, vr, vi, o1r, o1i);
    // out2 = l2 common g2 (x b1x)
    lane::mul(l2r, l2i, cmr, cmi, tr, ti);
    lane::mul(tr, ti, g2r, g2i, ur, ui);
    lane::mul(xr, xi, b1r, b1i, vr, vi);
    lane::mul(ur, ui, vr, vi, o2r, o2i);
}

// The reflected kernel enters only through d1 and d2, each less its 1/g2
// term of constant coefficient, so the integrands decay where the bare
// reflection coefficients would not.  All LANES nodes of a panel at once:
// lam = (lr, li) in, the six integrands out in f (real, imaginary parts).
inline void integrand_six_lanes(const SommCtx& c, const double* lr, const double* li, double (*fr)[LANES],
                                double (*fi)[LANES]) {
    double xr[LANES], xi[LANES], b0r[LANES], b0i[LANES], b1r[LANES], b1i[LANES];
    double g2r[LANES], g2i[LANES], d1r[LANES], d1i[LANES], d2r[LANES], d2i[LANES], er[LANES], ei[LANES];
    const double k1r = c.k1.real(), k1i = c.k1.imag(), k2r = c.k2.real(), k2i = c.k2.imag();
    const double k1sr = c.k1s.real(), k1si = c.k1s.imag(), k2sr = c.k2s.real(), k2si = c.k2s.imag();
    const double ksr = c.ks.real(), ksi = c.ks.imag(), kpr = c.kp.real(), kpi = c.kp.imag();
    const double c1r = c.c1.real(), c1i = c.c1.imag(), c2r = c.c2.real(), c2i = c.c2.imag();
    const double h = c.h, rho = c.rho;
#pragma omp simd
    for (int i = 0; i < LANES; ++i) {
        double g1r, g1i, gr, gi;
        qn_branch::gamma_cut_lane(lr[i], li[i], k1r, k1i, g1r, g1i);
        qn_branch::gamma_cut_lane(lr[i], li[i], k2r, k2i, gr, gi);
        // d1 = 2/(g1 + g2) - 2 k2^2/((k1^2 + k2^2) g2) and
        // d2 = 2/D - 2/((k1^2 + k2^2) g2), D = k1^2 g2 + k2^2 g1, with the
        // differences taken exactly: with r = 1/(g2 (g1 + g2) D),
        //   d2 = c2 r,  d1 = c1 (lam^2 (k1^2 + k2^2) - k1^2 k2^2) r.
        // The subtractive forms lose lam^2/|k|^2 of their digits at large
        // lam (small h) and everything as k1 -> k2; these keep them.
        double sr, si, ar, ai, br, bi, pr, pi, rr, ri, qr, qi;
        sr = g1r + gr, si = g1i + gi;
        lane::mul(k1sr, k1si, gr, gi, ar, ai);
        lane::mul(k2sr, k2si, g1r, g1i, br, bi);
        const double dr = ar + br, di = ai + bi;
        lane::mul(sr, si, dr, di, pr, pi);  // (g1 + g2) D
        lane::mul(gr, gi, pr, pi, qr, qi);  // g2 (g1 + g2) D
        lane::recip(qr, qi, rr, ri);
        lane::mul(c2r, c2i, rr, ri, d2r[i], d2i[i]);
        double l2r, l2i, nr, ni;
        lane::mul(lr[i], li[i], lr[i], li[i], l2r, l2i);
        lane::mul(l2r, l2i, ksr, ksi, nr, ni);
        nr -= kpr, ni -= kpi;
        lane::mul(c1r, c1i, nr, ni, pr, pi);
        lane::mul(pr, pi, rr, ri, d1r[i], d1i[i]);
        // e = exp(-g2 h)
        const double m = std::exp(-gr * h), ph = -gi * h;
        er[i] = m * std::cos(ph);
        ei[i] = m * std::sin(rounded(ph));  // not fused into sincos (no vector form)
        g2r[i] = gr, g2i[i] = gi;
        xr[i] = lr[i] * rho, xi[i] = li[i] * rho;
    }
    if (c.bessel)
        bessel_j0_j1x_lanes(LANES, xr, xi, b0r, b0i, b1r, b1i);
    else
        hankel2_half_lanes(LANES, xr, xi, b0r, b0i, b1r, b1i);
#pragma omp simd
    for (int i = 0; i < LANES; ++i) {
        const double lar = lr[i], lai = li[i];
        double cmr, cmi, tr, ti, ur, ui;
        lane::mul(er[i], ei[i], d2r[i], d2i[i], cmr, cmi);  // common = e d2
        common_five(lar, lai, cmr, cmi, g2r[i], g2i[i], xr[i], xi[i], b0r[i], b0i[i], b1r[i], b1i[i], fr[0][i],
                    fi[0][i], fr[1][i], fi[1][i], fr[2][i], fi[2][i], fr[3][i], fi[3][i], fr[4][i], fi[4][i]);
        // out5 = lam e d1 b0
        lane::mul(lar, lai, er[i], ei[i], tr, ti);
        lane::mul(tr, ti, d1r[i], d1i[i], ur, ui);
        lane::mul(ur, ui, b0r[i], b0i[i], fr[5][i], fi[5][i]);
    }
}

inline Piece gauss_segment(const SommCtx& c, const cd& z0, const cd& z1) {
    const cd mid = (z0 + z1) / 2.0, half = (z1 - z0) / 2.0;
    const double hr = half.real(), hi = half.imag(), ahalf = std::abs(half);
    double lr[LANES], li[LANES], fr[6][LANES], fi[6][LANES];
#pragma omp simd
    for (int i = 0; i < LANES; ++i) {
        lr[i] = mid.real() + hr * GX[i];
        li[i] = mid.imag() + hi * GX[i];
    }
    integrand_six_lanes(c, lr, li, fr, fi);
    Piece acc;
    for (int s = 0; s < 6; ++s) {
        // sum of (GW half) f and of GW (|Re f| + |Im f|), in a fixed order
        double ar = 0.0, ai = 0.0, m = 0.0;
#pragma omp simd reduction(+ : ar, ai, m)
        for (int i = 0; i < LANES; ++i) {
            const double wr = GW[i] * hr, wi = GW[i] * hi;
            ar += wr * fr[s][i] - wi * fi[s][i];
            ai += wr * fi[s][i] + wi * fr[s][i];
            m += GW[i] * (std::fabs(fr[s][i]) + std::fabs(fi[s][i]));
        }
        acc.s.v[s] = cd(ar, ai);
        acc.mass[s] = ahalf * m;
    }
    return acc;
}

// The six components have different dimensions (out4 scales as 1/k2 where
// the others scale as k2), so every test is made per component, each
// against a tolerance of its own.

// Each half reuses its own Gauss sum as the next level's whole; the
// absolute tolerances `tol` are passed down unchanged, and depth 0 accepts
// without a test.  A component also passes once its two estimates agree
// within the rounding of its sum: refining further only doubles the work.
// `acc` collects the pieces' Gauss sums and masses.
void adaptive_segment(const SommCtx& c, const cd& z0, const cd& z1, const double* tol, int depth,
                      const Piece* whole_in, Piece& acc) {
    const Piece whole = whole_in ? *whole_in : gauss_segment(c, z0, z1);
    const cd mid = (z0 + z1) / 2.0;
    const Piece left = gauss_segment(c, z0, mid);
    const Piece right = gauss_segment(c, mid, z1);
    bool ok = depth == 0;
    if (!ok) {
        ok = true;
        for (int i = 0; i < 6; ++i) {
            const double err = std::abs(left.s.v[i] + right.s.v[i] - whole.s.v[i]);
            // A NaN or infinite integrand (a value out of the double range on
            // the path) is not mended by bisecting: it ends the piece at once,
            // and the node comes out NaN or infinite.
            if (!std::isfinite(err)) {
                ok = true;
                break;
            }
            ok = ok && (err <= tol[i] || err <= ADAPT_ROUND * (left.mass[i] + right.mass[i]));
        }
    }
    if (ok) {
        acc += left;
        acc += right;
        return;
    }
    adaptive_segment(c, z0, mid, tol, depth - 1, &left, acc);
    adaptive_segment(c, mid, z1, tol, depth - 1, &right, acc);
}

// One finite piece: with `scale` (the node's values, per component) each
// component is held to qtol of it; without, to qtol of the piece's own
// first estimate.
Piece finite_piece(const SommCtx& c, const cd& z0, const cd& z1, double qtol, const double* scale) {
    const Piece whole = gauss_segment(c, z0, z1);
    double tol[6];
    for (int i = 0; i < 6; ++i) tol[i] = qtol * (scale ? scale[i] : std::abs(whole.s.v[i]));
    Piece acc;
    adaptive_segment(c, z0, z1, tol, ADAPT_DEPTH, &whole, acc);
    return acc;
}

// The Bernstein ellipse of the segment z0 -> z1 through q: its parameter,
// |u + sqrt(u^2 - 1)| >= 1 at u = (q - mid)/half, sets the rate at which a
// Gauss rule on the segment converges for an integrand with a pole at q
// (error ~ rho^{-2n}, n nodes).
inline double bernstein_rho(const cd& q, const cd& z0, const cd& z1) {
    const cd u = (q - (z0 + z1) / 2.0) / ((z1 - z0) / 2.0);
    const cd s = std::sqrt(u - 1.0) * std::sqrt(u + 1.0);
    return std::max(std::abs(u + s), std::abs(u - s));
}

// Whether the pole q lies inside the segment's Bernstein ellipse of
// parameter POLE_RHO_ADAPT.  That ellipse reaches (r + 1/r)/2 = 1.67 half
// lengths from the midpoint at most: farther, as most panels are, the test
// ends without a division or a root.
inline bool pole_inside(const cd& q, const cd& z0, const cd& z1) {
    const cd dq = q - (z0 + z1) * 0.5, half = (z1 - z0) * 0.5;
    if (std::norm(dq) > 2.89 * std::norm(half)) return false;
    return bernstein_rho(q, z0, z1) < POLE_RHO_ADAPT;
}

// Panels from z0 along `direction`, the first min(panel, panel0) long when
// panel0 > 0, then doubling up to `panel`; two quiet panels in a row end it.
// A panel is quiet when every component's contribution is below rtol of
// its scale: scale[i] when given, else the running value of the node
// (`base` plus `sign` times the tail so far); never below the rounding of
// the finite pieces (`mass`).  The first panel starts at a breakpoint that
// may lie close to a branch point or (Hankel form) to the origin, a small
// fraction of its length away: it is bisected to qtol like a finite piece;
// every later panel starts at least about half its own length from there.
// `settled` is false when the panels ran out (or turned NaN) first: the
// partial sum is then no value of the integral.  A later panel whose
// Bernstein ellipse holds `pole` within POLE_RHO_ADAPT (one 24-point rule
// would be off by up to POLE_RHO_ADAPT^-48 of the pole's share) is bisected
// like the first: the surface pole lies on one of the sheets next to the
// rays, where its residue can be many times the panel's value (grounds next
// to eps_t = -1 put it at |lambda_p| ~ k2/sqrt|1 + eps_t|, beside panels
// that long).
Six tail(const SommCtx& c, const cd& z0, const cd& direction, double panel, double rtol, double qtol,
         double panel0, const Six& base, double sign, const double* scale, const double* mass,
         double* scale_used, bool& settled, const cd* pole) {
    Six total;
    int quiet = 0;
    cd z = z0;
    double step = panel0 > 0.0 ? std::min(panel, panel0) : panel;
    const double tol = std::max(rtol, TAIL_ROUND);
    settled = false;
    for (int n = 0; n < MAX_PANELS; ++n) {
        const cd z_next = z + step * direction;
        Six contrib;
        if (n == 0 || (pole && pole_inside(*pole, z, z_next))) {
            double sc[6];
            for (int i = 0; i < 6; ++i)
                sc[i] = scale ? scale[i] : std::max(std::abs(base.v[i]), ADAPT_ROUND * mass[i]);
            contrib = finite_piece(c, z, z_next, qtol, sc).s;
        } else {
            contrib = gauss_segment(c, z, z_next).s;
        }
        total += contrib;
        z = z_next;
        step = std::min(panel, 2.0 * step);
        bool is_quiet = true, nan = false;
        for (int i = 0; i < 6; ++i) {
            const double ci = std::abs(contrib.v[i]);
            nan = nan || std::isnan(ci);
            const double si =
                std::max(scale ? scale[i] : std::abs(base.v[i] + sign * total.v[i]), TAIL_ROUND * mass[i]);
            scale_used[i] = std::max(scale_used[i], si);
            is_quiet = is_quiet && (ci == 0.0 || ci < tol * si);
        }
        if (nan) break;
        if (is_quiet) {
            if (++quiet == 2) {
                settled = true;
                break;
            }
        } else {
            quiet = 0;
        }
    }
    return total;
}

// The contour of one node: its breakpoints and tails.  At most MAX_PIECES
// finite pieces: the Bessel form's first diagonal, when far longer than the
// branch points' distance from 0 (h << 1/k2), is cut in pieces that grow by
// 4 from there, as a bisection 14 levels deep cannot resolve scales that
// far apart.
constexpr int MAX_PIECES = 64;
struct NodePath {
    bool bessel;
    int n_pieces;
    cd pts[MAX_PIECES + 1];  // finite pieces pts[0] -> pts[1] -> ... -> pts[n_pieces]
    cd right, dir_right;  // right tail
    bool has_left;
    cd left, dir_left;    // left tail (Hankel form), subtracted
    double panel, p0;
    bool has_pole;        // Hankel form: the surface pole lambda_p (fourth quadrant, on either sheet)
    cd pole;
    double growth;        // Hankel form: hankel_growth of its first piece
};

// All pieces of a node to the tolerances given by `scale` (null: each piece
// against itself, the tails against the running result).  Returns false
// when a tail did not settle.  `fmass`: the finite pieces' sum of |piece|
// per component; `tscale`: the largest scale a tail was judged against.
bool node_pass(const SommCtx& c, const NodePath& P, double rtol, double qtol, const double* scale, Six& total,
               double* fmass, double* tscale) {
    Piece fin;
    for (int i = 0; i < 6; ++i) fmass[i] = 0.0, tscale[i] = 0.0;
    for (int k = 0; k < P.n_pieces; ++k) {
        const Piece pc = finite_piece(c, P.pts[k], P.pts[k + 1], qtol, scale);
        for (int i = 0; i < 6; ++i) fmass[i] += std::abs(pc.s.v[i]);
        fin += pc;
    }
    total = fin.s;
    bool settled = true, settled_left = true;
    const Six right =
        tail(c, P.right, P.dir_right, P.panel, rtol, qtol, P.p0, total, 1.0, scale, fin.mass, tscale, settled,
             P.has_pole ? &P.pole : nullptr);
    total += right;
    if (P.has_left) {
        const Six left = tail(c, P.left, P.dir_left, P.panel, rtol, qtol, P.p0, total, -1.0, scale, fin.mass,
                              tscale, settled_left, P.has_pole ? &P.pole : nullptr);
        total -= left;
        for (int i = 0; i < 6; ++i) fmass[i] += std::abs(left.v[i]);
    }
    for (int i = 0; i < 6; ++i) fmass[i] += std::abs(right.v[i]);
    return settled && settled_left;
}

// Below the real axis between 0 and k2, Re g2 < 0: on the Hankel form's
// first piece (from below the origin up to b) e^{-g2 h} grows there, while
// |H(2)(lambda rho)| ~ e^{Im lambda rho} decays.  Returns the largest
// log-magnitude of their product, max(-Re g2 h + Im lambda rho) over the
// piece's part at or below the axis (at least 0), sampled at 33 points:
// the factor by which the integrand, and with it its rounding, outgrows the
// result there.  (Above the axis the detour's e^{<= 2} is the path's own,
// within what the round-off stops allow for.)
inline double hankel_growth(const cd& a, const cd& b, const cd& k2, double h, double rho) {
    double m = 0.0;
    for (int i = 0; i <= 32; ++i) {
        const cd z = a + (b - a) * (i / 32.0);
        if (z.imag() <= 0.0) m = std::max(m, -qn_branch::gamma_cut(z, k2).real() * h + z.imag() * rho);
    }
    return m;
}

// The surface pole of d2, where D = k1^2 g2 + k2^2 g1 vanishes:
// lambda_p^2 = k1^2 k2^2/(k1^2 + k2^2) on the sheet of the branch-cut roots
// when Re eps_t < -1 (for other grounds D vanishes there on the other
// sheet only).  With Im k1 < 0 it lies in the fourth quadrant, below the
// real axis, which the Bessel form's path never crosses.  The Hankel form
// stands for the integral along the real axis (H(2) half of J0, deformed
// down onto its path): the region swept is where the real axis lies above
// the path, i.e. where a vertical line from lambda_p upward crosses the
// real axis and the path an odd number of times in all.  There the
// integral lacks -2 pi j Res; d2 = c2/(g2 (g1 + g2) D) has the residue
// c2/(g2 (g1 + g2) D'), D' = lambda (k1^2/g2 + k2^2/g1), and d1 none (its
// numerator lambda^2 (k1^2 + k2^2) - k1^2 k2^2 vanishes with D).
Six swept_pole_residue(const SommCtx& c, const NodePath& P) {
    Six r;
    const cd lp = P.pole;
    if (!P.has_pole || !(lp.imag() < 0.0)) return r;
    const cd g1 = qn_branch::gamma_cut(lp, c.k1), g2 = qn_branch::gamma_cut(lp, c.k2);
    const cd D = c.k1s * g2 + c.k2s * g1;
    if (!(std::abs(D) < 1e-6 * (std::abs(c.k1s * g2) + std::abs(c.k2s * g1)))) return r;  // other sheet
    // crossings above lambda_p: the real axis, then the finite pieces and the
    // right ray (the pieces run left to right: each takes its Re lambda from
    // its start up to its end, the end going to the next piece or the ray)
    int n = 1;
    const double xr = lp.real(), yi = lp.imag();
    for (int k = 0; k < P.n_pieces; ++k) {
        const cd z0 = P.pts[k], z1 = P.pts[k + 1];
        const double lo = std::min(z0.real(), z1.real()), hi = std::max(z0.real(), z1.real());
        if (!(xr >= lo && xr < hi)) continue;
        const double t = (xr - z0.real()) / (z1.real() - z0.real());
        if (z0.imag() + t * (z1.imag() - z0.imag()) > yi) ++n;
    }
    if (P.dir_right.real() > 0.0 && xr >= P.right.real()) {
        const double t = (xr - P.right.real()) / P.dir_right.real();
        if (P.right.imag() + t * P.dir_right.imag() > yi) ++n;
    }
    if (n % 2 == 0) return r;
    const cd dD = lp * (c.k1s / g2 + c.k2s / g1);
    const cd d2 = c.c2 / (g2 * (g1 + g2) * dD);
    const cd x = lp * c.rho;
    cd b0, b1x;
    hankel2_half(x, b0, b1x);
    const cd com = std::exp(-g2 * c.h) * d2 * cd(0.0, -2.0 * SPI);  // -2 pi j Res
    double o[5][2];
    common_five(lp.real(), lp.imag(), com.real(), com.imag(), g2.real(), g2.imag(), x.real(), x.imag(), b0.real(),
                b0.imag(), b1x.real(), b1x.imag(), o[0][0], o[0][1], o[1][0], o[1][1], o[2][0], o[2][1], o[3][0],
                o[3][1], o[4][0], o[4][1]);
    for (int k = 0; k < 5; ++k) r.v[k] = cd(o[k][0], o[k][1]);
    return r;
}

// vacuum (eps_t = 1, no ground): zeros at every node the kernel resolves.
void six_integrals(const cd& eps_t, double k2_in, double rho_in, double h_in, double rtol, int form, bool vacuum,
                   cd out[6]) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int s = 0; s < 6; ++s) out[s] = cd(nan, nan);
    // With lambda in units of k2 the integrals depend on k2 rho, k2 h and
    // eps_t alone: [4] is 1/k2 times, the others k2 times, the integral at
    // k2 = 1 (the path below scales with k2 throughout).  The node is
    // integrated in those units, so that no k2 takes the integrands out of
    // the double range; a node whose k2 R1 lies outside [KR1_MIN, KR1_MAX]
    // (NaN and infinite nodes among them) is NaN at once.
    const double rho = k2_in * rho_in, h = k2_in * h_in;
    if (!(std::isfinite(rho) && std::isfinite(h))) return;
    const double kr1 = std::hypot(rho, h);
    if (!(kr1 >= KR1_MIN && kr1 <= KR1_MAX)) return;
    // Automatic: the Bessel form also where the Hankel form cannot resolve
    // the node (k2 rho below KRHO_HANKEL_MIN) and h > 0 gives its tail a decay.
    const bool use_bessel = form == 1 || (form == 0 && (rho < 2.0 * h || (rho < KRHO_HANKEL_MIN && h > 0.0)));
    // Near the source the Hankel form's H1(2)/(2x) ~ j/(pi x^2) makes pieces
    // ~1/(k2 rho) times the result that cancel: up to 7e-16/(k2 rho) of it
    // is lost, more than 1e-9 below k2 rho = KRHO_HANKEL_MIN.
    if (!use_bessel && !(rho >= KRHO_HANKEL_MIN)) return;
    if (vacuum) {
        for (int s = 0; s < 6; ++s) out[s] = cd(0.0, 0.0);
        return;
    }
    const double k2d = 1.0;
    const cd k2(k2d, 0.0);
    cd k1 = k2d * std::sqrt(eps_t);
    // e^{+jwt}: a lossy ground has Im k1 <= 0; the other sign is the same
    // ground written in the other convention.
    if (k1.imag() > 0.0) k1 = std::conj(k1);
    const double scale = std::max(rho, h);
    const double kmax = 1.2 * k2d + 50.0 / scale;
    const double kcap = std::max(k2d, std::abs(k1));
    const double qtol = std::min(rtol, 1e-11);
    // On the Bessel form rho enters only through x = lambda rho, in J0(x) and
    // J1(x)/x, both even in x with relative x^2 terms of x^2/8 at most.  The
    // integrands count out to lambda of a few max(kcap, 1/h) (e^{-lambda h}
    // beyond), so below rho = RHO_EVEN min(h, 1/kcap) those terms stay under
    // 1e-17 of the values: [0], [1], [3], [4], [5] are their rho = 0 values
    // and [2] (through x J1(x)/x) is rho times a constant.  Such a node is
    // integrated with x formed at that threshold, on the same path, and [2]
    // scaled by rho over it, so that no x and no product of [2] leaves the
    // normal range (a subnormal rho made every lane of [2] subnormal: a
    // thousand times the work of an ordinary node).
    const double rho_even = RHO_EVEN * std::min(h, 1.0 / kcap);
    const bool even_limit = use_bessel && rho > 0.0 && rho < rho_even;
    const SommCtx c = make_ctx(even_limit ? rho_even : rho, h, k1, k2, use_bessel);
    NodePath P{};
    P.bessel = use_bessel;
    P.panel = 0.6283185307179586 / scale;
    if (use_bessel) {
        const double p = std::min(1.0 / h, rho > 0.0 ? 1.0 / rho : 1e300);
        const cd brk(p, p);
        const double end_adapt = 1.3 * std::min(kmax, kcap) + 3.0 * p;
        int m = 0;
        P.pts[m++] = 0.0;
        double q = p;
        int n_geo = 0;
        while (q > 8.0 * kcap && n_geo < MAX_PIECES - 2) q *= 0.25, ++n_geo;
        for (int j = 0; j < n_geo; ++j, q *= 4.0) P.pts[m++] = cd(q, q);
        P.pts[m] = P.right = brk;
        if (end_adapt > p) P.pts[++m] = P.right = cd(end_adapt, p);
        P.n_pieces = m;
        // panels of full length from the start, parallel to the real axis at height p
        P.dir_right = 1.0, P.has_left = false, P.p0 = -1.0;
    } else {
        const double r1 = std::hypot(rho, h);
        P.dir_right = cd(h, -rho) / r1;
        P.dir_left = cd(-h, -rho) / r1;
        // k1 near the negative imaginary axis (Re eps_t < 0): its cut hangs
        // down just right of the left ray's start, which at h << rho would
        // run beside it; the ray leans left (H(2) decays on any ray into
        // the lower half plane, e^{-g2 h} faster still).
        if (k1.real() < 0.25 * -k1.imag() && h < 0.5 * rho) P.dir_left = cd(-0.5 * rho, -rho) / std::hypot(0.5 * rho, rho);
        // rho > 0 here: the entry refuses a forced Hankel form at rho = 0.
        const double lift = std::min(0.2 * k2d, HANKEL_LIFT_RHO / rho);
        // The first piece rises from below the origin to b; g1's cut hangs
        // down from k1, so the piece must pass above k1: a k1 close to the
        // imaginary axis (|eps_t| < 0.2, Re eps_t < 0) lifts its start.
        double depth_a = 0.4 * k2d;
        if (k1.real() > 0.0 && k1.real() < 0.6 * k2d) {
            const double f = k1.real() / (0.6 * k2d);
            depth_a = std::min(depth_a, (f * lift - 0.5 * k1.imag()) / (1.0 - f));
        }
        const cd a(0.0, -depth_a), b(0.6 * k2d, lift), cc(1.02 * k2d, lift);
        const bool k1_dead = h * k1.real() - rho * k1.imag() >= 50.0;
        double cap_d = kmax;
        if (!k1_dead && std::abs(k1) <= 200.0 * k2d) cap_d = std::max(1.01 * k1.real(), kmax);
        const cd d = cap_d >= 1.01 * k1.real()
                         ? cd(std::max(1.1 * k2d, 1.01 * k1.real()), 0.99 * std::max(-cap_d, k1.imag()))
                         : cd(std::max(1.1 * k2d, cap_d), 0.0);
        // On the rising piece a -> b and the falling cc -> d the integrand
        // follows |H(2)(lambda rho)| ~ e^{Im lambda rho}: at large k2 rho it
        // lives within a few 1/rho below b and cc, a fraction of the piece
        // that no Gauss node of the piece or of its halves sees once
        // rho |Im| spans more than SPLIT_EFOLDS e-folds (with tolerances
        // set by the node's values, 0.1 .. 0.7 of a node was lost at
        // k2 rho = 3e4).  Such a piece is cut where H(2) has fallen by
        // HEAD_EFOLDS: the part beyond lies below e^-40 of it.
        int m = 0;
        P.pts[m++] = a;
        const double e_ab = (b.imag() - a.imag()) * rho, e_cd = (cc.imag() - d.imag()) * rho;
        if (e_ab > SPLIT_EFOLDS) P.pts[m++] = b + (a - b) * (HEAD_EFOLDS / e_ab);
        P.pts[m++] = b;
        P.pts[m++] = cc;
        if (e_cd > SPLIT_EFOLDS) P.pts[m++] = cc + (d - cc) * (HEAD_EFOLDS / e_cd);
        P.pts[m] = d;
        P.n_pieces = m;
        P.right = d, P.has_left = true, P.left = a, P.p0 = 0.5 * kcap;
        P.growth = hankel_growth(a, b, k2, h, rho);
        // The surface pole (fourth quadrant; on the path's sheet only for
        // some grounds, but on a sheet next to the rays for all).  A right
        // ray that heads within POLE_MIN_ANGLE of it is turned away from it:
        // by the smaller turn that keeps the ray in the fourth quadrant
        // (right of the cuts of k1 and k2, both of which hang down left of
        // d), where H(2) and e^{-g2 h} still decay (by cos of the turn, at
        // most 2 POLE_MIN_ANGLE).  Which side of the ray the pole ends up
        // is what the swept residue counts.
        cd lp = k1 * k2 / std::sqrt(c.ks);
        if (lp.real() < 0.0) lp = -lp;
        P.has_pole = std::isfinite(lp.real()) && std::isfinite(lp.imag());
        P.pole = lp;
        if (P.has_pole) {
            const cd w = (lp - d) * std::conj(P.dir_right);
            const double psi = std::arg(w);
            if (w.real() > 0.0 && std::fabs(psi) < POLE_MIN_ANGLE) {
                const double th = std::arg(P.dir_right);
                const double up = th + psi + POLE_MIN_ANGLE, down = th + psi - POLE_MIN_ANGLE;
                const double th_new = up <= 0.0 ? (down >= -0.5 * SPI && th - down < up - th ? down : up) : down;
                P.dir_right = std::polar(1.0, th_new);
            }
        }
    }
    // Where e^{-g2 h} grows on the Hankel form's first piece faster than
    // H(2) decays there (h well above rho), the rounding of the integrand is
    // amplified by the growth, beyond what the pieces' sizes show where the
    // growth is confined to a narrow peak: NaN before any work once
    // HANKEL_GROWTH_ROUND e^growth exceeds what rtol asks.  At rho >= 2h the
    // growth is 0 (-Re g2 h < |Im lambda| rho below the axis up to Re lambda = 0.6).
    if (!P.bessel && HANKEL_GROWTH_ROUND * std::exp(P.growth) > std::max(10.0 * rtol, 1e-10))
        return;
    // On the Hankel form the path swings below the real axis: a surface
    // pole it passes (grounds with Re eps_t < -1) is added back by its residue.
    const Six pole = P.bessel ? Six() : swept_pole_residue(c, P);
    Six total;
    double fmass[6], tscale[6];
    bool settled = node_pass(c, P, rtol, qtol, nullptr, total, fmass, tscale);
    total += pole;
    // Pieces that cancel (very lossy grounds: pieces ~100x the result) were
    // held to qtol of themselves, the tails to a running value above the
    // result: once that is looser than rtol of a component's value, the
    // node is integrated again against the values found.
    bool again = false;
    double target[6];
    for (int i = 0; i < 6; ++i) {
        target[i] = std::abs(total.v[i]);
        again = again || qtol * fmass[i] > 3.0 * rtol * target[i] || tscale[i] > 3.0 * target[i];
    }
    if (settled && again) {
        settled = node_pass(c, P, rtol, qtol, target, total, fmass, tscale);
        total += pole;
    }
    // A forced form can be the wrong one for the node: the Hankel form at
    // h >> rho, whose H1(2)/(2x) ~ j/(pi x^2) makes pieces up to 1e5 times
    // the result that cancel.  Where the rounding of the pieces alone
    // exceeds what rtol asks, its value is no value of the integral.
    if (form != 0)
        for (int i = 0; i < 6; ++i)
            if (ADAPT_ROUND * fmass[i] > std::max(10.0 * rtol, 1e-10) * std::abs(total.v[i])) settled = false;
    if (!settled) return;
    for (int s = 0; s < 6; ++s) out[s] = s == 4 ? total.v[s] / k2_in : total.v[s] * k2_in;
    if (even_limit) out[2] *= rho / rho_even;
}

}  // namespace somm

namespace {

// Contiguous block [begin, end) of n items for thread tid of nt: each takes
// n div nt, the first n mod nt one more, blocks in thread order.
inline void static_block(int64_t n, int tid, int nt, int64_t& begin, int64_t& end) {
    const int64_t base = n / nt, extra = n % nt;
    begin = tid * base + std::min<int64_t>(tid, extra);
    end = begin + base + (tid < extra ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Six integrals per node.  The interpreter lock stays held through the
// region: the workers touch no Python object, and a node takes long enough
// that the batch is the caller's whole step anyway.

py::array_t<cd> somm_six_integrals_batch(cd eps_t, double k2, const DArr& rho, const DArr& h, double rtol,
                                         int32_t form, uint64_t cancel_flag) {
    auto vr = rho.unchecked<1>();
    auto vh = h.unchecked<1>();
    if (vr.shape(0) != vh.shape(0)) throw std::invalid_argument("rho and h must have the same length");
    if (static_cast<uint32_t>(form) > 2u) throw std::invalid_argument("form must be 0 (auto), 1 (J) or 2 (H)");
    if (!(std::isfinite(k2) && k2 > 0.0)) throw std::invalid_argument("k2 must be finite and positive");
    if (!(std::isfinite(eps_t.real()) && std::isfinite(eps_t.imag())))
        throw std::invalid_argument("eps_t must be finite");
    // A real eps_t <= 0 puts k1 on the imaginary axis (or at 0) and the
    // surface pole of d2 on the real axis, on the path.
    if (eps_t.imag() == 0.0 && eps_t.real() <= 0.0)
        throw std::invalid_argument("eps_t must not be real and <= 0");
    if (!(std::isfinite(rtol) && rtol > 0.0)) throw std::invalid_argument("rtol must be finite and positive");
    const int64_t n = vr.shape(0);
    const double* pr = rho.data();
    const double* ph = h.data();
    for (int64_t i = 0; i < n; ++i) {
        if (pr[i] < 0.0 || ph[i] < 0.0 || (pr[i] == 0.0 && ph[i] == 0.0))
            throw std::invalid_argument("need rho, h >= 0 and R1 > 0 at every node");
        // H0(2)(lambda rho) has no value at rho = 0.
        if (form == 2 && pr[i] == 0.0) throw std::invalid_argument("form 2 (H) needs rho > 0 at every node");
    }
    py::array_t<cd> out({n, static_cast<int64_t>(6)});
    cd* po = out.mutable_data();
    const bool vacuum = eps_t == cd(1.0, 0.0);
    volatile const int32_t* tolvex_cancel = cancel_ptr(static_cast<uintptr_t>(cancel_flag));
    std::atomic<bool> tolvex_aborted{false};
#pragma omp parallel for schedule(dynamic, 1)
    for (int64_t i = 0; i < n; ++i) {
        if (cancel_skip(tolvex_cancel, tolvex_aborted)) continue;
        cd res[6] = {};
        somm::six_integrals(eps_t, k2, pr[i], ph[i], rtol, form, vacuum, res);
        for (int s = 0; s < 6; ++s) po[6 * i + s] = res[s];
    }
    throw_if_aborted(tolvex_aborted);
    return out;
}

// ---------------------------------------------------------------------------
// Remainder-grid projection per (observer, source) pair.

// Source coordinates and split tangents, formed once per call.
struct SplitSources {
    std::vector<double> x, y, z, ux, uy, th, tz;
    explicit SplitSources(size_t n) : x(n), y(n), z(n), ux(n), uy(n), th(n), tz(n) {}
};

// The checks the two above-ground projections make after build_grid_view:
// each table's steps and reach over what the lookup reads (R1c in
// [0, r1_max], theta clamped to [0, pi/2], a NaN one to pi/2), then the
// phase factor exp(-jk R1)/R1, which a non-finite ground_z or k turns NaN at
// every pair, and which a negative k turns into exp(+j|k| R1)/R1, the other
// time convention (k = 0, the static 1/R1, stays).
void check_grid_reach_and_phase(const somm_proj::GridView& G, size_t n_reg, double ground_z, double k) {
    somm_proj::check_region_reach(G, static_cast<int>(n_reg), 0.0, G.half_pi);
    somm_proj::check_ground_z(ground_z);
    if (!std::isfinite(k)) throw std::invalid_argument("k must be finite");
    if (k < 0.0) throw std::invalid_argument("k must be non-negative");
}

py::array_t<cd> remainder_field_proj_batch(const DArr& obs, const DArr& t_obs, const DArr& src, const DArr& t_src,
                                           double ground_z, double k, double r1_max, double r_break,
                                           double th_split, double r_near, const DArr& reg_r0, const DArr& reg_dr,
                                           const DArr& reg_th0, const DArr& reg_dth, const RegionTables& reg_vals,
                                           uint64_t cancel_flag) {
    auto vo = obs.unchecked<2>();
    auto vto = t_obs.unchecked<2>();
    auto vs = src.unchecked<2>();
    auto vts = t_src.unchecked<2>();
    if (vo.shape(1) != 3 || vto.shape(1) != 3 || vs.shape(1) != 3 || vts.shape(1) != 3)
        throw std::runtime_error("obs/src/tangent arrays must have shape (*, 3)");
    if (vo.shape(0) != vto.shape(0) || vs.shape(0) != vts.shape(0))
        throw std::runtime_error("points and tangents must have matching length");
    const somm_proj::GridView G =
        somm_proj::build_grid_view(r1_max, r_break, th_split, r_near, reg_r0, reg_dr, reg_th0, reg_dth, reg_vals);
    check_grid_reach_and_phase(G, reg_vals.size(), ground_z, k);
    const int64_t M = vo.shape(0), S = vs.shape(0);
    py::array_t<cd> out({M, S});
    cd* po = out.mutable_data();
    const double* op = obs.data();
    const double* ot = t_obs.data();
    const double* sp = src.data();
    const double* st = t_src.data();
    volatile const int32_t* tolvex_cancel = cancel_ptr(static_cast<uintptr_t>(cancel_flag));
    std::atomic<bool> tolvex_aborted{false};
    {
        py::gil_scoped_release nogil;
        // Padded to whole lane groups with copies of the last source; the
        // padding lanes' values are dropped.
        const int64_t S4 = (S + somm_proj::LANES - 1) / somm_proj::LANES * somm_proj::LANES;
        SplitSources ss(static_cast<size_t>(S4));
        somm_proj::tangent_decomp_lanes(st, S, ss.ux.data(), ss.uy.data(), ss.th.data(), ss.tz.data());
        for (int64_t n = 0; n < S4; ++n) {
            const int64_t c = n < S ? n : S - 1;
            ss.x[n] = sp[3 * c];
            ss.y[n] = sp[3 * c + 1];
            ss.z[n] = sp[3 * c + 2];
            ss.ux[n] = ss.ux[c];
            ss.uy[n] = ss.uy[c];
            ss.th[n] = ss.th[c];
            ss.tz[n] = ss.tz[c];
        }
#pragma omp parallel
        {
            int64_t m0, m1;
            static_block(M, omp_get_thread_num(), omp_get_num_threads(), m0, m1);
            for (int64_t m = m0; m < m1; ++m) {
                if (cancel_skip(tolvex_cancel, tolvex_aborted)) continue;
                alignas(32) double o4[6][somm_proj::LANES];
                for (int c = 0; c < 3; ++c)
                    for (int l = 0; l < somm_proj::LANES; ++l) {
                        o4[c][l] = op[3 * m + c];
                        o4[3 + c][l] = ot[3 * m + c];
                    }
                cd* row = po + m * S;
                for (int64_t n = 0; n < S; n += somm_proj::LANES) {
                    const somm_proj::PairLanes P{o4[0],          o4[1],          o4[2],          o4[3],
                                                 o4[4],          o4[5],          ss.x.data() + n, ss.y.data() + n,
                                                 ss.z.data() + n, ss.ux.data() + n, ss.uy.data() + n,
                                                 ss.th.data() + n, ss.tz.data() + n};
                    if (n + somm_proj::LANES <= S) {
                        somm_proj::proj_lanes(G, ground_z, k, P, row + n);
                    } else {
                        cd v4[somm_proj::LANES];
                        somm_proj::proj_lanes(G, ground_z, k, P, v4);
                        for (int64_t l = 0; l < S - n; ++l) row[n + l] = v4[l];
                    }
                }
            }
        }
        throw_if_aborted(tolvex_aborted);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Fused B-spline remainder block.

constexpr uint64_t MAX_JF_SLAB_BYTES = 67108864;  // 64 MiB

// sum_e w2[2e] x[2e] + j sum_e w2[2e + 1] x[2e + 1] over e < n: a real
// weight row (each weight duplicated) against n interleaved complex values.
inline cd dot_dup(const double* w2, const double* x, int64_t n) {
    __m256d acc = _mm256_setzero_pd();
    int64_t e = 0;
    for (; e + 2 <= n; e += 2) acc = _mm256_fmadd_pd(_mm256_loadu_pd(w2 + 2 * e), _mm256_loadu_pd(x + 2 * e), acc);
    const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(acc), _mm256_extractf128_pd(acc, 1));
    double re = _mm_cvtsd_f64(h), im = _mm_cvtsd_f64(_mm_unpackhi_pd(h, h));
    if (e < n) {
        re += w2[2 * e] * x[2 * e];
        im += w2[2 * e + 1] * x[2 * e + 1];
    }
    return cd(re, im);
}

// a * b, or false when it does not fit in 64 bits.
inline bool mul_fits(uint64_t a, uint64_t b, uint64_t& r) { return !__builtin_mul_overflow(a, b, &r); }

py::array_t<cd> sommerfeld_remainder_bspline_Q(
    const DArr& obs_nodes, const DArr& obs_tang, const DArr& W_obs, const DArr& src_nodes, const DArr& src_tang,
    const DArr& W_src, const IArr& loc_I, const DArr& pI, const IArr& loc_J, const DArr& pJ, double ground_z,
    double k, double r1_max, double r_break, double th_split, double r_near, const DArr& reg_r0,
    const DArr& reg_dr, const DArr& reg_th0, const DArr& reg_dth, const RegionTables& reg_vals,
    uint64_t cancel_flag, uint64_t max_jf_bytes) {
    auto von = obs_nodes.unchecked<3>();
    auto vot = obs_tang.unchecked<2>();
    auto vwo = W_obs.unchecked<3>();
    auto vsn = src_nodes.unchecked<3>();
    auto vst = src_tang.unchecked<2>();
    auto vws = W_src.unchecked<3>();
    auto vli = loc_I.unchecked<2>();
    auto vlj = loc_J.unchecked<2>();
    auto vpi = pI.unchecked<3>();
    auto vpj = pJ.unchecked<3>();
    const int64_t nsI = von.shape(0), q = von.shape(1), nsJ = vsn.shape(0);
    const int64_t nI = vli.shape(0), nJ = vlj.shape(0);
    const int32_t d1 = static_cast<int32_t>(vwo.shape(0));
    if (von.shape(2) != 3 || vsn.shape(2) != 3 || vsn.shape(1) != q)
        throw std::runtime_error("obs/src nodes must be (n_seg, q, 3), same q");
    if (vwo.shape(0) != d1 || vwo.shape(1) != nsI || vwo.shape(2) != q || vws.shape(0) != d1 ||
        vws.shape(1) != nsJ || vws.shape(2) != q)
        throw std::runtime_error("W_obs/W_src inconsistent with nodes/degree");
    if (vli.shape(1) != d1 || vlj.shape(1) != d1 || vpi.shape(1) != d1 || vpi.shape(2) != d1 ||
        vpj.shape(1) != d1 || vpj.shape(2) != d1)
        throw std::runtime_error("loc/polys inconsistent with degree");
    const somm_proj::GridView G =
        somm_proj::build_grid_view(r1_max, r_break, th_split, r_near, reg_r0, reg_dr, reg_th0, reg_dth, reg_vals);
    check_grid_reach_and_phase(G, reg_vals.size(), ground_z, k);
    // Tables the kernels index by segment and basis: a short one would be
    // read past its end, and a piece on no segment would drop out unseen.
    if (vot.shape(0) < nsI || vot.shape(1) != 3 || vst.shape(0) < nsJ || vst.shape(1) != 3)
        throw std::runtime_error("obs_tang/src_tang need one (3,) row per segment");
    if (vpi.shape(0) < nI || vpj.shape(0) < nJ) throw std::runtime_error("pI/pJ need one row per basis");
    const int64_t* li = loc_I.data();
    const int64_t* lj = loc_J.data();
    for (int64_t e = 0; e < nI * d1; ++e)
        if (li[e] < 0 || li[e] >= nsI) throw std::runtime_error("loc_I values must lie in [0, n_obs_seg)");
    for (int64_t e = 0; e < nJ * d1; ++e)
        if (lj[e] < 0 || lj[e] >= nsJ) throw std::runtime_error("loc_J values must lie in [0, n_src_seg)");
    const uint64_t dd = static_cast<uint64_t>(d1) * static_cast<uint64_t>(d1);
    uint64_t row_elems = 0, row_bytes = 0, q2 = 0, q2_bytes = 0;
    if (!mul_fits(dd, static_cast<uint64_t>(nsJ), row_elems) || !mul_fits(row_elems, 16, row_bytes) ||
        !mul_fits(static_cast<uint64_t>(q), static_cast<uint64_t>(q), q2) || !mul_fits(q2, 16, q2_bytes))
        throw std::runtime_error("sommerfeld_remainder_bspline_Q: block sizes overflow");

    py::array_t<cd> Qa({nI, nJ});
    cd* Q = Qa.mutable_data();
    const double* on = obs_nodes.data();
    const double* ot = obs_tang.data();
    const double* wo = W_obs.data();
    const double* sn = src_nodes.data();
    const double* st = src_tang.data();
    const double* ws = W_src.data();
    const double* ppi = pI.data();
    const double* ppj = pJ.data();
    volatile const int32_t* tolvex_cancel = cancel_ptr(static_cast<uintptr_t>(cancel_flag));
    std::atomic<bool> tolvex_aborted{false};
    {
        py::gil_scoped_release nogil;
        std::vector<double> sux(nsJ), suy(nsJ), sth(nsJ), stz(nsJ);
        somm_proj::tangent_decomp_lanes(st, nsJ, sux.data(), suy.data(), sth.data(), stz.data());
        const uint64_t budget = max_jf_bytes == 0 ? MAX_JF_SLAB_BYTES : max_jf_bytes;
        int64_t band;
        if (row_bytes == 0) {
            band = nsI;
        } else {
            const uint64_t fit = budget < row_bytes ? 1 : budget / row_bytes;
            band = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(nsI), fit));
        }
        band = std::max<int64_t>(band, 1);
        // Every slab element a band's assembly reads is written by its fill
        // first, so the slab is left unset: its pages are first touched by
        // the threads that fill them, and Q's by the threads that own its
        // rows.
        std::unique_ptr<double[]> jf_store(new double[2 * static_cast<size_t>(band) * row_elems]);
        cd* const Jf = reinterpret_cast<cd*>(jf_store.get());
#pragma omp parallel
        {
            int64_t m0, m1;
            static_block(nI, omp_get_thread_num(), omp_get_num_threads(), m0, m1);
            std::fill(Q + m0 * nJ, Q + m1 * nJ, cd(0.0, 0.0));
        }
        std::vector<int64_t> rows;
        rows.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(nI),
                                                            static_cast<uint64_t>(band + 1) * d1)));
        // Per-thread scratch, made before any region: the q x q projection
        // block (flattened a * q + b, padded to whole lane groups), the node
        // coordinates of both sides laid out on that flattening, and the
        // inner sums over source nodes.
        constexpr int64_t L4 = somm_proj::LANES;
        const int64_t q2p = (static_cast<int64_t>(q2) + L4 - 1) / L4 * L4;
        const int64_t D1 = d1;
        const size_t per_thr = static_cast<size_t>(4 * q2p + q * D1 + D1 * nsJ + (D1 + 1) * q);
        const int n_thr = nsI > 0 ? omp_get_max_threads() : 0;
        std::vector<cd> scratch(static_cast<size_t>(n_thr) * per_thr);
        for (int64_t i0 = 0; i0 < nsI; i0 += band) {
            const int64_t i1 = std::min(i0 + band, nsI), ib = i1 - i0;
#pragma omp parallel
            {
                cd* fblk = scratch.data() + static_cast<size_t>(omp_get_thread_num()) * per_thr;
                cd* inner = fblk + q2p;
                double* xyz = reinterpret_cast<double*>(inner + q * D1);  // 6 q2p doubles, 3 q2p cd
                double *ox = xyz, *oy = ox + q2p, *oz = oy + q2p, *sx = oz + q2p, *sy = sx + q2p, *sz = sy + q2p;
                // duplicated weight rows: W_src of one P (2 q), W_obs of every p (2 q D1)
                double* wsd = reinterpret_cast<double*>(inner + q * D1 + 3 * q2p + D1 * nsJ);  // after the assembly's X
                double* wod = wsd + 2 * q;
                alignas(32) double to4[3][L4], su4[4][L4];
#pragma omp for schedule(dynamic, 1)
                for (int64_t i = i0; i < i1; ++i) {
                    if (cancel_skip(tolvex_cancel, tolvex_aborted)) continue;
                    for (int c = 0; c < 3; ++c)
                        for (int64_t l = 0; l < L4; ++l) to4[c][l] = ot[3 * i + c];
                    for (int64_t p = 0; p < D1; ++p)
                        for (int64_t a = 0; a < q; ++a)
                            wod[2 * q * p + 2 * a] = wod[2 * q * p + 2 * a + 1] = wo[(p * nsI + i) * q + a];
                    const double* oi = on + 3 * q * i;
                    for (int64_t t = 0, a = 0, b = 0; t < q2p; ++t) {
                        ox[t] = oi[3 * a];
                        oy[t] = oi[3 * a + 1];
                        oz[t] = oi[3 * a + 2];
                        if (t + 1 < q * q && ++b == q) {
                            b = 0;
                            ++a;
                        }
                    }
                    for (int64_t j = 0; j < nsJ; ++j) {
                        const double* sj = sn + 3 * q * j;
                        for (int64_t t = 0, b = 0; t < q2p; ++t) {
                            sx[t] = sj[3 * b];
                            sy[t] = sj[3 * b + 1];
                            sz[t] = sj[3 * b + 2];
                            if (t + 1 < q * q && ++b == q) b = 0;
                        }
                        for (int64_t l = 0; l < L4; ++l) {
                            su4[0][l] = sux[j];
                            su4[1][l] = suy[j];
                            su4[2][l] = sth[j];
                            su4[3][l] = stz[j];
                        }
                        for (int64_t t = 0; t < q2p; t += L4) {
                            const somm_proj::PairLanes P{ox + t,   oy + t,   oz + t,   to4[0],   to4[1],
                                                         to4[2],   sx + t,   sy + t,   sz + t,   su4[0],
                                                         su4[1],   su4[2],   su4[3]};
                            somm_proj::proj_lanes(G, ground_z, k, P, fblk + t);
                        }
                        // inner(P, a) = sum_b W_src[P, j, b] fblk[a q + b], shared by
                        // every p; then Jf(p, P) = sum_a W_obs[p, i, a] inner(P, a).
                        // Both are dot products of a weight row, each weight
                        // duplicated for the real and imaginary parts, with
                        // interleaved complex values.
                        for (int64_t P = 0; P < D1; ++P) {
                            const double* wsP = ws + (P * nsJ + j) * q;
                            for (int64_t b = 0; b < q; ++b) wsd[2 * b] = wsd[2 * b + 1] = wsP[b];
                            for (int64_t a = 0; a < q; ++a)
                                inner[P * q + a] = dot_dup(wsd, reinterpret_cast<const double*>(fblk + a * q), q);
                        }
                        for (int64_t p = 0; p < D1; ++p)
                            for (int64_t P = 0; P < D1; ++P)
                                Jf[((p * D1 + P) * ib + (i - i0)) * nsJ + j] =
                                    dot_dup(wod + 2 * q * p, reinterpret_cast<const double*>(inner + P * q), q);
                    }
                }
            }
            throw_if_aborted(tolvex_aborted);
            rows.clear();
            for (int64_t m = 0; m < nI; ++m)
                for (int64_t a = 0; a < D1; ++a) {
                    const int64_t si = li[m * D1 + a];
                    if (si >= i0 && si < i1) {
                        rows.push_back(m);
                        break;
                    }
                }
            const int64_t n_rows = static_cast<int64_t>(rows.size());
#pragma omp parallel
            {
                // X(P, sj) = sum_p pI[m, a, p] Jf(p, P, si, sj) over every
                // source segment at once (contiguous in the slab), then each
                // (n, b) takes sum_P pJ[n, b, P] X(P, loc_J[n, b]).
                cd* X = scratch.data() + static_cast<size_t>(omp_get_thread_num()) * per_thr + 4 * q2p + q * D1;
                int64_t r0, r1;
                static_block(n_rows, omp_get_thread_num(), omp_get_num_threads(), r0, r1);
                for (int64_t r = r0; r < r1; ++r) {
                    if (cancel_skip(tolvex_cancel, tolvex_aborted)) continue;
                    const int64_t m = rows[r];
                    cd* Qm = Q + m * nJ;
                    for (int64_t a = 0; a < D1; ++a) {
                        const int64_t si = li[m * D1 + a];
                        if (si < i0 || si >= i1) continue;
                        const double* pa = ppi + (m * D1 + a) * D1;
                        for (int64_t P = 0; P < D1; ++P) {
                            double* Xp = reinterpret_cast<double*>(X + P * nsJ);
                            for (int64_t p = 0; p < D1; ++p) {
                                const double* jr =
                                    reinterpret_cast<const double*>(Jf + ((p * D1 + P) * ib + (si - i0)) * nsJ);
                                const double w = pa[p];
                                if (p == 0) {
#pragma omp simd
                                    for (int64_t e = 0; e < 2 * nsJ; ++e) Xp[e] = w * jr[e];
                                } else {
#pragma omp simd
                                    for (int64_t e = 0; e < 2 * nsJ; ++e) Xp[e] = Xp[e] + w * jr[e];
                                }
                            }
                        }
                        for (int64_t n = 0; n < nJ; ++n) {
                            double qr = Qm[n].real(), qi = Qm[n].imag();
                            for (int64_t b = 0; b < D1; ++b) {
                                const int64_t sj = lj[n * D1 + b];
                                const double* pb = ppj + (n * D1 + b) * D1;
                                double ir = 0.0, ii = 0.0;
                                for (int64_t P = 0; P < D1; ++P) {
                                    ir += pb[P] * X[P * nsJ + sj].real();
                                    ii += pb[P] * X[P * nsJ + sj].imag();
                                }
                                qr += ir;
                                qi += ii;
                            }
                            Qm[n] = cd(qr, qi);
                        }
                    }
                }
            }
            throw_if_aborted(tolvex_aborted);
        }
    }
    return Qa;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration.

void register_somm(py::module_& m) {
// Parameter and refusal paragraphs of the remainder grid, which both
// projections take, and the pair rule they share.
#define SOMM_GRID_DOC_PARAMS                                                                              \
    "ground_z : float\n"                                                                                  \
    "    height of the ground plane z = ground_z, L, finite.\n"                                           \
    "k : float\n"                                                                                         \
    "    real wavenumber of the spherical factor g = exp(-jk R1)/R1 that multiplies the tables, rad/L,\n"  \
    "    finite and >= 0 (k = 0 gives the static 1/R1; a negative k, the other time convention, is\n"      \
    "    refused).\n"                                                                                     \
    "r1_max : float\n"                                                                                    \
    "    largest tabulated R1 (distance from the observer to the source's image), L, finite and >= 0;\n"  \
    "    beyond it the tables are read at r1_max and g still uses the true R1.\n"                         \
    "r_break : float\n"                                                                                   \
    "    R1 boundary of the near zone (regions 0, 1: R1c <= r_break), L, finite.\n"                       \
    "th_split : float\n"                                                                                  \
    "    boundary between the angular bands, rad (even regions: theta <= th_split), finite.\n"            \
    "r_near : float\n"                                                                                    \
    "    R1 boundary between the middle zone (regions 2, 3: R1c <= r_near) and the far zone (4, 5), L,\n" \
    "    finite; with four tables r1_max takes its place and r_near is not read.\n"                       \
    "reg_r0 : float64, (n_reg,)\n"                                                                        \
    "    R1 origin of each region's grid, L, finite, with every R1 query (0 .. r1_max) within 2**52\n"   \
    "    steps reg_dr of it.\n"                                                                           \
    "reg_dr : float64, (n_reg,)\n"                                                                        \
    "    R1 step of each region's grid, L, finite and nonzero (negative: nodes in decreasing R1), with a\n" \
    "    finite reciprocal.\n"                                                                            \
    "reg_th0 : float64, (n_reg,)\n"                                                                       \
    "    theta origin of each region's grid, rad, finite, with every theta query (the clamped theta, in\n" \
    "    [0, pi/2]) within 2**52 steps reg_dth of it.\n"                                                  \
    "reg_dth : float64, (n_reg,)\n"                                                                       \
    "    theta step of each region's grid, rad, finite and nonzero, with a finite reciprocal.  These\n"   \
    "    hold for all n_reg tables, read or not; entries of the four per-region arrays past n_reg are\n"  \
    "    not read.  A smaller step, or an origin farther from the queries, would read every pair at an\n" \
    "    end stencil whose cubic weights carry nothing of the table or overflow (noise or NaN at every\n" \
    "    pair).\n"                                                                                        \
    "reg_vals : list of complex128, (4, n_r, n_th) each\n"                                                \
    "    the n_reg = 4, 6, 9 or 12 region tables in region order (only regions 0 to 5 are read), n_r and\n" \
    "    n_th at least 4; planes IrhoV, IzV, IrhoH, IphiH (see Lookup).\n"
#define SOMM_GRID_DOC_RAISES                                                                              \
    "    When the grid is refused: \"expected 4, 6, 9 or 12 region value tables\", \"region values must\n" \
    "    have shape (4, n_r, n_th)\", \"reg_r0, reg_dr, reg_th0 and reg_dth need one entry per region\n"  \
    "    table\", \"region tables need at least 4 x 4 points for the cubic stencil\".\n"
#define SOMM_GRID_DOC_RAISES_VALUES                                                                       \
    "ValueError\n"                                                                                        \
    "    after those, for a grid parameter that would silently read the wrong table or stencil:\n"        \
    "    \"r1_max must be finite and non-negative\", \"r_break must be finite\", \"th_split must be\n"   \
    "    finite\", \"r_near must be finite\" (not with four tables), \"reg_r0 must be finite for every\n" \
    "    region table\", \"reg_dr must be finite and nonzero for every region table\", \"reg_th0 must be\n" \
    "    finite for every region table\", \"reg_dth must be finite and nonzero for every region table\",\n" \
    "    then \"reg_dr must have a finite reciprocal for every region table\", \"reg_dth must have a\n"  \
    "    finite reciprocal for every region table\", \"reg_r0 and reg_dr must put every R1 query within\n" \
    "    2**52 steps of each region table's origin\", \"reg_th0 and reg_dth must put every theta query\n" \
    "    within 2**52 steps of each region table's origin\", then for the phase factor \"ground_z must\n" \
    "    be finite\", \"k must be finite\", \"k must be non-negative\".\n"
#define SOMM_PROJ_DOC_RULE                                                                                \
    "\n\nGeometry of a pair, observer point o and source point s (hypot, sqrt and atan2 as the C\n"       \
    "library rounds them): dx, dy = o_x - s_x, o_y - s_y, rho = hypot(dx, dy),\n"                        \
    "hh = (o_z - ground_z) + (s_z - ground_z) (the observer's height over the source's image),\n"        \
    "R1 = sqrt(rho**2 + hh**2), theta = atan2(hh, rho) clamped to [0, pi/2], g = exp(-jk R1)/R1.\n"      \
    "Regions: with R1c = min(R1, r1_max), region = (1 if theta > th_split else 0) + (0 if\n"             \
    "R1c <= r_break, else 2 if R1c <= r_near, else 4): 0, 1 the near zone, 2, 3 the middle zone,\n"     \
    "4, 5 the far zone, odd regions the upper band.  A pair on a boundary: theta = th_split is in\n"     \
    "the lower band, R1c = r_break in the near zone, R1c = r_near in the middle zone.  With four\n"      \
    "tables r_near is r1_max (no far zone); nine or twelve tables are accepted, regions 0 to 5 read.\n"  \
    VANTRICS_DOC_PROJ_LOOKUP VANTRICS_DOC_PROJ_FIELD

    m.def("somm_six_integrals_batch", &somm_six_integrals_batch, py::arg("eps_t"), py::arg("k2"), py::arg("rho"),
          py::arg("h"), py::arg("rtol") = 1e-9, py::arg("form") = 0, py::arg("cancel_flag") = 0,
          "Batched Sommerfeld six-integral evaluation at (rho[i], h[i]) nodes, OpenMP across nodes; form 0 auto, "
          "1 Bessel, 2 Hankel; returns (n, 6) complex, row i holding the six integrals [0] ... [5] defined "
          "under Returns, in that order."
          VANTRICS_DOC_PARAMETERS
          "eps_t : complex\n"
          "    complex relative permittivity of the ground, eps_r - j*sigma/(omega*eps0); the ground wavenumber\n"
          "    is k1 = k2*sqrt(eps_t) with Im k1 <= 0, so eps_t and its conjugate give the same values; finite,\n"
          "    and not real and <= 0; exactly 1+0j gives zeros (at the nodes resolved).  With Re eps_t < -1 the\n"
          "    surface pole lambda_p = k2*sqrt(eps_t/(eps_t + 1)) lies just below the real axis: the Hankel\n"
          "    form adds the residue of the pole where its path passes below it.  Next to eps_t = -1 the pole\n"
          "    moves out to |lambda_p| ~ k2/sqrt|1 + eps_t|: the Hankel form turns its ray away from the pole\n"
          "    and bisects the panels beside it.  Measured over Re eps_t in [-100, 0], Im eps_t in [-1e3,\n"
          "    -1e-6] (eps_t within 0.01 of -1 included, and grounds whose pole lies on the ray), k2*rho from\n"
          "    1e-3 to 3e4, h from 0 to 2 rho (k2*h up to 100 beyond k2*rho = 100): error <= 1e-9 of the\n"
          "    node's largest value at rtol 1e-9 (at most 9.6e-7 at rtol 1e-6, 1.2e-10 at rtol 1e-12), on\n"
          "    either form.\n"
          "k2 : float\n"
          "    real free-space wavenumber, finite and positive, rad per length unit (any length unit L;\n"
          "    rho and h in L).  Each node is integrated in units of k2: its values are k2 times ([4]: 1/k2\n"
          "    times) those at k2 = 1, k2*rho, k2*h, so any such k2 is served (values beyond the double range,\n"
          "    from k2 of about 1e290 up, are infinite).\n"
          "rho : float64, (n,)\n"
          "    horizontal distance between observer and source at each node, >= 0.  On the Bessel form, below\n"
          "    rho = 1e-9*min(h, 1/max(k2, |k1|)) a node is its rho -> 0 limit to double precision (the rho**2\n"
          "    terms of J0 and J1(x)/x stay under 1e-17 of the values there): [0], [1], [3], [4], [5] as at\n"
          "    rho = 0 and [2] = rho times its slope at rho = 0, at the cost of an ordinary node (subnormal rho\n"
          "    included; [2] then carries the absolute rounding of the subnormal range).\n"
          "h : float64, (n,)\n"
          "    sum of the observer's and the source's heights above the ground at each node, >= 0; rho and\n"
          "    h not both 0 (and rho > 0 for form 2).  Nodes resolved: 1e-30 <= k2*R1 <= 3e4 (R1 =\n"
          "    hypot(rho, h)), and k2*rho >= 1e-6 where the node takes the Hankel form (below, its pieces\n"
          "    near the origin cancel to 7e-16/(k2*rho) of the result; the automatic form takes the Bessel\n"
          "    form there when h > 0).  Any other node, NaN and infinite ones included, gives NaN in all six\n"
          "    values at once, without work (on every ground, eps_t = 1 included).\n"
          "rtol : float, default 1e-9\n"
          "    relative tolerance, per component: each of the six values is held to rtol of its own\n"
          "    magnitude |I_c| (the six have different dimensions: [4] scales as 1/k2, the others as k2).\n"
          "    Finite pieces of the path, and each tail's first panel, are bisected (at most 14 levels) to\n"
          "    min(rtol, 1e-11) of it; a tail stops after two panels below rtol of it; a node whose pieces\n"
          "    cancel is integrated a second time against the values of the first.  Measured: error <=\n"
          "    10*rtol per component up to k2*rho = 1e4 and k2*h = 10, down to the rounding of the sums:\n"
          "    a component far smaller than the integral of its |integrand| along the path (a very lossy\n"
          "    ground, |eps_t| ~ 1e4; the smallest component at k2*rho << 1) is good to a few 1e-12 of that\n"
          "    integral (the rounding of the integrands: the Hankel expansion just above |x| = 12),\n"
          "    whatever rtol asks.  Measured at rtol 1e-12 on grounds 80-200j, 1000-1e4j and 1e4-1e5j,\n"
          "    k2*rho from 0.1 to 10, h = 0 and 0.05 rho: up to 5e-10 of the node's largest value\n"
          "    (1e4-1e5j at k2*rho = 10, h = 0), 1.6e-10 on 1000-1e4j.  There is no convergence report.\n"
          "form : int, default 0\n"
          "    0 automatic (Bessel form when rho < 2h or k2*rho < 1e-6 with h > 0, else Hankel), 1 Bessel form\n"
          "    (J0, J1 on a path above the real axis), 2 Hankel form (H0(2), H1(2) on a path around the branch\n"
          "    points).  Both forms are valid at every node they accept, but a forced form can be the wrong one\n"
          "    for a node: it returns NaN in all six values of that node, instead of a finite value that misses\n"
          "    rtol, when its tail does not settle within its 800 panels (the Bessel form at h much smaller\n"
          "    than rho) or when its pieces cancel beyond what rtol allows (4e-12 of the sum of |piece| above\n"
          "    max(10*rtol, 1e-10) of a component's value: the Hankel form at h much larger than rho), or, on\n"
          "    the Hankel form, when e^{-g2 h} grows on its first piece below the real axis faster than\n"
          "    |H(2)(lambda rho)| ~ e^{Im lambda rho} decays there, beyond what rtol allows (3.2e-11\n"
          "    e^{max(-Re g2 h + Im lambda rho)}, the max over that piece, above max(10*rtol, 1e-10); NaN at\n"
          "    once, before any integration: at rtol 1e-9, k2*h above about 150 at k2*rho = 1, 190 at 10, 330 at\n"
          "    100, 690 at 300; never at rho >= 2h, so never on the automatic form).  Measured at rtol 1e-9 over\n"
          "    k2*rho from 1 to 1e4, k2*h from 10 to 2000, grounds 10-1j and 1000-1e4j: the finite values at\n"
          "    rho < 2h within 3e-9 of the node's largest value of the Bessel form's.  Not covered by this NaN\n"
          "    promise: the Bessel form at rho >= 2h (where the automatic form takes the Hankel form) returns\n"
          "    finite values wherever its tail settles, and these can miss rtol: measured over k2*rho from 10\n"
          "    to 1e4 and k2*h from 0.1 to 300 on grounds 10-1j, 80-200j and 1000-1e4j, up to 1.8e-6 of the\n"
          "    node's largest value at rtol 1e-6, 8.4e-8 (84 rtol) at rtol 1e-9 and 5.5e-9 at rtol 1e-12 (this\n"
          "    one over k2*rho from 1e3 to 1e4, k2*h from 3 to 100; all three on 1000-1e4j; 10-1j: 3.0e-9 at\n"
          "    rtol 1e-9; 80-200j: 1.0e-8), per component up to 1.9e-6 at rtol 1e-6 and 1.1e-7 at rtol 1e-9\n"
          "    (10-1j); use the automatic form there.  At rho < 2h the Bessel form (the automatic form's) is\n"
          "    held to rtol as stated above.\n"
          VANTRICS_DOC_CANCEL_FLAG VANTRICS_DOC_RETURNS
          "complex128, (n, 6)\n"
          "    row i: the integrals over lambda from 0 to infinity, at x = lambda*rho, of\n"
          "    [0] lambda**3 e D2 (J1(x)/x - J0(x)), [1] lambda g2**2 e D2 J0(x), [2] lambda**2 g2 e D2 J1(x),\n"
          "    [3] -lambda**3 e D2 J1(x)/x, [4] lambda e D2 J0(x), [5] lambda e D1 J0(x), with\n"
          "    g_i = sqrt(lambda**2 - k_i**2), e = exp(-g2 h), D1 = 2/(g1 + g2) - 2 k2**2/((k1**2 + k2**2) g2)\n"
          "    and D2 = 2/(k1**2 g2 + k2**2 g1) - 2/((k1**2 + k2**2) g2) (both formed without the\n"
          "    subtraction: D2 = 2 k2**2 (k1**2 - k2**2) r/(k1**2 + k2**2), D1 = 2 (k1**2 - k2**2)\n"
          "    (lambda**2 (k1**2 + k2**2) - k1**2 k2**2) r/(k1**2 + k2**2), r = 1/(g2 (g1 + g2)\n"
          "    (k1**2 g2 + k2**2 g1))).\n"
          VANTRICS_DOC_RAISES
          "ValueError\n"
          "    when an array has the wrong number of dimensions (\"array has incorrect number of\n"
          "    dimensions: ...\"), or, in this order, for \"rho and h must have the same length\", \"form must\n"
          "    be 0 (auto), 1 (J) or 2 (H)\", \"k2 must be finite and positive\", \"eps_t must be finite\",\n"
          "    \"eps_t must not be real and <= 0\" (k1 on the imaginary axis puts the surface pole on the\n"
          "    path), \"rtol must be finite and positive\", then per node \"need rho, h >= 0 and R1 > 0 at\n"
          "    every node\" and \"form 2 (H) needs rho > 0 at every node\".  A NaN node passes and gives NaN\n"
          "    at once.\n"
          VANTRICS_DOC_RAISES_ABORTED
          "\nKeeps the interpreter lock for the whole call (its worker threads touch no Python object); runs\n"
          "on the OpenMP runtime's threads.  Cancellable: see cancel_flag; with the lock held no other\n"
          "Python thread runs during the call, so only code outside the interpreter can set the flag.");
    m.def("remainder_field_proj_batch", &remainder_field_proj_batch, py::arg("obs"), py::arg("t_obs"),
          py::arg("src"), py::arg("t_src"), py::arg("ground_z"), py::arg("k"), py::arg("r1_max"),
          py::arg("r_break"), py::arg("th_split"), py::arg("r_near"), py::arg("reg_r0"), py::arg("reg_dr"),
          py::arg("reg_th0"), py::arg("reg_dth"), py::arg("reg_vals"), py::arg("cancel_flag") = 0,
          "Fused Sommerfeld smooth-remainder assembly: interpolates the four grid surfaces with 4x4 Lagrange "
          "weights and projects t_m . F(r_m, r_n) . t_n per (observer, source) pair, OpenMP over observer "
          "rows; returns (M, S) complex.  The grid is passed flattened as per-region r0/dr/th0/dth arrays and "
          "a list of (4, n_r, n_th) value tables." SOMM_PROJ_DOC_RULE VANTRICS_DOC_PARAMETERS
          "obs : float64, (M, 3)\n"
          "    observer points o, L, above the ground.\n"
          "t_obs : float64, (M, 3)\n"
          "    observer tangents t_o, used as given.\n"
          "src : float64, (S, 3)\n"
          "    source points s, L, above the ground.\n"
          "t_src : float64, (S, 3)\n"
          "    source tangents t_s, used as given.\n" SOMM_GRID_DOC_PARAMS VANTRICS_DOC_CANCEL_FLAG
              VANTRICS_DOC_RETURNS
          "complex128, (M, S)\n"
          "    element (m, n) is the value of the pair (obs[m], t_obs[m]; src[n], t_src[n]) by the formula\n"
          "    above, in the tables' unit per L; it depends on that pair's inputs alone, not on the other\n"
          "    points of the call nor on the thread count.\n" VANTRICS_DOC_RAISES VANTRICS_DOC_RAISES_RANK
          "RuntimeError\n"
          "    when the shapes disagree: \"obs/src/tangent arrays must have shape (*, 3)\", \"points and\n"
          "    tangents must have matching length\".\n" SOMM_GRID_DOC_RAISES SOMM_GRID_DOC_RAISES_VALUES
              VANTRICS_DOC_RAISES_ABORTED VANTRICS_DOC_NOGIL_PARALLEL VANTRICS_DOC_CANCELLABLE);
    m.def("sommerfeld_remainder_bspline_Q", &sommerfeld_remainder_bspline_Q, py::arg("obs_nodes"),
          py::arg("obs_tang"), py::arg("W_obs"), py::arg("src_nodes"), py::arg("src_tang"), py::arg("W_src"),
          py::arg("loc_I"), py::arg("pI"), py::arg("loc_J"), py::arg("pJ"), py::arg("ground_z"), py::arg("k"),
          py::arg("r1_max"), py::arg("r_break"), py::arg("th_split"), py::arg("r_near"), py::arg("reg_r0"),
          py::arg("reg_dr"), py::arg("reg_th0"), py::arg("reg_dth"), py::arg("reg_vals"),
          py::arg("cancel_flag") = 0, py::arg("max_jf_bytes") = 0,
          "Fully fused B-spline Galerkin Sommerfeld remainder over an observer/source rectangle: interpolation, "
          "projection, moment quadrature and basis assembly straight into the (nI, nJ) Q block, with no "
          "intermediate tensor handed back.  The dense block is the symmetric case (observer set equal to "
          "source set, support maps equal to the segment map); the hierarchical-matrix sampler passes thin "
          "segment subsets with local support maps.  The grid is passed as for remainder_field_proj_batch.  "
          "The internal moment slab is banded over observer segments so that its residency is bounded by "
          "max_jf_bytes (0 = the 64 MiB default) and never reaches the full (d+1)^2 * nsI * nsJ tensor; the "
          "banding is exact and order-preserving."
          "\n\nBlock: with F(i, a; j, b) the value of remainder_field_proj_batch (same grid, ground_z and k,\n"
          "same pair rule) for observer point obs_nodes[i, a] with tangent obs_tang[i] and source point\n"
          "src_nodes[j, b] with tangent src_tang[j],\n"
          "    Jf(p, P, i, j) = sum_a sum_b W_obs[p, i, a] * W_src[P, j, b] * F(i, a; j, b),\n"
          "    Q[m, n] = sum_a sum_b sum_p sum_P pI[m, a, p] * pJ[n, b, P] * Jf(p, P, loc_I[m, a], loc_J[n, b]),\n"
          "a, b over the q nodes in Jf and over the d1 pieces in Q, p, P = 0 .. d1 - 1.  Units: F's (the\n"
          "tables' unit per L) times those of W_obs, W_src, pI and pJ.  Each Q[m, n] depends on its own\n"
          "bases' segments alone, not on the other segments of the call nor on the thread count; a band\n"
          "changes only the grouping of a basis whose pieces are not listed in increasing segment order."
          VANTRICS_DOC_PARAMETERS
          "obs_nodes : float64, (nsI, q, 3)\n"
          "    quadrature nodes of each observer segment, L.\n"
          "obs_tang : float64, (nsI, 3)\n"
          "    unit tangent of each observer segment (extra rows are ignored).\n"
          "W_obs : float64, (d1, nsI, q)\n"
          "    observer weight table: the moment of power p weights node a of segment i by W_obs[p, i, a];\n"
          "    d1 = D + 1 is read from its first dimension.\n"
          "src_nodes : float64, (nsJ, q, 3)\n"
          "    quadrature nodes of each source segment, L (the same q).\n"
          "src_tang : float64, (nsJ, 3)\n"
          "    unit tangent of each source segment (extra rows are ignored).\n"
          "W_src : float64, (d1, nsJ, q)\n"
          "    source weight table, as W_obs.\n"
          "loc_I : int64, (nI, d1)\n"
          "    observer segment of each piece of each observer basis, in [0, nsI); an array of floats is\n"
          "    cast to int64 first, truncating toward zero (1.9 is segment 1).\n"
          "pI : float64, (nI, d1, d1)\n"
          "    coefficient of u**p on each piece of each observer basis (extra rows are ignored).\n"
          "loc_J : int64, (nJ, d1)\n"
          "    source segment of each piece of each source basis, in [0, nsJ); floats are cast (truncated)\n"
          "    as for loc_I.\n"
          "pJ : float64, (nJ, d1, d1)\n"
          "    coefficient of u**p on each piece of each source basis (extra rows are ignored).\n"
              SOMM_GRID_DOC_PARAMS VANTRICS_DOC_CANCEL_FLAG
          "max_jf_bytes : int, default 0\n"
          "    byte budget of the internal moment slab, 0 meaning 64 MiB; a budget below one observer\n"
          "    segment's share, 16*d1**2*nsJ bytes, still gets bands of one segment.\n" VANTRICS_DOC_RETURNS
          "complex128, (nI, nJ)\n"
          "    Q[m, n] = <b_m, t . F . t, b_n> by the Block formula above, the tabulated remainder between\n"
          "    observer basis m and source basis n.\n" VANTRICS_DOC_RAISES VANTRICS_DOC_RAISES_RANK
          "RuntimeError\n"
          "    when the shapes disagree: \"obs/src nodes must be (n_seg, q, 3), same q\", \"W_obs/W_src\n"
          "    inconsistent with nodes/degree\", \"loc/polys inconsistent with degree\".\n" SOMM_GRID_DOC_RAISES
          "    Then, after the ValueErrors of the grid and the phase factor, \"obs_tang/src_tang need one\n"
          "    (3,) row per segment\", \"pI/pJ need one row per basis\", \"loc_I values must lie in\n"
          "    [0, n_obs_seg)\", \"loc_J values must lie in [0, n_src_seg)\", \"sommerfeld_remainder_bspline_Q:\n"
          "    block sizes overflow\".\n"
              SOMM_GRID_DOC_RAISES_VALUES VANTRICS_DOC_RAISES_ABORTED
              VANTRICS_DOC_NOGIL_PARALLEL VANTRICS_DOC_CANCELLABLE);
#undef SOMM_GRID_DOC_PARAMS
#undef SOMM_GRID_DOC_RAISES
#undef SOMM_GRID_DOC_RAISES_VALUES
#undef SOMM_PROJ_DOC_RULE
}
