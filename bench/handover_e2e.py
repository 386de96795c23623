#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A handover end to end: `nfqctl run` in stream mode with 1,000 rules
follows N established connections (default 100,000), gets SIGUSR2, and a new
filter takes them over.

The connections are opened as in tcp_connections_memory.py (pairs of
conn_helpers.py helpers, pair k on port 6100 + k from 127.0.<k + 1>.*, data
both ways), with nfqctl's own chains queuing the ports on the input hook. A
ping-pong flow through the filter (one TCP connection on port 6099, a
16-byte message and its echo, back to back) runs across the handover and
gives the longest round trip seen by traffic meanwhile. Reported:

- the handover event's figures (connections handed over, left behind, ms
  from the chains' move to the new filter's first verdict, and in all);
- the ping-pong's longest round trip during the handover, and its usual one;
- the kernel's queue counters (/proc/net/netfilter/nfnetlink_queue) for the
  old and the new queue: packets dropped for a full queue (queue_dropped)
  and for a full socket (user_dropped);
- the peak RSS (VmHWM) of both filters, beside the old one's RSS before;
- that every connection goes on after it: one more exchange on each (a
  connection the new filter did not take would be cut at its data).

Run as root: /usr/bin/python3 bench/handover_e2e.py [--quick] [--connections N]
"""
import argparse
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402
import conn_helpers  # noqa: E402

NFQCTL = os.path.join(bc.BUILD, "nfqctl")
PORT = 6100
PING_PORT = PORT - 1

# Runs in the namespace: an echo server and a client sending 16 bytes and
# waiting for their echo, back to back, until its standard input closes;
# then prints "PINGS <count> <median ms> <longest ms> <longest at (monotonic)>".
PINGER = r"""
import socket, sys, threading, time
port = int(sys.argv[1])
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port)); srv.listen(1)
def echo():
    c, _ = srv.accept()
    while True:
        d = c.recv(64)
        if not d: return
        c.sendall(d)
threading.Thread(target=echo, daemon=True).start()
cli = socket.create_connection(("127.0.0.1", port))
cli.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
print("READY", flush=True)
rtts, worst, worst_at = [], 0.0, 0.0
while not done.is_set():
    t = time.monotonic()
    cli.sendall(b"ping-pong, ping!")
    got = b""
    while len(got) < 16:
        d = cli.recv(64)
        if not d:
            print("PINGS 0 0 0 0 cut", flush=True); sys.exit(1)
        got += d
    r = time.monotonic() - t
    rtts.append(r)
    if r > worst: worst, worst_at = r, t
    time.sleep(0.001)
rtts.sort()
print("PINGS %d %.3f %.3f %.6f" % (len(rtts), rtts[len(rtts) // 2] * 1e3, worst * 1e3, worst_at), flush=True)
"""


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="10,000 connections")
    p.add_argument("--connections", type=int, help="connections open (default 100000, quick 10000)")
    p.add_argument("--rules", type=int, default=1000, help="rules (default 1000, half each direction)")
    p.add_argument("--threads", type=int, default=1, help="nfqctl's --threads (default 1)")
    a = p.parse_args()
    a.connections = a.connections or (10000 if a.quick else 100000)
    if a.connections > conn_helpers.MAX_CONNECTIONS:
        p.error(f"at most {conn_helpers.MAX_CONNECTIONS:,} connections")
    return a


def rule_file(path, count):
    lines = []
    for tok in bc.make_rules(count, "CS"):
        pattern = bytes.fromhex(tok[2:]).decode()
        lines.append(("client" if tok[1] == "C" else "server") + " /" + pattern.replace("/", "\\/") + "/")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def queue_stats(pid):
    """The kernel's counters of the queues in `pid`'s namespace:
    {queue: (id_sequence, queue_dropped, user_dropped)}."""
    stats = {}
    try:
        with open(f"/proc/{pid}/net/netfilter/nfnetlink_queue") as f:
            for line in f:
                w = line.split()
                if len(w) >= 8:
                    stats[int(w[0])] = (int(w[7]), int(w[5]), int(w[6]))
    except OSError:
        pass
    return stats


class Watch:
    """Samples, every few milliseconds, VmHWM and VmRSS of nfqctl's children
    (both filters during the handover) and the kernel's queue counters (the
    old queue's last values before it goes with its filter)."""

    def __init__(self, parent):
        self.parent = parent
        self.peak = {}  # pid -> VmHWM KiB
        self.sum_rss = 0  # the largest sum of their VmRSS seen at once
        self.first = queue_stats(parent)
        self.last = dict(self.first)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            total = 0
            for pid in children(self.parent):
                try:
                    self.peak[pid] = max(self.peak.get(pid, 0), bc.proc_status_kib(pid, "VmHWM"))
                    total += bc.proc_status_kib(pid, "VmRSS")
                except (OSError, RuntimeError):
                    pass
            self.sum_rss = max(self.sum_rss, total)
            self.last.update(queue_stats(self.parent))
            self._stop.wait(0.005)

    def stop(self):
        self._stop.set()
        self._thread.join()


def main():
    args = parse_args()
    bc.require_root_and(bc.NFQFILTER, NFQCTL)
    n = args.connections
    started = time.monotonic()
    rules = os.path.join("/tmp", f"nfqbench-handover-{os.getpid()}.rules")
    rule_file(rules, args.rules)
    last = PORT + (n - 1) // conn_helpers.PER_HELPER
    try:
        with bc.Netns("nfqb-handover") as ns:
            ns.sysctl("net.ipv4.ip_local_port_range", "10000 65000")
            ns.sysctl("net.core.somaxconn", "65535")
            ns.sysctl("net.ipv4.tcp_max_syn_backlog", "65535")
            ctl = ns.popen(NFQCTL, "run", "--rules", rules, "--tcp", f"{PING_PORT}-{last}", "--hook", "input",
                           "--allow-one-way",  # on loopback the input hook sees both directions
                           "--threads", str(args.threads), "--json", "--no-connections",
                           "--filter", bc.NFQFILTER, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = bc.Lines(ctl.stdout), bc.Lines(ctl.stderr)
            try:
                out.wait_line(lambda l: '"event":"start"' in l, 180)
            except RuntimeError:
                raise RuntimeError(f"nfqctl did not start: {err.tail[-5:]!r}")
            old = children(ctl.pid)[0]
            pairs = conn_helpers.HelperPairs(ns, PORT, n)
            open_s = pairs.open()
            pinger = ns.popen(bc.PYTHON, "-c", PINGER, str(PING_PORT), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
            if pinger.stdout.readline().strip() != "READY":
                raise RuntimeError("the ping-pong flow did not start")
            time.sleep(1.0)
            old_rss = bc.proc_status_kib(old, "VmRSS")
            watch = Watch(ctl.pid)
            mark = out.total
            signalled = time.monotonic()
            ctl.send_signal(bc.signal.SIGUSR2)
            line = out.wait_line(lambda l: '"event":"handover' in l, 120, mark)
            seen = time.monotonic()
            time.sleep(0.5)
            watch.stop()
            handover_log = [l for l in err.tail if "state was not taken" in l]
            pings = pinger.communicate("", timeout=30)[0].split()
            bc.forget(pinger)
            new = children(ctl.pid)
            new_rss = bc.proc_status_kib(new[0], "VmRSS") if new else 0
            event = json.loads(line)
            # Each connection goes on: one more exchange both ways on every one.
            try:
                pairs.send()
                all_on = True
            except RuntimeError as e:
                all_on = False
                print(f"  after the handover: {e}")
            ctl.send_signal(bc.signal.SIGINT)
            ctl.wait(30)
            bc.forget(ctl)
            pairs.stop()
    finally:
        os.unlink(rules)

    print(f"\nHandover of {n:,} connections, stream mode, {args.rules} rules, {args.threads} queue(s) "
          f"(opened in {open_s:.1f} s)")
    print(f"  event: {line}")
    print(f"  SIGUSR2 to the event on nfqctl's output: {(seen - signalled) * 1e3:.0f} ms")
    for l in handover_log:
        print(f"  {l}")
    rows = []
    for q in sorted(watch.last):
        a, b = watch.last[q], watch.first.get(q, (0, 0, 0))
        rows.append([q, a[0] - b[0], a[1] - b[1], a[2] - b[2]])
    print(bc.table(["queue", "packets queued meanwhile", "queue_dropped", "user_dropped"], rows))
    if pings[:1] == ["PINGS"] and len(pings) >= 5 and pings[1] != "0":
        ping_line = (f"ping-pong: {pings[1]} round trips, median {pings[2]} ms, longest {pings[3]} ms "
                     f"({(float(pings[4]) - signalled) * 1e3:+.0f} ms after SIGUSR2)")
    else:
        ping_line = f"ping-pong: {' '.join(pings)}"
    print("  " + ping_line)
    peaks = [watch.peak.get(old, 0), watch.peak.get(new[0], 0) if new else 0]
    print(bc.table(["memory", "KiB"], [
        ["old filter, RSS before", f"{old_rss:,}"],
        ["old filter, peak (VmHWM)", f"{peaks[0]:,}"],
        ["new filter, peak (VmHWM)", f"{peaks[1]:,}"],
        ["new filter, RSS after", f"{new_rss:,}"],
        ["largest sum of both RSS at once", f"{watch.sum_rss:,}"],
    ]))
    ms = event.get("ms", 0)
    dropped = sum(r[2] + r[3] for r in rows)
    print(f"\nconnections handed over: {event.get('connections', 0):,} of {n + 1:,} "
          f"(the benchmark's and the ping-pong's): {bc.verdict(event.get('connections', 0) == n + 1)}")
    print(f"under 1 s ({ms} ms): {bc.verdict(event.get('event') == 'handover' and ms < 1000)}")
    print(f"no packet dropped by the kernel ({dropped}): {bc.verdict(dropped == 0)}")
    print(f"every connection goes on after it: {bc.verdict(all_on)}")
    print(f"\n(total {time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
