"""Razor-blade family against NumPy: segment moments and T1 assembly.

8000 observers x 2000 segments (a random wire of 2000 segments seen from
8000 testing-path points), n_qp = 8; moments for a real and a complex k, then
T1 of 1999 two-wing bases on 4000 testing rows of n_path = 2, plain and with
the Fresnel window.  Each kernel is timed on one thread (a subprocess with
OMP_NUM_THREADS=1) and on all threads; the NumPy array path computes the same
quantities on a slice of the observers and is scaled.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from _common import best_of, one_thread_figures, parse, parser, threads_text  # noqa: E402

import numpy as np  # noqa: E402

ARGS = parse(parser(__doc__, threads=True,
                    quick="a quarter of the observers and half the segments (about a tenth of the time)"))
import _vantrics as v  # noqa: E402  (after the command line: --threads sets OMP_NUM_THREADS)

LOAD_START = os.getloadavg()[0]  # other work on the machine skews every figure

(N_OBS, N_SEG), N_QP, N_PATH = (2000, 1000) if ARGS.quick else (8000, 2000), 8, 2
K, K_C = 2 * np.pi, 2 * np.pi - 0.4j
rng = np.random.default_rng(2)
steps = rng.normal(size=(N_SEG, 3))
steps = 0.05 * steps / np.linalg.norm(steps, axis=1)[:, None]
nodes = np.vstack([np.zeros(3), np.cumsum(steps, axis=0)])
p0 = nodes[:-1].copy()
h = np.linalg.norm(steps, axis=1)
t = steps / h[:, None]
a = np.full(N_SEG, 1e-3)
obs = p0[rng.integers(0, N_SEG, N_OBS)] + rng.uniform(0, 1, (N_OBS, 1)) * steps[rng.integers(0, N_SEG, N_OBS)]
obs_t = t[rng.integers(0, N_SEG, N_OBS)]
xg, wg = np.polynomial.legendre.leggauss(N_QP)
no_lab, no_aek = np.empty(0, np.int64), np.empty(0)

n_basis = N_SEG - 1
s_a, s_b = np.arange(n_basis), np.arange(1, N_SEG)
fall_a, fall_b = np.zeros(n_basis, bool), np.ones(n_basis, bool)
wts = rng.uniform(0.1, 1.0, N_OBS)
centres = p0 + 0.5 * steps + [0.0, 0.0, 1.0]
obs_c = obs + [0.0, 0.0, 1.0]
sig = np.ones(n_basis)
EPS_T = 10.0 - 2.0j


def moments(k):
    f = v.razor_seg_moments_cplx if isinstance(k, complex) else v.razor_seg_moments
    return f(obs, p0, t, h, a, xg, wg, k, True, no_lab, no_lab, no_aek)


M0, M1 = moments(K)


def t1():
    return v.razor_assemble_t1(M0, M1, s_a, s_b, h[s_a], h[s_b], fall_a, fall_b, obs_t, t[s_a].T.copy(),
                               t[s_b].T.copy(), wts, N_PATH)


def t1_weighted():
    return v.razor_assemble_t1_weighted(M0, M1, s_a, s_b, h[s_a], h[s_b], fall_a, fall_b, sig, sig, obs_c, obs_t,
                                        centres, t, wts, N_PATH, 0, EPS_T, 0.0, 0j)


KERNELS = {
    "razor_seg_moments": lambda: moments(K),
    "razor_seg_moments_cplx": lambda: moments(K_C),
    "razor_assemble_t1": t1,
    "razor_assemble_t1_weighted": t1_weighted,
}


# --- NumPy array path ------------------------------------------------------

def numpy_moments(k, n):
    o = obs[:n]
    d = o[:, None, :] - p0[None]
    ur = np.einsum("psc,sc->ps", d, t)
    perp = d - ur[..., None] * t[None]
    rho2 = np.einsum("psc,psc->ps", perp, perp) + a**2
    rho = np.sqrt(rho2)
    m0 = np.arcsinh((h - ur) / rho) + np.arcsinh(ur / rho)
    m1 = ur * m0 + np.sqrt((h - ur) ** 2 + rho2) - np.sqrt(ur**2 + rho2)
    tau = 0.5 * h[:, None] * (1 + xg)
    wq = 0.5 * h[:, None] * wg
    R = np.sqrt((tau[None] - ur[..., None]) ** 2 + rho2[..., None])  # (n, n_seg, n_qp)
    f = (np.exp(-1j * k * R) - 1) / R
    S0 = np.einsum("sq,psq->ps", wq, f)
    S1 = np.einsum("sq,psq->ps", tau * wq, f)
    return (m0 + S0) / (4 * np.pi), (m1 + S1) / (4 * np.pi)


def numpy_wings(n):
    Wa = M1[:n, s_a] / h[s_a]
    Wb = M0[:n, s_b] - M1[:n, s_b] / h[s_b]
    return Wa, Wb


def numpy_t1(n):
    Wa, Wb = numpy_wings(n)
    c = (obs_t[:n] @ t[s_a].T) * Wa + (obs_t[:n] @ t[s_b].T) * Wb
    return (wts[:n, None] * c).reshape(-1, N_PATH, n_basis).sum(axis=1)


def numpy_window(n, s):
    d = obs_c[:n, None, :] - centres[None, s, :]
    d[..., 2] = obs_c[:n, None, 2] + centres[None, s, 2]
    r = np.sqrt(np.einsum("psc,psc->ps", d, d))
    cth = d[..., 2] / r
    hyp = np.hypot(d[..., 0], d[..., 1])
    px, py = -d[..., 1] / hyp, d[..., 0] / hyp
    root = np.sqrt(EPS_T - (1 - cth**2))
    rv = (EPS_T * cth - root) / (EPS_T * cth + root)
    rh = (cth - root) / (cth + root)
    u = t[s]
    td = obs_t[:n] @ (u * [1, 1, -1]).T
    P = (obs_t[:n, None, 0] * px + obs_t[:n, None, 1] * py) * (u[None, :, 0] * px + u[None, :, 1] * py)
    return rv * (td - P) - rh * P


def numpy_t1_weighted(n):
    Wa, Wb = numpy_wings(n)
    c = numpy_window(n, s_a) * Wa + numpy_window(n, s_b) * Wb
    return (wts[:n, None] * c).reshape(-1, N_PATH, n_basis).sum(axis=1)


NUMPY = {  # (function of a slice size, slice size)
    "razor_seg_moments": (lambda n: numpy_moments(K, n), 200),
    "razor_seg_moments_cplx": (lambda n: numpy_moments(K_C, n), 200),
    "razor_assemble_t1": (numpy_t1, N_OBS),
    "razor_assemble_t1_weighted": (numpy_t1_weighted, 800),
}
PAIRS = {"razor_seg_moments": N_OBS * N_SEG, "razor_seg_moments_cplx": N_OBS * N_SEG,
         "razor_assemble_t1": N_OBS * n_basis, "razor_assemble_t1_weighted": N_OBS * n_basis}

if ARGS.one_thread:
    print(" ".join(str(best_of(fn, repeat=2, label=name)) for name, fn in KERNELS.items()))
    sys.exit()

def agreement(name, n=40):
    """Largest difference between kernel and NumPy path on a slice, relative to the largest entry."""
    ref = NUMPY[name][0](n)
    if name.startswith("razor_seg"):
        got = [m[:n] for m in KERNELS[name]()]
        return max(np.abs(g - r).max() / np.abs(r).max() for g, r in zip(got, ref))
    got = KERNELS[name]()[: n // N_PATH]
    return np.abs(got - ref).max() / np.abs(ref).max()


t_all = {name: best_of(fn, label=f"{name}, {threads_text(ARGS.threads)}") for name, fn in KERNELS.items()}
one = one_thread_figures(__file__, ARGS)
t_one = t_all if one is None else dict(zip(KERNELS, one))  # with --threads 1 the runs above are on one thread
n_thr = ARGS.threads
load_after = os.getloadavg()[0]
print(f"razor-blade family  n_obs={N_OBS} n_seg={N_SEG} n_qp={N_QP} n_basis={n_basis} n_path={N_PATH}"
      f"  (load average {LOAD_START:.1f} at the start, {load_after:.1f} after the kernel runs)")
for name in KERNELS:
    fn, n = NUMPY[name]
    fn(min(n, 40))  # warm-up
    t_np = best_of(lambda: fn(n), repeat=1) * (N_OBS / n)
    pairs = PAIRS[name]
    print(f"{name}  ({pairs / 1e6:.1f} M pairs; kernel vs numpy on a slice: {agreement(name):.1e} of the largest entry)")
    print(f"  numpy{' (scaled)' if n < N_OBS else ''}  {t_np:9.3f} s   {pairs / t_np / 1e6:8.2f} M pairs/s")
    print(f"  kernel 1 thread   {t_one[name]:9.3f} s   {pairs / t_one[name] / 1e6:8.2f} M pairs/s"
          f"   {t_np / t_one[name]:7.1f}x numpy")
    if n_thr > 1:
        print(f"  kernel {threads_text(n_thr):9s} {t_all[name]:9.3f} s   {pairs / t_all[name] / 1e6:8.2f} M pairs/s"
              f"   {t_np / t_all[name]:7.1f}x numpy   parallel efficiency {t_one[name] / (n_thr * t_all[name]):5.1%}")
