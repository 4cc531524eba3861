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

#include <complex>

namespace qn_branch {

constexpr std::complex<double> QN_BRANCH_J{0.0, 1.0};

inline std::complex<double> gamma_cut(const std::complex<double>& lam, const std::complex<double>& k) {
    const std::complex<double> up = QN_BRANCH_J * (lam + k);
    const std::complex<double> down = (-QN_BRANCH_J) * (lam - k);
    return std::sqrt(up) * std::sqrt(down);
}

}  // namespace qn_branch
