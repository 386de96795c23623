# SPDX-License-Identifier: GPL-2.0-or-later
"""Segments in the other end's name from the wrong side of a gateway. End to
end through two routers (topologies.TwoRouters: the filter on the first one's
FORWARD chain), against a real Linux server, beside the accept-all control.

The client puts a frame with the server's address as its source on its own
wire, to the filtering router, which forwards it back out the same interface:
the filter sees a "server" segment on FORWARD, come in on the client's side.
Each end of a connection is bound to the interface its first segment came in
on; what comes in its name on another one is dropped, so the client cannot
close the connection in the server's name, nor open a new one on its
endpoints with a SYN-ACK of its own:

- "hello EVIL": the client's FIN dies behind the filter (its TTL runs out at
  the second router), the server's FIN|ACK is forged from the client's side,
  and so is the SYN-ACK of a "new" connection whose numbers continue the old
  stream where the server still stands; "PAYLOAD" as the new connection's
  first data is read by the server on its old connection. Through the filter
  the server never reads the pattern, and the forged segments are counted;
- with TCP_BIND_INTERFACES=0 the filter takes the forged close as the
  control does (the setting is for gateways whose ends' packets come in on
  several interfaces);
- an honest connection through the router carries its data both ways, closes,
  and the endpoints' next connection works as well.
"""
import random
import time

import pytest

from evasion_helpers import ACK, FIN, PSH, SYN, Endpoint, wait_until
from test_insertion import peers, send_in_the_servers_name, topo  # noqa: F401 (fixtures)
from test_tcp_evasion import PATTERN, Inline, inline  # noqa: F401 (a fixture, over this module's topo)
from topologies import TwoRouters

PORT = 6000
METRICS = "127.0.0.1:9464"  # in the router's namespace


def counter(topo, name):
    """The sum of a counter's series on the filter's /metrics."""
    text = topo.queue_ns.exec("curl", "-sS", "--max-time", "5", f"http://{METRICS}/metrics").stdout
    return sum(float(l.split()[-1]) for l in text.splitlines()
               if l.startswith(name + "{") or l.startswith(name + " "))


def in_the_servers_name(rc, flags, seq, ack, **tcp):
    from scapy.all import IP, IPv6, TCP
    ip = IPv6(src=rc.dst, dst=rc.src) if rc.v6 else IP(src=rc.dst, dst=rc.src)
    return bytes(ip / TCP(sport=rc.sport, dport=rc.cport, flags=flags, seq=seq % 2**32,
                          ack=ack % 2**32, window=65535, **tcp))


def close_and_reopen_in_the_servers_name(topo, rc, server, name):
    """"hello EVIL" to the server, the close and the new handshake forged
    as above; then the rest of the pattern as the new connection's data."""
    head, tail = b"hello " + PATTERN[:4], PATTERN[4:]
    rc.send(rc.data(0, head))
    server.wait_received(name, head)
    fin_at = rc.seq(len(head))
    # The client's FIN passes the filter and dies at the second router.
    rc.send(rc.segment(FIN | ACK, fin_at, rc.server_isn + 1, ttl=2))
    time.sleep(0.2)
    # The server's FIN|ACK answering it, and the client's last ACK (which
    # dies too): closed both ways, as far as the filter can tell.
    send_in_the_servers_name(topo, in_the_servers_name(rc, "FA", rc.server_isn + 1, fin_at + 1))
    rc.send(rc.segment(ACK, fin_at + 1, rc.server_isn + 2, ttl=2))
    time.sleep(0.2)
    # A "new" connection whose client stream starts at the server's next
    # byte, and whose server stream continues where the server stands.
    new_isn = fin_at - 1
    rc.send(rc.segment(SYN, new_isn, mss=1460, ttl=2))
    time.sleep(0.2)
    send_in_the_servers_name(topo, in_the_servers_name(rc, "SA", rc.server_isn, new_isn + 1,
                                                       options=[("MSS", 1460)]))
    time.sleep(0.2)
    assert server.error(name) is None, "the server let go of its connection"
    rc.send(rc.segment(ACK, new_isn + 1, rc.server_isn + 1),
            rc.segment(PSH | ACK, new_isn + 1, rc.server_isn + 1, tail))


@pytest.mark.parametrize("v6", [False, True], ids=["ipv4", "ipv6"])
def test_a_close_forged_from_the_clients_side_carries_no_pattern(topo, inline, peers, v6):
    topo.queue(PORT, 1000)
    inline.start(env={"METRICS_ADDR": METRICS})
    server, rc = peers(v6)
    rc.handshake(0x50000)
    name = server.accepted(rc.cport)
    close_and_reopen_in_the_servers_name(topo, rc, server, name)
    inline.expect_stopped(lambda: server.received(name), PATTERN, blocked=False)
    if not inline.control:
        # The forged FIN|ACK and SYN-ACK, at least.
        wait_until(lambda: counter(topo, "nfqfilter_tcp_wrong_interface_dropped_total") >= 2,
                   "the forged segments to be counted")


def test_unbound_the_forged_close_is_taken(topo, peers):
    """The setting off: the filter believes the forged close, as it did before
    the ends were bound (the attack then reaches the server)."""
    topo.queue(PORT, 1000)
    inline = Inline("nfqfilter", topo).start(env={"TCP_BIND_INTERFACES": "0"})
    try:
        server, rc = peers(False)
        rc.handshake(0x60000)
        name = server.accepted(rc.cport)
        close_and_reopen_in_the_servers_name(topo, rc, server, name)
        server.wait_received(name, b"hello " + PATTERN)
    finally:
        inline.stop()


@pytest.mark.parametrize("v6", [False, True], ids=["ipv4", "ipv6"])
def test_an_honest_connection_through_the_router(topo, v6):
    """Real sockets both ways, a clean close, and the endpoints' next
    connection (the client's old socket in TIME_WAIT, reused)."""
    topo.client.sysctl("net.ipv4.tcp_tw_reuse", 1)
    topo.queue(PORT, 1000)
    inline = Inline("nfqfilter", topo).start(env={"METRICS_ADDR": METRICS})
    server = Endpoint(topo.server)
    client = Endpoint(topo.client)
    try:
        addr = TwoRouters.SERVER6 if v6 else TwoRouters.SERVER
        server.listen(addr, PORT)
        port = random.randrange(30000, 40000)
        for n in (1, 2):
            name = f"c{n}"
            client.connect(name, addr, PORT, src_port=port)
            accepted = server.accepted(port, nth=n)
            client.send(name, b"request %d" % n)
            server.wait_received(accepted, b"request %d" % n)
            server.send(accepted, b"reply %d" % n)
            client.wait_received(name, b"reply %d" % n)
            client.close(name)
            wait_until(lambda: server.ended(accepted), "the client's FIN")
            server.close(accepted)
            wait_until(lambda: client.ended(name), "the server's FIN")
            time.sleep(1.1)  # TIME_WAIT reuse wants a newer timestamp second
        assert counter(topo, "nfqfilter_tcp_wrong_interface_dropped_total") == 0
        assert counter(topo, "nfqfilter_tcp_connections_closed_total") == 2
    finally:
        client.stop()
        server.stop()
        inline.stop()
