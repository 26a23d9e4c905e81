"""The GPU STFT end to end on the stand-in: stft_run, stft_raw and STFTPlan
against the CPU module's STFT, the cores, the output types, autotuning and
every refusal."""
import numpy as np
import pytest

from cuda_helpers import (device_copy, download as fetch, hooks, kernel_folder, need_devices,  # noqa: F401
                          ok, run_py, standin_only, tol)

_cuda = pytest.importorskip("orvane._cuda")
_cpu = pytest.importorskip("orvane._cpu")


def assert_stft_close(got, ref, output, dtype, n, scale=1.0):
    got = np.asarray(got)
    ref = np.asarray(ref)
    assert got.shape == ref.shape
    t = tol(dtype, n) * scale
    if output == "db":
        keep = ref > ref.max() - 80
        assert np.all(np.isfinite(got))
        assert np.max(np.abs(got - ref)[keep]) < 1e4 * t * max(1.0, np.abs(ref).max())
    else:
        err = np.max(np.abs(got.astype(np.complex128) - ref))
        assert err <= t * np.max(np.abs(ref)), err / np.max(np.abs(ref))


def signal(rng, b, L, dtype):
    return rng.standard_normal((b, L)).astype(dtype)


def window_arg(w, n):
    if w == "array":
        return np.random.default_rng(n).uniform(0.1, 1.0, n)
    return w


# (n_fft, hop, center, output, window, dtype, batch, length): every core the
# planner picks (Cooley-Tukey, warp, EPT16), each output mode, centred and
# not, named windows and arrays, hop below and equal to n_fft, one-frame
# lengths.
CASES = [
    (16, 4, True, "complex", "hann", np.float32, 3, 100),
    (16, 16, False, "power", "hamming", np.float64, 1, 16),
    (64, 16, True, "magnitude", "blackman", np.float32, 3, 500),
    (64, 64, False, "db", "array", np.float64, 1, 640),
    (512, 128, True, "complex", "hann", np.float32, 3, 3001),
    (512, 100, True, "power", "nuttall", np.float64, 1, 2000),
    (1024, 256, False, "magnitude", "array", np.float32, 1, 1024),
    (2048, 512, True, "db", "hamming", np.float32, 1, 5000),
    (2048, 2048, False, "complex", "blackman", np.float64, 3, 6000),
    (4096, 1000, True, "power", "hann", np.float32, 1, 9000),
    (4096, 1024, True, "complex", "array", np.float64, 1, 9000),
]


@pytest.mark.parametrize("n_fft,hop,center,output,window,dtype,batch,length", CASES)
def test_stft_run_equals_the_cpu_stft(n_fft, hop, center, output, window, dtype, batch, length):
    rng = np.random.default_rng(n_fft + hop)
    y = signal(rng, batch, length, dtype)
    w = window_arg(window, n_fft)
    got = _cuda.stft_run(y, w, n_fft, hop, center, output)
    ref = _cpu.stft_run(y, w, n_fft, hop, center, output)
    assert got.dtype == ref.dtype
    assert_stft_close(got, ref, output, dtype, n_fft)
    # frame-major storage: the bins of one frame are contiguous
    assert got.strides[1] == got.itemsize


# Frames whose Rader inner transform once held a straight-line stage of 179
# (358 = 2 179) or 323 (646 = 2 17 19) points.
@pytest.mark.parametrize("n_fft, dtype", [(359, np.float32), (647, np.float64)])
def test_stft_run_frames_with_long_rader_transforms(n_fft, dtype):
    y = signal(np.random.default_rng(n_fft), 1, 3 * n_fft, dtype)
    got = _cuda.stft_run(y, "hann", n_fft, n_fft // 3, True, "complex")
    assert_stft_close(got, _cpu.stft_run(y, "hann", n_fft, n_fft // 3, True, "complex"), "complex", dtype, n_fft)


def frame_major(a):
    """(batch, bins, frames) as the raw drivers store it: (batch, frames, bins)."""
    return np.transpose(a, (0, 2, 1))


RAW = [
    (512, 128, True, "complex", "hann", 1),
    (2048, 500, False, "db", "array", 1),
    (64, 16, True, "magnitude", "hamming", 2),
    (1024, 256, True, "power", "blackman", 2),
    (256, 64, False, "Power", "hann", 5),  # any other prec runs in float; "Power" is complex
    # A prime n_fft: staged frames through the real Bluestein FFT, in double
    # on the global path (its padded row does not fit one block).
    (4001, 1000, True, "power", "hann", 2),
]


@pytest.mark.parametrize("n_fft,hop,center,output,window,prec", RAW)
def test_stft_raw_equals_stft_run(n_fft, hop, center, output, window, prec):
    dtype = np.float64 if prec == 2 else np.float32
    rng = np.random.default_rng(7)
    B, L = 3, 4 * n_fft + 3
    y = signal(rng, B, L, dtype)
    w = window_arg(window, n_fft)
    # an output text other than the four exact names means complex
    known = output if output in ("complex", "magnitude", "power", "db") else "complex"
    ref = _cpu.stft_run(y, w, n_fft, hop, center, known)
    nf, nb = ref.shape[2], ref.shape[1]
    odt = ref.dtype
    xp = device_copy(y)
    op = hooks.raw_alloc(B * nf * nb * odt.itemsize)
    try:
        assert _cuda.stft_raw(xp, op, B, L, n_fft, hop, center, output, 1e-10, w, prec) is None
        hooks.synchronize()
        got = fetch(op, (B, nf, nb), odt)
    finally:
        hooks.raw_free(xp)
        hooks.raw_free(op)
    assert_stft_close(got, frame_major(ref), known, dtype, n_fft)


@pytest.mark.parametrize("output", ["complex", "magnitude", "db"])
def test_half_io_against_float(output):
    n_fft, hop, B, L = 512, 128, 2, 3000
    rng = np.random.default_rng(3)
    y = signal(rng, B, L, np.float16)
    ref = frame_major(_cpu.stft_run(y.astype(np.float32), "hann", n_fft, hop, True, output))
    nf, nb = ref.shape[1], ref.shape[2]
    odt = np.complex64 if output == "complex" else np.float32
    hdt = np.float16
    xp = device_copy(y)
    op = hooks.raw_alloc(B * nf * nb * (4 if output == "complex" else 2))
    try:
        _cuda.stft_raw(xp, op, B, L, n_fft, hop, True, output, 1e-10, "hann", 0)
        hooks.synchronize()
        raw = fetch(op, (B, nf, nb * (2 if output == "complex" else 1)), hdt).astype(np.float32)
    finally:
        hooks.raw_free(xp)
        hooks.raw_free(op)
    got = raw[..., 0::2] + 1j * raw[..., 1::2] if output == "complex" else raw
    if output == "db":
        assert np.max(np.abs(got - ref)) < 0.05
    else:
        assert np.max(np.abs(got - ref)) < 2e-3 * np.max(np.abs(ref))
    del odt


def make_plan(n_fft=512, hop=128, window="hann", center=True, output="complex", out_dtype="", dtype="fp32",
              device="cuda:0", ept=0, fpb=0, tpf=0, core="auto", eps=1e-10, win_length=0):
    return _cuda.STFTPlan(n_fft, hop, win_length, window, center, output, out_dtype, dtype, device, ept, fpb, tpf,
                          core, eps)


def plan_run(plan, y, nf, nb, out_dt):
    B, L = y.shape
    xp = device_copy(y)
    op = hooks.raw_alloc(B * nf * nb * np.dtype(out_dt).itemsize)
    try:
        plan.run_ptr(xp, op, B, L)
        hooks.synchronize()
        return fetch(op, (B, nf, nb), out_dt)
    finally:
        hooks.raw_free(xp)
        hooks.raw_free(op)


# Every core in float and double, double EPT16 included (its stage twiddles
# must not come from the recombination table).
@pytest.mark.parametrize("dtype,core,n_fft,output", [
    ("fp32", "ct", 512, "complex"), ("fp32", "warp", 1024, "power"), ("fp32", "ept16", 512, "complex"),
    ("fp64", "ct", 1024, "magnitude"), ("fp64", "ept16", 1024, "complex"), ("fp64", "ept16", 2048, "power"),
    ("fp64", "ept16", 512, "db"),
])
def test_plan_cores_equal_the_cpu_stft(dtype, core, n_fft, output):
    plan = make_plan(n_fft=n_fft, hop=n_fft // 4, dtype=dtype, core=core, output=output)
    want_core = {"ct": "ct", "warp": "warp", "ept16": "ept16"}[core]
    if core == "warp":
        plan.set_tuning(16, 0, 0, "warp")
    assert plan.config()["core"] == want_core
    assert f"core={want_core}\n" in plan.source(4 * n_fft).split("\n")[0] + "\n"
    npdt = np.float64 if dtype == "fp64" else np.float32
    y = signal(np.random.default_rng(5), 2, 3 * n_fft + 1, npdt)
    ref = _cpu.stft_run(y, "hann", n_fft, n_fft // 4, True, output)
    nf, nb = plan.frames_bins(y.shape[1])
    got = plan_run(plan, y, nf, nb, ref.dtype)
    assert_stft_close(got, frame_major(ref), output, npdt, n_fft)


def test_plan_run_ptr_equals_stft_raw():
    n_fft, hop, B, L = 1024, 300, 2, 5000
    y = signal(np.random.default_rng(11), B, L, np.float32)
    plan = make_plan(n_fft=n_fft, hop=hop, output="magnitude")
    nf, nb = plan.frames_bins(L)
    got = plan_run(plan, y, nf, nb, np.float32)
    xp = device_copy(y)
    op = hooks.raw_alloc(B * nf * nb * 4)
    try:
        _cuda.stft_raw(xp, op, B, L, n_fft, hop, True, "magnitude", 1e-10, "hann", 1)
        hooks.synchronize()
        raw = fetch(op, (B, nf, nb), np.float32)
    finally:
        hooks.raw_free(xp)
        hooks.raw_free(op)
    np.testing.assert_allclose(got, raw, rtol=1e-6, atol=1e-6 * raw.max())


def test_plan_out_dtype_rules():
    n_fft, hop, B, L = 512, 128, 1, 2000
    y = signal(np.random.default_rng(2), B, L, np.float32)
    ref = frame_major(_cpu.stft_run(y, "hann", n_fft, hop, True, "power"))
    nf, nb = ref.shape[1], ref.shape[2]
    # float in, half out
    half = plan_run(make_plan(output="power", out_dtype="fp16"), y, nf, nb, np.float16).astype(np.float64)
    assert np.max(np.abs(half - ref)) < 2e-3 * ref.max()
    # an empty out_dtype follows dtype: a double plan writes doubles
    p64 = make_plan(output="power", dtype="fp64")
    assert p64.config()["out_dtype"] == "fp64"
    got = plan_run(p64, y.astype(np.float64), nf, nb, np.float64)
    assert_stft_close(got, frame_major(_cpu.stft_run(y.astype(np.float64), "hann", n_fft, hop, True, "power")),
                      "power", np.float64, n_fft)
    # float in, double out
    wide = plan_run(make_plan(output="power", out_dtype="fp64"), y, nf, nb, np.float64)
    assert_stft_close(wide, ref, "power", np.float32, n_fft)


def test_plan_queries():
    p = make_plan(n_fft=1024, hop=256, output="magnitude", window="hann")
    assert p.frames_bins(1024) == (5, 513)
    assert make_plan(center=False).frames_bins(512) == (1, 257)
    assert p.tuning() == {"ept": 0, "fpb": 0, "tpf": 0, "core": "auto"}
    cfg = p.config()
    assert list(cfg) == ["n_fft", "hop", "center", "ept", "fpb", "tpf", "core", "compute", "out_dtype", "output"]
    assert (cfg["n_fft"], cfg["hop"], cfg["center"], cfg["compute"], cfg["out_dtype"], cfg["output"]) == \
        (1024, 256, True, "fp32", "fp32", "magnitude")
    assert cfg["ept"] * cfg["tpf"] == 512
    p.set_tuning(16, 2, 0, "warp")
    assert p.tuning() == {"ept": 16, "fpb": 2, "tpf": 0, "core": "warp"}
    cfg = p.config()
    assert (cfg["ept"], cfg["tpf"], cfg["fpb"], cfg["core"]) == (16, 32, 2, "warp")
    p.set_tuning(8, 1, 0, "CT")
    assert p.tuning()["core"] == "auto"
    src = p.source(4096)
    assert src.startswith("// orvane fft_r2c<1024, EPT<8>, TPF<64>, FPB<1>> core=ct\n")
    assert " orvane_stft(" in src
    assert make_plan(dtype="fp16").config()["compute"] == "fp16"
    assert make_plan(output="dB").config()["output"] == "complex"
    assert make_plan(dtype="float32").config()["compute"] == "fp32"


LONG = 2**31


@pytest.mark.parametrize("make,exc,msg", [
    (lambda: _cuda.stft_run(np.zeros((1, 256), np.float32), "hann", 512, 128, True, "complex"),
     ValueError, "stft: signal length must exceed pad for reflect padding"),
    (lambda: _cuda.stft_run(np.zeros((1, 511), np.float32), "hann", 512, 128, False, "complex"),
     ValueError, "stft: signal too short for n_fft"),
    (lambda: _cuda.stft_run(np.zeros((1, 600), np.float32), "hann", 512, 0, True, "complex"),
     ValueError, "stft: hop must be >= 1, got 0"),
    (lambda: _cuda.stft_run(np.zeros((1, 600), np.float32), "hann", 1, 1, False, "complex"),
     ValueError, "stft: n_fft must be at least 2, got 1"),
    (lambda: _cuda.stft_run(np.zeros(600, np.float32), "hann", 64, 16, True, "complex"),
     ValueError, "expected a 2-D (batch, samples) array"),
    (lambda: _cuda.stft_run(np.zeros((1, 600), np.float16), "hann", 64, 16, True, "complex"),
     TypeError, "float16 input is not supported here; cast to float32"),
    (lambda: _cuda.stft_run(np.zeros((1, 600), np.float32), np.ones(63), 64, 16, True, "complex"),
     ValueError, "window array must have win_length (64) samples, got 63"),
    (lambda: _cuda.stft_run(np.zeros((1, 600), np.float32), "hanning", 64, 16, True, "complex"),
     ValueError, "window must be one of"),
    (lambda: _cuda.stft_run(np.zeros((65536, 16), np.float32), "hann", 16, 16, False, "complex"),
     RuntimeError, "orvane_stft: batch exceeds grid.y limit"),
    (lambda: _cuda.stft_raw(0, 0, 1, 256, 512, 128, True, "complex", 1e-10, "hann", 1),
     ValueError, "stft: signal length must exceed pad for reflect padding"),
    (lambda: _cuda.stft_raw(0, 0, 1, 600, 512, 0, True, "complex", 1e-10, "hann", 1),
     ValueError, "stft: hop must be >= 1, got 0"),
    (lambda: _cuda.stft_raw(0, 0, 1, 600, 512, 128, True, "complex", 1e-10, "hann", 1),
     ValueError, "stft: x_ptr: null device pointer"),
    (lambda: _cuda.stft_raw(0, 0, 1, LONG, 512, 128, True, "complex", 1e-10, "hann", 1),
     ValueError, "stft: length must fit in 32 bits"),
    (lambda: make_plan().frames_bins(256), ValueError, "stft: signal length must exceed pad for reflect padding"),
    (lambda: make_plan(center=False).frames_bins(511), ValueError, "stft: signal too short for n_fft"),
    (lambda: make_plan(hop=0), ValueError, "STFTPlan: hop must be at least 1, got 0"),
    (lambda: make_plan(n_fft=1), ValueError, "STFTPlan: n_fft must be at least 2, got 1"),
    (lambda: make_plan(n_fft=LONG), ValueError, "STFTPlan: n_fft must fit in 32 bits"),
    (lambda: make_plan(ept=LONG), ValueError, "STFTPlan: ept must fit in 32 bits"),
    (lambda: make_plan(fpb=LONG), ValueError, "STFTPlan: fpb must fit in 32 bits"),
    (lambda: make_plan(tpf=LONG), ValueError, "STFTPlan: tpf must fit in 32 bits"),
    (lambda: make_plan().set_tuning(8, LONG, 0, "ct"), ValueError, "STFTPlan: fpb must fit in 32 bits"),
    (lambda: make_plan(win_length=500), ValueError, "win_length must equal n_fft"),
    (lambda: make_plan(window="nuttal"), ValueError, "window must be one of"),
    (lambda: make_plan().run_ptr(0, 0, 1, 256), ValueError,
     "stft: signal length must exceed pad for reflect padding"),
    (lambda: make_plan().run_ptr(0, 0, 1, 1000), ValueError, "stft: x_ptr: null device pointer"),
])
def test_refusals(make, exc, msg):
    with pytest.raises(exc) as e:
        make()
    assert msg in str(e.value)


def test_plan_accepts_what_it_must():
    make_plan(win_length=0)
    make_plan(win_length=-1)
    make_plan(win_length=512)
    p = make_plan(window="nuttal", dtype="fp64")  # double plans read the window at run time
    with pytest.raises(ValueError, match="window must be one of"):
        plan_run(p, np.zeros((1, 2000)), 16, 257, np.complex128)
    # empty batches return at once
    assert _cuda.stft_raw(0, 0, 0, 600, 512, 128, True, "complex", 1e-10, "hann", 1) is None
    assert make_plan().run_ptr(0, 0, 0, 1000) is None
    assert _cuda.stft_run(np.zeros((0, 600), np.float32), "hann", 64, 16, True, "power").shape == (0, 33, 38)


def test_raw_pointers_are_checked():
    hooks.ensure_context(0)
    n_fft, hop, B, L = 64, 16, 2, 300
    nf = 1 + (L + n_fft - n_fft) // hop
    small = hooks.raw_alloc(B * L * 4 - 4)
    good = hooks.raw_alloc(B * L * 4)
    out_small = hooks.raw_alloc(B * nf * 33 * 8 - 8)
    try:
        with pytest.raises(ValueError, match="stft: x_ptr: the buffer holds"):
            _cuda.stft_raw(small, good, B, L, n_fft, hop, True, "complex", 1e-10, "hann", 1)
        with pytest.raises(ValueError, match="stft: out_ptr: the buffer holds"):
            _cuda.stft_raw(good, out_small, B, L, n_fft, hop, True, "complex", 1e-10, "hann", 1)
        with pytest.raises(ValueError, match="stft: out_ptr: null device pointer"):
            make_plan(n_fft=n_fft, hop=hop).run_ptr(good, 0, B, L)
    finally:
        for p in (small, good, out_small):
            hooks.raw_free(p)


def test_raw_pointer_of_another_device_is_refused():
    need_devices(2)
    hooks.ensure_context(1)
    other = hooks.raw_alloc(1 << 16)
    hooks.ensure_context(0)
    try:
        with pytest.raises(ValueError, match="stft: x_ptr: pointer is on device 1, not on device 0"):
            _cuda.stft_raw(other, other, 1, 300, 64, 16, True, "complex", 1e-10, "hann", 1)
    finally:
        hooks.ensure_context(1)
        hooks.raw_free(other)
        hooks.ensure_context(0)


@standin_only
def test_half_compute_forms_loud_magnitudes_in_float():
    # Bins of a loud frame square beyond binary16's range; computed in half
    # the power would overflow before the logarithm or the square root.
    out = ok(run_py("""
        import numpy as np
        from orvane import _cuda, _cpu
        import _cuda_hooks as hooks
        hooks.ensure_context(0)
        n, hop, B, L = 512, 128, 1, 2048
        y = (np.random.default_rng(0).uniform(-1, 1, (B, L)) * 60).astype(np.float16)
        for output in ("db", "magnitude"):
            ref = np.transpose(_cpu.stft_run(y.astype(np.float32), "boxcar", n, hop, True, output), (0, 2, 1))
            nf, nb = ref.shape[1], ref.shape[2]
            xp = hooks.raw_alloc(B * L * 2); hooks.htod(xp, y.tobytes())
            op = hooks.raw_alloc(B * nf * nb * 2)
            _cuda.stft_raw(xp, op, B, L, n, hop, True, output, 1e-10, "boxcar", 0)
            hooks.synchronize()
            got = np.frombuffer(hooks.dtoh(op, B * nf * nb * 2), np.float16).reshape(ref.shape).astype(np.float64)
            assert np.all(np.isfinite(got)), output
            # half-precision butterflies: compare the loud bins
            keep = ref > (ref.max() - 20 if output == "db" else 0.1 * ref.max())
            err = np.max(np.abs(got - ref)[keep]) / (1.0 if output == "db" else np.max(ref))
            print(output, err)
            assert err < (0.5 if output == "db" else 0.03), (output, err)
    """, env={"ORVANE_F16_MIXED": "0"}))
    assert "db" in out and "magnitude" in out


@standin_only
def test_autotune_on_the_virtual_clock_picks_the_fastest_candidate():
    out = ok(run_py("""
        import re
        import numpy as np
        from orvane import _cuda
        import _cuda_hooks as hooks
        hooks.ensure_context(0)
        n, hop, B, L = 512, 128, 2, 4096
        y = np.random.default_rng(0).standard_normal((B, L)).astype(np.float32)
        xp = hooks.raw_alloc(y.nbytes); hooks.htod(xp, y.tobytes())
        p = _cuda.STFTPlan(n, hop, 0, "hann", True, "power", "", "fp32", "cuda:0", 0, 0, 0, "auto", 1e-10)
        nf, nb = p.frames_bins(L)
        # On the virtual clock a launch costs 2 us + 1 ns per thread: the
        # expected winner is the first candidate with the fewest threads.
        best, cost = None, None
        for ept in (8, 16):
            for fpb in (1, 2, 4, 8):
                p.set_tuning(ept, fpb, 0, "auto")
                m = re.match(r"// orvane fft_r2c<\\d+, EPT<(\\d+)>, TPF<(\\d+)>, FPB<(\\d+)>>", p.source(L))
                tpf, f = int(m.group(2)), int(m.group(3))
                threads = -(-nf // f) * f * tpf * B
                if cost is None or threads < cost:
                    best, cost = (ept, fpb), threads
        p.set_tuning(4, 3, 64, "ct")
        p.autotune_ptr(xp, B, L, 2, 1)
        t = p.tuning()
        print(t, best)
        assert (t["ept"], t["fpb"]) == best
        assert t["tpf"] == 0 and t["core"] == "auto"
    """, env={"CUDASIM_VIRTUAL_CLOCK": "1", "CUDASIM_L2": "64K"}))
    assert "auto" in out


@standin_only
def test_autotune_ties_keep_the_earlier_candidate():
    # n_fft 4096 in float is EPT16 whatever ept is asked, so ept 8 and 16
    # time the same: the first (ept 8) stays.
    out = ok(run_py("""
        import numpy as np
        from orvane import _cuda
        import _cuda_hooks as hooks
        hooks.ensure_context(0)
        n, hop, B, L = 4096, 4096, 1, 4096
        y = np.zeros((B, L), np.float32)
        xp = hooks.raw_alloc(y.nbytes); hooks.htod(xp, y.tobytes())
        p = _cuda.STFTPlan(n, hop, 0, "hann", False, "complex", "", "fp32", "cuda:0", 0, 0, 0, "warp", 1e-10)
        p.autotune_ptr(xp, B, L, 1, 1)
        print(p.tuning())
        assert p.tuning() == {"ept": 8, "fpb": 1, "tpf": 0, "core": "auto"}
    """, env={"CUDASIM_VIRTUAL_CLOCK": "1", "CUDASIM_L2": "64K"}))
    assert "ept" in out


def test_autotune_failure_keeps_the_candidate_being_timed():
    p = make_plan(n_fft=16, hop=16, center=False)
    p.set_tuning(16, 4, 32, "ct")
    hooks.ensure_context(0)
    xp = hooks.raw_alloc(65536 * 16 * 4)
    try:
        with pytest.raises(RuntimeError, match="orvane_stft: batch exceeds grid.y limit"):
            p.autotune_ptr(xp, 65536, 16, 1, 1)
    finally:
        hooks.raw_free(xp)
    assert p.tuning() == {"ept": 8, "fpb": 1, "tpf": 0, "core": "auto"}


# Mixed-radix frame lengths and the staged route run on the shared-memory
# FFT stages; until those are part of the build these tests skip.
def skip_without_fft_stages(run):
    try:
        return run()
    except RuntimeError as e:
        if "is not built into this tree" in str(e):
            pytest.skip("the shared-memory FFT stages are not built in")
        raise


MIXED = [
    (17, 4, True, "complex", "hann", np.float32, 3, 100),
    (17, 5, True, "power", "array", np.float64, 1, 120),
    (51, 13, False, "power", "array", np.float64, 1, 400),
    (51, 51, True, "complex", "hamming", np.float64, 3, 51),
    (97, 97, False, "magnitude", "hann", np.float32, 1, 97),
    (194, 50, True, "complex", "blackman", np.float64, 1, 900),
    (400, 160, True, "magnitude", "hamming", np.float32, 3, 2000),
    (441, 100, True, "db", "blackman", np.float64, 1, 3000),
    (2000, 500, True, "complex", "hann", np.float32, 1, 6000),
]


@pytest.mark.parametrize("n_fft,hop,center,output,window,dtype,batch,length", MIXED)
def test_mixed_lengths_equal_the_cpu_stft(n_fft, hop, center, output, window, dtype, batch, length):
    rng = np.random.default_rng(n_fft + hop)
    y = signal(rng, batch, length, dtype)
    w = window_arg(window, n_fft)
    ref = _cpu.stft_run(y, w, n_fft, hop, center, output)
    got = skip_without_fft_stages(lambda: _cuda.stft_run(y, w, n_fft, hop, center, output))
    assert_stft_close(got, ref, output, dtype, n_fft)
    # the raw driver with its own twiddle table (odd lengths in double
    # index a table of 2 n_fft entries)
    prec = 2 if dtype == np.float64 else 1
    nf, nb = ref.shape[2], ref.shape[1]
    xp = device_copy(y)
    op = hooks.raw_alloc(batch * nf * nb * ref.dtype.itemsize)
    try:
        _cuda.stft_raw(xp, op, batch, length, n_fft, hop, center, output, 1e-10, w, prec)
        hooks.synchronize()
        raw = fetch(op, (batch, nf, nb), ref.dtype)
    finally:
        hooks.raw_free(xp)
        hooks.raw_free(op)
    assert_stft_close(raw, frame_major(ref), output, dtype, n_fft)


@standin_only
@pytest.mark.parametrize("n_fft,dtype,output", [(1024, np.float32, "complex"), (400, np.float64, "power"),
                                                 (97, np.float32, "magnitude"), (2048, np.float64, "db")])
def test_fused_equals_staged(tmp_path, n_fft, dtype, output):
    """A small opt-in shared-memory limit sends the same STFT through the
    staged route (the odd member for odd lengths)."""
    y = signal(np.random.default_rng(4), 2, 3 * n_fft + 5, dtype)
    fused = skip_without_fft_stages(lambda: _cuda.stft_run(y, "hann", n_fft, n_fft // 4, True, output))
    np.save(tmp_path / "y.npy", y)
    np.save(tmp_path / "fused.npy", fused)
    proc = run_py(f"""
        import numpy as np
        from orvane import _cuda
        y = np.load({str(tmp_path / 'y.npy')!r})
        try:
            got = _cuda.stft_run(y, "hann", {n_fft}, {n_fft // 4}, True, {output!r})
        except RuntimeError as e:
            if "is not built into this tree" in str(e):
                print("MISSING"); raise SystemExit(0)
            raise
        np.save({str(tmp_path / 'staged.npy')!r}, got)
    """, env={"CUDASIM_SMEM_OPTIN": "1024", "CUDASIM_DEVICES": "1"})
    if "MISSING" in ok(proc):
        pytest.skip("the shared-memory FFT stages are not built in")
    staged = np.load(tmp_path / "staged.npy")
    assert_stft_close(staged, fused, output, dtype, n_fft, scale=2.0)


def test_half_plan_computes_in_float_when_that_fits():
    n_fft, hop, B, L = 1024, 256, 2, 4000
    y = signal(np.random.default_rng(8), B, L, np.float16)
    p = make_plan(n_fft=n_fft, hop=hop, dtype="fp16", output="magnitude")
    assert p.config()["compute"] == "fp16" and p.config()["out_dtype"] == "fp16"
    ref = frame_major(_cpu.stft_run(y.astype(np.float32), "hann", n_fft, hop, True, "magnitude"))
    nf, nb = p.frames_bins(L)
    got = plan_run(p, y, nf, nb, np.float16).astype(np.float64)
    # float butterflies: only the binary16 rounding of the output remains
    assert np.max(np.abs(got - ref) / np.maximum(ref, 1e-3 * ref.max())) < 1e-3


def test_plan_resolved_to_the_staged_route():
    # 2^16 points in float do not fit one block of the default opt-in limit
    p = make_plan(n_fft=1 << 16, hop=1 << 14, center=False)
    assert p.config()["core"] == "ct"
    with pytest.raises(ValueError, match=r"stft: FourStep core must route to the staged path \(n1=128 n2=256\)"):
        p.source(1 << 16)


@standin_only
def test_cores_under_the_text_changing_switches():
    """No bank padding, constant first-pass twiddles in every precision and a
    minimum-blocks launch bound: every core still computes the STFT."""
    ok(run_py("""
        import numpy as np
        from orvane import _cuda, _cpu
        import _cuda_hooks as hooks
        hooks.ensure_context(0)
        y = np.random.default_rng(1).standard_normal((2, 5000))
        for dtype, core, n in (("fp32", "ct", 512), ("fp32", "warp", 512), ("fp32", "ept16", 2048),
                               ("fp64", "ept16", 1024), ("fp64", "ct", 256)):
            npdt = np.float64 if dtype == "fp64" else np.float32
            x = y.astype(npdt)
            p = _cuda.STFTPlan(n, n // 4, 0, "hann", True, "complex", "", dtype, "cuda:0", 0, 0, 0, core, 1e-10)
            assert p.config()["core"] == core, (core, p.config())
            src = p.source(x.shape[1])
            assert "#define SHP(i) (i)\\n" in src and "__launch_bounds__(" in src and ", 2)" in src
            nf, nb = p.frames_bins(x.shape[1])
            xp = hooks.raw_alloc(x.nbytes); hooks.htod(xp, x.tobytes())
            cdt = np.complex128 if dtype == "fp64" else np.complex64
            op = hooks.raw_alloc(2 * nf * nb * np.dtype(cdt).itemsize)
            p.run_ptr(xp, op, 2, x.shape[1])
            hooks.synchronize()
            got = np.frombuffer(hooks.dtoh(op, 2 * nf * nb * np.dtype(cdt).itemsize), cdt).reshape(2, nf, nb)
            ref = np.transpose(_cpu.stft_run(x, "hann", n, n // 4, True, "complex"), (0, 2, 1))
            tol = (1e-12 if dtype == "fp64" else 3e-6) * np.log2(n)
            err = np.max(np.abs(got - ref)) / np.max(np.abs(ref))
            assert err < tol, (dtype, core, n, err)
    """, env={"ORVANE_BANKPAD": "0", "ORVANE_CONST_TW": "1", "ORVANE_LB2": "2"}))


def test_plan_runs_on_the_device_its_text_names():
    need_devices(2)
    n_fft, hop, B, L = 256, 64, 1, 1000
    y = signal(np.random.default_rng(9), B, L, np.float32)
    ref = frame_major(_cpu.stft_run(y, "hann", n_fft, hop, True, "power"))
    nf, nb = ref.shape[1], ref.shape[2]
    x0 = device_copy(y)  # on device 0
    hooks.ensure_context(1)
    x1 = hooks.raw_alloc(y.nbytes)
    hooks.htod(x1, y.tobytes())
    o1 = hooks.raw_alloc(B * nf * nb * 4)
    try:
        p = make_plan(n_fft=n_fft, hop=hop, output="power", device="cuda:1")
        p.run_ptr(x1, o1, B, L)
        hooks.ensure_context(1)
        hooks.synchronize()
        got = fetch(o1, (B, nf, nb), np.float32)
        with pytest.raises(ValueError, match="stft: x_ptr: pointer is on device 0, not on device 1"):
            p.run_ptr(x0, o1, B, L)
    finally:
        hooks.ensure_context(1)
        hooks.raw_free(x1)
        hooks.raw_free(o1)
        hooks.ensure_context(0)
        hooks.raw_free(x0)
    assert_stft_close(got, ref, "power", np.float32, n_fft)


@standin_only
def test_route_keys():
    proc = run_py("""
        import numpy as np
        from orvane import _cuda
        import _cuda_hooks as hooks
        hooks.ensure_context(0)
        y = np.zeros((1, 4096), np.float32)
        xp = hooks.raw_alloc(y.nbytes); hooks.htod(xp, y.tobytes())
        op = hooks.raw_alloc(1 << 20)
        _cuda.stft_raw(xp, op, 1, 4096, 512, 128, True, "complex", 1e-10, "hann", 1)
        _cuda.stft_raw(xp, op, 1, 4096, 512, 128, True, "magnitude", 1e-10, "hann", 1)
        _cuda.stft_raw(xp, op, 1, 4096, 512, 128, True, "magnitude", 1e-6, "hann", 1)
        _cuda.stft_raw(xp, op, 1, 4096, 512, 128, True, "db", 1e-10, "hann", 1)
        _cuda.stft_raw(xp, op, 1, 4096, 512, 128, True, "db", 1e-6, "hann", 1)
        _cuda.stft_run(y.astype(np.float64), "hann", 1024, 256, True, "power")
        p = _cuda.STFTPlan(1024, 256, 0, "hann", True, "magnitude", "", "fp32", "cuda:0", 0, 0, 0, "auto", 1e-10)
        p.run_ptr(xp, op, 1, 4096)
    """, env={"ORVANE_ROUTE_DEBUG": "1"})
    ok(proc)
    keys = [l[len("[orvane route] "):] for l in proc.stderr.splitlines() if l.startswith("[orvane route] ")]
    assert keys == [
        "raw_stft_512_128_1_1_0_1_256_8_8_32_1_d0#orvane_stft#d0",
        "raw_stft_512_128_1_1_1_1_256_8_8_32_1_d0#orvane_stft#d0",
        "raw_stft_512_128_1_1_3_1_256_8_8_32_1_d0_e3ddb7cdfd9d7bdbb#orvane_stft#d0",
        "raw_stft_512_128_1_1_3_1_256_8_8_32_1_d0_e3eb0c6f7a0b5ed8d#orvane_stft#d0",
        "np_stft_1024_256_2_2_0_512_2#orvane_stft#d0",
        "plan_stft_1024_256_1_1_1_1_1_512_8_2_64_0_d0#orvane_stft#d0",
    ]


def test_warp_request_below_one_warp_of_values_falls_back():
    # 32 threads on 16 complex values: the warp core hands the frame to the
    # framed load and the Cooley-Tukey passes.
    p = make_plan(n_fft=32, hop=8, tpf=32, core="warp", output="power")
    assert p.config()["core"] == "warp"
    y = signal(np.random.default_rng(12), 2, 300, np.float32)
    ref = frame_major(_cpu.stft_run(y, "hann", 32, 8, True, "power"))
    nf, nb = p.frames_bins(300)
    assert_stft_close(plan_run(p, y, nf, nb, np.float32), ref, "power", np.float32, 32)


@standin_only
def test_half_compute_on_every_core():
    ok(run_py("""
        import numpy as np
        from orvane import _cuda, _cpu
        import _cuda_hooks as hooks
        hooks.ensure_context(0)
        y = np.random.default_rng(2).uniform(-1, 1, (1, 6000)).astype(np.float16)
        for core, n in (("ct", 256), ("warp", 512), ("ept16", 2048)):
            p = _cuda.STFTPlan(n, n // 4, 0, "hamming", True, "complex", "", "fp16", "cuda:0", 0, 0, 0, core,
                               1e-10)
            assert p.config()["core"] == core, p.config()
            assert "typedef __half2 cplx;" in p.source(6000)
            nf, nb = p.frames_bins(6000)
            xp = hooks.raw_alloc(y.nbytes); hooks.htod(xp, y.tobytes())
            op = hooks.raw_alloc(nf * nb * 4)
            p.run_ptr(xp, op, 1, 6000)
            hooks.synchronize()
            raw = np.frombuffer(hooks.dtoh(op, nf * nb * 4), np.float16).astype(np.float64).reshape(1, nf, 2 * nb)
            got = raw[..., 0::2] + 1j * raw[..., 1::2]
            ref = np.transpose(_cpu.stft_run(y.astype(np.float32), "hamming", n, n // 4, True, "complex"), (0, 2, 1))
            err = np.max(np.abs(got - ref)) / np.max(np.abs(ref))
            print(core, err)
            assert err < 5e-3, (core, err)
    """, env={"ORVANE_F16_MIXED": "0"}))


@standin_only
def test_staged_route_slices_rows_past_the_grid_height():
    """65541 signal rows: the fused kernel refuses them, the staged route
    (forced by a tiny opt-in shared-memory limit) frames and splits them in
    slices of at most 65535 rows."""
    out = ok(run_py("""
        import numpy as np
        from orvane import _cuda, _cpu
        import _cuda_hooks as hooks
        hooks.ensure_context(0)
        B, n = 65541, 32
        y = np.random.default_rng(0).standard_normal((B, n)).astype(np.float32)
        p = _cuda.STFTPlan(n, n, 0, "hann", False, "power", "", "fp32", "cuda:0", 0, 0, 0, "auto", 1e-10)
        try:
            p.source(n)
            raise SystemExit("expected the staged route")
        except ValueError as e:
            assert "FourStep core must route to the staged path" in str(e)
        xp = hooks.raw_alloc(y.nbytes); hooks.htod(xp, y.tobytes())
        op = hooks.raw_alloc(B * 17 * 4)
        p.run_ptr(xp, op, B, n)
        hooks.synchronize()
        got = np.frombuffer(hooks.dtoh(op, B * 17 * 4), np.float32).reshape(B, 1, 17)
        ref = np.transpose(_cpu.stft_run(y, "hann", n, n, False, "power"), (0, 2, 1))
        err = np.max(np.abs(got - ref)) / ref.max()
        assert err < 3e-6 * 5, err
        print("ok", err)
    """, env={"CUDASIM_SMEM_OPTIN": "100", "CUDASIM_DEVICES": "1"}))
    assert out.startswith("ok")


@standin_only
def test_staged_route_honours_the_output_type():
    """On the staged route a float plan writing binary16 or double gets that
    type, as on the fused route; half signals are read as half (a half plan
    whose float kernel does not fit computes fused in half instead)."""
    ok(run_py("""
        import numpy as np
        from orvane import _cuda, _cpu
        import _cuda_hooks as hooks
        hooks.ensure_context(0)
        B, n, hop, L = 3, 32, 8, 300
        y = np.random.default_rng(0).standard_normal((B, L)).astype(np.float32)
        ref = np.transpose(_cpu.stft_run(y, "hann", n, hop, True, "magnitude"), (0, 2, 1))
        nf, nb = ref.shape[1], ref.shape[2]
        def run(dtype, out_dtype, x, el):
            p = _cuda.STFTPlan(n, hop, 0, "hann", True, "magnitude", out_dtype, dtype, "cuda:0", 0, 0, 0, "auto",
                               1e-10)
            if dtype == "fp32":
                try:
                    p.source(L)
                    raise SystemExit("expected the staged route")
                except ValueError:
                    pass
            xp = hooks.raw_alloc(x.nbytes); hooks.htod(xp, x.tobytes())
            op = hooks.raw_alloc(B * nf * nb * np.dtype(el).itemsize)
            p.run_ptr(xp, op, B, L)
            hooks.synchronize()
            return np.frombuffer(hooks.dtoh(op, B * nf * nb * np.dtype(el).itemsize), el).reshape(ref.shape)
        for dtype, out_dtype, x, el, tol in (("fp32", "fp16", y, np.float16, 2e-3), ("fp32", "fp64", y, np.float64, 2e-5),
                                            ("fp16", "", y.astype(np.float16), np.float16, 5e-3)):
            r = ref if x.dtype != np.float16 else np.transpose(
                _cpu.stft_run(x.astype(np.float32), "hann", n, hop, True, "magnitude"), (0, 2, 1))
            got = run(dtype, out_dtype, x, el).astype(np.float64)
            err = np.max(np.abs(got - r)) / r.max()
            assert err < tol, (dtype, out_dtype, err)
        # the raw driver with binary16 input and output
        h = y.astype(np.float16)
        xp = hooks.raw_alloc(h.nbytes); hooks.htod(xp, h.tobytes())
        op = hooks.raw_alloc(B * nf * nb * 2)
        _cuda.stft_raw(xp, op, B, L, n, hop, True, "magnitude", 1e-10, "hann", 0)
        hooks.synchronize()
        got = np.frombuffer(hooks.dtoh(op, B * nf * nb * 2), np.float16).reshape(ref.shape).astype(np.float64)
        r = np.transpose(_cpu.stft_run(h.astype(np.float32), "hann", n, hop, True, "magnitude"), (0, 2, 1))
        assert np.max(np.abs(got - r)) / r.max() < 5e-3
    """, env={"CUDASIM_SMEM_OPTIN": "100", "CUDASIM_DEVICES": "1"}))
