// Shared by every kernel family of _vantrics: the registration functions the
// module body calls, the vectorisable sine and cosine, the B-spline size
// limits, the cancellation exception, the small conventions every entry
// follows (cancel polling, the static split of a parallel loop), the barrier
// that keeps a product rounded as written, and the input array type.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <exception>

// 1. Family registration, called by the module body in this order.
void register_bspline(pybind11::module_& m);
void register_sinusoidal(pybind11::module_& m);
void register_somm(pybind11::module_& m);
void register_qn568(pybind11::module_& m);
void register_razor(pybind11::module_& m);

// 2. glibc only declares the SIMD variants of its math functions under
// -ffast-math.  Re-declaring them here lets `#pragma omp simd` loops call
// libmvec's unmasked four-lane AVX2 variants (_ZGVdN4v_cos, _ZGVdN4vv_atan2,
// ...); glibc has no masked variants, hence notinbranch.  Scalar code still
// calls libm.
extern "C" {
#pragma omp declare simd notinbranch
double cos(double) noexcept;
#pragma omp declare simd notinbranch
double sin(double) noexcept;
#pragma omp declare simd notinbranch
double exp(double) noexcept;
#pragma omp declare simd notinbranch
double log(double) noexcept;
#pragma omp declare simd notinbranch
double log1p(double) noexcept;
#pragma omp declare simd notinbranch
double expm1(double) noexcept;
#pragma omp declare simd notinbranch
double asinh(double) noexcept;
#pragma omp declare simd notinbranch
double sinh(double) noexcept;
#pragma omp declare simd notinbranch
double cosh(double) noexcept;
#pragma omp declare simd notinbranch
double atan2(double, double) noexcept;
#pragma omp declare simd notinbranch
double hypot(double, double) noexcept;
#pragma omp declare simd notinbranch
double pow(double, double) noexcept;
}

// 3. Size constants of the B-spline family.
constexpr size_t BSPLINE_QR_TILE = 64;
constexpr size_t BSPLINE_MAX_N_QP = SIZE_MAX;  // no cap on off-edge nodes
constexpr size_t BSPLINE_SAME_EDGE_MAX_N_QP = 8;

// 4. Thrown after a parallel region in which the caller's cancel flag was
// seen; translated to the Python exception VantricAborted.
struct AbortedError : public std::exception {
    const char* what() const noexcept override { return "vantric solve aborted"; }
};

// Cancel idiom.  A kernel declares
//     volatile const int32_t* tolvex_cancel = cancel_ptr(cancel_flag);
//     std::atomic<bool> tolvex_aborted{false};
// before its region, calls cancel_skip() first in every work item and
// throw_if_aborted() after the region.  The poll is one relaxed byte load
// and, while nothing is pending, one volatile 32-bit load: no fence, no
// read-modify-write.
inline volatile const int32_t* cancel_ptr(uintptr_t cancel_flag) {
    return reinterpret_cast<volatile const int32_t*>(cancel_flag);
}

inline bool cancel_skip(volatile const int32_t* tolvex_cancel,
                        std::atomic<bool>& tolvex_aborted) {
    if (tolvex_aborted.load(std::memory_order_relaxed)) return true;
    if (tolvex_cancel != nullptr && *tolvex_cancel != 0) {
        tolvex_aborted.store(true, std::memory_order_relaxed);
        return true;
    }
    return false;
}

inline void throw_if_aborted(const std::atomic<bool>& tolvex_aborted) {
    if (tolvex_aborted.load(std::memory_order_relaxed)) throw AbortedError();
}

// 5. A product that must round as written.  g++ 12's vectoriser turns an
// alternating subtract/add of products (a complex multiply, re/im stores)
// into vfmaddsub/vfmsubadd, fusing the product even under
// -ffp-contract=off.  Behind this barrier the product stays a rounded
// operand; the code still vectorises (vaddsubpd).
inline double rounded(double x) { return __builtin_assoc_barrier(x); }

// 6. Input arrays: C-contiguous, of the declared element type and aligned
// for it.  The binding's conversion passes on a C-contiguous array of the
// right type as it stands even when its data is not aligned (a view at byte
// offset 1), and reading that through T* is undefined; asking NumPy for an
// aligned array makes such an input arrive as an aligned copy.
template <class T>
using input_array = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast |
                                             pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_>;
using darr = input_array<double>;
using zarr = input_array<std::complex<double>>;
using iarr = input_array<int64_t>;

// 7. Docstring paragraphs that many Python functions repeat word for word.
// String-literal macros, so that a registration concatenates them with its
// own text at compile time.
#define VANTRICS_DOC_PARAMETERS "\n\nParameters\n----------\n"
#define VANTRICS_DOC_RETURNS "\nReturns\n-------\n"
#define VANTRICS_DOC_RAISES "\nRaises\n------\n"
#define VANTRICS_DOC_RAISES_RANK \
    "ValueError\n"               \
    "    when an array has the wrong number of dimensions\n" \
    "    (\"array has incorrect number of dimensions: ...\").\n"
#define VANTRICS_DOC_CANCEL_FLAG                                                                    \
    "cancel_flag : int, default 0\n"                                                                \
    "    address of a caller-owned int32 (e.g. a NumPy int32 array's ctypes.data), or 0 for none;\n" \
    "    set it nonzero from another thread to abort. Any other integer is an invalid address and\n"  \
    "    crashes the process.\n"
#define VANTRICS_DOC_RAISES_ABORTED \
    "VantricAborted\n"              \
    "    when the cancel flag is set during the call.\n"
// The remainder-grid projections (remainder_field_proj_batch, its fused
// B-spline block and the below-ground form): how a region table is read
// and how its four planes become the projected value.  Each entry states
// its own hh, theta clamp, phase factor g and region rule before these.
#define VANTRICS_DOC_PROJ_LOOKUP                                                                     \
    "Lookup: region r's table V (4, n_r, n_th) holds at element (s, i, j) plane s at\n"              \
    "R1 = reg_r0[r] + i*reg_dr[r], theta = reg_th0[r] + j*reg_dth[r]; with R1c = min(R1, r1_max),\n"  \
    "fr = (R1c - reg_r0[r])/reg_dr[r], ft = (theta - reg_th0[r])/reg_dth[r], i0 = floor(fr) - 1\n"    \
    "clamped to [0, n_r - 4] and j0 = floor(ft) - 1 clamped to [0, n_th - 4], plane s is\n"          \
    "sum_a sum_b wr[a] wt[b] V[s, i0 + a, j0 + b] (a, b = 0..3), wr and wt the cubic Lagrange\n"     \
    "weights of the nodes 0, 1, 2, 3 at fr - i0 and ft - j0 (outside the table the end stencil\n"     \
    "extrapolates).  This gives IrhoV, IzV, IrhoH, IphiH (s = 0 .. 3).\n"
#define VANTRICS_DOC_PROJ_FIELD                                                                      \
    "Field: the frame is the pair's plane of incidence, rho_hat = (dx, dy, 0)/rho (from the source\n" \
    "towards the observer), phi_hat = z_hat x rho_hat = (-dy, dx, 0)/rho and z_hat; when\n"          \
    "rho <= r1_max*1e-12 rho_hat is the source tangent's own horizontal direction.  The source\n"    \
    "tangent t_s (as given, not normalised) enters as A = t_s . rho_hat, B = -t_s . phi_hat and its\n" \
    "z component t_s_z (a t_s whose horizontal part h = hypot(t_s_x, t_s_y) is at most 1e-12 counts\n" \
    "as h along x).  Then\n"                                                                       \
    "    e_rho = g*(t_s_z*IrhoV + A*IrhoH), e_phi = g*B*IphiH, e_z = g*(t_s_z*IzV - A*IrhoV),\n"     \
    "    value = (t_o . rho_hat)*e_rho + (t_o . phi_hat)*e_phi + t_o_z*e_z,\n"                        \
    "t_o the observer tangent as given.  For instance IrhoV = 1 alone, t_o = z_hat, t_s = rho_hat\n" \
    "give -g; IphiH = 1 alone, t_o = t_s = phi_hat give -g.  Units: lengths in any one unit L\n"     \
    "(wavenumbers in rad/L); the value has the tables' unit divided by L (the 1/R1 of g).\n"
#define VANTRICS_DOC_NOGIL_PARALLEL \
    "\nReleases the interpreter lock while it computes; runs on the OpenMP runtime's threads."
#define VANTRICS_DOC_NOGIL_SERIAL \
    "\nReleases the interpreter lock while it computes; runs serially on the calling thread."
#define VANTRICS_DOC_CANCELLABLE "  Cancellable: see cancel_flag."
#define VANTRICS_DOC_NOT_CANCELLABLE "  Not cancellable."
// The Fresnel coefficients at the specular angle theta of a pair and the
// horizontal normal p of its plane of incidence, as the reflection-coefficient
// kernels form them from the offset d (observer from the image), indented as
// a formula block; the docstring defines d and cos(theta) before it.
#define VANTRICS_DOC_FRESNEL_COEFFS                                                              \
    "    root = sqrt(eps_t - sin^2(theta))          (principal branch, Re root >= 0)\n"         \
    "    rho_v = (eps_t cos(theta) - root) / (eps_t cos(theta) + root)\n"                       \
    "    rho_h = (cos(theta) - root) / (cos(theta) + root)\n"                                   \
    "    p = (-d_y, d_x, 0) / hypot(d_x, d_y), or (1, 0, 0) when hypot(d_x, d_y) <= 1e-30\n"

// Appended to an index-table parameter: the binding casts without a word.
#define VANTRICS_DOC_INDEX_CAST                                                                   \
    "    An index table: another element type is cast to int64 without a warning, floats truncated\n" \
    "    toward zero (2.9 reads as 2, -0.5 as 0).\n"
