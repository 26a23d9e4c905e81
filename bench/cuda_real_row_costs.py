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
Bluestein row as the complex row of its n/2 sample pairs; an odd Bluestein
row alone, its convolution pruned to the (n + 1) / 2 bins it keeps (n + (n -
1) / 2 points) over the smooth length its plan takes (a 2-3-5 length, not a
power of two); an even Bluestein row's sample pairs over such a length too
("single" counts them over the power of two).

Traffic is split into the row's own data (n reals in, n/2 + 1 bins out: the
same whatever the packing) and table reads (twiddles of double kernels,
Bluestein's chirp and filter), which a transform makes once for all the rows
it carries. Arithmetic counts 5 m log2 m real operations for a complex FFT of
length m, 6 for a complex product and the adds and scalings of the loads,
splits and recombinations as the kernels write them. The STFT, mel and iSTFT
kernels of odd n_fft transform their frames as the register/shared route
does.

A second table counts the rows that reach the global-memory Bluestein path
(rows whose padded length does not fit one block, and every Bluestein row of
half-precision I/O): element-wise kernels around two four-step FFTs of M in
global memory. There the work rows dominate the traffic: the pre kernel
writes M values, each four-step FFT reads and writes them twice, the filter
product reads them and the filter and writes them back, and the post kernel
reads what it stores (two values per bin for an even row); tables are the
chirp at both ends, the filter and (double) the four-step's M twiddles per
FFT. "pairs" carries two rows in a complex transform of n over the power of
two >= 2n - 1, "single" one row alone over the same length (the path before
this count), "now" an odd row pruned over the smooth length of its plan and
an even row as its n/2 sample pairs over a smooth length >= n - 1. The odd-n_fft STFT, mel and iSTFT
frames whose length has a large prime factor, and the conv items of such an
nf, run the staged route: the frames (or padded items) through this real
FFT, so a frame costs what a row of its route costs, and a conv item one
forward and one inverse row (the filter row's transform is shared). The
frames of the staged STFT gradient (and of the mel and cepstra gradients
that end in it) ran a complex transform of n_fft each over their packed half
spectrum ("single" in those rows); they now run the inverse real row of
their stored bins.

Run it like the tests (the routes come from the drivers' own planning):
  LD_LIBRARY_PATH=build/testing/cudasim/lib PYTHONPATH=python:build/testing \\
  .venv/bin/python bench/cuda_real_row_costs.py [--cap 101376]
"""
import argparse
import math

F32, F64 = 1, 2
LENGTHS = (401, 1001, 1019, 2858)
# Rows on the global Bluestein path: odd 20011 and 3 * 10007, even 2 * 10007.
GLOBAL_LENGTHS = (20011, 3 * 10007, 2 * 10007)
# Frames and conv items whose real FFT is a Bluestein one.
STFT_NFFT = (1019, 4001)
CONV_NF = (4001, 20011)
# Frames of the staged STFT gradient (also the mel and cepstra gradients):
# a half length of a large prime factor (134, 6378) or a prime n_fft.
GRAD_NFFT = (134, 1019, 6378)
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


def bluestein(n, dt, pair, M=None):
    """(table bytes, flops) per row of the one-kernel Bluestein route, over
    the power of two >= 2L - 1 unless M is given."""
    cb = 16 if dt == F64 else 8
    nb = n // 2 + 1
    L = n if (pair or n % 2) else n // 2
    M = M or bluestein_M(L)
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


def bluestein_pruned(n, dt, cap):
    """(table bytes, flops) per row of the pruned odd one-kernel Bluestein
    route, at the convolution length the driver plans (None when the row
    does not fit one block: the global path runs unpruned)."""
    import _rfft_hooks as rf
    plan = rf.bluestein_plan(n, False, dt, cap)
    if plan["global"]:
        return None
    cb = 16 if dt == F64 else 8
    M, K = plan["M"], plan["K"]
    reads = n + K + M  # chirp in, chirp out (Z[k] alone), filter
    tw = 2 * pass_twiddles(M, rf.factorize(M)) if dt == F64 else 0
    flops = 2 * fft_flops(M) + 6 * n + 8 * M + K * 8
    return (reads + tw) * cb, flops


def four_step(M, dt):
    """(work values moved, table values, flops) of one four-step FFT of M."""
    return 4 * M, (M if dt == F64 else 0), fft_flops(M) + 6 * M


def bluestein_global(n, dt, how, half):
    """(work + table bytes, flops) per row of the global Bluestein path:
    how is "pairs", "single" or "now" (the plan the driver makes)."""
    import _rfft_hooks as rf
    cb = 16 if dt == F64 else 8
    nb = n // 2 + 1
    if how == "now":
        plan = rf.bluestein_plan(n, False, dt, 0, half)
        L, M, K = plan["L"], plan["M"], plan["K"]
        even = n % 2 == 0
        into = L if even else n           # values the pre kernel loads
        out = 2 * (L + 1) if even else K  # values the post kernel reads
        extra = (L + 1) * (20 + 20) if even else 0  # recombination and its sincos
        rows = 1
    else:
        L, M = n, bluestein_M(n)
        into, out = n, nb
        extra = nb * (12 if how == "pairs" else 4)
        rows = 2 if how == "pairs" else 1
    w1, t1, f1 = four_step(M, dt)
    work = M + 2 * w1 + 3 * M + out
    tables = into + out + M + 2 * t1
    flops = 6 * into + 2 * f1 + 6 * M + 6 * out + extra
    return (work + tables) * cb / rows, flops / rows


def route_costs(n, dt, cap):
    """(route, pairs, single, now) per row of the route a real row of n takes,
    each a (bytes beyond the row's own data, flops) pair."""
    import _rfft_hooks as rf
    route = rf.route(n, dt == F64, False, False, cap, True, True)
    if route["kind"] != "bluestein":
        return route["kind"], None, None, None
    plan = rf.bluestein_plan(n, False, dt, cap)
    if plan["global"]:
        return ("global", *(bluestein_global(n, dt, h, False) for h in ("pairs", "single", "now")))
    now = bluestein_pruned(n, dt, cap) if n % 2 else bluestein(n, dt, False, plan["M"])
    return "one-kernel", bluestein(n, dt, True), bluestein(n, dt, False), now


def complex_row(n, dt, cap):
    """(bytes, flops) of one complex Bluestein transform of n, in one block
    or on the global path, as the complex FFT driver plans it."""
    M = bluestein_M(n)
    # The padded row of the one-block kernel: M/16 (float) or M/8 (double)
    # pad slots, one more.
    one = (M + (M >> (3 if dt == F64 else 4)) + 1) * (16 if dt == F64 else 8) <= cap
    b, f = bluestein(n, dt, True) if one else bluestein_global(n, dt, "pairs", False)
    return 2 * b, 2 * f


def global_table(cap):
    print()
    print("global-memory Bluestein path per real row (work rows and tables; half-precision I/O runs the same)")
    print(f"{'n':>6s} {'prec':4s} {'M pairs':>7s} {'now':>6s} {'bytes pairs':>11s} {'single':>8s} {'now':>8s}"
          f" {'flops pairs':>11s} {'single':>9s} {'now':>9s} {'now/pairs':>9s}")
    import _rfft_hooks as rf
    for n in GLOBAL_LENGTHS:
        for dt in (F32, F64):
            (bp, fp), (bs, fs), (bn, fn) = (bluestein_global(n, dt, h, False) for h in ("pairs", "single", "now"))
            M = rf.bluestein_plan(n, False, dt, 0, False)["M"]
            print(f"{n:6d} {'f64' if dt == F64 else 'f32':4s} {bluestein_M(n):7d} {M:6d} {bp:11.0f} {bs:8.0f}"
                  f" {bn:8.0f} {fp:11.0f} {fs:9.0f} {fn:9.0f} {fn / fp:9.2f}")
    print()
    print("odd-n_fft STFT / mel / iSTFT frames and conv items of a Bluestein length (staged route)")
    print(f"{'what':14s} {'prec':4s} {'route':10s} {'bytes pairs':>11s} {'single':>8s} {'now':>8s}"
          f" {'flops pairs':>11s} {'single':>9s} {'now':>9s} {'now/pairs':>9s}")
    for what, n, per in [(f"stft {m}", m, 1) for m in STFT_NFFT] + [(f"conv nf {m}", m, 2) for m in CONV_NF]:
        for dt in (F32, F64):
            kind, p, sg, nw = route_costs(n, dt, cap)
            (bp, fp), (bs, fs), (bn, fn) = ((per * b, per * f) for b, f in (p, sg, nw))
            print(f"{what:14s} {'f64' if dt == F64 else 'f32':4s} {kind:10s} {bp:11.0f} {bs:8.0f} {bn:8.0f}"
                  f" {fp:11.0f} {fs:9.0f} {fn:9.0f} {fn / fp:9.2f}")
    # The gradient's frames ran one complex transform of n each over the
    # packed half spectrum ("single" here), now the inverse real row of their
    # stored bins.
    for n in GRAD_NFFT:
        for dt in (F32, F64):
            kind, p, _, nw = route_costs(n, dt, cap)
            (bp, fp), (bs, fs), (bn, fn) = p, complex_row(n, dt, cap), nw
            print(f"{'stft grad ' + str(n):14s} {'f64' if dt == F64 else 'f32':4s} {kind:10s} {bp:11.0f} {bs:8.0f}"
                  f" {bn:8.0f} {fp:11.0f} {fs:9.0f} {fn:9.0f} {fn / fp:9.2f}")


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
                if n % 2:
                    tn, fn = bluestein_pruned(n, dt, args.cap) or (ts, fs)
                else:
                    tn, fn = bluestein(n, dt, False, rf.bluestein_plan(n, False, dt, args.cap)["M"])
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
    global_table(args.cap)


if __name__ == "__main__":
    main()
