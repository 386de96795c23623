#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""What a rule reload costs the filter's memory with many connections open.

Opens N concurrent connections (default 100,000) on 127.0.0.1 through one
queue (both directions of the ports queued), each carrying a little client
data and a little server answer, with the filter in stream mode and 1,000
rules (half C, half S, never matching). Then, in three setups that each start
afresh in a namespace of their own:

  no reload        the reference: nothing is sent on standard input
  same rules       the same rule line is sent again
  rules changed    the line is sent with one C and one S rule changed, so
                   both directions' databases change and every open
                   connection keeps its matchers of the rule set replaced
  rules removed    the line is sent without one C and one S rule: nothing
                   new to look for, so the open matchers go on alone

and every connection then sends a little more data and gets an answer (so
every connection has a matcher of the new rule set in both directions).
Reported: VmRSS with the connections open, after the reload and the second
data, the growth between the two and per connection, beside the reference,
and the kept matchers from the metrics (nfqfilter_reload_kept_streams).

The connections are spread over pairs of bench_conns.py helpers, PER_HELPER
each (one process may not hold 100,000 files).

Run as root: /usr/bin/python3 bench/reload_memory.py [--quick] [--connections N]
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
SETUPS = ("no reload", "same rules", "rules changed", "rules removed")

SCRAPE = r"""
import sys, urllib.request
text = urllib.request.urlopen("http://" + sys.argv[1] + "/metrics", timeout=10).read().decode()
for line in text.splitlines():
    if line.startswith(sys.argv[2]):
        print(line.split()[-1])
"""


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="10,000 connections")
    p.add_argument("--connections", type=int, help="concurrent connections (default 100000, quick 10000)")
    p.add_argument("--rules", type=int, default=1000, help="rules loaded in the filter (default 1000)")
    a = p.parse_args()
    a.connections = a.connections or (10000 if a.quick else 100000)
    if a.connections > conn_helpers.MAX_CONNECTIONS:
        p.error(f"at most {conn_helpers.MAX_CONNECTIONS:,} connections (source addresses 127.0.1-250.*)")
    return a


def kept_streams(ns):
    out = ns.exec(bc.PYTHON, "-c", SCRAPE, bc.METRICS_ADDR, "nfqfilter_reload_kept_streams").stdout
    return sum(int(float(v)) for v in out.split())


def measure(setup, n, rules):
    last = PORT + (n - 1) // conn_helpers.PER_HELPER
    tokens = bc.make_rules(rules, "CS")
    with bc.Netns("nfqb-reload") as ns:
        conn_helpers.prepare(ns, f"{PORT}:{last}")
        prog = bc.start_filter(ns, 1, "stream", {"METRICS_ADDR": bc.METRICS_ADDR})
        prog.out.count_prefixes(NEW, "BLOCKED ")
        prog.load(tokens)
        pairs = conn_helpers.HelperPairs(ns, PORT, n)
        pairs.open()
        prog.out.wait_count(NEW, n, 60)
        time.sleep(1.0)
        opened = bc.proc_status_kib(prog.pid, "VmRSS")
        if setup == "same rules":
            prog.load(tokens)
        elif setup == "rules changed":
            # One rule of each direction replaced by another.
            prog.load(tokens[:-2] + ["1C" + b"NEVER-SEEN-C".hex(), "1S" + b"NEVER-SEEN-S".hex()])
        elif setup == "rules removed":
            prog.load(tokens[:-2])
        pairs.send()
        time.sleep(1.0)
        after = bc.proc_status_kib(prog.pid, "VmRSS")
        peak = bc.proc_status_kib(prog.pid, "VmHWM")
        kept = kept_streams(ns)
        alive = prog.alive()
        blocked = prog.out.count("BLOCKED ")
        prog.stop()
        pairs.stop()
    if not alive:
        raise RuntimeError(f"the filter ended during the run ({setup})")
    return dict(setup=setup, opened=opened, after=after, peak=peak, kept=kept, blocked=blocked)


def main():
    args = parse_args()
    bc.require_root_and(bc.NFQFILTER)
    n = args.connections
    started = time.monotonic()
    rows = []
    for setup in SETUPS:
        r = measure(setup, n, args.rules)
        print(f"  {setup}: RSS with {n:,} connections {r['opened']} KiB, after the second data "
              f"{r['after']} KiB, peak {r['peak']} KiB, kept matchers {r['kept']:,}", flush=True)
        rows.append(r)
    ref = rows[0]
    ref_growth = ref["after"] - ref["opened"]
    print()
    print(f"Memory of the filter across a reload with {n:,} open connections "
          f"(stream mode, one queue, {args.rules} rules C and S)")
    table = []
    for r in rows:
        growth = r["after"] - r["opened"]
        table.append([r["setup"], r["opened"], r["after"], f"{growth:,}",
                      f"{(growth - ref_growth) * 1024 / n:,.0f}", r["peak"], f"{r['kept']:,}",
                      r["blocked"]])
    print(bc.table(["setup", "RSS open KiB", "RSS after KiB", "growth KiB", "B/conn beyond ref",
                    "peak KiB", "kept matchers", "BLOCKED"], table))
    same, changed, removed = rows[1], rows[2], rows[3]
    print(f"\nSame rules again keeps no matcher: {bc.verdict(same['kept'] == 0)}")
    print(f"Rules removed keep no matcher: {bc.verdict(removed['kept'] == 0)}")
    print(f"Rules changed keeps the matchers of both directions ({2 * n:,}): "
          f"{bc.verdict(changed['kept'] == 2 * n)}")
    print(f"No BLOCKED line: {bc.verdict(all(r['blocked'] == 0 for r in rows))}")
    print(f"\n(total {time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
