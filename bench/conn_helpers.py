# SPDX-License-Identifier: GPL-2.0-or-later
"""Many TCP connections held open on loopback by pairs of bench_conns.py
helpers, for the memory benchmarks.

One process may hold fewer files than 100,000 connections need (the hard
RLIMIT_NOFILE, which the benchmarks do not raise), so the connections are
spread over pairs of helpers, `per_helper` each: pair k listens on port
base + k and connects from the source addresses 127.0.<first_source + k>.*.

    prepare(ns, "6100:6107")                    # sysctls; both directions queued
    pairs = HelperPairs(ns, 6100, 100000)
    seconds = pairs.open()
    pairs.send(); pairs.close(); pairs.stop()
"""
import os
import subprocess
import threading

import bench_common as bc

HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bench_conns.py")
PER_HELPER = 12500
MAX_CONNECTIONS = 250 * PER_HELPER  # source addresses 127.0.1-250.*


def prepare(ns, ports, queue=1000):
    """Room for many connections in `ns`, and both directions of the TCP
    `ports` (a port or "first:last") through `queue` on INPUT."""
    ns.sysctl("net.ipv4.ip_local_port_range", "10000 65000")
    ns.sysctl("net.core.somaxconn", "65535")
    ns.sysctl("net.ipv4.tcp_max_syn_backlog", "65535")
    for flag in ("--dport", "--sport"):
        ns.iptables("-A", "INPUT", "-p", "tcp", flag, str(ports), "-j", "NFQUEUE", "--queue-num", str(queue))


def ask(helper, command, expect, timeout=600):
    """Sends one command line to a helper; returns the words of its answer,
    which must start with `expect`."""
    helper.stdin.write(command + "\n")
    helper.stdin.flush()
    result = {}

    def read():
        result["line"] = helper.stdout.readline().strip()

    t = threading.Thread(target=read, daemon=True)
    t.start()
    t.join(timeout)
    line = result.get("line", "")
    if not line.startswith(expect):
        raise RuntimeError(f"connection helper: {command!r} answered {line!r}")
    return line.split()


class HelperPairs:
    def __init__(self, ns, port, n, per_helper=PER_HELPER):
        self.counts = [min(per_helper, n - i) for i in range(0, n, per_helper)]
        self.ports = f"{port}:{port + len(self.counts) - 1}"
        self.servers, self.clients = [], []
        for k in range(len(self.counts)):
            for role, into in (("server", self.servers), ("client", self.clients)):
                into.append(ns.popen(bc.PYTHON, HELPER, role, str(port + k), stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True))
        if any(h.stdout.readline().strip() != "READY" for h in self.servers + self.clients):
            self.stop()
            raise RuntimeError("connection helper did not start")

    def open(self, first_source=1):
        """Opens every pair's connections; returns the seconds they took in all."""
        return sum(float(ask(c, f"OPEN {count} {first_source + k}", "OPENED")[2])
                   for k, (c, count) in enumerate(zip(self.clients, self.counts)))

    def send(self):
        """More data both ways on every connection."""
        for c in self.clients:
            ask(c, "SEND", "SENT")

    def close(self):
        """Closes every connection; returns the seconds it took in all."""
        return sum(float(ask(c, "CLOSE", "CLOSED")[2]) for c in self.clients)

    def stop(self):
        for p in self.servers + self.clients:
            p.kill()
            p.wait(30)
            bc.forget(p)
