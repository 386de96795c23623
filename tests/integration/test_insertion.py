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

from evasion_helpers import ACK, PSH, Endpoint, RawClient, wait_until
from test_tcp_evasion import PATTERN, Inline
from topologies import TwoRouters

PORT = 6000


@pytest.fixture
def topo():
    t = TwoRouters()
    try:
        yield t
    finally:
        t.close()


@pytest.fixture(params=["accept_all", "nfqfilter"])
def inline(request, topo):
    i = Inline(request.param, topo)
    yield i
    i.stop()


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
