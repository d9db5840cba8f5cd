#!/usr/bin/env python3
"""The lifecycle model checker's own tests: the current protocol holds in every
scenario, each broken variant kept beside it fails with the fault it stands
for, and the model and src/frame/lifecycle.* name each other's steps."""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lifecycle_model  # noqa: E402

SRC = os.path.join(HERE, "..", "..", "src", "frame")


def code():
    text = ""
    for name in ("lifecycle.h", "lifecycle.cpp"):
        with open(os.path.join(SRC, name)) as f:
            text += f.read()
    return text


class LifecycleModelTest(unittest.TestCase):
    def test_current_protocol_holds_in_every_interleaving(self):
        for scenario, found in lifecycle_model.check("current").items():
            self.assertIsNone(found, scenario)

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
        }
        for variant, (kind, scenario) in expect.items():
            found = lifecycle_model.check(variant, [scenario])[scenario]
            self.assertIsNotNone(found, variant)
            self.assertTrue(found.startswith(kind + ":"), "%s: %s" % (variant, found))

    def test_model_and_code_name_each_other(self):
        text = code()
        with open(os.path.join(HERE, "lifecycle_model.py")) as f:
            model = f.read()
        # Every step the code cites in brackets is a step of the model.
        cited = set()
        for line in text.splitlines():
            if "//" in line:
                cited |= set(re.findall(r"\[([a-z_]+)\]", line.split("//", 1)[1]))
        self.assertGreater(len(cited), 10)
        for step in cited:
            self.assertIn(step, lifecycle_model.STEPS, step)
        # Every step of the model is cited by the code (the listener check
        # lives in Use, which the endpoints call) and mirrors a function
        # that exists there.
        for step, function in lifecycle_model.STEPS.items():
            if step != "listener":
                self.assertIn("[%s]" % step, text, step)
            name = function.split("::")[-1]
            self.assertRegex(text, r"\b%s\(" % name, function)
        # The model's own steps name their code, as the code names the model.
        self.assertIn("lifecycle_model.py", text)
        for step in lifecycle_model.STEPS:
            self.assertTrue(re.search(r"\[%s\]" % step, model), step)


if __name__ == "__main__":
    unittest.main(verbosity=2)
