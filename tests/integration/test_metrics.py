# SPDX-License-Identifier: GPL-2.0-or-later
"""Metrics end to end: with METRICS_ADDR on 127.0.0.1 inside the test's
namespace the filter serves /metrics, whose output passes Debian's
`promtool check metrics` and whose counters follow the traffic, the blocks,
the connections, the reloads and the kernel's queue counters. Without
METRICS_ADDR nothing listens; an address that cannot be served fails start-up
before the QUEUES line."""
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import token
from tcp_helpers import Peers, lines_with, queue_tcp
from udp_helpers import Receiver, queue_stats, queue_v4, send, wait_queues_idle

UDP_PORT = 5000
TCP_PORT = 6000
METRICS = "127.0.0.1:9464"
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def scrape_text(ns, address=METRICS):
    return ns.exec("curl", "-sS", "--max-time", "5", f"http://{address}/metrics").stdout


def parse(text):
    """{(name, ((label, value), ...)): value} of every sample."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = tuple(sorted(LABEL.findall(m.group(2) or "")))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples


def key(name, **labels):
    return (name, tuple(sorted(labels.items())))


def promtool_check(text):
    res = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                         text=True)
    assert res.returncode == 0, res.stdout + res.stderr


def wait_metrics(ns, want, timeout=10.0):
    """Scrapes until every sample in `want` has its value; returns the last scrape.
    The workers count right after the line or the verdict a test waits for, so
    a scrape may come a moment early."""
    deadline = time.monotonic() + timeout
    while True:
        got = parse(scrape_text(ns))
        wrong = {k: (v, got.get(k)) for k, v in want.items() if got.get(k) != v}
        if not wrong:
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"metrics (want, got): {wrong!r}")
        time.sleep(0.05)


def rule_id(rule_token):
    """The `rule` label of a rule: its token's 64-bit FNV-1a hash, 16 hex digits."""
    h = 0xcbf29ce484222325
    for b in rule_token.encode():
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return f"{h:016x}"


def assert_no_pattern_bytes(text, patterns):
    """Neither a rule's token (its hex, in either case) nor its pattern is in `text`."""
    for pattern in patterns:
        for direction in ("C", "S"):
            t = token(pattern, direction)
            for leak in (t, t.lower(), t[2:], t[2:].upper(), pattern):
                assert leak not in text, leak


def q(name, queue=1000, **labels):
    return key(name, queue=str(queue), **labels)


@pytest.fixture
def helpers():
    started = []
    yield started
    for h in started:
        h.stop()


def test_counters_follow_datagrams_connections_blocks_and_reloads(netns, start_filter, helpers):
    queue_v4(netns, UDP_PORT)
    queue_tcp(netns, TCP_PORT)
    rx = Receiver(netns, "127.0.0.1", UDP_PORT)
    helpers.append(rx)
    f = start_filter(env={"METRICS_ADDR": METRICS})
    evil, attack = token("evil"), token("attack")
    assert f.load([evil, attack])

    text = scrape_text(netns)
    promtool_check(text)
    start = parse(text)
    assert start[key("nfqfilter_rules_generation")] == 2
    assert start[key("nfqfilter_rules", direction="client")] == 2
    assert start[key("nfqfilter_rules", direction="server")] == 0
    assert start[key("nfqfilter_rule_reloads_total")] == 1
    assert start[key("nfqfilter_rule_reloads_failed_total")] == 0
    assert start[key("nfqfilter_rules_compile_duration_seconds")] > 0
    assert start[q("nfqfilter_received_packets_total")] == 0
    assert start[q("nfqfilter_rule_blocks_total", rule=rule_id(evil))] == 0
    assert start[q("nfqfilter_kernel_queue_waiting_packets")] == 0

    # Datagrams: three pass, two are dropped by the evil rule. Only they are
    # queued so far, so every count is exact (IPv4 and UDP headers: 28 bytes).
    good, bad = [b"hello", b"x" * 1000, b""], [b"an evil one", b"evil"]
    send(netns, "127.0.0.1", UDP_PORT, bad + good)
    assert rx.wait_count(len(good)) == good
    wait_metrics(netns, {
        q("nfqfilter_received_packets_total"): 5,
        q("nfqfilter_received_bytes_total"): sum(28 + len(p) for p in good + bad),
        q("nfqfilter_verdicts_total", verdict="accepted"): 3,
        q("nfqfilter_verdicts_total", verdict="dropped"): 2,
        q("nfqfilter_verdicts_total", verdict="rewritten"): 0,
        q("nfqfilter_rule_blocks_total", rule=rule_id(evil)): 2,
        q("nfqfilter_rule_blocks_total", rule=rule_id(attack)): 0,
        q("nfqfilter_malformed_packets_total"): 0,
    })

    # A followed connection, then cut by the attack rule, then reset.
    peers = Peers(netns)
    helpers.append(peers)
    peers.listen("127.0.0.1", TCP_PORT)
    conn = peers.connect("127.0.0.1", TCP_PORT)
    f.out.wait_prefix("[+] New connection ")
    wait_metrics(netns, {q("nfqfilter_tcp_connections"): 1,
                         q("nfqfilter_tcp_connections_opened_total"): 1,
                         q("nfqfilter_tcp_connections_closed_total"): 0})
    conn.send("c", b"an attack")
    f.out.wait_prefix("BLOCKED " + attack)
    conn.wait_ended("s")
    wait_metrics(netns, {q("nfqfilter_rule_blocks_total", rule=rule_id(attack)): 1,
                         q("nfqfilter_rule_blocks_total", rule=rule_id(evil)): 2})
    conn.reset("c")
    f.out.wait_prefix("[+] Connection closed: ")
    closed = wait_metrics(netns, {q("nfqfilter_tcp_connections"): 0,
                                  q("nfqfilter_tcp_connections_opened_total"): 1,
                                  q("nfqfilter_tcp_connections_closed_total"): 1})
    # Rewritten: the cut segment, each copy of it sent again and cut again, and
    # the handshake's SYNs whose loopback-sized MSS was lowered.
    assert closed[q("nfqfilter_mss_clamped_total")] == 2
    assert closed[q("nfqfilter_verdicts_total", verdict="rewritten")] == (
        1 + closed[q("nfqfilter_cuts_repeated_total")] + closed[q("nfqfilter_mss_clamped_total")])
    assert closed[q("nfqfilter_verdicts_total", verdict="dropped")] == (
        2 + closed[q("nfqfilter_cut_segments_dropped_total")])
    assert closed[q("nfqfilter_received_packets_total")] == sum(
        v for k, v in closed.items() if k[0] == "nfqfilter_verdicts_total")

    # A refused line counts as failed and changes nothing; a good one replaces
    # the rules, and the series of blocks per rule with them (a kept rule
    # keeps its count).
    assert not f.load([token("(")])
    assert f.load([evil, token("new", "S")])
    text = scrape_text(netns)
    promtool_check(text)
    after = parse(text)
    assert after[key("nfqfilter_rules_generation")] == 3
    assert after[key("nfqfilter_rule_reloads_total")] == 2
    assert after[key("nfqfilter_rule_reloads_failed_total")] == 1
    assert after[key("nfqfilter_rules", direction="server")] == 1
    blocks = {k: v for k, v in after.items() if k[0] == "nfqfilter_rule_blocks_total"}
    assert blocks == {q("nfqfilter_rule_blocks_total", rule=rule_id(evil)): 2,
                      q("nfqfilter_rule_blocks_total", rule=rule_id(token("new", "S"))): 0}


def test_the_metrics_show_no_pattern(netns, start_filter):
    """Whoever can scrape learns how often each rule blocked, never what it
    matches: no token, no pattern, before a block and after."""
    queue_v4(netns, UDP_PORT)
    f = start_filter(env={"METRICS_ADDR": METRICS})
    patterns = ["secret-admin-path", "evil"]
    assert f.load([token(patterns[0]), token(patterns[1], "S")])
    before = scrape_text(netns)
    send(netns, "127.0.0.1", UDP_PORT, [b"GET /secret-admin-path"])
    after = wait_metrics(netns, {q("nfqfilter_rule_blocks_total", rule=rule_id(token(patterns[0]))): 1})
    assert q("nfqfilter_rule_blocks_total", rule=rule_id(token(patterns[1], "S"))) in after
    for text in (before, scrape_text(netns)):
        assert_no_pattern_bytes(text, patterns)


@pytest.mark.parametrize("address, warned", [
    ("127.0.0.1:9464", False),
    ("127.0.0.2:9464", False),   # all of 127/8 is loopback
    ("0.0.0.0:9464", True),      # every interface
    ("198.18.0.1:9464", True),   # an address of an interface
])
def test_an_endpoint_beyond_loopback_is_warned_about_once(netns, start_filter, address, warned):
    netns.exec("ip", "addr", "add", "198.18.0.1/32", "dev", "lo")
    f = start_filter(env={"METRICS_ADDR": address, "NTHREADS": "2"})
    assert f.load([token("evil")])
    scrape_text(netns, address.replace("0.0.0.0", "127.0.0.1"))
    warnings = [l for l in f.err.snapshot() if l.startswith("[warning] [metrics] ")]
    assert warnings == ([f"[warning] [metrics] metrics on {address} can be read beyond this host's "
                         "loopback: whoever reaches the port sees what is blocked and how much; "
                         "bind 127.0.0.1 or allow only the scraper to it"] if warned else [])


def test_kernel_queue_counters_are_the_kernels(netns, start_filter):
    queue_v4(netns, UDP_PORT)
    f = start_filter(env={"METRICS_ADDR": METRICS})
    # While the filter is stopped the kernel queues what fits in the queue and
    # the filter's socket buffer and drops the rest (no --queue-bypass: fail
    # closed); far more datagrams than either holds by default.
    sent = 20000
    os.kill(f.proc.pid, signal.SIGSTOP)
    try:
        send(netns, "127.0.0.1", UDP_PORT, [b"x"] * sent)
    finally:
        os.kill(f.proc.pid, signal.SIGCONT)
    kernel = wait_queues_idle(netns)[1000]
    assert kernel.dropped + kernel.user_dropped > 0
    got = parse(scrape_text(netns))
    assert got[q("nfqfilter_kernel_queue_dropped_total")] == kernel.dropped
    assert got[q("nfqfilter_kernel_user_dropped_total")] == kernel.user_dropped
    assert got[q("nfqfilter_kernel_queue_waiting_packets")] == 0
    # What the kernel let in reached the filter.
    assert got[q("nfqfilter_received_packets_total")] == sent - kernel.dropped - kernel.user_dropped


def listening(ns):
    """The namespace's listening TCP sockets as "addr:port" (it has no others)."""
    out = ns.exec("ss", "-Hltn").stdout
    return sorted(line.split()[3] for line in out.splitlines())


@pytest.mark.parametrize("env", [{}, {"METRICS_ADDR": ""}])
def test_without_metrics_addr_nothing_listens(netns, start_filter, env):
    f = start_filter(env=env)
    assert f.load([token("evil")])
    assert listening(netns) == []
    assert not [l for l in f.err.snapshot() if "metrics" in l]


def test_with_metrics_addr_one_socket_serves_every_queue(netns, start_filter):
    f = start_filter(env={"METRICS_ADDR": METRICS, "NTHREADS": "3"})
    assert (f.first, f.last) == (1000, 1002)
    assert listening(netns) == [METRICS]
    assert f"[info] [main] Serving metrics on http://{METRICS}/metrics" in f.err.snapshot()
    text = scrape_text(netns)
    promtool_check(text)
    got = parse(text)
    for queue in (1000, 1001, 1002):
        for name in ("nfqfilter_received_packets_total", "nfqfilter_tcp_connections",
                     "nfqfilter_kernel_queue_dropped_total"):
            assert q(name, queue) in got
    # Everything of ours is prefixed; the rest is the HTTP library's own.
    assert all(k[0].startswith(("nfqfilter_", "exposer_")) for k in got)


def test_unusable_metrics_addr_fails_start_up(netns, start_filter):
    cases = [
        ("127.0.0.1:9464", "cannot serve metrics on 127.0.0.1:9464: "),  # taken, below
        ("198.18.0.1:9464", "cannot serve metrics on 198.18.0.1:9464: "),  # not ours here
        ("127.0.0.1", 'METRICS_ADDR is not HOST:PORT'),
        ("[::1]:9464", 'METRICS_ADDR is not HOST:PORT'),
    ]
    listener = netns.popen("/usr/bin/python3", "-c",
                           "import socket,sys\ns=socket.socket()\ns.bind(('127.0.0.1',9464))\n"
                           "s.listen()\nprint('READY',flush=True)\nsys.stdin.read()",
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert listener.stdout.readline().strip() == b"READY"
        for address, reason in cases:
            f = start_filter(env={"METRICS_ADDR": address}, wait_queues=False)
            assert f.wait() == 1, address
            f.err.wait_for(lambda l: l.startswith("[fatal] "))
            fatal = [l for l in f.err.snapshot() if l.startswith("[fatal] ")]
            assert len(fatal) == 1 and fatal[0].startswith("[fatal] [main] " + reason), fatal
            deadline = time.monotonic() + 5
            while not f.out.closed and time.monotonic() < deadline:
                time.sleep(0.01)
            assert f.out.closed and f.out.snapshot() == []  # no QUEUES line
            assert 1000 not in queue_stats(netns)
    finally:
        listener.kill()
        listener.wait()


# Opens 200 connections to the endpoint inside the namespace: 50 slow-loris
# clients that send a request head a byte at a time and never finish it, 100
# that connect and say nothing, 50 that send garbage; keeps opening new ones as
# old ones are closed, until its standard input ends.
ABUSER = r"""
import socket, sys, threading, time
host, port = sys.argv[1], int(sys.argv[2])
stop = threading.Event()
def connect():
    s = socket.socket()
    s.settimeout(2)
    s.connect((host, port))
    return s
def slow():
    while not stop.is_set():
        try:
            s = connect()
            for b in b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 10000:
                if stop.is_set():
                    break
                s.send(bytes([b]))
                time.sleep(0.2)
        except OSError:
            time.sleep(0.05)
def idle():
    while not stop.is_set():
        try:
            s = connect()
            s.recv(1)  # until the server closes it
        except OSError:
            time.sleep(0.05)
def garbage():
    while not stop.is_set():
        try:
            s = connect()
            s.sendall(b"\x16\x03\x01 not http\r\n\r\n")
            s.recv(4096)
            s.close()
            time.sleep(0.05)
        except OSError:
            time.sleep(0.05)
threads = [threading.Thread(target=f, daemon=True)
           for f in [slow] * 50 + [idle] * 100 + [garbage] * 50]
for t in threads:
    t.start()
time.sleep(1)
print("READY", flush=True)
sys.stdin.read()
stop.set()
"""


def test_slow_and_malformed_clients_do_not_keep_scrapes_out(netns, start_filter):
    f = start_filter(env={"METRICS_ADDR": METRICS, "METRICS_TIMEOUT": "2"})
    assert f.load([token("evil")])
    netns.exec("ip", "link", "set", "lo", "up")
    abuser = netns.popen("/usr/bin/python3", "-c", ABUSER, "127.0.0.1", "9464",
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert abuser.stdout.readline().strip() == b"READY"
        slowest = 0.0
        for _ in range(20):
            start = time.monotonic()
            res = netns.exec("curl", "-sS", "--max-time", "3", f"http://{METRICS}/metrics",
                             check=False)
            slowest = max(slowest, time.monotonic() - start)
            assert res.returncode == 0, res.stderr
            assert "nfqfilter_received_packets_total" in res.stdout
            time.sleep(0.2)
        got = parse(scrape_text(netns))
    finally:
        abuser.stdin.close()
        abuser.wait(10)
    # Each scrape is answered at once, beside 200 clients that hold connections.
    assert slowest < 1.5
    # Connections were closed for new ones (200 clients, at most 64 open),
    # slow ones at METRICS_TIMEOUT, and garbage was answered with an error.
    assert got[key("nfqfilter_metrics_connections_evicted_total")] > 0
    assert got[key("nfqfilter_metrics_refused_total")] > 0
    assert got[key("nfqfilter_metrics_scrapes_total")] >= 20
    assert [l for l in f.err.snapshot() if "METRICS_MAX_CONNECTIONS=64 connections open" in l]


def test_requests_other_than_get_metrics_are_refused(netns, start_filter):
    start_filter(env={"METRICS_ADDR": METRICS})
    cases = [
        (["-X", "POST"], "/metrics", "405"),
        ([], "/", "404"),
        ([], "/metricsx", "404"),
        ([], "/metrics?x=1", "200"),
    ]
    for extra, path, status in cases:
        res = netns.exec("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "3",
                         *extra, f"http://{METRICS}{path}", check=False)
        assert res.stdout == status, (extra, path, res.stdout)
    # A head longer than 8 KiB is refused, not read on.
    res = netns.exec("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "3",
                     "-H", "X-Long: " + "a" * 9000, f"http://{METRICS}/metrics", check=False)
    assert res.stdout == "400"
