"""Where the package finds liborvex: the file ORVEX_LIBRARY names, else a copy next to it."""

import os
import shutil
import subprocess
import sys

import orvex

SHOW_LIBRARY = "import orvex._native as n; print(n.lib._name)"


def run_python(code, package_parent, **env_changes):
    env = {k: v for k, v in os.environ.items() if k != "ORVEX_LIBRARY"}
    env.update(PYTHONPATH=str(package_parent), **env_changes)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)


def test_a_copy_next_to_the_package_is_found(tmp_path):
    package = tmp_path / "orvex"
    shutil.copytree(os.path.dirname(orvex.__file__), package, ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(os.environ["ORVEX_LIBRARY"], package / "liborvex.so.1")
    run = run_python(SHOW_LIBRARY, tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == str(package / "liborvex.so.1")


def test_a_wrong_orvex_library_is_reported_not_replaced(tmp_path):
    run = run_python(SHOW_LIBRARY, os.path.dirname(os.path.dirname(orvex.__file__)),
                     ORVEX_LIBRARY=str(tmp_path / "liborvex.so.1"))
    assert run.returncode != 0
    assert "ORVEX_LIBRARY" in run.stderr and str(tmp_path) in run.stderr
