"""Ending a library call that waits: at its timeout on any thread, and at a
Ctrl-C on the main thread.

The library waits inside its own calls (a ring send on a full ring, a server
send to a client that reads nothing) and offers one way to end such a wait
from outside: another thread's stop (or, for a server send, a disconnect of
that client). A call that may wait registers here with what ends it; a
watcher thread of this package makes that call at the deadline.

Ctrl-C reaches Python only on the main thread, and only between two steps of
Python code: a main thread waiting inside the library never sees it. While
such a call runs, the interpreter's signal wake-up descriptor is pointed at
a socket the watcher reads, so the watcher learns of the SIGINT and ends the
call; the interpreter then raises KeyboardInterrupt as the call returns.
What the wake-up descriptor held before is put back after the call, and the
bytes that arrived meanwhile are passed on to it, so a host's own use of it
(asyncio's signal handlers) loses nothing.
"""

from __future__ import annotations

import os
import select
import signal
import socket
import sys
import threading
import time
from typing import Callable, Optional


# This process's id, kept up to date across a fork (os.getpid is a system
# call, and _ensure asks for every call that may wait).
_pid = os.getpid()


def _forked():
    global _pid
    _pid = os.getpid()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forked)


class Wait:
    """One call that may wait. `active` while the call is inside the library
    (a Ctrl-C fires only such a watch);
    `fired` None, "timeout" or "interrupt", and `done`, each set once under
    the watcher's lock; `acted` set once the action of a fired watch has
    returned."""

    __slots__ = ("deadline", "main", "action", "active", "fired", "done", "acted")

    def __init__(self, deadline: Optional[float], main: bool, action: Callable[[], None]):
        self.deadline = deadline
        self.main = main
        self.action = action
        self.active = False
        self.fired: Optional[str] = None
        self.done = False
        self.acted: Optional[threading.Event] = None  # made as the watch fires


class Watcher:
    """The process's one watcher thread and the calls it watches."""

    def __init__(self) -> None:
        self._lock = threading.Lock()  # guards everything below
        self._waits: set = set()
        self._pid = -1
        self._thread: Optional[threading.Thread] = None
        self._reader: Optional[socket.socket] = None
        self._writer: Optional[socket.socket] = None
        # The wake-up descriptor the host had when this package last put its
        # own in place: the bytes of the signals are passed on to it.
        self._forward = -1

    def _ensure(self) -> None:
        """Starts the watcher on first use, again in a forked child (which
        has the sockets but not the thread), and again should it have ended
        (it survives every exception; this is the second net)."""
        if self._pid == _pid:
            if self._thread.is_alive():
                return
            # The waits still listed keep their deadlines for the new thread.
            self._thread = threading.Thread(target=self._run, name="qzcomm-watch", daemon=True)
            self._thread.start()
            return
        reader, writer = socket.socketpair()
        reader.setblocking(False)
        writer.setblocking(False)
        self._reader, self._writer, self._pid = reader, writer, _pid
        self._waits = set()
        self._thread = threading.Thread(target=self._run, name="qzcomm-watch", daemon=True)
        self._thread.start()

    def add(self, deadline: Optional[float], main: bool, action: Callable[[], None]) -> Wait:
        wait = Wait(deadline, main, action)
        with self._lock:
            self._ensure()
            self._waits.add(wait)
            writer = self._writer
        if deadline is not None:
            try:
                writer.send(b"\0")  # a new deadline: the watcher reads its sleep afresh
            except OSError:
                pass  # full: the watcher is awake already
        return wait

    def finish(self, wait: Wait) -> Optional[str]:
        """Ends the watch; returns what fired. An action begun may still be
        running: settle() waits for it."""
        with self._lock:
            wait.done = True
            self._waits.discard(wait)
            return wait.fired

    @staticmethod
    def settle(wait: Wait) -> None:
        """Waits for the action of a fired watch to have returned, so that a
        stop it makes cannot land after the caller's next start. Called once
        the caller holds no lock that the action's own handlers might need."""
        if wait.fired is not None:
            wait.acted.wait()

    def watch_signals(self) -> Optional[int]:
        """On the main thread: the interpreter's wake-up descriptor becomes
        the watcher's. Returns the one it replaces, for unwatch_signals."""
        ours = self._writer.fileno()
        try:
            old = signal.set_wakeup_fd(ours, warn_on_full_buffer=False)
            if old != ours:
                # Read by the watcher as it passes signals on: one store.
                self._forward = old
        except (ValueError, OSError):
            return None  # not the main interpreter, or no signal support
        return old

    def unwatch_signals(self, old: Optional[int]) -> None:
        if old is None or old == self._writer.fileno():
            return  # an outer call on this thread still watches
        try:
            signal.set_wakeup_fd(old)
        except (ValueError, OSError):
            pass

    def _fire(self, wait: Wait, why: str) -> None:
        with self._lock:
            # A Ctrl-C is the watcher's to act on only while the call is in
            # the library; before that the interpreter raises it itself.
            if wait.done or wait.fired is not None or (why == "interrupt" and not wait.active):
                return
            wait.acted = threading.Event()
            wait.fired = why

        def act():
            try:
                wait.action()
            except Exception:
                pass  # the endpoint is gone or stopped already: nothing waits
            finally:
                wait.acted.set()

        # On a thread of its own: the action's handlers may make calls that
        # wait, whose timeouts this thread must go on watching.
        threading.Thread(target=act, name="qzcomm-end-wait", daemon=True).start()

    def _pass_on(self, data: bytes) -> None:
        fd = self._forward
        if fd < 0:
            return
        try:
            if sys.platform == "win32":
                s = socket.socket(fileno=fd)
                try:
                    s.send(data)
                finally:
                    s.detach()
            else:
                os.write(fd, data)
        except OSError:
            pass  # the host's descriptor is gone or full, as it would be without us

    def _run(self) -> None:
        # No exception ends the watcher: without it no timeout and no Ctrl-C
        # would end a wait for the rest of the process.
        while True:
            try:
                if not self._step():
                    return
            except Exception:
                time.sleep(0.01)  # never a tight loop, whatever went wrong

    def _step(self) -> bool:
        """One round of the watcher; False once its socket is gone."""
        reader = self._reader
        now = time.monotonic()
        with self._lock:
            live = [w for w in self._waits if w.fired is None]
        due = [w for w in live if w.deadline is not None and w.deadline <= now]
        for w in due:
            self._fire(w, "timeout")
        later = [w.deadline for w in live if w.deadline is not None and w.deadline > now]
        # Capped: select takes no sleep beyond its clock's range, and a
        # deadline far off is simply looked at again an hour later.
        sleep = min(_MAX_SLEEP, max(0.0, min(later) - time.monotonic())) if later else None
        try:
            readable, _, _ = select.select([reader], [], [], sleep)
        except (OSError, ValueError):
            return False
        if not readable:
            return True
        try:
            data = reader.recv(512)
        except (BlockingIOError, InterruptedError):
            return True
        except OSError:
            return False
        signals = bytes(b for b in data if b != 0)
        if not signals:
            return True
        self._pass_on(signals)
        if signal.SIGINT in signals:
            with self._lock:
                mains = [w for w in self._waits if w.main]
            for w in mains:
                self._fire(w, "interrupt")
        return True


# The longest sleep of the watcher's select, in seconds.
_MAX_SLEEP = 3600.0

watcher = Watcher()


def deadline_of(timeout: Optional[float]) -> Optional[float]:
    """The monotonic deadline of a timeout in seconds (None, and an infinite
    timeout: no deadline)."""
    if timeout is None:
        return None
    timeout = float(timeout)
    if not timeout >= 0:  # also refuses NaN
        raise ValueError("qzcomm: timeout must be None or at least 0, not %r" % timeout)
    if timeout == float("inf"):
        return None
    return time.monotonic() + timeout
