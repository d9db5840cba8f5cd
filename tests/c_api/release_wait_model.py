#!/usr/bin/env python3
"""An exhaustive interleaving check of the wait of a release made outside any
callback for the calls of other threads on its handle (src/c_api/qzcomm_c.cpp:
AwaitOtherCalls, LetGo, qzcomm_release).

The shared words are the handle's `holds` (a count and the kReleaseWaits mark),
the process's lock of ReleaseWaits and the set of threads waiting on its
condition. The releaser and the callers are sequences of atomic actions, one
per load, read-modify-write, lock, unlock, wait and notify of the code. Callers
are in a call that began before the release (their hold is counted), or begin
one while the release runs, before its last step lets go of the host's hold
(Hold's constructor, then at once its destructor: the call finds the handle
released; one that begins later is the host's fault, as any call on a handle
released is). Every interleaving is explored and these
properties are checked:

  freed     nothing reads or writes the handle after it is freed, it is freed
            once, and at the end it is freed;
  waited    the core's release (QZComm_Release) runs only once no call that
            began is still in progress;
  stuck     nothing waits for ever: the condition's wait is modelled without
            its time-out, so a wake that the last call out could miss is a
            state where the releaser waits and nobody is left to wake it.

Each step's comment names the line of qzcomm_c.cpp it mirrors. Variants:
"current" is the code; "notify-unlocked" drops the hold and notifies outside
the lock (a wake the releaser can miss between its look at the count and its
wait: stuck); "look-after-drop" decides on the wake from a load of `holds`
made after the drop (the handle may be freed by then: freed).

Usage: release_wait_model.py [VARIANT [EXPECTED]]; exits 0 when every
property holds (or, with EXPECTED, when the first violation is of that
property: a broken variant must be caught), 1 with the first violation and
its trace otherwise.
"""

import sys
from collections import deque

# The mark's value in `before` (kReleaseWaits): far above any count.
MARK = 100


class Violation(Exception):
    pass


class Model:
    """State: (count, marked, lock, waiters, freed, threads). Thread 0 is the
    releaser, the others are callers; each is (pc, seen, before), `seen` the
    value LetGo loaded (count + MARK when marked), `before` its fetch_sub's."""

    def __init__(self, variant, begun=2, late=1):
        self.variant = variant
        self.begun = begun
        self.late = late

    def initial(self):
        threads = (("R1", 0, 0),) + tuple(("in", 0, 0) for _ in range(self.begun)) + tuple(
            ("idle", 0, 0) for _ in range(self.late))
        return (1 + self.begun, False, None, frozenset(), False, threads)

    @staticmethod
    def name(t):
        return "the releaser" if t == 0 else "caller %d" % t

    def touch(self, s, t):
        if s[4]:
            raise Violation("freed: %s touches the handle after it was freed" % self.name(t))

    def step(self, s, t, pc, count=None, marked=None, lock=(), waiters=None, freed=None,
             seen=None, before=None):
        c = s[5][t]
        thread = (pc, c[1] if seen is None else seen, c[2] if before is None else before)
        return (s[0] if count is None else count, s[1] if marked is None else marked,
                s[2] if lock == () else lock, s[3] if waiters is None else waiters,
                s[4] if freed is None else freed, s[5][:t] + (thread,) + s[5][t + 1:])

    def releaser(self, s):
        count, marked, lock, waiters, _, threads = s
        pc = threads[0][0]
        if pc == "R1":  # std::unique_lock<std::mutex> guard(w.lock)
            if lock is None:
                yield self.step(s, 0, "R2", lock=0)
        elif pc == "R2":  # e->holds.fetch_add(kReleaseWaits)
            self.touch(s, 0)
            yield self.step(s, 0, "R3", marked=True)
        elif pc == "R3":  # while (othersIn())
            self.touch(s, 0)
            yield self.step(s, 0, "R4" if count > 1 else "R8")
        elif pc == "R4":  # guard.unlock(); comm->Stop()
            yield self.step(s, 0, "R6", lock=None)
        elif pc == "R6":  # guard.lock()
            if lock is None:
                yield self.step(s, 0, "R7", lock=0)
        elif pc == "R7":  # wait_for's predicate, under the lock
            self.touch(s, 0)
            yield self.step(s, 0, "R7w" if count > 1 else "R3")
        elif pc == "R7w":  # its wait: lets the lock go and waits, in one step
            yield self.step(s, 0, "Rw", lock=None, waiters=waiters | {0})
        elif pc == "Rw":  # woken (no time-out in this check), then relocks
            if 0 not in waiters and lock is None:
                yield self.step(s, 0, "R7", lock=0)
        elif pc == "R8":  # e->holds.fetch_sub(kReleaseWaits)
            self.touch(s, 0)
            yield self.step(s, 0, "R9", marked=False)
        elif pc == "R9":  # the guard's unlock
            yield self.step(s, 0, "R10", lock=None)
        elif pc == "R10":  # QZComm_Release(comm)
            # A call that began before the release is still in progress
            # until its hold is dropped.
            if any(c[0] in ("in", "L0", "L1", "S0", "S1") for c in threads[1:1 + self.begun]):
                raise Violation("waited: the core's release runs while a call is in progress")
            yield self.step(s, 0, "L0")
        else:  # LetGo(e) of the host's hold
            yield from self.let_go(s, 0)

    def let_go(self, s, t):
        count, marked, lock, waiters, _, threads = s
        pc, seen, before = threads[t]
        value = count + (MARK if marked else 0)
        if self.variant == "notify-unlocked" and pc in ("L0", "L1", "S0"):
            # Broken: the drop and the wake made without the lock.
            if pc != "L0":
                return
            self.touch(s, t)
            yield self.step(s, t, "S2", count=count - 1, before=value)
            return
        if pc == "L0":  # int seen = e->holds.load()
            self.touch(s, t)
            yield self.step(s, t, "L1", seen=value)
        elif pc == "L1":  # while (!(seen & kReleaseWaits)) compare_exchange_weak
            self.touch(s, t)
            if seen >= MARK:
                yield self.step(s, t, "S0")
            elif value == seen:
                yield self.step(s, t, "F" if seen == 1 else "done", count=count - 1)
            else:
                yield self.step(s, t, "L1", seen=value)  # the failed CAS reloads
        elif pc == "S0":  # std::lock_guard<std::mutex> guard(w.lock)
            if lock is None:
                yield self.step(s, t, "S1", lock=t)
        elif pc == "S1":  # before = e->holds.fetch_sub(1)
            self.touch(s, t)
            nxt = "S1b" if self.variant == "look-after-drop" else "S2"
            yield self.step(s, t, nxt, count=count - 1, before=value)
        elif pc == "S1b":  # broken: the wake decided from a load after the drop
            self.touch(s, t)
            yield self.step(s, t, "S2", before=value + 1)
        elif pc == "S2":  # if (before == kReleaseWaits + 2) notify_all()
            woken = frozenset() if before == MARK + 2 else waiters
            nxt = "S3" if lock == t else "S4"
            yield self.step(s, t, nxt, waiters=woken)
        elif pc == "S3":  # the guard's unlock
            yield self.step(s, t, "S4", lock=None)
        elif pc == "S4":  # if (before == 1) Free(e)
            yield self.step(s, t, "F" if before == 1 else "done")
        elif pc == "F":  # Free(e)
            if s[4]:
                raise Violation("freed: %s frees the handle a second time" % self.name(t))
            yield self.step(s, t, "done", freed=True)

    def caller(self, s, t):
        pc = s[5][t][0]
        if pc == "in":  # the call ends: ~Hold
            yield self.step(s, t, "L0")
        elif pc == "idle":
            # Hold(): holds.fetch_add(1), a call that begins while the release
            # runs (the host's hold is still counted); Comm() is then null.
            if s[5][0][0] not in ("L0", "L1", "S0", "S1", "S2", "S3", "S4", "F", "done"):
                self.touch(s, t)
                yield self.step(s, t, "L0", count=s[0] + 1)
        elif pc != "done":
            yield from self.let_go(s, t)

    def successors(self, s):
        out = list(self.releaser(s)) if s[5][0][0] != "done" else []
        for t in range(1, len(s[5])):
            out.extend(self.caller(s, t))
        return out

    def final_check(self, s):
        if not all(c[0] in ("done", "idle") for c in s[5]):
            raise Violation("stuck: nothing can move, threads at %s" % [c[0] for c in s[5]])
        if not s[4]:
            raise Violation("freed: the handle is never freed")

    def check(self):
        start = self.initial()
        parent = {start: None}
        queue = deque([start])
        while queue:
            s = queue.popleft()
            try:
                nexts = self.successors(s)
                if not nexts:
                    self.final_check(s)
            except Violation as v:
                trace = []
                while s is not None:
                    trace.append(s)
                    s = parent[s]
                return str(v), list(reversed(trace)), len(parent)
            for n in nexts:
                if n not in parent:
                    parent[n] = s
                    queue.append(n)
        return None, [], len(parent)


VARIANTS = ("current", "notify-unlocked", "look-after-drop")


def main(argv):
    variant = argv[1] if len(argv) > 1 else "current"
    if variant not in VARIANTS:
        print("unknown variant %s (%s)" % (variant, ", ".join(VARIANTS)))
        return 2
    worst = None
    for begun, late in ((1, 0), (2, 0), (1, 1), (2, 1), (3, 1), (2, 2)):
        problem, trace, states = Model(variant, begun, late).check()
        print("%s, %d calls begun, %d beginning: %d states, %s" %
              (variant, begun, late, states, problem or "every property holds"))
        if problem and worst is None:
            worst = (problem, trace)
    expected = argv[2] if len(argv) > 2 else None
    if worst:
        print("first violation: %s" % worst[0])
        if expected is not None and worst[0].startswith(expected + ":"):
            return 0
        for step in worst[1]:
            print("  ", step)
        return 1
    if expected is not None:
        print("the %s variant passed: the check misses a %s fault" % (variant, expected))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
