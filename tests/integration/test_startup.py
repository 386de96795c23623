# SPDX-License-Identifier: GPL-2.0-or-later
"""Start-up of nfqfilter against the real kernel: the thread count read from
NTHREADS, the queue block it takes past busy queues, the announcement lines,
start-up failures and the end of standard input."""
import subprocess

import pytest

from conftest import QUEUE_HOLDER
from udp_helpers import queue_stats


def startup_lines(f):
    """The two [info] [main] lines, once the second one is out."""
    f.err.wait_prefix("[info] [main] Queues: ")
    return [l for l in f.err.snapshot() if l.startswith("[info] [main] ")]


@pytest.mark.parametrize("env, first, last, shown", [
    ({}, 1000, 1000, 1),                            # unset: the default
    ({"NTHREADS": ""}, 1000, 1000, 1),              # empty: no number
    ({"NTHREADS": "0"}, 1000, 1000, 1),             # zero becomes 1
    ({"NTHREADS": "-3"}, 1000, 1000, 1),            # negative becomes 1
    ({"NTHREADS": "abc"}, 1000, 1000, 1),           # no leading digits
    ({"NTHREADS": "-99999999999"}, 1000, 1000, 1),  # below 32 bits: saturates low, then 1
    ({"NTHREADS": "4"}, 1000, 1003, 4),
    ({"NTHREADS": " 3x"}, 1000, 1002, 3),           # leading blank skipped, digits up to 'x'
    ({"NTHREADS": "65537"}, 1000, 1000, 65537),     # the block gets 65537 mod 65536 = 1 queue
], ids=["unset", "empty", "zero", "negative", "abc", "below-int", "four", "blank-3x", "65537"])
def test_thread_count_and_block(netns, start_filter, env, first, last, shown):
    f = start_filter(env=env)
    assert (f.first, f.last) == (first, last)
    assert f.out.snapshot() == [f"QUEUES {first} {last}"]
    assert startup_lines(f) == [
        f"[info] [main] Using {shown} threads",
        f"[info] [main] Queues: {first}:{last} threads assigned: {shown}",
    ]
    # Exactly the announced queues are bound.
    assert sorted(queue_stats(netns)) == list(range(first, last + 1))


@pytest.mark.parametrize("value, shown, reason", [
    ("65536", 65536, "seq_len <= 0"),                           # 16-bit count 0
    ("64537", 64537, "NFQueueSequence: too many queues!"),       # 1000 + 64537 passes 65535
    ("99999999999", 2147483647, "NFQueueSequence: too many queues!"),  # saturates; 65535 queues
])
def test_start_failure(netns, start_filter, value, shown, reason):
    f = start_filter(env={"NTHREADS": value}, wait_queues=False)
    rc = f.wait(30)
    # Not a signal (no abort, no core dump): an orderly status 1.
    assert rc == 1
    _wait_closed(f)
    assert f.out.snapshot() == []
    assert f.err.snapshot() == [f"[info] [main] Using {shown} threads", f"[fatal] [main] {reason}"]
    assert queue_stats(netns) == {}


def _wait_closed(f):
    for reader in (f.out, f.err):
        reader._thread.join(5)
        assert reader.closed


@pytest.fixture
def hold_queues(netns):
    holders = []

    def _hold(*queues):
        proc = netns.popen(QUEUE_HOLDER, *queues, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        assert proc.stdout.readline() == "HOLDING\n"
        holders.append(proc)
        return proc

    yield _hold
    for proc in holders:
        proc.stdin.close()
        proc.wait(5)


@pytest.mark.parametrize("held, nthreads, first, last", [
    (["1002"], "4", 1006, 1009),         # fails at index 2, moves to 1002, fails again, moves by 4
    (["1000"], "2", 1002, 1003),         # fails at its first queue: 1001 is skipped though free
    (["1000-1001"], "1", 1002, 1002),    # one queue at a time
    (["1003"], "4", 1007, 1010),         # advances by length minus index: 1000, 1001, 1003, 1007
])
def test_busy_queues(netns, start_filter, hold_queues, held, nthreads, first, last):
    holder = hold_queues(*held)
    f = start_filter(env={"NTHREADS": nthreads})
    assert (f.first, f.last) == (first, last)
    assert startup_lines(f)[1] == f"[info] [main] Queues: {first}:{last} threads assigned: {nthreads}"
    # Queues bound by failed attempts were released: only the holder's and the block remain.
    held_numbers = set()
    for arg in held:
        lo, _, hi = arg.partition("-")
        held_numbers.update(range(int(lo), int(hi or lo) + 1))
    assert sorted(set(queue_stats(netns)) - held_numbers) == list(range(first, last + 1))
    assert holder.poll() is None


def test_end_of_input_ends_with_status_1(start_filter):
    f = start_filter(env={"NTHREADS": "2"})
    startup_lines(f)
    f.close_stdin()
    assert f.wait(5) == 1
    _wait_closed(f)
    assert f.err.snapshot()[-1] == "[fatal] [updater] cin.eof()"


def test_last_line_without_line_feed_is_not_applied(start_filter):
    f = start_filter()
    startup_lines(f)
    f.proc.stdin.write(b"1C61")
    f.close_stdin()
    assert f.wait(5) == 1
    _wait_closed(f)
    assert [l for l in f.err.snapshot() if "[updater]" in l] == ["[fatal] [updater] cin.eof()"]
