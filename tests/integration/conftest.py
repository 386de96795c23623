# SPDX-License-Identifier: GPL-2.0-or-later
"""Shared fixtures for the end-to-end tests against the real kernel.

Every test gets its own network namespace with lo up; traffic stays on
127.0.0.1 / ::1 inside it. The filter runs inside the namespace with a pipe on
its standard input, and its stdout/stderr lines are collected by reader
threads so tests can wait for them.
"""
import os
import platform
import re
import subprocess
import threading
import time
import uuid

import pytest

BUILD = os.environ.get("NFQ_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
NFQFILTER = os.environ.get("NFQFILTER", os.path.join(BUILD, "nfqfilter"))
QUEUE_HOLDER = os.environ.get("QUEUE_HOLDER", os.path.join(BUILD, "queue_holder"))


def run(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, **kw)


class Netns:
    def __init__(self):
        self.name = "nfqt-" + uuid.uuid4().hex[:10]
        run("ip", "netns", "add", self.name)
        _namespaces.append(self)
        self.ip("link", "set", "lo", "up")

    def ip(self, *args):
        return run("ip", "-n", self.name, *args)

    def exec(self, *args, check=True, **kw):
        return run("ip", "netns", "exec", self.name, *args, check=check, **kw)

    def popen(self, *args, **kw):
        proc = subprocess.Popen(["ip", "netns", "exec", self.name, *args], **kw)
        # Named for the report of a failed test, which shows what each printed.
        program = os.path.basename(str(args[0]))
        if program.startswith("python") and len(args) > 2 and args[1] == "-c":
            program += " -c helper"
        elif program.startswith("python") and len(args) > 1:
            program += " " + os.path.basename(str(args[1]))
        for stream, kind in ((proc.stdout, "stdout"), (proc.stderr, "stderr")):
            if stream is not None:
                _stream_names[id(stream)] = f"{program} (pid {proc.pid}) {kind}"
        return proc

    def iptables(self, *rule, v6=False):
        self.exec("ip6tables" if v6 else "iptables", "-w", *rule)

    def sysctl(self, key, value):
        self.exec("sysctl", "-q", "-w", f"{key}={value}")

    def close(self):
        run("ip", "netns", "del", self.name, check=False)


# The readers made during the running test, and the names of the streams
# Netns.popen opened: a failed test's report ends with the last lines of each.
_readers = []
_stream_names = {}
_namespaces = []
REPORT_LINES = 40

# Sanitizer reports a child writes (UBSan's fatal ones go to standard error
# whatever log_path says): with NFQ_SANITIZER_REPORTS set (scripts/test does),
# each is copied to that file, so that the stage fails even when the test
# only saw the filter end.
SANITIZER_REPORT = re.compile(r"runtime error: |ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer")
SANITIZER_REPORTS = os.environ.get("NFQ_SANITIZER_REPORTS")


def note_sanitizer_report(line):
    if SANITIZER_REPORTS and SANITIZER_REPORT.search(line):
        with open(SANITIZER_REPORTS, "a") as out:
            out.write(line + "\n")


class LineReader:
    """Collects the lines of one stream of a child process."""

    def __init__(self, stream):
        self.name = _stream_names.pop(id(stream), "child process output")
        _readers.append(self)
        self.lines = []
        self.closed = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            note_sanitizer_report(line)
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    def wait_for(self, predicate, timeout=10.0, start=0):
        """Returns the first line (from index `start`) satisfying predicate, or raises."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[start:]:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no matching line within {timeout}s; got {self.lines!r}")
                self._cond.wait(left)

    def wait_prefix(self, prefix, timeout=10.0, start=0):
        return self.wait_for(lambda l: l.startswith(prefix), timeout, start)

    def snapshot(self):
        with self._cond:
            return list(self.lines)


class Filter:
    """One nfqfilter process inside a namespace."""

    def __init__(self, ns, env=None, wait_queues=True):
        full_env = dict(os.environ)
        full_env.pop("NTHREADS", None)
        full_env.pop("MATCH_MODE", None)
        full_env.update(env or {})
        self.proc = ns.popen(NFQFILTER, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=full_env)
        self.out = LineReader(self.proc.stdout)
        self.err = LineReader(self.proc.stderr)
        self.first = self.last = None
        if wait_queues:
            line = self.out.wait_prefix("QUEUES ")
            _, first, last = line.split()
            self.first, self.last = int(first), int(last)

    def send_line(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def load(self, tokens, timeout=10.0):
        """Sends one rule-set line and waits until it is reported applied."""
        start = len(self.err.snapshot())
        self.send_line(" ".join(tokens))
        line = self.err.wait_for(lambda l: l in ("[info] [updater] Config update done",
                                                 "[error] [updater] Failed to build new configuration!"),
                                 timeout, start)
        return line == "[info] [updater] Config update done"

    def close_stdin(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass

    def wait(self, timeout=10.0):
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.close_stdin()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    _readers.clear()
    _namespaces.clear()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test's report carries the kernel release and the last lines
    each child process printed, so that a failure in CI can be read without
    running it again."""
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    report.sections.append(("kernel", platform.release()))
    for ns in list(_namespaces):
        # The receivers' side: what each namespace's IP and TCP/UDP layers counted.
        counters = run("ip", "netns", "exec", ns.name, "nstat", "-asz", check=False).stdout.split("\n")
        shown = [" ".join(c.split()[:2]) for c in counters
                 if c.split() and c.split()[0].startswith(("Ip", "Tcp", "Udp")) and c.split()[1] != "0"]
        if shown:
            report.sections.append((f"counters of {ns.name}", ", ".join(shown)))
    for reader in list(_readers):
        lines = reader.snapshot()
        if not lines:
            continue
        shown = [l if len(l) <= 300 else l[:300] + " [...]" for l in lines[-REPORT_LINES:]]
        skipped = f"[... {len(lines) - len(shown)} earlier lines]\n" if len(lines) > len(shown) else ""
        report.sections.append((reader.name, skipped + "\n".join(shown)))


def token(pattern, direction="C", case_sensitive=True):
    """Builds a rule token: <case><direction><hex pattern>."""
    if isinstance(pattern, str):
        pattern = pattern.encode()
    return ("1" if case_sensitive else "0") + direction + pattern.hex()


@pytest.fixture
def netns():
    ns = Netns()
    try:
        yield ns
    finally:
        ns.close()


@pytest.fixture(params=["accept_all", "nfqfilter"])
def program(request):
    """Which program sits on the queue; "accept_all" is the control."""
    return request.param


@pytest.fixture
def started():
    """Processes to stop at teardown (before the namespaces go)."""
    procs = []
    yield procs
    for p in reversed(procs):
        p.stop()


@pytest.fixture
def start_filter(netns):
    started = []

    def _start(env=None, wait_queues=True):
        f = Filter(netns, env, wait_queues)
        started.append(f)
        return f

    yield _start
    for f in started:
        f.stop()
