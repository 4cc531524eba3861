// Test-only extension: Wynn's epsilon algorithm and the lane form of the Bessel
// pair of the contour engine, which have no entry of their own in _vantrics, built from the module's own header
// with the module's flags.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <stdexcept>

#include "_contour_engine_inline.h"

namespace py = pybind11;
using qn_contour::cd;

namespace {

// s: (n, NC) partial sums, oldest first, 1 <= n <= QN_TAIL_KEEP.
template <int NC>
py::array_t<cd> wynn(const py::array_t<cd, py::array::c_style | py::array::forcecast>& s) {
    if (s.ndim() != 2 || s.shape(1) != NC || s.shape(0) < 1 || s.shape(0) > qn_contour::QN_TAIL_KEEP)
        throw std::runtime_error("partial sums must be (n, NC), 1 <= n <= 41");
    py::array_t<cd> best(NC);
    qn_contour::wynn_epsilon<NC>(s.data(), static_cast<int>(s.shape(0)), best.mutable_data());
    return best;
}

// The Bessel pair on the engine's lanes, QN_LANES arguments at a time.
py::tuple bessel_lanes(const py::array_t<cd, py::array::c_style | py::array::forcecast>& x) {
    if (x.ndim() != 1) throw std::runtime_error("x must be 1-D");
    const py::ssize_t n = x.shape(0);
    py::array_t<cd> j0(n), j1x(n);
    const cd* xp = x.data();
    cd* p0 = j0.mutable_data();
    cd* p1 = j1x.mutable_data();
    constexpr int L = qn_contour::QN_LANES;
    for (py::ssize_t base = 0; base < n; base += L) {
        const int m = static_cast<int>(std::min<py::ssize_t>(L, n - base));
        double xr[L], xi[L], ar[L], ai[L], br[L], bi[L];
        for (int i = 0; i < m; ++i) {
            xr[i] = xp[base + i].real();
            xi[i] = xp[base + i].imag();
        }
        qn_contour::bessel_j0_j1x_lanes(xr, xi, m, ar, ai, br, bi);
        for (int i = 0; i < m; ++i) {
            p0[base + i] = cd(ar[i], ai[i]);
            p1[base + i] = cd(br[i], bi[i]);
        }
    }
    return py::make_tuple(j0, j1x);
}

}  // namespace

PYBIND11_MODULE(contour_probe, m) {
    m.def("wynn_epsilon1", &wynn<1>);
    m.def("wynn_epsilon6", &wynn<6>);
    m.def("bessel_lanes", &bessel_lanes);
}
