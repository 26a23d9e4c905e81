"""Host builders of the GPU device tables against numpy: half conversion,
twiddle layouts, Rader constants and the compressed mel filter bank."""
import numpy as np
import pytest

import _table_hooks as th


def _f16_reference(bits):
    """numpy's float16 conversion, with NaNs mapped to the quiet NaN 0x7E00
    carrying the input's sign."""
    x = bits.view(np.float32)
    with np.errstate(over="ignore"):
        ref = x.astype(np.float16).view(np.uint16).copy()
    nan = np.isnan(x)
    ref[nan] = 0x7E00 | ((bits[nan] >> 16) & 0x8000).astype(np.uint16)
    return ref


def _edge_bits():
    """Every exponent with mantissas at the rounding boundaries, both signs."""
    exps = np.arange(256, dtype=np.uint32) << 23
    mants = np.array([0, 1, 0x0FFF, 0x1000, 0x1001, 0x2000, 0x2FFF, 0x3000, 0x3001,
                      0x7FE000, 0x7FEFFF, 0x7FF000, 0x7FF001, 0x7FFFFF, 0x400000,
                      0x200000, 0x600000, 0x7FE001], dtype=np.uint32)
    low = np.arange(1 << 16, dtype=np.uint32)  # all low mantissa bits
    b = (exps[:, None] | mants[None, :]).ravel()
    sub = np.concatenate([(e << 23) | low for e in np.arange(98, 128, dtype=np.uint32)])
    b = np.concatenate([b, sub])
    return np.concatenate([b, b | np.uint32(0x80000000)])


@pytest.mark.parametrize("source", ["edges", "random"])
def test_half_conversion_matches_numpy(source):
    if source == "edges":
        bits = _edge_bits()
    else:
        bits = np.random.default_rng(7).integers(0, 2**32, size=4_000_000, dtype=np.uint32)
    got = th.f32_to_f16(bits.view(np.float32))
    ref = _f16_reference(bits)
    bad = np.flatnonzero(got != ref)
    assert bad.size == 0, [hex(v) for v in bits[bad[:5]]]


def _root(k, m):
    return np.exp(-2j * np.pi * np.asarray(k, dtype=np.float64) / m)


@pytest.mark.parametrize("n", [2, 4, 8, 64, 512, 4096])
def test_pow2_twiddles(n):
    tw = th.pow2_twiddles(n)
    want = np.concatenate([_root(np.arange(n // 4), n // 2) if n > 3 else [], _root(np.arange(n // 2), n)])
    assert tw.shape == (3 * n // 4,)
    np.testing.assert_allclose(tw, want, rtol=0, atol=4e-16)


def _rader_dft(x, tw, D, P):
    """DFT of prime length P from the Rader sections of a full table only."""
    L = P - 1
    wl = tw[D:D + L]
    bhat = tw[D + L:D + 2 * L]
    pairs = tw[D + 2 * L:D + 3 * L]
    log_of = pairs.real.astype(int)          # log_g(q + 1)
    ginv_pow = pairs.imag.astype(int)        # g^-q mod P
    np.testing.assert_allclose(wl, _root(np.arange(L), L), atol=4e-16, rtol=0)
    # a_m = x[g^m]: invert the logarithm table.
    a = np.empty(L, dtype=complex)
    a[log_of] = x[np.arange(1, P)]
    c = np.fft.ifft(np.fft.fft(a) * bhat)
    X = np.empty(P, dtype=complex)
    X[0] = x.sum()
    X[ginv_pow] = x[0] + c
    return X


@pytest.mark.parametrize("D,P", [(0, 0), (7, 0), (400, 0), (34, 17), (38, 19), (46, 23), (122, 61), (202, 101)])
def test_full_twiddles_and_rader_constants(D, P):
    tw = th.full_twiddles(D, P)
    L = P - 1 if P else 0
    assert tw.shape == (D + 3 * L,)
    np.testing.assert_allclose(tw[:D], _root(np.arange(D), D), atol=4e-16, rtol=0)
    if not P:
        return
    g = th.prim_root(P)
    # The kernel spectrum equals numpy's FFT of b_i = W_P^(g^-i mod P).
    ginv = pow(g, P - 2, P)
    b = _root([pow(ginv, i, P) for i in range(L)], P)
    np.testing.assert_allclose(tw[D + L:D + 2 * L], np.fft.fft(b), atol=1e-13 * L, rtol=0)
    br, bi = th.host_bhat(P, g)
    np.testing.assert_array_equal(np.array(br) + 1j * np.array(bi), tw[D + L:D + 2 * L])
    # The index pairs are exact integers: the logarithm table and g^-q.
    pairs = tw[D + 2 * L:]
    assert [pow(g, int(e), P) for e in pairs.real] == list(range(1, P))
    assert list(pairs.imag.astype(int)) == [pow(ginv, q, P) for q in range(L)]
    # And together they compute a prime-length DFT.
    x = np.random.default_rng(P).standard_normal(P) + 1j * np.random.default_rng(P + 1).standard_normal(P)
    np.testing.assert_allclose(_rader_dft(x, tw, D, P), np.fft.fft(x), atol=1e-12 * P, rtol=0)


def test_host_bhat_worked_case():
    br, bi = th.host_bhat(17, 3)
    W = lambda e: np.exp(-2j * np.pi * e / 17)  # noqa: E731
    b = np.array([W(pow(6, i, 17)) for i in range(16)])
    assert abs(b[0] - W(1)) < 1e-15 and abs(b[1] - W(6)) < 1e-15
    np.testing.assert_allclose(br[0] + 1j * bi[0], b.sum(), atol=1e-14)
    np.testing.assert_allclose(np.array(br) + 1j * np.array(bi), np.fft.fft(b), atol=1e-13)


def _triangular_bank(n_mels, nb, rng):
    edges = np.sort(rng.uniform(0, nb - 1, n_mels + 2))
    f = np.arange(nb)
    lower = (f[None, :] - edges[:-2, None]) / (edges[1:-1, None] - edges[:-2, None])
    upper = (edges[2:, None] - f[None, :]) / (edges[2:, None] - edges[1:-1, None])
    return np.maximum(0, np.minimum(lower, upper))


@pytest.mark.parametrize("dbl", [True, False])
@pytest.mark.parametrize("n_mels,nb", [(40, 201), (128, 1025), (8, 9)])
def test_mel_csr_rebuilds_the_dense_bank(dbl, n_mels, nb):
    rng = np.random.default_rng(n_mels)
    fb = _triangular_bank(n_mels, nb, rng)
    fb[n_mels // 2] = 0.0  # an empty band
    c = th.build_mel_csr(fb, dbl)
    wt = np.float64 if dbl else np.float32
    want = fb.astype(wt)
    dense = np.zeros_like(want)
    for m in range(n_mels):
        run = np.array(c["w"][c["off"][m]:c["off"][m + 1]], dtype=wt)
        dense[m, c["lo"][m]:c["lo"][m] + run.size] = run
    np.testing.assert_array_equal(dense, want)
    assert c["off"][n_mels // 2 + 1] == c["off"][n_mels // 2] and c["lo"][n_mels // 2] == 0
    # Triangular bands overlap at most pairwise: the per-bin form holds every weight.
    b0, b1 = np.array(c["b0"]), np.array(c["b1"])
    w0, w1 = np.array(c["w0"], dtype=wt), np.array(c["w1"], dtype=wt)
    per_bin = np.zeros_like(want)
    cols = np.arange(nb)
    per_bin[b0[b0 >= 0], cols[b0 >= 0]] = w0[b0 >= 0]
    per_bin[b1[b1 >= 0], cols[b1 >= 0]] = w1[b1 >= 0]
    np.testing.assert_array_equal(per_bin, want)
    assert np.all((b1 < 0) | (b1 > b0))
    assert np.all(w0[b0 < 0] == 0) and np.all(w1[b1 < 0] == 0)
