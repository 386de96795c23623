# SPDX-License-Identifier: GPL-2.0-or-later
"""nfqctl with several queues: connections between one client and one server
are shared out over every queue, each connection's packets (both directions)
and each datagram (reassembled by the kernel from its fragments) on one queue,
on the router and on the server's own host, IPv4 and IPv6. A stand-in filter
(queue_observer.py) records which queue saw which packet; the real filter
then shows that patterns split across segments are still cut, and that the
cuts reach the receiver."""
import collections
import os
import subprocess
import textwrap

import pytest

from conftest import NFQFILTER, LineReader
from test_nfqctl import Ctl
from topologies import PYTHON, Router, Router6, ServerHost, ServerHost6
from udp_helpers import queue_stats

OBSERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "queue_observer.py")
TCP_PORT, UDP_PORT = 8080, 5000
CONNECTIONS, FLOWS, FRAGMENTED = 40, 40, 8
TOPOLOGIES = {"router": Router, "router6": Router6, "server-host": ServerHost, "server-host6": ServerHost6}

# Echoes every TCP connection's bytes and every UDP datagram back.
ECHO_SERVER = textwrap.dedent("""\
    import socket, sys, threading
    host, tcp_port, udp_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    def serve(c):
        with c:
            while data := c.recv(65536):
                c.sendall(data)
    def udp():
        u = socket.socket(family, socket.SOCK_DGRAM)
        u.bind((host, udp_port))
        while True:
            data, peer = u.recvfrom(65536)
            u.sendto(data, peer)
    t = socket.socket(family, socket.SOCK_STREAM)
    t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    t.bind((host, tcp_port))
    t.listen(128)
    threading.Thread(target=udp, daemon=True).start()
    print("READY", flush=True)
    while True:
        threading.Thread(target=serve, args=(t.accept()[0],), daemon=True).start()
    """)

# CONNECTIONS TCP connections, FLOWS UDP flows and FRAGMENTED datagrams of
# 3,000 bytes (fragmented by the sender at MTU 1500), each echoed; prints the
# client ports of each kind and "OK" when every echo came back whole.
CLIENT = textwrap.dedent("""\
    import socket, sys
    host, tcp_port, udp_port, n_tcp, n_udp, n_frag = sys.argv[1], *map(int, sys.argv[2:])
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    ports = {"tcp": [], "udp": [], "frag": []}
    for i in range(n_tcp):
        with socket.create_connection((host, tcp_port), timeout=10) as c:
            data = b"hello %d " % i * 200
            c.sendall(data)
            got = b""
            while len(got) < len(data):
                got += c.recv(65536)
            assert got == data
            ports["tcp"].append(c.getsockname()[1])
    for kind, n, size in (("udp", n_udp, 100), ("frag", n_frag, 3000)):
        for i in range(n):
            with socket.socket(family, socket.SOCK_DGRAM) as u:
                u.settimeout(3)
                data = bytes([65 + i % 26]) * size
                for attempt in range(5):
                    u.sendto(data, (host, udp_port))
                    try:
                        if u.recv(65536) == data:
                            break
                    except socket.timeout:
                        pass
                else:
                    sys.exit(f"no echo for {kind} {i}")
                ports[kind].append(u.getsockname()[1])
    for kind, p in ports.items():
        print(kind, *p)
    print("OK", flush=True)
    """)


@pytest.fixture(params=sorted(TOPOLOGIES))
def topo(request):
    t = TOPOLOGIES[request.param]()
    t.name = request.param
    yield t
    t.close()


def nfqctl_args(topo, *more):
    return [*(["--router"] if topo.name.startswith("router") else []), "--tcp", str(TCP_PORT), *more]


def echo_server(topo):
    proc = topo.server.popen(PYTHON, "-c", ECHO_SERVER, topo.SERVER, str(TCP_PORT), str(UDP_PORT),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    LineReader(proc.stdout).wait_prefix("READY")
    return proc


def test_every_connection_and_datagram_stays_on_one_queue_and_all_queues_share_them(topo, tmp_path):
    log = tmp_path / "observed"
    os.environ["OBSERVE_LOG"] = str(log)
    rules = tmp_path / "r.rules"
    rules.write_text("client /attack/\nserver /secret/\n")
    server = echo_server(topo)
    c = Ctl(topo.queue_ns, rules, *nfqctl_args(topo, "--udp", str(UDP_PORT), "--threads", "4",
                                               "--udp-threads", "2"), filter_path=OBSERVER)
    try:
        c.wait_started()
        assert " through queues 1000-1005 (UDP on 1004-1005)" in c.out.snapshot()[-1]
        out = topo.client.exec(PYTHON, "-c", CLIENT, topo.SERVER, str(TCP_PORT), str(UDP_PORT),
                               str(CONNECTIONS), str(FLOWS), str(FRAGMENTED), timeout=120).stdout.split("\n")
        assert "OK" in out, out
        client_ports = {line.split()[0]: [int(p) for p in line.split()[1:]] for line in out if line[:3] in
                        ("tcp", "udp", "fra")}
        assert c.stop() == 0
    finally:
        c.kill()
        server.kill()
        server.wait()
        del os.environ["OBSERVE_LOG"]

    # flow (protocol, client port) -> direction -> queues that saw it
    seen = collections.defaultdict(lambda: collections.defaultdict(set))
    lengths = collections.defaultdict(set)
    for line in log.read_text().splitlines():
        queue, _, proto, src, sport, dst, dport, fragment, length = line.split()
        assert fragment == "0", f"a fragment reached a queue unassembled: {line}"
        if proto not in ("tcp", "udp"):
            continue
        to_server = int(dport) in (TCP_PORT, UDP_PORT)
        client_port = int(sport) if to_server else int(dport)
        seen[(proto, client_port)]["to server" if to_server else "to client"].add(int(queue))
        lengths[(proto, client_port)].add(int(length))

    def queues_of(proto, ports, block):
        used = collections.Counter()
        for port in ports:
            by_direction = seen[(proto, port)]
            assert set(by_direction) == {"to server", "to client"}, (proto, port, dict(by_direction))
            queues = set().union(*by_direction.values())
            assert len(queues) == 1 and queues <= block, (proto, port, dict(by_direction))
            used[queues.pop()] += 1
        return used

    tcp = queues_of("tcp", client_ports["tcp"], set(range(1000, 1004)))
    udp = queues_of("udp", client_ports["udp"] + client_ports["frag"], set(range(1004, 1006)))
    # In turn: every queue of a block takes its share of the new connections.
    assert len(tcp) == 4 and min(tcp.values()) >= CONNECTIONS // 8, tcp
    assert len(udp) == 2 and min(udp.values()) >= (FLOWS + FRAGMENTED) // 4, udp
    # The fragmented datagrams reached their queue whole, both ways.
    header = 40 if topo.name.endswith("6") else 20
    for port in client_ports["frag"]:
        assert max(lengths[("udp", port)]) == 3000 + 8 + header, (port, lengths[("udp", port)])


def test_patterns_split_across_segments_are_cut_with_several_queues(topo, tmp_path):
    """Eight connections over four queues: a client pattern split across two
    segments of each of four connections, a server pattern so in the replies
    of the other four; every one is cut, the receiver never gets the pattern
    whole, and more than one queue carried them."""
    rules = tmp_path / "r.rules"
    rules.write_text("client /attack/\nserver /secret-[0-9]{4}/\n")
    server = echo_server(topo)
    c = Ctl(topo.queue_ns, rules, *nfqctl_args(topo, "--threads", "4"), filter_path=NFQFILTER)
    script = textwrap.dedent("""\
        import socket, sys, time
        host, port = sys.argv[1], int(sys.argv[2])
        for i in range(8):
            with socket.create_connection((host, port), timeout=10) as s:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                first, second = (b"an att", b"ack!") if i % 2 == 0 else (b"secret-12", b"34")
                got = b""
                try:
                    s.sendall(first)
                    while len(got) < len(first):
                        data = s.recv(100)
                        if not data:
                            break
                        got += data
                    time.sleep(0.05)
                    s.sendall(second)
                    while data := s.recv(100):
                        got += data
                except OSError:
                    pass
                print(i, repr(got), flush=True)
        """)
    try:
        c.wait_started()
        before = queue_stats(topo.queue_ns)
        out = topo.client.exec(PYTHON, "-c", script, topo.SERVER, str(TCP_PORT), timeout=120).stdout
        lines = out.splitlines()
        assert len(lines) == 8, out
        for line in lines:
            # The echo of the first part came back; nothing after the pattern's last part.
            assert "attack" not in line and "secret-1234" not in line, out
        c.wait_out(lambda l: sum(" connection cut" in x for x in c.out.snapshot()) >= 8, 20)
        cuts = [l for l in c.out.snapshot() if " connection cut" in l]
        assert sum("client /attack/" in l for l in cuts) == 4, cuts
        assert sum("server /secret-[0-9]{4}/" in l for l in cuts) == 4, cuts
        after = queue_stats(topo.queue_ns)
        busy = [q for q in range(1000, 1004) if after[q].id_sequence > before[q].id_sequence]
        assert len(busy) == 4, (before, after)
        assert c.stop() == 0
    finally:
        c.kill()
        server.kill()
        server.wait()
