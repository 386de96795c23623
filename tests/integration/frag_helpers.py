# SPDX-License-Identifier: GPL-2.0-or-later
"""Helpers for the IP-level evasion tests: hand-cut IP fragments, a TCP client
that sends its segments as IPv6 fragments, a TCP server that reports what it
reads, a SYN flood sender, and the program on the queue (the filter, or the
accept-all reference as the control).

Packets are built with scapy in the test process and sent from a raw socket
inside a namespace; they only ever go to ::1, 127.0.0.0/8 or the
198.18.0.0/15 and 2001:db8::/32 addresses the tests assign to their own veths.
"""
import os
import subprocess
import time

from scapy.all import IP, TCP, UDP, IPv6, IPv6ExtHdrFragment, Raw

from conftest import BUILD, Filter, LineReader

PYTHON = "/usr/bin/python3"
ACCEPT_ALL = os.environ.get("ACCEPT_ALL", os.path.join(BUILD, "accept_all"))


# ---------------------------------------------------------------------------
# The program on the queue.

class AcceptAll:
    """The reference verdict loop on queue 1000: accepts every packet as it comes."""

    control = True

    def __init__(self, ns):
        self.proc = ns.popen(ACCEPT_ALL, "1000", "1000", stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = LineReader(self.proc.stdout)
        self.err = LineReader(self.proc.stderr)
        self.first = 1000
        self.out.wait_prefix("QUEUES ", timeout=20)

    def load(self, tokens):
        return True

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class FilterProgram(Filter):
    control = False


def start_inline(kind, ns, rules, env=None):
    """Starts the filter with `rules` loaded, or the reference ("accept_all")."""
    if kind == "accept_all":
        return AcceptAll(ns)
    f = FilterProgram(ns, env)
    assert f.first == 1000, f.first
    assert f.load(rules)
    return f


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


# ---------------------------------------------------------------------------
# Fragments cut by hand, so that tests choose where the pattern is split and
# which pieces overlap.

def transport_bytes(family, src, dst, layer):
    """The bytes of a transport header and payload, checksummed for src and dst."""
    if family == 4:
        return bytes(IP(src=src, dst=dst) / layer)[20:]
    return bytes(IPv6(src=src, dst=dst) / layer)[40:]


def udp_bytes(family, src, dst, sport, dport, payload):
    return transport_bytes(family, src, dst, UDP(sport=sport, dport=dport) / Raw(payload))


def fragments(family, src, dst, data, pieces, ident, proto=17, ttl=64):
    """IP fragments of one datagram whose IP payload is `data`.

    pieces: (start, end) byte ranges of `data`, or (start, end, bytes) to put
    other bytes there (an overlapping copy); starts must be multiples of 8.
    A piece ending at len(data) is the last fragment (no more-fragments flag).
    """
    out = []
    for piece in pieces:
        start, end = piece[0], piece[1]
        chunk = piece[2] if len(piece) > 2 else data[start:end]
        assert start % 8 == 0 and len(chunk) == end - start
        more = end < len(data)
        if family == 4:
            pkt = IP(src=src, dst=dst, id=ident, proto=proto, ttl=ttl, flags="MF" if more else 0,
                     frag=start // 8) / Raw(chunk)
        else:
            pkt = (IPv6(src=src, dst=dst, hlim=ttl) /
                   IPv6ExtHdrFragment(nh=proto, id=ident, offset=start // 8, m=int(more)) / Raw(chunk))
        out.append(bytes(pkt))
    return out


def split_at(data, *cuts):
    """Ranges of `data` cut at the given offsets (each rounded down to 8)."""
    edges = [0] + [c - c % 8 for c in cuts] + [len(data)]
    return [(a, b) for a, b in zip(edges, edges[1:])]


# argv: family mark pause dst hex... ; sends each packet once from a raw
# socket that writes its own IP header, `pause` seconds apart.
RAW_SENDER = r"""
import socket, sys, time
fam = socket.AF_INET6 if sys.argv[1] == "6" else socket.AF_INET
mark, pause, dst = int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
s = socket.socket(fam, socket.SOCK_RAW, socket.IPPROTO_RAW)
if mark:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, mark)
for h in sys.argv[5:]:
    s.sendto(bytes.fromhex(h), (dst, 0))
    time.sleep(pause)
"""


def send_packets(ns, family, dst, packets, mark=0, pause=0.01):
    ns.exec(PYTHON, "-c", RAW_SENDER, str(family), str(mark), str(pause), dst,
            *[bytes(p).hex() for p in packets])


# ---------------------------------------------------------------------------
# TCP over IP fragments (IPv6 or IPv4): a client made of raw sockets that does the
# handshake with a real listening socket, then sends segments cut into
# fragments. The kernel would answer the server's SYN|ACK with a reset (no
# socket owns the client's port): the test drops resets from that port on OUTPUT.

# argv: src dst sport dport ; commands on stdin:
#   CONNECT             -> "CONNECTED" once the handshake is done
#   SEND hex cuts [flags urgptr]
#                       -> sends hex ("-": no data) as the next segment, as IP fragments
#                          cut at the comma-separated offsets of the TCP segment ("-":
#                          whole; "0": one fragment of it all, an atomic one in IPv6),
#                          with the TCP flags (default "PA") and urgent pointer given;
#                          prints "SENT"
#   SENDDISCARD hex     -> (IPv6) sends hex at the next sequence number (which stays
#                          where it is) behind a destination option whose type
#                          says "discard"; prints "SENT"
FRAG_TCP_CLIENT = r"""
import socket, struct, sys, time
from scapy.all import IP, IPv6, IPv6ExtHdrDestOpt, IPv6ExtHdrFragment, HBHOptUnknown, TCP, Raw
src, dst, sport, dport = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
v6 = ":" in dst
family = socket.AF_INET6 if v6 else socket.AF_INET
tx = socket.socket(family, socket.SOCK_RAW, socket.IPPROTO_RAW)
rx = socket.socket(family, socket.SOCK_RAW, socket.IPPROTO_TCP)
rx.settimeout(10)
seq, ack, ident = 1000000, 0, 7000

def send(flags, data=b"", cuts=None, urgptr=0):
    global seq, ident
    net = IPv6(src=src, dst=dst) if v6 else IP(src=src, dst=dst)
    seg = bytes(net / TCP(sport=sport, dport=dport, flags=flags, seq=seq, ack=ack,
                          window=65535, urgptr=urgptr) / Raw(data))[40 if v6 else 20:]
    if not cuts:
        whole = IPv6(src=src, dst=dst, nh=6) if v6 else IP(src=src, dst=dst, proto=6)
        tx.sendto(bytes(whole / Raw(seg)), (dst, 0))
    else:
        ident += 1
        edges = [0] + [c - c % 8 for c in cuts if 0 < c < len(seg)] + [len(seg)]
        for a, b in zip(edges, edges[1:]):
            more = int(b < len(seg))
            if v6:
                frag = IPv6(src=src, dst=dst) / IPv6ExtHdrFragment(
                    nh=6, id=ident, offset=a // 8, m=more) / Raw(seg[a:b])
            else:
                frag = IP(src=src, dst=dst, proto=6, id=ident, frag=a // 8,
                          flags="MF" if more else 0) / Raw(seg[a:b])
            tx.sendto(bytes(frag), (dst, 0))
            time.sleep(0.01)
    seq += len(data) + (1 if "S" in flags else 0)

def send_discarded(data):
    seg = bytes(IPv6(src=src, dst=dst) / TCP(sport=sport, dport=dport, flags="PA", seq=seq,
                                            ack=ack, window=65535) / Raw(data))[40:]
    # Option type 0x5e: its top bits 01 tell a receiver that does not know it to discard the packet.
    opt = IPv6ExtHdrDestOpt(nh=6, options=[HBHOptUnknown(otype=0x5e, optdata=b"\0\0\0\0")])
    tx.sendto(bytes(IPv6(src=src, dst=dst, nh=60) / opt / Raw(seg)), (dst, 0))

for line in sys.stdin:
    cmd = line.split()
    if cmd[0] == "CONNECT":
        send("S")
        while True:
            d = rx.recv(65536)
            if not v6:
                d = d[(d[0] & 0x0f) * 4:]  # an IPv4 raw socket reads the IP header too
            p_sport, p_dport, p_seq = struct.unpack("!HHI", d[:8])
            if p_sport == dport and p_dport == sport and d[13] & 0x12 == 0x12:
                ack = p_seq + 1
                break
        send("A")
        print("CONNECTED", flush=True)
    elif cmd[0] == "SEND":
        cuts = None if cmd[2] == "-" else [int(c) for c in cmd[2].split(",")]
        flags, urgptr = (cmd[3], int(cmd[4])) if len(cmd) > 4 else ("PA", 0)
        send(flags, b"" if cmd[1] == "-" else bytes.fromhex(cmd[1]), cuts, urgptr)
        print("SENT", flush=True)
    elif cmd[0] == "SENDDISCARD":
        send_discarded(bytes.fromhex(cmd[1]))
        print("SENT", flush=True)
"""

# argv: addr port ; accepts connections and prints "ACCEPTED", "RECV hex" per
# read and "EOF" (or "ERR errno") at the end of each.
TCP_SERVER = r"""
import socket, sys
addr, port = sys.argv[1], int(sys.argv[2])
l = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_STREAM)
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind((addr, port))
l.listen(16)
print("READY", flush=True)
while True:
    c, _ = l.accept()
    print("ACCEPTED", flush=True)
    try:
        while True:
            d = c.recv(65536)
            if not d:
                print("EOF", flush=True)
                break
            print("RECV " + d.hex(), flush=True)
    except OSError as e:
        print("ERR", e.errno, flush=True)
    c.close()
"""


class TcpServer:
    def __init__(self, ns, addr, port):
        self.proc = ns.popen(PYTHON, "-c", TCP_SERVER, addr, str(port), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.out = LineReader(self.proc.stdout)
        self.out.wait_for(lambda l: l == "READY")

    def received(self):
        return b"".join(bytes.fromhex(l[5:]) for l in self.out.snapshot() if l.startswith("RECV "))

    def ended(self):
        return any(l == "EOF" or l.startswith("ERR ") for l in self.out.snapshot())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class FragTcpClient:
    def __init__(self, ns, src, dst, sport, dport):
        self.proc = ns.popen(PYTHON, "-c", FRAG_TCP_CLIENT, src, dst, str(sport), str(dport),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = LineReader(self.proc.stdout)
        self.err = LineReader(self.proc.stderr)

    def _cmd(self, line, reply):
        start = len(self.out.snapshot())
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        try:
            self.out.wait_for(lambda l: l == reply, 20, start)
        except AssertionError:
            raise AssertionError(f"client: no {reply} after {line[:40]!r}; stderr "
                                 f"{self.err.snapshot()[-5:]!r}")

    def connect(self):
        self._cmd("CONNECT", "CONNECTED")

    def send(self, data, cuts=None, flags="PA", urgptr=0):
        cut_list = ','.join(map(str, cuts)) if cuts else '-'
        self._cmd(f"SEND {data.hex() or '-'} {cut_list} {flags} {urgptr}", "SENT")

    def send_discarded(self, data):
        """`data` at the next sequence number, behind a "discard" destination option."""
        self._cmd(f"SENDDISCARD {data.hex()}", "SENT")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


# ---------------------------------------------------------------------------
# SYN flood sender: tools/syn_flood.py (shared with bench/syn_flood.py).
SYN_FLOOD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                         "syn_flood.py")

# One source address per range of 64,000 SYN source ports.
FLOOD_NET = "127.0.1.0/24"


def flood_sources(count):
    return [f"127.0.1.{i + 1}" for i in range(max(4, (count + 63999) // 64000))]


class SynFlood:
    """A SYN_FLOOD sender running in a namespace."""

    def __init__(self, ns, dport, count, mark=7, queue=1000):
        self.proc = ns.popen(PYTHON, SYN_FLOOD, str(mark), str(queue), str(dport), str(count),
                             *flood_sources(count), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = LineReader(self.proc.stdout)
        self.err = LineReader(self.proc.stderr)
        self.out.wait_for(lambda l: l == "SENDING", 20)

    def progress(self):
        """SYNs sent so far (in steps of 10,000)."""
        n = 0
        for l in self.out.snapshot()[-3:]:
            if l.startswith("PROGRESS ") or l.startswith("SENT "):
                n = max(n, int(l.split()[1]))
        return n

    def wait_progress(self, n, timeout):
        deadline = time.monotonic() + timeout
        while self.progress() < n:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError(f"flood stalled at {self.progress()} SYNs: "
                                     f"{self.err.snapshot()[-3:]!r}")
            time.sleep(0.05)

    def wait_done(self, timeout):
        """Returns (SYNs sent, packets the queue dropped meanwhile)."""
        line = self.out.wait_prefix("SENT ", timeout=timeout)
        self.proc.wait(10)
        return int(line.split()[1]), int(line.split()[3])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
