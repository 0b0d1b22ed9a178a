"""Launch containment through the real service: a library planted beside a
client's copy of the pinned program never loads, while the same library beside
the program in a directory only the service's user can write does; one private
copy (Windows) is kept for later starts of the same program until another
program's replaces it, and what an earlier run left is removed when the service
starts."""
import contextlib
import os
import re
import shutil
import subprocess
import uuid

import pytest

import service_harness as harness
from http_client import http1, start, stop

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


NATIVE_CASES = {
    "installed-root-only": (lambda b, d: installed_program(b, d, folder_mode=0o700), True),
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
    with prepare(build, directory) as path:
        client_file = os.stat(path)
        m = "m" + uuid.uuid4().hex[:12]
        assert start(server, path, f"line:{m};load:{plugin_name(build)};pid;wait") == ""
        loaded = wait_for_entry(server, "", m)
        pid = int(wait_for_entry(server, "pid: ", m)[len("pid: "):])
        image = os.stat(f"/proc/{pid}/exe")
        stop(server)
    same = (image.st_dev, image.st_ino) == (client_file.st_dev, client_file.st_ino)
    assert same == in_place
    assert loaded == ("loaded: " if in_place else "not loaded: ") + plugin_name(build)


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
               "oplock-does-not-hold-start", "redirection-guard"]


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
    assert checked.returncode == 0, checked.stdout + checked.stderr
    stop(server)
