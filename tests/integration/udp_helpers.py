# SPDX-License-Identifier: GPL-2.0-or-later
"""UDP traffic helpers for the end-to-end tests.

Senders and receivers are small Python programs run inside the test's network
namespace (the test process itself stays in the root namespace). They only
ever talk to 127.0.0.0/8 and ::1.
"""
import collections
import subprocess
import time

from conftest import LineReader

PYTHON = "/usr/bin/python3"

# Prints READY once bound, then "RECV <hex>" per datagram received.
RECEIVER = r"""
import socket, sys
addr, port = sys.argv[1], int(sys.argv[2])
fam = socket.AF_INET6 if ":" in addr else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
s.bind((addr, port))
print("READY", flush=True)
while True:
    data, _ = s.recvfrom(65535)
    print("RECV " + data.hex(), flush=True)
"""

# argv: dst port src hex... ; sends each payload once, in order, from src
# ("-" for the default source address).
SENDER = r"""
import socket, sys
dst, port, src = sys.argv[1], int(sys.argv[2]), sys.argv[3]
fam = socket.AF_INET6 if ":" in dst else socket.AF_INET
s = socket.socket(fam, socket.SOCK_DGRAM)
if src != "-":
    s.bind((src, 0))
for h in sys.argv[4:]:
    s.sendto(bytes.fromhex(h), (dst, port))
"""

# argv: dst port count hexes srcs... ; sends `count` datagrams (0: until
# killed), datagram n from source n % len(srcs) with payload n % len(hexes)
# (hexes comma-separated).
FLOOD = r"""
import socket, sys
dst, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
payloads = [bytes.fromhex(h) for h in sys.argv[4].split(",")]
socks = []
for src in sys.argv[5:]:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, 0))
    socks.append(s)
print("SENDING", flush=True)
n = 0
while not count or n < count:
    try:
        socks[n % len(socks)].sendto(payloads[n % len(payloads)], (dst, port))
    except OSError:
        pass
    n += 1
print("SENT", n, flush=True)
"""

# argv: family mark count hex... ; sends each raw packet `count` times on a
# header-including raw socket with SO_MARK set, printing "SENT i" or
# "REFUSED i <errno>" for each packet index.
RAW_SENDER = r"""
import socket, sys
fam = socket.AF_INET6 if sys.argv[1] == "6" else socket.AF_INET
mark, count = int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(fam, socket.SOCK_RAW, socket.IPPROTO_RAW)
s.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, mark)
dst = ("::1", 0) if fam == socket.AF_INET6 else ("127.0.0.1", 0)
for i, h in enumerate(sys.argv[4:]):
    pkt = bytes.fromhex(h)
    try:
        for _ in range(count):
            s.sendto(pkt, dst)
        print("SENT", i, flush=True)
    except OSError as e:
        print("REFUSED", i, e.errno, flush=True)
"""


# argv: dst port segment hex ; sends hex in one send with UDP_SEGMENT (a
# QUIC server's way): one aggregate, which the kernel cuts into datagrams of
# `segment` bytes (before queueing, unless the queue takes it whole).
SEGMENT_SENDER = r"""
import socket, sys
dst, port, segment, data = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), bytes.fromhex(sys.argv[4])
s = socket.socket(socket.AF_INET6 if ":" in dst else socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_UDP, 103, segment)  # UDP_SEGMENT
s.sendto(data, (dst, port))
"""


def segmented_datagrams(pattern, size=1200):
    """The datagrams of one UDP_SEGMENT send: `pattern` split across the
    second and third (neither holds it whole), whole inside the fourth, and a
    shorter last one. Returns them and the index of the one that matches."""
    half = len(pattern) // 2
    return [b"a" * size,
            b"b" * (size - half) + pattern[:half],
            pattern[half:] + b"c" * (size - len(pattern) + half),
            b"d" * 600 + pattern + b"e" * (size - 600 - len(pattern)),
            b"f" * 300], 3


def send_segmented(ns, dst, port, datagrams):
    """Sends the datagrams (all but the last of one size) as one aggregate."""
    ns.exec(PYTHON, "-c", SEGMENT_SENDER, dst, str(port), str(len(datagrams[0])),
            b"".join(datagrams).hex())


def queue_v4(ns, port, queues="1000"):
    """Queues UDP datagrams to 127.0.0.1:port into one queue or a balanced range."""
    target = ["--queue-balance", queues] if ":" in queues else ["--queue-num", queues]
    ns.iptables("-A", "INPUT", "-p", "udp", "--dport", str(port), "-j", "NFQUEUE", *target)


def queue_v6(ns, port, queue="1000"):
    ns.iptables("-A", "INPUT", "-p", "udp", "--dport", str(port), "-j", "NFQUEUE",
                "--queue-num", queue, v6=True)


class Receiver:
    """A UDP server socket bound inside the namespace."""

    def __init__(self, ns, addr, port):
        self.addr = addr
        self.proc = ns.popen(PYTHON, "-c", RECEIVER, addr, str(port), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        self.out = LineReader(self.proc.stdout)
        self.out.wait_for(lambda l: l == "READY")

    def received(self):
        return [bytes.fromhex(l[5:]) for l in self.out.snapshot() if l.startswith("RECV ")]

    def wait_payload(self, payload, timeout=10.0):
        self.out.wait_for(lambda l: l == "RECV " + payload.hex(), timeout)

    def wait_count(self, count, timeout=10.0):
        """Waits until `count` datagrams have been received in all; returns them."""
        deadline = time.monotonic() + timeout
        while len(self.received()) < count and time.monotonic() < deadline:
            time.sleep(0.005)
        return self.received()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def send(ns, dst, port, payloads, src="-"):
    ns.exec(PYTHON, "-c", SENDER, dst, str(port), src, *[p.hex() for p in payloads])


def start_flood(ns, dst, port, payloads, sources, count=0):
    proc = ns.popen(PYTHON, "-c", FLOOD, dst, str(port), str(count),
                    ",".join(p.hex() for p in payloads), *sources,
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    reader = LineReader(proc.stdout)
    reader.wait_for(lambda l: l == "SENDING")
    return proc, reader


def send_raw(ns, family, packets, mark=7, count=1):
    """Sends raw packets (bytes) with SO_MARK; returns the indexes the kernel accepted."""
    res = ns.exec(PYTHON, "-c", RAW_SENDER, str(family), str(mark), str(count),
                  *[bytes(p).hex() for p in packets])
    return [int(l.split()[1]) for l in res.stdout.splitlines() if l.startswith("SENT ")]


QueueStats = collections.namedtuple("QueueStats", "portid waiting dropped user_dropped id_sequence")


def queue_stats(ns):
    """The namespace's queue instances and their kernel counters, by queue number."""
    text = ns.exec("cat", "/proc/net/netfilter/nfnetlink_queue").stdout
    stats = {}
    for line in text.splitlines():
        f = [int(x) for x in line.split()]
        stats[f[0]] = QueueStats(f[1], f[2], f[5], f[6], f[7])
    return stats


def wait_queues_idle(ns, timeout=10.0):
    """Waits until no queued packet is waiting for its verdict; returns the stats."""
    deadline = time.monotonic() + timeout
    while True:
        stats = queue_stats(ns)
        if all(s.waiting == 0 for s in stats.values()) or time.monotonic() > deadline:
            return stats
        time.sleep(0.02)


def expect_pass_and_block(f, ns, rx, dst, port, blocked, passed, src="-"):
    """Sends `blocked` then `passed` datagrams on one flow; the passed ones must
    arrive intact, the blocked ones must not, each with exactly one BLOCKED line.

    `blocked` is a list of (payload, token). A single queue keeps the flow's
    order, so a blocked datagram that slipped through arrives before the last
    passed one and shows up in the comparison.
    """
    out_start = len(f.out.snapshot())
    before = len(rx.received())
    send(ns, dst, port, [p for p, _ in blocked] + list(passed), src)
    got = rx.wait_count(before + len(passed))[before:]
    assert got == list(passed)
    want = sorted("BLOCKED " + t for _, t in blocked)
    assert sorted(wait_blocked_lines(f, out_start, len(want))) == want


def blocked_lines(f, start=0):
    return [l for l in f.out.snapshot()[start:] if l.startswith("BLOCKED ")]


def wait_blocked_lines(f, start, count, timeout=5.0):
    """The BLOCKED lines from `start` on, once there are `count` of them (or the
    time is up). A worker writes each line before its verdict, so the lines are
    on their way when the traffic shows the verdicts; the reader thread may lag."""
    deadline = time.monotonic() + timeout
    while len(blocked_lines(f, start)) < count and time.monotonic() < deadline:
        time.sleep(0.01)
    return blocked_lines(f, start)
