#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Memory per followed TCP connection in nfqfilter (stream mode, one queue).

Two rounds: each opens N concurrent connections (default 10,000) on
127.0.0.1 through queue 1000 (both directions queued), every one carrying a
little client data and a little server data so that both stream matchers are
opened, then closes them all normally. The filter's VmRSS is read before,
during (all open) and after (all closed and reported closed); the peak of each
round is VmHWM after a reset through /proc/<pid>/clear_refs, together with a
20 ms sampler. The "[+] New connection " and "[+] Connection closed: " lines
are counted: equal counts mean the filter let go of every connection.

Run as root: /usr/bin/python3 bench/tcp_memory.py [--quick] [--connections N]
"""
import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402
import conn_helpers  # noqa: E402

PORT = 6100
NEW = "[+] New connection "
CLOSED = "[+] Connection closed: "


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="2,000 connections per round (about 30 s)")
    p.add_argument("--connections", type=int, help="connections per round (default 10000, quick 2000)")
    p.add_argument("--rules", type=int, default=1000,
                   help="rules loaded, alternating client and server direction (default 1000)")
    a = p.parse_args()
    a.connections = a.connections or (2000 if a.quick else 10000)
    return a


class Sampler:
    """Samples the filter's VmRSS every 20 ms and keeps the peak since reset()."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.02):
            try:
                rss = bc.proc_status_kib(self.pid, "VmRSS")
            except (OSError, RuntimeError):
                return
            with self._lock:
                self.peak = max(self.peak, rss)

    def reset(self):
        with self._lock:
            self.peak = 0

    def stop(self):
        self._stop.set()
        self._thread.join()


def main():
    args = parse_args()
    bc.require_root_and(bc.NFQFILTER)
    n = args.connections
    started = time.monotonic()
    rounds = []
    with bc.Netns("nfqb-mem") as ns:
        conn_helpers.prepare(ns, PORT)
        flt = bc.start_filter(ns, 1, "stream")
        flt.out.count_prefixes(NEW, CLOSED, "BLOCKED ")
        flt.load(bc.make_rules(args.rules, "CS"))
        pair = conn_helpers.HelperPairs(ns, PORT, n, per_helper=n)  # one pair, each round's sources
        sampler = Sampler(flt.pid)
        try:
            for round_no in (1, 2):
                time.sleep(0.5)
                new0, closed0 = flt.out.count(NEW), flt.out.count(CLOSED)
                bc.reset_peak_rss(flt.pid)
                sampler.reset()
                before = bc.proc_status_kib(flt.pid, "VmRSS")
                open_s = pair.open(first_source=round_no)
                flt.out.wait_count(NEW, new0 + n, 30)
                time.sleep(0.5)
                during = bc.proc_status_kib(flt.pid, "VmRSS")
                close_s = pair.close()
                all_closed = flt.out.wait_count(CLOSED, closed0 + n, 60)
                time.sleep(0.5)
                after = bc.proc_status_kib(flt.pid, "VmRSS")
                peak = max(bc.proc_status_kib(flt.pid, "VmHWM"), sampler.peak)
                row = dict(round=round_no, before=before, during=during, after=after, peak=peak,
                           new=flt.out.count(NEW) - new0, closed=flt.out.count(CLOSED) - closed0,
                           open_s=open_s, close_s=close_s, all_closed=all_closed)
                rounds.append(row)
                print(f"  round {round_no}: RSS before {before} KiB, during {during} KiB, "
                      f"after {after} KiB, peak {peak} KiB; lines new {row['new']} closed {row['closed']}",
                      flush=True)
                if not flt.alive():
                    raise RuntimeError("the filter ended during the run")
            blocked = flt.out.count("BLOCKED ")
        finally:
            sampler.stop()
            pair.stop()
            flt.stop()

    print()
    print(f"Filter memory, stream mode, one queue, {args.rules} rules (C and S), "
          f"{n:,} concurrent connections per round")
    rows = []
    base = rounds[0]["before"]
    for r in rounds:
        growth = (r["during"] - r["before"]) * 1024 / n
        over_base = (r["peak"] - base) * 1024 / n
        rows.append([r["round"], r["before"], r["during"], r["after"], r["peak"],
                     f"{growth:,.0f}", f"{over_base:,.0f}", r["new"], r["closed"],
                     f"{r['open_s']:.1f}", f"{r['close_s']:.1f}"])
    print(bc.table(["round", "RSS before KiB", "RSS during KiB", "RSS after KiB", "peak KiB",
                    "B/conn (during-before)", "B/conn (peak-start)", "new lines", "closed lines",
                    "open s", "close s"], rows))
    print("(B/conn (peak-start): the round's peak over the RSS before round 1; freed memory stays\n"
          " in the allocator after a round, so round 2 reuses it instead of growing.)")
    print(f"BLOCKED lines: {blocked} (expected 0)")
    print()
    p1, p2 = rounds[0]["peak"], rounds[1]["peak"]
    growth = (p2 - p1) / p1
    print("Targets:")
    print(f"  round 2 peak within 10% of round 1 peak: {p2} vs {p1} KiB ({100 * growth:+.1f}%)  "
          f"{bc.verdict(abs(growth) <= 0.10)}")
    lines_ok = all(r["new"] == n and r["closed"] == n for r in rounds)
    print(f"  every connection reported new and closed ({n:,} each per round): "
          f"{bc.verdict(lines_ok)}")
    print(f"\n(total {time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
