# SPDX-License-Identifier: GPL-2.0-or-later
"""Peers for the evasion tests: real sockets on either side of a router, and a
client that crafts its own segments.

- Endpoint runs ENDPOINT in one namespace and holds real sockets there: a
  listener that accepts every connection (optionally with TCP Fast Open, and
  with a large receive buffer) and clients (optionally opening with data on
  the SYN). Every accepted or connected socket has a name; what it reads with
  recv is reported line by line, so the tests see exactly what the receiving
  application reads after the kernel's reassembly and urgent handling.
- RawClient runs CRAFTER in the client namespace: it sends IPv4 segments
  built by the test on a raw socket and reports every segment the server
  sends to its port (an AF_PACKET socket on the client's veth). Its kernel
  drops what arrives for that port, so no socket there answers the server.
"""
import subprocess
import time

from conftest import LineReader

PYTHON = "/usr/bin/python3"
WAIT = 20.0  # seconds: generous, the machine is shared

# Commands, one per line:
#   LISTEN addr port tfo rcvbuf hold    -> "LISTENING"; every accepted socket is
#                                          announced "ACCEPTED name peer_port"
#                                          (names a1, a2, ... in accept order);
#                                          with hold 1 it is not read until READ
#   READ name                           -> "READING name": starts reading a held socket
#   CONNECT name addr port src_port hex -> "CONNECTED name local_port"; with hex
#                                          other than "-", the data goes on the
#                                          SYN (sendto with MSG_FASTOPEN)
#   SEND name hex                       -> "SENT name"
#   RESET name                          -> "CLOSED name" (SO_LINGER 0: RST)
#   CLOSE name                          -> "SHUT name": a FIN (shutdown SHUT_WR); the
#                                          socket is closed once both ends sent theirs
# Events: "RECV name hex", "EOF name", "ERR name errno".
ENDPOINT = r"""
import socket, struct, sys, threading
MSG_FASTOPEN = 0x20000000
SO_RCVBUFFORCE = 33
lock = threading.Lock()
socks, threads, held = {}, {}, {}
closing, at_eof = set(), set()

def say(*words):
    with lock:
        print(*words, flush=True)

def reader(name, s):
    if name in held:
        held[name].wait()
    try:
        while True:
            data = s.recv(1 << 20)
            if not data:
                say("EOF", name)
                with lock:
                    at_eof.add(name)
                    if name in closing:
                        s.close()
                return
            say("RECV", name, data.hex())
    except OSError as e:
        say("ERR", name, e.errno)

def start(name, s):
    socks[name] = s
    threads[name] = threading.Thread(target=reader, args=(name, s), daemon=True)
    threads[name].start()

def acceptor(l, hold):
    n = 0
    while True:
        s, peer = l.accept()
        n += 1
        if hold:
            held[f"a{n}"] = threading.Event()
        start(f"a{n}", s)
        say("ACCEPTED", f"a{n}", peer[1])

for line in sys.stdin:
    cmd = line.split()
    if not cmd:
        continue
    if cmd[0] == "LISTEN":
        l = socket.socket(socket.AF_INET6 if ":" in cmd[1] else socket.AF_INET, socket.SOCK_STREAM)
        l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if cmd[3] == "1":
            l.setsockopt(socket.IPPROTO_TCP, socket.TCP_FASTOPEN, 16)
        if cmd[4] != "0":
            l.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, int(cmd[4]))
        l.bind((cmd[1], int(cmd[2])))
        l.listen(64)
        threading.Thread(target=acceptor, args=(l, cmd[5] == "1"), daemon=True).start()
        say("LISTENING")
    elif cmd[0] == "READ":
        held[cmd[1]].set()
        say("READING", cmd[1])
    elif cmd[0] == "CONNECT":
        name, addr, port, src, data = cmd[1], cmd[2], int(cmd[3]), int(cmd[4]), cmd[5]
        v6 = ":" in addr
        c = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if src:
            c.bind(("::" if v6 else "0.0.0.0", src))
        if data != "-":
            c.sendto(bytes.fromhex(data), MSG_FASTOPEN, (addr, port))
        else:
            c.connect((addr, port))
        start(name, c)
        say("CONNECTED", name, c.getsockname()[1])
    elif cmd[0] == "SEND":
        try:
            socks[cmd[1]].sendall(bytes.fromhex(cmd[2]))
        except OSError as e:
            say("ERR", cmd[1], e.errno)
        say("SENT", cmd[1])
    elif cmd[0] == "RESET":
        s = socks[cmd[1]]
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.shutdown(socket.SHUT_RD)
        threads[cmd[1]].join()
        s.close()
        say("CLOSED", cmd[1])
    elif cmd[0] == "CLOSE":
        s = socks[cmd[1]]
        s.shutdown(socket.SHUT_WR)
        with lock:
            closing.add(cmd[1])
            if cmd[1] in at_eof:
                s.close()
        say("SHUT", cmd[1])
"""


def wait_until(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(0.02)


class Endpoint:
    """Real sockets in one namespace (see ENDPOINT)."""

    def __init__(self, ns):
        self.proc = ns.popen(PYTHON, "-c", ENDPOINT, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.out = LineReader(self.proc.stdout)
        self.err = LineReader(self.proc.stderr)

    def _cmd(self, *words, reply):
        start = len(self.out.snapshot())
        self.proc.stdin.write((" ".join(str(w) for w in words) + "\n").encode())
        self.proc.stdin.flush()
        try:
            return self.out.wait_for(reply, WAIT, start)
        except AssertionError:
            raise AssertionError(f"endpoint: no reply to {words!r}; stderr {self.err.snapshot()!r}")

    def listen(self, addr, port, tfo=False, rcvbuf=0, hold=False):
        """`hold`: accepted sockets are not read until `read`."""
        self._cmd("LISTEN", addr, port, int(tfo), rcvbuf, int(hold), reply=lambda l: l == "LISTENING")

    def read(self, name):
        self._cmd("READ", name, reply=lambda l: l == f"READING {name}")

    def connect(self, name, addr, port, src_port=0, syn_data=None):
        line = self._cmd("CONNECT", name, addr, port, src_port, syn_data.hex() if syn_data else "-",
                         reply=lambda l: l.startswith(f"CONNECTED {name} "))
        return int(line.split()[2])

    def send(self, name, data):
        self._cmd("SEND", name, data.hex(), reply=lambda l: l == f"SENT {name}")

    def reset(self, name):
        self._cmd("RESET", name, reply=lambda l: l == f"CLOSED {name}")

    def close(self, name):
        """Sends a FIN; the socket closes once the peer's FIN came too."""
        self._cmd("CLOSE", name, reply=lambda l: l == f"SHUT {name}")

    def accepted(self, peer_port, nth=1, timeout=WAIT):
        """The name of the nth socket accepted from `peer_port`."""
        want = lambda l: l.startswith("ACCEPTED ") and l.split()[2] == str(peer_port)
        deadline = time.monotonic() + timeout
        while True:
            found = [l.split()[1] for l in self.out.snapshot() if want(l)]
            if len(found) >= nth:
                return found[nth - 1]
            if time.monotonic() > deadline:
                raise AssertionError(f"no connection {nth} from port {peer_port}: {self.out.snapshot()[-20:]!r}")
            time.sleep(0.02)

    def received(self, name):
        prefix = f"RECV {name} "
        return b"".join(bytes.fromhex(l[len(prefix):]) for l in self.out.snapshot() if l.startswith(prefix))

    def ended(self, name):
        return any(l == f"EOF {name}" or l.startswith(f"ERR {name} ") for l in self.out.snapshot())

    def error(self, name):
        for l in self.out.snapshot():
            if l.startswith(f"ERR {name} "):
                return int(l.split()[2])
        return None

    def wait_received(self, name, data, timeout=WAIT):
        wait_until(lambda: self.received(name).startswith(data), f"{name} to read {data[:40]!r}", timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


# argv: iface client_port server_port [6]. Commands on stdin, one hex IPv4 (or,
# with 6, IPv6) packet a line, sent on a header-including raw socket ("SENT n" after each line of
# packets separated by commas). Segments from server_port to client_port seen
# on iface: "SEG flags seq ack len window wscale" (wscale -1 unless a SYN has it).
CRAFTER = r"""
import socket, struct, sys, threading
iface, cport, sport = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
v6 = len(sys.argv) > 4 and sys.argv[4] == "6"
lock = threading.Lock()

def say(*words):
    with lock:
        print(*words, flush=True)

def sniff():
    p = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd if v6 else 0x0800))
    p.bind((iface, 0))
    while True:
        frame, addr = p.recvfrom(1 << 17)
        if addr[2] == socket.PACKET_OUTGOING:
            continue
        ip = frame[14:]
        if v6:
            if len(ip) < 40 or ip[6] != 6:
                continue
            tcp = ip[40:40 + struct.unpack("!H", ip[4:6])[0]]
        else:
            if len(ip) < 20 or ip[9] != 6:
                continue
            ihl = (ip[0] & 15) * 4
            total = struct.unpack("!H", ip[2:4])[0]
            tcp = ip[ihl:total]
        src, dst, seq, ack, off, flags, win = struct.unpack("!HHIIBBH", tcp[:16])
        if src != sport or dst != cport:
            continue
        hlen = (off >> 4) * 4
        wscale, i = -1, 20
        while flags & 2 and i < hlen:  # a SYN's options: find the window scale
            kind = tcp[i]
            if kind == 0:
                break
            if kind == 1:
                i += 1
                continue
            if kind == 3:
                wscale = tcp[i + 2]
            i += max(tcp[i + 1], 2)
        say("SEG", flags, seq, ack, len(tcp) - hlen, win, wscale)

threading.Thread(target=sniff, daemon=True).start()
raw = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
say("READY")
n = 0
for line in sys.stdin:
    for h in line.split(","):
        h = h.strip()
        if h:
            pkt = bytes.fromhex(h)
            dst = socket.inet_ntop(socket.AF_INET6, pkt[24:40]) if v6 else socket.inet_ntoa(pkt[16:20])
            raw.sendto(pkt, (dst, 0))
            n += 1
    say("SENT", n)
"""

FIN, SYN, RST, PSH, ACK, URG = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20


class RawClient:
    """A client whose every segment the test crafts (see CRAFTER), on one port."""

    def __init__(self, ns, iface, src, dst, cport, sport):
        self.ns, self.src, self.dst, self.cport, self.sport = ns, src, dst, cport, sport
        self.v6 = ":" in src
        ns.iptables("-A", "INPUT", "-p", "tcp", "--dport", str(cport), "-j", "DROP", v6=self.v6)
        self.proc = ns.popen(PYTHON, "-c", CRAFTER, iface, str(cport), str(sport), "6" if self.v6 else "4",
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = LineReader(self.proc.stdout)
        self.err = LineReader(self.proc.stderr)
        self.out.wait_for(lambda l: l == "READY", WAIT)
        self._sent = 0
        self.isn = self.server_isn = None

    def segment(self, flags, seq, ack=0, data=b"", urgptr=0, mss=None, ts=None, ttl=None, md5=False,
                dest_option=None):
        """`ts`: (TSval, TSecr) of a timestamp option; `ttl`: the TTL or hop
        limit; `md5`: a TCP MD5 signature option (RFC 2385) of zeros;
        `dest_option`: the type of an IPv6 destination option placed before
        the TCP header."""
        from scapy.all import IP, IPv6, IPv6ExtHdrDestOpt, HBHOptUnknown, TCP, Raw
        opts = [("MSS", mss), ("SAckOK", b""), ("WScale", 7)] if mss else []
        if ts is not None:
            opts.append(("Timestamp", ts))
        if md5:
            opts.append((19, b"\0" * 16))
        ttl_field = {} if ttl is None else ({"hlim": ttl} if self.v6 else {"ttl": ttl})
        ip = (IPv6 if self.v6 else IP)(src=self.src, dst=self.dst, **ttl_field)
        if dest_option is not None:
            ip = ip / IPv6ExtHdrDestOpt(options=[HBHOptUnknown(otype=dest_option, optdata=b"\0\0\0\0")])
        pkt = ip / TCP(sport=self.cport, dport=self.sport, flags=flags,
                       seq=seq % 2**32, ack=ack % 2**32, window=65535,
                       urgptr=urgptr, options=opts)
        if data:
            pkt = pkt / Raw(data)
        return bytes(pkt)

    def send(self, *packets):
        """Sends the packets in order; returns once they are on the wire."""
        self._sent += len(packets)
        want = f"SENT {self._sent}"
        # Lines of a few hundred packets keep the pipe busy but short.
        for i in range(0, len(packets), 200):
            self.proc.stdin.write((",".join(p.hex() for p in packets[i:i + 200]) + "\n").encode())
        self.proc.stdin.flush()
        self.out.wait_for(lambda l: l == want, WAIT * 3)

    def segments(self):
        """(flags, seq, ack, length) of every segment the server sent so far."""
        return [tuple(int(w) for w in l.split()[1:5]) for l in self.out.snapshot() if l.startswith("SEG ")]

    def wait_segment(self, predicate, what, start=0):
        wait_until(lambda: any(predicate(*s) for s in self.segments()[start:]), what)
        return next(s for s in self.segments()[start:] if predicate(*s))

    def window_end(self):
        """The data offset just past what the server's last segment lets us send."""
        for l in reversed(self.out.snapshot()):
            if l.startswith("SEG "):
                flags, _, ack, _, win, _ = (int(w) for w in l.split()[1:])
                if flags & ACK and not flags & SYN:
                    return (ack + (win << self.wscale) - self.seq(0)) % 2**32
        return 65535

    def handshake(self, isn, mss=1460, ts=None):
        """SYN (MSS, SACK, window scale; with `ts`, a timestamp option), the
        server's SYN-ACK, ACK; afterwards data offset 0 is isn + 1."""
        start = len(self.segments())
        self.send(self.segment(SYN, isn, mss=mss, ts=ts))
        _, sisn, _, _ = self.wait_segment(lambda f, s, a, n: f & (SYN | ACK) == SYN | ACK and a == (isn + 1) % 2**32,
                                          "the server's SYN-ACK", start)
        line = next(l for l in self.out.snapshot() if l.startswith("SEG ") and int(l.split()[2]) == sisn)
        self.wscale = max(int(line.split()[6]), 0)
        self.isn, self.server_isn = isn, sisn
        self.send(self.ack_segment())

    def seq(self, offset):
        return self.isn + 1 + offset

    def ack_segment(self, flags=ACK, ts=None):
        return self.segment(flags, self.seq(0), self.server_isn + 1, ts=ts)

    def data(self, offset, payload, flags=PSH | ACK, urgptr=0, ts=None):
        return self.segment(flags, self.seq(offset), self.server_isn + 1, payload, urgptr, ts=ts)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
