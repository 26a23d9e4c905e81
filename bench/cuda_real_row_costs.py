"""Global-memory traffic and arithmetic per real row of the GPU real FFT's
one-kernel routes, counted on paper for the route each length takes, three
ways: two rows in one complex transform ("pairs", as the kernels once ran odd
lengths and every Bluestein length), each row alone as the real part of a
complex row of n ("single"), and as the kernels run now: an odd row of the
shared-memory route split into its r decimated subsequences of m = n / r,
pairs of them sharing (r + 1) / 2 complex length-m transforms joined by the
(m + 1) / 2 radix-r butterflies of the half spectrum (an odd length with a
register schedule takes that shared-memory split too when its subsequences
are 5 long or more; "single" is then its register kernel's count); an even
Bluestein row as the complex row of its n/2 sample pairs; odd Bluestein rows
still single.

Traffic is split into the row's own data (n reals in, n/2 + 1 bins out: the
same whatever the packing) and table reads (twiddles of double kernels,
Bluestein's chirp and filter), which a transform makes once for all the rows
it carries. Arithmetic counts 5 m log2 m real operations for a complex FFT of
length m, 6 for a complex product and the adds and scalings of the loads,
splits and recombinations as the kernels write them. The STFT, mel and iSTFT
kernels of odd n_fft transform their frames as the register/shared route
does.

Run it like the tests (the routes come from the drivers' own planning):
  LD_LIBRARY_PATH=build/testing/cudasim/lib PYTHONPATH=python:build/testing \\
  .venv/bin/python bench/cuda_real_row_costs.py [--cap 101376]
"""
import argparse
import math

F32, F64 = 1, 2
LENGTHS = (401, 1001, 1019, 2858)
# Odd lengths with a register schedule.
REG_LENGTHS = (45, 375, 675)


def fft_flops(m):
    return 5 * m * math.log2(m)


def pass_twiddles(m, radices):
    """Twiddle table entries read by the passes of one length-m transform
    (every pass but the last multiplies (r - 1) / r of its values)."""
    return sum(m * (r - 1) // r for r in radices[:-1])


def bluestein_M(L):
    M = 16
    while M < 2 * L - 1:
        M *= 2
    return M


def split_kernel(n, r, dt):
    """(table bytes, flops) per row of the split odd shared-memory kernel."""
    from _rfft_hooks import factorize
    cb = 16 if dt == F64 else 8
    m, h = n // r, (r + 1) // 2
    nbf = (m + 1) // 2  # joining butterflies
    tw_entries = h * pass_twiddles(m, factorize(m)) + nbf * (r - 1)
    tables = tw_entries * cb if dt == F64 else 0
    chain = 0 if dt == F64 else 6 * (r - 2)  # twiddle powers from one sincos
    # separation of each shared transform (8 per pair, 4 alone), the r - 1
    # twiddles and one radix-r DFT per butterfly
    join = nbf * (8 * (r // 2) + 4 + 6 * (r - 1) + chain + 5 * r * math.log2(r))
    return tables, h * fft_flops(m) + join


def one_kernel(n, route, dt, pair):
    """(table bytes, flops) per row of a register or shared-memory route for
    odd n (m = n); `pair` carries two rows per transform."""
    cb = 16 if dt == F64 else 8
    m, nb = route["m"], n // 2 + 1
    tables = pass_twiddles(m, route["radices"]) * cb if dt == F64 else 0
    split = nb * (12 if pair else 4)  # A and B (or A) from Z[k], Z[n-k]
    rows = 2 if pair else 1
    return tables / rows, (fft_flops(m) + split) / rows


def bluestein(n, dt, pair):
    """(table bytes, flops) per row of the one-kernel Bluestein route."""
    cb = 16 if dt == F64 else 8
    nb = n // 2 + 1
    L = n if (pair or n % 2) else n // 2
    M = bluestein_M(L)
    from _rfft_hooks import factorize
    out = nb if L == n else L // 2 + 1  # values read back per stored bin pair
    reads = L + 2 * out + M  # chirp in, chirp out (Z[k], Z[-k]), filter
    tw = 2 * pass_twiddles(M, factorize(M)) if dt == F64 else 0
    flops = 2 * fft_flops(M) + 6 * L + 8 * M + 2 * out * 8
    if L == n:
        flops += nb * (12 if pair else 4)
    else:
        flops += out * (20 + 6)  # recombination and the running twiddle
    rows = 2 if pair else 1
    return (reads + tw) * cb / rows, flops / rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cap", type=int, default=101376, help="opt-in shared memory per block (bytes)")
    args = ap.parse_args()
    import _rfft_hooks as rf
    print(f"per real row, forward (the inverse kernels mirror the counts); shared memory {args.cap} B")
    print(f"{'n':>5s} {'prec':4s} {'route':12s} {'data B':>7s} {'tables B pairs':>14s} {'single':>7s} {'now':>7s}"
          f" {'flops pairs':>11s} {'single':>8s} {'now':>8s} {'now/pairs':>9s}")
    for n in LENGTHS + REG_LENGTHS:
        for dt in (F32, F64):
            el = 8 if dt == F64 else 4
            data = n * el + (n // 2 + 1) * 2 * el
            route = rf.route(n, dt == F64, False, False, args.cap, True, True)
            kind = route["kind"]
            if kind == "bluestein":
                (tp, fp), (ts, fs) = bluestein(n, dt, True), bluestein(n, dt, False)
                tn, fn = ts, fs
            elif n % 2:
                base = route
                if n in REG_LENGTHS:
                    # Pairs and single as the register kernel ran these
                    # lengths (its odd schedule: values per thread 5 .. 25,
                    # 625 at 5), the route before the split took them.
                    e = 5 if n == 625 else 25
                    base = dict(m=n, radices=rf.np_regs_schedule(n, 5, e)[0])
                (tp, fp), (ts, fs) = one_kernel(n, base, dt, True), one_kernel(n, base, dt, False)
                r = rf.odd_split_radix(n, rf.shared_stride(n)) if kind == "shared" else 0
                (tn, fn) = split_kernel(n, r, dt) if r else (ts, fs)
                if r:
                    kind += f" {r}x{n // r}"
            else:
                tp = fp = ts = fs = tn = fn = float("nan")
            print(f"{n:5d} {'f64' if dt == F64 else 'f32':4s} {kind:12s} {data:7d} {tp:14.0f} {ts:7.0f} {tn:7.0f}"
                  f" {fp:11.0f} {fs:8.0f} {fn:8.0f} {fn / fp:9.2f}")


if __name__ == "__main__":
    main()
