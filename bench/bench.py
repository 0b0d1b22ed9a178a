#!/usr/bin/python3
"""Benchmarks the control server against nginx and h2o on this machine.

Every server runs pinned to CPU 0 with one worker; the load generators run on
CPU 1. Servers are alternated (ours, nginx, h2o, the service[, ours under
Wine]) within each repetition, and each figure is the median over the
repetitions. "The service" is what users run: the release OrvaneHelperService
under its notify host with its default workers (one per CPU), all of them
pinned to the server's CPU, on its fixed port. The result is a
markdown report on standard output and in --out.

Run through bench/run.sh, which installs the tools and builds the programs.
"""

import argparse
import datetime
import json
import os
import platform
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SERVER_CPU = "0"
CLIENT_CPU = "1"
GIB = 1 << 30
CAPTURE_LINES = 2_000_000
CAPTURE_LINE_BYTES = 60
IDLE_CONNECTIONS = 1000
SERVICE_PORT = 47890


def log(*parts):
    print("bench:", *parts, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- plain HTTP/1.1


def http_request(port, method, path, body=b"", headers=None, timeout=120.0, sock=None):
    """Sends one request and reads one content-length framed reply.

    Returns (status, headers dict, body bytes). Uses `sock` when given (left
    open), otherwise a fresh connection that is closed afterwards.
    """
    own = sock is None
    if own:
        sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.settimeout(timeout)
    try:
        lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1"]
        for name, value in (headers or {}).items():
            lines.append(f"{name}: {value}")
        if body or method == "POST":
            lines.append(f"Content-Length: {len(body)}")
        request = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
        sock.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed before the reply head")
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        head_lines = head.decode("latin-1").split("\r\n")
        status = int(head_lines[0].split()[1])
        fields = {}
        for line in head_lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        length = int(fields.get("content-length", "0"))
        while len(rest) < length:
            chunk = sock.recv(65536)
            if not chunk:
                raise ConnectionError("connection closed inside the reply body")
            rest += chunk
        return status, fields, rest[:length]
    finally:
        if own:
            sock.close()


def wait_ready(port, deadline_s, proc=None):
    """Waits until GET /ping answers 200, at most deadline_s seconds."""
    end = time.monotonic() + deadline_s
    last = None
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"server exited with status {proc.returncode} before answering")
        try:
            status, _, _ = http_request(port, "GET", "/ping", timeout=2.0)
            if status == 200:
                return
            last = f"status {status}"
        except OSError as e:
            last = str(e)
        time.sleep(0.05)
    raise RuntimeError(f"no answer on port {port} within {deadline_s}s ({last})")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- servers


def process_tree(pid):
    """pid and all its descendants, from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_seconds(pid):
    """User and system CPU time of a process (all its threads) so far."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


class Server:
    """One running server under test, started pinned to SERVER_CPU."""

    def __init__(self, name, argv, port, h2_port, workdir, ready_s=15.0, env=None):
        self.name, self.port, self.h2_port = name, port, h2_port
        self.out = open(os.path.join(workdir, f"{name}.out"), "ab")
        self.proc = subprocess.Popen(["taskset", "-c", SERVER_CPU] + argv, stdout=self.out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True, env=env)
        try:
            wait_ready(port, ready_s, self.proc)
            if h2_port != port:
                socket.create_connection(("127.0.0.1", h2_port), timeout=5).close()
        except Exception:
            self.stop()
            raise

    def rss_kib(self):
        """Resident set of the serving processes (helpers that serve nothing left out)."""
        total = 0
        for pid in process_tree(self.proc.pid):
            if process_name(pid) in ("perl", "taskset"):  # h2o's crash-report helper
                continue
            total += rss_kib(pid)
        return total

    def cpu_seconds(self):
        """CPU time the serving processes have used so far."""
        return sum(cpu_seconds(pid) for pid in process_tree(self.proc.pid)
                   if process_name(pid) not in ("perl", "taskset"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        self.out.close()


class CpuShare:
    """A CPU controller group with a bandwidth limit of `percent` of one CPU
    (cgroup v2, or v1's cpu hierarchy), for servers that must set the rate
    themselves: with less CPU than the load generator, a server is what limits
    every load. The limit is enforced every 10 ms."""

    PERIOD_US = 10000

    def __init__(self, percent):
        quota = int(self.PERIOD_US * percent / 100)
        name = f"orvane-bench-{os.getpid()}"
        if os.path.exists("/sys/fs/cgroup/cgroup.controllers"):
            root, limits = "/sys/fs/cgroup", {"cpu.max": f"{quota} {self.PERIOD_US}"}
        elif os.path.isdir("/sys/fs/cgroup/cpu"):
            root, limits = "/sys/fs/cgroup/cpu", {"cpu.cfs_period_us": str(self.PERIOD_US),
                                                  "cpu.cfs_quota_us": str(quota)}
        else:
            sys.exit("bench: --server-share needs a cgroup CPU controller (/sys/fs/cgroup)")
        self.path = os.path.join(root, name)
        try:
            os.makedirs(self.path)
            for file, value in limits.items():
                self._write(file, value)
        except OSError as e:
            self.remove()
            sys.exit(f"bench: --server-share cannot limit the servers' CPU in {root} ({e}); it needs root "
                     "and the cpu controller")

    def _write(self, name, value):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(value)

    def add(self, server):
        for pid in process_tree(server.proc.pid):
            try:
                self._write("cgroup.procs", str(pid))
            except OSError:
                pass  # ended meanwhile

    def remove(self):
        try:
            os.rmdir(self.path)
        except OSError:
            pass  # a process of the group still ending; it goes with the next boot


def render(template, out_path, **values):
    with open(os.path.join(HERE, "conf", template)) as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace(f"@{key}@", str(value))
    with open(out_path, "w") as f:
        f.write(text)


def start_ours(args, workdir):
    port = free_port()
    return Server("ours", [args.probe, str(port), "1"], port, port, workdir)


def start_service(args, workdir):
    """The release service under a notify host of the benchmark's own."""
    notify_path = os.path.join(workdir, "notify")
    if os.path.exists(notify_path):
        os.unlink(notify_path)
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    try:
        env = dict(os.environ, NOTIFY_SOCKET=notify_path)
        server = Server("service", [args.service], SERVICE_PORT, SERVICE_PORT, workdir, env=env)
        notify.settimeout(5)
        ready = notify.recv(4096)
        if b"READY=1" not in ready:
            server.stop()
            raise RuntimeError(f"the service sent {ready!r} instead of READY=1")
        return server
    finally:
        notify.close()


def start_wine(args, workdir):
    port = free_port()
    exe = args.windows_probe
    return Server("wine", [os.path.join(ROOT, "scripts", "wine-run.sh"), exe, str(port), "1"], port, port,
                  workdir, ready_s=90.0)


def start_nginx(args, workdir):
    port, h2_port = free_port(), free_port()
    d = os.path.join(workdir, "nginx")
    os.makedirs(d, exist_ok=True)
    os.chmod(d, 0o777)
    conf = os.path.join(d, "nginx.conf")
    render("nginx.conf.in", conf, DIR=d, PORT=port, H2PORT=h2_port, BODY=args.body)
    return Server("nginx", ["nginx", "-c", conf, "-p", d], port, h2_port, workdir)


def start_h2o(args, workdir):
    port = free_port()
    d = os.path.join(workdir, "h2o")
    os.makedirs(d, exist_ok=True)
    os.chmod(d, 0o777)
    body = os.path.join(d, "ping.txt")
    with open(body, "w") as f:
        f.write(args.body)
    os.chmod(body, 0o644)
    conf = os.path.join(d, "h2o.conf")
    render("h2o.conf.in", conf, DIR=d, PORT=port, BODY_FILE=body)
    return Server("h2o", ["h2o", "-c", conf], port, port, workdir)


STARTERS = {"ours": start_ours, "nginx": start_nginx, "h2o": start_h2o, "service": start_service,
            "wine": start_wine}


# ---------------------------------------------------------------- load generators

UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def to_ms(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s)", text)
    return float(m.group(1)) * UNITS[m.group(2)]


def children_cpu_seconds():
    """User and system time of the finished child processes (the load generators)."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def client(argv, timeout):
    return subprocess.run(["taskset", "-c", CLIENT_CPU] + argv, capture_output=True, text=True, timeout=timeout)


def run_wrk(port, seconds, close=False):
    argv = ["wrk", "-t1", "-c64", f"-d{seconds}s", "--latency", "--timeout", "5s"]
    if close:
        argv += ["-H", "Connection: close"]
    argv.append(f"http://127.0.0.1:{port}/ping")
    out = client(argv, seconds + 60).stdout
    result = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))}
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M)
        if m:
            result[f"p{pct}"] = to_ms(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    result["errors"] = {k: int(v) for k, v in zip(("connect", "read", "write", "timeout"), m.groups())} if m else {}
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    result["non2xx"] = int(m.group(1)) if m else 0
    return result


def run_ab(port, seconds):
    """HTTP/1.0 without keep-alive: one connection per request, closed by the server."""
    argv = ["ab", "-q", "-c64", "-t", str(seconds), "-n", "100000000", f"http://127.0.0.1:{port}/ping"]
    out = client(argv, seconds + 60).stdout
    rps = float(re.search(r"Requests per second:\s+([\d.]+)", out).group(1))
    failed = int(re.search(r"Failed requests:\s+(\d+)", out).group(1))
    m = re.search(r"Non-2xx responses:\s+(\d+)", out)
    return {"rps": rps, "failed": failed + (int(m.group(1)) if m else 0)}


def run_h2load(port, seconds):
    argv = ["h2load", "-c16", "-m32", "-D", str(seconds), f"http://127.0.0.1:{port}/ping"]
    out = client(argv, seconds + 60).stdout
    rps = float(re.search(r"finished in [^,]+, ([\d.]+) req/s", out).group(1))
    m = re.search(r"requests: (\d+) total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed, (\d+) errored", out)
    total, ok, failed, errored = (int(x) for x in m.groups())
    return {"rps": rps, "failed": failed + errored, "total": total}


def warm_up(port):
    client(["wrk", "-t1", "-c64", "-d1s", f"http://127.0.0.1:{port}/ping"], 30)


def open_idle_connections(port, count):
    """Opens `count` keep-alive connections, each having made one GET /ping."""
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        status, _, _ = http_request(port, "GET", "/ping", sock=s)
        if status != 200:
            raise RuntimeError(f"idle connection got status {status}")
        socks.append(s)
    return socks


def measure_memory(server):
    time.sleep(0.3)
    idle = server.rss_kib()
    socks = open_idle_connections(server.port, IDLE_CONNECTIONS)
    try:
        time.sleep(0.5)
        loaded = server.rss_kib()
    finally:
        for s in socks:
            s.close()
    return {"idle_kib": idle, "conns_kib": loaded}


# ---------------------------------------------------------------- hashing and capture


def make_big_file(path):
    if os.path.exists(path) and os.path.getsize(path) == GIB:
        return
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(GIB >> 20):
            f.write(block)


def warm_cache(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def post_start(port, path, arg, timeout=300.0):
    body = json.dumps({"path": path, "arg": arg}).encode()
    return http_request(port, "POST", "/start", body, {"Content-Type": "application/json"}, timeout=timeout)


def time_service_hash(server, path, expected_hex):
    warm_cache(path)
    t0 = time.perf_counter()
    status, _, body = post_start(server.port, path, "")
    seconds = time.perf_counter() - t0
    text = body.decode("utf-8", "replace")
    if status != 200 or expected_hex not in text:
        raise RuntimeError(f"unexpected reply to POST /start on the big file: {status} {text[:200]}")
    return seconds


def time_tool_hash(argv, path):
    warm_cache(path)
    t0 = time.perf_counter()
    subprocess.run(["taskset", "-c", SERVER_CPU] + argv + [path], check=True, capture_output=True, timeout=300)
    return time.perf_counter() - t0


def capture_script(marker):
    return f"lines:{CAPTURE_LINES}:{CAPTURE_LINE_BYTES};line:{marker}"


def time_service_capture(server, demo, marker, limit_s=300.0):
    """From POST /start until GET /logs shows the child's final marker line."""
    poll = socket.create_connection(("127.0.0.1", server.port), timeout=30)
    try:
        t0 = time.perf_counter()
        status, _, body = post_start(server.port, demo, capture_script(marker))
        if status != 200 or body:
            raise RuntimeError(f"launch refused: {status} {body[:200]!r}")
        want = marker.encode()
        while time.perf_counter() - t0 < limit_s:
            status, _, logs = http_request(server.port, "GET", "/logs", sock=poll)
            if logs.rstrip(b"\n").endswith(want):
                return time.perf_counter() - t0
            time.sleep(0.002)
        raise RuntimeError("the final marker line never showed in GET /logs")
    finally:
        poll.close()


def time_pipe_capture(demo, marker):
    """The same child with its standard error piped into cat, both on SERVER_CPU."""
    script = f"exec {shlex_quote(demo)} {shlex_quote(capture_script(marker))} 2>&1 >/dev/null | cat >/dev/null"
    t0 = time.perf_counter()
    subprocess.run(["taskset", "-c", SERVER_CPU, "sh", "-c", script], check=True, timeout=300)
    return time.perf_counter() - t0


def shlex_quote(s):
    return "'" + s.replace("'", "'\"'\"'") + "'"


# ---------------------------------------------------------------- report


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, digits=0):
    if value is None:
        return "–"
    if digits == 0:
        return f"{value:,.0f}"
    return f"{value:,.{digits}f}"


def machine_description():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    flags = ""
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                flags = line
                break
    sha = "yes" if " sha_ni" in flags else "no"
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return {"nproc": os.cpu_count(), "cpu": model, "sha_ni": sha, "kernel": platform.release(), "load": load}


def versions():
    def first_line(argv):
        try:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=10)
            return (r.stdout + r.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "?"
    return {
        "nginx": first_line(["nginx", "-v"]),
        "h2o": first_line(["h2o", "-v"]),
        "wrk": first_line(["wrk", "-v"]),
        "h2load": first_line(["h2load", "--version"]),
        "openssl": first_line(["openssl", "version"]),
        "commit": first_line(["git", "-C", ROOT, "log", "-1", "--format=%h %cd", "--date=format:%Y-%m-%d %H:%M"]),
    }


def ratio(ours, best):
    if ours is None or not best:
        return None
    return ours / best


def write_section(path, begin, end, section):
    """Puts `section` into the report at `path` between the markers `begin` and
    `end` (which it starts and ends with), in place of what stood there, or
    before the raw figures when the report has no such section yet."""
    text = open(path).read() if os.path.exists(path) else ""
    if begin in text and end in text:
        text = text[:text.index(begin)] + section + "\n" + text[text.index(end) + len(end):].lstrip("\n")
    elif "## Raw figures per repetition" in text:
        at = text.index("## Raw figures per repetition")
        text = text[:at] + section + "\n" + text[at:]
    else:
        text += "\n" + section
    with open(path, "w") as f:
        f.write(text)


def report(args, raw, machine_before, machine_after, started, elapsed):
    servers = [s for s in ("ours", "nginx", "h2o") if s in raw["http"]]
    peers = [s for s in servers if s != "ours"]
    extra = [s for s in ("service", "wine") if s in raw["http"]]
    extra_label = {"service": "the service", "wine": "ours under Wine"}
    med = {s: {k: median([r.get(k) for r in raw["http"][s]]) for k in FIGURES} for s in raw["http"]}
    for s in raw["http"]:
        for load in LOADS:
            med[s][f"{load}_client_busy"] = median([client_busy(r, load) for r in raw["http"][s]])
    lines = []
    add = lines.append
    add("# Benchmark: control server vs nginx and h2o")
    add("")
    add(f"- date: {started.strftime('%Y-%m-%d %H:%M UTC')}, {elapsed / 60:.1f} min")
    add(f"- machine: {machine_before['nproc']} CPUs, {machine_before['cpu']} (SHA extensions: "
        f"{machine_before['sha_ni']}), kernel {machine_before['kernel']}")
    add(f"- load average (1, 5, 15 min) before: {machine_before['load']}; after: {machine_after['load']}")
    # The benchmark itself keeps about two processes busy, so only the load
    # before it says whether others were competing.
    before = float(machine_before["load"].split()[0])
    if before >= 0.75 * (machine_before["nproc"] or 1):
        add(f"- **the machine was busy**: a load average of {before:.1f} on {machine_before['nproc']} CPUs before "
            "the run means other processes competed with the servers and load generators; figures are lower "
            "and noisier than on a quiet machine, and ratios between servers are the more telling part")
    else:
        add("- the machine was quiet before the run (the load average after it includes the benchmark's own "
            "two busy processes)")
    add(f"- servers pinned to CPU {SERVER_CPU}, one worker each (the service: its default workers, all on "
        f"that CPU); load generators on CPU {CLIENT_CPU}; "
        f"{args.reps} repetitions of {args.duration} s per run, servers alternated, medians shown")
    share = raw.get("meta", {}).get("server_share")
    if share:
        add(f"- **each server limited to {share} % of its CPU** (a cgroup's CPU bandwidth limit, enforced every "
            f"{CpuShare.PERIOD_US // 1000} ms), so that the servers, not the load generators, set the rates: the "
            "req/s ratios compare the servers; latency includes the waits the limit imposes")
    v = raw["versions"]
    add(f"- measured: the tree at commit {v.get('commit', '?')} (the builds in use were made from it)")
    add(f"- peers: {v['nginx']}; {v['h2o']}; tools: {v['wrk']}; {v['h2load']}; {v['openssl']}")
    add("")
    add("Ratio: ours ÷ best peer (for latency and memory lower is better, so a ratio "
        "below 1.0 is ours ahead there).")
    add("")
    head = "| figure | ours | " + " | ".join(peers) + " | ratio | goal | met |"
    for e in extra:
        head += f" {extra_label[e]} |"
    add(head)
    add("|" + "---|" * (head.count("|") - 1))
    for key, label, higher, digits in FIGURE_ROWS:
        values = {s: med[s].get(key) for s in servers}
        peer_values = [values[p] for p in peers if values[p] is not None]
        best = (max(peer_values) if higher else min(peer_values)) if peer_values else None
        # The load generator's rows describe the load, not a server: no ratio.
        r = None if "_client_" in key else ratio(values.get("ours"), best)
        goal, met = goal_for(key, med)
        row = f"| {label} | {fmt(values.get('ours'), digits)} | " + " | ".join(
            fmt(values[p], digits) for p in peers) + f" | {fmt(r, 2)} | {goal} | {met} |"
        for e in extra:
            row += f" {fmt(med[e].get(key), digits)} |"
        add(row)
    add("")
    # Other processes on the machine only ever take throughput away, so the best
    # repetition of each server is the figure least disturbed by them.
    add(f"Best of the {args.reps} repetitions (throughput rows; on a shared machine the least disturbed figure):")
    add("")
    add("| figure | ours | " + " | ".join(peers) + " | ours ÷ h2o | ours ÷ nginx |")
    add("|" + "---|" * (len(peers) + 4))
    for key, label, higher, digits in FIGURE_ROWS:
        if not key.endswith("_rps"):
            continue
        best = {s: max([r[key] for r in raw["http"][s] if r.get(key) is not None], default=None) for s in servers}
        add(f"| {label} | {fmt(best.get('ours'))} | " + " | ".join(fmt(best[p]) for p in peers) +
            f" | {fmt(ratio(best.get('ours'), best.get('h2o')), 2)} | {fmt(ratio(best.get('ours'), best.get('nginx')), 2)} |")
    add("")

    if raw["hash"]["ours"]:
        add("## POST /start on a 1 GiB file (page cache warm; the refusal reply is timed)")
        add("")
        add("| program | seconds | GB/s | ratio to openssl | goal | met |")
        add("|---|---|---|---|---|---|")
        secs = {k: median(v) for k, v in raw["hash"].items()}
        for name, label in (("ours", "ours, POST /start"), ("openssl", "`openssl dgst -sha256`"),
                            ("sha256sum", "`sha256sum`")):
            s = secs[name]
            r = secs["openssl"] / s if s else None
            goal, met = ("≥ 0.95", yes(r is not None and r >= 0.95)) if name == "ours" else ("", "")
            add(f"| {label} | {fmt(s, 3)} | {fmt(GIB / s / 1e9, 2)} | {fmt(r, 2)} | {goal} | {met} |")
        add("")
    if raw["capture"]["ours"]:
        add(f"## Standard error capture: {CAPTURE_LINES:,} lines of {CAPTURE_LINE_BYTES} bytes, one write each")
        add("")
        add("| reader | seconds | lines/s | ratio to the pipe into cat | goal | met |")
        add("|---|---|---|---|---|---|")
        secs = {k: median(v) for k, v in raw["capture"].items()}
        n = CAPTURE_LINES + 1
        for name, label in (("ours", "ours, POST /start until GET /logs shows the last line"),
                            ("cat", "same child, stderr piped into `cat >/dev/null`")):
            s = secs[name]
            r = secs["cat"] / s if s else None
            goal, met = ("≥ 0.9", yes(r is not None and r >= 0.9)) if name == "ours" else ("", "")
            add(f"| {label} | {fmt(s, 3)} | {fmt(n / s)} | {fmt(r, 2)} | {goal} | {met} |")
        add("")
    add("## Notes")
    add("")
    add("- nginx answers `return 200` with `default_type text/plain; charset utf-8`; it adds a `Server` "
        "and a `Connection` header. It serves prior-knowledge HTTP/2 on a second port of the same worker.")
    add("- h2o answers from its file handler (fastest of its handlers here; its mruby handler measured about "
        "half as fast) with the content type set to `text/plain; charset=utf-8`; it adds `last-modified`, "
        "`accept-ranges` and `connection` headers.")
    add("- Memory is the resident set (VmRSS) of the serving processes: nginx's master and worker summed, "
        "h2o without its crash-report helper; taken on a freshly started server after one request, then "
        f"with {IDLE_CONNECTIONS:,} keep-alive connections open, each having made one GET /ping.")
    add("- New connection per request: wrk with `Connection: close`. The control server's reply carries no "
        "`Connection: close` header, so wrk counts a read error for each connection it sees closed after "
        "the reply; those requests are still complete and counted. wrk also reuses such a connection once "
        "before it sees it closed (it decides by the reply, not by its own request), which costs both sides "
        "a wasted request per connection; the HTTP/1.0 row (ab, which closes on its own) is the cross-check.")
    add("- Server CPU per request: the user and system time the serving processes used during the load, "
        "divided by the requests it completed (system time includes the loopback delivery the server's "
        "sends do for the client). A load generator has one CPU of its own; where it is what caps a row, "
        "the server idles part of the time, throughput no longer tells the servers apart and this figure "
        "does.")
    add("- Load generator CPU per request: the same for wrk, h2load or ab, on their own CPU. A row's rate "
        "cannot exceed one second divided by it. Where it is about what a peer's server spends per request "
        "against that peer (on loopback a request costs the sending and the receiving side alike), that row "
        "cannot show ours much faster than the peer, however little CPU ours uses. The busy row is that "
        "figure times the rate: near 100 % the load generator, not the server, set the rate.")
    add("- Hashing peers and the capture peer run on the server's CPU as well, as does the child the "
        "service launches (it inherits the service's CPU affinity); the capture peer is the same child "
        "with its standard error piped into `cat`, both on that CPU.")
    add("- The capture time runs from sending POST /start (which first verifies the demo's digest) until a "
        "GET /logs poll, every 2 ms on a keep-alive connection, shows the child's final marker line.")
    add("")
    add("## Raw figures per repetition")
    add("")
    add("```")
    add(json.dumps(raw, indent=1, default=str))
    add("```")
    return "\n".join(lines) + "\n"


FIGURES = ["h1_rps", "h1_p50", "h1_p99", "h1_cpu_us", "h1_client_us", "h2_rps", "h2_cpu_us", "h2_client_us",
           "close_rps", "close_cpu_us", "close_client_us", "http10_rps", "http10_cpu_us", "http10_client_us",
           "idle_mib", "conns_mib", "per_conn_kib"]
CLIENT_LABEL = "… load generator CPU per request, µs"
LOADS = ("h1", "h2", "close", "http10")


def client_busy(rep, load):
    """The share of its CPU the load generator used during a load, in per cent:
    near 100 it, not the server, set the rate."""
    rps, us = rep.get(f"{load}_rps"), rep.get(f"{load}_client_us")
    return rps * us / 1e4 if rps is not None and us is not None else None


FIGURE_ROWS = [
    ("h1_rps", "GET /ping HTTP/1.1 keep-alive, req/s (wrk -t1 -c64)", True, 0),
    ("h1_p50", "… latency p50, ms", False, 3),
    ("h1_p99", "… latency p99, ms", False, 3),
    ("h1_cpu_us", "… server CPU per request, µs", False, 2),
    ("h1_client_us", CLIENT_LABEL, False, 2),
    ("h1_client_busy", "… load generator busy, % of its CPU", False, 0),
    ("h2_rps", "GET /ping HTTP/2 prior knowledge, req/s (h2load -c16 -m32)", True, 0),
    ("h2_cpu_us", "… server CPU per request, µs", False, 2),
    ("h2_client_us", CLIENT_LABEL, False, 2),
    ("h2_client_busy", "… load generator busy, % of its CPU", False, 0),
    ("close_rps", "GET /ping, new connection per request, req/s (wrk -c64, Connection: close)", True, 0),
    ("close_cpu_us", "… server CPU per request, µs", False, 2),
    ("close_client_us", CLIENT_LABEL, False, 2),
    ("close_client_busy", "… load generator busy, % of its CPU", False, 0),
    ("http10_rps", "… the same over HTTP/1.0 without keep-alive, req/s (ab -c64)", True, 0),
    ("http10_cpu_us", "… server CPU per request, µs", False, 2),
    ("http10_client_us", CLIENT_LABEL, False, 2),
    ("http10_client_busy", "… load generator busy, % of its CPU", False, 0),
    ("idle_mib", "resident set idle, MiB", False, 2),
    ("conns_mib", f"resident set with {IDLE_CONNECTIONS:,} idle keep-alive connections, MiB", False, 2),
    ("per_conn_kib", "… per idle connection, KiB", False, 2),
]


def yes(ok):
    return "yes" if ok else "**no**"


def goal_for(key, med):
    ours = med.get("ours", {}).get(key)
    h2o = med.get("h2o", {}).get(key)
    service = med.get("service", {}).get(key)
    if ours is None:
        return "", ""
    if key == "h1_rps":
        return "≥ 1.2× h2o", yes(h2o is not None and ours >= 1.2 * h2o)
    if key == "h2_rps":
        return "≥ 1.5× h2o", yes(h2o is not None and ours >= 1.5 * h2o)
    if key in ("close_rps", "http10_rps"):
        return "≥ 1.0× h2o", yes(h2o is not None and ours >= h2o)
    if key == "h1_p99":
        # Also in the configuration users run, when it was measured.
        return "≤ h2o, also the service", yes(h2o is not None and ours <= h2o and (service is None or service <= h2o))
    if key == "idle_mib":
        return "≤ 3.5 MiB", yes(ours <= 3.5)
    if key == "per_conn_kib":
        return "≤ 1.2 KiB", yes(ours <= 1.2)
    return "", ""


# ---------------------------------------------------------------- main


def http_round(args, name, workdir):
    server = STARTERS[name](args, workdir)
    if args.share:
        args.share.add(server)
    try:
        figures = {}
        if name not in ("wine",):
            mem = measure_memory(server)
            figures["idle_mib"] = mem["idle_kib"] / 1024
            figures["conns_mib"] = mem["conns_kib"] / 1024
            figures["per_conn_kib"] = (mem["conns_kib"] - mem["idle_kib"]) / IDLE_CONNECTIONS
        warm_up(server.port)

        # Each load with the server's CPU time per request: when the load
        # generator's own CPU is what caps a row, the server idles part of the
        # time and its cost per request is the figure that still tells servers apart.
        # The load generator's CPU time per request as well: no row's rate can
        # exceed one second of its CPU divided by that figure.
        def timed(load, key):
            cpu0 = server.cpu_seconds()
            client0 = children_cpu_seconds()
            result = load()
            requests = result["rps"] * args.duration
            if requests:
                figures[f"{key}_cpu_us"] = (server.cpu_seconds() - cpu0) / requests * 1e6
                figures[f"{key}_client_us"] = (children_cpu_seconds() - client0) / requests * 1e6
            return result

        h1 = timed(lambda: run_wrk(server.port, args.duration), "h1")
        figures.update(h1_rps=h1["rps"], h1_p50=h1.get("p50"), h1_p99=h1.get("p99"), h1_errors=h1["errors"],
                       h1_non2xx=h1["non2xx"])
        h2 = timed(lambda: run_h2load(server.h2_port, args.duration), "h2")
        figures.update(h2_rps=h2["rps"], h2_failed=h2["failed"])
        close = timed(lambda: run_wrk(server.port, args.duration, close=True), "close")
        figures.update(close_rps=close["rps"], close_errors=close["errors"], close_non2xx=close["non2xx"])
        http10 = timed(lambda: run_ab(server.port, args.duration), "http10")
        figures.update(http10_rps=http10["rps"], http10_failed=http10["failed"])
        return figures
    finally:
        server.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="", help="native build directory")
    p.add_argument("--windows-build", default="", help="Windows build directory (empty: no Wine figures)")
    p.add_argument("--reps", type=int, default=5, help="repetitions (at least 3)")
    p.add_argument("--duration", type=int, default=5, help="seconds per load run")
    p.add_argument("--only", default="http,hash,capture", help="comma-separated parts to run")
    p.add_argument("--out", help="the report (default results/latest.md, with --server-share results/server-bound.md)")
    p.add_argument("--no-service", dest="with_service", action="store_false",
                   help=f"leave out the release service (it needs port {SERVICE_PORT} free)")
    p.add_argument("--server-share", type=int, default=0, metavar="PERCENT",
                   help="limit each server to PERCENT %% of its CPU (needs root and a cgroup CPU controller), so "
                        "that the servers, not the load generators, set the rates; runs the HTTP loads only, "
                        "without the Wine column")
    p.add_argument("--rerender", metavar="RESULTS_MD", help="write the report again from an earlier run's raw figures")
    args = p.parse_args()
    args.share = None
    if args.out is None:
        args.out = os.path.join(HERE, "results", "server-bound.md" if args.server_share else "latest.md")
    if args.rerender:
        with open(args.rerender) as f:
            text = f.read()
        write_report(args, json.loads(text[text.index("```\n") + 4:text.rindex("\n```")]))
        return
    if not args.build:
        sys.exit("bench: --build is required")
    if args.reps < 1 or args.duration < 1:
        sys.exit("bench: --reps and --duration must be positive")

    args.probe = os.path.join(args.build, "tests", "control_server_probe")
    args.service = os.path.abspath(os.path.join(args.build, "OrvaneHelperService"))
    args.demo = os.path.abspath(os.path.join(args.build, "orvane_demo"))
    for f in (args.probe, args.demo):
        if not os.access(f, os.X_OK):
            sys.exit(f"bench: {f} missing: build first")
    args.windows_probe = ""
    if args.windows_build:
        exe = os.path.join(args.windows_build, "tests", "control_server_probe.exe")
        if os.path.exists(exe):
            args.windows_probe = exe
        else:
            log(f"{exe} missing: no Wine figures")
    with open(args.demo, "rb") as f:
        import hashlib
        args.body = hashlib.sha256(f.read()).hexdigest()  # GET /ping's reply body
    for tool in ("wrk", "h2load", "ab", "nginx", "h2o", "taskset", "openssl", "sha256sum"):
        if shutil.which(tool) is None:
            sys.exit(f"bench: {tool} not found: run bench/run.sh, which installs it")
    if (os.cpu_count() or 1) < 2:
        sys.exit("bench: needs at least two CPUs (server on one, load on the other)")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))

    parts = set(args.only.split(","))
    if args.server_share:
        if not 0 < args.server_share < 100:
            sys.exit("bench: --server-share takes a percentage between 1 and 99")
        # Hashing and capture time the server alone: a limit would only slow them.
        # Wine's server process is not a child of the probe and would escape it.
        parts &= {"http"}
        args.windows_probe = ""
        args.share = CpuShare(args.server_share)
    started = datetime.datetime.now(datetime.timezone.utc)
    t_start = time.monotonic()
    machine_before = machine_description()
    raw = {"versions": versions(), "http": {}, "hash": {"ours": [], "openssl": [], "sha256sum": []},
           "capture": {"ours": [], "cat": []}}
    http_names = ["ours", "nginx", "h2o"]
    if args.with_service:
        if not os.access(args.service, os.X_OK):
            sys.exit(f"bench: {args.service} missing: build first")
        http_names.append("service")
    http_names += ["wine"] if args.windows_probe else []
    workdir = tempfile.mkdtemp(prefix="orvane-bench-")
    os.chmod(workdir, 0o755)
    try:
        big = os.path.join(workdir, "big.bin")
        if "hash" in parts:
            log("writing the 1 GiB file")
            make_big_file(big)
            r = subprocess.run(["sha256sum", big], capture_output=True, text=True, check=True, timeout=300)
            big_hex = r.stdout.split()[0]
        for rep in range(args.reps):
            if "http" in parts:
                for name in http_names:
                    log(f"rep {rep + 1}/{args.reps}: HTTP loads on {name}")
                    raw["http"].setdefault(name, []).append(http_round(args, name, workdir))
            if "hash" in parts or "capture" in parts:
                server = start_ours(args, workdir)
                try:
                    if "hash" in parts:
                        log(f"rep {rep + 1}/{args.reps}: hashing")
                        raw["hash"]["ours"].append(time_service_hash(server, big, big_hex))
                        raw["hash"]["openssl"].append(time_tool_hash(["openssl", "dgst", "-sha256"], big))
                        raw["hash"]["sha256sum"].append(time_tool_hash(["sha256sum"], big))
                    if "capture" in parts:
                        log(f"rep {rep + 1}/{args.reps}: stderr capture")
                        marker = f"done-{rep}-{os.getpid()}-{time.monotonic_ns()}"
                        raw["capture"]["ours"].append(time_service_capture(server, args.demo, marker))
                        raw["capture"]["cat"].append(time_pipe_capture(args.demo, marker))
                finally:
                    http_request(server.port, "POST", "/stop", b"", timeout=30)
                    server.stop()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
        if args.share:
            args.share.remove()
    raw["meta"] = {"machine_before": machine_before, "machine_after": machine_description(),
                   "started": started.isoformat(), "elapsed": time.monotonic() - t_start,
                   "reps": args.reps, "duration": args.duration, "server_share": args.server_share}
    write_report(args, raw)


# Sections that other benchmark scripts write into the same report, between
# markers of their own ("<!-- NAME: written by ... -->" to "<!-- end of NAME -->").
SECTION_MARKER = re.compile(r"<!-- (\w+): written by .*?<!-- end of \1 -->\n?", re.S)


def keep_other_sections(path, text):
    """The new report with the marked sections of the old one kept before its raw figures."""
    try:
        with open(path) as f:
            old = f.read()
    except OSError:
        return text
    sections = "".join(m.group(0).rstrip("\n") + "\n\n" for m in SECTION_MARKER.finditer(old))
    at = text.find("## Raw figures per repetition")
    return text[:at] + sections + text[at:] if sections and at >= 0 else text


def write_report(args, raw):
    meta = raw["meta"]
    args.reps, args.duration = meta["reps"], meta["duration"]
    text = report(args, raw, meta["machine_before"], meta["machine_after"],
                  datetime.datetime.fromisoformat(meta["started"]), meta["elapsed"])
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    text = keep_other_sections(args.out, text)
    with open(args.out, "w") as f:
        f.write(text)
    print(text.split("## Raw figures")[0])
    log(f"written to {args.out}")


if __name__ == "__main__":
    main()
