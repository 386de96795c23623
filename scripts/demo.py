"""Built-in demo: runs nfqfilter in a private network namespace, sends it a
rule set the way a controller does, and drives UDP and TCP traffic between a
client and a server on 127.0.0.1 through its queues. The filter's own output
lines are shown as they come. Everything is removed at the end."""
import os
import subprocess
import sys
import threading
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NFQFILTER = os.path.join(os.environ.get("NFQ_BUILD_DIR", os.path.join(ROOT, "build")), "nfqfilter")
NS = "nfqdemo-" + uuid.uuid4().hex[:8]
UDP_PORT, TCP_PORT = 9000, 8080


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True)


def in_ns(*args, check=True):
    return sh("ip", "netns", "exec", NS, *args, check=check)


def token(pattern, direction="C", case_sensitive=True):
    return ("1" if case_sensitive else "0") + direction + pattern.encode().hex()


PRINT_LOCK = threading.Lock()


def show(text):
    """Prints whole lines; the filter's two output streams are shown from two threads."""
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
            print(f"client: {e}"); break
    cli.close()
t.join()
if direction != "server":
    print(f"server received: {got!r} then saw the connection closed")
"""


def main():
    if os.geteuid() != 0:
        sys.exit("the demo needs root (network namespaces and netfilter queues)")
    filt = None
    try:
        sh("ip", "netns", "add", NS)
        sh("ip", "-n", NS, "link", "set", "lo", "up")
        in_ns("iptables", "-w", "-A", "INPUT", "-p", "udp", "--dport", str(UDP_PORT),
              "-j", "NFQUEUE", "--queue-num", "1000")
        for flag in ("--dport", "--sport"):
            in_ns("iptables", "-w", "-A", "INPUT", "-p", "tcp", flag, str(TCP_PORT),
                  "-j", "NFQUEUE", "--queue-num", "1000")
        show(f"== namespace {NS}: UDP port {UDP_PORT} and TCP port {TCP_PORT} go to queue 1000")

        seen = []
        env = dict(os.environ, NTHREADS="1", MATCH_MODE="stream")
        filt = subprocess.Popen(["ip", "netns", "exec", NS, NFQFILTER], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        threading.Thread(target=pump, args=(filt.stdout, "filter stdout |", seen), daemon=True).start()
        threading.Thread(target=pump, args=(filt.stderr, "filter stderr |", seen), daemon=True).start()
        deadline = time.time() + 10
        while not any(l.startswith("QUEUES ") for l in seen):
            if time.time() > deadline or filt.poll() is not None:
                sys.exit("the filter did not start")
            time.sleep(0.05)

        rules = [token("attack"), token("drop table", case_sensitive=False), token("secret", "S")]
        show("\n== controller sends one rule set: client data 'attack', client data 'drop table'"
              " (any case), server data 'secret'")
        filt.stdin.write((" ".join(rules) + "\n").encode())
        filt.stdin.flush()
        time.sleep(0.5)

        show("\n== UDP: three datagrams from client to server")
        show(in_ns("/usr/bin/python3", "-c", UDP_EXCHANGE, str(UDP_PORT),
                    "hello", "an attack!", "still fine").stdout.rstrip("\n"))
        time.sleep(0.3)

        show("\n== TCP: client sends 'GET /' then '; DROP TABLE users' (stream mode)")
        show(in_ns("/usr/bin/python3", "-c", TCP_EXCHANGE, str(TCP_PORT), "client",
                    "GET /", "; DROP TABLE users").stdout.rstrip("\n"))
        time.sleep(0.5)

        show("\n== TCP: server answers 'public data' then 'the secret key'")
        show(in_ns("/usr/bin/python3", "-c", TCP_EXCHANGE, str(TCP_PORT), "server",
                    "public data", "the secret key").stdout.rstrip("\n"))
        time.sleep(0.5)

        show("\n== controller closes the filter's standard input")
        filt.stdin.close()
        show(f"    filter exited with status {filt.wait(10)}")
        time.sleep(0.2)
    finally:
        if filt is not None and filt.poll() is None:
            filt.kill()
            filt.wait()
        sh("ip", "netns", "del", NS, check=False)
        show(f"== namespace {NS} removed")


if __name__ == "__main__":
    main()
