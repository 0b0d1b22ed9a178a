"""The control server over real sockets: routes, rejection replies, the HTTP/1
layer's own replies and limits, HTTP/2 with prior knowledge, foreign requests."""
import pathlib
import socket

import h2.events
import h2.settings
import pytest

from http_client import H2Client, Http1Stream, IMF_FIXDATE, h2_status, http1, request_bytes, send_refused
from raw_h2 import RawH2

TEXT = "text/plain; charset=utf-8"


def test_ping_reply_in_full(server, build):
    reply = http1(server, "GET", "/ping")
    assert reply.status_line == b"HTTP/1.1 200 OK"
    assert reply.header_names() == ["content-type", "content-length", "date"]
    assert reply.header("content-type") == TEXT
    assert reply.header("content-length") == "64"
    assert IMF_FIXDATE.match(reply.header("date"))
    assert reply.body == build.expected_digest.encode()


ROUTE_CASES = pathlib.Path(__file__).resolve().parents[1] / "cases" / "routes.txt"
REASONS = {200: "OK", 400: "Bad Request", 403: "Forbidden", 405: "Method Not Allowed", 415: "Unsupported Media Type"}
REFUSAL_PREFIX = b"The SHA256 hash of the program requesting execution is: "


def split_fields(line):
    """A case line's fields: split at every "|" not escaped, unescaped, trimmed of spaces."""
    fields, text, chars = [], "", iter(line)
    for c in chars:
        if c == "\\":
            c = next(chars)
            text += "\n" if c == "n" else c
        elif c == "|":
            fields.append(text.strip(" "))
            text = ""
        else:
            text += c
    fields.append(text.strip(" "))
    return fields


def read_route_cases():
    cases = []
    for number, line in enumerate(ROUTE_CASES.read_text(encoding="utf-8").splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        method, target, headers, body, status, content_type, reply = split_fields(line)
        fields = [tuple(part.strip(" ") for part in h.split(":", 1)) for h in headers.split("\n")] if headers else []
        case = dict(method=method, target=target, headers=fields, body=body.encode(),
                    status=int(status), content_type=content_type, reply=reply)
        # An empty target makes no request line: the router's own test has it.
        if target:
            cases.append(pytest.param(case, id=f"{number}:{method} {target}"))
    return cases


@pytest.mark.parametrize("case", read_route_cases())
def test_route_cases(server, build, case):
    """Each request of the route case file, over HTTP/1, on a connection of its own."""
    head = [f"{case['method']} {case['target']} HTTP/1.1"] + [f"{n}: {v}" for n, v in case["headers"]]
    if case["body"] or case["method"] == "POST":
        head.append(f"Content-Length: {len(case['body'])}")
    with server.connect() as s:
        s.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + case["body"])
        stream = Http1Stream(s)
        is_head = case["method"] == "HEAD"
        reply = stream.read_reply(to_head=is_head)
        assert reply.status_line == f"HTTP/1.1 {case['status']} {REASONS[case['status']]}".encode()
        assert [v for n, v in reply.headers if n == "content-type"] == [case["content_type"]]
        expected = case["reply"]
        if expected == "@ping":
            assert reply.body == build.expected_digest.encode()
        elif expected == "@stop":
            assert reply.body == b""
        elif expected == "@start":
            assert reply.body.startswith(REFUSAL_PREFIX)
        elif expected != "@logs":  # the child's output so far: any text
            text = expected.encode()
            assert reply.header("content-length") == str(len(text))
            assert reply.body == (b"" if is_head else text)
        # Whatever the reply, the connection goes on.
        s.sendall(request_bytes("GET", "/ping"))
        assert stream.read_reply().status == 200, "the connection stays usable"


def test_head_gets_the_head_without_the_body(server, build):
    with server.connect() as s:
        s.sendall(request_bytes("HEAD", "/ping") + request_bytes("GET", "/ping"))
        stream = Http1Stream(s)
        head = stream.read_reply(to_head=True)
        assert head.status_line == b"HTTP/1.1 405 Method Not Allowed"
        assert head.header_names() == ["content-type", "content-length", "date"]
        assert (head.header("content-type"), head.header("content-length")) == (TEXT, "23")
        # The next bytes are the pipelined GET's reply, not a body.
        assert stream.read_reply().body == build.expected_digest.encode()


def test_http2_head_ends_the_stream_with_its_headers(server):
    raw = RawH2(server)
    try:
        raw.send(raw.headers(1, "HEAD", "/ping"))
        kind, flags, sid, fields = raw.until({RawH2.HEADERS, RawH2.DATA})
        assert (kind, sid) == (RawH2.HEADERS, 1) and flags & RawH2.END_STREAM
        assert dict(fields)[":status"] == "405" and dict(fields)["content-length"] == "23"
        raw.send(raw.headers(3, "GET", "/ping"))
        kind, _, sid, _ = raw.until({RawH2.HEADERS, RawH2.DATA})
        assert (kind, sid) == (RawH2.HEADERS, 3), "no DATA on the HEAD stream"
    finally:
        raw.close()
    client = H2Client(server)  # a client library that rejects DATA on a HEAD stream
    try:
        reply = client.get("HEAD", "/ping")
        assert (h2_status(reply), reply["body"]) == (405, b"")
    finally:
        client.close()


HEAD_CASES = {
    "target-at-limit": (b"GET /" + b"a" * 65533 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405),  # no such route
    "target-over-limit": (b"GET /" + b"a" * 65534 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414),
    "target-far-over-head-limit": (b"GET /" + b"a" * 500000 + b" HTTP/1.1\r\n\r\n", 414),
    "100-fields": (b"GET /ping HTTP/1.1\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(100)) + b"\r\n", 200),
    "101-fields": (b"GET /ping HTTP/1.1\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(101)) + b"\r\n", 431),
    "head-over-buffer": (b"GET /ping HTTP/1.1\r\nX-Big: " + b"v" * 417792 + b"\r\n\r\n", 431),
    "garbage-request-line": (b"GARBAGE\r\n\r\n", 400),
    "bad-header-line": (b"GET /ping HTTP/1.1\r\nBad Header\r\n\r\n", 400),
    "bad-content-length": (b"POST /stop HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400),
    "bad-transfer-encoding": (b"POST /stop HTTP/1.1\r\nTransfer-Encoding: bogus\r\n\r\n", 400),
}


@pytest.mark.parametrize("case", HEAD_CASES)
def test_request_head_limits_and_faults(server, case):
    raw, status = HEAD_CASES[case]
    with server.connect() as s:
        send_refused(s, raw)
        stream = Http1Stream(s)
        reply = stream.read_reply()
        assert reply.status == status
        if status in (200, 405):
            return  # routed: the head was accepted
        assert reply.header_names() == ["content-length", "date"]
        assert reply.header("content-length") == "0"
        assert stream.at_eof(), "the connection must be closed after a head fault"


def test_keep_alive_and_pipelining_answer_in_order(server, build):
    with server.connect() as s:
        s.sendall(request_bytes("GET", "/ping") + request_bytes("POST", "/ping") + request_bytes("GET", "/logs"))
        stream = Http1Stream(s)
        statuses = [stream.read_reply().status for _ in range(3)]
        assert statuses == [200, 405, 200]
        s.sendall(request_bytes("GET", "/ping"))
        assert stream.read_reply().body == build.expected_digest.encode()


@pytest.mark.parametrize("requests,statuses", [
    ([request_bytes("GET", "/ping")], [200]),
    ([request_bytes("GET", "/ping"), request_bytes("POST", "/ping"), request_bytes("GET", "/logs")], [200, 405, 200]),
    ([request_bytes("POST", "/stop")], [200]),  # routed off the connection's worker, then reading resumes
], ids=["one", "pipelined", "handed-off"])
def test_requests_then_half_close_are_answered_then_closed(server, requests, statuses):
    # The client's end of stream arrives right behind its requests, before the
    # server has read them: the replies still come, then the server closes.
    with server.connect(timeout=10) as s:
        s.sendall(b"".join(requests))
        s.shutdown(socket.SHUT_WR)
        stream = Http1Stream(s)
        assert [stream.read_reply().status for _ in statuses] == statuses
        assert stream.at_eof()


def test_http2_request_then_half_close_is_answered(server):
    h2c = RawH2(server)
    try:
        h2c.until([RawH2.SETTINGS])  # the server's, acknowledged: nothing more to write after the request
        h2c.send(h2c.headers(1))
        h2c.sock.shutdown(socket.SHUT_WR)
        assert h2c.reply(1)[0] == 200
    finally:
        h2c.close()


def test_request_split_at_every_byte(server):
    raw = request_bytes("GET", "/ping", [("X-Long", "y" * 50)])
    with server.connect() as s:
        for i in range(len(raw)):
            s.sendall(raw[i:i + 1])
        assert Http1Stream(s).read_reply().status == 200


def test_http10_is_answered_then_closed(server):
    with server.connect() as s:
        s.sendall(b"GET /ping HTTP/1.0\r\n\r\n")
        stream = Http1Stream(s)
        assert stream.read_reply().status == 200
        assert stream.at_eof()


def test_connection_close_is_honoured(server):
    with server.connect() as s:
        s.sendall(request_bytes("GET", "/ping", [("Connection", "close")]))
        stream = Http1Stream(s)
        assert stream.read_reply().status == 200
        assert stream.at_eof()


def test_request_without_host_is_served(server):
    with server.connect() as s:
        s.sendall(b"GET /ping HTTP/1.1\r\n\r\n")
        assert Http1Stream(s).read_reply().status == 200


def test_http2_settings_and_connection_window(server):
    client = H2Client(server)
    try:
        client.get("GET", "/ping")
        settings = [e for e in client.events if isinstance(e, h2.events.RemoteSettingsChanged)][0]
        changed = {int(k): v.new_value for k, v in settings.changed_settings.items()}
        assert changed == {
            h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 100,
            h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1048576,
            h2.settings.SettingCodes.MAX_FRAME_SIZE: 16384,
            h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE: 73728,
            0x9: 1,  # SETTINGS_NO_RFC7540_PRIORITIES
        }
        updates = [e for e in client.events if isinstance(e, h2.events.WindowUpdated) and e.stream_id == 0]
        assert updates and updates[0].delta == 1048576 - 65535
    finally:
        client.close()


def test_http2_routes_and_replies(server, build):
    client = H2Client(server)
    try:
        sids = [client.request("GET", "/ping"), client.request("POST", "/ping"), client.request("GET", "/logs"),
                client.request("POST", "/stop", body=b"x"), client.request("GET", "/ping", authority="evil.example")]
        ping, wrong, logs, stop, foreign = client.wait(*sids)
        headers = dict(ping["headers"])
        assert [n for n, _ in ping["headers"]] == [":status", "content-type", "content-length", "date"]
        assert headers[":status"] == "200" and headers["content-type"] == TEXT
        assert headers["content-length"] == "64" and IMF_FIXDATE.match(headers["date"])
        assert ping["body"] == build.expected_digest.encode()
        assert (h2_status(wrong), wrong["body"]) == (405, b"HTTP method not allowed")
        assert dict(logs["headers"])["content-type"] == "text/plain"
        assert (h2_status(stop), stop["body"]) == (200, b"")
        assert (h2_status(foreign), foreign["body"]) == (403, b"Request origin not allowed")
    finally:
        client.close()


def test_http2_many_streams_at_once(server, build):
    client = H2Client(server)
    try:
        sids = [client.request("GET", "/ping") for _ in range(200)]
        replies = client.wait(*sids)
        assert all(r["body"] == build.expected_digest.encode() for r in replies)
    finally:
        client.close()


def test_http2_preface_split_across_writes(server):
    s = server.connect()
    try:
        preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
        for b in preface:
            s.sendall(bytes([b]))
        s.sendall(b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")  # empty SETTINGS
        frame = s.recv(9)
        assert frame[3] == 0x04, "the server answers with its SETTINGS frame"
    finally:
        s.close()


def test_ipv6_loopback_has_no_listener():
    with pytest.raises(OSError):
        socket.create_connection(("::1", 47890), timeout=2).close()


@pytest.mark.parametrize("authority,hosts,status", [
    ("127.0.0.1", [("host", "evil.example")], 403),
    ("evil.example", [("host", "127.0.0.1")], 403),
    ("127.0.0.1", [("host", "localhost:47890")], 200),
])
def test_http2_every_authority_and_host_must_be_local(server, authority, hosts, status):
    raw = RawH2(server)
    try:
        raw.send(raw.headers(1, "GET", "/ping", extra=hosts, authority=authority))
        got, _, body = raw.reply(1)
        assert got == status
        if status == 403:
            assert body == b"Request origin not allowed"
    finally:
        raw.close()


def test_http1_rejection_comes_before_the_body(server):
    with server.connect() as s:
        s.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                  b"Content-Length: 100000\r\n\r\n")
        stream = Http1Stream(s)
        assert stream.read_reply().status == 415  # answered with no body byte sent
        s.sendall(b"x" * 100000 + request_bytes("GET", "/ping"))
        assert stream.read_reply().status == 200, "the unread body was skipped"


@pytest.mark.parametrize("method,path,extra,status", [
    ("POST", "/ping", [], 405),
    ("POST", "/start", [("content-type", "text/plain")], 415),
    ("GET", "/ping", [], 200),  # accepted routes other than start read no body either
])
def test_http2_stream_is_routed_at_its_headers(server, method, path, extra, status):
    raw = RawH2(server)
    try:
        raw.send(raw.headers(1, method, path, extra=extra, end_stream=False))
        assert raw.reply(1)[0] == status  # before any DATA
        # A long upload nobody reads is stopped without error once the reply is out.
        raw.send(raw.data(1, b"x" * 16384), raw.data(1, b"x" * 16384))
        kind, _, sid, payload = raw.until({RawH2.RST_STREAM, RawH2.GOAWAY})
        assert (kind, sid, payload) == (RawH2.RST_STREAM, 1, b"\0\0\0\0")
        # DATA that was already under way is dropped, not an error.
        raw.send(raw.data(1, b"late", end_stream=True), raw.headers(3, "GET", "/ping"))
        assert raw.reply(3)[0] == 200
    finally:
        raw.close()


# Frames a conforming client never sends, each after stream 1 (GET /ping) has
# been answered and closed; the connection error they raise, or None when the
# frame is allowed there and the connection goes on.
CLOSED_STREAM_CASES = {
    "data-after-end": (lambda r: [r.data(1, b"x", end_stream=True)], RawH2.STREAM_CLOSED),
    "headers-after-end": (lambda r: [r.headers(1, "GET", "/ping")], RawH2.STREAM_CLOSED),
    "lower-new-stream-id": (lambda r: [r.headers(5, "GET", "/ping"), r.headers(3, "GET", "/ping")],
                            RawH2.PROTOCOL_ERROR),
    "window-update-after-end": (lambda r: [r.window_update(1, 100)], None),
    "rst-stream-after-end": (lambda r: [r.rst(1)], None),
}


@pytest.mark.parametrize("case", CLOSED_STREAM_CASES)
def test_http2_frames_on_closed_streams(server, case):
    frames, error = CLOSED_STREAM_CASES[case]
    raw = RawH2(server)
    try:
        raw.send(raw.headers(1, "GET", "/ping"))
        assert raw.reply(1)[0] == 200
        raw.send(*frames(raw))
        if error is not None:
            assert raw.goaway_code() == error
        else:
            raw.send(raw.headers(7, "GET", "/ping"))
            assert raw.reply(7)[0] == 200
    finally:
        raw.close()


@pytest.mark.parametrize("ending", ["client-reset", "end-stream"])
def test_http2_data_after_the_client_ended_the_stream(server, ending):
    raw = RawH2(server)
    try:
        if ending == "client-reset":
            raw.send(raw.headers(1, "POST", "/start", end_stream=False), raw.rst(1))
        else:  # half-closed on the client's side; the DATA may come before or after the reply
            raw.send(raw.headers(1, "POST", "/ping"))
        raw.send(raw.data(1, b"x", end_stream=True))
        assert raw.goaway_code() == RawH2.STREAM_CLOSED
    finally:
        raw.close()
