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
#pragma once

#include <cmath>

// f_0 .. f_K at u, K <= 6.  The polynomial coefficients are those printed by
// tools/derive_static_moments.py.
template <int K>
inline void bspline_static_antiderivatives(double u, double a, double* f) {
    static_assert(K >= 0 && K <= 6, "antiderivative order out of range");
    const double R = std::sqrt(u * u + a * a);
    if (K == 0) {
        f[0] = 1.0 / R;
        return;
    }
    const double S = std::asinh(u / a);
    const double u2 = u * u, a2 = a * a;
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

// sum_{i<=P, j<=Q} (-1)^i P!/(P-i)! Q!/(Q-j)! [[X^(P-i) Y^(Q-j) f_{OFF+i+j}]].
template <int P, int Q, int OFF>
inline double bspline_static_corner_sum(double alpha, double beta, double A, double B, double a) {
    constexpr int K = OFF + P + Q;
    const double h1 = beta - alpha, h2 = B - A;
    double f00[K + 1], f10[K + 1], f01[K + 1], f11[K + 1];
    bspline_static_antiderivatives<K>(alpha - A, a, f00);  // X = 0,  Y = 0
    bspline_static_antiderivatives<K>(beta - A, a, f10);   // X = h1, Y = 0
    bspline_static_antiderivatives<K>(alpha - B, a, f01);  // X = 0,  Y = h2
    bspline_static_antiderivatives<K>(beta - B, a, f11);   // X = h1, Y = h2
    double total = 0.0;
    double ci = 1.0;  // P!/(P-i)!
    for (int i = 0; i <= P; ++i) {
        const int mx = P - i;
        const double xh = mx == 0 ? 1.0 : (mx == 1 ? h1 : h1 * h1);
        double cj = 1.0;  // Q!/(Q-j)!
        for (int j = 0; j <= Q; ++j) {
            const int my = Q - j, k = OFF + i + j;
            const double yh = my == 0 ? 1.0 : (my == 1 ? h2 : h2 * h2);
            double c = xh * yh * f11[k];
            if (my == 0) c -= xh * f10[k];
            if (mx == 0) c -= yh * f01[k];
            if (mx == 0 && my == 0) c += f00[k];
            const double w = ci * cj;
            total += (i % 2 ? -w : w) * c;
            cj *= static_cast<double>(Q - j);
        }
        ci *= static_cast<double>(P - i);
    }
    return total;
}

#define BSPLINE_J_STATIC_FORM(P, Q)                                                        \
    inline double J_static_pq_##P##_##Q(double alpha, double beta, double A, double B,     \
                                        double a) {                                        \
        return -bspline_static_corner_sum<P, Q, 2>(alpha, beta, A, B, a);                  \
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
