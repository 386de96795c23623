# SPDX-License-Identifier: GPL-2.0-or-later
"""Silent receivers against the queue's budget of passed, unacknowledged
bytes (TCP_UNACKED_BUDGET), end to end through a router of three namespaces.

Six clients craft their segments (evasion_helpers.RawClient): each asks
Python's http.server for a large file, acknowledges the reply long enough for
the server's congestion window to open, and then never acknowledges again.
What the server has in flight stays unacknowledged, so the filter keeps it,
and together they hold the whole budget (2 MiB here). Beside them an honest
client uploads a file with curl. The upload must arrive whole in a few
seconds: the filter takes room back from the silent connections (they are
cut, counted, with a warning, and a victim's next segment from the server
reaches it as the end of the connection), not from the honest one.
"""
import random
import time

import pytest

from conftest import Filter, token
from evasion_helpers import ACK, FIN, RawClient, wait_until
from test_metrics import METRICS, parse, scrape_text
from topologies import download_server, fixture_of, upload_server, CURL, Router

DOWNLOAD_PORT, UPLOAD_PORT = 8080, 8081
BUDGET = 2 << 20
SILENT = 6
# What each silent client acknowledges before it falls silent: the server's
# window has grown past this much by then, and stays in flight.
SILENT_ACKED = 400_000
UPLOAD_SIZE = 1_000_000
UPLOAD_SECONDS = 20  # curl's --max-time: loopback-speed veths finish in well under a second


topo = fixture_of(Router)


def metric(ns, name):
    """The sum of a metric's samples (every queue)."""
    return sum(v for (n, _), v in parse(scrape_text(ns)).items() if n == name)


def fall_silent(client, request, acked_target, seconds=5.0):
    """Sends `request`, acknowledges the reply in order until `acked_target`
    bytes (or `seconds`), then stops acknowledging; returns the bytes acknowledged."""
    client.send(client.data(0, request))
    base = (client.server_isn + 1) % 2**32
    acked, deadline = 0, time.monotonic() + seconds
    while acked < acked_target and time.monotonic() < deadline:
        reached = acked
        for _, seq, _, length in sorted(client.segments(), key=lambda s: (s[1] - base) % 2**32):
            start = (seq - base) % 2**32
            if length and start <= reached < start + length and start < 2**31:
                reached = start + length
        if reached > acked:
            acked = reached
            client.send(client.segment(ACK, client.seq(len(request)), base + acked))
        time.sleep(0.005)
    return acked


def test_silent_receivers_leave_room_for_an_honest_upload(topo, started, tmp_path):
    topo.queue(DOWNLOAD_PORT, 1000)
    topo.queue(UPLOAD_PORT, 1000)
    files = tmp_path / "files"
    files.mkdir()
    (files / "big.bin").write_bytes(random.Random(1).randbytes(8 << 20))
    stored = tmp_path / "stored"
    stored.mkdir()
    upload = tmp_path / "up.bin"
    upload.write_bytes(random.Random(2).randbytes(UPLOAD_SIZE))
    started.append(download_server(topo.server, Router.SERVER, DOWNLOAD_PORT, files))
    uploads = upload_server(topo.server, Router.SERVER, UPLOAD_PORT, stored)
    started.append(uploads)
    f = Filter(topo.queue_ns, {"TCP_UNACKED_BUDGET": str(BUDGET), "METRICS_ADDR": METRICS})
    started.append(f)
    assert f.first == 1000
    assert f.load([token("never-in-these-files")])

    silent = []
    for i in range(SILENT):
        c = RawClient(topo.client, "veth-c", Router.CLIENT, Router.SERVER, 41000 + i, DOWNLOAD_PORT)
        started.append(c)
        silent.append(c)
        c.handshake(0x10000000 * (i + 1))
        fall_silent(c, b"GET /big.bin HTTP/1.0\r\n\r\n", SILENT_ACKED)
    # The attack holds the budget: what the silent clients never acknowledge fills it.
    wait_until(lambda: metric(topo.queue_ns, "nfqfilter_tcp_unacked_bytes") >= BUDGET * 3 // 4,
               "the silent clients to hold most of the budget")

    began = time.monotonic()
    put = topo.client.exec(CURL, "-sS", "--noproxy", "*", "--max-time", str(UPLOAD_SECONDS),
                           "-T", str(upload), f"http://{Router.SERVER}:{UPLOAD_PORT}/up.bin",
                           check=False, timeout=UPLOAD_SECONDS + 30)
    took = time.monotonic() - began
    got = (stored / "up.bin").read_bytes() if (stored / "up.bin").exists() else b""
    assert put.returncode == 0 and got == upload.read_bytes(), (
        f"the honest upload moved {len(got)} of {UPLOAD_SIZE} bytes in {took:.1f} s beside "
        f"{SILENT} silent receivers (curl: {put.returncode} {put.stderr.strip()!r})")

    # Room came from the silent connections: cut, counted and warned about.
    assert metric(topo.queue_ns, "nfqfilter_tcp_unacked_reclaimed_cuts_total") >= 1
    assert any("taken back from the connection holding unacknowledged bytes longest" in l for l in f.err.snapshot())
    # A victim's next segment from its server reaches it as the connection's
    # end (the server sends again what the client never acknowledged).
    wait_until(lambda: any(flags & FIN for c in silent for flags, _, _, _ in c.segments()),
               "a silent client to see its connection cut", timeout=60)
