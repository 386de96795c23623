#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""What first copy wins costs on a bulk transfer with loss: a 30 MB download
(curl from Python's http.server) with 1% of the packets of each direction
dropped behind the filter, so that the segments the filter passed are sent
again and compared with the bytes it kept. The path is a veth pair between a
client and a server namespace (198.18.0.1 -> 198.18.0.2, MTU 1500, TSO, GSO
and GRO off: wire-size segments); the server queues the client's packets on
INPUT and its own on OUTPUT. The loss: the client's INPUT chain for the
server's packets, the server's security INPUT chain (after the filter
table's queue rule) for the client's.

Two filters in the server namespace, each bound to its queue for the whole run, in
interleaved rounds (the order rotates per round): A (--filter, by default
this build: first copy wins) and B (--filter-b: a build without it, for the
figures beside). Stream mode, 1,000 rules that never match. Per setup, the
median over the rounds (and the range) of:
  seconds   wall time of the download
  peak MiB  VmHWM during the download less VmRSS before it
  kept MiB  the largest nfqfilter_tcp_unacked_bytes seen (A; scraped every
            20 ms from METRICS_ADDR): bytes held for passed, unacknowledged data
  rewritten nfqfilter_tcp_passed_bytes_rewritten_total added (0: every copy
            agreed, as a normal retransmission does)
  lost      packets the loss rules dropped

Run as root: /usr/bin/python3 bench/first_copy_loss.py --filter-b PATH [--rounds N] [--size BYTES]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402

PORT = 8080
CURL = "/usr/bin/curl"
# Runs in the namespace: scrapes argv[1] every 20 ms until stdin closes, then
# prints "MAX <largest nfqfilter_tcp_unacked_bytes> <last passed_bytes_rewritten>".
GAUGE = r"""
import sys, threading, urllib.request
url = "http://" + sys.argv[1] + "/metrics"
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
peak, rewritten = 0.0, 0.0
while not done.is_set():
    try:
        with urllib.request.urlopen(url, timeout=2) as r:
            for line in r.read().decode().splitlines():
                if line.startswith("nfqfilter_tcp_unacked_bytes{"):
                    peak = max(peak, float(line.split()[-1]))
                elif line.startswith("nfqfilter_tcp_passed_bytes_rewritten_total{"):
                    rewritten = float(line.split()[-1])
    except Exception:
        pass
    done.wait(0.02)
print("MAX", int(peak), int(rewritten), flush=True)
"""


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--filter", default=os.environ.get("NFQFILTER", bc.NFQFILTER))
    p.add_argument("--filter-b", required=True, help="the filter build measured beside")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--size", type=int, default=30_000_000)
    return p.parse_args()


LOSSY = ["-m", "statistic", "--mode", "random", "--probability", "0.01", "-j", "DROP"]


def dropped(client, server):
    total = 0
    for ns, table in ((client, "filter"), (server, "security")):
        listing = ns.exec("iptables", "-w", "-t", table, "-L", "INPUT", "-v", "-x", "-n").stdout
        total += sum(int(l.split()[0]) for l in listing.splitlines()[2:] if " DROP " in f" {l} ")
    return total


def point_queue(client, server, queue):
    """The server's queue rules to `queue`, the loss rules afresh (counters at 0)."""
    for ns, table, chain in ((server, "filter", "INPUT"), (server, "filter", "OUTPUT"),
                             (server, "security", "INPUT"), (client, "filter", "INPUT")):
        ns.iptables("-t", table, "-F", chain)
    queue_to = ["-j", "NFQUEUE", "--queue-num", str(queue)]
    server.iptables("-A", "INPUT", "-p", "tcp", "--dport", str(PORT), *queue_to)
    server.iptables("-A", "OUTPUT", "-p", "tcp", "--sport", str(PORT), *queue_to)
    server.iptables("-t", "security", "-A", "INPUT", "-p", "tcp", "--dport", str(PORT), *LOSSY)
    client.iptables("-A", "INPUT", "-p", "tcp", "--sport", str(PORT), *LOSSY)


def main():
    args = parse_args()
    bc.require_root_and(args.filter, args.filter_b)
    client, ns = bc.Netns(), bc.Netns()
    client.exec("ip", "link", "add", "veth-c", "type", "veth", "peer", "name", "veth-s", "netns", ns.name)
    for side, dev, address in ((client, "veth-c", "198.18.0.1/30"), (ns, "veth-s", "198.18.0.2/30")):
        side.exec("ip", "addr", "add", address, "dev", dev)
        side.exec("ip", "link", "set", dev, "up", "mtu", "1500")
        side.exec("ethtool", "-K", dev, "tso", "off", "gso", "off", "gro", "off")
    files = tempfile.mkdtemp(prefix="nfqbench-")
    with open(os.path.join(files, "big.bin"), "wb") as f:
        f.write(os.urandom(args.size))
    rules = bc.make_rules(1000, "CS")
    setups = {}
    for name, binary, metrics in (("A", args.filter, "127.0.0.1:9464"), ("B", args.filter_b, "127.0.0.1:9465")):
        prog = bc.QueueProgram(ns, [binary], {"NTHREADS": "1", "METRICS_ADDR": metrics})
        prog.load(rules)
        setups[name] = (prog, metrics)
    server = ns.popen(bc.PYTHON, "-m", "http.server", str(PORT), "--bind", "198.18.0.2", "--directory", files,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    results = {name: [] for name in setups}
    order = list(setups)
    for r in range(args.rounds):
        for name in order[r % len(order):] + order[:r % len(order)]:
            prog, metrics = setups[name]
            point_queue(client, ns, prog.first)
            gauge = ns.popen(bc.PYTHON, "-c", GAUGE, metrics, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
            before_rss = bc.proc_status_kib(prog.pid, "VmRSS")
            bc.reset_peak_rss(prog.pid)
            out = os.path.join(files, "got")
            start = time.monotonic()
            res = client.exec(CURL, "-sS", "--noproxy", "*", "-o", out, f"http://198.18.0.2:{PORT}/big.bin",
                              check=False)
            seconds = time.monotonic() - start
            peak = bc.proc_status_kib(prog.pid, "VmHWM") - before_rss
            line, _ = gauge.communicate("", timeout=15)
            bc.forget(gauge)
            words = line.split()
            kept, rewritten = (int(words[1]), int(words[2])) if words[:1] == ["MAX"] else (0, 0)
            whole = res.returncode == 0 and os.path.getsize(out) == args.size
            results[name].append((seconds, peak / 1024, kept / 2**20, rewritten, dropped(client, ns), whole))
        print(f"round {r + 1}/{args.rounds} done", file=sys.stderr)
    server.kill()
    rows = []
    for name, runs in results.items():
        def med(i, fmt):
            values = [run[i] for run in runs]
            return f"{fmt.format(statistics.median(values))} ({fmt.format(min(values))}-{fmt.format(max(values))})"
        rows.append([name, med(0, "{:.2f}"), med(1, "{:.1f}"), med(2, "{:.2f}"), runs[-1][3],
                     sum(run[4] for run in runs), all(run[5] for run in runs)])
    print(bc.table(["setup", "seconds", "peak MiB", "kept MiB", "rewritten", "lost", "all whole"], rows))
    a = statistics.median(run[0] for run in results["A"])
    b = statistics.median(run[0] for run in results["B"])
    print(f"download time A / B: {a / b:.3f} (reference: within 1.05)")
    for prog, _ in setups.values():
        prog.stop()
    ns.close()
    client.close()


if __name__ == "__main__":
    main()
