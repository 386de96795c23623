# SPDX-License-Identifier: GPL-2.0-or-later
"""The fast path end to end: a controller that stops reading does not stop
traffic and loses no block, bursts larger than a batch lose nothing, the queue
settings from the environment are applied (or warned about), and FAIL_OPEN
decides what the kernel does with packets it cannot queue."""
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import NFQFILTER, LineReader, token
from tcp_helpers import queue_tcp_both
from udp_helpers import (PYTHON, Receiver, blocked_lines, queue_stats, queue_v4, send,
                         wait_blocked_lines)

PORT = 5000
TCP_PORT = 8080
DROPPED = re.compile(r"\[warning\] \[output\] (\d+) lines dropped while standard output was not "
                     r"read \((\d+) connection lines, (\d+) other\)")


@pytest.fixture
def receivers():
    started = []

    def _start(ns, addr="127.0.0.1", port=PORT):
        rx = Receiver(ns, addr, port)
        started.append(rx)
        return rx

    yield _start
    for rx in started:
        rx.stop()


# argv: port count every ; opens `count` connections one after the other to
# 127.0.0.1:port. Connection i sends "attack <i>" when i % every == 0 (and
# closes), else "hello <i>", then waits for the server's "ok"; each from
# source port 20000 + i. Prints
# "DONE <answered> <seconds>".
CONNECTIONS = r"""
import socket, sys, threading, time
port, count, every = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
socket.setdefaulttimeout(5)
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(1024)
def serve():
    while True:
        c, _ = srv.accept()
        try:
            data = b""
            while True:
                chunk = c.recv(4096)
                if not chunk:
                    break
                data += chunk
            if data.startswith(b"hello"):
                c.sendall(b"ok")
        except OSError:
            pass
        c.close()
threading.Thread(target=serve, daemon=True).start()
answered = 0
start = time.monotonic()
for i in range(count):
    # A port of its own each: a cut connection's endpoints stay cut.
    s = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.1", 20000 + i))
    try:
        if i % every == 0:
            s.sendall(b"attack %d" % i)
        else:
            s.sendall(b"hello %d" % i)
            s.shutdown(socket.SHUT_WR)
            if s.recv(16) == b"ok":
                answered += 1
    except OSError:
        pass
    s.close()
print("DONE", answered, round(time.monotonic() - start, 2), flush=True)
"""


def test_a_controller_that_stops_reading_stops_no_traffic_and_loses_no_block(netns):
    """While standard output is not read for 10 s, 5,000 connections open
    and close through the filter; then every BLOCKED line arrives, and one
    line on standard error counts the connection lines that could not wait."""
    queue_tcp_both(netns, TCP_PORT)
    env = dict(os.environ)
    env.pop("NTHREADS", None)
    env.pop("MATCH_MODE", None)
    proc = netns.popen(NFQFILTER, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env)
    try:
        err = LineReader(proc.stderr)
        assert proc.stdout.readline().startswith(b"QUEUES ")
        proc.stdin.write(token("attack").encode() + b"\n")
        proc.stdin.flush()
        err.wait_for(lambda l: l == "[info] [updater] Config update done")
        # From here on nobody reads standard output: its pipe (64 KiB) fills.
        count, every = 5000, 100
        started = time.monotonic()
        res = netns.exec(PYTHON, "-c", CONNECTIONS, str(TCP_PORT), str(count), str(every),
                         timeout=60)
        took = time.monotonic() - started
        _, answered, _ = res.stdout.split()
        # Each connection was answered: none waited for the controller.
        assert int(answered) == count - count // every
        time.sleep(max(0.0, 10 - took))
        out = LineReader(proc.stdout)
        line = err.wait_for(DROPPED.fullmatch, timeout=20)
        total, connection_lines, other = map(int, DROPPED.fullmatch(line).groups())
        assert other == 0 and total == connection_lines > 0
        want = ["BLOCKED " + token("attack")] * (count // every)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            blocked = [l for l in out.snapshot() if l.startswith("BLOCKED ")]
            if len(blocked) >= len(want):
                break
            time.sleep(0.05)
        time.sleep(0.5)
        lines = out.snapshot()
        assert [l for l in lines if l.startswith("BLOCKED ")] == want
        # Every connection has its "[+] New connection" line written or
        # counted as dropped, and each one closed with a FIN its
        # "[+] Connection closed:" line likewise; lines stay whole.
        connection = [l for l in lines if l.startswith("[+] ")]
        assert all(re.fullmatch(r"\[\+\] (New connection|Connection closed:) \S+ - \S+", l)
                   for l in connection)
        assert 2 * count - count // every <= len(connection) + connection_lines <= 2 * count
        assert len(lines) == len(connection) + len(want)
    finally:
        proc.kill()
        proc.wait()


def test_a_burst_larger_than_a_batch_loses_nothing(netns, start_filter, receivers):
    """Datagrams sent back to back, many batches' worth, each get their own
    verdict: every passed one arrives once and in order, every blocked one is
    dropped with its BLOCKED line."""
    queue_v4(netns, PORT)
    rx = receivers(netns)
    f = start_filter({"BATCH_SIZE": "8"})
    evil = token("evil")
    assert f.load([evil])
    payloads = [b"evil %d" % i if i % 7 == 0 else b"good %d" % i for i in range(2000)]
    send(netns, "127.0.0.1", PORT, payloads)
    passed = [p for p in payloads if not p.startswith(b"evil")]
    assert rx.wait_count(len(passed)) == passed
    assert wait_blocked_lines(f, 0, 2000 // 7 + 1) == ["BLOCKED " + evil] * (2000 // 7 + 1)
    stats = queue_stats(netns)[f.first]
    assert stats.dropped == 0 and stats.user_dropped == 0


@pytest.mark.parametrize("env, warning", [
    ({"BATCH_SIZE": "0"}, "BATCH_SIZE is not between 1 and 1024, using 64"),
    ({"BATCH_SIZE": "2000"}, "BATCH_SIZE is not between 1 and 1024, using 64"),
    ({"VERDICTS_PER_SEND": "0"}, "VERDICTS_PER_SEND is not between 1 and 1024, using 64"),
    ({"RCVBUF_SIZE": "lots"}, "RCVBUF_SIZE is not between 4096 and 1073741823, using 16777216"),
    ({"QUEUE_MAXLEN": "-5"}, "QUEUE_MAXLEN is not between 1 and 4294967295, using 8192"),
    ({"FAIL_OPEN": "yes"}, "FAIL_OPEN is neither 0 nor 1, the queues fail closed"),
    ({"OUTPUT_BUFFER": "10"}, "OUTPUT_BUFFER is not between 4096 and 1073741824, using 4194304"),
    ({"OUTPUT_BUFFER": "18446744073709551615"},  # once: no bound at all
     "OUTPUT_BUFFER is not between 4096 and 1073741824, using 4194304"),
    ({"MSS_CLAMP": "no"}, "MSS_CLAMP is neither 0 nor 1, using 1"),
    ({"VERDICT_SENDER": "on"}, "VERDICT_SENDER is neither 0 nor 1, using 1"),
])
def test_unusable_settings_are_warned_about_and_replaced_by_the_default(netns, start_filter,
                                                                        receivers, env, warning):
    queue_v4(netns, PORT)
    rx = receivers(netns)
    f = start_filter(env)
    assert f.err.wait_prefix("[warning] ") in ("[warning] [queue] " + warning,
                                               "[warning] [output] " + warning)
    send(netns, "127.0.0.1", PORT, [b"still filtered"])
    assert rx.wait_count(1) == [b"still filtered"]


def test_settings_of_every_queue_are_warned_about_once(netns, start_filter, receivers):
    """Limits each queue reads for itself give one line for the process, not
    one per queue: a negative value, one out of range, one that is no number."""
    queue_v4(netns, PORT)
    rx = receivers(netns)
    f = start_filter({"NTHREADS": "4", "TCP_IDLE_TIMEOUT": "-30", "FRAG_TIMEOUT": "999999",
                      "CUT_TABLE_SIZE": "-1", "TCP_MAX_CONNECTIONS": "many", "FAIL_OPEN": "2"})
    send(netns, "127.0.0.1", PORT, [b"still filtered"])
    assert rx.wait_count(1) == [b"still filtered"]
    warnings = sorted(l for l in f.err.snapshot() if l.startswith("[warning]"))
    assert warnings == [
        "[warning] [cut_table] CUT_TABLE_SIZE is not between 1 and 16777216, using 65536",
        "[warning] [ip_reassembly] FRAG_TIMEOUT is not between 1 and 86400, using 30",
        "[warning] [queue] FAIL_OPEN is neither 0 nor 1, the queues fail closed",
        "[warning] [tcp_tracker] TCP_IDLE_TIMEOUT is not between 1 and 31536000, using 300",
        "[warning] [tcp_tracker] TCP_MAX_CONNECTIONS is not between 1 and 16777216, using 131072",
    ]


def test_the_receive_buffer_is_granted(netns, start_filter):
    """The queue's socket gets what RCVBUF_SIZE asks for (ss shows it doubled,
    as the kernel keeps it), without a warning."""
    f = start_filter({"RCVBUF_SIZE": str(3 << 20)})
    out = netns.exec("ss", "-f", "netlink", "-m", "-p").stdout
    mine = [l for l in out.splitlines() if f"nfqfilter/{f.proc.pid} " in l]
    assert len(mine) == 1, out
    assert re.search(r"\brb(\d+)\b", mine[0]).group(1) == str(2 * (3 << 20))
    assert not [l for l in f.err.snapshot() if l.startswith("[warning]")]


@pytest.mark.parametrize("fail_open", [True, False])
def test_a_stalled_worker_fails_open_only_when_asked(netns, start_filter, receivers, fail_open):
    """With the filter stopped (SIGSTOP), the queue fills at QUEUE_MAXLEN: with
    FAIL_OPEN=1 the kernel lets the rest pass; without, it drops them and only
    the queued packets get through, once the filter runs again."""
    queue_v4(netns, PORT)
    rx = receivers(netns)
    f = start_filter({"QUEUE_MAXLEN": "8", "FAIL_OPEN": "1" if fail_open else "0"})
    assert f.load([token("evil")])
    # The namespace wrapper execs the filter, so this is the filter itself.
    os.kill(f.proc.pid, signal.SIGSTOP)
    try:
        payloads = [b"datagram %d" % i for i in range(200)]
        send(netns, "127.0.0.1", PORT, payloads)
        during = rx.wait_count(192 if fail_open else 1, timeout=2)
    finally:
        os.kill(f.proc.pid, signal.SIGCONT)
    if fail_open:
        assert len(during) >= 192
    else:
        assert during == []
        after = rx.wait_count(8, timeout=5)
        assert after == payloads[:8]
        time.sleep(0.3)
        assert len(rx.received()) == 8
        assert queue_stats(netns)[f.first].dropped == 192
