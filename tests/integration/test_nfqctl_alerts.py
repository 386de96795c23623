# SPDX-License-Identifier: GPL-2.0-or-later
"""Rules that only alert, stable rule ids and EVE alert records, end to end:
`nfqctl run` in a private namespace with an alert-only rule beside a blocking
one (the alerting connection is delivered whole with its alert event, the
blocking one cut), `--monitor` (nothing cut, everything alerted), the ids in
events and in the filter's metrics, a repeated id refused by `check`, and
every block and alert event read by a strict reader of EVE's alert fields."""
import ipaddress
import json
import re
import subprocess
import time

import pytest

from tcp_helpers import Peers
from test_nfqctl import NFQCTL, TCP_PORT, UDP_PORT, ctl, expect_udp  # noqa: F401 (ctl: a fixture)
from udp_helpers import Receiver

METRICS = "127.0.0.1:9464"

RULES = """\
client /probe/ alert id=1001 msg="probe seen" category="Attempted Information Leak"
client /attack/ id=1002
server /leak-[0-9]+/ alert
"""

# EVE's alert record as Suricata's readers take it: each member's type, and
# those of its "alert" object (category only when the rule gives one).
EVE_TOP = {"timestamp": str, "flow_id": int, "event_type": str, "src_ip": str, "src_port": int,
           "dest_ip": str, "dest_port": int, "proto": str, "alert": dict}
EVE_ALERT = {"action": str, "gid": int, "signature_id": int, "rev": int, "signature": str,
             "severity": int}
EVE_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d{4}")


def strict_eve_alert(e):
    """Checks `e` as a strict EVE reader would; returns its alert object."""
    for name, kind in EVE_TOP.items():
        assert name in e, f"no {name} in {e}"
        assert type(e[name]) is kind, f"{name} is {type(e[name]).__name__} in {e}"
    assert EVE_TIME.fullmatch(e["timestamp"]), e["timestamp"]
    assert e["event_type"] == "alert"
    assert e["proto"] in ("TCP", "UDP")
    assert 0 <= e["flow_id"] < 2 ** 53
    for side in ("src", "dest"):
        ipaddress.ip_address(e[side + "_ip"])
        assert 0 <= e[side + "_port"] <= 65535
    a = e["alert"]
    for name, kind in EVE_ALERT.items():
        assert type(a.get(name)) is kind, f"alert.{name} in {e}"
    assert a["action"] in ("allowed", "blocked")
    assert set(a) <= set(EVE_ALERT) | {"category"}
    if "category" in a:
        assert type(a["category"]) is str
    return a


@pytest.fixture
def peers(netns):
    p = Peers(netns)
    yield p
    p.stop()


@pytest.fixture
def receiver(netns):
    started = []

    def _start(addr):
        rx = Receiver(netns, addr, UDP_PORT)
        started.append(rx)
        return rx

    yield _start
    for rx in started:
        rx.stop()


def events_of(c):
    return [json.loads(l) for l in c.out.snapshot()]


def scrape(ns):
    text = ns.exec("curl", "-sS", "--max-time", "5", f"http://{METRICS}/metrics").stdout
    return {line.rsplit(" ", 1)[0]: float(line.rsplit(" ", 1)[1])
            for line in text.splitlines() if line and not line.startswith("#")}


def per_rule(samples, family, rule):
    return sum(v for k, v in samples.items() if k.startswith(family + "{") and f'rule="{rule}"' in k)


@pytest.mark.parametrize("addr", ["127.0.0.1", "::1"])
def test_alert_only_rules_beside_blocking_ones(netns, ctl, tmp_path, peers, receiver, addr):
    rules = tmp_path / "alerts.rules"
    rules.write_text(RULES)
    rx = receiver(addr)
    peers.listen(addr, TCP_PORT)
    c = ctl(rules, "--tcp", str(TCP_PORT), "--udp", str(UDP_PORT), "--json", "--metrics", METRICS)
    c.wait_started()

    # The alerting connection, both directions: every byte arrives, and it goes on.
    watched = peers.connect(addr, TCP_PORT, nodelay=True)
    watched.send("c", b"GET /probe")
    watched.wait_received("s", b"GET /probe")
    watched.send("s", b"leak-42")
    watched.wait_received("c", b"leak-42")
    watched.send("c", b" and more")
    watched.wait_received("s", b"GET /probe and more")
    assert not watched.ended("s") and not watched.ended("c")
    # The blocking rule still cuts, on another connection.
    cut = peers.connect(addr, TCP_PORT, nodelay=True)
    cut.send("c", b"an attack")
    cut.wait_ended("s")
    assert cut.received("s") == b""
    # Datagrams: the alerting one arrives, the blocked one does not.
    expect_udp(netns, rx, addr, blocked=[b"attack"], passed=[b"probe"])

    c.wait_out(lambda l: '"event":"block"' in l and '"proto":"tcp"' in l)
    c.wait_out(lambda l: '"event":"alert"' in l and '"proto":"udp"' in l)
    samples = scrape(netns)
    assert c.stop() == 0
    events = events_of(c)
    alerts = [e for e in events if e["event"] == "alert"]
    blocks = [e for e in events if e["event"] == "block"]
    for e in alerts + blocks:
        a = strict_eve_alert(e)
        assert a["action"] == ("allowed" if e["event"] == "alert" else "blocked")

    by_rule = {(e["alert"]["signature_id"], e["proto"]): e for e in alerts}
    probe = by_rule[(1001, "TCP")]
    assert probe["action"] == "pass" and probe["rule"]["id"] == 1001
    assert probe["alert"]["signature"] == "probe seen"
    assert probe["alert"]["category"] == "Attempted Information Leak"
    assert (probe["src_port"], probe["dest_port"]) == (watched.cport, TCP_PORT)
    # A server rule's match is data the server sent; without an id it is 0 and named by its line.
    leak = by_rule[(0, "TCP")]
    assert leak["alert"]["signature"] == f"{rules}:3" and "category" not in leak["alert"]
    assert (leak["src_port"], leak["dest_port"]) == (TCP_PORT, watched.cport)
    assert leak["flow_id"] == probe["flow_id"]  # one connection, one flow
    assert (1001, "UDP") in by_rule
    # Each alert-only rule once per connection and direction (stream mode).
    assert len([e for e in alerts if e["proto"] == "TCP"]) == 2
    assert sorted((b["proto"], b["alert"]["signature_id"]) for b in blocks) == [("TCP", 1002), ("UDP", 1002)]
    tcp_block = next(b for b in blocks if b["proto"] == "TCP")
    assert tcp_block["src_port"] == cut.cport and tcp_block["flow_id"] != probe["flow_id"]
    totals = next(e for e in events if e["event"] == "totals")
    assert (totals["alerts"], totals["cut"], totals["dropped"]) == (3, 1, 1)

    # The filter's metrics name the rules by id, and tell alerts from blocks.
    assert per_rule(samples, "nfqfilter_rule_alerts_total", "1001") == 2
    assert per_rule(samples, "nfqfilter_rule_blocks_total", "1002") == 2
    assert per_rule(samples, "nfqfilter_rule_blocks_total", "1001") == 0
    assert sum(v for k, v in samples.items() if k.startswith("nfqfilter_alerts_total{")) == 3
    assert not any("probe" in k or "attack" in k for k in samples)


def test_monitor_cuts_nothing_and_alerts_everything(netns, ctl, tmp_path, peers, receiver):
    rules = tmp_path / "block.rules"
    rules.write_text("client /attack/ id=7\nserver /secret/\n")
    rx = receiver("127.0.0.1")
    peers.listen("127.0.0.1", TCP_PORT)
    c = ctl(rules, "--tcp", str(TCP_PORT), "--udp", str(UDP_PORT), "--monitor")
    c.wait_started()
    assert any(l.endswith(", monitor (every rule only alerts)") for l in c.out.snapshot())
    conn = peers.connect("127.0.0.1", TCP_PORT, nodelay=True)
    conn.send("c", b"an attack")
    conn.wait_received("s", b"an attack")
    conn.send("s", b"the secret")
    conn.wait_received("c", b"the secret")
    conn.send("c", b"!")
    conn.wait_received("s", b"an attack!")
    expect_udp(netns, rx, "127.0.0.1", blocked=[], passed=[b"attack"])
    c.wait_out(lambda l: re.search(r" alert id 7 \(\S+:1\) client /attack/: udp \S+ - \S+:%d passed$" % UDP_PORT, l))
    c.wait_out(lambda l: l.endswith(f" alert {rules}:2 server /secret/: tcp 127.0.0.1:{conn.cport} - "
                                    f"127.0.0.1:{TCP_PORT} passed"))
    assert c.stop() == 0
    out = c.out.snapshot()
    assert not any(" block " in l for l in out), out
    assert any(re.search(r" totals: 0 connections cut, 0 datagrams dropped, 3 alerts, 1 connections opened", l)
               for l in out), out


def test_check_refuses_a_repeated_id(tmp_path):
    path = tmp_path / "ids.rules"
    path.write_text("client /a/ id=5\nclient /b/ alert id=6\n# c\nserver /c/ alert id=5\n")
    check = subprocess.run([NFQCTL, "check", str(path)], capture_output=True, text=True)
    assert check.returncode == 1
    assert check.stderr.splitlines() == [
        f"{path}:4: id 5 already given at line 1 (ids are unique in a file)",
        f"{path}: 1 error; the file would be refused",
    ]
    path.write_text("client /a/ id=5\nclient /b/ alert id=6\n")
    check = subprocess.run([NFQCTL, "check", str(path)], capture_output=True, text=True)
    assert check.returncode == 0, check.stderr
    assert check.stdout == f"{path}: 2 rules (2 client, 0 server; 1 only alert), all compile in block and stream mode\n"
