"""Process supervision over the real server, driven by the demo program: start,
restart, stop, refusals, launch failures, arguments, the log framing, a path
swapped between builds while starts name it, and overlapping starts."""
import contextlib
import hashlib
import json
import os
import pathlib
import tempfile
import time
import uuid

import pytest

import service_harness
import swap_racer
from http_client import JSON, Http1Stream, http1, request_bytes, start, stop

def logs(server):
    reply = http1(server, "GET", "/logs")
    assert reply.status == 200 and reply.header("content-type") == "text/plain"
    return reply.body.decode("utf-8")


def entries(text):
    """The log's messages: entries end with a line feed and are joined by one more."""
    assert text == "" or text.endswith("\n")
    return text[:-1].split("\n\n") if text else []


def wait_for_log(server, predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        current = entries(logs(server))
        if predicate(current):
            return current
        if time.monotonic() > deadline:
            raise AssertionError(f"log never matched; last entries: {current[-5:]!r}")
        time.sleep(0.05)


def marker():
    return "m" + uuid.uuid4().hex[:12]


@pytest.fixture
def demo(build):
    return build.as_seen_by_service(build.demo)


def test_start_logs_and_stop(server, demo):
    m = marker()
    assert start(server, demo, f"line:{m} one;line:;raw:{m} crlf\\r\\n;line:{m} two;raw:{m} last") == ""
    got = wait_for_log(server, lambda e: f"{m} last" in e)
    assert got[-5:] == [f"{m} one", "", f"{m} crlf", f"{m} two", f"{m} last"]
    stop(server)
    stop(server)  # with no child: still an empty reply


def test_restart_ends_the_first_child(server, demo, build):
    m = marker()
    assert start(server, demo, f"pid;line:{m} first;wait") == ""
    first = wait_for_log(server, lambda e: f"{m} first" in e)
    pid = int(first[first.index(f"{m} first") - 1].split(": ")[1])
    assert start(server, demo, f"line:{m} second;wait") == ""
    wait_for_log(server, lambda e: f"{m} second" in e)
    if build.kind == "native":
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)
    stop(server)


def test_stdout_is_not_captured(server, demo):
    m = marker()
    start(server, demo, f"out:{m} stdout;line:{m} stderr")
    got = wait_for_log(server, lambda e: f"{m} stderr" in e)
    assert f"{m} stdout" not in got
    stop(server)


def test_refusals(server, build, tmp_path):
    digest = build.expected_digest
    # Only a file of the pinned program's size is hashed; any other gets an
    # empty computed digest, even one the client cannot read itself.
    same_size = bytearray(build.demo.read_bytes())
    same_size[-1] ^= 1
    # Its digest is shown only as long as every local user could read it
    # (natively: others may read it and search its folders; the test's own
    # directory is root's alone there).
    readable = tmp_path if build.kind == "windows" else pathlib.Path(tempfile.mkdtemp(dir="/tmp"))
    readable.chmod(0o755)
    impostor = readable / "impostor.bin"
    impostor.write_bytes(same_size)
    hidden = tmp_path / "hidden.bin"
    hidden.write_bytes(same_size)
    other = tmp_path / "other.bin"
    other.write_bytes(b"not the program")
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    secret = tmp_path / "secret.bin"
    secret.write_bytes(b"root's secret")
    secret.chmod(0o600)
    cases = [
        (build.as_seen_by_service(tmp_path / "missing.exe"), ""),
        (build.as_seen_by_service(tmp_path), ""),
        (build.as_seen_by_service(impostor), hashlib.sha256(same_size).hexdigest()),
        (build.as_seen_by_service(other), ""),
        (build.as_seen_by_service(empty), ""),
        (build.as_seen_by_service(secret), ""),
        (build.as_seen_by_service("/etc/shadow"), ""),
        (build.as_seen_by_service(build.demo) + "\u0000x", ""),
    ] + ([(hidden, "")] if build.kind == "native" else [])
    for path, computed in cases:
        assert start(server, path, "") == (
            "The SHA256 hash of the program requesting execution is: " + computed +
            ". The helper program only allows execution of applications with the SHA256 hash: " + digest + ".")


def test_a_refused_start_leaves_the_child_running(server, demo, build):
    m = marker()
    start(server, demo, f"line:{m} alive;sleep:1500;line:{m} still;wait")
    wait_for_log(server, lambda e: f"{m} alive" in e)
    assert start(server, build.as_seen_by_service("/nonexistent"), "").startswith("The SHA256 hash")
    wait_for_log(server, lambda e: f"{m} still" in e)
    stop(server)


def test_launch_failure_is_replied_and_logged(server, demo):
    text = start(server, demo, "a\u0000b")
    assert text == "nul byte found in provided data"
    assert entries(logs(server))[-1] == text


@pytest.mark.parametrize("arg", [
    "", "two words", 'say "hi"', "back\\slash", "trailing\\", 'trail\\"quote', "\\\\server\\share\\",
    "tab\there", "ünïcödé ✓ 😀", "-flag --opt=1 /x", "  spaced  ",
])
def test_the_argument_arrives_unchanged(server, demo, arg):
    full = "echo:" + arg
    start(server, demo, full)
    expected = f"argc=2 arg={full.encode('utf-8').hex()}"
    wait_for_log(server, lambda e: expected in e)


def test_invalid_utf8_is_replaced_and_capture_goes_on(server, demo):
    m = marker()
    start(server, demo, f"raw:{m} bad \\xff\\xfe end\\n;line:{m} after")
    got = wait_for_log(server, lambda e: f"{m} after" in e)
    assert got[-2:] == [f"{m} bad \ufffd\ufffd end", f"{m} after"]
    stop(server)


def test_an_over_long_line_keeps_its_head_and_capture_goes_on(server, demo):
    m = marker()
    # 70,000 bytes without a line feed, then the line's end and two more lines.
    start(server, demo, f"line:{m} before;bytes:70000;raw:tail\\r\\n;line:{m} after;line:{m} last")
    got = wait_for_log(server, lambda e: f"{m} last" in e)
    assert got[-4:] == [f"{m} before", "x" * 65536, f"{m} after", f"{m} last"]
    stop(server)


def test_the_child_inherits_no_handles(server, demo):
    m = marker()
    # The start request's own connection must not be held open by the child.
    with server.connect() as s:
        body = json.dumps({"path": demo, "arg": f"handles;line:{m};wait"}).encode()
        s.sendall(request_bytes("POST", "/start", JSON + [("Connection", "close")], body))
        stream = Http1Stream(s)
        assert stream.read_reply().body == b""
        assert stream.at_eof(timeout=10), "the child holds the client connection open"
    got = wait_for_log(server, lambda e: m in e)
    assert got[got.index(m) - 1] == "handles: 0"
    stop(server)


def test_the_buffer_keeps_the_last_100_entries(server, demo):
    m = marker()
    start(server, demo, ";".join(f"line:{m} {i}" for i in range(130)))
    got = wait_for_log(server, lambda e: f"{m} 129" in e)
    assert len(got) == 100
    assert got == [f"{m} {i}" for i in range(30, 130)]


def _unresolved(build):
    """The service's form of a path, links on it kept (as_seen_by_service resolves them)."""
    if build.kind == "windows":
        return lambda p: "Z:" + str(p).replace("/", "\\")
    return str


@pytest.mark.parametrize("placement", ["installed", "client-folder"])
@pytest.mark.parametrize("mode", ["symlink", "rename"])
def test_a_path_swapped_between_builds_never_runs_the_bad_one(server, build, mode, placement):
    # A start under Wine takes some 50 ms, natively a few. In a folder anyone
    # may write the program runs from the private copy, kept from one start to
    # the next: a start of the bad build must not run it, nor one of the demo
    # run anything else.
    rounds, hold = (60, (0.05, 0.4)) if build.kind == "windows" else (120, (0.005, 0.03))
    # The racer must have got in the way (starts found the bad build: by its
    # digest, or changed at the launch when the swap came after the hashing),
    # and yet starts got through. Whether a batch of starts meets a swap
    # depends on the machine's load (a busy one gave 60 launched, 0 refused),
    # so batches run until both have been seen, five at the most.
    counts = swap_racer.race_until(
        lambda c: c["launched"] > 0 and c["refused"] + c["changed"] > 0, 5,
        server, build.demo, mode, rounds, build.expected_digest, _unresolved(build), hold,
        open_to_everyone=placement == "client-folder")
    assert counts["bad"] == 0, counts
    assert counts["unexpected"] == [], counts
    assert counts["launched"] > 0 and counts["refused"] + counts["changed"] > 0 and counts["swaps"] > 10, counts
    stop(server)


def test_an_identical_copy_renamed_over_the_path_still_launches(server, build):
    if build.kind == "windows":
        pytest.skip("a rename of the held file moves its change time, which the Windows launch refuses")
    # Every start launches, however many swaps it meets; batches run until the
    # swaps outnumber the starts (a busy machine runs the racer less), five at the most.
    counts = swap_racer.race_until(lambda c: c["swaps"] > c["launched"], 5,
                                   server, build.demo, "twin-rename", 120, build.expected_digest)
    assert counts["launched"] == 120 * counts["batches"], counts
    assert counts["swaps"] > counts["launched"], counts
    stop(server)


def _children_of(pid):
    """The Linux pids of `pid`'s children, from its threads' children lists."""
    found = []
    with contextlib.suppress(OSError):
        for task in os.listdir(f"/proc/{pid}/task"):
            with contextlib.suppress(OSError):
                found += [int(c) for c in open(f"/proc/{pid}/task/{task}/children").read().split()]
    return found


def _marked_among(pids, marker):
    alive = []
    for pid in pids:
        with contextlib.suppress(OSError):
            if marker.encode() in open(f"/proc/{pid}/cmdline", "rb").read() and \
                    open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] not in ("Z", "X"):
                alive.append(pid)
    return alive


def test_overlapping_starts_never_run_two_children(server, demo, build):
    if build.kind == "native":
        # The service's own children only: a sample takes a fraction of a
        # millisecond, short enough to fall inside a launch.
        service = service_harness.processes_matching(str(build.bin_dir / "OrvaneHelperService"))
        assert len(service) == 1, service
        running_marked = lambda marker: _marked_among(_children_of(service[0]), marker)  # noqa: E731
    else:
        # Under Wine the Linux process of a terminated child can still be exiting
        # after the Windows wait for it has returned, so the Linux process table
        # shows both for a moment; the Windows view is checked by the unit test
        # ProcessSlotTest.OverlappingStartsNeverRunTwoChildren.
        pytest.skip("the Linux process table lags Wine's end of a terminated child")
    for _ in range(3):
        replies, most, samples = swap_racer.sample_overlapping_starts(server, demo, 16, running_marked)
        assert replies == [""] * 16
        assert samples > 16
        assert most == 1, f"{most} managed children alive at once ({samples} samples)"
    stop(server)
