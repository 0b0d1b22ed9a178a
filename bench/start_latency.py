#!/usr/bin/python3
"""Start and stop latency of the service against the same work done directly.

Each server (control_server_probe on a free port, and the release service under
a notify host of this script's own on its fixed port; with --windows-build the
Windows probe under Wine and the Windows service under Wine's service manager)
runs pinned to CPU 0, the client on CPU 1, and answers, over one HTTP/1.1
keep-alive connection, ROUNDS rounds of

    POST /start   with no child running
    POST /start   replacing the child the first one launched
    POST /stop    of the child the second one launched, at once
    POST /start   untimed, then 100 ms later
    GET /ping     which wakes the server's idle CPU (timed on its own), then
    POST /stop    of that child, past its own start-up: what a user's stop meets

each start's reply empty (accepted), then ROUNDS refused starts of a file of the
pinned program's size with other bytes (hashed in full, nothing launched),
ROUNDS of a file one byte short (opened and checked alike, refused by its size
before a byte is read) and ROUNDS of a file that does not exist (the HTTP and
pool hand-off alone). The service's hash time is the difference of the first
two refusals' medians.

Two pinned programs: the demo, and the demo padded to 100 MiB (an executable
with bytes appended still runs), for which a tree of its own is configured with
its digest (build/release-100m, build/windows-100m). Each program is started
from a directory only root can write (it runs in place) and from one everyone
can write (it runs from a private copy of the bytes hashed), so the copy's cost
shows.

The baseline, start_baseline (bench/tools/start_baseline.cpp, built beside
the service), does the same work directly on the same CPU: the hash in reads of
4096 bytes, the launch with standard error on a pipe and a reader thread, the
termination and the wait. Its hash alone, in one thread, is the hashing bound.

The report goes into bench/results/latest.md, a section for each platform
between its own markers, and to standard output.

  bench/start_latency.py [--build build/release] [--windows-build build/windows]
                         [--only native,wine] [--rounds 200] [--big-rounds 40]
"""

import argparse
import datetime
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (helpers: servers, the notify host, the machine)

HERE = bench.HERE
ROOT = bench.ROOT
MIB = 1 << 20
KINDS = ("native", "wine")
KIND_LABEL = {"native": "natively", "wine": "Windows build under Wine"}
# The goals of the start and stop rows: the service's median ÷ the baseline's.
GOALS = {"native": {"empty": 2.0, "replace": 2.0, "stop_settled": 2.0},
         "wine": {"empty": 1.5, "replace": 1.5, "stop_settled": 2.0}}
# How long a child runs before the settled stop (start_baseline's kSettle).
SETTLE_S = 0.1
HASH_GOAL = 1.05
# The hash goal judges a program this large or larger: there the hash is the
# start's cost. For the demo (0.2 ms of hashing) the difference of two
# requests' medians is as much the request's cold caches as the hash.
HASH_JUDGED_BYTES = 16 * MIB
OPENSSL_ROUNDS = 5


def log(*parts):
    print("start_latency:", *parts, file=sys.stderr, flush=True)


def begin_marker(kind):
    return f"<!-- start_{kind}: written by bench/start_latency.py -->"


def end_marker(kind):
    return f"<!-- end of start_{kind} -->"


# ---------------------------------------------------------------- builds and files


def cache_value(build_dir, name):
    """A CMake cache variable of a configured tree, or None."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                m = re.match(rf"{re.escape(name)}:\w+=(.*)$", line.rstrip("\n"))
                if m:
                    return m.group(1)
    except OSError:
        pass
    return None


def sha256_hex(path):
    import hashlib
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(MIB):
            h.update(chunk)
    return h.hexdigest()


def write_padded(source, out, size):
    """`source` with a fixed pattern appended up to `size` bytes; the same bytes every time."""
    data = open(source, "rb").read()
    if len(data) > size:
        sys.exit(f"start_latency: {source} is larger than {size} bytes")
    if os.path.exists(out) and os.path.getsize(out) == size:
        with open(out, "rb") as f:
            if f.read(len(data)) == data:
                return
    pattern = bytes(range(256)) * (MIB // 256)
    with open(out + ".part", "wb") as f:
        f.write(data)
        left = size - len(data)
        while left:
            f.write(pattern[:min(left, len(pattern))])
            left -= min(left, len(pattern))
    os.replace(out + ".part", out)


class Tree:
    """A build tree: its programs and its pinned program for one platform."""

    def __init__(self, kind, build_dir, pinned):
        self.kind, self.dir, self.pinned = kind, os.path.abspath(build_dir), pinned
        exe = ".exe" if kind == "wine" else ""
        self.probe = os.path.join(self.dir, "tests", "control_server_probe" + exe)
        self.service = os.path.join(self.dir, "OrvaneHelperService" + exe)
        self.baseline = os.path.join(self.dir, "start_baseline" + exe)
        self.exe = exe


def big_tree(kind, small, args):
    """The tree whose pinned program is the small tree's demo padded to
    --big-mib MiB: configured (again) when its digest is not the padded file's,
    and built."""
    preset = "release" if kind == "native" else "windows"
    build_dir = os.path.join(ROOT, "build", f"{preset}-{args.big_mib}m")
    os.makedirs(build_dir, exist_ok=True)
    size = args.big_mib * MIB
    pinned = os.path.join(build_dir, f"pinned-{args.big_mib}m{small.exe}")
    write_padded(os.path.join(small.dir, "orvane_demo" + small.exe), pinned, size)
    digest = sha256_hex(pinned)
    if cache_value(build_dir, "EXPECTED_DIGEST") != digest:
        define = [f"-DEXPECTED_DIGEST={digest}"]
        # A tree that also pins the size must be told the padded file's.
        if cache_value(small.dir, "EXPECTED_SIZE") is not None:
            define.append(f"-DEXPECTED_SIZE={size}")
        log(f"configuring {build_dir} for the {args.big_mib} MiB program")
        subprocess.run(["cmake", "--preset", preset, "-B", build_dir] + define, cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
    tree = Tree(kind, build_dir, pinned)
    if not args.no_build:
        build(tree)
    return tree


def build(tree):
    targets = ["control_server_probe", "OrvaneHelperService", "start_baseline"]
    if tree.kind == "wine":
        targets.append("service_exit_waiter")  # the harness watches the service with it
    log(f"building {tree.dir}")
    subprocess.run(["cmake", "--build", tree.dir, "-j2", "--target"] + targets, check=True,
                   stdout=subprocess.DEVNULL)


def place(directory, name, source):
    """Copies `source` into `directory` as `name`; returns the copy's path,
    a file beside it of the same size whose last byte differs, and one without
    the last byte (refused by its size after the open, before a byte is read)."""
    path = os.path.join(directory, name)
    shutil.copyfile(source, path)
    os.chmod(path, 0o755)
    other = os.path.join(directory, "other-" + name)
    shutil.copyfile(source, other)
    with open(other, "r+b") as f:
        f.seek(-1, os.SEEK_END)
        last = f.read(1)
        f.seek(-1, os.SEEK_END)
        f.write(bytes([last[0] ^ 0xFF]))
    short = os.path.join(directory, "short-" + name)
    shutil.copyfile(source, short)
    os.truncate(short, os.path.getsize(source) - 1)
    return path, other, short


def make_directories(workdir):
    """One directory only root can write (the program runs in place) and one
    everyone can write, owned by an unprivileged user (it runs from a copy)."""
    installed = os.path.join(workdir, "installed")
    client = os.path.join(workdir, "client")
    os.mkdir(installed, 0o755)
    os.mkdir(client)
    os.chmod(client, 0o777)
    if os.geteuid() == 0:
        os.chown(client, 65534, 65534)
    return {"in place": installed, "copy": client}


def as_seen_by(kind, path):
    """The path as the server names it: under Wine the Z: drive's."""
    path = os.path.abspath(path)
    return "Z:" + path.replace("/", "\\") if kind == "wine" else path


# ---------------------------------------------------------------- the client


class Connection:
    """One keep-alive HTTP/1.1 connection; each call times one request until
    its whole reply has come."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=300)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.rest = b""

    def call(self, request):
        t0 = time.perf_counter()
        self.sock.sendall(request)
        data = self.rest
        while b"\r\n\r\n" not in data:
            data += self._recv()
        head, body = data.split(b"\r\n\r\n", 1)
        m = re.search(rb"\r\ncontent-length:\s*(\d+)", head, re.I)
        length = int(m.group(1)) if m else 0
        while len(body) < length:
            body += self._recv()
        ms = (time.perf_counter() - t0) * 1e3
        self.rest = body[length:]
        return int(head.split(b" ", 2)[1]), body[:length], ms

    def _recv(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed the connection")
        return chunk

    def close(self):
        self.sock.close()


def start_request(path, arg):
    body = json.dumps({"path": path, "arg": arg}).encode()
    return (b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


STOP_REQUEST = b"POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
PING_REQUEST = b"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def expect(reply, accepted, what):
    status, body, ms = reply
    if status != 200 or (accepted and body) or (not accepted and not body.startswith(b"The SHA256 hash")):
        raise RuntimeError(f"{what}: {status} {body[:300]!r}")
    return ms


def percentile(values, p):
    values = sorted(values)
    k = min(len(values) - 1, max(0, int(round(p / 100 * (len(values) - 1)))))
    return values[k]


def summary(values):
    return {"n": len(values), "p50": percentile(values, 50), "p99": percentile(values, 99), "max": max(values)}


def measure_server(port, kind, placements, rounds):
    """The start, stop and refusal series on the server at `port`, for each
    placement of the pinned program; summaries in ms."""
    out = {}
    conn = Connection(port)
    try:
        for placement, files in placements.items():
            program, other, short, missing = (as_seen_by(kind, p) for p in files)
            start, refused, sized, absent = start_request(program, "wait"), start_request(other, ""), \
                start_request(short, ""), start_request(missing, "")
            bench.warm_cache(files[0])
            bench.warm_cache(files[1])
            # One round unrecorded: the first launch maps what later ones find ready.
            expect(conn.call(start), True, "start")
            expect(conn.call(STOP_REQUEST), True, "stop")
            series = {"empty": [], "replace": [], "stop": [], "idle_ping": [], "stop_settled": [], "refused": [],
                      "sized": [], "missing": []}
            for _ in range(rounds):
                series["empty"].append(expect(conn.call(start), True, f"start from {placement}"))
                series["replace"].append(expect(conn.call(start), True, f"replacing start from {placement}"))
                series["stop"].append(expect(conn.call(STOP_REQUEST), True, "stop"))
                expect(conn.call(start), True, f"start from {placement}")
                time.sleep(SETTLE_S)
                # After 100 ms with nothing to do the server's CPU is idle, and the
                # first request of any kind pays for waking it; the baseline's
                # stop, timed inside a thread that is already running, does not.
                status, _, ms = conn.call(PING_REQUEST)
                if status != 200:
                    raise RuntimeError(f"ping: {status}")
                series["idle_ping"].append(ms)
                series["stop_settled"].append(expect(conn.call(STOP_REQUEST), True, "stop"))
            for _ in range(rounds):
                series["refused"].append(expect(conn.call(refused), False, "start of the other bytes"))
            for _ in range(rounds):
                series["sized"].append(expect(conn.call(sized), False, "start of a file one byte short"))
            for _ in range(rounds):
                series["missing"].append(expect(conn.call(absent), False, "start of a missing file"))
            out[placement] = {k: summary(v) for k, v in series.items()}
    finally:
        conn.close()
    return out


# ---------------------------------------------------------------- servers


def pin_processes(pids):
    for pid in pids:
        subprocess.run(["taskset", "-a", "-c", "-p", bench.SERVER_CPU, str(pid)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


def with_server(kind, name, tree, workdir, work):
    """Runs work(port) against one server of the tree, started and stopped here."""
    if name == "probe":
        port = bench.free_port()
        argv = [tree.probe, str(port), "1"]
        if kind == "wine":
            argv = [os.path.join(ROOT, "scripts", "wine-run.sh")] + argv
        server = bench.Server(f"probe-{kind}", argv, port, port, workdir, ready_s=90.0)
        try:
            return work(port)
        finally:
            server.stop()
    if kind == "native":
        server = bench.start_service(types.SimpleNamespace(service=tree.service), workdir)
        try:
            return work(bench.SERVICE_PORT)
        finally:
            server.stop()
    # Wine's service manager starts the service; it is pinned once it runs.
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import service_harness as harness
    service = harness.start_windows_service(tree.dir)
    try:
        image = harness.windows_path(tree.service)
        pin_processes(harness.processes_matching(image, "WINEPREFIX=" + harness.wine_prefix() + "\0"))
        return work(harness.PORT)
    finally:
        harness.stop_windows_service(service)


def run_baseline(kind, tree, program, rounds, workdir):
    """start_baseline's per-step times in ms, and the digest it computed."""
    argv = [tree.baseline, as_seen_by(kind, program), str(rounds), "wait"]
    if kind == "wine":
        argv = [os.path.join(ROOT, "scripts", "wine-run.sh")] + argv
    out_path = os.path.join(workdir, "baseline.json")
    # Its children inherit its standard output: a file, which nobody waits on.
    with open(out_path, "wb") as out:
        subprocess.run(["taskset", "-c", bench.SERVER_CPU] + argv, stdout=out, stdin=subprocess.DEVNULL,
                       check=True, timeout=600 + rounds * 10)
    with open(out_path) as f:
        figures = json.load(f)
    digest = figures.pop("digest")
    return digest, {k: [v / 1e3 for v in values] for k, values in figures.items()}


def time_openssl(path):
    """`openssl dgst -sha256` on the file, process start included; ms."""
    values = []
    for _ in range(OPENSSL_ROUNDS):
        t0 = time.perf_counter()
        subprocess.run(["taskset", "-c", bench.SERVER_CPU, "openssl", "dgst", "-sha256", path], check=True,
                       stdout=subprocess.DEVNULL)
        values.append((time.perf_counter() - t0) * 1e3)
    return summary(values)


def measure_kind(kind, args, workdir):
    small_dir = args.build if kind == "native" else args.windows_build
    small = Tree(kind, small_dir, os.path.join(os.path.abspath(small_dir), "orvane_demo" + ("" if kind == "native"
                                                                                           else ".exe")))
    if not args.no_build:
        build(small)
    trees = {"demo": small, "big": big_tree(kind, small, args)}
    for tree in trees.values():
        for f in (tree.probe, tree.baseline, tree.pinned):
            if not os.path.exists(f):
                sys.exit(f"start_latency: {f} missing: build first")
    servers = ["probe"] + (["service"] if args.with_service else [])
    raw = {"programs": {}}
    for label, tree in trees.items():
        rounds = args.rounds if label == "demo" else args.big_rounds
        d = tempfile.mkdtemp(prefix=f"{label}-", dir=workdir)
        os.chmod(d, 0o755)
        dirs = make_directories(d)
        name = ("demo" if label == "demo" else f"big{args.big_mib}m") + tree.exe
        placements = {}
        for placement, directory in dirs.items():
            program, other, short = place(directory, name, tree.pinned)
            placements[placement] = (program, other, short, os.path.join(directory, "missing" + tree.exe))
        size = os.path.getsize(tree.pinned)
        entry = {"bytes": size, "rounds": rounds, "servers": {}}
        # Half the baseline's rounds before the servers and half after, so that
        # a change in the machine's load during the run touches both sides.
        baseline = {}

        def baseline_rounds(n):
            log(f"{kind}, {label}: the baseline, {n} rounds")
            digest, figures = run_baseline(kind, tree, placements["in place"][0], n, d)
            if digest != sha256_hex(tree.pinned):
                raise RuntimeError(f"start_baseline computed {digest}, not the file's digest")
            for k, values in figures.items():
                baseline.setdefault(k, []).extend(values)

        baseline_rounds((rounds + 1) // 2)
        if kind == "native":
            entry["openssl"] = time_openssl(placements["in place"][1])
        for server in servers:
            log(f"{kind}, {label}: the {server}, {rounds} rounds per placement")
            entry["servers"][server] = with_server(
                kind, server, tree, d, lambda port: measure_server(port, kind, placements, rounds))
        if rounds > 1:
            baseline_rounds(rounds // 2)
        entry["baseline"] = {k: summary(v) for k, v in baseline.items()}
        raw["programs"][label] = entry
        shutil.rmtree(d, ignore_errors=True)
    return raw


# ---------------------------------------------------------------- report


def fmt(v, digits=2):
    return "–" if v is None else f"{v:,.{digits}f}"


def cell(s):
    return "–" if s is None else f"{fmt(s['p50'])} / {fmt(s['p99'])}"


def size_label(n):
    if n >= 10 * MIB:
        return f"{n / MIB:.0f} MiB"
    return f"{n / MIB:.1f} MiB" if n >= MIB else f"{n / 1024:.0f} KiB"


def yes(ok):
    return "yes" if ok else "**no**"


def render(kind, raw, started, rounds_note):
    lines = []
    add = lines.append
    before, after = raw["machine_before"], bench.machine_description()
    add(begin_marker(kind))
    add(f"## Start and stop latency, {KIND_LABEL[kind]}: the service against the same work done directly")
    add("")
    add(f"- date: {started.strftime('%Y-%m-%d %H:%M UTC')}, {raw['elapsed'] / 60:.1f} min; commit "
        f"{bench.versions()['commit']}")
    add(f"- machine: {before['nproc']} CPUs, {before['cpu']} (SHA extensions: {before['sha_ni']}), kernel "
        f"{before['kernel']}; load average before: {before['load']}, after: {after['load']}")
    if float(before["load"].split()[0]) >= 0.75 * (before["nproc"] or 1):
        add(f"- **the machine was busy** (a load average of {before['load'].split()[0]} before the run): the "
            "figures are noisy, the p99 above all")
    add(f"- servers, their children and the baseline pinned to CPU {bench.SERVER_CPU}, the client (Python, one "
        f"keep-alive connection, TCP_NODELAY) on CPU {bench.CLIENT_CPU}; {rounds_note}")
    add("- each cell: median / p99 in ms, timed by the client from sending the request to the reply's last "
        "byte (the service's figures include the HTTP round trip; the refusal of a missing file shows what "
        "that is)")
    add("")
    for label, entry in raw["programs"].items():
        servers = list(entry["servers"])
        base = entry["baseline"]
        title = "the demo" if label == "demo" else "the demo padded"
        add(f"### Pinned program: {title}, {size_label(entry['bytes'])} ({entry['bytes']:,} bytes), "
            f"{entry['rounds']} rounds")
        add("")
        cols = [(s, p) for s in servers for p in ("in place", "copy")]
        head = "| figure | " + " | ".join(f"{s}, {p}" for s, p in cols) + " | baseline | " + \
            " | ".join(f"{s} ÷ baseline, {p}" for s, p in cols if s == servers[-1]) + " | goal | met |"
        add(head)
        add("|" + "---|" * (head.count("|") - 1))
        judged = servers[-1]  # the service when it was measured: what users run
        for key, text in (("empty", "accepted start, slot empty"),
                          ("replace", "accepted start replacing a held child"),
                          ("stop_settled", f"stop of a held child that has run {SETTLE_S * 1e3:.0f} ms "
                                           "(the server woken by a ping just before)"),
                          ("stop", "stop of a held child right after its start")):
            if key not in base:  # figures from before the settled stop was measured
                continue
            values = [cell(entry["servers"][s][p][key]) for s, p in cols]
            b = base[key]["p50"]
            ratios = [entry["servers"][judged][p][key]["p50"] / b for p in ("in place", "copy")]
            goal = GOALS[kind].get(key)
            met = " / ".join(yes(r <= goal) for r in ratios) if goal else ""
            add(f"| {text} | " + " | ".join(values) + f" | {cell(base[key])} | " +
                " | ".join(fmt(r) for r in ratios) + (f" | ≤ {goal:g}× | {met} |" if goal else " | | |"))
        for key, text in (("idle_ping", f"GET /ping after {SETTLE_S * 1e3:.0f} ms idle (waking the server)"),
                          ("refused", "refused start, the pinned size with other bytes"),
                          ("sized", "refused start, one byte short (the open and its checks, nothing read)"),
                          ("missing", "refused start, file missing (HTTP and pool alone)")):
            if key not in entry["servers"][judged]["in place"]:
                continue
            add(f"| {text} | " + " | ".join(cell(entry["servers"][s][p][key]) for s, p in cols) +
                " | | | | | |")
        # The service's hash: what reading and hashing the whole file adds to a
        # refusal that opened and checked the file alike.
        hashes = [entry["servers"][s][p]["refused"]["p50"] - entry["servers"][s][p]["sized"]["p50"]
                  for s, p in cols]
        bound = base["hash_alone"]["p50"]
        r = hashes[cols.index((judged, "in place"))] / bound
        r_copy = hashes[cols.index((judged, "copy"))] / bound
        add("| hash: the two sized refusals' medians apart | " + " | ".join(fmt(h) for h in hashes) +
            f" | {cell(base['hash_alone'])} (bound) | {fmt(r)} | {fmt(r_copy)} | " +
            (f"≤ {HASH_GOAL:g}× in place | {yes(r <= HASH_GOAL)} |" if entry["bytes"] >= HASH_JUDGED_BYTES
             else "| |"))
        if "openssl" in entry:
            add("| `openssl dgst -sha256` of the file, process start included | " + " | ".join("" for _ in cols) +
                f" | {cell(entry['openssl'])} | | | | |")
        add("")
        add("The baseline's steps (median / p99, ms): "
            f"slot empty: hash {cell(base['empty_hash'])}, launch {cell(base['empty_launch'])}; "
            f"replacing: end of the held child {cell(base['replace_end'])}, hash {cell(base['replace_hash'])}, "
            f"launch {cell(base['replace_launch'])}.")
        add("")
    add("The baseline is `start_baseline` (bench/tools/start_baseline.cpp), built in the same tree: SHA-256 over "
        "reads of 4096 bytes with the service's library (OpenSSL natively, CNG on Windows), the launch with "
        "standard error on a pipe that a thread of its own reads (natively `posix_spawn`, on Windows "
        "`CreateProcessW`), then the termination and the wait; its hash alone, in one thread with no child "
        "running, is the bound. Every program starts with the argument `wait` and sleeps until it is ended. "
        f"The stop is judged on a child that has run {SETTLE_S * 1e3:.0f} ms, past its own start-up, as a "
        "user's stop finds it; right after a launch the child is still loading on the CPU everything here is "
        "pinned to, and each thread the service's stop wakes (its pool's, then the connection's) waits behind "
        "it, which the baseline's stop, in the thread that launched, does not. Before that stop a GET /ping "
        "wakes the server: after 100 ms with nothing to do its CPU has gone idle, and whatever request comes "
        "first pays for waking it (the ping's row against the missing file's, sent back to back), while the "
        "baseline's stop is timed from inside a thread that is already running. "
        "\"In place\": the program in a directory only root can write, launched from there; \"copy\": in one "
        "everyone can write, launched from a private copy (natively a sealed memfd, on Windows a file under "
        "`launch\\` beside the server's executable), written while the first start hashed the file and kept "
        "for later starts of the same program, which then copy nothing. The refusal of the other bytes "
        "hashes the whole file (and, from the open directory, copies it: its name is not the kept copy's) and launches nothing; the file one byte "
        "short is opened and checked alike and refused by its size before a byte is read, so the two "
        "refusals apart are the hash (and the copy's writes); the hash goal judges the large program, where the "
        "hash is what a start costs, not the demo, whose 0.2 ms of hashing is within what a request's cold "
        "caches move a median. The ratio "
        "columns and the goals judge the service's medians (the probe's when the service was left out).")
    add("")
    add("Raw figures: `" + json.dumps(raw, separators=(",", ":"), default=str) + "`")
    add(end_marker(kind))
    return "\n".join(lines) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build", "release"), help="native release build")
    p.add_argument("--windows-build", default="", help="Windows build (empty: no figures under Wine)")
    p.add_argument("--only", default="", help="native, wine or both (default: wine when --windows-build is given)")
    p.add_argument("--rounds", type=int, default=200, help="rounds with the demo")
    p.add_argument("--big-rounds", type=int, default=40, help="rounds with the large program")
    p.add_argument("--big-mib", type=int, default=100, help="size of the large program, MiB")
    p.add_argument("--no-service", dest="with_service", action="store_false",
                   help=f"leave out the service (it needs port {bench.SERVICE_PORT} free)")
    p.add_argument("--no-build", action="store_true", help="use the builds as they are")
    p.add_argument("--out", default=os.path.join(HERE, "results", "latest.md"))
    args = p.parse_args()
    kinds = [k for k in args.only.split(",") if k] if args.only else \
        ["native"] + (["wine"] if args.windows_build else [])
    if any(k not in KINDS for k in kinds) or ("wine" in kinds and not args.windows_build):
        sys.exit("start_latency: --only takes native and wine; wine needs --windows-build")
    if args.rounds < 1 or args.big_rounds < 1:
        sys.exit("start_latency: --rounds and --big-rounds must be positive")
    if (os.cpu_count() or 1) < 2:
        sys.exit("start_latency: needs at least two CPUs (servers on one, the client on the other)")
    os.sched_setaffinity(0, {int(bench.CLIENT_CPU)})
    workdir = tempfile.mkdtemp(prefix="orvane-start-")
    os.chmod(workdir, 0o755)
    try:
        for kind in kinds:
            started = datetime.datetime.now(datetime.timezone.utc)
            t0 = time.monotonic()
            machine = bench.machine_description()
            raw = measure_kind(kind, args, workdir)
            raw.update(machine_before=machine, elapsed=time.monotonic() - t0)
            note = f"{args.rounds} rounds with the demo, {args.big_rounds} with the large program"
            section = render(kind, raw, started, note)
            bench.write_section(args.out, begin_marker(kind), end_marker(kind), section)
            print(section)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    log(f"written to {args.out}")


if __name__ == "__main__":
    main()
