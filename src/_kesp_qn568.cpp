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

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace qn568 {

using cd = qn_contour::cd;
using darr = py::array_t<double, py::array::c_style | py::array::forcecast>;
using zarr = py::array_t<cd, py::array::c_style | py::array::forcecast>;

// ===========================================================================
// Contour engine: shared checks, test integrands and entries.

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

// ===========================================================================
// Buried and transmitted ground.

}  // namespace qn568

// ===========================================================================
// Registration.

void register_qn568(py::module_& m) {
    using namespace qn568;

    m.def("bessel_j0_j1x_complex", &bessel_j0_j1x_complex, py::arg("x"),
          "(J0(x), J1(x)/x) at complex x, the twin of the package's own Python Bessel routine with the same\n"
          "|x| < 1e-6 series switch: the ascending series below |x| = 8, Miller's normalised downward\n"
          "recurrence up to |x| = 25 and the Hankel P/Q asymptotics above.  Takes a 1-D complex array and\n"
          "returns two complex128 arrays of the same length.");
    m.def("contour_engine_sommerfeld_identity", &contour_engine_sommerfeld_identity, py::arg("rho"), py::arg("h"),
          py::arg("k_p"), py::arg("k_m"), py::arg("use_k_m"), py::arg("rtol"), py::arg("depth"), py::arg("detour"),
          py::arg("gx"), py::arg("gw"), py::arg("max_panels"),
          "Test instantiation of the shared adaptive contour engine with one component on the\n"
          "Sommerfeld-identity integrand J0(lam*rho) * exp(-gamma*h) * lam/gamma, gamma = sqrt(lam^2 - k^2),\n"
          "whose contour integral is exactly exp(-j*k*R)/R with R = sqrt(rho^2 + h^2).  use_k_m selects the\n"
          "wavenumber the integrand is built on (k_m, or k_p when false), while the head's end a and its\n"
          "branch-point marks always come from the (k_p, k_m) pair, as the package's Python engine computes\n"
          "them.  Returns (value, head_panels, tail_panels, converged, accel).");
    m.def("contour_engine_synth6", &contour_engine_synth6, py::arg("rho"), py::arg("h"), py::arg("k_p"),
          py::arg("k_m"), py::arg("rtol"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          py::arg("max_panels"),
          "Test instantiation of the shared adaptive contour engine with six components on a synthetic vector\n"
          "integrand that has a Python twin in the package's tests, so that the Python engine and this one can\n"
          "be run on the same mathematics and compared.  Returns (values (6,), head_panels, tail_panels,\n"
          "converged, accel), the same five things the package's Python contour driver returns.");
}
