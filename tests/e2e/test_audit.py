"""The audit trail of the native service: one record per start, refusal,
launch failure, replacement, end and stop on its standard error, in the
journal's line format, naming the client; a flood of refused starts leaves a
bounded number of records and one count of the rest."""
import json
import os
import re
import time
import uuid

import pytest

import service_harness as harness
from http_client import Endpoint, Http1Stream, http1

JSON = [("Content-Type", "application/json")]
# The per-user figure a second (hub/supervision/audit.hpp).
RECORDS_PER_SECOND = 20


@pytest.fixture(scope="module", autouse=True)
def own_port(build):
    """These tests start and stop a service of their own on 47890."""
    if build.kind != "native":
        pytest.skip("the native journal lines; the Windows Event Log is checked by the package suite")
    with harness.paused_shared_service():
        yield


@pytest.fixture
def service(build):
    handle = harness.start_native_service(build.bin_dir)
    yield handle
    if not handle.has_exited():
        harness.stop_native_service(handle)


FIELD = re.compile(r' ([A-Z_]+)=([^ "]+|"(?:\\.|[^"\\])*")')
ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}


def unquote(value):
    if not value.startswith('"'):
        return value
    return re.sub(r"\\(x[0-9a-f]{2}|.)",
                  lambda m: chr(int(m.group(1)[1:], 16)) if len(m.group(1)) == 3 else ESCAPES[m.group(1)],
                  value[1:-1])


def parse_record(line):
    """(priority, {KEY: value}) of a journal line "<N>EVENT=... KEY=value ...",
    or None for a line that is none; quoted values are unescaped. A line that
    is not made of whole fields fails the test."""
    match = re.fullmatch(r"<([3-6])>(EVENT=.*)", line)
    if match is None:
        return None
    rest = " " + match.group(2)
    fields = {}
    at = 0
    while at < len(rest):
        field = FIELD.match(rest, at)
        assert field is not None, f"not a field at {at}: {line!r}"
        fields[field.group(1)] = unquote(field.group(2))
        at = field.end()
    return int(match.group(1)), fields


def records(service):
    return [r for r in map(parse_record, service.stderr.decode("utf-8").splitlines()) if r is not None]


def wait_for_records(service, predicate, what, timeout=30.0):
    return harness.wait_until(lambda: predicate(records(service)) and records(service), timeout, what)


def post_start(path, arg=""):
    endpoint = Endpoint(harness.PORT)
    reply = http1(endpoint, "POST", "/start", JSON, json.dumps({"path": str(path), "arg": arg}).encode())
    assert reply.status == 200
    return reply.body.decode()


def check_client(fields):
    """The client fields name this test's process once the service knows the
    owner of a connection, and read "unknown" while it does not."""
    if fields["CLIENT_USER"] == "unknown":
        assert (fields["CLIENT_PID"], fields["CLIENT_EXE"]) == ("unknown", "unknown"), fields
    else:
        assert fields["CLIENT_USER"] == str(os.getuid()), fields
        assert fields["CLIENT_PID"] == str(os.getpid()), fields


def test_each_request_leaves_one_record_naming_its_client(build, service, tmp_path):
    marker = "m" + uuid.uuid4().hex[:12]
    demo = build.as_seen_by_service(build.demo)
    assert post_start(demo, f"line:{marker};pid;wait") == ""
    wrong = tmp_path / "wrong size\nEVENT=forged.exe"
    wrong.write_bytes(b"not the program")
    assert post_start(wrong) != ""
    assert post_start(demo, "a\0b") == "nul byte found in provided data"
    endpoint = Endpoint(harness.PORT)
    assert http1(endpoint, "POST", "/stop").status == 200

    seen = wait_for_records(service, lambda rs: any(f["EVENT"] == "stop" for _, f in rs), "the stop's record")
    events = [(priority, f["EVENT"]) for priority, f in seen]
    assert events == [(6, "service_started"), (6, "start_accepted"), (4, "start_refused"),
                      (6, "child_replaced"), (6, "child_ended"), (3, "launch_failed"), (6, "stop")], events
    by_event = {f["EVENT"]: f for _, f in seen}
    started = by_event["service_started"]
    assert (started["DIGEST"], started["SIZE"], started["PORT"]) == (
        build.expected_digest, str(build.demo.stat().st_size), "47890")
    for name in ("start_accepted", "start_refused", "child_replaced", "launch_failed", "stop"):
        check_client(by_event[name])
    accepted = by_event["start_accepted"]
    assert accepted["PATH"] == str(demo) and accepted["ARG"] == f"line:{marker};pid;wait"
    assert accepted["IMAGE"] in ("in_place", "private_copy")
    assert by_event["child_replaced"]["CHILD_PID"] == accepted["CHILD_PID"]
    assert by_event["child_ended"]["CHILD_PID"] == accepted["CHILD_PID"]
    # The path with its line feed stays inside its one quoted field.
    assert (by_event["start_refused"]["PATH"], by_event["start_refused"]["REFUSAL"]) == (str(wrong), "size")
    assert by_event["launch_failed"]["FAILURE"] == "nul_in_arg"
    assert by_event["stop"]["CHILD_PID"] == "none"

    assert harness.stop_native_service(service) == 0
    assert records(service)[-1] == (6, {"EVENT": "service_stopping"})


def refused_starts(count, path, batch=500):
    """Sends `count` starts of `path` pipelined on one connection, `batch` at a
    time, and reads every reply; returns the seconds it took."""
    body = json.dumps({"path": str(path), "arg": ""}).encode()
    request = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    began = time.monotonic()
    with Endpoint(harness.PORT).connect() as sock:
        stream = Http1Stream(sock)
        left = count
        while left:
            n = min(batch, left)
            sock.sendall(request * n)
            for _ in range(n):
                assert stream.read_reply().status == 200
            left -= n
    return time.monotonic() - began


def test_a_flood_of_refused_starts_leaves_the_limit_and_one_count(service, tmp_path):
    missing = tmp_path / "missing.exe"
    flood = 100_000
    seconds = refused_starts(flood, missing)

    def counted(rs):
        refused = sum(1 for _, f in rs if f["EVENT"] == "start_refused")
        suppressed = sum(int(f["COUNT"]) for _, f in rs if f["EVENT"] == "records_suppressed")
        return refused, suppressed
    # The last second's count is told once that second is over.
    seen = wait_for_records(service, lambda rs: sum(counted(rs)) == flood, "every refused start counted")
    refused, suppressed = counted(seen)
    assert not any(f["EVENT"] == "records_dropped" for _, f in seen)
    # At most the figure for each second the flood lasted (and the one it began in).
    assert refused <= RECORDS_PER_SECOND * (int(seconds) + 2), (refused, seconds)
    assert len(seen) < 2 * RECORDS_PER_SECOND * (int(seconds) + 2) + 10
    print(f"{flood} refused starts in {seconds:.1f} s: {refused} records, {suppressed} counted, "
          f"{len(seen)} records in all")
