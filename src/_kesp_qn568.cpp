// Kernel family "qn568": the adaptive contour engine's Python entries (its
// complex Bessel pair and two test integrands with closed or twin references)
// and the buried and transmitted ground kernels that run on the engine.
//
// The engine itself lives in _contour_engine_inline.h.  Every entry that takes
// a Gauss rule checks it with qn568::gauss_view, and every entry that takes a
// head depth bounds it with qn568::check_depth, both with the interpreter lock
// held and before any result exists.
#include "_kesp_common.h"
#include "_contour_engine_inline.h"

#include <pybind11/complex.h>
#include <pybind11/numpy.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

using cd = std::complex<double>;
template <class T>
using carr = py::array_t<T, py::array::c_style | py::array::forcecast>;
using darr = carr<double>;
using zarr = carr<cd>;
using iarr = carr<int64_t>;

// ===========================================================================
// Contour engine: shared checks, test integrands and entries
// ===========================================================================

namespace qn568 {

// The rule's values are taken as they are; only its shape is checked.
void gauss_view(const darr& gx, const darr& gw, const double*& gxp, const double*& gwp, int& ng) {
    if (gx.ndim() != 1 || gw.ndim() != 1) throw std::runtime_error("gx / gw must be 1-D");
    if (gx.shape(0) != gw.shape(0)) throw std::runtime_error("gx and gw must have the same length");
    if (gx.shape(0) == 0) throw std::runtime_error("empty Gauss rule");
    gxp = gx.data();
    gwp = gw.data();
    ng = static_cast<int>(gx.shape(0));
}

// A run cannot be cancelled, and its cost and stack grow with 2^depth; see
// qn_contour::QN_MAX_HEAD_DEPTH for why no converging rule needs more.
void check_depth(int depth, const char* name) {
    if (depth > qn_contour::QN_MAX_HEAD_DEPTH)
        throw py::value_error(std::string(name) + " must be at most " +
                              std::to_string(qn_contour::QN_MAX_HEAD_DEPTH));
}

// J0(lam rho) e^{-g h} lam / g, g = sqrt(lam^2 - k^2): its integral over the
// engine's contour is e^{-jkR}/R, R = sqrt(rho^2 + h^2).
struct SommIdentity {
    double rho;
    double h;
    cd k;
    void operator()(const cd& lam, cd* out) const {
        const cd g = std::sqrt(lam * lam - k * k);
        cd j0, j1x;
        qn_contour::bessel_j0_j1x(lam * rho, j0, j1x);
        out[0] = std::exp(-g * h) * j0 * lam / g;
    }
};

// Six components with the ingredients of the buried-ground integrands.
struct Synth6 {
    double rho;
    double h;
    double k_p;
    cd k_m;
    void operator()(const cd& lam, cd* out) const {
        const cd gm = std::sqrt(lam * lam - k_m * k_m);
        const cd e = std::exp(-gm * h);
        const cd x = lam * rho;
        cd b0, b1x;
        qn_contour::bessel_j0_j1x(x, b0, b1x);
        const cd w = 1.0 / (lam + gm + k_p);
        const cd l2 = lam * lam;
        out[0] = e * w * b0 * lam;
        out[1] = e * w * (b1x - b0) * l2;
        out[2] = -(e * w * b1x * x * gm * lam);
        out[3] = -(e * w * b1x * l2);
        out[4] = e * w * b0;
        out[5] = e * w * (b0 + 2.0 * b1x) * lam * gm;
    }
};

py::tuple bessel_j0_j1x_complex(const zarr& x) {
    if (x.ndim() != 1) throw std::runtime_error("x must be 1-D");
    const py::ssize_t n = x.shape(0);
    py::array_t<cd> j0(n), j1x(n);
    const cd* xp = x.data();
    cd* p0 = j0.mutable_data();
    cd* p1 = j1x.mutable_data();
    {
        py::gil_scoped_release nogil;
        for (py::ssize_t i = 0; i < n; ++i) qn_contour::bessel_j0_j1x(xp[i], p0[i], p1[i]);
    }
    return py::make_tuple(j0, j1x);
}

py::tuple contour_engine_sommerfeld_identity(double rho, double h, double k_p, cd k_m, bool use_k_m, double rtol,
                                             int depth, double detour, const darr& gx, const darr& gw,
                                             int max_panels) {
    const double *gxp, *gwp;
    int ng;
    gauss_view(gx, gw, gxp, gwp, ng);
    check_depth(depth, "depth");
    cd value;
    qn_contour::ContourHealth hh;
    {
        py::gil_scoped_release nogil;
        const SommIdentity f{rho, h, use_k_m ? k_m : cd(k_p, 0.0)};
        hh = qn_contour::run_contour<1>(f, k_p, k_m, rho, h, rtol, depth, detour, gxp, gwp, ng, max_panels,
                                        &value);
    }
    return py::make_tuple(value, hh.head_panels, hh.tail_panels, hh.converged, hh.accel);
}

py::tuple contour_engine_synth6(double rho, double h, double k_p, cd k_m, double rtol, int depth, double detour,
                                const darr& gx, const darr& gw, int max_panels) {
    const double *gxp, *gwp;
    int ng;
    gauss_view(gx, gw, gxp, gwp, ng);
    check_depth(depth, "depth");
    py::array_t<cd> values(6);
    cd* vp = values.mutable_data();
    qn_contour::ContourHealth hh;
    {
        py::gil_scoped_release nogil;
        const Synth6 f{rho, h, k_p, k_m};
        hh = qn_contour::run_contour<6>(f, k_p, k_m, rho, h, rtol, depth, detour, gxp, gwp, ng, max_panels, vp);
    }
    return py::make_tuple(values, hh.head_panels, hh.tail_panels, hh.converged, hh.accel);
}

}  // namespace qn568

// ===========================================================================
// Buried and transmitted ground
// ===========================================================================

// ---------------------------------------------------------------------------
// Field-Galerkin accumulation.
//
// In:  proj (n_chunk*q, n_src*q) complex, projected field between the q
//      points of each chunk (observer) segment and each source segment;
//      W_obs (P, n_chunk, q), W_src (P, n_src, q) weight-folded powers;
//      supp_seg (n_basis, A), polys (n_basis, A, P) the B-spline tables;
//      pos_o, pos_s (n_seg,) each segment's observer row and source column.
// Out: Q (n_basis, n_basis) += the chunk's share of
//      sum_{wing pairs} G_{m,a}^T proj_block H_{n,b},
//      G and H the wings' q-vectors sum_p polys * W.
// Method: fused route contracts the table with up to FG_BATCH observer
//      q-vectors per sweep, then with the source q-vectors; the literal
//      route forms the (P, P, n_chunk, n_src) moments first.  Every sum runs
//      in a fixed order on one thread, so Q does not depend on the thread
//      count; the two routes agree to rounding.
namespace {

constexpr int FG_BATCH = 4;
constexpr int64_t FG_MAX_Q = 64;
// Source points per block of the fused table contraction: the batch's
// accumulators stay in one 4 KiB stack tile.
constexpr int64_t FG_JR_BLOCK = 64;
// Regions with fewer multiply-adds than this run on the calling thread: a
// team costs more than the work, and far more on a loaded machine.  Every
// sum is formed in the same order either way.
constexpr int64_t FG_PAR_MIN = 1 << 15;

[[noreturn]] void fg_refuse(const char* msg) { throw std::invalid_argument(msg); }

// a*b, or throws bad_alloc when a scratch size cannot be represented.
size_t fg_size(size_t a, size_t b) {
    size_t r;
    if (__builtin_mul_overflow(a, b, &r)) throw std::bad_alloc();
    return r;
}

bool fg_bytes_overlap(const void* a, size_t na, const void* b, size_t nb) {
    if (na == 0 || nb == 0) return false;
    const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + nb && pb < pa + na;
}

struct FgTables {
    const double* proj;  // interleaved complex
    const double* wo;
    const double* ws;
    const int64_t* supp;
    const double* pol;
    const int64_t* po;
    const int64_t* ps;
    cd* Q;
    int64_t P, n_chunk, q, n_src, nsq, n_basis, A, n_seg, i0;
};

// Observer wings of each chunk row: wing order, then basis order.
struct FgBuckets {
    std::vector<int64_t> start;  // n_chunk + 1 offsets
    std::vector<int64_t> m;
    std::vector<int32_t> a;
};

FgBuckets fg_buckets(const FgTables& t) {
    FgBuckets b;
    b.start.assign(static_cast<size_t>(t.n_chunk) + 1, 0);
    auto row_of = [&](int64_t m, int64_t a, int64_t& ic) {
        const int64_t io = t.po[t.supp[m * t.A + a]];
        int64_t d;
        if (io < t.i0 || __builtin_sub_overflow(io, t.i0, &d) || d >= t.n_chunk) return false;
        ic = d;
        return true;
    };
    int64_t ic;
    for (int64_t a = 0; a < t.A; ++a)
        for (int64_t m = 0; m < t.n_basis; ++m)
            if (row_of(m, a, ic)) ++b.start[static_cast<size_t>(ic) + 1];
    for (int64_t i = 0; i < t.n_chunk; ++i) b.start[i + 1] += b.start[i];
    const size_t total = static_cast<size_t>(b.start[t.n_chunk]);
    b.m.resize(total);
    b.a.resize(total);
    std::vector<int64_t> fill(b.start.begin(), b.start.end() - 1);
    for (int64_t a = 0; a < t.A; ++a)
        for (int64_t m = 0; m < t.n_basis; ++m)
            if (row_of(m, a, ic)) {
                const int64_t at = fill[ic]++;
                b.m[at] = m;
                b.a[at] = static_cast<int32_t>(a);
            }
    return b;
}

// Column stage: each source wing's column and q-vector H.
void fg_columns(const FgTables& t, int64_t* js_of, double* hcol) {
    const int64_t nw = t.n_basis * t.A, q = t.q, P = t.P;
#pragma omp parallel for schedule(static) if (nw * P * q >= FG_PAR_MIN)
    for (int64_t e = 0; e < nw; ++e) {
        const int64_t js = t.ps[t.supp[e]];
        js_of[e] = js;
        if (js < 0) continue;
        double* h = hcol + e * q;
        const double* pe = t.pol + e * P;
        for (int64_t p = 0; p < P; ++p) {
            const double c = pe[p];
            const double* w = t.ws + (p * t.n_src + js) * q;
            for (int64_t r = 0; r < q; ++r) h[r] += c * w[r];
        }
    }
}

// F: FG_BATCH * nsq complex, g: FG_BATCH * q doubles.
void fg_fused(const FgTables& t, const FgBuckets& bk, const int64_t* js_of, const double* hcol, cd* F, double* g) {
    const int64_t q = t.q, P = t.P, nsq = t.nsq, A = t.A, nb = t.n_basis;
    int64_t mb[FG_BATCH] = {0, 0, 0, 0};
    double* Fd = reinterpret_cast<double*>(F);
    const int64_t n_blocks = (nsq + FG_JR_BLOCK - 1) / FG_JR_BLOCK;
    for (int64_t ic = 0; ic < t.n_chunk; ++ic) {
        int64_t at = bk.start[ic];
        const int64_t end = bk.start[ic + 1];
        while (at < end) {
            int nk = 0;
            while (nk < FG_BATCH && at < end) {
                const int64_t m = bk.m[at];
                bool repeat = false;
                for (int k = 0; k < nk; ++k) repeat = repeat || mb[k] == m;
                if (repeat) break;
                mb[nk] = m;
                double* gk = g + nk * q;
                const double* pm = t.pol + (m * A + bk.a[at]) * P;
                for (int64_t iq = 0; iq < q; ++iq) gk[iq] = 0.0;
                for (int64_t p = 0; p < P; ++p) {
                    const double c = pm[p];
                    const double* w = t.wo + (p * t.n_chunk + ic) * q;
                    for (int64_t iq = 0; iq < q; ++iq) gk[iq] += c * w[iq];
                }
                ++nk;
                ++at;
            }
            const double* gp = g;
            const double* rows = t.proj + 2 * ic * q * nsq;
            // Region 1: F[k][jr] = sum_iq g[k][iq] proj[ic q + iq][jr].
#pragma omp parallel for schedule(static) if (nk * q * nsq >= FG_PAR_MIN)
            for (int64_t blk = 0; blk < n_blocks; ++blk) {
                const int64_t j0 = blk * FG_JR_BLOCK;
                const int64_t len = 2 * std::min(FG_JR_BLOCK, nsq - j0);
                alignas(32) double acc[FG_BATCH][2 * FG_JR_BLOCK];
                for (int k = 0; k < nk; ++k)
                    for (int64_t x = 0; x < len; ++x) acc[k][x] = 0.0;
                for (int64_t iq = 0; iq < q; ++iq) {
                    const double* row = rows + 2 * (iq * nsq + j0);
                    for (int k = 0; k < nk; ++k) {
                        const double c = gp[k * q + iq];
                        double* ak = acc[k];
#pragma omp simd
                        for (int64_t x = 0; x < len; ++x) ak[x] += c * row[x];
                    }
                }
                for (int k = 0; k < nk; ++k) std::memcpy(Fd + 2 * (k * nsq + j0), acc[k], sizeof(double) * len);
            }
            // Region 2: Q[mb[k]][n] += sum over n's source wings of F_k . H.
#pragma omp parallel for schedule(static) if (nk * nb * A * q >= FG_PAR_MIN)
            for (int64_t n = 0; n < nb; ++n) {
                for (int k = 0; k < nk; ++k) {
                    double s_re = 0.0, s_im = 0.0;
                    for (int64_t b = 0; b < A; ++b) {
                        const int64_t e = n * A + b, js = js_of[e];
                        if (js < 0) continue;
                        const double* f = Fd + 2 * (k * nsq + js * q);
                        const double* h = hcol + e * q;
                        double i_re = 0.0, i_im = 0.0;
                        for (int64_t r = 0; r < q; ++r) {
                            i_re += f[2 * r] * h[r];
                            i_im += f[2 * r + 1] * h[r];
                        }
                        s_re += i_re;
                        s_im += i_im;
                    }
                    t.Q[mb[k] * nb + n] += cd(s_re, s_im);
                }
            }
        }
    }
}

// T: P * n_chunk * nsq complex, zero-filled; Jc: P * P * n_chunk * n_src complex.
void fg_literal(const FgTables& t, const FgBuckets& bk, const int64_t* js_of, cd* T, cd* Jc) {
    const int64_t q = t.q, P = t.P, nsq = t.nsq, A = t.A, nb = t.n_basis, nc = t.n_chunk, ns = t.n_src;
    double* Td = reinterpret_cast<double*>(T);
    const int64_t n_pic = P * nc, n_pp = P * P;
    // Region 3: T[p][ic][jr] = sum_iq W_obs[p][ic][iq] proj[ic q + iq][jr].
#pragma omp parallel for schedule(static) if (n_pic * q * nsq >= FG_PAR_MIN)
    for (int64_t pic = 0; pic < n_pic; ++pic) {
        const int64_t ic = pic % nc;
        double* tr = Td + 2 * pic * nsq;
        const double* w = t.wo + pic * q;
        for (int64_t iq = 0; iq < q; ++iq) {
            const double c = w[iq];
            const double* row = t.proj + 2 * (ic * q + iq) * nsq;
#pragma omp simd
            for (int64_t x = 0; x < 2 * nsq; ++x) tr[x] += c * row[x];
        }
    }
    // Region 4: Jc[p][p'][ic][js] = sum_r T[p][ic][js q + r] W_src[p'][js][r].
#pragma omp parallel for schedule(static) if (n_pp * nc * nsq >= FG_PAR_MIN)
    for (int64_t pp = 0; pp < n_pp; ++pp) {
        const int64_t p = pp / P, p2 = pp % P;
        for (int64_t ic = 0; ic < nc; ++ic) {
            const double* tr = Td + 2 * (p * nc + ic) * nsq;
            cd* out = Jc + (pp * nc + ic) * ns;
            for (int64_t js = 0; js < ns; ++js) {
                const double* w = t.ws + (p2 * ns + js) * q;
                const double* f = tr + 2 * js * q;
                double re = 0.0, im = 0.0;
                for (int64_t r = 0; r < q; ++r) {
                    re += f[2 * r] * w[r];
                    im += f[2 * r + 1] * w[r];
                }
                out[js] = cd(re, im);
            }
        }
    }
    // Region 5, once per observer wing.
    const cd* J = Jc;
    for (int64_t ic = 0; ic < nc; ++ic) {
        for (int64_t at = bk.start[ic]; at < bk.start[ic + 1]; ++at) {
            const int64_t m = bk.m[at];
            const double* pm = t.pol + (m * A + bk.a[at]) * P;
#pragma omp parallel for schedule(static) if (nb * A * P * P >= FG_PAR_MIN)
            for (int64_t n = 0; n < nb; ++n) {
                double s_re = 0.0, s_im = 0.0;
                for (int64_t b = 0; b < A; ++b) {
                    const int64_t e = n * A + b, js = js_of[e];
                    if (js < 0) continue;
                    const double* pn = t.pol + e * P;
                    double i_re = 0.0, i_im = 0.0;
                    for (int64_t p = 0; p < P; ++p)
                        for (int64_t p2 = 0; p2 < P; ++p2) {
                            const double c = pm[p] * pn[p2];
                            const cd v = J[((p * P + p2) * nc + ic) * ns + js];
                            i_re += c * v.real();
                            i_im += c * v.imag();
                        }
                    s_re += i_re;
                    s_im += i_im;
                }
                t.Q[m * nb + n] += cd(s_re, s_im);
            }
        }
    }
}

void assemble_field_galerkin(const zarr& proj, const darr& W_obs, const darr& W_src, const iarr& supp_seg,
                             const darr& polys, const iarr& pos_o, const iarr& pos_s, int64_t i0,
                             const py::object& Q_in, bool fused) {
    using QArr = py::array_t<cd, py::array::c_style>;
    // Only safe casts, as the binding layer would make; a copy is refused
    // below, after the shape checks, since additions into it would be lost.
    QArr Q = QArr::ensure(Q_in);
    if (!Q) throw py::type_error("Q must be a C-contiguous complex128 array");
    const bool q_native = py::isinstance<QArr>(Q_in);

    if (W_obs.ndim() != 3 || W_src.ndim() != 3) fg_refuse("W_obs and W_src must be 3-D (P, n, q)");
    if (polys.ndim() != 3) fg_refuse("polys must be 3-D");
    if (supp_seg.ndim() != 2) fg_refuse("supp_seg must be 2-D");
    if (proj.ndim() != 2) fg_refuse("proj must be 2-D");
    if (Q.ndim() != 2) fg_refuse("Q must be 2-D");
    if (pos_o.ndim() != 1 || pos_s.ndim() != 1) fg_refuse("pos_o and pos_s must be 1-D");
    const int64_t P = W_obs.shape(0), n_chunk = W_obs.shape(1), q = W_obs.shape(2);
    const int64_t n_src = W_src.shape(1), n_basis = polys.shape(0), A = polys.shape(1);
    const int64_t n_seg = pos_o.shape(0);
    if (W_src.shape(0) != P || W_src.shape(2) != q) fg_refuse("W_src must share W_obs's P and q");
    if (polys.shape(2) != P) fg_refuse("polys' last axis must be W_obs's P");
    if (supp_seg.shape(0) != n_basis || supp_seg.shape(1) != A) fg_refuse("supp_seg must be (n_basis, d+1)");
    int64_t rows, nsq;
    if (__builtin_mul_overflow(n_chunk, q, &rows) || __builtin_mul_overflow(n_src, q, &nsq) ||
        proj.shape(0) != rows || proj.shape(1) != nsq)
        fg_refuse("proj must be (n_chunk*q, n_src*q)");
    if (Q.shape(0) != n_basis || Q.shape(1) != n_basis) fg_refuse("Q must be (n_basis, n_basis)");
    if (pos_s.shape(0) != n_seg) fg_refuse("pos_o and pos_s must have one entry per segment");
    if (q <= 0 || n_chunk <= 0 || n_src <= 0 || n_basis <= 0 || A <= 0 || P <= 0)
        fg_refuse("assemble_field_galerkin got a degenerate shape");
    if (q > FG_MAX_Q) fg_refuse("assemble_field_galerkin: q above FG_MAX_Q");

    FgTables t;
    t.Q = Q.mutable_data();  // "array is not writeable"
    if (!q_native) throw py::type_error("Q must be a C-contiguous complex128 array");
    t.proj = reinterpret_cast<const double*>(proj.data());
    t.wo = W_obs.data();
    t.ws = W_src.data();
    t.supp = supp_seg.data();
    t.pol = polys.data();
    t.po = pos_o.data();
    t.ps = pos_s.data();
    // The tables are read while Q is written, and the index tables after
    // they were checked: none may live inside Q.
    const size_t q_bytes = static_cast<size_t>(Q.nbytes());
    const py::array* inputs[] = {&proj, &W_obs, &W_src, &supp_seg, &polys, &pos_o, &pos_s};
    for (const py::array* in : inputs)
        if (fg_bytes_overlap(in->data(), static_cast<size_t>(in->nbytes()), t.Q, q_bytes))
            fg_refuse("assemble_field_galerkin: an input array shares memory with Q");
    const int64_t n_wings = n_basis * A;
    for (int64_t e = 0; e < n_wings; ++e)
        if (t.supp[e] < 0 || t.supp[e] >= n_seg) fg_refuse("supp_seg holds a segment id outside pos_o");
    // A source column at or beyond n_src would read past W_src and the table.
    for (int64_t e = 0; e < n_wings; ++e)
        if (t.ps[t.supp[e]] >= n_src) fg_refuse("pos_s holds a source column at or beyond n_src");

    t.P = P;
    t.n_chunk = n_chunk;
    t.q = q;
    t.n_src = n_src;
    t.nsq = nsq;
    t.n_basis = n_basis;
    t.A = A;
    t.n_seg = n_seg;
    t.i0 = i0;
    std::vector<int64_t> js_of(static_cast<size_t>(n_wings));
    std::vector<double> hcol(fg_size(static_cast<size_t>(n_wings), static_cast<size_t>(q)), 0.0);
    const FgBuckets bk = fg_buckets(t);
    const size_t P_ = static_cast<size_t>(P), nc_ = static_cast<size_t>(n_chunk);
    const size_t nsq_ = static_cast<size_t>(nsq), ns_ = static_cast<size_t>(n_src);
    // fused: F of the batch; literal: T (zero-filled) and Jc
    std::vector<cd> tab(fused ? fg_size(FG_BATCH, nsq_) : fg_size(fg_size(P_, nc_), nsq_));
    std::vector<cd> Jc(fused ? 0 : fg_size(fg_size(fg_size(P_, P_), nc_), ns_));
    std::vector<double> g(fused ? static_cast<size_t>(FG_BATCH * q) : 0, 0.0);
    py::gil_scoped_release nogil;
    fg_columns(t, js_of.data(), hcol.data());
    if (fused)
        fg_fused(t, bk, js_of.data(), hcol.data(), tab.data(), g.data());
    else
        fg_literal(t, bk, js_of.data(), tab.data(), Jc.data());
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration.

void register_qn568(py::module_& m) {
    m.attr("field_galerkin_914") = true;

    m.def("assemble_field_galerkin", &assemble_field_galerkin, py::arg("proj"), py::arg("W_obs"), py::arg("W_src"),
          py::arg("supp_seg"), py::arg("polys"), py::arg("pos_o"), py::arg("pos_s"), py::arg("i0"), py::arg("Q"),
          py::arg("fused") = true,
          "Accumulates one observer chunk of the B-spline field-Galerkin block into Q (n_basis, n_basis), in\n"
          "place.  proj (n_chunk*q, n_src*q) holds the projected field between the q points of each chunk\n"
          "segment (rows i0 .. i0 + n_chunk - 1 of the observer numbering, pos_o) and each source segment\n"
          "(pos_s, negative for a segment that is not a source); W_obs and W_src are the weight-folded\n"
          "powers (P, n, q), supp_seg and polys the basis tables.  The two moment sums are fused into one\n"
          "q-vector per row wing and per column wing, so the (d+1, d+1, n_chunk, n_src) moment tensor Jc and\n"
          "its per-wing-pair gather are never materialised; fused=False runs the literal Jc transcription\n"
          "instead, an independent second route to the same numbers, kept because the choice between them\n"
          "was measured.  Both stages thread the source axis, never the row wings, because a basis row owns\n"
          "its whole Q row across every wing.  Q must be a writeable C-contiguous complex128 array.  Returns\n"
          "None.");

    // Contour engine entries.
    m.def("bessel_j0_j1x_complex", &qn568::bessel_j0_j1x_complex, py::arg("x"),
          "(J0(x), J1(x)/x) at complex x, the twin of the package's own Python Bessel routine with the same\n"
          "|x| < 1e-6 series switch: the ascending series below |x| = 8, Miller's normalised downward\n"
          "recurrence up to |x| = 25 and the Hankel P/Q asymptotics above.  Takes a 1-D complex array and\n"
          "returns two complex128 arrays of the same length.");
    m.def("contour_engine_sommerfeld_identity", &qn568::contour_engine_sommerfeld_identity, py::arg("rho"), py::arg("h"),
          py::arg("k_p"), py::arg("k_m"), py::arg("use_k_m"), py::arg("rtol"), py::arg("depth"), py::arg("detour"),
          py::arg("gx"), py::arg("gw"), py::arg("max_panels"),
          "Test instantiation of the shared adaptive contour engine with one component on the\n"
          "Sommerfeld-identity integrand J0(lam*rho) * exp(-gamma*h) * lam/gamma, gamma = sqrt(lam^2 - k^2),\n"
          "whose contour integral is exactly exp(-j*k*R)/R with R = sqrt(rho^2 + h^2).  use_k_m selects the\n"
          "wavenumber the integrand is built on (k_m, or k_p when false), while the head's end a and its\n"
          "branch-point marks always come from the (k_p, k_m) pair, as the package's Python engine computes\n"
          "them.  Returns (value, head_panels, tail_panels, converged, accel).");
    m.def("contour_engine_synth6", &qn568::contour_engine_synth6, py::arg("rho"), py::arg("h"), py::arg("k_p"),
          py::arg("k_m"), py::arg("rtol"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          py::arg("max_panels"),
          "Test instantiation of the shared adaptive contour engine with six components on a synthetic vector\n"
          "integrand that has a Python twin in the package's tests, so that the Python engine and this one can\n"
          "be run on the same mathematics and compared.  Returns (values (6,), head_panels, tail_panels,\n"
          "converged, accel), the same five things the package's Python contour driver returns.");
}
