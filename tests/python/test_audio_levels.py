"""Sample tools and level measurement: to_float32, downmix, peak_rms against
numpy; loudness and loudness_range against libebur128 and pyloudnorm."""
import ctypes
import ctypes.util

import numpy as np
import pytest

from orvane import _audio

RNG = np.random.default_rng(1234)


# ----------------------------------------------------------------- samples

@pytest.mark.parametrize("shape", [(0,), (7,), (2, 3), (1048575,), (1048576 + 13,), (600000, 2)])
def test_to_float32_is_exact_scaling(shape):
    x = RNG.integers(-32768, 32768, size=shape, dtype=np.int16)
    if x.size:
        x.flat[0], x.flat[-1] = -32768, 32767
    y = _audio.to_float32(x)
    assert y.dtype == np.float32 and y.shape == x.shape
    np.testing.assert_array_equal(y, x.astype(np.float32) / np.float32(32768))


def test_to_float32_values_and_casting():
    np.testing.assert_array_equal(
        _audio.to_float32(np.array([-32768, 0, 16384, 32767], np.int16)),
        np.array([-1.0, 0.0, 0.5, 0.999969482421875], np.float32))
    # Other dtypes and lists are cast to int16 first; a strided view is read
    # element by element.
    np.testing.assert_array_equal(_audio.to_float32([1, -2]), np.array([1, -2]) / 32768)
    x = np.arange(20, dtype=np.int16)[::3]
    np.testing.assert_array_equal(_audio.to_float32(x), x / np.float32(32768))


@pytest.mark.parametrize("channels", [1, 2, 3, 6, 8])
@pytest.mark.parametrize("dtype", [np.float32, np.int16])
def test_downmix_is_the_channel_mean(channels, dtype):
    frames = 200003  # several pool parts of 65536 frames and a ragged end
    if dtype == np.int16:
        x = RNG.integers(-32768, 32768, size=(frames, channels), dtype=np.int16)
        ref = x.astype(np.float64).mean(axis=1) / 32768
    else:
        x = RNG.uniform(-1, 1, size=(frames, channels)).astype(np.float32)
        ref = x.astype(np.float64).mean(axis=1)
    y = _audio.downmix(x)
    assert y.dtype == np.float32 and y.shape == (frames,)
    np.testing.assert_allclose(y, ref, rtol=0, atol=3e-7 * channels)


def test_downmix_exact_cases_and_errors():
    np.testing.assert_array_equal(_audio.downmix(np.array([[32767, -32768]], np.int16)),
                                  [-1.52587890625e-05])
    np.testing.assert_array_equal(_audio.downmix(np.array([[32767, 32767]], np.int16)),
                                  [32767 / 32768])
    np.testing.assert_array_equal(_audio.downmix(np.array([[1, 0, 0]], np.float32)),
                                  np.float32([0.33333334]))
    mono = RNG.standard_normal(1000).astype(np.float32)
    y = _audio.downmix(mono)
    np.testing.assert_array_equal(y, mono)
    assert not np.shares_memory(y, mono)
    assert _audio.downmix(np.zeros((0, 2), np.float32)).shape == (0,)
    with pytest.raises(RuntimeError, match=r"^orvane: downmix input must be int16 or float32$"):
        _audio.downmix(np.zeros((4, 2)))
    for bad in (np.zeros((2, 2, 2), np.float32), np.array(1.0, np.float32)):
        with pytest.raises(RuntimeError, match=r"^orvane: downmix expects a \(frames,\)"):
            _audio.downmix(bad)
    with pytest.raises(TypeError):
        _audio.downmix([[1.0, 2.0]])  # not an array
    # A transposed (channels, frames) array is read by its logical layout.
    x = RNG.standard_normal((2, 999)).astype(np.float32)
    np.testing.assert_allclose(_audio.downmix(x.T), x.mean(axis=0), atol=1e-6)


@pytest.mark.parametrize("n", [1, 10000, 8192 * 3, 4194304 * 2 + 77])
def test_peak_rms_against_numpy(n):
    x = RNG.standard_normal(n).astype(np.float32)
    x[n // 3] = -9.5
    peak, rms = _audio.peak_rms(x)
    assert peak == 9.5
    ref = np.sqrt(np.mean(x.astype(np.float64) ** 2))
    assert rms == pytest.approx(ref, rel=1e-6)


def test_peak_rms_small_and_shapes():
    assert _audio.peak_rms(np.array([3, -4], np.float32)) == (4.0, pytest.approx(np.sqrt(12.5)))
    assert _audio.peak_rms(np.zeros(0, np.float32)) == (0.0, 0.0)
    x = RNG.standard_normal((2, 5000))
    peak, rms = _audio.peak_rms(x)  # float64 is cast; all 2N samples together
    x32 = x.astype(np.float32).astype(np.float64)
    assert peak == np.abs(x32).max()
    assert rms == pytest.approx(np.sqrt(np.mean(x32 ** 2)), rel=1e-6)


# ---------------------------------------------------------------- loudness

class Ebur128:
    """Minimal ctypes binding of libebur128 (integrated loudness and LRA)."""
    MODE_I_LRA = (1 << 2) | (1 << 3) | 3

    def __init__(self):
        name = ctypes.util.find_library("ebur128")
        if not name:
            pytest.skip("libebur128 not installed")
        lib = ctypes.CDLL(name)
        lib.ebur128_init.restype = ctypes.c_void_p
        lib.ebur128_init.argtypes = [ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        lib.ebur128_add_frames_float.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
        lib.ebur128_loudness_global.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
        lib.ebur128_loudness_range.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
        lib.ebur128_destroy.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        self.lib = lib

    def measure(self, planar, sr):
        planar = np.atleast_2d(planar)
        inter = np.ascontiguousarray(planar.T, dtype=np.float32)
        st = ctypes.c_void_p(self.lib.ebur128_init(planar.shape[0], sr, self.MODE_I_LRA))
        self.lib.ebur128_add_frames_float(st, inter.ctypes.data, inter.shape[0])
        i, lra = ctypes.c_double(), ctypes.c_double()
        self.lib.ebur128_loudness_global(st, ctypes.byref(i))
        self.lib.ebur128_loudness_range(st, ctypes.byref(lra))
        self.lib.ebur128_destroy(ctypes.byref(st))
        return i.value, lra.value


@pytest.fixture(scope="module")
def ebur128():
    return Ebur128()


def sine(sr, seconds, amp=1.0, freq=997.0):
    t = np.arange(int(sr * seconds)) / sr
    return (amp * np.sin(2 * np.pi * freq * t)).astype(np.float32)


def programme(sr, seconds, channels):
    """Noise whose level wanders over ~25 dB, different per channel."""
    n = int(sr * seconds)
    env = 10 ** (np.interp(np.arange(n), np.linspace(0, n, 13),
                           RNG.uniform(-30, -5, 13)) / 20)
    return (RNG.standard_normal((channels, n)) * env).astype(np.float32)


# The K-weighting filter of BS.1770 as published for 48 kHz.
SHELF_48K = ([1.53512485958697, -2.69169618940638, 1.19839281085285],
             [1.0, -1.69065929318241, 0.73248077421585])
HIGHPASS_48K = ([1.0, -2.0, 1.0], [1.0, -1.99004745483398, 0.99007225036621])


def reference_lra(planar, weights):
    """Tech 3342 loudness range at 48 kHz: 3 s blocks every 100 ms, gates at
    -70 LUFS and 20 LU below the gated mean, 10th..95th percentile."""
    from scipy.signal import lfilter
    y = lfilter(*HIGHPASS_48K, lfilter(*SHELF_48K, planar.astype(np.float64), axis=1), axis=1)
    hop = 4800
    segs = (y[:, :y.shape[1] // hop * hop] ** 2).reshape(y.shape[0], -1, hop).sum(axis=2)
    win = np.lib.stride_tricks.sliding_window_view(segs, 30, axis=1).sum(axis=2) / (30 * hop)
    z = np.asarray(weights) @ win
    with np.errstate(divide="ignore"):
        st = -0.691 + 10 * np.log10(z)
    above = st > -70
    gate = -0.691 + 10 * np.log10(z[above].mean()) - 20
    kept = np.sort(st[above & (st > gate)])
    return np.percentile(kept, 95) - np.percentile(kept, 10)


@pytest.mark.parametrize("sr", [44100, 48000])
@pytest.mark.parametrize("channels", [1, 2, 5, 6])
def test_loudness_matches_libebur128(ebur128, sr, channels):
    x = programme(sr, 12, channels)
    ref, _ = ebur128.measure(x, sr)
    assert _audio.loudness(x if channels > 1 else x[0], sr) == pytest.approx(ref, abs=1e-6)


@pytest.mark.parametrize("channels, weights", [(1, [1]), (2, [1, 1]), (6, [1, 1, 1, 0, 1.41, 1.41])])
def test_loudness_range_matches_direct_formula(ebur128, channels, weights):
    x = programme(48000, 40, channels)
    got = _audio.loudness_range(x, 48000)
    assert got == pytest.approx(reference_lra(x, weights), abs=1e-3)
    # libebur128 steps short-term blocks by 1 s and takes nearest-rank
    # percentiles, so it agrees only roughly.
    assert got == pytest.approx(ebur128.measure(x, 48000)[1], abs=1.5)


def test_loudness_matches_pyloudnorm():
    pyln = pytest.importorskip("pyloudnorm")
    sr = 48000
    x = programme(sr, 10, 2)
    ref = pyln.Meter(sr).integrated_loudness(x.T.astype(np.float64))
    # pyloudnorm designs its shelf from slightly different parameters and
    # reads about 0.04 dB low on broadband material.
    assert _audio.loudness(x, sr) == pytest.approx(ref, abs=0.07)


def test_loudness_of_tones_and_weights():
    sr = 48000
    s = sine(sr, 3)
    z = np.zeros_like(s)
    assert _audio.loudness(s, sr) == pytest.approx(-3.01, abs=0.02)
    assert _audio.loudness(np.stack([s, s]), sr) == pytest.approx(0.0, abs=0.02)
    surround = 10 * np.log10(1.41)
    assert _audio.loudness(np.stack([z, z, z, z, s, z]), sr) == pytest.approx(-3.01 + surround, abs=0.02)
    assert _audio.loudness(np.stack([z, z, z, s, z, z]), sr) == -np.inf  # the LFE slot
    assert _audio.loudness(sine(sr, 3, amp=10 ** (-20 / 20)), sr) == pytest.approx(-23.01, abs=0.02)
    # Other dtypes are cast to float32.
    assert _audio.loudness(s.astype(np.float64), sr) == pytest.approx(-3.01, abs=0.02)


def test_silence_and_gates():
    sr = 16000
    assert _audio.loudness(np.zeros(sr), sr) == -np.inf
    assert _audio.loudness_range(np.zeros(3 * sr), sr) == 0.0
    assert _audio.loudness(sine(sr, 2, amp=1e-4), sr) == -np.inf  # below -70 LUFS
    assert _audio.loudness_range(sine(sr, 10, amp=0.3), sr) == pytest.approx(0.0, abs=0.01)
    steps = np.concatenate([sine(sr, 20, 0.3), sine(sr, 20, 0.3 / np.sqrt(10))])
    assert _audio.loudness_range(steps, sr) == pytest.approx(10.0, abs=0.05)


@pytest.mark.parametrize("fn, frames, sr, msg", [
    (_audio.loudness, 19199, 48000, "orvane: loudness needs at least 400 ms of audio (BS.1770 block size)"),
    (_audio.loudness, 48000, 0, "orvane: loudness needs a valid samplerate"),
    (_audio.loudness, 48000, -44100, "orvane: loudness needs a valid samplerate"),
    (_audio.loudness_range, 143999, 48000,
     "orvane: loudness_range needs at least 3 s of audio (short-term block size)"),
    (_audio.loudness_range, 144000, 0, "orvane: loudness_range needs a valid samplerate"),
])
def test_loudness_refusals(fn, frames, sr, msg):
    with pytest.raises(RuntimeError) as e:
        fn(np.zeros(frames, np.float32), sr)
    assert str(e.value) == msg


def test_loudness_accepts_the_minimum_and_refuses_other_ranks():
    assert _audio.loudness(np.zeros(19200, np.float32), 48000) == -np.inf
    for fn in (_audio.loudness, _audio.loudness_range):
        with pytest.raises(RuntimeError, match=r"^orvane: expected a 1-D or 2-D array$"):
            fn(np.zeros((1, 2, 200000), np.float32), 48000)
    with pytest.raises(TypeError):
        _audio.loudness(np.zeros(48000, np.float32), 48000.0)
