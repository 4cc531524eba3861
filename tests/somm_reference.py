"""Independent real-axis reference of the six Sommerfeld integrals above a
lossy ground, shared by the Sommerfeld tests and benchmark."""
import cmath
import math
import warnings

import numpy as np
import scipy.integrate as si
import scipy.special as sp


def six_reference(eps, k2, rho, h, epsabs=1e-15, epsrel=1e-13):
    """Real-axis quadrature of the six integrands: the Bessel form's lifted
    path moved down onto the axis (branch points and pole lie below it for
    Im k1 < 0).  Breakpoints at k2 (the branch point of g2), at the pole's
    real part and every half period of the Bessel functions; the integrands
    decay like exp(-lambda h)."""
    k1 = k2 * np.sqrt(eps)
    k1 = complex(k1.conjugate() if k1.imag > 0 else k1)
    k1s, k2s = k1 * k1, k2 * k2

    def f(lam, comp):
        if lam == k2:  # g2 = 0 exactly at an inner node: its measure-zero value is left out
            return 0.0
        g2 = 1j * math.sqrt(k2s - lam * lam) if lam < k2 else math.sqrt(lam * lam - k2s)
        g1 = cmath.sqrt(lam * lam - k1s)
        g1 = -g1 if g1.real < 0 else g1
        x = lam * rho
        b0 = sp.j0(x)
        b1x = sp.j1(x) / x if x else 0.5
        e = cmath.exp(-g2 * h)
        # d1, d2 with their differences taken exactly (the subtractive forms
        # lose lam^2/|k1|^2 of their digits at large lam, i.e. small h)
        r = 2 * (k1s - k2s) / ((k1s + k2s) * g2 * (g1 + g2) * (k1s * g2 + k2s * g1))
        if comp == 5:
            return lam * e * (lam * lam * (k1s + k2s) - k1s * k2s) * r * b0
        c = e * k2s * r
        return (lam**3 * c * (b1x - b0), lam * c * g2 * g2 * b0, lam * lam * c * g2 * x * b1x,
                -lam**3 * c * b1x, lam * c * b0)[comp]

    lam_max = 45.0 / h
    pts = [0.0, k2, (k2 * np.sqrt(eps / (eps + 1))).real, lam_max]
    if rho > 0:
        pts += list(np.arange(1, int(lam_max * rho / np.pi) + 1) * np.pi / rho)
    # pieces growing by 4 from the branch points out to lam_max: one piece
    # spanning scales 1e4 apart (h << 1/k2) misled QUADPACK's error estimate
    pts += list(4.0 * abs(k1) * 4.0 ** np.arange(0, max(0, int(np.log(lam_max / (4 * abs(k1))) / np.log(4))) + 1))
    pts = np.unique([p for p in pts if 0 <= p <= lam_max])
    pts = pts[np.concatenate([[True], np.diff(pts) > 1e-9])]
    out = np.zeros(6, complex)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", si.IntegrationWarning)
        for a, b in zip(pts[:-1], pts[1:]):
            for comp in range(6):
                out[comp] += si.quad(f, a, b, args=(comp,), epsabs=epsabs, epsrel=epsrel, limit=200,
                                     complex_func=True)[0]
    return out


def _gamma(lam, k):
    """sqrt(lam^2 - k^2) with vertical cuts: upward from -k, downward from +k."""
    return cmath.sqrt(1j * (lam + k)) * cmath.sqrt(-1j * (lam - k))


def six_hairpin(eps, k2, rho, h, epsrel=1e-12):
    """The six integrals of the Hankel form (rho > 0) folded onto the two
    vertical branch cuts that hang down from k2 and k1.

    Below the real axis the integrands are analytic apart from those cuts
    and the surface-wave pole lambda_p (lambda_p^2 = k1^2 k2^2/(k1^2 + k2^2),
    the root in the fourth quadrant) where it lies on the sheet of the
    vertical-cut roots, and H(2)(lambda rho) decays like e^{Im lambda rho}
    there, so the path collapses onto them: the integral is
    j * int_0^inf (G_left - G_right) at lambda = k - j t, the two sides
    differing in the sign of the cut's square root, less 2 pi j times the
    pole's residue when it is on that sheet.  t = s^2 removes the 1/sqrt(t)
    end point.  The Bessel functions are SciPy's (AMOS), so nothing is
    shared with the module; the cost falls as rho grows (the range in t is
    about 70/rho).  k1's cut is left out once
    e^{-(h Re k1 - rho Im k1)} < e^{-60}."""
    k1 = k2 * cmath.sqrt(eps)
    k1 = k1.conjugate() if k1.imag > 0 else k1
    k1s, k2s = k1 * k1, k2 * k2
    lp = k1 * k2 / cmath.sqrt(k1s + k2s)
    lp = -lp if lp.imag > 0 else lp

    def g(lam, g1, g2):
        x = lam * rho
        b0, b1x = sp.hankel2(0, x) / 2, sp.hankel2(1, x) / (2 * x)
        e = cmath.exp(-g2 * h)
        d1 = 2 / (g1 + g2) - 2 * k2s / ((k1s + k2s) * g2)
        c = e * (2 / (k1s * g2 + k2s * g1) - 2 / ((k1s + k2s) * g2))
        return np.array([lam**3 * c * (b1x - b0), lam * c * g2 * g2 * b0, lam * lam * c * g2 * x * b1x,
                         -lam**3 * c * b1x, lam * c * b0, lam * e * d1 * b0])

    def jump(s, k, own):
        t = s * s
        lam = k - 1j * t
        left = cmath.sqrt(t + 2j * k) * 1j * s  # the cut's root on its left side
        if own == 2:
            g1 = _gamma(lam, k1)
            d = g(lam, g1, left) - g(lam, g1, -left)
        else:
            g2 = _gamma(lam, k2)
            d = g(lam, left, g2) - g(lam, -left, g2)
        return 2j * s * d

    cuts = [(k2, 2)] + ([(k1, 1)] if h * k1.real - rho * k1.imag < 60 else [])
    out = np.zeros(6, complex)
    for k, own in cuts:
        # all six at once: the error is held to epsrel of the largest component
        v = si.quad_vec(lambda s: jump(s, k, own), 0.0, math.sqrt(70.0 / rho), epsabs=0, epsrel=epsrel,
                        norm="max", limit=2000)[0]
        out += v
    g1p, g2p = _gamma(lp, k1), _gamma(lp, k2)
    if abs(k1s * g2p + k2s * g1p) < 1e-9 * (abs(k1s * g2p) + abs(k2s * g1p)):
        # the pole on the sheet: d2 = 2 k2^2 (k1^2 - k2^2)/((k1^2 + k2^2) g2 (g1 + g2) D) with
        # D = k1^2 g2 + k2^2 g1, dD/dlambda = lambda (k1^2/g2 + k2^2/g1); d1 has none (its
        # numerator lambda^2 (k1^2 + k2^2) - k1^2 k2^2 vanishes with D)
        res_d2 = 2 * k2s * (k1s - k2s) / ((k1s + k2s) * g2p * (g1p + g2p) * lp * (k1s / g2p + k2s / g1p))
        x = lp * rho
        b0, b1x = sp.hankel2(0, x) / 2, sp.hankel2(1, x) / (2 * x)
        c = cmath.exp(-g2p * h) * res_d2
        out += -2j * math.pi * np.array([lp**3 * c * (b1x - b0), lp * c * g2p * g2p * b0,
                                         lp * lp * c * g2p * x * b1x, -lp**3 * c * b1x, lp * c * b0, 0.0])
    return out


def six_axis_rays(eps, k2, rho, h, epsrel=1e-13):
    """The six integrals (rho > 0) on the real axis from 0 to L, then from L
    to infinity with J0 = (H0(1) + H0(2))/2 split into a ray going up (the
    H(1) half, which decays like e^{-t rho} there) and one going down (the
    H(2) half).  L lies right of both branch points, whose cuts hang down
    from k2 and k1, so neither ray meets a cut.  Independent of the module's
    Hankel path (its detour below the origin, its left ray) and of its
    Bessel routines (SciPy's), and valid at h = 0, where the real axis alone
    converges too slowly."""
    k1 = k2 * cmath.sqrt(eps)
    k1 = k1.conjugate() if k1.imag > 0 else k1
    k1s, k2s = k1 * k1, k2 * k2
    L = 1.5 * max(k2, abs(k1)) + 2.0 / rho

    def kern(lam, g1, g2, b0, b1x):
        # d1, d2 with their differences taken exactly (the subtractive forms
        # lose lam^2/|k1|^2 of their digits far out on the rays)
        x = lam * rho
        e = cmath.exp(-g2 * h)
        r = 2 * (k1s - k2s) / ((k1s + k2s) * g2 * (g1 + g2) * (k1s * g2 + k2s * g1))
        d1 = (lam * lam * (k1s + k2s) - k1s * k2s) * r
        c = e * k2s * r
        return (lam**3 * c * (b1x - b0), lam * c * g2 * g2 * b0, lam * lam * c * g2 * x * b1x,
                -lam**3 * c * b1x, lam * c * b0, lam * e * d1 * b0)

    def axis(lam, comp):
        if lam == k2:  # g2 = 0 exactly: its measure-zero value is left out
            return 0.0
        g2 = 1j * math.sqrt(k2s - lam * lam) if lam < k2 else math.sqrt(lam * lam - k2s)
        x = lam * rho
        return kern(lam, _gamma(lam, k1), g2, sp.j0(x), sp.j1(x) / x if x else 0.5)[comp]

    def ray(t, comp, up):
        lam = L + (1j if up else -1j) * t
        x = lam * rho
        hf = sp.hankel1 if up else sp.hankel2
        v = kern(lam, _gamma(lam, k1), _gamma(lam, k2), hf(0, x) / 2, hf(1, x) / (2 * x))[comp]
        return v * (1j if up else -1j)

    pts = sorted({0.0, k2, min(max(k1.real, 0.0), L), L})
    out = np.zeros(6, complex)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", si.IntegrationWarning)
        for comp in range(6):
            for a, b in zip(pts[:-1], pts[1:]):
                if b > a:
                    out[comp] += si.quad(axis, a, b, args=(comp,), epsabs=0, epsrel=epsrel, limit=400,
                                         complex_func=True)[0]
            for up in (True, False):
                for a, b in ((0.0, 1.0 / rho), (1.0 / rho, 80.0 / rho)):
                    out[comp] += si.quad(ray, a, b, args=(comp, up), epsabs=0, epsrel=epsrel, limit=400,
                                         complex_func=True)[0]
    return out


def six_near_limit(eps, k2, rho, h):
    """The six integrals as k2 R1 -> 0 (R1 = hypot(rho, h)): [0] .. [3] and
    [5] tend to the static image's closed forms, [4] (lambda D2 J0, no
    static limit) to the constant integral of lambda D2 over the real axis
    (mpmath, 30 digits).  Their relative error is O(k2 R1)."""
    import mpmath as mp
    R1 = math.hypot(rho, h)
    c5, c = (eps - 1) / (eps + 1), (eps - 1) / (eps + 1) ** 2
    if rho > 0:
        s0, s2, s3 = c * ((R1 - h) / rho**2 - 1 / R1), c * (1 - h / R1) / rho, -c * (R1 - h) / rho**2
    else:  # the limits rho -> 0 of the same forms
        s0, s2, s3 = c * (1 / (2 * h) - 1 / h), 0.0, -c / (2 * h)
    with mp.workdps(30):
        k1 = k2 * mp.sqrt(mp.mpc(eps))
        k1 = mp.conj(k1) if k1.imag > 0 else k1
        k1s, k2s = k1 * k1, mp.mpf(k2) ** 2

        def f(lam):
            # principal roots (Re >= 0): off their cuts above the real axis
            g1, g2 = mp.sqrt(lam * lam - k1s), mp.sqrt(lam * lam - k2s)
            r = 2 * (k1s - k2s) / ((k1s + k2s) * g2 * (g1 + g2) * (k1s * g2 + k2s * g1))
            return lam * k2s * r

        # lifted above the branch points and the pole (which may lie close
        # below the axis): 0 -> y0 (1 + j) -> L + j y0 -> L -> infinity
        y0, L = 0.5 * k2, 2 * (k2 + abs(k1))
        path = [mp.mpc(0), mp.mpc(y0, y0), mp.mpc(L, y0), mp.mpc(L, 0)]
        s4 = complex(sum(mp.quad(f, [a, b]) for a, b in zip(path[:-1], path[1:])) + mp.quad(f, [L, mp.inf]))
    return np.array([s0, c / R1, s2, s3, s4, c5 / R1])


def six_lifted(eps, k2, rho, h, epsrel=1e-12):
    """The six integrals on a path of their own lifted off the real axis,
    for grounds whose surface pole (or k1) lies just below it (Re eps_t < 0
    with small losses), where a real-axis quadrature meets a near-singular
    integrand: from 0 up to j y0, along Im lambda = y0 (y0 = min(k2/2, 1/R1),
    so that neither J0(lambda rho) nor e^{-g2 h} grows by more than e on it)
    out to L right of both branch points, and down to L; from there the real
    axis to infinity at rho = 0, else the rays up and down of the H(1) and
    H(2) halves of J0, as in six_axis_rays.  Pole and branch points lie
    below the real axis or on it (k2), and the path stays above them.
    SciPy's Bessel functions of complex argument (AMOS)."""
    k1 = k2 * cmath.sqrt(eps)
    k1 = k1.conjugate() if k1.imag > 0 else k1
    k1s, k2s = k1 * k1, k2 * k2
    R1 = math.hypot(rho, h)
    y0 = min(0.5 * k2, 1.0 / R1)
    lp = k2 * cmath.sqrt(eps / (eps + 1))
    L = 1.5 * max(k2, abs(k1), abs(lp)) + 2.0 / R1
    if h > 0:  # beyond k2 + 80/h everything is below e^{-80} of the integrals (a ray crossing k1's cut too)
        L = min(L, 1.5 * k2 + 80.0 / h)

    def kern(lam, b0, b1x):
        g1, g2 = _gamma(lam, k1), _gamma(lam, k2)
        x = lam * rho
        e = cmath.exp(-g2 * h)
        r = 2 * (k1s - k2s) / ((k1s + k2s) * g2 * (g1 + g2) * (k1s * g2 + k2s * g1))
        d1 = (lam * lam * (k1s + k2s) - k1s * k2s) * r
        c = e * k2s * r
        return np.array([lam**3 * c * (b1x - b0), lam * c * g2 * g2 * b0, lam * lam * c * g2 * x * b1x,
                         -lam**3 * c * b1x, lam * c * b0, lam * e * d1 * b0])

    def bessel(lam):
        x = lam * rho
        if x == 0:
            return kern(lam, 1.0, 0.5)
        return kern(lam, sp.jv(0, x), sp.jv(1, x) / x)

    def seg(z0, z1):
        d = z1 - z0
        return si.quad_vec(lambda t: bessel(z0 + t * d) * d, 0.0, 1.0, epsabs=0, epsrel=epsrel, norm="max",
                           limit=4000)[0]

    out = np.zeros(6, complex)
    # the line at height y0 in pieces a unit of k2 long at most
    xs = np.linspace(0.0, L, int(np.ceil(L / min(k2, np.pi / max(rho, 1e-300)))) + 1)
    pts = [0.0] + [x + 1j * y0 for x in xs] + [L]
    for z0, z1 in zip(pts[:-1], pts[1:]):
        out += seg(z0, z1)
    if rho == 0:
        out += si.quad_vec(lambda t: bessel(L + t), 0.0, 80.0 / h, epsabs=0, epsrel=epsrel, norm="max",
                           limit=4000)[0]
    else:
        for up in (True, False):
            hf = sp.hankel1 if up else sp.hankel2
            s = 1j if up else -1j

            def ray(t):
                lam = L + s * t
                x = lam * rho
                return kern(lam, hf(0, x) / 2, hf(1, x) / (2 * x)) * s

            for a, b in ((0.0, 1.0 / rho), (1.0 / rho, 80.0 / rho)):
                out += si.quad_vec(ray, a, b, epsabs=0, epsrel=epsrel, norm="max", limit=4000)[0]
    return out
