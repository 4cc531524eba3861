// Entry point and module body of _vantrics.
//
// PYBIND11_MODULE supplies the interpreter-version check, the multi-phase
// module definition with its cached create slot and the exec-slot guard that
// returns at once for a module already completed under the same spec name.
// The body creates VantricAborted and then lets each kernel family register
// itself, in a fixed order.
#include "_kesp_common.h"

namespace py = pybind11;

PYBIND11_MODULE(_vantrics, m) {
    // Created once per process; the translator is put in front of the
    // binding layer's list at every run of the body.
    py::register_exception<AbortedError>(m, "VantricAborted", PyExc_Exception);

    register_bspline(m);
    register_sinusoidal(m);
    register_somm(m);
    register_qn568(m);
    register_razor(m);
}
