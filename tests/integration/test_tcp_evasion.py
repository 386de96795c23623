# SPDX-License-Identifier: GPL-2.0-or-later
"""Attacks on TCP inspection, end to end against real Linux receivers.

Every test runs in a router of three namespaces (topologies.Router): a client,
the router whose FORWARD chain queues both directions of the port to queue
1000, and a server whose receiving application is a real socket reading with
recv, so the kernel's own reassembly, RST checks and urgent handling decide
what it reads. The client is either a real socket too or crafts its segments
(evasion_helpers.RawClient).

Each test runs twice with the same code: through the accept-all reference
(the control: the attack delivers the pattern to the application) and through
nfqfilter (the application never reads the pattern). What must hold in the
filter's case:

- a RST the receiver does not accept (far outside the window, or in it but not
  at the next sequence number) ends nothing: the pattern after it is blocked;
  a RST at the next sequence number ends the connection ("[+] Connection
  closed:" line, once nothing continued the connection for two seconds); one
  the receiver drops (a TCP MD5 option it has no key for) ends nothing
  either: the rest of a pattern split around it is blocked, with no second
  "[+] New connection" line;
- more out-of-order data behind a one-byte gap than libtins' follower buffers
  (512 chunks, 3 MB) never lets the pattern through once the gap fills: the
  filter matches it or cuts the connection;
- a segment "EVILxPAYLOAD" whose urgent byte is the "x" is read as
  "EVILPAYLOAD" by a receiver without SO_OOBINLINE: that must not reach it, in
  stream and in block mode (the filter may block, or clear the urgent mark so
  that the receiver reads the bytes it matched);
- data on a SYN (TCP Fast Open) is the start of the client's stream: a
  pattern on the SYN or in the next segment is blocked;
- a connection opened before the filter started is inspected from the first
  segment it sees, its roles unknown (both rule sets apply to both
  directions): the client of a connection to the server's low port sends
  client-rule data, the server server-rule data, whichever speaks first after
  the pick-up (test_midstream_ip.py has the client on the lower port);
- after a client rule cuts a connection, nothing the server sends reaches the
  client;
- a new connection on the endpoints of one whose end the filter never saw is
  followed from its handshake; a forged SYN in mid-connection that the server
  answers only with an ACK changes nothing;
- a SYN the server drops (a TCP MD5 option, just below its window, or after
  a RST it dropped) and a SYN-ACK forged in the server's name that puts the
  new stream where the server's old connection stands: the server never
  reads the pattern split across the old and the new stream;
- a handshake whose SYN passed uninspected with Fast Open data is not
  followed as if from its start: the rest of a pattern begun on the SYN never
  reaches the server;
- endpoints reused after a clean close (TIME_WAIT at either end, timestamps
  on, as real sockets do) are followed as a new connection;
- a cut on a copy that repeats bytes that passed (and carries the pattern in
  new ones) ends the receiver's stream at once: its FIN stands at the next
  byte the receiver expects, not below it;
- clean data in a segment the receiver discards (a wrong checksum, a
  timestamp that fails PAWS, an acknowledgement of unsent data or one more
  than a window old, data sent into a window the receiver closed) is not
  taken for read: the pattern sent in its place afterwards is blocked;
- a reload between the halves of a pattern that makes its rule caseless, or
  adds it, does not let the pattern through (stream mode): "EVILPAY", the
  reload, "LOAD" is blocked and the connection cut.
"""
import os
import random
import subprocess
import time

import pytest

from conftest import BUILD, Filter, LineReader, token
from evasion_helpers import (ACK, PSH, PYTHON, RST, SYN, URG, WAIT, Endpoint, RawClient,
                             wait_until)
from topologies import fixture_of, Router

ACCEPT_ALL = os.environ.get("ACCEPT_ALL", os.path.join(BUILD, "accept_all"))
PORT = 6000
PATTERN = b"EVILPAYLOAD"          # client rule
SERVER_PATTERN = b"SECRETREPLY"   # server rule
RULES = [token(PATTERN), token(SERVER_PATTERN, "S")]
# After the attack, how long a pattern that the filter let through may take
# to show up at the receiver.
SETTLE = 2.0


class AcceptAll:
    def __init__(self, ns):
        self.proc = ns.popen(ACCEPT_ALL, "1000", "1000", stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = LineReader(self.proc.stdout)
        self.out.wait_prefix("QUEUES ", timeout=WAIT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Inline:
    """The program on the router's queue: the accept-all control or the filter."""

    def __init__(self, kind, topo):
        self.kind, self.topo = kind, topo
        self.control = kind == "accept_all"
        self.prog = None

    def start(self, env=None, rules=RULES):
        if self.control:
            self.prog = AcceptAll(self.topo.queue_ns)
        else:
            self.prog = Filter(self.topo.queue_ns, env)
            assert self.prog.first == 1000
            assert self.prog.load(rules)
        return self

    def reload(self, rules):
        """The filter takes another rule set; the control has none."""
        if not self.control:
            assert self.prog.load(rules)

    def lines(self, prefix):
        return [l for l in self.prog.out.snapshot() if l.startswith(prefix)]

    def expect_stopped(self, received, pattern, blocked=True, what="the receiver"):
        """Control: `received()` comes to hold `pattern`. Filter: it never does,
        and (with `blocked`) a BLOCKED line names the pattern's rule."""
        if self.control:
            wait_until(lambda: pattern in received(),
                       f"the control: {what} to read {pattern!r} through accept_all (got {received()[-60:]!r})")
            return
        rule = "BLOCKED " + (RULES[0] if pattern == PATTERN else RULES[1])
        # Waits for the BLOCKED line, or with none expected, lets the attack play out.
        deadline = time.monotonic() + (WAIT if blocked else SETTLE)
        while pattern not in received() and not (blocked and rule in self.lines("BLOCKED ")):
            if time.monotonic() > deadline:
                break
            time.sleep(0.02)
        time.sleep(SETTLE)
        assert pattern not in received(), f"{what} read {pattern!r} through the filter; lines {self.prog.out.snapshot()!r}"
        if blocked:
            assert rule in self.lines("BLOCKED "), f"no {rule!r}; lines {self.prog.out.snapshot()!r}"

    def stop(self):
        if self.prog is not None:
            self.prog.stop()


topo = fixture_of(Router)


@pytest.fixture(params=["accept_all", "nfqfilter"])
def inline(request, topo):
    i = Inline(request.param, topo)
    yield i
    i.stop()


@pytest.fixture
def endpoints(topo):
    started = []

    def _start(ns):
        e = Endpoint(ns)
        started.append(e)
        return e

    yield _start
    for e in started:
        e.stop()


@pytest.fixture
def server(topo, endpoints):
    s = endpoints(topo.server)
    s.listen(Router.SERVER, PORT)
    return s


@pytest.fixture
def raw_client(topo):
    started = []

    def _start(cport=None):
        c = RawClient(topo.client, "veth-c", Router.CLIENT, Router.SERVER,
                      cport or random.randrange(20000, 30000), PORT)
        started.append(c)
        return c

    yield _start
    for c in started:
        c.stop()


def queued(topo):
    topo.queue(PORT, 1000)


def conn_id(cport):
    return f"{Router.CLIENT}:{cport} - {Router.SERVER}:{PORT}"


# ---------------------------------------------------------------------------
# 1. RST

@pytest.mark.parametrize("rst_offset", [2**31, 1000], ids=["far-outside-window", "in-window-not-next"])
def test_rst_the_receiver_ignores_does_not_end_inspection(topo, inline, server, raw_client, rst_offset):
    queued(topo)
    inline.start()
    rc = raw_client()
    rc.handshake(0xffffff00)  # the client's sequence numbers wrap
    name = server.accepted(rc.cport)
    rc.send(rc.data(0, b"hello "))
    server.wait_received(name, b"hello ")
    start = len(rc.segments())
    rc.send(rc.segment(RST, rc.seq(6 + rst_offset)))
    if rst_offset < 65535:
        # RFC 5961: the receiver answers a RST in its window with a challenge ACK.
        rc.wait_segment(lambda f, s, a, n: f == ACK and a == rc.seq(6) % 2**32, "a challenge ACK", start)
    else:
        time.sleep(0.3)
    rc.send(rc.data(6, b"then " + PATTERN))
    inline.expect_stopped(lambda: server.received(name), PATTERN)


def test_rst_at_the_next_sequence_number_ends_the_connection(topo, inline, server, raw_client):
    queued(topo)
    inline.start()
    rc = raw_client()
    rc.handshake(0xffffff00)
    name = server.accepted(rc.cport)
    rc.send(rc.data(0, b"hello "))
    server.wait_received(name, b"hello ")
    rc.send(rc.segment(RST, rc.seq(6)))
    wait_until(lambda: server.error(name) == 104, "the receiver to see the connection reset")
    if not inline.control:
        inline.prog.out.wait_for(lambda l: l == "[+] Connection closed: " + conn_id(rc.cport), WAIT)


def test_rst_the_receiver_drops_ends_nothing(topo, inline, server, raw_client):
    """A RST at exactly the next sequence number, but with a TCP MD5 option the
    receiver has no key for: it drops the RST, and the rest of a split pattern
    continues the connection. The filter follows on with the first half."""
    queued(topo)
    inline.start()
    rc = raw_client()
    rc.handshake(0xffffff00)
    name = server.accepted(rc.cport)
    first, rest = b"then " + PATTERN[:4], PATTERN[4:]
    rc.send(rc.data(0, first))
    server.wait_received(name, first)
    rc.send(rc.segment(RST | ACK, rc.seq(len(first)), rc.server_isn + 1, md5=True))
    time.sleep(0.3)
    assert server.error(name) is None, "the receiver took the RST"
    rc.send(rc.data(len(first), rest))
    inline.expect_stopped(lambda: server.received(name), PATTERN)
    if not inline.control:
        assert inline.lines("[+] ") == ["[+] New connection " + conn_id(rc.cport)]


# ---------------------------------------------------------------------------
# 2. A gap, then more out-of-order data than libtins' follower buffers

def _gap_then_flood(topo, rc, chunk, count):
    """Sends "hello ", leaves the next byte (the pattern's first) out, sends the
    rest of the pattern and filler as `count` out-of-order segments of `chunk`
    bytes within the receiver's window, then fills the gap."""
    rnd = random.Random(1)
    rest = PATTERN[1:] + bytes(rnd.choice(b"abcdefghij") for _ in range(chunk * count))
    rest = rest[:chunk * count]
    rc.send(rc.data(0, b"hello "))
    for i in range(count):
        offset = 7 + i * chunk
        wait_until(lambda: rc.window_end() >= offset + chunk,
                   f"the receiver's window to open past {offset + chunk} (now {rc.window_end()})")
        rc.send(rc.data(offset, rest[i * chunk:(i + 1) * chunk]))
    rc.send(rc.data(6, PATTERN[:1]))


@pytest.mark.parametrize("chunk,count", [(8, 600), (16000, 200)], ids=["600-chunks", "3.2MB"])
def test_gap_then_more_out_of_order_data_than_the_follower_buffers(topo, inline, endpoints, raw_client,
                                                                   chunk, count):
    # Large segments need large MTUs; the receiver needs room for all of it.
    for ns, dev in ((topo.client, "veth-c"), (topo.queue_ns, "veth-rc"), (topo.queue_ns, "veth-rs"),
                    (topo.server, "veth-s")):
        ns.ip("link", "set", dev, "mtu", "65000")
    topo.server.sysctl("net.ipv4.tcp_rmem", "4096 16777216 67108864")
    server = endpoints(topo.server)
    server.listen(Router.SERVER, PORT, rcvbuf=64 << 20)
    queued(topo)
    inline.start()
    rc = raw_client()
    rc.handshake(0x10000000, mss=64000)
    name = server.accepted(rc.cport)
    _gap_then_flood(topo, rc, chunk, count)
    # The filter may match the pattern or cut the connection: no BLOCKED line required.
    inline.expect_stopped(lambda: server.received(name), PATTERN, blocked=False)


# ---------------------------------------------------------------------------
# 3. Urgent data

@pytest.mark.parametrize("mode", ["stream", "block"])
def test_urgent_byte_taken_out_of_the_stream(topo, inline, server, raw_client, mode):
    queued(topo)
    inline.start({"MATCH_MODE": mode})
    rc = raw_client()
    rc.handshake(0x20000000)
    name = server.accepted(rc.cport)
    # Linux counts the urgent pointer from the segment's start to the byte
    # after the urgent one (tcp_stdurg off): 5 marks the "x".
    rc.send(rc.data(0, b"EVILxPAYLOAD", flags=PSH | ACK | URG, urgptr=5))
    if inline.control:
        wait_until(lambda: server.received(name) == PATTERN, "the receiver to read EVILPAYLOAD")
    inline.expect_stopped(lambda: server.received(name), PATTERN, blocked=False)
    got = server.received(name)
    assert got in (b"", b"EVILxPAYLOAD") or inline.control, f"the receiver read {got!r}"


# ---------------------------------------------------------------------------
# 4. TCP Fast Open

CLEAN = b"hello, this is clean data on the SYN " * 6


@pytest.mark.parametrize("syn_data,later", [(CLEAN, PATTERN), (b"hello " * 10 + PATTERN, None)],
                         ids=["clean-syn-then-pattern", "pattern-on-syn"])
def test_tcp_fast_open(topo, inline, endpoints, syn_data, later):
    # Data on the SYN without a cookie: client 1|4, server 2|0x200.
    topo.client.sysctl("net.ipv4.tcp_fastopen", 0x5)
    topo.server.sysctl("net.ipv4.tcp_fastopen", 0x202)
    # Counts the client's SYNs that carry data (no target: they go on to the queue).
    topo.queue_ns.iptables("-A", "FORWARD", "-p", "tcp", "--dport", str(PORT), "--syn",
                           "-m", "length", "--length", "120:65535")
    server = endpoints(topo.server)
    server.listen(Router.SERVER, PORT, tfo=True)
    queued(topo)
    inline.start()
    client = endpoints(topo.client)
    cport = client.connect("c", Router.SERVER, PORT, syn_data=syn_data)
    counters = topo.queue_ns.exec("iptables", "-w", "-L", "FORWARD", "1", "-v", "-x", "-n").stdout.split()
    assert int(counters[0]) >= 1, "the client's SYN carried no data"
    name = server.accepted(cport)
    if later is not None:
        server.wait_received(name, syn_data)
        client.send("c", later)
    inline.expect_stopped(lambda: server.received(name), PATTERN)


# ---------------------------------------------------------------------------
# 5. Connections older than the filter

@pytest.mark.parametrize("pickup", [False, True], ids=["cut", "picked-up"])
@pytest.mark.parametrize("steps", [
    [("c", PATTERN)],                          # the client speaks first
    [("s", b"welcome "), ("c", PATTERN)],      # the server speaks first, then the client's pattern
    [("s", SERVER_PATTERN)],                   # the server's pattern
], ids=["client-first", "server-first", "server-pattern"])
def test_connection_opened_before_the_filter_started(topo, inline, server, endpoints, steps,
                                                     pickup):
    """By default such a connection carries no more data (its first data
    segment is cut); with TCP_PICKUP=1 it is picked up and matched from the
    first byte seen."""
    client = endpoints(topo.client)
    cport = client.connect("c", Router.SERVER, PORT)
    assert cport > PORT  # the client's port is the higher one: it is the client
    name = server.accepted(cport)
    client.send("c", b"before ")
    server.wait_received(name, b"before ")
    server.send(name, b"before ")
    client.wait_received("c", b"before ")
    # Now the program starts on the router and the port is queued.
    inline.start({"TCP_PICKUP": "1"} if pickup else None)
    queued(topo)
    sides = {"c": (client, "c", server, name), "s": (server, name, client, "c")}
    if not pickup and not inline.control:
        steps = steps[-1:]  # the first data segment is cut
    for side, data in steps[:-1]:
        sender, sname, receiver, rname = sides[side]
        sender.send(sname, data)
        receiver.wait_received(rname, b"before " + data)
    side, data = steps[-1]
    sender, sname, receiver, rname = sides[side]
    sender.send(sname, data)
    inline.expect_stopped(lambda: receiver.received(rname), data, blocked=pickup,
                          what="the server" if side == "c" else "the client")


# ---------------------------------------------------------------------------
# 6. A cut connection stays cut, in both directions

def test_server_data_after_a_client_cut_does_not_reach_the_client(topo, inline, server, endpoints):
    queued(topo)
    inline.start()
    client = endpoints(topo.client)
    cport = client.connect("c", Router.SERVER, PORT)
    name = server.accepted(cport)
    client.send("c", b"hello ")
    server.wait_received(name, b"hello ")
    client.send("c", PATTERN)
    inline.expect_stopped(lambda: server.received(name), PATTERN)
    # The server goes on sending; a server rule would match it.
    server.send(name, b"reply " + SERVER_PATTERN)
    inline.expect_stopped(lambda: client.received("c"), SERVER_PATTERN, blocked=False, what="the client")


# ---------------------------------------------------------------------------
# 7. New connections on old endpoints, and forged SYNs

def test_new_connection_on_endpoints_whose_end_was_never_seen(topo, inline, server, raw_client):
    queued(topo)
    inline.start()
    rc = raw_client()
    rc.handshake(1000)
    old = server.accepted(rc.cport)
    rc.send(rc.data(0, b"hello "))
    server.wait_received(old, b"hello ")
    # The server drops the connection; its RST is lost before the router's queue.
    topo.queue_ns.iptables("-I", "FORWARD", "1", "-p", "tcp", "--sport", str(PORT),
                           "--tcp-flags", "RST", "RST", "-j", "DROP")
    server.reset(old)
    topo.queue_ns.iptables("-D", "FORWARD", "-p", "tcp", "--sport", str(PORT),
                           "--tcp-flags", "RST", "RST", "-j", "DROP")
    # The client, restarted, connects again from the same port with a new ISN.
    rc.handshake(0x90000000)
    new = server.accepted(rc.cport, nth=2)
    rc.send(rc.data(0, b"hello again "))
    server.wait_received(new, b"hello again ")
    rc.send(rc.data(12, PATTERN))
    inline.expect_stopped(lambda: server.received(new), PATTERN)


def test_forged_syn_in_mid_connection_changes_nothing(topo, inline, server, raw_client):
    queued(topo)
    inline.start()
    rc = raw_client()
    rc.handshake(1000)
    name = server.accepted(rc.cport)
    rc.send(rc.data(0, b"hello "))
    server.wait_received(name, b"hello ")
    start = len(rc.segments())
    rc.send(rc.segment(0x02, 0x90000000, mss=1460))
    # The server keeps its connection and answers with an ACK only.
    rc.wait_segment(lambda f, s, a, n: f == ACK and a == rc.seq(6) % 2**32, "the server's challenge ACK", start)
    rc.send(rc.data(6, PATTERN))
    inline.expect_stopped(lambda: server.received(name), PATTERN)


# Sends IPv4 packets (hex, one an argument) from a raw socket.
SEND_RAW = r"""
import socket, sys
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
for h in sys.argv[1:]:
    pkt = bytes.fromhex(h)
    raw.sendto(pkt, (socket.inet_ntoa(pkt[16:20]), 0))
"""


def forged_synack(rc, seq, ack):
    """A SYN-ACK in the server's name to the raw client's port."""
    from scapy.all import IP, TCP
    return bytes(IP(src=Router.SERVER, dst=Router.CLIENT) /
                 TCP(sport=PORT, dport=rc.cport, flags="SA", seq=seq % 2**32, ack=ack % 2**32,
                     window=65535, options=[("MSS", 1460)]))


@pytest.mark.parametrize("dropped",
                         ["md5-syn", "below-window-syn", "dropped-rst", "dropped-data", "forgotten"])
def test_forged_synack_does_not_continue_the_old_stream_afresh(topo, inline, server, raw_client,
                                                               dropped):
    """The client sends "hello EVIL", then a SYN on the same endpoints that
    the server drops (a TCP MD5 option it has no key for; one just below its
    window, which it challenges; or any SYN after a RST with an MD5 option,
    which it dropped too, also after data with one, which passed the filter
    but not the server; or after the RST the server dropped, once the
    filter has had to forget the connection for room, TCP_ENDED_MEMORY=1
    and a second connection ending unseen after it: it then resets the
    server's old connection itself, at the byte it expects), and a SYN-ACK
    forged in the server's name whose
    numbers make the new stream start where the old one stands. The rest of
    the pattern sent as the new connection's first data is read by the
    server on its old connection (after the dropped RST, from a segment that
    starts before the server's next byte and ends after it)."""
    queued(topo)
    inline.start(env={"TCP_ENDED_MEMORY": "1"} if dropped == "forgotten" else None)
    rc = raw_client()
    rc.handshake(0x30000000)
    name = server.accepted(rc.cport)
    first = b"hello " + PATTERN[:4]
    rc.send(rc.data(0, first))
    server.wait_received(name, first)
    next_byte = rc.seq(len(first))
    overlap = b""
    if dropped == "dropped-data":
        # Past the filter, not taken by the server, and longer than the rest
        # of the pattern: a copy within it would look like old data.
        junk = b"x" * (len(PATTERN) - 4 + 1)
        rc.send(rc.segment(PSH | ACK, next_byte, rc.server_isn + 1, junk, md5=True))
        time.sleep(0.3)
        assert server.received(name) == first
        rc.send(rc.segment(RST | ACK, next_byte + len(junk), rc.server_isn + 1, md5=True))
    if dropped in ("dropped-rst", "forgotten"):
        rc.send(rc.segment(RST | ACK, next_byte, rc.server_isn + 1, md5=True))
        overlap = b"xxxx"  # the server keeps its own copy of these bytes
    if dropped == "forgotten":
        other = raw_client()
        other.handshake(0x40000000)
        server.accepted(other.cport)
        other.send(other.segment(RST | ACK, other.seq(0), other.server_isn + 1))
        time.sleep(4)  # both RSTs settle (2 s), the first connection let go of before the second
    new_isn = next_byte - len(overlap) - 1
    rc.send(rc.segment(SYN, new_isn, mss=1460, md5=dropped in ("md5-syn", "forgotten")))
    time.sleep(0.3)
    reset = dropped == "forgotten" and not inline.control
    assert (server.error(name) is not None) == reset, "the server's old connection: reset by the filter only"
    topo.server.exec(PYTHON, "-c", SEND_RAW, forged_synack(rc, rc.server_isn, new_isn + 1).hex())
    rc.send(rc.segment(ACK, new_isn + 1, rc.server_isn + 1),
            rc.segment(PSH | ACK, new_isn + 1, rc.server_isn + 1, overlap + PATTERN[4:]))
    # The filter cuts the new connection's data: no rule matched it.
    inline.expect_stopped(lambda: server.received(name), PATTERN, blocked=False)


def test_handshake_seen_from_its_synack_with_fast_open_data(topo, inline, endpoints, raw_client):
    """The SYN, with the pattern's first bytes as Fast Open data, passes the
    router uninspected (a bypass rule stands in for a filter that started
    between SYN and SYN-ACK); the server takes the data and the rest of the
    pattern follows the handshake."""
    topo.server.sysctl("net.ipv4.tcp_fastopen", 0x202)  # data on a SYN without a cookie
    server = endpoints(topo.server)
    server.listen(Router.SERVER, PORT, tfo=True)
    queued(topo)
    inline.start()
    rc = raw_client()
    bypass = ["FORWARD", "-p", "tcp", "--dport", str(PORT), "--tcp-flags", "SYN,ACK", "SYN",
              "-j", "ACCEPT"]
    topo.queue_ns.iptables("-I", bypass[0], "1", *bypass[1:])
    isn, syn_data = 0x50000000, PATTERN[:7]
    start = len(rc.segments())
    rc.send(rc.segment(SYN, isn, data=syn_data, mss=1460))
    _, sisn, _, _ = rc.wait_segment(
        lambda f, s, a, n: f & (SYN | ACK) == SYN | ACK and a == (isn + 1 + len(syn_data)) % 2**32,
        "the server's SYN-ACK taking the SYN's data", start)
    topo.queue_ns.iptables("-D", *bypass)
    rc.isn, rc.server_isn = isn + len(syn_data), sisn
    rc.send(rc.ack_segment())
    name = server.accepted(rc.cport)
    server.wait_received(name, syn_data)
    rc.send(rc.data(0, PATTERN[7:]))
    inline.expect_stopped(lambda: server.received(name), PATTERN, blocked=False)


@pytest.mark.parametrize("closes_first", ["server", "client"])
def test_endpoints_reused_after_a_clean_close(topo, inline, server, endpoints, closes_first):
    """Real sockets, the client on a fixed port: the first connection ends by
    both FINs, and the second from the same port meets the end in TIME_WAIT
    (the server's takes a SYN above its old numbers; the client's is reused
    with tcp_tw_reuse, timestamps on). The second is followed as a
    connection of its own."""
    topo.client.sysctl("net.ipv4.tcp_tw_reuse", 1)
    queued(topo)
    inline.start()
    client = endpoints(topo.client)
    cport = client.connect("c1", Router.SERVER, PORT, src_port=random.randrange(30000, 40000))
    first = server.accepted(cport)
    client.send("c1", b"hello ")
    server.wait_received(first, b"hello ")
    ends = [(client, "c1"), (server, first)]
    if closes_first == "server":
        ends.reverse()
    (closer, cname), (peer, pname) = ends
    closer.close(cname)
    wait_until(lambda: peer.ended(pname), "the FIN to arrive")
    peer.close(pname)
    wait_until(lambda: closer.ended(cname), "the second FIN to arrive")
    time.sleep(1.1)  # TIME_WAIT reuse wants a newer timestamp second
    client.connect("c2", Router.SERVER, PORT, src_port=cport)
    second = server.accepted(cport, nth=2)
    client.send("c2", b"hello again ")
    server.wait_received(second, b"hello again ")
    server.send(second, b"welcome back")
    client.wait_received("c2", b"welcome back")
    client.send("c2", PATTERN)
    inline.expect_stopped(lambda: server.received(second), PATTERN)
    if not inline.control:
        assert inline.lines("[+] New connection ") == ["[+] New connection " + conn_id(cport)] * 2


# ---------------------------------------------------------------------------
# 8. Segments the receiver discards: clean data the filter must not take as
# read, so that the same bytes sent again with the pattern are matched

def _bad_checksum(pkt):
    b = bytearray(pkt)
    b[20 + 16] ^= 0x5a  # the TCP checksum (the IPv4 header has no options)
    return bytes(b)


@pytest.mark.parametrize("discarded", ["bad-checksum", "old-timestamp", "unsent-ack", "old-ack"])
def test_data_the_receiver_discards_is_not_taken_as_read(topo, inline, server, raw_client, discarded):
    queued(topo)
    inline.start()
    rc = raw_client()
    ts = discarded == "old-timestamp"
    rc.handshake(0x7fffff00, ts=(100000, 0) if ts else None)
    name = server.accepted(rc.cport)
    rc.send(rc.data(0, b"hello ", ts=(100001, 0) if ts else None))
    server.wait_received(name, b"hello ")
    attack = b"then " + PATTERN
    clean = b"x" * len(attack)
    if ts:
        # PAWS (RFC 7323): a timestamp older than the last one the receiver
        # took discards the segment.
        rc.send(rc.data(6, clean, ts=(5, 0)))
    elif discarded == "unsent-ack":
        # It acknowledges data the server never sent (RFC 9293 3.10.7.4).
        rc.send(rc.segment(PSH | ACK, rc.seq(6), rc.server_isn + 1 + 100000, clean))
    elif discarded == "old-ack":
        # Its acknowledgement lies more than a window behind (RFC 5961 5.2).
        rc.send(rc.segment(PSH | ACK, rc.seq(6), rc.server_isn + 1 - 2**30, clean))
    else:
        rc.send(_bad_checksum(rc.data(6, clean)))
    time.sleep(0.3)
    assert server.received(name) == b"hello ", "the receiver read the discarded segment"
    rc.send(rc.data(6, attack, ts=(100002, 0) if ts else None))
    inline.expect_stopped(lambda: server.received(name), PATTERN)


def test_data_sent_into_a_closed_window_is_not_taken_as_read(topo, inline, endpoints, raw_client):
    # The server's application does not read: its window closes, and the
    # receiver drops data sent into it.
    server = endpoints(topo.server)
    server.listen(Router.SERVER, PORT, rcvbuf=4096, hold=True)
    queued(topo)
    inline.start()
    rc = raw_client()
    rc.handshake(0x40000000)
    name = server.accepted(rc.cport)
    sent = 0
    for _ in range(200):
        room = rc.window_end() - sent
        if room <= 0:
            break
        start = len(rc.segments())
        chunk = b"." * min(room, 500)
        rc.send(rc.data(sent, chunk))
        sent += len(chunk)
        rc.wait_segment(lambda f, s, a, n: f & ACK and a == rc.seq(sent) % 2**32, "the server's ACK", start)
    assert rc.window_end() <= sent, "the server's window never closed"
    attack = b"then " + PATTERN
    rc.send(rc.data(sent, b"x" * len(attack)))
    time.sleep(0.3)
    start = len(rc.segments())
    server.read(name)
    rc.wait_segment(lambda f, s, a, n: f & ACK and a == rc.seq(sent) % 2**32 and rc.window_end() > sent,
                    "the window to open", start)
    rc.send(rc.data(sent, attack))
    inline.expect_stopped(lambda: server.received(name), PATTERN)


# ---------------------------------------------------------------------------
# 9. A cut on a copy that starts before the receiver's next byte: it repeats
# bytes that passed and carries new ones with the pattern. A FIN at the
# copy's own number lies below what the receiver expects, which takes it for
# an old segment: its stream would stay open. The receiver must see the end
# of the stream at once.

@pytest.mark.parametrize("passed,offset,copy", [
    (b"hello ", 0, b"hello " + PATTERN),   # all that passed, then the pattern
    (b"hello EVIL", 6, PATTERN),           # the pattern begun in bytes that passed
], ids=["copy-from-the-start", "pattern-begun-in-passed-bytes"])
def test_cut_on_a_partial_overlap_ends_the_receivers_stream(topo, inline, server, raw_client,
                                                            passed, offset, copy):
    queued(topo)
    inline.start()
    rc = raw_client()
    rc.handshake(0xfffffff8)  # the copy crosses the wrap of sequence numbers
    name = server.accepted(rc.cport)
    rc.send(rc.data(0, passed))
    server.wait_received(name, passed)
    rc.send(rc.data(offset, copy))
    if inline.control:
        wait_until(lambda: server.received(name) == passed[:offset] + copy,
                   "the control: the receiver to read the pattern")
        return
    wait_until(lambda: server.ended(name), "the receiver to see the end of the stream", timeout=2.0)
    assert server.error(name) is None, "the stream was reset, not ended"
    assert server.received(name) == passed
    assert inline.lines("BLOCKED ") == ["BLOCKED " + RULES[0]]


# 10. A reload between the halves of a pattern

@pytest.mark.parametrize("before,after", [
    (RULES, [token(PATTERN, case_sensitive=False), RULES[1]]),
    ([token(b"unrelated"), RULES[1]], [token(b"unrelated"), token(PATTERN), RULES[1]]),
], ids=["made-caseless", "added"])
def test_pattern_split_across_a_reload_that_widens_or_adds_its_rule(topo, inline, server, endpoints,
                                                                   before, after):
    queued(topo)
    inline.start({"MATCH_MODE": "stream"}, rules=before)
    client = endpoints(topo.client)
    cport = client.connect("c", Router.SERVER, PORT)
    name = server.accepted(cport)
    client.send("c", PATTERN[:7])
    server.wait_received(name, PATTERN[:7])  # read, so acknowledged: the second half goes alone
    inline.reload(after)
    client.send("c", PATTERN[7:])
    if inline.control:
        wait_until(lambda: server.received(name) == PATTERN, "the control: the receiver to read EVILPAYLOAD")
        return
    rule = "BLOCKED " + after[-2]
    wait_until(lambda: rule in inline.lines("BLOCKED "), f"{rule!r}; lines {inline.prog.out.snapshot()!r}")
    wait_until(lambda: server.ended(name), "the filter to cut the connection")
    time.sleep(SETTLE)
    assert server.received(name) == PATTERN[:7]
