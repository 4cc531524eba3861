// EFIE Galerkin combine of the B-spline family, one basis pair at a time.
//
// For observer basis m and source basis n, with wing a of m on segment sm and
// wing b of n on segment sn,
//   zA   = sum_ab wA(sm, sn)   sum_{p,q}      P_m[a][p] P_n[b][q] J[p][q][sm][sn]
//   zPhi = sum_ab wPhi(sm, sn) sum_{p,q >= 1} p q P_m[a][p] P_n[b][q] J[p-1][q-1][sm][sn]
//   Z[m][n] = j omega mu zA + zPhi / (j omega eps)   (real eps)
//           = j omega mu zA + c zPhi,  c = 1/(j omega eps)   (complex eps).
// The pieces are offered separately so that the dense, windowed, enrichment
// and fused off-edge kernels all share them:
//   bspline_galerkin_pair       wing-pair walk of one basis pair, a outer, b inner;
//   bspline_wing_sums           iA and iPhi of one wing pair from its moments;
//   bspline_add_wing*           zA += wA iA, zPhi += wPhi iPhi for real, complex
//                               (plain formula) or complex (platform rule) weights;
//   bspline_store_real/_cplx    the stored value from (zA, zPhi);
//   bspline_charge_factor       c from omega and a complex eps;
//   bspline_cmul_platform,
//   bspline_cdiv_platform       complex product and quotient that keep infinite
//                               results where the plain formula gives NaN.
// Everything is plain double arithmetic in a fixed order, so a cell does not
// depend on the thread that computes it.
#pragma once

#include "_kesp_common.h"

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <immintrin.h>

// Sums of one wing pair: iA = sum P_m[p] P_n[q] J[p][q],
// iPhi = sum_{p,q>=1} (p q P_m[p] P_n[q]) J[p-1][q-1].
struct BsplineWingSums {
    double iA_re, iA_im, iPhi_re, iPhi_im;
};

// Running A and charge terms of one basis pair.
struct BsplinePairTerms {
    double zA_re = 0.0, zA_im = 0.0, zPhi_re = 0.0, zPhi_im = 0.0;
};

// Wing-pair sums.  pm and pn hold the D+1 coefficients of the observer and
// the source wing; the moment of powers (p, q) is mom_re[(p*(D+1)+q)*stride]
// + j mom_im[(p*(D+1)+q)*stride].  A complex128 moment tensor J[p][q][s][s']
// of N_i x N_j segments is read with mom_re = (double*)&J[0][0][s][s'],
// mom_im = mom_re + 1 and stride = 2 N_i N_j; split accumulators
// acc_re[pP], acc_im[pP] with stride 1.  One pass, p outer, q inner.
template <int D>
inline BsplineWingSums bspline_wing_sums(const double* pm, const double* pn, const double* mom_re,
                                         const double* mom_im, std::ptrdiff_t stride) {
    constexpr int NM = D + 1;
    BsplineWingSums s{0.0, 0.0, 0.0, 0.0};
    for (int p = 0; p < NM; ++p) {
        for (int q = 0; q < NM; ++q) {
            const double prod = pm[p] * pn[q];
            const std::ptrdiff_t o = (p * NM + q) * stride;
            s.iA_re += prod * mom_re[o];
            s.iA_im += prod * mom_im[o];
            if (p >= 1 && q >= 1) {
                const double f = static_cast<double>(p * q) * prod;
                const std::ptrdiff_t o1 = ((p - 1) * NM + (q - 1)) * stride;
                s.iPhi_re += f * mom_re[o1];
                s.iPhi_im += f * mom_im[o1];
            }
        }
    }
    return s;
}

// Walks the (D+1)^2 wing pairs of basis pair (m, n): sup_m/sup_n are the
// support rows (D+1 segment numbers), poly_m/poly_n the coefficient rows
// ((D+1) x (D+1), wing-major).  wing(z, a, b, sm, sn, pa, pb) adds the wing
// pair's contribution to z; it may ignore a pair (window tests).
template <int D, class WingFn>
inline BsplinePairTerms bspline_galerkin_pair(const int64_t* sup_m, const int64_t* sup_n,
                                              const double* poly_m, const double* poly_n, WingFn&& wing) {
    constexpr int NM = D + 1;
    BsplinePairTerms z;
    for (int a = 0; a < NM; ++a) {
        const int64_t sm = sup_m[a];
        for (int b = 0; b < NM; ++b) wing(z, a, b, sm, sup_n[b], poly_m + a * NM, poly_n + b * NM);
    }
    return z;
}

// Every product below that meets another in an alternating subtract/add
// (re/im pairs) passes through rounded() (_kesp_common.h), so none is fused.

// zA += wA iA with a real A weight, zPhi += iPhi (charge weight 1).
inline void bspline_add_wing(BsplinePairTerms& z, double wA, const BsplineWingSums& s) {
    z.zA_re += wA * s.iA_re;
    z.zA_im += wA * s.iA_im;
    z.zPhi_re += s.iPhi_re;
    z.zPhi_im += s.iPhi_im;
}

// Complex weights by the plain formula, no special treatment of inf/NaN.
inline void bspline_add_wing(BsplinePairTerms& z, double wA_re, double wA_im, double wPhi_re, double wPhi_im,
                             const BsplineWingSums& s) {
    z.zA_re += rounded(wA_re * s.iA_re) - rounded(wA_im * s.iA_im);
    z.zA_im += rounded(wA_re * s.iA_im) + rounded(wA_im * s.iA_re);
    z.zPhi_re += rounded(wPhi_re * s.iPhi_re) - rounded(wPhi_im * s.iPhi_im);
    z.zPhi_im += rounded(wPhi_re * s.iPhi_im) + rounded(wPhi_im * s.iPhi_re);
}

// The compiler runtime's complex multiply, called as it stands: the inline
// expansion of std::complex's operator* first forms the plain formula, which
// the vectoriser may fuse, and then skips the call when that is not NaN.
extern "C" __complex__ double __muldc3(double, double, double, double);

// Complex product a*b: the plain formula, and where a part of it is NaN the
// compiler runtime's complex multiply (which recovers infinite results when
// an operand is infinite).
inline std::complex<double> bspline_cmul_platform(std::complex<double> a, std::complex<double> b) {
    const double re = rounded(a.real() * b.real()) - rounded(a.imag() * b.imag());
    const double im = rounded(a.real() * b.imag()) + rounded(a.imag() * b.real());
    if (std::isnan(re) || std::isnan(im)) return __muldc3(a.real(), a.imag(), b.real(), b.imag());
    return {re, im};
}

// Complex quotient by the runtime's full complex division.
inline std::complex<double> bspline_cdiv_platform(std::complex<double> a, std::complex<double> b) {
    return a / b;
}

// Complex weights with the weight as left operand, by the platform rule.
inline void bspline_add_wing_platform(BsplinePairTerms& z, std::complex<double> wA, std::complex<double> wPhi,
                                      const BsplineWingSums& s) {
    const std::complex<double> a = bspline_cmul_platform(wA, {s.iA_re, s.iA_im});
    const std::complex<double> p = bspline_cmul_platform(wPhi, {s.iPhi_re, s.iPhi_im});
    z.zA_re += a.real();
    z.zA_im += a.imag();
    z.zPhi_re += p.real();
    z.zPhi_im += p.imag();
}

// Charge factor of a complex permittivity: c = 1 / (eps * j omega).
inline std::complex<double> bspline_charge_factor(double omega, std::complex<double> eps) {
    const std::complex<double> w = bspline_cmul_platform(eps, {0.0, omega});
    return bspline_cdiv_platform({1.0, 0.0}, w);
}

// Real permittivity: Z = j omega_mu zA - j inv_omega_eps zPhi.
inline std::complex<double> bspline_store_real(double omega_mu, double inv_omega_eps, const BsplinePairTerms& z) {
    return {rounded(-omega_mu * z.zA_im) + rounded(inv_omega_eps * z.zPhi_im),
            rounded(omega_mu * z.zA_re) - rounded(inv_omega_eps * z.zPhi_re)};
}

// Complex permittivity: Z = j omega_mu zA + c zPhi, c zPhi by the plain formula.
inline std::complex<double> bspline_store_cplx(double omega_mu, double c_re, double c_im,
                                               const BsplinePairTerms& z) {
    return {rounded(-omega_mu * z.zA_im) + (rounded(c_re * z.zPhi_re) - rounded(c_im * z.zPhi_im)),
            rounded(omega_mu * z.zA_re) + (rounded(c_re * z.zPhi_im) + rounded(c_im * z.zPhi_re))};
}

template <bool COMPLEX_EPS>
inline std::complex<double> bspline_store(double omega_mu, double inv_omega_eps, double c_re, double c_im,
                                          const BsplinePairTerms& z) {
    if constexpr (COMPLEX_EPS) {
        (void)inv_omega_eps;
        return bspline_store_cplx(omega_mu, c_re, c_im, z);
    } else {
        (void)c_re;
        (void)c_im;
        return bspline_store_real(omega_mu, inv_omega_eps, z);
    }
}

// ---------------------------------------------------------------------------
// Two basis pairs (m, n) and (m, n') side by side in one AVX2 register, lanes
// (re, im) of the first pair, then (re, im) of the second.  Each lane runs
// the operations of the one-pair helpers above on the same operands in the
// same order (separate products and sums, the real factor on both parts),
// so every result is bit for bit what those helpers give.

struct BsplineWingSums2 {
    __m256d iA, iPhi;
};

struct BsplinePairTerms2 {
    __m256d zA = _mm256_setzero_pd(), zPhi = _mm256_setzero_pd();
};

// (x_re, x_im) -> (x_im, x_re) in each pair.
inline __m256d bspline_swap_parts(__m256d x) { return _mm256_permute_pd(x, 0x5); }

// The D+1 source coefficients of the wings b of the two pairs, each value
// on both lanes of its pair: pn2[q] = (pn[q], pn[q], pn'[q], pn'[q]).
template <int D>
inline void bspline_dup_coeffs(const double* pn, const double* pn1, __m256d* pn2) {
    for (int q = 0; q <= D; ++q) pn2[q] = _mm256_set_pd(pn1[q], pn1[q], pn[q], pn[q]);
}

// bspline_wing_sums of the wing pairs (a, b) of both basis pairs: pm the
// observer wing's coefficients, pn2 from bspline_dup_coeffs, mom and mom1
// the complex moments of the two segment pairs (stride as there).
template <int D>
inline BsplineWingSums2 bspline_wing_sums2(const double* pm, const __m256d* pn2, const double* mom,
                                           const double* mom1, std::ptrdiff_t stride) {
    constexpr int NM = D + 1;
    __m256d iA = _mm256_setzero_pd(), iPhi = _mm256_setzero_pd();
    for (int p = 0; p < NM; ++p) {
        const __m256d pmp = _mm256_set1_pd(pm[p]);
        for (int q = 0; q < NM; ++q) {
            const __m256d prod = _mm256_mul_pd(pmp, pn2[q]);
            const std::ptrdiff_t o = (p * NM + q) * stride;
            iA = _mm256_add_pd(iA, _mm256_mul_pd(prod, _mm256_loadu2_m128d(mom1 + o, mom + o)));
            if (p >= 1 && q >= 1) {
                const __m256d f = _mm256_mul_pd(_mm256_set1_pd(static_cast<double>(p * q)), prod);
                const std::ptrdiff_t o1 = ((p - 1) * NM + (q - 1)) * stride;
                iPhi = _mm256_add_pd(iPhi, _mm256_mul_pd(f, _mm256_loadu2_m128d(mom1 + o1, mom + o1)));
            }
        }
    }
    return {iA, iPhi};
}

// zA += wA iA with real A weights wA (first pair), wA1 (second), zPhi += iPhi.
inline void bspline_add_wing2(BsplinePairTerms2& z, double wA, double wA1, const BsplineWingSums2& s) {
    z.zA = _mm256_add_pd(z.zA, _mm256_mul_pd(_mm256_set_pd(wA1, wA1, wA, wA), s.iA));
    z.zPhi = _mm256_add_pd(z.zPhi, s.iPhi);
}

// w * i by the plain formula, w = (w_re, w_im) interleaved per pair as in
// memory: (w_re i_re - w_im i_im, w_re i_im + w_im i_re).
inline __m256d bspline_cmul_plain2(__m256d w, __m256d i) {
    const __m256d re = _mm256_movedup_pd(w), im = _mm256_permute_pd(w, 0xF);
    return _mm256_addsub_pd(_mm256_mul_pd(re, i), _mm256_mul_pd(im, bspline_swap_parts(i)));
}

// Complex A and charge weights by the plain formula: wA, wPhi hold the two
// pairs' weights as interleaved complex numbers.
inline void bspline_add_wing2(BsplinePairTerms2& z, __m256d wA, __m256d wPhi, const BsplineWingSums2& s) {
    z.zA = _mm256_add_pd(z.zA, bspline_cmul_plain2(wA, s.iA));
    z.zPhi = _mm256_add_pd(z.zPhi, bspline_cmul_plain2(wPhi, s.iPhi));
}

// bspline_store_real / bspline_store_cplx of both pairs, as stored in Z.
template <bool COMPLEX_EPS>
inline __m256d bspline_store2(double omega_mu, double inv_omega_eps, double c_re, double c_im,
                              const BsplinePairTerms2& z) {
    // (-omega_mu zA_im, omega_mu zA_re)
    const __m256d a = _mm256_mul_pd(_mm256_set_pd(omega_mu, -omega_mu, omega_mu, -omega_mu),
                                    bspline_swap_parts(z.zA));
    if constexpr (COMPLEX_EPS) {
        (void)inv_omega_eps;
        const __m256d c = _mm256_addsub_pd(_mm256_mul_pd(_mm256_set1_pd(c_re), z.zPhi),
                                           _mm256_mul_pd(_mm256_set1_pd(c_im), bspline_swap_parts(z.zPhi)));
        return _mm256_add_pd(a, c);
    } else {
        (void)c_re;
        (void)c_im;
        // a - (-inv zPhi_im) and a + (-inv zPhi_re): the real sum and the
        // imaginary difference of the one-pair rule.
        return _mm256_addsub_pd(a, _mm256_mul_pd(_mm256_set1_pd(-inv_omega_eps), bspline_swap_parts(z.zPhi)));
    }
}
