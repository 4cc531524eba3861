// Test-only extension: Wynn's epsilon algorithm of the contour engine, which
// has no entry of its own in _vantrics, built from the module's own header
// with the module's flags.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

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

}  // namespace

PYBIND11_MODULE(contour_probe, m) {
    m.def("wynn_epsilon1", &wynn<1>);
    m.def("wynn_epsilon6", &wynn<6>);
}
