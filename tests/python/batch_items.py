"""Batches of items of different kinds (loud, silent, NaN, tiny) for the tests
that check that no item of a batch reaches another."""
import numpy as np

# The items of every batch: silent beside loud on both sides, a NaN, a tiny
# one (its values far below the rounding of its loud neighbours).
KINDS = ("loud", "silent", "nan", "loud", "tiny", "silent")
L = 1500
N_MELS, N_OUT = 6, 5


def make_items(shape, dtype, seed, kinds=KINDS):
    """One array per item kind, stacked on a new first axis."""
    rng = np.random.default_rng(seed)
    cplx = np.dtype(dtype).kind == "c"
    out = []
    for kind in kinds:
        v = rng.standard_normal(shape) + (1j * rng.standard_normal(shape) if cplx else 0)
        if kind == "loud":
            v = v * 1e3
        elif kind == "silent":
            v = v * 0
        elif kind == "tiny":
            v = v * 1e-9
        elif kind == "nan":
            flat = v.reshape(-1)
            flat[flat.size // 3] = np.nan
        elif kind == "inf":
            v = v * 1e3
            flat = v.reshape(-1)
            flat[flat.size // 3], flat[flat.size // 2] = np.inf, -np.inf
        elif kind == "subnormal":
            v = v * np.finfo(np.dtype(dtype).type(0).real.dtype).tiny * 1e-3
        out.append(v)
    return np.stack(out).astype(dtype)


def random_items(shape, dtype, seed, kinds=KINDS):
    """Finite gradients, one per item."""
    return make_items(shape, dtype, seed, kinds=("loud",) * len(kinds)) * 1e-3


def frames(n_fft, hop, n=L):
    return 1 + (n - n_fft % 2) // hop  # centred


def cplx_of(dt):
    return np.complex128 if dt == np.float64 else np.complex64
