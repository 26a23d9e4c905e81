"""cpu_fft, cpu_rfft, cpu_irfft against numpy.fft, and the binding rules."""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import orvane._cpu as cpu
from spectral_ref import rel_err

# Powers of two, 7-smooth row-engine lengths, lengths below 16 or not a
# multiple of 4, primes and large prime factors (Bluestein), tiny lengths.
LENGTHS = [1, 2, 3, 4, 5, 8, 12, 15, 16, 18, 20, 24, 28, 31, 32, 36, 37, 41, 44, 48,
           64, 82, 94, 96, 100, 108, 180, 256, 360, 1000, 1009, 2016, 2018, 3528, 4036,
           4096, 7919, 8192, 65536, 65537, 2**20]
PRECISION = {np.complex128: 1e-15, np.complex64: 1e-7}


def bound(dtype, n):
    return 4 * PRECISION[dtype] * max(1.0, np.log2(n))


def rows_for(n):
    return 1 if n >= 2**16 else 3


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
def test_fft_matches_numpy(n, dtype):
    rng = np.random.default_rng(n)
    b = rows_for(n)
    x = (rng.standard_normal((b, n)) + 1j * rng.standard_normal((b, n))).astype(dtype)
    x64 = x.astype(np.complex128)
    for inverse, ref in ((False, np.fft.fft(x64, axis=1)), (True, np.fft.ifft(x64, axis=1))):
        y = cpu.cpu_fft(x, inverse)
        assert y.dtype == dtype and y.shape == x.shape
        assert rel_err(y, ref) < bound(dtype, n), (n, inverse)
        # In place: out is the input array itself.
        z = x.copy()
        assert cpu.cpu_fft(z, inverse, out=z) is z
        np.testing.assert_array_equal(z, y)


def off_boundary(shape, dtype):
    """An empty C-contiguous array whose data starts 16 bytes past a 32-byte
    boundary, as numpy's own large arrays do."""
    size = int(np.prod(shape))
    item = np.dtype(dtype).itemsize
    buf = np.empty(size + 64 // item, dtype)
    skip = (16 - buf.ctypes.data % 32) % 32 // item
    out = buf[skip : skip + size].reshape(shape)
    assert out.ctypes.data % 32 == 16
    return out


# Rows whose last sweep has runs of 16 column vectors and more (a shifted
# last step for such outputs), rows of two sweeps whose last one has runs of
# 16 columns (512 and 1024: a rotated row) and a few shorter ones; the last
# 1-row cases are shared out over the pool.  Nothing is written around the
# output.
@pytest.mark.parametrize("n,rows", [(n, 3) for n in (256, 512, 640, 720, 960, 1000, 1024, 2000,
                                                      2048, 3000, 4096, 8192, 16384)]
                         + [(32768, 1), (65536, 1)])
@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
def test_fft_output_off_a_vector_boundary_gets_the_same_bits(n, rows, dtype):
    rng = np.random.default_rng(n + 7)
    x = (rng.standard_normal((rows, n)) + 1j * rng.standard_normal((rows, n))).astype(dtype)
    for inverse in (False, True):
        want = cpu.cpu_fft(x, inverse)
        assert want.ctypes.data % 32 == 0
        out = off_boundary(x.shape, dtype)
        buf = out.base
        buf[:] = 7
        assert cpu.cpu_fft(x, inverse, out=out) is out
        assert out.tobytes() == want.tobytes(), (n, inverse)
        lo = (out.ctypes.data - buf.ctypes.data) // buf.itemsize
        assert np.all(buf[:lo] == 7) and np.all(buf[lo + out.size :] == 7), (n, inverse)


@pytest.mark.parametrize("nt", ["1", "0"])
def test_short_rows_into_outputs_off_a_line_get_the_same_bits(nt):
    # Streamed, double rows of 18 points and more whose output starts off a
    # line go through the staging blocks; shorter ones and float rows stream
    # from the kernels.
    code = (
        "import numpy as np, orvane._cpu as c\n"
        "r = np.random.default_rng(4)\n"
        "for n, dt in ((12, np.complex128), (22, np.complex128), (34, np.complex128),\n"
        "              (60, np.complex128), (20, np.complex64)):\n"
        "    x = (r.standard_normal((37, n)) + 1j * r.standard_normal((37, n))).astype(dt)\n"
        "    buf = np.empty(x.size + 8, dt)\n"
        "    k = (16 - buf.ctypes.data % 64) % 64 // buf.itemsize\n"
        "    o = buf[k : k + x.size].reshape(x.shape)\n"
        "    assert o.ctypes.data % 64 == 16\n"
        "    for inv in (False, True):\n"
        "        c.cpu_fft(x, inv, out=o)\n"
        "        assert o.tobytes() == c.cpu_fft(x, inv).tobytes(), (n, inv)\n"
    )
    env = dict(os.environ, ORVANE_NT=nt)
    subprocess.run([sys.executable, "-c", code], env=env, check=True)


@pytest.mark.parametrize("n", LENGTHS)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_rfft_irfft_match_numpy(n, dtype):
    rng = np.random.default_rng(n + 1)
    b = rows_for(n) + (n < 2**16)  # odd and even row counts
    x = rng.standard_normal((b, n)).astype(dtype)
    cdt = np.complex128 if dtype == np.float64 else np.complex64
    X = cpu.cpu_rfft(x)
    ref = np.fft.rfft(x.astype(np.float64), axis=1)
    assert X.dtype == cdt and X.shape == (b, n // 2 + 1)
    assert rel_err(X, ref) < bound(cdt, n)
    assert np.all(X[:, 0].imag == 0)
    if n % 2 == 0:
        assert np.all(X[:, -1].imag == 0)
    back = cpu.cpu_irfft(X, n)
    assert back.dtype == dtype and back.shape == (b, n)
    assert rel_err(back, x.astype(np.float64)) < bound(cdt, n)
    ref_inv = np.fft.irfft(ref, n, axis=1)
    assert rel_err(cpu.cpu_irfft(ref.astype(cdt), n), ref_inv) < bound(cdt, n)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_even_short_rows_match_numpy_both_ways(dtype):
    # Every even length up to 128: the register kernels of the short rows
    # split and merge bins k and n/2 - k together, with a middle bin where
    # n/2 is even; five rows leave a partial group of rows.
    cdt = np.complex128 if dtype == np.float64 else np.complex64
    rng = np.random.default_rng(11)
    bad = []
    for n in range(2, 130, 2):
        x = rng.standard_normal((5, n)).astype(dtype)
        ref = np.fft.rfft(x.astype(np.float64), axis=1)
        X = cpu.cpu_rfft(x)
        if rel_err(X, ref) >= bound(cdt, n):
            bad.append(("rfft", n, rel_err(X, ref)))
        spec = ref + 1j * rng.standard_normal(ref.shape)  # not the spectrum of a real row
        want = np.fft.irfft(spec, n, axis=1)
        back = cpu.cpu_irfft(spec.astype(cdt), n)
        if rel_err(back, want) >= bound(cdt, n):
            bad.append(("irfft", n, rel_err(back, want)))
    assert not bad


@pytest.mark.parametrize("n", [1, 2, 3, 16, 30, 31, 32, 40, 41, 44, 94, 1009, 1024])
def test_irfft_ignores_edge_imaginary_parts(n):
    rng = np.random.default_rng(5)
    X = rng.standard_normal((5, n // 2 + 1)) + 1j * rng.standard_normal((5, n // 2 + 1))
    clean = X.copy()
    clean[:, 0] = clean[:, 0].real
    if n % 2 == 0:
        clean[:, -1] = clean[:, -1].real
    np.testing.assert_array_equal(cpu.cpu_irfft(X, n), cpu.cpu_irfft(clean, n))
    np.testing.assert_allclose(cpu.cpu_irfft(X, n), np.fft.irfft(clean, n, axis=1), atol=1e-13)


@pytest.mark.parametrize("n", [16, 41, 1000])
def test_zero_rows_and_single_row(n):
    e = cpu.cpu_fft(np.zeros((0, n), np.complex128), False)
    assert e.shape == (0, n)
    assert cpu.cpu_rfft(np.zeros((0, n))).shape == (0, n // 2 + 1)
    assert cpu.cpu_irfft(np.zeros((0, n // 2 + 1), np.complex128), n).shape == (0, n)
    x = np.arange(n, dtype=np.float64)[None, :]
    np.testing.assert_allclose(cpu.cpu_rfft(x), np.fft.rfft(x), atol=1e-10)


def test_zero_length():
    assert cpu.cpu_fft(np.zeros((3, 0), np.complex128), True).shape == (3, 0)
    assert cpu.cpu_irfft(np.zeros((3, 1), np.complex128), 0).shape == (3, 0)
    with pytest.raises(ValueError, match="rfft: n must be at least 1"):
        cpu.cpu_rfft(np.zeros((3, 0)))


def test_two_threads_get_the_same_bits():
    rng = np.random.default_rng(9)
    xs = [rng.standard_normal((64, n)) + 1j * rng.standard_normal((64, n)) for n in (1024, 1009)]
    want = [cpu.cpu_fft(x, False) for x in xs]
    got = [None, None]

    def work(i):
        for _ in range(20):
            got[i] = cpu.cpu_fft(xs[i], False)
            assert np.array_equal(got[i], want[i])

    ts = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)


def test_thread_count_and_store_kind_do_not_change_results():
    code = (
        "import numpy as np, orvane._cpu as c, sys\n"
        "r = np.random.default_rng(3)\n"
        "x = r.standard_normal((40, 2048)) + 1j * r.standard_normal((40, 2048))\n"
        "y = r.standard_normal((41, 1009))\n"
        # long rows that come alone share each pass out over the pool
        "z = r.standard_normal((2, 1 << 17)) + 1j * r.standard_normal((2, 1 << 17))\n"
        "w = r.standard_normal((1, 1 << 18))\n"
        # on one thread, lone real rows in pieces split them in place in
        # their output (32 pieces of 16384; 25 cut pieces of 20000)
        "t = r.standard_normal((1, 1 << 20))\n"
        "s = r.standard_normal((1, 10**6))\n"
        "v = r.standard_normal((3, 65537))\n"
        # batches of even real rows go row by row through the complex half
        "u = r.standard_normal((9, 8192))\n"
        "sys.stdout.buffer.write(c.cpu_fft(x, False).tobytes() + c.cpu_rfft(y).tobytes()"
        " + c.cpu_irfft(c.cpu_rfft(y), 1009).tobytes() + c.cpu_fft(z, True).tobytes()"
        " + c.cpu_rfft(w).tobytes() + c.cpu_irfft(c.cpu_rfft(w), 1 << 18).tobytes()"
        " + c.cpu_fft(z[:, :65537], False).tobytes() + c.cpu_rfft(v).tobytes()"
        " + c.cpu_irfft(c.cpu_rfft(v), 65537).tobytes() + c.cpu_rfft(u).tobytes()"
        " + c.cpu_irfft(c.cpu_rfft(u), 8192).tobytes()"
        " + c.cpu_rfft(t).tobytes() + c.cpu_rfft(s).tobytes())\n"
    )
    outs = []
    settings = [{"ORVANE_CPU_THREADS": t} for t in ("1", "3", "junk", "-5", "100000")]
    # Non-temporal stores change only how results are written.
    settings += [{"ORVANE_NT": v} for v in ("1", "", "0")]
    for extra in settings:
        env = dict(os.environ, **extra)
        outs.append(subprocess.run([sys.executable, "-c", code], env=env, check=True,
                                   capture_output=True).stdout)
    assert all(o == outs[0] for o in outs[1:])


def test_large_batches_repeat_their_results_whichever_stores_they_take():
    # On up to four threads, batches with 16 MiB of output or more time their
    # calls and soon try the other store kind: the results stay the same to
    # the bit.
    code = (
        "import numpy as np, orvane._cpu as c\n"
        "r = np.random.default_rng(5)\n"
        "z = lambda s: (r.standard_normal(s) + 1j * r.standard_normal(s)).astype(np.complex64)\n"
        "cases = [(lambda a: c.cpu_fft(a, False), z((2048, 1024))),\n"
        "         (c.cpu_rfft, r.standard_normal((512, 4096))),\n"
        "         (lambda a: c.cpu_irfft(a, 4096), np.fft.rfft(r.standard_normal((512, 4096)))),\n"
        "         (lambda a: c.cpu_fft(a, True), z((87382, 24)))]\n"
        "for f, a in cases:\n"
        "    first = f(a)\n"
        "    for _ in range(11):\n"
        "        assert np.array_equal(f(a), first)\n"
    )
    env = dict(os.environ, ORVANE_CPU_THREADS="2")
    env.pop("ORVANE_NT", None)
    subprocess.run([sys.executable, "-c", code], env=env, check=True)


@pytest.mark.parametrize("mult", ["0", "", "junk", "nan", "inf", "2.5"])
def test_bluestein_multiplier_keeps_results_correct(mult):
    code = (
        "import numpy as np, orvane._cpu as c\n"
        "for n in (1, 2, 12, 16, 41, 96, 1000):\n"
        "    r = np.random.default_rng(n)\n"
        "    x = r.standard_normal((3, n)) + 1j * r.standard_normal((3, n))\n"
        "    assert np.allclose(c.cpu_fft(x, False), np.fft.fft(x), atol=1e-11), n\n"
        "    assert np.allclose(c.cpu_fft(x, True), np.fft.ifft(x), atol=1e-11), n\n"
        "    assert np.allclose(c.cpu_rfft(x.real), np.fft.rfft(x.real), atol=1e-11), n\n"
        "    X = np.fft.rfft(x.real)\n"
        "    assert np.allclose(c.cpu_irfft(X, n), x.real, atol=1e-12), n\n"
    )
    env = dict(os.environ, ORVANE_BLUE_MULT=mult)
    subprocess.run([sys.executable, "-c", code], env=env, check=True)


def test_fork_child_runs_transforms():
    x = np.random.default_rng(1).standard_normal((64, 4096)) + 0j
    want = cpu.cpu_fft(x, False)  # the engine pool exists before the fork
    pid = os.fork()
    if pid == 0:
        ok = np.array_equal(cpu.cpu_fft(x, False), want)
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


# ---- binding rules --------------------------------------------------------

@pytest.mark.filterwarnings("ignore:Casting complex values")
def test_precision_paths():
    x = np.random.default_rng(2).standard_normal((2, 64))
    y = cpu.cpu_fft(x, False)  # real float64 input: single path
    assert y.dtype == np.complex64
    np.testing.assert_allclose(y, np.fft.fft(x), rtol=1e-5, atol=1e-4)
    big = (x + 1j * x).astype(">c16")
    assert cpu.cpu_fft(big, False).dtype == np.complex64
    assert cpu.cpu_rfft(x.astype(np.complex128) + 1j).dtype == np.complex64
    np.testing.assert_allclose(cpu.cpu_rfft(x + 1j), np.fft.rfft(x), rtol=1e-5, atol=1e-4)
    assert cpu.cpu_rfft(x.astype(">f8")).dtype == np.complex64
    assert cpu.cpu_rfft(x).dtype == np.complex128
    assert cpu.cpu_rfft(x.astype(np.int64)).dtype == np.complex64
    X = np.fft.rfft(x)
    assert cpu.cpu_irfft(X, 64).dtype == np.float64
    assert cpu.cpu_irfft(X.astype(np.complex64), 64).dtype == np.float32
    # A non-contiguous view is converted, not misread.
    v = (x + 1j * x)[:, ::2]
    np.testing.assert_allclose(cpu.cpu_fft(v, False), np.fft.fft(v), atol=1e-12)


def test_out_rule():
    rng = np.random.default_rng(4)
    x = rng.standard_normal((3, 32)) + 1j * rng.standard_normal((3, 32))
    ref = np.fft.fft(x)
    o = np.zeros((3, 32), np.complex128)
    assert cpu.cpu_fft(x, False, out=o) is o
    np.testing.assert_allclose(o, ref, atol=1e-12)
    o32 = np.zeros((3, 32), np.complex64)
    r = cpu.cpu_fft(x, False, out=o32)  # safe cast needs a copy: new array
    assert r is not o32 and r.dtype == np.complex128 and not o32.any()
    np.testing.assert_allclose(r, ref, atol=1e-12)
    with pytest.raises(TypeError):
        cpu.cpu_fft(x.astype(np.complex64), False, out=np.zeros((3, 32), np.complex128))
    ro = np.zeros((3, 32), np.complex128)
    ro.flags.writeable = False
    with pytest.raises(ValueError, match="array is not writeable"):
        cpu.cpu_fft(x, False, out=ro)
    assert not ro.any()
    with pytest.raises(ValueError, match="out must hold"):
        cpu.cpu_fft(x, False, out=np.zeros((3, 31), np.complex128))
    # An out that overlaps the input without being it still gets the right rows.
    buf = np.zeros((4, 32), np.complex128)
    buf[:3] = x
    r = cpu.cpu_fft(buf[:3], False, out=buf[1:])
    np.testing.assert_allclose(r, ref, atol=1e-12)


def test_argument_errors():
    with pytest.raises(TypeError):
        cpu.cpu_fft([[1, 2]], False)
    with pytest.raises(ValueError, match=r"fft: x must be \[B, N\] complex"):
        cpu.cpu_fft(np.zeros(8, np.complex128), False)
    with pytest.raises(ValueError, match=r"fft: x must be \[B, N\] complex"):
        cpu.cpu_fft(np.zeros((2, 2, 2), np.complex128), False)
    with pytest.raises(ValueError, match=r"rfft: x must be \[B, n\] real"):
        cpu.cpu_rfft(np.zeros(8))
    with pytest.raises(ValueError, match=r"irfft: X must be \[B, n // 2 \+ 1\] complex"):
        cpu.cpu_irfft(np.zeros((2, 4), np.complex128), 8)
    assert cpu.cpu_irfft(np.zeros((2, 5), np.complex128), 8).shape == (2, 8)
    assert cpu.cpu_irfft(np.zeros((2, 4), np.complex128), 7).shape == (2, 7)
    with pytest.raises(ValueError, match="array dimension must be non-negative"):
        cpu.cpu_irfft(np.zeros((2, 1), np.complex128), -1)


def test_width_above_int_max_refused():
    # A zero-row view with a huge second axis costs no memory.
    huge = np.lib.stride_tricks.as_strided(np.zeros(1, np.complex128), (0, 2**31), (16, 16))
    with pytest.raises(ValueError, match="2\\*\\*31"):
        cpu.cpu_fft(huge, False)
    hr = np.lib.stride_tricks.as_strided(np.zeros(1), (0, 2**31), (8, 8))
    with pytest.raises(ValueError, match="2\\*\\*31"):
        cpu.cpu_rfft(hr)
