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
        "ground, buried, or crossing the air/ground interface.  It is a kernel layer: the caller (a solver\n"
        "written on top of it) builds the geometry, the basis tables, the Gauss rules and the ground tables\n"
        "and solves the system; each function takes NumPy arrays and scalars (SI units unless its docstring\n"
        "says otherwise, time convention exp(+j*omega*t)) and returns arrays.\n"
        "\n"
        "Threads: the parallel kernels run on the OpenMP runtime's threads, as many as OMP_NUM_THREADS asks\n"
        "(read when the module is first imported; by default, every CPU the process may run on), with results\n"
        "that do not depend on the count.  At run time threadpoolctl (a separate install) limits the count,\n"
        "e.g. with threadpoolctl.threadpool_limits(2, user_api=\"openmp\"): ...  On a busy machine use no more\n"
        "threads than free cores: a call ends when its last thread does, and a thread sharing its core with\n"
        "another process keeps it waiting for a time slice (measured on 8 cores with two processes spinning\n"
        "on two of them: one segment pair of seg_seg_full_moments_bspline 12 ms on the default eight\n"
        "threads, against 6 us on six threads or on eight idle cores; a 128 x 128 block 8 to 12 ms, against\n"
        "0.58 ms on six threads and 0.44 ms on eight idle cores).  In a multiprocessing sweep give each\n"
        "process one thread (OMP_NUM_THREADS=1 in the workers' environment); for many small calls where the\n"
        "free cores are not known, OMP_WAIT_POLICY=passive (set before the import) bounds the wait, at a\n"
        "cost of its own (about 90 us for one pair, 0.95 ms for the block with two cores busy).  Eight\n"
        "functions run serially on the calling thread; the closing paragraph of each docstring says whether\n"
        "the function runs serially or on the runtime's threads and whether it releases the interpreter lock\n"
        "while it computes.\n"
        "With multiprocessing, use the spawn or forkserver start method: after the parent has run a kernel on\n"
        "several threads, a child made by fork hangs in its first kernel call (a limit of the OpenMP\n"
        "runtime).  Ctrl-C (KeyboardInterrupt) takes effect only when a call returns: to stop a long call,\n"
        "use its cancel flag.\n"
        "\n"
        "Cancelling: a function with a cancel_flag argument takes the address of a caller-owned int32 and\n"
        "polls it; set it nonzero from another thread and the call stops with VantricAborted, raised in\n"
        "the thread that made the call.  Make the flag with NumPy, keep the array alive for the whole\n"
        "call, and pass its ctypes.data.  Here a timer thread sets it after `seconds` (args stands for\n"
        "the call's other arguments):\n"
        "\n"
        "    flag = numpy.zeros(1, dtype=numpy.int32)\n"
        "    timer = threading.Timer(seconds, flag.__setitem__, (0, 1))\n"
        "    timer.start()\n"
        "    try:\n"
        "        M0, M1 = _vantrics.razor_seg_moments(*args, cancel_flag=flag.ctypes.data)\n"
        "    except _vantrics.VantricAborted:\n"
        "        M0 = M1 = None    # stopped early: no result\n"
        "    finally:\n"
        "        timer.cancel()\n"
        "\n"
        "To cancel from a user interface instead, run the call in a concurrent.futures executor and set\n"
        "flag[0] = 1 from the interface's thread: future.result() then raises VantricAborted.  0, the\n"
        "default, means no flag.  Any other integer is taken as an address: a wrong one crashes the\n"
        "process.  somm_six_integrals_batch keeps the interpreter lock, so no Python thread can set its\n"
        "flag while it runs.\n"
        "\n"
        "Attributes (announcements for a caller; no kernel reads them):\n"
        "\n"
        "    __version__                 version of the distribution 'vantrics' the module was built from\n"
        "    VantricAborted              the exception of a cancelled call (message \"vantric solve aborted\")\n"
        "    BSPLINE_MAX_N_QP            2**64 - 1, the largest size_t: the off-edge B-spline kernels put no\n"
        "                                cap on the Gauss nodes per segment\n"
        "    BSPLINE_SAME_EDGE_MAX_N_QP  8: the most Gauss nodes per segment that the same-edge remainder\n"
        "                                entries (seg_seg_reg_moments_bspline_swept*) take; more are refused\n"
        "\n"
        "  Ten capability flags, each True: the functions named are present and behave as their docstrings\n"
        "  say.  The number in a name is a fixed label of that capability, not a version or a count.\n"
        "\n"
        "    ek_ira_per_pair             sinusoidal_field_tensor_ek(_refl) order the extended kernel's two\n"
        "                                radii per pair inside the kernel\n"
        "    razor_fill_742              razor_seg_moments\n"
        "    razor_cplx_796              razor_seg_moments_cplx\n"
        "    razor_assemble_780          razor_assemble_t1\n"
        "    razor_weighted_744          razor_assemble_t1_weighted\n"
        "    contour_engine_568          bessel_j0_j1x_complex, contour_engine_sommerfeld_identity,\n"
        "                                contour_engine_synth6\n"
        "    below_fills_568             below_six_integrals_batch, remainder_field_proj_batch_below\n"
        "    transmitted_fills_568       transmitted_integrand_six, transmitted_six_integrals_batch,\n"
        "                                transmitted_field_proj_batch\n"
        "    plan_extents_914            pair_extents_below\n"
        "    field_galerkin_914          assemble_field_galerkin";
    // One source of truth: CMake reads the version from pyproject.toml.
    m.attr("__version__") = VANTRICS_VERSION;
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
