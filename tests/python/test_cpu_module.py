"""The _cpu module entry: docstring, runtime functions, import guard."""
import os
import pathlib
import subprocess
import sys

import pytest

import orvane._cpu as cpu


def test_docstring_and_abi():
    assert cpu.__doc__ == "orvane CPU backend (AVX2 real FFT, numpy in/out)"
    assert cpu.abi_version() == 1


def test_thread_budget_functions():
    old = cpu.get_num_threads()
    try:
        cpu.set_num_threads(-3)
        assert cpu.get_num_threads() == 0
        assert cpu.max_parallelism() >= 1
        cpu.set_num_threads(n=6)
        assert cpu.get_num_threads() == 6 and cpu.max_parallelism() == 6
        for bad in (2.5, 2**40):
            with pytest.raises(TypeError):
                cpu.set_num_threads(bad)
        assert cpu.get_num_threads() == 6
    finally:
        cpu.set_num_threads(old)


def test_drain_pool_runs():
    assert cpu.drain_pool() is None


def test_reimport_gives_same_module():
    import importlib
    mod = sys.modules.pop("orvane._cpu")
    try:
        again = importlib.import_module("orvane._cpu")
        assert again.abi_version() == 1
    finally:
        sys.modules["orvane._cpu"] = mod


def _budget_in_subprocess(env_extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("ORVANE_NUM_THREADS", "OMP_NUM_THREADS")}
    env.update(env_extra)
    out = subprocess.run(
        [sys.executable, "-c", "import orvane._cpu as c; print(c.get_num_threads())"],
        env=env, capture_output=True, text=True, check=True)
    return int(out.stdout)


@pytest.mark.parametrize("env, expected", [
    ({}, 0),
    ({"ORVANE_NUM_THREADS": "3"}, 3),
    ({"ORVANE_NUM_THREADS": "12abc"}, 12),
    ({"ORVANE_NUM_THREADS": "0", "OMP_NUM_THREADS": "8"}, 0),
    ({"ORVANE_NUM_THREADS": "-3", "OMP_NUM_THREADS": "5"}, 5),
    ({"ORVANE_NUM_THREADS": "5000", "OMP_NUM_THREADS": "2"}, 2),
    ({"ORVANE_NUM_THREADS": "many", "OMP_NUM_THREADS": "4"}, 4),
    ({"OMP_NUM_THREADS": "0"}, 0),
    ({"OMP_NUM_THREADS": "junk"}, 0),
])
def test_budget_from_environment_at_load(env, expected):
    assert _budget_in_subprocess(env) == expected


def test_other_interpreter_version_is_refused():
    """Loading the 3.10 module under another CPython fails with the version message."""
    other = pathlib.Path.home() / ".pyenv/versions/3.11.7/bin/python3.11"
    if not other.exists():
        pytest.skip("no second interpreter")
    so = pathlib.Path(cpu.__file__)
    code = ("import importlib.machinery, importlib.util, sys\n"
            f"l = importlib.machinery.ExtensionFileLoader('_cpu', {str(so)!r})\n"
            "s = importlib.util.spec_from_loader('_cpu', l)\n"
            "try:\n    importlib.util.module_from_spec(s)\n"
            "except ImportError as e:\n    print(e)\n")
    out = subprocess.run([str(other), "-c", code], capture_output=True, text=True)
    assert ("Python version mismatch: module was compiled for Python 3.10, "
            "but the interpreter version is incompatible: 3.11.7") in out.stdout
