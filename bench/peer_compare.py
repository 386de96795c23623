#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""TCP goodput (iperf3, one stream) of nfqfilter beside a peer, Suricata 7 in
NFQ mode, on the same traffic and the same 1,000 rules that never match, over
the two paths of tcp_goodput_paths.py (its namespaces, queue programs and
iperf3 runs are reused from there):

- loopback: one namespace, 127.0.0.1, lo as it comes (MTU 65536, TSO/GSO on),
  both directions of the port queued on INPUT;
- loopback MTU 65000: the same with every packet within the kernel's copy of
  a queued packet (65,531 bytes). At MTU 65536 a full segment is longer and a
  queue program gets only its first 65,531 bytes: the filter trims such a
  segment to what it read (the sender sends the rest again), Suricata lets it
  pass uninspected (its decoder counts ipv4.trunc_pkt), so only this path
  compares the two on the same inspected bytes;
- router: client, router and server namespaces joined by veths, GRO on the
  router's two veths, both directions queued on the router's FORWARD chain.

Setups, in interleaved rounds (the order rotates from round to round), each
figure the median over the rounds with its range:

- the kernel alone (no queue rule);
- accept_all taking segments (as the filter binds by default) and taking
  aggregates whole (ACCEPT_ALL_GSO=1), the references;
- nfqfilter, stream mode, one thread, 1,000 rules (bench_common.make_rules,
  half on client data, half on server data), bound as by default, with
  QUEUE_GSO=1, and with QUEUE_GSO=1 and BUSY_POLL_US=50 (as `nfqctl run
  --router` runs it);
- Suricata (IPS mode, `-q <queue>`), the same 1,000 patterns as Suricata rules:
  `drop tcp any any -> any any (flow:to_server|to_client; content:"<the
  pattern's longest required literal>"; pcre:"/<the pattern>/"; sid:N;)`, the
  content only as its prefilter (a pure literal gets no pcre). The shipped
  /etc/suricata/suricata.yaml with these settings (--set):
    runmode=workers            one thread receives, decodes, reassembles,
                               inspects and sends the verdict, as the filter's
                               one worker does
    stream.inline=yes          inline stream engine: data is inspected before
                               its packet is accepted, drops act at once
    stream.reassembly.depth=0  whole streams inspected (the default, 1 MB, stops
                               inspecting a connection after its first MB)
    stream.checksum-validation=no  the kernel queues locally sent packets with
                               their checksums not filled in; the filter does
                               not check them either
    stream.memcap=1gb, stream.reassembly.memcap=2gb  room for a fast stream, so
                               no memcap exception policy drops traffic
    mpm-algo=hs, spm-algo=hs   Hyperscan, the filter's matcher
    nfq.mode=accept, nfq.fail-open=no  one verdict per packet; a full queue
                               drops, as it does for the filter
    unix-command.enabled=no    two instances (one per path) run at once
  Logs and the rule file go to a temporary directory.

Before the rounds, a fairness check on both loopback paths: a connection
sends a rule's pattern split over two segments 0.3 s apart (a client-data
rule; a server-data rule from the server; the client-data rule again after
16 MiB of other data), and once inside one 9 MiB write (the pattern inside a
large segment), and the receiver must get the whole pattern with no queue
rule (the control) and never through the filter (cut) or through Suricata
(dropped, with a [Drop] line in its fast.log). The last lines say, per path,
which setups let a pattern through.

Suricata is taken from $SURICATA or the PATH. With --install-peer and none
installed, the bench adds `deb http://deb.debian.org/debian bookworm-backports
main` to /etc/apt/sources.list.d/bookworm-backports.list and runs `apt-get
install -y -t bookworm-backports suricata`; without the flag, or when that
fails (the failing command and its output are printed), the Suricata rows are
skipped with a line saying so.

Run as root: /usr/bin/python3 bench/peer_compare.py [--quick] [--seconds N] [--rounds N] [--install-peer]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402
import tcp_goodput_paths as tgp  # noqa: E402

PEER_QUEUE = 2000
SMALL_MTU = 65000
PEER_SETUP = "Suricata NFQ IPS, 1000 rules"
SETUPS = tgp.SETUPS[:6]
BACKPORTS_LINE = "deb http://deb.debian.org/debian bookworm-backports main"
BACKPORTS_FILE = "/etc/apt/sources.list.d/bookworm-backports.list"
SURICATA_SET = [
    "runmode=workers", "stream.inline=yes", "stream.reassembly.depth=0", "stream.checksum-validation=no",
    "stream.memcap=1gb", "stream.reassembly.memcap=2gb", "mpm-algo=hs", "spm-algo=hs",
    "nfq.mode=accept", "nfq.fail-open=no", "unix-command.enabled=no",
]
# On the filter's NFQ terms: its BATCH_SIZE, and a queue of 8,192 packets (Suricata
# asks the kernel for 4 x max-pending-packets), the filter's QUEUE_MAXLEN.
SURICATA_EQUAL_SET = SURICATA_SET + ["nfq.batchcount=64", "max-pending-packets=2048"]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="3 s per run, one round")
    p.add_argument("--seconds", type=float, help="iperf3 duration per run (default 10, quick 3)")
    p.add_argument("--rounds", type=int, help="rounds of all setups (default 3, quick 1)")
    p.add_argument("--install-peer", action="store_true",
                   help="install Suricata from bookworm-backports if it is missing (adds the apt source)")
    a = p.parse_args()
    a.seconds = a.seconds or (3.0 if a.quick else 10.0)
    a.rounds = a.rounds or (1 if a.quick else 3)
    return a


# ---------------------------------------------------------------------------
# The peer: installation, rules, process.

def find_suricata():
    path = os.environ.get("SURICATA") or shutil.which("suricata")
    return path if path and os.access(path, os.X_OK) else None


def install_suricata():
    """Installs Suricata from bookworm-backports; returns None, or what failed."""
    sources = [os.path.join("/etc/apt/sources.list.d", f) for f in os.listdir("/etc/apt/sources.list.d")]
    if not any("bookworm-backports" in open(f, errors="replace").read()
               for f in ["/etc/apt/sources.list", *sources] if os.path.isfile(f)):
        with open(BACKPORTS_FILE, "w") as f:
            f.write(BACKPORTS_LINE + "\n")
        print(f"added '{BACKPORTS_LINE}' to {BACKPORTS_FILE}", flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for cmd in (["apt-get", "-o", "DPkg::Lock::Timeout=300", "update"],
                ["apt-get", "-o", "DPkg::Lock::Timeout=300", "install", "-y", "-t", "bookworm-backports",
                 "suricata"]):
        print("running: " + " ".join(cmd), flush=True)
        res = subprocess.run(cmd, capture_output=True, text=True, env=env)
        # apt-get update exits 0 when one source cannot be fetched: look for its warning too.
        failed = res.returncode != 0 or (cmd[-1] == "update" and "bookworm-backports" in res.stderr
                                         and ("Failed to fetch" in res.stderr or "Err:" in res.stdout))
        if failed:
            return f"`{' '.join(cmd)}` failed (exit {res.returncode}): " + (res.stderr + res.stdout)[-1500:]
    return None


def suricata_or_note(install):
    """(the Suricata binary or None, its version or why its rows are skipped),
    installing it first with `install` when it is missing; the line is printed."""
    suricata, note = find_suricata(), None
    if suricata is None and install:
        failure = install_suricata()
        suricata = find_suricata()
        if failure or suricata is None:
            note = "Suricata could not be installed: " + (failure or "no suricata binary after apt-get")
    if suricata is None and note is None:
        note = ("Suricata is not installed (run with --install-peer to install it from "
                "bookworm-backports, or set $SURICATA): its rows are skipped")
    version = bc.run(suricata, "-V", check=False).stdout.strip() if suricata else ""
    print(version or note, flush=True)
    return suricata, version or note


def required_literal(regex):
    """(the longest byte string that every match of `regex` contains, read off
    its top level: outside groups and classes, not followed by a quantifier;
    whether that string is the whole expression). b"" when the expression has
    a top-level alternation or no such literal."""
    runs, run, i = [], bytearray(), 0
    while i < len(regex):
        c = regex[i]
        if c == "\\" and i + 1 < len(regex):
            e = regex[i + 1]
            if e == "x" and re.fullmatch(r"[0-9A-Fa-f]{2}", regex[i + 2:i + 4]):
                atom, i = bytes([int(regex[i + 2:i + 4], 16)]), i + 4
            elif e.isalnum():            # \s, \d, \b, ...: a class or an assertion
                atom, i = None, i + 2
            else:
                atom, i = e.encode(), i + 2
        elif c == "|":
            return b"", False
        elif c in "([":
            depth, close = 0, ")" if c == "(" else "]"
            j = i
            while j < len(regex):        # skip to the matching close, escapes included
                if regex[j] == "\\":
                    j += 2
                    continue
                if regex[j] == c and c == "(":
                    depth += 1
                elif regex[j] == close:
                    depth -= 1
                    if depth <= 0 and (c == "(" or j > i + 1):
                        break
                j += 1
            atom, i = None, j + 1
        elif c in ".^$":
            atom, i = None, i + 1
        else:
            atom, i = c.encode(), i + 1
        quantified = i < len(regex) and regex[i] in "*+?{"
        if quantified:
            if regex[i] == "{":
                i = regex.index("}", i) + 1
            else:
                i += 1
            if i < len(regex) and regex[i] in "?+":
                i += 1
        if atom is None or quantified:
            runs.append(bytes(run))
            run = bytearray()
        else:
            run += atom
    runs.append(bytes(run))
    return max(runs, key=len), len(runs) == 1


def suricata_content(data):
    """Suricata's content text: plain letters and digits, every other byte |hex|."""
    out, hexrun = [], []
    for b in data:
        if chr(b).isalnum() and b < 128:
            if hexrun:
                out.append("|" + " ".join(hexrun) + "|")
                hexrun = []
            out.append(chr(b))
        else:
            hexrun.append(f"{b:02X}")
    if hexrun:
        out.append("|" + " ".join(hexrun) + "|")
    return "".join(out)


def suricata_rules(tokens):
    """The filter's rule tokens ('1' or '0' for any case, C/S, hex) as Suricata
    drop rules; a caseless rule's content gets `nocase` and its pcre `/i`."""
    rules = []
    for sid, token in enumerate(tokens, 1):
        assert token[0] in "01", "a rule token starts with its case bit"
        caseless = token[0] == "0"
        regex = bytes.fromhex(token[2:]).decode("latin-1")
        flow = "to_server" if token[1] == "C" else "to_client"
        literal, whole = required_literal(regex)
        opts = [f'msg:"bench rule {sid}"', f"flow:{flow}"]
        if literal:
            opts.append(f'content:"{suricata_content(literal)}"')
            if caseless:
                opts.append("nocase")
        if not whole or not literal:
            opts.append('pcre:"/' + regex.replace('"', '\\"').replace(";", "\\;") + ("/i" if caseless else "/") + '"')
        opts += [f"sid:{sid}", "rev:1"]
        rules.append("drop tcp any any -> any any (" + "; ".join(opts) + ";)")
    return rules


class Suricata:
    """Suricata in IPS mode on `queues` queues of `ns` from `queue` on (one -q
    each: in the workers runmode one thread per queue), with its own log
    directory; `settings` (default SURICATA_SET) are its --set overrides."""

    def __init__(self, ns, binary, queue, tokens, settings=None, queues=1):
        self.dir = tempfile.mkdtemp(prefix="nfqb-suricata-")
        self.first = queue
        rules = os.path.join(self.dir, "bench.rules")
        with open(rules, "w") as f:
            f.write("\n".join(suricata_rules(tokens)) + "\n")
        argv = [binary, "-c", "/etc/suricata/suricata.yaml", "-S", rules, "-l", self.dir]
        for q in range(queue, queue + queues):
            argv += ["-q", str(q)]
        for s in SURICATA_SET if settings is None else settings:
            argv += ["--set", s]
        self.proc = ns.popen(*argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.out = bc.Lines(self.proc.stdout)
        try:
            self.out.wait_line(lambda l: "Engine started" in l or self.proc.poll() is not None, 180)
        except RuntimeError:
            self.stop()
            raise
        missing = [q for q in range(queue, queue + queues) if q not in ns.queue_stats()]
        if self.proc.poll() is not None or missing:
            tail = self.out.tail[-15:]
            self.stop()
            raise RuntimeError(f"Suricata did not bind queue(s) {missing}: {tail!r}")

    def alerts(self):
        """Lines of its fast.log so far."""
        try:
            with open(os.path.join(self.dir, "fast.log"), errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        bc.forget(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------------------
# The fairness check: is a rule's pattern, split over two segments, stopped?

# Runs in the namespace: a connection on 127.0.0.1:argv[1] over which
# argv[2] ("client" or "server") sends argv[3] bytes of lower-case text, the
# hex parts argv[6:], then argv[4] bytes of lower-case text; with argv[5]
# "split" the parts go one by one, 0.3 s apart, with TCP_NODELAY, else all
# in one write (the pattern then lies inside a large segment). Prints what
# the other end read after the lead ("GOT <hex>") until the end of the
# stream, a reset or 3 s of silence.
SPLIT_SENDER = r"""
import socket, sys, threading, time
port, sender, lead, trail, split = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
text = lambda n: b"hello " * (n // 6) + b"x" * (n % 6)
parts = [bytes.fromhex(p) for p in sys.argv[6:]]
writes = [text(lead), *parts, text(trail)] if split == "split" else [text(lead) + b"".join(parts) + text(trail)]
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", port))
ls.listen(1)
c = socket.create_connection(("127.0.0.1", port))
s, _ = ls.accept()
tx, rx = (c, s) if sender == "client" else (s, c)
tx.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
tx.settimeout(10)   # a cut connection stops reading: the sender gives up
got = bytearray()
def read():
    rx.settimeout(3)
    try:
        while True:
            d = rx.recv(1 << 20)
            if not d:
                break
            got.extend(d)
    except OSError:
        pass
t = threading.Thread(target=read)
t.start()
for w in writes:
    try:
        tx.sendall(w)
    except OSError:
        break
    time.sleep(0.3)
try:
    tx.shutdown(socket.SHUT_WR)
except OSError:
    pass
t.join()
print("GOT", got[lead:].hex(), flush=True)
"""

# (what it shows, rule index in make_rules, sender, text matching that rule,
# bytes sent before and after it, split or in one write): rule 0 is on client
# data, rule 1 on server data; 16 MiB is beyond a stream engine's default
# inspection depth; the last one puts the pattern inside a 64 KB segment.
CHECKS = [("client data", 0, "client", b"GET /ADMIN/abc_12.PHP?ID=0", 300, 600, True),
          ("server data", 1, "server", b"PASSWD_0001=QUJDREVGR0g=", 300, 600, True),
          ("after 16 MiB", 0, "client", b"GET /ADMIN/abc_12.PHP?ID=0", 16 << 20, 600, True),
          ("inside a bulk write", 0, "client", b"GET /ADMIN/abc_12.PHP?ID=0", 8 << 20, 1 << 20, False)]


def split_check(path, setup, tokens):
    """Returns, per check, whether the whole pattern reached the receiver."""
    results = []
    for _, index, sender, text, lead, trail, split in CHECKS:
        regex = bytes.fromhex(tokens[index][2:])
        assert re.search(regex, text), (regex, text)
        half = len(text) // 2
        path.route(path.queue_for(setup))
        try:
            res = path.client.exec(bc.PYTHON, "-c", SPLIT_SENDER, str(tgp.PORT), sender, str(lead), str(trail),
                                   "split" if split else "whole", text[:half].hex(), text[half:].hex(),
                                   timeout=60)
        finally:
            path.route(None)
        got = bytes.fromhex(res.stdout.split("GOT", 1)[1].strip())
        results.append(text in got)
    return results


def pattern_check(path, filters, peer, tokens):
    """Runs the checks through each setup of a loopback path; returns a line
    saying whether every setup that should stop the pattern did."""
    print(f"{path.name}: pattern delivered? ({'; '.join(c[0] for c in CHECKS)})", flush=True)
    failed = []
    for s, q in [("no queue", None), *filters, *([(PEER_SETUP, peer)] if peer else [])]:
        alerts_before = len(peer.alerts()) if q is peer else 0
        delivered = split_check(path, s, tokens)
        want = [s == "no queue"] * len(CHECKS)
        extra = ""
        if q is peer:
            time.sleep(1)   # fast.log is written by its own thread
            new = peer.alerts()[alerts_before:]
            extra = f"; fast.log: {len(new)} new [Drop] line(s)"
        if delivered != want:
            failed.append(f"{s} ({', '.join(c[0] for c, d, w in zip(CHECKS, delivered, want) if d != w)})")
        print(f"  {s}: {', '.join('yes' if d else 'no' for d in delivered)}"
              f" (want {', '.join('yes' if w else 'no' for w in want)}){extra}", flush=True)
    return f"{path.name}: " + ("passed" if not failed else "FAILED for " + "; ".join(failed))


# ---------------------------------------------------------------------------

def small_loopback():
    """Loopback with every packet within the kernel's copy (65,531 bytes):
    at MTU 65536 a full segment is longer, and a queue program gets only its
    first 65,531 bytes."""
    path = tgp.loopback()
    path.name = f"loopback MTU {SMALL_MTU}"
    path.queue_ns.exec("ip", "link", "set", "lo", "mtu", str(SMALL_MTU))
    return path


def main():
    args = parse_args()
    bc.require_root_and(bc.NFQFILTER, bc.ACCEPT_ALL, tgp.IPERF3)
    started = time.monotonic()
    suricata, version = suricata_or_note(args.install_peer)
    peer_note = None if suricata else version
    version = version if suricata else ""
    setups = SETUPS + ([PEER_SETUP] if suricata else [])
    tokens = bc.make_rules(1000, "CS")
    paths = [tgp.loopback(), small_loopback(), tgp.router(gro=True)]
    peers = {}
    try:
        filters = {p.name: tgp.bind_programs(p) for p in paths}
        for p in paths:
            for _, q in filters[p.name]:
                q.load(tokens)
            if suricata:
                peers[p.name] = Suricata(p.queue_ns, suricata, PEER_QUEUE, tokens)
                p.bind(PEER_SETUP, peers[p.name])

        checks = [pattern_check(p, filters[p.name], peers.get(p.name), tokens) for p in paths
                  if p.name.startswith("loopback")]
        blocked_before = {f"{p.name} {f}": q.out.count("BLOCKED ") for p in paths for f, q in filters[p.name]}
        alerts_before = {n: len(s.alerts()) for n, s in peers.items()}

        runs = {(p.name, s): [] for p in paths for s in setups}
        for round_no in range(1, args.rounds + 1):
            shift = (round_no - 1) % len(setups)
            order = setups[shift:] + setups[:shift]
            for p in paths:
                for s in order:
                    runs[(p.name, s)].append(tgp.iperf3(p, s, args.seconds))
                    if not all(q.alive() for q in p.programs):
                        raise RuntimeError(f"a queue program ended during the run ({p.name}, {s})")
            print(f"  round {round_no}: " + "; ".join(
                f"{p.name} " + ", ".join(f"{runs[(p.name, s)][-1][0] / 1e9:.2f}" for s in setups)
                for p in paths) + " Gbit/s", flush=True)
        blocked = {f"{p.name} {f}": q.out.count("BLOCKED ") - blocked_before[f"{p.name} {f}"]
                   for p in paths for f, q in filters[p.name]}
        alerts = {n: len(s.alerts()) - alerts_before[n] for n, s in peers.items()}
    finally:
        for p in paths:
            p.stop()

    def median(key, i=0):
        return statistics.median(r[i] for r in runs[key])

    print()
    print(f"TCP goodput, iperf3 single stream, {args.seconds:g} s per run (first second omitted), both "
          f"directions queued on one queue; median of {args.rounds} interleaved round(s); router veths with GRO")
    if version:
        print(f"peer: {version}, " + " ".join("--set " + s for s in SURICATA_SET))
    rows = []
    for p in paths:
        kernel = median((p.name, "no queue"))
        ref_gso = median((p.name, "accept_all GSO"))
        peer = median((p.name, PEER_SETUP)) if suricata else None
        for s in setups:
            key = (p.name, s)
            bps = [r[0] for r in runs[key]]
            m = median(key)
            rows.append([p.name, s, f"{m / 1e9:.2f}", f"{min(bps) / 1e9:.2f}-{max(bps) / 1e9:.2f}",
                         f"{m / kernel:.2f}", f"{m / ref_gso:.2f}", f"{m / peer:.2f}" if peer else "-",
                         int(median(key, 1)), int(median(key, 2)), int(median(key, 4)), int(median(key, 3))])
    print(bc.table(["path", "setup", "Gbit/s", "range", "of kernel", "of accept_all GSO", "of Suricata",
                    "retransmits", "pkts queued", "user_dropped", "queue_dropped"], rows))
    if suricata:
        for p in paths:
            peer = median((p.name, PEER_SETUP))
            for s in SETUPS[3:6]:
                r = median((p.name, s)) / peer
                target = f" (target >= 1.20: {bc.verdict(r >= 1.2)})" if p.name.startswith("loopback") else ""
                print(f"{p.name}: {s} / Suricata = {r:.2f}{target}")
    else:
        print(peer_note)
    for line in checks:
        print("pattern check, " + line)
    print("BLOCKED lines during the rounds (must be 0): " + ", ".join(f"{k} {v}" for k, v in blocked.items()))
    if suricata:
        print("Suricata alerts during the rounds (must be 0): " + ", ".join(f"{k} {v}" for k, v in alerts.items()))
    print(f"(total {time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
