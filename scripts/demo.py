# SPDX-License-Identifier: GPL-2.0-or-later
"""Built-in demo: runs nfqctl (and through it nfqfilter) in a private network
namespace with the rule file examples/demo.rules, and drives UDP and TCP
traffic between a client and a server on 127.0.0.1 through it. nfqctl's own
output is shown as it comes: the rule file line behind every block. The same
pattern split over two TCP segments is caught in stream mode and passes in
block mode. Everything is removed at the end."""
import os
import signal
import subprocess
import sys
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("NFQ_BUILD_DIR", os.path.join(ROOT, "build"))
NFQCTL = os.path.join(BUILD, "nfqctl")
NFQFILTER = os.path.join(BUILD, "nfqfilter")
RULES = os.path.join("examples", "demo.rules")  # shown as given, relative to ROOT
NS = "nfqdemo-" + uuid.uuid4().hex[:8]
UDP_PORT, TCP_PORT = 9000, 8080


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def in_ns(*args, check=True):
    return sh("ip", "netns", "exec", NS, *args, check=check)


PRINT_LOCK = threading.Lock()


def show(text):
    """Prints whole lines; nfqctl's two output streams are shown from two threads."""
    with PRINT_LOCK:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def pump(stream, label, seen):
    for raw in iter(stream.readline, b""):
        line = raw.decode(errors="replace").rstrip("\n")
        seen.append(line)
        show(f"    {label} {line}")


# Traffic runs inside the namespace as small Python programs.
UDP_EXCHANGE = r"""
import socket, sys
port = int(sys.argv[1])
rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); rx.bind(("127.0.0.1", port)); rx.settimeout(1.0)
tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for msg in sys.argv[2:]:
    tx.sendto(msg.encode(), ("127.0.0.1", port))
    try:
        data, _ = rx.recvfrom(65535)
        print(f"delivered: {data.decode()!r}")
    except socket.timeout:
        print(f"dropped:   {msg!r}")
"""

TCP_EXCHANGE = r"""
import socket, sys, threading, time
port, direction, first, second = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port)); srv.listen(1)
got = []
def serve():
    conn, _ = srv.accept()
    conn.settimeout(3)
    if direction == "server":
        for msg in (first, second):
            try:
                conn.sendall(msg.encode()); time.sleep(0.3)
            except OSError:
                break
        time.sleep(0.5)
    else:
        try:
            while True:
                data = conn.recv(65535)
                if not data:
                    break
                got.append(data.decode())
        except OSError:
            pass
    conn.close()
t = threading.Thread(target=serve); t.start()
cli = socket.create_connection(("127.0.0.1", port)); cli.settimeout(3)
cli.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
if direction == "server":
    try:
        while True:
            data = cli.recv(65535)
            if not data:
                print("client saw the connection closed"); break
            print(f"client received: {data.decode()!r}")
    except OSError as e:
        print(f"client: {e}")
else:
    for msg in (first, second):
        try:
            cli.sendall(msg.encode()); time.sleep(0.3)
        except OSError as e:
            print(f"client could not send {msg!r}: {e.strerror}"); break
    cli.close()
t.join()
if direction != "server":
    print(f"server received: {got!r} then saw the connection closed")
"""


class Ctl:
    """`nfqctl run` inside the namespace, its output shown as it comes."""

    def __init__(self, mode):
        self.seen = []
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", NS, NFQCTL, "run", "--rules", RULES, "--tcp", str(TCP_PORT),
             "--udp", str(UDP_PORT), "--mode", mode, "--filter", NFQFILTER],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=ROOT)
        self.threads = [threading.Thread(target=pump, args=(s, label, self.seen), daemon=True)
                        for s, label in ((self.proc.stdout, "nfqctl |"), (self.proc.stderr, "nfqctl !"))]
        for t in self.threads:
            t.start()
        deadline = time.time() + 20
        while not any(" filtering " in l for l in self.seen):
            if time.time() > deadline or self.proc.poll() is not None:
                sys.exit("nfqctl did not start")
            time.sleep(0.05)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        status = self.proc.wait(20)
        for t in self.threads:
            t.join(2)
        return status


def tcp(direction, first, second):
    show(in_ns("/usr/bin/python3", "-c", TCP_EXCHANGE, str(TCP_PORT), direction, first, second)
         .stdout.rstrip("\n"))
    time.sleep(0.3)


def main():
    if os.geteuid() != 0:
        sys.exit("the demo needs root (network namespaces and netfilter queues)")
    ctl = None
    try:
        sh("ip", "netns", "add", NS)
        sh("ip", "-n", NS, "link", "set", "lo", "up")
        show(f"== namespace {NS}; the rule file {RULES}:")
        with open(os.path.join(ROOT, RULES)) as f:
            for n, line in enumerate(f, 1):
                show(f"    {n:2} | {line.rstrip()}")

        show(f"\n== nfqctl run --rules {RULES} --tcp {TCP_PORT} --udp {UDP_PORT}"
             " --mode stream")
        ctl = Ctl("stream")

        show("\n== UDP: three datagrams from client to server")
        show(in_ns("/usr/bin/python3", "-c", UDP_EXCHANGE, str(UDP_PORT),
                   "hello", "an attack!", "still fine").stdout.rstrip("\n"))
        time.sleep(0.3)

        show("\n== TCP: client sends '; DROP ' and 'TABLE users' as two segments: stream mode sees"
             " the pattern across them")
        tcp("client", "; DROP ", "TABLE users")

        show("\n== TCP: server answers 'public data' then 'the key is secret-1234'")
        tcp("server", "public data", "the key is secret-1234")

        show("\n== stopping nfqctl (SIGINT): it removes its chains and ends the filter")
        show(f"    nfqctl exited with status {ctl.stop()}")
        ctl = None

        show(f"\n== nfqctl run ... --mode block: each segment is matched alone")
        ctl = Ctl("block")
        show("\n== TCP: the same two segments now pass")
        tcp("client", "; DROP ", "TABLE users")
        show("\n== TCP: the whole pattern in one segment is still caught")
        tcp("client", "; DROP TABLE users", "more")
        show("\n== stopping nfqctl (SIGINT)")
        show(f"    nfqctl exited with status {ctl.stop()}")
        ctl = None
        left = [l for l in in_ns("iptables", "-w", "-S").stdout.splitlines() if "NFQCTL" in l]
        show(f"    nfqctl chains left behind: {len(left)}")
    finally:
        if ctl is not None and ctl.proc.poll() is None:
            ctl.proc.kill()
            ctl.proc.wait()
        sh("ip", "netns", "del", NS, check=False)
        show(f"== namespace {NS} removed")


if __name__ == "__main__":
    main()
