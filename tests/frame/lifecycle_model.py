#!/usr/bin/env python3
"""An exhaustive interleaving check of the endpoint lifecycle
(src/frame/lifecycle.h and lifecycle.cpp).

The lifecycle's shared words (the count of calls inside with the released
mark, the token, the phase, the worker's thread, the joiner, the waiter of a
release, the count of listener calls in progress, the run handed to the ring
reader) and the steps that the endpoints make of them are modelled as atomic
actions. Every thread runs a flat program of steps built from a scenario: two
host threads (Start, Stop, a Send that waits, QZComm_Release, each maybe with
a listener call inside that stops, starts or releases), the worker (a loop
with one listener call that may stop, start or release; for the ring reader a
Start there hands it the next run) and the waiting Send. A listener call is
split as the code makes it: the registration of the call in progress
(ListenerCall), the check of the released mark, for a log line the write to
standard output, the call itself, and the registration's end. Every
interleaving is explored and these properties are checked:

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
            on the worker a TCP endpoint refuses it, and the ring reader goes
            on with the new run once the call has returned (unless another
            thread has begun to end its run, which refuses it); on the host
            thread inside another Start it replaces that Start's run, which
            launches nothing (the endpoint ends running the inner run);
  leak      a released endpoint is freed by the end;
  orphan    once a Start and a Stop on two host threads have both returned,
            the endpoint's listening socket (the ring, for the ring) is
            either served by the worker of the current run or not installed:
            a Start whose token moved on gives back what it installed. It
            does not ask that the current run's worker have its socket: a
            Stop that lost its token to the Start may still take the Start's
            socket ([take] drops whatever is installed), and that worker then
            serves nothing until the next Stop. The host serialises Start and
            Stop on one endpoint; at once they are promised no crash, hang or
            leak, not which of them wins.

What a run holds (the server's listening socket in slot 0, the ring's
mapping) is one word, "published": a Start installs it ([publish]) and checks
the token after that ([publish_check]; for the ring both under one lock), a
stale Start takes its own back ([withdraw]), and the end of a run (EndRun of
a Stop or of the next Start) takes whatever is installed ([take]).

A scenario that breaks the documented restriction (a listener call that
releases must not wait for another listener call of that endpoint) names the
violation the current protocol must show there ("expect"): the deadlock is
reachable only by breaking it.

Each step's STEPS entry names the lifecycle function it mirrors, and the code
names the step in brackets ([leave], [join], ...); the checker's tests
(lifecycle_model_test.py) hold both directions.

Not modelled: the wake-ups (every wait is a predicate the model re-tests, so a
lost notify would not show; the code notifies under the lock the waiter tests
its predicate under), the destructor's join of a worker that has left its
call (it only ends), the ring's own waits (ring_model.py).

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
  check-then-call  a listener call tests the mark before it registers (no
                   guard): a release in between sees no call in progress and
                   returns, and the call is made after it;
  release-without-listener-wait
                   a release does not wait for the listener calls in progress
                   on other threads: a log line held in its standard output
                   write reaches OnLog after the release has returned;
  join-ignores-release
                   the join before it gave way: a host thread's Stop inside a
                   listener call waits for the worker whose release waits for
                   that listener call (a deadlock);
  relaunch-ignores-stop
                   a Start inside the reader's listener call hands it the next
                   run although a Stop on another thread waits to join it: the
                   reader serves on and the Stop waits for ever;
  relaunch-launches
                   a Start inside the reader's listener call launches a new
                   reader instead of handing the run to this one;
  relaunch-dropped the reader ends its run without taking up the one a Start
                   inside its listener call handed it: that Start returned
                   ERR_OK and nothing serves its run.
  check-before-publish
                   the earlier Start: it checks the token, then installs its
                   listening socket (or ring), and gives nothing back when the
                   launch is refused: a Stop on another thread in between
                   leaves that socket installed with no worker to serve it.
  join-any-worker  the earlier join: a Stop whose token a Start on another
                   thread has taken waits for the worker that Start launched,
                   which serves on (its token is current): it waits for ever.
"""

import sys

VARIANTS = ("current", "free-at-release", "release-waits", "handover", "launch-ignores-token",
            "check-then-call", "release-without-listener-wait", "join-ignores-release",
            "relaunch-ignores-stop", "relaunch-launches", "relaunch-dropped",
            "check-before-publish", "join-any-worker")

# The step kinds, each with the code it mirrors.
STEPS = {
    "enter": "Lifecycle::Call::Call",
    "leave": "Lifecycle::Leave",
    "free": "Lifecycle::Leave",
    "begin_start": "Lifecycle::BeginStart",
    "end_start": "Lifecycle::EndStart",
    "launch": "Lifecycle::Launch",
    "relaunch": "Lifecycle::Launch",
    "may_relaunch": "Lifecycle::MayRelaunch",
    "take_relaunch": "Lifecycle::TakeRelaunch",
    "begin_stop": "Lifecycle::BeginStop",
    "end_stop": "Lifecycle::EndStop",
    "join": "Lifecycle::JoinWorker",
    "join_wait": "Lifecycle::JoinWorker",
    "join_give_way": "Lifecycle::JoinWorker",
    "let_go": "Lifecycle::EndWorker",
    "release": "Lifecycle::Release",
    "wait_listeners": "Lifecycle::WaitForOtherListenerCalls",
    "wait_freed": "Lifecycle::Release",
    "listen_register": "Lifecycle::ListenerCall::ListenerCall",
    "listen_check": "Lifecycle::ListenerCall::ListenerCall",
    "log_write": "ServerLog",
    "listener": "Lifecycle::Use",
    "listen_end": "Lifecycle::ListenerCall::~ListenerCall",
    "publish": "CRawSocketServer::InstallListener",
    "publish_check": "CRawSocketServer::Start",
    "withdraw": "CRawSocketServer::Withdraw",
    "take": "CRawSocketServer::EndRun",
}

# Scenarios: the programs of the host threads and what the worker's listener
# call does. A host op is a name, or (name, inner ops) for a Start or a Send
# that makes a listener call (a log line, the client's OnConnect) and the ops
# that call makes on the same thread; a Stop always makes one (its log lines).
# "await:X" waits until another thread has reached X ("stop:H": H has begun a
# Stop; "send:H": H's Send is inside; "done:H2": H2 has ended), as the tests
# order the threads; a host never calls an endpoint after its release.
# "lock:A" and "unlock:A" take and give back a lock of the host's own.
# "kind": "tcp" (the default: a Start on the worker is refused) or "ring" (the
# reader goes on with the run a Start inside its listener call hands it).
# "expect": the violation the current protocol shows (a scenario that breaks
# the documented restriction).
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
    # A host thread inside the OnLog of its Send beside a worker that
    # releases inside OnRecv: the release waits for that log line, one held
    # in its standard output write included.
    "host-log-beside-worker-release": {"H": ["start", ("send", [])],
                                       "W": ["await:send:H", "release"]},
    # The same log line stops or starts the endpoint: its join of the worker
    # gives way once the worker's release has set the mark.
    "host-log-stop-beside-worker-release": {"H": ["start", ("send", ["stop"])],
                                            "W": ["await:send:H", "release"]},
    "host-log-start-beside-worker-release": {"H": ["start", ("send", ["start"])],
                                             "W": ["await:send:H", "release"]},
    # A release outside any call beside the worker inside its listener call,
    # and beside another host thread inside the OnLog of its Send.
    "release-outside-beside-worker-listener": {"H": ["start", "await:listening:W", "release"],
                                               "W": ["mark:listening:W"]},
    "release-outside-beside-host-log": {"H": ["start", ("send", [])],
                                        "H2": ["await:send:H", "release"], "W": []},
    # The restriction: a host lock held around a Send whose OnLog releases.
    # Kept (the worker's OnRecv does not take the lock), the release waits for
    # OnRecv and both end; broken (OnRecv takes it), the release waits for an
    # OnRecv that waits for the lock: the deadlock the restriction forbids.
    "restriction-kept": {"H": ["start", "lock:A", ("send", ["release"]), "unlock:A"], "W": []},
    "restriction-broken": {"H": ["start", "lock:A", ("send", ["release"]), "unlock:A"],
                           "W": ["lock:A", "unlock:A"], "expect": "stuck"},
    # The ring reader: a Start inside its OnRecv hands it the next run, which
    # it serves once the call has returned; beside a host's release, beside a
    # host's Stop (which refuses the hand-over), and after a Stop in there.
    "reader-start-in-recv": {"kind": "ring", "H": ["start", "release"], "W": ["start"]},
    "reader-stop-start-in-recv": {"kind": "ring", "H": ["start", "release"],
                                  "W": ["stop", "start"]},
    "reader-start-beside-host-stop": {"kind": "ring", "H": ["start", "stop", "release"],
                                      "W": ["start"]},
    # A Start and a Stop on two host threads at once: once both have
    # returned, the endpoint serves or holds nothing (check_served).
    "start-beside-stop": {"H": ["start", "await:done:H2", "check_served", "release"],
                          "H2": ["stop"], "W": []},
    "ring-start-beside-stop": {"kind": "ring",
                               "H": ["start", "await:done:H2", "check_served", "release"],
                               "H2": ["stop"], "W": []},
}


class Violation(Exception):
    pass


class Program:
    """Builds a thread's flat program: a list of (step, args) with labels
    resolved to indices. `inside` tells whether the op runs inside another
    call of the endpoint on this thread, `worker` whether on the worker."""

    def __init__(self, tid, kind, variant):
        self.tid = tid
        self.kind = kind
        self.variant = variant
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
            self.stop(inner or [], inside, worker)
        elif name == "send":
            self.send(inner, inside, worker)
        elif name == "release":
            self.release(inside, worker)
        elif name == "check_served":
            self.emit("check_served")
        elif name.startswith(("await:", "mark:", "lock:", "unlock:")):
            kind, arg = name.split(":", 1)
            self.emit(kind, arg)
        else:
            raise ValueError(name)

    def listener(self, inner, worker, log):
        # One listener call, as Lifecycle::Using makes it: [listen_register]
        # then [listen_check] (the reverse in check-then-call), for a log line
        # [log_write], then [listener] (the call, when the check allowed it)
        # with what the call does inside it, and [listen_end].
        allowed = self.var("allowed")
        skip = self.label()
        if self.variant == "check-then-call":
            self.emit("listen_check", allowed)
            self.emit("listen_register")
        else:
            self.emit("listen_register")
            self.emit("listen_check", allowed)
        if log:
            self.emit("log_write")
        self.emit("listener", allowed, skip)
        for sub in inner:
            name, subinner = (sub, None) if isinstance(sub, str) else sub
            self.op(name, subinner, True, worker)
        self.place(skip)
        self.emit("listen_end")

    def start(self, inner, inside, worker):
        out = self.label()
        self.emit("enter")
        if worker and self.kind == "tcp":
            # A TCP endpoint refuses a Start on its own worker.
            self.emit("refused")
            self.emit("leave")
            return
        if worker:
            # The ring reader: refused at once while another thread ends its
            # run ([may_relaunch]); else the run is handed to it at [launch].
            self.emit("may_relaunch", out)
        tok = self.var("start")
        self.emit("begin_start", tok)
        # The earlier run ends: its worker is joined (not on the worker).
        self.end_run(worker)
        # The Start's log lines (or the client's OnConnect).
        if inner is not None:
            self.listener(inner, worker, True)
        # What the run holds is installed and the token checked after it;
        # [launch] ends the Start with the worker running; a Start whose
        # token has moved on (or that has no worker to launch) gives back
        # what it installed and ends at [end_start], which then does nothing
        # or moves to Running.
        stale = self.label()
        done = self.label()
        if self.variant == "check-before-publish":
            self.emit("publish_check", tok, stale, False)
            self.emit("publish", tok)
        elif self.kind == "ring":
            self.emit("publish_check", tok, stale, True)
        else:
            self.emit("publish", tok)
            self.emit("publish_check", tok, stale, False)
        self.emit("launch", tok, stale)
        self.emit("goto", done)
        self.place(stale)
        self.emit("withdraw", tok)
        self.emit("end_start", tok)
        self.place(done)
        self.place(out)
        self.emit("leave")
        if inner and not inside:
            self.emit("check_running")

    def join(self):
        self.emit("join")
        self.emit("join_wait")

    def end_run(self, worker):
        # EndRun: the ring takes its mapping before the join; the server drops
        # its slots after it. On the worker there is no join.
        if self.kind == "ring":
            self.emit("take")
        if not worker:
            self.join()
        if self.kind != "ring":
            self.emit("take")

    def stop(self, inner, inside, worker):
        self.emit("enter")
        tok = self.var("stop")
        self.emit("begin_stop", tok)
        if not inside:
            self.emit("mark", "stop:" + self.tid)
        self.end_run(worker)
        # The stop steps' log lines ("Disconnect clientID=").
        self.listener(inner, worker, True)
        self.emit("end_stop", tok)
        self.emit("leave")

    def send(self, inner, inside, worker):
        self.emit("enter")
        tok = self.var("send")
        self.emit("send_token", tok)
        self.emit("mark", "send:" + self.tid)
        if inner is not None:
            self.listener(inner, worker, True)
        self.emit("send_wait", tok)
        self.emit("leave")

    def release(self, inside, worker):
        out = self.label()
        self.emit("enter")
        self.emit("release", out, inside)
        self.stop([], True, worker)
        if self.variant != "release-without-listener-wait":
            self.emit("wait_listeners")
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


def build(scenario, variant="current"):
    sc = SCENARIOS[scenario]
    kind = sc.get("kind", "tcp")
    programs = {}
    for tid in ("H", "H2"):
        if tid not in sc:
            continue
        p = Program(tid, kind, variant)
        for op in sc[tid]:
            name, inner = (op, None) if isinstance(op, str) else op
            p.op(name, inner, False, False)
        p.emit("mark", "done:" + tid)
        programs[tid] = p.finish()
    # The worker: its call was opened by launch. It serves while its token
    # is current, makes one listener call (OnRecv, acting as the scenario
    # says), then waits for the token to move on. The ring reader then takes
    # up a run handed to it by a Start inside that call ([take_relaunch]) and
    # serves again; else it leaves its call and ends.
    w = Program("W", kind, variant)
    serve = w.label()
    leave = w.label()
    w.place(serve)
    w.emit("check_token", leave)
    w.listener(sc["W"], True, False)
    w.emit("wait_token")
    w.place(leave)
    if kind == "ring":
        w.emit("take_relaunch", serve)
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
    "register_waiter", "refused", "check_running", "listen_register", "listen_check",
    "listen_end", "wait_listeners", "may_relaunch", "take_relaunch", "publish", "publish_check",
    "withdraw", "take", "check_served",
}


class Model:
    def __init__(self, scenario, variant):
        self.scenario = scenario
        self.variant = variant
        self.programs = build(scenario, variant)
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
            "foreign": 0,  # the last token made by a Start or Stop off the worker
            "relaunch": None,  # the run a Start on the reader handed it
            "published": None,  # the token of the run whose socket (ring) is installed
            "served": None,  # the token of a Start on the reader that returned ERR_OK
            "workers": 0,  # workers launched so far
            "freed": 0,
            "freer": None,
            "waiter": None,
            "returned": False,  # a QZComm_Release has returned
            "handed": False,  # handover variant: a release handed to a joiner
            "open": tuple((t, 0) for t in self.tids),
            "listening": tuple((t, 0) for t in self.tids),  # listener calls in progress
            "locks": frozenset(),  # the host's own locks taken
            "marks": frozenset(),
            "threads": tuple(sorted(threads.items())),
        }

    @staticmethod
    def freeze(state):
        return tuple(sorted(state.items()))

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
        listening = dict(s["listening"])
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

        def gives_way():
            # [join_give_way] A join on a thread inside a listener call of the
            # released endpoint: the release waits for that call.
            return (self.variant != "join-ignores-release" and s["released"]
                    and listening[tid] > 0)

        def foreign(token):
            # Lifecycle::NoteForeignLocked: a Start or Stop off the worker.
            if tid != "W":
                s["foreign"] = token

        if kind == "enter":  # Lifecycle::Call::Call [enter]
            s["count"] += 1
            opened[tid] += 1
        elif kind in ("leave", "worker_leave"):  # Lifecycle::Leave [leave]
            if kind == "worker_leave" and s["served"] is not None and s["token"] == s["served"]:
                raise Violation("start: the reader's Start returned ERR_OK and its run is "
                                "current, but the reader ends")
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
            foreign(s["token"])
        elif kind == "launch":  # Lifecycle::Launch [launch]
            stale = s["token"] != locs[instr[1]] and self.variant != "launch-ignores-token"
            relaunch = tid == "W" and self.variant != "relaunch-launches"
            if stale or s["released"]:
                nxt = instr[2]
            elif relaunch and s["foreign"] > s["wtoken"] and self.variant != "relaunch-ignores-stop":
                nxt = instr[2]  # refused: another thread ends the reader's run
            elif relaunch:
                # [relaunch] On the reader itself: the run is handed to it.
                s["relaunch"] = s["token"]
                s["served"] = s["token"]
                s["phase"] = "running"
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
        elif kind == "may_relaunch":  # Lifecycle::MayRelaunch [may_relaunch]
            if s["foreign"] > s["wtoken"] and self.variant != "relaunch-ignores-stop":
                nxt = instr[1]
        elif kind == "take_relaunch":  # Lifecycle::TakeRelaunch [take_relaunch]
            handed, s["relaunch"] = s["relaunch"], None
            if handed is not None and s["token"] == handed and self.variant != "relaunch-dropped":
                s["wtoken"] = handed
                nxt = instr[1]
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
            foreign(s["token"])
        elif kind == "end_stop":  # Lifecycle::EndStop [end_stop]
            if s["token"] == locs[instr[1]]:
                if s["phase"] != "stopping":
                    raise Violation("phase: end_stop from %s" % s["phase"])
                s["phase"] = "stopped"
        elif kind == "join":  # Lifecycle::JoinWorker [join]
            if tid == "W":
                raise Violation("selfjoin: the worker joins itself")
            if gives_way():
                locs["join"] = "none"
            elif s["joining"] is not None and s["joining"] != tid:
                locs["join"] = "other"
            elif (s["attached"] and s["wtoken"] == s["token"] and not s["wdone"]
                  and self.variant != "join-any-worker"):
                locs["join"] = "none"  # a later run's worker, nobody ended its run
            elif s["attached"]:
                s["joining"] = tid
                locs["join"] = "mine"
            else:
                locs["join"] = "none"
        elif kind == "join_wait":  # Lifecycle::JoinWorker [join_wait]
            how = locs.pop("join")
            if how == "other":
                if s["joining"] is None:
                    nxt = pc - 1  # takes the join over should the first give way
                elif not gives_way():
                    return None  # waits for the first joiner
            elif how == "mine":
                if s["wdone"]:
                    s["attached"] = False
                    s["joining"] = None
                elif gives_way():
                    s["joining"] = None  # the worker stays attached
                else:
                    return None
        elif kind == "check_token":
            if s["token"] != s["wtoken"]:
                nxt = instr[1]
        elif kind == "wait_token":
            if s["token"] == s["wtoken"]:
                return None
        elif kind == "listen_register":  # Lifecycle::ListenerCall [listen_register]
            listening[tid] += 1
        elif kind == "listen_check":  # Lifecycle::ListenerCall [listen_check]
            locs[instr[1]] = not s["released"]
        elif kind == "log_write":  # the standard output write of a log line [log_write]
            pass
        elif kind == "listener":  # Lifecycle::Use, the call itself [listener]
            if not locs.pop(instr[1]):
                nxt = instr[2]
            elif s["returned"]:
                raise Violation("listener: a listener call after QZComm_Release returned (%s)" % tid)
            elif locs.get("acted"):
                nxt = instr[2]  # each scenario's listener acts once per thread
            else:
                locs["acted"] = True
        elif kind == "listen_end":  # Lifecycle::ListenerCall::~ListenerCall [listen_end]
            listening[tid] -= 1
        elif kind == "wait_listeners":  # Lifecycle::WaitForOtherListenerCalls [wait_listeners]
            if sum(listening.values()) > listening[tid]:
                return None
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
        elif kind == "publish":  # CRawSocketServer::InstallListener [publish]
            s["published"] = locs[instr[1]]
        elif kind == "publish_check":  # CRawSocketServer::Start [publish_check]
            if s["token"] != locs[instr[1]] and self.variant != "launch-ignores-token":
                nxt = instr[2]
            elif instr[3]:
                s["published"] = locs[instr[1]]  # the ring: under the same lock
        elif kind == "withdraw":  # CRawSocketServer::Withdraw [withdraw]
            if self.variant != "check-before-publish" and s["published"] == locs[instr[1]]:
                s["published"] = None
        elif kind == "take":  # CRawSocketServer::EndRun [take]
            s["published"] = None
        elif kind == "check_served":
            run = s["published"]
            if run is not None and not (s["attached"] and not s["wdone"] and s["wtoken"] == run
                                        and s["token"] == run):
                raise Violation("orphan: the run of token %s is installed and nothing serves it"
                                % run)
        elif kind == "mark":
            s["marks"] = s["marks"] | {instr[1]}
        elif kind == "await":
            if instr[1] not in s["marks"]:
                return None
        elif kind == "lock":
            if instr[1] in s["locks"]:
                return None
            s["locks"] = s["locks"] | {instr[1]}
        elif kind == "unlock":
            s["locks"] = s["locks"] - {instr[1]}
        else:
            raise ValueError(kind)
        # The handover variant's joiner frees the endpoint when its own call
        # (the Stop) leaves last.
        if (self.variant == "handover" and s["handed"] and not s["freed"] and kind == "leave"
                and s["count"] == 0):
            s["released"] = True
            do_free(tid)
        s["open"] = tuple(sorted(opened.items()))
        s["listening"] = tuple(sorted(listening.items()))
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


def expected(scenario):
    """The violation kind the current protocol shows in `scenario`, or None."""
    return SCENARIOS[scenario].get("expect")


def holds(found, scenario):
    """Whether a result of the current protocol is the documented one."""
    want = expected(scenario)
    if want is None:
        return found is None
    return found is not None and found.startswith(want + ":")


def main():
    ok = True
    for variant in VARIANTS:
        res = check(variant)
        for scenario, found in res.items():
            print("%-30s %-40s %s" % (variant, scenario, found or "holds"))
        if variant == "current":
            ok = ok and all(holds(v, k) for k, v in res.items())
        else:
            ok = ok and any(v is not None and expected(k) is None for k, v in res.items())
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
