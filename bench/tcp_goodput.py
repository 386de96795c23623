#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""TCP goodput (iperf3, one stream, 127.0.0.1) through nfqfilter in stream
mode with 1,000 rules, beside the accept_all reference loop and beside no
queue at all, in one run. Both directions of the iperf3 port are queued on
INPUT (--dport and --sport), so every segment of the data and control
connections passes through the queue.

Single iperf3 runs through a queue vary a lot (queue overflows make TCP back
off), so the setups are run in interleaved rounds and each figure is the
median over the rounds, with the range beside it.

Run as root: /usr/bin/python3 bench/tcp_goodput.py [--quick] [--seconds N] [--rounds N]
"""
import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402

IPERF3 = "/usr/bin/iperf3"
PORT = 5201


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="3 s per run (about 30 s in total)")
    p.add_argument("--seconds", type=float, help="iperf3 duration per run (default 10, quick 3)")
    p.add_argument("--rounds", type=int, help="rounds of all setups (default 3, quick 1)")
    a = p.parse_args()
    a.seconds = a.seconds or (3.0 if a.quick else 10.0)
    a.rounds = a.rounds or (1 if a.quick else 3)
    return a


def queued(ns):
    """(packets queued so far, packets the kernel dropped at the queue) on queue 1000."""
    ids, q_dropped, u_dropped = ns.queue_stats().get(1000, (0, 0, 0))
    return ids, q_dropped + u_dropped


def iperf3(ns, seconds):
    """Runs one iperf3 test; returns (goodput bit/s at the receiver, retransmits,
    packets queued, packets dropped by the queue)."""
    before = queued(ns)
    server = ns.popen(IPERF3, "-s", "-1", "-B", "127.0.0.1", "-p", str(PORT),
                      stdout=bc.subprocess.DEVNULL, stderr=bc.subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            # -O 1: the first second (slow start, queue warm-up) is left out.
            res = ns.exec(IPERF3, "-c", "127.0.0.1", "-p", str(PORT), "-t", f"{seconds:g}",
                          "-O", "1", "-J", check=False, timeout=seconds + 60)
            data = json.loads(res.stdout or "{}")
            if "error" not in data and res.returncode == 0:
                break
            if "connect" not in data.get("error", "") or time.monotonic() > deadline:
                raise RuntimeError(f"iperf3 failed: {data.get('error', res.stderr)}")
            time.sleep(0.2)   # server not listening yet
        end = data["end"]
        after = queued(ns)
        return (end["sum_received"]["bits_per_second"], end["sum_sent"].get("retransmits", 0),
                after[0] - before[0], after[1] - before[1])
    finally:
        bc.reap(server)


def run_filter(ns, rules, seconds):
    flt = bc.start_filter(ns, 1, "stream")
    try:
        flt.out.count_prefixes("BLOCKED ", "[+] New connection ", "[+] Connection closed: ")
        flt.load(rules)
        gbit, *counts = iperf3(ns, seconds)
        time.sleep(0.3)
        note = (f"BLOCKED {flt.out.count('BLOCKED ')}, "
                f"connections new/closed {flt.out.count('[+] New connection ')}/"
                f"{flt.out.count('[+] Connection closed: ')}")
        if not flt.alive():
            raise RuntimeError("the filter ended during the run")
    finally:
        flt.stop()
    return (gbit, *counts, note)


def run_reference(ns, seconds):
    ref = bc.start_accept_all(ns, 1000, 1000)
    try:
        return (*iperf3(ns, seconds), "")
    finally:
        ref.stop()


def main():
    args = parse_args()
    bc.require_root_and(bc.NFQFILTER, bc.ACCEPT_ALL, IPERF3)
    started = time.monotonic()
    rules = bc.make_rules(1000, "CS")
    labels = ["no queue", "accept_all", "nfqfilter stream, 1 rule", "nfqfilter stream, 1000 rules"]
    runs = {label: [] for label in labels}   # label -> [(bit/s, retransmits, queued, drops, note)]
    with bc.Netns("nfqb-tcp") as ns:
        for _ in range(args.rounds):
            runs["no queue"].append((*iperf3(ns, args.seconds), ""))
        for flag in ("--dport", "--sport"):
            ns.iptables("-A", "INPUT", "-p", "tcp", flag, str(PORT), "-j", "NFQUEUE", "--queue-num", "1000")
        for round_no in range(1, args.rounds + 1):
            runs["accept_all"].append(run_reference(ns, args.seconds))
            runs["nfqfilter stream, 1 rule"].append(run_filter(ns, rules[:1], args.seconds))
            runs["nfqfilter stream, 1000 rules"].append(run_filter(ns, rules, args.seconds))
            print(f"  round {round_no}: " + ", ".join(
                f"{label} {runs[label][-1][0] / 1e9:.2f}" for label in labels[1:]) + " Gbit/s",
                flush=True)

    def median(label, i=0):
        return statistics.median(r[i] for r in runs[label])

    ref_bps = median("accept_all")
    print()
    print(f"TCP goodput, iperf3 single stream on 127.0.0.1, {args.seconds:g} s per run "
          f"(first second omitted), both directions queued on one queue; "
          f"median of {args.rounds} interleaved round(s)")
    rows = []
    for label in labels:
        bps = [r[0] for r in runs[label]]
        rows.append([label, f"{median(label) / 1e9:.2f}",
                     f"{min(bps) / 1e9:.2f}-{max(bps) / 1e9:.2f}",
                     f"{100 * median(label) / ref_bps:.1f}%",
                     int(median(label, 1)), int(median(label, 2)), int(median(label, 3)),
                     runs[label][-1][4]])
    print(bc.table(["setup", "Gbit/s", "range", "vs accept_all", "retransmits", "pkts queued",
                    "queue drops", "filter lines (last run)"], rows))
    ratio = median("nfqfilter stream, 1000 rules") / ref_bps
    print()
    print(f"Target: filter (stream mode, 1000 rules) >= 80% of the reference: "
          f"{100 * ratio:.1f}%  {bc.verdict(ratio >= 0.80)}")
    print(f"\n(total {time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
