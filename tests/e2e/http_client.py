"""Small HTTP/1 and HTTP/2 clients over raw sockets, so tests see every byte,
and the service's start and stop requests made with them."""
import json
import re
import socket

import h2.config
import h2.connection
import h2.events


class Endpoint:
    """Where the server listens, and new connections to it."""
    host = "127.0.0.1"

    def __init__(self, port):
        self.port = port

    def connect(self, timeout=30.0):
        s = socket.create_connection((self.host, self.port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s


class Http1Reply:
    def __init__(self, status_line, headers, body):
        self.status_line = status_line
        self.status = int(status_line.split(b" ")[1])
        self.headers = headers  # list of (lowercase name, value) as sent
        self.body = body

    def header(self, name):
        values = [v for n, v in self.headers if n == name.lower()]
        return values[0] if values else None

    def header_names(self):
        return [n for n, _ in self.headers]


class Http1Stream:
    """Reads replies off one connection, keeping bytes that belong to the next."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        self.buffer += data

    def read_reply(self, to_head=False):
        """The next reply; `to_head`: a reply to HEAD, whose content-length
        names a body that is not sent."""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        headers = []
        for line in lines[1:]:
            name, value = line.split(b":", 1)
            headers.append((name.decode(), value.strip().decode()))
        reply = Http1Reply(lines[0], headers, b"")
        length = 0 if to_head else int(reply.header("content-length") or 0)
        while len(self.buffer) < length:
            self._fill()
        reply.body, self.buffer = self.buffer[:length], self.buffer[length:]
        return reply

    def at_eof(self, timeout=10.0):
        """True when the server closes the connection with nothing more sent."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            return True
        self.buffer += data
        return data == b"" and self.buffer == b""


def send_refused(sock, data):
    """Sends a request that the server may refuse before it has read it all,
    and goes on as a client must: the server answers, ends its side and drops
    what still comes, for a bounded while, then closes; a client still sending
    by then (a slow one, on a busy machine) has its send fail, with the reply
    already received and still to be read. Only the failure of a send after
    the server's end in order (EPIPE) stops the sending quietly: a reset
    without that end would be the server destroying its own reply."""
    try:
        sock.sendall(data)
    except BrokenPipeError:
        pass


def request_bytes(method, path, headers=(), body=b"", version="HTTP/1.1"):
    lines = [f"{method} {path} {version}", "Host: 127.0.0.1"]
    lines += [f"{n}: {v}" for n, v in headers]
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def http1(server, method, path, headers=(), body=b""):
    with server.connect() as s:
        s.sendall(request_bytes(method, path, headers, body))
        return Http1Stream(s).read_reply()


IMF_FIXDATE = re.compile(r"^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                         r"\d{4} \d\d:\d\d:\d\d GMT$")


class H2Client:
    """An HTTP/2 client with prior knowledge that records every event."""

    def __init__(self, server):
        self.sock = server.connect()
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())
        self.events = []
        self.replies = {}

    def request(self, method, path, headers=(), body=None, authority="127.0.0.1"):
        sid = self.conn.get_next_available_stream_id()
        hdrs = [(":method", method), (":path", path), (":scheme", "http"), (":authority", authority), *headers]
        self.conn.send_headers(sid, hdrs, end_stream=body is None)
        self.replies[sid] = {"headers": None, "body": b"", "ended": False}
        self.sock.sendall(self.conn.data_to_send())
        if body is not None:
            self.send_body(sid, body)
        return sid

    def send_body(self, sid, body):
        """Sends DATA frames as the peer's flow-control windows allow."""
        view = memoryview(body)
        while True:
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if window == 0 and view:
                self.pump()
                continue
            piece, view = view[:window], view[window:]
            self.conn.send_data(sid, piece.tobytes(), end_stream=not view)
            self.sock.sendall(self.conn.data_to_send())
            if not view:
                return

    def pump(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("connection closed")
        for event in self.conn.receive_data(data):
            self.events.append(event)
            if isinstance(event, h2.events.ResponseReceived):
                self.replies[event.stream_id]["headers"] = event.headers
            elif isinstance(event, h2.events.DataReceived):
                self.replies[event.stream_id]["body"] += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.replies[event.stream_id]["ended"] = True
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def wait(self, *sids):
        while not all(self.replies[s]["ended"] for s in sids):
            self.pump()
        return [self.replies[s] for s in sids]

    def get(self, method, path, **kw):
        return self.wait(self.request(method, path, **kw))[0]

    def close(self):
        self.sock.close()


def h2_status(reply):
    return int(dict(reply["headers"])[":status"])


def ping_replies(server):
    """(status, body text) of GET /ping over HTTP/1.1 and over HTTP/2, on fresh connections."""
    reply = http1(server, "GET", "/ping")
    replies = [(reply.status, reply.body.decode())]
    client = H2Client(server)
    try:
        reply = client.get("GET", "/ping")
        replies.append((h2_status(reply), reply["body"].decode()))
    finally:
        client.close()
    return replies


JSON = [("Content-Type", "application/json")]


def start(server, path, arg=""):
    """POST /start of `path` with `arg`; the reply's text (empty: launched)."""
    reply = http1(server, "POST", "/start", JSON, json.dumps({"path": str(path), "arg": arg}).encode())
    assert reply.status == 200, reply.status
    return reply.body.decode("utf-8")


def stop(server):
    """POST /stop, whose reply is always empty."""
    reply = http1(server, "POST", "/stop")
    assert (reply.status, reply.body) == (200, b"")
