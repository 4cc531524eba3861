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
// neither overflows nor underflows the result is the same double (the power
// function aside, whose last bit may differ at a handful of arguments).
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

// Up to BSPLINE_FAR_LANES interval pairs of one degree pair, evaluated
// together so that the division chain of the Taylor recurrence runs in vector
// lanes.  Each lane does exactly the arithmetic of a lone evaluation (same
// operations, same order; unused lanes repeat lane 0), so a result does not
// depend on the batch it was computed in.
constexpr int BSPLINE_FAR_LANES = 8;

struct BsplineFarBatch {
    int n = 0;
    int e[BSPLINE_FAR_LANES];
    double xi0[BSPLINE_FAR_LANES], a[BSPLINE_FAR_LANES];
    const double* coef[BSPLINE_FAR_LANES];
};

template <int SLOTS>
inline void bspline_far_batch_add(BsplineFarBatch& b, int p, int q, double alpha, double beta, double A, double B,
                                  double a, BsplineFarCoefCache<SLOTS>& cache) {
    const BsplineFarFrame fr = bspline_far_frame(alpha, beta, A, B, a);
    b.e[b.n] = fr.e;
    b.xi0[b.n] = fr.xi0;
    b.a[b.n] = fr.a;
    b.coef[b.n] = cache.get(p, q, fr.h1, fr.h2);
    ++b.n;
}

// out[l], l < b.n: J_pq by the far series (D_EK false) or the correction
// D_pq = -(a^2/4) sum_n coef_n (n+1)(n+2) g_{n+2} (D_EK true, a being the
// extended-kernel radius, which also regularises R there).
//   Taylor coefficients of (xi^2 + a^2)^(-1/2) about xi0, den = xi0^2 + a^2:
//   g_0 = 1/sqrt(den), g_1 = -xi0/(den sqrt(den)),
//   g_{n+1} = (-((2n+1) xi0) g_n - n g_{n-1}) / (den (n+1)).
template <bool D_EK>
inline void bspline_far_batch_eval(const BsplineFarBatch& b, int p, int q, double* out) {
    constexpr int L = BSPLINE_FAR_LANES;
    constexpr int NK = BSPLINE_FAR_TERMS + 1;
    constexpr int NG = BSPLINE_FAR_TERMS + (D_EK ? 3 : 1);
    alignas(32) double xi0[L], a[L], den[L], g[NG][L], coef[NK][L], total[L];
    for (int l = 0; l < L; ++l) {
        const int s = l < b.n ? l : 0;
        xi0[l] = b.xi0[s];
        a[l] = b.a[s];
        for (int k = 0; k < NK; ++k) coef[k][l] = b.coef[s][k];
    }
#pragma omp simd
    for (int l = 0; l < L; ++l) {
        den[l] = std::fma(xi0[l], xi0[l], a[l] * a[l]);
        const double sd = std::sqrt(den[l]);
        g[0][l] = 1.0 / sd;
        g[1][l] = -xi0[l] / (den[l] * sd);
    }
    for (int n = 1; n < NG - 1; ++n) {
        const double c1 = static_cast<double>(2 * n + 1), c0 = static_cast<double>(n),
                     c2 = static_cast<double>(n + 1);
#pragma omp simd
        for (int l = 0; l < L; ++l)
            g[n + 1][l] = std::fma(-(c1 * xi0[l]), g[n][l], -(c0 * g[n - 1][l])) / (den[l] * c2);
    }
    for (int l = 0; l < L; ++l) total[l] = 0.0;
    for (int k = 0; k < NK; ++k) {
        const double w = static_cast<double>((k + 1) * (k + 2));
#pragma omp simd
        for (int l = 0; l < L; ++l)
            total[l] = D_EK ? std::fma(coef[k][l], w * g[k + 2][l], total[l]) : std::fma(coef[k][l], g[k][l], total[l]);
    }
    for (int l = 0; l < b.n; ++l)
        out[l] = D_EK ? std::ldexp(-0.25 * (a[l] * a[l]) * total[l], b.e[l] * (p + q + 1))
                      : std::ldexp(total[l], b.e[l] * (p + q + 1));
}

// One entry through the batched evaluator: the series of J_pq, or with
// D_EK that of the correction D_pq.
template <bool D_EK>
inline double bspline_far_one(int p, int q, double alpha, double beta, double A, double B, double a) {
    BsplineFarCoefCache<1> cache;
    BsplineFarBatch b;
    bspline_far_batch_add(b, p, q, alpha, beta, A, B, a, cache);
    double out[BSPLINE_FAR_LANES];
    bspline_far_batch_eval<D_EK>(b, p, q, out);
    return out[0];
}

inline double bspline_J_static_far(int p, int q, double alpha, double beta, double A, double B, double a) {
    return bspline_far_one<false>(p, q, alpha, beta, A, B, a);
}

inline double bspline_D_ek_far(int p, int q, double alpha, double beta, double A, double B, double a) {
    return bspline_far_one<true>(p, q, alpha, beta, A, B, a);
}
