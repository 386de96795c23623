# SPDX-License-Identifier: GPL-2.0-or-later
"""nfqctl replay against the live filter on the same traffic.

A router of three namespaces (topologies.Router) runs `nfqctl run --router`
while tcpdump in the router captures every packet that reaches it (`-i any
-Q in`: what the forward hook's queues are given, both directions, in
arrival order, as a Linux cooked capture). Attacks go through it: a pattern
split over two segments of a real socket, a server reply, segments sent in
reverse order, overlapping segments, a segment in IPv4 fragments split inside
the pattern, a UDP datagram, and a clean connection beside them. Then the
capture is replayed with the same rule file, and the replay must report the
same blocks (rule and connection, case by case) as the live filter did."""
import json
import os
import random
import signal
import subprocess
import time

import pytest
from scapy.all import TCP, Raw

from conftest import BUILD, NFQFILTER, LineReader
from evasion_helpers import ACK, PSH, Endpoint, RawClient, wait_until
from frag_helpers import fragments, transport_bytes
from topologies import fixture_of, Router
from udp_helpers import send as send_udp

NFQCTL = os.environ.get("NFQCTL", os.path.join(BUILD, "nfqctl"))
TCPDUMP = "/usr/bin/tcpdump"
PORT, UDP_PORT = 6000, 5000
RULES = "client /EVILPAYLOAD/\nserver /SECRETREPLY/\n"


topo = fixture_of(Router)


class Proc:
    def __init__(self, ns, *argv):
        self.proc = ns.popen(*argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = LineReader(self.proc.stdout)
        self.err = LineReader(self.proc.stderr)

    def interrupt(self, timeout=20):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def blocks(lines):
    """(rule line, proto, src, dest) of each block event, in order."""
    out = []
    for line in lines:
        if not line.startswith("{"):
            continue
        e = json.loads(line)
        if e["event"] == "block":
            c = e["connection"]
            out.append((e["rule"]["line"], c["proto"], f'{c["src_ip"]}:{c["src_port"]}',
                        f'{c["dest_ip"]}:{c["dest_port"]}'))
    return out


def test_replay_reports_the_blocks_of_the_live_filter(topo, started, tmp_path):
    rules = tmp_path / "r.rules"
    rules.write_text(RULES)
    capture = tmp_path / "router.pcap"
    router, client_ns, server_ns = topo.queue_ns, topo.client, topo.server

    dump = Proc(router, TCPDUMP, "-i", "any", "-Q", "in", "-n", "-U", "--immediate-mode", "-s", "0",
                "-w", str(capture))
    started.append(dump)
    dump.err.wait_for(lambda l: "listening on" in l, 20)
    ctl = Proc(router, NFQCTL, "run", "--rules", str(rules), "--router", "--tcp", str(PORT),
               "--udp", str(UDP_PORT), "--json", "--filter", NFQFILTER)
    started.append(ctl)
    ctl.out.wait_for(lambda l: '"event":"start"' in l, 30)

    server = Endpoint(server_ns)
    started.append(server)
    server.listen(Router.SERVER, PORT)
    client = Endpoint(client_ns)
    started.append(client)
    expected = 0
    split_ports = []  # the connections whose pattern no one packet holds

    # A clean connection, and a pattern split over two segments of a real socket.
    for name, pieces in (("clean", [b"hello ", b"world"]), ("split", [b"GET EVIL", b"PAYLOAD"])):
        cport = client.connect(name, Router.SERVER, PORT)
        accepted = server.accepted(cport)
        for piece in pieces:
            client.send(name, piece)
            time.sleep(0.2)  # separate segments
        if name == "clean":
            server.wait_received(accepted, b"hello world")
    split_ports.append(cport)
    expected += 1
    # A server reply.
    cport = client.connect("reply", Router.SERVER, PORT)
    server.send(server.accepted(cport), b"here: SECRETREPLY")
    expected += 1

    # Crafted segments: reversed, overlapping, and one in IPv4 fragments.
    def raw():
        rc = RawClient(client_ns, "veth-c", Router.CLIENT, Router.SERVER, random.randrange(20000, 30000), PORT)
        started.append(rc)
        rc.handshake(0xffffff00)  # the client's sequence numbers wrap
        server.accepted(rc.cport)
        return rc

    rc = raw()
    rc.send(rc.data(4, b"PAYLOAD"), rc.data(0, b"EVIL"))
    rc = raw()
    rc.send(rc.data(0, b"xEVILPA"), rc.data(4, b"LPAYLOADx"))
    split_ports.append(rc.cport)
    expected += 2
    rc = raw()
    segment = transport_bytes(4, Router.CLIENT, Router.SERVER,
                              TCP(sport=rc.cport, dport=PORT, flags="PA", seq=rc.seq(0) % 2**32,
                                  ack=(rc.server_isn + 1) % 2**32, window=65535) / Raw(b"x" * 20 + b"EVILPAYLOAD"))
    rc.send(*fragments(4, Router.CLIENT, Router.SERVER, segment, [(0, 48), (48, len(segment))], 4242, proto=6))
    expected += 1
    # A datagram.
    send_udp(client_ns, Router.SERVER, UDP_PORT, [b"an EVILPAYLOAD"])
    expected += 1

    wait_until(lambda: len(blocks(ctl.out.snapshot())) >= expected, f"{expected} live blocks")
    time.sleep(1)  # anything after the last block is captured too
    assert ctl.interrupt() == 0
    assert dump.interrupt() == 0
    live = blocks(ctl.out.snapshot())
    assert len(live) == expected, ctl.out.snapshot()

    replay = subprocess.run([NFQCTL, "replay", "--rules", str(rules), "--json", str(capture)],
                            capture_output=True, text=True, timeout=60)
    assert replay.returncode == 0, replay.stderr
    lines = replay.stdout.splitlines()
    assert sorted(blocks(lines)) == sorted(live), lines
    # Each block names the packet of the capture that made it, in capture order.
    packets = [json.loads(l)["capture"]["packet"] for l in lines if '"event":"block"' in l]
    assert packets == sorted(packets) and packets[0] >= 1
    totals = json.loads(lines[-1])
    assert totals["event"] == "totals" and totals["cut"] == expected - 1 and totals["dropped"] == 1, totals
    assert totals["opened"] >= 6, totals

    # Block mode reads each delivery alone: the patterns split over segments
    # pass, those the tracker or the reassembly hand over whole do not.
    alone = subprocess.run([NFQCTL, "replay", "--rules", str(rules), "--json", "--mode", "block", str(capture)],
                           capture_output=True, text=True, timeout=60)
    assert alone.returncode == 0, alone.stderr
    whole = [b for b in live if int(b[2].rsplit(":", 1)[1]) not in split_ports]
    assert len(whole) == expected - 2
    assert sorted(blocks(alone.stdout.splitlines())) == sorted(whole), alone.stdout
