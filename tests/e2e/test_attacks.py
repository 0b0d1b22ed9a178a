"""The availability attacks any local client can make (attacks.py), each for a
few seconds through the real service, while an honest client asks GET /ping
over HTTP/1.1 and HTTP/2: no honest request fails (each within a generous
time), the resident set stays within 256 MiB of its start, the descriptors come
back within 5 s of the attack's end, and the service answers afterwards.

Natively the service runs here with a descriptor limit of 1,024 (a common
default) and on two processors (two I/O workers), so that a few attacking
connections could occupy every worker. Under Wine it runs as installed (on
every processor), the attacks that hold many connections use fewer of them
(Wine opens sockets slowly: 500 idle connections, 250 slow heads), and the
descriptors counted are the prefix's wineserver's, which holds the Linux side
of the service's sockets."""
import os

import pytest

import attacks
import service_harness as harness

DESCRIPTOR_LIMIT = 1024
SECONDS = float(os.environ.get("ORVANE_ATTACK_SECONDS", "5"))


def under_tsan(build):
    cache = build.bin_dir / "CMakeCache.txt"
    return cache.exists() and "ORVANE_SANITIZE:STRING=thread" in cache.read_text(errors="replace")


def rss_bound_mib(build):
    """The resident set's bound for `build`: ThreadSanitizer keeps shadow
    memory for every byte the service touches (5 to 10 times as much, by its
    own account), and the bound is on what the service itself holds, so under
    it the resident set may grow four times as far."""
    return attacks.RSS_BOUND_MIB * (4 if under_tsan(build) else 1)


class Attacked:
    """The service the attacks run against, started again when one has left it
    ended or still holding the memory it took."""

    def __init__(self, build):
        self.build = build
        self.service = None
        self.start()

    def start(self):
        if self.build.kind == "windows":
            self.service = harness.start_windows_service(self.build.bin_dir)
        else:
            cpus = sorted(os.sched_getaffinity(0))[:2]
            # ASan's quarantine would keep 256 MiB of freed memory resident.
            self.service = harness.start_native_service(self.build.bin_dir, nofile=DESCRIPTOR_LIMIT, cpus=cpus,
                                                        extra_env={"ASAN_OPTIONS": "quarantine_size_mb=16"})
        self.pid = harness.linux_pid(self.build)
        self.fd_pid = harness.descriptor_holder(self.build)
        self.rss_at_start = harness.rss_kib(self.pid)

    def stop(self):
        if self.build.kind == "windows":
            harness.stop_windows_service(self.service)
        else:
            harness.stop_native_service(self.service)

    def fresh(self):
        if self.service.has_exited() or harness.rss_kib(self.pid) > self.rss_at_start + rss_bound_mib(self.build) * 1024:
            self.stop()
            self.start()
        return self


@pytest.fixture(scope="module")
def attacked(build):
    attacks.raise_own_descriptor_limit()
    with harness.paused_shared_service():
        target = Attacked(build)
        try:
            yield target
        finally:
            target.stop()


@pytest.mark.parametrize("attack", attacks.ATTACKS, ids=lambda a: a.name)
def test_no_attack_takes_the_service_from_an_honest_client(attacked, build, attack):
    if attack.as_nobody and build.kind == "windows":
        pytest.skip("under Wine every process is the prefix's one user: no second user to share with")
    if attack.as_nobody and os.geteuid() != 0:
        pytest.skip("running the attacker as nobody needs root")
    if attack.tsan_skip and under_tsan(build):
        pytest.skip(attack.tsan_skip)
    target = attacked.fresh()
    outcome = attacks.run(attacks.Endpoint(harness.PORT), attack, target.pid, build.expected_digest,
                          build.as_seen_by_service(build.demo), SECONDS, wine=build.kind == "windows",
                          fd_pid=target.fd_pid, rss_bound_mib=rss_bound_mib(build))
    print(outcome.line())
    assert not outcome.problems(), outcome.line()
    assert not target.service.has_exited()
