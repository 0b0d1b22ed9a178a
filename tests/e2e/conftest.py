"""Shared fixtures of the end-to-end suites: which build is under test and a
running control server to talk to."""
import hashlib
import os
import pathlib
import socket
import subprocess
import time

import pytest

from http_client import Endpoint as Server

ROOT = pathlib.Path(__file__).resolve().parents[2]


def pytest_addoption(parser):
    parser.addoption("--kind", choices=["native", "windows"], default="native",
                     help="which build's programs run: native Linux or Windows under Wine")
    parser.addoption("--bin-dir", required=True, help="the build directory holding the programs")
    parser.addoption("--server", choices=["service", "probe"], default=os.environ.get("ORVANE_E2E_SERVER", "service"),
                     help="service: the real service under its service manager; probe: the control server alone")
    parser.addoption("--port", type=int, default=int(os.environ.get("ORVANE_E2E_PORT", "47890")),
                     help="port of the probe server (the service always uses 47890)")
    parser.addoption("--package-dir", default=None,
                     help="the Windows release files (build/windows/package); test_windows_package.py runs only with it")


class Build:
    """Paths and conventions of the build under test."""

    def __init__(self, kind, bin_dir):
        self.kind = kind
        self.bin_dir = pathlib.Path(bin_dir).resolve()
        self.exe = ".exe" if kind == "windows" else ""

    def program(self, name, tests=False):
        d = self.bin_dir / "tests" if tests else self.bin_dir
        return d / (name + self.exe)

    @property
    def demo(self):
        return self.program("orvane_demo")

    def as_seen_by_service(self, path):
        """A path as the service names it: Z:\\... under Wine."""
        path = pathlib.Path(path).resolve()
        if self.kind == "windows":
            return "Z:" + str(path).replace("/", "\\")
        return str(path)

    def command(self, program, *args):
        """The command line that runs one of the build's programs on this machine."""
        if self.kind == "windows":
            return [str(ROOT / "scripts" / "wine-run.sh"), str(program), *args]
        return [str(program), *args]

    @property
    def expected_digest(self):
        return hashlib.sha256(self.demo.read_bytes()).hexdigest()


@pytest.fixture(scope="session")
def build(request):
    return Build(request.config.getoption("--kind"), request.config.getoption("--bin-dir"))


def wait_for_port(host, port, timeout=60.0, process=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise RuntimeError(f"server exited with status {process.returncode} before listening")
        try:
            with socket.create_connection((host, port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on {host}:{port} after {timeout} s")


@pytest.fixture(scope="session")
def server(request, build):
    """A running control server for the whole session."""
    mode = request.config.getoption("--server")
    if mode == "probe":
        port = request.config.getoption("--port")
        probe = build.program("control_server_probe", tests=True)
        process = subprocess.Popen(build.command(probe, str(port)), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(Server.host, port, process=process)
            yield Server(port)
        finally:
            process.kill()
            process.wait()
        return
    import service_harness
    handle = service_harness.start_service(build)
    try:
        yield Server(47890)
    finally:
        service_harness.stop_service(handle)


@pytest.fixture(autouse=True)
def sanitizer_reports():
    """Fails the test during which a native service that is still running (the
    shared one, for most) wrote a sanitizer report; a stop checks the service
    it stops."""
    yield
    import service_harness
    service_harness.check_sanitizer_reports()
