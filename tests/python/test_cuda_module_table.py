"""The `_cuda` module's interface: the 38 functions in registration order
with their argument names and defaults, the two plan classes with their
methods, no docstrings of their own.  This is the contract the Python layer
calls by keyword."""
import re

import pytest

_cuda = pytest.importorskip("orvane._cuda")

TABLE = [
    ('abi_version', [], {}),
    ('available', [], {}),
    ('nvrtc_available', [], {}),
    ('nvrtc_version', [], {}),
    ('cuda_build_version', [], {}),
    ('fft_run', ['x', 'inverse'], {}),
    ('fft_raw', ['x', 'out', 'B', 'N', 'inverse', 'prec', 'dev', 'stream'], {}),
    ('real_fft_raw', ['x', 'out', 'B', 'N', 'inverse', 'prec', 'dev', 'stream'], {}),
    ('real_fft_odd_ok', ['n', 'f64'], {'f64': 'False'}),
    ('real_fft_bluestein_ok', ['n'], {}),
    ('cpu_fft', ['x', 'inverse', 'out'], {'out': 'None'}),
    ('cpu_rfft', ['x'], {}),
    ('cpu_irfft', ['X', 'n'], {}),
    ('drain_pool', [], {}),
    ('stft_run', ['y', 'window', 'n_fft', 'hop', 'center', 'output', 'eps'], {'eps': '1e-10'}),
    ('istft_run', ['Z', 'window', 'n_fft', 'hop', 'center', 'length'], {'length': '-1'}),
    ('mel_run', ['y', 'window', 'fb', 'n_fft', 'hop', 'center', 'power', 'output', 'eps'], {'eps': '1e-10'}),
    ('stft_raw', ['x_ptr', 'out_ptr', 'batch', 'length', 'n_fft', 'hop', 'center', 'output', 'eps', 'window', 'prec', 'device', 'stream'], {'device': '0', 'stream': '0'}),
    ('istft_raw', ['z_ptr', 'y_ptr', 'batch', 'bins', 'frames', 'stride_batch', 'stride_bin', 'stride_frame', 'n_fft', 'hop', 'center', 'length', 'window', 'prec', 'deterministic', 'device', 'stream'], {'deterministic': '0', 'device': '0', 'stream': '0'}),
    ('mel_raw', ['x_ptr', 'mel_ptr', 'batch', 'length', 'fb', 'n_fft', 'hop', 'center', 'power', 'output', 'eps', 'window', 'prec', 'device', 'stream'], {'device': '0', 'stream': '0'}),
    ('cepstra_raw', ['m_ptr', 'out_ptr', 'batch', 'frames', 'n_in', 'n_out', 'lifter', 'top_db', 'prec', 'device', 'stream'], {'device': '0', 'stream': '0'}),
    ('cqt_raw', ['x_ptr', 'out_ptr', 'batch', 'length', 'n_levels', 'octaves', 'taps', 'plan_key', 'n_bins', 'frames', 'output', 'eps', 'prec', 'device', 'stream'], {'device': '0', 'stream': '0'}),
    ('chroma_raw', ['x_ptr', 'out_ptr', 'batch', 'length', 'n_levels', 'octaves', 'taps', 'classes', 'plan_key', 'n_bins', 'n_chroma', 'frames', 'prec', 'device', 'stream'], {'device': '0', 'stream': '0'}),
    ('cepstra_run', ['y', 'window', 'fb', 'n_fft', 'hop', 'center', 'n_out', 'lifter', 'top_db', 'eps'], {'eps': '1e-10'}),
    ('cqt_run', ['y', 'n_levels', 'octaves', 'taps', 'plan_key', 'n_bins', 'frames', 'output', 'eps'], {'eps': '1e-10'}),
    ('chroma_run', ['y', 'n_levels', 'octaves', 'taps', 'classes', 'plan_key', 'n_bins', 'n_chroma', 'frames'], {}),
    ('conv_raw', ['a_ptr', 'b_ptr', 'y_ptr', 'rows', 'rows_b', 'n', 'm', 'nf', 'start', 'outlen', 'prec', 'device', 'stream'], {'device': '0', 'stream': '0'}),
    ('conv_run', ['a', 'b', 'nf', 'start', 'outlen'], {}),
    ('conv_cplx_raw', ['a_ptr', 'b_ptr', 'y_ptr', 'rows', 'rows_b', 'n', 'm', 'nf', 'start', 'outlen', 'prec', 'device', 'stream'], {'device': '0', 'stream': '0'}),
    ('conv_cplx_run', ['a', 'b', 'nf', 'start', 'outlen'], {}),
    ('cqt_adjoint_raw', ['x_ptr', 'g_ptr', 'gx_ptr', 'batch', 'length', 'n_levels', 'octaves', 'taps', 'plan_key', 'n_bins', 'frames', 'output', 'eps', 'prec', 'device', 'stream'], {'device': '0', 'stream': '0'}),
    ('cepstra_adjoint_raw', ['gc_ptr', 'x_ptr', 'gx_ptr', 'batch', 'length', 'fb', 'n_fft', 'hop', 'center', 'n_out', 'lifter', 'top_db', 'eps', 'window', 'prec', 'deterministic', 'device', 'stream'], {'deterministic': '0', 'device': '0', 'stream': '0'}),
    ('chroma_adjoint_raw', ['x_ptr', 'g_ptr', 'gx_ptr', 'batch', 'length', 'n_levels', 'octaves', 'taps', 'classes', 'plan_key', 'n_bins', 'n_chroma', 'frames', 'prec', 'device', 'stream'], {'device': '0', 'stream': '0'}),
    ('conv_bwd_raw', ['gy_ptr', 'w_ptr', 'out_ptr', 'rows', 'rows_w', 'len_g', 'len_w', 'nf', 'off', 'sl_start', 'sl_len', 'sum_rows', 'cplx', 'prec', 'device', 'stream'], {'device': '0', 'stream': '0'}),
    ('stft_adjoint_raw', ['g_ptr', 'gx_ptr', 'batch', 'bins', 'frames', 'stride_batch', 'stride_bin', 'stride_frame', 'n_fft', 'hop', 'center', 'length', 'window', 'prec', 'deterministic', 'device', 'stream'], {'deterministic': '0', 'device': '0', 'stream': '0'}),
    ('stft_adjoint_mode_raw', ['g_ptr', 'x_ptr', 'gx_ptr', 'batch', 'bins', 'frames', 'stride_batch', 'stride_bin', 'stride_frame', 'n_fft', 'hop', 'center', 'length', 'output', 'eps', 'window', 'prec', 'deterministic', 'device', 'stream'], {'deterministic': '0', 'device': '0', 'stream': '0'}),
    ('mel_adjoint_raw', ['g_ptr', 'x_ptr', 'gx_ptr', 'batch', 'n_mels', 'frames', 'stride_batch', 'stride_bin', 'stride_frame', 'fb', 'n_fft', 'hop', 'center', 'length', 'power', 'output', 'eps', 'window', 'prec', 'deterministic', 'device', 'stream'], {'deterministic': '0', 'device': '0', 'stream': '0'}),
    ('istft_adjoint_raw', ['gy_ptr', 'gz_ptr', 'batch', 'length', 'n_fft', 'hop', 'center', 'frames', 'window', 'prec', 'device', 'stream'], {'device': '0', 'stream': '0'}),
]

CLASSES = {
    "STFTPlan": [
        ("__init__", ["n_fft", "hop", "win_length", "window", "center", "output", "out_dtype", "dtype", "device",
                      "ept", "fpb", "tpf", "core", "eps"], {}),
        ("frames_bins", ["length"], {}),
        ("run_ptr", ["x_ptr", "out_ptr", "batch", "length", "stream"], {"stream": "0"}),
        ("autotune_ptr", ["x_ptr", "batch", "length", "iters", "warmup"], {"iters": "50", "warmup": "10"}),
        ("set_tuning", ["ept", "fpb", "tpf", "core"], {}),
        ("config", [], {}),
        ("tuning", [], {}),
        ("source", ["length"], {}),
    ],
    "FFTPlan": [
        ("__init__", ["n", "real", "device"], {"device": "'cuda'"}),
        ("run_ptr", ["x", "out", "B", "inverse", "prec", "stream"], {}),
        ("bins", [], {}),
        ("config", [], {}),
    ],
}


def _split_top(s):
    """Splits an argument list at the commas outside brackets."""
    out, depth, cur = [], 0, ""
    for ch in s:
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur.strip())
    return out


def _signature(doc, name):
    """(argument names, {name: default text}) of the binding's one-line
    signature; the doc must hold nothing else."""
    lines = [ln for ln in (doc or "").strip().splitlines() if ln.strip()]
    assert len(lines) == 1, f"{name} has a docstring of its own: {doc!r}"
    m = re.match(re.escape(name) + r"\((.*)\) -> .*$", lines[0])
    assert m, lines[0]
    names, defaults = [], {}
    for a in _split_top(m.group(1)):
        if a == "self" or a.startswith("self:"):
            continue
        nm, _, rest = a.partition(":")
        names.append(nm.strip())
        if " = " in rest:
            defaults[nm.strip()] = rest.split(" = ", 1)[1].strip()
    return names, defaults


def _same_default(got, want):
    if want in ("None", "False", "True") or want.startswith("'"):
        return got == want
    return float(got) == float(want)


def test_functions_in_order_with_names_and_defaults():
    registered = [n for n, v in vars(_cuda).items() if not n.startswith("__")]
    assert registered == [t[0] for t in TABLE] + list(CLASSES)
    for name, args, defaults in TABLE:
        got_args, got_defaults = _signature(getattr(_cuda, name).__doc__, name)
        assert got_args == args, name
        assert set(got_defaults) == set(defaults), name
        for k, v in defaults.items():
            assert _same_default(got_defaults[k], v), (name, k, got_defaults[k], v)


@pytest.mark.parametrize("cls", list(CLASSES))
def test_plan_classes_methods_in_order(cls):
    c = getattr(_cuda, cls)
    methods = [n for n in vars(c) if n in {m[0] for m in CLASSES[cls]}]
    assert methods == [m[0] for m in CLASSES[cls]]
    for name, args, defaults in CLASSES[cls]:
        got_args, got_defaults = _signature(getattr(c, name).__doc__, name)
        assert got_args == args, (cls, name)
        assert set(got_defaults) == set(defaults), (cls, name)
        for k, v in defaults.items():
            assert _same_default(got_defaults[k], v), (cls, name, k)
