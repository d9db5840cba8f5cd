#!/usr/bin/env python3
"""The lifecycle model checker's own tests: the current protocol holds in every
scenario (and shows the deadlock of the one that breaks the documented
restriction), each broken variant kept beside it fails with the fault it
stands for, and the model and src/frame/lifecycle.* name each other's steps."""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lifecycle_model  # noqa: E402

SRC = os.path.join(HERE, "..", "..", "src", "frame")


def read(*names):
    text = ""
    for name in names:
        with open(os.path.join(SRC, name)) as f:
            text += f.read()
    return text


class LifecycleModelTest(unittest.TestCase):
    def test_current_protocol_holds_in_every_interleaving(self):
        for scenario, found in lifecycle_model.check("current").items():
            if lifecycle_model.expected(scenario) is None:
                self.assertIsNone(found, scenario)

    def test_deadlock_is_reachable_only_by_breaking_the_restriction(self):
        # A host lock held around a Send whose OnLog releases: the release
        # waits for the worker's OnRecv, which waits for that lock. Without
        # the lock in OnRecv the same interleavings all end.
        found = lifecycle_model.check("current", ["restriction-broken", "restriction-kept"])
        self.assertTrue(lifecycle_model.holds(found["restriction-broken"], "restriction-broken"),
                        found["restriction-broken"])
        self.assertTrue((found["restriction-broken"] or "").startswith("stuck:"))
        self.assertIsNone(found["restriction-kept"])

    def test_each_broken_variant_is_rejected(self):
        expect = {
            # Freed at the release: the calls still inside touch freed memory.
            "free-at-release": ("free", "release-beside-join"),
            # A release inside a call that waits for the calls to leave waits
            # for its own: the interleaving never ends.
            "release-waits": ("stuck", "release-in-send-log"),
            # The release handed to a joining Stop: that Stop's log lines
            # reach the listener after QZComm_Release has returned.
            "handover": ("listener", "release-beside-join"),
            # No token: a Start inside a Start's log line makes a second worker.
            "launch-ignores-token": ("worker", "start-in-start"),
            # The mark tested before the call registers: the worker's release
            # misses the host's log line, which reaches OnLog after it.
            "check-then-call": ("listener", "host-log-beside-worker-release"),
            # No wait for the other threads' listener calls: a log line held
            # in its standard output write reaches OnLog after the release.
            "release-without-listener-wait": ("listener", "host-log-beside-worker-release"),
            # A join inside a host's listener call that does not give way:
            # the worker's release waits for that call, the call for the
            # worker.
            "join-ignores-release": ("stuck", "host-log-stop-beside-worker-release"),
            # A Start on the reader handed the next run while a host Stop
            # waits to join it: the reader serves on, the Stop waits.
            "relaunch-ignores-stop": ("stuck", "reader-start-beside-host-stop"),
            # A Start on the reader that launches a thread: a second reader.
            "relaunch-launches": ("worker", "reader-start-in-recv"),
            # A run handed to the reader and never taken up.
            "relaunch-dropped": ("start", "reader-start-in-recv"),
            # The token checked before the install: a Stop on another thread
            # in between leaves a listening socket that nobody serves.
            "check-before-publish": ("orphan", "start-beside-stop"),
            # A Stop that lost its token to a Start on another thread waits
            # for the worker that Start launched, which serves on.
            "join-any-worker": ("stuck", "start-beside-stop"),
        }
        self.assertEqual(set(expect), set(lifecycle_model.VARIANTS) - {"current"})
        for variant, (kind, scenario) in expect.items():
            found = lifecycle_model.check(variant, [scenario])[scenario]
            self.assertIsNotNone(found, variant)
            self.assertTrue(found.startswith(kind + ":"), "%s: %s" % (variant, found))
        # The start-beside-the-log-line deadlock is caught too.
        found = lifecycle_model.check("join-ignores-release",
                                      ["host-log-start-beside-worker-release"])
        self.assertTrue(found["host-log-start-beside-worker-release"].startswith("stuck:"))

    def test_model_and_code_name_each_other(self):
        # The lifecycle, and the endpoints' steps of what a run holds.
        text = read("lifecycle.h", "lifecycle.cpp", "../socket/raw_socket_server.cpp",
                    "../sharemem/sharemem.cpp")
        # The log line's write is made by the log functions, beside the code.
        functions = text + read("log.cpp")
        with open(os.path.join(HERE, "lifecycle_model.py")) as f:
            model = f.read()
        # Every step the code cites in brackets is a step of the model.
        cited = set()
        for line in text.splitlines():
            if "//" in line:
                cited |= set(re.findall(r"\[([a-z_]+)\]", line.split("//", 1)[1]))
        self.assertGreater(len(cited), 20)
        for step in cited:
            self.assertIn(step, lifecycle_model.STEPS, step)
        # Every step of the model is cited by the code and mirrors a function
        # that exists there.
        for step, function in lifecycle_model.STEPS.items():
            self.assertIn("[%s]" % step, text, step)
            name = function.split("::")[-1]
            self.assertRegex(functions, r"(?<![\w~])%s\(" % re.escape(name), function)
        # The model's own steps name their code, as the code names the model.
        self.assertIn("lifecycle_model.py", text)
        for step in lifecycle_model.STEPS:
            self.assertTrue(re.search(r"\[%s\]" % step, model), step)


if __name__ == "__main__":
    unittest.main(verbosity=2)
