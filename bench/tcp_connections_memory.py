#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Memory per established TCP connection: nfqfilter beside accept_all.

Opens N concurrent connections (default 100,000) on 127.0.0.1 through queue
1000 (both directions of the ports queued), from source addresses
127.0.<k>.2, 127.0.<k>.3, ... (1,000 connections each, so the ports suffice),
each carrying a little client data and a little server data, and keeps them
all established while the queue program's VmRSS is read. Two setups, each in
a fresh namespace: accept_all (the reference: it keeps no state per
connection) and the filter in stream mode with 1,000 rules (half client, half
server direction, never matching). Reported: RSS before and with all
connections open, its growth, bytes per connection, the peak (VmHWM), and for
the filter the "[+] New connection " lines (every connection followed).

The connections are spread over pairs of helpers (conn_helpers.py): pair k
uses port 6100 + k and the source addresses 127.0.<k + 1>.*.

Run as root: /usr/bin/python3 bench/tcp_connections_memory.py [--quick] [--connections N]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402
import conn_helpers  # noqa: E402

PORT = 6100
NEW = "[+] New connection "


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="10,000 connections (about 10 s)")
    p.add_argument("--connections", type=int, help="concurrent connections (default 100000, quick 10000)")
    p.add_argument("--rules", type=int, default=1000, help="rules loaded in the filter (default 1000)")
    a = p.parse_args()
    a.connections = a.connections or (10000 if a.quick else 100000)
    if a.connections > conn_helpers.MAX_CONNECTIONS:
        p.error(f"at most {conn_helpers.MAX_CONNECTIONS:,} connections (source addresses 127.0.1-250.*)")
    return a


def measure(kind, n, rules):
    last = PORT + (n - 1) // conn_helpers.PER_HELPER
    with bc.Netns("nfqb-conns") as ns:
        conn_helpers.prepare(ns, f"{PORT}:{last}")
        if kind == "filter":
            prog = bc.start_filter(ns, 1, "stream")
            prog.out.count_prefixes(NEW, "BLOCKED ")
            prog.load(bc.make_rules(rules, "CS"))
        else:
            prog = bc.start_accept_all(ns, 1000, 1000)
        pairs = conn_helpers.HelperPairs(ns, PORT, n)
        time.sleep(0.5)
        bc.reset_peak_rss(prog.pid)
        before = bc.proc_status_kib(prog.pid, "VmRSS")
        open_s = pairs.open()
        announced = None
        if kind == "filter":
            prog.out.wait_count(NEW, n, 60)
            announced = prog.out.count(NEW)
        time.sleep(1.0)
        during = bc.proc_status_kib(prog.pid, "VmRSS")
        peak = bc.proc_status_kib(prog.pid, "VmHWM")
        alive = prog.alive()
        blocked = prog.out.count("BLOCKED ") if kind == "filter" else 0
        # Stop the program first: the connections' teardown is not measured.
        prog.stop()
        pairs.stop()
    if not alive:
        raise RuntimeError(f"{kind} ended during the run")
    return dict(kind=kind, before=before, during=during, peak=peak, open_s=open_s,
                announced=announced, blocked=blocked)


def main():
    args = parse_args()
    bc.require_root_and(bc.NFQFILTER, bc.ACCEPT_ALL)
    n = args.connections
    started = time.monotonic()
    rows = []
    for kind in ("accept_all", "filter"):
        r = measure(kind, n, args.rules)
        print(f"  {kind}: RSS before {r['before']} KiB, with {n:,} connections {r['during']} KiB, "
              f"peak {r['peak']} KiB, opened in {r['open_s']:.1f} s", flush=True)
        rows.append(r)
    print()
    print(f"Memory of the queue program with {n:,} established connections "
          f"(stream mode, one queue; the filter with {args.rules} rules, C and S)")
    table = []
    for r in rows:
        growth = r["during"] - r["before"]
        table.append([r["kind"], r["before"], r["during"], f"{growth:,}", f"{growth * 1024 / n:,.0f}",
                      r["peak"], f"{r['open_s']:.1f}",
                      "-" if r["announced"] is None else f"{r['announced']:,}"])
    print(bc.table(["program", "RSS before KiB", "RSS open KiB", "growth KiB", "B/conn",
                    "peak KiB", "open s", "new lines"], table))
    ref, flt = rows
    extra = ((flt["during"] - flt["before"]) - (ref["during"] - ref["before"])) * 1024 / n
    print(f"\nThe filter's memory per connection beyond the reference: {extra:,.0f} B")
    print(f"BLOCKED lines: {flt['blocked']} (expected 0)")
    print(f"Every connection followed ({n:,} \"{NEW.strip()}\" lines): "
          f"{bc.verdict(flt['announced'] == n)}")
    print(f"\n(total {time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
