// Cancellation-free differences shared by the sinusoidal and razor-blade
// kernels.
//
// Each function is an exact algebraic rewriting of a difference that loses
// its digits when written directly (cos y - 1 for small y, exp(-jkR) - 1 for
// small |k|R, the difference of the distances to two segment ends, the
// difference of two inverse hyperbolic sines).  No series and no size
// thresholds: the only branch is on the sign of u in stable_asinh_diff.
// Pure, never fail, meant to be inlined into parallel loops.  Callers pass the
// distances r_i already computed; nothing here takes a square root.
#pragma once

#include <cmath>
#include <cstddef>

// cos y - 1 as -2 sin^2(y/2): keeps its relative precision as y -> 0.
inline double stable_cos_minus_one(double y) {
    const double half = 0.5 * y;
    return (std::sin(half) * (-2.0)) * std::sin(half);
}

// re + j im = exp(-jkR) - 1 for k = k_re + j k_im (time convention e^{+jwt}).
// The real part (e^a - 1) cos y + (cos y - 1) has no cancellation when a and
// y are both small.
inline void stable_expm1_neg_jkR(double k_re, double k_im, double R,
                                 double& re, double& im) {
    const double a = k_im * R;
    const double y = k_re * R;
    const double r = std::expm1(a);
    re = r * std::cos(y) + stable_cos_minus_one(y);
    im = -(std::exp(a) * std::sin(y));
}

// r1 - r0 for r_i = sqrt(u_i^2 + rho^2), through r1^2 - r0^2 = u1^2 - u0^2.
inline double stable_sqrt_diff(double u0, double u1, double r0, double r1) {
    const double du = u1 - u0;
    const double su = u0 + u1;
    return (du * su) / (r0 + r1);
}

// asinh(u1/rho) - asinh(u0/rho) = ln(p1/p0), p = u + r.  For u < 0 the sum
// u + r cancels and rho^2/(r - u) is its exact rewriting; p1 - p0 is
// du (p0 + p1)/(r0 + r1), so the logarithm is a log1p of a difference formed
// without cancellation.  The log1p is always taken of a non-negative value
// (the smaller p in the denominator): on a reversed interval (u1 < u0) the
// ratio p1/p0 can be tiny, and log1p of a value near -1 would keep none of
// its digits, so that case is the negated forward difference.  Needs
// rho2 > 0 whenever an argument is negative.  stable_asinh_diff_arg gives
// the log1p's argument x and the sign (the difference is sign * log1p(x)),
// so that a caller can take the log1p of many pairs in one four-lane pass.
// The same with the interval's length du = u1 - u0 given: a caller that
// knows it exactly (a segment's 2H) keeps it from the rounding of the two
// offsets u_i, which far from a short interval is eps |u| / |du| of the
// result.
inline void stable_asinh_diff_arg_len(double u0, double u1, double du, double rho2, double r0, double r1,
                                      double& x, double& sign) {
    const double p0 = (u0 >= 0.0) ? (u0 + r0) : rho2 / (r0 + std::fabs(u0));
    const double p1 = (u1 >= 0.0) ? (u1 + r1) : rho2 / (r1 + std::fabs(u1));
    const bool reversed = du < 0.0;
    const double num = std::fabs(du) * (p0 + p1);
    x = num / ((r0 + r1) * (reversed ? p1 : p0));
    sign = reversed ? -1.0 : 1.0;
}

inline void stable_asinh_diff_arg(double u0, double u1, double rho2, double r0, double r1,
                                  double& x, double& sign) {
    stable_asinh_diff_arg_len(u0, u1, u1 - u0, rho2, r0, r1, x, sign);
}

inline double stable_asinh_diff(double u0, double u1, double rho2,
                                double r0, double r1) {
    double x, sign;
    stable_asinh_diff_arg(u0, u1, rho2, r0, r1, x, sign);
    return sign * std::log1p(x);
}

// x[n] = sign[n] * log1p(x[n]) for the arguments and signs of
// stable_asinh_diff_arg: many differences in one four-lane pass (scalar on
// the last N mod 4).  The lanes are libmvec's where the including source has
// declared log1p's SIMD form first (the kernels include _kesp_common.h
// before this header).
inline void log1p_signed(double* __restrict x, const double* __restrict sign, std::size_t N) {
    const std::size_t N4 = N & ~std::size_t(3);
#pragma omp simd simdlen(4)
    for (std::size_t n = 0; n < N4; ++n) x[n] = sign[n] * log1p(x[n]);
    for (std::size_t n = N4; n < N; ++n) x[n] = sign[n] * std::log1p(x[n]);
}
