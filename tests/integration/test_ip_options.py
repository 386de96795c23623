# SPDX-License-Identifier: GPL-2.0-or-later
"""IPv4 options an unprivileged sender sets, end to end against real Linux
receivers.

Any process may give its socket IPv4 options (setsockopt IP_OPTIONS, no
CAP_NET_RAW needed), and Linux delivers lists that end early: END followed
by padding, NOP then END, router alert then END, forty bytes of END, record
route then END and padding. Each list runs through the accept-all reference
(the control: the receiver reads the pattern, the options arriving with it)
and through nfqfilter, on local input (the receiver's INPUT chain) and
through a router (its FORWARD chain):

- UDP: a datagram holding the pattern and a clean one, from one socket with
  the options: the control delivers both; the filter drops the first and
  delivers the second;
- TCP: a clean upload of a few KB from a socket with the options (its SYN and
  every segment carry them) arrives whole either way; the pattern sent after
  it on the same connection reaches the receiver through the control only,
  and the filter's cut (FIN|ACK, with the options the segment came with)
  ends the connection at the receiver.
"""
import subprocess

import pytest

from conftest import LineReader, token
from evasion_helpers import WAIT, Endpoint, wait_until
from frag_helpers import start_inline
from topologies import Router, ServerHost
from udp_helpers import wait_blocked_lines

PYTHON = "/usr/bin/python3"
UNPRIVILEGED = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")
UDP_PORT = 5000
TCP_PORT = 6000
PATTERN = b"nfq-ipopt-secret-6c1e"
RULES = [token(PATTERN)]
UPLOAD = bytes(range(256)) * 11 + b"end of the upload"  # 2,833 bytes without the pattern

OPTION_LISTS = {
    "end-then-padding": b"\x00\x00\x00\x00",
    "nop-end-padding": b"\x01\x00\x00\x00",
    "router-alert-end-padding": b"\x94\x04\x00\x00" + b"\x00" * 4,
    "forty-bytes-of-end": b"\x00" * 40,
    "record-route-end-padding": b"\x07\x07\x04" + b"\x00" * 4 + b"\x00" + b"\x00" * 4,
}

# argv: mode dst port options-hex [payload-hex...]. Runs as nobody: it shows
# that it cannot open a raw socket, then sets the options on an ordinary
# socket. udp: sends each payload. tcp: connects, prints "CONNECTED
# <local port>", then sends each hex line of its input and prints "SENT".
SENDER = r"""
import os, socket, sys
assert os.getuid() != 0 and os.geteuid() != 0
try:
    socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    sys.exit("a raw socket was allowed")
except PermissionError:
    pass
mode, dst, port, options = sys.argv[1], sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4])
kind = socket.SOCK_DGRAM if mode == "udp" else socket.SOCK_STREAM
s = socket.socket(socket.AF_INET, kind)
s.setsockopt(socket.IPPROTO_IP, socket.IP_OPTIONS, options)
if mode == "udp":
    for h in sys.argv[5:]:
        s.sendto(bytes.fromhex(h), (dst, port))
    sys.exit(0)
s.connect((dst, port))
print("CONNECTED", s.getsockname()[1], flush=True)
for line in sys.stdin:
    s.sendall(bytes.fromhex(line.strip()))
    print("SENT", flush=True)
"""

# argv: addr port. Prints READY once bound, then "RECV <options-hex>
# <payload-hex>" per datagram, the options as the receiving socket is told
# them (IP_RECVOPTS), "-" for none.
RECEIVER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_RECVOPTS, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
print("READY", flush=True)
while True:
    data, ancillary, _, _ = s.recvmsg(65535, 1024)
    options = b"".join(d for level, kind, d in ancillary if kind == socket.IP_RECVOPTS)
    print("RECV", options.hex() or "-", data.hex(), flush=True)
"""


class OptionsReceiver:
    def __init__(self, ns, addr):
        self.proc = ns.popen(PYTHON, "-c", RECEIVER, addr, str(UDP_PORT), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.out = LineReader(self.proc.stdout)
        self.out.wait_for(lambda l: l == "READY")

    def received(self):
        """(options, payload) of each datagram read."""
        got = [l.split() for l in self.out.snapshot() if l.startswith("RECV ")]
        return [(b"" if o == "-" else bytes.fromhex(o), bytes.fromhex(d)) for _, o, d in got]

    def payloads(self):
        return [d for _, d in self.received()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class TcpSender:
    """An unprivileged client connected from a socket with IPv4 options."""

    def __init__(self, ns, dst, options):
        self.proc = ns.popen(*UNPRIVILEGED, PYTHON, "-c", SENDER, "tcp", dst, str(TCP_PORT),
                             options.hex(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.out = LineReader(self.proc.stdout)
        self.err = LineReader(self.proc.stderr)
        self.port = int(self.out.wait_prefix("CONNECTED ", timeout=WAIT).split()[1])

    def send(self, data):
        start = len(self.out.snapshot())
        self.proc.stdin.write(data.hex().encode() + b"\n")
        self.proc.stdin.flush()
        self.out.wait_for(lambda l: l == "SENT", WAIT, start)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture(params=["input", "router"])
def topo(request):
    """input: client and server joined by a veth, the server's INPUT (and
    its own segments on OUTPUT) queued; router: the router's FORWARD queued."""
    t = ServerHost() if request.param == "input" else Router()
    chain = "INPUT" if request.param == "input" else "FORWARD"
    try:
        t.queue_ns.iptables("-A", chain, "-p", "udp", "--dport", str(UDP_PORT), "-j", "NFQUEUE",
                            "--queue-num", "1000")
        t.queue(TCP_PORT, 1000)
        yield t
    finally:
        t.close()


@pytest.mark.parametrize("options", list(OPTION_LISTS.values()), ids=list(OPTION_LISTS))
def test_ipv4_options_from_an_unprivileged_sender(topo, program, started, options):
    prog = start_inline(program, topo.queue_ns, RULES)
    started.append(prog)
    rx = OptionsReceiver(topo.server, topo.server_addr)
    started.append(rx)
    server = Endpoint(topo.server)
    started.append(server)
    server.listen(topo.server_addr, TCP_PORT)

    # UDP: the pattern first, then a clean datagram on the same queue.
    clean = b"a clean datagram with options"
    topo.client.exec(*UNPRIVILEGED, PYTHON, "-c", SENDER, "udp", topo.server_addr, str(UDP_PORT),
                     options.hex(), (b"x" + PATTERN + b"y").hex(), clean.hex())
    wait_until(lambda: clean in rx.payloads(), "the clean datagram to arrive", WAIT)
    # The options reached the receiver with it (Linux hands them over as it
    # took them: what follows END is END).
    assert [len(o) for o, d in rx.received() if d == clean] == [len(options)]
    if prog.control:
        assert rx.payloads() == [b"x" + PATTERN + b"y", clean], "the control delivers the pattern"
    else:
        assert rx.payloads() == [clean], "the receiver read the datagram holding the pattern"
        assert wait_blocked_lines(prog, 0, 1) == ["BLOCKED " + RULES[0]]

    # TCP: a clean upload arrives whole; the pattern after it only through the control.
    client = TcpSender(topo.client, topo.server_addr, options)
    started.append(client)
    name = server.accepted(client.port)
    client.send(UPLOAD)
    server.wait_received(name, UPLOAD)
    assert server.received(name) == UPLOAD
    client.send(PATTERN)
    if prog.control:
        server.wait_received(name, UPLOAD + PATTERN)
        return
    # The cut ends the connection at the receiver, which takes it as it
    # takes the connection's other segments.
    wait_until(lambda: server.ended(name), "the cut to end the connection at the receiver", WAIT)
    assert server.received(name) == UPLOAD, "the receiver read the pattern through the filter"
    assert "BLOCKED " + RULES[0] in prog.out.snapshot()
