# SPDX-License-Identifier: GPL-2.0-or-later
"""UDP filtering end to end: datagrams on 127.0.0.1 / ::1 inside a private
namespace are queued with iptables to nfqfilter, which drops those a C rule
matches (one BLOCKED line each) and lets every other datagram through intact.
Also: reloads, rejected lines, malformed packets, the end of standard input
under traffic, and the integrity of the output lines."""
import random
import re
import time

import pytest
from scapy.all import IP, IPv6, TCP, UDP, Raw

from conftest import token
from udp_helpers import (Receiver, blocked_lines, expect_pass_and_block, queue_stats, queue_v4,
                         queue_v6, segmented_datagrams, send, send_raw, send_segmented, start_flood,
                         wait_blocked_lines, wait_queues_idle)

PORT = 5000


@pytest.fixture
def receivers():
    started = []

    def _start(ns, addr, port=PORT):
        rx = Receiver(ns, addr, port)
        started.append(rx)
        return rx

    yield _start
    for rx in started:
        rx.stop()


@pytest.mark.parametrize("family", ["ipv4", "ipv6"])
def test_c_rules_drop_matching_datagrams_only(netns, start_filter, receivers, family):
    addr = "127.0.0.1" if family == "ipv4" else "::1"
    (queue_v4 if family == "ipv4" else queue_v6)(netns, PORT)
    rx = receivers(netns, addr)
    f = start_filter()
    evil, secret, bad = token("ev[i1]l"), token("secret", case_sensitive=False), token("bad", "S")
    assert f.load([evil, bad, secret])
    expect_pass_and_block(
        f, netns, rx, addr, PORT,
        blocked=[(b"xxevilxx", evil), (b"ev1l", evil), (b"a SeCrEt b", secret)],
        passed=[b"good", b"EVIL",             # the evil rule is case-sensitive
                b"bad bad bad",               # S rules never apply to UDP
                b"",                          # no payload: accepted without matching
                bytes(range(256)) * 5])       # binary and larger than one line of anything
    # Each block is logged with the rule and the datagram's endpoints.
    deadline = time.monotonic() + 5
    while True:
        blocks = [l for l in f.err.snapshot() if l.startswith("[info] [block] ")]
        if len(blocks) >= 3 or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    assert len(blocks) == 3
    assert all(re.fullmatch(r"\[info\] \[block\] \S+ udp \S+:\d+ - \S+:%d" % PORT, l) for l in blocks)
    assert blocks[0].split()[2] == evil


def test_rules_of_an_empty_rule_set_block_nothing(netns, start_filter, receivers):
    queue_v4(netns, PORT)
    rx = receivers(netns, "127.0.0.1")
    f = start_filter()
    # Before any line only the empty start-up rule set is active.
    expect_pass_and_block(f, netns, rx, "127.0.0.1", PORT, [], [b"evil", b"anything"])


@pytest.mark.parametrize("mode", [None, "", "block", "BLOCK", "Block", "block "])
def test_each_match_mode_filters_datagrams_whole(netns, start_filter, receivers, mode):
    queue_v4(netns, PORT)
    rx = receivers(netns, "127.0.0.1")
    f = start_filter(env={} if mode is None else {"MATCH_MODE": mode})
    tail, head, split = token("abc$"), token("^start"), token("splitme")
    assert f.load([tail, head, split])
    # In either mode a datagram is matched alone: anchors see its own start and
    # end, and nothing carries over from one datagram to the next.
    expect_pass_and_block(
        f, netns, rx, "127.0.0.1", PORT,
        blocked=[(b"xxabc", tail), (b"start here", head)],
        passed=[b"abcxx", b"not start", b"spl", b"itme", b"xab", b"c"])


def test_reload_bad_line_and_empty_line(netns, start_filter, receivers):
    queue_v4(netns, PORT)
    rx = receivers(netns, "127.0.0.1")
    f = start_filter()
    first, second = token("alpha"), token("beta")
    assert f.load([first])
    expect_pass_and_block(f, netns, rx, "127.0.0.1", PORT, [(b"alpha", first)], [b"beta"])

    # A reload replaces the whole rule set, from the next datagram on.
    assert f.load([second])
    expect_pass_and_block(f, netns, rx, "127.0.0.1", PORT, [(b"beta", second)], [b"alpha"])

    # A line with a malformed token is rejected whole; the rule set stays.
    start = len(f.err.snapshot())
    assert not f.load([token("alpha"), "2Cabcd", token("gamma")])
    # (A block's "[info] [block]" line of the check before may come late.)
    assert [l for l in f.err.snapshot()[start:] if not l.startswith("[info] [block]")] == [
        f"[info] [updater] Updating configuration with line {token('alpha')} 2Cabcd {token('gamma')}",
        "[warning] [decode_regex] invalid is_case_sensitive (2) in '2Cabcd', must be '1' or '0', skipping...",
        "[error] [updater] Failed to build new configuration!",
    ]
    expect_pass_and_block(f, netns, rx, "127.0.0.1", PORT, [(b"beta", second)],
                          [b"alpha", b"gamma"])

    # So is a line whose expression does not compile.
    assert not f.load([token("(unclosed")])
    expect_pass_and_block(f, netns, rx, "127.0.0.1", PORT, [(b"beta", second)], [b"(unclosed"])

    # An empty line clears every rule.
    assert f.load([])
    expect_pass_and_block(f, netns, rx, "127.0.0.1", PORT, [], [b"alpha", b"beta"])


def test_balanced_queues_each_filter(netns, start_filter, receivers):
    queue_v4(netns, PORT, "1000:1003")
    rx = receivers(netns, "127.0.0.1")
    f = start_filter(env={"NTHREADS": "4"})
    assert (f.first, f.last) == (1000, 1003)
    rule = token("drop-me")
    assert f.load([rule])
    # The balance hashes the addresses: many sources spread over the queues.
    sources = [f"127.0.0.{i}" for i in range(2, 34)]
    start = len(f.out.snapshot())
    for src in sources:
        send(netns, "127.0.0.1", PORT, [b"drop-me " + src.encode(), b"keep " + src.encode()], src)
    for src in sources:
        rx.wait_payload(b"keep " + src.encode())
    wait_queues_idle(netns)
    assert sorted(rx.received()) == sorted(b"keep " + s.encode() for s in sources)
    assert wait_blocked_lines(f, start, len(sources)) == ["BLOCKED " + rule] * len(sources)
    used = [q for q, s in queue_stats(netns).items() if s.id_sequence > 0]
    assert len(used) >= 2, used


# Crafted packets queued on OUTPUT (the input path would drop them before any
# hook). `warns` tells whether libtins refuses the bytes (a wrong IPv4 total
# length alone is read past, not refused); "via-v6" rows and bare IPv4 bytes go
# out on an IPv6 raw socket, whose header the kernel leaves alone, so the
# filter gets IPv4-looking bytes that an IPv4 raw socket could not send.
def _v4(**kw):
    return IP(src="127.0.0.1", dst="127.0.0.1", **kw)


def _v6(**kw):
    return IPv6(src="::1", dst="::1", **kw)


GOOD_V4 = bytes(_v4() / UDP(sport=1, dport=9) / Raw(b"x" * 20))
MALFORMED = [
    # (id, raw socket family, packet bytes, warns)
    ("udp-header-cut", 4, bytes(_v4(proto=17) / Raw(b"\x00\x01\x00")), True),
    ("tcp-header-cut", 4, bytes(_v4(proto=6) / Raw(b"\x00\x01\x00\x02\x00\x00")), True),
    ("tcp-offset-past-end", 4, bytes(_v4() / TCP(dataofs=15) / Raw(b"a" * 4)), True),
    ("ihl-past-end", 6, b"\x4f" + GOOD_V4[1:], True),
    ("total-length-too-big", 6, GOOD_V4[:2] + b"\x03\xe8" + GOOD_V4[4:], False),
    ("total-length-below-header", 6, GOOD_V4[:2] + b"\x00\x0a" + GOOD_V4[4:], False),
    ("udp-cut-in-v4-via-v6", 6, bytes(_v4(proto=17) / Raw(b"\x00\x01\x00")) + bytes(20), True),
    ("v6-udp-header-cut", 6, bytes(_v6(nh=17) / Raw(b"\x00\x01\x00")), True),
    ("v6-tcp-header-cut", 6, bytes(_v6(nh=6) / Raw(b"\x00\x01\x00\x02\x00\x00")), True),
    # Dropped before it is parsed, without a warning: a receiver discards it.
    ("v6-ext-header-past-end", 6, bytes(_v6(nh=0) / Raw(b"\x11\xff" + bytes(6))), False),
    ("v6-garbage", 6, b"\x6f" + bytes(range(1, 60)), True),
    ("version-9-garbage", 6, b"\x9a" + bytes(range(100, 160)), True),
]
WARNING = "[warning] [NetfilterQueue.queue_cb] malformed packet accepted unchanged: "


def _malformed_filter(netns, start_filter, receivers):
    queue_v4(netns, PORT)
    for v6 in (False, True):
        netns.iptables("-A", "OUTPUT", "-m", "mark", "--mark", "7", "-j", "NFQUEUE",
                       "--queue-num", "1000", v6=v6)
    rx = receivers(netns, "127.0.0.1")
    f = start_filter()
    assert f.load([token("evil")])
    return f, rx


@pytest.mark.parametrize("name, family, packet, warns", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_packet_is_accepted_and_filter_goes_on(netns, start_filter, receivers, name,
                                                         family, packet, warns):
    f, rx = _malformed_filter(netns, start_filter, receivers)
    seen = queue_stats(netns)[1000].id_sequence
    err_start = len(f.err.snapshot())
    assert send_raw(netns, family, [packet]) == [0], "the kernel refused the crafted packet"
    stats = wait_queues_idle(netns)
    # The filter got it and gave it a verdict.
    assert stats[1000].id_sequence == seen + 1 and stats[1000].waiting == 0
    warnings = [l for l in f.err.snapshot()[err_start:] if l.startswith(WARNING)]
    assert len(warnings) == (1 if warns else 0), f.err.snapshot()[err_start:]
    assert f.proc.poll() is None
    expect_pass_and_block(f, netns, rx, "127.0.0.1", PORT, [(b"an evil one", token("evil"))],
                          [b"a good one"])


def test_malformed_flood_is_rate_limited(netns, start_filter, receivers):
    f, rx = _malformed_filter(netns, start_filter, receivers)
    bad = bytes(_v4(proto=17) / Raw(b"\x00\x01\x00"))
    err_start = len(f.err.snapshot())
    began = time.monotonic()
    assert send_raw(netns, 4, [bad], count=1000) == [0]
    wait_queues_idle(netns)
    elapsed = time.monotonic() - began
    lines = f.err.snapshot()[err_start:]
    assert all(l.startswith(WARNING) for l in lines), lines
    # A handful per second at most.
    assert 1 <= len(lines) <= 5 * (int(elapsed) + 2), (elapsed, len(lines))
    # The next one, a second later, accounts for the lines held back.
    time.sleep(1.1)
    assert send_raw(netns, 4, [bad]) == [0]
    last = f.err.wait_prefix(WARNING, start=err_start + len(lines))
    held = [int(m.group(1)) for l in lines + [last]
            for m in [re.search(r" \((\d+) similar lines held back\)$", l)] if m]
    assert len(lines) + 1 + sum(held) == 1001, (lines, last)
    expect_pass_and_block(f, netns, rx, "127.0.0.1", PORT, [(b"evil", token("evil"))], [b"fine"])


FLOOD_SOURCES = [f"127.0.0.{i}" for i in range(2, 18)]


def test_end_of_input_under_traffic_exits_1(netns, start_filter):
    queue_v4(netns, PORT, "1000:1003")
    rule = token("flood")
    flood, _ = start_flood(netns, "127.0.0.1", PORT, [b"flood " * 10, b"pass " * 10],
                           FLOOD_SOURCES)
    rng = random.Random(4)
    try:
        for round_ in range(20):
            f = start_filter(env={"NTHREADS": "4"})
            assert (f.first, f.last) == (1000, 1003)
            assert f.load([rule])
            f.out.wait_prefix("BLOCKED ")          # workers are busy matching
            time.sleep(rng.uniform(0, 0.05))
            f.close_stdin()
            rc = f.wait(5)                          # raises on a hang
            assert rc == 1, (round_, rc, f.err.snapshot()[-5:])
            f.err._thread.join(5)
            # Workers may still log blocks between the last line and the exit.
            lines = f.err.snapshot()
            assert "[fatal] [updater] cin.eof()" in lines, round_
            after = lines[lines.index("[fatal] [updater] cin.eof()") + 1:]
            assert all(l.startswith("[info] [block] ") for l in after), (round_, after[:3])
    finally:
        flood.kill()
        flood.wait()


def test_start_under_flood_keeps_running(netns, start_filter, receivers):
    # Queue 1000 is bound first and floods while the other 49 queues are bound
    # and the workers start: its socket overruns before its worker reads it.
    # An overrun must never surface as a receive error that ends the worker.
    queue_v4(netns, PORT)
    netns.iptables("-A", "INPUT", "-p", "udp", "--dport", str(PORT + 1), "-j", "NFQUEUE",
                   "--queue-num", "1000")
    rx = receivers(netns, "127.0.0.1")
    flood, _ = start_flood(netns, "127.0.0.1", PORT + 1, [b"noise " * 10], FLOOD_SOURCES)
    try:
        f = start_filter(env={"NTHREADS": "50"})
        assert (f.first, f.last) == (1000, 1049)
        time.sleep(0.5)
        assert f.proc.poll() is None, f.err.snapshot()[-3:]
    finally:
        flood.kill()
        flood.wait()
    wait_queues_idle(netns)
    assert f.load([token("evil")])
    expect_pass_and_block(f, netns, rx, "127.0.0.1", PORT, [(b"evil", token("evil"))], [b"fine"])
    assert f.proc.poll() is None


LINE_FORMATS = re.compile(r"QUEUES \d+ \d+|BLOCKED \S+|\[\+\] New connection \S+ - \S+"
                          r"|\[\+\] Connection closed: \S+ - \S+")


def test_output_lines_never_interleave(netns, start_filter):
    queue_v4(netns, PORT, "1000:1003")
    f = start_filter(env={"NTHREADS": "4"})
    # Long rule texts make torn lines likely if lines were written in pieces.
    rules = [token(w * 40) for w in ("a", "b", "c", "d")]
    assert f.load(rules)
    payloads = [w.encode() * 40 for w in ("a", "b", "c", "d")]
    flood, flood_out = start_flood(netns, "127.0.0.1", PORT, payloads, FLOOD_SOURCES, count=20000)
    flood_out.wait_prefix("SENT ", timeout=60)
    flood.wait()
    stats = wait_queues_idle(netns)
    delivered = sum(s.id_sequence - s.user_dropped for s in stats.values())
    assert sum(1 for s in stats.values() if s.id_sequence > 0) >= 2
    deadline = time.monotonic() + 10
    while len(f.out.snapshot()) < 1 + delivered and time.monotonic() < deadline:
        time.sleep(0.05)
    lines = f.out.snapshot()
    bad = [l for l in lines if not LINE_FORMATS.fullmatch(l)]
    assert bad == []
    allowed = {"BLOCKED " + r for r in rules}
    blocked = [l for l in lines if l.startswith("BLOCKED ")]
    assert set(blocked) <= allowed
    # Every datagram the filter got was matched and reported once.
    assert len(blocked) == delivered


# A UDP_SEGMENT sender (a QUIC server) on OUTPUT: one aggregate of five
# datagrams, how each way of queueing it treats them. The case without a
# filter is the control: every datagram arrives, the matching one included.
SEGMENT_CASES = {
    "no filter": None,
    # segmented by the kernel before queueing (the default)
    "segmented": {},
    # taken whole: the datagrams' bounds are unknown, so it is dropped whole
    "whole": {"QUEUE_GSO": "1"},
    # QUEUE_GSO=1 with UDP on the segment queue, as nfqctl routes it
    "segment queue": {"QUEUE_GSO": "1", "NTHREADS": "2", "SEGMENT_QUEUES": "1"},
}


@pytest.mark.parametrize("family", ["ipv4", "ipv6"])
@pytest.mark.parametrize("case", SEGMENT_CASES)
def test_udp_segment_sender_on_output_keeps_datagrams_exact(netns, start_filter, receivers, case, family):
    """Wherever it is segmented before queueing, each datagram of the
    aggregate is matched alone: a pattern across two of them drops neither,
    the one that holds it is dropped, the others arrive."""
    addr = "127.0.0.1" if family == "ipv4" else "::1"
    rx = receivers(netns, addr)
    env = SEGMENT_CASES[case]
    rule = token("quic-secret")
    datagrams, matching = segmented_datagrams(b"quic-secret")
    if env is not None:
        f = start_filter(env)
        queue = f.first
        if case == "segment queue":
            # Announced right after QUEUES: the block's last queue, bound without GSO.
            seg = f.out.wait_prefix("SEGMENT QUEUES ", timeout=2)
            assert seg == f"SEGMENT QUEUES {f.last} {f.last}"
            assert f.out.snapshot()[:2] == [f"QUEUES {f.first} {f.last}", seg]
            queue = f.last
        else:
            assert not any(l.startswith("SEGMENT QUEUES") for l in f.out.snapshot())
        netns.iptables("-A", "OUTPUT", "-p", "udp", "--dport", str(PORT), "-j", "NFQUEUE",
                       "--queue-num", str(queue), v6=family == "ipv6")
        assert f.load([rule])
    send_segmented(netns, addr, PORT, datagrams)
    if env is None:
        assert rx.wait_count(len(datagrams)) == datagrams
        return
    if case == "whole":
        time.sleep(0.5)
        assert rx.received() == []
        assert f.err.wait_for(lambda l: "GSO aggregate" in l).startswith("[warning] ")
        return
    got = rx.wait_count(len(datagrams) - 1)
    assert got == datagrams[:matching] + datagrams[matching + 1:]
    assert wait_blocked_lines(f, 0, 1) == ["BLOCKED " + rule]
    # Each datagram was queued alone: the kernel segmented the aggregate.
    assert queue_stats(netns)[queue].id_sequence == len(datagrams)
