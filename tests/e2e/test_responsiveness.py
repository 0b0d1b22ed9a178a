"""Requests that block (starts, each hashing the pinned program, ending the
previous child and launching the next) run beside the others: the service keeps
answering GET /ping while dozens of starts queue for the hashing slot. The
bound is generous on purpose, so that it holds on a busy machine; the
benchmark measures the latency itself."""
import json
import select
import time

from http_client import H2Client, Http1Stream, h2_status, http1, request_bytes

JSON = [("Content-Type", "application/json")]
PING_BOUND_S = 10.0
STARTS = 40
ROUNDS = 3


def answered(sock):
    return bool(select.select([sock], [], [], 0)[0])


def test_ping_answers_while_starts_queue_for_the_hashing_slot(server, build):
    # Every start is accepted and replaces the child of the one before, so the
    # queue takes a while to drain. What shows it: the pings are answered while
    # starts sent before them still wait; a busy machine may get through every
    # start first, so rounds run until one shows that, ROUNDS at the most.
    body = json.dumps({"path": build.as_seen_by_service(build.demo), "arg": "wait"}).encode()
    for round_ in range(1, ROUNDS + 1):
        starts = []
        h2 = H2Client(server)
        try:
            for _ in range(STARTS):
                s = server.connect(timeout=600)
                s.sendall(request_bytes("POST", "/start", JSON, body))
                starts.append(s)
            h2_start = h2.request("POST", "/start", JSON, body)

            t0 = time.monotonic()
            reply = http1(server, "GET", "/ping")
            assert (reply.status, reply.body) == (200, build.expected_digest.encode())
            h2_ping = h2.get("GET", "/ping")  # on the connection whose start is in flight
            assert h2_status(h2_ping) == 200 and h2_ping["body"] == build.expected_digest.encode()
            elapsed = time.monotonic() - t0
            assert elapsed < PING_BOUND_S, f"GET /ping took {elapsed:.1f} s behind the starts"
            shown = not all(answered(s) for s in starts)

            for s in starts:
                assert Http1Stream(s).read_reply().body == b""
            assert h2.wait(h2_start)[0]["body"] == b""
        finally:
            h2.close()
            for s in starts:
                s.close()
            http1(server, "POST", "/stop")
        if shown:
            break
    assert shown, f"in {round_} rounds every start ended before the pings: nothing was shown"
