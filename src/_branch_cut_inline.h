// Branch-cut square root of the Sommerfeld integrands.
//
// gamma_cut(lam, k) = sqrt(j (lam + k)) * sqrt(-j (lam - k)), both roots
// principal.  The product squares to lam^2 - k^2, and its cuts run
// vertically: upward from -k (where j(lam + k) is a negative real) and
// downward from +k.  With Im k < 0 the real lambda axis stays clear of both
// cuts and Re gamma > 0 there, so exp(-gamma h) decays on every path the
// integrals take.  Shared by the above-ground, below-ground and transmitted
// integrands.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>

namespace qn_branch {

constexpr std::complex<double> QN_BRANCH_J{0.0, 1.0};

inline std::complex<double> gamma_cut(const std::complex<double>& lam, const std::complex<double>& k) {
    const std::complex<double> up = QN_BRANCH_J * (lam + k);
    const std::complex<double> down = (-QN_BRANCH_J) * (lam - k);
    return std::sqrt(up) * std::sqrt(down);
}

// Lane forms, for loops over many lambda at once in split real / imaginary
// arrays (written to vectorise under "#pragma omp simd": straight-line code,
// libm calls that have vector forms).

// Principal square root of x + jy: t = sqrt((|z| + |x|)/2) carries the part
// that does not cancel, the other part is y/(2t).  t = 0 only at x = y = 0,
// where y / max(2t, DBL_MIN) is y itself: the root of +-0 +- 0j is +0 with
// the sign of y.  No selection guards the quotient (a guarded quotient is a
// branch, and the loop around it would not vectorise).
inline void csqrt_lane(double x, double y, double& re, double& im) {
    const double r = std::hypot(x, y);
    const double t = std::sqrt(0.5 * (r + std::fabs(x)));
    const double q = y / std::max(t + t, 2.2250738585072014e-308);
    const bool pos = x >= 0.0;
    re = pos ? t : std::fabs(q);
    im = pos ? q : std::copysign(t, y);
}

// gamma_cut at lam = (lr, li) for k = (kr, ki), the products with j and -j
// formed as the complex product forms them.
inline void gamma_cut_lane(double lr, double li, double kr, double ki, double& gr, double& gi) {
    const double ar = lr + kr, ai = li + ki;  // lam + k
    const double br = lr - kr, bi = li - ki;  // lam - k
    const double upr = 0.0 * ar - 1.0 * ai, upi = 0.0 * ai + 1.0 * ar;
    const double dnr = -0.0 * br - (-1.0) * bi, dni = -0.0 * bi + (-1.0) * br;
    double sur, sui, sdr, sdi;
    csqrt_lane(upr, upi, sur, sui);
    csqrt_lane(dnr, dni, sdr, sdi);
    gr = sur * sdr - sui * sdi;
    gi = sur * sdi + sui * sdr;
}

}  // namespace qn_branch
