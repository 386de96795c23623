# SPDX-License-Identifier: GPL-2.0-or-later
"""Network paths and real HTTP peers for the end-to-end transfer tests.

A topology is a set of network namespaces with a client, a server and the
namespace whose netfilter queues the traffic of one TCP port goes through:

- loopback: one namespace, client and server on 127.0.0.1, lo as it comes
  (MTU 65536, TSO/GSO on); both directions queued on INPUT.
- router: client, router and server namespaces joined by two veth pairs
  (198.18.1.0/24 on the client side, 198.18.2.0/24 on the server side),
  forwarding on in the router; both directions queued on the router's FORWARD
  chain. With gro=True, GRO is switched on for the router's veths as well.
- server-host: client and server namespaces joined by one veth pair; on the
  server the client's packets are queued on INPUT and its own on OUTPUT.

Every namespace is removed by close(), also when set-up fails half way.
The peers are curl in the client namespace and /usr/bin/python3 servers in
the server namespace: http.server for downloads, UPLOAD_SERVER for uploads.
"""
import os
import subprocess

import pytest

from conftest import LineReader, Netns

PYTHON = "/usr/bin/python3"
CURL = "/usr/bin/curl"
ETHTOOL = "/usr/sbin/ethtool"
# Generous: the machine is shared and a 30 MB transfer through a queue may crawl.
TRANSFER_TIMEOUT = 90


class Topology:
    """client, server and queue_ns are Netns objects (possibly the same one)."""

    def __init__(self, kind):
        self.kind = kind
        self.v6 = False
        self._namespaces = []
        self.client = self.server = self.queue_ns = None
        self.server_addr = None
        self.url_host = None  # the server as the client's URLs name it, when not server_addr

    def _netns(self):
        ns = Netns()
        self._namespaces.append(ns)
        return ns

    def queue(self, port, queue_num):
        """Sends both directions of TCP `port` through queue `queue_num`."""
        target = ["-j", "NFQUEUE", "--queue-num", str(queue_num)]
        for chain, match in self._queue_points():
            self.queue_ns.iptables("-A", chain, "-p", "tcp", match, str(port), *target, v6=self.v6)

    def close(self):
        for ns in self._namespaces:
            ns.close()
        self._namespaces.clear()


class Loopback(Topology):
    def __init__(self):
        super().__init__("loopback")
        try:
            self.client = self.server = self.queue_ns = self._netns()
            self.server_addr = "127.0.0.1"
        except BaseException:
            self.close()
            raise

    def _queue_points(self):
        return [("INPUT", "--dport"), ("INPUT", "--sport")]


def _veth(a, a_dev, a_addr, b, b_dev, b_addr):
    """A veth pair from namespace a to namespace b, both ends up and addressed."""
    a.ip("link", "add", a_dev, "type", "veth", "peer", "name", b_dev, "netns", b.name)
    for ns, dev, addr in ((a, a_dev, a_addr), (b, b_dev, b_addr)):
        ns.ip("addr", "add", addr, "dev", dev)
        ns.ip("link", "set", dev, "up")


class Router(Topology):
    CLIENT, SERVER = "198.18.1.2", "198.18.2.2"

    def __init__(self, gro=False):
        super().__init__("router-gro" if gro else "router")
        try:
            self.client, self.queue_ns, self.server = self._netns(), self._netns(), self._netns()
            router = self.queue_ns
            _veth(self.client, "veth-c", self.CLIENT + "/24", router, "veth-rc", "198.18.1.1/24")
            _veth(router, "veth-rs", "198.18.2.1/24", self.server, "veth-s", self.SERVER + "/24")
            self.client.ip("route", "add", "default", "via", "198.18.1.1")
            self.server.ip("route", "add", "default", "via", "198.18.2.1")
            router.sysctl("net.ipv4.ip_forward", 1)
            if gro:
                for dev in ("veth-rc", "veth-rs"):
                    router.exec(ETHTOOL, "-K", dev, "gro", "on")
            self.server_addr = self.SERVER
        except BaseException:
            self.close()
            raise

    def _queue_points(self):
        return [("FORWARD", "--dport"), ("FORWARD", "--sport")]


class TwoRouters(Topology):
    """client - router (queued) - second router - server, in IPv4 and IPv6: a
    packet the filter passes may still die behind it (its TTL or hop limit
    runs out at the second router)."""
    CLIENT, SERVER = "198.18.1.2", "198.18.3.2"
    CLIENT6, SERVER6 = "2001:db8:1::2", "2001:db8:3::2"

    def __init__(self):
        super().__init__("two-routers")
        try:
            self.client, self.queue_ns = self._netns(), self._netns()
            self.second, self.server = self._netns(), self._netns()
            # (near namespace, its device, far namespace, its device, net): the
            # near end gets .1 / ::1 of the net, the far end .2 / ::2.
            links = [(self.queue_ns, "veth-rc", self.client, "veth-c", 1),
                     (self.queue_ns, "veth-rs", self.second, "veth-sr", 2),
                     (self.second, "veth-ss", self.server, "veth-s", 3)]
            for a, a_dev, b, b_dev, net in links:
                _veth(a, a_dev, f"198.18.{net}.1/24", b, b_dev, f"198.18.{net}.2/24")
                a.ip("-6", "addr", "add", f"2001:db8:{net}::1/64", "dev", a_dev, "nodad")
                b.ip("-6", "addr", "add", f"2001:db8:{net}::2/64", "dev", b_dev, "nodad")
            for ns, v4, v6 in ((self.client, "198.18.1.1", "2001:db8:1::1"),
                               (self.server, "198.18.3.1", "2001:db8:3::1")):
                ns.ip("route", "add", "default", "via", v4)
                ns.ip("-6", "route", "add", "default", "via", v6)
            self.queue_ns.ip("route", "add", "198.18.3.0/24", "via", "198.18.2.2")
            self.queue_ns.ip("-6", "route", "add", "2001:db8:3::/64", "via", "2001:db8:2::2")
            self.second.ip("route", "add", "198.18.1.0/24", "via", "198.18.2.1")
            self.second.ip("-6", "route", "add", "2001:db8:1::/64", "via", "2001:db8:2::1")
            for router in (self.queue_ns, self.second):
                router.sysctl("net.ipv4.ip_forward", 1)
                router.sysctl("net.ipv6.conf.all.forwarding", 1)
            self.server_addr = self.SERVER
        except BaseException:
            self.close()
            raise

    def _queue_points(self):
        return [("FORWARD", "--dport"), ("FORWARD", "--sport")]

    def queue(self, port, queue_num):
        super().queue(port, queue_num)
        target = ["-j", "NFQUEUE", "--queue-num", str(queue_num)]
        for chain, match in self._queue_points():
            self.queue_ns.iptables("-A", chain, "-p", "tcp", match, str(port), *target, v6=True)


def _veth6(a, a_dev, a_addr, b, b_dev, b_addr):
    """The same with IPv6 addresses, usable at once (no duplicate detection)."""
    a.ip("link", "add", a_dev, "type", "veth", "peer", "name", b_dev, "netns", b.name)
    for ns, dev, addr in ((a, a_dev, a_addr), (b, b_dev, b_addr)):
        ns.ip("-6", "addr", "add", addr, "dev", dev, "nodad")
        ns.ip("link", "set", dev, "up")


class Router6(Topology):
    """The router over IPv6 (2001:db8:1::/64 and 2001:db8:2::/64), veths as they come."""
    CLIENT, SERVER = "2001:db8:1::2", "2001:db8:2::2"

    def __init__(self):
        super().__init__("router6")
        self.v6 = True
        try:
            self.client, self.queue_ns, self.server = self._netns(), self._netns(), self._netns()
            router = self.queue_ns
            _veth6(self.client, "veth-c", self.CLIENT + "/64", router, "veth-rc", "2001:db8:1::1/64")
            _veth6(router, "veth-rs", "2001:db8:2::1/64", self.server, "veth-s", self.SERVER + "/64")
            self.client.ip("-6", "route", "add", "default", "via", "2001:db8:1::1")
            self.server.ip("-6", "route", "add", "default", "via", "2001:db8:2::1")
            router.sysctl("net.ipv6.conf.all.forwarding", 1)
            self.server_addr = self.SERVER
        except BaseException:
            self.close()
            raise

    def _queue_points(self):
        return [("FORWARD", "--dport"), ("FORWARD", "--sport")]


class ServerHost6(Topology):
    """The server's own host over IPv6 (2001:db8:1::/64)."""
    CLIENT, SERVER = "2001:db8:1::2", "2001:db8:1::1"

    def __init__(self, kind="server-host6"):
        super().__init__(kind)
        self.v6 = True
        try:
            self.client, self.server = self._netns(), self._netns()
            self.queue_ns = self.server
            _veth6(self.client, "veth-c", self.CLIENT + "/64", self.server, "veth-s", self.SERVER + "/64")
            self.server_addr = self.SERVER
        except BaseException:
            self.close()
            raise

    def _queue_points(self):
        return [("INPUT", "--dport"), ("OUTPUT", "--sport")]


class ServerHost6LinkLocal(ServerHost6):
    """The same over IPv6 link-local addresses (fe80::2 the client, fe80::1
    the server): packets the filter sends itself need the interface they
    leave by."""
    CLIENT, SERVER = "fe80::2", "fe80::1"

    def __init__(self):
        super().__init__("server-host6-ll")
        self.server_addr = self.SERVER + "%veth-s"  # where the server listens
        self.url_host = f"[{self.SERVER}%25veth-c]"  # how the client names it


class ServerHost(Topology):
    CLIENT, SERVER = "198.18.1.2", "198.18.1.1"

    def __init__(self):
        super().__init__("server-host")
        try:
            self.client, self.server = self._netns(), self._netns()
            self.queue_ns = self.server
            _veth(self.client, "veth-c", self.CLIENT + "/24", self.server, "veth-s", self.SERVER + "/24")
            self.server_addr = self.SERVER
        except BaseException:
            self.close()
            raise

    def _queue_points(self):
        return [("INPUT", "--dport"), ("OUTPUT", "--sport")]


TOPOLOGIES = {
    "loopback": Loopback,
    "router": Router,
    "router-gro": lambda: Router(gro=True),
    "server-host": ServerHost,
}
# Not a path for the transfer tests: it is for packets that die behind the filter.



# ---------------------------------------------------------------------------
# Servers (inside the server namespace) and curl (inside the client's).

# argv: addr port directory. Stores the body of each PUT or POST to
# <directory>/<last path element> and prints "STORED <name> <bytes> <complete|short>".
# A body that ends early (EOF or time-out) is stored as far as it came and the
# connection is closed without a response.
UPLOAD_SERVER = r"""
import http.server, os, socket, sys

addr, port, directory = sys.argv[1], int(sys.argv[2]), sys.argv[3]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"   # answers "Expect: 100-continue" at once
    timeout = 60

    def do_PUT(self):
        want = int(self.headers["Content-Length"])
        name = os.path.basename(self.path)
        body = bytearray()
        try:
            while len(body) < want:
                chunk = self.rfile.read1(min(1 << 20, want - len(body)))
                if not chunk:
                    break
                body += chunk
        except OSError:
            pass
        with open(os.path.join(directory, name), "wb") as f:
            f.write(body)
        complete = len(body) == want
        print("STORED", name, len(body), "complete" if complete else "short", flush=True)
        if not complete:
            self.close_connection = True
            return
        self.send_response(201)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_POST = do_PUT

    def log_message(self, *args):
        pass

family, _, _, _, where = socket.getaddrinfo(addr, port, type=socket.SOCK_STREAM)[0]
http.server.ThreadingHTTPServer.address_family = family  # a link-local address keeps its scope
server = http.server.ThreadingHTTPServer(where, Handler)
print("READY", flush=True)
server.serve_forever()
"""


class Server:
    """A server process in a namespace; waits until it listens."""

    def __init__(self, ns, argv, ready):
        self.proc = ns.popen(*argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.out = LineReader(self.proc.stdout)
        self.err = LineReader(self.proc.stderr)
        try:
            self.out.wait_prefix(ready, timeout=30)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def download_server(ns, addr, port, directory):
    return Server(ns, [PYTHON, "-u", "-m", "http.server", str(port), "--bind", addr,
                       "--directory", str(directory)], "Serving HTTP on ")


def upload_server(ns, addr, port, directory):
    return Server(ns, [PYTHON, "-u", "-c", UPLOAD_SERVER, addr, str(port), str(directory)], "READY")


def _curl(ns, *args):
    try:
        return ns.exec(CURL, "-sS", "--noproxy", "*", "--max-time", str(TRANSFER_TIMEOUT), *args,
                       check=False, timeout=TRANSFER_TIMEOUT + 30)
    except subprocess.TimeoutExpired as e:
        raise AssertionError(f"curl {args!r} did not end") from e


def curl_get(ns, url, out):
    """Downloads url to file out; returns the CompletedProcess (returncode 0: whole)."""
    return _curl(ns, "-o", str(out), url)


def curl_put(ns, url, path):
    return _curl(ns, "-T", str(path), url)


def fixture_of(make):
    """A pytest fixture (name it `topo`) that builds a topology with `make()`
    for each test and closes it afterwards, also when the test fails."""
    @pytest.fixture
    def topo():
        t = make()
        try:
            yield t
        finally:
            t.close()
    return topo
