// Kernel family "qn568": the adaptive contour engine's Python entries (its
// complex Bessel pair and two test integrands with closed-form or quadrature
// references)
// and the buried and transmitted ground kernels that run on the engine.
//
// The engine itself lives in _contour_engine_inline.h.  Every entry that takes
// a Gauss rule checks it with qn568::gauss_view, and every entry that takes a
// head depth bounds it with qn568::check_depth, both with the interpreter lock
// held and before any result exists.
#include "_kesp_common.h"
#include "_branch_cut_inline.h"
#include "_contour_engine_inline.h"
#include "_kesp_somm_proj_inline.h"

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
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

// ===========================================================================
// Contour engine: shared checks, test integrands and entries
// ===========================================================================

namespace qn568 {

// The rule's values are taken as they are; only its shape is checked.
void gauss_view(const darr& gx, const darr& gw, const double*& gxp, const double*& gwp, int& ng) {
    // The rule is checked before the caller's run starts. A refused rule throws before any output
    // array or engine state exists, so a failed call leaves nothing half-built.
    if (gx.ndim() != 1 || gw.ndim() != 1) throw std::runtime_error("gx / gw must be 1-D");
    if (gx.shape(0) != gw.shape(0)) throw std::runtime_error("gx and gw must have the same length");
    if (gx.shape(0) == 0) throw std::runtime_error("empty Gauss rule");
    // A run's work is bounded by its evaluation budget only when one rule
    // application is a small part of it (qn_contour::QN_MAX_RULE); the bound
    // also keeps the node count, an int in the engine, from wrapping.
    if (gx.shape(0) > qn_contour::QN_MAX_RULE)
        throw std::runtime_error("Gauss rule longer than " + std::to_string(qn_contour::QN_MAX_RULE) + " nodes");
    // The pointers borrow the caller's NumPy buffers rather than copying them. They stay valid for
    // as long as the entry that passed gx and gw is running, which covers the engine run it makes.
    gxp = gx.data();
    gwp = gw.data();
    // The cast to int is exact because the length was bounded by QN_MAX_RULE just above. For
    // example, a 64-node rule gives ng = 64.
    ng = static_cast<int>(gx.shape(0));
}

// A run cannot be cancelled, and its cost and stack grow with 2^depth; see
// qn_contour::QN_MAX_HEAD_DEPTH for why no converging rule needs more.
void check_depth(int depth, const char* name) {
    // Only an upper bound is enforced. A depth of zero or below goes through to the engine
    // unchanged, which the run docstring describes as a single bisection.
    if (depth > qn_contour::QN_MAX_HEAD_DEPTH)
        throw py::value_error(std::string(name) + " must be at most " +
                              std::to_string(qn_contour::QN_MAX_HEAD_DEPTH));
}

// A tolerance that is zero, negative or NaN is never met: every piece would
// refine to the bottom and the tail run to its cap.
void check_rtol(double rtol, const char* name) {
    // The test is written as !(rtol > 0.0) so that a NaN, for which every comparison is false, is
    // refused along with zero and negatives. isfinite then refuses +inf.
    if (!(rtol > 0.0) || !std::isfinite(rtol))
        throw std::invalid_argument(std::string(name) + " must be finite and positive");
}

// A distance or height below zero has no geometry: the tail's decay length and
// the detour are built for rho, h >= 0 (h < 0 makes exp(-g h) grow).
void check_node(double rho, double h) {
    // These are plain sign tests, so -0.0 compares equal to zero and is accepted as a valid
    // distance or height.
    if (rho < 0.0) throw std::invalid_argument("rho must be non-negative");
    if (h < 0.0) throw std::invalid_argument("h must be non-negative");
}

// The head runs to a = 1.1 max(|k_p|, |k_m|) whatever the integrand is built
// on: a negative or non-finite free-space wavenumber has no meaning there.
void check_kp(double k_p) {
    // The negated >= refuses a NaN k_p. k_p = 0 itself is accepted.
    if (!(k_p >= 0.0) || !std::isfinite(k_p)) throw std::invalid_argument("k_p must be finite and non-negative");
}

// The ground medium's wavenumber: a lossy or lossless medium (a gaining one,
// Im k_m > 0, turns the decaying e^{-g_m h} of the branch chosen into a
// growing one).
void check_km(const cd& k_m) {
    // Im k_m = 0, a lossless medium, passes, and so does Im k_m = -0.0. Each part must also be
    // finite.
    if (!std::isfinite(k_m.real()) || !std::isfinite(k_m.imag()) || !(k_m.imag() <= 0.0))
        throw std::invalid_argument("k_m must be finite with Im k_m <= 0");
}

// J0(lam rho) e^{-g h} lam / g, g = sqrt(lam^2 - k^2): its integral over the
// engine's contour is e^{-jkR}/R, R = sqrt(rho^2 + h^2).
struct SommIdentity {
    // Horizontal distance; the Bessel argument is lam*rho.
    double rho;
    // Height in the decay factor e^{-g h}.
    double h;
    // The wavenumber the integrand is built on: k_m or k_p, as the entry's use_k_m selects.
    cd k;
    // kh for this integrand: |k| times its one distance h. The engine uses it when judging phase
    // rounding and range, as the converged docstring describes.
    double phase_kh() const { return std::abs(k) * h; }
    // Scalar path: one lam per call and one component, written to out[0]. lanes() below computes
    // the same expression for a whole group of lambdas.
    void operator()(const cd& lam, cd* out) const {
        // std::sqrt gives the principal root. lam/g is singular where lam^2 = k^2, and the head's
        // contour lam = t + j H sin(pi t/a) (see the run docstring) rises above the real axis
        // between its ends.
        const cd g = std::sqrt(lam * lam - k * k);
        cd j0, j1x;
        // bessel_j0_j1x always returns both J0 and J1(x)/x. Only J0 enters this integrand, so j1x
        // is dropped.
        qn_contour::bessel_j0_j1x(lam * rho, j0, j1x);
        out[0] = std::exp(-g * h) * j0 * lam / g;
    }
    // Lane form: n lambdas, with n at most QN_LANES since the scratch arrays have that size, in
    // split real and imaginary arrays. The Bessel pair is evaluated once for the whole group,
    // between two SIMD loops that prepare and consume it.
    void lanes(const double* lr, const double* li, int n, double* outr, double* outi) const {
        using namespace qn_contour;
        double xr[QN_LANES], xi[QN_LANES], gr[QN_LANES], gi[QN_LANES];
        double j0r[QN_LANES], j0i[QN_LANES], j1r[QN_LANES], j1i[QN_LANES];
        // k^2 does not depend on lam, so it is formed once outside the loops.
        const cd kk = k * k;
#pragma omp simd
        // The first pass stages, per lane, the root g of lam^2 - k^2 and the Bessel argument
        // lam*rho. bessel_j0_j1x_lanes can then run on all lanes in one call.
        for (int i = 0; i < n; ++i) {
            double sr, si;
            cmul_l(lr[i], li[i], lr[i], li[i], sr, si);
            // csqrt_lane computes the lane counterpart of std::sqrt(lam*lam - k*k) from
            // operator().
            qn_branch::csqrt_lane(sr - kk.real(), si - kk.imag(), gr[i], gi[i]);
            xr[i] = lr[i] * rho;
            xi[i] = li[i] * rho;
        }
        // j1r/j1i are filled but not read: this integrand needs only J0.
        bessel_j0_j1x_lanes(xr, xi, n, j0r, j0i, j1r, j1i);
#pragma omp simd
        // The second pass forms e^{-g h} J0 lam / g. It multiplies in the same order as
        // operator(): exponential, then J0, then lam, then the division.
        for (int i = 0; i < n; ++i) {
            double er, ei, ar, ai, br, bi;
            // The exponent is -g h, split into real and imaginary parts for cexp_l.
            cexp_l(-gr[i] * h, -gi[i] * h, er, ei);
            cmul_l(er, ei, j0r[i], j0i[i], ar, ai);
            cmul_l(ar, ai, lr[i], li[i], br, bi);
            cdiv_l(br, bi, gr[i], gi[i], outr[i], outi[i]);
        }
    }
};

// Six components with the ingredients of the buried-ground integrands.
struct Synth6 {
    // Horizontal distance; the Bessel argument is x = lam*rho.
    double rho;
    double h;
    // The free-space wavenumber enters only through the denominator of w.
    double k_p;
    // The medium wavenumber sets gm = sqrt(lam^2 - k_m^2) and with it the decay e^{-gm h}.
    cd k_m;
    // kh is |k_m| h because only k_m appears in the exponent. k_p multiplies no distance.
    double phase_kh() const { return std::abs(k_m) * h; }
    // All six components share the factor e*w and the Bessel pair at x. They differ only in the
    // Bessel combination and in the powers of lam and gm.
    void operator()(const cd& lam, cd* out) const {
        const cd gm = std::sqrt(lam * lam - k_m * k_m);
        const cd e = std::exp(-gm * h);
        const cd x = lam * rho;
        cd b0, b1x;
        qn_contour::bessel_j0_j1x(x, b0, b1x);
        // w = 1/(lam + gm + k_p) is the one place k_p touches the integrand. It adds a pole-free
        // denominator whenever lam + gm stays away from -k_p.
        const cd w = 1.0 / (lam + gm + k_p);
        const cd l2 = lam * lam;
        out[0] = e * w * b0 * lam;
        out[1] = e * w * (b1x - b0) * l2;
        // x*b1x recovers J1(x) from J1(x)/x. So out[2] is -e w J1(x) gm lam, as the synth6
        // docstring writes it.
        out[2] = -(e * w * b1x * x * gm * lam);
        out[3] = -(e * w * b1x * l2);
        // Component 4 is component 0 without the factor lam. The lane form reuses it that way.
        out[4] = e * w * b0;
        out[5] = e * w * (b0 + 2.0 * b1x) * lam * gm;
    }
    // The outputs are component-major with stride QN_LANES: component c of lane i sits at c*L + i
    // in outr/outi. For example, with L = 4, component 2 of lane 1 is index 9.
    void lanes(const double* lr, const double* li, int n, double* outr, double* outi) const {
        using namespace qn_contour;
        constexpr int L = QN_LANES;
        // ewr/ewi hold e*w per lane. The first pass forms this product once, and all six
        // components of the second pass multiply it in.
        double xr[L], xi[L], gr[L], gi[L], ewr[L], ewi[L];
        double b0r[L], b0i[L], b1r[L], b1i[L];
        // k_m^2 is formed once for the whole group.
        const cd kk = k_m * k_m;
#pragma omp simd
        for (int i = 0; i < n; ++i) {
            double sr, si, er, ei, wr, wi;
            cmul_l(lr[i], li[i], lr[i], li[i], sr, si);
            qn_branch::csqrt_lane(sr - kk.real(), si - kk.imag(), gr[i], gi[i]);
            cexp_l(-gr[i] * h, -gi[i] * h, er, ei);
            // w = 1/(lam + gm + k_p) is computed as a complex division of 1 + 0j. k_p is added to
            // the real part only.
            cdiv_l(1.0, 0.0, (lr[i] + gr[i]) + k_p, li[i] + gi[i], wr, wi);
            cmul_l(er, ei, wr, wi, ewr[i], ewi[i]);
            xr[i] = lr[i] * rho;
            xi[i] = li[i] * rho;
        }
        // One Bessel evaluation serves all six components of every lane.
        bessel_j0_j1x_lanes(xr, xi, n, b0r, b0i, b1r, b1i);
#pragma omp simd
        for (int i = 0; i < n; ++i) {
            double l2r, l2i, tr, ti, ur, ui, vr, vi;
            const double er = ewr[i], ei = ewi[i];
            // lam^2 is recomputed here rather than stored in the first pass.
            cmul_l(lr[i], li[i], lr[i], li[i], l2r, l2i);
            // out[0] = e w b0 lam
            cmul_l(er, ei, b0r[i], b0i[i], tr, ti);
            cmul_l(tr, ti, lr[i], li[i], outr[0 * L + i], outi[0 * L + i]);
            // out[4] = e w b0
            outr[4 * L + i] = tr;
            outi[4 * L + i] = ti;
            // out[1] = e w (b1x - b0) l2
            cmul_l(er, ei, b1r[i] - b0r[i], b1i[i] - b0i[i], ur, ui);
            cmul_l(ur, ui, l2r, l2i, outr[1 * L + i], outi[1 * L + i]);
            // out[3] = -(e w b1x l2); out[2] = -(e w b1x x gm lam)
            cmul_l(er, ei, b1r[i], b1i[i], ur, ui);
            cmul_l(ur, ui, l2r, l2i, vr, vi);
            outr[3 * L + i] = -vr;
            outi[3 * L + i] = -vi;
            // Multiplying by x turns b1x = J1/x back into J1(x), as in the scalar form.
            cmul_l(ur, ui, xr[i], xi[i], vr, vi);
            cmul_l(vr, vi, gr[i], gi[i], ur, ui);
            cmul_l(ur, ui, lr[i], li[i], vr, vi);
            outr[2 * L + i] = -vr;
            outi[2 * L + i] = -vi;
            // out[5] = e w (b0 + 2 b1x) lam gm
            cmul_l(er, ei, b0r[i] + 2.0 * b1r[i], b0i[i] + 2.0 * b1i[i], ur, ui);
            cmul_l(ur, ui, lr[i], li[i], vr, vi);
            cmul_l(vr, vi, gr[i], gi[i], outr[5 * L + i], outi[5 * L + i]);
        }
    }
};

// Python entry for the engine's own Bessel routine. Output arrays are created with the interpreter
// lock held, then filled one element at a time with it released. An empty x gives two empty
// arrays.
py::tuple bessel_j0_j1x_complex(const zarr& x) {
    if (x.ndim() != 1) throw std::runtime_error("x must be 1-D");
    const py::ssize_t n = x.shape(0);
    // The NumPy allocations need the lock, so they happen before the release below.
    py::array_t<cd> j0(n), j1x(n);
    const cd* xp = x.data();
    cd* p0 = j0.mutable_data();
    cd* p1 = j1x.mutable_data();
    {
        py::gil_scoped_release nogil;
        // Elements are independent: each output i depends on xp[i] alone, and the loop runs
        // serially.
        for (py::ssize_t i = 0; i < n; ++i) qn_contour::bessel_j0_j1x(xp[i], p0[i], p1[i]);
    }
    return py::make_tuple(j0, j1x);
}

// All checks run with the lock held and in a fixed order: rule, depth, rtol, geometry, k_p, then
// k_m. The first one that fails decides the message. Only then is the engine run, without the
// lock.
py::tuple contour_engine_sommerfeld_identity(double rho, double h, double k_p, cd k_m, bool use_k_m, double rtol,
                                             int depth, double detour, const darr& gx, const darr& gw,
                                             int max_panels) {
    const double *gxp, *gwp;
    int ng;
    gauss_view(gx, gw, gxp, gwp, ng);
    check_depth(depth, "depth");
    check_rtol(rtol, "rtol");
    check_node(rho, h);
    check_kp(k_p);
    check_km(k_m);
    // value is written by run_contour. Nothing reads it before the run returns.
    cd value;
    qn_contour::ContourHealth hh;
    {
        py::gil_scoped_release nogil;
        // use_k_m picks only the integrand's wavenumber. run_contour below still receives both k_p
        // and k_m, which set the head's end a and its marks whichever k the integrand uses.
        const SommIdentity f{rho, h, use_k_m ? k_m : cd(k_p, 0.0)};
        // A single-component instantiation. The rule's gain is computed per call here, since this
        // entry integrates one node.
        hh = qn_contour::run_contour<1>(f, k_p, k_m, rho, h, rtol, depth, detour, gxp, gwp, ng,
                                        qn_contour::qn_rule_gain(gxp, gwp, ng), max_panels, &value);
    }
    // The tuple order is value, head_panels, tail_panels, converged, accel, as the docstring lists
    // it.
    return py::make_tuple(value, hh.head_panels, hh.tail_panels, hh.converged, hh.accel);
}

// The same checks in the same order as the identity entry. Here the integrand always uses k_m, and
// k_p enters through w.
py::tuple contour_engine_synth6(double rho, double h, double k_p, cd k_m, double rtol, int depth, double detour,
                                const darr& gx, const darr& gw, int max_panels) {
    const double *gxp, *gwp;
    int ng;
    gauss_view(gx, gw, gxp, gwp, ng);
    check_depth(depth, "depth");
    check_rtol(rtol, "rtol");
    check_node(rho, h);
    check_kp(k_p);
    check_km(k_m);
    // The six-element result array is created with the lock held. The engine writes its six sums
    // straight into this buffer through vp.
    py::array_t<cd> values(6);
    cd* vp = values.mutable_data();
    qn_contour::ContourHealth hh;
    {
        py::gil_scoped_release nogil;
        const Synth6 f{rho, h, k_p, k_m};
        // The six components share one set of panels in a single engine run.
        hh = qn_contour::run_contour<6>(f, k_p, k_m, rho, h, rtol, depth, detour, gxp, gwp, ng,
                                        qn_contour::qn_rule_gain(gxp, gwp, ng), max_panels, vp);
    }
    return py::make_tuple(values, hh.head_panels, hh.tail_panels, hh.converged, hh.accel);
}

}  // namespace qn568

// ===========================================================================
// Buried and transmitted ground
// ===========================================================================

// ---------------------------------------------------------------------------
// Six integrals per node, below/below and transmitted.
//
// In:  per node (rho, h) below/below or (rho, z, z') across the interface;
//      k_p real, k_m complex (Im <= 0) as the caller chose its branch; a
//      fine Gauss rule and settings, optionally a coarse set.
// Out: the six lambda-integrals per node with the fine run's panel counts
//      and flags, and the largest componentwise relative spread between the
//      fine and the coarse run (-1 without a coarse run).
// Method: one run of the shared contour engine per node and rule set, the
//      nodes handed out one at a time.  Accuracy: set by the caller's rule
//      and tolerances; the flags tell a converged tail from a cut one.

namespace {

// Largest |fine - coarse| / max(|fine|, 1e-300) over the six components; a
// NaN ratio does not count, and a node with no ratio but NaN has no spread
// to report, so it gets NaN rather than a perfect 0.
inline double six_spread(const cd* fine, const cd* coarse) {
    // worst starts at 0 and only rises through the comparison below, so a NaN rel never moves it.
    double worst = 0.0;
    bool any = false;
    for (int c = 0; c < 6; ++c) {
        // The 1e-300 floor keeps a zero fine value from dividing by zero. For example, fine = 0
        // and coarse = 2e-300 give rel = 2.
        const double scale = std::max(std::abs(fine[c]), 1e-300);
        // Worked example: fine = 1 + 0j and coarse = 1.001 + 0j give rel = 1e-3.
        const double rel = std::abs(fine[c] - coarse[c]) / scale;
        // rel == rel is false only for NaN, so any marks that at least one component produced a
        // number.
        if (rel == rel) any = true;
        // A NaN fails this comparison, so it is skipped rather than taken as the worst value.
        if (rel > worst) worst = rel;
    }
    return any ? worst : std::numeric_limits<double>::quiet_NaN();
}

// The two runs of one node: the report always describes the fine run.  Each
// rule's gain is worked out once per batch, not per node.
struct SixRuns {
    // The fine run's tolerance. Its results are the ones reported.
    double rtol_fine;
    int depth;
    double detour;
    const double *gx, *gw;
    int ng;
    // When false, the coarse fields are still filled and checked by six_settings, but six_runs
    // never runs them.
    bool selfconv;
    // The coarse run's tolerance, used only when selfconv is set.
    double rtol_coarse;
    int depth_coarse;
    double detour_coarse;
    const double *gxc, *gwc;
    int ngc;
    // One cap shared by both runs.
    int max_panels;
    // qn_rule_gain of the fine and coarse rules. six_settings replaces the initial 1.0 values
    // before any node runs.
    double gain, gainc;
};

// F must provide phase_kh, operator() and lanes, as the integrands of this file do. R must hold
// val[6], both panel counts, both flags and selfconv, which six_batch copies out.
template <class F, class R>
inline void six_runs(const F& f, double k_p, const cd& k_m, double rho, double h, const SixRuns& s, R& r) {
    // The fine run writes its six sums straight into r.val. The report fields below come only from
    // its health.
    const qn_contour::ContourHealth hh = qn_contour::run_contour<6>(
        f, k_p, k_m, rho, h, s.rtol_fine, s.depth, s.detour, s.gx, s.gw, s.ng, s.gain, s.max_panels, r.val);
    r.head_panels = hh.head_panels;
    r.tail_panels = hh.tail_panels;
    r.converged = hh.converged;
    r.accel = hh.accel;
    // -1.0 marks "no coarse run", the value the batch docstring promises in that case.
    r.selfconv = -1.0;
    if (!s.selfconv) return;
    cd coarse[6];
    // The coarse run's health is discarded. Only its six values are used, and only for the spread.
    qn_contour::run_contour<6>(f, k_p, k_m, rho, h, s.rtol_coarse, s.depth_coarse, s.detour_coarse, s.gxc, s.gwc,
                               s.ngc, s.gainc, s.max_panels, coarse);
    // The spread compares fine against coarse component by component. It is NaN when no component
    // gives a number.
    r.selfconv = six_spread(r.val, coarse);
}

// Rules and depths of a batch entry, checked with the lock held.
SixRuns six_settings(double rtol_fine, int depth, double detour, const darr& gx, const darr& gw, bool selfconv,
                     double rtol_coarse, int depth_coarse, double detour_coarse, const darr& gxc, const darr& gwc,
                     int max_panels) {
    // Pointers and counts start empty, and the gains start at 1.0. gauss_view and qn_rule_gain
    // fill them below or throw.
    SixRuns s{rtol_fine, depth, detour, nullptr, nullptr, 0, selfconv, rtol_coarse, depth_coarse, detour_coarse,
              nullptr, nullptr, 0, max_panels, 1.0, 1.0};
    qn568::gauss_view(gx, gw, s.gx, s.gw, s.ng);
    // The coarse rule is checked even when selfconv is false, so a malformed gxc/gwc is refused in
    // every call.
    qn568::gauss_view(gxc, gwc, s.gxc, s.gwc, s.ngc);
    // Each gain is computed once per batch with the lock held, instead of in every node's run.
    s.gain = qn_contour::qn_rule_gain(s.gx, s.gw, s.ng);
    s.gainc = qn_contour::qn_rule_gain(s.gxc, s.gwc, s.ngc);
    // The check order is fine rule, coarse rule, depths, then tolerances, so a bad rule is
    // reported before a bad depth.
    qn568::check_depth(depth, "depth");
    qn568::check_depth(depth_coarse, "depth_coarse");
    qn568::check_rtol(rtol_fine, "rtol_fine");
    qn568::check_rtol(rtol_coarse, "rtol_coarse");
    return s;
}

// The six result arrays of a batch, and one parallel loop that fills row i
// from node(i, r).
template <class R, class Node>
py::tuple six_batch(int64_t n, Node node) {
    // All six outputs are allocated with the lock held. The parallel loop then writes through raw
    // pointers only. n = 0 gives six empty arrays.
    py::array_t<cd> vals({n, int64_t(6)});
    py::array_t<int32_t> tail(n), head(n);
    py::array_t<bool> conv(n), accel(n);
    py::array_t<double> sconv(n);
    cd* pv = vals.mutable_data();
    int32_t* pt = tail.mutable_data();
    int32_t* ph = head.mutable_data();
    bool* pc = conv.mutable_data();
    bool* pa = accel.mutable_data();
    double* ps = sconv.mutable_data();
    {
        py::gil_scoped_release nogil;
#pragma omp parallel for schedule(dynamic, 1)
        for (int64_t i = 0; i < n; ++i) {
            // r starts uninitialised. node must fill every field that is copied out below.
            R r;
            node(i, r);
            // values is row-major (n, 6): component c of node i sits at 6*i + c.
            for (int c = 0; c < 6; ++c) pv[6 * i + c] = r.val[c];
            pt[i] = r.tail_panels;
            ph[i] = r.head_panels;
            pc[i] = r.converged;
            pa[i] = r.accel;
            // Holds the spread, or -1.0 when no coarse run was made.
            ps[i] = r.selfconv;
        }
    }
    return py::make_tuple(vals, tail, head, conv, accel, sconv);
}

}  // namespace

namespace qn568_below {

struct SixResult {
    // The six integrals of one node; six_runs writes them straight from the engine.
    cd val[6];
    int head_panels;
    int tail_panels;
    bool converged;
    bool accel;
    // The fine-versus-coarse spread, -1.0 without a coarse run, NaN when no component gave a
    // number.
    double selfconv;
};

// Difference kernels of the two media with their 1/g2 leading terms taken
// out, and the branch-cut root g2 of medium 2:
//   d1 = 2/(g1 + g2) - 2 k2^2/((k1^2 + k2^2) g2),
//   d2 = 2/(k2^2 g1 + k1^2 g2) - 2/((k1^2 + k2^2) g2).
// As written both differences cancel: at large lam d2 ~ 1/lam^3 is the
// difference of two terms ~ 1/lam (lam^2 ulps lost, 1e-8 relative at
// lam = 1e4, which the integrals reach at h ~ 1e-3), and d1 vanishes
// with the contrast k1^2 - k2^2.  With g2 - g1 = (k1^2 - k2^2)/(g1 + g2)
// they are, exactly and free of cancellation, with D = k1^2 - k2^2,
// p = 1/(g1 + g2), q = 1/((k1^2 + k2^2) g2), r = 1/(k2^2 g1 + k1^2 g2):
//   d1 = 2 D (lam^2 + g1 g2) p^2 q,   d2 = 2 D k2^2 p q r.
// (lam^2 + g1 g2) p is k1^2 p + g1, as g1^2 = lam^2 - k1^2; in that form
// it cancels where k1 is far above lam and |k2| (two terms of size k1 leave
// one of size |k2|: at k1 = 1e4 |k2| four digits of d1 were lost);
// lam^2 + g1 g2 vanishes only where d1 itself does.
inline void d12(const cd& lam, const cd& k1, const cd& k2, cd& d1, cd& d2, cd& g2) {
    // gamma_cut gives each medium's root on the vertical branch cuts the docstrings name. g1
    // belongs to k1 (k_p here) and g2 to k2 (k_m).
    const cd g1 = qn_branch::gamma_cut(lam, k1);
    g2 = qn_branch::gamma_cut(lam, k2);
    // D vanishes when the media match. With k1 = k2, d1 and d2 are therefore exactly 0, where the
    // unrearranged differences would leave rounding noise.
    const cd k1s = k1 * k1, k2s = k2 * k2, D = k1s - k2s;
    // Three reciprocals, one division each. The rearranged forms need no further division.
    const cd p = 1.0 / (g1 + g2), q = 1.0 / ((k1s + k2s) * g2), r = 1.0 / (k2s * g1 + k1s * g2);
    const cd pq = p * q;
    // d1 = 2 D ((lam^2 + g1 g2) p) (p q). Grouping p with the bracket first keeps the product of
    // the two small factors p and q for last.
    d1 = (2.0 * D) * (((lam * lam + g1 * g2) * p) * pq);
    // d2 = 2 D k2^2 (p q) r. It reuses the p q product of d1.
    d2 = (2.0 * D * k2s) * (pq * r);
}

// The below/below integrand: both points lie in the ground, and the difference kernels d1 and d2
// come from d12.
struct SixBelow {
    double rho;
    double h;
    // k_p is stored as complex because d12 takes complex wavenumbers. six_below_one widens the
    // real k_p with a zero imaginary part.
    cd k_p;
    cd k_m;
    // Only e^{-g_m h} carries a distance, so kh is |k_m| h.
    double phase_kh() const { return std::abs(k_m) * h; }
    void operator()(const cd& lam, cd* out) const {
        cd d1, d2, g_m;
        // d12 also returns g_m, the medium root that the exponent and components 1 and 2 use.
        d12(lam, k_p, k_m, d1, d2, g_m);
        const cd e = std::exp(-g_m * h);
        const cd x = lam * rho;
        cd b0, b1x;
        qn_contour::bessel_j0_j1x(x, b0, b1x);
        const cd l2 = lam * lam;
        const cd l3 = l2 * lam;
        // common = e d2 is shared by components 0 to 4. Component 5 uses d1 instead.
        const cd common = e * d2;
        out[0] = l3 * common * (b1x - b0);
        out[1] = lam * common * (g_m * g_m) * b0;
        // x*b1x is J1(x), so component 2 is -lam^2 g_m e d2 J1(x), the docstring's form.
        out[2] = -(l2 * common * g_m * (x * b1x));
        out[3] = -(l3 * common * b1x);
        out[4] = lam * common * b0;
        // Component 5 alone carries d1.
        out[5] = lam * e * d1 * b0;
    }
    // Lane form of operator(): d1 and d2 are rebuilt per lane from the same p, q, r as d12. The
    // outputs use the same component-major layout as Synth6::lanes.
    void lanes(const double* lr, const double* li, int n, double* outr, double* outi) const {
        using namespace qn_contour;
        constexpr int L = QN_LANES;
        double xr[L], xi[L], gr[L], gi[L], er[L], ei[L], d1r[L], d1i[L], d2r[L], d2i[L];
        double b0r[L], b0i[L], b1r[L], b1i[L];
        // k_p^2, k_m^2 and their sum do not depend on lam, so they are formed once.
        const cd k1s = k_p * k_p, k2s = k_m * k_m, ks = k1s + k2s;
        // D2 = 2D and D2k = 2D k2^2 fold the constant factors of d1 and d2.
        const cd D2 = 2.0 * (k1s - k2s), D2k = D2 * k2s;
#pragma omp simd
        for (int i = 0; i < n; ++i) {
            double g1r, g1i, g2r, g2i, pr, pi, qr, qi, rr, ri, tr, ti, ur, ui, vr, vi;
            // g1 uses k_p with its imaginary part, which is 0 since six_below_one builds k_p as
            // real.
            qn_branch::gamma_cut_lane(lr[i], li[i], k_p.real(), k_p.imag(), g1r, g1i);
            qn_branch::gamma_cut_lane(lr[i], li[i], k_m.real(), k_m.imag(), g2r, g2i);
            // q = 1/((k1s + k2s) g2), p = 1/(g1 + g2), r = 1/(k2s g1 + k1s g2), then
            // d1 = 2 D (lam^2 + g1 g2) p^2 q and d2 = 2 D k2s p q r (d12)
            cmul_l(ks.real(), ks.imag(), g2r, g2i, qr, qi);
            // Then the two products of r's denominator, k2^2 g1 and k1^2 g2, which are summed in
            // the next call.
            cmul_l(k2s.real(), k2s.imag(), g1r, g1i, rr, ri);
            cmul_l(k1s.real(), k1s.imag(), g2r, g2i, tr, ti);
            // One call forms all three reciprocals. Its outputs, in argument order, overwrite q's
            // denominator with q and r's first product with r; p is written to pr/pi.
            crecip3_l(qr, qi, g1r + g2r, g1i + g2i, rr + tr, ri + ti, qr, qi, pr, pi, rr, ri);
            double pqr, pqi;
            cmul_l(pr, pi, qr, qi, pqr, pqi);
            double l2r, l2i, ggr, ggi;
            cmul_l(lr[i], li[i], lr[i], li[i], l2r, l2i);
            cmul_l(g1r, g1i, g2r, g2i, ggr, ggi);
            // (lam^2 + g1 g2) p, the bracket that d12 groups first.
            cmul_l(l2r + ggr, l2i + ggi, pr, pi, tr, ti);
            cmul_l(tr, ti, pqr, pqi, ur, ui);
            // d1 = 2D times the bracket times p q.
            cmul_l(D2.real(), D2.imag(), ur, ui, d1r[i], d1i[i]);
            cmul_l(pqr, pqi, rr, ri, vr, vi);
            // d2 = 2D k2^2 times p q r.
            cmul_l(D2k.real(), D2k.imag(), vr, vi, d2r[i], d2i[i]);
            // g_m is kept for the second pass, where components 1 and 2 need it.
            gr[i] = g2r;
            gi[i] = g2i;
            // The decay e^{-g_m h}, stored per lane.
            cexp_l(-g2r * h, -g2i * h, er[i], ei[i]);
            xr[i] = lr[i] * rho;
            xi[i] = li[i] * rho;
        }
        bessel_j0_j1x_lanes(xr, xi, n, b0r, b0i, b1r, b1i);
#pragma omp simd
        // The second pass builds the six components from e, d1, d2, g_m and the Bessel pair, in
        // the scalar form's grouping.
        for (int i = 0; i < n; ++i) {
            double l2r, l2i, l3r, l3i, cr, ci, ar, ai, br, bi, tr, ti;
            cmul_l(lr[i], li[i], lr[i], li[i], l2r, l2i);
            cmul_l(l2r, l2i, lr[i], li[i], l3r, l3i);
            // common = e d2, as in operator().
            cmul_l(er[i], ei[i], d2r[i], d2i[i], cr, ci);  // common
            // out[0] = l3 common (b1x - b0)
            cmul_l(l3r, l3i, cr, ci, ar, ai);
            // ar = lam^3 common is reused for component 3 on the next line.
            cmul_l(ar, ai, b1r[i] - b0r[i], b1i[i] - b0i[i], outr[0 * L + i], outi[0 * L + i]);
            // out[3] = -(l3 common b1x)
            cmul_l(ar, ai, b1r[i], b1i[i], tr, ti);
            outr[3 * L + i] = -tr;
            outi[3 * L + i] = -ti;
            // out[1] = lam common g_m^2 b0; out[4] = lam common b0
            cmul_l(lr[i], li[i], cr, ci, ar, ai);
            cmul_l(gr[i], gi[i], gr[i], gi[i], br, bi);
            cmul_l(ar, ai, br, bi, tr, ti);
            cmul_l(tr, ti, b0r[i], b0i[i], outr[1 * L + i], outi[1 * L + i]);
            cmul_l(ar, ai, b0r[i], b0i[i], outr[4 * L + i], outi[4 * L + i]);
            // out[2] = -(l2 common g_m (x b1x))
            cmul_l(l2r, l2i, cr, ci, ar, ai);
            cmul_l(ar, ai, gr[i], gi[i], tr, ti);
            // x*b1x recovers J1(x) per lane.
            cmul_l(xr[i], xi[i], b1r[i], b1i[i], br, bi);
            cmul_l(tr, ti, br, bi, ar, ai);
            outr[2 * L + i] = -ar;
            outi[2 * L + i] = -ai;
            // out[5] = lam e d1 b0
            cmul_l(lr[i], li[i], er[i], ei[i], ar, ai);
            cmul_l(ar, ai, d1r[i], d1i[i], tr, ti);
            cmul_l(tr, ti, b0r[i], b0i[i], outr[5 * L + i], outi[5 * L + i]);
        }
    }
};

// Widens the real k_p for SixBelow. The engine itself still receives the real k_p and takes h as
// the tail's decay length.
inline void six_below_one(double rho, double h, double k_p, const cd& k_m, const SixRuns& s, SixResult& r) {
    const SixBelow f{rho, h, cd(k_p, 0.0), k_m};
    six_runs(f, k_p, k_m, rho, h, s, r);
}

}  // namespace qn568_below

namespace qn568_trans {

struct SixResultT {
    // The six transmitted integrals of one node, written by the engine's fine run.
    cd val[6];
    int head_panels;
    int tail_panels;
    bool converged;
    bool accel;
    // Spread against the coarse run, or -1.0 without one.
    double selfconv;
};

struct SixTransmitted {
    double rho;
    // Field point height above the interface, used with its sign when swap is false. With swap,
    // only |z| enters.
    double z;
    // Source coordinate: only |zp| is used, as a depth (swap: a height).
    double zp;
    double k_p;
    cd k_m;
    // Selects the above-to-below twin: the media of the two exponent terms and of d_z and d_zp
    // trade places.
    bool swap;
    // kh summed over the two exponents, each distance times the wavenumber of its medium. Without
    // swap it is k_p z + |k_m| |zp|; with swap it is |k_m| |z| + k_p |zp|.
    double phase_kh() const {
        return swap ? std::abs(k_m) * std::fabs(z) + k_p * std::fabs(zp) : k_p * z + std::abs(k_m) * std::fabs(zp);
    }
    // Scalar form of the six transmitted integrands, the one transmitted_integrand_six evaluates
    // pointwise.
    void operator()(const cd& lam, cd* out) const {
        const cd kp(k_p, 0.0);
        // Both roots come from gamma_cut, one for the free-space wavenumber (widened to complex)
        // and one for the medium.
        const cd g_p = qn_branch::gamma_cut(lam, kp);
        const cd g_m = qn_branch::gamma_cut(lam, k_m);
        const double azp = std::fabs(zp);
        cd e, d_z, d_zp;
        if (!swap) {
            // Without swap the field point sits above: z decays with g_p and the source depth |zp|
            // with g_m.
            e = 2.0 * lam * std::exp(-z * g_p - azp * g_m);
            d_z = -g_p;
            d_zp = g_m;
        } else {
            // With swap the media trade: |z| decays with g_m and |zp| with g_p, and the signs of
            // d_z and d_zp follow.
            e = 2.0 * lam * std::exp(-std::fabs(z) * g_m - azp * g_p);
            d_z = g_m;
            d_zp = -g_p;
        }
        const double kp2 = k_p * k_p;
        // a = e/(k_p^2 g_m + k_m^2 g_p) carries components 0 to 4.
        const cd a = e / (kp2 * g_m + k_m * k_m * g_p);
        // u = e/(g_m + g_p) carries component 5.
        const cd u = e / (g_m + g_p);
        const cd x = rho * lam;
        cd b0, b1x;
        qn_contour::bessel_j0_j1x(x, b0, b1x);
        // x*b1x recovers J1(x).
        const cd j1 = x * b1x;
        // dr = -lam J1(x), shared by components 0 and 4, which differ only in d_z against d_zp.
        const cd dr = -lam * j1;
        const cd l2 = lam * lam;
        // Components in the order QN_DOC_TRANSMITTED_INTEGRAND lists them.
        out[0] = d_z * (a * dr);
        out[1] = (a * l2) * b0;
        out[2] = (lam * (a * lam)) * (b1x - b0);
        out[3] = -(b1x * l2) * a;
        out[4] = (a * dr) * d_zp;
        out[5] = u * b0;
    }
    void lanes(const double* lr, const double* li, int n, double* outr, double* outi) const {
        using namespace qn_contour;
        constexpr int L = QN_LANES;
        double xr[L], xi[L], ar_[L], ai_[L], ur_[L], ui_[L], dzr[L], dzi[L], dpr[L], dpi[L];
        double b0r[L], b0i[L], b1r[L], b1i[L];
        // mc1 is the coefficient of the field point's root: -z without swap (its sign kept) and
        // -|z| with swap.
        const double azp = std::fabs(zp), mc1 = swap ? -std::fabs(z) : -z;
        const double kp = k_p, kp2 = k_p * k_p, kmr = k_m.real(), kmi = k_m.imag(), r0 = rho;
        const cd kms = k_m * k_m;
        // swap false: exp(-z g_p - |zp| g_m), d_z = -g_p, d_zp = g_m;
        // swap true:  exp(-|z| g_m - |zp| g_p), d_z = g_m, d_zp = -g_p.
        const double ep = swap ? -azp : mc1, em = swap ? mc1 : -azp;
        // d_z = zp_ g_p + zm_ g_m: -g_p without swap, g_m with swap.
        const double zp_ = swap ? 0.0 : -1.0, zm_ = swap ? 1.0 : 0.0;
        // d_zp = pp_ g_p + pm_ g_m: g_m without swap, -g_p with swap. Choosing by coefficient lets
        // every lane run the same arithmetic whatever swap says.
        const double pp_ = swap ? -1.0 : 0.0, pm_ = swap ? 0.0 : 1.0;
#pragma omp simd
        for (int i = 0; i < n; ++i) {
            double gpr, gpi, gmr, gmi, er, ei, tr, ti;
            qn_branch::gamma_cut_lane(lr[i], li[i], kp, 0.0, gpr, gpi);
            qn_branch::gamma_cut_lane(lr[i], li[i], kmr, kmi, gmr, gmi);
            // The exponent as ep g_p + em g_m, the factors as +-1 or 0 times
            // g_p and g_m, with coefficients chosen before the loop.
            const double xr0 = ep * gpr + em * gmr;
            const double xi0 = ep * gpi + em * gmi;
            cexp_l(xr0, xi0, tr, ti);
            // e = 2 lam times the exponential, with the factor 2 folded into lam's parts.
            cmul_l(2.0 * lr[i], 2.0 * li[i], tr, ti, er, ei);
            dzr[i] = zp_ * gpr + zm_ * gmr;
            dzi[i] = zp_ * gpi + zm_ * gmi;
            dpr[i] = pp_ * gpr + pm_ * gmr;
            dpi[i] = pp_ * gpi + pm_ * gmi;
            // a = e/(k_p^2 g_m + k_m^2 g_p), u = e/(g_m + g_p)
            double rar, rai, rur, rui;
            // k_m^2 g_p, the second term of a's denominator.
            cmul_l(kms.real(), kms.imag(), gpr, gpi, tr, ti);
            // One call gives both reciprocals: of k_p^2 g_m + k_m^2 g_p for a, and of g_m + g_p
            // for u.
            crecip2_l(kp2 * gmr + tr, kp2 * gmi + ti, gmr + gpr, gmi + gpi, rar, rai, rur, rui);
            // a = e times its reciprocal; u follows on the next line from the same e.
            cmul_l(er, ei, rar, rai, ar_[i], ai_[i]);
            cmul_l(er, ei, rur, rui, ur_[i], ui_[i]);
            xr[i] = r0 * lr[i];
            xi[i] = r0 * li[i];
        }
        bessel_j0_j1x_lanes(xr, xi, n, b0r, b0i, b1r, b1i);
#pragma omp simd
        // The second pass forms the six components from a, u, d_z, d_zp and the Bessel pair.
        for (int i = 0; i < n; ++i) {
            double j1r, j1i, drr, dri, l2r, l2i, tr, ti, sr, si;
            const double ar = ar_[i], ai = ai_[i];
            cmul_l(xr[i], xi[i], b1r[i], b1i[i], j1r, j1i);
            // dr = -lam J1(x), with the sign carried on lam's parts.
            cmul_l(-lr[i], -li[i], j1r, j1i, drr, dri);
            cmul_l(lr[i], li[i], lr[i], li[i], l2r, l2i);
            // out[0] = d_z (a dr); out[4] = (a dr) d_zp
            cmul_l(ar, ai, drr, dri, tr, ti);
            cmul_l(dzr[i], dzi[i], tr, ti, outr[0 * L + i], outi[0 * L + i]);
            cmul_l(tr, ti, dpr[i], dpi[i], outr[4 * L + i], outi[4 * L + i]);
            // out[1] = (a l2) b0
            cmul_l(ar, ai, l2r, l2i, tr, ti);
            cmul_l(tr, ti, b0r[i], b0i[i], outr[1 * L + i], outi[1 * L + i]);
            // out[2] = (lam (a lam)) (b1x - b0)
            cmul_l(ar, ai, lr[i], li[i], tr, ti);
            cmul_l(lr[i], li[i], tr, ti, sr, si);
            cmul_l(sr, si, b1r[i] - b0r[i], b1i[i] - b0i[i], outr[2 * L + i], outi[2 * L + i]);
            // out[3] = -(b1x l2) a
            cmul_l(b1r[i], b1i[i], l2r, l2i, tr, ti);
            // The sign of component 3 is carried on the first factor.
            cmul_l(-tr, -ti, ar, ai, outr[3 * L + i], outi[3 * L + i]);
            // out[5] = u b0
            cmul_l(ur_[i], ui_[i], b0r[i], b0i[i], outr[5 * L + i], outi[5 * L + i]);
        }
    }
};

// One node across the interface. The engine's h is the sum of the two distances, which sets the
// tail's decay length.
inline void six_transmitted_one(double rho, double z, double zp, double k_p, const cd& k_m, bool swap,
                                const SixRuns& s, SixResultT& r) {
    const SixTransmitted f{rho, z, zp, k_p, k_m, swap};
    // For example, z = 0.5 and zp = -0.2 give h_decay = 0.7. The signs drop out here even though z
    // keeps its sign in the integrand.
    const double h_decay = std::fabs(zp) + std::fabs(z);
    six_runs(f, k_p, k_m, rho, h_decay, s, r);
}

}  // namespace qn568_trans

namespace {

// Batch entry for below/below nodes. It checks the shapes, the settings, the wavenumbers and every
// node with the lock held, then hands the nodes to six_batch.
py::tuple below_six_integrals_batch(double k_p, cd k_m, const darr& rho, const darr& h, double rtol_fine, int depth,
                                    double detour, const darr& gx, const darr& gw, bool selfconv,
                                    double rtol_coarse, int depth_coarse, double detour_coarse, const darr& gxc,
                                    const darr& gwc, int max_panels) {
    // unchecked<1> refuses an array of another rank. pybind11 reports that as the ValueError the
    // docstring quotes.
    auto vr = rho.unchecked<1>();
    auto vh = h.unchecked<1>();
    // Lengths are checked first, so a length mismatch is reported before any rule or setting
    // error.
    if (vh.shape(0) != vr.shape(0)) throw std::invalid_argument("rho and h must have the same length");
    // All rule, depth and tolerance checks; see six_settings for their order.
    const SixRuns s = six_settings(rtol_fine, depth, detour, gx, gw, selfconv, rtol_coarse, depth_coarse,
                                   detour_coarse, gxc, gwc, max_panels);
    qn568::check_kp(k_p);
    qn568::check_km(k_m);
    const double* pr = rho.data();
    const double* ph = h.data();
    // Every node is checked before any run starts, so one bad node refuses the whole batch without
    // partial output.
    for (py::ssize_t i = 0; i < vr.shape(0); ++i)
        if (pr[i] < 0.0 || ph[i] < 0.0) throw std::invalid_argument("rho and h must be non-negative at every node");
    // A local copy of k_m for the lambda to capture.
    const cd km = k_m;
    // The lambda captures by reference. s, the pointers and km all outlive six_batch, which runs
    // the parallel loop before returning.
    return six_batch<qn568_below::SixResult>(vr.shape(0), [&](int64_t i, qn568_below::SixResult& r) {
        qn568_below::six_below_one(pr[i], ph[i], k_p, km, s, r);
    });
}

// Batch entry across the interface. z and zp are not sign-checked because z's sign is meaningful
// and zp is used by magnitude.
py::tuple transmitted_six_integrals_batch(double k_p, cd k_m, const darr& rho, const darr& z, const darr& zp,
                                          bool swap, double rtol_fine, int depth, double detour, const darr& gx,
                                          const darr& gw, bool selfconv, double rtol_coarse, int depth_coarse,
                                          double detour_coarse, const darr& gxc, const darr& gwc, int max_panels) {
    auto vr = rho.unchecked<1>();
    auto vz = z.unchecked<1>();
    auto vzp = zp.unchecked<1>();
    // All three node arrays must match rho's length.
    if (vz.shape(0) != vr.shape(0) || vzp.shape(0) != vr.shape(0))
        throw std::invalid_argument("rho, z and zp must have the same length");
    const SixRuns s = six_settings(rtol_fine, depth, detour, gx, gw, selfconv, rtol_coarse, depth_coarse,
                                   detour_coarse, gxc, gwc, max_panels);
    qn568::check_kp(k_p);
    qn568::check_km(k_m);
    const double* pr = rho.data();
    const double* pz = z.data();
    const double* pzp = zp.data();
    // Only rho is checked per node; the vertical coordinates may take any sign.
    for (py::ssize_t i = 0; i < vr.shape(0); ++i)
        if (pr[i] < 0.0) throw std::invalid_argument("rho must be non-negative at every node");
    // Each node builds its own SixTransmitted with the batch's swap.
    return six_batch<qn568_trans::SixResultT>(vr.shape(0), [&](int64_t i, qn568_trans::SixResultT& r) {
        qn568_trans::six_transmitted_one(pr[i], pz[i], pzp[i], k_p, k_m, swap, s, r);
    });
}

// Evaluates the transmitted integrands at caller-chosen lam, one row per point, with no
// integration. It runs serially with the lock released.
py::array_t<cd> transmitted_integrand_six(const zarr& lam, double rho, double z, double zp, double k_p, cd k_m,
                                          bool swap) {
    if (lam.ndim() != 1) throw std::runtime_error("lam must be 1-D");
    const int64_t n = lam.shape(0);
    // The (n, 6) output is allocated before the lock is dropped. n = 0 gives a (0, 6) array.
    py::array_t<cd> out({n, int64_t(6)});
    const cd* pl = lam.data();
    cd* po = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        // The integrand is built once; its fields do not depend on lam.
        const qn568_trans::SixTransmitted f{rho, z, zp, k_p, k_m, swap};
        for (int64_t i = 0; i < n; ++i) {
            cd v[6];
            // Only the scalar operator() is used here, not the lane form.
            f(pl[i], v);
            for (int c = 0; c < 6; ++c) po[6 * i + c] = v[c];
        }
    }
    return out;
}

}  // namespace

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

// Observer wings per fused batch. mb's initializer in fg_fused lists exactly four entries, and the
// acc tile holds FG_BATCH rows.
constexpr int FG_BATCH = 4;
// Upper bound on q. It sizes fg_fused's stack vector g, and assemble_field_galerkin refuses any
// larger q.
constexpr int64_t FG_MAX_Q = 64;
// Source points per block of the fused table contraction: the batch's
// accumulators stay in one 4 KiB stack tile.
constexpr int64_t FG_JR_BLOCK = 64;
// Regions with fewer multiply-adds than this run on the calling thread: a
// team costs more than the work, and far more on a loaded machine.  Every
// sum is formed in the same order either way.
constexpr int64_t FG_PAR_MIN = 1 << 15;

// invalid_argument reaches Python as ValueError through pybind11's standard exception translation.
[[noreturn]] void fg_refuse(const char* msg) { throw std::invalid_argument(msg); }

// a*b, or throws bad_alloc when a scratch size cannot be represented.
size_t fg_size(size_t a, size_t b) {
    size_t r;
    // A GCC/Clang builtin: it stores the wrapped product and returns true on overflow.
    if (__builtin_mul_overflow(a, b, &r)) throw std::bad_alloc();
    return r;
}

// Compares half-open byte ranges [a, a + na) and [b, b + nb).
bool fg_bytes_overlap(const void* a, size_t na, const void* b, size_t nb) {
    // An empty range overlaps nothing. This also keeps the comparisons below from meeting a
    // zero-length span.
    if (na == 0 || nb == 0) return false;
    const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    // Example: a = 100, na = 16 and b = 112, nb = 8 overlap, since 100 < 120 and 112 < 116. With b
    // = 116 they do not.
    return pa < pb + nb && pb < pa + na;
}

// Raw views of the checked inputs and of Q's storage, shared read-only by every stage except Q.
struct FgTables {
    const double* proj;  // interleaved complex
    // W_obs, laid out (P, n_chunk, q).
    const double* wo;
    // W_src, laid out (P, n_src, q).
    const double* ws;
    // supp_seg, flat: wing a of basis m at m*A + a.
    const int64_t* supp;
    // polys, flat: power p of wing (m, a) at (m*A + a)*P + p.
    const double* pol;
    const int64_t* po;
    const int64_t* ps;
    // The accumulation target, either the caller's Q or the aligned shadow.
    cd* Q;
    // nsq = n_src*q, the row length of proj. i0 is the observer row of the chunk's first segment.
    int64_t P, n_chunk, q, n_src, nsq, n_basis, A, n_seg, i0;
};

// Observer wings of each chunk row: wing order, then basis order.
struct FgBuckets {
    // Bucket ic holds entries start[ic] .. start[ic+1]-1.
    std::vector<int64_t> start;  // n_chunk + 1 offsets
    // Basis index of each bucketed observer wing.
    std::vector<int64_t> m;
    // Wing index a of the same entry, narrowed to int32; a < A.
    std::vector<int32_t> a;
};

// A counting sort in two passes over (a, m): the first counts each chunk row's wings, the second
// places them. Both passes visit (a, m) in the same order, so every bucket comes out in that
// order.
FgBuckets fg_buckets(const FgTables& t) {
    FgBuckets b;
    b.start.assign(static_cast<size_t>(t.n_chunk) + 1, 0);
    // Maps wing (m, a) to its chunk row, its observer row minus i0. It returns false when that row
    // falls outside [i0, i0 + n_chunk), so the wing is left out of this chunk.
    auto row_of = [&](int64_t m, int64_t a, int64_t& ic) {
        const int64_t io = t.po[t.supp[m * t.A + a]];
        int64_t d;
        // The subtraction is overflow-checked for an i0 far below the observer rows. io < i0 is
        // refused before it.
        if (io < t.i0 || __builtin_sub_overflow(io, t.i0, &d) || d >= t.n_chunk) return false;
        ic = d;
        return true;
    };
    int64_t ic;
    for (int64_t a = 0; a < t.A; ++a)
        for (int64_t m = 0; m < t.n_basis; ++m)
            if (row_of(m, a, ic)) ++b.start[static_cast<size_t>(ic) + 1];
    // Example: counts [0, 2, 0, 3] become starts [0, 2, 2, 5].
    for (int64_t i = 0; i < t.n_chunk; ++i) b.start[i + 1] += b.start[i];
    const size_t total = static_cast<size_t>(b.start[t.n_chunk]);
    b.m.resize(total);
    b.a.resize(total);
    // A write cursor per bucket, initialised to each bucket's start.
    std::vector<int64_t> fill(b.start.begin(), b.start.end() - 1);
    for (int64_t a = 0; a < t.A; ++a)
        for (int64_t m = 0; m < t.n_basis; ++m)
            if (row_of(m, a, ic)) {
                // Post-increment places successive wings of the same row one after another.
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
        // A non-source wing keeps js_of = -1 (any negative value) and a zero H. Both routes skip
        // it by that sign.
        if (js < 0) continue;
        double* h = hcol + e * q;
        const double* pe = t.pol + e * P;
        for (int64_t p = 0; p < P; ++p) {
            const double c = pe[p];
            const double* w = t.ws + (p * t.n_src + js) * q;
            // H sums over p in increasing order, so the result is the same for every thread count.
            for (int64_t r = 0; r < q; ++r) h[r] += c * w[r];
        }
    }
}

// The next batch of a bucket: up to FG_BATCH entries from `at` with distinct
// bases (a repeated basis starts the next batch), their basis indices in mb
// and their observer q-vectors in g.  Returns the batch size.
int fg_batch(const FgTables& t, const FgBuckets& bk, int64_t ic, int64_t& at, int64_t end, int64_t* mb,
             double* g) {
    const int64_t q = t.q, P = t.P;
    int nk = 0;
    // The loop stops at FG_BATCH entries or at the bucket's end, whichever comes first.
    while (nk < FG_BATCH && at < end) {
        const int64_t m = bk.m[at];
        bool repeat = false;
        // Only the entries already in this batch are compared, at most three.
        for (int k = 0; k < nk; ++k) repeat = repeat || mb[k] == m;
        if (repeat) break;
        mb[nk] = m;
        double* gk = g + nk * q;
        const double* pm = t.pol + (m * t.A + bk.a[at]) * P;
        // gk is cleared because g is reused from batch to batch.
        for (int64_t iq = 0; iq < q; ++iq) gk[iq] = 0.0;
        for (int64_t p = 0; p < P; ++p) {
            const double c = pm[p];
            // Row ic of W_obs for power p: the q weights of the chunk segment's points.
            const double* w = t.wo + (p * t.n_chunk + ic) * q;
            for (int64_t iq = 0; iq < q; ++iq) gk[iq] += c * w[iq];
        }
        ++nk;
        // at is advanced only for accepted entries, so a repeated basis is the first entry of the
        // next call.
        ++at;
    }
    return nk;
}

// Contiguous block [begin, end) of n items for thread tid of nt: each takes
// n div nt, the first n mod nt one more, blocks in thread order.
inline void fg_block(int64_t n, int tid, int nt, int64_t& begin, int64_t& end) {
    // Example: n = 10, nt = 4 gives base 2 and extra 2, so the blocks are [0,3), [3,6), [6,8) and
    // [8,10).
    const int64_t base = n / nt, extra = n % nt;
    begin = tid * base + std::min<int64_t>(tid, extra);
    end = begin + base + (tid < extra ? 1 : 0);
}

// Scratch of the fused route, one slice per source wing e = n A + b, so a
// thread's share is the slice of its bases:
//   cols  the thread's distinct source columns, ascending;
//   slot  the place of wing e's column in that list (-1: not a source);
//   F     FG_BATCH rows of the batch's contracted table over those columns,
//         q values per column (FG_BATCH q entries per wing).
//
// Each thread owns a static block of source bases, as the split over the
// bases of Q's columns requires, and contracts the batch's observer
// q-vectors with just the source points its own wings read: F[k][jr] =
// sum_iq g[k][iq] proj[ic q + iq][jr], summed as the whole-table contraction
// would sum it.  No thread waits for another: there is no barrier between
// batches, and each Q[m][n] receives its additions from one thread, in
// bucket order.  Columns shared by two blocks are contracted by both, a few
// at the block edges when the source numbering follows the bases.
void fg_fused(const FgTables& t, const FgBuckets& bk, const int64_t* js_of, const double* hcol, int64_t* cols,
              int64_t* slot, cd* F) {
    const int64_t q = t.q, nsq = t.nsq, A = t.A, nb = t.n_basis;
    // The team runs only when the estimated multiply-adds reach FG_PAR_MIN. Otherwise one thread
    // takes every basis through the same code.
    const bool team = FG_BATCH * q * (nsq + nb * A) >= FG_PAR_MIN;
#pragma omp parallel if (team)
    {
        int64_t n0, n1;
        // Each thread's block comes from its thread number and the team size. With team off,
        // fg_block(nb, 0, 1, ...) covers [0, nb).
        fg_block(nb, omp_get_thread_num(), omp_get_num_threads(), n0, n1);
        // The thread's wings are e in [n0 A, n1 A). cols, slot and F are sliced at the same wing
        // offsets, so the slices of different threads never meet.
        const int64_t e0 = n0 * A, e1 = n1 * A;
        // The slice has room for one column per wing, which bounds its distinct columns.
        int64_t* cl = cols + e0;
        int64_t ncl = 0;
        for (int64_t e = e0; e < e1; ++e)
            if (js_of[e] >= 0) cl[ncl++] = js_of[e];
        std::sort(cl, cl + ncl);
        // After sort and unique, cl lists each distinct source column once, in ascending order.
        ncl = std::unique(cl, cl + ncl) - cl;
        for (int64_t e = e0; e < e1; ++e)
            slot[e] = js_of[e] < 0 ? -1 : std::lower_bound(cl, cl + ncl, js_of[e]) - cl;
        // A batch row of F spans ncl columns of q complex values, 2*ncl*q doubles.
        const int64_t width = 2 * ncl * q;  // doubles per batch row
        // The thread's F region starts at its first wing's share, FG_BATCH*q complex values per
        // wing. FG_BATCH rows of ncl*q values fit in it because ncl <= e1 - e0.
        double* Fd = reinterpret_cast<double*>(F + FG_BATCH * q * e0);
        // The batch's observer q-vectors. q <= FG_MAX_Q is checked before this runs.
        alignas(32) double g[FG_BATCH * FG_MAX_Q];
        // The initializer fills all FG_BATCH entries.
        int64_t mb[FG_BATCH] = {0, 0, 0, 0};
        // Every thread walks every chunk row and every bucket. It forms the same batches as the
        // others but contracts only its own columns.
        for (int64_t ic = 0; ic < t.n_chunk; ++ic) {
            int64_t at = bk.start[ic];
            const int64_t end = bk.start[ic + 1];
            // The q proj rows of chunk segment ic, as interleaved doubles with row stride 2*nsq.
            const double* rows = t.proj + 2 * ic * q * nsq;
            while (at < end) {
                // nk >= 1 while at < end, so the loop always makes progress.
                const int nk = fg_batch(t, bk, ic, at, end, mb, g);
                // runs of consecutive columns are contiguous in proj and in F
                for (int64_t p0 = 0; p0 < ncl;) {
                    int64_t p1 = p0 + 1;
                    while (p1 < ncl && cl[p1] == cl[p1 - 1] + 1) ++p1;
                    // Offsets in doubles: the source column's start in a proj row, and the run's
                    // start in an F row.
                    const int64_t x_src = 2 * cl[p0] * q, x_dst = 2 * p0 * q, span = 2 * (p1 - p0) * q;
                    // The span is taken in blocks of FG_JR_BLOCK complex values, the last block
                    // possibly shorter.
                    for (int64_t x0 = 0; x0 < span; x0 += 2 * FG_JR_BLOCK) {
                        const int64_t len = std::min(2 * FG_JR_BLOCK, span - x0);
                        alignas(32) double acc[FG_BATCH][2 * FG_JR_BLOCK];
                        for (int k = 0; k < nk; ++k)
                            for (int64_t x = 0; x < len; ++x) acc[k][x] = 0.0;
                        // iq runs in increasing order for every block and every thread, which
                        // fixes the order of each F sum.
                        for (int64_t iq = 0; iq < q; ++iq) {
                            const double* row = rows + 2 * iq * nsq + x_src + x0;
                            for (int k = 0; k < nk; ++k) {
                                const double c = g[k * q + iq];
                                double* ak = acc[k];
#pragma omp simd
                                // g is real, so scaling by c multiplies the real and imaginary
                                // doubles of proj alike, and the interleaved row is processed as
                                // plain doubles.
                                for (int64_t x = 0; x < len; ++x) ak[x] += c * row[x];
                            }
                        }
                        for (int k = 0; k < nk; ++k)
                            std::memcpy(Fd + k * width + x_dst + x0, acc[k], sizeof(double) * len);
                    }
                    p0 = p1;
                }
                // Q[mb[k]][n] += sum over n's source wings of F_k . H
                for (int64_t n = n0; n < n1; ++n) {
                    for (int k = 0; k < nk; ++k) {
                        double s_re = 0.0, s_im = 0.0;
                        for (int64_t b = 0; b < A; ++b) {
                            const int64_t e = n * A + b;
                            // A wing with no source column adds nothing.
                            if (slot[e] < 0) continue;
                            const double* f = Fd + k * width + 2 * slot[e] * q;
                            const double* h = hcol + e * q;
                            double i_re = 0.0, i_im = 0.0;
                            for (int64_t r = 0; r < q; ++r) {
                                // F is complex and H real, so the real and imaginary parts
                                // accumulate separately.
                                i_re += f[2 * r] * h[r];
                                i_im += f[2 * r + 1] * h[r];
                            }
                            s_re += i_re;
                            s_im += i_im;
                        }
                        // The sums over r and then over b run in a fixed order, so this addition
                        // does not depend on the thread count.
                        t.Q[mb[k] * nb + n] += cd(s_re, s_im);
                    }
                }
            }
        }
    }
}

// T: P * n_chunk * nsq complex, zero-filled; Jc: P * P * n_chunk * n_src complex.
void fg_literal(const FgTables& t, const FgBuckets& bk, const int64_t* js_of, cd* T, cd* Jc) {
    // The literal route: T contracts the observer side, Jc the source side, then the polys weights
    // give Q.
    const int64_t q = t.q, P = t.P, nsq = t.nsq, A = t.A, nb = t.n_basis, nc = t.n_chunk, ns = t.n_src;
    // T is read and written as interleaved doubles.
    double* Td = reinterpret_cast<double*>(T);
    const int64_t n_pic = P * nc, n_pp = P * P;
    // Region 3: T[p][ic][jr] = sum_iq W_obs[p][ic][iq] proj[ic q + iq][jr].
#pragma omp parallel for schedule(static) if (n_pic * q * nsq >= FG_PAR_MIN)
    for (int64_t pic = 0; pic < n_pic; ++pic) {
        // pic = p*nc + ic. For example, with nc = 3, pic = 7 is p = 2, ic = 1.
        const int64_t ic = pic % nc;
        double* tr = Td + 2 * pic * nsq;
        // Row (p, ic) of W_obs starts at pic*q because W_obs is (P, n_chunk, q).
        const double* w = t.wo + pic * q;
        for (int64_t iq = 0; iq < q; ++iq) {
            const double c = w[iq];
            const double* row = t.proj + 2 * (ic * q + iq) * nsq;
#pragma omp simd
            // +=, so T must start zero-filled; the caller's std::vector<cd> value-initialises it.
            for (int64_t x = 0; x < 2 * nsq; ++x) tr[x] += c * row[x];
        }
    }
    // Region 4: Jc[p][p'][ic][js] = sum_r T[p][ic][js q + r] W_src[p'][js][r].
#pragma omp parallel for schedule(static) if (n_pp * nc * nsq >= FG_PAR_MIN)
    for (int64_t pp = 0; pp < n_pp; ++pp) {
        // pp = p*P + p2 indexes the power pair.
        const int64_t p = pp / P, p2 = pp % P;
        for (int64_t ic = 0; ic < nc; ++ic) {
            const double* tr = Td + 2 * (p * nc + ic) * nsq;
            // Jc is laid out (P, P, n_chunk, n_src). Each (pp, ic) row of ns values is written
            // here in full, so Jc needs no zero fill.
            cd* out = Jc + (pp * nc + ic) * ns;
            for (int64_t js = 0; js < ns; ++js) {
                const double* w = t.ws + (p2 * ns + js) * q;
                const double* f = tr + 2 * js * q;
                double re = 0.0, im = 0.0;
                for (int64_t r = 0; r < q; ++r) {
                    re += f[2 * r] * w[r];
                    im += f[2 * r + 1] * w[r];
                }
                // Every js is written, including columns that no wing uses.
                out[js] = cd(re, im);
            }
        }
    }
    // Q[m][n] += the observer wings' moments against n's source wings.  A
    // basis row receives its wings in bucket order; the split over n gives
    // every Q element one writer.
    const cd* J = Jc;
    // The number of bucketed observer wings, used only in the parallel threshold.
    const int64_t n_ow = bk.start[nc];
#pragma omp parallel for schedule(static) if (n_ow * nb * A * P * P >= FG_PAR_MIN)
    // The split is over n, so each Q element is written by one thread, the same ownership as the
    // fused route.
    for (int64_t n = 0; n < nb; ++n) {
        for (int64_t ic = 0; ic < nc; ++ic) {
            for (int64_t at = bk.start[ic]; at < bk.start[ic + 1]; ++at) {
                const int64_t m = bk.m[at];
                const double* pm = t.pol + (m * A + bk.a[at]) * P;
                double s_re = 0.0, s_im = 0.0;
                for (int64_t b = 0; b < A; ++b) {
                    const int64_t e = n * A + b, js = js_of[e];
                    // The same source-column test as fg_fused's slot < 0.
                    if (js < 0) continue;
                    const double* pn = t.pol + e * P;
                    double i_re = 0.0, i_im = 0.0;
                    for (int64_t p = 0; p < P; ++p)
                        for (int64_t p2 = 0; p2 < P; ++p2) {
                            // The weight of moment (p, p2) is the observer wing's coefficient
                            // times the source wing's.
                            const double c = pm[p] * pn[p2];
                            const cd v = J[((p * P + p2) * nc + ic) * ns + js];
                            i_re += c * v.real();
                            i_im += c * v.imag();
                        }
                    s_re += i_re;
                    s_im += i_im;
                }
                // Each entry of the bucket adds once, in bucket order, so a basis appearing on
                // several wings accumulates them in sequence.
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
    // True only when Q_in is already such an array, so that additions land in the caller's memory.
    const bool q_native = py::isinstance<QArr>(Q_in);

    // The rank checks come before any shape is read.
    if (W_obs.ndim() != 3 || W_src.ndim() != 3) fg_refuse("W_obs and W_src must be 3-D (P, n, q)");
    if (polys.ndim() != 3) fg_refuse("polys must be 3-D");
    if (supp_seg.ndim() != 2) fg_refuse("supp_seg must be 2-D");
    if (proj.ndim() != 2) fg_refuse("proj must be 2-D");
    if (Q.ndim() != 2) fg_refuse("Q must be 2-D");
    if (pos_o.ndim() != 1 || pos_s.ndim() != 1) fg_refuse("pos_o and pos_s must be 1-D");
    // P, n_chunk and q come from W_obs; the other shapes are checked against them.
    const int64_t P = W_obs.shape(0), n_chunk = W_obs.shape(1), q = W_obs.shape(2);
    const int64_t n_src = W_src.shape(1), n_basis = polys.shape(0), A = polys.shape(1);
    const int64_t n_seg = pos_o.shape(0);
    if (W_src.shape(0) != P || W_src.shape(2) != q) fg_refuse("W_src must share W_obs's P and q");
    if (polys.shape(2) != P) fg_refuse("polys' last axis must be W_obs's P");
    if (supp_seg.shape(0) != n_basis || supp_seg.shape(1) != A) fg_refuse("supp_seg must be (n_basis, d+1)");
    int64_t rows, nsq;
    // Each product is overflow-checked before it is compared with proj's shape.
    if (__builtin_mul_overflow(n_chunk, q, &rows) || __builtin_mul_overflow(n_src, q, &nsq) ||
        proj.shape(0) != rows || proj.shape(1) != nsq)
        fg_refuse("proj must be (n_chunk*q, n_src*q)");
    if (Q.shape(0) != n_basis || Q.shape(1) != n_basis) fg_refuse("Q must be (n_basis, n_basis)");
    if (pos_s.shape(0) != n_seg) fg_refuse("pos_o and pos_s must have one entry per segment");
    // The zero-extent test comes after the shape consistency checks, so mismatches report first.
    if (q <= 0 || n_chunk <= 0 || n_src <= 0 || n_basis <= 0 || A <= 0 || P <= 0)
        fg_refuse("assemble_field_galerkin got a degenerate shape");
    // g in fg_fused holds FG_BATCH*FG_MAX_Q doubles.
    if (q > FG_MAX_Q) fg_refuse("assemble_field_galerkin: q above FG_MAX_Q");

    FgTables t;
    t.Q = Q.mutable_data();  // "array is not writeable"
    // Refused only after mutable_data, so a read-only native Q reports "array is not writeable"
    // and a converted copy reports this TypeError.
    if (!q_native) throw py::type_error("Q must be a C-contiguous complex128 array");
    // The complex proj is viewed as interleaved doubles, real then imaginary, for the
    // contractions.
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
    // Each input's byte span is compared with Q's. Any shared byte refuses the call before Q is
    // written.
    for (const py::array* in : inputs)
        if (fg_bytes_overlap(in->data(), static_cast<size_t>(in->nbytes()), t.Q, q_bytes))
            fg_refuse("assemble_field_galerkin: an input array shares memory with Q");
    const int64_t n_wings = n_basis * A;
    // supp_seg ids must index pos_o and pos_s, both of length n_seg.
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
    // Filled by fg_columns for every wing.
    std::vector<int64_t> js_of(static_cast<size_t>(n_wings));
    // H must start at zero because fg_columns adds into it.
    std::vector<double> hcol(fg_size(static_cast<size_t>(n_wings), static_cast<size_t>(q)), 0.0);
    // The buckets are built before the lock is released. They are read-only afterwards.
    const FgBuckets bk = fg_buckets(t);
    const size_t P_ = static_cast<size_t>(P), nc_ = static_cast<size_t>(n_chunk);
    const size_t nsq_ = static_cast<size_t>(nsq), ns_ = static_cast<size_t>(n_src);
    // fused: the batch tables F of every thread; literal: T (zero-filled)
    std::vector<cd> tab(fused ? fg_size(fg_size(FG_BATCH, static_cast<size_t>(q)), static_cast<size_t>(n_wings))
                              : fg_size(fg_size(P_, nc_), nsq_));
    // cols and slot hold one entry per wing in the fused route and stay empty in the literal one.
    std::vector<int64_t> cols(fused ? static_cast<size_t>(n_wings) : 0), slot(cols.size());
    // Jc is sized only for the literal route.
    std::vector<cd> Jc(fused ? 0 : fg_size(fg_size(fg_size(P_, P_), nc_), ns_));
    // A Q off its element alignment cannot be read or written as cd: the
    // sums go into an aligned stand-in, whose bytes are copied back after.
    cd* const q_user = t.Q;
    // The test is whether Q's address is a multiple of alignof(cd).
    const bool q_shadowed = reinterpret_cast<uintptr_t>(q_user) % alignof(cd) != 0;
    std::vector<cd> q_shadow(q_shadowed ? static_cast<size_t>(Q.size()) : 0);
    if (q_shadowed) {
        // The shadow starts with Q's current bytes, so the additions accumulate onto the caller's
        // values.
        std::memcpy(static_cast<void*>(q_shadow.data()), static_cast<const void*>(q_user), q_bytes);
        // From here on every stage writes the shadow.
        t.Q = q_shadow.data();
    }
    // The lock stays released to the end of the function. It is retaken when nogil goes out of
    // scope, before the vectors declared above are freed.
    py::gil_scoped_release nogil;
    // The column stage must finish before either route, since both read js_of and (fused) hcol.
    fg_columns(t, js_of.data(), hcol.data());
    if (fused)
        fg_fused(t, bk, js_of.data(), hcol.data(), cols.data(), slot.data(), tab.data());
    else
        fg_literal(t, bk, js_of.data(), tab.data(), Jc.data());
    // The shadow's bytes are copied back over the caller's Q.
    if (q_shadowed) std::memcpy(static_cast<void*>(q_user), static_cast<const void*>(q_shadow.data()), q_bytes);
}

}  // namespace

// ---------------------------------------------------------------------------
// Below-ground remainder projection and pair extents.
//
// In:  observer and source points below the ground surface with their unit
//      tangents; the twelve-region remainder grid (3 R1 zones x 4 theta
//      bands), each region a (4, n_r, n_th) table of IrhoV, IzV, IrhoH,
//      IphiH over (R1, theta), R1 measured to the source's image through
//      the two depths added.
// Out: t_m . F(r_m, r_n) . t_n per pair, F the tabulated surfaces times
//      exp(-j (k_p rho + k_m hh)) / R1, and the query extremes; and, from
//      the buried nodes alone, the largest R1 and smallest angle any pair
//      reaches.
// Method: the shared cubic lookup and projection of the remainder grid;
//      the extremes are comparisons, so a NaN query leaves them alone.
namespace qn568_below {

// pi/2, used as the clamp and as the starting angle extreme.
constexpr double QN_HALF_PI = 1.5707963267948966;

// A pair's geometry as the scalar rule forms it (libm's hypot, sqrt and
// atan2): R1 and the raw angle, the clamped angle and R1, the region
// 4 zone + band.
struct PairGeomBelow {
    // dx, dy are observer minus source. raw and r1 are unclamped; theta and r1c are the clamped
    // lookup values.
    double dx, dy, rho, hh, r1, raw, theta, r1c;
    // Region index 4*zone + band, in 0 .. 11.
    int reg;
};

inline PairGeomBelow pair_geom_below(const somm_proj::GridView& G, double th_min, double th_band_lo_hi,
                                     double th_band_hi, double ground_z, double ox, double oy, double oz, double sx,
                                     double sy, double sz) {
    PairGeomBelow q;
    q.dx = ox - sx;
    q.dy = oy - sy;
    q.rho = std::hypot(q.dx, q.dy);
    // hh is the observer's depth plus the source's depth: the vertical leg to the source's image
    // in the surface.
    q.hh = (ground_z - oz) + (ground_z - sz);
    q.r1 = std::sqrt(q.hh * q.hh + q.rho * q.rho);
    q.raw = std::atan2(q.hh, q.rho);
    // raw below th_min clamps to th_min, otherwise to at most pi/2. A NaN raw fails both
    // comparisons, and std::min(half_pi, NaN) returns half_pi.
    q.theta = q.raw < th_min ? th_min : std::min(G.half_pi, q.raw);
    // A NaN r1 likewise gives r1_max here.
    q.r1c = std::min(G.r1_max, q.r1);
    // Example: theta exactly at th_band_hi falls in band 2 (the >= test), and theta exactly at
    // th_split also stays in band 2 (the strict >).
    const int band = q.theta > G.th_split ? 3 : q.theta >= th_band_hi ? 2 : q.theta >= th_band_lo_hi ? 1 : 0;
    // Example: r1c exactly at r_break is zone 0, and exactly at r_near zone 1.
    const int zone = q.r1c <= G.r_break ? 0 : q.r1c <= G.r_near ? 1 : 2;
    // Example: zone 1 and band 2 give region 6.
    q.reg = 4 * zone + band;
    return q;
}

inline cd proj_one_below(const somm_proj::GridView& G, double th_min, double th_band_lo_hi, double th_band_hi,
                         double ground_z, double k_p, const cd& k_m, double ox, double oy, double oz, double tox,
                         double toy, double toz, double sx, double sy, double sz, double sux, double suy,
                         double sthsrc, double stzsrc, double& r1_out, double& th_out) {
    const PairGeomBelow q = pair_geom_below(G, th_min, th_band_lo_hi, th_band_hi, ground_z, ox, oy, oz, sx, sy, sz);
    // The reported R1 and angle are the raw ones, before clamping.
    r1_out = q.r1;
    th_out = q.raw;
    cd surf[4];
    // The four surfaces are read at the clamped R1 and theta, in the pair's region.
    somm_proj::interp_surfaces(G, q.reg, q.r1c, q.theta, surf);
    // exp(-j (k_p rho + k_m hh)): real part hh Im k_m, imaginary part
    // -(k_p rho + hh Re k_m).
    const cd g = std::exp(cd(q.hh * k_m.imag(), -(k_p * q.rho + q.hh * k_m.real()))) / q.r1;
    // Projects the four interpolated surfaces with g onto the observer tangent and the decomposed
    // source tangent.
    return somm_proj::project_field(G, g, q.dx, q.dy, q.rho, surf, tox, toy, toz, sux, suy, sthsrc, stzsrc);
}

// Whether a pair whose lane values are (r1, th) can move the running
// extremes (rmax, tlo, thi) once formed exactly: the lane values lie within
// a few ulps of the exact ones, far inside these margins; tiny and NaN
// values always count.
inline bool may_reach(double r1, double th, double rmax, double tlo, double thi) {
    // Example: with rmax = 10, r1 = 9.99 is below 10*(1 - 1e-13) and so cannot raise the maximum.
    // r1 = 10 - 1e-14 can.
    return !(r1 < rmax * (1.0 - 1e-13)) || r1 < 1e-140 || !(th > tlo + 1e-12) || !(th < thi - 1e-12);
}

// proj_one_below of sixteen pairs, with each lane's raw R1 and raw angle.
// A pair near a region boundary (see somm_proj::guard_le) is redone from
// the scalar rule's values, which then also stand as its raw R1 and angle.
inline void proj_lanes_below(const somm_proj::GridView& G, double th_min, double th_band_lo_hi, double th_band_hi,
                             double ground_z, double k_p, const cd& k_m, const somm_proj::PairLanes& P, cd* out,
                             double* r1_out, double* th_out) {
    constexpr int L = somm_proj::LANES;
    alignas(32) double dx[L], dy[L], rho[L], r1c[L], th[L], reg[L], ph[L], scale[L], gr[L], gi[L];
    // G's scalars are copied into locals before the SIMD loop.
    const double half_pi = G.half_pi, r1_max = G.r1_max, th_split = G.th_split, r_break = G.r_break,
                 r_near = G.r_near, kr = k_m.real(), ki = k_m.imag();
    // the clamped angle lies in [min(th_min, pi/2), max(th_min, pi/2)]
    const double t_lo = std::min(th_min, half_pi), t_hi = std::max(th_min, half_pi);
    // One guard value per boundary, each formed from the boundary and the range its queried value
    // can take: the clamped angle in [t_lo, t_hi], R1c in [0, r1_max].
    const double w_sp = somm_proj::guard_le(th_split, t_lo, t_hi), w_hi = somm_proj::guard_ge(th_band_hi, t_lo, t_hi),
                 w_lh = somm_proj::guard_ge(th_band_lo_hi, t_lo, t_hi),
                 w_rb = somm_proj::guard_le(r_break, 0.0, r1_max), w_rn = somm_proj::guard_le(r_near, 0.0, r1_max);
#pragma omp simd simdlen(4)
    // The same geometry as pair_geom_below, written with ternaries and sqrt so the loop
    // vectorises.
    for (int l = 0; l < L; ++l) {
        const double x = P.ox[l] - P.sx[l], y = P.oy[l] - P.sy[l];
        // sqrt(x^2 + y^2) in place of hypot, so rho can differ from the scalar rule in the last
        // bits. Lanes near a boundary are redone below for that reason.
        const double r = std::sqrt(x * x + y * y);
        const double hh = (ground_z - P.oz[l]) + (ground_z - P.sz[l]);
        const double r1 = std::sqrt(hh * hh + r * r);
        const double raw = std::atan2(hh, r);
        // Written so that a NaN angle gives half_pi, matching std::min in pair_geom_below.
        const double t = raw < th_min ? th_min : (raw < half_pi ? raw : half_pi);  // NaN: half_pi
        const double rc = r1 < r1_max ? r1 : r1_max;
        // The band is held as a double so the region stays in lane arithmetic. The boundary tests
        // match pair_geom_below.
        const double band = t > th_split ? 3.0 : (t >= th_band_hi ? 2.0 : (t >= th_band_lo_hi ? 1.0 : 0.0));
        const double zone = rc <= r_break ? 0.0 : (rc <= r_near ? 1.0 : 2.0);
        reg[l] = 4.0 * zone + band;
        dx[l] = x;
        dy[l] = y;
        rho[l] = r;
        r1c[l] = rc;
        th[l] = t;
        // Raw R1 and angle go to the caller's extremes test.
        r1_out[l] = r1;
        th_out[l] = raw;
        // exp(-j (k_p rho + k_m hh)) / R1: modulus exp(hh Im k_m) / R1
        ph[l] = -(k_p * r + hh * kr);
        // The modulus is exp(hh Im k_m)/R1, below 1/R1 for hh >= 0 and Im k_m <= 0.
        scale[l] = std::exp(hh * ki) / r1;
    }
    // Each guard pairs a lane array with one boundary and its guard value, in the same order as
    // the tests above.
    const somm_proj::Guard guards[5] = {{th, th_split, w_sp},   {th, th_band_hi, w_hi}, {th, th_band_lo_hi, w_lh},
                                        {r1c, r_break, w_rb}, {r1c, r_near, w_rn}};
    // redo &= redo - 1 clears the lowest set bit, and ctz gives its lane. For example, redo =
    // 0b0110 visits lanes 1 and 2.
    for (unsigned redo = somm_proj::near_boundary_lanes(dx, dy, guards); redo != 0; redo &= redo - 1) {
        const int l = __builtin_ctz(redo);
        // A flagged lane takes every dependent value from the scalar rule, so its region and
        // stencil match the scalar path exactly. dx and dy are the same subtraction and are kept.
        const PairGeomBelow q = pair_geom_below(G, th_min, th_band_lo_hi, th_band_hi, ground_z, P.ox[l], P.oy[l],
                                                P.oz[l], P.sx[l], P.sy[l], P.sz[l]);
        rho[l] = q.rho;
        r1c[l] = q.r1c;
        th[l] = q.theta;
        reg[l] = q.reg;
        r1_out[l] = q.r1;
        th_out[l] = q.raw;
        ph[l] = -(k_p * q.rho + q.hh * kr);
        scale[l] = std::exp(q.hh * ki) / q.r1;
    }
    // Turns the phases and moduli into g per lane.
    somm_proj::phase_lanes(ph, scale, gr, gi);
    somm_proj::Stencil4 st;
    // The cubic stencil of each lane's region at its clamped R1 and theta.
    somm_proj::stencil_lanes(G, reg, r1c, th, st);
    alignas(32) double c[4][L], sr[L], si[L];
    // The real coefficients of the four surfaces from the pair's direction and the two tangents.
    somm_proj::field_coeffs_lanes(G.tiny, dx, dy, rho, P.tox, P.toy, P.toz, P.sux, P.suy, P.sth, P.stz, c);
    somm_proj::surface_sum_lanes(st, c, sr, si);
    // Where phase_times_lanes reports, a lane whose value came out NaN in both parts is recomputed
    // by the scalar proj_one_below. The lane's r1_out and th_out stay as already written.
    if (somm_proj::phase_times_lanes(gr, gi, sr, si, out))
        for (int l = 0; l < L; ++l)
            if (std::isnan(out[l].real()) && std::isnan(out[l].imag())) {
                double r1, raw;
                out[l] = proj_one_below(G, th_min, th_band_lo_hi, th_band_hi, ground_z, k_p, k_m, P.ox[l], P.oy[l],
                                        P.oz[l], P.tox[l], P.toy[l], P.toz[l], P.sx[l], P.sy[l], P.sz[l], P.sux[l],
                                        P.suy[l], P.sth[l], P.stz[l], r1, raw);
            }
}

}  // namespace qn568_below

namespace {

// Point and tangent arrays of a projection entry: ranks, columns, rows.
struct PointSets {
    int64_t M = 0, S = 0;
};

// unchecked<2> refuses a wrong rank, then the column counts and lengths are compared, with the
// messages the docstrings quote.
PointSets check_point_sets(const darr& a, const darr& ta, const darr& b, const darr& tb, const char* cols_msg) {
    auto va = a.unchecked<2>();
    auto vta = ta.unchecked<2>();
    auto vb = b.unchecked<2>();
    auto vtb = tb.unchecked<2>();
    if (va.shape(1) != 3 || vta.shape(1) != 3 || vb.shape(1) != 3 || vtb.shape(1) != 3)
        throw std::runtime_error(cols_msg);
    if (va.shape(0) != vta.shape(0) || vb.shape(0) != vtb.shape(0))
        throw std::runtime_error("points and tangents must have matching length");
    // M and S are the row counts of the two point sets, either of which may be 0.
    return {va.shape(0), vb.shape(0)};
}

using somm_proj::queries_in_reach;
using somm_proj::step_invertible;

// The wavenumbers and the interface of a projection's phase factor: a
// non-finite one would fill the table with NaN (or, ground_z = +inf below
// the ground, with exact zeros).
void check_phase_inputs(double ground_z, double k_p, const cd& k_m) {
    // Checked last in both projection entries, after every grid refusal.
    somm_proj::check_ground_z(ground_z);
    qn568::check_kp(k_p);
    qn568::check_km(k_m);
}

py::tuple remainder_field_proj_batch_below(const darr& obs, const darr& t_obs, const darr& src, const darr& t_src,
                                           double ground_z, double k_p, cd k_m, double th_min, double th_band_lo_hi,
                                           double th_band_hi, double r1_max, double r_break, double th_split,
                                           double r_near, const darr& reg_r0, const darr& reg_dr,
                                           const darr& reg_th0, const darr& reg_dth,
                                           const somm_proj::RegionTables& reg_vals) {
    const PointSets ps = check_point_sets(obs, t_obs, src, t_src, "obs/src/tangent arrays must have shape (*, 3)");
    // Any other table count is refused before the grid view is built.
    if (reg_vals.size() != 12)
        throw std::runtime_error(
            "the below/below grid is twelve regions (3 R1 zones x 4 theta bands) since quenlor#935; got a "
            "different count, which means a stale _sommerfeld_below");
    // build_grid_view raises the per-region shape and parameter refusals the docstring lists
    // before th_min's.
    const somm_proj::GridView G =
        somm_proj::build_grid_view(r1_max, r_break, th_split, r_near, reg_r0, reg_dr, reg_th0, reg_dth, reg_vals);
    // a NaN bound would silently act as +-infinity
    if (!std::isfinite(th_min)) throw std::invalid_argument("th_min must be finite");
    if (!std::isfinite(th_band_lo_hi)) throw std::invalid_argument("th_band_lo_hi must be finite");
    if (!std::isfinite(th_band_hi)) throw std::invalid_argument("th_band_hi must be finite");
    // The lookups read R1c = min(R1, r1_max) in [0, r1_max] and the clamped
    // theta in [max(th_min, -pi/2), pi/2] (th_min itself when above pi/2).
    const double hp = qn568_below::QN_HALF_PI;
    // Example: th_min = 0.1 gives the range [0.1, pi/2]. th_min = 2, above pi/2, gives [2, 2],
    // since every angle then clamps to th_min.
    const double th_lo = th_min > hp ? th_min : std::max(th_min, -hp), th_hi = std::max(th_min, hp);
    // Every region's origin and step must reach the queries the clamps allow.
    somm_proj::check_region_reach(G, 12, th_lo, th_hi);
    check_phase_inputs(ground_z, k_p, k_m);
    const int64_t M = ps.M, S = ps.S;
    py::array_t<cd> out({M, S});
    cd* po = out.mutable_data();
    const size_t nm = static_cast<size_t>(M), ns = static_cast<size_t>(S);
    // Extremes per observer row, merged serially after the parallel loop so the merge order is
    // fixed.
    std::vector<double> row_r1(nm), row_thlo(nm), row_thhi(nm);
    // Sources padded to whole lane groups with copies of the last one; the
    // padding lanes are dropped.
    constexpr int64_t L = somm_proj::LANES;
    // S is rounded up to whole lane groups. For example, S = L + 1 pads to 2L, and S = 0 gives 0.
    const size_t ns4 = static_cast<size_t>((S + L - 1) / L * L);
    std::vector<double> sx(ns4), sy(ns4), sz(ns4), ux(ns4), uy(ns4), thsrc(ns4), tzsrc(ns4);
    const double* op = obs.data();
    const double* ot = t_obs.data();
    const double* sp = src.data();
    const double* st = t_src.data();
    {
        py::gil_scoped_release nogil;
        // Decomposes the first S source tangents. The padding loop below copies into the rest.
        somm_proj::tangent_decomp_lanes(st, S, ux.data(), uy.data(), thsrc.data(), tzsrc.data());
        for (int64_t n = 0; n < static_cast<int64_t>(ns4); ++n) {
            // Padding lanes repeat the last source, so they compute finite copies that are then
            // dropped. With S = 0 the loop does not run.
            const int64_t c = n < S ? n : S - 1;
            sx[n] = sp[3 * c];
            sy[n] = sp[3 * c + 1];
            sz[n] = sp[3 * c + 2];
            // Entries below S copy onto themselves, which leaves them unchanged.
            ux[n] = ux[c];
            uy[n] = uy[c];
            thsrc[n] = thsrc[c];
            tzsrc[n] = tzsrc[c];
        }
#pragma omp parallel for schedule(static)
        for (int64_t m = 0; m < M; ++m) {
            // The observer's point and tangent are broadcast into every lane.
            alignas(32) double o4[6][L];
            for (int c = 0; c < 3; ++c)
                for (int64_t l = 0; l < L; ++l) {
                    o4[c][l] = op[3 * m + c];
                    o4[3 + c][l] = ot[3 * m + c];
                }
            cd* row = po + m * S;
            // The extremes start at R1 0 and angles (pi/2, 0), so a row without pairs keeps those
            // values.
            double rmax = 0.0, tlo = qn568_below::QN_HALF_PI, thi = 0.0;
            for (int64_t n = 0; n < S; n += L) {
                const somm_proj::PairLanes P{o4[0],    o4[1],    o4[2],    o4[3],        o4[4],
                                             o4[5],    &sx[n],   &sy[n],   &sz[n],       &ux[n],
                                             &uy[n],   &thsrc[n], &tzsrc[n]};
                cd v4[L];
                alignas(32) double r1[L], th[L];
                qn568_below::proj_lanes_below(G, th_min, th_band_lo_hi, th_band_hi, ground_z, k_p, k_m, P, v4, r1,
                                              th);
                // cnt drops the padding lanes of the last group.
                const int64_t cnt = std::min<int64_t>(L, S - n);
                for (int64_t l = 0; l < cnt; ++l) {
                    row[n + l] = v4[l];
                    // The lanes' R1 and angle may differ from libm's in the
                    // last bits; a pair that may reach an extreme is redone
                    // with libm's hypot, sqrt and atan2, which the reported
                    // extremes keep.
                    if (qn568_below::may_reach(r1[l], th[l], rmax, tlo, thi)) {
                        // Redone from the observer's coordinates (lane 0 of the broadcast) and the
                        // source's, through the scalar rule.
                        const qn568_below::PairGeomBelow q = qn568_below::pair_geom_below(
                            G, th_min, th_band_lo_hi, th_band_hi, ground_z, o4[0][0], o4[1][0], o4[2][0], sx[n + l],
                            sy[n + l], sz[n + l]);
                        const double r1e = q.r1, the = q.raw;
                        // NaN values fail each comparison, so a NaN pair leaves the extremes
                        // unchanged.
                        if (r1e > rmax) rmax = r1e;
                        if (the < tlo) tlo = the;
                        if (the > thi) thi = the;
                    }
                }
            }
            row_r1[m] = rmax;
            row_thlo[m] = tlo;
            row_thhi[m] = thi;
        }
    }
    // With M = 0 the entry returns (0, pi/2, 0) as its extremes.
    double mx_r1 = 0.0, mn_th = qn568_below::QN_HALF_PI, mx_th = 0.0;
    for (size_t m = 0; m < nm; ++m) {
        if (row_r1[m] > mx_r1) mx_r1 = row_r1[m];
        if (row_thlo[m] < mn_th) mn_th = row_thlo[m];
        if (row_thhi[m] > mx_th) mx_th = row_thhi[m];
    }
    return py::make_tuple(out, mx_r1, mn_th, mx_th);
}

py::tuple pair_extents_below(const darr& x, const darr& y, const darr& d_b) {
    auto vx = x.unchecked<1>();
    auto vy = y.unchecked<1>();
    auto vd = d_b.unchecked<1>();
    if (vy.shape(0) != vx.shape(0) || vd.shape(0) != vx.shape(0))
        throw std::invalid_argument("x, y and d_b must have the same length");
    const int64_t n = vx.shape(0);
    // At least one node is required, so there is at least the diagonal pair.
    if (n == 0) throw std::invalid_argument("pair_extents_below needs at least one node");
    const double* px = x.data();
    const double* py_ = y.data();
    const double* pd = d_b.data();
    // A NaN node would drop out of every comparison and leave extents that
    // do not cover it.
    auto finite = [n](const double* a) { return std::all_of(a, a + n, [](double e) { return std::isfinite(e); }); };
    if (!finite(px)) throw std::invalid_argument("x must be finite at every node");
    if (!finite(py_)) throw std::invalid_argument("y must be finite at every node");
    if (!finite(pd)) throw std::invalid_argument("d_b must be finite at every node");
    // The nodes are buried: a negative depth is a node above the ground, for
    // which hh^2/rho^2 no longer orders the angles (a pair with hh < 0 has a
    // negative angle, minimised here as a positive one).  A node on the
    // surface, depth 0 (or -0), is the interface's limit and stays.
    if (std::any_of(pd, pd + n, [](double e) { return e < 0.0; }))
        throw std::invalid_argument("d_b must be non-negative at every node");
    // q_min starts at +inf and r1sq_max at 0.
    double r1sq_max = 0.0, q_min = std::numeric_limits<double>::infinity();
    {
        py::gil_scoped_release nogil;
        // The thread values only ever move by comparisons, so the merge of
        // the reductions never meets a NaN.
#pragma omp parallel for schedule(guided, 1) reduction(max : r1sq_max) reduction(min : q_min)
        for (int64_t i = 0; i < n; ++i) {
            double r1_row = 0.0, q_row = std::numeric_limits<double>::infinity();
            const double xi = px[i], yi = py_[i], di = pd[i];
            // j starts at i, so each unordered pair and each node with itself is visited once.
            for (int64_t j = i; j < n; ++j) {
                const double dx = xi - px[j], dy = yi - py_[j];
                const double rho2 = dx * dx + dy * dy;
                const double hh = di + pd[j];
                const double hh2 = hh * hh;
                const double r1sq = rho2 + hh2;
                // rho2 = 0 with hh2 > 0 gives +inf, which never lowers the minimum. rho2 = hh2 = 0
                // gives NaN, which fails the comparison below.
                const double q = hh2 / rho2;
                // Squared values are compared throughout; the square root is taken once at the
                // end.
                if (r1sq > r1_row) r1_row = r1sq;
                if (q < q_row) q_row = q;
            }
            if (r1_row > r1sq_max) r1sq_max = r1_row;
            if (q_row < q_min) q_min = q_row;
        }
    }
    // Example: nodes (0, 0, depth 1) and (3, 0, depth 1). The cross pair has rho2 = 9 and hh = 2,
    // so r1sq = 13 and q = 4/9; the diagonals give 4. Result: sqrt(13) ≈ 3.606 and atan(2/3) ≈
    // 0.588. With q_min = +inf, atan(inf) = pi/2.
    return py::make_tuple(std::sqrt(r1sq_max), std::atan(std::sqrt(q_min)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Transmitted grid projection.
//
// In:  points above the interface and points below it, with unit tangents;
//      the transmitted grid (n_zp, 5, n_r, n_th) of TrhoV, TzV, TrhoH,
//      TphiH, TzH on a uniform (ln R, theta) lattice per rung of a ln|z'|
//      ladder, a propagation factor divided out.
// Out: (A, B) table of the field of the source tangent projected on the
//      observer tangent, with the query extremes.  transposed makes the
//      below point the observer and trades TrhoV with TzH.
// Method: tricubic (bicubic with one rung) Lagrange interpolation, weights
//      shared by the five surfaces; exp(-j (k_m |z'| + k_p rr)) / rr
//      multiplied back.  Accuracy: that of the caller's grid.
namespace qn568_trans {

struct TGridView {
    // Borrowed from grid_vals, laid out (n_zp, 5, n_r, n_th).
    const cd* vals = nullptr;
    py::ssize_t n_zp = 0, n_r = 0, n_th = 0;
    // Origins and steps of the ln R, theta and ln|z'| axes.
    double lnr0 = 0.0, dlnr = 0.0, th0 = 0.0, dth = 0.0, lnz0 = 0.0, dlnz = 0.0;
    // Below this horizontal distance the direction dh falls back to (1, 0).
    double tiny = 0.0;
    double half_pi = 1.5707963267948966;
};

inline void tgrid_eval(const TGridView& G, double R, double theta, double azp, cd* surf) {
    // The fractional node index on the ln R axis. Example: R = e, lnr0 = 0, dlnr = 0.5 give fr =
    // 2.
    const double fr = (std::log(std::max(R, 1e-300)) - G.lnr0) / G.dlnr;
    // Per the transmitted docstring, the stencil start is floor(f) - 1 clamped to [0, n_r - 4].
    const py::ssize_t i0 = somm_proj::stencil_start(fr, G.n_r);
    // theta is clamped to [0, pi/2]. A NaN fails theta < 0 and std::min(half_pi, NaN) returns
    // half_pi.
    const double thc = theta < 0.0 ? 0.0 : std::min(G.half_pi, theta);
    const double ft = (thc - G.th0) / G.dth;
    const py::ssize_t j0 = somm_proj::stencil_start(ft, G.n_th);
    double wr[4], wt[4];
    // The cubic Lagrange weights of the stencil's nodes 0 .. 3 at the offset from its start.
    somm_proj::lagrange4(fr - static_cast<double>(i0), wr);
    somm_proj::lagrange4(ft - static_cast<double>(j0), wt);
    // A rung holds five planes, one per surface.
    const py::ssize_t nt = G.n_th, plane = G.n_r * nt, rung = 5 * plane;
    // sum_i wr[i] sum_j wt[j] v  over the 4 x 4 stencil of one plane
    auto bicubic = [&](const cd* p) {
        cd acc;
        for (int i = 0; i < 4; ++i) {
            const cd* row = p + i * nt;
            const cd rs = wt[0] * row[0] + wt[1] * row[1] + wt[2] * row[2] + wt[3] * row[3];
            // The first row's term starts the sum, so it is exactly wr[0] rs + wr[1] rs + ... in
            // that order.
            acc = i == 0 ? wr[0] * rs : acc + wr[i] * rs;
        }
        return acc;
    };
    const cd* base = G.vals + i0 * nt + j0;
    // With one rung there is no depth axis, and each surface is a single bicubic.
    if (G.n_zp == 1) {
        for (int s = 0; s < 5; ++s) surf[s] = bicubic(base + s * plane);
        return;
    }
    // The depth is floored at 1e-300 before its logarithm, like R.
    const double fz = (std::log(std::max(azp, 1e-300)) - G.lnz0) / G.dlnz;
    const py::ssize_t k0 = somm_proj::stencil_start(fz, G.n_zp);
    double wz[4];
    somm_proj::lagrange4(fz - static_cast<double>(k0), wz);
    for (int s = 0; s < 5; ++s) {
        // The stencil's first rung plus surface s's plane; later rungs step by a whole rung.
        const cd* p = base + k0 * rung + s * plane;
        cd acc = wz[0] * bicubic(p);
        for (int k = 1; k < 4; ++k) acc = acc + wz[k] * bicubic(p + k * rung);
        surf[s] = acc;
    }
}

inline cd proj_one_transmitted(const TGridView& G, double ground_z, double k_p, const cd& k_m, double ax, double ay,
                               double az, double bx, double by, double bz, const double* to, const double* ts,
                               bool transposed, double& r_out, double& th_out, double& zp_out) {
    // z keeps its sign; a point below the interface gives a negative height.
    const double z = az - ground_z;
    // The below point's depth, |z'| of the grid's ladder.
    const double depth = ground_z - bz;
    const double dx = ax - bx, dy = ay - by;
    const double rho = std::hypot(dx, dy);
    // R and theta are measured from the below point's horizontal position up to the above point.
    const double r_obs = std::hypot(rho, z);
    const double theta = std::atan2(z, rho);
    cd surf[5] = {};
    tgrid_eval(G, r_obs, theta, depth, surf);
    // transposed trades surfaces 0 and 4 (TrhoV and TzH); the other three keep their places.
    const cd TrhoV = transposed ? surf[4] : surf[0];
    const cd TzV = surf[1], TrhoH = surf[2], TphiH = surf[3];
    const cd TzH = transposed ? surf[0] : surf[4];
    const double dz = z + depth;
    // rr adds the two vertical legs z and depth.
    const double rr = std::sqrt(rho * rho + dz * dz);
    // exp(-j (k_m depth + k_p rr)): real part depth Im k_m.
    const cd g = std::exp(cd(depth * k_m.imag(), -(k_m.real() * depth + k_p * rr))) / rr;
    double dhx = 1.0, dhy = 0.0;
    // Below tiny the direction is taken as (1, 0) rather than dividing by a near-zero rho.
    if (rho > G.tiny) {
        const double inv_rho = 1.0 / rho;
        dhx = dx * inv_rho;
        dhy = dy * inv_rho;
    }
    // cph and sph are the source tangent's components along dh and against its normal (-dhy, dhx).
    const double cph = ts[0] * dhx + ts[1] * dhy;
    const double sph = ts[0] * dhy - ts[1] * dhx;
    const double pz = ts[2];
    const cd e_rho = g * (cph * TrhoH + pz * TrhoV);
    const cd e_z = g * (cph * TzH + pz * TzV);
    const cd e_phi = g * sph * TphiH;
    // e_rho and e_phi are turned back into Cartesian x and y.
    const cd Ex = dhx * e_rho - dhy * e_phi;
    const cd Ey = dhy * e_rho + dhx * e_phi;
    r_out = r_obs;
    th_out = theta;
    // The depth is returned as the pair's |z'| query.
    zp_out = depth;
    return to[0] * Ex + to[1] * Ey + to[2] * e_z;
}

// The below-point side of the lane form: coordinates, depth, its share of
// the phase factor, source or observer tangent and the depth-axis stencil,
// formed once per call.  Padded to whole lane groups with copies of the last
// point.
struct BelowSide {
    // Per below point: coordinates, depth, the phase and modulus shares that depend on it alone,
    // its tangent, and its depth stencil. All are formed once per call.
    std::vector<double> x, y, depth, emod, ph0, t0, t1, t2, wz0, wz1, wz2, wz3;
    std::vector<py::ssize_t> koff;
    BelowSide(const TGridView& G, const double* pb, const double* ptb, int64_t B, double ground_z, const cd& k_m) {
        // Rounded up to whole lane groups. The padding repeats the last point, so lane loads never
        // run past the end.
        const size_t n4 = static_cast<size_t>((B + somm_proj::LANES - 1) / somm_proj::LANES * somm_proj::LANES);
        for (auto* v : {&x, &y, &depth, &emod, &ph0, &t0, &t1, &t2, &wz0, &wz1, &wz2, &wz3}) v->resize(n4);
        koff.resize(n4);
        const py::ssize_t rung = 5 * G.n_r * G.n_th;
        for (size_t n = 0; n < n4; ++n) {
            // Entries past B copy point B - 1.
            const int64_t b = static_cast<int64_t>(n) < B ? static_cast<int64_t>(n) : B - 1;
            x[n] = pb[3 * b];
            y[n] = pb[3 * b + 1];
            const double d = ground_z - pb[3 * b + 2];
            depth[n] = d;
            // exp(depth Im k_m), the modulus share of g.
            emod[n] = std::exp(d * k_m.imag());
            // Re k_m depth, the phase share of g. k_p rr is added per pair.
            ph0[n] = k_m.real() * d;
            t0[n] = ptb[3 * b];
            t1[n] = ptb[3 * b + 1];
            t2[n] = ptb[3 * b + 2];
            // With one rung the weights stay (1, 0, 0, 0) and the offset 0, so the lane form reads
            // rung 0 alone.
            double wz[4] = {1.0, 0.0, 0.0, 0.0};
            py::ssize_t k0 = 0;
            if (G.n_zp != 1) {
                const double fz = (std::log(std::max(d, 1e-300)) - G.lnz0) / G.dlnz;
                k0 = somm_proj::stencil_start(fz, G.n_zp);
                somm_proj::lagrange4(fz - static_cast<double>(k0), wz);
            }
            // The rung offset in complex elements, the same in the interleaved layout.
            koff[n] = k0 * rung;
            wz0[n] = wz[0];
            wz1[n] = wz[1];
            wz2[n] = wz[2];
            wz3[n] = wz[3];
        }
    }
};

// The grid with the five surfaces of a node side by side: element
// [k][i][j][s] at ((k n_r + i) n_th + j) 5 + s, so that a stencil row is one
// run of memory (the same rung offsets as the caller's layout).
inline std::vector<cd> interleave_surfaces(const TGridView& G) {
    const py::ssize_t nt = G.n_th, plane = G.n_r * nt;
    // The same number of elements as the caller's grid, reordered.
    std::vector<cd> v(static_cast<size_t>(G.n_zp * 5 * plane));
    for (py::ssize_t k = 0; k < G.n_zp; ++k)
        for (py::ssize_t s = 0; s < 5; ++s)
            for (py::ssize_t e = 0; e < plane; ++e) v[static_cast<size_t>((k * plane + e) * 5 + s)] = G.vals[(k * 5 + s) * plane + e];
    return v;
}

// proj_one_transmitted of the above point (ax, ay, az) with tangent ta
// against the below points n .. n + LANES - 1 of Bs, on the interleaved grid
// ilv; each lane's R and angle.
inline void proj_lanes_transmitted(const TGridView& G, const cd* ilv, double ground_z, double k_p, double ax,
                                   double ay, double az, const double* ta, const BelowSide& Bs, int64_t n,
                                   bool transposed, cd* out, double* r_out, double* th_out) {
    constexpr int L = somm_proj::LANES;
    alignas(32) double dx[L], dy[L], rho[L], fr[L], ft[L], ph[L], scale[L];
    // z is the same for every lane because the above point is fixed.
    const double z = az - ground_z;
    const double lnr0 = G.lnr0, dlnr = G.dlnr, th0 = G.th0, dth = G.dth, half_pi = G.half_pi;
    // Views into BelowSide at n. The padding makes n .. n + LANES - 1 valid.
    const double *bx = &Bs.x[n], *by = &Bs.y[n], *dep = &Bs.depth[n], *em = &Bs.emod[n], *p0 = &Bs.ph0[n];
#pragma omp simd simdlen(4)
    for (int l = 0; l < L; ++l) {
        const double x = ax - bx[l], y = ay - by[l];
        const double r = std::sqrt(x * x + y * y);
        const double R = std::sqrt(r * r + z * z);
        const double t = std::atan2(z, r);
        // R is floored at 1e-300 before its logarithm, as in tgrid_eval.
        const double Rf = R < 1e-300 ? 1e-300 : R;
        fr[l] = (std::log(Rf) - lnr0) / dlnr;
        // The same clamp as tgrid_eval: NaN fails both tests and becomes half_pi.
        const double thc = t < 0.0 ? 0.0 : (t < half_pi ? t : half_pi);
        ft[l] = (thc - th0) / dth;
        dx[l] = x;
        dy[l] = y;
        rho[l] = r;
        r_out[l] = R;
        th_out[l] = t;
        const double dz = z + dep[l];
        const double rr = std::sqrt(r * r + dz * dz);
        // exp(-j (k_m |z'| + k_p rr)) / rr
        ph[l] = -(p0[l] + k_p * rr);
        // The modulus: exp(depth Im k_m)/rr.
        scale[l] = em[l] / rr;
    }
    alignas(32) double gr[L], gi[L];
    somm_proj::phase_lanes(ph, scale, gr, gi);
    // stencils on the R and theta axes
    alignas(32) double i0[L], j0[L], tr[L], tt[L];
    {
        // AVX intrinsics: lanes are taken four at a time, so LANES must be a multiple of 4.
        const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
        // The stencil start is floor(f) - 1, clamped above to hi = n - 4 and then below to 0. u is
        // f minus the start. Example: f = 5.3, n = 10 gives start 4, u = 1.3; f = 9.5 gives start
        // 6, u = 3.5, extrapolating at the end stencil.
        auto start = [&](const double* f, double hi, double* s0, double* u) {
            const __m256d fv = _mm256_load_pd(f), h = _mm256_set1_pd(hi);
            __m256d st = _mm256_sub_pd(_mm256_floor_pd(fv), one);
            st = _mm256_blendv_pd(st, h, _mm256_cmp_pd(st, h, _CMP_GT_OQ));
            st = _mm256_blendv_pd(zero, st, _mm256_cmp_pd(st, zero, _CMP_GT_OQ));  // NaN: 0
            _mm256_store_pd(s0, st);
            _mm256_store_pd(u, _mm256_sub_pd(fv, st));
        };
        for (int v = 0; v < L; v += 4) {
            start(fr + v, static_cast<double>(G.n_r - 4), i0 + v, tr + v);
            start(ft + v, static_cast<double>(G.n_th - 4), j0 + v, tt + v);
        }
    }
    alignas(32) double wr[4][L], wt[4][L];
    // Cubic weights at each lane's offset, one row per stencil node.
    somm_proj::lagrange4_lanes(tr, wr);
    somm_proj::lagrange4_lanes(tt, wt);
    // real weights of the five surfaces in t_o . E / g
    alignas(32) double c[5][L];
    {
      // c[s] is the real coefficient of surface s in t_o . E / g, per lane.
      for (int v = 0; v < L; v += 4) {
        const __m256d r = _mm256_load_pd(rho + v);
        // The mask is true where rho > tiny. The unordered-false predicate makes a NaN rho take
        // the fallback direction.
        const __m256d safe = _mm256_cmp_pd(r, _mm256_set1_pd(G.tiny), _CMP_GT_OQ);
        // 1/rho is inf at rho = 0; the blend keeps (1, 0) there.
        const __m256d ir = _mm256_div_pd(_mm256_set1_pd(1.0), r);  // as the scalar inv_rho
        const __m256d dhx = _mm256_blendv_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(_mm256_load_pd(dx + v), ir), safe);
        const __m256d dhy = _mm256_blendv_pd(_mm256_setzero_pd(), _mm256_mul_pd(_mm256_load_pd(dy + v), ir), safe);
        const __m256d a0 = _mm256_set1_pd(ta[0]), a1 = _mm256_set1_pd(ta[1]), a2 = _mm256_set1_pd(ta[2]);
        const __m256d b0 = _mm256_loadu_pd(&Bs.t0[n + v]), b1 = _mm256_loadu_pd(&Bs.t1[n + v]),
                      b2 = _mm256_loadu_pd(&Bs.t2[n + v]);
        // transposed makes the below tangent the observer and the above tangent the source.
        const __m256d o0 = transposed ? b0 : a0, o1 = transposed ? b1 : a1, o2 = transposed ? b2 : a2;
        const __m256d s0 = transposed ? a0 : b0, s1 = transposed ? a1 : b1, pz = transposed ? a2 : b2;
        const __m256d cph = _mm256_add_pd(_mm256_mul_pd(s0, dhx), _mm256_mul_pd(s1, dhy));
        const __m256d sph = _mm256_sub_pd(_mm256_mul_pd(s0, dhy), _mm256_mul_pd(s1, dhx));
        // ar = t_o . dh and ap = t_o . (-dhy, dhx), the observer tangent's components along dh and
        // its normal.
        const __m256d ar = _mm256_add_pd(_mm256_mul_pd(o0, dhx), _mm256_mul_pd(o1, dhy));
        const __m256d ap = _mm256_sub_pd(_mm256_mul_pd(o1, dhx), _mm256_mul_pd(o0, dhy));
        // TrhoV's coefficient is ar pz, and TzH's is t_o_z cph.
        const __m256d c_rhoV = _mm256_mul_pd(ar, pz), c_zH = _mm256_mul_pd(o2, cph);
        // Slot 0 holds surface 0, which is TzH when transposed, so the two coefficients trade
        // slots.
        _mm256_store_pd(c[0] + v, transposed ? c_zH : c_rhoV);
        _mm256_store_pd(c[1] + v, _mm256_mul_pd(o2, pz));
        _mm256_store_pd(c[2] + v, _mm256_mul_pd(ar, cph));
        // TphiH's coefficient ap sph follows from Ex, Ey = (dhx e_rho - dhy e_phi, dhy e_rho + dhx
        // e_phi).
        _mm256_store_pd(c[3] + v, _mm256_mul_pd(ap, sph));
        _mm256_store_pd(c[4] + v, transposed ? c_rhoV : c_zH);
      }
    }
    // Depth and R weights of the stencil rows; each row (k, i) of the
    // interleaved grid holds the four theta nodes' five surfaces, 20 complex
    // values in a row, accumulated whole; the theta and surface weights come
    // last.
    const int nk = G.n_zp == 1 ? 1 : 4;
    alignas(32) double wki[4][4][L];
    {
        const double* wz[4] = {&Bs.wz0[n], &Bs.wz1[n], &Bs.wz2[n], &Bs.wz3[n]};
        for (int k = 0; k < nk; ++k)
            for (int v = 0; v < L; v += 4) {
                const __m256d z4 = _mm256_loadu_pd(wz[k] + v);
                // wki = wz[k] wr[i], the combined weight of stencil row (k, i) per lane.
                for (int i = 0; i < 4; ++i) _mm256_store_pd(wki[k][i] + v, _mm256_mul_pd(z4, _mm256_load_pd(wr[i] + v)));
            }
    }
    const py::ssize_t nt = G.n_th;
    // In doubles: an R row is n_th nodes times five surfaces times two, and a rung is n_r such
    // rows.
    const py::ssize_t ist = 10 * nt, kst = 10 * G.n_r * nt;  // doubles per R row and per rung
    alignas(32) double sr[L], si[L];
    for (int l = 0; l < L; ++l) {
        const double* base = reinterpret_cast<const double*>(
            ilv + Bs.koff[n + l] + (static_cast<py::ssize_t>(i0[l]) * nt + static_cast<py::ssize_t>(j0[l])) * 5);
        __m256d acc[10];
        for (int e = 0; e < 10; ++e) acc[e] = _mm256_setzero_pd();
        for (int k = 0; k < nk; ++k)
            for (int i = 0; i < 4; ++i) {
                const double* p = base + k * kst + i * ist;
                const __m256d ws = _mm256_set1_pd(wki[k][i][l]);
                // Ten loads of four doubles cover 40 doubles: four theta nodes times five surfaces
                // times real and imaginary.
                for (int e = 0; e < 10; ++e) acc[e] = _mm256_fmadd_pd(ws, _mm256_loadu_pd(p + 4 * e), acc[e]);
            }
        alignas(32) double buf[40];
        for (int e = 0; e < 10; ++e) _mm256_store_pd(buf + 4 * e, acc[e]);
        double re = 0.0, im = 0.0;
        for (int j = 0; j < 4; ++j) {
            double tr = 0.0, ti = 0.0;
            for (int q = 0; q < 5; ++q) {
                // buf[10 j + 2 q] is the real part of surface q at theta node j.
                tr += c[q][l] * buf[10 * j + 2 * q];
                ti += c[q][l] * buf[10 * j + 2 * q + 1];
            }
            re += wt[j][l] * tr;
            im += wt[j][l] * ti;
        }
        sr[l] = re;
        si[l] = im;
    }
    // The weighted surface sum is multiplied by g per lane.
    somm_proj::phase_times_lanes(gr, gi, sr, si, out);
}

// A pair's query R and angle as proj_one_transmitted forms them.
inline void pair_r_theta(double ground_z, double ax, double ay, double az, double bx, double by, double& r,
                         double& th) {
    // The same hypot and atan2 calls as proj_one_transmitted, so the reported extremes match its
    // values.
    const double z = az - ground_z;
    const double rho = std::hypot(ax - bx, ay - by);
    r = std::hypot(rho, z);
    th = std::atan2(z, rho);
}

}  // namespace qn568_trans

namespace {

py::tuple transmitted_field_proj_batch(const darr& above, const darr& t_above, const darr& below,
                                       const darr& t_below, double ground_z, double k_p, cd k_m, bool transposed,
                                       double lnr0, double dlnr, double th0, double dth, double lnz0, double dlnz,
                                       double r_max, const zarr& grid_vals) {
    const PointSets ps =
        check_point_sets(above, t_above, below, t_below, "point/tangent arrays must have shape (*, 3)");
    // unchecked<4> refuses a grid of another rank.
    auto vg = grid_vals.unchecked<4>();
    if (vg.shape(1) != 5) throw std::runtime_error("the transmitted grid must have five surfaces per rung");
    qn568_trans::TGridView G;
    G.vals = grid_vals.data();
    G.n_zp = vg.shape(0);
    G.n_r = vg.shape(2);
    G.n_th = vg.shape(3);
    G.lnr0 = lnr0;
    G.dlnr = dlnr;
    G.th0 = th0;
    G.dth = dth;
    G.lnz0 = lnz0;
    G.dlnz = dlnz;
    // The alignment threshold: r_max times 1e-12.
    G.tiny = r_max * 1e-12;
    G.half_pi = 1.5707963267948966;
    // The cubic needs four nodes per axis. n_zp = 1 means no depth axis.
    if (G.n_r < 4 || G.n_th < 4 || (G.n_zp != 1 && G.n_zp < 4))
        throw std::runtime_error("the transmitted grid is too small for a cubic");
    // A non-finite origin or step, or a zero step, reads every query at an
    // end stencil; the depth axis is read only with more than one rung.
    if (!std::isfinite(lnr0)) throw std::invalid_argument("lnr0 must be finite");
    if (!(std::isfinite(dlnr) && dlnr != 0.0)) throw std::invalid_argument("dlnr must be finite and nonzero");
    if (!std::isfinite(th0)) throw std::invalid_argument("th0 must be finite");
    if (!(std::isfinite(dth) && dth != 0.0)) throw std::invalid_argument("dth must be finite and nonzero");
    if (G.n_zp != 1) {
        if (!std::isfinite(lnz0)) throw std::invalid_argument("lnz0 must be finite");
        if (!(std::isfinite(dlnz) && dlnz != 0.0)) throw std::invalid_argument("dlnz must be finite and nonzero");
    }
    if (!(std::isfinite(r_max) && r_max >= 0.0)) throw std::invalid_argument("r_max must be finite and non-negative");
    // The lookups read ln R and ln|z'| in [ln 1e-300, ln DBL_MAX] (the floor
    // 1e-300 below) and the clamped theta in [0, pi/2].
    const double ln_lo = std::log(1e-300), ln_hi = std::log(std::numeric_limits<double>::max());
    if (!step_invertible(dlnr)) throw std::invalid_argument("dlnr must have a finite reciprocal");
    if (!step_invertible(dth)) throw std::invalid_argument("dth must have a finite reciprocal");
    if (G.n_zp != 1 && !step_invertible(dlnz)) throw std::invalid_argument("dlnz must have a finite reciprocal");
    if (!queries_in_reach(lnr0, dlnr, ln_lo, ln_hi))
        throw std::invalid_argument("lnr0 and dlnr must put every ln R query within 2**52 steps of the origin");
    if (!queries_in_reach(th0, dth, 0.0, G.half_pi))
        throw std::invalid_argument("th0 and dth must put every theta query within 2**52 steps of the origin");
    if (G.n_zp != 1 && !queries_in_reach(lnz0, dlnz, ln_lo, ln_hi))
        throw std::invalid_argument("lnz0 and dlnz must put every ln|z'| query within 2**52 steps of the origin");
    check_phase_inputs(ground_z, k_p, k_m);
    const int64_t A = ps.M, B = ps.S;
    py::array_t<cd> out({A, B});
    cd* po = out.mutable_data();
    // At least one row, so the vectors have storage even when A = 0.
    const size_t nrow = static_cast<size_t>(std::max<int64_t>(A, 1));
    constexpr double inf = std::numeric_limits<double>::infinity();
    // rlo and zlo start at +inf, so a row without pairs leaves them there.
    std::vector<double> rlo(nrow, inf), rhi(nrow, 0.0), tlo(nrow, G.half_pi), thi(nrow, 0.0), zlo(nrow, inf),
        zhi(nrow, 0.0);
    const double* pa = above.data();
    const double* pta = t_above.data();
    const double* pb = below.data();
    const double* ptb = t_below.data();
    {
        py::gil_scoped_release nogil;
        // BelowSide and the interleaved grid are built once, with the lock released, and shared
        // read-only by all rows.
        const qn568_trans::BelowSide Bs(G, pb, ptb, B, ground_z, k_m);
        const std::vector<cd> ilv = qn568_trans::interleave_surfaces(G);
        constexpr int64_t L = somm_proj::LANES;
#pragma omp parallel for schedule(static)
        for (int64_t a = 0; a < A; ++a) {
            const double* ap = pa + 3 * a;
            const double* ta = pta + 3 * a;
            cd* row = po + a * B;
            double r0 = inf, r1 = 0.0, t0 = G.half_pi, t1 = 0.0, z0 = inf, z1 = 0.0;
            for (int64_t b = 0; b < B; b += L) {
                cd v4[L];
                alignas(32) double rq[L], thq[L];
                qn568_trans::proj_lanes_transmitted(G, ilv.data(), ground_z, k_p, ap[0], ap[1], ap[2], ta, Bs, b,
                                                    transposed, v4,
                                                    rq, thq);
                const int64_t cnt = std::min<int64_t>(L, B - b);
                for (int64_t l = 0; l < cnt; ++l) {
                    cd v = v4[l];
                    // A lane with both parts NaN is redone on the scalar path with the tangents in
                    // role order.
                    if (std::isnan(v.real()) && std::isnan(v.imag())) {
                        // the scalar path's complex arithmetic recovers infinities
                        const double* bp = pb + 3 * (b + l);
                        const double* tb = ptb + 3 * (b + l);
                        double rs, ths, zs;
                        v = qn568_trans::proj_one_transmitted(G, ground_z, k_p, k_m, ap[0], ap[1], ap[2], bp[0],
                                                              bp[1], bp[2], transposed ? tb : ta,
                                                              transposed ? ta : tb, transposed, rs, ths, zs);
                    }
                    row[b + l] = v;
                    // Lane R and angle may differ from libm's in the last bits;
                    // a pair that may reach an extreme is redone with libm,
                    // whose values the reported extremes keep.
                    const double rl = rq[l], tl = thq[l];
                    // The pair is redone when its lane R may lower the minimum or raise the
                    // maximum, when R is tiny, or when the angle may move either angle extreme.
                    if (!(rl > r0 * (1.0 + 1e-13)) || !(rl < r1 * (1.0 - 1e-13)) || rl < 1e-140 ||
                        !(tl > t0 + 1e-12) || !(tl < t1 - 1e-12)) {
                        double re, te;
                        qn568_trans::pair_r_theta(ground_z, ap[0], ap[1], ap[2], Bs.x[b + l], Bs.y[b + l], re, te);
                        if (re < r0) r0 = re;
                        if (re > r1) r1 = re;
                        if (te < t0) t0 = te;
                        if (te > t1) t1 = te;
                    }
                    // The depth comes straight from BelowSide, not from lane arithmetic, so no
                    // redo is needed.
                    const double zq = Bs.depth[b + l];
                    if (zq < z0) z0 = zq;
                    if (zq > z1) z1 = zq;
                }
            }
            rlo[a] = r0;
            rhi[a] = r1;
            tlo[a] = t0;
            thi[a] = t1;
            zlo[a] = z0;
            zhi[a] = z1;
        }
    }
    // Rows are merged serially in row order.
    double e[6] = {inf, 0.0, G.half_pi, 0.0, inf, 0.0};
    for (int64_t a = 0; a < A; ++a) {
        if (rlo[a] < e[0]) e[0] = rlo[a];
        if (rhi[a] > e[1]) e[1] = rhi[a];
        if (tlo[a] < e[2]) e[2] = tlo[a];
        if (thi[a] > e[3]) e[3] = thi[a];
        if (zlo[a] < e[4]) e[4] = zlo[a];
        if (zhi[a] > e[5]) e[5] = zhi[a];
    }
    // An infinite minimum means no pair was seen (A = 0 or B = 0) and is reported as 0. For
    // example, B = 0 returns (0, 0, pi/2, 0, 0, 0).
    if (!std::isfinite(e[0])) e[0] = 0.0;
    if (!std::isfinite(e[4])) e[4] = 0.0;
    return py::make_tuple(out, e[0], e[1], e[2], e[3], e[4], e[5]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration.

void register_qn568(py::module_& m) {
// Docstring paragraphs several entries share.
#define QN_DOC_POINT_SETS(obs, t_obs, src, t_src, M, S, where_o, where_s)                                 \
    obs " : float64, (" M ", 3)\n"                                                                        \
    "    " where_o ", L.\n" t_obs " : float64, (" M ", 3)\n"                                             \
    "    their tangents, used as given.\n" src " : float64, (" S ", 3)\n"                                \
    "    " where_s ", L.\n" t_src " : float64, (" S ", 3)\n"                                             \
    "    their tangents, used as given.\n"
// In rad per the docstring's length unit (m, or L where lengths are in any one unit L).
#define QN_DOC_WAVENUMBERS_PER(unit)                                                                      \
    "k_p : float\n"                                                                                       \
    "    real free-space wavenumber, rad/" unit ".\n"                                                     \
    "k_m : complex\n"                                                                                     \
    "    wavenumber of the ground medium, rad/" unit ", Im k_m <= 0, used unchanged (the caller picks its\n" \
    "    branch).\n"
// Metres are the default unit of the wavenumber paragraph.
#define QN_DOC_WAVENUMBERS QN_DOC_WAVENUMBERS_PER("m")
#define QN_DOC_TRANSMITTED_INTEGRAND                                                                      \
    "    with g_p, g_m = sqrt(lam**2 - k**2) of k_p and k_m (vertical branch cuts), x = lam*rho,\n"       \
    "    dr = -lam J1(x), e = 2 lam exp(-z g_p - |zp| g_m), d_z = -g_p, d_zp = g_m (swap:\n"             \
    "    e = 2 lam exp(-|z| g_m - |zp| g_p), d_z = g_m, d_zp = -g_p), a = e/(k_p**2 g_m + k_m**2 g_p) and\n" \
    "    u = e/(g_m + g_p): [0] d_z a dr, [1] a lam**2 J0(x), [2] a lam**2 (J1(x)/x - J0(x)),\n"          \
    "    [3] -a lam**2 J1(x)/x, [4] d_zp a dr, [5] u J0(x).\n"
// Combines two shared docstring fragments.
#define QN_DOC_NOT_CANCELLABLE_PARALLEL VANTRICS_DOC_NOGIL_PARALLEL VANTRICS_DOC_NOT_CANCELLABLE
// Closing line of the entries that run the engine: no cancel flag, but bounded.
#define QN_DOC_ENGINE_BOUNDED "\nEach engine run ends within its budget of 2**21 integrand evaluations (see max_panels)."
// The settings of one engine run.
#define QN_DOC_RUN(rtol, depth, detour, gx, gw)                                                           \
    rtol " : float\n"                                                                                     \
    "    relative tolerance, finite and positive, of every piece against the largest component's\n"       \
    "    magnitude (see converged below) and of the tail's quiet-panel test.\n" depth " : int\n"          \
    "    bisection depth of every head panel, at most 40 (0 or below: one bisection only); tail pieces\n" \
    "    go 30 levels deep.\n" detour " : float\n"                                                        \
    "    detour factor: the head runs on lam = t + j*H*sin(pi*t/a), 0 <= t <= a, with\n"                  \
    "    a = 1.1*max(|k_p|, |k_m|) and H = min(0.35*a, min(" detour ", 2)/rho), floored at\n"            \
    "    min(1e-6*a, 1/rho).  H*rho is held to 2 (J0(lam*rho) grows like e^(H*rho) on the detour and\n"   \
    "    the head's pieces would cancel), so a factor above 2 acts as 2.  The head is cut at\n"         \
    "    a*k/7 (k = 1..6), at k_p and |Re k_m| times 1, 0.85, 1.15, 0.6, 1.4 (inside (0, a)), and a\n"  \
    "    panel longer than 96/h is taken in pieces whose distances from its start double (0 .. 48/h,\n" \
    "    48/h .. 96/h, 96/h .. 192/h, ...) until a piece sees only zeros, the rest then one piece: the\n" \
    "    integrand may live on sqrt(|k|/h), |k| its own wavenumber, far below a when k_p >> |k_m|\n"    \
    "    (head_panels counts the pieces).\n"                                                             \
    gx " : float64, (ng,)\n"                                                                              \
    "    Gauss-Legendre nodes on [-1, 1], mapped onto every panel; 1 <= ng <= 16384.  The degree d the\n" \
    "    rule integrates exactly sets what converged counts of each piece's error estimate; with d <= 8\n" \
    "    (four Gauss nodes or fewer) no head panel or tail piece is accepted on its first estimate (a\n" \
    "    short rule can agree with itself over a lobe of J0 and its halves while both are off): its\n"  \
    "    halves must agree with their own halves.\n" gw                                                 \
    " : float64, (ng,)\n"                                                                                 \
    "    weights of the " gx " rule.\n"
#define QN_DOC_MAX_PANELS                                                                                 \
    "max_panels : int\n"                                                                                  \
    "    cap on the tail's panels, which run from a on the real axis and end at the zeros\n"              \
    "    (n - 1/4)*pi/rho of J0(lam*rho) or after 1.5/h (at h = 0 at the zeros alone; at rho = h = 0\n"   \
    "    after max(10*a, 1)), a panel longer than twice its start taken in doubling pieces.  The tail\n"   \
    "    stops on two quiet panels (largest |contribution|, or sum of |w*f| for a panel shorter than\n"   \
    "    pi/rho, below rtol of the reference; a quiet panel within a quarter period of a zero of J0\n"    \
    "    does not count), at the cap, or when the run's budget of 2**21 integrand evaluations (all\n"     \
    "    passes together) is spent; a tail so stopped after more than seven panels is extrapolated by\n"  \
    "    Wynn's epsilon algorithm on its last 41 partial sums.  Below 1 there is no tail.\n"
#define QN_DOC_CONVERGED                                                                                  \
    "true only when the value meets rtol relative to its largest\n"                           \
    "    component's magnitude |v|: the tail stopped on two quiet panels, every value is finite, every\n" \
    "    piece's error estimate and both quiet panels are within rtol*|v| (a run whose pieces were\n"     \
    "    judged against a larger reference, the head's size or their own, is repeated with every\n"       \
    "    reference capped at |v|, three passes in all), the pieces stopped short of rtol by rounding or\n" \
    "    depth add up to at most rtol*|v|, so does the value's rounding (8 eps times the sum of |w*f|\n"  \
    "    over its rule applications), so does that of the integrand's phases (eps times the sums of\n"    \
    "    |w*f| (rho + h) |lam| (lam at each piece's midpoint) and |w*f| kh over them, kh the integrand's\n" \
    "    |k| times its distance summed over its exponents: |k| h for the identity, |k_m| h for the\n"     \
    "    synthetic and below-ground integrands, k_p |z| + |k_m| |zp| across the interface; e^{-jkR}/R at\n" \
    "    rho = 0, h = 1e14, k = 2 - 1e-20j came 1.4 % off, converged, at rtol 1e-8 without it), so do\n"  \
    "    the errors left in the pieces accepted on rtol, all of them together (each estimate |left +\n"   \
    "    right - whole| times min(1, 2/(2**(d+1) - 1)), d the degree up to which the rule as given\n"     \
    "    integrates x**k over [-1, 1] exactly, to 1e-12 of sum |w x**k|: 2/3 for one node, 2/15 for two\n" \
    "    Gauss nodes, 2**-31 for sixteen; 1 for a rule not exact on constants), and the budget was not\n" \
    "    spent.  A value below the rounding of its head (head and tail cancelling) is therefore never\n"  \
    "    converged.  Short rules seldom converge: over random runs (log-uniform rho 1e-3..1, to 30 for\n" \
    "    two nodes, a tenth at 0; h 1e-3..3; k_p 0.3..3; Re k_m 0.3..10; -Im k_m 1e-3..3; rtol\n"         \
    "    1e-12..1e-5; depth 30; 400 to 800 runs per entry and rule) a rule of one node converged in 1 to\n" \
    "    15 % of them and one of two nodes in 30 to 45 %; with k_p 1e2 to 1e6 times |k_m| (|k_m|\n"       \
    "    0.1..10, arg k_m -5 to -90 degrees, rho 0 or 1e-9/|k_m|..1e-3/|k_m|, |Im k_m|*h 10..700, rtol\n" \
    "    1e-12..1e-6, depth 12 to 30; 98 to 426 runs per entry and rule) in 7 to 14 % and 91 to 97 %.\n" \
    "    Every converged one- or two-node run of these sweeps was within 0.52 rtol of its reference.  A\n" \
    "    node whose scales leave the double range or whose phases are lost is not integrated: its values\n" \
    "    are NaN, both panel counts 0 and both flags false, at once.  So it is when max(k_p, |k_m|)\n"    \
    "    exceeds 1e150 (lam**2 overflows), when max(k_p, |k_m|) and 1/h (at h = 0, 1/rho) are both below\n" \
    "    1e-150 (lam**2 underflows), when kh (above) exceeds 2**52, and when rho times the smallest of\n" \
    "    k_p, |Re k_m|, |k_m| (those above 0, leaving out one below 1e-150 whose product with h is below\n" \
    "    2**-52) and 1/h (h > 0; across the interface h = |z| + |zp|) exceeds 2**52, where one rounding\n" \
    "    of lam*rho is a radian.\n"
#define QN_DOC_ACCEL                                                                                      \
    "the cap or the budget stopped the tail after more than seven panels\n"                         \
    "    and its value is the Wynn extrapolation (a component stops at the first two even-column\n"      \
    "    estimates that agree to 16 eps of its sums, and an estimate more than 64 spans of the kept\n"   \
    "    sums from the newest one is replaced by that sum).\n"
#define QN_DOC_HEALTH(head, tail)                                                                         \
    "    " head " and " tail ": the numbers of head and tail panels;\n"                                  \
    "    converged: " QN_DOC_CONVERGED "    accel: " QN_DOC_ACCEL
#define QN_DOC_RULE_RAISES                                                                                \
    "RuntimeError\n"                                                                                      \
    "    when a Gauss rule is refused: \"gx / gw must be 1-D\", \"gx and gw must have the same length\",\n" \
    "    \"empty Gauss rule\", \"Gauss rule longer than 16384 nodes\" (a rule application must stay a\n"   \
    "    small part of the evaluation budget).\n"
#define QN_DOC_BATCH_PARAMS                                                                               \
    QN_DOC_RUN("rtol_fine", "depth", "detour", "gx", "gw")                                                \
    "selfconv : bool\n"                                                                                   \
    "    also run the coarse settings below at every node and report the spread.\n"                     \
    "rtol_coarse : float\n"                                                                               \
    "    rtol_fine of the coarse run.\n"                                                                  \
    "depth_coarse : int\n"                                                                                \
    "    depth of the coarse run.\n"                                                                      \
    "detour_coarse : float\n"                                                                             \
    "    detour of the coarse run.\n"                                                                     \
    "gxc : float64, (ngc,)\n"                                                                             \
    "    Gauss-Legendre nodes on [-1, 1] of the coarse run, ngc >= 1 (checked even without selfconv).\n" \
    "gwc : float64, (ngc,)\n"                                                                             \
    "    weights of the gxc rule.\n" QN_DOC_MAX_PANELS
#define QN_DOC_BATCH_RETURNS                                                                              \
    "    tail_panels, head_panels : int32, (n,); converged, accelerated : bool, (n,): the fine run's\n"  \
    "    report;\n"                                                                                      \
    "    converged: " QN_DOC_CONVERGED "    accelerated: " QN_DOC_ACCEL                                   \
    "    selfconv : float64, (n,): the largest componentwise |fine - coarse|/max(|fine|, 1e-300), -1.0\n" \
    "    without a coarse run, NaN when no component gives a number.\n"
#define QN_DOC_BATCH_RAISES(length_msg, node_msg)                                                         \
    VANTRICS_DOC_RAISES                                                                                   \
    "ValueError\n"                                                                                        \
    "    when an array has the wrong number of dimensions (\"array has incorrect number of\n"            \
    "    dimensions: ...\"), and for \"" length_msg "\",\n"                                             \
    "    \"depth must be at most 40\", \"depth_coarse must be at most 40\", \"rtol_fine must be finite and\n" \
    "    positive\", \"rtol_coarse must be finite and positive\", \"k_p must be finite and\n"               \
    "    non-negative\", \"k_m must be finite with Im k_m <= 0\",\n"                                       \
    "    \"" node_msg "\".\n" QN_DOC_RULE_RAISES "    The coarse rule is refused with the same texts.\n"

    // Module-level booleans, each set to true, that mark these entries as registered in this
    // module.
    m.attr("contour_engine_568") = true;
    m.attr("below_fills_568") = true;
    m.attr("transmitted_fills_568") = true;
    m.attr("plan_extents_914") = true;
    m.attr("field_galerkin_914") = true;

    // x, y and d_b are the keyword names; each docstring is composed from the macros above.
    m.def("pair_extents_below", &pair_extents_below, py::arg("x"), py::arg("y"), py::arg("d_b"),
          "(r1_max, th_min) over every below/below pair of the buried nodes at horizontal positions (x, y)\n"
          "and depths d_b below the ground surface: the largest distance R1 to a node's image through the\n"
          "two depths added, and the smallest angle of that line against the horizontal, the extents a\n"
          "below-ground grid serving every pair must cover.  Walks the upper triangle only (diagonal\n"
          "included), the pair matrix being exactly symmetric, and minimises hh^2/rho^2 instead of hh/rho\n"
          "(the same minimiser, hh being >= 0), leaving one square root and one arctangent for the whole\n"
          "cloud; a pair with rho = hh = 0 gives 0/0 and is dropped from the minimum.  A NaN or infinite\n"
          "node is refused (ValueError) rather than left out of the extents, which would then not cover\n"
          "it, and so is a negative depth (a node above the ground, where minimising hh^2/rho^2 would take\n"
          "a negative angle for a positive one)."
          VANTRICS_DOC_PARAMETERS
          "x : float64, (n,)\n"
          "    x coordinate of each buried node, L, finite.\n"
          "y : float64, (n,)\n"
          "    y coordinate of each buried node, L, finite.\n"
          "d_b : float64, (n,)\n"
          "    depth of each node below the ground surface, L, finite and >= 0: the nodes are buried (0, or\n"
          "    -0, is a node on the surface); a negative depth, a node above the ground, is refused.\n"
              VANTRICS_DOC_RETURNS
          "(r1_max, th_min) : tuple of two floats\n"
          "    the largest R1 = sqrt(rho**2 + hh**2), L, and the smallest atan(hh/rho), rad, over the pairs\n"
          "    i <= j (the diagonal included), rho the horizontal distance of nodes i and j and\n"
          "    hh = d_b[i] + d_b[j]: the r1_max and th_min a remainder_field_proj_batch_below grid must\n"
          "    cover; th_min is pi/2 when no pair has rho > 0.\n" VANTRICS_DOC_RAISES
          "ValueError\n"
          "    when an array has the wrong number of dimensions (\"array has incorrect number of\n"
          "    dimensions: ...\"), and for \"x, y and d_b must have the same length\", \"pair_extents_below\n"
          "    needs at least one node\", then \"x must be finite at every node\", \"y must be finite at\n"
          "    every node\", \"d_b must be finite at every node\", then \"d_b must be non-negative at every\n"
          "    node\".\n"
              QN_DOC_NOT_CANCELLABLE_PARALLEL);

    // fused defaults to True; the other arguments are required.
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
          "None." VANTRICS_DOC_PARAMETERS
          "proj : complex128, (n_chunk*q, n_src*q)\n"
          "    projected field between point iq of chunk segment ic (row ic*q + iq) and point r of source\n"
          "    segment js (column js*q + r).\n"
          "W_obs : float64, (P, n_chunk, q)\n"
          "    observer weight-folded powers: [p, ic, iq] weighs point iq of chunk segment ic for power p.\n"
          "W_src : float64, (P, n_src, q)\n"
          "    source weight-folded powers, the same layout.\n"
          "supp_seg : int64, (n_basis, A)\n"
          "    segment id of wing a of basis m (A = d + 1), in [0, n_seg).\n"
          "polys : float64, (n_basis, A, P)\n"
          "    coefficient of power p on wing a of basis m.\n"
          "pos_o : int64, (n_seg,)\n"
          "    observer row of each segment id; a row outside [i0, i0 + n_chunk) leaves it out of this chunk.\n"
          "pos_s : int64, (n_seg,)\n"
          "    source column in [0, n_src) of each segment id; negative for a segment that is not a source.\n"
          "i0 : int\n"
          "    observer row of the chunk's first segment.\n"
          "Q : complex128, (n_basis, n_basis)\n"
          "    the block, C-contiguous and writeable, sharing no memory with an input; updated in place by\n"
          "    Q[m, n] += the chunk's part of the Galerkin double sum.  It is never copied or converted.\n"
          "fused : bool, default True\n"
          "    the fused route (one q-vector per wing, in batches) or, when false, the literal route through\n"
          "    the moment tensor Jc; the two agree to rounding.\n" VANTRICS_DOC_RETURNS
          "None\n"
          "    the result is the update of Q.\n" VANTRICS_DOC_RAISES
          "TypeError\n"
          "    when Q is not a C-contiguous complex128 array (\"Q must be a C-contiguous complex128 array\"),\n"
          "    also when only a converted copy of it would be.\n"
          "ValueError\n"
          "    when Q is read-only (\"array is not writeable\"), and when the inputs disagree: \"W_obs and\n"
          "    W_src must be 3-D (P, n, q)\", \"polys must be 3-D\", \"supp_seg must be 2-D\", \"proj must be\n"
          "    2-D\", \"Q must be 2-D\", \"pos_o and pos_s must be 1-D\", \"W_src must share W_obs's P and q\",\n"
          "    \"polys' last axis must be W_obs's P\", \"supp_seg must be (n_basis, d+1)\", \"proj must be\n"
          "    (n_chunk*q, n_src*q)\", \"Q must be (n_basis, n_basis)\", \"pos_o and pos_s must have one entry\n"
          "    per segment\", \"assemble_field_galerkin got a degenerate shape\" (a zero extent),\n"
          "    \"assemble_field_galerkin: q above FG_MAX_Q\" (q > 64), \"assemble_field_galerkin: an input array\n"
          "    shares memory with Q\", \"supp_seg holds a segment id outside pos_o\", \"pos_s holds a source\n"
          "    column at or beyond n_src\".  A refused call leaves Q untouched.\n"
              QN_DOC_NOT_CANCELLABLE_PARALLEL);

    // Contour engine entries.
    m.def("bessel_j0_j1x_complex", &qn568::bessel_j0_j1x_complex, py::arg("x"),
          "(J0(x), J1(x)/x) at complex x, by the very routine the contour engine's integrands call at every\n"
          "node: the two-term series 1 - x**2/4, 1/2 - x**2/16 below |x| = 1e-6, the ascending series below\n"
          "|x| = 8, Miller's normalised downward recurrence up to |x| = 25 and the Hankel P/Q asymptotics\n"
          "above, taken on exp(+-j*x) instead of cos x and sin x beyond |Im x| = 700, so that values up to\n"
          "the largest double come out finite (J0(711j) = 9.09e306); a real x (Im x = 0, also -0.0) is\n"
          "computed in real arithmetic and gives imaginary parts +0.  Accuracy, measured against mpmath at\n"
          "30 digits on 2.3 million points over the whole plane up to |x| = 25.5, as the relative error of\n"
          "each value (near the real axis, where J0 and J1 have their zeros, relative to the size\n"
          "sqrt(|J0|**2 + |J1|**2) instead): below |x| = 8 within 1.5e-15 up to 45 degrees from the\n"
          "imaginary axis, and nearer the real axis, where the ascending series cancels, up to 4e-15 of that\n"
          "size below |x| = 5 and 8e-14 below 8; from |x| = 25 on within 9e-16 of the size (sampled up to\n"
          "|x| = 1e4).  In the recurrence band, 8 <= |x| < 25, the error grows with |x| near the imaginary\n"
          "axis: within 20 degrees of it the largest relative errors are 9e-13 below |x| = 10, 6e-12 below\n"
          "12, 3.2e-10 below 16, 1.3e-8 below 20, 1e-7 below 22, 7.6e-7 below 24 and 2.2e-6 below 25 (at\n"
          "|x| = 24.98, 1.7 degrees off the axis; the error is ragged from point to point), 20 to 45 degrees\n"
          "off it up to 2.9e-7, 45 to 80 degrees up to 8.6e-10, and nearer the real axis within 5e-15 of the\n"
          "size above.  Takes a 1-D complex array and returns two complex128 arrays of the same length."
              VANTRICS_DOC_PARAMETERS
          "x : complex128, (n,)\n"
          "    the arguments.\n" VANTRICS_DOC_RETURNS
          "(j0, j1x) : tuple of two complex128, (n,)\n"
          "    J0(x) and J1(x)/x.\n" VANTRICS_DOC_RAISES
          "RuntimeError\n"
          "    when x is not one-dimensional (\"x must be 1-D\").\n" VANTRICS_DOC_NOGIL_SERIAL
              VANTRICS_DOC_NOT_CANCELLABLE);
    // Every argument is required.
    m.def("contour_engine_sommerfeld_identity", &qn568::contour_engine_sommerfeld_identity, py::arg("rho"), py::arg("h"),
          py::arg("k_p"), py::arg("k_m"), py::arg("use_k_m"), py::arg("rtol"), py::arg("depth"), py::arg("detour"),
          py::arg("gx"), py::arg("gw"), py::arg("max_panels"),
          "Test instantiation of the shared adaptive contour engine with one component on the\n"
          "Sommerfeld-identity integrand J0(lam*rho) * exp(-gamma*h) * lam/gamma, gamma = sqrt(lam^2 - k^2)\n"
          "(principal root), whose contour integral is exactly exp(-j*k*R)/R with R = sqrt(rho^2 + h^2): a\n"
          "closed form to check the engine against.  use_k_m selects the wavenumber the integrand is built\n"
          "on (k_m, or k_p when false), while the head's end a and its branch-point marks always come from\n"
          "the (k_p, k_m) pair, exactly as in the buried-ground batches.  Returns (value, head_panels,\n"
          "tail_panels, converged, accel); converged means the value meets rtol (see Returns)."
          VANTRICS_DOC_PARAMETERS
          "rho : float\n"
          "    horizontal distance, m, >= 0: J0(lam*rho), the detour height and the tail's panel ends.\n"
          "h : float\n"
          "    height, m, >= 0: exp(-gamma*h) and the tail's decay length 1.5/h.\n" QN_DOC_WAVENUMBERS
          "use_k_m : bool\n"
          "    build the integrand on k_m (true) or on k_p (false).\n"
              QN_DOC_RUN("rtol", "depth", "detour", "gx", "gw") QN_DOC_MAX_PANELS VANTRICS_DOC_RETURNS
          "(value, head_panels, tail_panels, converged, accel) : tuple\n"
          "    value, complex: the integral, close to exp(-j*k*R)/R, 1/m;\n"
              QN_DOC_HEALTH("head_panels", "tail_panels") VANTRICS_DOC_RAISES
          "ValueError\n"
          "    for \"depth must be at most 40\", \"rtol must be finite and positive\", \"rho must be\n"
          "    non-negative\", \"h must be non-negative\", \"k_p must be finite and non-negative\", \"k_m must\n"
          "    be finite with Im k_m <= 0\" (whatever use_k_m says: k_m sets a and a mark).\n"
              QN_DOC_RULE_RAISES QN_DOC_ENGINE_BOUNDED
                  VANTRICS_DOC_NOGIL_SERIAL VANTRICS_DOC_NOT_CANCELLABLE);
    // The same arguments as the identity entry minus use_k_m.
    m.def("contour_engine_synth6", &qn568::contour_engine_synth6, py::arg("rho"), py::arg("h"), py::arg("k_p"),
          py::arg("k_m"), py::arg("rtol"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          py::arg("max_panels"),
          "Test instantiation of the shared adaptive contour engine with six components on a synthetic vector\n"
          "integrand built from the ingredients of the buried-ground integrands (a square root of\n"
          "lam**2 - k_m**2, a decay in h, J0 and J1(x)/x), written out under Returns so that another\n"
          "implementation of the engine, or a real-axis quadrature, can be run on the same mathematics and\n"
          "compared.  The six components share one set of panels.  Returns (values (6,), head_panels,\n"
          "tail_panels, converged, accel); converged means the values meet rtol (see Returns)."
          VANTRICS_DOC_PARAMETERS
          "rho : float\n"
          "    horizontal distance, m, >= 0.\n"
          "h : float\n"
          "    height, m, >= 0; sets exp(-gm*h) and the tail's decay length 1.5/h.\n" QN_DOC_WAVENUMBERS
              QN_DOC_RUN("rtol", "depth", "detour", "gx", "gw") QN_DOC_MAX_PANELS VANTRICS_DOC_RETURNS
          "(values, head_panels, tail_panels, converged, accel) : tuple\n"
          "    values, complex128 (6,): the integrals over lam from 0 to infinity, at x = lam*rho, of\n"
          "    [0] e w J0(x) lam, [1] e w (J1(x)/x - J0(x)) lam**2, [2] -e w J1(x) gm lam,\n"
          "    [3] -e w (J1(x)/x) lam**2, [4] e w J0(x), [5] e w (J0(x) + 2 J1(x)/x) lam gm, with\n"
          "    gm = sqrt(lam**2 - k_m**2) (principal root), e = exp(-gm*h) and w = 1/(lam + gm + k_p);\n"
              QN_DOC_HEALTH("head_panels", "tail_panels") VANTRICS_DOC_RAISES
          "ValueError\n"
          "    for \"depth must be at most 40\", \"rtol must be finite and positive\", \"rho must be\n"
          "    non-negative\", \"h must be non-negative\", \"k_p must be finite and non-negative\", \"k_m must\n"
          "    be finite with Im k_m <= 0\".\n"
              QN_DOC_RULE_RAISES QN_DOC_ENGINE_BOUNDED
                  VANTRICS_DOC_NOGIL_SERIAL VANTRICS_DOC_NOT_CANCELLABLE);

    // The argument order matches below_six_integrals_batch's signature.
    m.def("below_six_integrals_batch", &below_six_integrals_batch, py::arg("k_p"), py::arg("k_m"), py::arg("rho"),
          py::arg("h"), py::arg("rtol_fine"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          py::arg("selfconv"), py::arg("rtol_coarse"), py::arg("depth_coarse"), py::arg("detour_coarse"),
          py::arg("gxc"), py::arg("gwc"), py::arg("max_panels"),
          "The six below/below lambda-integrals at each (rho[i], h[i]) (both points below the ground), on\n"
          "the shared adaptive contour engine, OpenMP across nodes with the interpreter lock released.\n"
          "k_p is the real free-space wavenumber and k_m the complex in-medium one (Im <= 0), both computed by\n"
          "the caller so that the choice of branch for the medium's wavenumber stays with the caller.\n"
          "selfconv additionally runs the coarse settings (rtol_coarse, depth_coarse, detour_coarse, gxc, gwc;\n"
          "the same max_panels) and reports the componentwise relative spread.  Returns (values (n, 6),\n"
          "tail_panels, head_panels, converged, accelerated, selfconv), the counts and flags of the fine run,\n"
          "selfconv -1.0 where the coarse run was not made (NaN where no component had a defined spread).\n"
          "converged means the node's values meet rtol_fine relative to its largest component (see\n"
          "Returns); ValueError for rtol_fine or rtol_coarse not finite and positive, k_p not finite and\n"
          "non-negative, k_m not finite or Im k_m > 0, or a node with rho\n"
          "or h below zero." VANTRICS_DOC_PARAMETERS QN_DOC_WAVENUMBERS
          "rho : float64, (n,)\n"
          "    horizontal distance of each node, m, >= 0.\n"
          "h : float64, (n,)\n"
          "    vertical length of each node (as a rule the two depths added), m, >= 0; sets exp(-g_m*h) and\n"
          "    the tail's decay length 1.5/h.\n" QN_DOC_BATCH_PARAMS VANTRICS_DOC_RETURNS
          "(values, tail_panels, head_panels, converged, accelerated, selfconv) : tuple\n"
          "    values, complex128 (n, 6): row i, the integrals over lam from 0 to infinity, at x = lam*rho,\n"
          "    of [0] lam**3 e D2 (J1(x)/x - J0(x)), [1] lam g_m**2 e D2 J0(x), [2] -lam**2 g_m e D2 J1(x),\n"
          "    [3] -lam**3 e D2 J1(x)/x, [4] lam e D2 J0(x), [5] lam e D1 J0(x), with g_p, g_m =\n"
          "    sqrt(lam**2 - k**2) of k_p and k_m (vertical branch cuts), e = exp(-g_m*h),\n"
          "    D1 = 2/(g_p + g_m) - 2 k_m**2/((k_p**2 + k_m**2) g_m) and\n"
          "    D2 = 2/(k_m**2 g_p + k_p**2 g_m) - 2/((k_p**2 + k_m**2) g_m), both computed without their\n"
          "    cancellation as D1 = 2 D (k_p**2 P + g_p) P Q and\n"
          "    D2 = 2 D k_m**2 P Q/(k_m**2 g_p + k_p**2 g_m), D = k_p**2 - k_m**2, P = 1/(g_p + g_m),\n"
          "    Q = 1/((k_p**2 + k_m**2) g_m);\n"
              QN_DOC_BATCH_RETURNS
              QN_DOC_BATCH_RAISES("rho and h must have the same length",
                                  "rho and h must be non-negative at every node") QN_DOC_ENGINE_BOUNDED
                  QN_DOC_NOT_CANCELLABLE_PARALLEL);
    // The docstring lists the refusals in the order the function raises them.
    m.def("remainder_field_proj_batch_below", &remainder_field_proj_batch_below, py::arg("obs"), py::arg("t_obs"),
          py::arg("src"), py::arg("t_src"), py::arg("ground_z"), py::arg("k_p"), py::arg("k_m"), py::arg("th_min"),
          py::arg("th_band_lo_hi"), py::arg("th_band_hi"), py::arg("r1_max"), py::arg("r_break"),
          py::arg("th_split"), py::arg("r_near"), py::arg("reg_r0"), py::arg("reg_dr"), py::arg("reg_th0"),
          py::arg("reg_dth"), py::arg("reg_vals"),
          "Interpolated and projected below/below remainder table t_m . F(r_m, r_n) . t_n for every\n"
          "(observer, source) pair, the complex-wavenumber counterpart of remainder_field_proj_batch (which\n"
          "takes a real k and a spherical factor that depends on R1 alone).  The grid is flattened as there,\n"
          "after (ground_z, k_p, k_m, th_min): twelve (4, n_r, n_th) region tables, 3 R1 zones (r_break,\n"
          "r_near) x 4 theta bands (th_band_lo_hi, th_band_hi, th_split), theta clamped below at th_min.  hh\n"
          "is the two depths added and g = exp(-j (k_p rho + k_m hh)) / R1 the two-leg phase factor.  Returns\n"
          "((M, S) complex, max R1, min theta, max theta), the raw query extremes, so that the caller's\n"
          "below-ground grid can raise its own refusals in its own words.\n\n"
          "Geometry of a pair, observer point o and source point s, both below the ground (hypot, sqrt and\n"
          "atan2 as the C library rounds them): dx, dy = o_x - s_x, o_y - s_y, rho = hypot(dx, dy),\n"
          "hh = (ground_z - o_z) + (ground_z - s_z) (the observer's depth under the source's mirror image in\n"
          "the surface), R1 = sqrt(hh**2 + rho**2), raw angle atan2(hh, rho), theta = th_min when the raw\n"
          "angle is below th_min, else min(pi/2, raw angle); g = exp(-j*(k_p*rho + k_m*hh))/R1.\n"
          "Regions: region = 4*zone + band with R1c = min(R1, r1_max); zone 0 if R1c <= r_break, 1 if\n"
          "R1c <= r_near, else 2; band 3 if theta > th_split, else 2 if theta >= th_band_hi, else 1 if\n"
          "theta >= th_band_lo_hi, else 0.  A pair on a boundary: theta = th_band_lo_hi is in band 1,\n"
          "theta = th_band_hi and theta = th_split in band 2, R1c = r_break in zone 0, R1c = r_near in\n"
          "zone 1.\n" VANTRICS_DOC_PROJ_LOOKUP VANTRICS_DOC_PROJ_FIELD VANTRICS_DOC_PARAMETERS QN_DOC_POINT_SETS(
              "obs", "t_obs", "src", "t_src", "M", "S", "observer points o below the ground",
              "source points s below the ground")
          "ground_z : float\n"
          "    height of the ground surface, L.\n"
          "k_p : float\n"
          "    real free-space wavenumber, rad/L, of the horizontal leg of the phase.\n"
          "k_m : complex\n"
          "    wavenumber of the ground, rad/L, Im k_m <= 0, of the vertical leg, used unchanged.\n"
          "th_min : float\n"
          "    lower clamp of theta for the lookup, rad, finite.\n"
          "th_band_lo_hi : float\n"
          "    theta boundary between bands 0 and 1, rad (band 1 from it on), finite.\n"
          "th_band_hi : float\n"
          "    theta boundary between bands 1 and 2, rad (band 2 from it on), finite.\n"
          "r1_max : float\n"
          "    largest tabulated R1 (distance to the source's image through the two depths), L, finite and\n"
          "    >= 0; beyond it the tables are read at r1_max and g still uses the true R1.\n"
          "r_break : float\n"
          "    R1 boundary of zone 0 (regions 0 to 3: R1c <= r_break), L, finite.\n"
          "th_split : float\n"
          "    theta boundary between bands 2 and 3, rad (band 3 above it), finite.\n"
          "r_near : float\n"
          "    R1 boundary between zone 1 (regions 4 to 7: R1c <= r_near) and zone 2 (8 to 11), L, finite.\n"
          "reg_r0 : float64, (12,)\n"
          "    R1 origin of each region's grid, L, finite, with every R1 query (0 .. r1_max) within 2**52\n"
          "    steps reg_dr of it.\n"
          "reg_dr : float64, (12,)\n"
          "    R1 step of each region's grid, L, finite and nonzero (negative: nodes in decreasing R1), with a\n"
          "    finite reciprocal.\n"
          "reg_th0 : float64, (12,)\n"
          "    theta origin of each region's grid, rad, finite, with every theta query (the clamped theta, in\n"
          "    [max(th_min, -pi/2), pi/2], or th_min above pi/2) within 2**52 steps reg_dth of it.\n"
          "reg_dth : float64, (12,)\n"
          "    theta step of each region's grid, rad, finite and nonzero, with a finite reciprocal.  Entries\n"
          "    past the twelfth of the four per-region arrays are not read.  A smaller step, or an origin\n"
          "    farther from the queries, would read every pair at an end stencil whose cubic weights carry\n"
          "    nothing of the table or overflow (noise or NaN at every pair).\n"
          "reg_vals : list of twelve complex128, (4, n_r, n_th) each\n"
          "    region 4*zone + band, n_r and n_th at least 4; planes IrhoV, IzV, IrhoH, IphiH (see Lookup).\n"
              VANTRICS_DOC_RETURNS
          "(table, max_r1, min_theta, max_theta) : tuple\n"
          "    table, complex128 (M, S): element (m, n) is the value of the pair (obs[m], t_obs[m]; src[n],\n"
          "    t_src[n]) by the formula above, in the tables' unit per L, depending on that pair's inputs\n"
          "    alone; then three floats, the largest R1 (L) and the smallest and largest raw angle (rad) over\n"
          "    all pairs, before any clamping (a NaN pair leaves them unchanged).\n" VANTRICS_DOC_RAISES
              VANTRICS_DOC_RAISES_RANK
          "RuntimeError\n"
          "    when the shapes disagree: \"obs/src/tangent arrays must have shape (*, 3)\", \"points and\n"
          "    tangents must have matching length\"; when the grid is refused: \"the below/below grid is twelve\n"
          "    regions (3 R1 zones x 4 theta bands) ...\" (another table count), \"region values must have\n"
          "    shape (4, n_r, n_th)\", \"reg_r0, reg_dr, reg_th0 and reg_dth need one entry per region table\",\n"
          "    \"region tables need at least 4 x 4 points for the cubic stencil\".\n"
          "ValueError\n"
          "    after those, for a grid parameter that would silently read the wrong table or stencil:\n"
          "    \"r1_max must be finite and non-negative\", \"r_break must be finite\", \"th_split must be\n"
          "    finite\", \"r_near must be finite\", \"reg_r0 must be finite for every region table\", \"reg_dr\n"
          "    must be finite and nonzero for every region table\", \"reg_th0 must be finite for every region\n"
          "    table\", \"reg_dth must be finite and nonzero for every region table\", then \"th_min must be\n"
          "    finite\", \"th_band_lo_hi must be finite\", \"th_band_hi must be finite\", then \"reg_dr must\n"
          "    have a finite reciprocal for every region table\", \"reg_dth must have a finite reciprocal for\n"
          "    every region table\", \"reg_r0 and reg_dr must put every R1 query within 2**52 steps of each\n"
          "    region table's origin\", \"reg_th0 and reg_dth must put every theta query within 2**52 steps\n"
          "    of each region table's origin\", then for the phase factor \"ground_z must be finite\", \"k_p\n"
          "    must be finite and non-negative\", \"k_m must be finite with Im k_m <= 0\".\n"
              QN_DOC_NOT_CANCELLABLE_PARALLEL);
    // swap defaults to false, the above-to-below orientation.
    m.def("transmitted_integrand_six", &transmitted_integrand_six, py::arg("lam"), py::arg("rho"), py::arg("z"),
          py::arg("zp"), py::arg("k_p"), py::arg("k_m"), py::arg("swap") = false,
          "The six transmitted lambda-integrands pointwise at complex lam (1-D), stacked (n, 6) in the order\n"
          "of transmitted_six_integrals_batch, whose integrals they are.  Not on any production path: it\n"
          "lets a caller compare single integrand values with an integrand of its own at chosen lam, which\n"
          "an integrated comparison cannot resolve (index 1 holds lam**2, not gamma**2 + k**2; index 4\n"
          "differs from index 0 by d_zp in place of d_z)."
          VANTRICS_DOC_PARAMETERS
          "lam : complex128, (n,)\n"
          "    spectral points lambda, rad/m.\n"
          "rho : float\n"
          "    horizontal distance between the two points, m.\n"
          "z : float\n"
          "    field point: its height above the interface, used with its sign (swap: |z| is its depth), m.\n"
          "zp : float\n"
          "    source: |zp| is its depth below the interface (swap: its height), m.\n" QN_DOC_WAVENUMBERS
          "swap : bool, default False\n"
          "    the above-to-below twin: field point below, source above.\n" VANTRICS_DOC_RETURNS
          "complex128, (n, 6)\n"
          "    row i: the six integrands at lam[i],\n" QN_DOC_TRANSMITTED_INTEGRAND VANTRICS_DOC_RAISES
          "RuntimeError\n"
          "    when lam is not one-dimensional (\"lam must be 1-D\").\n" VANTRICS_DOC_NOGIL_SERIAL
              VANTRICS_DOC_NOT_CANCELLABLE);
    // The argument order matches transmitted_six_integrals_batch's signature.
    m.def("transmitted_six_integrals_batch", &transmitted_six_integrals_batch, py::arg("k_p"), py::arg("k_m"),
          py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("swap"), py::arg("rtol_fine"), py::arg("depth"),
          py::arg("detour"), py::arg("gx"), py::arg("gw"), py::arg("selfconv"), py::arg("rtol_coarse"),
          py::arg("depth_coarse"), py::arg("detour_coarse"), py::arg("gxc"), py::arg("gwc"), py::arg("max_panels"),
          "The six transmitted lambda-integrals at each (rho[i], z[i], zp[i]) (one point above the interface,\n"
          "one below), the integrals of transmitted_integrand_six, on the shared adaptive contour engine,\n"
          "OpenMP across nodes with the interpreter lock released.  k_p is the free-space wavenumber (real)\n"
          "and k_m the in-medium one (complex, Im <= 0), both derived by the caller so that the branch\n"
          "choice stays with the caller.  swap builds the above-to-below counterpart (the reciprocity check,\n"
          "not the production path).  The tail's decay length is |zp| + |z|.  selfconv additionally runs the\n"
          "coarse machine and reports the componentwise relative spread.  Returns (values (n, 6),\n"
          "tail_panels, head_panels, converged, accelerated, selfconv), selfconv -1.0 where the coarse\n"
          "machine was not run (NaN where no component had a defined spread).  converged is a contract, not\n"
          "decoration: a truncated transmitted tail was measured 4.5e+3 relative wrong, so a caller must\n"
          "tally it.\n"
          "converged means the node's values meet rtol_fine relative to its largest component (see\n"
          "Returns); ValueError for rtol_fine or rtol_coarse not finite and positive, k_p not finite and\n"
          "non-negative, k_m not finite or Im k_m > 0, or a node with rho\n"
          "below zero."
          VANTRICS_DOC_PARAMETERS QN_DOC_WAVENUMBERS
          "rho : float64, (n,)\n"
          "    horizontal distance of each node, m, >= 0.\n"
          "z : float64, (n,)\n"
          "    field point of each node: its height above the interface, used with its sign (swap: |z| is\n"
          "    its depth), m.\n"
          "zp : float64, (n,)\n"
          "    source of each node: |zp| is its depth below the interface (swap: its height), m.\n"
          "swap : bool\n"
          "    the above-to-below twin at every node: field point below, source above.\n"
              QN_DOC_BATCH_PARAMS VANTRICS_DOC_RETURNS
          "(values, tail_panels, head_panels, converged, accelerated, selfconv) : tuple\n"
          "    values, complex128 (n, 6): row i, the integrals over lam from 0 to infinity of the six\n"
          "    integrands of transmitted_integrand_six at node i,\n" QN_DOC_TRANSMITTED_INTEGRAND
              QN_DOC_BATCH_RETURNS
              QN_DOC_BATCH_RAISES("rho, z and zp must have the same length", "rho must be non-negative at every node")
                  QN_DOC_ENGINE_BOUNDED QN_DOC_NOT_CANCELLABLE_PARALLEL);
    // The docstring lists the axis refusals in the order the function checks them.
    m.def("transmitted_field_proj_batch", &transmitted_field_proj_batch, py::arg("above"), py::arg("t_above"),
          py::arg("below"), py::arg("t_below"), py::arg("ground_z"), py::arg("k_p"), py::arg("k_m"),
          py::arg("transposed"), py::arg("lnr0"), py::arg("dlnr"), py::arg("th0"), py::arg("dth"), py::arg("lnz0"),
          py::arg("dlnz"), py::arg("r_max"), py::arg("grid_vals"),
          "Interpolated and projected transmitted pair table between points above the interface and points\n"
          "below it, the transmitted counterpart of remainder_field_proj_batch and\n"
          "remainder_field_proj_batch_below: one kernel for both directions of travel.  The geometry is\n"
          "always in role order (above, below); transposed makes the below point the observer and swaps\n"
          "T_rho^V with T_z^H, which is the whole content of the reciprocity transpose; the caller transposes\n"
          "the (A, B) table into its own (observer, source) order when the observer is the below point.  The\n"
          "grid arrives as one (n_zp, 5, n_r, n_th) table of TrhoV, TzV, TrhoH, TphiH, TzH plus its three\n"
          "axis origins and steps, a single uniform (ln R, theta) lattice over a log|z'| ladder (n_zp = 1: no\n"
          "depth dependence), not the region model of the remainder grids; r_max only sets the\n"
          "vertical-alignment threshold r_max * 1e-12.  Returns ((A, B) complex, min R, max R, min theta,\n"
          "max theta, min |z'|, max |z'|), the raw query extremes, so that the caller can raise its own four\n"
          "refusals in its own words.\n\n"
          "Geometry of a pair, above point a and below point b (hypot and atan2 as the C library rounds\n"
          "them): z = a_z - ground_z, depth = ground_z - b_z (|z'|), dx, dy = a_x - b_x, a_y - b_y (from the\n"
          "below point towards the above point, in both directions of travel), rho = hypot(dx, dy),\n"
          "R = hypot(rho, z), theta = atan2(z, rho), rr = sqrt(rho**2 + (z + depth)**2),\n"
          "g = exp(-j*(k_m*depth + k_p*rr))/rr.\n"
          "Lookup: no regions; fr = (ln(max(R, 1e-300)) - lnr0)/dlnr, ft = (min(pi/2, max(0, theta)) -\n"
          "th0)/dth and, with n_zp > 1, fz = (ln(max(depth, 1e-300)) - lnz0)/dlnz; on each axis the stencil\n"
          "start i0 = floor(f) - 1 clamped to [0, n - 4] and the cubic Lagrange weights of the nodes\n"
          "0, 1, 2, 3 at f - i0 (the end stencils extrapolate outside the lattice); surface s is\n"
          "sum_k wz[k] sum_i wr[i] sum_j wt[j] grid_vals[k0 + k, s, i0 + i, j0 + j] (with n_zp = 1 only\n"
          "rung 0, weight 1).  TrhoV, TzV, TrhoH, TphiH, TzH are surfaces 0 .. 4, with 0 and 4 swapped when\n"
          "transposed.\n"
          "Field: dh = (dx, dy)/rho, or (1, 0) when rho <= r_max*1e-12, and ph = (-dh_y, dh_x) its normal;\n"
          "the source tangent t_s (t_below, or t_above when transposed, as given) enters as cph = t_s . dh,\n"
          "sph = -t_s . ph and pz = t_s_z; then\n"
          "    e_rho = g*(cph*TrhoH + pz*TrhoV), e_z = g*(cph*TzH + pz*TzV), e_phi = g*sph*TphiH,\n"
          "    value = (t_o . dh)*e_rho + (t_o . ph)*e_phi + t_o_z*e_z,\n"
          "t_o the observer tangent (t_above, or t_below when transposed), as given.  Units: lengths in any\n"
          "one unit L, wavenumbers in rad/L; the value has the grid's unit divided by L (the 1/rr of g)."
          VANTRICS_DOC_PARAMETERS QN_DOC_POINT_SETS(
              "above", "t_above", "below", "t_below", "A", "B", "points above the interface",
              "points below the interface")
          "ground_z : float\n"
          "    height of the interface, L.\n" QN_DOC_WAVENUMBERS_PER("L")
          "transposed : bool\n"
          "    false: the above point observes the below point's source; true: the below point observes.\n"
          "lnr0 : float\n"
          "    ln R of the first R node (R in L), finite, with every ln R query (ln 1e-300 .. ln DBL_MAX)\n"
          "    within 2**52 steps dlnr of it.\n"
          "dlnr : float\n"
          "    step in ln R, finite and nonzero, with a finite reciprocal.\n"
          "th0 : float\n"
          "    theta of the first theta node, rad, finite; queries are clamped to [0, pi/2], all within\n"
          "    2**52 steps dth of it.\n"
          "dth : float\n"
          "    step in theta, rad, finite and nonzero, with a finite reciprocal.\n"
          "lnz0 : float\n"
          "    ln|z'| of the first depth node (|z'| in L), finite, with every ln|z'| query (ln 1e-300 ..\n"
          "    ln DBL_MAX) within 2**52 steps dlnz of it; not read when n_zp = 1.\n"
          "dlnz : float\n"
          "    step in ln|z'|, finite and nonzero, with a finite reciprocal; not read when n_zp = 1.  A\n"
          "    smaller step, or an origin farther from the queries, would read every pair at an end stencil\n"
          "    whose cubic weights carry nothing of the table or overflow (noise or NaN at every pair).\n"
          "r_max : float\n"
          "    the grid's largest R, L, finite and >= 0; only sets the vertical-alignment threshold\n"
          "    r_max*1e-12.\n"
          "grid_vals : complex128, (n_zp, 5, n_r, n_th)\n"
          "    surfaces TrhoV, TzV, TrhoH, TphiH, TzH at depth node k (ln|z'| = lnz0 + k*dlnz), ln R node i\n"
          "    (lnr0 + i*dlnr), theta node j (th0 + j*dth), with the factor g divided out; n_r, n_th >= 4,\n"
          "    n_zp = 1 or >= 4.\n"
              VANTRICS_DOC_RETURNS
          "(table, min_R, max_R, min_theta, max_theta, min_zp, max_zp) : tuple\n"
          "    table, complex128 (A, B): [a, b] belongs to above point a and below point b whatever\n"
          "    transposed says, by the formula above; then six floats, the raw query extremes of R and |z'|\n"
          "    (L) and theta (rad), before the floors and the clamp (a NaN pair leaves them unchanged).\n"
              VANTRICS_DOC_RAISES VANTRICS_DOC_RAISES_RANK
          "RuntimeError\n"
          "    when the shapes disagree: \"point/tangent arrays must have shape (*, 3)\", \"points and tangents\n"
          "    must have matching length\", \"the transmitted grid must have five surfaces per rung\", \"the\n"
          "    transmitted grid is too small for a cubic\".\n"
          "ValueError\n"
          "    after those, for an axis that would read every query at an end stencil: \"lnr0 must be\n"
          "    finite\", \"dlnr must be finite and nonzero\", \"th0 must be finite\", \"dth must be finite and\n"
          "    nonzero\", \"lnz0 must be finite\", \"dlnz must be finite and nonzero\" (those two only with\n"
          "    n_zp > 1), \"r_max must be finite and non-negative\", then \"dlnr must have a finite\n"
          "    reciprocal\", \"dth must have a finite reciprocal\", \"dlnz must have a finite reciprocal\",\n"
          "    \"lnr0 and dlnr must put every ln R query within 2**52 steps of the origin\", \"th0 and dth must\n"
          "    put every theta query within 2**52 steps of the origin\", \"lnz0 and dlnz must put every\n"
          "    ln|z'| query within 2**52 steps of the origin\" (the dlnz and lnz0 ones only with n_zp > 1),\n"
          "    then for the phase factor \"ground_z must be finite\", \"k_p must be finite and\n"
          "    non-negative\", \"k_m must be finite with Im k_m <= 0\".\n" QN_DOC_NOT_CANCELLABLE_PARALLEL);
#undef QN_DOC_POINT_SETS
#undef QN_DOC_WAVENUMBERS
#undef QN_DOC_WAVENUMBERS_PER
#undef QN_DOC_TRANSMITTED_INTEGRAND
#undef QN_DOC_NOT_CANCELLABLE_PARALLEL
#undef QN_DOC_RUN
#undef QN_DOC_MAX_PANELS
#undef QN_DOC_HEALTH
#undef QN_DOC_CONVERGED
#undef QN_DOC_ACCEL
#undef QN_DOC_ENGINE_BOUNDED
#undef QN_DOC_RULE_RAISES
#undef QN_DOC_BATCH_PARAMS
#undef QN_DOC_BATCH_RETURNS
#undef QN_DOC_BATCH_RAISES
}
