"""Odd real rows of the Bluestein route (lengths with a prime factor too
large for a radix schedule) through `_cuda.real_fft_raw`, against numpy:
forward and inverse in double and single precision, each row on its own (a
silent row stays exactly 0, a NaN row is NaN alone) whether the row fits one
block's shared memory or runs on the global path."""
import numpy as np
import pytest

from cuda_helpers import real_fft_tol, real_rows, real_spectrum
from test_cuda_rfft import rfft_gpu as _run

_cuda = pytest.importorskip("orvane._cuda")

SINGLE, DOUBLE = 1, 2
# 401, 1019, 4001, 20011 prime; 3027 = 3 * 1009. 4001 in double and 20011
# run on the global path.
LENGTHS = [401, 1019, 3 * 1009, 4001, 20011]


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
