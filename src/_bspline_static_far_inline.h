// Far series of the static moments of two intervals of one line.
//
// With s, t measured from the interval centres and xi0 the centre offset,
//     J_pq = int int (s + h1/2)^p (t + h2/2)^q f(xi0 + s - t) ds dt,
// f(xi) = (xi^2 + a^2)^(-1/2) = sum_n g_n (xi - xi0)^n, so J_pq is a double
// sum of Taylor coefficients g_n and centred moments of the two sides.  The
// series converges like ratio^n, ratio = (h1 + h2)/2 / |xi0 + j a|, and is
// used for ratio <= BSPLINE_FAR_RATIO, where the closed forms, differences of
// growing antiderivatives, lose their digits.
//
// Scale.  g_n grows like |xi0 + j a|^-(n+1) while the moments shrink like
// h^(n+1): for short segments g_64 overflows while h^65 underflows, for long
// ones the reverse, and the product is NaN or infinite.  Since the moments
// are homogeneous, J_pq(lambda x) = lambda^(p+q+1) J_pq(x), the series is
// evaluated in units of 2^e ~ h1 (the observer length) and the result scaled
// back by 2^(e (p+q+1)).  A power of two scales every product, quotient,
// square root and fused multiply-add exactly, so wherever the unscaled sum
// neither overflows nor underflows the result is the same double.
//
// The extended-kernel correction D_pq (the moment of -a^2/(2R^3) +
// 3a^4/(4R^5)) equals -(a^2/4) d^2/dxi0^2 of the same integral, because that
// integrand is -(a^2/4) f''.  Its far series therefore reuses the moment
// coefficients with (n+1)(n+2) g_{n+2} in place of g_n.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

constexpr int BSPLINE_FAR_TERMS = 64;      // Taylor orders 0 .. 64
constexpr double BSPLINE_FAR_RATIO = 0.5;  // series at ratio <= this

// Half the summed lengths over the distance of the centres, regularised.
inline double bspline_far_ratio(double alpha, double beta, double A, double B, double a) {
    const double h1 = beta - alpha, h2 = B - A;
    const double xi0 = std::fma(alpha + beta, 0.5, -((A + B) * 0.5));
    return 0.5 * (h1 + h2) / std::sqrt(std::fma(xi0, xi0, a * a));
}

// out[k] = int_{-h/2}^{h/2} (s + h/2)^p s^k ds, k = 0 .. nmax.
inline void bspline_centred_moments(int p, double h, int nmax, double* out) {
    static const double binom[3][3] = {{1, 0, 0}, {1, 1, 0}, {1, 2, 1}};
    for (int k = 0; k <= nmax; ++k) {
        double s = 0.0;
        for (int j = 0; j <= p; ++j) {
            if ((k + j) % 2 != 0) continue;
            s += binom[p][j] * std::pow(0.5 * h, static_cast<double>(p - j)) *
                 std::pow(h, static_cast<double>(k + j + 1)) /
                 (static_cast<double>(k + j + 1) * std::pow(2.0, static_cast<double>(k + j)));
        }
        out[k] = s;
    }
}

// Scaled frame of one interval pair: lengths, centre offset and radius in
// units of 2^e, e the binary exponent of the observer length (or of the
// source length, or 0, when that is zero or not finite).
struct BsplineFarFrame {
    int e;
    double h1, h2, xi0, a;
};

inline BsplineFarFrame bspline_far_frame(double alpha, double beta, double A, double B, double a) {
    const double h1 = beta - alpha, h2 = B - A;
    const double xi0 = std::fma(alpha + beta, 0.5, -((A + B) * 0.5));
    int e = 0;
    if (std::isfinite(h1) && h1 != 0.0)
        e = std::ilogb(h1);
    else if (std::isfinite(h2) && h2 != 0.0)
        e = std::ilogb(h2);
    return {e, std::ldexp(h1, -e), std::ldexp(h2, -e), std::ldexp(xi0, -e), std::ldexp(a, -e)};
}

// Taylor coefficients g_0 .. g_nmax of (xi^2 + a^2)^(-1/2) about xi0.
inline void bspline_far_taylor(double xi0, double a, int nmax, double* g) {
    const double den = std::fma(xi0, xi0, a * a);
    const double sd = std::sqrt(den);
    g[0] = 1.0 / sd;
    g[1] = -xi0 / (den * sd);
    for (int n = 1; n < nmax; ++n)
        g[n + 1] = std::fma(-(static_cast<double>(2 * n + 1) * xi0), g[n], -(static_cast<double>(n) * g[n - 1])) /
                   (den * static_cast<double>(n + 1));
}

// coef[n] = sum_m (-1)^(n-m) C(n, m) Mp[m] Mq[n-m]: the moments of (s - t)^n
// over the two centred intervals.  C(n, m) is carried along as
// ((n + 1 - m) C(n, m-1)) / m.
inline void bspline_far_coefficients(const double* Mp, const double* Mq, double* coef) {
    for (int n = 0; n <= BSPLINE_FAR_TERMS; ++n) {
        double c = 0.0, c_nm = 1.0;
        for (int m = 0; m <= n; ++m) {
            if (m > 0) c_nm = (static_cast<double>(n + 1 - m) * c_nm) / static_cast<double>(m);
            const double t = (c_nm * Mp[m]) * Mq[n - m];
            c += ((n - m) % 2 != 0) ? -t : t;
        }
        coef[n] = c;
    }
}

// The coefficients depend on the degrees and the two scaled lengths only, not
// on the offset: a loop over the offsets of an edge keeps them keyed by the
// degrees and the exact bits of the lengths, so each distinct set is computed
// once and every reuse is the very array a fresh computation would give.
template <int SLOTS>
struct BsplineFarCoefCache {
    static constexpr int NK = BSPLINE_FAR_TERMS + 1;
    int used = 0, next = 0;
    int deg[SLOTS];
    uint64_t b1[SLOTS], b2[SLOTS];
    double coef[SLOTS][NK];

    const double* get(int p, int q, double h1, double h2) {
        uint64_t k1, k2;
        std::memcpy(&k1, &h1, sizeof k1);
        std::memcpy(&k2, &h2, sizeof k2);
        const int key = 3 * p + q;
        for (int s = 0; s < used; ++s)
            if (deg[s] == key && b1[s] == k1 && b2[s] == k2) return coef[s];
        int s;
        if (used < SLOTS) {
            s = used++;
        } else {
            s = next;
            next = (next + 1) % SLOTS;
        }
        deg[s] = key;
        b1[s] = k1;
        b2[s] = k2;
        double Mp[NK], Mq[NK];
        bspline_centred_moments(p, h1, BSPLINE_FAR_TERMS, Mp);
        bspline_centred_moments(q, h2, BSPLINE_FAR_TERMS, Mq);
        bspline_far_coefficients(Mp, Mq, coef[s]);
        return coef[s];
    }
};

// J_pq by the far series.
template <int SLOTS>
inline double bspline_J_static_far(int p, int q, double alpha, double beta, double A, double B, double a,
                                   BsplineFarCoefCache<SLOTS>& cache) {
    const BsplineFarFrame fr = bspline_far_frame(alpha, beta, A, B, a);
    double g[BSPLINE_FAR_TERMS + 1];
    bspline_far_taylor(fr.xi0, fr.a, BSPLINE_FAR_TERMS, g);
    const double* coef = cache.get(p, q, fr.h1, fr.h2);
    double total = 0.0;
    for (int n = 0; n <= BSPLINE_FAR_TERMS; ++n) total = std::fma(coef[n], g[n], total);
    return std::ldexp(total, fr.e * (p + q + 1));
}

inline double bspline_J_static_far(int p, int q, double alpha, double beta, double A, double B, double a) {
    BsplineFarCoefCache<1> cache;
    return bspline_J_static_far(p, q, alpha, beta, A, B, a, cache);
}

// D_pq = -(a^2/4) sum_n coef_n (n+1)(n+2) g_{n+2}, a the extended-kernel
// radius (which also regularises R here).
template <int SLOTS>
inline double bspline_D_ek_far(int p, int q, double alpha, double beta, double A, double B, double a,
                               BsplineFarCoefCache<SLOTS>& cache) {
    const BsplineFarFrame fr = bspline_far_frame(alpha, beta, A, B, a);
    double g[BSPLINE_FAR_TERMS + 3];
    bspline_far_taylor(fr.xi0, fr.a, BSPLINE_FAR_TERMS + 2, g);
    const double* coef = cache.get(p, q, fr.h1, fr.h2);
    double total = 0.0;
    for (int n = 0; n <= BSPLINE_FAR_TERMS; ++n)
        total = std::fma(coef[n], static_cast<double>((n + 1) * (n + 2)) * g[n + 2], total);
    return std::ldexp(-0.25 * (fr.a * fr.a) * total, fr.e * (p + q + 1));
}

inline double bspline_D_ek_far(int p, int q, double alpha, double beta, double A, double B, double a) {
    BsplineFarCoefCache<1> cache;
    return bspline_D_ek_far(p, q, alpha, beta, A, B, a, cache);
}
