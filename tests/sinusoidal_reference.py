"""Independent references for the sinusoidal-basis tests.

Fields of a current I(s) on a straight segment -H <= s <= H, at an observer
with axial coordinate z and radial distance rho from the segment's axis, by
direct mpmath quadrature of the differentiated kernel (time convention
e^{+jwt}, p = eta/(4 pi k)):

    E_z   = -j p  int I(s) (k^2 + d^2/dz^2) K ds
    E_rho = -j p  int I(s) d^2 K / (d rho_obs dz) ds

K is the plain kernel e^{-jkR}/R or the two-radius extended thin-wire
kernel.  The radial derivatives D = (1/R) d/dR of e^{-jkR}/R come from the
spherical-wave ladder (checked against mpmath.diff in the tests).
"""
import mpmath as mp
import numpy as np

mp.mp.dps = 24


def dng(n, R, k):
    """(1/R d/dR)^n applied to e^{-jkR}/R."""
    x = k * R
    poly = [1, 1 + 1j * x, 3 + 3j * x - x**2, 15 + 15j * x - 6 * x**2 - 1j * x**3,
            105 + 105j * x - 45 * x**2 - 10j * x**3 + x**4][n]
    return (-1) ** n * poly * mp.exp(-1j * x) / R ** (2 * n + 1)


def kernel_parts(u, k, rho_obs, ek=None):
    """(K, d^2K/du^2, d^2K/(d rho_obs du)) at axial offset u = z - s.

    ek = (rh, b, swapped): K = G(r) + b^2 [D G(r)/2 + rh^2 D^2 G(r)/4],
    r^2 = u^2 + rh^2.  Not swapped, the observer's radial distance is rh
    (rho_obs = rh, b fixed); swapped, it is b (rh fixed).
    A radial f(R) has d^2f/du^2 = Df + u^2 D^2 f and d^2f/(drho du) =
    u rho D^2 f.
    """
    if ek is None:
        R = mp.sqrt(u * u + rho_obs * rho_obs)
        d1, d2 = dng(1, R, k), dng(2, R, k)
        return dng(0, R, k), d1 + u * u * d2, u * rho_obs * d2
    rh, b, swapped = ek
    R = mp.sqrt(u * u + rh * rh)
    D = [dng(n, R, k) for n in range(5)]
    b2 = b * b
    K = D[0] + b2 * (D[1] / 2 + rh * rh * D[2] / 4)
    Kuu = (D[1] + u * u * D[2] + b2 * ((D[2] + u * u * D[3]) / 2 + rh * rh * (D[3] + u * u * D[4]) / 4))
    if not swapped:
        Kru = u * rh * D[2] + b2 * (u * rh * D[3] / 2 + (2 * rh * u * D[3] + rh**3 * u * D[4]) / 4)
    else:
        Kru = 2 * b * (u * D[2] / 2 + rh * rh * u * D[3] / 4)
    return K, Kuu, Kru


CURRENTS = {
    "const": lambda s, k: 1,
    "sin": lambda s, k: mp.sin(k * s),
    "cos": lambda s, k: mp.cos(k * s),
    "cosm1": lambda s, k: -2 * mp.sin(k * s / 2) ** 2,
}


def line_fields(z, rho, H, k, eta, term, ek=None, kernel=None):
    """(E_z, E_rho) of current `term` by mpmath quadrature.

    kernel="inv_r" replaces e^{-jkR}/R in the k^2 K part by 1/R (the static
    singular part alone, as with an empty rule); the derivative part keeps
    the full kernel.
    """
    z, rho, H, k = (mp.mpf(x) for x in (z, rho, H, k))
    p = mp.mpf(eta) / (4 * mp.pi * k)
    cur = CURRENTS[term]
    ekm = None if ek is None else (mp.mpf(ek[0]), mp.mpf(ek[1]), ek[2])

    def fz(s):
        K, Kuu, _ = kernel_parts(z - s, k, rho, ekm)
        if kernel == "inv_r":
            K = 1 / mp.sqrt((z - s) ** 2 + rho * rho)
        return cur(s, k) * (k * k * K + Kuu)

    def fr(s):
        return cur(s, k) * kernel_parts(z - s, k, rho, ekm)[2]

    pts = [-H, z, H] if -H < z < H else [-H, H]
    return complex(-1j * p * mp.quad(fz, pts)), complex(-1j * p * mp.quad(fr, pts))


def int_G(z, rho, H, k):
    """int e^{-jkR}/R ds over the segment."""
    z, rho, H, k = (mp.mpf(x) for x in (z, rho, H, k))
    pts = [-H, z, H] if -H < z < H else [-H, H]
    return complex(mp.quad(lambda s: dng(0, mp.sqrt((z - s) ** 2 + rho * rho), k), pts))


def fresnel(eps_t, ct):
    """rho_v, rho_h at cos(theta) = ct (principal root)."""
    root = np.sqrt(eps_t - (1 - ct**2) + 0j)
    return (eps_t * ct - root) / (eps_t * ct + root), (ct - root) / (ct + root)


def frame(t):
    """Two unit vectors completing the unit vector t to a right-handed frame."""
    e1 = np.cross(t, [1.0, 0, 0] if abs(t[0]) < 0.9 else [0, 1.0, 0])
    e1 /= np.linalg.norm(e1)
    return e1, np.cross(t, e1)


def dng_bessel(n, R, k):
    """(1/R d/dR)^n e^{-jkR}/R from SciPy's spherical Bessel functions:
    Rayleigh's formula h_n^(2)(x) = j (-x)^n (1/x d/dx)^n (e^{-jx}/x)."""
    from scipy.special import spherical_jn, spherical_yn
    x = k * np.asarray(R, float)
    h2 = spherical_jn(n, x) - 1j * spherical_yn(n, x)
    return k ** (2 * n + 1) * h2 / (1j * (-x) ** n)


def end_form_fields(z, rho, H, k, eta, term, dps=110):
    """(E_z, E_rho) of the current sin(ks) or cos(ks) from the exact end-point
    closed forms, evaluated with `dps` digits: the end terms of a short or far
    segment, or of an observer near the axis beyond an end, cancel to
    (R/H)^2 or (R/rho)^2, which that many digits absorb.  term "cosm1" gives
    (None, E_rho) of cos(ks) - 1, the constant current's radial field being
    -j p rho (P2 - P1) with P = (1 + jkR) e^{-jkR}/R^3."""
    with mp.workdps(dps):
        z, rho, H, k = (mp.mpf(x) for x in (z, rho, H, k))
        p = mp.mpf(eta) / (4 * mp.pi * k)
        sK, cK = mp.sin(k * H), mp.cos(k * H)
        cur = "cos" if term == "cosm1" else term
        ends = {"sin": ((-sK, k * cK), (sK, k * cK)), "cos": ((cK, k * sK), (cK, -k * sK))}[cur]
        ez = er = er_const = 0
        for sgn, d, (Ie, Ipe) in ((-1, z + H, ends[0]), (1, z - H, ends[1])):
            R = mp.sqrt(d * d + rho * rho)
            G = mp.exp(-1j * k * R) / R
            ez += sgn * (Ie * d * (1 + 1j * k * R) / R**2 - Ipe) * G
            er += sgn * (Ipe * d + Ie * rho**2 / R**2 - 1j * k * Ie * d * d / R) * G
            er_const += sgn * (1 + 1j * k * R) * G / R**2
        ez, er = -1j * p * ez, 1j * (-p / rho) * er
        if term == "cosm1":
            return None, complex(er + 1j * p * rho * er_const)
        return complex(ez), complex(er)


def ek_end_form_fields(z, rhx, H, k, eta, sa, ext1, ext2, dps=60, integral=True):
    """(E_z, E_rho) of the constant, sin(ks) and cos(ks) currents of the
    extended-kernel tensor from its end forms, evaluated with `dps` digits:
    each end s = -H, +H takes the extended form (radius rh, correction b^2)
    when its flag is set, else the plain kernel at the observer's regularised
    distance rhx; rh and b are the larger and the smaller of src_a and rhx
    (swapped: the observer inside the conductor).  The constant term's
    integral is the exact one at radius rh (integral=False: E_z of the
    constant left out, None).  Returns {term: (E_z, E_rho)}."""
    with mp.workdps(dps):
        z, rhx, H, k, sa = (mp.mpf(x) for x in (z, rhx, H, k, sa))
        p = mp.mpf(eta) / (4 * mp.pi * k)
        swapped = sa > rhx
        rh, b = (sa, rhx) if swapped else (rhx, sa)

        def end(zz, ext):
            rad = rh if ext else rhx
            r2 = zz * zz + rad * rad
            r = mp.sqrt(r2)
            kr = k * r
            gz = mp.exp(-1j * kr) / r
            gzr = gz / r2
            c1 = 1 + 1j * kr
            if not ext:
                gp = -c1 * gz / r2
                return dict(g1=gz, g1p=zz * gp, g2=gz / rhx, g2p=zz * gp / rhx, g3=rhx * gp, gzp=0)
            c2 = (3 - kr**2) + 3j * kr
            c3 = (6 * kr**2 - 15) + 1j * (kr**3 - 15 * kr)
            t1 = b * b / 4 * rh * rh / r2**2
            t2 = b * b / (2 * r2)
            e = dict(g1=(1 + t1 * c2) * gz - t2 * c1 * gz, g1p=zz * (t2 * c2 + t1 * c3 - c1) * gzr,
                     gzp=-zz * c1 * gzr)
            if not swapped:
                e.update(g2=(1 + t1 * c2) * gz / rh, g2p=zz * (t1 * c3 - c1) * gzr / rh,
                         g3=rh * (2 * t2 * c2 + t1 * c3 - c1) * gzr)
            else:
                e.update(g2=-(b / 2) * c1 * gzr, g2p=zz * (b / 2) * c2 * gzr / r2,
                         g3=rh * rh * (b / 2) * c2 * gzr / r2 - b * c1 * gzr)
            return e

        z1, z2 = -(z + H), H - z
        e1, e2 = end(z1, ext1), end(z2, ext2)
        sK, cK = mp.sin(k * H), mp.cos(k * H)
        j = 1j
        ez_s = j * p * (k * cK * (e2["g1"] - e1["g1"]) - sK * (e2["g1p"] + e1["g1p"]))
        ez_c = -j * p * (cK * (e2["g1p"] - e1["g1p"]) + k * sK * (e2["g1"] + e1["g1"]))
        er_s = -j * p * (sK * (z1 * e1["g2p"] + z2 * e2["g2p"] + e1["g2"] + e2["g2"])
                         - k * cK * (z2 * e2["g2"] - z1 * e1["g2"]))
        er_c = -j * p * (k * sK * (z1 * e1["g2"] + z2 * e2["g2"])
                         + cK * (e2["g2"] - e1["g2"] + z2 * e2["g2p"] - z1 * e1["g2p"]))
        ez_0 = None
        if integral:
            pts = [-H, z, H] if -H < z < H else [-H, H]
            iG = mp.quad(lambda s: dng(0, mp.sqrt((z - s) ** 2 + rh * rh), k), pts)
            bk2 = (k * b) ** 2 / 4
            ez_0 = complex(-j * p * ((1 - bk2) * k * k * iG + (e2["g1p"] - e1["g1p"])
                                     - bk2 * (e2["gzp"] - e1["gzp"])))
        er_0 = j * p * (e2["g3"] - e1["g3"])
        return {"const": (ez_0, complex(er_0)), "sin": (complex(ez_s), complex(er_s)),
                "cos": (complex(ez_c), complex(er_c))}


def const_and_cosm1_fields(z, rho, H, k, eta, dps=60):
    """(E_z, E_rho) of the constant current and of cos(ks) - 1 with `dps`
    digits: the constant's E_z = -j p (k^2 int G ds + d2 P2 - d1 P1), its
    E_rho = -j p rho (P2 - P1) (P = (1 + jkR) e^{-jkR}/R^3, d the end offsets
    z -+ H), the integral by mpmath quadrature; cos(ks) - 1 as the cosine's
    end forms less the constant's, the difference taken in those digits."""
    with mp.workdps(dps):
        zm, rm, Hm, km = (mp.mpf(x) for x in (z, rho, H, k))
        p = mp.mpf(eta) / (4 * mp.pi * km)
        pts = [-Hm, zm, Hm] if -Hm < zm < Hm else [-Hm, Hm]
        iG = mp.quad(lambda s: dng(0, mp.sqrt((zm - s) ** 2 + rm * rm), km), pts)
        P, ez_end = {}, 0
        for sgn, d in ((-1, zm + Hm), (1, zm - Hm)):
            R = mp.sqrt(d * d + rm * rm)
            P[sgn] = (1 + 1j * km * R) * mp.exp(-1j * km * R) / R**3
            ez_end += sgn * d * P[sgn]
        ez0 = -1j * p * (km * km * iG + ez_end)
        er0 = -1j * p * rm * (P[1] - P[-1])
        # the cosine's end forms (those of end_form_fields, kept in dps digits)
        sK, cK = mp.sin(km * Hm), mp.cos(km * Hm)
        ez = er = 0
        for sgn, d, (Ie, Ipe) in ((-1, zm + Hm, (cK, km * sK)), (1, zm - Hm, (cK, -km * sK))):
            R = mp.sqrt(d * d + rm * rm)
            G = mp.exp(-1j * km * R) / R
            ez += sgn * (Ie * d * (1 + 1j * km * R) / R**2 - Ipe) * G
            er += sgn * (Ipe * d + Ie * rm**2 / R**2 - 1j * km * Ie * d * d / R) * G
        ez, er = -1j * p * ez, 1j * (-p / rm) * er
        return {"const": (complex(ez0), complex(er0)), "cosm1": (complex(ez - ez0), complex(er - er0))}
