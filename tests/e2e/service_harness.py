"""Starting and stopping the real service the way its service manager does.

Windows build: installed as OrvaneHelperService in the test's Wine prefix with
sc.exe, started, and watched through its own process: Wine's service manager
does not notice a service process ending, so a small helper
(tests/tools/service_exit_waiter) opens the process and reports its exit status.

Native build: started as a notify-type service manager starts it, with
NOTIFY_SOCKET naming a datagram socket of the harness's own; READY=1 on that
socket is the native counterpart of SERVICE_RUNNING, SIGTERM of the stop control.

Entry points: start_service(build) / stop_service(handle) for whichever kind the
build is (the suites' shared service; paused_shared_service() stops it while a
test needs the port and the service name for a service of its own), and the
kind-specific start_windows_service / stop_windows_service and
start_native_service / stop_native_service. Every stop also removes what the
start left behind (service registration, processes, sockets), also after a
failure, and waits until the port is free again.

A native service runs with the sanitizers told to halt at their first report,
and its standard error goes to a file of its own start; a sanitizer report there
fails the test that was running (check_sanitizer_reports, after each test) or
the stop of that service.
"""
import contextlib
import os
import pathlib
import queue
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
SERVICE_NAME = "OrvaneHelperService"
HOST = "127.0.0.1"
PORT = 47890
DEFAULT_PREFIX = "/var/cache/orvane-build/wineprefix"

# SERVICE_RUNNING, and the status a service process ends with after a fail-fast.
RUNNING = 4
FAIL_FAST_STATUS = 0xC0000409


class HarnessError(RuntimeError):
    pass


# ---------------------------------------------------------------------------
# Shared helpers

def port_accepts(host=HOST, port=PORT):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def wait_until(predicate, timeout, what, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise HarnessError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def port_is_free(port=PORT, reuse_address=True):
    """True when the service could bind the port on 127.0.0.1 right now. Its
    listener binds as one with SO_REUSEADDR does (reuse_address): the native
    one sets it, and Wine binds a Windows listener that way, since Windows binds
    a port that closed connections hold in TIME_WAIT. Such a bind fails only
    while something listens there; without reuse_address, connections still in
    TIME_WAIT (60 s on Linux) keep the port taken too."""
    with socket.socket() as s:
        if reuse_address:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((HOST, port))
            return True
        except OSError:
            return False


def wait_for_free_port(timeout=90.0):
    """Waits until the service could bind its port: until the listener of the
    previous one, or whatever else listens there, is closed."""
    wait_until(port_is_free, timeout, f"{HOST}:{PORT} to be free", interval=0.2)


def processes_matching(text, environ_text=None):
    """Linux pids whose command line contains `text` (and whose environment
    contains `environ_text`, if given). Wine processes show their Windows
    command line here, so this finds children of either build."""
    found = []
    me = os.getpid()
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == me:
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
            if text not in cmdline:
                continue
            if environ_text is not None and environ_text.encode() not in (entry / "environ").read_bytes():
                continue
            if (entry / "stat").read_text().rsplit(")", 1)[1].split()[0] == "Z":
                continue
        except OSError:
            continue
        found.append(int(entry.name))
    return found


def linux_pid(build):
    """The Linux pid of the build's running service (under Wine, its Wine process)."""
    exe = pathlib.Path(build.bin_dir) / (SERVICE_NAME + build.exe)
    if build.kind == "windows":
        pids = processes_matching(windows_path(exe), "WINEPREFIX=" + wine_prefix() + "\0")
    else:
        pids = processes_matching(str(exe))
    if len(pids) != 1:
        raise HarnessError(f"service processes: {pids}")
    return pids[0]


def descriptor_holder(build):
    """The Linux pid that holds the running service's descriptors: natively the
    service; under Wine the prefix's wineserver, which holds the Linux side of
    every socket and pipe of its processes."""
    if build.kind != "windows":
        return linux_pid(build)
    pids = [p for p in processes_matching("wineserver", "WINEPREFIX=" + wine_prefix() + "\0")
            if "wineserver" in pathlib.Path(f"/proc/{p}/exe").resolve().name]
    if len(pids) != 1:
        raise HarnessError(f"wineserver processes of {wine_prefix()}: {pids}")
    return pids[0]


def rss_kib(pid):
    """The resident set of process `pid`, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def fd_count(pid):
    """Open descriptors of process `pid`, without the inotify instances the
    service keeps for later starts."""
    count = 0
    for entry in os.scandir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            if os.readlink(entry.path) != "anon_inode:inotify":
                count += 1
    return count


def kill_processes(pids):
    for pid in pids:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.kill(pid, signal.SIGKILL)


def kill_matching(text, environ_text=None, timeout=10.0):
    """Kills the processes that processes_matching finds and waits until they are gone."""
    kill_processes(processes_matching(text, environ_text))
    wait_until(lambda: not processes_matching(text, environ_text), timeout, f"processes '{text}' to end")


class LineReader:
    """Collects a process's output lines on a thread, so waits can time out."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for line in iter(stream.readline, b""):
            self.lines.put(line.decode("utf-8", "replace").rstrip("\r\n"))
        self.lines.put(None)

    def next(self, timeout):
        """The next line, or None at end of output; HarnessError on timeout."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise HarnessError(f"no output line within {timeout} s") from None


# ---------------------------------------------------------------------------
# Windows: the service under Wine's service manager

def wine_prefix():
    """The prefix that scripts/wine-env.sh chooses: ORVANE_WINEPREFIX, else
    root's in the build cache and any other user's in their own cache directory
    (Wine uses only a prefix the user owns)."""
    if os.environ.get("ORVANE_WINEPREFIX"):
        return os.environ["ORVANE_WINEPREFIX"]
    if os.geteuid() == 0:
        return DEFAULT_PREFIX
    cache = os.environ.get("XDG_CACHE_HOME") or str(pathlib.Path.home() / ".cache")
    return str(pathlib.Path(cache) / "orvane-build" / "wineprefix")


def wine_command(*args):
    """Runs a Windows program in the project's Wine prefix (the session kept alive)."""
    return [str(ROOT / "scripts" / "wine-run.sh"), *[str(a) for a in args]]


def windows_path(path):
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def sc(*args, timeout=60):
    return subprocess.run(wine_command("sc", *args), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, text=True, errors="replace")


def query_state(name=SERVICE_NAME):
    """The service's current state as sc reports it, or None if it is not installed."""
    out = sc("query", name)
    for line in out.stdout.splitlines():
        fields = line.split()
        if fields[:2] == ["STATE", ":"]:
            return int(fields[2])
    return None


def check_service_manager():
    """A prefix whose creation left two service managers running answers sc
    calls from either at random; tests against it would fail by chance."""
    managers = processes_matching("services.exe", "WINEPREFIX=" + wine_prefix() + "\0")
    if len(managers) > 1:
        raise HarnessError(f"{len(managers)} services.exe processes run in Wine prefix {wine_prefix()}; "
                           "restart its session (scripts/wine-env.sh --stop) and try again")


def remove_windows_service(bin_dir=None):
    """Stops and deletes an installed OrvaneHelperService, killing its process
    if it does not end, and any service process of this build that is left."""
    if query_state() is not None:
        sc("stop", SERVICE_NAME)
        sc("delete", SERVICE_NAME)
    image = SERVICE_NAME + ".exe" if bin_dir is None else windows_path(pathlib.Path(bin_dir) / (SERVICE_NAME + ".exe"))
    kill_matching(image, "WINEPREFIX=" + wine_prefix() + "\0")


class WindowsService:
    """A started service: its Windows process id and the waiter watching it."""

    def __init__(self, bin_dir, waiter, reader, pid, start_output):
        self.kind = "windows"
        self.bin_dir = pathlib.Path(bin_dir)
        self.waiter = waiter
        self.reader = reader
        self.pid = pid
        self.start_output = start_output
        self.exit_status = None
        self._state_after_exit = None
        self._state_pending = False  # the exit line has come, the state line not yet
        self._waiter_failure = None
        self.owns_port = True  # the stop waits until the port is free again

    def _poll(self, timeout):
        """Reads the waiter's lines for up to `timeout` s: True once the exit
        line has come, False if it has not come yet. HarnessError if the
        waiter ended without one."""
        if self._waiter_failure is not None:
            raise HarnessError(self._waiter_failure)
        deadline = time.monotonic() + timeout
        while self.exit_status is None:
            try:
                line = self.reader.next(max(0.0, deadline - time.monotonic()))
            except HarnessError:
                return False
            if line is None:
                self._waiter_failure = self._waiter_ended()
                raise HarnessError(self._waiter_failure)
            if line.startswith("exit "):
                self.exit_status = int(line.split()[1], 16)
                self._state_pending = True
        if self._state_pending:
            self._read_state(max(0.0, deadline - time.monotonic()))
        return True

    def _read_state(self, timeout):
        """The state line follows the exit line at once (one flush): waits for
        it no longer than the caller's own wait allows."""
        try:
            line = self.reader.next(timeout)
        except HarnessError:
            return
        self._state_pending = False
        if line is not None and line.startswith("state "):
            self._state_after_exit = int(line.split()[1])

    def _waiter_ended(self):
        # What it wrote to standard error, without waiting on a pipe that a
        # process it started may still hold open.
        try:
            self.waiter.wait(5)
            os.set_blocking(self.waiter.stderr.fileno(), False)
            err = (self.waiter.stderr.read() or b"").decode("utf-8", "replace").strip()
        except (subprocess.TimeoutExpired, OSError, ValueError):
            err = ""
        return f"service_exit_waiter ended without an exit status (status {self.waiter.returncode}): {err}"

    @property
    def state_after_exit(self):
        """The state the service manager showed once the process had ended."""
        if self._state_pending:
            self._read_state(10)
        return self._state_after_exit

    def wait_exit(self, timeout=30.0):
        """The process's exit status once it has ended (the waiter's report);
        HarnessError if it does not end within `timeout` s."""
        if not self._poll(timeout):
            raise HarnessError(f"the service did not end within {timeout} s")
        return self.exit_status

    def has_exited(self):
        """Whether the process has ended, looking for at most 0.1 s."""
        return self._poll(0.1)


def start_windows_service(bin_dir, start_args=(), wait_for_port=True, timeout=60.0):
    """Installs the build's OrvaneHelperService.exe as OrvaneHelperService in the
    test's Wine prefix, starts it (with `start_args` as start parameters), and
    waits until the service manager shows RUNNING. With wait_for_port (the
    default) it first waits for 127.0.0.1:47890 to be free and at the end until
    it accepts connections; without, the port is left to the caller. Returns the
    handle for stop_windows_service; on any failure removes the service again."""
    bin_dir = pathlib.Path(bin_dir).resolve()
    exe = bin_dir / (SERVICE_NAME + ".exe")
    if not exe.exists():
        raise HarnessError(f"{exe} is not built")
    check_service_manager()
    remove_windows_service()
    if wait_for_port:
        wait_for_free_port()
    waiter = None
    try:
        created = sc("create", SERVICE_NAME, "binPath=", windows_path(exe))
        if created.returncode != 0:
            raise HarnessError(f"sc create failed: {created.stdout}{created.stderr}")
        started = sc("start", SERVICE_NAME, *start_args)
        if started.returncode != 0:
            raise HarnessError(f"sc start failed: {started.stdout}{started.stderr}")
        wait_until(lambda: query_state() == RUNNING, timeout, "the service to be RUNNING", interval=0.2)
        waiter_exe = bin_dir / "tests" / "service_exit_waiter.exe"
        waiter = subprocess.Popen(wine_command(waiter_exe, SERVICE_NAME, "3600000"), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        reader = LineReader(waiter.stdout)
        line = reader.next(timeout)
        if line is None or not line.startswith("pid "):
            raise HarnessError(f"service_exit_waiter: {line!r} {waiter.stderr.read().decode(errors='replace')}")
        service = WindowsService(bin_dir, waiter, reader, int(line.split()[1]), started.stdout)
        service.owns_port = wait_for_port
        if wait_for_port:
            def listening():
                if service.has_exited():
                    raise HarnessError(f"the service ended with status {service.exit_status:#x} before listening")
                return port_accepts()
            wait_until(listening, timeout, f"{HOST}:{PORT} to accept connections", interval=0.1)
        return service
    except BaseException:
        if waiter is not None:
            waiter.kill()
            waiter.wait()
        remove_windows_service(bin_dir)
        raise


def stop_windows_service(service, timeout=30.0):
    """Sends the stop control, waits for the service process to end and returns
    its exit status (None if it had to be killed); then deletes the service."""
    try:
        try:
            if not service.has_exited():
                sc("stop", SERVICE_NAME)  # fails under Wine: the process ends inside the control
            return service.wait_exit(timeout)
        except HarnessError:
            return None
    finally:
        service.waiter.kill()
        service.waiter.wait()
        remove_windows_service(service.bin_dir)
        if service.owns_port:
            wait_for_free_port()


def send_control(bin_dir, code):
    """Sends a control code with ControlService: (result code, state returned)."""
    tool = pathlib.Path(bin_dir) / "tests" / "service_control.exe"
    out = subprocess.run(wine_command(tool, SERVICE_NAME, str(code)), stdin=subprocess.DEVNULL,
                         capture_output=True, text=True, timeout=60)
    fields = out.stdout.split()
    if out.returncode != 0 or fields[:1] != ["result"]:
        raise HarnessError(f"service_control failed: {out.stdout}{out.stderr}")
    return int(fields[1]), int(fields[3])


# ---------------------------------------------------------------------------
# Native: the service under the notification protocol

# A sanitized build runs the service with these: a report ends it at once
# (ThreadSanitizer would report and carry on), and the harness fails the test
# once it finds the report in the service's standard error. Options already in
# the environment come after these and win.
SANITIZER_OPTIONS = {
    "ASAN_OPTIONS": "halt_on_error=1",
    "UBSAN_OPTIONS": "halt_on_error=1:print_stacktrace=1",
    "TSAN_OPTIONS": "halt_on_error=1",
}
# The first line of a report of any of them (ASan, LeakSanitizer, TSan, UBSan).
SANITIZER_REPORT = re.compile(r"^(?:==\d+==\s*)?(?:ERROR|WARNING|FATAL): \w*Sanitizer"
                              r"|^SUMMARY: \w*Sanitizer|: runtime error: ", re.MULTILINE)
REPORT_LINES = 200

_running_native = []  # services started and not yet discarded


def sanitizer_options(env):
    """`env` with SANITIZER_OPTIONS put in front of what it already sets."""
    env = dict(env)
    for name, options in SANITIZER_OPTIONS.items():
        env[name] = options + (":" + env[name] if env.get(name) else "")
    return env


def sanitizer_report(text):
    """The sanitizer report in a process's standard error (from its first line,
    at most REPORT_LINES lines), or None."""
    match = SANITIZER_REPORT.search(text)
    if match is None:
        return None
    start = text.rfind("\n", 0, match.start()) + 1
    return "\n".join(text[start:].splitlines()[:REPORT_LINES])


class NativeService:
    """A started native service: its process, its notification socket and what
    arrived on it, and the files holding its standard output and error."""

    def __init__(self, process, directory, notify, notifications):
        self.kind = "native"
        self.process = process
        self.pid = process.pid
        self.directory = directory
        self.notify = notify
        self.notifications = notifications
        self.captured = None  # {"stdout": ..., "stderr": ...} once the directory is gone
        self.owns_port = True  # the stop waits until the port is free again
        self._stderr_checked = 0  # how much of stderr check_sanitizer_report has looked at

    def check_sanitizer_report(self):
        """HarnessError with the report if the service's standard error holds a
        sanitizer report that no earlier check raised."""
        err = self.stderr
        new, self._stderr_checked = err[self._stderr_checked:], len(err)
        report = sanitizer_report(new.decode("utf-8", "replace"))
        if report is not None:
            raise HarnessError(f"the service (pid {self.pid}) wrote a sanitizer report to its standard error:\n"
                               f"{report}")

    def receive_notifications(self, timeout=0.0):
        """Adds the datagrams that arrive within `timeout` to notifications."""
        self.notify.settimeout(timeout if timeout > 0 else 0.001)
        with contextlib.suppress(OSError):
            while True:
                self.notifications.append(self.notify.recv(4096).decode("utf-8", "replace"))
        return self.notifications

    def wait_exit(self, timeout=30.0):
        """The exit status as subprocess reports it (negative: ended by that signal)."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"the service did not end within {timeout} s") from None

    def has_exited(self):
        return self.process.poll() is not None

    def _output(self, name):
        if self.captured is not None:
            return self.captured[name]
        return (self.directory / name).read_bytes()

    @property
    def stderr(self):
        return self._output("stderr")

    @property
    def stdout(self):
        return self._output("stdout")


def start_native_service(bin_dir, wait_for_port=True, timeout=60.0, extra_env=None, nofile=None, cpus=None):
    """Starts the build's OrvaneHelperService with NOTIFY_SOCKET naming a socket
    of the harness's own and waits for READY=1. With wait_for_port (the default)
    it first waits for 127.0.0.1:47890 to be free and at the end until it accepts
    connections; without, the port is left to the caller. `nofile`: its
    descriptor limit, soft and hard; `cpus`: the processors it may run on (one
    I/O worker each). Returns the handle for stop_native_service."""
    exe = pathlib.Path(bin_dir).resolve() / SERVICE_NAME
    if not exe.exists():
        raise HarnessError(f"{exe} is not built")
    if wait_for_port:
        wait_for_free_port()
    directory = pathlib.Path(tempfile.mkdtemp(prefix="orvane-service-"))
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify_path = directory / "notify"
    notify.bind(str(notify_path))
    env = sanitizer_options(dict(os.environ, NOTIFY_SOCKET=str(notify_path), **(extra_env or {})))
    def limit():
        if nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        if cpus is not None:
            os.sched_setaffinity(0, cpus)
    with open(directory / "stdout", "wb") as out, open(directory / "stderr", "wb") as err:
        process = subprocess.Popen([str(exe)], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   preexec_fn=limit if nofile is not None or cpus is not None else None)
    service = NativeService(process, directory, notify, [])
    _running_native.append(service)
    service.owns_port = wait_for_port
    try:
        def ready():
            if not service.receive_notifications(0.05) and service.has_exited():
                raise HarnessError(f"the service ended with status {process.returncode} before READY=1: "
                                   f"{service.stderr.decode(errors='replace')}")
            return service.notifications
        wait_until(ready, timeout, "READY=1", interval=0)
        if wait_for_port:
            def listening():
                if service.has_exited():
                    raise HarnessError(f"the service ended with status {process.returncode} before listening: "
                                       f"{service.stderr.decode(errors='replace')}")
                return port_accepts()
            wait_until(listening, timeout, f"{HOST}:{PORT} to accept connections", interval=0.05)
        return service
    except BaseException:
        _discard_native(service)
        raise


def _discard_native(service):
    if service.process.poll() is None:
        service.process.kill()
    service.process.wait()
    service.notify.close()
    service.captured = {"stdout": service.stdout, "stderr": service.stderr}
    shutil.rmtree(service.directory, ignore_errors=True)
    if service in _running_native:
        _running_native.remove(service)


def check_sanitizer_reports():
    """HarnessError with every new sanitizer report of the native services that
    still run (a stop checks the one it stops); the suites call it after each test."""
    reports = []
    for service in list(_running_native):
        try:
            service.check_sanitizer_report()
        except HarnessError as e:
            reports.append(str(e))
    if reports:
        raise HarnessError("\n\n".join(reports))


def stop_native_service(service, timeout=30.0):
    """Sends SIGTERM, as the service manager's stop does, and returns the exit
    status (None if it had to be killed). Also removes the notification socket.
    HarnessError, once all that is done, if the service wrote a sanitizer report."""
    try:
        if service.process.poll() is None:
            service.process.send_signal(signal.SIGTERM)
        try:
            return service.wait_exit(timeout)
        except HarnessError:
            return None
    finally:
        service.receive_notifications()
        _discard_native(service)
        if service.owns_port:
            wait_for_free_port()
        service.check_sanitizer_report()


# ---------------------------------------------------------------------------
# Either kind, for the suites' shared fixture

def _start(build, **options):
    if build.kind == "windows":
        return start_windows_service(build.bin_dir, **options)
    return start_native_service(build.bin_dir, **options)


def _stop(service, timeout=30.0):
    if service.kind == "windows":
        return stop_windows_service(service, timeout)
    return stop_native_service(service, timeout)


class SharedService:
    """The service the suites share; `current` is the running instance (None
    while paused_shared_service has it stopped)."""

    def __init__(self, build, options):
        self.build = build
        self.options = options
        self.current = _start(build, **options)


_shared = []


def start_service(build, **options):
    """Starts the real service of `build` (kind "windows" or "native") under its
    service manager and returns once 127.0.0.1:47890 accepts connections."""
    shared = SharedService(build, options)
    _shared.append(shared)
    return shared


def stop_service(shared, timeout=30.0):
    """Stops a service that start_service started; returns its exit status."""
    if shared in _shared:
        _shared.remove(shared)
    service, shared.current = shared.current, None
    return None if service is None else _stop(service, timeout)


@contextlib.contextmanager
def paused_shared_service():
    """Stops the shared service for the duration, so a test can start and stop
    its own on the same port and service name, and starts it again afterwards.
    Clients of the shared service only ever see its port."""
    paused = [s for s in _shared if s.current is not None]
    for shared in paused:
        service, shared.current = shared.current, None
        _stop(service)
    try:
        yield
    finally:
        for shared in paused:
            shared.current = _start(shared.build, **shared.options)


def console_run(build, *args, env=None, timeout=120):
    """Runs the service program the way a person at a console would (not by its
    service manager): the CompletedProcess, with bytes for output."""
    if build.kind == "windows":
        command = wine_command(pathlib.Path(build.bin_dir) / (SERVICE_NAME + ".exe"), *args)
    else:
        command = [str(pathlib.Path(build.bin_dir) / SERVICE_NAME), *args]
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, env=env)
