// Closed-form static moments of two intervals of one line.
//
// Observer x in [alpha, beta], source y in [A, B], R = sqrt((x - y)^2 + a^2):
//     J_pq = int int (x - alpha)^p (y - A)^q / R dy dx,     p, q = 0 .. 2.
// With X = x - alpha, Y = y - A and u = x - y, integrating by parts in X and
// then in Y moves every derivative onto the repeated antiderivatives f_k of
// 1/R in u (f_0 = 1/R, f_k' = f_{k-1}):
//     int int X^p Y^q F(u) = -sum_{i<=p, j<=q} (-1)^i p!/(p-i)! q!/(q-j)!
//                              [[ X^(p-i) Y^(q-j) F_{2+i+j}(u) ]],
// where [[G]] = G(h1, h2) - G(h1, 0) - G(0, h2) + G(0, 0) over the corners of
// the rectangle, h1 = beta - alpha, h2 = B - A.  The corners sit at the four
// corner differences alpha - A, beta - A, alpha - B, beta - B, and X, Y are 0
// or the lengths there, so each form is a short corner sum of f_2 .. f_6.
// The same sum with the order lowered by two gives the extended-kernel
// correction (see _bspline_ek_moments_inline.h).
//
// Every f_k (k >= 1) is P_k(u) asinh(u/a) + Q_k(u) R: the inverse hyperbolic
// sine is taken of u/a, never as log(u + R), which cancels for u < 0.  The
// forms are exact; they are used where the two intervals are close (the
// caller switches to a far series elsewhere, where corner sums of growing
// antiderivatives would cancel).  tools/derive_static_moments.py derives the
// antiderivatives and checks every form.
//
// Working precision.  Even where they are used the corner sums cancel: for
// touching intervals (one corner difference 0) the terms P_k asinh(u/a) grow
// like log(h/a) while the moment stays bounded, and for a radius of the order
// of the lengths the coefficient of asinh grows like (a/h)^4 while the
// correction D decays.  The coefficient of asinh(h/a) is a fixed algebraic
// function of (h, a) (asinh is transcendental over them), so no rearrangement
// of an elementary form removes the second cancellation; in doubles it costs
// up to three digits of J (p + q >= 3, a/h down to 1e-9) and more of D.  The
// sums are therefore formed in long double (at least a 64-bit significand;
// the x86-64 extended format), which leaves the rounding of the result to
// double as the only visible error on the offsets 0 and +-1 for a/h from 1e-9
// up to the series switch.
#pragma once

#include <cmath>
#include <limits>

using bspline_static_real = long double;
static_assert(std::numeric_limits<bspline_static_real>::digits >= 64,
              "the static closed forms need a significand of at least 64 bits");

// f_0 .. f_K at u, K <= 6, in the working precision.  The polynomial
// coefficients are those printed by tools/derive_static_moments.py.
template <int K>
inline void bspline_static_antiderivatives(bspline_static_real u, bspline_static_real a,
                                           bspline_static_real* f) {
    static_assert(K >= 0 && K <= 6, "antiderivative order out of range");
    const bspline_static_real R = std::sqrt(u * u + a * a);
    if (K == 0) {
        f[0] = 1.0 / R;
        return;
    }
    const bspline_static_real S = std::asinh(u / a);
    const bspline_static_real u2 = u * u, a2 = a * a;
    f[0] = 1.0 / R;
    f[1] = S;
    if (K >= 2) f[2] = u * S - R;
    if (K >= 3) f[3] = (2.0 * u2 - a2) / 4.0 * S - 3.0 * u / 4.0 * R;
    if (K >= 4) f[4] = u * (2.0 * u2 - 3.0 * a2) / 12.0 * S + (a2 / 9.0 - 11.0 * u2 / 36.0) * R;
    if (K >= 5)
        f[5] = (3.0 * a2 * a2 - 24.0 * a2 * u2 + 8.0 * u2 * u2) / 192.0 * S +
               (55.0 * a2 * u / 576.0 - 25.0 * u2 * u / 288.0) * R;
    if (K >= 6)
        f[6] = u * (15.0 * a2 * a2 - 40.0 * a2 * u2 + 8.0 * u2 * u2) / 960.0 * S +
               (-a2 * a2 / 225.0 + 607.0 * a2 * u2 / 14400.0 - 137.0 * u2 * u2 / 7200.0) * R;
}

// sum_{i<=P, j<=Q} (-1)^i P!/(P-i)! Q!/(Q-j)! [[X^(P-i) Y^(Q-j) f_{OFF+i+j}]],
// in the working precision (corner differences included).
template <int P, int Q, int OFF>
inline bspline_static_real bspline_static_corner_sum(double alpha, double beta, double A, double B, double a) {
    using real = bspline_static_real;
    constexpr int K = OFF + P + Q;
    const real al = alpha, be = beta, A_ = A, B_ = B, ra = a;
    const real h1 = be - al, h2 = B_ - A_;
    real f00[K + 1], f10[K + 1], f01[K + 1], f11[K + 1];
    bspline_static_antiderivatives<K>(al - A_, ra, f00);  // X = 0,  Y = 0
    bspline_static_antiderivatives<K>(be - A_, ra, f10);  // X = h1, Y = 0
    bspline_static_antiderivatives<K>(al - B_, ra, f01);  // X = 0,  Y = h2
    bspline_static_antiderivatives<K>(be - B_, ra, f11);  // X = h1, Y = h2
    real total = 0;
    real ci = 1;  // P!/(P-i)!
    for (int i = 0; i <= P; ++i) {
        const int mx = P - i;
        const real xh = mx == 0 ? real(1) : (mx == 1 ? h1 : h1 * h1);
        real cj = 1;  // Q!/(Q-j)!
        for (int j = 0; j <= Q; ++j) {
            const int my = Q - j, k = OFF + i + j;
            const real yh = my == 0 ? real(1) : (my == 1 ? h2 : h2 * h2);
            real c = xh * yh * f11[k];
            if (my == 0) c -= xh * f10[k];
            if (mx == 0) c -= yh * f01[k];
            if (mx == 0 && my == 0) c += f00[k];
            const real w = ci * cj;
            total += (i % 2 ? -w : w) * c;
            cj *= static_cast<real>(Q - j);
        }
        ci *= static_cast<real>(P - i);
    }
    return total;
}

#define BSPLINE_J_STATIC_FORM(P, Q)                                                         \
    inline double J_static_pq_##P##_##Q(double alpha, double beta, double A, double B,      \
                                        double a) {                                         \
        return static_cast<double>(-bspline_static_corner_sum<P, Q, 2>(alpha, beta, A, B, a)); \
    }

BSPLINE_J_STATIC_FORM(0, 0)
BSPLINE_J_STATIC_FORM(0, 1)
BSPLINE_J_STATIC_FORM(0, 2)
BSPLINE_J_STATIC_FORM(1, 0)
BSPLINE_J_STATIC_FORM(1, 1)
BSPLINE_J_STATIC_FORM(1, 2)
BSPLINE_J_STATIC_FORM(2, 0)
BSPLINE_J_STATIC_FORM(2, 1)
BSPLINE_J_STATIC_FORM(2, 2)

#undef BSPLINE_J_STATIC_FORM
