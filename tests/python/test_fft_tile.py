"""Tile-engine lengths through cpu_fft, cpu_rfft and cpu_irfft against numpy.fft:
small, odd and 25-smooth lengths, primes 11 and 13, Rader and direct prime
factors, with row counts around the tile width in both precisions."""
import os
import subprocess
import sys

import numpy as np
import pytest

import orvane._cpu as cpu

LENGTHS = [1, 2, 8, 12, 15, 18, 22, 26, 34, 44, 82, 141, 289, 360, 1000, 15015,
           20, 24, 30, 50, 60, 75, 100, 143, 147, 225, 625, 2025, 3375, 37, 31]
WIDTH = {np.complex128: 8, np.complex64: 16}
EPS = {np.complex128: 1.1e-16, np.complex64: 6e-8}


def row_counts(width, n):
    many = 3 * width + 5 if n < 5000 else width + 3
    return [1, width - 1, width, width + 1, many]


def rel_err(got, want):
    den = np.linalg.norm(want, axis=-1, keepdims=True)
    return float(np.max(np.linalg.norm(got - want, axis=-1, keepdims=True) / np.maximum(den, 1e-300)))


def bound(dtype, n):
    return 8 * EPS[dtype] * max(1.0, np.log2(n))


@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
@pytest.mark.parametrize("n", LENGTHS)
def test_fft_against_numpy(n, dtype):
    rng = np.random.default_rng(n)
    for rows in row_counts(WIDTH[dtype], n):
        x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(dtype)
        x64 = x.astype(np.complex128)
        for inverse, ref in ((False, np.fft.fft(x64)), (True, np.fft.ifft(x64))):
            # The output lands in a view of a longer buffer: the values after
            # it must survive.
            buf = np.full(rows * n + 16, 7 - 3j, dtype=dtype)
            out = buf[: rows * n].reshape(rows, n)
            y = cpu.cpu_fft(x, inverse, out=out)
            assert y is out
            assert rel_err(y, ref) < bound(dtype, n), (rows, inverse)
            assert np.all(buf[rows * n:] == 7 - 3j), (rows, inverse)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("n", LENGTHS)
def test_rfft_irfft_against_numpy(n, dtype):
    cdt = np.complex128 if dtype == np.float64 else np.complex64
    rng = np.random.default_rng(n + 1)
    for rows in row_counts(WIDTH[cdt], n):
        x = rng.standard_normal((rows, n)).astype(dtype)
        X = cpu.cpu_rfft(x)
        ref = np.fft.rfft(x.astype(np.float64))
        assert X.dtype == cdt and X.shape == (rows, n // 2 + 1)
        assert rel_err(X, ref) < bound(cdt, n), rows
        assert np.all(X[:, 0].imag == 0)
        if n % 2 == 0:
            assert np.all(X[:, -1].imag == 0)
        # Edge-bin imaginary parts are ignored, like numpy does.
        Xn = ref.copy()
        Xn[:, 0] += 2j
        if n % 2 == 0:
            Xn[:, -1] -= 1j
        y = cpu.cpu_irfft(Xn.astype(cdt), n)
        assert y.dtype == dtype and y.shape == (rows, n)
        assert rel_err(y, np.fft.irfft(Xn, n)) < 4 * bound(cdt, n), rows
        assert rel_err(cpu.cpu_irfft(X, n), x.astype(np.float64)) < 4 * bound(cdt, n), rows


def test_impulse_bins_of_irfft():
    # X_k = 1 alone gives (2/n) cos(2 pi j k / n).
    for n in (12, 15, 30, 141):
        k = 2
        X = np.zeros((3, n // 2 + 1), np.complex128)
        X[:, k] = 1
        j = np.arange(n)
        np.testing.assert_allclose(cpu.cpu_irfft(X, n), np.broadcast_to(2 / n * np.cos(2 * np.pi * j * k / n), (3, n)), atol=1e-15)


def test_lanes_of_a_group_are_independent():
    # A row's result does not depend on its neighbours in the tile group.
    rng = np.random.default_rng(5)
    for n in (15, 22, 34, 141):
        x = rng.standard_normal((13, n)) + 1j * rng.standard_normal((13, n))
        whole = cpu.cpu_fft(x, False)
        for r in (0, 7, 12):
            np.testing.assert_array_equal(cpu.cpu_fft(x[r:r + 1], False)[0], whole[r])


SCRIPT = r"""
import sys, hashlib
import numpy as np, orvane._cpu as c
h = hashlib.sha256()
rng = np.random.default_rng(0)
for n, rows in ((12, 200000), (15, 3), (289, 9), (22, 17)):
    for dt in (np.complex128, np.complex64):
        x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(dt)
        h.update(c.cpu_fft(x, False).tobytes())
        h.update(c.cpu_fft(x, True).tobytes())
        h.update(c.cpu_rfft(x.real.copy()).tobytes())
        h.update(c.cpu_irfft(x[:, : n // 2 + 1], n).tobytes())
sys.stdout.write(h.hexdigest())
"""


def test_non_temporal_setting_does_not_change_values():
    # 200000 rows of 12 complex doubles exceed the automatic threshold, so the
    # unset run stores non-temporally there and plainly elsewhere.
    digests = []
    for value in (None, "0", "1", "", "0junk"):
        env = dict(os.environ)
        env.pop("ORVANE_NT", None)
        if value is not None:
            env["ORVANE_NT"] = value
        digests.append(subprocess.run([sys.executable, "-c", SCRIPT], env=env, check=True,
                                      capture_output=True, text=True).stdout)
    assert len(set(digests)) == 1 and len(digests[0]) == 64


@pytest.mark.parametrize("mult", ["nan", "inf", "junk", "", "1e400"])
def test_unusable_bluestein_multiplier_means_default(monkeypatch, mult):
    # 100003 is prime and 100002 has the factor 2381: off Bluestein it would
    # take the O(p^2) butterfly. An unusable multiplier keeps the default.
    monkeypatch.setenv("ORVANE_BLUE_MULT", mult)
    n = 100003
    x = np.random.default_rng(3).standard_normal((1, n)) + 0j
    np.testing.assert_allclose(cpu.cpu_fft(x, False), np.fft.fft(x), rtol=0, atol=1e-9 * np.sqrt(n))
    for m in (37, 82, 141):
        x = np.random.default_rng(m).standard_normal((5, m)) + 0j
        assert rel_err(cpu.cpu_fft(x, False), np.fft.fft(x)) < 1e-14


def at_once(jobs, fn, repeats):
    """fn(job) for every job, each on a thread of its own, all threads at
    once; the results of the last of `repeats` calls."""
    import threading
    got = [None] * len(jobs)

    def work(i):
        for _ in range(repeats):
            got[i] = fn(jobs[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return got


def test_threads_calling_at_once_match_sequential_calls():
    rng = np.random.default_rng(9)
    jobs = [(rng.standard_normal((300, n)) + 1j * rng.standard_normal((300, n))).astype(dt)
            for n in (12, 34, 141, 289) for dt in (np.complex128, np.complex64)]
    want = [cpu.cpu_fft(x, False) for x in jobs]
    for g, w in zip(at_once(jobs, lambda x: cpu.cpu_fft(x, False), 5), want):
        np.testing.assert_array_equal(g, w)


# Hashes cpu_fft (both directions), cpu_rfft and cpu_irfft of random batches
# of the given (rows, n) shapes in both precisions.
DIGEST_SCRIPT = r"""
import sys, hashlib
import numpy as np, orvane._cpu as c
h = hashlib.sha256()
rng = np.random.default_rng(%d)
for rows, n in %r:
    for dt in (np.complex128, np.complex64):
        x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(dt)
        X = c.cpu_rfft(x.real.copy())
        h.update(c.cpu_fft(x, False).tobytes() + c.cpu_fft(x, True).tobytes())
        h.update(X.tobytes() + c.cpu_irfft(X, n).tobytes())
sys.stdout.write(h.hexdigest())
"""


def digests(shapes, seed, envs):
    """The set of digests of DIGEST_SCRIPT run under each of the extra
    environments: one element when none of them changes a bit."""
    script = DIGEST_SCRIPT % (seed, tuple(shapes))
    return {subprocess.run([sys.executable, "-c", script], env=dict(os.environ, **extra),
                           check=True, capture_output=True, text=True).stdout
            for extra in envs}


def test_short_rows_same_bits_for_any_thread_count_and_store_kind():
    # Short rows go a few at a time through whole-row kernels: neither the
    # engine's thread count nor the store kind may change a bit.
    shapes = ((4099, 12), (37, 15), (21, 16), (9, 22), (11, 50), (5, 64), (7, 100), (3, 127))
    envs = ({"ORVANE_CPU_THREADS": "1"}, {"ORVANE_CPU_THREADS": "3"}, {"ORVANE_NT": "1"},
            {"ORVANE_NT": "0"})
    assert len(digests(shapes, 1, envs)) == 1


def test_rows_in_many_parts_same_bits_on_one_thread_and_several():
    # One thread reads the row for the first pass of 64 to 192 parts all at
    # once; several threads take them 32 at a time.
    envs = ({"ORVANE_CPU_THREADS": "1"}, {"ORVANE_CPU_THREADS": "3"})
    assert len(digests(((1, 1 << 19), (1, 3 << 18)), 4, envs)) == 1


# Batches of a few long rows: on several threads their groups run one at a
# time with every phase shared out over the pool. Odd lengths take the pair
# routes of rfft/irfft, even ones the half routes; 5355 has a Rader factor
# (17) and 6345 a direct prime one (47), whose passes do not split: those
# groups run whole.
FEW_LONG = ((1, 15015), (17, 15015), (3, 30030), (2, 13122), (5, 10125), (1, 5355), (1, 6345))


@pytest.mark.parametrize("rows,n", FEW_LONG)
@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
def test_few_long_rows_against_numpy(rows, n, dtype):
    rng = np.random.default_rng(n + rows)
    x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(dtype)
    b = bound(dtype, n)
    assert rel_err(cpu.cpu_fft(x, False), np.fft.fft(x.astype(np.complex128))) < b
    assert rel_err(cpu.cpu_fft(x, True), np.fft.ifft(x.astype(np.complex128))) < b
    r = x.real.copy()
    assert rel_err(cpu.cpu_rfft(r), np.fft.rfft(r.astype(np.float64))) < b
    X = np.fft.rfft(r.astype(np.float64)).astype(dtype)
    assert rel_err(cpu.cpu_irfft(X, n), np.fft.irfft(X.astype(np.complex128), n)) < b


def test_few_long_rows_same_bits_for_any_thread_count_and_store_kind():
    # One thread runs each group whole; two and eight share the phases of a
    # group out over the pool in spans of different lengths. Not a bit may
    # change, whatever the store kind.
    envs = ({"ORVANE_CPU_THREADS": "1"}, {"ORVANE_CPU_THREADS": "2"},
            {"ORVANE_CPU_THREADS": "8"}, {"ORVANE_CPU_THREADS": "8", "ORVANE_NT": "1"})
    assert len(digests(FEW_LONG, 5, envs)) == 1


def test_few_long_rows_from_threads_at_once_match_sequential_calls():
    # Each caller's pooled groups hand their spans to the same pool.
    rng = np.random.default_rng(11)
    jobs = [(rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(dt)
            for rows, n in FEW_LONG[:4] for dt in (np.complex128, np.complex64)]
    both = lambda x: (cpu.cpu_fft(x, False), cpu.cpu_rfft(x.real.copy()))  # noqa: E731
    want = [both(x) for x in jobs]
    for g, w in zip(at_once(jobs, both, 3), want):
        np.testing.assert_array_equal(g[0], w[0])
        np.testing.assert_array_equal(g[1], w[1])
