# SPDX-License-Identifier: GPL-2.0-or-later
"""TCP traffic helpers for the end-to-end tests.

One small Python program (PEERS) runs inside the test's network namespace and
holds both ends of any number of TCP connections on 127.0.0.0/8 or ::1. The
test drives it with command lines on its standard input and follows what each
socket receives through the lines it prints.
"""
import socket
import subprocess
import time

from conftest import LineReader

PYTHON = "/usr/bin/python3"

# Commands (one per line; <side> is "<cid>c" for the client end of connection
# <cid>, "<cid>s" for its server end):
#   LISTEN addr port            -> "LISTENING addr port"
#   CONNECT cid addr port src nodelay
#                               -> "CONNECTED cid <client port>" once both ends exist
#   SEND side hex               -> "SENT side"
#   CLOSE side                  -> "CLOSED side"  (orderly close: FIN)
#   RESET side                  -> "CLOSED side"  (SO_LINGER 0: RST)
# Events: "RECV side hex", "EOF side", "ERR side errno".
PEERS = r"""
import socket, struct, sys, threading
lock = threading.Lock()
listeners, socks, pending, threads = {}, {}, {}, {}

def say(*words):
    with lock:
        print(*words, flush=True)

def reader(side, s):
    try:
        while True:
            data = s.recv(65536)
            if not data:
                say("EOF", side)
                return
            say("RECV", side, data.hex())
    except OSError as e:
        say("ERR", side, e.errno)

def family(addr):
    return socket.AF_INET6 if ":" in addr else socket.AF_INET

def start(side, s):
    socks[side] = s
    threads[side] = threading.Thread(target=reader, args=(side, s), daemon=True)
    threads[side].start()

for line in sys.stdin:
    cmd = line.split()
    if not cmd:
        continue
    if cmd[0] == "LISTEN":
        addr, port = cmd[1], int(cmd[2])
        l = socket.socket(family(addr), socket.SOCK_STREAM)
        l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        l.bind((addr, port))
        l.listen(1024)
        listeners[(addr, port)] = l
        say("LISTENING", addr, port)
    elif cmd[0] == "CONNECT":
        cid, addr, port, src, nodelay = cmd[1], cmd[2], int(cmd[3]), cmd[4], cmd[5] == "1"
        c = socket.socket(family(addr), socket.SOCK_STREAM)
        if nodelay:
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if src != "-":
            c.bind((src, 0))
        c.connect((addr, port))
        local = c.getsockname()[:2]
        l = listeners[(addr, port)]
        while local not in pending:
            s, peer = l.accept()
            pending[peer[:2]] = s
        s = pending.pop(local)
        if nodelay:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        start(cid + "c", c)
        start(cid + "s", s)
        say("CONNECTED", cid, local[1])
    elif cmd[0] == "SEND":
        try:
            socks[cmd[1]].sendall(bytes.fromhex(cmd[2]))
        except OSError as e:
            say("ERR", cmd[1], e.errno)
        say("SENT", cmd[1])
    elif cmd[0] in ("CLOSE", "RESET"):
        s = socks[cmd[1]]
        if cmd[0] == "RESET":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            # The socket goes (and its RST with it) only when no thread is in
            # recv on it: wake the reader without a sound on the wire first.
            s.shutdown(socket.SHUT_RD)
            threads[cmd[1]].join()
        else:
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        s.close()
        say("CLOSED", cmd[1])
"""


class Peers:
    """Both ends of many TCP connections, held by one process in the namespace."""

    def __init__(self, ns):
        self.proc = ns.popen(PYTHON, "-c", PEERS, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.out = LineReader(self.proc.stdout)
        self.err = LineReader(self.proc.stderr)
        self._next = 0

    def _cmd(self, *words, reply):
        start = len(self.out.snapshot())
        self.proc.stdin.write((" ".join(str(w) for w in words) + "\n").encode())
        self.proc.stdin.flush()
        try:
            return self.out.wait_for(reply, 10, start)
        except AssertionError:
            raise AssertionError(f"peers: no reply to {words!r}; stderr {self.err.snapshot()!r}")

    def listen(self, addr, port):
        self._cmd("LISTEN", addr, port, reply=lambda l: l == f"LISTENING {addr} {port}")

    def connect(self, addr, port, src=None, nodelay=False):
        cid = str(self._next)
        self._next += 1
        line = self._cmd("CONNECT", cid, addr, port, src or "-", int(nodelay),
                         reply=lambda l: l.startswith(f"CONNECTED {cid} "))
        return Conn(self, cid, int(line.split()[2]), src or addr, addr, port)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class Conn:
    """One connection of a Peers process; sides are "c" (client) and "s" (server)."""

    def __init__(self, peers, cid, cport, client_addr, server_addr, sport):
        self.peers, self.cid, self.cport = peers, cid, cport
        self.id = f"{client_addr}:{cport} - {server_addr}:{sport}"

    def _side(self, side):
        return self.cid + side

    def send(self, side, data):
        s = self._side(side)
        self.peers._cmd("SEND", s, data.hex(), reply=lambda l: l == f"SENT {s}")

    def close(self, side):
        s = self._side(side)
        self.peers._cmd("CLOSE", s, reply=lambda l: l == f"CLOSED {s}")

    def reset(self, side):
        s = self._side(side)
        self.peers._cmd("RESET", s, reply=lambda l: l == f"CLOSED {s}")

    def received(self, side):
        """All bytes `side` has received so far."""
        prefix = f"RECV {self._side(side)} "
        return b"".join(bytes.fromhex(l[len(prefix):]) for l in self.peers.out.snapshot()
                        if l.startswith(prefix))

    def ended(self, side):
        """True once `side` has seen the end of the stream (FIN or reset)."""
        s = self._side(side)
        return any(l in (f"EOF {s}",) or l.startswith(f"ERR {s} ") for l in self.peers.out.snapshot())

    def wait_received(self, side, data, timeout=10.0):
        """Waits until `side` has received exactly `data` in all."""
        deadline = time.monotonic() + timeout
        while self.received(side) != data:
            got = self.received(side)
            if time.monotonic() > deadline or not data.startswith(got):
                raise AssertionError(f"{self.id} side {side}: got {got!r}, want {data!r}")
            time.sleep(0.01)

    def wait_ended(self, side, timeout=10.0):
        deadline = time.monotonic() + timeout
        while not self.ended(side):
            if time.monotonic() > deadline:
                raise AssertionError(f"{self.id} side {side}: connection did not end")
            time.sleep(0.01)


def queue_tcp(ns, port, queues="1000", v6=False):
    """Queues both directions of TCP port `port` on INPUT into one queue or a balanced range."""
    target = ["--queue-balance", queues] if ":" in queues else ["--queue-num", queues]
    for match in ("--dport", "--sport"):
        ns.iptables("-A", "INPUT", "-p", "tcp", match, str(port), "-j", "NFQUEUE", *target, v6=v6)


def queue_tcp_both(ns, port, queues="1000"):
    queue_tcp(ns, port, queues)
    queue_tcp(ns, port, queues, v6=True)


def queue_stats(ns):
    """Packets each queue has handed out so far (its id sequence), by queue number."""
    text = ns.exec("cat", "/proc/net/netfilter/nfnetlink_queue").stdout
    return {int(f[0]): int(f[7]) for f in (l.split() for l in text.splitlines())}


def lines_with(f, prefix, start=0):
    return [l for l in f.out.snapshot()[start:] if l.startswith(prefix)]


def settle(f, seconds=0.3):
    """Gives the filter's output a moment to arrive; used before counting lines
    that must not appear."""
    time.sleep(seconds)


# argv: mark hex... ; sends each IPv4 packet on a header-including raw socket
# with SO_MARK, pausing `pause` seconds between them.
RAW_SENDER = r"""
import socket, sys, time
mark, pause = int(sys.argv[1]), float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
s.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, mark)
for h in sys.argv[3:]:
    s.sendto(bytes.fromhex(h), ("127.0.0.1", 0))
    time.sleep(pause)
"""


def send_raw(ns, packets, mark=7, pause=0.05):
    ns.exec(PYTHON, "-c", RAW_SENDER, str(mark), str(pause), *[bytes(p).hex() for p in packets])
