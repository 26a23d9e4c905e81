"""cpu_rfft and cpu_irfft of odd lengths transform real rows as real data:
split lengths through pairs of a row's decimated subsequences (the joining
radix 3, 5, 7, 9, 25 or a folded prime; Rader and several levels below it),
prime and large-prime lengths through the pruned Bluestein convolution.
Against numpy, each row against itself alone, and across thread counts."""
import numpy as np
import pytest

import orvane._cpu as cpu
from spectral_ref import rel_err

# Split lengths (the joining radix, then what lies below it), odd Bluestein
# lengths, and odd lengths that take neither.
LENGTHS = [
    9, 21, 45, 75, 99, 143, 175,  # one level: 3, 7, 5, 11, 13, 25 joins
    1001, 1025, 2025, 4095, 15015,  # 7 over 11*13, 41 over 25, 25 over 81, ...
    2187, 3125, 2401, 3 * 53, 11 * 13 * 17, 3 * 5 * 47,  # lone chains, Rader below, 17, 47
    101, 1009, 4001, 3 * 1009, 65537,  # Bluestein
    37, 53 * 59,  # tile route as complex rows
]
EPS = {np.float64: 1.1e-16, np.float32: 6e-8}


def bound(dtype, n):
    return 4 * EPS[dtype] * max(1.0, np.log2(n))


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_odd_lengths_match_numpy_both_ways(dtype):
    cdt = np.complex128 if dtype == np.float64 else np.complex64
    bad = []
    for n in LENGTHS:
        rng = np.random.default_rng(n)
        rows = 1 if n > 60000 else 11  # a partial group of lanes
        x = rng.standard_normal((rows, n)).astype(dtype)
        X = cpu.cpu_rfft(x)
        ref = np.fft.rfft(x.astype(np.float64), axis=1)
        if X.shape != ref.shape or rel_err(X, ref) >= bound(dtype, n):
            bad.append(("rfft", n, rel_err(X, ref)))
        if not np.all(X[:, 0].imag == 0):
            bad.append(("bin 0 imaginary", n))
        spec = ref + 1j * rng.standard_normal(ref.shape) * np.eye(1, ref.shape[1])  # bin 0 junk
        back = cpu.cpu_irfft(spec.astype(cdt), n)
        want = np.fft.irfft(ref, n, axis=1)
        if back.shape != want.shape or rel_err(back, want) >= bound(dtype, n):
            bad.append(("irfft", n, rel_err(back, want)))
    assert not bad


def mixed_rows(n, dtype, rng):
    """Loud, silent, NaN, +inf, denormal and tiny rows side by side."""
    tiny = np.finfo(dtype).tiny
    rows = [rng.standard_normal(n) * 1e3, np.zeros(n), rng.standard_normal(n),
            rng.standard_normal(n), np.full(n, tiny / 4), rng.standard_normal(n) * 1e-9,
            rng.standard_normal(n) * 1e3]
    rows[2][n // 3] = np.nan
    rows[3][n // 2] = np.inf
    return np.stack(rows).astype(dtype)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_each_row_gives_what_it_gives_alone(dtype):
    cdt = np.complex128 if dtype == np.float64 else np.complex64
    bad = []
    for n in [45, 1001, 1025, 2187, 3 * 53, 101, 1009, 3 * 1009]:
        rng = np.random.default_rng(7 * n)
        x = mixed_rows(n, dtype, rng)
        X = cpu.cpu_rfft(x)
        spec = np.fft.rfft(np.where(np.isfinite(x), x, 0).astype(np.float64), axis=1).astype(cdt)
        spec[2, 5] = np.nan
        back = cpu.cpu_irfft(spec, n)
        for i in range(len(x)):
            if not np.array_equal(X[i], cpu.cpu_rfft(x[i:i + 1])[0], equal_nan=True):
                bad.append(("rfft", n, i))
            if not np.array_equal(back[i], cpu.cpu_irfft(spec[i:i + 1], n)[0], equal_nan=True):
                bad.append(("irfft", n, i))
        if np.any(X[1] != 0) or np.any(back[1] != 0):
            bad.append(("silent row not silent", n))
        finite = [0, 1, 4, 5, 6]
        if not np.all(np.isfinite(X[finite])) or not np.all(np.isfinite(back[[0, 1, 3, 4, 5, 6]])):
            bad.append(("a non-finite value reached another row", n))
        # The denormal row's spectrum is the exact sum in bin 0.
        if X[4, 0].real == 0:
            bad.append(("denormal row flushed", n))
    assert not bad


@pytest.mark.parametrize("n,rows", [(15015 * 3, 1), (2025, 9), (65537, 1), (1009, 40)])
def test_thread_counts_give_the_same_bits(n, rows):
    rng = np.random.default_rng(n)
    x = rng.standard_normal((rows, n))
    X = np.fft.rfft(x, axis=1)
    old = cpu.get_num_threads()
    try:
        cpu.set_num_threads(1)
        one = cpu.cpu_rfft(x), cpu.cpu_irfft(X, n)
        cpu.set_num_threads(4)
        four = cpu.cpu_rfft(x), cpu.cpu_irfft(X, n)
    finally:
        cpu.set_num_threads(old)
    np.testing.assert_array_equal(one[0], four[0])
    np.testing.assert_array_equal(one[1], four[1])
    assert rel_err(one[0], X) < bound(np.float64, n)


# Odd Bluestein lengths by the shape of their convolution of M points: the
# forward transform's last step joined with the inverse's first pass (M =
# 1280, 1792: last passes of 5 and 7), the chirp and filter in the first and
# last passes only (first passes of 4, 8 and 16, last of 3, 5 and 7, four and
# five steps), and plans that keep the separate sweeps (M = 2304, 160).
BLUESTEIN_SHAPES = [843, 1177, 685, 721, 937, 1087, 1123, 1401, 1685, 1513, 101]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_bluestein_shapes_match_numpy_and_keep_rows_apart(dtype):
    cdt = np.complex128 if dtype == np.float64 else np.complex64
    bad = []
    for n in BLUESTEIN_SHAPES:
        rng = np.random.default_rng(3 * n)
        x = mixed_rows(n, dtype, rng)
        clean = np.where(np.isfinite(x), x, 0)
        X = cpu.cpu_rfft(x)
        ref = np.fft.rfft(clean.astype(np.float64), axis=1)
        spec = ref.astype(cdt)
        spec[:, 0] += 1j * rng.standard_normal(len(x))  # bin 0's imaginary part is ignored
        back = cpu.cpu_irfft(spec, n)
        want = np.fft.irfft(ref, n, axis=1)
        for i in [0, 2, 5]:
            scale = np.max(np.abs(ref[i]))
            if np.max(np.abs(cpu.cpu_rfft(clean[i:i + 1])[0] - ref[i])) >= bound(dtype, n) * scale:
                bad.append(("rfft", n, i))
            if np.max(np.abs(back[i] - want[i])) >= bound(dtype, n) * np.max(np.abs(clean[i])):
                bad.append(("irfft", n, i))
        for i in range(len(x)):
            if not np.array_equal(X[i], cpu.cpu_rfft(x[i:i + 1])[0], equal_nan=True):
                bad.append(("rfft row alone", n, i))
            if not np.array_equal(back[i], cpu.cpu_irfft(spec[i:i + 1], n)[0], equal_nan=True):
                bad.append(("irfft row alone", n, i))
        if not np.all(X[:, 0].imag == 0) or np.any(X[1] != 0) or np.any(back[1] != 0):
            bad.append(("bin 0 or the silent row", n))
    assert not bad
