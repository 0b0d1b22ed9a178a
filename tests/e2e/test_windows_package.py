"""The Windows release: the stripped executable with its version resource,
manifest and debug link, the zip, the MSI and SHA256SUMS; the same release
signed with a throwaway key; the same bytes from a second checkout; and the
MSIs (the service's own, signed and not, one of another pin, and a vendor's
product built from the service's fragment) installed, upgraded and removed
under Wine.

Run by the windows build's ctest `e2e_windows_packages` (it binds the service port, so `-E e2e` leaves it out with the other suites that do), which builds the packages
first (`package` and the test's own `upgrade_package`, the same service one
patch version on) and passes --package-dir; skipped without that option. The
MSI tests run in a Wine prefix of their own, created for this module and removed
afterwards, and each removes whatever it installed. The signed release is built
in the same build tree, copied away, and the unsigned one built again; the
second checkout and its build tree stay in <bin-dir>/second-checkout, so that
later runs rebuild only what changed; so does the build tree of another pin,
<bin-dir>/repin-tree."""
import calendar
import functools
import hashlib
import http.server
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import uuid
import zipfile

import pytest

import service_harness as harness
from http_client import http1, ping_replies

ROOT = pathlib.Path(__file__).resolve().parents[2]
NAME = harness.SERVICE_NAME
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services" + "\\" + NAME
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
EVENT_SOURCE_KEY = r"HKLM\System\CurrentControlSet\Services\EventLog\Application" + "\\" + NAME
INSTALLED_IMAGE = r"C:\Program Files\OrvaneHelperService\OrvaneHelperService.exe"
# What an installed product records for the next package's downgrade check.
PRODUCT_KEY = r"HKLM\Software\Orvane\OrvaneHelperService"
JSON = [("Content-Type", "application/json")]
SIGNING_ENV = ("ORVANE_SIGN_PKCS12", "ORVANE_SIGN_PASSWORD_FILE", "ORVANE_SIGN_TIMESTAMP_URL",
               "ORVANE_SIGN_TIMESTAMP_TIMEOUT", "ORVANE_SIGN_PKCS11_MODULE", "ORVANE_SIGN_PKCS11_ENGINE",
               "ORVANE_SIGN_PKCS11_KEY", "ORVANE_SIGN_CERTS", "ORVANE_SIGN_COMMAND")
UNSIGNED_LINE = "Release files unsigned (ORVANE_SIGN_PKCS12 and ORVANE_SIGN_PASSWORD_FILE not set)"


class Release:
    """The release files in one package directory, named after their version,
    revision (when not 0) and, for a release pinned to the demo, "-demo"."""

    def __init__(self, directory):
        msis = sorted(directory.glob(NAME + "-*-win64.msi"))
        assert len(msis) == 1, f"one MSI expected in {directory}: {msis}"
        self.msi = msis[0]
        name = re.fullmatch(NAME + r"-((\d+\.\d+\.\d+)(?:\.([1-9]\d*))?)(-demo)?-win64\.msi", self.msi.name)
        assert name, self.msi.name
        self.version, self.revision, self.demo = name.group(1), int(name.group(3) or 0), bool(name.group(4))
        self.service_version = name.group(2)
        self.base = self.msi.name[:-len(".msi")]
        self.debug = directory / (self.base + ".debug")
        self.zip = directory / (self.base + ".zip")
        self.exe = directory / "stripped" / (NAME + ".exe")
        self.sums = directory / "SHA256SUMS"

    @property
    def files(self):
        """Every file a release build writes, by its path in the package directory."""
        return [self.exe, self.debug, self.zip, self.msi, self.sums]

    @property
    def version_tuple(self):
        return tuple(int(p) for p in self.service_version.split("."))

    @property
    def file_version(self):
        return self.version_tuple + (self.revision,)


def build_package(bin_dir, signing=None, expect_failure=False):
    """Builds the package target of one build tree, signed with SIGNING (the
    ORVANE_SIGN_* variables) or unsigned; the build's output."""
    env = {k: v for k, v in os.environ.items() if k not in SIGNING_ENV}
    # Every tree of the suite names the commit that holds this checkout's files, so
    # that a second checkout of it, and this one with changes not committed, agree.
    env["ORVANE_SOURCE_COMMIT"] = checkout_commit()
    env.update(signing or {})
    result = subprocess.run(["cmake", "--build", str(bin_dir), "--target", "package"], env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=1500)
    output = result.stdout + result.stderr
    assert (result.returncode != 0) == expect_failure, output
    return output


@pytest.fixture(scope="module")
def package_dir(request, build):
    directory = request.config.getoption("--package-dir")
    if directory is None or build.kind != "windows":
        pytest.skip("the Windows release files are checked by the windows build's ctest (--package-dir)")
    # Unsigned, whatever the environment that ran the suite asks for.
    output = build_package(build.bin_dir)
    assert output.count(UNSIGNED_LINE) == 1, output
    return pathlib.Path(directory).resolve()


@pytest.fixture(scope="module")
def release(package_dir):
    return Release(package_dir)


@pytest.fixture(scope="module")
def next_release(build, package_dir):
    return Release(build.bin_dir / "upgrade-package")


def tool(name, *args, **kw):
    return subprocess.run(["x86_64-w64-mingw32-" + name, *map(str, args)], capture_output=True, text=True,
                          check=True, timeout=120, **kw).stdout


def version_resource(exe):
    """FILEVERSION and the StringFileInfo values of an executable, as windres reads them back."""
    rc = tool("windres", "-i", exe, "-O", "rc")
    values = dict(re.findall(r'VALUE "(\w+)", "([^"]*)"', rc))
    file_version = re.search(r"^\s*FILEVERSION (\d+), (\d+), (\d+), (\d+)$", rc, re.M)
    assert file_version, rc
    return tuple(int(v) for v in file_version.groups()), values


def expected_version_resource(release, digest):
    text_version = ".".join(map(str, release.file_version))
    return release.file_version, {
        "CompanyName": "Orvane",
        "FileDescription": "OrvaneHelperService: launches one hash-pinned program for local clients",
        "FileVersion": text_version,
        "InternalName": NAME,
        "LegalCopyright": f"Copyright (C) {time.gmtime(release_epoch()).tm_year} Orvane",
        "OriginalFilename": NAME + ".exe",
        "ProductName": NAME,
        "ProductVersion": text_version,
        "Comments": "EXPECTED_DIGEST " + digest,
        "SourceCommit": f"{checkout_commit()} (named by ORVANE_SOURCE_COMMIT)",
    }


def manifest_resource(exe):
    """The text of the executable's RT_MANIFEST resource 1, as windres reads it back."""
    rc = tool("windres", "-i", exe, "-O", "rc")
    block = re.search(r"^1 24 .*?^BEGIN$(.*?)^END$", rc, re.M | re.S)
    assert block, "no RT_MANIFEST resource 1"
    pieces = re.findall(r'^\s*"(.*)"$', block.group(1), re.M)
    return "".join(pieces).replace('""', '"').replace("\\n", "\n")


def section_names(exe):
    return re.findall(r"^\s*\d+ (\S+)", tool("objdump", "-h", exe), re.M)


def release_epoch():
    """The release time a build uses: SOURCE_DATE_EPOCH, or the last commit's time."""
    if os.environ.get("SOURCE_DATE_EPOCH"):
        return int(os.environ["SOURCE_DATE_EPOCH"])
    return int(subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=ROOT, capture_output=True, text=True,
                              check=True).stdout)


def pe_timestamp(exe):
    data = exe.read_bytes()
    header = int.from_bytes(data[0x3C:0x40], "little")
    assert data[header:header + 4] == b"PE\0\0"
    return int.from_bytes(data[header + 8:header + 12], "little")


def msi_table(msi, table):
    """The rows of one table of an MSI (msiinfo export), as lists of column values."""
    text = subprocess.run(["msiinfo", "export", str(msi), table], capture_output=True, text=True, check=True,
                          timeout=60).stdout
    return [line.split("\t") for line in text.splitlines()[3:]]


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"^project\(OrvaneHelperService VERSION (\d+\.\d+\.\d+)", text, re.M).group(1)


# ---------------------------------------------------------------------------
# The release files

def test_release_executable_is_stripped_versioned_and_linked_to_its_debug_file(build, release, tmp_path):
    assert release.service_version == project_version()
    names = section_names(release.exe)
    assert ".text" in names and ".rsrc" in names and ".gnu_debuglink" in names
    assert not [n for n in names if n.startswith(".debug")], names
    assert "no symbols" in tool("objdump", "-t", release.exe)
    assert ".debug_info" in section_names(release.debug)
    link = tmp_path / "link"
    tool("objcopy", "--dump-section", f".gnu_debuglink={link}", release.exe, tmp_path / "unused.exe")
    assert link.read_bytes().split(b"\0")[0] == release.debug.name.encode()

    # Beside the executable, the debug file gives gdb the source lines; without it there are none.
    shutil.copy(release.exe, tmp_path / "OrvaneHelperService.exe")
    gdb = ["gdb", "-nx", "-batch", "-ex", "info line orvane::windows::service_main", str(tmp_path / "OrvaneHelperService.exe")]
    without = subprocess.run(gdb, capture_output=True, text=True, timeout=120)
    assert "host_service.cpp" not in without.stdout
    shutil.copy(release.debug, tmp_path / release.debug.name)
    with_debug = subprocess.run(gdb, capture_output=True, text=True, timeout=120)
    assert re.search(r'Line \d+ of ".*src/service/windows/host_service\.cpp"', with_debug.stdout), with_debug

    expected = expected_version_resource(release, build.expected_digest)
    assert version_resource(release.exe) == expected
    assert version_resource(build.program(NAME)) == expected, "the build tree's executable carries it too"
    assert pe_timestamp(release.exe) == release_epoch()
    # The application manifest, beside the version resource, declares Windows 10 and later.
    manifest = manifest_resource(release.exe)
    assert re.search(r'<supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"/>', manifest), manifest
    assert f'version="{".".join(map(str, release.file_version))}"' in manifest
    # No path of the checkout, the build machine's caches or its system headers
    # in either file: the sources are named from the places they come from.
    for path in (ROOT, "/var/cache/", "/usr/include/"):
        assert str(path).encode() not in release.exe.read_bytes(), path
        assert str(path).encode() not in release.debug.read_bytes(), path


def pe_headers(exe):
    """DllCharacteristics and the (RVA, size) of the load configuration and debug
    directories of a PE32+ image, read from its optional header."""
    data = exe.read_bytes()
    header = int.from_bytes(data[0x3C:0x40], "little")
    assert data[header:header + 4] == b"PE\0\0"
    optional = header + 24
    assert int.from_bytes(data[optional:optional + 2], "little") == 0x20B, "PE32+"
    directory = lambda index: (int.from_bytes(data[optional + 112 + 8 * index:optional + 116 + 8 * index], "little"),
                               int.from_bytes(data[optional + 116 + 8 * index:optional + 120 + 8 * index], "little"))
    return int.from_bytes(data[optional + 70:optional + 72], "little"), directory(10), directory(6)


def test_release_programs_carry_the_hardening_the_toolchain_gives(build, release):
    dynamic_base, high_entropy_va, nx_compat, guard_cf = 0x40, 0x20, 0x100, 0x4000
    for exe in (release.exe, release.exe.parent / "OrvaneHostCheck.exe",
                build.bin_dir / "release-work" / "stop-child" / "OrvaneStopChild.exe"):
        characteristics, load_config, debug = pe_headers(exe)
        assert characteristics & (dynamic_base | high_entropy_va | nx_compat) == dynamic_base | high_entropy_va | nx_compat
        # What GCC 12 and binutils 2.40 cannot give (docs/release.md): no Control Flow Guard, so no load
        # configuration that asks for it, and no CodeView debug directory (the debug file is gdb's).
        assert not characteristics & guard_cf
        assert load_config == (0, 0) and debug == (0, 0), (exe, load_config, debug)
    # The host check names itself in its version resource and asks for administrator rights.
    check = release.exe.parent / "OrvaneHostCheck.exe"
    file_version, values = version_resource(check)
    assert file_version == release.file_version
    assert (values["OriginalFilename"], values["CompanyName"]) == ("OrvaneHostCheck.exe", "Orvane")
    assert 'level="requireAdministrator"' in manifest_resource(check)
    # The stack protector and the fortified calls, from libssp, in the service.
    symbols = tool("nm", build.bin_dir / (NAME + ".exe"))
    for name in ("__stack_chk_fail", "__stack_chk_guard", "__memcpy_chk"):
        assert re.search(rf" {name}$", symbols, re.M), name


def test_zip_holds_the_executable_the_documents_and_the_digest_in_a_fixed_form(build, release):
    with zipfile.ZipFile(release.zip) as archive:
        entries = archive.infolist()
        files = {i.filename: archive.read(i) for i in entries}
    top = release.base + "/"
    windows = ROOT / "packaging" / "windows"
    stage = build.bin_dir / "release-work" / "release" / "fragment"
    fragment = files[top + "OrvaneHelperServiceFragment.wxs"].decode()
    assert "@" not in fragment and 'Name="OrvaneHelperService"' in fragment
    buildinfo = files.pop(top + "BUILDINFO.txt").decode()
    sbom = json.loads(files.pop(top + "SBOM.spdx.json"))
    assert files == {
        top + NAME + ".exe": release.exe.read_bytes(),
        top + "README.txt": (windows / "README-release.txt").read_bytes(),
        top + "LICENSE.txt": (ROOT / "LICENSE").read_bytes(),
        top + "THIRD-PARTY-NOTICES.txt": (ROOT / "THIRD-PARTY-NOTICES.txt").read_bytes(),
        top + "docs/service-host.md": (ROOT / "docs" / "service-host.md").read_bytes(),
        top + "EXPECTED_DIGEST.txt": (build.expected_digest + "\n").encode(),
        # The fragment as the build configured it for this release, and its stop tool.
        top + "OrvaneHelperServiceFragment.wxs": (stage / "OrvaneHelperServiceFragment.wxs").read_bytes(),
        top + "OrvaneHelperServiceFragment.sql": (stage / "OrvaneHelperServiceFragment.sql").read_bytes(),
        top + "OrvaneStopChild.exe": (build.bin_dir / "release-work" / "stop-child" / "OrvaneStopChild.exe").read_bytes(),
        # The host self-check (cmake/windows-release-selfcheck.cmake).
        top + "tools/OrvaneHostCheck.exe": (release.exe.parent / "OrvaneHostCheck.exe").read_bytes(),
    }
    # The build's tools and libraries by version, and its release time; no path of this machine.
    assert re.search(rf"^SOURCE_DATE_EPOCH +{release_epoch()} ", buildinfo, re.M), buildinfo
    for line in ("Compiler +x86_64-w64-mingw32-g\\+\\+-posix \\(GCC\\) \\d+", r"nghttp2 +nghttp2 1\.52\.\d+-\S+ .*recipe \d+",
                 r"Boost +1_74", r"wixl +\d", r"  mingw-w64-x86-64-dev \d", r"  msitools \d", r"  faketime \d"):
        assert re.search("^" + line, buildinfo, re.M), (line, buildinfo)
    assert not re.search(r"not installed|not found|/(work|var|usr|tmp|home)/", buildinfo), buildinfo
    # Sorted, every entry with the release time (rounded up to the zip's
    # two-second steps) and the same mode, and no extra fields (owner, further times).
    assert re.search(rf"^Source commit +{checkout_commit()} \(named by ORVANE_SOURCE_COMMIT\)$", buildinfo, re.M)
    assert version_resource(release.exe)[1]["SourceCommit"] == f"{checkout_commit()} (named by ORVANE_SOURCE_COMMIT)"

    # The SBOM: every component compiled in, by its Debian source package and version.
    assert (sbom["spdxVersion"], sbom["dataLicense"]) == ("SPDX-2.3", "CC0-1.0")
    assert sbom["creationInfo"]["created"] == time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(release_epoch()))
    components = {p["SPDXID"].removeprefix("SPDXRef-Package-"): p for p in sbom["packages"]}
    contained = {r["relatedSpdxElement"].removeprefix("SPDXRef-Package-") for r in sbom["relationships"]
                 if r["relationshipType"] == "CONTAINS"}
    assert contained == set(components) - {"service"}
    assert contained == {"nghttp2", "boost", "beast-zlib", "libstdcxx", "ryu", "winpthreads", "mingw-crt"}
    for name, package in (("boost", "libboost1.74-dev"), ("libstdcxx", "g++-mingw-w64-x86-64-posix"),
                          ("winpthreads", "mingw-w64-x86-64-dev")):
        version, source = subprocess.run(["dpkg-query", "-W", "-f=${Version} ${source:Package}", package],
                                         capture_output=True, text=True, check=True).stdout.split()
        purl = components[name]["externalRefs"][0]["referenceLocator"]
        assert purl == f"pkg:deb/debian/{source}@{version.replace('+', '%2B')}?distro=debian-12", purl
    assert components["nghttp2"]["versionInfo"] == "1.52.0"
    notices = (ROOT / "THIRD-PARTY-NOTICES.txt").read_text()
    for licence in ("MIT License", "Boost Software License", "GCC Runtime Library Exception", "Zope Public License",
                    "zlib License", "Ryu", "OrvaneHostCheck.exe", "OrvaneStopChild.exe"):
        assert licence in notices, licence

    assert [i.filename for i in entries] == sorted([*files, top + "BUILDINFO.txt", top + "SBOM.spdx.json"])
    released = time.gmtime((release_epoch() + 1) // 2 * 2)[:6]
    assert {(i.date_time, i.external_attr >> 16, i.extra) for i in entries} == {(released, 0o100644, b"")}


def test_the_commit_step_names_the_commit_and_whether_the_tree_had_changes(tmp_path):
    repo = tmp_path / "repo"
    repo.mkdir()
    git = lambda *a: subprocess.run(["git", "-C", str(repo), *a], capture_output=True, text=True, check=True).stdout
    git("init", "-q")
    (repo / "file").write_text("one\n")
    git("add", "file")
    git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "one")
    head = git("rev-parse", "HEAD").strip()
    env = {k: v for k, v in os.environ.items() if k != "ORVANE_SOURCE_COMMIT"}

    def step(**extra):
        out = tmp_path / "commit.txt"
        subprocess.run(["cmake", "-DSTEP=commit", f"-DSOURCE_DIR={repo}", f"-DCOMMIT_FILE={out}", "-P",
                        str(ROOT / "cmake" / "windows-release-step.cmake")], env={**env, **extra}, check=True,
                       capture_output=True, timeout=60)
        return out.read_text()

    assert step() == f"{head} (clean)\n"
    (repo / "file").write_text("two\n")
    assert step() == f"{head} (with changes not committed)\n"
    assert step(ORVANE_SOURCE_COMMIT="a" * 40) == "a" * 40 + " (named by ORVANE_SOURCE_COMMIT)\n"
    (repo / ".git").rename(repo / "not-git")
    assert step() == "unknown (not a git checkout: set ORVANE_SOURCE_COMMIT)\n"


def test_checksums_name_the_three_release_files(release):
    listed = [line.split("  ", 1)[::-1] for line in release.sums.read_text().splitlines()]
    assert [name for name, _ in listed] == sorted(name for name, _ in listed)
    assert dict(listed) == {f.name: hashlib.sha256(f.read_bytes()).hexdigest() for f in (release.msi, release.zip, release.debug)}
    check = subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=release.sums.parent,
                           capture_output=True, text=True, timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr


def test_a_release_pinned_to_the_demo_says_so(build, release, package_dir):
    pinned_to_demo = re.search(r"^EXPECTED_DIGEST:STRING=$", (build.bin_dir / "CMakeCache.txt").read_text(), re.M)
    assert release.demo == bool(pinned_to_demo)
    assert all(("-demo-win64." in p.name) == release.demo for p in (release.msi, release.zip, release.debug))
    output = build_package(build.bin_dir)
    assert ("Release pinned to the demo program" in output) == release.demo, output


def test_msi_tables_version_the_executable_restart_the_service_and_remove_its_folders(release):
    files = {f[0]: (f[2], f[4], f[5]) for f in msi_table(release.msi, "File")}
    assert files == {
        "OrvaneHelperServiceExe": (NAME + ".exe", ".".join(map(str, release.file_version)), "1033"),
        "OrvaneHelperServiceLicense": ("LICENSE.txt", "", ""),
        "OrvaneHelperServiceNotices": ("THIRD-PARTY-NOTICES.txt", "", ""),
    }
    # Windows Installer keeps hashes for unversioned files only.
    assert sorted(h[0] for h in msi_table(release.msi, "MsiFileHash")) == ["OrvaneHelperServiceLicense",
                                                                          "OrvaneHelperServiceNotices"]
    properties = dict(msi_table(release.msi, "Property"))
    assert {k: properties.get(k) for k in ("ARPCOMMENTS", "ARPNOMODIFY", "ARPNOREPAIR", "ARPURLINFOABOUT",
                                           "ARPHELPLINK")} == {
        "ARPCOMMENTS": "Launches one hash-pinned program for local clients; control interface on 127.0.0.1:47890.",
        "ARPNOMODIFY": "1",
        "ARPNOREPAIR": "1",
        "ARPURLINFOABOUT": "https://orvane.example/helper-service",
        "ARPHELPLINK": "https://orvane.example/helper-service/support",
    }
    installed_bytes = release.exe.stat().st_size + sum((ROOT / n).stat().st_size for n in ("LICENSE", "THIRD-PARTY-NOTICES.txt"))
    assert properties["ARPSIZE"] == str(-(-installed_bytes // 1024))
    actions = {a[0]: a[1:4] for a in msi_table(release.msi, "CustomAction")}
    sequence = {a[0]: (a[1], int(a[2])) for a in msi_table(release.msi, "InstallExecuteSequence")}
    assert actions["SetARPINSTALLLOCATION"] == ["51", "ARPINSTALLLOCATION", "[ORVANEHELPERSERVICEDIR]"]
    assert sequence["CostFinalize"][1] < sequence["SetARPINSTALLLOCATION"][1] < sequence["InstallValidate"][1]

    # The service is Vital (32769: normal error control, and a failure to install it fails the install);
    # the service manager restarts it after a failure: 5 s, 5 s, then 60 s, the count reset after a day.
    service = msi_table(release.msi, "ServiceInstall")
    assert [(r[0], r[5]) for r in service] == [("OrvaneHelperService", "32769")]
    assert msi_table(release.msi, "MsiServiceConfigFailureActions") == [
        ["OrvaneHelperService", "OrvaneHelperService", "5", "86400", "", "", "1[~]1[~]1", "5000[~]5000[~]60000",
         "OrvaneHelperService"]]
    assert sequence["InstallServices"][1] < sequence["MsiConfigureServices"][1] < sequence["StartServices"][1]

    # Uninstall removes the launch\ folder of private copies, then the install folder.
    assert sorted(msi_table(release.msi, "RemoveFile")) == [
        ["OrvaneHelperServiceCopies", "OrvaneHelperService", "*", "ORVANEHELPERSERVICELAUNCHDIR", "2"],
        ["OrvaneHelperServiceDir", "OrvaneHelperService", "", "ORVANEHELPERSERVICEDIR", "2"],
        ["OrvaneHelperServiceLaunchDir", "OrvaneHelperService", "", "ORVANEHELPERSERVICELAUNCHDIR", "2"]]
    assert actions["OrvaneHelperServiceRemoveCopies"] == [
        "3170", "ORVANEHELPERSERVICEDIR", '"[System64Folder]cmd.exe" /d /c rd /s /q "[ORVANEHELPERSERVICEDIR]launch"']
    assert sequence["OrvaneHelperServiceRemoveCopies"][0] == "$OrvaneHelperService = 2"
    assert sequence["StopServices"][1] < sequence["OrvaneHelperServiceRemoveCopies"][1] < sequence["RemoveFiles"][1]
    # Before the service is stopped, for a removal (an upgrade's too) or a reinstall, the stop tool
    # from the Binary table (2) runs deferred (1024) as LocalSystem (2048), its status ignored (64).
    assert actions["OrvaneHelperServiceStopChild"] == ["3138", "OrvaneStopChild", ""]
    assert sequence["OrvaneHelperServiceStopChild"][0] == 'REMOVE~="ALL" OR REINSTALL'
    assert sequence["InstallInitialize"][1] < sequence["OrvaneHelperServiceStopChild"][1] < sequence["StopServices"][1]
    assert [b[0] for b in msi_table(release.msi, "Binary")] == ["OrvaneStopChild"]

    # The same version is upgraded too (VersionMaxInclusive), a newer one is not downgraded.
    upgrade = sorted((r[1], r[2], r[4], r[6]) for r in msi_table(release.msi, "Upgrade"))
    assert upgrade == [("", release.version, "513", "WIX_UPGRADE_DETECTED"),
                       (release.version, "", "2", "WIX_DOWNGRADE_DETECTED")]
    summary = subprocess.run(["msiinfo", "suminfo", str(release.msi)], capture_output=True, text=True, check=True,
                             env={**os.environ, "TZ": "UTC"}).stdout
    for field in ("Created", "Last saved"):
        text = " ".join(re.search(rf"^{field}: (.*)$", summary, re.M).group(1).split())
        assert calendar.timegm(time.strptime(text, "%a %b %d %H:%M:%S %Y")) == release_epoch(), summary


# ---------------------------------------------------------------------------
# The MSI under Wine

@pytest.fixture(scope="module")
def wine_prefix(package_dir):
    """A fresh Wine prefix for this module (made as scripts/wine-env.sh makes the
    project's), with the shared suites' service paused while it owns the port."""
    with harness.paused_shared_service():
        saved = os.environ.get("ORVANE_WINEPREFIX")
        directory = pathlib.Path(tempfile.mkdtemp(prefix="orvane-msi-wine-"))
        env_script = str(ROOT / "scripts" / "wine-env.sh")
        os.environ["ORVANE_WINEPREFIX"] = str(directory)
        try:
            subprocess.run([env_script, "--start"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           check=True, timeout=600)
            yield directory
        finally:
            subprocess.run([env_script, "--stop"], stdin=subprocess.DEVNULL, timeout=120)
            if saved is None:
                del os.environ["ORVANE_WINEPREFIX"]
            else:
                os.environ["ORVANE_WINEPREFIX"] = saved
            shutil.rmtree(directory, ignore_errors=True)


def install_dir(prefix):
    return prefix / "drive_c" / "Program Files" / "OrvaneHelperService"


def reg_query(*args):
    out = subprocess.run(harness.wine_command("reg", "query", *args), stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, errors="replace", timeout=60)
    return out.returncode, out.stdout.replace("\r", "")


def registry_values(key):
    """The values of one registry key by name, or None if the key does not exist."""
    code, text = reg_query(key)
    if code != 0:
        return None
    return {m[0]: m[2] for m in re.findall(r"^    (\S+) +(REG_\w+) *(.*)$", text, re.M)}


def installed_products():
    """(product code, DisplayVersion) of every installed OrvaneHelperService."""
    _, text = reg_query(UNINSTALL_KEY, "/s")
    found = []
    for block in text.split("\n\n"):
        key = re.search(r"Uninstall\\(\{[0-9A-F-]+\})", block)
        if key and re.search(r"^\s+DisplayName\s+REG_SZ\s+OrvaneHelperService$", block, re.M):
            found.append((key.group(1), re.search(r"^\s+DisplayVersion\s+REG_SZ\s+(\S+)$", block, re.M).group(1)))
    return found


def msiexec(action, target, log):
    """msiexec ACTION TARGET /qn with a verbose log; the log's tail is in the failure message."""
    result = subprocess.run(harness.wine_command("msiexec", action, target, "/qn", "/l*v", harness.windows_path(log)),
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    text = log.read_text(errors="replace")[-4000:] if log.exists() else "(no log)"
    assert result.returncode == 0, f"msiexec {action} {target}: status {result.returncode}\n{text}"


def service_processes(prefix):
    return harness.processes_matching(INSTALLED_IMAGE, f"WINEPREFIX={prefix}\0")


@pytest.fixture
def msi_prefix(wine_prefix, tmp_path):
    """The module's Wine prefix with nothing of the service in it before and after a test."""
    harness.wait_for_free_port()
    yield wine_prefix
    for code, _ in installed_products():
        subprocess.run(harness.wine_command("msiexec", "/x", code, "/qn"), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=300)
    harness.remove_windows_service()
    harness.kill_matching(INSTALLED_IMAGE, f"WINEPREFIX={wine_prefix}\0")
    shutil.rmtree(install_dir(wine_prefix), ignore_errors=True)
    harness.wait_for_free_port()


def msiexec_ending_service(build, action, target, log):
    """msiexec as above, while the running service's process is watched: the
    exit status that process ends with (Wine's service manager does not see it)."""
    waiter = subprocess.Popen(harness.wine_command(build.program("service_exit_waiter", tests=True), NAME, "120000"),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        reader = harness.LineReader(waiter.stdout)
        line = reader.next(60)
        assert line is not None and line.startswith("pid "), line
        watched = harness.WindowsService(build.bin_dir, waiter, reader, int(line.split()[1]), "")
        msiexec(action, target, log)
        return watched.wait_exit(30)
    finally:
        waiter.kill()
        waiter.wait()


class Endpoint:
    host = harness.HOST
    port = harness.PORT

    def connect(self, timeout=30.0):
        return socket.create_connection((self.host, self.port), timeout=timeout)


def assert_service_answers(build):
    """RUNNING, and GET /ping answers the pinned digest over HTTP/1 and HTTP/2."""
    harness.wait_until(lambda: harness.query_state() == harness.RUNNING, 60, "the service to be RUNNING")
    harness.wait_until(harness.port_accepts, 60, "the service to accept connections")
    assert ping_replies(Endpoint()) == [(200, build.expected_digest)] * 2


def test_install_runs_the_service_and_uninstall_removes_everything(build, release, msi_prefix, tmp_path):
    msiexec("/i", harness.windows_path(release.msi), tmp_path / "install.log")
    assert installed_products() == [(installed_products()[0][0], release.version)]
    values = registry_values(SERVICE_KEY)
    assert values is not None, "the service is registered"
    assert {k: values.get(k) for k in ("ImagePath", "Type", "Start", "ObjectName")} == {
        "ImagePath": INSTALLED_IMAGE,
        "Type": "0x10",  # SERVICE_WIN32_OWN_PROCESS
        "Start": "0x2",  # SERVICE_AUTO_START
        "ObjectName": "LocalSystem",
    }
    # The audit trail's event source: its texts are the installed executable's message table.
    assert registry_values(EVENT_SOURCE_KEY) == {
        "EventMessageFile": INSTALLED_IMAGE,
        "CategoryMessageFile": INSTALLED_IMAGE,
        "CategoryCount": "0x4",
        "TypesSupported": "0x7",
    }
    folder = install_dir(msi_prefix)
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == {
        NAME + ".exe": release.exe.read_bytes(),
        "LICENSE.txt": (ROOT / "LICENSE").read_bytes(),
        "THIRD-PARTY-NOTICES.txt": (ROOT / "THIRD-PARTY-NOTICES.txt").read_bytes(),
    }
    uninstall = registry_values(UNINSTALL_KEY + "\\" + installed_products()[0][0])
    properties = dict(msi_table(release.msi, "Property"))
    # (Windows Installer writes ARPSIZE as Size and computes EstimatedSize itself; Wine leaves it 0.)
    assert {k: uninstall.get(k) for k in ("Comments", "NoModify", "NoRepair", "URLInfoAbout", "HelpLink",
                                          "InstallLocation", "Size")} == {
        "Comments": "Launches one hash-pinned program for local clients; control interface on 127.0.0.1:47890.",
        "NoModify": "0x1",
        "NoRepair": "0x1",
        "URLInfoAbout": properties["ARPURLINFOABOUT"],
        "HelpLink": properties["ARPHELPLINK"],
        "InstallLocation": "C:\\Program Files\\OrvaneHelperService\\",
        "Size": properties["ARPSIZE"],
    }
    assert_service_answers(build)

    marker = "m" + uuid.uuid4().hex[:12]
    try:
        # A start from a folder anyone may write runs a private copy, kept in launch\ after its child ends.
        client = tmp_path / "client"
        client.mkdir()
        os.chmod(client, 0o777)
        shutil.copy(build.demo, client / "demo.exe")
        body = json.dumps({"path": build.as_seen_by_service(client / "demo.exe"), "arg": f"line:{marker}-copy"}).encode()
        assert http1(Endpoint(), "POST", "/start", JSON, body).body == b""
        harness.wait_until(lambda: f"{marker}-copy" in http1(Endpoint(), "GET", "/logs").body.decode(), 30,
                           "the copy's line")
        assert [p.name for p in (folder / "launch").iterdir()] != []

        # A managed program is running when the service is removed: the package ends it
        # (the stop tool's POST /stop) before it stops the service.
        start_waiting_child(build, marker)
        status = msiexec_ending_service(build, "/x", harness.windows_path(release.msi), tmp_path / "uninstall.log")
        assert status == 0, "the uninstall ended the service with the stop control"
        assert harness.query_state() is None
        assert registry_values(SERVICE_KEY) is None
        assert registry_values(PRODUCT_KEY) is None
        assert registry_values(EVENT_SOURCE_KEY) is None, "the event source is removed"
        assert installed_products() == []
        assert not folder.exists(), "launch\\ and the install folder are removed"
        assert service_processes(msi_prefix) == []
        assert not harness.port_accepts()
        harness.wait_for_free_port()
        assert harness.processes_matching(marker + ";wait") == [], "no managed program outlives the uninstall"
    finally:
        harness.kill_matching(marker)


def start_waiting_child(build, marker):
    """Starts the demo program through the installed service, to run until it is ended."""
    body = json.dumps({"path": build.as_seen_by_service(build.demo), "arg": f"line:{marker};wait"}).encode()
    assert http1(Endpoint(), "POST", "/start", JSON, body).body == b""
    harness.wait_until(lambda: re.search(rf"^{marker}$", http1(Endpoint(), "GET", "/logs").body.decode(), re.M),
                       30, "the child's line")


def test_newer_version_upgrades_in_place(build, release, next_release, msi_prefix, tmp_path):
    assert next_release.version_tuple > release.version_tuple
    assert next_release.exe.read_bytes() != release.exe.read_bytes()
    msiexec("/i", harness.windows_path(release.msi), tmp_path / "install.log")
    assert_service_answers(build)
    marker = "m" + uuid.uuid4().hex[:12]
    try:
        # The old service's managed program ends before the old service is stopped.
        start_waiting_child(build, marker)
        status = msiexec_ending_service(build, "/i", harness.windows_path(next_release.msi), tmp_path / "upgrade.log")
        assert harness.processes_matching(marker + ";wait") == [], "no old managed program outlives the upgrade"
    finally:
        harness.kill_matching(marker)
    assert status == 0, "the upgrade stopped the old service with the stop control"
    assert [v for _, v in installed_products()] == [next_release.version]
    installed = install_dir(msi_prefix) / (NAME + ".exe")
    assert installed.read_bytes() == next_release.exe.read_bytes()
    assert version_resource(installed)[0] == next_release.file_version
    assert_service_answers(build)
    assert len(service_processes(msi_prefix)) == 1

    # The older version does not install over the newer one, and changes nothing.
    downgrade = subprocess.run(harness.wine_command("msiexec", "/i", harness.windows_path(release.msi), "/qn"),
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    assert downgrade.returncode != 0
    assert [v for _, v in installed_products()] == [next_release.version]
    assert installed.read_bytes() == next_release.exe.read_bytes()
    assert_service_answers(build)

    msiexec("/x", harness.windows_path(next_release.msi), tmp_path / "uninstall.log")
    assert harness.query_state() is None and installed_products() == []
    assert not install_dir(msi_prefix).exists()


@pytest.fixture(scope="module")
def repinned_release(build, package_dir):
    """The same service version pinned to another program (here: the LICENSE
    file's digest and size) with release revision 1, built in a tree of its own
    from this checkout, as a vendor re-pins; kept for later runs."""
    tree = build.bin_dir / "repin-tree"
    license_file = ROOT / "LICENSE"
    digest = hashlib.sha256(license_file.read_bytes()).hexdigest()
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tree), "--preset", "windows", f"-DEXPECTED_DIGEST={digest}",
                    f"-DEXPECTED_SIZE={license_file.stat().st_size}", "-DORVANE_RELEASE_REVISION=1"],
                   cwd=ROOT, stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=600)
    build_package(tree)
    return Release(tree / "package"), digest


def test_a_new_pin_of_the_same_version_replaces_the_installed_one(build, release, repinned_release, msi_prefix,
                                                                   tmp_path):
    repinned, digest = repinned_release
    assert (repinned.service_version, repinned.revision, repinned.demo) == (release.service_version, 1, False)
    assert version_resource(repinned.exe) == expected_version_resource(repinned, digest)
    assert dict(msi_table(repinned.msi, "Property"))["ProductCode"] != dict(msi_table(release.msi, "Property"))["ProductCode"]
    msiexec("/i", harness.windows_path(release.msi), tmp_path / "install.log")
    assert_service_answers(build)
    msiexec("/i", harness.windows_path(repinned.msi), tmp_path / "repin.log")
    assert [v for _, v in installed_products()] == [repinned.version], "one product, the new pin's"
    installed = install_dir(msi_prefix) / (NAME + ".exe")
    assert installed.read_bytes() == repinned.exe.read_bytes()
    harness.wait_until(lambda: harness.query_state() == harness.RUNNING, 60, "the service to be RUNNING")
    harness.wait_until(lambda: ping_replies(Endpoint()) == [(200, digest)] * 2, 60, "the new pin's ping")
    assert len(service_processes(msi_prefix)) == 1
    msiexec("/x", harness.windows_path(repinned.msi), tmp_path / "uninstall.log")
    assert installed_products() == [] and not install_dir(msi_prefix).exists()


def refused_install(msi, log):
    """msiexec /i that the launch conditions must refuse: the message the failing
    condition shows, formatted with the properties the install read (Wine's
    installer logs the properties, not the message)."""
    result = subprocess.run(harness.wine_command("msiexec", "/i", harness.windows_path(msi), "/qn", "/l*v",
                                                 harness.windows_path(log)),
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    text = log.read_text(errors="replace")
    assert result.returncode != 0, "the install was refused"
    assert re.search(r"^Action start [\d:]+: LaunchConditions\.$", text, re.M), text[-3000:]
    assert not re.search(r"^Action start [\d:]+: (RemoveExistingProducts|InstallFiles)\.$", text, re.M), text[-3000:]
    properties = dict(re.findall(r"^Property\(S\): (\w+) = (.*)$", text, re.M))

    def condition_holds(condition):
        # The conditions of these packages, in the forms they take (Installed OR NOT A OR A <> "x" OR A <= n ...).
        for term in condition.split(" OR "):
            term = term.strip()
            if term == "Installed" or term.startswith("NOT "):
                if (term in properties) if term == "Installed" else (term[4:] not in properties):
                    return True
                continue
            left, op, right = re.fullmatch(r'(\S+) (<>|=|<=) (\S+)', term).groups()
            value = lambda s: s.strip('"') if s.startswith('"') else properties.get(s, s)
            a, b = value(left), value(right)
            if op == "<=" and int(a) <= int(b) or op == "=" and a == b or op == "<>" and a != b:
                return True
        return False

    failed = [m for c, m in msi_table(msi, "LaunchCondition") if not condition_holds(c)]
    assert failed, "a launch condition fails"
    return re.sub(r"\[(\w+)\]", lambda m: properties.get(m.group(1), ""), failed[0])


def test_a_lower_revision_or_the_demo_pin_is_refused_over_a_production_pin(build, release, repinned_release,
                                                                            msi_prefix, tmp_path):
    repinned, digest = repinned_release
    msiexec("/i", harness.windows_path(repinned.msi), tmp_path / "install.log")
    assert registry_values(PRODUCT_KEY) == {"Version": release.service_version, "Revision": "1", "Pin": digest}
    installed = install_dir(msi_prefix) / (NAME + ".exe")

    # Windows Installer compares three parts of a version: the revision is the package's own check.
    assert refused_install(release.msi, tmp_path / "lower-revision.log") == (
        f"{NAME} {release.service_version} revision 1 is installed; this package is revision 0 of the same "
        "version and does not replace a newer revision.")
    # The demo pin over a program's pin, at the same revision (the recorded revision lowered to 0).
    subprocess.run(harness.wine_command("reg", "add", PRODUCT_KEY, "/v", "Revision", "/t", "REG_SZ", "/d", "0", "/f"),
                   stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=60)
    assert refused_install(release.msi, tmp_path / "demo-pin.log") == (
        f"{NAME} {release.service_version} revision 0, pinned to the program {digest}, is installed; this "
        "package is pinned to the demo program and does not replace it.")
    for _ in ("lower revision", "demo pin"):
        assert [v for _, v in installed_products()] == [repinned.version]
        assert installed.read_bytes() == repinned.exe.read_bytes()
    harness.wait_until(lambda: ping_replies(Endpoint()) == [(200, digest)] * 2, 60, "the installed pin's ping")

    # The same revision and pin installs again (the product's repair).
    msiexec("/i", harness.windows_path(repinned.msi), tmp_path / "again.log")
    assert [v for _, v in installed_products()] == [repinned.version]
    msiexec("/x", harness.windows_path(repinned.msi), tmp_path / "uninstall.log")
    assert installed_products() == [] and registry_values(PRODUCT_KEY) is None


VENDOR = {"ORVANE_SERVICE_NAME": "ExampleHelper", "ORVANE_DISPLAY_NAME": "Example Helper",
          "ORVANE_DESCRIPTION": "Runs the Example Vendor agent for local clients.", "ORVANE_MANUFACTURER": "Example Vendor",
          "ORVANE_INSTALL_FOLDER": "Example Helper", "ORVANE_UPGRADE_CODE": "0b7e2c4a-91d3-4f6e-8a25-c3d4e5f60718",
          "ORVANE_CONTROL_PORT": "47891"}


@pytest.fixture(scope="module")
def vendor_release(build, package_dir):
    """The service built with another vendor's identity and pinned to another
    program (the README's digest), in a tree of its own; kept for later runs."""
    tree = build.bin_dir / "vendor-tree"
    readme = ROOT / "README.md"
    digest = hashlib.sha256(readme.read_bytes()).hexdigest()
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tree), "--preset", "windows", f"-DEXPECTED_DIGEST={digest}",
                    f"-DEXPECTED_SIZE={readme.stat().st_size}", *(f"-D{k}={v}" for k, v in VENDOR.items())],
                   cwd=ROOT, stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=600)
    build_package(tree)
    return Release(tree / "package"), digest


class VendorEndpoint(Endpoint):
    port = int(VENDOR["ORVANE_CONTROL_PORT"])


def test_two_identities_install_side_by_side_and_uninstall_alone(build, release, vendor_release, msi_prefix,
                                                                  tmp_path):
    vendor, digest = vendor_release
    name = VENDOR["ORVANE_SERVICE_NAME"]
    folder = msi_prefix / "drive_c" / "Program Files" / VENDOR["ORVANE_INSTALL_FOLDER"]
    assert version_resource(vendor.exe)[1]["CompanyName"] == "Example Vendor"
    properties = dict(msi_table(vendor.msi, "Property"))
    assert (properties["Manufacturer"], properties["ProductName"], properties["UpgradeCode"]) == (
        "Example Vendor", "Example Helper", "{" + VENDOR["ORVANE_UPGRADE_CODE"].upper() + "}")
    ours = {c[0]: c[1] for c in msi_table(release.msi, "Component")}
    theirs = {c[0]: c[1] for c in msi_table(vendor.msi, "Component")}
    assert ours.keys() == theirs.keys() and not set(ours.values()) & set(theirs.values()), "no shared component"

    msiexec("/i", harness.windows_path(release.msi), tmp_path / "ours.log")
    msiexec("/i", harness.windows_path(vendor.msi), tmp_path / "theirs.log")
    assert_service_answers(build)
    harness.wait_until(lambda: harness.query_state(name) == harness.RUNNING, 60, "the vendor's service to be RUNNING")
    harness.wait_until(lambda: harness.port_accepts(port=VendorEndpoint.port), 60, "the vendor's port")
    assert ping_replies(VendorEndpoint()) == [(200, digest)] * 2
    vendor_key = SERVICE_KEY.replace(NAME, name)
    assert registry_values(vendor_key)["DisplayName"] == "Example Helper"
    assert (folder / (NAME + ".exe")).read_bytes() == vendor.exe.read_bytes()

    msiexec("/x", harness.windows_path(vendor.msi), tmp_path / "theirs-out.log")
    assert harness.query_state(name) is None and registry_values(vendor_key) is None
    assert registry_values(r"HKLM\Software\Example Vendor\ExampleHelper") is None
    assert not folder.exists()
    assert_service_answers(build)  # ours untouched
    assert install_dir(msi_prefix).joinpath(NAME + ".exe").read_bytes() == release.exe.read_bytes()
    msiexec("/x", harness.windows_path(release.msi), tmp_path / "ours-out.log")
    assert harness.query_state() is None and installed_products() == []


# ---------------------------------------------------------------------------
# Signing

class SigningKey:
    """A throwaway self-signed code-signing certificate in a PKCS#12 file, with
    its password in a file of its own (ending in a line feed, as an editor leaves it)."""

    def __init__(self, directory):
        self.cert = directory / "cert.pem"
        self.pfx = directory / "key.pfx"
        self.password = directory / "password"
        self.password.write_text("a test password\n")
        openssl = ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                   "-subj", "/CN=OrvaneHelperService test signing", "-keyout", directory / "key.pem", "-out", self.cert,
                   "-addext", "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=codeSigning"]
        subprocess.run(list(map(str, openssl)), capture_output=True, check=True, timeout=120)
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", str(directory / "key.pem"), "-in", str(self.cert),
                        "-out", str(self.pfx), "-passout", f"file:{self.password}"], capture_output=True, check=True,
                       timeout=120)

    def env(self, **changes):
        env = {"ORVANE_SIGN_PKCS12": str(self.pfx), "ORVANE_SIGN_PASSWORD_FILE": str(self.password)}
        env.update(changes)
        return {k: v for k, v in env.items() if v is not None}


def verify_signature(path, cert):
    """osslsigncode verify against the test certificate: (passed, its output)."""
    result = subprocess.run(["osslsigncode", "verify", "-CAfile", str(cert), "-in", str(path)],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    return result.returncode == 0, result.stdout + result.stderr


def extracted_exe(msi, directory):
    subprocess.run(["msiextract", "-C", str(directory), str(msi)], capture_output=True, check=True, timeout=120)
    return directory / NAME / (NAME + ".exe")


@pytest.fixture(scope="module")
def signing_key(tmp_path_factory):
    return SigningKey(tmp_path_factory.mktemp("signing-key"))


@pytest.fixture(scope="module")
def signed_release(build, package_dir, signing_key, tmp_path_factory):
    """The release signed with the test key (no timestamp), built in the build
    tree and copied away; the build tree then makes the unsigned one again."""
    output = build_package(build.bin_dir, signing_key.env())
    assert f"Release files signed with {signing_key.pfx}, without a timestamp" in output, output
    copy = tmp_path_factory.mktemp("signed") / "package"
    shutil.copytree(package_dir, copy)
    build_package(build.bin_dir)
    return Release(copy)


def test_signed_release_verifies_and_the_unsigned_one_does_not(release, signed_release, signing_key, tmp_path):
    msi_exe = extracted_exe(signed_release.msi, tmp_path / "signed")
    assert msi_exe.read_bytes() == signed_release.exe.read_bytes()
    released = time.gmtime(release_epoch())
    signing_time = f"Signing time: {time.strftime('%b', released)} {released.tm_mday} {time.strftime('%H:%M:%S %Y', released)}"
    for path in (signed_release.exe, msi_exe, signed_release.msi):
        passed, output = verify_signature(path, signing_key.cert)
        assert passed, f"{path}:\n{output}"
        assert signing_time in " ".join(output.split()), output
    # The MSI's signature covers its metadata too (MsiDigitalSignatureEx).
    streams = subprocess.run(["msiinfo", "streams", str(signed_release.msi)], capture_output=True, text=True,
                             check=True, timeout=60).stdout
    assert "MsiDigitalSignatureEx" in streams, streams
    with zipfile.ZipFile(signed_release.zip) as archive:
        assert archive.read(f"{signed_release.base}/{NAME}.exe") == signed_release.exe.read_bytes()
    for path in (release.exe, extracted_exe(release.msi, tmp_path / "unsigned"), release.msi):
        assert not verify_signature(path, signing_key.cert)[0], f"{path} is not signed"
    # The debug file belongs to both executables.
    assert signed_release.debug.read_bytes() == release.debug.read_bytes()
    check = subprocess.run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=signed_release.sums.parent,
                           capture_output=True, text=True, timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr


@pytest.fixture
def unsigned_afterwards(build, package_dir):
    """The build tree makes the unsigned release again after the test."""
    yield
    build_package(build.bin_dir)


@pytest.mark.parametrize("changes, message", [
    ({"ORVANE_SIGN_PASSWORD_FILE": None}, "signing needs both ORVANE_SIGN_PKCS12 and ORVANE_SIGN_PASSWORD_FILE: "
                                           "ORVANE_SIGN_PASSWORD_FILE is not set"),
    ({"ORVANE_SIGN_PKCS12": None}, "ORVANE_SIGN_PKCS12 is not set"),
    ({"ORVANE_SIGN_PKCS12": None, "ORVANE_SIGN_PASSWORD_FILE": None, "ORVANE_SIGN_TIMESTAMP_URL": "http://127.0.0.1:9/"},
     "ORVANE_SIGN_TIMESTAMP_URL is set, but not ORVANE_SIGN_PKCS12 and ORVANE_SIGN_PASSWORD_FILE"),
    ({"ORVANE_SIGN_PKCS12": "key.pfx"}, "ORVANE_SIGN_PKCS12 must be an absolute path; got 'key.pfx'"),
    ({"ORVANE_SIGN_PASSWORD_FILE": "/nonexistent/password"}, "ORVANE_SIGN_PASSWORD_FILE: no such file: /nonexistent/password"),
    ({"wrong password": True}, "osslsigncode failed"),
    ({"ORVANE_SIGN_TIMESTAMP_URL": "http://127.0.0.1:9/ http://127.0.0.1:9/other"}, "osslsigncode failed"),
], ids=["pkcs12 alone", "password alone", "timestamp alone", "relative path", "missing file", "wrong password",
        "no timestamp server answers"])
def test_signing_that_cannot_be_done_fails_the_build_and_leaves_no_release(
        build, package_dir, signing_key, unsigned_afterwards, tmp_path, changes, message):
    assert Release(package_dir).msi.exists(), "an unsigned release before"
    changes = dict(changes)
    if changes.pop("wrong password", False):
        wrong = tmp_path / "password"
        wrong.write_text("not the password\n")
        changes["ORVANE_SIGN_PASSWORD_FILE"] = str(wrong)
    output = build_package(build.bin_dir, signing_key.env(**changes), expect_failure=True)
    assert message in " ".join(output.split()), output
    assert "a test password" not in output
    assert not package_dir.exists(), "nothing of the earlier release is left to ship"


class TimeStampServer:
    """An RFC 3161 time-stamping server on loopback, answering with openssl ts
    and a throwaway time-stamping certificate (self.cert)."""

    def __init__(self, directory):
        self.cert = directory / "tsa.pem"
        key = directory / "tsa.key"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=test TSA",
                        "-keyout", str(key), "-out", str(self.cert), "-addext", "keyUsage=critical,digitalSignature",
                        "-addext", "extendedKeyUsage=critical,timeStamping"], capture_output=True, check=True, timeout=120)
        config = directory / "tsa.cnf"
        config.write_text(f"""[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {directory / "serial"}
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256
ess_cert_id_alg = sha256
""")
        (directory / "serial").write_text("01\n")
        self.requests = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = directory / "query"
                query.write_bytes(self.rfile.read(int(self.headers["Content-Length"])))
                reply = subprocess.run(["openssl", "ts", "-reply", "-config", str(config), "-queryfile", str(query),
                                        "-signer", str(server.cert), "-inkey", str(key)],
                                       capture_output=True, check=True, timeout=60).stdout
                server.requests += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.http = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.http.server_address[1]}/"
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def close(self):
        self.http.shutdown()
        self.http.server_close()


class StalledServer:
    """Accepts connections and never answers (a time-stamping server that hangs)."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}/"
        self.held = []
        self.accepted = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.held.append(connection)
            self.accepted += 1

    def close(self):
        self.listener.close()
        for connection in self.held:
            connection.close()


def test_timestamp_urls_timestamp_every_signature_from_the_first_server_that_answers(
        build, package_dir, signing_key, unsigned_afterwards, tmp_path):
    server = TimeStampServer(tmp_path)
    stalled = StalledServer()
    urls = f"http://127.0.0.1:9/  {stalled.url} {server.url}"  # nothing listens on port 9
    try:
        output = build_package(build.bin_dir, signing_key.env(ORVANE_SIGN_TIMESTAMP_URL=urls,
                                                              ORVANE_SIGN_TIMESTAMP_TIMEOUT="3"))
    finally:
        server.close()
        stalled.close()
    assert (f"Release files signed with {signing_key.pfx}, timestamped by http://127.0.0.1:9/ {stalled.url} "
            f"{server.url}") in output, output
    signed = ("the executable", "the host check", "the stop tool", "the MSI")
    assert server.requests == len(signed), "one time stamp each"
    # The server that never answers was given up on after 3 s for each file, and the next one tried.
    assert stalled.accepted == len(signed)
    assert output.count(f"Time-stamping with {stalled.url} failed (no answer within 3 s); trying the next server") == \
        len(signed), output
    release = Release(package_dir)
    for path in (release.exe, release.exe.parent / "OrvaneHostCheck.exe", release.msi,
                 build.bin_dir / "release-work" / "stop-child" / "OrvaneStopChild.exe"):
        result = subprocess.run(["osslsigncode", "verify", "-CAfile", str(signing_key.cert), "-TSA-CAfile", str(server.cert),
                                 "-in", str(path)], capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stdout + result.stderr
        assert "Timestamp Server Signature verification: ok" in result.stdout, result.stdout


class TokenKey:
    """A code-signing key generated inside a SoftHSM2 token (never outside it),
    with a self-signed certificate made through the token, and the token's PIN
    in a file."""

    module = "/usr/lib/softhsm/libsofthsm2.so"

    def __init__(self, directory):
        (directory / "tokens").mkdir()
        self.conf = directory / "softhsm2.conf"
        self.conf.write_text(f"directories.tokendir = {directory / 'tokens'}\nobjectstore.backend = file\n")
        self.pin = directory / "pin"
        self.pin.write_text("271828\n")
        self.cert = directory / "cert.pem"
        self.key = "pkcs11:token=release;object=codesign"
        env = {**os.environ, "SOFTHSM2_CONF": str(self.conf)}
        for command in (
                ["softhsm2-util", "--init-token", "--free", "--label", "release", "--pin", "271828", "--so-pin", "314159"],
                ["pkcs11-tool", "--module", self.module, "--token-label", "release", "--login", "--pin", "271828",
                 "--keypairgen", "--key-type", "rsa:2048", "--label", "codesign", "--id", "01"],
                ["openssl", "req", "-new", "-x509", "-days", "2", "-engine", "pkcs11", "-keyform", "engine",
                 "-key", self.key + ";type=private;pin-value=271828", "-subj", "/CN=OrvaneHelperService token signing",
                 "-addext", "keyUsage=critical,digitalSignature", "-addext", "extendedKeyUsage=codeSigning",
                 "-out", str(self.cert)]):
            result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
            assert result.returncode == 0, (command, result.stdout, result.stderr)
        listed = subprocess.run(["pkcs11-tool", "--module", self.module, "--token-label", "release", "--login", "--pin",
                                 "271828", "--list-objects", "--type", "privkey"], env=env, capture_output=True,
                                text=True, check=True, timeout=60).stdout
        assert "never extractable" in listed or "sensitive" in listed, listed

    def env(self):
        return {"SOFTHSM2_CONF": str(self.conf), "ORVANE_SIGN_PKCS11_MODULE": self.module,
                "ORVANE_SIGN_PKCS11_KEY": self.key, "ORVANE_SIGN_CERTS": str(self.cert),
                "ORVANE_SIGN_PASSWORD_FILE": str(self.pin)}


def test_a_key_in_a_pkcs11_token_signs_every_release_file(build, package_dir, unsigned_afterwards, tmp_path):
    token = TokenKey(tmp_path)
    output = build_package(build.bin_dir, token.env())
    assert f"Release files signed with the PKCS#11 key {token.key}" in output, output
    release = Release(package_dir)
    for path in (release.exe, release.exe.parent / "OrvaneHostCheck.exe", release.msi,
                 build.bin_dir / "release-work" / "stop-child" / "OrvaneStopChild.exe"):
        passed, text = verify_signature(path, token.cert)
        assert passed, text
    assert extracted_exe(release.msi, tmp_path / "msi").read_bytes() == release.exe.read_bytes()
    with zipfile.ZipFile(release.zip) as archive:
        buildinfo = archive.read(f"{release.base}/BUILDINFO.txt").decode()
    assert re.search(r"^  libengine-pkcs11-openssl \d", buildinfo, re.M), buildinfo
    assert "271828" not in output


def test_an_external_signing_command_signs_each_file(build, package_dir, signing_key, unsigned_afterwards, tmp_path):
    # The hook a cloud signing service's tool plugs into: COMMAND IN OUT KIND, once per file.
    calls = tmp_path / "calls"
    script = tmp_path / "sign.sh"
    script.write_text(f"""#!/bin/sh
echo "$3 $(basename "$1")" >> {calls}
exec osslsigncode sign -pkcs12 {signing_key.pfx} -readpass {signing_key.password} -h sha256 -in "$1" -out "$2"
""")
    script.chmod(0o755)
    output = build_package(build.bin_dir, {"ORVANE_SIGN_COMMAND": str(script)})
    assert f"Release files signed by ORVANE_SIGN_COMMAND: {script}" in output, output
    assert sorted(calls.read_text().split("\n")[:-1]) == sorted(
        ["exe OrvaneHelperService.exe", "exe OrvaneHostCheck.exe", "exe OrvaneStopChild.exe", "msi unsigned.msi"])
    release = Release(package_dir)
    for path in (release.exe, release.msi):
        passed, text = verify_signature(path, signing_key.cert)
        assert passed, text


def test_signed_msi_installs_and_the_service_answers(build, signed_release, msi_prefix, tmp_path):
    msiexec("/i", harness.windows_path(signed_release.msi), tmp_path / "install.log")
    assert (install_dir(msi_prefix) / (NAME + ".exe")).read_bytes() == signed_release.exe.read_bytes()
    assert_service_answers(build)
    msiexec("/x", harness.windows_path(signed_release.msi), tmp_path / "uninstall.log")
    assert harness.query_state() is None and installed_products() == []


# ---------------------------------------------------------------------------
# The same release from another checkout

@functools.lru_cache(maxsize=None)
def checkout_commit():
    """The commit that holds the checkout's tracked files as they are: HEAD, or,
    with changes not committed, a commit of them with HEAD's times (so that the
    release time is the same); no branch or reference is changed."""
    def git(*args, env=None):
        return subprocess.run(["git", *args], cwd=ROOT, capture_output=True, text=True, check=True, timeout=120,
                              env=env).stdout.strip()
    head = git("rev-parse", "HEAD")
    stash = git("stash", "create")
    if not stash:
        return head
    env = {**os.environ, "GIT_AUTHOR_DATE": git("log", "-1", "--format=%aI"),
           "GIT_COMMITTER_DATE": git("log", "-1", "--format=%cI")}
    return git("commit-tree", f"{stash}^{{tree}}", "-p", head, "-m", "the checkout's changes", env=env)


@pytest.fixture(scope="module")
def second_tree(build, package_dir):
    """A second checkout of the same sources at another path (a clone that shares
    the repository's objects), configured with the same preset; kept in the
    build tree, so that a later run rebuilds only what changed."""
    checkout = build.bin_dir / "second-checkout"
    commit = checkout_commit()
    for attempt in range(2):
        if not (checkout / ".git").exists():
            shutil.rmtree(checkout, ignore_errors=True)
            subprocess.run(["git", "clone", "-q", "--shared", "--no-checkout", str(ROOT), str(checkout)],
                           capture_output=True, check=True, timeout=300)
        switched = subprocess.run(["git", "-C", str(checkout), "checkout", "-q", "-f", "--detach", commit],
                                  capture_output=True, text=True, timeout=300)
        if switched.returncode == 0:
            break
        shutil.rmtree(checkout)  # a clone whose objects went away: once more from scratch
    else:
        pytest.fail(f"cannot check out {commit} in {checkout}: {switched.stderr}")
    cache = (build.bin_dir / "CMakeCache.txt").read_text()
    digest = re.search(r"^EXPECTED_DIGEST:STRING=(.*)$", cache, re.M).group(1)
    bin_dir = checkout / "build" / "windows"
    subprocess.run(["cmake", "--preset", "windows", f"-DEXPECTED_DIGEST={digest}"], cwd=checkout,
                   stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=600)
    return bin_dir


def test_another_checkout_builds_the_same_bytes_signed_and_unsigned(release, signed_release, signing_key, second_tree):
    for signing, expected in ((None, release), (signing_key.env(), signed_release)):
        build_package(second_tree, signing)
        other = Release(second_tree / "package")
        assert [p.name for p in other.files] == [p.name for p in expected.files]
        different = [p.name for p, q in zip(other.files, expected.files) if p.read_bytes() != q.read_bytes()]
        assert different == [], f"signed: {signing is not None}"


# ---------------------------------------------------------------------------
# A vendor's product with the service inside

def vendor_section():
    text = (ROOT / "docs" / "service-host.md").read_text()
    return text[text.index("## Windows: shipping the service inside another installer"):]


def vendor_product_source():
    """The vendor's product that docs/service-host.md shows."""
    return re.search(r"^```xml\n(.*?)^```$", vendor_section(), re.M | re.S).group(1)


def vendor_build_commands():
    """The shell commands that docs/service-host.md gives for building it."""
    return re.search(r"^```sh\n(.*?)^```$", vendor_section(), re.M | re.S).group(1)


def test_vendor_product_from_the_fragment_installs_runs_and_uninstalls(build, release, msi_prefix, tmp_path):
    # As the vendor does: the executable and the fragment out of the release zip.
    work = tmp_path / "vendor"
    with zipfile.ZipFile(release.zip) as archive:
        for name in (NAME + ".exe", "OrvaneStopChild.exe", "LICENSE.txt", "THIRD-PARTY-NOTICES.txt",
                     "OrvaneHelperServiceFragment.wxs", "OrvaneHelperServiceFragment.sql"):
            (work / name).parent.mkdir(parents=True, exist_ok=True)
            (work / name).write_bytes(archive.read(f"{release.base}/{name}"))
    (work / "ExampleSuite.wxs").write_text(vendor_product_source())
    (work / "readme.txt").write_text("ExampleSuite\n")
    subprocess.run(["bash", "-euc", vendor_build_commands()], cwd=work, capture_output=True, check=True, timeout=120)
    msi = work / "ExampleSuite.msi"
    assert [r[5] for r in msi_table(msi, "ServiceInstall")] == ["32769"]
    assert len(msi_table(msi, "MsiServiceConfigFailureActions")) == 1

    try:
        msiexec("/i", harness.windows_path(msi), tmp_path / "install.log")
        suite = msi_prefix / "drive_c" / "Program Files" / "ExampleSuite"
        assert (suite / "readme.txt").read_text() == "ExampleSuite\n"
        assert (install_dir(msi_prefix) / (NAME + ".exe")).read_bytes() == release.exe.read_bytes()
        assert registry_values(SERVICE_KEY)["ImagePath"] == INSTALLED_IMAGE
        assert_service_answers(build)

        status = msiexec_ending_service(build, "/x", harness.windows_path(msi), tmp_path / "uninstall.log")
        assert status == 0, "the uninstall ended the service with the stop control"
        assert harness.query_state() is None and registry_values(SERVICE_KEY) is None
        assert not suite.exists() and not install_dir(msi_prefix).exists()
        assert service_processes(msi_prefix) == []
    finally:
        subprocess.run(harness.wine_command("msiexec", "/x", harness.windows_path(msi), "/qn"),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
