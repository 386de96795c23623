#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""UDP datagrams per second through nfqfilter and through the accept_all
reference loop on the same queue setup, in one run.

Grid: payload 64 and 1400 bytes x 1 and 1,000 rules (filter only; the
reference has no rules) x 1 queue and 4 queues (--queue-balance, NTHREADS=4),
plus the rate with no queue at all (and, for 1 queue, the reference and the
filter with 1,000 rules once more with sleeping receivers). With --metrics
the filter cells are measured a second time with METRICS_ADDR set and a
scraper reading /metrics ten times a second, in the same run. Traffic: udp_blaster senders on
127.0.0.2.. (several source addresses, since the balance hash covers addresses
only) to a counting receiver on 127.0.0.1; NFQUEUE drops what does not fit in a
full queue, so the figure is the rate of datagrams delivered to the receiver.

Run as root: /usr/bin/python3 bench/udp_throughput.py [--quick] [--metrics]
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402

BLASTER = os.path.join(bc.BUILD, "bench", "udp_blaster")
PORT = 5555

# Runs in the namespace: for each source octet read on stdin, sends a few
# datagrams from 127.0.0.<octet> and prints the queue they went to.
PROBE = r"""
import socket, sys, time
port = int(sys.argv[1])
def ids():
    with open("/proc/net/netfilter/nfnetlink_queue") as f:
        return {int(l.split()[0]): int(l.split()[7]) for l in f if l.strip()}
for line in sys.stdin:
    octet = int(line)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((f"127.0.0.{octet}", 0))
    before = ids()
    for _ in range(4):
        s.sendto(b"probe", ("127.0.0.1", port))
    deadline = time.monotonic() + 1
    while True:
        after = ids()
        grown = {q: after[q] - before.get(q, 0) for q in after}
        if sum(grown.values()) >= 4 or time.monotonic() > deadline:
            break
        time.sleep(0.001)
    s.close()
    print(max(grown, key=grown.get) if any(grown.values()) else -1, flush=True)
"""
SIZES = (64, 1400)
RULE_COUNTS = (1, 1000)
QUEUE_COUNTS = (1, 4)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="short windows (about 30 s in total)")
    p.add_argument("--window", type=float, help="seconds measured per cell (default 2, quick 1)")
    p.add_argument("--warmup", type=float, help="seconds of traffic before measuring (default 0.5, quick 0.3)")
    p.add_argument("--repeat", type=int, help="runs of the whole grid; cells report the median "
                   "(default 3, quick 1)")
    p.add_argument("--sources", type=int, default=8,
                   help="source addresses per sender thread (default 8)")
    p.add_argument("--receivers", type=int, default=4, help="receiver threads (default 4)")
    p.add_argument("--mode", choices=("stream", "block"), default="stream", help="filter MATCH_MODE")
    p.add_argument("--no-sleeping", action="store_true",
                   help="skip the extra 1-queue cells measured with sleeping receivers")
    p.add_argument("--metrics", action="store_true",
                   help="also measure every filter cell with the metrics endpoint on and scraped")
    a = p.parse_args()
    a.window = a.window or (1.0 if a.quick else 2.0)
    a.warmup = a.warmup or (0.3 if a.quick else 0.5)
    a.repeat = a.repeat or (1 if a.quick else 3)
    return a


class Bench:
    def __init__(self, ns, args):
        self.ns = ns
        self.args = args
        self.samples = {}    # (impl, queues, rules[, "sleeping"], size) -> [datagrams/s delivered]
        self.results = {}    # same key -> median of the samples
        self.offered = {}    # same key -> datagrams/s sent (last run)
        self.spread = {}     # same key -> per-queue share of queued packets
        self.scrape_failures = 0  # filter runs with --metrics in which a scrape failed

    def map_sources(self, queues):
        """One group of source octets per queue, each group reaching only its
        queue, so that every queue gets the same offered load (one sender)."""
        prog = bc.start_accept_all(self.ns, 1000, 999 + queues)
        probe = self.ns.popen(bc.PYTHON, "-c", PROBE, str(PORT), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
        groups = {1000 + q: [] for q in range(queues)}
        try:
            for octet in range(2, 255):
                probe.stdin.write(f"{octet}\n")
                probe.stdin.flush()
                q = int(probe.stdout.readline())
                if q in groups and len(groups[q]) < self.args.sources:
                    groups[q].append(octet)
                if all(len(g) == self.args.sources for g in groups.values()):
                    break
        finally:
            probe.stdin.close()
            probe.wait()
            bc.forget(probe)
            prog.stop()
        if not all(groups.values()):
            raise RuntimeError(f"could not find source addresses for every queue: {groups}")
        self.groups = [",".join(map(str, groups[q])) for q in sorted(groups)]

    def measure(self, key, size, spin=True):
        """Spinning receivers (the default) never sleep, so the queue's consumer
        never pays for waking them; with sleeping receivers that cost grows as
        the consumer gets slower (the receivers drain faster and sleep more)."""
        a = self.args
        if not spin:
            key = key + ("sleeping",)
        # One sender thread per queue (all of them without a queue).
        senders = self.groups[:key[1]] if key[1] else self.groups
        before = self.ns.queue_stats()
        out = self.ns.exec(BLASTER, *(["--spin"] if spin else []), str(PORT), str(size),
                           str(a.receivers), str(a.warmup),
                           str(a.window), *senders).stdout.split()
        after = self.ns.queue_stats()
        fields = dict(zip(out[0::2], out[1::2]))
        seconds = float(fields["SECONDS"])
        rate = int(fields["RECEIVED"]) / seconds
        self.samples.setdefault(key + (size,), []).append(rate)
        self.offered[key + (size,)] = int(fields["SENT"]) / seconds
        queued = {q: after[q][0] - before.get(q, (0, 0, 0))[0] for q in after}
        total = sum(queued.values())
        if total:
            self.spread[key + (size,)] = "/".join(f"{100 * queued[q] / total:.0f}" for q in sorted(queued))
        print(f"  {key[0]:<10} queues={key[1]} rules={key[2]:<4} size={size:<4} "
              f"receivers={'spinning' if spin else 'sleeping'} "
              f"{rate:>12,.0f} dgram/s delivered (offered {self.offered[key + (size,)]:,.0f}/s)",
              flush=True)

    def route(self, queues):
        self.ns.iptables("-F", "INPUT")
        if queues == 0:
            return
        target = (["--queue-num", "1000"] if queues == 1
                  else ["--queue-balance", f"1000:{999 + queues}"])
        self.ns.iptables("-A", "INPUT", "-p", "udp", "--dport", str(PORT), "-j", "NFQUEUE", *target)

    def run(self):
        a = self.args
        rules_1000 = bc.make_rules(1000, "C")
        self.route(max(QUEUE_COUNTS))
        self.map_sources(max(QUEUE_COUNTS))
        for rep in range(a.repeat):
            self.rep = rep
            print(f"run {rep + 1} of {a.repeat}", flush=True)
            self.run_grid(rules_1000)
        for key, values in self.samples.items():
            values = sorted(values)
            mid = len(values) // 2
            self.results[key] = values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2
        self.variation = max(max(v) / min(v) - 1 for v in self.samples.values())

    def run_grid(self, rules_1000):
        a = self.args
        self.route(0)
        for size in SIZES:
            self.measure(("no queue", 0, 0), size)
        for queues in QUEUE_COUNTS:
            self.route(queues)
            ref = bc.start_accept_all(self.ns, 1000, 999 + queues)
            try:
                for size in SIZES:
                    self.measure(("accept_all", queues, 0), size)
                    if queues == 1 and not a.no_sleeping:
                        self.measure(("accept_all", queues, 0), size, spin=False)
            finally:
                ref.stop()
            # With --metrics, alternate which of the two goes first in each run.
            variants = ["nfqfilter"] + (["nfqfilter+metrics"] if a.metrics else [])
            if self.rep % 2:
                variants.reverse()
            for impl in variants:
                self.measure_filter(impl, queues, rules_1000)
        self.route(0)

    def measure_filter(self, impl, queues, rules_1000):
        a = self.args
        metrics = impl == "nfqfilter+metrics"
        flt = bc.start_filter(self.ns, queues, a.mode,
                              {"METRICS_ADDR": bc.METRICS_ADDR} if metrics else None)
        scraper = bc.Scraper(self.ns) if metrics else None
        try:
            if (flt.first, flt.last) != (1000, 999 + queues):
                raise RuntimeError(f"filter took queues {flt.first}..{flt.last}")
            for rules in RULE_COUNTS:
                flt.load(rules_1000[:rules])
                for size in SIZES:
                    self.measure((impl, queues, rules), size)
                    if queues == 1 and rules == 1000 and not a.no_sleeping and not metrics:
                        self.measure((impl, queues, rules), size, spin=False)
            if not flt.alive():
                raise RuntimeError("the filter ended during the run")
            if flt.out.total > 1:
                print(f"  warning: the filter wrote {flt.out.total - 1} lines after QUEUES "
                      f"(traffic matched a rule?): {flt.out.tail[-3:]!r}")
        finally:
            if scraper is not None:
                done, failed, slowest, first = scraper.stop()
                print(f"  scrapes: {done} done, {failed} failed, slowest {slowest:.3f} s"
                      + (f"; first failure {first}" if failed or not done else ""), flush=True)
                if failed or not done:
                    self.scrape_failures += 1
            flt.stop()

    def report(self):
        r = self.results
        print()
        print(f"UDP delivered datagrams/s (filter MATCH_MODE={self.args.mode}; "
              f"one sender thread per queue, {self.args.sources} source addresses each; "
              f"{self.args.receivers} spinning receivers; "
              f"window {self.args.window:g} s per cell; {os.cpu_count()} CPUs)")
        print(f"Each cell: median of {self.args.repeat} run(s); the largest max/min spread of a "
              f"cell over the runs was {100 * self.variation:.0f}%.")
        rows = []
        for queues in QUEUE_COUNTS:
            for size in SIZES:
                ref = r[("accept_all", queues, 0, size)]
                row = [f"{queues} queue{'s' if queues > 1 else ''}", size,
                       f"{r[('no queue', 0, 0, size)]:,.0f}", f"{ref:,.0f}"]
                for rules in RULE_COUNTS:
                    f = r[("nfqfilter", queues, rules, size)]
                    row += [f"{f:,.0f}", f"{100 * f / ref:.1f}%"]
                row.append(self.spread.get(("nfqfilter", queues, 1000, size), "-"))
                rows.append(row)
        print(bc.table(["queues", "payload B", "no queue", "accept_all",
                        "filter 1 rule", "vs ref", "filter 1000 rules", "vs ref", "queue share % (filter)"],
                       rows))
        print()
        print("Scaling 4 queues / 1 queue:")
        rows = []
        for impl, rules in (("accept_all", 0), ("nfqfilter", 1), ("nfqfilter", 1000)):
            for size in SIZES:
                one = r[(impl, 1, rules, size)]
                four = r[(impl, 4, rules, size)]
                rows.append([impl + (f" {rules} rule{'s' if rules > 1 else ''}" if rules else ""),
                             size, f"{one:,.0f}", f"{four:,.0f}", f"{four / one:.2f}x"])
        print(bc.table(["program", "payload B", "1 queue", "4 queues", "ratio"], rows))
        if not self.args.no_sleeping:
            print()
            print("Same, 1 queue, 1000 rules, with sleeping receivers (each datagram may cost the "
                  "queue's consumer a wake-up):")
            rows = []
            for size in SIZES:
                ref = r[("accept_all", 1, 0, "sleeping", size)]
                f = r[("nfqfilter", 1, 1000, "sleeping", size)]
                rows.append([size, f"{ref:,.0f}", f"{f:,.0f}", f"{100 * f / ref:.1f}%"])
            print(bc.table(["payload B", "accept_all", "filter 1000 rules", "vs ref"], rows))
        if self.args.metrics:
            print()
            print("Metrics on (METRICS_ADDR, scraped 10 times a second) vs off, same run:")
            rows, worst = [], 0.0
            for queues in QUEUE_COUNTS:
                for rules in RULE_COUNTS:
                    for size in SIZES:
                        off = r[("nfqfilter", queues, rules, size)]
                        on = r[("nfqfilter+metrics", queues, rules, size)]
                        worst = max(worst, 1 - on / off)
                        rows.append([queues, rules, size, f"{off:,.0f}", f"{on:,.0f}",
                                     f"{100 * (on / off - 1):+.1f}%"])
            print(bc.table(["queues", "rules", "payload B", "metrics off", "metrics on", "on vs off"],
                           rows))
            print(f"  filter runs with a failed scrape: {self.scrape_failures}")
            print(f"  metrics on >= 98% of off (beyond the run's spread of "
                  f"{100 * self.variation:.0f}%): worst cell {100 * (1 - worst):.1f}%  "
                  f"{bc.verdict(worst <= 0.02 + self.variation)}")
        print()
        print("Targets (spinning receivers):")
        for size in SIZES:
            ratio = r[("nfqfilter", 1, 1000, size)] / r[("accept_all", 1, 0, size)]
            print(f"  filter >= 85% of reference, 1000 rules, 1 queue, {size} B: "
                  f"{100 * ratio:.1f}%  {bc.verdict(ratio >= 0.85)}")
        cores = os.cpu_count() or 1
        for size in SIZES:
            scale = r[("nfqfilter", 4, 1000, size)] / r[("nfqfilter", 1, 1000, size)]
            note = "" if cores >= 8 else f" (only {cores} CPUs: target not applicable)"
            print(f"  filter 4 queues >= 3x 1 queue, 1000 rules, {size} B: "
                  f"{scale:.2f}x  {bc.verdict(scale >= 3) if cores >= 8 else 'N/A'}{note}")


def main():
    args = parse_args()
    bc.require_root_and(bc.NFQFILTER, bc.ACCEPT_ALL, BLASTER)
    started = time.monotonic()
    with bc.Netns("nfqb-udp") as ns:
        bench = Bench(ns, args)
        bench.run()
    bench.report()
    print(f"\n(total {time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
