#!/usr/bin/env python3
"""An exhaustive interleaving check of the endpoint lifecycle
(src/frame/lifecycle.h and lifecycle.cpp).

The lifecycle's shared words (the count of calls inside with the released
mark, the token, the phase, the worker's thread, the joiner, the waiter of a
release) and the steps that the endpoints make of them are modelled as atomic
actions. Every thread runs a flat program of steps built from a scenario: two
host threads (Start, Stop, a Send that waits, QZComm_Release, each maybe with
a listener call inside that stops, starts or releases), the worker (a loop
with one listener call that may stop, start or release) and the waiting
Send. Every interleaving is explored and these properties are checked:

  free      the endpoint is freed exactly once, after every call has left,
            and nothing touches it afterwards;
  listener  no listener call begins after a QZComm_Release has returned (nor,
            on the releasing thread, after the release began);
  selfjoin  no thread joins itself;
  stuck     every interleaving ends: every thread finishes (a release inside
            a call that waited for its own call would never);
  worker    at most one worker at a time: a Start never launches one over an
            attached worker;
  start     a Start made inside a listener call gets the documented result:
            on the worker a TCP endpoint refuses it; on the host thread inside
            another Start it replaces that Start's run, which launches
            nothing (the endpoint ends running the inner run);
  leak      a released endpoint is freed by the end.

Each step's STEPS entry names the lifecycle function it mirrors, and the code
names the step in brackets ([leave], [join], ...); the checker's tests
(lifecycle_model_test.py) hold both directions.

Variants: "current" is the code as it is. The broken ones, which the tests
require to fail:
  free-at-release  the release frees the endpoint itself instead of leaving
                   that to the last call;
  release-waits    a release inside a call waits, as one outside does, for
                   the other calls to leave: it waits for its own;
  handover         the earlier design: a release on the worker while a host
                   thread's Stop joins it is handed to that Stop, which goes
                   on with its listener calls (its log lines) and frees the
                   endpoint as it returns.
  launch-ignores-token
                   a Start launches its worker without looking at the token,
                   so one made inside another Start's listener call leaves two.
"""

import sys

VARIANTS = ("current", "free-at-release", "release-waits", "handover", "launch-ignores-token")

# The step kinds, each with the code it mirrors.
STEPS = {
    "enter": "Lifecycle::Call::Call",
    "leave": "Lifecycle::Leave",
    "free": "Lifecycle::Leave",
    "begin_start": "Lifecycle::BeginStart",
    "end_start": "Lifecycle::EndStart",
    "launch": "Lifecycle::Launch",
    "begin_stop": "Lifecycle::BeginStop",
    "end_stop": "Lifecycle::EndStop",
    "join": "Lifecycle::JoinWorker",
    "join_wait": "Lifecycle::JoinWorker",
    "let_go": "Lifecycle::EndWorker",
    "release": "Lifecycle::Release",
    "wait_freed": "Lifecycle::Release",
    "listener": "Lifecycle::Use",
}

# Scenarios: the programs of the host threads and what the worker's listener
# call does. A host op is a name, or (name, inner ops) for the ops a listener
# call inside it makes on the same thread.
# "await:X" waits until another thread has reached X ("stop:H": H has begun a
# Stop; "send:H": H's Send is inside; "done:H2": H2 has ended), as the tests
# order the threads; a host never calls an endpoint after its release.
SCENARIOS = {
    # A release inside the worker's OnRecv while a host Stop joins it.
    "release-beside-join": {"H": ["start", "stop"], "W": ["await:stop:H", "release"]},
    # A Stop inside the worker's call, beside a host release or after it.
    "worker-stop-host-release": {"H": ["start", "release"], "W": ["stop"]},
    # Two host threads stop at once; one then releases.
    "stop-beside-stop": {"H": ["start", "stop", "await:done:H2", "release"],
                         "H2": ["await:launched", "stop"], "W": []},
    # A release on another thread frees a Send waiting on the ring.
    "release-frees-send": {"H": ["start", "send"], "H2": ["await:send:H", "release"], "W": []},
    # A release from a log line of a waiting Send ends that Send.
    "release-in-send-log": {"H": ["start", ("send", ["release"])], "W": []},
    # A Start from the log line of the endpoint's own Start, and a Stop then
    # a Start there.
    "start-in-start": {"H": [("start", ["start"]), "release"], "W": []},
    "stop-start-in-start": {"H": [("start", ["stop", "start"]), "release"], "W": []},
    # A release from the client's OnConnect inside Start.
    "release-in-start": {"H": [("start", ["release"])], "W": []},
    # A Start on the worker is refused.
    "start-on-worker": {"H": ["start", "await:done:W", "release"], "W": ["start", "stop"]},
    # A Stop on the worker beside a host's Stop, then the host's release.
    "worker-stop-beside-host-stop": {"H": ["start", "stop", "release"],
                                     "W": ["await:stop:H", "stop"]},
}


class Violation(Exception):
    pass


class Program:
    """Builds a thread's flat program: a list of (step, args) with labels
    resolved to indices. `inside` tells whether the op runs inside another
    call of the endpoint on this thread, `worker` whether on the worker."""

    def __init__(self, tid):
        self.tid = tid
        self.code = []
        self.labels = {}
        self.fresh = 0

    def var(self, prefix):
        self.fresh += 1
        return "%s%d" % (prefix, self.fresh)

    def emit(self, *instr):
        self.code.append(instr)

    def label(self):
        self.fresh += 1
        return "L%d" % self.fresh

    def place(self, name):
        self.labels[name] = len(self.code)

    def op(self, name, inner, inside, worker):
        if name == "start":
            self.start(inner, inside, worker)
        elif name == "stop":
            self.stop(inner, inside, worker)
        elif name == "send":
            self.send(inner, inside, worker)
        elif name == "release":
            self.release(inside, worker)
        elif name.startswith("await:"):
            self.emit("await", name[len("await:"):])
        else:
            raise ValueError(name)

    def listener(self, inner, worker):
        # [listener] One listener call; what it does runs inside it.
        skip = self.label()
        self.emit("listener", skip)
        for sub in inner:
            name, subinner = (sub, []) if isinstance(sub, str) else sub
            self.op(name, subinner, True, worker)
        self.place(skip)

    def start(self, inner, inside, worker):
        self.emit("enter")
        if worker:
            # A TCP endpoint refuses a Start on its own worker.
            self.emit("refused")
            self.emit("leave")
            return
        tok = self.var("start")
        self.emit("begin_start", tok)
        # The earlier run ends: its worker is joined.
        self.join()
        # The Start's log lines (or the client's OnConnect).
        if inner:
            self.listener(inner, worker)
        # [launch] ends the Start with the worker running; a Start whose
        # token has moved on (or that has no worker to launch) ends at
        # [end_start], which then does nothing or moves to Running.
        stale = self.label()
        done = self.label()
        self.emit("launch", tok, stale)
        self.emit("goto", done)
        self.place(stale)
        self.emit("end_start", tok)
        self.place(done)
        self.emit("leave")
        if inner and not inside:
            self.emit("check_running")

    def join(self):
        self.emit("join")
        self.emit("join_wait")

    def stop(self, inner, inside, worker):
        self.emit("enter")
        tok = self.var("stop")
        self.emit("begin_stop", tok)
        if not inside:
            self.emit("mark", "stop:" + self.tid)
        if not worker:
            self.join()
        # The stop steps' log lines ("Disconnect clientID=").
        self.listener(inner, worker)
        self.emit("end_stop", tok)
        self.emit("leave")

    def send(self, inner, inside, worker):
        self.emit("enter")
        tok = self.var("send")
        self.emit("send_token", tok)
        self.emit("mark", "send:" + self.tid)
        if inner:
            self.listener(inner, worker)
        self.emit("send_wait", tok)
        self.emit("leave")

    def release(self, inside, worker):
        out = self.label()
        self.emit("enter")
        self.emit("release", out, inside)
        self.stop([], True, worker)
        if not inside:
            self.emit("register_waiter")
        self.place(out)
        self.emit("leave")
        if not inside:
            self.emit("wait_freed")
        self.emit("release_returned")

    def finish(self):
        self.emit("end")
        self.code = [
            tuple(self.labels.get(a, a) if isinstance(a, str) and a in self.labels else a for a in i)
            for i in self.code
        ]
        return tuple(self.code)


def build(scenario):
    sc = SCENARIOS[scenario]
    programs = {}
    for tid in ("H", "H2"):
        if tid not in sc:
            continue
        p = Program(tid)
        for op in sc[tid]:
            name, inner = (op, []) if isinstance(op, str) else op
            p.op(name, inner, False, False)
        p.emit("mark", "done:" + tid)
        programs[tid] = p.finish()
    # The worker: its call was opened by launch. It serves while its token
    # is current, makes one listener call (acting as the scenario says), then
    # waits for the token to move on, leaves its call and ends.
    w = Program("W")
    leave = w.label()
    w.emit("check_token", leave)
    w.listener(sc["W"], True)
    w.emit("wait_token")
    w.place(leave)
    w.emit("worker_leave")
    w.emit("let_go")
    w.emit("mark", "done:W")
    w.emit("worker_done")
    programs["W"] = w.finish()
    return programs


# Steps that read or write the endpoint's own memory (the lifecycle's words
# included); after the free each is a use of freed memory.
TOUCHES = {
    "enter", "leave", "worker_leave", "begin_start", "launch", "begin_stop", "end_stop",
    "end_start", "join", "check_token", "listener", "send_token", "send_wait", "release",
    "register_waiter", "refused", "check_running",
}


class Model:
    def __init__(self, scenario, variant):
        self.scenario = scenario
        self.variant = variant
        self.programs = build(scenario)
        self.tids = tuple(sorted(self.programs))

    def initial(self):
        threads = {}
        for tid in self.tids:
            # (pc, locals, running): the worker runs only once launched.
            threads[tid] = (0, (), tid != "W")
        return {
            "count": 0,  # calls inside, all threads
            "released": False,
            "token": 0,
            "phase": "idle",
            "attached": False,  # a worker thread that nobody joined or let go
            "joining": None,  # the thread inside a join
            "wdone": False,  # the worker thread has ended
            "wtoken": None,  # the token the worker serves
            "workers": 0,  # workers launched so far
            "freed": 0,
            "freer": None,
            "waiter": None,
            "returned": False,  # a QZComm_Release has returned
            "handed": False,  # handover variant: a release handed to a joiner
            "open": tuple((t, 0) for t in self.tids),
            "marks": frozenset(),
            "threads": tuple(sorted(threads.items())),
        }

    @staticmethod
    def freeze(state):
        return tuple(sorted(state.items()))

    def local(self, state, tid, name):
        return dict(dict(state["threads"])[tid][1]).get(name)

    def successors(self, state):
        """Yields (tid, new state) for every thread that can take a step."""
        threads = dict(state["threads"])
        for tid in self.tids:
            pc, locs, running = threads[tid]
            if not running:
                continue
            instr = self.programs[tid][pc]
            if instr[0] == "end":
                continue
            new = self.step(state, tid, pc, dict(locs), instr)
            if new is not None:
                yield tid, new

    def step(self, state, tid, pc, locs, instr):
        s = dict(state)
        kind = instr[0]
        opened = dict(s["open"])
        nxt = pc + 1
        if kind == "check_running" and s["released"]:
            kind = "mark"
            instr = ("mark", "checked")
        if s["freed"] and kind in TOUCHES:
            raise Violation("free: %s by %s after the endpoint was freed" % (kind, tid))

        def do_free(on):
            if s["freed"]:
                raise Violation("free: freed twice")
            if s["count"] != 0 or any(v for v in opened.values()):
                raise Violation("free: freed with calls inside %s" % (opened,))
            s["freed"] = 1
            s["freer"] = on

        if kind == "enter":  # Lifecycle::Call::Call [enter]
            s["count"] += 1
            opened[tid] += 1
        elif kind in ("leave", "worker_leave"):  # Lifecycle::Leave [leave]
            s["count"] -= 1
            opened[tid] -= 1
            if s["count"] == 0 and s["released"] and self.variant != "free-at-release":
                # [free]
                if self.variant == "handover" and s["handed"] and tid == "W":
                    pass  # the joiner frees it
                else:
                    do_free(tid)  # on whichever thread left last
        elif kind == "let_go":  # Lifecycle::EndWorker [let_go]
            if s["freer"] == "W":
                s["attached"] = False
        elif kind == "worker_done":
            s["wdone"] = True
        elif kind == "begin_start":  # Lifecycle::BeginStart [begin_start]
            s["token"] += 1
            s["phase"] = "starting"
            locs[instr[1]] = s["token"]
        elif kind == "launch":  # Lifecycle::Launch [launch]
            stale = s["token"] != locs[instr[1]] and self.variant != "launch-ignores-token"
            if stale or s["released"]:
                nxt = instr[2]
            else:
                if s["attached"]:
                    raise Violation("worker: a second worker over an attached one")
                s["attached"] = True
                s["wdone"] = False
                s["wtoken"] = s["token"]
                s["workers"] += 1
                s["phase"] = "running"
                s["count"] += 1
                opened["W"] += 1
                s["marks"] = s["marks"] | {"launched"}
                threads = dict(s["threads"])
                threads["W"] = (0, (), True)
                s["threads"] = tuple(sorted(threads.items()))
        elif kind == "end_start":  # Lifecycle::EndStart [end_start]
            if s["token"] == locs[instr[1]]:
                if s["phase"] != "starting":
                    raise Violation("phase: end_start from %s" % s["phase"])
                s["phase"] = "running"
        elif kind == "goto":
            nxt = instr[1]
        elif kind == "begin_stop":  # Lifecycle::BeginStop [begin_stop]
            s["token"] += 1
            s["phase"] = "stopping"
            locs[instr[1]] = s["token"]
        elif kind == "end_stop":  # Lifecycle::EndStop [end_stop]
            if s["token"] == locs[instr[1]]:
                if s["phase"] != "stopping":
                    raise Violation("phase: end_stop from %s" % s["phase"])
                s["phase"] = "stopped"
        elif kind == "join":  # Lifecycle::JoinWorker [join]
            if tid == "W":
                raise Violation("selfjoin: the worker joins itself")
            if s["joining"] is not None and s["joining"] != tid:
                locs["join"] = "other"
            elif s["attached"]:
                s["joining"] = tid
                locs["join"] = "mine"
            else:
                locs["join"] = "none"
        elif kind == "join_wait":  # Lifecycle::JoinWorker [join_wait]
            how = locs.pop("join")
            if how == "other":
                if s["joining"] is not None:
                    return None  # waits for the first joiner
            elif how == "mine":
                if not s["wdone"]:
                    return None
                s["attached"] = False
                s["joining"] = None
                if s["handed"] and s["count"] == opened[tid]:
                    pass
        elif kind == "check_token":
            if s["token"] != s["wtoken"]:
                nxt = instr[1]
        elif kind == "wait_token":
            if s["token"] == s["wtoken"]:
                return None
        elif kind == "listener":  # Lifecycle::Use [listener]
            if s["released"] and not s["handed"]:
                nxt = instr[1]
            elif s["returned"]:
                raise Violation("listener: a listener call after QZComm_Release returned (%s)" % tid)
            elif locs.get("acted"):
                nxt = instr[1]  # each scenario's listener acts once per thread
            else:
                locs["acted"] = True
        elif kind == "send_token":
            locs[instr[1]] = s["token"]
        elif kind == "send_wait":
            if s["token"] == locs[instr[1]]:
                return None
        elif kind == "release":  # Lifecycle::Release [release]
            out, inside = instr[1], instr[2]
            if s["released"] or s["handed"]:
                nxt = out
            elif self.variant == "handover" and tid == "W" and s["joining"] not in (None, "W"):
                # Handed to the joining Stop, which frees the endpoint after
                # its own steps (listener calls included).
                s["handed"] = True
                nxt = out
            else:
                s["released"] = True
                if self.variant == "free-at-release":
                    s["freed"] = 1
                    s["freer"] = tid
                    nxt = out
                elif self.variant == "release-waits" and inside:
                    locs["waitall"] = True
        elif kind == "register_waiter":
            s["waiter"] = tid
        elif kind == "wait_freed":  # Lifecycle::Release [wait_freed]
            if not s["freed"]:
                return None
        elif kind == "release_returned":
            if locs.get("waitall") and s["count"] > 0:
                return None  # release-waits: for calls that include its own
            s["returned"] = True
        elif kind == "refused":
            pass
        elif kind == "check_running":
            if not s["released"] and not (s["phase"] == "running" and s["attached"]):
                raise Violation("start: the inner Start's run is not the one running")
        elif kind == "mark":
            s["marks"] = s["marks"] | {instr[1]}
        elif kind == "await":
            if instr[1] not in s["marks"]:
                return None
        else:
            raise ValueError(kind)
        # The handover variant's joiner frees the endpoint when its own call
        # (the Stop) leaves last.
        if (self.variant == "handover" and s["handed"] and not s["freed"] and kind == "leave"
                and s["count"] == 0):
            s["released"] = True
            do_free(tid)
        s["open"] = tuple(sorted(opened.items()))
        threads = dict(s["threads"])
        running = threads[tid][2]
        threads[tid] = (nxt, tuple(sorted(locs.items())), running)
        s["threads"] = tuple(sorted(threads.items()))
        return s

    def final_checks(self, state):
        threads = dict(state["threads"])
        for tid in self.tids:
            pc, _, running = threads[tid]
            if running and self.programs[tid][pc][0] != "end":
                raise Violation("stuck: %s waits for ever at %s" % (tid, self.programs[tid][pc][0]))
        if state["released"] and not state["freed"]:
            raise Violation("leak: released but never freed")

    def explore(self):
        start = self.initial()
        seen = {self.freeze(start)}
        stack = [start]
        states = 0
        while stack:
            state = stack.pop()
            states += 1
            moved = False
            for _, new in self.successors(state):
                moved = True
                key = self.freeze(new)
                if key not in seen:
                    seen.add(key)
                    stack.append(new)
            if not moved:
                self.final_checks(state)
        return states


def check(variant, scenarios=None):
    """{scenario: violation text or None}; None means every interleaving holds."""
    out = {}
    for scenario in scenarios or SCENARIOS:
        try:
            Model(scenario, variant).explore()
            out[scenario] = None
        except Violation as v:
            out[scenario] = str(v)
    return out


def main():
    ok = True
    for variant in VARIANTS:
        res = check(variant)
        for scenario, found in res.items():
            print("%-16s %-26s %s" % (variant, scenario, found or "holds"))
        if variant == "current":
            ok = ok and all(v is None for v in res.values())
        else:
            ok = ok and any(v is not None for v in res.values())
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
