#!/usr/bin/python3
"""Faults against a running control server on 127.0.0.1:PORT: managed children
that crash, exit on their own, flood standard error without a line feed or never
read their standard input; clients that reset in the middle of a body, send a
head one byte at a time, or open 1,000 HTTP/2 streams at once. After each one
GET /ping must still answer with the digest. Prints one line per fault and
exits non-zero when any of them leaves the server not answering as it should.

    load_faults.py PORT DEMO_PATH DIGEST
"""
import socket
import struct
import sys
import time

import h2.config
import h2.connection
import h2.events

HOST = "127.0.0.1"
TIMEOUT = 60.0
LOG_MESSAGE_LIMIT = 65536  # bytes one log message keeps at most


def connect(port):
    s = socket.create_connection((HOST, port), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_reply(sock):
    """One HTTP/1.1 reply: (status, headers dict, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed before a reply")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers.setdefault(name.lower(), value.strip())
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed inside a reply body")
        body += chunk
    return int(lines[0].split(" ")[1]), headers, body[:length]


def request(port, method, path, body=b"", content_type=None):
    with connect(port) as s:
        head = f"{method} {path} HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: {len(body)}\r\n"
        if content_type:
            head += f"content-type: {content_type}\r\n"
        s.sendall(head.encode() + b"\r\n" + body)
        return read_reply(s)


def start(port, demo, arg):
    import json
    return request(port, "POST", "/start", json.dumps({"path": demo, "arg": arg}).encode(), "application/json")


class Faults:
    def __init__(self, port, demo, digest):
        self.port, self.demo, self.digest = port, demo, digest.encode()
        self.failed = 0

    def ping_ok(self):
        status, headers, body = request(self.port, "GET", "/ping")
        return status == 200 and body == self.digest

    def run(self, name, fault):
        began = time.monotonic()
        try:
            detail = fault() or ""
            ok = self.ping_ok()
        except Exception as e:  # any failure of the fault or the ping counts
            ok, detail = False, f"{type(e).__name__}: {e}"
        self.failed += not ok
        print(f"fault {name:<30} {'ok' if ok else 'FAILED'} ({time.monotonic() - began:.1f} s) {detail}", flush=True)

    # Managed children.

    def child(self, arg, settle=0.5):
        def fault():
            status, _, body = start(self.port, self.demo, arg)
            if status != 200 or body != b"":
                raise RuntimeError(f"start {arg!r} answered {status} {body[:200]!r}")
            time.sleep(settle)
            status, _, logs = request(self.port, "GET", "/logs")
            if status != 200:
                raise RuntimeError(f"logs answered {status}")
            return f"logs {len(logs)} bytes"
        return fault

    def flood(self):
        status, _, body = start(self.port, self.demo, "bytes:10000000")
        if status != 200 or body != b"":
            raise RuntimeError(f"start answered {status} {body[:200]!r}")
        # The child writes 10 MB in one go without a line feed; once it has
        # ended and its output has been taken in, the logs hold that line cut
        # to the log buffer's limit for one message, and nothing more of it.
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            _, _, logs = request(self.port, "GET", "/logs")
            if any(len(entry) == LOG_MESSAGE_LIMIT for entry in logs.split(b"\n")):
                if len(logs) > 100 * (LOG_MESSAGE_LIMIT + 1):
                    raise RuntimeError(f"the logs outgrew their bound ({len(logs)} bytes)")
                return f"logs {len(logs)} bytes"
            time.sleep(0.2)
        raise RuntimeError(f"the 10 MB line never reached the logs, cut to {LOG_MESSAGE_LIMIT} bytes ({len(logs)} bytes)")

    def stop(self):
        status, _, body = request(self.port, "POST", "/stop")
        if status != 200 or body != b"":
            raise RuntimeError(f"stop answered {status} {body!r}")

    # Clients.

    def reset_mid_body(self):
        s = connect(self.port)
        s.sendall(b"POST /start HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                  b"content-length: 100000\r\n\r\n{\"path\": \"" + b"x" * 5000)
        time.sleep(0.1)
        # Linger zero: close() sends a reset instead of a FIN.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        time.sleep(0.1)

    def reset_mid_body_http2(self):
        s, conn = self.h2_connect()
        conn.send_headers(1, [(":method", "POST"), (":path", "/start"), (":scheme", "http"),
                              (":authority", "127.0.0.1"), ("content-type", "application/json")])
        conn.send_data(1, b"{\"path\": ")
        s.sendall(conn.data_to_send())
        time.sleep(0.1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        time.sleep(0.1)

    def head_byte_by_byte(self):
        with connect(self.port) as s:
            for b in b"GET /ping HTTP/1.1\r\nhost: 127.0.0.1\r\nx-filler: abcdefghij\r\n\r\n":
                s.send(bytes([b]))
                time.sleep(0.002)
            status, _, body = read_reply(s)
            if status != 200 or body != self.digest:
                raise RuntimeError(f"the slow head got {status} {body!r}")

    def h2_connect(self):
        s = connect(self.port)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        conn.initiate_connection()
        s.sendall(conn.data_to_send())
        return s, conn

    def many_streams(self, count=1000):
        s, conn = self.h2_connect()
        # Take the server's settings first, so the client knows its limits.
        settled = False
        while not settled:
            data = s.recv(65536)
            if not data:
                raise EOFError("connection closed before the server's settings")
            settled = any(isinstance(e, h2.events.RemoteSettingsChanged) for e in conn.receive_data(data))
            s.sendall(conn.data_to_send())
        headers = [(":method", "GET"), (":path", "/ping"), (":scheme", "http"), (":authority", "127.0.0.1")]
        for i in range(count):
            conn.send_headers(1 + 2 * i, headers, end_stream=True)
        s.sendall(conn.data_to_send())
        bodies, statuses, ended = {}, {}, set()
        while len(ended) < count:
            data = s.recv(65536)
            if not data:
                raise EOFError(f"connection closed after {len(ended)} streams")
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    statuses[event.stream_id] = dict(event.headers).get(":status")
                elif isinstance(event, h2.events.DataReceived):
                    bodies[event.stream_id] = bodies.get(event.stream_id, b"") + event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.StreamEnded):
                    ended.add(event.stream_id)
                elif isinstance(event, h2.events.StreamReset):
                    raise RuntimeError(f"stream {event.stream_id} reset")
            s.sendall(conn.data_to_send())
        s.close()
        good = sum(1 for i in ended if statuses.get(i) == "200" and bodies.get(i) == self.digest)
        if good != count:
            raise RuntimeError(f"{good} of {count} streams answered with the digest")
        return f"{good} streams answered"


def main():
    port, demo, digest = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    f = Faults(port, demo, digest)
    f.run("child crashes", f.child("line:about to crash;crash"))
    f.run("child exits on its own", f.child("line:leaving;exit:3"))
    f.run("child writes 10 MB, no LF", f.flood)
    f.run("child never reads stdin", f.child("wait"))
    f.run("client resets mid-body", f.reset_mid_body)
    f.run("HTTP/2 client resets mid-body", f.reset_mid_body_http2)
    f.run("head one byte at a time", f.head_byte_by_byte)
    f.run("1000 HTTP/2 streams at once", f.many_streams)
    f.run("stop after the faults", f.stop)
    print(f"faults: {f.failed} failed")
    sys.exit(1 if f.failed else 0)


if __name__ == "__main__":
    main()
