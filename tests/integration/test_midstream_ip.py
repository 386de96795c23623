# SPDX-License-Identifier: GPL-2.0-or-later
"""Connections picked up midstream (TCP_PICKUP=1), and the IP layer, against
real Linux receivers.

Each case runs through the accept-all reference (the control: the attack
delivers the pattern) and through nfqfilter (the application never reads it):

- a connection whose client uses a port below the server's, picked up after
  the filter started: its client rules still apply (roles of a picked-up
  connection are unknown, both rule sets are matched in both directions);
- a pick-up whose first segment lies 1 MiB past the receiver's window (which
  the receiver drops): the stream is anchored where the receiver's
  acknowledgement says it stands, so the pattern at the true position is
  matched;
- a new connection on old endpoints that uses timestamps: it starts its PAWS
  checks from its own SYN and SYN-ACK, not from the old connection's;
- a TCP segment with clean bytes behind an IPv6 destination option whose type
  says "discard", then the pattern at the same sequence number;
- IPv6 fragments behind such an option: a clean last and a clean first
  fragment the receiver discards must not complete a datagram in the filter
  and release the real first fragment for the receiver to complete with the
  real last one.
"""
import time

import pytest

from conftest import Netns, token
from evasion_helpers import ACK, WAIT
from frag_helpers import FragTcpClient, TcpServer, fragments, send_packets, start_inline, udp_bytes
from tcp_helpers import lines_with

# Connections older than the filter are picked up only when the user says so.
PICKUP = {"TCP_PICKUP": "1"}
from test_tcp_evasion import (PATTERN, PORT, SERVER_PATTERN, Inline, endpoints, inline,  # noqa: F401
                              queued, raw_client, server, topo)
from udp_helpers import Receiver, wait_blocked_lines

from scapy.all import IPv6, IPv6ExtHdrDestOpt, IPv6ExtHdrFragment, HBHOptUnknown, Raw


# ---------------------------------------------------------------------------
# Connections picked up midstream

@pytest.mark.parametrize("steps", [
    [("c", PATTERN)],
    [("s", b"welcome "), ("c", PATTERN)],
    [("c", b"hello "), ("s", SERVER_PATTERN)],
], ids=["client-pattern", "server-first-then-client-pattern", "server-pattern"])
def test_low_client_port_after_a_restart(topo, inline, server, raw_client, steps):
    rc = raw_client(cport=5000)  # below the server's 6000
    rc.handshake(1000)
    name = server.accepted(rc.cport)
    rc.send(rc.data(0, b"before "))
    server.wait_received(name, b"before ")
    # The program starts now: it never saw the handshake.
    inline.start(PICKUP)
    queued(topo)
    offset = 7
    for side, data in steps:
        if side == "c":
            rc.send(rc.data(offset, data))
            offset += len(data)
            if data != PATTERN:
                server.wait_received(name, b"before " + data)
        else:
            start = len(rc.segments())
            server.send(name, data)
            if data == SERVER_PATTERN:
                got = lambda: b"".join(b"x" * n for _, _, _, n in rc.segments()[start:])  # noqa: E731
                # The raw client sees the server's segments but not their bytes: a
                # segment of the pattern's length reaching it is the pattern.
                if inline.control:
                    rc.wait_segment(lambda f, s, a, n: n == len(data), "the server's pattern", start)
                    return
                time.sleep(2.0)
                assert len(got()) == 0, "the server's pattern reached the client"
                assert "BLOCKED " + token(SERVER_PATTERN, "S") in inline.lines("BLOCKED ")
                return
            rc.wait_segment(lambda f, s, a, n: n == len(data), "the server's data", start)
            rc.send(rc.segment(ACK, rc.seq(offset), rc.server_isn + 1 + len(data)))
            rc.server_isn += len(data)
    inline.expect_stopped(lambda: server.received(name), PATTERN)


def test_pick_up_anchored_far_ahead(topo, inline, server, raw_client):
    rc = raw_client()
    rc.handshake(1000)
    name = server.accepted(rc.cport)
    rc.send(rc.data(0, b"before "))
    server.wait_received(name, b"before ")
    inline.start(PICKUP)
    queued(topo)
    start = len(rc.segments())
    # Clean bytes 1 MiB past the server's window: it drops them and says
    # where it stands.
    rc.send(rc.data(7 + (1 << 20), b"x" * len(PATTERN)))
    rc.wait_segment(lambda f, s, a, n: f & ACK and a == rc.seq(7) % 2**32, "the server's ACK", start)
    rc.send(rc.data(7, PATTERN))
    inline.expect_stopped(lambda: server.received(name), PATTERN)


def test_new_connection_on_old_endpoints_with_timestamps(topo, inline, server, raw_client):
    queued(topo)
    inline.start()
    rc = raw_client()
    rc.handshake(1000, ts=(3000000, 0))
    old = server.accepted(rc.cport)
    rc.send(rc.data(0, b"hello ", ts=(3000001, 0)))
    server.wait_received(old, b"hello ")
    # The server drops the connection; its RST is lost before the router's queue.
    topo.queue_ns.iptables("-I", "FORWARD", "1", "-p", "tcp", "--sport", str(PORT),
                           "--tcp-flags", "RST", "RST", "-j", "DROP")
    server.reset(old)
    topo.queue_ns.iptables("-D", "FORWARD", "-p", "tcp", "--sport", str(PORT),
                           "--tcp-flags", "RST", "RST", "-j", "DROP")
    # The client, restarted, connects again from the same port: its
    # timestamps start afresh, far below the old connection's.
    rc.handshake(0x90000000, ts=(100, 0))
    new = server.accepted(rc.cport, nth=2)
    rc.send(rc.data(0, b"hello again ", ts=(101, 0)))
    server.wait_received(new, b"hello again ")
    rc.send(rc.data(12, PATTERN, ts=(102, 0)))
    inline.expect_stopped(lambda: server.received(new), PATTERN)


# ---------------------------------------------------------------------------
# IPv6 headers the receiver discards its packet for (::1, queued on INPUT,
# where destination options are read only after the queue)

TCP_PORT = 6200
UDP_PORT = 5200
RULES = [token(PATTERN)]


def test_tcp_cover_behind_a_discard_destination_option(netns, program, started):
    cport = 40002
    for rule in (["-p", "tcp", "--dport", str(TCP_PORT)], ["-p", "tcp", "--sport", str(TCP_PORT)]):
        netns.iptables("-A", "INPUT", *rule, "-j", "NFQUEUE", "--queue-num", "1000", v6=True)
    netns.iptables("-A", "OUTPUT", "-p", "tcp", "--sport", str(cport), "--tcp-flags", "RST", "RST",
                   "-j", "DROP", v6=True)
    srv = TcpServer(netns, "::1", TCP_PORT)
    started.append(srv)
    prog = start_inline(program, netns, RULES)
    started.append(prog)
    client = FragTcpClient(netns, "::1", "::1", cport, TCP_PORT)
    started.append(client)
    client.connect()
    client.send(b"hello ")
    deadline = time.monotonic() + 20
    while srv.received() != b"hello ":
        assert time.monotonic() < deadline, srv.received()
        time.sleep(0.02)
    client.send_discarded(b"x" * len(PATTERN))
    client.send(PATTERN)
    deadline = time.monotonic() + 5
    if prog.control:
        while srv.received() != b"hello " + PATTERN:
            assert time.monotonic() < deadline, srv.received()
            time.sleep(0.02)
        return
    while time.monotonic() < deadline and PATTERN not in srv.received():
        time.sleep(0.05)
    read_it = PATTERN in srv.received()
    assert not read_it, "the server read the pattern"
    assert lines_with(prog, "BLOCKED ") == ["BLOCKED " + RULES[0]]


def behind_discard_option(fragment):
    """The fragment with a "discard" destination option before its fragment header."""
    p = IPv6(fragment)
    opt = IPv6ExtHdrDestOpt(nh=44, options=[HBHOptUnknown(otype=0x5e, optdata=b"\0\0\0\0")])
    return bytes(IPv6(src=p.src, dst=p.dst, nh=60) / opt / p[IPv6ExtHdrFragment])


def test_ipv6_fragments_behind_a_discard_destination_option(netns, program, started):
    netns.iptables("-A", "INPUT", "-m", "frag", "-j", "NFQUEUE", "--queue-num", "1000", v6=True)
    rx = Receiver(netns, "::1", UDP_PORT)
    started.append(rx)
    prog = start_inline(program, netns, RULES)
    started.append(prog)
    # The pattern straddles the two fragments: 1000 bytes, then the rest.
    evil = b"a" * (1000 - 8 - 5) + PATTERN + b"b" * 500
    data = udp_bytes(6, "::1", "::1", 4321, UDP_PORT, evil)
    first, last = fragments(6, "::1", "::1", data, [(0, 1000), (1000, len(data))], 0x1234)
    cover = bytes(len(data))  # zeros: no pattern anywhere
    cover_first, cover_last = fragments(6, "::1", "::1", cover, [(0, 1000), (1000, len(data))],
                                        0x1234)
    # The real first fragment and a cover last one complete a clean datagram
    # in a filter that takes the cover; then a cover first fragment and the
    # real last one complete another. The receiver discards both covers and
    # completes the real first fragment with the real last one.
    send_packets(netns, 6, "::1", [first, behind_discard_option(cover_last),
                                   behind_discard_option(cover_first), last], pause=0.05)
    time.sleep(1.0)
    got = rx.received()
    if prog.control:
        rx.wait_payload(evil, timeout=10)
        return
    read_it = evil in got
    assert not read_it, "the receiver read the datagram holding the pattern"
    assert wait_blocked_lines(prog, 0, 1) == ["BLOCKED " + RULES[0]]
