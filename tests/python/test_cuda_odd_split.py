"""Odd real rows and STFT/mel frames whose decimated subsequences share the
half-length transforms (a decimation radix of 3, 5, 7, 11 or 13; sub-lengths
with straight and direct passes): every row and frame agrees with `_cpu`
on its own, silent ones exactly 0, a NaN row or frame NaN alone, bin 0
exactly real."""
import pathlib

import numpy as np
import pytest

from batch_items import cplx_of, make_items
from cuda_helpers import kernel_name, on_device, standin_only, texts_for_the_gate

cu = pytest.importorskip("orvane._cuda")
import orvane._cpu as cpu  # noqa: E402

# n: 3 * 171 (171 = 9 * 19), 5 * 65, 7 * 143, 11 * 13, 13 * 13, 3 * 67 (a
# direct pass of 67); lengths with a register schedule, which take the split
# too: 5 * 9, 5 * 75, 5 * 135, 5 * 17; 9 (m = 3, the register kernel's).
LENGTHS = [513, 325, 1001, 143, 169, 201, 45, 375, 675, 85, 9]
DTYPES = [np.float64, np.float32]
KINDS = ("loud", "silent", "nan", "loud", "tiny", "silent")


def close(got, want, dtype, what):
    """NaN where `want` has NaN, exact zeros where it is all zero, else within
    a few units of the row's own largest value."""
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want), err_msg=what)
    fin = np.isfinite(want)
    g, w = got[fin], want[fin]
    if np.iscomplexobj(w):
        g, w = g.view(g.real.dtype), w.view(w.real.dtype)
    if not w.any():
        np.testing.assert_array_equal(g, 0, err_msg=what)
    elif w.size:
        rel = 1e-10 if np.dtype(dtype) == np.float64 else 1e-5
        np.testing.assert_allclose(g, w, rtol=0, atol=rel * np.abs(w).max(), err_msg=what)


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("dtype", DTYPES, ids=["f64", "f32"])
def test_real_rows(n, dtype):
    x = make_items((n,), dtype, n, KINDS)
    B = x.shape[0]
    prec = 2 if dtype == np.float64 else 1
    got = on_device(lambda xp, op: cu.real_fft_raw(xp, op, B, n, False, prec, 0, 0), [x], (B, n // 2 + 1),
                    np.dtype(cplx_of(dtype)))
    want = np.fft.rfft(x.astype(np.float64), axis=1)
    for i in range(B):
        close(got[i], want[i], dtype, f"row {i}")
    assert np.all(got[np.isfinite(got[:, 0]), 0].imag == 0)


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("dtype", DTYPES, ids=["f64", "f32"])
def test_real_rows_inverse(n, dtype):
    """Half spectra back to real rows: bin 0's imaginary part is ignored."""
    X = make_items((n // 2 + 1,), cplx_of(dtype), 2 * n, KINDS)
    B = X.shape[0]
    prec = 2 if dtype == np.float64 else 1
    got = on_device(lambda xp, op: cu.real_fft_raw(xp, op, B, n, True, prec, 0, 0), [X], (B, n), np.dtype(dtype))
    Xr = X.astype(np.complex128)
    Xr[:, 0] = Xr[:, 0].real
    want = np.fft.irfft(Xr, n=n, axis=1)
    for i in range(B):
        close(got[i], want[i], dtype, f"row {i}")


def signal(n, dtype):
    """Loud, silent, NaN-holding and tiny stretches, each several frames long."""
    parts = make_items((3 * n,), dtype, n + 1, KINDS)
    return parts.reshape(1, -1)


def window(n, dtype):
    """A window as a table, raised off zero: the frames' own values, whatever
    a computed window's rounding, or a tiny overlap-add envelope, gives near
    its ends."""
    return (0.1 + 0.9 * np.hanning(n + 2)[1:-1]).astype(dtype)


@pytest.mark.parametrize("n", LENGTHS[:-1])
@pytest.mark.parametrize("dtype", DTYPES, ids=["f64", "f32"])
@pytest.mark.parametrize("mode", ["complex", "power"])
def test_stft_frames(n, dtype, mode):
    y, win = signal(n, dtype), window(n, dtype)
    hop = n // 4
    got = cu.stft_run(y, win, n, hop, False, mode, eps=0.0)
    want = cpu.stft_run(y, win, n, hop, False, mode, eps=0.0)
    assert got.shape == want.shape
    for f in range(want.shape[-1]):
        close(got[..., f], want[..., f], dtype, f"frame {f}")


@pytest.mark.parametrize("n", [513, 325, 1001])
@pytest.mark.parametrize("dtype", DTYPES, ids=["f64", "f32"])
def test_mel_frames(n, dtype):
    y, win = signal(n, dtype), window(n, dtype)
    fb = np.abs(np.random.default_rng(n).standard_normal((6, n // 2 + 1))).astype(dtype)
    got = cu.mel_run(y, win, fb, n, n // 4, False, 2.0, "power")
    want = cpu.mel_run(y, win, fb, n, n // 4, False, 2.0, "power")
    assert got.shape == want.shape
    for f in range(want.shape[-1]):
        close(got[..., f], want[..., f], dtype, f"frame {f}")


@pytest.mark.parametrize("n", [513, 325, 1001, 143, 169, 201])
@pytest.mark.parametrize("dtype", DTYPES, ids=["f64", "f32"])
def test_istft_frames(n, dtype):
    """Overlap-added frames of a spectrum with a NaN frame and silent ones:
    the samples only silent frames cover are exactly 0, only the NaN frame's
    samples NaN."""
    y, win = signal(n, dtype), window(n, dtype)
    y[np.isnan(y)] = 0
    hop = n // 4
    Z = np.ascontiguousarray(cpu.stft_run(y, win, n, hop, False, "complex").transpose(0, 2, 1))
    Z[:, 3] = np.nan
    got = cu.istft_run(Z, win, n, hop, False, -1)
    want = cpu.istft_run(Z, win, n, hop, False, length=got.shape[1])
    assert got.shape == want.shape
    close(got, want, dtype, "samples")
    # Samples that only silent frames cover.
    loud = np.zeros(got.shape[1] + n, bool)
    for f in np.nonzero(np.abs(Z[0]).max(axis=1) != 0)[0]:
        loud[f * hop:f * hop + n] = True
    quiet = ~loud[:got.shape[1]]
    assert quiet.sum() > n and np.all(got[0, quiet] == 0)


# Every kernel text the tables above run, written in a child process by the
# stand-in (CUDASIM_SOURCE_DIR), compiles with the real NVRTC for every gate
# architecture.
CHILD = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import test_cuda_odd_split as t
for dtype in t.DTYPES:
    for n in t.LENGTHS:
        t.test_real_rows(n, dtype)
        t.test_real_rows_inverse(n, dtype)
    for n in t.LENGTHS[:-1]:
        for mode in ("complex", "power"):
            t.test_stft_frames(n, dtype, mode)
    for n in (513, 325, 1001):
        t.test_mel_frames(n, dtype)
    for n in (513, 325, 1001, 143, 169, 201):
        t.test_istft_frames(n, dtype)
print("ok")
"""


@standin_only
def test_every_split_text_passes_the_gate(tmp_path):
    gate, texts = texts_for_the_gate(CHILD.format(tests=str(pathlib.Path(__file__).parent)), tmp_path)
    split = [t for t in texts if "#define RSP(i) ((i) + ((i) >> 4))" in t and "#undef RSP" in t]
    names = {kernel_name(t) for t in split}
    assert names == {"orvane_rfft", "orvane_irfft", "orvane_stft", "orvane_mel", "istft_frames"}, names
    for t in split:
        assert gate.compile(t) == "", t[:400]
