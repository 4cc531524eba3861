// Entry point and module body of _vantrics.
//
// PYBIND11_MODULE supplies the interpreter-version check, the multi-phase
// module definition with its cached create slot and the exec-slot guard that
// returns at once for a module already completed under the same spec name.
// The body creates VantricAborted and then lets each kernel family register
// itself, in a fixed order.
//
// The exported PyInit__vantrics runs the same version check and then refuses
// a sub-interpreter before the binding library's entry is reached: on
// CPython 3.11 that library readies its state by taking the interpreter lock
// through PyGILState_Ensure, which in a sub-interpreter waits for the lock
// its own thread already holds, so the import would never return.
#include "_kesp_common.h"

#include <cstring>

namespace py = pybind11;

// The binding library's entry point, under a name of its own (the version
// script keeps it local).
#define PyInit__vantrics pybind11_entry__vantrics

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

#undef PyInit__vantrics

extern "C" PYBIND11_EXPORT PyObject* PyInit__vantrics() {
    PYBIND11_CHECK_PYTHON_VERSION
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "_vantrics cannot be imported in a sub-interpreter: on Python 3.11 its binding library "
                        "(pybind11) takes the interpreter lock through PyGILState_Ensure, which deadlocks "
                        "there; import it in the main interpreter");
        return nullptr;
    }
    return pybind11_entry__vantrics();
}
