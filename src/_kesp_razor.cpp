// Razor-blade family: segment moments of the free-space kernel at observer
// points, and the fused T1 assembly of the two-wing linear basis, plain or
// weighted by a ground window.
//
// Moments.  In: observer points, source segments (start point, unit tangent,
// length h, regularising radius a), a Gauss-Legendre rule on [-1, 1], a real
// or complex wavenumber (Im k <= 0), optional coaxial labels with an
// extended-kernel radius.  Out: M0[p][s] = int_0^h g dtau and
// M1[p][s] = int_0^h tau g dtau, g = e^{-jkR}/(4 pi R), complex (n_obs, n_seg).
// Method: the static part (1/R, or the static limit of the extended kernel on
// labelled pairs) in closed form through the cancellation-free differences of
// _stable_inline.h, plus the smooth remainder (e^{-jkR} fac - fac_static)/R
// on the caller's rule; both summed in one pass over 8 x 128 observer/segment
// tiles, the node tables of a segment tile reused by its 8 observers; for a
// real k four segments of a tile run in vector lanes.
// Accuracy: the static M0 keeps its relative precision everywhere, including
// observers on the axis beyond either end; M1 = u_r m0 + (r1 - r0) loses
// about eps d/h far from the segment, where the two terms nearly cancel.  The
// remainder is exact up to the rule's own quadrature error.
//
// T1.  In: the two moment tables, per-basis wing segments, lengths and
// falling flags, testing-path tangents (or geometry and a ground window) and
// weights.  Out: T1[r][j] = sum over the n_path points of row r of
// wts * (pair factor . wing moment), both wings; complex (n_obs/n_path, n_basis).
// One pass per (row, basis) cell; nothing intermediate is stored.
#include "_kesp_common.h"
#include "_stable_inline.h"

#include <pybind11/complex.h>
#include <pybind11/numpy.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

using cplx = std::complex<double>;
using barr = input_array<bool>;

namespace {

constexpr size_t RAZOR_OBS_TILE = 8;
constexpr size_t RAZOR_SEG_TILE = 128;
constexpr double inv4pi = 0.07957747154594767;  // nearest double to 1/(4 pi)
constexpr double RAZOR_REFL_TINY = 1e-30;

// ---------------------------------------------------------------------------
// Static parts: exact integrals over [0, h] with R^2 = (tau - u_r)^2 + rho2.

// Axial offsets of the two ends from the observer and their distances.
struct RazorEnds {
    double u0, u1, r0, r1;
};

inline RazorEnds razor_ends(double u_r, double rho2, double h) {
    const double u0 = -u_r, u1 = h - u_r;
    return {u0, u1, std::sqrt(u0 * u0 + rho2), std::sqrt(u1 * u1 + rho2)};
}

// The same for the extended kernel's static factor over R,
// 1/R - a_ek^2/(2 R^3) + 3 a_ek^4/(4 R^5), through
// int R^-3 = u/(rho2 R), int R^-5 = u/(3 rho2 R^3) + 2u/(3 rho2^2 R) and
// int u R^-3 = -1/R, int u R^-5 = -1/(3 R^3).  Written as the terms added to
// the reduced m0 (before its use in m1) and to the reduced m1, so that a lane
// group holding both kinds of pair takes the logarithm once per pair.
inline void razor_statics_ek_terms(double rho2, const RazorEnds& e, double a_ek, double& d0, double& d1) {
    const double u0 = e.u0, u1 = e.u1, r0 = e.r0, r1 = e.r1;
    const double a2 = a_ek * a_ek, a4 = a2 * a2;
    const double c3 = (a4 / 4.0) / rho2;
    const double c1 = ((a2 / 2.0) * (rho2 - a2)) / (rho2 * rho2);
    const double r0c = r0 * r0 * r0, r1c = r1 * r1 * r1;
    d0 = c3 * (u1 / r1c - u0 / r0c) - c1 * (u1 / r1 - u0 / r0);
    d1 = (a2 / 2.0) * (1.0 / r1 - 1.0 / r0) - (a4 / 4.0) * (1.0 / r1c - 1.0 / r0c);
}

// ---------------------------------------------------------------------------
// Smooth integrand f(R) of one node from E = e^{-jkR} - 1.  On an extended
// pair f = [E fac + (fac - fac_static)]/R, with fac = 1 + t1 C2 - t2 C1 and
// fac - fac_static written out so nothing cancels as kR -> 0.  a4q = a_ek^4/4,
// a2h = a_ek^2/2.  inv_R = 1/R, taken once per node.

// Real k: kri = 0, C1 = 1 + j kr, C2 = 3 - kr^2 + 3j kr.
inline void razor_f_ek_real(double Er, double Ei, double inv_R, double R2, double kr, double a4q, double a2h,
                            double& fr, double& fi) {
    const double t1 = a4q / (R2 * R2), t2 = a2h / R2;
    const double kr2 = kr * kr;
    const double facr = 1.0 + t1 * (3.0 - kr2) - t2;
    const double faci = t1 * (3.0 * kr) - t2 * kr;
    fr = (Er * facr - Ei * faci + t1 * (-kr2)) * inv_R;
    fi = (Er * faci + Ei * facr + faci) * inv_R;
}

// Complex k: C1 = (1 - kri) + j kr, C2 = 3 C1 - (kR)^2.
inline void razor_f_ek_cplx(double Er, double Ei, double inv_R, double R2, double kr, double kri, double a4q,
                            double a2h, double& fr, double& fi) {
    const double t1 = a4q / (R2 * R2), t2 = a2h / R2;
    const double c1r = 1.0 - kri, c1i = kr;
    const double ksr = kr * kr - kri * kri, ksi = 2.0 * kr * kri;
    const double c2r = 3.0 * c1r - ksr, c2i = 3.0 * kr - ksi;
    const double facr = 1.0 + t1 * c2r - t2 * c1r;
    const double faci = t1 * c2i - t2 * c1i;
    fr = (Er * facr - Ei * faci + t1 * (-3.0 * kri - ksr) + t2 * kri) * inv_R;
    fi = (Er * faci + Ei * facr + faci) * inv_R;
}

// e^{-jkR} - 1 for complex k from sh = sin(y/2), ch = cos(y/2) (y = Re k R),
// em = expm1(a) and ea = exp(a) (a = Im k R): four lane calls where the
// direct form takes five.  cos y - 1 = -2 sh^2 (as stable_cos_minus_one),
// cos y = 1 + (cos y - 1) and sin y = 2 sh ch; the real part
// (e^a - 1) cos y + (cos y - 1) keeps its cancellation-free form, and e^a
// comes from exp itself, since 1 + expm1(a) keeps nothing of e^a once it
// falls below the rounding of 1 (a strongly lossy medium).
inline void razor_expm1_neg_jkR_half(double sh, double ch, double em, double ea, double& Er, double& Ei) {
    const double cm1 = (sh * (-2.0)) * sh;
    const double sy = (2.0 * sh) * ch, cy = 1.0 + cm1;
    Er = em * cy + cm1;
    Ei = -(ea * sy);
}

constexpr size_t TS = RAZOR_SEG_TILE;

// Segment data of one 128-segment tile, per thread, on its stack: one run
// per coordinate, so four consecutive slots load as one vector.  The node
// tables beside it hold tau, w and tau w of slot js and node q at q TS + js.
struct RazorSegTile {
    alignas(32) double p0x[TS], p0y[TS], p0z[TS];
    alignas(32) double tx[TS], ty[TS], tz[TS];
    alignas(32) double sh[TS], sa[TS], saek[TS], a4q[TS], a2h[TS];
    int64_t sgj[TS];
};

// Axial coordinate and squared regularised radial distance of one pair.
inline void razor_pair_geometry(const RazorSegTile& T, size_t js, double ox, double oy, double oz, double& u_r,
                                double& rho2) {
    const double dx = ox - T.p0x[js], dy = oy - T.p0y[js], dz = oz - T.p0z[js];
    const double tx = T.tx[js], ty = T.ty[js], tz = T.tz[js];
    u_r = dx * tx + dy * ty + dz * tz;
    const double px = dx - u_r * tx, py = dy - u_r * ty, pz = dz - u_r * tz;
    const double a = T.sa[js];
    rho2 = (px * px + py * py + pz * pz) + a * a;
}

// a where the lane's mask is all ones, b where it is zero, as bit operations:
// a conditional expression lets g++ sink the arithmetic of one arm into a
// branch, which it then cannot vectorise.
inline double razor_pick(uint64_t mask, double a, double b) {
    uint64_t ia, ib;
    std::memcpy(&ia, &a, sizeof ia);
    std::memcpy(&ib, &b, sizeof ib);
    const uint64_t r = (ia & mask) | (ib & ~mask);
    double out;
    std::memcpy(&out, &r, sizeof out);
    return out;
}

// Four pairs of one observer in vector lanes; ek is 1 on extended pairs.
struct alignas(32) RazorLanes {
    double ur[4], rho2[4], m0[4], m1[4];
    uint64_t ek[4];  // all ones on an extended pair, else zero
    double u0[4], u1[4], r0[4], r1[4];
    double s0r[4], s0i[4], s1r[4], s1i[4];
};

// Four consecutive slots js0 .. js0 + 3 of one observer, one pair per lane:
// geometry, the static parts and every node of the smooth part run four
// pairs wide, the transcendental functions of the nodes as libmvec lane
// calls; only the argument of the static part's logarithm
// (stable_asinh_diff_arg) is formed pair by pair.  Each lane's
// arithmetic depends on its own pair only, and the last group of a tile is
// padded to four lanes, so a cell does not depend on where its pair falls in
// a tile.  Each pair keeps its own sums in ascending node order.
template <bool COMPLEX_K, bool EK_ANY>
inline void razor_group(const RazorSegTile& T, const double* tau, const double* wq, const double* twq, size_t n_qp,
                        size_t js0, double ox, double oy, double oz, double k_re, double k_im, RazorLanes& L) {
    const double* a4q = T.a4q + js0;
    const double* a2h = T.a2h + js0;
    const double* saek = T.saek + js0;
#pragma omp simd simdlen(4)
    for (size_t l = 0; l < 4; ++l) {
        double ur, rho2;
        razor_pair_geometry(T, js0 + l, ox, oy, oz, ur, rho2);
        const RazorEnds e = razor_ends(ur, rho2, T.sh[js0 + l]);
        L.ur[l] = ur;
        L.rho2[l] = rho2;
        L.u0[l] = e.u0;
        L.u1[l] = e.u1;
        L.r0[l] = e.r0;
        L.r1[l] = e.r1;
        L.s0r[l] = L.s0i[l] = L.s1r[l] = L.s1i[l] = 0.0;
    }
    // The logarithm's argument pair by pair (its sign branches keep the
    // vectoriser out), then the four logarithms in one lane call.
    alignas(32) double sg[4];
    for (size_t l = 0; l < 4; ++l) stable_asinh_diff_arg(L.u0[l], L.u1[l], L.rho2[l], L.r0[l], L.r1[l], L.m0[l], sg[l]);
    log1p_signed(L.m0, sg, 4);
#pragma omp simd simdlen(4)
    for (size_t l = 0; l < 4; ++l) {
        const RazorEnds e{L.u0[l], L.u1[l], L.r0[l], L.r1[l]};
        const double ur = L.ur[l];
        double m0 = L.m0[l], m1;
        const double sd = stable_sqrt_diff(e.u0, e.u1, e.r0, e.r1);
        if constexpr (EK_ANY) {
            double d0, d1;
            razor_statics_ek_terms(L.rho2[l], e, saek[l], d0, d1);
            m0 = razor_pick(L.ek[l], m0 + d0, m0);
            m1 = ur * m0 + sd;
            m1 = razor_pick(L.ek[l], m1 + d1, m1);
        } else {
            m1 = ur * m0 + sd;
        }
        L.m0[l] = m0;
        L.m1[l] = m1;
    }
    for (size_t q = 0; q < n_qp; ++q) {
        const double* tq = tau + q * TS + js0;
        const double* w = wq + q * TS + js0;
        const double* tw = twq + q * TS + js0;
        // One loop per lane call: in one loop g++ would merge the sine and
        // cosine of one argument into a scalar sincos.
        alignas(32) double R[4], R2[4], inv_R[4], kr[4], c0[4], c1[4], c2[4], c3[4];
#pragma omp simd simdlen(4)
        for (size_t l = 0; l < 4; ++l) {
            const double u = tq[l] - L.ur[l];
            R2[l] = u * u + L.rho2[l];
            R[l] = std::sqrt(R2[l]);
            inv_R[l] = 1.0 / R[l];
            kr[l] = k_re * R[l];
        }
        if constexpr (COMPLEX_K) {
#pragma omp simd simdlen(4)
            for (size_t l = 0; l < 4; ++l) c0[l] = sin(0.5 * kr[l]);
#pragma omp simd simdlen(4)
            for (size_t l = 0; l < 4; ++l) c1[l] = cos(0.5 * kr[l]);
#pragma omp simd simdlen(4)
            for (size_t l = 0; l < 4; ++l) c2[l] = expm1(k_im * R[l]);
#pragma omp simd simdlen(4)
            for (size_t l = 0; l < 4; ++l) c3[l] = exp(k_im * R[l]);
        } else {
#pragma omp simd simdlen(4)
            for (size_t l = 0; l < 4; ++l) c0[l] = stable_cos_minus_one(kr[l]);
#pragma omp simd simdlen(4)
            for (size_t l = 0; l < 4; ++l) c1[l] = sin(kr[l]);
        }
#pragma omp simd simdlen(4)
        for (size_t l = 0; l < 4; ++l) {
            double Er, Ei;
            if constexpr (COMPLEX_K) {
                razor_expm1_neg_jkR_half(c0[l], c1[l], c2[l], c3[l], Er, Ei);
            } else {
                Er = c0[l];
                Ei = -c1[l];
            }
            double fr = Er * inv_R[l], fi = Ei * inv_R[l];
            if constexpr (EK_ANY) {
                double er, ei;
                if constexpr (COMPLEX_K)
                    razor_f_ek_cplx(Er, Ei, inv_R[l], R2[l], kr[l], k_im * R[l], a4q[l], a2h[l], er, ei);
                else
                    razor_f_ek_real(Er, Ei, inv_R[l], R2[l], kr[l], a4q[l], a2h[l], er, ei);
                fr = razor_pick(L.ek[l], er, fr);
                fi = razor_pick(L.ek[l], ei, fi);
            }
            L.s0r[l] += w[l] * fr;
            L.s0i[l] += w[l] * fi;
            L.s1r[l] += tw[l] * fr;
            L.s1i[l] += tw[l] * fi;
        }
    }
}

struct RazorMomentArgs {
    const double *obs, *seg_p0, *seg_t, *seg_h, *a, *xg, *wg;
    const int64_t *group_i = nullptr, *group_j = nullptr;
    const double* a_ek = nullptr;
    size_t n_obs, n_seg, n_qp;
    bool ek_on, need_m1;
};

// Slot js of the tile from segment s, with its node tables.
inline void razor_fill_slot(const RazorMomentArgs& A, RazorSegTile& T, double* tau, double* wq, double* twq,
                            size_t js, size_t s) {
    T.p0x[js] = A.seg_p0[3 * s];
    T.p0y[js] = A.seg_p0[3 * s + 1];
    T.p0z[js] = A.seg_p0[3 * s + 2];
    T.tx[js] = A.seg_t[3 * s];
    T.ty[js] = A.seg_t[3 * s + 1];
    T.tz[js] = A.seg_t[3 * s + 2];
    T.sh[js] = A.seg_h[s];
    T.sa[js] = A.a[s];
    if (A.ek_on) {
        const double ae = A.a_ek[s], ae2 = ae * ae;
        T.saek[js] = ae;
        T.a4q[js] = (ae2 * ae2) / 4.0;
        T.a2h[js] = ae2 / 2.0;
        T.sgj[js] = A.group_j[s];
    }
    const double half_h = 0.5 * T.sh[js];
    for (size_t q = 0; q < A.n_qp; ++q) {
        const size_t i = q * TS + js;
        tau[i] = half_h * (1.0 + A.xg[q]);
        wq[i] = half_h * A.wg[q];
        twq[i] = tau[i] * wq[i];
    }
}

inline cplx razor_cell(double m, double sr, double si) { return cplx((m + sr) * inv4pi, si * inv4pi); }

template <bool COMPLEX_K>
py::tuple razor_seg_moments_impl(const darr& obs, const darr& seg_p0, const darr& seg_t, const darr& seg_h,
                                 const darr& a, const darr& xg, const darr& wg, double k_re, double k_im,
                                 bool need_m1, const iarr& group_i, const iarr& group_j, const darr& a_ek,
                                 uintptr_t cancel_flag) {
    const py::ssize_t n_obs_s = obs.shape(0), n_seg_s = seg_h.shape(0), n_qp_s = xg.shape(0);
    if (obs.ndim() != 2 || obs.shape(1) != 3) throw std::runtime_error("obs must have shape (n_obs, 3)");
    if (seg_p0.ndim() != 2 || seg_p0.shape(1) != 3 || seg_p0.shape(0) != n_seg_s)
        throw std::runtime_error("seg_p0 must have shape (n_seg, 3)");
    if (seg_t.ndim() != 2 || seg_t.shape(1) != 3 || seg_t.shape(0) != n_seg_s)
        throw std::runtime_error("seg_t must have shape (n_seg, 3)");
    if (a.shape(0) != n_seg_s) throw std::runtime_error("a must have shape (n_seg,)");
    if (wg.shape(0) != n_qp_s) throw std::runtime_error("xg and wg must have the same length");
    const bool ek_on = group_i.size() > 0 && group_j.size() > 0;
    if (ek_on) {
        // The tables are read flat, one value per observer or segment: the
        // element count must agree with the first extent too, or an (n, 0)
        // array would be read past its end.
        if (group_i.shape(0) != n_obs_s || group_j.shape(0) != n_seg_s || group_i.size() != n_obs_s ||
            group_j.size() != n_seg_s)
            throw std::runtime_error("group_i / group_j must have shapes (n_obs,) / (n_seg,)");
        if (a_ek.shape(0) != n_seg_s || a_ek.size() != n_seg_s)
            throw std::runtime_error("a_ek must have shape (n_seg,) under the EK");
    }
    (void)obs.unchecked<2>();
    (void)seg_p0.unchecked<2>();
    (void)seg_t.unchecked<2>();
    (void)seg_h.unchecked<1>();
    (void)a.unchecked<1>();
    (void)xg.unchecked<1>();
    (void)wg.unchecked<1>();

    RazorMomentArgs A;
    A.obs = obs.data();
    A.seg_p0 = seg_p0.data();
    A.seg_t = seg_t.data();
    A.seg_h = seg_h.data();
    A.a = a.data();
    A.xg = xg.data();
    A.wg = wg.data();
    if (ek_on) {
        A.group_i = group_i.data();
        A.group_j = group_j.data();
        A.a_ek = a_ek.data();
    }
    A.n_obs = static_cast<size_t>(n_obs_s);
    A.n_seg = static_cast<size_t>(n_seg_s);
    A.n_qp = static_cast<size_t>(n_qp_s);
    A.ek_on = ek_on;
    A.need_m1 = need_m1;

    using shape = std::vector<py::ssize_t>;
    py::array_t<cplx> M0(shape{n_obs_s, n_seg_s});
    py::array_t<cplx> M1(need_m1 ? shape{n_obs_s, n_seg_s} : shape{0, 0});
    cplx* m0p = M0.mutable_data();
    cplx* m1p = need_m1 ? M1.mutable_data() : nullptr;
    const size_t n_obs = A.n_obs, n_seg = A.n_seg, n_qp = A.n_qp;
    const int64_t n_obs_tiles = static_cast<int64_t>((n_obs + RAZOR_OBS_TILE - 1) / RAZOR_OBS_TILE);

    volatile const int32_t* tolvex_cancel = cancel_ptr(cancel_flag);
    std::atomic<bool> tolvex_aborted{false};
    {
        py::gil_scoped_release nogil;
        // Node tables of every thread, made (zero-filled) before the region:
        // an allocation failure inside it could not be reported.
        // Each slice starts on its own cache line (the table sizes are whole
        // lines): no line is shared between two threads' tables, and the
        // four-slot loads of a group never straddle two lines.
        const size_t per_thread = 3 * RAZOR_SEG_TILE * n_qp;
        std::vector<double> node_buf(static_cast<size_t>(omp_get_max_threads()) * per_thread + 8);
        double* const node_base = node_buf.data() + ((64 - reinterpret_cast<uintptr_t>(node_buf.data()) % 64) % 64) / 8;
#pragma omp parallel
        {
            double* tau = node_base + static_cast<size_t>(omp_get_thread_num()) * per_thread;
            double* wq = tau + RAZOR_SEG_TILE * n_qp;
            double* twq = wq + RAZOR_SEG_TILE * n_qp;
            RazorSegTile T{};
#pragma omp for schedule(static)
            for (int64_t tile = 0; tile < n_obs_tiles; ++tile) {
                if (cancel_skip(tolvex_cancel, tolvex_aborted)) continue;
                const size_t p_lo = static_cast<size_t>(tile) * RAZOR_OBS_TILE;
                const size_t p_hi = std::min(p_lo + RAZOR_OBS_TILE, n_obs);
                for (size_t s_lo = 0; s_lo < n_seg; s_lo += RAZOR_SEG_TILE) {
                    const size_t ns = std::min(s_lo + RAZOR_SEG_TILE, n_seg) - s_lo;
                    // Slots are taken four at a time: the last group is
                    // padded with copies of the last segment, never stored.
                    const size_t n_fill = (ns + 3) & ~size_t(3);
                    for (size_t js = 0; js < n_fill; ++js)
                        razor_fill_slot(A, T, tau, wq, twq, js, s_lo + std::min(js, ns - 1));
                    for (size_t p = p_lo; p < p_hi; ++p) {
                        const double ox = A.obs[3 * p], oy = A.obs[3 * p + 1], oz = A.obs[3 * p + 2];
                        const int64_t gip = ek_on ? A.group_i[p] : -1;
                        cplx* row0 = m0p + p * n_seg + s_lo;
                        cplx* row1 = need_m1 ? m1p + p * n_seg + s_lo : nullptr;
                        for (size_t js0 = 0; js0 < ns; js0 += 4) {
                            RazorLanes L;
                            bool any = false;
                            for (size_t l = 0; l < 4; ++l) {
                                const bool e = ek_on && gip >= 0 && gip == T.sgj[js0 + l];
                                L.ek[l] = e ? ~uint64_t(0) : 0;
                                any = any || e;
                            }
                            if (any)
                                razor_group<COMPLEX_K, true>(T, tau, wq, twq, n_qp, js0, ox, oy, oz, k_re, k_im, L);
                            else
                                razor_group<COMPLEX_K, false>(T, tau, wq, twq, n_qp, js0, ox, oy, oz, k_re, k_im, L);
                            const size_t nl = std::min<size_t>(4, ns - js0);
                            for (size_t l = 0; l < nl; ++l) {
                                row0[js0 + l] = razor_cell(L.m0[l], L.s0r[l], L.s0i[l]);
                                if (need_m1) row1[js0 + l] = razor_cell(L.m1[l], L.s1r[l], L.s1i[l]);
                            }
                        }
                    }
                }
            }
        }
    }
    throw_if_aborted(tolvex_aborted);
    return py::make_tuple(M0, M1);
}

py::tuple razor_seg_moments(const darr& obs, const darr& seg_p0, const darr& seg_t, const darr& seg_h,
                            const darr& a, const darr& xg, const darr& wg, double k, bool need_m1,
                            const iarr& group_i, const iarr& group_j, const darr& a_ek, uintptr_t cancel_flag) {
    return razor_seg_moments_impl<false>(obs, seg_p0, seg_t, seg_h, a, xg, wg, k, 0.0, need_m1, group_i, group_j,
                                         a_ek, cancel_flag);
}

py::tuple razor_seg_moments_cplx(const darr& obs, const darr& seg_p0, const darr& seg_t, const darr& seg_h,
                                 const darr& a, const darr& xg, const darr& wg, cplx k, bool need_m1,
                                 const iarr& group_i, const iarr& group_j, const darr& a_ek,
                                 uintptr_t cancel_flag) {
    if (k.imag() > 0.0)
        throw std::invalid_argument(
            "razor_seg_moments_cplx: Im k > 0 is the growing exponential branch; e^{+jwt} requires Im k <= 0 "
            "so e^{-jkR} decays. Take the other branch of k_m = k0*sqrt(eps_tilde); this kernel will not "
            "conjugate for you.");
    return razor_seg_moments_impl<true>(obs, seg_p0, seg_t, seg_h, a, xg, wg, k.real(), k.imag(), need_m1, group_i,
                                        group_j, a_ek, cancel_flag);
}

// ---------------------------------------------------------------------------
// T1 assembly.

// Wing moment of the linear shape tau/h (rising) or 1 - tau/h (falling).
inline cplx razor_wing(const cplx* M0row, const cplx* M1row, int64_t s, double inv_h, bool fall) {
    const cplx m1 = M1row[s] * inv_h;
    return fall ? M0row[s] - m1 : m1;
}

// A-term window of one (path point, wing) pair: o, t the point and its
// tangent, s, u the wing segment's centre and tangent.
inline cplx razor_a_window(int32_t kind, double ox, double oy, double oz, double tx, double ty, double tz,
                           double sx, double sy, double sz, double ux, double uy, double uz, double ground_z,
                           cplx eps_t, cplx coefficient) {
    const double td_img = tx * ux + ty * uy - tz * uz;
    if (kind == 1) return coefficient * td_img;
    // Specular image of the centre below z = ground_z.
    const double dx = ox - sx, dy = oy - sy, dz = oz + sz - 2.0 * ground_z;
    const double hyp = std::hypot(dx, dy);
    const double r = std::max(std::sqrt(dx * dx + dy * dy + dz * dz), RAZOR_REFL_TINY);
    const double cos_th = dz / r;
    double p_x = 1.0, p_y = 0.0;
    if (hyp > RAZOR_REFL_TINY) {
        const double inv_hyp = 1.0 / hyp;
        p_x = -dy * inv_hyp;
        p_y = dx * inv_hyp;
    }
    const double tm_p = p_x * tx + p_y * ty;
    const double tn_p = p_x * ux + p_y * uy;
    const double P = tm_p * tn_p;
    const double sin2 = 1.0 - cos_th * cos_th;
    const cplx root = std::sqrt(eps_t - sin2);
    const cplx ec = eps_t * cos_th;
    const cplx rho_v = (ec - root) / (ec + root);
    const cplx rho_h = (cos_th - root) / (cos_th + root);
    return rho_v * (td_img - P) - rho_h * P;
}

// Per-basis wing data, common to both assemblies.
struct RazorWings {
    const cplx *M0, *M1;
    size_t ld0, ld1;  // row strides of M0 and M1
    const int64_t *s_a, *s_b;
    const double *h_a, *h_b;
    // The flags are read as bytes, nonzero meaning true: a bool array whose
    // bytes are not 0/1 (a view of other data) must not be loaded as bool.
    const uint8_t *fall_a, *fall_b;
    const double* wts;
    size_t n_obs, n_seg, n_basis, n_path;
};

// Pointers and sizes of the arrays both assemblies share; the entries check
// them before any of these pointers is read.
RazorWings razor_wings(const zarr& M0, const zarr& M1, const iarr& s_a, const iarr& s_b,
                       const darr& h_a, const darr& h_b, const barr& fall_a, const barr& fall_b, const darr& wts,
                       uint64_t n_path) {
    RazorWings W;
    W.M0 = M0.data();
    W.M1 = M1.data();
    W.n_obs = static_cast<size_t>(M1.shape(0));
    W.n_seg = static_cast<size_t>(M1.shape(1));
    W.ld0 = static_cast<size_t>(M0.shape(1));
    W.ld1 = W.n_seg;
    W.s_a = s_a.data();
    W.s_b = s_b.data();
    W.h_a = h_a.data();
    W.h_b = h_b.data();
    W.fall_a = reinterpret_cast<const uint8_t*>(fall_a.data());
    W.fall_b = reinterpret_cast<const uint8_t*>(fall_b.data());
    W.wts = wts.data();
    W.n_basis = static_cast<size_t>(s_a.shape(0));
    W.n_path = static_cast<size_t>(n_path);
    return W;
}

void razor_check_wing_indices(const char* fn, const RazorWings& W) {
    const int64_t n_seg = static_cast<int64_t>(W.n_seg);
    for (size_t j = 0; j < W.n_basis; ++j)
        if (W.s_a[j] < 0 || W.s_a[j] >= n_seg || W.s_b[j] < 0 || W.s_b[j] >= n_seg)
            throw std::runtime_error(std::string(fn) + ": wing segment index out of range");
}

// The caller limits a short array would turn into reads past its end.
void razor_check_extents(const char* fn, const zarr& M0, const RazorWings& W, const darr& h_a, const darr& h_b,
                         const barr& fall_a, const barr& fall_b) {
    if (static_cast<size_t>(M0.shape(0)) < W.n_obs || static_cast<size_t>(M0.shape(1)) < W.n_seg)
        throw std::runtime_error(std::string(fn) + ": M0 must be at least as large as M1 in both extents");
    const size_t nb = W.n_basis;
    if (static_cast<size_t>(h_a.shape(0)) != nb || static_cast<size_t>(h_b.shape(0)) != nb ||
        static_cast<size_t>(fall_a.shape(0)) != nb || static_cast<size_t>(fall_b.shape(0)) != nb)
        throw std::runtime_error(std::string(fn) + ": h_a, h_b, fall_a and fall_b must have n_basis elements");
}

void razor_check_path(const char* fn, const RazorWings& W) {
    if (W.n_path == 0 || W.n_obs % W.n_path != 0)
        throw std::runtime_error(std::string(fn) +
                                 ": n_obs must be a whole number of testing-path points (n_obs % n_path != 0)");
}

// One T1 cell: the path sum of row r for basis j with the pair factor
// factor(p, j, ja, jb, W_a, W_b).
template <class PairFactor>
inline cplx razor_t1_cell(const RazorWings& W, size_t r, size_t j, const PairFactor& factor) {
    const int64_t ja = W.s_a[j], jb = W.s_b[j];
    const double inv_ha = 1.0 / W.h_a[j], inv_hb = 1.0 / W.h_b[j];
    const bool fa = W.fall_a[j] != 0, fb = W.fall_b[j] != 0;
    cplx acc(0.0, 0.0);
    for (size_t i = 0; i < W.n_path; ++i) {
        const size_t p = r * W.n_path + i;
        const cplx wa = razor_wing(W.M0 + p * W.ld0, W.M1 + p * W.ld1, ja, inv_ha, fa);
        const cplx wb = razor_wing(W.M0 + p * W.ld0, W.M1 + p * W.ld1, jb, inv_hb, fb);
        acc += W.wts[p] * factor(p, j, ja, jb, wa, wb);
    }
    return acc;
}

inline py::array_t<cplx> razor_t1_result(const RazorWings& W) {
    return py::array_t<cplx>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(W.n_obs / W.n_path),
                                                      static_cast<py::ssize_t>(W.n_basis)});
}

template <class PairFactor>
py::array_t<cplx> razor_t1_run(const RazorWings& W, PairFactor&& factor) {
    const size_t nb = W.n_basis;
    py::array_t<cplx> T1 = razor_t1_result(W);
    cplx* out = T1.mutable_data();
    const int64_t n_items = static_cast<int64_t>(W.n_obs / W.n_path * nb);
    {
        py::gil_scoped_release nogil;
#pragma omp parallel for schedule(static)
        for (int64_t idx = 0; idx < n_items; ++idx)
            out[idx] = razor_t1_cell(W, static_cast<size_t>(idx) / nb, static_cast<size_t>(idx) % nb, factor);
    }
    return T1;
}

// Geometry and ground of the weighted assembly.
struct RazorGround {
    const double *oc, *ot, *sc, *st, *sga, *sgb;
    int32_t kind;
    cplx eps_t;
    double ground_z;
    cplx coefficient;
};

// The pair factor of the weighted assembly, one cell at a time.
inline cplx razor_weighted_factor(const RazorGround& G, size_t p, size_t j, int64_t ja, int64_t jb, cplx wa,
                                  cplx wb) {
    const double* o = G.oc + 3 * p;
    const double* t = G.ot + 3 * p;
    const double* ca = G.sc + 3 * ja;
    const double* ua = G.st + 3 * ja;
    const double* cb = G.sc + 3 * jb;
    const double* ub = G.st + 3 * jb;
    const cplx win_a = razor_a_window(G.kind, o[0], o[1], o[2], t[0], t[1], t[2], ca[0], ca[1], ca[2], ua[0], ua[1],
                                      ua[2], G.ground_z, G.eps_t, G.coefficient);
    const cplx win_b = razor_a_window(G.kind, o[0], o[1], o[2], t[0], t[1], t[2], cb[0], cb[1], cb[2], ub[0], ub[1],
                                      ub[2], G.ground_z, G.eps_t, G.coefficient);
    return (win_a * G.sga[j]) * wa + (win_b * G.sgb[j]) * wb;
}

// Four (path point, wing) pairs of the weighted assembly in lanes: o, t the
// path points and tangents, c, u the wing centres and tangents, one run of
// four per coordinate.
struct alignas(32) RazorWinLanes {
    double ox[4], oy[4], oz[4], tx[4], ty[4], tz[4];
    double cx[4], cy[4], cz[4], ux[4], uy[4], uz[4];
    double wr[4], wi[4];
    uint64_t bad[4];  // nonzero where a quotient left the plain formula's range
};

// Quotient (nr + j ni)/(dr + j di) by the plain formula; the lane is flagged
// when |d|^2 is zero, subnormal, huge or not finite, where the plain formula
// would lose the quotient that the complex division recovers.
inline void razor_lane_div(double nr, double ni, double dr, double di, double& qr, double& qi, uint64_t& bad) {
    const double d2 = dr * dr + di * di;
    const double inv = 1.0 / d2;
    qr = (nr * dr + ni * di) * inv;
    qi = (ni * dr - nr * di) * inv;
    bad |= static_cast<uint64_t>(!((d2 >= 1e-290) & (d2 <= 1e290)));
}

// The window of razor_a_window for four pairs, complex values as split real
// and imaginary lanes: the principal square root as sqrt((|z| + |x|)/2) and
// the quotient y/(2 sqrt(...)), the Fresnel coefficients by razor_lane_div.
// Only the basic operations and sqrt, no library call: a lane's bits are the
// same whether or not the loop runs in vector lanes.  A lane with any
// non-finite intermediate gives a non-finite window.
inline void razor_a_window_lanes(const RazorGround& G, RazorWinLanes& L) {
    const double er = G.eps_t.real(), ei = G.eps_t.imag();
    const double gz2 = 2.0 * G.ground_z;
    if (G.kind == 1) {
        const double cr = G.coefficient.real(), ci = G.coefficient.imag();
#pragma omp simd simdlen(4)
        for (size_t l = 0; l < 4; ++l) {
            const double td_img = L.tx[l] * L.ux[l] + L.ty[l] * L.uy[l] - L.tz[l] * L.uz[l];
            L.wr[l] = cr * td_img;
            L.wi[l] = ci * td_img;
            L.bad[l] = 0;
        }
        return;
    }
#pragma omp simd simdlen(4)
    for (size_t l = 0; l < 4; ++l) {
        const double tx = L.tx[l], ty = L.ty[l], tz = L.tz[l], ux = L.ux[l], uy = L.uy[l], uz = L.uz[l];
        const double td_img = tx * ux + ty * uy - tz * uz;
        const double dx = L.ox[l] - L.cx[l], dy = L.oy[l] - L.cy[l], dz = L.oz[l] + L.cz[l] - gz2;
        // |(dx, dy)| from the sum of squares r is formed from anyway: below
        // 1e-154 it underflows where it is below the threshold either way
        const double h2 = dx * dx + dy * dy;
        const double hyp = std::sqrt(h2);
        const double r = std::max(std::sqrt(h2 + dz * dz), RAZOR_REFL_TINY);
        const double cos_th = dz / r;
        const double inv_hyp = 1.0 / hyp;
        const uint64_t side = hyp > RAZOR_REFL_TINY ? ~uint64_t(0) : 0;
        const double p_x = razor_pick(side, -dy * inv_hyp, 1.0);
        const double p_y = razor_pick(side, dx * inv_hyp, 0.0);
        const double tm_p = p_x * tx + p_y * ty;
        const double tn_p = p_x * ux + p_y * uy;
        const double P = tm_p * tn_p;
        const double sin2 = 1.0 - cos_th * cos_th;
        // root = sqrt(eps_t - sin2), principal branch
        const double zr = er - sin2, zi = ei;
        const double z2 = zr * zr + zi * zi;
        const double t = std::sqrt(0.5 * (std::sqrt(z2) + std::fabs(zr)));
        const double q = zi / (2.0 * t);
        const uint64_t right = zr >= 0.0 ? ~uint64_t(0) : 0;
        const double rr = razor_pick(right, t, std::fabs(q));
        const double ri = razor_pick(right, q, std::copysign(t, zi));
        const double ecr = er * cos_th, eci = ei * cos_th;
        // |z| as the root of the sum of squares: flagged where that loses
        // the modulus (z = 0 included)
        uint64_t bad = static_cast<uint64_t>(!((z2 >= 1e-290) & (z2 <= 1e290)));
        double rvr, rvi, rhr, rhi;
        razor_lane_div(ecr - rr, eci - ri, ecr + rr, eci + ri, rvr, rvi, bad);
        razor_lane_div(cos_th - rr, -ri, cos_th + rr, ri, rhr, rhi, bad);
        const double tdp = td_img - P;
        L.wr[l] = rvr * tdp - rhr * P;
        L.wi[l] = rvi * tdp - rhi * P;
        L.bad[l] = bad;
    }
}

// The weighted assembly four cells at a time: the flattened (row, basis)
// cells are taken in groups of four consecutive ones, split statically into
// contiguous blocks, one cell per lane (the last group padded with copies of
// the last cell, never stored).  Each lane's arithmetic depends on its own
// cell only; a cell whose lanes met a quotient out of the plain formula's
// range or gave a non-finite sum is formed again by razor_t1_cell, with the
// complex arithmetic's recovery of infinite results.
py::array_t<cplx> razor_t1_weighted_run(const RazorWings& W, const RazorGround& G) {
    const size_t nb = W.n_basis, np_ = W.n_path;
    py::array_t<cplx> T1 = razor_t1_result(W);
    cplx* out = T1.mutable_data();
    const size_t n_items = W.n_obs / np_ * nb;
    const int64_t n_groups = static_cast<int64_t>((n_items + 3) / 4);
    const auto scalar_factor = [&G](size_t p, size_t j, int64_t ja, int64_t jb, cplx wa, cplx wb) {
        return razor_weighted_factor(G, p, j, ja, jb, wa, wb);
    };
    {
        py::gil_scoped_release nogil;
#pragma omp parallel for schedule(static)
        for (int64_t g = 0; g < n_groups; ++g) {
            alignas(32) size_t rr[4], jj[4];
            alignas(32) int64_t ja[4], jb[4];
            alignas(32) double inv_ha[4], inv_hb[4], sga[4], sgb[4];
            alignas(32) double accr[4] = {0.0, 0.0, 0.0, 0.0}, acci[4] = {0.0, 0.0, 0.0, 0.0};
            alignas(32) double war[4], wai[4], wbr[4], wbi[4], wt[4];
            bool fa[4], fb[4];
            uint64_t bad[4] = {0, 0, 0, 0};
            for (size_t l = 0; l < 4; ++l) {
                const size_t idx = std::min(static_cast<size_t>(g) * 4 + l, n_items - 1);
                rr[l] = idx / nb;
                jj[l] = idx % nb;
                ja[l] = W.s_a[jj[l]];
                jb[l] = W.s_b[jj[l]];
                inv_ha[l] = 1.0 / W.h_a[jj[l]];
                inv_hb[l] = 1.0 / W.h_b[jj[l]];
                fa[l] = W.fall_a[jj[l]] != 0;
                fb[l] = W.fall_b[jj[l]] != 0;
                sga[l] = G.sga[jj[l]];
                sgb[l] = G.sgb[jj[l]];
            }
            RazorWinLanes La, Lb;
            for (size_t i = 0; i < np_; ++i) {
                for (size_t l = 0; l < 4; ++l) {
                    const size_t p = rr[l] * np_ + i;
                    const double* o = G.oc + 3 * p;
                    const double* t = G.ot + 3 * p;
                    const double* ca = G.sc + 3 * ja[l];
                    const double* ua = G.st + 3 * ja[l];
                    const double* cb = G.sc + 3 * jb[l];
                    const double* ub = G.st + 3 * jb[l];
                    La.ox[l] = Lb.ox[l] = o[0];
                    La.oy[l] = Lb.oy[l] = o[1];
                    La.oz[l] = Lb.oz[l] = o[2];
                    La.tx[l] = Lb.tx[l] = t[0];
                    La.ty[l] = Lb.ty[l] = t[1];
                    La.tz[l] = Lb.tz[l] = t[2];
                    La.cx[l] = ca[0];
                    La.cy[l] = ca[1];
                    La.cz[l] = ca[2];
                    La.ux[l] = ua[0];
                    La.uy[l] = ua[1];
                    La.uz[l] = ua[2];
                    Lb.cx[l] = cb[0];
                    Lb.cy[l] = cb[1];
                    Lb.cz[l] = cb[2];
                    Lb.ux[l] = ub[0];
                    Lb.uy[l] = ub[1];
                    Lb.uz[l] = ub[2];
                    const cplx wa = razor_wing(W.M0 + p * W.ld0, W.M1 + p * W.ld1, ja[l], inv_ha[l], fa[l]);
                    const cplx wb = razor_wing(W.M0 + p * W.ld0, W.M1 + p * W.ld1, jb[l], inv_hb[l], fb[l]);
                    war[l] = wa.real();
                    wai[l] = wa.imag();
                    wbr[l] = wb.real();
                    wbi[l] = wb.imag();
                    wt[l] = W.wts[p];
                }
                razor_a_window_lanes(G, La);
                razor_a_window_lanes(G, Lb);
#pragma omp simd simdlen(4)
                for (size_t l = 0; l < 4; ++l) {
                    // (win_a sig_a) W_a + (win_b sig_b) W_b, then wts times it
                    const double xar = La.wr[l] * sga[l], xai = La.wi[l] * sga[l];
                    const double xbr = Lb.wr[l] * sgb[l], xbi = Lb.wi[l] * sgb[l];
                    const double car = xar * war[l] - xai * wai[l], cai = xar * wai[l] + xai * war[l];
                    const double cbr = xbr * wbr[l] - xbi * wbi[l], cbi = xbr * wbi[l] + xbi * wbr[l];
                    accr[l] += wt[l] * (car + cbr);
                    acci[l] += wt[l] * (cai + cbi);
                    bad[l] |= La.bad[l] | Lb.bad[l];
                }
            }
            const size_t nl = std::min<size_t>(4, n_items - static_cast<size_t>(g) * 4);
            for (size_t l = 0; l < nl; ++l) {
                const size_t idx = static_cast<size_t>(g) * 4 + l;
                if (bad[l] == 0 && std::isfinite(accr[l]) && std::isfinite(acci[l]))
                    out[idx] = cplx(accr[l], acci[l]);
                else
                    out[idx] = razor_t1_cell(W, rr[l], jj[l], scalar_factor);
            }
        }
    }
    return T1;
}

// Ranks of the wing tables both T1 entries take first, in their order; a
// wrong rank is the typed view's ValueError.
static void razor_wing_ranks(const zarr& M0, const zarr& M1, const iarr& s_a, const iarr& s_b, const darr& h_a,
                             const darr& h_b, const barr& fall_a, const barr& fall_b) {
    (void)M0.unchecked<2>();
    (void)M1.unchecked<2>();
    (void)s_a.unchecked<1>();
    (void)s_b.unchecked<1>();
    (void)h_a.unchecked<1>();
    (void)h_b.unchecked<1>();
    (void)fall_a.unchecked<1>();
    (void)fall_b.unchecked<1>();
}

py::array_t<cplx> razor_assemble_t1(const zarr& M0, const zarr& M1, const iarr& s_a, const iarr& s_b,
                                    const darr& h_a, const darr& h_b, const barr& fall_a, const barr& fall_b,
                                    const darr& t_out, const darr& td_a, const darr& td_b, const darr& wts,
                                    uint64_t n_path) {
    static const char* fn = "razor_assemble_t1";
    razor_wing_ranks(M0, M1, s_a, s_b, h_a, h_b, fall_a, fall_b);
    (void)t_out.unchecked<2>();
    (void)td_a.unchecked<2>();
    (void)td_b.unchecked<2>();
    (void)wts.unchecked<1>();
    const RazorWings W = razor_wings(M0, M1, s_a, s_b, h_a, h_b, fall_a, fall_b, wts, n_path);
    const py::ssize_t n_obs = static_cast<py::ssize_t>(W.n_obs), nb = static_cast<py::ssize_t>(W.n_basis);
    razor_check_path(fn, W);
    if (t_out.shape(0) != n_obs || wts.shape(0) != n_obs)
        throw std::runtime_error("razor_assemble_t1: t_out and wts must have one row per observer");
    if (t_out.shape(1) != 3 || td_a.shape(0) != 3 || td_b.shape(0) != 3)
        throw std::runtime_error("razor_assemble_t1: tangents must be 3-vectors");
    if (td_a.shape(1) != nb || td_b.shape(1) != nb || s_b.shape(0) != nb)
        throw std::runtime_error("razor_assemble_t1: per-basis arrays disagree on n_basis");
    razor_check_wing_indices(fn, W);
    razor_check_extents(fn, M0, W, h_a, h_b, fall_a, fall_b);

    const double* to = t_out.data();
    const double* ta = td_a.data();
    const double* tb = td_b.data();
    const size_t n_basis = W.n_basis;
    return razor_t1_run(W, [=](size_t p, size_t j, int64_t, int64_t, cplx wa, cplx wb) {
        const double tx = to[3 * p], ty = to[3 * p + 1], tz = to[3 * p + 2];
        const double dot_a = tx * ta[j] + ty * ta[n_basis + j] + tz * ta[2 * n_basis + j];
        const double dot_b = tx * tb[j] + ty * tb[n_basis + j] + tz * tb[2 * n_basis + j];
        return dot_a * wa + dot_b * wb;
    });
}

py::array_t<cplx> razor_assemble_t1_weighted(const zarr& M0, const zarr& M1, const iarr& s_a, const iarr& s_b,
                                             const darr& h_a, const darr& h_b, const barr& fall_a,
                                             const barr& fall_b, const darr& sig_a, const darr& sig_b,
                                             const darr& obs_c, const darr& obs_t, const darr& src_c,
                                             const darr& src_t, const darr& wts, uint64_t n_path,
                                             int32_t window_kind, cplx eps_t, double ground_z, cplx coefficient) {
    static const char* fn = "razor_assemble_t1_weighted";
    razor_wing_ranks(M0, M1, s_a, s_b, h_a, h_b, fall_a, fall_b);
    (void)sig_a.unchecked<1>();
    (void)sig_b.unchecked<1>();
    (void)obs_c.unchecked<2>();
    (void)obs_t.unchecked<2>();
    (void)src_c.unchecked<2>();
    (void)src_t.unchecked<2>();
    (void)wts.unchecked<1>();
    const RazorWings W = razor_wings(M0, M1, s_a, s_b, h_a, h_b, fall_a, fall_b, wts, n_path);
    const py::ssize_t n_obs = static_cast<py::ssize_t>(W.n_obs), n_seg = static_cast<py::ssize_t>(W.n_seg),
                      nb = static_cast<py::ssize_t>(W.n_basis);
    if (static_cast<uint32_t>(window_kind) > 1u)
        throw std::runtime_error(
            "razor_assemble_t1_weighted: window_kind must be 0 (Fresnel) or 1 (constant times the mirrored "
            "tangent dot)");
    razor_check_path(fn, W);
    if (obs_c.shape(0) != n_obs || obs_t.shape(0) != n_obs || wts.shape(0) != n_obs)
        throw std::runtime_error("razor_assemble_t1_weighted: obs_c, obs_t and wts must have one row per observer");
    if (obs_c.shape(1) != 3 || obs_t.shape(1) != 3 || src_c.shape(1) != 3 || src_t.shape(1) != 3)
        throw std::runtime_error("razor_assemble_t1_weighted: centres and tangents must be 3-vectors");
    if (src_c.shape(0) != n_seg || src_t.shape(0) != n_seg)
        throw std::runtime_error(
            "razor_assemble_t1_weighted: src_c and src_t must have one row per source segment");
    if (s_b.shape(0) != nb || sig_a.shape(0) != nb || sig_b.shape(0) != nb)
        throw std::runtime_error("razor_assemble_t1_weighted: per-basis arrays disagree on n_basis");
    razor_check_wing_indices(fn, W);
    razor_check_extents(fn, M0, W, h_a, h_b, fall_a, fall_b);

    const RazorGround G{obs_c.data(), obs_t.data(), src_c.data(), src_t.data(), sig_a.data(), sig_b.data(),
                        window_kind,  eps_t,         ground_z,     coefficient};
    return razor_t1_weighted_run(W, G);
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration: each capability attribute just before the function it
// announces.

void register_razor(py::module_& m) {
#define RAZOR_MOMENT_ARGS                                                                                    \
    py::arg("obs"), py::arg("seg_p0"), py::arg("seg_t"), py::arg("seg_h"), py::arg("a"), py::arg("xg"),     \
        py::arg("wg"), py::arg("k"), py::arg("need_m1"), py::arg("group_i"), py::arg("group_j"), py::arg("a_ek"), \
        py::arg("cancel_flag") = 0
// Parameter, result and refusal paragraphs the two moment fills and the two
// T1 assemblies share.
#define RAZOR_MOMENT_DOC_GEOM                                                                             \
    VANTRICS_DOC_PARAMETERS                                                                               \
    "obs : float64, (n_obs, 3)\n"                                                                         \
    "    observer points, m.\n"                                                                           \
    "seg_p0 : float64, (n_seg, 3)\n"                                                                      \
    "    start point of each source segment, m; tau is measured from it.\n"                               \
    "seg_t : float64, (n_seg, 3)\n"                                                                       \
    "    unit tangent of each source segment, used as given.\n"                                           \
    "seg_h : float64, (n_seg,)\n"                                                                         \
    "    length h of each source segment, m.\n"                                                           \
    "a : float64, (n_seg,)\n"                                                                             \
    "    regularising radius of each source segment, m: R = sqrt(|r - r'|**2 + a**2); must be positive\n" \
    "    where an observer can lie on a segment's line.\n"                                                \
    "xg : float64, (n_qp,)\n"                                                                             \
    "    Gauss-Legendre nodes on [-1, 1] for the smooth remainder, mapped onto [0, h].\n"                 \
    "wg : float64, (n_qp,)\n"                                                                             \
    "    weights of the xg rule.\n"
#define RAZOR_MOMENT_DOC_REST                                                                             \
    "need_m1 : bool\n"                                                                                    \
    "    whether M1 is computed.\n"                                                                       \
    "group_i : int64, (n_obs,)\n"                                                                         \
    "    coaxial group label of each observer.\n" VANTRICS_DOC_INDEX_CAST                                 \
    "group_j : int64, (n_seg,)\n"                                                                         \
    "    coaxial group label of each source segment; pair (p, s) takes the extended kernel when\n"        \
    "    group_i[p] == group_j[s] >= 0.  If either array is empty, the reduced kernel serves every pair\n" \
    "    and neither the labels nor a_ek are read.\n"                                                     \
    VANTRICS_DOC_INDEX_CAST                                                                               \
    "a_ek : float64, (n_seg,)\n"                                                                          \
    "    extended-kernel radius of each source segment, m (R keeps the radius a).\n"                      \
    VANTRICS_DOC_CANCEL_FLAG VANTRICS_DOC_RETURNS                                                         \
    "(M0, M1) : tuple of two complex128\n"                                                                \
    "    M0, (n_obs, n_seg): int_0^h g dtau, dimensionless; M1, (n_obs, n_seg): int_0^h tau g dtau, in\n" \
    "    m, or a (0, 0) array when need_m1 is false.\n"
#define RAZOR_MOMENT_DOC_RAISES                                                                           \
    "IndexError\n"                                                                                        \
    "    when obs, seg_h or xg is zero-dimensional (\"invalid axis ...\").\n"                             \
    "RuntimeError\n"                                                                                      \
    "    when the shapes disagree: \"obs must have shape (n_obs, 3)\", \"seg_p0 must have shape (n_seg,\n" \
    "    3)\", \"seg_t must have shape (n_seg, 3)\", \"a must have shape (n_seg,)\", \"xg and wg must have\n" \
    "    the same length\"; with the extended kernel on, \"group_i / group_j must have shapes (n_obs,) /\n" \
    "    (n_seg,)\", \"a_ek must have shape (n_seg,) under the EK\".\n"                                    \
    VANTRICS_DOC_RAISES_ABORTED VANTRICS_DOC_NOGIL_PARALLEL VANTRICS_DOC_CANCELLABLE
#define RAZOR_T1_DOC_WINGS                                                                                \
    VANTRICS_DOC_PARAMETERS                                                                               \
    "M0 : complex128, (n_obs, n_seg)\n"                                                                   \
    "    the M0 table of razor_seg_moments (at least as large as M1).\n"                                  \
    "M1 : complex128, (n_obs, n_seg)\n"                                                                   \
    "    the M1 table of the same call; n_obs and n_seg are read from it.\n"                              \
    "s_a : int64, (n_basis,)\n"                                                                           \
    "    source segment of wing a of each basis function, in [0, n_seg).\n" VANTRICS_DOC_INDEX_CAST       \
    "s_b : int64, (n_basis,)\n"                                                                           \
    "    source segment of wing b, in [0, n_seg).\n" VANTRICS_DOC_INDEX_CAST                              \
    "h_a : float64, (n_basis,)\n"                                                                         \
    "    length of wing a's segment, m; nonzero.\n"                                                       \
    "h_b : float64, (n_basis,)\n"                                                                         \
    "    length of wing b's segment, m; nonzero.\n"                                                       \
    "fall_a : bool, (n_basis,)\n"                                                                         \
    "    true when wing a falls (shape 1 - tau/h), false when it rises (tau/h).\n"                        \
    "fall_b : bool, (n_basis,)\n"                                                                         \
    "    the same for wing b.  Another element type is cast to bool: any nonzero value (0.5 too) is\n"     \
    "    true.\n"
#define RAZOR_T1_DOC_PATH                                                                                 \
    "wts : float64, (n_obs,)\n"                                                                           \
    "    weight of each testing-path point.\n"                                                            \
    "n_path : int\n"                                                                                      \
    "    path points per testing row: observers r*n_path ... r*n_path + n_path - 1 form row r; positive,\n" \
    "    dividing n_obs.\n"
#define RAZOR_T1_DOC_RETURNS(pair_factor)                                                                 \
    VANTRICS_DOC_RETURNS                                                                                  \
    "T1 : complex128, (n_obs / n_path, n_basis)\n"                                                        \
    "    T1[r, j] is the sum over the path points p of row r of\n"                                       \
    "    wts[p] * (" pair_factor "),\n"                                                                   \
    "    W being the wing moment M1/h (rising) or M0 - M1/h (falling); in the units of wts.\n"
#define RAZOR_T1_DOC_TAIL VANTRICS_DOC_NOGIL_PARALLEL VANTRICS_DOC_NOT_CANCELLABLE

    m.attr("razor_fill_742") = py::bool_(true);
    m.def("razor_seg_moments", &razor_seg_moments, RAZOR_MOMENT_ARGS,
          "Fused, tiled segment-moment fill for the razor-blade formulation.  Returns (M0, M1), each\n"
          "(n_obs, n_seg) complex128: M0 = int_0^h g dtau and M1 = int_0^h tau g dtau over every source\n"
          "segment at every observer, g = e^{-jkR}/(4 pi R).  The closed-form static moments and the\n"
          "Gauss-Legendre smooth remainder (e^{-jkR} - 1)/(4 pi R) are computed together, so no\n"
          "(n_obs, n_seg, n_qp) distance table is ever formed.  M1 comes back\n"
          "as a (0, 0) array when need_m1 is false.  With labels on, an a_ek that does not hold one radius\n"
          "per source segment is refused (RuntimeError).  group_i / group_j are the extended kernel's\n"
          "coaxial-equal-radius labels: a pair (p, s) extends iff group_i[p] == group_j[s] >= 0, and empty\n"
          "arrays select the reduced kernel.  a is the axis frame's regularising radius per source segment\n"
          "and a_ek the extended-kernel radius, both (n_seg,) columns.\n"
          "\n"
          "Accuracy with the observer on the segment itself (on its axis, 0 <= tau0 <= h, as a testing point\n"
          "of the source's own wire): the static moments are closed forms, but the rule leaves the\n"
          "remainder's kink at the observer ((exp(-jkR) - 1)/R = -jk - k**2 R/2 + ..., whose R term bends at\n"
          "tau = tau0).  Against mpmath quadrature of the full kernel (reduced kernel, h = 0.05 m, k = 2 rad/m,\n"
          "so kh = 0.1, the worst relative error of M0 and M1 over 201 observer positions along the segment):\n"
          "    h/a    8 nodes   16 nodes   32 nodes\n"
          "      5    3.1e-8    2.1e-11    4.1e-16\n"
          "     50    2.1e-6    3.1e-7     2.6e-8\n"
          "    500    2.1e-6    5.1e-7     1.2e-7\n"
          "the worst near the segment's middle (an observer at an end gets M0 to 3.4e-10 at h/a = 50 with 16\n"
          "nodes).  The error grows as (kh)**2: 3.1e-6 at kh = 0.1 pi and 3.1e-5 at kh = 1 (h/a = 50, 16\n"
          "nodes)." RAZOR_MOMENT_DOC_GEOM
          "k : float\n"
          "    real wavenumber, rad/m.\n" RAZOR_MOMENT_DOC_REST VANTRICS_DOC_RAISES VANTRICS_DOC_RAISES_RANK
              RAZOR_MOMENT_DOC_RAISES);
    m.attr("razor_cplx_796") = py::bool_(true);
    m.def("razor_seg_moments_cplx", &razor_seg_moments_cplx, RAZOR_MOMENT_ARGS,
          "In-medium (complex k) twin of razor_seg_moments, identical in shape and meaning.  k is complex\n"
          "with Im k <= 0; e^{-jkR} is continued as the real scale factor e^{Im(k) R} on the trigonometric\n"
          "part, so the reduced kernel's subtraction of 1 and the k-free static parts are unchanged while\n"
          "the extended kernel's C1 and C2 pick up their terms in Im(k) R.  Raises ValueError on Im k > 0,\n"
          "the growing-exponential branch it will not evaluate." RAZOR_MOMENT_DOC_GEOM
          "k : complex\n"
          "    complex wavenumber of the medium, rad/m, with Im k <= 0.\n" RAZOR_MOMENT_DOC_REST
              VANTRICS_DOC_RAISES
          "ValueError\n"
          "    first, when Im k > 0 (\"razor_seg_moments_cplx: Im k > 0 is the growing exponential branch;\n"
          "    ...\"); when an array has the wrong number of dimensions (\"array has incorrect number of\n"
          "    dimensions: ...\").\n" RAZOR_MOMENT_DOC_RAISES);
#undef RAZOR_MOMENT_ARGS
    m.attr("razor_assemble_780") = py::bool_(true);
    m.def("razor_assemble_t1", &razor_assemble_t1, py::arg("M0"), py::arg("M1"), py::arg("s_a"), py::arg("s_b"),
          py::arg("h_a"), py::arg("h_b"), py::arg("fall_a"), py::arg("fall_b"), py::arg("t_out"), py::arg("td_a"),
          py::arg("td_b"), py::arg("wts"), py::arg("n_path"),
          "Fused T1 assembly for the razor-blade formulation: gathers both wings out of (M0, M1), applies\n"
          "the falling-wing correction, contracts each testing-path point's tangent with the source\n"
          "tangents, weights, and sums over the path points, without forming an (n_obs, n_basis) complex\n"
          "intermediate.  Returns T1 of shape (n_obs / n_path, n_basis).  Of the testing-path rule the kernel\n"
          "knows only n_path, the points per row, so any rule serves (n_path = 2 for a two-point rule,\n"
          "2*n_qp_path for n_qp_path Gauss-Legendre nodes on each half of the path).\n"
          "Unweighted integrand only: free space and grounds that fold into images, i.e. the case without\n"
          "an A-term weight function." RAZOR_T1_DOC_WINGS
          "t_out : float64, (n_obs, 3)\n"
          "    tangent of each testing-path point.\n"
          "td_a : float64, (3, n_basis)\n"
          "    column j: the source tangent of wing a of basis j, contracted as given.\n"
          "td_b : float64, (3, n_basis)\n"
          "    column j: the source tangent of wing b of basis j.\n" RAZOR_T1_DOC_PATH
              RAZOR_T1_DOC_RETURNS("(t_out[p].td_a[:, j]) W_a + (t_out[p].td_b[:, j]) W_b") VANTRICS_DOC_RAISES
                  VANTRICS_DOC_RAISES_RANK
          "RuntimeError\n"
          "    when the inputs disagree, each message beginning \"razor_assemble_t1: \": \"n_obs must be a\n"
          "    whole number of testing-path points (n_obs % n_path != 0)\" (also for n_path = 0), \"t_out and\n"
          "    wts must have one row per observer\", \"tangents must be 3-vectors\", \"per-basis arrays\n"
          "    disagree on n_basis\", \"wing segment index out of range\", \"M0 must be at least as large as\n"
          "    M1 in both extents\", \"h_a, h_b, fall_a and fall_b must have n_basis elements\".\n"
              RAZOR_T1_DOC_TAIL);
    m.attr("razor_weighted_744") = py::bool_(true);
    m.def("razor_assemble_t1_weighted", &razor_assemble_t1_weighted, py::arg("M0"), py::arg("M1"),
          py::arg("s_a"), py::arg("s_b"), py::arg("h_a"), py::arg("h_b"), py::arg("fall_a"), py::arg("fall_b"),
          py::arg("sig_a"), py::arg("sig_b"), py::arg("obs_c"), py::arg("obs_t"), py::arg("src_c"),
          py::arg("src_t"), py::arg("wts"), py::arg("n_path"), py::arg("window_kind"), py::arg("eps_t"),
          py::arg("ground_z"), py::arg("coefficient"),
          "Weighted twin of razor_assemble_t1: the same gather, falling-wing correction, path weighting and\n"
          "path-point sum, with the real tangent contraction replaced by the complex per-pair A-term weight\n"
          "window, formed inside the tile from the observer and source geometry, so that no (n_obs, n_seg)\n"
          "window table is ever built.  window_kind picks the window of the ground: 0 the Fresnel window of a\n"
          "reflection-coefficient ground, from eps_t and ground_z (below); 1 coefficient times the mirrored\n"
          "tangent dot, for a ground whose image term is one constant times the perfect image (the exact-image\n"
          "part of a Sommerfeld ground).  The image coefficient reaches T1 through the window alone: a fill\n"
          "that applied it again to T1 would count the image twice.  A ground whose A-term weight is neither\n"
          "window is not served here.  Returns T1 of shape (n_obs / n_path, n_basis).\n"
          "\n"
          "Window of kind 0, per (path point, wing) pair: o and t the path point and its tangent (obs_c[p],\n"
          "obs_t[p]), c and u the wing segment's centre and tangent (src_c, src_t), and u' = (u_x, u_y, -u_z)\n"
          "the mirrored tangent:\n"
          "\n"
          "    d = (o_x - c_x, o_y - c_y, o_z + c_z - 2 ground_z)   (from the image of c in z = ground_z)\n"
          "    cos(theta) = d_z / max(|d|, 1e-30),  sin^2(theta) = 1 - cos^2(theta)\n"
          VANTRICS_DOC_FRESNEL_COEFFS
          "    P = (t . p) (u . p)\n"
          "    win = rho_v (t . u' - P) - rho_h P\n"
          "\n"
          "theta is the angle of incidence at the ground, between the vertical and the ray from the centre's\n"
          "image to the path point (0 < cos(theta) <= 1 with both above the ground; a negative value is used\n"
          "as it stands), and p the horizontal unit vector normal to the plane of incidence.  Sign\n"
          "convention: rho_v -> +1 and rho_h -> -1 as |eps_t| -> infinity, so win -> t . u', the window of\n"
          "kind 1 with coefficient 1; both vanish at eps_t = 1 (for cos(theta) > 0)." RAZOR_T1_DOC_WINGS
          "sig_a : float64, (n_basis,)\n"
          "    real factor of wing a of each basis function.\n"
          "sig_b : float64, (n_basis,)\n"
          "    real factor of wing b.\n"
          "obs_c : float64, (n_obs, 3)\n"
          "    position of each testing-path point, m.\n"
          "obs_t : float64, (n_obs, 3)\n"
          "    tangent of each testing-path point.\n"
          "src_c : float64, (n_seg, 3)\n"
          "    centre of each (unmirrored) source segment, m; its image in z = ground_z sets the Fresnel\n"
          "    angle.\n"
          "src_t : float64, (n_seg, 3)\n"
          "    tangent of each (unmirrored) source segment; the kernel mirrors it.\n" RAZOR_T1_DOC_PATH
          "window_kind : int\n"
          "    0: the Fresnel window win = rho_v (t . u' - P) - rho_h P above, from eps_t and ground_z;\n"
          "    1: coefficient * (t . u'), u' the mirrored source tangent.\n"
          "eps_t : complex\n"
          "    complex relative permittivity of the ground, eps_r - j*sigma/(omega*eps0); window_kind 0 only.\n"
          "ground_z : float\n"
          "    height of the ground plane z = ground_z, m; window_kind 0 only.\n"
          "coefficient : complex\n"
          "    the window's constant; window_kind 1 only.\n"
              RAZOR_T1_DOC_RETURNS("win_a sig_a[j] W_a + win_b sig_b[j] W_b") VANTRICS_DOC_RAISES
                  VANTRICS_DOC_RAISES_RANK
          "RuntimeError\n"
          "    when the inputs disagree, each message beginning \"razor_assemble_t1_weighted: \":\n"
          "    \"window_kind must be 0 (Fresnel) or 1 (constant times the mirrored tangent dot)\", \"n_obs\n"
          "    must be a whole number of testing-path points (n_obs % n_path != 0)\" (also for n_path = 0),\n"
          "    \"obs_c, obs_t and wts must have one row per observer\", \"centres and tangents must be\n"
          "    3-vectors\", \"src_c and src_t must have one row per source segment\", \"per-basis arrays\n"
          "    disagree on n_basis\", \"wing segment index out of range\", \"M0 must be at least as large as\n"
          "    M1 in both extents\", \"h_a, h_b, fall_a and fall_b must have n_basis elements\".\n"
              RAZOR_T1_DOC_TAIL);
#undef RAZOR_MOMENT_DOC_GEOM
#undef RAZOR_MOMENT_DOC_REST
#undef RAZOR_MOMENT_DOC_RAISES
#undef RAZOR_T1_DOC_WINGS
#undef RAZOR_T1_DOC_PATH
#undef RAZOR_T1_DOC_RETURNS
#undef RAZOR_T1_DOC_TAIL
}
