"""The package's own promises: bytes-like sends, the ring block view, handler
exceptions, close from inside a handler, the library search."""

import array
import os
import subprocess
import sys
import threading

import pytest

from conftest import Collector, finish, free_port, peer, ring_name, wait_until

import qzcomm

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


@pytest.fixture
def ring():
    """A consumer collecting copies of its blocks, and a producer on the same
    ring of 64-byte blocks."""
    blocks = Collector()
    name = ring_name("pkg")
    consumer = qzcomm.RingConsumer(on_recv=lambda b: blocks.add(bytes(b)))
    producer = qzcomm.RingProducer()
    consumer.start(name, 64)
    producer.start(name, 64)
    yield producer, blocks
    producer.close()
    consumer.close()


def test_send_takes_every_bytes_like_object(ring):
    producer, blocks = ring
    items = [b"bytes", bytearray(b"bytearray"), memoryview(b"a view of bytes"),
             memoryview(bytearray(b"xxsliced viewxx"))[2:-2], array.array("H", [1, 2, 0xFFFF])]
    for item in items:
        assert producer.send(item) == memoryview(item).nbytes
    assert producer.send(b"") == 0
    assert blocks.wait_for(lambda got: len(got) >= len(items))
    assert blocks.items == [bytes(memoryview(i)) for i in items]
    with pytest.raises(TypeError):
        producer.send("text is not bytes")


def test_a_ring_block_is_a_read_only_view_valid_during_the_call_only():
    name = ring_name("view")
    seen = Collector()
    kept = []

    def on_block(block):
        assert isinstance(block, memoryview) and block.readonly and block.format == "B"
        with pytest.raises(TypeError):
            block[0] = 0
        kept.append(block)
        seen.add(bytes(block))

    with qzcomm.RingConsumer(on_recv=on_block) as consumer, qzcomm.RingProducer() as producer:
        consumer.start(name, 128)
        producer.start(name, 128)
        producer.send(bytes(range(100)))
        assert seen.wait_for(lambda got: len(got) == 1)
    assert seen.items == [bytes(range(100))]
    with pytest.raises(ValueError):  # released when the call returned
        bytes(kept[0])


def test_a_consumer_started_again_on_other_block_sizes_delivers_every_block_whole():
    # A ring started again is mapped anew, often at the addresses of the
    # last one, with its blocks longer or shorter than before: each delivery
    # is copied from its own address at its own length.
    seen = Collector()
    with qzcomm.RingConsumer(on_recv=lambda b: seen.add(bytes(b))) as consumer:
        sent = []
        for size in (64, 8192, 100, 65536, 8192):
            name = ring_name("sizes")
            consumer.start(name, size)
            with qzcomm.RingProducer() as producer:
                producer.start(name, size)
                for i, n in enumerate((size, 1, size // 2 + 1, size)):
                    data = bytes([(size + i + k) % 251 for k in range(n)])
                    producer.send(data)
                    sent.append(data)
                assert seen.wait_for(lambda got: len(got) == len(sent))
            consumer.stop()
    assert seen.items == sent


def test_an_exception_in_a_handler_is_reported_and_the_link_goes_on(ring, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    name = ring_name("raise")
    blocks = Collector()

    def on_block(block):
        blocks.add(bytes(block))
        if bytes(block) == b"bad":
            raise RuntimeError("a handler fault")

    with qzcomm.RingConsumer(on_recv=on_block) as consumer, qzcomm.RingProducer() as producer:
        consumer.start(name, 64)
        producer.start(name, 64)
        for b in (b"one", b"bad", b"three"):
            producer.send(b)
        assert blocks.wait_for(lambda got: len(got) == 3)
    assert blocks.items == [b"one", b"bad", b"three"]
    assert len(reports) == 1
    assert isinstance(reports[0].exc_value, RuntimeError)


def test_a_copy_that_raises_is_reported_and_leaves_no_handler_counted(monkeypatch):
    # The copy of a delivery can raise (MemoryError for a large block). It
    # left the reader counted as inside a handler for good: every later
    # handler on that thread was taken for a nested one, and every exit
    # waited its whole bound for a handler that was not running.
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    real, failed = qzcomm._native.copy_memory, []

    def fails_once(to, source, length):
        if not failed:
            failed.append(source)
            raise MemoryError("no room for the copy")
        return real(to, source, length)

    # Taken by the consumer's trampoline as it is made.
    monkeypatch.setattr(qzcomm._native, "copy_memory", fails_once)
    name = ring_name("copyfails")
    blocks = Collector()

    def on_block(block):
        blocks.add((bytes(block), qzcomm._handler_depth()))

    with qzcomm.RingConsumer(on_recv=on_block) as consumer, qzcomm.RingProducer() as producer:
        consumer.start(name, 64)
        producer.start(name, 64)
        for b in (b"lost", b"next"):
            producer.send(b)
        assert blocks.wait_for(lambda got: len(got) == 1)
    assert blocks.items == [(b"next", 1)]
    assert [type(r.exc_value) for r in reports] == [MemoryError]
    assert qzcomm._running == []


def test_close_from_inside_a_handler_on_the_library_threads():
    # A ring consumer closes itself in its first block; a TCP server in its
    # first on_connect. Neither calls a handler again.
    name = ring_name("close")
    blocks = Collector()

    def on_block(block):
        blocks.add(bytes(block))
        consumer.close()

    consumer = qzcomm.RingConsumer(on_recv=on_block)
    with qzcomm.RingProducer() as producer:
        consumer.start(name, 64)
        producer.start(name, 64)
        for i in range(5):
            producer.send(b"b%d" % i)
        assert blocks.wait_for(lambda got: consumer.closed)
    connects = Collector()

    def on_connect(client_id):
        connects.add(client_id)
        server.close()

    server = qzcomm.TcpServer(on_connect=on_connect)
    port = free_port()
    server.start(port)
    with qzcomm.TcpClient() as client:
        client.start("127.0.0.1", port)
        assert connects.wait_for(lambda got: server.closed)
    assert blocks.items == [b"b0"]
    assert connects.items == [1]
    with pytest.raises(ValueError):
        consumer.start(name, 64)


def test_tcp_client_without_a_worker_reads_with_recv():
    with qzcomm.TcpServer(on_recv=lambda d, cid: server.send(d, cid)) as server:
        port = free_port()
        server.start(port)
        assert server.is_connected(0) and server.state == qzcomm.STATE_STARTED
        with qzcomm.TcpClient() as client:
            client.start("127.0.0.1", port, packet_size=0)
            client.send(b"hello")
            got = b""
            for _ in range(5000):
                got += client.recv(64)
                if len(got) >= 5:
                    break
                threading.Event().wait(0.002)
            assert got == b"hello"
            assert server.connect_count == 1
        with pytest.raises(qzcomm.SendError) as info:
            server.send(b"x", 10)
        assert info.value.code == qzcomm.ERR_CLIENT_ID


def test_the_package_and_the_library_it_loaded_are_of_one_version():
    assert qzcomm.__version__ == qzcomm.library_version()


def test_the_library_search_names_what_it_tried():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    script = "import sys; sys.path.insert(0, sys.argv[1]); import qzcomm; qzcomm.library_version()"
    env = dict(os.environ, QZCOMM_LIBRARY="/nonexistent/libqzcomm_c.so")
    r = subprocess.run([sys.executable, "-c", script, here], env=env, capture_output=True, timeout=60)
    assert r.returncode != 0
    assert b"LibraryNotFound" in r.stderr and b"/nonexistent/libqzcomm_c.so (QZCOMM_LIBRARY)" in r.stderr
    env.pop("QZCOMM_LIBRARY")
    env["LD_LIBRARY_PATH"] = ""
    r = subprocess.run([sys.executable, "-c", script, here], env=env, capture_output=True, timeout=60)
    if r.returncode == 0:
        pytest.skip("an installed libqzcomm_c is on the system path")
    assert b"beside the package" in r.stderr and b"system search path" in r.stderr


def test_an_endpoint_dropped_while_running_is_closed_by_the_collector():
    # The last reference goes while the reader may be delivering: the
    # endpoint stops and releases itself, and no handler runs after.
    import gc
    import weakref

    name = ring_name("drop")
    blocks = Collector()
    consumer = qzcomm.RingConsumer(on_recv=lambda b: blocks.add(bytes(b)))
    consumer.start(name, 64)
    gone = weakref.ref(consumer)
    with qzcomm.RingProducer() as producer:
        producer.start(name, 64)
        for i in range(200):
            producer.send(b"d%d" % i)
        assert blocks.wait_for(lambda got: len(got) >= 1)
        del consumer
        gc.collect()
        assert gone() is None
        seen = len(blocks.items)
        # A released consumer reads none of these. With no consumer left, the
        # producer's clear empties the ring at once, so every send finds room.
        for i in range(70):
            producer.clear()
            producer.send(b"late")
        threading.Event().wait(0.1)
        assert len(blocks.items) == seen


def test_stop_waits_for_a_running_handler_without_dead_locking():
    # stop() on this thread while the reader is inside a handler that needs
    # the GIL to finish: the call into the library lets go of the GIL, so
    # the handler ends and stop() returns after it.
    name = ring_name("stop")
    entered, finished = threading.Event(), threading.Event()

    def on_block(block):
        entered.set()
        x = 0
        for i in range(200_000):  # pure Python: runs only while holding the GIL
            x += i
        finished.set()

    with qzcomm.RingConsumer(on_recv=on_block) as consumer, qzcomm.RingProducer() as producer:
        consumer.start(name, 64)
        producer.start(name, 64)
        producer.send(b"one")
        assert entered.wait(60)
        consumer.stop()
        assert finished.is_set()
        assert consumer.state == qzcomm.STATE_STOPPED


def test_numbers_outside_their_range_are_refused_not_wrapped():
    # ctypes would wrap them silently: port + 65536 would listen on port,
    # client 2**32 + 1 would be client 1, a block size of 2**32 + 64 a ring
    # of 64-byte blocks. Each is a ValueError naming the range.
    port = free_port()
    with qzcomm.TcpServer() as server:
        for bad in (port + 65536, -1):
            with pytest.raises(ValueError):
                server.start(bad)
        assert server.state == qzcomm.STATE_IDLE
        server.start(port)
        for bad in (2**32 + 1, -(2**32) + 1):
            with pytest.raises(ValueError):
                server.send(b"x", bad)
            with pytest.raises(ValueError):
                server.is_connected(bad)
            with pytest.raises(ValueError):
                server.disconnect(bad)
    with qzcomm.RingConsumer() as consumer:
        for bad in (2**32 + 64, -3, qzcomm.MAX_BLOCK_SIZE + 1):
            with pytest.raises(ValueError, match="block_size must be 0 to 33554427"):
                consumer.start(ring_name("wrap"), bad)
        assert consumer.state == qzcomm.STATE_IDLE
        for bad in (-1, float("nan")):
            with pytest.raises(ValueError, match="timeout"):
                qzcomm.RingProducer().send(b"x", timeout=bad)
    with qzcomm.TcpClient() as client:
        with pytest.raises(ValueError):
            client.start("127.0.0.1", port, packet_size=2**32)
        with pytest.raises(ValueError):
            client.recv(2**32)


# A producer thread waits inside send() on a full ring while another thread
# closes the endpoint ("close"), or while the program ends and the exit hook
# closes it ("exit"). The close stops the endpoint, so the send returns at
# once with the blocks it wrote, and the handle is freed only as that send
# returns: freed at once, under the running send, it crashed; left running,
# the send waited for ever on a ring nobody drains.
CLOSE_DURING_A_CALL = r"""
import os, struct, sys, threading, time
sys.path.insert(0, sys.argv[1])
import qzcomm
mode, name = sys.argv[2], sys.argv[3]
producer = qzcomm.RingProducer()
producer.start(name, 64)
sent = []
def write():
    sent.append(producer.send(b"x" * 64 * 5000))  # far more than the ring holds
writer = threading.Thread(target=write, daemon=True)
writer.start()
# The writer fills the ring and waits: 63 of its 64 blocks written, none
# taken (the ring's first two words are its read and write indices).
def ring_full():
    with open("/dev/shm/QZ" + name, "rb") as ring:
        read, write = struct.unpack("<II", ring.read(8))
    return (write + 1) % 64 == read
until = time.monotonic() + 60
while not ring_full():
    assert time.monotonic() < until, "the writer never filled the ring"
    time.sleep(0.001)
if mode == "exit":
    print("ready", flush=True)
    sys.exit(0)
producer.close()
assert producer.closed
writer.join(60)
assert not writer.is_alive(), "the send went on waiting after close"
assert sent == [63 * 64], sent  # what the full ring took before the close
try:
    producer.send(b"x")
    raise AssertionError("a send after close went through")
except ValueError:
    pass
# The ring was given up: a new pair on the name starts afresh and links.
blocks = []
with qzcomm.RingConsumer(on_recv=lambda b: blocks.append(bytes(b))) as consumer:
    consumer.start(name, 64)
    with qzcomm.RingProducer() as again:
        again.start(name, 64)
        assert again.send(b"after") == 5
        until = time.monotonic() + 60
        while not blocks:
            assert time.monotonic() < until, "no block after the close"
            time.sleep(0.001)
    assert blocks == [b"after"], blocks
print("ready", flush=True)
"""


@pytest.mark.parametrize("mode", ["close", "exit"])
def test_close_on_another_thread_ends_a_waiting_send_and_frees_after_it(mode):
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    proc = subprocess.Popen([sys.executable, "-c", CLOSE_DURING_A_CALL, here, mode,
                             ring_name("busy")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    rc, out, err = finish(proc)
    assert rc == 0 and b"ready" in out, (rc, err)


def test_ctrl_c_in_a_handler_on_the_calling_thread_reaches_the_caller():
    # Ctrl-C lands in whatever Python code runs on the main thread, often a
    # handler run inside send() or start(). Raised there it would end inside
    # the ctypes callback, which drops it: the caller gets it instead.
    import socket

    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)

        armed = [True, True]  # on_connect's, then on_send's first call

        def interrupt(*_):
            if armed:
                armed.pop()
                raise KeyboardInterrupt

        with qzcomm.TcpClient(on_connect=interrupt, on_send=interrupt) as client:
            with pytest.raises(KeyboardInterrupt):
                client.start("127.0.0.1", listener.getsockname()[1], packet_size=0)
            assert client.is_connected()
            peer, _ = listener.accept()
            with peer:
                with pytest.raises(KeyboardInterrupt):
                    client.send(b"sent all the same")
                peer.settimeout(60)
                assert peer.recv(100) == b"sent all the same"
                assert client.send(b"!") == 1  # nothing is left pending


# A handler closes its own endpoint (close() does not wait for the handler's
# thread) and runs on while the program ends. The interpreter ends a thread
# that comes back to it while it shuts down with pthread_exit, whose unwind
# must pass through the library's frames: swallowed there, it aborted the
# process ("FATAL: exception not rethrown").
HANDLER_RUNS_ON_AT_EXIT = r"""
import sys, threading, time
sys.path.insert(0, sys.argv[1])
import qzcomm
inside = threading.Event()
def on_recv(block):
    consumer.close()
    inside.set()
    for _ in range(200):
        time.sleep(0.001)  # lets go of the GIL and takes it back
consumer = qzcomm.RingConsumer(on_recv=on_recv)
consumer.start(sys.argv[2], 64)
with qzcomm.RingProducer() as producer:
    producer.start(sys.argv[2], 64)
    producer.send(b"x")
    assert inside.wait(60)
"""


def test_a_handler_running_on_after_closing_its_endpoint_lets_the_program_end():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    for _ in range(3):
        proc = subprocess.Popen([sys.executable, "-c", HANDLER_RUNS_ON_AT_EXIT, here,
                                 ring_name("runon")],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        rc, out, err = finish(proc)
        assert rc == 0, (rc, err[-500:])


# The exit with a handler that never returns: it waits on a library thread
# for something only the main thread, now ended, would give. The close of its
# endpoint waits for that handler; the exit waited for it for ever.
HANDLER_NEVER_RETURNS_AT_EXIT = r"""
import sys, threading
sys.path.insert(0, sys.argv[1])
import qzcomm
inside = threading.Event()
def on_recv(block):
    inside.set()
    threading.Event().wait()
consumer = qzcomm.RingConsumer(on_recv=on_recv)
consumer.start(sys.argv[2], 64)
producer = qzcomm.RingProducer()
producer.start(sys.argv[2], 64)
producer.send(b"x")
assert inside.wait(60)
print("ready", flush=True)
"""


def test_the_exit_is_bounded_by_a_handler_that_never_returns():
    name = ring_name("stuck")
    proc = subprocess.Popen([sys.executable, "-c", HANDLER_NEVER_RETURNS_AT_EXIT, HERE, name],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        rc, out, err = finish(proc)
    finally:
        # The consumer still inside its handler is left as it is, never freed
        # under it: its ring stays behind, as after a crash.
        for left in ("QZ" + name, "QZ" + name + "~wake"):
            try:
                os.unlink(os.path.join("/dev/shm", left))
            except FileNotFoundError:
                pass
    assert rc == 0 and b"ready" in out and b"Traceback" not in err, (rc, err[-500:])


# A Ctrl-C during the exit's wait for a handler still running: the wait
# ended, but the thread hooks stayed installed, and the handler's thread,
# ended by the interpreter as it came back during finalization, called its
# end hook into it from a thread-local destructor: the process aborted
# ("FATAL: exception not rethrown"). The Ctrl-C is sent as the exit's close of
# the consumer begins; the handler is let go once finalization is under way
# (by an object of a module of its own, collected with the modules).
CTRL_C_DURING_THE_EXITS_WAIT = r"""
import os, signal, sys, threading, time, types
sys.path.insert(0, sys.argv[1])
import qzcomm
wake_r, wake_w = os.pipe()
inside = threading.Event()
task = []
def on_recv(block):
    task.append("/proc/self/task/%d" % threading.get_native_id())
    inside.set()
    os.read(wake_r, 1)
close = qzcomm.RingConsumer.close
def close_at_exit(self):
    if threading.current_thread().name == "qzcomm exit close":
        os.kill(os.getpid(), signal.SIGINT)
    close(self)
qzcomm.RingConsumer.close = close_at_exit
if sys.argv[3] == "settling":
    keep = qzcomm._keep_for_good
    def interrupted(things):
        qzcomm._keep_for_good = keep
        raise KeyboardInterrupt
    qzcomm._keep_for_good = interrupted
consumer = qzcomm.RingConsumer(on_recv=on_recv)
consumer.start(sys.argv[2], 64)
with qzcomm.RingProducer() as producer:
    producer.start(sys.argv[2], 64)
    producer.send(b"x")
    assert inside.wait(60)
class Finalizing:
    def __del__(self, write=os.write, access=os.access, sleep=time.sleep, now=time.monotonic,
                task=task[0], wake=wake_w):
        write(1, b"finalizing\n")
        write(wake, b"x")
        end = now() + 60
        while access(task, 0) and now() < end:
            sleep(0.001)
        write(1, b"still there\n" if access(task, 0) else b"thread ended\n")
module = types.ModuleType("finalizing")
module.finalizing = Finalizing()
sys.modules["finalizing"] = module
del module, Finalizing
print("ready", flush=True)
"""


@pytest.mark.parametrize("mode", ["wait", "settling"])
def test_a_ctrl_c_during_the_exits_wait_still_removes_the_thread_hooks(mode):
    # "settling": a second Ctrl-C cuts short what the exit does after the
    # wait; the second net (atexit) does it then.
    name = ring_name("exitint")
    proc = subprocess.Popen([sys.executable, "-c", CTRL_C_DURING_THE_EXITS_WAIT, HERE, name, mode],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        rc, out, err = finish(proc)
    finally:
        # The consumer's close was still waiting for its handler when the
        # Ctrl-C ended the exit's wait: its ring may stay behind.
        for left in ("QZ" + name, "QZ" + name + "~wake"):
            try:
                os.unlink(os.path.join("/dev/shm", left))
            except FileNotFoundError:
                pass
    assert out.splitlines()[-3:] == [b"ready", b"finalizing", b"thread ended"], (
        rc, out, err[-1000:])
    assert b"KeyboardInterrupt" in err and b"FATAL" not in err, err[-1000:]
    assert rc == 0, (rc, err[-1000:])


# A producer closed while a loan's with block is open (on the loan's thread,
# on another, by the exit hook) or while a timed send copies into a loaned
# block without the GIL: the release unmapped the block under the writes and
# the interpreter crashed. The writes land in the ended loan's block, never
# published; the consumer in the test's own process sees the test's marker
# only. The timed send's copy is held until the close has returned.
CLOSE_DURING_A_LOAN = r"""
import ctypes, sys, threading
sys.path.insert(0, sys.argv[1])
import qzcomm
mode, name = sys.argv[2], sys.argv[3]
producer = qzcomm.RingProducer()
producer.start(name, 4096)
def close_on_another_thread():
    closer = threading.Thread(target=producer.close)
    closer.start()
    closer.join(60)
    assert not closer.is_alive() and producer.closed
if mode == "send":
    copying, closed, real = threading.Event(), threading.Event(), ctypes.memmove
    def memmove(to, source, n):
        copying.set()
        assert closed.wait(60)
        return real(to, source, n)
    ctypes.memmove = memmove
    sent = []
    sender = threading.Thread(target=lambda: sent.append(
        producer.send(b"s" * 3 * 4096, timeout=60)))
    sender.start()
    assert copying.wait(60)
    producer.close()
    closed.set()
    sender.join(60)
    assert sent == [0], sent  # its one block was never published
elif mode == "exit":
    # The exit hook closes the producer before the interpreter waits for
    # this thread, which then writes on and leaves its with block.
    inside, closed, close = threading.Event(), threading.Event(), qzcomm.RingProducer.close
    def close_then_say_so(self):
        close(self)
        closed.set()
    qzcomm.RingProducer.close = close_then_say_so
    def filler():
        try:
            with producer.loan() as block:
                inside.set()
                while not closed.is_set():
                    block[:] = b"e" * len(block)
                block[:] = b"w" * len(block)
        except qzcomm.SendError as e:
            assert e.code == qzcomm.ERR_RING_STOPPED, e
            print("left", flush=True)
    threading.Thread(target=filler).start()
    assert inside.wait(60)
else:
    try:
        with producer.loan() as block:
            block[:4] = b"torn"
            producer.close() if mode == "same" else close_on_another_thread()
            block[:] = b"w" * len(block)
        raise AssertionError("the block of a closed producer was published")
    except qzcomm.SendError as e:
        assert e.code == qzcomm.ERR_RING_STOPPED, e
    try:
        with producer.loan():
            pass
        raise AssertionError("a loan of a closed producer")
    except qzcomm.ClosedError:
        pass
print("ready", flush=True)
"""


@pytest.mark.parametrize("mode", ["same", "other", "exit", "send"])
def test_a_close_during_a_loan_or_a_timed_sends_copy_ends_it_without_a_fault(mode):
    name = ring_name("loanclose")
    blocks = Collector()
    with qzcomm.RingConsumer(on_recv=lambda b: blocks.add(bytes(b))) as consumer:
        consumer.start(name, 4096)
        proc = subprocess.Popen([sys.executable, "-c", CLOSE_DURING_A_LOAN, HERE, mode, name],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        rc, out, err = finish(proc)
        assert rc == 0 and b"ready" in out and b"Traceback" not in err, (rc, err[-500:])
        assert mode != "exit" or b"left" in out, out
        # The child's producer role is free again: the child released it.
        with qzcomm.RingProducer() as producer:
            producer.start(name, 4096)
            assert producer.send(b"marker") == 6
            assert blocks.wait_for(lambda got: got)
        assert blocks.items == [b"marker"]


def test_close_on_another_thread_ends_a_server_send_to_a_client_that_reads_nothing():
    # The server's blocking send waits for room towards a client that takes
    # nothing; another thread's close stops the server, which drops the
    # client, so the send ends at once instead of holding the closed
    # endpoint for ever.
    import select
    import socket

    port = free_port()
    connected = threading.Event()
    server = qzcomm.TcpServer(on_connect=lambda _id: connected.set())
    server.start(port)
    with socket.create_connection(("127.0.0.1", port), timeout=60) as peer:
        assert connected.wait(60)
        outcome = []

        def write():
            try:
                outcome.append(server.send(b"x" * (64 << 20), 1))
            except (qzcomm.SendError, ValueError) as e:
                outcome.append(e)

        writer = threading.Thread(target=write, daemon=True)
        writer.start()
        # Bytes reach the peer only once the send is inside the library; the
        # 64 MiB cannot all fit in the two sockets' buffers, so it waits there.
        readable, _, _ = select.select([peer], [], [], 60)
        assert readable, "the send never began"
        server.close()
        assert server.closed
        writer.join(60)
        assert not writer.is_alive(), "the send went on waiting after close"
        assert len(outcome) == 1 and not isinstance(outcome[0], ValueError), outcome


def test_a_servers_handlers_name_the_client_they_are_about():
    # Three clients, each sending its own letter, each sent a length of its
    # own, leaving in the order 2, 3, 1: every handler call carries the id of
    # the client it is about.
    import socket
    events = Collector()
    server = qzcomm.TcpServer(
        on_connect=lambda i: events.add(("connect", i)),
        on_recv=lambda data, i: events.add(("recv", i, bytes(data))),
        on_send=lambda n, i: events.add(("send", i, n)),
        on_disconnect=lambda i: events.add(("disconnect", i)))
    peers = {}
    try:
        for attempt in range(5):
            port = free_port()
            try:
                server.start(port)
                break
            except qzcomm.StartError:
                continue
        else:
            pytest.fail("no free port could be listened on")
        for k in (1, 2, 3):
            peers[k] = socket.create_connection(("127.0.0.1", port), timeout=60)
            assert events.wait_for(lambda items: ("connect", k) in items)
        for k in (1, 2, 3):
            peers[k].sendall(bytes([ord("a") + k]) * (k * 100))
            assert server.send(b"x" * (k * 10), k) == k * 10
        for k in (1, 2, 3):
            got = b""
            while len(got) < k * 10:
                chunk = peers[k].recv(4096)
                assert chunk, "client %d: the stream ended early" % k
                got += chunk
            assert got == b"x" * (k * 10)

        def received(items, k):
            return b"".join(e[2] for e in items if e[0] == "recv" and e[1] == k)

        for k in (1, 2, 3):
            assert events.wait_for(lambda items: len(received(items, k)) >= k * 100)
            assert received(events.items, k) == bytes([ord("a") + k]) * (k * 100)
        for n, k in enumerate((2, 3, 1)):
            peers.pop(k).close()
            assert events.wait_for(
                lambda items: sum(1 for e in items if e[0] == "disconnect") == n + 1)
        with events.cond:
            items = list(events.items)
        assert [e[1] for e in items if e[0] == "disconnect"] == [2, 3, 1]
        assert sorted((e[1], e[2]) for e in items if e[0] == "send") == [(1, 10), (2, 20), (3, 30)]
        assert all(1 <= e[1] <= 3 for e in items)
    finally:
        for p in peers.values():
            p.close()
        server.close()


def test_calls_on_many_threads_leave_the_endpoint_free_to_close():
    # Calls on several threads at once, each counted while it runs (a close
    # meanwhile leaves the release to the last of them). Once they have all
    # returned, close() must release the endpoint there and then: the server
    # stops listening. The interpreter switches threads only at a few points,
    # so a count updated without its lock would rarely show; a tracer that
    # lets the other threads run between any two steps of the package's call
    # makes every interleaving likely. Three endpoints in turn.
    import time
    call = qzcomm._Endpoint._call.__code__

    def step(frame, event, arg):
        if event == "opcode":
            time.sleep(0)
        return step

    def tracer(frame, event, arg):
        if frame.f_code is not call:
            return None
        frame.f_trace_opcodes = True
        return step

    for _ in range(3):
        _calls_on_threads_then_close(tracer)


def _calls_on_threads_then_close(tracer):
    import socket
    server = qzcomm.TcpServer()
    for attempt in range(5):
        port = free_port()
        try:
            server.start(port)
            break
        except qzcomm.StartError:
            continue
    else:
        pytest.fail("no free port could be listened on")
    errors = []

    def calls():
        sys.settrace(tracer)
        try:
            for _ in range(100):
                assert server.is_connected(0)
        except BaseException as e:  # reported by the test thread
            errors.append(e)
        finally:
            sys.settrace(None)

    threads = [threading.Thread(target=calls) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert not errors, errors
    server.close()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=60).close()


# A handler keeps what it took from a block: slices, views of it, a buffer
# export (struct.iter_unpack). Read after the ring has moved on and after
# it is gone (unmapped), they must still hold that block's bytes. Views over
# the shared memory itself read other blocks' bytes, then crashed the
# interpreter (SIGSEGV); the export made the view's release raise and skip
# the rest of the hand-back.
KEPT_SLICES = r"""
import struct, sys, time
sys.path.insert(0, sys.argv[1])
import qzcomm
name = sys.argv[2]
kept, blocks = [], []
def on_block(block):
    if not kept:
        kept.extend([block, block[:], block[8:24], memoryview(block), struct.iter_unpack("<Q", block)])
    blocks.append(bytes(block))
first = bytes(range(64))
with qzcomm.RingConsumer(on_recv=on_block) as consumer, qzcomm.RingProducer() as producer:
    consumer.start(name, 64)
    producer.start(name, 64)
    producer.send(first)
    for i in range(300):  # every slot of the ring written over, many times
        producer.send(bytes([i % 251]) * 64)
    until = time.monotonic() + 60
    while len(blocks) < 301:
        assert time.monotonic() < until, len(blocks)
        time.sleep(0.001)
# Both ends closed: the ring is unmapped. (The block itself was released
# as its call returned but for the export held on it, which holds it.)
block, whole, part, view, numbers = kept
assert bytes(block) == first and bytes(whole) == first and bytes(part) == first[8:24] and bytes(view) == first
assert [n for (n,) in numbers] == list(struct.unpack("<8Q", first))
assert blocks[0] == first
print("ok", flush=True)
"""


def test_what_a_handler_keeps_of_a_block_holds_a_copy_of_that_block():
    proc = subprocess.Popen([sys.executable, "-c", KEPT_SLICES, HERE, ring_name("kept")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    rc, out, err = finish(proc)
    assert rc == 0 and out.splitlines()[-1] == b"ok", (rc, out, err[-2000:])


# The same for a TCP delivery. The server gathers 1 MiB per on_recv, so its
# receive buffer is a mapping of its own, unmapped as the server goes: a kept
# view of it would crash the interpreter (SIGSEGV) when read after close, and
# read the next deliveries' bytes before that.
KEPT_TCP = r"""
import socket, sys, threading
sys.path.insert(0, sys.argv[1])
import qzcomm
qzcomm.set_log(False)
CHUNK = 1 << 20
kept, firsts, done = [], [], threading.Event()
def on_recv(data, client_id):
    firsts.append(bytes(data[:16]))
    if len(kept) < 3:
        kept.append((data, data[:], data[16:48], memoryview(data)))
    if len(firsts) == 8:
        done.set()
with qzcomm.TcpServer(on_recv=on_recv) as server:
    for _ in range(20):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            server.start(port, CHUNK)
            break
        except qzcomm.StartError:
            pass
    with socket.create_connection(("127.0.0.1", port), timeout=60) as peer:
        for i in range(8):
            peer.sendall(bytes([i]) * CHUNK)
        assert done.wait(60)
# The server is released: its buffers are gone.
assert firsts == [bytes([i]) * 16 for i in range(8)], firsts
for i, (view, whole, part, again) in enumerate(kept):
    try:
        bytes(view)
        raise AssertionError("the view itself outlived its call")
    except ValueError:
        pass
    assert bytes(whole) == bytes([i]) * CHUNK and bytes(part) == bytes([i]) * 32
    assert bytes(again) == bytes([i]) * CHUNK
print("ok", flush=True)
"""


def test_what_a_tcp_handler_keeps_of_a_delivery_holds_a_copy_of_it():
    proc = subprocess.Popen([sys.executable, "-c", KEPT_TCP, HERE],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    rc, out, err = finish(proc)
    assert rc == 0 and out.splitlines()[-1] == b"ok", (rc, out, err[-2000:])


# What a handler (or a hook it triggers) can reach beyond its block: the
# trampoline's frame and what it holds, the frames of a traceback a
# sys.unraisablehook keeps, the objects gc lists. The package's own views of
# the library's memory were found there (kept per address to copy from),
# read after close: the unmapped ring, the server's unmapped receive buffer
# (1 MiB per on_recv, a mapping of its own): SIGSEGV.
REACHABLE_VIEWS = r"""
import gc, socket, sys, threading, types
sys.path.insert(0, sys.argv[1])
import qzcomm
qzcomm.set_log(False)
kind, name = sys.argv[2], sys.argv[3]
found, seen, count, done = [], set(), [0], threading.Event()
def walk(thing, depth=0):
    if depth > 4 or id(thing) in seen:
        return
    seen.add(id(thing))
    if isinstance(thing, memoryview):
        found.append(thing)
    elif isinstance(thing, types.FunctionType):
        for cell in thing.__closure__ or ():
            if cell.cell_contents is not found:
                walk(cell.cell_contents, depth + 1)
    elif isinstance(thing, dict):
        for value in list(thing.values()):
            walk(value, depth + 1)
    elif isinstance(thing, (list, tuple, set)) and thing is not found:
        for value in list(thing):
            walk(value, depth + 1)
def frames(frame):
    while frame is not None:
        for value in list(frame.f_locals.values()):
            walk(value)
        frame = frame.f_back
def hook(unraisable):
    tb = unraisable.exc_traceback
    while tb is not None:
        frames(tb.tb_frame)
        tb = tb.tb_next
    done.set()
sys.unraisablehook = hook
def on_recv(data, *_):
    count[0] += 1
    if count[0] == 1:
        frames(sys._getframe(1))
        found.extend(o for o in gc.get_objects() if isinstance(o, memoryview))
    elif count[0] == 2:
        raise RuntimeError("reported to a hook that walks its traceback")
if kind == "ring":
    with qzcomm.RingConsumer(on_recv=on_recv) as consumer, qzcomm.RingProducer() as producer:
        consumer.start(name, 4096)
        producer.start(name, 4096)
        producer.send(b"r" * 4096 * 2)
        assert done.wait(60)
else:
    with qzcomm.TcpServer(on_recv=on_recv) as server:
        for _ in range(20):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            try:
                server.start(port, 1 << 20)
                break
            except qzcomm.StartError:
                pass
        with socket.create_connection(("127.0.0.1", port), timeout=60) as peer:
            peer.sendall(b"t" * (2 << 20))
            assert done.wait(60)
# Both ends closed: nothing found may read the library's memory now.
for view in found:
    try:
        bytes(view)
    except ValueError:
        pass  # released
print("ok", flush=True)
"""


@pytest.mark.parametrize("kind", ["ring", "tcp"])
def test_nothing_a_handler_can_reach_reads_the_librarys_memory_after_close(kind):
    proc = subprocess.Popen([sys.executable, "-c", REACHABLE_VIEWS, HERE, kind,
                             ring_name("reach")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    rc, out, err = finish(proc)
    assert rc == 0 and out.splitlines()[-1:] == [b"ok"], (rc, out, err[-2000:])


class _Token:
    pass


def test_a_library_thread_keeps_one_thread_state_for_its_life():
    # A threading.local lives in the thread's state: what one callback of a
    # library thread puts there, its next callbacks find (a state made per
    # callback would start empty each time), and the thread's end frees it
    # with the state (one kept past it would be a leak per started worker).
    import weakref
    local = threading.local()
    seen, tokens = Collector(), []

    def on_block(_block):
        if not hasattr(local, "token"):
            local.token = _Token()
            tokens.append(weakref.ref(local.token))
        seen.add((threading.get_ident(), id(local.token)))

    name = ring_name("state")
    with qzcomm.RingProducer() as producer:
        producer.start(name, 64)
        for run in range(2):
            with qzcomm.RingConsumer(on_recv=on_block) as consumer:
                consumer.start(name, 64)
                for _ in range(50):
                    producer.send(b"x")
                assert seen.wait_for(lambda got: len(got) == 50 * (run + 1))
            # The reader has ended (close waits for it), and its state with it.
            wait_until(lambda: tokens[run]() is None, what="the reader's state to be freed")
    runs = [seen.items[:50], seen.items[50:]]
    assert [len(set(r)) for r in runs] == [1, 1], "one thread, one state, per run"
    assert len(tokens) == 2


# Library threads still delivering as the interpreter exits, others ending
# then (a handler closes its own endpoint, restarts another): the exit closes
# what is open, removes the thread hooks, and the process ends normally.
EXIT_WITH_THREADS = r"""
import socket, sys, threading
sys.path.insert(0, sys.argv[1])
import qzcomm
qzcomm.set_log(False)
name = sys.argv[2]
busy = threading.Event()
def on_block(block):
    busy.set()
consumer = qzcomm.RingConsumer(on_recv=on_block)
consumer.start(name, 64)
producer = qzcomm.RingProducer()
producer.start(name, 64)
def feed():
    try:
        while True:
            producer.send(b"y" * 64)
    except (qzcomm.ClosedError, qzcomm.SendError):
        pass
threading.Thread(target=feed, daemon=True).start()
echo = qzcomm.TcpServer(on_recv=lambda d, i: echo.send(d, i))
for _ in range(20):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    try:
        echo.start(port)
        break
    except qzcomm.StartError:
        pass
got = threading.Event()
def on_reply(data):
    got.set()
    try:
        client.send(bytes(data))
    except (qzcomm.ClosedError, qzcomm.SendError):
        pass
client = qzcomm.TcpClient(on_recv=on_reply)
client.start("127.0.0.1", port)
client.send(b"ping")
assert busy.wait(60) and got.wait(60)
print("exiting", flush=True)
"""


def test_the_program_ends_normally_while_library_threads_deliver():
    for _ in range(3):
        proc = subprocess.Popen([sys.executable, "-c", EXIT_WITH_THREADS, HERE,
                                 ring_name("exitthreads")],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        rc, out, err = finish(proc)
        assert rc == 0 and out.splitlines()[-1] == b"exiting", (rc, out, err[-2000:])
        assert b"Fatal" not in err and b"Exception ignored" not in err, err[-2000:]


def test_a_nul_in_a_name_or_an_address_is_refused():
    # The library's C strings end at the first NUL: "a\0b" would be ring "a".
    with qzcomm.RingConsumer() as consumer:
        with pytest.raises(ValueError, match="NUL"):
            consumer.start("qzpy\0other", 64)
        assert consumer.state == qzcomm.STATE_IDLE
        # "" would be the one ring all hosts passing it by mistake share.
        for ring in (consumer, qzcomm.RingProducer()):
            with pytest.raises(ValueError, match="1 to 55"):
                ring.start("", 64)
            assert ring.state == qzcomm.STATE_IDLE
        with pytest.raises(TypeError):
            consumer.start(b"bytes name", 64)
    with qzcomm.TcpClient() as client:
        with pytest.raises(ValueError, match="NUL"):
            client.start("127.0.0.1\0junk", 1)
        assert client.state == qzcomm.STATE_IDLE


def test_a_host_name_is_refused_with_a_plain_value_error():
    # The library's client takes dotted IPv4 only; given a name it used to
    # fail with "Network is unreachable" (the name read as 255.255.255.255).
    with qzcomm.TcpClient() as client:
        for name in ("localhost", "example.org", "::1", ""):
            with pytest.raises(ValueError, match="dotted IPv4") as info:
                client.start(name, 1)
            assert not isinstance(info.value, qzcomm.QZCommError)
        assert client.state == qzcomm.STATE_IDLE


@pytest.mark.parametrize("packet_size", [0, 65536])
def test_tcp_client_stop_closes_the_connection(packet_size):
    import socket

    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        with qzcomm.TcpClient() as client:
            client.start("127.0.0.1", listener.getsockname()[1], packet_size=packet_size)
            peer, _ = listener.accept()
            with peer:
                assert client.is_connected()
                client.stop()
                assert not client.is_connected()
                with pytest.raises(qzcomm.SendError):
                    client.send(b"after stop")
                peer.settimeout(60)
                assert peer.recv(100) == b""  # the peer sees the close, and no byte


def test_the_repr_names_the_endpoint_and_its_state():
    name = ring_name("repr")
    consumer = qzcomm.RingConsumer()
    assert repr(consumer) == "<qzcomm.RingConsumer idle>"
    consumer.start(name)
    assert repr(consumer) == "<qzcomm.RingConsumer ring %r, 65536-byte blocks started, connected>" % name
    consumer.stop()
    assert repr(consumer) == "<qzcomm.RingConsumer ring %r, 65536-byte blocks stopped>" % name
    consumer.close()
    assert repr(consumer) == "<qzcomm.RingConsumer ring %r, 65536-byte blocks closed>" % name
    with qzcomm.TcpServer() as server:
        port = free_port()
        server.start(port)
        assert repr(server) == "<qzcomm.TcpServer port %d started, listening, 0 clients>" % port
        with qzcomm.TcpClient() as client:
            client.start("127.0.0.1", port)
            assert repr(client) == "<qzcomm.TcpClient 127.0.0.1:%d started, connected>" % port


def test_a_python_consumer_with_defaults_takes_what_the_tool_sends():
    # The tool's --raw blocks are plain data of its default block size, the
    # package's default too.
    import tempfile

    data = bytes(range(256)) * 1000  # several blocks, the last one short
    name = ring_name("tool")
    got = Collector()
    with qzcomm.RingConsumer(on_recv=lambda b: got.add(bytes(b))) as consumer:
        consumer.start(name)
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            rc, out, err = finish(subprocess.Popen([peer("QZ_TOOL"), "shm-send", "--raw", name, f.name],
                                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        assert rc == 0, err
        assert got.wait_for(lambda items: sum(map(len, items)) >= len(data))
    assert b"".join(got.items) == data
    assert max(map(len, got.items)) == qzcomm.DEFAULT_BLOCK_SIZE == 65536


# set_log(False) before the first endpoint keeps the library's lines off
# standard output, on_log still gets them; after the first line it is too
# late, and says so.
SET_LOG = r"""
import sys
sys.path.insert(0, sys.argv[1])
import qzcomm
mode = sys.argv[2]
lines = []
if mode == "early":
    qzcomm.set_log(False)
client = qzcomm.TcpClient(on_log=lambda text, level: lines.append(text))
try:
    client.start("127.0.0.1", int(sys.argv[3]))
except qzcomm.StartError:
    pass
assert lines and lines[0].startswith("connect failed"), lines
if mode == "late":
    try:
        qzcomm.set_log(False)
        raise AssertionError("a late set_log passed for working")
    except RuntimeError as e:
        assert "too late" in str(e)
print("done", flush=True)
"""


@pytest.mark.parametrize("mode", ["early", "late"])
def test_set_log_keeps_the_librarys_lines_off_standard_output(mode):
    env = dict(os.environ)
    env.pop("QZCOMM_LOG", None)
    proc = subprocess.Popen([sys.executable, "-c", SET_LOG, HERE, mode, str(free_port())],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    rc, out, err = finish(proc)
    assert rc == 0, err
    assert out.endswith(b"done\n")
    if mode == "early":
        assert out == b"done\n", out
    else:
        assert b"[client] connect failed" in out, out
