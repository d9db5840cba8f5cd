"""Calls that wait for a peer: ended by a timeout, by Ctrl-C, by a close on
another thread; and sends from several threads at once, which the package
makes one at a time where the library takes one at a time."""

import os
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from conftest import (DEADLINE, SHM, Collector, finish, free_port, ring_full, ring_name,
                      wait_line, wait_until)

import qzcomm

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def listening_server(**handlers):
    server = qzcomm.TcpServer(**handlers)
    for _ in range(5):
        port = free_port()
        try:
            server.start(port)
            return server, port
        except qzcomm.StartError:
            continue
    server.close()
    pytest.fail("no free port could be listened on")


def a_client_that_reads_nothing(port, server_connects):
    peer = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
    assert server_connects.wait_for(lambda got: len(got) == 1)
    return peer


def wait_readable(sock):
    readable, _, _ = select.select([sock], [], [], DEADLINE)
    assert readable, "no bytes reached the peer"


# The main thread of a Python host waits inside the library, a send that
# cannot go on: into a full ring nobody drains, or to a client that reads
# nothing. Ctrl-C (SIGINT) must end it with KeyboardInterrupt, and the program
# then ends normally, giving its ring back. Without the watch on the signal,
# the wait went on through every Ctrl-C.
CTRL_C_HOST = r"""
import sys
sys.path.insert(0, sys.argv[1])
import qzcomm
kind, arg = sys.argv[2], sys.argv[3]
try:
    if kind == "ring":
        endpoint = qzcomm.RingProducer()
        endpoint.start(arg, 64)
        print("ready", flush=True)
        endpoint.send(b"x" * 64 * 500)   # far more than the ring holds
    else:
        endpoint = qzcomm.TcpServer()
        endpoint.start(int(arg))
        print("ready", flush=True)
        while endpoint.connect_count == 0:
            pass
        endpoint.send(b"x" * (64 << 20), 1)  # more than the sockets hold
    print("the send returned", flush=True)
except KeyboardInterrupt:
    print("interrupted", endpoint.state, flush=True)
    sys.exit(3)
"""


@pytest.mark.parametrize("kind", ["ring", "server"])
def test_ctrl_c_ends_a_send_waiting_on_the_main_thread(kind):
    name, port = ring_name("ctrlc"), free_port()
    proc = subprocess.Popen([sys.executable, "-c", CTRL_C_HOST, HERE, kind,
                             name if kind == "ring" else str(port)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    peer = None
    try:
        assert wait_line(proc, "ready"), proc.stderr.read()
        if kind == "ring":
            wait_until(lambda: ring_full(name), what="the ring to fill")
        else:
            peer = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
            wait_readable(peer)  # the send is under way and cannot finish
        proc.send_signal(signal.SIGINT)
        rc, out, err = finish(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        if peer is not None:
            peer.close()
    assert rc == 3, (rc, out, err)
    assert b"interrupted" in out and b"the send returned" not in out, out
    assert b"Traceback" not in err, err
    if kind == "ring":
        # Stopped by the Ctrl-C, released at exit: the ring is gone.
        assert b"interrupted 4" in out, out
        assert not os.path.exists(os.path.join(SHM, "QZ" + name))


@pytest.mark.skipif(not hasattr(signal, "SIGUSR1"), reason="no SIGUSR1 on this system")
def test_a_signal_during_a_wait_reaches_the_hosts_own_wakeup_descriptor():
    # While a call waits inside the library on the main thread, the
    # interpreter's wake-up descriptor is the watcher's; a host that has one
    # of its own (asyncio's signal handling) must still get every signal
    # that came meanwhile.
    host_r, host_w = socket.socketpair()
    host_r.setblocking(False)
    host_w.setblocking(False)
    old_handler = signal.signal(signal.SIGUSR1, lambda *_: None)
    old_fd = signal.set_wakeup_fd(host_w.fileno())
    name = ring_name("passon")
    got = []
    try:
        with qzcomm.RingProducer() as producer:
            producer.start(name, 16)

            def signal_then_close():
                try:
                    wait_until(lambda: ring_full(name), what="the ring to fill")
                    os.kill(os.getpid(), signal.SIGUSR1)
                    end = time.monotonic() + DEADLINE
                    while not got and time.monotonic() < end:
                        if select.select([host_r], [], [], 0.01)[0]:
                            got.append(host_r.recv(64))
                finally:
                    producer.close()  # ends the send

            helper = threading.Thread(target=signal_then_close)
            helper.start()
            producer.send(b"x" * 16 * 200, timeout=10 * DEADLINE)
            helper.join(DEADLINE)
    finally:
        signal.set_wakeup_fd(old_fd)
        signal.signal(signal.SIGUSR1, old_handler)
        host_r.close()
        host_w.close()
    assert got and signal.SIGUSR1 in got[0], "the host's descriptor never got the signal"


def test_a_timeout_ends_a_ring_send_and_stops_the_producer():
    name = ring_name("timeout")
    with qzcomm.RingProducer() as producer:
        producer.start(name, 64)
        for on_main in (True, False):
            outcome = []

            def send():
                try:
                    producer.send(b"x" * 64 * 500, timeout=0.2)
                except qzcomm.SendTimeout as e:
                    outcome.append(e)

            if on_main:
                send()
            else:
                t = threading.Thread(target=send)
                t.start()
                t.join(DEADLINE)
            assert len(outcome) == 1, outcome
            e = outcome[0]
            assert isinstance(e, TimeoutError) and isinstance(e, qzcomm.SendError)
            assert e.sent == 63 * 64  # the blocks the empty ring took
            assert producer.state == qzcomm.STATE_STOPPED
            # start() goes on: nobody held the ring, so it is a new one.
            producer.start(name, 64)
        blocks = Collector()
        with qzcomm.RingConsumer(on_recv=lambda b: blocks.add(bytes(b))) as consumer:
            consumer.start(name, 64)
            assert producer.send(b"after", timeout=DEADLINE) == 5
            assert blocks.wait_for(lambda got: got == [b"after"])


def test_a_timeout_ends_a_server_send_by_dropping_that_client_only():
    # To client 9 as well: every ID from 1 to 9 has its send turn, and with
    # it the timeout.
    connects = Collector()
    server, port = listening_server(on_connect=connects.add)
    with server:
        peers = []
        try:
            for k in range(1, 10):
                peers.append(socket.create_connection(("127.0.0.1", port), timeout=DEADLINE))
                assert connects.wait_for(lambda got: got == list(range(1, k + 1)))
            outcome = []

            def send():
                try:
                    server.send(b"x" * (64 << 20), 9, timeout=0.2)
                except qzcomm.SendTimeout as e:
                    outcome.append(e)

            # On a thread, so that a timeout that never fires fails the test.
            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            sender.join(DEADLINE)
            assert len(outcome) == 1, "the timeout did not end the send to client 9"
            assert 0 <= outcome[0].sent < 64 << 20
            assert not server.is_connected(9) and server.is_connected(1)
            assert server.send(b"still", 1, timeout=DEADLINE) == 5
            assert peers[0].recv(5) == b"still"
        finally:
            for peer in peers:
                peer.close()


def test_a_timeout_ends_the_wait_for_another_threads_send():
    name = ring_name("turn")
    producer = qzcomm.RingProducer()
    producer.start(name, 64)
    first = []
    holder = threading.Thread(target=lambda: first.append(producer.send(b"x" * 64 * 500)))
    holder.start()
    try:
        wait_until(lambda: ring_full(name), what="the ring to fill")
        with pytest.raises(qzcomm.SendTimeout) as info:
            producer.send(b"y", timeout=0.1)
        assert info.value.sent == 0
        assert producer.state == qzcomm.STATE_STARTED  # only the waiting turn ended
    finally:
        producer.close()
        holder.join(DEADLINE)
    assert first == [63 * 64]


def test_close_on_another_thread_ends_sends_inside_the_library_and_waiting_their_turn():
    # One thread waits inside the library on a full ring, three for their
    # turn. A close on this thread returns at once: the first send returns
    # what it wrote, the others raise ClosedError.
    name = ring_name("closeall")
    producer = qzcomm.RingProducer()
    producer.start(name, 64)
    results = Collector()

    def send(data):
        try:
            results.add(producer.send(data))
        except ValueError as e:
            results.add(type(e))

    threads = [threading.Thread(target=send, args=(b"x" * 64 * 500,))]
    threads[0].start()
    wait_until(lambda: ring_full(name), what="the ring to fill")
    threads += [threading.Thread(target=send, args=(b"y" * 64,)) for _ in range(3)]
    for t in threads[1:]:
        t.start()
    closer = threading.Thread(target=producer.close)
    closer.start()
    closer.join(DEADLINE)
    assert not closer.is_alive(), "close waited for the send"
    for t in threads:
        t.join(DEADLINE)
    assert not any(t.is_alive() for t in threads)
    assert sorted(map(str, results.items)) == sorted(
        [str(63 * 64)] + [str(qzcomm.ClosedError)] * 3)


def test_a_stop_between_two_blocks_of_a_timed_send_leaves_it_the_bytes_written(monkeypatch):
    # A timed send loans block by block; a stop() on another thread between
    # two of them leaves no ring to loan from. The send raised SendError
    # (ERR_RING_PARAM) without a count, where the untimed one returns the
    # bytes written.
    name = ring_name("stopbetween")
    blocks = Collector()
    with qzcomm.RingConsumer(on_recv=lambda b: blocks.add(bytes(b))) as consumer, \
            qzcomm.RingProducer() as producer:
        consumer.start(name, 64)
        producer.start(name, 64)
        real, stopped = producer._call_held, []

        def publish_then_stopped(h, fn, *args):
            rc = real(h, fn, *args)
            if fn == "qzcomm_ring_publish" and not stopped:
                stopper = threading.Thread(target=producer.stop)
                stopper.start()
                stopper.join(DEADLINE)
                stopped.append(not stopper.is_alive())
            return rc

        monkeypatch.setattr(producer, "_call_held", publish_then_stopped)
        assert producer.send(b"a" * 64 + b"b" * 64 + b"c" * 64, timeout=DEADLINE) == 64
        assert stopped == [True]
        assert blocks.wait_for(lambda got: got)
    assert blocks.items == [b"a" * 64]


def test_four_threads_sending_on_one_producer_neither_mix_nor_lose_nor_repeat_blocks():
    # Each send is three numbered blocks; the ring is small, so sends meet a
    # full ring in the middle. Each send's blocks must follow each other,
    # each thread's sends come in its order, and every block comes once.
    threads, sends, parts = 4, 300, 3
    name = ring_name("four")
    blocks = Collector()
    with qzcomm.RingConsumer(on_recv=lambda b: blocks.add(bytes(b))) as consumer, \
            qzcomm.RingProducer() as producer:
        consumer.start(name, 64)
        producer.start(name, 64)
        errors = []

        def run(t):
            try:
                for i in range(sends):
                    data = b"".join(struct.pack("<III", t, i, p).ljust(64, b"%c" % (65 + t))
                                    for p in range(parts))
                    assert producer.send(data) == len(data)
            except BaseException as e:
                errors.append(e)

        workers = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(DEADLINE)
        assert not errors, errors
        total = threads * sends * parts
        assert blocks.wait_for(lambda got: len(got) >= total)
    got = [struct.unpack("<III", b[:12]) for b in blocks.items]
    assert len(got) == total
    assert all(b[12:] == b"%c" % (65 + t) * 52 for b, (t, _, _) in zip(blocks.items, got))
    for k in range(0, total, parts):
        t, i, _ = got[k]
        assert got[k:k + parts] == [(t, i, p) for p in range(parts)], "block %d" % k
    for t in range(threads):
        assert [g[1] for g in got[::parts] if g[0] == t] == list(range(sends))


def test_two_threads_sending_to_one_client_each_deliver_their_bytes_whole():
    # Sends larger than the sockets hold: the library's server writes them
    # in steps, and two at once on one client would interleave the steps.
    connects = Collector()
    server, port = listening_server(on_connect=connects.add)
    size = 4 << 20
    payloads = [bytes([65 + k]) * size for k in range(2)]
    with server:
        peer = a_client_that_reads_nothing(port, connects)
        with peer:
            senders = [threading.Thread(target=server.send, args=(p, 1)) for p in payloads]
            for s in senders:
                s.start()
            got = bytearray()
            while len(got) < 2 * size:
                chunk = peer.recv(1 << 20)
                assert chunk, "the stream ended early"
                got.extend(chunk)
            for s in senders:
                s.join(DEADLINE)
    assert bytes(got) in (payloads[0] + payloads[1], payloads[1] + payloads[0])


def test_recv_waits_for_bytes_within_its_timeout():
    connects = Collector()
    server, port = listening_server(on_connect=connects.add)
    with server, qzcomm.TcpClient() as client:
        client.start("127.0.0.1", port, packet_size=0)
        assert connects.wait_for(lambda got: len(got) == 1)
        assert client.recv(64) == b""  # timeout 0: at once
        with pytest.raises(TimeoutError):
            client.recv(64, timeout=0.05)
        got = []
        reader = threading.Thread(target=lambda: got.append(client.recv(64, timeout=DEADLINE)))
        reader.start()
        server.send(b"late bytes", 1)
        reader.join(DEADLINE)
        assert got == [b"late bytes"]
        # A closed connection ends the wait with b"".
        server.disconnect(1)
        assert client.recv(64, timeout=DEADLINE) == b""
    # A close on another thread ends it with ClosedError.
    server, port = listening_server(on_connect=connects.add)
    with server:
        client = qzcomm.TcpClient()
        client.start("127.0.0.1", port, packet_size=0)
        outcome = []

        def wait():
            try:
                outcome.append(client.recv(64, timeout=None))
            except qzcomm.ClosedError as e:
                outcome.append(e)

        reader = threading.Thread(target=wait)
        reader.start()
        client.close()
        reader.join(DEADLINE)
        assert len(outcome) == 1 and isinstance(outcome[0], qzcomm.ClosedError), outcome


@pytest.mark.parametrize("huge", [1e300, float("inf")])
def test_a_huge_or_infinite_timeout_leaves_later_timeouts_working(huge):
    # A sleep of 1e300 s made the watcher's select raise and the watcher end:
    # from then on no timeout ended any wait in the process.
    name, other = ring_name("huge"), ring_name("huge")
    with qzcomm.RingProducer() as first, qzcomm.RingProducer() as second:
        first.start(name, 16)
        second.start(other, 16)
        ended = []

        def send_for_ever():
            ended.append(first.send(b"x" * 16 * 200, timeout=huge))

        t = threading.Thread(target=send_for_ever)
        t.start()
        wait_until(lambda: ring_full(name), what="the first ring to fill")
        outcome = []

        def send_briefly():
            try:
                second.send(b"y" * 16 * 100, timeout=0.2)
            except qzcomm.SendTimeout as e:
                outcome.append(e)

        # On a thread, so that a timeout that never fires fails the test.
        t2 = threading.Thread(target=send_briefly, daemon=True)
        t2.start()
        t2.join(DEADLINE)
        assert len(outcome) == 1, "the 0.2 s timeout did not end the send"
        assert not ended  # the huge timeout has not passed
        first.close()
        t.join(DEADLINE)
        assert ended == [63 * 16]


def test_a_ring_send_with_room_is_never_ended_by_its_timeout():
    # The timeout bounds the waits for room, not the copy: 63 blocks of 1 MiB
    # into an empty ring take longer to copy than these timeouts, yet never
    # wait. The watcher used to stop the producer in the middle of the copy.
    name = ring_name("copy")
    block = 1 << 20
    data = b"c" * (63 * block)
    with qzcomm.RingProducer() as producer:
        producer.start(name, block)
        for timeout in (0.005, 0):
            assert producer.send(data, timeout=timeout) == len(data)
            assert producer.state == qzcomm.STATE_STARTED
            producer.clear()  # no consumer: emptied at once
        # A full ring still ends the send at the timeout, which counts only
        # the wait.
        assert producer.send(data, timeout=0) == len(data)
        with pytest.raises(qzcomm.SendTimeout) as e:
            producer.send(b"more", timeout=0)
        assert e.value.sent == 0
        assert producer.state == qzcomm.STATE_STOPPED


EXIT_HOST = r"""
import sys, threading
sys.path.insert(0, sys.argv[1])
import qzcomm
producer = qzcomm.RingProducer()
producer.start(sys.argv[2], 16)
result = []
worker = threading.Thread(target=lambda: result.append(producer.send(b"x" * 16 * 200)))
worker.start()
print("ready", flush=True)
sys.stdin.read()  # until the test has seen the ring fill: the send waits
"""


def test_a_thread_blocked_in_a_send_does_not_keep_the_program_from_ending():
    # The interpreter joins non-daemon threads before atexit hooks run, so a
    # close made only at atexit never came: the program hung at its end.
    name = ring_name("exit")
    proc = subprocess.Popen([sys.executable, "-c", EXIT_HOST, HERE, name],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        assert wait_line(proc, "ready"), proc.stderr.read()
        wait_until(lambda: ring_full(name, 64), what="the ring to fill")
        rc, out, err = finish(proc)  # closes its stdin: the main thread ends
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert rc == 0 and b"Traceback" not in err, (rc, err)
    assert not os.path.exists(os.path.join(SHM, "QZ" + name))


@pytest.mark.parametrize("kind", ["ring", "server"])
def test_a_ctrl_c_just_after_the_send_lock_is_taken_lets_go_of_it(kind, monkeypatch):
    # A KeyboardInterrupt can land as the lock's acquire returns, before the
    # send could note that it holds the lock: every later send then waited
    # for it for ever.
    original = qzcomm._take

    def take_then_interrupted(*args):
        original(*args)
        raise KeyboardInterrupt

    if kind == "ring":
        endpoint = qzcomm.RingProducer()
        endpoint.start(ring_name("lock"), 64)
        send = lambda timeout: endpoint.send(b"x", timeout=timeout)  # noqa: E731
    else:
        endpoint = qzcomm.TcpServer()
        port = free_port()
        endpoint.start(port)
        peer = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        wait_until(lambda: endpoint.connect_count == 1, what="the client")
        send = lambda timeout: endpoint.send(b"x", 1, timeout=timeout)  # noqa: E731
    try:
        monkeypatch.setattr(qzcomm, "_take", take_then_interrupted)
        with pytest.raises(KeyboardInterrupt):
            send(None)
        monkeypatch.setattr(qzcomm, "_take", original)
        done = []
        t = threading.Thread(target=lambda: done.append(send(DEADLINE)))
        t.start()
        t.join(DEADLINE + 5)
        assert done == [1]
    finally:
        endpoint.close()
        if kind == "server":
            peer.close()


@pytest.mark.skipif(not hasattr(signal, "SIGUSR1"), reason="no SIGUSR1 on this system")
def test_a_ctrl_c_after_the_call_has_left_the_library_leaves_the_endpoint_alone(monkeypatch):
    # A Ctrl-C that lands once the call is back from the library is the
    # interpreter's to raise; the watcher must not stop the producer for it.
    # It is made to land there: the watcher has passed it on (and a signal
    # behind it) before the call puts the wake-up descriptor back.
    host_r, host_w = socket.socketpair()
    host_r.setblocking(False)
    host_w.setblocking(False)
    seen = []
    old_int = signal.signal(signal.SIGINT, lambda *_: seen.append("int"))
    old_usr1 = signal.signal(signal.SIGUSR1, lambda *_: None)
    old_fd = signal.set_wakeup_fd(host_w.fileno())
    original = qzcomm._watcher.unwatch_signals

    def passed_on(signum):
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end:
            if select.select([host_r], [], [], 0.01)[0] and signum in host_r.recv(64):
                return True
        return False

    def interrupted_on_the_way_out(old):
        os.kill(os.getpid(), signal.SIGINT)
        assert passed_on(signal.SIGINT)
        # The watcher has acted on the SIGINT once it passes on what came after.
        os.kill(os.getpid(), signal.SIGUSR1)
        assert passed_on(signal.SIGUSR1)
        original(old)

    try:
        with qzcomm.RingProducer() as producer:
            producer.start(ring_name("late"), 64)
            monkeypatch.setattr(qzcomm._watcher, "unwatch_signals", interrupted_on_the_way_out)
            assert producer.send(b"x" * 64) == 64  # room: it waits for nothing
            monkeypatch.setattr(qzcomm._watcher, "unwatch_signals", original)
            assert seen == ["int"]
            assert producer.state == qzcomm.STATE_STARTED
            assert producer.send(b"y" * 64, timeout=DEADLINE) == 64
    finally:
        signal.set_wakeup_fd(old_fd)
        signal.signal(signal.SIGINT, old_int)
        signal.signal(signal.SIGUSR1, old_usr1)
        host_r.close()
        host_w.close()
