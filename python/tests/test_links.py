"""The package against the C++ side: the example hosts and the qzcomm tool
as peers in other processes."""

import errno
import io
import os
import pickle
import random
import subprocess
import sys
import threading

import pytest

from conftest import (DEADLINE, Collector, finish, free_port, peer, ring_name, wait_line,
                      wait_until)

import qzcomm


def pattern(seed, n):
    return random.Random(seed).randbytes(n) if hasattr(random.Random, "randbytes") else bytes(
        random.Random(seed).getrandbits(8) for _ in range(n))


def send_all(endpoint, data, *args):
    view = memoryview(data)
    while view:
        n = endpoint.send(view, *args)
        view = view[n:]


def test_tcp_echo_is_byte_exact_for_nine_python_clients_of_a_cpp_server():
    for attempt in range(5):
        port = free_port()
        server = subprocess.Popen([peer("QZ_ECHO_SERVER"), str(port), "9"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if wait_line(server, "listening on port"):
            break
        finish(server)  # the port was taken in between: another one
    else:
        pytest.fail("the echo server never listened")
    size = 300_000
    received = [bytearray() for _ in range(9)]
    collectors = [Collector() for _ in range(9)]

    def on_recv_for(i):
        def on_recv(data):
            assert isinstance(data, memoryview) and data.readonly and data.format == "B"
            received[i].extend(data)
            collectors[i].add(len(data))
        return on_recv

    clients = [qzcomm.TcpClient(on_recv=on_recv_for(i)) for i in range(9)]
    try:
        for c in clients:
            c.start("127.0.0.1", port)
        payloads = [pattern(i, size) for i in range(9)]
        senders = [threading.Thread(target=send_all, args=(c, p)) for c, p in zip(clients, payloads)]
        for t in senders:
            t.start()
        for t in senders:
            t.join(DEADLINE)
        for i in range(9):
            assert collectors[i].wait_for(lambda _: len(received[i]) >= size), "client %d" % i
            assert bytes(received[i]) == payloads[i], "client %d got other bytes" % i
    finally:
        for c in clients:
            c.close()
    rc, out, err = finish(server)
    assert rc == 0, err
    assert out.count(b" gone") == 9


def test_tcp_echo_is_byte_exact_for_a_python_server_and_nine_tool_clients():
    size = 200_000
    payloads = [pattern(100 + i, size) for i in range(9)]

    def on_recv(data, client_id):
        # The echo runs on the server's worker; a full socket takes the rest
        # on the next pass.
        send_all(server, data, client_id)

    connects = Collector()
    with qzcomm.TcpServer(on_recv=on_recv, on_connect=connects.add) as server:
        for attempt in range(5):
            port = free_port()
            try:
                server.start(port)
                break
            except qzcomm.StartError as e:
                assert e.code == qzcomm.ERR_BIND
        tool = peer("QZ_TOOL")
        procs = [subprocess.Popen([tool, "connect", "--quit-after", "0", "127.0.0.1", str(port)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE) for _ in range(9)]
        results = [None] * 9

        # Per tool: its input goes in on one thread while this one reads the
        # echo; the input ends only once the whole echo is back and all nine
        # are connected, and the tool then quits at once (--quit-after 0).
        def run(i):
            p = procs[i]
            writer = threading.Thread(target=p.stdin.write, args=(payloads[i],))
            writer.start()
            echo = bytearray()
            while len(echo) < size:
                chunk = p.stdout.read1(65536)
                if not chunk:
                    break
                echo.extend(chunk)
            writer.join(DEADLINE)
            # All nine hold their slots at once before any of them leaves.
            connects.wait_for(lambda items: len(items) >= 9)
            p.stdin.close()
            rc = p.wait(DEADLINE)
            results[i] = (rc, bytes(echo) + p.stdout.read(), p.stderr.read())

        killer = threading.Timer(DEADLINE, lambda: [p.kill() for p in procs])
        killer.start()
        runners = [threading.Thread(target=run, args=(i,)) for i in range(9)]
        for t in runners:
            t.start()
        for t in runners:
            t.join(DEADLINE + 10)
        killer.cancel()
        assert connects.wait_for(lambda items: len(items) == 9)
        assert sorted(connects.items) == list(range(1, 10))
        for (rc, out, err), data in zip(results, payloads):
            assert rc == 0, err
            assert out == data


def test_ten_thousand_numbered_blocks_from_cpp_to_python_and_back():
    count = 10_000
    # C++ producer -> Python consumer.
    name = ring_name("in")
    blocks = Collector()
    threads = set()

    def on_block(block):
        assert isinstance(block, memoryview) and block.readonly
        threads.add(threading.get_ident())
        blocks.add(bytes(block))

    with qzcomm.RingConsumer(on_recv=on_block) as consumer:
        consumer.start(name, block_size=1024)
        rc, _, err = finish(subprocess.Popen([peer("QZ_SHM_PRODUCER"), name, str(count)],
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        assert rc == 0, err
        assert blocks.wait_for(lambda items: len(items) >= count)
    assert blocks.items == [b"message %d" % i for i in range(count)]
    assert threading.get_ident() not in threads

    # Python producer -> C++ consumer.
    name = ring_name("out")
    consumer = subprocess.Popen([peer("QZ_SHM_CONSUMER"), name, str(count)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert wait_line(consumer, "waiting for %d blocks" % count)
    # The consumer prints every block: its output is drained as it comes, or
    # a full pipe would stop it, and the ring with it.
    printed = []
    drain = threading.Thread(target=lambda: printed.append(consumer.stdout.read()))
    drain.start()
    with qzcomm.RingProducer() as producer:
        producer.start(name, block_size=1024)
        for i in range(count):
            assert producer.send(b"message %d" % i) == len(b"message %d" % i)
        try:
            rc = consumer.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            consumer.kill()
            rc = consumer.wait()
        err = consumer.stderr.read()
    drain.join(DEADLINE)
    assert rc == 0, err
    lines = [l for l in printed[0].decode().splitlines() if not l.startswith("[")]
    assert lines == ["message %d" % i for i in range(count)]


def _taken_port():
    import socket
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", 0))
    s.listen()
    return s


# (case, code, errno, words the message must hold): the library's last
# error line for the endpoint rides on the exception, with the system's
# reason and its errno where the line names one.
START_FAILURES = [
    ("bind", qzcomm.ERR_BIND, errno.EADDRINUSE, "Address already in use"),
    ("connect", qzcomm.ERR_CONNECT, errno.ECONNREFUSED, "Connection refused"),
    ("ring-name", qzcomm.ERR_SHAREMEM, None, "bad shareName"),
    ("ring-slash", qzcomm.ERR_SHAREMEM, errno.EINVAL, "'a/b'"),
]


@pytest.mark.parametrize("case,code,number,words", START_FAILURES, ids=[c[0] for c in START_FAILURES])
def test_a_failed_start_raises_with_the_library_code_and_its_reason(case, code, number, words):
    holder = _taken_port() if case == "bind" else None
    try:
        if case == "bind":
            endpoint, args = qzcomm.TcpServer(), (holder.getsockname()[1],)
        elif case == "connect":
            endpoint, args = qzcomm.TcpClient(), ("127.0.0.1", free_port())
        elif case == "ring-name":
            endpoint, args = qzcomm.RingConsumer(), ("n" * 80, 1024)
        else:
            endpoint, args = qzcomm.RingProducer(), ("a/b", 1024)
        with endpoint:
            with pytest.raises(qzcomm.StartError) as info:
                endpoint.start(*args)
            e = info.value
            assert e.code == code and isinstance(e, qzcomm.QZCommError)
            assert words in str(e) and e.detail and e.detail in str(e), str(e)
            assert endpoint.last_error == e.detail and "\n" not in e.detail
            assert e.errno == number
            if number is not None:
                assert e.reason == os.strerror(number)
    finally:
        if holder is not None:
            holder.close()


SHUTDOWN_HOST = r"""
import sys, threading, time
sys.path.insert(0, sys.argv[1])
import qzcomm
mode = sys.argv[2]
got = threading.Event()
def echo(data, cid):
    if mode == "handler" and b"late" in data:
        # Answers only once the interpreter has begun to exit, so that the
        # exit hook closes the server under this handler (given a moment).
        until = time.monotonic() + 30
        while not qzcomm._exiting and time.monotonic() < until:
            time.sleep(0.001)
        time.sleep(0.2)
    server.send(data, cid)
server = qzcomm.TcpServer(on_recv=echo)
for port in range(int(sys.argv[3]), int(sys.argv[3]) + 50):
    try:
        server.start(port)
        break
    except qzcomm.StartError:
        pass
client = qzcomm.TcpClient(on_recv=lambda data: got.set())
client.start("127.0.0.1", port)
consumer = qzcomm.RingConsumer(on_recv=lambda block: got.set())
consumer.start(sys.argv[4], 256)
producer = qzcomm.RingProducer()
producer.start(sys.argv[4], 256)
client.send(b"ping")
producer.send(b"block")
got.wait(30)
if mode == "interrupt":
    try:
        print("ready", flush=True)
        # In short waits: a SIGINT that comes before a wait has begun is seen
        # as that wait ends, where one long wait would sleep it out.
        for _ in range(1200):
            time.sleep(0.05)
    except KeyboardInterrupt:
        sys.exit(3)
if mode == "handler":
    client.send(b"late")
# Ends with every endpoint still running and the handlers still armed.
print("ready", flush=True)
"""


@pytest.mark.parametrize("mode", ["exit", "interrupt", "handler"])
def test_a_python_host_ends_with_its_endpoints_running(mode):
    import signal
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    proc = subprocess.Popen([sys.executable, "-c", SHUTDOWN_HOST, here, mode,
                             str(free_port()), ring_name("exit")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert wait_line(proc, "ready")
    if mode == "interrupt":
        proc.send_signal(signal.SIGINT)
    rc, out, err = finish(proc)
    assert rc == (3 if mode == "interrupt" else 0), err
    assert b"Traceback" not in err, err


def test_a_loan_holds_the_send_turn_and_a_slice_kept_past_it_is_found():
    name = ring_name("loanturn")
    blocks = Collector()
    with qzcomm.RingConsumer(on_recv=lambda b: blocks.add(bytes(b))) as consumer:
        consumer.start(name, block_size=64)
        with qzcomm.RingProducer() as producer:
            producer.start(name, block_size=64)
            sent = []
            with producer.loan(4) as block:
                block[:4] = b"loan"
                t = threading.Thread(target=lambda: sent.append(producer.send(b"send")))
                t.start()
                # The send waits for the loan's turn (the library would
                # refuse it with ERR_RING_LOANED): seen in its frames.
                wait_until(lambda: any(f.f_code.co_name == "_take"
                                       for f in frames_of(t.ident)),
                           what="the send to wait for the loan's turn")
            t.join(DEADLINE)
            assert sent == [4]
            assert blocks.wait_for(lambda got: got == [b"loan", b"send"])
            # A slice, a view of the view, or the exporter itself kept past
            # the block: found as it is left, and nothing is published.
            for keep in (lambda v: v[2:4], lambda v: v.obj, lambda v: memoryview(v)[1:]):
                with pytest.raises(BufferError):
                    with producer.loan(4) as block:
                        block[:4] = b"torn"
                        kept = keep(block)
                del kept
            assert producer.send(b"end") == 3
            assert blocks.wait_for(lambda got: len(got) >= 3)
    assert blocks.items == [b"loan", b"send", b"end"]


@pytest.mark.parametrize("length, error", [
    (2**32 + 16, ValueError),  # wrapped by the C int, it published 16 bytes
    (-2**32 + 16, ValueError),
    (65, ValueError),
    (-1, ValueError),
    (3.5, TypeError),  # refused only after the library's loan: it stayed out
    (None, TypeError),
    ("16", TypeError),
])
def test_a_bad_loan_length_is_refused_and_the_block_given_back(length, error):
    name = ring_name("loanlen")
    blocks = Collector()
    with qzcomm.RingConsumer(on_recv=lambda b: blocks.add(bytes(b))) as consumer:
        consumer.start(name, block_size=64)
        with qzcomm.RingProducer() as producer:
            producer.start(name, block_size=64)
            # Given to loan(): refused at once where the block size does not
            # matter; set inside the block: refused as it is left.
            if length is not None and (error is TypeError or abs(length) > 2**31):
                with pytest.raises(error):
                    producer.loan(length)
            with pytest.raises(error):
                loan = producer.loan()
                with loan as block:
                    block[:16] = b"L" * 16
                    loan.length = length
            # Length 0 publishes nothing, as an empty send writes nothing.
            with producer.loan(0) as block:
                block[:4] = b"zero"
            # The producer is as it was: a send and a loan both go through.
            assert producer.send(b"send", timeout=DEADLINE) == 4
            with producer.loan(4, timeout=DEADLINE) as block:
                block[:4] = b"loan"
            assert blocks.wait_for(lambda got: len(got) >= 2)
    assert blocks.items == [b"send", b"loan"]


def test_a_loan_left_on_another_thread_publishes_and_frees_the_send_turn():
    # A context manager handed to another thread to leave (an ExitStack, an
    # executor): the turn, taken by the thread that entered, stayed held.
    name = ring_name("loanhand")
    blocks = Collector()
    with qzcomm.RingConsumer(on_recv=lambda b: blocks.add(bytes(b))) as consumer:
        consumer.start(name, block_size=16)
        with qzcomm.RingProducer() as producer:
            producer.start(name, block_size=16)
            for how in ("publish", "raise"):
                loan = producer.loan(16)
                block = loan.__enter__()
                block[:] = how[0].encode() * 16
                left = []

                def leave():
                    try:
                        if how == "publish":
                            left.append(loan.__exit__(None, None, None))
                        else:
                            left.append(loan.__exit__(RuntimeError, RuntimeError(), None))
                    except BaseException as e:  # noqa: B036
                        left.append(e)

                t = threading.Thread(target=leave)
                t.start()
                t.join(DEADLINE)
                assert left == [False]
                del block
                assert producer.send(b"entering thread", timeout=DEADLINE) == 15
                t = threading.Thread(target=lambda: left.append(
                    producer.send(b"a third thread", timeout=DEADLINE)))
                t.start()
                t.join(DEADLINE)
                assert left == [False, 14]
            assert blocks.wait_for(lambda got: len(got) >= 5)
    assert blocks.items == [b"p" * 16, b"entering thread", b"a third thread",
                            b"entering thread", b"a third thread"]


def test_a_loan_left_on_another_thread_hands_the_turn_back_in_one_step():
    # B leaves A's loan; at each line B runs in leaving it, B is held and A
    # sends. The turn went back in two steps: between them A's send was
    # refused as if from a handler (RuntimeError), or went in on the turn A
    # still held, and B's step after it then freed the turn under that send,
    # so that a third thread's send went in beside it. A's send must be
    # refused with ERR_RING_LOANED (before the hand-over) or go through on a
    # turn of its own, which no other thread's send gets while it runs.
    name = ring_name("loanstep")
    blocks = Collector()
    package = qzcomm.__file__
    with qzcomm.RingConsumer(on_recv=lambda b: blocks.add(bytes(b))) as consumer:
        consumer.start(name, block_size=16)
        with qzcomm.RingProducer() as producer:
            producer.start(name, block_size=16)
            turn = getattr(producer, "_turn", None)
            expected, at = [], 0
            while True:
                at += 1
                held, resume, left = threading.Event(), threading.Event(), []
                lines = [0]

                def tracer(frame, event, _arg):
                    # Not while B holds the turn's own lock, which A would wait for.
                    if event == "line" and frame.f_code.co_filename == package and not (
                            turn is not None and turn._lock.locked()):
                        lines[0] += 1
                        if lines[0] == at:
                            held.set()
                            assert resume.wait(DEADLINE)
                    return tracer

                def leave():
                    sys.settrace(tracer)
                    try:
                        left.append(loan.__exit__(None, None, None))
                    finally:
                        sys.settrace(None)
                        held.set()

                loan = producer.loan(16)
                block = loan.__enter__()
                block[:] = b"%016d" % at
                del block
                expected.append(b"%016d" % at)
                b = threading.Thread(target=leave)
                b.start()
                assert held.wait(DEADLINE)
                if left:
                    b.join(DEADLINE)
                    assert left == [False]
                    break  # B ran every line before this one
                beside = []

                def inside_a_send(*args, real=producer._send):
                    resume.set()
                    b.join(DEADLINE)
                    c = threading.Thread(target=lambda: beside.append(
                        _outcome(lambda: producer.send(b"third thread", timeout=0))))
                    c.start()
                    c.join(DEADLINE)
                    return real(*args)

                producer._send = inside_a_send
                try:
                    got = _outcome(lambda: producer.send(b"A%d" % at))
                finally:
                    del producer._send
                    resume.set()
                    b.join(DEADLINE)
                assert left == [False], (at, left)
                if got == len(b"A%d" % at):
                    expected.append(b"A%d" % at)
                    assert beside == ["SendTimeout"], (at, beside)
                else:
                    assert got == "ERR_RING_LOANED" and beside == [], (at, got, beside)
            assert at > 5
            assert producer.send(b"end", timeout=DEADLINE) == 3
            expected.append(b"end")
            assert blocks.wait_for(lambda got: len(got) >= len(expected))
    assert blocks.items == expected


def _outcome(send):
    """What a send gave: its count, or the name of what it raised."""
    try:
        return send()
    except qzcomm.SendError as e:
        return type(e).__name__ if isinstance(e, qzcomm.SendTimeout) else \
            qzcomm._CODE_NAMES.get(e.code, e.code)
    except Exception as e:  # noqa: B902
        return repr(e)


def frames_of(ident):
    """The frames of thread `ident`'s stack now, innermost first."""
    frame = sys._current_frames().get(ident)
    while frame is not None:
        yield frame
        frame = frame.f_back


def test_loaned_blocks_are_filled_in_place_and_misuse_publishes_nothing():
    name = ring_name("loan")
    blocks = Collector()
    with qzcomm.RingConsumer(on_recv=lambda b: blocks.add(bytes(b))) as consumer:
        consumer.start(name, block_size=64)
        with qzcomm.RingProducer() as producer:
            producer.start(name, block_size=64)
            expected = []
            for i in range(300):
                data = pattern(i, 1 + i % 64)
                loan = producer.loan()
                with loan as block:
                    assert isinstance(block, memoryview) and not block.readonly
                    assert len(block) == 64
                    loan.length = io.BytesIO(data).readinto(block)
                expected.append(data)
            with producer.loan(3) as block:
                block[:3] = b"abc"
            expected.append(b"abc")
            # An exception inside gives the block back; a second loan, a bad
            # length and a view still alive at the end publish nothing.
            with pytest.raises(RuntimeError):
                with producer.loan() as block:
                    block[:4] = b"torn"
                    raise RuntimeError("the host failed half-way")
            with producer.loan(4) as block:
                with pytest.raises(qzcomm.SendError) as e:
                    with producer.loan():
                        pass
                assert e.value.code == qzcomm.ERR_RING_LOANED
                block[:4] = b"kept"
            expected.append(b"kept")
            with pytest.raises(BufferError):
                with producer.loan() as block:
                    block[:8] = b"escaped!"
                    # An object holding the view's buffer, as a numpy array
                    # made with frombuffer does.
                    kept = pickle.PickleBuffer(block)
            del kept
            assert producer.send(b"end") == 3
            expected.append(b"end")
            assert blocks.wait_for(lambda items: len(items) >= len(expected))
            # A loan across stop() ended there: not published.
            loan = producer.loan()
            with pytest.raises(qzcomm.SendError) as e:
                with loan as block:
                    producer.stop()
                    block[:4] = b"late"
            assert e.value.code == qzcomm.ERR_RING_STOPPED
    assert blocks.items == expected


FORKING_HOST = r"""
import os, sys, threading, time
sys.path.insert(0, sys.argv[1])
import qzcomm
port, name, stuck = int(sys.argv[2]), sys.argv[3], sys.argv[4]
cond = threading.Condition()
got = {"server": b"", "client": b"", "ring": b""}
def keep(what):
    def add(data, *_):
        with cond:
            got[what] += bytes(data)
            cond.notify_all()
    return add
def wait_for(want):
    end = time.monotonic() + 30
    with cond:
        while any(len(got[k]) < len(v) for k, v in want.items()):
            left = end - time.monotonic()
            if left <= 0:
                return False
            cond.wait(left)
    return True
server = qzcomm.TcpServer(on_recv=keep("server"))
server.start(port)
client = qzcomm.TcpClient(on_recv=keep("client"))
consumer = qzcomm.RingConsumer(on_recv=keep("ring"))
consumer.start(name, 64)
producer = qzcomm.RingProducer()
producer.start(name, 64)
client.start("127.0.0.1", port)
end = time.monotonic() + 30
while server.connect_count < 1 and time.monotonic() < end:
    time.sleep(0.01)
want = {"server": b"", "client": b"", "ring": b""}
def stream(first, count):
    for i in range(first, first + count):
        up, down, block = b"u%05d;" % i, b"d%05d;" % i, b"r%05d;" % i
        client.send(up)
        want["server"] += up
        server.send(down, 1)
        want["client"] += down
        producer.send(block)
        want["ring"] += block
    assert wait_for(want), got
stream(0, 50)
# A call counted in progress across the fork: a send waiting on a full ring
# that nobody reads.
full = qzcomm.RingProducer()
full.start(stuck, 16)
for _ in range(63):
    full.send(b"x")
waiting = threading.Thread(target=lambda: full.send(b"waits"), daemon=True)
waiting.start()
end = time.monotonic() + 30
while full._calls < 1 and time.monotonic() < end:
    time.sleep(0.01)
pid = os.fork()
if pid == 0:
    try:
        producer.send(b"child")
        os._exit(4)
    except qzcomm.SendError:
        pass
    # The parent's send in progress is no call of the child's: the release is
    # not left to it.
    full.close()
    if qzcomm._deferred:
        os._exit(6)
    # Ends with the other endpoints open: the exit hook closes them.
    sys.exit(0)
end = time.monotonic() + 30
while True:
    r, status = os.waitpid(pid, os.WNOHANG)
    if r == pid:
        break
    if time.monotonic() > end:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        print("child hung", flush=True)
        sys.exit(5)
    time.sleep(0.01)
print("child status", status, flush=True)
stream(50, 50)
assert got == want, (got, want)
assert server.connect_count == 1 and client.connect_count == 1
full.close()
for e in (client, server, producer, consumer):
    e.close()
print("whole", flush=True)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's allocator hangs the children of a threaded fork")
def test_a_forked_python_child_that_ends_leaves_the_parents_links_whole():
    """A child made by os.fork ends (its exit hook closes the endpoints it
    inherited, one of them with a send of the parent's in progress): it ends
    at once, its send into the parent's ring is refused, and the parent's
    three links go on whole."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    proc = subprocess.Popen([sys.executable, "-c", FORKING_HOST, here, str(free_port()),
                             ring_name("forkpy"), ring_name("forkfull")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    rc, out, err = finish(proc)
    assert rc == 0, (out, err)
    assert b"child status 0\n" in out, (out, err)
    assert b"whole\n" in out, (out, err)


FORK_INSIDE_A_CALL = r"""
import os, select, sys, threading, time
sys.path.insert(0, sys.argv[1])
import qzcomm
name, where = sys.argv[2], sys.argv[3]
got = []
r, w = os.pipe()
forked = []

def on_recv(view):
    got.append(bytes(view))
    if where != "handler" or forked:
        return
    pid = os.fork()
    if pid == 0:
        # The child goes on inside this handler: it is counted, and its
        # return takes it off again (an error there comes to the hook).
        sys.unraisablehook = lambda _unraisable: os._exit(8)
        os.close(r)
        os.write(w, b"depth %d\n" % qzcomm._handler_depth())
        return
    forked.append(pid)

consumer = qzcomm.RingConsumer(on_recv=on_recv)
consumer.start(name, 64)
producer = qzcomm.RingProducer()
producer.start(name, 64)
if where == "loan":
    pid = -1
    try:
        with producer.loan() as block:
            block[:5] = b"hello"
            pid = os.fork()
            if pid == 0:
                os.close(r)
                # The with block is a call of the child's thread: the release
                # is left to its end.
                producer.close()
                os.write(w, b"deferred %d\n" % (id(producer) in qzcomm._deferred))
            else:
                forked.append(pid)
    except qzcomm.SendError:
        if pid != 0:
            raise
    if pid == 0:
        os.write(w, b"left %d %d\n" % (producer._calls, id(producer) in qzcomm._deferred))
        os._exit(0)
else:
    producer.send(b"hello")
end = time.monotonic() + 30
while not forked and time.monotonic() < end:
    time.sleep(0.01)
os.close(w)
out = b""
status = None
while time.monotonic() < end:
    ready, _, _ = select.select([r], [], [], 0.05)
    if ready:
        chunk = os.read(r, 4096)
        out += chunk
    p, st = os.waitpid(forked[0], os.WNOHANG)
    if p:
        status = st
        break
if status is None:
    os.kill(forked[0], 9)
    os.waitpid(forked[0], 0)
while True:
    chunk = os.read(r, 4096)
    if not chunk:
        break
    out += chunk
sys.stdout.write(out.decode())
print("child status", status, flush=True)
end = time.monotonic() + 30
while not got and time.monotonic() < end:
    time.sleep(0.01)
print("parent got", [g[:5] for g in got], flush=True)
producer.close()
consumer.close()
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's allocator hangs the children of a threaded fork")
@pytest.mark.parametrize("where, child_says", [
    # close() inside a loan's with block: the release waits for its end.
    ("loan", b"deferred 1\nleft 0 0\n"),
    # A fork inside a handler, on the reader: the child's handler is counted.
    ("handler", b"depth 1\n"),
])
def test_a_forked_child_keeps_the_calls_its_own_thread_is_inside(where, child_says):
    """The thread that forks is the child's one thread, still inside the
    handler or the loan's with block it forked from: the child counts them
    as the parent does, so a close() there leaves the release to the block's
    end and the handler's return finds itself counted."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    proc = subprocess.Popen([sys.executable, "-c", FORK_INSIDE_A_CALL, here,
                             ring_name("forkin" + where), where],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    rc, out, err = finish(proc)
    assert rc == 0, (out, err)
    assert child_says + b"child status 0\n" in out, (out, err)
    assert b"parent got [b'hello']\n" in out, (out, err)
