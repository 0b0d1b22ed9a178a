"""The start route's request body over the real server: the content-type check,
the JSON reader's exact messages, body read failures, over HTTP/1 and HTTP/2."""
import socket

import pytest

from http_client import H2Client, Http1Stream, h2_status, http1

REFUSAL_PREFIX = b"The SHA256 hash of the program requesting execution is: "
DECODE = "Request body deserialize error: "
MISSING = '{"path":"/nonexistent/orvane-test","arg":"a"}'


def send(protocol, server, body, content_types=None):
    """POST /start; returns (status, body). content_types: header values in order."""
    if isinstance(body, str):
        body = body.encode()
    headers = [("Content-Type", ct) for ct in (content_types or [])]
    if protocol == "h1":
        reply = http1(server, "POST", "/start", headers, body)
        return reply.status, reply.body
    client = H2Client(server)
    try:
        reply = client.get("POST", "/start", headers=[(n.lower(), v) for n, v in headers], body=body)
        return h2_status(reply), reply["body"]
    finally:
        client.close()


@pytest.fixture(params=["h1", "h2"])
def protocol(request):
    return request.param


@pytest.mark.parametrize("content_type,accepted", [
    (None, True),
    ("application/json", True),
    ("Application/JSON", True),
    ("application/json;charset=utf-8", True),
    ("application/json; charset=latin1", True),
    ("application/json+x", True),
    ('application/json; x="a b"', True),
    ("text/plain", False),
    ("text/json", False),
    ("application/*", False),
    ("*/*", False),
    ("application/vnd.x+json", False),
    ("application/json+a+b", False),
    ("application/json ;charset=utf-8", False),
    ("application/json; charset=\u00e9", False),
])
def test_content_type(server, protocol, content_type, accepted):
    if protocol == "h2" and content_type and not content_type.isascii():
        pytest.skip("HTTP/2 header values here are ASCII")
    cts = [content_type] if content_type else []
    if protocol == "h1" and content_type and not content_type.isascii():
        cts = [content_type.encode("utf-8").decode("latin-1")]
    status, body = send(protocol, server, MISSING, cts)
    if accepted:
        assert status == 200 and body.startswith(REFUSAL_PREFIX)
    else:
        assert (status, body) == (415, b"The request's content-type is not supported")


def test_only_the_first_content_type_counts(server, protocol):
    status, body = send(protocol, server, MISSING, ["application/json", "text/plain"])
    assert status == 200 and body.startswith(REFUSAL_PREFIX)
    status, _ = send(protocol, server, MISSING, ["text/plain", "application/json"])
    assert status == 415


@pytest.mark.parametrize("document,message", [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("  \n ", "EOF while parsing a value at line 2 column 1"),
    ("{", "EOF while parsing an object at line 1 column 1"),
    ("{}", "missing field `path` at line 1 column 2"),
    ('{"path":"x"}', "missing field `arg` at line 1 column 12"),
    ('{"arg":"x"}', "missing field `path` at line 1 column 11"),
    ('{"path":null,"arg":"a"}', "invalid type: null, expected a string at line 1 column 12"),
    ('{"path":"a","path":5}', "duplicate field `path` at line 1 column 18"),
    ('{"arg":"a","arg":"b"}', "duplicate field `arg` at line 1 column 16"),
    ('{\n  "path": true}', "invalid type: boolean `true`, expected a string at line 2 column 14"),
    ('{"path": 1.5}', "invalid type: floating point `1.5`, expected a string at line 1 column 12"),
    ('{"path": [], "arg": "a"}', "invalid type: sequence, expected a string at line 1 column 9"),
    ('5', "invalid type: integer `5`, expected struct StartParams at line 1 column 1"),
    ('"x"', 'invalid type: string "x", expected struct StartParams at line 1 column 3'),
    ('[]', "invalid length 0, expected struct StartParams with 2 elements at line 1 column 2"),
    ('["x"]', "invalid length 1, expected struct StartParams with 2 elements at line 1 column 5"),
    ('["a","b","c"]', "trailing characters at line 1 column 10"),
    ('["a","b",]', "trailing comma at line 1 column 10"),
    ('{"path":"a","arg":"b"} x', "trailing characters at line 1 column 24"),
    ('{"path":"a",}', "trailing comma at line 1 column 13"),
    ('{"path" "a"}', "expected `:` at line 1 column 9"),
    ('{"x": tru}', "expected ident at line 1 column 10"),
    ('{1:2}', "key must be a string at line 1 column 2"),
    ('{"path":"\\q"}', "invalid escape at line 1 column 11"),
    ('{"path":"\x01"}', "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"),
    ('{"x": 01}', "invalid number at line 1 column 8"),
    ('{"path": 1e999}', "number out of range at line 1 column 14"),
    ('{"path":"\\ud800"}', "unexpected end of hex escape at line 1 column 16"),
    ('{"x": [' + "[" * 200 + "}", "recursion limit exceeded at line 1 column 133"),
])
def test_decode_messages(server, protocol, document, message):
    status, body = send(protocol, server, document)
    assert (status, body.decode()) == (400, DECODE + message)


def test_invalid_utf8_in_a_string(server, protocol):
    status, body = send(protocol, server, b'{"path":"\xff"}')
    assert (status, body.decode()) == (400, DECODE + "invalid unicode code point at line 1 column 10")


def test_sixty_thousand_brackets_inside_a_skipped_member(server, protocol):
    status, body = send(protocol, server, '{"x": ' + "[" * 60_000)
    assert status == 400 and body.startswith(b"Request body deserialize error: recursion limit exceeded at line 1")


def test_a_body_up_to_64_kib_is_decoded_and_a_longer_one_refused(server, protocol):
    def document(size):
        head, tail = '{"pad":"', '","path":"/nonexistent/x","arg":"a"}'
        return head + "y" * (size - len(head) - len(tail)) + tail
    status, body = send(protocol, server, document(65536))
    assert status == 200 and body.startswith(REFUSAL_PREFIX)
    status, body = send(protocol, server, document(65537))
    assert (status, body) == (400, b"Request body read error: error reading a body from connection: "
                                   b"body limit exceeded")


@pytest.mark.parametrize("document", [
    '{"path":"/nonexistent/x","arg":"a"}',
    '{"arg":"a","path":"/nonexistent/x"}',
    '["/nonexistent/x","a"]',
    '{"extra":{"n":[1,2.5e3,null,true,{"k":"v"}]},"p\\u0061th":"/nonexistent/x","arg":""}',
    ' \r\n\t{"path":"/nonexistent/x","arg":"\\u0000\\ud83d\\ude00"} \n',
])
def test_well_formed_documents_reach_the_handler(server, protocol, document):
    status, body = send(protocol, server, document)
    assert status == 200 and body.startswith(REFUSAL_PREFIX)


def test_body_read_failures_on_http1(server):
    with server.connect() as s:
        s.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{}")
        s.shutdown(1)  # end of file before the declared length
        reply = Http1Stream(s).read_reply()
    assert (reply.status, reply.body) == (400, b"Request body read error: error reading a body from connection: "
                                                b"end of file before message length reached")
    with server.connect() as s:
        s.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
        reply = Http1Stream(s).read_reply()
    assert (reply.status, reply.body) == (400, b"Request body read error: error reading a body from connection: "
                                                b"Invalid chunk size line: missing size digit")


def test_chunked_body_is_collected(server):
    doc = MISSING.encode()
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(doc[i:i + 7]), doc[i:i + 7]) for i in range(0, len(doc), 7))
    with server.connect() as s:
        s.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n")
        reply = Http1Stream(s).read_reply()
    assert reply.status == 200 and reply.body.startswith(REFUSAL_PREFIX)


def test_100_continue_only_after_the_head_is_accepted(server):
    with server.connect() as s:
        s.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(MISSING))
        stream = Http1Stream(s)
        while b"\r\n\r\n" not in stream.buffer:
            stream._fill()
        assert stream.buffer == b"HTTP/1.1 100 Continue\r\n\r\n"
        stream.buffer = b""
        s.sendall(MISSING.encode())
        assert stream.read_reply().body.startswith(REFUSAL_PREFIX)
    with server.connect() as s:
        s.sendall(b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Type: text/plain\r\n"
                  b"Content-Length: 5\r\n\r\n")
        reply = Http1Stream(s).read_reply()
        assert reply.status_line == b"HTTP/1.1 415 Unsupported Media Type"


def test_no_100_continue_to_http10(server):
    with server.connect() as s:
        s.sendall(b"POST /start HTTP/1.0\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(MISSING))
        s.settimeout(1.0)
        with pytest.raises(socket.timeout):
            s.recv(1)  # no interim reply: the server waits for the body
        s.settimeout(30.0)
        s.sendall(MISSING.encode())
        stream = Http1Stream(s)
        reply = stream.read_reply()
        assert reply.status_line == b"HTTP/1.1 200 OK" and reply.body.startswith(REFUSAL_PREFIX)
