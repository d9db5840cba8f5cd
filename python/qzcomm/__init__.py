"""LibQZComm for Python: a TCP server and client, and a one-way ring of blocks
in named shared memory between two processes, over the library's C interface
(libqzcomm_c) through ctypes.

    TcpServer    serves clients 1 to 9 on a port
    TcpClient    one IPv4 connection to a server
    RingProducer writes blocks into a ring (send, or loan to write in place)
    RingConsumer takes the blocks out again (on_recv)

Callbacks. An endpoint takes its event handlers as keyword arguments; any may
be left out. They run on the library's threads, not on the thread that made
the endpoint:

    handler              endpoint         thread
    on_connect(id)       TcpServer        the server's worker (id 1 to 9)
    on_connect()         TcpClient        the calling thread, inside start()
    on_recv(data, id)    TcpServer        the server's worker
    on_recv(data)        TcpClient        the client's worker
    on_recv(block)       RingConsumer     the consumer's reader
    on_send(n, id)       TcpServer        the calling thread, inside send()
    on_send(n)           TcpClient        the calling thread, inside send()
    on_disconnect(id)    TcpServer        the server's worker: client id left
    on_log(text, level)  every endpoint   the thread that raised the message

Deliveries. on_recv gets its bytes (a TCP delivery, a ring block) as a
read-only memoryview (format "B") of a private copy, released as on_recv
returns: used later it raises ValueError, and bytes(data) keeps a copy of
its own. Slices and views taken from it inside on_recv stay valid after
that, and so does a buffer export such as struct.iter_unpack(fmt, data),
which keeps the view itself from being released: all of them hold the copy
of that delivery, which nothing changes. The copy is what keeps them safe:
nothing a handler keeps or can reach, however, ever reads the library's
memory (which the next read reuses and which goes with the endpoint) or a
ring's shared memory (which the producer writes over and which goes with
the ring): the package makes no Python object over that memory at all (the
copy is a memmove); CPython gives no way to withdraw a view once sliced, so
a view of that memory itself could not be made safe. The package copies into
the same buffer each time while nothing holds it after the call, and into a
new one when something does.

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
threads at once. Where the library allows only one call at a time, the
package makes the others wait their turn: the sends of a RingProducer (each
send's blocks follow each other in the ring, whatever other threads send),
and a TcpServer's sends to one client (each send's bytes reach that client
together). A close() while another thread is inside a method stops the
endpoint at once (a send() waiting on a full ring returns what it wrote, one
waiting for its turn raises ClosedError) and leaves only the freeing of the
handle to the last such call, as it returns; the with block of a loan counts
as such a call until it is left.

Waiting. The calls that can wait for a peer, RingProducer.send on a full
ring and TcpServer.send to a client that reads nothing, take a timeout in
seconds (None, the default, and infinity: as long as it takes) and raise
SendTimeout when it passes; TcpClient.recv takes one for the bytes it waits
for. A ring send's timeout counts only its waits for room, never its copy;
a TcpServer send's covers the whole call. On the main thread Ctrl-C ends any
of them with KeyboardInterrupt. The library ends such a wait only by
stopping what it waits on, so a timeout or a Ctrl-C stops a RingProducer
(start() again to go on; a consumer still holding the ring keeps its
blocks) and drops the client a TcpServer.send was for.

The endpoints still open when the main thread ends are closed then, before
the interpreter waits for the other non-daemon threads, so a program may
simply end, also with a thread still blocked in a send (which then returns
or raises at once). A thread meant to go on using an endpoint after the
main thread has ended must be joined by the main thread first. A handler
still running on a library thread at that closing may find its endpoint
closed or stopped, and the ClosedError or SendError that its calls raise
then end it quietly. The exit waits for such handlers, for calls that the
closing ended on other threads and for with blocks of loans, so that the
library can give its rings back, but 5 seconds at most in all (each close
runs on a thread of its own): an endpoint whose handler has not returned by
then is left as it is, neither waited for nor freed under the handler, and
its ring stays in the system as after a crash (the next start under that
name takes it over); one with a loan's with block still open is left the
same way, its block mapped. A Ctrl-C during that wait ends it, with what is
still waited for left in the same way.

The library writes each of its diagnostic lines to standard output as well
as to on_log; set_log(False) (or QZCOMM_LOG=off in the environment) keeps
them off standard output. Errors name the reason the library gave.
"""

from __future__ import annotations

import atexit
import ctypes
import errno as _errno
import operator
import os
import socket as _socket
import sys
import threading
import time
import weakref
from typing import Any, Callable, Dict, Optional, Tuple, Union

from . import _native
from ._native import LibraryNotFound
from ._wait import deadline_of as _deadline_of
from ._wait import watcher as _watcher

__all__ = [
    "TcpServer",
    "TcpClient",
    "RingProducer",
    "RingConsumer",
    "QZCommError",
    "StartError",
    "SendError",
    "SendTimeout",
    "ClosedError",
    "LibraryNotFound",
    "library_version",
    "set_log",
    "ERR_OK",
    "ERR_SOCKET",
    "ERR_SETSOCKOPT",
    "ERR_BIND",
    "ERR_LISTEN",
    "ERR_CONNECT",
    "ERR_SHAREMEM",
    "ERR_RING_PARAM",
    "ERR_RING_LOANED",
    "ERR_RING_NO_LOAN",
    "ERR_RING_LENGTH",
    "ERR_RING_STOPPED",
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
    "DEFAULT_BLOCK_SIZE",
    "MAX_BLOCK_SIZE",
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
ERR_RING_LOANED = -2
ERR_RING_NO_LOAN = -3
ERR_RING_LENGTH = -4
ERR_RING_STOPPED = -5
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

# A ring's payload bytes per block: the default (the qzcomm tool's too) and
# the largest the library takes.
DEFAULT_BLOCK_SIZE = 65536
MAX_BLOCK_SIZE = 33554427

_CODE_NAMES = {
    v: k
    for k, v in list(globals().items())
    if k.startswith("ERR_") and k != "ERR_OK" and isinstance(v, int)
}
_STATE_NAMES = {STATE_IDLE: "idle", STATE_STARTING: "starting", STATE_STARTED: "started",
                STATE_STOPPED: "stopped"}

_errno_by_text: Optional[Dict[str, int]] = None


def _reason_of(detail: str) -> Tuple[Optional[str], Optional[int]]:
    """The system's reason in one of the library's error lines, and its errno,
    such as ("Connection refused", 111) in "connect failed. err=Connection
    refused address=127.0.0.1 port=5000". On Linux the library words the
    reason as strerror does, so the longest of those texts found in the line
    names the errno; elsewhere, and where none is found, (None, None)."""
    global _errno_by_text
    if not detail or not sys.platform.startswith("linux"):
        return None, None
    if _errno_by_text is None:
        table = {}
        for n in sorted(_errno.errorcode):
            text = os.strerror(n)
            if not text.startswith("Unknown error"):
                table.setdefault(text, n)
        _errno_by_text = table
    found = [t for t in _errno_by_text if t in detail]
    if not found:
        return None, None
    text = max(found, key=len)
    return text, _errno_by_text[text]


class QZCommError(Exception):
    """A failure the library reported. `code` is its result code; `detail`
    the library's last error line for the endpoint ("" when it gave none),
    which says why; `reason` the system's words for the cause within it
    ("Address already in use") and `errno` its number (errno.EADDRINUSE),
    both None where the line names no system error (and on Windows)."""

    def __init__(self, message: str, code: int, detail: str = "") -> None:
        text = "%s: %s (%d)" % (message, _CODE_NAMES.get(code, "code"), code)
        if detail:
            text += ": " + detail
        super().__init__(text)
        self.code = code
        self.detail = detail
        self.reason, self.errno = _reason_of(detail)


class StartError(QZCommError):
    """start() failed; `code` is the positive code the library returned."""


class SendError(QZCommError):
    """send() failed; `code` is the negative code the library returned."""


class SendTimeout(SendError, TimeoutError):
    """send() gave up at its timeout. `sent` is what went out before: for a
    ring the bytes of the whole blocks written, for a TcpServer 0 (the
    library does not say), and 0 when the send never had its turn. Ending
    the wait stopped a RingProducer, or dropped the TcpServer's client;
    `code` is ERR_SEND_FAILED."""

    def __init__(self, message: str, sent: int) -> None:
        SendError.__init__(self, message, ERR_SEND_FAILED, "")
        self.sent = sent
        self.errno = _errno.ETIMEDOUT
        self.reason = os.strerror(_errno.ETIMEDOUT)


class ClosedError(ValueError):
    """A method was called on an endpoint that has been closed."""


# Set by the exit hook before it closes what is still open: from then on a
# handler's failure that the closing caused is not reported (see the hook).
_exiting = False


def library_version() -> str:
    """The version of the C library loaded, such as "0.1.0"."""
    return _native.library().qzcomm_version().decode("ascii")


def set_log(on: bool) -> None:
    """Whether the library writes its diagnostic lines ("[client] ...",
    "[server] ...") to standard output, as it does by default, for the whole
    process and the programs it starts afterwards (it sets QZCOMM_LOG in the
    environment). The library reads the setting once, with its first line:
    call this before starting any endpoint. on_log handlers get every line
    either way. Raises RuntimeError when the library has written a line
    already, so the call comes too late to change anything."""
    rc = _native.library().qzcomm_set_log_output(1 if on else 0)
    if rc < 0:
        raise OSError("qzcomm: the environment could not be changed")
    # The mapping of this interpreter agrees with the process's environment.
    os.environ["QZCOMM_LOG"] = "on" if on else "off"
    if rc == 1:
        raise RuntimeError(
            "qzcomm: set_log comes too late: the library has written a line already and "
            "reads the setting once; call it before starting any endpoint, or set "
            "QZCOMM_LOG=off in the environment")


# Endpoints not yet closed, closed at interpreter exit so that no library
# thread calls into an interpreter that is going away.
_live = weakref.WeakSet()
_live_lock = threading.Lock()

# The ctypes callbacks of endpoints closed from inside one of their own
# handlers. That handler's thread is still inside a ctypes callback when close
# returns, so its trampolines must not be freed; they are kept for the life of
# the process (a few hundred bytes per such close).
_retired = []

# Whether a Ctrl-C hit a handler that ran inside a call on this thread.
_in_handler = threading.local()

# One entry per handler running now, on any thread: the ident of its thread
# (an append and a remove are single steps under the GIL), so a thread's
# count of them is how many handlers it is inside; and the endpoints whose
# release a close() has left to a call still running: the exit hook waits
# for both to empty.
_running = []
_deferred = set()
_deferred_cond = threading.Condition()

# How long the exit hook waits for them.
_EXIT_WAIT = 5.0


def _handler_depth():
    """How many handlers the calling thread is inside now."""
    return _running.count(threading.get_ident())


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


# Thread states. A callback from a thread that Python did not start needs a
# Python thread state; ctypes makes one for the call and frees it after,
# which for a library thread making thousands of callbacks a second costs
# more than most handlers (the state's memory is mapped and unmapped each
# time). The library's thread hooks keep one per library thread instead:
# on_thread_start, on the thread's first callback, takes one more hold on the
# state ctypes made for that callback (PyGILState_Ensure inside the call, so
# ctypes's own release leaves it), and on_thread_end, as the thread ends,
# gives that hold back inside its own callback, whose release then frees the
# state. Both run in ctypes callbacks, with the GIL. The exit hook removes
# the hooks once it has closed the endpoints or given up waiting for them (at
# its bound, or at a Ctrl-C during its wait), and the library waits for hook
# calls in progress: a library thread that ends after that, while the
# interpreter goes away, calls nothing of Python and leaves its state to the
# interpreter's own clean-up. Not on Windows, where a thread's end runs under
# the loader lock, which the end hook's wait for the GIL could dead-lock
# with; there every callback of a library thread makes its own state.
_thread_held = threading.local()
_thread_hooks = None
_thread_hooks_lock = threading.Lock()


def _hold_thread_state(_user):
    _thread_held.state = _native.ctypes.pythonapi.PyGILState_Ensure()


def _drop_thread_state(_user):
    state = getattr(_thread_held, "state", None)
    if state is not None:
        del _thread_held.state
        _native.ctypes.pythonapi.PyGILState_Release(state)


def _keep_thread_states(lib):
    """Sets the library's thread hooks, once per process (a forked child
    keeps the parent's, which name the same functions)."""
    global _thread_hooks
    if _thread_hooks is not None or sys.platform == "win32":
        return
    with _thread_hooks_lock:
        if _thread_hooks is not None:
            return
        api = _native.ctypes.pythonapi
        api.PyGILState_Ensure.restype = _native.ctypes.c_int
        api.PyGILState_Ensure.argtypes = []
        api.PyGILState_Release.restype = None
        api.PyGILState_Release.argtypes = [_native.ctypes.c_int]
        hooks = _native.ThreadHooks(_native.ON_THREAD(_hold_thread_state),
                                    _native.ON_THREAD(_drop_thread_state))
        if lib.qzcomm_set_thread_hooks(_native.ctypes.byref(hooks), None) == ERR_OK:
            # Referenced for the life of the process: a library thread may
            # call them until the exit hook has removed them.
            _thread_hooks = hooks


def _drop_thread_hooks():
    """Removes the thread hooks; returns once no call of them is running (the
    library waits, with the GIL let go, for those in progress)."""
    if _thread_hooks is not None and _native._lib is not None:
        _native._lib.qzcomm_set_thread_hooks(None, None)


def _close_quietly(endpoint):
    try:
        endpoint.close()
    except Exception:
        pass


def _keep_for_good(things):
    """Takes a reference that nothing gives back: a library thread may still
    run inside these callbacks as the interpreter goes away and frees what
    its modules hold."""
    incref = _native.ctypes.pythonapi.Py_IncRef
    incref.argtypes = [_native.ctypes.py_object]
    incref.restype = None
    for thing in things:
        incref(thing)


# The exit's closes, each with the thread it runs on, and whether the exit
# has settled them (kept for good what it left, removed the thread hooks):
# written by _close_all on the main thread, read by its second net.
_exit_closes = []
_exit_settled = False


def _close_all():
    global _exiting
    again = _exiting
    _exiting = True
    with _live_lock:
        endpoints = list(_live)
    if again and not endpoints:
        # The second net, with nothing new: what the first left unsettled (a
        # second Ctrl-C cut its settling short) is settled here.
        if not _exit_settled:
            _settle_exit()
        return
    # Whatever ends the closes and the wait below (their bound, or a Ctrl-C
    # there, which the interpreter then reports and goes on ending), what is
    # left is settled: the thread hooks must be gone before the interpreter
    # is, as a library thread that ends later would call them into it. A
    # Ctrl-C that cuts the settling short leaves it to the second net.
    try:
        _close_within_bound(endpoints)
    finally:
        _settle_exit()


def _close_within_bound(endpoints):
    # Everything below shares one bound. A close waits for a handler running
    # on the endpoint's library thread, which may never return (it waits for
    # something only the ended main thread would give): each close runs on a
    # thread of its own, and one still waiting at the bound is left to it.
    until = time.monotonic() + _EXIT_WAIT
    closing = []
    for e in endpoints:
        closer = threading.Thread(target=_close_quietly, args=(e,), daemon=True,
                                  name="qzcomm exit close")
        _exit_closes.append((e, closer))  # before it starts: a Ctrl-C may land there
        try:
            closer.start()
        except RuntimeError:
            _exit_closes.pop()
            e.close()  # no new thread at this point of the exit: here, unbounded
            continue
        closing.append(closer)
    for closer in closing:
        closer.join(max(0.0, until - time.monotonic()))
    # A call that the closing ended on another thread releases its endpoint
    # as it returns (a loan's with block as it is left), and a handler that
    # closed its own endpoint lets the library release it as the handler
    # returns: both need this interpreter for a moment more, and a process
    # that ended first would leave the library's rings behind. Waiting lets
    # go of the GIL for them.
    me = threading.get_ident()
    with _deferred_cond:
        while (_deferred or [t for t in _running if t != me]) and time.monotonic() < until:
            _deferred_cond.wait(0.005)


def _settle_exit():
    """What the exit leaves: an endpoint whose close is still waiting for its
    handler is never freed under it (the release goes on only once that
    handler has returned), so its callbacks are kept for the life of the
    process (its ring stays behind in the system, as after a crash), as are
    those of an endpoint whose release is still left to a call or a loan's
    with block; then the thread hooks are removed."""
    global _exit_settled
    with _deferred_cond:
        left = set(_deferred)
    stuck = [e for e, closer in _exit_closes if closer.is_alive() or id(e) in left]
    if stuck:
        _keep_for_good([part for e in stuck for part in (e, e._callbacks, e._keep)])
    _drop_thread_hooks()
    _exit_settled = True


def _forked_child():
    """In a child made by fork (without exec): the parent's other threads are
    not in the child, so none of their handlers or calls is running here and
    none of them holds a lock of this package. What the parent's threads had
    counted is forgotten, and the locks they could have held are made anew.
    The forking thread is the child's one thread and goes on inside what it
    was inside (a handler, a call, a loan's with block): its own handlers and
    calls stay counted, so that its returns take them off again.
    The endpoints stay open: the library keeps them as the parent's (their
    sends and starts are refused), and closing one, at the latest by the exit
    hook, gives up the child's copy only: no wait for the parent's threads,
    no shutdown of its connections, no write into its rings."""
    global _live_lock, _deferred_cond, _thread_hooks_lock
    _live_lock = threading.Lock()
    _deferred_cond = threading.Condition()
    _thread_hooks_lock = threading.Lock()
    me = threading.get_ident()
    # Changed in place: the trampolines hold these very objects.
    _running[:] = [t for t in _running if t == me]
    _deferred.clear()
    for e in list(_live):
        e._lock = threading.Lock()
        mine = e._callers.get(me, 0)
        e._calls = mine
        e._callers = {me: mine} if mine else {}
        e._release_later = False
        for turn in [getattr(e, "_turn", None)] + getattr(e, "_turns", []):
            if turn is not None:
                turn.after_fork()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forked_child)


# Run as the main thread ends, before the interpreter waits for the other
# non-daemon threads (a thread blocked in a send would keep it waiting for
# ever), and again by atexit as a second net (a closing finds nothing open).
if hasattr(threading, "_register_atexit"):
    threading._register_atexit(_close_all)
atexit.register(_close_all)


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
        raise ValueError("qzcomm: %s must be %d to %d, not %d" % (what, low, high, value))
    return value


def _text(value, what, encoding):
    """A name or an address as the C string the library takes. The C string
    ends at its first zero byte, so a str holding one would name something
    else (a ring "a\0b" would be ring "a"): refused."""
    if not isinstance(value, str):
        raise TypeError("qzcomm: %s must be a str, not %s" % (what, type(value).__name__))
    if "\0" in value:
        raise ValueError("qzcomm: %s must not contain a NUL character: %r" % (what, value))
    return value.encode(encoding)


def _is_main_thread():
    return threading.current_thread() is threading.main_thread()


def _deliveries():
    """A function view(data, length) for one trampoline: it copies the
    `length` bytes at address `data` (the library's, valid during the call
    only) into a private buffer and returns a read-only memoryview of them,
    which the trampoline releases as the handler returns. The buffer is used
    again for the next delivery unless something still holds it then: a
    slice or view taken from the block, a buffer export of it (such as
    struct.iter_unpack), or its .obj. Each of those keeps the buffer it came
    from, which the next deliveries no longer touch, so what a handler keeps
    holds the bytes of its own delivery for as long as it likes, never the
    library's memory (a ring's shared memory, which the producer writes over
    and which goes away with the ring, or a TCP endpoint's receive buffer).
    Reusing the buffer spares an allocation (and, for blocks of a MiB or
    more, the mapping of fresh pages) on every delivery.

    The copy is a memmove from the library's address into the buffer's,
    with the GIL held: no Python object over the library's memory is ever
    made, so nothing a handler can reach (the trampoline's frame, a
    traceback it keeps, the objects gc lists) reads that memory."""
    refs, copy, ctypes_ = sys.getrefcount, _native.copy_memory, _native.ctypes
    # The private buffer, a view of it held for as long as it is this
    # function's (a bytearray with an export cannot be resized, so its
    # address stays), that address, its size, and the references to the
    # buffer when nothing but this function holds it.
    buf = bytearray()
    pin = None
    to = 0
    size = 0
    alone = 0

    def view(data, length):
        nonlocal buf, pin, to, size, alone
        if length <= 0:
            return memoryview(b"")
        if length > size or refs(buf) != alone:
            # Made aside and taken in one step: a MemoryError on the way
            # leaves the last buffer, its address and its size together.
            fresh = bytearray(max(length, size, 4096))
            held = memoryview(fresh)
            address = ctypes_.addressof((ctypes_.c_char * len(fresh)).from_buffer(held))
            buf, pin, to, size = fresh, held, address, len(fresh)
            del fresh, held
            alone = refs(buf)
        copy(to, data, length)
        # A view of its own per delivery: what a handler keeps of it holds
        # a reference to the buffer, which the next delivery sees.
        whole = memoryview(buf)
        if length != size:
            whole = whole[:length]
        return whole.toreadonly()

    return view


# A handler: any callable; its arguments are in each class's docstring.
Handler = Optional[Callable[..., Any]]
BytesLike = Union[bytes, bytearray, memoryview, Any]


class _Endpoint:
    _create = None  # name of the C create function
    _ring = False
    _connected_words = ("connected", "not connected")

    def __init__(self, on_connect=None, on_recv=None, on_send=None, on_disconnect=None, on_log=None):
        if not hasattr(self, "_where"):
            self._where = None  # what start() was given, for the repr
        lib = _native.library()
        _keep_thread_states(lib)
        self._lib = lib
        self._handle = None
        self._lock = threading.Lock()
        # Calls into the library running now, on any thread, and whether a
        # close() has left the release of the handle to the last of them (see
        # _call); and how many of them each thread has (by its ident), which
        # a forked child keeps for its one thread. All under _lock.
        self._calls = 0
        self._callers = {}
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

        running, ident = _running, threading.get_ident

        def enter():
            running.append(ident())

        def leave():
            running.remove(ident())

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
            out["on_recv"] = self._recv_trampoline(on_recv)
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

    # Whether on_recv takes the client's id after the data.
    _recv_wants_id = False

    def _recv_trampoline(self, on_recv):
        """The on_recv callback: the bytes copied (see _deliveries), the
        handler called with a read-only view of the copy, which is released
        as it returns. The hot path of every delivery, so it does the work
        of enter() and leave() itself; the copy is inside the try whose end
        takes the thread out of the running handlers, whatever the copy
        raises (MemoryError for a large block)."""
        deliver = _deliveries()
        running, ident, interrupted = _running, threading.get_ident, _interrupted
        wants_id = self._recv_wants_id

        def recv(_user, data, length, client_id):
            me = ident()
            running.append(me)
            view = None
            try:
                view = deliver(data, length)
                if wants_id:
                    on_recv(view, client_id)
                else:
                    on_recv(view)
            except KeyboardInterrupt:
                if not interrupted():
                    raise
            finally:
                if view is not None:
                    try:
                        view.release()
                    except BufferError:
                        pass  # an export the handler kept holds the copy, not the library's memory
                running.remove(me)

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
        h = self._hold()
        try:
            result = getattr(self._lib, name)(h, *args)
        finally:
            self._leave(h)
        if getattr(_in_handler, "interrupt", False) and _handler_depth() == 0:
            _in_handler.interrupt = False
            raise KeyboardInterrupt
        return result

    def _hold(self):
        """Counts a span of calls on the handle, and what the package does
        with the library's memory between them (a copy into a loaned block,
        the with block of a loan), as one call in progress, as _call counts
        one: a close() meanwhile stops the endpoint and leaves the release
        to the span's end, _leave(h) in a finally. Returns the handle, for
        _call_held within the span. The span is the calling thread's: one
        that ends on another thread gives _leave this thread's ident."""
        me = threading.get_ident()
        with self._lock:
            h = self._handle
            if h is None:
                raise ClosedError("qzcomm: the %s is closed" % type(self).__name__)
            self._calls += 1
            callers = self._callers
            callers[me] = callers.get(me, 0) + 1
        return h

    def _call_held(self, h, name, *args):
        """_call within a span that _hold counts: the handle stays valid
        until that span's _leave, also after a close() meanwhile."""
        result = getattr(self._lib, name)(h, *args)
        if getattr(_in_handler, "interrupt", False) and _handler_depth() == 0:
            _in_handler.interrupt = False
            raise KeyboardInterrupt
        return result

    def _leave(self, h, ident=None):
        """Ends one counted call, of the thread `ident` (by default the
        calling one); the last one out after a close() releases."""
        if ident is None:
            ident = threading.get_ident()
        with self._lock:
            self._calls -= 1
            callers = self._callers
            left = callers.get(ident, 0) - 1
            if left > 0:
                callers[ident] = left
            else:
                callers.pop(ident, None)
            last = self._calls == 0 and self._release_later
            if last:
                self._release_later = False
        if last:
            self._release(h)
            with _deferred_cond:
                _deferred.discard(id(self))
                _deferred_cond.notify_all()

    def _release(self, h):
        self._lib.qzcomm_release(h)
        if _handler_depth() > 0:
            _retired.append((self._callbacks, self._keep))

    def _waiting_call(self, name, args, timeout, end_wait, fired_waits, held=None):
        """_call for a call that may wait for a peer: end_wait() (made on a
        thread of the watcher's) ends its wait at the timeout and, on the
        main thread, at a Ctrl-C. Returns the call's result and what ended it
        (None, "timeout" or "interrupt"); a watch that fired is added to
        fired_waits, for the caller to settle once it has let go of its
        locks. held: the handle of a span that _hold counts, to call on."""
        deadline = _deadline_of(timeout)
        main = _is_main_thread()
        if held is not None:
            args = (held, name) + tuple(args)
            call = self._call_held
        else:
            args = (name,) + tuple(args)
            call = self._call
        if deadline is None and not main:
            return call(*args), None
        wait = _watcher.add(deadline, main, end_wait)
        try:
            old = _watcher.watch_signals() if main else None
            try:
                wait.active = True
                result = call(*args)
            finally:
                wait.active = False
                if main:
                    _watcher.unwatch_signals(old)
        finally:
            fired = _watcher.finish(wait)
            if fired is not None:
                fired_waits.append(wait)
        return result, fired

    def _quiet(self, name, *args):
        """A call made to end another one's wait: an endpoint closed
        meanwhile has ended it already."""
        try:
            self._call(name, *args)
        except ClosedError:
            pass

    def _last_error(self):
        buf = _native.ctypes.create_string_buffer(1024)
        try:
            self._call("qzcomm_last_error", buf, len(buf))
        except ClosedError:
            return ""
        return buf.value.decode("utf-8", "replace")

    def _failure(self, cls, what, code):
        return cls("qzcomm: %s %s failed" % (type(self).__name__, what), code, self._last_error())

    def _start(self, address, port, name, packet_size, where):
        port = _int(port, "port", 0, 0xFFFF)
        packet_size = _int(packet_size, "packet_size")
        rc = self._call("qzcomm_start", address, port, name, packet_size)
        self._where = where
        if rc != ERR_OK:
            raise self._failure(StartError, "start (%s)" % where, rc)

    def _send(self, data, client_id, sync, timeout=None, end_wait=None, fired_waits=None):
        client_id = _int(client_id, "client_id")
        source, n = _data_args(data)
        _check_len(n)
        if n == 0:
            return 0
        args = (source, n, client_id, 1 if sync else 0)
        if end_wait is None:
            rc, fired = self._call("qzcomm_send", *args), None
        else:
            rc, fired = self._waiting_call("qzcomm_send", args, timeout, end_wait, fired_waits)
        if fired == "timeout":
            raise SendTimeout("qzcomm: %s send timed out after %s s" % (type(self).__name__, timeout),
                              rc if rc > 0 else 0)
        if rc < 0:
            raise self._failure(SendError, "send", rc)
        return rc

    def stop(self) -> None:
        """Ends the worker (waiting for it, unless called from it) and gives
        up the connections or the ring. start() may be called again."""
        self._call("qzcomm_stop")

    def close(self) -> None:
        """Stops and releases the endpoint; no handler runs once this has
        returned (but the one it is called from, and those of a call still
        running on another thread, on that thread). Closing twice is fine.
        While a method of this endpoint is running on another thread, close()
        stops the endpoint as stop() does, so a send() waiting on a full ring
        or on a client returns (or raises) at once and the worker is ended;
        the last of those calls frees the handle as it returns. Any later call
        raises ClosedError (a ValueError)."""
        with self._lock:
            h, self._handle = self._handle, None
            if h is None:
                return
            busy = self._calls > 0
            if busy:
                # The stop below is a counted call of its own, so the handle
                # stays until it has returned too.
                self._calls += 1
                me = threading.get_ident()
                self._callers[me] = self._callers.get(me, 0) + 1
                self._release_later = True
        with _live_lock:
            _live.discard(self)
        if not busy:
            self._release(h)
            return
        with _deferred_cond:
            _deferred.add(id(self))
        try:
            self._lib.qzcomm_stop(h)
        finally:
            self._leave(h)

    @property
    def state(self) -> int:
        """One of the STATE_ values."""
        return self._call("qzcomm_state")

    @property
    def connect_count(self) -> int:
        """TcpServer: the clients connected (0 to 9); others: 1 while
        connected, else 0."""
        return self._call("qzcomm_connect_count")

    @property
    def closed(self) -> bool:
        """Whether close() has been called."""
        return self._handle is None

    @property
    def last_error(self) -> str:
        """The library's last error line for this endpoint (since its last
        start), "" when there is none."""
        return self._last_error()

    def _describe(self):
        """What the repr names beyond the state: where the endpoint is."""
        return self._where

    def __repr__(self) -> str:
        if self._handle is None:
            status = "closed"
        else:
            try:
                status = _STATE_NAMES.get(self.state, "state %d" % self.state)
                if self._where is not None and self.state == STATE_STARTED:
                    status += ", " + self._connected_words[0 if self._connected_now() else 1]
            except (ClosedError, ValueError):
                status = "closed"
        where = self._describe()
        return "<qzcomm.%s %s%s>" % (type(self).__name__, where + " " if where else "", status)

    def _connected_now(self):
        return self._call("qzcomm_is_connected", 0) == 1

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
    on_send(n, id), on_disconnect(id), on_log(text, level).

    Sends to one client from several threads are made one at a time, so the
    bytes of each reach the client together; sends to different clients run
    side by side."""

    _create = "qzcomm_tcp_server_create"
    _recv_wants_id = True
    _connected_words = ("listening", "not listening")

    def __init__(self, *, on_connect: Handler = None, on_recv: Handler = None,
                 on_send: Handler = None, on_disconnect: Handler = None,
                 on_log: Handler = None) -> None:
        """Makes the server, not yet listening (see start). Each handler is
        optional and runs on the thread the module's table names: on_connect,
        on_recv and on_disconnect on the server's worker, on_send inside
        send(), on_log on the thread that raised the line."""
        self._where = None
        # One send turn per client slot: the library's send to one client is
        # not made for two threads at once (their bytes would interleave).
        self._turns = [_Turn() for _ in range(10)]
        super().__init__(on_connect, on_recv, on_send, on_disconnect, on_log)

    def start(self, port: int, packet_size: int = 0) -> None:
        """Listens on `port` (0 to 65535). packet_size 0: each on_recv carries
        what one read gave; above 0: exactly packet_size bytes each (a
        shorter last one when the client closes). Raises StartError, with the
        reason (`errno` errno.EADDRINUSE for a port in use)."""
        self._start(None, port, None, packet_size, "port %d" % operator.index(port))

    def send(self, data: BytesLike, client_id: int, sync: bool = True,
             timeout: Optional[float] = None) -> int:
        """Sends a bytes-like object to client `client_id` and returns once
        the system has taken all of it (the library's server waits for a
        client that reads slowly); returns its length. Another thread's send
        to the same client waits its turn. With a timeout in seconds, and at
        a Ctrl-C on the main thread, the wait ends by dropping the client:
        SendTimeout (or KeyboardInterrupt) then. Raises SendError."""
        client_id = _int(client_id, "client_id")
        turn = self._turns[client_id] if 1 <= client_id <= 9 else None
        if turn is None:
            return self._send(data, client_id, sync)
        deadline = _deadline_of(timeout)
        fired = []
        outer = turn.owner == threading.get_ident()
        taken = False
        try:
            _take(self, turn, deadline, timeout)
            taken = True
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            return self._send(data, client_id, sync, left,
                              lambda: self._quiet("qzcomm_disconnect", client_id), fired)
        finally:
            _let_go(turn, outer, taken)
            for wait in fired:
                _watcher.settle(wait)

    def disconnect(self, client_id: int) -> None:
        """Drops client `client_id` (0: stops listening), without an
        on_disconnect."""
        self._call("qzcomm_disconnect", _int(client_id, "client_id"))

    def is_connected(self, client_id: int = 0) -> bool:
        """Whether slot `client_id` holds a client (0: the listening socket)."""
        return self._call("qzcomm_is_connected", _int(client_id, "client_id")) == 1

    def __repr__(self) -> str:
        text = super().__repr__()
        if self._handle is not None and self._where is not None:
            try:
                text = text[:-1] + ", %d clients>" % self.connect_count
            except ValueError:
                pass
        return text


class TcpClient(_Endpoint):
    """One TCP connection to a server at a dotted IPv4 address. Handlers:
    on_connect(), on_recv(data), on_send(n), on_log(text, level). The
    library's client sends from several threads one at a time itself."""

    _create = "qzcomm_tcp_client_create"

    def __init__(self, *, on_connect: Handler = None, on_recv: Handler = None,
                 on_send: Handler = None, on_log: Handler = None) -> None:
        """Makes the client, not yet connected (see start). Each handler is
        optional: on_connect runs inside start(), on_recv on the client's
        worker, on_send inside send(), on_log on the thread that raised the
        line."""
        self._where = None
        super().__init__(on_connect, on_recv, on_send, None, on_log)

    def start(self, address: str, port: int, packet_size: int = 65536) -> None:
        """Connects to `address`, a dotted IPv4 address such as "127.0.0.1"
        (the library takes no host names: a name raises ValueError; resolve
        it first, e.g. socket.gethostbyname(name)), on `port`. packet_size
        above 0: a worker hands what arrives to on_recv in chunks of at most
        that many bytes; 0: no worker, read with recv(). Raises StartError,
        with the reason (`errno` errno.ECONNREFUSED for a closed port)."""
        raw = _text(address, "address", "utf-8")
        try:
            # What the library's own parse takes; it would read a name as no
            # address at all and fail later with an unrelated reason.
            _socket.inet_aton(address)
        except (OSError, UnicodeError, ValueError):
            raise ValueError(
                "qzcomm: TcpClient.start takes a dotted IPv4 address such as '127.0.0.1', "
                "not %r: resolve a host name first, e.g. with socket.gethostbyname()"
                % address) from None
        self._start(raw, port, None, packet_size, "%s:%d" % (address, operator.index(port)))

    def send(self, data: BytesLike, sync: bool = True) -> int:
        """Sends a bytes-like object; returns the bytes sent, which may be
        fewer (the socket is full: the client never waits for the server).
        Raises SendError."""
        return self._send(data, 0, sync)

    def recv(self, max_bytes: int = 65536, sync: bool = True,
             timeout: Optional[float] = 0.0) -> bytes:
        """Without a worker: the bytes waiting, at most max_bytes (sync: all
        that is waiting up to that; else what one read gives). timeout 0
        (the default) returns at once, b"" when nothing is waiting; a number
        of seconds, or None for no limit, waits for the first bytes and
        raises TimeoutError when none came in time. b"" also when the
        connection has closed (and, with sync False and no wait, on an error
        too: the library does not tell them apart then). With sync, an error
        raises QZCommError. Ctrl-C ends the wait; a close() on another thread
        makes it raise ClosedError."""
        max_bytes = _int(max_bytes, "max_bytes", 0)
        deadline = _deadline_of(timeout)
        buf = _native.ctypes.create_string_buffer(max_bytes)
        if timeout == 0 or max_bytes == 0:
            return self._recv_into(buf, max_bytes, sync)
        pause = 0.0005
        while True:
            # One plain read tells nothing waiting (-1) from a closed
            # connection (0), which the gathering read cannot.
            n = self._call("qzcomm_recv", buf, max_bytes, 0, 0)
            if n > 0:
                if sync and n < max_bytes:
                    rest = _native.ctypes.create_string_buffer(max_bytes - n)
                    more = self._call("qzcomm_recv", rest, max_bytes - n, 0, 1)
                    if more > 0:
                        return buf.raw[:n] + rest.raw[:more]
                return buf.raw[:n]
            if n == 0:
                return b""
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError("qzcomm: TcpClient recv: nothing arrived within %s s" % timeout)
            time.sleep(pause if deadline is None else
                       max(0.0, min(pause, deadline - time.monotonic())))
            pause = min(pause * 2, 0.01)

    def _recv_into(self, buf, max_bytes, sync):
        n = self._call("qzcomm_recv", buf, max_bytes, 0, 1 if sync else 0)
        if n == -2:
            raise self._failure(QZCommError, "recv", n)
        return buf.raw[:n] if n > 0 else b""

    def stop(self) -> None:
        """Ends the worker (waiting for it, unless called from it) and closes
        the connection: is_connected() is False and send() raises SendError
        until start() connects again."""
        self._call("qzcomm_stop")
        # The library's stop keeps the connection of a client without
        # worker; the package's closes it in both cases.
        self._call("qzcomm_disconnect", 0)

    def disconnect(self) -> None:
        """Shuts the connection down."""
        self._call("qzcomm_disconnect", 0)

    def is_connected(self) -> bool:
        """Whether the client holds a connection."""
        return self._call("qzcomm_is_connected", 0) == 1


class _Turn:
    """A send turn: a RingProducer's, or a TcpServer's for one client. One
    thread holds it at a time, and may take it again inside (a send from a
    handler inside a send to the same client: `depth`); a loan's with block
    holds it from its entry to its end, which may come on another thread
    and then lets go of it for the thread that entered. Its owner, depth and
    loan mark change together, under its own lock, so every hand-over is
    one step: no thread ever sees the turn half let go. The owner's field is
    set to a thread's ident only by that thread, so a thread may read
    whether it holds the turn without the lock."""

    __slots__ = ("_lock", "_free", "_waiting", "owner", "depth", "loaned")

    def __init__(self):
        self._lock = threading.Lock()
        self._free = threading.Condition(self._lock)
        self._waiting = 0  # threads waiting in acquire; under _lock
        self.owner = None  # the holder's ident; written under _lock
        self.depth = 0  # the holder's takes not yet let go; under _lock
        self.loaned = False  # held by a loan's with block; under _lock

    def acquire(self, timeout):
        """Takes the turn, again if this thread holds it, waiting at most
        `timeout` seconds (0: not at all) for another holder to let go;
        whether it did."""
        me = threading.get_ident()
        with self._lock:
            if self.owner is None or self.owner == me:
                self.depth += 1
                self.owner = me
                return True
            if timeout <= 0:
                return False
            end = time.monotonic() + timeout
            self._waiting += 1
            try:
                while self.owner is not None:
                    left = end - time.monotonic()
                    if left <= 0:
                        return False
                    self._free.wait(left)
            finally:
                self._waiting -= 1
            self.depth = 1
            self.owner = me
            return True

    def release(self):
        """Lets go of one take of this thread's."""
        with self._lock:
            self.depth -= 1
            if self.depth <= 0:
                self._let_go()

    def lend(self):
        """Marks the turn as held by a loan's with block (on its owner)."""
        with self._lock:
            self.loaned = True

    def end_loan(self):
        """A loan's end, on whichever thread leaves its with block: the
        whole turn let go at once."""
        with self._lock:
            self._let_go()

    def held_here(self):
        """What this thread holds the turn for, read in one step: "loan",
        "send", or None when it does not hold it."""
        with self._lock:
            if self.owner != threading.get_ident():
                return None
            return "loan" if self.loaned else "send"

    def _let_go(self):
        self.depth = 0
        self.owner = None
        self.loaned = False
        if self._waiting:
            self._free.notify_all()

    def after_fork(self):
        """In a child made by fork: a turn held by a thread of the parent
        would never be given back; one the forking thread holds (a fork
        inside a loan's with block) stays its own. The lock is made anew,
        as another thread may have held it."""
        self._lock = threading.Lock()
        self._free = threading.Condition(self._lock)
        self._waiting = 0
        if self.owner != threading.get_ident():
            self.owner = None
            self.depth = 0
            self.loaned = False


def _let_go(turn, outer, taken):
    """Lets go of a send turn that _take took, in the finally of the try it
    ran in. `outer`: whether this thread held it already (a send from a
    handler inside a send to the same client); `taken`: whether _take has
    returned. Outside such a nesting the owner test decides, so a Ctrl-C that
    lands just after the turn was taken, before _take could return, still
    lets go of it."""
    if taken or (not outer and turn.owner == threading.get_ident()):
        turn.release()


def _take(endpoint, turn, deadline, timeout):
    """Takes a send turn within the deadline, in short waits so that a close
    meanwhile and Ctrl-C (on every system) end the wait. Call it inside a try
    whose finally calls _let_go."""
    if turn.acquire(0):
        return
    while True:
        if endpoint.closed:
            raise ClosedError("qzcomm: the %s is closed" % type(endpoint).__name__)
        step = 0.05 if deadline is None else min(0.05, deadline - time.monotonic())
        if step <= 0:
            raise SendTimeout("qzcomm: %s send timed out after %s s waiting for another send" %
                              (type(endpoint).__name__, timeout), 0)
        if turn.acquire(step):
            return


class _Ring(_Endpoint):
    def __init__(self, on_recv, on_log):
        self._where = None
        super().__init__(None, on_recv, None, None, on_log)

    def start(self, name: str, block_size: int = DEFAULT_BLOCK_SIZE) -> None:
        """Opens (or creates) the ring `name` (1 to 55 bytes in UTF-8; ""
        raises ValueError). Both ends must give the same block_size: payload
        bytes per block, 1 to 33554427 (0 for 4 MiB); the
        default, 65536, is the qzcomm tool's too. Raises StartError."""
        raw = _text(name, "ring name", "utf-8")
        if not raw:
            # It would name the one ring that every host passing "" by
            # mistake (an unset variable) shares. A name of more than 55
            # bytes is the library's to refuse (StartError).
            raise ValueError("qzcomm: a ring name has 1 to 55 bytes (UTF-8), not 0")
        block_size = _int(block_size, "block_size", 0, MAX_BLOCK_SIZE)
        self._start(None, 0, raw, block_size, "ring %r, %d-byte blocks" % (name, block_size))

    def clear(self) -> None:
        """Empties the ring, dropping the blocks waiting in it."""
        self._call("qzcomm_clear")

    def is_connected(self) -> bool:
        """Whether the ring is mapped."""
        return self._call("qzcomm_is_connected", 0) == 1


class RingProducer(_Ring):
    """The writing end of a ring. Handler: on_log(text, level).

    Sends from several threads are made one at a time (the library's ring
    has one writer), so the blocks of each send follow each other in the
    ring; a send called from a handler inside a send of the same producer
    would split that send's blocks and raises RuntimeError."""

    _create = "qzcomm_ring_producer_create"

    def __init__(self, *, on_log: Handler = None) -> None:
        """Makes the producer, not yet on a ring (see start). on_log runs on
        the thread that raised the line."""
        # Never taken twice by one thread: a send or a loan on the thread
        # that holds it is refused (_refuse_nested).
        self._turn = _Turn()
        super().__init__(None, on_log)

    def send(self, data: BytesLike, timeout: Optional[float] = None) -> int:
        """Writes a bytes-like object as consecutive blocks, waiting while
        the ring is full, and returns its length; a stop() or close() on
        another thread ends it, and send then returns the bytes of the blocks
        written (with a timeout or without).
        A timeout in seconds bounds the time send spends waiting for room
        (not the time it spends writing: a send that finds room for every
        block is never ended by it, however long its copy takes). A wait for
        one block lasts at least 0.05 s before a spent timeout ends it, so
        timeout=0 gives up at the first block that finds no room within
        0.05 s. At the timeout, and at a Ctrl-C on the main thread, the wait
        ends by stopping the producer: SendTimeout (with `sent`) or
        KeyboardInterrupt then, and start() goes on. Raises SendError."""
        turn = self._turn
        held = turn.held_here()
        if held is not None:
            _refuse_nested(self, "send", held)
        deadline = _deadline_of(timeout)
        fired = []
        taken = False
        try:
            _take(self, turn, deadline, timeout)
            taken = True
            if deadline is None:
                return self._send(data, 0, False, None, lambda: self._quiet("qzcomm_stop"),
                                  fired)
            return self._send_waiting_at_most(data, timeout, deadline, fired)
        finally:
            _let_go(turn, False, taken)
            for wait in fired:
                _watcher.settle(wait)

    def _send_waiting_at_most(self, data, timeout, deadline, fired):
        """send() with a timeout: block by block through the loan, so that
        only the waits for room are watched (and end at the timeout), never
        the copy. The time spent copying moves the deadline out by as much.
        The whole of it is one span of calls (_hold): the copy runs without
        the GIL into the loaned block, which a close() on another thread
        would otherwise unmap under it; a close() now stops the producer
        (the copy lands in the ended loan's block, still mapped, and is never
        published) and leaves the release to the end of this send."""
        source, n = _data_args(data)
        _check_len(n)
        if n == 0:
            return 0
        if isinstance(source, bytes):
            address = ctypes.cast(ctypes.c_char_p(source), ctypes.c_void_p).value
        else:
            address = ctypes.addressof(source)
        stop = lambda: self._quiet("qzcomm_stop")  # noqa: E731
        block = ctypes.c_void_p()
        sent = 0
        h = self._hold()
        try:
            while sent < n:
                # At least _LEAST_WAIT: a loan that finds room returns in
                # microseconds, so it is never the one a spent timeout stops.
                left = max(_LEAST_WAIT, deadline - time.monotonic())
                loaned = False
                try:
                    room, why = self._waiting_call("qzcomm_ring_loan", (ctypes.byref(block),),
                                                   left, stop, fired, h)
                    loaned = room > 0
                    if why is None and loaned:
                        began = time.monotonic()
                        chunk = min(room, n - sent)
                        ctypes.memmove(block.value, address + sent, chunk)
                        deadline += time.monotonic() - began
                        loaned = False
                        # Not watched: a publication waits only for a moment,
                        # after a reset that raced the loan.
                        rc = self._call_held(h, "qzcomm_ring_publish", chunk)
                        if rc == chunk:
                            sent += chunk
                            continue
                        room = rc
                finally:
                    if loaned:
                        # Ended by an exception (a Ctrl-C) or a stop between
                        # the loan and its publication: given back unpublished.
                        self._lib.qzcomm_ring_cancel(h)
                if why == "timeout":
                    raise SendTimeout("qzcomm: RingProducer send waited longer than %s s for "
                                      "room" % timeout, sent)
                if room == ERR_RING_STOPPED or room == ERR_RING_NO_LOAN or (
                        room == ERR_RING_PARAM and (sent > 0 or self.closed)):
                    # Stopped or closed meanwhile (a stop() or close() between
                    # two blocks leaves no ring to loan from): what was
                    # written, as the untimed send returns it.
                    return sent
                raise self._failure(SendError, "send", room)
            return sent
        finally:
            self._leave(h)

    def loan(self, length=None, timeout=None):
        """The next free block of the ring, to write in place, as a context
        manager: the with block gets a writable memoryview over the whole
        block (waiting, as send() does, while the ring is full), and leaving
        it publishes the block's first `length` bytes (all of it by default;
        set the manager's `length` inside the block when it is known only
        there). An exception inside the block gives the block back
        unpublished.

            with producer.loan() as block:
                n = stream.readinto(block)
            ...
            loan = producer.loan()
            with loan as block:
                loan.length = stream.readinto(block)

        Rules of use. The loan holds the producer's send turn for the whole
        with block: sends and loans on other threads wait for it to end (a
        send or a loan on the same thread inside the block raises SendError,
        ERR_RING_LOANED, as it would write the loaned block). The block may
        be left on another thread than the one that entered it: it is
        published there and the turn let go. timeout bounds the wait for
        the turn and for room, as for send(). `length` is checked before the
        library sees it: not an integer raises TypeError, outside 0 to the
        block size ValueError (at loan() where the block size does not
        matter, else as the block is left), and the block is given back
        unpublished; 0 publishes nothing. A stop() or close() on any thread
        ends the loan: leaving the block then publishes nothing and raises
        SendError (ERR_RING_STOPPED); writes into the view until then go
        into the ended loan's block, which stays mapped and is never
        published (the with block counts as a call in progress, so a
        close(), the exit's too, stops the producer and leaves the release
        to the block's end). clear() leaves the loan out: the ring is
        emptied, and the block, once published, is the first one after the
        reset.

        The view reaches the ring's shared memory itself, and stops being
        valid as the block is left. What is found then: an object still
        holding its buffer (a numpy array made with frombuffer, a ctypes
        array from_buffer) and a slice or a view made from it still alive;
        the block is then given back unpublished, and BufferError raised.
        What cannot be found: an address taken from it (ctypes.addressof, a
        C extension that keeps the pointer). Nor can what was found be taken
        back: that address, or the slice that raised the BufferError, still
        points into the ring, where writing tears a later block and any use
        after the ring is gone crashes the interpreter. Keep nothing of the
        view beyond the block.

        Raises SendError (a loan is out already, a stop that ended the wait
        or the loan), SendTimeout, TypeError and ValueError (a bad length)
        and ClosedError."""
        return RingLoan(self, length, timeout)


# The least time a ring send with a timeout waits for room for one block
# before the timeout may end it, in seconds.
_LEAST_WAIT = 0.05


def _refuse_nested(producer, what, held):
    """A send or a loan on the thread that holds the producer's turn, for
    `held`: inside a with block of a loan it would write the loaned block
    (SendError, as the library refuses it), inside a send's handler split
    that send's blocks."""
    if held == "loan":
        raise SendError("qzcomm: RingProducer %s inside the with block of a loan" % what,
                        ERR_RING_LOANED, "a loaned block is out")
    raise RuntimeError("qzcomm: RingProducer.%s from a handler inside a send of the same "
                       "producer would split that send's blocks" % what)


class RingLoan:
    """One block loaned from a RingProducer (see RingProducer.loan)."""

    def __init__(self, producer, length, timeout=None):
        if length is not None:
            # Refused before anything is loaned: ctypes would wrap a number
            # outside the C int silently (2**32 + 16 would publish 16 bytes).
            length = operator.index(length)
            if not 0 <= length <= MAX_BLOCK_SIZE:
                raise ValueError("qzcomm: a loan's length must be 0 to the block size, not %d"
                                 % length)
        self._producer = producer
        self.length = length
        self._timeout = timeout
        self._view = None
        self._array = None
        self._room = 0
        self._taken = False  # whether the loan holds the producer's send turn
        self._held = None  # the handle, while the loan counts as a call in progress
        self._holder = None  # the thread whose call that is (the one that entered)

    def __enter__(self):
        producer = self._producer
        turn = producer._turn
        held = turn.held_here()
        if held is not None:
            _refuse_nested(producer, "loan", held)
        deadline = _deadline_of(self._timeout)
        fired = []
        room = 0
        # The whole with block counts as one call in progress: the view is
        # the ring's shared memory, which CPython cannot take back from the
        # host, so a close() meanwhile (on any thread, or the exit's) stops
        # the producer, which ends the loan and keeps its block mapped, and
        # leaves the release to this loan's end.
        self._held = h = producer._hold()
        self._holder = threading.get_ident()
        try:
            _take(producer, turn, deadline, self._timeout)
            self._taken = True
            block = ctypes.c_void_p()
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            room, why = producer._waiting_call(
                "qzcomm_ring_loan", (ctypes.byref(block),), left,
                lambda: producer._quiet("qzcomm_stop"), fired, h)
            if room > 0:
                turn.lend()
            if why == "timeout":
                raise SendTimeout("qzcomm: RingProducer loan waited longer than %s s for room"
                                  % self._timeout, 0)
            if room < 0:
                raise SendError("qzcomm: loan failed", room, producer._last_error())
            self._room = room
            if self.length is None:
                self.length = room
            # A ctypes array exports the block, so that a slice or view still
            # alive at the end keeps a reference to it, which is seen there.
            self._array = (ctypes.c_ubyte * room).from_address(block.value)
            self._view = memoryview(self._array).cast("B")
            return self._view
        except BaseException:
            if room > 0:
                producer._lib.qzcomm_ring_cancel(h)
            self._end()
            raise
        finally:
            for wait in fired:
                _watcher.settle(wait)

    def _end(self):
        """Lets go of what the loan holds of its producer, on the thread that
        leaves the with block: the send turn, taken by the thread that
        entered it, in one step wherever it is left, then the call in
        progress (the last one out after a close() releases the handle),
        whatever the first did."""
        producer = self._producer
        turn = producer._turn
        taken, self._taken = self._taken, False
        try:
            if taken:
                turn.end_loan()
            elif turn.owner == threading.get_ident():
                turn.release()  # a Ctrl-C as _take returned
        finally:
            h, self._held = self._held, None
            if h is not None:
                producer._leave(h, self._holder)

    def __exit__(self, kind, value, traceback):
        producer = self._producer
        h = self._held
        try:
            view, self._view = self._view, None
            array, self._array = self._array, None
            kept = False
            try:
                view.release()
            except BufferError:
                kept = True  # an export of the view itself
            del view
            # The array's references now: this frame's and getrefcount's
            # argument; a slice or view of the view still alive adds one.
            if sys.getrefcount(array) > 2:
                kept = True
            del array
            cancel = producer._lib.qzcomm_ring_cancel
            if kept:
                # Something still reaches the block: it is not published.
                cancel(h)
                if kind is None:
                    raise BufferError("qzcomm: the loaned block's view, a slice of it or an "
                                      "export of it is still alive as the block is left; the "
                                      "block is given back unpublished")
                return False
            if kind is not None:
                cancel(h)
                return False
            # Checked here, before the library sees it: a bad length gives
            # the block back, so the producer never keeps a loan that nobody
            # can end.
            length = self.length
            try:
                n = operator.index(length)
            except TypeError:
                cancel(h)
                raise TypeError("qzcomm: a loan's length must be an int, not %s; the block is "
                                "given back unpublished" % type(length).__name__) from None
            if not 0 <= n <= self._room:
                cancel(h)
                raise ValueError("qzcomm: a loan's length must be 0 to %d (the block size), not "
                                 "%d; the block is given back unpublished" % (self._room, n))
            if n == 0:
                cancel(h)  # nothing to publish, as send(b"") writes nothing
                return False
            rc = producer._call_held(h, "qzcomm_ring_publish", n)
            if rc < 0:
                if rc == ERR_RING_LENGTH:
                    cancel(h)  # the library keeps the loan out for another try
                raise SendError("qzcomm: publish failed", rc, producer._last_error())
            return False
        finally:
            self._end()


class RingConsumer(_Ring):
    """The reading end of a ring. Handlers: on_recv(block), on_log(text,
    level).

    `block` is a read-only memoryview of a private copy of the block, taken
    before on_recv runs (see Deliveries in the module's description): the
    ring's shared memory itself is never visible to Python, so nothing a
    handler keeps can read it after the block has been handed back (the
    producer may overwrite it at once) or after the ring has gone."""

    _create = "qzcomm_ring_consumer_create"

    def __init__(self, *, on_recv: Handler = None, on_log: Handler = None) -> None:
        """Makes the consumer, not yet on a ring (see start). on_recv(block)
        runs on the consumer's reader thread, one block at a time, in the
        order the producer wrote them; on_log on the thread that raised the
        line."""
        super().__init__(on_recv, on_log)
