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
    m.doc() =
        "Compute kernels of a thin-wire method-of-moments solver: moment integrals, impedance blocks, field\n"
        "tensors and Sommerfeld integrals for wires in free space, above a perfectly conducting or a lossy\n"
        "ground, buried, or crossing the air/ground interface.  It is a kernel layer: the calling package\n"
        "builds the geometry, the basis tables, the Gauss rules and the ground tables and solves the\n"
        "system; each function takes NumPy arrays and scalars (SI units unless its docstring says otherwise,\n"
        "time convention exp(+j*omega*t)) and returns arrays.\n"
        "\n"
        "Threads: the parallel kernels run on the OpenMP runtime's threads, as many as OMP_NUM_THREADS asks\n"
        "(the runtime's default otherwise), with results that do not depend on the count.  Each docstring\n"
        "says whether the function releases the interpreter lock while it computes.\n"
        "\n"
        "Cancelling: a function with a cancel_flag argument takes the address of a caller-owned int32 and\n"
        "polls it; set it nonzero from another thread and the call stops with VantricAborted.  Make the flag\n"
        "with NumPy, keep the array alive for the whole call, and pass its ctypes.data:\n"
        "\n"
        "    flag = numpy.zeros(1, dtype=numpy.int32)\n"
        "    worker = threading.Thread(target=lambda: _vantrics.razor_seg_moments(\n"
        "        ..., cancel_flag=flag.ctypes.data))\n"
        "    worker.start()\n"
        "    flag[0] = 1    # a call still running in the worker raises VantricAborted\n"
        "\n"
        "0, the default, means no flag.  Any other integer is taken as an address: a wrong one crashes the\n"
        "process.  somm_six_integrals_batch keeps the interpreter lock, so no Python thread can set its flag\n"
        "while it runs.";
    // Created once per process; the translator is put in front of the
    // binding layer's list at every run of the body.
    auto& aborted = py::register_exception<AbortedError>(m, "VantricAborted", PyExc_Exception);
    aborted.attr("__doc__") =
        "Raised by a cancellable function when it finds its cancel flag set during the call, with the\n"
        "message \"vantric solve aborted\".  New result arrays are dropped; a caller-owned destination\n"
        "(out, Z) keeps the updates of the work items that had finished.";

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
