"""HTTP/2 by hand over a raw socket, frame by frame."""
import struct

import hpack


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
