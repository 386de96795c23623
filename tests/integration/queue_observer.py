#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A stand-in for nfqfilter under `nfqctl run --filter`, to see where nfqctl's
chains send each packet. It binds the NTHREADS queues from 1000 on, announces
them (QUEUES, and SEGMENT QUEUES at the end of the block as nfqctl asks),
answers every rule set, accepts every packet and writes one line per packet
to OBSERVE_LOG:

    <queue> <4|6> <tcp|udp|proto number> <src> <sport> <dst> <dport> <fragment 0|1> <IP length>

Ports are 0 for a non-first fragment. It ends when its standard input closes."""
import os
import select
import socket
import struct
import sys

NETLINK_NETFILTER, SOL_NETLINK, NETLINK_NO_ENOBUFS = 12, 270, 5
QUEUE_SUBSYS = 3 << 8
MSG_PACKET, MSG_VERDICT, MSG_CONFIG = 0, 1, 2
NLM_F_REQUEST, NLM_F_ACK, NLMSG_ERROR = 1, 4, 2
CFG_CMD, CFG_PARAMS, CMD_BIND, COPY_PACKET = 1, 2, 1, 2
PACKET_HDR, PAYLOAD, VERDICT_HDR, NF_ACCEPT = 1, 10, 2, 1
FIRST_QUEUE = 1000


def attr(kind, payload):
    pad = b"\0" * (-len(payload) % 4)
    return struct.pack("=HH", 4 + len(payload), kind) + payload + pad


def message(kind, queue, attrs, flags=NLM_F_REQUEST):
    body = struct.pack("!BBH", socket.AF_UNSPEC, 0, queue) + b"".join(attrs)
    return struct.pack("=IHHII", 16 + len(body), QUEUE_SUBSYS | kind, flags, 0, 0) + body


def attributes(data):
    out, at = {}, 0
    while at + 4 <= len(data):
        length, kind = struct.unpack_from("=HH", data, at)
        out[kind & 0x7FFF] = data[at + 4:at + length]
        at += (length + 3) & ~3
    return out


def describe(ip):
    """Version, protocol, addresses, ports, fragment and length of an IP packet."""
    if ip[0] >> 4 == 4:
        proto, frag = ip[9], struct.unpack_from("!H", ip, 6)[0]
        src, dst = socket.inet_ntop(socket.AF_INET, ip[12:16]), socket.inet_ntop(socket.AF_INET, ip[16:20])
        fragment, first = frag & 0x3FFF != 0, frag & 0x1FFF == 0
        l4, version, length = ip[(ip[0] & 15) * 4:], 4, struct.unpack_from("!H", ip, 2)[0]
    else:
        src, dst = socket.inet_ntop(socket.AF_INET6, ip[8:24]), socket.inet_ntop(socket.AF_INET6, ip[24:40])
        proto, at, fragment, first = ip[6], 40, False, True
        while proto in (0, 43, 44, 60):
            if proto == 44:
                fragment, first = True, struct.unpack_from("!H", ip, at + 2)[0] & 0xFFF8 == 0
                proto, at = ip[at], at + 8
            else:
                proto, at = ip[at], at + 8 + ip[at + 1] * 8
        l4, version, length = ip[at:], 6, len(ip)
    sport = dport = 0
    if proto in (6, 17) and first and len(l4) >= 4:
        sport, dport = struct.unpack_from("!HH", l4, 0)
    name = {6: "tcp", 17: "udp"}.get(proto, str(proto))
    return f"{version} {name} {src} {sport} {dst} {dport} {int(fragment)} {length}"


def main():
    count = int(os.environ.get("NTHREADS", "1"))
    segments = int(os.environ.get("SEGMENT_QUEUES", "0")) if os.environ.get("QUEUE_GSO") == "1" else 0
    last = FIRST_QUEUE + count - 1
    log = open(os.environ["OBSERVE_LOG"], "a", buffering=1)
    nl = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
    nl.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE
    nl.setsockopt(SOL_NETLINK, NETLINK_NO_ENOBUFS, 1)
    nl.bind((0, 0))
    for q in range(FIRST_QUEUE, last + 1):
        nl.send(message(MSG_CONFIG, q, [attr(CFG_CMD, struct.pack("!BBH", CMD_BIND, 0, 0)),
                                        attr(CFG_PARAMS, struct.pack("!IB", 0xFFFF, COPY_PACKET))],
                        NLM_F_REQUEST | NLM_F_ACK))
        reply = nl.recv(65536)
        error = struct.unpack_from("=i", reply, 16)[0]
        if error != 0:
            sys.exit(f"queue {q}: bind failed ({error})")
    print(f"QUEUES {FIRST_QUEUE} {last}", flush=True)
    if segments:
        print(f"SEGMENT QUEUES {last - segments + 1} {last}", flush=True)
    while True:
        ready, _, _ = select.select([nl, sys.stdin], [], [])
        if sys.stdin in ready:
            if not sys.stdin.readline():
                return
            print("[info] [updater] Config update done", file=sys.stderr, flush=True)
        if nl not in ready:
            continue
        data, at = nl.recv(1 << 20), 0
        while at + 16 <= len(data):
            length, kind = struct.unpack_from("=IH", data, at)
            if kind == QUEUE_SUBSYS | MSG_PACKET:
                queue = struct.unpack_from("!H", data, at + 18)[0]
                a = attributes(data[at + 20:at + length])
                packet_id = struct.unpack_from("!I", a[PACKET_HDR], 0)[0]
                log.write(f"{queue} {describe(a[PAYLOAD])}\n")
                nl.send(message(MSG_VERDICT, queue, [attr(VERDICT_HDR, struct.pack("!II", NF_ACCEPT, packet_id))]))
            at += (length + 3) & ~3


if __name__ == "__main__":
    main()
