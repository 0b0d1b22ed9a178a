#!/usr/bin/python3
"""Responsiveness and memory bounds of the control server.

1. GET /ping latency (p50, p99) over HTTP/1.1 and HTTP/2, one request at a time
   on one keep-alive connection, first with nothing else going on, then while
   (I/O workers + 1) clients each keep a POST /start hashing a 1 GiB file (page
   cache warm; the file is not the allowed program, so every start is refused
   after its full hash, and the client sends the next one at once).
2. The resident set of the server while a child writes 1 GiB to its standard
   error with no line feed, against the log buffer's stated worst case.

The server is control_server_probe with its default worker count (one per
logical processor), not pinned: the starts and the pings share the machine's
processors as they would in service. The section is written into
bench/results/latest.md between its markers (the peer benchmark's tables are
left as they are) and printed.

  bench/responsiveness.py --build build/release [--windows-build build/windows]
                          [--duration 5] [--reps 3]
"""

import argparse
import datetime
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (helpers: requests, readiness, RSS, the big file)

import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402

HERE = bench.HERE
ROOT = bench.ROOT
GIB = 1 << 30
BEGIN = "<!-- responsiveness: written by bench/responsiveness.py -->"
END = "<!-- end of responsiveness -->"
# The log buffer's worst case as the README states it: 100 entries of at most
# 65,536 bytes and a line feed.
LOG_BOUND_BYTES = 100 * 65537


def log(*parts):
    print("responsiveness:", *parts, file=sys.stderr, flush=True)


def percentile(values, p):
    values = sorted(values)
    if not values:
        return None
    k = min(len(values) - 1, max(0, int(round(p / 100 * (len(values) - 1)))))
    return values[k]


# ---------------------------------------------------------------- ping clients


def h1_latencies(port, seconds):
    """Sequential GET /ping on one keep-alive connection; latencies in ms."""
    request = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    out = []
    try:
        reply_length = None
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            t0 = time.perf_counter()
            s.sendall(request)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    raise ConnectionError("closed")
                data += chunk
                if reply_length is None and b"\r\n\r\n" in data:
                    head, _ = data.split(b"\r\n\r\n", 1)
                    length = int(head.lower().split(b"content-length: ")[1].split(b"\r\n")[0])
                    reply_length = len(head) + 4 + length
                if reply_length is not None and len(data) >= reply_length:
                    break
            out.append((time.perf_counter() - t0) * 1e3)
            if not data.startswith(b"HTTP/1.1 200"):
                raise RuntimeError(f"unexpected reply {data[:80]!r}")
    finally:
        s.close()
    return out


def h2_latencies(port, seconds):
    """Sequential GET /ping streams on one HTTP/2 connection; latencies in ms."""
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
    conn.initiate_connection()
    s.sendall(conn.data_to_send())
    headers = [(":method", "GET"), (":path", "/ping"), (":scheme", "http"), (":authority", "127.0.0.1")]
    out = []
    try:
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            t0 = time.perf_counter()
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, headers, end_stream=True)
            s.sendall(conn.data_to_send())
            done = False
            while not done:
                data = s.recv(65536)
                if not data:
                    raise ConnectionError("closed")
                for event in conn.receive_data(data):
                    if isinstance(event, h2.events.DataReceived):
                        conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    elif isinstance(event, h2.events.StreamEnded) and event.stream_id == sid:
                        done = True
                pending = conn.data_to_send()
                if pending:
                    s.sendall(pending)
            out.append((time.perf_counter() - t0) * 1e3)
    finally:
        s.close()
    return out


class Starters:
    """`count` clients, each sending POST /start on the big file again as soon
    as the previous one has been answered, until stopped."""

    def __init__(self, port, path, count):
        self.port, self.path, self.stop_flag = port, path, threading.Event()
        self.completed = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(count)]
        for t in self.threads:
            t.start()

    def run(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=600)
        try:
            while not self.stop_flag.is_set():
                status, _, body = bench.http_request(self.port, "POST", "/start",
                                                     json.dumps({"path": self.path, "arg": ""}).encode(),
                                                     {"Content-Type": "application/json"}, timeout=600, sock=s)
                if status != 200 or not body.startswith(b"The SHA256 hash"):
                    raise RuntimeError(f"unexpected start reply {status} {body[:100]!r}")
                with self.lock:
                    self.completed += 1
        finally:
            s.close()

    def stop(self):
        self.stop_flag.set()
        for t in self.threads:
            t.join(timeout=600)


# ---------------------------------------------------------------- servers


class Probe:
    def __init__(self, argv, ready_s, workdir, name):
        self.port = bench.free_port()
        self.out = open(os.path.join(workdir, f"{name}.out"), "ab")
        self.proc = subprocess.Popen(argv + [str(self.port)], stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True)
        bench.wait_ready(self.port, ready_s, self.proc)

    def status_kib(self, field):
        total = 0
        for pid in bench.process_tree(self.proc.pid):
            try:
                with open(f"/proc/{pid}/status") as f:
                    for line in f:
                        if line.startswith(field + ":"):
                            total += int(line.split()[1])
            except OSError:
                pass
        return total

    def stop(self):
        try:
            bench.http_request(self.port, "POST", "/stop", b"", timeout=60)
        except OSError:
            pass
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait(timeout=30)
        self.out.close()


def probe_argv(kind, args):
    if kind == "native":
        return [os.path.join(args.build, "tests", "control_server_probe")], 15.0
    exe = os.path.join(args.windows_build, "tests", "control_server_probe.exe")
    return [os.path.join(ROOT, "scripts", "wine-run.sh"), exe], 90.0


def service_path(kind, path):
    path = os.path.abspath(path)
    return "Z:" + path.replace("/", "\\") if kind == "windows" else path


def latency_round(kind, args, workdir, big):
    argv, ready = probe_argv(kind, args)
    probe = Probe(argv, ready, workdir, f"latency-{kind}")
    workers = os.cpu_count() or 1
    try:
        figures = {}
        h1_latencies(probe.port, 1)  # warm up
        figures["h1_idle"] = h1_latencies(probe.port, args.duration)
        figures["h2_idle"] = h2_latencies(probe.port, args.duration)
        bench.warm_cache(big)
        starters = Starters(probe.port, service_path(kind, big), workers + 1)
        try:
            time.sleep(0.5)  # every start is on its way into its hash
            figures["h1_starts"] = h1_latencies(probe.port, args.duration)
            figures["h2_starts"] = h2_latencies(probe.port, args.duration)
        finally:
            starters.stop()
        figures["starts_completed"] = starters.completed
        return {k: (summary(v) if isinstance(v, list) else v) for k, v in figures.items()}
    finally:
        probe.stop()


def summary(latencies):
    return {"n": len(latencies), "p50": percentile(latencies, 50), "p99": percentile(latencies, 99),
            "max": max(latencies)}


def rss_round(kind, args, workdir):
    argv, ready = probe_argv(kind, args)
    probe = Probe(argv, ready, workdir, f"rss-{kind}")
    try:
        time.sleep(0.5)
        bench.http_request(probe.port, "GET", "/logs", timeout=60)
        idle = probe.status_kib("VmRSS")
        demo = args.demo if kind == "native" else args.windows_demo
        t0 = time.monotonic()
        status, _, body = bench.post_start(probe.port, service_path(kind, demo), f"bytes:{GIB};line:;line:rss-done")
        if status != 200 or body:
            raise RuntimeError(f"launch refused: {status} {body[:200]!r}")
        peak = idle
        ended = False
        while time.monotonic() - t0 < args.rss_limit:
            peak = max(peak, probe.status_kib("VmRSS"))
            _, _, logs = bench.http_request(probe.port, "GET", "/logs", timeout=60)
            if logs.rstrip(b"\n").endswith(b"rss-done"):
                ended = True
                break
            time.sleep(0.05)
        seconds = time.monotonic() - t0
        entries = logs[:-1].split(b"\n\n")
        return {"idle_kib": idle, "peak_kib": peak, "seconds": seconds, "ended": ended,
                "long_entry_bytes": len(entries[-2]) if len(entries) >= 2 else None,
                "logs_bytes": len(logs)}
    finally:
        probe.stop()


# ---------------------------------------------------------------- report


def fmt(v, digits=3):
    return "–" if v is None else f"{v:,.{digits}f}"


def render(raw, args, started):
    lines = []
    add = lines.append
    machine = bench.machine_description()
    add(BEGIN)
    add("## Responsiveness under blocking starts, and the log capture's memory bound")
    add("")
    add(f"- date: {started.strftime('%Y-%m-%d %H:%M UTC')}; commit {bench.versions()['commit']}; "
        f"{machine['nproc']} CPUs; load average before: {raw['load_before']}, after: {machine['load']}")
    add(f"- server: `control_server_probe` with one I/O worker per logical processor ({os.cpu_count()}), "
        "not pinned; blocking routes on its blocking pool")
    add(f"- GET /ping one request at a time on one keep-alive connection (Python client), {args.duration} s "
        f"per figure, median of {args.reps} repetitions; \"under starts\": {(os.cpu_count() or 1) + 1} clients "
        "each keep a POST /start hashing a 1 GiB file (page cache warm, refused after its hash) in flight")
    add("")
    add("| build | protocol | p50 idle, ms | p99 idle, ms | p50 under starts, ms | p99 under starts, ms | "
        "p99 ratio | goal (native) | met | starts done |")
    add("|---|---|---|---|---|---|---|---|---|---|")
    for kind in ("native", "windows"):
        reps = raw["latency"].get(kind)
        if not reps:
            continue
        for proto, label in (("h1", "HTTP/1.1"), ("h2", "HTTP/2")):
            med = {}
            for phase in ("idle", "starts"):
                for p in ("p50", "p99"):
                    med[f"{p}_{phase}"] = statistics.median(r[f"{proto}_{phase}"][p] for r in reps)
            ratio = med["p99_starts"] / med["p99_idle"] if med["p99_idle"] else None
            goal, met = ("≤ 2×", "yes" if ratio is not None and ratio <= 2 else "**no**") if kind == "native" \
                else ("", "")
            done = sum(r["starts_completed"] for r in reps)
            name = "native" if kind == "native" else "Windows under Wine"
            add(f"| {name} | {label} | {fmt(med['p50_idle'])} | {fmt(med['p99_idle'])} | "
                f"{fmt(med['p50_starts'])} | {fmt(med['p99_starts'])} | {fmt(ratio, 2)} | {goal} | {met} | {done} |")
    add("")
    add("Resident set while a child writes 1 GiB to standard error with no line feed "
        f"(the log buffer's stated worst case: {LOG_BOUND_BYTES:,} bytes, {LOG_BOUND_BYTES / 1048576:.2f} MiB):")
    add("")
    add("| build | idle RSS, MiB | peak RSS, MiB | growth, MiB | under the worst case | seconds | entry kept, bytes |")
    add("|---|---|---|---|---|---|---|")
    for kind in ("native", "windows"):
        r = raw["rss"].get(kind)
        if not r:
            continue
        growth = (r["peak_kib"] - r["idle_kib"]) / 1024
        ok = "yes" if growth * 1048576 < LOG_BOUND_BYTES else "**no**"
        name = "native" if kind == "native" else "Windows under Wine"
        add(f"| {name} | {r['idle_kib'] / 1024:.2f} | {r['peak_kib'] / 1024:.2f} | {growth:.2f} | {ok} | "
            f"{r['seconds']:.1f}{'' if r['ended'] else ' (stopped before the end)'} | "
            f"{r['long_entry_bytes'] if r['ended'] else '–'} |")
    add("")
    add("RSS is VmRSS of the probe's process tree (under Wine: the Wine process of the probe, without the "
        "wineserver), sampled every 50 ms while GET /logs is polled for the child's last line.")
    add("")
    add("Raw figures: `" + json.dumps(raw, separators=(",", ":"), default=str) + "`")
    add(END)
    return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True)
    p.add_argument("--windows-build", default="")
    p.add_argument("--duration", type=int, default=5)
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--only", default="latency,rss")
    p.add_argument("--rss-limit", type=float, default=600, help="seconds to follow the 1 GiB child at most")
    p.add_argument("--out", default=os.path.join(HERE, "results", "latest.md"))
    args = p.parse_args()
    args.demo = os.path.abspath(os.path.join(args.build, "orvane_demo"))
    args.windows_demo = os.path.abspath(os.path.join(args.windows_build, "orvane_demo.exe")) \
        if args.windows_build else ""
    kinds = ["native"] + (["windows"] if args.windows_build else [])
    parts = set(args.only.split(","))
    started = datetime.datetime.now(datetime.timezone.utc)
    raw = {"load_before": bench.machine_description()["load"], "latency": {}, "rss": {}}
    workdir = tempfile.mkdtemp(prefix="orvane-resp-")
    try:
        big = os.path.join(workdir, "big.bin")
        if "latency" in parts:
            log("writing the 1 GiB file")
            bench.make_big_file(big)
            for rep in range(args.reps):
                for kind in kinds:
                    log(f"rep {rep + 1}/{args.reps}: ping latency on {kind}")
                    raw["latency"].setdefault(kind, []).append(latency_round(kind, args, workdir, big))
                    log(json.dumps(raw["latency"][kind][-1]))
        if "rss" in parts:
            for kind in kinds:
                log(f"RSS under 1 GiB without a line feed on {kind}")
                raw["rss"][kind] = rss_round(kind, args, workdir)
                log(json.dumps(raw["rss"][kind]))
    finally:
        subprocess.run(["rm", "-rf", workdir])
    section = render(raw, args, started)
    bench.write_section(args.out, BEGIN, END, section)
    print(section)


if __name__ == "__main__":
    main()
