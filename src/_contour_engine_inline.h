// Adaptive contour engine for Sommerfeld-type integrals, and the Bessel pair
// J0(x), J1(x)/x that its integrands evaluate.
//
// Input:  an integrand F of NC = 1 or 6 complex components, callable as
//         f(const cd& lam, cd* out); the wavenumbers k_p (real) and k_m
//         (complex, Im k_m <= 0), the node's rho and h, a Gauss rule on
//         [-1, 1], tolerance, head depth, detour factor, tail panel cap.
// Output: the NC values of int_0^inf f(lam) dlam and a ContourHealth report.
// Method: the head [0, a], a = 1.1 max(|k_p|, |k_m|), on a half-sine detour
//         above the real axis (clear of the branch points, its height held
//         to 2/rho), cut at sevenths of a and near the branch points, a
//         panel many decay lengths 1/h long in pieces doubling from its start,
//         each piece by recursive bisection of the caller's rule; the tail on the
//         real axis in panels ending at the asymptotic zeros of J0(lam rho)
//         or after 1.5/h, stopped by two consecutive quiet panels, by the cap
//         or by the evaluation budget, a tail so stopped after more than
//         seven panels extrapolated by Wynn's epsilon algorithm.  A run whose
//         pieces were judged against references larger than the value it
//         found is repeated with the references capped at that value.  A
//         node whose rho or h puts J0(lam rho) or e^{-g h} past the phase a
//         double holds, where the integrand lives, or whose wavenumber
//         scales leave the range where lam^2 is normal, is not integrated
//         (NaN, not converged).
// Accuracy: set by rtol and the rule; the report says converged only where
//         the value meets rtol (relative to its largest component), the
//         pieces' errors, the sums' rounding and the rounding of the
//         integrand's phases counted together, else whether the tail was
//         accelerated or simply cut off.  F also gives phase_kh() (see
//         Lanes).
//
// Nothing here allocates, locks or throws: every table is a fixed-size stack
// array, so a run may execute inside an OpenMP region, one run per thread.
#pragma once

#include "_branch_cut_inline.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qn_contour {

using cd = std::complex<double>;

constexpr double QN_PI = 3.141592653589793;
constexpr int QN_TAIL_KEEP = 41;  // partial sums kept for the acceleration
constexpr int MAXE = 28;          // head breakpoints: 8 fixed + 5 per mark, 4 marks
constexpr double QN_HEAD_REACH = 48.0;  // decay lengths 1/h: the first piece of a long head panel

// Largest head bisection depth an entry accepts.  The detour keeps every
// branch point at least 0.28 H >= 2.8e-7 a off the path (H >= 1e-6 a up to
// rho a = 1e6, the branch points lie at t <= a/1.1, where sin(pi t/a) >= 0.28),
// and a head panel is at most a/7 long, so about 19 halvings bring its pieces
// down to the distance of the nearest singularity; from there every level
// gains a factor 4^n on an n-node Gauss rule, and a 2-node rule reaches rtol
// 1e-16 (a 1-node rule 1e-12) within some 20 more.  Deeper levels only re-sum
// rounding noise (the round-off test and the evaluation budget below bound
// what they cost) and add a frame of nested scratch to the thread's stack.
constexpr int QN_MAX_HEAD_DEPTH = 40;

// Bisection levels below a tail panel.  A panel is at most a half period of
// J0(lam rho) or the decay length 1.5/h long, which at small h or rho is
// thousands of times the distance from the tail's start a to the branch
// points just below it; 30 halvings bring 1.5/h = 1.5e6 down to pieces of
// 1.4e-3.  The bisection is adaptive, so a panel that meets rtol at a few
// levels costs what it did; one that still misses rtol at the bottom counts
// against convergence.
constexpr int QN_TAIL_DEPTH = 30;

// Bisection stops, whatever rtol asks, once the two estimates of a piece agree
// to within the rounding of their sum: below that the difference is noise, and
// refining it doubles the cost per level without changing the value.  The
// factor covers the rounding of an ng-term rule sum and of the integrand's own
// evaluation (a few ulps each).
constexpr double QN_ROUNDOFF = 64.0 * std::numeric_limits<double>::epsilon();

// The rounding a value inherits from its pieces: a few ulps of the sum of
// |w f| over every rule application that went into it.  A value smaller than
// that over rtol (head and tail cancelling to below their own rounding) cannot
// meet rtol, whatever the pieces' error estimates say.
constexpr double QN_SUM_ROUND = 8.0 * std::numeric_limits<double>::epsilon();

// Integrand evaluations one run may spend, all of them counted (about 0.4 s of
// a six-component integrand).  A converging run at rtol 1e-12 spends a few
// thousand, a tail capped at 800 panels some 10^5; an integrand whose
// evaluation noise exceeds the round-off test, a head whose J0(lam rho)
// oscillates some 10^5 times (rho a beyond about 1e6) or a tail cap of 10^6
// panels would otherwise run for seconds to hours.  Once it is spent every
// piece keeps the rule value it has, the tail ends (and is extrapolated as at
// the cap) and the run reports that it did not converge.
constexpr long QN_EVAL_BUDGET = 1L << 21;

// Longest caller rule.  Past the budget each head panel not yet begun still
// takes one rule application, two if it is taken in pieces (at most
// 2 MAXE - 1 in all), and the piece in hand finishes its own; with rules up
// to this length that work stays below half the budget, so a run never costs
// much more than the budget itself.
constexpr int QN_MAX_RULE = 1 << 14;

// Largest lam*rho at which J0(lam rho) keeps its phase: beyond 2^52 one
// rounding of lam*rho is a radian or more.  A node whose rho times the
// smallest wavenumber scale its integrand certainly lives on (the branch
// points k_p and |Re k_m|, the decay 1/h) exceeds it cannot be integrated;
// spending the budget there would only buy noise.
constexpr double QN_MAX_PHASE = 4503599627370496.0;  // 2^52

// Wavenumber scales between which lam^2 - k^2 neither under- nor overflows
// (sqrt(DBL_MIN) = 1.5e-154, sqrt(DBL_MAX) = 1.3e154), with a margin for the
// factors beside it; and the share of the value, mark h, below which a
// branch point's stretch of the head is lost in the rounding (2^-52).
constexpr double QN_MIN_SCALE = 1e-150;
constexpr double QN_MAX_SCALE = 1e150;
constexpr double QN_MIN_SHARE = 2.220446049250313e-16;

// Highest monomial degree whose moments the rule error estimate is read
// against (the rule gain below is 2^-64 there).
constexpr int QN_MAX_RULE_DEGREE = 63;

// Rules whose gain is above this (exact to degree 8 or less: four Gauss nodes
// or fewer) are short: see SegStats::confirm.
constexpr double QN_SHORT_RULE_GAIN = 3.0 / 1023.0;  // between d = 8 (2/511) and d = 9 (2/1023)

// Passes of one run.  The pieces are judged against the head's magnitude (the
// tail) or their own (the head); where head and tail cancel, that reference
// is far above the value and rtol is met only relative to it.  Such a run is
// repeated with every reference capped at the magnitude of the value just
// found, up to this many times in all.
constexpr int QN_PASSES = 3;

struct ContourHealth {
    int head_panels;
    int tail_panels;
    bool converged;
    bool accel;
};

// Book-keeping of one run shared by all its pieces.
struct SegStats {
    long evals_left;  // evaluations still allowed (all passes together)
    double unmet;     // summed error estimates of pieces accepted short of rtol
    double worst;     // largest error estimate of a piece accepted on rtol
    double absum;     // sum of |w f| over the accepted pieces' rule applications
    double phsum;     // sum of |w f| |t| over them (t a piece's midpoint abscissa, |lam| to within the detour)
    double errsum;    // summed error estimates of the pieces accepted on rtol
    double cap;       // upper bound on every piece's and the quiet test's reference
    bool spent;       // the budget ran out: some piece kept a bare rule value
    bool confirm;     // a short rule: a segment is never accepted on its first estimate
};

inline bool qn_finite(const cd& z) {
    const double big = std::numeric_limits<double>::max();
    return std::fabs(z.real()) <= big && std::fabs(z.imag()) <= big;
}
inline double qn_norm2(double x) { return x * x; }
inline double qn_norm2(const cd& z) { return z.real() * z.real() + z.imag() * z.imag(); }
inline double qn_mag(double x) { return std::fabs(x); }
inline double qn_mag(const cd& z) {
    const double a = std::fabs(z.real()), b = std::fabs(z.imag());
    return a < b ? b : a;
}

// |z| without libm's hypot (the error tests take three per rule application):
// scaled by the larger part, so neither tiny nor huge parts lose it.
inline double qn_abs(const cd& z) {
    const double r2 = z.real() * z.real() + z.imag() * z.imag();
    if (r2 > 1e-290 && r2 < 1e290) return std::sqrt(r2);  // no part under- or overflows
    const double ax = std::fabs(z.real()), ay = std::fabs(z.imag());
    const double mx = ax < ay ? ay : ax;
    if (!(mx < std::numeric_limits<double>::infinity()) || mx == 0.0) return mx;  // inf, NaN, 0
    const double sx = ax / mx, sy = ay / mx;
    return mx * std::sqrt(sx * sx + sy * sy);
}

// Raise m to v only when v is strictly larger: a NaN never raises it.
inline void qn_raise(double& m, double v) {
    if (v > m) m = v;
}

// ---------------------------------------------------------------------------
// Lanes.  A rule application evaluates its nodes together, QN_LANES at a
// time, in split real / imaginary arrays: an integrand F provides, beside its
// call operator, lanes(lr, li, n, outr, outi), which writes component c of
// node i to outr[c * QN_LANES + i], outi[c * QN_LANES + i], and phase_kh(),
// the sum of |k| times the distance over its exponents e^{-g d},
// g = sqrt(lam^2 - k^2) (the phase g d reaches at lam = 0: qn_node_unresolved
// and qn_phase_round).  The helpers below
// are the complex product, quotient and exponential in that form, straight-line
// code a "#pragma omp simd" loop vectorises; the product is formed as the
// complex type forms it, the quotient by Smith's scaling (one reciprocal).

constexpr int QN_LANES = 32;

// on ? a : b, formed on the bits: a plain conditional lets the compiler move
// the arithmetic that feeds it behind a branch, which keeps the loop from
// vectorising (and could trap).
inline double sel_l(bool on, double a, double b) {
    uint64_t ia, ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    const uint64_t m = uint64_t(0) - static_cast<uint64_t>(on);
    const uint64_t r = (ia & m) | (ib & ~m);
    double out;
    std::memcpy(&out, &r, sizeof out);
    return out;
}

inline void cmul_l(double ar, double ai, double br, double bi, double& r, double& i) {
    r = ar * br - ai * bi;
    i = ar * bi + ai * br;
}

inline void cdiv_l(double ar, double ai, double br, double bi, double& r, double& i) {
    // Smith: with p the larger part of the divisor and q the other,
    // (ar + j ai)/(br + j bi) = (u ratio + v) / den + j s (v ratio - u) / den,
    // ratio = q/p, den = q ratio + p, (u, v, s) = (ar, ai, 1) when |br| < |bi|
    // and (ai, ar, -1) otherwise; the operands are chosen first, so the
    // arithmetic is the same on every lane.
    const bool sw = std::fabs(br) < std::fabs(bi);
    const double p = sw ? bi : br, q = sw ? br : bi;
    const double u = sw ? ar : ai, v = sw ? ai : ar, sg = sw ? 1.0 : -1.0;
    const double ratio = q / p;
    const double inv = 1.0 / (q * ratio + p);
    r = (u * ratio + v) * inv;
    i = ((v * ratio - u) * sg) * inv;
}

// sin y for a loop that also takes cos y: the compiler merges sin and cos of
// one value into a sincos, which has no vector form; sin(y + 0) is not that
// value (it differs from sin y only at y = -0, giving +0).
inline double sin_l(double y) { return std::sin(y + 0.0); }

// exp(x + jy) = e^x (cos y + j sin y).
// 1/a and 1/b from one quotient: 1/(ab) times b and times a.  In lanes a
// quotient costs several products; the operands here (the ground's
// denominators, of the size of lambda) keep |ab| far from overflow.
inline void crecip2_l(double ar, double ai, double br, double bi, double& rar, double& rai, double& rbr,
                      double& rbi) {
    double pr, pi, qr, qi;
    cmul_l(ar, ai, br, bi, pr, pi);
    cdiv_l(1.0, 0.0, pr, pi, qr, qi);
    cmul_l(br, bi, qr, qi, rar, rai);
    cmul_l(ar, ai, qr, qi, rbr, rbi);
}

// 1/a, 1/b and 1/c from one quotient, as crecip2_l.
inline void crecip3_l(double ar, double ai, double br, double bi, double cr, double ci, double& rar, double& rai,
                      double& rbr, double& rbi, double& rcr, double& rci) {
    double pr, pi, qr, qi, tr, ti, ur, ui;
    cmul_l(ar, ai, br, bi, pr, pi);  // ab
    cmul_l(pr, pi, cr, ci, qr, qi);  // abc
    cdiv_l(1.0, 0.0, qr, qi, tr, ti);
    cmul_l(pr, pi, tr, ti, rcr, rci);  // 1/c
    cmul_l(cr, ci, tr, ti, ur, ui);    // 1/(ab)
    cmul_l(br, bi, ur, ui, rar, rai);
    cmul_l(ar, ai, ur, ui, rbr, rbi);
}

inline void cexp_l(double x, double y, double& r, double& i) {
    const double ex = std::exp(x);
    r = ex * std::cos(y);
    i = ex * sin_l(y);
}

// ---------------------------------------------------------------------------
// Wrapped integrands: the head as a function of the real detour parameter t,
// the tail on the real axis.

template <int NC, class F>
struct HeadWrap {
    const F& f;
    double a;
    double H;
    HeadWrap(const F& f_, double a_, double H_) : f(f_), a(a_), H(H_) {}
    void operator()(double t, cd* out) const {
        const double arg = (t * QN_PI) / a;
        double s, c;
        ::sincos(arg, &s, &c);  // glibc: the same values as sin and cos, one reduction
        const cd lam(t, H * s);
        const cd dl(1.0, ((QN_PI / a) * H) * c);
        f(lam, out);
        for (int i = 0; i < NC; ++i) out[i] = out[i] * dl;
    }
    void lanes(const double* t, int n, double* outr, double* outi) const {
        double lr[QN_LANES], li[QN_LANES], dr[QN_LANES], di[QN_LANES];
        const double g = (QN_PI / a) * H;
#pragma omp simd
        for (int i = 0; i < n; ++i) {
            const double arg = (t[i] * QN_PI) / a;
            lr[i] = t[i];
            li[i] = H * sin_l(arg);
            dr[i] = 1.0;
            di[i] = g * std::cos(arg);
        }
        f.lanes(lr, li, n, outr, outi);
        for (int c = 0; c < NC; ++c) {
            double* pr = outr + c * QN_LANES;
            double* pi = outi + c * QN_LANES;
#pragma omp simd
            for (int i = 0; i < n; ++i) {
                double r, im;
                cmul_l(pr[i], pi[i], dr[i], di[i], r, im);
                pr[i] = r;
                pi[i] = im;
            }
        }
    }
};

template <int NC, class F>
struct TailWrap {
    const F& f;
    explicit TailWrap(const F& f_) : f(f_) {}
    void operator()(double z, cd* out) const { f(cd(z, 0.0), out); }
    void lanes(const double* z, int n, double* outr, double* outi) const {
        double li[QN_LANES];
        for (int i = 0; i < n; ++i) li[i] = 0.0;
        f.lanes(z, li, n, outr, outi);
    }
};

// ---------------------------------------------------------------------------
// Panel quadrature.

// The rule's nodes go to the integrand QN_LANES at a time; the weighted sum
// runs over the nodes in their order, as one node at a time would.
template <int NC, class G, bool ABS>
inline void gauss_segment_sum(const G& g, double z0, double z1, const double* gx, const double* gw, int ng,
                              cd* out, double& absum) {
    const double mid = 0.5 * (z0 + z1);
    const double half = 0.5 * (z1 - z0);
    double sr[NC], si[NC], ab[NC];
    for (int c = 0; c < NC; ++c) sr[c] = si[c] = ab[c] = 0.0;
    double t[QN_LANES], fr[NC * QN_LANES], fi[NC * QN_LANES];
    for (int base = 0; base < ng; base += QN_LANES) {
        const int n = (ng - base < QN_LANES) ? ng - base : QN_LANES;
        for (int i = 0; i < n; ++i) t[i] = mid + half * gx[base + i];
        g.lanes(t, n, fr, fi);
        // Node by node, all components at once: each component's sum keeps
        // its order, and the components' chains of additions run side by side.
        for (int i = 0; i < n; ++i) {
            const double w = half * gw[base + i];
            const double aw = std::fabs(w);
            for (int c = 0; c < NC; ++c) {
                const double pr = fr[c * QN_LANES + i], pi = fi[c * QN_LANES + i];
                sr[c] += w * pr;
                si[c] += w * pi;
                if (ABS) ab[c] += aw * (std::fabs(pr) + std::fabs(pi));
            }
        }
    }
    absum = 0.0;
    for (int c = 0; c < NC; ++c) {
        out[c] = cd(sr[c], si[c]);
        qn_raise(absum, ab[c]);
    }
}

template <int NC, class G>
inline void gauss_segment(const G& g, double z0, double z1, const double* gx, const double* gw, int ng,
                          cd* out) {
    double unused;
    gauss_segment_sum<NC, G, false>(g, z0, z1, gx, gw, ng, out, unused);
}

// The same, with the largest over the components of sum |w_i| (|Re f| + |Im f|),
// the magnitude the rounding of the sum is measured against.
template <int NC, class G>
inline void gauss_segment(const G& g, double z0, double z1, const double* gx, const double* gw, int ng,
                          cd* out, double& absum) {
    gauss_segment_sum<NC, G, true>(g, z0, z1, gx, gw, ng, out, absum);
}

// Recursive bisection; each half inherits its own rule value from the parent
// level as its "whole", so a level costs two rule applications.  A piece is
// accepted when its two estimates agree to rtol of its reference (its own
// magnitude or ref, whichever is larger, at most st.cap); it is also accepted,
// short of rtol, when they agree to the rounding of the sum or when the depth
// is spent, and its error estimate then goes into st.unmet.  Once the run's
// evaluation budget is spent a piece keeps the rule value it has (st.spent).
template <int NC, class G>
void adaptive_segment(const G& g, double z0, double z1, double rtol, int depth, const double* gx,
                      const double* gw, int ng, const cd* whole, double ref, cd* out, SegStats& st) {
    cd wh[NC];
    const bool top = whole == nullptr;
    if (top) {
        gauss_segment<NC>(g, z0, z1, gx, gw, ng, wh);
        st.evals_left -= ng;
        whole = wh;
    }
    if (st.evals_left <= 0) {
        for (int c = 0; c < NC; ++c) out[c] = whole[c];
        st.spent = true;
        return;
    }
    const double mid = 0.5 * (z0 + z1);
    cd left[NC], right[NC], better[NC];
    double abl, abr;
    gauss_segment<NC>(g, z0, mid, gx, gw, ng, left, abl);
    gauss_segment<NC>(g, mid, z1, gx, gw, ng, right, abr);
    // sum |w f| |t| of the two halves, each weighted at its midpoint (within
    // a factor 2 of the node by node sum, at no cost in the rule's loop).
    const double ph = abl * std::fabs(0.5 * (z0 + mid)) + abr * std::fabs(0.5 * (mid + z1));
    st.evals_left -= 2L * ng;
    double err = 0.0, bmax = 0.0;
    for (int c = 0; c < NC; ++c) {
        better[c] = left[c] + right[c];
        qn_raise(err, qn_abs(better[c] - whole[c]));
        qn_raise(bmax, qn_abs(better[c]));
    }
    double raw = bmax;
    qn_raise(raw, ref);
    const double scale = raw > st.cap ? st.cap : raw;
    double floor_scale = scale;
    qn_raise(floor_scale, 1e-300);
    // A short rule can agree with itself over a piece and its halves while
    // both are off (a lobe of J0 under three nodes: 4e-6 apart, 2.5e-5 off):
    // its first estimate of a segment is not trusted, the halves must agree
    // with their own halves.
    if (err <= rtol * floor_scale && !(st.confirm && top && depth > 0)) {
        for (int c = 0; c < NC; ++c) out[c] = better[c];
        qn_raise(st.worst, err);
        st.errsum += err;
        st.absum += abl + abr;
        st.phsum += ph;
        return;
    }
    // The rounding is that of the sum itself, whatever the cap on the tolerance.
    double noise = raw;
    qn_raise(noise, abl + abr);
    const bool roundoff = err <= QN_ROUNDOFF * noise;
    if (depth <= 0 || roundoff) {
        for (int c = 0; c < NC; ++c) out[c] = better[c];
        st.unmet += err;
        st.absum += abl + abr;
        st.phsum += ph;
        return;
    }
    cd la[NC], rb[NC];
    adaptive_segment<NC>(g, z0, mid, rtol, depth - 1, gx, gw, ng, left, ref, la, st);
    adaptive_segment<NC>(g, mid, z1, rtol, depth - 1, gx, gw, ng, right, ref, rb, st);
    for (int c = 0; c < NC; ++c) out[c] = la[c] + rb[c];
}

// ---------------------------------------------------------------------------
// Wynn's epsilon algorithm on n partial sums (oldest first), all components on
// one table; only the even columns estimate the limit.

template <int NC>
void wynn_epsilon(const cd* s, int n, cd* best) {
    for (int c = 0; c < NC; ++c) best[c] = s[(n - 1) * NC + c];
    // When the newest two entries of a column agree exactly (a component
    // identically zero, partial sums frozen by rounding, or a table that has
    // converged to the last bit) the rhombus rule would divide by the clamped
    // 1e-300 and return about 1e300 as a finite "limit".  Such a component
    // has converged: from an even column it takes the newer of the two equal
    // estimates, from an odd one it keeps the estimate it already has, and it
    // leaves the table (and the acceptance test of the others).  Only the
    // newest pair decides: an older repeated sum (a zero term) is a
    // singular entry of the table the rhombus rule passes through, not a limit.
    // Its clamped difference stands for infinity (1/d about 1e300), and so
    // does an entry that size in an even column: that one is not taken.
    //
    // Rounding ends a component too: where two successive even-column
    // estimates agree to a few ulps of the partial sums (sums that have
    // settled into a rounding cycle, or an extrapolation that has converged)
    // the columns beyond only amplify the rounding, so the newer estimate
    // stands.  And an estimate far outside the partial sums' range (more than
    // QN_WYNN_REACH spans of the kept sums from the newest one) is no limit of
    // them: the component keeps its newest partial sum.
    constexpr double QN_WYNN_ULPS = 16.0 * std::numeric_limits<double>::epsilon();
    constexpr double QN_WYNN_REACH = 64.0;
    bool done[NC];
    double smag[NC], span[NC];
    cd last_est[NC];
    for (int c = 0; c < NC; ++c) {
        done[c] = false;
        smag[c] = span[c] = 0.0;
        last_est[c] = best[c];
        for (int i = 0; i < n; ++i) {
            qn_raise(smag[c], qn_abs(s[i * NC + c]));
            qn_raise(span[c], qn_abs(s[i * NC + c] - best[c]));
        }
    }
    cd prev[QN_TAIL_KEEP * NC], cur[QN_TAIL_KEEP * NC], nxt[QN_TAIL_KEEP * NC];
    for (int i = 0; i < n * NC; ++i) {
        prev[i] = cd(0.0, 0.0);
        cur[i] = s[i];
    }
    int m = n;
    for (int k = 1; m > 1; ++k) {
        for (int c = 0; c < NC; ++c) {
            if (done[c]) continue;
            if (std::abs(cur[(m - 1) * NC + c] - cur[(m - 2) * NC + c]) < 1e-300) {
                if ((k - 1) % 2 == 0 && qn_mag(cur[(m - 1) * NC + c]) < 1e299) best[c] = cur[(m - 1) * NC + c];
                done[c] = true;
            }
        }
        for (int i = 0; i + 1 < m; ++i) {
            for (int c = 0; c < NC; ++c) {
                cd d = cur[(i + 1) * NC + c] - cur[i * NC + c];
                if (std::abs(d) < 1e-300) d = cd(1e-300, 0.0);
                nxt[i * NC + c] = prev[(i + 1) * NC + c] + 1.0 / d;
            }
        }
        for (int i = 0; i < m * NC; ++i) prev[i] = cur[i];
        for (int i = 0; i < (m - 1) * NC; ++i) cur[i] = nxt[i];
        m = m - 1;
        if (k % 2 == 0) {
            const cd* newest = cur + (m - 1) * NC;
            bool ok = true;
            for (int c = 0; c < NC; ++c)
                if (!done[c] && !(qn_finite(newest[c]) && qn_mag(newest[c]) < 1e299)) ok = false;
            if (ok)
                for (int c = 0; c < NC; ++c) {
                    if (done[c]) continue;
                    best[c] = newest[c];
                    if (qn_abs(newest[c] - last_est[c]) <= QN_WYNN_ULPS * smag[c]) done[c] = true;
                    last_est[c] = newest[c];
                }
        }
    }
    for (int c = 0; c < NC; ++c) {
        const cd newest = s[(n - 1) * NC + c];
        if (!(qn_abs(best[c] - newest) <= QN_WYNN_REACH * span[c] + QN_WYNN_ULPS * smag[c])) best[c] = newest;
    }
}

// ---------------------------------------------------------------------------
// Head: 0 .. a on the half-sine detour.

// Insertion sort of the head's breakpoints: a NaN breakpoint (NaN
// wavenumber) stays where it is instead of breaking the ordering a library
// sort relies on.
inline void qn_sort_breaks(double* e, int ne) {
    for (int i = 1; i < ne; ++i) {
        const double v = e[i];
        int j = i;
        while (j > 0 && e[j - 1] > v) {
            e[j] = e[j - 1];
            --j;
        }
        e[j] = v;
    }
}

template <int NC, class F>
int head_contour(const F& f, double a, double rho, double decay_h, const double* marks, int nmarks, double rtol,
                 int depth, double detour, const double* gx, const double* gw, int ng, cd* out, SegStats& st) {
    // The floor keeps the path off the branch points; beyond rho a = 1e6 it
    // shrinks like 1/rho, since J0(lam rho) grows like e^{Im lam rho} on the
    // detour and a floor of 1e-6 a would cancel the head's digits away
    // (e^{1e-6 a rho}).
    // The height itself is held to 2/rho: on the detour J0(lam rho) is of
    // size e^{H rho}, and the head's pieces, that large, cancel to a value of
    // size one, losing e^{H rho} of its digits (e^40 at detour 40, all of
    // them).  So a detour factor beyond 2 acts as 2.
    const double floor_h = std::min(1e-6 * a, 1.0 / rho);
    const double lift = std::min(detour, 2.0) / std::max(rho, 1e-12);
    const double H = std::max(floor_h, std::min(0.35 * a, lift));
    const HeadWrap<NC, F> g(f, a, H);

    constexpr double ws[5] = {1.0, 0.85, 1.15, 0.6, 1.4};
    double e[MAXE];
    int ne = 0;
    e[ne++] = 0.0;
    e[ne++] = a;
    for (int k = 1; k <= 6; ++k) e[ne++] = (a * k) / 7.0;
    if (nmarks > 4) nmarks = 4;
    for (int m = 0; m < nmarks; ++m)
        for (int j = 0; j < 5; ++j) {
            const double v = marks[m] * ws[j];
            if (0.0 < v && v < a) e[ne++] = v;
        }
    qn_sort_breaks(e, ne);
    int nu = 0;
    for (int i = 0; i < ne; ++i)
        if (nu == 0 || !(e[i] == e[nu - 1])) e[nu++] = e[i];
    ne = nu;
    // A panel many decay lengths long (a far above 1/h, as with k_p = 1e10 on
    // an integrand of k_m) puts its first rule node where e^{-g h} has already
    // underflowed: every estimate is zero and the panel "converges" on nothing.
    // Beyond lam ~ |k| the integrand falls by e^{-48} within r = QN_HEAD_REACH / h
    // of a panel's start, but below it, where g ~ |k| + lam^2/(2|k|) hardly
    // grows, it lives on sqrt(|k|/h), |k| the integrand's own wavenumber and
    // not the larger one that sets a: k_m = 0.031 - 1j at h = 300 and k_p = 1e4
    // put an e^{-150 lam^2} lobe 0.5 wide at the start of a panel 1571 long,
    // beyond its first piece of r = 0.16 and out of reach of the rest's nodes.
    // So such a panel is taken in pieces whose distances from its start
    // double, 0 .. r, r .. 2r, 2r .. 4r, ..., each seeing the scale of its own
    // size, until a piece sees nothing but zeros (the integrand has underflowed
    // over a whole doubling, or already over the first piece): the rest of
    // the panel, where it stays zero, is then one piece.  So it is too once a
    // piece is not finite (the run cannot converge, more pieces would not
    // mend it) or the budget is spent (a spent run adds at most one rule
    // application per panel).
    double reach = 0.0;
    if (decay_h > 0.0 && std::isfinite(decay_h)) reach = QN_HEAD_REACH / decay_h;

    for (int c = 0; c < NC; ++c) out[c] = cd(0.0, 0.0);
    cd part[NC];
    int pieces = 0;
    for (int i = 0; i + 1 < ne; ++i) {
        const double z0 = e[i], len = e[i + 1] - e[i];
        if (!(reach > 0.0) || !(len > 2.0 * reach)) {
            adaptive_segment<NC>(g, z0, e[i + 1], rtol, depth, gx, gw, ng, nullptr, 0.0, part, st);
            for (int c = 0; c < NC; ++c) out[c] += part[c];
            ++pieces;
            continue;
        }
        // 64 doublings from r reach past any panel but absurd ones; the last
        // piece ends at the panel's end.
        double lo = z0, dlo = 0.0;
        bool stop = false;
        for (int j = 0; lo < e[i + 1]; ++j) {
            const double dhi = j == 0 ? reach : 2.0 * dlo;
            const bool more = j == 0 || (!stop && j <= 64 && dhi < len && st.evals_left > 0);
            const double hi = more ? z0 + dhi : e[i + 1];
            const double abs_before = st.absum;
            adaptive_segment<NC>(g, lo, hi, rtol, depth, gx, gw, ng, nullptr, 0.0, part, st);
            bool nil = st.absum == abs_before, bad = false;
            for (int c = 0; c < NC; ++c) {
                nil = nil && part[c] == cd(0.0, 0.0);
                bad = bad || !qn_finite(part[c]);
                out[c] += part[c];
            }
            stop = nil || bad;
            ++pieces;
            lo = hi;
            dlo = dhi;
        }
    }
    return pieces;
}

// ---------------------------------------------------------------------------
// Tail: a .. inf on the real axis.

// Whether [z0, z1] reaches a quarter period lat/4 away from every zero
// off + n lat of the lattice (where |J0| is near its lobe's amplitude).
inline bool qn_off_zero(double z0, double z1, double off, double lat) {
    const double u0 = (z0 - off) / lat, d = (z1 - z0) / lat;
    if (!(d < 0.5)) return true;
    const double f0 = u0 - std::floor(u0);
    return (f0 <= 0.75 && f0 + d >= 0.25) || f0 + d >= 1.25;
}

// One tail panel [z0, z1].  A panel many times longer than its distance z0
// from the origin (the first panel at small h or rho: 1.5/h = 1.5e6 after
// a = 2.2) has its first rule nodes a fraction of its length in, beyond the
// integrand's variation near the branch points just below z0; both estimates
// of the bisection miss that part alike and agree.  Such a panel is taken in
// pieces that double from z0 (z0 .. 2 z0, 2 z0 .. 4 z0, ...), each its own
// adaptive segment, so that every scale from z0 up is seen.
template <int NC, class G>
void tail_panel(const G& g, double z0, double z1, double rtol, const double* gx, const double* gw, int ng,
                double ref, cd* out, SegStats& st) {
    if (!(z0 > 0.0) || !(z1 - z0 > 2.0 * z0)) {
        adaptive_segment<NC>(g, z0, z1, rtol, QN_TAIL_DEPTH, gx, gw, ng, nullptr, ref, out, st);
        return;
    }
    cd part[NC];
    for (int c = 0; c < NC; ++c) out[c] = cd(0.0, 0.0);
    double lo = z0;
    for (int j = 0; lo < z1; ++j) {
        // 64 doublings reach past any panel a double can hold from z0 > 0
        // down to 1e-300; the last piece ends at z1 in any case.
        const double hi = (j < 64 && 2.0 * lo < z1) ? 2.0 * lo : z1;
        adaptive_segment<NC>(g, lo, hi, rtol, QN_TAIL_DEPTH, gx, gw, ng, nullptr, ref, part, st);
        for (int c = 0; c < NC; ++c) out[c] += part[c];
        lo = hi;
    }
}

template <int NC, class F>
void tail_below(const F& f, double a, double rho, double h, const cd* ref, double rtol, const double* gx,
                const double* gw, int ng, int max_panels, cd* out, int* parts_out, bool* converged_out,
                bool* accel_out, SegStats& st) {
    const double big = std::numeric_limits<double>::max();
    const double inf = std::numeric_limits<double>::infinity();
    // Without decay (h = 0) a panel ends at the zeros of J0(lam rho) alone:
    // a fixed length shorter than the half period pi/rho would let two panels
    // around one zero look quiet (rho a below about 3e-4 stopped the tail at
    // the first zero), and the partial sums the acceleration takes would not
    // be those of the half periods.  With rho = 0 as well nothing oscillates
    // and the fixed length stays.
    double dl_decay = (h > 0.0 && 1.5 / h <= big) ? 1.5 / h : std::max(10.0 * a, 1.0);
    if (!(h > 0.0) && rho > 0.0) dl_decay = inf;
    double lat = inf, off = 0.0;
    if (rho > 0.0) {
        lat = QN_PI / rho;
        off = -0.7853981633974483 / rho;
    }
    double ref_scale = 0.0;
    if (ref != nullptr)
        for (int c = 0; c < NC; ++c) qn_raise(ref_scale, std::abs(ref[c]));

    cd acc[NC], contrib[NC];
    cd ring[QN_TAIL_KEEP * NC];
    for (int c = 0; c < NC; ++c) acc[c] = cd(0.0, 0.0);
    for (int i = 0; i < QN_TAIL_KEEP * NC; ++i) ring[i] = cd(0.0, 0.0);
    double z = a;
    int parts = 0, quiet = 0;
    bool converged = false;
    const TailWrap<NC, F> g(f);

    // The budget ends the tail as the cap does (no new panel once it is spent).
    while (parts < max_panels && st.evals_left > 0) {
        double nz = inf;
        if (lat < inf) {
            const double n = std::floor((z - off) / lat + 1e-9) + 1.0;
            nz = off + n * lat;
            // Beyond rho*lam of about 3e7 the 1e-9 nudge is lost to rounding
            // and the "next" zero can be z itself: a zero-length panel would
            // count as quiet without advancing.  Step to the following zero;
            // a lattice finer than the rounding of z leaves the decay length
            // to end the panel.
            if (!(nz > z)) {
                nz = off + (n + 1.0) * lat;
                if (!(nz > z)) nz = inf;
            }
        }
        double znext = std::min(z + dl_decay, nz);
        // Neither a decay length nor a zero ahead (h = 0 and a lattice finer
        // than the rounding of z): the fixed length ends the panel.
        if (!(znext < inf)) znext = z + std::max(10.0 * a, 1.0);
        const double abs_before = st.absum;
        tail_panel<NC>(g, z, znext, rtol, gx, gw, ng, ref_scale, contrib, st);
        for (int c = 0; c < NC; ++c) acc[c] += contrib[c];
        const int slot = parts % QN_TAIL_KEEP;
        for (int c = 0; c < NC; ++c) ring[slot * NC + c] = acc[c];
        parts = parts + 1;
        double cmax = 0.0, smax = 0.0;
        for (int c = 0; c < NC; ++c) {
            qn_raise(cmax, qn_abs(contrib[c]));
            qn_raise(smax, qn_abs(acc[c]));
        }
        // A panel shorter than the half period of J0(lam rho) may straddle a
        // zero, where its signed integral nearly cancels while the integrand
        // is not small; there the panel's size is that of |f| (the sum of
        // |w f| over its rule applications), so that only an integrand small
        // over the whole panel makes it quiet.
        if (znext - z < lat) qn_raise(cmax, st.absum - abs_before);
        double lim = ref_scale;
        qn_raise(lim, smax);
        if (lim > st.cap) lim = st.cap;
        qn_raise(lim, 1e-300);
        // Near a zero of J0(lam rho) the integrand is small whatever its
        // envelope: a panel that lies wholly within a quarter period of a zero
        // says nothing about what follows, so while quiet it neither counts
        // nor resets the quiet run.
        const bool clear = !(lat < inf) || qn_off_zero(z, znext, off, lat);
        if (cmax == 0.0 || cmax < rtol * lim) {
            if (!clear) {
                z = znext;
                continue;
            }
            quiet = quiet + 1;
            // The quiet panels' contributions stand for what the tail leaves out.
            qn_raise(st.worst, cmax);
            if (quiet >= 2) {
                converged = true;
                break;
            }
        } else {
            quiet = 0;
        }
        z = znext;
    }

    bool accel = false;
    if (!converged && parts > 7) {
        const int keep = parts < QN_TAIL_KEEP ? parts : QN_TAIL_KEEP;
        cd hist[QN_TAIL_KEEP * NC];
        for (int i = 0; i < keep; ++i) {
            const int slot = (parts - keep + i) % QN_TAIL_KEEP;
            for (int c = 0; c < NC; ++c) hist[i * NC + c] = ring[slot * NC + c];
        }
        wynn_epsilon<NC>(hist, keep, acc);
        accel = true;
    }
    for (int c = 0; c < NC; ++c) out[c] = acc[c];
    *parts_out = parts;
    *converged_out = converged;
    *accel_out = accel;
}

// ---------------------------------------------------------------------------
// One run: head plus tail.

// What remains of a piece's error estimate |left + right - whole| in the
// value it keeps (left + right): for a rule exact on polynomials of degree
// d, halving a smooth piece divides the rule's error by 2^(d+1), so the
// error of the halves' sum is the estimate over 2^(d+1) - 1.  Pieces not
// yet in that regime keep more (a one-node sweep came within 0.86 rtol, a
// two-node one reached 1.02 rtol with the bare ratio), so twice the ratio
// is counted, at most the whole estimate: 2/3 for the midpoint rule, 2/15
// for two Gauss nodes, 2^-31 for sixteen.  d is read off the rule as given:
// the largest degree up to which every moment sum w_i x_i^k equals the
// integral of x^k over [-1, 1] to 1e-12 of sum |w_i x_i^k|; a rule that is
// not even exact on constants gets 1.
inline double qn_rule_gain(const double* gx, const double* gw, int ng) {
    const int kmax = std::min(QN_MAX_RULE_DEGREE, 2 * std::max(ng, 0));
    double mom[QN_MAX_RULE_DEGREE + 1], mag[QN_MAX_RULE_DEGREE + 1];
    for (int k = 0; k <= kmax; ++k) mom[k] = mag[k] = 0.0;
    for (int i = 0; i < ng; ++i) {
        double p = gw[i];
        for (int k = 0; k <= kmax; ++k) {
            mom[k] += p;
            mag[k] += std::fabs(p);
            p *= gx[i];
        }
    }
    int d = -1;
    for (int k = 0; k <= kmax; ++k) {
        const double exact = (k % 2 == 0) ? 2.0 / (k + 1) : 0.0;
        if (!(std::fabs(mom[k] - exact) <= 1e-12 * mag[k])) break;
        d = k;
    }
    if (d <= 0) return 1.0;
    return std::min(1.0, 2.0 / (std::ldexp(1.0, d + 1) - 1.0));
}

// Whether the node cannot be integrated, its run only spending the budget or
// returning a value without digits:
// - the wavenumbers put the detour beyond QN_MAX_SCALE, where lam^2
//   overflows;
// - every scale the integrand lives on, the detour's a and the decay 1/h
//   (at h = 0 the oscillation's 1/rho), lies below QN_MIN_SCALE, where lam^2
//   and k^2 underflow (h = 1e300 with subnormal wavenumbers gave 1e-280,
//   converged, for a value of 1e-300);
// - the integrand's exponents reach a phase past QN_MAX_PHASE (kh, their
//   sum of |k| times the distance: e^{-g h} at lam = 0);
// - rho puts J0(lam rho) past QN_MAX_PHASE at the smallest such scale or at
//   1/h.  Those scales are the branch-point marks k_p and |Re k_m| and the
//   detour's reach |k_m| (k_m = -1j has no mark), leaving out one below
//   QN_MIN_SCALE whose stretch of the head is a share of the value below a
//   rounding (scale*h under 2^-52: a subnormal k_p beside 1/h = 1 let
//   rho = 1e300 spend the budget).  Without any (all zero at h = 0) nothing
//   is certain here.
inline bool qn_node_unresolved(double k_p, const cd& k_m, double rho, double h, double kh) {
    const double inf = std::numeric_limits<double>::infinity();
    const double a = std::max(std::fabs(k_p), std::abs(k_m));
    if (!(a <= QN_MAX_SCALE)) return true;
    const double decay = h > 0.0 ? 1.0 / h : (rho > 0.0 ? 1.0 / rho : inf);
    if (std::max(a, decay) < QN_MIN_SCALE) return true;
    if (!(kh <= QN_MAX_PHASE)) return true;
    double lo = inf;
    const auto count = [&](double s) {
        if (s > 0.0 && (s >= QN_MIN_SCALE || s * h >= QN_MIN_SHARE) && s < lo) lo = s;
    };
    count(k_p);
    count(std::fabs(k_m.real()));
    count(std::abs(k_m));
    double lam_s = lo;
    if (h > 0.0 && 1.0 / h < lam_s) lam_s = 1.0 / h;
    if (!(lam_s < inf) || !(rho > 0.0)) return false;
    return !(rho * lam_s <= QN_MAX_PHASE);
}

// The rounding of the integrand's phases.  J0(lam rho) and e^{-g h} are
// formed from lam rho and g h, each good to an ulp of itself, so at a node
// the integrand is off by about eps (|lam| rho + |g| h) of itself, with
// |g| <= |lam| + |k| (g^2 = lam^2 - k^2): with kh = f.phase_kh() summed as
// the value's own rounding is, over every rule application,
// eps ((rho + h) sum |w f| |lam| + kh sum |w f|).  Beyond rtol of the value the pieces agree with each
// other on the rounded phases, not on the integral (rho = 0, h = 1e14,
// k = 2 - 1e-20j: 1.4 % off, converged, at rtol 1e-8; h = 1e5 came within
// 0.3 eps k h).
inline double qn_phase_round(const SegStats& st, double kh, double rho, double h) {
    return std::numeric_limits<double>::epsilon() * ((rho + h) * st.phsum + kh * st.absum);
}

// gain is qn_rule_gain(gx, gw, ng): a property of the rule alone, so a caller
// running many nodes on one rule computes it once.
template <int NC, class F>
ContourHealth run_contour(const F& f, double k_p, const cd& k_m, double rho, double h, double rtol, int depth,
                          double detour, const double* gx, const double* gw, int ng, double gain, int max_panels,
                          cd* out) {
    const double a = 1.1 * std::max(std::fabs(k_p), std::abs(k_m));
    const double marks[2] = {k_p, std::fabs(k_m.real())};
    cd head[NC], tail[NC];
    ContourHealth hh;
    if (qn_node_unresolved(k_p, k_m, rho, h, f.phase_kh())) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        for (int c = 0; c < NC; ++c) out[c] = cd(nan, nan);
        hh.head_panels = hh.tail_panels = 0;
        hh.converged = hh.accel = false;
        return hh;
    }
    SegStats st{QN_EVAL_BUDGET, 0.0, 0.0, 0.0, 0.0, 0.0, std::numeric_limits<double>::infinity(), false,
                gain > QN_SHORT_RULE_GAIN};
    // Converged means the value meets rtol: the tail stopped on its quiet
    // panels, every value is finite, no piece was left short by the budget,
    // the pieces accepted short of rtol (round-off, depth) add up to an error
    // within rtol of it, its rounding is, and so is every piece's error
    // estimate, the quiet panels' size and the error left in the pieces
    // accepted on rtol, all of them together (their estimates times the
    // rule's gain: many pieces each within rtol may add up beyond it, as with
    // a rule of one or two nodes).  Where only the last two fail (the
    // references were larger than the value) the run is repeated with them
    // capped at the value's magnitude.
    //
    // A repeated pass keeps the head when every head piece's error estimate
    // is already within rtol of the new cap: each of its accept-or-bisect
    // decisions then comes out the same, and so would every value.
    SegStats head_st = st;
    for (int pass = 0;; ++pass) {
        if (pass == 0 || !(head_st.worst <= rtol * st.cap)) {
            st.unmet = st.worst = st.absum = st.phsum = st.errsum = 0.0;
            st.spent = false;
            hh.head_panels = head_contour<NC>(f, a, rho, h, marks, 2, rtol, depth, detour, gx, gw, ng, head, st);
            head_st = st;
        } else {
            st.unmet = head_st.unmet;
            st.worst = head_st.worst;
            st.absum = head_st.absum;
            st.phsum = head_st.phsum;
            st.errsum = head_st.errsum;
            st.spent = head_st.spent;
        }
        tail_below<NC>(f, a, rho, h, head, rtol, gx, gw, ng, max_panels, tail, &hh.tail_panels, &hh.converged,
                       &hh.accel, st);
        double vmax = 0.0;
        bool finite = true;
        for (int c = 0; c < NC; ++c) {
            out[c] = head[c] + tail[c];
            finite = finite && qn_finite(out[c]);
            qn_raise(vmax, std::abs(out[c]));
        }
        const double tol = rtol * vmax;
        if (!finite || st.spent || !(st.unmet <= tol) || !(QN_SUM_ROUND * st.absum <= tol)) hh.converged = false;
        if (!hh.converged || (st.worst <= tol && gain * st.errsum <= tol)) {
            // The phases' rounding is judged on the run as it ended: no pass
            // would change it, and the values stay those of the passes.
            if (!(qn_phase_round(st, f.phase_kh(), rho, h) <= tol)) hh.converged = false;
            break;
        }
        hh.converged = false;
        if (pass + 1 >= QN_PASSES || !(vmax < st.cap)) break;
        st.cap = vmax;
    }
    return hh;
}

// ---------------------------------------------------------------------------
// J0(x) and J1(x)/x at real or complex x: two-term series for |x| < 1e-6,
// ascending series for |x| < 8, Miller's normalised downward recurrence for
// |x| < 25, Hankel's P/Q asymptotics beyond.  Near double precision except in
// the recurrence band close to the imaginary axis, where the normalisation
// J0 + 2 sum J_2k = 1 cancels between terms of size e^|Im x| (up to 2.2e-6
// relative at |x| = 25).

constexpr double QN_INV[82] = {
    0.0,       1.0 / 1,  1.0 / 2,  1.0 / 3,  1.0 / 4,  1.0 / 5,  1.0 / 6,  1.0 / 7,  1.0 / 8,  1.0 / 9,
    1.0 / 10,  1.0 / 11, 1.0 / 12, 1.0 / 13, 1.0 / 14, 1.0 / 15, 1.0 / 16, 1.0 / 17, 1.0 / 18, 1.0 / 19,
    1.0 / 20,  1.0 / 21, 1.0 / 22, 1.0 / 23, 1.0 / 24, 1.0 / 25, 1.0 / 26, 1.0 / 27, 1.0 / 28, 1.0 / 29,
    1.0 / 30,  1.0 / 31, 1.0 / 32, 1.0 / 33, 1.0 / 34, 1.0 / 35, 1.0 / 36, 1.0 / 37, 1.0 / 38, 1.0 / 39,
    1.0 / 40,  1.0 / 41, 1.0 / 42, 1.0 / 43, 1.0 / 44, 1.0 / 45, 1.0 / 46, 1.0 / 47, 1.0 / 48, 1.0 / 49,
    1.0 / 50,  1.0 / 51, 1.0 / 52, 1.0 / 53, 1.0 / 54, 1.0 / 55, 1.0 / 56, 1.0 / 57, 1.0 / 58, 1.0 / 59,
    1.0 / 60,  1.0 / 61, 1.0 / 62, 1.0 / 63, 1.0 / 64, 1.0 / 65, 1.0 / 66, 1.0 / 67, 1.0 / 68, 1.0 / 69,
    1.0 / 70,  1.0 / 71, 1.0 / 72, 1.0 / 73, 1.0 / 74, 1.0 / 75, 1.0 / 76, 1.0 / 77, 1.0 / 78, 1.0 / 79,
    1.0 / 80,  1.0 / 81};

template <class T>
inline void qn_bessel_series(const T& z, T& j0, T& j1) {
    const T w = (z * z) * (-0.25);
    T t0 = 1.0, t1 = 0.5, s0 = 1.0, s1 = 0.5;
    double p0 = 1.0, p1 = 0.25, rm = 1.0;
    for (int m = 1; m <= 79; ++m) {
        t0 = t0 * (w * (rm * rm));
        t1 = t1 * (w * (rm * QN_INV[m + 1]));
        const double n0 = qn_norm2(t0), n1 = qn_norm2(t1);
        qn_raise(p0, n0);
        qn_raise(p1, n1);
        s0 += t0;
        s1 += t1;
        if (n0 <= 1e-38 * p0 && n1 <= 1e-38 * p1) break;
        rm = QN_INV[m + 1];
    }
    j0 = s0;
    j1 = z * s1;
}

template <class T>
inline void qn_bessel_miller(const T& z, double az, T& j0, T& j1) {
    const int M = 2 * static_cast<int>(16.0 + 0.75 * az);
    const T inv2z = 2.0 / z;
    T fn = 1e-280, fp1 = 0.0, s = 0.0, j0v = 0.0, j1v = 0.0;
    for (int n = M; n >= 1; --n) {
        if (n % 2 == 0) s += 2.0 * fn;
        const T fm1 = (static_cast<double>(n) * inv2z) * fn - fp1;
        fp1 = fn;
        fn = fm1;
        if (n == 2) j1v = fn;
        if (n == 1) j0v = fn;
        if (qn_mag(fn) > 1e250) {
            const double sc = 1e-250;
            fn *= sc;
            fp1 *= sc;
            s *= sc;
            j1v *= sc;
            j0v *= sc;
        }
    }
    s += j0v;
    const T inv_s = 1.0 / s;
    j0 = j0v * inv_s;
    j1 = j1v * inv_s;
}

// Hankel's P and Q stop at a term below 1e-18 (squared: 1e-36): for
// |z| >= 25 both P ~ 1 and the cos / sin combination they enter are of size
// one, so a smaller term is a fraction of an ulp.
constexpr double QN_PQ_STOP2 = 1e-36;

template <class T>
inline void qn_bessel_pq(const T& z, double mu, T& P, T& Q) {
    P = 1.0;
    Q = 0.0;
    T c = 1.0;
    const T iz = 1.0 / z;
    double prev = std::numeric_limits<double>::infinity();
    for (int k = 1; k <= 40; ++k) {
        const int kk = 2 * k - 1;
        c = c * ((((mu - kk * kk) * 0.125) * QN_INV[k]) * iz);
        const double m = qn_norm2(c);
        if (!(m < prev)) break;  // the series has begun to grow (or is NaN)
        switch (k % 4) {
            case 1: Q += c; break;
            case 3: Q -= c; break;
            case 2: P -= c; break;
            default: P += c; break;
        }
        if (m < QN_PQ_STOP2) break;
        prev = m;
    }
}

inline double qn_cos(double z) { return std::cos(z); }
inline double qn_sin(double z) { return std::sin(z); }
inline cd qn_cos(const cd& z) { return std::cos(z); }
inline cd qn_sin(const cd& z) { return std::sin(z); }
inline double qn_pref(double z) { return std::sqrt(1.0 / (QN_PI * z)); }
inline cd qn_pref(const cd& z) { return std::sqrt(1.0 / (QN_PI * z)); }

// Beyond |Im z| = QN_BIG_IMAG cos z and sin z overflow (cosh 710.5 is past the
// largest double) while J0 and J1, a factor 1/sqrt(pi |z|) smaller, may not
// (J0(711j) = 9.09e306): there the combinations are formed on e^{+-jz}, each
// exponential taken as the square of e^{+-jz/2} after the small factors.
constexpr double QN_BIG_IMAG = 700.0;

// c e^w without overflowing before the product does.
inline cd qn_scaled_exp(const cd& c, const cd& w) {
    const cd e = std::exp(0.5 * w);
    return (c * e) * e;
}

// J0(z) and J1(z)/z for |Im z| > QN_BIG_IMAG, Re z >= 0, from Hankel's P and Q.
inline void qn_bessel_big(const cd& z, cd& j0, cd& j1x) {
    cd P0, Q0, P1, Q1;
    qn_bessel_pq(z, 0.0, P0, Q0);
    qn_bessel_pq(z, 4.0, P1, Q1);
    // cos z = (e^{jz} + e^{-jz})/2, sin z = (e^{jz} - e^{-jz})/(2j)
    const cd J(0.0, 1.0);
    const cd h0 = 0.5 * std::sqrt(1.0 / (QN_PI * z));
    const cd h1 = h0 / z;
    const cd ep = J * z, em = -J * z;
    j0 = qn_scaled_exp(h0 * ((P0 + Q0) - J * (P0 - Q0)), ep) + qn_scaled_exp(h0 * ((P0 + Q0) + J * (P0 - Q0)), em);
    j1x = qn_scaled_exp(h1 * ((Q1 - P1) - J * (P1 + Q1)), ep) + qn_scaled_exp(h1 * ((Q1 - P1) + J * (P1 + Q1)), em);
}

template <class T>
inline void qn_bessel_asymptotic(const T& z, T& j0, T& j1) {
    T P0, Q0, P1, Q1;
    qn_bessel_pq(z, 0.0, P0, Q0);
    qn_bessel_pq(z, 4.0, P1, Q1);
    const T cz = qn_cos(z);
    const T sz = qn_sin(z);
    const T pref = qn_pref(z);
    j0 = pref * ((P0 + Q0) * cz + (P0 - Q0) * sz);
    j1 = pref * ((P1 + Q1) * sz + (Q1 - P1) * cz);
}

template <class T>
inline void qn_bessel_j0_j1(const T& z, double nz, T& b0, T& b1) {
    if (nz < 64.0)
        qn_bessel_series(z, b0, b1);
    else if (nz < 625.0)
        qn_bessel_miller(z, std::sqrt(nz), b0, b1);
    else
        qn_bessel_asymptotic(z, b0, b1);
}

// Out of line: the integrands call it at every node and stay small.
__attribute__((noinline)) inline void bessel_j0_j1x(const cd& x, cd& j0, cd& j1x) {
    const double nx = qn_norm2(x);
    if (nx < 1e-12) {
        const cd xx = x * x;
        j0 = cd(1.0, 0.0) - xx * 0.25;
        j1x = cd(0.5, 0.0) - xx / 16.0;
        return;
    }
    if (x.imag() == 0.0) {
        // Real argument (the whole real-axis tail): real arithmetic throughout.
        const double ax = std::fabs(x.real());
        double b0, b1;
        qn_bessel_j0_j1(ax, nx, b0, b1);
        j0 = cd(b0, 0.0);
        j1x = cd(b1 / ax, 0.0);
        return;
    }
    // J0 even, J1 odd: J0(-x) = J0(x) and J1(-x)/(-x) = J1(x)/x.
    const cd z = (x.real() < 0.0) ? -x : x;
    if (std::fabs(z.imag()) > QN_BIG_IMAG) {
        qn_bessel_big(z, j0, j1x);
        return;
    }
    cd b0, b1;
    qn_bessel_j0_j1(z, nx, b0, b1);
    j0 = b0;
    j1x = b1 / z;
}

// ---------------------------------------------------------------------------
// The Bessel pair on QN_LANES arguments at once.  Each argument keeps the
// regime and the stopping decisions it has one at a time: the arguments of a
// regime are gathered, run side by side until the last of them stops (a lane
// that has stopped keeps its values), and scattered back.  Real arguments
// (the whole tail) take real lanes, complex ones (the detour) complex lanes;
// the two-term series goes one at a time.

// Ascending series, real z, n lanes.
inline void qn_series_lanes(const double* z, int n, double* j0, double* j1) {
    double w[QN_LANES], t0[QN_LANES], t1[QN_LANES], s0[QN_LANES], s1[QN_LANES], p0[QN_LANES], p1[QN_LANES];
    int64_t act[QN_LANES];
#pragma omp simd
    for (int i = 0; i < n; ++i) {
        w[i] = (z[i] * z[i]) * (-0.25);
        t0[i] = 1.0;
        t1[i] = 0.5;
        s0[i] = 1.0;
        s1[i] = 0.5;
        p0[i] = 1.0;
        p1[i] = 0.25;
        act[i] = 1;
    }
    double rm = 1.0;
    for (int m = 1; m <= 79; ++m) {
        const double f0 = rm * rm, f1 = rm * QN_INV[m + 1];
        int64_t any = 0;
#pragma omp simd reduction(| : any)
        for (int i = 0; i < n; ++i) {
            const double a0 = t0[i] * (w[i] * f0);
            const double a1 = t1[i] * (w[i] * f1);
            const double n0 = a0 * a0, n1 = a1 * a1;
            const double q0 = sel_l(n0 > p0[i], n0, p0[i]);
            const double q1 = sel_l(n1 > p1[i], n1, p1[i]);
            const bool on = act[i] != 0;
            // Every value is formed on every lane; a stopped lane selects its
            // old one (and adds 0), so the loop has no branch.
            t0[i] = sel_l(on, a0, t0[i]);
            t1[i] = sel_l(on, a1, t1[i]);
            p0[i] = sel_l(on, q0, p0[i]);
            p1[i] = sel_l(on, q1, p1[i]);
            s0[i] = s0[i] + sel_l(on, a0, 0.0);
            s1[i] = s1[i] + sel_l(on, a1, 0.0);
            const bool stop = (n0 <= 1e-38 * q0) & (n1 <= 1e-38 * q1);
            act[i] = (on & !stop) ? 1 : 0;
            any |= act[i];
        }
        if (!any) break;
        rm = QN_INV[m + 1];
    }
#pragma omp simd
    for (int i = 0; i < n; ++i) {
        j0[i] = s0[i];
        j1[i] = z[i] * s1[i];
    }
}

// Miller's normalised recurrence, real z (az = |z|), n lanes.  All lanes
// run from the largest start index down; a lane above its own start M
// carries zeros (which the recurrence keeps zero) and takes f_M = 1e-280 on
// reaching it, so each lane sees exactly its own recurrence.
inline void qn_miller_lanes(const double* z, const double* az, int n, double* j0, double* j1) {
    int M[QN_LANES];
    double inv2z[QN_LANES], fn[QN_LANES], fp1[QN_LANES], s[QN_LANES], j0v[QN_LANES], j1v[QN_LANES];
    int Mmax = 0;
    for (int i = 0; i < n; ++i) {
        M[i] = 2 * static_cast<int>(16.0 + 0.75 * az[i]);
        if (M[i] > Mmax) Mmax = M[i];
        inv2z[i] = 2.0 / z[i];
        fn[i] = fp1[i] = s[i] = j0v[i] = j1v[i] = 0.0;
    }
    for (int k = Mmax; k >= 1; --k) {
        const double dk = static_cast<double>(k);
        const double two = (k % 2 == 0) ? 2.0 : 0.0;
        const bool at2 = k == 2, at1 = k == 1;
#pragma omp simd
        for (int i = 0; i < n; ++i) {
            const double fo = fn[i], o1 = j1v[i], o0 = j0v[i];
            const double f = sel_l(k == M[i], 1e-280, fo);
            const double si = s[i] + two * f;
            const double fm1 = (dk * inv2z[i]) * f - fp1[i];
            const double a1 = sel_l(at2, fm1, o1);
            const double a0 = sel_l(at1, fm1, o0);
            const double sc = sel_l(std::fabs(fm1) > 1e250, 1e-250, 1.0);
            fn[i] = fm1 * sc;
            fp1[i] = f * sc;
            s[i] = si * sc;
            j1v[i] = a1 * sc;
            j0v[i] = a0 * sc;
        }
    }
#pragma omp simd
    for (int i = 0; i < n; ++i) {
        const double ss = s[i] + j0v[i];
        const double inv_s = 1.0 / ss;
        j0[i] = j0v[i] * inv_s;
        j1[i] = j1v[i] * inv_s;
    }
}

// One term of Hankel's P / Q series of order mu = 4 nu^2 in one lane: the
// next term c (coef / z times the last), added with its sign to acc (P or Q)
// while the terms shrink and until one falls below QN_PQ_STOP2.  A lane once
// stopped stays stopped (act = 0), so its c and prev are never read again and
// are updated unconditionally; only the sum selects.
inline void qn_pq_term_l(double iz, double coef, double sg, double& c, double& prev, int64_t& act, double& acc) {
    const double cn = c * (coef * iz);
    const double m = cn * cn;
    const bool on = (act != 0) & (m < prev);
    acc = acc + sel_l(on, sg * cn, 0.0);
    c = cn;
    prev = m;
    act = (on & !(m < QN_PQ_STOP2)) ? 1 : 0;
}

// Hankel's P and Q of orders 0 and 1 (mu = 0 and 4), real z, n lanes: both
// series in one pass over the lanes, each with its own stop.
inline void qn_pq01_lanes(const double* iz, int n, double* P0, double* Q0, double* P1, double* Q1) {
    double c0[QN_LANES], c1[QN_LANES], prev0[QN_LANES], prev1[QN_LANES];
    int64_t act0[QN_LANES], act1[QN_LANES];
#pragma omp simd
    for (int i = 0; i < n; ++i) {
        P0[i] = P1[i] = 1.0;
        Q0[i] = Q1[i] = 0.0;
        c0[i] = c1[i] = 1.0;
        prev0[i] = prev1[i] = std::numeric_limits<double>::infinity();
        act0[i] = act1[i] = 1;
    }
    for (int k = 1; k <= 40; ++k) {
        const int kk = 2 * k - 1;
        const double coef0 = ((0.0 - kk * kk) * 0.125) * QN_INV[k];
        const double coef1 = ((4.0 - kk * kk) * 0.125) * QN_INV[k];
        // Even k adds to P (signs - + - + from k = 2), odd k to Q (+ - + -).
        const int r = k % 4;
        const bool toP = (k % 2 == 0);
        const double sg = (r == 1 || r == 0) ? 1.0 : -1.0;
        double* const acc0 = toP ? P0 : Q0;
        double* const acc1 = toP ? P1 : Q1;
        int64_t any = 0;
#pragma omp simd reduction(| : any)
        for (int i = 0; i < n; ++i) {
            qn_pq_term_l(iz[i], coef0, sg, c0[i], prev0[i], act0[i], acc0[i]);
            qn_pq_term_l(iz[i], coef1, sg, c1[i], prev1[i], act1[i], acc1[i]);
            any |= act0[i] | act1[i];
        }
        if (!any) break;
    }
}

// Hankel asymptotics, real z, n lanes.
inline void qn_asymptotic_lanes(const double* z, int n, double* j0, double* j1) {
    double iz[QN_LANES], P0[QN_LANES], Q0[QN_LANES], P1[QN_LANES], Q1[QN_LANES];
#pragma omp simd
    for (int i = 0; i < n; ++i) iz[i] = 1.0 / z[i];
    qn_pq01_lanes(iz, n, P0, Q0, P1, Q1);
#pragma omp simd
    for (int i = 0; i < n; ++i) {
        const double cz = std::cos(z[i]);
        const double sz = sin_l(z[i]);
        const double pref = std::sqrt(1.0 / (QN_PI * z[i]));
        j0[i] = pref * ((P0[i] + Q0[i]) * cz + (P0[i] - Q0[i]) * sz);
        j1[i] = pref * ((P1[i] + Q1[i]) * sz + (Q1[i] - P1[i]) * cz);
    }
}

// The complex regimes, split real / imaginary lanes (the detour's arguments).

inline void qn_series_lanes_c(const double* zr, const double* zi, int n, double* j0r, double* j0i, double* j1r,
                              double* j1i) {
    constexpr int L = QN_LANES;
    double wr[L], wi[L], t0r[L], t0i[L], t1r[L], t1i[L], s0r[L], s0i[L], s1r[L], s1i[L], p0[L], p1[L];
    int64_t act[L];
#pragma omp simd
    for (int i = 0; i < n; ++i) {
        double qr, qi;
        cmul_l(zr[i], zi[i], zr[i], zi[i], qr, qi);
        wr[i] = qr * (-0.25);
        wi[i] = qi * (-0.25);
        t0r[i] = s0r[i] = 1.0;
        t1r[i] = s1r[i] = 0.5;
        t0i[i] = t1i[i] = s0i[i] = s1i[i] = 0.0;
        p0[i] = 1.0;
        p1[i] = 0.25;
        act[i] = 1;
    }
    double rm = 1.0;
    for (int m = 1; m <= 79; ++m) {
        const double f0 = rm * rm, f1 = rm * QN_INV[m + 1];
        int64_t any = 0;
#pragma omp simd reduction(| : any)
        for (int i = 0; i < n; ++i) {
            double a0r, a0i, a1r, a1i;
            cmul_l(t0r[i], t0i[i], wr[i] * f0, wi[i] * f0, a0r, a0i);
            cmul_l(t1r[i], t1i[i], wr[i] * f1, wi[i] * f1, a1r, a1i);
            const double n0 = a0r * a0r + a0i * a0i, n1 = a1r * a1r + a1i * a1i;
            const double q0 = sel_l(n0 > p0[i], n0, p0[i]);
            const double q1 = sel_l(n1 > p1[i], n1, p1[i]);
            const bool on = act[i] != 0;
            t0r[i] = sel_l(on, a0r, t0r[i]);
            t0i[i] = sel_l(on, a0i, t0i[i]);
            t1r[i] = sel_l(on, a1r, t1r[i]);
            t1i[i] = sel_l(on, a1i, t1i[i]);
            p0[i] = sel_l(on, q0, p0[i]);
            p1[i] = sel_l(on, q1, p1[i]);
            s0r[i] = s0r[i] + sel_l(on, a0r, 0.0);
            s0i[i] = s0i[i] + sel_l(on, a0i, 0.0);
            s1r[i] = s1r[i] + sel_l(on, a1r, 0.0);
            s1i[i] = s1i[i] + sel_l(on, a1i, 0.0);
            const bool stop = (n0 <= 1e-38 * q0) & (n1 <= 1e-38 * q1);
            act[i] = (on & !stop) ? 1 : 0;
            any |= act[i];
        }
        if (!any) break;
        rm = QN_INV[m + 1];
    }
#pragma omp simd
    for (int i = 0; i < n; ++i) {
        j0r[i] = s0r[i];
        j0i[i] = s0i[i];
        cmul_l(zr[i], zi[i], s1r[i], s1i[i], j1r[i], j1i[i]);
    }
}

inline void qn_miller_lanes_c(const double* zr, const double* zi, const double* az, int n, double* j0r,
                              double* j0i, double* j1r, double* j1i) {
    constexpr int L = QN_LANES;
    int M[L];
    double ir[L], ii[L], fr[L], fi[L], pr[L], pi[L], sr[L], si[L], ar[L], ai[L], br[L], bi[L];
    int Mmax = 0;
    for (int i = 0; i < n; ++i) {
        M[i] = 2 * static_cast<int>(16.0 + 0.75 * az[i]);
        if (M[i] > Mmax) Mmax = M[i];
    }
#pragma omp simd
    for (int i = 0; i < n; ++i) {
        cdiv_l(2.0, 0.0, zr[i], zi[i], ir[i], ii[i]);
        fr[i] = fi[i] = pr[i] = pi[i] = sr[i] = si[i] = ar[i] = ai[i] = br[i] = bi[i] = 0.0;
    }
    for (int k = Mmax; k >= 1; --k) {
        const double dk = static_cast<double>(k);
        const double two = (k % 2 == 0) ? 2.0 : 0.0;
        const bool at2 = k == 2, at1 = k == 1;
#pragma omp simd
        for (int i = 0; i < n; ++i) {
            const bool start = k == M[i];
            const double f_r = sel_l(start, 1e-280, fr[i]), f_i = sel_l(start, 0.0, fi[i]);
            const double s_r = sr[i] + two * f_r, s_i = si[i] + two * f_i;
            double mr, mi;
            cmul_l(dk * ir[i], dk * ii[i], f_r, f_i, mr, mi);
            mr = mr - pr[i];
            mi = mi - pi[i];
            const double a1r = sel_l(at2, mr, br[i]), a1i = sel_l(at2, mi, bi[i]);
            const double a0r = sel_l(at1, mr, ar[i]), a0i = sel_l(at1, mi, ai[i]);
            const double amr = std::fabs(mr), ami = std::fabs(mi);
            const double mag = sel_l(amr < ami, ami, amr);
            const double sc = sel_l(mag > 1e250, 1e-250, 1.0);
            fr[i] = mr * sc;
            fi[i] = mi * sc;
            pr[i] = f_r * sc;
            pi[i] = f_i * sc;
            sr[i] = s_r * sc;
            si[i] = s_i * sc;
            br[i] = a1r * sc;
            bi[i] = a1i * sc;
            ar[i] = a0r * sc;
            ai[i] = a0i * sc;
        }
    }
#pragma omp simd
    for (int i = 0; i < n; ++i) {
        double vr, vi;
        cdiv_l(1.0, 0.0, sr[i] + ar[i], si[i] + ai[i], vr, vi);
        cmul_l(ar[i], ai[i], vr, vi, j0r[i], j0i[i]);
        cmul_l(br[i], bi[i], vr, vi, j1r[i], j1i[i]);
    }
}

inline void qn_pq_lanes_c(const double* izr, const double* izi, int n, double mu, double* Pr, double* Pi,
                          double* Qr, double* Qi) {
    constexpr int L = QN_LANES;
    double cr[L], ci[L], prev[L];
    int64_t act[L];
#pragma omp simd
    for (int i = 0; i < n; ++i) {
        Pr[i] = 1.0;
        Pi[i] = Qr[i] = Qi[i] = 0.0;
        cr[i] = 1.0;
        ci[i] = 0.0;
        prev[i] = std::numeric_limits<double>::infinity();
        act[i] = 1;
    }
    for (int k = 1; k <= 40; ++k) {
        const int kk = 2 * k - 1;
        const double coef = ((mu - kk * kk) * 0.125) * QN_INV[k];
        const int r = k % 4;
        const bool toP = (k % 2 == 0);
        const double sg = (r == 1 || r == 0) ? 1.0 : -1.0;
        int64_t any = 0;
#pragma omp simd reduction(| : any)
        for (int i = 0; i < n; ++i) {
            double nr, ni;
            cmul_l(cr[i], ci[i], coef * izr[i], coef * izi[i], nr, ni);
            const double m = nr * nr + ni * ni;
            const bool on = (act[i] != 0) & (m < prev[i]);
            const double dr = sel_l(on, sg * nr, 0.0), di = sel_l(on, sg * ni, 0.0);
            Pr[i] = Pr[i] + sel_l(toP, dr, 0.0);
            Pi[i] = Pi[i] + sel_l(toP, di, 0.0);
            Qr[i] = Qr[i] + sel_l(toP, 0.0, dr);
            Qi[i] = Qi[i] + sel_l(toP, 0.0, di);
            cr[i] = sel_l(on, nr, cr[i]);
            ci[i] = sel_l(on, ni, ci[i]);
            prev[i] = sel_l(on, m, prev[i]);
            act[i] = (on & !(m < QN_PQ_STOP2)) ? 1 : 0;
            any |= act[i];
        }
        if (!any) break;
    }
}

inline void qn_asymptotic_lanes_c(const double* zr, const double* zi, int n, double* j0r, double* j0i,
                                  double* j1r, double* j1i) {
    constexpr int L = QN_LANES;
    double izr[L], izi[L], P0r[L], P0i[L], Q0r[L], Q0i[L], P1r[L], P1i[L], Q1r[L], Q1i[L];
#pragma omp simd
    for (int i = 0; i < n; ++i) cdiv_l(1.0, 0.0, zr[i], zi[i], izr[i], izi[i]);
    qn_pq_lanes_c(izr, izi, n, 0.0, P0r, P0i, Q0r, Q0i);
    qn_pq_lanes_c(izr, izi, n, 4.0, P1r, P1i, Q1r, Q1i);
#pragma omp simd
    for (int i = 0; i < n; ++i) {
        const double x = zr[i], y = zi[i];
        const double cx = std::cos(x), sx = sin_l(x), chy = std::cosh(y), shy = std::sinh(y);
        const double czr = cx * chy, czi = -(sx * shy);  // cos z
        const double szr = sx * chy, szi = cx * shy;     // sin z
        double qr, qi, pr, pi, ur, ui, vr, vi, wr, wi;
        cdiv_l(1.0, 0.0, QN_PI * x, QN_PI * y, qr, qi);
        qn_branch::csqrt_lane(qr, qi, pr, pi);
        cmul_l(P0r[i] + Q0r[i], P0i[i] + Q0i[i], czr, czi, ur, ui);
        cmul_l(P0r[i] - Q0r[i], P0i[i] - Q0i[i], szr, szi, vr, vi);
        cmul_l(pr, pi, ur + vr, ui + vi, j0r[i], j0i[i]);
        cmul_l(P1r[i] + Q1r[i], P1i[i] + Q1i[i], szr, szi, ur, ui);
        cmul_l(Q1r[i] - P1r[i], Q1i[i] - P1i[i], czr, czi, wr, wi);
        cmul_l(pr, pi, ur + wr, ui + wi, j1r[i], j1i[i]);
    }
}

// bessel_j0_j1x at x = (xr[i], xi[i]), i < n <= QN_LANES.
inline void bessel_j0_j1x_lanes(const double* xr, const double* xi, int n, double* j0r, double* j0i, double* j1r,
                                double* j1i) {
    // Groups 0-2: real series, recurrence, asymptotics; 3-5: the same complex.
    int idx[6][QN_LANES];
    int cnt[6] = {0, 0, 0, 0, 0, 0};
    double nxs[QN_LANES];
    for (int i = 0; i < n; ++i) {
        const double nx = xr[i] * xr[i] + xi[i] * xi[i];
        nxs[i] = nx;
        // Tiny arguments, and large imaginary parts (where the lane form's
        // cos z would overflow), one at a time by the scalar routine.
        if (nx < 1e-12 || std::fabs(xi[i]) > QN_BIG_IMAG) {
            cd a, b;
            bessel_j0_j1x(cd(xr[i], xi[i]), a, b);
            j0r[i] = a.real();
            j0i[i] = a.imag();
            j1r[i] = b.real();
            j1i[i] = b.imag();
            continue;
        }
        const int r = ((nx < 64.0) ? 0 : ((nx < 625.0) ? 1 : 2)) + ((xi[i] == 0.0) ? 0 : 3);
        idx[r][cnt[r]++] = i;
    }
    {
        double zr[QN_LANES], zi[QN_LANES], az[QN_LANES], b0r[QN_LANES], b0i[QN_LANES], b1r[QN_LANES],
            b1i[QN_LANES];
        for (int r = 3; r < 6; ++r) {
            const int m = cnt[r];
            if (m == 0) continue;
            for (int k = 0; k < m; ++k) {
                const int i = idx[r][k];
                // J0 even, J1 odd: the argument taken into Re >= 0.
                const bool neg = xr[i] < 0.0;
                zr[k] = neg ? -xr[i] : xr[i];
                zi[k] = neg ? -xi[i] : xi[i];
                az[k] = nxs[i];
            }
            const int mp = (m + 3) & ~3;
            for (int k = m; k < mp; ++k) {
                zr[k] = zr[m - 1];
                zi[k] = zi[m - 1];
                az[k] = az[m - 1];
            }
            // |z|, which only the recurrence's start index needs
            if (r == 4) {
#pragma omp simd
                for (int k = 0; k < mp; ++k) az[k] = std::sqrt(az[k]);
            }
            if (r == 3)
                qn_series_lanes_c(zr, zi, mp, b0r, b0i, b1r, b1i);
            else if (r == 4)
                qn_miller_lanes_c(zr, zi, az, mp, b0r, b0i, b1r, b1i);
            else
                qn_asymptotic_lanes_c(zr, zi, mp, b0r, b0i, b1r, b1i);
#pragma omp simd
            for (int k = 0; k < mp; ++k) cdiv_l(b1r[k], b1i[k], zr[k], zi[k], b1r[k], b1i[k]);
            for (int k = 0; k < m; ++k) {
                const int i = idx[r][k];
                j0r[i] = b0r[k];
                j0i[i] = b0i[k];
                j1r[i] = b1r[k];
                j1i[i] = b1i[k];
            }
        }
    }
    double z[QN_LANES], az[QN_LANES], b0[QN_LANES], b1[QN_LANES];
    for (int r = 0; r < 3; ++r) {
        const int m = cnt[r];
        if (m == 0) continue;
        for (int k = 0; k < m; ++k) {
            const double v = xr[idx[r][k]];
            z[k] = std::fabs(v);
        }
        // Whole vectors: the last argument fills the group up to a multiple
        // of four (its copies stop where it stops and are not read back).
        const int mp = (m + 3) & ~3;
        for (int k = m; k < mp; ++k) z[k] = z[m - 1];
        if (r == 1) {
#pragma omp simd
            for (int k = 0; k < mp; ++k) az[k] = std::sqrt(z[k] * z[k] + 0.0 * 0.0);
        }
        if (r == 0)
            qn_series_lanes(z, mp, b0, b1);
        else if (r == 1)
            qn_miller_lanes(z, az, mp, b0, b1);
        else
            qn_asymptotic_lanes(z, mp, b0, b1);
#pragma omp simd
        for (int k = 0; k < mp; ++k) b1[k] = b1[k] / z[k];
        for (int k = 0; k < m; ++k) {
            const int i = idx[r][k];
            j0r[i] = b0[k];
            j0i[i] = 0.0;
            j1r[i] = b1[k];
            j1i[i] = 0.0;
        }
    }
}

}  // namespace qn_contour
