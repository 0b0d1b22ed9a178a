#!/usr/bin/python3
"""Where an accepted start's time goes, stage by stage, measured from outside.

The server (the probe, or the release service under a notify host; natively,
pinned to CPU 0 with the client on CPU 1) answers ROUNDS starts of the demo
with no child running, each followed by an untimed stop, from a directory only
root can write (the program runs in place) and from one everyone can write (it
runs from a private copy: after the first start the copy the server keeps;
"new copy", a file of a new name each start, so that a copy is written each
time). Measurements, each on a server of its own:

  cpu        `perf stat` on the untraced server: its CPU time, context
             switches and page faults per start (and its stop).
  trace      `perf trace` on every thread of the server (no ptrace: the
             launch's own stop before the first instruction still works, where
             strace would take the child's tracer slot). Each start is the time
             from the I/O thread's recvmsg of the request to its sendto of the
             reply; the stages are the stretches between the system calls that
             begin each (BOUNDARIES below), so a stage includes the user time
             and the waits before its first call. Medians over the rounds; the
             tracing itself adds a few µs per system call.
  callgrind  the server under callgrind, instrumentation on for the rounds
             only: instructions per start, inclusive, of the functions that do
             each stage (CPU_STAGES), and the server's total.

Under Wine (--kind wine) a start of the probe and one of the service, each
under `strace -f` of its Unix processes (Wine's processes are Unix processes;
strace can trace them, their own ptrace use is not involved): which processes
each start creates (execve), how many wineserver requests it makes (the
request pipe's writes) and the time between its first and its last system
call; with WINEDEBUG's timestamps where --wine-debug names channels.

  bench/tools/start_stages.py --build DIR [--windows-build DIR] [--kind native|wine]
                              [--mode cpu,trace,callgrind] [--rounds 30] [--servers probe,service]
                              [--out FILE]

Run it as bench/profile.sh does (PROFILE_PARTS=start), in a network namespace of its own
when the service is among the servers: it binds the service's fixed port.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import types

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, HERE)
import bench  # noqa: E402
import start_latency as sl  # noqa: E402

# A perf trace line: "1234607.657 ( 0.040 ms): comm/tid name(args) = result".
TRACE_LINE = re.compile(r"^\s*(\d+\.\d+) \(\s*([\d.]*)\s*(?:ms)?\): (\S+)/(\d+)\s+(?:\.\.\. \[continued\]: )?(\w+)\((.*)")

# The native stages of an accepted start, each named with the system call
# (on a thread of the server's other than the I/O thread, unless it says
# "io") that begins it; a stage runs until the next one begins. Where a
# placement lacks a stage's call (a start in place writes no copy), the
# stage is empty.
BOUNDARIES = [
    ("request to the worker (parse, hand-off, wake-up)", None),  # from the recvmsg
    ("open and checks (descriptors, folder walk, watch)", lambda c: c.name == "openat"),
    ("hash (reads and digest; a copy's writes)", lambda c: c.name == "read" and "count: 4096" in c.args),
    ("copy sealed and reopened", lambda c: c.name == "fcntl" or (c.name == "openat" and "/proc/self/fd" in c.args)),
    ("spawn: clone to the exec's end (vfork)", lambda c: c.name == "pipe2"),
    ("the stop before the first instruction", lambda c: c.name == "wait4"),
    ("recheck and resume (ptrace)", lambda c: c.name in ("newfstatat", "ptrace") and c.after("wait4")),
    ("reader thread", lambda c: c.name == "clone3"),
    ("after the launch (watch removed, slot, log)", lambda c: c.name != "clone3" and c.after("clone3")),
    ("reply (wake the I/O thread, send)", lambda c: c.name == "epoll_ctl" and c.after("clone3")),
]

# Under Wine, the stages of a start in the server's Unix process: Wine's
# CreateProcess forks, waits for the process it forked, then waits on a pipe
# for the new Wine process to report that it started.
WINE_BOUNDARIES = [
    ("request, open and checks", None),  # from the recvmsg of the request
    ("hash (reads and digest)", lambda c: c.name == "read" and ".exe>" in c.args and "count: 4096" in c.args),
    ("CreateProcess: fork", lambda c: c.name == "clone"),
    ("CreateProcess: wait for the forked process", lambda c: c.name == "wait4"),
    ("CreateProcess: the new process's start-up", lambda c: c.name == "read" and "count: 16)" in c.args
     and c.after("wait4")),
    ("check, resume, job released, capture thread, reply", lambda c: c.after("stage 4")),
]

# The functions whose inclusive instructions are a stage's CPU work natively.
CPU_STAGES = [
    ("open and checks", r"orvane::os::ProgramFile::open\("),
    ("hash (digest, reads)", r"orvane::os::ProgramFile::read\(|Sha256::update"),
    ("launch (user space only: the clone, exec, stop and resume are the kernel's)", r"orvane::os::launch\("),
    ("reader thread start", r"pthread_create@@"),
    ("HTTP/1 parse and reply", r"Http1Connection::receive"),
]


class Call:
    """One system call of the trace, with the calls of its start before it."""

    def __init__(self, t, ms, tid, name, args, seen):
        self.t, self.ms, self.tid, self.name, self.args, self.seen = t, ms, tid, name, args, seen

    def after(self, name):
        return name in self.seen


def parse_trace(path):
    calls = []
    with open(path, errors="replace") as f:
        for line in f:
            m = TRACE_LINE.match(line)
            if not m or not m.group(2):  # a call's first half; its "continued" line has the duration
                continue
            t, ms, _comm, tid, name, args = m.groups()
            ms = float(ms)
            # The continued line carries the call's start time; its end is start + duration.
            calls.append((float(t), ms, int(tid), name, args))
    calls.sort()
    return calls


def start_windows(calls, request_len):
    """Each start's calls: from the I/O thread's recvmsg of `request_len` bytes
    to its next sendto on that thread."""
    out, current, io = [], None, None
    for t, ms, tid, name, args in calls:
        if name == "recvmsg" and args.rstrip().endswith(f"= {request_len}") or \
                (name == "recvmsg" and re.search(rf"\)\s*= {request_len}\b", args)):
            current, io = [(t, ms, tid, name, args)], tid
            continue
        if current is None:
            continue
        current.append((t, ms, tid, name, args))
        if tid == io and name == "sendto":
            out.append((io, current))
            current = None
    return out


def reply_windows(calls, request_len):
    """Under Wine: each start's calls, from the recvmsg of `request_len` bytes
    to the next sendmsg on the same descriptor (another thread may send it)."""
    out, current, fd = [], None, None
    for call in calls:
        t, ms, tid, name, args = call
        m = re.match(r"fd: (\d+)", args)
        if name == "recvmsg" and re.search(rf"\)\s*= {request_len}\s*$", args):
            current, fd = [call], m.group(1) if m else None
            continue
        if current is None:
            continue
        current.append(call)
        if name == "sendmsg" and m and m.group(1) == fd:
            out.append((None, current))
            current = None
    return out


def stages_of(io, window, boundaries=None):
    """The stage times of one start, in ms, from its calls."""
    boundaries = boundaries or BOUNDARIES
    begin = window[0][0] + window[0][1]
    end = window[-1][0] + window[-1][1]
    marks, seen, k = [(boundaries[0][0], begin)], set(), 1
    for t, ms, tid, name, args in window[1:]:
        if tid != io:
            call = Call(t, ms, tid, name, args, seen)
            # A stage may be skipped (no copy in place): the first later stage that matches begins.
            for j in range(k, len(boundaries)):
                if boundaries[j][1](call):
                    marks.append((boundaries[j][0], t))
                    k = j + 1
                    seen.add(f"stage {j}")  # a boundary may ask whether an earlier one began
                    break
            seen.add(name)
    out = {name: 0.0 for name, _ in boundaries}
    for (name, t0), (_, t1) in zip(marks, marks[1:] + [(None, end)]):
        out[name] = max(0.0, t1 - t0)
    out["total"] = end - begin
    out["system calls"] = len(window)
    out["system calls, I/O thread"] = sum(1 for c in window if c[2] == io)
    return out


# ---------------------------------------------------------------- servers


def native_server(args, name, workdir, wrap=()):
    """The probe or the service, natively, pinned to CPU 0; `wrap` goes in front (valgrind)."""
    if name == "probe":
        port = bench.free_port()
        server = bench.Server(f"probe-{len(wrap)}", list(wrap) + [os.path.join(args.build, "tests", "control_server_probe"),
                                                                  str(port), "1"], port, port, workdir, ready_s=120.0)
        return server, port
    if wrap:
        # The service under callgrind: its notify host still waits for READY=1.
        service = os.path.join(workdir, "service-wrapped.sh")
        with open(service, "w") as f:
            f.write("#!/bin/sh\nexec " + " ".join(wrap) + " " + os.path.abspath(os.path.join(args.build, "OrvaneHelperService")) + "\n")
        os.chmod(service, 0o755)
    else:
        service = os.path.abspath(os.path.join(args.build, "OrvaneHelperService"))
    return bench.start_service(types.SimpleNamespace(service=service), workdir), bench.SERVICE_PORT


def rounds_of_starts(port, kind, program, rounds, marks=None):
    """`rounds` accepted starts of program() (the path of each start's file),
    each followed by a stop; the client's times in ms."""
    conn = sl.Connection(port)
    try:
        start = sl.start_request(sl.as_seen_by(kind, program()), "wait")
        sl.expect(conn.call(start), True, "start")
        sl.expect(conn.call(sl.STOP_REQUEST), True, "stop")
        if marks:
            marks[0]()
        times = []
        for _ in range(rounds):
            start = sl.start_request(sl.as_seen_by(kind, program()), "wait")
            times.append(sl.expect(conn.call(start), True, "start"))
            sl.expect(conn.call(sl.STOP_REQUEST), True, "stop")
        if marks:
            marks[1]()
        return times, len(start)
    finally:
        conn.close()


def server_pid(server):
    """The serving process: under the wrapper script or taskset, the process that has the port."""
    pids = bench.process_tree(server.proc.pid)
    named = [p for p in pids if bench.process_name(p).startswith(("control_server", "OrvaneHelper", "memcheck",
                                                                   "callgrind"))]
    return named[0] if named else server.proc.pid


def starts_watched(args, name, program, workdir, argv, settle_s):
    """args.rounds starts on a new native server with `argv` + its pid (perf
    trace, perf stat) watching them: started before the first, after `settle_s`
    to attach, and ended with SIGINT after the last. The client's times in ms
    and the start request's length."""
    server, port = native_server(args, name, workdir)
    watcher = []
    try:
        pid = server_pid(server)

        def begin():
            watcher.append(subprocess.Popen(argv + ["-p", str(pid)], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL))
            time.sleep(settle_s)

        def finish():
            time.sleep(0.3)
            watcher[0].send_signal(signal.SIGINT)
            watcher[0].wait(timeout=30)

        return rounds_of_starts(port, "native", program, args.rounds, (begin, finish))
    finally:
        server.stop()


def trace_native(args, name, placement, program, workdir):
    out = os.path.join(workdir, f"trace-{name}.txt")
    # perf attaches to every thread in the second it is given.
    times, request_len = starts_watched(args, name, program, workdir, ["perf", "trace", "-T", "-o", out], 1.0)
    windows = start_windows(parse_trace(out), request_len)
    per = [stages_of(io, w) for io, w in windows]
    # Means beside medians: the means add up to the mean total, and a stage
    # that is slow now and then shows in its mean.
    return {"client_ms": statistics.median(times), "traced_starts": len(per),
            "stages_ms_median": {k: statistics.median([p[k] for p in per]) for k in per[0]} if per else {},
            "stages_ms_mean": {k: statistics.mean([p[k] for p in per]) for k in per[0]} if per else {}}


def cpu_native(args, name, placement, program, workdir):
    return {"server threads": cpu_native_counted(args, name, program, workdir, ["--no-inherit"]),
            "with the children and new threads": cpu_native_counted(args, name, program, workdir, [])}


def cpu_native_counted(args, name, program, workdir, inherit):
    """The server's CPU time (user and system, every thread; the children's
    own exec and start-up are theirs) and context switches per start, by
    `perf stat` on the untraced server: figures that a busy machine changes
    far less than the wall time. The stop after each start is counted too.
    Counted twice: the server's threads alone (--no-inherit), and with what
    they create (the child until it ends, each start's reader thread)."""
    out = os.path.join(workdir, f"stat-{name}.txt")
    times, _ = starts_watched(args, name, program, workdir, ["perf", "stat", "-x", ",", "-e", "task-clock,context-switches,"
                              "cpu-migrations,page-faults", "-o", out] + inherit, 0.5)
    result = {"client_ms": statistics.median(times)}
    with open(out) as f:
        for line in f:
            parts = line.strip().split(",")
            if len(parts) > 2 and parts[0].replace(".", "").isdigit():
                value = float(parts[0]) / args.rounds
                result[f"{parts[2]} per start and stop"] = value
    return result


def callgrind_native(args, name, placement, program, workdir):
    out = os.path.join(workdir, f"callgrind-{name}.out")
    wrap = ["valgrind", "--tool=callgrind", "--instr-atstart=no", f"--callgrind-out-file={out}"]
    server, port = native_server(args, name, workdir, wrap)
    try:
        pid = server_pid(server)

        def control(flag):
            subprocess.run(["callgrind_control", "-i", flag, str(pid)], stdout=subprocess.DEVNULL, check=True)

        rounds_of_starts(port, "native", program, args.rounds, (lambda: control("on"), lambda: control("off")))
        subprocess.run(["callgrind_control", "-d", str(pid)], stdout=subprocess.DEVNULL, check=True)
    finally:
        server.stop()
    dumps = sorted(p for p in os.listdir(workdir) if p.startswith(f"callgrind-{name}.out"))
    dump = next((os.path.join(workdir, p) for p in dumps if p.endswith(".1")), None) or os.path.join(workdir, dumps[-1])
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", dump], capture_output=True,
                          text=True).stdout
    totals = re.search(r"^([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS", text, re.M)
    result = {"total_per_start": int(totals.group(1).replace(",", "")) / args.rounds if totals else None,
              "stages_per_start": {}, "top": []}
    lines = [l for l in text.splitlines() if re.match(r"^\s*[\d,]+ \(", l)]
    for stage, pattern in CPU_STAGES:
        hits = [int(l.split()[0].replace(",", "")) for l in lines if re.search(pattern, l)]
        result["stages_per_start"][stage] = max(hits) / args.rounds if hits else None
    result["top"] = [re.sub(r"\s+", " ", l.strip())[:160] for l in lines[:25]]
    # The stop between starts is in the counts too; it is small beside a start.
    return result


# ---------------------------------------------------------------- Wine


def strace_wine(args, name, placement, program, workdir):
    """One Wine server's starts under strace -f of its Unix processes."""
    tree = sl.Tree("wine", args.windows_build, os.path.join(os.path.abspath(args.windows_build), "orvane_demo.exe"))
    out = os.path.join(workdir, f"strace-wine-{name}")
    state = {}

    def work(port):
        pid = wine_pid(name, tree)

        def begin():
            state["tracer"] = subprocess.Popen(["strace", "-f", "-ttt", "-T", "-qq", "-e", "trace=execve,clone,clone3,"
                                                "vfork,fork,write,writev,sendmsg,recvmsg,read", "-s", "160", "-o", out,
                                                "-p", str(pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.5)

        def finish():
            time.sleep(0.5)
            state["tracer"].send_signal(signal.SIGINT)
            state["tracer"].wait(timeout=60)

        # Untraced: the client's time, the CPU every process of this namespace
        # spent on the rounds (Wine's server and whatever a start brings up
        # count too), and which Windows programs run while a child does.
        cpu0 = namespace_cpu_seconds()
        untraced, _ = rounds_of_starts(port, "wine", program, args.wine_rounds)
        state["cpu_ms"] = (namespace_cpu_seconds() - cpu0) * 1e3 / args.wine_rounds
        conn = sl.Connection(port)
        try:
            before = windows_programs()
            sl.expect(conn.call(sl.start_request(sl.as_seen_by("wine", program()), "wait")), True, "start")
            time.sleep(0.5)
            state["new_programs"] = sorted(set(windows_programs()) - set(before))
            sl.expect(conn.call(sl.STOP_REQUEST), True, "stop")
        finally:
            conn.close()
        traced = [None]
        if args.wine_trace:
            traced, _ = rounds_of_starts(port, "wine", program, args.wine_rounds, (begin, finish))
            # The stages, from a perf trace of the server's process (no ptrace, less slowdown).
            perf = subprocess.Popen(["perf", "trace", "-T", "-o", out + ".perf", "-p", str(pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.5)
            _, state["request_len"] = rounds_of_starts(port, "wine", program, args.wine_rounds)
            time.sleep(0.3)
            perf.send_signal(signal.SIGINT)
            perf.wait(timeout=60)
        return untraced, traced

    if not args.wine_trace:
        with open(out, "w"):
            pass

    untraced, traced = sl.with_server("wine", name, tree, workdir, work)
    with open(out, errors="replace") as f:
        text = f.read()
    # A Wine process is the loader exec'd with the Windows program among its arguments.
    execs = re.findall(r'execve\("([^"]*)", \[(.*?)\]', text)
    programs = sorted(set(m.group(1) for _, argv in execs for m in re.finditer(r'([\w.-]+\.exe)', argv, re.I)))
    calls = {}
    for m in re.finditer(r"^\d+\s+[\d.]+ (\w+)\(", text, re.M):
        calls[m.group(1)] = calls.get(m.group(1), 0) + 1
    stages = {}
    if args.wine_trace:
        per = [stages_of(None, w, WINE_BOUNDARIES) for _, w in reply_windows(parse_trace(out + ".perf"),
                                                                            state["request_len"])]
        if per:
            stages = {k: (statistics.mean([p[k] for p in per]), statistics.median([p[k] for p in per]))
                      for k in per[0]}
    return {"stages_ms_mean_median": stages,
            "client_ms": statistics.median(untraced), "cpu_ms": state["cpu_ms"],
            "client_ms_traced": statistics.median(traced) if traced[0] is not None else None,
            "rounds": args.wine_rounds, "execve_per_start": len(execs) / args.wine_rounds,
            "programs_executed": programs, "running_beside_the_child": state["new_programs"],
            "calls_per_start": {k: v / args.wine_rounds for k, v in sorted(calls.items(), key=lambda kv: -kv[1])}}


def namespace_cpu_seconds():
    """User and system time of every process this process can see (the
    benchmark runs in a process namespace of its own), with what each has
    collected from its reaped children; zombies keep theirs until reaped."""
    total = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            total += sum(int(v) for v in fields[11:15])
    return total / os.sysconf("SC_CLK_TCK")


def windows_programs():
    """The command lines of the Wine processes running now (this namespace's), one per process."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            except OSError:
                continue
            if ".exe" in cmd.lower():
                out.append(f"{entry}: {cmd[:120]}")
    return out


def wine_pid(name, tree):
    """The Unix process of the Wine server: the probe's or the service's image."""
    image = os.path.basename(tree.probe if name == "probe" else tree.service)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmd = f.read()
        except OSError:
            continue
        if image.encode() in cmd and b"wine-run" not in cmd and b"taskset" not in cmd:
            return int(entry)
    raise RuntimeError(f"no process runs {image}")


class FreshCopies:
    """A new file of the pinned program's bytes under a name not started
    before, for each call: the server keeps the copy it last launched by the
    program's digest and name, so only a new name makes it write a copy."""

    def __init__(self, directory, source, exe):
        self.directory, self.source, self.exe, self.count = directory, source, exe, 0

    def __call__(self):
        self.count += 1
        path = os.path.join(self.directory, f"demo-{self.count:06d}{self.exe}")
        shutil.copyfile(self.source, path)
        os.chmod(path, 0o755)
        return path


# ---------------------------------------------------------------- main


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(bench.ROOT, "build", "release"))
    p.add_argument("--windows-build", default=os.path.join(bench.ROOT, "build", "windows"))
    p.add_argument("--kind", default="native", choices=("native", "wine"))
    p.add_argument("--mode", default="cpu,trace,callgrind")
    p.add_argument("--servers", default="probe,service")
    p.add_argument("--rounds", type=int, default=30)
    p.add_argument("--wine-rounds", type=int, default=10)
    p.add_argument("--no-wine-trace", dest="wine_trace", action="store_false",
                   help="under Wine: the untraced rounds and the census only, no strace")
    p.add_argument("--out", help="JSON of the figures (default: standard output only)")
    args = p.parse_args()
    workdir = tempfile.mkdtemp(prefix="orvane-stages-")
    os.chmod(workdir, 0o755)
    results = {}
    try:
        dirs = sl.make_directories(workdir)
        exe = ".exe" if args.kind == "wine" else ""
        source = os.path.join(args.build if args.kind == "native" else args.windows_build, "orvane_demo" + exe)
        programs = {placement: (lambda path: lambda: path)(sl.place(d, "demo" + exe, source)[0])
                    for placement, d in dirs.items()}
        programs["new copy"] = FreshCopies(dirs["copy"], source, exe)
        modes = args.mode.split(",") if args.kind == "native" else ["strace"]
        for server in args.servers.split(","):
            for placement, program in programs.items():
                for mode in modes:
                    print(f"start_stages: {args.kind}, {server}, {placement}, {mode}", file=sys.stderr, flush=True)
                    run = {"trace": trace_native, "cpu": cpu_native, "callgrind": callgrind_native,
                           "strace": strace_wine}[mode]
                    results.setdefault(server, {}).setdefault(placement, {})[mode] = run(
                        args, server, placement, program, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    if args.out:
        with open(args.out, "w") as f:
            f.write(json.dumps(results, indent=1) + "\n")
    print(render(args, results))


def render(args, results):
    """The figures as markdown tables, one a measurement, a column a server and placement."""
    columns = [(server, placement) for server, by in results.items() for placement in by]
    head = "| | " + " | ".join(f"{s}, {p}" for s, p in columns) + " |"
    rule = "|" + "---|" * (len(columns) + 1)
    out = []

    def table(title, mode, rows, digits):
        got = [results[s][p].get(mode) for s, p in columns]
        if not any(got):
            return
        out.extend([f"### {title}", "", head, rule])
        for label, pick in rows:
            cells = []
            for g in got:
                v = pick(g) if g else None
                cells.append("–" if v is None else (f"{v:,.{digits}f}" if isinstance(v, float) else str(v)))
            out.append(f"| {label} | " + " | ".join(cells) + " |")
        out.append("")

    stages = [name for name, _ in BOUNDARIES] + ["total", "system calls", "system calls, I/O thread"]
    table(f"Stages of an accepted start, ms (perf trace, {args.rounds} starts; mean / median)", "trace",
          [("client's time, median", lambda g: g["client_ms"])] +
          [(k, (lambda k: lambda g: f"{g['stages_ms_mean'][k]:.3f} / {g['stages_ms_median'][k]:.3f}"
                if k in g["stages_ms_mean"] else None)(k)) for k in stages], 3)
    for part in ("server threads", "with the children and new threads"):
        table(f"CPU per start and its stop, {part} (perf stat, {args.rounds} starts)", "cpu",
              [(k, (lambda k: lambda g: g[part].get(k))(k)) for k in
               ("client_ms", "task-clock per start and stop", "context-switches per start and stop",
                "page-faults per start and stop")], 2)
    table(f"Instructions per start (callgrind, {args.rounds} starts, inclusive; user space only)", "callgrind",
          [("the server, all threads", lambda g: g["total_per_start"])] +
          [(k, (lambda k: lambda g: g["stages_per_start"].get(k))(k)) for k, _ in CPU_STAGES], 0)
    table(f"Under Wine: each start's Unix processes (strace -f, {args.wine_rounds} starts)", "strace",
          [("client's time, median, ms (untraced)", lambda g: g["client_ms"]),
           ("CPU of every process per start and stop, ms (untraced)", lambda g: g.get("cpu_ms")),
           ("client's time, median, ms (traced)", lambda g: g["client_ms_traced"]),
           ("processes executed per start", lambda g: g["execve_per_start"]),
           ("which", lambda g: ", ".join(g["programs_executed"]) or "none"),
           ("new Wine processes beside a running child", lambda g: "<br>".join(g["running_beside_the_child"])),
           ("calls per start (clone, read, write, sendmsg, recvmsg)",
            lambda g: ", ".join(f"{k} {v:.0f}" for k, v in g["calls_per_start"].items()))], 1)
    table(f"Under Wine: stages of an accepted start, ms (perf trace of the server's process, {args.wine_rounds} "
          "starts; mean / median)", "strace",
          [(k, (lambda k: lambda g: f"{g['stages_ms_mean_median'][k][0]:.1f} / {g['stages_ms_mean_median'][k][1]:.1f}"
                if k in g.get("stages_ms_mean_median", {}) else None)(k))
           for k in [name for name, _ in WINE_BOUNDARIES] + ["total", "system calls"]], 1)
    return "\n".join(out)


if __name__ == "__main__":
    main()
