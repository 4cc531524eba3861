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
// that does not cancel, the other part is y/(2t).  At z = 0 (t = 0) the
// quotient is taken over 1 instead: y/1 = +-0 gives the root +0 +- 0j.  All
// arithmetic is unconditional and the branches pick between finished values,
// so that a vectorised loop selects between lanes instead of branching.
inline void csqrt_lane(double x, double y, double& re, double& im) {
    // |z| from the sum of squares (libmvec's hypot lanes call the scalar one):
    // exact to an ulp for 1e-150 < |z| < 1e150, far beyond the arguments of
    // the integrands (lam -+ k on the contour, 1/(pi z) for |z| >= 25).
    const double r = std::sqrt(x * x + y * y);
    const double t = std::sqrt(0.5 * (r + std::fabs(x)));
    const double den = (t + t) + ((t == 0.0) ? 1.0 : 0.0);
    const double o = y / den;
    const double ao = std::fabs(o), ct = std::copysign(t, y);
    const bool pos = x >= 0.0;
    re = pos ? t : ao;
    im = pos ? o : ct;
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
