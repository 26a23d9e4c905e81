"""Costs of the GPU real FFT that need no GPU to measure: the host cost of a
launch-record hit (on the stand-in, which also runs the kernel on the CPU,
so an upper bound), the NVRTC compile time of each kernel family (real
NVRTC, three architectures), and the global-memory traffic of each route
relative to one read of the input and one write of the output.

Run it like the tests:
  LD_LIBRARY_PATH=build/testing/cudasim/lib CUDASIM_CACHE_DIR=build/cudasim-cache \\
  PYTHONPATH=python:build/testing .venv/bin/python bench/cuda_rfft_costs.py
"""
F16, F32, F64 = 0, 1, 2


def families(rf):
    """(name, route key or description, text) of each kernel family."""
    out = []

    def add(name, make):
        try:
            out.append((name, make()))
        except RuntimeError as e:
            out.append((name, e))
    add("register fwd (n=1024 f32)", lambda: rf.emit_rfft_regs(512, [8, 8, 8], F32, 1, F32, 8, False, False))
    add("register inv (n=1024 f64)", lambda: rf.emit_rfft_regs(512, [8, 8, 8], F64, 1, F64, 8, False, True))
    add("register odd (n=675 f32)", lambda: rf.emit_rfft_regs(675, [15, 15, 3], F32, 1, F32, 15, True, False))
    add("shared fwd (n=1001 f32)", lambda: rf.emit_rfft_shared(1001, rf.factorize(1001), F32, 125, 1, F32, True,
                                                               False, True))
    add("shared inv (n=1024 f32)", lambda: rf.emit_rfft_shared(1024, rf.factorize(512), F32, 64, 1, F32, False,
                                                               True, True))
    add("Bluestein (n=621 f64)", lambda: rf.emit_rfft_bluestein(621, 2048, rf.factorize(2048), F64, 128, 1, False))
    add("Bluestein even (n=2858 f64)", lambda: rf.emit_rfft_bluestein(2858, 4096, rf.factorize(4096), F64, 256, 1,
                                                                      False))
    add("rsplit (n=65536 f32)", lambda: rf.emit_rfft_split(65536, 256, F32, 0, F32, 1e-10))
    add("rpack (n=65536 f32)", lambda: rf.emit_irfft_pack(65536, 256, F32, F32))
    add("fused mirror (M=65536 f64)", lambda: rf.emit_rfft_mirror2(65536, 256, 256, 2, 128, F64, F64))
    return out


def traffic():
    """Global bytes per transform / (input once + output once), by route,
    counted in complex elements of the row (n reals = n/2 complex)."""
    n = 65536
    m, nb = n // 2, n // 2 + 1
    M = 2 * n  # Bluestein's padded length for a prime-heavy n near 65536
    lo = m + nb
    return [
        ("register / shared / Bluestein one kernel", 1.0),
        ("four-step fused forward (x -> z -> bins)", (m + m + m + nb) / lo),
        ("four-step split forward (x -> mid -> z -> bins)", (m + 2 * m + 2 * m + nb) / lo),
        ("four-step inverse (bins -> z -> mid -> x)", (nb + m + 2 * m + 2 * m) / lo),
        ("Bluestein global, real (pre, 2 four-step FFTs, mul, post)", (m + M + 4 * M + 2 * M + 4 * M + 2 * nb) / lo),
    ]


def main():
    import _cuda_hooks as h
    import _rfft_hooks as rf
    from cuda_bench_util import nvrtc_ms_per_arch
    h.ensure_context(0)
    for n, prec, inv in [(64, F32, False), (1000, F64, False), (45, F64, True)]:
        try:
            ns = rf.time_record_hit(n, prec, inv, 1, 2000)
            print(f"record hit real_fft_raw_t n={n} prec={prec} inverse={inv}, B=1: {ns / 1e3:.2f} us")
        except RuntimeError as e:
            print(f"record hit n={n}: not measurable in this tree: {e}")
    try:
        import _nvrtc_gate as gate
    except ImportError:
        gate = None
    print(f"{'kernel family':32s} {'NVRTC ms/arch':>13s}")
    for name, src in families(rf):
        if isinstance(src, Exception):
            print(f"{name:32s} not in this tree ({src})")
            continue
        ms = nvrtc_ms_per_arch(gate, [src])
        print(f"{name:32s} {ms:13.0f}")
    print("global-memory traffic per transform relative to one read and one write (n = 65536):")
    for name, r in traffic():
        print(f"  {name:58s} {r:5.2f}")


if __name__ == "__main__":
    main()
