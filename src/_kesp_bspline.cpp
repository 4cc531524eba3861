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

namespace {

// Raises for any max_d other than the 1 and 2 that the moment dispatchers have instances for.
// Being [[noreturn]], it lets each dispatcher end on this call with no return statement after it,
// and the message carries the entry's name so the caller can see which binding refused.
[[noreturn]] void bad_degree(const char* fn) {
    throw std::runtime_error(std::string(fn) +
                             ": max_d must be 1 or 2 (add an explicit template instantiation in _vantrics)");
}

// Segment endpoint arrays of one call: rank, column and row-count checks in
// the order every off-edge entry reports them.
struct SegmentPairs {
    // Row counts of the observer (i) and source (j) endpoint arrays. They become the N_i and N_j
    // axes of every off-edge result, and the two sides may differ.
    size_t n_i = 0, n_j = 0;
    // data() pointers of the four arrays that were passed in. The kernels read them as flat runs
    // of x, y, z, indexing coordinate c of segment s at 3*s + c.
    const double *l_i = nullptr, *r_i = nullptr, *l_j = nullptr, *r_j = nullptr;
};

// Validates the four endpoint arrays and packs their sizes and data pointers. The four rank checks
// run first, so a wrong number of dimensions is reported before any column or row-count mismatch,
// whichever array it is in.
SegmentPairs check_segments(const darr& seg_l_i, const darr& seg_r_i, const darr& seg_l_j,
                            const darr& seg_r_j) {
    // unchecked<2> throws when the array is not two-dimensional. Running all four before any shape
    // test keeps the refusal order the same for every entry that uses this helper.
    auto vli = seg_l_i.unchecked<2>();
    auto vri = seg_r_i.unchecked<2>();
    auto vlj = seg_l_j.unchecked<2>();
    auto vrj = seg_r_j.unchecked<2>();
    // Every segment is a row of three coordinates, because the kernels step 3 doubles per segment.
    // Any other width would shift every later segment.
    if (vli.shape(1) != 3 || vri.shape(1) != 3 || vlj.shape(1) != 3 || vrj.shape(1) != 3)
        throw std::runtime_error("segment endpoint arrays must have shape (N, 3)");
    // Only the start and end arrays of one side must agree. The observer and source sides are
    // independent, so N_i != N_j is accepted.
    if (vli.shape(0) != vri.shape(0) || vlj.shape(0) != vrj.shape(0))
        throw std::runtime_error("seg_l and seg_r must have matching N");
    // Filled only after every check has passed, so a caller never sees a half-valid SegmentPairs.
    SegmentPairs s;
    s.n_i = static_cast<size_t>(vli.shape(0));
    s.n_j = static_cast<size_t>(vlj.shape(0));
    s.l_i = seg_l_i.data();
    s.r_i = seg_r_i.data();
    s.l_j = seg_l_j.data();
    s.r_j = seg_r_j.data();
    return s;
}

// One Python ValueError for every result that cannot be addressed: byte-size overflow in
// new_array, a count beyond PTRDIFF_MAX in result_extent, and 2N - 1 wrapping in the static table.
[[noreturn]] void array_too_big() { throw py::value_error("array is too big"); }

// C-contiguous, not cleared.  A shape whose byte size does not fit a signed
// size is refused here, before the binding layer forms the strides as
// signed products; zero extents are left out of the product, as NumPy does.
template <class T>
py::array_t<T> new_array(std::vector<py::ssize_t> shape) {
    // Running byte count, starting at the element size. Each non-zero extent multiplies it under
    // an overflow check. Example: complex results of 16 bytes with shape (3, 3, 2^60, 1) give 16 *
    // 3 * 3 = 144, then 144 * 2^60 overflows a signed 64-bit count, so the call throws before any
    // allocation.
    py::ssize_t bytes = static_cast<py::ssize_t>(sizeof(T));
    for (py::ssize_t d : shape) {
        // Negative extents are refused first, before the zero test, so a -1 is never mistaken for
        // an empty axis.
        if (d < 0) throw py::value_error("negative dimensions are not allowed");
        // A zero extent does not reset the product. The other extents must still fit, so (0, 2^62,
        // 2^62) of complex is refused although it holds no cells.
        if (d != 0 && __builtin_mul_overflow(bytes, d, &bytes)) array_too_big();
    }
    // The array is not cleared. Every kernel that returns it must assign each cell, and the
    // zero-node and empty-work paths below do so explicitly.
    return py::array_t<T>(shape);
}

// A count as an extent of a result.
py::ssize_t result_extent(size_t n) {
    // Counts come in as size_t. Anything above PTRDIFF_MAX would turn negative as a signed extent,
    // so it is refused rather than cast.
    if (n > static_cast<size_t>(PTRDIFF_MAX)) array_too_big();
    return static_cast<py::ssize_t>(n);
}

// Called by every thread of a parallel region before it writes any cell of
// a new result of `bytes` bytes: the threads fault in the result's pages in
// disjoint runs, one store per page, then meet at the barrier.  A kernel
// whose items each write a few cells into each of many planes (one plane
// per wavenumber and moment row) would otherwise fault every page from all
// threads at once, and with transparent huge pages each of them clears its
// own copy of the page before all but one copy is dropped (measured: twice
// to three times the system time of the kernel's page clearing).
inline void touch_result_pages(void* data, size_t bytes) {
    // The stores go one per 4 KiB run, the base page size this code assumes. With larger pages
    // each store simply lands in a page that an earlier store already faulted.
    constexpr size_t PAGE = 4096;
    // Number of runs, rounded up. Example: bytes = 10000 gives (10000 + 4095) / 4096 = 3 pages,
    // with stores at byte offsets 0, 4096 and 8192.
    const int64_t n_pages = static_cast<int64_t>((bytes + PAGE - 1) / PAGE);
    // volatile keeps the compiler from dropping the zero stores as dead, since the kernel
    // overwrites every cell later.
    volatile char* p = static_cast<char*>(data);
#pragma omp for schedule(static)
    // An orphaned worksharing loop: it binds to the caller's enclosing parallel region, so every
    // thread of the team must reach it. Its implicit barrier holds all threads until every page
    // has been stored once, and only then do they start writing cells. Without a team it runs
    // serially.
    for (int64_t pg = 0; pg < n_pages; ++pg) p[static_cast<size_t>(pg) * PAGE] = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Off-edge moments for one wavenumber, one Gauss rule or a distance-tiered
// ladder of rules.

// A tiered Gauss rule on [0, 1]: tier tau holds nodes off[tau] .. off[tau+1)
// and serves pairs whose centre distance over the longer segment is at least
// ratio[tau] (ratio[0] is never consulted).
struct PairOrderLadder {
    // Nodes of all tiers, concatenated tier after tier.
    std::vector<double> t;
    // Weights, aligned one to one with t.
    std::vector<double> w;
    // n_tiers + 1 offsets into t and w. Tier tau occupies [off[tau], off[tau+1]), so off[n_tiers]
    // equals the total node count.
    std::vector<size_t> off;
    // One threshold per tier. Its length defines the tier count; ratio[0] exists only so the
    // indices line up.
    std::vector<double> ratio;

    // The tier count comes from ratio, not from off, so the builders must keep off at ratio.size()
    // + 1 entries.
    size_t n_tiers() const { return ratio.size(); }
    // Node count of one tier. Example: off = {0, 4, 10} gives tier 1 six nodes.
    size_t n_qp(size_t tier) const { return off[tier + 1] - off[tier]; }
    const double* t_at(size_t tier) const { return t.data() + off[tier]; }
    const double* w_at(size_t tier) const { return w.data() + off[tier]; }
};

// Wraps one Gauss rule as a one-tier ladder, so the single-rule entries run the same body as the
// tiered ones. The threshold {0.0} is never read, because the tier search only looks at ratio[tau
// + 1].
PairOrderLadder ladder_from_rule(const darr& gl_t, const darr& gl_w) {
    auto vt = gl_t.unchecked<1>();
    auto vw = gl_w.unchecked<1>();
    // Rank errors from unchecked<1> come first. A length mismatch is refused before anything is
    // copied.
    if (vt.shape(0) != vw.shape(0)) throw std::runtime_error("gl_t and gl_w must have matching length");
    const size_t n = static_cast<size_t>(vt.shape(0));
    PairOrderLadder L;
    // The nodes and weights are copied into the ladder, so the kernels read them from vectors it
    // owns while the GIL is released.
    L.t.assign(gl_t.data(), gl_t.data() + n);
    L.w.assign(gl_w.data(), gl_w.data() + n);
    // An empty rule gives one tier with zero nodes. The single-rule kernels then see n_qp = 0, and
    // the swept fill zeroes its cells explicitly for that case.
    L.off = {0, n};
    L.ratio = {0.0};
    return L;
}

// Builds a validated multi-tier ladder from flat arrays. The counts give each tier's share of
// tier_t and tier_w, and the thresholds must strictly ascend. Every check completes before
// anything is copied.
PairOrderLadder ladder_from_arrays(const darr& tier_t, const darr& tier_w, const iarr& tier_n_qp,
                                   const darr& tier_ratio) {
    auto vt = tier_t.unchecked<1>();
    auto vw = tier_w.unchecked<1>();
    auto vn = tier_n_qp.unchecked<1>();
    auto vr = tier_ratio.unchecked<1>();
    const size_t n_tiers = static_cast<size_t>(vn.shape(0));
    // At least one tier, and exactly one threshold per count.
    if (n_tiers == 0 || vr.shape(0) != vn.shape(0))
        throw std::runtime_error("pair-order ladder: tier_n_qp and tier_ratio must have the same length, at least 1");
    // Nodes and weights must pair one to one across all tiers.
    if (vt.shape(0) != vw.shape(0)) throw std::runtime_error("pair-order ladder: tier_t and tier_w must match");
    const size_t n_nodes = static_cast<size_t>(vt.shape(0));
    PairOrderLadder L;
    // Offsets start zeroed, and each tier fills off[tau + 1] from off[tau].
    L.off.assign(n_tiers + 1, 0);
    // Counts whose running sum passes the node arrays can never be valid;
    // stop summing there so huge counts cannot wrap the offsets back into
    // range, but keep checking the later tiers in order.
    bool beyond = false;
    for (size_t tau = 0; tau < n_tiers; ++tau) {
        // Checked while still signed, so a negative count is refused before the cast could turn it
        // into a huge size_t.
        if (vn(tau) < 1) throw std::runtime_error("pair-order ladder: every tier needs n_qp >= 1");
        const size_t cnt = static_cast<size_t>(vn(tau));
        // off[tau] never exceeds n_nodes, so n_nodes - off[tau] cannot wrap. Example: 10 nodes
        // with counts {4, 6} give off = {0, 4, 10}, while counts {4, 8} find 8 > 6, set beyond and
        // are refused after the loop.
        if (!beyond && cnt <= n_nodes - L.off[tau]) {
            L.off[tau + 1] = L.off[tau] + cnt;
        } else {
            beyond = true;
            // Clamping keeps every later offset at most n_nodes, so the subtraction above stays in
            // range for the remaining tiers.
            L.off[tau + 1] = n_nodes;
        }
        // The negated test also refuses a NaN threshold, because any comparison with NaN is false.
        // ratio[0] only has to lie below ratio[1].
        if (tau >= 1 && !(vr(tau) > vr(tau - 1)))
            throw std::runtime_error("pair-order ladder: ratio thresholds must strictly ascend");
    }
    // Catches both an overrun and a shortfall. Example: counts {4, 4} over 10 nodes leave off[2] =
    // 8, which is refused.
    if (beyond || L.off[n_tiers] != n_nodes)
        throw std::runtime_error("pair-order ladder: tier_n_qp must sum to the length of tier_t");
    // The copies happen only after every check, from arrays whose lengths are now known to match
    // the offsets.
    L.t.assign(tier_t.data(), tier_t.data() + n_nodes);
    L.w.assign(tier_w.data(), tier_w.data() + n_nodes);
    L.ratio.assign(tier_ratio.data(), tier_ratio.data() + n_tiers);
    return L;
}

// Off-edge moments of every observer/source segment pair at one wavenumber. Each pair picks a tier
// from its centre distance, and bspline_pair_moments integrates its (D+1)^2 moments with that
// tier's rule. D is the degree, and COMPLEX_K carries k_im into the kernel for a complex
// wavenumber.
template <int D, bool COMPLEX_K>
py::array_t<cplx> seg_seg_full_moments_bspline_kernel_impl(const darr& seg_l_i, const darr& seg_r_i,
                                                           const darr& seg_l_j, const darr& seg_r_j,
                                                           double a_squared, double k, double k_im,
                                                           const PairOrderLadder& ladder) {
    // Powers 0..D per side, so NM moments per side and NMM planes in the result. Example: D = 2
    // gives NM = 3 and NMM = 9.
    constexpr int NM = D + 1, NMM = NM * NM;
    // Validation runs with the GIL held, so its exceptions reach Python before any allocation or
    // thread starts.
    const SegmentPairs sp = check_segments(seg_l_i, seg_r_i, seg_l_j, seg_r_j);
    const size_t N_i = sp.n_i, N_j = sp.n_j, n_tiers = ladder.n_tiers();
    // Planes follow the (NM, NM) leading axes. Plane pP holds cell (i, j) at pP * N_i * N_j + i *
    // N_j + j.
    auto J = new_array<cplx>({NM, NM, static_cast<py::ssize_t>(N_i), static_cast<py::ssize_t>(N_j)});
    cplx* out = J.mutable_data();
    {
        // No Python object is touched inside this block. The result's buffer is written only
        // through the raw pointer out.
        py::gil_scoped_release nogil;
        // Per-segment lengths and node positions of each tier, built once and shared by all N_i *
        // N_j pairs.
        std::vector<double> len_i(N_i), len_j(N_j);
        // Tier tau stores node q of segment s at 3 * (s * n_qp + q), so one pair reads two
        // contiguous runs of positions.
        std::vector<std::vector<double>> pos_i(n_tiers), pos_j(n_tiers);
        for (size_t tau = 0; tau < n_tiers; ++tau) {
            const size_t n_qp = ladder.n_qp(tau);
            pos_i[tau].resize(N_i * n_qp * 3);
            pos_j[tau].resize(N_j * n_qp * 3);
            // Each tier maps the same segments through its own nodes. len_i and len_j are passed
            // to every tier's call.
            bspline_map_side(sp.l_i, sp.r_i, N_i, ladder.t_at(tau), n_qp, len_i.data(), pos_i[tau].data());
            bspline_map_side(sp.l_j, sp.r_j, N_j, ladder.t_at(tau), n_qp, len_j.data(), pos_j[tau].data());
        }
        std::vector<double> c_i, c_j;
        // Centres are needed only to pick among tiers. A one-tier ladder skips them, and the pair
        // loop never reads c_i or c_j in that case.
        if (n_tiers != 1) {
            c_i.resize(3 * N_i);
            c_j.resize(3 * N_j);
            // The midpoint is taken coordinate by coordinate over the flat 3N array, so index 3*i
            // + c is coordinate c of segment i.
            for (size_t i = 0; i < 3 * N_i; ++i) c_i[i] = (sp.r_i[i] + sp.l_i[i]) * 0.5;
            for (size_t j = 0; j < 3 * N_j; ++j) c_j[j] = (sp.r_j[j] + sp.l_j[j]) * 0.5;
        }
        // Distance between planes, in cells.
        const size_t cell_stride = N_i * N_j;
        // Pairs are flattened with j fastest, so consecutive items write adjacent cells of each
        // plane.
        const int64_t n_items = static_cast<int64_t>(N_i * N_j);
#pragma omp parallel
        {
            // Per-thread scratch and accumulators. Every item writes only its own cells, so the
            // threads need no synchronisation.
            BsplineTile<D> tl;
            double acc_re[NMM], acc_im[NMM];
#pragma omp for schedule(static)
            for (int64_t n = 0; n < n_items; ++n) {
                // With N_j = 0 there are no items, so the division never runs.
                const size_t i = static_cast<size_t>(n) / N_j, j = static_cast<size_t>(n) % N_j;
                const double L_i = len_i[i], L_j = len_j[j];
                size_t tau = 0;
                if (n_tiers != 1) {
                    const double dx = c_i[3 * i] - c_j[3 * j], dy = c_i[3 * i + 1] - c_j[3 * j + 1],
                                 dz = c_i[3 * i + 2] - c_j[3 * j + 2];
                    // Distances are measured in units of the longer segment of the pair.
                    const double Lmax = L_j > L_i ? L_j : L_i;
                    // Example: centres 5 m apart with lengths 1 m and 2 m give rho = 2.5, and
                    // thresholds {0, 2, 4} then select tier 1. Two zero-length segments at one
                    // point give 0/0 = NaN, which fails every >= test and stays at tier 0.
                    const double rho = std::sqrt(dx * dx + dy * dy + dz * dz) / Lmax;
                    while (tau + 1 < n_tiers && rho >= ladder.ratio[tau + 1]) ++tau;
                }
                // Node count of the chosen tier. The offsets into pos_i and pos_j below use it
                // because each tier has its own position table.
                const size_t n_qp = ladder.n_qp(tau);
                // Integrates the (D+1)^2 moments of this pair with the chosen tier's nodes and
                // weights into acc_re and acc_im.
                bspline_pair_moments<D, COMPLEX_K>(tl, pos_i[tau].data() + 3 * i * n_qp,
                                                   pos_j[tau].data() + 3 * j * n_qp, L_i, L_j,
                                                   ladder.t_at(tau), ladder.w_at(tau), n_qp, a_squared, k,
                                                   k_im, acc_re, acc_im);
                // Cell (i, j) of plane 0. Plane pP is then cell_stride cells further.
                cplx* cell = out + i * N_j + j;
                // Each plane is assigned, not added to, which covers the uncleared array.
                for (int pP = 0; pP < NMM; ++pP) cell[pP * cell_stride] = cplx(acc_re[pP], acc_im[pP]);
            }
        }
    }
    // Returned after the GIL has been reacquired at the end of the block above.
    return J;
}

// Single-rule entry: wraps gl_t and gl_w as a one-tier ladder and runs the tiered body, so the
// plain and tiered entries share one kernel.
template <int D, bool COMPLEX_K>
inline py::array_t<cplx> seg_seg_full_moments_bspline_kernel(const darr& seg_l_i, const darr& seg_r_i,
                                                             const darr& seg_l_j, const darr& seg_r_j,
                                                             double a_squared, double k, double k_im,
                                                             const darr& gl_t, const darr& gl_w) {
    // Rule length checks run here, before check_segments inside the body, so a gl_t/gl_w mismatch
    // is reported before any segment-shape error.
    const PairOrderLadder ladder = ladder_from_rule(gl_t, gl_w);
    return seg_seg_full_moments_bspline_kernel_impl<D, COMPLEX_K>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                                  a_squared, k, k_im, ladder);
}

namespace {

// Refuses only a strictly positive imaginary part. Zero and negative values pass, and a NaN
// imaginary part compares false and is not refused here.
void refuse_growing_k(const cplx& k, const char* fn) {
    if (k.imag() > 0.0)
        throw std::runtime_error(std::string(fn) +
                                 ": Im k > 0 is the growing exponential branch; e^{+jwt} requires Im k <= 0 so "
                                 "e^{-jkR} decays");
}

// Real-wavenumber dispatcher. k_im is 0, and COMPLEX_K = false selects the real-only path.
py::array_t<cplx> seg_seg_full_moments_bspline(const darr& seg_l_i, const darr& seg_r_i, const darr& seg_l_j,
                                               const darr& seg_r_j, double a_squared, double k, int max_d,
                                               const darr& gl_t, const darr& gl_w) {
    if (max_d == 1)
        return seg_seg_full_moments_bspline_kernel<1, false>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k,
                                                             0.0, gl_t, gl_w);
    if (max_d == 2)
        return seg_seg_full_moments_bspline_kernel<2, false>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k,
                                                             0.0, gl_t, gl_w);
    // Reached only for a max_d other than 1 or 2. No work has been done yet.
    bad_degree("seg_seg_full_moments_bspline");
}

// Complex-wavenumber dispatcher. The real and imaginary parts of k travel separately into the
// kernel.
py::array_t<cplx> seg_seg_full_moments_bspline_cplx(const darr& seg_l_i, const darr& seg_r_i,
                                                    const darr& seg_l_j, const darr& seg_r_j, double a_squared,
                                                    cplx k, int max_d, const darr& gl_t, const darr& gl_w) {
    // Checked before the degree and every array, so a growing k is the first refusal the caller
    // sees.
    refuse_growing_k(k, "seg_seg_full_moments_bspline_cplx");
    if (max_d == 1)
        return seg_seg_full_moments_bspline_kernel<1, true>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared,
                                                            k.real(), k.imag(), gl_t, gl_w);
    if (max_d == 2)
        return seg_seg_full_moments_bspline_kernel<2, true>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared,
                                                            k.real(), k.imag(), gl_t, gl_w);
    bad_degree("seg_seg_full_moments_bspline_cplx");
}

// Tiered real-wavenumber dispatcher. The ladder is validated before the degree test, so ladder
// errors come before a bad max_d, and segment checks run last, inside the body.
py::array_t<cplx> seg_seg_full_moments_bspline_tiered(const darr& seg_l_i, const darr& seg_r_i,
                                                      const darr& seg_l_j, const darr& seg_r_j, double a_squared,
                                                      double k, int max_d, const darr& tier_t, const darr& tier_w,
                                                      const iarr& tier_n_qp, const darr& tier_ratio) {
    // Built with the GIL held. Its node and weight copies outlive the argument arrays for the
    // whole kernel.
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
    // Refusal order: growing k, then the ladder, then the degree, then the segments inside the
    // body.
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

namespace {

// Same-edge remainder scratch.  Four lanes run side by side, slot
// s = qr * REM_LANES + lane: four wavenumbers of one segment pair when there
// are at least four, otherwise four segment pairs at one wavenumber.  Every
// elementwise step sees exactly the operands it would see for one pair and
// one wavenumber at a time (the results do not depend on the blocking) while
// the contraction carries the four lanes in one vector register.
constexpr size_t REM_LANES = 4;
// Largest number of powers per side (max_d + 1 <= 8). It sizes the fixed weight scratch, and
// larger n_d is refused before any tile is used.
constexpr size_t REM_MAX_ND = 8;
// Node pairs of one segment pair at the largest allowed rule, n_qp^2.
constexpr size_t REM_PAIRS = BSPLINE_SAME_EDGE_MAX_N_QP * BSPLINE_SAME_EDGE_MAX_N_QP;
// Every node pair carries four lanes.
constexpr size_t REM_SLOTS = REM_PAIRS * REM_LANES;
// Weights of one side: up to REM_MAX_ND powers times the nodes, times four lanes when pair lanes
// interleave them.
constexpr size_t REM_WU = REM_MAX_ND * BSPLINE_SAME_EDGE_MAX_N_QP * REM_LANES;
// Used only by the extended-kernel branch of rem_pair_terms, which divides by d * REM_FOUR_PI,
// where the plain branch multiplies by BSPLINE_INV_4PI.
constexpr double REM_FOUR_PI = 12.566370614359172;

// Per-thread scratch of the same-edge remainder, declared inside each parallel region. At n_qp = 8
// and n_d = 8 its arrays total about 22 KiB. The 32-byte alignment lets each group of four lanes
// be one aligned vector.
struct RemainderTile {
    // Once per segment pair, at qr (wavenumber lanes) or at slot qr*4 + lane
    // (pair lanes).
    alignas(32) double R[REM_SLOTS];
    // 1/(4 pi d) per slot, formed once per segment pair and reused for every wavenumber.
    alignas(32) double inv_R_4pi[REM_SLOTS];
    alignas(32) double t1v[REM_SLOTS];  // a^4 / (4 d^4), extended kernel only
    alignas(32) double t2v[REM_SLOTS];  // a^2 / (2 d^2), extended kernel only
    // wu_row[p, i, q] at p*n_qp + q and wu_col[P, j, r] at P*n_qp + r; with
    // pair lanes at (p*n_qp + q)*4 + lane and (P*n_qp + r)*4 + lane.
    alignas(32) double wr[REM_WU];
    // Column-side twin of wr, indexed with the source power P and node r.
    alignas(32) double wc[REM_WU];
    // Once per block of wavenumbers.
    alignas(32) double k[REM_LANES];
    // -k d per slot, rewritten for each block of wavenumbers.
    alignas(32) double phases[REM_SLOTS];
    // Holds sin(phase / 2), which rem_kernel squares for cos kd - 1.
    alignas(32) double half_phases[REM_SLOTS];
    // Holds sin(phase) = -sin kd, the imaginary part of e^{-jkd} - 1.
    alignas(32) double sin_phases[REM_SLOTS];
    // Real part of the remainder kernel per slot, the input of the contraction.
    alignas(32) double Gre[REM_SLOTS];
    // Imaginary part of the remainder kernel per slot.
    alignas(32) double Gim[REM_SLOTS];
};

// Copy of at most BSPLINE_SAME_EDGE_MAX_N_QP doubles: a fixed-length masked
// loop, so the compiler does not turn these tiny row copies into memcpy calls.
inline void rem_copy(double* dst, const double* src, size_t n) {
#pragma GCC unroll 8
    // The trip count is fixed at the compile-time maximum and masked by r < n, so only the first n
    // doubles are read or written.
    for (size_t r = 0; r < BSPLINE_SAME_EDGE_MAX_N_QP; ++r)
        if (r < n) dst[r] = src[r];
}

// The tail of the sine loops must stay scalar libm, exactly as for a single
// wavenumber; an out-of-line call keeps the vectoriser away from it.
[[gnu::noinline]] double rem_scalar_sin(double x) { return std::sin(x); }

// Wavenumber-independent terms of one node pair at distance d.
template <bool EK>
inline void rem_pair_terms(double d, double a2_ek, double a4_ek, double& inv, double& t1, double& t2) {
    // The plain kernel needs only 1/(4 pi d). t1 and t2 are left unwritten, and remainder_block
    // passes 0.0 in their place when EK is false.
    if constexpr (!EK) {
        (void)a2_ek;
        (void)a4_ek;
        inv = BSPLINE_INV_4PI / d;
    } else {
        // Example: a_ek = 1 mm at d = 2 mm gives T1 = 1 / (4 * 16) = 0.015625 and T2 = 1 / (2 * 4)
        // = 0.125.
        const double r2 = d * d, r4 = r2 * r2;
        t1 = (0.25 * a4_ek) / r4;
        t2 = (0.5 * a2_ek) / r2;
        // At d = 0 this is infinite, and no guard follows on the extended path.
        inv = 1.0 / (d * REM_FOUR_PI);
    }
}

// The remainder of one node pair from h = sin(-kd/2) and sp = sin(-kd):
// e^{-jkd} - 1 = (cos kd - 1) - j sin kd is formed as -2 h^2 + j sp, with
// no cosine and no cancellation as kd -> 0.  mk = -k.
template <bool EK>
inline void rem_kernel(double h, double sp, double d, double inv, double k, double mk, double t1, double t2,
                       double& gre, double& gim) {
    // With h = sin(-kd/2), h^2 = sin^2(kd/2) and cos kd - 1 = -2 sin^2(kd/2). Example: kd = 1e-8
    // makes cos kd round to exactly 1, so cos kd - 1 would be 0, while -2 h^2 gives about -5e-17.
    const double pr = -2.0 * h * h;  // cos kd - 1
    const double pim = sp;           // -sin kd
    if constexpr (!EK) {
        (void)k;
        (void)t1;
        (void)t2;
        // Coincident nodes (unregularised diagonal): the remainder is smooth
        // there and tends to -jk/(4 pi); 0 * inf would be NaN.
        gre = d == 0.0 ? 0.0 : pr * inv;
        gim = d == 0.0 ? mk * BSPLINE_INV_4PI : pim * inv;
    } else {
        (void)mk;
        // kr and kr2 feed both parts of the factor. They vary with the wavenumber, while t1 and t2
        // do not.
        const double kr = k * d;
        const double kr2 = kr * kr;
        // fac = 1 + T1 C2 - T2 C1 with C1 = 1 + j kr, C2 = 3 - kr^2 + 3j kr;
        // fac - fac_static = -kr^2 T1 + j Im fac is formed directly.
        const double facr = 1.0 + (3.0 - kr2) * t1 - t2;
        // Im fac = 3 kr T1 - kr T2. It is also the imaginary part of fac - fac_static, because
        // fac_static is real.
        const double faci = 3.0 * kr * t1 - kr * t2;
        // The remainder equals ((e^{-jkd} - 1) fac + (fac - fac_static)) / (4 pi d). The product
        // (pr + j pim)(facr + j faci) gives pr facr - pim faci, and fac - fac_static adds -kr^2 T1
        // to the real part and faci to the imaginary part.
        const double numr = pr * facr - pim * faci - kr2 * t1;
        const double numi = pr * faci + pim * facr + faci;
        // Both parts are scaled by 1/(4 pi d). The extended branch has no d == 0 case, and its
        // docstring requires positive R.
        gre = numr * inv;
        gim = numi * inv;
    }
}

// The two sines of every slot from the phases: groups of four slots (the
// vector range of the node pairs) through libmvec, the last n_pairs mod 4
// node pairs through scalar libm, whatever the lanes hold.
inline void rem_sines(RemainderTile& tl, size_t n_pairs) {
    // m counts every slot in use, and m4 the slots of whole groups of four node pairs. Example:
    // n_qp = 3 gives n_pairs = 9, m = 36 and m4 = 32, so slots 32..35 (node pair 8) take the
    // scalar tail.
    const size_t m = n_pairs * REM_LANES;
    const size_t m4 = (n_pairs & ~size_t(3)) * REM_LANES;
    // Separate loops (together g++ would not vectorise the two sines), in
    // whole groups of four so each group is one four-lane libmvec call.
    for (size_t g = 0; g < m4; g += 4) {
#pragma omp simd simdlen(4)
        // h = sin(phase / 2) for rem_kernel, one four-lane call per node pair.
        for (size_t l = 0; l < 4; ++l) tl.half_phases[g + l] = sin(0.5 * tl.phases[g + l]);
    }
    // Kept as its own loop: per the note above, g++ does not vectorise the two sines together.
    for (size_t g = 0; g < m4; g += 4) {
#pragma omp simd simdlen(4)
        for (size_t l = 0; l < 4; ++l) tl.sin_phases[g + l] = sin(tl.phases[g + l]);
    }
    // Tail node pairs go through the out-of-line scalar sine, slot by slot.
    for (size_t s = m4; s < m; ++s) {
        tl.half_phases[s] = rem_scalar_sin(0.5 * tl.phases[s]);
        tl.sin_phases[s] = rem_scalar_sin(tl.phases[s]);
    }
}

// Remainder kernel of one block of four lanes on the node pairs of one
// segment pair (wavenumber lanes, PAIRS false) or of four segment pairs at
// the wavenumber tl.k[0] (pair lanes, PAIRS true).
template <bool EK, bool PAIRS>
inline void remainder_block(RemainderTile& tl, size_t n_pairs) {
    // Pair lanes broadcast the single wavenumber k[0], and wavenumber lanes take their own. mk
    // holds -k for the phases and for the d == 0 limit.
    double kv[REM_LANES], mk[REM_LANES];  // register copies of the lanes' wavenumbers
    for (size_t l = 0; l < REM_LANES; ++l) {
        kv[l] = PAIRS ? tl.k[0] : tl.k[l];
        mk[l] = -kv[l];
    }
    // Phases first for every node pair. Wavenumber lanes share the node pair's one distance, and
    // pair lanes each read their own.
    for (size_t qr = 0; qr < n_pairs; ++qr) {
        const double* d = tl.R + (PAIRS ? qr * REM_LANES : qr);
        double* ph = tl.phases + qr * REM_LANES;
#pragma omp simd
        for (size_t l = 0; l < REM_LANES; ++l) ph[l] = mk[l] * d[PAIRS ? l : 0];
    }
    // The sines must follow all phases, because rem_sines works across slots in groups.
    rem_sines(tl, n_pairs);
    // Kernel values per slot, from the sines and the distance terms fixed per segment pair.
    for (size_t qr = 0; qr < n_pairs; ++qr) {
        const size_t o = PAIRS ? qr * REM_LANES : qr;
        const double* d = tl.R + o;
        const double* inv = tl.inv_R_4pi + o;
        const double* t1 = tl.t1v + o;
        const double* t2 = tl.t2v + o;
        const double* h = tl.half_phases + qr * REM_LANES;
        const double* sp = tl.sin_phases + qr * REM_LANES;
        double* gre = tl.Gre + qr * REM_LANES;
        double* gim = tl.Gim + qr * REM_LANES;
        if constexpr (!PAIRS) {
            // One distance for all lanes: one test and broadcast operands.
            const double d0 = d[0], inv0 = inv[0], t10 = EK ? t1[0] : 0.0, t20 = EK ? t2[0] : 0.0;
#pragma omp simd
            for (size_t l = 0; l < REM_LANES; ++l)
                rem_kernel<EK>(h[l], sp[l], d0, inv0, kv[l], mk[l], t10, t20, gre[l], gim[l]);
        } else {
#pragma omp simd
            // Pair lanes read every per-slot operand at its own lane.
            for (size_t l = 0; l < REM_LANES; ++l)
                rem_kernel<EK>(h[l], sp[l], d[l], inv[l], kv[l], mk[l], EK ? t1[l] : 0.0, EK ? t2[l] : 0.0, gre[l],
                               gim[l]);
        }
    }
}

// cell_l[(p*ND + P) * pP_stride] = sum_q sum_r (wu_row[p,i,q] wu_col[P,j,r]) G[qr, l]
// for the first n_lanes lanes, q outer and r inner.  With wavenumber lanes
// the weights are the pair's own and cell_l = cell + l * k_stride; with pair
// lanes each lane has its weights and its cell.  ND is fixed at compile time
// so the ND x 4-lane running sums live in registers; every sum keeps its
// own order.
template <int ND, bool PAIRS>
inline void remainder_contract(const RemainderTile& tl, size_t n_qp, size_t n_lanes, cplx* const* cells,
                               size_t pP_stride) {
    // Wavenumber lanes share one weight per (power, node), so their stride is 1. Pair lanes
    // interleave four lanes' weights, so their stride is REM_LANES.
    constexpr size_t WL = PAIRS ? REM_LANES : 1;  // stride of one weight
    for (int p = 0; p < ND; ++p) {
        // Sums for one observer power p and every source power P, zeroed per p, so each (p, P)
        // total starts from 0.
        double acc_re[ND][REM_LANES], acc_im[ND][REM_LANES];
        for (int P = 0; P < ND; ++P)
            for (size_t l = 0; l < REM_LANES; ++l) acc_re[P][l] = acc_im[P][l] = 0.0;
        // Fixed q-then-r order of summation, so a cell's value does not depend on how its lanes
        // were filled.
        for (size_t q = 0; q < n_qp; ++q) {
            const double* wq = tl.wr + (p * n_qp + q) * WL;
            for (size_t r = 0; r < n_qp; ++r) {
                const double* gre = tl.Gre + (q * n_qp + r) * REM_LANES;
                const double* gim = tl.Gim + (q * n_qp + r) * REM_LANES;
                for (int P = 0; P < ND; ++P) {
                    const double* wc = tl.wc + (P * n_qp + r) * WL;
#pragma omp simd
                    for (size_t l = 0; l < REM_LANES; ++l) {
                        // The weight product is formed before it multiplies G, for every lane and
                        // part alike.
                        const double w = wq[PAIRS ? l : 0] * wc[PAIRS ? l : 0];
                        acc_re[P][l] += w * gre[l];
                        acc_im[P][l] += w * gim[l];
                    }
                }
            }
        }
        // Only the first n_lanes lanes are stored. Spare lanes were computed with k = 0 or a
        // repeated pair and are discarded.
        for (int P = 0; P < ND; ++P)
            for (size_t l = 0; l < n_lanes; ++l)
                cells[l][static_cast<size_t>(p * ND + P) * pP_stride] = cplx(acc_re[P][l], acc_im[P][l]);
    }
}

using RemainderContract = void (*)(const RemainderTile&, size_t, size_t, cplx* const*, size_t);

template <bool PAIRS>
RemainderContract remainder_contract_for(size_t n_d) {
    // Maps the runtime n_d to the compile-time instance. Returns nullptr for 0 and for above 8.
    // Above 8 is refused before use, and n_d = 0 ends the call at the empty-result return, so the
    // null pointer is never called.
    switch (n_d) {
        case 1: return remainder_contract<1, PAIRS>;
        case 2: return remainder_contract<2, PAIRS>;
        case 3: return remainder_contract<3, PAIRS>;
        case 4: return remainder_contract<4, PAIRS>;
        case 5: return remainder_contract<5, PAIRS>;
        case 6: return remainder_contract<6, PAIRS>;
        case 7: return remainder_contract<7, PAIRS>;
        case 8: return remainder_contract<8, PAIRS>;
        default: return nullptr;
    }
}

// Sizes and strides of one call.
struct RemainderCall {
    // data() pointers of R, the row weights, the column weights and k_array.
    const double *Rd, *wrd, *wcd, *kd;
    // Result buffer of shape (n_k, n_d, n_d, n_row, n_col), written cell by cell by the lane
    // workers.
    cplx* out;
    size_t n_d, n_row, n_col, n_qp, n_k;
    // a_ek^2 and a_ek^4 for the extended kernel, both 0 for the plain one.
    double a2_ek, a4_ek;
    // Node pairs of one segment pair, n_qp squared.
    size_t n_pairs() const { return n_qp * n_qp; }
    // Row length of R in doubles.
    size_t ld() const { return n_col * n_qp; }
    // Cells between successive (p, P) planes of one wavenumber.
    size_t pP_stride() const { return n_row * n_col; }
    // Cells between wavenumber slices. Example: n_d = 3, n_row = 10, n_col = 20 give a pP_stride
    // of 200 and a k_stride of 1800.
    size_t k_stride() const { return n_d * n_d * n_row * n_col; }
};

// Segment pair (i, j) with its four wavenumbers per block in the lanes.
template <bool EK>
void remainder_wavenumber_lanes(const RemainderCall& c) {
    // The contraction instance is picked once per call, outside the region.
    const RemainderContract contract = remainder_contract_for<false>(c.n_d);
    const size_t n_qp = c.n_qp, n_pairs = c.n_pairs(), ld = c.ld();
    // One item per segment pair. Each item then walks every wavenumber block.
    const int64_t n_items = static_cast<int64_t>(c.n_row * c.n_col);
#pragma omp parallel
    {
        RemainderTile tl;
        // Every thread reaches this before the worksharing loop, as the page-touch helper
        // requires.
        touch_result_pages(c.out, c.n_k * c.k_stride() * sizeof(cplx));
#pragma omp for schedule(static)
        for (int64_t n = 0; n < n_items; ++n) {
            const size_t i = static_cast<size_t>(n) / c.n_col, j = static_cast<size_t>(n) % c.n_col;
            // Copies pair (i, j)'s n_qp x n_qp block of R: rows i*n_qp + q, columns from j*n_qp.
            // Example: n_qp = 4, i = 1, j = 2, n_col = 5 gives ld = 20, so the rows are 4..7 and
            // the columns start at 8.
            for (size_t q = 0; q < n_qp; ++q) rem_copy(tl.R + q * n_qp, c.Rd + (i * n_qp + q) * ld + j * n_qp, n_qp);
#pragma omp simd
            // Wavenumber-independent terms are formed once per segment pair and reused across
            // every block of wavenumbers.
            for (size_t qr = 0; qr < n_pairs; ++qr)
                rem_pair_terms<EK>(tl.R[qr], c.a2_ek, c.a4_ek, tl.inv_R_4pi[qr], tl.t1v[qr], tl.t2v[qr]);
            // Row weights of power p come from wu_row[p, i, :] and column weights from wu_col[p,
            // j, :], copied contiguous per power.
            for (size_t p = 0; p < c.n_d; ++p) {
                rem_copy(tl.wr + p * n_qp, c.wrd + (p * c.n_row + i) * n_qp, n_qp);
                rem_copy(tl.wc + p * n_qp, c.wcd + (p * c.n_col + j) * n_qp, n_qp);
            }
            cplx* cell = c.out + i * c.n_col + j;
            // Blocks of four wavenumbers. Example: n_k = 6 gives a block at kb = 0 with four lanes
            // and one at kb = 4 with two.
            for (size_t kb = 0; kb < c.n_k; kb += REM_LANES) {
                const size_t n_lanes = std::min(REM_LANES, c.n_k - kb);
                cplx* cells[REM_LANES];
                for (size_t l = 0; l < REM_LANES; ++l) {
                    // Spare lanes get k = 0, which keeps their phases and kernel values finite.
                    // Their results are not stored.
                    tl.k[l] = l < n_lanes ? c.kd[kb + l] : 0.0;
                    cells[l] = cell + (kb + l) * c.k_stride();
                }
                // The kernel, then the contraction, for the four lanes. The contraction writes
                // each lane's cells in its own wavenumber slice.
                remainder_block<EK, false>(tl, n_pairs);
                contract(tl, n_qp, n_lanes, cells, c.pP_stride());
            }
        }
    }
}

// Fewer than four wavenumbers: four consecutive segment pairs (j fastest)
// in the lanes, one wavenumber after the other.  A last group of fewer
// pairs repeats its last pair in the spare lanes and stores only its own.
template <bool EK>
void remainder_pair_lanes(const RemainderCall& c) {
    // Used when n_k < 4. It fills the lanes with segment pairs so they are not left idle.
    const RemainderContract contract = remainder_contract_for<true>(c.n_d);
    const size_t n_qp = c.n_qp, n_pairs = c.n_pairs(), ld = c.ld();
    const size_t n_cells = c.n_row * c.n_col;
    // Ceiling division. Example: 10 cells make 3 groups, the last holding 2 pairs.
    const int64_t n_groups = static_cast<int64_t>((n_cells + REM_LANES - 1) / REM_LANES);
#pragma omp parallel
    {
        RemainderTile tl;
        touch_result_pages(c.out, c.n_k * c.k_stride() * sizeof(cplx));
#pragma omp for schedule(static)
        for (int64_t g = 0; g < n_groups; ++g) {
            const size_t first = static_cast<size_t>(g) * REM_LANES;
            // Real pairs in this group: four, except possibly in the last group.
            const size_t n_lanes = std::min(REM_LANES, n_cells - first);
            size_t ii[REM_LANES], jj[REM_LANES];
            for (size_t l = 0; l < REM_LANES; ++l) {
                // Spare lanes repeat the last real pair, so they read valid rows of R and valid
                // weights. Example: first = 8 with n_lanes = 2 maps lanes 2 and 3 to cell 9 as
                // well.
                const size_t n = first + std::min(l, n_lanes - 1);
                ii[l] = n / c.n_col;
                jj[l] = n % c.n_col;
            }
            for (size_t l = 0; l < REM_LANES; ++l)
                for (size_t q = 0; q < n_qp; ++q) {
                    const double* src = c.Rd + (ii[l] * n_qp + q) * ld + jj[l] * n_qp;
                    // Interleaves the four pairs' distances: node pair (q, r) of lane l goes to
                    // slot (q*n_qp + r)*4 + l.
                    for (size_t r = 0; r < n_qp; ++r) tl.R[(q * n_qp + r) * REM_LANES + l] = src[r];
                }
#pragma omp simd
            // Wavenumber-independent terms for every slot, once per group, shared by every
            // wavenumber.
            for (size_t s = 0; s < n_pairs * REM_LANES; ++s)
                rem_pair_terms<EK>(tl.R[s], c.a2_ek, c.a4_ek, tl.inv_R_4pi[s], tl.t1v[s], tl.t2v[s]);
            // Weights interleaved the same way, at (p*n_qp + q)*4 + l per side.
            for (size_t p = 0; p < c.n_d; ++p)
                for (size_t q = 0; q < n_qp; ++q)
                    for (size_t l = 0; l < REM_LANES; ++l) {
                        tl.wr[(p * n_qp + q) * REM_LANES + l] = c.wrd[(p * c.n_row + ii[l]) * n_qp + q];
                        tl.wc[(p * n_qp + q) * REM_LANES + l] = c.wcd[(p * c.n_col + jj[l]) * n_qp + q];
                    }
            // One wavenumber per pass over the group's geometry.
            for (size_t kk = 0; kk < c.n_k; ++kk) {
                cplx* cells[REM_LANES];
                // A spare lane's cell pointer equals the last real pair's. The contraction stores
                // only n_lanes lanes, so it is never written twice.
                for (size_t l = 0; l < REM_LANES; ++l) cells[l] = c.out + kk * c.k_stride() + ii[l] * c.n_col + jj[l];
                // Pair lanes read only k[0].
                tl.k[0] = c.kd[kk];
                remainder_block<EK, true>(tl, n_pairs);
                contract(tl, n_qp, n_lanes, cells, c.pP_stride());
            }
        }
    }
}

}  // namespace

// J[kk, p, P, i, j] = sum_{q,r} wu_row[p,i,q] G_k(R[i n_qp + q, j n_qp + r]) wu_col[P,j,r]
// with G_k the smooth remainder (e^{-jkR} - 1)/(4 pi R), or its extended-kernel
// twin (e^{-jkR} fac - fac_static)/(4 pi R), for every wavenumber of k_array.
template <bool EK>
py::array_t<cplx> seg_seg_reg_moments_bspline_swept_impl(const darr& R, const darr& wu_row, const darr& wu_col,
                                                          const darr& k_array, double a_ek) {
    // Rank checks of all four arrays come first, before any shape comparison.
    auto vR = R.unchecked<2>();
    auto vwr = wu_row.unchecked<3>();
    auto vwc = wu_col.unchecked<3>();
    auto vk = k_array.unchecked<1>();
    // n_d, n_row and n_qp come from wu_row, and n_col from wu_col. R must then match both.
    const size_t n_d = static_cast<size_t>(vwr.shape(0));
    const size_t n_row = static_cast<size_t>(vwr.shape(1));
    const size_t n_qp = static_cast<size_t>(vwr.shape(2));
    const size_t n_col = static_cast<size_t>(vwc.shape(1));
    const size_t n_k = static_cast<size_t>(vk.shape(0));
    if (static_cast<size_t>(vwc.shape(0)) != n_d || static_cast<size_t>(vwc.shape(2)) != n_qp)
        throw std::runtime_error("wu_col must agree with wu_row in (n_d, n_qp)");
    // Example: n_row = 10 and n_qp = 4 require 40 rows of R.
    if (static_cast<size_t>(vR.shape(0)) != n_row * n_qp || static_cast<size_t>(vR.shape(1)) != n_col * n_qp)
        throw std::runtime_error(
            "R must be (n_row*n_qp, n_col*n_qp) consistent with wu_row (n_d, n_row, n_qp) and wu_col "
            "(n_d, n_col, n_qp)");
    // Bounds the contraction instances and the fixed weight scratch.
    if (n_d > REM_MAX_ND) throw std::runtime_error("n_d too large (max_d must be <= 7)");
    // The scratch of RemainderTile is sized for at most BSPLINE_SAME_EDGE_MAX_N_QP nodes. Larger
    // rules are refused here, before any work.
    if (n_qp > BSPLINE_SAME_EDGE_MAX_N_QP)
        throw std::runtime_error("n_qp > " + std::to_string(BSPLINE_SAME_EDGE_MAX_N_QP) +
                                 " not supported on the same-edge reg kernel (L1-sized stack scratch, not yet "
                                 "tiled); the caller should have taken the numpy path");
    // The extended kernel needs a_ek squared and to the fourth power. The plain path keeps zeros,
    // which it never reads.
    double a2_ek = 0.0, a4_ek = 0.0;
    if constexpr (EK) {
        a2_ek = a_ek * a_ek;
        a4_ek = a2_ek * a2_ek;
    } else {
        (void)a_ek;
    }
    // The byte-size check runs here, before the empty-result test and any region.
    auto out = new_array<cplx>({static_cast<py::ssize_t>(n_k), static_cast<py::ssize_t>(n_d),
                                static_cast<py::ssize_t>(n_d), static_cast<py::ssize_t>(n_row),
                                static_cast<py::ssize_t>(n_col)});
    // An empty result has no work; skipping the region also keeps a huge
    // n_row x n_col with n_d = 0 or n_k = 0 from walking empty items.
    if (out.size() == 0) return out;
    // Bundles the pointers and sizes the lane workers read.
    const RemainderCall c{R.data(), wu_row.data(), wu_col.data(), k_array.data(), out.mutable_data(),
                          n_d, n_row, n_col, n_qp, n_k, a2_ek, a4_ek};
    {
        py::gil_scoped_release nogil;
        // Fewer than four wavenumbers would leave lanes idle, so segment pairs fill them instead.
        // Example: n_k = 2 runs four segment pairs per pass, one wavenumber at a time.
        if (n_k < REM_LANES)
            remainder_pair_lanes<EK>(c);
        else
            remainder_wavenumber_lanes<EK>(c);
    }
    return out;
}

namespace {

py::array_t<cplx> seg_seg_reg_moments_bspline_swept(const darr& R, const darr& wu_pow, const darr& k_array) {
    // Square block: one weight array serves both axes, and a_ek is unused.
    return seg_seg_reg_moments_bspline_swept_impl<false>(R, wu_pow, wu_pow, k_array, 0.0);
}

py::array_t<cplx> seg_seg_reg_moments_bspline_swept_ek(const darr& R, const darr& wu_pow, const darr& k_array,
                                                        double a_ek) {
    // Square extended-kernel block with a_ek.
    return seg_seg_reg_moments_bspline_swept_impl<true>(R, wu_pow, wu_pow, k_array, a_ek);
}

py::array_t<cplx> seg_seg_reg_moments_bspline_swept_window(const darr& R, const darr& wu_row, const darr& wu_col,
                                                            const darr& k_array) {
    // Window form: separate row and column weights.
    return seg_seg_reg_moments_bspline_swept_impl<false>(R, wu_row, wu_col, k_array, 0.0);
}

py::array_t<cplx> seg_seg_reg_moments_bspline_swept_ek_window(const darr& R, const darr& wu_row,
                                                               const darr& wu_col, const darr& k_array,
                                                               double a_ek) {
    // Window form of the extended kernel.
    return seg_seg_reg_moments_bspline_swept_impl<true>(R, wu_row, wu_col, k_array, a_ek);
}

}  // namespace

// (end of section)

// ---------------------------------------------------------------------------
// Off-edge moments: swept wavenumbers and the extended thin-wire kernel.

namespace {

// Validated inputs of a swept or extended-kernel call.  The one Gauss rule
// is held as a one-tier ladder, the form ladder_from_rule checks it in.
struct OffEdgeInputs {
    // Validated endpoint arrays of both sides.
    SegmentPairs sp;
    // The one Gauss rule as a single tier. Kernels read tier 0 only.
    PairOrderLadder rule;
    // Wavenumber count. It stays 0 for the single-wavenumber entry, which passes no k_array.
    size_t n_k = 0;
    const double* ks = nullptr;
    // Group labels of the observer segments. Null when the entry has no extended kernel.
    const int64_t* g_i = nullptr;
    const int64_t* g_j = nullptr;
};

// These entries report every rank refusal (segments, wavenumbers, rule,
// labels) before any shape refusal, then segment shapes and rows, the rule,
// and the label lengths.  `k_array` and the labels are null where the entry
// has none.
OffEdgeInputs check_offedge_inputs(const darr& seg_l_i, const darr& seg_r_i, const darr& seg_l_j,
                                   const darr& seg_r_j, const darr* k_array, const darr& gl_t, const darr& gl_w,
                                   const iarr* group_i, const iarr* group_j) {
    (void)seg_l_i.unchecked<2>();
    (void)seg_r_i.unchecked<2>();
    (void)seg_l_j.unchecked<2>();
    (void)seg_r_j.unchecked<2>();
    // Checked only when the entry takes a wavenumber array.
    if (k_array) (void)k_array->unchecked<1>();
    (void)gl_t.unchecked<1>();
    (void)gl_w.unchecked<1>();
    // Labels come as a pair, so one non-null pointer implies the other.
    if (group_i) {
        (void)group_i->unchecked<1>();
        (void)group_j->unchecked<1>();
    }
    // All rank checks have passed. The shape checks follow in the documented order.
    OffEdgeInputs in;
    in.sp = check_segments(seg_l_i, seg_r_i, seg_l_j, seg_r_j);
    // Rule lengths checked and the nodes copied into the one-tier ladder.
    in.rule = ladder_from_rule(gl_t, gl_w);
    if (k_array) {
        // k_array's rank was checked above, so shape(0) is its length.
        in.n_k = static_cast<size_t>(k_array->shape(0));
        in.ks = k_array->data();
    }
    if (group_i) {
        // One label per segment on each side. The kernels index labels by segment.
        if (static_cast<size_t>(group_i->shape(0)) != in.sp.n_i ||
            static_cast<size_t>(group_j->shape(0)) != in.sp.n_j)
            throw std::runtime_error("group_i/group_j must match N_i/N_j");
        in.g_i = group_i->data();
        in.g_j = group_j->data();
    }
    return in;
}

// Segment lengths and node points of both sides for the one rule.
struct OffEdgeTables {
    std::vector<double> len_i, len_j, pos_i, pos_j;
    // Maps both sides through the one rule, giving lengths and node positions laid out as in the
    // tiered kernel.
    OffEdgeTables(const SegmentPairs& sp, const double* t, size_t n_qp)
        : len_i(sp.n_i), len_j(sp.n_j), pos_i(sp.n_i * n_qp * 3), pos_j(sp.n_j * n_qp * 3) {
        bspline_map_side(sp.l_i, sp.r_i, sp.n_i, t, n_qp, len_i.data(), pos_i.data());
        bspline_map_side(sp.l_j, sp.r_j, sp.n_j, t, n_qp, len_j.data(), pos_j.data());
    }
};

// Moments of every segment pair for each wavenumber of `in.ks`.  Per tile
// the distances, the moment weights, 1/(4 pi R) and (extended kernel) T1/T2
// are formed once; per wavenumber only the phases, their sine and cosine, G,
// the factor and the row sums.  A cell is assigned by its pair's first tile
// and added to by each later one.
template <int D, bool EK>
void bspline_swept_fill(const OffEdgeInputs& in, double a_squared, double a_ek, cplx* out) {
    // Planes per wavenumber, e.g. 9 at D = 2.
    constexpr int NMM = (D + 1) * (D + 1);
    const size_t N_i = in.sp.n_i, N_j = in.sp.n_j, n_k = in.n_k;
    // Only tier 0 exists in a one-tier ladder.
    const size_t n_qp = in.rule.n_qp(0);
    const double* t = in.rule.t_at(0);
    const double* w = in.rule.w_at(0);
    // Used only when a pair is eligible. The plain call passes a_ek = 0.
    const double a2_ek = a_ek * a_ek, a4_ek = a2_ek * a2_ek;
    // Built before the region and shared read-only by every thread.
    const OffEdgeTables tab(in.sp, t, n_qp);
    // Cells between wavenumber slices: NMM planes of N_i * N_j cells.
    const size_t cell_stride = N_i * N_j, k_stride = NMM * cell_stride;
    // Node pairs of one segment pair, split into tiles of up to BSPLINE_QR_TILE.
    const size_t n_pairs = n_qp * n_qp;
    const int64_t n_items = static_cast<int64_t>(N_i * N_j);
#pragma omp parallel
    {
        BsplineTile<D> tl;
        // Per-tile T1 and T2 halves, formed once per tile and reused for every wavenumber.
        alignas(32) double t1v[BSPLINE_QR_TILE];
        alignas(32) double t2v[BSPLINE_QR_TILE];
        // Reached by every thread before the worksharing loop, as the helper requires.
        touch_result_pages(out, n_k * k_stride * sizeof(cplx));
#pragma omp for schedule(static)
        for (int64_t n = 0; n < n_items; ++n) {
            const size_t i = static_cast<size_t>(n) / N_j, j = static_cast<size_t>(n) % N_j;
            const double L_i = tab.len_i[i], L_j = tab.len_j[j];
            const double* pi = tab.pos_i.data() + 3 * i * n_qp;
            const double* pj = tab.pos_j.data() + 3 * j * n_qp;
            bool eligible = false;
            // Eligibility is decided once per segment pair from the labels. The plain instance
            // keeps false.
            if constexpr (EK) eligible = bspline_ek_eligible(in.g_i[i], in.g_j[j]);
            cplx* cell = out + i * N_j + j;
            // Tells the first tile to assign the cell rather than add to it.
            bool first_chunk = true;
            // Node pairs are walked in tiles. Each tile's geometry serves all wavenumbers before
            // the next tile starts.
            for (size_t base = 0; base < n_pairs; base += BSPLINE_QR_TILE) {
                const size_t m = bspline_tile_size(base, n_pairs);
                // Distances and moment weights of this tile, then 1/(4 pi R), then, on eligible
                // pairs, the T1/T2 halves.
                tile_geometry(tl, pi, pj, L_i, L_j, t, w, n_qp, base, m, a_squared);
                tile_inv_R_4pi(tl, m);
                if (eligible) tile_ek_halves(tl, m, a2_ek, a4_ek, t1v, t2v);
                for (size_t kk = 0; kk < n_k; ++kk) {
                    const double k = in.ks[kk];
                    // Only the phase terms and the kernel vary with k. The tile geometry stays
                    // fixed for the whole wavenumber loop.
                    tile_sincos(tl, k, m);
                    tile_kernel_hoisted(tl, m);
                    if (eligible) tile_ek_factor_hoisted(tl, m, k, t1v, t2v);
                    double part_re[NMM], part_im[NMM];
                    // Fresh partial sums per tile and wavenumber. A cell's total is the sum of its
                    // tile partials in tile order, whatever the thread count.
                    for (int pP = 0; pP < NMM; ++pP) part_re[pP] = part_im[pP] = 0.0;
                    tile_accumulate(tl, m, part_re, part_im);
                    cplx* ck = cell + kk * k_stride;
                    // The first tile assigns because the array is not cleared. Later tiles add to
                    // that value.
                    if (first_chunk) {
                        for (int pP = 0; pP < NMM; ++pP) ck[pP * cell_stride] = cplx(part_re[pP], part_im[pP]);
                    } else {
                        for (int pP = 0; pP < NMM; ++pP) ck[pP * cell_stride] += cplx(part_re[pP], part_im[pP]);
                    }
                }
                // Set after all wavenumbers of the first tile, so every slice was assigned once
                // before any addition.
                first_chunk = false;
            }
            // With an empty rule no tile ran, so every cell of the pair is zeroed explicitly.
            if (n_pairs == 0)
                for (size_t kk = 0; kk < n_k; ++kk)
                    for (int pP = 0; pP < NMM; ++pP) cell[kk * k_stride + pP * cell_stride] = cplx(0.0, 0.0);
        }
    }
}

// Shared host of the swept entries. A non-null group_i selects the extended-kernel instance, which
// also reads a_ek.
template <int D>
py::array_t<cplx> bspline_swept_host(const darr& seg_l_i, const darr& seg_r_i, const darr& seg_l_j,
                                     const darr& seg_r_j, double a_squared, const darr& k_array, const darr& gl_t,
                                     const darr& gl_w, const iarr* group_i, const iarr* group_j, double a_ek) {
    constexpr int NM = D + 1;
    // Runs every refusal, with the GIL held, before the result is allocated.
    const OffEdgeInputs in =
        check_offedge_inputs(seg_l_i, seg_r_i, seg_l_j, seg_r_j, &k_array, gl_t, gl_w, group_i, group_j);
    // Shape (n_k, NM, NM, N_i, N_j). Wavenumber slices are outermost.
    auto J = new_array<cplx>({static_cast<py::ssize_t>(in.n_k), NM, NM, static_cast<py::ssize_t>(in.sp.n_i),
                              static_cast<py::ssize_t>(in.sp.n_j)});
    cplx* out = J.mutable_data();
    {
        py::gil_scoped_release nogil;
        if (group_i)
            bspline_swept_fill<D, true>(in, a_squared, a_ek, out);
        else
            bspline_swept_fill<D, false>(in, a_squared, 0.0, out);
    }
    return J;
}

}  // namespace

template <int D>
py::array_t<cplx> seg_seg_full_moments_bspline_swept_kernel(const darr& seg_l_i, const darr& seg_r_i,
                                                            const darr& seg_l_j, const darr& seg_r_j,
                                                            double a_squared, const darr& k_array,
                                                            const darr& gl_t, const darr& gl_w) {
    // Plain swept moments: no labels, and a_ek is 0.
    return bspline_swept_host<D>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k_array, gl_t, gl_w, nullptr,
                                 nullptr, 0.0);
}

template <int D>
py::array_t<cplx> seg_seg_full_moments_bspline_swept_kernel_ek(const darr& seg_l_i, const darr& seg_r_i,
                                                               const darr& seg_l_j, const darr& seg_r_j,
                                                               double a_squared, const darr& k_array,
                                                               const darr& gl_t, const darr& gl_w,
                                                               const iarr& group_i, const iarr& group_j,
                                                               double a_ek) {
    // Extended swept moments: the labels select eligible pairs inside the fill.
    return bspline_swept_host<D>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k_array, gl_t, gl_w, &group_i,
                                 &group_j, a_ek);
}

// Single-wavenumber extended kernel. One rule for every pair. Eligible pairs pass a BsplineEkHook
// carrying k and the radius powers, and the others run the plain kernel.
template <int D>
py::array_t<cplx> seg_seg_full_moments_bspline_kernel_ek(const darr& seg_l_i, const darr& seg_r_i,
                                                         const darr& seg_l_j, const darr& seg_r_j,
                                                         double a_squared, double k, const darr& gl_t,
                                                         const darr& gl_w, const iarr& group_i,
                                                         const iarr& group_j, double a_ek) {
    constexpr int NM = D + 1, NMM = NM * NM;
    const OffEdgeInputs in =
        check_offedge_inputs(seg_l_i, seg_r_i, seg_l_j, seg_r_j, nullptr, gl_t, gl_w, &group_i, &group_j);
    const size_t N_i = in.sp.n_i, N_j = in.sp.n_j;
    auto J = new_array<cplx>({NM, NM, static_cast<py::ssize_t>(N_i), static_cast<py::ssize_t>(N_j)});
    cplx* out = J.mutable_data();
    {
        py::gil_scoped_release nogil;
        const double a2_ek = a_ek * a_ek, a4_ek = a2_ek * a2_ek;
        const size_t n_qp = in.rule.n_qp(0);
        const double* t = in.rule.t_at(0);
        const double* w = in.rule.w_at(0);
        // Lengths and node positions, built once after the GIL is released and shared by all
        // threads.
        const OffEdgeTables tab(in.sp, t, n_qp);
        // Carries k and a_ek's second and fourth powers into bspline_pair_moments for eligible
        // pairs.
        const BsplineEkHook ek{k, a2_ek, a4_ek};
        const size_t cell_stride = N_i * N_j;
        const int64_t n_items = static_cast<int64_t>(N_i * N_j);
#pragma omp parallel
        {
            BsplineTile<D> tl;
            double acc_re[NMM], acc_im[NMM];
#pragma omp for schedule(static)
            for (int64_t n = 0; n < n_items; ++n) {
                const size_t i = static_cast<size_t>(n) / N_j, j = static_cast<size_t>(n) % N_j;
                const double* pi = tab.pos_i.data() + 3 * i * n_qp;
                const double* pj = tab.pos_j.data() + 3 * j * n_qp;
                // Eligibility comes from the two labels of the pair. The other pairs take the same
                // call without the hook.
                if (bspline_ek_eligible(in.g_i[i], in.g_j[j]))
                    bspline_pair_moments<D, false>(tl, pi, pj, tab.len_i[i], tab.len_j[j], t, w, n_qp, a_squared,
                                                   k, 0.0, acc_re, acc_im, ek);
                else
                    bspline_pair_moments<D, false>(tl, pi, pj, tab.len_i[i], tab.len_j[j], t, w, n_qp, a_squared,
                                                   k, 0.0, acc_re, acc_im);
                cplx* cell = out + i * N_j + j;
                // Every plane is assigned, which covers the uncleared array.
                for (int pP = 0; pP < NMM; ++pP) cell[pP * cell_stride] = cplx(acc_re[pP], acc_im[pP]);
            }
        }
    }
    return J;
}

namespace {

// Swept dispatcher for degrees 1 and 2.
py::array_t<cplx> seg_seg_full_moments_bspline_swept(const darr& seg_l_i, const darr& seg_r_i,
                                                     const darr& seg_l_j, const darr& seg_r_j, double a_squared,
                                                     const darr& k_array, int max_d, const darr& gl_t,
                                                     const darr& gl_w) {
    if (max_d == 1)
        return seg_seg_full_moments_bspline_swept_kernel<1>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared,
                                                            k_array, gl_t, gl_w);
    if (max_d == 2)
        return seg_seg_full_moments_bspline_swept_kernel<2>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared,
                                                            k_array, gl_t, gl_w);
    bad_degree("seg_seg_full_moments_bspline_swept");
}

// Extended-kernel dispatcher, one wavenumber.
py::array_t<cplx> seg_seg_full_moments_bspline_ek(const darr& seg_l_i, const darr& seg_r_i, const darr& seg_l_j,
                                                  const darr& seg_r_j, double a_squared, double k, int max_d,
                                                  const darr& gl_t, const darr& gl_w, const iarr& group_i,
                                                  const iarr& group_j, double a_ek) {
    if (max_d == 1)
        return seg_seg_full_moments_bspline_kernel_ek<1>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k, gl_t,
                                                         gl_w, group_i, group_j, a_ek);
    if (max_d == 2)
        return seg_seg_full_moments_bspline_kernel_ek<2>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k, gl_t,
                                                         gl_w, group_i, group_j, a_ek);
    bad_degree("seg_seg_full_moments_bspline_ek");
}

// Extended-kernel swept dispatcher.
py::array_t<cplx> seg_seg_full_moments_bspline_swept_ek(const darr& seg_l_i, const darr& seg_r_i,
                                                        const darr& seg_l_j, const darr& seg_r_j,
                                                        double a_squared, const darr& k_array, int max_d,
                                                        const darr& gl_t, const darr& gl_w, const iarr& group_i,
                                                        const iarr& group_j, double a_ek) {
    if (max_d == 1)
        return seg_seg_full_moments_bspline_swept_kernel_ek<1>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared,
                                                               k_array, gl_t, gl_w, group_i, group_j, a_ek);
    if (max_d == 2)
        return seg_seg_full_moments_bspline_swept_kernel_ek<2>(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared,
                                                               k_array, gl_t, gl_w, group_i, group_j, a_ek);
    bad_degree("seg_seg_full_moments_bspline_swept_ek");
}

}  // namespace

// (end of section)

// ---------------------------------------------------------------------------
// Same-edge static moment tables of a uniform edge.

#include "_bspline_ek_moments_inline.h"

#include <algorithm>
#include <memory>

namespace {

// The closed form of J_pq selected by 3p + q.
double J_static_closed(int p, int q, double alpha, double beta, double A, double B, double a) {
    // p and q run from 0 to 2, so 3p + q runs from 0 to 8. Example: p = 1, q = 2 selects case 5.
    // The default covers case 8.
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
    // The far series is used when the ratio passes. A NaN ratio fails <= and takes the closed
    // form.
    if (bspline_far_ratio(alpha, beta, A, B, a) <= BSPLINE_FAR_RATIO)
        return bspline_J_static_far(p, q, alpha, beta, A, B, a);
    return J_static_closed(p, q, alpha, beta, A, B, a);
}

void check_static_degree(int max_d) {
    // The unsigned cast turns a negative max_d into a huge value, so one comparison refuses both
    // below 0 and above 2.
    if (static_cast<unsigned>(max_d) > 2u) throw std::runtime_error("max_d out of range [0, 2]");
}

// An edge has at least one segment; N = 0 would wrap the 2N - 1 offsets.
void check_static_count(size_t N) {
    // Refused before 2N - 1 is formed, so the size_t subtraction cannot wrap.
    if (N == 0) throw py::value_error("N must be at least 1 (the number of segments of the edge)");
}

// The lengths the closed forms and the series are right for.  A negative h
// or radius is not a mirrored edge but a different integral (h < 0 blows the
// series up to 1e92, a < 0 flips the sign of asinh(u/a)), a non-finite one
// gives NaN or zeros as if they were values.  Past about 1e154 the squares
// inside both routes overflow (a table of zeros, NaN or inf where the moment
// is finite), so the lengths are held to 1e30 m, the extent the sinusoidal
// kernels accept.  a = 0 (and a_ek = 0) stays: its NaN near the diagonal is
// documented.  Small and subnormal lengths are right down to the underflow of
// the moments themselves.
constexpr double STATIC_LENGTH_MAX = 1e30;

void check_static_radius(const char* finite_msg, const char* max_msg, double r) {
    // !(r >= 0) catches negative values and NaN, and isfinite catches the infinities.
    if (!(r >= 0.0) || !std::isfinite(r)) throw std::invalid_argument(finite_msg);
    // The upper limit is tested only after the value is known to be finite and non-negative.
    if (r > STATIC_LENGTH_MAX) throw std::invalid_argument(max_msg);
}

template <bool EK>
void check_static_lengths(double h, double a, double a_ek) {
    // h must be strictly positive, unlike the radii, which may be 0.
    if (!(h > 0.0) || !std::isfinite(h)) throw std::invalid_argument("h must be positive and finite");
    if (h > STATIC_LENGTH_MAX) throw std::invalid_argument("h must not exceed 1e30");
    check_static_radius("a must be non-negative and finite", "a must not exceed 1e30", a);
    // a_ek is checked only by the extended-kernel instances.
    if (EK) check_static_radius("a_ek must be non-negative and finite", "a_ek must not exceed 1e30", a_ek);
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
    // di + 1 - N wraps in size_t for di < N - 1, but the cast to int64 restores the negative
    // value. Example: N = 3 maps di = 0..4 to delta = -2..2, and di = 0 gives A = -2h, B = -h.
    const double delta = static_cast<double>(static_cast<int64_t>(di + 1 - N));
    A_ = delta * h;
    B_ = (delta + 1.0) * h;
}

// One table row over all 2N - 1 offsets: row[di] = J_pq(a), or, with
// D_EK, row[di] = row[di] + D_pq(a_ek).
template <bool D_EK>
void static_row(int p, int q, double h, size_t N, double rad, StaticFarCache& cache, double* row) {
    // Offsets from -(N-1) to N-1.
    const size_t n_delta = 2 * N - 1;
    BsplineFarBatch batch;
    // Table index of each lane in the batch, so flush stores each result at its own offset.
    size_t lane_di[BSPLINE_FAR_LANES];
    double out[BSPLINE_FAR_LANES];
    // The extended pass adds onto a row that already holds J. The plain pass overwrites.
    auto store = [&](size_t di, double v) { row[di] = D_EK ? row[di] + v : v; };
    auto flush = [&]() {
        // Evaluates the batched lanes, stores them at their offsets and empties the batch.
        bspline_far_batch_eval<D_EK>(batch, p, q, out);
        for (int l = 0; l < batch.n; ++l) store(lane_di[l], out[l]);
        batch.n = 0;
    };
    for (size_t di = 0; di < n_delta; ++di) {
        double A_, B_;
        static_offset(di, N, h, A_, B_);
        // The observer segment is [0, h] and the source is [A, B]. This is the same ratio test
        // J_static_dispatch applies.
        if (bspline_far_ratio(0.0, h, A_, B_, rad) <= BSPLINE_FAR_RATIO) {
            lane_di[batch.n] = di;
            bspline_far_batch_add(batch, p, q, 0.0, h, A_, B_, rad, cache);
            // A full batch is flushed at once, so the batch never overflows its lanes.
            if (batch.n == BSPLINE_FAR_LANES) flush();
        } else {
            // Near offsets take the closed form of the same kind at once. Their order of storage
            // does not matter, because each offset has its own index.
            store(di, D_EK ? D_ek_closed(p, q, 0.0, h, A_, B_, rad) : J_static_closed(p, q, 0.0, h, A_, B_, rad));
        }
    }
    // Lanes left in a partial batch at the end.
    if (batch.n > 0) flush();
}

// T[p][q][di] = (J_pq + [EK] D_pq) * (1/(4 pi)) at the offset di + 1 - N.
template <bool EK>
py::array_t<double> seg_seg_static_moments_bspline_table_impl(double h, double a, size_t N, int max_d,
                                                              double a_ek) {
    // Refusal order: degree, count, lengths, then the size check, all before any allocation.
    check_static_degree(max_d);
    check_static_count(N);
    check_static_lengths<EK>(h, a, a_ek);
    const int NM = max_d + 1;
    // 2N - 1 must not wrap for a huge N.
    if (N > static_cast<size_t>(PTRDIFF_MAX / 2) + 1) array_too_big();
    const size_t n_delta = 2 * N - 1;
    auto T = new_array<double>({NM, NM, static_cast<py::ssize_t>(n_delta)});
    auto t = T.mutable_unchecked<3>();
    // The cache is shared by every (p, q) row and by both passes of the extended kernel. It is
    // allocated on the heap.
    auto cache = std::make_unique<StaticFarCache>();
    {
        // The table is built on the calling thread alone, with the GIL released.
        py::gil_scoped_release release;
        for (int p = 0; p < NM; ++p)
            for (int q = 0; q < NM; ++q) {
                double* row = t.mutable_data(p, q, 0);
                // For each (p, q): J into the row, then the extended-kernel D added in place, then
                // one scaling by 1/(4 pi) of the sum.
                static_row<false>(p, q, h, N, a, *cache, row);
                if (EK) static_row<true>(p, q, h, N, a_ek, *cache, row);
                // The prefactor is applied once to the sum, so the entry is (J + D)/(4 pi), as the
                // docstring states.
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
    check_static_count(N);
    check_static_lengths<EK>(h, a, a_ek);
    const int NM = max_d + 1;
    // N as a signed extent. A count beyond PTRDIFF_MAX is refused before the N x N shape is
    // formed.
    const py::ssize_t n = result_extent(N);
    // The byte-size check of the square result runs here, before the table is built.
    auto S = new_array<double>({NM, NM, n, n});
    auto s = S.mutable_unchecked<4>();
    {
        py::gil_scoped_release release;
        const size_t n_delta = 2 * N - 1;
        // Holds the table outside Python, so the gather below runs without the GIL.
        std::vector<double> table(static_cast<size_t>(NM) * static_cast<size_t>(NM) * n_delta, 0.0);
        {
            // Building a Python array needs the GIL. The table builder releases it again for its
            // own work and repeats the checks.
            py::gil_scoped_acquire acquire;
            py::array_t<double> T = seg_seg_static_moments_bspline_table_impl<EK>(h, a, N, max_d, a_ek);
            auto t = T.unchecked<3>();
            // Copies the table into the vector, in (p, q, di) order.
            for (int p = 0; p < NM; ++p)
                for (int q = 0; q < NM; ++q)
                    for (size_t di = 0; di < n_delta; ++di)
                        table[(static_cast<size_t>(p) * NM + q) * n_delta + di] = t(p, q, static_cast<py::ssize_t>(di));
        }
        for (int p = 0; p < NM; ++p)
            for (int q = 0; q < NM; ++q) {
                // Pointer to offset 0 (di = N - 1), the diagonal j = i.
                const double* row0 = table.data() + (static_cast<size_t>(p) * NM + q) * n_delta + (N - 1);
                for (size_t i = 0; i < N; ++i) {
                    double* out = s.mutable_data(p, q, static_cast<py::ssize_t>(i), 0);
                    // Row i needs offsets -i..N-1-i, a contiguous run of the table. Example: N =
                    // 3, i = 2 starts at di = 0, offset -2, for j = 0.
                    std::copy(row0 - i, row0 - i + N, out);
                }
            }
    }
    return S;
}

py::array_t<double> seg_seg_static_moments_bspline_uniform(double h, double a, size_t N, int max_d) {
    // Plain square block.
    return seg_seg_static_moments_bspline_uniform_impl<false>(h, a, N, max_d, 0.0);
}

py::array_t<double> seg_seg_static_moments_bspline_uniform_ek(double h, double a, size_t N, int max_d,
                                                              double a_ek) {
    // Extended-kernel square block.
    return seg_seg_static_moments_bspline_uniform_impl<true>(h, a, N, max_d, a_ek);
}

py::array_t<double> seg_seg_static_moments_bspline_uniform_table(double h, double a, size_t N, int max_d) {
    // Plain Toeplitz table.
    return seg_seg_static_moments_bspline_table_impl<false>(h, a, N, max_d, 0.0);
}

py::array_t<double> seg_seg_static_moments_bspline_uniform_ek_table(double h, double a, size_t N, int max_d,
                                                                    double a_ek) {
    // Extended-kernel Toeplitz table.
    return seg_seg_static_moments_bspline_table_impl<true>(h, a, N, max_d, a_ek);
}

}  // namespace

// (end of section)

// ---------------------------------------------------------------------------
// Galerkin combine and dense Z assembly.

#include "_bspline_combine_inline.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>

namespace {

[[noreturn]] void bad_assembly_degree(const char* fn) {
    // Assembly counterpart of bad_degree, without the extra hint in the message.
    throw std::runtime_error(std::string(fn) + ": max_d must be 1 or 2");
}

// Refuses any of the n indices outside [0, end): the work loops index
// tables with them unchecked.
void check_index_range(const int64_t* idx, size_t n, int64_t end, const char* msg) {
    // Every index must lie in [0, end). The assembly loops read the tables with them unchecked.
    for (size_t i = 0; i < n; ++i)
        if (idx[i] < 0 || idx[i] >= end) throw std::runtime_error(msg);
}

// One past the largest (non-negative) index used: how far a per-segment table
// must reach.
int64_t index_reach(const int64_t* idx, size_t n) {
    // One past the largest index, or 0 for an empty list. Callers run the range check first, so no
    // index is negative.
    int64_t reach = 0;
    for (size_t i = 0; i < n; ++i) reach = std::max(reach, idx[i] + 1);
    return reach;
}

// Tangent tables hold rows of three doubles. s selects the observer row and s2 the source row.
inline double tangent_dot(const double* t_row, int64_t s, const double* t_col, int64_t s2) {
    const double* a = t_row + 3 * s;
    const double* b = t_col + 3 * s2;
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// support_seg (n_basis, D+1) and polys (n_basis, D+1, D+1).
template <int D, class SupView, class PolyView>
void check_basis_tables(const SupView& vs, const PolyView& vp) {
    // Basis count from support_seg. polys must agree with it on the first axis.
    const py::ssize_t n_basis = vs.shape(0);
    if (vs.shape(1) != D + 1) throw std::runtime_error("support_seg.shape(1) must equal D+1");
    if (vp.shape(0) != n_basis || vp.shape(1) != D + 1 || vp.shape(2) != D + 1)
        throw std::runtime_error("polys.shape must be (n_basis, D+1, D+1)");
}

// Tiles of the dense assembly: DENSE_TILE_M observer by DENSE_TILE_N source
// bases.  On a wire's banded supports the rows of consecutive observer bases
// share their moment rows, which stay in the core's own cache across the
// tile's columns (at D = 2, 27 rows of 514 moments, 220 KiB); a tile reads
// its (D+1)^2 planes of about 34 x 514 moments from memory in row runs of
// 8 KiB, which the prefetchers follow, and the threads share no tile.
// Wider tiles measured no faster; 64 columns ran 1.8x slower at D = 1.
constexpr int64_t DENSE_TILE_M = 32;
// Source bases per tile. Together with DENSE_TILE_M this sets the tile count, and it sizes the
// per-thread pn2 buffer.
constexpr int64_t DENSE_TILE_N = 512;

// One parallel region over the tiles of a square Z, the source tile fastest,
// split statically; inside a tile observer rows in order, source bases in
// pairs side by side (bspline_*2), a last odd one alone.  Every cell gets
// the combine of its own basis pair in the one-pair order, so Z is bit for
// bit that of a walk over the n_basis^2 pairs one at a time.  add_wing(z,
// sm, sn, sums) and add_wing2(z2, sm, sn, sn1, sums2) apply the variant's
// weights of a wing pair; J is (D+1, D+1, N_i, N_j) behind Jd.  The cancel
// flag is polled once per observer row of a tile.
template <int D, bool COMPLEX_EPS, class AddWing, class AddWing2>
py::array_t<cplx> dense_combine(const double* Jd, int64_t N_i, int64_t N_j, const iarr& support_seg,
                                const darr& polys, double omega, double eps_, double mu_, uintptr_t cancel_flag,
                                double c_re, double c_im, AddWing add_wing, AddWing2 add_wing2) {
    // Powers per wing. Each basis has NM wings, and each wing has NM coefficients.
    constexpr int NM = D + 1;
    // One basis set serves rows and columns alike, so Z is nb x nb.
    const int64_t nb = support_seg.shape(0);
    auto Z = new_array<cplx>({nb, nb});
    cplx* zo = Z.mutable_data();
    const int64_t* sup = support_seg.data();
    const double* pol = polys.data();
    // Doubles between successive (p, q) planes of J, two per complex value.
    const std::ptrdiff_t plane = 2 * N_i * N_j;
    {
        py::gil_scoped_release nogil;
        // Frequency constants are formed once per call and shared by every cell.
        const double omega_mu = omega * mu_;
        const double inv_omega_eps = 1.0 / (omega * eps_);
        volatile const int32_t* tolvex_cancel = cancel_ptr(cancel_flag);
        std::atomic<bool> tolvex_aborted{false};
        // Row tiles and column tiles, rounded up. Example: nb = 1000 gives 32 row tiles and 2
        // column tiles.
        const int64_t n_tm = (nb + DENSE_TILE_M - 1) / DENSE_TILE_M;
        const int64_t n_tn = (nb + DENSE_TILE_N - 1) / DENSE_TILE_N;
#pragma omp parallel
        {
            // Source coefficients of the tile's pairs of bases, duplicated
            // onto the lanes: [pair][wing b][power q].
            alignas(32) __m256d pn2[DENSE_TILE_N / 2][NM][NM];
#pragma omp for schedule(static)
            // Tile t covers row tile t / n_tn and column tile t % n_tn, so column tiles run
            // fastest.
            for (int64_t t = 0; t < n_tm * n_tn; ++t) {
                const int64_t m0 = (t / n_tn) * DENSE_TILE_M, n0 = (t % n_tn) * DENSE_TILE_N;
                const int64_t m1 = std::min(nb, m0 + DENSE_TILE_M), n1 = std::min(nb, n0 + DENSE_TILE_N);
                // Even count of the tile's columns. Example: n0 = 0, n1 = 7 gives n_even = 6, so
                // column 6 goes to the single-pair path.
                const int64_t n_even = n0 + ((n1 - n0) & ~int64_t(1));
                // Duplicated source coefficients are built once per tile and reused by up to
                // DENSE_TILE_M observer rows.
                for (int64_t n = n0; n < n_even; n += 2)
                    for (int b = 0; b < NM; ++b)
                        bspline_dup_coeffs<D>(pol + (n * NM + b) * NM, pol + ((n + 1) * NM + b) * NM,
                                              pn2[(n - n0) / 2][b]);
                for (int64_t m = m0; m < m1; ++m) {
                    // After a cancel, the remaining rows are skipped unwritten. The raise after
                    // the region keeps that Z from being returned.
                    if (cancel_skip(tolvex_cancel, tolvex_aborted)) continue;
                    const int64_t* sup_m = sup + m * NM;
                    const double* pol_m = pol + m * NM * NM;
                    cplx* zrow = zo + m * nb;
                    for (int64_t n = n0; n < n_even; n += 2) {
                        const int64_t* sup_n = sup + n * NM;
                        const int64_t* sup_n1 = sup_n + NM;
                        BsplinePairTerms2 z;
                        for (int a = 0; a < NM; ++a) {
                            const int64_t sm = sup_m[a];
                            // Row sm of plane 0 of J, in doubles. Source segment sn is two doubles
                            // per step along it.
                            const double* Jrow = Jd + 2 * sm * N_j;
                            for (int b = 0; b < NM; ++b) {
                                const int64_t sn = sup_n[b], sn1 = sup_n1[b];
                                // Wing sums for sources n and n+1 at once. add_wing2 then applies
                                // each one's weight.
                                add_wing2(z, sm, sn, sn1,
                                          bspline_wing_sums2<D>(pol_m + a * NM, pn2[(n - n0) / 2][b],
                                                                Jrow + 2 * sn, Jrow + 2 * sn1, plane));
                            }
                        }
                        // Two adjacent complex cells are written with one unaligned 256-bit store.
                        // Source n goes to the low half and n + 1 to the high half.
                        _mm256_storeu_pd(reinterpret_cast<double*>(zrow + n),
                                         bspline_store2<COMPLEX_EPS>(omega_mu, inv_omega_eps, c_re, c_im, z));
                    }
                    // An odd last column is combined alone, in the same one-pair order.
                    if (n_even < n1) {
                        const int64_t n = n_even;
                        const BsplinePairTerms z = bspline_galerkin_pair<D>(
                            sup_m, sup + n * NM, pol_m, pol + n * NM * NM,
                            [&](BsplinePairTerms& acc, int, int, int64_t sm, int64_t sn, const double* pa,
                                const double* pb) {
                                // Moment (sm, sn) of plane 0. bspline_wing_sums steps plane
                                // doubles per (p, q).
                                const double* mom = Jd + 2 * (sm * N_j + sn);
                                add_wing(acc, sm, sn, bspline_wing_sums<D>(pa, pb, mom, mom + 1, plane));
                            });
                        zrow[n] = bspline_store<COMPLEX_EPS>(omega_mu, inv_omega_eps, c_re, c_im, z);
                    }
                }
            }
        }
        // Raised after every thread has left the region, so no thread is still writing Z when the
        // error propagates.
        throw_if_aborted(tolvex_aborted);
    }
    return Z;
}

template <int D, bool COMPLEX_EPS>
py::array_t<cplx> assemble_Z_bspline_kernel(const zarr& J, const iarr& support_seg, const darr& polys,
                                            const darr& td_all, double omega, double eps_, double mu_,
                                            uintptr_t cancel_flag, double c_re, double c_im) {
    auto vJ = J.unchecked<4>();
    auto vs = support_seg.unchecked<2>();
    auto vp = polys.unchecked<3>();
    auto vt = td_all.unchecked<2>();
    check_basis_tables<D>(vs, vp);
    // J's last two extents are not tied to support_seg here. The index check below bounds them.
    if (vJ.shape(0) != D + 1 || vJ.shape(1) != D + 1) throw std::runtime_error("J.shape(0:2) must be (D+1, D+1)");
    const int64_t N_i = vJ.shape(2), N_j = vJ.shape(3);
    // The same indices address J's row and column segment axes, so they must lie below both
    // extents.
    check_index_range(support_seg.data(), static_cast<size_t>(vs.shape(0)) * (D + 1), std::min(N_i, N_j),
                      "support_seg holds an index outside J's segment range");
    // td_all must reach every segment index in use, on both of its axes.
    const int64_t reach = index_reach(support_seg.data(), static_cast<size_t>(vs.shape(0)) * (D + 1));
    if (vt.shape(0) < reach || vt.shape(1) < reach)
        throw std::runtime_error("td_all must cover the segments support_seg uses");
    const double* td = td_all.data();
    // Row length of td_all, which may exceed the reach.
    const int64_t ld = vt.shape(1);
    return dense_combine<D, COMPLEX_EPS>(
        reinterpret_cast<const double*>(J.data()), N_i, N_j, support_seg, polys, omega, eps_, mu_, cancel_flag,
        c_re, c_im,
        [td, ld](BsplinePairTerms& z, int64_t sm, int64_t sn, const BsplineWingSums& s) {
            // Real tangent-dot weight of wing pair (sm, sn).
            bspline_add_wing(z, td[sm * ld + sn], s);
        },
        [td, ld](BsplinePairTerms2& z, int64_t sm, int64_t sn, int64_t sn1, const BsplineWingSums2& s) {
            // Weights of sources n and n + 1 for the paired store.
            bspline_add_wing2(z, td[sm * ld + sn], td[sm * ld + sn1], s);
        });
}

template <int D, bool COMPLEX_EPS>
py::array_t<cplx> assemble_Z_bspline_weighted_kernel(const zarr& J, const iarr& support_seg, const darr& polys,
                                                     const zarr& wA_all, const zarr& wPhi_all, double omega,
                                                     double eps_, double mu_, uintptr_t cancel_flag, double c_re,
                                                     double c_im) {
    auto vJ = J.unchecked<4>();
    auto vs = support_seg.unchecked<2>();
    auto vp = polys.unchecked<3>();
    auto va = wA_all.unchecked<2>();
    auto vf = wPhi_all.unchecked<2>();
    check_basis_tables<D>(vs, vp);
    if (vJ.shape(0) != D + 1 || vJ.shape(1) != D + 1) throw std::runtime_error("J.shape(0:2) must be (D+1, D+1)");
    // The two tables share one index, so their shapes must match exactly.
    if (va.shape(0) != vf.shape(0) || va.shape(1) != vf.shape(1))
        throw std::runtime_error("wA_all / wPhi_all shape mismatch");
    const int64_t N_i = vJ.shape(2), N_j = vJ.shape(3);
    check_index_range(support_seg.data(), static_cast<size_t>(vs.shape(0)) * (D + 1), std::min(N_i, N_j),
                      "support_seg holds an index outside J's segment range");
    const int64_t reach = index_reach(support_seg.data(), static_cast<size_t>(vs.shape(0)) * (D + 1));
    if (va.shape(0) < reach || va.shape(1) < reach)
        throw std::runtime_error("wA_all / wPhi_all must cover the segments support_seg uses");
    // Complex tables are viewed as interleaved doubles, real part at an even offset.
    const double* wa = reinterpret_cast<const double*>(wA_all.data());
    const double* wp = reinterpret_cast<const double*>(wPhi_all.data());
    const int64_t ld = va.shape(1);
    return dense_combine<D, COMPLEX_EPS>(
        reinterpret_cast<const double*>(J.data()), N_i, N_j, support_seg, polys, omega, eps_, mu_, cancel_flag,
        c_re, c_im,
        [wa, wp, ld](BsplinePairTerms& z, int64_t sm, int64_t sn, const BsplineWingSums& s) {
            const int64_t o = 2 * (sm * ld + sn);
            // Complex A and charge weights, passed as real and imaginary parts.
            bspline_add_wing(z, wa[o], wa[o + 1], wp[o], wp[o + 1], s);
        },
        [wa, wp, ld](BsplinePairTerms2& z, int64_t sm, int64_t sn, int64_t sn1, const BsplineWingSums2& s) {
            const int64_t o = 2 * (sm * ld + sn), o1 = 2 * (sm * ld + sn1);
            // _mm256_loadu2_m128d takes the high address first, so source n's weight fills the low
            // half and n + 1's the high half, matching the paired store.
            bspline_add_wing2(z, _mm256_loadu2_m128d(wa + o1, wa + o), _mm256_loadu2_m128d(wp + o1, wp + o), s);
        });
}

template <int D>
py::array_t<cplx> assemble_Z_bspline_swept_kernel(const zarr& J, const iarr& support_seg, const darr& polys,
                                                  const darr& tangents_row, const darr& tangents_col,
                                                  const darr& omega_array, double eps_, double mu_) {
    constexpr int NM = D + 1;
    auto vJ = J.unchecked<5>();
    auto vs = support_seg.unchecked<2>();
    auto vp = polys.unchecked<3>();
    auto vr = tangents_row.unchecked<2>();
    auto vc = tangents_col.unchecked<2>();
    auto vo = omega_array.unchecked<1>();
    // Wavenumber count from J's first axis. The basis count from support_seg.
    const int64_t n_k = vJ.shape(0), nb = vs.shape(0);
    if (vs.shape(1) != D + 1) throw std::runtime_error("support_seg.shape(1) must equal D+1");
    if (vJ.shape(1) != D + 1 || vJ.shape(2) != D + 1) throw std::runtime_error("J.shape(1:3) must be (D+1, D+1)");
    // One angular frequency per slice of J.
    if (vo.shape(0) != n_k) throw std::runtime_error("omega_array length must match J.shape(0)");
    if (vr.shape(1) != 3 || vc.shape(1) != 3)
        throw std::runtime_error("tangents_row / tangents_col shape must be (n_segs, 3)");
    const int64_t N_i = vJ.shape(3), N_j = vJ.shape(4);
    // Tangent tables must reach J's segment extents. With support indices below both extents,
    // every tangent row read lies inside its table.
    if (vr.shape(0) < N_i || vc.shape(0) < N_j)
        throw std::runtime_error("tangents_row / tangents_col must cover J's segment range");
    // With support_seg inside J's range the cover test above keeps every
    // tangent row read inside its table.
    check_basis_tables<D>(vs, vp);
    check_index_range(support_seg.data(), static_cast<size_t>(nb) * NM, std::min(N_i, N_j),
                      "support_seg holds an index outside J's segment range");

    auto Z = new_array<cplx>({n_k, nb, nb});
    cplx* zo = Z.mutable_data();
    const int64_t* sup = support_seg.data();
    const double* pol = polys.data();
    const double* Jd = reinterpret_cast<const double*>(J.data());
    const double* tr = tangents_row.data();
    const double* tc = tangents_col.data();
    const double* om = omega_array.data();
    // Doubles between (p, q) planes, then between wavenumber slices.
    const std::ptrdiff_t plane = 2 * N_i * N_j;
    const std::ptrdiff_t slice = plane * NM * NM;
    {
        py::gil_scoped_release nogil;
        // One item per basis pair. Each item walks every wavenumber, so no two threads write one
        // cell.
        const int64_t n_items = nb * nb;
#pragma omp parallel for schedule(static)
        for (int64_t it = 0; it < n_items; ++it) {
            const int64_t m = it / nb, n = it % nb;
            for (int64_t kk = 0; kk < n_k; ++kk) {
                // Per-slice constants. omega_array[kk] = 0 makes the charge term non-finite.
                const double omega_mu = om[kk] * mu_;
                const double inv_omega_eps = 1.0 / (om[kk] * eps_);
                const double* Jk = Jd + kk * slice;
                const BsplinePairTerms z = bspline_galerkin_pair<D>(
                    sup + m * NM, sup + n * NM, pol + m * NM * NM, pol + n * NM * NM,
                    [&](BsplinePairTerms& acc, int, int, int64_t sm, int64_t sn, const double* pa,
                        const double* pb) {
                        const double* mom = Jk + 2 * (sm * N_j + sn);
                        // Each wing's tangent dot is formed from two rows, with no (N, N) table.
                        bspline_add_wing(acc, tangent_dot(tr, sm, tc, sn),
                                         bspline_wing_sums<D>(pa, pb, mom, mom + 1, plane));
                    });
                // Cell (kk, m, n) of the (n_k, nb, nb) result.
                zo[(kk * nb + m) * nb + n] = bspline_store_real(omega_mu, inv_omega_eps, z);
            }
        }
    }
    return Z;
}

py::array_t<cplx> assemble_Z_bspline(const zarr& J, const iarr& support_seg, const darr& polys, const darr& td_all,
                                     double omega, double eps_, double mu_, int max_d, uintptr_t cancel_flag) {
    if (max_d == 1)
        return assemble_Z_bspline_kernel<1, false>(J, support_seg, polys, td_all, omega, eps_, mu_, cancel_flag,
                                                   0.0, 0.0);
    if (max_d == 2)
        return assemble_Z_bspline_kernel<2, false>(J, support_seg, polys, td_all, omega, eps_, mu_, cancel_flag,
                                                   0.0, 0.0);
    bad_assembly_degree("assemble_Z_bspline");
}

py::array_t<cplx> assemble_Z_bspline_cplx_eps(const zarr& J, const iarr& support_seg, const darr& polys,
                                              const darr& td_all, double omega, cplx eps_, double mu_, int max_d,
                                              uintptr_t cancel_flag) {
    // The complex permittivity reaches the kernels only through c from bspline_charge_factor. eps_
    // is passed as 1.0.
    const cplx c = bspline_charge_factor(omega, eps_);
    if (max_d == 1)
        return assemble_Z_bspline_kernel<1, true>(J, support_seg, polys, td_all, omega, 1.0, mu_, cancel_flag,
                                                  c.real(), c.imag());
    if (max_d == 2)
        return assemble_Z_bspline_kernel<2, true>(J, support_seg, polys, td_all, omega, 1.0, mu_, cancel_flag,
                                                  c.real(), c.imag());
    bad_assembly_degree("assemble_Z_bspline_cplx_eps");
}

py::array_t<cplx> assemble_Z_bspline_weighted(const zarr& J, const iarr& support_seg, const darr& polys,
                                              const zarr& wA_all, const zarr& wPhi_all, double omega, double eps_,
                                              double mu_, int max_d, uintptr_t cancel_flag) {
    if (max_d == 1)
        return assemble_Z_bspline_weighted_kernel<1, false>(J, support_seg, polys, wA_all, wPhi_all, omega, eps_,
                                                            mu_, cancel_flag, 0.0, 0.0);
    if (max_d == 2)
        return assemble_Z_bspline_weighted_kernel<2, false>(J, support_seg, polys, wA_all, wPhi_all, omega, eps_,
                                                            mu_, cancel_flag, 0.0, 0.0);
    bad_assembly_degree("assemble_Z_bspline_weighted");
}

py::array_t<cplx> assemble_Z_bspline_weighted_cplx_eps(const zarr& J, const iarr& support_seg, const darr& polys,
                                                       const zarr& wA_all, const zarr& wPhi_all, double omega,
                                                       cplx eps_, double mu_, int max_d, uintptr_t cancel_flag) {
    // Same split as the unweighted in-medium entry: c carries the complex permittivity.
    const cplx c = bspline_charge_factor(omega, eps_);
    if (max_d == 1)
        return assemble_Z_bspline_weighted_kernel<1, true>(J, support_seg, polys, wA_all, wPhi_all, omega, 1.0,
                                                           mu_, cancel_flag, c.real(), c.imag());
    if (max_d == 2)
        return assemble_Z_bspline_weighted_kernel<2, true>(J, support_seg, polys, wA_all, wPhi_all, omega, 1.0,
                                                           mu_, cancel_flag, c.real(), c.imag());
    bad_assembly_degree("assemble_Z_bspline_weighted_cplx_eps");
}

py::array_t<cplx> assemble_Z_bspline_swept(const zarr& J, const iarr& support_seg, const darr& polys,
                                           const darr& tangents_row, const darr& tangents_col,
                                           const darr& omega_array, double eps_, double mu_, int max_d) {
    if (max_d == 1)
        return assemble_Z_bspline_swept_kernel<1>(J, support_seg, polys, tangents_row, tangents_col, omega_array,
                                                  eps_, mu_);
    if (max_d == 2)
        return assemble_Z_bspline_swept_kernel<2>(J, support_seg, polys, tangents_row, tangents_col, omega_array,
                                                  eps_, mu_);
    bad_assembly_degree("assemble_Z_bspline_swept");
}

}  // namespace

// (end of section)

// ---------------------------------------------------------------------------
// Windowed Z accumulators.

namespace {

// The caller's Z of a windowed accumulation.  A complex128 ndarray is used
// as it is, whatever its strides; anything else is converted so that the
// shape checks still run, and refused afterwards: additions into a temporary
// copy would be lost while the call reported success.
struct WindowZ {
    // Z as seen by the kernels. It may be a converted copy until native has been checked.
    py::array_t<cplx, py::array::forcecast> arr;
    // True only when Z was already a complex128 ndarray, the one case whose additions land in the
    // caller's memory.
    bool native = false;
};

WindowZ window_z(const py::object& Z) {
    WindowZ w;
    // Tested before conversion, because after ensure a converted copy looks native.
    w.native = py::isinstance<py::array_t<cplx>>(Z);
    w.arr = py::array_t<cplx, py::array::forcecast>::ensure(Z);
    // ensure yields a null handle when Z cannot be converted at all.
    if (!w.arr) throw py::type_error("Z must be a complex128 array");
    return w;
}

// Degree of a windowed entry from the low 32 bits of support_seg.shape(1).
int window_degree(const iarr& support_seg, const char* fn) {
    // Two columns mean D = 1 and three mean D = 2. Any other width is refused.
    const int32_t k = static_cast<int32_t>(static_cast<uint32_t>(support_seg.shape(1)));
    if (k == 2) return 1;
    if (k == 3) return 2;
    bad_assembly_degree(fn);
}

// i1 - i0, or -1 when the difference does not fit (then no extent matches).
int64_t window_extent(int64_t lo, int64_t hi) {
    int64_t d;
    // Overflow returns -1, an extent no array shape can have, so the shape test then fails.
    if (__builtin_sub_overflow(hi, lo, &d)) return -1;
    return d;
}

// Refuses repeated entries of an index list already known to lie in
// [0, n_basis): two items on one cell of Z would race.
void check_index_unique(const int64_t* idx, size_t n, int64_t n_basis, const char* msg) {
    // One byte per basis. Every index must already be known to lie in [0, n_basis).
    std::vector<unsigned char> seen(static_cast<size_t>(n_basis), 0);
    for (size_t i = 0; i < n; ++i) {
        if (seen[static_cast<size_t>(idx[i])]) throw std::runtime_error(msg);
        seen[static_cast<size_t>(idx[i])] = 1;
    }
}

// The cells a windowed call writes, and its own copies of the index lists:
// with the lock released another thread, or the call's own additions when a
// list shares memory with Z, could otherwise change the indices under it.
struct WindowCells {
    // Byte address of Z[0, 0].
    char* base;
    py::ssize_t s0, s1;  // byte strides of Z
    // Copies of m_idx and n_idx, taken after validation and read by the worker threads.
    std::vector<int64_t> mi, ni;
};

// The bytes of one input array, for the test against Z's written cells.
struct InputBytes {
    // Name reported in the refusal message.
    const char* name;
    // Input whose byte range is tested against Z's written cells.
    const py::array* arr;
};

// Refuses a Z view whose listed cells share memory (zero or overlapping
// strides, as as_strided can make): two items would race on one cell.  A
// layout whose strides keep every cell apart passes at once; any other is
// checked exactly on the cells the call writes.
void check_cells_apart(py::ssize_t s0, py::ssize_t s1, int64_t n_basis, const int64_t* mi, size_t n_m,
                       const int64_t* ni, size_t n_n) {
    // One complex cell, 16 bytes.
    constexpr py::ssize_t CELL = static_cast<py::ssize_t>(sizeof(cplx));
    // An empty list means no cells are written, so nothing can overlap.
    if (n_m == 0 || n_n == 0) return;
    // Absolute strides, ordered so that a <= b.
    py::ssize_t a = s0 < 0 ? -s0 : s0, b = s1 < 0 ? -s1 : s1;
    if (a > b) std::swap(a, b);
    // rows along the smaller stride never reach the next step of the larger
    if (n_basis <= 1 || (a >= CELL && b >= a * n_basis)) return;
    std::vector<py::ssize_t> off;
    off.reserve(n_m * n_n);
    for (size_t x = 0; x < n_m; ++x)
        for (size_t y = 0; y < n_n; ++y) off.push_back(mi[x] * s0 + ni[y] * s1);
    std::sort(off.begin(), off.end());
    // After sorting, any two cells less than 16 bytes apart overlap.
    for (size_t x = 1; x < off.size(); ++x)
        if (off[x] - off[x - 1] < CELL) throw std::runtime_error("Z cells overlap in memory");
}

// Refuses an input whose bytes overlap a cell the call writes: items would
// read values that other items have already updated, so the result would
// depend on the thread count (and an index list on its own additions).
// Exact on the written cells, so an input that only shares Z's unlisted
// cells or the gaps of a strided Z is accepted.
void check_inputs_apart(const WindowCells& c, std::initializer_list<InputBytes> inputs) {
    // Z cells are 16 bytes.
    constexpr int64_t CELL = static_cast<int64_t>(sizeof(cplx));
    if (c.mi.empty() || c.ni.empty()) return;
    std::vector<int64_t> cols(c.ni.size());
    // Column byte offsets, sorted for the search in each row.
    for (size_t y = 0; y < c.ni.size(); ++y) cols[y] = c.ni[y] * c.s1;
    std::sort(cols.begin(), cols.end());
    // Extreme row offsets. Negative strides can make either end the first row.
    int64_t row_lo = INT64_MAX, row_hi = INT64_MIN;
    for (int64_t m : c.mi) {
        row_lo = std::min(row_lo, m * c.s0);
        row_hi = std::max(row_hi, m * c.s0);
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(c.base);
    for (const InputBytes& in : inputs) {
        const auto nbytes = static_cast<int64_t>(in.arr->nbytes());
        // An empty input holds no bytes to overlap.
        if (nbytes == 0) continue;
        // Input start relative to Z's base. The unsigned difference, cast to signed, is negative
        // for inputs below Z.
        const int64_t lo = static_cast<int64_t>(reinterpret_cast<uintptr_t>(in.arr->data()) - base);
        const int64_t hi = lo + nbytes;
        // Quick pass: the whole input ends before the lowest cell or starts after the end of the
        // highest.
        if (hi <= row_lo + cols.front() || lo >= row_hi + cols.back() + CELL) continue;
        for (int64_t m : c.mi) {
            const int64_t r = m * c.s0;
            // first cell of this row that ends after lo; it overlaps if it starts before hi
            auto it = std::upper_bound(cols.begin(), cols.end(), lo - CELL - r);
            if (it != cols.end() && r + *it < hi)
                throw std::runtime_error(std::string(in.name) +
                                         " shares memory with the cells of Z that the call updates");
        }
    }
}

// Shape tests shared by the four accumulators: support_seg, polys, J_chunk.
template <int D, class SupView, class PolyView, class JView>
void check_window_tables(const SupView& vs, const PolyView& vp, const JView& vJ, int64_t i0, int64_t i1, int64_t j0,
                         int64_t j1) {
    // support_seg and polys first, then J_chunk against the window.
    check_basis_tables<D>(vs, vp);
    // An overflowing window extent yields -1, so it never matches a shape.
    if (vJ.shape(0) != D + 1 || vJ.shape(1) != D + 1 || vJ.shape(2) != window_extent(i0, i1) ||
        vJ.shape(3) != window_extent(j0, j1))
        throw std::runtime_error("J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)");
}

// Z's shape, rank and writeability; then the checks that keep the additions
// in the caller's own Z, inside the caller's arrays and free of races.
WindowCells check_window_targets(WindowZ& Z, int64_t n_basis, int64_t i0, int64_t i1, int64_t j0, int64_t j1,
                                 const iarr& m_idx, const iarr& n_idx, std::initializer_list<InputBytes> inputs) {
    // Shape tests run on the converted array too, so a non-native Z still reports its shape errors
    // first.
    if (Z.arr.shape(0) != n_basis) throw std::runtime_error("Z.shape must be (n_basis, n_basis)");
    if (Z.arr.shape(1) != n_basis) throw std::runtime_error("Z.shape must be (n_basis, n_basis)");
    // Refuses a read-only Z. The view itself is discarded.
    Z.arr.mutable_unchecked<2>();
    // A converted copy would take the additions and then be thrown away, so it is refused here.
    if (!Z.native) throw py::type_error("Z must be a complex128 array");
    // The window bounds are only tested for sign here. Their extents were tested against J_chunk.
    if (i0 < 0 || i1 < 0 || j0 < 0 || j1 < 0) throw std::runtime_error("i0, i1, j0, j1 must not be negative");
    const size_t n_m = static_cast<size_t>(m_idx.shape(0)), n_n = static_cast<size_t>(n_idx.shape(0));
    // Range before uniqueness, so the seen table can be indexed directly.
    check_index_range(m_idx.data(), n_m, n_basis, "m_idx holds an index outside [0, n_basis)");
    check_index_unique(m_idx.data(), n_m, n_basis, "m_idx holds a repeated index");
    check_index_range(n_idx.data(), n_n, n_basis, "n_idx holds an index outside [0, n_basis)");
    check_index_unique(n_idx.data(), n_n, n_basis, "n_idx holds a repeated index");
    // Checked on the caller's strides before any cell is written.
    check_cells_apart(Z.arr.strides(0), Z.arr.strides(1), n_basis, m_idx.data(), n_m, n_idx.data(), n_n);
    WindowCells c{reinterpret_cast<char*>(Z.arr.mutable_data()), Z.arr.strides(0), Z.arr.strides(1),
                  std::vector<int64_t>(m_idx.data(), m_idx.data() + n_m),
                  std::vector<int64_t>(n_idx.data(), n_idx.data() + n_n)};
    // Inputs are tested against the copied index lists, the ones the threads will use.
    check_inputs_apart(c, inputs);
    return c;
}

// One parallel region over the n_m x n_n listed basis pairs, ni fastest.
// add_wing(z, i, j, sm, sn, sums) applies the variant's weights of a wing
// pair inside the window (i, j window-relative); finish(zc) turns the
// combined value into the addition.
template <int D, bool COMPLEX_EPS, class AddWing, class Finish>
void window_accumulate(const zarr& J_chunk, const iarr& support_seg, const darr& polys, int64_t i0, int64_t i1,
                       int64_t j0, int64_t j1, double omega,
                       double eps_, double mu_, const WindowCells& cells, uintptr_t cancel_flag, double c_re,
                       double c_im, AddWing add_wing, Finish finish) {
    // NM wings per basis and NM powers per wing.
    constexpr int NM = D + 1;
    const int64_t* sup = support_seg.data();
    const double* pol = polys.data();
    const double* Jd = reinterpret_cast<const double*>(J_chunk.data());
    const int64_t* mi_p = cells.mi.data();
    const int64_t* ni_p = cells.ni.data();
    // Source width of the window, the row length of J_chunk's planes.
    const int64_t wj = j1 - j0;
    // Doubles between (p, q) planes of the window.
    const std::ptrdiff_t plane = 2 * (i1 - i0) * wj;
    const auto n_m = static_cast<int64_t>(cells.mi.size()), n_n = static_cast<int64_t>(cells.ni.size());
    // The GIL stays released for the rest of the function, including the final raise, which
    // unwinds through this guard.
    py::gil_scoped_release nogil;
    const double omega_mu = omega * mu_;
    const double inv_omega_eps = 1.0 / (omega * eps_);
    volatile const int32_t* tolvex_cancel = cancel_ptr(cancel_flag);
    std::atomic<bool> tolvex_aborted{false};
    // One item per listed basis pair. The lists hold no repeats, so each item owns one cell.
    const int64_t n_items = n_m * n_n;
#pragma omp parallel for schedule(static)
    for (int64_t it = 0; it < n_items; ++it) {
        if (cancel_skip(tolvex_cancel, tolvex_aborted)) continue;
        // n_idx runs fastest, so consecutive items of a row differ in the column.
        const int64_t m = mi_p[it / n_n], n = ni_p[it % n_n];
        const BsplinePairTerms z = bspline_galerkin_pair<D>(
            sup + m * NM, sup + n * NM, pol + m * NM * NM, pol + n * NM * NM,
            [&](BsplinePairTerms& acc, int, int, int64_t sm, int64_t sn, const double* pa, const double* pb) {
                // Wings with a segment outside the window add nothing. Example: i0 = 10, i1 = 20
                // drops sm = 25 and keeps sm = 12 as window row 2.
                if (sm < i0 || sm >= i1 || sn < j0 || sn >= j1) return;
                const int64_t i = sm - i0, j = sn - j0;
                const double* mom = Jd + 2 * (i * wj + j);
                add_wing(acc, i, j, sm, sn, bspline_wing_sums<D>(pa, pb, mom, mom + 1, plane));
            });
        // finish applies the variant's scale, which is identity for the tangent-weighted entries.
        const cplx add = finish(bspline_store<COMPLEX_EPS>(omega_mu, inv_omega_eps, c_re, c_im, z));
        // Strides need not be multiples of 16 (or even 8): byte copies.
        char* cell = cells.base + m * cells.s0 + n * cells.s1;
        double v[2];
        // Unaligned read, add and write. Each cell belongs to exactly one item, so no atomic is
        // needed.
        std::memcpy(v, cell, sizeof v);
        v[0] += add.real();
        v[1] += add.imag();
        std::memcpy(cell, v, sizeof v);
    }
    throw_if_aborted(tolvex_aborted);
}

template <int D, bool COMPLEX_EPS>
void assemble_Z_bspline_windowed_kernel(const zarr& J_chunk, const iarr& support_seg, const darr& polys,
                                        const darr& tangents, const iarr& m_idx, const iarr& n_idx, int64_t i0,
                                        int64_t i1, int64_t j0, int64_t j1, double omega, double eps_, double mu_,
                                        WindowZ& Z, uintptr_t cancel_flag, double c_re, double c_im) {
    auto vJ = J_chunk.unchecked<4>();
    auto vs = support_seg.unchecked<2>();
    auto vp = polys.unchecked<3>();
    auto vt = tangents.unchecked<2>();
    // Rank checks of the index lists. The views are discarded.
    m_idx.unchecked<1>();
    n_idx.unchecked<1>();
    check_window_tables<D>(vs, vp, vJ, i0, i1, j0, j1);
    if (vt.shape(1) != 3) throw std::runtime_error("tangents.shape must be (n_segs, 3)");
    // Wing segments inside the window lie below i1 or j1, so tangents must reach the larger of the
    // two.
    if (vt.shape(0) < std::max(i1, j1))
        throw std::runtime_error("tangents.shape(0) must cover the window's segment range");
    // Every input the threads read is listed here, so none may share bytes with the cells being
    // updated.
    const WindowCells cells =
        check_window_targets(Z, vs.shape(0), i0, i1, j0, j1, m_idx, n_idx,
                             {{"J_chunk", &J_chunk}, {"support_seg", &support_seg}, {"polys", &polys},
                              {"tangents", &tangents}, {"m_idx", &m_idx}, {"n_idx", &n_idx}});
    const double* tan = tangents.data();
    window_accumulate<D, COMPLEX_EPS>(
        J_chunk, support_seg, polys, i0, i1, j0, j1, omega, eps_, mu_, cells, cancel_flag, c_re, c_im,
        [tan](BsplinePairTerms& z, int64_t, int64_t, int64_t sm, int64_t sn, const BsplineWingSums& s) {
            // A wing pair's A weight is the dot of its two global tangent rows.
            bspline_add_wing(z, tangent_dot(tan, sm, tan, sn), s);
        },
        [](cplx zc) { return zc; });
}

template <int D, bool COMPLEX_EPS>
void assemble_Z_bspline_weighted_windowed_kernel(const zarr& J_chunk, const iarr& support_seg, const darr& polys,
                                                 const zarr& wA_win, const zarr& wPhi_win, const iarr& m_idx,
                                                 const iarr& n_idx, int64_t i0, int64_t i1, int64_t j0, int64_t j1,
                                                 double omega, double eps_, double mu_, cplx scale, WindowZ& Z,
                                                 uintptr_t cancel_flag, double c_re, double c_im) {
    auto vJ = J_chunk.unchecked<4>();
    auto vs = support_seg.unchecked<2>();
    auto vp = polys.unchecked<3>();
    auto va = wA_win.unchecked<2>();
    auto vf = wPhi_win.unchecked<2>();
    m_idx.unchecked<1>();
    n_idx.unchecked<1>();
    check_window_tables<D>(vs, vp, vJ, i0, i1, j0, j1);
    // Window extents, -1 on overflow, which matches no weight shape.
    const int64_t wi = window_extent(i0, i1), wj = window_extent(j0, j1);
    if (va.shape(0) != wi || va.shape(1) != wj) throw std::runtime_error("wA_win.shape must be (i1-i0, j1-j0)");
    if (vf.shape(0) != wi || vf.shape(1) != wj) throw std::runtime_error("wPhi_win.shape must be (i1-i0, j1-j0)");
    const WindowCells cells =
        check_window_targets(Z, vs.shape(0), i0, i1, j0, j1, m_idx, n_idx,
                             {{"J_chunk", &J_chunk}, {"support_seg", &support_seg}, {"polys", &polys},
                              {"wA_win", &wA_win}, {"wPhi_win", &wPhi_win}, {"m_idx", &m_idx}, {"n_idx", &n_idx}});
    const cplx* wa = wA_win.data();
    const cplx* wp = wPhi_win.data();
    window_accumulate<D, COMPLEX_EPS>(
        J_chunk, support_seg, polys, i0, i1, j0, j1, omega, eps_, mu_, cells, cancel_flag, c_re, c_im,
        [wa, wp, wj](BsplinePairTerms& z, int64_t i, int64_t j, int64_t, int64_t, const BsplineWingSums& s) {
            // Window-relative (i, j) index the complex weights.
            bspline_add_wing_platform(z, wa[i * wj + j], wp[i * wj + j], s);
        },
        [scale](cplx zc) { return bspline_cmul_platform(scale, zc); });
}

void assemble_Z_bspline_windowed(const zarr& J_chunk, const iarr& support_seg, const darr& polys,
                                 const darr& tangents, const iarr& m_idx, const iarr& n_idx, int64_t i0, int64_t i1,
                                 int64_t j0, int64_t j1, double omega, double eps_, double mu_, const py::object& Z,
                                 uintptr_t cancel_flag) {
    // Z is resolved first, so an unconvertible Z raises a TypeError before the degree test.
    WindowZ z = window_z(Z);
    if (window_degree(support_seg, "assemble_Z_bspline_windowed") == 1)
        assemble_Z_bspline_windowed_kernel<1, false>(J_chunk, support_seg, polys, tangents, m_idx, n_idx, i0, i1, j0,
                                                     j1, omega, eps_, mu_, z, cancel_flag, 0.0, 0.0);
    else
        assemble_Z_bspline_windowed_kernel<2, false>(J_chunk, support_seg, polys, tangents, m_idx, n_idx, i0, i1, j0,
                                                     j1, omega, eps_, mu_, z, cancel_flag, 0.0, 0.0);
}

void assemble_Z_bspline_windowed_cplx_eps(const zarr& J_chunk, const iarr& support_seg, const darr& polys,
                                          const darr& tangents, const iarr& m_idx, const iarr& n_idx, int64_t i0,
                                          int64_t i1, int64_t j0, int64_t j1, double omega, cplx eps, double mu,
                                          const py::object& Z, uintptr_t cancel_flag) {
    WindowZ z = window_z(Z);
    // As in the dense entries, the complex permittivity travels only in c.
    const cplx c = bspline_charge_factor(omega, eps);
    if (window_degree(support_seg, "assemble_Z_bspline_windowed_cplx_eps") == 1)
        assemble_Z_bspline_windowed_kernel<1, true>(J_chunk, support_seg, polys, tangents, m_idx, n_idx, i0, i1, j0,
                                                    j1, omega, 1.0, mu, z, cancel_flag, c.real(), c.imag());
    else
        assemble_Z_bspline_windowed_kernel<2, true>(J_chunk, support_seg, polys, tangents, m_idx, n_idx, i0, i1, j0,
                                                    j1, omega, 1.0, mu, z, cancel_flag, c.real(), c.imag());
}

void assemble_Z_bspline_weighted_windowed(const zarr& J_chunk, const iarr& support_seg, const darr& polys,
                                          const zarr& wA_win, const zarr& wPhi_win, const iarr& m_idx,
                                          const iarr& n_idx, int64_t i0, int64_t i1, int64_t j0, int64_t j1,
                                          double omega, double eps_, double mu_, cplx scale, const py::object& Z,
                                          uintptr_t cancel_flag) {
    WindowZ z = window_z(Z);
    if (window_degree(support_seg, "assemble_Z_bspline_weighted_windowed") == 1)
        assemble_Z_bspline_weighted_windowed_kernel<1, false>(J_chunk, support_seg, polys, wA_win, wPhi_win, m_idx,
                                                              n_idx, i0, i1, j0, j1, omega, eps_, mu_, scale, z,
                                                              cancel_flag, 0.0, 0.0);
    else
        assemble_Z_bspline_weighted_windowed_kernel<2, false>(J_chunk, support_seg, polys, wA_win, wPhi_win, m_idx,
                                                              n_idx, i0, i1, j0, j1, omega, eps_, mu_, scale, z,
                                                              cancel_flag, 0.0, 0.0);
}

void assemble_Z_bspline_weighted_windowed_cplx_eps(const zarr& J_chunk, const iarr& support_seg, const darr& polys,
                                                   const zarr& wA_win, const zarr& wPhi_win, const iarr& m_idx,
                                                   const iarr& n_idx, int64_t i0, int64_t i1, int64_t j0, int64_t j1,
                                                   double omega, cplx eps, double mu, cplx scale,
                                                   const py::object& Z, uintptr_t cancel_flag) {
    WindowZ z = window_z(Z);
    const cplx c = bspline_charge_factor(omega, eps);
    if (window_degree(support_seg, "assemble_Z_bspline_weighted_windowed_cplx_eps") == 1)
        assemble_Z_bspline_weighted_windowed_kernel<1, true>(J_chunk, support_seg, polys, wA_win, wPhi_win, m_idx,
                                                             n_idx, i0, i1, j0, j1, omega, 1.0, mu, scale, z,
                                                             cancel_flag, c.real(), c.imag());
    else
        assemble_Z_bspline_weighted_windowed_kernel<2, true>(J_chunk, support_seg, polys, wA_win, wPhi_win, m_idx,
                                                             n_idx, i0, i1, j0, j1, omega, 1.0, mu, scale, z,
                                                             cancel_flag, c.real(), c.imag());
}

}  // namespace

// (end of section)

// ---------------------------------------------------------------------------
// Junction enrichment blocks.

#include <omp.h>

namespace {

// Value and u-derivative of sum_p c[p] u^p by Horner's scheme from the top
// coefficient down (the derivative starts at d c[d]).  No coefficients is
// the zero polynomial.
inline void enrich_horner(const double* c, size_t n, double u, double& val, double& dval) {
    if (n == 0) {
        val = dval = 0.0;
        return;
    }
    const size_t d = n - 1;
    // Starts at the top coefficient, with the derivative starting at d * c[d].
    double v = c[d], dv = static_cast<double>(d) * c[d];
    // Example: c = {1, 2, 3} at u = 2 gives v = 3, then 3*2 + 2 = 8, then 8*2 + 1 = 17 = 1 + 4 +
    // 12.
    for (size_t p = d; p-- > 0;) v = v * u + c[p];
    // Same example: dv = 6, then 6*2 + 1*2 = 14 = 2 + 6u. With d = 0 the loop does not run, and dv
    // = 0.
    for (size_t p = d; p-- > 1;) dv = dv * u + static_cast<double>(p) * c[p];
    val = v;
    dval = dv;
}

// Node set of one segment under the rule: positions and the two weighted
// value factors (w v) and (w v') of every node.
struct EnrichPoints {
    // Node positions, three doubles per node.
    const double* pos;
    // Weight times value at each node, the A-term factor.
    const double* wv;
    // Weight times u-derivative at each node, the charge-term factor.
    const double* wdv;
};

// Adds the pair integral of observer point q of `obs` against every source
// point of `src`, in source order, onto sums (real and imaginary parts of IA
// and IPhi).  G for up to 64 sources at a time by the shared tile steps.
inline void enrich_row(BsplineTile<1>& tl, const EnrichPoints& obs, size_t q, const EnrichPoints& src,
                       size_t n_qp, double a_squared, double k, BsplineWingSums& sums) {
    // Observer node q's position and its two weighted factors.
    const double* xq = obs.pos + 3 * q;
    const double a = obs.wv[q], ad = obs.wdv[q];
    // Source nodes are taken in tiles of up to BSPLINE_QR_TILE, in order.
    for (size_t base = 0; base < n_qp; base += BSPLINE_QR_TILE) {
        const size_t m = bspline_tile_size(base, n_qp);
        for (size_t s = 0; s < m; ++s) {
            const double* xr = src.pos + 3 * (base + s);
            const double dx = xq[0] - xr[0], dy = xq[1] - xr[1], dz = xq[2] - xr[2];
            // Distance regularised by a_squared, as in the off-edge moments.
            tl.R[s] = std::sqrt(dx * dx + dy * dy + dz * dz + a_squared);
        }
        tile_sincos(tl, k, m);
        // Kernel values of the tile from R and the sines, at degree 1 with a real wavenumber.
        tile_kernel<1, false>(tl, m, 0.0);
        for (size_t s = 0; s < m; ++s) {
            // A-term and charge-term products of the two weighted factors.
            const double fA = a * src.wv[base + s], fP = ad * src.wdv[base + s];
            sums.iA_re += fA * tl.G_re[s];
            sums.iA_im += fA * tl.G_im[s];
            sums.iPhi_re += fP * tl.G_re[s];
            sums.iPhi_im += fP * tl.G_im[s];
        }
    }
}

// Entry of one point-set pair by the real-permittivity store rule, zA = td IA.
inline cplx enrich_entry(double omega_mu, double inv_omega_eps, double td, const BsplineWingSums& s) {
    BsplinePairTerms z;
    // Real tangent-dot weight on the A term, unit weight on the charge term.
    bspline_add_wing(z, td, s);
    return bspline_store_real(omega_mu, inv_omega_eps, z);
}

// Refuses a segment index list with a negative entry and returns the largest
// entry (-1 for none).  Only the wings that take part are looked at.
int64_t enrich_max_index(const int64_t* idx, size_t n, const char* msg) {
    // -1 when the list is empty, so every coverage test below passes.
    int64_t hi = -1;
    for (size_t i = 0; i < n; ++i) {
        if (idx[i] < 0) throw std::runtime_error(msg);
        hi = std::max(hi, idx[i]);
    }
    return hi;
}

py::tuple assemble_Z_enrich(const iarr& spec_seg, const iarr& spec_origin, const darr& seg_l, const darr& seg_r,
                            const darr& h_per_seg, const darr& tangents, const iarr& supp_seg_poly,
                            const darr& polys_poly, double a_squared, double k, double omega, double eps_,
                            double mu_, const darr& gl_t01, const darr& gl_w01, const darr& proj_coeffs) {
    auto v_spec = spec_seg.unchecked<1>();
    auto v_orig = spec_origin.unchecked<1>();
    auto v_l = seg_l.unchecked<2>();
    auto v_r = seg_r.unchecked<2>();
    auto v_h = h_per_seg.unchecked<1>();
    // Tested before unchecked<2>, so a one-dimensional tangents array raises on shape(1) first.
    if (tangents.shape(1) != 3) throw std::runtime_error("tangents.shape must be (n_segs, 3)");
    auto v_tan = tangents.unchecked<2>();
    auto v_sup = supp_seg_poly.unchecked<2>();
    auto v_pol = polys_poly.unchecked<3>();
    auto v_t = gl_t01.unchecked<1>();
    auto v_w = gl_w01.unchecked<1>();
    auto v_pc = proj_coeffs.unchecked<1>();
    const size_t n_enrich = static_cast<size_t>(v_spec.shape(0));
    // Wings per polynomial basis come from supp_seg_poly.
    const size_t n_poly = static_cast<size_t>(v_sup.shape(0)), n_wings = static_cast<size_t>(v_sup.shape(1));
    // Coefficients per wing, d + 1.
    const size_t d_plus_1 = static_cast<size_t>(v_pol.shape(2));
    if (v_orig.shape(0) != v_spec.shape(0)) throw std::runtime_error("spec_origin must match spec_seg length");
    if (v_pol.shape(0) != v_sup.shape(0) || v_pol.shape(1) != v_sup.shape(1))
        throw std::runtime_error("polys_poly first two dims must match supp_seg_poly");
    if (v_t.shape(0) != v_w.shape(0)) throw std::runtime_error("gl_t01 and gl_w01 must have matching length");
    if (v_l.shape(1) != 3 || v_r.shape(1) != 3) throw std::runtime_error("seg_l/seg_r must have shape (N_seg, 3)");
    // The projection polynomial and the basis polynomials share the same degree.
    if (static_cast<size_t>(v_pc.shape(0)) != d_plus_1)
        throw std::runtime_error("proj_coeffs length must equal d+1 (degree + 1)");

    const int64_t* se_p = spec_seg.data();
    const int64_t* sup = supp_seg_poly.data();
    const double* pol = polys_poly.data();
    // A wing whose coefficients all compare equal to 0 is skipped unread.
    auto wing_active = [&](size_t m, size_t w) {
        const double* c = pol + (m * n_wings + w) * d_plus_1;
        for (size_t p = 0; p < d_plus_1; ++p)
            if (!(c[p] == 0.0)) return true;
        return false;
    };
    // Largest segment index in use, first from the enrichment segments.
    int64_t hi = enrich_max_index(se_p, n_enrich, "spec_seg holds a negative segment index");
    // Polynomial wings matter only when there is an enrichment to couple with. Only active wings
    // are checked.
    if (n_enrich > 0)
        for (size_t m = 0; m < n_poly; ++m)
            for (size_t w = 0; w < n_wings; ++w)
                if (wing_active(m, w))
                    hi = std::max(hi, enrich_max_index(sup + m * n_wings + w, 1,
                                                       "supp_seg_poly holds a negative segment index"));
    // Each per-segment array must reach the largest index. With hi = -1 these pass.
    if (v_l.shape(0) <= hi) throw std::runtime_error("seg_l does not cover the segment indices used");
    if (v_r.shape(0) <= hi) throw std::runtime_error("seg_r does not cover the segment indices used");
    if (v_h.shape(0) <= hi) throw std::runtime_error("h_per_seg does not cover the segment indices used");
    if (v_tan.shape(0) <= hi) throw std::runtime_error("tangents does not cover the segment indices used");

    const py::ssize_t ne = static_cast<py::ssize_t>(n_enrich), np_ = static_cast<py::ssize_t>(n_poly);
    auto Z_pe = new_array<cplx>({np_, ne});
    auto Z_ep = new_array<cplx>({ne, np_});
    auto Z_ee = new_array<cplx>({ne, ne});
    // With no enrichment basis all three results are empty, and no work follows.
    if (n_enrich == 0) return py::make_tuple(Z_pe, Z_ep, Z_ee);
    cplx* zpe = Z_pe.mutable_data();
    cplx* zep = Z_ep.mutable_data();
    cplx* zee = Z_ee.mutable_data();
    const int64_t* orig_p = spec_origin.data();
    const double* sl = seg_l.data();
    const double* sr = seg_r.data();
    const double* hs = h_per_seg.data();
    const double* tan = tangents.data();
    const double* gt = gl_t01.data();
    const double* gw = gl_w01.data();
    const double* pc = proj_coeffs.data();
    const size_t n_qp = static_cast<size_t>(v_t.shape(0));
    {
        py::gil_scoped_release nogil;
        const double omega_mu = omega * mu_;
        const double inv_omega_eps = 1.0 / (omega * eps_);
        // Clamps the log argument: at u_norm = 0, log(1e-300) is finite, so u log u becomes 0 *
        // (-690.8) = 0, not 0 * (-inf) = NaN.
        constexpr double eps_tiny = 1e-300;

        // Everything that depends on an enrichment alone, once per call.
        std::vector<double> pos_e_all(3 * n_enrich * n_qp), sing_val_all(n_enrich * n_qp),
            sing_dval_all(n_enrich * n_qp), w_e_all(n_enrich * n_qp), wv_e(n_enrich * n_qp), wdv_e(n_enrich * n_qp);
        std::vector<int64_t> seg_e_arr(n_enrich);
        for (size_t e = 0; e < n_enrich; ++e) {
            const int64_t se = se_p[e];
            // 0 puts the singular end at the start point, and any other value at the end point.
            const int32_t orig = static_cast<int32_t>(orig_p[e]);
            const double he = hs[se];
            // With the singular end at the end point, t = 1 - u/h, so dt/du = -1/h.
            const double dphi_sign = orig == 0 ? 1.0 : -1.0;
            seg_e_arr[e] = se;
            for (size_t q = 0; q < n_qp; ++q) {
                const size_t o = e * n_qp + q;
                const double t = gt[q], w = gw[q];
                // The value is taken at u_norm, while the position below is taken at the node t
                // from the start point.
                const double u_norm = orig == 0 ? t : 1.0 - t;
                const double log_u = std::log(std::max(u_norm, eps_tiny));
                double pv, pd;
                enrich_horner(pc, d_plus_1, u_norm, pv, pd);
                // t log t minus the projection polynomial.
                sing_val_all[o] = std::fma(u_norm, log_u, -pv);
                // (log t + 1 - poly') times dt/du, with dt/du = dphi_sign/h.
                sing_dval_all[o] = ((log_u + 1.0) - pd) * dphi_sign / he;
                // The node weight on [0, 1], scaled by the segment length.
                w_e_all[o] = he * w;
                wv_e[o] = w_e_all[o] * sing_val_all[o];
                wdv_e[o] = w_e_all[o] * sing_dval_all[o];
                // Node t lies at (1 - t) l + t r on the segment.
                for (int c = 0; c < 3; ++c) pos_e_all[3 * o + c] = (1.0 - t) * sl[3 * se + c] + t * sr[3 * se + c];
            }
        }
        auto enrich_points = [&](size_t e) {
            return EnrichPoints{pos_e_all.data() + 3 * e * n_qp, wv_e.data() + e * n_qp, wdv_e.data() + e * n_qp};
        };

        // Z_ee: half the square, mirrored, so it is exactly symmetric.
        {
            // Z_ee is built serially on the calling thread.
            BsplineTile<1> tl;
            for (size_t e = 0; e < n_enrich; ++e) {
                const EnrichPoints pe = enrich_points(e);
                // f starts at e, so each unordered pair is integrated once.
                for (size_t f = e; f < n_enrich; ++f) {
                    const EnrichPoints pf = enrich_points(f);
                    BsplineWingSums s{0.0, 0.0, 0.0, 0.0};
                    // Every observer node of e against every source node of f.
                    for (size_t q = 0; q < n_qp; ++q) enrich_row(tl, pe, q, pf, n_qp, a_squared, k, s);
                    const cplx v =
                        enrich_entry(omega_mu, inv_omega_eps, tangent_dot(tan, seg_e_arr[e], tan, seg_e_arr[f]), s);
                    zee[e * n_enrich + f] = v;
                    // The mirror copy makes Z_ee exactly symmetric.
                    if (f != e) zee[f * n_enrich + e] = v;
                }
            }
        }

        // Z_pe and Z_ep.  The per-thread wing buffers are made here: an
        // allocation failure inside the region could not be reported.
        const size_t per_thread = 6 * n_qp;
        // Six runs of n_qp doubles per thread: positions (three), weights, weighted values and
        // weighted derivatives.
        std::vector<double> thread_buf(static_cast<size_t>(omp_get_max_threads()) * per_thread);
#pragma omp parallel
        {
            double* buf = thread_buf.data() + static_cast<size_t>(omp_get_thread_num()) * per_thread;
            double* pos_m = buf;
            double* w_m = buf + 3 * n_qp;
            double* wv_m = buf + 4 * n_qp;
            double* wdv_m = buf + 5 * n_qp;
            const EnrichPoints pm{pos_m, wv_m, wdv_m};
            BsplineTile<1> tl;
#pragma omp for schedule(static)
            for (int64_t mi = 0; mi < static_cast<int64_t>(n_poly); ++mi) {
                const size_t m = static_cast<size_t>(mi);
                // Each row of Z_pe and column of Z_ep is owned by item m. It is zeroed first and
                // then added to wing by wing.
                for (size_t e = 0; e < n_enrich; ++e) zpe[m * n_enrich + e] = zep[e * n_poly + m] = 0.0;
                for (size_t w = 0; w < n_wings; ++w) {
                    if (!wing_active(m, w)) continue;
                    // Wing segments are read only for active wings, the ones checked for coverage
                    // above.
                    const int64_t seg_m = sup[m * n_wings + w];
                    const double hm = hs[seg_m];
                    const double* c = pol + (m * n_wings + w) * d_plus_1;
                    for (size_t q = 0; q < n_qp; ++q) {
                        const double t = gt[q];
                        double pv, pd;
                        // The polynomial is in metres from the start point, u = hm * t, unlike the
                        // enrichment's normalised coordinate, so its derivative needs no 1/h.
                        enrich_horner(c, d_plus_1, hm * t, pv, pd);
                        w_m[q] = hm * gw[q];
                        wv_m[q] = w_m[q] * pv;
                        wdv_m[q] = w_m[q] * pd;
                        for (int cc = 0; cc < 3; ++cc)
                            pos_m[3 * q + cc] = (1.0 - t) * sl[3 * seg_m + cc] + t * sr[3 * seg_m + cc];
                    }
                    for (size_t e = 0; e < n_enrich; ++e) {
                        const EnrichPoints pe = enrich_points(e);
                        BsplineWingSums s_pe{0.0, 0.0, 0.0, 0.0}, s_ep{0.0, 0.0, 0.0, 0.0};
                        for (size_t q = 0; q < n_qp; ++q) {
                            // Both orientations are integrated separately: polynomial observer
                            // against enrichment source, and the reverse.
                            enrich_row(tl, pm, q, pe, n_qp, a_squared, k, s_pe);
                            enrich_row(tl, pe, q, pm, n_qp, a_squared, k, s_ep);
                        }
                        // A tangent dot of the two segments, formed per wing.
                        const double td = tangent_dot(tan, seg_m, tan, seg_e_arr[e]);
                        // Each active wing adds its share to the two cells owned by m.
                        zpe[m * n_enrich + e] += enrich_entry(omega_mu, inv_omega_eps, td, s_pe);
                        zep[e * n_poly + m] += enrich_entry(omega_mu, inv_omega_eps, td, s_ep);
                    }
                }
            }
        }
    }
    return py::make_tuple(Z_pe, Z_ep, Z_ee);
}

}  // namespace

// (end of section)

// ---------------------------------------------------------------------------
// Fused off-edge impedance blocks.

// Offedge fused block: per basis pair, (D+1)^2 wing pairs, each a tensor
// Gauss quadrature of the segment pair followed by the Galerkin contraction.
//
// A segment pair's moments are a pure function of the two segments (and of
// eligibility, itself a function of the pair), so a small per-thread cache of
// recently computed pairs returns bit-identical sums: the static split hands
// a thread consecutive source bases, which share D of their D+1 wing segments.

template <int D>
struct OffedgeMomentCache {
    // Moments per cached segment pair.
    static constexpr int NMM = (D + 1) * (D + 1);
    // 128 slots, addressed by the top 7 bits of the hash.
    static constexpr size_t SLOTS = 128;
    // Keys of the observer side. -1 marks a free slot.
    int64_t key_i[SLOTS];
    int64_t key_j[SLOTS];
    double re[SLOTS][NMM];
    double im[SLOTS][NMM];
    // Only key_i is reset. Segment indices are non-negative, so -1 never matches, and key_j is
    // read only after key_i has matched, i.e. after it was written.
    void clear() {
        for (size_t s = 0; s < SLOTS; ++s) key_i[s] = -1;
    }
    // Both indices go into one 64-bit value, and its top seven bits pick the slot. A colliding
    // pair evicts the slot's earlier entry.
    static size_t slot(int64_t si, int64_t sj) {
        const uint64_t h = static_cast<uint64_t>(si) * 0x9E3779B97F4A7C15ull ^
                           static_cast<uint64_t>(sj) * 0xC2B2AE3D27D4EB4Full;
        return static_cast<size_t>(h >> 57);  // 7 bits: 128 slots
    }
};

// Fresnel weights of one wing pair at the specular geometry of the two
// segment midpoints (reflection-coefficient image blocks).
struct OffedgeFresnel {
    // Ground relative permittivity and the two constants of the charge weight.
    cplx eps_t, phi_c0, phi_c1;
};

inline void offedge_fresnel_weights(const double* mi, const double* mj, const double* ti, const double* tj,
                                    double td, const OffedgeFresnel& g, cplx& wa, cplx& wp) {
    // Separation from the image midpoint to the observer midpoint.
    const double ddx = mi[0] - mj[0], ddy = mi[1] - mj[1], ddz = mi[2] - mj[2];
    const double h2 = ddx * ddx + ddy * ddy;
    const double hyp = std::sqrt(h2);
    const double rmag = std::sqrt(h2 + ddz * ddz);
    // Guarded denominator: coincident midpoints give cos(theta) = 0 instead of 0/0.
    const double cth = ddz / std::max(rmag, 1e-30);
    // When the horizontal separation is below 1e-30, p falls back to the x axis.
    double px = 1.0, py = 0.0;
    if (hyp > 1e-30) {
        // p = (-ddy, ddx)/hyp, the horizontal unit vector perpendicular to the horizontal
        // separation.
        px = -ddy / hyp;
        py = ddx / hyp;
    }
    // Projections onto p use x and y only, because p has no z part.
    const double tip = ti[0] * px + ti[1] * py;
    const double tjp = tj[0] * px + tj[1] * py;
    // P, the product of the two tangents' components along p.
    const double P_ = tip * tjp;
    // Only the real part of eps_t changes, so the sign of a zero imaginary
    // part reaches the square root and picks the side of the branch cut.
    const cplx root = std::sqrt(cplx(g.eps_t.real() - (1.0 - cth * cth), g.eps_t.imag()));
    const cplx ec(g.eps_t.real() * cth, g.eps_t.imag() * cth);
    // rho_v = (eps_t cos - root)/(eps_t cos + root). Example: eps_t = 1 with cos > 0 gives root =
    // cos and rho_v = 0.
    const cplx rv = bspline_cdiv_platform(cplx(ec.real() - root.real(), ec.imag() - root.imag()),
                                 cplx(ec.real() + root.real(), ec.imag() + root.imag()));
    // rho_h = (cos - root)/(cos + root), which is 0 for eps_t = 1 as well.
    const cplx rh = bspline_cdiv_platform(cplx(cth - root.real(), -root.imag()), cplx(cth + root.real(), root.imag()));
    const double tdp = td - P_;
    // w_A = rho_v (td - P) - rho_h P, the tangent weight in place of td.
    wa = cplx(rv.real() * tdp - rh.real() * P_, rv.imag() * tdp - rh.imag() * P_);
    const cplx c1rv = bspline_cmul_platform(g.phi_c1, rv);
    // w_Phi = phi_c0 + phi_c1 rho_v.
    wp = cplx(g.phi_c0.real() + c1rv.real(), g.phi_c0.imag() + c1rv.imag());
}

struct OffedgeArgs {
    // Support maps into each side's segment union.
    const int64_t *supp_I, *supp_J;
    const double *polys_I, *polys_J, *tan_I, *tan_J;
    const int64_t *group_I = nullptr, *group_J = nullptr;
    // Basis counts, union sizes and the rule length.
    size_t nI, nJ, nSegI, nSegJ, n_qp;
    const double *t, *w;
};

template <int D, bool WEIGHTED, bool EK>
py::array_t<cplx> bspline_offedge_block_impl(const iarr& supp_I, const darr& polys_I, const darr& segl_I,
                                             const darr& segr_I, const darr& tan_I, const iarr& supp_J,
                                             const darr& polys_J, const darr& segl_J, const darr& segr_J,
                                             const darr& tan_J, double a_squared, double k, double omega,
                                             double eps_, double mu_, const darr& gl_t, const darr& gl_w,
                                             const iarr* group_I, const iarr* group_J, double a_ek,
                                             uintptr_t cancel_flag, cplx eps_t, cplx phi_c0, cplx phi_c1) {
    // Wings per basis and powers per wing.
    constexpr int NM = D + 1;
    // Ranks, in argument order.
    auto vsI = supp_I.unchecked<2>();
    // Each rank check runs in argument order, before any shape test.
    auto vpI = polys_I.unchecked<3>();
    auto vlI = segl_I.unchecked<2>();
    auto vrI = segr_I.unchecked<2>();
    auto vtI = tan_I.unchecked<2>();
    auto vsJ = supp_J.unchecked<2>();
    auto vpJ = polys_J.unchecked<3>();
    auto vlJ = segl_J.unchecked<2>();
    auto vrJ = segr_J.unchecked<2>();
    auto vtJ = tan_J.unchecked<2>();
    auto vt = gl_t.unchecked<1>();
    auto vw = gl_w.unchecked<1>();
    // Labels are rank-checked only in the extended-kernel instance.
    if constexpr (EK) {
        (void)group_I->unchecked<1>();
        (void)group_J->unchecked<1>();
    }
    OffedgeArgs A;
    // Basis counts from the support arrays, union sizes from the start-point arrays.
    A.nI = static_cast<size_t>(vsI.shape(0));
    A.nJ = static_cast<size_t>(vsJ.shape(0));
    A.nSegI = static_cast<size_t>(vlI.shape(0));
    A.nSegJ = static_cast<size_t>(vlJ.shape(0));
    A.n_qp = static_cast<size_t>(vt.shape(0));
    // Each basis needs exactly NM wing segments.
    if (vsI.shape(1) != NM || vsJ.shape(1) != NM)
        throw std::runtime_error("support arrays must have shape (n, D+1)");
    if constexpr (EK) {
        // One label per union segment.
        if (static_cast<size_t>(group_I->shape(0)) != A.nSegI || static_cast<size_t>(group_J->shape(0)) != A.nSegJ)
            throw std::runtime_error(
                "bspline_assemble_offedge_block_kernel_ek: group_I/group_J must match the segment unions");
        A.group_I = group_I->data();
        A.group_J = group_J->data();
    }
    // Inputs the block would otherwise read out of bounds.
    if (static_cast<size_t>(vpI.shape(0)) != A.nI || vpI.shape(1) != NM || vpI.shape(2) != NM)
        throw std::runtime_error("polys_I must have shape (nI, D+1, D+1)");
    if (static_cast<size_t>(vpJ.shape(0)) != A.nJ || vpJ.shape(1) != NM || vpJ.shape(2) != NM)
        throw std::runtime_error("polys_J must have shape (nJ, D+1, D+1)");
    // The start-point array fixes the union size. End points and tangents need at least that many
    // rows.
    auto union_ok = [](size_t n, const auto& l, const auto& r, const auto& t) {
        return l.shape(1) == 3 && static_cast<size_t>(r.shape(0)) >= n && r.shape(1) == 3 &&
               static_cast<size_t>(t.shape(0)) >= n && t.shape(1) == 3;
    };
    if (!union_ok(A.nSegI, vlI, vrI, vtI))
        throw std::runtime_error("segl_I, segr_I and tan_I must have 3 columns and at least nSegI rows");
    if (!union_ok(A.nSegJ, vlJ, vrJ, vtJ))
        throw std::runtime_error("segl_J, segr_J and tan_J must have 3 columns and at least nSegJ rows");
    A.supp_I = supp_I.data();
    A.supp_J = supp_J.data();
    // Support indices must lie inside their own union.
    for (size_t x = 0; x < A.nI * NM; ++x)
        if (A.supp_I[x] < 0 || static_cast<size_t>(A.supp_I[x]) >= A.nSegI)
            throw std::runtime_error("supp_I holds an index outside the I segment union");
    for (size_t x = 0; x < A.nJ * NM; ++x)
        if (A.supp_J[x] < 0 || static_cast<size_t>(A.supp_J[x]) >= A.nSegJ)
            throw std::runtime_error("supp_J holds an index outside the J segment union");
    // Weights beyond gl_t's length are not read.
    if (vw.shape(0) < vt.shape(0)) throw std::runtime_error("gl_w must be at least as long as gl_t");

    A.polys_I = polys_I.data();
    A.polys_J = polys_J.data();
    A.tan_I = tan_I.data();
    A.tan_J = tan_J.data();
    A.t = gl_t.data();
    A.w = gl_w.data();
    const size_t n_qp = A.n_qp;
    // Union lengths and node positions, built with the GIL held and shared by all threads.
    std::vector<double> posI(3 * A.nSegI * n_qp), lenI(A.nSegI), posJ(3 * A.nSegJ * n_qp), lenJ(A.nSegJ);
    bspline_map_side(segl_I.data(), segr_I.data(), A.nSegI, A.t, n_qp, lenI.data(), posI.data());
    bspline_map_side(segl_J.data(), segr_J.data(), A.nSegJ, A.t, n_qp, lenJ.data(), posJ.data());
    std::vector<double> midI, midJ;
    // Midpoints are needed only by the Fresnel weights.
    if constexpr (WEIGHTED) {
        midI.resize(3 * A.nSegI);
        midJ.resize(3 * A.nSegJ);
        for (size_t x = 0; x < 3 * A.nSegI; ++x) midI[x] = 0.5 * (segl_I.data()[x] + segr_I.data()[x]);
        for (size_t x = 0; x < 3 * A.nSegJ; ++x) midJ[x] = 0.5 * (segl_J.data()[x] + segr_J.data()[x]);
    }
    auto Z = new_array<cplx>({static_cast<py::ssize_t>(A.nI), static_cast<py::ssize_t>(A.nJ)});
    cplx* out = Z.mutable_data();
    {
        py::gil_scoped_release nogil;
        const double omega_mu = omega * mu_;
        const double inv_omega_eps = 1.0 / (omega * eps_);
        // Radius powers for eligible wing pairs, formed once.
        const double a2_ek = a_ek * a_ek, a4_ek = a2_ek * a2_ek;
        const OffedgeFresnel ground{eps_t, phi_c0, phi_c1};
        volatile const int32_t* tolvex_cancel = cancel_ptr(cancel_flag);
        std::atomic<bool> tolvex_aborted{false};
        // One item per basis pair, written at out[m * nJ + n].
        const int64_t n_items = static_cast<int64_t>(A.nI * A.nJ);
#pragma omp parallel
        {
            BsplineTile<D> tl;
            OffedgeMomentCache<D> cache;
            // Each thread starts with an empty cache, so a hit always returns that thread's own
            // earlier result.
            cache.clear();
#pragma omp for schedule(static)
            for (int64_t item = 0; item < n_items; ++item) {
                if (cancel_skip(tolvex_cancel, tolvex_aborted)) continue;
                const size_t m = static_cast<size_t>(item) / A.nJ, n = static_cast<size_t>(item) % A.nJ;
                auto wing = [&](BsplinePairTerms& z, int, int, int64_t smi, int64_t snj, const double* pi,
                                const double* pj) {
                    const double* ti = A.tan_I + 3 * smi;
                    const double* tj = A.tan_J + 3 * snj;
                    // The plain A weight, and the td input of the Fresnel weights.
                    const double td = ti[0] * tj[0] + ti[1] * tj[1] + ti[2] * tj[2];
                    const size_t slot = OffedgeMomentCache<D>::slot(smi, snj);
                    // On a miss the moments are computed into the slot and the keys recorded. A
                    // hit reuses them unchanged.
                    if (cache.key_i[slot] != smi || cache.key_j[slot] != snj) {
                        const double* ni = posI.data() + 3 * smi * n_qp;
                        const double* nj = posJ.data() + 3 * snj * n_qp;
                        bool eligible = false;
                        // Eligibility is a function of the segment pair, so a cached entry is
                        // right for every later hit.
                        if constexpr (EK) eligible = bspline_ek_eligible(A.group_I[smi], A.group_J[snj]);
                        if (eligible)
                            bspline_pair_moments<D, false>(tl, ni, nj, lenI[smi], lenJ[snj], A.t, A.w, n_qp,
                                                           a_squared, k, 0.0, cache.re[slot], cache.im[slot],
                                                           BsplineEkHook{k, a2_ek, a4_ek});
                        else
                            bspline_pair_moments<D, false>(tl, ni, nj, lenI[smi], lenJ[snj], A.t, A.w, n_qp,
                                                           a_squared, k, 0.0, cache.re[slot], cache.im[slot]);
                        cache.key_i[slot] = smi;
                        cache.key_j[slot] = snj;
                    }
                    // Cached moments are NMM contiguous values, hence a plane stride of 1.
                    const BsplineWingSums ws = bspline_wing_sums<D>(pi, pj, cache.re[slot], cache.im[slot], 1);
                    if constexpr (WEIGHTED) {
                        cplx wa, wp;
                        offedge_fresnel_weights(midI.data() + 3 * smi, midJ.data() + 3 * snj, ti, tj, td, ground,
                                                wa, wp);
                        // Complex weights replace the tangent dot and the unit charge weight.
                        bspline_add_wing(z, wa.real(), wa.imag(), wp.real(), wp.imag(), ws);
                    } else {
                        bspline_add_wing(z, td, ws);
                    }
                };
                const BsplinePairTerms z = bspline_galerkin_pair<D>(A.supp_I + m * NM, A.supp_J + n * NM,
                                                                     A.polys_I + m * NM * NM,
                                                                     A.polys_J + n * NM * NM, wing);
                // Real-permittivity store, one cell per item.
                out[item] = bspline_store_real(omega_mu, inv_omega_eps, z);
            }
        }
        throw_if_aborted(tolvex_aborted);
    }
    return Z;
}

template <int D, bool WEIGHTED>
py::array_t<cplx> bspline_assemble_offedge_block_kernel(
    const iarr& supp_I, const darr& polys_I, const darr& segl_I, const darr& segr_I, const darr& tan_I,
    const iarr& supp_J, const darr& polys_J, const darr& segl_J, const darr& segr_J, const darr& tan_J,
    double a_squared, double k, double omega, double eps_, double mu_, const darr& gl_t, const darr& gl_w,
    uintptr_t cancel_flag, cplx eps_t, cplx phi_c0, cplx phi_c1) {
    // Plain kernel: no labels and a_ek = 0. WEIGHTED decides whether the Fresnel constants are
    // read.
    return bspline_offedge_block_impl<D, WEIGHTED, false>(supp_I, polys_I, segl_I, segr_I, tan_I, supp_J, polys_J,
                                                          segl_J, segr_J, tan_J, a_squared, k, omega, eps_, mu_,
                                                          gl_t, gl_w, nullptr, nullptr, 0.0, cancel_flag, eps_t,
                                                          phi_c0, phi_c1);
}

template <int D, bool WEIGHTED>
py::array_t<cplx> bspline_assemble_offedge_block_kernel_ek(
    const iarr& supp_I, const darr& polys_I, const darr& segl_I, const darr& segr_I, const darr& tan_I,
    const iarr& supp_J, const darr& polys_J, const darr& segl_J, const darr& segr_J, const darr& tan_J,
    double a_squared, double k, double omega, double eps_, double mu_, const darr& gl_t, const darr& gl_w,
    const iarr& group_I, const iarr& group_J, double a_ek, uintptr_t cancel_flag, cplx eps_t, cplx phi_c0,
    cplx phi_c1) {
    // Extended kernel: the labels and a_ek go through.
    return bspline_offedge_block_impl<D, WEIGHTED, true>(supp_I, polys_I, segl_I, segr_I, tan_I, supp_J, polys_J,
                                                         segl_J, segr_J, tan_J, a_squared, k, omega, eps_, mu_,
                                                         gl_t, gl_w, &group_I, &group_J, a_ek, cancel_flag, eps_t,
                                                         phi_c0, phi_c1);
}

namespace {

// Shared parameter list of the four block dispatchers.
#define OFFEDGE_SIDES                                                                                           \
    const iarr &supp_I, const darr &polys_I, const darr &segl_I, const darr &segr_I, const darr &tan_I,         \
        const iarr &supp_J, const darr &polys_J, const darr &segl_J, const darr &segr_J, const darr &tan_J,     \
        double a_squared, double k, double omega, double eps_, double mu_, int max_d, const darr &gl_t,         \
        const darr &gl_w
// Forwards that list, without max_d, to the kernels.
#define OFFEDGE_PASS \
    supp_I, polys_I, segl_I, segr_I, tan_I, supp_J, polys_J, segl_J, segr_J, tan_J, a_squared, k, omega, eps_, mu_, gl_t, gl_w

[[noreturn]] void bad_block_degree(const char* fn) {
    throw std::runtime_error(std::string(fn) + ": max_d must be 1 or 2");
}

py::array_t<cplx> bspline_assemble_offedge_block(OFFEDGE_SIDES, uintptr_t cancel_flag) {
    // Unused Fresnel constants, since WEIGHTED is false.
    const cplx z0(0.0, 0.0);
    if (max_d == 1) return bspline_assemble_offedge_block_kernel<1, false>(OFFEDGE_PASS, cancel_flag, z0, z0, z0);
    if (max_d == 2) return bspline_assemble_offedge_block_kernel<2, false>(OFFEDGE_PASS, cancel_flag, z0, z0, z0);
    bad_block_degree("bspline_assemble_offedge_block");
}

py::array_t<cplx> bspline_assemble_offedge_block_refl(OFFEDGE_SIDES, cplx eps_t, cplx phi_c0, cplx phi_c1,
                                                      uintptr_t cancel_flag) {
    if (max_d == 1)
        return bspline_assemble_offedge_block_kernel<1, true>(OFFEDGE_PASS, cancel_flag, eps_t, phi_c0, phi_c1);
    if (max_d == 2)
        return bspline_assemble_offedge_block_kernel<2, true>(OFFEDGE_PASS, cancel_flag, eps_t, phi_c0, phi_c1);
    bad_block_degree("bspline_assemble_offedge_block_refl");
}

py::array_t<cplx> bspline_assemble_offedge_block_ek(OFFEDGE_SIDES, const iarr& group_I, const iarr& group_J,
                                                    double a_ek, uintptr_t cancel_flag) {
    // Same zero constants for the unweighted extended block.
    const cplx z0(0.0, 0.0);
    if (max_d == 1)
        return bspline_assemble_offedge_block_kernel_ek<1, false>(OFFEDGE_PASS, group_I, group_J, a_ek, cancel_flag,
                                                                  z0, z0, z0);
    if (max_d == 2)
        return bspline_assemble_offedge_block_kernel_ek<2, false>(OFFEDGE_PASS, group_I, group_J, a_ek, cancel_flag,
                                                                  z0, z0, z0);
    bad_block_degree("bspline_assemble_offedge_block_ek");
}

py::array_t<cplx> bspline_assemble_offedge_block_refl_ek(OFFEDGE_SIDES, const iarr& group_I, const iarr& group_J,
                                                         double a_ek, cplx eps_t, cplx phi_c0, cplx phi_c1,
                                                         uintptr_t cancel_flag) {
    if (max_d == 1)
        return bspline_assemble_offedge_block_kernel_ek<1, true>(OFFEDGE_PASS, group_I, group_J, a_ek, cancel_flag,
                                                                 eps_t, phi_c0, phi_c1);
    if (max_d == 2)
        return bspline_assemble_offedge_block_kernel_ek<2, true>(OFFEDGE_PASS, group_I, group_J, a_ek, cancel_flag,
                                                                 eps_t, phi_c0, phi_c1);
    bad_block_degree("bspline_assemble_offedge_block_refl_ek");
}

#undef OFFEDGE_SIDES
#undef OFFEDGE_PASS

}  // namespace

// (end of section)

// ---------------------------------------------------------------------------
// Registration, in the order the package expects.

void register_bspline(py::module_& m) {
    // Docstring pieces.  Each docstring keeps its summary and appends its
    // parameter, result and refusal sections; text that several entries
    // share word for word is written once here (the cancel flag, the abort
    // and the lock paragraphs of every family are in the common header).
#define BSP_PARAMETERS "\n\nParameters\n----------\n"
#define BSP_RETURNS "\nReturns\n-------\n"
#define BSP_RAISES "\nRaises\n------\n"
#define BSP_LOCK VANTRICS_DOC_NOGIL_PARALLEL VANTRICS_DOC_NOT_CANCELLABLE
#define BSP_LOCK_CANCELLABLE VANTRICS_DOC_NOGIL_PARALLEL VANTRICS_DOC_CANCELLABLE
#define BSP_LOCK_SERIAL VANTRICS_DOC_NOGIL_SERIAL VANTRICS_DOC_NOT_CANCELLABLE
#define BSP_WHEN_RANK "    when an array has the wrong number of dimensions (\"array has incorrect number of dimensions: ...\").\n"
#define BSP_RULE_01                                                                                      \
    "    nodes and weights of a Gauss-Legendre rule on [0, 1] (weights summing to 1), used along every\n" \
    "    segment.  A rule on [-1, 1], as numpy.polynomial.legendre.leggauss returns it, is not detected\n" \
    "    and gives wrong results: pass (x + 1)/2 and w/2.\n"
#define BSP_MOMENT_DEGREE(fn) "    when max_d is not 1 or 2 (\"" fn ": max_d must be 1 or 2 ...\").\n"
#define BSP_ASSEMBLY_DEGREE(fn) "    when max_d is not 1 or 2 (\"" fn ": max_d must be 1 or 2\").\n"

    // off-edge moments
#define BSP_SEG4                                                                             \
    "seg_l_i, seg_r_i : float64, (N_i, 3)\n"                                                \
    "    start and end points of the observer segments (m).\n"                              \
    "seg_l_j, seg_r_j : float64, (N_j, 3)\n"                                                \
    "    start and end points of the source segments (m).\n"                                \
    "a_squared : float\n"                                                                   \
    "    square of the regularisation radius (m^2): R = sqrt(|r - r'|^2 + a_squared).\n"
#define BSP_K_REAL "k : float\n    real wavenumber (rad/m).\n"
#define BSP_K_COMPLEX                                                                               \
    "k : complex\n"                                                                                \
    "    wavenumber of the medium (rad/m), Im k <= 0 (a lossy medium under the e^{+jwt} convention).\n"
#define BSP_K_ARRAY "k_array : float64, (n_k,)\n    real wavenumbers (rad/m).\n"
#define BSP_MOMENT_MAX_D "max_d : int\n    degree D, 1 or 2: the moments of the powers 0 to D on each segment.\n"
#define BSP_GL "gl_t, gl_w : float64, (n_qp,)\n" BSP_RULE_01
#define BSP_GROUPS_IJ                                                                                          \
    "group_i, group_j : int64, (N_i,), (N_j,)\n"                                                              \
    "    coaxial group labels of the observer and source segments: pair (i, j) takes the extended kernel\n"   \
    "    iff group_i[i] == group_j[j] >= 0 (label -1: never).\n" VANTRICS_DOC_INDEX_CAST
#define BSP_A_EK "a_ek : float\n    extended-kernel wire radius (m), plain, not squared.\n"
#define BSP_J_MOMENTS(G)                                                                                     \
    "complex128, (max_d+1, max_d+1, N_i, N_j)\n"                                                            \
    "    J[p, q, i, j], the moment of u_i^p u_j^q G(R) over observer segment i and source segment j\n"       \
    "    (m^(p+q+1)), u the distance from the segment's start point; the input of assemble_Z_bspline.\n"     \
    "    G(R) = " G ".\n"
#define BSP_J_SWEPT(G)                                                                                      \
    "complex128, (n_k, max_d+1, max_d+1, N_i, N_j)\n"                                                      \
    "    J[kk, p, q, i, j], the moment of u_i^p u_j^q G(R) for k = k_array[kk] over observer segment i and\n" \
    "    source segment j (m^(p+q+1)), u the distance from the segment's start point; the input of\n"        \
    "    assemble_Z_bspline_swept.\n"                                                                       \
    "    G(R) = " G ".\n"
#define BSP_SEG_CHECKS                                                                                  \
    "    when a segment array does not have 3 columns (\"segment endpoint arrays must have shape (N, 3)\").\n" \
    "    when seg_l_i and seg_r_i, or seg_l_j and seg_r_j, differ in rows (\"seg_l and seg_r must have\n"      \
    "    matching N\").\n"
#define BSP_GL_CHECK "    when gl_t and gl_w differ in length (\"gl_t and gl_w must have matching length\").\n"
#define BSP_GROUP_CHECK \
    "    when group_i or group_j does not have N_i or N_j entries (\"group_i/group_j must match N_i/N_j\").\n"
#define BSP_GROWING_K(fn) "    when Im k > 0\n    (\"" fn ": Im k > 0 is the growing exponential branch; ...\").\n"
#define BSP_LADDER                                                                                              \
    "tier_t, tier_w : float64, (n_nodes,)\n"                                                                   \
    "    nodes and weights of every tier's Gauss-Legendre rule on [0, 1], tier after tier.  A rule on\n"        \
    "    [-1, 1] is not detected and gives wrong results: pass (x + 1)/2 and w/2.\n"                           \
    "tier_n_qp : int64, (n_tiers,)\n"                                                                          \
    "    node count of each tier, each >= 1, summing to n_nodes.\n" VANTRICS_DOC_INDEX_CAST                    \
    "tier_ratio : float64, (n_tiers,)\n"                                                                       \
    "    strictly ascending thresholds: tier t >= 1 serves the pairs whose centre distance over the longer\n"  \
    "    segment's length is at least tier_ratio[t]; tier_ratio[0] only has to lie below tier_ratio[1].\n"
#define BSP_LADDER_CHECKS                                                                                        \
    "    when tier_n_qp and tier_ratio differ in length or are empty (\"pair-order ladder: tier_n_qp and\n"      \
    "    tier_ratio must have the same length, at least 1\").\n"                                                 \
    "    when tier_t and tier_w differ in length (\"pair-order ladder: tier_t and tier_w must match\").\n"        \
    "    when a tier has no node (\"pair-order ladder: every tier needs n_qp >= 1\").\n"                          \
    "    when the thresholds do not strictly ascend (\"pair-order ladder: ratio thresholds must strictly\n"      \
    "    ascend\").\n"                                                                                           \
    "    when the counts do not sum to len(tier_t) (\"pair-order ladder: tier_n_qp must sum to the length of\n"  \
    "    tier_t\").\n"

    // same-edge smooth remainder
#define BSP_REM_R_SQUARE                                                                                       \
    "R : float64, (N*n_qp, N*n_qp)\n"                                                                         \
    "    regularised distance (m) between node q of segment i and node r of segment j at\n"                   \
    "    [i*n_qp + q, j*n_qp + r], used as given: each must be "
#define BSP_REM_R_WINDOW                                                                                       \
    "R : float64, (n_row*n_qp, n_col*n_qp)\n"                                                                 \
    "    regularised distance (m) between node q of row segment i and node r of column segment j at\n"        \
    "    [i*n_qp + q, j*n_qp + r], used as given: each must be "
#define BSP_REM_WU                                                                                             \
    "    weight-folded powers: [p, i, q] = (h w_q) (h t_q)^p for segment i of length h (m) and a\n"            \
    "    Gauss-Legendre rule (t_q, w_q) on [0, 1]; n_d = max_d + 1 <= 8, n_qp <= 8\n"                          \
    "    (BSPLINE_SAME_EDGE_MAX_N_QP).\n"
#define BSP_REM_PLAIN_R "positive, or 0 at coincident nodes\n    (where the remainder takes its limit -jk/(4 pi)).\n"
#define BSP_REM_EK_R "positive.\n"
#define BSP_REM_A_EK "a_ek : float\n    extended-kernel wire radius (m), plain, not squared.\n"
#define BSP_REM_EK_KERNEL                                                                                     \
    "\n"                                                                                                      \
    "With T1 = a_ek^4/(4R^4), T2 = a_ek^2/(2R^2), C1 = 1 + jkR and C2 = 3 - (kR)^2 + 3jkR,\n"                 \
    "fac = 1 + T1*C2 - T2*C1 is the factor of the extended kernel fac e^{-jkR}/(4 pi R),\n"                   \
    "fac_static = 1 + 3 T1 - T2 its k = 0 value (the kernel of the extended-kernel static moments) and\n"     \
    "extra = fac - fac_static = -(kR)^2 T1 + j kR (3 T1 - T2): the remainder is\n"                            \
    "(fac e^{-jkR} - fac_static)/(4 pi R), formed without cancellation."
#define BSP_REM_POWERS                                                                                        \
    "    J[kk, p, P, i, j] at k = k_array[kk]: p is the power of the row (observer) segment's coordinate\n"   \
    "    and P that of the column (source) segment's, so an entry is in m^(p+P+1).\n"
#define BSP_REM_CHECKS                                                                                        \
    "    when R's shape does not follow the weights (\"R must be (n_row*n_qp, n_col*n_qp) consistent with\n"   \
    "    ...\").\n"                                                                                          \
    "    when n_d > 8 (\"n_d too large (max_d must be <= 7)\").\n"                                             \
    "    when n_qp > 8 (\"n_qp > 8 not supported on the same-edge reg kernel ...\").\n"                        \
    "ValueError\n" BSP_WHEN_RANK                                                                             \
    "    when the result would be too large to address (\"array is too big\").\n"
#define BSP_REM_WINDOW_CHECK                                                                                  \
    "    when wu_col's n_d or n_qp differs from wu_row's (\"wu_col must agree with wu_row in (n_d, n_qp)\").\n"

// What a solver gets from the same-edge split (static table + remainder).
#define BSP_SAME_EDGE_ACCURACY                                                                                \
    "\n\nAccuracy of the same-edge block, static table plus this remainder, against a full-kernel double\n"   \
    "quadrature in mpmath on a uniform straight edge (h = 0.05 m, k = 2 rad/m, so kh = 0.1, max_d = 2;\n"   \
    "the worst relative error over the powers p and P, plain kernel / extended kernel with a_ek = a):\n"    \
    "    h/a  n_qp  i = j              |i - j| = 1        |i - j| = 2          |i - j| = 4\n"               \
    "      5     4  8.1e-7 / 2.2e-6    9.5e-8 / 1.6e-7    3.3e-10 / 5.4e-10    3.6e-12 / 7.0e-12\n"          \
    "      5     8  1.0e-8 / 9.4e-8    9.0e-11 / 4.5e-10  1.2e-15 / 1.1e-15    1.0e-15 / 9.4e-16\n"          \
    "     50     4  6.5e-6 / 6.1e-6    4.3e-8 / 6.9e-8    3.7e-12 / 7.4e-12    3.4e-14 / 7.0e-14\n"          \
    "     50     8  1.3e-6 / 1.3e-6    4.1e-9 / 2.1e-9    1.3e-15 / 1.3e-15    8.5e-16 / 8.5e-16\n"          \
    "    500     4  5.5e-6 / 5.5e-6    5.8e-10 / 1.1e-9   3.7e-14 / 7.5e-14    1.1e-14 / 1.1e-14\n"          \
    "    500     8  1.5e-6 / 1.5e-6    1.5e-10 / 2.7e-10  1.0e-15 / 1.0e-15    1.3e-15 / 1.1e-15\n"          \
    "The error is the remainder rule's (it falls as n_qp grows): the rule leaves the remainder's kink\n"    \
    "along the diagonal ((exp(-jkR) - 1)/R = -jk - k**2 R/2 + ..., whose R term bends where x = y), so\n"   \
    "the self term gains slowly with n_qp, which stops at 8, and its error grows as (kh)**2: 1.3e-4 at\n"  \
    "kh = 1 (J_00, h/a = 50, 8 nodes, plain kernel; 6.6e-4 with 4)."

    // same-edge static tables
#define BSP_STATIC                                                                                            \
    "h : float\n"                                                                                            \
    "    segment length of the uniform edge (m), > 0 and at most 1e30.\n"                                      \
    "a : float\n"                                                                                            \
    "    wire radius of R = sqrt((x - y)^2 + a^2) (m), plain, not squared; > 0 and at most 1e30 (a = 0 is\n"  \
    "    accepted and gives NaN near the diagonal: offsets -1, 0, 1, and 2 for some h).\n"                    \
    "N : int\n"                                                                                              \
    "    number of segments of the edge, >= 1 (a negative N is a TypeError).\n"                                 \
    "max_d : int\n"                                                                                          \
    "    highest power, 0, 1 or 2.\n"
#define BSP_STATIC_A_EK                                                                                       \
    "a_ek : float\n"                                                                                         \
    "    extended-kernel wire radius (m), plain, not squared, > 0 and at most 1e30: the radius of the\n"      \
    "    correction's factor and of its own regularised distance (a_ek = 0 is accepted and gives NaN near\n"  \
    "    the diagonal, as a = 0 does).\n"
#define BSP_STATIC_SQUARE                                                                                     \
    "float64, (max_d+1, max_d+1, N, N)\n"                                                                    \
    "    S[p, q, i, j], the moment over observer segment i and source segment j (m^(p+q+1)), x and y - A\n"    \
    "    measured from each segment's start point; it depends on j - i only (the _table twin holds the\n"     \
    "    2N - 1 distinct values: S[p, q, i, j] = T[p, q, N - 1 + j - i]).  With the smooth remainder added\n" \
    "    it gives the same-edge block, whose measured accuracy seg_seg_reg_moments_bspline_swept states.\n"
#define BSP_STATIC_TABLE                                                                                      \
    "float64, (max_d+1, max_d+1, 2N-1)\n"                                                                    \
    "    T[p, q, di], the moment of the offset di - (N - 1) (source minus observer segment), m^(p+q+1).\n"
#define BSP_STATIC_CHECK "RuntimeError\n    when max_d is not 0, 1 or 2 (\"max_d out of range [0, 2]\").\n"
// The value refusals, after the count check and before any allocation.
#define BSP_STATIC_LENGTHS(A_EK)                                                                              \
    "    then, in this order, when h is not positive and finite (\"h must be positive and finite\") or\n"      \
    "    exceeds 1e30 (\"h must not exceed 1e30\"), when a is negative or not finite (\"a must be\n"           \
    "    non-negative and finite\") or exceeds 1e30 (\"a must not exceed 1e30\")" A_EK ":\n"                  \
    "    a negative length is not a mirrored edge but another integral, a non-finite one gives NaN or\n"      \
    "    zeros, and past about 1e154 the squares inside the closed forms and the series overflow (zeros,\n"   \
    "    NaN or inf where the moment is finite); all before any allocation;\n"
#define BSP_STATIC_PLAIN_LENGTHS BSP_STATIC_LENGTHS("")
#define BSP_STATIC_EK_LENGTHS                                                                                  \
    BSP_STATIC_LENGTHS(",\n    when a_ek is negative or not finite (\"a_ek must be non-negative and finite\") or\n" \
                       "    exceeds 1e30 (\"a_ek must not exceed 1e30\")")
#define BSP_STATIC_COUNT_ERRORS(LENGTHS)                                                                      \
    "ValueError\n"                                                                                           \
    "    when N = 0 (\"N must be at least 1 (the number of segments of the edge)\"), after the max_d check;\n" \
    LENGTHS                                                                                                    \
    "    then when the result would be too large to address (\"array is too big\").\n"                          \
    "MemoryError\n"
#define BSP_STATIC_SQUARE_ERRORS(LENGTHS)                                                                     \
    BSP_STATIC_COUNT_ERRORS(LENGTHS)                                                                           \
    "    when the result (9 N^2 doubles at max_d = 2) or the table behind it cannot be allocated, at once,\n"   \
    "    before any work (N = 1e5 at max_d = 2 asks for 720 GB).\n"
#define BSP_STATIC_TABLE_ERRORS(LENGTHS)                                                                      \
    BSP_STATIC_COUNT_ERRORS(LENGTHS)                                                                           \
    "    when the result (9 (2N - 1) doubles at max_d = 2) cannot be allocated, at once, before any work\n"     \
    "    (N = 1e9 at max_d = 2 asks for 144 GB).\n"

    // Z assembly, dense and windowed
#define BSP_POLYS                                                                                              \
    "polys : float64, (n_basis, D+1, D+1)\n"                                                                  \
    "    polys[m, a, p], the coefficient of u^p on wing a of basis m, u the distance (m) from the start point\n" \
    "    of that wing's segment.\n"
// The combine every Z entry applies per basis pair; each entry's docstring
// then says where its moments and weights come from.
#define BSP_COMBINE                                                                                           \
    "\n\nZ[m, n] is the Galerkin combine of observer basis m and source basis n.  For each wing pair (a, b),\n" \
    "a and b = 0 ... D (every wing counted, two on one segment too), with s = support_seg[m, a] and\n"       \
    "s' = support_seg[n, b] its segments, c = polys[m, a] and d = polys[n, b] its coefficients and\n"      \
    "M[p, q] its moments (named below):\n"                                                                 \
    "    iA   = sum_{p=0..D} sum_{q=0..D} c[p] d[q] M[p, q]               (the bases' values)\n"           \
    "    iPhi = sum_{p=1..D} sum_{q=1..D} p q c[p] d[q] M[p-1, q-1]       (their u derivatives, the charges)\n" \
    "    zA = sum over the wing pairs of w_A(s, s') iA,   zPhi = sum over them of w_Phi(s, s') iPhi\n"     \
    "    Z[m, n] = j omega mu zA + zPhi/(j omega eps)\n"                                                   \
    "J already carries the kernel's 1/(4 pi); no other factor enters.\n"
#define BSP_DENSE_BASES                                                                                       \
    "support_seg : int64, (n_basis, D+1)\n"                                                                  \
    "    segment of each wing of each basis: an index into J's segment axes, in [0, min(N_i, N_j)); the same\n" \
    "    bases index the rows and the columns of Z.\n" VANTRICS_DOC_INDEX_CAST BSP_POLYS
#define BSP_OMEGA "omega : float\n    angular frequency (rad/s), nonzero (0 gives non-finite cells).\n"
#define BSP_EPS_REAL(name) name " : float\n    permittivity of the medium (F/m), nonzero.\n"
#define BSP_EPS_COMPLEX                                                                                       \
    "eps : complex\n"                                                                                        \
    "    complex permittivity of the medium (F/m): the vacuum permittivity times its complex relative\n"       \
    "    permittivity (Im eps <= 0 for a lossy medium under the e^{+jwt} convention).\n"
#define BSP_MU(name) name " : float\n    permeability of the medium (H/m).\n"
#define BSP_BASIS_MAX_D "max_d : int\n    degree D of the bases, 1 or 2.\n"
#define BSP_DENSE_Z                                                                                           \
    "complex128, (n_basis, n_basis)\n"                                                                       \
    "    Z[m, n], the impedance-matrix entry (ohms) of observer basis m and source basis n.\n"
#define BSP_DENSE_SHAPES                                                                                      \
    "    when support_seg does not have D+1 columns (\"support_seg.shape(1) must equal D+1\").\n"              \
    "    when polys is not (n_basis, D+1, D+1) (\"polys.shape must be (n_basis, D+1, D+1)\").\n"
#define BSP_DENSE_J "    when J is not (D+1, D+1, N_i, N_j) (\"J.shape(0:2) must be (D+1, D+1)\").\n"
#define BSP_DENSE_INDEX                                                                                       \
    "    when a support_seg entry lies outside [0, min(N_i, N_j)) (\"support_seg holds an index outside J's\n" \
    "    segment range\").\n"
#define BSP_TD_ALL                                                                                            \
    "td_all : float64, (n_s, n_s)\n"                                                                         \
    "    td_all[s, s'], the dot product of the unit tangents of observer segment s and source segment s';\n"   \
    "    it must cover every segment that support_seg uses.\n"
#define BSP_TD_CHECK "    when td_all is too small (\"td_all must cover the segments support_seg uses\").\n"
#define BSP_W_ALL                                                                                             \
    "wA_all, wPhi_all : complex128, (n_s, n_s)\n"                                                            \
    "    weights per segment pair [observer segment, source segment], both of one shape: the A-term weight\n" \
    "    (the Fresnel dyad's tangent weight) and the charge-term weight (the image-charge weight); they\n"    \
    "    must cover every segment that support_seg uses.\n"
#define BSP_W_CHECKS                                                                                          \
    "    when wA_all and wPhi_all differ in shape (\"wA_all / wPhi_all shape mismatch\").\n"                   \
    "    when they are too small (\"wA_all / wPhi_all must cover the segments support_seg uses\").\n"
#define BSP_DENSE_J_ARG                                                                                       \
    "J : complex128, (D+1, D+1, N_i, N_j)\n"                                                                 \
    "    moment tensor J[p, q, s, s'] (observer segment s, source segment s') as\n"                          \
    "    seg_seg_full_moments_bspline returns it, with the same-edge blocks put in by the caller.\n"

#define BSP_WIN_HEAD                                                                                           \
    "J_chunk : complex128, (D+1, D+1, i1-i0, j1-j0)\n"                                                        \
    "    moments of the window: J_chunk[p, q, i, j] = J[p, q, i0+i, j0+j] of the whole tensor.\n"              \
    "support_seg : int64, (n_basis, D+1)\n"                                                                   \
    "    segment (a global segment number) of each wing of each basis; 2 columns give D = 1, 3 give D = 2.\n" \
    "    Wings outside the window are left out.\n" VANTRICS_DOC_INDEX_CAST BSP_POLYS
#define BSP_WIN_TANGENTS                                                                                      \
    "tangents : float64, (n_segs, 3), n_segs >= max(i1, j1)\n"                                               \
    "    unit tangent of each segment; a wing pair's A term is weighted by the dot product of its two rows.\n"
#define BSP_WIN_WEIGHTS                                                                                       \
    "wA_win, wPhi_win : complex128, (i1-i0, j1-j0)\n"                                                        \
    "    A-term and charge-term weights of the window's segment pairs, aligned with J_chunk's last two axes.\n"
#define BSP_WIN_RANGE                                                                                         \
    "m_idx, n_idx : int64, (n_m,), (n_n,)\n"                                                                 \
    "    observer (row) and source (column) bases to update, each in [0, n_basis) and without repeats.\n"     \
    VANTRICS_DOC_INDEX_CAST                                                                                  \
    "i0, i1, j0, j1 : int\n"                                                                                 \
    "    the window: observer segments [i0, i1) and source segments [j0, j1), none negative.\n" BSP_OMEGA
#define BSP_WIN_SCALE                                                                                         \
    "scale : complex\n"                                                                                      \
    "    factor on each basis pair's window contribution before it is added (-1 subtracts an image).\n"
#define BSP_WIN_Z                                                                                             \
    "Z : complex128 ndarray, (n_basis, n_basis)\n"                                                           \
    "    the caller's writeable impedance matrix, updated in place whatever its strides: Z[m, n] receives\n"   \
    "    the window's contribution (ohms) for every m in m_idx and n in n_idx.\n"
#define BSP_WIN_RETURNS "None\n    Z is updated in place; a second call with the same window adds its contribution again.\n"
#define BSP_WIN_RAISES_HEAD(fn)                                                                               \
    "IndexError\n"                                                                                           \
    "    when support_seg or Z has fewer than 2 dimensions (\"invalid axis: ...\").\n"                          \
    "RuntimeError\n"                                                                                         \
    "    when support_seg does not have 2 or 3 columns\n    (\"" fn ": max_d must be 1 or 2\").\n"             \
    "    when polys is not (n_basis, D+1, D+1) (\"polys.shape must be (n_basis, D+1, D+1)\").\n"                \
    "    when J_chunk does not fit the window (\"J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)\").\n"
#define BSP_WIN_TANGENT_CHECKS                                                                                \
    "    when tangents does not have 3 columns (\"tangents.shape must be (n_segs, 3)\").\n"                     \
    "    when tangents has fewer than max(i1, j1) rows (\"tangents.shape(0) must cover the window's segment\n" \
    "    range\").\n"
#define BSP_WIN_WEIGHT_CHECKS                                                                                 \
    "    when a weight window is not (i1-i0, j1-j0) (\"wA_win.shape must be (i1-i0, j1-j0)\", likewise\n"        \
    "    wPhi_win).\n"
#define BSP_WIN_RAISES_TAIL                                                                                   \
    "    when Z is not (n_basis, n_basis) (\"Z.shape must be (n_basis, n_basis)\").\n"                          \
    "    when a window bound is negative (\"i0, i1, j0, j1 must not be negative\").\n"                          \
    "    when m_idx or n_idx holds an index outside [0, n_basis) (\"m_idx holds an index outside [0,\n"        \
    "    n_basis)\", likewise n_idx) or a repeated one (\"m_idx holds a repeated index\", likewise n_idx).\n"    \
    "    when listed cells of Z share memory (\"Z cells overlap in memory\").\n"                               \
    "    when an input shares memory with the cells of Z that the call updates (\"J_chunk shares memory with\n" \
    "    the cells of Z that the call updates\", or the name of that input).\n"                                 \
    "TypeError\n"                                                                                            \
    "    when Z is not a complex128 NumPy array (\"Z must be a complex128 array\").\n"                          \
    "ValueError\n" BSP_WHEN_RANK                                                                             \
    "    when Z is read-only (\"array is not writeable\").\n" VANTRICS_DOC_RAISES_ABORTED                       \
    "    Z then holds the additions of the basis pairs that finished, and no others.\n"

    // fused off-edge blocks
#define BSP_BLOCK_SIDES                                                                                        \
    "supp_I : int64, (nI, D+1)\n"                                                                             \
    "    for each observer basis, the index in the I segment union of each wing's segment, in [0, nSegI).\n"   \
    VANTRICS_DOC_INDEX_CAST                                                                                  \
    "polys_I : float64, (nI, D+1, D+1)\n"                                                                     \
    "    coefficient of u^p on each wing, u the distance (m) from the wing segment's start point.\n"           \
    "segl_I, segr_I, tan_I : float64, (nSegI, 3)\n"                                                           \
    "    start points, end points (m) and unit tangents of the I segment union; tangents are used as given.\n" \
    "supp_J, polys_J, segl_J, segr_J, tan_J\n"                                                                \
    "    the same for the source bases (nJ) over the J segment union (nSegJ).\n"
#define BSP_BLOCK_SCALARS                                                                                      \
    "a_squared : float\n"                                                                                     \
    "    square of the regularisation radius (m^2).\n" BSP_K_REAL BSP_OMEGA BSP_EPS_REAL("eps")                \
    BSP_MU("mu") BSP_BASIS_MAX_D                                                                              \
    "gl_t, gl_w : float64, (n_qp,)\n" BSP_RULE_01
#define BSP_BLOCK_MIRROR_NOTE \
    "    For the perfectly conducting ground image pass the J union mirrored (points and tangents).\n"
#define BSP_BLOCK_GROUPS                                                                                       \
    "group_I, group_J : int64, (nSegI,), (nSegJ,)\n"                                                          \
    "    coaxial group labels of the two unions: wing segments (s, s') take the extended kernel iff\n"          \
    "    group_I[s] == group_J[s'] >= 0 (label -1: never).\n" VANTRICS_DOC_INDEX_CAST BSP_A_EK
#define BSP_BLOCK_FRESNEL                                                                                      \
    "eps_t : complex\n"                                                                                       \
    "    complex relative permittivity of the ground (eps_r - j sigma/(omega eps_0) under e^{+jwt}), used\n"    \
    "    as given: the sign of its imaginary part (of a zero too) picks root's side of the branch cut.\n"     \
    "phi_c0, phi_c1 : complex\n"                                                                              \
    "    constants of the charge-term weight w_Phi = phi_c0 + phi_c1 rho_v.\n"
#define BSP_BLOCK_FRESNEL_FORMULA                                                                              \
    "\n\nWeights, per wing pair: observer segment s of the I union and image segment s' of the J union,\n"     \
    "at the specular geometry of their midpoints c_s and c'_s' (c'_s' the image's, c_s the observer's):\n"   \
    "\n"                                                                                                     \
    "    d = c_s - c'_s',  cos(theta) = d_z / max(|d|, 1e-30),  sin^2(theta) = 1 - cos^2(theta)\n"            \
    VANTRICS_DOC_FRESNEL_COEFFS                                                                              \
    "    P = (t_s . p) (t'_s' . p)\n"                                                                        \
    "    w_A = rho_v (t_s . t'_s' - P) - rho_h P,   w_Phi = phi_c0 + phi_c1 rho_v\n"                         \
    "\n"                                                                                                     \
    "theta is the angle of incidence at the ground, between the vertical and the ray from the image\n"       \
    "midpoint to the observer midpoint; the ground normal is +z, so with the observer above the image\n"     \
    "0 < cos(theta) <= 1 (a negative cos(theta) is used as it stands).  p is the horizontal unit vector\n"   \
    "normal to the plane of incidence, t_s = tan_I[s] and t'_s' = tan_J[s'] the tangents as passed (the\n"   \
    "image's mirrored tangent).  Sign convention: rho_v -> +1 and rho_h -> -1 as |eps_t| -> infinity,\n"     \
    "and both vanish at eps_t = 1 (for cos(theta) > 0).  In the perfect-ground limit w_A -> t_s . t'_s',\n"  \
    "the A weight of bspline_assemble_offedge_block on the same image union, and w_Phi -> phi_c0 + phi_c1\n" \
    "(the image current of a perfect ground is minus the mirrored source, so its term in Z is minus that\n"  \
    "block).  Z[m, n] is bspline_assemble_offedge_block's Galerkin combine,\n"                               \
    "j omega mu zA + zPhi/(j omega eps), with each wing pair's A sum weighted by w_A in place of the\n"      \
    "tangent dot and its charge sum by w_Phi in place of 1."
#define BSP_BLOCK_RETURNS                                                                                      \
    "complex128, (nI, nJ)\n"                                                                                  \
    "    Z[m, n], the impedance-matrix entry (ohms) of observer basis m and source basis n.\n"
#define BSP_BLOCK_RAISES_HEAD(fn) "RuntimeError\n" BSP_ASSEMBLY_DEGREE(fn)                                      \
    "    when supp_I or supp_J does not have D+1 columns (\"support arrays must have shape (n, D+1)\").\n"
#define BSP_BLOCK_GROUP_CHECK                                                                                  \
    "    when group_I or group_J does not match its union (\"bspline_assemble_offedge_block_kernel_ek:\n"        \
    "    group_I/group_J must match the segment unions\").\n"
#define BSP_BLOCK_RAISES_TAIL                                                                                  \
    "    when polys_I is not (nI, D+1, D+1) (\"polys_I must have shape (nI, D+1, D+1)\", likewise polys_J).\n"    \
    "    when segr_I or tan_I has fewer rows than segl_I, or a union array is not 3 columns wide (\"segl_I,\n"  \
    "    segr_I and tan_I must have 3 columns and at least nSegI rows\", likewise J).\n"                         \
    "    when a support index lies outside its union (\"supp_I holds an index outside the I segment union\",\n" \
    "    likewise supp_J).\n"                                                                                  \
    "    when gl_w is shorter than gl_t (\"gl_w must be at least as long as gl_t\").\n"                          \
    "ValueError\n" BSP_WHEN_RANK VANTRICS_DOC_RAISES_ABORTED

    // Rule-length limits, exposed so Python callers can choose a rule that fits before calling.
    m.attr("BSPLINE_MAX_N_QP") = py::int_(BSPLINE_MAX_N_QP);
    // Upper limit of n_qp on the same-edge remainder, the limit the remainder entries refuse past.
    m.attr("BSPLINE_SAME_EDGE_MAX_N_QP") = py::int_(BSPLINE_SAME_EDGE_MAX_N_QP);

    // -- same-edge smooth remainder --
    m.def("seg_seg_reg_moments_bspline_swept", &seg_seg_reg_moments_bspline_swept, py::arg("R"),
          py::arg("wu_pow"), py::arg("k_array"),
          "Same-edge smooth remainder for many wavenumbers.  From the precomputed pair-distance table R\n"
          "(N*n_qp, N*n_qp) and the weight-folded local-coordinate powers wu_pow (n_d, N, n_qp) computes\n"
          "    J[k, p, P, i, j] = sum_{q,r} wu_pow[p, i, q] * (exp(-jkR) - 1)/(4 pi R) * wu_pow[P, j, r]\n"
          "for every k of k_array and returns J of shape (n_k, n_d, n_d, N, N), complex128.  It streams:\n"
          "each distance tile serves every wavenumber, and no (N*n_qp, N*n_qp) kernel table is formed."
          BSP_SAME_EDGE_ACCURACY BSP_PARAMETERS BSP_REM_R_SQUARE BSP_REM_PLAIN_R
          "wu_pow : float64, (n_d, N, n_qp)\n" BSP_REM_WU "    Used on both axes.\n" BSP_K_ARRAY
          BSP_RETURNS
          "complex128, (n_k, n_d, n_d, N, N)\n"
          "    the smooth remainder moments; added to seg_seg_static_moments_bspline_uniform they give the\n"
          "    same-edge block of each wavenumber.\n" BSP_REM_POWERS
          BSP_RAISES "RuntimeError\n" BSP_REM_CHECKS BSP_LOCK);
    // Extended twin: the same shape checks, a_ek squared inside.
    m.def("seg_seg_reg_moments_bspline_swept_ek", &seg_seg_reg_moments_bspline_swept_ek, py::arg("R"),
          py::arg("wu_pow"), py::arg("k_array"), py::arg("a_ek"),
          "Extended-kernel twin of seg_seg_reg_moments_bspline_swept: same (R, wu_pow, k_array) contract and\n"
          "output.  The smooth remainder is [(exp(-jkR) - 1)*fac + extra]/(4 pi R) with the coaxial\n"
          "equal-radius factor fac = 1 + T1*C2 - T2*C1 about the radius a_ek and extra = fac - fac_static;\n"
          "the static half lives in the extended-kernel static moments.  Same-edge blocks are eligible in\n"
          "their entirety, so there are no per-pair group labels." BSP_REM_EK_KERNEL BSP_SAME_EDGE_ACCURACY
          BSP_PARAMETERS BSP_REM_R_SQUARE BSP_REM_EK_R
          "wu_pow : float64, (n_d, N, n_qp)\n" BSP_REM_WU "    Used on both axes.\n" BSP_K_ARRAY BSP_REM_A_EK
          BSP_RETURNS
          "complex128, (n_k, n_d, n_d, N, N)\n"
          "    the extended-kernel smooth remainder moments; added to seg_seg_static_moments_bspline_uniform_ek\n"
          "    they give the same-edge block of each wavenumber.\n" BSP_REM_POWERS
          BSP_RAISES "RuntimeError\n" BSP_REM_CHECKS BSP_LOCK);
    // Window form: the row weights and R's rows cover a subset of segments.
    m.def("seg_seg_reg_moments_bspline_swept_window", &seg_seg_reg_moments_bspline_swept_window, py::arg("R"),
          py::arg("wu_row"), py::arg("wu_col"), py::arg("k_array"),
          "One observer window of a same-edge block of seg_seg_reg_moments_bspline_swept: R is\n"
          "(n_row*n_qp, n_col*n_qp), wu_row (n_d, n_row, n_qp) carries the window's segments and wu_col\n"
          "(n_d, n_col, n_qp) the whole edge's; returns (n_k, n_d, n_d, n_row, n_col), complex128.  The\n"
          "square call delegates to the same body with one array on both axes.  R and the weights are read as\n"
          "C-contiguous arrays: rows or columns taken from a larger table as a strided view are first copied\n"
          "on the calling thread." BSP_SAME_EDGE_ACCURACY
          BSP_PARAMETERS BSP_REM_R_WINDOW BSP_REM_PLAIN_R
          "wu_row : float64, (n_d, n_row, n_qp)\n" BSP_REM_WU "    These are the window's (row) segments.\n"
          "wu_col : float64, (n_d, n_col, n_qp)\n"
          "    the same for the column segments (the whole edge), with wu_row's n_d and n_qp.\n" BSP_K_ARRAY
          BSP_RETURNS
          "complex128, (n_k, n_d, n_d, n_row, n_col)\n"
          "    the smooth remainder moments of the window's rows.\n" BSP_REM_POWERS
          BSP_RAISES "RuntimeError\n" BSP_REM_WINDOW_CHECK BSP_REM_CHECKS BSP_LOCK);
    // Extended-kernel window form.
    m.def("seg_seg_reg_moments_bspline_swept_ek_window", &seg_seg_reg_moments_bspline_swept_ek_window,
          py::arg("R"), py::arg("wu_row"), py::arg("wu_col"), py::arg("k_array"), py::arg("a_ek"),
          "Extended-kernel twin of seg_seg_reg_moments_bspline_swept_window: the same windowing contract with\n"
          "the extended remainder [(exp(-jkR) - 1)*fac + extra]/(4 pi R) about the radius a_ek." BSP_REM_EK_KERNEL
              BSP_SAME_EDGE_ACCURACY BSP_PARAMETERS BSP_REM_R_WINDOW BSP_REM_EK_R
          "wu_row : float64, (n_d, n_row, n_qp)\n" BSP_REM_WU "    These are the window's (row) segments.\n"
          "wu_col : float64, (n_d, n_col, n_qp)\n"
          "    the same for the column segments (the whole edge), with wu_row's n_d and n_qp.\n" BSP_K_ARRAY BSP_REM_A_EK
          BSP_RETURNS
          "complex128, (n_k, n_d, n_d, n_row, n_col)\n"
          "    the extended-kernel smooth remainder moments of the window's rows.\n" BSP_REM_POWERS
          BSP_RAISES "RuntimeError\n" BSP_REM_WINDOW_CHECK BSP_REM_CHECKS BSP_LOCK);

    // -- off-edge moments, one wavenumber --
#define SEGMENT_PAIR_ARGS py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"), py::arg("a_squared")
    // SEGMENT_PAIR_ARGS names the five leading parameters shared by every off-edge moment entry.
    m.def("seg_seg_full_moments_bspline", &seg_seg_full_moments_bspline, SEGMENT_PAIR_ARGS, py::arg("k"), py::arg("max_d"),
          py::arg("gl_t"), py::arg("gl_w"),
          "Single-wavenumber full-kernel polynomial moment integrals for the B-spline Galerkin method of\n"
          "moments: J[p, q, i, j] is the Gauss-rule moment of u_i^p u_j^q e^{-jkR}/(4 pi R) over observer\n"
          "segment i and source segment j, R = sqrt(|r - r'|^2 + a_squared).  Returns J of shape\n"
          "(max_d+1, max_d+1, N_i, N_j), complex128; compiled for max_d 1 and 2."
          BSP_PARAMETERS BSP_SEG4 BSP_K_REAL BSP_MOMENT_MAX_D BSP_GL
          BSP_RETURNS BSP_J_MOMENTS("e^{-jkR}/(4 pi R)")
          BSP_RAISES "RuntimeError\n" BSP_MOMENT_DEGREE("seg_seg_full_moments_bspline") BSP_GL_CHECK BSP_SEG_CHECKS
          "ValueError\n" BSP_WHEN_RANK BSP_LOCK);
    // Complex k is refused for Im k > 0 before any array check.
    m.def("seg_seg_full_moments_bspline_cplx", &seg_seg_full_moments_bspline_cplx, SEGMENT_PAIR_ARGS, py::arg("k"),
          py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"),
          "In-medium twin of seg_seg_full_moments_bspline with a complex wavenumber k = k_re + j*k_im,\n"
          "Im k <= 0; same contract and output.  e^{-jkR} = e^{k_im*R} * e^{-j*k_re*R} costs one extra real\n"
          "exponential per quadrature point and all loops stay real-valued vector lanes."
          BSP_PARAMETERS BSP_SEG4 BSP_K_COMPLEX BSP_MOMENT_MAX_D BSP_GL
          BSP_RETURNS BSP_J_MOMENTS("e^{-jkR}/(4 pi R)")
          BSP_RAISES "RuntimeError\n" BSP_GROWING_K("seg_seg_full_moments_bspline_cplx")
          BSP_MOMENT_DEGREE("seg_seg_full_moments_bspline_cplx") BSP_GL_CHECK BSP_SEG_CHECKS
          "ValueError\n" BSP_WHEN_RANK BSP_LOCK);
    // The ladder is validated before the degree.
    m.def("seg_seg_full_moments_bspline_tiered", &seg_seg_full_moments_bspline_tiered, SEGMENT_PAIR_ARGS, py::arg("k"),
          py::arg("max_d"), py::arg("tier_t"), py::arg("tier_w"), py::arg("tier_n_qp"), py::arg("tier_ratio"),
          "Distance-adaptive twin of seg_seg_full_moments_bspline.  The rule is a ladder: tier 0 (the first\n"
          "tier_n_qp[0] entries of tier_t and tier_w) is the base order, and tier t >= 1 serves every pair\n"
          "whose centre distance over the longer segment is at least tier_ratio[t], thresholds strictly\n"
          "ascending.  One tier reproduces the plain entry bit for bit."
          BSP_PARAMETERS BSP_SEG4 BSP_K_REAL BSP_MOMENT_MAX_D BSP_LADDER
          BSP_RETURNS BSP_J_MOMENTS("e^{-jkR}/(4 pi R)")
          BSP_RAISES "RuntimeError\n" BSP_LADDER_CHECKS BSP_MOMENT_DEGREE("seg_seg_full_moments_bspline_tiered")
          BSP_SEG_CHECKS "ValueError\n" BSP_WHEN_RANK BSP_LOCK);
    // Refusal order: growing k, ladder, degree, segments.
    m.def("seg_seg_full_moments_bspline_cplx_tiered", &seg_seg_full_moments_bspline_cplx_tiered,
          SEGMENT_PAIR_ARGS,
          py::arg("k"), py::arg("max_d"), py::arg("tier_t"), py::arg("tier_w"), py::arg("tier_n_qp"),
          py::arg("tier_ratio"),
          "Complex-wavenumber twin of seg_seg_full_moments_bspline_tiered, Im k <= 0; same ladder contract\n"
          "and output."
          BSP_PARAMETERS BSP_SEG4 BSP_K_COMPLEX BSP_MOMENT_MAX_D BSP_LADDER
          BSP_RETURNS BSP_J_MOMENTS("e^{-jkR}/(4 pi R)")
          BSP_RAISES "RuntimeError\n" BSP_GROWING_K("seg_seg_full_moments_bspline_cplx_tiered") BSP_LADDER_CHECKS
          BSP_MOMENT_DEGREE("seg_seg_full_moments_bspline_cplx_tiered") BSP_SEG_CHECKS
          "ValueError\n" BSP_WHEN_RANK BSP_LOCK);

    // -- off-edge moments, swept and extended kernel --
    m.def("seg_seg_full_moments_bspline_swept", &seg_seg_full_moments_bspline_swept, SEGMENT_PAIR_ARGS, py::arg("k_array"),
          py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"),
          "Batched (swept-k) off-edge full-kernel polynomial moments for the B-spline Galerkin method of\n"
          "moments.  The per-pair geometry (distance table, moment weights) is built once and reused across\n"
          "k_array; only e^{-jkR} varies per frequency.  Returns J of shape\n"
          "(n_k, max_d+1, max_d+1, N_i, N_j), complex128."
          BSP_PARAMETERS BSP_SEG4 BSP_K_ARRAY BSP_MOMENT_MAX_D BSP_GL
          BSP_RETURNS BSP_J_SWEPT("e^{-jkR}/(4 pi R)")
          BSP_RAISES "RuntimeError\n" BSP_MOMENT_DEGREE("seg_seg_full_moments_bspline_swept") BSP_SEG_CHECKS
          BSP_GL_CHECK "ValueError\n" BSP_WHEN_RANK BSP_LOCK);
    // Single wavenumber, extended kernel, and labels per segment.
    m.def("seg_seg_full_moments_bspline_ek", &seg_seg_full_moments_bspline_ek, SEGMENT_PAIR_ARGS, py::arg("k"),
          py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"), py::arg("group_i"), py::arg("group_j"),
          py::arg("a_ek"),
          "Extended-thin-wire-kernel twin of seg_seg_full_moments_bspline: same contract, plus per-segment\n"
          "coaxial-and-equal-radius group labels group_i (N_i,) and group_j (N_j,), int64, and the plain\n"
          "(unsquared) radius a_ek.  A pair (i, j) is eligible iff group_i[i] == group_j[j] >= 0, decided\n"
          "once per segment pair and applied to every quadrature sub-pair inside it.  On eligible pairs\n"
          "G = e^{-jkR}/(4 pi R) is multiplied by the coaxial factor fac = 1 + T1*C2 - T2*C1, with\n"
          "T1 = a_ek^4/(4R^4), T2 = a_ek^2/(2R^2), C1 = 1 + jkR, C2 = 3 - (kR)^2 + 3jkR; other pairs keep G.\n"
          "The factor is evaluated on every sub-pair of an eligible pair, with no masked selection.  Returns\n"
          "J of shape (max_d+1, max_d+1, N_i, N_j), complex128."
          BSP_PARAMETERS BSP_SEG4 BSP_K_REAL BSP_MOMENT_MAX_D BSP_GL BSP_GROUPS_IJ BSP_A_EK
          BSP_RETURNS BSP_J_MOMENTS("fac e^{-jkR}/(4 pi R) on eligible pairs (fac: the extended thin-wire\n    factor), e^{-jkR}/(4 pi R) on the others")
          BSP_RAISES "RuntimeError\n" BSP_MOMENT_DEGREE("seg_seg_full_moments_bspline_ek") BSP_SEG_CHECKS
          BSP_GL_CHECK BSP_GROUP_CHECK "ValueError\n" BSP_WHEN_RANK BSP_LOCK);
    // Swept extended kernel. Eligibility is fixed per segment pair across all wavenumbers.
    m.def("seg_seg_full_moments_bspline_swept_ek", &seg_seg_full_moments_bspline_swept_ek, SEGMENT_PAIR_ARGS, py::arg("k_array"),
          py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"), py::arg("group_i"), py::arg("group_j"),
          py::arg("a_ek"),
          "Batched twin of seg_seg_full_moments_bspline_ek: the geometry hoist of\n"
          "seg_seg_full_moments_bspline_swept, plus the eligibility mask and the wavenumber-independent\n"
          "T1/T2 halves of the factor hoisted out of the wavenumber loop, as the same-edge swept twin hoists\n"
          "them.  Returns J of shape (n_k, max_d+1, max_d+1, N_i, N_j), complex128."
          BSP_PARAMETERS BSP_SEG4 BSP_K_ARRAY BSP_MOMENT_MAX_D BSP_GL BSP_GROUPS_IJ BSP_A_EK
          BSP_RETURNS BSP_J_SWEPT("fac e^{-jkR}/(4 pi R) on eligible pairs (fac: the extended thin-wire\n    factor), e^{-jkR}/(4 pi R) on the others")
          BSP_RAISES "RuntimeError\n" BSP_MOMENT_DEGREE("seg_seg_full_moments_bspline_swept_ek") BSP_SEG_CHECKS
          BSP_GL_CHECK BSP_GROUP_CHECK "ValueError\n" BSP_WHEN_RANK BSP_LOCK);

#undef SEGMENT_PAIR_ARGS

    // -- same-edge static tables --
    m.def("seg_seg_static_moments_bspline_uniform", &seg_seg_static_moments_bspline_uniform, py::arg("h"),
          py::arg("a"), py::arg("N"), py::arg("max_d"),
          "Closed-form same-edge static-kernel polynomial moments J_pq of a uniform-h edge of N segments:\n"
          "the moment of x^p (y - A)^q / (4 pi R) over observer segment i and source segment j, R =\n"
          "sqrt((x - y)^2 + a^2).  Computed through the Toeplitz structure (2N - 1 distinct values per\n"
          "moment) with inlined closed forms near the diagonal and a far series elsewhere.  Returns\n"
          "J_static of shape (max_d+1, max_d+1, N, N), float64, with the 1/(4 pi) prefactor folded in."
          BSP_PARAMETERS BSP_STATIC BSP_RETURNS BSP_STATIC_SQUARE
          BSP_RAISES BSP_STATIC_CHECK BSP_STATIC_SQUARE_ERRORS(BSP_STATIC_PLAIN_LENGTHS) BSP_LOCK_SERIAL);
    // Static square block with the extended-kernel correction added before the prefactor.
    m.def("seg_seg_static_moments_bspline_uniform_ek", &seg_seg_static_moments_bspline_uniform_ek,
          py::arg("h"), py::arg("a"), py::arg("N"), py::arg("max_d"), py::arg("a_ek"),
          "Extended-thin-wire-kernel twin of seg_seg_static_moments_bspline_uniform: adds the correction\n"
          "D_pq^EK, the moments of -a_ek^2/(2R^3) + 3 a_ek^4/(4R^5) (the k -> 0 limit of the coaxial\n"
          "extended-kernel factor minus 1, R regularised by a_ek), to each J_pq before the 1/(4 pi)\n"
          "prefactor.  D is translation-invariant along the edge like J and rides the same table.  a_ek is\n"
          "separate from a so that the extended kernel's radius can be set apart from the regularising\n"
          "radius; for a wire of radius a, pass a_ek = a.  Same shape as the plain call."
          BSP_PARAMETERS BSP_STATIC BSP_STATIC_A_EK BSP_RETURNS BSP_STATIC_SQUARE
          BSP_RAISES BSP_STATIC_CHECK BSP_STATIC_SQUARE_ERRORS(BSP_STATIC_EK_LENGTHS) BSP_LOCK_SERIAL);
    // The table costs O(N) values, against the square block's O(N^2).
    m.def("seg_seg_static_moments_bspline_uniform_table", &seg_seg_static_moments_bspline_uniform_table,
          py::arg("h"), py::arg("a"), py::arg("N"), py::arg("max_d"),
          "The 2N - 1 Toeplitz table behind seg_seg_static_moments_bspline_uniform: T[p, q, di] belongs to\n"
          "the offset di - (N - 1) (source segment minus observer segment), shape (max_d+1, max_d+1,\n"
          "2N-1), float64, prefactor folded in.  The square call gathers S[p, q, i, j] = T[p, q, N - 1 +\n"
          "j - i]; a caller streaming one edge in observer windows gathers the rows it wants and gets the\n"
          "square answer's sub-block bit for bit.  The table is exposed rather than a row-window gather\n"
          "because the table is the work (rebuilding it per window measured 3.7 times slower across an\n"
          "edge)."
          BSP_PARAMETERS BSP_STATIC BSP_RETURNS BSP_STATIC_TABLE
          BSP_RAISES BSP_STATIC_CHECK BSP_STATIC_TABLE_ERRORS(BSP_STATIC_PLAIN_LENGTHS) BSP_LOCK_SERIAL);
    // Extended-kernel table, the one the extended square block gathers from.
    m.def("seg_seg_static_moments_bspline_uniform_ek_table", &seg_seg_static_moments_bspline_uniform_ek_table,
          py::arg("h"), py::arg("a"), py::arg("N"), py::arg("max_d"), py::arg("a_ek"),
          "Extended-kernel twin of seg_seg_static_moments_bspline_uniform_table: each entry carries the\n"
          "D_pq^EK correction that seg_seg_static_moments_bspline_uniform_ek adds.  Shape (max_d+1,\n"
          "max_d+1, 2N-1), float64, prefactor folded in."
          BSP_PARAMETERS BSP_STATIC BSP_STATIC_A_EK BSP_RETURNS BSP_STATIC_TABLE
          BSP_RAISES BSP_STATIC_CHECK BSP_STATIC_TABLE_ERRORS(BSP_STATIC_EK_LENGTHS) BSP_LOCK_SERIAL);

    // -- windowed Z accumulators --
    m.def("assemble_Z_bspline_weighted_windowed", &assemble_Z_bspline_weighted_windowed, py::arg("J_chunk"),
          py::arg("support_seg"), py::arg("polys"), py::arg("wA_win"), py::arg("wPhi_win"), py::arg("m_idx"),
          py::arg("n_idx"), py::arg("i0"), py::arg("i1"), py::arg("j0"), py::arg("j1"), py::arg("omega"),
          py::arg("eps_"), py::arg("mu_"), py::arg("scale"), py::arg("Z"), py::arg("cancel_flag") = 0,
          "Like assemble_Z_bspline_windowed, but with complex per-pair weights wA_win on the A term and\n"
          "wPhi_win on the charge term, and a complex scale applied to the window's contribution before it is\n"
          "added into Z.  Serves the window-by-window ground-image fills (perfectly conducting mirror with its\n"
          "tangent dot, Fresnel reflection coefficient, constant Sommerfeld coefficient); scale = -1 subtracts an\n"
          "image.  The weights are windows of shape (i1-i0, j1-j0) aligned with the trailing axes of J_chunk,\n"
          "not global (N, N) tables, so the caller never keeps two global complex (N, N) tables for the whole\n"
          "fill.  max_d is inferred from support_seg.  Returns None." BSP_COMBINE
          "Here only the wing pairs with i0 <= s < i1 and j0 <= s' < j1 count, with\n"
          "M[p, q] = J_chunk[p, q, s - i0, s' - j0], w_A(s, s') = wA_win[s - i0, s' - j0] and\n"
          "w_Phi(s, s') = wPhi_win[s - i0, s' - j0] (complex products); eps is eps_ and mu is mu_, and\n"
          "Z[m, n] += scale * (j omega mu zA + zPhi/(j omega eps)) for every m in m_idx and n in n_idx."
          BSP_PARAMETERS BSP_WIN_HEAD BSP_WIN_WEIGHTS BSP_WIN_RANGE BSP_EPS_REAL("eps_") BSP_MU("mu_") BSP_WIN_SCALE
          BSP_WIN_Z VANTRICS_DOC_CANCEL_FLAG
          BSP_RETURNS BSP_WIN_RETURNS
          BSP_RAISES BSP_WIN_RAISES_HEAD("assemble_Z_bspline_weighted_windowed") BSP_WIN_WEIGHT_CHECKS
          BSP_WIN_RAISES_TAIL BSP_LOCK_CANCELLABLE);
    // Complex permittivity travels as a charge factor, and eps_ is 1 inside.
    m.def("assemble_Z_bspline_windowed_cplx_eps", &assemble_Z_bspline_windowed_cplx_eps, py::arg("J_chunk"),
          py::arg("support_seg"), py::arg("polys"), py::arg("tangents"), py::arg("m_idx"), py::arg("n_idx"),
          py::arg("i0"), py::arg("i1"), py::arg("j0"), py::arg("j1"), py::arg("omega"), py::arg("eps"),
          py::arg("mu"), py::arg("Z"), py::arg("cancel_flag") = 0,
          "In-medium twin of assemble_Z_bspline_windowed: the same window contract with eps a complex\n"
          "permittivity.  Returns None." BSP_COMBINE
          "Here only the wing pairs with i0 <= s < i1 and j0 <= s' < j1 count, with\n"
          "M[p, q] = J_chunk[p, q, s - i0, s' - j0], w_A(s, s') = tangents[s] . tangents[s'] and w_Phi = 1;\n"
          "1/(j omega eps) is the complex quotient, and Z[m, n] += the value for every m in m_idx and n in\n"
          "n_idx."
          BSP_PARAMETERS BSP_WIN_HEAD BSP_WIN_TANGENTS BSP_WIN_RANGE BSP_EPS_COMPLEX BSP_MU("mu") BSP_WIN_Z
          VANTRICS_DOC_CANCEL_FLAG
          BSP_RETURNS BSP_WIN_RETURNS
          BSP_RAISES BSP_WIN_RAISES_HEAD("assemble_Z_bspline_windowed_cplx_eps") BSP_WIN_TANGENT_CHECKS
          BSP_WIN_RAISES_TAIL BSP_LOCK_CANCELLABLE);
    // Complex-permittivity weighted window, with scale applied after the store.
    m.def("assemble_Z_bspline_weighted_windowed_cplx_eps", &assemble_Z_bspline_weighted_windowed_cplx_eps,
          py::arg("J_chunk"), py::arg("support_seg"), py::arg("polys"), py::arg("wA_win"), py::arg("wPhi_win"),
          py::arg("m_idx"), py::arg("n_idx"), py::arg("i0"), py::arg("i1"), py::arg("j0"), py::arg("j1"),
          py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("scale"), py::arg("Z"),
          py::arg("cancel_flag") = 0,
          "In-medium twin of assemble_Z_bspline_weighted_windowed: the same window contract with eps a complex\n"
          "permittivity.  Returns None." BSP_COMBINE
          "Here only the wing pairs with i0 <= s < i1 and j0 <= s' < j1 count, with\n"
          "M[p, q] = J_chunk[p, q, s - i0, s' - j0], w_A(s, s') = wA_win[s - i0, s' - j0] and\n"
          "w_Phi(s, s') = wPhi_win[s - i0, s' - j0] (complex products); 1/(j omega eps) is the complex\n"
          "quotient, and Z[m, n] += scale * (j omega mu zA + zPhi/(j omega eps)) for every m in m_idx and n\n"
          "in n_idx."
          BSP_PARAMETERS BSP_WIN_HEAD BSP_WIN_WEIGHTS BSP_WIN_RANGE BSP_EPS_COMPLEX BSP_MU("mu") BSP_WIN_SCALE
          BSP_WIN_Z VANTRICS_DOC_CANCEL_FLAG
          BSP_RETURNS BSP_WIN_RETURNS
          BSP_RAISES BSP_WIN_RAISES_HEAD("assemble_Z_bspline_weighted_windowed_cplx_eps") BSP_WIN_WEIGHT_CHECKS
          BSP_WIN_RAISES_TAIL BSP_LOCK_CANCELLABLE);
    // Tangent-weighted window. Its degree is taken from support_seg's width.
    m.def("assemble_Z_bspline_windowed", &assemble_Z_bspline_windowed, py::arg("J_chunk"), py::arg("support_seg"),
          py::arg("polys"), py::arg("tangents"), py::arg("m_idx"), py::arg("n_idx"), py::arg("i0"), py::arg("i1"),
          py::arg("j0"), py::arg("j1"), py::arg("omega"), py::arg("eps_"), py::arg("mu_"), py::arg("Z"),
          py::arg("cancel_flag") = 0,
          "Accumulates one rectangular segment window's contribution into a caller-provided Z (n_basis,\n"
          "n_basis), in place whatever its strides, from a chunked moment tensor J_chunk of shape\n"
          "(D+1, D+1, i1-i0, j1-j0) over observer segments [i0, i1) and source segments [j0, j1).  m_idx and\n"
          "n_idx select the basis rows and columns with support in the window.  Since the mixing of (zA, zPhi)\n"
          "into Z is linear, accumulating window by window equals the all-at-once assembly, which spares the\n"
          "dense fill the whole (D+1, D+1, N, N) tensor.  tangents is the per-segment unit tangent table\n"
          "(n_segs, 3); a pair's tangent dot is formed from two rows instead of being read from an (N, N)\n"
          "table that the caller would have to keep for the whole fill.  max_d is inferred from support_seg.\n"
          "J_chunk is read as a C-contiguous array: a window sliced out of a larger tensor is first copied on\n"
          "the calling thread.  Returns None." BSP_COMBINE
          "Here only the wing pairs with i0 <= s < i1 and j0 <= s' < j1 count, with\n"
          "M[p, q] = J_chunk[p, q, s - i0, s' - j0], w_A(s, s') = tangents[s] . tangents[s'] and w_Phi = 1;\n"
          "eps is eps_ and mu is mu_, and Z[m, n] += the value for every m in m_idx and n in n_idx."
          BSP_PARAMETERS BSP_WIN_HEAD BSP_WIN_TANGENTS BSP_WIN_RANGE BSP_EPS_REAL("eps_") BSP_MU("mu_") BSP_WIN_Z
          VANTRICS_DOC_CANCEL_FLAG
          BSP_RETURNS BSP_WIN_RETURNS
          BSP_RAISES BSP_WIN_RAISES_HEAD("assemble_Z_bspline_windowed") BSP_WIN_TANGENT_CHECKS
          BSP_WIN_RAISES_TAIL BSP_LOCK_CANCELLABLE);

    // -- dense Z assembly --
    m.def("assemble_Z_bspline", &assemble_Z_bspline, py::arg("J"), py::arg("support_seg"), py::arg("polys"),
          py::arg("td_all"), py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("max_d"),
          py::arg("cancel_flag") = 0,
          "Assembles the (n_basis, n_basis) EFIE impedance matrix Z from the polynomial-moment tensor J\n"
          "(max_d+1, max_d+1, N, N), the per-basis polynomial coefficients polys, the support-segment map\n"
          "support_seg and the tangent-dot table td_all: Z = j omega mu zA + zPhi / (j omega eps).  The degree\n"
          "is fixed at compile time, with instances for max_d 1 and 2; one frequency.  J and td_all are read\n"
          "as C-contiguous arrays: a strided view (a Toeplitz view of an offset table, a slice of a larger\n"
          "tensor) is first copied whole on the calling thread, so gather into a contiguous array instead."
          BSP_COMBINE "Here M[p, q] = J[p, q, s, s'], w_A(s, s') = td_all[s, s'] and w_Phi = 1."
          BSP_PARAMETERS BSP_DENSE_J_ARG BSP_DENSE_BASES BSP_TD_ALL BSP_OMEGA BSP_EPS_REAL("eps") BSP_MU("mu")
          BSP_BASIS_MAX_D VANTRICS_DOC_CANCEL_FLAG
          BSP_RETURNS BSP_DENSE_Z
          BSP_RAISES "RuntimeError\n" BSP_ASSEMBLY_DEGREE("assemble_Z_bspline") BSP_DENSE_SHAPES BSP_DENSE_J
          BSP_DENSE_INDEX BSP_TD_CHECK "ValueError\n" BSP_WHEN_RANK VANTRICS_DOC_RAISES_ABORTED BSP_LOCK_CANCELLABLE);
    // Dense assembly with complex weight tables on both terms.
    m.def("assemble_Z_bspline_weighted", &assemble_Z_bspline_weighted, py::arg("J"), py::arg("support_seg"),
          py::arg("polys"), py::arg("wA_all"), py::arg("wPhi_all"), py::arg("omega"), py::arg("eps"),
          py::arg("mu"), py::arg("max_d"), py::arg("cancel_flag") = 0,
          "Weighted form of assemble_Z_bspline for the reflection-coefficient finite ground: complex\n"
          "per-segment-pair weight tables on both terms, wA_all (the Fresnel dyad tangent table) on the A term\n"
          "and wPhi_all (the image-charge weight) on the charge term.  max_d 1 or 2; one frequency.  J and the\n"
          "weight tables are read as C-contiguous arrays: a strided view is first copied whole on the calling\n"
          "thread." BSP_COMBINE
          "Here M[p, q] = J[p, q, s, s'], w_A(s, s') = wA_all[s, s'] and w_Phi(s, s') = wPhi_all[s, s']\n"
          "(complex products)."
          BSP_PARAMETERS BSP_DENSE_J_ARG BSP_DENSE_BASES BSP_W_ALL BSP_OMEGA BSP_EPS_REAL("eps") BSP_MU("mu")
          BSP_BASIS_MAX_D VANTRICS_DOC_CANCEL_FLAG
          BSP_RETURNS BSP_DENSE_Z
          BSP_RAISES "RuntimeError\n" BSP_ASSEMBLY_DEGREE("assemble_Z_bspline_weighted") BSP_DENSE_SHAPES
          BSP_DENSE_J BSP_W_CHECKS BSP_DENSE_INDEX "ValueError\n" BSP_WHEN_RANK VANTRICS_DOC_RAISES_ABORTED
          BSP_LOCK_CANCELLABLE);
    // Dense assembly with a complex permittivity via the charge factor.
    m.def("assemble_Z_bspline_cplx_eps", &assemble_Z_bspline_cplx_eps, py::arg("J"), py::arg("support_seg"),
          py::arg("polys"), py::arg("td_all"), py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("max_d"),
          py::arg("cancel_flag") = 0,
          "In-medium twin of assemble_Z_bspline: the same contract with eps a complex permittivity (the vacuum\n"
          "permittivity times the medium's complex relative permittivity), for the charge term of the buried\n"
          "fill." BSP_COMBINE
          "Here M[p, q] = J[p, q, s, s'], w_A(s, s') = td_all[s, s'] and w_Phi = 1, and 1/(j omega eps) is the\n"
          "complex quotient."
          BSP_PARAMETERS BSP_DENSE_J_ARG BSP_DENSE_BASES BSP_TD_ALL BSP_OMEGA BSP_EPS_COMPLEX BSP_MU("mu")
          BSP_BASIS_MAX_D VANTRICS_DOC_CANCEL_FLAG
          BSP_RETURNS BSP_DENSE_Z
          BSP_RAISES "RuntimeError\n" BSP_ASSEMBLY_DEGREE("assemble_Z_bspline_cplx_eps") BSP_DENSE_SHAPES
          BSP_DENSE_J BSP_DENSE_INDEX BSP_TD_CHECK "ValueError\n" BSP_WHEN_RANK VANTRICS_DOC_RAISES_ABORTED
          BSP_LOCK_CANCELLABLE);
    // Weighted dense assembly with a complex permittivity.
    m.def("assemble_Z_bspline_weighted_cplx_eps", &assemble_Z_bspline_weighted_cplx_eps, py::arg("J"),
          py::arg("support_seg"), py::arg("polys"), py::arg("wA_all"), py::arg("wPhi_all"), py::arg("omega"),
          py::arg("eps"), py::arg("mu"), py::arg("max_d"), py::arg("cancel_flag") = 0,
          "In-medium twin of assemble_Z_bspline_weighted: the same contract with eps a complex permittivity,\n"
          "for the buried image block." BSP_COMBINE
          "Here M[p, q] = J[p, q, s, s'], w_A(s, s') = wA_all[s, s'] and w_Phi(s, s') = wPhi_all[s, s']\n"
          "(complex products), and 1/(j omega eps) is the complex quotient."
          BSP_PARAMETERS BSP_DENSE_J_ARG BSP_DENSE_BASES BSP_W_ALL BSP_OMEGA BSP_EPS_COMPLEX BSP_MU("mu")
          BSP_BASIS_MAX_D VANTRICS_DOC_CANCEL_FLAG
          BSP_RETURNS BSP_DENSE_Z
          BSP_RAISES "RuntimeError\n" BSP_ASSEMBLY_DEGREE("assemble_Z_bspline_weighted_cplx_eps") BSP_DENSE_SHAPES
          BSP_DENSE_J BSP_W_CHECKS BSP_DENSE_INDEX "ValueError\n" BSP_WHEN_RANK VANTRICS_DOC_RAISES_ABORTED
          BSP_LOCK_CANCELLABLE);
    // Swept assembly takes no cancel_flag, because its kernel has no cancel polling.
    m.def("assemble_Z_bspline_swept", &assemble_Z_bspline_swept, py::arg("J"), py::arg("support_seg"),
          py::arg("polys"), py::arg("tangents_row"), py::arg("tangents_col"), py::arg("omega_array"),
          py::arg("eps"), py::arg("mu"), py::arg("max_d"),
          "Batched assembly over frequency: J is (n_k, max_d+1, max_d+1, N, N) and omega_array holds the n_k\n"
          "angular frequencies; the basis tables do not depend on the frequency.  tangents_row and\n"
          "tangents_col are (n_segs, 3) per-segment tangent tables from which the kernel forms each pair's dot\n"
          "product instead of reading an (N, N) table: pass (tangents, tangents) for free space and\n"
          "(tangents, mirrored tangents) for the perfectly conducting image term.  Returns (n_k, n_basis,\n"
          "n_basis).  J is read as a C-contiguous array: a strided view is first copied whole on the calling\n"
          "thread." BSP_COMBINE
          "Here, for slice kk, M[p, q] = J[kk, p, q, s, s'], omega = omega_array[kk], w_A(s, s') =\n"
          "tangents_row[s] . tangents_col[s'] and w_Phi = 1, giving Z[kk, m, n]."
          BSP_PARAMETERS
          "J : complex128, (n_k, D+1, D+1, N_i, N_j)\n"
          "    one moment tensor per angular frequency, as seg_seg_full_moments_bspline_swept returns it.\n"
          "support_seg : int64, (n_basis, D+1)\n"
          "    segment of each wing of each basis: an index into J's segment axes, in [0, min(N_i, N_j)).\n"
          VANTRICS_DOC_INDEX_CAST BSP_POLYS
          "tangents_row, tangents_col : float64, (n_r, 3), (n_c, 3), n_r >= N_i, n_c >= N_j\n"
          "    unit tangents of the observer and source segments; a wing pair's A term is weighted by the dot\n"
          "    product of its two rows.  Mirrored source tangents give the perfectly conducting image term.\n"
          "omega_array : float64, (n_k,)\n"
          "    angular frequency of each slice of J (rad/s), nonzero.\n"
          BSP_EPS_REAL("eps") BSP_MU("mu") BSP_BASIS_MAX_D
          BSP_RETURNS
          "complex128, (n_k, n_basis, n_basis)\n"
          "    Z[kk, m, n], the impedance-matrix entry (ohms) of observer basis m and source basis n at\n"
          "    omega_array[kk].\n"
          BSP_RAISES "RuntimeError\n" BSP_ASSEMBLY_DEGREE("assemble_Z_bspline_swept")
          "    when support_seg does not have D+1 columns (\"support_seg.shape(1) must equal D+1\").\n"
          "    when J's axes 1 and 2 are not D+1 (\"J.shape(1:3) must be (D+1, D+1)\").\n"
          "    when omega_array's length is not n_k (\"omega_array length must match J.shape(0)\").\n"
          "    when a tangent table does not have 3 columns (\"tangents_row / tangents_col shape must be\n"
          "    (n_segs, 3)\") or has too few rows (\"tangents_row / tangents_col must cover J's segment range\").\n"
          "    when polys is not (n_basis, D+1, D+1) (\"polys.shape must be (n_basis, D+1, D+1)\").\n"
          BSP_DENSE_INDEX "ValueError\n" BSP_WHEN_RANK BSP_LOCK);

    // -- fused off-edge blocks --
#define OFFEDGE_ARGS                                                                                        \
    py::arg("supp_I"), py::arg("polys_I"), py::arg("segl_I"), py::arg("segr_I"), py::arg("tan_I"),          \
        py::arg("supp_J"), py::arg("polys_J"), py::arg("segl_J"), py::arg("segr_J"), py::arg("tan_J"),      \
        py::arg("a_squared"), py::arg("k"), py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("max_d"), \
        py::arg("gl_t"), py::arg("gl_w")
    // Fused block: moments and combine in one pass, cached per thread.
    m.def("bspline_assemble_offedge_block", &bspline_assemble_offedge_block, OFFEDGE_ARGS,
          py::arg("cancel_flag") = 0,
          "Fused off-edge Z[I, J] block assembly for the hierarchical-matrix (adaptive cross approximation)\n"
          "solver: integrates the a^2-regularised full-kernel moments and performs the EFIE Galerkin combine in\n"
          "one pass, with no intermediate moment tensor.  The segments are the per-block union that the I and J\n"
          "bases reference, and the support maps index into it.  Instantiated for max_d 1 and 2; one\n"
          "wavenumber.  Returns complex128 (nI, nJ).  Z[m, n] is the Galerkin combine written out in\n"
          "assemble_Z_bspline's docstring, with M[p, q] = J[p, q, s, s'] of seg_seg_full_moments_bspline over\n"
          "the two unions (segl_I, segr_I, segl_J, segr_J, the same a_squared, k and rule), w_A(s, s') =\n"
          "tan_I[s] . tan_J[s'] and w_Phi = 1 (it matched that composition bit for bit in a test with random\n"
          "bases)."
          BSP_PARAMETERS BSP_BLOCK_SIDES BSP_BLOCK_MIRROR_NOTE BSP_BLOCK_SCALARS VANTRICS_DOC_CANCEL_FLAG
          BSP_RETURNS BSP_BLOCK_RETURNS
          BSP_RAISES BSP_BLOCK_RAISES_HEAD("bspline_assemble_offedge_block") BSP_BLOCK_RAISES_TAIL
          BSP_LOCK_CANCELLABLE);
    // Fresnel-weighted fused block over the pre-mirrored J union.
    m.def("bspline_assemble_offedge_block_refl", &bspline_assemble_offedge_block_refl, OFFEDGE_ARGS,
          py::arg("eps_t"), py::arg("phi_c0"), py::arg("phi_c1"), py::arg("cancel_flag") = 0,
          "Reflection-coefficient finite-ground image variant of bspline_assemble_offedge_block.  The J side is\n"
          "passed pre-mirrored; the Fresnel dyad formed from eps_t at each segment pair's specular geometry\n"
          "weights the A term, and w_Phi = phi_c0 + phi_c1*rho_v weights the charge term.  Instantiated for\n"
          "max_d 1 and 2; one wavenumber." BSP_BLOCK_FRESNEL_FORMULA
          BSP_PARAMETERS BSP_BLOCK_SIDES
          "    The J union holds the image segments, reflected through the ground plane by the caller.\n"
          BSP_BLOCK_SCALARS
          BSP_BLOCK_FRESNEL VANTRICS_DOC_CANCEL_FLAG
          BSP_RETURNS BSP_BLOCK_RETURNS
          BSP_RAISES BSP_BLOCK_RAISES_HEAD("bspline_assemble_offedge_block_refl") BSP_BLOCK_RAISES_TAIL
          BSP_LOCK_CANCELLABLE);
    // Extended-kernel fused block, with labels over both unions.
    m.def("bspline_assemble_offedge_block_ek", &bspline_assemble_offedge_block_ek, OFFEDGE_ARGS,
          py::arg("group_I"), py::arg("group_J"), py::arg("a_ek"), py::arg("cancel_flag") = 0,
          "Extended-thin-wire-kernel twin of bspline_assemble_offedge_block, with the same contract plus\n"
          "per-segment coaxial-and-equal-radius group labels group_I (nSegI,) and group_J (nSegJ,), int64, over\n"
          "the same segment unions, and the plain (unsquared) radius a_ek.  A segment pair (smi, snj) is\n"
          "eligible iff group_I[smi] == group_J[snj] >= 0, decided once per basis-pair wing and applied to every\n"
          "quadrature sub-pair inside it before the Galerkin combine: the fused counterpart of\n"
          "seg_seg_full_moments_bspline_ek.  Serves free space and the perfectly conducting ground image with\n"
          "the J side's positions and tangents mirrored by the caller; the reflection-coefficient image is\n"
          "bspline_assemble_offedge_block_refl_ek.  max_d 1 and 2; one wavenumber."
          BSP_PARAMETERS BSP_BLOCK_SIDES BSP_BLOCK_MIRROR_NOTE BSP_BLOCK_SCALARS BSP_BLOCK_GROUPS VANTRICS_DOC_CANCEL_FLAG
          BSP_RETURNS BSP_BLOCK_RETURNS
          BSP_RAISES BSP_BLOCK_RAISES_HEAD("bspline_assemble_offedge_block_ek") BSP_BLOCK_GROUP_CHECK
          BSP_BLOCK_RAISES_TAIL BSP_LOCK_CANCELLABLE);
    // Extended kernel and Fresnel weights together.
    m.def("bspline_assemble_offedge_block_refl_ek", &bspline_assemble_offedge_block_refl_ek, OFFEDGE_ARGS,
          py::arg("group_I"), py::arg("group_J"), py::arg("a_ek"), py::arg("eps_t"), py::arg("phi_c0"),
          py::arg("phi_c1"), py::arg("cancel_flag") = 0,
          "bspline_assemble_offedge_block_ek and bspline_assemble_offedge_block_refl composed: the\n"
          "reflection-coefficient image block under the extended thin-wire kernel.  The coaxial factor\n"
          "multiplies G on eligible segment pairs before the Galerkin contraction, and the Fresnel dyad and\n"
          "w_Phi weight the contracted A and charge terms after it.  J side pre-mirrored; max_d 1 and 2; one\n"
          "wavenumber." BSP_BLOCK_FRESNEL_FORMULA
          BSP_PARAMETERS BSP_BLOCK_SIDES
          "    The J union holds the image segments, reflected through the ground plane by the caller.\n"
          BSP_BLOCK_SCALARS
          BSP_BLOCK_GROUPS BSP_BLOCK_FRESNEL VANTRICS_DOC_CANCEL_FLAG
          BSP_RETURNS BSP_BLOCK_RETURNS
          BSP_RAISES BSP_BLOCK_RAISES_HEAD("bspline_assemble_offedge_block_refl_ek") BSP_BLOCK_GROUP_CHECK
          BSP_BLOCK_RAISES_TAIL BSP_LOCK_CANCELLABLE);
#undef OFFEDGE_ARGS

    // -- junction enrichment --
    m.def("assemble_Z_enrich", &assemble_Z_enrich, py::arg("spec_seg"), py::arg("spec_origin"), py::arg("seg_l"),
          py::arg("seg_r"), py::arg("h_per_seg"), py::arg("tangents"), py::arg("supp_seg_poly"),
          py::arg("polys_poly"), py::arg("a_squared"), py::arg("k"), py::arg("omega"), py::arg("eps"),
          py::arg("mu"), py::arg("gl_t01"), py::arg("gl_w01"), py::arg("proj_coeffs"),
          "Assembles (Z_pe, Z_ep, Z_ee) for the stable XFEM singular basis enrichment at junctions of three or\n"
          "more wires.  Each enrichment basis is Phi_sing_stable(t) = t*log(t) - sum_p proj_coeffs[p]*t^p with\n"
          "t = u_norm = u/h (origin 0) or 1 - u/h (origin 1), so that the enrichment is L2-orthogonal to the\n"
          "local polynomial space on each segment.  proj_coeffs must have length degree + 1 and match the third\n"
          "axis of polys_poly.  Z_ep is computed independently of Z_pe (no transpose shortcut).  tangents is\n"
          "the (n_segs, 3) per-segment unit tangent table; the tangent dot product is formed in the kernel for\n"
          "each (m, e) and (e, f) pair rather than read from an (N, N) table.  One wavenumber."
          BSP_PARAMETERS
          "spec_seg : int64, (n_enrich,)\n"
          "    segment carrying each enrichment basis.\n" VANTRICS_DOC_INDEX_CAST
          "spec_origin : int64, (n_enrich,)\n"
          "    0: the singular end is the segment's start point (t = u/h); any other value: its end point\n"
          "    (t = 1 - u/h).\n" VANTRICS_DOC_INDEX_CAST
          "seg_l, seg_r : float64, (N_seg, 3)\n"
          "    start and end points of the segments (m).\n"
          "h_per_seg : float64, (N_seg,)\n"
          "    segment lengths (m).\n"
          "tangents : float64, (N_seg, 3)\n"
          "    unit tangent of each segment.\n"
          "supp_seg_poly : int64, (n_poly, n_wings)\n"
          "    segment of each wing of each polynomial basis.\n" VANTRICS_DOC_INDEX_CAST
          "polys_poly : float64, (n_poly, n_wings, d+1)\n"
          "    coefficient of u^p on each wing, u the distance (m) from the segment's start point; a wing whose\n"
          "    coefficients are all 0 is skipped.\n"
          "a_squared : float\n"
          "    square of the regularisation radius (m^2).\n" BSP_K_REAL BSP_OMEGA BSP_EPS_REAL("eps") BSP_MU("mu")
          "gl_t01, gl_w01 : float64, (n_qp,)\n" BSP_RULE_01
          "proj_coeffs : float64, (d+1,)\n"
          "    coefficients of the polynomial subtracted from t log t.\n"
          BSP_RETURNS
          "tuple of three complex128 arrays\n"
          "    (Z_pe, Z_ep, Z_ee) of shapes (n_poly, n_enrich), (n_enrich, n_poly) and (n_enrich, n_enrich): the\n"
          "    impedance-matrix couplings (ohms) of polynomial against enrichment bases, enrichment against\n"
          "    polynomial bases, and enrichment bases against each other (Z_ee exactly symmetric).\n"
          BSP_RAISES
          "IndexError\n"
          "    when tangents has fewer than 2 dimensions (\"invalid axis: ...\").\n"
          "RuntimeError\n"
          "    when tangents does not have 3 columns (\"tangents.shape must be (n_segs, 3)\").\n"
          "    when spec_origin's length differs from spec_seg's (\"spec_origin must match spec_seg length\").\n"
          "    when polys_poly's first two extents differ from supp_seg_poly's (\"polys_poly first two dims must\n"
          "    match supp_seg_poly\").\n"
          "    when gl_t01 and gl_w01 differ in length (\"gl_t01 and gl_w01 must have matching length\").\n"
          "    when seg_l or seg_r does not have 3 columns (\"seg_l/seg_r must have shape (N_seg, 3)\").\n"
          "    when proj_coeffs's length is not d+1 (\"proj_coeffs length must equal d+1 (degree + 1)\").\n"
          "    when a segment index is negative (\"spec_seg holds a negative segment index\", likewise\n"
          "    supp_seg_poly).\n"
          "    when a per-segment array is too short for the indices (\"seg_l does not cover the segment indices\n"
          "    used\", likewise seg_r, h_per_seg, tangents).\n"
          "ValueError\n" BSP_WHEN_RANK BSP_LOCK);

#undef BSP_PARAMETERS
#undef BSP_RETURNS
#undef BSP_RAISES
#undef BSP_LOCK
#undef BSP_LOCK_CANCELLABLE
#undef BSP_LOCK_SERIAL
#undef BSP_WHEN_RANK
#undef BSP_RULE_01
#undef BSP_MOMENT_DEGREE
#undef BSP_ASSEMBLY_DEGREE
#undef BSP_SEG4
#undef BSP_K_REAL
#undef BSP_K_COMPLEX
#undef BSP_K_ARRAY
#undef BSP_MOMENT_MAX_D
#undef BSP_GL
#undef BSP_GROUPS_IJ
#undef BSP_A_EK
#undef BSP_J_MOMENTS
#undef BSP_J_SWEPT
#undef BSP_SEG_CHECKS
#undef BSP_GL_CHECK
#undef BSP_GROUP_CHECK
#undef BSP_GROWING_K
#undef BSP_LADDER
#undef BSP_LADDER_CHECKS
#undef BSP_REM_R_SQUARE
#undef BSP_REM_R_WINDOW
#undef BSP_REM_WU
#undef BSP_REM_PLAIN_R
#undef BSP_REM_EK_R
#undef BSP_REM_A_EK
#undef BSP_REM_EK_KERNEL
#undef BSP_REM_POWERS
#undef BSP_REM_CHECKS
#undef BSP_REM_WINDOW_CHECK
#undef BSP_STATIC
#undef BSP_STATIC_A_EK
#undef BSP_STATIC_SQUARE
#undef BSP_STATIC_TABLE
#undef BSP_STATIC_CHECK
#undef BSP_STATIC_LENGTHS
#undef BSP_STATIC_PLAIN_LENGTHS
#undef BSP_STATIC_EK_LENGTHS
#undef BSP_STATIC_COUNT_ERRORS
#undef BSP_STATIC_SQUARE_ERRORS
#undef BSP_STATIC_TABLE_ERRORS
#undef BSP_POLYS
#undef BSP_DENSE_BASES
#undef BSP_OMEGA
#undef BSP_EPS_REAL
#undef BSP_EPS_COMPLEX
#undef BSP_MU
#undef BSP_BASIS_MAX_D
#undef BSP_DENSE_Z
#undef BSP_DENSE_SHAPES
#undef BSP_DENSE_J
#undef BSP_DENSE_INDEX
#undef BSP_TD_ALL
#undef BSP_TD_CHECK
#undef BSP_W_ALL
#undef BSP_W_CHECKS
#undef BSP_DENSE_J_ARG
#undef BSP_WIN_HEAD
#undef BSP_WIN_TANGENTS
#undef BSP_WIN_WEIGHTS
#undef BSP_WIN_RANGE
#undef BSP_WIN_SCALE
#undef BSP_WIN_Z
#undef BSP_WIN_RETURNS
#undef BSP_WIN_RAISES_HEAD
#undef BSP_WIN_TANGENT_CHECKS
#undef BSP_WIN_WEIGHT_CHECKS
#undef BSP_WIN_RAISES_TAIL
#undef BSP_BLOCK_SIDES
#undef BSP_BLOCK_SCALARS
#undef BSP_BLOCK_MIRROR_NOTE
#undef BSP_BLOCK_GROUPS
#undef BSP_BLOCK_FRESNEL
#undef BSP_BLOCK_FRESNEL_FORMULA
#undef BSP_BLOCK_RETURNS
#undef BSP_BLOCK_RAISES_HEAD
#undef BSP_BLOCK_GROUP_CHECK
#undef BSP_BLOCK_RAISES_TAIL
}
