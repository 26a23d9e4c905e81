"""Odd real rows of the Bluestein route (lengths with a prime factor too
large for a radix schedule) through `_cuda.real_fft_raw`, against numpy:
forward and inverse in double and single precision, each row on its own (a
silent row stays exactly 0, a NaN row is NaN alone) whether the row fits one
block's shared memory or runs on the global path."""
import numpy as np
import pytest

from cuda_helpers import download, hooks, real_fft_tol, real_rows, real_spectrum, upload

_cuda = pytest.importorskip("orvane._cuda")

SINGLE, DOUBLE = 1, 2
# 401, 1019, 4001 prime; 3027 = 3 * 1009.
LENGTHS = [401, 1019, 3 * 1009, 4001]


def _run(data, n, prec, inverse):
    hooks.ensure_context(0)
    rt = np.float64 if prec == DOUBLE else np.float32
    B, nb = data.shape[0], n // 2 + 1
    if inverse:
        xin = np.empty((B, nb, 2), rt)
        xin[..., 0], xin[..., 1] = data.real, data.imag
        count = B * n
    else:
        xin = data.astype(rt)
        count = B * nb * 2
    xp = upload(xin)
    op = hooks.raw_alloc(count * np.dtype(rt).itemsize)
    try:
        _cuda.real_fft_raw(xp, op, B, n, inverse, prec, 0, 0)
        hooks.synchronize()
        got = download(op, count, rt).astype(np.float64)
    finally:
        hooks.raw_free(xp)
        hooks.raw_free(op)
    return got.reshape(B, n) if inverse else (got[0::2] + 1j * got[1::2]).reshape(B, nb)


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("prec", [DOUBLE, SINGLE])
def test_forward_rows_apart_equal_numpy(n, prec):
    # Rows: loud, silent, NaN at one sample, loud again: the silent row's
    # bins are exactly 0 and only the NaN row holds NaN.
    x = 100 * real_rows((4, n), False, n)
    x[1] = 0
    x[2, n // 3] = np.nan
    got = _run(x, n, prec, False)
    ok = [0, 1, 3]
    want = np.fft.rfft(x[ok], axis=1)
    assert np.max(np.abs(got[ok] - want)) <= real_fft_tol(prec, prec, n) * np.max(np.abs(want))
    assert np.all(got[1] == 0)
    assert np.all(np.isnan(got[2]))


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("prec", [DOUBLE, SINGLE])
def test_inverse_rows_apart_equal_numpy(n, prec):
    X = real_spectrum(4, n, False, 7 * n)  # DC carries an imaginary part to be ignored
    X[1] = 0
    X[2, n // 5] = np.nan
    got = _run(X, n, prec, True)
    ok = [0, 1, 3]
    want = np.fft.irfft(X[ok], n=n, axis=1)
    assert np.max(np.abs(got[ok] - want)) <= 2 * real_fft_tol(prec, prec, n) * np.max(np.abs(want))
    assert np.all(got[1] == 0)
    assert np.all(np.isnan(got[2]))
