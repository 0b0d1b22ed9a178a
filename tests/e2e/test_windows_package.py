"""The Windows release: the stripped executable with its version resource and
debug link, the zip, and the MSI installed, upgraded and removed under Wine.

Run by the windows build's ctest `windows_packages`, which builds the packages
first (`package` and the test's own `upgrade_package`, the same service one
patch version on) and passes --package-dir; skipped without that option. The
MSI tests run in a Wine prefix of their own, created for this module and removed
afterwards, and each removes whatever it installed."""
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import uuid
import zipfile

import pytest

import service_harness as harness
from http_client import http1, ping_replies

ROOT = pathlib.Path(__file__).resolve().parents[2]
NAME = harness.SERVICE_NAME
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services" + "\\" + NAME
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
INSTALLED_IMAGE = r"C:\Program Files\OrvaneHelperService\OrvaneHelperService.exe"
JSON = [("Content-Type", "application/json")]


class Release:
    """The release files in one package directory, named after their version."""

    def __init__(self, directory):
        msis = sorted(directory.glob(NAME + "-*-win64.msi"))
        assert len(msis) == 1, f"one MSI expected in {directory}: {msis}"
        self.msi = msis[0]
        self.version = re.fullmatch(NAME + r"-(\d+\.\d+\.\d+)-win64\.msi", self.msi.name).group(1)
        self.base = f"{NAME}-{self.version}-win64"
        self.debug = directory / (self.base + ".debug")
        self.zip = directory / (self.base + ".zip")
        self.exe = directory / "stripped" / (NAME + ".exe")

    @property
    def version_tuple(self):
        return tuple(int(p) for p in self.version.split("."))


@pytest.fixture(scope="module")
def package_dir(request, build):
    directory = request.config.getoption("--package-dir")
    if directory is None or build.kind != "windows":
        pytest.skip("the Windows release files are checked by the windows build's ctest (--package-dir)")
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


def section_names(exe):
    return re.findall(r"^\s*\d+ (\S+)", tool("objdump", "-h", exe), re.M)


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"^project\(OrvaneHelperService VERSION (\d+\.\d+\.\d+)", text, re.M).group(1)


# ---------------------------------------------------------------------------
# The release files

def test_release_executable_is_stripped_versioned_and_linked_to_its_debug_file(build, release, tmp_path):
    assert release.version == project_version()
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

    major, minor, patch = release.version_tuple
    expected = ((major, minor, patch, 0), {
        "CompanyName": "Orvane",
        "FileDescription": "OrvaneHelperService: launches one hash-pinned program for local clients",
        "FileVersion": release.version,
        "InternalName": NAME,
        "OriginalFilename": NAME + ".exe",
        "ProductName": NAME,
        "ProductVersion": release.version,
        "Comments": "EXPECTED_DIGEST " + build.expected_digest,
    })
    assert version_resource(release.exe) == expected
    assert version_resource(build.program(NAME)) == expected, "the build tree's executable carries it too"


def test_zip_holds_the_executable_the_documents_and_the_digest(build, release):
    with zipfile.ZipFile(release.zip) as archive:
        files = {i.filename: archive.read(i) for i in archive.infolist() if not i.is_dir()}
    top = release.base + "/"
    assert files == {
        top + NAME + ".exe": release.exe.read_bytes(),
        top + "README.md": (ROOT / "README.md").read_bytes(),
        top + "docs/service-host.md": (ROOT / "docs" / "service-host.md").read_bytes(),
        top + "EXPECTED_DIGEST.txt": (build.expected_digest + "\n").encode(),
    }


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
    return {m[0]: m[2] for m in re.findall(r"^    (\S+)\s+(REG_\w+)\s+(.*)$", text, re.M)}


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
    assert (install_dir(msi_prefix) / (NAME + ".exe")).read_bytes() == release.exe.read_bytes()
    assert_service_answers(build)

    # A managed program is running when the service is removed: it stays, the port does not.
    marker = "m" + uuid.uuid4().hex[:12]
    try:
        body = json.dumps({"path": build.as_seen_by_service(build.demo), "arg": f"line:{marker};wait"}).encode()
        assert http1(Endpoint(), "POST", "/start", JSON, body).body == b""
        harness.wait_until(lambda: marker in http1(Endpoint(), "GET", "/logs").body.decode(), 30, "the child's line")
        status = msiexec_ending_service(build, "/x", harness.windows_path(release.msi), tmp_path / "uninstall.log")
        assert status == 0, "the uninstall ended the service with the stop control"
        assert harness.query_state() is None
        assert registry_values(SERVICE_KEY) is None
        assert installed_products() == []
        assert not install_dir(msi_prefix).exists()
        assert service_processes(msi_prefix) == []
        assert not harness.port_accepts()
        harness.wait_for_free_port()
        assert len(harness.processes_matching(marker)) == 1
    finally:
        harness.kill_matching(marker)


def test_newer_version_upgrades_in_place(build, release, next_release, msi_prefix, tmp_path):
    assert next_release.version_tuple > release.version_tuple
    assert next_release.exe.read_bytes() != release.exe.read_bytes()
    msiexec("/i", harness.windows_path(release.msi), tmp_path / "install.log")
    assert_service_answers(build)
    status = msiexec_ending_service(build, "/i", harness.windows_path(next_release.msi), tmp_path / "upgrade.log")
    assert status == 0, "the upgrade stopped the old service with the stop control"
    assert [v for _, v in installed_products()] == [next_release.version]
    installed = install_dir(msi_prefix) / (NAME + ".exe")
    assert installed.read_bytes() == next_release.exe.read_bytes()
    assert version_resource(installed)[1]["FileVersion"] == next_release.version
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
