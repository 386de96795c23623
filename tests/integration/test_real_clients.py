# SPDX-License-Identifier: GPL-2.0-or-later
"""Transfers with real clients and servers over every path the filter sits on:
curl downloading from Python's http.server and uploading (PUT) to a small
Python server that stores the body, over loopback as it comes, through a
router of three namespaces (veths as they come, and with GRO on the router),
and on the server's own host (INPUT and OUTPUT). See topologies.py.

Clean files of 100 kB to 30 MB arrive byte for byte. A file with a server-rule
pattern in the middle of a download, or a client-rule pattern in the middle of
an upload, is cut: the receiver never gets the whole pattern (in stream mode
the first bytes of it may arrive in an earlier segment), the client sees the
connection end early, and the filter prints one BLOCKED line. The same cut
through the accept-all reference delivers the pattern, which shows that the
files, the servers and the queue rules would carry it.

With QUEUE_GSO=1 (aggregates queued whole) the same holds, in far fewer
queued packets; a cut off the input path leaves from the filter's raw socket.
"""
import hashlib
import os
import random
import signal
import subprocess
import time

import pytest

from conftest import BUILD, Filter, LineReader, token
from test_metrics import METRICS, key, parse, scrape_text
from tcp_helpers import queue_stats
from topologies import (CURL, TOPOLOGIES, TRANSFER_TIMEOUT, Router6, ServerHost6,
                        ServerHost6LinkLocal, curl_get, curl_put,
                        download_server, upload_server)

ACCEPT_ALL = os.environ.get("ACCEPT_ALL", os.path.join(BUILD, "accept_all"))
PORT = 8080
SERVER_PATTERN = b"nfq-reply-secret-5c1e9a"   # rule direction S: data the server sends
CLIENT_PATTERN = b"nfq-upload-secret-a27d4f"  # rule direction C: data the client sends
RULES = [token(SERVER_PATTERN, "S"), token(CLIENT_PATTERN, "C")]
SIZES = [100_000, 1_000_000, 30_000_000]
SIZE_IDS = ["100k", "1M", "30M"]
# transfer -> the pattern a rule cuts in that direction
PATTERNS = {"download": SERVER_PATTERN, "upload": CLIENT_PATTERN}


class Files:
    """Random files, clean or with a pattern in the middle, made once per module."""

    def __init__(self, directory):
        self.dir = directory
        self._made = {}

    def get(self, size, pattern=None):
        """Returns (name, data, offset of the pattern or None)."""
        key = (size, pattern)
        if key not in self._made:
            data = bytearray(random.Random(size).randbytes(size))
            offset = None
            if pattern:
                offset = size // 2
                data[offset:offset + len(pattern)] = pattern
            name = f"{'cut' if pattern else 'clean'}-{len(self._made)}-{size}.bin"
            (self.dir / name).write_bytes(data)
            self._made[key] = (name, bytes(data), offset)
        return self._made[key]


class AcceptAll:
    """The reference verdict loop on queue 1000 of a namespace."""

    def __init__(self, ns):
        self.proc = ns.popen(ACCEPT_ALL, "1000", "1000", stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = LineReader(self.proc.stdout)
        self.err = LineReader(self.proc.stderr)
        self.first = 1000
        self.out.wait_prefix("QUEUES ", timeout=20)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return Files(tmp_path_factory.mktemp("served"))


@pytest.fixture(params=list(TOPOLOGIES))
def topo(request):
    t = {**TOPOLOGIES, "router6": Router6, "server-host6": ServerHost6,
         "server-host6-ll": ServerHost6LinkLocal}[request.param]()
    try:
        yield t
    finally:
        t.close()


@pytest.fixture
def started(topo):
    """Processes to stop at teardown (anything with stop()), before the namespaces go."""
    procs = []
    yield procs
    for p in reversed(procs):
        p.stop()


def inline(topo, started, program="nfqfilter", env=None):
    """Starts the filter (stream mode, RULES, `env` beside) or the reference and
    queues the port to it."""
    if program == "nfqfilter":
        p = Filter(topo.queue_ns, {"MATCH_MODE": "stream", **(env or {})})
        started.append(p)
        assert p.load(RULES)
    else:
        p = AcceptAll(topo.queue_ns)
        started.append(p)
    topo.queue(PORT, p.first)
    return p


def assert_cut(topo, started, files, tmp_path, kind, size, f):
    """Runs a transfer of `size` bytes with the pattern of `kind` in it through
    the filter `f`: the receiver gets a prefix of what was sent, never the
    whole pattern, curl sees the transfer fail, and one BLOCKED line names
    the rule. Returns the description of what arrived."""
    pattern = PATTERNS[kind]
    name, data, offset = files.get(size, pattern)
    res, got = transfer(topo, started, files, tmp_path, kind, name)
    blocked = blocked_lines(f, 1)
    seen = f"{len(got)} of {size} bytes arrived (pattern at {offset}), curl exit {res.returncode}, {blocked}"
    assert data.startswith(got), "the receiver got bytes that were never sent: " + seen
    assert len(got) < offset + len(pattern), "the receiver read the whole pattern: " + seen
    assert res.returncode != 0, "curl saw the transfer complete: " + seen
    assert blocked == ["BLOCKED " + token(pattern, "S" if kind == "download" else "C")], seen
    return seen


def transfer(topo, started, files, tmp_path, kind, name):
    """Runs one download or upload of `name`; returns (curl result, bytes the receiver got)."""
    host = topo.url_host or (f"[{topo.server_addr}]" if ":" in topo.server_addr else topo.server_addr)
    url = f"http://{host}:{PORT}/{name}"
    if kind == "download":
        started.append(download_server(topo.server, topo.server_addr, PORT, files.dir))
        got = tmp_path / "downloaded"
        res = curl_get(topo.client, url, got)
        return res, got.read_bytes() if got.exists() else b""
    stored = tmp_path / "stored"
    stored.mkdir()
    server = upload_server(topo.server, topo.server_addr, PORT, stored)
    started.append(server)
    res = curl_put(topo.client, url, files.dir / name)
    server.out.wait_prefix(f"STORED {name} ", timeout=TRANSFER_TIMEOUT)
    return res, (stored / name).read_bytes()


def blocked_lines(f, expect, timeout=15.0):
    """The BLOCKED lines once `expect` of them arrived (or the time ran out), after a
    short pause in which any extra line would show."""
    deadline = time.monotonic() + timeout
    while len(_blocked(f)) < expect and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)
    return _blocked(f)


def _blocked(f):
    return [l for l in f.out.snapshot() if l.startswith("BLOCKED ")]


def digest(data):
    return hashlib.sha256(data).hexdigest()


def assert_whole(res, got, data):
    assert res.returncode == 0, f"curl exit {res.returncode}: {res.stderr.strip()}"
    assert (len(got), digest(got)) == (len(data), digest(data))


@pytest.mark.parametrize("size", SIZES, ids=SIZE_IDS)
@pytest.mark.parametrize("kind", ["download", "upload"])
def test_clean_transfer_arrives_whole(topo, files, started, tmp_path, kind, size):
    f = inline(topo, started)
    name, data, _ = files.get(size)
    res, got = transfer(topo, started, files, tmp_path, kind, name)
    assert_whole(res, got, data)
    assert blocked_lines(f, 0, timeout=0) == []


@pytest.mark.parametrize("size", SIZES, ids=SIZE_IDS)
@pytest.mark.parametrize("kind", ["download", "upload"])
def test_pattern_in_the_middle_cuts_transfer(topo, files, started, tmp_path, kind, size):
    assert_cut(topo, started, files, tmp_path, kind, size, inline(topo, started))


def test_accept_all_reference_delivers_the_pattern(topo, files, started, tmp_path):
    """Control: the 1 MB download the filter must cut arrives whole through the
    reference, and its packets did go through the queue."""
    inline(topo, started, "accept_all")
    name, data, _ = files.get(1_000_000, SERVER_PATTERN)
    res, got = transfer(topo, started, files, tmp_path, "download", name)
    assert_whole(res, got, data)
    assert queue_stats(topo.queue_ns).get(1000, 0) > 0


# ---------------------------------------------------------------------------
# For the TCP robustness work (retransmissions, connections that stay cut),
# not for the cut on every path: loss in front of the queue must not turn into
# false cuts or broken transfers. 1% of the forwarded packets, both
# directions, are dropped before they reach the queue.

@pytest.mark.parametrize("topo", ["router", "router-gro"], indirect=True)
def test_tcp_loss_clean_download_through_lossy_router_arrives_whole(topo, files, started, tmp_path):
    f = inline(topo, started)
    topo.queue_ns.iptables("-I", "FORWARD", "1", "-m", "statistic", "--mode", "random",
                           "--probability", "0.01", "-j", "DROP")
    name, data, _ = files.get(30_000_000)
    res, got = transfer(topo, started, files, tmp_path, "download", name)
    assert_whole(res, got, data)
    assert blocked_lines(f, 0, timeout=0) == []


# Loss behind the filter: the segments it passed are sent again, and must
# pass again as they are (first copy wins compares them with what passed and
# finds them the same). 1% of the packets of each direction are dropped after
# the queue: on loopback in the security table's INPUT chain (after the
# filter table's), through a router on the receivers' INPUT chains.
@pytest.mark.parametrize("topo", ["loopback", "router"], indirect=True)
def test_tcp_loss_behind_the_filter_clean_download_arrives_whole(topo, files, started, tmp_path):
    f = inline(topo, started)
    lossy = ["-m", "statistic", "--mode", "random", "--probability", "0.01", "-j", "DROP"]
    if topo.kind == "loopback":
        for match in ("--dport", "--sport"):
            topo.queue_ns.iptables("-t", "security", "-A", "INPUT", "-p", "tcp", match, str(PORT), *lossy)
    else:
        topo.client.iptables("-A", "INPUT", "-p", "tcp", "--sport", str(PORT), *lossy)
        topo.server.iptables("-A", "INPUT", "-p", "tcp", "--dport", str(PORT), *lossy)
    name, data, _ = files.get(30_000_000)
    res, got = transfer(topo, started, files, tmp_path, "download", name)
    assert_whole(res, got, data)
    assert blocked_lines(f, 0, timeout=0) == []
    assert not [l for l in f.err.snapshot() if "connection cut" in l], f.err.snapshot()
    points = [(topo.queue_ns, "security")] if topo.kind == "loopback" else [(topo.client, "filter"),
                                                                           (topo.server, "filter")]
    for ns, table in points:
        assert _dropped(ns, table) > 0, "no packet was lost behind the filter"


def _dropped(ns, table):
    """Packets the DROP rules of `table`'s INPUT chain took."""
    listing = ns.exec("iptables", "-w", "-t", table, "-L", "INPUT", "-v", "-x", "-n").stdout
    return sum(int(l.split()[0]) for l in listing.splitlines()[2:] if " DROP " in f" {l} ")


# FAIL_OPEN=1: while the filter is stopped, the kernel passes what does not fit
# in the queue uninspected (QUEUE_MAXLEN is 64 here: less than what the
# downloads keep in flight even when a slow, sanitized filter paces them, so
# the stall overflows it at once). Afterwards the filter
# takes each stream up where its receiver stands: no clean download is cut,
# during the stall or after it.
@pytest.mark.parametrize("topo", ["router"], indirect=True)
def test_fail_open_stall_cuts_no_clean_download(topo, files, started, tmp_path):
    f = Filter(topo.queue_ns, {"MATCH_MODE": "stream", "FAIL_OPEN": "1", "QUEUE_MAXLEN": "64"})
    started.append(f)
    assert f.load(RULES)
    topo.queue(PORT, f.first)
    started.append(download_server(topo.server, topo.server_addr, PORT, files.dir))
    name, data, _ = files.get(30_000_000)
    url = f"http://{topo.server_addr}:{PORT}/{name}"

    def downloads(count, rate):
        outs = [tmp_path / f"got-{time.monotonic_ns()}-{i}" for i in range(count)]
        procs = [topo.client.popen(CURL, "-sS", "--noproxy", "*", "--limit-rate", rate,
                                   "--max-time", str(TRANSFER_TIMEOUT), "-o", str(o), url,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                 for o in outs]
        return list(zip(procs, outs))

    def assert_all_whole(running):
        for proc, out in running:
            _, err = proc.communicate(timeout=TRANSFER_TIMEOUT + 30)
            got = out.read_bytes() if out.exists() else b""
            assert proc.returncode == 0, f"curl exit {proc.returncode}: {err.decode().strip()}"
            assert (len(got), digest(got)) == (len(data), digest(data))

    during = downloads(4, "6M")
    time.sleep(1.5)
    os.kill(f.proc.pid, signal.SIGSTOP)
    try:
        time.sleep(3)
    finally:
        os.kill(f.proc.pid, signal.SIGCONT)
    assert_all_whole(during)
    assert_all_whole(downloads(6, "20M"))
    assert blocked_lines(f, 0, timeout=0) == []
    assert not [l for l in f.err.snapshot() if "connection cut" in l], f.err.snapshot()
    assert [l for l in f.err.snapshot() if "following it from there" in l], \
        "the stall passed nothing uninspected: no test of the take-up"


# ---------------------------------------------------------------------------
# QUEUE_GSO=1: aggregates (TSO on the senders, GRO on the router) are queued
# whole, and still every clean byte arrives and every cut reaches the
# receiver: in the verdict on local input, from the filter's raw socket on
# FORWARD and OUTPUT.
GSO = {"QUEUE_GSO": "1"}


def gso_env(topo):
    """QUEUE_GSO=1, and on a router the busy poll nfqctl gives a gateway."""
    return {**GSO, "BUSY_POLL_US": "50"} if topo.kind.startswith("router") else GSO


@pytest.mark.parametrize("kind", ["download", "upload"])
def test_aggregates_queued_whole_arrive_whole(topo, files, started, tmp_path, kind):
    f = inline(topo, started, env=gso_env(topo))
    name, data, _ = files.get(30_000_000)
    res, got = transfer(topo, started, files, tmp_path, kind, name)
    assert_whole(res, got, data)
    assert blocked_lines(f, 0, timeout=0) == []
    if topo.kind != "loopback":
        # At MTU 1500 the data alone is about 20,700 segments: aggregates
        # make the queue's packets (both directions) far fewer.
        queued = queue_stats(topo.queue_ns)[f.first]
        assert queued < len(data) // 1448 // 2, f"{queued} packets queued"


@pytest.mark.parametrize("kind", ["download", "upload"])
@pytest.mark.parametrize("topo", [*TOPOLOGIES, "router6", "server-host6", "server-host6-ll"],
                         indirect=True)
def test_pattern_in_an_aggregate_cuts_transfer(topo, files, started, tmp_path, kind):
    f = inline(topo, started, env={**gso_env(topo), "METRICS_ADDR": METRICS})
    seen = assert_cut(topo, started, files, tmp_path, kind, 1_000_000, f)
    # An ordinary cut leaves no warning: what an aggregate sent again after
    # it costs is counted only.
    assert not [l for l in f.err.snapshot() if l.startswith("[warning] ")], f.err.snapshot()
    # Off the input path (FORWARD; the download's OUTPUT on the server's
    # host) the aggregate could not carry the cut: it left from the raw socket.
    if topo.kind.startswith("router") or (topo.kind.startswith("server-host") and kind == "download"):
        sent = parse(scrape_text(topo.queue_ns))
        # (once more for each retransmission of the cut data that came as an aggregate too)
        assert sent.get(key("nfqfilter_tcp_cuts_sent_total", queue=str(f.first)), 0) >= 1, seen
