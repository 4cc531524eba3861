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

    Below the Hankel path the integrands are analytic apart from those cuts
    (the surface-wave pole lies on another sheet for these grounds: checked
    here), and H(2)(lambda rho) decays like e^{Im lambda rho} there, so the
    path collapses onto them: the integral is j * int_0^inf (G_left - G_right)
    at lambda = k - j t, the two sides differing in the sign of the cut's
    square root.  t = s^2 removes the 1/sqrt(t) end point.  The Bessel
    functions are SciPy's (AMOS), so nothing is shared with the module; the
    cost falls as rho grows (the range in t is about 70/rho).  k1's cut is
    left out once e^{-(h Re k1 - rho Im k1)} < e^{-60}."""
    k1 = k2 * cmath.sqrt(eps)
    k1 = k1.conjugate() if k1.imag > 0 else k1
    k1s, k2s = k1 * k1, k2 * k2
    lp = k1 * k2 / cmath.sqrt(k1s + k2s)
    assert abs(k1s * _gamma(lp, k2) + k2s * _gamma(lp, k1)) > 1e-3 * abs(k1s * k2), "pole on this sheet"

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
