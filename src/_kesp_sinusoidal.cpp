// Sinusoidal-basis family: fields of the three-term current (1, sin ks,
// cos ks) on straight source segments.
//
// Inputs: observer points with unit tangents, source centres, tangents and
// lengths, a real wavenumber k, the medium's wave impedance and a
// Gauss-Legendre rule on [-1, 1]; the reflection variants also take per-pair
// Fresnel geometry tables and the ground permittivity, the extended-kernel
// variants per-source radii and end gating codes (tensors) or coaxial group
// labels and a delta rule (far fill).
// Outputs: three complex (M, N) field tensors, or three (nnz, N) Galerkin
// sums of those fields against sparse test weights, optionally folded into
// caller arrays.
// Method: every sine and cosine of an observer row comes from one four-lane
// cosine pass and one four-lane sine pass over a buffer of phases (half
// angles where a difference would cancel); the sine and cosine terms are
// exact end-point closed forms; the constant term is the exact integral of
// 1/R plus the rule applied to (e^{-jkR} - 1)/R.
// Accuracy: closed forms to rounding (about 1e-14 relative); the constant
// term to the accuracy of the caller's rule on a smooth integrand.  The
// radial distance is regularised by the wire radius, so every pair with a
// positive radius is finite.
#include "_kesp_common.h"
#include "_stable_inline.h"

#include <pybind11/complex.h>
#include <pybind11/numpy.h>

#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

using cplx = std::complex<double>;
using i8arr = input_array<int8_t>;

namespace {

constexpr double FOUR_PI = 12.566370614359172;

// ---------------------------------------------------------------------------
// Sizes and per-thread scratch.

// Products and sums of array sizes; a result that does not fit cannot be
// allocated, so it is reported like any other allocation failure.
size_t mul_sz(size_t a, size_t b) {
    if (a != 0 && b > std::numeric_limits<size_t>::max() / a) throw std::bad_alloc();
    return a * b;
}

size_t add_sz(size_t a, size_t b) {
    if (b > std::numeric_limits<size_t>::max() - a) throw std::bad_alloc();
    return a + b;
}

// Sub-arrays start on 64-byte boundaries, so the vector passes of a row see
// the same alignment (and so the same vector/scalar split) in every thread.
constexpr size_t ALIGN_DOUBLES = 8;

size_t padded(size_t n) {
    return mul_sz((add_sz(n, ALIGN_DOUBLES - 1)) / ALIGN_DOUBLES, ALIGN_DOUBLES);
}

// One block of doubles per thread of the coming parallel region, allocated
// on the calling thread so that a failure is a Python MemoryError.
class ThreadScratch {
  public:
    explicit ThreadScratch(size_t per_thread, size_t n_threads = 0)
        : stride_(padded(per_thread)),
          n_threads_(n_threads ? n_threads : static_cast<size_t>(std::max(1, omp_get_max_threads()))) {
        const size_t bytes = mul_sz(mul_sz(stride_, n_threads_), sizeof(double));
        base_ = static_cast<double*>(::operator new(bytes == 0 ? 64 : bytes, std::align_val_t(64)));
    }
    ~ThreadScratch() { ::operator delete(base_, std::align_val_t(64)); }
    ThreadScratch(const ThreadScratch&) = delete;
    ThreadScratch& operator=(const ThreadScratch&) = delete;

    double* thread(int tid) const { return base_ + static_cast<size_t>(tid) * stride_; }
    size_t n_threads() const { return n_threads_; }

  private:
    size_t stride_;
    size_t n_threads_;
    double* base_ = nullptr;
};

// Hands out consecutive aligned sub-arrays of one thread's block; the same
// sequence of take() calls sizes the block beforehand through need().
struct Carve {
    double* p = nullptr;
    size_t total = 0;
    double* take(size_t n) {
        double* r = p;
        const size_t s = padded(n);
        total = add_sz(total, s);
        if (p) p += s;
        return r;
    }
};

// Four-lane cosine and sine over a phase buffer.  Separate loops: in one
// loop g++ fuses the pair into a scalar sincos, which has no vector form.
inline void phase_cos_sin(const double* __restrict ph, double* __restrict c, double* __restrict s, size_t P) {
    const size_t P4 = P & ~size_t(3);
#pragma omp simd simdlen(4) aligned(ph, c : 64)
    for (size_t i = 0; i < P4; ++i) c[i] = cos(ph[i]);
#pragma omp simd simdlen(4) aligned(ph, s : 64)
    for (size_t i = 0; i < P4; ++i) s[i] = sin(ph[i]);
    for (size_t i = P4; i < P; ++i) {
        c[i] = std::cos(ph[i]);
        s[i] = std::sin(ph[i]);
    }
}

// Per-source sin kH and cos kH, vectorised the same way.
inline void sin_cos_kH(const double* H, double k, double* sK, double* cK, size_t N) {
    const size_t N4 = N & ~size_t(3);
#pragma omp simd simdlen(4)
    for (size_t n = 0; n < N4; ++n) sK[n] = sin(k * H[n]);
#pragma omp simd simdlen(4)
    for (size_t n = 0; n < N4; ++n) cK[n] = cos(k * H[n]);
    for (size_t n = N4; n < N; ++n) {
        sK[n] = std::sin(k * H[n]);
        cK[n] = std::cos(k * H[n]);
    }
}

inline double dot3(const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

py::array_t<cplx> new_cplx(size_t rows, size_t cols) {
    return py::array_t<cplx>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
}

// ---------------------------------------------------------------------------
// Plain complex values of the extended-kernel end terms: the textbook
// product without the infinity recovery of std::complex, which these finite
// quantities never need.

struct EkC {
    double re, im;
};
inline EkC operator+(EkC a, EkC b) { return {a.re + b.re, a.im + b.im}; }
inline EkC operator-(EkC a, EkC b) { return {a.re - b.re, a.im - b.im}; }
inline EkC operator-(EkC a) { return {-a.re, -a.im}; }
inline EkC operator+(double a, EkC b) { return {a + b.re, b.im}; }
inline EkC operator-(EkC a, double b) { return {a.re - b, a.im}; }
inline EkC operator*(EkC a, EkC b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline EkC operator*(EkC a, double s) { return {a.re * s, a.im * s}; }
inline EkC operator*(double s, EkC a) { return {s * a.re, s * a.im}; }
inline EkC operator/(EkC a, double s) { return {a.re / s, a.im / s}; }
inline EkC ek_mul_j(double s, EkC x) { return {-s * x.im, s * x.re}; }  // j s x

// The same values with four sources in the lanes of one AVX register (T =
// V4d) or one source (T = double): lane by lane the same IEEE operations as
// EkC, so both give the scalar code's bits.  The scalar factor U is double
// or T.
typedef double V4d __attribute__((vector_size(32)));
template <class T>
struct EkV {
    T re, im;
};
template <class T>
inline EkV<T> operator+(EkV<T> a, EkV<T> b) { return {a.re + b.re, a.im + b.im}; }
template <class T>
inline EkV<T> operator-(EkV<T> a, EkV<T> b) { return {a.re - b.re, a.im - b.im}; }
template <class T>
inline EkV<T> operator*(EkV<T> a, EkV<T> b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
template <class T, class U>
inline EkV<T> operator*(EkV<T> a, U s) { return {a.re * s, a.im * s}; }
template <class T, class U>
inline EkV<T> operator*(U s, EkV<T> a) { return {s * a.re, s * a.im}; }
template <class T, class U>
inline EkV<T> ekv_mul_j(U s, EkV<T> x) { return {-s * x.im, s * x.re}; }  // j s x

template <class T, class U>
inline EkV<T> operator+(U a, EkV<T> b) { return {a + b.re, b.im}; }
template <class T>
inline EkV<T> operator-(EkV<T> a) { return {-a.re, -a.im}; }
template <class T>
inline T bcast(double x) { return T{} + x; }
template <class T, class M>
inline EkV<T> pick(M m, EkV<T> a, EkV<T> b) { return {m ? a.re : b.re, m ? a.im : b.im}; }
typedef long long V4m __attribute__((vector_size(32)));

inline V4d load4(const double* p) {
    V4d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline V4d load4(const double* p, size_t stride) { return V4d{p[0], p[stride], p[2 * stride], p[3 * stride]}; }
inline double lane_sqrt(double x) { return std::sqrt(x); }
inline V4d lane_sqrt(V4d x) { return reinterpret_cast<V4d>(_mm256_sqrt_pd(reinterpret_cast<__m256d>(x))); }
// a b + c in one rounding, the same bits in a lane as in the scalar form
inline double lane_fma(double a, double b, double c) { return std::fma(a, b, c); }
inline V4d lane_fma(V4d a, V4d b, V4d c) {
    return reinterpret_cast<V4d>(_mm256_fmadd_pd(reinterpret_cast<__m256d>(a), reinterpret_cast<__m256d>(b),
                                                 reinterpret_cast<__m256d>(c)));
}
inline bool any_lane(bool m) { return m; }
inline bool any_lane(int m) { return m != 0; }
template <class M>
inline bool any_lane(M m) {  // a lane mask of a V4d comparison
    return _mm256_movemask_pd(reinterpret_cast<__m256d>(m)) != 0;
}
inline double load1(const double* p) { return *p; }
inline double load1(const double* p, size_t) { return *p; }
inline double lane(double x, int) { return x; }
inline bool lane_true(bool x, int) { return x; }
inline bool lane_true(int x, int) { return x != 0; }
template <class M>
inline bool lane_true(M x, int l) { return x[l] != 0; }
inline double lane(V4d x, int l) { return x[l]; }

// Row store of the tensors' lane bodies: the three projected fields of
// `lanes` consecutive sources and, for the Fresnel dyad, their six
// unprojected components (projected afterwards in a scalar pass).
template <bool REFL, class C>
inline void store_row_lanes(double* __restrict rcd, double* __restrict rsd, double* __restrict rcod,
                            double* __restrict fr_a, size_t n, int lanes, const C& f0, const C& f1, const C& f2,
                            const C& r0, const C& r1, const C& r2) {
    for (int l = 0; l < lanes; ++l) {
        const size_t i = n + static_cast<size_t>(l);
        rcd[2 * i] = lane(f0.re, l);
        rcd[2 * i + 1] = lane(f0.im, l);
        rsd[2 * i] = lane(f1.re, l);
        rsd[2 * i + 1] = lane(f1.im, l);
        rcod[2 * i] = lane(f2.re, l);
        rcod[2 * i + 1] = lane(f2.im, l);
        if (REFL) {
            double* fr = fr_a + 6 * i;
            fr[0] = lane(r0.re, l);
            fr[1] = lane(r0.im, l);
            fr[2] = lane(r1.re, l);
            fr[3] = lane(r1.im, l);
            fr[4] = lane(r2.re, l);
            fr[5] = lane(r2.im, l);
        }
    }
}

// ---------------------------------------------------------------------------
// Fresnel field dyad of one pair: t_m.D.E = rho_v (t_m.E) - (rho_v + rho_h)
// (t_m.p)(E.p), the coefficients at the pair's specular angle.

struct ReflPair {
    cplx rho_v, rvh;
    double tm_p, tn_p, rho_p, td, rho_proj;
};

inline ReflPair refl_pair(cplx eps_t, double ct, double tm_p, double tn_p, double rho_p, double td,
                          double rho_proj) {
    const cplx root = std::sqrt(eps_t - (1.0 - ct * ct));
    const cplx ec = eps_t * ct;
    const cplx rho_v = (ec - root) / (ec + root);
    const cplx rho_h = (ct - root) / (ct + root);
    return {rho_v, rho_v + rho_h, tm_p, tn_p, rho_p, td, rho_proj};
}

inline cplx refl_project(const ReflPair& p, cplx Ez, cplx Erho) {
    const cplx tm_E = p.td * Ez + p.rho_proj * Erho;
    const cplx E_p = p.tn_p * Ez + p.rho_p * Erho;
    return p.rho_v * tm_E - p.rvh * (p.tm_p * E_p);
}

// End values of the sine and cosine fields: [I d (1 + jkR)/R^2 - I'] G and
// [I' d + I (1 - d^2/R^2) - jk I d^2/R] G of one end, iR = 1/R, iRs = 1/R^2.
template <class T>
inline EkV<T> ez_end(double k, T I, T Ip, T d, T iR, T iRs, EkV<T> G) {
    return EkV<T>{I * d * iRs - Ip, I * d * k * iR} * G;
}
template <class T>
inline EkV<T> erho_end(double k, T I, T Ip, T d, T iR, T iRs, EkV<T> G) {
    return EkV<T>{Ip * d + I * (1.0 - d * d * iRs), -(k * I * d * d * iR)} * G;
}

// ---------------------------------------------------------------------------
// End differences of the closed forms, formed without cancellation.
//
// The sine and cosine fields are end-point forms: a difference of the two
// ends' terms.  Far from a short segment (H << R) the sine column's two end
// terms agree to O(H^2/R^2); near the axis beyond an end the radial columns'
// end terms agree to O(rho^2/R^2); subtracted end by end they lose those
// digits.  Here each difference is an exact rewriting in the mean distance
// Rb = (R1 + R2)/2, the half difference delta = (R2 - R1)/2 = -H z/Rb,
// e^{-jk Rb} and the sine and cosine of k delta.  With B(s) the kernel
// e^{-jkR}/R along the source and V(s) = (z - s) B(s), the sine and cosine
// fields are
//   S[F] = sin kH (F'(H) + F'(-H)) - k cos kH (F(H) - F(-H)),
//   C[F] = cos kH (F'(H) - F'(-H)) + k sin kH (F(H) + F(-H)),
// E_z = -j p S[B] or -j p C[B], E_rho = j (p/rho) S[V] or j (p/rho) C[V].
// S[B] is written through the trapezoid defect H (B'(H) + B'(-H)) -
// (B(H) - B(-H)), whose leading orders cancel analytically.

template <class T>
inline T lane_abs(T x) {
    return x < bcast<T>(0.0) ? -x : x;
}
inline double lane_abs(double x) { return std::fabs(x); }

// Taylor coefficients of the series below, as constants: Horner with
// products (a division per term would chain a dozen slow divisions).
constexpr double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }
// sin x - x cos x = sum_{n>=1} (-1)^{n+1} 2n x^{2n+1}/(2n+1)!
constexpr double smc_coef(int n) { return (n % 2 ? 2.0 : -2.0) * n / factorial(2 * n + 1); }
// sin w - w = sum_{n>=1} (-1)^n w^{2n+1}/(2n+1)!
constexpr double sma_coef(int n) { return (n % 2 ? -1.0 : 1.0) / factorial(2 * n + 1); }

// t - sinh t = -sum_{n>=1} t^{2n+1}/(2n+1)!
constexpr double tms_coef(int n) { return -1.0 / factorial(2 * n + 1); }

template <int TERMS>
struct OddSeries {
    double c[TERMS + 1];
    template <class F>
    constexpr explicit OddSeries(F coef) : c{} {
        for (int n = 1; n <= TERMS; ++n) c[n] = coef(n);
    }
};
constexpr OddSeries<10> SMC_SERIES(smc_coef);
constexpr OddSeries<9> SMA_SERIES(sma_coef);
constexpr OddSeries<9> TMS_SERIES(tms_coef);

// sum_{n=1}^{TERMS} c_n x^{2n+1}
template <class T, int TERMS>
inline T odd_series(T x, const OddSeries<TERMS>& s) {
    const T x2 = x * x;
    T p = bcast<T>(s.c[TERMS]);
    for (int n = TERMS - 1; n >= 1; --n) p = p * x2 + s.c[n];
    return (x * x2) * p;
}

// sin x - x cos x; below |x| = 1 by its series (to x^21), where the direct
// difference loses up to 3 eps / x^2.  Selects only: T is double or four
// lanes.
template <class T>
inline T sin_minus_xcos(T x, T s, T c) {
    const T ser = odd_series(x, SMC_SERIES);
    return x * x < bcast<T>(1.0) ? ser : s - x * c;
}

// sin w - w given sin w; below |w| = 1 by its series (to w^19).
template <class T>
inline T sin_minus_arg_of(T w, T sw) {
    const T ser = odd_series(w, SMA_SERIES);
    return w * w < bcast<T>(1.0) ? ser : sw - w;
}

// u cos u sin x - x sin u cos x, x = k delta, |x| <= |u| = |kH|.  Where |x|
// is near |u| (an observer near the axis beyond an end) through the
// distance e = |u| - |x| >= 0, formed by the caller without cancellation, as
// -(|u| - e/2)(sin e - e) + (e/2)(sin(2|u| - e) - (2|u| - e)) (both sine
// values given); elsewhere as sin u (sin x - x cos x) - (sin u - u cos u) sin x.
template <class T>
inline T psi_ends(T u, T sin_u, T smc_u, T x, T sin_x, T smc_x, T e, T sin_e, T sin_2ue) {
    const T au = lane_abs(u);
    const T direct = sin_u * smc_x - smc_u * sin_x;
    const T r = -(au - 0.5 * e) * sin_minus_arg_of(e, sin_e) + (0.5 * e) * sin_minus_arg_of(2.0 * au - e, sin_2ue);
    const T signed_r = u * x < bcast<T>(0.0) ? -r : r;
    return lane_abs(x) <= 0.5 * au ? direct : signed_r;
}

// Rb - |z| from R - |d| = rho^2/(R + |d|) at the two ends, without
// cancellation (|d1| + |d2| = 2 max(|z|, |H|) exactly).
template <class T>
inline T mean_minus_abs_z(T z, T H, T w1, T w2) {
    const T az = lane_abs(z), aH = lane_abs(H);
    const T side = aH - az;
    const T beside = side > bcast<T>(0.0) ? side : bcast<T>(0.0);
    return 0.5 * (w1 + w2) + beside;
}

// |z| >= |H| (so d1 d2 >= 0) and z != 0, lane by lane.
inline bool beyond_span(double az, double aH) { return az >= aH && az > 0.0; }
template <class T>
inline auto beyond_span(T az, T aH) {
    return (az >= aH) & (az > bcast<T>(0.0));
}

template <class T>
struct EndGeom {
    T z, rho, H, d1, d2, R1, R2, Rb, del, rmz, w1, w2;  // w = R - |d| at each end
};
template <class T>
struct EndTrig {
    EkV<T> E;  // e^{-jk Rb}
    T c, s;    // cos, sin of k delta
    T smcx, psi, sin_eps;
};
template <class T>
struct EndSrc {
    T sK, cK, ksu, sKH, iH;  // sin kH, cos kH, (sin kH - kH cos kH)/H, sin kH / H, 1/H
};
template <class T>
struct EndDiffs {
    EkV<T> a_diff;  // d2 P2 - d1 P1, P = (1 + jkR) e^{-jkR}/R^3
    EkV<T> p_diff;  // P2 - P1
    EkV<T> s_g, s_v, c_g, c_v;
    EkV<T> g_diff;  // G2 - G1, G = e^{-jkR}/R
};

// d1/R1 - d2/R2 from the end offsets d and distances R at radius rho
// (rho2 = rho^2, iPi = 1/(R1 R2)).  Beyond the span (d1 d2 >= 0) the
// same-sign form; the test on |z| and |H| rather than on the product, which
// underflows for a tiny H (and a zero-length source seen from its centre
// takes the other form, 0/0 in this one).
template <class T>
inline T end_ratio_diff(T az, T aH, T z, T H, T rho2, T d1, T d2, T R1, T R2, T iPi) {
    const T N_same = 4.0 * H * z * rho2 / (d1 * R2 + d2 * R1);
    const T N_opp = d1 * R2 - d2 * R1;
    return (beyond_span(az, aH) ? N_same : N_opp) * iPi;
}

// 1/R1^3 - 1/R2^3 = 2 delta (4 Rb^2 - Pi)/Pi^3, Pi = R1 R2, iPi = 1/Pi.
template <class T>
inline T end_cube_diff(T del, T Rb, T Pi, T iPi) {
    return 2.0 * del * (4.0 * Rb * Rb - Pi) * ((iPi * iPi) * iPi);
}

template <class T>
inline EndDiffs<T> end_diffs(double k, const EndGeom<T>& g, const EndTrig<T>& t, const EndSrc<T>& src) {
    using C = EkV<T>;
    const T Pi = g.R1 * g.R2;
    const T iR1 = 1.0 / g.R1, iR2 = 1.0 / g.R2;
    const T iPi = iR1 * iR2, iPi2 = iPi * iPi;
    const T iRb = 1.0 / g.Rb;
    const T rho2 = g.rho * g.rho;
    const T az = lane_abs(g.z), aH = lane_abs(g.H);
    const T Rz = g.rmz * (g.Rb + az);  // Rb^2 - z^2
    const T c = t.c, s = t.s;
    // 1/R1^n - 1/R2^n and 1/R1^n + 1/R2^n, n = 2, 3
    const T D2 = 4.0 * g.Rb * g.del * iPi2;
    const T D3 = end_cube_diff(g.del, g.Rb, Pi, iPi);
    const T S2 = iR1 * iR1 + iR2 * iR2;
    const T S3 = iR1 * iR1 * iR1 + iR2 * iR2 * iR2;
    EndDiffs<T> r;
    r.p_diff = t.E * C{s * k * S2 - c * D3, -(c * k * D2) - s * S3};
    const C P2pP1 = t.E * C{c * S3 - s * k * D2, c * k * S2 + s * D3};
    const C G2mG1 = t.E * C{-2.0 * g.del * c * iPi, -2.0 * s * g.Rb * iPi};
    const C G2pG1 = t.E * C{2.0 * c * g.Rb * iPi, 2.0 * s * g.del * iPi};
    r.g_diff = G2mG1;
    // Close to the segment (Rb < 2|H|) one end's terms dominate and the
    // direct end values are exact enough; further out the end differences
    // above and the defects below.
    const auto near = g.Rb < 2.0 * aH;
    const C E1 = t.E * C{c, s}, E2 = t.E * C{c, -s};  // e^{-jk R1}, e^{-jk R2}
    const C P1 = E1 * C{iR1 * iR1 * iR1, k * iR1 * iR1}, P2 = E2 * C{iR2 * iR2 * iR2, k * iR2 * iR2};
    r.a_diff = pick(near, g.d2 * P2 - g.d1 * P1, g.z * r.p_diff - g.H * P2pP1);

    // S[B]: the trapezoid defect -T - (H^2 (Rb^2 - z^2)/Rb^2)(P2 - P1), T that
    // of -dG/dR over [R1, R2].
    const T del2 = g.del * g.del;
    const C Tq = t.E * C{4.0 * del2 * g.del * c * iPi2 - 2.0 * k * del2 * s * iPi,
                         4.0 * del2 * g.Rb * s * iPi2 - 2.0 * g.Rb * t.smcx * iPi};
    const C DG = -Tq - (g.H * g.H * Rz * (iRb * iRb)) * r.p_diff;
    const T sKH = src.sKH;
    const C sg_far = sKH * DG + src.ksu * G2mG1;
    const C sg_near = src.sK * (g.d2 * P2 + g.d1 * P1) - (k * src.cK) * G2mG1;
    r.s_g = pick(near, sg_near, sg_far);

    // S[V]: the defect of V in the same variables, its axis part (the psi
    // term) folded with the end difference V(H) - V(-H).
    const T Dn = end_ratio_diff(az, aH, g.z, g.H, rho2, g.d1, g.d2, g.R1, g.R2, iPi);  // d1/R1 - d2/R2
    const T m = (g.d2 * g.R1 + g.d1 * g.R2) * (0.5 * iPi);  // (d1/R1 + d2/R2)/2
    const T H2 = g.H * g.H;
    const T Q1 = 2.0 * H2 * g.H * (Pi * Rz * Rz - 4.0 * rho2 * g.Rb * g.Rb * g.z * g.z) * (iRb * iRb * iRb) *
                 (iPi2 * iPi);
    const T Q2 = -4.0 * g.H * rho2 * del2 * iPi2 + H2 * Dn * iRb;
    const T Hr2 = g.H * rho2;
    const C DVn{c * Q1 + k * s * Hr2 * D2, k * c * Q2 - s * Hr2 * D3};
    r.s_v = t.E * C{sKH * DVn.re - src.ksu * c * Dn, sKH * DVn.im + 2.0 * m * t.psi * src.iH};

    // C[B] and C[V]; beyond an end the axis part of C[V] is
    // sign(z) sin e - sin kH cos(k delta) mu with mu = sign(z) - m.
    r.c_g = src.cK * r.a_diff + (k * src.sK) * G2pG1;
    const T sgn = g.z > bcast<T>(0.0) ? bcast<T>(1.0) : bcast<T>(-1.0);
    const T mu = 0.5 * sgn * (g.w2 * iR2 + g.w1 * iR1);
    const T core = az >= aH ? sgn * t.sin_eps - src.sK * c * mu : src.cK * s + src.sK * c * m;
    r.c_v = t.E * C{2.0 * k * core, k * src.sK * s * Dn} - (src.cK * rho2) * r.p_diff;
    return r;
}

// The six fields of the plain kernel from the end differences: axial and
// radial of the constant (kint = k^2 int G ds), the sine and the cosine.
template <class T>
struct Fields6 {
    EkV<T> ez_c, er_c, ez_s, er_s, ez_o, er_o;
};

template <class T>
inline Fields6<T> plain_fields(double p, const EndDiffs<T>& d, T rho, EkV<T> kint) {
    const T pr = p / rho;
    return {ekv_mul_j(-p, kint + d.a_diff), ekv_mul_j(-p * rho, d.p_diff), ekv_mul_j(-p, d.s_g),
            ekv_mul_j(pr, d.s_v),           ekv_mul_j(-p, d.c_g),          ekv_mul_j(pr, d.c_v)};
}

// ---------------------------------------------------------------------------
// Argument checks shared by the four field tensors.

struct TensorArgs {
    size_t M = 0, N = 0, n_qp = 0;
    const double *oc = nullptr, *ot = nullptr, *sc = nullptr, *st = nullptr, *sh = nullptr;
    const double *gt = nullptr, *gw = nullptr;
};

// The extended-kernel tables, when given, are viewed after the rule and
// counted in the source row check.
TensorArgs tensor_args(const darr& obs_centers, const darr& obs_tangents, const darr& src_centers,
                       const darr& src_tangents, const darr& seg_h, const darr& gl_t, const darr& gl_w,
                       const darr* src_a, const i8arr* ind1, const i8arr* ind2) {
    auto voc = obs_centers.unchecked<2>();
    auto vot = obs_tangents.unchecked<2>();
    auto vsc = src_centers.unchecked<2>();
    auto vst = src_tangents.unchecked<2>();
    auto vsh = seg_h.unchecked<1>();
    auto vgt = gl_t.unchecked<1>();
    auto vgw = gl_w.unchecked<1>();
    py::ssize_t n_sa = 0, n_i1 = 0, n_i2 = 0;
    if (src_a) {
        n_sa = src_a->unchecked<1>().shape(0);
        n_i1 = ind1->unchecked<1>().shape(0);
        n_i2 = ind2->unchecked<1>().shape(0);
    }
    if (voc.shape(1) != 3 || vot.shape(1) != 3 || vsc.shape(1) != 3 || vst.shape(1) != 3)
        throw std::runtime_error("center/tangent arrays must have shape (N, 3)");
    if (voc.shape(0) != vot.shape(0)) throw std::runtime_error("obs_centers and obs_tangents must have matching N");
    const py::ssize_t N = vsc.shape(0);
    if (src_a) {
        if (vst.shape(0) != N || vsh.shape(0) != N || n_sa != N || n_i1 != N || n_i2 != N)
            throw std::runtime_error("src arrays (centers, tangents, seg_h, src_a, ind1, ind2) must all have matching N");
    } else if (vst.shape(0) != N || vsh.shape(0) != N) {
        throw std::runtime_error("src arrays must all have matching N");
    }
    if (vgt.shape(0) != vgw.shape(0)) throw std::runtime_error("gl_t and gl_w must have matching length");
    TensorArgs g;
    g.M = static_cast<size_t>(voc.shape(0));
    g.N = static_cast<size_t>(N);
    g.n_qp = static_cast<size_t>(vgt.shape(0));
    g.oc = obs_centers.data();
    g.ot = obs_tangents.data();
    g.sc = src_centers.data();
    g.st = src_tangents.data();
    g.sh = seg_h.data();
    g.gt = gl_t.data();
    g.gw = gl_w.data();
    return g;
}

// The five Fresnel tables: rank 2 and (M, N) each, under one message (a
// rank-1 table is refused here, not by a typed view).
struct ReflTables {
    const double *ct = nullptr, *px = nullptr, *py = nullptr, *tm = nullptr, *tn = nullptr;
};

ReflTables refl_tables(size_t M, size_t N, const darr& cos_th, const darr& px_t, const darr& py_t,
                       const darr& tm_p, const darr& tn_p) {
    for (const darr* t : {&cos_th, &px_t, &py_t, &tm_p, &tn_p}) {
        if (t->ndim() != 2 || t->shape(0) != static_cast<py::ssize_t>(M) ||
            t->shape(1) != static_cast<py::ssize_t>(N))
            throw std::runtime_error("refl tables must all have shape (M_obs, N_src)");
    }
    return {cos_th.data(), px_t.data(), py_t.data(), tm_p.data(), tn_p.data()};
}

// Values the closed forms need, refused up front: a non-positive k would
// give the other time convention or divide by zero, a negative radius would
// be taken for its absolute value.
//
// The range the closed forms represent.  They form p = eta/(4 pi k), which
// overflows below k ~ 1e-307, and up to the fourth power of kR, the sixth of
// a distance and the eighth of its inverse; with k in [1e-30, 1e30] and every
// length and coordinate within 1e30 m none of them leaves the double range
// for a pair at a distance the double range holds.  Outside, the products
// overflow into inf - inf, so those values are refused rather than answered
// with NaN.  (A NaN coordinate or length is not refused: it gives NaN fields
// for its pairs at once.)
constexpr double K_MIN = 1e-30, K_MAX = 1e30, EXTENT_MAX = 1e30;

void check_wavenumber(double k) {
    if (!(k > 0.0) || !std::isfinite(k)) throw py::value_error("k must be positive and finite");
    if (k < K_MIN || k > K_MAX) throw py::value_error("k must lie between 1e-30 and 1e30");
}

void check_tensor_values(double a, double k) {
    check_wavenumber(k);
    if (!(a >= 0.0) || !std::isfinite(a)) throw py::value_error("a must be non-negative and finite");
    if (a > EXTENT_MAX) throw py::value_error("a must not exceed 1e30");
}

// Coordinates and lengths beyond the representable extent (inf included).
void check_extent(const char* name, const double* x, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (std::fabs(x[i]) > EXTENT_MAX) throw py::value_error(std::string(name) + " must not exceed 1e30 in magnitude");
}

// The source conductor radii of the extended kernel: a negative one would be
// taken for its absolute value, a NaN one spoil every field of its source.
void check_src_a(const double* sa, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!(sa[i] >= 0.0) || !std::isfinite(sa[i])) throw py::value_error("src_a must be non-negative and finite");
        if (sa[i] > EXTENT_MAX) throw py::value_error("src_a must not exceed 1e30");
    }
}

void check_tensor_geometry(const TensorArgs& g) {
    check_extent("seg_h", g.sh, g.N);
    check_extent("obs_centers", g.oc, 3 * g.M);
    check_extent("src_centers", g.sc, 3 * g.N);
}

// The Fresnel dyad over one observer row of the tensors: each source's three
// fields, stored unprojected in fr (six doubles a source) beside the row's
// projected slots, projected in place.  proj(n) gives the source's tangent
// dot and radial projection factor.
template <class Proj>
void refl_project_row(cplx eps_t, const ReflTables& rt, size_t m, size_t N, const double* rho_p,
                      const double* fr, cplx* rc, cplx* rs, cplx* rco, Proj proj) {
    for (size_t n = 0; n < N; ++n) {
        const size_t mn = m * N + n;
        const auto [td, rpf] = proj(n);
        const ReflPair pr = refl_pair(eps_t, rt.ct[mn], rt.tm[mn], rt.tn[mn], rho_p[n], td, rpf);
        const double* er = fr + 6 * n;
        rc[n] = refl_project(pr, rc[n], {er[0], er[1]});
        rs[n] = refl_project(pr, rs[n], {er[2], er[3]});
        rco[n] = refl_project(pr, rco[n], {er[4], er[5]});
    }
}

// Per-call source tables: half lengths with their sine and cosine of kH,
// and private copies of the rule.
// kH with its absolute value, sin kH - kH cos kH and that over H, for the
// end differences.
struct SourceTables {
    std::vector<double> H_n, sin_kH, cos_kH, glt_v, glw_v, kH, abs_kH, smc_kH, ksu, sKH, iH;
    SourceTables(const double* seg_h, size_t N, double k, const double* gt, const double* gw, size_t n_qp,
                 double h_scale)
        : H_n(N), sin_kH(N), cos_kH(N), glt_v(gt, gt + n_qp), glw_v(gw, gw + n_qp), kH(N), abs_kH(N), smc_kH(N),
          ksu(N), sKH(N), iH(N) {
        for (size_t n = 0; n < N; ++n) H_n[n] = h_scale * seg_h[n];
        sin_cos_kH(H_n.data(), k, sin_kH.data(), cos_kH.data(), N);
        for (size_t n = 0; n < N; ++n) {
            kH[n] = k * H_n[n];
            abs_kH[n] = std::fabs(kH[n]);
            smc_kH[n] = sin_minus_xcos(kH[n], sin_kH[n], cos_kH[n]);
            // Over H, the quotients' limits where 1/H is not finite (a zero or
            // subnormal length): sin kH / H -> k, (sin kH - kH cos kH)/H -> 0,
            // and 1/H only multiplies terms of order H^3 (the axis part of
            // the radial sine field), so 0 gives their limit.
            const double iHn = 1.0 / H_n[n];
            const bool finite = std::isfinite(iHn);
            ksu[n] = finite ? smc_kH[n] / H_n[n] : 0.0;
            sKH[n] = finite ? sin_kH[n] / H_n[n] : k;
            iH[n] = finite ? iHn : 0.0;
        }
    }
};

// Per-row arrays of the end differences, one value per source: the mean
// distance, the half difference, Rb - |z|, e = |kH| (Rb - |z|)/Rb with the
// sines of e and 2|kH| - e, and R - |d| = rho^2/(R + |d|) at both ends.
struct EndRowArrays {
    double *rb, *del, *rmz, *eps, *se, *s2, *w1, *w2;
    static EndRowArrays carve(Carve& c, size_t N) {
        EndRowArrays e;
        double** all[] = {&e.rb, &e.del, &e.rmz, &e.eps, &e.se, &e.s2, &e.w1, &e.w2};
        for (double** d : all) *d = c.take(N);
        return e;
    }
};

// Geometry step of the end differences for a row whose sources share one
// radial distance at both ends: Rb, delta, Rb - |z| and e, and the two sines
// of e (four-lane).
inline void end_row_means(const EndRowArrays& e, size_t N, const SourceTables& tab, const double* __restrict z_a,
                          const double* __restrict rho_a, const double* __restrict d1_a,
                          const double* __restrict d2_a, const double* __restrict r1_a,
                          const double* __restrict r2_a) {
    const double* __restrict H_n = tab.H_n.data();
    const double* __restrict au_n = tab.abs_kH.data();
    double* __restrict rb = e.rb;
    double* __restrict del = e.del;
    double* __restrict rmz = e.rmz;
    double* __restrict eps = e.eps;
#pragma omp simd
    for (size_t n = 0; n < N; ++n) {
        const double R1 = r1_a[n], R2 = r2_a[n], z = z_a[n], H = H_n[n], rho = rho_a[n];
        const double Rb = 0.5 * (R1 + R2);
        const double iRb = 1.0 / Rb;
        rb[n] = Rb;
        del[n] = -(H * z) * iRb;
        const double rho2 = rho * rho;
        const double w1 = rho2 / (R1 + std::fabs(d1_a[n])), w2 = rho2 / (R2 + std::fabs(d2_a[n]));
        e.w1[n] = w1;
        e.w2[n] = w2;
        const double w = mean_minus_abs_z(z, H, w1, w2);
        rmz[n] = w;
        eps[n] = au_n[n] * w * iRb;
    }
    double* __restrict se = e.se;
    double* __restrict s2 = e.s2;
    const size_t N4 = N & ~size_t(3);
#pragma omp simd simdlen(4)
    for (size_t n = 0; n < N4; ++n) se[n] = sin(eps[n]);
#pragma omp simd simdlen(4)
    for (size_t n = 0; n < N4; ++n) s2[n] = sin(2.0 * au_n[n] - eps[n]);
    for (size_t n = N4; n < N; ++n) {
        se[n] = std::sin(eps[n]);
        s2[n] = std::sin(2.0 * au_n[n] - eps[n]);
    }
}

// The same, and the tensors' end phase slots -k Rb/2 (slot 0, the half
// angle that every phase of the pair is referred to) and k delta (slot 1).
// A row's phase buffer is slot-major: slot s of source n at s N + n, so that
// every pass over the sources reads it contiguously.
inline void end_row_geometry(const EndRowArrays& e, size_t N, double k, const SourceTables& tab,
                             const double* z_a, const double* rho_a, const double* d1_a, const double* d2_a,
                             const double* r1_a, const double* r2_a, double* __restrict ph) {
    end_row_means(e, N, tab, z_a, rho_a, d1_a, d2_a, r1_a, r2_a);
    for (size_t n = 0; n < N; ++n) {
        ph[n] = -0.5 * k * e.rb[n];
        ph[N + n] = k * e.del[n];
    }
}

// The end trigonometry of a pair: e^{-jk Rb} and the cosine and sine of
// k delta from the row's phase passes, the series of the end differences in
// lanes.
template <class LD, class T>
inline EndTrig<T> end_trig_of(LD ld, const EndRowArrays& e, const SourceTables& tab, double k, size_t n, EkV<T> E,
                              T c, T s) {
    const T x = k * ld(e.del + n);
    const T u = ld(tab.kH.data() + n), se = ld(e.se + n);
    const T smcx = sin_minus_xcos(x, s, c);
    const T psi = psi_ends(u, ld(tab.sin_kH.data() + n), ld(tab.smc_kH.data() + n), x, s, smcx, ld(e.eps + n), se,
                           ld(e.s2 + n));
    return {E, c, s, smcx, psi, u < bcast<T>(0.0) ? -se : se};
}

// The tensors keep the half angle of -k Rb in slot 0 and k delta in slot 1.
template <class LD>
inline auto end_trig(LD ld, const EndRowArrays& e, const SourceTables& tab, double k, const double* cphb,
                     const double* sphb, size_t N, size_t n) {
    using T = decltype(ld(cphb));
    const T c0 = ld(cphb + n), s0 = ld(sphb + n);
    return end_trig_of(ld, e, tab, k, n, EkV<T>{c0 * c0 - s0 * s0, 2.0 * c0 * s0}, ld(cphb + N + n),
                       ld(sphb + N + n));
}

template <class LD>
inline auto end_src(LD ld, const SourceTables& tab, size_t n) {
    using T = decltype(ld(tab.H_n.data()));
    return EndSrc<T>{ld(tab.sin_kH.data() + n), ld(tab.cos_kH.data() + n), ld(tab.ksu.data() + n),
                     ld(tab.sKH.data() + n), ld(tab.iH.data() + n)};
}

// The tensors' rule nodes at radial distance rho_a: 1/R_q, and in slot
// 2 + q the half angle -k (R_q - Rb)/2 of the node's distance less the mean
// end distance Rb.  R_q - Rb is the step from the nearer end, H step_q
// (dz_near + dz_q)/(R_near + R_q), plus that end's own offset off_e = R_e - Rb
// (R_e the end's distance at rho_a): no difference of two distances is formed,
// so the node phases and the end terms share the one rounding of k Rb, and
// the cancellation of a far pair's axial terms does not multiply separate
// roundings of k R.
struct RuleEnds {
    const double *d1, *d2, *R1, *R2, *off1, *off2;
};

inline void tensor_rule_nodes(size_t N, size_t n_qp, double k, const double* __restrict H_n, const double* glt_v,
                              const double* __restrict z_a, const double* __restrict rho_a, const RuleEnds& re,
                              double* ph, double* r0q_inv_a) {
    for (size_t q = 0; q < n_qp; ++q) {
        const double xq = glt_v[q];
        const bool near2 = xq >= 0.0;
        const double step = near2 ? 1.0 - xq : -(xq + 1.0);
        const double* __restrict dn = near2 ? re.d2 : re.d1;
        const double* __restrict Rn = near2 ? re.R2 : re.R1;
        const double* __restrict on = near2 ? re.off2 : re.off1;
        double* __restrict phq = ph + (2 + q) * N;
        double* __restrict inv_q = r0q_inv_a + q * N;
#pragma omp simd
        for (size_t n = 0; n < N; ++n) {
            const double dzq = z_a[n] - H_n[n] * xq;
            const double Rq = std::sqrt(dzq * dzq + rho_a[n] * rho_a[n]);
            // one division for 1/R_q and 1/(R_near + R_q)
            const double sum = Rn[n] + Rq;
            const double inv = 1.0 / (Rq * sum);
            const double dq = H_n[n] * step * (dn[n] + dzq) * (Rq * inv) + on[n];
            phq[n] = -0.5 * k * dq;
            inv_q[n] = sum * inv;
        }
    }
}

// The rule sums of a row, each in node order with the sources in lanes:
// S0 = sum w_q/R_q and T = sum (w_q/R_q)(e^{-jk(R_q - Rb)} - 1), the latter
// by the nodes' half angles.  With E_b = e^{-jk Rb},
//   sum w_q (e^{-jkR_q} - 1)/R_q = (E_b - 1)(S0 + T) + T
// (rule_sum below), no term of which cancels as kR -> 0.
inline void tensor_rule_sums(size_t N, size_t n_qp, const double* glw_v, const double* cphb, const double* sphb,
                             const double* r0q_inv_a, double* __restrict q0_a, double* __restrict qa_a,
                             double* __restrict qb_a) {
    for (size_t n = 0; n < N; ++n) {
        q0_a[n] = 0.0;
        qa_a[n] = 0.0;
        qb_a[n] = 0.0;
    }
    for (size_t q = 0; q < n_qp; ++q) {
        const double glw = glw_v[q];
#pragma omp simd
        for (size_t n = 0; n < N; ++n) {
            const double s = sphb[(2 + q) * N + n], c = cphb[(2 + q) * N + n];
            const double wq = glw * r0q_inv_a[q * N + n];
            q0_a[n] += wq;
            qa_a[n] += wq * (-2.0 * s * s);
            qb_a[n] += wq * (2.0 * s * c);
        }
    }
}

// sum w_q (e^{-jkR_q} - 1)/R_q of one pair from S0, T and the half angle
// (c0, s0) of -k Rb.
template <class T>
inline EkV<T> rule_sum(T S0, T Ta, T Tb, T c0, T s0) {
    const EkV<T> Em1{-2.0 * s0 * s0, 2.0 * s0 * c0};
    return Em1 * EkV<T>{S0 + Ta, Tb} + EkV<T>{Ta, Tb};
}

}  // namespace

namespace {

// Per-row geometry of a row of observers against every source: axial
// coordinate z, regularised radial distance rho (a2 the observer radius
// squared), end offsets d1 = z + H, d2 = z - H and distances R1, R2, the
// tangent dot and the radial projection factor; the sources in lanes.
struct RowGeom {
    double *z, *rho, *d1, *d2, *r1, *r2, *td, *rpf;
    static RowGeom carve(Carve& c, size_t N) {
        RowGeom g;
        double** all[] = {&g.z, &g.rho, &g.d1, &g.d2, &g.r1, &g.r2, &g.td, &g.rpf};
        for (double** d : all) *d = c.take(N);
        return g;
    }
};

inline void row_geometry(const double* co, const double* to, double a2, const double* __restrict sc,
                         const double* __restrict st, const double* __restrict H_n, size_t N, const RowGeom& g) {
    const double co0 = co[0], co1 = co[1], co2 = co[2], to0 = to[0], to1 = to[1], to2 = to[2];
    double *__restrict z_a = g.z, *__restrict rho_a = g.rho, *__restrict d1_a = g.d1, *__restrict d2_a = g.d2;
    double *__restrict r1_a = g.r1, *__restrict r2_a = g.r2, *__restrict td_a = g.td, *__restrict rpf_a = g.rpf;
#pragma omp simd
    for (size_t n = 0; n < N; ++n) {
        const double tn0 = st[3 * n], tn1 = st[3 * n + 1], tn2 = st[3 * n + 2];
        const double rv0 = co0 - sc[3 * n], rv1 = co1 - sc[3 * n + 1], rv2 = co2 - sc[3 * n + 2];
        const double z = tn0 * rv0 + tn1 * rv1 + tn2 * rv2;
        const double rx = rv0 - z * tn0, ry = rv1 - z * tn1, rz = rv2 - z * tn2;
        const double rho = std::sqrt(rx * rx + ry * ry + rz * rz + a2);
        const double rho2 = rho * rho;
        z_a[n] = z;
        rho_a[n] = rho;
        td_a[n] = to0 * tn0 + to1 * tn1 + to2 * tn2;
        rpf_a[n] = (to0 * rx + to1 * ry + to2 * rz) / rho;
        const double H = H_n[n];
        const double dz1 = z + H, dz2 = z - H;
        d1_a[n] = dz1;
        d2_a[n] = dz2;
        r1_a[n] = std::sqrt(dz1 * dz1 + rho2);
        r2_a[n] = std::sqrt(dz2 * dz2 + rho2);
    }
}

// The radial vector's component along the pair's p (the Fresnel tables),
// over rho, for every source of row m.
inline void refl_rho_p(const double* cm, const double* sc, const double* st, const RowGeom& g, const ReflTables& rt,
                       size_t m, size_t N, double* rho_p) {
    for (size_t n = 0; n < N; ++n) {
        const double* tn = st + 3 * n;
        const double rv0 = cm[0] - sc[3 * n], rv1 = cm[1] - sc[3 * n + 1];
        const double z = g.z[n];
        const size_t mn = m * N + n;
        rho_p[n] = ((rv0 - z * tn[0]) * rt.px[mn] + (rv1 - z * tn[1]) * rt.py[mn]) / g.rho[n];
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Three-term field tensor, plain projection or Fresnel dyad.

template <bool REFL>
py::tuple sinusoidal_field_tensor_impl(const darr& obs_centers, const darr& obs_tangents, const darr& src_centers,
                                       const darr& src_tangents, const darr& seg_h, double a, double k, double eta,
                                       const darr& gl_t, const darr& gl_w, const darr& cos_th, const darr& px_t,
                                       const darr& py_t, const darr& tm_p, const darr& tn_p, cplx eps_t,
                                       uintptr_t cancel_flag) {
    const TensorArgs g = tensor_args(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, gl_t, gl_w,
                                     nullptr, nullptr, nullptr);
    ReflTables rt;
    if (REFL) rt = refl_tables(g.M, g.N, cos_th, px_t, py_t, tm_p, tn_p);
    check_tensor_values(a, k);
    check_tensor_geometry(g);
    const size_t M = g.M, N = g.N, n_qp = g.n_qp;
    auto Phi_const = new_cplx(M, N);
    auto Phi_sin = new_cplx(M, N);
    auto Phi_cos = new_cplx(M, N);
    cplx* oc_p = Phi_const.mutable_data();
    cplx* os_p = Phi_sin.mutable_data();
    cplx* oco_p = Phi_cos.mutable_data();
    {
        py::gil_scoped_release nogil;
        const SourceTables tab(g.sh, N, k, g.gt, g.gw, n_qp, 0.5);
        const double four_pi_k = k * FOUR_PI;
        const double pref_z_im = eta / four_pi_k;
        const double pref_rho_const_im = -pref_z_im;
        const double a_sq = a * a;
        const double k_sq = k * k;
        const size_t S = n_qp + 2;
        const size_t P = mul_sz(N, S);
        const size_t NQ = mul_sz(N, n_qp);

        struct Rows {
            double *ph, *cphb, *sphb, *r0q_inv_a, *rho_p_a, *fr_a;
            RowGeom g;
            double *ia_a, *qa_a, *qb_a, *q0_a, *off1_a, *off2_a;
            EndRowArrays e;
        };
        auto carve = [&](Carve& c) {
            Rows r;
            r.ph = c.take(P);
            r.cphb = c.take(P);
            r.sphb = c.take(P);
            r.r0q_inv_a = c.take(NQ);
            r.rho_p_a = REFL ? c.take(N) : nullptr;
            r.fr_a = REFL ? c.take(mul_sz(N, 6)) : nullptr;
            r.g = RowGeom::carve(c, N);
            double** per_src[] = {&r.ia_a, &r.qa_a, &r.qb_a, &r.q0_a, &r.off1_a, &r.off2_a};
            for (double** d : per_src) *d = c.take(N);
            r.e = EndRowArrays::carve(c, N);
            return r;
        };
        Carve sizing;
        carve(sizing);
        const ThreadScratch scratch(sizing.total);

        volatile const int32_t* tolvex_cancel = cancel_ptr(cancel_flag);
        std::atomic<bool> tolvex_aborted{false};
        const int64_t n_rows = static_cast<int64_t>(M);
#pragma omp parallel
        {
            Carve cv{scratch.thread(omp_get_thread_num())};
            const Rows r = carve(cv);
            const double* H_n = tab.H_n.data();
#pragma omp for schedule(static)
            for (int64_t m = 0; m < n_rows; ++m) {
                if (cancel_skip(tolvex_cancel, tolvex_aborted)) continue;
                const double* cm = g.oc + 3 * m;
                const double* tm = g.ot + 3 * m;
                // Step A: geometry and phases of every source, the sources in
                // vector lanes, then the rule nodes of each source in lanes.
                row_geometry(cm, tm, a_sq, g.sc, g.st, H_n, N, r.g);
                if (REFL) refl_rho_p(cm, g.sc, g.st, r.g, rt, static_cast<size_t>(m), N, r.rho_p_a);
                double* __restrict ph = r.ph;
                end_row_geometry(r.e, N, k, tab, r.g.z, r.g.rho, r.g.d1, r.g.d2, r.g.r1, r.g.r2, ph);
                for (size_t n = 0; n < N; ++n) {
                    r.off1_a[n] = -r.e.del[n];
                    r.off2_a[n] = r.e.del[n];
                }
                tensor_rule_nodes(N, n_qp, k, H_n, tab.glt_v.data(), r.g.z, r.g.rho,
                                  {r.g.d1, r.g.d2, r.g.r1, r.g.r2, r.off1_a, r.off2_a}, ph, r.r0q_inv_a);
                // Steps B and C.
                phase_cos_sin(ph, r.cphb, r.sphb, P);
                // Step D: the scalar transcendentals and series of every
                // source (the exact 1/R integral, the end specials), the rule
                // sums in node order with the sources in lanes; then fields and
                // projection in lanes.
                for (size_t n = 0; n < N; ++n)
                    stable_asinh_diff_arg_len(-r.g.d1[n], -r.g.d2[n], 2.0 * H_n[n], r.g.rho[n] * r.g.rho[n],
                                              r.g.r1[n], r.g.r2[n], r.ia_a[n], r.qa_a[n]);
                log1p_signed(r.ia_a, r.qa_a, N);
                tensor_rule_sums(N, n_qp, tab.glw_v.data(), r.cphb, r.sphb, r.r0q_inv_a, r.q0_a, r.qa_a, r.qb_a);
                cplx* rc = oc_p + static_cast<size_t>(m) * N;
                cplx* rs = os_p + static_cast<size_t>(m) * N;
                cplx* rco = oco_p + static_cast<size_t>(m) * N;
                double* __restrict rcd = reinterpret_cast<double*>(rc);
                double* __restrict rsd = reinterpret_cast<double*>(rs);
                double* __restrict rcod = reinterpret_cast<double*>(rco);
                // Four sources at a time, the last N mod 4 one by one, through
                // the same generic body.
                auto fields = [&](auto ld, auto ld_s, size_t n, auto st) {
                    using T = decltype(ld(H_n));
                    using C = EkV<T>;
                    const T H = ld(H_n + n), rho = ld(r.g.rho + n);
                    const EndGeom<T> eg{ld(r.g.z + n),  rho,           H,
                                        ld(r.g.d1 + n), ld(r.g.d2 + n), ld(r.g.r1 + n),
                                        ld(r.g.r2 + n), ld(r.e.rb + n), ld(r.e.del + n),
                                        ld(r.e.rmz + n), ld(r.e.w1 + n), ld(r.e.w2 + n)};
                    const EndDiffs<T> d = end_diffs(k, eg, end_trig(ld, r.e, tab, k, r.cphb, r.sphb, N, n), end_src(ld, tab, n));
                    // Constant term: exact 1/R integral plus the rule on the
                    // half-angle form of (e^{-jkR} - 1)/R.
                    const C rs = rule_sum(ld(r.q0_a + n), ld(r.qa_a + n), ld(r.qb_a + n), ld(r.cphb + n),
                                          ld(r.sphb + n));
                    const C int_G0{ld(r.ia_a + n) + H * rs.re, H * rs.im};
                    const Fields6<T> f = plain_fields(pref_z_im, d, rho, k_sq * int_G0);
                    if (REFL) {
                        // Unprojected fields; the dyad (a complex root and
                        // quotients, library calls) follows in a scalar loop.
                        st(n, f.ez_c, f.ez_s, f.ez_o, f.er_c, f.er_s, f.er_o);
                    } else {
                        const T td = ld(r.g.td + n), rpf = ld(r.g.rpf + n);
                        const C pc = td * f.ez_c + rpf * f.er_c;
                        const C ps = td * f.ez_s + rpf * f.er_s;
                        const C pco = td * f.ez_o + rpf * f.er_o;
                        st(n, pc, ps, pco, pc, ps, pco);
                    }
                };
                auto store = [&](size_t n, int lanes, const auto& f0, const auto& f1, const auto& f2, const auto& r0,
                                 const auto& r1, const auto& r2) {
                    store_row_lanes<REFL>(rcd, rsd, rcod, r.fr_a, n, lanes, f0, f1, f2, r0, r1, r2);
                };
                const size_t N4 = N & ~size_t(3);
                for (size_t n = 0; n < N4; n += 4)
                    fields([](const double* q) { return load4(q); },
                           [](const double* q, size_t st) { return load4(q, st); }, n,
                           [&](size_t i, const auto&... f) { store(i, 4, f...); });
                for (size_t n = N4; n < N; ++n)
                    fields([](const double* q) { return load1(q); },
                           [](const double* q, size_t st) { return load1(q, st); }, n,
                           [&](size_t i, const auto&... f) { store(i, 1, f...); });
                if (REFL)
                    refl_project_row(eps_t, rt, static_cast<size_t>(m), N, r.rho_p_a, r.fr_a, rc, rs, rco,
                                     [&](size_t n) { return std::pair<double, double>{r.g.td[n], r.g.rpf[n]}; });
            }
        }
        throw_if_aborted(tolvex_aborted);
    }
    return py::make_tuple(Phi_const, Phi_sin, Phi_cos);
}

// ---------------------------------------------------------------------------
// Extended thin-wire kernel field tensor.
//
// On a pair the kernel is [1 + b^2 rh^2 c2/(4 r^4) - b^2 c1/(2 r^2)] e^{-jkr}/r
// with r^2 = (s - z)^2 + rh^2, rh the larger and b the smaller of the source
// radius and the observer's regularised distance from the axis.  Each source
// end uses either that form or the plain kernel (gating code 2).

struct EkEnd {
    EkC g1, g1p, g2, g2p, g3, gzp;
};

struct EkGeomRow {
    double z_eval, rhx, rh, b, z1, z2, r2_1, r2_2, td, rpf;  // the end distances live in the row arrays
    bool ext1, ext2, swapped;
};

// Extended end form.  g1 is the kernel at the end, g1p its derivative in the
// end offset zz, g3 its derivative in the observer's radial distance (rh, or
// b when swapped) with the other radius held, gzp the offset derivative of
// the plain kernel; g2, g2p serve the radial fields of the sine and cosine.
inline EkEnd ek_end_gxx(double k, double zz, double rh, double b, double r2, double r, double cph, double sph,
                        bool want_swapped) {
    const double kr = k * r;
    const double kr2 = kr * kr;
    const double ir2 = 1.0 / r2;
    const EkC gz = EkC{cph, sph} * (1.0 / r);
    const EkC gzr = gz * ir2;
    const EkC c1{1.0, kr};
    const EkC c2{3.0 - kr2, 3.0 * kr};
    const EkC c3{6.0 * kr2 - 15.0, kr2 * kr - 15.0 * kr};
    const double a2 = b * b;
    const double t1 = a2 * 0.25 * (rh * rh) * (ir2 * ir2);
    const double t2 = a2 * 0.5 * ir2;
    EkEnd e;
    e.g1 = (1.0 + t1 * c2) * gz - t2 * c1 * gz;
    e.g1p = zz * (t2 * c2 + t1 * c3 - c1) * gzr;
    e.gzp = -zz * c1 * gzr;
    if (!want_swapped) {
        const double irh = 1.0 / rh;
        e.g2 = (1.0 + t1 * c2) * gz * irh;
        e.g2p = zz * (t1 * c3 - c1) * gzr * irh;
        e.g3 = rh * (2.0 * t2 * c2 + t1 * c3 - c1) * gzr;
    } else {
        const double t2b = 0.5 * b;
        e.g2 = -t2b * c1 * gzr;
        e.g2p = zz * (t2b * c2 * gzr) * ir2;
        e.g3 = (rh * rh) * (t2b * c2 * gzr) * ir2 - b * c1 * gzr;
    }
    return e;
}

// Reduced end form: the plain kernel at radial distance rhx.
inline EkEnd ek_end_gx(double zz, double rhx, double r2, double r, double k, double cph, double sph) {
    const double kr = k * r;
    const EkC c1{1.0, kr};
    const EkC gz = EkC{cph, sph} * (1.0 / r);
    const EkC gp = -c1 * gz * (1.0 / r2);
    const double irhx = 1.0 / rhx;
    EkEnd e;
    e.g1 = gz;
    e.g1p = zz * gp;
    e.g2 = gz * irhx;
    e.g2p = zz * gp * irhx;
    e.g3 = rhx * gp;
    e.gzp = EkC{0.0, 0.0};
    return e;
}

// Both end forms of one end, lane by lane the operations of ek_end_gxx and
// ek_end_gx, and the one the lane's gating code and radius order select.
template <class T>
struct EkEndV {
    EkV<T> g1, g1p, g2, g2p, g3, gzp;
};

// What both end forms build on at one end: the kernel e^{-jkr}/r from the
// phase's cosine and sine, its 1/r^2 multiple, the factors C1, C2 and the
// derivative's C3 of the extended kernel, and its T1, T2 at radius b.
template <class T>
struct EkEndBasis {
    EkV<T> gz, gzr, c1, c2, c3;
    T ir2, t1, t2;
};

template <class T>
inline EkEndBasis<T> ek_end_basis(double k, T rh, T b, T r2, T r, T cph, T sph) {
    using C = EkV<T>;
    const T kr = k * r;
    const T kr2 = kr * kr;
    const T ir2 = 1.0 / r2;
    const C gz = C{cph, sph} * (1.0 / r);
    const T a2 = b * b;
    return {gz,
            gz * ir2,
            C{bcast<T>(1.0), kr},
            C{3.0 - kr2, 3.0 * kr},
            C{6.0 * kr2 - 15.0, kr2 * kr - 15.0 * kr},
            ir2,
            a2 * 0.25 * (rh * rh) * (ir2 * ir2),
            a2 * 0.5 * ir2};
}

template <class T, class M>
inline EkEndV<T> ek_end_v(double k, M ext, M swapped, T zz, T rh, T b, T rhx, T r2, T r, T cph, T sph) {
    using C = EkV<T>;
    const EkEndBasis<T> e = ek_end_basis(k, rh, b, r2, r, cph, sph);
    const C &gz = e.gz, &gzr = e.gzr, &c1 = e.c1, &c2 = e.c2, &c3 = e.c3;
    const T ir2 = e.ir2, t1 = e.t1, t2 = e.t2;
    EkEndV<T> x;  // extended
    x.g1 = (1.0 + t1 * c2) * gz - t2 * c1 * gz;
    x.g1p = zz * (t2 * c2 + t1 * c3 - c1) * gzr;
    x.gzp = -zz * c1 * gzr;
    const T irh = 1.0 / rh;
    const C g2_u = (1.0 + t1 * c2) * gz * irh;
    const C g2p_u = zz * (t1 * c3 - c1) * gzr * irh;
    const C g3_u = rh * (2.0 * t2 * c2 + t1 * c3 - c1) * gzr;
    const T t2b = 0.5 * b;
    const C g2_s = -t2b * c1 * gzr;
    const C g2p_s = zz * (t2b * c2 * gzr) * ir2;
    const C g3_s = (rh * rh) * (t2b * c2 * gzr) * ir2 - b * c1 * gzr;
    x.g2 = pick(swapped, g2_s, g2_u);
    x.g2p = pick(swapped, g2p_s, g2p_u);
    x.g3 = pick(swapped, g3_s, g3_u);
    EkEndV<T> y;  // reduced
    const C gp = -c1 * gz * (1.0 / r2);
    const T irhx = 1.0 / rhx;
    y.g1 = gz;
    y.g1p = zz * gp;
    y.g2 = gz * irhx;
    y.g2p = zz * gp * irhx;
    y.g3 = rhx * gp;
    y.gzp = C{T{}, T{}};
    return {pick(ext, x.g1, y.g1), pick(ext, x.g1p, y.g1p), pick(ext, x.g2, y.g2),
            pick(ext, x.g2p, y.g2p), pick(ext, x.g3, y.g3), pick(ext, x.gzp, y.gzp)};
}

// The b^2 terms of the extended end form alone (zero at a reduced end):
// each member the extended end value less the plain kernel's at rh, for an
// observer outside the conductor (rh = rhx).  gzp is the plain kernel's
// offset derivative at an extended end, zero at a reduced one.
template <class T, class M>
inline EkEndV<T> ek_corr_v(double k, M ext, T zz, T rh, T b, T r2, T r, T cph, T sph) {
    using C = EkV<T>;
    const EkEndBasis<T> e = ek_end_basis(k, rh, b, r2, r, cph, sph);
    const C &gz = e.gz, &gzr = e.gzr, &c1 = e.c1, &c2 = e.c2, &c3 = e.c3;
    const T t1 = e.t1, t2 = e.t2;
    const T irh = 1.0 / rh;
    const C zero{T{}, T{}};
    EkEndV<T> x;
    x.g1 = pick(ext, t1 * c2 * gz - t2 * c1 * gz, zero);
    x.g1p = pick(ext, zz * (t2 * c2 + t1 * c3) * gzr, zero);
    x.g2 = pick(ext, t1 * c2 * gz * irh, zero);
    x.g2p = pick(ext, zz * (t1 * c3) * gzr * irh, zero);
    x.g3 = pick(ext, rh * (2.0 * t2 * c2 + t1 * c3) * gzr, zero);
    x.gzp = pick(ext, -zz * c1 * gzr, zero);
    return x;
}

inline bool lane_any(bool m) { return m; }
inline bool lane_any(V4m m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }
inline bool lane_all(bool m) { return m; }
inline bool lane_all(V4m m) { return (m[0] & m[1] & m[2] & m[3]) != 0; }

template <class T, class M>
inline Fields6<T> pick6(M m, const Fields6<T>& a, const Fields6<T>& b) {
    return {pick(m, a.ez_c, b.ez_c), pick(m, a.er_c, b.er_c), pick(m, a.ez_s, b.ez_s),
            pick(m, a.er_s, b.er_s), pick(m, a.ez_o, b.ez_o), pick(m, a.er_o, b.er_o)};
}

inline double lane_sin(double x) { return std::sin(x); }
inline V4d lane_sin(V4d x) { return V4d{std::sin(x[0]), std::sin(x[1]), std::sin(x[2]), std::sin(x[3])}; }

// An extended end seen from inside the conductor: its kernel at
// r_a = sqrt(zz^2 + src_a^2) against the plain kernel at r_x = sqrt(zz^2 +
// rhx^2), both of one end.  Ea = e^{-jk r_a} from e^{-jk r_x} and the step
// r_a - r_x = (src_a^2 - rhx^2)/(r_a + r_x); d holds the extended end value
// less the plain one in g1, g1p, g3 (the plain kernel's G and its offset
// derivative zz DG, DG = -(1 + jkr) G/r^2, differenced through the step)
// and the extended form's gzp.
template <class T>
struct EkSwapEnd {
    EkV<T> Ea;
    EkEndV<T> d;
};

template <class T>
inline EkSwapEnd<T> ek_swap_end(double k, T zz, T sa, T rhx, T sa2d, T r_x, T r_a, EkV<T> Ex) {
    using C = EkV<T>;
    const T dr = sa2d / (r_a + r_x);
    const T hs = lane_sin(0.5 * k * dr);
    const C em{-2.0 * hs * hs, -lane_sin(k * dr)};  // e^{-jk dr} - 1
    const C Ea = Ex + Ex * em;
    const T ia = 1.0 / r_a, ix = 1.0 / r_x;
    const T ia2 = ia * ia, ix2 = ix * ix;
    const C Ga = Ea * ia, Gx = Ex * ix;
    const C dG = Ex * (em * ia - C{dr * (ia * ix), T{}});                // G(r_a) - G(r_x)
    const C dGr = dG * ia - (dr * (ia * ix)) * Gx;                       // G(r_a)/r_a - G(r_x)/r_x
    const C dDG = -(dG * ia2 - (sa2d * (ia2 * ix2)) * Gx + ekv_mul_j(k, dGr));  // DG(r_a) - DG(r_x)
    // The b^2 terms of the extended form at r_a (rh = src_a, b = rhx).
    const T kr = k * r_a, kr2 = kr * kr;
    const C c1{bcast<T>(1.0), kr}, c2{3.0 - kr2, 3.0 * kr}, c3{6.0 * kr2 - 15.0, kr2 * kr - 15.0 * kr};
    const T b2 = rhx * rhx;
    const T t1 = b2 * 0.25 * (sa * sa) * (ia2 * ia2), t2 = b2 * 0.5 * ia2;
    const C gzr = Ga * ia2;
    EkSwapEnd<T> w;
    w.Ea = Ea;
    w.d.g1 = dG + (t1 * c2 - t2 * c1) * Ga;
    w.d.g1p = zz * ((t2 * c2 + t1 * c3) * gzr + dDG);
    w.d.gzp = -zz * c1 * gzr;
    // g3, the radial derivative in the observer's distance rhx: the extended
    // form's (rhx/2) src_a^2 D^2G(r_a) - rhx P(r_a) less the plain -rhx P(r_x),
    // P = -DG, i.e. rhx (DG(r_a) - DG(r_x)) + (rhx/2) src_a^2 D^2G(r_a): two
    // terms of one sign.
    w.d.g3 = rhx * dDG + (0.5 * rhx * (sa * sa)) * (c2 * gzr * ia2);
    return w;
}

// ---------------------------------------------------------------------------
// An observer inside the conductor of a source extended at both ends.
//
// There rh = src_a, b = rhx and both ends carry one kernel,
// K = G - (b^2/4)(d^2/du^2 + k^2) G at radius rh (u = z - s): its b^2 part is
// what the end forms carry as T1 C2 - T2 C1.  With F(z) any of the plain
// kernel's axial fields at radius rh (the constant's -j p (k^2 int G ds +
// d2 P2 - d1 P1), the sine's and the cosine's end differences), d/du acting
// on G(z - s) as d/dz does, the fields of K are exactly
//   E_z   = F - (b^2/4)(F'' + k^2 F),
//   E_rho = -(b/2) F'          (the derivative in b of K is -(b/2)(d^2/du^2 + k^2) G),
// the constant's k^2 int G ds keeping its rule sum and its z derivative
// being -k^2 (G2 - G1).  The end forms are these derivatives' end terms,
// which for a far pair cancel to (H/R)^2 and more; the derivatives of the
// cancellation-free end differences keep those digits.  They are taken
// exactly, by forward-mode differentiation to second order: the same
// operations on (value, d/dz, d^2/dz^2) triples, from the z derivatives of
// the geometry and of the end trigonometry.  Such pairs are few (an observer
// within src_a of the axis), so this runs one pair at a time.

struct Dz {
    double v, d, dd;  // value, d/dz, d^2/dz^2
};
inline Dz operator+(Dz a, Dz b) { return {a.v + b.v, a.d + b.d, a.dd + b.dd}; }
inline Dz operator-(Dz a, Dz b) { return {a.v - b.v, a.d - b.d, a.dd - b.dd}; }
inline Dz operator-(Dz a) { return {-a.v, -a.d, -a.dd}; }
inline Dz operator*(Dz a, Dz b) {
    return {a.v * b.v, a.d * b.v + a.v * b.d, a.dd * b.v + 2.0 * (a.d * b.d) + a.v * b.dd};
}
inline Dz operator/(Dz a, Dz b) {
    const double q = a.v / b.v;
    const double qd = (a.d - q * b.d) / b.v;
    return {q, qd, (a.dd - 2.0 * (qd * b.d) - q * b.dd) / b.v};
}
inline Dz operator+(Dz a, double b) { return {a.v + b, a.d, a.dd}; }
inline Dz operator+(double a, Dz b) { return {a + b.v, b.d, b.dd}; }
inline Dz operator-(Dz a, double b) { return {a.v - b, a.d, a.dd}; }
inline Dz operator-(double a, Dz b) { return {a - b.v, -b.d, -b.dd}; }
inline Dz operator*(Dz a, double b) { return {a.v * b, a.d * b, a.dd * b}; }
inline Dz operator*(double a, Dz b) { return {a * b.v, a * b.d, a * b.dd}; }
inline Dz operator/(double a, Dz b) { return Dz{a, 0.0, 0.0} / b; }
inline bool operator<(Dz a, Dz b) { return a.v < b.v; }
inline bool operator>(Dz a, Dz b) { return a.v > b.v; }
inline bool operator>=(Dz a, Dz b) { return a.v >= b.v; }
inline bool operator<=(Dz a, Dz b) { return a.v <= b.v; }

// Value, first and second derivative of a complex triple.
inline EkV<double> part(EkV<Dz> x, int order) {
    return order == 0 ? EkV<double>{x.re.v, x.im.v}
                      : order == 1 ? EkV<double>{x.re.d, x.im.d} : EkV<double>{x.re.dd, x.im.dd};
}

// The six fields of an observer inside the conductor of a source extended
// at both ends (see above); d1, d2 the end offsets z +- H, rr1, rr2 the end
// distances at radius sa, int_G0 the constant's int G ds at radius sa (exact
// 1/R part plus rule).  The rule's node phases are referred to the row's
// e^{-jk Rb} at rhx, Ex, and the end distances at sa to that Rb by their
// offsets off1, off2: the end terms take their phase the same way, so that
// the cancellation of a far pair's axial terms (the constant's k^2 int G ds
// against its end terms on the axis) meets one rounding of k Rb, not two.
inline Fields6<double> inside_both_extended(double k, double p, const SourceTables& tab, size_t n, double z,
                                            double d1, double d2, double sa, double rhx, double rr1,
                                            double rr2, EkC int_G0, EkC Ex, double off1, double off2) {
    using C = EkV<double>;
    const double H = tab.H_n[n];
    const double sa2 = sa * sa;
    // Geometry at radius sa and its z derivatives, each formed without
    // cancellation: R' = d/R and R'' = sa^2/R^3 at each end; delta' =
    // -(d1/R1 - d2/R2)/2 and delta'' = -(sa^2/2)(1/R1^3 - 1/R2^3);
    // (Rb - |z|)' = -(sgn d1 w1/R1 + sgn d2 w2/R2)/2 - sgn z [|z| < |H|]
    // (w = R - |d|), its kinks at d = 0 and |z| = |H| cancelling.  The signs
    // are those of z + 0 (lane_abs takes + at 0).
    const double Rb = 0.5 * (rr1 + rr2), iRb = 1.0 / Rb;
    const double del = -(H * z) * iRb;
    const double w1 = sa2 / (rr1 + std::fabs(d1)), w2 = sa2 / (rr2 + std::fabs(d2));
    const double rmz = mean_minus_abs_z(z, H, w1, w2);
    const double az = std::fabs(z), aH = std::fabs(H);
    const double Pi = rr1 * rr2, iPi = 1.0 / Pi;
    const double Dn = end_ratio_diff(az, aH, z, H, sa2, d1, d2, rr1, rr2, iPi);
    const double D3 = end_cube_diff(del, Rb, Pi, iPi);
    const double i1 = 1.0 / rr1, i2 = 1.0 / rr2;
    const double R1dd = sa2 * (i1 * i1 * i1), R2dd = sa2 * (i2 * i2 * i2);
    const double Rbd = 0.5 * (d1 * i1 + d2 * i2), Rbdd = 0.5 * (R1dd + R2dd);
    const double deld = -0.5 * Dn, deldd = -0.5 * sa2 * D3;
    const double sg1 = d1 < 0.0 ? -1.0 : 1.0, sg2 = d2 < 0.0 ? -1.0 : 1.0, sgz = z < 0.0 ? -1.0 : 1.0;
    const bool beside = z < 0.0 ? az <= aH : az < aH;
    const double w1d = -sg1 * w1 * i1, w2d = -sg2 * w2 * i2;
    const double rmzd = 0.5 * (w1d + w2d) - (beside ? sgz : 0.0);
    // End trigonometry at radius sa: e^{-jk Rb} and the cosine and sine of
    // x = k delta, with their derivatives.
    const double x = k * del, xd = k * deld, xdd = k * deldd;
    const double kdr = k * (0.5 * (off1 + off2)), hs = std::sin(0.5 * kdr);
    const C Ek = C{Ex.re, Ex.im} * C{1.0 - 2.0 * hs * hs, -std::sin(kdr)};  // e^{-jk Rb} at sa
    const double c = std::cos(x), s = std::sin(x);
    const double smcx = sin_minus_xcos(x, s, c);
    const double u = tab.kH[n], au = tab.abs_kH[n];
    const double eps = au * rmz * iRb, se = std::sin(eps), s2 = std::sin(2.0 * au - eps);
    const double psi = psi_ends(u, tab.sin_kH[n], tab.smc_kH[n], x, s, smcx, eps, se, s2);
    // E' = -jk Rb' E, E'' = (-jk Rb'' - k^2 Rb'^2) E
    const C E1d = ekv_mul_j(-k * Rbd, Ek);
    const C E2d = ekv_mul_j(-k * Rbdd, Ek) + (-(k * k) * (Rbd * Rbd)) * Ek;
    const EndGeom<Dz> g{{z, 1.0, 0.0},
                        {sa, 0.0, 0.0},
                        {H, 0.0, 0.0},
                        {d1, 1.0, 0.0},
                        {d2, 1.0, 0.0},
                        {rr1, d1 * i1, R1dd},
                        {rr2, d2 * i2, R2dd},
                        {Rb, Rbd, Rbdd},
                        {del, deld, deldd},
                        {rmz, rmzd, Rbdd},
                        {w1, w1d, R1dd},
                        {w2, w2d, R2dd}};
    const EndTrig<Dz> t{EkV<Dz>{{Ek.re, E1d.re, E2d.re}, {Ek.im, E1d.im, E2d.im}},
                        {c, -s * xd, -c * (xd * xd) - s * xdd},
                        {s, c * xd, -s * (xd * xd) + c * xdd},
                        {smcx, x * s * xd, (s + x * c) * (xd * xd) + x * s * xdd},
                        {psi, 0.0, 0.0},
                        {u < 0.0 ? -se : se, 0.0, 0.0}};
    auto cst = [](double y) { return Dz{y, 0.0, 0.0}; };
    const EndSrc<Dz> src{cst(tab.sin_kH[n]), cst(tab.cos_kH[n]), cst(tab.ksu[n]), cst(tab.sKH[n]), cst(tab.iH[n])};
    // p_diff, s_v and c_v are not used here (s_v's and c_v's derivative parts would mean nothing: psi and
    // sin_eps enter as constants).
    const EndDiffs<Dz> dd = end_diffs(k, g, t, src);
    const double k2 = k * k, q = 0.25 * rhx * rhx, bk2 = k2 * q;
    const C a0 = part(dd.a_diff, 0), a1 = part(dd.a_diff, 1), a2 = part(dd.a_diff, 2);
    const C g0 = part(dd.g_diff, 0), g1 = part(dd.g_diff, 1);
    const C s0 = part(dd.s_g, 0), s1 = part(dd.s_g, 1), s2d = part(dd.s_g, 2);
    const C c0 = part(dd.c_g, 0), c1 = part(dd.c_g, 1), c2d = part(dd.c_g, 2);
    const C kint = ((1.0 - bk2) * k2) * C{int_G0.re, int_G0.im};
    Fields6<double> f;
    f.ez_c = ekv_mul_j(-p, kint + (1.0 - bk2) * a0 - q * (a2 - k2 * g1));
    f.ez_s = ekv_mul_j(-p, s0 - q * (s2d + k2 * s0));
    f.ez_o = ekv_mul_j(-p, c0 - q * (c2d + k2 * c0));
    const double pb = 0.5 * p * rhx;
    f.er_c = ekv_mul_j(pb, a1 - k2 * g0);
    f.er_s = ekv_mul_j(pb, s1);
    f.er_o = ekv_mul_j(pb, c1);
    return f;
}

inline void set_lane(Fields6<double>& f, int, const Fields6<double>& x) { f = x; }
inline void set_lane(Fields6<V4d>& f, int l, const Fields6<double>& x) {
    EkV<V4d>* dst[] = {&f.ez_c, &f.er_c, &f.ez_s, &f.er_s, &f.ez_o, &f.er_o};
    const EkV<double>* src[] = {&x.ez_c, &x.er_c, &x.ez_s, &x.er_s, &x.ez_o, &x.er_o};
    for (int i = 0; i < 6; ++i) {
        dst[i]->re[l] = src[i]->re;
        dst[i]->im[l] = src[i]->im;
    }
}

template <bool REFL>
py::tuple sinusoidal_field_tensor_ek_impl(const darr& obs_centers, const darr& obs_tangents,
                                          const darr& src_centers, const darr& src_tangents, const darr& seg_h,
                                          double a, double k, double eta, const darr& gl_t, const darr& gl_w,
                                          const darr& src_a, const i8arr& ind1, const i8arr& ind2,
                                          const darr& cos_th, const darr& px_t, const darr& py_t, const darr& tm_p,
                                          const darr& tn_p, cplx eps_t, uintptr_t cancel_flag) {
    const TensorArgs g = tensor_args(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, gl_t, gl_w,
                                     &src_a, &ind1, &ind2);
    ReflTables rt;
    if (REFL) rt = refl_tables(g.M, g.N, cos_th, px_t, py_t, tm_p, tn_p);
    check_tensor_values(a, k);
    check_tensor_geometry(g);
    check_src_a(src_a.data(), g.N);
    const size_t M = g.M, N = g.N, n_qp = g.n_qp;
    auto Phi_const = new_cplx(M, N);
    auto Phi_sin = new_cplx(M, N);
    auto Phi_cos = new_cplx(M, N);
    cplx* oc_p = Phi_const.mutable_data();
    cplx* os_p = Phi_sin.mutable_data();
    cplx* oco_p = Phi_cos.mutable_data();
    const double* sa_p = src_a.data();
    const int8_t* i1_p = ind1.data();
    const int8_t* i2_p = ind2.data();
    {
        py::gil_scoped_release nogil;
        const SourceTables tab(g.sh, N, k, g.gt, g.gw, n_qp, 0.5);
        const std::vector<double> sa_v(sa_p, sa_p + N);
        std::vector<unsigned char> ext1_v(N), ext2_v(N);
        for (size_t n = 0; n < N; ++n) {
            ext1_v[n] = i1_p[n] != 2;
            ext2_v[n] = i2_p[n] != 2;
        }
        const double con_im = eta / (k * FOUR_PI);
        const double a_sq = a * a;
        const double k_sq = k * k;
        const size_t S = n_qp + 2;
        const size_t P = mul_sz(N, S);
        const size_t NQ = mul_sz(N, n_qp);

        struct Rows {
            double *ph, *cphb, *sphb, *r0q_inv_a, *rho_p_a, *fr_a;
            RowGeom g;
            double *rh_a, *r1_a, *r2_a, *ia_a, *qa_a, *qb_a, *q0_a, *rr1_a, *rr2_a, *off1_a, *off2_a;
            EndRowArrays e;
        };
        auto carve = [&](Carve& c) {
            Rows r;
            r.ph = c.take(P);
            r.cphb = c.take(P);
            r.sphb = c.take(P);
            r.r0q_inv_a = c.take(NQ);
            r.rho_p_a = REFL ? c.take(N) : nullptr;
            r.fr_a = REFL ? c.take(mul_sz(N, 6)) : nullptr;
            r.g = RowGeom::carve(c, N);
            double** per_src[] = {&r.rh_a, &r.r1_a, &r.r2_a, &r.ia_a, &r.qa_a, &r.qb_a, &r.q0_a,
                                  &r.rr1_a, &r.rr2_a, &r.off1_a, &r.off2_a};
            for (double** d : per_src) *d = c.take(N);
            r.e = EndRowArrays::carve(c, N);
            return r;
        };
        Carve sizing;
        carve(sizing);
        const ThreadScratch scratch(sizing.total);
        std::vector<EkGeomRow> gmr_all(mul_sz(N, scratch.n_threads()));

        volatile const int32_t* tolvex_cancel = cancel_ptr(cancel_flag);
        std::atomic<bool> tolvex_aborted{false};
        const int64_t n_rows = static_cast<int64_t>(M);
#pragma omp parallel
        {
            const int tid = omp_get_thread_num();
            Carve cv{scratch.thread(tid)};
            const Rows r = carve(cv);
            EkGeomRow* gmr = gmr_all.data() + static_cast<size_t>(tid) * N;
            const double* H_n = tab.H_n.data();
#pragma omp for schedule(static)
            for (int64_t m = 0; m < n_rows; ++m) {
                if (cancel_skip(tolvex_cancel, tolvex_aborted)) continue;
                const double* cm = g.oc + 3 * m;
                const double* tm = g.ot + 3 * m;
                // The row's geometry (the plain tensor's, at rhx), then the
                // two radii of each pair and the end distances of its gating.
                row_geometry(cm, tm, a_sq, g.sc, g.st, H_n, N, r.g);
                if (REFL) refl_rho_p(cm, g.sc, g.st, r.g, rt, static_cast<size_t>(m), N, r.rho_p_a);
                for (size_t n = 0; n < N; ++n) {
                    EkGeomRow& gr = gmr[n];
                    const double rhx = r.g.rho[n], sa = sa_v[n];
                    gr.z_eval = r.g.z[n];
                    gr.rhx = rhx;
                    gr.swapped = sa > rhx;
                    gr.rh = gr.swapped ? sa : rhx;
                    gr.b = gr.swapped ? rhx : sa;
                    gr.z1 = -r.g.d1[n];
                    gr.z2 = -r.g.d2[n];
                    gr.ext1 = ext1_v[n] != 0;
                    gr.ext2 = ext2_v[n] != 0;
                    const double rad1 = gr.ext1 ? gr.rh : rhx, rad2 = gr.ext2 ? gr.rh : rhx;
                    gr.r2_1 = gr.z1 * gr.z1 + rad1 * rad1;
                    gr.r2_2 = gr.z2 * gr.z2 + rad2 * rad2;
                    gr.td = r.g.td[n];
                    gr.rpf = r.g.rpf[n];
                    r.rh_a[n] = gr.rh;
                }
                // The end phases of the plain kernel at rhx: an extended end
                // inside the conductor takes its own distance's phase from
                // these and the small step between the two (below).
                double* ph = r.ph;
                end_row_geometry(r.e, N, k, tab, r.g.z, r.g.rho, r.g.d1, r.g.d2, r.g.r1, r.g.r2, ph);
                // The rule and the exact 1/R integral at radius rh: its end
                // distances, and their offsets from the mean Rb at rhx (inside
                // the conductor through the step (rh^2 - rhx^2)/(R(rh) + R(rhx))).
                {
                    const double* __restrict d1_a = r.g.d1;
                    const double* __restrict d2_a = r.g.d2;
                    const double* __restrict rh_a = r.rh_a;
                    const double* __restrict rhx_a = r.g.rho;
                    const double* __restrict x1_a = r.g.r1;
                    const double* __restrict x2_a = r.g.r2;
                    const double* __restrict del_a = r.e.del;
                    double* __restrict rr1_a = r.rr1_a;
                    double* __restrict rr2_a = r.rr2_a;
                    double* __restrict off1_a = r.off1_a;
                    double* __restrict off2_a = r.off2_a;
                    double* __restrict g1_a = r.r1_a;
                    double* __restrict g2_a = r.r2_a;
                    const unsigned char* __restrict e1_v = ext1_v.data();
                    const unsigned char* __restrict e2_v = ext2_v.data();
#pragma omp simd
                    for (size_t n = 0; n < N; ++n) {
                        const double rh = rh_a[n], rhx = rhx_a[n];
                        const double rh2 = rh * rh;
                        const double rr1 = std::sqrt(d1_a[n] * d1_a[n] + rh2), rr2 = std::sqrt(d2_a[n] * d2_a[n] + rh2);
                        const double s1 = rr1 + x1_a[n], s2 = rr2 + x2_a[n];
                        const double q = (rh - rhx) * (rh + rhx) / (s1 * s2);  // zero outside the conductor
                        rr1_a[n] = rr1;
                        rr2_a[n] = rr2;
                        off1_a[n] = -del_a[n] + q * s2;
                        off2_a[n] = del_a[n] + q * s1;
                        // the gated end distances: rh at an extended end, rhx
                        // at a reduced one
                        g1_a[n] = e1_v[n] ? rr1 : x1_a[n];
                        g2_a[n] = e2_v[n] ? rr2 : x2_a[n];
                    }
                }
                tensor_rule_nodes(N, n_qp, k, H_n, tab.glt_v.data(), r.g.z, r.rh_a,
                                  {r.g.d1, r.g.d2, r.rr1_a, r.rr2_a, r.off1_a, r.off2_a}, ph, r.r0q_inv_a);
                phase_cos_sin(ph, r.cphb, r.sphb, P);
                cplx* rc = oc_p + static_cast<size_t>(m) * N;
                cplx* rs = os_p + static_cast<size_t>(m) * N;
                cplx* rco = oco_p + static_cast<size_t>(m) * N;
                // The exact 1/R integral (a scalar log1p), the end specials and
                // the rule sums, then the closed forms of four sources at a time
                // in AVX lanes.
                for (size_t n = 0; n < N; ++n)
                    stable_asinh_diff_arg_len(-r.g.d1[n], -r.g.d2[n], 2.0 * H_n[n], r.rh_a[n] * r.rh_a[n],
                                              r.rr1_a[n], r.rr2_a[n], r.ia_a[n], r.qa_a[n]);
                log1p_signed(r.ia_a, r.qa_a, N);
                tensor_rule_sums(N, n_qp, tab.glw_v.data(), r.cphb, r.sphb, r.r0q_inv_a, r.q0_a, r.qa_a, r.qb_a);
                double* __restrict rcd = reinterpret_cast<double*>(rc);
                double* __restrict rsd = reinterpret_cast<double*>(rs);
                double* __restrict rcod = reinterpret_cast<double*>(rco);
                auto fields = [&](auto ld, auto ld_s, auto ldg, auto ldm, size_t n, auto st) {
                    using T = decltype(ld(H_n));
                    using C = EkV<T>;
                    const T z1 = ldg(n, &EkGeomRow::z1), z2 = ldg(n, &EkGeomRow::z2), H = ld(H_n + n);
                    const T rh = ldg(n, &EkGeomRow::rh), bb = ldg(n, &EkGeomRow::b), rhx = ld(r.g.rho + n);
                    const auto swapped = ldm(n, &EkGeomRow::swapped);
                    const auto ext1 = ldm(n, &EkGeomRow::ext1), ext2 = ldm(n, &EkGeomRow::ext2);
                    const T r2_1 = ldg(n, &EkGeomRow::r2_1), r2_2 = ldg(n, &EkGeomRow::r2_2);
                    const T r_1 = ld(r.r1_a + n), r_2 = ld(r.r2_a + n);
                    const EndTrig<T> tr = end_trig(ld, r.e, tab, k, r.cphb, r.sphb, N, n);
                    const C E1 = tr.E * C{tr.c, tr.s}, E2 = tr.E * C{tr.c, -tr.s};  // e^{-jk r_1}, e^{-jk r_2}
                    const double p = con_im;
                    const T sK = ld(tab.sin_kH.data() + n), cK = ld(tab.cos_kH.data() + n);
                    const T kcK = k * cK, ksK = k * sK;
                    const C rs = rule_sum(ld(r.q0_a + n), ld(r.qa_a + n), ld(r.qb_a + n), ld(r.cphb + n),
                                          ld(r.sphb + n));
                    const C int_G0{ld(r.ia_a + n) + H * rs.re, H * rs.im};
                    const T bk = k * bb;
                    const T bk2 = bk * 0.25 * bk;
                    const C kint = ((1.0 - bk2) * k_sq) * int_G0;
                    // Every pair: the plain kernel's fields at rhx from the end
                    // differences.
                    const EndGeom<T> eg{ld(r.g.z + n), rhx, H, ld(r.g.d1 + n), ld(r.g.d2 + n), ld(r.g.r1 + n),
                                        ld(r.g.r2 + n), ld(r.e.rb + n), ld(r.e.del + n), ld(r.e.rmz + n),
                                        ld(r.e.w1 + n), ld(r.e.w2 + n)};
                    Fields6<T> f = plain_fields(p, end_diffs(k, eg, tr, end_src(ld, tab, n)), rhx, kint);
                    auto add_axial = [&](const EkEndV<T>& c1, const EkEndV<T>& c2, Fields6<T>& g) __attribute__((always_inline)) {
                        g.ez_s = g.ez_s + ekv_mul_j(p, kcK * (c2.g1 - c1.g1) - sK * (c2.g1p + c1.g1p));
                        g.ez_o = g.ez_o + ekv_mul_j(-p, cK * (c2.g1p - c1.g1p) + ksK * (c2.g1 + c1.g1));
                        g.ez_c = g.ez_c + ekv_mul_j(-p, (c2.g1p - c1.g1p) - bk2 * (c2.gzp - c1.gzp));
                    };
                    // Outside the conductor (rh = rhx): plus the b^2 terms of
                    // the extended ends in end form, their two ends subtracted
                    // as they stand.  They are a b^2/R^2 share of the field,
                    // so the subtraction costs little on segments longer than
                    // their radius; on shorter ones the sine column loses the
                    // digits the docstring states.
                    auto add_corr = [&](Fields6<T>& o) __attribute__((always_inline)) {
                        const EkEndV<T> c1 = ek_corr_v(k, ext1, z1, rh, bb, r2_1, r_1, E1.re, E1.im);
                        const EkEndV<T> c2 = ek_corr_v(k, ext2, z2, rh, bb, r2_2, r_2, E2.re, E2.im);
                        add_axial(c1, c2, o);
                        o.er_s = o.er_s + ekv_mul_j(-p, sK * (z1 * c1.g2p + z2 * c2.g2p + c1.g2 + c2.g2) -
                                                            kcK * (z2 * c2.g2 - z1 * c1.g2));
                        o.er_o = o.er_o + ekv_mul_j(-p, ksK * (z1 * c1.g2 + z2 * c2.g2) +
                                                            cK * (c2.g2 - c1.g2 + z2 * c2.g2p - z1 * c1.g2p));
                        o.er_c = o.er_c + ekv_mul_j(p, c2.g3 - c1.g3);
                    };
                    if (!lane_any(swapped)) {
                        add_corr(f);
                    } else {
                        if (!lane_all(swapped)) {
                            Fields6<T> o = f;
                            add_corr(o);
                            f = pick6(swapped, f, o);
                        }
                        // Inside the conductor (rh = src_a > rhx = b), one end
                        // extended (both extended: below, both reduced: the
                        // plain kernel at rhx).  Axial fields: the plain
                        // kernel's at rhx plus, at the extended end, its own
                        // kernel less the plain one, a (src_a^2 - rhx^2)/r^2
                        // share of the end value formed without cancellation,
                        // so that the end differences of the two lose nothing.
                        // Radial sine and cosine fields: the end forms whole
                        // (the two ends' kernels differ, so their terms do not
                        // cancel); the constant's, whose two end terms agree to
                        // H/R far away, the plain one plus the extended end's
                        // difference.
                        const T sa2d = (rh - rhx) * (rh + rhx);
                        const EkSwapEnd<T> w1 = ek_swap_end(k, z1, rh, rhx, sa2d, ld(r.g.r1 + n), r_1, E1);
                        const EkSwapEnd<T> w2 = ek_swap_end(k, z2, rh, rhx, sa2d, ld(r.g.r2 + n), r_2, E2);
                        const C zero{T{}, T{}};
                        const EkEndV<T> c1{pick(ext1, w1.d.g1, zero), pick(ext1, w1.d.g1p, zero), zero, zero, zero,
                                           pick(ext1, w1.d.gzp, zero)};
                        const EkEndV<T> c2{pick(ext2, w2.d.g1, zero), pick(ext2, w2.d.g1p, zero), zero, zero, zero,
                                           pick(ext2, w2.d.gzp, zero)};
                        Fields6<T> o = f;
                        add_axial(c1, c2, o);
                        const C Ea1 = pick(ext1, w1.Ea, E1), Ea2 = pick(ext2, w2.Ea, E2);
                        const EkEndV<T> e1 = ek_end_v(k, ext1, swapped, z1, rh, bb, rhx, r2_1, r_1, Ea1.re, Ea1.im);
                        const EkEndV<T> e2 = ek_end_v(k, ext2, swapped, z2, rh, bb, rhx, r2_2, r_2, Ea2.re, Ea2.im);
                        // g2 + zz g2p of an end; at a reduced end (G/rhx)(rhx^2/r^2
                        // - jk zz^2/r), its 1 - zz^2/r^2 formed as rhx^2/r^2.
                        const T rx2 = rhx * rhx;
                        const C h1 = pick(ext1, e1.g2 + z1 * e1.g2p,
                                          e1.g2 * C{rx2 / r2_1, -(k * z1 * z1 / r_1)});
                        const C h2 = pick(ext2, e2.g2 + z2 * e2.g2p,
                                          e2.g2 * C{rx2 / r2_2, -(k * z2 * z2 / r_2)});
                        const C erho_sin = ekv_mul_j(-p, sK * (h1 + h2) - kcK * (z2 * e2.g2 - z1 * e1.g2));
                        const C erho_cos = ekv_mul_j(-p, ksK * (z1 * e1.g2 + z2 * e2.g2) + cK * (h2 - h1));
                        const C erho_const = ekv_mul_j(p, e2.g3 - e1.g3);
                        const auto any_ext = ext1 | ext2;
                        o.er_s = pick(any_ext, erho_sin, o.er_s);
                        o.er_o = pick(any_ext, erho_cos, o.er_o);
                        // One end extended, away from it: the constant's
                        // radial field is the plain one at rhx plus the
                        // extended end's g3 less the plain one's (for a far
                        // pair the two ends' g3 agree to H/R).
                        o.er_c = o.er_c + ekv_mul_j(p, pick(ext2, w2.d.g3, zero) - pick(ext1, w1.d.g3, zero));
                        // One end extended: close to it (r_a > 2 r_x) its
                        // kernel less the plain one is nearly the plain one
                        // negated, and the end forms themselves, which no
                        // end cancellation acts on there, are the sound sum.
                        const T rxe1 = ld(r.g.r1 + n), rxe2 = ld(r.g.r2 + n);
                        const auto close = (ext1 & (r_1 > 2.0 * rxe1)) | (ext2 & (r_2 > 2.0 * rxe2));
                        if (any_lane(close)) {
                            const C ez_s = ekv_mul_j(p, kcK * (e2.g1 - e1.g1) - sK * (e2.g1p + e1.g1p));
                            const C ez_o = ekv_mul_j(-p, cK * (e2.g1p - e1.g1p) + ksK * (e2.g1 + e1.g1));
                            const C ez_c = ekv_mul_j(-p, kint + (e2.g1p - e1.g1p) - bk2 * (e2.gzp - e1.gzp));
                            o.ez_s = pick(close, ez_s, o.ez_s);
                            o.ez_o = pick(close, ez_o, o.ez_o);
                            o.ez_c = pick(close, ez_c, o.ez_c);
                            o.er_c = pick(close, erho_const, o.er_c);
                        }
                        f = pick6(swapped, o, f);
                        // Both ends extended: one kernel at both ends, by the
                        // end differences at radius src_a.
                        const auto both = swapped & ext1 & ext2;
                        if (any_lane(both)) {
                            constexpr int L = sizeof(T) / sizeof(double);
                            for (int l = 0; l < L; ++l) {
                                if (!lane_true(both, l)) continue;
                                const size_t i = n + static_cast<size_t>(l);
                                set_lane(f, l,
                                         inside_both_extended(k, p, tab, i, r.g.z[i], r.g.d1[i], r.g.d2[i], sa_v[i],
                                                              r.g.rho[i], r.rr1_a[i], r.rr2_a[i],
                                                              {lane(int_G0.re, l), lane(int_G0.im, l)},
                                                              {lane(tr.E.re, l), lane(tr.E.im, l)}, r.off1_a[i],
                                                              r.off2_a[i]));
                            }
                        }
                    }
                    if (REFL) {
                        st(n, f.ez_c, f.ez_s, f.ez_o, f.er_c, f.er_s, f.er_o);
                    } else {
                        const T td = ldg(n, &EkGeomRow::td), rpf = ldg(n, &EkGeomRow::rpf);
                        const C pc = td * f.ez_c + rpf * f.er_c;
                        const C ps = td * f.ez_s + rpf * f.er_s;
                        const C pco = td * f.ez_o + rpf * f.er_o;
                        st(n, pc, ps, pco, pc, ps, pco);
                    }
                };
                auto store = [&](size_t n, int lanes, const auto& f0, const auto& f1, const auto& f2, const auto& r0,
                                 const auto& r1, const auto& r2) {
                    store_row_lanes<REFL>(rcd, rsd, rcod, r.fr_a, n, lanes, f0, f1, f2, r0, r1, r2);
                };
                const size_t N4 = N & ~size_t(3);
                for (size_t n = 0; n < N4; n += 4)
                    fields([](const double* q) { return load4(q); },
                           [](const double* q, size_t st) { return load4(q, st); },
                           [&](size_t i, double EkGeomRow::*f) {
                               return V4d{gmr[i].*f, gmr[i + 1].*f, gmr[i + 2].*f, gmr[i + 3].*f};
                           },
                           [&](size_t i, bool EkGeomRow::*f) {
                               return V4m{gmr[i].*f ? -1LL : 0LL, gmr[i + 1].*f ? -1LL : 0LL,
                                          gmr[i + 2].*f ? -1LL : 0LL, gmr[i + 3].*f ? -1LL : 0LL};
                           },
                           n, [&](size_t i, const auto&... f) { store(i, 4, f...); });
                for (size_t n = N4; n < N; ++n)
                    fields([](const double* q) { return load1(q); },
                           [](const double* q, size_t st) { return load1(q, st); },
                           [&](size_t i, double EkGeomRow::*f) { return gmr[i].*f; },
                           [&](size_t i, bool EkGeomRow::*f) { return gmr[i].*f; }, n,
                           [&](size_t i, const auto&... f) { store(i, 1, f...); });
                if (REFL)
                    refl_project_row(eps_t, rt, static_cast<size_t>(m), N, r.rho_p_a, r.fr_a, rc, rs, rco,
                                     [&](size_t n) { return std::pair<double, double>{gmr[n].td, gmr[n].rpf}; });
            }
        }
        throw_if_aborted(tolvex_aborted);
    }
    return py::make_tuple(Phi_const, Phi_sin, Phi_cos);
}

// ---------------------------------------------------------------------------
// Fused Galerkin far fill: the field tensor of each test segment's nq Gauss
// points reduced at once against the segment's sparse test weights, for the
// currents 1, sin(ks) and cos(ks) - 1.

// The extended-kernel inputs (null for the plain fill).
struct GalerkinEkBlock {
    const double* src_a = nullptr;
    const int64_t *g_obs = nullptr, *g_src = nullptr;
    const double *gx = nullptr, *gw = nullptr;
    size_t n_gl = 0;
};

// The caller's three destinations and the fold factor; the members hold one
// reference each and release it with the block.
struct GalerkinFoldBlock {
    py::array_t<cplx> dst_const, dst_sin, dst_cos;
    double s_re = 1.0, s_im = 0.0;
};

namespace {

// t - sinh t, i.e. asinh(x) - x at x = sinh t; by its series below |t| = 1,
// carried to t^19 so that the first omitted term, t^21/21!, is below 2e-19
// of the sum everywhere the series is used.
inline double asinh_minus_arg_from_t(double t) {
    if (std::fabs(t) < 1.0) return odd_series(t, TMS_SERIES);
    return t - std::sinh(t);
}

// Singular step of a far-fill row, per source: the exact 1/R integral
// (ia), X = sinh of it and t_sing = int ds/R - H (1/r1 + 1/r2) (the
// cos(ks) - 1 column's singular part), and (A sin B - B sin A)/(kH) with
// A, B = kH +- phi, the one of them that vanishes on the axis beyond an end
// formed as kH (Rb - |z|)/Rb.  Arguments first, then the log1p, asinh and
// sines in four-lane passes, then the series; scr holds 4 N doubles.
void far_row_singular(size_t N, double k, const SourceTables& tab, const double* z_a, const double* rho_a,
                      const double* d1_a, const double* d2_a, const double* r1_a, const double* r2_a,
                      const EndRowArrays& e, double* __restrict ia, double* __restrict x_a,
                      double* __restrict tsing, double* __restrict wsm, double* __restrict scr) {
    const double* H_n = tab.H_n.data();
    double* __restrict sgn = scr;
    double* __restrict ang_a = scr + N;
    double* __restrict sin_a = scr + 2 * N;
    double* __restrict sin_b = scr + 3 * N;
    for (size_t n = 0; n < N; ++n) {
        const double H = H_n[n], rho = rho_a[n];
        const double dz1 = d1_a[n], dz2 = d2_a[n], r1 = r1_a[n], r2 = r2_a[n];
        const double rho2 = rho * rho;
        stable_asinh_diff_arg_len(-dz1, -dz2, 2.0 * H, rho2, r1, r2, ia[n], sgn[n]);
        x_a[n] = beyond_span(std::fabs(z_a[n]), std::fabs(H)) ? 2.0 * H * (dz1 + dz2) / (dz1 * r2 + dz2 * r1)
                                                              : (dz1 * r2 - dz2 * r1) / rho2;
        const double kH = tab.kH[n];
        const double near_ang = kH * e.rmz[n] / e.rb[n];
        ang_a[n] = near_ang;
        wsm[n] = 2.0 * kH - near_ang;
    }
    log1p_signed(ia, sgn, N);
    const size_t N4 = N & ~size_t(3);
#pragma omp simd simdlen(4)
    for (size_t n = 0; n < N4; ++n) tsing[n] = asinh(x_a[n]);
#pragma omp simd simdlen(4)
    for (size_t n = 0; n < N4; ++n) sin_a[n] = sin(ang_a[n]);
#pragma omp simd simdlen(4)
    for (size_t n = 0; n < N4; ++n) sin_b[n] = sin(wsm[n]);
    for (size_t n = N4; n < N; ++n) {
        tsing[n] = std::asinh(x_a[n]);
        sin_a[n] = std::sin(ang_a[n]);
        sin_b[n] = std::sin(wsm[n]);
    }
    for (size_t n = 0; n < N; ++n) {
        const double H = H_n[n], rho = rho_a[n];
        const double r1 = r1_a[n], r2 = r2_a[n];
        const double rho2 = rho * rho;
        const double X = x_a[n], t_asx = tsing[n];
        tsing[n] = std::fabs(X) < 1.0 ? H * rho2 * X * X / (r1 * (r1 + r2) * r2) + asinh_minus_arg_from_t(t_asx)
                                      : t_asx - H * (1.0 / r2 + 1.0 / r1);
        const double kH = tab.kH[n];
        const double sm_near = sin_minus_arg_of(ang_a[n], sin_a[n]), sm_far = sin_minus_arg_of(wsm[n], sin_b[n]);
        const bool ahead = z_a[n] >= 0.0;  // A = kH + phi is the far angle
        const double A_ang = ahead ? wsm[n] : ang_a[n], B_ang = ahead ? ang_a[n] : wsm[n];
        const double smA = ahead ? sm_far : sm_near, smB = ahead ? sm_near : sm_far;
        wsm[n] = kH != 0.0 ? (A_ang * smB - B_ang * smA) / kH : 0.0;  // O(kH^3): 0 at H = 0
    }
}

}  // namespace

// One fold destination: the object itself, checked but never converted.
py::array_t<cplx> galerkin_fold_dest(const py::handle& h, py::ssize_t nnz, py::ssize_t N, const char* which) {
    const std::string name = std::string("out[") + which + "]";
    if (!py::array_t<cplx>::check_(h)) throw std::runtime_error(name + " must be a complex128 array");
    auto arr = py::reinterpret_borrow<py::array_t<cplx>>(h);
    if (arr.ndim() != 2 || arr.shape(0) != nnz || arr.shape(1) != N)
        throw std::runtime_error(name + " must have shape (nnz, N)");
    if (!(arr.flags() & py::array::c_style) || !arr.writeable())
        throw std::runtime_error(name + " must be C-contiguous and writeable");
    return arr;
}

bool galerkin_fold_block(const py::object& out, cplx scale, py::ssize_t nnz, py::ssize_t N, GalerkinFoldBlock& blk) {
    if (out.is_none()) return false;
    const py::sequence seq(out);  // TypeError for anything that is not a sequence
    if (seq.size() != 3) throw std::runtime_error("out must be (const, sin, cos) — three (nnz, N) complex arrays");
    // Each item is fetched and checked before the next one is fetched.
    blk.dst_const = galerkin_fold_dest(py::object(seq[0]), nnz, N, "const");
    blk.dst_sin = galerkin_fold_dest(py::object(seq[1]), nnz, N, "sin");
    blk.dst_cos = galerkin_fold_dest(py::object(seq[2]), nnz, N, "cos");
    blk.s_re = scale.real();
    blk.s_im = scale.imag();
    return true;
}

namespace {

struct ByteRange {
    const char* p;
    size_t n;
};

inline bool overlaps(const ByteRange& a, const ByteRange& b) {
    return a.n != 0 && b.n != 0 && a.p < b.p + b.n && b.p < a.p + a.n;
}

template <class T>
ByteRange range_of(const T* p, size_t count) {
    return {reinterpret_cast<const char*>(p), count * sizeof(T)};
}

}  // namespace

namespace {

// The extended-kernel delta of one eligible pair: the extended kernel less
// the plain one integrated on the caller's rule through s = z - rho sinh t,
// for the currents 1, sin(ks) and cos(ks) - 1, axial and radial (d[0..5] =
// dz_c, dr_c, dz_s, dr_s, dz_o, dr_o).  The hyperbolic and circular
// functions of the nodes in four-lane passes (scr holds 6 n_gl doubles),
// then the sums in node order.
void ek_delta_pair(double k, double z, double rho, double H, const GalerkinEkBlock& ekb, double* scr, EkC d[6]) {
    const size_t n_gl = ekb.n_gl;
    const double rho2 = rho * rho, k_sq = k * k;
    const double t_lo = std::asinh((z - H) / rho), t_hi = std::asinh((z + H) / rho);
    const double t_mid = (t_lo + t_hi) * 0.5, t_half = (t_hi - t_lo) * 0.5;
    double* __restrict R_a = scr;
    double* __restrict zeta_a = scr + n_gl;
    double* __restrict skr_a = scr + 2 * n_gl;
    double* __restrict ckr_a = scr + 3 * n_gl;
    double* __restrict sx_a = scr + 4 * n_gl;
    double* __restrict hx_a = scr + 5 * n_gl;
    const double* __restrict gx = ekb.gx;
    const size_t G4 = n_gl & ~size_t(3);
#pragma omp simd simdlen(4)
    for (size_t i = 0; i < G4; ++i) R_a[i] = rho * cosh(t_mid + t_half * gx[i]);
#pragma omp simd simdlen(4)
    for (size_t i = 0; i < G4; ++i) zeta_a[i] = rho * sinh(t_mid + t_half * gx[i]);
    for (size_t i = G4; i < n_gl; ++i) {
        R_a[i] = rho * std::cosh(t_mid + t_half * gx[i]);
        zeta_a[i] = rho * std::sinh(t_mid + t_half * gx[i]);
    }
#pragma omp simd simdlen(4)
    for (size_t i = 0; i < G4; ++i) skr_a[i] = sin(k * R_a[i]);
#pragma omp simd simdlen(4)
    for (size_t i = 0; i < G4; ++i) ckr_a[i] = cos(k * R_a[i]);
#pragma omp simd simdlen(4)
    for (size_t i = 0; i < G4; ++i) sx_a[i] = sin(k * (z - zeta_a[i]));
#pragma omp simd simdlen(4)
    for (size_t i = 0; i < G4; ++i) hx_a[i] = sin(k * (z - zeta_a[i]) * 0.5);
    for (size_t i = G4; i < n_gl; ++i) {
        skr_a[i] = std::sin(k * R_a[i]);
        ckr_a[i] = std::cos(k * R_a[i]);
        sx_a[i] = std::sin(k * (z - zeta_a[i]));
        hx_a[i] = std::sin(k * (z - zeta_a[i]) * 0.5);
    }
    EkC dz_c{0.0, 0.0}, dr_c{0.0, 0.0}, dz_s{0.0, 0.0}, dr_s{0.0, 0.0}, dz_o{0.0, 0.0}, dr_o{0.0, 0.0};
    for (size_t i = 0; i < n_gl; ++i) {
        const double R = R_a[i], zeta = zeta_a[i];
        const double wq = t_half * ekb.gw[i] * R;
        const double kR = k * R;
        const EkC base{ckr_a[i] / R, -(skr_a[i] / R)};
        const double kR2 = kR * kR;
        const EkC a1{1.0, kR};
        const EkC a2{3.0 - kR2, 3.0 * kR};
        const EkC a3{15.0 - 6.0 * kR2, 15.0 * kR - kR2 * kR};
        const EkC a4{105.0 - 45.0 * kR2 + kR2 * kR2, 105.0 * kR - 10.0 * kR2 * kR};
        const double inv2 = 1.0 / (R * R);
        const double inv4 = inv2 * inv2, inv6 = inv2 * inv4, inv8 = inv2 * inv6;
        const EkC gd1 = a1 * base * inv2;
        const EkC gd2 = a2 * base * inv4 * 0.25;
        const EkC gd3 = a3 * base * inv6 * (-0.125);
        const EkC gd4 = a4 * base * inv8 * 0.0625;
        const double z4 = 4.0 * zeta * zeta;
        const EkC lz = z4 * (rho2 * gd4 + gd3) + k_sq * (rho2 * gd2 - 0.5 * gd1) + 2.0 * (rho2 * gd3 + gd2);
        const EkC lr = (8.0 * gd3 + 4.0 * rho2 * gd4) * rho * zeta;
        const double hsx = hx_a[i];
        const double sw_s = wq * sx_a[i];
        const double sw_o = -2.0 * hsx * hsx * wq;
        dz_c = dz_c + wq * lz;
        dr_c = dr_c + wq * lr;
        dz_s = dz_s + sw_s * lz;
        dr_s = dr_s + sw_s * lr;
        dz_o = dz_o + sw_o * lz;
        dr_o = dr_o + sw_o * lr;
    }
    d[0] = dz_c;
    d[1] = dr_c;
    d[2] = dz_s;
    d[3] = dr_s;
    d[4] = dz_o;
    d[5] = dr_o;
}

}  // namespace

namespace {

// The far fill's per-call tables.
struct FarTables {
    const SourceTables& tab;
    const double *cKm1, *smarg;        // cos kH - 1, sin kH - kH
    const unsigned char* near2;        // node j's nearer end is s = +H
    const double* step;                // the node's step from that end, over H
    double w_def, w_mom;               // sum w_j - 2 and sum w_j t_j (0 for a symmetric rule)
    double k, k_sq, p;                 // p = eta/(4 pi k)
    size_t N, n_qp;
};

// One thread's scratch of a far-fill row (slot-major phase buffer, node
// tables node-major).
struct FarRow {
    double *ph, *cphb, *sphb;
    RowGeom g;
    double *dc_a, *r0q_inv_a, *phi_c_re, *phi_c_im, *phi_s_re, *phi_s_im, *phi_co_re, *phi_co_im, *buf;
    double *ia_a, *x_a, *tsing_a, *wsm_a, *fld_a, *sc_a, *ekn, *rc_a, *dc2_a, *dc1_a, *cs_a;
    EndRowArrays e;
};

// Phase slots of one source in a far-fill row: the end s = +H, phi, the
// centre's distance less r2, then the rule nodes' distances less the nearer
// end's.  (The end s = -H has no slot: its half angle is the other end's
// less phi, and so is its offset from the centre's.)
constexpr size_t IX_H2 = 0, IX_PHI = 1, IX_DC = 2, IX_DQ = 3;

// Below this |kH| every offset D of a distance from the source centre's has
// |k D| <= |kH| (|R(s) - R(0)| <= |s|), so the short series below serves the
// whole source and its sums are taken with the nodes.
constexpr double FAR_SHORT_KH = 0.5;

// e^{-ju} - 1 + ju by the series of cos u - 1 and u - sin u, NT terms each
// (from u^2 and u^3), Horner in u^2 on the reciprocal factorials with fused
// steps.  NT = 7 is good to 1e-17 of each part for |u| <= 1/2 (the first
// omitted terms, u^16/16! and u^17/17!), NT = 9 for |u| <= 1.
template <int NT, class T>
inline EkV<T> expm1_plus_ju_series(T u) {
    static_assert(NT >= 2 && NT <= 9, "reciprocal factorials 1/2! ... 1/19!");
    // RF[i] = 1/(i + 2)!
    constexpr double RF[18] = {1.0 / 2.0,
                               1.0 / 6.0,
                               1.0 / 24.0,
                               1.0 / 120.0,
                               1.0 / 720.0,
                               1.0 / 5040.0,
                               1.0 / 40320.0,
                               1.0 / 362880.0,
                               1.0 / 3628800.0,
                               1.0 / 39916800.0,
                               1.0 / 479001600.0,
                               1.0 / 6227020800.0,
                               1.0 / 87178291200.0,
                               1.0 / 1307674368000.0,
                               1.0 / 20922789888000.0,
                               1.0 / 355687428096000.0,
                               1.0 / 6402373705728000.0,
                               1.0 / 121645100408832000.0};
    const T u2 = u * u;
    // cos u - 1 = u^2 sum_i (-1)^(i+1) u^(2i)/(2i+2)!, u - sin u = u^3 sum_i (-1)^i u^(2i)/(2i+3)!
    constexpr double sg = (NT % 2) ? 1.0 : -1.0;  // (-1)^(NT-1)
    T pc = bcast<T>(-sg * RF[2 * NT - 2]), ps = bcast<T>(sg * RF[2 * NT - 1]);
    for (int i = NT - 2; i >= 0; --i) {
        const double si = (i % 2) ? -1.0 : 1.0;
        pc = lane_fma(pc, u2, bcast<T>(-si * RF[2 * i]));
        ps = lane_fma(ps, u2, bcast<T>(si * RF[2 * i + 1]));
    }
    return {pc * u2, ps * (u2 * u)};
}

// e^{-ju} - 1 + ju at any u: below |u| = 1 by the long series, above it from
// the half angle (c, sn) of -u/2, as -2 sn^2 + j (u + 2 sn c).
template <class T>
inline EkV<T> expm1_plus_ju(T u, T c, T sn) {
    const EkV<T> s = expm1_plus_ju_series<9>(u);
    const auto small = u * u < bcast<T>(1.0);
    return {small ? s.re : -2.0 * sn * sn, small ? s.im : u + 2.0 * sn * c};
}

// Half-angle end phases and phi = k (r1 - r2)/2, then the centre distance
// Rc, D2 = r2 - Rc and D1 = r1 - Rc, and per rule node 1/R_j, delta_j = R_j -
// r_near (through the node's step) and its half-angle phase, and D_j = R_j -
// Rc as delta_j plus the nearer end's D; no difference of two distances is
// formed.  With them the three sums of the cos(ks) - 1 rule taken about the
// centre (see far_row_fields), rule nodes less the two ends, into cs_a:
//   sum w/R (e^{-jkD} - 1 + jkD)   (sources with |kH| < FAR_SHORT_KH; the
//                                   others' D_j go to dc_a instead),
//   sum w/R D^2,   sum w (s^2 - D^2),
// the last 2 Rc times the distance's second-order part q = R - Rc + z s/Rc
// (with R = Rc sqrt(1 + x), x = (s^2 - 2 z s)/Rc^2: sqrt(1 + x) - 1 - x/2 =
// -(sqrt(1 + x) - 1)^2/2).  D_j's rounding, eps of H, stays at the eps level
// of each sum's terms, the same D_j entering e^{-jkD} - 1 + jkD and D^2,
// whose leading parts cancel on the axis.  The sources in lanes.
void far_row_nodes(const FarTables& ft, const FarRow& r) {
    const size_t N = ft.N;
    const double k = ft.k, mhk = -0.5 * k;
    const double* H_n = ft.tab.H_n.data();
    for (size_t n = 0; n < N; ++n) {
        r.ph[IX_H2 * N + n] = mhk * r.g.r2[n];
        r.ph[IX_PHI * N + n] = 2.0 * k * H_n[n] * r.g.z[n] / (r.g.r2[n] + r.g.r1[n]);  // k (r1 - r2) / 2
    }
    const double *glt_v = ft.tab.glt_v.data(), *glw_v = ft.tab.glw_v.data();
    auto nodes = [&](auto ld, size_t n, auto st) {
        using T = decltype(ld(H_n));
        using C = EkV<T>;
        const T z = ld(r.g.z + n), rho = ld(r.g.rho + n), H = ld(H_n + n);
        const T rho2 = rho * rho;
        const T r1 = ld(r.g.r1 + n), r2 = ld(r.g.r2 + n);
        const T dz1 = ld(r.g.d1 + n), dz2 = ld(r.g.d2 + n);
        const T Rc = lane_sqrt(z * z + rho2);
        const T sum2 = r2 + Rc, sum1 = r1 + Rc;
        const T dc2 = H * (H - 2.0 * z) / sum2, dc1 = H * (H + 2.0 * z) / sum1;
        st(r.rc_a + n, Rc);
        st(r.dc2_a + n, dc2);
        st(r.dc1_a + n, dc1);
        st(r.ph + IX_DC * N + n, mhk * dc2);
        const bool keep_d = any_lane(ld(ft.tab.abs_kH.data() + n) >= bcast<T>(FAR_SHORT_KH));
        const T ir2 = 1.0 / r2, ir1 = 1.0 / r1;
        C s_e = -(ir2 * expm1_plus_ju_series<7>(k * dc2) + ir1 * expm1_plus_ju_series<7>(k * dc1));
        T s_d = -(ir2 * (dc2 * dc2) + ir1 * (dc1 * dc1));
        T s_q = -((H - dc2) * (H + dc2) + (H - dc1) * (H + dc1));
        for (size_t j = 0; j < ft.n_qp; ++j) {
            const T sj = H * glt_v[j];
            const T dzj = z - sj;
            const T Rj = lane_sqrt(dzj * dzj + rho2);
            const T inv = 1.0 / Rj;
            const bool near2 = ft.near2[j] != 0;
            const T r_near = near2 ? r2 : r1, dz_near = near2 ? dz2 : dz1;
            const T dj = H * ft.step[j] * (dz_near + dzj) / (r_near + Rj);
            const T D = dj + (near2 ? dc2 : dc1);
            st(r.r0q_inv_a + j * N + n, inv);
            st(r.ph + (IX_DQ + j) * N + n, mhk * dj);
            if (keep_d) st(r.dc_a + j * N + n, D);
            const T wr = glw_v[j] * inv;
            s_e = s_e + wr * expm1_plus_ju_series<7>(k * D);
            s_d += wr * (D * D);
            s_q += glw_v[j] * ((sj - D) * (sj + D));
        }
        st(r.cs_a + n, s_e.re);
        st(r.cs_a + N + n, s_e.im);
        st(r.cs_a + 2 * N + n, s_d);
        st(r.cs_a + 3 * N + n, s_q);
    };
    const size_t N4 = N & ~size_t(3);
    for (size_t n = 0; n < N4; n += 4)
        nodes([](const double* q) { return load4(q); }, n, [](double* q, V4d x) { std::memcpy(q, &x, sizeof x); });
    for (size_t n = N4; n < N; ++n)
        nodes([](const double* q) { return load1(q); }, n, [](double* q, double x) { *q = x; });
}
// End terms and node sums of the three currents, projected on the
// observer tangent into the row's phi buffers; with ekb (a test segment with
// a label), the extended-kernel delta of the eligible pairs first.
void far_row_fields(const FarTables& ft, const FarRow& r, const GalerkinEkBlock* ekb, int64_t g_obs_m) {
    const size_t N = ft.N, n_qp = ft.n_qp;
    const double k = ft.k, k_sq = ft.k_sq;
    const bool any_ek = ekb != nullptr;
    auto fields = [&](auto ld, auto ld_s, size_t n, auto st) {
        using T = decltype(ld(ft.tab.H_n.data()));
        using C = EkV<T>;
        const T H = ld(ft.tab.H_n.data() + n);
        const T sK = ld(ft.tab.sin_kH.data() + n), cK = ld(ft.tab.cos_kH.data() + n),
                cKm1 = ld(ft.cKm1 + n);
        const T z = ld(r.g.z + n), rho = ld(r.g.rho + n);
        const T dz1 = ld(r.g.d1 + n), dz2 = ld(r.g.d2 + n), r1 = ld(r.g.r1 + n), r2 = ld(r.g.r2 + n);
        const T rho2 = rho * rho;
        const double p_z = ft.p, p_rho = -ft.p;
        const T c_h2 = ld(r.cphb + IX_H2 * N + n), s_h2 = ld(r.sphb + IX_H2 * N + n);
        // The end s = -H's half angle from the other end's and phi, so that
        // every phase of the pair shares the one rounding of k r2 (each
        // rounded alone, the end and node terms would disagree by eps k r,
        // which the cancellation of a far pair's terms multiplies).
        const T cph_p = ld(r.cphb + IX_PHI * N + n), sph_p = ld(r.sphb + IX_PHI * N + n);
        const T c_h1 = c_h2 * cph_p + s_h2 * sph_p, s_h1 = s_h2 * cph_p - c_h2 * sph_p;
        const C E2{c_h2 * c_h2 - s_h2 * s_h2, 2.0 * c_h2 * s_h2};  // e^{-jk r2}
        const C E1{c_h1 * c_h1 - s_h1 * s_h1, 2.0 * c_h1 * s_h1};
        const T ir2 = 1.0 / r2, ir1 = 1.0 / r1;
        const C G2 = E2 * ir2, G1 = E1 * ir1;
        const C T2 = G2 * C{ir2 * ir2, k * ir2}, T1 = G1 * C{ir1 * ir1, k * ir1};

        // Every distance about the centre's, Rc: half angle of -k Rc/2 from
        // the end's and the slot of D2 = r2 - Rc (D1's from D2's and phi).
        const T Rc = ld(r.rc_a + n), inv_rc = 1.0 / Rc;
        const T c_d2 = ld(r.cphb + IX_DC * N + n), s_d2 = ld(r.sphb + IX_DC * N + n);
        const T c_c = c_h2 * c_d2 + s_h2 * s_d2, s_c = s_h2 * c_d2 - c_h2 * s_d2;
        const T c_d1 = cph_p * c_d2 + sph_p * s_d2, s_d1 = cph_p * s_d2 - sph_p * c_d2;
        const C Ec{c_c * c_c - s_c * s_c, 2.0 * c_c * s_c};  // e^{-jk Rc}
        const C Ec_m1{-2.0 * s_c * s_c, 2.0 * c_c * s_c};
        // f(s) = (e^{-jkR} - 1)/R about the centre: f_c, and B = (e^{-jkRc} - 1)
        // + jk Rc e^{-jkRc} = -Rc^2 df/dR, formed as (e^{-ju} - 1 + ju) + ju
        // (e^{-ju} - 1), u = k Rc, which has no cancellation for small u.
        const T u_c = k * Rc;
        const C eps_c = expm1_plus_ju(u_c, c_c, s_c);
        const C B{eps_c.re - u_c * Ec_m1.im, eps_c.im + u_c * Ec_m1.re};
        const T b_q = inv_rc * inv_rc;
        const C Bq = B * b_q;
        // f(s_j) - f_c - f'_c s_j at a distance R = Rc + D with second-order
        // offset q has no first-order part left to cancel:
        // (e^{-jkRc} (e^{-jkD} - 1 + jkD) + (D/Rc)^2 B)/R - B q/Rc^2.  Its
        // three sums over the nodes less the ends come from the node pass;
        // a source with |kH| >= FAR_SHORT_KH takes the first here, from the
        // D_j and their half angles (the node's step from the nearer end
        // plus that end's D), the long series below |k D| = 1.
        C s_e{ld(r.cs_a + n), ld(r.cs_a + N + n)};
        const T s_d = ld(r.cs_a + 2 * N + n) * b_q, s_q = ld(r.cs_a + 3 * N + n) * (0.5 * inv_rc);
        const auto long_src = ld(ft.tab.abs_kH.data() + n) >= bcast<T>(FAR_SHORT_KH);
        if (any_lane(long_src)) {
            const T d2 = ld(r.dc2_a + n), d1 = ld(r.dc1_a + n);
            C s_l = -(ir2 * expm1_plus_ju(k * d2, c_d2, s_d2) + ir1 * expm1_plus_ju(k * d1, c_d1, s_d1));
            for (size_t j = 0; j < n_qp; ++j) {
                const bool near2 = ft.near2[j] != 0;
                const T c_dj = ld(r.cphb + (IX_DQ + j) * N + n), s_dj = ld(r.sphb + (IX_DQ + j) * N + n);
                const T c_dn = near2 ? c_d2 : c_d1, s_dn = near2 ? s_d2 : s_d1;
                const T c_D = c_dj * c_dn - s_dj * s_dn, s_D = s_dj * c_dn + c_dj * s_dn;
                const T wr = ft.tab.glw_v[j] * ld(r.r0q_inv_a + j * N + n);
                s_l = s_l + wr * expm1_plus_ju(k * ld(r.dc_a + j * N + n), c_D, s_D);
            }
            s_e = pick(long_src, s_l, s_e);
        }

        // The node terms of the constant current, summed in node order,
        // each phase about the nearer end's.
        T reg_re = T{} + 0.0, reg_im = T{} + 0.0;
        for (size_t j = 0; j < n_qp; ++j) {
            const bool near2 = ft.near2[j] != 0;
            const T c_near = near2 ? c_h2 : c_h1, s_near = near2 ? s_h2 : s_h1;
            const T c_dj = ld(r.cphb + (IX_DQ + j) * N + n), s_dj = ld(r.sphb + (IX_DQ + j) * N + n);
            const T h_s = s_near * c_dj + c_near * s_dj;
            const T h_c = c_near * c_dj - s_near * s_dj;
            const T wr = ft.tab.glw_v[j] * ld(r.r0q_inv_a + j * N + n);
            reg_re += wr * (-2.0 * h_s * h_s);
            reg_im += wr * (2.0 * h_s * h_c);
        }

        // The end differences (P2 - P1, d2 P2 - d1 P1 and the
        // sine's) without cancellation.
        const C ref{E2.re * cph_p + E2.im * sph_p, E2.im * cph_p - E2.re * sph_p};  // e^{-jk(r1+r2)/2}
        const EndGeom<T> eg{z,      rho,           H, dz1, dz2, r1, r2, ld(r.e.rb + n), ld(r.e.del + n),
                            ld(r.e.rmz + n), ld(r.e.w1 + n), ld(r.e.w2 + n)};
        const EndTrig<T> tr = end_trig_of(ld, r.e, ft.tab, k, n, ref, cph_p, T(-sph_p));  // k delta = -phi
        const EndDiffs<T> ed = end_diffs(k, eg, tr, end_src(ld, ft.tab, n));

        // Constant current.
        const T int_inv_r0 = ld(r.ia_a + n);
        const T ireg_re = H * reg_re, ireg_im = H * reg_im;
        const C Ezb = ed.a_diff;
        const C ez_c = ekv_mul_j(-p_z, C{k_sq * (int_inv_r0 + ireg_re) + Ezb.re, k_sq * ireg_im + Ezb.im});
        const C er_c = ekv_mul_j(p_rho * rho, ed.p_diff);

        // sin(k s).
        const C ez_s = ekv_mul_j(-p_z, ed.s_g);
        const T p_rho_r = p_rho / rho;
        const C er_s = ekv_mul_j(-p_rho_r, ed.s_v);

        // cos(k s) - 1: m_reg is the rule's (e^{-jkR} - 1)/R less
        // its end values, each value taken about the centre's so that the
        // first-order parts (of the size H/R of the result on far pairs) are
        // the rule's moment sum w_j t_j times f'_c, not a cancellation.
        const T X = ld(r.x_a + n);
        const T t_sing = ld(r.tsing_a + n);
        const C f_c = Ec_m1 * inv_rc;
        const C m_reg = Ec * s_e + s_d * B - s_q * Bq + ft.w_def * f_c + (ft.w_mom * H * z * inv_rc) * Bq;
        const C d_int{H * m_reg.re + t_sing, H * m_reg.im};
        const C inner = k_sq * (d_int - (ld(ft.smarg + n) / k) * (G1 + G2)) - cKm1 * Ezb;
        const C ez_o = ekv_mul_j(p_z, inner);
        // d_lin / H, its denominator dz1 dz2 + rho^2 + r1 r2 without the
        // cancellation of dz1 dz2 < 0 against r1 r2 inside the span:
        // r1 r2 + dz1 dz2 = rho^2 (dz1^2 + dz2^2 + rho^2)/(r1 r2 - dz1 dz2).
        const T p12 = dz1 * dz2, q12 = r1 * r2;
        const T inner_sum = p12 < bcast<T>(0.0) ? rho2 * (dz1 * dz1 + dz2 * dz2 + rho2) / (q12 - p12) : p12 + q12;
        const T d_lin_H = -8.0 * H * H * z * rho2 / ((inner_sum + rho2) * (r1 + r2) * r1 * r2);
        const T w_even = d_lin_H * sK * cph_p + ld(r.wsm_a + n);
        const T w_odd = -(X * rho2 / (r1 * r2)) * sK * sph_p;
        const C W = C{w_even, w_odd} * ref;
        const C er_o = ekv_mul_j(p_rho_r, (rho2 * cKm1) * ed.p_diff - k * W);
        st(n, ez_c, er_c, ez_s, er_s, ez_o, er_o);
    };
    // Projected values into the row buffers, or, when some pair
    // of the row may take the extended-kernel delta, the bare
    // fields for the scalar pass below.
    auto store = [&](size_t n, int lanes, const auto& ez_c, const auto& er_c, const auto& ez_s,
                     const auto& er_s, const auto& ez_o, const auto& er_o) {
        for (int l = 0; l < lanes; ++l) {
            const size_t i = n + static_cast<size_t>(l);
            const EkC f[6] = {{lane(ez_c.re, l), lane(ez_c.im, l)}, {lane(er_c.re, l), lane(er_c.im, l)},
                              {lane(ez_s.re, l), lane(ez_s.im, l)}, {lane(er_s.re, l), lane(er_s.im, l)},
                              {lane(ez_o.re, l), lane(ez_o.im, l)}, {lane(er_o.re, l), lane(er_o.im, l)}};
            if (any_ek) {
                std::memcpy(r.fld_a + 12 * i, f, sizeof f);
                continue;
            }
            const double td = r.g.td[i], rpf = r.g.rpf[i];
            const EkC pc = td * f[0] + rpf * f[1];
            const EkC ps = td * f[2] + rpf * f[3];
            const EkC pco = td * f[4] + rpf * f[5];
            r.phi_c_re[i] = pc.re;
            r.phi_c_im[i] = pc.im;
            r.phi_s_re[i] = ps.re;
            r.phi_s_im[i] = ps.im;
            r.phi_co_re[i] = pco.re;
            r.phi_co_im[i] = pco.im;
        }
    };
    const size_t N4 = N & ~size_t(3);
    for (size_t n = 0; n < N4; n += 4)
        fields([](const double* q) { return load4(q); },
               [](const double* q, size_t st) { return load4(q, st); }, n,
               [&](size_t i, const auto&... f) { store(i, 4, f...); });
    for (size_t n = N4; n < N; ++n)
        fields([](const double* q) { return load1(q); },
               [](const double* q, size_t st) { return load1(q, st); }, n,
               [&](size_t i, const auto&... f) { store(i, 1, f...); });
    if (any_ek) {
        for (size_t n = 0; n < N; ++n) {
            EkC f[6];
            std::memcpy(f, r.fld_a + 12 * n, sizeof f);
            EkC &ez_c = f[0], &er_c = f[1], &ez_s = f[2], &er_s = f[3], &ez_o = f[4], &er_o = f[5];
            if (g_obs_m == ekb->g_src[n]) {
                EkC d[6];
                ek_delta_pair(k, r.g.z[n], r.g.rho[n], ft.tab.H_n[n], *ekb, r.ekn, d);
                const double sa = ekb->src_a[n];
                const double gain = sa * sa * ft.p;
                ez_c = ez_c + ek_mul_j(-gain, d[0]);
                er_c = er_c + ek_mul_j(-gain, d[1]);
                ez_s = ez_s + ek_mul_j(-gain, d[2]);
                er_s = er_s + ek_mul_j(-gain, d[3]);
                ez_o = ez_o + ek_mul_j(-gain, d[4]);
                er_o = er_o + ek_mul_j(-gain, d[5]);
            }
            const double td = r.g.td[n], rpf = r.g.rpf[n];
            const EkC pc = td * ez_c + rpf * er_c;
            const EkC ps = td * ez_s + rpf * er_s;
            const EkC pco = td * ez_o + rpf * er_o;
            r.phi_c_re[n] = pc.re;
            r.phi_c_im[n] = pc.im;
            r.phi_s_re[n] = ps.re;
            r.phi_s_im[n] = ps.im;
            r.phi_co_re[n] = pco.re;
            r.phi_co_im[n] = pco.im;
        }
    }
}

// Row o's share of every entry of its test segment: dst[e][n] += w[e] phi[n],
// the weight on the left, one fused multiply-add a part.
void far_row_reduce(const FarRow& r, size_t N, const double* w, size_t nq, size_t n_e, double* bc, double* bs,
                    double* bco) {
    for (size_t e = 0; e < n_e; ++e) {
        const double wr = w[2 * e * nq], wi = w[2 * e * nq + 1];
        const size_t off = 2 * e * N;
        auto reduce = [&](double* __restrict d, const double* __restrict pr, const double* __restrict pi) {
#pragma omp simd
            for (size_t n = 0; n < N; ++n) {
                d[2 * n] += std::fma(pr[n], wr, -(wi * pi[n]));
                d[2 * n + 1] += std::fma(pi[n], wr, wi * pr[n]);
            }
        };
        reduce(bc + off, r.phi_c_re, r.phi_c_im);
        reduce(bs + off, r.phi_s_re, r.phi_s_im);
        reduce(bco + off, r.phi_co_re, r.phi_co_im);
    }
}

// A finished test segment's buffer into the caller's rows: out += s v.
void far_fold(const double* bc, const double* bs, const double* bco, double* dc, double* ds, double* dco, size_t blk,
              double fold_re, double fold_im) {
    const double* src[3] = {bc, bs, bco};
    double* dst[3] = {dc, ds, dco};
    for (int X = 0; X < 3; ++X) {
        const double* __restrict v = src[X];
        double* __restrict d = dst[X];
        if (fold_im == 0.0) {
#pragma omp simd
            for (size_t i = 0; i < blk; ++i) d[i] = std::fma(fold_re, v[i], d[i]);
        } else {
#pragma omp simd
            for (size_t i = 0; i < blk / 2; ++i) {
                const double vr = v[2 * i], vi = v[2 * i + 1];
                d[2 * i] += std::fma(fold_re, vr, -(fold_im * vi));
                d[2 * i + 1] += std::fma(fold_re, vi, fold_im * vr);
            }
        }
    }
}

}  // namespace

template <bool WITH_EK>
py::tuple galerkin_far_fill_impl(const darr& obs_centers, const darr& obs_tangents, const darr& obs_radius,
                                 const darr& src_centers, const darr& src_tangents, const darr& src_hh, double k,
                                 double eta, const darr& gl_t, const darr& gl_w, const zarr& w_entry,
                                 const iarr& starts, uintptr_t cancel_flag, const GalerkinEkBlock* ekb,
                                 const GalerkinFoldBlock* fold) {
    auto voc = obs_centers.unchecked<2>();
    auto vot = obs_tangents.unchecked<2>();
    auto vor = obs_radius.unchecked<1>();
    auto vsc = src_centers.unchecked<2>();
    auto vst = src_tangents.unchecked<2>();
    auto vsh = src_hh.unchecked<1>();
    auto vgt = gl_t.unchecked<1>();
    auto vgw = gl_w.unchecked<1>();
    auto vw = w_entry.unchecked<2>();
    auto vs = starts.unchecked<1>();
    if (voc.shape(1) != 3 || vot.shape(1) != 3 || vsc.shape(1) != 3 || vst.shape(1) != 3)
        throw std::runtime_error("center/tangent arrays must have shape (N, 3)");
    const py::ssize_t N_s = vsc.shape(0);
    if (vst.shape(0) != N_s || vsh.shape(0) != N_s) throw std::runtime_error("src arrays must all have matching N");
    if (vgt.shape(0) != vgw.shape(0)) throw std::runtime_error("gl_t and gl_w must have matching length");
    if (vs.shape(0) < 1) throw std::runtime_error("starts must have length n_test_segments + 1");
    const size_t M = static_cast<size_t>(vs.shape(0) - 1);
    const size_t nq = static_cast<size_t>(vw.shape(1));
    size_t n_rows = 0;
    const bool rows_overflow = __builtin_mul_overflow(M, nq, &n_rows);
    if (rows_overflow || static_cast<size_t>(voc.shape(0)) != n_rows || static_cast<size_t>(vot.shape(0)) != n_rows ||
        static_cast<size_t>(vor.shape(0)) != n_rows)
        throw std::runtime_error("obs_centers/obs_tangents/obs_radius must have M*nq rows");
    const int64_t nnz_s = vw.shape(0);
    if (vs(M) != nnz_s) throw std::runtime_error("starts[-1] must equal w_entry's row count");
    // Every row of the results belongs to exactly one test segment only when
    // starts rises from 0; anything else would write outside the results or
    // leave rows unwritten.
    if (vs(0) != 0) throw std::runtime_error("starts must begin at 0 and never decrease");
    size_t max_entries = 0;
    for (size_t m = 0; m < M; ++m) {
        if (vs(m + 1) < vs(m)) throw std::runtime_error("starts must begin at 0 and never decrease");
        max_entries = std::max(max_entries, static_cast<size_t>(vs(m + 1) - vs(m)));
    }
    const size_t N = static_cast<size_t>(N_s), nnz = static_cast<size_t>(nnz_s), n_qp = static_cast<size_t>(vgt.shape(0));
    const bool folding = fold != nullptr;
    if (folding) {
        // Threads add into the caller's rows while others read the inputs:
        // a destination may not alias an input, nor partly another item.
        const size_t cells = mul_sz(nnz, N);
        const ByteRange dst[3] = {range_of(fold->dst_const.data(), cells), range_of(fold->dst_sin.data(), cells),
                                  range_of(fold->dst_cos.data(), cells)};
        std::vector<ByteRange> inputs = {
            range_of(obs_centers.data(), 3 * n_rows), range_of(obs_tangents.data(), 3 * n_rows),
            range_of(obs_radius.data(), n_rows),      range_of(src_centers.data(), 3 * N),
            range_of(src_tangents.data(), 3 * N),     range_of(src_hh.data(), N),
            range_of(gl_t.data(), n_qp),              range_of(gl_w.data(), n_qp),
            range_of(w_entry.data(), nnz * nq),       range_of(starts.data(), M + 1)};
        if (WITH_EK) {
            inputs.push_back(range_of(ekb->src_a, N));
            inputs.push_back(range_of(ekb->g_obs, M));
            inputs.push_back(range_of(ekb->g_src, N));
            inputs.push_back(range_of(ekb->gx, ekb->n_gl));
            inputs.push_back(range_of(ekb->gw, ekb->n_gl));
        }
        static const char* const which[3] = {"const", "sin", "cos"};
        for (int i = 0; i < 3; ++i) {
            for (const ByteRange& r : inputs)
                if (overlaps(dst[i], r))
                    throw std::runtime_error(std::string("out[") + which[i] + "] must not share memory with an input array");
            for (int j = 0; j < i; ++j)
                if (overlaps(dst[i], dst[j]) && dst[i].p != dst[j].p)
                    throw std::runtime_error(std::string("out[") + which[i] + "] must be out[" + which[j] +
                                             "] itself or not overlap it");
        }
        // The fold adds into the caller's own doubles, so a destination off
        // its element alignment cannot be served by an aligned copy.
        for (int i = 0; i < 3; ++i)
            if (cells != 0 && reinterpret_cast<uintptr_t>(dst[i].p) % alignof(cplx) != 0)
                throw std::runtime_error(std::string("out[") + which[i] + "] must be aligned for complex128");
    }
    check_wavenumber(k);
    // The rows of a test segment without entries are never read, so they are
    // not checked either.  One pass over each array; a value beyond 1e30 is
    // only noted, so that a NaN, infinite or negative value anywhere in
    // either array is reported first, then obs_radius's range, then src_hh's.
    bool obs_radius_large = false, src_hh_large = false;
    for (size_t m = 0; m < M; ++m)
        if (vs(m + 1) > vs(m))
            for (size_t o = m * nq; o < (m + 1) * nq; ++o) {
                if (!(vor(o) >= 0.0) || !std::isfinite(vor(o)))
                    throw py::value_error("obs_radius must be non-negative and finite");
                if (vor(o) > EXTENT_MAX) obs_radius_large = true;
            }
    for (size_t n = 0; n < N; ++n) {
        if (!(vsh(n) >= 0.0) || !std::isfinite(vsh(n)))
            throw py::value_error("src_hh must be non-negative and finite (half lengths)");
        if (vsh(n) > EXTENT_MAX) src_hh_large = true;
    }
    if (obs_radius_large) throw py::value_error("obs_radius must not exceed 1e30");
    if (src_hh_large) throw py::value_error("src_hh must not exceed 1e30");
    for (size_t m = 0; m < M; ++m)
        if (vs(m + 1) > vs(m)) check_extent("obs_centers", obs_centers.data() + 3 * m * nq, 3 * nq);
    check_extent("src_centers", src_centers.data(), 3 * N);
    if (WITH_EK) check_src_a(ekb->src_a, N);

    py::array_t<cplx> r_const, r_sin, r_cos;
    double fold_re = 1.0, fold_im = 0.0;
    if (folding) {
        r_const = fold->dst_const;
        r_sin = fold->dst_sin;
        r_cos = fold->dst_cos;
        fold_re = fold->s_re;
        fold_im = fold->s_im;
    } else {
        r_const = new_cplx(nnz, N);
        r_sin = new_cplx(nnz, N);
        r_cos = new_cplx(nnz, N);
    }
    const bool fold_real = fold_im == 0.0;
    double* oc_p = reinterpret_cast<double*>(r_const.mutable_data());
    double* os_p = reinterpret_cast<double*>(r_sin.mutable_data());
    double* oco_p = reinterpret_cast<double*>(r_cos.mutable_data());
    const double* oc = obs_centers.data();
    const double* ot = obs_tangents.data();
    const double* orad = obs_radius.data();
    const double* sc = src_centers.data();
    const double* st = src_tangents.data();
    const double* we = reinterpret_cast<const double*>(w_entry.data());
    const int64_t* sp = starts.data();
    {
        py::gil_scoped_release nogil;
        const SourceTables tab(src_hh.data(), N, k, gl_t.data(), gl_w.data(), n_qp, 1.0);
        std::vector<double> cos_kH_m1(N), smarg_kH(N);
        for (size_t n = 0; n < N; ++n) {
            const double hs = std::sin(0.5 * k * tab.H_n[n]);
            cos_kH_m1[n] = -2.0 * hs * hs;
            smarg_kH[n] = sin_minus_arg_of(tab.kH[n], tab.sin_kH[n]);
        }
        // The rule's weight deficit, as the deficits of its two half rules on
        // their unit halves, and its first moment summed without rounding
        // error (two-sum of exact products), so that a symmetric rule's is 0.
        std::vector<unsigned char> gl_near2(n_qp);
        std::vector<double> gl_step(n_qp);
        double w_hi = 0.0, w_lo = 0.0, w_mom = 0.0, w_mom_c = 0.0;
        for (size_t j = 0; j < n_qp; ++j) {
            const double w = tab.glw_v[j], t = tab.glt_v[j];
            gl_near2[j] = t >= 0.0;
            gl_step[j] = t >= 0.0 ? 1.0 - t : -(t + 1.0);
            (t >= 0.0 ? w_hi : w_lo) += w;
            const double p = w * t;
            for (const double x : {p, std::fma(w, t, -p)}) {
                const double sum = w_mom + x, bp = sum - w_mom;
                w_mom_c += (w_mom - (sum - bp)) + (x - bp);
                w_mom = sum;
            }
        }
        const double w_def = (w_hi - 1.0) + (w_lo - 1.0);
        w_mom += w_mom_c;
        const double four_pi_k = k * FOUR_PI;
        const double pref_z_im = eta / four_pi_k;
        const FarTables ft{tab, cos_kH_m1.data(), smarg_kH.data(), gl_near2.data(), gl_step.data(), w_def, w_mom,
                           k, k * k, pref_z_im, N, n_qp};
        const size_t S = n_qp + 3;
        const size_t P = mul_sz(N, S);
        const size_t NQ = mul_sz(N, n_qp);
        // Fold buffers: one per thread sized for the largest test segment, or,
        // when that would take more, one arena in which every test segment
        // has the disjoint slice of its own rows.
        const size_t n_threads = static_cast<size_t>(std::max(1, omp_get_max_threads()));
        const bool fold_arena = folding && mul_sz(max_entries, n_threads) > nnz;
        const size_t fold_len = folding && !fold_arena ? mul_sz(mul_sz(max_entries, N), 2) : 0;  // per term
        const ThreadScratch arena(fold_arena ? mul_sz(mul_sz(nnz, N), 6) : 0, 1);

        auto carve = [&](Carve& c) {
            FarRow r;
            r.ph = c.take(P);
            r.cphb = c.take(P);
            r.sphb = c.take(P);
            r.g = RowGeom::carve(c, N);
            double** per_src[] = {&r.phi_c_re, &r.phi_c_im, &r.phi_s_re, &r.phi_s_im, &r.phi_co_re, &r.phi_co_im};
            for (double** d : per_src) *d = c.take(N);
            r.dc_a = c.take(NQ);
            r.r0q_inv_a = c.take(NQ);
            r.buf = c.take(mul_sz(fold_len, 3));
            r.ia_a = c.take(N);
            r.x_a = c.take(N);
            r.tsing_a = c.take(N);
            r.wsm_a = c.take(N);
            r.fld_a = WITH_EK ? c.take(mul_sz(N, 12)) : nullptr;
            r.e = EndRowArrays::carve(c, N);
            r.sc_a = c.take(mul_sz(N, 4));
            r.rc_a = c.take(N);
            r.dc2_a = c.take(N);
            r.dc1_a = c.take(N);
            r.cs_a = c.take(mul_sz(N, 4));
            r.ekn = WITH_EK ? c.take(mul_sz(ekb->n_gl, 6)) : nullptr;
            return r;
        };
        Carve sizing;
        carve(sizing);
        const ThreadScratch scratch(sizing.total, n_threads);

        volatile const int32_t* tolvex_cancel = cancel_ptr(cancel_flag);
        std::atomic<bool> tolvex_aborted{false};
        const int64_t n_items = static_cast<int64_t>(M);
#pragma omp parallel
        {
            Carve c{scratch.thread(omp_get_thread_num())};
            const FarRow r = carve(c);
            const double* H_n = tab.H_n.data();
#pragma omp for schedule(static)
            for (int64_t mi = 0; mi < n_items; ++mi) {
                if (cancel_skip(tolvex_cancel, tolvex_aborted)) continue;
                const size_t m = static_cast<size_t>(mi);
                const size_t e0 = static_cast<size_t>(sp[m]), e1 = static_cast<size_t>(sp[m + 1]);
                if (e0 == e1) continue;
                const size_t n_e = e1 - e0;
                const size_t blk = 2 * n_e * N;  // doubles of one term's rows
                double *bc, *bs, *bco;
                if (folding) {
                    bc = fold_arena ? arena.thread(0) + 6 * e0 * N : r.buf;
                    bs = bc + blk;
                    bco = bc + 2 * blk;
                    std::fill(bc, bc + 3 * blk, 0.0);
                } else {
                    bc = oc_p + 2 * e0 * N;
                    bs = os_p + 2 * e0 * N;
                    bco = oco_p + 2 * e0 * N;
                    std::fill(bc, bc + blk, 0.0);
                    std::fill(bs, bs + blk, 0.0);
                    std::fill(bco, bco + blk, 0.0);
                }
                const int64_t g_obs_m = WITH_EK ? ekb->g_obs[m] : -1;
                for (size_t q = 0; q < nq; ++q) {
                    const size_t o = m * nq + q;
                    // Step 4: geometry, half-angle phases and rule nodes.
                    row_geometry(oc + 3 * o, ot + 3 * o, orad[o] * orad[o], sc, st, H_n, N, r.g);
                    far_row_nodes(ft, r);
                    // Step 5.
                    phase_cos_sin(r.ph, r.cphb, r.sphb, P);
                    // Steps 6 to 8: fields of the three currents, projected.
                    // The scalar transcendentals of every source first (the
                    // log1p, asinh and the sin u - u pair), then the closed
                    // forms with four sources in the AVX lanes, the node sums of
                    // each source in node order.
                    end_row_means(r.e, N, tab, r.g.z, r.g.rho, r.g.d1, r.g.d2, r.g.r1, r.g.r2);
                    far_row_singular(N, k, tab, r.g.z, r.g.rho, r.g.d1, r.g.d2, r.g.r1, r.g.r2, r.e, r.ia_a, r.x_a,
                                     r.tsing_a, r.wsm_a, r.sc_a);
                    far_row_fields(ft, r, WITH_EK && g_obs_m >= 0 ? ekb : nullptr, g_obs_m);
                    // Step 9: this row's share of every entry of the segment.
                    far_row_reduce(r, N, we + 2 * (e0 * nq + q), nq, n_e, bc, bs, bco);
                }
                // Step 10: the whole segment at once into the caller's rows.
                if (folding)
                    far_fold(bc, bs, bco, oc_p + 2 * e0 * N, os_p + 2 * e0 * N, oco_p + 2 * e0 * N, blk, fold_re,
                             fold_im);
            }
        }
        throw_if_aborted(tolvex_aborted);
    }
    return py::make_tuple(r_const, r_sin, r_cos);
}

// ---------------------------------------------------------------------------
// Python entries of the tensors.

namespace {

// Stands for the Fresnel tables in the plain entries.
darr no_table() { return darr(std::vector<py::ssize_t>{0}); }

}  // namespace

py::tuple sinusoidal_field_tensor(const darr& obs_centers, const darr& obs_tangents, const darr& src_centers,
                                  const darr& src_tangents, const darr& seg_h, double a, double k, double eta,
                                  const darr& gl_t, const darr& gl_w, uintptr_t cancel_flag) {
    const darr e = no_table();
    return sinusoidal_field_tensor_impl<false>(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a, k,
                                               eta, gl_t, gl_w, e, e, e, e, e, cplx(0.0, 0.0), cancel_flag);
}

py::tuple sinusoidal_field_tensor_refl(const darr& obs_centers, const darr& obs_tangents, const darr& src_centers,
                                       const darr& src_tangents, const darr& seg_h, double a, double k, double eta,
                                       const darr& gl_t, const darr& gl_w, const darr& cos_th, const darr& px,
                                       const darr& py_, const darr& tm_p, const darr& tn_p, cplx eps_t,
                                       uintptr_t cancel_flag) {
    return sinusoidal_field_tensor_impl<true>(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a, k,
                                              eta, gl_t, gl_w, cos_th, px, py_, tm_p, tn_p, eps_t, cancel_flag);
}

py::tuple sinusoidal_field_tensor_ek(const darr& obs_centers, const darr& obs_tangents, const darr& src_centers,
                                     const darr& src_tangents, const darr& seg_h, double a, double k, double eta,
                                     const darr& gl_t, const darr& gl_w, const darr& src_a, const i8arr& ind1,
                                     const i8arr& ind2, uintptr_t cancel_flag) {
    const darr e = no_table();
    return sinusoidal_field_tensor_ek_impl<false>(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a,
                                                  k, eta, gl_t, gl_w, src_a, ind1, ind2, e, e, e, e, e,
                                                  cplx(0.0, 0.0), cancel_flag);
}

py::tuple sinusoidal_field_tensor_ek_refl(const darr& obs_centers, const darr& obs_tangents,
                                          const darr& src_centers, const darr& src_tangents, const darr& seg_h,
                                          double a, double k, double eta, const darr& gl_t, const darr& gl_w,
                                          const darr& src_a, const i8arr& ind1, const i8arr& ind2,
                                          const darr& cos_th, const darr& px, const darr& py_, const darr& tm_p,
                                          const darr& tn_p, cplx eps_t, uintptr_t cancel_flag) {
    return sinusoidal_field_tensor_ek_impl<true>(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a, k,
                                                 eta, gl_t, gl_w, src_a, ind1, ind2, cos_th, px, py_, tm_p, tn_p,
                                                 eps_t, cancel_flag);
}

py::tuple sinusoidal_galerkin_far_fill(const darr& obs_centers, const darr& obs_tangents, const darr& obs_radius,
                                       const darr& src_centers, const darr& src_tangents, const darr& src_hh, double k,
                                       double eta, const darr& gl_t, const darr& gl_w, const zarr& w_entry,
                                       const iarr& starts, uintptr_t cancel_flag, const py::object& out, cplx scale) {
    const py::ssize_t N = src_centers.shape(0);  // IndexError "invalid axis" for rank 0
    const py::ssize_t nnz = w_entry.shape(0);
    GalerkinFoldBlock blk;
    const bool folding = galerkin_fold_block(out, scale, nnz, N, blk);
    return galerkin_far_fill_impl<false>(obs_centers, obs_tangents, obs_radius, src_centers, src_tangents, src_hh, k,
                                         eta, gl_t, gl_w, w_entry, starts, cancel_flag, nullptr,
                                         folding ? &blk : nullptr);
}

py::tuple sinusoidal_galerkin_far_fill_ek(const darr& obs_centers, const darr& obs_tangents, const darr& obs_radius,
                                          const darr& src_centers, const darr& src_tangents, const darr& src_hh,
                                          double k, double eta, const darr& gl_t, const darr& gl_w,
                                          const zarr& w_entry, const iarr& starts, const darr& src_a,
                                          const iarr& group_obs, const iarr& group_src, const darr& ek_gx,
                                          const darr& ek_gw, uintptr_t cancel_flag, const py::object& out,
                                          cplx scale) {
    auto vsa = src_a.unchecked<1>();
    auto vgo = group_obs.unchecked<1>();
    auto vgs = group_src.unchecked<1>();
    auto vgx = ek_gx.unchecked<1>();
    auto vgw = ek_gw.unchecked<1>();
    const py::ssize_t N = src_centers.shape(0);
    if (vsa.shape(0) != N) throw std::runtime_error("src_a must have one radius per source segment");
    if (starts.shape(0) - 1 != vgo.shape(0))
        throw std::runtime_error("group_obs must have one label per test segment (len(starts) - 1)");
    if (vgs.shape(0) != vsa.shape(0)) throw std::runtime_error("group_src must have one label per source segment");
    if (vgx.shape(0) != vgw.shape(0) || vgx.shape(0) == 0)
        throw std::runtime_error("ek_gx and ek_gw must have matching length");
    GalerkinEkBlock ekb;
    ekb.src_a = src_a.data();
    ekb.g_obs = group_obs.data();
    ekb.g_src = group_src.data();
    ekb.gx = ek_gx.data();
    ekb.gw = ek_gw.data();
    ekb.n_gl = static_cast<size_t>(vgx.shape(0));
    const py::ssize_t nnz = w_entry.shape(0);
    GalerkinFoldBlock blk;
    const bool folding = galerkin_fold_block(out, scale, nnz, N, blk);
    return galerkin_far_fill_impl<true>(obs_centers, obs_tangents, obs_radius, src_centers, src_tangents, src_hh, k,
                                        eta, gl_t, gl_w, w_entry, starts, cancel_flag, &ekb, folding ? &blk : nullptr);
}

// ---------------------------------------------------------------------------
// Registration.

void register_sinusoidal(py::module_& m) {
    m.attr("ek_ira_per_pair") = true;

#define TENSOR_ARGS                                                                                       \
    py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("src_centers"), py::arg("src_tangents"),     \
        py::arg("seg_h"), py::arg("a"), py::arg("k"), py::arg("eta"), py::arg("gl_t"), py::arg("gl_w")
#define REFL_ARGS py::arg("cos_th"), py::arg("px"), py::arg("py"), py::arg("tm_p"), py::arg("tn_p"), py::arg("eps_t")
#define EK_ARGS py::arg("src_a"), py::arg("ind1"), py::arg("ind2")

// Parameter, result and refusal paragraphs the tensor and far-fill
// docstrings share.
#define TENSOR_DOC_PARAMS                                                                                 \
    VANTRICS_DOC_PARAMETERS                                                                               \
    "obs_centers : float64, (M, 3)\n"                                                                     \
    "    observer points, m (as a rule segment centres); coordinates at most 1e30 in magnitude.\n"         \
    "obs_tangents : float64, (M, 3)\n"                                                                    \
    "    unit tangent at each observer point; the field is projected on it.\n"                            \
    "src_centers : float64, (N, 3)\n"                                                                     \
    "    source segment centres, m (the mirrored ones for an image build); coordinates at most\n"        \
    "    1e30 in magnitude.\n"                                                                             \
    "src_tangents : float64, (N, 3)\n"                                                                    \
    "    unit source tangents; s runs along them from the centre.\n"                                      \
    "seg_h : float64, (N,)\n"                                                                             \
    "    FULL source segment lengths, m (half length H = seg_h / 2), where the far fills\n"                \
    "    (sinusoidal_galerkin_far_fill and its _ek form) take HALF lengths src_hh.  A negative\n"          \
    "    length runs the segment from +|H| to -|H|: every field is the negated field of |seg_h|.\n"        \
    "    |seg_h| at most 1e30.\n"                                                                          \
    "a : float\n"                                                                                         \
    "    radius, m, regularising the radial distance of every pair: rho = sqrt(|rho_vec|**2 + a**2).\n"   \
    "    With k, lengths and coordinates in their ranges, a >= 1e-30 kept every entry finite in\n"       \
    "    the geometries measured (scales 1e-25 to 1e30 m); with a = 0, or a tiny a whose square\n"        \
    "    underflows, an observer on a source axis gives non-finite entries for that pair.  Must be\n"     \
    "    non-negative and at most 1e30.\n"                                                                \
    "k : float\n"                                                                                         \
    "    real wavenumber of the medium, rad/m, between 1e-30 and 1e30 (time convention\n"                \
    "    e^{+j omega t}, fields e^{-jkR}/R).  The closed forms take p = eta/(4 pi k) and powers of kR\n"  \
    "    up to the fourth, so that range, with lengths and coordinates within 1e30, is what they\n"      \
    "    represent (see a for the entries' finiteness).  Outside it the value is refused.\n"             \
    "eta : float\n"                                                                                       \
    "    wave impedance of the medium, ohm (about 376.73 in free space); every entry scales with it.\n"   \
    "gl_t : float64, (n_qp,)\n"                                                                           \
    "    Gauss-Legendre nodes on [-1, 1] for the smooth part (exp(-jkR) - 1)/R of the constant term;\n"   \
    "    may be empty, which drops that part.\n"                                                          \
    "gl_w : float64, (n_qp,)\n"                                                                           \
    "    weights of the gl_t rule.\n"
#define REFL_DOC_PARAMS                                                                                   \
    "cos_th : float64, (M, N)\n"                                                                          \
    "    cos(theta) of each pair, theta the angle of incidence at the pair's specular point on the\n"      \
    "    ground, measured from the ground normal (the z axis).\n"                                          \
    "px : float64, (M, N)\n"                                                                              \
    "    x component of the horizontal unit vector p normal to the pair's plane of incidence.\n"          \
    "py : float64, (M, N)\n"                                                                              \
    "    y component of p (p has no z component).\n"                                                      \
    "tm_p : float64, (M, N)\n"                                                                            \
    "    t_m.p, the observer tangent on p (the kernel forms E.p itself, from tn_p and from the\n"          \
    "    pair's radial vector on p: (rho_vec.p)/rho with p = (px, py, 0)).\n"                              \
    "tn_p : float64, (M, N)\n"                                                                            \
    "    t_n.p, the (mirrored) source tangent on p.\n"                                                    \
    "eps_t : complex\n"                                                                                   \
    "    complex relative permittivity of the ground, eps_r - j*sigma/(omega*eps0).\n"
#define EK_DOC_PARAMS                                                                                     \
    "src_a : float64, (N,)\n"                                                                             \
    "    conductor radius of each source, m, about which the kernel is expanded (0: plain kernel);\n"    \
    "    non-negative and at most 1e30.\n"                                                                 \
    "ind1 : int8, (N,)\n"                                                                                 \
    "    gating code of the end s = -H: 2 selects the reduced end form, any other value (0 and 1 are\n"   \
    "    the ones in use) the extended one.  An index table: converted to int8, floats truncated\n"       \
    "    toward zero and wider integers wrapped modulo 256 (258 reads as 2).\n"                           \
    "ind2 : int8, (N,)\n"                                                                                 \
    "    the same for the end s = +H.\n"
// The two end forms of the extended kernel and when to pick which.
#define EK_DOC_FORMS                                                                                      \
    "\n\nrhx = sqrt(|rho_vec|**2 + a**2) is the observer's regularised distance from the source axis\n"   \
    "(rho of sinusoidal_field_tensor); rh = max(src_a[n], rhx) and b = min(src_a[n], rhx).  Each end of\n"  \
    "a source, at axial offset zz from the observer, takes one of two end forms in the exact end-point\n"  \
    "closed forms of sinusoidal_field_tensor:\n"                                                            \
    "  extended (code 0 or 1): the extended thin-wire kernel\n"                                            \
    "      [1 + b**2 rh**2 C2/(4 r**4) - b**2 C1/(2 r**2)] exp(-jkr)/r,   r**2 = zz**2 + rh**2,\n"          \
    "      C1 = 1 + jkr, C2 = 3 + 3jkr - (kr)**2, its radial derivative taken in the observer's radius\n"   \
    "      (rh when rhx >= src_a, b when the observer is inside the conductor, rhx < src_a);\n"              \
    "  reduced (code 2): the plain kernel exp(-jkr)/r with r**2 = zz**2 + rhx**2.\n"                        \
    "The constant current's integral is taken at radius rh, its k**2 part times 1 - (k b)**2/4.\n"         \
    "Pick the extended form at an end where the source wire continues straight with the same radius\n"   \
    "(the tube the expansion in src_a assumes), the reduced one (2) at an end where it does not: a bend,\n" \
    "or a junction with a wire of another radius.  Both ends reduced give sinusoidal_field_tensor's sine\n" \
    "and cosine columns.\n"                                                                                 \
    "An observer inside the conductor (rhx < src_a) of a source extended at both ends sees one kernel,\n" \
    "G - (b**2/4)(d2/du2 + k**2) G at radius rh (u = z - s, the b**2 part being the end forms'\n"           \
    "T1 C2 - T2 C1), so with F any of sinusoidal_field_tensor's axial fields at radius rh the end forms\n"  \
    "equal E_z = F - (b**2/4)(F'' + k**2 F) and E_rho = -(b/2) F' (F' = dF/dz); the kernel forms them so,\n" \
    "from F's cancellation-free end differences and their exact z derivatives, where the end terms of a\n" \
    "far pair would cancel.  Measured against the end forms in 60 digits over observers inside the\n"      \
    "conductor (every pair of codes, |z|/H from 1 to 1e4 on either side, on and off the axis, kH from\n"   \
    "1e-6 to 3, src_a/H from 0.2 to 2 and 20 where k src_a <= 1, src_a/rhx up to 100, a 64-node rule):\n"  \
    "every column within 1e-13 + 4 eps kR (at most 0.56 of it), except the constant's axial field of a\n"  \
    "far pair on or near the axis.\n"                                                                      \
    "Outside the conductor or on its surface (rhx >= src_a; the surface is where an observer on the axis\n" \
    "of a collinear segment of the same radius, a = src_a, lies) the kernel adds the b**2 terms of the\n"  \
    "extended ends, in end form, to the plain kernel's fields at rhx: their two end terms are subtracted\n" \
    "as they stand, without the cancellation-free differences the plain part has, so the sine column\n"    \
    "loses digits as src_a/H and rhx/src_a grow and kH falls.  Measured so (both ends extended, |z|/H\n"   \
    "from 0 to 1e4 on either side, the constant's axial field beyond the span only, on and off the axis,\n" \
    "rhx/src_a from 1 to 100, kH from 1e-6 to 3 where k src_a <= 1, a 64-node rule): segments at least 20\n" \
    "radii long (src_a/H <= 0.1) get every column within the same allowance (at most 0.56 of it) but for\n" \
    "the same exception; shorter ones get the sine column, both components, up to 2.9 times the allowance\n" \
    "at src_a/H = 0.5, 11 times at 1 (two radii long) and 700 times (7e-11 relative) at 2 (one radius\n"   \
    "long; 20 times at kH = 0.1, 4 at kH = 0.5), then 4e-10 relative at src_a/H = 5, 2.5e-7 at 20, 1.5e-3\n" \
    "at 200 and no correct digit at 2000, the worst at the observers farthest out (within rhx = 10 src_a:\n" \
    "42 times at src_a/H = 2, 2e-9 at 20); the cosine column and the constant's radial field stay within\n" \
    "the allowance up to src_a/H = 2 and within 6 times of it up to 20.\n"                                 \
    "The exception, the constant's axial field of a far pair on or near the axis, inside, on or outside\n" \
    "the conductor: that field is kR below its terms, so, as in sinusoidal_field_tensor, the rule's\n"     \
    "roundings and truncation show.  With NumPy's 64-node rule it is up to 1.5 times the allowance at\n"   \
    "kH <= 1 and 2.6 times at kH = 2; at kH = 3, 35 times with equal codes and 78 with mixed ones\n"       \
    "(another rule gives other figures: 49 to 307 times with 32 to 128 nodes in one such case); above\n"   \
    "kH = 3 (measured up to 30) up to 20 times below kH = 10, 30 below 20 and 68 below 30, and up to 2600\n" \
    "times (5e-7 relative) near the kH, about pi apart (6.5, 9.5, 12.5, 15.5, 19, 22, 25, 28.5), at which\n" \
    "the field itself nearly vanishes.  With both ends reduced and src_a > H its integral at radius src_a\n" \
    "and end terms at rhx cancel further (to 1/55 of sinusoidal_field_tensor's field at src_a = 2 H), and\n" \
    "it is up to 17 times the allowance at kH = 1.  On an end plane (|z| = H) close to the axis the rule\n" \
    "alone sets the constant's axial field when rh is small against H (5.6e-11 relative at kH = 3 and\n"   \
    "rh = 0.01 H with 64 nodes, 3.6e-15 with 128).\n"                                                      \
    "A source of zero length (seg_h = 0) gives zero fields with equal codes, but with mixed codes its two\n" \
    "end forms, of different kernels at the one point, leave nonzero fields as they define them\n"         \
    "(src_a = a = 1 mm, k = 2 pi, an observer on the axis 1 cm away: 680 V/m per ampere in the constant\n" \
    "and cosine columns; at the source's own point 7.5e3 V/m per ampere in the sine column)."
#define TENSOR_DOC_RETURNS                                                                                \
    VANTRICS_DOC_RETURNS                                                                                  \
    "(Phi_const, Phi_sin, Phi_cos) : tuple of three complex128, (M, N)\n"                                 \
    "    entry [m, n] is the field of the unit current 1, sin(k s) or cos(k s) on source n at\n"          \
    "    observer m, projected, in V/m per ampere.\n"
#define TENSOR_DOC_RAISES_VALUES                                                                          \
    "ValueError\n"                                                                                        \
    "    after the shape checks, when k is not positive and finite (\"k must be positive and\n"           \
    "    finite\") or outside its range (\"k must lie between 1e-30 and 1e30\"), a is negative or\n"      \
    "    not finite (\"a must be non-negative and finite\") or too large (\"a must not exceed 1e30\"),\n" \
    "    then when an entry of seg_h, obs_centers or src_centers exceeds 1e30 in magnitude (\"seg_h\n"   \
    "    must not exceed 1e30 in magnitude\", likewise naming obs_centers and src_centers; NaN is not\n"  \
    "    refused and gives NaN entries for its pairs), and in the extended-kernel forms, last, when an\n" \
    "    entry of src_a is negative or not finite (\"src_a must be non-negative and finite\") or\n"       \
    "    exceeds 1e30 (\"src_a must not exceed 1e30\").\n"
#define TENSOR_DOC_RAISES_SHAPES                                                                          \
    "RuntimeError\n"                                                                                      \
    "    when the shapes disagree: \"center/tangent arrays must have shape (N, 3)\", \"obs_centers and\n" \
    "    obs_tangents must have matching N\", \"src arrays must all have matching N\", \"gl_t and gl_w\n" \
    "    must have matching length\".\n"
#define TENSOR_DOC_RAISES_SHAPES_EK                                                                       \
    "RuntimeError\n"                                                                                      \
    "    when the shapes disagree: \"center/tangent arrays must have shape (N, 3)\", \"obs_centers and\n" \
    "    obs_tangents must have matching N\", \"src arrays (centers, tangents, seg_h, src_a, ind1,\n"     \
    "    ind2) must all have matching N\", \"gl_t and gl_w must have matching length\".\n"
// The Fresnel coefficients and how they weigh the image field, shared by
// both reflection tensors.
#define REFL_DOC_FRESNEL                                                                                  \
    "\n\nE is the field of the mirrored source n at observer m, E_z and E_rho as in\n"                     \
    "sinusoidal_field_tensor; t_m.E = (t_m.t_n) E_z + ((t_m.rho_vec)/rho) E_rho and\n"                      \
    "E.p = tn_p E_z + ((rho_vec.p)/rho) E_rho.  With ct = cos_th[m, n] (theta the angle of incidence from\n" \
    "the ground normal) and root = sqrt(eps_t - (1 - ct**2)) on the principal branch (Re root >= 0):\n"     \
    "    rho_v = (eps_t ct - root)/(eps_t ct + root),   rho_h = (ct - root)/(ct + root).\n"                 \
    "In this sign convention rho_v -> +1 and rho_h -> -1 as |eps_t| -> infinity, where the entry becomes\n" \
    "t_m.E, the perfectly conducting image as given; at normal incidence (ct = 1) rho_h = -rho_v and the\n" \
    "entry is rho_v t_m.E; with eps_t = 1 both vanish.  rho_v weighs the whole image field and\n"          \
    "rho_v + rho_h takes the part along p, (t_m.p)(E.p), back out, so that part is weighted by -rho_h and\n" \
    "the rest (in the plane of incidence) by rho_v."
#define REFL_DOC_RAISES                                                                                   \
    "    When a Fresnel table is not two-dimensional of shape (M, N): \"refl tables must all have\n"      \
    "    shape (M_obs, N_src)\".\n"
#define TENSOR_DOC_TAIL \
    TENSOR_DOC_RAISES_VALUES VANTRICS_DOC_RAISES_ABORTED VANTRICS_DOC_NOGIL_PARALLEL VANTRICS_DOC_CANCELLABLE
// The fields every tensor entry is made of.
#define TENSOR_DOC_FIELDS                                                                                 \
    "\n\nFor the pair (m, n), with z = t_n.(c_m - c_n), rho_vec = c_m - c_n - z t_n,\n"                  \
    "rho = sqrt(|rho_vec|**2 + a**2), R(s) = sqrt((z - s)**2 + rho**2), G = exp(-jkR)/R, p = eta/(4 pi k)\n" \
    "and H = seg_h[n]/2, the current I(s) (1, sin(k s) or cos(k s)) on -H <= s <= H gives\n"                \
    "    E_z   = -j p int I(s) (k**2 + d2/dz2) G ds   (along t_n),\n"                                       \
    "    E_rho = -j p int I(s) d2G/(drho dz) ds        (along rho_vec/rho),\n"                             \
    "the sine and cosine columns by their exact end-point closed forms, the constant one as the exact\n"  \
    "integral of 1/R plus the gl rule applied to (exp(-jkR) - 1)/R."                                     \
    "\nEntry [m, n] = (t_m.t_n) E_z + ((t_m.rho_vec)/rho) E_rho."

    m.def("sinusoidal_field_tensor", &sinusoidal_field_tensor, TENSOR_ARGS, py::arg("cancel_flag") = 0,
          "Tangential field tensor of the three-term sinusoidal basis.  For M observer points (obs_centers,\n"
          "unit tangents obs_tangents) and N straight source segments (centres src_centers, unit tangents\n"
          "src_tangents, FULL lengths seg_h) returns (Phi_const, Phi_sin, Phi_cos), three complex (M, N)\n"
          "arrays: the field of the unit current 1, sin(k s) or cos(k s) on source n, s measured from the\n"
          "segment centre, projected on the tangent of observer m.  a regularises the radial distance for all\n"
          "pairs; gl_t/gl_w is a Gauss-Legendre rule on [-1, 1] for the smooth part of the constant term.\n"
          "The observer and source arrays may be the same arrays (free-space build) or the sources may be\n"
          "mirrored by the caller (perfectly conducting image build)." TENSOR_DOC_FIELDS TENSOR_DOC_PARAMS
              VANTRICS_DOC_CANCEL_FLAG
              TENSOR_DOC_RETURNS VANTRICS_DOC_RAISES VANTRICS_DOC_RAISES_RANK TENSOR_DOC_RAISES_SHAPES
                  TENSOR_DOC_TAIL);
    m.def("sinusoidal_field_tensor_refl", &sinusoidal_field_tensor_refl, TENSOR_ARGS, REFL_ARGS,
          py::arg("cancel_flag") = 0,
          "Reflection-coefficient finite-ground variant of sinusoidal_field_tensor.  The sources are the\n"
          "mirrored image sources, and the tangential projection is replaced by the Fresnel field dyad\n"
          "t_m.D.E = rho_v (t_m.E) - (rho_v + rho_h)(t_m.p)(E.p), with rho_v and rho_h computed in the kernel\n"
          "at each pair's specular angle from the ground's complex relative permittivity eps_t and the\n"
          "wavenumber-independent (M, N) tables the caller's solver builds: cos_th (cosine of the specular\n"
          "angle), px, py (horizontal unit vector p normal to the plane of incidence), tm_p = t_m.p and\n"
          "tn_p = t_n.p.  Returns the three (M, N) complex arrays." REFL_DOC_FRESNEL TENSOR_DOC_PARAMS
              REFL_DOC_PARAMS
              VANTRICS_DOC_CANCEL_FLAG TENSOR_DOC_RETURNS VANTRICS_DOC_RAISES VANTRICS_DOC_RAISES_RANK
                  TENSOR_DOC_RAISES_SHAPES REFL_DOC_RAISES TENSOR_DOC_TAIL);
    m.def("sinusoidal_field_tensor_ek", &sinusoidal_field_tensor_ek, TENSOR_ARGS, EK_ARGS,
          py::arg("cancel_flag") = 0,
          "Extended thin-wire kernel variant of sinusoidal_field_tensor: the same three (M, N) arrays and the\n"
          "same observer-side scalar radius a, plus three per-source tables made by the caller's solver:\n"
          "src_a, the source conductor radius the second-order kernel expansion is about, and the int8\n"
          "per-end gating codes ind1 (end s = -H) and ind2 (end s = +H), where 0 or 1 select the extended\n"
          "end form and 2 the reduced one.  Which radius plays the larger one is not an argument: it is\n"
          "resolved per pair inside the kernel from that pair's own comparison rhx < src_a, the comparison\n"
          "that also orders (rh, b).  The sources may be mirrored image sources, with the gating tables\n"
          "unchanged." EK_DOC_FORMS TENSOR_DOC_PARAMS EK_DOC_PARAMS VANTRICS_DOC_CANCEL_FLAG TENSOR_DOC_RETURNS
              VANTRICS_DOC_RAISES VANTRICS_DOC_RAISES_RANK TENSOR_DOC_RAISES_SHAPES_EK TENSOR_DOC_TAIL);
    m.def("sinusoidal_field_tensor_ek_refl", &sinusoidal_field_tensor_ek_refl, TENSOR_ARGS, EK_ARGS, REFL_ARGS,
          py::arg("cancel_flag") = 0,
          "Extended-kernel variant of sinusoidal_field_tensor_refl: the extended-kernel tables of\n"
          "sinusoidal_field_tensor_ek (src_a, ind1, ind2) with the Fresnel field dyad projection of\n"
          "sinusoidal_field_tensor_refl (cos_th, px, py, tm_p, tn_p, eps_t) in place of the plain tangential\n"
          "one.  The sources are the mirrored image sources.  Returns the three (M, N) complex arrays.  E_z and\n"
          "E_rho, their end forms and their measured accuracy are sinusoidal_field_tensor_ek's."
              REFL_DOC_FRESNEL TENSOR_DOC_PARAMS EK_DOC_PARAMS REFL_DOC_PARAMS VANTRICS_DOC_CANCEL_FLAG TENSOR_DOC_RETURNS
                  VANTRICS_DOC_RAISES VANTRICS_DOC_RAISES_RANK TENSOR_DOC_RAISES_SHAPES_EK REFL_DOC_RAISES
                      TENSOR_DOC_TAIL);

#define FAR_ARGS                                                                                                  \
    py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("obs_radius"), py::arg("src_centers"),               \
        py::arg("src_tangents"), py::arg("src_hh"), py::arg("k"), py::arg("eta"), py::arg("gl_t"), py::arg("gl_w"), \
        py::arg("w_entry"), py::arg("starts")
#define FOLD_ARGS py::arg("cancel_flag") = 0, py::arg("out") = py::none(), py::arg("scale") = cplx(1.0, 0.0)
#define FAR_DOC_PARAMS                                                                                    \
    VANTRICS_DOC_PARAMETERS                                                                               \
    "obs_centers : float64, (M*nq, 3)\n"                                                                  \
    "    observer points, m; row m*nq + q is Gauss point q of test segment m.  Coordinates at most\n"   \
    "    1e30 in magnitude on the rows of test segments that have entries.\n"                             \
    "obs_tangents : float64, (M*nq, 3)\n"                                                                 \
    "    unit tangent of the test segment at each row.\n"                                                 \
    "obs_radius : float64, (M*nq,)\n"                                                                     \
    "    wire radius of each row, m, regularising its radial distance; every pair must have a\n"          \
    "    positive regularised distance (a positive radius or an observer off the source axis).\n"         \
    "    Non-negative and at most 1e30 on the rows of test segments that have entries (the others\n"     \
    "    are not read).\n"                                                                                \
    "src_centers : float64, (N, 3)\n"                                                                     \
    "    source segment centres, m (the mirrored ones for a perfectly conducting image block);\n"        \
    "    coordinates at most 1e30 in magnitude.\n"                                                        \
    "src_tangents : float64, (N, 3)\n"                                                                    \
    "    unit source tangents; s runs along them from the centre.\n"                                      \
    "src_hh : float64, (N,)\n"                                                                            \
    "    HALF source lengths H, m, where the field tensors (sinusoidal_field_tensor and its variants)\n"   \
    "    take FULL lengths seg_h = 2 H: a full length passed here runs silently as a segment twice as\n"   \
    "    long.  Non-negative and at most 1e30 (0 gives zero fields).\n"                                    \
    "k : float\n"                                                                                         \
    "    real wavenumber of the medium, rad/m, between 1e-30 and 1e30: with lengths and coordinates\n"   \
    "    within 1e30 that is the range whose p = eta/(4 pi k) and powers of kR (up to the fourth) the\n" \
    "    fill represents, every value then finite.  Outside it the value is refused.\n"                  \
    "eta : float\n"                                                                                       \
    "    wave impedance of the medium, ohm (about 376.73 in free space).\n"                               \
    "gl_t : float64, (n_qp,)\n"                                                                           \
    "    Gauss-Legendre nodes on [-1, 1] for the source integrals; may be empty.\n"                       \
    "gl_w : float64, (n_qp,)\n"                                                                           \
    "    weights of the gl_t rule.\n"                                                                     \
    "w_entry : complex128, (nnz, nq)\n"                                                                   \
    "    test weight of support entry e at Gauss point q of its test segment, applied unconjugated.\n"    \
    "starts : int64, (M + 1,)\n"                                                                          \
    "    CSR row index: the entries of test segment m are the rows starts[m] <= e < starts[m + 1];\n"     \
    "    starts[0] = 0, never decreasing, starts[M] = nnz.  An index table: converted to int64,\n"        \
    "    floats truncated toward zero.\n"
#define FOLD_DOC_PARAMS                                                                                   \
    VANTRICS_DOC_CANCEL_FLAG                                                                              \
    "out : None or sequence of three complex128, (nnz, N), default None\n"                                \
    "    fold destinations (const, sin, cos), each C-contiguous, writeable, aligned and sharing no\n"     \
    "    memory with an input (the same array may be given more than once: it receives the sum);\n"      \
    "    the values are added as out += scale * value and nothing is allocated.\n"                        \
    "scale : complex, default 1+0j\n"                                                                     \
    "    fold factor, on the left of the complex product; ignored when out is None.\n"
#define FAR_DOC_RETURNS                                                                                   \
    VANTRICS_DOC_RETURNS                                                                                  \
    "(contrib_const, contrib_sin, contrib_cos) : tuple of three complex128, (nnz, N)\n"                   \
    "    [e, n] is the sum over q of w_entry[e, q] times the projected field, V/m per ampere, of the\n"   \
    "    current 1, sin(k s) or cos(k s) - 1 on source n at row q of the test segment owning e; with\n"   \
    "    out, the three objects of out themselves, updated.\n"
#define FAR_DOC_RAISES                                                                                    \
    "IndexError\n"                                                                                        \
    "    when src_centers or w_entry is zero-dimensional (\"invalid axis ...\").\n"                       \
    "TypeError\n"                                                                                         \
    "    when out is neither None nor a sequence (\"Object of type '...' is not an instance of\n"         \
    "    'sequence'\").\n"                                                                                \
    VANTRICS_DOC_RAISES_RANK                                                                              \
    "RuntimeError\n"
#define FAR_DOC_RAISES_RT                                                                                 \
    "when out is refused: \"out must be (const, sin, cos) — three (nnz, N) complex arrays\",\n"       \
    "    \"out[const] must be a complex128 array\", \"... must have shape (nnz, N)\", \"... must be\n"    \
    "    C-contiguous and writeable\", \"... must not share memory with an input array\", \"... must be\n" \
    "    out[const] itself or not overlap it\", \"... must be aligned for complex128\" (naming the item:\n" \
    "    const, sin or cos).\n"                                                                           \
    "    When the shapes disagree: \"center/tangent arrays must have shape (N, 3)\", \"src arrays must\n" \
    "    all have matching N\", \"gl_t and gl_w must have matching length\", \"starts must have length\n" \
    "    n_test_segments + 1\", \"obs_centers/obs_tangents/obs_radius must have M*nq rows\",\n"           \
    "    \"starts[-1] must equal w_entry's row count\", \"starts must begin at 0 and never decrease\".\n" \
    "ValueError\n"                                                                                        \
    "    after those, when a value is out of range: \"k must be positive and finite\", \"k must lie\n"     \
    "    between 1e-30 and 1e30\", \"obs_radius must be non-negative and finite\", \"src_hh must be\n"    \
    "    non-negative and finite (half lengths)\", \"obs_radius must not exceed 1e30\", \"src_hh must\n"   \
    "    not exceed 1e30\", \"obs_centers must not exceed 1e30 in magnitude\" (rows of test segments\n"    \
    "    with entries), \"src_centers must not exceed 1e30 in magnitude\", in this order; the _ek form\n"  \
    "    then \"src_a must be non-negative and finite\", \"src_a must not exceed 1e30\".\n"
#define FAR_DOC_TAIL                                                                                      \
    "VantricAborted\n"                                                                                    \
    "    when the cancel flag is set during the call; with out, the test segments already folded keep\n"  \
    "    their update and the others are untouched.\n" VANTRICS_DOC_NOGIL_PARALLEL VANTRICS_DOC_CANCELLABLE

    m.def("sinusoidal_galerkin_far_fill", &sinusoidal_galerkin_far_fill, FAR_ARGS, FOLD_ARGS,
          "Fused far fill for the sinusoidal Galerkin solver.  The plainly projected three-term field tensor\n"
          "of every source segment at each test segment's nq Gauss points (obs_centers, obs_tangents and the\n"
          "wire radius obs_radius of row m*nq + q) is reduced on the fly against the test weights w_entry\n"
          "(nnz, nq), so the (M*nq, N) tensor never exists.  nnz is the CSR support-entry count and starts,\n"
          "of length M + 1, that CSR's per-test-segment row index.  Returns (contrib_const, contrib_sin,\n"
          "contrib_cos), each (nnz, N) complex: the sums over q of w_entry[e, q] times the field of the\n"
          "current 1, sin(k s) and cos(k s) - 1 on source n (src_hh HALF lengths, gl_t/gl_w a Gauss-Legendre\n"
          "rule on [-1, 1]), the last without the cancellation of the cosine column less the constant one.\n"
          "src_* are the geometry's segments (free-space block) or the mirrored ones (perfectly conducting\n"
          "image block); the lossy-ground blocks are not formed here (sinusoidal_field_tensor_refl gives the\n"
          "reflection-coefficient one).  The fields are those of sinusoidal_field_tensor with a =\n"
          "obs_radius of the row and seg_h = 2 src_hh, projected the same way.  With out, three (nnz, N)\n"
          "complex128 C-contiguous arrays, nothing is allocated: each entry is folded as\n"
          "out += scale * value, the scale on the left of the complex product, and the same three arrays come\n"
          "back; out=None with scale=1 gives the unfolded results bit for bit.  Accuracy: on a far pair on\n"
          "the source's axis, where nothing radiates, the axial part (along the source) of each column is kR\n"
          "times below the terms it is summed from (R the pair's distance), so it is good to a few eps times\n"
          "kR relative.  Measured there (beyond either end, k src_hh from 0.1 to 1, src_hh/R from 0.3 to\n"
          "1e-5, NumPy's 8-node Gauss-Legendre rule, 60-digit references): the constant column within\n"
          "3.6 eps kR and the cos(k s) - 1 column within 10.8 eps kR where kR >= 1, both within 6 eps below.\n"
          "The roundings of the rule's nodes and weights enter at that level, so another rule gives other\n"
          "figures (up to 450 eps kR for cos(k s) - 1 with NumPy's 12-node rule), and the rule's own\n"
          "truncation error is multiplied by kR as well (with 8 nodes it shows from k src_hh = 2)."
              FAR_DOC_PARAMS FOLD_DOC_PARAMS
              FAR_DOC_RETURNS VANTRICS_DOC_RAISES FAR_DOC_RAISES "    " FAR_DOC_RAISES_RT FAR_DOC_TAIL);
    m.def("sinusoidal_galerkin_far_fill_ek", &sinusoidal_galerkin_far_fill_ek, FAR_ARGS, py::arg("src_a"),
          py::arg("group_obs"), py::arg("group_src"), py::arg("ek_gx"), py::arg("ek_gw"), FOLD_ARGS,
          "Extended-kernel form of sinusoidal_galerkin_far_fill: the same fused far fill plus, folded into\n"
          "each value, the extended thin-wire kernel less the plain kernel on the pairs the group labels\n"
          "select.  src_a is one conductor radius per source segment; group_obs (one label per test segment,\n"
          "that is len(starts) - 1) and group_src (one per source segment) are the pair rule's\n"
          "coaxial-and-equal-radius labels, eligibility being g_obs[m] >= 0 and g_obs[m] == g_src[n],\n"
          "constant over each test segment's observer rows.  On an eligible pair the delta adds\n"
          "-j p src_a[n]**2 int I(s) (k**2 + d2/dz2) K ds to E_z and -j p src_a[n]**2 int I(s) d2K/(drho dz) ds\n"
          "to E_rho (p = eta/(4 pi k)), K = (D/2) G + rho**2 (D/2)**2 G, D = (1/R) d/dR, G = exp(-jkR)/R, for\n"
          "the currents 1, sin(k s) and cos(k s) - 1; the integrals run on the caller's rule ek_gx/ek_gw,\n"
          "used as given (no rule is built here), through s = z - rho sinh(t), t = t_mid + t_half x on\n"
          "[asinh((z - H)/rho), asinh((z + H)/rho)], so that the nodes crowd where |z - s| is below rho; a\n"
          "composite rule in t suits it.  Returns the same three (nnz, N) arrays and takes the same out/scale\n"
          "fold destination." FAR_DOC_PARAMS
          "src_a : float64, (N,)\n"
          "    conductor radius of each source, m; a pair's delta scales with src_a[n]**2.  Non-negative\n"
          "    and at most 1e30.\n"
          "group_obs : int64, (M,)\n"
          "    coaxial group label of each test segment (M = len(starts) - 1); negative: no delta.\n"
          "    Converted to int64, floats truncated toward zero (as group_src).\n"
          "group_src : int64, (N,)\n"
          "    coaxial group label of each source segment.\n"
          "ek_gx : float64, (n_gl,)\n"
          "    nodes on [-1, 1] of the delta rule, n_gl >= 1, mapped onto each eligible source through\n"
          "    s = z - rho*sinh(t).\n"
          "ek_gw : float64, (n_gl,)\n"
          "    weights of the ek_gx rule.\n" FOLD_DOC_PARAMS FAR_DOC_RETURNS VANTRICS_DOC_RAISES FAR_DOC_RAISES
          "    first, when the extended-kernel tables disagree: \"src_a must have one radius per source\n"
          "    segment\", \"group_obs must have one label per test segment (len(starts) - 1)\", \"group_src\n"
          "    must have one label per source segment\", \"ek_gx and ek_gw must have matching length\" (also\n"
          "    for an empty rule).\n"
          "    Then " FAR_DOC_RAISES_RT FAR_DOC_TAIL);
#undef TENSOR_ARGS
#undef REFL_ARGS
#undef EK_ARGS
#undef FAR_ARGS
#undef FOLD_ARGS
#undef TENSOR_DOC_PARAMS
#undef REFL_DOC_PARAMS
#undef EK_DOC_PARAMS
#undef TENSOR_DOC_RETURNS
#undef TENSOR_DOC_RAISES_SHAPES
#undef TENSOR_DOC_RAISES_SHAPES_EK
#undef REFL_DOC_RAISES
#undef REFL_DOC_FRESNEL
#undef EK_DOC_FORMS
#undef TENSOR_DOC_FIELDS
#undef TENSOR_DOC_RAISES_VALUES
#undef TENSOR_DOC_TAIL
#undef FAR_DOC_PARAMS
#undef FOLD_DOC_PARAMS
#undef FAR_DOC_RETURNS
#undef FAR_DOC_RAISES
#undef FAR_DOC_RAISES_RT
#undef FAR_DOC_TAIL
}
