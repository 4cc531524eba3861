// Bessel and Hankel pairs of the above-ground Sommerfeld integrands.
//
// Input: a complex argument x = lambda * rho.  Output: (J0(x), J1(x)/x) for
// the Bessel form of the integrals, (H0(2)(x)/2, H1(2)(x)/(2x)) for the
// Hankel form.
// Method: ascending power series for |x| <= 12 (cnorm(x) <= 144), the
// Hankel asymptotic expansion summed to its smallest term above; J from
// (H(1) + H(2))/2 there.  The Hankel pair takes the expansion below the
// real axis from |x| - Im x > 17 on already (see HANKEL_LOWER_SWITCH).  Each sum stops once its term falls below 1e-17 of
// the sum (compared squared, no square root).
// Accuracy, relative to |J| + |Y| of each order: a few ulp for small |x|,
// 1e-12 at |x| just below 12 (the series cancel); just above 12 the
// asymptotic sums are limited by their smallest term, about 1e-11 near the
// real axis and 1e-10 at |arg x| = 110 degrees.  The expansion is not valid
// near the negative real axis, which no integration path reaches (the
// Hankel form's left ray keeps |arg x| <= 117 degrees).  In the lower half
// plane H(2) is far smaller than J and Y, so its own relative accuracy
// there is lower by |J|/|H(2)| on the series side: relative to itself, at
// most 1e-8 (|x| = 8.5, arg x = -90 degrees, where the two sides meet),
// 2e-10 at |x| = 10, arg -41 degrees.
//
// Lanes: the routines work on up to LANES arguments at once (the nodes of
// one Gauss panel), real and imaginary parts in separate arrays, so that the
// series, the exponentials and square roots run in AVX2 lanes (libmvec's
// exp, sin, cos, log, atan2).  The lanes that take the series and those
// that take the expansion are gathered apart first, ordered by the number of
// terms they need.  An expansion lane stops its sums by the tests above; the
// series lanes run on until every lane of a vector has met them (the extra
// terms are smaller still).  The one-argument forms run one lane.
//
// These routines belong to the above-ground family; the contour engine has
// its own pair with other switch points.
#pragma once

#include "_kesp_common.h"
#include "_branch_cut_inline.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace somm {

using cd = std::complex<double>;

constexpr double SER_EPS2 = 1e-34;
constexpr double BESSEL_SWITCH2 = 144.0;
constexpr double EULER_GAMMA = 0.5772156649015329;
constexpr double SPI = 3.141592653589793;
constexpr cd CI{0.0, 1.0};
// Nodes of one Gauss panel, evaluated together.
constexpr int LANES = 24;

inline double cnorm(const cd& z) { return z.real() * z.real() + z.imag() * z.imag(); }

// Complex arithmetic on split lanes.  The arguments of the integrands stay
// far from overflow (|z|^2 well inside the double range), so products,
// quotients and |z| are formed directly.
namespace lane {

inline void mul(double a, double b, double c, double d, double& re, double& im) {
    re = a * c - b * d;
    im = a * d + b * c;
}

// 1/(c + jd)
inline void recip(double c, double d, double& re, double& im) {
    const double inv = 1.0 / (c * c + d * d);
    re = c * inv;
    im = -d * inv;
}

// Principal square root: the branch-cut header's lane form.
inline void sqrt(double a, double b, double& re, double& im) { qn_branch::csqrt_lane(a, b, re, im); }

}  // namespace lane

// Lanes still summing: the first `act` of n.  The callers order their lanes
// so that those needing the most terms come first; once the last lanes are
// done they drop out of the loop, a whole AVX2 vector at a time.
inline int active_lanes(int act, int n, const double* need) {
    while (act > 0 && need[act - 1] == 0.0) --act;
    return act == 0 ? 0 : std::min(n, (act + 3) & ~3);
}

// The ascending series of J0(z) and J1(z)/z on n lanes;
// t0_k = (-z^2/4)^k / (k!)^2, t1_k = t0_k / (2 (k+1)).  With WITH_Y the
// harmonic-number sums s0, s1 of the ascending Y series ride on the J terms
// and their terms join the stop test.  The lanes run together until every
// lane's new terms fall below SER_EPS2 of its sums (squared); a lane that got
// there first keeps adding terms that are smaller still, which leaves its
// sums as they are to rounding.
template <bool WITH_Y>
inline void ascending_series_lanes(int n, const double* zr, const double* zi, double* j0r, double* j0i,
                                   double* j1r, double* j1i, double* s0r, double* s0i, double* s1r, double* s1i) {
    double qr[LANES], qi[LANES], t0r[LANES], t0i[LANES];
#pragma omp simd
    for (int i = 0; i < n; ++i) {
        const double a = -0.25 * zr[i], b = -0.25 * zi[i];
        qr[i] = a * zr[i] - b * zi[i];
        qi[i] = a * zi[i] + b * zr[i];
        t0r[i] = 1.0, t0i[i] = 0.0;
        j0r[i] = 1.0, j0i[i] = 0.0, j1r[i] = 0.5, j1i[i] = 0.0;
        if constexpr (WITH_Y) s0r[i] = 0.0, s0i[i] = 0.0, s1r[i] = 1.0, s1i[i] = 0.0;
    }
    double hk = 0.0, hk1 = 1.0, need[LANES];
    int act = n;
    for (int k = 1; k <= 60 && act > 0; ++k) {
        hk += 1.0 / k;
        hk1 += 1.0 / (k + 1);
        // t1_k = t0_k / (2 (k+1)): one complex product per term
        const double r0 = 1.0 / static_cast<double>(k * k), r1 = 0.5 / static_cast<double>(k + 1);
        const double h2 = 2.0 * (hk + hk1);
#pragma omp simd
        for (int i = 0; i < act; ++i) {
            double n0r, n0i;
            lane::mul(t0r[i], t0i[i], qr[i] * r0, qi[i] * r0, n0r, n0i);
            const double n1r = r1 * n0r, n1i = r1 * n0i;
            const double a0r = j0r[i] + n0r, a0i = j0i[i] + n0i, a1r = j1r[i] + n1r, a1i = j1i[i] + n1i;
            t0r[i] = n0r, t0i[i] = n0i;
            j0r[i] = a0r, j0i[i] = a0i, j1r[i] = a1r, j1i[i] = a1i;
            // | in place of ||: no branch in the lane loop
            bool more = (n0r * n0r + n0i * n0i > SER_EPS2 * (a0r * a0r + a0i * a0i)) |
                        (n1r * n1r + n1i * n1i > SER_EPS2 * (a1r * a1r + a1i * a1i));
            if constexpr (WITH_Y) {
                const double u0r = hk * n0r, u0i = hk * n0i, u1r = h2 * n1r, u1i = h2 * n1i;
                const double c0r = s0r[i] - u0r, c0i = s0i[i] - u0i, c1r = s1r[i] + u1r, c1i = s1i[i] + u1i;
                s0r[i] = c0r, s0i[i] = c0i, s1r[i] = c1r, s1i[i] = c1i;
                more = more | (u0r * u0r + u0i * u0i > SER_EPS2 * (c0r * c0r + c0i * c0i + 1.0)) |
                       (u1r * u1r + u1i * u1i > SER_EPS2 * (c1r * c1r + c1i * c1i + 1.0));
            }
            need[i] = more ? 1.0 : 0.0;
        }
        act = active_lanes(act, n, need);
    }
}

// J0(z) and J1(z)/z on n lanes.
inline void j01_series_lanes(int n, const double* zr, const double* zi, double* j0r, double* j0i, double* j1r,
                             double* j1i) {
    ascending_series_lanes<false>(n, zr, zi, j0r, j0i, j1r, j1i, nullptr, nullptr, nullptr, nullptr);
}

// J0, J1/z, Y0 and Y1 from one pass of the ascending series.
inline void jy01_series_lanes(int n, const double* zr, const double* zi, double* j0r, double* j0i, double* j1r,
                              double* j1i, double* y0r, double* y0i, double* y1r, double* y1i) {
    double s0r[LANES], s0i[LANES], s1r[LANES], s1i[LANES];
    ascending_series_lanes<true>(n, zr, zi, j0r, j0i, j1r, j1i, s0r, s0i, s1r, s1i);
    constexpr double two_pi = 2.0 / SPI, inv_2pi = 1.0 / (2.0 * SPI);
#pragma omp simd
    for (int i = 0; i < n; ++i) {
        // lg = log(z/2) + Euler's constant
        const double hr = 0.5 * zr[i], hi = 0.5 * zi[i];
        // |z/2|^2 formed directly: |z| <= 12 here and far above the underflow range
        const double lgr = 0.5 * std::log(hr * hr + hi * hi) + EULER_GAMMA, lgi = std::atan2(hi, hr);
        double pr, pi, zjr, zji, izr, izi;
        lane::mul(lgr, lgi, j0r[i], j0i[i], pr, pi);
        y0r[i] = two_pi * (s0r[i] + pr);
        y0i[i] = two_pi * (s0i[i] + pi);
        lane::mul(zr[i], zi[i], j1r[i], j1i[i], zjr, zji);
        lane::mul(lgr, lgi, zjr, zji, pr, pi);
        lane::recip(zr[i], zi[i], izr, izi);
        double qsr, qsi;
        lane::mul(inv_2pi * zr[i], inv_2pi * zi[i], s1r[i], s1i[i], qsr, qsi);
        y1r[i] = two_pi * (pr - izr) - qsr;
        y1i[i] = two_pi * (pi - izi) - qsi;
    }
}

// Sums of the Hankel expansions of orders 0 and 1, each truncated at its
// smallest term (or 40 terms): s0m, s1m for H(2) in powers of -j/z and,
// with PLUS, s0p, s1p for H(1) in powers of +j/z.  Takes 1/z (rzr, rzi),
// which the callers have formed already.
template <bool PLUS>
inline void hankel_asym_sums_lanes(int n, const double* rzr, const double* rzi, double* s0mr, double* s0mi,
                                   double* s1mr, double* s1mi, double* s0pr, double* s0pi, double* s1pr,
                                   double* s1pi) {
    double izr[LANES], izi[LANES], t0r[LANES], t0i[LANES];
    double prev0[LANES], prev1[LANES];
    // the sums live in local lanes while the series run
    double m0r[LANES], m0i[LANES], m1r[LANES], m1i[LANES], p0r[LANES], p0i[LANES], p1r[LANES], p1i[LANES];
#pragma omp simd
    for (int i = 0; i < n; ++i) {
        // -j / z
        izr[i] = rzi[i];
        izi[i] = -rzr[i];
        m0r[i] = m1r[i] = p0r[i] = p1r[i] = 1.0;
        m0i[i] = m1i[i] = p0i[i] = p1i[i] = 0.0;
        t0r[i] = 1.0;
        t0i[i] = 0.0;
        prev0[i] = prev1[i] = 1e300;
    }
    double need[LANES];
    int act = n;
    // The order-1 term is the order-0 term times the real
    // prod_{j<=k} (4 - (2j+1)^2) / -(2j+1)^2, the same for every lane.
    double ratio = 1.0;
    for (int k = 0; k < 40 && act > 0; ++k) {
        const double odd = 2.0 * k + 1.0, den = 8.0 * (k + 1);
        const double sgn = (k & 1) ? 1.0 : -1.0;
        const double a0 = -(odd * odd) / den;
        ratio *= (odd * odd - 4.0) / (odd * odd);
#pragma omp simd
        for (int i = 0; i < act; ++i) {
            double n0r, n0i;
            lane::mul(t0r[i], t0i[i], a0 * izr[i], a0 * izi[i], n0r, n0i);
            const double n1r = ratio * n0r, n1i = ratio * n0i;
            const double c0 = n0r * n0r + n0i * n0i, c1 = n1r * n1r + n1i * n1i;
            // A lane adds its term unless the series has ended (prev = -1) or
            // started to grow; an ended series keeps prev = -1, so its term
            // (still formed, not added) never counts again.
            const bool add0 = c0 < prev0[i];
            const bool add1 = c1 < prev1[i];
            const double a0r = m0r[i] + n0r, a0i = m0i[i] + n0i, a1r = m1r[i] + n1r, a1i = m1i[i] + n1i;
            m0r[i] = add0 ? a0r : m0r[i], m0i[i] = add0 ? a0i : m0i[i];
            m1r[i] = add1 ? a1r : m1r[i], m1i[i] = add1 ? a1i : m1i[i];
            if (PLUS) {
                p0r[i] = add0 ? p0r[i] + sgn * n0r : p0r[i], p0i[i] = add0 ? p0i[i] + sgn * n0i : p0i[i];
                p1r[i] = add1 ? p1r[i] + sgn * n1r : p1r[i], p1i[i] = add1 ? p1i[i] + sgn * n1i : p1i[i];
            }
            const bool on0 = add0 & (c0 > SER_EPS2 * (a0r * a0r + a0i * a0i));
            const bool on1 = add1 & (c1 > SER_EPS2 * (a1r * a1r + a1i * a1i));
            prev0[i] = on0 ? c0 : -1.0, prev1[i] = on1 ? c1 : -1.0;
            t0r[i] = n0r, t0i[i] = n0i;
            need[i] = on0 | on1 ? 1.0 : 0.0;
        }
        act = active_lanes(act, n, need);
    }
    for (int i = 0; i < n; ++i) {
        s0mr[i] = m0r[i], s0mi[i] = m0i[i], s1mr[i] = m1r[i], s1mi[i] = m1i[i];
        if (PLUS) s0pr[i] = p0r[i], s0pi[i] = p0i[i], s1pr[i] = p1r[i], s1pi[i] = p1i[i];
    }
}

// The factors of the large-argument forms: P e^{-j(x - pi/4)} and, with
// PLUS, P e^{+j(x - pi/4)}, P = sqrt(2/(pi x)); and 1/x in (rxr, rxi).
template <bool PLUS>
inline void hankel_phase_lanes(int n, const double* xr, const double* xi, double* rxr, double* rxi, double* per,
                               double* pei, double* por, double* poi) {
#pragma omp simd
    for (int i = 0; i < n; ++i) {
        const double wr = xr[i] - SPI / 4.0, wi = xi[i];
        double ur, ui, pr, pi;
        lane::recip(xr[i], xi[i], ur, ui);
        rxr[i] = ur, rxi[i] = ui;
        lane::sqrt((2.0 / SPI) * ur, (2.0 / SPI) * ui, pr, pi);
        // rounded(): sin and cos of one value would be fused into a sincos
        // call, which has no vector form here
        const double c = std::cos(wr), s = std::sin(rounded(wr));
        const double e = std::exp(wi);
        lane::mul(pr, pi, e * c, -e * s, per[i], pei[i]);
        if (PLUS) {
            const double ei = std::exp(-wi);
            lane::mul(pr, pi, ei * c, ei * s, por[i], poi[i]);
        }
    }
}

// Below the real axis H(2) decays while J and Y grow like e^{-Im x}: formed
// as J - jY from the series it keeps only about 1e-16 e^{-2 Im x} of itself
// (1e-8 at |x| = 11.9, arg x = -41 degrees), while the expansion, limited
// by its smallest term (about e^{-2|x|}), does better once |x| - Im x > 17.
constexpr double HANKEL_LOWER_SWITCH = 17.0;

// Lanes split by the switch |x| = 12 (a NaN takes the expansion); with
// `lower`, also by |x| - Im x = HANKEL_LOWER_SWITCH (the Hankel pair).
struct SwitchSplit {
    int idx_s[LANES], idx_a[LANES];
    int ns = 0, na = 0;
    // The lanes that need the most terms first: the largest |x| of the
    // series, the smallest of the expansion (insertion sort of <= 24).
    SwitchSplit(int n, const double* xr, const double* xi, bool lower = false) {
        double cs[LANES], ca[LANES];
        for (int i = 0; i < n; ++i) {
            const double c = xr[i] * xr[i] + xi[i] * xi[i];
            // |x| <= 12 here, so HANKEL_LOWER_SWITCH + Im x > 0 and the test squares
            const double t = HANKEL_LOWER_SWITCH + xi[i];
            if (c <= BESSEL_SWITCH2 && (!lower || c <= t * t)) {
                int j = ns++;
                for (; j > 0 && cs[j - 1] < c; --j) cs[j] = cs[j - 1], idx_s[j] = idx_s[j - 1];
                cs[j] = c, idx_s[j] = i;
            } else {
                int j = na++;
                for (; j > 0 && ca[j - 1] > c; --j) ca[j] = ca[j - 1], idx_a[j] = idx_a[j - 1];
                ca[j] = c, idx_a[j] = i;
            }
        }
    }
};

// Gathers the m lanes idx[] of x into z, padded with copies of the first up
// to a whole number of AVX2 vectors (the padding's results are not used);
// returns the padded count.
inline int gather_lanes(int m, const int* idx, const double* xr, const double* xi, double* zr, double* zi) {
    for (int j = 0; j < m; ++j) zr[j] = xr[idx[j]], zi[j] = xi[idx[j]];
    const int m4 = (m + 3) & ~3;
    for (int j = m; j < m4; ++j) zr[j] = zr[0], zi[j] = zi[0];
    return m4;
}

// b0 = J0(x), b1x = J1(x)/x on n lanes.
inline void bessel_j0_j1x_lanes(int n, const double* xr, const double* xi, double* b0r, double* b0i, double* b1r,
                                double* b1i) {
    const SwitchSplit sp(n, xr, xi);
    double zr[LANES], zi[LANES], ar[LANES], ai[LANES], br[LANES], bi[LANES];
    if (sp.ns) {
        j01_series_lanes(gather_lanes(sp.ns, sp.idx_s, xr, xi, zr, zi), zr, zi, ar, ai, br, bi);
        for (int j = 0; j < sp.ns; ++j) {
            const int i = sp.idx_s[j];
            b0r[i] = ar[j], b0i[i] = ai[j], b1r[i] = br[j], b1i[i] = bi[j];
        }
    }
    if (sp.na) {
        double s0mr[LANES], s0mi[LANES], s1mr[LANES], s1mi[LANES], s0pr[LANES], s0pi[LANES], s1pr[LANES],
            s1pi[LANES], per[LANES], pei[LANES], por[LANES], poi[LANES];
        const int m = gather_lanes(sp.na, sp.idx_a, xr, xi, zr, zi);
        double rzr[LANES], rzi[LANES];
        hankel_phase_lanes<true>(m, zr, zi, rzr, rzi, per, pei, por, poi);
        hankel_asym_sums_lanes<true>(m, rzr, rzi, s0mr, s0mi, s1mr, s1mi, s0pr, s0pi, s1pr, s1pi);
#pragma omp simd
        for (int j = 0; j < m; ++j) {
            double ur, ui, vr, vi;
            // J0 = (H0(1) + H0(2))/2
            lane::mul(per[j], pei[j], s0mr[j], s0mi[j], ur, ui);
            lane::mul(por[j], poi[j], s0pr[j], s0pi[j], vr, vi);
            ar[j] = 0.5 * (ur + vr);
            ai[j] = 0.5 * (ui + vi);
            // J1/x = j (H1(2) e^{..} - H1(1) e^{..})/(2x)
            lane::mul(per[j], pei[j], s1mr[j], s1mi[j], ur, ui);
            lane::mul(por[j], poi[j], s1pr[j], s1pi[j], vr, vi);
            lane::mul(-0.5 * (ui - vi), 0.5 * (ur - vr), rzr[j], rzi[j], br[j], bi[j]);
        }
        for (int j = 0; j < sp.na; ++j) {
            const int i = sp.idx_a[j];
            b0r[i] = ar[j], b0i[i] = ai[j], b1r[i] = br[j], b1i[i] = bi[j];
        }
    }
}

// b0 = H0(2)(x)/2, b1x = H1(2)(x)/(2x) on n lanes.
inline void hankel2_half_lanes(int n, const double* xr, const double* xi, double* b0r, double* b0i, double* b1r,
                               double* b1i) {
    const SwitchSplit sp(n, xr, xi, true);
    double zr[LANES], zi[LANES], ar[LANES], ai[LANES], br[LANES], bi[LANES];
    if (sp.ns) {
        double j0r[LANES], j0i[LANES], j1r[LANES], j1i[LANES], y0r[LANES], y0i[LANES], y1r[LANES], y1i[LANES];
        const int m = gather_lanes(sp.ns, sp.idx_s, xr, xi, zr, zi);
        jy01_series_lanes(m, zr, zi, j0r, j0i, j1r, j1i, y0r, y0i, y1r, y1i);
#pragma omp simd
        for (int j = 0; j < m; ++j) {
            // (J0 - j Y0)/2 and ((x J1/x - j Y1)/2)/x
            ar[j] = 0.5 * (j0r[j] + y0i[j]);
            ai[j] = 0.5 * (j0i[j] - y0r[j]);
            double ur, ui, izr, izi;
            lane::mul(zr[j], zi[j], j1r[j], j1i[j], ur, ui);
            lane::recip(zr[j], zi[j], izr, izi);
            lane::mul(0.5 * (ur + y1i[j]), 0.5 * (ui - y1r[j]), izr, izi, br[j], bi[j]);
        }
        for (int j = 0; j < sp.ns; ++j) {
            const int i = sp.idx_s[j];
            b0r[i] = ar[j], b0i[i] = ai[j], b1r[i] = br[j], b1i[i] = bi[j];
        }
    }
    if (sp.na) {
        double s0mr[LANES], s0mi[LANES], s1mr[LANES], s1mi[LANES], per[LANES], pei[LANES];
        const int m = gather_lanes(sp.na, sp.idx_a, xr, xi, zr, zi);
        double rzr[LANES], rzi[LANES];
        hankel_phase_lanes<false>(m, zr, zi, rzr, rzi, per, pei, nullptr, nullptr);
        hankel_asym_sums_lanes<false>(m, rzr, rzi, s0mr, s0mi, s1mr, s1mi, nullptr, nullptr, nullptr, nullptr);
#pragma omp simd
        for (int j = 0; j < m; ++j) {
            double ur, ui;
            lane::mul(0.5 * per[j], 0.5 * pei[j], s0mr[j], s0mi[j], ar[j], ai[j]);
            // (j PE/2) s1m / x
            lane::mul(-0.5 * pei[j], 0.5 * per[j], s1mr[j], s1mi[j], ur, ui);
            lane::mul(ur, ui, rzr[j], rzi[j], br[j], bi[j]);
        }
        for (int j = 0; j < sp.na; ++j) {
            const int i = sp.idx_a[j];
            b0r[i] = ar[j], b0i[i] = ai[j], b1r[i] = br[j], b1i[i] = bi[j];
        }
    }
}

// One-argument forms.
inline void j01_series(const cd& z, cd& j0, cd& j1x) {
    const double zr = z.real(), zi = z.imag();
    double a, b, c, d;
    j01_series_lanes(1, &zr, &zi, &a, &b, &c, &d);
    j0 = cd(a, b), j1x = cd(c, d);
}

inline void jy01_series(const cd& z, cd& j0, cd& j1x, cd& y0, cd& y1) {
    const double zr = z.real(), zi = z.imag();
    double v[8];
    jy01_series_lanes(1, &zr, &zi, v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7);
    j0 = cd(v[0], v[1]), j1x = cd(v[2], v[3]), y0 = cd(v[4], v[5]), y1 = cd(v[6], v[7]);
}

inline void hankel_asym_sums(const cd& z, bool want_plus, cd& s0m, cd& s1m, cd& s0p, cd& s1p) {
    double rzr, rzi, v[8];
    lane::recip(z.real(), z.imag(), rzr, rzi);
    if (want_plus)
        hankel_asym_sums_lanes<true>(1, &rzr, &rzi, v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7);
    else
        hankel_asym_sums_lanes<false>(1, &rzr, &rzi, v, v + 1, v + 2, v + 3, v + 4, v + 5, v + 6, v + 7);
    s0m = cd(v[0], v[1]), s1m = cd(v[2], v[3]);
    s0p = want_plus ? cd(v[4], v[5]) : cd(1.0, 0.0);
    s1p = want_plus ? cd(v[6], v[7]) : cd(1.0, 0.0);
}

inline void bessel_j0_j1x(const cd& x, cd& b0, cd& b1x) {
    const double xr = x.real(), xi = x.imag();
    double a, b, c, d;
    bessel_j0_j1x_lanes(1, &xr, &xi, &a, &b, &c, &d);
    b0 = cd(a, b), b1x = cd(c, d);
}

inline void hankel2_half(const cd& x, cd& b0, cd& b1x) {
    const double xr = x.real(), xi = x.imag();
    double a, b, c, d;
    hankel2_half_lanes(1, &xr, &xi, &a, &b, &c, &d);
    b0 = cd(a, b), b1x = cd(c, d);
}

}  // namespace somm
