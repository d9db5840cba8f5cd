"""Shared helpers of the package's tests. The C++ peers come from the build:
QZ_TOOL (the qzcomm tool) and QZ_ECHO_SERVER, QZ_SHM_PRODUCER, QZ_SHM_CONSUMER
(the example hosts); QZCOMM_LIBRARY names the C library under test."""

import os
import socket
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

# Generous bounds for a loaded machine: a hang fails the test, slowness not.
DEADLINE = 60.0


def peer(name):
    path = os.environ.get(name)
    if not path or not os.path.exists(path):
        pytest.fail("%s does not name a built program (%r)" % (name, path))
    return path


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


_counter = [0]

# Every ring of this run, its own processes' too, is named from this.
RING_PREFIX = "qzpy%d_" % os.getpid()


def ring_name(what):
    _counter[0] += 1
    return "%s%s%d" % (RING_PREFIX, what, _counter[0])


SHM = "/dev/shm"


def rings_in_shm():
    """The objects of this run's rings in /dev/shm (a ring and its wake word)."""
    if not os.path.isdir(SHM):
        return set()
    return {n for n in os.listdir(SHM) if n.startswith("QZ" + RING_PREFIX)}


@pytest.fixture(autouse=True)
def nothing_left_in_shm():
    """Each test gives back every ring it made: once it has ended (and the
    library's threads have let go), /dev/shm holds no object of it."""
    before = rings_in_shm()
    yield
    end = time.monotonic() + DEADLINE
    while True:
        left = rings_in_shm() - before
        if not left:
            return
        if time.monotonic() > end:
            pytest.fail("left in /dev/shm: %s" % ", ".join(sorted(left)))
        time.sleep(0.01)


def ring_full(name, blocks=64):
    """Whether ring `name` holds blocks - 1 blocks that nobody took (its
    first two words are its read and write indices)."""
    import struct
    with open(os.path.join(SHM, "QZ" + name), "rb") as ring:
        read, write = struct.unpack("<II", ring.read(8))
    return (write + 1) % blocks == read


def wait_until(predicate, deadline=DEADLINE, what="the condition"):
    end = time.monotonic() + deadline
    while not predicate():
        if time.monotonic() > end:
            pytest.fail("timed out waiting for %s" % what)
        time.sleep(0.001)


class Collector:
    """What handlers saw, behind a lock, with a bounded wait."""

    def __init__(self):
        self.cond = threading.Condition()
        self.items = []
        self.threads = set()

    def add(self, item):
        with self.cond:
            self.items.append(item)
            self.threads.add(threading.get_ident())
            self.cond.notify_all()

    def wait_for(self, predicate, deadline=DEADLINE):
        end = time.monotonic() + deadline
        with self.cond:
            while not predicate(self.items):
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True


def wait_line(proc, prefix, deadline=DEADLINE):
    """Reads proc's stdout lines until one starts with prefix (bounded by a
    timer that kills the process)."""
    timer = threading.Timer(deadline, proc.kill)
    timer.start()
    try:
        for raw in proc.stdout:
            line = raw.decode(errors="replace")
            if line.startswith(prefix):
                return line
        return None
    finally:
        timer.cancel()


def finish(proc, deadline=DEADLINE):
    try:
        out, err = proc.communicate(timeout=deadline)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail("peer %s did not end in time" % proc.args)
    return proc.returncode, out, err
