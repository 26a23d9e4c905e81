"""Constant-Q transform, chroma and their gradients: the half-band step
against numpy.convolve, the transform against a direct numpy implementation
of the same octave plan, the adjoints by the dot-product identity and finite
differences, chroma against numpy class sums, and the plan checks."""
import numpy as np
import pytest

import orvane._cpu as cpu
import cqt_ref as ref

rng = np.random.default_rng(11)
MODES = ("complex", "magnitude", "power", "db")
TAPS = ref.halfband_taps()


def identity_plan(level):
    """One octave on `level` with n_fft 1 and a unit kernel: its output row
    is that pyramid level itself."""
    return [(level, 1, 1, 0, np.ones((1, 1)), np.zeros((1, 1)))]


def rand_taps():
    return rng.standard_normal(65)  # even offsets too: they must be ignored


# ---------------------------------------------------------------- decimation

@pytest.mark.parametrize("n", [1, 2, 5, 31, 32, 33, 64, 65, 2047, 5001])
@pytest.mark.parametrize("level", [1, 2])
def test_decimation_matches_convolution(n, level):
    taps = rand_taps()
    x = rng.standard_normal((2, n))
    want = x
    for _ in range(level):
        want = ref.decimate(want, taps)
    m = want.shape[1]
    got = cpu.cqt_run(x, level + 1, identity_plan(level), taps, 1, m, "complex")
    np.testing.assert_allclose(got[:, 0].real, want, rtol=1e-12, atol=1e-12)
    assert not got.imag.any()
    got32 = cpu.cqt_run(x.astype(np.float32), level + 1, identity_plan(level), taps, 1, m,
                        "complex")
    scale = np.abs(want).max()
    np.testing.assert_allclose(got32[:, 0].real, want, atol=2e-5 * scale * 4 ** level)


def test_decimation_edges():
    taps = rand_taps()
    one = cpu.cqt_run(np.array([[3.0]]), 2, identity_plan(1), taps, 1, 1, "complex")
    assert one[0, 0, 0] == taps[32] * 3.0
    two = cpu.cqt_run(np.array([[3.0, 5.0]]), 2, identity_plan(1), taps, 1, 1, "complex")
    assert two[0, 0, 0].real == pytest.approx(taps[32] * 3.0 + taps[33] * 5.0, rel=1e-15)


@pytest.mark.parametrize("n", [1, 2, 7, 30, 31, 64, 97, 4100])
def test_decimation_adjoint_is_the_transpose(n):
    taps = rand_taps()
    x = rng.standard_normal((3, n))
    g = rng.standard_normal((3, 1, (n + 1) // 2))
    plan = identity_plan(1)
    fwd = cpu.cqt_run(x, 2, plan, taps, 1, g.shape[2], "complex").real
    gx = cpu.cqt_adjoint_run(g, x, 2, plan, taps, 1, g.shape[2], "complex")
    lhs, rhs = np.sum(fwd * g), np.sum(x * gx)
    assert abs(lhs - rhs) <= 1e-12 * np.sqrt(np.sum(fwd ** 2) * np.sum(g ** 2)) * 10
    if n <= 97:  # small enough for the dense matrix of the step
        eye = np.eye(n)
        D = ref.decimate(eye, taps).T  # (out, in)
        np.testing.assert_allclose(gx, g[:, 0] @ D, rtol=1e-12, atol=1e-12)


# ---------------------------------------------------------------- transform

@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_cqt_matches_numpy(mode, dtype):
    n_levels, octs, n_bins = ref.build_plan()
    y = rng.standard_normal((2, 3000))
    frames = ref.level_frames(3000, 128, 64)
    got = cpu.cqt_run(y.astype(dtype), n_levels, octs, TAPS, n_bins, frames, mode)
    want = ref.cqt(y, n_levels, octs, TAPS, n_bins, frames, mode)
    assert got.shape == (2, n_bins, frames)
    single = dtype == np.float32
    assert got.dtype == {("complex", False): np.complex128, ("complex", True): np.complex64}.get(
        (mode, single), np.float32 if single else np.float64)
    if mode == "db":
        np.testing.assert_allclose(got, want, atol=1e-3 if single else 1e-9)
    else:
        scale = np.abs(want).max()
        np.testing.assert_allclose(got, want, atol=(3e-6 if single else 1e-12) * scale)


def test_cqt_plan_variants():
    """Odd n_fft, a level with no octave, octaves on one level overlapping
    rows (the later stands), rows no octave covers (zero), eps in decibels,
    and frames fewer than the octaves yield."""
    k1 = ref.octave_kernel([900.0, 1300.0], 8000.0, 127)
    k2 = ref.octave_kernel([300.0, 400.0, 500.0], 2000.0, 64)
    k3 = ref.octave_kernel([350.0], 2000.0, 33)
    octs = [(0, 50, 127, 0, k1.real, k1.imag),
            (2, 13, 64, 3, k2.real, k2.imag),
            (2, 7, 33, 4, k3.real, k3.imag)]
    y = rng.standard_normal((1, 2001))
    frames = 30
    covered, uncovered = [0, 1, 3, 4, 5], [2, 6, 7]
    for mode, eps in [("complex", 0.0), ("db", 1e-3), ("magnitude", 0.0), ("power", 0.0)]:
        got = cpu.cqt_run(y, 4, octs, TAPS, 8, frames, mode, eps)
        want = ref.cqt(y, 4, octs, TAPS, 8, frames, mode, eps)[:, covered]
        np.testing.assert_allclose(got[:, covered], want,
                                   atol=1e-9 * max(1.0, np.abs(want).max()))
        assert not got[:, uncovered].any()


def test_cqt_silence_and_empty():
    n_levels, octs, n_bins = ref.build_plan()
    z = np.zeros((1, 500))
    frames = ref.level_frames(500, 128, 64)
    assert not cpu.cqt_run(z, n_levels, octs, TAPS, n_bins, frames, "magnitude").any()
    db = cpu.cqt_run(z, n_levels, octs, TAPS, n_bins, frames, "db", 0.0)
    assert np.isneginf(db).all()
    assert cpu.cqt_run(np.zeros((0, 500)), n_levels, octs, TAPS, n_bins, frames,
                       "power").shape == (0, n_bins, frames)
    assert cpu.cqt_run(z, n_levels, octs, TAPS, n_bins, 0, "power").shape == (1, n_bins, 0)
    np.testing.assert_array_equal(cpu.cqt_run(z, 2, [], TAPS, 3, 4, "complex"), 0)
    # An empty signal still has one (all-padding) frame per even-n_fft octave.
    e = np.zeros((2, 0))
    np.testing.assert_array_equal(cpu.cqt_run(e, n_levels, octs, TAPS, n_bins, 1, "complex"), 0)
    assert cpu.cqt_adjoint_run(np.ones((2, n_bins, 1)), e, n_levels, octs, TAPS, n_bins, 1,
                               "power").shape == (2, 0)


def test_results_are_independent_of_thread_count():
    n_levels, octs, n_bins = ref.build_plan()
    y = rng.standard_normal((3, 4001)).astype(np.float32)
    frames = ref.level_frames(4001, 128, 64)
    g = rng.standard_normal((3, n_bins, frames)).astype(np.float32)
    cls = np.arange(n_bins) % 5
    runs = {
        "cqt": lambda: cpu.cqt_run(y, n_levels, octs, TAPS, n_bins, frames, "complex"),
        "adjoint": lambda: cpu.cqt_adjoint_run(g, y, n_levels, octs, TAPS, n_bins, frames,
                                               "magnitude"),
        "chroma": lambda: cpu.chroma_run(y, n_levels, octs, TAPS, cls, n_bins, 5, frames),
    }
    old = cpu.get_num_threads()
    try:
        results = []
        for budget in (1, 2, 3, 0):
            cpu.set_num_threads(budget)
            results.append({k: f() for k, f in runs.items()})
    finally:
        cpu.set_num_threads(old)
    for other in results[1:]:
        for k in runs:
            np.testing.assert_array_equal(other[k], results[0][k], err_msg=k)


# ---------------------------------------------------------------- adjoint

def adjoint_plan():
    """One octave per level, a level between them without one."""
    k0 = ref.octave_kernel([1500.0, 2000.0, 2600.0], 8000.0, 64)
    k2 = ref.octave_kernel([220.0, 300.0], 2000.0, 63)
    return 4, [(0, 16, 64, 2, k0.real, k0.imag), (2, 5, 63, 0, k2.real, k2.imag)], 5


def test_cqt_adjoint_dot_product():
    n_levels, octs, n_bins = adjoint_plan()
    y = rng.standard_normal((2, 900))
    frames = 40  # fewer than either octave yields
    g = rng.standard_normal((2, n_bins, frames)) + 1j * rng.standard_normal((2, n_bins, frames))
    fwd = cpu.cqt_run(y, n_levels, octs, TAPS, n_bins, frames, "complex")
    gx = cpu.cqt_adjoint_run(g, y, n_levels, octs, TAPS, n_bins, frames, "complex")
    lhs = np.sum(fwd.real * g.real + fwd.imag * g.imag)
    assert lhs == pytest.approx(np.sum(y * gx), rel=1e-10)
    gx32 = cpu.cqt_adjoint_run(g, y.astype(np.float32), n_levels, octs, TAPS, n_bins, frames,
                               "complex")
    assert gx32.dtype == np.float32
    np.testing.assert_allclose(gx32, gx, atol=1e-5 * np.abs(gx).max())
    # A real gradient is the complex one with zero imaginary parts.
    np.testing.assert_allclose(
        cpu.cqt_adjoint_run(g.real, y, n_levels, octs, TAPS, n_bins, frames, "complex"),
        cpu.cqt_adjoint_run(g.real + 0j, y, n_levels, octs, TAPS, n_bins, frames, "complex"))


@pytest.mark.parametrize("mode,eps", [("magnitude", 1e-10), ("power", 1e-10), ("db", 1e-10),
                                      ("db", 0.5)])
def test_cqt_adjoint_finite_differences(mode, eps):
    n_levels, octs, n_bins = adjoint_plan()
    y = rng.standard_normal((1, 700))
    frames = 30
    g = rng.standard_normal((1, n_bins, frames))
    v = rng.standard_normal(y.shape)

    def loss(s):
        return np.sum(g * ref.cqt(s, n_levels, octs, TAPS, n_bins, frames, mode, eps))

    h = 1e-6
    fd = (loss(y + h * v) - loss(y - h * v)) / (2 * h)
    gx = cpu.cqt_adjoint_run(g, y, n_levels, octs, TAPS, n_bins, frames, mode, eps)
    assert np.sum(gx * v) == pytest.approx(fd, rel=1e-6)
    gx32 = cpu.cqt_adjoint_run(g.astype(np.float32), y.astype(np.float32), n_levels, octs, TAPS,
                               n_bins, frames, mode, eps)
    np.testing.assert_allclose(gx32, gx, atol=2e-4 * np.abs(gx).max())


def test_single_level_plan():
    """n_levels 1: no decimation, the octave reads the signal itself, and the
    gradient is that octave's alone."""
    k = ref.octave_kernel([700.0, 1100.0, 1900.0], 8000.0, 45)
    octs = [(0, 9, 45, 0, k.real, k.imag)]
    y = rng.standard_normal((2, 400))
    frames = ref.level_frames(400, 45, 9)
    got = cpu.cqt_run(y, 1, octs, TAPS, 3, frames, "complex")
    want = ref.cqt(y, 1, octs, TAPS, 3, frames, "complex")
    np.testing.assert_allclose(got, want, atol=1e-12 * np.abs(want).max())
    g = rng.standard_normal(got.shape) + 1j * rng.standard_normal(got.shape)
    gx = cpu.cqt_adjoint_run(g, y, 1, octs, TAPS, 3, frames, "complex")
    assert np.sum(got.real * g.real + got.imag * g.imag) == pytest.approx(np.sum(y * gx),
                                                                         rel=1e-10)


def test_cqt_adjoint_of_silence_and_of_no_octaves():
    n_levels, octs, n_bins = adjoint_plan()
    z = np.zeros((2, 600))
    g = rng.standard_normal((2, n_bins, 20))
    gx = cpu.cqt_adjoint_run(g, z, n_levels, octs, TAPS, n_bins, 20, "magnitude", 0.0)
    assert np.isfinite(gx).all() and not gx.any()
    y = rng.standard_normal((2, 600))
    np.testing.assert_array_equal(cpu.cqt_adjoint_run(g, y, 3, [], TAPS, n_bins, 20, "power"), 0)
    np.testing.assert_array_equal(
        cpu.cqt_adjoint_run(np.zeros(0), y, n_levels, octs, TAPS, n_bins, 0, "power"), 0)


# ---------------------------------------------------------------- chroma

def chroma_setup(classes=None, n_chroma=4):
    n_levels, octs, n_bins = ref.build_plan(bpo=4, n_oct=3)
    cls = np.arange(n_bins) % n_chroma if classes is None else np.asarray(classes)
    return n_levels, octs, n_bins, cls, n_chroma


@pytest.mark.parametrize("classes,n_chroma", [
    (None, 4),                                   # cyclic
    ([5, 0, 0, 2, 2, 2, 5, 0, 1, 1, 5, 5], 7),   # out of order, repeated; 3, 4 and 6 unused
])
def test_chroma_matches_class_sums(classes, n_chroma):
    n_levels, octs, n_bins, cls, nc = chroma_setup(classes, n_chroma)
    y = rng.standard_normal((2, 2500))
    y[1, :] = 0.0  # a silent row: every frame's peak is the floor
    frames = ref.level_frames(2500, 128, 64)
    mag = ref.cqt(y, n_levels, octs, TAPS, n_bins, frames, "magnitude")
    want, acc = ref.chroma(mag, cls, nc)
    for dtype, tol in [(np.float64, 1e-12), (np.float32, 2e-5)]:
        got = cpu.chroma_run(y.astype(dtype), n_levels, octs, TAPS, cls, n_bins, nc, frames)
        assert got.dtype == dtype and got.shape == (2, nc, frames)
        np.testing.assert_allclose(got, want, atol=tol)
    got = cpu.chroma_run(y, n_levels, octs, TAPS, cls.astype(float) + 0.25, n_bins, nc, frames)
    np.testing.assert_allclose(got[0].max(axis=0), 1.0, rtol=1e-12)
    assert not got[1].any()
    unused = np.setdiff1d(np.arange(nc), cls)
    assert not got[:, unused].any()


def test_chroma_adjoint_holds_the_peak():
    n_levels, octs, n_bins, cls, nc = chroma_setup()
    y = rng.standard_normal((2, 1800))
    frames = 25
    g = rng.standard_normal((2, nc, frames))
    mag = ref.cqt(y, n_levels, octs, TAPS, n_bins, frames, "magnitude")
    _, acc = ref.chroma(mag, cls, nc)
    peak = np.maximum(acc.max(axis=1), 1e-30)           # (batch, frames)
    gmag = g[:, cls, :] / peak[:, None, :]              # each row: its class over the peak
    want = cpu.cqt_adjoint_run(gmag, y, n_levels, octs, TAPS, n_bins, frames, "magnitude", 0.0)
    got = cpu.chroma_adjoint_run(g, y, n_levels, octs, TAPS, cls, n_bins, nc, frames)
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-12 * np.abs(want).max())
    # With the peaks frozen the loss is linear in the magnitudes: finite differences.
    v = rng.standard_normal(y.shape)

    def loss(s):
        m = ref.cqt(s, n_levels, octs, TAPS, n_bins, frames, "magnitude")
        return np.sum(g * ref.chroma(m, cls, nc)[1] / peak[:, None, :])

    h = 1e-6
    fd = (loss(y + h * v) - loss(y - h * v)) / (2 * h)
    assert np.sum(got * v) == pytest.approx(fd, rel=1e-6)
    got32 = cpu.chroma_adjoint_run(g, y.astype(np.float32), n_levels, octs, TAPS, cls, n_bins,
                                   nc, frames)
    assert got32.dtype == np.float32
    np.testing.assert_allclose(got32, got, atol=1e-4 * np.abs(got).max())
    silent = cpu.chroma_adjoint_run(g, np.zeros_like(y), n_levels, octs, TAPS, cls, n_bins, nc,
                                    frames)
    assert np.isfinite(silent).all() and not silent.any()


def test_chroma_of_an_empty_plan():
    y = rng.standard_normal((1, 100))
    np.testing.assert_array_equal(cpu.chroma_run(y, 1, [], TAPS, [0, 1], 2, 3, 5), 0)


# ---------------------------------------------------------------- arguments

def test_argument_forms_and_precision():
    n_levels, octs, n_bins = ref.build_plan()
    y = rng.standard_normal((1, 1000))
    frames = 10
    base = cpu.cqt_run(y, n_levels, octs, TAPS, n_bins, frames, "power")
    as_lists = [list(o) + ["ignored"] for o in octs]
    np.testing.assert_array_equal(cpu.cqt_run(y, n_levels, as_lists, list(TAPS), n_bins, frames,
                                              "power"), base)
    # Levels above the highest octave are never built, however many are named.
    np.testing.assert_array_equal(cpu.cqt_run(y, 2 ** 31 - 1, octs, TAPS, n_bins, frames,
                                              "power"), base)
    g64 = rng.standard_normal((1, n_bins, frames))
    gx = cpu.cqt_adjoint_run(g64, y.astype(np.float32), n_levels, octs, TAPS, n_bins, frames,
                             "power")
    assert gx.dtype == np.float32
    gx = cpu.cqt_adjoint_run(g64.astype(np.float32), y, n_levels, octs, TAPS, n_bins, frames,
                             "power")
    assert gx.dtype == np.float64
    with pytest.raises(TypeError, match="float16"):
        cpu.cqt_run(y.astype(np.float16), n_levels, octs, TAPS, n_bins, frames, "power")
    with pytest.raises(TypeError):
        cpu.cqt_run(y, n_levels, tuple(octs), TAPS, n_bins, frames, "power")
    with pytest.raises(ValueError, match="got 'DB'"):
        cpu.cqt_run(y, n_levels, octs, TAPS, n_bins, frames, "DB")
    with pytest.raises(ValueError, match="2-D"):
        cpu.cqt_run(y[0], n_levels, octs, TAPS, n_bins, frames, "power")
    bad = list(octs)
    bad[0] = (2.5,) + tuple(octs[0][1:])
    with pytest.raises(TypeError, match="octave 0: level must be an int, got float"):
        cpu.cqt_run(y, n_levels, bad, TAPS, n_bins, frames, "power")
    bad[0] = octs[0][:4] + (1.0, octs[0][5])
    with pytest.raises(IndexError, match="invalid axis"):
        cpu.cqt_run(y, n_levels, bad, TAPS, n_bins, frames, "power")
    with pytest.raises(IndexError):
        cpu.cqt_run(y, n_levels, [octs[0][:5]], TAPS, n_bins, frames, "power")


def _with(octs, i, **kw):
    fields = ("level", "hop", "n_fft", "row_lo", "re", "im")
    out = [list(o) for o in octs]
    for k, v in kw.items():
        out[i][fields.index(k)] = v
    return [tuple(o) for o in out]


def _plan_errors():
    n_levels, octs, n_bins = ref.build_plan()
    re0 = octs[0][4]
    yield "n_levels", dict(n_levels=0), "n_levels must be >= 1"
    yield "level high", dict(octs=_with(octs, 1, level=n_levels)), "outside \\[0, n_levels"
    yield "level negative", dict(octs=_with(octs, 1, level=-1)), "outside \\[0, n_levels"
    yield "hop", dict(octs=_with(octs, 2, hop=0)), "hop must be >= 1"
    yield "n_fft", dict(octs=_with(octs, 0, n_fft=0)), "n_fft must be >= 1"
    yield "row_lo negative", dict(octs=_with(octs, 0, row_lo=-1)), "fall outside"
    yield "rows past n_bins", dict(n_bins=n_bins - 1), "fall outside"
    yield "kernel columns", dict(octs=_with(octs, 0, re=re0[:, :-1])), "kernel re and im"
    yield "im shape", dict(octs=_with(octs, 0, im=re0[:-1])), "kernel re and im"
    yield "kernel 1-D", dict(octs=_with(octs, 0, re=re0.ravel()[:len(re0)],
                                                   im=re0.ravel()[:len(re0)])), "kernel re and im"
    yield "frames", dict(frames=1000), "asks for more"
    yield "taps", dict(taps=TAPS[:64]), "65 half-band"
    yield "negative frames", dict(frames=-1), "non-negative"
    # An octave on an empty level with an odd n_fft has no whole frame.
    k = ref.octave_kernel([100.0], 100.0, 5)
    yield "empty level", dict(n_levels=12, frames=0,
                              octs=[(11, 1, 5, 0, k.real, k.imag)]), "shorter than n_fft"


PLAN_ERRORS = list(_plan_errors())


@pytest.mark.parametrize("name,change,message", PLAN_ERRORS, ids=[e[0] for e in PLAN_ERRORS])
def test_plan_checks(name, change, message):
    n_levels, octs, n_bins = ref.build_plan()
    args = dict(n_levels=n_levels, octs=octs, n_bins=n_bins, frames=10, taps=TAPS)
    args.update(change)
    y = rng.standard_normal((1, 1000 if name != "empty level" else 0))
    a = (args["n_levels"], args["octs"], args["taps"])
    nb, fr = args["n_bins"], args["frames"]
    cls = np.arange(max(nb, 0)) % 3
    calls = [
        lambda: cpu.cqt_run(y, *a, nb, fr, "power"),
        lambda: cpu.cqt_adjoint_run(np.zeros(max(nb * fr, 0)), y, *a, nb, fr, "power"),
        lambda: cpu.chroma_run(y, *a, cls, nb, 3, fr),
        lambda: cpu.chroma_adjoint_run(np.zeros(max(3 * fr, 0)), y, *a, cls, nb, 3, fr),
    ]
    for call in calls:
        with pytest.raises(ValueError, match=message):
            call()


def test_gradient_checks():
    n_levels, octs, n_bins = ref.build_plan()
    y = rng.standard_normal((2, 1000))
    twice = octs + [octs[1]]
    with pytest.raises(ValueError, match="at most one octave per level"):
        cpu.cqt_adjoint_run(np.zeros((2, n_bins, 5)), y, n_levels, twice, TAPS, n_bins, 5,
                            "complex")
    with pytest.raises(ValueError, match="at most one octave per level"):
        cpu.chroma_adjoint_run(np.zeros((2, 3, 5)), y, n_levels, twice, TAPS,
                               np.arange(n_bins) % 3, n_bins, 3, 5)
    # The forward transform writes every octave, so two on a level are fine there.
    cpu.cqt_run(y, n_levels, twice, TAPS, n_bins, 5, "power")
    with pytest.raises(ValueError, match="g must hold"):
        cpu.cqt_adjoint_run(np.zeros((2, n_bins, 4)), y, n_levels, octs, TAPS, n_bins, 5, "db")
    with pytest.raises(ValueError, match="g must hold"):
        cpu.chroma_adjoint_run(np.zeros((1, 3, 5)), y, n_levels, octs, TAPS,
                               np.arange(n_bins) % 3, n_bins, 3, 5)


@pytest.mark.parametrize("classes,n_chroma,message", [
    ("short", 3, "one class per constant-Q row"),
    ("negative", 3, "outside \\[0, n_chroma"),
    ("high", 3, "outside \\[0, n_chroma"),
    ("cyclic", -1, "non-negative"),
])
def test_class_checks(classes, n_chroma, message):
    n_levels, octs, n_bins = ref.build_plan()
    cls = {"short": np.zeros(n_bins - 1, int), "negative": np.full(n_bins, -1),
           "high": np.full(n_bins, 3), "cyclic": np.arange(n_bins) % 3}[classes]
    y = rng.standard_normal((1, 1000))
    with pytest.raises(ValueError, match=message):
        cpu.chroma_run(y, n_levels, octs, TAPS, cls, n_bins, n_chroma, 5)
    with pytest.raises(ValueError, match=message):
        cpu.chroma_adjoint_run(np.zeros(15), y, n_levels, octs, TAPS, cls, n_bins, n_chroma, 5)
