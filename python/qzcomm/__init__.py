"""LibQZComm for Python: a TCP server and client, and a one-way ring of blocks
in named shared memory between two processes, over the library's C interface
(libqzcomm_c) through ctypes.

    TcpServer    serves clients 1 to 9 on a port
    TcpClient    one IPv4 connection to a server
    RingProducer writes blocks into a ring (send)
    RingConsumer takes the blocks out again (on_recv)

Callbacks. An endpoint takes its event handlers as keyword arguments; any may
be left out. They run on the library's threads, not on the thread that made
the endpoint:

    handler              endpoint         thread
    on_connect(id)       TcpServer        the server's worker (id 1 to 9)
    on_connect()         TcpClient        the calling thread, inside start()
    on_recv(data, id)    TcpServer        the server's worker; data: bytes
    on_recv(data)        TcpClient        the client's worker; data: bytes
    on_recv(block)       RingConsumer     the consumer's reader; block: a
                                          read-only memoryview over the block
                                          in shared memory, valid during the
                                          call only (bytes(block) copies it)
    on_send(n, id)       TcpServer        the calling thread, inside send()
    on_send(n)           TcpClient        the calling thread, inside send()
    on_disconnect(id)    TcpServer        the server's worker: client id left
    on_log(text, level)  every endpoint   the thread that raised the message

A handler may call any method of any endpoint, including stop() and close()
of its own (which then do not wait for the thread the handler runs on), and
should not block: the thread serves nothing else meanwhile. A handler runs
with the GIL held, so a slow one holds up the link; every call into the
library releases the GIL while it runs, so a stop() that waits for a running
handler cannot dead-lock with it. An exception a handler raises does not
reach the library: it is reported through sys.unraisablehook (by default a
traceback on standard error) and the link goes on. The one exception to
that is a KeyboardInterrupt in a handler run on the main thread (Ctrl-C lands
there): the call that ran the handler, send() or start(), raises it as it
returns.

Every endpoint is a context manager: leaving the with block stops and
releases it; close() does the same. Its methods may be called from several
threads; a close() while another thread is inside one of them stops the
endpoint at once (a send() waiting on a full ring returns what it wrote) and
leaves only the freeing of the handle to the last such call, as it returns.
The endpoints still open when the interpreter exits are closed then, so a
program may simply end: a handler still running on a library thread at that
moment may find its endpoint closed or stopped, and the ClosedError or
SendError that its calls raise then end it quietly.
"""

import atexit
import operator
import sys
import threading
import weakref

from . import _native
from ._native import LibraryNotFound

__all__ = [
    "TcpServer",
    "TcpClient",
    "RingProducer",
    "RingConsumer",
    "QZCommError",
    "StartError",
    "SendError",
    "ClosedError",
    "LibraryNotFound",
    "library_version",
    "ERR_OK",
    "ERR_SOCKET",
    "ERR_SETSOCKOPT",
    "ERR_BIND",
    "ERR_LISTEN",
    "ERR_CONNECT",
    "ERR_SHAREMEM",
    "ERR_RING_PARAM",
    "ERR_SEND_PARAM",
    "ERR_CLIENT_CLOSED",
    "ERR_CLIENT_ID",
    "ERR_SEND_FAILED",
    "STATE_IDLE",
    "STATE_STARTING",
    "STATE_STARTED",
    "STATE_STOPPED",
    "LOG_INFO",
    "LOG_ERROR",
]

__version__ = "0.1.0"

# The library's codes, states and log levels (the values of qzcomm_c.h).
ERR_OK = 0
ERR_SOCKET = 3
ERR_SETSOCKOPT = 4
ERR_BIND = 5
ERR_LISTEN = 7
ERR_CONNECT = 12
ERR_SHAREMEM = 16
ERR_RING_PARAM = -1
ERR_SEND_PARAM = -1001
ERR_CLIENT_CLOSED = -1002
ERR_CLIENT_ID = -1003
ERR_SEND_FAILED = -1004
STATE_IDLE = 0
STATE_STARTING = 1
STATE_STARTED = 2
STATE_STOPPED = 4
LOG_INFO = 1
LOG_ERROR = 3

_CODE_NAMES = {
    v: k
    for k, v in list(globals().items())
    if k.startswith("ERR_") and k != "ERR_OK" and isinstance(v, int)
}


class QZCommError(Exception):
    """A failure the library reported; `code` is its result code."""

    def __init__(self, message, code):
        super().__init__("%s: %s (%d)" % (message, _CODE_NAMES.get(code, "code"), code))
        self.code = code


class StartError(QZCommError):
    """start() failed; `code` is the positive code the library returned."""


class SendError(QZCommError):
    """send() failed; `code` is the negative code the library returned."""


class ClosedError(ValueError):
    """A method was called on an endpoint that has been closed."""


# Set by the exit hook before it closes what is still open: from then on a
# handler's failure that the closing caused is not reported (see the hook).
_exiting = False


def library_version():
    """The version of the C library loaded, such as "0.1.0"."""
    return _native.library().qzcomm_version().decode("ascii")


# Endpoints not yet closed, closed at interpreter exit so that no library
# thread calls into an interpreter that is going away.
_live = weakref.WeakSet()
_live_lock = threading.Lock()

# The ctypes callbacks of endpoints closed from inside one of their own
# handlers. That handler's thread is still inside a ctypes callback when close
# returns, so its trampolines must not be freed; they are kept for the life of
# the process (a few hundred bytes per such close).
_retired = []

# Which threads are running a handler right now, and whether a Ctrl-C hit one
# of them that ran inside a call on this thread.
_in_handler = threading.local()


def _interrupted():
    """A Ctrl-C lands on the main thread, often in a handler run inside
    send() or start(). Its KeyboardInterrupt would end in the ctypes callback,
    which drops it: it is kept and raised by the call once it returns."""
    if threading.current_thread() is threading.main_thread():
        _in_handler.interrupt = True
        return True
    return False


def _chain_unraisable_hook():
    """The interpreter checks for Ctrl-C on entering a function, so one can
    also arrive before a trampoline's own code runs; ctypes hands it to
    sys.unraisablehook then, where it is taken back in the same way."""
    previous = sys.unraisablehook

    def hook(unraisable):
        ours = getattr(unraisable.object, "_qzcomm_trampoline", False)
        if ours and isinstance(unraisable.exc_value, KeyboardInterrupt) and _interrupted():
            return
        # At exit the endpoints are closed under handlers that may still run
        # on library threads; what they meet then is the exit, not a fault.
        if ours and _exiting and isinstance(unraisable.exc_value, (ClosedError, SendError)):
            return
        previous(unraisable)

    sys.unraisablehook = hook


_chain_unraisable_hook()


@atexit.register
def _close_all():
    global _exiting
    _exiting = True
    with _live_lock:
        endpoints = list(_live)
    for e in endpoints:
        e.close()


def _data_args(data):
    """(pointer source, length) for a bytes-like object, without a copy where
    ctypes can point into it: bytes as they are, a writable buffer through
    from_buffer; a read-only one that is not bytes is copied once."""
    if isinstance(data, bytes):
        return data, len(data)
    view = memoryview(data)
    if view.ndim != 1 or view.format not in ("B", "b", "c") or not view.c_contiguous:
        view = view.cast("B") if view.c_contiguous else memoryview(view.tobytes())
    n = view.nbytes
    if view.readonly:
        return view.tobytes(), n
    if n == 0:
        return None, 0
    return (_native.ctypes.c_char * n).from_buffer(view), n


def _check_len(n):
    if n > 0x7FFFFFFF:
        raise ValueError("qzcomm: at most 2147483647 bytes per call")


def _int(value, what, low=-0x80000000, high=0x7FFFFFFF):
    """value as an int in [low, high]. ctypes would wrap a number outside the
    C type silently (port 65536 + p would be port p, client 2**32 + 1 client
    1), so it is refused here instead."""
    value = operator.index(value)
    if not low <= value <= high:
        raise OverflowError("qzcomm: %s must be %d to %d, not %d" % (what, low, high, value))
    return value


class _Endpoint:
    _create = None  # name of the C create function
    _ring = False

    def __init__(self, on_connect=None, on_recv=None, on_send=None, on_disconnect=None, on_log=None):
        lib = _native.library()
        self._lib = lib
        self._handle = None
        self._lock = threading.Lock()
        # Calls into the library running now, on any thread, and whether a
        # close() has left the release of the handle to the last of them (see
        # _call).
        self._calls = 0
        self._release_later = False
        handlers = self._trampolines(on_connect, on_recv, on_send, on_disconnect, on_log)
        cb = _native.Callbacks()
        # Every ctypes callback stays referenced by this object (through the
        # struct and _keep) for as long as the endpoint can call it.
        self._keep = []
        for field, kind in _native.Callbacks._fields_:
            fn = handlers.get(field)
            if fn is not None:
                fn._qzcomm_trampoline = True
                c = kind(fn)
                self._keep.append(c)
                setattr(cb, field, c)
        self._callbacks = cb
        handle = getattr(lib, self._create)(_native.ctypes.byref(cb), None)
        if not handle:
            raise MemoryError("qzcomm: no endpoint could be created")
        self._handle = handle
        with _live_lock:
            _live.add(self)

    # -- turning the C calls into Python calls --------------------------------

    def _trampolines(self, on_connect, on_recv, on_send, on_disconnect, on_log):
        """The C callbacks for the handlers given. An exception leaving a
        handler leaves the trampoline too, and ctypes reports it through
        sys.unraisablehook: nothing of it reaches the library."""

        def enter():
            _in_handler.depth = getattr(_in_handler, "depth", 0) + 1

        def leave():
            _in_handler.depth -= 1

        interrupted = _interrupted

        out = {}
        if on_connect is not None:
            wants_id = not isinstance(self, TcpClient)

            def connect(_user, client_id):
                enter()
                try:
                    if wants_id:
                        on_connect(client_id)
                    else:
                        on_connect()
                except KeyboardInterrupt:
                    if not interrupted():
                        raise
                finally:
                    leave()

            out["on_connect"] = connect
        if on_recv is not None:
            out["on_recv"] = self._recv_trampoline(on_recv, enter, leave)
        if on_send is not None:
            wants_id = isinstance(self, TcpServer)

            def send(_user, _data, length, client_id):
                enter()
                try:
                    if wants_id:
                        on_send(length, client_id)
                    else:
                        on_send(length)
                except KeyboardInterrupt:
                    if not interrupted():
                        raise
                finally:
                    leave()

            out["on_send"] = send
        if on_disconnect is not None:

            def disconnect(_user, client_id):
                enter()
                try:
                    on_disconnect(client_id)
                except KeyboardInterrupt:
                    if not interrupted():
                        raise
                finally:
                    leave()

            out["on_disconnect"] = disconnect
        if on_log is not None:

            def log(_user, text, level):
                enter()
                try:
                    on_log(text.decode("utf-8", "replace"), level)
                except KeyboardInterrupt:
                    if not interrupted():
                        raise
                finally:
                    leave()

            out["on_log"] = log
        return out

    def _recv_trampoline(self, on_recv, enter, leave):
        string_at = _native.ctypes.string_at
        wants_id = isinstance(self, TcpServer)

        def recv(_user, data, length, client_id):
            enter()
            try:
                if wants_id:
                    on_recv(string_at(data, length), client_id)
                else:
                    on_recv(string_at(data, length))
            except KeyboardInterrupt:
                if not interrupted():
                    raise
            finally:
                leave()

        return recv

    # -- the operations every endpoint shares ----------------------------------

    def _call(self, name, *args):
        """Calls the C function `name` on the handle, counted while it runs.

        The core's release is safe beside calls already inside the endpoint:
        it ends them (a waiting send returns) and frees the endpoint once the
        last has left. What it cannot cover is a thread that has read the
        handle here and not yet entered the library: qzcomm_release frees the
        handle itself, and that thread would enter with freed memory. So while
        calls are counted, close() stops the endpoint but leaves qzcomm_release
        to the last of them (_leave); that deferral covers nothing else."""
        with self._lock:
            h = self._handle
            if h is None:
                raise ClosedError("qzcomm: the endpoint is closed")
            self._calls += 1
        try:
            result = getattr(self._lib, name)(h, *args)
        finally:
            self._leave(h)
        if getattr(_in_handler, "interrupt", False) and getattr(_in_handler, "depth", 0) == 0:
            _in_handler.interrupt = False
            raise KeyboardInterrupt
        return result

    def _leave(self, h):
        """Ends one counted call; the last one out after a close() releases."""
        with self._lock:
            self._calls -= 1
            last = self._calls == 0 and self._release_later
            if last:
                self._release_later = False
        if last:
            self._release(h)

    def _release(self, h):
        self._lib.qzcomm_release(h)
        if getattr(_in_handler, "depth", 0) > 0:
            _retired.append((self._callbacks, self._keep))

    def _start(self, address, port, name, packet_size):
        port = _int(port, "port", 0, 0xFFFF)
        packet_size = _int(packet_size, "packet_size")
        rc = self._call("qzcomm_start", address, port, name, packet_size)
        if rc != ERR_OK:
            raise StartError("qzcomm: %s start failed" % type(self).__name__, rc)

    def _send(self, data, client_id, sync):
        client_id = _int(client_id, "client_id")
        source, n = _data_args(data)
        _check_len(n)
        if n == 0:
            return 0
        rc = self._call("qzcomm_send", source, n, client_id, 1 if sync else 0)
        if rc < 0:
            raise SendError("qzcomm: %s send failed" % type(self).__name__, rc)
        return rc

    def stop(self):
        """Ends the worker (waiting for it, unless called from it) and gives
        up the connections or the ring. start() may be called again."""
        self._call("qzcomm_stop")

    def close(self):
        """Stops and releases the endpoint; no handler runs once this has
        returned (but the one it is called from, and those of a call still
        running on another thread, on that thread). Closing twice is fine.
        While a method of this endpoint is running on another thread, close()
        stops the endpoint as stop() does, so a send() waiting on a full ring
        returns what it wrote and the worker is ended (a blocking recv() of a
        client without worker goes on until the peer sends or closes, as a
        stop() leaves it); the last of those calls frees the handle as it
        returns. Any later call raises ValueError."""
        with self._lock:
            h, self._handle = self._handle, None
            if h is None:
                return
            busy = self._calls > 0
            if busy:
                # The stop below is a counted call of its own, so the handle
                # stays until it has returned too.
                self._calls += 1
                self._release_later = True
        with _live_lock:
            _live.discard(self)
        if not busy:
            self._release(h)
            return
        try:
            self._lib.qzcomm_stop(h)
        finally:
            self._leave(h)

    @property
    def state(self):
        """One of the STATE_ values."""
        return self._call("qzcomm_state")

    @property
    def connect_count(self):
        """TcpServer: the clients connected (0 to 9); others: 1 while
        connected, else 0."""
        return self._call("qzcomm_connect_count")

    @property
    def closed(self):
        return self._handle is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


class TcpServer(_Endpoint):
    """A TCP server for up to nine clients, numbered 1 to 9, on every local
    address of one port. Handlers: on_connect(id), on_recv(data, id),
    on_send(n, id), on_disconnect(id), on_log(text, level)."""

    _create = "qzcomm_tcp_server_create"

    def __init__(self, *, on_connect=None, on_recv=None, on_send=None, on_disconnect=None, on_log=None):
        super().__init__(on_connect, on_recv, on_send, on_disconnect, on_log)

    def start(self, port, packet_size=0):
        """Listens on `port`. packet_size 0: each on_recv carries what one
        read gave; above 0: exactly packet_size bytes each (a shorter last one
        when the client closes). Raises StartError."""
        self._start(None, port, None, packet_size)

    def send(self, data, client_id, sync=True):
        """Sends a bytes-like object to client `client_id`; returns the bytes
        sent, which may be fewer (the socket is full). Raises SendError."""
        return self._send(data, client_id, sync)

    def disconnect(self, client_id):
        """Drops client `client_id` (0: stops listening), without an
        on_disconnect."""
        self._call("qzcomm_disconnect", _int(client_id, "client_id"))

    def is_connected(self, client_id=0):
        """Whether slot `client_id` holds a client (0: the listening socket)."""
        return self._call("qzcomm_is_connected", _int(client_id, "client_id")) == 1


class TcpClient(_Endpoint):
    """One TCP connection to a server at a dotted IPv4 address. Handlers:
    on_connect(), on_recv(data), on_send(n), on_log(text, level)."""

    _create = "qzcomm_tcp_client_create"

    def __init__(self, *, on_connect=None, on_recv=None, on_send=None, on_log=None):
        super().__init__(on_connect, on_recv, on_send, None, on_log)

    def start(self, address, port, packet_size=65536):
        """Connects. packet_size above 0: a worker hands what arrives to
        on_recv in chunks of at most that many bytes; 0: no worker, read with
        recv(). Raises StartError."""
        self._start(address.encode("ascii"), port, None, packet_size)

    def send(self, data, sync=True):
        """Sends a bytes-like object; returns the bytes sent, which may be
        fewer (the socket is full). Raises SendError."""
        return self._send(data, 0, sync)

    def recv(self, max_bytes=65536, sync=True):
        """Without a worker: the bytes waiting, at most max_bytes; b"" when
        nothing is waiting or the connection has closed (and, with sync
        False, on an error too: the library does not tell them apart then).
        With sync, an error raises QZCommError."""
        max_bytes = _int(max_bytes, "max_bytes", 0)
        buf = _native.ctypes.create_string_buffer(max_bytes)
        n = self._call("qzcomm_recv", buf, max_bytes, 0, 1 if sync else 0)
        if n == -2:
            raise QZCommError("qzcomm: TcpClient recv failed", n)
        return buf.raw[:n] if n > 0 else b""

    def disconnect(self):
        """Shuts the connection down."""
        self._call("qzcomm_disconnect", 0)

    def is_connected(self):
        return self._call("qzcomm_is_connected", 0) == 1


class _Ring(_Endpoint):
    def start(self, name, block_size=0):
        """Opens (or creates) the ring `name`. Both ends must give the same
        block_size: payload bytes per block, 1 to 33554427, 0 for 4 MiB.
        Raises StartError."""
        self._start(None, 0, name.encode("utf-8"), block_size)

    def clear(self):
        """Empties the ring, dropping the blocks waiting in it."""
        self._call("qzcomm_clear")

    def is_connected(self):
        """Whether the ring is mapped."""
        return self._call("qzcomm_is_connected", 0) == 1


class RingProducer(_Ring):
    """The writing end of a ring. Handler: on_log(text, level)."""

    _create = "qzcomm_ring_producer_create"

    def __init__(self, *, on_log=None):
        super().__init__(None, None, None, None, on_log)

    def send(self, data):
        """Writes a bytes-like object as consecutive blocks, waiting while
        the ring is full; returns its length. Raises SendError."""
        return self._send(data, 0, False)


class RingConsumer(_Ring):
    """The reading end of a ring. Handlers: on_recv(block), on_log(text,
    level). `block` is a read-only memoryview over the block in shared
    memory, valid during the call only: the producer may overwrite it as soon
    as on_recv returns, and the view is released then (bytes(block) keeps a
    copy). Views sliced from it must not outlive the call either."""

    _create = "qzcomm_ring_consumer_create"

    def __init__(self, *, on_recv=None, on_log=None):
        super().__init__(None, on_recv, None, None, on_log)

    def _recv_trampoline(self, on_recv, enter, leave):
        view_of = _native.memory_view

        def recv(_user, data, length, _client_id):
            enter()
            view = view_of(data, length)
            try:
                on_recv(view)
            except KeyboardInterrupt:
                if not _interrupted():
                    raise
            finally:
                view.release()
                leave()

        return recv
