"""The README's usage example runs as written, and what its comments say
about layouts and conventions holds."""
import pathlib
import re

import numpy as np
import pytest
import scipy.io.wavfile

import orvane._audio as audio
import spectral_ref as ref

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
SR = 22050


def readme_example():
    blocks = re.findall(r"^```python\n(.*?)^```", README.read_text(), re.S | re.M)
    assert blocks, "README.md has no python example"
    return blocks[0]


def run_example(folder, x):
    """Runs the example in `folder` on a WAV file of the (channels, frames)
    samples x."""
    scipy.io.wavfile.write(folder / "input.wav", SR, x.T.astype(np.float32))
    ns = {"__name__": "readme_example"}
    with pytest.MonkeyPatch.context() as mp:
        mp.chdir(folder)
        exec(compile(readme_example(), str(README), "exec"), ns)
    return ns


@pytest.fixture(scope="module")
def ran(tmp_path_factory):
    """Runs the example in an empty folder on a small stereo WAV file whose
    second channel differs from the first."""
    folder = tmp_path_factory.mktemp("readme")
    t = np.arange(SR) / SR
    x = np.stack([0.4 * np.sin(2 * np.pi * 440 * t) * np.exp(-2 * t),
                  0.3 * np.sin(2 * np.pi * 660 * t) + 0.05 * np.cos(2 * np.pi * 3000 * t)])
    return folder, x.astype(np.float32), run_example(folder, x)


def test_decode_and_stft_layouts(ran):
    _, x, ns = ran
    assert ns["sr"] == SR
    np.testing.assert_array_equal(ns["x"], x)  # (channels, frames), float32
    X, n_fft, hop = ns["X"], ns["n_fft"], ns["hop"]
    want = ref.stft(x.astype(np.float64), "hann", n_fft, hop, True, "reflect")
    assert X.shape == want.shape == (2, n_fft // 2 + 1, 1 + SR // hop)
    np.testing.assert_allclose(X, want, rtol=0, atol=2e-5 * np.abs(want).max())
    assert X.transpose(0, 2, 1).flags.c_contiguous


def test_mel_db_is_ten_log10_of_power_plus_eps(ran):
    _, _, ns = ran
    X, fb, mel_db = ns["X"], ns["fb"], ns["mel_db"]
    power = np.abs(X.astype(np.complex128)) ** 2
    want = 10 * np.log10(np.einsum("mk,bkt->bmt", fb, power) + 1e-10)
    assert mel_db.shape == (2, 64, X.shape[2])
    np.testing.assert_allclose(mel_db, want, rtol=0, atol=1e-3)


def test_istft_and_save_round_trip(ran):
    folder, x, ns = ran
    np.testing.assert_allclose(ns["y"], x, rtol=0, atol=1e-5)
    back, sr = audio.load(str(folder / "output.flac"))
    assert sr == SR and back.shape == x.shape
    np.testing.assert_allclose(back, x, rtol=0, atol=1e-4)  # 16-bit FLAC


def test_runs_on_a_mono_recording(tmp_path):
    """A file of one channel (which load returns as one dimension) goes
    through the same example: one row of spectra, mel bands and samples."""
    t = np.arange(SR) / SR
    x = (0.4 * np.sin(2 * np.pi * 440 * t) * np.exp(-2 * t))[None].astype(np.float32)
    ns = run_example(tmp_path, x)
    np.testing.assert_array_equal(ns["x"], x)
    assert ns["X"].shape[0] == ns["mel_db"].shape[0] == 1
    np.testing.assert_allclose(ns["y"], x, rtol=0, atol=1e-5)
    back, sr = audio.load(str(tmp_path / "output.flac"))
    assert sr == SR and back.shape == x.shape[1:]
    np.testing.assert_allclose(back, x[0], rtol=0, atol=1e-4)
