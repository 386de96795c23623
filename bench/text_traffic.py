#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""HTTP-like text through a router with 100, 1,000 and 10,000 rules: the
filter as `nfqctl run --router` runs it beside Suricata 7 (NFQ, IPS) on the
same rules and the same bytes, with the kernel alone and the batched
accept-all loop as references, and Hyperscan alone on the same bytes with the
filter's own databases, to say where the time goes as rules grow.

Traffic: text_http (bench/text_http.cpp) fetches pages over --connections
keep-alive connections from the client namespace to a server in the server
namespace, through the router of tcp_goodput_paths.py (veths as they come,
MTU 1500, TSO on the senders); both directions of the port are queued on the
router's FORWARD chain. The pages are HTML made of words: a word list (common
English words, then made-up ones) drawn with Zipf frequencies into sentences,
paragraphs, headings and links, 4 to 128 KB each; the requests are browser-like
GETs of /articles/<word>-<word>.html. Every response is compared with the page
sent, so a connection cut or a byte changed fails the run.

Rules (half on client data, half on server data; half of them caseless;
literals and regular expressions) are made of the same words, so that
Hyperscan's literal prefilter keeps finding their first parts: "the house
<ghost>", "(?:of|road) <word>\\d{1,3}", "GET /articles/<word>-<ghost>", ...;
every 50th rule (--hot-share, default 2 %) is "<word> [a-z]+ <word> [a-z]+
<ghost>", whose only literals are common words, so that Hyperscan runs it
wherever they occur (--no-gaps leaves out the rules with common words on both
sides of a [a-z]+). The 100 rules are the first of the 1,000, which are the
first of the 10,000. A ghost is two words run together that no word of the
list (nor of the headers) begins with; it stands where the text always has a
word after a space, a hyphen or a slash, so no rule ever matches: text_scan
checks it on the corpus and the run counts BLOCKED lines
and Suricata alerts (all must be 0).

Setups, each run once per round, in an order rotated per round:
- kernel alone (no queue rule);
- accept-all batched, taking segments and taking aggregates whole
  (accept_all_batched, ACCEPT_ALL_GSO=1): the floors;
- per rule count, the filter as `nfqctl run --router` runs it (one queue,
  stream mode, QUEUE_GSO=1, BUSY_POLL_US=50) and taking segments (QUEUE_GSO=0,
  as Suricata takes them);
- per rule count, Suricata as peer_compare.py deploys it (workers runmode,
  inline stream engine inspecting whole streams, Hyperscan) and on equal terms:
  nfq.batchcount=64 (the filter's BATCH_SIZE) and max-pending-packets=2048,
  for a queue of 8,192 packets (Suricata asks the kernel for 4 x
  max-pending-packets), the filter's QUEUE_MAXLEN.
Every program stays bound for the whole run; each run points the port's
queue rules at one of them. Ratios are taken round by round (each run
against the run of the same round), then their median and range.

Beside the goodput: the CPU of the queue program over the measured seconds
(its busiest thread and the whole process, /proc/PID/task/*/stat), per byte,
and the queue's drops. Hyperscan alone: text_scan on the same corpus, one
stream per connection and direction, in 64 KB and 1448-byte chunks, with every
rule set, and with each shape's rules of the largest set alone.

Targets: the filter with 10,000 rules >= 0.7 of its 100-rule figure; the filter
>= 1.5x Suricata at every rule count (as deployed against as deployed, and
taking segments against Suricata on equal terms).

Run as root: /usr/bin/python3 bench/text_traffic.py [--quick] [--seconds N] [--rounds N]
             [--connections N] [--rules 100,1000,10000] [--install-peer]
"""
import argparse
import atexit
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_common as bc  # noqa: E402
import peer_compare as pc  # noqa: E402
import tcp_goodput_paths as tgp  # noqa: E402

TEXT_HTTP = os.path.join(bc.BUILD, "bench", "text_http")
TEXT_SCAN = os.path.join(bc.BUILD, "bench", "text_scan")
ACCEPT_ALL_BATCHED = os.path.join(bc.BUILD, "accept_all_batched")
PORT = tgp.PORT
SERVER = "198.18.2.2"
TICKS = os.sysconf("SC_CLK_TCK")

KERNEL = "kernel alone"
FLOOR_SEG = "accept-all batched, segments"
FLOOR_GSO = "accept-all batched, aggregates whole"
FILTER = "filter (nfqctl run --router)"
FILTER_SEG = "filter taking segments"
SUR_DEPLOYED = "Suricata as deployed"
SUR_EQUAL = "Suricata batchcount=64, queue 8192"
PER_COUNT = [FILTER, FILTER_SEG, SUR_DEPLOYED, SUR_EQUAL]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="3 s per run, one round")
    p.add_argument("--seconds", type=float, help="measured seconds per run (default 8, quick 3)")
    p.add_argument("--rounds", type=int, help="rounds of all setups (default 3, quick 1)")
    p.add_argument("--connections", type=int, default=8, help="parallel keep-alive connections (default 8)")
    p.add_argument("--rules", default="100,1000,10000", help="rule counts (default 100,1000,10000)")
    p.add_argument("--hot-share", type=float, default=0.02,
                   help="share of rules whose literals are all common words (default 0.02)")
    p.add_argument("--no-gaps", dest="gaps", action="store_false",
                   help="no rule with common words on both sides of [a-z]+ (the costly shapes for Hyperscan)")
    p.add_argument("--install-peer", action="store_true",
                   help="install Suricata from bookworm-backports if it is missing (adds the apt source)")
    a = p.parse_args()
    a.seconds = a.seconds or (3.0 if a.quick else 8.0)
    a.rounds = a.rounds or (1 if a.quick else 3)
    a.counts = [int(c) for c in a.rules.split(",")]
    a.scan_mb = 60 if a.quick else 300
    return a


# ---------------------------------------------------------------------------
# The words, the pages, the requests.

COMMON = ("the of and to in is that it was for on are as with his they at be this from have or by one "
          "had not but what all were when we there can an your which their said if do will each about "
          "how up out them then she many some so these would other into has more her two like him see "
          "time could no make than first been its who now people my made over did down only way find use "
          "may water long little very after words called just where most know get through back much go "
          "good new write our used me man too any day same right look think also around another came come "
          "work three word must because does part even place well such here take why things help put years "
          "different away again off went old number great tell men say small every found still between name "
          "should home big give air line set own under read last never us left end along while might next "
          "sound below saw something thought both few those always looked show large often together asked "
          "house world going want school important until form food keep children feet land side without boy "
          "once animals life enough took sometimes four head above kind began almost live page got earth need "
          "far hand high year mother light parts country father let night following picture being study "
          "second eyes soon times story boys since white days ever paper hard near sentence better best "
          "across during today others however sure means knew try told young miles sun ways thing whole hear "
          "example heard several change answer room sea against top turned learn point city play toward five "
          "using himself usually money seen car morning given river road garden letter market window").split()
# Alphabetic runs of the fixed header and markup text: no ghost may begin them either.
FIXED_TEXT = ("http ok server textbench content type text html charset utf length cache control max age get "
              "articles host user agent mozilla linux accept application xhtml xml language en gb referer "
              "connection keep alive doctype lang head meta title body h2 p ul li a href nav main footer "
              "section article div class").split()


def word_list(rnd, count=3000):
    words = list(dict.fromkeys(w for w in COMMON if len(w) >= 2))
    onsets = "b c d f g h j k l m n p r s t v w z br cl dr fl gr pl st tr sh ch th".split()
    vowels = "a e i o u ai ea ou io".split()
    codas = ["", "", "n", "r", "s", "t", "l", "nd", "st", "m"]
    seen = set(words)
    while len(words) < count:
        w = "".join(rnd.choice(onsets) + rnd.choice(vowels) for _ in range(rnd.randint(1, 3))) + rnd.choice(codas)
        if 3 <= len(w) <= 11 and w not in seen:
            seen.add(w)
            words.append(w)
    return words


class Corpus:
    """Words with Zipf weights, the pages and the requests, written as text_http record files."""

    def __init__(self, directory, seed=7, pages=240, requests=1200):   # requests: a multiple of pages
        rnd = random.Random(seed)
        self.words = word_list(rnd)
        self.cum = list(self._cumulative(len(self.words)))
        self.prefixes = {w[:i] for w in self.words + FIXED_TEXT for i in range(1, len(w) + 1)}
        self.rnd = rnd
        self.responses = [self._response(self._page()) for _ in range(pages)]
        self.requests = []
        while len(self.requests) < requests:   # distinct: the server finds each one's page
            r = self._request()
            if r not in self.requests:
                self.requests.append(r)
        self.responses_path = os.path.join(directory, "responses.rec")
        self.requests_path = os.path.join(directory, "requests.rec")
        for path, records in ((self.responses_path, self.responses), (self.requests_path, self.requests)):
            with open(path, "wb") as f:
                for r in records:
                    f.write(b"%d\n" % len(r) + r)
        self.bytes = sum(map(len, self.responses))

    @staticmethod
    def _cumulative(n):
        total = 0.0
        for rank in range(n):
            total += 1.0 / (rank + 2.7)
            yield total

    def draw(self, k=1, rnd=None):
        return (rnd or self.rnd).choices(self.words, cum_weights=self.cum, k=k)

    def ghost(self, rnd):
        """Two words run together that no word (of the list or the fixed text) begins with."""
        while True:
            g = "".join(self.draw(2, rnd))
            if g not in self.prefixes:
                return g

    def _sentence(self):
        w = self.draw(self.rnd.randint(5, 18))
        if len(w) > 8 and self.rnd.random() < 0.4:
            w[self.rnd.randint(2, len(w) - 3)] += ","
        return " ".join([w[0].capitalize()] + w[1:]) + "."

    def _page(self):
        r = self.rnd
        size = int(4096 * 32 ** r.random())   # 4 to 128 KB, log-uniform
        title = " ".join(x.capitalize() for x in self.draw(r.randint(2, 5)))
        out = [f'<!DOCTYPE html>\n<html lang="en">\n<head><meta charset="utf-8"><title>{title}</title></head>\n'
               f"<body>\n<h1>{title}</h1>\n"]
        length = len(out[0])
        while length < size:
            pick = r.random()
            if pick < 0.1:
                part = "<h2>" + " ".join(x.capitalize() for x in self.draw(r.randint(2, 6))) + "</h2>\n"
            elif pick < 0.2:
                links = []
                for _ in range(r.randint(2, 6)):
                    a, b = self.draw(2)
                    links.append(f'<li><a href="/articles/{a}-{b}.html">{a.capitalize()} {b}</a></li>')
                part = "<ul>\n" + "\n".join(links) + "\n</ul>\n"
            else:
                part = "<p>" + " ".join(self._sentence() for _ in range(r.randint(2, 7))) + "</p>\n"
            out.append(part)
            length += len(part)
        out.append("</body>\n</html>\n")
        return "".join(out).encode()

    @staticmethod
    def _response(body):
        return (b"HTTP/1.1 200 OK\r\nServer: textbench\r\nContent-Type: text/html; charset=utf-8\r\n"
                b"Content-Length: %d\r\nCache-Control: max-age=60\r\n\r\n" % len(body)) + body

    def _request(self):
        a, b, c, d = self.draw(4)
        return (f"GET /articles/{a}-{b}.html HTTP/1.1\r\nHost: {SERVER}\r\n"
                f"User-Agent: Mozilla/5.0 (Linux) textbench\r\nAccept: text/html,application/xhtml+xml\r\n"
                f"Accept-Language: en-GB,en;q=0.8\r\nReferer: http://{SERVER}/articles/{c}-{d}.html\r\n"
                f"Connection: keep-alive\r\n\r\n").encode()


# Rule shapes: (name, direction, caseless, pattern of w1, w2, w3 and a ghost g).
CLIENT_SHAPES = [
    ("GET literal", "C", False, lambda w1, w2, w3, g: f"GET /articles/{w1}-{g}"),
    ("Referer literal, any case", "C", True,
     lambda w1, w2, w3, g: f"referer: http://{SERVER.replace('.', '[.]')}/articles/{g}"),
    ("GET regex", "C", False, lambda w1, w2, w3, g: rf"GET /articles/[a-z]+-{g}\.html HTTP/1\.[01]"),
    ("request head regex, any case", "C", True,
     lambda w1, w2, w3, g: rf"/{w1}-{w2}\.html HTTP/1\.1\r\nHost: [0-9.]+\r\nUser-Agent: [^\r]* {g}"),
]
SERVER_SHAPES = [
    ("w1 w2 g", "S", False, lambda w1, w2, w3, g: f"{w1} {w2} {g}"),
    ("w1 g, any case", "S", True, lambda w1, w2, w3, g: f"{w1} {g}"),
    ("w1 [a-z]+ w2 g", "S", False, lambda w1, w2, w3, g: rf"{w1} [a-z]+ {w2} {g}"),
    ("(?:w1|w2) w3\\d{1,3}, any case", "S", True, lambda w1, w2, w3, g: rf"(?:{w1}|{w2}) {w3}\d{{1,3}}"),
    ("<p>w1[^<]{0,40} g, any case", "S", True, lambda w1, w2, w3, g: rf"<p>{w1}[^<]{{0,40}} {g}"),
    ("<a href=...w1-...>[^<]* g", "S", False,
     lambda w1, w2, w3, g: rf'<a href="/articles/{w1}-[a-z]+\.html">[^<]* {g}'),
]
HOT_SHAPE = ("w1 [a-z]+ w2 [a-z]+ g (hot)", "S", False, lambda w1, w2, w3, g: rf"{w1} [a-z]+ {w2} [a-z]+ {g}")


def text_rules(corpus, count, hot_share, gaps=True, seed=11):
    """`count` (rule token, shape name) pairs, alternately on client and on
    server data, that share their first parts with the traffic and never match
    it (see the top). Every (1 / hot_share)-th rule is "w1 [a-z]+ w2 [a-z]+
    <ghost>" (server data): its only literals are common words, so Hyperscan
    runs it wherever they occur. The rules of a smaller count are the first
    rules of a larger one. Without `gaps`, no rule has common words on both
    sides of a [a-z]+ (neither that shape nor "w1 [a-z]+ w2 <ghost>")."""
    rnd = random.Random(seed)
    every = round(1 / hot_share) if hot_share > 0 and gaps else 0
    server_shapes = [s for s in SERVER_SHAPES if gaps or "[a-z]+ w2" not in s[0]]
    rules = []
    for i in range(count):
        w1, w2, w3 = corpus.draw(3, rnd)
        g = corpus.ghost(rnd)
        if every and (i + 1) % every == 0:
            name, direction, caseless, make = HOT_SHAPE
        elif i % 2 == 0:   # client data: the requests
            name, direction, caseless, make = CLIENT_SHAPES[(i // 2) % len(CLIENT_SHAPES)]
        else:              # server data: the pages
            name, direction, caseless, make = server_shapes[(i // 2) % len(server_shapes)]
        rules.append((("0" if caseless else "1") + direction + make(w1, w2, w3, g).encode().hex(), name))
    return rules


# ---------------------------------------------------------------------------
# Programs and runs.

def cpu_ticks(pid):
    """{thread id: utime + stime in clock ticks} of the process's threads."""
    per = {}
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            per[tid] = int(fields[11]) + int(fields[12])
    except FileNotFoundError:
        pass
    return per


def cpu_delta(before, after):
    """(the busiest thread's CPU seconds, the process's) between two cpu_ticks."""
    d = {t: after[t] - before.get(t, 0) for t in after}
    return (max(d.values()) / TICKS if d else 0.0), sum(d.values()) / TICKS


class Program:
    """A queue program of one setup: its queue, pid, and what shows that it matched."""

    def __init__(self, prog, pid, matched):
        self.prog, self.pid, self.matched = prog, pid, matched
        self.first = prog.first

    def alive(self):
        return self.prog.alive()

    def stop(self):
        self.prog.stop()


def start_programs(path, counts, corpus, token_sets, suricata):
    """Binds every setup in the router; returns {key: Program}, key (count or None, setup)."""
    ns = path.queue_ns
    programs = {}
    for setup, env in ((FLOOR_SEG, {}), (FLOOR_GSO, {"ACCEPT_ALL_GSO": "1"})):
        first = 1000 if setup == FLOOR_SEG else 1001
        p = bc.QueueProgram(ns, [ACCEPT_ALL_BATCHED, str(first), str(first)], env, stdin=False)
        programs[(None, setup)] = Program(p, p.pid, lambda: 0)
    for n in counts:
        for setup, gso in ((FILTER, "1"), (FILTER_SEG, "0")):
            f = bc.start_filter(ns, 1, "stream", {"QUEUE_GSO": gso, "BUSY_POLL_US": "50"})
            f.out.count_prefixes("BLOCKED ")
            f.load(token_sets[n], timeout=600)
            programs[(n, setup)] = Program(f, f.pid, lambda f=f: f.out.count("BLOCKED "))
    if suricata:
        jobs, errors = [], []

        def start(key, queue, tokens, settings):
            try:
                s = pc.Suricata(ns, suricata, queue, tokens, settings)
                programs[key] = Program(s, s.proc.pid, lambda s=s: len(s.alerts()))
            except Exception as e:   # reported after the others started
                errors.append(f"{key}: {e}")

        queue = pc.PEER_QUEUE
        for n in counts:
            for setup, settings in ((SUR_DEPLOYED, pc.SURICATA_SET), (SUR_EQUAL, pc.SURICATA_EQUAL_SET)):
                jobs.append(threading.Thread(target=start, args=((n, setup), queue, token_sets[n], settings)))
                queue += 1
        for j in jobs:
            j.start()
        for j in jobs:
            j.join()
    for key, prog in programs.items():   # bound, so stopped at the end whatever follows
        path.bind(key, prog)
    path.setup_queue[(None, KERNEL)] = None
    if suricata and errors:
        raise RuntimeError("Suricata did not start: " + "; ".join(errors))
    return programs


def one_run(path, key, program, corpus, args):
    """(goodput bytes/s, busiest thread CPU s, process CPU s, bytes, queue_dropped, user_dropped)."""
    queue = path.queue_for(key)
    path.route(queue)
    try:
        client = path.client.popen(TEXT_HTTP, "fetch", SERVER, str(PORT), corpus.requests_path,
                                   corpus.responses_path, str(args.connections), f"{args.seconds:g}", "1",
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = client.stdout.readline()
        cpu0 = cpu_ticks(program.pid) if program else {}
        q0 = tgp.counters(path, queue)
        if line.strip() == "COUNTING":
            line = client.stdout.readline()
        cpu1 = cpu_ticks(program.pid) if program else {}
        q1 = tgp.counters(path, queue)
        rest, err = client.communicate(timeout=60)
        bc.forget(client)
        if not line.startswith("FETCHED ") or client.returncode != 0:
            raise RuntimeError(f"text_http fetch failed ({key}): {line!r} {rest!r} {err.strip()!r}")
    finally:
        path.route(None)
    _, resp, req, _, secs = line.split()
    total = int(resp) + int(req)
    busiest, process = cpu_delta(cpu0, cpu1) if program else (0.0, 0.0)
    return total / float(secs), busiest, process, total, q1[1] - q0[1], q1[2] - q0[2]


def hyperscan_alone(corpus, tokens, directory, args, chunks=(65160, 1448)):
    """{chunk: (bytes/s, ns per byte, matches)} of text_scan on the corpus."""
    path = os.path.join(directory, "tokens")
    with open(path, "w") as f:
        f.write(" ".join(tokens) + "\n")
    out = {}
    for chunk in chunks:
        res = bc.run(TEXT_SCAN, path, corpus.requests_path, corpus.responses_path, str(args.connections),
                     str(args.scan_mb), str(chunk), timeout=1200)
        _, resp, req, secs, matches = res.stdout.split()
        total = int(resp) + int(req)
        out[chunk] = (total / float(secs), 1e9 * float(secs) / total, int(matches))
    return out


def med_range(values, fmt="{:.2f}"):
    return fmt.format(statistics.median(values)), (fmt + "-" + fmt).format(min(values), max(values))


def main():
    args = parse_args()
    bc.require_root_and(bc.NFQFILTER, ACCEPT_ALL_BATCHED, TEXT_HTTP, TEXT_SCAN)
    started = time.monotonic()
    suricata, version = pc.suricata_or_note(args.install_peer)
    version = version if suricata else ""

    directory = tempfile.mkdtemp(prefix="nfqb-text-")
    atexit.register(shutil.rmtree, directory, True)   # also on errors and signals (bench_common exits)
    corpus = Corpus(directory)
    shaped = {n: text_rules(corpus, n, args.hot_share, args.gaps) for n in args.counts}
    token_sets = {n: [t for t, _ in shaped[n]] for n in args.counts}
    print(f"corpus: {len(corpus.responses)} pages, {corpus.bytes / 1e6:.1f} MB, {len(corpus.words)} words; "
          f"rules: {', '.join(str(n) for n in args.counts)}, "
          + (f"hot share {args.hot_share:g}" if args.gaps else "no gaps between common words"), flush=True)
    scans = {}
    for n in args.counts:
        scans[n] = hyperscan_alone(corpus, token_sets[n], directory, args)
        print(f"  Hyperscan alone, {n} rules: " + ", ".join(
            f"{c} B chunks {v[0] / 1e6:.0f} MB/s ({v[2]} matches)" for c, v in scans[n].items()), flush=True)

    # Where Hyperscan's time goes with the most rules: each shape's rules alone.
    shapes = []
    most = args.counts[-1]
    for name in dict.fromkeys(n for _, n in shaped[most]):
        subset = [t for t, n in shaped[most] if n == name]
        shapes.append((name, len(subset), hyperscan_alone(corpus, subset, directory, args, (65160,))[65160]))
    load_before = os.getloadavg()

    per_count = PER_COUNT if suricata else PER_COUNT[:2]
    keys = [(None, KERNEL), (None, FLOOR_SEG), (None, FLOOR_GSO)] + [(n, s) for n in args.counts for s in per_count]
    path = tgp.router()
    server = None
    try:
        t0 = time.monotonic()
        programs = start_programs(path, args.counts, corpus, token_sets, suricata)
        print(f"  every program bound ({time.monotonic() - t0:.0f} s)", flush=True)
        server = path.server.popen(TEXT_HTTP, "serve", SERVER, str(PORT), corpus.requests_path,
                                   corpus.responses_path,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if server.stdout.readline().strip() != "LISTENING":
            raise RuntimeError("text_http serve did not start")
        matched_before = {k: p.matched() for k, p in programs.items()}
        runs = {k: [] for k in keys}
        for round_no in range(args.rounds):
            shift = (round_no * 5) % len(keys)   # a step prime to most lengths: every setup moves
            order = keys[shift:] + keys[:shift]
            for k in order:
                runs[k].append(one_run(path, k, programs.get(k), corpus, args))
                if not all(p.alive() for p in programs.values()):
                    raise RuntimeError(f"a queue program ended during the run ({k})")
            print(f"  round {round_no + 1}: " + ", ".join(
                f"{'' if k[0] is None else str(k[0]) + ' '}{k[1]} {runs[k][-1][0] / 1e6:.0f}" for k in keys)
                + " MB/s", flush=True)
        matched = {k: p.matched() - matched_before[k] for k, p in programs.items()}
    finally:
        if server:
            server.kill()
            server.wait()
            bc.forget(server)
        path.stop()

    report(args, version, corpus, keys, runs, scans, matched)
    print()
    print(bc.table([f"shape ({most} rules)", "rules", "Hyperscan alone ns/B", "matches"],
                   [[n, c, f"{v[1]:.2f}", v[2]] for n, c, v in shapes]
                   + [["all together", most, f"{scans[most][65160][1]:.2f}", scans[most][65160][2]]]))
    print("  each shape's rules compiled and scanned alone on the same bytes (ns per byte of requests and pages)")
    print(f"load average (1, 5, 15 min) before the rounds {' '.join(f'{x:.1f}' for x in load_before)}, "
          f"after {' '.join(f'{x:.1f}' for x in os.getloadavg())}, on {os.cpu_count()} CPUs")
    print(f"(total {time.monotonic() - started:.0f} s)")


def report(args, version, corpus, keys, runs, scans, matched):
    rounds = range(args.rounds)

    def bps(k, r):
        return runs[k][r][0]

    def ratios(a, b):
        return [bps(a, r) / bps(b, r) for r in rounds]

    print()
    print(f"HTTP-like text through the router (FORWARD, one queue), {args.connections} keep-alive connections, "
          f"{args.seconds:g} s per run after 1 s left out, {args.rounds} round(s), setup order rotated per "
          f"round; MB/s of requests and pages; ratios taken round by round (median, range)")
    if version:
        print(f"peer: {version}; as deployed: " + " ".join("--set " + s for s in pc.SURICATA_SET)
              + "; equal terms adds --set nfq.batchcount=64 --set max-pending-packets=2048")
    rows = []
    for k in keys:
        n, s = k
        mbs = [r[0] / 1e6 for r in runs[k]]
        m, rg = med_range(mbs, "{:.0f}")
        of_kernel = med_range(ratios(k, (None, KERNEL)))
        floor = (None, FLOOR_GSO) if s in (FILTER, FLOOR_GSO) else (None, FLOOR_SEG)
        of_floor = med_range(ratios(k, floor))[0] if s != KERNEL else "-"
        peer = {FILTER: (n, SUR_DEPLOYED), FILTER_SEG: (n, SUR_EQUAL)}.get(s)
        of_peer = "-"
        if peer in runs:
            of_peer = "{} ({})".format(*med_range(ratios(k, peer)))
        cpu = [r[1] / r[3] * 1e9 for r in runs[k]]
        pcpu = [r[2] / r[3] * 1e9 for r in runs[k]]
        busy = [100 * r[1] / args.seconds for r in runs[k]]
        rows.append(["-" if n is None else n, s, m, rg, f"{of_kernel[0]} ({of_kernel[1]})", of_floor, of_peer,
                     f"{statistics.median(busy):.0f}%" if n is not None or s != KERNEL else "-",
                     f"{statistics.median(cpu):.2f}" if s != KERNEL else "-",
                     f"{statistics.median(pcpu):.2f}" if s != KERNEL else "-",
                     sum(r[4] for r in runs[k]), sum(r[5] for r in runs[k])])
    print(bc.table(["rules", "setup", "MB/s", "range", "of kernel", "of its floor", "x its Suricata",
                    "busiest thread", "its ns/B", "process ns/B", "queue_dropped", "user_dropped"], rows))
    print("  its floor: accept-all batched taking aggregates whole for the filter as nfqctl runs it, taking "
          "segments otherwise; x its Suricata: the filter against Suricata as deployed, the filter taking "
          "segments against Suricata on equal terms; busiest thread: its CPU over the measured seconds")

    counts = args.counts
    low, high = counts[0], counts[-1]
    print()
    per_round = []
    for r in rounds:
        row = [r + 1, f"{bps((high, FILTER), r) / bps((low, FILTER), r):.2f}"]
        for n in counts:
            for f, s in ((FILTER, SUR_DEPLOYED), (FILTER_SEG, SUR_EQUAL)):
                row.append(f"{bps((n, f), r) / bps((n, s), r):.2f}" if (n, s) in runs else "-")
        per_round.append(row)
    heads = ["round", f"filter {high} / {low} rules"]
    for n in counts:
        heads += [f"{n}: filter / Suricata deployed", f"{n}: segments / Suricata equal"]
    print(bc.table(heads, per_round))
    fall = ratios((high, FILTER), (low, FILTER))
    print(f"target: the filter with {high} rules >= 0.70 of {low} rules: median {statistics.median(fall):.2f} "
          f"({min(fall):.2f}-{max(fall):.2f}) {bc.verdict(statistics.median(fall) >= 0.7)}")
    if (low, SUR_DEPLOYED) in runs:
        for n in counts:
            for f, s in ((FILTER, SUR_DEPLOYED), (FILTER_SEG, SUR_EQUAL)):
                x = ratios((n, f), (n, s))
                print(f"target: {n} rules, {f} >= 1.5x {s}: median {statistics.median(x):.2f} "
                      f"({min(x):.2f}-{max(x):.2f}) {bc.verdict(statistics.median(x) >= 1.5)}")

    print()
    hrows = []
    for n in counts:
        worker = statistics.median(r[1] / r[3] * 1e9 for r in runs[(n, FILTER)])
        seg = statistics.median(r[1] / r[3] * 1e9 for r in runs[(n, FILTER_SEG)])
        big, small = scans[n][65160], scans[n][1448]
        hrows.append([n, f"{big[0] / 1e6:.0f}", f"{small[0] / 1e6:.0f}", f"{big[1]:.2f}", f"{small[1]:.2f}",
                      f"{worker:.2f}", f"{100 * big[1] / worker:.0f}%" if worker else "-",
                      f"{seg:.2f}", f"{100 * small[1] / seg:.0f}%" if seg else "-", big[2] + small[2]])
    print(bc.table(["rules", "Hyperscan MB/s, 64 KB chunks", "1448 B chunks", "ns/B", "ns/B (1448)",
                    "filter worker ns/B", "Hyperscan share", "segments worker ns/B", "share (1448)",
                    "matches"], hrows))
    print("  Hyperscan alone: text_scan, the filter's databases, one stream per connection and direction; "
          "share: its ns/B over the filter's busiest thread's CPU ns/B on the router (which includes "
          "BUSY_POLL_US spinning)")
    f_low = statistics.median(r[1] / r[3] * 1e9 for r in runs[(low, FILTER)])
    f_high = statistics.median(r[1] / r[3] * 1e9 for r in runs[(high, FILTER)])
    h_low, h_high = scans[low][65160][1], scans[high][65160][1]
    print(f"closing note: from {low} to {high} rules the filter's goodput went to "
          f"{statistics.median(fall):.2f} of its {low}-rule figure; its worker's CPU per byte went "
          f"from {f_low:.2f} to {f_high:.2f} ns (+{f_high - f_low:.2f}), Hyperscan alone from {h_low:.2f} to "
          f"{h_high:.2f} ns (+{h_high - h_low:.2f}): Hyperscan is {100 * h_low / f_low:.0f}% of the worker's "
          f"time at {low} rules and {100 * h_high / f_high:.0f}% at {high}; the rest (queue, parse, "
          f"tracking, verdicts) is {f_low - h_low:.2f} and {f_high - h_high:.2f} ns/B")
    print()
    print("BLOCKED lines and Suricata alerts during the rounds (must be 0): "
          + ", ".join(f"{k[0]} {k[1]} {v}" for k, v in matched.items() if k[0] is not None))
    print("matches of Hyperscan alone on the corpus (must be 0): "
          + ", ".join(f"{n} rules {scans[n][65160][2] + scans[n][1448][2]}" for n in counts))


if __name__ == "__main__":
    main()
