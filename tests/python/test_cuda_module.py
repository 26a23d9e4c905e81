"""The _cuda module: import, registration, the version and availability
queries, and the host FFT runs on the CPU engine."""
import numpy as np
import pytest

from cuda_helpers import ok, run_py, standin_only

_cuda = pytest.importorskip("orvane._cuda")

# The module's functions in registration order; the ones not built yet are
# simply absent.
TABLE = [
    "abi_version", "available", "nvrtc_available", "nvrtc_version", "cuda_build_version",
    "fft_run", "fft_raw", "real_fft_raw", "real_fft_odd_ok", "real_fft_bluestein_ok",
    "cpu_fft", "cpu_rfft", "cpu_irfft", "drain_pool", "stft_run", "istft_run", "mel_run",
    "stft_raw", "istft_raw", "mel_raw", "cepstra_raw", "cqt_raw", "chroma_raw", "cepstra_run",
    "cqt_run", "chroma_run", "conv_raw", "conv_run", "conv_cplx_raw", "conv_cplx_run",
    "cqt_adjoint_raw", "cepstra_adjoint_raw", "chroma_adjoint_raw", "conv_bwd_raw",
    "stft_adjoint_raw", "stft_adjoint_mode_raw", "mel_adjoint_raw", "istft_adjoint_raw",
]


def test_module_definition():
    assert _cuda.__doc__ == "orvane CUDA runtime for numpy arrays (driver API + NVRTC)"
    names = [n for n in vars(_cuda) if not n.startswith("_") and n not in ("STFTPlan", "FFTPlan")]
    assert set(names) <= set(TABLE)
    assert names == [n for n in TABLE if n in names]
    for n in ("abi_version", "available", "nvrtc_available", "nvrtc_version", "cuda_build_version",
              "cpu_fft", "cpu_rfft", "cpu_irfft", "drain_pool"):
        assert n in names


def test_queries():
    assert _cuda.abi_version() == 1
    assert _cuda.cuda_build_version() == 12090
    assert _cuda.available() is True
    assert _cuda.nvrtc_available() is True
    major, minor = _cuda.nvrtc_version()
    assert major >= 12 and minor >= 0
    assert _cuda.drain_pool() is None


@standin_only
def test_without_devices_the_queries_still_answer():
    out = ok(run_py("""
        from orvane import _cuda
        print(_cuda.available(), _cuda.abi_version(), _cuda.cuda_build_version(), _cuda.drain_pool())
    """, env={"CUDASIM_DEVICES": "0"}))
    assert out.split("\n")[0] == "False 1 12090 None"


def crandn(rng, shape, dtype):
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(dtype)


def tol(dtype, n):
    return (3e-6 if np.dtype(dtype) in (np.float32, np.complex64) else 1e-12) * max(1, np.log2(max(n, 2)))


@pytest.mark.parametrize("n", [1, 7, 16, 100, 243, 1024])
@pytest.mark.parametrize("dtype", [np.complex64, np.complex128])
@pytest.mark.parametrize("inverse", [False, True])
def test_cpu_fft_matches_numpy(n, dtype, inverse):
    x = crandn(np.random.default_rng(n), (3, n), dtype)
    got = _cuda.cpu_fft(x, inverse)
    ref = np.fft.ifft(x.astype(np.complex128)) if inverse else np.fft.fft(x.astype(np.complex128))
    assert got.dtype == dtype and got.shape == x.shape
    assert np.abs(got - ref).max() <= tol(dtype, n) * max(1.0, np.abs(ref).max())


@pytest.mark.parametrize("n", [1, 2, 9, 64, 250])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_cpu_rfft_and_irfft_match_numpy(n, dtype):
    rng = np.random.default_rng(n)
    x = rng.standard_normal((4, n)).astype(dtype)
    X = _cuda.cpu_rfft(x)
    ref = np.fft.rfft(x.astype(np.float64))
    assert X.shape == (4, n // 2 + 1) and X.dtype == np.result_type(dtype, np.complex64)
    assert np.abs(X - ref).max() <= tol(dtype, n) * max(1.0, np.abs(ref).max())
    y = _cuda.cpu_irfft(X, n)
    assert y.dtype == dtype and y.shape == (4, n)
    np.testing.assert_allclose(y, np.fft.irfft(ref, n), atol=tol(dtype, n) * 4)


def test_precision_follows_numpys_own_dtype():
    x = np.random.default_rng(0).standard_normal((2, 8))
    assert _cuda.cpu_fft(x, False).dtype == np.complex64      # real float64: single precision
    assert _cuda.cpu_rfft(x).dtype == np.complex128
    swapped = crandn(np.random.default_rng(1), (2, 8), np.complex128).astype(">c16")
    assert _cuda.cpu_fft(swapped, False).dtype == np.complex64


def test_cpu_fft_out_rules():
    x = crandn(np.random.default_rng(2), (2, 12), np.complex64)
    ref = np.fft.fft(x.astype(np.complex128))
    out = np.zeros((2, 12), np.complex64)
    r = _cuda.cpu_fft(x, False, out)
    assert r is out and np.abs(out - ref).max() < 1e-4
    fort = np.zeros((2, 12), np.complex64, order="F")
    with pytest.raises(ValueError, match="cpu_fft: out must be C-contiguous"):
        _cuda.cpu_fft(x, False, fort)  # a copy would take the result, never the caller's array
    assert not fort.any()
    ro = np.zeros((2, 12), np.complex64)
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="array is not writeable"):
        _cuda.cpu_fft(x, False, ro)
    assert not ro.any()
    with pytest.raises(ValueError, match="cpu_fft: out must hold"):
        _cuda.cpu_fft(x, False, np.zeros((2, 11), np.complex64))
    with pytest.raises(TypeError):  # numpy refuses complex128 -> complex64 under safe casting
        _cuda.cpu_fft(x, False, np.zeros((2, 12), np.complex128))


@pytest.mark.parametrize("call, msg", [
    (lambda: _cuda.cpu_fft(np.zeros(8, np.complex64), False), r"cpu_fft: x must be \[B, N\] complex"),
    (lambda: _cuda.cpu_fft(np.zeros((1, 2, 8), np.complex64), False), r"cpu_fft: x must be \[B, N\] complex"),
    (lambda: _cuda.cpu_rfft(np.zeros(8)), r"cpu_rfft: x must be \[B, n\] real"),
    (lambda: _cuda.cpu_irfft(np.zeros((2, 5), np.complex64), 10), r"cpu_irfft: X must be \[B, n // 2 \+ 1\] complex"),
    (lambda: _cuda.cpu_irfft(np.zeros(5, np.complex64), 8), r"cpu_irfft: X must be \[B, n // 2 \+ 1\] complex"),
])
def test_shape_messages(call, msg):
    with pytest.raises(ValueError, match=msg):
        call()


@pytest.mark.parametrize("n", [8, 9])
def test_irfft_accepts_both_lengths_of_a_bin_count(n):
    X = np.fft.rfft(np.random.default_rng(n).standard_normal((2, n)))
    assert X.shape == (2, 5)
    np.testing.assert_allclose(_cuda.cpu_irfft(X, n), np.fft.irfft(X, n), atol=1e-12)


def test_empty_batches_give_empty_results():
    assert _cuda.cpu_fft(np.zeros((0, 8), np.complex64), True).shape == (0, 8)
    assert _cuda.cpu_rfft(np.zeros((0, 8))).shape == (0, 5)
    assert _cuda.cpu_irfft(np.zeros((0, 5), np.complex128), 9).shape == (0, 9)
