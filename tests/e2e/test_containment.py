"""Launch containment through the real service: a library planted beside a
client's copy of the pinned program never loads, while the same library beside
the program in a directory only the service's user can write does; one private
copy (Windows) is kept for later starts of the same program until another
program's replaces it, and what an earlier run left is removed when the service
starts."""
import contextlib
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import pathlib
import uuid

import pytest

import service_harness as harness
from http_client import Endpoint as Server, http1, start, stop

def log_entries(server):
    text = http1(server, "GET", "/logs").body.decode("utf-8")
    return text[:-1].split("\n\n") if text else []


def wait_for_entry(server, prefix, after):
    """The first log entry after the entry `after` that starts with `prefix`."""
    def found():
        e = log_entries(server)
        if after not in e:
            return None
        return next((x for x in e[e.index(after) + 1:] if x.startswith(prefix)), None)
    return harness.wait_until(found, 30.0, f"{prefix!r} after {after!r} in the log")


def plugin_name(build):
    return "orvane_plugin.dll" if build.kind == "windows" else "orvane_plugin.so"


def place_program_and_plugin(build, directory):
    program = directory / ("demo" + build.exe)
    shutil.copy(build.demo, program)
    shutil.copy(build.bin_dir / "tests" / plugin_name(build), directory / plugin_name(build))
    return program


def open_to_everyone(directory):
    """A folder every local user may add files to, as a client's own. Under Wine
    the mode shows as an allow ACE for Everyone; as root the folder also belongs
    to an unprivileged user."""
    os.chmod(directory, 0o777)
    if os.geteuid() == 0:
        os.chown(directory, 65534, 65534)


@pytest.fixture
def installed_root(build, tmp_path):
    """Where a program is installed. Under Wine a folder below /tmp is no such
    place: Wine cannot show the sticky bit, so /tmp shows as a folder whose
    entries everyone may rename, and the service runs nothing below it in
    place. There the installed folder goes below the build tree."""
    if build.kind != "windows":
        yield tmp_path
        return
    root = build.bin_dir / "e2e-installed" / uuid.uuid4().hex[:12]
    root.mkdir(parents=True)
    yield root
    shutil.rmtree(root, ignore_errors=True)


@pytest.mark.parametrize("everyone_may_write", [False, True], ids=["installed", "client-folder"])
def test_a_planted_library_loads_only_from_a_private_directory(server, build, tmp_path, installed_root,
                                                               everyone_may_write):
    directory = (tmp_path if everyone_may_write else installed_root) / "app"
    directory.mkdir(mode=0o755)
    if everyone_may_write:
        open_to_everyone(directory)
    program = place_program_and_plugin(build, directory)
    m = "m" + uuid.uuid4().hex[:12]
    assert start(server, build.as_seen_by_service(program), f"line:{m};load:{plugin_name(build)};argv0") == ""
    loaded = wait_for_entry(server, "", m)
    argv0 = wait_for_entry(server, "argv0: ", m)[len("argv0: "):]
    marker = directory / (plugin_name(build) + ".ran")
    if everyone_may_write:
        assert loaded == "not loaded: " + plugin_name(build)
        assert not marker.exists()
        # The child's argv[0] names the image it runs: natively a memfd, which
        # has no path; on Windows the copy in the service's own directory.
        if build.kind == "windows":
            assert argv0.endswith("\\launch\\" + argv0.split("\\")[-2] + "\\demo.exe")
        else:
            assert argv0 == "demo"
    else:
        assert loaded == "loaded: " + plugin_name(build)
        assert marker.exists()
        assert argv0 == build.as_seen_by_service(program)
    stop(server)


@contextlib.contextmanager
def installed_program(build, directory, owner=0, mode=0o755, folder_mode=0o755):
    """The program and its library in `directory` (root's, given `folder_mode`),
    the program then given `owner` and `mode`; yields the path a client names."""
    os.chmod(directory, folder_mode)
    program = place_program_and_plugin(build, directory)
    os.chown(program, owner, owner)
    os.chmod(program, mode)
    yield str(program)


@contextlib.contextmanager
def client_memfd(build, directory):
    """A memfd of this process holding the program, kept open for writing."""
    fd = os.memfd_create("demo")
    try:
        os.write(fd, build.demo.read_bytes())
        os.fchmod(fd, 0o755)
        yield f"/proc/{os.getpid()}/fd/{fd}"
    finally:
        os.close(fd)


@contextlib.contextmanager
def other_namespace_path(build, directory):
    """A path under /proc/<pid>/root/ of a process in a mount namespace of its
    own, where the program's folder is another folder bound over it; outside,
    the folder holds the installed program of the same name."""
    (directory / "installed").mkdir()
    (directory / "theirs").mkdir()
    place_program_and_plugin(build, directory / "installed")
    place_program_and_plugin(build, directory / "theirs")
    holder = subprocess.Popen(
        ["unshare", "--mount", "--propagation", "private", "sh", "-c",
         f"mount --bind '{directory / 'theirs'}' '{directory / 'installed'}' && echo bound && exec sleep 600"],
        stdout=subprocess.PIPE, text=True)
    try:
        if holder.stdout.readline() != "bound\n":
            pytest.skip("no mount namespace here (no CAP_SYS_ADMIN)")
        yield f"/proc/{holder.pid}/root{directory / 'installed' / 'demo'}"
    finally:
        holder.kill()
        holder.wait()


@contextlib.contextmanager
def installed_beside(build, directory, change):
    """The installed program (root's folder, 0755), then `change(directory)`
    made to what lies beside it."""
    with installed_program(build, directory) as path:
        change(directory)
        yield path


def writable_sibling(directory):
    os.chmod(directory / "orvane_plugin.so", 0o666)


def writable_subfolder(directory):
    (directory / "plugins").mkdir()
    os.chmod(directory / "plugins", 0o777)


def honest_layout(directory):
    """Subfolders and a link to a sibling, as an installed program has them."""
    (directory / "lib" / "data").mkdir(parents=True)
    (directory / "lib" / "data" / "table").write_bytes(b"root's data")
    os.symlink("orvane_plugin.so", directory / "orvane_plugin.so.1")


# The attacker of the mount-move row, run as uid 65534 in a user and mount
# namespace of its own: it binds the root-owned program folder onto itself,
# says its process id, waits for the service's first read of the program
# (inotify), then moves its mount onto a folder of its own, where its own
# library waits, and says "moved". Outside the namespace that folder holds only
# the attacker's files: a child whose image the kernel places there loads the
# attacker's library from $ORIGIN.
MOUNT_MOVER = r"""
import ctypes, os, subprocess, sys
real, target = sys.argv[1], sys.argv[2]
subprocess.run(["mount", "-n", "--bind", real, real], check=True)
libc = ctypes.CDLL(None, use_errno=True)
queue = libc.inotify_init1(0)
if queue < 0 or libc.inotify_add_watch(queue, os.path.join(real, "demo").encode(), 0x1) < 0:  # IN_ACCESS
    sys.exit("no inotify")
print(os.getpid(), flush=True)
os.read(queue, 4096)
subprocess.run(["mount", "-n", "--move", real, target], check=True)
print("moved", flush=True)
sys.stdin.read()
"""


@contextlib.contextmanager
def mount_moved_in_user_namespace(build, directory):
    """The attack of MOUNT_MOVER through /proc/<its pid>/root/<real path>. The
    folders are below /tmp, which uid 65534 may search (the test's own
    directory is root's alone); yields the path and a check, run once the
    child's process id is known, that waits for the move and proves the
    attacker's library never ran."""
    base = pathlib.Path(tempfile.mkdtemp(dir="/tmp", prefix="orvane-mnt-"))
    try:
        os.chmod(base, 0o755)
        real, target = base / "app", base / "attacker"
        real.mkdir(mode=0o755)
        target.mkdir()
        place_program_and_plugin(build, real)
        place_program_and_plugin(build, target)
        os.chown(target, 65534, 65534)
        for entry in [target, *target.iterdir()]:
            os.chown(entry, 65534, 65534)
        attacker = subprocess.Popen(
            ["unshare", "--user", "--map-root-user", "--mount", "--propagation", "private",
             sys.executable, "-c", MOUNT_MOVER, str(real), str(target)],
            user=65534, group=65534, extra_groups=[], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True)
        try:
            said = attacker.stdout.readline().strip()
            if not said.isdigit():
                pytest.skip("the kernel refuses unprivileged user namespaces here: "
                            + (said + attacker.stderr.read() if attacker.poll() is not None else said))

            def after_start(pid):
                assert attacker.stdout.readline() == "moved\n", attacker.stderr.read()
                # Read once the move has happened: the kernel names the image
                # where its mount now is, and the attacker's library is there.
                exe = os.readlink(f"/proc/{pid}/exe")
                assert not exe.startswith(str(target)), exe
                assert not (target / (plugin_name(build) + ".ran")).exists()

            yield f"/proc/{said}/root{real / 'demo'}", after_start
        finally:
            attacker.kill()
            attacker.wait()
    finally:
        shutil.rmtree(base, ignore_errors=True)


NATIVE_CASES = {
    "installed-root-only": (lambda b, d: installed_program(b, d, folder_mode=0o700), True),
    "installed-with-subfolders-and-a-link": (lambda b, d: installed_beside(b, d, honest_layout), True),
    "writable-sibling-library": (lambda b, d: installed_beside(b, d, writable_sibling), False),
    "writable-subfolder": (lambda b, d: installed_beside(b, d, writable_subfolder), False),
    "mount-moved-in-user-namespace": (mount_moved_in_user_namespace, False),
    "client-memfd": (client_memfd, False),
    "user-owned-file": (lambda b, d: installed_program(b, d, owner=65534), False),
    "group-writable-file": (lambda b, d: installed_program(b, d, mode=0o775), False),
    "other-writable-file": (lambda b, d: installed_program(b, d, mode=0o757), False),
    "other-namespace-root": (other_namespace_path, False),
}


@pytest.mark.parametrize("case", NATIVE_CASES)
def test_natively_only_a_program_nobody_else_can_change_runs_in_place(server, build, tmp_path, case):
    """Natively the program runs in place only when nobody but root can still
    change the file or what its path names; otherwise the child's image is the
    service's private copy, never the client's file, and nothing beside the
    file loads."""
    if build.kind != "native":
        pytest.skip("the native rule")
    if os.geteuid() != 0:
        pytest.skip("needs root: files of another user, a mount namespace")
    prepare, in_place = NATIVE_CASES[case]
    directory = tmp_path / "app"
    directory.mkdir(mode=0o755)
    with prepare(build, directory) as prepared:
        path, after_start = prepared if isinstance(prepared, tuple) else (prepared, None)
        client_file = os.stat(path)
        m = "m" + uuid.uuid4().hex[:12]
        assert start(server, path, f"line:{m};load:{plugin_name(build)};pid;wait") == ""
        loaded = wait_for_entry(server, "", m)
        pid = int(wait_for_entry(server, "pid: ", m)[len("pid: "):])
        if after_start:
            after_start(pid)
        image = os.stat(f"/proc/{pid}/exe")
        stop(server)
    same = (image.st_dev, image.st_ino) == (client_file.st_dev, client_file.st_ino)
    assert same == in_place
    assert loaded == ("loaded: " if in_place else "not loaded: ") + plugin_name(build)


def test_natively_the_child_inherits_neither_the_notify_socket_nor_the_raised_descriptor_limit(build, tmp_path):
    """A service started under a soft descriptor limit below its hard one
    raises its own; its child gets the administrator's limit back, no
    NOTIFY_SOCKET, and a copy's argv[0] is the file's name made harmless."""
    if build.kind != "native":
        pytest.skip("the native service's inheritance")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard <= 512:
        pytest.skip(f"a hard descriptor limit of {hard} leaves nothing to raise")
    directory = tmp_path / "client"
    directory.mkdir()
    open_to_everyone(directory)
    program = directory / "-de\nmo\x1b"
    shutil.copy(build.demo, program)
    with harness.paused_shared_service():
        resource.setrlimit(resource.RLIMIT_NOFILE, (512, hard))
        try:
            handle = harness.start_service(build)
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        try:
            server = Server(47890)
            m = "m" + uuid.uuid4().hex[:12]
            assert start(server, program, f"line:{m};pid;argv0;wait") == ""
            pid = int(wait_for_entry(server, "pid: ", m)[len("pid: "):])
            assert wait_for_entry(server, "argv0: ", m) == "argv0: demo"
            environment = pathlib.Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
            assert not [e for e in environment if e.startswith(b"NOTIFY_SOCKET=")]
            limits = pathlib.Path(f"/proc/{pid}/limits").read_text()
            assert re.search(r"^Max open files\s+512\s", limits, re.M), limits
            stop(server)
        finally:
            harness.stop_service(handle)


@pytest.fixture
def copies(build):
    if build.kind != "windows":
        pytest.skip("natively the private copy is a memfd, which ends with its child")
    root = build.bin_dir / "launch"
    return lambda: sorted(p.name for p in root.iterdir()) if root.exists() else []


def test_one_private_copy_is_kept_for_later_starts_until_another_program_replaces_it(
        server, build, tmp_path, copies):
    directory = tmp_path / "client"
    directory.mkdir()
    open_to_everyone(directory)
    program = place_program_and_plugin(build, directory)
    first, second = directory / "first.exe", directory / "second.exe"
    shutil.copy(program, first)
    shutil.copy(program, second)
    before = set(copies())
    assert start(server, build.as_seen_by_service(first), "wait") == ""
    kept = set(copies())
    made = kept - before
    assert len(made) == 1
    assert start(server, build.as_seen_by_service(first), "wait") == ""  # runs the kept copy again
    assert set(copies()) == kept
    stop(server)
    assert set(copies()) == kept  # still kept once its child has ended
    assert start(server, build.as_seen_by_service(second), "wait") == ""
    replaced = set(copies())
    assert not made & replaced and len(replaced - kept) == 1  # the earlier copy has gone
    stop(server)


def test_leftover_copies_are_removed_when_the_service_starts(build, copies):
    root = build.bin_dir / "launch"
    with harness.paused_shared_service():
        leftover = root / "1-0"
        leftover.mkdir(parents=True, exist_ok=True)
        (leftover / "demo.exe").write_bytes(b"left over by a child that outlived its service")
        handle = harness.start_service(build)
        try:
            assert copies() == []
        finally:
            harness.stop_service(handle)


HOST_CHECKS = ["system-dlls-first", "child-mitigations", "pipe-identification", "launch-folder-private",
               "oplock-does-not-hold-start", "redirection-guard", "folder-entries",
               "event-log"]


def test_the_host_self_check_prints_one_line_per_guarantee(server, build):
    """The vendor's self-check, run against the service under Wine: one line per
    guarantee, none failed; what Wine does not enforce is reported so."""
    if build.kind != "windows":
        pytest.skip("the self-check is a Windows program")
    # Wine enforces none of it: the lines it cannot confirm are accepted (exit 3 without the flag).
    checked = subprocess.run(build.command(build.bin_dir / "OrvaneHostCheck.exe", "--accept-unconfirmed",
                                           build.as_seen_by_service(build.demo), "load:version.dll;wait"),
                             capture_output=True, text=True, timeout=600)
    print(checked.stdout)
    lines = checked.stdout.splitlines()
    assert [line.split(":")[0] for line in lines] == HOST_CHECKS, checked.stdout + checked.stderr
    for line in lines:
        assert re.fullmatch(r"[a-z-]+: (passed|not enforced by this host|not shown) \(.+\)", line), checked.stdout
    # Wine's event log keeps no record: a "passed" there would be a record read back that was never written.
    assert lines[HOST_CHECKS.index("event-log")].startswith("event-log: not shown ("), checked.stdout
    assert checked.returncode == 0, checked.stdout + checked.stderr
    stop(server)
