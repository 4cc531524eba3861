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
        g2 = 1j * math.sqrt(k2s - lam * lam) if lam < k2 else math.sqrt(lam * lam - k2s)
        g1 = cmath.sqrt(lam * lam - k1s)
        g1 = -g1 if g1.real < 0 else g1
        x = lam * rho
        b0 = sp.j0(x)
        b1x = sp.j1(x) / x if x else 0.5
        e = cmath.exp(-g2 * h)
        if comp == 5:
            return lam * e * (2 / (g1 + g2) - 2 * k2s / ((k1s + k2s) * g2)) * b0
        c = e * (2 / (k1s * g2 + k2s * g1) - 2 / ((k1s + k2s) * g2))
        return (lam**3 * c * (b1x - b0), lam * c * g2 * g2 * b0, lam * lam * c * g2 * x * b1x,
                -lam**3 * c * b1x, lam * c * b0)[comp]

    lam_max = 45.0 / h
    pts = [0.0, k2, (k2 * np.sqrt(eps / (eps + 1))).real, lam_max]
    if rho > 0:
        pts += list(np.arange(1, int(lam_max * rho / np.pi) + 1) * np.pi / rho)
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
