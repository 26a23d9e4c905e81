"""Routing of the GPU real FFT as a pure function of the length, precision,
direction, I/O type, shared-memory limit and switches; the odd-length and
Bluestein queries; FFTPlan; the argument checks of real_fft_raw."""
import numpy as np
import pytest

from cuda_helpers import hooks, need_devices, ok, run_py, standin_only

rf = pytest.importorskip("_rfft_hooks")
_cuda = pytest.importorskip("orvane._cuda")

BIG = 101376  # opt-in shared memory of the stand-in's default device


@pytest.fixture(autouse=True)
def _no_switches(monkeypatch):
    for k in ("ORVANE_RFFT_MIN", "ORVANE_RFFT_EPT", "ORVANE_RFFT_RPB", "ORVANE_FFT_TPF", "ORVANE_FFT_RPB"):
        monkeypatch.delenv(k, raising=False)


def route(N, f64=False, inverse=False, half=False, cap=BIG, odd_ok=True, aligned=True):
    return rf.route(N, f64, inverse, half, cap, odd_ok, aligned)


@pytest.mark.parametrize(
    "N, f64, inverse, want",
    [
        # Odd rows one per transform: rows_pb = rpb.
        (9, True, False, dict(kind="registers", ept=9, tpf=1, rpb=64, shared=21504, rows_pb=64, block=64,
                              radices=[9], key="crfftregs_9_2e9r64o")),
        (1000, True, False, dict(kind="registers", ept=10, tpf=50, rpb=1, shared=8000, radices=[10, 10, 5],
                                 key="crfftregs_1000_2e10r1")),
        (1000, True, True, dict(kind="registers", shared=4656, key="cirfftregs_1000_2e10r1")),
        (459, True, False, dict(kind="shared", tpf=57, rpb=1, shared=(459 + 486) * 16, rows_pb=1, block=57,
                                key="crfft_459_2_2_57x1o")),
        (1024, False, False, dict(kind="registers", m=512, ept=8, tpf=64, rpb=1, shared=4096,
                                  key="crfftregs_1024_1e8r1")),
        (1024, False, True, dict(kind="shared", tpf=64, rpb=1, shared=4096, key="cirfft_1024_1_1_64x1")),
        (1001, False, False, dict(kind="shared", tpf=125, rpb=1, rows_pb=1, shared=8008,
                                  key="crfft_1001_1_1_125x1o")),
        # Odd lengths with a register schedule whose rows split into
        # subsequences of 5 or more: the split shared-memory form.
        (375, True, False, dict(kind="shared")),
        (675, False, True, dict(kind="shared")),
        (45, False, False, dict(kind="shared")),
        (16384, True, False, dict(kind="four_step")),
        (16384, False, False, dict(kind="registers")),
        (32768, False, True, dict(kind="four_step")),
        (16400, False, False, dict(kind="four_step")),
        (16400, True, True, dict(kind="four_step")),
        # 16386 = 2 3 2731: the Bluestein gate comes before the four-step cut.
        (16386, False, False, dict(kind="bluestein")),
    ],
)
def test_worked_routes(N, f64, inverse, want):
    got = route(N, f64, inverse)
    assert {k: got[k] for k in want} == want


def test_odd_lengths_without_schedule_and_the_gate_go_to_bluestein():
    assert route(5, odd_ok=False)["kind"] == "bluestein"
    assert route(621, True, odd_ok=False)["kind"] == "bluestein"
    assert route(41)["kind"] == "bluestein"                           # gate: 41 > 6 log2 82
    assert route(41, half=True)["kind"] == "bluestein_global"          # half I/O: global memory
    assert route(41, f64=True, half=True)["kind"] == "bluestein"       # double has no half I/O
    assert route(16385, odd_ok=True)["kind"] != "four_step"            # odd never takes four-step


@pytest.mark.parametrize("N", [-1, 0, 1, 2, 3])
def test_no_native_schedule(N):
    with pytest.raises(ValueError, match="^rfft: no native schedule for this n$"):
        route(N)


@pytest.mark.parametrize("N, f64, inverse, half, cap, kind", [
    (16000, True, False, False, 64000, "four_step"),   # rows of 8000 complex doubles fit no single kernel
    (16000, True, True, False, 64000, "four_step"),
    (16000, True, True, False, BIG, "registers"),      # the inverse's register rows still fit
    (12800, True, False, False, BIG, "four_step"),
    (14720, True, True, False, 232448, "four_step"),   # even the largest device: 7360 + 7680 Rader entries
    (14720, False, False, False, 49152, "four_step"),
    (134, True, False, False, 600, "bluestein"),       # 67 points: prime, no four-step split
    (134, False, True, True, 300, "bluestein_global"),
    (1001, False, False, False, 4000, "bluestein"),    # odd rows that do not fit
])
def test_rows_no_single_kernel_fits_take_several_kernels(N, f64, inverse, half, cap, kind):
    assert route(N, f64, inverse, half=half, cap=cap)["kind"] == kind


def test_switches(monkeypatch):
    monkeypatch.setenv("ORVANE_RFFT_MIN", "4")
    assert route(16, inverse=True)["kind"] == "registers" and route(16, inverse=True)["m"] == 8
    monkeypatch.setenv("ORVANE_RFFT_MIN", "100000")
    assert route(1024)["kind"] == "shared"
    monkeypatch.delenv("ORVANE_RFFT_MIN")
    monkeypatch.setenv("ORVANE_RFFT_EPT", "16")
    assert route(1024)["ept"] == 16 and route(1024)["radices"] == [16, 16, 2]
    monkeypatch.setenv("ORVANE_RFFT_RPB", "2")
    assert route(1024)["rpb"] == 2 and route(1024)["key"] == "crfftregs_1024_1e16r2"


@pytest.mark.parametrize("name, value", [
    ("ORVANE_RFFT_MIN", "0"), ("ORVANE_RFFT_MIN", "-5"), ("ORVANE_RFFT_MIN", "x"),
    ("ORVANE_RFFT_EPT", "0"), ("ORVANE_RFFT_EPT", "3"), ("ORVANE_RFFT_EPT", "-8"),
    ("ORVANE_RFFT_EPT", "99999999999"), ("ORVANE_RFFT_EPT", "4096"),
    ("ORVANE_RFFT_RPB", "0"), ("ORVANE_RFFT_RPB", "-1"), ("ORVANE_RFFT_RPB", "100000"),
])
@pytest.mark.parametrize("N, f64", [(1024, False), (2000, True), (45, False)])
def test_unfit_switch_values_mean_the_default(monkeypatch, name, value, N, f64):
    base = route(N, f64)
    monkeypatch.setenv(name, value)
    assert route(N, f64) == base


def test_misaligned_input_gets_its_own_shared_key(monkeypatch):
    monkeypatch.setenv("ORVANE_RFFT_MIN", "100000")
    assert route(1024)["key"] == "crfft_1024_1_1_64x1"
    assert route(1024, aligned=False)["key"] == "crfft_1024_1_1_64x1u"
    # Only the forward single-precision half-length load copies 16 bytes.
    assert route(1024, f64=True, aligned=False)["key"] == route(1024, f64=True)["key"]
    assert route(1024, half=True, aligned=False)["key"] == route(1024, half=True)["key"]
    assert route(1024, inverse=True, aligned=False)["key"] == route(1024, inverse=True)["key"]
    assert route(1001, aligned=False)["key"] == route(1001)["key"]


@pytest.mark.parametrize("lo_hi, N, want", [
    ((5, 12), 500, ([10, 10, 5], 10)),
    ((5, 25), 9, ([9], 9)),
    ((5, 25), 459, None),
    ((5, 25), 1001, None),
    ((6, 6), 48, ([6, 2, 2, 2], 6)),
    ((8, 25), 375, ([15, 5, 5], 15)),
    ((5, 25), 625, ([25, 5, 5], 25)),
    ((5, 5), 625, ([5, 5, 5, 5], 5)),
])
def test_register_schedule_search(lo_hi, N, want):
    got = rf.np_regs_schedule(N, *lo_hi)
    assert (got if got is None else (list(got[0]), got[1])) == want


@pytest.mark.parametrize("n, f64, want", [
    (1, False, False), (7, False, False), (9, False, True), (15, True, True), (16, False, False),
    (45, False, True), (459, True, True), (621, True, False), (1001, False, True),
    (17 * 27, False, True), (23 * 9, False, False), (37 * 3, False, True), (47 * 3, False, False),
    (17 * 19, False, False),
])
def test_odd_ok_table(n, f64, want):
    assert _cuda.real_fft_odd_ok(n, f64) is want
    assert _cuda.real_fft_odd_ok(n=n, f64=f64) is want


def test_odd_ok_default_is_single_precision():
    assert _cuda.real_fft_odd_ok(15) is True


@standin_only
def test_odd_ok_asks_the_target_device_and_keeps_the_current_context():
    need_devices(2)
    code = """
        import _cuda_hooks as h, _rfft_hooks as rf
        h.ensure_context(1)
        # 4095 complex doubles and their padding need about 70 KB.
        a, b = rf.real_fft_odd_ok(4095, True, 0), rf.real_fft_odd_ok(4095, True, 1)
        print(a, b, h.current_device())
        print(rf.real_fft_odd_ok(4095, False, 1))
    """
    out = ok(run_py(code, env={"CUDASIM_SMEM_OPTIN": "101376,49152"})).split()
    assert out == ["True", "False", "1", "True"]


@pytest.mark.parametrize("n, want", [
    (-4, False), (0, False), (1, False), (3, False), (1024, False), (37, False), (41, True), (97, True),
    (1000, False), (4099, True), (2 * 509, True), (3 * 23, False),
])
def test_bluestein_ok_table(n, want):
    assert _cuda.real_fft_bluestein_ok(n) is want
    assert _cuda.real_fft_bluestein_ok(n=n) is want


# FFTPlan.

@pytest.mark.parametrize("n, real, bins", [(1024, True, 513), (1023, True, 512), (1024, False, 1024),
                                           (1, True, 1), (2, True, 2)])
def test_plan_bins_and_config(n, real, bins):
    p = _cuda.FFTPlan(n, real)
    assert p.bins() == bins
    cfg = p.config()
    assert list(cfg) == ["n", "real", "bins", "device"]
    assert cfg == {"n": n, "real": real, "bins": bins, "device": 0}
    assert type(cfg["real"]) is bool


@pytest.mark.parametrize("device, dev_id", [("cuda", 0), ("cuda:1", 1), ("gpu:2", 2), ("cuda:abc", 0), ("x:1z", 1)])
def test_plan_device_text(device, dev_id):
    need_devices(dev_id + 1)
    assert _cuda.FFTPlan(64, True, device).config()["device"] == dev_id
    assert _cuda.FFTPlan(n=64, real=False, device=device).config()["device"] == dev_id


@pytest.mark.parametrize("n, msg", [(0, "n must be >= 1"), (-3, "n must be >= 1"),
                                    (2**31, "n must be <= 2147483647"), (2**32 + 64, "n must be <= 2147483647")])
def test_plan_refuses_lengths(n, msg):
    with pytest.raises(ValueError, match="^" + msg + "$"):
        _cuda.FFTPlan(n, True)


@pytest.mark.parametrize("n", [2, 3])
@pytest.mark.parametrize("prec", [0, 1, 2])
def test_plan_of_length_2_or_3_raises_on_run(n, prec):
    p = _cuda.FFTPlan(n, True)
    with pytest.raises(ValueError, match="^rfft: no native schedule for this n$"):
        p.run_ptr(0, 0, 4, False, prec, 0)
    with pytest.raises(TypeError):
        p.run_ptr(0, 0, 4, False, prec)  # every argument is required


# real_fft_raw argument checks.

@pytest.fixture
def bufs():
    hooks.ensure_context(0)
    made = []

    def alloc(nbytes):
        p = hooks.raw_alloc(nbytes)
        made.append(p)
        return p
    yield alloc
    for p in made:
        hooks.raw_free(p)


def test_raw_empty_batch_returns_before_any_check():
    for B in (0, -5):
        assert _cuda.real_fft_raw(0, 0, B, 64, False, 1, 0, 0) is None


def test_raw_refuses_null_and_short_buffers(bufs):
    B, N = 3, 64
    x, y = bufs(B * N * 4), bufs(B * (N // 2 + 1) * 8)
    with pytest.raises(ValueError, match="rfft: x: null device pointer"):
        _cuda.real_fft_raw(0, y, B, N, False, 1, 0, 0)
    with pytest.raises(ValueError, match="rfft: out: null device pointer"):
        _cuda.real_fft_raw(x, 0, B, N, False, 1, 0, 0)
    # Doubles need twice the bytes; the inverse reads bins and writes reals.
    with pytest.raises(ValueError, match="rfft: x: the buffer holds"):
        _cuda.real_fft_raw(x, y, B, N, False, 2, 0, 0)
    with pytest.raises(ValueError, match="rfft: out: the buffer holds"):
        _cuda.real_fft_raw(bufs(B * (N // 2 + 1) * 16), x, B, N, True, 2, 0, 0)
    with pytest.raises(ValueError, match="rfft: x: the buffer holds"):
        _cuda.real_fft_raw(x + 4, y, B, N, False, 1, 0, 0)
    with pytest.raises(ValueError, match="B must not exceed 2147483647"):
        _cuda.real_fft_raw(x, y, 2**31, N, False, 1, 0, 0)


def test_raw_refuses_a_pointer_of_another_device(bufs):
    need_devices(2)
    x = bufs(64 * 4)
    hooks.ensure_context(1)
    y = hooks.raw_alloc(33 * 8)
    try:
        with pytest.raises(ValueError, match="rfft: out: pointer is on device 1, not on device 0"):
            _cuda.real_fft_raw(x, y, 1, 64, False, 1, 0, 0)
    finally:
        hooks.raw_free(y)


@pytest.mark.parametrize("bad", [-1, 2**64])
def test_raw_pointer_arguments_are_unsigned_64_bit(bad):
    with pytest.raises(TypeError):
        _cuda.real_fft_raw(bad, 0, 1, 64, False, 1, 0, 0)


# The long even route and the Bluestein route, planned.

@pytest.mark.parametrize("N, dt, cap, inverse, fused_on, want", [
    # M = 65536 in double with 48 KiB: 256 x 256, stage-1 tiles of 4 columns,
    # the mirror stage takes 2 column pairs within half the capacity.
    (2**17, 2, 49152, False, True, dict(fused=True, m1=256, m2=256, T1=4, tpf1=128, T2=2, tpf2=128,
                                        s2=(1024 + 64) * 16, key1="cfr1_131072_2_2_4x128",
                                        key2="cfr2_131072_2_2_2x128")),
    # One column pair per block still fits...
    (2**23, 1, 49152, False, True, dict(fused=True, m1=2048, m2=2048, T2=1, s2=(4096 + 256) * 8)),
    # ...but not here: the split route, although M itself splits.
    (2**23, 1, 20000, False, True, dict(fused=False)),
    (2 * 81, 1, 49152, False, True, dict(fused=False)),    # m2 = 9 is odd
    (2**17, 2, 49152, True, True, dict(fused=False)),      # never for the inverse
    (2**17, 2, 49152, False, False, dict(fused=False)),    # ORVANE_RFFT_FUSED=0
    (2**17, 0, 49152, True, True, dict(key_split="crsplit_131072_2_0", key_pack="crpack_131072_2_0")),
])
def test_real_four_step_plans(N, dt, cap, inverse, fused_on, want):
    io = 0 if want.get("key_split") else dt
    got = rf.factor_plan(N, 2 if io == 0 else dt, cap, io, inverse, True, fused_on)
    assert {k: got[k] for k in want} == want


def test_misaligned_real_input_gets_its_own_first_stage():
    assert rf.factor_plan(2**17, 1, 49152, 1, False, False, True)["key1"].endswith("_u")
    assert not rf.factor_plan(2**17, 1, 49152, 1, False, True, True)["key1"].endswith("_u")


@pytest.mark.parametrize("N, inverse, dt, cap, half, want", [
    (5, False, 1, BIG, False, dict(global_=False, M=16, tpf=16, shared=(16 + 1 + 1) * 8, key="crblue_5_16_1_f_16_1")),
    (5, True, 2, BIG, False, dict(global_=False, M=16, tpf=16, shared=(16 + 2 + 1) * 16, key="crblue_5_16_2_i_16_1")),
    # An odd row's pruned convolution spans 621 + 310 points: 960 = 15 * 64.
    (621, False, 2, BIG, False, dict(global_=False, M=960, K=311, tpf=30, shared=(960 + 120 + 1) * 16,
                                     key="crblue_621_960_2_f_30_1")),
    # Past the shared memory, the same pruned convolution on the global path.
    (621, False, 2, (960 + 120 + 1) * 16 - 1, False, dict(global_=True, M=960, K=311, key="cgrpre_621_960_2_2_f")),
    (4099, True, 2, BIG, False, dict(global_=True, M=6400, K=2050, key="cgrpre_4099_6400_2_2_i")),
    # An even row as its 1429 sample pairs over a smooth length: 2880 = 45 *
    # 64, not 8192 (the row) nor 4096 (a power of two).
    (2858, False, 1, BIG, False, dict(global_=False, L=1429, M=2880, tpf=180, shared=(2880 + 180 + 1) * 8,
                                      key="crblue_2858_2880_1_f_180_1")),
    # Half-precision rows always take the global path; an even row there as
    # its 10007 sample pairs: 20480 points, not 65536.
    (401, False, 1, BIG, True, dict(global_=True, M=640, K=201, key="cgrpre_401_640_1_0_f")),
    (20014, True, 1, BIG, True, dict(global_=True, L=10007, M=20480, K=0, key="cgrpre_20014_20480_1_0_i")),
])
def test_real_bluestein_plans(N, inverse, dt, cap, half, want):
    got = rf.bluestein_plan(N, inverse, dt, cap, half)
    got["global_"] = got.pop("global")
    assert {k: got[k] for k in want} == want
