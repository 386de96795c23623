#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A flood of SYNs that are never answered, through one queue: the filter's
resident memory before, after and at its peak, and whether a real connection
opened half way through the flood is followed and cut when its data matches;
the accept_all reference runs the same flood in the same run.

The SYNs (default 1,000,000, distinct source ports over 16 sources in
127.0.1.0/24) leave on OUTPUT from a raw socket with mark 7, go through queue
1000 and are dropped at INPUT, so nothing answers them. The real connection
(127.0.0.1 to 127.0.0.1:PORT, both directions queued on INPUT to the same
queue) sends a clean line, then a line holding the rule's pattern.
Targets: RSS growth at most 64 MiB; the real connection cut (one BLOCKED line,
the server never reads the pattern).

Run as root: /usr/bin/python3 bench/syn_flood.py [--quick]
"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402

FLOOD = os.path.join(bc.REPO, "tools", "syn_flood.py")
PORT = 6200
PATTERN = b"nfq-flood-secret-8e21"
GROWTH_TARGET_MIB = 64

# argv: port ; a listener and one real connection to it on 127.0.0.1. Sends
# "hello\n", waits until the server has read it, sends the pattern line and
# prints "RESULT delivered|cut|open" (the server read the pattern / saw the
# stream end without it / neither within 20 s), or "RESULT no-handshake".
REAL_CONNECTION = r"""
import socket, sys, time
port, pattern = int(sys.argv[1]), bytes.fromhex(sys.argv[2])
l = socket.socket()
l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(("127.0.0.1", port))
l.listen(8)
c = socket.socket()
c.settimeout(20)
try:
    c.connect(("127.0.0.1", port))
    s, _ = l.accept()
except OSError:
    print("RESULT no-handshake", flush=True)
    sys.exit()
s.settimeout(20)
c.sendall(b"hello\n")
got = b""
while len(got) < 6:
    got += s.recv(100)
c.sendall(b"then " + pattern + b"\n")
result = "open"
deadline = time.monotonic() + 20
try:
    while time.monotonic() < deadline:
        d = s.recv(4096)
        if not d:
            result = "cut"
            break
        got += d
        if pattern in got:
            result = "delivered"
            break
except OSError:
    result = "cut"
print("RESULT", result, flush=True)
"""


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="200,000 SYNs")
    p.add_argument("--syns", type=int, help="SYNs per program (default 1,000,000; quick 200,000)")
    a = p.parse_args()
    a.syns = a.syns or (200_000 if a.quick else 1_000_000)
    return a


def run_one(program, syns):
    with bc.Netns("nfqb-syn") as ns:
        ns.iptables("-A", "INPUT", "-s", "127.0.1.0/24", "-j", "DROP")
        for match in ("--dport", "--sport"):
            ns.iptables("-A", "INPUT", "-p", "tcp", match, str(PORT), "-j", "NFQUEUE",
                        "--queue-num", "1000")
        ns.iptables("-A", "OUTPUT", "-m", "mark", "--mark", "7", "-j", "NFQUEUE", "--queue-num", "1000")
        if program == "nfqfilter":
            prog = bc.start_filter(ns)
            prog.load(["1C" + PATTERN.hex()])
        else:
            prog = bc.start_accept_all(ns, 1000, 1000)
        prog.out.count_prefixes("BLOCKED ", "[+] New connection 127.0.1.", "[+] New connection 127.0.0.1:")
        try:
            rss_before = bc.proc_status_kib(prog.pid, "VmRSS")
            bc.reset_peak_rss(prog.pid)
            sources = [f"127.0.1.{i + 1}" for i in range(max(16, (syns + 63999) // 64000))]
            began = time.monotonic()
            flood = ns.popen(bc.PYTHON, FLOOD, "7", "1000", str(PORT), str(syns), *sources,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            lines = bc.Lines(flood.stdout)
            lines.wait_line(lambda l: l.startswith("PROGRESS ") and int(l.split()[1]) >= syns // 2,
                            timeout=600)
            real = ns.exec(bc.PYTHON, "-c", REAL_CONNECTION, str(PORT), PATTERN.hex(), timeout=120).stdout
            result = real.split()[-1] if real.strip() else "?"
            during = max(int(l.split()[1]) for l in lines.tail if l.startswith("PROGRESS "))
            done = lines.wait_line(lambda l: l.startswith("SENT "), timeout=1200)
            flood.wait(10)
            bc.forget(flood)
            seconds = time.monotonic() - began
            time.sleep(0.5)
            rss_after = bc.proc_status_kib(prog.pid, "VmRSS")
            peak = bc.proc_status_kib(prog.pid, "VmHWM")
            alive = prog.alive()
            counts = {p: prog.out.count(p) for p in prog.out.counts}
        finally:
            prog.stop()
    lost = int(done.split()[3])
    return {
        "program": program, "syns": syns, "lost": lost, "seconds": seconds,
        "rss_before": rss_before, "rss_after": rss_after, "peak": peak, "result": result,
        "during": during, "alive": alive, "blocked": counts["BLOCKED "],
        "flood_new": counts["[+] New connection 127.0.1."],
        "real_new": counts["[+] New connection 127.0.0.1:"],
    }


def main():
    args = parse_args()
    bc.require_root_and(bc.NFQFILTER, bc.ACCEPT_ALL)
    started = time.monotonic()
    results = []
    for program in ("accept_all", "nfqfilter"):
        print(f"{program}: {args.syns:,} SYNs ...", flush=True)
        results.append(run_one(program, args.syns))
    print()
    print(f"SYN flood through one queue, {args.syns:,} SYNs never answered; a real connection "
          f"opened half way ({os.cpu_count()} CPUs)")
    rows = []
    for r in results:
        growth = (r["rss_after"] - r["rss_before"]) / 1024
        rows.append([r["program"], f"{r['syns'] - r['lost']:,}", f"{r['seconds']:.1f}",
                     f"{(r['syns'] - r['lost']) / r['seconds']:,.0f}",
                     f"{r['rss_before'] / 1024:.1f}", f"{r['rss_after'] / 1024:.1f}",
                     f"{growth:+.1f}", f"{r['peak'] / 1024:.1f}",
                     f"{r['during']:,}", r["result"], r["blocked"], f"{r['flood_new']:,}",
                     "yes" if r["alive"] else "NO"])
    print(bc.table(["program", "SYNs queued", "s", "SYN/s", "RSS before MiB", "RSS after MiB",
                    "growth MiB", "peak MiB", "SYNs by then", "real conn", "BLOCKED",
                    "[+] lines (flood)", "alive"], rows))
    f = results[-1]
    growth = (f["rss_after"] - f["rss_before"]) / 1024
    print()
    print("Targets (filter):")
    print(f"  RSS growth <= {GROWTH_TARGET_MIB} MiB: {growth:+.1f} MiB  "
          f"{bc.verdict(growth <= GROWTH_TARGET_MIB)}")
    print(f"  real connection opened during the flood is cut: {f['result']}, "
          f"{f['blocked']} BLOCKED line(s)  {bc.verdict(f['result'] == 'cut' and f['blocked'] == 1)}")
    print(f"  (reference: the same connection through accept_all: {results[0]['result']})")
    print(f"\n(total {time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
