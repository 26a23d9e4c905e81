"""The GPU mel spectrogram end to end on the stand-in: mel_run and mel_raw
against the CPU module's mel_run (power-of-two, mixed even and odd n_fft,
the one per-bin rule for every power, dB and linear, empty bands), the
fused and staged routes of one case, half precision, and the refusals."""
import numpy as np
import pytest

from cuda_helpers import device_copy, hooks, kernel_folder, ok, run_py, standin_only, tol  # noqa: F401

_cuda = pytest.importorskip("orvane._cuda")
_cpu = pytest.importorskip("orvane._cpu")


def bank(n_fft, n_mels=6, seed=0):
    """Triangular-ish bands with one empty band and one band of a single bin."""
    nb = n_fft // 2 + 1
    rng = np.random.default_rng(seed)
    fb = np.zeros((n_mels, nb))
    edges = np.linspace(0, nb - 1, n_mels + 1).astype(int)
    for m in range(n_mels):
        lo, hi = edges[m], max(edges[m] + 1, edges[m + 1])
        fb[m, lo:hi + 1] = rng.uniform(0.2, 1.0, hi + 1 - lo)
    fb[1] = 0.0
    fb[2] = 0.0
    fb[2, nb // 2] = 0.7
    return fb


def assert_mel_close(got, ref, output, dtype, n_fft, scale=1.0):
    got, ref = np.asarray(got, np.float64), np.asarray(ref, np.float64)
    assert got.shape == ref.shape
    t = tol(dtype, n_fft) * scale
    if output == "db":
        assert np.max(np.abs(got - ref)) <= 1e3 * t * max(1.0, np.abs(ref).max())
    else:
        assert np.max(np.abs(got - ref)) <= 4 * t * np.abs(ref).max()


# (n_fft, hop, center, power, output, dtype): power-of-two sizes (several
# frames per block, the larger cores), mixed even (12, 400) and odd (15)
# sizes; power 1.0 gives magnitudes, every other power squared magnitudes.
RUN = [(12, 3, True, 1.0, "power", np.float64), (12, 4, False, 2.0, "db", np.float32),
       (15, 4, True, 1.5, "power", np.float32), (15, 5, False, 1.0, "db", np.float64),
       (400, 100, True, 2.0, "power", np.float32), (512, 128, True, 3.0, "db", np.float64),
       (512, 256, False, 1.0, "power", np.float32), (2048, 512, True, 2.0, "power", np.float32),
       (16, 4, True, 1.5, "db", np.float64)]


@pytest.mark.parametrize("n_fft,hop,center,power,output,dtype", RUN)
def test_mel_run_equals_cpu(n_fft, hop, center, power, output, dtype):
    y = np.random.default_rng(n_fft).standard_normal((2, 3 * n_fft + 7)).astype(dtype)
    fb = bank(n_fft)
    got = _cuda.mel_run(y, "hann", fb, n_fft, hop, center, power, output)
    ref = _cpu.mel_run(y, "hann", fb, n_fft, hop, center, power, output)
    assert got.dtype == dtype and got.strides[1] == dtype().itemsize  # (batch, bands, frames), frame-major
    assert_mel_close(got, ref, output, dtype, n_fft)


# Frames whose fused kernel does not fit the stand-in's 101,376 bytes of
# shared memory even one to a block (power of two, odd, even mixed):
# mel_run takes the staged route.
@pytest.mark.parametrize("n_fft,output,dtype", [(8192, "power", np.float64), (4045, "db", np.float64),
                                                (8191, "power", np.float32), (6378, "power", np.float64)])
def test_mel_run_long_frames_equals_cpu(n_fft, output, dtype):
    y = np.random.default_rng(n_fft).standard_normal((2, 2 * n_fft + 5)).astype(dtype)
    fb = bank(n_fft)
    got = _cuda.mel_run(y, "hann", fb, n_fft, n_fft // 4, True, 2.0, output)
    ref = _cpu.mel_run(y, "hann", fb, n_fft, n_fft // 4, True, 2.0, output)
    assert got.dtype == dtype and got.strides[1] == dtype().itemsize
    assert_mel_close(got, ref, output, dtype, n_fft)


def mel_raw(y, fb, n_fft, hop, center, power, output, prec, window="hann", out_dtype=None):
    B, L = y.shape
    pad = n_fft // 2 if center else 0
    nf = 1 + (L + 2 * pad - n_fft) // hop
    n_mels = fb.shape[0]
    odt = np.dtype(out_dtype or y.dtype)
    xp = device_copy(y)
    mp = hooks.raw_alloc(B * nf * n_mels * odt.itemsize)
    try:
        assert _cuda.mel_raw(xp, mp, B, L, fb, n_fft, hop, center, power, output, 1e-10, window, prec) is None
        hooks.synchronize()
        raw = np.frombuffer(hooks.dtoh(mp, B * nf * n_mels * odt.itemsize), odt).reshape(B, nf, n_mels)
    finally:
        hooks.raw_free(xp)
        hooks.raw_free(mp)
    return raw.transpose(0, 2, 1)


# The fused kernels and, for a half length or length with a large prime
# factor (134, 67), the staged route.
RAW = [(16, 4, True, 2.0, "power", 2), (12, 3, True, 1.0, "db", 1), (15, 4, False, 3.0, "power", 2),
       (400, 160, True, 1.0, "power", 1), (134, 33, True, 2.0, "db", 2), (134, 30, False, 1.0, "power", 1),
       (67, 16, True, 1.5, "power", 2), (67, 20, True, 1.0, "db", 1),
       # a prime n_fft whose double frames run on the global Bluestein path
       (4001, 1000, True, 2.0, "power", 2)]


@pytest.mark.parametrize("n_fft,hop,center,power,output,prec", RAW)
def test_mel_raw_equals_cpu(n_fft, hop, center, power, output, prec):
    dtype = np.float64 if prec == 2 else np.float32
    y = np.random.default_rng(n_fft + hop).standard_normal((2, 3 * n_fft + 5)).astype(dtype)
    fb = bank(n_fft)
    got = mel_raw(y, fb, n_fft, hop, center, power, output, prec)
    ref = _cpu.mel_run(y, "hann", fb, n_fft, hop, center, power, output)
    assert_mel_close(got, ref, output, dtype, n_fft)


def test_two_banks_differing_in_one_weight():
    n_fft, hop = 16, 4
    y = np.random.default_rng(9).standard_normal((1, 80)).astype(np.float32)
    fb = bank(n_fft)
    fb2 = fb.copy()
    fb2[3, fb2[3].nonzero()[0][0]] += 0.25
    a = mel_raw(y, fb, n_fft, hop, True, 2.0, "power", 1)
    b = mel_raw(y, fb2, n_fft, hop, True, 2.0, "power", 1)
    assert np.any(a[0, 3] != b[0, 3])
    np.testing.assert_array_equal(np.delete(a, 3, axis=1), np.delete(b, 3, axis=1))
    assert_mel_close(b, _cpu.mel_run(y, "hann", fb2, n_fft, hop, True, 2.0, "power"), "power", np.float32, n_fft)


@pytest.mark.parametrize("n_fft", [64, 15, 134])
def test_half_precision_raw(n_fft):
    """binary16 signal and output on the fused (64, 15) and staged (134)
    routes."""
    hop = n_fft // 4
    y = np.random.default_rng(4).standard_normal((2, 3 * n_fft + 30)).astype(np.float16)
    fb = bank(n_fft)
    got = mel_raw(y, fb, n_fft, hop, True, 2.0, "power", 0).astype(np.float64)
    ref = _cpu.mel_run(y.astype(np.float32), "hann", fb, n_fft, hop, True, 2.0, "power")
    assert np.max(np.abs(got - ref)) <= 3e-3 * np.abs(ref).max()


@pytest.mark.parametrize("output", ["magnitude", "complex", ""])
def test_only_power_and_db_outputs(output):
    y = np.zeros((1, 64), np.float32)
    fb = bank(16)
    with pytest.raises(ValueError, match="mel: output must be 'power' or 'db'"):
        _cuda.mel_run(y, "hann", fb, 16, 4, True, 2.0, output)
    with pytest.raises(ValueError, match="mel: output must be 'power' or 'db'"):
        _cuda.mel_raw(0, 0, 1, 64, fb, 16, 4, True, 2.0, output, 1e-10, "hann", 1)


def test_bank_of_the_wrong_shape():
    y = np.zeros((1, 64), np.float32)
    for fb in (np.ones((4, 8)), np.ones((4, 10))):
        with pytest.raises(ValueError, match=r"mel: filterbank bins != n_fft/2\+1"):
            _cuda.mel_run(y, "hann", fb, 16, 4, True, 2.0, "power")
        with pytest.raises(ValueError, match=r"mel: filterbank bins != n_fft/2\+1"):
            _cuda.mel_raw(0, 0, 1, 64, fb, 16, 4, True, 2.0, "power", 1e-10, "hann", 1)


def test_raw_edges():
    fb = bank(16)
    assert _cuda.mel_raw(0, 0, 0, 64, fb, 16, 4, True, 2.0, "power", 1e-10, "hann", 1) is None
    with pytest.raises(ValueError, match="x_ptr"):
        _cuda.mel_raw(0, 0, 1, 64, fb, 16, 4, True, 2.0, "power", 1e-10, "hann", 1)
    with pytest.raises(ValueError, match="signal length must exceed pad"):
        _cuda.mel_run(np.zeros((1, 8), np.float32), "hann", fb, 16, 4, True, 2.0, "power")
    empty = _cuda.mel_run(np.zeros((0, 64), np.float32), "hann", fb, 16, 4, True, 2.0, "power")
    assert empty.shape == (0, 6, 17)


def case_input(n_fft, prec, amp):
    dtype = {2: np.float64, 1: np.float32, 0: np.float16}[prec]
    return (amp * np.random.default_rng(n_fft).standard_normal((2, 3 * n_fft + 5))).astype(dtype), bank(n_fft)


# A child process runs mel_raw for each case under a switch, saves the
# results and prints the largest error against the CPU mel relative to its
# largest value.
CHILD = """
    import numpy as np, sys
    sys.path.insert(0, {tests!r})
    import test_cuda_mel as t
    from orvane import _cpu, _cuda
    worst = 0.0
    for i, (n_fft, power, output, prec, amp) in enumerate({cases}):
        y, fb = t.case_input(n_fft, prec, amp)
        got = t.mel_raw(y, fb, n_fft, n_fft // 4, True, power, output, prec).astype(np.float64)
        np.save({out!r} + "/case%d.npy" % i, got)
        ref = _cpu.mel_run(y.astype(np.float32 if prec != 2 else np.float64), "hann", fb, n_fft, n_fft // 4,
                           True, power, output)
        assert np.all(np.isfinite(got))
        worst = max(worst, np.max(np.abs(got - ref)) / np.abs(ref).max())
        if prec != 0:  # mel_run on the same route
            run = _cuda.mel_run(y, "hann", fb, n_fft, n_fft // 4, True, power, output)
            worst = max(worst, np.max(np.abs(run - ref)) / np.abs(ref).max())
    print(worst)
"""


def run_child(tmp_path, cases, env):
    import pathlib
    code = CHILD.format(tests=str(pathlib.Path(__file__).parent), cases=cases, out=str(tmp_path))
    return float(ok(run_py(code, env=env)).split()[-1])


@standin_only
def test_fused_equals_staged(tmp_path):
    """A small opt-in shared-memory limit sends mel_raw and mel_run through
    the staged route (even and odd members); it agrees with the fused kernel
    here."""
    cases = ((256, 2.0, "power", 2, 1.0), (200, 1.0, "power", 1, 1.0), (255, 1.5, "db", 2, 1.0),
             (255, 1.0, "power", 1, 1.0))
    assert run_child(tmp_path, cases, {"CUDASIM_SMEM_OPTIN": "1024", "CUDASIM_DEVICES": "1"}) < 1e-5
    for i, (n_fft, power, output, prec, amp) in enumerate(cases):
        y, fb = case_input(n_fft, prec, amp)
        fused = mel_raw(y, fb, n_fft, n_fft // 4, True, power, output, prec)
        staged = np.load(tmp_path / ("case%d.npy" % i))
        assert_mel_close(staged, fused, output, y.dtype, n_fft, scale=2.0)


@standin_only
def test_half_compute_and_padded_layout(tmp_path):
    """Half compute (ORVANE_F16_MIXED=0) of loud audio keeps its powers and
    band sums in float; the padded shared layout of the mixed kernels (a
    Rader prime in the transform of 34 and 17) stays inside the allocation
    the driver sizes."""
    half = run_child(tmp_path, ((512, 2.0, "db", 0, 50.0), (256, 1.0, "db", 0, 50.0)), {"ORVANE_F16_MIXED": "0"})
    assert half < 2e-2
    padded = run_child(tmp_path, ((34, 2.0, "power", 2, 1.0), (17, 1.0, "power", 1, 1.0)), {"ORVANE_MIXPAD": "1"})
    assert padded < 1e-5


def test_fused_batch_above_grid_y_is_refused():
    hooks.ensure_context(0)
    B, L, n_fft = 65536, 8, 4
    fb = bank(n_fft, 3)
    xp = hooks.raw_alloc(B * L * 4)
    mp = hooks.raw_alloc(B * 3 * 3 * 4)
    try:
        with pytest.raises(RuntimeError, match="orvane_mel: batch exceeds grid.y limit"):
            _cuda.mel_raw(xp, mp, B, L, fb, n_fft, 2, False, 2.0, "power", 1e-10, "hann", 1)
    finally:
        hooks.raw_free(xp)
        hooks.raw_free(mp)
