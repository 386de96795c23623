#!/usr/bin/python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""SYN flood for the tests and benchmarks (run inside a namespace, as root).

Sends COUNT SYNs to 127.0.0.1:DPORT from a raw socket with SO_MARK MARK (so
that an OUTPUT rule can queue them), distinct source ports over the given
source addresses (64,000 ports each). A full queue drops packets without
telling the sender, so the sender keeps at most WINDOW packets of queue QUEUE
waiting for a verdict, and reports the packets the queue dropped all the same.
Prints "SENDING", "PROGRESS n" every 10,000 SYNs, then "SENT n LOST dropped".

usage: syn_flood.py MARK QUEUE DPORT COUNT SRC...
"""
import socket, struct, sys, time
mark, queue, dport, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
srcs = sys.argv[5:]
WINDOW, BATCH = 192, 32
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
s.setsockopt(socket.SOL_SOCKET, socket.SO_MARK, mark)
dst = socket.inet_aton("127.0.0.1")

def stats():
    with open("/proc/net/netfilter/nfnetlink_queue") as f:
        for line in f:
            v = line.split()
            if int(v[0]) == queue:
                return int(v[2]), int(v[5]) + int(v[6])
    return 0, 0

def csum(words):
    total = sum(words)
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return ~total & 0xffff

_, lost0 = stats()
print("SENDING", flush=True)
n = 0
per_src = (count + len(srcs) - 1) // len(srcs)
for i in range(per_src):
    sport = 1024 + i % 64000
    seq = (i * 2654435761) & 0xffffffff
    for src in srcs:
        if n == count:
            break
        sa = socket.inet_aton(src)
        tcp = struct.pack("!HHIIBBHHH", sport, dport, seq, 0, 5 << 4, 0x02, 64240, 0, 0)
        c = csum(struct.unpack("!16H", sa + dst + struct.pack("!BBH", 0, 6, 20) + tcp))
        tcp = tcp[:16] + struct.pack("!H", c) + tcp[18:]
        s.sendto(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 40, 0, 0, 64, 6, 0, sa, dst) + tcp,
                 ("127.0.0.1", 0))
        n += 1
        if n % BATCH == 0:
            while stats()[0] > WINDOW - BATCH:
                time.sleep(0.0002)
        if n % 10000 == 0:
            print("PROGRESS", n, flush=True)
time.sleep(0.2)
print("SENT", n, "LOST", stats()[1] - lost0, flush=True)
