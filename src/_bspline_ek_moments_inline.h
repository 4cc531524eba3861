// Static extended-kernel correction of two intervals of one line.
//
// D_pq = int int (x - alpha)^p (y - A)^q [-a^2/(2R^3) + 3a^4/(4R^5)] dy dx,
// R = sqrt((x - y)^2 + a^2), a the extended-kernel radius: the moment of
// (f_static - 1)/R, f_static = 1 - a^2/(2R^2) + 3a^4/(4R^4) being the k -> 0
// limit of the extended thin-wire factor.
//
// The bracket is -(a^2/4) d^2/du^2 (1/R) with u = x - y, so the corner sum of
// _bspline_static_moments_inline.h applies with the antiderivative order
// lowered by two:
//     D_pq = (a^2/4) sum_{i<=p, j<=q} (-1)^i p!/(p-i)! q!/(q-j)!
//                    [[ X^(p-i) Y^(q-j) f_{i+j}(u) ]];
// D_00 = (a^2/4) [1/R(alpha-A) + 1/R(beta-B) - 1/R(alpha-B) - 1/R(beta-A)].
//
// The corner sums lose about (distance/h)^(p+q) times the rounding of the
// entry at large offsets (at 2000 segments a relative 1e-4 of the whole table
// entry for p = q = 2), so D_ek_dispatch switches to the far series of the
// same correction under the same ratio test as the plain moments.
#pragma once

#include "_bspline_static_far_inline.h"
#include "_bspline_static_moments_inline.h"

#define BSPLINE_D_EK_FORM(P, Q)                                                              \
    inline double D_ek_pq_##P##_##Q(double alpha, double beta, double A, double B, double a) { \
        const bspline_static_real ra = a;                                                    \
        return static_cast<double>(0.25L * (ra * ra) *                                       \
                                   bspline_static_corner_sum<P, Q, 0>(alpha, beta, A, B, a)); \
    }

BSPLINE_D_EK_FORM(0, 0)
BSPLINE_D_EK_FORM(0, 1)
BSPLINE_D_EK_FORM(0, 2)
BSPLINE_D_EK_FORM(1, 0)
BSPLINE_D_EK_FORM(1, 1)
BSPLINE_D_EK_FORM(1, 2)
BSPLINE_D_EK_FORM(2, 0)
BSPLINE_D_EK_FORM(2, 1)
BSPLINE_D_EK_FORM(2, 2)

#undef BSPLINE_D_EK_FORM

// The closed form of D_pq selected by 3p + q.
inline double D_ek_closed(int p, int q, double alpha, double beta, double A, double B, double a) {
    switch (3 * p + q) {
        case 0: return D_ek_pq_0_0(alpha, beta, A, B, a);
        case 1: return D_ek_pq_0_1(alpha, beta, A, B, a);
        case 2: return D_ek_pq_0_2(alpha, beta, A, B, a);
        case 3: return D_ek_pq_1_0(alpha, beta, A, B, a);
        case 4: return D_ek_pq_1_1(alpha, beta, A, B, a);
        case 5: return D_ek_pq_1_2(alpha, beta, A, B, a);
        case 6: return D_ek_pq_2_0(alpha, beta, A, B, a);
        case 7: return D_ek_pq_2_1(alpha, beta, A, B, a);
        default: return D_ek_pq_2_2(alpha, beta, A, B, a);
    }
}

// D_pq: far series where the ratio test (with the extended-kernel radius)
// passes, otherwise the closed form.
inline double D_ek_dispatch(int p, int q, double alpha, double beta, double A, double B, double a) {
    if (bspline_far_ratio(alpha, beta, A, B, a) <= BSPLINE_FAR_RATIO)
        return bspline_D_ek_far(p, q, alpha, beta, A, B, a);
    return D_ek_closed(p, q, alpha, beta, A, B, a);
}
