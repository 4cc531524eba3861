// Sommerfeld ground family (lossy half space, both points above it).
//
// remainder_field_proj_batch: the caller's tabulated smooth remainder,
// interpolated (4x4 cubic Lagrange per region table) and projected on the
// observer and source tangents of every (observer, source) pair; an (M, S)
// complex table.
#include "_kesp_common.h"
#include "_kesp_somm_proj_inline.h"

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace py = pybind11;

using cd = std::complex<double>;
using somm_proj::DArr;
using somm_proj::RegionTables;

namespace {

// Contiguous block [begin, end) of n items for thread tid of nt: each takes
// n div nt, the first n mod nt one more, blocks in thread order.
inline void static_block(int64_t n, int tid, int nt, int64_t& begin, int64_t& end) {
    const int64_t base = n / nt, extra = n % nt;
    begin = tid * base + std::min<int64_t>(tid, extra);
    end = begin + base + (tid < extra ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Remainder-grid projection per (observer, source) pair.

// Source coordinates and split tangents, formed once per call.
struct SplitSources {
    std::vector<double> x, y, z, ux, uy, th, tz;
    explicit SplitSources(size_t n) : x(n), y(n), z(n), ux(n), uy(n), th(n), tz(n) {}
};

py::array_t<cd> remainder_field_proj_batch(const DArr& obs, const DArr& t_obs, const DArr& src, const DArr& t_src,
                                           double ground_z, double k, double r1_max, double r_break,
                                           double th_split, double r_near, const DArr& reg_r0, const DArr& reg_dr,
                                           const DArr& reg_th0, const DArr& reg_dth, const RegionTables& reg_vals,
                                           uint64_t cancel_flag) {
    auto vo = obs.unchecked<2>();
    auto vto = t_obs.unchecked<2>();
    auto vs = src.unchecked<2>();
    auto vts = t_src.unchecked<2>();
    if (vo.shape(1) != 3 || vto.shape(1) != 3 || vs.shape(1) != 3 || vts.shape(1) != 3)
        throw std::runtime_error("obs/src/tangent arrays must have shape (*, 3)");
    if (vo.shape(0) != vto.shape(0) || vs.shape(0) != vts.shape(0))
        throw std::runtime_error("points and tangents must have matching length");
    const somm_proj::GridView G =
        somm_proj::build_grid_view(r1_max, r_break, th_split, r_near, reg_r0, reg_dr, reg_th0, reg_dth, reg_vals);
    const int64_t M = vo.shape(0), S = vs.shape(0);
    py::array_t<cd> out({M, S});
    cd* po = out.mutable_data();
    const double* op = obs.data();
    const double* ot = t_obs.data();
    const double* sp = src.data();
    const double* st = t_src.data();
    volatile const int32_t* tolvex_cancel = cancel_ptr(static_cast<uintptr_t>(cancel_flag));
    std::atomic<bool> tolvex_aborted{false};
    {
        py::gil_scoped_release nogil;
        SplitSources ss(static_cast<size_t>(S));
        for (int64_t n = 0; n < S; ++n) {
            ss.x[n] = sp[3 * n];
            ss.y[n] = sp[3 * n + 1];
            ss.z[n] = sp[3 * n + 2];
            somm_proj::tangent_decomp(st[3 * n], st[3 * n + 1], st[3 * n + 2], ss.ux[n], ss.uy[n], ss.th[n],
                                      ss.tz[n]);
        }
#pragma omp parallel
        {
            int64_t m0, m1;
            static_block(M, omp_get_thread_num(), omp_get_num_threads(), m0, m1);
            for (int64_t m = m0; m < m1; ++m) {
                if (cancel_skip(tolvex_cancel, tolvex_aborted)) continue;
                const double ox = op[3 * m], oy = op[3 * m + 1], oz = op[3 * m + 2];
                const double tx = ot[3 * m], ty = ot[3 * m + 1], tz = ot[3 * m + 2];
                cd* row = po + m * S;
                for (int64_t n = 0; n < S; ++n)
                    row[n] = somm_proj::proj_one(G, ground_z, k, ox, oy, oz, tx, ty, tz, ss.x[n], ss.y[n], ss.z[n],
                                                 ss.ux[n], ss.uy[n], ss.th[n], ss.tz[n]);
            }
        }
        throw_if_aborted(tolvex_aborted);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration.

void register_somm(py::module_& m) {
    m.def("remainder_field_proj_batch", &remainder_field_proj_batch, py::arg("obs"), py::arg("t_obs"),
          py::arg("src"), py::arg("t_src"), py::arg("ground_z"), py::arg("k"), py::arg("r1_max"),
          py::arg("r_break"), py::arg("th_split"), py::arg("r_near"), py::arg("reg_r0"), py::arg("reg_dr"),
          py::arg("reg_th0"), py::arg("reg_dth"), py::arg("reg_vals"), py::arg("cancel_flag") = 0,
          "Fused Sommerfeld smooth-remainder assembly: interpolates the four grid surfaces with 4x4 Lagrange "
          "weights and projects t_m . F(r_m, r_n) . t_n per (observer, source) pair, OpenMP over observer "
          "rows; returns (M, S) complex.  The grid is passed flattened as per-region r0/dr/th0/dth arrays and "
          "a list of (4, n_r, n_th) value tables.");
}
