"""Small timing helpers shared by the benchmark scripts."""
import os
import subprocess
import sys
import time


def best_of(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def single_thread_rerun(script, marker="--one-thread"):
    """Re-run `script` with OMP_NUM_THREADS=1 and return what it prints."""
    env = dict(os.environ, OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, script, marker], env=env, check=True,
                         capture_output=True, text=True)
    return out.stdout
