// Test-only extension: the Sommerfeld Bessel and Hankel routines, which have
// no entry of their own in _vantrics, built from the module's own header with
// the module's flags.
#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include "_somm_bessel_inline.h"

namespace py = pybind11;
using somm::cd;

PYBIND11_MODULE(somm_probe, m) {
    m.def("j01_series", [](cd z) {
        cd a, b;
        somm::j01_series(z, a, b);
        return py::make_tuple(a, b);
    });
    m.def("jy01_series", [](cd z) {
        cd a, b, c, d;
        somm::jy01_series(z, a, b, c, d);
        return py::make_tuple(a, b, c, d);
    });
    m.def("hankel_asym_sums", [](cd z, bool want_plus) {
        cd a, b, c, d;
        somm::hankel_asym_sums(z, want_plus, a, b, c, d);
        return py::make_tuple(a, b, c, d);
    });
    m.def("bessel_j0_j1x", [](cd x) {
        cd a, b;
        somm::bessel_j0_j1x(x, a, b);
        return py::make_tuple(a, b);
    });
    m.def("hankel2_half", [](cd x) {
        cd a, b;
        somm::hankel2_half(x, a, b);
        return py::make_tuple(a, b);
    });
}
