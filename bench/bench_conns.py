# SPDX-License-Identifier: GPL-2.0-or-later
"""Many concurrent TCP connections on loopback, for bench/tcp_memory.py.

Run inside the benchmark's namespace, as two processes (each holds one end of
every connection, which keeps each under the open-file limit):

  /usr/bin/python3 bench_conns.py server PORT
      listens on 127.0.0.1:PORT, answers the data of every connection with a
      little data, closes its end on end of file; prints READY and runs until
      its standard input ends.
  /usr/bin/python3 bench_conns.py client PORT
      prints READY, then obeys commands on standard input:
      OPEN <n> <round>  opens n connections from the source addresses
                        127.0.<round>.2.. (1,000 per address); each sends a
                        little data and reads the server's answer; prints
                        "OPENED <n> <seconds>" with all of them still open.
      SEND              sends a little more data on every open connection
                        and reads the server's answer; prints
                        "SENT <n> <seconds>".
      CLOSE             shuts down the sending side of every connection (FIN),
                        waits for the server's FIN, closes; prints
                        "CLOSED <n> <seconds>".

Payloads are lower-case text, which the benchmark's rules never match.
"""
import resource
import selectors
import socket
import sys
import time

IP_BIND_ADDRESS_NO_PORT = 24
IN_FLIGHT = 256          # connections being set up at once (the queue holds 1,024 packets)
CLOSE_BATCH = 500
PER_ADDRESS = 1000
CLIENT_DATA = b"client hello, here is a little request data\n"
SERVER_DATA = b"server hello, here is a little answer data\n"
ROUND_TIMEOUT = 180


def fail(text):
    print("ERROR " + text, flush=True)
    sys.exit(1)


def raise_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 65536), max(hard, 65536)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def serve(port):
    sel = selectors.DefaultSelector()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(65535)
    listener.setblocking(False)
    sel.register(listener, selectors.EVENT_READ, None)
    sel.register(sys.stdin, selectors.EVENT_READ, None)
    print("READY", flush=True)
    while True:
        for key, _ in sel.select():
            sock = key.fileobj
            if sock is sys.stdin:
                if not sys.stdin.readline():
                    return
            elif sock is listener:
                while True:
                    try:
                        conn, _ = listener.accept()
                    except BlockingIOError:
                        break
                    conn.setblocking(False)
                    sel.register(conn, selectors.EVENT_READ, None)
            else:
                try:
                    data = sock.recv(4096)
                except ConnectionResetError:
                    data = b""
                if data:
                    sock.send(SERVER_DATA)
                else:
                    sel.unregister(sock)
                    sock.close()


class Clients:
    def __init__(self, port):
        self.port = port
        self.sel = selectors.DefaultSelector()
        self.clients = []
        self.done = 0

    def _event(self, key):
        kind = key.data
        sock = key.fileobj
        if kind == "connect":
            err = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if err:
                fail(f"connect failed: errno {err}")
            sock.send(CLIENT_DATA)
            self.sel.modify(sock, selectors.EVENT_READ, "answer")
        elif kind == "answer":
            if not sock.recv(4096):
                fail("server closed a connection early")
            self.done += 1
            self.sel.unregister(sock)
        elif kind == "eof":
            if not sock.recv(4096):
                self.done += 1
                self.sel.unregister(sock)
                sock.close()

    def _pump(self, deadline):
        for key, _ in self.sel.select(0.5):
            self._event(key)
        if time.monotonic() > deadline:
            fail(f"round timed out after {self.done} connections")

    def open(self, n, round_no):
        start = time.monotonic()
        deadline = start + ROUND_TIMEOUT
        self.done = 0
        started = 0
        while self.done < n:
            while started < n and started - self.done < IN_FLIGHT:
                src = f"127.0.{round_no}.{2 + started // PER_ADDRESS}"
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setsockopt(socket.SOL_IP, IP_BIND_ADDRESS_NO_PORT, 1)
                s.bind((src, 0))
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", self.port))
                self.sel.register(s, selectors.EVENT_WRITE, "connect")
                self.clients.append(s)
                started += 1
            self._pump(deadline)
        print(f"OPENED {n} {time.monotonic() - start:.3f}", flush=True)

    def send(self):
        start = time.monotonic()
        deadline = start + ROUND_TIMEOUT
        n = len(self.clients)
        self.done = 0
        for i in range(0, n, IN_FLIGHT):
            for s in self.clients[i:i + IN_FLIGHT]:
                s.send(CLIENT_DATA)
                self.sel.register(s, selectors.EVENT_READ, "answer")
            while self.done < min(n, i + IN_FLIGHT):
                self._pump(deadline)
        print(f"SENT {n} {time.monotonic() - start:.3f}", flush=True)

    def close(self):
        start = time.monotonic()
        deadline = start + ROUND_TIMEOUT
        n = len(self.clients)
        self.done = 0
        for i in range(0, n, CLOSE_BATCH):
            for s in self.clients[i:i + CLOSE_BATCH]:
                s.shutdown(socket.SHUT_WR)
                self.sel.register(s, selectors.EVENT_READ, "eof")
            while self.done < min(n, i + CLOSE_BATCH):
                self._pump(deadline)
        self.clients = []
        print(f"CLOSED {n} {time.monotonic() - start:.3f}", flush=True)


def main():
    raise_file_limit()
    role, port = sys.argv[1], int(sys.argv[2])
    if role == "server":
        serve(port)
        return
    clients = Clients(port)
    print("READY", flush=True)
    for line in sys.stdin:
        words = line.split()
        if words[:1] == ["OPEN"]:
            clients.open(int(words[1]), int(words[2]))
        elif words[:1] == ["SEND"]:
            clients.send()
        elif words[:1] == ["CLOSE"]:
            clients.close()


if __name__ == "__main__":
    main()
