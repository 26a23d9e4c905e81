"""Windows, DCT rows, framing, decibels, result arrays and argument helpers
of the _cpu runtime, against numpy and scipy."""
import numpy as np
import pytest
import scipy.fft
import scipy.signal

import _cpu_hooks as h

SCIPY_NAMES = {0: "hann", 1: "hamming", 2: "blackman", 3: "blackmanharris",
               4: "nuttall", 5: "bartlett", 6: "boxcar"}


@pytest.mark.parametrize("kind", sorted(SCIPY_NAMES))
@pytest.mark.parametrize("n", [2, 4, 5, 64, 513])
def test_named_windows_match_scipy_periodic(kind, n):
    ref = scipy.signal.get_window(SCIPY_NAMES[kind], n, fftbins=True)
    np.testing.assert_allclose(h.window_kind(kind, n), ref, atol=1e-7)


def test_one_sample_windows_follow_the_formula():
    # scipy special-cases N = 1 to [1.0]; the periodic formulas give these.
    got = [h.window_kind(k, 1)[0] for k in (0, 1, 5, 6)]
    np.testing.assert_allclose(got, [0.0, 0.08, 0.0, 1.0], atol=1e-15)


def test_window_centred_in_frame_and_float_path():
    w = np.array(h.window("hann", 7, 10, True))
    assert w[0] == 0 and np.all(w[8:] == 0)
    np.testing.assert_allclose(w[1:8], scipy.signal.get_window("hann", 7, fftbins=True))
    wf = np.array(h.window("hann", 7, 10, False), dtype=np.float32)
    np.testing.assert_allclose(wf, w, rtol=1e-7, atol=1e-7)


def test_window_arguments():
    np.testing.assert_array_equal(h.window("rect", 8, 8, True), h.window("boxcar", 8, 8, True))
    np.testing.assert_array_equal(h.window([0.5, 1.0, 0.5], 3, 3, True), [0.5, 1.0, 0.5])
    np.testing.assert_array_equal(h.window(np.arange(4, dtype=np.int64), 4, 4, True), [0, 1, 2, 3])
    np.testing.assert_array_equal(h.window(np.array([], np.float32), 4, 4, True),
                                  h.window("hann", 4, 4, True))
    bad = [
        ("Hann", 4, "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', "
                    "'nuttall', 'bartlett', 'boxcar') or a float array; got 'Hann'"),
        ([0.5, 1.0, 0.5], 4, "window array must have win_length (4) samples, got 3"),
        (np.ones((2, 2)), 4, "window must be a name or a 1-D float array"),
        (None, 4, "window must be a name or a 1-D float array"),
    ]
    for w, n, msg in bad:
        with pytest.raises(ValueError) as e:
            h.window(w, n, n, True)
        assert str(e.value) == msg
    for wl in (0, 11):
        with pytest.raises(ValueError, match=f"^win_length must be in \\[1, n_fft\\], got {wl}$"):
            h.window("hann", wl, 10, True)


@pytest.mark.parametrize("n_out, n_in, lifter", [(3, 4, 0), (13, 40, 0), (20, 128, 22), (5, 16, -1)])
def test_dct_rows_are_liftered_orthonormal_dct(n_out, n_in, lifter):
    d = np.array(h.dct_rows(n_out, n_in, lifter)).reshape(n_out, n_in)
    ref = scipy.fft.dct(np.eye(n_in), type=2, norm="ortho", axis=0)[:n_out]
    if lifter > 0:
        ref = ref * (1 + lifter / 2 * np.sin(np.pi * (np.arange(n_out) + 1) / lifter))[:, None]
    np.testing.assert_allclose(d, ref, atol=1e-12)
    assert h.dct_rows(0, 8, 0) == []


def test_frame_counts():
    assert h.frame_count(10, 4, 3, True) == 4
    assert h.frame_count(10, 5, 2, True) == 5
    assert h.frame_count(1, 4, 1, True) == 2
    assert h.frame_count(4, 4, 1, False) == 1
    assert h.frame_count(10, 4, 3, False) == 3
    with pytest.raises(ValueError, match="^input of 3 samples is shorter than n_fft with center=False$"):
        h.frame_count(3, 4, 1, False)


@pytest.mark.parametrize("n", [1, 2, 3, 4, 7])
def test_reflect_index_matches_numpy_pad_with_long_pads(n):
    x = np.arange(n)
    pad = 3 * n + 2
    if n == 1:
        expected = np.zeros(2 * pad + 1, dtype=int)
    else:
        expected = np.pad(x, pad, mode="reflect")
    got = [h.reflect_index(i, n) for i in range(-pad, n + pad)]
    np.testing.assert_array_equal(got, expected)


def test_load_frame_edges():
    y = [1.0, 2.0, 3.0]
    assert h.load_frame(y, -2, 7, 0) == [0, 0, 1, 2, 3, 0, 0]
    assert h.load_frame(y, -2, 7, 1) == [3, 2, 1, 2, 3, 2, 1]
    assert h.load_frame([], -2, 4, 1) == [0, 0, 0, 0]  # empty row: no out-of-bounds read


def test_frame_range():
    assert h.frame_range(5, 4, 2, 100) == (1, 2)
    assert h.frame_range(0, 4, 2, 100) == (0, 0)
    t0, t1 = h.frame_range(4, 4, 5, 100)
    assert t0 > t1


def test_float_log10_against_double():
    rng = np.random.default_rng(0)
    x = np.concatenate([10.0 ** rng.uniform(-30, 30, 1001), [1.0, 10.0, 1e-10, 3.4e38]]).astype(np.float32)
    got = np.array(h.log10_float(x))
    ref = np.log10(x.astype(np.float64))
    assert np.all(np.abs(got - ref) <= 4e-7 * np.maximum(1, np.abs(ref)))
    assert got[-4] == 0.0


def test_pooled_arrays_layouts_and_reuse():
    a = h.pooled_array([2, 3], "float64", False)
    assert a.strides == (24, 8) and a.dtype == np.float64 and a.flags.writeable
    f = h.pooled_array([2, 5, 7], "float32", True)
    assert f.strides == (140, 4, 20)
    f[...] = 0
    f[1, 4, 6] = 1
    flat = np.lib.stride_tricks.as_strided(f, shape=(70,), strides=(4,))
    assert flat[69] == 1
    assert h.pooled_array([0, 10], "complex64", False).shape == (0, 10)
    assert h.pooled_array([], "complex128", False).shape == ()
    del a, f, flat
    h.drain()
    a = h.pooled_array([2, 3], "float64", False)
    addr = h.data_address(a)
    del a
    b = h.pooled_array([2, 3], "float64", False)
    assert h.data_address(b) == addr


@pytest.mark.parametrize("shape, dtype, exc, msg", [
    ([4, -1], "float64", ValueError, "array dimension must be non-negative"),
    ([2**32, 2**32], "float32", OverflowError, "array size overflows"),
    ([2**61], "float64", OverflowError, "array size overflows"),
])
def test_pooled_array_refusals(shape, dtype, exc, msg):
    with pytest.raises(exc, match=f"^{msg}$"):
        h.pooled_array(shape, dtype, False)


@pytest.mark.parametrize("obj, expected", [
    (np.zeros(3), True), (np.zeros(3, np.complex128), True), ([1.0, 2.0], True),
    (np.zeros(3, np.float32), False), (np.zeros(3, np.complex64), False),
    (np.zeros(3, np.int64), False), ([1, 2], False), (object(), False),
])
def test_wants_double(obj, expected):
    assert h.wants_double(obj) is expected


def test_wants_double_refuses_float16():
    with pytest.raises(TypeError, match="^float16 input is not supported here; cast to float32$"):
        h.wants_double(np.zeros(2, np.float16))


def test_option_parsers():
    assert [h.parse_output(s) for s in ("complex", "magnitude", "power", "db")] == [0, 1, 2, 3]
    assert [h.parse_pad_mode(s) for s in ("constant", "reflect")] == [0, 1]
    with pytest.raises(ValueError) as e:
        h.parse_output("DB")
    assert str(e.value) == "output must be one of ('complex', 'magnitude', 'power', 'db'); got 'DB'"
    with pytest.raises(ValueError) as e:
        h.parse_pad_mode("edge")
    assert str(e.value) == "pad_mode must be 'constant' or 'reflect'; got 'edge'"
    with pytest.raises(ValueError):
        h.parse_pad_mode("reflect ")


def test_compress_bands():
    fb = np.array([[0, 0, 0.5, 0, 1.0, 0], [0, 0, 0, 0, 0, 0], [-0.0, 2, 0, 0, 0, 3]])
    assert h.compress_bands(fb) == [(2, [0.5, 0.0, 1.0]), (0, []), (1, [2.0, 0, 0, 0, 3.0])]
