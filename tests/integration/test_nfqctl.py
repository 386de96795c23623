# SPDX-License-Identifier: GPL-2.0-or-later
"""nfqctl end to end: it runs inside a private namespace with the real iptables
and ip6tables, starts nfqfilter there, and its chains route the namespace's
loopback traffic into the filter's queues. Covered: refusing a bad rule file,
blocking on IPv4 and IPv6 for TCP and UDP with the rule mapped back, reloads
on SIGHUP and on file changes, restarting a killed filter, removing chains
after a stop and after a killed run, and the JSON event lines."""
import json
import os
import random
import re
import signal
import subprocess
import time

import pytest

from conftest import BUILD, NFQFILTER, QUEUE_HOLDER, LineReader
from tcp_helpers import Peers
from topologies import curl_get
from udp_helpers import Receiver, queue_stats, segmented_datagrams, send, send_segmented

NFQCTL = os.environ.get("NFQCTL", os.path.join(BUILD, "nfqctl"))
TCP_PORT, UDP_PORT = 8080, 5000

RULES = """\
# test rules
client /attack/
client /drop\\s+table/i

server /secret-[0-9]{4}/
"""


class Ctl:
    """One `nfqctl run` inside the namespace."""

    def __init__(self, ns, rules, *args, filter_path=NFQFILTER):
        self.ns = ns
        extra = ["--filter", filter_path] if filter_path else []
        self.proc = ns.popen(NFQCTL, "run", "--rules", str(rules), *extra, *args,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = LineReader(self.proc.stdout)
        self.err = LineReader(self.proc.stderr)

    def wait_started(self, timeout=20.0):
        return self.wait_out(lambda l: " filtering " in l or '"event":"start"' in l, timeout)

    def wait_out(self, predicate, timeout=10.0, start=0):
        try:
            return self.out.wait_for(predicate, timeout, start)
        except AssertionError:
            raise AssertionError(f"stdout {self.out.snapshot()!r}\nstderr {self.err.snapshot()!r}")

    def filter_pid(self):
        with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
            children = f.read().split()
        assert len(children) == 1, children
        return int(children[0])

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self, timeout=15.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def ctl(netns):
    started = []

    def _start(rules, *args):
        c = Ctl(netns, rules, *args)
        started.append(c)
        return c

    yield _start
    for c in started:
        c.kill()


@pytest.fixture
def rules_file(tmp_path):
    path = tmp_path / "test.rules"
    path.write_text(RULES)
    return path


@pytest.fixture
def receivers():
    started = []

    def _start(ns, addr):
        rx = Receiver(ns, addr, UDP_PORT)
        started.append(rx)
        return rx

    yield _start
    for rx in started:
        rx.stop()


@pytest.fixture
def peers(netns):
    p = Peers(netns)
    yield p
    p.stop()


def shown(conn_id):
    """A connection as nfqctl prints it: IPv6 addresses in brackets."""
    def one(endpoint):
        host, port = endpoint.rsplit(":", 1)
        return f"[{host}]:{port}" if ":" in host else endpoint
    return " - ".join(one(e) for e in conn_id.split(" - "))


def our_chains(ns):
    """nfqctl's chains and the jumps to them, in both families."""
    rules = ns.exec("iptables", "-w", "-S").stdout + ns.exec("ip6tables", "-w", "-S").stdout
    return [l for l in rules.splitlines() if "NFQCTL" in l]


def expect_udp(ns, rx, addr, blocked, passed):
    """Sends every payload; `passed` arrive, `blocked` do not (checked after the passed ones)."""
    before = len(rx.received())
    send(ns, addr, UDP_PORT, blocked + passed)
    deadline = time.monotonic() + 10
    while not all(p in rx.received()[before:] for p in passed) and time.monotonic() < deadline:
        time.sleep(0.01)
    # Give a blocked datagram that was wrongly let through a moment to arrive.
    time.sleep(0.2)
    got = rx.received()[before:]
    assert all(p in got for p in passed), got
    for b in blocked:
        assert b not in got


def test_a_bad_rule_file_is_refused_with_its_line(netns, ctl, tmp_path):
    path = tmp_path / "bad.rules"
    path.write_text("client /fine/\n# comment\nclient /unclosed(/\nserver /x/g\n")
    check = subprocess.run([NFQCTL, "check", str(path)], capture_output=True, text=True)
    assert check.returncode == 1
    assert check.stderr.splitlines() == [
        f"{path}:3: Missing close parenthesis for group started at index 8.",
        f"{path}:4: unknown flag 'g' (supported: i, s, m, e)",
        f"{path}: 2 errors; the file would be refused",
    ]
    c = ctl(path, "--tcp", str(TCP_PORT))
    assert c.proc.wait(20) == 1
    err = c.err.snapshot()
    assert f"{path}:3: Missing close parenthesis for group started at index 8." in err
    assert f"{path}:4: unknown flag 'g' (supported: i, s, m, e)" in err
    assert our_chains(netns) == []


@pytest.mark.parametrize("addr", ["127.0.0.1", "::1"])
def test_blocks_tcp_and_udp_and_names_the_rule(netns, ctl, rules_file, receivers, peers, addr):
    rx = receivers(netns, addr)
    peers.listen(addr, TCP_PORT)
    c = ctl(rules_file, "--tcp", str(TCP_PORT), "--udp", str(UDP_PORT), "--threads", "2")
    c.wait_out(lambda l: l.endswith("rules active: 2 client, 1 server"), 20)
    c.wait_started()
    # Two TCP queues: shared out by connection, and said so.
    assert "-A NFQCTL-INPUT -p tcp -m tcp --dport 8080 -j NFQCTL-SPREAD" in our_chains(netns)
    assert any(l.startswith("nfqctl run: connections spread over the queues in turn, by conntrack label")
               for l in c.err.snapshot())

    expect_udp(netns, rx, addr, blocked=[b"an attack!"], passed=[b"hello", b"ATTACK"])
    c.wait_out(lambda l: re.search(r" block %s:2 client /attack/: udp \S+:\d+ - \S+:%d datagram dropped$"
                                   % (re.escape(str(rules_file)), UDP_PORT), l))

    # Client data: passes, then is cut on a caseless rule.
    conn = peers.connect(addr, TCP_PORT, nodelay=True)
    conn.send("c", b"GET /")
    conn.wait_received("s", b"GET /")
    conn.send("c", b"; DROP  TABLE users")
    conn.wait_ended("s")
    assert conn.received("s") == b"GET /"
    c.wait_out(lambda l: l.endswith(f" block {rules_file}:3 client /drop\\s+table/i: tcp {shown(conn.id)} connection cut"))
    # Server data.
    conn2 = peers.connect(addr, TCP_PORT, nodelay=True)
    conn2.send("s", b"key secret-1234")
    conn2.wait_ended("c")
    assert conn2.received("c") == b""
    c.wait_out(lambda l: l.endswith(f" block {rules_file}:5 server /secret-[0-9]{{4}}/: tcp {shown(conn2.id)} connection cut"))
    c.wait_out(lambda l: l.endswith(f" connection opened tcp {shown(conn2.id)}"))
    assert c.stop() == 0


def test_json_lines_parse(netns, ctl, rules_file, receivers, peers):
    rx = receivers(netns, "127.0.0.1")
    peers.listen("127.0.0.1", TCP_PORT)
    c = ctl(rules_file, "--tcp", str(TCP_PORT), "--udp", str(UDP_PORT), "--json")
    c.wait_started()
    expect_udp(netns, rx, "127.0.0.1", blocked=[b"attack"], passed=[])
    conn = peers.connect("127.0.0.1", TCP_PORT, nodelay=True)
    conn.send("c", b"drop table")
    conn.wait_ended("s")
    c.wait_out(lambda l: '"event":"block"' in l and '"tcp"' in l)
    assert c.stop() == 0
    events = [json.loads(l) for l in c.out.snapshot()]
    assert all(isinstance(e["time"], str) and e["event"] for e in events)
    kinds = [e["event"] for e in events]
    assert kinds[0] == "rules" and kinds[1] == "start" and kinds[-1] == "stop"
    assert "connection_open" in kinds
    udp, tcp = [e for e in events if e["event"] == "block"]
    assert udp["action"] == "drop"
    assert udp["rule"]["file"] == str(rules_file) and udp["rule"]["line"] == 2
    assert udp["rule"]["direction"] == "client" and udp["rule"]["pattern"] == "attack"
    assert udp["connection"]["proto"] == "udp" and udp["connection"]["dest_port"] == UDP_PORT
    assert tcp["action"] == "cut"
    assert tcp["rule"]["line"] == 3 and tcp["rule"]["caseless"] is True
    assert tcp["connection"] == {"proto": "tcp", "src_ip": "127.0.0.1", "src_port": conn.cport,
                                 "dest_ip": "127.0.0.1", "dest_port": TCP_PORT}


def test_reloads_on_file_change_and_on_sighup(netns, ctl, tmp_path, receivers):
    rx = receivers(netns, "127.0.0.1")
    watched = tmp_path / "watched.rules"
    watched.write_text("client /one/\n")
    c = ctl(watched, "--udp", str(UDP_PORT))
    c.wait_started()
    expect_udp(netns, rx, "127.0.0.1", blocked=[b"one"], passed=[b"two"])

    # A change to the file applies by itself.
    mark = len(c.out.snapshot())
    watched.write_text("client /two/\n")
    c.wait_out(lambda l: l.endswith("rules active: 1 client, 0 server"), start=mark)
    expect_udp(netns, rx, "127.0.0.1", blocked=[b"two"], passed=[b"one"])

    # A bad change is reported with its line and the active rules stay.
    watched.write_text("client /three/\nclient /(/\n")
    c.err.wait_for(lambda l: l.endswith(f"{watched}:2: Missing close parenthesis for group started at index 0."))
    c.err.wait_for(lambda l: "refused: the active rules stay" in l)
    expect_udp(netns, rx, "127.0.0.1", blocked=[b"two"], passed=[b"three"])

    # A rule file that is a link into another directory: an edit of the
    # target applies by itself, and SIGHUP reloads too.
    hidden = tmp_path / "elsewhere"
    hidden.mkdir()
    (hidden / "real.rules").write_text("client /four/\n")
    linked = tmp_path / "linked"
    linked.mkdir()
    (linked / "rules").symlink_to(hidden / "real.rules")
    c.stop()
    c = ctl(linked / "rules", "--udp", str(UDP_PORT))
    c.wait_started()
    mark = len(c.out.snapshot())
    (hidden / "real.rules").write_text("client /five/\n")
    c.wait_out(lambda l: "(file changed)" in l, start=mark)
    c.wait_out(lambda l: l.endswith("rules active: 1 client, 0 server"), start=mark)
    expect_udp(netns, rx, "127.0.0.1", blocked=[b"five"], passed=[b"four"])
    mark = len(c.out.snapshot())
    c.signal(signal.SIGHUP)
    c.wait_out(lambda l: "(SIGHUP)" in l, start=mark)
    c.wait_out(lambda l: l.endswith("rules active: 1 client, 0 server"), start=mark)
    assert c.stop() == 0


# ports, the queues before and after the restart (UDP's own queue last, with TCP
# aggregates whole), the UDP rule after it
RESTARTS = {
    "udp": (["--udp", str(UDP_PORT)], "1000", "1001", "--queue-num 1001"),
    # a block of two: 1000 held, the search moves past 1001 to 1002-1003
    "tcp and udp": (["--tcp", str(TCP_PORT), "--udp", str(UDP_PORT)], "1000-1001", "1002-1003",
                    "-p udp -m udp --dport 5000 -j NFQUEUE --queue-num 1003"),
}


@pytest.mark.parametrize("case", RESTARTS)
def test_a_killed_filter_is_restarted_and_the_chains_follow_its_queues(netns, ctl, rules_file, receivers, case):
    ports, before, after, udp_rule = RESTARTS[case]
    rx = receivers(netns, "127.0.0.1")
    c = ctl(rules_file, *ports)
    c.wait_started()
    assert f" through queues {before}" in c.out.snapshot()[-1]
    expect_udp(netns, rx, "127.0.0.1", blocked=[b"attack"], passed=[b"fine"])
    assert "--queue-num 1000" in " ".join(our_chains(netns))

    mark = len(c.err.snapshot())
    os.kill(c.filter_pid(), signal.SIGKILL)
    c.err.wait_for(lambda l: "the filter exited unexpectedly (signal 9 (Killed))" in l, start=mark)
    # Meanwhile the chains drop the traffic instead of letting it through.
    chains = " ".join(our_chains(netns))
    assert "-j DROP" in chains and "NFQUEUE" not in chains
    # Hold queue 1000, so that the new filter takes another block.
    holder = netns.popen(QUEUE_HOLDER, "1000", stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        LineReader(holder.stdout).wait_prefix("HOLDING")
        c.wait_out(lambda l: l.endswith("the filter is back on queues " + after), 20)
        chains = " ".join(our_chains(netns))
        assert udp_rule in chains and "DROP" not in chains
        expect_udp(netns, rx, "127.0.0.1", blocked=[b"attack again"], passed=[b"fine again"])
    finally:
        holder.stdin.close()
        holder.wait()
    assert c.stop() == 0


def test_udp_fragments_meet_on_udps_own_queue(netns, ctl, rules_file, receivers):
    """With TCP aggregates whole, UDP has a queue of its own; every fragment of
    a datagram goes there, the first (which has the ports) and the others
    (which only name the protocol), so the filter reassembles and matches it:
    a clean datagram arrives whole, one with a pattern in its middle fragment
    is dropped. IPv6 fragments reach input unassembled."""
    from frag_helpers import fragments, send_packets, split_at, udp_bytes
    rx = receivers(netns, "::1")
    c = ctl(rules_file, "--tcp", str(TCP_PORT), "--udp", str(UDP_PORT))
    c.wait_started()
    chains = our_chains(netns)
    assert "-A NFQCTL-INPUT -p udp -m frag -j NFQUEUE --queue-num 1001" in chains
    assert "-A NFQCTL-INPUT -m frag -j NFQUEUE --queue-num 1000" in chains
    clean, bad = b"x" * 1500 + b"y" * 1500, b"x" * 1500 + b"an attack" + b"y" * 1491
    for ident, payload in ((1, clean), (2, bad)):
        data = udp_bytes(6, "::1", "::1", 40000, UDP_PORT, payload)
        send_packets(netns, 6, "::1", fragments(6, "::1", "::1", data, split_at(data, 1024, 2048), ident))
    assert rx.wait_count(1) == [clean]
    c.wait_out(lambda l: " block " in l and "client /attack/: udp " in l)
    time.sleep(0.2)
    assert rx.received() == [clean]
    stats = queue_stats(netns)
    assert stats[1001].id_sequence == 6 and stats[1000].id_sequence == 0, stats
    assert c.stop() == 0


def test_chains_are_gone_after_a_stop_and_after_a_killed_runs_successor(netns, ctl, rules_file):
    c = ctl(rules_file, "--tcp", str(TCP_PORT), "--udp", str(UDP_PORT), "--hook", "input", "--hook", "output")
    c.wait_started()
    chains = our_chains(netns)
    for cmd in ("-N NFQCTL-INPUT", "-N NFQCTL-OUTPUT", "-A INPUT -j NFQCTL-INPUT", "-A OUTPUT -j NFQCTL-OUTPUT",
                "-A NFQCTL-INPUT -f -j NFQUEUE --queue-num 1000", "-A NFQCTL-INPUT -m frag -j NFQUEUE --queue-num 1000",
                f"-A NFQCTL-OUTPUT -p tcp -m tcp --sport {TCP_PORT} -j NFQUEUE --queue-num 1000",
                # UDP on its own queue, where the kernel segments its aggregates
                f"-A NFQCTL-OUTPUT -p udp -m udp --sport {UDP_PORT} -j NFQUEUE --queue-num 1001",
                "-A NFQCTL-INPUT -p udp -f -j NFQUEUE --queue-num 1001"):
        assert cmd in chains
    assert c.stop() == 0
    assert our_chains(netns) == []
    assert not any(l.startswith("nfqfilter: ") for l in c.err.snapshot())  # a stop is no failure

    c = ctl(rules_file, "--tcp", str(TCP_PORT))
    c.wait_started()
    c.kill()
    assert our_chains(netns) != []
    c = ctl(rules_file, "--udp", str(UDP_PORT))
    c.wait_out(lambda l: l.endswith("removed iptables NFQCTL-INPUT left by an earlier run"), 20)
    c.wait_out(lambda l: l.endswith("removed ip6tables NFQCTL-INPUT left by an earlier run"))
    c.wait_started()
    assert "--dport 8080" not in " ".join(our_chains(netns))
    assert c.stop() == 0
    assert our_chains(netns) == []


def test_run_without_cap_net_admin_says_so(netns, rules_file):
    r = netns.exec("setpriv", "--bounding-set=-net_admin", NFQCTL, "run", "--rules", str(rules_file),
                   "--tcp", str(TCP_PORT), check=False)
    assert r.returncode == 1
    assert "needs root (CAP_NET_ADMIN)" in r.stderr
    assert our_chains(netns) == []


# The README's quick start, word for word: a service on this host (the server
# namespace) and a client on another host (its own namespace, over a veth).
QUICK_START_RULES = "client /drop\\s+table/i\nserver /secret-[0-9]{4}/\n"


@pytest.fixture(params=["ipv4", "ipv6"])
def server_host(request, tmp_path):
    from topologies import ServerHost, download_server
    topo = ServerHost()
    (tmp_path / "www").mkdir()
    (tmp_path / "www" / "page").write_bytes(b"x" * 200000 + b" secret-1234 " + b"y" * 1000)
    server = None
    try:
        topo.url_host = topo.SERVER
        if request.param == "ipv6":
            topo.client.ip("addr", "add", "2001:db8:1::2/64", "dev", "veth-c", "nodad")
            topo.server.ip("addr", "add", "2001:db8:1::1/64", "dev", "veth-s", "nodad")
            topo.server_addr, topo.url_host = "2001:db8:1::1", "[2001:db8:1::1]"
        server = download_server(topo.server, topo.server_addr, TCP_PORT, tmp_path / "www")
        yield topo
    finally:
        if server:
            server.stop()
        topo.close()


def fetch(topo, tmp_path, *curl_args):
    from topologies import _curl
    out = tmp_path / "fetched"
    out.unlink(missing_ok=True)
    _curl(topo.client, "-o", str(out), *curl_args, f"http://{topo.url_host}:{TCP_PORT}/page")
    return out.read_bytes() if out.exists() else b""


def test_the_quick_start_protects_a_service_from_a_remote_client(server_host, tmp_path):
    topo = server_host
    rules = tmp_path / "my.rules"
    rules.write_text(QUICK_START_RULES)
    # The control: with nothing filtering, the secret and the request arrive.
    assert b"secret-1234" in fetch(topo, tmp_path, "-H", "X-Q: drop table")

    # As written: the nfqfilter beside nfqctl.
    c = Ctl(topo.server, rules, "--tcp", str(TCP_PORT), filter_path=None)
    try:
        c.wait_started()
        assert " on INPUT,OUTPUT " in c.out.snapshot()[-1]
        got = fetch(topo, tmp_path)
        assert b"secret-1234" not in got and len(got) < 200000 + 13
        c.wait_out(lambda l: " block " in l and "server /secret-[0-9]{4}/" in l
                   and f"{topo.url_host}:{TCP_PORT} connection cut" in l)
        # The client's request, too, sent from the other host.
        assert fetch(topo, tmp_path, "-H", "X-Q: DROP   table") == b""
        c.wait_out(lambda l: " block " in l and "client /drop\\s+table/i" in l)
        # Raw bytes only: the URL-encoded form is not decoded, so the request
        # passes (and the reply is cut at its secret).
        got = fetch(topo, tmp_path, "-H", "X-Q: drop%20table")
        assert got.startswith(b"x" * 1000) and b"secret" not in got
        assert c.stop() == 0
        assert "totals: 3 connections cut, " in c.out.snapshot()[-2]
    finally:
        c.kill()


def test_by_default_tcp_aggregates_are_queued_whole_and_udp_ones_segmented(server_host, tmp_path):
    """As installed (QUEUE_GSO=1 from nfqctl): the server's TSO aggregates are
    queued whole, in far fewer packets than the download's segments, and a
    QUIC-like server's UDP_SEGMENT aggregate is segmented on UDP's own queue
    before it is matched: the datagram with the pattern is dropped, a pattern
    across two datagrams drops neither, the clean ones arrive."""
    topo = server_host
    v6 = ":" in topo.server_addr
    rules = tmp_path / "my.rules"
    rules.write_text(QUICK_START_RULES + "client /quic-secret/\n")
    size = 5_000_000
    data = random.Random(size).randbytes(size)
    (tmp_path / "www" / "big").write_bytes(data)
    rx = Receiver(topo.client, "2001:db8:1::2" if v6 else topo.CLIENT, UDP_PORT)
    datagrams, matching = segmented_datagrams(b"quic-secret")
    try:
        # The control: with nothing filtering, every datagram arrives.
        send_segmented(topo.server, rx.addr, UDP_PORT, datagrams)
        assert rx.wait_count(len(datagrams)) == datagrams
        c = Ctl(topo.server, rules, "--tcp", str(TCP_PORT), "--udp", str(UDP_PORT))
        try:
            c.wait_started()
            start = c.out.snapshot()[-1]
            assert "through queues 1000-1001 (UDP on 1001)" in start and "TCP aggregates whole" in start, start
            send_segmented(topo.server, rx.addr, UDP_PORT, datagrams)
            got = rx.wait_count(2 * len(datagrams) - 1)[len(datagrams):]
            assert got == datagrams[:matching] + datagrams[matching + 1:]
            c.wait_out(lambda l: " block " in l and "client /quic-secret/: udp " in l)

            out = tmp_path / "big.fetched"
            res = curl_get(topo.client, f"http://{topo.url_host}:{TCP_PORT}/big", out)
            assert res.returncode == 0 and out.read_bytes() == data, res.stderr
            stats = queue_stats(topo.server)
            # The data alone is some 3,500 segments at MTU 1500: queued whole,
            # the download's packets (both directions) are far fewer.
            assert stats[1000].id_sequence < size // 1448 // 2, stats
            # UDP's queue took the aggregate's datagrams one by one.
            assert stats[1001].id_sequence == len(datagrams), stats
            assert c.stop() == 0
        finally:
            c.kill()
    finally:
        rx.stop()


# A stand-in for the filter: writes the environment it got, announces QUEUES
# 1000 1001 and then $SEGMENT_LINE (if set), and reads its input until it ends.
FAKE_FILTER = """#!/bin/sh
echo "NTHREADS=$NTHREADS QUEUE_GSO=$QUEUE_GSO SEGMENT_QUEUES=$SEGMENT_QUEUES BUSY_POLL_US=$BUSY_POLL_US" > "$ENV_OUT"
echo "QUEUES 1000 1001"
[ -n "$SEGMENT_LINE" ] && echo "$SEGMENT_LINE"
exec cat > /dev/null
"""


def test_a_filter_that_does_not_announce_udps_queues_is_not_routed_to(netns, rules_file, tmp_path):
    """nfqctl asks for UDP's own queue (QUEUE_GSO=1, SEGMENT_QUEUES=1, whatever
    its own environment says) and routes nothing until the filter names it as
    the block's last queue: a filter that ignores the setting (an older one)
    or names other queues fails the start."""
    fake = tmp_path / "fake-filter"
    fake.write_text(FAKE_FILTER)
    fake.chmod(0o755)
    env_out = tmp_path / "env"
    cases = [  # the filter's second line, the error
        (None, "no SEGMENT QUEUES line within 1000 ms"),
        ("SEGMENT QUEUES 1000 1001", "SEGMENT QUEUES 1000 1001 are not the last 1 of QUEUES 1000 1001"),
        ("SEGMENT QUEUES 1000 1000", "SEGMENT QUEUES 1000 1000 are not the last 1 of QUEUES 1000 1001"),
    ]
    for line, error in cases:
        env_out.unlink(missing_ok=True)
        env = {**os.environ, "ENV_OUT": str(env_out), "QUEUE_GSO": "0", "SEGMENT_QUEUES": "5"}
        if line:
            env["SEGMENT_LINE"] = line
        r = netns.exec(NFQCTL, "run", "--rules", str(rules_file), "--tcp", str(TCP_PORT), "--udp",
                       str(UDP_PORT), "--filter", str(fake), "--start-timeout", "1", check=False,
                       timeout=20, env=env)
        assert r.returncode == 1, (line, r.stdout, r.stderr)
        assert f"the filter did not start ({fake}): {error}" in r.stderr, (line, r.stderr)
        assert env_out.read_text() == "NTHREADS=2 QUEUE_GSO=1 SEGMENT_QUEUES=1 BUSY_POLL_US=\n"
        assert our_chains(netns) == []


def test_a_gateways_filter_busy_polls(netns, rules_file, tmp_path):
    """With the forward hook nfqctl gives the filter BUSY_POLL_US=50 unless
    its own environment sets it; a service on this host keeps the filter's
    default (sleeping workers). The stand-in never names UDP's queue, so each
    start fails after its environment is written."""
    fake = tmp_path / "fake-filter"
    fake.write_text(FAKE_FILTER)
    fake.chmod(0o755)
    env_out = tmp_path / "env"
    cases = [  # nfqctl's options, its BUSY_POLL_US, what the filter gets
        (["--router"], None, "50"),
        (["--hook", "forward", "--hook", "input"], None, "50"),
        (["--router"], "0", "0"),
        ([], None, ""),
        ([], "20", "20"),
    ]
    for options, ours, given in cases:
        env_out.unlink(missing_ok=True)
        env = {k: v for k, v in os.environ.items() if k != "BUSY_POLL_US"}
        env["ENV_OUT"] = str(env_out)
        if ours is not None:
            env["BUSY_POLL_US"] = ours
        r = netns.exec(NFQCTL, "run", "--rules", str(rules_file), "--tcp", str(TCP_PORT), "--udp",
                       str(UDP_PORT), *options, "--allow-one-way", "--filter", str(fake),
                       "--start-timeout", "1", check=False, timeout=20, env=env)
        assert r.returncode == 1, (options, r.stdout, r.stderr)
        assert env_out.read_text().split()[-1] == f"BUSY_POLL_US={given}", (options, ours)


def test_hooks_that_cannot_see_the_replies_are_refused(server_host, tmp_path):
    topo = server_host
    rules = tmp_path / "my.rules"
    rules.write_text(QUICK_START_RULES)
    c = Ctl(topo.server, rules, "--tcp", str(TCP_PORT), "--hook", "input")
    assert c.proc.wait(20) == 1
    assert any("1 server pattern(s), but no hook sees the replies" in l for l in c.err.snapshot())
    assert our_chains(topo.server) == []
    # Told to run anyway, it does, and the server's secret reaches the remote client.
    c = Ctl(topo.server, rules, "--tcp", str(TCP_PORT), "--hook", "input", "--allow-one-way")
    try:
        c.wait_started()
        assert b"secret-1234" in fetch(topo, tmp_path)
        assert c.stop() == 0
    finally:
        c.kill()


def test_events_block_before_close_totals_at_stop_and_no_connections(netns, ctl, rules_file, peers):
    peers.listen("127.0.0.1", TCP_PORT)
    c = ctl(rules_file, "--tcp", str(TCP_PORT))
    c.wait_started()
    for _ in range(5):
        conn = peers.connect("127.0.0.1", TCP_PORT, nodelay=True)
        conn.send("s", b"secret-0000")
        conn.wait_ended("c")
    c.wait_out(lambda l: " block " in l and l.endswith(shown(conn.id) + " connection cut"), 20)
    assert c.stop() == 0
    out = c.out.snapshot()
    for line in out:  # every connection's block comes before its close
        if " connection closed tcp " in line:
            ident = line.split(" connection closed tcp ")[1]
            blocks = [i for i, l in enumerate(out) if " block " in l and ident in l]
            assert blocks and blocks[0] < out.index(line), out
    assert re.search(r"totals: 5 connections cut, 0 datagrams dropped, 5 connections opened, \d+ closed$", out[-2])

    c = ctl(rules_file, "--tcp", str(TCP_PORT), "--no-connections")
    c.wait_started()
    conn = peers.connect("127.0.0.1", TCP_PORT, nodelay=True)
    conn.send("c", b"attack")
    conn.wait_ended("s")
    c.wait_out(lambda l: " block " in l)
    assert c.stop() == 0
    assert not any(" connection opened " in l or " connection closed " in l for l in c.out.snapshot())


def test_a_file_restored_after_a_refused_reload_is_reported(netns, ctl, rules_file):
    c = ctl(rules_file, "--udp", str(UDP_PORT))
    c.wait_started()
    good = rules_file.read_text()
    rules_file.write_text(good + "client /(/\n")
    c.err.wait_for(lambda l: "refused: the active rules stay" in l)
    rules_file.write_text(good)
    c.wait_out(lambda l: l.endswith(f"{rules_file} is valid again; the active rules are unchanged"))
    assert c.stop() == 0


def test_command_line_errors_and_versions(netns, tmp_path):
    empty = tmp_path / "empty.rules"
    empty.write_text("# nothing\n")
    admin = tmp_path / "admin.rules"
    admin.write_text("client /GET /admin/\n")
    cases = [  # argv, exit status, a piece of the output
        ([NFQCTL], 2, "A subcommand is required"),
        ([NFQCTL, "frobnicate"], 2, "nfqctl: unknown verb 'frobnicate' (run, check, encode or replay; nfqctl --help)"),
        ([NFQCTL, "run", "--rules", str(empty), "--tcp", "1", "--metrics", "127.0.0.1:99999"], 2,
         "--metrics: not HOST:PORT (an IPv4 address and a port from 1 to 65535): 127.0.0.1:99999"),
        ([NFQCTL, "check", str(admin)], 1,
         f"{admin}:1: unknown flag 'a' (supported: i, s, m, e); a '/' inside the pattern is written '\\/'"),
        # With --json a start-up error is an event on standard output.
        ([NFQCTL, "run", "--rules", str(empty), "--json"], 2,
         '"event":"error","message":"nfqctl run: give the ports to filter with --tcp and/or --udp"}'),
        ([NFQCTL, "run", "--rules", str(tmp_path / "missing"), "--tcp", "1"], 2, "File does not exist"),
        ([NFQCTL, "run", "--rules", str(empty), "--router", "--hook", "input", "--tcp", "1"], 2, "excludes"),
        ([NFQCTL, "check", str(tmp_path)], 1, "Is a directory"),
        ([NFQCTL, "check", str(empty)], 1, "no rules (nothing would be blocked)"),
        ([NFQCTL, "--version"], 0, "nfqctl "),
        ([NFQFILTER, "--version"], 0, "nfqfilter "),
        ([NFQFILTER, "--help"], 0, "Usage: nfqfilter"),
        ([NFQFILTER, "--bogus"], 2, "unexpected argument '--bogus'"),
    ]
    versions = set()
    for argv, status, text in cases:
        r = netns.exec(*argv, check=False, timeout=10)
        assert (r.returncode, text in r.stdout + r.stderr) == (status, True), (argv, r.stdout, r.stderr)
        assert not r.stdout.startswith("QUEUES")  # --help binds no queue
        if argv[-1] == "--version":
            versions.add(r.stdout.split()[-1])
    assert len(versions) == 1  # one version, from CMake, in both programs


# Patterns whose shortest match is empty: each would cut every connection.
MATCH_EVERY_PAYLOAD = ["x?", "a*", "|", "()", "^", "$", ".*", "", "(?:ab)*", "\\b"]


def test_rules_that_match_every_payload_are_refused_unless_flagged(netns, ctl, tmp_path, receivers):
    path = tmp_path / "every.rules"
    for pattern in MATCH_EVERY_PAYLOAD:
        path.write_text(f"client /attack/\nclient /{pattern}/\n")
        why = ("empty pattern (it would match every payload; the flag e says that is meant)" if not pattern else
               "the pattern can match the empty string, so it would match every payload (the flag e says that is meant)")
        check = subprocess.run([NFQCTL, "check", str(path)], capture_output=True, text=True)
        assert (check.returncode, check.stderr.splitlines()[0]) == (1, f"{path}:2: {why}"), pattern
        r = netns.exec(NFQCTL, "run", "--rules", str(path), "--udp", str(UDP_PORT), check=False, timeout=20)
        assert r.returncode == 1 and f"{path}:2: {why}" in r.stderr.splitlines(), (pattern, r.stderr)
        assert our_chains(netns) == []
    # Asked for, it is what it says: every datagram of the port is dropped.
    path.write_text("client /x?/e\n")
    rx = receivers(netns, "127.0.0.1")
    c = ctl(path, "--udp", str(UDP_PORT))
    c.wait_started()
    expect_udp(netns, rx, "127.0.0.1", blocked=[b"hello", b"anything"], passed=[])
    assert c.stop() == 0


def _truncate(path):
    open(path, "w").close()


def _rename_save(path, text):
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(text)
    os.replace(tmp, path)


def _slow_save(path, text):
    """An editor writing in place, in two writes far apart: one reload, of the whole."""
    with open(path, "w") as f:
        f.write(text[: len(text) // 2])
        f.flush()
        time.sleep(0.8)
        f.write(text[len(text) // 2:])


def test_a_reload_never_empties_or_loosens_the_rules_silently(netns, ctl, tmp_path, receivers):
    rx = receivers(netns, "127.0.0.1")
    rules = tmp_path / "live.rules"
    rules.write_text("client /one/\n")
    c = ctl(rules, "--udp", str(UDP_PORT))
    c.wait_started()
    refused = "refused: the active rules stay (1 client, 0 server)"
    loose = f"{rules}: refused: writable by everyone (mode 0666); only its owner and root may be able to change a rule file"
    steps = [  # what is done to the file, a line on stderr ("" none) or stdout, what blocks then
        ("truncated", lambda: _truncate(rules), f"{rules} has no rules", [b"one"]),
        ("restored", lambda: rules.write_text("client /one/\n"),
         f"{rules} is valid again; the active rules are unchanged", [b"one"]),
        ("removed", lambda: rules.unlink(), f"{rules}: No such file or directory", [b"one"]),
        ("rename-saved", lambda: _rename_save(rules, "client /two/\n"), "rules active: 1 client, 0 server", [b"two"]),
        ("saved in place, slowly", lambda: _slow_save(rules, "client /one/\nclient /two/\nclient /three/\n"),
         "rules active: 3 client, 0 server", [b"one", b"three"]),
        ("only comments", lambda: rules.write_text("# nothing here\n"), f"{rules} has no rules", [b"three"]),
        ("made world-writable", lambda: rules.chmod(0o666), loose, [b"three"]),
        ("edited by anyone", lambda: rules.write_text("client /four/\n"), loose, [b"three"]),
        ("made private again", lambda: rules.chmod(0o644), "rules active: 1 client, 0 server", [b"four"]),
    ]
    for name, act, said, blocked in steps:
        out_mark, err_mark = len(c.out.snapshot()), len(c.err.snapshot())
        act()
        on_stdout = said.startswith("rules active") or "valid again" in said
        (c.out if on_stdout else c.err).wait_for(lambda l: l.endswith(said), 10,
                                                 out_mark if on_stdout else err_mark)
        if not on_stdout:
            c.err.wait_for(lambda l: l.endswith(refused) or "refused: the active rules stay (3 client" in l,
                           5, err_mark)
        expect_udp(netns, rx, "127.0.0.1", blocked=blocked, passed=[b"five"])
        time.sleep(0.3)  # past the settle: a late second reload would show below
        actives = [l for l in c.out.snapshot()[out_mark:] if "rules active:" in l]
        assert len(actives) == (1 if said.startswith("rules active") else 0), (name, actives)
    assert c.stop() == 0


def test_a_rule_file_others_can_change_is_refused_at_start(netns, tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir()
    shared.chmod(0o777)
    (shared / "r.rules").write_text("client /x/\n")
    cases = [  # the file, its mode, the reason
        (shared / "r.rules", 0o644, f"its directory {shared} is writable by everyone (mode 0777)"),
        (tmp_path / "g.rules", 0o664, "writable by its group (mode 0664)"),
    ]
    for path, mode, why in cases:
        path.write_text("client /x/\n")
        path.chmod(mode)
        r = netns.exec(NFQCTL, "run", "--rules", str(path), "--udp", str(UDP_PORT), check=False, timeout=20)
        assert r.returncode == 1, (path, r.stderr)
        assert r.stderr.splitlines() == [f"nfqctl: {path}: refused: {why}; only its owner and root may be able "
                                         "to change a rule file; not starting"]
        assert our_chains(netns) == []


def test_control_bytes_of_a_rule_file_are_escaped(netns, ctl, tmp_path, receivers):
    bad = tmp_path / "bad.rules"
    bad.write_bytes(b"client /ok/\nclients\x1b]0;owned\x07 /a/\nclient /b/ \r[fatal] forged\n")
    errors = [f"{bad}:2: unknown direction 'clients\\x1b]0;owned\\x07' (expected client or server)",
              f"{bad}:3: unexpected text after the rule: '\\x0d[fatal] forged'"]
    check = subprocess.run([NFQCTL, "check", str(bad)], capture_output=True)
    assert check.returncode == 1
    assert check.stderr.decode().splitlines()[:2] == errors
    r = netns.exec(NFQCTL, "run", "--rules", str(bad), "--udp", str(UDP_PORT), check=False, timeout=20)
    assert r.returncode == 1 and r.stderr.splitlines()[:2] == errors, r.stderr
    # With --json: one JSON event per error on standard output, the bytes as JSON escapes.
    r = subprocess.run(["ip", "netns", "exec", netns.name, NFQCTL, "run", "--rules", str(bad), "--udp",
                        str(UDP_PORT), "--json"], capture_output=True, timeout=20)
    assert r.returncode == 1 and r.stderr == b""
    assert not any(b in r.stdout for b in (b"\x1b", b"\r", b"\x07"))
    events = [json.loads(l) for l in r.stdout.decode().splitlines()]
    assert [e["event"] for e in events] == ["error", "error", "error"]
    assert events[0]["message"] == f"{bad}:2: unknown direction 'clients\\x1b]0;owned\\x07' (expected client or server)"
    assert events[2]["message"] == f"nfqctl: {bad} has errors; not starting"

    # A working rule with raw bytes: its block line shows them escaped.
    good = tmp_path / "good.rules"
    good.write_bytes(b"client /ev\x1b\ril\x7f/\n")
    rx = receivers(netns, "127.0.0.1")
    c = ctl(good, "--udp", str(UDP_PORT))
    c.wait_started()
    expect_udp(netns, rx, "127.0.0.1", blocked=[b"ev\x1b\ril\x7f"], passed=[b"evil"])
    line = c.wait_out(lambda l: " block " in l)
    assert f" block {good}:1 client /ev\\x1b\\x0dil\\x7f/: udp " in line
    assert c.stop() == 0
    assert not any(b in l for l in c.out.snapshot() + c.err.snapshot() for b in "\x1b\r\x7f")


def lock_path(ns):
    inode = ns.exec("stat", "-L", "-c", "%i", "/proc/self/ns/net").stdout.strip()
    return f"/run/nfqctl/netns-{inode}.lock"


def test_the_namespace_lock_is_held_for_the_run_and_removed_after(netns, ctl, rules_file):
    lock = lock_path(netns)
    c = ctl(rules_file, "--udp", str(UDP_PORT))
    c.wait_started()
    assert os.path.exists(lock)
    second = netns.exec(NFQCTL, "run", "--rules", str(rules_file), "--udp", str(UDP_PORT + 1), check=False,
                        timeout=20)
    assert second.returncode == 1
    assert f"another nfqctl run is active in this network namespace ({lock})" in second.stderr
    assert c.stop() == 0
    assert not os.path.exists(lock)
    # A killed run leaves its lock file behind; the next run takes it over, then removes it.
    c = ctl(rules_file, "--udp", str(UDP_PORT))
    c.wait_started()
    c.kill()
    assert os.path.exists(lock)
    c = ctl(rules_file, "--udp", str(UDP_PORT))
    c.wait_started()
    assert c.stop() == 0
    assert not os.path.exists(lock)
