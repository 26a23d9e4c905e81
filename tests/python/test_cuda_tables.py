"""Device tables of the GPU module: contents against numpy and scipy, one
table per device, and content identity (different data never shares a
table; a plan key reused with other arrays is refused)."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.fft
import scipy.signal

import _cuda_table_hooks as h


def _device_count():
    n = 0
    while n < 4:
        try:
            h.ensure_context(n)
        except Exception:
            break
        n += 1
    return n


DEVICES = _device_count()
pytestmark = pytest.mark.skipif(DEVICES == 0, reason="no CUDA device")
two_devices = pytest.mark.skipif(DEVICES < 2, reason="needs two devices")


@pytest.fixture(autouse=True)
def _device0():
    h.ensure_context(0)


def fetch(ptr, count, dtype):
    dt = np.dtype(dtype)
    return np.frombuffer(h.download(ptr, count * dt.itemsize), dtype=dt)


def _root(k, m):
    return np.exp(-2j * np.pi * np.asarray(k, dtype=np.float64) / m)


def _full(D, P):
    """Expected full layout: W_D, then (when P) W_L, numpy's FFT of the Rader
    kernel and the (log, g^-q) index pairs."""
    parts = [_root(np.arange(D), D)]
    if P:
        L = P - 1
        g = next(v for v in range(2, P) if len({pow(v, i, P) for i in range(L)}) == L)
        ginv = pow(g, P - 2, P)
        log = {pow(g, i, P): i for i in range(L)}
        parts += [_root(np.arange(L), L),
                  np.fft.fft(_root([pow(ginv, i, P) for i in range(L)], P)),
                  np.array([log[q + 1] + 1j * pow(ginv, q, P) for q in range(L)])]
    return np.concatenate(parts)


def _pow2(n):
    return np.concatenate([_root(np.arange(n // 4), n // 2), _root(np.arange(n // 2), n)])


# (entry point, n, rader prime argument, expected double content)
LUTS = [
    ("stft", 512, 0, _pow2(512)),
    ("stft", 400, 0, _full(400, 0)),        # 200 = 8, 5, 5: no Rader pass
    ("stft", 51, 0, _full(102, 17)),        # odd: D = 2 n; 51 = 3, 17
    ("istft", 512, 0, _full(512, 0)),       # full layout even for powers of two
    ("istft", 68, 0, _full(68, 17)),        # len 34 = 2, 17
    ("adjoint", 34, 0, _full(68, 17)),
    ("fft", 34, 17, _full(34, 17)),
    ("fft", 7, 0, _full(7, 0)),
]


@pytest.mark.parametrize("which,n,p,want", LUTS, ids=[f"{w}{n}" for w, n, _, _ in LUTS])
def test_twiddle_tables(which, n, p, want):
    ptr = h.lut(which, n, p, True)
    assert h.lut(which, n, p, True) == ptr
    got = fetch(ptr, want.size, np.complex128)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-13 * max(1, np.sqrt(want.size)))
    # Float kernels never read twiddles: one zero complex<float> placeholder.
    fptr = h.lut(which, n, p, False)
    assert h.download(fptr, 8) == bytes(8)


def test_twiddle_tables_share_by_name_only():
    # Same content, different entry points: separate tables.
    assert h.lut("stft", 400, 0, True) != h.lut("istft", 400, 0, True)
    np.testing.assert_array_equal(fetch(h.lut("stft", 400, 0, True), 400, np.complex128),
                                  fetch(h.lut("istft", 400, 0, True), 400, np.complex128))
    # The float fft placeholder's name does not carry the Rader prime.
    assert h.lut("fft", 34, 17, False) == h.lut("fft", 34, 0, False)
    assert h.lut("fft", 34, 17, True) != h.lut("fft", 34, 0, True)


@pytest.mark.parametrize("n", [0, -4])
def test_twiddle_sizes_refused(n):
    with pytest.raises(ValueError, match="n_fft must be in"):
        h.lut("stft", n, 0, True)


@pytest.mark.parametrize("n_out,n_in,lifter", [(13, 40, 0.0), (13, 40, 22.0), (20, 128, 5.5), (1, 3, 0.0),
                                               (13, 40, -3.0), (13, 40, float("nan"))])
@pytest.mark.parametrize("dbl", [True, False])
def test_dct_tables_match_scipy(n_out, n_in, lifter, dbl):
    basis = scipy.fft.dct(np.eye(n_in), type=2, norm="ortho", axis=0)[:n_out]
    k = np.arange(n_out)
    lift = 1 + (lifter / 2) * np.sin(np.pi * (k + 1) / lifter) if lifter > 0 else np.ones(n_out)
    want = basis * lift[:, None]
    ptr = h.dct_table_for(n_out, n_in, lifter, dbl)
    got = fetch(ptr, n_out * n_in, np.float64 if dbl else np.float32).reshape(n_out, n_in)
    tol = 1e-14 if dbl else 2e-7
    np.testing.assert_allclose(got, want, rtol=0, atol=tol * max(1, abs(lifter) if lifter == lifter else 1))
    assert h.dct_table_for(n_out, n_in, lifter, dbl) == ptr


def test_tables_survive_draining_the_pool():
    ptr = h.lut("stft", 256, 0, True)
    want = h.download(ptr, 192 * 16)
    h.drain_pool()
    assert h.lut("stft", 256, 0, True) == ptr
    assert h.download(ptr, 192 * 16) == want


def test_dct_signed_zero_lifter_gives_two_equal_tables():
    a, b = h.dct_table_for(13, 40, 0.0, True), h.dct_table_for(13, 40, -0.0, True)
    assert a != b
    assert h.download(a, 13 * 40 * 8) == h.download(b, 13 * 40 * 8)


NAMES = ["hann", "hamming", "blackman", "blackmanharris", "nuttall", "bartlett", "boxcar"]


@pytest.mark.parametrize("name", NAMES + ["rect", "array"])
@pytest.mark.parametrize("n", [64, 400])
def test_window_tables(name, n):
    if name == "array":
        w = np.random.default_rng(n).uniform(0, 1, n)
        ref = w
    else:
        w = name
        ref = scipy.signal.get_window("boxcar" if name == "rect" else name, n, fftbins=True)
    d = fetch(h.window_table_for(w, n, True, False), n, np.float64)
    np.testing.assert_allclose(d, ref, rtol=0, atol=1e-15)
    # The float and half tables are the double samples rounded once.
    f = fetch(h.window_table_for(w, n, False, False), n, np.float32)
    np.testing.assert_array_equal(f, d.astype(np.float32))
    hf = fetch(h.window_table_for(w, n, False, True), n, np.float16)
    np.testing.assert_array_equal(hf, f.astype(np.float16))
    np.testing.assert_array_equal(h.cached_window_samples(w, n, True)[0], d)
    np.testing.assert_array_equal(h.cached_window_samples(w, n, False)[0], f)


def test_window_table_sharing():
    n = 256
    hann = h.window_table_for("hann", n, True, False)
    # Equal samples share one table: a name and an array of its samples, and
    # the double tables asked with and without the half flag.
    samples = np.array(h.cached_window_samples("hann", n, True)[0])
    assert h.window_table_for(samples, n, True, False) == hann
    assert h.window_table_for("hann", n, True, True) == hann
    # Float tables with and without the half flag differ.
    assert h.window_table_for("hann", n, False, True) != h.window_table_for("hann", n, False, False)
    # Two arrays differing in one sample never share.
    other = samples.copy()
    other[100] = np.nextafter(other[100], 2.0)
    t2 = h.window_table_for(other, n, True, False)
    assert t2 != hann
    assert fetch(t2, n, np.float64)[100] == other[100]
    # float32 and float64 arrays of the same values are the same window.
    w32 = np.linspace(0, 1, n, dtype=np.float32)
    assert h.window_id(w32) == h.window_id(w32.astype(np.float64))
    assert h.window_table_for(w32, n, True, False) == h.window_table_for(w32.astype(np.float64), n, True, False)


@pytest.mark.parametrize("w,dt,kind", [("hann", 1, 1), ("hamming", 0, 2), ("blackman", 1, 3), ("nuttall", 1, 0),
                                       ("hann", 2, 0), (np.ones(8), 1, 0), ("Hann", 2, 0)])
def test_win_kind_of(w, dt, kind):
    assert h.win_kind_of(w, dt) == kind


def test_window_ids_and_refusals():
    assert [h.window_id(s) for s in ("hann", "bartlett", "rect", "boxcar")] == [1000, 1005, 1006, 1006]
    assert h.window_id(np.zeros(0)) == 1469598103934665603
    with pytest.raises(ValueError, match="window must be one of"):
        h.win_kind_of("Hann", 1)
    with pytest.raises(ValueError, match="window must be a name or a 1-D float array"):
        h.window_id(np.ones((2, 400)))
    with pytest.raises(ValueError, match="window must be a name or a 1-D float array"):
        h.window_table_for(np.ones((2, 400)), 400, True, False)
    w = np.random.default_rng(1).uniform(size=400)
    for _ in range(2):  # a failure caches nothing
        with pytest.raises(ValueError, match=r"window array must have win_length \(512\) samples, got 400"):
            h.cached_window_samples(w, 512, True)
        with pytest.raises(ValueError, match=r"window array must have win_length \(512\) samples, got 400"):
            h.window_table_for(w, 512, True, False)
    with pytest.raises(ValueError, match=r"win_length must be in \[1, n_fft\], got 0"):
        h.window_table_for("hann", 0, False, False)
    a, addr = h.cached_window_samples(w, 400, True)
    assert h.cached_window_samples(w, 400, True)[1] == addr
    np.testing.assert_array_equal(a, w)


def test_table_and_memo_caches_compare_content():
    # One name, two contents: two tables (a hash collision never merges data).
    p1 = h.cached_table("collide_test", b"\x01" * 64)
    p2 = h.cached_table("collide_test", b"\x02" * 64)
    assert p1 != p2 and h.cached_table("collide_test", b"\x01" * 64) == p1
    assert h.download(p2, 64) == b"\x02" * 64
    # One memo key, two contents: the builder runs for each content once.
    key = 0xDEADBEEF
    a = h.memo_probe(key, b"first", "memo_a", b"A" * 16)
    b = h.memo_probe(key, b"second", "memo_b", b"B" * 16)
    assert a[1] and b[1] and a[0] != b[0]
    assert h.memo_probe(key, b"first", "memo_a", b"A" * 16) == (a[0], False)
    assert h.memo_probe(key, b"second", "memo_b", b"B" * 16) == (b[0], False)


def _bank(n_mels, nb, seed):
    rng = np.random.default_rng(seed)
    edges = np.sort(rng.uniform(0, nb - 1, n_mels + 2))
    f = np.arange(nb)
    lower = (f[None, :] - edges[:-2, None]) / (edges[1:-1, None] - edges[:-2, None])
    upper = (edges[2:, None] - f[None, :]) / (edges[2:, None] - edges[1:-1, None])
    return np.maximum(0, np.minimum(lower, upper))


def _dense_from_device(t, n_mels, nb, wdtype):
    lo = fetch(t["lo"], n_mels, np.int32)
    off = fetch(t["off"], n_mels + 1, np.int32)
    w = fetch(t["w"], int(off[-1]), wdtype)
    dense = np.zeros((n_mels, nb), dtype=wdtype)
    for m in range(n_mels):
        dense[m, lo[m]:lo[m] + off[m + 1] - off[m]] = w[off[m]:off[m + 1]]
    b0, b1 = fetch(t["b0"], nb, np.int32), fetch(t["b1"], nb, np.int32)
    w0, w1 = fetch(t["w0"], nb, wdtype), fetch(t["w1"], nb, wdtype)
    per_bin = np.zeros_like(dense)
    cols = np.arange(nb)
    per_bin[b0[b0 >= 0], cols[b0 >= 0]] = w0[b0 >= 0]
    per_bin[b1[b1 >= 0], cols[b1 >= 0]] = w1[b1 >= 0]
    return dense, per_bin


@pytest.mark.parametrize("dbl,half,wdtype", [(True, False, np.float64), (False, False, np.float32),
                                             (False, True, np.float16), (True, True, np.float64)])
def test_mel_tables_match_the_dense_bank(dbl, half, wdtype):
    fb = _bank(40, 257, 3)
    t = h.mel_tables_for(fb, 512, dbl, half)
    dense, per_bin = _dense_from_device(t, 40, 257, wdtype)
    want = fb.astype(np.float64 if dbl else np.float32).astype(wdtype)
    np.testing.assert_array_equal(dense, want)
    np.testing.assert_array_equal(per_bin, want)
    assert h.mel_tables_for(fb.copy(), 512, dbl, half) == t  # same content, another array


def test_mel_banks_differing_in_one_weight_get_their_own_tables():
    # 40 x 257 doubles: the weight at 601 lies beyond the fully hashed first
    # 4096 bytes and between the sampled positions, so the 64-bit key is the
    # same; the content comparison must still tell the banks apart.
    fb = _bank(40, 257, 4)
    other = fb.copy()
    other.flat[601] += 0.125
    t1 = h.mel_tables_for(fb, 512, True, False)
    t2 = h.mel_tables_for(other, 512, True, False)
    assert t1["record"] != t2["record"] and t1["w"] != t2["w"]
    np.testing.assert_array_equal(_dense_from_device(t2, 40, 257, np.float64)[0], other)
    np.testing.assert_array_equal(_dense_from_device(t1, 40, 257, np.float64)[0], fb)
    # Same bytes in another shape, and another n_fft: other tables.
    flat = np.ascontiguousarray(fb.reshape(257, 40))
    assert h.mel_tables_for(flat, 512, True, False)["record"] != t1["record"]
    assert h.mel_tables_for(fb, 1024, True, False)["record"] != t1["record"]
    with pytest.raises(IndexError, match="invalid axis"):
        h.mel_tables_for(np.ones(10), 512, True, False)


def test_cqt_and_chroma_arrays_under_plan_keys():
    taps = np.random.default_rng(5).standard_normal(65)
    p8 = h.real_array_table("cqt_taps", "K_8_taps", taps, True)
    np.testing.assert_array_equal(fetch(p8, 65, np.float64), taps)
    p4 = h.real_array_table("cqt_taps", "K_4_taps", taps, False)
    np.testing.assert_array_equal(fetch(p4, 65, np.float32), taps.astype(np.float32))
    assert h.real_array_table("cqt_taps", "K_8_taps", list(taps), True) == p8
    # Equal names of two kinds are two tables.
    assert h.real_array_table("chroma_taps", "K_8_taps", taps, True) != p8
    # A plan key reused with other values or another shape is refused.
    changed = taps.copy()
    changed[64] += 1e-12
    with pytest.raises(ValueError, match="K_8_taps"):
        h.real_array_table("cqt_taps", "K_8_taps", changed, True)
    basis = np.random.default_rng(6).standard_normal((3, 8))
    pb = h.real_array_table("cqt_basis_re", "K_8_o0_re", basis, True)
    np.testing.assert_array_equal(fetch(pb, 24, np.float64), basis.ravel())
    with pytest.raises(ValueError, match="new plan key"):
        h.real_array_table("cqt_basis_re", "K_8_o0_re", basis.reshape(8, 3), True)
    cls = np.array([0, 11, 2**32 + 3, -1, 2**31], dtype=np.int64)
    pc = h.class_array_table("chroma_cls", "K_4_cls", cls)
    np.testing.assert_array_equal(fetch(pc, 5, np.int32), [0, 11, 3, -1, -(2**31)])
    assert h.class_array_table("chroma_cls", "K_4_cls", cls) == pc
    with pytest.raises(ValueError, match="K_4_cls"):
        h.class_array_table("chroma_cls", "K_4_cls", cls[:4])


@two_devices
def test_tables_are_held_per_device():
    fb = _bank(16, 65, 7)
    per_dev = []
    for dev in (0, 1):
        h.ensure_context(dev)
        ptrs = [h.lut("stft", 512, 0, True), h.window_table_for("hann", 128, False, False),
                h.dct_table_for(13, 40, 22.0, True), h.mel_tables_for(fb, 128, True, False)["w"],
                h.real_array_table("cqt_taps", "D_8_taps", np.arange(5.0), True)]
        assert [h.ptr_device(p) for p in ptrs] == [dev] * len(ptrs)
        per_dev.append(ptrs)
        np.testing.assert_allclose(fetch(ptrs[0], 384, np.complex128), _pow2(512), atol=1e-14)
    assert all(a != b for a, b in zip(*per_dev))
    h.ensure_context(0)
    assert h.lut("stft", 512, 0, True) == per_dev[0][0]


@pytest.mark.skipif(os.environ.get("ORVANE_REAL_CUDA") == "1", reason="uses the stand-in's memory limit")
def test_a_failed_upload_records_nothing():
    # On a 1 MiB device an 8 MiB table cannot be allocated: the error reaches
    # the caller, nothing is recorded (the retry fails the same way instead of
    # returning a pointer), and smaller tables still work.
    code = textwrap.dedent("""
        import _cuda_table_hooks as h
        h.ensure_context(0)
        for _ in range(2):
            try:
                h.dct_table_for(1024, 1024, 0.0, True)
                raise SystemExit("no error")
            except RuntimeError as e:
                assert "cuMemAlloc" in str(e), e
        p = h.dct_table_for(13, 40, 0.0, True)
        assert p and h.dct_table_for(13, 40, 0.0, True) == p
        print("ok")
    """)
    env = dict(os.environ, CUDASIM_MEM="1M", CUDASIM_DEVICES="1", PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and out.stdout.strip() == "ok", out.stderr
