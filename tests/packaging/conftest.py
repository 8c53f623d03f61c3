"""What the package tests share: the source tree, the project's one version, the packages that
scripts/package.sh wrote, and which optional parts of the product are in this tree.

A package that should be there and is not fails the tests that need it; nothing is skipped.
"""

import os
import re
from pathlib import Path

import pytest

TOP = Path(__file__).resolve().parents[2]


def project_version():
    text = (TOP / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"project\(\s*Orvex\s+VERSION\s+(\d+\.\d+\.\d+)", text)
    assert match, "the top CMakeLists.txt names no project version"
    return match.group(1)


VERSION = project_version()


class Parts:
    """The optional parts of the product, packaged when their sources are in the tree."""

    library = (TOP / "capi" / "CMakeLists.txt").is_file()
    python = (TOP / "python" / "orvex" / "__init__.py").is_file()
    bridge = (TOP / "bridge" / "CMakeLists.txt").is_file()
    dashboard = (TOP / "dashboard" / "CMakeLists.txt").is_file()
    dotnet = (TOP / "dotnet" / "CMakeLists.txt").is_file()


@pytest.fixture(scope="session")
def version():
    return VERSION


@pytest.fixture(scope="session")
def packages_dir():
    return Path(os.environ.get("ORVEX_PACKAGES_DIR", TOP / "build" / "packages"))


def package_file(packages_dir, name):
    path = packages_dir / name
    assert path.is_file(), f"{path} is missing: run scripts/package.sh"
    return path


@pytest.fixture(scope="session")
def deb(packages_dir):
    return package_file(packages_dir, f"orvex_{VERSION}_amd64.deb")


@pytest.fixture(scope="session")
def installer(packages_dir):
    return package_file(packages_dir, f"Orvex-{VERSION}-win64.exe")


@pytest.fixture(scope="session")
def zip_package(packages_dir):
    return package_file(packages_dir, f"Orvex-{VERSION}-win64.zip")


@pytest.fixture(scope="session")
def nuget_package(packages_dir):
    return package_file(packages_dir, f"Orvex.Net.{VERSION}.nupkg")
