"""Derive and check the closed forms of the same-edge static moments.

    python3 tools/derive_static_moments.py          check everything
    python3 tools/derive_static_moments.py --print  also print the nine J_pq
                                                    and nine D_pq forms

Derivation (what src/_bspline_static_moments_inline.h and
src/_bspline_ek_moments_inline.h implement):

1. f_0 = 1/R, R = sqrt(u^2 + a^2), and f_k = int f_{k-1} du (constants 0)
   are P_k(u) asinh(u/a) + Q_k(u) R for k >= 1; sympy integrates the chain
   and the polynomials are compared with the ones coded in the header.
2. With X = x - alpha in [0, h1], Y = y - A in [0, h2] and u = x - y,
   d/dX f_k(u) = f_{k-1}(u) and d/dY f_k(u) = -f_{k-1}(u).  Integrating
   int_0^h2 Y^q f(u) dY by parts q times, then the X integral p times:
       J_pq = -sum_{i<=p, j<=q} (-1)^i p!/(p-i)! q!/(q-j)!
                [[X^(p-i) Y^(q-j) f_{2+i+j}(u)]],
   [[G]] = G(h1, h2) - G(h1, 0) - G(0, h2) + G(0, 0), the corners lying at
   u = alpha - A, beta - A, alpha - B, beta - B.
3. The correction's bracket -a^2/(2R^3) + 3a^4/(4R^5) is -(a^2/4) f_0''
   (checked below), so D_pq is the corner sum of step 2 with f_{i+j} in place
   of f_{2+i+j} and the factor -(a^2/4) (-1) = a^2/4.  The same identity
   gives the far series of D: -(a^2/4) d^2/dxi0^2 of the far series of J.
4. Check of each of the 18 forms F(c, h1, h2, a), c = alpha - A: F vanishes
   for h1 = 0 and for h2 = 0 (symbolically) and d^2 F / dh1 dh2 equals the
   integrand h1^p h2^q K(c + h1 - h2) (numerically, 40 digits, at random
   points with u of both signs).  The two conditions fix the double integral.
5. Working precision.  On the offsets that take the closed forms (0 and +-1,
   h = 1, a from 1e-9 up to the series switch) the cancellation factor of a
   corner sum, sum |term| / |value| with every product P_k asinh and Q_k R
   counted as a term, bounds its relative error by factor x (unit roundoff)
   up to a small constant.  For D the value is max(|D|, 1e-2 |J + D|): a
   correction under 1% of its table entry is held to the entry.  The factors
   printed (thousands for J, tens of thousands for D) are why the header sums
   in long double: times 2^-64 they stay at the rounding of a double result,
   times 2^-53 they cost three to four digits.
"""
import random
import sys
from math import factorial

import sympy as sp

u, a = sp.symbols("u a", positive=True)
c, h1, h2 = sp.symbols("c h1 h2", real=True)
R = sp.sqrt(u**2 + a**2)
S = sp.asinh(u / a)

# The polynomials coded in bspline_static_antiderivatives, k = 1 .. 6.
HEADER = {
    1: (sp.Integer(1), sp.Integer(0)),
    2: (u, sp.Integer(-1)),
    3: ((2 * u**2 - a**2) / 4, -3 * u / 4),
    4: (u * (2 * u**2 - 3 * a**2) / 12, a**2 / 9 - 11 * u**2 / 36),
    5: ((3 * a**4 - 24 * a**2 * u**2 + 8 * u**4) / 192, 55 * a**2 * u / 576 - 25 * u**3 / 288),
    6: (u * (15 * a**4 - 40 * a**2 * u**2 + 8 * u**4) / 960,
        -a**4 / 225 + 607 * a**2 * u**2 / 14400 - 137 * u**4 / 7200),
}


def chain():
    f = [1 / R]
    for k in range(1, 7):
        f.append(sp.integrate(f[-1], u))
    for k in range(1, 7):
        e = sp.expand(f[k])
        P = sp.expand(e.coeff(S))
        Q = sp.simplify(sp.expand(e - P * S) / R)
        hp, hq = HEADER[k]
        assert sp.simplify(P - sp.expand(hp)) == 0, (k, P, hp)
        assert sp.simplify(Q - sp.expand(hq)) == 0, (k, Q, hq)
    return [sp.Integer(0) * u + 1 / R] + [HEADER[k][0] * S + HEADER[k][1] * R for k in range(1, 7)]


def corner_sum(f, p, q, off):
    corners = {(0, 0): c, (1, 0): c + h1, (0, 1): c - h2, (1, 1): c + h1 - h2}
    total = 0
    for i in range(p + 1):
        for j in range(q + 1):
            w = (-1) ** i * factorial(p) // factorial(p - i) * factorial(q) // factorial(q - j)
            k = off + i + j
            for (cx, cy), uc in corners.items():
                sign = 1 if cx == cy else -1
                X = h1 if cx else 0
                Y = h2 if cy else 0
                total += w * sign * X ** (p - i) * Y ** (q - j) * f[k].subs(u, uc)
    return total


def check(expr, kernel, p, q, name):
    for var in (h1, h2):
        assert sp.simplify(expr.subs(var, 0)) == 0, (name, var)
    d2 = sp.diff(expr, h1, h2)
    target = h1**p * h2**q * kernel.subs(u, c + h1 - h2)
    rng = random.Random(3 * p + q)
    worst = 0
    for _ in range(6):
        pt = {c: sp.Rational(rng.randint(-300, 300), 100), h1: sp.Rational(rng.randint(10, 200), 100),
              h2: sp.Rational(rng.randint(10, 200), 100), a: sp.Rational(rng.randint(1, 250), 100)}
        got = sp.N(d2.subs(pt), 40)
        want = sp.N(target.subs(pt), 40)
        worst = max(worst, abs(got - want) / max(abs(want), sp.Float(1e-30)))
    assert worst < 1e-30, (name, worst)
    return worst


def cancellation(f):
    """Worst cancellation factors of J and D on the closed-form offsets."""
    import mpmath as mp
    mp.mp.dps = 30
    terms = [[sp.lambdify((u, a), t, "mpmath") for t in ((f[0],) if k == 0 else
              (HEADER[k][0] * S, HEADER[k][1] * R))] for k in range(7)]

    def corner_terms(p, q, off, d, t):
        corners = {(0, 0): -d, (1, 0): 1 - d, (0, 1): -d - 1, (1, 1): -d}
        value = absum = mp.mpf(0)
        for i in range(p + 1):
            for j in range(q + 1):
                w = (-1) ** i * factorial(p) // factorial(p - i) * factorial(q) // factorial(q - j)
                for (cx, cy), uc in corners.items():
                    if (p - i and not cx) or (q - j and not cy):
                        continue  # X^(p-i) Y^(q-j) = 0 at this corner
                    sign = 1 if cx == cy else -1
                    for term in terms[off + i + j]:
                        v = w * sign * term(mp.mpf(uc), t)
                        value += v
                        absum += abs(v)
        return value, absum

    radii = [mp.mpf(10) ** (k / 4) for k in range(-36, 1)] + [mp.mpf(k) / 20 for k in range(21, 40)]
    worst = {"J": (0, None), "D": (0, None)}
    for d in (-1, 0, 1):
        for t in radii:
            if t >= (2 if d == 0 else mp.sqrt(3)):
                continue  # the far series serves these
            for p in range(3):
                for q in range(3):
                    J, Ja = corner_terms(p, q, 2, d, t)
                    D, Da = corner_terms(p, q, 0, d, t)
                    J, Ja, D, Da = -J, Ja, t * t / 4 * D, t * t / 4 * Da
                    for kind, fac in (("J", Ja / abs(J)), ("D", Da / max(abs(D), abs(J + D) / 100))):
                        if fac > worst[kind][0]:
                            worst[kind] = (fac, (p, q, d, float(t)))
    for kind, (fac, (p, q, d, t)) in worst.items():
        print(f"{kind}: worst cancellation factor {float(fac):.3g} (p={p}, q={q}, offset {d:+d}, a/h={t:.3g}): "
              f"error bound x 2^-53 = {float(fac) * 2.0**-53:.1e}, x 2^-64 = {float(fac) * 2.0**-64:.1e}")
        assert fac * mp.mpf(2) ** -64 < 5e-15, kind


def main():
    f = chain()
    print("antiderivatives f_1 .. f_6 match the header")
    g = -a**2 / (2 * R**3) + 3 * a**4 / (4 * R**5)
    assert sp.simplify(g + a**2 / 4 * sp.diff(1 / R, u, 2)) == 0
    print("correction bracket = -(a^2/4) (1/R)''")
    show = "--print" in sys.argv
    for p in range(3):
        for q in range(3):
            J = -corner_sum(f, p, q, 2)
            D = a**2 / 4 * corner_sum(f, p, q, 0)
            wj = check(J, 1 / R, p, q, f"J_{p}{q}")
            wd = check(D, g, p, q, f"D_{p}{q}")
            print(f"J_static_pq_{p}_{q}, D_ek_pq_{p}_{q}: boundary zero, mixed derivative "
                  f"= integrand (rel. {float(wj):.1e}, {float(wd):.1e})")
            if show:
                print("  J =", sp.expand(J))
                print("  D =", sp.expand(D))
    print("all forms check")
    cancellation(f)


if __name__ == "__main__":
    main()
