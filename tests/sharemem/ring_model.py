#!/usr/bin/env python3
"""An exhaustive interleaving check of the ring's protocol (src/sharemem/ring.cpp).

The ring's shared words (readIndex R, writeIndex W, each block's length and
payload) and the steps of the producer, the consumer, a reset from either side
and the creator's set-up are modelled as atomic actions, one per load, store or
compare-and-swap of the code. Every interleaving of a few small scenarios is
explored, and these properties are checked:

  whole     every delivered block is whole: a payload that a producer wrote
            completely and published, with its own length;
  held      no block changes while it is being delivered (between the start
            and the end of OnRecv);
  stale     every delivered block was published after the last reset that
            precedes its delivery;
  order     blocks are delivered at most once and in the order written;
  lost      at the end, every block published after the last reset has been
            delivered, and of the blocks published between two resets, those
            delivered are the first ones (a reset drops a tail, never a block
            in the middle);
  stuck     the producer always finishes (nobody waits for ever on a reset or
            set-up that nobody will finish).

Waiting is modelled as blocking until one of the words the waiting side tests
changes, which for safety is the same as polling them. Sequential consistency
is assumed; a missing acquire or release is expressed by the reordering it
would allow (a step moved), as the mutation variants below do.

Each step's comment names the function and the label in ring.cpp (or
sharemem.cpp) it mirrors; ring.cpp names this file at the same places.

Variants: "current" is the code as it is. "old" is the order of steps before
the consumer became the only writer of readIndex (resets from any side storing
both indices, a set-up that reset before its last store, the block in hand
given back at a Start/Stop inside OnRecv). The others each remove one ordering
of the current code. The checker's own tests (ring_model_test.py) require
"current" to pass every scenario and every other variant to fail.
"""

import sys

P = 0xFFFFFFFF  # RING_INDEX_RESETTING
BS = 2  # block size: every real block has length 1, the warm-up bs
# name: (producer's calls, Clears by a host thread on the consumer, Clears
# inside OnRecv, Start/Stop inside OnRecv). "setup" starts from a mapping fresh
# from the OS with the creator's set-up racing an early producer.
SCENARIOS = {
    "producer-clear": ((1, 2, "clear", 3, "clear", 4, 5), 0, 0, 0),
    "consumer-clear": ((1, 2, 3, 4, 5), 2, 0, 0),
    "clear-inside": ((1, 2, 3, 4, 5), 0, 2, 0),
    "setup": ((1, 2, 3), 0, 0, 0),
    "reentry": ((1, 2, 3, 4, 5), 0, 0, 1),
    "all-resets": ((1, "clear", 2, 3, 4), 1, 1, 0),
    "reentry-and-clear": ((1, 2, "clear", 3, 4), 0, 1, 1),
}
VARIANTS = ("current", "old", "moved-B", "plain-B", "early-read", "late-read")


class Violation(Exception):
    pass


def valid(i, n):
    return i < n


class Model:
    """One scenario under one variant. A state is a dict of immutable values;
    threads are named entries holding a tuple (pc, locals...)."""

    def __init__(self, scenario, variant, n=3):
        self.scenario = scenario
        self.variant = variant
        self.n = n
        # The producer's calls (block tags, or a Clear), and how many Clears a
        # host thread makes on the consumer, how many the consumer makes
        # inside OnRecv, and whether it restarts its reader inside OnRecv.
        ops, host, inside, reentries = SCENARIOS[scenario]
        self.ops = list(ops)
        self.host_clears = host
        self.inside_clears = inside
        self.reentries = reentries

    # ------------------------------------------------------------ state
    def initial(self):
        n = self.n
        fresh = self.scenario == "setup"
        s = {
            "R": 0,
            "W": 0,
            # A fresh mapping is all zeros; a set-up ring has block 0's length
            # at bs and the warm-up's lengths elsewhere.
            "len": (0,) * n if fresh else (BS,) * n,
            "pay": ("zero",) * n if fresh else ("warm",) * n,
            "req": 0,  # clears asked of the reader by a host thread
            "hand": 0,  # the let-go reader has given its block back
            "epoch": 0,  # resets completed so far (ghost)
            "pub": (),  # (tag, epoch) in order of publication (ghost)
            "dlv": (),  # (tag, epoch) in order of delivery (ghost)
            "late": (),  # reads not yet made ("late-read" only): (block, tag)
            "P": ("op", 0),
            "C": ("top", 0, 0, 0, 0, None, self.inside_clears, self.reentries),
            "C2": None,
            "H": ("h", self.host_clears) if self.host_clears else None,
            "K": ("K0",) if fresh else None,
        }
        return s

    @staticmethod
    def key(s):
        return tuple(sorted(s.items()))

    # ------------------------------------------------------------ helpers
    def publish(self, s, tag):
        s["pub"] = s["pub"] + ((tag, s["epoch"]),)

    def deliver_begin(self, s, block, length, p):
        """ring.cpp RingPeek returns Block; sharemem.cpp ReadLoop calls OnRecv
        with payload p."""
        pubs = dict(s["pub"])
        if not isinstance(p, int) or p not in pubs:
            raise Violation("whole: delivered %r from block %d" % (p, block))
        if length != 1:
            raise Violation("whole: block %d delivered with length %d" % (block, length))
        if pubs[p] != s["epoch"]:
            raise Violation("stale: block %d from before the last reset" % p)
        done = [t for t, _ in s["dlv"]]
        if p in done or (done and p < max(done)):
            raise Violation("order: block %d after %r" % (p, done))
        s["dlv"] = s["dlv"] + ((p, pubs[p]),)
        return p

    def deliver_end(self, s, block, tag):
        if s["pay"][block] != tag:
            raise Violation("held: block %d changed to %r during OnRecv" % (tag, s["pay"][block]))

    def set_tuple(self, s, field, i, v):
        t = list(s[field])
        t[i] = v
        s[field] = tuple(t)

    def reset_done(self, s):
        s["epoch"] += 1

    # ------------------------------------------------------------ producer
    def producer(self, s):
        """Successor states of one producer step, or [] when it cannot move."""
        st = s["P"]
        pc = st[0]
        n = self.n
        if pc == "op":
            i = st[1]
            if i == len(self.ops):
                return []
            op = self.ops[i]
            if op == "clear":
                if self.variant == "old":
                    return [self.with_(s, P=("O1", i))]
                # sharemem.cpp Clear, not the consumer: ring.cpp
                # RingParkForReset (R1). Its bounded wait changes nothing
                # here: the writes after it wait for the park to end anyway.
                t = dict(s)
                t["W"] = P
                t["P"] = ("op", i + 1)
                return [t]
            return [self.with_(s, P=("A", i, 0, 0))]
        if pc.startswith("O"):  # the old reset, run by the producer's Clear
            return self.old_reset(s, "P", st, lambda t: ("op", st[1] + 1))
        i, r, w = st[1], st[2], st[3]
        tag = self.ops[i]
        t = dict(s)
        if pc == "wait":
            # sharemem.cpp WaitWhileFull: blocked until a word it tests moves.
            if (s["R"], s["W"], s["len"][0]) == st[4]:
                return []
            t["P"] = ("A", i, 0, 0)
            return [t]

        def wait(w_read, len0):
            # The snapshot is what this attempt read, so a word that moved
            # after it was read wakes the producer at once.
            t["P"] = ("wait", i, 0, 0, (r, w_read, len0))
            return [t]

        moved_b = self.variant == "moved-B"
        if pc == "A":  # ring.cpp RingWriterState (A): load-acquire readIndex
            t["P"] = ("w", i, s["R"], 0)
        elif pc == "w":  # ring.cpp RingWriterState: load-acquire writeIndex
            w = s["W"]
            if w == P or not valid(w, n) or not valid(r, n):
                return wait(w, s["len"][0])
            t["P"] = ("S?", i, r, w) if (w == 0 and r == 0) else ("A2", i, r, w)
        elif pc == "S?":  # ring.cpp RingWriterState: (S) acquire of block 0's length
            if s["len"][0] == 0:
                return wait(w, 0)
            t["P"] = ("A2", i, r, w)
        elif pc == "A2":  # ring.cpp RingWriteBlock (A): load-acquire readIndex
            t["P"] = ("w2", i, s["R"], w)
        elif pc == "w2":  # ring.cpp RingWriteBlock: load-acquire writeIndex
            w = s["W"]
            if not valid(w, n) or not valid(r, n) or (w + 1) % n == r:
                return wait(w, s["len"][0])
            t["P"] = ("B", i, r, w) if moved_b else ("copy1", i, r, w)
        elif pc == "copy1":  # ring.cpp RingWriteBlock: memcpy of the payload (first half)
            self.set_tuple(t, "pay", w, ("half", tag))
            t["P"] = ("copy2", i, r, w)
        elif pc == "copy2":  # ring.cpp RingWriteBlock: memcpy of the payload (second half)
            self.set_tuple(t, "pay", w, tag)
            t["P"] = ("len", i, r, w)
        elif pc == "len":  # ring.cpp RingWriteBlock: StoreLength
            self.set_tuple(t, "len", w, 1)
            t["P"] = ("op", i + 1) if moved_b else ("B", i, r, w)
        elif pc == "B":  # ring.cpp RingWriteBlock (B): CAS-release writeIndex w -> w+1
            if s["W"] == w or self.variant == "plain-B":
                t["W"] = (w + 1) % n
                self.publish(t, tag)
                t["P"] = ("copy1", i, r, w) if moved_b else ("op", i + 1)
            else:  # RingWrite::Reset: sharemem.cpp Send writes the block again
                t["P"] = ("A", i, 0, 0)
        return [t]

    # ------------------------------------------------------------ old reset
    def old_reset(self, s, who, st, after):
        """The reset of the old code, run by any side at any time: writeIndex
        parked, readIndex 0, block 0's length repaired, writeIndex 0."""
        t = dict(s)
        pc = st[0]
        if pc == "O1":
            t["W"] = P
            t[who] = ("O2",) + st[1:]
        elif pc == "O2":
            t["R"] = 0
            t[who] = ("O3",) + st[1:]
        elif pc == "O3":
            if s["len"][0] == 0:
                self.set_tuple(t, "len", 0, BS)
            t[who] = ("O4",) + st[1:]
        elif pc == "O4":
            t["W"] = 0
            self.reset_done(t)
            t[who] = after(t)
        return [t]

    # ------------------------------------------------------------ host clear
    def host(self, s):
        st = s["H"]
        if st is None:
            return []
        if st[0] == "h":
            if st[1] == 0:
                return []
            if self.variant == "old":  # old Clear on the consumer: RingReset on the host thread
                return [self.with_(s, H=("O1", st[1]))]
            # sharemem.cpp Clear on the consumer: a request the reader takes
            # between two deliveries (m_clearRequests).
            t = dict(s)
            t["req"] += 1
            t["H"] = ("h", st[1] - 1)
            return [t]
        return self.old_reset(s, "H", st, lambda t: ("h", st[1] - 1))

    # ------------------------------------------------------------ creator
    def creator(self, s):
        st = s["K"]
        if st is None or st[0] == "done":
            return []
        t = dict(s)
        pc = st[0]
        if pc == "K0":  # ring.cpp RingSetUp: store readIndex 0
            t["R"] = 0
            t["K"] = ("K1",)
        elif pc == "K1":  # ring.cpp RingSetUp: store writeIndex 0
            t["W"] = 0
            t["K"] = ("Z",)
        elif pc == "Z":  # ring.cpp RingSetUp: memset and warm-up, block 0's length 0
            t["len"] = (0,) + (BS,) * (self.n - 1)
            t["pay"] = ("warm",) * self.n
            t["K"] = ("O1",) if self.variant == "old" else ("S",)
        elif pc.startswith("O"):  # old RingSetUp called RingReset here
            return self.old_reset(s, "K", st, lambda t: ("S",))
        elif pc == "S":  # ring.cpp RingSetUp -> RingFinishSetUp (S): store-release length 0
            self.set_tuple(t, "len", 0, BS)
            t["K"] = ("done",)
        return [t]

    # ------------------------------------------------------------ consumer
    def consumer(self, s, who):
        """The reader (sharemem.cpp ReadLoop over ring.cpp RingPeek,
        RingGiveBack, RingReset, RingFinishReset). Locals: pc, w, r, tag,
        requests seen, clearAfter, inside clears left, re-entries left."""
        st = s[who]
        if st is None:
            return []
        pc, w, r, tag, seen, after, clears, reent = st
        n = self.n
        old = self.variant == "old"
        t = dict(s)

        def go(npc, **kw):
            vals = dict(w=w, r=r, tag=tag, seen=seen, after=after, clears=clears, reent=reent)
            vals.update(kw)
            t[who] = (
                npc,
                vals["w"],
                vals["r"],
                vals["tag"],
                vals["seen"],
                vals["after"],
                vals["clears"],
                vals["reent"],
            )
            return [t]

        if pc == "gone":
            return []
        if pc == "hand":  # sharemem.cpp ReadLoop: wait for PendingHandovers
            if s["hand"] == 0:
                return []
            return go("top")
        if pc == "idle":  # the reader's 1 ms poll: blocked until a word it read moves
            if (s["R"], s["W"], s["req"]) == w:
                return []
            return go("top", w=0)
        if pc == "top":  # sharemem.cpp ReadLoop: a reset asked by Clear, between deliveries
            if not old and s["req"] != seen:
                return go("RR1", seen=s["req"])
            return go("r") if self.variant == "early-read" else go("C")
        early = self.variant == "early-read"
        if pc == "C":  # ring.cpp RingPeek (C): load-acquire writeIndex
            if early:  # readIndex and the payload were read already
                return self.peek_decide(s, go, s["W"], r, seen)
            return go("r", w=s["W"])
        if pc == "r":  # ring.cpp RingPeek: load readIndex
            r = s["R"]
            if early:
                # No acquire on (C): the payload read may come before it.
                return go("C", r=r, tag=s["pay"][r] if valid(r, n) else None)
            return self.peek_decide(s, go, w, r, seen)
        if pc == "L":  # ring.cpp RingPeek: LoadLength of block r, then OnRecv
            length = s["len"][r]
            if length < 1 or length > BS:
                raise Violation("whole: bad length %d in block %d" % (length, r))
            got = self.deliver_begin(t, r, length, tag if early else s["pay"][r])
            return go("in", tag=got)
        if pc == "in":  # inside OnRecv: what the host may call there
            succ = []
            if self.variant == "late-read":
                # No release on (D): the host's reads may come after it.
                t2 = dict(t)
                t2["late"] = s["late"] + ((r, tag),)
                t2[who] = ("E1",) + st[1:]
                return [t2]
            succ += go("E0")
            if clears > 0:  # Clear inside OnRecv
                t2 = dict(s)
                if old:
                    t2[who] = ("Q1", w, r, tag, seen, after, clears - 1, reent)
                else:  # sharemem.cpp Clear: t_reader.clearAfter
                    t2[who] = ("in", w, r, tag, seen, True, clears - 1, reent)
                succ.append(t2)
            if reent > 0:  # Start (or Stop, then a new reader) inside OnRecv
                t2 = dict(s)
                if old:
                    # old ReleaseRing from inside OnRecv: RingGiveBack at once
                    if t2["R"] == r:
                        t2["R"] = (r + 1) % n
                    t2["C2"] = ("top", 0, 0, 0, 0, None, 0, 0)
                    t2[who] = ("E0gone", w, r, tag, seen, after, clears, 0)
                else:
                    # sharemem.cpp ReleaseRing inside: a hand-over; the new
                    # reader waits for it (ReadLoop, PendingHandovers).
                    t2["C2"] = ("hand", 0, 0, 0, 0, None, 0, 0)
                    t2[who] = ("E0orphan", w, r, tag, seen, after, clears, 0)
                succ.append(t2)
            return succ
        if pc.startswith("Q"):  # old Clear inside OnRecv: RingReset in the call
            m = {"Q1": "O1", "Q2": "O2", "Q3": "O3", "Q4": "O4"}[pc]
            res = self.old_reset(s, who, (m,) + st[1:], lambda x: ("in",) + st[1:])
            nx = res[0]
            cur = nx[who]
            if cur[0] in ("O2", "O3", "O4"):
                nx[who] = ("Q" + cur[0][1],) + cur[1:]
            return res
        if pc in ("E0", "E0orphan", "E0gone"):  # OnRecv returns
            self.deliver_end(t, r, tag)
            if pc == "E0gone":  # old: the block was given back already
                return go("gone")
            if pc == "E0orphan":  # sharemem.cpp FinishOrphan: release, then hand over
                return go("Dorphan")
            return go("RR1", after=None) if after else go("D")
        if pc == "E1":  # late-read: the release before the reads
            return go("D")
        if pc in ("D", "Dorphan"):  # ring.cpp RingGiveBack (D): store-release readIndex r+1
            if old:
                if s["R"] == r:  # the old compare-and-swap
                    t["R"] = (r + 1) % n
            else:
                t["R"] = (r + 1) % n
            if pc == "Dorphan":
                t["hand"] = 1
                return go("gone")
            return go("top")
        if pc == "RR1":  # ring.cpp RingReset (R1): park writeIndex
            t["W"] = P
            return go("RR0")
        if pc == "RR0":  # ring.cpp RingReset: store readIndex 0
            t["R"] = 0
            return go("RR2")
        if pc == "RR2":  # ring.cpp RingReset (R2): store-release writeIndex 0
            t["W"] = 0
            self.reset_done(t)
            return go("top")
        if pc == "F0":  # ring.cpp RingFinishReset: store readIndex 0
            t["R"] = 0
            return go("F2")
        if pc == "F2":  # ring.cpp RingFinishReset (R2): CAS-release writeIndex parked -> 0
            if s["W"] == P:
                t["W"] = 0
                self.reset_done(t)
            return go("top")
        raise AssertionError(pc)

    def peek_decide(self, s, go, w, r, seen):
        n = self.n
        # The wait's snapshot is what this pass read, so a word that moved
        # after it was read wakes the reader at once, as the next poll would.
        snap = (r, w, seen)
        if w == P:
            if self.variant == "old":  # old RingTake::Resetting: wait
                return go("idle", w=snap)
            # ring.cpp RingPeek -> RingTake::Resetting; ReadLoop finishes it
            return go("F0")
        if not valid(w, n) or not valid(r, n) or w == r:
            return go("idle", w=snap)
        return go("L", w=w, r=r)

    # ------------------------------------------------------------ late reads
    def late(self, s):
        out = []
        for k, (block, tag) in enumerate(s["late"]):
            t = dict(s)
            t["late"] = s["late"][:k] + s["late"][k + 1 :]
            self.deliver_end(t, block, tag)
            out.append(t)
        return out

    # ------------------------------------------------------------ search
    @staticmethod
    def with_(s, **kw):
        t = dict(s)
        t.update(kw)
        return t

    def successors(self, s):
        out = []
        for name, fn in (
            ("P", self.producer),
            ("C", lambda x: self.consumer(x, "C")),
            ("C2", lambda x: self.consumer(x, "C2")),
            ("H", self.host),
            ("K", self.creator),
            ("late", self.late),
        ):
            for t in fn(s):
                out.append((name, t))
        return out

    def final_check(self, s):
        if s["P"] != ("op", len(self.ops)):
            raise Violation("stuck: the producer never finishes (at %r)" % (s["P"],))
        pub, dlv = s["pub"], s["dlv"]
        for e in range(s["epoch"] + 1):
            p = [tag for tag, ep in pub if ep == e]
            d = [tag for tag, ep in dlv if ep == e]
            if d != p[: len(d)]:
                raise Violation("lost: of %r only %r delivered" % (p, d))
            if e == s["epoch"] and d != p:
                raise Violation("lost: %r written after the last reset, %r delivered" % (p, d))

    def run(self, limit=2_000_000, stop=None):
        """Explores every interleaving. Returns the number of states and, per
        kind of violation found, the first one with the steps that led to it
        (a violating state is not explored further)."""
        start = self.initial()
        seen = {self.key(start)}
        stack = [(start, ())]
        found = {}
        while stack:
            s, trace = stack.pop()
            try:
                succ = self.successors(s)
                if not succ:
                    self.final_check(s)
            except Violation as v:
                kind = str(v).split(":")[0]
                found.setdefault(kind, "%s\n    after: %s" % (v, " ".join(trace[-40:])))
                if kind == stop:
                    break
                continue
            for name, t in succ:
                k = self.key(t)
                if k in seen:
                    continue
                seen.add(k)
                if len(seen) > limit:
                    raise RuntimeError("state space over %d" % limit)
                stack.append((t, trace + ("%s:%s" % (name, t[name][0] if t.get(name) else "-"),)))
        return len(seen), found


def check(variant, scenarios=tuple(SCENARIOS), verbose=False, stop=None):
    """Runs the scenarios under a variant; returns {scenario: {kind: text}}.
    With stop, each scenario's search ends at the first violation of that
    kind, and the scenarios after one that found it are skipped."""
    results = {}
    for sc in scenarios:
        states, found = Model(sc, variant).run(stop=stop)
        results[sc] = found
        if verbose:
            print("%-12s %-18s %7d states  %s" % (variant, sc, states, "ok" if not found else ""))
            for text in found.values():
                print("    " + text)
        if stop is not None and stop in found:
            break
    return results


if __name__ == "__main__":
    variant = sys.argv[1] if len(sys.argv) > 1 else "current"
    res = check(variant, verbose=True)
    sys.exit(1 if any(res.values()) else 0)
