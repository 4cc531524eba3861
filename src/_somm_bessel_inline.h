// Bessel and Hankel pairs of the above-ground Sommerfeld integrands.
//
// Input: a complex argument x = lambda * rho.  Output: (J0(x), J1(x)/x) for
// the Bessel form of the integrals, (H0(2)(x)/2, H1(2)(x)/(2x)) for the
// Hankel form.
// Method: ascending power series for |x| <= 12 (cnorm(x) <= 144), the
// Hankel asymptotic expansion summed to its smallest term above; J from
// (H(1) + H(2))/2 there.  Each sum stops once its term falls below 1e-17 of
// the sum (compared squared, no square root).
// Accuracy, relative to |J| + |Y| of each order: a few ulp for small |x|,
// 1e-12 at |x| just below 12 (the series cancel); just above 12 the
// asymptotic sums are limited by their smallest term, about 1e-11 near the
// real axis and 1e-10 at |arg x| = 110 degrees.  The expansion is not valid
// near the negative real axis, which no integration path reaches (the
// Hankel form's left ray keeps |arg x| <= 117 degrees).  In the lower half
// plane H(2) is far smaller than J and Y, so its own relative accuracy
// there is lower by |J|/|H(2)| on the series side.
//
// These routines belong to the above-ground family; the contour engine has
// its own pair with other switch points.
#pragma once

#include <cmath>
#include <complex>

namespace somm {

using cd = std::complex<double>;

constexpr double SER_EPS2 = 1e-34;
constexpr double BESSEL_SWITCH2 = 144.0;
constexpr double EULER_GAMMA = 0.5772156649015329;
constexpr double SPI = 3.141592653589793;
constexpr cd CI{0.0, 1.0};

inline double cnorm(const cd& z) { return z.real() * z.real() + z.imag() * z.imag(); }

// J0(z) and J1(z)/z; t0_k = (-z^2/4)^k / (k!)^2, t1_k = t0_k / (2 (k+1)).
inline void j01_series(const cd& z, cd& j0, cd& j1x) {
    const cd q = (-0.25 * z) * z;
    cd t0 = 1.0, t1 = 0.5;
    j0 = 1.0;
    j1x = 0.5;
    for (int k = 1; k <= 60; ++k) {
        t0 *= q / static_cast<double>(k * k);
        t1 *= q / static_cast<double>(k * (k + 1));
        j0 += t0;
        j1x += t1;
        if (cnorm(t0) <= SER_EPS2 * cnorm(j0) && cnorm(t1) <= SER_EPS2 * cnorm(j1x)) break;
    }
}

// J0, J1/z, Y0 and Y1 from one pass: the harmonic-number sums of the
// ascending Y series ride on the J terms.
inline void jy01_series(const cd& z, cd& j0, cd& j1x, cd& y0, cd& y1) {
    const cd q = (-0.25 * z) * z;
    cd t0 = 1.0, t1 = 0.5;
    j0 = 1.0;
    j1x = 0.5;
    cd s0 = 0.0, s1 = 1.0;
    double hk = 0.0, hk1 = 1.0;
    for (int k = 1; k <= 60; ++k) {
        hk += 1.0 / k;
        hk1 += 1.0 / (k + 1);
        t0 *= q / static_cast<double>(k * k);
        t1 *= q / static_cast<double>(k * (k + 1));
        j0 += t0;
        j1x += t1;
        const cd u0 = hk * t0;
        const cd u1 = (2.0 * (hk + hk1)) * t1;
        s0 -= u0;
        s1 += u1;
        if (cnorm(t0) <= SER_EPS2 * cnorm(j0) && cnorm(t1) <= SER_EPS2 * cnorm(j1x) &&
            cnorm(u0) <= SER_EPS2 * (cnorm(s0) + 1.0) && cnorm(u1) <= SER_EPS2 * (cnorm(s1) + 1.0))
            break;
    }
    const cd lg = std::log(z / 2.0) + EULER_GAMMA;
    y0 = (2.0 / SPI) * (s0 + lg * j0);
    y1 = (2.0 / SPI) * (lg * (z * j1x) - 1.0 / z) - (z / (2.0 * SPI)) * s1;
}

// Sums of the Hankel expansions of orders 0 and 1, each truncated at its
// smallest term (or 40 terms): s0m, s1m for H(2) in powers of -j/z and,
// with want_plus, s0p, s1p for H(1) in powers of +j/z.
__attribute__((noinline)) inline void hankel_asym_sums(const cd& z, bool want_plus, cd& s0m, cd& s1m, cd& s0p,
                                                       cd& s1p) {
    const cd iz = cd(0.0, -1.0) / z;
    s0m = s1m = s0p = s1p = 1.0;
    cd t0 = 1.0, t1 = 1.0;
    double prev0 = 1e300, prev1 = 1e300;
    bool live0 = true, live1 = true;
    for (int k = 0; k < 40 && (live0 || live1); ++k) {
        const double odd = 2.0 * k + 1.0, den = 8.0 * (k + 1);
        const double sgn = (k & 1) ? 1.0 : -1.0;
        if (live0) {
            const double a = -(odd * odd) / den;
            const cd term = t0 * (a * iz);
            const double c = cnorm(term);
            if (c >= prev0) {
                live0 = false;
            } else {
                s0m += term;
                if (want_plus) s0p += sgn * term;
                live0 = c > SER_EPS2 * cnorm(s0m);
                prev0 = c;
                t0 = term;
            }
        }
        if (live1) {
            const double a = (4.0 - odd * odd) / den;
            const cd term = t1 * (a * iz);
            const double c = cnorm(term);
            if (c >= prev1) {
                live1 = false;
            } else {
                s1m += term;
                if (want_plus) s1p += sgn * term;
                live1 = c > SER_EPS2 * cnorm(s1m);
                prev1 = c;
                t1 = term;
            }
        }
    }
}

// b0 = J0(x), b1x = J1(x)/x.
inline void bessel_j0_j1x(const cd& x, cd& b0, cd& b1x) {
    if (cnorm(x) <= BESSEL_SWITCH2) {
        j01_series(x, b0, b1x);
        return;
    }
    cd s0m, s1m, s0p, s1p;
    hankel_asym_sums(x, true, s0m, s1m, s0p, s1p);
    const cd w = x - SPI / 4.0;
    const cd E = std::exp(-CI * w);
    const cd P = std::sqrt(2.0 / (SPI * x));
    const cd PE = P * E, PoE = P / E;
    b0 = (PE * s0m + PoE * s0p) / 2.0;
    b1x = (CI * (PE * s1m - PoE * s1p)) / 2.0 / x;
}

// b0 = H0(2)(x)/2, b1x = H1(2)(x)/(2x).
inline void hankel2_half(const cd& x, cd& b0, cd& b1x) {
    if (cnorm(x) <= BESSEL_SWITCH2) {
        cd j0, j1x, y0, y1;
        jy01_series(x, j0, j1x, y0, y1);
        b0 = (j0 - CI * y0) / 2.0;
        b1x = ((x * j1x - CI * y1) / 2.0) / x;
        return;
    }
    cd s0m, s1m, s0p, s1p;
    hankel_asym_sums(x, false, s0m, s1m, s0p, s1p);
    const cd w = x - SPI / 4.0;
    const cd E = std::exp(-CI * w);
    const cd P = std::sqrt(2.0 / (SPI * x));
    const cd PE = P * E;
    b0 = (PE / 2.0) * s0m;
    b1x = ((CI * PE / 2.0) * s1m) / x;
}

}  // namespace somm
