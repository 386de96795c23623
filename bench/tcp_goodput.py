#!/usr/bin/python3
"""TCP goodput (iperf3, one stream, 127.0.0.1) through nfqfilter in stream
mode with 1,000 rules, beside the accept_all reference loop and beside no
queue at all, in one run. Both directions of the iperf3 port are queued on
INPUT (--dport and --sport), so every segment of the data and control
connections passes through the queue.

Run as root: /usr/bin/python3 bench/tcp_goodput.py [--quick] [--seconds N]
"""
import argparse
import json
import os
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
    a = p.parse_args()
    a.seconds = a.seconds or (3.0 if a.quick else 10.0)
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
        try:
            server.wait(10)
        except bc.subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        bc.forget(server)


def main():
    args = parse_args()
    bc.require_root_and(bc.NFQFILTER, bc.ACCEPT_ALL, IPERF3)
    started = time.monotonic()
    rules = bc.make_rules(1000, "CS")
    results = []   # (label, bit/s, retransmits, note)
    with bc.Netns("nfqb-tcp") as ns:
        gbit, *counts = iperf3(ns, args.seconds)
        results.append(("no queue", gbit, *counts, ""))
        print(f"  no queue: {gbit / 1e9:.2f} Gbit/s", flush=True)

        for flag in ("--dport", "--sport"):
            ns.iptables("-A", "INPUT", "-p", "tcp", flag, str(PORT), "-j", "NFQUEUE", "--queue-num", "1000")

        ref = bc.start_accept_all(ns, 1000, 1000)
        try:
            gbit, *counts = iperf3(ns, args.seconds)
        finally:
            ref.stop()
        results.append(("accept_all", gbit, *counts, ""))
        print(f"  accept_all: {gbit / 1e9:.2f} Gbit/s", flush=True)

        for label, count in (("nfqfilter stream, 1 rule", 1), ("nfqfilter stream, 1000 rules", 1000)):
            flt = bc.start_filter(ns, 1, "stream")
            try:
                flt.out.count_prefixes("BLOCKED ", "[+] New connection ", "[+] Connection closed: ")
                flt.load(rules[:count])
                gbit, *counts = iperf3(ns, args.seconds)
                time.sleep(0.3)
                note = (f"BLOCKED {flt.out.count('BLOCKED ')}, "
                        f"connections new/closed {flt.out.count('[+] New connection ')}/"
                        f"{flt.out.count('[+] Connection closed: ')}")
                if not flt.alive():
                    raise RuntimeError("the filter ended during the run")
            finally:
                flt.stop()
            results.append((label, gbit, *counts, note))
            print(f"  {label}: {gbit / 1e9:.2f} Gbit/s ({note})", flush=True)

    ref_bps = results[1][1]
    print()
    print(f"TCP goodput, iperf3 single stream on 127.0.0.1, {args.seconds:g} s per run "
          f"(first second omitted), both directions queued on one queue")
    print(bc.table(["setup", "Gbit/s", "vs accept_all", "retransmits", "pkts queued",
                    "queue drops", "filter lines"],
                   [[label, f"{bps / 1e9:.2f}", f"{100 * bps / ref_bps:.1f}%", retr, n, drops, note]
                    for label, bps, retr, n, drops, note in results]))
    ratio = results[-1][1] / ref_bps
    print()
    print(f"Target: filter (stream mode, 1000 rules) >= 80% of the reference: "
          f"{100 * ratio:.1f}%  {bc.verdict(ratio >= 0.80)}")
    print(f"\n(total {time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
