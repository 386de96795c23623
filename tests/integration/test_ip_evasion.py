# SPDX-License-Identifier: GPL-2.0-or-later
"""Attacks below TCP, end to end against real Linux receivers.

Each case runs twice: through the accept-all reference (the control, which
shows that the attack really delivers the pattern to the receiving socket) and
through the filter, which must keep the pattern from it:

- IPv6 fragments on ::1, queued on INPUT (no conntrack in the namespace, so the
  queue sees every fragment alone): UDP and TCP with the pattern split across
  fragments;
- TCP urgent data in fragments, both families (URG cannot be cleared in
  fragments that pass as they came): the urgent byte inside the segment, one
  past it (in the next, unfragmented segment) and a mark without data; the
  receiver never reads the pattern the urgent byte's removal makes;
- IPv4 fragments through a router of three namespaces, queued on the router's
  FORWARD chain: UDP with the pattern split across fragments;
- fragments overlapping in the form Linux accepts (a second copy of a range it
  already holds, which it ignores), both families: dropped whole;
- an incomplete set as the filter sees it (only first fragments queued, the
  others pass the queue): the held first fragment times out and is dropped;
- a 65,507-byte UDP datagram on loopback (IP length 65,535) with the pattern in
  its last bytes, past the 65,531 bytes the kernel copies to the queue;
- a SYN flood with a real connection opened during it.
"""
import time

import pytest

from conftest import Netns, token
from evasion_helpers import wait_until
from frag_helpers import (FLOOD_NET, FragTcpClient, SynFlood, TcpServer, fragments, rss_kib,
                          send_packets, split_at, start_inline, udp_bytes)
from tcp_helpers import Peers, lines_with, queue_tcp
from topologies import Router
from udp_helpers import Receiver, queue_stats, queue_v4, send, wait_blocked_lines

PORT = 5000
TCP_PORT = 6100
PATTERN = b"nfq-frag-secret-31d7"
RULES = [token(PATTERN)]

# The test datagram: the pattern at offset 1008 of the IP payload (UDP header
# included). Every fragment stays below a veth's MTU of 1500.
EVIL = b"a" * 1000 + PATTERN + b"b" * 1500
CLEAN = b"c" * 3000
AT = 8 + 1000
# split -> (cut offsets, sent last fragment first)
SPLITS = {
    "halves": ((AT + 8, AT + 1008), False),                              # a cut inside the pattern
    "tiny-reversed": ((AT, AT + 8, AT + 16, AT + 24, AT + 1024), True),  # 8-byte pieces over it
}
# A second copy of the range holding the pattern's tail, with other bytes.
# Linux keeps the first copy and ignores a fragment that lies within what it
# holds, so the receiver reads the pattern; a filter that lets the later copy
# win would see clean data.
OVERLAPS = {
    "same-range": (AT + 8, AT + 1008),
    "contained": (AT + 8, AT + 16),
}


class Path:
    """Where the fragments go: sender and receiver namespaces and addresses."""

    def __init__(self, family, sender, receiver, queue_ns, src, dst):
        self.family, self.sender, self.receiver, self.queue_ns = family, sender, receiver, queue_ns
        self.src, self.dst = src, dst

    def send(self, packets):
        send_packets(self.sender, self.family, self.dst, packets)


@pytest.fixture
def loop6(netns):
    """::1 in one namespace; the receiver's input path queued on INPUT."""
    return Path(6, netns, netns, netns, "::1", "::1")


@pytest.fixture
def router():
    """IPv4 through a router of three namespaces, queued on the router's FORWARD."""
    r = Router()
    try:
        yield Path(4, r.client, r.server, r.queue_ns, Router.CLIENT, Router.SERVER)
    finally:
        r.close()


@pytest.fixture(params=["ipv6-input", "ipv4-forward"])
def path(request):
    return request.getfixturevalue("loop6" if request.param == "ipv6-input" else "router")


def queue_udp(path, fragments_too=True):
    """Queues the UDP port and, unless told otherwise, every fragment."""
    chain = "INPUT" if path.family == 6 else "FORWARD"
    target = ["-j", "NFQUEUE", "--queue-num", "1000"]
    if fragments_too:
        frag = ["-m", "frag"] if path.family == 6 else ["-f"]
        path.queue_ns.iptables("-A", chain, *frag, *target, v6=path.family == 6)
    path.queue_ns.iptables("-A", chain, "-p", "udp", "--dport", str(PORT), *target,
                           v6=path.family == 6)


def datagram(path, payload, ident):
    return udp_bytes(path.family, path.src, path.dst, 4000 + ident % 1000, PORT, payload), ident


def settle(seconds=0.5):
    time.sleep(seconds)


def expect_datagram_kept_out(prog, rx, evil, sent_after, blocked=True, out_start=0):
    """The control delivers `evil`; the filter must not. `sent_after` (clean,
    sent after it on the same queue) must arrive whole either way."""
    if prog.control:
        rx.wait_payload(evil, timeout=20)
        rx.wait_payload(sent_after, timeout=20)
        return
    rx.wait_payload(sent_after, timeout=20)
    settle()
    got = rx.received()
    read_it = evil in got
    assert not read_it, "the receiver read the datagram holding the pattern"
    assert got.count(sent_after) == 1
    if blocked:
        assert wait_blocked_lines(prog, out_start, 1) == ["BLOCKED " + RULES[0]]


# ---------------------------------------------------------------------------
# 1, 2: the pattern split across fragments.

@pytest.mark.parametrize("split", list(SPLITS))
def test_udp_pattern_split_across_fragments(path, program, started, split):
    queue_udp(path)
    rx = Receiver(path.receiver, path.dst, PORT)
    started.append(rx)
    prog = start_inline(program, path.queue_ns, RULES)
    started.append(prog)
    cuts, reverse = SPLITS[split]
    seen = queue_stats(path.queue_ns)[1000].id_sequence
    data, ident = datagram(path, EVIL, 101)
    frags = fragments(path.family, path.src, path.dst, data, split_at(data, *cuts), ident)
    path.send(frags[::-1] if reverse else frags)
    # A clean datagram in three fragments afterwards must arrive whole.
    data, ident = datagram(path, CLEAN, 102)
    path.send(fragments(path.family, path.src, path.dst, data, split_at(data, 1200, 2400), ident))
    expect_datagram_kept_out(prog, rx, EVIL, CLEAN)
    # The queue got the fragments one by one, not a reassembled datagram.
    assert queue_stats(path.queue_ns)[1000].id_sequence - seen == len(frags) + 3


def tcp_over_fragments(path, program, started, cport=40001):
    """A server on TCP_PORT, the program on the queue (fragments too) and a
    FragTcpClient connected to the server: (server, program, client)."""
    chain = "INPUT" if path.family == 6 else "FORWARD"
    for rule in (["-m", "frag"] if path.family == 6 else ["-f"],
                 ["-p", "tcp", "--dport", str(TCP_PORT)], ["-p", "tcp", "--sport", str(TCP_PORT)]):
        path.queue_ns.iptables("-A", chain, *rule, "-j", "NFQUEUE", "--queue-num", "1000",
                               v6=path.family == 6)
    # No socket owns the client's port: keep the kernel from resetting the connection.
    path.sender.iptables("-A", "OUTPUT", "-p", "tcp", "--sport", str(cport), "--tcp-flags", "RST",
                         "RST", "-j", "DROP", v6=path.family == 6)
    server = TcpServer(path.receiver, path.dst, TCP_PORT)
    started.append(server)
    prog = start_inline(program, path.queue_ns, RULES)
    started.append(prog)
    client = FragTcpClient(path.sender, path.src, path.dst, cport, TCP_PORT)
    started.append(client)
    client.connect()
    return server, prog, client


def test_tcp_pattern_split_across_fragments(path, program, started):
    server, prog, client = tcp_over_fragments(path, program, started)
    # A clean segment in two fragments arrives whole.
    clean = b"hello " * 300
    client.send(clean, cuts=[1000])
    deadline = time.monotonic() + 20
    while server.received() != clean:
        assert time.monotonic() < deadline, server.received()[:40]
        time.sleep(0.02)
    # The pattern starts at offset 20 + 1000 of the segment; the cut is inside it.
    evil = b"x" * 1000 + PATTERN + b"y" * 500
    client.send(evil, cuts=[20 + 1000 + 8])
    deadline = time.monotonic() + 20
    if prog.control:
        while server.received() != clean + evil:
            assert time.monotonic() < deadline, len(server.received())
            time.sleep(0.02)
        return
    # The filter cuts the connection: the server sees it end, never the pattern
    # (the cut is sent on its own: the kernel drops a fragment handed back whole).
    while not server.ended():
        read_it = PATTERN in server.received()
        assert not read_it, "the server read the pattern"
        assert time.monotonic() < deadline, "the connection was not cut"
        time.sleep(0.02)
    read_it = PATTERN in server.received()
    assert not read_it, "the server read the pattern"
    assert lines_with(prog, "BLOCKED ") == ["BLOCKED " + RULES[0]]


# Urgent data in fragments. A receiver without SO_OOBINLINE takes the urgent
# byte out of the stream (Linux counts the pointer to the byte after it), so
# HEAD + "x" + TAIL with the "x" urgent reads as the pattern. The filter
# cannot clear URG in fragments, which pass as they came: it must not let
# such a segment through. (first segment's data, urgent pointer, how it is
# cut into fragments; then the data of an unfragmented segment without URG,
# or None)
HEAD, TAIL = PATTERN[:8], PATTERN[8:]
COVER = b"hello " * 100
URGENT = {
    # The urgent byte inside the fragmented segment.
    "pointer-inside": ((COVER + HEAD + b"x" + TAIL, len(COVER) + 9, [512]), None),
    # The mark points past the fragmented segment, at the first byte of the
    # next one: Linux takes it from there, although that one has no URG.
    "pointer-past-the-segment": ((COVER + HEAD, len(COVER + HEAD) + 1, [512]), b"x" + TAIL),
    # A mark without data (IPv6: an atomic fragment, since the first
    # fragment must hold the whole TCP header), then the marked byte.
    "mark-without-data": ((b"", 1, None), b"x" + TAIL),
}


@pytest.mark.parametrize("case", list(URGENT))
def test_urgent_byte_in_fragments_never_leaves_the_stream(path, program, started, case):
    server, prog, client = tcp_over_fragments(path, program, started)
    (first, urgptr, cuts), then = URGENT[case]
    if not first:
        # The cover goes first, on its own.
        client.send(COVER + HEAD)
        wait_until(lambda: server.received() == COVER + HEAD, "the cover to arrive", 20)
        cuts = [0] if path.family == 6 else [8]
    client.send(first, cuts=cuts, flags="PAU" if first else "AU", urgptr=urgptr)
    if then is not None:
        client.send(then)
    if prog.control:
        wait_until(lambda: PATTERN in server.received(),
                   f"the control: the server to read the pattern (got {server.received()[-40:]!r})", 20)
        return
    if first:
        # Cut: the server sees the connection end, and never the pattern.
        wait_until(lambda: server.ended(), "the connection to be cut", 20)
    else:
        # The mark is dropped: the byte it pointed at is read inline.
        wait_until(lambda: server.received() == COVER + HEAD + b"x" + TAIL,
                   f"the server to read the byte inline (got {server.received()[-40:]!r})", 20)
    settle()
    read_it = PATTERN in server.received()
    assert not read_it, "the server read the pattern"


# ---------------------------------------------------------------------------
# 3: overlapping fragments and an incomplete set.

@pytest.mark.parametrize("overlap", list(OVERLAPS))
def test_overlapping_fragments_drop_the_datagram(path, program, started, overlap):
    queue_udp(path)
    rx = Receiver(path.receiver, path.dst, PORT)
    started.append(rx)
    prog = start_inline(program, path.queue_ns, RULES)
    started.append(prog)
    data, ident = datagram(path, EVIL, 201)
    start, end = OVERLAPS[overlap]
    head, middle, tail = split_at(data, AT + 8, AT + 1008)
    copy = (start, end, b"z" * (end - start))
    path.send(fragments(path.family, path.src, path.dst, data, [head, middle, copy, tail], ident))
    data, ident = datagram(path, CLEAN, 202)
    path.send(fragments(path.family, path.src, path.dst, data, split_at(data, 1200, 2400), ident))
    expect_datagram_kept_out(prog, rx, EVIL, CLEAN, blocked=False)


def test_first_fragment_alone_in_the_queue_times_out_and_is_dropped(path, program, started):
    # Queued by port only, as a controller that forgets the fragments would
    # do: the first fragment reaches the queue, the others pass it and wait in
    # the receiver's reassembly queue (kept far longer than the filter holds).
    queue_udp(path, fragments_too=False)
    if path.family == 4:
        path.receiver.sysctl("net.ipv4.ipfrag_time", 600)
    else:
        path.receiver.sysctl("net.ipv6.ip6frag_time", 600)
    rx = Receiver(path.receiver, path.dst, PORT)
    started.append(rx)
    prog = start_inline(program, path.queue_ns, RULES)
    started.append(prog)
    data, ident = datagram(path, EVIL, 301)
    first, *rest = fragments(path.family, path.src, path.dst, data, split_at(data, AT + 8, AT + 1008),
                             ident)
    path.send(rest + [first])
    if prog.control:
        rx.wait_payload(EVIL, timeout=20)
        return
    # The verdict on the first fragment may come only after a time-out; the
    # receiver must never read the datagram meanwhile or after.
    deadline = time.monotonic() + 150
    while True:
        read_it = EVIL in rx.received()
        assert not read_it, "the receiver read the datagram holding the pattern"
        stats = queue_stats(path.queue_ns)[1000]
        if stats.id_sequence >= 1 and stats.waiting == 0:
            break
        assert time.monotonic() < deadline, "the first fragment was never given a verdict"
        time.sleep(0.1)
    settle(1.0)
    read_it = EVIL in rx.received()
    assert not read_it, "the receiver read the datagram holding the pattern"
    assert prog.proc.poll() is None


# ---------------------------------------------------------------------------
# 4: a datagram longer than what the kernel copies to the queue.

def test_udp_datagram_longer_than_the_copy_is_dropped(netns, program, started):
    queue_v4(netns, PORT)
    rx = Receiver(netns, "127.0.0.1", PORT)
    started.append(rx)
    prog = start_inline(program, netns, RULES)
    started.append(prog)
    # IP length 65,535; the kernel copies 65,531 bytes of it to the queue, so
    # the pattern at the very end lies past what the filter gets.
    longest = b"l" * (65507 - len(PATTERN)) + PATTERN
    clean = b"k" * 65000
    send(netns, "127.0.0.1", PORT, [longest, clean])
    if prog.control:
        rx.wait_payload(longest, timeout=20)
        rx.wait_payload(clean, timeout=20)
        return
    rx.wait_payload(clean, timeout=20)
    settle()
    read_it = longest in rx.received()
    assert not read_it, "a datagram the filter could not read whole passed"
    assert prog.proc.poll() is None


# ---------------------------------------------------------------------------
# 5: a SYN flood with a real connection opened during it.

FLOOD_SYNS = 200_000
RSS_GROWTH_LIMIT_KIB = 256 * 1024


def test_real_connection_is_blocked_during_a_syn_flood(netns, program, started):
    # The flood leaves on OUTPUT (raw sockets, mark 7) through the queue and
    # is dropped at INPUT, so no SYN is ever answered; the real connection is
    # queued on INPUT in both directions, to the same queue.
    netns.iptables("-A", "INPUT", "-s", FLOOD_NET, "-j", "DROP")
    queue_tcp(netns, TCP_PORT)
    netns.iptables("-A", "OUTPUT", "-m", "mark", "--mark", "7", "-j", "NFQUEUE", "--queue-num", "1000")
    prog = start_inline(program, netns, RULES)
    started.append(prog)
    peers = Peers(netns)
    started.append(peers)
    peers.listen("127.0.0.1", TCP_PORT)
    rss_before = rss_kib(prog.proc.pid)
    flood = SynFlood(netns, TCP_PORT, FLOOD_SYNS)
    started.append(flood)
    flood.wait_progress(FLOOD_SYNS // 4, timeout=120)

    conn = peers.connect("127.0.0.1", TCP_PORT)
    conn.send("c", b"hello ")
    conn.wait_received("s", b"hello ", timeout=30)
    conn.send("c", b"then " + PATTERN)
    during = flood.progress()
    if prog.control:
        conn.wait_received("s", b"hello then " + PATTERN, timeout=30)
    else:
        conn.wait_ended("s", timeout=30)
        read_it = PATTERN in conn.received("s")
        assert not read_it, "the server read the pattern"
    sent, lost = flood.wait_done(timeout=240)
    rss_after = rss_kib(prog.proc.pid)
    new_lines = len(lines_with(prog, "[+] New connection 127.0.1."))
    print(f"\n{program}: {sent} SYNs ({lost} dropped by a full queue), real connection "
          f"opened after {during} of them; RSS {rss_before} -> {rss_after} KiB "
          f"(+{(rss_after - rss_before) / 1024:.1f} MiB); "
          f"'[+] New connection' lines for flood sources: {new_lines}")
    if not prog.control:
        assert "BLOCKED " + RULES[0] in lines_with(prog, "BLOCKED ")
        assert rss_after - rss_before < RSS_GROWTH_LIMIT_KIB
        assert prog.proc.poll() is None
