// Remainder-grid view and pair projection of the ground families.
//
// Input: the smooth Sommerfeld remainder tabulated by the caller as up to
// twelve regions, each a complex table (4, n_r, n_th) of the surfaces
// IrhoV, IzV, IrhoH, IphiH on a uniform grid in (R1, theta), R1 being the
// distance from the observer to the source image and theta the elevation of
// that line.  Output: one complex field value per (observer, source) pair,
// projected on both tangents.
// Method: 4x4 cubic Lagrange interpolation on the region's table (the
// stencil start clamped to the table, so points outside it extrapolate from
// the end stencil), the spherical factor multiplied back, the field of the
// source tangent split into vertical, radial and azimuthal parts.
// Accuracy: that of a cubic on the caller's grid; everything else is a few
// roundings per pair.
//
// The grid view, the stencil start, the Lagrange weights, the tangent split,
// the surface lookup and the field projection are shared with the buried
// family, which picks its regions and forms its phase factor itself.
#pragma once

#include "_kesp_common.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <complex>
#include <stdexcept>
#include <vector>

namespace somm_proj {

namespace py = pybind11;
using cd = std::complex<double>;
using DArr = input_array<double>;
using ZArr = input_array<cd>;
using RegionTables = std::vector<ZArr>;

constexpr int MAX_REGIONS = 12;

// Borrows the caller's tables: they outlive every use within one call.
// Only the first n_reg entries of the per-region arrays are set.
struct GridView {
    const cd* vptr[MAX_REGIONS] = {};
    py::ssize_t nR[MAX_REGIONS] = {};
    py::ssize_t nTh[MAX_REGIONS] = {};
    double rr0[MAX_REGIONS] = {};
    double rdr[MAX_REGIONS] = {};
    double rth0[MAX_REGIONS] = {};
    double rdth[MAX_REGIONS] = {};
    double r1_max = 0.0;
    double r_break = 0.0;
    double th_split = 0.0;
    double r_near = 0.0;
    double tiny = 0.0;     // r1_max * 1e-12: below it the azimuth is undefined
    double half_pi = 1.5707963267948966;
};

// Must be called with the interpreter lock held (it views Python arrays and
// throws).  Refuses, in order: a table count other than 4, 6, 9 or 12; a
// table that is not 3-D or whose first dimension is not 4; per-region
// arrays shorter than the table count; a table with fewer than four nodes
// on either axis (a cubic stencil would read outside it).
inline GridView build_grid_view(double r1_max, double r_break, double th_split, double r_near,
                                const DArr& r0b, const DArr& drb, const DArr& th0b, const DArr& dthb,
                                const RegionTables& reg_vals) {
    auto v_r0 = r0b.unchecked<1>();
    auto v_dr = drb.unchecked<1>();
    auto v_th0 = th0b.unchecked<1>();
    auto v_dth = dthb.unchecked<1>();
    const size_t n_reg = reg_vals.size();
    if (n_reg != 4 && n_reg != 6 && n_reg != 9 && n_reg != 12)
        throw std::runtime_error("expected 4, 6, 9 or 12 region value tables");
    GridView G;
    for (size_t g = 0; g < n_reg; ++g) {
        auto t = reg_vals[g].unchecked<3>();
        if (t.shape(0) != 4) throw std::runtime_error("region values must have shape (4, n_r, n_th)");
        G.vptr[g] = reg_vals[g].data();
        G.nR[g] = t.shape(1);
        G.nTh[g] = t.shape(2);
    }
    const auto n = static_cast<py::ssize_t>(n_reg);
    if (v_r0.shape(0) < n || v_dr.shape(0) < n || v_th0.shape(0) < n || v_dth.shape(0) < n)
        throw std::runtime_error("reg_r0, reg_dr, reg_th0 and reg_dth need one entry per region table");
    for (size_t g = 0; g < n_reg; ++g)
        if (G.nR[g] < 4 || G.nTh[g] < 4)
            throw std::runtime_error("region tables need at least 4 x 4 points for the cubic stencil");
    for (size_t g = 0; g < n_reg; ++g) {
        const auto gi = static_cast<py::ssize_t>(g);
        G.rr0[g] = v_r0(gi);
        G.rdr[g] = v_dr(gi);
        G.rth0[g] = v_th0(gi);
        G.rdth[g] = v_dth(gi);
    }
    G.r1_max = r1_max;
    G.r_break = r_break;
    G.th_split = th_split;
    G.r_near = n_reg == 4 ? r1_max : r_near;
    G.tiny = r1_max * 1e-12;
    G.half_pi = 1.5707963267948966;
    return G;
}

// Start of the four-node stencil for the scaled coordinate f on an axis of
// n >= 4 nodes: floor(f) - 1 clamped to [0, n - 4].  Formed and clamped in
// double so that a huge or non-finite f (a point far outside the table, a
// zero step) never reaches an out-of-range float-to-integer conversion; NaN
// takes the first stencil.  Identical to the integer form for every f whose
// floor fits an integer.
inline py::ssize_t stencil_start(double f, py::ssize_t n) {
    double s = std::floor(f) - 1.0;
    const double hi = static_cast<double>(n - 4);
    if (!(s > 0.0)) s = 0.0;
    else if (s > hi) s = hi;
    return static_cast<py::ssize_t>(s);
}

// Cubic Lagrange basis on the nodes 0, 1, 2, 3 at offset u (extrapolates
// outside [0, 3]).
inline void lagrange4(double u, double w[4]) {
    const double u0 = u, u1 = u - 1.0, u2 = u - 2.0, u3 = u - 3.0;
    w[0] = -u1 * u2 * u3 / 6.0;
    w[1] = u0 * u2 * u3 / 2.0;
    w[2] = -u0 * u1 * u3 / 2.0;
    w[3] = u0 * u1 * u2 / 6.0;
}

// Horizontal unit direction (ux, uy), horizontal length th and vertical
// part tzc of a tangent; a vertical tangent gets the x axis as direction.
inline void tangent_decomp(double tx, double ty, double tz, double& ux, double& uy, double& th, double& tzc) {
    th = std::hypot(tx, ty);
    if (th > 1e-12) {
        ux = tx / th;
        uy = ty / th;
    } else {
        ux = 1.0;
        uy = 0.0;
    }
    tzc = tz;
}

// The four surfaces IrhoV, IzV, IrhoH, IphiH of region reg at (r1c, theta):
// row sums over theta first, then the sum over R1, weights shared by the
// four surfaces.
inline void interp_surfaces(const GridView& G, int reg, double r1c, double theta, cd surf[4]) {
    const double fr = (r1c - G.rr0[reg]) / G.rdr[reg];
    const double ft = (theta - G.rth0[reg]) / G.rdth[reg];
    const py::ssize_t nr = G.nR[reg], nt = G.nTh[reg];
    const py::ssize_t i0 = stencil_start(fr, nr);
    const py::ssize_t j0 = stencil_start(ft, nt);
    double wr[4], wt[4];
    lagrange4(fr - static_cast<double>(i0), wr);
    lagrange4(ft - static_cast<double>(j0), wt);
    const cd* base = G.vptr[reg] + i0 * nt + j0;
    const py::ssize_t plane = nr * nt;
    for (int s = 0; s < 4; ++s) {
        const cd* p = base + s * plane;
        cd acc;
        for (int a = 0; a < 4; ++a) {
            const cd* row = p + a * nt;
            const cd rs = wt[0] * row[0] + wt[1] * row[1] + wt[2] * row[2] + wt[3] * row[3];
            acc = a == 0 ? wr[0] * rs : acc + wr[a] * rs;
        }
        surf[s] = acc;
    }
}

// Field of the source tangent (already split: sux, suy, sth, stz) from the
// four surfaces times the phase factor g, projected on the observer tangent.
// (dx, dy) is the horizontal offset from source to observer and rho its
// length; at rho <= tiny the source's own horizontal direction serves as
// the azimuth.
inline cd project_field(const GridView& G, const cd& g, double dx, double dy, double rho, const cd surf[4],
                        double tox, double toy, double toz, double sux, double suy, double sth, double stz) {
    double cphi, sphi;
    if (rho > G.tiny) {
        cphi = dx / rho;
        sphi = dy / rho;
    } else {
        cphi = sux;
        sphi = suy;
    }
    const double A = sth * (cphi * sux + sphi * suy);
    const double B = sth * (sux * sphi - cphi * suy);
    const cd e_rho = g * (stz * surf[0] + A * surf[2]);
    const cd e_phi = g * (B * surf[3]);
    const cd e_z = g * (stz * surf[1] - A * surf[0]);
    return tox * (cphi * e_rho - sphi * e_phi) + toy * (sphi * e_rho + cphi * e_phi) + toz * e_z;
}

// One (observer, source) pair of the above-ground remainder: observer point
// and raw tangent, source point and split tangent.
inline cd proj_one(const GridView& G, double ground_z, double k, double ox, double oy, double oz, double tox,
                   double toy, double toz, double sx, double sy, double sz, double sux, double suy, double sthsrc,
                   double stzsrc) {
    const double dx = ox - sx, dy = oy - sy;
    const double rho = std::hypot(dx, dy);
    const double hh = (oz - ground_z) + (sz - ground_z);
    const double r1 = std::sqrt(rho * rho + hh * hh);
    double theta = std::atan2(hh, rho);
    theta = theta < 0.0 ? 0.0 : std::min(G.half_pi, theta);
    // This operand order sends a NaN R1 to r1_max, inside the tables.
    const double r1c = std::min(G.r1_max, r1);
    // Written so that a NaN r1c (a NaN r1_max) takes the middle zone, which
    // every layout has, rather than a far zone a four-table grid lacks.
    const int reg = (theta > G.th_split ? 1 : 0) + (r1c <= G.r_break ? 0 : (r1c > G.r_near ? 4 : 2));
    cd surf[4];
    interp_surfaces(G, reg, r1c, theta, surf);
    const double ph = -k * r1;
    const cd g = cd(std::cos(ph), std::sin(ph)) * (1.0 / r1);
    return project_field(G, g, dx, dy, rho, surf, tox, toy, toz, sux, suy, sthsrc, stzsrc);
}

}  // namespace somm_proj
