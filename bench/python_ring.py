"""The Python consumer's cost: ring throughput at 64 KiB blocks and sporadic
hand-over latency of 64-byte blocks, for a qzcomm.RingConsumer in Python, and
TCP bulk into a qzcomm.TcpServer in Python, set beside the same figures of the
C++ consumer (qzcomm_bench's shm.bulk65536.lib, shm.lat.lib and
tcp.c2s.single). The producer is the benchmark's own C++ producer child in
both cases, so only the consumer differs.

    python3 bench/python_ring.py --bench BUILD/bench/qzcomm_bench
        [--cpp-json BUILD/bench/results.json] [--json OUT] [--rounds N] [--smoke]

The C++ figures come from --cpp-json when it holds them (make bench writes it
just before), else from a run of qzcomm_bench --only shm-bulk,shm-latency.
Every block's sequence stamp is checked, and the whole content of every 64th
bulk block; a wrong, lost or repeated block fails the run.
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import qzcomm  # noqa: E402

M64 = (1 << 64) - 1
STAMP_SALT = 0xC3A5C3A5C3A5C3A5  # the producer's BlockStamp
STREAM_SALT = 0x9E3779B97F4A7C15  # the producer's byte stream
SOURCES = 3  # the producer cycles through this many prepared blocks
RING_BLOCKS = 64
LATENCY_BLOCK = 64
LATENCY_SPACING_NS = 50_000


def stream(offset_words, words):
    return b"".join(((k + STREAM_SALT) & M64).to_bytes(8, "little")
                    for k in range(offset_words, offset_words + words))


class Failed(Exception):
    pass


def run_ring(bench, block, warm, count, mode, handler_factory):
    """One run: a Python consumer on a fresh ring, the C++ producer child fed
    its go signal once its warm-up blocks are in. Returns the handler state."""
    name = "qzpyb%d_%d" % (os.getpid(), int(time.monotonic_ns() % 1_000_000_000))
    state = handler_factory(block, warm + count)
    parent, child = socket.socketpair()
    with qzcomm.RingConsumer(on_recv=state.on_block) as consumer:
        consumer.start(name, block)
        spacing = LATENCY_SPACING_NS if mode == "latency" else 0
        args = [bench, "--child", "lib-producer", name, str(block), str(warm), str(count), mode,
                str(spacing)]
        # The child speaks its control bytes on descriptor 3.
        fd = child.fileno()
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, close_fds=False,
                                preexec_fn=lambda: os.dup2(fd, 3))
        child.close()
        try:
            parent.settimeout(60)
            if parent.recv(1) != b"R":
                raise Failed("the producer did not get ready")
            if warm and not state.warmed.wait(60):
                raise Failed("the warm-up blocks did not arrive")
            state.t0 = time.monotonic_ns()
            parent.sendall(b"G")
            if not state.done.wait(120):
                raise Failed("not every block arrived (%d of %d)" % (state.seq, warm + count))
            if proc.wait(60) != 0:
                raise Failed("the producer ended with %d" % proc.returncode)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            parent.close()
    if state.bad:
        raise Failed("block %d was wrong, lost or repeated" % state.bad_seq)
    return state


class Sink:
    def __init__(self, block, total, warm):
        self.block, self.total, self.warm_total = block, total, warm
        self.seq = 0
        self.bad = False
        self.bad_seq = -1
        self.t0 = 0
        self.done_ns = 0
        self.warmed = threading.Event()
        self.done = threading.Event()

    def _advance(self):
        self.seq += 1
        if self.seq == self.warm_total:
            self.warmed.set()
        if self.seq == self.total:
            self.done_ns = time.monotonic_ns()
            self.done.set()

    def _stamp_ok(self, b):
        if len(b) != self.block or int.from_bytes(b[:8], "little") != self.seq ^ STAMP_SALT:
            if not self.bad:
                self.bad, self.bad_seq = True, self.seq
            return False
        return True


def bulk_sink(warm):
    expected = {}

    def make(block, total):
        for j in range(SOURCES):
            expected[j] = memoryview(stream(j * block // 8, block // 8))[8:]
        s = Sink(block, total, warm)

        def on_block(b):
            if s._stamp_ok(b) and s.seq % 64 == 0 and b[8:] != expected[s.seq % SOURCES]:
                s.bad, s.bad_seq = True, s.seq
            s._advance()

        s.on_block = on_block
        return s

    return make


def latency_sink(warm):
    def make(block, total):
        s = Sink(block, total, warm)
        s.samples = []

        def on_block(b):
            now = time.monotonic_ns()
            if s._stamp_ok(b):
                s.samples.append(now - int.from_bytes(b[8:16], "little"))
            s._advance()

        s.on_block = on_block
        return s

    return make


def quantile(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def tcp_bulk(total):
    """Python's share of TCP bulk: a qzcomm.TcpServer whose Python on_recv
    takes every delivery (single reads, as the C++ figure tcp.c2s.single),
    fed from a plain blocking socket that sends one prepared 1 MiB block over
    and over. Every 16th delivery is compared whole with the bytes expected
    at its offset; the count must come out exact. Returns GB/s."""
    chunk = 1 << 20
    block = stream(0, chunk // 8)
    twice = block + block
    state = {"got": 0, "n": 0, "bad": False, "done_ns": 0}
    done = threading.Event()
    connected = threading.Event()

    def on_recv(data, _client):
        n = len(data)
        at = state["got"] % chunk
        if state["n"] % 16 == 0 and memoryview(data) != memoryview(twice)[at:at + n]:
            state["bad"] = True
        state["n"] += 1
        state["got"] += n
        if state["got"] >= total:
            state["done_ns"] = time.monotonic_ns()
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
        with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 2 * chunk)
            if not connected.wait(60):
                raise Failed("the Python TCP server saw no connection")
            t0 = time.monotonic_ns()
            for _ in range(total // chunk):
                s.sendall(block)
            if not done.wait(120):
                raise Failed("not every byte reached the Python TCP server")
        server.stop()
    if state["bad"] or state["got"] != total:
        raise Failed("the Python TCP server got wrong bytes")
    return total / (state["done_ns"] - t0)


def cpp_figures(args):
    keys = ["shm.bulk65536.lib", "shm.lat.lib.p50", "shm.lat.lib.p99", "tcp.c2s.single"]

    def pick(path):
        try:
            with open(path) as f:
                q = json.load(f)["quantities"]
            return {k: q[k]["median"] for k in keys if q.get(k, {}).get("median") is not None}
        except (OSError, ValueError, KeyError):
            return {}

    got = pick(args.cpp_json) if args.cpp_json else {}
    if len(got) == len(keys):
        return got, "from " + args.cpp_json
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "cpp.json")
        cmd = [args.bench, "--only", "shm-bulk,shm-latency,tcp-bulk", "--json", out]
        cmd += ["--smoke"] if args.smoke else ["--rounds", str(args.rounds)]
        subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True, timeout=1800)
        return pick(out), "measured now"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--bench", required=True)
    p.add_argument("--cpp-json")
    p.add_argument("--json")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--smoke", action="store_true")
    args = p.parse_args()
    rounds = 1 if args.smoke else args.rounds
    block = 64 * 1024
    bulk_blocks = 256 if args.smoke else 8192  # 16 MiB or 512 MiB per round
    lat_blocks = 100 if args.smoke else 4000

    tcp_bytes = (8 if args.smoke else 1024) << 20  # as the C++ figure moves
    bulk, p50, p99, tcp = [], [], [], []
    try:
        for _ in range(rounds):
            s = run_ring(args.bench, block, RING_BLOCKS, bulk_blocks, "bulk",
                         bulk_sink(RING_BLOCKS))
            bulk.append(bulk_blocks * block / (s.done_ns - s.t0))  # bytes per ns = GB/s
            s = run_ring(args.bench, LATENCY_BLOCK, RING_BLOCKS, lat_blocks, "latency",
                         latency_sink(RING_BLOCKS))
            timed = s.samples[RING_BLOCKS:]
            p50.append(quantile(timed, 0.50) / 1000.0)
            p99.append(quantile(timed, 0.99) / 1000.0)
            tcp.append(tcp_bulk(tcp_bytes))
    except Failed as e:
        print("python ring bench FAILED: %s" % e)
        return 1
    py = {
        "shm.bulk65536.python": statistics.median(bulk),
        "shm.lat.python.p50": statistics.median(p50),
        "shm.lat.python.p99": statistics.median(p99),
        "tcp.c2s.python": statistics.median(tcp),
    }
    cpp, source = cpp_figures(args)
    rows = [
        ("ring bulk, 64 KiB blocks", "GB/s", "shm.bulk65536.lib", "shm.bulk65536.python"),
        ("sporadic hand-over, 64 B, p50", "us", "shm.lat.lib.p50", "shm.lat.python.p50"),
        ("sporadic hand-over, 64 B, p99", "us", "shm.lat.lib.p99", "shm.lat.python.p99"),
        ("TCP bulk to a server, single reads", "GB/s", "tcp.c2s.single", "tcp.c2s.python"),
    ]
    print("\nPython consumer (qzcomm.RingConsumer, qzcomm.TcpServer) beside the C++ one; same"
          " C++ producer\n(for TCP a plain socket sender on the Python side, the library's"
          " client on the C++ side),"
          "\nmedian of %d round(s); C++ figures %s." % (rounds, source))
    print("%-32s %6s %14s %16s %8s" % ("figure", "unit", "C++ consumer", "Python consumer",
                                        "Py/C++"))
    for label, unit, ck, pk in rows:
        c, v = cpp.get(ck), py[pk]
        ratio = ("%.2f" % (v / c)) if c else "-"
        print("%-32s %6s %14s %16.3f %8s" % (label, unit, "%.3f" % c if c else "-", v, ratio))
    print("(The package hands each block to Python as a view of a copy of it, so nothing"
          "\nkept reads the ring; the handler reads the stamp through that view and compares"
          "\nthe whole of every 64th bulk block. bytes(block) would be one copy more.)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"python": py, "cpp": cpp, "cpp_source": source, "rounds": rounds}, f,
                      indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
