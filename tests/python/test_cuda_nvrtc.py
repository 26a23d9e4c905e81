"""NVRTC bound at run time: the library search with stand-in libraries in a
temporary folder, and the search for the CUDA header folder."""
import os
import shutil
import subprocess

import pytest

from cuda_helpers import hooks, ok, private_kernel_cache, run_py  # noqa: F401

FAKE = r"""
typedef int res;
int nvrtcVersion(int* major, int* minor) { *major = MAJOR; *minor = MINOR; return 0; }
const char* nvrtcGetErrorString(res r) { (void)r; return "fake"; }
res nvrtcCreateProgram(void** p, const char* s, const char* n, int k, const char* const* h,
                       const char* const* i) { (void)p; (void)s; (void)n; (void)k; (void)h; (void)i; return 1; }
res nvrtcDestroyProgram(void** p) { (void)p; return 0; }
res nvrtcCompileProgram(void* p, int n, const char* const* o) { (void)p; (void)n; (void)o; return 1; }
res nvrtcGetProgramLogSize(void* p, unsigned long* n) { (void)p; *n = 0; return 0; }
res nvrtcGetProgramLog(void* p, char* l) { (void)p; (void)l; return 0; }
res nvrtcGetCUBINSize(void* p, unsigned long* n) { (void)p; *n = 0; return 1; }
#ifndef NO_CUBIN
res nvrtcGetCUBIN(void* p, char* c) { (void)p; (void)c; return 1; }
#endif
"""


@pytest.fixture(scope="module")
def build_fake(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler for the stand-in libraries")
    src = tmp_path_factory.mktemp("fake_src") / "fake.c"
    src.write_text(FAKE)

    def build(path, version=None, cubin=True):
        """A library at `path`: NVRTC of `version`, or without NVRTC when None."""
        args = [cc, "-shared", "-fPIC", "-o", str(path)]
        if version is None:
            empty = path.parent / (path.name + ".c")
            empty.write_text("int not_nvrtc(void) { return 0; }\n")
            args.append(str(empty))
        else:
            args += [f"-DMAJOR={version[0]}", f"-DMINOR={version[1]}", str(src)]
            if not cubin:
                args.append("-DNO_CUBIN")
        subprocess.run(args, check=True)
        return path
    return build


PROBE = """
import os
from orvane import _cuda
def mapped():
    with open("/proc/self/maps") as f:
        return sorted({os.path.basename(l.split()[-1]) for l in f if "libnvrtc" in l and "{d}" in l})
print(_cuda.nvrtc_available(), _cuda.nvrtc_version(), mapped())
print(_cuda.nvrtc_available(), _cuda.nvrtc_version(), mapped())
"""


def ld_path(d):
    rest = [p for p in os.environ.get("LD_LIBRARY_PATH", "").split(os.pathsep) if p]
    return os.pathsep.join([str(d)] + rest)


# What each NVRTC name holds in the folder: a version (complete library),
# "no cubin" (lacks nvrtcGetCUBIN), or None (a library without NVRTC).
@pytest.mark.parametrize("libs, expected", [
    ({"13": (13, 2), "12": (12, 9), "": (12, 1)}, ((13, 2), ["libnvrtc.so.13"])),
    ({"13": "no cubin", "12": (12, 9), "": None}, ((12, 9), ["libnvrtc.so.12"])),
    ({"13": None, "12": (12, 4), "": None}, ((12, 4), ["libnvrtc.so.12"])),
    ({"13": (11, 8), "12": None, "": (12, 0)}, ((12, 0), ["libnvrtc.so"])),
    ({"13": None, "12": (11, 0), "": None}, ((0, 0), [])),
    ({"13": None, "12": None, "": None}, ((0, 0), [])),
], ids=["13", "13 lacks a symbol", "only 12", "13 too old", "12 too old", "none"])
def test_library_search(tmp_path, build_fake, libs, expected):
    for suffix, what in libs.items():
        path = tmp_path / ("libnvrtc.so" + ("." + suffix if suffix else ""))
        if what == "no cubin":
            build_fake(path, (13, 0), cubin=False)
        else:
            build_fake(path, what)
    out = ok(run_py(PROBE.replace("{d}", str(tmp_path)), env={"LD_LIBRARY_PATH": ld_path(tmp_path)}))
    version, maps = expected
    line = f"{version != (0, 0)} {version} {maps}"
    assert out.split("\n")[:2] == [line, line]  # rejected libraries are unloaded again


def test_an_nvrtc_installed_later_is_found(tmp_path, build_fake):
    for name in ("libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so"):
        build_fake(tmp_path / name, None)
    later = build_fake(tmp_path / "later.so", (12, 6))
    out = ok(run_py(f"""
        import os
        from orvane import _cuda
        print(_cuda.nvrtc_available(), _cuda.nvrtc_version())
        os.replace({str(later)!r}, {str(tmp_path / "libnvrtc.so.12")!r})
        print(_cuda.nvrtc_available(), _cuda.nvrtc_version())
    """, env={"LD_LIBRARY_PATH": ld_path(tmp_path)}))
    assert out.split("\n")[:2] == ["False (0, 0)", "True (12, 6)"]


def test_nvrtc_in_the_process_is_used_without_opening_a_library(tmp_path, build_fake):
    pre = build_fake(tmp_path / "libpreloaded_rtc.so", (12, 7))
    for name in ("libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so"):
        build_fake(tmp_path / name, (13, 9))
    out = ok(run_py(PROBE.replace("{d}", str(tmp_path)),
                    env={"LD_LIBRARY_PATH": ld_path(tmp_path), "LD_PRELOAD": str(pre)}))
    assert out.split("\n")[0] == "True (12, 7) []"


def test_include_folder_search(monkeypatch):
    major, minor = hooks.nvrtc_version()
    assert major >= 12
    for k in ("ORVANE_CUDA_INCLUDE", f"CUDA_PATH_V{major}_{minor}", "CUDA_PATH", "CUDA_HOME"):
        monkeypatch.delenv(k, raising=False)
    versioned = f"/usr/local/cuda-{major}.{minor}/include"
    fallback = versioned if os.path.lexists(versioned) else "/usr/local/cuda/include"
    assert hooks.cuda_toolkit_include() == fallback
    monkeypatch.setenv("CUDA_HOME", "/opt/home-cuda")
    assert hooks.cuda_toolkit_include() == (versioned if os.path.lexists(versioned) else "/opt/home-cuda/include")
    monkeypatch.setenv("CUDA_PATH", "/opt/path-cuda/")
    assert hooks.cuda_toolkit_include() == (versioned if os.path.lexists(versioned) else "/opt/path-cuda//include")
    monkeypatch.setenv(f"CUDA_PATH_V{major}_{minor}", "/opt/cuda")
    assert hooks.cuda_toolkit_include() == "/opt/cuda/include"
    monkeypatch.setenv("ORVANE_CUDA_INCLUDE", "/does/not/exist")
    assert hooks.cuda_toolkit_include() == "/does/not/exist"
    monkeypatch.setenv("ORVANE_CUDA_INCLUDE", "")
    assert hooks.cuda_toolkit_include() == ""
