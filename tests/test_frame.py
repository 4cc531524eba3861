"""Module frame: import, exception type, attributes, threading conventions."""
import importlib
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _vantrics

# Every B-spline function in the order the module registers it.
BSPLINE_ORDER = [
    "seg_seg_reg_moments_bspline_swept",
    "seg_seg_reg_moments_bspline_swept_ek",
    "seg_seg_reg_moments_bspline_swept_window",
    "seg_seg_reg_moments_bspline_swept_ek_window",
    "seg_seg_full_moments_bspline",
    "seg_seg_full_moments_bspline_cplx",
    "seg_seg_full_moments_bspline_tiered",
    "seg_seg_full_moments_bspline_cplx_tiered",
    "seg_seg_full_moments_bspline_swept",
    "seg_seg_full_moments_bspline_ek",
    "seg_seg_full_moments_bspline_swept_ek",
    "seg_seg_static_moments_bspline_uniform",
    "seg_seg_static_moments_bspline_uniform_ek",
    "seg_seg_static_moments_bspline_uniform_table",
    "seg_seg_static_moments_bspline_uniform_ek_table",
    "assemble_Z_bspline_weighted_windowed",
    "assemble_Z_bspline_windowed_cplx_eps",
    "assemble_Z_bspline_weighted_windowed_cplx_eps",
    "assemble_Z_bspline_windowed",
    "assemble_Z_bspline",
    "assemble_Z_bspline_weighted",
    "assemble_Z_bspline_cplx_eps",
    "assemble_Z_bspline_weighted_cplx_eps",
    "assemble_Z_bspline_swept",
    "bspline_assemble_offedge_block",
    "bspline_assemble_offedge_block_refl",
    "bspline_assemble_offedge_block_ek",
    "bspline_assemble_offedge_block_refl_ek",
    "assemble_Z_enrich",
]


def public_names():
    return [n for n in vars(_vantrics) if not n.startswith("__")]


def test_second_import_returns_cached_module():
    saved = sys.modules.pop("_vantrics")
    try:
        again = importlib.import_module("_vantrics")
        assert again is saved
    finally:
        sys.modules["_vantrics"] = saved


def test_aborted_exception_type():
    exc = _vantrics.VantricAborted
    assert issubclass(exc, Exception)
    assert exc.__bases__ == (Exception,)
    assert exc.__module__ == "_vantrics"
    assert exc.__name__ == "VantricAborted"


def test_attribute_order():
    names = public_names()
    assert names[:3] == ["VantricAborted", "BSPLINE_MAX_N_QP", "BSPLINE_SAME_EDGE_MAX_N_QP"]
    bspline = [n for n in names if n in BSPLINE_ORDER]
    assert bspline == [n for n in BSPLINE_ORDER if n in bspline]
    assert "seg_seg_full_moments_bspline" in bspline


def test_limit_attributes():
    assert type(_vantrics.BSPLINE_MAX_N_QP) is int
    assert _vantrics.BSPLINE_MAX_N_QP == 2**64 - 1
    assert type(_vantrics.BSPLINE_SAME_EDGE_MAX_N_QP) is int
    assert _vantrics.BSPLINE_SAME_EDGE_MAX_N_QP == 8


_THREAD_SCRIPT = textwrap.dedent(
    """
    import hashlib, sys
    import numpy as np
    import _vantrics as v
    rng = np.random.default_rng(7)
    sl = rng.normal(size=(37, 3)); sr = sl + 0.2 * rng.normal(size=(37, 3))
    x, w = np.polynomial.legendre.leggauss(9)
    J = v.seg_seg_full_moments_bspline(sl, sr, sl + 1.5, sr + 1.5, 1e-4, 3.1, 2, 0.5 * (x + 1), 0.5 * w)
    Jc = v.seg_seg_full_moments_bspline_cplx(sl, sr, sl, sr + 0.1, 1e-4, 3.1 - 0.2j, 1, 0.5 * (x + 1), 0.5 * w)
    sys.stdout.write(hashlib.sha256(J.tobytes() + Jc.tobytes()).hexdigest())
    """
)


def test_results_independent_of_thread_count():
    digests = set()
    for threads in ("1", "3", None):
        env = dict(os.environ)
        env.pop("OMP_NUM_THREADS", None)
        if threads:
            env["OMP_NUM_THREADS"] = threads
        out = subprocess.run([sys.executable, "-c", _THREAD_SCRIPT], env=env, check=True,
                             capture_output=True, text=True)
        digests.add(out.stdout)
    assert len(digests) == 1


def test_lock_released_during_kernel():
    x, w = np.polynomial.legendre.leggauss(24)
    ticks = []
    done = threading.Event()

    def spin():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    th = threading.Thread(target=spin)
    th.start()
    time.sleep(0.01)
    try:
        # Grow the problem until one call lasts long enough to observe.
        for n in (300, 600, 1200, 2400):
            rng = np.random.default_rng(0)
            sl = rng.normal(size=(n, 3))
            sr = sl + rng.normal(size=(n, 3))
            t0 = time.perf_counter()
            _vantrics.seg_seg_full_moments_bspline(sl, sr, sl, sr, 1e-3, 1.0, 2, 0.5 * (x + 1), 0.5 * w)
            t1 = time.perf_counter()
            if t1 - t0 > 0.1:
                break
    finally:
        done.set()
        th.join()
    assert sum(t0 < t < t1 for t in ticks) >= 3
