"""Costs of the GPU complex FFT that need no GPU to measure: the host cost of
a launch-record hit of fft_raw on a tiny transform (on the stand-in, which
also runs the kernel on the CPU, so this is an upper bound), the NVRTC
compile time of each route family (real NVRTC, three architectures), and
the global-memory traffic of each route relative to one read and one write.

Run it like the tests:
  LD_LIBRARY_PATH=build/testing/cudasim/lib CUDASIM_CACHE_DIR=build/cudasim-cache \
  PYTHONPATH=python:build/testing .venv/bin/python bench/cuda_fft_costs.py
"""
import numpy as np

FAMILIES = [  # (name, N, prec, half, inverse, opt-in shared memory)
    ("EPT", 64, 1, False, False, 101376),
    ("EPT3", 343, 2, False, False, 101376),
    ("pair16", 1024, 0, True, False, 101376),
    ("register", 4096, 1, False, False, 101376),
    ("mixed radix", 1200, 1, False, False, 101376),
    ("Bluestein one kernel", 1009, 1, False, False, 101376),
    ("Bluestein global", 1009, 0, True, False, 101376),
    ("four-step", 65536, 1, False, False, 49152),
]


def traffic(kind, N, M=None, elem=8):
    """Global bytes moved per transform / (one read + one write of the row)."""
    if kind in ("EPT", "EPT3", "pair16", "register", "mixed radix", "Bluestein one kernel"):
        return 1.0
    if kind == "four-step":
        return 2.0  # x -> mid -> out
    if kind == "Bluestein global":
        # pre: N in, M out; two four-step FFTs of M: 4M each; mul: 2M;
        # post: N of the work read, N out.
        return (3 * N + 11 * M) / (2 * N)
    raise ValueError(kind)


def main():
    import _cuda_hooks as h
    from cuda_bench_util import nvrtc_ms_per_arch, per_call
    from orvane import _cuda
    h.ensure_context(0)
    x = (np.arange(16, dtype=np.float32)).view(np.complex64).reshape(1, 8)
    px = h.dev_alloc(64, 0)
    py = h.dev_alloc(64, 0)
    h.htod(px, x.tobytes())
    try:
        best = per_call(lambda: _cuda.fft_raw(px, py, 1, 8, False, 1, 0, 0), n=2000, rounds=5)
        print(f"fft_raw record hit, N=8, B=1 (Python call, checks, stand-in launch): {best * 1e6:.1f} us")
    except RuntimeError as e:
        print("fft_raw record hit: not measurable in this tree:", e)
    finally:
        h.dev_release(px, 0)
        h.dev_release(py, 0)

    try:
        import _nvrtc_gate as gate
    except ImportError:
        gate = None
    print(f"{'route family':24s} {'key':34s} {'NVRTC ms/arch':>13s} {'traffic':>8s}")
    for name, N, prec, half, inv, cap in FAMILIES:
        try:
            srcs = h.fft_route_sources(N, prec, half, inv, cap)
        except RuntimeError as e:
            print(f"{name:24s} not in this tree ({e})")
            continue
        ms = nvrtc_ms_per_arch(gate, [src for _, src in srcs])
        M = 16
        while M < 2 * N - 1:
            M *= 2
        print(f"{name:24s} {srcs[0][0]:34s} {ms:13.0f} {traffic(name, N, M):8.2f}")


if __name__ == "__main__":
    main()
