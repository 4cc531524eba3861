// Off-edge Gauss quadrature core of the B-spline family.
//
// Inputs: segment start/end points, a Gauss-Legendre rule on [0, 1] and a
// regularisation a^2.  For a segment pair it walks the n_qp^2 node pairs in
// tiles of BSPLINE_QR_TILE (64) slots, the source node varying fastest, and
// offers the steps of a tile separately so every kernel of the family
// composes them instead of copying them:
//   tile_geometry      regularised distance R and the moment weights
//                      (w_i u_i^p)(w_j u_j^P) of every slot;
//   tile_inv_R_4pi     1/(4 pi R), wavenumber independent;
//   tile_sincos        phase -kR and its cosine and sine, four lanes at a time
//                      through libmvec, the last m mod 4 slots scalar;
//   tile_kernel        G = e^{-jkR}/(4 pi R), real or complex wavenumber;
//   tile_accumulate    running sums of w * G per moment row, slot order;
//   tile_ek_*          the extended thin-wire factor on eligible pairs.
// Each step is written so that the summation order of a moment is fixed by
// the slot order alone: results do not depend on the thread count.
#pragma once

#include "_kesp_common.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

constexpr double BSPLINE_INV_4PI = 0.07957747154594767;  // nearest double to 1/(4 pi)

// Segment lengths and node points of one side for one rule.  Segment i owns
// the 3 n_qp entries from pos + 3 i n_qp, coordinates in separate runs (x of
// all its nodes, then y, then z) so a tile reads source nodes contiguously.
inline void bspline_map_side(const double* segl, const double* segr, size_t n,
                             const double* t, size_t n_qp, double* len, double* pos) {
    for (size_t i = 0; i < n; ++i) {
        const double* l = segl + 3 * i;
        const double* r = segr + 3 * i;
        const double dx = r[0] - l[0], dy = r[1] - l[1], dz = r[2] - l[2];
        len[i] = std::sqrt(dx * dx + dy * dy + dz * dz);
        double* p = pos + 3 * i * n_qp;
        for (size_t q = 0; q < n_qp; ++q) {
            const double tq = t[q], sq = 1.0 - tq;
            p[q] = std::fma(tq, r[0], sq * l[0]);
            p[n_qp + q] = std::fma(tq, r[1], sq * l[1]);
            p[2 * n_qp + q] = std::fma(tq, r[2], sq * l[2]);
        }
    }
}

// Scratch of one work item; fixed size, on the thread's stack.
template <int D>
struct BsplineTile {
    static constexpr int NM = D + 1;
    static constexpr int NMM = NM * NM;
    static constexpr size_t T = BSPLINE_QR_TILE;
    alignas(32) double R[T];
    alignas(32) double inv_R_4pi[T];
    alignas(32) double phases[T];
    alignas(32) double cos_phases[T];
    alignas(32) double sin_phases[T];
    alignas(32) double G_re[T];
    alignas(32) double G_im[T];
    alignas(32) double decay[T];
    // Moment weights slot-major, row pP = p*NM + P at wuwu[s*NMMP + pP]: the
    // accumulation then updates all rows of one slot with contiguous vector
    // loads (padding rows stay 0).  Each row's sum still runs in slot order.
    static constexpr int NMMP = (NMM + 3) & ~3;
    alignas(32) double wuwu[NMMP * T];
};

// Number of slots of the tile starting at sub-pair `base`.
inline size_t bspline_tile_size(size_t base, size_t n_pairs) {
    return std::min(BSPLINE_QR_TILE, n_pairs - base);
}

// Slot geometry of the tile [base, base + m): R and the moment-weight rows.
// pi/pj point at the node block of the observer/source segment.  The slots
// come in runs of one observer node against consecutive source nodes; each
// run's distances are formed in vector lanes, the weights row by row after.
template <int D>
inline void tile_geometry(BsplineTile<D>& tl, const double* pi, const double* pj,
                          double L_i, double L_j, const double* t, const double* w,
                          size_t n_qp, size_t base, size_t m, double a_squared) {
    constexpr int NM = D + 1;
    constexpr int NMMP = BsplineTile<D>::NMMP;
    const double* xj = pj;
    const double* yj = pj + n_qp;
    const double* zj = pj + 2 * n_qp;
    size_t q = base / n_qp, r0 = base % n_qp, s0 = 0;
    while (s0 < m) {
        const size_t run = std::min(n_qp - r0, m - s0);
        const double xi = pi[q], yi = pi[n_qp + q], zi = pi[2 * n_qp + q];
        double* R = tl.R + s0;
#pragma omp simd
        for (size_t k = 0; k < run; ++k) {
            const double dx = xi - xj[r0 + k], dy = yi - yj[r0 + k], dz = zi - zj[r0 + k];
            R[k] = std::sqrt(a_squared + std::fma(dz, dz, std::fma(dx, dx, dy * dy)));
        }
        const double w_i = L_i * w[q], u_i = L_i * t[q];
        double pu_i[NM];
        pu_i[0] = 1.0;
        pu_i[1] = u_i;
        if constexpr (D == 2) pu_i[2] = u_i * u_i;
        for (size_t k = 0; k < run; ++k) {
            const size_t r = r0 + k;
            const double w_j = L_j * w[r], u_j = L_j * t[r];
            const double w_ij = w_j * w_i;
            double pu_j[NM];
            pu_j[0] = 1.0;
            pu_j[1] = u_j;
            if constexpr (D == 2) pu_j[2] = u_j * u_j;
            double* ws = tl.wuwu + (s0 + k) * NMMP;
            for (int p = 0; p < NM; ++p) {
                const double wp = w_ij * pu_i[p];
                for (int P = 0; P < NM; ++P) ws[p * NM + P] = wp * pu_j[P];
            }
            for (int pP = NM * NM; pP < NMMP; ++pP) ws[pP] = 0.0;
        }
        s0 += run;
        r0 = 0;
        ++q;
    }
}

template <int D>
inline void tile_inv_R_4pi(BsplineTile<D>& tl, size_t m) {
#pragma omp simd
    for (size_t s = 0; s < m; ++s) tl.inv_R_4pi[s] = BSPLINE_INV_4PI / tl.R[s];
}

// Phases -kR with their cosine and sine.  The cosine and the sine run in
// separate loops: in one loop g++ fuses them into a scalar sincos call,
// which has no vector variant.
template <int D>
inline void tile_sincos(BsplineTile<D>& tl, double k, size_t m) {
    const double mk = -k;
    const size_t m4 = m & ~size_t(3);
#pragma omp simd
    for (size_t s = 0; s < m; ++s) tl.phases[s] = mk * tl.R[s];
#pragma omp simd simdlen(4)
    for (size_t s = 0; s < m4; ++s) tl.cos_phases[s] = cos(tl.phases[s]);
#pragma omp simd simdlen(4)
    for (size_t s = 0; s < m4; ++s) tl.sin_phases[s] = sin(tl.phases[s]);
    for (size_t s = m4; s < m; ++s) {
        tl.cos_phases[s] = std::cos(tl.phases[s]);
        tl.sin_phases[s] = std::sin(tl.phases[s]);
    }
}

// G from a precomputed 1/(4 pi R).
template <int D>
inline void tile_kernel_hoisted(BsplineTile<D>& tl, size_t m) {
#pragma omp simd
    for (size_t s = 0; s < m; ++s) {
        tl.G_re[s] = tl.inv_R_4pi[s] * tl.cos_phases[s];
        tl.G_im[s] = tl.inv_R_4pi[s] * tl.sin_phases[s];
    }
}

// G = e^{-jkR}/(4 pi R).  With a complex wavenumber the phases hold -Re(k) R
// and the amplitude carries e^{Im(k) R}, one scalar exponential per slot.
template <int D, bool COMPLEX_K>
inline void tile_kernel(BsplineTile<D>& tl, size_t m, double k_im) {
    if constexpr (!COMPLEX_K) {
        (void)k_im;
        tile_inv_R_4pi(tl, m);
        tile_kernel_hoisted(tl, m);
    } else {
        for (size_t s = 0; s < m; ++s) tl.decay[s] = std::exp(k_im * tl.R[s]);
#pragma omp simd
        for (size_t s = 0; s < m; ++s) {
            const double sc = (BSPLINE_INV_4PI / tl.R[s]) * tl.decay[s];
            tl.G_re[s] = sc * tl.cos_phases[s];
            tl.G_im[s] = sc * tl.sin_phases[s];
        }
    }
}

// acc[pP] += sum over slots, in slot order, of wuwu[pP][s] * G[s].  The
// slot loop is outside the row loop so the NMM independent chains run side
// by side in registers; each chain still adds its terms in slot order.
template <int D>
inline void tile_accumulate(const BsplineTile<D>& tl, size_t m, double* acc_re, double* acc_im) {
    constexpr int NMM = (D + 1) * (D + 1);
    constexpr int NMMP = BsplineTile<D>::NMMP;
    alignas(32) double sr[NMMP], si[NMMP];
    for (int pP = 0; pP < NMMP; ++pP) {
        sr[pP] = pP < NMM ? acc_re[pP] : 0.0;
        si[pP] = pP < NMM ? acc_im[pP] : 0.0;
    }
    for (size_t s = 0; s < m; ++s) {
        const double gr = tl.G_re[s], gi = tl.G_im[s];
        const double* ws = tl.wuwu + s * NMMP;
#pragma omp simd aligned(ws, sr, si : 32)
        for (int pP = 0; pP < NMMP; ++pP) {
            sr[pP] = std::fma(ws[pP], gr, sr[pP]);
            si[pP] = std::fma(ws[pP], gi, si[pP]);
        }
    }
    for (int pP = 0; pP < NMM; ++pP) {
        acc_re[pP] = sr[pP];
        acc_im[pP] = si[pP];
    }
}

// Moment sums of one segment pair under one rule.  `on_kernel(tl, m)` runs
// after G is formed and before it is accumulated (the extended thin-wire
// factor hooks in there).  acc_re/acc_im receive the NMM sums, zero when the
// rule is empty.
struct BsplineNoKernelHook {
    template <class Tile>
    void operator()(Tile&, size_t) const {}
};

template <int D, bool COMPLEX_K, class Hook = BsplineNoKernelHook>
inline void bspline_pair_moments(BsplineTile<D>& tl, const double* pi, const double* pj,
                                 double L_i, double L_j, const double* t, const double* w,
                                 size_t n_qp, double a_squared, double k, double k_im,
                                 double* acc_re, double* acc_im, Hook&& on_kernel = Hook()) {
    constexpr int NMM = (D + 1) * (D + 1);
    for (int pP = 0; pP < NMM; ++pP) acc_re[pP] = acc_im[pP] = 0.0;
    const size_t n_pairs = n_qp * n_qp;
    for (size_t base = 0; base < n_pairs; base += BSPLINE_QR_TILE) {
        const size_t m = bspline_tile_size(base, n_pairs);
        tile_geometry(tl, pi, pj, L_i, L_j, t, w, n_qp, base, m, a_squared);
        tile_sincos(tl, k, m);
        tile_kernel<D, COMPLEX_K>(tl, m, k_im);
        on_kernel(tl, m);
        tile_accumulate(tl, m, acc_re, acc_im);
    }
}

// ---------------------------------------------------------------------------
// Extended thin-wire kernel on coaxial equal-radius pairs.
//
// A segment pair takes the extended kernel exactly when both coaxial group
// labels are equal and non-negative; the decision is made once per segment
// pair and holds for all its tiles (and all wavenumbers of a sweep).  On such
// a pair every G of a tile is multiplied, after the kernel evaluation and
// before any accumulation, by
//     fac = 1 + T1 C2 - T2 C1,  T1 = a^4/(4R^4), T2 = a^2/(2R^2),
//     C1 = 1 + jkR,  C2 = (3 - (kR)^2) + 3jkR,
// with a = a_ek and R the regularised distance of the slot (the R that G
// was formed from).  a2_ek = a_ek^2 and a4_ek = a2_ek^2 are formed once per
// call by the caller.  At k = 0 the factor is the real 1 - T2 + 3 T1.

inline bool bspline_ek_eligible(int64_t gi, int64_t gj) { return gi == gj && gi >= 0; }

// The wavenumber-independent halves T1 and T2 of one slot, R4 taken as (R^2)^2.
inline void bspline_ek_halves(double R, double a2_ek, double a4_ek, double& T1, double& T2) {
    const double R2 = R * R;
    const double R4 = R2 * R2;
    T1 = (0.25 * a4_ek) / R4;
    T2 = (0.5 * a2_ek) / R2;
}

// G <- G * fac for one slot, both parts of the product from the old G.
inline void bspline_ek_apply(double T1, double T2, double kR, double& G_re, double& G_im) {
    const double fac_re = std::fma(T1, std::fma(-kR, kR, 3.0), -T2) + 1.0;
    const double fac_im = std::fma(T1, 3.0 * kR, -(T2 * kR));
    const double gr = G_re, gi = G_im;
    G_re = std::fma(gr, fac_re, -(gi * fac_im));
    G_im = std::fma(gr, fac_im, gi * fac_re);
}

// T1 and T2 of every slot of a tile, for kernels that reuse them across
// wavenumbers.
template <int D>
inline void tile_ek_halves(const BsplineTile<D>& tl, size_t m, double a2_ek, double a4_ek, double* t1v,
                           double* t2v) {
#pragma omp simd
    for (size_t s = 0; s < m; ++s) bspline_ek_halves(tl.R[s], a2_ek, a4_ek, t1v[s], t2v[s]);
}

// The factor on a tile whose G is formed, from precomputed T1/T2 rows.
template <int D>
inline void tile_ek_factor_hoisted(BsplineTile<D>& tl, size_t m, double k, const double* t1v,
                                   const double* t2v) {
#pragma omp simd
    for (size_t s = 0; s < m; ++s) bspline_ek_apply(t1v[s], t2v[s], k * tl.R[s], tl.G_re[s], tl.G_im[s]);
}

// The factor on a tile whose G is formed, T1/T2 from the tile's own R.
template <int D>
inline void tile_ek_factor(BsplineTile<D>& tl, size_t m, double k, double a2_ek, double a4_ek) {
#pragma omp simd
    for (size_t s = 0; s < m; ++s) {
        double T1, T2;
        bspline_ek_halves(tl.R[s], a2_ek, a4_ek, T1, T2);
        bspline_ek_apply(T1, T2, k * tl.R[s], tl.G_re[s], tl.G_im[s]);
    }
}

// `on_kernel` hook of bspline_pair_moments for an eligible pair (real k).
struct BsplineEkHook {
    double k, a2_ek, a4_ek;
    template <int D>
    void operator()(BsplineTile<D>& tl, size_t m) const { tile_ek_factor(tl, m, k, a2_ek, a4_ek); }
};
