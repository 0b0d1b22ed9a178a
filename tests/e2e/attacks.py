#!/usr/bin/python3
"""Attacks on the service's availability that any local client can make, each
run for a few seconds while an honest client keeps asking GET /ping, with what
they cost the service: its resident set, its descriptors, and the honest
client's failures and latency.

Every attacker runs in processes of its own (so that it competes with the
honest client for the service, not for this interpreter's lock) and replaces
every connection the service closes, as a real one would. The honest client
asks GET /ping every 50 ms on a new HTTP/1.1 connection and every 50 ms on one
HTTP/2 connection it opened before the attack; a request that gets no right
reply within HONEST_TIMEOUT_S fails. While the attack runs, the service's
resident set is sampled; past RSS_BOUND_MIB above its start the attack is
ended at once (it has fallen, and the machine is spared the rest).

Used by test_attacks.py and by scripts/load.sh:
    attacks.py PORT --pid SERVER_PID --digest DIGEST --demo DEMO_PATH [--seconds N] [--only NAME,...]
prints one line of figures per attack and exits non-zero when one falls;
with PORT 0 it prints the attacks' names.
"""
import argparse
import contextlib
import json
import multiprocessing
import os
import pathlib
import selectors
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from http_client import Endpoint, H2Client, Http1Stream, h2_status, http1, request_bytes  # noqa: E402
from raw_h2 import RawH2  # noqa: E402
from service_harness import fd_count, rss_kib  # noqa: E402

HONEST_INTERVAL_S = 0.05
HONEST_TIMEOUT_S = 5.0
RSS_BOUND_MIB = 256
FD_SETTLE_S = 5.0
# An HTTP/2 start that holds no place is refused (the client may send it
# again); one must get through within this while the attack holds its places.
START_PLACE_WAIT_S = 30.0
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
frame = RawH2.frame
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PING, WINDOW_UPDATE, CONTINUATION = 0, 1, 2, 3, 4, 6, 8, 9
END_STREAM, END_HEADERS = 0x1, 0x4
SETTINGS_INITIAL_WINDOW_SIZE = 0x4
NOBODY = 65534


# ---------------------------------------------------------------------------
# Header blocks built from HPACK's static table alone, so that one block can be
# sent on any stream of any connection.

def hpack_int(value, prefix_bits, flags=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([flags | value])
    out, value = [flags | limit], value - limit
    while value >= 128:
        out.append(value & 127 | 128)
        value >>= 7
    return bytes(out + [value])


def literal(index, value):
    """A field whose name is static entry `index`, not added to the table."""
    return hpack_int(index, 4) + hpack_int(len(value), 7) + value


def request_block(method, path):
    method_field = b"\x83" if method == "POST" else b"\x82"  # :method POST / GET
    block = method_field + b"\x86" + literal(4, path.encode()) + literal(1, b"127.0.0.1")  # :scheme http, :path, :authority
    if method == "POST":
        block += literal(31, b"application/json")  # content-type
    return block


def settings(*pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def opening(*pairs):
    return PREFACE + settings(*pairs)


def repeat(block, times):
    """An endless supply of `block` repeated `times` times."""
    chunk = block * times
    while True:
        yield chunk


def streams(make, per_chunk=64, first=1):
    """Endless frames for streams first, first + 2, ...: make(stream id) -> bytes."""
    sid = first
    while True:
        chunk = b"".join(make(sid + 2 * i) for i in range(per_chunk))
        sid += 2 * per_chunk
        yield chunk


def held_streams(path, per_chunk=64):
    block = request_block("GET", path)
    return lambda: streams(lambda sid: frame(HEADERS, END_STREAM | END_HEADERS, sid, block), per_chunk)


def header_bomb():
    """Header list bombs: one 4,000-byte field put in the dynamic table, then on
    stream after stream a header block of 4,000 one-byte references to it (16 MB
    of header list from 4 KB sent), split over eight CONTINUATION frames."""
    name, value = b"x-bomb", b"a" * 4000
    insert = b"\x40" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value
    refs = b"\xbe" * 500
    sid = 1
    while True:
        chunk = []
        for _ in range(16):
            block = request_block("GET", "/ping") + (insert if sid == 1 else b"")
            chunk.append(frame(HEADERS, END_STREAM, sid, block) + frame(CONTINUATION, 0, sid, refs) * 7
                         + frame(CONTINUATION, END_HEADERS, sid, refs))
            sid += 2
        yield b"".join(chunk)


def empty_data():
    yield frame(HEADERS, END_HEADERS, 1, request_block("POST", "/start"))
    yield from repeat(frame(DATA, 0, 1), 4096)


def rapid_reset():
    block = request_block("GET", "/ping")
    return streams(lambda sid: frame(HEADERS, END_STREAM | END_HEADERS, sid, block)
                   + frame(RST_STREAM, 0, sid, struct.pack(">I", 0x8)), 256)


def priority_flood():
    return streams(lambda sid: frame(PRIORITY, 0, sid, struct.pack(">IB", 0, 15)), 1024)


def unsent_start_bodies(count):
    def frames():
        block = request_block("POST", "/start")
        yield b"".join(frame(HEADERS, END_HEADERS, 1 + 2 * i, block) for i in range(count))
    return frames


# ---------------------------------------------------------------------------
# The attackers, each run in processes of their own until `stop` is set.

class Tally:
    """What the attacker processes did, shared with the measuring process."""

    def __init__(self, context):
        self.connections = context.Value("q", 0)
        self.refused = context.Value("q", 0)
        self.sent = context.Value("q", 0)

    def add(self, field, n=1):
        value = getattr(self, field)
        with value.get_lock():
            value.value += n


def _connect(port, tally):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=1)
    except OSError:
        tally.add("refused")
        return None
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.setblocking(False)
    tally.add("connections")
    return s



def _top_up(held, count, port, stop, tally):
    """Yields new connections until `held` (which the caller adds each to)
    holds `count`, the attack stops, or a connect fails (then after a pause)."""
    while len(held) < count and not stop.is_set():
        s = _connect(port, tally)
        if s is None:
            stop.wait(0.01)
            return
        yield s

def hold_connections(port, stop, tally, count, slow_head):
    """`count` connections that send nothing (idle), or a request head one byte
    a second (slowloris); each one the service closes is opened again."""
    selector = selectors.DefaultSelector()
    held = set()
    tick = time.monotonic()
    while not stop.is_set():
        while len(held) < count and not stop.is_set():
            s = _connect(port, tally)
            if s is None:
                break
            if slow_head:
                with contextlib.suppress(OSError):
                    s.send(b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ")
            held.add(s)
            selector.register(s, selectors.EVENT_READ)
        closed = set()
        for key, _ in selector.select(0.2):
            try:
                if key.fileobj.recv(65536):
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            closed.add(key.fileobj)
        if slow_head and time.monotonic() >= tick:
            tick += 1.0
            for s in held - closed:
                try:
                    s.send(b"a")
                    tally.add("sent")
                except BlockingIOError:
                    pass
                except OSError:
                    closed.add(s)
        for s in closed:
            selector.unregister(s)
            held.discard(s)
            s.close()


def flood(port, stop, tally, count, start, frames):
    """`count` connections that write `start` and then what the iterator
    `frames()` yields, never reading; a connection whose iterator ends just
    stays open, and one the service closes is opened again."""
    selector = selectors.DefaultSelector()
    state = {}  # socket -> [pending bytes, iterator or None once it has ended]

    def drop(s):
        selector.unregister(s)
        del state[s]
        s.close()

    while not stop.is_set():
        for s in _top_up(state, count, port, stop, tally):
            state[s] = [start, frames()]
            selector.register(s, selectors.EVENT_WRITE)
        for key, _ in selector.select(0.2):
            s = key.fileobj
            entry = state[s]
            if not entry[0] and entry[1] is None:
                continue  # waits: looked at below
            if not entry[0]:
                entry[0] = next(entry[1], b"")
                if not entry[0]:
                    entry[1] = None
            try:
                n = s.send(entry[0]) if entry[0] else 0
            except BlockingIOError:
                continue
            except OSError:
                drop(s)
                continue
            tally.add("sent", n)
            entry[0] = entry[0][n:]
            if not entry[0] and entry[1] is None:
                selector.modify(s, selectors.EVENT_READ)  # only to see it closed
        # Connections that only wait: see whether the service has closed them.
        for s, entry in list(state.items()):
            if entry[1] is None and not entry[0]:
                try:
                    if s.recv(65536) == b"":
                        raise ConnectionResetError
                except BlockingIOError:
                    continue
                except OSError:
                    drop(s)


class Attack:
    """One row of the table: `native` is (connections per process, processes);
    `wine` the same under Wine, where it differs."""

    def __init__(self, name, title, run, native, wine=None, logs=False, writing=False, start_places=False,
                 needs_demo=False, as_nobody=False, start_within=None, tsan_skip=None):
        self.name, self.title, self.run = name, title, run
        self.needs_demo = needs_demo  # run() passes the pinned program's path after the count
        self.as_nobody = as_nobody  # the attacker runs as the user nobody (needs root), the honest client as itself
        self.start_within = start_within  # an honest start must be answered this soon, in seconds
        # Why the row does not run under ThreadSanitizer, where it does not.
        self.tsan_skip = tsan_skip
        self.native, self.wine = native, wine or native
        self.logs = logs or writing  # needs a log buffer full of long lines
        self.writing = writing  # the managed program goes on writing them while the attack runs
        self.start_places = start_places  # the honest client also starts over HTTP/2

    def __repr__(self):
        return self.name


def _flood(start, frames):
    return lambda port, stop, tally, count: flood(port, stop, tally, count, start, frames)


_PIPELINE = request_bytes("GET", "/logs")

ATTACKS = [
    Attack("idle", "idle connections held open", lambda p, s, t, n: hold_connections(p, s, t, n, False),
           (1500, 2), (500, 1)),
    Attack("slowloris", "request heads sent one byte a second", lambda p, s, t, n: hold_connections(p, s, t, n, True),
           (1000, 2), (250, 1)),
    Attack("h1-pipeline-logs", "HTTP/1 GET /logs pipelined, never read",
           _flood(b"", lambda: repeat(_PIPELINE, 1000)), (2, 4), logs=True),
    Attack("h2-held-logs", "HTTP/2 streams of GET /logs held open, never read",
           _flood(opening(), held_streams("/logs")), (2, 2), logs=True),
    Attack("h2-held-logs-writing", "HTTP/2 streams of GET /logs held open, never read, while the program writes",
           _flood(opening(), held_streams("/logs")), (2, 2), writing=True),
    Attack("h2-held-ping", "HTTP/2 streams of GET /ping held open, never read",
           _flood(opening(), held_streams("/ping")), (2, 2)),
    Attack("h2-window-0", "HTTP/2 initial window 0, GET /logs streams",
           _flood(opening((SETTINGS_INITIAL_WINDOW_SIZE, 0)), held_streams("/logs")), (2, 2), logs=True),
    Attack("h2-header-bomb", "HTTP/2 header list bomb in endless CONTINUATION frames",
           _flood(opening(), header_bomb), (2, 2)),
    Attack("h2-ping-flood", "HTTP/2 PING flood, never read",
           _flood(opening(), lambda: repeat(frame(PING, 0, 0, b"12345678"), 4096)), (2, 2)),
    Attack("h2-settings-flood", "HTTP/2 SETTINGS flood, never read",
           _flood(opening(), lambda: repeat(settings((SETTINGS_INITIAL_WINDOW_SIZE, 65535)), 4096)), (2, 2)),
    Attack("h2-empty-data", "HTTP/2 empty DATA frames on a start stream",
           _flood(opening(), empty_data), (2, 2)),
    Attack("h2-window-update-flood", "HTTP/2 WINDOW_UPDATE flood",
           _flood(opening(), lambda: repeat(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1)), 4096)), (2, 2)),
    Attack("h2-rapid-reset", "HTTP/2 rapid reset (HEADERS then RST_STREAM)",
           _flood(opening(), rapid_reset), (2, 2)),
    Attack("h2-priority-flood", "HTTP/2 PRIORITY flood",
           _flood(opening(), priority_flood), (2, 2)),
    Attack("h2-unsent-start-bodies", "HTTP/2 start streams that never send their body (32 connections x 8)",
           _flood(opening(), unsent_start_bodies(8)), (32, 1), start_places=True),
]


# Chunked framing that never ends: the service must keep no more of it than its
# framing limits, whatever the route does with the body.
def endless_chunked(head, framing):
    def frames():
        yield head + framing
        yield from repeat(b"a", 65536)
    return frames


_CHUNKED_START = (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")
_CHUNKED_PING = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"

ATTACKS += [
    Attack("h1-chunk-line", "HTTP/1 POST /start with a chunk-size line that never ends",
           _flood(b"", endless_chunked(_CHUNKED_START, b"1;")), (2, 2)),
    Attack("h1-chunk-line-ping", "HTTP/1 GET /ping with a chunk-size line that never ends",
           _flood(b"", endless_chunked(_CHUNKED_PING, b"1;")), (2, 2)),
    Attack("h1-endless-trailer", "HTTP/1 GET /ping with a trailer section that never ends",
           _flood(b"", endless_chunked(_CHUNKED_PING, b"0\r\nx-t: ")), (2, 2)),
    Attack("h2-hpack-references", "HTTP/2 requests of 17 one-byte references to a 4,000-byte table entry",
           _flood(opening(), lambda: hpack_references(17)), (2, 2)),
]


def hpack_references(count):
    """One 4,000-byte field put in the dynamic table, then on stream after
    stream a request of `count` one-byte references to it (68 KB to check from
    47 bytes sent, within the header list size)."""
    name, value = b"x-bomb", b"a" * 4000
    insert = b"\x40" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value
    block = request_block("GET", "/ping") + b"\xbe" * count
    yield frame(HEADERS, END_STREAM | END_HEADERS, 1, request_block("GET", "/ping") + insert)
    yield from streams(lambda sid: frame(HEADERS, END_STREAM | END_HEADERS, sid, block), first=3)


# ---------------------------------------------------------------------------
# Attacks at the connection cap (natively the tests' 1,024 descriptors make a
# cap of 960; scripts/load.sh runs them at full size): every connection in a
# state that once had no time limit and could not be evicted, a slow reader on
# every connection, starts pipelined on every connection, and one user's
# connections, kept busy, against another user's. The attacker is another
# user (nobody): a flood from the honest client's own user at thousands of
# connections a second leaves a newcomer of that user the time of one cap's
# worth of arrivals, as before.

def once(*frames):
    """Sends `frames` once, then holds the connection open."""
    data = b"".join(frames)
    return lambda: iter([data])


def slow_readers(port, stop, tally, count, request, rate):
    """`count` connections that each send `request` once, then read `rate`
    bytes a second of the reply; each one the service closes is opened again."""
    held = set()
    while not stop.is_set():
        for s in _top_up(held, count, port, stop, tally):
            with contextlib.suppress(OSError):
                s.send(request)
            held.add(s)
        stop.wait(0.25)
        for s in list(held):
            try:
                if s.recv(max(1, rate // 4)) == b"":
                    raise ConnectionResetError
            except BlockingIOError:
                continue
            except OSError:
                held.discard(s)
                s.close()


def pingers(port, stop, tally, count):
    """`count` connections that each ask GET /ping once a second and read the
    reply: connections that keep making progress."""
    held, ping = set(), request_bytes("GET", "/ping")
    while not stop.is_set():
        for s in _top_up(held, count, port, stop, tally):
            held.add(s)
        for s in list(held):
            try:
                with contextlib.suppress(BlockingIOError):
                    while s.recv(65536):
                        pass
                    raise ConnectionResetError  # an empty read: closed
                s.send(ping)
            except OSError:
                held.discard(s)
                s.close()
        stop.wait(1.0)


def pipelined_starts(port, stop, tally, count, demo):
    """Starts of the pinned program pipelined on every connection, never read."""
    body = json.dumps({"path": str(demo), "arg": ""}).encode()
    one = request_bytes("POST", "/start", [("Content-Type", "application/json")], body)
    flood(port, stop, tally, count, b"", lambda: repeat(one, 16))


_GET_PING_OPEN = frame(HEADERS, END_HEADERS, 1, request_block("GET", "/ping"))  # no END_STREAM
_GET_PING_UNENDED_BLOCK = frame(HEADERS, END_STREAM, 1, request_block("GET", "/ping"))  # no END_HEADERS
_GET_LOGS = frame(HEADERS, END_STREAM | END_HEADERS, 1, request_block("GET", "/logs"))

ATTACKS += [
    Attack("h2-held-stream-cap", "HTTP/2 one GET stream never ended, on every connection of the cap",
           _flood(opening(), once(_GET_PING_OPEN)), (520, 2), (260, 2), as_nobody=True),
    Attack("h2-header-block-cap", "HTTP/2 one header block never ended, on every connection of the cap",
           _flood(opening(), once(_GET_PING_UNENDED_BLOCK)), (520, 2), (260, 2), as_nobody=True),
    Attack("h2-window-0-cap", "HTTP/2 a GET /logs reply held at window 0, on every connection of the cap",
           _flood(opening((SETTINGS_INITIAL_WINDOW_SIZE, 0)), once(_GET_LOGS)), (520, 2), (260, 2), logs=True,
           as_nobody=True),
    Attack("h1-slow-reader-cap", "HTTP/1 GET /logs read at 8 KiB/s, on every connection of the cap",
           lambda p, s, t, n: slow_readers(p, s, t, n, _PIPELINE, 8192), (520, 2), (260, 2), logs=True,
           as_nobody=True,
           tsan_skip="every slow reader keeps the service copying all along, which ThreadSanitizer makes a CPU "
                     "flood of its own (honest pings timed out at 5 s on a busy machine); the row runs on the "
                     "plain and ASan builds and at full size in scripts/load.sh"),
    Attack("h1-start-queue-cap", "HTTP/1 starts of the pinned program pipelined on every connection of the cap",
           pipelined_starts, (520, 2), (260, 2), start_places=True, needs_demo=True, as_nobody=True,
           start_within=1.0),
    Attack("user-share", "one user's connections, each pinging once a second, twice the cap, against another user",
           pingers, (1000, 2), (300, 2), as_nobody=True),
]
BY_NAME = {a.name: a for a in ATTACKS}


# ---------------------------------------------------------------------------
# The honest client and the measurement

class Honest:
    """GET /ping every HONEST_INTERVAL_S on a new HTTP/1.1 connection, and on
    one HTTP/2 connection opened now; with `starts`, also POST /start over
    HTTP/2 until one is answered (a start refused for want of a place may be
    sent again). Collects latencies and failures."""

    def __init__(self, server, digest, starts=False):
        self.server, self.digest = server, digest.encode()
        self.latencies, self.failures = [], []
        self.start_answered = None  # seconds after the attack began
        self.start_took = None  # how long the answered start took
        self.start_refusals = 0
        self.done = threading.Event()
        self.h2 = self._h2()
        self.threads = [threading.Thread(target=self._http1, daemon=True),
                        threading.Thread(target=self._http2, daemon=True)]
        if starts:
            self.threads.append(threading.Thread(target=self._starts, daemon=True))

    def _h2(self):
        client = H2Client(self.server)
        client.sock.settimeout(HONEST_TIMEOUT_S)
        return client

    def begin(self):
        self.began = time.monotonic()
        for t in self.threads:
            t.start()

    def end(self):
        self.done.set()
        for t in self.threads:
            t.join(HONEST_TIMEOUT_S * 3)
        self.h2.close()

    def _record(self, kind, ask):
        began = time.monotonic()
        try:
            status, body = ask()
            ok = (status, body) == (200, self.digest)
            detail = f"{status} {body[:80]!r}"
        except Exception as e:  # any failure of the request counts
            ok, detail = False, f"{type(e).__name__}: {e}"
        took = time.monotonic() - began
        if ok:
            self.latencies.append(took)
        else:
            self.failures.append(f"{kind} after {took:.2f} s: {detail}")
        return ok

    def _http1(self):
        def ask():
            with socket.create_connection((self.server.host, self.server.port), timeout=HONEST_TIMEOUT_S) as s:
                s.sendall(request_bytes("GET", "/ping"))
                reply = Http1Stream(s).read_reply()
                return reply.status, reply.body
        while not self.done.wait(HONEST_INTERVAL_S):
            self._record("HTTP/1.1 ping", ask)

    def _http2(self):
        def ask():
            reply = self.h2.get("GET", "/ping")
            return h2_status(reply), reply["body"]
        while not self.done.wait(HONEST_INTERVAL_S):
            if not self._record("HTTP/2 ping", ask):
                self.h2.close()
                with contextlib.suppress(OSError):
                    self.h2 = self._h2()

    def _starts(self):
        body = json.dumps({"path": "/nonexistent/orvane-attack", "arg": ""}).encode()
        import h2.events
        while self.start_answered is None and not self.done.wait(0.5):
            try:
                client = H2Client(self.server)
                client.sock.settimeout(HONEST_TIMEOUT_S)
                try:
                    asked = time.monotonic()
                    sid = client.request("POST", "/start", [("content-type", "application/json")], body)
                    while not client.replies[sid]["ended"]:
                        client.pump()
                        if any(isinstance(e, h2.events.StreamReset) and e.stream_id == sid for e in client.events):
                            break
                    if client.replies[sid]["ended"] and h2_status(client.replies[sid]) == 200:
                        self.start_answered = time.monotonic() - self.began
                        self.start_took = time.monotonic() - asked
                    else:
                        self.start_refusals += 1
                finally:
                    client.close()
            except Exception as e:
                self.failures.append(f"HTTP/2 start: {type(e).__name__}: {e}")


class Outcome:
    def __init__(self, attack, seconds, rss_bound_mib=RSS_BOUND_MIB):
        self.attack, self.seconds = attack, seconds
        self.rss_bound_mib = rss_bound_mib
        self.rss_start = self.rss_peak = self.fd_start = self.fd_peak = self.fd_after = 0
        self.fd_settle_s = None
        self.aborted = False
        self.answers_after = None
        self.honest = None
        self.tally = None

    def p99_ms(self):
        lat = sorted(self.honest.latencies)
        return 1000 * lat[min(len(lat) - 1, int(len(lat) * 0.99))] if lat else float("nan")

    def problems(self):
        """What makes the attack count as fallen, as text; empty when it held."""
        found = []
        if self.honest.failures:
            found.append(f"{len(self.honest.failures)} honest requests failed, e.g. {self.honest.failures[:3]}")
        if self.rss_peak - self.rss_start > self.rss_bound_mib * 1024:
            found.append(f"resident set {self.rss_start >> 10} -> {self.rss_peak >> 10} MiB"
                         + (" (attack ended early)" if self.aborted else ""))
        if self.fd_settle_s is None:
            found.append(f"descriptors {self.fd_start} before, {self.fd_after} {FD_SETTLE_S:.0f} s after")
        if not self.answers_after:
            found.append("no answer to GET /ping after the attack")
        if self.attack.start_places and self.honest.start_answered is None:
            found.append(f"no honest HTTP/2 start answered within {START_PLACE_WAIT_S:.0f} s "
                         f"({self.honest.start_refusals} refused)")
        if self.attack.start_within is not None and (self.honest.start_took or 1e9) > self.attack.start_within:
            took = "none" if self.honest.start_took is None else f"{self.honest.start_took:.2f} s"
            found.append(f"the honest start took {took}, over {self.attack.start_within:.0f} s")
        return found

    def line(self):
        h = self.honest
        total = len(h.latencies) + len(h.failures)
        maximum = 1000 * max(h.latencies) if h.latencies else float("nan")
        start = ""
        if self.attack.start_places:
            start = (f"; honest HTTP/2 start answered after {h.start_answered:.1f} s" if h.start_answered is not None
                     else "; no honest HTTP/2 start answered") + f" ({h.start_refusals} refused before)"
        settle = f"back in {self.fd_settle_s:.1f} s" if self.fd_settle_s is not None else f"{self.fd_after} after"
        return (f"attack {self.attack.name:<24} {self.seconds:.0f} s: honest p99 {self.p99_ms():.0f} ms, "
                f"max {maximum:.0f} ms, {len(h.failures)} of {total} failed; "
                f"RSS {self.rss_start / 1024:.0f} -> {self.rss_peak / 1024:.0f} MiB; "
                f"fds {self.fd_start} -> {self.fd_peak}, {settle}; "
                f"attacker {self.tally.connections.value} connections, {self.tally.refused.value} failed to connect, "
                f"{self.tally.sent.value >> 20} MiB sent{start}; {'held' if not self.problems() else 'FELL'}")


def fill_logs(server, demo):
    """Starts the demo writing 100 lines of 65,000 bytes, the log buffer's
    whole worth, then a line of its own, and waits until GET /logs ends with
    that line: the buffer is full and no longer changing when the attack
    begins (a buffer left full by an earlier row must not pass for this one)."""
    from http_client import start
    marker = f"filled {time.monotonic_ns()}"
    assert start(server, demo, f"lines:100:65000;line:{marker};wait") == ""
    deadline = time.monotonic() + 60
    while not http1(server, "GET", "/logs").body.rstrip(b"\n").endswith(marker.encode()):
        assert time.monotonic() < deadline, "the log buffer did not fill within 60 s"
        time.sleep(0.1)


def keep_writing(server, demo):
    """Starts the demo writing lines of 65,000 bytes, ten every 10 ms, for ten
    seconds or more: every GET /logs taken meanwhile sees a text of its own."""
    from http_client import start
    assert start(server, demo, ";".join(["lines:10:65000;sleep:10"] * 1000)) == ""


def settled_fd_count(pid, most_s=5.0):
    """The descriptor count once connections that just ended have been closed:
    the first count that has not changed for 0.5 s."""
    last, since, began = fd_count(pid), time.monotonic(), time.monotonic()
    while time.monotonic() - since < 0.5 and time.monotonic() - began < most_s:
        time.sleep(0.05)
        now = fd_count(pid)
        if now != last:
            last, since = now, time.monotonic()
    return last


def run(server, attack, pid, digest, demo=None, seconds=5.0, wine=False, fd_pid=None, scale=1.0,
        rss_bound_mib=RSS_BOUND_MIB):
    """Runs `attack` for `seconds` against the service `pid` listening at
    `server` while the honest client asks; returns the Outcome. `fd_pid`: the
    process whose descriptors are counted, if not the service's own."""
    fd_pid = fd_pid or pid
    out = Outcome(attack, seconds, rss_bound_mib)
    per_process, processes = attack.wine if wine else attack.native
    per_process = int(per_process * scale)  # scripts/load.sh runs the rows at the cap at the full cap's size
    if attack.logs:
        fill_logs(server, demo)
    if attack.writing:
        keep_writing(server, demo)
    context = multiprocessing.get_context("fork")
    stop = context.Event()
    out.tally = Tally(context)
    honest = out.honest = Honest(server, digest, attack.start_places)
    if attack.start_places:
        # The honest start runs on the start pool, whose thread is made on
        # demand and kept 10 s (under Wine each thread also holds descriptors
        # of the wineserver's): one refused start first, so that the counts
        # before and after both see that thread.
        from http_client import start
        start(server, "/nonexistent/orvane-attack")
    out.rss_start = out.rss_peak = rss_kib(pid)
    out.fd_start = out.fd_peak = settled_fd_count(fd_pid)
    args = (server.port, stop, out.tally, per_process) + ((demo,) if attack.needs_demo else ())
    attackers = [context.Process(target=_as_attacker, args=(attack,) + args, daemon=True) for _ in range(processes)]
    try:
        for p in attackers:
            p.start()
        honest.begin()
        began = time.monotonic()
        limit = seconds if not attack.start_places else START_PLACE_WAIT_S
        while time.monotonic() - began < limit:
            if attack.start_places and honest.start_answered is not None and time.monotonic() - began >= seconds:
                break
            with contextlib.suppress(OSError, StopIteration):
                out.rss_peak = max(out.rss_peak, rss_kib(pid))
                out.fd_peak = max(out.fd_peak, fd_count(fd_pid))
            if out.rss_peak - out.rss_start > rss_bound_mib * 1024:
                out.aborted = True
                break
            time.sleep(0.02)
        out.seconds = time.monotonic() - began
        honest.end()
    finally:
        stop.set()
        for p in attackers:
            p.join(10)
            if p.is_alive():
                p.kill()
                p.join()
    ended = time.monotonic()
    while True:
        with contextlib.suppress(OSError):
            out.fd_after = fd_count(fd_pid)
        if out.fd_after <= out.fd_start:
            out.fd_settle_s = time.monotonic() - ended
            break
        if time.monotonic() - ended > FD_SETTLE_S or out.aborted:
            break
        time.sleep(0.05)
    try:
        with server.connect(timeout=HONEST_TIMEOUT_S) as s:
            s.sendall(request_bytes("GET", "/ping"))
            reply = Http1Stream(s).read_reply()
        out.answers_after = (reply.status, reply.body) == (200, digest.encode())
    except OSError:
        out.answers_after = False
    if attack.logs:
        with contextlib.suppress(OSError):
            http1(server, "POST", "/stop")
    return out


def _as_attacker(attack, *args):
    if attack.as_nobody:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    attack.run(*args)


def raise_own_descriptor_limit():
    """The attackers hold thousands of connections: this process's soft limit goes to its hard one."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("--pid", type=int, help="the server's pid")
    p.add_argument("--digest")
    p.add_argument("--demo", help="the demo program, which fills the log buffer")
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("--only", help="comma-separated: " + ",".join(BY_NAME))
    p.add_argument("--scale", type=float, default=1.0, help="connections per attacker process, times this")
    args = p.parse_args()
    if args.port == 0:  # the attacks' names, one a line
        print("\n".join(BY_NAME))
        return
    chosen = [BY_NAME[n] for n in args.only.split(",")] if args.only else ATTACKS
    raise_own_descriptor_limit()
    server = Endpoint(args.port)
    fell = 0
    for attack in chosen:
        out = run(server, attack, args.pid, args.digest, args.demo, args.seconds, scale=args.scale)
        print(f"# {attack.title}\n{out.line()}", flush=True)
        for problem in out.problems():
            print("  " + problem, flush=True)
        fell += bool(out.problems())
    print(f"attacks: {len(chosen) - fell} held, {fell} fell")
    sys.exit(1 if fell else 0)


if __name__ == "__main__":
    main()
