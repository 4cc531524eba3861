"""Builds and imports the test-only extensions: `somm_probe` (tests/somm_probe.cpp)
and any other `tests/<name>.cpp` asked for by name (`contour_probe`).

Each is compiled once per test session with the system C++ compiler, from the
module's own headers and flags, into a temporary directory; none is ever part
of the installed package.  `load()` returns None when no compiler (or no
pybind11 to take the headers from) is found.
"""
import atexit
import importlib.util
import os
import pathlib
import shlex
import shutil
import subprocess
import sysconfig
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
FLAGS = ["-O3", "-mavx2", "-mfma", "-fopenmp", "-fno-math-errno", "-ffp-contract=off"]
_cache = {}


def _sanitizer_flags():
    """Match an AddressSanitizer run of the suite: the probe gets the same instrumentation."""
    try:
        with open("/proc/self/maps") as f:
            return ["-fsanitize=address"] if "libasan" in f.read() else []
    except OSError:
        return []


def _src_dir():
    src = HERE.parent / "src"
    return src if (src / "_somm_bessel_inline.h").is_file() else None


def start(name="somm_probe"):
    """Launch the compiler on tests/<name>.cpp in the background (once);
    load(name) waits for it."""
    if ("job", name) in _cache:
        return
    cxx = shlex.split(os.environ.get("CXX", "")) or [shutil.which("g++") or shutil.which("c++")]
    src = _src_dir()
    if cxx[0] is None or shutil.which(cxx[0]) is None or src is None:
        _cache["job", name] = None
        return
    try:
        import pybind11
    except ImportError:
        _cache["job", name] = None
        return
    out = pathlib.Path(tempfile.mkdtemp(prefix=name + "_"))
    atexit.register(shutil.rmtree, out, ignore_errors=True)
    target = out / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    cmd = [*cxx, "-std=c++17", "-shared", "-fPIC", *FLAGS, *_sanitizer_flags(),
           "-I", str(src), "-I", pybind11.get_include(), "-I", sysconfig.get_paths()["include"],
           str(HERE / (name + ".cpp")), "-o", str(target), "-lmvec"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    _cache["job", name] = (proc, target)


def load(name="somm_probe"):
    """The imported probe `name`, or None when no compiler is found."""
    start(name)
    if ("mod", name) in _cache:
        return _cache["mod", name]
    if _cache["job", name] is None:
        _cache["mod", name] = None
        return None
    proc, target = _cache["job", name]
    log, _ = proc.communicate()
    if proc.returncode != 0:
        raise RuntimeError("building the test-only extension failed:\n" + log)
    spec = importlib.util.spec_from_file_location(name, target)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    _cache["mod", name] = mod
    return mod
