"""Pieces shared by the benchmark scripts: the command line, the thread count,
timing and progress lines."""
import argparse
import os
import subprocess
import sys
import time

# NumPy's BLAS threads keep spinning for a while after each reference
# evaluation and take the cores the kernel's threads are then timed on
# (measured on the sinusoidal far fill: 49 % parallel efficiency with them,
# 88 % without); the references hardly use BLAS, so it gets one thread unless
# the caller chose otherwise.  Every script imports this module before NumPy.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def omp_threads():
    """Threads the OpenMP runtime gives a parallel region of the module:
    OMP_NUM_THREADS when set (its first entry, as the runtime reads it), else
    the CPUs this process may run on (not the machine's CPU count)."""
    value = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    try:
        n = int(value)
    except ValueError:
        n = 0
    return n if n > 0 else len(os.sched_getaffinity(0))


def threads_text(n):
    """"1 thread", "8 threads"."""
    return f"{n} thread" if n == 1 else f"{n} threads"


def _positive(text):
    n = int(text)
    if n < 1:
        raise argparse.ArgumentTypeError(f"needs a positive thread count, got {text}")
    return n


def parser(doc, quick=None, threads=False):
    """The benchmark's command line: its docstring as the help text, `--quick`
    (with `quick` as its help) when given, `--threads` when the script compares
    thread counts, and the hidden marker of the single-thread rerun."""
    p = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    if quick:
        p.add_argument("--quick", action="store_true", help=quick)
    if threads:
        p.add_argument("--threads", type=_positive, metavar="N",
                       help="threads of the all-threads runs (default: OMP_NUM_THREADS when set, else the CPUs "
                            f"this process may run on; {omp_threads()} here); sets OMP_NUM_THREADS; with 1 the "
                            "all-threads runs are the one-thread runs, timed and printed once")
    p.add_argument("--one-thread", action="store_true", help=argparse.SUPPRESS)
    return p


def parse(p, argv=None):
    """Parse the command line; `--threads N` sets OMP_NUM_THREADS, which the
    OpenMP runtime reads when the module is first imported, so call this
    before `import _vantrics`.  `args.threads` is then the thread count the
    all-threads runs use."""
    args = p.parse_args(argv)
    if getattr(args, "threads", None):
        if "_vantrics" in sys.modules:
            raise RuntimeError("--threads must be applied before _vantrics is imported")
        os.environ["OMP_NUM_THREADS"] = str(args.threads)
    args.threads = omp_threads()
    return args


def progress(text):
    """A line on stderr while a long run goes on (stdout keeps the results)."""
    print(text, file=sys.stderr, flush=True)


def best_of(fn, repeat=3, label=None):
    if label is not None:
        progress(f"  timing {label}")
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def single_thread_rerun(script, *args, marker="--one-thread"):
    """Re-run `script` (with `args`, e.g. "--quick") with OMP_NUM_THREADS=1 and
    return what it prints; its progress lines on stderr pass through."""
    progress(f"  re-running {os.path.basename(script)} on 1 thread")
    env = dict(os.environ, OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, script, marker, *args], env=env, check=True, stdout=subprocess.PIPE,
                         text=True)
    return out.stdout


def one_thread_figures(script, args):
    """The figures (numbers separated by white space) that the single-thread
    rerun of `script` prints, `--quick` passed on when given; None when the
    all-threads runs have one thread (args.threads == 1): they are then the
    one-thread runs, timed once in this process, and the caller takes their
    figures for both and prints them once."""
    if args.threads == 1:
        return None
    return [float(s) for s in single_thread_rerun(script, *(["--quick"] if args.quick else [])).split()]
