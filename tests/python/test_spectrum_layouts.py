"""Functions that take a spectrum or a gradient read it through its own
strides: the forward function's own (frame-by-frame) output, C-contiguous
arrays of either orientation, views with a step or a negative step, Fortran
order and byte-swapped copies all give the result of the C-contiguous
(batch, frames, values) array, bit for bit, in float and double; and only the
byte-swapped copies are converted.  The same for the (rows, samples)
gradients of istft_adjoint_run and the convolution backward passes."""
import tracemalloc

import numpy as np
import pytest

import orvane._cpu as cpu
import cqt_ref as ref

rng = np.random.default_rng(61)
N_FFT, HOP = 64, 16
TAPS = ref.halfband_taps()


def stepped(a, axis, step):
    """A view of a's values whose `axis` has a stride of `step` elements."""
    shape = list(a.shape)
    shape[axis] *= abs(step)
    big = np.zeros(shape, a.dtype)
    idx = [slice(None)] * a.ndim
    idx[axis] = slice(None, None, step)
    big[tuple(idx)] = a
    return big[tuple(idx)]


def reversed_view(a, axis):
    """A view of a's values with a negative stride on `axis`."""
    idx = [slice(None)] * a.ndim
    idx[axis] = slice(None, None, -1)
    return np.ascontiguousarray(a[tuple(idx)])[tuple(idx)]


def layouts(G, own):
    """(name, array, values_first) holding the values of G, (batch, frames,
    values); `own` is the forward function's result, (batch, values, frames)
    stored frame by frame."""
    T = G.transpose(0, 2, 1)
    out = [
        ("own output", own, True),
        ("frames-major C", G, False),
        ("values-major C", np.ascontiguousarray(T), True),
        ("Fortran", np.asfortranarray(G), False),
        ("frame step", stepped(G, 1, 3), False),
        ("value step, values first", stepped(np.ascontiguousarray(T), 1, 2), True),
        ("batch step", stepped(G, 0, 2), False),
        ("negative frame step", reversed_view(G, 1), False),
        ("negative value step, values first", reversed_view(np.ascontiguousarray(T), 1), True),
        ("negative frame step, values first", reversed_view(np.ascontiguousarray(T), 2), True),
        ("byte-swapped", G.astype(G.dtype.newbyteorder()), False),
    ]
    for name, a, _ in out:
        assert np.array_equal(a.transpose(0, 2, 1) if _ else a, G), name
    return out


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def traced(call):
    """call()'s result and the most memory Python and numpy held during it
    (numpy's array copies are traced; the native work's buffers are not)."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        out = call()
        return out, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def check_layouts(call, own):
    """call(array, values_first) on every layout equals it on the C copy, and
    only the byte-swapped array is converted.  The peak is the smaller of two
    calls: a first call can fill a cache of Python's or numpy's, and that
    one-off allocation is not a copy of the input."""
    G = np.ascontiguousarray(own.transpose(0, 2, 1))
    want = call(G, False)
    for name, a, values_first in layouts(G, own):
        got, peak = traced(lambda: call(a, values_first))
        peak = min(peak, traced(lambda: call(a, values_first))[1])
        assert same_bits(got, want), name
        assert (peak >= G.nbytes // 2) == (name == "byte-swapped"), (name, peak)


def triangles(n_bands, half):
    edges = np.geomspace(1, half - 1, n_bands + 2)
    k = np.arange(half)
    lo, mid, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    return np.maximum(0, np.minimum((k - lo) / (mid - lo), (hi - k) / (hi - mid)))


def signal(dtype, batch=3, n=1000):
    return rng.standard_normal((batch, n)).astype(dtype)


DTYPES = [np.float32, np.float64]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("batch,n", [(3, 1000), (1, 30000)])  # one segment per row, or many
def test_istft_run(dtype, batch, n):
    y = signal(dtype, batch, n)
    X = cpu.stft_run(y, "hann", N_FFT, HOP, True, "complex")
    check_layouts(lambda Z, bm: cpu.istft_run(Z, "hann", N_FFT, HOP, True, n, band_major=bm), X)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("center,pad_mode", [(True, "reflect"), (False, "constant")])
def test_stft_adjoint_run(dtype, center, pad_mode):
    y = signal(dtype)
    X = cpu.stft_run(y, "hann", N_FFT, HOP, center, "complex", pad_mode)
    check_layouts(lambda G, bm: cpu.stft_adjoint_run(G, "hann", N_FFT, HOP, center, 1000, pad_mode,
                                                     band_major=bm), X)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("output", ["magnitude", "power", "db"])
def test_stft_adjoint_mode_run(dtype, output):
    y = signal(dtype)
    S = cpu.stft_run(y, "hann", N_FFT, HOP, True, output)
    check_layouts(lambda G, bm: cpu.stft_adjoint_mode_run(G, y, "hann", N_FFT, HOP, True, output,
                                                          band_major=bm), S)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("power,output", [(2.0, "db"), (1.0, "power")])
def test_mel_adjoint_run(dtype, power, output):
    y = signal(dtype)
    fb = triangles(12, N_FFT // 2 + 1)
    M = cpu.mel_run(y, "hann", fb, N_FFT, HOP, True, power, output)
    check_layouts(lambda G, bm: cpu.mel_adjoint_run(G, y, "hann", fb, N_FFT, HOP, True, power, output,
                                                    band_major=bm), M)


def values_first_only(call):
    """A function that reads (batch, values, frames) only: a frames-first
    layout is passed transposed."""
    return lambda a, values_first: call(a if values_first else a.transpose(0, 2, 1))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("top_db", [-1.0, 20.0])
def test_cepstra_gm_run(dtype, top_db):
    y = signal(dtype)
    fb = triangles(12, N_FFT // 2 + 1)
    C = cpu.cepstra_run(y, "hann", fb, N_FFT, HOP, True, 8, 0.0, top_db)
    check_layouts(values_first_only(
        lambda G: cpu.cepstra_gm_run(G, y, "hann", fb, N_FFT, HOP, True, 8, 0.0, top_db)), C)


def cqt_setup(dtype, n=2500):
    n_levels, octs, n_bins = ref.build_plan(bpo=4, n_oct=3)
    y = signal(dtype, 2, n)
    return y, n_levels, octs, n_bins, ref.level_frames(n, 128, 64)


def frame_major(A):
    """A's values stored frame by frame, as the forward functions store."""
    return np.ascontiguousarray(A.transpose(0, 2, 1)).transpose(0, 2, 1)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("output", ["complex", "magnitude", "db"])
def test_cqt_adjoint_run(dtype, output):
    y, n_levels, octs, n_bins, frames = cqt_setup(dtype)
    own = frame_major(cpu.cqt_run(y, n_levels, octs, TAPS, n_bins, frames, output))
    run = values_first_only(
        lambda g: cpu.cqt_adjoint_run(g, y, n_levels, octs, TAPS, n_bins, frames, output))
    check_layouts(run, own)
    # Any other shape holding the count is read in C order, copied only when
    # it is not C-contiguous.
    flat = np.ascontiguousarray(own).reshape(2 * n_bins, frames)
    want = run(own, True)
    assert same_bits(run(flat[None], True), want)
    assert same_bits(cpu.cqt_adjoint_run(np.asfortranarray(flat), y, n_levels, octs, TAPS, n_bins,
                                         frames, output), want)


@pytest.mark.parametrize("dtype", DTYPES)
def test_chroma_adjoint_run(dtype):
    # Five classes make a small gradient: a longer signal keeps a copy of it
    # well above the few hundred bytes the interpreter itself may take.
    y, n_levels, octs, n_bins, frames = cqt_setup(dtype, 25000)
    cls = np.arange(n_bins) % 5
    own = frame_major(cpu.chroma_run(y, n_levels, octs, TAPS, cls, n_bins, 5, frames))
    check_layouts(values_first_only(
        lambda g: cpu.chroma_adjoint_run(g, y, n_levels, octs, TAPS, cls, n_bins, 5, frames)), own)


def test_the_forward_outputs_are_read_in_place():
    """The frame-major results are views numpy cannot hand over as C arrays;
    reading them must not depend on the memory next to them."""
    y = signal(np.float32)
    X = cpu.stft_run(y, "hann", N_FFT, HOP, True, "complex")
    assert not X.flags.c_contiguous and X.strides[1] == X.itemsize
    ro = np.array(X, order="K")
    ro.flags.writeable = False
    assert ro.strides == X.strides
    want = cpu.istft_run(np.ascontiguousarray(X), "hann", N_FFT, HOP, True, band_major=True)
    assert same_bits(cpu.istft_run(ro, "hann", N_FFT, HOP, True, band_major=True), want)
    # Zero strides (a broadcast spectrum) read the same frame everywhere.
    one = np.ascontiguousarray(X[:, :, :1])
    wide = np.broadcast_to(one, X.shape)
    assert same_bits(cpu.istft_run(wide, "hann", N_FFT, HOP, True, band_major=True),
                     cpu.istft_run(np.ascontiguousarray(wide), "hann", N_FFT, HOP, True,
                                   band_major=True))


def row_layouts(g):
    """(name, array) holding the values of a (rows, samples) gradient."""
    out = [
        ("C", g),
        ("Fortran", np.asfortranarray(g)),
        ("sample step", stepped(g, 1, 2)),
        ("row step", stepped(g, 0, 3)),
        ("negative sample step", reversed_view(g, 1)),
        ("negative row step", reversed_view(g, 0)),
        ("byte-swapped", g.astype(g.dtype.newbyteorder())),
    ]
    for name, a in out:
        assert np.array_equal(a, g), name
    return out


def check_row_layouts(call, g):
    want = call(g)
    for name, a in row_layouts(g):
        got, peak = traced(lambda: call(a))
        assert same_bits(got, want), name
        assert (peak >= g.nbytes // 2) == (name == "byte-swapped"), (name, peak)


@pytest.mark.parametrize("dtype", DTYPES)
def test_istft_adjoint_run(dtype):
    gy = signal(dtype)
    check_row_layouts(lambda g: cpu.istft_adjoint_run(g, "hann", N_FFT, HOP, True, 63), gy)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("sum_rows", [False, True])
def test_conv_bwd_run(dtype, sum_rows):
    gy, w = signal(dtype, 4, 300), signal(dtype, 4, 50)
    check_row_layouts(lambda g: cpu.conv_bwd_run(g, w, 512, 20, 10, 320, sum_rows), gy)
    cgy = (gy + 1j * signal(dtype, 4, 300)).astype(np.result_type(dtype, np.complex64))
    cw = (w + 1j * signal(dtype, 4, 50)).astype(cgy.dtype)
    check_row_layouts(lambda g: cpu.conv_cplx_bwd_run(g, cw, 512, 20, 10, 320, sum_rows), cgy)
