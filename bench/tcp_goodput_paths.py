#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""TCP goodput (iperf3, one stream) over two paths, for the kernel alone, the
accept_all reference taking segments and taking aggregates whole
(ACCEPT_ALL_GSO=1), and nfqfilter (stream mode, 1,000 rules that never match)
bound as it is by default, with QUEUE_GSO=1, and as `nfqctl run --router` runs
it (QUEUE_GSO=1 and BUSY_POLL_US=50):

- loopback: one namespace, 127.0.0.1, lo as it comes (MTU 65536, TSO/GSO on);
  both directions of the iperf3 port queued on INPUT;
- router: client, router and server namespaces joined by two veth pairs
  (198.18.1.0/24 and 198.18.2.0/24, assigned only there), forwarding on in the
  router; both directions queued on the router's FORWARD chain.

The reference and the filter stay bound for the whole run (the reference on
queue 1000, the filter on the next free queue); each run points the port's
NFQUEUE rules at one of them, or removes them for the kernel alone. The
setups run in interleaved rounds and each figure is the median over the
rounds, with the range beside it. Beside the goodput: TCP retransmits, packets
queued, and the kernel's drop counters of the queue (user_dropped: the
netlink socket buffer was full; queue_dropped: the queue was full), read in
the namespace that queues.

With --filter-b PATH a second filter build is measured beside the first in
the same rounds, bound both ways ("filter-b ..." rows), for a before/after
comparison of two builds.

Run as root: /usr/bin/python3 bench/tcp_goodput_paths.py [--quick] [--seconds N] [--rounds N]
             [--filter-b PATH]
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
# accept_all takes segments (as the filter binds by default), accept_all GSO
# takes aggregates whole (ACCEPT_ALL_GSO=1); the filter likewise (QUEUE_GSO=1).
SETUPS = ["no queue", "accept_all", "accept_all GSO", "nfqfilter stream, 1000 rules",
          "nfqfilter QUEUE_GSO=1, stream, 1000 rules",
          "nfqfilter QUEUE_GSO=1 BUSY_POLL_US=50, stream, 1000 rules"]
SETUPS_B = ["filter-b stream, 1000 rules", "filter-b QUEUE_GSO=1, stream, 1000 rules"]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="3 s per run, one round (about 40 s in total)")
    p.add_argument("--seconds", type=float, help="iperf3 duration per run (default 10, quick 3)")
    p.add_argument("--rounds", type=int, help="rounds of all setups (default 3, quick 1)")
    p.add_argument("--filter-b", help="a second filter binary, measured beside the first")
    a = p.parse_args()
    if a.filter_b:
        a.filter_b = os.path.abspath(a.filter_b)
        SETUPS.extend(SETUPS_B)
    a.seconds = a.seconds or (3.0 if a.quick else 10.0)
    a.rounds = a.rounds or (1 if a.quick else 3)
    return a


class Path:
    """Namespaces of one path and the NFQUEUE rules of its port in queue_ns; the
    queue programs bound there, each under the name of its setup."""

    def __init__(self, name, client, server, queue_ns, server_addr, hooks):
        self.name, self.client, self.server, self.queue_ns = name, client, server, queue_ns
        self.server_addr, self.hooks = server_addr, hooks
        self.rules = []
        self.programs = []
        self.setup_queue = {"no queue": None}

    def bind(self, setup, program, queue=None):
        """Runs `setup` on `queue` (default: the program's first queue); the
        program is checked after every run and stopped at the end."""
        self.programs.append(program)
        self.setup_queue[setup] = program.first if queue is None else queue

    def route(self, queue):
        """Points both directions of the port at `queue`, or at no queue (None)."""
        for rule in self.rules:
            self.queue_ns.iptables("-D", *rule)
        self.rules = []
        if queue is None:
            return
        for chain, match in self.hooks:
            rule = [chain, "-p", "tcp", match, str(PORT), "-j", "NFQUEUE", "--queue-num", str(queue)]
            self.queue_ns.iptables("-A", *rule)
            self.rules.append(rule)

    def queue_for(self, setup):
        return self.setup_queue[setup]

    def stop(self):
        for q in self.programs:
            q.stop()


def bind_programs(path, filter_b=None):
    """Binds this script's setups in the path's queue namespace: the reference
    on queue 1000 taking segments and on 1001 taking aggregates whole, the
    filter both ways on the next free queues, and the filter-b build both ways.
    Returns the filters, each with its setup name."""
    ns = path.queue_ns
    path.bind("accept_all", bc.start_accept_all(ns, 1000, 1000))
    path.bind("accept_all GSO", bc.start_accept_all(ns, 1001, 1001, {"ACCEPT_ALL_GSO": "1"}))
    filters = [(SETUPS[3], bc.start_filter(ns, 1, "stream")),
               (SETUPS[4], bc.start_filter(ns, 1, "stream", {"QUEUE_GSO": "1"})),
               (SETUPS[5], bc.start_filter(ns, 1, "stream", {"QUEUE_GSO": "1", "BUSY_POLL_US": "50"}))]
    if filter_b:
        for setup, env in zip(SETUPS_B, ({}, {"QUEUE_GSO": "1"})):
            filters.append((setup, bc.QueueProgram(ns, [filter_b], {"NTHREADS": "1", **env})))
    for setup, prog in filters:
        prog.out.count_prefixes("BLOCKED ")
        path.bind(setup, prog)
    return filters


def loopback():
    ns = bc.Netns("nfqb-lo")
    return Path("loopback", ns, ns, ns, "127.0.0.1", [("INPUT", "--dport"), ("INPUT", "--sport")])


def router(gro=False):
    """With gro, the router's veths aggregate what they receive (GRO on a veth
    turns on its NAPI); else they pass the senders' TSO aggregates as they come."""
    client, rtr, server = bc.Netns("nfqb-c"), bc.Netns("nfqb-r"), bc.Netns("nfqb-s")
    for a, a_dev, a_addr, b, b_dev, b_addr in (
            (client, "veth-c", "198.18.1.2/24", rtr, "veth-rc", "198.18.1.1/24"),
            (rtr, "veth-rs", "198.18.2.1/24", server, "veth-s", "198.18.2.2/24")):
        a.exec("ip", "link", "add", a_dev, "type", "veth", "peer", "name", b_dev, "netns", b.name)
        for ns, dev, addr in ((a, a_dev, a_addr), (b, b_dev, b_addr)):
            ns.exec("ip", "addr", "add", addr, "dev", dev)
            ns.exec("ip", "link", "set", dev, "up")
    client.exec("ip", "route", "add", "default", "via", "198.18.1.1")
    server.exec("ip", "route", "add", "default", "via", "198.18.2.1")
    rtr.sysctl("net.ipv4.ip_forward", 1)
    if gro:
        for dev in ("veth-rc", "veth-rs"):
            rtr.exec("ethtool", "-K", dev, "gro", "on")
    return Path("router", client, server, rtr, "198.18.2.2", [("FORWARD", "--dport"), ("FORWARD", "--sport")])


def counters(path, queue):
    """(packets handed out, queue_dropped, user_dropped) of `queue` so far."""
    if queue is None:
        return (0, 0, 0)
    return path.queue_ns.queue_stats().get(queue, (0, 0, 0))


def iperf3(path, setup, seconds):
    """One iperf3 test; returns (goodput bit/s at the receiver, retransmits,
    packets queued, queue_dropped, user_dropped)."""
    queue = path.queue_for(setup)
    path.route(queue)
    before = counters(path, queue)
    server = path.server.popen(IPERF3, "-s", "-1", "-B", path.server_addr, "-p", str(PORT),
                               stdout=bc.subprocess.DEVNULL, stderr=bc.subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            # -O 1: the first second (slow start, queue warm-up) is left out.
            res = path.client.exec(IPERF3, "-c", path.server_addr, "-p", str(PORT), "-t", f"{seconds:g}",
                                   "-O", "1", "-J", check=False, timeout=seconds + 60)
            data = json.loads(res.stdout or "{}")
            if "error" not in data and res.returncode == 0:
                break
            if "connect" not in data.get("error", "") or time.monotonic() > deadline:
                raise RuntimeError(f"iperf3 failed ({path.name}, {setup}): {data.get('error', res.stderr)}")
            time.sleep(0.2)   # server not listening yet
        end = data["end"]
        after = counters(path, queue)
        return (end["sum_received"]["bits_per_second"], end["sum_sent"].get("retransmits", 0),
                *(a - b for a, b in zip(after, before)))
    finally:
        bc.reap(server)
        path.route(None)


def main():
    args = parse_args()
    bc.require_root_and(bc.NFQFILTER, bc.ACCEPT_ALL, IPERF3, *([args.filter_b] if args.filter_b else []))
    started = time.monotonic()
    paths = [loopback(), router()]
    try:
        filters = {p.name: bind_programs(p, args.filter_b) for p in paths}
        for p in paths:
            for _, q in filters[p.name]:
                q.load(bc.make_rules(1000, "CS"))
        runs = {(p.name, s): [] for p in paths for s in SETUPS}
        for round_no in range(1, args.rounds + 1):
            for p in paths:
                for s in SETUPS:
                    runs[(p.name, s)].append(iperf3(p, s, args.seconds))
                    if not all(q.alive() for q in p.programs):
                        raise RuntimeError(f"a queue program ended during the run ({p.name}, {s})")
            print(f"  round {round_no}: " + "; ".join(
                f"{p.name} " + ", ".join(f"{runs[(p.name, s)][-1][0] / 1e9:.2f}" for s in SETUPS)
                for p in paths) + " Gbit/s", flush=True)
        blocked = {f"{p.name} {f}": q.out.count("BLOCKED ") for p in paths for f, q in filters[p.name]}
    finally:
        for p in paths:
            p.stop()

    def median(key, i):
        return statistics.median(r[i] for r in runs[key])

    print()
    print(f"TCP goodput, iperf3 single stream, {args.seconds:g} s per run (first second omitted), "
          f"both directions queued on one queue; median of {args.rounds} interleaved round(s)")
    rows = []
    for p in paths:
        ref = median((p.name, "accept_all"), 0)
        ref_gso = median((p.name, "accept_all GSO"), 0)
        kernel = median((p.name, "no queue"), 0)
        for s in SETUPS:
            key = (p.name, s)
            bps = [r[0] for r in runs[key]]
            rows.append([p.name, s, f"{median(key, 0) / 1e9:.2f}", f"{min(bps) / 1e9:.2f}-{max(bps) / 1e9:.2f}",
                         f"{median(key, 0) / kernel:.2f}", f"{median(key, 0) / ref_gso:.2f}",
                         f"{100 * median(key, 0) / ref:.1f}%", int(median(key, 1)), int(median(key, 2)),
                         int(median(key, 4)), int(median(key, 3))])
    print(bc.table(["path", "setup", "Gbit/s", "range", "of kernel", "of accept_all GSO",
                    "vs accept_all", "retransmits", "pkts queued",
                    "user_dropped", "queue_dropped"], rows))
    print(f"\nBLOCKED lines (must be 0): " + ", ".join(f"{k} {v}" for k, v in blocked.items()))
    print(f"(total {time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
