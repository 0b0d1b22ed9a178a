"""Small HTTP/1 and HTTP/2 clients over raw sockets, so tests see every byte."""
import re
import socket
import struct

import h2.config
import h2.connection
import h2.events
import hpack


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


class RawH2:
    """HTTP/2 by hand, frame by frame, for what a conforming client library
    refuses to send (frames on closed streams, reused stream ids)."""

    DATA, HEADERS, RST_STREAM, SETTINGS, GOAWAY, WINDOW_UPDATE = 0x0, 0x1, 0x3, 0x4, 0x7, 0x8
    END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
    NO_ERROR, PROTOCOL_ERROR, STREAM_CLOSED = 0x0, 0x1, 0x5

    def __init__(self, server):
        self.sock = server.connect()
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.buffer = b""
        self.sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + self.frame(self.SETTINGS, 0, 0))

    @staticmethod
    def frame(kind, flags, sid, payload=b""):
        return struct.pack(">I", len(payload))[1:] + struct.pack(">BBI", kind, flags, sid) + payload

    def send(self, *frames):
        self.sock.sendall(b"".join(frames))

    def headers(self, sid, method="GET", path="/ping", extra=(), end_stream=True, authority="127.0.0.1"):
        fields = [(":method", method), (":scheme", "http"), (":path", path), (":authority", authority), *extra]
        flags = self.END_HEADERS | (self.END_STREAM if end_stream else 0)
        return self.frame(self.HEADERS, flags, sid, self.encoder.encode(fields))

    def data(self, sid, payload, end_stream=False):
        return self.frame(self.DATA, self.END_STREAM if end_stream else 0, sid, payload)

    def rst(self, sid, code=0x8):  # CANCEL
        return self.frame(self.RST_STREAM, 0, sid, struct.pack(">I", code))

    def window_update(self, sid, increment):
        return self.frame(self.WINDOW_UPDATE, 0, sid, struct.pack(">I", increment))

    def next_frame(self):
        """(type, flags, stream id, payload), or None once the server has closed.
        Header blocks come decoded, as a list of (name, value); SETTINGS are acknowledged."""
        while True:
            if len(self.buffer) >= 9:
                length = int.from_bytes(self.buffer[:3], "big")
                if len(self.buffer) >= 9 + length:
                    kind, flags, sid = struct.unpack(">BBI", self.buffer[3:9])
                    payload, self.buffer = self.buffer[9:9 + length], self.buffer[9 + length:]
                    sid &= 0x7FFFFFFF
                    if kind == self.SETTINGS and not flags & self.ACK:
                        self.send(self.frame(self.SETTINGS, self.ACK, 0))
                    if kind == self.HEADERS:
                        payload = [(n.decode(), v.decode()) for n, v in self.decoder.decode(payload, raw=True)]
                    return kind, flags, sid, payload
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                return None
            self.buffer += data

    def reply(self, sid):
        """The (status, body, stream-end flag seen) of stream `sid`, skipping other frames."""
        status, body = None, b""
        while True:
            f = self.next_frame()
            if f is None:
                raise EOFError("connection closed")
            kind, flags, fsid, payload = f
            if fsid != sid:
                continue
            if kind == self.HEADERS:
                status = int(dict(payload)[":status"])
                headers = payload
            elif kind == self.DATA:
                body += payload
            elif kind == self.RST_STREAM:
                raise AssertionError(f"stream {sid} reset with {int.from_bytes(payload, 'big')}")
            if kind in (self.HEADERS, self.DATA) and flags & self.END_STREAM:
                return status, headers, body

    def until(self, kinds):
        """The next frame of one of `kinds` (None at the close), skipping others."""
        while True:
            f = self.next_frame()
            if f is None or f[0] in kinds:
                return f

    def goaway_code(self):
        """The error code of the server's GOAWAY, which must come before it closes."""
        f = self.until({self.GOAWAY})
        assert f is not None, "the server closed without GOAWAY"
        code = int.from_bytes(f[3][4:8], "big")
        assert self.next_frame() is None, "the connection must close after GOAWAY"
        return code

    def close(self):
        self.sock.close()
