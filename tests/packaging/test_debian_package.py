"""The Debian package: its fields and contents, its programs run from an unpacked copy (orvexctl
against orvex-sim, both from the package), and lintian's verdict."""

import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import VERSION, Parts


def expected_files():
    files = {
        "usr/bin/orvexctl", "usr/bin/orvex-sim",
        "usr/share/man/man1/orvexctl.1.gz", "usr/share/man/man1/orvex-sim.1.gz",
        "usr/share/doc/orvex/copyright", "usr/share/doc/orvex/changelog.gz",
        "usr/share/doc/orvex/README.md",
    }
    if Parts.library:
        files |= {"usr/lib/liborvex.so.1", "usr/include/orvex.h", "usr/lib/pkgconfig/orvex.pc",
                  "usr/lib/cmake/orvex/orvexConfig.cmake", "usr/lib/cmake/orvex/orvexConfigVersion.cmake",
                  "usr/share/man/man3/orvex.3.gz", "usr/share/doc/orvex/examples/recipe_watch.c",
                  "usr/share/doc/orvex/examples/CMakeLists.txt"}
    if Parts.python:
        files |= {"usr/lib/python3/dist-packages/orvex/__init__.py", "usr/lib/python3/dist-packages/orvex/py.typed",
                  f"usr/lib/python3/dist-packages/orvex-{VERSION}.dist-info/METADATA",
                  "usr/share/doc/orvex/examples/recipe_watch.py"}
    if Parts.bridge:
        files |= {"usr/bin/orvex-bridge", "usr/share/man/man8/orvex-bridge.8.gz",
                  "usr/lib/systemd/system/orvex-bridge.service",
                  "usr/share/doc/orvex/examples/orvex-bridge.sample.json",
                  "usr/share/doc/orvex/examples/orvex.rules.yml", "usr/share/doc/orvex/metrics.md"}
    if Parts.dashboard:
        files |= {"usr/share/orvex/dashboard/index.html", "usr/share/orvex/dashboard/app.js",
                  "usr/share/orvex/dashboard/style.css", "usr/share/doc/orvex/dashboard.md",
                  "usr/share/doc/orvex/examples/dashboard/orvex-dashboard.conf",
                  "usr/share/doc/orvex/examples/dashboard/orvex-dashboard.acl",
                  "usr/share/doc/orvex/examples/dashboard/config.json"}
    return files


def deb_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", str(deb), name], check=True, capture_output=True,
                          text=True).stdout.strip()


def contents(deb):
    """path -> (mode, owner) for every entry of the data archive."""
    listing = subprocess.run(["dpkg-deb", "-c", str(deb)], check=True, capture_output=True,
                             text=True).stdout
    entries = {}
    for line in listing.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        path = path.split(" -> ")[0].removeprefix("./").rstrip("/")
        if path:
            entries[path] = (mode, owner)
    return entries


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("debroot")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    return root


@pytest.mark.parametrize("field, expected", [
    ("Package", "orvex"),
    ("Version", VERSION),
    ("Architecture", "amd64"),
])
def test_control_field(deb, field, expected):
    assert deb_field(deb, field) == expected


def test_depends_on_what_the_programs_load(deb):
    depends = {re.split(r"[\s(]", d.strip())[0] for d in deb_field(deb, "Depends").split(",")}
    assert "libc6" in depends
    if Parts.python:
        assert "python3" in depends
    if Parts.bridge:
        assert "libmosquitto1" in depends


def test_contents_are_the_product_owned_by_root(deb):
    entries = contents(deb)
    assert expected_files() <= set(entries), sorted(expected_files() - set(entries))
    assert {owner for _mode, owner in entries.values()} == {"root/root"}
    assert all(path.startswith("usr/") or path in ("usr",) for path in entries), \
        [p for p in entries if not p.startswith("usr")]
    assert not [p for p in entries if "__pycache__" in p or p.endswith(".pyc")]
    for program in ("usr/bin/orvexctl", "usr/bin/orvex-sim"):
        assert entries[program][0] == "-rwxr-xr-x", program


def test_bridge_service_is_installed_not_enabled(deb, tmp_path):
    entries = contents(deb)
    # Enabling would show as a link under /etc/systemd or as a maintainer script that enables it.
    assert not [p for p in entries if p.startswith("etc/systemd")]
    subprocess.run(["dpkg-deb", "-e", str(deb), str(tmp_path / "control")], check=True)
    for script in (tmp_path / "control").iterdir():
        text = script.read_text(errors="replace")
        assert "systemctl" not in text and "deb-systemd-helper" not in text, script.name


# Paths that exist only in a checkout of the sources, and the markers that keep source-tree text
# out of the installed documents.
SOURCE_TREE_WORDS = ("packaging/", "build/native", "scripts/", "bench/", "tests/", "<!--")


def test_installed_documents_speak_of_installed_paths_only(unpacked):
    doc = unpacked / "usr/share/doc/orvex"
    texts = [p for p in doc.rglob("*") if p.is_file() and p.suffix not in (".gz",)]
    assert doc / "README.md" in texts and doc / "network-lines.md" in texts
    found = {(p.relative_to(doc).as_posix(), word) for p in texts
             for word in SOURCE_TREE_WORDS if word in p.read_text(encoding="utf-8", errors="replace")}
    assert found == set()


def test_unpacked_orvexctl_reads_a_configuration_from_the_unpacked_simulator(unpacked):
    env = dict(os.environ, LD_LIBRARY_PATH=str(unpacked / "usr" / "lib"))
    version = subprocess.run([str(unpacked / "usr/bin/orvexctl"), "--version"], env=env,
                             capture_output=True, text=True, timeout=10)
    assert version.returncode == 0 and VERSION in version.stdout, version.stdout + version.stderr

    sim = subprocess.Popen([str(unpacked / "usr/bin/orvex-sim"), "--lamp", "3=open"], env=env,
                           stdout=subprocess.PIPE, text=True)
    try:
        port = sim.stdout.readline().strip()
        assert port.startswith("/dev/pts/"), port
        read = subprocess.run([str(unpacked / "usr/bin/orvexctl"), "--port", port, "read"], env=env,
                              capture_output=True, text=True, timeout=30)
    finally:
        sim.terminate()
        sim.wait(timeout=10)
    assert read.returncode == 0, read.stderr
    lines = read.stdout.splitlines()
    assert lines[0] == "device 1"
    channels = [line.split() for line in lines if re.match(r"\d+\s", line)]
    assert [c[0] for c in channels] == [str(n) for n in range(1, 17)]
    assert channels[2][1] == "open" and channels[0][1] == "normal"


PYTHON_READ = """
import sys, orvex
print(orvex.__version__, orvex.__file__)
with orvex.Controller(sys.argv[1], device=1, timeout=2.0) as controller:
    controller.read_config()
    print(controller.channels[3].lamp.name.lower())
"""


def test_unpacked_python_module_reads_through_the_unpacked_library(unpacked):
    assert Parts.python, "no Python package in this tree"
    site = unpacked / "usr/lib/python3/dist-packages"
    # The system's loader finds the library in /usr/lib once installed; unpacked, it is told where.
    env = dict(os.environ, PYTHONPATH=str(site), LD_LIBRARY_PATH=str(unpacked / "usr" / "lib"),
               PYTHONDONTWRITEBYTECODE="1")
    env.pop("ORVEX_LIBRARY", None)
    sim = subprocess.Popen([str(unpacked / "usr/bin/orvex-sim"), "--lamp", "3=short"],
                           stdout=subprocess.PIPE, text=True)
    try:
        port = sim.stdout.readline().strip()
        result = subprocess.run(["/usr/bin/python3", "-c", PYTHON_READ, port], env=env,
                                capture_output=True, text=True, timeout=60)
    finally:
        sim.terminate()
        sim.wait(timeout=10)
    assert result.returncode == 0, result.stderr
    version, module, lamp = result.stdout.split()
    assert version == VERSION
    assert module.startswith(str(site))
    assert lamp == "short"


def test_lintian_finds_no_error(deb):
    result = subprocess.run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", str(deb)],
                            capture_output=True, text=True, timeout=600)
    print(result.stdout, result.stderr)
    assert result.returncode == 0, result.stdout + result.stderr
    assert not [line for line in result.stdout.splitlines() if line.startswith("E:")]


def readme_first_steps(readme):
    """The shell block of the user README's "First steps", as the reader copies it."""
    section = readme.split("## First steps", 1)[1].split("\n## ", 1)[0]
    match = re.search(r"^```sh\n(.*?)^```$", section, re.S | re.M)
    assert match, "the user README's First steps hold no ```sh block"
    return match.group(1)


def run(args, **kwargs):
    kwargs.setdefault("timeout", 300)
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def user_environment(home):
    """A shell as a user has it: nothing from the build tree on the paths."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("ORVEX_LIBRARY", "ORVEX_SIM", "PYTHONPATH", "LD_LIBRARY_PATH", "PYTHONDONTWRITEBYTECODE")}
    env.update(HOME=str(home), PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
    return env


def package_paths(deb):
    return [p for p, (mode, _owner) in contents(deb).items() if not mode.startswith("d")]


def test_installed_with_apt_the_user_readme_works_and_purge_leaves_nothing(deb, tmp_path):
    """The user's first day: apt installs the package, the installed README's first steps run as
    written, the installed C example builds against orvex.pc and the CMake package, the bridge's
    set-up checks; apt purge then leaves no file behind, Python bytecode included."""
    assert os.geteuid() == 0, "installs a package: run as root (as CI does)"
    assert run(["dpkg-query", "-W", "orvex"]).returncode != 0, "orvex is installed already"
    env = user_environment(tmp_path)
    site = Path("/usr/lib/python3/dist-packages/orvex")
    try:
        install = run(["apt-get", "install", "-y", "--no-install-recommends", str(deb.resolve())],
                      env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"), timeout=600)
        assert install.returncode == 0, install.stdout + install.stderr

        # The bridge's folder, root's and not listed by others; the bytecode made at install.
        etc = os.stat("/etc/orvex")
        assert (oct(etc.st_mode & 0o777), etc.st_uid, etc.st_gid) == ("0o751", 0, 0)
        assert list(site.glob("__pycache__/*.pyc")), "py3compile made no bytecode"

        readme = Path("/usr/share/doc/orvex/README.md").read_text(encoding="utf-8")
        assert "build/native" not in readme and "./scripts/" not in readme
        steps = run(["bash", "-e", "-c", readme_first_steps(readme)], cwd=tmp_path, env=env)
        assert steps.returncode == 0, steps.stdout + steps.stderr
        assert "device 1" in steps.stdout and (tmp_path / "recipe_watch").is_file(), steps.stdout

        # The C example again, with CMake's find_package(orvex).
        build = tmp_path / "cmake-build"
        configure = run(["cmake", "-S", "/usr/share/doc/orvex/examples", "-B", str(build)], env=env)
        assert configure.returncode == 0, configure.stdout + configure.stderr
        make = run(["cmake", "--build", str(build)], env=env)
        assert make.returncode == 0, make.stdout + make.stderr
        sim = subprocess.Popen(["/usr/bin/orvex-sim", "--lamp", "4=short"], stdout=subprocess.PIPE, text=True, env=env)
        try:
            port = sim.stdout.readline().strip()
            example = run([str(build / "recipe_watch"), port, "2"], env=env, timeout=60)
        finally:
            sim.terminate()
            sim.wait(timeout=10)
        assert example.returncode == 6 and "channel 4" in example.stdout + example.stderr, example.stdout

        metadata = run(["/usr/bin/python3", "-c", "import importlib.metadata as m, orvex, pathlib; "
                        "print(m.version('orvex'), (pathlib.Path(orvex.__file__).parent / 'py.typed').is_file())"],
                       env=env)
        assert metadata.stdout.split() == [VERSION, "True"], metadata.stdout + metadata.stderr

        if Parts.bridge:
            usage = run(["/usr/bin/orvex-bridge"], env=env)
            assert usage.returncode == 2, usage.stderr
            check = run(["/usr/bin/orvex-bridge", "--check", "--config",
                         "/usr/share/doc/orvex/examples/orvex-bridge.sample.json"], env=env)
            assert check.returncode == 0, check.stderr
            assert "exists only while the service runs" in check.stderr, check.stderr

        # Root importing the module writes bytecode of its own; the purge must take that too.
        assert run(["/usr/bin/python3", "-c", "import orvex.errors, orvex.watch"], env=env).returncode == 0
    finally:
        purge = run(["apt-get", "purge", "-y", "orvex"], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"),
                    timeout=600)
    assert purge.returncode == 0, purge.stdout + purge.stderr
    left = [p for p in package_paths(deb) if os.path.lexists("/" + p)]
    assert not left, left
    assert not site.exists(), sorted(str(p) for p in site.rglob("*"))
    assert not Path("/etc/orvex").exists()
    gone = run(["/usr/bin/python3", "-c", "import orvex; orvex.Controller"], env=user_environment(tmp_path))
    assert gone.returncode != 0 and "No module named 'orvex'" in gone.stderr, gone.stderr
