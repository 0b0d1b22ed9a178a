#!/usr/bin/python3
"""Benchmarks the control server against nginx and h2o on this machine.

Every server runs pinned to CPU 0 with one worker. On a machine of at least 4
CPUs each load generator gets CPUs of its own (CPUs 1 to N, one thread or ab
process per CPU), enough that the server is the bottleneck, and a scaling part
runs keep-alive and HTTP/2 on 1, 2 and 3 workers; on smaller machines every
load generator runs on CPU 1. Servers are alternated (ours, the floor, nginx, h2o, the
service[, ours under Wine]) within each repetition, and each figure is the median over the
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


class StartFailed(RuntimeError):
    """A server that did not come up to answer GET /ping."""


def start_server(starter, args, workdir, **kw):
    """Starts a server, once more after a failure (on a fresh port: the free
    port chosen for the first may have been taken meanwhile); raises
    StartFailed when the second start fails too."""
    try:
        return starter(args, workdir, **kw)
    except (StartFailed, OSError, RuntimeError) as e:
        log(f"start failed, trying once more: {e}")
        time.sleep(1.0)
    try:
        return starter(args, workdir, **kw)
    except (StartFailed, OSError, RuntimeError) as e:
        raise StartFailed(str(e)) from e


class Server:
    """One running server under test, started pinned to `cpus` (a taskset list)."""

    def __init__(self, name, argv, port, h2_port, workdir, ready_s=15.0, env=None, cpus=SERVER_CPU):
        self.name, self.port, self.h2_port = name, port, h2_port
        self.out = open(os.path.join(workdir, f"{name}.out"), "ab")
        self.out_start = self.out.tell()  # this start's output begins here
        self.proc = subprocess.Popen(["taskset", "-c", cpus] + argv, stdout=self.out,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True, env=env)
        try:
            wait_ready(port, ready_s, self.proc)
            if h2_port != port:
                socket.create_connection(("127.0.0.1", h2_port), timeout=5).close()
        except Exception as e:
            self.stop()
            raise StartFailed(f"{name}: {e}; its output ended: {self.output_tail()!r}") from e

    def output_tail(self, size=400):
        try:
            with open(self.out.name, "rb") as f:
                f.seek(0, os.SEEK_END)
                f.seek(max(self.out_start, f.tell() - size))
                return f.read().decode("utf-8", "replace").strip()
        except OSError:
            return ""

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


def start_ours(args, workdir, cpus=SERVER_CPU, workers=1):
    """The probe. With several workers it is given no count and, like the
    service, runs one I/O worker per CPU it may run on."""
    port = free_port()
    argv = [args.probe, str(port)] + (["1"] if workers == 1 else [])
    return Server("ours", argv, port, port, workdir, cpus=cpus)


def start_service(args, workdir, cpus=SERVER_CPU, workers=1):
    """The release service under a notify host of the benchmark's own."""
    notify_path = os.path.join(workdir, "notify")
    if os.path.exists(notify_path):
        os.unlink(notify_path)
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    try:
        env = dict(os.environ, NOTIFY_SOCKET=notify_path)
        server = Server("service", [args.service], SERVICE_PORT, SERVICE_PORT, workdir, env=env, cpus=cpus)
        notify.settimeout(5)
        ready = notify.recv(4096)
        if b"READY=1" not in ready:
            server.stop()
            raise RuntimeError(f"the service sent {ready!r} instead of READY=1")
        return server
    finally:
        notify.close()


def start_wine(args, workdir, cpus=SERVER_CPU, workers=1):
    port = free_port()
    exe = args.windows_probe
    return Server("wine", [os.path.join(ROOT, "scripts", "wine-run.sh"), exe, str(port), "1"], port, port,
                  workdir, ready_s=90.0, cpus=cpus)


def start_nginx(args, workdir, cpus=SERVER_CPU, workers=1):
    port, h2_port = free_port(), free_port()
    d = os.path.join(workdir, "nginx")
    os.makedirs(d, exist_ok=True)
    os.chmod(d, 0o777)
    conf = os.path.join(d, "nginx.conf")
    render("nginx.conf.in", conf, DIR=d, PORT=port, H2PORT=h2_port, BODY=args.body, WORKERS=workers)
    return Server("nginx", ["nginx", "-c", conf, "-p", d], port, h2_port, workdir, cpus=cpus)


def start_h2o(args, workdir, cpus=SERVER_CPU, workers=1):
    port = free_port()
    d = os.path.join(workdir, "h2o")
    os.makedirs(d, exist_ok=True)
    os.chmod(d, 0o777)
    body = os.path.join(d, "ping.txt")
    with open(body, "w") as f:
        f.write(args.body)
    os.chmod(body, 0o644)
    conf = os.path.join(d, "h2o.conf")
    render("h2o.conf.in", conf, DIR=d, PORT=port, BODY_FILE=body, WORKERS=workers)
    return Server("h2o", ["h2o", "-c", conf], port, port, workdir, cpus=cpus)


def start_floor(args, workdir, cpus=SERVER_CPU, workers=1):
    """The HTTP/1 rows' floor (tools/http_floor.cpp): one recv and one send of
    a fixed reply per request. Its second port closes each connection after
    its reply, for the new-connection and HTTP/1.0 rows; it has no HTTP/2."""
    port, close_port = free_port(), free_port()
    return Server("floor", [args.floor, str(port), str(close_port), args.body], port, close_port, workdir, cpus=cpus)


STARTERS = {"ours": start_ours, "floor": start_floor, "nginx": start_nginx, "h2o": start_h2o, "service": start_service,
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


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def client(argv, timeout, cpus):
    return subprocess.run(["taskset", "-c", cpu_list(cpus)] + argv, capture_output=True, text=True,
                          timeout=timeout)


def percentile(sorted_values, pct):
    if not sorted_values:
        return None
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * pct / 100))]


def run_wrk(port, seconds, cpus, connections=64, close=False):
    """wrk with one thread per CPU it is given; its latency percentiles cover all of them."""
    argv = ["wrk", f"-t{len(cpus)}", f"-c{max(connections, len(cpus))}", f"-d{seconds}s", "--latency",
            "--timeout", "5s"]
    if close:
        argv += ["-H", "Connection: close"]
    argv.append(f"http://127.0.0.1:{port}/ping")
    for attempt in range(3):
        run = client(argv, seconds + 60, cpus)
        out = run.stdout
        m = re.search(r"Requests/sec:\s+([\d.]+)", out)
        if m:
            break
        # wrk 4.1 now and then ends without its summary (killed by a signal)
        # when many connections close at once; the run is repeated.
        log(f"wrk ended with status {run.returncode} and no summary: {run.stderr.strip()[-300:]!r}; again")
    else:
        raise RuntimeError(f"wrk gave no summary three times: {out[-500:]}")
    result = {"rps": float(m.group(1))}
    for pct in ("50", "99"):
        m = re.search(rf"^\s+{pct}%\s+(\S+)", out, re.M)
        if m:
            result[f"p{pct}"] = to_ms(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    result["errors"] = {k: int(v) for k, v in zip(("connect", "read", "write", "timeout"), m.groups())} if m else {}
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    result["non2xx"] = int(m.group(1)) if m else 0
    return result


def run_ab(port, seconds, cpus, workdir, connections=64):
    """HTTP/1.0 without keep-alive: one connection per request, closed by the server. ab has a
    single thread, so one ab runs on each CPU given, the connections shared out among them; the
    rates add up, and the percentiles are the requests-weighted mean of each ab's own."""
    procs = []
    for i, cpu in enumerate(cpus):
        share = connections // len(cpus) + (1 if i < connections % len(cpus) else 0)
        csv = os.path.join(workdir, f"ab-{i}.csv")
        # -r: a failed receive is counted, not the end of the run.
        argv = ["taskset", "-c", str(cpu), "ab", "-q", "-r", f"-c{max(1, share)}", "-t", str(seconds), "-n", "100000000",
                "-e", csv, f"http://127.0.0.1:{port}/ping"]
        procs.append((subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True), csv))
    rps, failed, weighted = 0.0, 0, {"50": 0.0, "99": 0.0}
    for proc, csv in procs:
        out = proc.communicate(timeout=seconds + 60)[0]
        m = re.search(r"Requests per second:\s+([\d.]+)", out)
        if not m:
            raise RuntimeError(f"ab ended with status {proc.returncode} and no summary: {out[-500:]}")
        r = float(m.group(1))
        rps += r
        failed += int(re.search(r"Failed requests:\s+(\d+)", out).group(1))
        m = re.search(r"Non-2xx responses:\s+(\d+)", out)
        failed += int(m.group(1)) if m else 0
        with open(csv) as f:
            table = dict(line.strip().split(",") for line in f if line[0].isdigit())
        for pct in weighted:
            weighted[pct] += float(table[pct]) * r
    result = {"rps": rps, "failed": failed}
    if rps:
        result.update(p50=weighted["50"] / rps, p99=weighted["99"] / rps)
    return result


def run_h2load(port, seconds, cpus, workdir, connections=None, streams=None, latency=True):
    """h2load with one thread per CPU given (at most one per connection), `connections` of at most
    `streams` requests in flight each (default H2_CONNECTIONS, H2_STREAMS); with `latency`, the
    percentiles come from its per-request log (each request's time from its start to the end of its
    reply)."""
    connections = connections or H2_CONNECTIONS
    streams = streams or H2_STREAMS
    threads = min(len(cpus), connections)
    log_path = os.path.join(workdir, "h2load.log")
    argv = ["h2load", f"-t{threads}", f"-c{connections}", f"-m{streams}", "-D", str(seconds)]
    argv += [f"--log-file={log_path}"] if latency else []
    argv.append(f"http://127.0.0.1:{port}/ping")
    out = client(argv, seconds + 60, cpus).stdout
    rps = float(re.search(r"finished in [^,]+, ([\d.]+) req/s", out).group(1))
    m = re.search(r"requests: (\d+) total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed, (\d+) errored", out)
    total, ok, failed, errored = (int(x) for x in m.groups())
    result = {"rps": rps, "failed": failed + errored, "total": total}
    if not latency:
        return result
    try:
        with open(log_path) as f:
            times = sorted(int(line.rsplit("\t", 1)[1]) for line in f if "\t200\t" in line)
        os.unlink(log_path)
        if times:
            result.update(p50=percentile(times, 50) / 1e3, p99=percentile(times, 99) / 1e3)
    except OSError:
        pass
    return result


def warm_up(port, cpus):
    client(["wrk", f"-t{len(cpus)}", "-c64", "-d1s", f"http://127.0.0.1:{port}/ping"], 30, cpus)


def cpu_times():
    """Busy and total time of every CPU so far (/proc/stat, in ticks)."""
    out = {}
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("cpu") and line[3].isdigit():
                name, *values = line.split()
                values = [int(v) for v in values[:8]]
                out[int(name[3:])] = (sum(values) - values[3] - values[4], sum(values))
    return out


def busy_percent(before, after, cpus):
    """How busy each CPU of `cpus` was between two cpu_times() readings, in per cent."""
    return [100.0 * (after[c][0] - before[c][0]) / max(1, after[c][1] - before[c][1]) for c in cpus]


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
    if "requesting execution is: ." in text:
        raise RuntimeError("the service refused the 1 GiB file without hashing it (its size is not the pinned "
                           "program's): the hash part needs a build pinned to a 1 GiB program")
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
    extra = [s for s in ("service", "wine", "floor") if s in raw["http"]]
    extra_label = {"service": "the service", "wine": "ours under Wine", "floor": "floor"}
    meta = raw.get("meta", {})
    wide = meta.get("wide", False)
    rows = figure_rows(meta)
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
    if wide:
        cpus = meta.get("load_cpus", {})
        short = {"h1": "keep-alive", "h2": "HTTP/2", "close": "new connection", "http10": "HTTP/1.0"}
        spread = "; ".join(f"{short[load]}: CPUs {cpus[load][0]}–{cpus[load][-1]}" for load in LOADS
                           if cpus.get(load))
        add(f"- servers pinned to CPU {SERVER_CPU}, one worker each (the service: its default, one I/O worker per "
            f"CPU it may run on); no throttle: each load generator has CPUs of its own, one thread (ab: one "
            f"process) per CPU, enough that the server is the bottleneck ({spread}); "
            f"{args.reps} repetitions of {args.duration} s per run, servers alternated, medians shown")
    else:
        add(f"- servers pinned to CPU {SERVER_CPU}, one worker each (the service: its default workers, all on "
            f"that CPU); load generators on CPU {CLIENT_CPU}; "
            f"{args.reps} repetitions of {args.duration} s per run, servers alternated, medians shown")
    share = raw.get("meta", {}).get("server_share")
    if share:
        add(f"- **each server limited to {share} % of its CPU** (a cgroup's CPU bandwidth limit, enforced every "
            f"{CpuShare.PERIOD_US // 1000} ms), so that the servers, not the load generators, set the rates: the "
            "req/s ratios compare the servers; latency includes the waits the limit imposes")
    v = raw["versions"]
    if meta.get("ended"):
        add(f"- **the run ended early** ({meta['ended']}): the figures below are those measured before it")
    add(f"- measured: the tree at commit {v.get('commit', '?')} (the builds in use were made from it)")
    add(f"- peers: {v['nginx']}; {v['h2o']}; tools: {v['wrk']}; {v['h2load']}; {v['openssl']}")
    add("")
    add("Ratio: ours ÷ best peer (for latency and memory lower is better, so a ratio "
        "below 1.0 is ours ahead there).")
    add("")
    head = "| figure | ours | " + " | ".join(peers) + " | ratio | goal | met |"
    for e in extra:
        head += f" {extra_label[e]} |"
    if "floor" in extra:
        head += " ours ÷ floor |"
    add(head)
    add("|" + "---|" * (head.count("|") - 1))
    for key, label, higher, digits in rows:
        values = {s: med[s].get(key) for s in servers}
        peer_values = [values[p] for p in peers if values[p] is not None]
        best = (max(peer_values) if higher else min(peer_values)) if peer_values else None
        # The load generator's and busy rows describe the run, not a server: no ratio.
        r = None if "_client_" in key or "_busy" in key or "_gen_" in key else ratio(values.get("ours"), best)
        goal, met = goal_for(key, med, wide)

        def cell(s):
            if s not in med:
                return "–"
            return failed_cell(raw["http"][s]) if med[s].get(key) is None else fmt(med[s][key], digits)
        row = f"| {label} | {cell('ours')} | " + " | ".join(cell(p) for p in peers) + f" | {fmt(r, 2)} | {goal} | {met} |"
        for e in extra:
            row += f" {cell(e)} |"
        if "floor" in extra:
            row += f" {fmt(None if r is None else ratio(values.get('ours'), med['floor'].get(key)), 2)} |"
        add(row)
    add("")
    lines += floor_section(med)
    lines += failed_rounds({s: {"": reps} for s, reps in raw["http"].items()})
    # Other processes on the machine only ever take throughput away, so the best
    # repetition of each server is the figure least disturbed by them.
    add(f"Best of the {args.reps} repetitions (throughput rows; on a shared machine the least disturbed figure):")
    add("")
    add("| figure | ours | " + " | ".join(peers) + " | ours ÷ h2o | ours ÷ nginx |")
    add("|" + "---|" * (len(peers) + 4))
    for key, label, higher, digits in rows:
        if not key.endswith("_rps"):
            continue
        best = {s: max([r[key] for r in raw["http"][s] if r.get(key) is not None], default=None) for s in servers}
        add(f"| {label} | {fmt(best.get('ours'))} | " + " | ".join(fmt(best[p]) for p in peers) +
            f" | {fmt(ratio(best.get('ours'), best.get('h2o')), 2)} | {fmt(ratio(best.get('ours'), best.get('nginx')), 2)} |")
    add("")
    lines += scaling_section(raw, args)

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
    add("- The floor (tools/http_floor.cpp) is the least an HTTP/1 server can do: one thread, one epoll set, "
        "one recv and one send of a fixed 200 reply per request, no parsing; on its second port it closes each "
        "connection after its reply, which then says `Connection: close`. What a server spends above it is "
        "its own work; the kernel's share of a request is in the floor too.")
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
        "sends do for the client). Server busy: that time over the load's wall time, per CPU of the server.")
    if wide:
        h2_streams = meta.get("h2_load", [16, 32])[1]
        add("- Load generators: one thread per CPU they are given (ab, single-threaded: one process per CPU, "
            "the 64 connections shared out, rates summed, percentiles the requests-weighted mean of each "
            "process's own). Their busy rows are their own CPU time over the wall time per CPU, and the "
            "busiest of their CPUs by /proc/stat (which counts every process on it, and a thread the "
            "scheduler left alone on a CPU). With every server busy and every generator below 90 % the "
            "servers set the rates. HTTP/2 latency comes from h2load's per-request log (a request's start "
            f"to the end of its reply, with up to {h2_streams} in flight per connection), taken in a "
            "second run of the same load: writing that log costs h2load more than a request costs the "
            "cheapest servers, so the rate, CPU and busy rows come from a run without it.")
        add("- The goals judge the servers here: CPU per request, latency, memory; req/s follows from CPU "
            "per request while the server is the bottleneck.")
    else:
        add("- Load generator CPU per request: the same for wrk, h2load or ab, on their own CPU. A row's "
            "rate cannot exceed one second divided by it. Where it is about what a peer's server spends per "
            "request against that peer (on loopback a request costs the sending and the receiving side "
            "alike), that row cannot show ours much faster than the peer, however little CPU ours uses. The "
            "busy row is that figure times the rate: near 100 % the load generator, not the server, set the "
            "rate.")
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


LOADS = ("h1", "h2", "close", "http10")
PER_LOAD = ("rps", "p50", "p99", "cpu_us", "server_busy", "server_cpu_busy", "client_us", "client_busy", "gen_own", "gen_busy")
FIGURES = [f"{load}_{f}" for load in LOADS for f in PER_LOAD] + ["idle_mib", "conns_mib", "per_conn_kib"]


# How far above the floor an HTTP/1 row may sit, in CPU per request: what a
# server spends beyond one recv and one send is parsing, routing and
# bookkeeping, microseconds against the kernel's tens.
FLOOR_GOALS = {"h1": 1.2, "close": 1.2}


def floor_section(med):
    """CPU per request of the HTTP/1 rows against the floor's, for ours and the service."""
    floor = med.get("floor")
    if not floor:
        return []
    names = [s for s in ("ours", "service", "nginx", "h2o") if s in med]
    out = ["The floor: server CPU per request on the HTTP/1 rows, ÷ the floor's (one recv and one send of a "
           "fixed reply per request, bench/tools/http_floor.cpp):", "",
           "| load | floor, µs | " + " | ".join(f"{s} ÷ floor" for s in names) + " | goal | met |",
           "|" + "---|" * (len(names) + 4)]
    labels = {"h1": "keep-alive", "close": "new connection", "http10": "HTTP/1.0"}
    for load, label in labels.items():
        key = f"{load}_cpu_us"
        r = {s: ratio(med[s].get(key), floor.get(key)) for s in names}
        bound = FLOOR_GOALS.get(load)
        goal, met = ("", "")
        if bound and r.get("ours") is not None:
            goal = f"≤ {bound}×, also the service"
            met = yes(r["ours"] <= bound and (r.get("service") is None or r["service"] <= bound))
        out.append(f"| {label} | {fmt(floor.get(key), 2)} | " + " | ".join(fmt(r[s], 2) for s in names) +
                   f" | {goal} | {met} |")
    return out + [""]


def failed_cell(reps):
    """A table cell with no figure: ✗ when a round of that server failed."""
    return "✗" if any("failed" in r for r in reps) else "–"


def failed_rounds(table):
    """Lines naming every round that failed, from {server: {label: [figures of each repetition]}}."""
    out = []
    for server, by_label in table.items():
        for label, reps in by_label.items():
            for i, rep in enumerate(reps):
                if "failed" in rep:
                    where = f"{server}{', ' + label if label else ''}"
                    out.append(f"- ✗ {where}, repetition {i + 1} of {len(reps)}: {rep['failed']}")
    if not out:
        return []
    return ["Rounds that failed (their figures left out of the medians; ✗ where no repetition gave one):", ""] + out + [""]


def client_busy(rep, load):
    """The load generator's CPU time over the run's time, in per cent of one CPU."""
    rps, us = rep.get(f"{load}_rps"), rep.get(f"{load}_client_us")
    return rps * us / 1e4 if rps is not None and us is not None else None


def load_labels(meta):
    """Each load's row title, with the load generator as it ran."""
    cpus = meta.get("load_cpus") or {}
    n = {load: len(cpus.get(load, [1])) for load in LOADS}
    where = {load: (f", {n[load]} CPUs" if n[load] > 1 else "") for load in LOADS}
    h2_connections, h2_streams = meta.get("h2_load", [16, 32])  # runs before it was recorded: 16 × 32
    return {
        "h1": f"GET /ping HTTP/1.1 keep-alive, req/s (wrk -t{n['h1']} -c64{where['h1']})",
        "h2": f"GET /ping HTTP/2 prior knowledge, req/s (h2load -t{min(n['h2'], h2_connections)} "
              f"-c{h2_connections} -m{h2_streams}{where['h2']})",
        "close": f"GET /ping, new connection per request, req/s (wrk -t{n['close']} -c64, Connection: close"
                 f"{where['close']})",
        "http10": ("… the same over HTTP/1.0 without keep-alive, req/s (" +
                   (f"{n['http10']} ab, 64 connections in all, one CPU each)" if n["http10"] > 1 else "ab -c64)")),
    }


def figure_rows(meta):
    """(key, label, higher is better, digits) for every row of the main table."""
    wide = meta.get("wide")
    rows = []
    for load, label in load_labels(meta).items():
        rows += [(f"{load}_rps", label, True, 0),
                 (f"{load}_p50", "… latency p50, ms", False, 3),
                 (f"{load}_p99", "… latency p99, ms", False, 3),
                 (f"{load}_cpu_us", "… server CPU per request, µs", False, 2)]
        if wide:
            rows.append((f"{load}_server_busy", "… server busy, % of its CPU", True, 0))
            rows.append((f"{load}_server_cpu_busy", "… its CPU busy, % (all processes on it)", True, 0))
        rows.append((f"{load}_client_us", "… load generator CPU per request, µs", False, 2))
        if wide:
            rows.append((f"{load}_gen_own", "… load generator busy, % of its CPUs (its own CPU time)", False, 0))
            rows.append((f"{load}_gen_busy", "… busiest load generator CPU, % (all processes on it)", False, 0))
        else:
            rows.append((f"{load}_client_busy", "… load generator busy, % of its CPU", False, 0))
    rows += [("idle_mib", "resident set idle, MiB", False, 2),
             ("conns_mib", f"resident set with {IDLE_CONNECTIONS:,} idle keep-alive connections, MiB", False, 2),
             ("per_conn_kib", "… per idle connection, KiB", False, 2)]
    return rows


def yes(ok):
    return "yes" if ok else "**no**"


def goal_for(key, med, wide):
    ours = med.get("ours", {}).get(key)
    peers = [med[p][key] for p in ("nginx", "h2o") if med.get(p, {}).get(key) is not None]
    h2o = med.get("h2o", {}).get(key)
    service = med.get("service", {}).get(key)
    if ours is None:
        return "", ""
    if key == "idle_mib":
        return "≤ 3.5 MiB", yes(ours <= 3.5)
    if key == "per_conn_kib":
        return "≤ 1.2 KiB", yes(ours <= 1.2)
    if wide:
        # The servers set the rates: judged by what each spends per request and
        # by latency, with every server busy and every load generator idling part
        # of the time.
        if key.endswith("_cpu_us"):
            return "≤ 0.9× best peer", yes(bool(peers) and ours <= 0.9 * min(peers))
        if key.endswith("_p99"):
            return "≤ best peer, also the service", yes(bool(peers) and ours <= min(peers) and
                                                         (service is None or service <= min(peers)))
        everyone = [m[key] for m in med.values() if m.get(key) is not None]
        if key.endswith("_server_busy"):
            return "≥ 95 %, every server", yes(min(everyone) >= 95)
        if key.endswith("_gen_busy"):
            return "< 90 %, every run", yes(max(everyone) < 90)
        return "", ""
    if key == "h1_rps":
        return "≥ 1.2× h2o", yes(h2o is not None and ours >= 1.2 * h2o)
    if key == "h2_rps":
        return "≥ 1.5× h2o", yes(h2o is not None and ours >= 1.5 * h2o)
    if key in ("close_rps", "http10_rps"):
        return "≥ 1.0× h2o", yes(h2o is not None and ours >= h2o)
    if key == "h1_p99":
        return "≤ h2o, also the service", yes(h2o is not None and ours <= h2o and (service is None or service <= h2o))
    return "", ""


def scaling_section(raw, args):
    """The scaling table: keep-alive and HTTP/2 req/s on each worker count, ours ÷ the best peer at each."""
    scaling = raw.get("scaling") or {}
    servers = [s for s in ("ours", "nginx", "h2o") if s in scaling]
    if not servers:
        return []
    nproc = raw["meta"]["machine_before"]["nproc"]
    h2_connections, h2_streams = raw["meta"].get("h2_load", [16, 32])
    counts = sorted({int(w) for s in servers for w in scaling[s]})
    med = {s: {w: {k: median([r.get(k) for r in scaling[s].get(str(w), [])])
                   for k in ("h1_rps", "h2_rps", "h1_server_busy", "h2_server_busy", "h1_gen_own", "h2_gen_own",
                             "h1_gen_busy", "h2_gen_busy")}
               for w in counts} for s in servers}
    peers = [s for s in servers if s != "ours"]
    lines = [f"## Scaling: {', '.join(map(str, counts[:-1]))} and {counts[-1]} workers" if len(counts) > 1
             else f"## Scaling: {counts[0]} worker{'s' if counts[0] > 1 else ''}", "",
             "Each server with N workers (ours: the probe with no worker count, which like the service runs one "
             "I/O worker per CPU it may run on; nginx: `worker_processes N`; h2o: `num-threads: N`) pinned to "
             f"CPUs 0 to N − 1, the load generator on CPUs N to {nproc - 1} with one thread per CPU, "
             f"64 × N keep-alive connections (wrk) or {h2_connections} × N HTTP/2 connections of {h2_streams} "
             "streams (h2load). "
             "Medians of the repetitions; busy figures as in the main table (the servers' over all N CPUs).", "",
             "| figure | " + " | ".join(servers) + " | ours ÷ best peer | goal | met |",
             "|" + "---|" * (len(servers) + 4)]
    names = {"h1": "keep-alive", "h2": "HTTP/2"}
    for load in ("h1", "h2"):
        for w in counts:
            values = {s: med[s][w][f"{load}_rps"] for s in servers}
            best = max([values[p] for p in peers if values[p] is not None], default=None)
            goal, met = ("", "")
            if values.get("ours") is not None:
                goal, met = "≥ best peer", yes(best is not None and values["ours"] >= best)
            lines.append(f"| {names[load]}, {w} worker{'s' if w > 1 else ''}, req/s | " +
                         " | ".join(failed_cell(scaling[s].get(str(w), [])) if values[s] is None else fmt(values[s])
                                    for s in servers) +
                         f" | {fmt(ratio(values.get('ours'), best), 2)} | {goal} | {met} |")
            lines.append("| … servers busy, % of their CPUs | " +
                         " | ".join(fmt(med[s][w][f"{load}_server_busy"]) for s in servers) + " | | | |")
            # The rate is the server's only while no generator CPU is saturated.
            gen_busy = [med[s][w][f"{load}_gen_busy"] for s in servers if med[s][w][f"{load}_gen_busy"] is not None]
            lines.append("| … load generator busy, % of its CPUs / busiest CPU | " +
                         " | ".join(f"{fmt(med[s][w][f'{load}_gen_own'])} / {fmt(med[s][w][f'{load}_gen_busy'])}"
                                    for s in servers) +
                         f" | | < 90 %, every server | {yes(bool(gen_busy) and max(gen_busy) < 90)} |")
        if len(counts) > 1:
            lo, hi = counts[0], counts[-1]
            speed = {s: ratio(med[s][hi][f"{load}_rps"], med[s][lo][f"{load}_rps"]) for s in servers}
            best = max([speed[p] for p in peers if speed[p] is not None], default=None)
            ok = speed.get("ours") is not None and best is not None and speed["ours"] >= best
            lines.append(f"| {names[load]}: {hi} workers ÷ {lo} | " + " | ".join(fmt(speed[s], 2) for s in servers) +
                         f" | {fmt(ratio(speed.get('ours'), best), 2)} | ≥ best peer | {yes(ok)} |")
    lines.append("")
    lines += failed_rounds({s: {f"{w} workers": scaling[s][w] for w in sorted(scaling[s], key=int)} for s in servers})
    return lines


# ---------------------------------------------------------------- main


# CPUs each load's generator gets beside the server's on a machine of at least
# four CPUs: enough to keep one server worker busy with room to spare. Against
# a busy server, wrk spends about 1.2 to 1.5 times what the server spends per
# keep-alive request (on loopback each side's send delivers into the other's
# socket), wrk and ab two to three times on a new connection. No more than
# that: a generator thread that sleeps between replies is woken by the
# server's send, at the server's cost.
#
# HTTP/2 is the exception: h2load spends about as much as nginx per request,
# but 2 to 5 times what the cheaper servers spend, and with 32 streams on 16
# connections the server waits for h2load's batches about a quarter of the
# time. So h2load has every other CPU, two connections per thread, and 64
# streams in flight on each: a server always has a batch waiting, and its
# batches stay large (more connections, each with less in flight, cost the
# cheapest servers more per request: smaller batches, more system calls).
LOAD_CPUS = {"h1": 3, "h2": 7, "close": 5, "http10": 5}
H2_CONNECTIONS, H2_STREAMS = 14, 64
# Worker counts of the scaling part. Beyond 3 the generators are what limit:
# with 4 workers wrk and h2load on the 4 CPUs left ran 97 to 99 % busy, and
# the table measured them, not the servers.
SCALING_WORKERS = (1, 2, 3)


def load_cpus(args, load):
    if not args.wide:
        return [int(CLIENT_CPU)]
    return list(range(1, min(os.cpu_count(), 1 + LOAD_CPUS[load])))


def timed_load(args, server, server_cpus, gen_cpus, figures, key, load):
    """Runs `load` and records beside its result the server's CPU time per
    request, how busy the server's CPUs were (its CPU time over the wall time,
    per CPU), the load generator's CPU time per request, its own CPU time over
    the wall time per CPU it had, and how busy the busiest of its CPUs was
    (/proc/stat: every process on it counts, as does a thread the scheduler
    left alone on it). Near 100 % on a generator CPU, the generator and not the
    server may have set the rate."""
    cpu0, client0, ticks0, t0 = server.cpu_seconds(), children_cpu_seconds(), cpu_times(), time.monotonic()
    result = load()
    wall = time.monotonic() - t0
    server_cpu, client_cpu, ticks = server.cpu_seconds() - cpu0, children_cpu_seconds() - client0, cpu_times()
    requests = result["rps"] * args.duration
    if requests:
        figures[f"{key}_cpu_us"] = server_cpu / requests * 1e6
        figures[f"{key}_client_us"] = client_cpu / requests * 1e6
    figures[f"{key}_server_busy"] = 100.0 * server_cpu / wall / server_cpus
    # How busy the server's CPUs were with anything: above the server's own
    # share, other processes took that CPU time from it.
    figures[f"{key}_server_cpu_busy"] = statistics.mean(busy_percent(ticks0, ticks, range(server_cpus)))
    figures[f"{key}_gen_busy"] = max(busy_percent(ticks0, ticks, gen_cpus))
    figures[f"{key}_gen_own"] = 100.0 * client_cpu / wall / len(gen_cpus)
    figures[f"{key}_gen_cpus"] = len(gen_cpus)
    figures[f"{key}_rps"] = result["rps"]
    for pct in ("p50", "p99"):
        if result.get(pct) is not None:
            figures[f"{key}_{pct}"] = result[pct]
    return result


# What may end one server's round without ending the run: a server that does
# not start, a load generator that dies or prints no summary, a server that
# stops answering. The round keeps the figures it has and says why it ended.
ROUND_FAULTS = (StartFailed, RuntimeError, OSError, subprocess.SubprocessError, AttributeError, ValueError)


def kept_round(what, round_fn):
    """Runs one server's round into a figures dict of its own; a fault marks
    the dict ("failed": why) and leaves the figures measured before it."""
    figures = {}
    try:
        round_fn(figures)
    except ROUND_FAULTS as e:
        reason = f"did not start, twice: {e}" if isinstance(e, StartFailed) else f"{type(e).__name__}: {e}"
        log(f"{what}: {reason}")
        figures["failed"] = reason[:600]
    return figures


def http_round(args, name, workdir, figures):
    server = start_server(STARTERS[name], args, workdir)
    if args.share:
        args.share.add(server)
    try:
        if name not in ("wine",):
            mem = measure_memory(server)
            figures["idle_mib"] = mem["idle_kib"] / 1024
            figures["conns_mib"] = mem["conns_kib"] / 1024
            figures["per_conn_kib"] = (mem["conns_kib"] - mem["idle_kib"]) / IDLE_CONNECTIONS
        warm_up(server.port, load_cpus(args, "h1"))

        def timed(key, load):
            return timed_load(args, server, 1, load_cpus(args, key), figures, key, lambda: load(load_cpus(args, key)))

        h1 = timed("h1", lambda cpus: run_wrk(server.port, args.duration, cpus))
        figures.update(h1_errors=h1["errors"], h1_non2xx=h1["non2xx"])
        if name == "floor":
            # No HTTP/2; the connections that close after their reply are on its second port.
            close = timed("close", lambda cpus: run_wrk(server.h2_port, args.duration, cpus, close=True))
            figures.update(close_errors=close["errors"], close_non2xx=close["non2xx"])
            http10 = timed("http10", lambda cpus: run_ab(server.h2_port, args.duration, cpus, workdir))
            figures.update(http10_failed=http10["failed"])
            return
        # h2load's per-request log costs it more than a request costs the cheapest servers: with
        # it, ours was left 53 % busy by 7 generator CPUs; without it, 99 %. So the rate and the
        # CPU figures come from a run without the log, the percentiles from a second run with it.
        h2 = timed("h2", lambda cpus: run_h2load(server.h2_port, args.duration, cpus, workdir, latency=False))
        h2_latency = run_h2load(server.h2_port, args.duration, load_cpus(args, "h2"), workdir)
        figures.update({f"h2_{pct}": h2_latency[pct] for pct in ("p50", "p99") if pct in h2_latency})
        figures.update(h2_failed=h2["failed"] + h2_latency["failed"])
        close = timed("close", lambda cpus: run_wrk(server.port, args.duration, cpus, close=True))
        figures.update(close_errors=close["errors"], close_non2xx=close["non2xx"])
        http10 = timed("http10", lambda cpus: run_ab(server.port, args.duration, cpus, workdir))
        figures.update(http10_failed=http10["failed"])
    finally:
        server.stop()


def scaling_round(args, name, workers, workdir, figures):
    """Keep-alive and HTTP/2 on `workers` workers pinned to as many CPUs, the
    load generators on all the others, with as many connections per worker as
    the one-worker table has in all."""
    server_cpus = list(range(workers))
    gen_cpus = list(range(workers, os.cpu_count()))
    server = start_server(STARTERS[name], args, workdir, cpus=cpu_list(server_cpus), workers=workers)
    try:
        warm_up(server.port, gen_cpus)
        timed_load(args, server, workers, gen_cpus, figures, "h1",
                   lambda: run_wrk(server.port, args.duration, gen_cpus, connections=64 * workers))
        timed_load(args, server, workers, gen_cpus, figures, "h2",
                   lambda: run_h2load(server.h2_port, args.duration, gen_cpus, workdir, connections=H2_CONNECTIONS * workers,
                                         latency=False))
    finally:
        server.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="", help="native build directory")
    p.add_argument("--windows-build", default="", help="Windows build directory (empty: no Wine figures)")
    p.add_argument("--reps", type=int, default=5, help="repetitions (at least 3)")
    p.add_argument("--duration", type=int, default=5, help="seconds per load run")
    p.add_argument("--only", default="http,scaling,capture",
                   help="comma-separated parts to run: http, scaling (only on machines of at least 4 CPUs), "
                        "capture, hash (a build whose pinned program is 1 GiB: the service refuses a file of "
                        "another size without hashing it; bench/start_latency.py times the hash of its "
                        "100 MiB program)")
    p.add_argument("--out", help="the report (default results/latest.md, with --server-share results/server-bound.md)")
    p.add_argument("--no-service", dest="with_service", action="store_false",
                   help=f"leave out the release service (it needs port {SERVICE_PORT} free)")
    p.add_argument("--server-share", type=int, default=0, metavar="PERCENT",
                   help="limit each server to PERCENT %% of its CPU (needs root and a cgroup CPU controller), so "
                        "that the servers, not the load generators, set the rates; runs the HTTP loads only, "
                        "without the Wine column")
    p.add_argument("--rerender", metavar="RESULTS_MD", help="write the report again from an earlier run's raw figures "
                   "(a report, or the -progress.json a run that ended early left beside it)")
    args = p.parse_args()
    args.share = None
    # At least four CPUs: each load's generator gets CPUs of its own beside the
    # server's, enough to keep the server busy; fewer: one CPU for every load.
    args.wide = (os.cpu_count() or 1) >= 4 and not args.server_share
    if args.out is None:
        args.out = os.path.join(HERE, "results", "server-bound.md" if args.server_share else "latest.md")
    if args.rerender:
        with open(args.rerender) as f:
            text = f.read()
        # A report (its raw figures between the last fences) or a run's progress file.
        if not args.rerender.endswith(".json"):
            text = text[text.index("```\n") + 4:text.rindex("\n```")]
        write_report(args, json.loads(text))
        return
    if not args.build:
        sys.exit("bench: --build is required")
    if args.reps < 1 or args.duration < 1:
        sys.exit("bench: --reps and --duration must be positive")

    args.probe = os.path.join(args.build, "tests", "control_server_probe")
    args.service = os.path.abspath(os.path.join(args.build, "OrvaneHelperService"))
    args.floor = os.path.join(args.build, "http_floor")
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
    if not args.wide:
        parts.discard("scaling")
    started = datetime.datetime.now(datetime.timezone.utc)
    t_start = time.monotonic()
    machine_before = machine_description()
    raw = {"versions": versions(), "http": {}, "scaling": {}, "hash": {"ours": [], "openssl": [], "sha256sum": []},
           "capture": {"ours": [], "cat": []}}
    http_names = ["ours", "nginx", "h2o"]
    if os.access(args.floor, os.X_OK):
        http_names.insert(1, "floor")
    else:
        log(f"{args.floor} missing: no floor under the HTTP/1 rows")
    if args.with_service:
        if not os.access(args.service, os.X_OK):
            sys.exit(f"bench: {args.service} missing: build first")
        http_names.append("service")
    http_names += ["wine"] if args.windows_probe else []
    workdir = tempfile.mkdtemp(prefix="orvane-bench-")
    os.chmod(workdir, 0o755)

    def meta(ended=None):
        return {"machine_before": machine_before, "machine_after": machine_description(),
                "started": started.isoformat(), "elapsed": time.monotonic() - t_start,
                "reps": args.reps, "duration": args.duration, "server_share": args.server_share,
                "wide": args.wide, "load_cpus": {load: load_cpus(args, load) for load in LOADS},
                "h2_load": [H2_CONNECTIONS, H2_STREAMS], "ended": ended}

    progress = Progress(args.out, meta)
    log(f"each round's figures are kept in {progress.path} as the run goes")
    ended = None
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
                    what = f"rep {rep + 1}/{args.reps}: HTTP loads on {name}"
                    log(what)
                    raw["http"].setdefault(name, []).append(
                        kept_round(what, lambda figures: http_round(args, name, workdir, figures)))
                    progress.keep(raw)
            if "scaling" in parts:
                for workers in SCALING_WORKERS:
                    if workers >= os.cpu_count():
                        continue
                    for name in ("ours", "nginx", "h2o"):
                        what = f"rep {rep + 1}/{args.reps}: scaling, {workers} workers, {name}"
                        log(what)
                        raw["scaling"].setdefault(name, {}).setdefault(str(workers), []).append(
                            kept_round(what, lambda figures: scaling_round(args, name, workers, workdir, figures)))
                        progress.keep(raw)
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
                progress.keep(raw)
    except BaseException as e:
        # Whatever ends the run early (an interrupt, a fault outside a server's
        # round), the report still shows every figure measured before it.
        ended = f"{type(e).__name__}: {e}"[:300]
        raise
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
        if args.share:
            args.share.remove()
        raw["meta"] = meta(ended)
        progress.keep(raw)
        if ended is None:
            write_report(args, raw)
            progress.remove()
        else:
            try:
                write_report(args, raw)
            except Exception as e:  # the progress file still holds every figure
                log(f"no report from the figures so far ({e}); they are in {progress.path}")


class Progress:
    """The raw figures of a run so far, rewritten whole after every round
    (beside the report, as <report>-progress.json) so that a run that ends
    early loses nothing already measured; `--rerender` writes the report from
    it. Removed once the report of a complete run is written."""

    def __init__(self, out, meta):
        self.path = os.path.splitext(out)[0] + "-progress.json"
        self.meta = meta
        os.makedirs(os.path.dirname(os.path.abspath(self.path)), exist_ok=True)

    def keep(self, raw):
        raw = dict(raw, meta=raw.get("meta") or self.meta("the run had not ended when this was written"))
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(raw, f, indent=1, default=str)
        os.replace(tmp, self.path)

    def remove(self):
        try:
            os.unlink(self.path)
        except OSError:
            pass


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
