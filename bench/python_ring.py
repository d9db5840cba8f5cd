"""The Python side of the Python figures of qzcomm_bench (its group "python",
run by make bench): one measurement per run of this script, with a Python
consumer of the package in python/ and the benchmark's own C++ producer on
the other side, printed on standard output as one line "figure VALUE...".
The benchmark takes the C++ consumer's counterpart right before or after it,
in the same round, with the same producer and the same checks.

    python3 bench/python_ring.py --bench QZCOMM_BENCH [--producer-core N] FIGURE ARGS

    ring-bulk BLOCK WARM COUNT           a RingConsumer taking COUNT blocks from
                                         the bench's lib-producer child: GB/s
    ring-latency BLOCK WARM COUNT NS     the same, one timed block every NS
                                         nanoseconds: p50 and p99 in us
    tcp BYTES                            a TcpServer (single reads) taking BYTES
                                         from the bench's lib-tcp-sender child, a
                                         library client: GB/s

The checks are the C++ consumer's of the same figures: every block's length,
its stamp and the rest of it, compared whole with the producer's source block
(a memcmp: bytearray == view); every TCP delivery compared whole with the
bytes expected at its offset (bytes.startswith, a memcmp too); every timed
block's stamp and its pattern bytes. A wrong, lost or repeated block or byte
ends the run with exit status 1. The producer (or sender) child runs on
--producer-core when given, this process where it was started.
"""

import argparse
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import qzcomm  # noqa: E402

M64 = (1 << 64) - 1
STAMP_SALT = 0xC3A5C3A5C3A5C3A5  # the producer's BlockStamp
STREAM_SALT = 0x9E3779B97F4A7C15  # the pattern's salt (FillStream)
SOURCES = 3  # the producer cycles through this many prepared blocks
TCP_CHUNK = 1 << 20  # the sender's prepared block, sent over and over


def stream(offset_words, words):
    """The pattern's bytes from word `offset_words` on (8-byte words)."""
    return b"".join(((k + STREAM_SALT) & M64).to_bytes(8, "little")
                    for k in range(offset_words, offset_words + words))


class Failed(Exception):
    pass


def start_child(bench, args, core):
    """The bench's child `args`, its control socket at descriptor 3, on
    `core` when given; returns (process, our end of the control socket)."""
    parent, child = socket.socketpair()
    fd = child.fileno()

    def prepare():
        os.dup2(fd, 3)
        if core is not None and core >= 0:
            os.sched_setaffinity(0, {core})

    proc = subprocess.Popen([bench, "--child"] + args, stdout=subprocess.DEVNULL,
                            close_fds=False, preexec_fn=prepare)
    child.close()
    parent.settimeout(60)
    return proc, parent


def expect(control, byte, what):
    try:
        if control.recv(1) != byte:
            raise Failed(what)
    except socket.timeout:
        raise Failed(what + " (time-out)") from None


def finish(proc, control, ok):
    try:
        if ok and proc.wait(60) != 0:
            raise Failed("the producer ended with %d" % proc.returncode)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        control.close()


class Sink:
    """What a handler shares with the main thread: the blocks counted, the
    first wrong one, and the events."""

    def __init__(self, warm, total):
        self.warm, self.total = warm, total
        self.seq = 0
        self.bad_seq = -1
        self.t0 = 0
        self.done_ns = 0
        self.warmed = threading.Event()
        self.done = threading.Event()

    def advance(self, seq):
        self.seq = seq = seq + 1
        if seq == self.warm:
            self.warmed.set()
        if seq == self.total:
            self.done_ns = time.monotonic_ns()
            self.done.set()


def bulk_handler(block, sink):
    # The producer's three source blocks, each stamped in place before it is
    # compared, as the C++ consumer's sources are.
    full = [bytearray(stream(j * block // 8, block // 8)) for j in range(SOURCES)]

    def on_block(b):
        seq = sink.seq
        expected = full[seq % SOURCES]
        expected[:8] = (seq ^ STAMP_SALT).to_bytes(8, "little")
        if expected != b and sink.bad_seq < 0:
            sink.bad_seq = seq
        sink.advance(seq)

    return on_block


def latency_handler(block, sink):
    sink.samples = []
    words = (block - 16) // 8

    def on_block(b):
        now = time.monotonic_ns()
        seq = sink.seq
        if (len(b) != block or int.from_bytes(b[:8], "little") != seq ^ STAMP_SALT
                or stream((seq * block + 16) // 8, words) != b[16:]):
            if sink.bad_seq < 0:
                sink.bad_seq = seq
        else:
            sink.samples.append(now - int.from_bytes(b[8:16], "little"))
        sink.advance(seq)

    return on_block


def run_ring(args, block, warm, count, latency):
    name = "qzpyb%d_%d" % (os.getpid(), int(time.monotonic_ns() % 1_000_000_000))
    if latency and (block < 16 or block % 8):
        raise Failed("a timed block has a multiple of 8 bytes, at least 16")
    sink = Sink(warm, warm + count)
    handler = (latency_handler if latency else bulk_handler)(block, sink)
    with qzcomm.RingConsumer(on_recv=handler) as consumer:
        consumer.start(name, block)
        mode, spacing = ("latency", args.spacing) if latency else ("bulk", 0)
        proc, control = start_child(args.bench, ["lib-producer", name, str(block), str(warm),
                                                 str(count), mode, str(spacing)],
                                    args.producer_core)
        ok = False
        try:
            if warm and not sink.warmed.wait(60):
                raise Failed("the warm-up blocks did not arrive")
            expect(control, b"R", "the producer did not get ready")
            sink.t0 = time.monotonic_ns()
            control.sendall(b"G")
            if not sink.done.wait(120):
                raise Failed("not every block arrived (%d of %d)" % (sink.seq, warm + count))
            ok = True
        finally:
            finish(proc, control, ok)
    if sink.bad_seq >= 0:
        raise Failed("block %d was wrong, lost or repeated" % sink.bad_seq)
    return sink


def quantile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def run_tcp(args, total):
    """A TcpServer taking `total` bytes from the sender child; each delivery
    is compared whole with the bytes at its offset in two copies of the
    sender's block (a single read takes at most 1 MiB)."""
    if total % TCP_CHUNK:
        raise Failed("the sender sends whole MiB")
    twice = stream(0, TCP_CHUNK // 8) * 2
    state = [0, False, 0]  # bytes so far, a wrong delivery seen, time of the last
    done = threading.Event()
    connected = threading.Event()

    def on_recv(data, _client):
        got = state[0]
        n = len(data)
        if n > TCP_CHUNK or not twice.startswith(data, got % TCP_CHUNK):
            state[1] = True
        state[0] = got = got + n
        if got >= total:
            state[2] = time.monotonic_ns()
            done.set()

    with qzcomm.TcpServer(on_recv=on_recv, on_connect=lambda _c: connected.set()) as server:
        port = None
        for _ in range(5):
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                candidate = probe.getsockname()[1]
            try:
                server.start(candidate)
                port = candidate
                break
            except qzcomm.StartError:
                continue
        if port is None:
            raise Failed("the Python TCP server did not start")
        proc, control = start_child(args.bench, ["lib-tcp-sender", str(port), str(total)],
                                    args.producer_core)
        ok = False
        try:
            if not connected.wait(60):
                raise Failed("the Python TCP server saw no connection")
            expect(control, b"R", "the sender did not get ready")
            t0 = time.monotonic_ns()
            control.sendall(b"G")
            if not done.wait(120):
                raise Failed("not every byte reached the Python TCP server")
            ok = True
        finally:
            finish(proc, control, ok)
        server.stop()
    if state[1] or state[0] != total:
        raise Failed("the Python TCP server got wrong bytes")
    return total / (state[2] - t0)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bench", required=True)
    p.add_argument("--producer-core", type=int)
    p.add_argument("figure", choices=["ring-bulk", "ring-latency", "tcp"])
    p.add_argument("values", type=int, nargs="+")
    args = p.parse_args()
    qzcomm.set_log(False)
    v = args.values
    need = {"ring-bulk": 3, "ring-latency": 4, "tcp": 1}[args.figure]
    if len(v) != need:
        p.error("%s takes %d numbers" % (args.figure, need))
    try:
        if args.figure == "ring-bulk":
            block, warm, count = v
            s = run_ring(args, block, warm, count, False)
            print("figure %.6g" % (count * block / (s.done_ns - s.t0)))  # bytes/ns = GB/s
        elif args.figure == "ring-latency":
            block, warm, count, args.spacing = v
            s = run_ring(args, block, warm, count, True)
            timed = s.samples[warm:]
            print("figure %.6g %.6g" % (quantile(timed, 0.50) / 1e3, quantile(timed, 0.99) / 1e3))
        else:
            print("figure %.6g" % run_tcp(args, v[0]))
    except Failed as e:
        print("python_ring.py: FAILED: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
