"""Requests any local client can send that must not exhaust or wedge the
service: an endless start body, a start of a huge sparse file, and a stop sent
while starts queue for the hashing slot. The time bounds are liveness checks,
generous on purpose so that they hold on a busy machine (the figures are
load.sh's): each proves that the service was not wedged (reading a 1 TiB file
would take minutes), not how fast it is."""
import json
import select
import threading
import time

import service_harness
from http_client import JSON, Http1Stream, http1, request_bytes, start

BODY_LIMIT_REPLY = b"Request body read error: error reading a body from connection: body limit exceeded"
RSS_GROWTH_BOUND_KIB = 64 * 1024
ANSWER_BOUND_S = 10.0
STOP_ROUNDS = 5


def refusal(build, computed):
    return ("The SHA256 hash of the program requesting execution is: " + computed +
            ". The helper program only allows execution of applications with the SHA256 hash: " +
            build.expected_digest + ".")


def test_an_endless_start_body_gets_its_400_and_no_memory(server, build):
    pid = service_harness.linux_pid(build)
    before = service_harness.rss_kib(pid)
    # 1 GiB in chunks of 16 KiB: the limit is passed inside the fifth chunk's data.
    chunk = b"4000\r\n" + b"x" * 16384 + b"\r\n"
    block = chunk * 64

    def send_body(sock):
        try:
            for _ in range((1 << 30) // len(block)):
                sock.sendall(block)
            sock.sendall(b"0\r\n\r\n")
        except OSError:
            pass  # the service closed the connection: nothing more is read

    with server.connect(timeout=30) as s:
        s.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")
        sender = threading.Thread(target=send_body, args=(s,), daemon=True)
        sender.start()
        peak = before
        deadline = time.monotonic() + 30
        while not select.select([s], [], [], 0.05)[0]:
            peak = max(peak, service_harness.rss_kib(pid))
            assert time.monotonic() < deadline, "no reply within 30 s"
        reply = Http1Stream(s).read_reply()
        sender.join(60)
        peak = max(peak, service_harness.rss_kib(pid))
    assert (reply.status, reply.body) == (400, BODY_LIMIT_REPLY)
    assert peak - before < RSS_GROWTH_BOUND_KIB, f"resident set {before} kB before, {peak} kB at its peak"


def test_a_huge_sparse_file_is_refused_at_once_and_starts_go_on(server, build, tmp_path):
    huge = tmp_path / "huge.bin"
    with open(huge, "wb") as f:
        for shift in (40, 36, 32):  # 1 TiB, or the largest the file system allows
            try:
                f.truncate(1 << shift)
                break
            except OSError:
                continue
    t0 = time.monotonic()
    assert start(server, build.as_seen_by_service(huge)) == refusal(build, "")
    t1 = time.monotonic()
    assert start(server, build.as_seen_by_service(build.demo), "wait") == ""
    t2 = time.monotonic()
    assert t1 - t0 < ANSWER_BOUND_S and t2 - t1 < ANSWER_BOUND_S, \
        f"the refusal took {t1 - t0:.2f} s, the start after it {t2 - t1:.2f} s"
    assert http1(server, "POST", "/stop").status == 200


def test_a_stop_answers_while_starts_wait_for_the_hashing_slot(server, build):
    # What shows it: the stop's reply comes while starts queued before it
    # still wait. A busy machine may get through every start before the stop's
    # reply is looked at, so rounds run until one shows starts still waiting,
    # STOP_ROUNDS at the most.
    body = json.dumps({"path": build.as_seen_by_service(build.demo), "arg": "wait"}).encode()
    for round_ in range(1, STOP_ROUNDS + 1):
        starts = []
        try:
            for _ in range(20):
                s = server.connect(timeout=120)
                s.sendall(request_bytes("POST", "/start", JSON, body))
                starts.append(s)
            t0 = time.monotonic()
            stop = http1(server, "POST", "/stop")
            elapsed = time.monotonic() - t0
            waiting = sum(1 for s in starts if not select.select([s], [], [], 0)[0])
            assert (stop.status, stop.body) == (200, b"")
            assert elapsed < ANSWER_BOUND_S, f"the stop took {elapsed:.2f} s behind the starts"
            for s in starts:
                assert Http1Stream(s).read_reply().body == b""
        finally:
            for s in starts:
                s.close()
            http1(server, "POST", "/stop")
        if waiting > 0:
            break
    assert waiting > 0, f"in {round_} rounds the starts were always done before the stop: it showed nothing"
