"""Requests that block (a start hashing a large file) run beside the others: the
service keeps answering GET /ping while every I/O worker's worth of starts is
still hashing. The bound is generous on purpose; the benchmark measures the
latency itself."""
import json
import os
import select
import time

from http_client import H2Client, Http1Stream, h2_status, http1, request_bytes

JSON = [("Content-Type", "application/json")]
PING_BOUND_S = 10.0


def answered(sock):
    return bool(select.select([sock], [], [], 0)[0])


def test_ping_answers_while_every_worker_worth_of_starts_is_hashing(server, build, tmp_path):
    # A sparse file: reading it costs no disk, hashing it costs seconds (the
    # digest differs from the allowed one, so each start is refused after it).
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.truncate((4 if build.kind == "native" else 1) << 30)
    body = json.dumps({"path": build.as_seen_by_service(big), "arg": ""}).encode()
    starts = []
    for _ in range(os.cpu_count() or 1):
        s = server.connect(timeout=600)
        s.sendall(request_bytes("POST", "/start", JSON, body))
        starts.append(s)
    h2 = H2Client(server)
    try:
        h2_start = h2.request("POST", "/start", JSON, body)
        time.sleep(0.5)
        assert not any(answered(s) for s in starts), "the file hashed too fast to show anything here"

        t0 = time.monotonic()
        reply = http1(server, "GET", "/ping")
        assert (reply.status, reply.body) == (200, build.expected_digest.encode())
        h2_ping = h2.get("GET", "/ping")  # on the connection whose start is in flight
        assert h2_status(h2_ping) == 200 and h2_ping["body"] == build.expected_digest.encode()
        elapsed = time.monotonic() - t0
        assert elapsed < PING_BOUND_S, f"GET /ping took {elapsed:.1f} s behind the starts"
        assert not any(answered(s) for s in starts), "a start ended before the pings: nothing was shown"
        assert not h2.replies[h2_start]["ended"]

        for s in starts:
            refusal = Http1Stream(s).read_reply()
            assert refusal.status == 200 and refusal.body.startswith(b"The SHA256 hash of the program")
        assert h2.wait(h2_start)[0]["body"].startswith(b"The SHA256 hash of the program")
    finally:
        h2.close()
        for s in starts:
            s.close()
