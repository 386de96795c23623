# SPDX-License-Identifier: GPL-2.0-or-later
"""Insertion: clean cover bytes in a packet the filter passes but the receiver
never takes, then the pattern at the same sequence numbers. End to end through
two routers (topologies.TwoRouters: the filter on the first one's FORWARD
chain), against a real Linux receiver, each beside the accept-all control,
through which the application reads the pattern.

The cover dies behind the filter:
- its TTL (IPv4) or hop limit (IPv6) runs out at the second router;
- it carries a TCP MD5 signature option, which a receiver without a key for
  the connection discards;
- it sits behind an IPv6 destination option whose type says "discard the
  packet" (the receiver, the only node that reads destination options, drops it).

What must hold through the filter: first copy wins. The filter keeps the bytes
that passed until the receiver acknowledges them, and the pattern sent again
over them leaves rewritten to the cover: the application reads the cover, and
never the pattern, with no BLOCKED line (nothing was cut). A cover whose IP
headers tell that its receiver discards it (the destination option) is dropped
by the filter itself: the pattern is then new data, matched and cut.
"""
import random
import time

import pytest

from evasion_helpers import ACK, PSH, RST, Endpoint, RawClient, wait_until
from test_tcp_evasion import PATTERN, Inline, inline  # noqa: F401 (a fixture, over this module's topo)
from topologies import fixture_of, TwoRouters

PORT = 6000


topo = fixture_of(TwoRouters)


@pytest.fixture
def peers(topo):
    started = []

    def _start(v6):
        server = Endpoint(topo.server)
        started.append(server)
        server.listen(TwoRouters.SERVER6 if v6 else TwoRouters.SERVER, PORT)
        client = RawClient(topo.client, "veth-c", TwoRouters.CLIENT6 if v6 else TwoRouters.CLIENT,
                           TwoRouters.SERVER6 if v6 else TwoRouters.SERVER,
                           random.randrange(20000, 30000), PORT)
        started.append(client)
        return server, client

    yield _start
    for p in started:
        p.stop()


# (id, IPv6, what makes the cover die behind the filter, whether the filter
# can tell from the cover itself and drops it)
COVERS = [
    ("ttl", False, {"ttl": 2}, False),
    ("hop-limit", True, {"ttl": 2}, False),
    ("tcp-md5", False, {"md5": True}, False),
    ("ipv6-discard-option", True, {"dest_option": 0x7e}, True),
]


@pytest.mark.parametrize("v6,cover,dropped", [c[1:] for c in COVERS], ids=[c[0] for c in COVERS])
def test_cover_the_receiver_never_takes_wins_over_the_pattern(topo, inline, peers, v6, cover,
                                                              dropped):
    topo.queue(PORT, 1000)
    inline.start()
    server, rc = peers(v6)
    rc.handshake(0xffffff80)  # the client's data crosses the wrap of sequence numbers
    name = server.accepted(rc.cport)
    rc.send(rc.data(0, b"hello "))
    server.wait_received(name, b"hello ")
    attack = b"then " + PATTERN
    clean = b"x" * len(attack)
    rc.send(rc.segment(PSH | ACK, rc.seq(6), rc.server_isn + 1, clean, **cover))
    time.sleep(0.3)
    assert server.received(name) == b"hello ", "the receiver took the cover: no insertion here"
    rc.send(rc.data(6, attack))
    inline.expect_stopped(lambda: server.received(name), PATTERN, blocked=dropped)
    if not inline.control and not dropped:
        # The receiver reads the bytes that passed first.
        wait_until(lambda: server.received(name) == b"hello " + clean, "the receiver to read the cover")


FRAME_SENDER = r"""
import socket, sys
iface, mac, packet = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
p = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
p.bind((iface, 0))
p.send(mac + p.getsockname()[4] + (b"\x86\xdd" if packet[0] >> 4 == 6 else b"\x08\x00") + packet)
"""


def send_in_the_servers_name(topo, packet):
    """Puts `packet` on the client's wire as a frame to the filtering router,
    whatever its source: a client forging its server's segments."""
    from topologies import PYTHON
    link = topo.queue_ns.ip("-o", "link", "show", "veth-rc").stdout.split()
    mac = link[link.index("link/ether") + 1].replace(":", "")
    topo.client.exec(PYTHON, "-c", FRAME_SENDER, "veth-c", mac, packet.hex())


@pytest.mark.parametrize("v6", [False, True], ids=["ipv4", "ipv6"])
def test_an_acknowledgement_forged_in_the_receivers_name_frees_no_cover(topo, inline, peers, v6):
    """The cover dies behind the filter; the client then acknowledges it in
    the server's name, so that the filter may take the cover for read, and
    sends the pattern over it. Bytes the filter no longer holds pass as no
    data at all: the receiver never reads bytes the filter did not compare.
    The ends are not bound to their interfaces here (the forged segment
    would be dropped for the one it came in on, test_wrong_interface.py):
    this is the guard for a forger on the server's side of the filter."""
    from scapy.all import IP, IPv6, TCP
    topo.queue(PORT, 1000)
    inline.start(env={"TCP_BIND_INTERFACES": "0"})
    server, rc = peers(v6)
    rc.handshake(0x10000)
    name = server.accepted(rc.cport)
    rc.send(rc.data(0, b"hello "))
    server.wait_received(name, b"hello ")
    attack = b"then " + PATTERN
    clean = b"x" * len(attack)
    rc.send(rc.segment(PSH | ACK, rc.seq(6), rc.server_isn + 1, clean, ttl=2))
    time.sleep(0.3)
    assert server.received(name) == b"hello "
    ip = IPv6(src=rc.dst, dst=rc.src) if v6 else IP(src=rc.dst, dst=rc.src)
    forged = ip / TCP(sport=rc.sport, dport=rc.cport, flags="A", seq=rc.server_isn + 1,
                      ack=rc.seq(6 + len(clean)) % 2**32, window=65535)
    send_in_the_servers_name(topo, bytes(forged))
    time.sleep(0.3)
    rc.send(rc.data(6, attack))
    inline.expect_stopped(lambda: server.received(name), PATTERN, blocked=False)


# (id, the data sent again from offset 0 after "hello " was acknowledged,
# what the receiver then holds)
RESENT = [
    ("all-old", b"hello ", b"hello "),
    ("old-and-new", b"hello world", b"hello world"),
]


@pytest.mark.parametrize("v6", [False, True], ids=["ipv4", "ipv6"])
@pytest.mark.parametrize("resent,holds", [c[1:] for c in RESENT], ids=[c[0] for c in RESENT])
def test_data_sent_again_after_its_acknowledgement_still_gets_answered(topo, peers, resent, holds,
                                                                        v6):
    """An honest sender whose acknowledgement was lost sends acknowledged data
    again: it leaves without the bytes the filter no longer holds, and the
    receiver answers it (so the sender learns where it stands) and reads
    what is new."""
    topo.queue(PORT, 1000)
    inline = Inline("nfqfilter", topo).start()
    try:
        server, rc = peers(v6)
        rc.handshake(0x20000)
        name = server.accepted(rc.cport)
        rc.send(rc.data(0, b"hello "))
        server.wait_received(name, b"hello ")
        acked = rc.seq(6) % 2**32
        rc.wait_segment(lambda f, s, a, n: a == acked, "the server's acknowledgement")
        before = len(rc.segments())
        rc.send(rc.data(0, resent))
        answer = rc.seq(len(holds)) % 2**32
        rc.wait_segment(lambda f, s, a, n: a == answer, "the server's answer to the data sent again",
                        before)
        wait_until(lambda: server.received(name) == holds, f"the receiver to hold {holds!r}")
    finally:
        inline.stop()


# (id, what makes the RST die behind the filter)
LOST_RESETS = [
    ("ttl", {"ttl": 2}),
    ("tcp-md5", {"md5": True}),
]


@pytest.mark.parametrize("lost", [c[1] for c in LOST_RESETS], ids=[c[0] for c in LOST_RESETS])
def test_a_connection_the_filter_let_go_carries_no_more_data(topo, inline, peers, lost):
    """Half the pattern, then a RST the receiver never takes: the filter lets
    the connection go once nothing followed the RST for a while. The rest of
    the pattern then comes on the connection the receiver still has open: a
    filter that took it for a new connection would match it alone."""
    topo.queue(PORT, 1000)
    inline.start()
    server, rc = peers(False)
    rc.handshake(0x30000)
    name = server.accepted(rc.cport)
    head, tail = b"then " + PATTERN[:5], PATTERN[5:]
    rc.send(rc.data(0, head))
    server.wait_received(name, head)
    rc.send(rc.segment(RST | ACK, rc.seq(len(head)), rc.server_isn + 1, **lost))
    time.sleep(3.5)  # past the time a RST that nothing continued ends the connection
    rc.send(rc.data(len(head), tail))
    inline.expect_stopped(lambda: server.received(name), PATTERN, blocked=False)
