"""Writes sinusoidal_refs.py: mpmath quadrature references for the
sinusoidal-basis tests (python3 tests/make_sinusoidal_refs.py; a few minutes).

Every reference is the direct quadrature of sinusoidal_reference.line_fields
on the exact values of the float64 inputs the tests pass (z and rho formed
in 24-digit arithmetic from the doubles), so the tests compare the kernels'
rounding only.  Near a segment end the fields are ill-conditioned in z (a
unit change in the last place of z moves them by ~1e-10 relative), so those
geometries put the source on the z axis through the origin, where the
kernels form z and the radial offset exactly.
"""
import os
import sys

import mpmath as mp
import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from sinusoidal_reference import const_and_cosm1_fields, int_G, line_fields  # noqa: E402

K, ETA, A = 2 * np.pi, 376.730313668, 1e-3
SEG = 0.1                      # full source length of the axis-aligned cases
H = 0.5 * SEG                  # the kernels' half length, the same double

# (z, rho_axis): observer (rho_axis, 0, z), source centred at the origin on e_z.
AXIS_CASES = [
    (0.3, 0.4),                # far
    (0.01, 1e-3),              # near the axis, mid-segment
    (H - 1e-4, 2e-3),          # just inside the s = +H end
    (-H + 5e-4, 1e-3),         # just inside the s = -H end
    (H, 1e-3),                 # on the plane of the s = +H end
    (-0.3, 1e-3),              # beyond the s = -H end, near the axis
    (-5.0, 0.01),              # far beyond the s = -H end
    (0.0, 0.0),                # on the axis at the centre (rho = a)
]

# Oblique geometry, all pairs well-conditioned: one source, three observers.
_rng = np.random.default_rng(2024)
OBL_SRC_C = np.array([0.25, -0.125, 0.375])
_t = np.array([1.0, 2.0, 2.0])
OBL_SRC_T = _t / np.linalg.norm(_t)
OBL_SEG = 0.3
OBL_OBS = OBL_SRC_C + _rng.uniform(-0.6, 0.6, size=(3, 3))

# Extended kernel, both ends extended: (z, rho_axis, src_a).
EK_CASES = [
    (0.02, 0.01, 0.002),       # observer outside the conductor
    (H - 1e-4, 2e-3, 1e-3),    # outside, just inside the +H end
    (0.02, 5e-4, 0.003),       # inside the conductor: swapped
    (-H + 2e-4, 5e-4, 0.003),  # inside, near the -H end
    (0.01, 0.0, A),            # rhx == src_a exactly: not swapped, rh == b
    (0.3, 0.4, 0.004),         # far
]

# int e^{-jkR}/R ds at a far observer for the extended constant-term limit.
EK_LIMIT_CASE = (0.3, 0.4)

# Far fill, current cos(ks) - 1 on short sources: half lengths kH, observers
# (z/H, rho_axis/H) on the z axis frame, wire radius FF_RADIUS * H.  They
# cover both branches of X (dz1 dz2 < 0 over the segment, >= 0 beyond an end
# and on an end plane), |X| on both sides of 1, and, at kH = 1, the
# angles kH +- phi on both sides of the series switch of sin u - u; (0, 2.2)
# puts X just below 1, the far end of the series of t - sinh t.
FF_KH = [1e-6, 1e-3, 0.1, 1.0]
FF_POS = [(0.5, 0.7), (2.0, 0.3), (0.0, 3.0), (-1.0, 0.5), (1.0, 0.4), (30.0, 20.0), (-0.9, 0.05), (0.0, 2.2)]
FF_RADIUS = 0.05

# Constant and cos(ks) - 1 columns over H/r, kH and the angle from the source
# axis (0 and pi: on the axis beyond an end, at the wire radius FS_RADIUS H),
# k = FS_K, the source centred at the origin on e_z, kH 0.1 to 0.3 for the
# segments of a usual mesh.  kR stays at or below 1e4; kH = 50 and H/r = 1
# are left to the rule-bound tests.
FS_K = 2.0
FS_HR = [0.3, 0.1, 1e-2, 1e-3, 1e-4, 1e-5]
FS_KH = [1e-8, 1e-4, 1e-2, 0.1, 0.157, 0.3, 1.0]
FS_ANG = [0.0, 0.3, 1.3, 2.0, 3.0, float(np.pi)]
FS_RADIUS = 1e-3


def fs_cases():
    """(hr, kh, H, [(z, rho_axis), ...]) in float64, as the tests build them."""
    out = []
    for hr in FS_HR:
        for kh in FS_KH:
            if kh / hr > 1e4:
                continue
            Hs = kh / FS_K
            r = Hs / hr
            out.append((hr, kh, Hs, [(r * np.cos(t), r * np.sin(t)) for t in FS_ANG]))
    return out


def mpf(x):
    return mp.mpf(float(x))


def local(obs, c, t):
    """(z, rho) of obs about the axis through c along t, from the doubles."""
    rv = [mpf(o) - mpf(cc) for o, cc in zip(obs, c)]
    tt = [mpf(x) for x in t]
    z = sum(r * s for r, s in zip(rv, tt))
    rho_v = [r - z * s for r, s in zip(rv, tt)]
    return z, mp.sqrt(sum(x * x for x in rho_v) + mpf(A) ** 2)


def fields(z, rho, half, terms, **kw):
    return {term: line_fields(z, rho, half, K, ETA, term.split(":")[0],
                              kernel="inv_r" if term.endswith(":inv_r") else None, **kw)
            for term in terms}


def main():
    terms = ["const:inv_r", "const", "sin", "cos"]
    axis = []
    for z, r in AXIS_CASES:
        rho = mp.sqrt(mpf(r) ** 2 + mpf(A) ** 2)
        axis.append(fields(mpf(z), rho, mpf(H), terms))
        print("axis", z, r, file=sys.stderr)
    obl = []
    for o in OBL_OBS:
        z, rho = local(o, OBL_SRC_C, OBL_SRC_T)
        obl.append(fields(z, rho, mpf(0.5 * OBL_SEG), terms))
    ek = []
    for z, r, sa in EK_CASES:
        rhx = mp.sqrt(mpf(r) ** 2 + mpf(A) ** 2)
        swapped = mpf(sa) > rhx
        rh, b = (mpf(sa), rhx) if swapped else (rhx, mpf(sa))
        ek.append(fields(mpf(z), rh, mpf(H), ["const", "sin", "cos"], ek=(rh, b, swapped)))
        print("ek", z, r, sa, file=sys.stderr)
    zl, rl = EK_LIMIT_CASE
    ek_int_g = int_G(mpf(zl), mp.sqrt(mpf(rl) ** 2 + mpf(A) ** 2), mpf(H), K)

    ff = []
    for kh in FF_KH:
        Hs = kh / K
        for zr, rr in FF_POS:
            rho = mp.sqrt(mpf(rr * Hs) ** 2 + mpf(FF_RADIUS * Hs) ** 2)
            ff.append(fields(mpf(zr * Hs), rho, mpf(Hs), ["cosm1"]))
        print("ff", kh, file=sys.stderr)

    fs = []
    for hr, kh, Hs, pos in fs_cases():
        a = FS_RADIUS * Hs
        fs.append([const_and_cosm1_fields(z, mp.sqrt(mpf(rx) ** 2 + mpf(a) ** 2), Hs, FS_K, ETA)
                   for z, rx in pos])
        print("fs", hr, kh, file=sys.stderr)

    path = os.path.join(os.path.dirname(__file__), "sinusoidal_refs.py")
    with open(path, "w") as f:
        f.write('"""Generated by make_sinusoidal_refs.py: do not edit."""\n')
        f.write("from numpy import array  # noqa: F401\n\n")
        for name in ("K", "ETA", "A", "SEG", "H", "AXIS_CASES", "OBL_SRC_C", "OBL_SRC_T", "OBL_SEG",
                     "OBL_OBS", "EK_CASES", "EK_LIMIT_CASE", "FF_KH", "FF_POS", "FF_RADIUS", "FS_K", "FS_HR",
                     "FS_KH", "FS_ANG", "FS_RADIUS"):
            val = globals()[name]
            text = f"array({val.tolist()!r})" if isinstance(val, np.ndarray) else repr(val)
            f.write(f"{name} = {text}\n")
        f.write("\n# per case: term -> (E_z, E_rho)\n")
        for name, val in (("AXIS_REFS", axis), ("OBL_REFS", obl), ("EK_REFS", ek), ("FF_REFS", ff)):
            f.write(f"{name} = [\n")
            for d in val:
                f.write("    {" + ", ".join(f"{t!r}: ({v[0]!r}, {v[1]!r})" for t, v in d.items()) + "},\n")
            f.write("]\n")
        f.write(f"EK_LIMIT_INT_G = {ek_int_g!r}\n")
        f.write("# per (hr, kh) of fs_cases, per angle: term -> (E_z, E_rho)\n")
        f.write("FS_REFS = [\n")
        for row in fs:
            f.write("    [" + ", ".join("{" + ", ".join(f"{t!r}: ({v[0]!r}, {v[1]!r})" for t, v in d.items()) + "}"
                                       for d in row) + "],\n")
        f.write("]\n")


if __name__ == "__main__":
    main()
