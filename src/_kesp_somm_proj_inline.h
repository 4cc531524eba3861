// Remainder-grid view and pair projection of the ground families.
//
// Input: the smooth Sommerfeld remainder tabulated by the caller as up to
// twelve regions, each a complex table (4, n_r, n_th) of the surfaces
// IrhoV, IzV, IrhoH, IphiH on a uniform grid in (R1, theta), R1 being the
// distance from the observer to the source image and theta the elevation of
// that line.  Output: one complex field value per (observer, source) pair,
// projected on both tangents.
// Method: 4x4 cubic Lagrange interpolation on the region's table (the
// stencil start clamped to the table, so points outside it extrapolate from
// the end stencil), the spherical factor multiplied back, the field of the
// source tangent split into vertical, radial and azimuthal parts.
// Accuracy: that of a cubic on the caller's grid; everything else is a few
// roundings per pair.
//
// The grid view, the stencil start, the Lagrange weights, the tangent split,
// the surface lookup and the field projection are shared with the buried
// family, which picks its regions and forms its phase factor itself.
//
// Lane forms: the batch kernels evaluate sixteen pairs per step, four per
// AVX2 register.  The geometry (square roots, arctangent, sine, cosine) runs
// in the lanes through libmvec, except for a pair within a few ulps of a
// region boundary, which takes its region from the scalar rule's libm
// values; the stencil weights, the tangent coefficients and the
// four-surface table sum are the lane twins of the scalar steps, the table
// sum folding the projection coefficients into the weights so that a pair
// is one complex accumulation over its 4 x 4 x 4 stencil.  A pair's value
// depends only on its own inputs, never on its lane or on its neighbours.
#pragma once

#include "_kesp_common.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

namespace somm_proj {

namespace py = pybind11;
using cd = std::complex<double>;
using DArr = input_array<double>;
using ZArr = input_array<cd>;
using RegionTables = std::vector<ZArr>;

constexpr int MAX_REGIONS = 12;

// Borrows the caller's tables: they outlive every use within one call.
// Only the first n_reg entries of the per-region arrays are set.
struct GridView {
    const cd* vptr[MAX_REGIONS] = {};
    py::ssize_t nR[MAX_REGIONS] = {};
    py::ssize_t nTh[MAX_REGIONS] = {};
    double rr0[MAX_REGIONS] = {};
    double rdr[MAX_REGIONS] = {};
    double rth0[MAX_REGIONS] = {};
    double rdth[MAX_REGIONS] = {};
    double r1_max = 0.0;
    double r_break = 0.0;
    double th_split = 0.0;
    double r_near = 0.0;
    double tiny = 0.0;     // r1_max * 1e-12: below it the azimuth is undefined
    double half_pi = 1.5707963267948966;
};

// Must be called with the interpreter lock held (it views Python arrays and
// throws).  Refuses, in order: a table count other than 4, 6, 9 or 12; a
// table that is not 3-D or whose first dimension is not 4; per-region
// arrays shorter than the table count; a table with fewer than four nodes
// on either axis (a cubic stencil would read outside it); then, as
// ValueError naming the argument, a non-finite or negative r1_max, a
// non-finite r_break, th_split or r_near (r_near only where it is read, not
// with four tables), and a non-finite origin or a non-finite or zero step
// of any region.  A NaN bound would silently act as +-infinity, an infinite
// step would read every lookup at the grid origin.
inline GridView build_grid_view(double r1_max, double r_break, double th_split, double r_near,
                                const DArr& r0b, const DArr& drb, const DArr& th0b, const DArr& dthb,
                                const RegionTables& reg_vals) {
    auto v_r0 = r0b.unchecked<1>();
    auto v_dr = drb.unchecked<1>();
    auto v_th0 = th0b.unchecked<1>();
    auto v_dth = dthb.unchecked<1>();
    const size_t n_reg = reg_vals.size();
    if (n_reg != 4 && n_reg != 6 && n_reg != 9 && n_reg != 12)
        throw std::runtime_error("expected 4, 6, 9 or 12 region value tables");
    GridView G;
    for (size_t g = 0; g < n_reg; ++g) {
        auto t = reg_vals[g].unchecked<3>();
        if (t.shape(0) != 4) throw std::runtime_error("region values must have shape (4, n_r, n_th)");
        G.vptr[g] = reg_vals[g].data();
        G.nR[g] = t.shape(1);
        G.nTh[g] = t.shape(2);
    }
    const auto n = static_cast<py::ssize_t>(n_reg);
    if (v_r0.shape(0) < n || v_dr.shape(0) < n || v_th0.shape(0) < n || v_dth.shape(0) < n)
        throw std::runtime_error("reg_r0, reg_dr, reg_th0 and reg_dth need one entry per region table");
    for (size_t g = 0; g < n_reg; ++g)
        if (G.nR[g] < 4 || G.nTh[g] < 4)
            throw std::runtime_error("region tables need at least 4 x 4 points for the cubic stencil");
    if (!(std::isfinite(r1_max) && r1_max >= 0.0))
        throw std::invalid_argument("r1_max must be finite and non-negative");
    if (!std::isfinite(r_break)) throw std::invalid_argument("r_break must be finite");
    if (!std::isfinite(th_split)) throw std::invalid_argument("th_split must be finite");
    if (n_reg != 4 && !std::isfinite(r_near)) throw std::invalid_argument("r_near must be finite");
    for (size_t g = 0; g < n_reg; ++g) {
        const auto gi = static_cast<py::ssize_t>(g);
        G.rr0[g] = v_r0(gi);
        G.rdr[g] = v_dr(gi);
        G.rth0[g] = v_th0(gi);
        G.rdth[g] = v_dth(gi);
    }
    auto each = [n_reg](const double* a, bool step) {
        for (size_t g = 0; g < n_reg; ++g)
            if (!std::isfinite(a[g]) || (step && a[g] == 0.0)) return false;
        return true;
    };
    if (!each(G.rr0, false)) throw std::invalid_argument("reg_r0 must be finite for every region table");
    if (!each(G.rdr, true)) throw std::invalid_argument("reg_dr must be finite and nonzero for every region table");
    if (!each(G.rth0, false)) throw std::invalid_argument("reg_th0 must be finite for every region table");
    if (!each(G.rdth, true)) throw std::invalid_argument("reg_dth must be finite and nonzero for every region table");
    G.r1_max = r1_max;
    G.r_break = r_break;
    G.th_split = th_split;
    G.r_near = n_reg == 4 ? r1_max : r_near;
    G.tiny = r1_max * 1e-12;
    G.half_pi = 1.5707963267948966;
    return G;
}

// A grid axis with nodes x0 + i dx, read at queries q in [qlo, qhi]: the
// lookup scales q to (q - x0)/dx steps from the origin.  A step whose
// reciprocal overflows makes that infinite; a query more than 2^52 steps
// away (a tiny step, or an origin far from every query, when q - x0 keeps
// no digit of q) is read at an end stencil whose cubic weights, of the size
// of the cube of that distance, overflow or carry nothing of the table:
// NaN or noise at every pair.  Within 2^52 steps the weights stay below
// 2^156 and the offset keeps its integer part exactly.
constexpr double MAX_STEPS = 4503599627370496.0;  // 2^52

inline bool step_invertible(double dx) { return std::isfinite(1.0 / dx); }

inline bool queries_in_reach(double x0, double dx, double qlo, double qhi) {
    const double d = std::max(std::fabs(qlo - x0), std::fabs(qhi - x0));
    return d <= MAX_STEPS * std::fabs(dx);
}

// The steps and reach of the first n_reg region tables of a view that
// build_grid_view accepted, every table against every query its family's
// lookup can make: R1c in [0, r1_max], theta in [th_lo, th_hi].  Refuses,
// as ValueError and in this order, a step of either axis whose reciprocal
// is not finite, then an R1 and then a theta query beyond 2^52 steps.
inline void check_region_reach(const GridView& G, int n_reg, double th_lo, double th_hi) {
    for (int g = 0; g < n_reg; ++g)
        if (!step_invertible(G.rdr[g]))
            throw std::invalid_argument("reg_dr must have a finite reciprocal for every region table");
    for (int g = 0; g < n_reg; ++g)
        if (!step_invertible(G.rdth[g]))
            throw std::invalid_argument("reg_dth must have a finite reciprocal for every region table");
    for (int g = 0; g < n_reg; ++g)
        if (!queries_in_reach(G.rr0[g], G.rdr[g], 0.0, G.r1_max))
            throw std::invalid_argument(
                "reg_r0 and reg_dr must put every R1 query within 2**52 steps of each region table's origin");
    for (int g = 0; g < n_reg; ++g)
        if (!queries_in_reach(G.rth0[g], G.rdth[g], th_lo, th_hi))
            throw std::invalid_argument(
                "reg_th0 and reg_dth must put every theta query within 2**52 steps of each region table's origin");
}

// The interface height of a pair's phase factor: a non-finite one makes
// every pair's height, and so its value, NaN (or, +inf below the ground,
// an exact zero).
inline void check_ground_z(double ground_z) {
    if (!std::isfinite(ground_z)) throw std::invalid_argument("ground_z must be finite");
}

// Start of the four-node stencil for the scaled coordinate f on an axis of
// n >= 4 nodes: floor(f) - 1 clamped to [0, n - 4].  Formed and clamped in
// double so that a huge or non-finite f (a point far outside the table, a
// zero step) never reaches an out-of-range float-to-integer conversion; NaN
// takes the first stencil.  Identical to the integer form for every f whose
// floor fits an integer.
inline py::ssize_t stencil_start(double f, py::ssize_t n) {
    double s = std::floor(f) - 1.0;
    const double hi = static_cast<double>(n - 4);
    if (!(s > 0.0)) s = 0.0;
    else if (s > hi) s = hi;
    return static_cast<py::ssize_t>(s);
}

// Cubic Lagrange basis on the nodes 0, 1, 2, 3 at offset u (extrapolates
// outside [0, 3]).
inline void lagrange4(double u, double w[4]) {
    const double u0 = u, u1 = u - 1.0, u2 = u - 2.0, u3 = u - 3.0;
    w[0] = -u1 * u2 * u3 / 6.0;
    w[1] = u0 * u2 * u3 / 2.0;
    w[2] = -u0 * u1 * u3 / 2.0;
    w[3] = u0 * u1 * u2 / 6.0;
}

// Horizontal unit direction (ux, uy), horizontal length th and vertical
// part tzc of a tangent; a vertical tangent gets the x axis as direction.
inline void tangent_decomp(double tx, double ty, double tz, double& ux, double& uy, double& th, double& tzc) {
    th = std::hypot(tx, ty);
    if (th > 1e-12) {
        ux = tx / th;
        uy = ty / th;
    } else {
        ux = 1.0;
        uy = 0.0;
    }
    tzc = tz;
}

// The four surfaces IrhoV, IzV, IrhoH, IphiH of region reg at (r1c, theta):
// row sums over theta first, then the sum over R1, weights shared by the
// four surfaces.
inline void interp_surfaces(const GridView& G, int reg, double r1c, double theta, cd surf[4]) {
    const double fr = (r1c - G.rr0[reg]) / G.rdr[reg];
    const double ft = (theta - G.rth0[reg]) / G.rdth[reg];
    const py::ssize_t nr = G.nR[reg], nt = G.nTh[reg];
    const py::ssize_t i0 = stencil_start(fr, nr);
    const py::ssize_t j0 = stencil_start(ft, nt);
    double wr[4], wt[4];
    lagrange4(fr - static_cast<double>(i0), wr);
    lagrange4(ft - static_cast<double>(j0), wt);
    const cd* base = G.vptr[reg] + i0 * nt + j0;
    const py::ssize_t plane = nr * nt;
    for (int s = 0; s < 4; ++s) {
        const cd* p = base + s * plane;
        cd acc;
        for (int a = 0; a < 4; ++a) {
            const cd* row = p + a * nt;
            const cd rs = wt[0] * row[0] + wt[1] * row[1] + wt[2] * row[2] + wt[3] * row[3];
            acc = a == 0 ? wr[0] * rs : acc + wr[a] * rs;
        }
        surf[s] = acc;
    }
}

// Field of the source tangent (already split: sux, suy, sth, stz) from the
// four surfaces times the phase factor g, projected on the observer tangent.
// (dx, dy) is the horizontal offset from source to observer and rho its
// length; at rho <= tiny the source's own horizontal direction serves as
// the azimuth.
inline cd project_field(const GridView& G, const cd& g, double dx, double dy, double rho, const cd surf[4],
                        double tox, double toy, double toz, double sux, double suy, double sth, double stz) {
    double cphi, sphi;
    if (rho > G.tiny) {
        cphi = dx / rho;
        sphi = dy / rho;
    } else {
        cphi = sux;
        sphi = suy;
    }
    const double A = sth * (cphi * sux + sphi * suy);
    const double B = sth * (sux * sphi - cphi * suy);
    const cd e_rho = g * (stz * surf[0] + A * surf[2]);
    const cd e_phi = g * (B * surf[3]);
    const cd e_z = g * (stz * surf[1] - A * surf[0]);
    return tox * (cphi * e_rho - sphi * e_phi) + toy * (sphi * e_rho + cphi * e_phi) + toz * e_z;
}

// A pair's geometry as the scalar rule forms it (libm's hypot, sqrt and
// atan2): horizontal offset from source to observer and its length, R1,
// the clamped angle and R1, and the region.  The lane form decides a pair
// near a region boundary from these very values.
struct PairGeom {
    double dx, dy, rho, r1, theta, r1c;
    int reg;
};

inline PairGeom pair_geom(const GridView& G, double ground_z, double ox, double oy, double oz, double sx, double sy,
                          double sz) {
    PairGeom q;
    q.dx = ox - sx;
    q.dy = oy - sy;
    q.rho = std::hypot(q.dx, q.dy);
    const double hh = (oz - ground_z) + (sz - ground_z);
    q.r1 = std::sqrt(q.rho * q.rho + hh * hh);
    const double theta = std::atan2(hh, q.rho);
    q.theta = theta < 0.0 ? 0.0 : std::min(G.half_pi, theta);
    // This operand order sends a NaN R1 to r1_max, inside the tables.
    q.r1c = std::min(G.r1_max, q.r1);
    // Written so that a NaN r1c takes the middle zone, which every layout
    // has, rather than a far zone a four-table grid lacks.
    q.reg = (q.theta > G.th_split ? 1 : 0) + (q.r1c <= G.r_break ? 0 : (q.r1c > G.r_near ? 4 : 2));
    return q;
}

// One (observer, source) pair of the above-ground remainder: observer point
// and raw tangent, source point and split tangent.
inline cd proj_one(const GridView& G, double ground_z, double k, double ox, double oy, double oz, double tox,
                   double toy, double toz, double sx, double sy, double sz, double sux, double suy, double sthsrc,
                   double stzsrc) {
    const PairGeom q = pair_geom(G, ground_z, ox, oy, oz, sx, sy, sz);
    cd surf[4];
    interp_surfaces(G, q.reg, q.r1c, q.theta, surf);
    const double ph = -k * q.r1;
    const cd g = cd(std::cos(ph), std::sin(ph)) * (1.0 / q.r1);
    return project_field(G, g, q.dx, q.dy, q.rho, surf, tox, toy, toz, sux, suy, sthsrc, stzsrc);
}

// Region boundaries in the lane forms.  The lanes form rho as
// sqrt(dx^2 + dy^2) and theta with the vector atan2, a few ulps from libm's
// hypot and atan2, so a pair that close to a boundary could land on the
// other side of it; such a pair is redone from the scalar rule's values.
// guard_le gives the half-width of that band around a boundary b tested as
// "x <= b" (or "x > b"), guard_ge as "x >= b", for a clamped coordinate x
// known to lie in [lo, hi]: -1 (no band) when x cannot fall on both sides.
// 1e-13 relative is some 450 ulps, far beyond the lanes' deviation; the
// absolute floor covers a boundary at 0 and subnormal angles.
inline double guard_le(double b, double lo, double hi) {
    return b < lo || b >= hi ? -1.0 : 1e-13 * std::fabs(b) + 1e-300;
}
inline double guard_ge(double b, double lo, double hi) {
    return b <= lo || b > hi ? -1.0 : 1e-13 * std::fabs(b) + 1e-300;
}

// ---------------------------------------------------------------------------
// Lane forms, sixteen pairs at a time (four AVX2 registers of four lanes per
// step, independent of one another, so that the long latencies of one
// register's chain hide behind the others').  Every array argument holds one
// value per pair; results are written per pair.

constexpr int LANES = 16;

// One boundary test of the lane forms: coordinate x[l] of each lane against
// the boundary b, within the half-width w of guard_le or guard_ge.
struct Guard {
    const double* x;
    double b, w;
};

// Bit l set when pair l must take its geometry from the scalar rule: its
// coordinate lies within a guard's band, or the lane form's
// sqrt(dx^2 + dy^2) may stray from hypot by more than rounding (squares
// that underflow or overflow, non-finite offsets).  dx, dy and the guards'
// coordinates hold LANES aligned values.
template <int NG>
inline unsigned near_boundary_lanes(const double* dx, const double* dy, const Guard (&g)[NG]) {
    const __m256d sign = _mm256_set1_pd(-0.0), big = _mm256_set1_pd(1e145), small = _mm256_set1_pd(1e-145),
                  zero = _mm256_setzero_pd();
    unsigned mask = 0;
    for (int v = 0; v < LANES; v += 4) {
        const __m256d ax = _mm256_andnot_pd(sign, _mm256_load_pd(dx + v));
        const __m256d ay = _mm256_andnot_pd(sign, _mm256_load_pd(dy + v));
        // unordered compares: a NaN offset counts as unsafe
        __m256d bad = _mm256_or_pd(_mm256_cmp_pd(ax, big, _CMP_NLE_UQ), _mm256_cmp_pd(ay, big, _CMP_NLE_UQ));
        const __m256d m = _mm256_max_pd(ax, ay);
        bad = _mm256_or_pd(bad, _mm256_and_pd(_mm256_cmp_pd(m, zero, _CMP_NEQ_OQ), _mm256_cmp_pd(m, small, _CMP_LT_OQ)));
        for (int i = 0; i < NG; ++i) {
            const __m256d d = _mm256_andnot_pd(sign, _mm256_sub_pd(_mm256_load_pd(g[i].x + v), _mm256_set1_pd(g[i].b)));
            bad = _mm256_or_pd(bad, _mm256_cmp_pd(d, _mm256_set1_pd(g[i].w), _CMP_LE_OQ));
        }
        mask |= static_cast<unsigned>(_mm256_movemask_pd(bad)) << v;
    }
    return mask;
}

// lagrange4 of each lane: w[node][lane].
inline void lagrange4_lanes(const double* u, double (*w)[LANES]) {
#pragma omp simd simdlen(4)
    for (int l = 0; l < LANES; ++l) {
        const double u0 = u[l], u1 = u0 - 1.0, u2 = u0 - 2.0, u3 = u0 - 3.0;
        w[0][l] = -u1 * u2 * u3 / 6.0;
        w[1][l] = u0 * u2 * u3 / 2.0;
        w[2][l] = -u0 * u1 * u3 / 2.0;
        w[3][l] = u0 * u1 * u2 / 6.0;
    }
}

// tangent_decomp of n tangents, rows of t (n, 3), into arrays of n entries.
// Every tangent goes through the four-lane form, the last partial group
// padded with copies of its last tangent: a vector loop over n would hand
// its tail to the scalar hypot, whose last bit differs, and a tangent's
// split would then depend on how many others share the call and where it
// sits among them.  The quotients are formed in every lane and the vertical
// ones replaced afterwards (a quotient under a condition would keep the
// loop scalar).
inline void tangent_decomp_lanes(const double* t, int64_t n, double* ux, double* uy, double* th, double* tz) {
    for (int64_t i0 = 0; i0 < n; i0 += 4) {
        const int64_t cnt = std::min<int64_t>(4, n - i0);
        alignas(32) double tx[4], ty[4], h[4], qx[4], qy[4];
        for (int l = 0; l < 4; ++l) {
            const int64_t i = i0 + std::min<int64_t>(l, cnt - 1);
            tx[l] = t[3 * i];
            ty[l] = t[3 * i + 1];
        }
#pragma omp simd simdlen(4)
        for (int l = 0; l < 4; ++l) {
            h[l] = std::hypot(tx[l], ty[l]);
            qx[l] = tx[l] / h[l];
            qy[l] = ty[l] / h[l];
        }
        for (int64_t l = 0; l < cnt; ++l) {
            const bool ok = h[l] > 1e-12;
            th[i0 + l] = h[l];
            ux[i0 + l] = ok ? qx[l] : 1.0;
            uy[i0 + l] = ok ? qy[l] : 0.0;
            tz[i0 + l] = t[3 * (i0 + l) + 2];
        }
    }
}

// The stencil of four lookups: region reg[l] (as a double, 0 .. 11) at
// (r1c[l], theta[l]); start pointers, row strides, plane strides and the
// two axes' weights.
struct Stencil4 {
    alignas(32) double wr[4][LANES];
    alignas(32) double wt[4][LANES];
    const cd* base[LANES];
    py::ssize_t nt[LANES];
    py::ssize_t plane[LANES];
};

inline void stencil_lanes(const GridView& G, const double* reg, const double* r1c, const double* theta,
                          Stencil4& st) {
    alignas(32) double r0[LANES], dr[LANES], t0[LANES], dt[LANES], hr[LANES], ht[LANES];
    int g[LANES];
    for (int l = 0; l < LANES; ++l) {
        g[l] = static_cast<int>(reg[l]);
        r0[l] = G.rr0[g[l]];
        dr[l] = G.rdr[g[l]];
        t0[l] = G.rth0[g[l]];
        dt[l] = G.rdth[g[l]];
        hr[l] = static_cast<double>(G.nR[g[l]] - 4);
        ht[l] = static_cast<double>(G.nTh[g[l]] - 4);
    }
    // stencil_start in lanes: floor - 1 clamped to [0, n - 4], NaN and huge
    // offsets landing inside the table
    alignas(32) double i0[LANES], j0[LANES], tr[LANES], tt[LANES];
    const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
    auto start = [&](const double* x, const double* x0, const double* dx, const double* hi, double* s0,
                     double* u) {
        const __m256d f = _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(x), _mm256_load_pd(x0)), _mm256_load_pd(dx));
        const __m256d h = _mm256_load_pd(hi);
        __m256d st = _mm256_sub_pd(_mm256_floor_pd(f), one);
        st = _mm256_blendv_pd(st, h, _mm256_cmp_pd(st, h, _CMP_GT_OQ));
        st = _mm256_blendv_pd(zero, st, _mm256_cmp_pd(st, zero, _CMP_GT_OQ));
        _mm256_store_pd(s0, st);
        _mm256_store_pd(u, _mm256_sub_pd(f, st));
    };
    for (int v = 0; v < LANES; v += 4) {
        start(r1c + v, r0 + v, dr + v, hr + v, i0 + v, tr + v);
        start(theta + v, t0 + v, dt + v, ht + v, j0 + v, tt + v);
    }
    for (int l = 0; l < LANES; ++l) {
        const py::ssize_t nt = G.nTh[g[l]];
        st.nt[l] = nt;
        st.plane[l] = G.nR[g[l]] * nt;
        st.base[l] = G.vptr[g[l]] + static_cast<py::ssize_t>(i0[l]) * nt + static_cast<py::ssize_t>(j0[l]);
    }
    lagrange4_lanes(tr, st.wr);
    lagrange4_lanes(tt, st.wt);
}

// project_field's real weights of the four surfaces: t_o . E = g * sum_s
// c[s] * surface s.  (dx, dy) is the horizontal offset from source to
// observer, rho its length; the source tangent is split (sux, suy, sth, stz).
inline void field_coeffs_lanes(double tiny, const double* dx, const double* dy, const double* rho,
                               const double* tox, const double* toy, const double* toz, const double* sux,
                               const double* suy, const double* sth, const double* stz, double (*c)[LANES]) {
    for (int v = 0; v < LANES; v += 4) {
        const __m256d r = _mm256_loadu_pd(rho + v), ux = _mm256_loadu_pd(sux + v), uy = _mm256_loadu_pd(suy + v);
        const __m256d safe = _mm256_cmp_pd(r, _mm256_set1_pd(tiny), _CMP_GT_OQ);
        const __m256d cphi = _mm256_blendv_pd(ux, _mm256_div_pd(_mm256_loadu_pd(dx + v), r), safe);
        const __m256d sphi = _mm256_blendv_pd(uy, _mm256_div_pd(_mm256_loadu_pd(dy + v), r), safe);
        const __m256d h = _mm256_loadu_pd(sth + v), z = _mm256_loadu_pd(stz + v);
        const __m256d tx = _mm256_loadu_pd(tox + v), ty = _mm256_loadu_pd(toy + v), tz = _mm256_loadu_pd(toz + v);
        const __m256d A = _mm256_mul_pd(h, _mm256_add_pd(_mm256_mul_pd(cphi, ux), _mm256_mul_pd(sphi, uy)));
        const __m256d B = _mm256_mul_pd(h, _mm256_sub_pd(_mm256_mul_pd(ux, sphi), _mm256_mul_pd(cphi, uy)));
        const __m256d ar = _mm256_add_pd(_mm256_mul_pd(tx, cphi), _mm256_mul_pd(ty, sphi));  // t_o . rho-hat
        const __m256d ap = _mm256_sub_pd(_mm256_mul_pd(ty, cphi), _mm256_mul_pd(tx, sphi));  // t_o . phi-hat
        _mm256_store_pd(c[0] + v, _mm256_sub_pd(_mm256_mul_pd(ar, z), _mm256_mul_pd(tz, A)));
        _mm256_store_pd(c[1] + v, _mm256_mul_pd(tz, z));
        _mm256_store_pd(c[2] + v, _mm256_mul_pd(ar, A));
        _mm256_store_pd(c[3] + v, _mm256_mul_pd(ap, B));
    }
}

// sum_s c[s] sum_a wr[a] sum_b wt[b] V[s, i0 + a, j0 + b] of each lane, as
// (re, im).  The weights c[s] wr[a] multiply whole stencil rows (two complex
// values per register); the column weights come last.
inline void surface_sum_lanes(const Stencil4& st, const double (*c)[LANES], double* re, double* im) {
    alignas(32) double w[4][4][LANES];
#pragma omp simd simdlen(4)
    for (int l = 0; l < LANES; ++l)
        for (int s = 0; s < 4; ++s)
            for (int a = 0; a < 4; ++a) w[s][a][l] = c[s][l] * st.wr[a][l];
    for (int l = 0; l < LANES; ++l) {
        const double* base = reinterpret_cast<const double*>(st.base[l]);
        const py::ssize_t nt2 = 2 * st.nt[l], pl2 = 2 * st.plane[l];
        __m256d lo[4], hi[4];
        for (int s = 0; s < 4; ++s) {
            const double* p = base + s * pl2;
            __m256d ws = _mm256_set1_pd(w[s][0][l]);
            lo[s] = _mm256_mul_pd(ws, _mm256_loadu_pd(p));
            hi[s] = _mm256_mul_pd(ws, _mm256_loadu_pd(p + 4));
            for (int a = 1; a < 4; ++a) {
                ws = _mm256_set1_pd(w[s][a][l]);
                lo[s] = _mm256_fmadd_pd(ws, _mm256_loadu_pd(p + a * nt2), lo[s]);
                hi[s] = _mm256_fmadd_pd(ws, _mm256_loadu_pd(p + a * nt2 + 4), hi[s]);
            }
        }
        const __m256d L = _mm256_add_pd(_mm256_add_pd(lo[0], lo[1]), _mm256_add_pd(lo[2], lo[3]));
        const __m256d H = _mm256_add_pd(_mm256_add_pd(hi[0], hi[1]), _mm256_add_pd(hi[2], hi[3]));
        const double w0 = st.wt[0][l], w1 = st.wt[1][l], w2 = st.wt[2][l], w3 = st.wt[3][l];
        const __m256d t = _mm256_fmadd_pd(H, _mm256_set_pd(w3, w3, w2, w2),
                                          _mm256_mul_pd(L, _mm256_set_pd(w1, w1, w0, w0)));
        const __m128d r = _mm_add_pd(_mm256_castpd256_pd128(t), _mm256_extractf128_pd(t, 1));
        re[l] = _mm_cvtsd_f64(r);
        im[l] = _mm_cvtsd_f64(_mm_unpackhi_pd(r, r));
    }
}

// gr + j gi = (cos ph + j sin ph) * scale of each lane.  Sine and cosine of
// one argument in one loop would be merged into a scalar sincos call, which
// has no lane form; two loops keep them four-lane.
inline void phase_lanes(const double* ph, const double* scale, double* gr, double* gi) {
#pragma omp simd simdlen(4)
    for (int l = 0; l < LANES; ++l) gr[l] = std::cos(ph[l]) * scale[l];
#pragma omp simd simdlen(4)
    for (int l = 0; l < LANES; ++l) gi[l] = std::sin(ph[l]) * scale[l];
}

// (gr + j gi) (sr + j si) of each lane, in real arithmetic; a lane whose
// product is NaN in both parts is flagged so that the caller can redo the
// pair on the scalar path, whose complex arithmetic recovers infinities.
inline bool phase_times_lanes(const double* gr, const double* gi, const double* sr, const double* si, cd* out) {
    bool redo = false;
    for (int l = 0; l < LANES; ++l) {
        const double re = gr[l] * sr[l] - gi[l] * si[l];
        const double im = gr[l] * si[l] + gi[l] * sr[l];
        reinterpret_cast<double*>(out)[2 * l] = re;  // element stores, not a block copy
        reinterpret_cast<double*>(out)[2 * l + 1] = im;
        redo |= std::isnan(re) && std::isnan(im);
    }
    return redo;
}

// Inputs of four above-ground pairs: observer point and raw tangent, source
// point and split tangent, each a pointer to four lane values.
struct PairLanes {
    const double *ox, *oy, *oz, *tox, *toy, *toz;
    const double *sx, *sy, *sz, *sux, *suy, *sth, *stz;
};

// proj_one of sixteen pairs.
inline void proj_lanes(const GridView& G, double ground_z, double k, const PairLanes& P, cd* out) {
    alignas(32) double dx[LANES], dy[LANES], rho[LANES], r1c[LANES], th[LANES], reg[LANES];
    alignas(32) double ph[LANES], inv[LANES], gr[LANES], gi[LANES];
    const double half_pi = G.half_pi, r1_max = G.r1_max, th_split = G.th_split, r_break = G.r_break,
                 r_near = G.r_near;
    const double w_th = guard_le(th_split, 0.0, half_pi), w_rb = guard_le(r_break, 0.0, r1_max),
                 w_rn = guard_le(r_near, 0.0, r1_max);
#pragma omp simd simdlen(4)
    for (int l = 0; l < LANES; ++l) {
        const double x = P.ox[l] - P.sx[l], y = P.oy[l] - P.sy[l];
        const double r = std::sqrt(x * x + y * y);
        const double hh = (P.oz[l] - ground_z) + (P.sz[l] - ground_z);
        const double r1 = std::sqrt(r * r + hh * hh);
        double t = std::atan2(hh, r);
        t = t < 0.0 ? 0.0 : (t < half_pi ? t : half_pi);  // NaN: half_pi, as std::min
        const double rc = r1 < r1_max ? r1 : r1_max;
        reg[l] = (t > th_split ? 1.0 : 0.0) + (rc <= r_break ? 0.0 : (rc > r_near ? 4.0 : 2.0));
        dx[l] = x;
        dy[l] = y;
        rho[l] = r;
        r1c[l] = rc;
        th[l] = t;
        ph[l] = -k * r1;
        inv[l] = 1.0 / r1;
    }
    const Guard guards[3] = {{th, th_split, w_th}, {r1c, r_break, w_rb}, {r1c, r_near, w_rn}};
    for (unsigned redo = near_boundary_lanes(dx, dy, guards); redo != 0; redo &= redo - 1) {
        const int l = __builtin_ctz(redo);
        const PairGeom q = pair_geom(G, ground_z, P.ox[l], P.oy[l], P.oz[l], P.sx[l], P.sy[l], P.sz[l]);
        rho[l] = q.rho;
        r1c[l] = q.r1c;
        th[l] = q.theta;
        reg[l] = q.reg;
        ph[l] = -k * q.r1;
        inv[l] = 1.0 / q.r1;
    }
    phase_lanes(ph, inv, gr, gi);
    Stencil4 st;
    stencil_lanes(G, reg, r1c, th, st);
    alignas(32) double c[4][LANES], sr[LANES], si[LANES];
    field_coeffs_lanes(G.tiny, dx, dy, rho, P.tox, P.toy, P.toz, P.sux, P.suy, P.sth, P.stz, c);
    surface_sum_lanes(st, c, sr, si);
    if (phase_times_lanes(gr, gi, sr, si, out))
        for (int l = 0; l < LANES; ++l)
            if (std::isnan(out[l].real()) && std::isnan(out[l].imag()))
                out[l] = proj_one(G, ground_z, k, P.ox[l], P.oy[l], P.oz[l], P.tox[l], P.toy[l], P.toz[l], P.sx[l],
                                  P.sy[l], P.sz[l], P.sux[l], P.suy[l], P.sth[l], P.stz[l]);
}

}  // namespace somm_proj
