"""The compile gate for kernel texts of the Python tests: the real NVRTC for
every gate architecture, failures with NVRTC's own log."""
import pytest

gate = pytest.importorskip("_nvrtc_gate")

if not gate.ready()[0]:
    pytest.skip(gate.ready()[1], allow_module_level=True)


def test_archs_are_the_supported_range():
    assert gate.archs() == ["sm_75", "sm_80", "sm_90"]


@pytest.mark.parametrize(
    "source, fails_with",
    [
        ('extern "C" __global__ void k(float* o) { o[threadIdx.x] = 1.0f; }', None),
        # Code for sm_80 and above is checked by those architectures only.
        (
            'extern "C" __global__ void k(float* o) {\n#if __CUDA_ARCH__ >= 800\n'
            "  o[0] = undefined_name;\n#endif\n}",
            "sm_80: ",
        ),
        ('#include <cuda_fp16.h>\nextern "C" __global__ void k(__half* o) { __sincosf(1.f, o, o); }', "sm_75: "),
    ],
)
def test_compiles_or_reports_the_log(source, fails_with):
    for _ in range(2):  # the second run may come from the record of passes
        msg = gate.compile(source)
        if fails_with is None:
            assert msg == ""
        else:
            assert msg.startswith(fails_with)
            assert "error" in msg
