# SPDX-License-Identifier: GPL-2.0-or-later
"""Start-up of nfqfilter against the real kernel: the thread count read from
NTHREADS, the queue block it takes past busy queues, the announcement lines,
start-up failures and the end of standard input."""
import os
import resource
import subprocess

import pytest

from conftest import NFQFILTER, QUEUE_HOLDER, token
from udp_helpers import queue_stats


def startup_lines(f):
    """The [info] [main] lines, once the Queues line is out."""
    f.err.wait_prefix("[info] [main] Queues: ")
    return [l for l in f.err.snapshot() if l.startswith("[info] [main] ")]


def nthreads_warnings(f):
    """The NTHREADS warnings."""
    return [l for l in f.err.snapshot() if l.startswith("[warning] [main] NTHREADS")]


LOW = "low"  # the warning for a count of 0 or less: "NTHREADS is not between 1 and <bound>, using 1"


# NTHREADS is read as atoi reads it: blanks, a sign, digits, the rest ignored.
@pytest.mark.parametrize("env, first, last, shown, warning", [
    ({}, 1000, 1000, 1, None),                             # unset: the default
    ({"NTHREADS": "4"}, 1000, 1003, 4, None),
    ({"NTHREADS": "1"}, 1000, 1000, 1, None),
    ({"NTHREADS": ""}, 1000, 1000, 1, LOW),                # empty: no number
    ({"NTHREADS": "0"}, 1000, 1000, 1, LOW),
    ({"NTHREADS": "-3"}, 1000, 1000, 1, LOW),
    ({"NTHREADS": "abc"}, 1000, 1000, 1, LOW),
    ({"NTHREADS": "-99999999999"}, 1000, 1000, 1, LOW),
    ({"NTHREADS": " 3x"}, 1000, 1002, 3, 'NTHREADS=" 3x" is not a plain number, read as 3'),
    ({"NTHREADS": "+2"}, 1000, 1001, 2, 'NTHREADS="+2" is not a plain number, read as 2'),
], ids=["unset", "four", "one", "empty", "zero", "negative", "abc", "below-int", "blank-3x", "plus-2"])
def test_thread_count_and_block(netns, start_filter, env, first, last, shown, warning):
    f = start_filter(env=env)
    assert (f.first, f.last) == (first, last)
    assert f.out.snapshot() == [f"QUEUES {first} {last}"]
    assert startup_lines(f) == [
        f"[info] [main] Using {shown} threads",
        "[info] [main] Matching in stream mode",
        f"[info] [main] Queues: {first}:{last} threads assigned: {shown}",
    ]
    warnings = nthreads_warnings(f)
    if warning == LOW:
        assert len(warnings) == 1 and warnings[0].startswith("[warning] [main] NTHREADS is not between 1 and ")
        assert warnings[0].endswith(", using 1")
    else:
        assert warnings == ([] if warning is None else ["[warning] [main] " + warning])
    # Exactly the announced queues are bound.
    assert sorted(queue_stats(netns)) == list(range(first, last + 1))


@pytest.mark.parametrize("value, shown, warned", [
    (None, "stream", False),
    ("stream", "stream", False),
    ("block", "block", False),
    ("", "stream", True),
    ("BLOCK", "stream", True),       # case-sensitive
    ("block ", "stream", True),      # the whole value
    ("foo", "stream", True),
], ids=["unset", "stream", "block", "empty", "upper", "trailing-blank", "foo"])
def test_match_mode_is_logged(start_filter, value, shown, warned):
    f = start_filter(env={} if value is None else {"MATCH_MODE": value})
    assert f"[info] [main] Matching in {shown} mode" in startup_lines(f)
    warning = "[warning] [main] MATCH_MODE is neither block nor stream, using stream"
    assert (warning in f.err.snapshot()) == warned


# Beyond what the process can hold: the queue numbers from 1000 to 65535, and
# one socket per queue within the open-file limit. Nothing is bound.
HARD_FILES = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
BIG_LIMIT = min(HARD_FILES, 1000000)


@pytest.mark.parametrize("value, limit, most", [
    # With a high open-file limit the queue numbers bound the block (65536 once
    # wrapped to 0 queues, 65537 to 1).
    ("64537", BIG_LIMIT, min(64536, BIG_LIMIT - 256)),
    ("65537", BIG_LIMIT, min(64536, BIG_LIMIT - 256)),
    ("99999999999", BIG_LIMIT, min(64536, BIG_LIMIT - 256)),
    ("45", 300, 44),                  # the open-file limit, less 256 for everything else
    ("2", 257, 1),
])
def test_more_queues_than_the_process_holds(netns, value, limit, most):
    proc = netns.popen("prlimit", f"--nofile={limit}:{limit}", NFQFILTER, stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=dict(os.environ, NTHREADS=value))
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 1
    assert out == b""
    assert err.decode().splitlines() == [
        f"[fatal] [main] NTHREADS={value} is more queues than this process can hold: at most {most} "
        "(queue numbers from 1000 to 65535: 64536; one socket each within the open-file limit "
        f"of {limit})"]
    assert queue_stats(netns) == {}


def sanitized(binary):
    """Whether `binary` is a sanitizer build: their runtimes need descriptors of
    their own and fail in their own ways without them."""
    libs = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return "libasan" in libs or "libtsan" in libs or "libubsan" in libs


def test_queues_that_cannot_be_opened_say_why(netns):
    if sanitized(NFQFILTER):
        pytest.skip("a sanitizer runtime cannot run within six descriptors")
    # Room for the standard streams and the metrics endpoint's three
    # descriptors (listener, epoll, eventfd) only: the first queue's socket is
    # refused.
    proc = netns.popen("prlimit", "--nofile=6:6", NFQFILTER, stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=dict(os.environ, METRICS_ADDR="127.0.0.1:9464"))
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 1
    assert out == b""
    assert err.decode().splitlines()[-2:] == [
        "[error] [main] cannot open the queues: Too many open files (errno 24)",
        "[fatal] [main] mnl_socket_open"]
    assert queue_stats(netns) == {}


@pytest.mark.parametrize("privilege", [
    ["--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"],  # nobody
    ["--inh-caps=-all", "--bounding-set=-net_admin"],  # root without CAP_NET_ADMIN
], ids=["nobody", "root-without-net-admin"])
def test_without_the_privilege_to_bind_queues_one_line_says_so(netns, privilege):
    # Four queues, and a receive buffer only CAP_NET_ADMIN can have: neither
    # a warning per queue nor a search through every queue number.
    proc = netns.popen("setpriv", *privilege, NFQFILTER, stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       env=dict(os.environ, NTHREADS="4", RCVBUF_SIZE="33554432"))
    out, err = proc.communicate(timeout=30)
    assert (proc.returncode, out) == (1, b"")
    assert [l for l in err.decode().splitlines() if not l.startswith("[info] ")] == [
        "[fatal] [main] no permission to bind netfilter queues: nfqfilter needs root or "
        "CAP_NET_ADMIN (and CAP_NET_RAW for the cuts it sends itself)"]
    assert queue_stats(netns) == {}


def thread_capabilities(pid):
    """{thread id: {"CapEff": ..., "CapPrm": ..., ...}} as integers."""
    out = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        caps = {}
        for line in open(f"/proc/{pid}/task/{task}/status"):
            name, _, value = line.partition(":")
            if name.startswith("Cap"):
                caps[name] = int(value, 16)
        out[task] = caps
    return out


NET_ADMIN, NET_RAW, NET_BIND_SERVICE = 1 << 12, 1 << 13, 1 << 10


@pytest.mark.parametrize("env, kept", [
    ({"NTHREADS": "2"}, NET_ADMIN | NET_RAW),
    # A metrics port below 1024 needs one more to be bound.
    ({"NTHREADS": "2", "METRICS_ADDR": "127.0.0.1:80"}, NET_ADMIN | NET_RAW | NET_BIND_SERVICE),
])
def test_root_keeps_only_the_network_capabilities(start_filter, env, kept):
    f = start_filter(env=env)
    assert f.load([token("evil")])
    threads = thread_capabilities(f.proc.pid)
    assert len(threads) >= 3  # main, workers, output writers
    for caps in threads.values():
        assert (caps["CapEff"], caps["CapPrm"], caps["CapBnd"]) == (kept, kept, kept), caps
        assert (caps["CapInh"], caps["CapAmb"]) == (0, 0), caps
    assert not [l for l in f.err.snapshot() if l.startswith("[warning] ")]


def _wait_closed(f):
    for reader in (f.out, f.err):
        reader._thread.join(5)
        assert reader.closed


@pytest.fixture
def hold_queues(netns):
    holders = []

    def _hold(*queues):
        proc = netns.popen(QUEUE_HOLDER, *queues, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        assert proc.stdout.readline() == "HOLDING\n"
        holders.append(proc)
        return proc

    yield _hold
    for proc in holders:
        proc.stdin.close()
        proc.wait(5)


@pytest.mark.parametrize("held, nthreads, first, last", [
    (["1002"], "4", 1006, 1009),         # fails at index 2, moves to 1002, fails again, moves by 4
    (["1000"], "2", 1002, 1003),         # fails at its first queue: 1001 is skipped though free
    (["1000-1001"], "1", 1002, 1002),    # one queue at a time
    (["1003"], "4", 1007, 1010),         # advances by length minus index: 1000, 1001, 1003, 1007
])
def test_busy_queues(netns, start_filter, hold_queues, held, nthreads, first, last):
    holder = hold_queues(*held)
    f = start_filter(env={"NTHREADS": nthreads})
    assert (f.first, f.last) == (first, last)
    assert startup_lines(f)[-1] == f"[info] [main] Queues: {first}:{last} threads assigned: {nthreads}"
    # Queues bound by failed attempts were released: only the holder's and the block remain.
    held_numbers = set()
    for arg in held:
        lo, _, hi = arg.partition("-")
        held_numbers.update(range(int(lo), int(hi or lo) + 1))
    assert sorted(set(queue_stats(netns)) - held_numbers) == list(range(first, last + 1))
    assert holder.poll() is None


def test_end_of_input_ends_with_status_1(start_filter):
    f = start_filter(env={"NTHREADS": "2"})
    startup_lines(f)
    f.close_stdin()
    assert f.wait(5) == 1
    _wait_closed(f)
    assert f.err.snapshot()[-1] == "[fatal] [updater] cin.eof()"


def test_last_line_without_line_feed_is_not_applied(start_filter):
    f = start_filter()
    startup_lines(f)
    f.proc.stdin.write(b"1C61")
    f.close_stdin()
    assert f.wait(5) == 1
    _wait_closed(f)
    assert [l for l in f.err.snapshot() if "[updater]" in l] == ["[fatal] [updater] cin.eof()"]
