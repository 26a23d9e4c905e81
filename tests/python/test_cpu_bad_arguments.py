"""_cpu under wrong arguments: gradients must match their forward's shape,
sizes no allocation can serve are refused at once, empty inputs are answered
without work, a caller's `out` is written or refused, octave fields are named,
and the automatic thread counts stay within the affinity mask."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import orvane._cpu as cpu


def frames(n, n_fft, hop, center):
    """Forward frame count, written from the framing rule."""
    if center:
        return (n - n_fft % 2) // hop + 1
    return (n - n_fft) // hop + 1


def mel_fb(n_mels, bins):
    fb = np.zeros((n_mels, bins))
    for m in range(n_mels):
        fb[m, m:m + 3] = 1.0
    return fb


# ---------------------------------------------------------------------------
# Gradient shapes against the forward's frame count.

GRAD_GEOMETRY = [  # (n, n_fft, hop, center): even and odd n_fft, both framings
    (400, 32, 8, True),
    (400, 33, 8, True),
    (400, 32, 8, False),
    (401, 33, 7, False),
]


def mode_grad(g, x, n_fft, hop, center):
    return cpu.stft_adjoint_mode_run(g, x, "hann", n_fft, hop, center, "power")


def mel_grad(g, x, n_fft, hop, center):
    return cpu.mel_adjoint_run(g, x, "hann", mel_fb(g.shape[2], n_fft // 2 + 1), n_fft, hop,
                               center, 2.0, "power")


@pytest.mark.parametrize("n,n_fft,hop,center", GRAD_GEOMETRY)
@pytest.mark.parametrize("fn,name,width", [(mode_grad, "gS", None), (mel_grad, "gM", 6)])
def test_gradient_frames_must_match_the_forward(fn, name, width, n, n_fft, hop, center):
    x = np.random.default_rng(1).standard_normal((2, n))
    want = frames(n, n_fft, hop, center)
    w = n_fft // 2 + 1 if width is None else width
    assert fn(np.ones((2, want, w)), x, n_fft, hop, center).shape == (2, n)
    for wrong in (want - 1, want + 1, want + 10):
        with pytest.raises(ValueError) as e:
            fn(np.ones((2, wrong, w)), x, n_fft, hop, center)
        assert str(e.value) == (f"{name} has {wrong} frames; the forward transform of {n} "
                                f"samples gives {want}")


@pytest.mark.parametrize("fn,width", [(mode_grad, None), (mel_grad, 6)])
def test_uncentred_gradient_of_a_signal_shorter_than_n_fft_is_refused(fn, width):
    x = np.zeros((1, 20))
    w = 32 // 2 + 1 if width is None else width
    with pytest.raises(ValueError, match="input of 20 samples is shorter than n_fft with "
                                         "center=False"):
        fn(np.ones((1, 1, w)), x, 32, 8, False)
    with pytest.raises(ValueError, match="input of 20 samples is shorter than n_fft"):
        cpu.stft_adjoint_run(np.ones((1, 1, 17), complex), "hann", 32, 8, False, 20)


def test_gradient_of_61_frames_for_a_51_frame_forward_is_refused():
    x = np.random.default_rng(2).standard_normal((2, 400))
    g = np.ones((2, 61, 17))
    with pytest.raises(ValueError, match="gS has 61 frames; the forward transform of 400 "
                                         "samples gives 51"):
        cpu.stft_adjoint_mode_run(g, x, "hann", 32, 8, True, "power")
    # band-major layout reads the frames from the last axis
    with pytest.raises(ValueError, match="gS has 61 frames"):
        cpu.stft_adjoint_mode_run(np.ones((2, 17, 61)), x, "hann", 32, 8, True, "power",
                                  band_major=True)


# ---------------------------------------------------------------------------
# Wrong-argument tables, one child process per family: a runaway allocation
# there meets an address-space limit instead of the machine's memory.

CHILD = textwrap.dedent("""
    import json, os, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (AS_BYTES, AS_BYTES))
    import numpy as np
    import orvane._cpu as c
    out = []
    for src in json.loads(sys.argv[1]):
        try:
            r = eval(src)
            out.append(["ok", list(r.shape), bool(np.any(r))])
        except BaseException as e:
            out.append([type(e).__name__, str(e)])
    print(json.dumps(out))
""").replace("AS_BYTES", str(4 << 30))

BIG = 2**31 - 1
HALF30 = 2**29 + 1  # bins of n_fft 2**30

# (call, outcome, a, b): outcome "ok" expects shape a and b = any nonzero
# value; otherwise the exception type name, with a and b (when given) in its
# message.
FAMILIES = {
    "stft": [
        ("c.stft_run(np.zeros((2, 400)), 'hann', %d, 8, True, 'power')" % BIG,
         "MemoryError", "stft_run: needs at least", "result (2, 1073741824, 50)"),
        ("c.stft_run(np.zeros((0, 400)), 'hann', 2**30, 8, True, 'power')",
         "ok", [0, HALF30, 51], False),
        ("c.stft_run(np.zeros((0, 400)), np.ones(3), 2**30, 8, True, 'power')",
         "ValueError", "window array must have win_length (1073741824) samples, got 3", None),
        ("c.stft_adjoint_mode_run(np.zeros((2, 1, 17)), np.ones((2, 400)), 'hann', 32, %d, True,"
         " 'power')" % BIG, "ok", [2, 400], False),
        ("c.stft_adjoint_mode_run(np.zeros((2, 3, 17)), np.ones((2, 400)), 'hann', 32, %d, True,"
         " 'power')" % BIG, "ValueError", "gS has 3 frames; the forward transform of 400 samples "
         "gives 1", None),
        ("c.stft_adjoint_run(np.ones((2, 3, 17), complex), 'hann', 32, %d, True, 400)" % BIG,
         "MemoryError", "stft_adjoint_run: needs at least", "padded span (2, 4294967326)"),
        ("c.stft_adjoint_run(np.ones((0, 3, 17), complex), 'hann', 32, %d, True, 400)" % BIG,
         "ok", [0, 400], False),
    ],
    "istft": [
        ("c.istft_adjoint_run(np.zeros((2, 400)), 'hann', %d, 8, True, 10)" % BIG,
         "MemoryError", "istft_adjoint_run: needs at least", "result (2, 1073741824, 10)"),
        ("c.istft_adjoint_run(np.zeros((0, 400)), 'hann', 2**30, 2**28, True, 10)",
         "ok", [0, HALF30, 10], False),
        ("c.istft_adjoint_run(np.zeros((0, 400)), 'hann', 2**30, 2**30 + 1, True, 10)",
         "ValueError", "hop_length must be in [1, n_fft] for inversion, got 1073741825", None),
        ("c.istft_run(np.zeros((0, 3, %d), complex), 'hann', 2**30, 2**28, True)" % HALF30,
         "ok", [0, 2**29], False),
    ],
    "mel": [
        ("c.mel_run(np.zeros((2, 400)), 'hann', np.zeros((0, %d)), 2**30, 8, True, 2.0, 'power')"
         % HALF30, "ok", [2, 0, 51], False),
        ("c.mel_adjoint_run(np.zeros((2, 61, 4)), np.zeros((2, 400)), 'hann', np.ones((4, 17)),"
         " 32, 8, True, 2.0, 'db')", "ValueError",
         "gM has 61 frames; the forward transform of 400 samples gives 51", None),
        ("c.mel_adjoint_run(np.zeros((2, 1, 4)), np.zeros((2, 400)), 'hann', np.ones((4, 17)),"
         " 32, %d, True, 2.0, 'db')" % BIG, "ok", [2, 400], False),
    ],
    "cepstra": [
        ("c.cepstra_run(np.zeros((2, 400)), 'hann', np.ones((4, 33)), 64, 16, True, %d, 0.0, 80.0)"
         % BIG, "MemoryError", "cepstra_run: needs at least", "result (2, 2147483647, 26)"),
        ("c.cepstra_run(np.zeros((0, 400)), 'hann', np.ones((4, 33)), 64, 16, True, %d, 0.0, 80.0)"
         % BIG, "ok", [0, BIG, 26], False),
        ("c.cepstra_gm_run(np.zeros((2, 3, 25)), np.zeros((2, 400)), 'hann', np.ones((4, 33)), 64,"
         " 16, True, 3, 0.0, 80.0)", "ValueError",
         "expected gC (batch, n_out, frames) and y (batch, samples)", None),
    ],
    "fft": [
        ("c.cpu_fft(np.zeros((0, %d), np.complex64), False)" % BIG, "ok", [0, BIG], False),
        ("c.cpu_rfft(np.zeros((0, %d), np.float32))" % BIG, "ok", [0, 2**30], False),
        ("c.cpu_irfft(np.zeros((0, 2**30), np.complex64), %d)" % BIG, "ok", [0, BIG], False),
    ],
    "cqt": [
        ("c.cqt_run(np.zeros((1, 64)), 1, [], np.zeros(65), %d, 2**20, 'power')" % BIG,
         "MemoryError", "cqt_run: needs at least", "result (1, 2147483647, 1048576)"),
        ("c.chroma_run(np.zeros((1, 64)), 1, [], np.zeros(65), np.zeros(1), 1, %d, 2**20)" % BIG,
         "MemoryError", "chroma_run: needs at least", "result (1, 2147483647, 1048576)"),
    ],
    "conv": [
        ("c.conv_run(np.ones((1, 4)), np.ones((1, 4)), %d, 0, 7)" % BIG,
         "MemoryError", "conv: needs at least", "padded rows (3, 2147483647)"),
        ("c.conv_run(np.ones((0, 4)), np.ones((1, 4)), %d, 0, 7)" % BIG, "ok", [0, 7], False),
        ("c.conv_bwd_run(np.ones((1, 4)), np.ones((1, 4)), %d, 0, 0, 7, True)" % BIG,
         "MemoryError", "conv backward: needs at least", "padded rows (3, 2147483647)"),
        ("c.conv_bwd_run(np.ones((0, 4)), np.ones((1, 4)), %d, 0, 0, 7, True)" % BIG,
         "ok", [1, 7], False),
    ],
}


def run_child(sources):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    p = subprocess.run([sys.executable, "-c", CHILD, json.dumps(sources)], env=env,
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, p.stderr[-2000:]
    return json.loads(p.stdout)


@pytest.mark.parametrize("family", sorted(FAMILIES))
def test_wrong_argument_table(family):
    cases = FAMILIES[family]
    results = run_child([c[0] for c in cases])
    for (src, kind, a, b), got in zip(cases, results):
        assert got[0] == kind, (src, got)
        if kind == "ok":
            assert got[1] == a and got[2] == b, (src, got)
        else:
            assert a in got[1], (src, got)
            if b is not None:
                assert b in got[1], (src, got)
            if kind == "MemoryError":
                # the limit this process could use is named as well
                assert "this process can use at most" in got[1], (src, got)


# ---------------------------------------------------------------------------
# cpu_fft with an `out` it cannot write in place.

def test_fft_out_is_written_or_refused():
    rng = np.random.default_rng(3)
    x = rng.standard_normal((3, 16)) + 1j * rng.standard_normal((3, 16))
    wide = np.zeros((3, 32), complex)
    views = {
        "strided": wide[:, ::2],
        "reversed": np.zeros((3, 16), complex)[::-1],
        "fortran": np.asfortranarray(np.zeros((3, 16), complex)),
    }
    for name, o in views.items():
        with pytest.raises(ValueError, match="out must be C-contiguous"):
            cpu.cpu_fft(x, False, out=o)
        assert not o.any(), name
    # A C-contiguous view of the right type is written in place.
    o = np.zeros((4, 16), complex)[1:]
    assert cpu.cpu_fft(x, False, out=o) is o
    np.testing.assert_allclose(o, np.fft.fft(x), atol=1e-12)


# ---------------------------------------------------------------------------
# Octave tuples with wrong-typed fields name the field.

def octave_plan():
    n_fft = 16
    bins = n_fft // 2 + 1
    k = np.zeros((1, bins))
    k[0, 3] = 1.0
    return (0, 4, n_fft, 0, k, np.zeros_like(k))


TAPS = np.zeros(65)


@pytest.mark.parametrize("field,index", [("level", 0), ("hop", 1), ("n_fft", 2), ("row_lo", 3)])
@pytest.mark.parametrize("value,exc,text", [
    ("4", TypeError, "must be an int, got str"),
    (4.0, TypeError, "must be an int, got float"),
    (None, TypeError, "must be an int, got NoneType"),
    (2**31, ValueError, "must lie in the 32-bit range, got 2147483648"),
    (-2**31 - 1, ValueError, "must lie in the 32-bit range, got -2147483649"),
])
def test_octave_field_types(field, index, value, exc, text):
    y = np.zeros((1, 64))
    oc = list(octave_plan())
    oc[index] = value
    good = octave_plan()
    calls = [
        lambda: cpu.cqt_run(y, 1, [good, tuple(oc)], TAPS, 2, 1, "power"),
        lambda: cpu.cqt_adjoint_run(np.zeros((1, 2, 1)), y, 1, [good, oc], TAPS, 2, 1, "power"),
        lambda: cpu.chroma_run(y, 1, [good, oc], TAPS, np.zeros(2), 2, 1, 1),
        lambda: cpu.chroma_adjoint_run(np.zeros((1, 1, 1)), y, 1, [good, oc], TAPS, np.zeros(2),
                                       2, 1, 1),
    ]
    for call in calls:
        with pytest.raises(exc) as e:
            call()
        assert str(e.value) == f"octave 1: {field} {text}"


def test_octave_fields_take_numpy_integers():
    y = np.zeros((1, 64))
    oc = list(octave_plan())
    oc[:4] = [np.int64(v) for v in oc[:4]]
    assert cpu.cqt_run(y, 1, [tuple(oc)], TAPS, 1, 1, "power").shape == (1, 1, 1)


# ---------------------------------------------------------------------------
# Automatic thread counts under an affinity mask.

def physical_cores():
    pairs, phys, core = set(), None, None
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("physical id"):
                phys = int(line.split(":")[1])
            elif line.startswith("core id"):
                core = int(line.split(":")[1])
            elif not line.strip() and phys is not None and core is not None:
                pairs.add((phys, core))
                phys = core = None
    if phys is not None and core is not None:
        pairs.add((phys, core))
    return len(pairs) or os.cpu_count()


AFFINITY_CHILD = textwrap.dedent("""
    import os, sys
    os.sched_setaffinity(0, CPUS)
    import numpy as np
    import orvane._cpu as c
    def threads():
        return len(os.listdir('/proc/self/task'))
    t0 = threads()
    c.cpu_fft(np.ones((64, 256), complex), False)   # starts the engine's workers
    t1 = threads()
    c.stft_run(np.ones((8, 1 << 16)), 'hann', 256, 64, True, 'power')  # the process pool
    t2 = threads()
    print(c.max_parallelism(), t1 - t0, t2 - t1)
""")


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")
def test_thread_counts_stay_within_the_affinity_mask():
    cpus = sorted(os.sched_getaffinity(0))[-2:]
    env = {k: v for k, v in os.environ.items()
           if k not in ("ORVANE_NUM_THREADS", "OMP_NUM_THREADS", "ORVANE_CPU_THREADS")}
    env["OPENBLAS_NUM_THREADS"] = "1"
    code = AFFINITY_CHILD.replace("CPUS", repr(set(cpus)))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True, timeout=120).stdout.split()
    budget, engine_workers, pool_workers = map(int, out)
    assert budget == min(2, physical_cores())
    assert engine_workers == 1          # two participants: the caller and one worker
    assert pool_workers <= budget - 1


def test_unrestricted_budget_is_the_physical_core_count():
    env = {k: v for k, v in os.environ.items()
           if k not in ("ORVANE_NUM_THREADS", "OMP_NUM_THREADS")}
    out = subprocess.run([sys.executable, "-c", "import orvane._cpu as c; print(c.max_parallelism())"],
                         env=env, capture_output=True, text=True, check=True, timeout=60).stdout
    assert int(out) == min(physical_cores(), len(os.sched_getaffinity(0)))
