"""Kernel caches: routes, sources shared between routes and devices, compile
errors, and the disk cache (its folder, its files and their headers)."""
import os
import pathlib
import stat
import struct

import numpy as np
import pytest

from cuda_helpers import (AXPY, hooks, need_devices, ok, private_kernel_cache,  # noqa: F401
                          run_py, standin_only)

HEADER_FORMAT_AT = 8      # u32 format version after the 8-byte magic
HEADER_NVRTC_AT = 36      # i32 NVRTC major


def axpy_variant(tag):
    """The axpy kernel with a distinct text (and so its own cache entries)."""
    return f"// {tag}\n" + AXPY


def cache_file(src, name="axpy", dev=0):
    major, minor = hooks.capability(dev)
    return pathlib.Path(hooks.kernel_cache_path(hooks.fnv1a((src + "\n" + name).encode()), major, minor))


def run_axpy(fn, n=64):
    y = hooks.dev_alloc(4 * n, 0)
    x = hooks.dev_alloc(4 * n, 0)
    hooks.htod(y, np.ones(n, np.float32).tobytes())
    hooks.htod(x, np.arange(n, dtype=np.float32).tobytes())
    hooks.launch(fn, 1, 1, 64, 0, [("p", y), ("p", x), ("f", 2.0), ("i", n)], "axpy", 0)
    got = np.frombuffer(hooks.dtoh(y, 4 * n), np.float32).copy()
    hooks.dev_release(y, 0)
    hooks.dev_release(x, 0)
    return np.array_equal(got, 1 + 2 * np.arange(n, dtype=np.float32))


@pytest.fixture(autouse=True)
def device0():
    need_devices(1)
    hooks.ensure_context(0)


@pytest.mark.parametrize("text, value", [
    (b"", 1469598103934665603),
    (b"abc", 0xE16801510DB89EFD),
])
def test_fnv1a(text, value):
    assert hooks.fnv1a(text) == value


def test_routes_share_compiled_sources():
    src = axpy_variant("routes share sources")
    n0 = hooks.nvrtc_compile_count()
    f1, emitted1 = hooks.cached_fn("route-a", 0, src, "axpy")
    f2, emitted2 = hooks.cached_fn("route-a", 0, "never generated", "axpy")
    f3, emitted3 = hooks.cached_fn("route-b", 0, src, "axpy")
    assert (emitted1, emitted2, emitted3) == (True, False, True)
    assert f1 == f2 == f3
    assert hooks.nvrtc_compile_count() == n0 + 1
    assert run_axpy(f1)


def test_devices_of_one_capability_share_a_file():
    need_devices(2)
    caps = [hooks.capability(d) for d in range(hooks.device_count())]
    same = [d for d in range(1, len(caps)) if caps[d] == caps[0]]
    other = [d for d in range(1, len(caps)) if caps[d] != caps[0]]
    src = axpy_variant("shared file")
    n0 = hooks.nvrtc_compile_count()
    f0 = hooks.compile(0, src, "axpy")
    path0 = cache_file(src)
    assert path0.is_file() and hooks.nvrtc_compile_count() == n0 + 1
    if same:
        f1 = hooks.compile(same[0], src, "axpy")
        assert f1 != f0 and hooks.nvrtc_compile_count() == n0 + 1  # loaded from the file
    if other:
        hooks.compile(other[0], src, "axpy")
        path2 = cache_file(src, dev=other[0])
        assert path2 != path0 and path2.is_file()
        assert path2.name[:16] == path0.name[:16]
        assert path2.name.endswith("_sm%d%d.cubin" % caps[other[0]])
    hooks.ensure_context(0)


def test_compile_error_carries_the_log_and_caches_nothing(private_kernel_cache):
    src = 'extern "C" __global__ void broken(float* y) { y[0] = undefined_name; }\n'
    for _ in range(2):  # nothing is kept, so the second call compiles again
        n0 = hooks.nvrtc_compile_count()
        with pytest.raises(RuntimeError) as e:
            hooks.cached_fn("broken-route", 0, src, "broken")
        assert hooks.nvrtc_compile_count() == n0 + 1
        msg = str(e.value)
        assert msg.startswith("orvane kernel compile failed:\n")
        assert "undefined_name" in msg
    assert not any(p.is_file() for p in private_kernel_cache.rglob("*"))


# A file written by another process for the same kernel, then spoiled.
SPOIL = {
    "empty": lambda b: b"",
    "foreign": lambda b: b"not a kernel image " * 64,
    "bare image": lambda b: b[-(len(b) // 2):],
    "truncated": lambda b: b[: len(b) - 17],
    "damaged image": lambda b: b[:-5] + bytes([b[-5] ^ 0x55]) + b[-4:],
    "other format version": lambda b: b[:HEADER_FORMAT_AT] + struct.pack("<I", 99) + b[HEADER_FORMAT_AT + 4:],
    "other NVRTC": lambda b: b[:HEADER_NVRTC_AT] + struct.pack("<i", 11) + b[HEADER_NVRTC_AT + 4:],
}


@pytest.fixture(scope="module")
def good_files(tmp_path_factory):
    """Kernel files of one source per spoil case, written by another process."""
    d = tmp_path_factory.mktemp("good")
    sources = {case: axpy_variant("spoiled " + case) for case in SPOIL}
    code = "import _cuda_hooks as h\n" + "".join(
        f"h.compile(0, {src!r}, 'axpy')\n" for src in sources.values())
    ok(run_py(code, env={"ORVANE_CACHE_DIR": str(d)}))
    files = {}
    for case, src in sources.items():
        major, minor = hooks.capability(0)
        name = "%016x_sm%d%d.cubin" % (hooks.fnv1a((src + "\naxpy").encode()), major, minor)
        files[case] = (src, (d / "kernels" / name).read_bytes())
    return files


@pytest.mark.parametrize("case", sorted(SPOIL))
def test_unusable_file_is_compiled_again_and_replaced(good_files, case):
    src, good = good_files[case]
    path = cache_file(src)
    path.write_bytes(SPOIL[case](good))
    n0 = hooks.nvrtc_compile_count()
    fn = hooks.compile(0, src, "axpy")
    assert hooks.nvrtc_compile_count() == n0 + 1
    assert run_axpy(fn)
    assert path.read_bytes()[:8] == good[:8] and len(path.read_bytes()) == len(good)


def test_a_good_file_loads_without_compiling(good_files):
    # Same kind of file as above, untouched: the control for the spoil cases.
    src, good = good_files["empty"]
    src = src.replace("spoiled empty", "spoiled empty, control")
    code = f"import _cuda_hooks as h\nh.compile(0, {src!r}, 'axpy')\n"
    ok(run_py(code))  # same ORVANE_CACHE_DIR as this test
    n0 = hooks.nvrtc_compile_count()
    assert run_axpy(hooks.compile(0, src, "axpy"))
    assert hooks.nvrtc_compile_count() == n0


def test_other_include_folder_means_recompile(monkeypatch):
    src = axpy_variant("include folder")
    inc = hooks.cuda_toolkit_include()
    ok(run_py(f"import _cuda_hooks as h\nh.compile(0, {src!r}, 'axpy')\n",
              env={"ORVANE_CUDA_INCLUDE": inc}))
    monkeypatch.setenv("ORVANE_CUDA_INCLUDE", inc.rstrip("/") + "/.")
    n0 = hooks.nvrtc_compile_count()
    hooks.compile(0, src, "axpy")
    assert hooks.nvrtc_compile_count() == n0 + 1


def _make_unsafe(root, case):
    if case == "world-writable":
        root.mkdir()
        root.chmod(0o777)
    elif case == "group-writable":
        root.mkdir()
        root.chmod(0o770)
    elif case == "foreign owner":
        if os.geteuid() != 0:
            pytest.skip("needs root to make a folder of another user")
        root.mkdir(mode=0o700)
        os.chown(root, 65534, 65534)
    elif case == "symlink":
        real = root.parent / "real"
        real.mkdir(mode=0o700)
        root.symlink_to(real)
        return real
    elif case == "kernels symlink":
        real = root.parent / "real"
        real.mkdir(mode=0o700)
        root.mkdir(mode=0o700)
        (root / "kernels").symlink_to(real)
        return real
    return root


@pytest.mark.parametrize("case, slash", [("world-writable", ""), ("group-writable", ""),
                                         ("foreign owner", ""), ("symlink", ""), ("symlink", "/"),
                                         ("kernels symlink", "")])
def test_unsafe_cache_folder_is_not_used(tmp_path, monkeypatch, case, slash):
    root = tmp_path / "cache"
    target = _make_unsafe(root, case)
    monkeypatch.setenv("ORVANE_CACHE_DIR", str(root) + slash)
    src = axpy_variant("unsafe folder")
    assert hooks.kernel_cache_path(1, 8, 6) == ""
    n0 = hooks.nvrtc_compile_count()
    fn = hooks.compile(0, src, "axpy") if case == "world-writable" else None
    if fn is not None:
        assert hooks.nvrtc_compile_count() == n0 + 1 and run_axpy(fn)
    assert list(target.iterdir()) == []  # nothing made inside


def test_unsafe_folder_is_reported_once_under_route_debug(tmp_path):
    root = tmp_path / "cache"
    root.mkdir()
    root.chmod(0o777)
    out = run_py("""
        import _cuda_hooks as h
        h.kernel_cache_path(1, 8, 6)
        h.kernel_cache_path(2, 8, 6)
    """, env={"ORVANE_CACHE_DIR": str(root), "ORVANE_ROUTE_DEBUG": ""})
    ok(out)
    lines = [l for l in out.stderr.splitlines() if "disk cache" in l]
    assert len(lines) == 1 and str(root) in lines[0] and "writable by group or others" in lines[0]


@pytest.mark.parametrize("env, where", [
    ({"ORVANE_CACHE_DIR": "{t}/own"}, "{t}/own/kernels"),
    ({"ORVANE_CACHE_DIR": "", "XDG_CACHE_HOME": "{t}/xdg"}, "{t}/xdg/orvane/kernels"),
    ({"XDG_CACHE_HOME": "{t}/xdg", "HOME": "{t}/home"}, "{t}/xdg/orvane/kernels"),
    ({"XDG_CACHE_HOME": "", "HOME": "{t}/home"}, "{t}/home/.cache/orvane/kernels"),
    ({"XDG_CACHE_HOME": "relative", "HOME": "{t}/home"}, "{t}/home/.cache/orvane/kernels"),
])
def test_cache_root_and_private_folders(tmp_path, monkeypatch, env, where):
    monkeypatch.delenv("ORVANE_CACHE_DIR", raising=False)
    monkeypatch.delenv("XDG_CACHE_HOME", raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v.format(t=tmp_path))
    path = pathlib.Path(hooks.kernel_cache_path(0x0123456789ABCDEF, 8, 6))
    assert path == pathlib.Path(where.format(t=tmp_path)) / "0123456789abcdef_sm86.cubin"
    for d in (path.parent, path.parent.parent):
        assert stat.S_IMODE(d.stat().st_mode) == 0o700


def test_links_at_the_file_and_temporary_names_are_not_followed(tmp_path, good_files):
    src = axpy_variant("links")
    path = cache_file(src)
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep me")
    # The names a fixed temporary-name scheme would use, and the file itself.
    for k in range(4):
        pathlib.Path(f"{path}.tmp{os.getpid()}_{k}").symlink_to(victim)
    path.symlink_to(victim)
    n0 = hooks.nvrtc_compile_count()
    assert run_axpy(hooks.compile(0, src, "axpy"))
    assert hooks.nvrtc_compile_count() == n0 + 1
    assert victim.read_bytes() == b"keep me"
    assert path.is_file() and not path.is_symlink()
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    leftovers = [p for p in path.parent.iterdir() if ".tmp" in p.name and not p.is_symlink()]
    assert leftovers == []


def test_link_to_a_valid_file_is_not_read(tmp_path, good_files):
    src = axpy_variant("link to a valid file")
    ok(run_py(f"import _cuda_hooks as h\nh.compile(0, {src!r}, 'axpy')\n",
              env={"ORVANE_CACHE_DIR": str(tmp_path / "elsewhere")}))
    real = next((tmp_path / "elsewhere" / "kernels").iterdir())
    path = cache_file(src)
    path.symlink_to(real)
    n0 = hooks.nvrtc_compile_count()
    hooks.compile(0, src, "axpy")
    assert hooks.nvrtc_compile_count() == n0 + 1


LOAD_AND_RUN = """
import numpy as np, _cuda_hooks as h
from orvane import _cuda
SRC = {src!r}
fn = h.compile(0, SRC, "axpy")
n = 64
y, x = h.dev_alloc(4 * n, 0), h.dev_alloc(4 * n, 0)
h.htod(y, np.ones(n, np.float32).tobytes())
h.htod(x, np.arange(n, dtype=np.float32).tobytes())
h.launch(fn, 1, 1, 64, 0, [("p", y), ("p", x), ("f", 2.0), ("i", n)], "axpy", 0)
good = np.array_equal(np.frombuffer(h.dtoh(y, 4 * n), np.float32), 1 + 2 * np.arange(n))
print(h.nvrtc_compile_count(), good, _cuda.nvrtc_available(), _cuda.nvrtc_version())
try:
    h.compile(0, SRC.replace("axpy", {other!r}), {other!r})
    print("compiled")
except RuntimeError as e:
    print(e)
"""


@pytest.fixture(scope="module")
def no_nvrtc_libs(tmp_path_factory):
    """A library folder where every NVRTC name is a library without NVRTC."""
    import shutil
    import subprocess
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler for the stand-in libraries")
    d = tmp_path_factory.mktemp("no_nvrtc")
    c = d / "empty.c"
    c.write_text("int orvane_test_placeholder(void) { return 0; }\n")
    for name in ("libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so"):
        subprocess.run([cc, "-shared", "-fPIC", "-o", str(d / name), str(c)], check=True)
    return d


def test_a_cached_kernel_loads_in_a_new_process_even_without_nvrtc(private_kernel_cache, no_nvrtc_libs):
    src = axpy_variant("new process")
    first = ok(run_py(LOAD_AND_RUN.format(src=src, other="axpy2"))).split("\n")
    assert first[0].startswith("1 True True") and first[1] == "compiled"
    second = ok(run_py(LOAD_AND_RUN.format(src=src, other="axpy2"))).split("\n")
    assert second[0].startswith("0 True True")  # loaded from the file
    ld = os.pathsep.join([str(no_nvrtc_libs)] + [p for p in os.environ.get("LD_LIBRARY_PATH", "").split(os.pathsep) if p])
    third = ok(run_py(LOAD_AND_RUN.format(src=src, other="axpy3"), env={"LD_LIBRARY_PATH": ld})).split("\n")
    assert third[0] == "0 True False (0, 0)"
    assert third[1].startswith("NVRTC is not available")


@standin_only
def test_old_architecture_gets_a_clear_message():
    out = ok(run_py(f"""
        import _cuda_hooks as h
        try:
            h.compile(0, {AXPY!r}, "axpy")
        except RuntimeError as e:
            print(e)
    """, env={"CUDASIM_DEVICES": "1", "CUDASIM_CC": "7.0"}))
    assert "cannot compile for sm_70" in out and "7.5" in out


def test_route_trace_prints_each_new_route_once():
    src = axpy_variant("trace")
    out = run_py(f"""
        import _cuda_hooks as h
        h.cached_fn("trace-key", 0, {src!r}, "axpy")
        h.cached_fn("trace-key", 0, {src!r}, "axpy")
    """, env={"ORVANE_ROUTE_DEBUG": ""})
    ok(out)
    assert [l for l in out.stderr.splitlines() if l.startswith("[orvane route]")] == \
        ["[orvane route] trace-key#axpy#d0"]


def test_a_file_of_another_user_is_not_read(good_files):
    if os.geteuid() != 0:
        pytest.skip("needs root to make a file of another user")
    src, good = good_files["foreign"]
    src = src.replace("spoiled foreign", "spoiled foreign, other owner")
    ok(run_py(f"import _cuda_hooks as h\nh.compile(0, {src!r}, 'axpy')\n"))
    path = cache_file(src)
    os.chown(path, 65534, 65534)
    n0 = hooks.nvrtc_compile_count()
    assert run_axpy(hooks.compile(0, src, "axpy"))
    assert hooks.nvrtc_compile_count() == n0 + 1
    assert path.stat().st_uid == os.geteuid()  # replaced by this user's file


def test_a_file_that_cannot_be_replaced_costs_only_a_compile():
    src = axpy_variant("blocked file name")
    path = cache_file(src)
    path.mkdir()  # nothing can be renamed over a folder
    for _ in range(2):  # each process compiles, none fails
        out = ok(run_py(f"import _cuda_hooks as h\nh.compile(0, {src!r}, 'axpy')\n"
                        "print(h.nvrtc_compile_count())\n"))
        assert out.strip() == "1"
    assert path.is_dir() and list(path.parent.iterdir()) == [path]  # no temporary file left
