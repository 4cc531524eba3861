"""Module frame: import, exception type, attributes, threading conventions."""
import importlib
import os
import re
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import _vantrics
from reference import misaligned, outputs_over_thread_counts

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


def test_module_docstring_tells_how_to_cancel():
    doc = _vantrics.__doc__
    for needed in ("numpy.int32", "ctypes.data", "nonzero", "OMP_NUM_THREADS"):
        assert needed in doc
    assert "vantric solve aborted" in _vantrics.VantricAborted.__doc__
    # The recipe as the docstring gives it: a flag already set aborts the call.
    flag = np.zeros(1, dtype=np.int32)
    flag[0] = 1
    one = np.array([[0.0, 0.0, 1.0]])
    rule = np.array([-0.5773502691896257, 0.5773502691896257]), np.ones(2)
    empty = np.zeros(0)
    with pytest.raises(_vantrics.VantricAborted, match="vantric solve aborted"):
        _vantrics.razor_seg_moments(one, one * 0, np.array([[1.0, 0.0, 0.0]]), np.ones(1), np.full(1, 1e-3), *rule,
                                    1.0, True, empty.astype(np.int64), empty.astype(np.int64), empty,
                                    cancel_flag=flag.ctypes.data)


def docstring_recipe():
    """The cancel recipe of the module docstring: the indented block after
    the paragraph that introduces it, dedented."""
    doc = _vantrics.__doc__
    intro = doc.index("Cancelling:")
    start = doc.index("\n\n", intro) + 2
    end = doc.index("\n\n", start)
    return textwrap.dedent(doc[start:end])


def test_docstring_cancel_recipe_hands_the_exception_back():
    """The recipe as written, its timer firing while a long call runs (about
    a second per thousand Gauss nodes on eight threads; aborted after a
    tenth of a second)."""
    recipe = docstring_recipe()
    assert "threading.Timer" in recipe and "except _vantrics.VantricAborted" in recipe
    n_obs, n_seg, n_qp = 4000, 500, 1024
    rng = np.random.default_rng(0)
    tangents = rng.normal(size=(n_seg, 3))
    tangents /= np.linalg.norm(tangents, axis=1)[:, None]
    x, w = (np.arange(n_qp) + 0.5) * (2.0 / n_qp) - 1.0, np.full(n_qp, 2.0 / n_qp)  # a midpoint rule will do
    none = np.zeros(0, np.int64)
    args = (rng.uniform(-1, 1, (n_obs, 3)), rng.uniform(-1, 1, (n_seg, 3)), tangents, np.full(n_seg, 0.05),
            np.full(n_seg, 1e-3), x, w, 2 * np.pi, False, none, none, np.zeros(0))
    space = {"numpy": np, "threading": threading, "_vantrics": _vantrics, "args": args, "seconds": 0.1}
    exec(recipe, space)
    assert space["M0"] is None and space["M1"] is None
    assert not space["timer"].is_alive()
    # A call that ends before the timer fires returns its result.
    space = dict(space, args=(args[0][:8], *args[1:]), seconds=3600.0)
    exec(recipe, space)
    assert space["M0"].shape == (8, n_seg) and space["M1"].shape == (0, 0)


def test_version_is_the_distributions():
    import tomllib
    with open(os.path.join(os.path.dirname(__file__), "..", "pyproject.toml"), "rb") as f:
        version = tomllib.load(f)["project"]["version"]
    assert _vantrics.__version__ == version


def test_module_docstring_lists_every_attribute():
    # A line each, opening with the attribute's name.
    lines = [line.split()[0] for line in _vantrics.__doc__.split("\n") if line.startswith("    ") and line.split()]
    attributes = [n for n in public_names() if not callable(getattr(_vantrics, n))]
    assert len(attributes) == 12
    for name in attributes + ["__version__", "VantricAborted"]:
        assert name in lines, name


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
    assert len(outputs_over_thread_counts(_THREAD_SCRIPT, ("1", "3", None))) == 1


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


SEG4 = "seg_l_i seg_r_i seg_l_j seg_r_j a_squared"
BLOCK = "supp_I polys_I segl_I segr_I tan_I supp_J polys_J segl_J segr_J tan_J a_squared k omega eps mu max_d gl_t gl_w"
WIN = "J_chunk support_seg polys"
WIN_IDX = "m_idx n_idx i0 i1 j0 j1 omega"
FACES = {
    "seg_seg_reg_moments_bspline_swept": "R wu_pow k_array",
    "seg_seg_reg_moments_bspline_swept_ek": "R wu_pow k_array a_ek",
    "seg_seg_reg_moments_bspline_swept_window": "R wu_row wu_col k_array",
    "seg_seg_reg_moments_bspline_swept_ek_window": "R wu_row wu_col k_array a_ek",
    "seg_seg_full_moments_bspline": f"{SEG4} k max_d gl_t gl_w",
    "seg_seg_full_moments_bspline_cplx": f"{SEG4} k max_d gl_t gl_w",
    "seg_seg_full_moments_bspline_tiered": f"{SEG4} k max_d tier_t tier_w tier_n_qp tier_ratio",
    "seg_seg_full_moments_bspline_cplx_tiered": f"{SEG4} k max_d tier_t tier_w tier_n_qp tier_ratio",
    "seg_seg_full_moments_bspline_swept": f"{SEG4} k_array max_d gl_t gl_w",
    "seg_seg_full_moments_bspline_ek": f"{SEG4} k max_d gl_t gl_w group_i group_j a_ek",
    "seg_seg_full_moments_bspline_swept_ek": f"{SEG4} k_array max_d gl_t gl_w group_i group_j a_ek",
    "seg_seg_static_moments_bspline_uniform": "h a N max_d",
    "seg_seg_static_moments_bspline_uniform_ek": "h a N max_d a_ek",
    "seg_seg_static_moments_bspline_uniform_table": "h a N max_d",
    "seg_seg_static_moments_bspline_uniform_ek_table": "h a N max_d a_ek",
    "assemble_Z_bspline_weighted_windowed": f"{WIN} wA_win wPhi_win {WIN_IDX} eps_ mu_ scale Z cancel_flag=0",
    "assemble_Z_bspline_windowed_cplx_eps": f"{WIN} tangents {WIN_IDX} eps mu Z cancel_flag=0",
    "assemble_Z_bspline_weighted_windowed_cplx_eps": f"{WIN} wA_win wPhi_win {WIN_IDX} eps mu scale Z cancel_flag=0",
    "assemble_Z_bspline_windowed": f"{WIN} tangents {WIN_IDX} eps_ mu_ Z cancel_flag=0",
    "assemble_Z_bspline": "J support_seg polys td_all omega eps mu max_d cancel_flag=0",
    "assemble_Z_bspline_weighted": "J support_seg polys wA_all wPhi_all omega eps mu max_d cancel_flag=0",
    "assemble_Z_bspline_cplx_eps": "J support_seg polys td_all omega eps mu max_d cancel_flag=0",
    "assemble_Z_bspline_weighted_cplx_eps": "J support_seg polys wA_all wPhi_all omega eps mu max_d cancel_flag=0",
    "assemble_Z_bspline_swept": "J support_seg polys tangents_row tangents_col omega_array eps mu max_d",
    "bspline_assemble_offedge_block": f"{BLOCK} cancel_flag=0",
    "bspline_assemble_offedge_block_refl": f"{BLOCK} eps_t phi_c0 phi_c1 cancel_flag=0",
    "bspline_assemble_offedge_block_ek": f"{BLOCK} group_I group_J a_ek cancel_flag=0",
    "bspline_assemble_offedge_block_refl_ek": f"{BLOCK} group_I group_J a_ek eps_t phi_c0 phi_c1 cancel_flag=0",
    "assemble_Z_enrich": "spec_seg spec_origin seg_l seg_r h_per_seg tangents supp_seg_poly polys_poly a_squared k "
                         "omega eps mu gl_t01 gl_w01 proj_coeffs",
}


def signature_args(fn):
    """Argument names (with '=default') from pybind11's signature line."""
    line = fn.__doc__.split("\n", 1)[0]
    body = line[line.index("(") + 1:]
    args, depth, cur = [], 0, ""
    for ch in body:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            if depth == 0:
                break
            depth -= 1
        if ch == "," and depth == 0:
            args.append(cur)
            cur = ""
        else:
            cur += ch
    args.append(cur)
    out = []
    for a in args:
        name = a.split(":", 1)[0].strip()
        out.append(name + ("=" + a.rsplit(" = ", 1)[1].strip() if " = " in a else ""))
    return " ".join(out)


def test_bspline_registration_is_complete_and_ordered():
    names = [n for n in public_names() if n in FACES]
    assert names == list(FACES) == BSPLINE_ORDER


@pytest.mark.parametrize("name", list(FACES))
def test_bspline_faces(name):
    fn = getattr(_vantrics, name)
    assert signature_args(fn) == FACES[name]
    doc = fn.__doc__.split("\n", 1)
    assert len(doc) == 2 and len(doc[1].strip()) > 40


def test_eps_keyword_exception():
    with pytest.raises(TypeError):
        _vantrics.assemble_Z_bspline(J=np.zeros((2, 2, 1, 1), complex), support_seg=np.zeros((1, 2), np.int64),
                                     polys=np.zeros((1, 2, 2)), td_all=np.ones((1, 1)), omega=1.0, eps_=1.0,
                                     mu=1.0, max_d=1)
    with pytest.raises(TypeError):
        _vantrics.assemble_Z_bspline_windowed(
            J_chunk=np.zeros((2, 2, 1, 1), complex), support_seg=np.zeros((1, 2), np.int64),
            polys=np.zeros((1, 2, 2)), tangents=np.ones((1, 3)), m_idx=np.zeros(1, np.int64),
            n_idx=np.zeros(1, np.int64), i0=0, i1=1, j0=0, j1=1, omega=1.0, eps=1.0, mu_=1.0,
            Z=np.zeros((1, 1), complex))


# Arguments that take the nodes of a quadrature rule; their docs must name the
# rule's interval ("on [0, 1]"): a rule on another interval is accepted
# silently and gives wrong results, so the interval is the one thing a caller
# cannot find out by trial.  The B-spline family's rules are all on [0, 1],
# every other family's on [-1, 1].
RULE_ARGS = ["gl_t", "gl_t01", "tier_t", "xg", "gx", "gxc", "ek_gx"]


def module_functions():
    return [n for n in public_names() if callable(getattr(_vantrics, n)) and n != "VantricAborted"]


def doc_sections(fn):
    """{section title: its lines} of a numpydoc-style docstring (a title is a
    line underlined by as many dashes)."""
    lines = fn.__doc__.split("\n")
    sections, title, i = {}, None, 0
    while i < len(lines):
        line, nxt = lines[i].strip(), lines[i + 1].strip() if i + 1 < len(lines) else ""
        if line and set(nxt) == {"-"} and len(nxt) == len(line):
            title = line
            sections[title] = []
            i += 2
            continue
        if title is not None:
            sections[title].append(lines[i])
        i += 1
    return sections


def documented_params(fn):
    """(names in the order the Parameters section lists them, {name: its entry's text})."""
    names, text, cur = [], {}, None
    for line in doc_sections(fn).get("Parameters", []):
        if not line.strip():
            continue
        if not line.startswith(" "):
            cur = [n.strip() for n in line.split(" : ", 1)[0].split(",")]
            names += cur
            for n in cur:
                text[n] = line
        else:
            for n in cur:
                text[n] += "\n" + line
    return names, text


@pytest.mark.parametrize("name", module_functions())
def test_docstring_names_every_argument_and_refusal(name):
    fn = getattr(_vantrics, name)
    args = [a.split("=", 1)[0] for a in signature_args(fn).split()]
    names, text = documented_params(fn)
    assert names == args, "the Parameters section must list the arguments in signature order"
    sections = doc_sections(fn)
    assert list(sections) == ["Parameters", "Returns", "Raises"]
    assert any(line.strip() for line in sections["Returns"])
    raises = "\n".join(sections["Raises"])
    assert re.search(r"^[A-Za-z]+(Error|Aborted)$", raises, flags=re.M)
    assert "interpreter lock" in fn.__doc__
    for arg in RULE_ARGS:
        if arg in args:
            interval = re.search(r"on (\[-?\d+, \d+\])", text[arg])
            assert interval, f"{arg} must name its rule's interval"
            assert interval.group(1) == ("[0, 1]" if name in BSPLINE_ORDER else "[-1, 1]")
    cancellable = "cancel_flag" in args
    assert re.search(r"^VantricAborted$", raises, flags=re.M) is not None if cancellable else "VantricAborted" not in raises
    assert ("Cancellable" in fn.__doc__) == cancellable
    if cancellable:
        assert "ctypes.data" in text["cancel_flag"] and "invalid address" in text["cancel_flag"]


RAZOR_ORDER = ["razor_seg_moments", "razor_seg_moments_cplx", "razor_assemble_t1", "razor_assemble_t1_weighted"]


@pytest.mark.parametrize("name", BSPLINE_ORDER + RAZOR_ORDER)
def test_docstring_closing_line_and_index_tables(name):
    """The closing line says whether the call can be cancelled, and every
    index table says that another element type is cast, floats truncated."""
    fn = getattr(_vantrics, name)
    last = fn.__doc__.rstrip().split("\n")[-1]
    cancellable = "cancel_flag" in signature_args(fn)
    assert last.endswith("Cancellable: see cancel_flag." if cancellable else "Not cancellable.")
    names, text = documented_params(fn)
    for arg in names:
        if " : int64" in text[arg].split("\n")[0]:  # ("supp_J, ..." is "the same" as supp_I)
            assert "cast to int64" in text[arg] and "truncated" in text[arg], arg


def test_float_index_tables_are_truncated_as_documented():
    rng = np.random.default_rng(5)
    J = rng.normal(size=(2, 2, 3, 3)) + 1j * rng.normal(size=(2, 2, 3, 3))
    polys = rng.normal(size=(2, 2, 2))
    support = np.array([[0, 1], [1, 2]])
    args = (polys, np.ones((3, 3)), 2.0, 0.7, 1.3, 1)
    Z = _vantrics.assemble_Z_bspline(J, support, *args)
    assert np.array_equal(_vantrics.assemble_Z_bspline(J, support + 0.9, *args), Z)


# The module body registers the families in a fixed order; within each family
# attributes and functions come in the order of its registration.
MODULE_ORDER = (
    ["VantricAborted", "BSPLINE_MAX_N_QP", "BSPLINE_SAME_EDGE_MAX_N_QP"]
    + BSPLINE_ORDER
    + ["ek_ira_per_pair",
       "sinusoidal_field_tensor", "sinusoidal_field_tensor_refl",
       "sinusoidal_field_tensor_ek", "sinusoidal_field_tensor_ek_refl",
       "sinusoidal_galerkin_far_fill", "sinusoidal_galerkin_far_fill_ek"]
    + ["somm_six_integrals_batch", "remainder_field_proj_batch", "sommerfeld_remainder_bspline_Q"]
    + ["contour_engine_568", "below_fills_568", "transmitted_fills_568", "plan_extents_914",
       "field_galerkin_914",
       "pair_extents_below", "assemble_field_galerkin", "bessel_j0_j1x_complex",
       "contour_engine_sommerfeld_identity", "contour_engine_synth6", "below_six_integrals_batch",
       "remainder_field_proj_batch_below", "transmitted_integrand_six",
       "transmitted_six_integrals_batch", "transmitted_field_proj_batch"]
    + ["razor_fill_742", "razor_seg_moments", "razor_cplx_796", "razor_seg_moments_cplx",
       "razor_assemble_780", "razor_assemble_t1", "razor_weighted_744", "razor_assemble_t1_weighted"]
)
CAPABILITY_FLAGS = ["ek_ira_per_pair", "razor_fill_742", "razor_cplx_796", "razor_assemble_780",
                    "razor_weighted_744", "contour_engine_568", "below_fills_568",
                    "transmitted_fills_568", "plan_extents_914", "field_galerkin_914"]


def test_module_holds_exactly_its_functions_and_attributes_in_order():
    names = public_names()
    assert names == MODULE_ORDER
    functions = [n for n in names if callable(getattr(_vantrics, n)) and n != "VantricAborted"]
    attributes = [n for n in names if n not in functions and n != "VantricAborted"]
    assert len(functions) == 52 and len(attributes) == 12
    for flag in CAPABILITY_FLAGS:
        assert getattr(_vantrics, flag) is True


def test_no_fused_alternating_products():
    """g++'s vectoriser can fuse the products of an alternating subtract/add
    (a complex multiply, a re/im store) into vfmaddsub/vfmsubadd despite
    -ffp-contract=off; then a product no longer rounds as written, and a
    plain-formula NaN that should trigger the runtime multiply can become an
    infinity."""
    objdump = shutil.which("objdump")
    if objdump is None:
        pytest.skip("objdump is not installed")
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", _vantrics.__file__], check=True,
                         capture_output=True, text=True).stdout
    fused = re.findall(r"^.*\bvfm(?:addsub|subadd)\d*[ps]d\b.*$", out, re.M)
    assert not fused, f"{len(fused)} fused add/subtract products, e.g. {fused[:3]}"


def _misaligned_calls():
    from test_bspline_assembly import enrich_problem
    rng = np.random.default_rng(3)
    sl_i = rng.normal(size=(3, 3))
    sr_i = sl_i + 0.3 * rng.normal(size=(3, 3))
    sl_j = rng.normal(size=(2, 3)) + [2.0, 0.0, 0.0]
    sr_j = sl_j + 0.3 * rng.normal(size=(2, 3))
    seg = dict(seg_l_i=sl_i, seg_r_i=sr_i, seg_l_j=sl_j, seg_r_j=sr_j, a_squared=1e-4)
    x, w = np.polynomial.legendre.leggauss(3)
    t, w = 0.5 * (x + 1), 0.5 * w
    J = rng.normal(size=(2, 2, 3, 3)) + 1j * rng.normal(size=(2, 2, 3, 3))
    S = np.array([[0, 1], [1, 2]])
    P = rng.normal(size=(2, 2, 2))
    tan = rng.normal(size=(3, 3))
    wgt = rng.normal(size=(3, 3)) + 1j
    blk = dict(supp_I=S, polys_I=P, segl_I=sl_i, segr_I=sr_i, tan_I=tan, supp_J=S[:1] % 2, polys_J=P[:1],
               segl_J=sl_j, segr_J=sr_j, tan_J=tan[:2], a_squared=1e-4, k=2.0, omega=2.0, eps=0.7, mu=1.3,
               max_d=1, gl_t=t, gl_w=w)
    R = 1.0 + rng.random((2 * 3, 3 * 3))
    return {
        "seg_seg_full_moments_bspline": dict(seg, k=2.0, max_d=2, gl_t=t, gl_w=w),
        "seg_seg_full_moments_bspline_cplx_tiered": dict(seg, k=2.0 - 0.1j, max_d=1, tier_t=t, tier_w=w,
                                                         tier_n_qp=np.array([3]), tier_ratio=np.array([0.0])),
        "seg_seg_full_moments_bspline_swept_ek": dict(seg, k_array=np.array([1.0, 2.0]), max_d=2, gl_t=t, gl_w=w,
                                                      group_i=np.array([0, 1, -1]), group_j=np.array([1, 0]),
                                                      a_ek=0.01),
        "seg_seg_reg_moments_bspline_swept_ek_window": dict(R=R, wu_row=rng.random((3, 2, 3)),
                                                            wu_col=rng.random((3, 3, 3)),
                                                            k_array=np.array([1.0, 3.0]), a_ek=0.01),
        "assemble_Z_bspline": dict(J=J, support_seg=S, polys=P, td_all=tan, omega=2.0, eps=0.7, mu=1.3, max_d=1),
        "assemble_Z_bspline_weighted_cplx_eps": dict(J=J, support_seg=S, polys=P, wA_all=wgt, wPhi_all=wgt,
                                                     omega=2.0, eps=0.7 - 0.1j, mu=1.3, max_d=1),
        "assemble_Z_bspline_swept": dict(J=J[None], support_seg=S, polys=P, tangents_row=tan, tangents_col=tan,
                                         omega_array=np.array([2.0]), eps=0.7, mu=1.3, max_d=1),
        "assemble_Z_bspline_weighted_windowed": dict(J_chunk=J, support_seg=S, polys=P, wA_win=wgt, wPhi_win=wgt,
                                                     m_idx=np.array([0, 1]), n_idx=np.array([1, 0]), i0=0, i1=3,
                                                     j0=0, j1=3, omega=2.0, eps_=0.7, mu_=1.3, scale=1.0),
        "bspline_assemble_offedge_block_refl_ek": dict(blk, group_I=np.array([0, 1, 2]), group_J=np.array([0, 1]),
                                                       a_ek=0.01, eps_t=4 + 0.5j, phi_c0=1.0, phi_c1=0.0),
        "assemble_Z_enrich": enrich_problem(),
    }


@pytest.mark.parametrize("name", list(_misaligned_calls()))
def test_misaligned_inputs_read_as_aligned(name):
    """A C-contiguous input one byte off its alignment is read through an
    aligned copy, with the same result bit for bit.  (Reading it in place is
    undefined behaviour that the sanitizer build reports.)"""
    fn = getattr(_vantrics, name)
    args = _misaligned_calls()[name]
    ins = {k: np.asarray(x) for k, x in args.items() if isinstance(x, np.ndarray)}
    assert ins
    shifted = {**args, **{k: misaligned(x) for k, x in ins.items()}}
    assert all(x.ctypes.data % 8 for k, x in shifted.items() if k in ins)
    if "windowed" in name:
        Z0, Z1 = np.zeros((2, 2), complex), np.zeros((2, 2), complex)
        fn(**args, Z=Z0)
        fn(**shifted, Z=Z1)
        ref, out = [Z0], [Z1]
    else:
        ref, out = fn(**args), fn(**shifted)
        if not isinstance(ref, tuple):
            ref, out = [ref], [out]
    for r, o in zip(ref, out):
        assert r.tobytes() == o.tobytes()


_SUBINTERPRETER = textwrap.dedent(
    """
    import _xxsubinterpreters as si
    import _vantrics
    for _ in range(2):
        iid = si.create()
        try:
            si.run_string(iid, "import _vantrics")
            print("imported")
        except si.RunFailedError as e:
            print(e)
        si.destroy(iid)
    print(_vantrics.BSPLINE_SAME_EDGE_MAX_N_QP)
    """
)


def test_sub_interpreter_import_refused_without_hanging():
    # A hang would be the fault itself: the timeout turns it into a failure.
    out = subprocess.run([sys.executable, "-c", _SUBINTERPRETER], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    msg = ("<class 'ImportError'>: _vantrics cannot be imported in a sub-interpreter: on Python 3.11 its binding "
           "library (pybind11) takes the interpreter lock through PyGILState_Ensure, which deadlocks there; "
           "import it in the main interpreter")
    assert out.stdout.splitlines() == [msg, msg, "8"]


_SPAWN = textwrap.dedent(
    """
    import multiprocessing as mp
    import numpy as np
    import _vantrics as v

    def moments(n):
        x, w = np.polynomial.legendre.leggauss(6)
        sl = np.linspace(0.0, 1.0, 3 * n).reshape(n, 3)
        return v.seg_seg_full_moments_bspline(sl, sl + 0.1, sl + 2.0, sl + 2.1, 1e-4, 3.0, 2, 0.5 * (x + 1), 0.5 * w)

    if __name__ == "__main__":
        parent = moments(64)  # a parallel region in the parent first
        with mp.get_context("spawn").Pool(1) as pool:
            child = pool.apply_async(moments, (64,)).get(timeout=60)
        print(parent.tobytes() == child.tobytes())
    """
)


def test_spawned_child_runs_kernels_after_a_parallel_region(tmp_path):
    # A fork()ed child would hang here (the OpenMP runtime does not survive
    # fork after its threads have started); spawn starts a fresh process.
    script = tmp_path / "spawn_child.py"
    script.write_text(_SPAWN)
    env = dict(os.environ, OMP_NUM_THREADS="4")
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True"
