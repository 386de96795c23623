#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Many TCP streams between one client and one server through a router, with
the filter as `nfqctl run --router --threads 4` runs it, beside the kernel
alone, in the same run:

- kernel alone: no nfqctl;
- spread by addresses: `--spread addresses`, the kernel's --queue-balance hash
  of the two addresses (every stream of one address pair on one queue);
- spread by connections: the default, each connection's first packet takes
  the next queue in turn (conntrack labels).

The path is the router of tcp_goodput_paths.py (client, router and server
namespaces, two veth pairs, 198.18.1.0/24 and 198.18.2.0/24, veths as they
come, MTU 1500, TSO on the senders); the rule file has 1,000 rules (client
and server) that iperf3's bytes never match. Each round runs every setup
once, in an order rotated per round; nfqctl starts afresh for each run. The
ratio to the kernel is taken round by round (each run against the kernel's
run of the same round), then its median and range are given. Beside it: the
share of the packets each queue took, TCP retransmits and the queues' drops
(queue_dropped: queue full; user_dropped: socket buffer full).

Run as root: /usr/bin/python3 bench/tcp_streams_spread.py [--streams N] [--seconds N] [--rounds N] [--threads N]
"""
import argparse
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402
import tcp_goodput_paths as paths  # noqa: E402

NFQCTL = os.path.join(bc.BUILD, "nfqctl")
PORT = 5201
SETUPS = {"kernel alone": None,
          "spread by addresses": ["--spread", "addresses"],
          "spread by connections": []}


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--streams", type=int, default=16, help="iperf3 parallel streams (default 16)")
    p.add_argument("--seconds", type=float, default=10, help="iperf3 duration per run (default 10)")
    p.add_argument("--rounds", type=int, default=3, help="interleaved rounds (default 3)")
    p.add_argument("--threads", type=int, default=4, help="nfqctl's --threads (default 4)")
    return p.parse_args()


def rule_file(path):
    """The benchmarks' 1,000 never-matching rules, as a rule file for nfqctl."""
    lines = []
    for tok in bc.make_rules(1000, "CS"):
        pattern = bytes.fromhex(tok[2:]).decode()
        lines.append(("client" if tok[1] == "C" else "server") + " /" + pattern.replace("/", "\\/") + "/")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    bc.run(NFQCTL, "check", path)


def start_nfqctl(router, rules, threads, extra):
    proc = router.popen(NFQCTL, "run", "--router", "--rules", rules, "--tcp", str(PORT),
                        "--threads", str(threads), "--filter", bc.NFQFILTER, *extra,
                        stdin=bc.subprocess.DEVNULL, stdout=bc.subprocess.PIPE, stderr=bc.subprocess.PIPE)
    out = bc.Lines(proc.stdout)
    bc.Lines(proc.stderr)
    out.wait_line(lambda l: " filtering " in l, 180)
    return proc


def stop_nfqctl(proc):
    proc.send_signal(bc.signal.SIGINT)
    proc.wait(30)
    bc.forget(proc)


def iperf3(path, streams, seconds):
    server = path.server.popen(paths.IPERF3, "-s", "-1", "-B", path.server_addr, "-p", str(PORT),
                               stdout=bc.subprocess.DEVNULL, stderr=bc.subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            res = path.client.exec(paths.IPERF3, "-c", path.server_addr, "-p", str(PORT), "-P", str(streams),
                                   "-t", f"{seconds:g}", "-O", "1", "-J", check=False, timeout=seconds + 60)
            data = json.loads(res.stdout or "{}")
            if "error" not in data and res.returncode == 0:
                break
            if "connect" not in data.get("error", "") or time.monotonic() > deadline:
                raise RuntimeError(f"iperf3 failed: {data.get('error', res.stderr)}")
            time.sleep(0.2)
        end = data["end"]
        return end["sum_received"]["bits_per_second"], end["sum_sent"].get("retransmits", 0)
    finally:
        try:
            server.wait(10)
        except bc.subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        bc.forget(server)


def one_run(path, rules, setup, args):
    """(bit/s, retransmits, packets per queue, queue_dropped, user_dropped)."""
    extra = SETUPS[setup]
    proc = start_nfqctl(path.queue_ns, rules, args.threads, extra) if extra is not None else None
    try:
        before = path.queue_ns.queue_stats()
        bps, retransmits = iperf3(path, args.streams, args.seconds)
        after = path.queue_ns.queue_stats()
    finally:
        if proc:
            stop_nfqctl(proc)
    delta = {q: tuple(a - b for a, b in zip(after[q], before.get(q, (0, 0, 0)))) for q in after}
    per_queue = sorted(d[0] for d in delta.values())[::-1]
    return (bps, retransmits, per_queue, sum(d[1] for d in delta.values()), sum(d[2] for d in delta.values()))


def main():
    args = parse_args()
    bc.require_root_and(bc.NFQFILTER, NFQCTL, paths.IPERF3)
    started = time.monotonic()
    path = paths.router()
    rules = os.path.join("/tmp", f"nfqbench-spread-{os.getpid()}.rules")
    rule_file(rules)
    names = list(SETUPS)
    runs = {s: [] for s in names}
    try:
        for round_no in range(args.rounds):
            order = names[round_no % len(names):] + names[:round_no % len(names)]
            for s in order:
                runs[s].append(one_run(path, rules, s, args))
            print(f"  round {round_no + 1}: " + ", ".join(f"{s} {runs[s][-1][0] / 1e9:.2f}" for s in order)
                  + " Gbit/s", flush=True)
    finally:
        path.stop()
        os.unlink(rules)

    print()
    print(f"TCP goodput, iperf3 -P {args.streams} (one client, one server) through the router, "
          f"`nfqctl run --router --threads {args.threads}`, 1,000 rules, stream mode; {args.seconds:g} s per run "
          f"(first second omitted), {args.rounds} rounds, setup order rotated per round; ratios taken "
          f"round by round")
    rows = []
    for s in names:
        bps = [r[0] for r in runs[s]]
        ratios = [r[0] / k[0] for r, k in zip(runs[s], runs["kernel alone"])]
        shares = []
        for r in runs[s]:
            total = sum(r[2]) or 1
            shares.append("/".join(f"{100 * n / total:.0f}" for n in r[2][:args.threads]) if sum(r[2]) else "-")
        rows.append([s, f"{statistics.median(bps) / 1e9:.2f}", f"{min(bps) / 1e9:.2f}-{max(bps) / 1e9:.2f}",
                     f"{statistics.median(ratios):.2f}", f"{min(ratios):.2f}-{max(ratios):.2f}",
                     shares[len(shares) // 2], int(statistics.median(r[1] for r in runs[s])),
                     sum(r[3] for r in runs[s]), sum(r[4] for r in runs[s])])
    print(bc.table(["setup", "Gbit/s", "range", "of kernel", "range", "% of packets per queue",
                    "retransmits", "queue_dropped", "user_dropped"], rows))
    print(f"(total {time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
