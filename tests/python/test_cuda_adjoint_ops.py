"""GPU gradients of mel, cepstra, constant-Q and chroma on device pointers,
on the stand-in: equal to the host engine's gradients (strided mel
gradients, a filter bank with three or more bands per bin, the cepstra
chain), the dot-product identity of the complex constant-Q transform
against the module's own forward, central finite differences in double,
and the refusals of the raw entries."""
import numpy as np
import pytest

import cqt_ref as ref
from cuda_helpers import hooks, upload as _upload

_cuda = pytest.importorskip("orvane._cuda")
import orvane._cpu as cpu  # noqa: E402

SINGLE, DOUBLE = 1, 2
HALF_MSG = "adjoint: half gradients compute in f32 - upcast the tensors (see _interop.py)"
rng = np.random.default_rng(41)


def _grad(fn, g, x, *args, **kw):
    """fn(g_ptr, x_ptr, gx_ptr, ...) -> gx; gx starts as stale bytes."""
    hooks.ensure_context(0)
    gp, xp = _upload(g), _upload(x)
    gxp = _upload(np.full(x.shape, 7.5, x.dtype))
    try:
        fn(gp, xp, gxp, *args, **kw)
        hooks.synchronize()
        return np.frombuffer(hooks.dtoh(gxp, x.nbytes), x.dtype).reshape(x.shape).copy()
    finally:
        for p in (gp, xp, gxp):
            hooks.raw_free(p)


def overlapping_bank(n_mels, nb):
    """Wide triangles: every bin lies in at least three bands, so a per-bin
    table of two bands would drop some."""
    fb = np.zeros((n_mels, nb))
    centres = np.linspace(0, nb - 1, n_mels)
    for m, c in enumerate(centres):
        fb[m] = np.maximum(0.0, 1.0 - np.abs(np.arange(nb) - c) / (3.5 * nb / n_mels))
    assert ((fb != 0).sum(axis=0) >= 3).all()
    return fb


def _mel_gx(g_bmt, y, fb, n_fft, hop, center, power, output, prec, layout, det=0, eps=1e-10):
    """mel_adjoint_raw with the gradient stored (item, band, frame) or
    (item, frame, band), read through the strides."""
    B, n_mels, nf = g_bmt.shape
    g_bmt = g_bmt.astype(y.dtype)
    if layout == "band":
        g, strides = g_bmt, (n_mels * nf, nf, 1)
    else:
        g, strides = np.swapaxes(g_bmt, 1, 2).copy(), (n_mels * nf, 1, n_mels)
    return _grad(_cuda.mel_adjoint_raw, g, y, B, n_mels, nf, *strides, fb, n_fft, hop, center, y.shape[1], power,
                 output, eps, "hann", prec, det)


MEL_CASES = [  # n_fft, hop, center, power, output, layout, deterministic
    (16, 4, True, 2.0, "power", "band", 0),
    (16, 4, True, 1.0, "db", "frame", 1),
    (15, 5, False, 1.5, "db", "band", 1),
    (15, 3, True, 1.0, "power", "frame", 0),
    (64, 16, True, 3.0, "db", "frame", 0),
]


@pytest.mark.parametrize("n_fft,hop,center,power,output,layout,det", MEL_CASES)
def test_mel_adjoint_equals_cpu(n_fft, hop, center, power, output, layout, det):
    y = rng.standard_normal((2, 90))
    fb = overlapping_bank(6, n_fft // 2 + 1)
    nf = cpu.mel_run(y, "hann", fb, n_fft, hop, center, power, output).shape[2]
    g = rng.standard_normal((2, 6, nf))
    want = cpu.mel_adjoint_run(g, y, "hann", fb, n_fft, hop, center, power, output, band_major=True)
    got = _mel_gx(g, y, fb, n_fft, hop, center, power, output, DOUBLE, layout, det)
    np.testing.assert_allclose(got, want, atol=1e-10 * np.abs(want).max(), rtol=0)
    got32 = _mel_gx(g, y.astype(np.float32), fb, n_fft, hop, center, power, output, SINGLE, layout, det)
    np.testing.assert_allclose(got32, want, atol=2e-4 * np.abs(want).max(), rtol=0)


def test_mel_adjoint_deterministic_runs_are_bit_identical():
    y = rng.standard_normal((2, 90))
    fb = overlapping_bank(6, 9)
    g = rng.standard_normal((2, 6, 23))
    a = _mel_gx(g, y, fb, 16, 4, True, 2.0, "db", DOUBLE, "band", 1)
    b = _mel_gx(g, y, fb, 16, 4, True, 2.0, "db", DOUBLE, "band", 1)
    assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("power,output", [(2.0, "power"), (2.0, "db"), (1.0, "db")])
def test_mel_adjoint_central_differences(power, output):
    """<gx, v> against (L(y + hv) - L(y - hv)) / 2h with L = <g, mel(y)>,
    the forward being the module's own GPU mel in double."""
    y = rng.standard_normal((1, 80))
    fb = overlapping_bank(5, 9)
    mel = lambda z: _cuda.mel_run(z, "hann", fb, 16, 4, True, power, output)  # noqa: E731
    g = rng.standard_normal(mel(y).shape)
    gx = _mel_gx(g, y, fb, 16, 4, True, power, output, DOUBLE, "band")
    for _ in range(2):
        v = rng.standard_normal(y.shape)
        h = 1e-5
        fd = (np.sum(g * mel(y + h * v)) - np.sum(g * mel(y - h * v))) / (2 * h)
        assert abs(fd - np.sum(gx * v)) <= 1e-6 * max(1.0, abs(fd))


@pytest.mark.parametrize("top_db", [-1.0, 0.0, 80.0])
def test_cepstra_adjoint_equals_the_host_chain(top_db):
    n_fft, hop, n_out, L = 16, 4, 4, 72
    y = rng.standard_normal((2, L))
    fb = overlapping_bank(6, 9)
    nf = cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "db").shape[2]
    gc = rng.standard_normal((2, n_out, nf))
    gM = cpu.cepstra_gm_run(gc, y, "hann", fb, n_fft, hop, True, n_out, 22.0, top_db)
    want = cpu.mel_adjoint_run(gM, y, "hann", fb, n_fft, hop, True, 2.0, "db")
    got = _grad(_cuda.cepstra_adjoint_raw, gc, y, 2, L, fb, n_fft, hop, True, n_out, 22.0, top_db, 1e-10, "hann",
                DOUBLE, 1)
    np.testing.assert_allclose(got, want, atol=1e-9 * np.abs(want).max(), rtol=0)


# A constant-Q plan of one octave per level, level 2 without one.
TAPS = ref.halfband_taps()
CQ_L = 400


def _cq_plan():
    n_levels, octs, n_bins = ref.build_plan(bpo=3, n_oct=4, hop=16, n_fft=32)
    octs = [octs[0], list(octs[1]), octs[3]]
    return n_levels, octs, n_bins + 1, ref.plan_frames(CQ_L, n_levels, octs)


N_LEVELS, OCTS, N_BINS, FRAMES = _cq_plan()


def _key():
    return f"test-cqadj-{rng.integers(1 << 62)}"


@pytest.mark.parametrize("output", ["complex", "magnitude", "power", "db"])
def test_cqt_adjoint_equals_cpu(output):
    y = rng.standard_normal((2, CQ_L))
    shape = (2, N_BINS, FRAMES)
    g = rng.standard_normal(shape) + (1j * rng.standard_normal(shape) if output == "complex" else 0)
    want = cpu.cqt_adjoint_run(g, y, N_LEVELS, OCTS, TAPS, N_BINS, FRAMES, output)
    got = _cq_grad(g, y, output, DOUBLE)
    np.testing.assert_allclose(got, want, atol=1e-9 * np.abs(want).max(), rtol=0)
    if output == "magnitude":
        got32 = _cq_grad(g.astype(np.float32), y.astype(np.float32), output, SINGLE)
        np.testing.assert_allclose(got32, want, atol=3e-4 * np.abs(want).max(), rtol=0)


def _cq_grad(g, y, output, prec, octs=OCTS, key=None):
    """cqt_adjoint_raw takes x first, then g."""
    return _grad(lambda gp, xp, gxp, *a: _cuda.cqt_adjoint_raw(xp, gp, gxp, *a), g, y, y.shape[0], y.shape[1],
                 N_LEVELS, octs, TAPS, key or _key(), N_BINS, FRAMES, output, 1e-10, prec)


def test_cqt_complex_adjoint_dot_product_identity():
    """<C x, g> = <x, C^T g> with C the module's GPU forward (real inner
    product of the complex outputs)."""
    y = rng.standard_normal((2, CQ_L))
    shape = (2, N_BINS, FRAMES)
    g = rng.standard_normal(shape) + 1j * rng.standard_normal(shape)
    cx = _cuda.cqt_run(y, N_LEVELS, OCTS, TAPS, _key(), N_BINS, FRAMES, "complex")
    gx = _cq_grad(g, y, "complex", DOUBLE)
    lhs = np.sum(cx.real * g.real + cx.imag * g.imag)
    assert abs(lhs - np.sum(y * gx)) <= 1e-11 * np.sum(np.abs(cx) * np.abs(g))


def test_chroma_adjoint_equals_cpu():
    y = rng.standard_normal((2, CQ_L))
    classes = np.arange(N_BINS) % 4
    g = rng.standard_normal((2, 4, FRAMES))
    want = cpu.chroma_adjoint_run(g, y, N_LEVELS, OCTS, TAPS, classes, N_BINS, 4, FRAMES)
    got = _grad(lambda gp, xp, gxp, *a: _cuda.chroma_adjoint_raw(xp, gp, gxp, *a), g, y, 2, CQ_L, N_LEVELS, OCTS,
                TAPS, classes, _key(), N_BINS, 4, FRAMES, DOUBLE)
    np.testing.assert_allclose(got, want, atol=1e-9 * np.abs(want).max(), rtol=0)


def test_two_octaves_on_one_level_are_refused():
    octs = OCTS + [OCTS[0]]
    y = rng.standard_normal((1, CQ_L))
    g = rng.standard_normal((1, N_BINS, FRAMES))
    with pytest.raises(ValueError, match="at most one octave per level"):
        cpu.cqt_adjoint_run(g, y, N_LEVELS, octs, TAPS, N_BINS, FRAMES, "power")
    with pytest.raises(ValueError, match="at most one octave per level"):
        _cq_grad(g, y, "power", DOUBLE, octs=octs)
    with pytest.raises(ValueError, match="at most one octave per level"):
        _grad(lambda gp, xp, gxp, *a: _cuda.chroma_adjoint_raw(xp, gp, gxp, *a), g[:, :4], y, 1, CQ_L, N_LEVELS,
              octs, TAPS, np.arange(N_BINS) % 4, _key(), N_BINS, 4, FRAMES, DOUBLE)


def test_cqt_adjoint_plan_key_reused_with_other_bases_is_not_served_stale():
    y = rng.standard_normal((1, CQ_L))
    g = rng.standard_normal((1, N_BINS, FRAMES))
    key = _key()
    _cq_grad(g, y, "power", DOUBLE, key=key)
    other = [tuple(o[:4]) + (2 * np.asarray(o[4]), 2 * np.asarray(o[5])) for o in OCTS]
    try:
        got = _cq_grad(g, y, "power", DOUBLE, octs=other, key=key)
    except ValueError:
        return  # refused: equally sound
    want = cpu.cqt_adjoint_run(g, y, N_LEVELS, other, TAPS, N_BINS, FRAMES, "power")
    np.testing.assert_allclose(got, want, atol=1e-9 * np.abs(want).max(), rtol=0)


def _mel_args(**over):
    a = dict(g_ptr=1, x_ptr=1, gx_ptr=1, batch=1, n_mels=5, frames=6, stride_batch=30, stride_bin=6,
             stride_frame=1, fb=overlapping_bank(5, 9), n_fft=16, hop=4, center=True, length=20, power=2.0,
             output="power", eps=1e-10, window="hann", prec=DOUBLE)
    a.update(over)
    return a


@pytest.mark.parametrize("fn,kw", [
    (_cuda.mel_adjoint_raw, _mel_args(prec=0)),
    (_cuda.cepstra_adjoint_raw, dict(gc_ptr=1, x_ptr=1, gx_ptr=1, batch=1, length=20, fb=np.ones((5, 9)), n_fft=16,
                                     hop=4, center=True, n_out=4, lifter=0.0, top_db=80.0, eps=1e-10,
                                     window="hann", prec=0)),
    (_cuda.cqt_adjoint_raw, dict(x_ptr=1, g_ptr=1, gx_ptr=1, batch=1, length=CQ_L, n_levels=N_LEVELS, octaves=OCTS,
                                 taps=TAPS, plan_key="k", n_bins=N_BINS, frames=FRAMES, output="power", eps=1e-10,
                                 prec=0)),
    (_cuda.chroma_adjoint_raw, dict(x_ptr=1, g_ptr=1, gx_ptr=1, batch=1, length=CQ_L, n_levels=N_LEVELS,
                                    octaves=OCTS, taps=TAPS, classes=np.zeros(N_BINS, int), plan_key="k",
                                    n_bins=N_BINS, n_chroma=4, frames=FRAMES, prec=0)),
])
def test_half_precision_is_refused_first(fn, kw):
    with pytest.raises(ValueError) as e:
        fn(**kw)
    assert str(e.value) == HALF_MSG


@pytest.mark.parametrize("fn,name", [(_cuda.mel_adjoint_raw, "g_ptr"), (_cuda.cqt_adjoint_raw, "x_ptr"),
                                     (_cuda.cepstra_adjoint_raw, "gx_ptr"), (_cuda.chroma_adjoint_raw, "g_ptr")])
def test_negative_pointer_is_a_type_error(fn, name):
    with pytest.raises(TypeError):
        fn(**{name: -1})


@pytest.mark.parametrize("over,msg", [
    (dict(output="magnitude"), "mel: output must be 'power' or 'db'"),
    (dict(fb=np.ones((5, 8))), "mel_adjoint: filterbank shape must be (n_mels, n_fft/2+1)"),
    (dict(length=8, frames=3, stride_batch=15, stride_bin=3), "reflect padding"),
    (dict(frames=4, stride_batch=20, stride_bin=4), "mel_adjoint: frames must be 6, got 4"),
])
def test_mel_adjoint_refusals(over, msg):
    hooks.ensure_context(0)
    with pytest.raises(ValueError) as e:
        _cuda.mel_adjoint_raw(**_mel_args(**over))
    assert msg in str(e.value)


@pytest.mark.parametrize("over,msg", [
    (dict(length=8), "mel: signal length must exceed pad for reflect padding"),
    (dict(hop=0), "cepstra_adjoint: hop must be >= 1"),
])
def test_cepstra_adjoint_refusals(over, msg):
    hooks.ensure_context(0)
    kw = dict(gc_ptr=1, x_ptr=1, gx_ptr=1, batch=1, length=20, fb=np.ones((5, 9)), n_fft=16, hop=4, center=True,
              n_out=4, lifter=0.0, top_db=80.0, eps=1e-10, window="hann", prec=DOUBLE)
    kw.update(over)
    with pytest.raises(ValueError) as e:
        _cuda.cepstra_adjoint_raw(**kw)
    assert msg in str(e.value)


@pytest.mark.parametrize("n_fft,hop", [(1, 1), (1, 3), (2, 1)])
def test_cqt_adjoint_with_tiny_frames_equals_cpu(n_fft, hop):
    """Octaves of one- and two-sample frames (the one-sample spectrum is the
    sample itself, which the STFT does not produce)."""
    n_levels, octs, n_bins = ref.build_plan(bpo=2, n_oct=2, hop=hop, n_fft=n_fft)
    octs = [(o[0], hop, n_fft, o[3], o[4], o[5]) for o in octs]
    lens = [60, 30]
    frames = min(ref.level_frames(lens[o[0]], n_fft, hop) for o in octs)
    y = rng.standard_normal((2, 60))
    g = rng.standard_normal((2, n_bins, frames))
    want = cpu.cqt_adjoint_run(g, y, n_levels, octs, TAPS, n_bins, frames, "power")
    got = _grad(lambda gp, xp, gxp, *a: _cuda.cqt_adjoint_raw(xp, gp, gxp, *a), g, y, 2, 60, n_levels, octs, TAPS,
                _key(), n_bins, frames, "power", 1e-10, DOUBLE)
    np.testing.assert_allclose(got, want, atol=1e-10 * np.abs(want).max(), rtol=0)


def test_zero_pointer_is_refused():
    hooks.ensure_context(0)
    with pytest.raises(ValueError):
        _cuda.mel_adjoint_raw(**_mel_args(g_ptr=0, x_ptr=0, gx_ptr=0))


ROUTE_CHILD = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import test_cuda_adjoint_ops as t
from orvane import _cpu
worst = 0.0
rng = np.random.default_rng(5)
for n_fft, hop, power, output, det in {cases}:
    y = rng.standard_normal((2, 150))
    fb = t.overlapping_bank(6, n_fft // 2 + 1)
    nf = _cpu.mel_run(y, "hann", fb, n_fft, hop, True, power, output).shape[2]
    g = rng.standard_normal((2, 6, nf))
    want = _cpu.mel_adjoint_run(g, y, "hann", fb, n_fft, hop, True, power, output, band_major=True)
    got = t._mel_gx(g, y, fb, n_fft, hop, True, power, output, t.DOUBLE, "frame", det)
    worst = max(worst, np.abs(got - want).max() / np.abs(want).max())
print(worst)
"""


@pytest.mark.parametrize("env", [
    {"CUDASIM_SMEM_OPTIN": "1200"},  # the per-frame kernel does not fit: staged route
    {"ORVANE_MIXPAD": "1"},  # padded transform row: bins and coefficients behind it
])
def test_staged_route_and_padded_layout_equal_cpu(env):
    """n_fft 64 in double needs 1600 bytes of shared memory fused; under a
    1200-byte limit the gradient goes through the staged kernels.  22 has a
    Rader factor (11), whose scratch also precedes the bins."""
    import pathlib
    from cuda_helpers import ok, run_py
    cases = [(64, 16, 2.0, "db", 1), (22, 5, 1.0, "power", 0)]
    code = ROUTE_CHILD.format(tests=str(pathlib.Path(__file__).parent), cases=cases)
    assert float(ok(run_py(code, env={**env, "CUDASIM_DEVICES": "1"})).split()[-1]) < 1e-10
