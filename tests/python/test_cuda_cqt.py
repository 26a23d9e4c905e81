"""GPU constant-Q transform and chroma end to end on the stand-in:
`cqt_run`/`cqt_raw` and `chroma_run`/`chroma_raw` against `_cpu` with one
octave plan built here (every output mode, double, float and half I/O, a
pyramid level without an octave, rows no octave covers), the plan checks,
the plan-key identity of the device tables and the octave list type."""
import numpy as np
import pytest

import cqt_ref as ref
from cuda_helpers import hooks, upload as _upload

_cuda = pytest.importorskip("orvane._cuda")
import orvane._cpu as cpu  # noqa: E402

HALF, SINGLE, DOUBLE = 0, 1, 2
MODES = ("complex", "magnitude", "power", "db")
TAPS = ref.halfband_taps()
rng = np.random.default_rng(23)
L = 700


def plan():
    """Octaves on levels 0, 1 and 3 of a 4-level pyramid (level 2 has none,
    so its rows stay uncovered), two more rows above the plan's own, and the
    items given both as tuples and as lists."""
    n_levels, octs, n_bins = ref.build_plan(bpo=3, n_oct=4, hop=32, n_fft=64)
    octs = [octs[0], list(octs[1]), octs[3]]
    n_bins += 2
    lens = [L]
    for _ in range(n_levels - 1):
        lens.append((lens[-1] + 1) // 2)
    frames = min(ref.level_frames(lens[o[0]], o[2], o[1]) for o in octs)
    return n_levels, octs, n_bins, frames


N_LEVELS, OCTS, N_BINS, FRAMES = plan()
UNCOVERED = [r for r in range(N_BINS) if not any(o[3] <= r < o[3] + o[4].shape[0] for o in OCTS)]


def _key(name):
    return f"test-cqt-{name}-{rng.integers(1 << 62)}"


def _scale(want):
    return max(1e-12, np.abs(want).max())


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("mode", MODES)
def test_run_equals_cpu(dtype, mode):
    assert UNCOVERED and N_LEVELS == 4
    y = rng.standard_normal((2, L)).astype(dtype)
    got = _cuda.cqt_run(y, N_LEVELS, OCTS, TAPS, _key("run"), N_BINS, FRAMES, mode)
    want = cpu.cqt_run(y, N_LEVELS, OCTS, TAPS, N_BINS, FRAMES, mode)
    assert got.dtype == want.dtype and got.shape == (2, N_BINS, FRAMES)
    tol = (2e-5 if dtype == np.float32 else 1e-11) * (80 if mode == "db" else 1)
    np.testing.assert_allclose(got, want, atol=tol * _scale(want), rtol=0)
    assert not got[:, UNCOVERED].any()


def _raw(fn, y, out_shape, out_dtype, *args):
    hooks.ensure_context(0)
    xp = _upload(y)
    # Stale memory in the output: uncovered rows must still come back zero.
    op = _upload(np.full(int(np.prod(out_shape)) * np.dtype(out_dtype).itemsize, 0x7b, np.uint8))
    try:
        fn(xp, op, *args)
        hooks.synchronize()
        n = int(np.prod(out_shape)) * np.dtype(out_dtype).itemsize
        return np.frombuffer(hooks.dtoh(op, n), out_dtype).reshape(out_shape).copy()
    finally:
        hooks.raw_free(xp)
        hooks.raw_free(op)


REAL = {HALF: np.float16, SINGLE: np.float32, DOUBLE: np.float64}
CPLX = {HALF: np.float16, SINGLE: np.complex64, DOUBLE: np.complex128}


@pytest.mark.parametrize("prec", [HALF, SINGLE, DOUBLE])
@pytest.mark.parametrize("mode", MODES)
def test_raw_equals_cpu(prec, mode):
    y = rng.standard_normal((3, L)).astype(REAL[prec])
    cplx = mode == "complex"
    shape = (3, N_BINS, FRAMES, 2) if cplx and prec == HALF else (3, N_BINS, FRAMES)
    got = _raw(_cuda.cqt_raw, y, shape, (CPLX if cplx else REAL)[prec], 3, L, N_LEVELS, OCTS, TAPS,
               _key("raw"), N_BINS, FRAMES, mode, 1e-10, prec)
    if cplx and prec == HALF:
        got = got[..., 0].astype(np.float64) + 1j * got[..., 1]
    want = cpu.cqt_run(y.astype(np.float64), N_LEVELS, OCTS, TAPS, N_BINS, FRAMES, mode)
    tol = {HALF: 2e-3, SINGLE: 2e-5, DOUBLE: 1e-11}[prec] * (80 if mode == "db" else 1)
    if mode == "power":
        tol *= 2
    np.testing.assert_allclose(got.astype(want.dtype), want, atol=tol * _scale(want), rtol=0)
    assert not got[:, UNCOVERED].any()


CLASSES = np.arange(N_BINS) % 5
CLASSES[UNCOVERED[0]] = 4


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_chroma_run_equals_cpu(dtype):
    y = rng.standard_normal((2, L)).astype(dtype)
    y[1] = 0.0  # a silent item: the peak is the floor and the chroma zero
    got = _cuda.chroma_run(y, N_LEVELS, OCTS, TAPS, CLASSES, _key("chroma"), N_BINS, 5, FRAMES)
    want = cpu.chroma_run(y, N_LEVELS, OCTS, TAPS, CLASSES, N_BINS, 5, FRAMES)
    assert got.dtype == dtype and got.shape == (2, 5, FRAMES)
    np.testing.assert_allclose(got, want, atol=2e-5 if dtype == np.float32 else 1e-11, rtol=0)
    assert not got[1].any()


@pytest.mark.parametrize("prec", [HALF, SINGLE, DOUBLE])
def test_chroma_raw_equals_cpu(prec):
    y = rng.standard_normal((2, L)).astype(REAL[prec])
    got = _raw(_cuda.chroma_raw, y, (2, 7, FRAMES), REAL[prec], 2, L, N_LEVELS, OCTS, TAPS, np.arange(N_BINS) % 7,
               _key("chroma-raw"), N_BINS, 7, FRAMES, prec)
    want = cpu.chroma_run(y.astype(np.float64), N_LEVELS, OCTS, TAPS, np.arange(N_BINS) % 7, N_BINS, 7, FRAMES)
    tol = {HALF: 3e-3, SINGLE: 2e-5, DOUBLE: 1e-11}[prec]
    np.testing.assert_allclose(got.astype(np.float64), want, atol=tol, rtol=0)


def test_plan_key_stands_for_one_set_of_arrays():
    y = rng.standard_normal((1, L))
    key = _key("identity")
    first = _cuda.cqt_run(y, N_LEVELS, OCTS, TAPS, key, N_BINS, FRAMES, "power")
    np.testing.assert_array_equal(_cuda.cqt_run(y, N_LEVELS, OCTS, TAPS.copy(), key, N_BINS, FRAMES, "power"), first)
    other = [OCTS[0], OCTS[1], (OCTS[2][0], OCTS[2][1], OCTS[2][2], OCTS[2][3], OCTS[2][4] * 2, OCTS[2][5])]
    with pytest.raises(ValueError):
        _cuda.cqt_run(y, N_LEVELS, other, TAPS, key, N_BINS, FRAMES, "power")
    with pytest.raises(ValueError):
        _cuda.cqt_run(y, N_LEVELS, OCTS, TAPS * 0.5, key, N_BINS, FRAMES, "power")
    _cuda.chroma_run(y, N_LEVELS, OCTS, TAPS, CLASSES, key, N_BINS, 5, FRAMES)
    with pytest.raises(ValueError, match="was built from other data"):
        _cuda.chroma_run(y, N_LEVELS, OCTS, TAPS, (CLASSES + 1) % 5, key, N_BINS, 5, FRAMES)
    # A new key computes with the new arrays.
    np.testing.assert_allclose(_cuda.cqt_run(y, N_LEVELS, other, TAPS, _key("new"), N_BINS, FRAMES, "power"),
                               cpu.cqt_run(y, N_LEVELS, other, TAPS, N_BINS, FRAMES, "power"), atol=1e-9)


def test_octaves_must_be_a_list():
    y = rng.standard_normal((1, L))
    with pytest.raises(TypeError):
        _cuda.cqt_run(y, N_LEVELS, tuple(OCTS), TAPS, _key("t"), N_BINS, FRAMES, "power")
    with pytest.raises(TypeError):
        _cuda.chroma_raw(0, 0, 1, L, N_LEVELS, tuple(OCTS), TAPS, CLASSES, _key("t"), N_BINS, 5, FRAMES, 1)


def _bad(i, **kw):
    o = list(OCTS[i])
    for k, v in kw.items():
        o[["level", "hop", "n_fft", "row_lo", "re", "im"].index(k)] = v
    return [tuple(o) if j == i else OCTS[j] for j in range(len(OCTS))]


BAD = [
    # (n_levels, octaves, taps, n_bins, frames, message part)
    (0, OCTS, TAPS, N_BINS, FRAMES, "n_levels must be >= 1, got 0"),
    (N_LEVELS, _bad(1, level=4), TAPS, N_BINS, FRAMES, "octave 1: level 4 is outside [0, n_levels = 4)"),
    (N_LEVELS, _bad(0, hop=0), TAPS, N_BINS, FRAMES, "octave 0: hop must be >= 1, got 0"),
    (N_LEVELS, _bad(2, row_lo=N_BINS - 1), TAPS, N_BINS, FRAMES, "octave 2: rows ["),
    (N_LEVELS, _bad(0, re=np.ones((3, 5))), TAPS, N_BINS, FRAMES, "kernel re and im must both have shape"),
    (N_LEVELS, OCTS, TAPS, N_BINS, FRAMES + 1, "frames with hop"),
    (N_LEVELS, OCTS, TAPS[:64], N_BINS, FRAMES, "taps must hold the 65 half-band filter values, got 64"),
    (N_LEVELS, _bad(0, hop=2**31), TAPS, N_BINS, FRAMES, "octave 0: hop must lie in the 32-bit range"),
]


@pytest.mark.parametrize("n_levels,octs,taps,n_bins,frames,msg", BAD)
def test_bad_plans_are_refused_before_any_device_work(n_levels, octs, taps, n_bins, frames, msg):
    y = rng.standard_normal((1, L))
    with pytest.raises(ValueError) as e:
        _cuda.cqt_run(y, n_levels, octs, taps, _key("bad"), n_bins, frames, "power")
    assert msg in str(e.value)
    with pytest.raises(ValueError) as e:
        _cuda.cqt_raw(0, 0, 1, L, n_levels, octs, taps, _key("bad"), n_bins, frames, "power", 0.0, 1)
    assert msg in str(e.value)


@pytest.mark.parametrize("classes,n_chroma,msg", [
    (np.arange(N_BINS - 1) % 5, 5, f"classes must hold one class per constant-Q row ({N_BINS})"),
    (np.full(N_BINS, 5), 5, "class 5 of row 0 is outside [0, n_chroma = 5)"),
    (np.full(N_BINS, -1), 5, "class -1 of row 0 is outside"),
])
def test_bad_classes_are_refused(classes, n_chroma, msg):
    y = rng.standard_normal((1, L))
    with pytest.raises(ValueError) as e:
        _cuda.chroma_run(y, N_LEVELS, OCTS, TAPS, classes, _key("cls"), N_BINS, n_chroma, FRAMES)
    assert msg in str(e.value)


def test_empty_calls_and_zero_pointers():
    assert _cuda.cqt_run(np.zeros((0, L)), N_LEVELS, OCTS, TAPS, _key("e"), N_BINS, FRAMES, "complex").shape == \
        (0, N_BINS, FRAMES)
    assert _cuda.cqt_run(np.zeros((1, L)), N_LEVELS, OCTS, TAPS, _key("e"), N_BINS, 0, "power").shape == (1, N_BINS, 0)
    np.testing.assert_array_equal(_cuda.cqt_run(np.ones((1, L)), 2, [], TAPS, _key("e"), 3, 4, "complex"), 0)
    _cuda.cqt_raw(0, 0, 0, L, N_LEVELS, OCTS, TAPS, _key("e"), N_BINS, FRAMES, "power", 0.0, 1)
    with pytest.raises(ValueError, match="cqt: x_ptr"):
        _cuda.cqt_raw(0, 0, 1, L, N_LEVELS, OCTS, TAPS, _key("e"), N_BINS, FRAMES, "power", 0.0, 1)
    with pytest.raises(ValueError, match="chroma: x_ptr"):
        _cuda.chroma_raw(0, 0, 1, L, N_LEVELS, OCTS, TAPS, CLASSES, _key("e"), N_BINS, 5, FRAMES, 1)


@pytest.mark.parametrize("n_levels,first", [(1, "orvane_cqtred"), (2, "orvane_hbdec")])
def test_batches_beyond_the_grid_are_refused_before_any_work(n_levels, first):
    B, n = 65536, 8
    octs = [(0, 4, 8, 0, np.ones((1, 5)), np.zeros((1, 5)))]
    hooks.ensure_context(0)
    x = hooks.raw_alloc(B * n * 4)
    out = hooks.raw_alloc(B * 4 * 2)
    try:
        with pytest.raises(RuntimeError, match=first + ": batch exceeds grid.y limit"):
            _cuda.cqt_raw(x, out, B, n, n_levels, octs, TAPS, _key("grid"), 1, 1, "power", 0.0, 1)
        with pytest.raises(RuntimeError, match=first + ": batch exceeds grid.y limit"):
            _cuda.chroma_raw(x, out, B, n, n_levels, octs, TAPS, [0], _key("grid"), 1, 1, 1, 1)
    finally:
        hooks.raw_free(x)
        hooks.raw_free(out)


@pytest.mark.parametrize("B,length,n_bins,frames,msg", [
    (2**31, L, N_BINS, FRAMES, "cqt: batch must not exceed 2147483647"),
    (1, 2**31, N_BINS, FRAMES, "cqt: length must be in [0, 2147483647], got 2147483648"),
    (1, -1, N_BINS, FRAMES, "cqt: length must be in"),
    (1, L, N_BINS, 2**40, "cqt: n_bins * frames is too large"),
    (1, L, -1, FRAMES, "array dimension must be non-negative"),
])
def test_raw_sizes_narrowed_to_32_bits_are_refused_first(B, length, n_bins, frames, msg):
    with pytest.raises(ValueError) as e:
        _cuda.cqt_raw(0, 0, B, length, N_LEVELS, OCTS, TAPS, _key("size"), n_bins, frames, "power", 0.0, 1)
    assert msg in str(e.value)
    with pytest.raises(ValueError) as e:
        _cuda.chroma_raw(0, 0, B, length, N_LEVELS, OCTS, TAPS, CLASSES, _key("size"), n_bins, 5, frames, 1)
    assert msg in str(e.value)


def identity_plan(level, hop=1):
    """One octave on `level` with n_fft 1 and a unit kernel: its output row
    is that pyramid level itself (every hop-th sample)."""
    return [(level, hop, 1, 0, np.ones((1, 1)), np.zeros((1, 1)))]


@pytest.mark.parametrize("n", [1, 2, 31, 32, 33, 101])
@pytest.mark.parametrize("level", [1, 2])
def test_decimation_equals_a_direct_half_band_filter(n, level):
    """The pyramid against numpy's convolution with the half-band taps (the
    even ones other than the centre cleared), with random taps so that a
    tap read by mistake shows."""
    taps = rng.standard_normal(65)
    x = rng.standard_normal((2, n))
    want = x
    for _ in range(level):
        want = ref.decimate(want, taps)
    m = want.shape[1]
    got = _cuda.cqt_run(x, level + 1, identity_plan(level), taps, _key("dec"), 1, m, "complex")
    np.testing.assert_allclose(got[:, 0].real, want, rtol=1e-12, atol=1e-12)
    assert not got.imag.any()
    # Half input: the first level is decimated from binary16.
    xh = x.astype(np.float16)
    want_h = xh.astype(np.float64)
    for _ in range(level):
        want_h = ref.decimate(want_h, taps)
    got_h = _raw(_cuda.cqt_raw, xh, (2, 1, m, 2), np.float16, 2, n, level + 1, identity_plan(level), taps,
                 _key("dec-h"), 1, m, "complex", 0.0, HALF)
    np.testing.assert_allclose(got_h[:, 0, :, 0], want_h, atol=2e-3 * max(1.0, np.abs(want_h).max()))


def test_single_sample_frames_with_a_hop():
    x = rng.standard_normal((3, 40))
    got = _cuda.cqt_run(x, 1, identity_plan(0, hop=3), TAPS, _key("hop"), 1, 14, "complex")
    np.testing.assert_array_equal(got[:, 0].real, x[:, ::3])
    np.testing.assert_allclose(got, cpu.cqt_run(x, 1, identity_plan(0, hop=3), TAPS, 1, 14, "complex"), atol=0)
