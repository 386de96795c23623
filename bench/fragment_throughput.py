#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""UDP datagrams of 3,000 bytes per second through one queue, sent whole and
sent in IP fragments, for the kernel alone, the accept_all reference and the
filter (1,000 rules that never match), in one run.

IPv6 on ::1 in a namespace of its own, queued on INPUT (no connection
tracking, so fragments reach the queue one by one): every fragment with
`-m frag`, whole datagrams by port. The fragmented cells lower the loopback
MTU to 1,500, so that the sender's kernel sends each datagram in three
fragments; the whole cells keep loopback's MTU. Sender processes (flows, one port each) send in a
closed loop (each flow sends a burst of 16 datagrams and waits for them), so
the queue is never overrun: an overrun queue drops single fragments, and the
receiver's reassembly memory then fills with datagrams that never complete.
The figure is the rate of datagrams delivered. The
accept_all reference passes fragments one by one (the receiver reassembles),
the filter holds them until their datagram is whole.

Run as root: /usr/bin/python3 bench/fragment_throughput.py [--quick]
"""
import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402

PORT = 5556
SIZE = 3000

# Senders and a receiver in one script: prints the datagrams sent and received
# during the window.
LOAD = r"""
import multiprocessing as mp, socket, struct, sys, time
port, size, flows, warmup, window = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
BURST = 16
def flow(i, start, stop, out):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    r = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    r.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    r.bind(("::1", port + i))
    r.settimeout(0.1)
    pad = b"u" * (size - 8)
    sent = got = burst = 0
    while True:
        now = time.monotonic()
        if now >= stop:
            break
        counting = now >= start
        burst += 1
        tag = struct.pack("!Q", burst)
        for _ in range(BURST):
            s.sendto(tag + pad, ("::1", port + i))
        # Waits for this burst; what has not come within 0.1 s counts as lost.
        want = BURST
        deadline = time.monotonic() + 0.1
        while want and time.monotonic() < deadline:
            try:
                d = r.recv(65536)
            except socket.timeout:
                break
            if d[:8] == tag:
                want -= 1
        if counting:
            sent += BURST
            got += BURST - want
    out.put((sent, got))
t0 = time.monotonic() + 0.2
start, stop = t0 + warmup, t0 + warmup + window
out = mp.Queue()
procs = [mp.Process(target=flow, args=(i, start, stop, out)) for i in range(flows)]
for p in procs: p.start()
results = [out.get() for _ in procs]
for p in procs: p.join()
print("SENT", sum(r[0] for r in results), "RECEIVED", sum(r[1] for r in results), "SECONDS", window)
"""


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="one round of short windows")
    p.add_argument("--window", type=float, help="seconds measured per cell (default 3, quick 1.5)")
    p.add_argument("--rounds", type=int, help="interleaved rounds; cells report the median (default 3, quick 1)")
    p.add_argument("--flows", type=int, default=2, help="sender/receiver processes (default 2)")
    a = p.parse_args()
    a.window = a.window or (1.5 if a.quick else 3.0)
    a.rounds = a.rounds or (1 if a.quick else 3)
    return a


def main():
    a = parse_args()
    bc.require_root_and(bc.NFQFILTER, bc.ACCEPT_ALL)
    rules = bc.make_rules(1000, "C")
    samples = {}
    with bc.Netns("nfqfrag") as ns:
        for rnd in range(a.rounds):
            for shape in ("whole", "fragmented"):
                ns.exec("ip", "link", "set", "lo", "mtu", "1500" if shape == "fragmented" else "65536")
                for impl in ("kernel", "accept_all", "nfqfilter"):
                    ns.iptables("-F", "INPUT", v6=True)
                    prog = None
                    if impl != "kernel":
                        for rule in (["-m", "frag"], ["-p", "udp", "--dport", f"{PORT}:{PORT + a.flows - 1}"]):
                            ns.iptables("-A", "INPUT", *rule, "-j", "NFQUEUE", "--queue-num", "1000", v6=True)
                        if impl == "accept_all":
                            prog = bc.start_accept_all(ns, 1000, 1000)
                        else:
                            prog = bc.start_filter(ns)
                            prog.load(rules)
                    try:
                        out = ns.exec(bc.PYTHON, "-c", LOAD, str(PORT), str(SIZE), str(a.flows), "0.5",
                                      str(a.window)).stdout.split()
                    finally:
                        if prog is not None:
                            alive = prog.alive()
                            prog.stop()
                            if not alive:
                                raise RuntimeError(f"{impl} died: {prog.err.tail[-5:]!r}")
                    f = dict(zip(out[0::2], out[1::2]))
                    rate = int(f["RECEIVED"]) / float(f["SECONDS"])
                    samples.setdefault((shape, impl), []).append(rate)
                    print(f"  round {rnd + 1} {shape:<10} {impl:<10} {rate:>10,.0f} dgram/s delivered "
                          f"({int(f['SENT']) - int(f['RECEIVED'])} lost)", flush=True)
    med = {k: statistics.median(v) for k, v in samples.items()}
    rows = []
    for impl in ("kernel", "accept_all", "nfqfilter"):
        whole, frag = med[("whole", impl)], med[("fragmented", impl)]
        rows.append([impl, f"{whole:,.0f}", f"{frag:,.0f}", f"{100 * frag / whole:.0f} %"])
    print()
    print(f"UDP datagrams of {SIZE} B over ::1, one queue, delivered datagrams/s (median of {a.rounds})")
    print(bc.table(["program", "whole", "in 3 fragments", "fragmented/whole"], rows))
    ref = med[("fragmented", "accept_all")]
    print(f"\nfilter / accept_all, fragmented: {100 * med[('fragmented', 'nfqfilter')] / ref:.0f} %"
          f"   whole: {100 * med[('whole', 'nfqfilter')] / med[('whole', 'accept_all')]:.0f} %")


if __name__ == "__main__":
    main()
