# SPDX-License-Identifier: GPL-2.0-or-later
"""A handover between two filters end to end: `nfqctl run` in a private
namespace gets SIGUSR2, a new filter takes over the running one's state, and
connections open across it go on byte for byte and are still inspected (a
pattern split across the handover is cut). A request made meanwhile is never
answered unfiltered; a new filter that cannot take the state (also after it
took part of it), and an old filter killed during the handover, leave the
connections to today's handling (cut at their next data), never unfiltered."""
import os
import signal
import stat
import subprocess
import time

import pytest

from conftest import NFQFILTER
from tcp_helpers import Conn, Peers
from test_nfqctl import TCP_PORT, Ctl, our_chains

RULES = """\
client /attack/
server /secret-[0-9]{4}/
"""


@pytest.fixture
def rules_file(tmp_path):
    path = tmp_path / "test.rules"
    path.write_text(RULES)
    return path


@pytest.fixture
def peers(netns):
    p = Peers(netns)
    p.listen("127.0.0.1", TCP_PORT)
    yield p
    p.stop()


@pytest.fixture
def run(netns, rules_file):
    started = []

    def _start(filter_path=NFQFILTER):
        c = Ctl(netns, rules_file, "--tcp", str(TCP_PORT), "--no-connections", filter_path=filter_path)
        started.append(c)
        c.wait_started()
        return c

    yield _start
    for c in started:
        c.kill()


def children(c):
    with open(f"/proc/{c.proc.pid}/task/{c.proc.pid}/children") as f:
        return [int(p) for p in f.read().split()]


def handover_event(c, out_mark, err_mark, timeout=30):
    """The handover's event: on standard output, or on standard error when it failed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for line in c.out.snapshot()[out_mark:] + c.err.snapshot()[err_mark:]:
            if "handover" in line and "[handover]" not in line:
                return line
        time.sleep(0.02)
    raise AssertionError(f"no handover event: {c.out.snapshot()!r} {c.err.snapshot()!r}")


def hand_over(c):
    marks = len(c.out.snapshot()), len(c.err.snapshot())
    c.signal(signal.SIGUSR2)
    return handover_event(c, *marks)


def open_chat(peers):
    conn = peers.connect("127.0.0.1", TCP_PORT)
    conn.send("c", b"hello")
    conn.wait_received("s", b"hello")
    conn.send("s", b"hi there")
    conn.wait_received("c", b"hi there")
    return conn


def cut(conn, side, data):
    """`data` sent from `side` never reaches the other end, which sees its end."""
    other = "s" if side == "c" else "c"
    before = conn.received(other)
    conn.send(side, data)
    conn.wait_ended(other)
    assert conn.received(other) == before


def test_open_connections_survive_byte_for_byte_and_stay_inspected(run, peers):
    c = run()
    chat, download, split = open_chat(peers), open_chat(peers), open_chat(peers)
    block = bytes(range(256)) * 256  # 64 KiB per piece
    for _ in range(4):
        download.send("s", block)
    split.send("c", b"xx att")
    split.wait_received("s", b"helloxx att")
    old = children(c)
    line = hand_over(c)
    assert "3 connections handed over" in line, line
    assert children(c) != old and len(children(c)) == 1
    # Both ends go on byte for byte, in both directions.
    for _ in range(4):
        download.send("s", block)
    download.wait_received("c", b"hi there" + block * 8, timeout=20)
    chat.send("c", b" after the handover")
    chat.wait_received("s", b"hello after the handover")
    chat.send("s", b"!")
    chat.wait_received("c", b"hi there!")
    # The pattern whose first half passed before the handover is cut.
    cut(split, "c", b"ack")
    # And a new one after it is inspected from its start.
    cut(open_chat(peers), "c", b"an attack")
    cut(chat, "s", b"secret-1234")
    assert c.stop() == 0


def test_a_handshake_under_way_goes_on_after_the_handover(run, netns):
    c = run()
    # The server's SYN-ACK is held back until the new filter runs: the old
    # one sees the SYN only, the new one the rest of the handshake.
    synack = ["OUTPUT", "-p", "tcp", "--sport", str(TCP_PORT), "--tcp-flags", "SYN,ACK", "SYN,ACK",
              "-j", "DROP"]
    netns.iptables("-I", *synack)
    late = Peers(netns)
    try:
        late.listen("127.0.0.2", TCP_PORT)
        mark = len(late.out.snapshot())
        late.proc.stdin.write(f"CONNECT 0 127.0.0.2 {TCP_PORT} - 0\n".encode())
        late.proc.stdin.flush()
        deadline = time.monotonic() + 10
        while not netns.exec("ss", "-Htn", "state", "syn-recv").stdout.strip():
            assert time.monotonic() < deadline, "no SYN reached the server"
            time.sleep(0.02)
        line = hand_over(c)
        assert "1 connections handed over" in line, line
        netns.iptables("-D", *synack)
        connected = late.out.wait_for(lambda l: l.startswith("CONNECTED 0 "), 10, mark)
        conn = Conn(late, "0", int(connected.split()[2]), "127.0.0.2", "127.0.0.2", TCP_PORT)
        # Followed from its handshake: its data passes, and is inspected.
        conn.send("c", b"hello")
        conn.wait_received("s", b"hello")
        cut(conn, "c", b"an attack")
    finally:
        late.stop()
    assert c.stop() == 0


def test_a_request_during_the_handover_is_never_answered_unfiltered(run, peers):
    c = run()
    mark = len(c.out.snapshot())
    c.signal(signal.SIGUSR2)
    tried = 0
    while not any("handover" in l for l in c.out.snapshot()[mark:]):
        conn = peers.connect("127.0.0.1", TCP_PORT)
        cut(conn, "c", b"an attack")
        tried += 1
    assert tried > 0
    cut(open_chat(peers), "c", b"attack")
    assert c.stop() == 0


def wrapper(tmp_path, when, exports):
    """A filter program on disk that, once `when` exists, starts with `exports`."""
    path = tmp_path / "nfqfilter"
    path.write_text(f"#!/bin/sh\nif [ -e {when} ]; then export {exports}; fi\nexec {NFQFILTER} \"$@\"\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


def test_a_filter_that_cannot_take_the_state_falls_back_to_cutting(run, peers, tmp_path):
    flag = tmp_path / "upgraded"
    # The new filter keeps at most one connection: two cannot be read into it.
    c = run(wrapper(tmp_path, flag, "TCP_MAX_CONNECTIONS=1"))
    first, second = open_chat(peers), open_chat(peers)
    flag.touch()
    line = hand_over(c)
    assert "handover failed" in line and "more connections than this filter takes" in line, (line, c.out.snapshot(), c.err.snapshot())
    assert "without the state" in line
    # Connections it never saw are cut at their next data, as after a plain restart.
    cut(first, "c", b"harmless")
    cut(second, "s", b"harmless")
    new = open_chat(peers)
    cut(new, "c", b"attack")
    assert c.stop() == 0


# Holds `n` TCP connections to 127.0.0.2 on the filtered port, each with a
# byte each way, until its standard input ends.
MANY = r"""
import resource, socket, sys
n, port = int(sys.argv[1]), int(sys.argv[2])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
l = socket.socket()
l.bind(("127.0.0.2", port))
l.listen(4096)
held = []
for _ in range(n):
    c = socket.create_connection(("127.0.0.2", port))
    s, _ = l.accept()
    c.sendall(b"x"); assert s.recv(1) == b"x"
    s.sendall(b"y"); assert c.recv(1) == b"y"
    held += [c, s]
print("READY", flush=True)
sys.stdin.read()
"""


def test_a_state_refused_after_parts_were_taken_leaves_nothing(run, peers, tmp_path, netns):
    # More connections than one part holds: the first part is taken, the last
    # (with the cut table) refused by a new filter that keeps one cut.
    flag = tmp_path / "upgraded"
    c = run(wrapper(tmp_path, flag, "CUT_TABLE_SIZE=1"))
    oldest = open_chat(peers)  # least recently seen: in the first part
    many = netns.popen("/usr/bin/python3", "-c", MANY, "2100", str(TCP_PORT),
                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert many.stdout.readline().strip() == "READY"
        for _ in range(2):
            cut(open_chat(peers), "c", b"attack")
        newest = open_chat(peers)
        flag.touch()
        line = hand_over(c)
        assert "handover failed" in line and "more cut connections than this filter takes" in line, line
        # What the new filter took before the refusal went with it.
        cut(oldest, "c", b"harmless")
        cut(newest, "s", b"harmless")
        cut(open_chat(peers), "c", b"attack")
    finally:
        many.stdin.close()
        many.wait(timeout=30)
    assert c.stop() == 0


def test_a_killed_old_filter_fails_closed(run, peers, netns):
    c = run()
    conn = open_chat(peers)
    old = children(c)[0]
    os.kill(old, signal.SIGSTOP)  # it cannot answer while the handover runs
    try:
        marks = len(c.out.snapshot()), len(c.err.snapshot())
        c.signal(signal.SIGUSR2)
        deadline = time.monotonic() + 20
        while "--queue-num 1001" not in " ".join(our_chains(netns)):
            assert time.monotonic() < deadline, our_chains(netns)
            time.sleep(0.02)
    finally:
        os.kill(old, signal.SIGKILL)
    line = handover_event(c, *marks)
    assert "handover failed" in line, line
    cut(conn, "c", b"harmless")
    cut(open_chat(peers), "c", b"attack")
    assert c.stop() == 0
