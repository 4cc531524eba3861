"""Writes somm_refs.py: 40-digit mpmath references of the six Sommerfeld
integrals above ground at nodes on the z axis (rho = 0) and close above it,
where the subtractive difference kernels lost their digits
(python3 tests/make_somm_refs.py; about a minute).

The integrals are taken on the Bessel form (J0, J1/x; at rho = 0 simply 1
and 1/2) along a path of this script's own: from 0 over the branch points
at a height of its own choosing, then parallel to the real axis, every
piece by adaptive 48-point Gauss-Legendre in 40-digit arithmetic, each
component to 1e-30 of its own value.  d1 and d2 are formed as in the module,
with their differences taken exactly.
"""
import os

import mpmath as mp
from mpmath.calculus.quadrature import GaussLegendre

DPS = 40
GROUNDS = [10 - 5j, 4 - 0.1j, 80 - 200j, 1000 - 1e4j, 1 - 1e-6j]
# (k2, rho, h)
NODES = [(1.0, 0.0, 1e-6), (1.0, 0.0, 1e-3), (1.0, 0.0, 0.1), (1.0, 1e-4, 1e-3), (0.0063, 0.0, 0.5)]


def six_mpmath(eps, k2, rho, h, form=0):
    """40-digit reference of the six integrals.  form 0: Hankel form when rho > 0, else Bessel form."""
    with mp.workdps(DPS):
        gl = GaussLegendre(mp.mp).calc_nodes(5, mp.mp.prec)  # 48 nodes on [-1, 1]
        eps = mp.mpc(eps); k2 = mp.mpf(k2); rho = mp.mpf(rho); h = mp.mpf(h)
        k1 = k2 * mp.sqrt(eps)
        if k1.imag > 0:
            k1 = mp.conj(k1)
        k1s, k2s = k1 * k1, k2 * k2
        c12 = k1s + k2s
        hank = rho > 0 if form == 0 else form == 2

        def gam(lam, k):
            return mp.sqrt(1j * (lam + k)) * mp.sqrt(-1j * (lam - k))

        def F(lam):
            g1, g2 = gam(lam, k1), gam(lam, k2)
            x = lam * rho
            if hank:
                b0 = mp.hankel2(0, x) / 2
                b1x = mp.hankel2(1, x) / (2 * x)
            elif x == 0:
                b0, b1x = mp.mpf(1), mp.mpf(0.5)
            else:
                b0 = mp.besselj(0, x)
                b1x = mp.besselj(1, x) / x
            e = mp.exp(-g2 * h)
            # the differences of d1 and d2 taken exactly: as differences of
            # two terms they lose lam^2/|k1^2 - k2^2| of their digits, more
            # than 40 at h = 1e-6 with eps = 1 - 1e-6j
            r = 2 * (k1s - k2s) / (c12 * g2 * (g1 + g2) * (k1s * g2 + k2s * g1))
            d1 = (lam * lam * c12 - k1s * k2s) * r
            c = e * k2s * r
            l = lam
            return [l**3 * c * (b1x - b0), l * c * g2 * g2 * b0, l * l * c * g2 * x * b1x, -l**3 * c * b1x,
                    l * c * b0, l * e * d1 * b0]

        def panel(z0, z1):
            mid, half = (z0 + z1) / 2, (z1 - z0) / 2
            acc = [mp.mpc(0)] * 6
            for x, w in gl:
                f = F(mid + half * x)
                acc = [a + w * half * fi for a, fi in zip(acc, f)]
            return acc

        def adapt(z0, z1, whole, tol, depth=0):
            m = (z0 + z1) / 2
            left, right = panel(z0, m), panel(m, z1)
            better = [a + b for a, b in zip(left, right)]
            if depth > 25 or all(abs(b - w) <= t for b, w, t in zip(better, whole, tol)):
                return better
            l = adapt(z0, m, left, tol, depth + 1)
            r = adapt(m, z1, right, tol, depth + 1)
            return [a + b for a, b in zip(l, r)]

        R1 = mp.sqrt(rho * rho + h * h)
        kk = max(k2, abs(k1))
        kr = max(k2, k1.real)
        if hank:
            lift = min(k2 / 2, 1 / rho)
            start = mp.mpc(0, -k2 / 2)
            rays = [(mp.mpc(h, -rho) / R1, 1, R1), (mp.mpc(-h, -rho) / R1, -1, R1)]
        else:
            lift = min(k2 / 2, 1 / h) if rho == 0 else min(k2 / 2, 1 / rho, 1 / h)
            start = mp.mpc(0)
            rays = [(mp.mpc(1), 1, h)]
        C = mp.mpc(1.3 * kr + 0.3 * kk, lift)
        verts = [start, mp.mpc(k2 / 2, lift), mp.mpc(k2, lift), mp.mpc(kr, lift), C]
        pieces = []  # (z0, z1, sign)
        for a, b in zip(verts[:-1], verts[1:]):
            if a != b:
                pieces.append((a, b, 1))
        for d, sgn, decay in rays:
            z0 = C if sgn > 0 else start
            step = min(kk, 1 / decay) / 4
            t = mp.mpf(0)
            while t * decay < 110:
                pieces.append((z0 + t * d, z0 + (t + step) * d, sgn))
                t += step
                step *= 2
        # a crude pass for the scale of each component, then each piece to 1e-30 of it
        crude = [panel(a, b) for a, b, s in pieces]
        scale = [abs(sum(s * c[i] for (a, b, s), c in zip(pieces, crude))) for i in range(6)]
        tol = [mp.mpf(10) ** (-30) * max(sc, mp.mpf(10) ** -300) / len(pieces) for sc in scale]
        out = [mp.mpc(0)] * 6
        for (a, b, s), c in zip(pieces, crude):
            v = adapt(a, b, c, tol)
            out = [o + s * vi for o, vi in zip(out, v)]
        return out


def _one(node):
    eps, k2, rho, h = node
    return (eps, k2, rho, h, [complex(x) for x in six_mpmath(eps, k2, rho, h, form=1)])


def main():
    from multiprocessing import Pool
    nodes = [(eps, k2, rho, h) for eps in GROUNDS for k2, rho, h in NODES]
    with Pool(3) as pool:
        rows = pool.map(_one, nodes, chunksize=1)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "somm_refs.py")
    with open(path, "w") as f:
        f.write('"""Generated by make_somm_refs.py: do not edit."""\n\n')
        f.write("# (eps_t, k2, rho, h, six values)\nSIX_MP = [\n")
        for r in rows:
            f.write("    %r,\n" % (r,))
        f.write("]\n")


if __name__ == "__main__":
    main()
