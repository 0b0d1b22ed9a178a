#!/usr/bin/python3
"""Faults against a running control server on 127.0.0.1:PORT: managed children
that crash, exit on their own, flood standard error without a line feed or never
read their standard input; clients that reset in the middle of a body or right
behind the part of a message that the server waits for, send a head one byte at
a time, or open 1,000 HTTP/2 streams at once; and three attacks
any local client can make: a start with a 1 GiB body, a start of a 1 TiB sparse
file, and a stop sent behind 20 queued starts (of the program, and of such
files). After each one GET /ping must still answer with the digest. Prints one
line per fault, then the attacks' figures (with --pid, the server's resident
set), and exits non-zero when any of them leaves the server not answering as
it should.

    load_faults.py PORT DEMO_PATH DIGEST [--pid SERVER_PID] [--only ATTACK,...]

--only runs only the attacks named (body, huge-file, stop-program, stop-huge-file).
"""
import argparse
import json
import os
import select
import shutil
import socket
import struct
import sys
import tempfile
import threading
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


def start_bytes(path, arg):
    body = json.dumps({"path": path, "arg": arg}).encode()
    return (f"POST /start HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
            f"content-length: {len(body)}\r\n\r\n").encode() + body


def start(port, demo, arg):
    with connect(port) as s:
        s.sendall(start_bytes(demo, arg))
        return read_reply(s)


ATTACKS = ("body", "huge-file", "stop-program", "stop-huge-file")
BODY_LIMIT_REPLY = b"Request body read error: error reading a body from connection: body limit exceeded"


class Faults:
    def __init__(self, port, demo, digest, pid=None):
        self.port, self.demo, self.digest = port, demo, digest.encode()
        self.pid = pid
        self.failed = 0
        self.figures = []
        self.scratch = tempfile.mkdtemp(prefix="orvane-faults-")

    def refusal(self, computed):
        return (b"The SHA256 hash of the program requesting execution is: " + computed +
                b". The helper program only allows execution of applications with the SHA256 hash: " +
                self.digest + b".")

    def rss_kib(self):
        if self.pid is None:
            return 0
        with open(f"/proc/{self.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

    def sparse_file(self, name):
        """A file of 1 TiB (or the largest the file system allows) that takes no disk."""
        path = os.path.join(self.scratch, name)
        with open(path, "wb") as f:
            for shift in (40, 36, 32):
                try:
                    f.truncate(1 << shift)
                    break
                except OSError:
                    continue
        return path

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

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.pid}/fd")) if self.pid is not None else 0

    def resets_inside_messages(self, count=20):
        """Clients that send the start of a message, then its next part and a
        reset at once, while the server's read waits: the server must close
        every such connection (checked with --pid, by its descriptors)."""
        h2_start = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
        parts = [
            (b"GET /ping HTTP/1.1\r\n", b"host: 127.0.0.1\r\n"),
            (b"POST /start HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
             b"content-length: 100\r\n\r\n", b"{\"path\": "),
            (h2_start, b"\x00\x00\x14\x01\x05\x00\x00\x00\x01\x82\x86"),  # a HEADERS frame cut short
        ]
        before = self.fd_count()
        for i in range(count):
            first, rest = parts[i % len(parts)]
            s = connect(self.port)
            s.sendall(first)
            time.sleep(0.05)  # the server has read it and waits for more
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.sendall(rest)
            s.close()
        if self.pid is None:
            return f"{count} connections (descriptors not counted without --pid)"
        deadline = time.monotonic() + 5
        while self.fd_count() > before and time.monotonic() < deadline:
            time.sleep(0.05)
        held = self.fd_count() - before
        if held > 0:
            raise RuntimeError(f"{held} of {count} reset connections still held by the server")
        return f"{count} connections, none held"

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
        # As many open at once as the server allows (it announces 100), each
        # ended one replaced by the next, until `count` have been asked.
        in_flight = conn.remote_settings.max_concurrent_streams
        opened = 0

        def open_more():
            nonlocal opened
            while opened < count and opened - len(ended) < in_flight:
                conn.send_headers(1 + 2 * opened, headers, end_stream=True)
                opened += 1

        bodies, statuses, ended = {}, {}, set()
        open_more()
        s.sendall(conn.data_to_send())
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
            open_more()
            s.sendall(conn.data_to_send())
        s.close()
        good = sum(1 for i in ended if statuses.get(i) == "200" and bodies.get(i) == self.digest)
        if good != count:
            raise RuntimeError(f"{good} of {count} streams answered with the digest")
        return f"{good} streams answered, at most {in_flight} open at once"

    # Attacks any local client can make: each must cost the server neither its
    # memory nor its starts nor its stops. The figures go to self.figures.

    def endless_body(self):
        """POST /start with a 1 GiB chunked body, sent while the reply is awaited."""
        before = peak = self.rss_kib()
        block = (b"4000\r\n" + b"x" * 16384 + b"\r\n") * 64  # 1 MiB in 16 KiB chunks
        sent = [0]

        def send(sock):
            try:
                for _ in range(1024):
                    sock.sendall(block)
                    sent[0] += len(block)
                sock.sendall(b"0\r\n\r\n")
            except OSError:
                pass  # the server has closed: it reads no more

        with connect(self.port) as s:
            s.sendall(b"POST /start HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
                      b"transfer-encoding: chunked\r\n\r\n")
            began = time.monotonic()
            sender = threading.Thread(target=send, args=(s,), daemon=True)
            sender.start()
            while not select.select([s], [], [], 0.05)[0]:
                peak = max(peak, self.rss_kib())
                if time.monotonic() - began > TIMEOUT:
                    raise RuntimeError(f"no reply within {TIMEOUT:.0f} s; RSS {before} -> {peak} kB, "
                                       f"{sent[0] >> 20} MiB sent")
            status, _, body = read_reply(s)
            answered = time.monotonic() - began
            sender.join(TIMEOUT)
            peak = max(peak, self.rss_kib())
        figure = (f"1 GiB start body: {status} after {answered:.2f} s; the client sent {sent[0] >> 20} MiB "
                  f"before the close; server RSS {before} kB before, peak {peak} kB")
        self.figures.append("attack " + figure)
        if (status, body) != (400, BODY_LIMIT_REPLY):
            raise RuntimeError(f"answered {status} {body[:100]!r}")
        return figure

    def huge_file(self):
        """A start of a 1 TiB sparse file, then the time until a start of the
        program gets through."""
        huge = self.sparse_file("huge.bin")
        with connect(self.port) as s:
            began = time.monotonic()
            s.sendall(start_bytes(huge, ""))
            try:
                status, _, next_body = start(self.port, self.demo, "wait")
                next_start = f"{time.monotonic() - began:.3f} s"
            except OSError as e:
                status, next_body, next_start = None, b"", f"none within {TIMEOUT:.0f} s ({type(e).__name__})"
            try:
                _, _, body = read_reply(s)
                refused = f"{time.monotonic() - began:.3f} s"
            except OSError as e:
                body, refused = b"", f"no reply within {TIMEOUT:.0f} s ({type(e).__name__})"
        self.stop()
        figure = f"1 TiB sparse file: refused after {refused}; next successful start after {next_start}"
        self.figures.append("attack " + figure)
        if body != self.refusal(b"") or (status, next_body) != (200, b""):
            raise RuntimeError(f"refusal {body[:80]!r}, then the start answered {status} {next_body[:80]!r}")
        return figure

    def stop_behind_starts(self, huge, count=20):
        """POST /stop sent while `count` starts are queued: of the program (each
        launching it), or of 1 TiB sparse files."""
        def fault():
            path = self.sparse_file("queued.bin") if huge else self.demo
            starts = []
            try:
                for _ in range(count):
                    s = connect(self.port)
                    s.sendall(start_bytes(path, "wait"))
                    starts.append(s)
                if huge:
                    time.sleep(0.5)  # every start taken in and at its file (those of the program would be done)
                began = time.monotonic()
                try:
                    self.stop()
                    took = f"{time.monotonic() - began:.3f} s"
                    stopped = True
                except OSError as e:
                    took, stopped = f"no reply within {TIMEOUT:.0f} s ({type(e).__name__})", False
                waiting = sum(1 for s in starts if not select.select([s], [], [], 0)[0])
                what = "1 TiB sparse files" if huge else "the program"
                figure = f"stop behind {count} starts of {what}: answered after {took}, {waiting} starts still waiting"
                self.figures.append("attack " + figure)
                if not stopped:
                    raise RuntimeError(figure)
                expected = self.refusal(b"") if huge else b""
                for s in starts:
                    status, _, body = read_reply(s)
                    if (status, body) != (200, expected):
                        raise RuntimeError(f"a queued start answered {status} {body[:80]!r}")
                return figure
            finally:
                for s in starts:
                    s.close()
                self.stop()
        return fault



def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("demo")
    p.add_argument("digest")
    p.add_argument("--pid", type=int, help="the server's pid, for its resident set")
    p.add_argument("--only", help="run only these attacks, comma-separated: " + ",".join(ATTACKS))
    args = p.parse_args()
    only = set(args.only.split(",")) if args.only else None
    if only and not only <= set(ATTACKS):
        p.error(f"--only: attacks are {', '.join(ATTACKS)}")
    f = Faults(args.port, args.demo, args.digest, args.pid)
    try:
        if only is None:
            f.run("child crashes", f.child("line:about to crash;crash"))
            f.run("child exits on its own", f.child("line:leaving;exit:3"))
            f.run("child writes 10 MB, no LF", f.flood)
            f.run("child never reads stdin", f.child("wait"))
            f.run("client resets mid-body", f.reset_mid_body)
            f.run("HTTP/2 client resets mid-body", f.reset_mid_body_http2)
            f.run("resets inside messages", f.resets_inside_messages)
            f.run("head one byte at a time", f.head_byte_by_byte)
            f.run("1000 HTTP/2 streams on one connection", f.many_streams)
        attacks = {
            "body": ("start with a 1 GiB body", f.endless_body),
            "huge-file": ("start of a 1 TiB sparse file", f.huge_file),
            "stop-program": ("stop behind 20 program starts", f.stop_behind_starts(False)),
            "stop-huge-file": ("stop behind 20 huge-file starts", f.stop_behind_starts(True)),
        }
        for key in ATTACKS:
            if only is None or key in only:
                f.run(*attacks[key])
        f.run("stop after the faults", f.stop)
    finally:
        shutil.rmtree(f.scratch, ignore_errors=True)
    for line in f.figures:
        print(line)
    print(f"faults: {f.failed} failed")
    sys.exit(1 if f.failed else 0)


if __name__ == "__main__":
    main()
