# SPDX-License-Identifier: GPL-2.0-or-later
"""Shared pieces of the queue-side benchmark scripts.

Every benchmark runs as root inside its own network namespace (unique name,
deleted on exit, on error and on SIGINT/SIGTERM) and only sends traffic on
127.0.0.0/8 and ::1 inside it. The built binaries are taken from
$NFQ_BUILD_DIR (default: <repo>/build).
"""
import atexit
import os
import random
import signal
import subprocess
import sys
import threading
import time
import uuid

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.abspath(os.environ.get("NFQ_BUILD_DIR", os.path.join(REPO, "build")))
NFQFILTER = os.path.join(BUILD, "nfqfilter")
ACCEPT_ALL = os.path.join(BUILD, "accept_all")
PYTHON = "/usr/bin/python3"


def require_root_and(*binaries):
    if os.geteuid() != 0:
        sys.exit("this benchmark needs root (network namespaces, iptables, netfilter queues)")
    for b in binaries:
        if not os.access(b, os.X_OK):
            sys.exit(f"missing binary {b}: build it first "
                     f"(make -C {BUILD} -j8 nfqfilter accept_all udp_blaster) or set NFQ_BUILD_DIR")


def run(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, **kw)


# ---------------------------------------------------------------------------
# Namespace and child processes, all cleaned up whatever happens.

_children = []
_namespaces = []


def _cleanup():
    for p in list(_children):
        if p.poll() is None:
            try:
                p.kill()
                p.wait(5)
            except Exception:
                pass
    _children.clear()
    for ns in list(_namespaces):
        ns.close()


def _on_signal(signum, _frame):
    _cleanup()
    sys.exit(128 + signum)


atexit.register(_cleanup)
signal.signal(signal.SIGTERM, _on_signal)
signal.signal(signal.SIGINT, _on_signal)
signal.signal(signal.SIGHUP, _on_signal)


class Netns:
    def __init__(self, prefix="nfqbench"):
        self.name = f"{prefix}-{uuid.uuid4().hex[:8]}"
        run("ip", "netns", "add", self.name)
        _namespaces.append(self)
        run("ip", "-n", self.name, "link", "set", "lo", "up")

    def exec(self, *args, check=True, **kw):
        return run("ip", "netns", "exec", self.name, *args, check=check, **kw)

    def popen(self, *args, **kw):
        # `ip netns exec` execs the command, so the child's PID is the command's.
        p = subprocess.Popen(["ip", "netns", "exec", self.name, *args], **kw)
        _children.append(p)
        return p

    def iptables(self, *rule, v6=False):
        self.exec("ip6tables" if v6 else "iptables", "-w", *rule)

    def sysctl(self, key, value):
        self.exec("sysctl", "-q", "-w", f"{key}={value}")

    def queue_stats(self):
        """Per-queue kernel counters: {queue: (queued_total_ids, queue_dropped, user_dropped)}."""
        out = self.exec("cat", "/proc/net/netfilter/nfnetlink_queue", check=False).stdout
        stats = {}
        for line in out.splitlines():
            f = line.split()
            if len(f) >= 8:
                # queue portid waiting copy_mode copy_range queue_dropped user_dropped id_sequence 1
                stats[int(f[0])] = (int(f[7]), int(f[5]), int(f[6]))
        return stats

    def close(self):
        if self in _namespaces:
            _namespaces.remove(self)
            run("ip", "netns", "del", self.name, check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        _cleanup()


def forget(proc):
    if proc in _children:
        _children.remove(proc)


def reap(proc, timeout=10):
    """Waits for a process that ends by itself (an iperf3 server after its
    test), kills it if it does not within `timeout` seconds, and forgets it."""
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    forget(proc)


class Lines:
    """Drains one output stream of a child; counts lines by prefix, keeps the last ones."""

    def __init__(self, stream, keep=200):
        self.keep = keep
        self.tail = []
        self.counts = {}
        self.watch = ()
        self.total = 0
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def count_prefixes(self, *prefixes):
        with self._cond:
            self.watch = prefixes
            for p in prefixes:
                self.counts.setdefault(p, 0)

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self.total += 1
                for p in self.watch:
                    if line.startswith(p):
                        self.counts[p] += 1
                self.tail.append(line)
                if len(self.tail) > self.keep:
                    del self.tail[: len(self.tail) - self.keep]
                self._cond.notify_all()

    def count(self, prefix):
        with self._cond:
            return self.counts.get(prefix, 0)

    def wait_line(self, predicate, timeout, start_total=0):
        """Waits for a line satisfying predicate among those after line number start_total."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                first_kept = self.total - len(self.tail)
                for i, line in enumerate(self.tail):
                    if first_kept + i >= start_total and predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise RuntimeError(f"timed out waiting for a line; last lines: {self.tail[-10:]!r}")
                self._cond.wait(left)

    def wait_count(self, prefix, value, timeout):
        deadline = time.monotonic() + timeout
        with self._cond:
            while self.counts.get(prefix, 0) < value:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(min(left, 0.5))
            return True


class QueueProgram:
    """nfqfilter or accept_all running in the namespace, with its queue block."""

    def __init__(self, ns, argv, env=None, stdin=True):
        full_env = dict(os.environ)
        full_env.pop("NTHREADS", None)
        full_env.pop("MATCH_MODE", None)
        full_env.update(env or {})
        self.proc = ns.popen(*argv, stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        self.pid = self.proc.pid
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)
        line = self.out.wait_line(lambda l: l.startswith("QUEUES "), 20)
        _, first, last = line.split()
        self.first, self.last = int(first), int(last)

    def load(self, tokens, timeout=120):
        """Sends one rule-set line and waits until the filter reports it applied."""
        start = self.err.total
        self.proc.stdin.write((" ".join(tokens) + "\n").encode())
        self.proc.stdin.flush()
        line = self.err.wait_line(lambda l: l in ("[info] [updater] Config update done",
                                                  "[error] [updater] Failed to build new configuration!"),
                                  timeout, start)
        if line != "[info] [updater] Config update done":
            raise RuntimeError(f"rule set rejected: {self.err.tail[-5:]!r}")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            if self.proc.stdin is not None:
                try:
                    self.proc.stdin.close()
                except BrokenPipeError:
                    pass
                try:
                    self.proc.wait(5)
                except subprocess.TimeoutExpired:
                    pass
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        forget(self.proc)


def start_filter(ns, nthreads=1, mode="stream", env=None):
    full_env = {"NTHREADS": str(nthreads)}
    if mode == "block":
        full_env["MATCH_MODE"] = "block"
    full_env.update(env or {})
    return QueueProgram(ns, [NFQFILTER], full_env)


METRICS_ADDR = "127.0.0.1:9464"

# Runs in the namespace: scrapes METRICS_ADDR every argv[2] seconds until
# its standard input closes, as a (very eager) Prometheus would; then prints
# "SCRAPES <ok> <failed> <slowest seconds>" and the first failure, if any.
SCRAPER = r"""
import sys, threading, time, urllib.request
url, period = "http://" + sys.argv[1] + "/metrics", float(sys.argv[2])
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
ok, failed, slowest, first = 0, 0, 0.0, ""
while not done.is_set():
    start = time.monotonic()
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            r.read()
        ok += 1
    except Exception as e:
        failed += 1
        first = first or f"{time.monotonic() - start:.3f} s: {e!r}"
    slowest = max(slowest, time.monotonic() - start)
    done.wait(period)
print("SCRAPES", ok, failed, f"{slowest:.3f}", first, flush=True)
"""


class Scraper:
    """A process scraping the filter's metrics endpoint."""

    def __init__(self, ns, period=0.1):
        self.proc = ns.popen(PYTHON, "-c", SCRAPER, METRICS_ADDR, str(period),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)

    def stop(self):
        """Returns (scrapes done, scrapes failed, slowest seconds, first failure)."""
        try:
            out, _ = self.proc.communicate("", timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        forget(self.proc)
        for line in out.splitlines():
            if line.startswith("SCRAPES "):
                words = line.split(" ", 4)
                return int(words[1]), int(words[2]), float(words[3]), words[4] if len(words) > 4 else ""
        return 0, 0, 0.0, "scraper ended without a report: " + out[-300:]


def start_accept_all(ns, first, last, env=None):
    return QueueProgram(ns, [ACCEPT_ALL, str(first), str(last)], env, stdin=False)


# ---------------------------------------------------------------------------
# Rules, memory, tables.

_WORDS = ["admin", "passwd", "shell", "login", "token", "secret", "backup", "config",
          "upload", "debug", "select", "union", "exec", "cmd", "flag", "session"]


def make_rules(count, directions="C", seed=1):
    """`count` realistic rule tokens ('1' + direction + hex) that lower-case
    text never matches: every pattern needs upper-case literal bytes."""
    rnd = random.Random(seed)
    tokens = []
    for i in range(count):
        w = _WORDS[i % len(_WORDS)]
        W = w.upper()
        shapes = [
            rf"GET /{W}/[a-z0-9_]{{4,16}}\.PHP\?ID={i}",
            rf"{W}_{i:04d}=[A-Za-z0-9+/]{{8,}}",
            rf"FLAG\{{{W}[0-9A-F]{{6}}{i}\}}",
            rf"(?:UNION|SELECT)\s+{W}{i}\s+FROM",
            rf"X-{W}-{i}:\s*[0-9]+",
            rf"\x90\x90\x90\x90{W}{i:x}",
            rf"{W}{rnd.randrange(1 << 20):05X}(?:\.EXE|\.DLL)",
        ]
        pattern = shapes[i % len(shapes)]
        d = directions[i % len(directions)]
        tokens.append("1" + d + pattern.encode().hex())
    return tokens


def proc_status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/{pid}/status")


def reset_peak_rss(pid):
    """Resets VmHWM to the current RSS (Linux >= 4.0)."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def table(headers, rows):
    """Formats a plain text table; every cell is converted with str()."""
    cells = [[str(h) for h in headers]] + [[str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(headers))]
    lines = []
    for n, r in enumerate(cells):
        lines.append("  ".join(c.rjust(widths[i]) if i else c.ljust(widths[i]) for i, c in enumerate(r)))
        if n == 0:
            lines.append("  ".join("-" * w for w in widths))
    return "\n".join(lines)


def verdict(ok):
    return "MET" if ok else "MISSED"
