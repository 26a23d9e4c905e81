"""Odd real rows of the Bluestein route (lengths with a prime factor too
large for a radix schedule) through `_cuda.real_fft_raw`, against numpy:
forward and inverse in double and single precision, each row on its own (a
silent row stays exactly 0, a NaN row is NaN alone) whether the row fits one
block's shared memory or runs on the global path."""
import pathlib

import numpy as np
import pytest

from cuda_helpers import kernel_name, real_fft_tol, real_rows, real_spectrum, standin_only, texts_for_the_gate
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


# Every kernel text of the global path (its element-wise kernels and the
# four-step FFTs of the smooth lengths it plans), written in a child process
# by the stand-in (CUDASIM_SOURCE_DIR), compiles with the real NVRTC for
# every gate architecture: odd rows of the tables above in each precision, an
# even row of 20014 (its 10007 sample pairs) and half-precision I/O, both
# directions.
CHILD = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import test_cuda_rfft_bluestein_odd as t
from test_cuda_rfft import rfft_gpu
for n, prec in ((4001, t.DOUBLE), (20011, t.SINGLE)):
    t.test_forward_rows_apart_equal_numpy(n, prec)
    t.test_inverse_rows_apart_equal_numpy(n, prec)
for n, prec in ((20014, t.DOUBLE), (20014, 0), (401, 0)):
    x = np.random.default_rng(n).standard_normal((2, n))
    rfft_gpu(rfft_gpu(x, n, prec, False), n, prec, True)
print("ok")
"""


@standin_only
def test_every_global_path_text_passes_the_gate(tmp_path):
    gate, texts = texts_for_the_gate(CHILD.format(tests=str(pathlib.Path(__file__).parent)), tmp_path)
    names = {kernel_name(t) for t in texts}
    assert {"orvane_bgpre", "orvane_bgmul", "orvane_bgpost", "orvane_fft"} <= names, names
    for t in texts:
        assert gate.compile(t) == "", t[:400]
