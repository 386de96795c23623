#!/usr/bin/python3
"""Fragmented UDP through one queue: delivered datagrams/s of 3,000-byte
datagrams sent as IPv6 fragments, beside the same datagrams unfragmented, for
no queue, the accept_all reference and the filter (1,000 rules that never
match), in one run.

Traffic: udp_blaster --v6 on ::1 inside the namespace. With the MTU of lo at
1,280 each datagram leaves as 3 fragments, and with no conntrack in the
namespace the queue gets them one by one (ip6tables -m frag plus the port);
with the MTU at 65,536 it is one packet. NFQUEUE drops what does not fit in a
full queue; a datagram that loses one fragment is lost whole, and the
receiver's reassembly memory fills with incomplete ones, so an unpaced sender
delivers next to nothing once fragments are queued. Each cell therefore gives
two figures: datagrams/s read whole with an unpaced sender, and the highest
paced rate delivered with at most 2 % loss twice in a row (the sender's rate
stepping down from the unpaced offered rate by 20 % a step).
Incomplete datagrams hold the receiver's reassembly memory until they time
out: the namespace keeps them 1 s (ip6frag_time) in up to 512 MiB, and every
measurement that lost datagrams is followed by a pause that lets them expire.
Cells run in interleaved rounds; each figure is the median.

Run as root: /usr/bin/python3 bench/fragment_throughput.py [--quick]
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402

BLASTER = os.path.join(bc.BUILD, "bench", "udp_blaster")
PORT = 5556
SIZE = 3000
SHAPES = {"fragmented": 1280, "unfragmented": 65536}   # shape -> MTU of lo
PROGRAMS = ("no queue", "accept_all", "nfqfilter")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="one round (about 1 min)")
    p.add_argument("--window", type=float, default=1.0, help="seconds per measurement (default 1)")
    p.add_argument("--steps", type=int, default=14, help="most rate steps per cell (default 14)")
    p.add_argument("--rounds", type=int, help="interleaved rounds (default 2, quick 1)")
    p.add_argument("--sockets", type=int, default=8, help="sender sockets (default 8)")
    p.add_argument("--receivers", type=int, default=2, help="spinning receiver threads (default 2)")
    a = p.parse_args()
    a.rounds = a.rounds or (1 if a.quick else 2)
    return a


def route(ns, queued):
    for v6 in (False, True):
        ns.iptables("-F", "INPUT", v6=v6)
    if queued:
        target = ["-j", "NFQUEUE", "--queue-num", "1000"]
        ns.iptables("-A", "INPUT", "-m", "frag", *target, v6=True)
        ns.iptables("-A", "INPUT", "-p", "udp", "--dport", str(PORT), *target, v6=True)


def measure(ns, args, rate=0):
    """(delivered/s, offered/s, packets queued per datagram sent)."""
    before = ns.queue_stats().get(1000, (0, 0, 0))
    group = ",".join(str(2 + i) for i in range(args.sockets))
    out = ns.exec(BLASTER, "--spin", "--v6", f"--rate={rate:.0f}", str(PORT), str(SIZE),
                  str(args.receivers), "0.3", str(args.window), group).stdout.split()
    after = ns.queue_stats().get(1000, (0, 0, 0))
    fields = dict(zip(out[0::2], out[1::2]))
    seconds = float(fields["SECONDS"])
    received = int(fields["RECEIVED"])
    sent = int(fields["SENT"])
    queued = after[0] - before[0]
    if received < 0.98 * sent:
        time.sleep(1.5)   # incomplete datagrams expire
    return received / seconds, sent / seconds, queued / sent if sent else 0.0


def cell(ns, args, shape):
    """(unpaced delivered/s, offered/s, packets queued per datagram, best paced delivered/s)."""
    ns.exec("ip", "link", "set", "lo", "mtu", str(SHAPES[shape]))
    unpaced, offered, pkts = measure(ns, args)
    rate = offered
    for _ in range(args.steps):
        rate *= 0.8
        runs = [measure(ns, args, rate) for _ in range(2)]
        if all(sent and got >= 0.98 * sent for got, sent, _ in runs):
            return unpaced, offered, pkts, min(got for got, _, _ in runs)
    return unpaced, offered, pkts, 0.0


def main():
    args = parse_args()
    bc.require_root_and(bc.NFQFILTER, bc.ACCEPT_ALL, BLASTER)
    started = time.monotonic()
    samples = {}     # (program, shape, "unpaced" or "paced") -> [delivered datagrams/s]
    per_dgram = {}   # (program, shape) -> packets queued per datagram sent (unpaced)
    with bc.Netns("nfqb-frag") as ns:
        ns.sysctl("net.ipv6.ip6frag_high_thresh", 512 << 20)
        ns.sysctl("net.ipv6.ip6frag_time", 1)
        rules = bc.make_rules(1000, "C")
        for rnd in range(args.rounds):
            print(f"round {rnd + 1} of {args.rounds}", flush=True)
            for program in PROGRAMS:
                route(ns, program != "no queue")
                prog = None
                if program == "accept_all":
                    prog = bc.start_accept_all(ns, 1000, 1000)
                elif program == "nfqfilter":
                    prog = bc.start_filter(ns)
                    if (prog.first, prog.last) != (1000, 1000):
                        raise RuntimeError(f"filter took queues {prog.first}..{prog.last}")
                    prog.load(rules)
                try:
                    for shape in SHAPES:
                        unpaced, offered, pkts, best = cell(ns, args, shape)
                        samples.setdefault((program, shape, "unpaced"), []).append(unpaced)
                        samples.setdefault((program, shape, "paced"), []).append(best)
                        per_dgram[(program, shape)] = pkts
                        print(f"  {program:<10} {shape:<12} unpaced {unpaced:>9,.0f} dgram/s "
                              f"(offered {offered:,.0f}/s, {pkts:.2f} packets queued per datagram); "
                              f"paced, <= 2 % loss: {best:>9,.0f} dgram/s", flush=True)
                    if prog is not None and not prog.alive():
                        raise RuntimeError(f"{program} ended during the run")
                finally:
                    if prog is not None:
                        prog.stop()
        route(ns, False)

    med = {}
    for key, values in samples.items():
        values = sorted(values)
        mid = len(values) // 2
        med[key] = values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2
    print()
    print(f"UDP datagrams of {SIZE} B over ::1, one queue, delivered datagrams/s (median of "
          f"{args.rounds} round(s), {args.window:g} s per measurement; fragmented: lo MTU 1280, "
          f"3 fragments each; filter: 1,000 rules, stream mode; {os.cpu_count()} CPUs)")

    def pct(a, b):
        return f"{100 * a / b:.0f}%" if b else "-"

    rows = []
    for program in PROGRAMS:
        frag, whole = med[(program, "fragmented", "paced")], med[(program, "unfragmented", "paced")]
        rows.append([program, f"{frag:,.0f}", f"{whole:,.0f}", pct(frag, whole),
                     "-" if program == "no queue" else pct(frag, med[("accept_all", "fragmented", "paced")]),
                     "-" if program == "no queue" else pct(whole, med[("accept_all", "unfragmented", "paced")]),
                     f"{med[(program, 'fragmented', 'unpaced')]:,.0f}",
                     f"{med[(program, 'unfragmented', 'unpaced')]:,.0f}"])
    print(bc.table(["program", "fragmented", "unfragmented", "frag/unfrag", "frag vs ref",
                    "unfrag vs ref", "fragmented unpaced", "unfragmented unpaced"], rows))
    print(f"\n(total {time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
