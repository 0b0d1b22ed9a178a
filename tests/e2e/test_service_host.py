"""The service under its service manager: start-up and the running status, the
stop control (exit status 0, the managed child left running), the controls it
refuses, a start from the console, and the fatal end when the port is taken.

Windows: Wine's service manager, with sc.exe and the service tools of tests/tools.
Native: the notification protocol (READY=1 on NOTIFY_SOCKET, SIGTERM to stop)."""
import json
import os
import re
import signal
import socket
import time
import uuid

import pytest

import service_harness as harness
from http_client import http1, ping_replies

JSON = [("Content-Type", "application/json")]


@pytest.fixture(scope="module", autouse=True)
def own_port():
    """These tests start and stop services of their own on 47890."""
    with harness.paused_shared_service():
        yield


class Endpoint:
    host = harness.HOST
    port = harness.PORT

    def connect(self, timeout=30.0):
        return socket.create_connection((self.host, self.port), timeout=timeout)


@pytest.fixture
def service(build):
    """A freshly started service, stopped and removed afterwards whatever happens."""
    handle = harness.start_service(build)
    yield handle.current
    harness.stop_service(handle)


@pytest.fixture
def children():
    """Markers of managed children a test launches; any still running are killed."""
    markers = []
    yield markers
    for m in markers:
        harness.kill_matching(m)


def logs(endpoint):
    return http1(endpoint, "GET", "/logs").body.decode("utf-8", "replace")


def wait_for_log(endpoint, text, timeout=30.0):
    return harness.wait_until(lambda: text in logs(endpoint) and logs(endpoint), timeout, f"{text!r} in the log")


def test_running_service_answers_over_http1_and_http2(build, service):
    if build.kind == "windows":
        assert harness.query_state() == harness.RUNNING
        assert re.search(r"STATE\s+:\s+4\s+RUNNING", service.start_output)
    else:
        assert service.receive_notifications(0.2) == ["READY=1"]
    assert ping_replies(Endpoint()) == [(200, build.expected_digest)] * 2


def test_stop_ends_the_service_with_status_0_and_leaves_the_child_running(build, children):
    shared = harness.start_service(build)
    service = shared.current
    try:
        endpoint = Endpoint()
        marker = "m" + uuid.uuid4().hex[:12]
        children.append(marker)
        body = json.dumps({"path": build.as_seen_by_service(build.demo), "arg": f"line:{marker};wait"}).encode()
        reply = http1(endpoint, "POST", "/start", JSON, body)
        assert (reply.status, reply.body) == (200, b"")
        wait_for_log(endpoint, marker)
        assert len(harness.processes_matching(marker)) == 1
    finally:
        status = harness.stop_service(shared)
    assert status == 0
    if build.kind == "native":
        assert service.notifications == ["READY=1"], "nothing but READY=1 is ever sent"
        # Nothing but the audit trail's records (tests/e2e/test_audit.py).
        assert all(line.startswith(b"<6>EVENT=") for line in service.stderr.splitlines()), service.stderr
        assert service.stdout == b""
    # The stop control leaves the managed child alone: it still runs, for a while.
    time.sleep(1)
    assert len(harness.processes_matching(marker)) == 1
    assert not harness.port_accepts()


@pytest.mark.parametrize("start_args", [(), ("--port", "1", "/install")], ids=["no-arguments", "with-arguments"])
def test_start_arguments_are_ignored(build, start_args):
    if build.kind != "windows":
        pytest.skip("start parameters exist only under the Windows service manager")
    service = harness.start_windows_service(build.bin_dir, start_args=start_args)
    try:
        assert http1(Endpoint(), "GET", "/ping").body.decode() == build.expected_digest
    finally:
        assert harness.stop_windows_service(service) == 0


def test_interrogate_is_answered_and_unaccepted_controls_are_refused(build, service):
    if build.kind != "windows":
        pytest.skip("controls other than stop exist only under the Windows service manager")
    assert harness.send_control(build.bin_dir, 4) == (0, harness.RUNNING)  # interrogate
    # Only stop is accepted, so the service manager turns pause and continue away itself.
    ERROR_INVALID_SERVICE_CONTROL = 1052
    assert harness.send_control(build.bin_dir, 2)[0] == ERROR_INVALID_SERVICE_CONTROL
    assert harness.send_control(build.bin_dir, 3)[0] == ERROR_INVALID_SERVICE_CONTROL
    assert not service.has_exited()
    assert harness.query_state() == harness.RUNNING
    assert http1(Endpoint(), "GET", "/ping").status == 200


CONSOLE_ARGUMENTS = [(), ("--help",), ("-k", "netsvcs", "/install", "run")]


@pytest.mark.parametrize("args", CONSOLE_ARGUMENTS, ids=["no-arguments", "help", "option-like"])
def test_started_from_the_console_writes_one_error_line_and_exits_1(build, args):
    env = {k: v for k, v in os.environ.items() if k != "NOTIFY_SOCKET"}
    result = harness.console_run(build, *args, env=env)
    assert result.returncode == 1
    assert result.stdout == b""
    text = result.stderr.decode("utf-8")
    assert text.count("\n") == 1 and text.endswith("\n") and not text.endswith("\r\n")
    if build.kind == "windows":
        match = re.fullmatch(r'Error: Winapi\(Os \{ code: 1063, kind: Uncategorized, message: "(.*)" \}\)\n', text)
        assert match, text
        message = match.group(1)
        assert message and message == message.rstrip(), "the system's text, trailing white space removed"
    else:
        assert text == "Error: NOTIFY_SOCKET is not set: the service must be started by its service manager\n"
    assert not harness.port_accepts()


def test_native_start_with_an_unreachable_notification_socket_fails_the_same_way(build, tmp_path):
    if build.kind != "native":
        pytest.skip("the notification socket is the native service manager's")
    missing = tmp_path / "no-manager"
    env = dict(os.environ, NOTIFY_SOCKET=str(missing))
    result = harness.console_run(build, env=env)
    assert result.returncode == 1
    assert result.stderr.decode() == (f"Error: cannot connect to the service manager's notification socket {missing}: "
                                      "No such file or directory (os error 2)\n")


def test_port_taken_reports_running_then_ends_with_the_fatal_status(build):
    with socket.socket() as taken:
        # Binds past connections of the previous service still in TIME_WAIT;
        # once it listens, no other listener binds the port.
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind((harness.HOST, harness.PORT))
        taken.listen()
        if build.kind == "windows":
            service = harness.start_windows_service(build.bin_dir, wait_for_port=False)
        else:
            service = harness.start_native_service(build.bin_dir, wait_for_port=False)
        try:
            status = service.wait_exit(30)
            if build.kind == "windows":
                assert status == harness.FAIL_FAST_STATUS
                # RUNNING was the one status the service reported; it never said STOPPED
                # (Wine's manager does not see the process end, so it keeps RUNNING).
                assert re.search(r"STATE\s+:\s+4\s+RUNNING", service.start_output)
                assert service.state_after_exit == harness.RUNNING
            else:
                assert status == -signal.SIGABRT
                assert service.receive_notifications(0.2) == ["READY=1"]
                err = service.stderr.decode().splitlines()
                # The fatal error's audit record comes before the diagnostic.
                assert any(line.startswith('<3>EVENT=fatal_error REASON="error binding to 127.0.0.1:47890: ')
                           for line in err), err
                lines = [line for line in err if not line.startswith("<")]
                assert len(lines) == 1
                assert re.search(r": error binding to 127\.0\.0\.1:47890: error creating server listener: "
                                 r"Address already in use \(os error 98\)$", lines[0]), lines[0]
        finally:
            if build.kind == "windows":
                harness.stop_windows_service(service)
            else:
                harness.stop_native_service(service)
