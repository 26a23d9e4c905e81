"""Sample-rate conversion: accuracy against the exact band-limited signal,
recipes, shapes and messages."""
import numpy as np
import pytest

from orvane import _audio

TONES = [(0.3, 440.0, 0.1), (0.2, 1234.5, 1.0), (0.1, 2500.0, 2.0)]


def tones(t, shift=0.0):
    return sum(a * np.sin(2 * np.pi * f * t + p + shift) for a, f, p in TONES)


def snr_db(y, ref):
    return 10 * np.log10(np.sum(ref ** 2) / (np.sum((y - ref) ** 2) + 1e-300))


# Lower bounds of the interior SNR per recipe; the rates cover one-shot
# (44100->16000) and streamed conversions (the other two).
FLOORS = {"soxr_qq": 40, "soxr_lq": 100, "soxr_mq": 100, "soxr_hq": 125,
          "auto": 125, "soxr_vhq": 140}


@pytest.mark.parametrize("rates", [(44100, 16000), (16000, 44100), (48000, 44100)])
@pytest.mark.parametrize("res_type", sorted(FLOORS))
def test_matches_band_limited_signal(rates, res_type):
    i, o = rates
    t = np.arange(2 * i) / i
    x = np.stack([tones(t), tones(t, 0.7)], axis=1).astype(np.float32)
    y, sr = _audio.resample(x, i, o, res_type)
    assert sr == o and y.dtype == np.float32 and y.ndim == 2 and y.shape[1] == 2
    assert abs(y.shape[0] - 2 * o) <= 2
    to = np.arange(y.shape[0]) / o
    inner = slice(o // 10, y.shape[0] - o // 10)
    for c, shift in enumerate([0.0, 0.7]):
        assert snr_db(y[inner, c], tones(to, shift)[inner]) > FLOORS[res_type]


def test_mono_one_dimensional_and_equal_rates():
    x = tones(np.arange(48001) / 44100).astype(np.float32)  # one frame past one shot
    y, sr = _audio.resample(x, 44100, 44100)
    assert y.shape[0] in range(48001 - 2, 48001 + 3) and y.ndim == 1 and sr == 44100
    inner = slice(1000, 47000)
    assert snr_db(y[inner], x[inner].astype(np.float64)) > 120


def test_non_contiguous_and_float64_input():
    x = tones(np.arange(20000) / 16000)
    want, _ = _audio.resample(x.astype(np.float32), 16000, 8000)
    got, _ = _audio.resample(np.repeat(x, 2)[::2], 16000, 8000)
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("shape", [(0,), (0, 2)])
def test_empty(shape):
    y, sr = _audio.resample(np.zeros(shape, np.float32), 48000, 16000)
    assert y.shape == shape and sr == 16000


def test_messages():
    x = np.zeros(100, np.float32)
    with pytest.raises(RuntimeError, match=r"^orvane: unknown res_type 'SOXR_HQ' \(soxr_qq\|lq\|mq\|hq\|vhq\)$"):
        _audio.resample(x, 48000, 16000, "SOXR_HQ")
    with pytest.raises(RuntimeError, match=r"^orvane/soxr: "):
        _audio.resample(x, 48000, 0)
    with pytest.raises(TypeError):
        _audio.resample(x, 48000.0, 16000)


def test_floating_point_mode_is_restored():
    tiny = np.array([1e-39], np.float32)  # a float32 denormal
    _audio.resample(tones(np.arange(60000) / 44100).astype(np.float32), 44100, 22050)
    assert (tiny * np.float32(0.5))[0] != 0.0
