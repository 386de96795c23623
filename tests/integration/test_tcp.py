# SPDX-License-Identifier: GPL-2.0-or-later
"""TCP filtering end to end: real connections on 127.0.0.1 / ::1 inside a
private namespace, both directions of the test port queued on INPUT to
nfqfilter. Data a rule matches never reaches the other end, which sees the
connection closed instead; other connections go on. Also: block and stream
mode, the connection lines, ECN, reloads, balanced queues, and reordered and
overlapping segments crafted with scapy; rewritten segments (a lowered MSS, a
segment trimmed to the kernel's copy) taken by the receiver."""
import hashlib
import time

import pytest
from scapy.all import IP, TCP, Raw

from conftest import token
from test_metrics import METRICS, parse, scrape_text
from tcp_helpers import Peers, lines_with, queue_stats, queue_tcp, queue_tcp_both, send_raw, settle

PORT = 6000


@pytest.fixture
def peers(netns):
    started = []

    def _start():
        p = Peers(netns)
        started.append(p)
        return p

    yield _start
    for p in started:
        p.stop()


def blocked(f, start=0):
    return lines_with(f, "BLOCKED ", start)


def wait_lines(f, prefix, count, start=0, timeout=10.0):
    deadline = time.monotonic() + timeout
    while len(lines_with(f, prefix, start)) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    return lines_with(f, prefix, start)


@pytest.mark.parametrize("addr", ["127.0.0.1", "::1"])
def test_client_data_matching_c_rule_ends_connection(netns, start_filter, peers, addr):
    queue_tcp_both(netns, PORT)
    f = start_filter()
    evil = token("evil")
    assert f.load([evil, token("evil", "S")])
    p = peers()
    p.listen(addr, PORT)
    bad, good = p.connect(addr, PORT), p.connect(addr, PORT)
    bad.send("c", b"hello ")
    bad.wait_received("s", b"hello ")
    bad.send("c", b"an evil word")
    # The server gets the end of the stream in place of the data.
    bad.wait_ended("s")
    assert bad.received("s") == b"hello "
    assert wait_lines(f, "BLOCKED ", 1) == ["BLOCKED " + evil]
    # The log names the rule and the connection it cut, client first.
    f.err.wait_for(lambda l: l == f"[info] [block] {evil} tcp {bad.id}")

    # Later data of the blocked connection is not matched again (the server
    # end is closed for reading by now and never sees it either).
    bad.send("c", b"more evil")
    # The other connection goes on, in both directions.
    good.send("c", b"fine request")
    good.wait_received("s", b"fine request")
    good.send("s", b"fine reply")
    good.wait_received("c", b"fine reply")
    settle(f)
    assert bad.received("s") == b"hello "
    assert wait_lines(f, "BLOCKED ", 1) == ["BLOCKED " + evil]


@pytest.mark.parametrize("addr", ["127.0.0.1", "::1"])
def test_server_data_matching_s_rule_ends_connection(netns, start_filter, peers, addr):
    queue_tcp_both(netns, PORT)
    f = start_filter()
    secret = token("secret", "S")
    assert f.load([token("secret"), secret])
    p = peers()
    p.listen(addr, PORT)
    bad, good = p.connect(addr, PORT), p.connect(addr, PORT)
    bad.send("c", b"what is it")
    bad.wait_received("s", b"what is it")
    bad.send("s", b"top secret")
    bad.wait_ended("c")
    assert bad.received("c") == b""
    good.send("s", b"nothing to see")
    good.wait_received("c", b"nothing to see")
    good.send("c", b"thanks")
    good.wait_received("s", b"thanks")
    assert wait_lines(f, "BLOCKED ", 1) == ["BLOCKED " + secret]


@pytest.mark.parametrize("mode", ["block", "stream"])
def test_pattern_split_over_two_segments(netns, start_filter, peers, mode):
    queue_tcp(netns, PORT)
    f = start_filter(env={"MATCH_MODE": mode})
    evil = token("evil")
    assert f.load([evil])
    p = peers()
    p.listen("127.0.0.1", PORT)
    c = p.connect("127.0.0.1", PORT, nodelay=True)
    c.send("c", b"xx ev")
    c.wait_received("s", b"xx ev")
    time.sleep(0.2)  # the first segment is acknowledged: the second goes alone
    c.send("c", b"il yy")
    if mode == "block":
        c.wait_received("s", b"xx evil yy")
        settle(f)
        assert blocked(f) == []
        assert not c.ended("s")
    else:
        c.wait_ended("s")
        assert c.received("s") == b"xx ev"
        assert wait_lines(f, "BLOCKED ", 1) == ["BLOCKED " + evil]


@pytest.mark.parametrize("addr", ["127.0.0.1", "::1"])
@pytest.mark.parametrize("end", ["close", "reset"])
def test_connection_lines(netns, start_filter, peers, addr, end):
    queue_tcp_both(netns, PORT)
    f = start_filter(env={"MATCH_MODE": "stream"})
    assert f.load([token("never"), token("never", "S")])
    p = peers()
    p.listen(addr, PORT)
    c = p.connect(addr, PORT)
    f.out.wait_for(lambda l: l == "[+] New connection " + c.id)
    c.send("c", b"ping")
    c.wait_received("s", b"ping")
    c.send("s", b"pong")
    c.wait_received("c", b"pong")
    if end == "close":
        c.close("c")
        c.wait_ended("s")
        c.close("s")
    else:
        c.reset("c")
        c.wait_ended("s")
    f.out.wait_for(lambda l: l == "[+] Connection closed: " + c.id)
    settle(f)
    assert lines_with(f, "[+] ") == ["[+] New connection " + c.id, "[+] Connection closed: " + c.id]


def test_ecn_connection_is_followed_and_blocked(netns, start_filter, peers):
    netns.sysctl("net.ipv4.tcp_ecn", 1)
    queue_tcp(netns, PORT)
    # Counts (without a target) the SYNs that ask for ECN before they are queued.
    netns.iptables("-I", "INPUT", "-p", "tcp", "--dport", str(PORT), "--syn",
                   "-m", "ecn", "--ecn-tcp-ece", "--ecn-tcp-cwr")
    f = start_filter()
    evil = token("evil")
    assert f.load([evil])
    p = peers()
    p.listen("127.0.0.1", PORT)
    c = p.connect("127.0.0.1", PORT)
    f.out.wait_for(lambda l: l == "[+] New connection " + c.id)
    counters = netns.exec("iptables", "-w", "-L", "INPUT", "1", "-v", "-x", "-n").stdout.split()
    assert int(counters[0]) == 1, "the client's SYN did not ask for ECN"
    c.send("c", b"an evil word")
    c.wait_ended("s")
    assert c.received("s") == b""
    assert wait_lines(f, "BLOCKED ", 1) == ["BLOCKED " + evil]


def test_reload_in_stream_mode_filters_open_connections_with_new_rules(netns, start_filter, peers):
    queue_tcp(netns, PORT)
    f = start_filter(env={"MATCH_MODE": "stream"})
    alpha, beta = token("alpha"), token("beta")
    assert f.load([alpha])
    p = peers()
    p.listen("127.0.0.1", PORT)
    a, b = p.connect("127.0.0.1", PORT), p.connect("127.0.0.1", PORT)
    for c in (a, b):
        c.send("c", b"one ")
        c.wait_received("s", b"one ")
    assert f.load([beta])
    a.send("c", b"alpha ")
    a.wait_received("s", b"one alpha ")
    b.send("c", b"beta ")
    b.wait_ended("s")
    assert b.received("s") == b"one "
    assert wait_lines(f, "BLOCKED ", 1) == ["BLOCKED " + beta]
    # And the connection that passed is still inspected under the new rules.
    a.send("c", b"then beta")
    a.wait_ended("s")
    assert a.received("s") == b"one alpha "
    assert wait_lines(f, "BLOCKED ", 2) == ["BLOCKED " + beta] * 2


def test_reload_between_the_halves_of_a_pattern(netns, start_filter, peers):
    """A pattern split across a reload is caught while its rule stays in force
    (the same line again, or another line that holds it); once the rule is
    removed the connection passes it."""
    queue_tcp(netns, PORT)
    f = start_filter(env={"MATCH_MODE": "stream"})
    evil, other = token("evil"), token("other")
    evil_upper = "1C" + b"evil".hex().upper()  # the same rule, written otherwise
    assert f.load([evil])
    p = peers()
    p.listen("127.0.0.1", PORT)
    same, another, removed = (p.connect("127.0.0.1", PORT, nodelay=True) for _ in range(3))
    for c in (same, another, removed):
        c.send("c", b"xx ev")
        c.wait_received("s", b"xx ev")
    time.sleep(0.2)  # the first halves are acknowledged: the second ones go alone
    assert f.load([evil])
    same.send("c", b"il yy")
    same.wait_ended("s")
    assert wait_lines(f, "BLOCKED ", 1) == ["BLOCKED " + evil]
    assert f.load([other, evil_upper])
    another.send("c", b"il yy")
    another.wait_ended("s")
    assert wait_lines(f, "BLOCKED ", 2) == ["BLOCKED " + evil, "BLOCKED " + evil_upper]
    assert f.load([other])
    removed.send("c", b"il yy")
    removed.wait_received("s", b"xx evil yy")
    settle(f)
    assert not removed.ended("s")
    assert same.received("s") == another.received("s") == b"xx ev"
    assert len(blocked(f)) == 2


def test_balanced_queues_filter_many_parallel_connections(netns, start_filter, peers):
    queue_tcp(netns, PORT, "1000:1003")
    f = start_filter(env={"NTHREADS": "4", "MATCH_MODE": "stream"})
    assert (f.first, f.last) == (1000, 1003)
    rule = token("drop-me")
    assert f.load([rule])
    p = peers()
    p.listen("127.0.0.1", PORT)
    # The balance hashes the addresses: sources spread the flows over the queues.
    conns = [p.connect("127.0.0.1", PORT, src=f"127.0.0.{2 + i % 8}", nodelay=True)
             for i in range(40)]
    assert len(wait_lines(f, "[+] New connection ", 40)) == 40
    for i, c in enumerate(conns):
        c.send("c", f"hello {i} drop".encode())
    for i, c in enumerate(conns):
        c.wait_received("s", f"hello {i} drop".encode())
    time.sleep(0.2)
    for i, c in enumerate(conns):
        # Odd connections finish the pattern over their second segment.
        c.send("c", b"-me" if i % 2 else b" keep")
    for i, c in enumerate(conns):
        if i % 2:
            c.wait_ended("s")
            assert c.received("s") == f"hello {i} drop".encode()
        else:
            c.wait_received("s", f"hello {i} drop keep".encode())
    settle(f)
    assert wait_lines(f, "BLOCKED ", 20) == ["BLOCKED " + rule] * 20
    assert not any(c.ended("s") for c in conns[0::2])
    used = [q for q, handed in queue_stats(netns).items() if handed > 0]
    assert len(used) >= 2, used


# Crafted segments of one connection, both directions, sent on a raw socket and
# queued on OUTPUT by their mark; nothing listens on the port, so only the
# filter's view matters here.
# The client's data starts just below 2^32, so the sequence numbers wrap.
def _segments(cport):
    lo = IP(src="127.0.0.1", dst="127.0.0.1")
    cisn, sisn = 0xfffffffa, 1000

    def client(flags, offset=0, data=b""):
        pkt = lo / TCP(sport=cport, dport=PORT + 1, flags=flags, seq=(cisn + 1 + offset) % 2**32,
                       ack=sisn + 1)
        return pkt / Raw(data) if data else pkt

    handshake = [lo / TCP(sport=cport, dport=PORT + 1, flags="S", seq=cisn),
                 lo / TCP(sport=PORT + 1, dport=cport, flags="SA", seq=sisn, ack=cisn + 1),
                 client("A")]
    return handshake, client


def test_reordered_and_overlapping_segments_end_to_end(netns, start_filter):
    netns.iptables("-A", "OUTPUT", "-m", "mark", "--mark", "7", "-j", "NFQUEUE", "--queue-num", "1000")
    f = start_filter(env={"MATCH_MODE": "stream"})
    evil, abab, xabq = token("evil"), token("abab"), token("xabq")
    assert f.load([evil, abab, xabq])

    # Reordered: the second half arrives first and is held back; the pattern
    # spanning both halves is found when the first half fills the gap.
    handshake, client = _segments(41000)
    send_raw(netns, handshake + [client("PA", 7, b"il tail")])
    f.out.wait_for(lambda l: l.startswith("[+] New connection 127.0.0.1:41000 "))
    settle(f)
    assert blocked(f) == []
    send_raw(netns, [client("PA", 0, b"head ev")])
    assert wait_lines(f, "BLOCKED ", 1) == ["BLOCKED " + evil]

    # Overlapping retransmission: "xab" then "abzz" from offset 1 reassemble to
    # "xabzz", which holds no "abab".
    handshake, client = _segments(41001)
    send_raw(netns, handshake + [client("PA", 0, b"xab"), client("PA", 1, b"abzz")])
    # ... while "xab" then "abq" from offset 1 reassemble to "xabq".
    handshake, client = _segments(41002)
    send_raw(netns, handshake + [client("PA", 0, b"xab"), client("PA", 1, b"abq")])
    assert wait_lines(f, "BLOCKED ", 2) == ["BLOCKED " + evil, "BLOCKED " + xabq]
    settle(f)
    assert blocked(f) == ["BLOCKED " + evil, "BLOCKED " + xabq]


# argv: addr port size ; a server reading one connection to its end and a
# client sending it `size` bytes; prints "GOT <bytes> <sha256>".
BULK = r"""
import hashlib, socket, sys, threading
addr, port, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
family = socket.AF_INET6 if ":" in addr else socket.AF_INET
l = socket.socket(family, socket.SOCK_STREAM)
l.bind((addr, port))
l.listen(1)
def serve():
    c, _ = l.accept()
    h, n = hashlib.sha256(), 0
    while True:
        d = c.recv(1 << 20)
        if not d:
            break
        h.update(d)
        n += len(d)
    print("GOT", n, h.hexdigest(), flush=True)
t = threading.Thread(target=serve)
t.start()
s = socket.create_connection((addr, port))
s.sendall(bytes(range(256)) * (size // 256))
s.shutdown(socket.SHUT_WR)
t.join(60)
"""


@pytest.mark.parametrize("addr", ["127.0.0.1", "::1"])
@pytest.mark.parametrize("clamp,counter", [
    ("1", "nfqfilter_mss_clamped_total"),  # the SYNs' MSS lowered to fit the copy
    ("0", "nfqfilter_truncated_segments_trimmed_total"),  # loopback segments past the copy, trimmed
])
def test_rewritten_packets_reach_the_receiver(netns, start_filter, addr, clamp, counter):
    """Every verdict that carries a rewritten segment (a lowered MSS, or a
    segment trimmed to the kernel's copy, which the sender then sends again)
    is taken by the real receiver: a transfer over loopback (MTU 65536)
    arrives byte for byte."""
    queue_tcp(netns, PORT, v6=":" in addr)
    f = start_filter({"MSS_CLAMP": clamp, "METRICS_ADDR": METRICS})
    assert f.load([token("never-sent-5f1e")])
    size = 8 << 20
    res = netns.exec("/usr/bin/python3", "-c", BULK, addr, str(PORT), str(size), timeout=90)
    want = hashlib.sha256(bytes(range(256)) * (size // 256)).hexdigest()
    assert res.stdout.split() == ["GOT", str(size), want], res.stdout + res.stderr
    rewritten = parse(scrape_text(netns))
    assert sum(v for (name, _), v in rewritten.items() if name == counter) > 0, counter
