// B-spline Galerkin family: polynomial moment integrals of the regularised
// free-space kernel between straight segments, the EFIE combine into
// impedance blocks, and the family's Python bindings.
#include "_kesp_common.h"
#include "_bspline_quad_inline.h"

#include <pybind11/complex.h>
#include <pybind11/numpy.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

using cplx = std::complex<double>;
template <class T>
using carr = py::array_t<T, py::array::c_style | py::array::forcecast>;
using darr = carr<double>;
using zarr = carr<cplx>;
using iarr = carr<int64_t>;

namespace {

[[noreturn]] void bad_degree(const char* fn) {
    throw std::runtime_error(std::string(fn) +
                             ": max_d must be 1 or 2 (add an explicit template instantiation in _vantrics)");
}

// Segment endpoint arrays of one call: rank, column and row-count checks in
// the order every off-edge entry reports them.
struct SegmentPairs {
    size_t n_i = 0, n_j = 0;
    const double *l_i = nullptr, *r_i = nullptr, *l_j = nullptr, *r_j = nullptr;
};

SegmentPairs check_segments(const darr& seg_l_i, const darr& seg_r_i, const darr& seg_l_j,
                            const darr& seg_r_j) {
    auto vli = seg_l_i.unchecked<2>();
    auto vri = seg_r_i.unchecked<2>();
    auto vlj = seg_l_j.unchecked<2>();
    auto vrj = seg_r_j.unchecked<2>();
    if (vli.shape(1) != 3 || vri.shape(1) != 3 || vlj.shape(1) != 3 || vrj.shape(1) != 3)
        throw std::runtime_error("segment endpoint arrays must have shape (N, 3)");
    if (vli.shape(0) != vri.shape(0) || vlj.shape(0) != vrj.shape(0))
        throw std::runtime_error("seg_l and seg_r must have matching N");
    SegmentPairs s;
    s.n_i = static_cast<size_t>(vli.shape(0));
    s.n_j = static_cast<size_t>(vlj.shape(0));
    s.l_i = seg_l_i.data();
    s.r_i = seg_r_i.data();
    s.l_j = seg_l_j.data();
    s.r_j = seg_r_j.data();
    return s;
}

template <class T>
py::array_t<T> new_array(std::vector<py::ssize_t> shape) {
    return py::array_t<T>(shape);  // C-contiguous, not cleared
}

}  // namespace

// ---------------------------------------------------------------------------
// Off-edge moments for one wavenumber, one Gauss rule or a distance-tiered
// ladder of rules.

// A tiered Gauss rule on [0, 1]: tier tau holds nodes off[tau] .. off[tau+1)
// and serves pairs whose centre distance over the longer segment is at least
// ratio[tau] (ratio[0] is never consulted).
struct PairOrderLadder {
    std::vector<double> t;
    std::vector<double> w;
    std::vector<size_t> off;
    std::vector<double> ratio;

    size_t n_tiers() const { return ratio.size(); }
    size_t n_qp(size_t tier) const { return off[tier + 1] - off[tier]; }
    const double* t_at(size_t tier) const { return t.data() + off[tier]; }
    const double* w_at(size_t tier) const { return w.data() + off[tier]; }
};

PairOrderLadder ladder_from_rule(const darr& gl_t, const darr& gl_w) {
    auto vt = gl_t.unchecked<1>();
    auto vw = gl_w.unchecked<1>();
    if (vt.shape(0) != vw.shape(0)) throw std::runtime_error("gl_t and gl_w must have matching length");
    const size_t n = static_cast<size_t>(vt.shape(0));
    PairOrderLadder L;
    L.t.assign(gl_t.data(), gl_t.data() + n);
    L.w.assign(gl_w.data(), gl_w.data() + n);
    L.off = {0, n};
    L.ratio = {0.0};
    return L;
}

PairOrderLadder ladder_from_arrays(const darr& tier_t, const darr& tier_w, const iarr& tier_n_qp,
                                   const darr& tier_ratio) {
    auto vt = tier_t.unchecked<1>();
    auto vw = tier_w.unchecked<1>();
    auto vn = tier_n_qp.unchecked<1>();
    auto vr = tier_ratio.unchecked<1>();
    const size_t n_tiers = static_cast<size_t>(vn.shape(0));
    if (n_tiers == 0 || vr.shape(0) != vn.shape(0))
        throw std::runtime_error("pair-order ladder: tier_n_qp and tier_ratio must have the same length, at least 1");
    if (vt.shape(0) != vw.shape(0)) throw std::runtime_error("pair-order ladder: tier_t and tier_w must match");
    const size_t n_nodes = static_cast<size_t>(vt.shape(0));
    PairOrderLadder L;
    L.off.assign(n_tiers + 1, 0);
    // Counts whose running sum passes the node arrays can never be valid;
    // stop summing there so huge counts cannot wrap the offsets back into
    // range, but keep checking the later tiers in order.
    bool beyond = false;
    for (size_t tau = 0; tau < n_tiers; ++tau) {
        if (vn(tau) < 1) throw std::runtime_error("pair-order ladder: every tier needs n_qp >= 1");
        const size_t cnt = static_cast<size_t>(vn(tau));
        if (!beyond && cnt <= n_nodes - L.off[tau]) {
            L.off[tau + 1] = L.off[tau] + cnt;
        } else {
            beyond = true;
            L.off[tau + 1] = n_nodes;
        }
        if (tau >= 1 && !(vr(tau) > vr(tau - 1)))
            throw std::runtime_error("pair-order ladder: ratio thresholds must strictly ascend");
    }
    if (beyond || L.off[n_tiers] != n_nodes)
        throw std::runtime_error("pair-order ladder: tier_n_qp must sum to the length of tier_t");
    L.t.assign(tier_t.data(), tier_t.data() + n_nodes);
    L.w.assign(tier_w.data(), tier_w.data() + n_nodes);
    L.ratio.assign(tier_ratio.data(), tier_ratio.data() + n_tiers);
    return L;
}

template <int D, bool COMPLEX_K>
py::array_t<cplx> seg_seg_full_moments_bspline_kernel_impl(const darr& seg_l_i, const darr& seg_r_i,
                                                           const darr& seg_l_j, const darr& seg_r_j,
                                                           double a_squared, double k, double k_im,
                                                           const PairOrderLadder& ladder) {
    constexpr int NM = D + 1, NMM = NM * NM;
    const SegmentPairs sp = check_segments(seg_l_i, seg_r_i, seg_l_j, seg_r_j);
    const size_t N_i = sp.n_i, N_j = sp.n_j, n_tiers = ladder.n_tiers();
    auto J = new_array<cplx>({NM, NM, static_cast<py::ssize_t>(N_i), static_cast<py::ssize_t>(N_j)});
    cplx* out = J.mutable_data();
    {
        py::gil_scoped_release nogil;
        std::vector<double> len_i(N_i), len_j(N_j);
        std::vector<std::vector<double>> pos_i(n_tiers), pos_j(n_tiers);
        for (size_t tau = 0; tau < n_tiers; ++tau) {
            const size_t n_qp = ladder.n_qp(tau);
            pos_i[tau].resize(N_i * n_qp * 3);
            pos_j[tau].resize(N_j * n_qp * 3);
            bspline_map_side(sp.l_i, sp.r_i, N_i, ladder.t_at(tau), n_qp, len_i.data(), pos_i[tau].data());
            bspline_map_side(sp.l_j, sp.r_j, N_j, ladder.t_at(tau), n_qp, len_j.data(), pos_j[tau].data());
        }
        std::vector<double> c_i, c_j;
        if (n_tiers != 1) {
            c_i.resize(3 * N_i);
            c_j.resize(3 * N_j);
            for (size_t i = 0; i < 3 * N_i; ++i) c_i[i] = (sp.r_i[i] + sp.l_i[i]) * 0.5;
            for (size_t j = 0; j < 3 * N_j; ++j) c_j[j] = (sp.r_j[j] + sp.l_j[j]) * 0.5;
        }
        const size_t cell_stride = N_i * N_j;
        const int64_t n_items = static_cast<int64_t>(N_i * N_j);
#pragma omp parallel
        {
            BsplineTile<D> tl;
            double acc_re[NMM], acc_im[NMM];
#pragma omp for schedule(static)
            for (int64_t n = 0; n < n_items; ++n) {
                const size_t i = static_cast<size_t>(n) / N_j, j = static_cast<size_t>(n) % N_j;
                const double L_i = len_i[i], L_j = len_j[j];
                size_t tau = 0;
                if (n_tiers != 1) {
                    const double dx = c_i[3 * i] - c_j[3 * j], dy = c_i[3 * i + 1] - c_j[3 * j + 1],
                                 dz = c_i[3 * i + 2] - c_j[3 * j + 2];
                    const double Lmax = L_j > L_i ? L_j : L_i;
                    const double rho = std::sqrt(dx * dx + dy * dy + dz * dz) / Lmax;
                    while (tau + 1 < n_tiers && rho >= ladder.ratio[tau + 1]) ++tau;
                }
                const size_t n_qp = ladder.n_qp(tau);
                bspline_pair_moments<D, COMPLEX_K>(tl, pos_i[tau].data() + 3 * i * n_qp,
                                                   pos_j[tau].data() + 3 * j * n_qp, L_i, L_j,
                                                   ladder.t_at(tau), ladder.w_at(tau), n_qp, a_squared, k,
                                                   k_im, acc_re, acc_im);
                cplx* cell = out + i * N_j + j;
                for (int pP = 0; pP < NMM; ++pP) cell[pP * cell_stride] = cplx(acc_re[pP], acc_im[pP]);
            }
        }
    }
    return J;
}

template <int D, bool COMPLEX_K>
inline py::array_t<cplx> seg_seg_full_moments_bspline_kernel(const darr& seg_l_i, const darr& seg_r_i,
                                                             const darr& seg_l_j, const darr& seg_r_j,
                                                             double a_squared, double k, double k_im,
                                                             const darr& gl_t, const darr& gl_w) {
    const PairOrderLadder ladder = ladder_from_rule(gl_t, gl_w);
    return seg_seg_full_moments_bspline_kernel_impl<D, COMPLEX_K>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                                  a_squared, k, k_im, ladder);
}

namespace {

void refuse_growing_k(const cplx& k, const char* fn) {
    if (k.imag() > 0.0)
        throw std::runtime_error(std::string(fn) +
                                 ": Im k > 0 is the growing exponential branch; e^{+jwt} requires Im k <= 0 so "
                                 "e^{-jkR} decays");
}

py::array_t<cplx> seg_seg_full_moments_bspline(const darr& seg_l_i, const darr& seg_r_i, const darr& seg_l_j,
                                               const darr& seg_r_j, double a_squared, double k, int max_d,
                                               const darr& gl_t, const darr& gl_w) {
    if (max_d == 1)
        return seg_seg_full_moments_bspline_kernel<1, false>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k,
                                                             0.0, gl_t, gl_w);
    if (max_d == 2)
        return seg_seg_full_moments_bspline_kernel<2, false>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k,
                                                             0.0, gl_t, gl_w);
    bad_degree("seg_seg_full_moments_bspline");
}

py::array_t<cplx> seg_seg_full_moments_bspline_cplx(const darr& seg_l_i, const darr& seg_r_i,
                                                    const darr& seg_l_j, const darr& seg_r_j, double a_squared,
                                                    cplx k, int max_d, const darr& gl_t, const darr& gl_w) {
    refuse_growing_k(k, "seg_seg_full_moments_bspline_cplx");
    if (max_d == 1)
        return seg_seg_full_moments_bspline_kernel<1, true>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared,
                                                            k.real(), k.imag(), gl_t, gl_w);
    if (max_d == 2)
        return seg_seg_full_moments_bspline_kernel<2, true>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared,
                                                            k.real(), k.imag(), gl_t, gl_w);
    bad_degree("seg_seg_full_moments_bspline_cplx");
}

py::array_t<cplx> seg_seg_full_moments_bspline_tiered(const darr& seg_l_i, const darr& seg_r_i,
                                                      const darr& seg_l_j, const darr& seg_r_j, double a_squared,
                                                      double k, int max_d, const darr& tier_t, const darr& tier_w,
                                                      const iarr& tier_n_qp, const darr& tier_ratio) {
    const PairOrderLadder ladder = ladder_from_arrays(tier_t, tier_w, tier_n_qp, tier_ratio);
    if (max_d == 1)
        return seg_seg_full_moments_bspline_kernel_impl<1, false>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared,
                                                                  k, 0.0, ladder);
    if (max_d == 2)
        return seg_seg_full_moments_bspline_kernel_impl<2, false>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared,
                                                                  k, 0.0, ladder);
    bad_degree("seg_seg_full_moments_bspline_tiered");
}

py::array_t<cplx> seg_seg_full_moments_bspline_cplx_tiered(const darr& seg_l_i, const darr& seg_r_i,
                                                           const darr& seg_l_j, const darr& seg_r_j,
                                                           double a_squared, cplx k, int max_d,
                                                           const darr& tier_t, const darr& tier_w,
                                                           const iarr& tier_n_qp, const darr& tier_ratio) {
    refuse_growing_k(k, "seg_seg_full_moments_bspline_cplx_tiered");
    const PairOrderLadder ladder = ladder_from_arrays(tier_t, tier_w, tier_n_qp, tier_ratio);
    if (max_d == 1)
        return seg_seg_full_moments_bspline_kernel_impl<1, true>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared,
                                                                 k.real(), k.imag(), ladder);
    if (max_d == 2)
        return seg_seg_full_moments_bspline_kernel_impl<2, true>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared,
                                                                 k.real(), k.imag(), ladder);
    bad_degree("seg_seg_full_moments_bspline_cplx_tiered");
}

}  // namespace

// ---------------------------------------------------------------------------
// Same-edge smooth remainder, many wavenumbers.

// (end of section)

// ---------------------------------------------------------------------------
// Off-edge moments: swept wavenumbers and the extended thin-wire kernel.

// (end of section)

// ---------------------------------------------------------------------------
// Same-edge static moment tables of a uniform edge.

#include "_bspline_ek_moments_inline.h"

#include <algorithm>
#include <memory>

namespace {

// The closed form of J_pq selected by 3p + q.
double J_static_closed(int p, int q, double alpha, double beta, double A, double B, double a) {
    switch (3 * p + q) {
        case 0: return J_static_pq_0_0(alpha, beta, A, B, a);
        case 1: return J_static_pq_0_1(alpha, beta, A, B, a);
        case 2: return J_static_pq_0_2(alpha, beta, A, B, a);
        case 3: return J_static_pq_1_0(alpha, beta, A, B, a);
        case 4: return J_static_pq_1_1(alpha, beta, A, B, a);
        case 5: return J_static_pq_1_2(alpha, beta, A, B, a);
        case 6: return J_static_pq_2_0(alpha, beta, A, B, a);
        case 7: return J_static_pq_2_1(alpha, beta, A, B, a);
        default: return J_static_pq_2_2(alpha, beta, A, B, a);
    }
}

// J_pq of observer [alpha, beta] and source [A, B]: the far series where the
// ratio test passes (a NaN ratio fails it), otherwise the closed form.  The
// table builder runs the same two steps offset by offset, with the series
// batched over offsets (bit for bit the same values).
[[maybe_unused]] double J_static_dispatch(int p, int q, double alpha, double beta, double A, double B,
                                          double a) {
    if (bspline_far_ratio(alpha, beta, A, B, a) <= BSPLINE_FAR_RATIO)
        return bspline_J_static_far(p, q, alpha, beta, A, B, a);
    return J_static_closed(p, q, alpha, beta, A, B, a);
}

void check_static_degree(int max_d) {
    if (static_cast<unsigned>(max_d) > 2u) throw std::runtime_error("max_d out of range [0, 2]");
}

// The series coefficients depend on the degrees and the two lengths only;
// across the offsets of a table the source length B - A takes a few dozen
// distinct roundings of h, so each distinct set is computed once per degree
// pair and reused bit for bit.
constexpr int STATIC_FAR_SLOTS = 64;
using StaticFarCache = BsplineFarCoefCache<STATIC_FAR_SLOTS>;

// Source interval of table entry di: offset di + 1 - N, A = delta h and
// B = (delta + 1) h, the sum formed before the product.
inline void static_offset(size_t di, size_t N, double h, double& A_, double& B_) {
    const double delta = static_cast<double>(static_cast<int64_t>(di + 1 - N));
    A_ = delta * h;
    B_ = (delta + 1.0) * h;
}

// One table row over all 2N - 1 offsets: row[di] = J_pq(a), or, with
// D_EK, row[di] = row[di] + D_pq(a_ek).
template <bool D_EK>
void static_row(int p, int q, double h, size_t N, double rad, StaticFarCache& cache, double* row) {
    const size_t n_delta = 2 * N - 1;
    BsplineFarBatch batch;
    size_t lane_di[BSPLINE_FAR_LANES];
    double out[BSPLINE_FAR_LANES];
    auto store = [&](size_t di, double v) { row[di] = D_EK ? row[di] + v : v; };
    auto flush = [&]() {
        bspline_far_batch_eval<D_EK>(batch, p, q, out);
        for (int l = 0; l < batch.n; ++l) store(lane_di[l], out[l]);
        batch.n = 0;
    };
    for (size_t di = 0; di < n_delta; ++di) {
        double A_, B_;
        static_offset(di, N, h, A_, B_);
        if (bspline_far_ratio(0.0, h, A_, B_, rad) <= BSPLINE_FAR_RATIO) {
            lane_di[batch.n] = di;
            bspline_far_batch_add(batch, p, q, 0.0, h, A_, B_, rad, cache);
            if (batch.n == BSPLINE_FAR_LANES) flush();
        } else {
            store(di, D_EK ? D_ek_closed(p, q, 0.0, h, A_, B_, rad) : J_static_closed(p, q, 0.0, h, A_, B_, rad));
        }
    }
    if (batch.n > 0) flush();
}

// T[p][q][di] = (J_pq + [EK] D_pq) * (1/(4 pi)) at the offset di + 1 - N.
template <bool EK>
py::array_t<double> seg_seg_static_moments_bspline_table_impl(double h, double a, size_t N, int max_d,
                                                              double a_ek) {
    check_static_degree(max_d);
    const int NM = max_d + 1;
    const size_t n_delta = 2 * N - 1;
    auto T = new_array<double>({NM, NM, static_cast<py::ssize_t>(n_delta)});
    auto t = T.mutable_unchecked<3>();
    auto cache = std::make_unique<StaticFarCache>();
    {
        py::gil_scoped_release release;
        for (int p = 0; p < NM; ++p)
            for (int q = 0; q < NM; ++q) {
                double* row = t.mutable_data(p, q, 0);
                static_row<false>(p, q, h, N, a, *cache, row);
                if (EK) static_row<true>(p, q, h, N, a_ek, *cache, row);
                for (size_t di = 0; di < n_delta; ++di) row[di] = row[di] * BSPLINE_INV_4PI;
            }
    }
    return T;
}

// S[p][q][i][j] = T[p][q][N - 1 + j - i], copied from the table of the same
// kind.
template <bool EK>
py::array_t<double> seg_seg_static_moments_bspline_uniform_impl(double h, double a, size_t N, int max_d,
                                                                double a_ek) {
    check_static_degree(max_d);
    const int NM = max_d + 1;
    const auto n = static_cast<py::ssize_t>(N);
    auto S = new_array<double>({NM, NM, n, n});
    auto s = S.mutable_unchecked<4>();
    {
        py::gil_scoped_release release;
        const size_t n_delta = 2 * N - 1;
        std::vector<double> table(static_cast<size_t>(NM) * static_cast<size_t>(NM) * n_delta, 0.0);
        {
            py::gil_scoped_acquire acquire;
            py::array_t<double> T = seg_seg_static_moments_bspline_table_impl<EK>(h, a, N, max_d, a_ek);
            auto t = T.unchecked<3>();
            for (int p = 0; p < NM; ++p)
                for (int q = 0; q < NM; ++q)
                    for (size_t di = 0; di < n_delta; ++di)
                        table[(static_cast<size_t>(p) * NM + q) * n_delta + di] = t(p, q, static_cast<py::ssize_t>(di));
        }
        for (int p = 0; p < NM; ++p)
            for (int q = 0; q < NM; ++q) {
                const double* row0 = table.data() + (static_cast<size_t>(p) * NM + q) * n_delta + (N - 1);
                for (size_t i = 0; i < N; ++i) {
                    double* out = s.mutable_data(p, q, static_cast<py::ssize_t>(i), 0);
                    std::copy(row0 - i, row0 - i + N, out);
                }
            }
    }
    return S;
}

py::array_t<double> seg_seg_static_moments_bspline_uniform(double h, double a, size_t N, int max_d) {
    return seg_seg_static_moments_bspline_uniform_impl<false>(h, a, N, max_d, 0.0);
}

py::array_t<double> seg_seg_static_moments_bspline_uniform_ek(double h, double a, size_t N, int max_d,
                                                              double a_ek) {
    return seg_seg_static_moments_bspline_uniform_impl<true>(h, a, N, max_d, a_ek);
}

py::array_t<double> seg_seg_static_moments_bspline_uniform_table(double h, double a, size_t N, int max_d) {
    return seg_seg_static_moments_bspline_table_impl<false>(h, a, N, max_d, 0.0);
}

py::array_t<double> seg_seg_static_moments_bspline_uniform_ek_table(double h, double a, size_t N, int max_d,
                                                                    double a_ek) {
    return seg_seg_static_moments_bspline_table_impl<true>(h, a, N, max_d, a_ek);
}

}  // namespace

// (end of section)

// ---------------------------------------------------------------------------
// Galerkin combine and dense Z assembly.

// (end of section)

// ---------------------------------------------------------------------------
// Windowed Z accumulators.

// (end of section)

// ---------------------------------------------------------------------------
// Junction enrichment blocks.

// (end of section)

// ---------------------------------------------------------------------------
// Fused off-edge impedance blocks.

// (end of section)

// ---------------------------------------------------------------------------
// Registration, in the order the package expects.

void register_bspline(py::module_& m) {
    m.attr("BSPLINE_MAX_N_QP") = py::int_(BSPLINE_MAX_N_QP);
    m.attr("BSPLINE_SAME_EDGE_MAX_N_QP") = py::int_(BSPLINE_SAME_EDGE_MAX_N_QP);

    // -- same-edge smooth remainder --

    // -- off-edge moments, one wavenumber --
    m.def("seg_seg_full_moments_bspline", &seg_seg_full_moments_bspline, py::arg("seg_l_i"), py::arg("seg_r_i"),
          py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"), py::arg("k"), py::arg("max_d"),
          py::arg("gl_t"), py::arg("gl_w"),
          "Single-wavenumber full-kernel polynomial moment integrals for the B-spline Galerkin method of\n"
          "moments: J[p, q, i, j] is the Gauss-rule moment of u_i^p u_j^q e^{-jkR}/(4 pi R) over observer\n"
          "segment i and source segment j, R = sqrt(|r - r'|^2 + a_squared).  Returns J of shape\n"
          "(max_d+1, max_d+1, N_i, N_j), complex128; compiled for max_d 1 and 2.");
    m.def("seg_seg_full_moments_bspline_cplx", &seg_seg_full_moments_bspline_cplx, py::arg("seg_l_i"),
          py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"), py::arg("k"),
          py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"),
          "In-medium twin of seg_seg_full_moments_bspline with a complex wavenumber k = k_re + j*k_im,\n"
          "Im k <= 0; same contract and output.  e^{-jkR} = e^{k_im*R} * e^{-j*k_re*R} costs one extra real\n"
          "exponential per quadrature point and all loops stay real-valued vector lanes.");
    m.def("seg_seg_full_moments_bspline_tiered", &seg_seg_full_moments_bspline_tiered, py::arg("seg_l_i"),
          py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"), py::arg("k"),
          py::arg("max_d"), py::arg("tier_t"), py::arg("tier_w"), py::arg("tier_n_qp"), py::arg("tier_ratio"),
          "Distance-adaptive twin of seg_seg_full_moments_bspline.  The rule is a ladder: tier 0 (the first\n"
          "tier_n_qp[0] entries of tier_t and tier_w) is the base order, and tier t >= 1 serves every pair\n"
          "whose centre distance over the longer segment is at least tier_ratio[t], thresholds strictly\n"
          "ascending.  One tier reproduces the plain entry bit for bit.");
    m.def("seg_seg_full_moments_bspline_cplx_tiered", &seg_seg_full_moments_bspline_cplx_tiered,
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared"),
          py::arg("k"), py::arg("max_d"), py::arg("tier_t"), py::arg("tier_w"), py::arg("tier_n_qp"),
          py::arg("tier_ratio"),
          "Complex-wavenumber twin of seg_seg_full_moments_bspline_tiered, Im k <= 0; same ladder contract\n"
          "and output.");

    // -- off-edge moments, swept and extended kernel --

    // -- same-edge static tables --
    m.def("seg_seg_static_moments_bspline_uniform", &seg_seg_static_moments_bspline_uniform, py::arg("h"),
          py::arg("a"), py::arg("N"), py::arg("max_d"),
          "Closed-form same-edge static-kernel polynomial moments J_pq of a uniform-h edge of N segments:\n"
          "the moment of x^p (y - A)^q / (4 pi R) over observer segment i and source segment j, R =\n"
          "sqrt((x - y)^2 + a^2).  Computed through the Toeplitz structure (2N - 1 distinct values per\n"
          "moment) with inlined closed forms near the diagonal and a far series elsewhere.  Returns\n"
          "J_static of shape (max_d+1, max_d+1, N, N), float64, with the 1/(4 pi) prefactor folded in.");
    m.def("seg_seg_static_moments_bspline_uniform_ek", &seg_seg_static_moments_bspline_uniform_ek,
          py::arg("h"), py::arg("a"), py::arg("N"), py::arg("max_d"), py::arg("a_ek"),
          "Extended-thin-wire-kernel twin of seg_seg_static_moments_bspline_uniform: adds the correction\n"
          "D_pq^EK, the moments of -a_ek^2/(2R^3) + 3 a_ek^4/(4R^5) (the k -> 0 limit of the coaxial\n"
          "extended-kernel factor minus 1, R regularised by a_ek), to each J_pq before the 1/(4 pi)\n"
          "prefactor.  D is translation-invariant along the edge like J and rides the same table.  a_ek is\n"
          "separate from a because the package's extended-kernel settings may override it; on every\n"
          "eligible pair the two are equal.  Same shape as the plain call.");
    m.def("seg_seg_static_moments_bspline_uniform_table", &seg_seg_static_moments_bspline_uniform_table,
          py::arg("h"), py::arg("a"), py::arg("N"), py::arg("max_d"),
          "The 2N - 1 Toeplitz table behind seg_seg_static_moments_bspline_uniform: T[p, q, di] belongs to\n"
          "the offset di - (N - 1) (source segment minus observer segment), shape (max_d+1, max_d+1,\n"
          "2N-1), float64, prefactor folded in.  The square call gathers S[p, q, i, j] = T[p, q, N - 1 +\n"
          "j - i]; a caller streaming one edge in observer windows gathers the rows it wants and gets the\n"
          "square answer's sub-block bit for bit.  The table is exposed rather than a row-window gather\n"
          "because the table is the work (rebuilding it per window measured 3.7 times slower across an\n"
          "edge).");
    m.def("seg_seg_static_moments_bspline_uniform_ek_table", &seg_seg_static_moments_bspline_uniform_ek_table,
          py::arg("h"), py::arg("a"), py::arg("N"), py::arg("max_d"), py::arg("a_ek"),
          "Extended-kernel twin of seg_seg_static_moments_bspline_uniform_table: each entry carries the\n"
          "D_pq^EK correction that seg_seg_static_moments_bspline_uniform_ek adds.  Shape (max_d+1,\n"
          "max_d+1, 2N-1), float64, prefactor folded in.");

    // -- windowed Z accumulators --

    // -- dense Z assembly --

    // -- fused off-edge blocks --

    // -- junction enrichment --
}
