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
            set-up that nobody will finish);
  clear     a Clear with no consumer ends: a producer that clears with no
            consumer started resets the ring before its Clear returns, and
            never waits for a consumer to finish a reset (also one parked for
            a consumer that has left since);
  slept     no side sleeps past a store that gave it work or room: when
            nothing can move any more, no side is asleep with work to do.

The wake is modelled as the code does it (sharemem/ring_wait.cpp): each side's
"asleep" mark in the companion (mC, mP), the futex word each sleeper waits on
(its own mark, which every signal clears first), the recheck of the whole
condition after the mark is set, the waker's look at the mark after each store
that can end a wait, the roles (a side of ours holds its role while started;
the bound of a sleep is kept only while the peer holds none), the companion's
open by a side that arrives (it clears its own mark only under its role and
wakes its peer) and by a second opener of a role that is taken, and a
consumer killed at any step (its role goes with it) followed by the next,
foreign peers (a consumer or a producer that reads and writes the ring's
words alone, with no role and no wake, polling) that take the place of one
of ours that died or left, and our producer leaving (its role given up, then
a signal) or killed while the consumer sleeps. A sleep with the bound (the
peer holds no role) may time out at any moment. A sleep beside a peer that
holds its role ends by a signal, or at its check (ring_wait.cpp SleepBound),
which the model lets end it only once that peer has died and its role is
free: the check is how a death is seen, and nothing else may rely on it, so
a lost wake-up is a state where nothing can move and a sleeper that no check
can end has work.
Polls (a ring being reset, set up or damaged) are modelled as blocking until
one of the words the waiting side tests changes, which for safety is the same
as polling them. Sequential consistency is assumed (the fences of the
handshake under a store buffer are checked by ring_wait_model_test.cpp); a
missing acquire or release is expressed by the reordering it would allow (a
step moved), as the mutation variants below do.

Each step's comment names the function and the label in ring.cpp (or
ring_producer.cpp, ring_reader.cpp, sharemem.cpp) it mirrors; ring.cpp names
this file at the same places.

Variants: "current" is the code as it is. "old" is the order of steps before
the consumer became the only writer of readIndex (resets from any side storing
both indices, a set-up that reset before its last store, the block in hand
given back at a Start/Stop inside OnRecv). "moved-B", "plain-B", "early-read"
and "late-read" each remove one ordering of the current code. The broken wakes:
"index-word" sleeps on the index word it waits to see move and rechecks only
that word (a reset that leaves it as it was ends no sleep); "open-clears-mark"
lets an opener clear its role's mark whether or not it gets the role;
"silent-giveback" gives the block of a reader let go inside OnRecv back
without a signal, and gives up its role without one; "parked-clear" leaves a producer's Clear parked for a
consumer that is not there; "silent-arrival" lets a side that starts signal its
peer only when the peer's mark is set (a predecessor killed between clearing
the mark and signalling leaves a sleeper nobody wakes); "unfinished-park" lets a
producer wait on a park whose consumer has gone without finishing it itself,
and a reader that ends leave a park it never came round to; "no-check" lets
a sleeper beside a peer of ours sleep with no bound at all (a peer that dies
is never noticed, and a foreign side that takes its place never seen);
"silent-leave" lets a producer that stops give up its role without signalling
(a consumer asleep beside it never sees the foreign producer that follows).

The zero-copy producer's loan is the producer's Send split in two: the loan
finds room as a write does (RingLoanBlock) and names block w; the host fills
it in place ("fill1", "fill2") outside any call; the publication looks at the
ring again (RingPublishLoan) and tells a reset from another writer ("reset?"):
when a reset has put both indices at 0 since the loan, it copies the block to
block 0 ("move1", "move2") before its length and its (B); when writeIndex is
anywhere else but the loaned block, a writer that is not our producer has
published since the loan (scenario "loan-other-writer": such a writer's
block, written whole after the host filled the loan and before its Publish),
and the publication is refused. A Cancel ends the loan and moves nothing.
Its broken variants: "early-publish" publishes the block before the host has
filled it; "loan-no-room" loans a block without waiting for room and
publishes it on the strength of that first look; "stale-publish" publishes
at the new writeIndex after a reset without moving the block there;
"any-move" takes every move of writeIndex for a reset and moves the block
(which the other writer's block has overwritten) to where writeIndex is;
"publish-reads-r-first" loads readIndex before writeIndex in the
publication, as a write does, and so may see readIndex from before a reset
and writeIndex from after it, and refuse the block as another writer's.
The checker's own tests (ring_model_test.py)
require "current" to pass every scenario and every other variant to fail.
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
    # The roles: a Clear with no consumer started (which starts only once the
    # producer is done, or at any moment), a Stop inside OnRecv with the
    # producer asleep on the full ring, and a second producer that opens the
    # ring while ours sleeps.
    "clear-alone": ((1, "clear", 2, 3), 0, 0, 0),
    "clear-arrive": ((1, "clear", 2, 3), 0, 0, 0),
    "stop-inside": ((1, 2, 3), 0, 0, 1),
    "second-opener": ((1, 2, 3, 4), 0, 0, 0),
    # Our consumer killed at any step (its role goes with it), and the next
    # consumer of ours started after it.
    "consumer-killed": ((1, 2, 3, 4), 0, 0, 0),
    # A producer's Clear, our consumer killed at any step, and no consumer
    # after it (the producer's last block always fits: the ring is empty
    # after the Clear); and a Clear beside a consumer that stops inside
    # OnRecv, with no consumer after it either.
    "clear-killed": ((1, "clear", 2), 0, 0, 0),
    "clear-stop-inside": ((1, "clear", 2), 0, 0, 1),
    # The zero-copy producer (ring_producer.cpp Loan, Publish, Cancel): a
    # loaned block is filled in place by the host and published later,
    # beside Sends, a reset by the consumer's host, the producer's own Clear
    # while a block is loaned, and a loan given back unpublished.
    "loan": ((("loan", 1), "pub", 2, ("loan", 3), "pub"), 1, 0, 0),
    "loan-clear": ((("loan", 1), "pub", ("loan", 2), "clear", "pub", 3), 0, 0, 0),
    "loan-cancel": ((("loan", 1), "pub", ("loan", 2), "cancel", ("loan", 3), "pub", 4), 0, 0, 0),
    # Foreign peers: our consumer killed at any step and a consumer that
    # knows nothing of roles or the wake taking over (the producer asleep
    # beside ours finds the death at its check); our producer leaving
    # (stopping) or killed while our consumer sleeps, and a foreign producer
    # writing after it.
    "foreign-consumer": ((1, 2, 3, 4), 0, 0, 0),
    "producer-leaves": ((1, 2, "leave"), 0, 0, 0),
    "producer-killed": ((1, 2), 0, 0, 0),
    # A loan beside another writer's block ("loan-other-writer").
    "loan-other-writer": ((("loan", 2), "pub", 3), 0, 0, 0),
}
LOAN_SCENARIOS = ("loan", "loan-clear", "loan-cancel", "loan-other-writer")
# The other writer's block in "loan-other-writer", published before the loan
# would be.
OTHER_WRITER_TAG = 1
# How the consumer starts: with the producer ("now"), only once the producer
# is done ("after"), or at any moment ("any").
ARRIVAL = {"clear-alone": "after", "clear-arrive": "any"}
# Scenarios whose Start/Stop inside OnRecv is a Stop: no new reader follows.
STOP_INSIDE = {"stop-inside", "clear-stop-inside"}
KILLED = {"consumer-killed", "clear-killed", "foreign-consumer"}
# Scenarios whose producer is killed at any step.
PRODUCER_KILLED = {"producer-killed"}
# The foreign producer's blocks, written once ours has left or died.
FOREIGN_WRITES = {"producer-leaves": (3, 4), "producer-killed": (3, 4)}
VARIANTS = (
    "current",
    "old",
    "moved-B",
    "plain-B",
    "early-read",
    "late-read",
    "index-word",
    "open-clears-mark",
    "silent-giveback",
    "parked-clear",
    "silent-arrival",
    "unfinished-park",
    "early-publish",
    "loan-no-room",
    "stale-publish",
    "publish-reads-r-first",
    "no-check",
    "silent-leave",
    "any-move",
)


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
        self.arrival = ARRIVAL.get(scenario, "now")
        self.stop_inside = scenario in STOP_INSIDE
        self.index_word = variant == "index-word"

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
            "loan": None,  # the producer's loan: (block, tag) while one is out
            "P": ("op", 0),
            "C": (
                "top" if self.arrival == "now" else "absent",
                0,
                0,
                0,
                0,
                None,
                self.inside_clears,
                self.reentries,
            ),
            "C2": ("next", 0, 0, 0, 0, None, 0, 0) if self.scenario == "consumer-killed" else None,
            # The killed consumer's block in hand, until it gives it back
            # (ghost): delivered again by the next consumer, which is allowed.
            "held": 0,
            "H": ("h", self.host_clears) if self.host_clears else None,
            "K": ("K0",) if fresh else None,
            # The companion's marks, and the roles held (ring_wait.cpp).
            "mC": 0,
            "mP": 0,
            "roleC": 1 if self.arrival == "now" else 0,
            # A sleeper's futex word and whether its sleep has a bound, per
            # side, while it sleeps.
            "zP": None,
            "zC": None,
            "zC2": None,
            "X": ("x0",) if self.scenario == "second-opener" else None,
            # Our producer's role, and whether a side of ours died (ghosts
            # that let a check end a sleep beside it).
            "roleP": 1,
            "diedC": 0,
            "diedP": 0,
            # The foreign consumer and the foreign producer (tags left).
            "F": ("fabsent",) if self.scenario == "foreign-consumer" else None,
            "G": ("gabsent", FOREIGN_WRITES[self.scenario])
            if self.scenario in FOREIGN_WRITES
            else None,
            # The other writer beside a loan.
            "Y": ("y0",) if self.scenario == "loan-other-writer" else None,
        }
        return s

    @staticmethod
    def key(s):
        return tuple(sorted(s.items()))

    # ------------------------------------------------------------ helpers
    def publish(self, s, tag):
        s["pub"] = s["pub"] + ((tag, s["epoch"]),)

    def deliver_begin(self, s, block, length, p):
        """ring.cpp RingPeek returns Block; ring_reader.cpp ServeRun calls OnRecv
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

    # ------------------------------------------------------------ wake
    def can_write(self, s):
        """ring.cpp RingCanWrite: Ready (indices in range, not parked, set up)
        and not full."""
        n, w, r = self.n, s["W"], s["R"]
        if w == P or not valid(w, n) or not valid(r, n):
            return False
        if w == 0 and r == 0 and s["len"][0] == 0:
            return False
        return (w + 1) % n != r

    def producer_work(self, s):
        """What a producer has to do: write (room), or finish a park that no
        consumer of ours holds the role for (ring_producer.cpp WaitWhileFull)."""
        alone_park = s["W"] == P and s["roleC"] == 0 and self.variant != "unfinished-park"
        return self.can_write(s) or alone_park

    def ready_full(self, s):
        """ring.cpp RingWriterState Ready, and full: what a producer sleeps on."""
        n, w, r = self.n, s["W"], s["R"]
        if w == P or not valid(w, n) or not valid(r, n):
            return False
        if w == 0 and r == 0 and s["len"][0] == 0:
            return False
        return (w + 1) % n == r

    def consumer_idle(self, s, seen):
        """ring.cpp RingConsumerIdle, and no reset asked of the reader."""
        n, w, r = self.n, s["W"], s["R"]
        return valid(w, n) and valid(r, n) and w == r and s["req"] == seen

    def wake(self, t, word):
        """platform PlatWakeSignal: ends the sleep of whoever waits on word."""
        for who in ("P", "C", "C2"):
            st = t[who]
            if st is not None and st[0] == "blk" and t["z" + who][0] == word:
                t[who] = ("PW8" if who == "P" else "CW8",) + st[1:]
                t["z" + who] = None

    def may_end(self, s, who):
        """Whether the sleep of who may end without a signal now: one with the
        bound at any moment; one with the check (ring_wait.cpp SleepBound) only
        once the peer of ours beside it has died and its role is free."""
        kind = s["z" + who][1]
        if kind == "bound":
            return True
        if self.variant == "no-check":
            return False
        if who == "P":
            return s["diedC"] == 1 and s["roleC"] == 0
        return s["diedP"] == 1 and s["roleP"] == 0

    def sleep_kind(self, peer_role):
        """ring_wait.cpp SleepBound: the check beside a peer holding its role,
        else the bound."""
        return "check" if peer_role else "bound"

    def sleeping_with_work(self, s):
        """The sleepers that only a signal can end and that have work (the
        property "slept")."""
        out = []
        for who in ("P", "C", "C2"):
            st = s[who]
            if st is None or st[0] != "blk" or self.may_end(s, who):
                continue
            work = self.producer_work(s) if who == "P" else not self.consumer_idle(s, st[4])
            if work:
                out.append(who)
        return out

    def role_seen(self, s):
        """What a producer's poll of a park looks at besides the words: the
        consumer's role (not at all in the code before)."""
        return s["roleC"] if self.variant != "unfinished-park" else None

    def timeouts(self, s):
        """A sleep with a bound may end at any moment."""
        out = []
        for who in ("P", "C", "C2"):
            st = s[who]
            if st is not None and st[0] == "blk" and self.may_end(s, who):
                t = dict(s)
                t[who] = ("PW8" if who == "P" else "CW8",) + st[1:]
                t["z" + who] = None
                out.append((who, t))
        return out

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
            if op == "cancel":  # ring_producer.cpp Cancel: the loan ends, no index moves
                return [self.with_(s, P=("op", i + 1), loan=None)]
            if op == "pub" and s["loan"] is None:  # ring_producer.cpp Publish: no loan, refused
                return [self.with_(s, P=("op", i + 1))]
            if op == "pub" and s["Y"] is not None and s["Y"][0] != "ydone":
                return []  # "loan-other-writer": the other writer's block comes first
            if op == "leave":
                # sharemem.cpp Stop -> ring_wait.cpp Close: the role given up
                # first, then the consumer signalled whatever its mark holds.
                t = dict(s)
                t["roleP"] = 0
                t["P"] = ("op", i + 1) if self.variant == "silent-leave" else ("LP6", i)
                return [t]
            if op == "clear":
                if self.variant == "old":
                    return [self.with_(s, P=("O1", i))]
                # ring_producer.cpp Clear, not the consumer: ring.cpp
                # RingParkForReset (R1), then WakeConsumer.
                t = dict(s)
                t["W"] = P
                t["P"] = ("QW6", i)
                return [t]
            return [self.with_(s, P=("A", i, 0, 0))]
        if pc.startswith("O"):  # the old reset, run by the producer's Clear
            return self.old_reset(s, "P", st, lambda t: ("op", st[1] + 1))
        if pc == "LP6":  # ring_wait.cpp Close: (W6, W7) the exchange of consumerAsleep, signal
            t = dict(s)
            t["mC"] = 0
            self.wake(t, "W" if self.index_word else "mC")
            t["P"] = ("op", st[1] + 1)
            return [t]
        if pc == "dead":
            return []
        if pc.startswith("Q"):
            return self.producer_clear(s, st)
        i, r, w = st[1], st[2], st[3]
        op = self.ops[i] if i < len(self.ops) else None
        # What this call writes: a Send's block, a loan's (tag), or the
        # publication of the loan that is out ("pub").
        lending = isinstance(op, tuple)
        publishing = op == "pub"
        tag = op[1] if lending else (s["loan"][1] if publishing and s["loan"] else op)
        t = dict(s)
        iw = self.index_word
        if pc == "blk":  # ring_wait.cpp Sleep (W4): asleep until a signal
            return []
        if pc == "PW1":  # ring_wait.cpp Sleep (W1): store producerAsleep = 1
            t["mP"] = 1
            t["P"] = ("PW3", i, r, w)
            return [t]
        if pc == "PW3":  # ring_wait.cpp Sleep (W3): the whole condition again
            # Full and ready, or parked for our consumer to finish.
            idle = s["R"] == r if iw else (self.ready_full(s) or s["W"] == P)
            if idle:
                t["P"] = ("PW4", i, r, w)
            else:
                t["mP"] = 0
                t["P"] = ("A", i, 0, 0)
            return [t]
        if pc == "PW4":  # ring_wait.cpp Sleep (W4): futex wait, bound if the peer holds no role
            word, expect = ("R", r) if iw else ("mP", 1)
            if s[word] != expect:
                t["P"] = ("PW8", i, r, w)
            else:
                t["P"] = ("blk", i, r, w)
                t["zP"] = (word, self.sleep_kind(s["roleC"]))
            return [t]
        if pc == "PW8":  # ring_wait.cpp Sleep (W8): store producerAsleep = 0
            t["mP"] = 0
            t["P"] = ("A", i, 0, 0)
            return [t]
        if pc == "PW6":  # ring_wait.cpp Wake (W6): load consumerAsleep
            if not s["mC"]:
                t["P"] = ("op", i)
            else:
                t["P"] = ("PW7" if iw else "PW7c", i, 0, 0)
            return [t]
        if pc == "PW7c":  # ring_wait.cpp Wake (W7): store consumerAsleep = 0
            t["mC"] = 0
            t["P"] = ("PW7", i, 0, 0)
            return [t]
        if pc == "PW7":  # ring_wait.cpp Wake (W7): PlatWakeSignal
            self.wake(t, "W" if iw else "mC")
            t["P"] = ("op", i)
            return [t]
        if pc == "wait":
            # ring_producer.cpp WaitWhileFull: blocked until a word it tests moves
            # (the consumer's role too, which each poll of a park looks at).
            if (s["R"], s["W"], s["len"][0], self.role_seen(s)) == st[4]:
                return []
            t["P"] = ("A", i, 0, 0)
            return [t]
        if pc == "Wrole":  # ring_producer.cpp WaitWhileFull: a park, and PeerHoldsRole
            if s["roleC"] == 0 and self.variant != "unfinished-park":
                t["P"] = ("WF0", i, 0, 0)
                return [t]
            # A park our consumer finishes (and then signals): slept on, as a
            # full ring is (ring_wait.cpp SleepWhileFull).
            t["P"] = ("PW1", i, 0, 0)
            return [t]
        if pc == "WF0":  # ring.cpp RingFinishReset: store readIndex 0
            t["R"] = 0
            t["P"] = ("WF2", i, 0, 0)
            return [t]
        if pc == "WF2":  # ring.cpp RingFinishReset (R2): CAS-release writeIndex parked -> 0
            if s["W"] == P:
                t["W"] = 0
                self.reset_done(t)
            t["P"] = ("A", i, 0, 0)
            return [t]

        def wait(w_read, len0):
            # The snapshot is what this attempt read, so a word that moved
            # after it was read wakes the producer at once.
            snap = (r, w_read, len0, self.role_seen(s))
            if w_read == P and self.variant != "old":
                t["P"] = ("Wrole", i, 0, 0, snap)
            else:
                t["P"] = ("wait", i, 0, 0, snap)
            return [t]

        moved_b = self.variant == "moved-B"
        if pc == "A":  # ring.cpp RingWriterState (A): load-acquire readIndex
            t["P"] = ("w", i, s["R"], 0)
        # A publication loads writeIndex before readIndex ("w2", then "A2");
        # "publish-reads-r-first" keeps the order of a write.
        w_first = publishing and self.variant != "publish-reads-r-first"
        second = "w2" if w_first else "A2"
        if pc == "w":  # ring.cpp RingWriterState: load-acquire writeIndex
            w = s["W"]
            if w == P or not valid(w, n) or not valid(r, n):
                return wait(w, s["len"][0])
            t["P"] = ("S?", i, r, w) if (w == 0 and r == 0) else (second, i, r, w)
        elif pc == "S?":  # ring.cpp RingWriterState: (S) acquire of block 0's length
            if s["len"][0] == 0:
                return wait(w, 0)
            t["P"] = (second, i, r, w)
        elif pc == "A2" and not w_first:  # ring.cpp RingWriteBlock (A): load-acquire readIndex
            t["P"] = ("w2", i, s["R"], w)
        elif pc == "w2" and w_first:  # ring.cpp RingPublishLoan: load-acquire writeIndex
            t["P"] = ("A2", i, r, s["W"])
        elif pc in ("w2", "A2"):  # ring.cpp RingWriteBlock: load-acquire writeIndex (A2: readIndex)
            if w_first:
                r = s["R"]
            else:
                w = s["W"]
            # The broken loan trusts its first look and neither it nor the
            # publication tests for room.
            no_room_test = self.variant == "loan-no-room" and (lending or publishing)
            if valid(w, n) and valid(r, n) and (w + 1) % n == r and not no_room_test:
                # ring_producer.cpp WaitWhileFull: a full ring that is Ready is
                # slept on (ring_wait.cpp SleepWhileFull); r is what was seen.
                t["P"] = ("PW1", i, r, w)
                return [t]
            if not valid(w, n) or not valid(r, n):
                return wait(w, s["len"][0])
            if lending:  # ring.cpp RingLoanBlock: block w is the host's
                t["loan"] = (w, tag)
                if self.variant == "early-publish":  # published before it is filled
                    t["P"] = ("len", i, r, w)
                else:
                    t["P"] = ("fill1", i, r, w)
            elif publishing:
                t["P"] = ("reset?", i, r, w)
            else:
                t["P"] = ("B", i, r, w) if moved_b else ("copy1", i, r, w)
        elif pc == "reset?":  # ring.cpp RingPublishLoan: a reset, or another writer?
            loaned = s["loan"][0]
            reset = w != loaned and w == 0 and r == 0
            if self.variant == "any-move":
                reset = w != loaned
            if w != loaned and not reset:
                # RingWrite::Taken: ring_producer.cpp Publish refuses, the loan ends.
                if self.scenario != "loan-other-writer":
                    raise Violation("refused: a Publish beside no other writer was refused")
                t["loan"] = None
                t["P"] = ("op", i + 1)
                return [t]
            moved = reset and self.variant != "stale-publish"
            t["P"] = ("move1" if moved else "len", i, r, w)
        elif pc == "fill1":  # the host's writes into its loaned block (first half)
            self.set_tuple(t, "pay", w, ("half", tag))
            t["P"] = ("fill2", i, r, w)
        elif pc == "fill2":  # the host's writes into its loaned block (second half)
            self.set_tuple(t, "pay", w, tag)
            t["P"] = ("op", i + 1)
        elif pc == "move1":  # ring.cpp RingPublishLoan: memcpy from the loaned block (first half)
            self.set_tuple(t, "pay", w, ("half", s["pay"][s["loan"][0]]))
            t["P"] = ("move2", i, r, w)
        elif pc == "move2":  # ring.cpp RingPublishLoan: memcpy from the loaned block (second half)
            self.set_tuple(t, "pay", w, s["pay"][s["loan"][0]])
            t["P"] = ("len", i, r, w)
        elif pc == "copy1":  # ring.cpp RingWriteBlock: memcpy of the payload (first half)
            self.set_tuple(t, "pay", w, ("half", tag))
            t["P"] = ("copy2", i, r, w)
        elif pc == "copy2":  # ring.cpp RingWriteBlock: memcpy of the payload (second half)
            self.set_tuple(t, "pay", w, tag)
            t["P"] = ("len", i, r, w)
        elif pc == "len":  # ring.cpp RingWriteBlock: StoreLength
            self.set_tuple(t, "len", w, 1)
            t["P"] = ("op", i + 1) if moved_b and not lending else ("B", i, r, w)
        elif pc == "B":  # ring.cpp RingWriteBlock (B): CAS-release writeIndex w -> w+1
            if s["W"] == w or self.variant == "plain-B":
                t["W"] = (w + 1) % n
                self.publish(t, tag)
                if lending:  # "early-publish": the host fills it only now
                    t["loan"] = None
                    t["P"] = ("fill1", i, r, w)
                    return [t]
                if publishing:  # ring_producer.cpp Publish: the loan ends
                    t["loan"] = None
                # ring_producer.cpp Send (and Publish): WakeConsumer after the block.
                t["P"] = ("copy1", i, r, w) if moved_b and not publishing else ("PW6", i + 1, 0, 0)
            else:  # RingWrite::Reset: ring_producer.cpp Send writes the block again
                t["P"] = ("A", i, 0, 0)
        return [t]

    def producer_clear(self, s, st):
        """ring_producer.cpp Clear on the producer, after the park (R1)."""
        pc, i = st[0], st[1]
        t = dict(s)
        iw = self.index_word
        if pc == "QW6":  # ring_wait.cpp Wake (W6): load consumerAsleep
            t["P"] = (("QW7" if iw else "QW7c") if s["mC"] else "Qrole", i)
        elif pc == "QW7c":  # ring_wait.cpp Wake (W7): store consumerAsleep = 0
            t["mC"] = 0
            t["P"] = ("QW7", i)
        elif pc == "QW7":  # ring_wait.cpp Wake (W7): PlatWakeSignal
            self.wake(t, "W" if iw else "mC")
            t["P"] = ("Qrole", i)
        elif pc == "Qrole":  # ring_wait.cpp PeerHoldsRole: no consumer of ours started?
            alone = s["roleC"] == 0 and self.variant != "parked-clear"
            # Its bounded wait for a consumer changes nothing here: the writes
            # after it wait for the park to end anyway.
            t["P"] = ("QF0", i) if alone else ("Qend", i, s["roleC"] == 0)
        elif pc == "Qend":  # ring_producer.cpp Clear returns
            if st[2] and s["W"] == P:
                # The writes after it would finish the park (WaitWhileFull),
                # but the reset is the Clear's own to make before it returns.
                raise Violation("clear: a Clear that found no consumer returned parked")
            t["P"] = ("op", i + 1)
        elif pc == "QF0":  # ring.cpp RingFinishReset: store readIndex 0
            t["R"] = 0
            t["P"] = ("QF2", i)
        elif pc == "QF2":  # ring.cpp RingFinishReset (R2): CAS-release writeIndex parked -> 0
            if s["W"] == P:
                t["W"] = 0
                self.reset_done(t)
            t["P"] = ("op", i + 1)
        return [t]

    # ------------------------------------------------------------ second opener
    def second(self, s):
        """A second producer of ours that opens the ring while ours runs
        (ring_wait.cpp Open): refused, as the role is taken; the broken open
        clears the role's mark all the same."""
        st = s["X"]
        if st is None or st[0] == "xdone":
            return []
        t = dict(s)
        if st[0] == "x0" and self.variant == "open-clears-mark":
            t["mP"] = 0
            t["X"] = ("x1",)
        else:  # ring_wait.cpp Open -> ClaimRole fails: RoleTaken
            t["X"] = ("xdone",)
        return [t]

    # ------------------------------------------------------------ other writer
    def other_writer(self, s):
        """A writer that is not our producer ("loan-other-writer"): one
        block, written whole at writeIndex and published, with its wake,
        after the host filled the loaned block and before the Publish looks."""
        st = s["Y"]
        if st is None or st[0] == "ydone":
            return []
        if s["P"] != ("op", 1) or s["loan"] is None:
            return []
        w, r, n = s["W"], s["R"], self.n
        if not valid(w, n) or (w + 1) % n == r:
            return []
        t = dict(s)
        self.set_tuple(t, "pay", w, OTHER_WRITER_TAG)
        self.set_tuple(t, "len", w, 1)
        t["W"] = (w + 1) % n
        self.publish(t, OTHER_WRITER_TAG)
        if t["mC"]:
            t["mC"] = 0
            self.wake(t, "mC")
        t["Y"] = ("ydone",)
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
            # ring_reader.cpp Clear on the consumer: a request the reader takes
            # between two deliveries (m_clearRequests), then Interrupt.
            t = dict(s)
            t["req"] += 1
            t["H"] = ("hI", st[1])
            return [t]
        if st[0] == "hI":  # ring_wait.cpp Interrupt: exchange consumerAsleep 0, signal
            t = dict(s)
            if not self.index_word:
                t["mC"] = 0
            self.wake(t, "W" if self.index_word else "mC")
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
        """The reader (ring_reader.cpp ServeRun over ring.cpp RingPeek,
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

        iw = self.index_word
        if pc in ("gone", "blk"):  # blk: ring_wait.cpp Sleep (W4), until a signal
            return []
        if pc == "dead":
            return []
        if pc == "next":  # the next consumer of ours, started once the first was killed
            if s["C"][0] != "dead":
                return []
            t["roleC"] = 1  # ring_wait.cpp Open -> ClaimRole: the role went with the dead one
            return go("open")
        if pc == "absent":  # sharemem.cpp Start of the consumer, not made yet
            if self.arrival == "after" and s["P"] != ("op", len(self.ops)):
                return []
            # ring_wait.cpp Open -> ClaimRole (nobody holds it here)
            t["roleC"] = 1
            return go("open")
        if pc == "open":  # ring_wait.cpp Open: clear our role's mark (we hold the role)
            t["mC"] = 0
            return go("AW6")
        if pc == "hand":  # ring_reader.cpp ServeRun: wait while BlocksInHand::Held
            if s["hand"] == 0:
                return []
            return go("claim")
        if pc == "claim":  # ring_reader.cpp ServeRun: the deferred ring_wait.cpp ClaimRole
            if s["roleC"]:
                return go("gone")
            t["roleC"] = 1
            return go("top")
        if pc in ("KW6", "OW6", "AW6"):  # ring_wait.cpp Wake (W6): load producerAsleep
            after_wake = {"KW6": "top", "OW6": "Opark", "AW6": "top"}[pc]
            # A side that arrives signals whatever the mark holds (its
            # predecessor may have died between clearing it and signalling).
            if not s["mP"] and (pc != "AW6" or iw or self.variant == "silent-arrival"):
                return go(after_wake)
            return go(pc[0] + ("W7" if iw else "W7c"))
        if pc in ("KW7c", "OW7c", "AW7c"):  # ring_wait.cpp Wake (W7): store producerAsleep = 0
            t["mP"] = 0
            return go(pc[0] + "W7")
        if pc in ("KW7", "OW7", "AW7"):  # ring_wait.cpp Wake (W7): PlatWakeSignal
            self.wake(t, "R" if iw else "mP")
            return go("Opark" if pc == "OW7" else "top")
        if pc == "Opark":  # ring_reader.cpp ServeRun's end: RingResetPending?
            if s["W"] == P and self.variant != "unfinished-park":
                return go("OF0")
            return go("Ogone")
        if pc == "OF0":  # ring.cpp RingFinishReset: store readIndex 0
            t["R"] = 0
            return go("OF2")
        if pc == "OF2":  # ring.cpp RingFinishReset (R2): CAS-release writeIndex parked -> 0
            if s["W"] == P:
                t["W"] = 0
                self.reset_done(t)
            return go("OW6")  # ring_reader.cpp ServeRun: WakeProducer after the reset
        if pc == "Ogone":  # ring_reader.cpp ServeRun: BlocksInHand::GiveBack; the run's role goes
            t["roleC"] = 0
            t["hand"] = 1
            return go("gone" if self.variant == "silent-giveback" else "LW6")
        if pc == "LW6":  # ring_wait.cpp Close: the role given up, the peer signalled whatever its mark holds
            # (W6, W7) as the exchange of Wake with always; a producer asleep
            # with no bound wakes and finds no consumer role: it sleeps on
            # with the bound.
            t["mP"] = 0
            self.wake(t, "R" if iw else "mP")
            return go("gone")
        if pc == "CW1":  # ring_wait.cpp Sleep (W1): store consumerAsleep = 1
            t["mC"] = 1
            return go("CW3")
        if pc == "CW3":  # ring_wait.cpp Sleep (W3): the whole condition again
            idle = (s["W"] == w and s["req"] == seen) if iw else self.consumer_idle(s, seen)
            if idle:
                return go("CW4")
            t["mC"] = 0
            return go("top")
        if pc == "CW4":  # ring_wait.cpp Sleep (W4): futex wait
            word, expect = ("W", w) if iw else ("mC", 1)
            if s[word] != expect:
                return go("CW8")
            # ring_wait.cpp SleepBound: the check beside our producer, else the bound
            t["z" + who] = (word, self.sleep_kind(s["roleP"]))
            return go("blk")
        if pc == "CW8":  # ring_wait.cpp Sleep (W8): store consumerAsleep = 0
            t["mC"] = 0
            return go("top")
        if pc == "idle":  # the reader's 1 ms poll: blocked until a word it read moves
            if (s["R"], s["W"], s["req"]) == w:
                return []
            return go("top", w=0)
        if pc == "top":  # ring_reader.cpp TakeClears: a reset asked by Clear, between deliveries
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
            if who == "C":
                t["held"] = 1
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
                else:  # ring_reader.cpp Clear: m_clearAfter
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
                    # sharemem.cpp EndRun inside, ring_reader.cpp
                    # EndedInside: a hand-over; the next run's reader waits
                    # for it (ServeRun, BlocksInHand). A Stop inside OnRecv
                    # starts no new reader.
                    if not self.stop_inside:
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
            if pc == "E0orphan":  # ring_reader.cpp ServeRun of the ended run: release, then hand over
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
            if who == "C":
                t["held"] = 0
            if pc == "Dorphan":  # ring_reader.cpp ServeRun: the give-back's WakeProducer
                return go("Ogone" if self.variant == "silent-giveback" else "OW6")
            return go("top" if old else "KW6")
        if pc == "RR1":  # ring.cpp RingReset (R1): park writeIndex
            t["W"] = P
            return go("RR0")
        if pc == "RR0":  # ring.cpp RingReset: store readIndex 0
            t["R"] = 0
            if who == "C":
                t["held"] = 0
            return go("RR2")
        if pc == "RR2":  # ring.cpp RingReset (R2): store-release writeIndex 0
            t["W"] = 0
            self.reset_done(t)
            return go("KW6")  # ring_reader.cpp ServeRun: WakeProducer after the reset
        if pc == "F0":  # ring.cpp RingFinishReset: store readIndex 0
            t["R"] = 0
            return go("F2")
        if pc == "F2":  # ring.cpp RingFinishReset (R2): CAS-release writeIndex parked -> 0
            if s["W"] == P:
                t["W"] = 0
                self.reset_done(t)
            return go("KW6")  # ring_reader.cpp ServeRun: WakeProducer after the reset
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
        if not valid(w, n) or not valid(r, n):
            return go("idle", w=snap)  # ring_reader.cpp ServeRun: BadIndex, polled
        if w == r:
            if self.variant == "old":
                return go("idle", w=snap)
            # ring_reader.cpp ServeRun: Empty -> ring_wait.cpp SleepWhileEmpty
            return go("CW1", w=w, r=r)
        return go("L", w=w, r=r)

    # ------------------------------------------------------------ a kill
    def kill(self, s):
        """The first consumer's process killed at any step: its role lock goes
        with it, its marks and the words stay as they are, a block in hand is
        not given back (and so counts as not delivered: the next consumer
        delivers it again)."""
        st = s["C"]
        if self.scenario not in KILLED or st[0] in ("dead", "gone"):
            return []
        t = dict(s)
        t["C"] = ("dead",) + st[1:]
        t["roleC"] = 0
        t["diedC"] = 1
        t["zC"] = None
        if s["held"]:
            t["dlv"] = s["dlv"][:-1]
            t["held"] = 0
        return [t]

    def kill_producer(self, s):
        """Our producer's process killed at any step: its role goes with it,
        the words stay as they are (a block copied but not published is not
        published)."""
        st = s["P"]
        if self.scenario not in PRODUCER_KILLED or st[0] == "dead":
            return []
        t = dict(s)
        t["P"] = ("dead",)
        t["roleP"] = 0
        t["diedP"] = 1
        t["zP"] = None
        return [t]

    # ------------------------------------------------------------ foreign peers
    def foreign_consumer(self, s):
        """A consumer that knows nothing of roles, the wake or parks: it takes
        the dead consumer's place and reads and gives back blocks by the
        ring's words alone, polling (blocked until a word it read moves), and
        never signals."""
        st = s["F"]
        if st is None:
            return []
        pc = st[0]
        n = self.n
        t = dict(s)
        if pc == "fabsent":  # starts once ours is dead
            if s["C"][0] != "dead":
                return []
            t["F"] = ("fW",)
        elif pc == "fW":  # load writeIndex
            t["F"] = ("fR", s["W"])
        elif pc == "fR":  # load readIndex
            w, r = st[1], s["R"]
            if w == r or not valid(w, n) or not valid(r, n):
                t["F"] = ("fidle", (r, w))
            else:
                t["F"] = ("fL", r)
        elif pc == "fidle":  # its poll: blocked until a word it read moves
            if (s["R"], s["W"]) == st[1]:
                return []
            t["F"] = ("fW",)
        elif pc == "fL":  # the block's length and payload, delivered
            r = st[1]
            length = s["len"][r]
            if length < 1 or length > BS:
                raise Violation("whole: bad length %d in block %d" % (length, r))
            tag = self.deliver_begin(t, r, length, s["pay"][r])
            t["F"] = ("fE", r, tag)
        elif pc == "fE":  # its delivery ends
            self.deliver_end(t, st[1], st[2])
            t["F"] = ("fD", st[1])
        elif pc == "fD":  # store readIndex r+1; no signal
            t["R"] = (st[1] + 1) % n
            t["F"] = ("fW",)
        return [t]

    def foreign_producer(self, s):
        """A producer that knows nothing of roles or the wake: it writes after
        ours has left or died, by the ring's words alone (a plain store of
        writeIndex), polling a full ring, and never signals."""
        st = s["G"]
        if st is None:
            return []
        pc, tags = st[0], st[1]
        n = self.n
        t = dict(s)
        if pc == "gabsent":  # starts once ours has left or died
            left = s["P"] == ("op", len(self.ops)) and s["roleP"] == 0
            if not left and s["P"][0] != "dead":
                return []
            t["G"] = ("gR", tags)
        elif pc == "gR":  # load readIndex (or done)
            if not tags:
                return []
            t["G"] = ("gW", tags, s["R"])
        elif pc == "gW":  # load writeIndex
            r, w = st[2], s["W"]
            if not valid(w, n) or not valid(r, n) or (w + 1) % n == r:
                t["G"] = ("gidle", tags, (r, w))
            else:
                t["G"] = ("gc1", tags, w)
        elif pc == "gidle":  # its poll: blocked until a word it read moves
            if (s["R"], s["W"]) == st[2]:
                return []
            t["G"] = ("gR", tags)
        elif pc == "gc1":  # the payload, first half
            self.set_tuple(t, "pay", st[2], ("half", tags[0]))
            t["G"] = ("gc2", tags, st[2])
        elif pc == "gc2":  # the payload, second half
            self.set_tuple(t, "pay", st[2], tags[0])
            t["G"] = ("glen", tags, st[2])
        elif pc == "glen":  # the length
            self.set_tuple(t, "len", st[2], 1)
            t["G"] = ("gB", tags, st[2])
        elif pc == "gB":  # store writeIndex w+1 (plain); no signal
            t["W"] = (st[2] + 1) % n
            self.publish(t, tags[0])
            t["G"] = ("gR", tags[1:])
        return [t]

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
            ("X", self.second),
            ("kill", self.kill),
            ("killP", self.kill_producer),
            ("F", self.foreign_consumer),
            ("G", self.foreign_producer),
            ("Y", self.other_writer),
        ):
            for t in fn(s):
                out.append((name, t))
        return out

    def final_check(self, s):
        slept = self.sleeping_with_work(s)
        if slept:
            raise Violation(
                "slept: %s asleep with work (P %r, R %r, W %r)" % (slept, s["P"], s["R"], s["W"])
            )
        if s["P"] != ("op", len(self.ops)) and s["P"][0] != "dead":
            if s["W"] == P and s["roleC"] == 0:
                raise Violation("clear: a Clear with no consumer never ends (at %r)" % (s["P"],))
            raise Violation("stuck: the producer never finishes (at %r)" % (s["P"],))
        if s["G"] is not None and s["G"][1]:
            raise Violation("stuck: the foreign producer never finishes (at %r)" % (s["G"],))
        pub, dlv = s["pub"], s["dlv"]
        # A consumer that stopped (inside OnRecv) takes no more: what it
        # delivered must still be a prefix.
        reading = s["F"] is not None or any(
            s[who] is not None and s[who][0] not in ("gone", "absent", "dead", "next")
            for who in ("C", "C2")
        )
        for e in range(s["epoch"] + 1):
            p = [tag for tag, ep in pub if ep == e]
            d = [tag for tag, ep in dlv if ep == e]
            if d != p[: len(d)]:
                raise Violation("lost: of %r only %r delivered" % (p, d))
            if e == s["epoch"] and d != p and reading:
                raise Violation("lost: %r written after the last reset, %r delivered" % (p, d))

    def bounded_with_work(self, s):
        for who in ("P", "C", "C2"):
            st = s[who]
            if st is not None and st[0] == "blk" and self.may_end(s, who):
                yield self.producer_work(s) if who == "P" else not self.consumer_idle(s, st[4])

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
                # Only sleeps with a bound can end: nothing moves unless the
                # bound of a sleeper with nothing to do ends, so the state is
                # final (a bounded sleeper with work is rescued by its bound).
                ends = self.timeouts(s)
                if not succ and not any(self.bounded_with_work(s)):
                    self.final_check(s)
                succ = succ + ends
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
