#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Many TCP streams between one client and one server host through a router,
with the filter as `nfqctl run --router --threads 4` runs it, beside the
kernel alone and the batched accept-all floor, in the same run:

- kernel alone: no queue;
- accept_all_batched: the batched accept-all loop on four queues of its own,
  taking aggregates whole, behind the spread chain nfqctl installs (each
  connection's first packet takes the next queue in turn, by conntrack label):
  the floor a queue program reaches on these queues;
- nfqfilter: `nfqctl run --router --threads N` as deployed (connections
  spread by conntrack label, aggregates whole, BUSY_POLL_US=50);
- Suricata (NFQ IPS, as peer_compare.py deploys it, on the filter's NFQ
  terms: nfq.batchcount=64 and a queue of 8,192 packets per queue) on the
  same rules, in the workers runmode with one -q per queue (one thread per
  queue, each receiving, decoding, reassembling, inspecting and giving the
  verdicts of its connections, the runmode its documentation recommends for
  IPS speed), behind the same spread chain as the floor; it takes packets
  segmented (it cannot take aggregates whole). Taken from $SURICATA or the
  PATH; --install-peer installs it as peer_compare.py does; without it the
  Suricata rows are skipped with a line saying so;
- with --addresses, also `--spread addresses` (the kernel's --queue-balance
  hash of the two addresses: every stream of one address pair on one queue);
- with --filter-b PATH, nfqctl runs that filter build too ("nfqfilter-b"),
  for a before/after comparison in the same rounds.

The path is the router of tcp_goodput_paths.py (client, router and server
namespaces, two veth pairs, 198.18.1.0/24 and 198.18.2.0/24, veths as they
come, MTU 1500, TSO on the senders). The streams come from --clients iperf3 client/server pairs
(one port each from 5201; iperf3 3.12 moves all the streams of one client in
one thread), split as evenly as they go. Their TCP congestion control is the
namespace's (a new namespace takes the host's), or --congestion's: BBR paces
its sends by its bandwidth estimate, cubic does not. The rule file has 1,000 rules that
iperf3's bytes never match. Each round runs every setup once for every
stream count, in an order rotated per round; nfqctl starts afresh for each
run. Ratios are taken round by round (each run against the kernel's and the
floor's and Suricata's run of the same round and stream count), then their
median and range are given. CPU is what the run's processes used (iperf3s, the queue program
with all its threads, ksoftirqd, whose softirq work in a process's context
counts to it) over the measured seconds, in CPUs per Gbit/s. Beside it: the
share of the packets each queue took, TCP retransmits, and the queues' drops
(queue_dropped: queue full; user_dropped: the netlink socket's buffer full),
and Suricata's alerts during the rounds (the rules never match: must be 0).

Run as root: /usr/bin/python3 bench/tcp_streams_spread.py [--streams 1,16,128] [--seconds N]
             [--rounds N] [--threads N] [--clients N] [--addresses]
             [--filter-b PATH] [--congestion ALGO] [--install-peer]
"""
import argparse
import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402
import peer_compare as pc  # noqa: E402
import tcp_goodput_paths as paths  # noqa: E402

NFQCTL = os.path.join(bc.BUILD, "nfqctl")
BATCHED = os.path.join(bc.BUILD, "accept_all_batched")
PORT = 5201
# The queues of the batched floor; nfqctl then takes the next free block.
FLOOR_QUEUE = 1000
PEER_QUEUE = pc.PEER_QUEUE
PEER = "Suricata"
# The labels nfqctl's spread chain uses, from the top down.
LABEL_TOP = 127


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--streams", default="16", help="iperf3 parallel streams, a comma list (default 16)")
    p.add_argument("--seconds", type=float, default=10, help="iperf3 duration per run (default 10)")
    p.add_argument("--rounds", type=int, default=3, help="interleaved rounds (default 3)")
    p.add_argument("--threads", type=int, default=4, help="nfqctl's --threads, the floor's queues (default 4)")
    p.add_argument("--clients", type=int, default=1, help="iperf3 client/server pairs (default 1)")
    p.add_argument("--addresses", action="store_true", help="also measure --spread addresses")
    p.add_argument("--filter-b", help="a second filter binary, run by nfqctl beside the first")
    p.add_argument("--congestion", help="the clients' TCP congestion control (iperf3 -C; default: the "
                   "namespace's, which new namespaces take from the host)")
    p.add_argument("--install-peer", action="store_true",
                   help="install Suricata from bookworm-backports if it is missing (adds the apt source)")
    a = p.parse_args()
    a.streams = [int(s) for s in a.streams.split(",")]
    if a.filter_b:
        a.filter_b = os.path.abspath(a.filter_b)
    return a


def rule_file(path):
    """The benchmarks' 1,000 never-matching rules, as a rule file for nfqctl."""
    lines = []
    for tok in bc.make_rules(1000, "CS"):
        pattern = bytes.fromhex(tok[2:]).decode()
        lines.append(("client" if tok[1] == "C" else "server") + " /" + pattern.replace("/", "\\/") + "/")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    bc.run(NFQCTL, "check", path)


def port_text(clients):
    return str(PORT) if clients == 1 else f"{PORT}-{PORT + clients - 1}"


def spread_chain(ns, name, first_queue, clients, threads, on):
    """The spread chain nfqctl installs, as chains `name` and `name`-SPREAD
    pointing at the queues from `first_queue` on (the batched floor's or
    Suricata's)."""
    ports = str(PORT) if clients == 1 else f"{PORT}:{PORT + clients - 1}"
    spread = name + "-SPREAD"
    script = f"*filter\n:{name} - [0:0]\n:{spread} - [0:0]\n"
    if on:
        for d in ("--dport", "--sport"):
            script += f"-A {name} -p tcp -m tcp {d} {ports} -j {spread}\n"
        q = [first_queue + i for i in range(threads)]
        for i in range(threads):
            script += f"-A {spread} -m connlabel --label {LABEL_TOP - i} -j NFQUEUE --queue-num {q[i]}\n"
        for i in range(threads):
            turn = f"-m statistic --mode nth --every {threads - i} --packet 0 " if i + 1 < threads else ""
            script += (f"-A {spread} -m conntrack --ctstate NEW {turn}-m connlabel --label {LABEL_TOP - i} "
                       f"--set -j NFQUEUE --queue-num {q[i]}\n")
        script += f"-A {spread} -j NFQUEUE --queue-num {q[0]}\n"
    script += "COMMIT\n"
    ns.exec("iptables-restore", "--noflush", "-w", input=script)
    if on:
        ns.iptables("-I", "FORWARD", "1", "-j", name)
    else:
        ns.exec("iptables", "-w", "-D", "FORWARD", "-j", name, check=False)


# The chains of the programs that stay bound for the whole run: setup -> (chain, first queue).
BOUND = {"accept_all_batched": ("BENCH-FLOOR", FLOOR_QUEUE), PEER: ("BENCH-PEER", PEER_QUEUE)}


def start_nfqctl(router_ns, rules, args, extra):
    proc = router_ns.popen(NFQCTL, "run", "--router", "--rules", rules, "--tcp", port_text(args.clients),
                           "--threads", str(args.threads), *extra,
                           stdin=bc.subprocess.DEVNULL, stdout=bc.subprocess.PIPE, stderr=bc.subprocess.PIPE)
    out = bc.Lines(proc.stdout)
    bc.Lines(proc.stderr)
    out.wait_line(lambda l: " filtering " in l, 180)
    return proc


def stop_nfqctl(proc):
    proc.send_signal(bc.signal.SIGINT)
    proc.wait(30)
    bc.forget(proc)


def process_ticks(pids):
    """utime + stime of the processes (all their threads), in clock ticks."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                rest = f.read().rsplit(")", 1)[1].split()
            total += int(rest[11]) + int(rest[12])
        except (OSError, IndexError):
            pass
    return total


def ksoftirqd_pids():
    pids = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/comm") as f:
                    if f.read().startswith("ksoftirqd/"):
                        pids.append(int(p))
            except OSError:
                pass
    return pids


def children(pid):
    out = bc.run("pgrep", "-P", str(pid), check=False).stdout.split()
    return [int(x) for x in out]


def iperf3(path, streams, seconds, clients, measured_pids, congestion=None):
    """Runs `clients` iperf3 pairs with `streams` streams between them;
    returns (bit/s, retransmits, CPUs used over the measured seconds)."""
    servers = [path.server.popen(paths.IPERF3, "-s", "-1", "-B", path.server_addr, "-p", str(PORT + i),
                                 stdout=bc.subprocess.DEVNULL, stderr=bc.subprocess.DEVNULL)
               for i in range(clients)]
    results = [None] * clients
    client_pids = []
    lock = threading.Lock()

    def client(i, n):
        deadline = time.monotonic() + 10
        while True:
            p = path.client.popen(paths.IPERF3, "-c", path.server_addr, "-p", str(PORT + i), "-P", str(n),
                                  "-t", f"{seconds:g}", "-O", "1", "-J", *(["-C", congestion] if congestion else []),
                                  stdout=bc.subprocess.PIPE, stderr=bc.subprocess.PIPE, text=True)
            with lock:
                client_pids.append(p.pid)
            out, err = p.communicate(timeout=seconds + 60)
            bc.forget(p)
            data = json.loads(out or "{}")
            if "error" not in data and p.returncode == 0:
                results[i] = data
                return
            if "connect" not in data.get("error", "") or time.monotonic() > deadline:
                results[i] = RuntimeError(f"iperf3 failed: {data.get('error', err)}")
                return
            time.sleep(0.2)

    try:
        split = [streams // clients + (1 if i < streams % clients else 0) for i in range(clients)]
        threads = [threading.Thread(target=client, args=(i, n)) for i, n in enumerate(split) if n > 0]
        for t in threads:
            t.start()
        # The CPU is taken over the middle of the run: after the omitted
        # first second, before the last.
        time.sleep(1.5)
        with lock:
            pids = measured_pids + [s.pid for s in servers] + client_pids + ksoftirqd_pids()
        t0, c0 = time.monotonic(), process_ticks(pids)
        time.sleep(max(0.5, seconds - 2))
        cpus = (process_ticks(pids) - c0) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t0)
        for t in threads:
            t.join()
        for r in results:
            if isinstance(r, Exception):
                raise r
        done = [r for r in results if r is not None]
        bps = sum(r["end"]["sum_received"]["bits_per_second"] for r in done)
        return bps, sum(r["end"]["sum_sent"].get("retransmits", 0) for r in done), cpus
    finally:
        for server in servers:
            bc.reap(server)


def one_run(path, rules, setup, streams, args, bound):
    """(bit/s, retransmits, CPUs, packets per queue, queue_dropped, user_dropped);
    `bound`: the programs bound for the whole run, by setup."""
    proc, measured = None, []
    if setup in BOUND:
        spread_chain(path.queue_ns, *BOUND[setup], args.clients, args.threads, True)
        measured = [bound[setup].proc.pid]
    elif setup != "kernel alone":
        extra = {"nfqfilter": [], "spread by addresses": ["--spread", "addresses"],
                 "nfqfilter-b": ["--filter", args.filter_b or ""]}[setup]
        if setup != "nfqfilter-b":
            extra += ["--filter", bc.NFQFILTER]
        proc = start_nfqctl(path.queue_ns, rules, args, extra)
        measured = children(proc.pid)
    try:
        before = path.queue_ns.queue_stats()
        bps, retransmits, cpus = iperf3(path, streams, args.seconds, args.clients, measured, args.congestion)
        after = path.queue_ns.queue_stats()
    finally:
        if proc:
            stop_nfqctl(proc)
        if setup in BOUND:
            spread_chain(path.queue_ns, *BOUND[setup], args.clients, args.threads, False)
    delta = {q: tuple(a - b for a, b in zip(after[q], before.get(q, (0, 0, 0)))) for q in after}
    delta = {q: d for q, d in delta.items() if d[0] > 0 or d[1] > 0 or d[2] > 0}
    per_queue = sorted(d[0] for d in delta.values())[::-1]
    return (bps, retransmits, cpus, per_queue, sum(d[1] for d in delta.values()),
            sum(d[2] for d in delta.values()))


def main():
    args = parse_args()
    bc.require_root_and(bc.NFQFILTER, NFQCTL, BATCHED, paths.IPERF3, *([args.filter_b] if args.filter_b else []))
    started = time.monotonic()
    suricata, version = pc.suricata_or_note(args.install_peer)
    peer_note = None if suricata else version
    version = version if suricata else ""
    tokens = bc.make_rules(1000, "CS")
    path = paths.router()
    congestion = args.congestion or path.client.exec("sysctl", "-n", "net.ipv4.tcp_congestion_control").stdout.strip()
    rules = os.path.join("/tmp", f"nfqbench-spread-{os.getpid()}.rules")
    rule_file(rules)
    names = ["kernel alone", "accept_all_batched", "nfqfilter"] + ([PEER] if suricata else [])
    if args.filter_b:
        names.append("nfqfilter-b")
    if args.addresses:
        names.append("spread by addresses")
    runs = {(n, s): [] for n in args.streams for s in names}
    bound = {}
    try:
        bound["accept_all_batched"] = bc.QueueProgram(
            path.queue_ns, [BATCHED, str(FLOOR_QUEUE), str(FLOOR_QUEUE + args.threads - 1)],
            {"ACCEPT_ALL_GSO": "1"}, stdin=False)
        if suricata:
            bound[PEER] = pc.Suricata(path.queue_ns, suricata, PEER_QUEUE, tokens, pc.SURICATA_EQUAL_SET,
                                      queues=args.threads)
        alerts_before = len(bound[PEER].alerts()) if suricata else 0
        for round_no in range(args.rounds):
            for n in args.streams:
                order = names[round_no % len(names):] + names[:round_no % len(names)]
                for s in order:
                    runs[(n, s)].append(one_run(path, rules, s, n, args, bound))
                    for name, program in bound.items():
                        if not program.alive():
                            raise RuntimeError(f"{name} ended during the run")
                print(f"  round {round_no + 1}, {n} streams: " + ", ".join(
                    f"{s} {runs[(n, s)][-1][0] / 1e9:.2f}" for s in order) + " Gbit/s", flush=True)
        alerts = len(bound[PEER].alerts()) - alerts_before if suricata else 0
    finally:
        for program in bound.values():
            program.stop()
        path.stop()
        os.unlink(rules)

    print()
    print(f"TCP goodput through the router, {args.clients} iperf3 client/server pair(s), "
          f"`nfqctl run --router --threads {args.threads}`, 1,000 rules, stream "
          f"mode; TCP {congestion}; {args.seconds:g} s per run (first second omitted), {args.rounds} rounds, setup order rotated "
          f"per round; ratios taken round by round; CPU: the run's processes, CPUs per Gbit/s")
    if suricata:
        print(f"{PEER}: {version}, {args.threads} queues (one -q each), "
              + " ".join("--set " + s for s in pc.SURICATA_EQUAL_SET))

    def ratio(rs, n, of):
        if (n, of) not in runs:
            return "-"
        r = [a[0] / b[0] for a, b in zip(rs, runs[(n, of)])]
        return f"{statistics.median(r):.2f} ({min(r):.2f}-{max(r):.2f})"

    rows = []
    for n in args.streams:
        for s in names:
            rs = runs[(n, s)]
            bps = [r[0] for r in rs]
            cpu = [r[2] / (r[0] / 1e9) for r in rs]
            shares = []
            for r in rs:
                total = sum(r[3]) or 1
                shares.append("/".join(f"{100 * x / total:.0f}" for x in r[3][:args.threads]) if sum(r[3]) else "-")
            rows.append([n, s, f"{statistics.median(bps) / 1e9:.2f}", f"{min(bps) / 1e9:.2f}-{max(bps) / 1e9:.2f}",
                         ratio(rs, n, "kernel alone"), ratio(rs, n, "accept_all_batched"), ratio(rs, n, PEER),
                         f"{statistics.median(r[2] for r in rs):.2f}", f"{statistics.median(cpu):.3f}",
                         shares[len(shares) // 2], int(statistics.median(r[1] for r in rs)),
                         sum(r[4] for r in rs), sum(r[5] for r in rs)])
    print(bc.table(["streams", "setup", "Gbit/s", "range", "of kernel (range)", "of floor (range)",
                    "of Suricata (range)", "CPUs",
                    "CPU per Gbit/s", "% of packets per queue", "retransmits", "queue_dropped", "user_dropped"],
                   rows))
    if suricata:
        print(f"Suricata alerts during the rounds (must be 0): {alerts}")
    else:
        print(peer_note)
    print(f"(total {time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
