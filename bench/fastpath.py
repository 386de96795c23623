#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""The fast-path figures in one run: each workload through the kernel alone
(no queue), the accept_all reference (one verdict per receive), the batched
reference accept_all_batched (up to 64 packets per recvmmsg, one sendmsg of
verdicts per batch, 16 MiB receive buffer: what the kernel allows) and the
filter (1,000 rules that never match; a second filter build with --filter-b).

Workloads (--only NAME, repeatable):
  tcp-mtu1500  iperf3, one stream, between two namespaces over a veth pair
               (198.18.0.1 -> 198.18.0.2, MTU 1500, TSO/GSO/GRO off with
               ethtool); the server namespace queues both directions (INPUT
               and OUTPUT, --dport and --sport). Filter in stream mode.
  udp64        UDP flood, 64-byte payloads, one queue; filter in stream and
               in block mode. udp_blaster with spinning receivers and two
               sender threads (one alone no longer outruns a queue: its own
               sends, which run the queue's enqueue, bound the figure for
               every program); the figure is datagrams/s delivered.
  udp1400      the same with 1,400-byte payloads, stream mode.
  tcp-lo-gso   iperf3, one stream, on 127.0.0.1 (lo as it comes: GSO on), both
               directions queued on INPUT. Stream mode.
  udp64-4q     UDP 64 B, stream mode, one flow per queue: 4 queues
               (--queue-balance, NTHREADS=4, one sender thread per queue with
               source addresses probed to hash to it) against 1 queue (one
               sender); scaling = 4-queue rate / 1-queue rate per round,
               median over the rounds.
  latency      UDP ping-pong with one datagram in flight (a lone packet,
               udp_pingpong: both ends sleep in recv): the request passes
               the queue once per round trip (INPUT --dport), the reply not. p50 and p99 of the round trip,
               and the setup's p50/p99 minus the kernel alone's.

Every program is queued without NFQA_CFG_F_GSO (the kernel segments GSO
aggregates before queueing), the references configured like the filter. The
programs of a workload stay bound for the whole workload, each on its own
queues; each measurement points the iptables rules at one of them. Setups run
in interleaved rounds (the order rotates per round) and each figure is the
median over the rounds, with its range. Beside each figure: the queue's drop
counters from /proc/net/netfilter/nfnetlink_queue summed over the rounds
(queue_dropped: the queue was full; user_dropped: the netlink socket's receive
buffer was full). The UDP floods outrun every queue on purpose, so
queue_dropped grows there for all setups.

Run as root: /usr/bin/python3 bench/fastpath.py [--quick] [--only NAME]
             [--filter PATH] [--filter-b PATH]
The filter is $NFQFILTER, else build/nfqfilter ($NFQ_BUILD_DIR).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402
from udp_throughput import PROBE  # noqa: E402

IPERF3 = "/usr/bin/iperf3"
BLASTER = os.path.join(bc.BUILD, "bench", "udp_blaster")
BATCHED = os.path.join(bc.BUILD, "accept_all_batched")
PINGPONG = os.path.join(bc.BUILD, "bench", "udp_pingpong")
TCP_PORT = 5201
UDP_PORT = 5555
PING_PORT = 5556
WORKLOADS = ("tcp-mtu1500", "udp64", "udp1400", "tcp-lo-gso", "udp64-4q", "latency")
# Where the references bind (the filter takes the first free block from 1000 up).
REF_BASE = {"accept_all": 2000, "batched": 3000}

def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="short runs, one round (about 1 min)")
    p.add_argument("--only", action="append", choices=WORKLOADS, metavar="NAME",
                   help="run only this workload (repeatable): " + ", ".join(WORKLOADS))
    p.add_argument("--filter", default=os.environ.get("NFQFILTER", bc.NFQFILTER),
                   help="filter binary (default $NFQFILTER, else build/nfqfilter)")
    p.add_argument("--filter-b", help="a second filter binary, measured beside the first")
    p.add_argument("--rounds", type=int, help="interleaved rounds (default 5, quick 1)")
    p.add_argument("--seconds", type=float, help="iperf3 seconds per run, first one omitted (default 8, quick 3)")
    p.add_argument("--window", type=float, help="UDP seconds measured per run (default 2, quick 1)")
    p.add_argument("--pings", type=int, help="round trips per latency run (default 20000, quick 5000)")
    a = p.parse_args()
    a.rounds = a.rounds or (1 if a.quick else 5)
    a.seconds = a.seconds or (3.0 if a.quick else 8.0)
    a.window = a.window or (1.0 if a.quick else 2.0)
    a.warmup = 0.3 if a.quick else 0.5
    a.pings = a.pings or (5000 if a.quick else 20000)
    a.only = a.only or list(WORKLOADS)
    a.filter = os.path.abspath(a.filter)
    a.filter_b = os.path.abspath(a.filter_b) if a.filter_b else None
    return a


# ---------------------------------------------------------------------------
# Setups and the programs behind them.

def setups(args, block=False):
    """Setup labels of a workload, in measuring order: the kernel, the two
    references, then each filter (and its block-mode twin when asked)."""
    labels = ["kernel", "accept_all", "batched", "filter"]
    if block:
        labels.append("filter block")
    if args.filter_b:
        labels.append("filter-b")
        if block:
            labels.append("filter-b block")
    return labels


class Programs:
    """The queue programs of one workload in `ns`, started on first use and
    kept bound until stop()."""

    def __init__(self, ns, args, rules):
        self.ns, self.args, self.rules = ns, args, rules
        self.progs = {}

    def get(self, setup, queues=1):
        if setup == "kernel":
            return None
        key = (setup, queues)
        if key not in self.progs:
            self.progs[key] = self._start(setup, queues)
        return self.progs[key]

    def _start(self, setup, queues):
        if setup in REF_BASE:
            first = REF_BASE[setup] + 10 * (queues - 1)
            binary = bc.ACCEPT_ALL if setup == "accept_all" else BATCHED
            prog = bc.QueueProgram(self.ns, [binary, str(first), str(first + queues - 1)], stdin=False)
        else:
            binary = self.args.filter_b if setup.startswith("filter-b") else self.args.filter
            env = {"NTHREADS": str(queues)}
            if setup.endswith(" block"):
                env["MATCH_MODE"] = "block"
            prog = bc.QueueProgram(self.ns, [binary], env)
            prog.out.count_prefixes("BLOCKED ")
            prog.load(self.rules)
        if prog.last - prog.first + 1 != queues:
            raise RuntimeError(f"{setup} bound queues {prog.first}..{prog.last}, wanted {queues}")
        return prog

    def check(self):
        for (setup, queues), prog in self.progs.items():
            if not prog.alive():
                raise RuntimeError(f"{setup} ({queues} queues) ended during the run: {prog.err.tail[-5:]!r}")

    def blocked(self):
        return sum(p.out.count("BLOCKED ") for (s, _), p in self.progs.items() if s.startswith("filter"))

    def stop(self):
        for prog in self.progs.values():
            prog.stop()
        self.progs.clear()


class Route:
    """NFQUEUE rules of one namespace: `matches` are (chain, proto, option)
    triples, each pointed at the program's queue (or queue block) or removed."""

    def __init__(self, ns, matches, port):
        self.ns, self.matches, self.port = ns, matches, port
        self.rules = []

    def point(self, prog):
        for rule in self.rules:
            self.ns.iptables("-D", *rule)
        self.rules = []
        if prog is None:
            return
        target = (["--queue-num", str(prog.first)] if prog.first == prog.last
                  else ["--queue-balance", f"{prog.first}:{prog.last}"])
        for chain, proto, option in self.matches:
            rule = [chain, "-p", proto, option, str(self.port), "-j", "NFQUEUE", *target]
            self.ns.iptables("-A", *rule)
            self.rules.append(rule)


def counters(ns, prog):
    """(packets queued, queue_dropped, user_dropped) so far, over prog's queues."""
    if prog is None:
        return (0, 0, 0)
    stats = ns.queue_stats()
    return tuple(sum(stats.get(q, (0, 0, 0))[i] for q in range(prog.first, prog.last + 1)) for i in range(3))


def measured(ns, prog, fn):
    """Runs fn(); returns its result with the queue counters' growth meanwhile."""
    before = counters(ns, prog)
    value = fn()
    after = counters(ns, prog)
    queued, qdrop, udrop = (a - b for a, b in zip(after, before))
    return value, {"queued": queued, "queue_dropped": qdrop, "user_dropped": udrop}


def rotated(labels, round_no):
    k = round_no % len(labels)
    return labels[k:] + labels[:k]


# ---------------------------------------------------------------------------
# Traffic.

def iperf3(client, server, addr, seconds):
    """One iperf3 test; returns (goodput bit/s at the receiver, retransmits)."""
    srv = server.popen(IPERF3, "-s", "-1", "-B", addr, "-p", str(TCP_PORT),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            # -O 1: the first second (slow start, queue warm-up) is left out.
            res = client.exec(IPERF3, "-c", addr, "-p", str(TCP_PORT), "-t", f"{seconds:g}", "-O", "1", "-J",
                              check=False, timeout=seconds + 60)
            data = json.loads(res.stdout or "{}")
            if "error" not in data and res.returncode == 0:
                break
            if "connect" not in data.get("error", "") or time.monotonic() > deadline:
                raise RuntimeError(f"iperf3 failed: {data.get('error', res.stderr)}")
            time.sleep(0.2)   # server not listening yet
        end = data["end"]
        return end["sum_received"]["bits_per_second"], end["sum_sent"].get("retransmits", 0)
    finally:
        try:
            srv.wait(10)
        except subprocess.TimeoutExpired:
            srv.kill()
            srv.wait()
        bc.forget(srv)


def blast(ns, args, size, groups):
    """udp_blaster with spinning receivers, one sender thread per group;
    returns datagrams/s delivered."""
    out = ns.exec(BLASTER, "--spin", str(UDP_PORT), str(size), "4", str(args.warmup), str(args.window),
                  *groups).stdout.split()
    fields = dict(zip(out[0::2], out[1::2]))
    return int(fields["RECEIVED"]) / float(fields["SECONDS"])


def map_sources(ns, prog, count=8):
    """Source octets per queue of prog's block (the balance hash covers the
    addresses only and does not depend on where the block starts)."""
    probe = ns.popen(bc.PYTHON, "-c", PROBE, str(UDP_PORT), stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, text=True)
    groups = {q: [] for q in range(prog.first, prog.last + 1)}
    try:
        for octet in range(2, 255):
            probe.stdin.write(f"{octet}\n")
            probe.stdin.flush()
            q = int(probe.stdout.readline())
            if q in groups and len(groups[q]) < count:
                groups[q].append(octet)
            if all(len(g) == count for g in groups.values()):
                break
    finally:
        probe.stdin.close()
        probe.wait()
        bc.forget(probe)
    if not all(groups.values()):
        raise RuntimeError(f"could not find source addresses for every queue: {groups}")
    return [",".join(map(str, groups[q])) for q in sorted(groups)]


# ---------------------------------------------------------------------------
# Workloads. Each returns {setup: [sample, ...]}; a sample is a dict with the
# figure under "value" and the queue counters.

def progress(workload, round_no, setup, text):
    print(f"  {workload:<11} round {round_no + 1} {setup:<15} {text}", flush=True)


def tcp_workload(name, args, client, server, queue_ns, addr, route, rules):
    labels = setups(args)
    progs = Programs(queue_ns, args, rules)
    runs = {s: [] for s in labels}
    try:
        for s in labels:
            progs.get(s)
        for r in range(args.rounds):
            for s in rotated(labels, r):
                prog = progs.get(s)
                route.point(prog)
                try:
                    (bps, retr), c = measured(queue_ns, prog, lambda: iperf3(client, server, addr, args.seconds))
                finally:
                    route.point(None)
                progs.check()
                runs[s].append({"value": bps / 1e9, "retransmits": retr, **c})
                progress(name, r, s, f"{bps / 1e9:6.2f} Gbit/s  retransmits {retr}  "
                         f"queue_dropped {c['queue_dropped']}  user_dropped {c['user_dropped']}")
        runs["_blocked"] = progs.blocked()
    finally:
        progs.stop()
    return runs


def run_tcp_mtu1500(args):
    client, server = bc.Netns("nfqb-fpc"), bc.Netns("nfqb-fps")
    try:
        client.exec("ip", "link", "add", "veth-c", "type", "veth", "peer", "name", "veth-s", "netns", server.name)
        for ns, dev, address in ((client, "veth-c", "198.18.0.1/30"), (server, "veth-s", "198.18.0.2/30")):
            ns.exec("ip", "link", "set", dev, "mtu", "1500")
            ns.exec("ip", "addr", "add", address, "dev", dev)
            ns.exec("ethtool", "-K", dev, "tso", "off", "gso", "off", "gro", "off")
            ns.exec("ip", "link", "set", dev, "up")
            features = ns.exec("ethtool", "-k", dev).stdout
            for feature in ("tcp-segmentation-offload", "generic-segmentation-offload",
                            "generic-receive-offload"):
                if f"{feature}: on" in features:
                    print(f"  warning: {dev} still has {feature} on")
        matches = [(chain, "tcp", option) for chain in ("INPUT", "OUTPUT") for option in ("--dport", "--sport")]
        route = Route(server, matches, TCP_PORT)
        return tcp_workload("tcp-mtu1500", args, client, server, server, "198.18.0.2", route,
                            bc.make_rules(1000, "CS"))
    finally:
        client.close()
        server.close()


def run_tcp_lo_gso(args):
    ns = bc.Netns("nfqb-fpl")
    try:
        route = Route(ns, [("INPUT", "tcp", "--dport"), ("INPUT", "tcp", "--sport")], TCP_PORT)
        return tcp_workload("tcp-lo-gso", args, ns, ns, ns, "127.0.0.1", route, bc.make_rules(1000, "CS"))
    finally:
        ns.close()


def run_udp(name, size, args, block):
    ns = bc.Netns("nfqb-fpu")
    labels = setups(args, block)
    progs = Programs(ns, args, bc.make_rules(1000, "C"))
    route = Route(ns, [("INPUT", "udp", "--dport")], UDP_PORT)
    runs = {s: [] for s in labels}
    # Two senders of 4 source addresses each: one sender thread pays the
    # loopback delivery and the queue's enqueue of every datagram inside its
    # sends, and alone it is slower than a consumer that batches.
    groups = ["2,3,4,5", "6,7,8,9"]
    try:
        for s in labels:
            progs.get(s)
        for r in range(args.rounds):
            for s in rotated(labels, r):
                prog = progs.get(s)
                route.point(prog)
                try:
                    rate, c = measured(ns, prog, lambda: blast(ns, args, size, groups))
                finally:
                    route.point(None)
                progs.check()
                runs[s].append({"value": rate, **c})
                progress(name, r, s, f"{rate:>10,.0f} dgram/s  queue_dropped {c['queue_dropped']}  "
                         f"user_dropped {c['user_dropped']}")
        runs["_blocked"] = progs.blocked()
    finally:
        progs.stop()
        ns.close()
    return runs


def run_udp_4q(args):
    ns = bc.Netns("nfqb-fp4")
    labels = setups(args)
    progs = Programs(ns, args, bc.make_rules(1000, "C"))
    route = Route(ns, [("INPUT", "udp", "--dport")], UDP_PORT)
    runs = {s: [] for s in labels}
    try:
        for s in labels:
            for queues in (1, 4):
                progs.get(s, queues)
        route.point(progs.get("accept_all", 4))
        groups = map_sources(ns, progs.get("accept_all", 4))
        route.point(None)
        for r in range(args.rounds):
            for s in rotated(labels, r):
                sample = {}
                for queues in (1, 4):
                    prog = progs.get(s, queues)
                    route.point(prog)
                    try:
                        rate, c = measured(ns, prog, lambda: blast(ns, args, 64, groups[:queues]))
                    finally:
                        route.point(None)
                    sample[queues] = (rate, c)
                progs.check()
                (one, c1), (four, c4) = sample[1], sample[4]
                runs[s].append({"value": four / one, "one": one, "four": four,
                                **{k: c1[k] + c4[k] for k in c1}})
                progress("udp64-4q", r, s, f"1 queue {one:>10,.0f}  4 queues {four:>10,.0f} dgram/s  "
                         f"scaling {four / one:.2f}x  user_dropped {c1['user_dropped']}+{c4['user_dropped']}")
        runs["_blocked"] = progs.blocked()
    finally:
        progs.stop()
        ns.close()
    return runs


def run_latency(args):
    ns = bc.Netns("nfqb-fpp")
    labels = setups(args)
    progs = Programs(ns, args, bc.make_rules(1000, "C"))
    route = Route(ns, [("INPUT", "udp", "--dport")], PING_PORT)
    runs = {s: [] for s in labels}
    try:
        for s in labels:
            progs.get(s)
        for r in range(args.rounds):
            for s in rotated(labels, r):
                prog = progs.get(s)
                route.point(prog)
                try:
                    out, c = measured(ns, prog, lambda: ns.exec(
                        PINGPONG, str(PING_PORT), str(args.pings), "200").stdout.split())
                finally:
                    route.point(None)
                progs.check()
                fields = dict(zip(out[0::2], out[1::2]))
                p50, p99, lost = int(fields["P50_NS"]) / 1e3, int(fields["P99_NS"]) / 1e3, int(fields["LOST"])
                runs[s].append({"value": p50, "p99": p99, "lost": lost, **c})
                progress("latency", r, s, f"p50 {p50:6.1f} us  p99 {p99:6.1f} us  lost {lost}")
        runs["_blocked"] = progs.blocked()
    finally:
        progs.stop()
        ns.close()
    return runs


# ---------------------------------------------------------------------------
# Report.

def med(samples, key="value"):
    return statistics.median(s[key] for s in samples)


def spread(samples, fmt, key="value"):
    values = [s[key] for s in samples]
    return f"{fmt(min(values))}-{fmt(max(values))}"


def total(samples, key):
    return sum(s[key] for s in samples)


def gbit(v):
    return f"{v:.2f}"


def pkts(v):
    return f"{v:,.0f}"


def usec(v):
    return f"{v:.1f}"


UNITS = {"tcp-mtu1500": ("Gbit/s", gbit), "tcp-lo-gso": ("Gbit/s", gbit),
         "udp64": ("dgram/s", pkts), "udp1400": ("dgram/s", pkts)}
TITLES = {
    "tcp-mtu1500": "TCP, MTU 1500, TSO/GSO/GRO off, veth between two namespaces, iperf3 one stream",
    "tcp-lo-gso": "TCP, loopback with GSO, iperf3 one stream on 127.0.0.1",
    "udp64": "UDP 64 B flood, one queue, delivered datagrams/s",
    "udp1400": "UDP 1,400 B flood, one queue, delivered datagrams/s",
    "udp64-4q": "UDP 64 B, stream mode, one flow per queue: 4 queues against 1",
    "latency": "UDP ping-pong, one datagram in flight, round trip in us (request queued once)",
}


def detail(name, runs):
    labels = [s for s in runs if not s.startswith("_")]
    print()
    print(f"{TITLES[name]} (median of {len(runs['kernel'])} round(s); drops summed over the rounds)")
    ref = runs["accept_all"]
    if name in UNITS:
        unit, fmt = UNITS[name]
        headers = ["setup", unit, "range", "vs accept_all", "vs batched", "pkts queued", "queue_dropped",
                   "user_dropped"]
        if name.startswith("tcp"):
            headers.append("retransmits")
        rows = []
        for s in labels:
            rs = runs[s]
            row = [s, fmt(med(rs)), spread(rs, fmt), f"{med(rs) / med(ref):.2f}x",
                   f"{med(rs) / med(runs['batched']):.2f}x", f"{med(rs, 'queued'):,.0f}",
                   total(rs, "queue_dropped"), total(rs, "user_dropped")]
            if name.startswith("tcp"):
                row.append(int(med(rs, "retransmits")))
            rows.append(row)
    elif name == "udp64-4q":
        headers = ["setup", "1 queue", "4 queues", "scaling", "range", "4q vs accept_all", "queue_dropped",
                   "user_dropped"]
        rows = [[s, pkts(med(runs[s], "one")), pkts(med(runs[s], "four")), f"{med(runs[s]):.2f}x",
                 spread(runs[s], lambda v: f"{v:.2f}"), f"{med(runs[s], 'four') / med(ref, 'four'):.2f}x",
                 total(runs[s], "queue_dropped"), total(runs[s], "user_dropped")] for s in labels]
    else:
        k = runs["kernel"]
        headers = ["setup", "p50", "p99", "p50 range", "p50 added", "p99 added", "lost", "queue_dropped",
                   "user_dropped"]
        rows = [[s, usec(med(runs[s])), usec(med(runs[s], "p99")), spread(runs[s], usec),
                 usec(med(runs[s]) - med(k)), usec(med(runs[s], "p99") - med(k, "p99")),
                 total(runs[s], "lost"), total(runs[s], "queue_dropped"), total(runs[s], "user_dropped")]
                for s in labels]
    print(bc.table(headers, rows))
    if runs["_blocked"]:
        print(f"  warning: the filter wrote {runs['_blocked']} BLOCKED lines (the traffic should match no rule)")


def mark(ok):
    return "PASS" if ok else "FAIL"


def summary(args, results):
    """One row per target figure: the kernel, both references, each filter,
    its ratio to the reference, the target and its mark."""
    filters = [("filter", "")] + ([("filter-b", "filter-b")] if args.filter_b else [])
    headers = ["figure", "kernel", "accept_all", "batched"]
    for label, _ in filters:
        headers += [label, "vs ref", "user_dropped", "target", "mark"]
    rows = []

    def ratio_row(figure, name, setup_suffix, need, zero_drops=False):
        runs = results[name]
        _, fmt = UNITS[name]
        ref = med(runs["accept_all"])
        row = [figure, fmt(med(runs["kernel"])), fmt(ref), f"{fmt(med(runs['batched']))} ({med(runs['batched']) / ref:.2f}x)"]
        for label, _ in filters:
            rs = runs[label + setup_suffix]
            ratio = med(rs) / ref
            drops = total(rs, "user_dropped")
            ok = ratio >= need and (drops == 0 or not zero_drops)
            row += [fmt(med(rs)), f"{ratio:.2f}x", drops,
                    f">= {need:.2f}x" + (", 0 drops" if zero_drops else ""), mark(ok)]
        rows.append(row)

    if "tcp-mtu1500" in results:
        ratio_row("TCP MTU 1500 no TSO/GSO, stream, Gbit/s", "tcp-mtu1500", "", 1.8, zero_drops=True)
    if "udp64" in results:
        ratio_row("UDP 64 B flood, stream, dgram/s", "udp64", "", 1.1)
        ratio_row("UDP 64 B flood, block, dgram/s", "udp64", " block", 1.1)
    if "udp1400" in results:
        ratio_row("UDP 1,400 B flood, stream, dgram/s", "udp1400", "", 0.95)
    if "tcp-lo-gso" in results:
        ratio_row("TCP loopback GSO, stream, Gbit/s", "tcp-lo-gso", "", 0.95)
    if "udp64-4q" in results:
        runs = results["udp64-4q"]
        n = len(runs["kernel"])
        row = ["UDP 64 B, 4 queues, dgram/s", pkts(med(runs["kernel"], "four")),
               pkts(med(runs["accept_all"], "four")), pkts(med(runs["batched"], "four"))]
        for label, _ in filters:
            row += [pkts(med(runs[label], "four")), f"{med(runs[label], 'four') / med(runs['accept_all'], 'four'):.2f}x",
                    total(runs[label], "user_dropped"), "-", "-"]
        rows.append(row)
        row = [f"4 queues / 1 queue, median of {n}", f"{med(runs['kernel']):.2f}x",
               f"{med(runs['accept_all']):.2f}x", f"{med(runs['batched']):.2f}x"]
        for label, _ in filters:
            scale = med(runs[label])
            row += [f"{scale:.2f}x", f"{scale / med(runs['accept_all']):.2f}x", total(runs[label], "user_dropped"),
                    ">= 3.80x" + ("" if n >= 5 else f" ({n} round(s), 5 wanted)"), mark(scale >= 3.8)]
        rows.append(row)
    if "latency" in results:
        runs = results["latency"]
        k50, k99 = med(runs["kernel"]), med(runs["kernel"], "p99")
        ref_added = med(runs["accept_all"]) - k50
        row = ["lone packet p50 added, us (kernel: RTT)", usec(k50), usec(ref_added),
               usec(med(runs["batched"]) - k50)]
        for label, _ in filters:
            added = med(runs[label]) - k50
            row += [usec(added), f"{added - ref_added:+.1f} us", total(runs[label], "user_dropped"),
                    "<= ref + 3 us", mark(added <= ref_added + 3.0)]
        rows.append(row)
        row = ["lone packet p99 added, us (kernel: RTT)", usec(k99), usec(med(runs["accept_all"], "p99") - k99),
               usec(med(runs["batched"], "p99") - k99)]
        for label, _ in filters:
            added = med(runs[label], "p99") - k99
            row += [usec(added), f"{added - (med(runs['accept_all'], 'p99') - k99):+.1f} us",
                    total(runs[label], "user_dropped"), "-", "-"]
        rows.append(row)
    print()
    print("Targets (filter: 1,000 rules; vs ref: filter / accept_all in the same run; batched: "
          "accept_all_batched and its ratio to accept_all; user_dropped: the filter's socket-buffer "
          "drops summed over the rounds)")
    print("All programs queue without NFQA_CFG_F_GSO (aggregates segmented by the kernel), "
          "the references configured the same way.")
    print(bc.table(headers, rows))


def main():
    args = parse_args()
    binaries = [args.filter, bc.ACCEPT_ALL, BATCHED, BLASTER, PINGPONG, IPERF3] + ([args.filter_b] if args.filter_b else [])
    bc.require_root_and(*binaries)
    started = time.monotonic()
    print(f"filter: {args.filter}" + (f"\nfilter-b: {args.filter_b}" if args.filter_b else ""))
    print(f"{args.rounds} round(s); {os.cpu_count()} CPUs; workloads: {', '.join(args.only)}", flush=True)
    runners = {
        "tcp-mtu1500": run_tcp_mtu1500,
        "udp64": lambda a: run_udp("udp64", 64, a, block=True),
        "udp1400": lambda a: run_udp("udp1400", 1400, a, block=False),
        "tcp-lo-gso": run_tcp_lo_gso,
        "udp64-4q": run_udp_4q,
        "latency": run_latency,
    }
    results = {}
    for name in WORKLOADS:
        if name in args.only:
            results[name] = runners[name](args)
    for name in results:
        detail(name, results[name])
    summary(args, results)
    print(f"\n(total {time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
