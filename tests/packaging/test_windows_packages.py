"""The Windows zip and installer: what they hold, what their binaries need, and the installer's
whole life under Wine in a throwaway prefix (silent install, the installed programs, an upgrade,
silent uninstall), as a user's machine would see it."""

import os
import shutil
import subprocess
import tempfile
import time
import zipfile
from pathlib import Path

import pytest

import pe_file
from conftest import TOP, VERSION, Parts

UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvex"
PRODUCT_KEY = r"HKLM\Software\Orvex"
ENVIRONMENT_KEYS = (r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment",
                    r"HKCU\Environment")
MENU_DIR = "ProgramData/Microsoft/Windows/Start Menu/Programs/Orvex"
DISPLAYS = range(150, 160)


def expected_files():
    """Paths below the installation folder (and below the zip's top folder)."""
    files = {"bin/Orvex.exe", "bin/orvexctl.exe", "README.md", "LICENSE.txt"}
    if Parts.library:
        files |= {"bin/orvex.dll", "lib/liborvex.dll.a", "include/orvex.h"}
    if Parts.python:
        files |= {"python/orvex/__init__.py"}
    if Parts.dotnet:
        files |= {"bin/Orvex.Net.dll", "bin/Orvex.Net.xml", "examples/LampReport.cs"}
    return files


# ---- the zip

def zip_names(zip_package):
    with zipfile.ZipFile(zip_package) as archive:
        return [name for name in archive.namelist() if not name.endswith("/")]


def test_zip_holds_the_product_under_a_versioned_folder(zip_package):
    top = f"Orvex-{VERSION}-win64/"
    names = zip_names(zip_package)
    assert all(name.startswith(top) for name in names), names
    files = {name[len(top):] for name in names}
    assert expected_files() <= files, sorted(expected_files() - files)
    assert not [name for name in files if "__pycache__" in name or name.endswith(".pyc")]


def test_zip_readme_is_the_one_for_windows(zip_package):
    top = f"Orvex-{VERSION}-win64/"
    with zipfile.ZipFile(zip_package) as archive:
        readme = archive.read(top + "README.md").decode("utf-8")
        docs = {name: archive.read(name).decode("utf-8") for name in archive.namelist()
                if name.startswith(top + "docs/") and name.endswith(".md")}
    for word in ("Orvex.exe", "orvexctl.exe", "orvex.dll", "COM3"):
        assert word in readme, word
    # Nothing of the Debian package, nor of the source tree.
    for word in ("/usr/", "apt ", "/dev/tty", "orvex-sim", "systemctl", "packaging/", "build/native", "scripts/"):
        assert word not in readme, word
    assert docs, "no documents beside the README"
    for name, text in docs.items():
        for word in ("packaging/", "build/native", "scripts/", "bench/", "tests/", "<!--"):
            assert word not in text, (name, word)


def shipped_binaries(zip_package, into):
    """The zip's executables and DLLs, extracted; the installer too."""
    with zipfile.ZipFile(zip_package) as archive:
        names = [n for n in archive.namelist() if n.lower().endswith((".exe", ".dll"))]
        archive.extractall(into, names)
    return [Path(into) / name for name in names]


def test_binaries_carry_the_project_version(zip_package, installer, tmp_path):
    quad = VERSION + ".0"
    binaries = shipped_binaries(zip_package, tmp_path) + [installer]
    assert {"Orvex.exe", "orvexctl.exe"} <= {b.name for b in binaries}
    if Parts.library:
        assert "orvex.dll" in {b.name for b in binaries}
    for binary in binaries:
        data = binary.read_bytes()
        assert pe_file.fixed_versions(data) == (quad, quad), binary.name
        assert pe_file.version_string(data, "ProductVersion") == VERSION, binary.name
        assert pe_file.version_string(data, "CompanyName") == "Orvex", binary.name


# ---- the NuGet package

NUGET_FILES = {"lib/net45/Orvex.Net.dll", "lib/net45/Orvex.Net.xml", "lib/net45/Orvex.Net.dll.config",
               "build/net45/Orvex.Net.targets", "runtimes/win-x64/native/orvex.dll",
               "runtimes/linux-x64/native/liborvex.so.1"}


def test_nuget_package_holds_the_assembly_and_both_native_libraries(nuget_package, zip_package, deb, tmp_path):
    assert Parts.dotnet, "no .NET assembly in this tree"
    with zipfile.ZipFile(nuget_package) as archive:
        names = set(archive.namelist())
        nuspec = archive.read("Orvex.Net.nuspec").decode("utf-8")
        assembly = archive.read("lib/net45/Orvex.Net.dll")
        native = archive.read("runtimes/win-x64/native/orvex.dll")
        linux = archive.read("runtimes/linux-x64/native/liborvex.so.1")
    assert NUGET_FILES <= names, sorted(NUGET_FILES - names)
    assert f"<version>{VERSION}</version>" in nuspec and "<id>Orvex.Net</id>" in nuspec
    # The same assembly and DLL as the zip's, the same library as the Debian package's.
    with zipfile.ZipFile(zip_package) as archive:
        top = f"Orvex-{VERSION}-win64/bin/"
        assert archive.read(top + "Orvex.Net.dll") == assembly
        assert archive.read(top + "orvex.dll") == native
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path)], check=True)
    assert (tmp_path / "usr/lib/liborvex.so.1").read_bytes() == linux


def test_nuget_package_runs_the_example_on_mono(nuget_package, deb, tmp_path):
    """The example built against the package's assembly, with its Linux library beside the
    program as its build file puts it there, against the Debian package's simulator."""
    with zipfile.ZipFile(nuget_package) as archive:
        archive.extractall(tmp_path / "nupkg")
    subprocess.run(["dpkg-deb", "-x", str(deb), str(tmp_path / "deb")], check=True)
    app = tmp_path / "app"
    app.mkdir()
    for name in ("lib/net45/Orvex.Net.dll", "lib/net45/Orvex.Net.dll.config", "runtimes/linux-x64/native/liborvex.so.1"):
        shutil.copy(tmp_path / "nupkg" / name, app)
    subprocess.run(["mcs", "-nologo", "-langversion:7", f"-r:{app / 'Orvex.Net.dll'}", f"-out:{app / 'LampReport.exe'}",
                    str(TOP / "examples" / "dotnet" / "LampReport.cs")], check=True)
    env = dict(os.environ, LD_LIBRARY_PATH=str(tmp_path / "deb" / "usr" / "lib"))
    sim = subprocess.Popen([str(tmp_path / "deb/usr/bin/orvex-sim"), "--lamp", "3=open"], env=env,
                           stdout=subprocess.PIPE, text=True)
    try:
        port = sim.stdout.readline().strip()
        run = subprocess.run(["mono", str(app / "LampReport.exe"), port], capture_output=True, text=True,
                             timeout=60, env={k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"})
    finally:
        sim.terminate()
        sim.wait(timeout=10)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "channel 3: lamp fault" in run.stdout


def test_installer_messages_all_have_a_silent_answer():
    script = (TOP / "packaging" / "nsis" / "NSIS.template.in").read_text(encoding="utf-8")
    boxes = [line.strip() for line in script.splitlines()
             if "MessageBox" in line and not line.strip().startswith(";")]
    assert boxes, "the installer script has no message box at all: the upgrade question is gone"
    assert [box for box in boxes if "/SD " not in box] == []


# ---- under Wine

class WinePrefix:
    """A private Wine prefix that is deleted afterwards; never ~/.wine."""

    def __init__(self, root):
        self.root = Path(root)
        self.env = dict(os.environ, WINEPREFIX=str(self.root / "prefix"), WINEDEBUG="-all",
                        # No Mono or Gecko installer, and no menu entries on the host's desktop.
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        self.env.pop("DISPLAY", None)

    @property
    def drive_c(self):
        return self.root / "prefix" / "drive_c"

    def run(self, *args, timeout=180, env=None):
        return subprocess.run(["wine", *args], env=env or self.env, capture_output=True, text=True,
                              timeout=timeout)

    def wait(self):
        subprocess.run(["wineserver", "-w"], env=self.env, check=True, timeout=180)

    def kill(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)
        self.wait()

    def reg_values(self, key):
        """The values of a registry key, or None when the key is not there."""
        result = self.run("reg", "query", key)
        if result.returncode != 0:
            return None
        values = {}
        for line in result.stdout.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[1].startswith("REG_"):
                values[parts[0]] = parts[2] if len(parts) == 3 else ""
        return values

    def path_settings(self):
        return [(key, (self.reg_values(key) or {}).get("PATH")) for key in ENVIRONMENT_KEYS]


@pytest.fixture(scope="module")
def wine():
    prefix = WinePrefix(tempfile.mkdtemp(prefix="orvex-package-wine-"))
    try:
        subprocess.run(["wineboot", "-i"], env=prefix.env, capture_output=True, check=True, timeout=300)
        prefix.wait()
        yield prefix
    finally:
        prefix.kill()
        shutil.rmtree(prefix.root, ignore_errors=True)


def install(wine, installer, folder):
    result = wine.run(str(installer), "/S", rf"/D=C:\{folder}")
    wine.wait()
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.fixture(scope="module")
def installed(wine, installer):
    path_before = wine.path_settings()
    install(wine, installer, "Orvex")
    return {"dir": wine.drive_c / "Orvex", "path_before": path_before}


def test_no_binary_needs_a_mingw_runtime_dll(zip_package, installer, wine, tmp_path):
    binaries = shipped_binaries(zip_package, tmp_path)
    shipped = {b.name.lower() for b in binaries}
    system = {p.name.lower() for p in (wine.drive_c / "windows" / "system32").iterdir()}
    for binary in binaries + [installer]:
        assert pe_file.file_format(binary) == "pei-x86-64", binary.name
        needed = {name.lower() for name in pe_file.imports(binary)}
        assert needed, binary.name
        assert needed - shipped - system == set(), binary.name


def test_silent_install_puts_files_shortcut_and_uninstall_entry(wine, installed):
    folder = installed["dir"]
    present = {p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file()}
    assert expected_files() | {"Uninstall.exe"} <= present, sorted(expected_files() - present)

    shortcut = wine.drive_c / MENU_DIR / "Orvex.lnk"
    assert shortcut.is_file()
    target = "Orvex\\bin\\Orvex.exe"
    data = shortcut.read_bytes()
    assert target.encode("ascii") in data or target.encode("utf-16-le") in data

    entry = wine.reg_values(UNINSTALL_KEY)
    assert entry is not None, "no entry under Add/Remove Programs"
    assert entry["DisplayName"] == "Orvex"
    assert entry["DisplayVersion"] == VERSION
    assert entry["UninstallString"] == r'"C:\Orvex\Uninstall.exe"'
    assert entry["InstallLocation"] == r"C:\Orvex"


def test_install_leaves_path_untouched(wine, installed):
    assert wine.path_settings() == installed["path_before"]


def test_installed_orvexctl_prints_the_version(wine, installed):
    result = wine.run(r"C:\Orvex\bin\orvexctl.exe", "--version", timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert VERSION in result.stdout


def test_installed_orvexctl_offers_only_what_the_windows_build_opens(wine, installed):
    result = wine.run(r"C:\Orvex\bin\orvexctl.exe", "--help", timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "COM3" in result.stdout, result.stdout
    assert "tcp://" not in result.stdout and "rfc2217://" not in result.stdout, result.stdout


class VirtualDisplay:
    """Xvfb on the first free display of ours; gone afterwards."""

    def __init__(self):
        for number in DISPLAYS:
            if not Path(f"/tmp/.X{number}-lock").exists():
                break
        else:
            raise AssertionError("every display from :150 to :159 is taken")
        self.name = f":{number}"
        self.process = subprocess.Popen(["Xvfb", self.name, "-screen", "0", "1280x1024x24",
                                         "-nolisten", "tcp"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        socket = Path(f"/tmp/.X11-unix/X{number}")
        assert wait_until(lambda: socket.exists() or self.process.poll() is not None, 20)
        assert self.process.poll() is None, f"Xvfb did not start on {self.name}"

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=20)


def wait_until(condition, seconds):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            return condition()
        time.sleep(0.1)
    return True


def panel_windows(display):
    """Viewable top-level windows of Orvex.exe: (width, height) each."""
    env = dict(os.environ, DISPLAY=display)
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
    sizes = []
    for line in tree.splitlines():
        if '("orvex.exe"' not in line.lower():
            continue
        window = line.split()[0]
        info = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True, text=True).stdout
        if "IsViewable" in info:
            width = int(info.split("Width:")[1].split()[0])
            height = int(info.split("Height:")[1].split()[0])
            sizes.append((width, height))
    return sizes


def test_installed_panel_opens_its_window(wine, installed):
    display = VirtualDisplay()
    env = dict(wine.env, DISPLAY=display.name)
    panel = subprocess.Popen(["wine", r"C:\Orvex\bin\Orvex.exe"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # The dialog is 551x391 dialog units: several hundred pixels each way.
        assert wait_until(lambda: any(w > 500 and h > 300 for w, h in panel_windows(display.name)), 90), \
            f"no panel window on {display.name}: {panel_windows(display.name)}"
    finally:
        wine.kill()
        panel.wait(timeout=60)
        display.close()


def test_upgrade_removes_the_previous_installation_then_uninstall_removes_everything(
        wine, installed, installer):
    # An installation in another folder: the one before it must be removed first, not left behind.
    install(wine, installer, "OrvexNew")
    assert not installed["dir"].exists()
    entry = wine.reg_values(UNINSTALL_KEY)
    assert entry and entry["InstallLocation"] == r"C:\OrvexNew"

    result = wine.run(r"C:\OrvexNew\Uninstall.exe", "/S")
    wine.wait()
    assert result.returncode == 0, result.stdout + result.stderr
    assert not (wine.drive_c / "OrvexNew").exists()
    assert not (wine.drive_c / MENU_DIR).exists()
    assert wine.reg_values(UNINSTALL_KEY) is None
    assert wine.reg_values(PRODUCT_KEY) is None
    assert wine.path_settings() == installed["path_before"]
