#!/usr/bin/env python3
"""The ring model checker's own tests: the current protocol passes every
scenario, the old order of steps, each variant with one ordering removed and
each broken wake fail, and the model and the code it mirrors (ring.cpp,
ring_wait.cpp, and the endpoint's roles) still name each other's steps."""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ring_model  # noqa: E402

SRC = os.path.join(HERE, "..", "..", "src", "sharemem")
# The ring's functions (ring.cpp) and the protocol's steps they run
# (ring_protocol.h); the wake's (ring_wait.cpp) and its handshake's
# (ring_handshake.h).
RING_CODE = ("ring.cpp", "ring_protocol.h")
ROLE_SCENARIOS = (
    "clear-alone",
    "clear-arrive",
    "stop-inside",
    "second-opener",
    "consumer-killed",
    "clear-killed",
    "clear-stop-inside",
    "foreign-consumer",
    "producer-leaves",
    "producer-killed",
)
RING_WAIT_CODE = ("ring_wait.cpp", "ring_handshake.h")
# The endpoint's files whose functions the model's steps name.
ENDPOINT_CPP = ("ring_producer.cpp", "ring_reader.cpp", "sharemem.cpp")


def read_code(names):
    text = ""
    for name in names:
        with open(os.path.join(SRC, name)) as f:
            text += f.read()
    return text


class RingModelTest(unittest.TestCase):
    def test_current_protocol_holds_in_every_interleaving(self):
        for scenario, found in ring_model.check("current").items():
            self.assertEqual({}, found, scenario)

    def test_old_order_of_steps_is_caught(self):
        # The faults the old code had: a torn block 0 after a reset, a block
        # refilled while OnRecv held it, stale blocks after a reset, the first
        # block after a reset skipped (ABA on readIndex), a block delivered
        # twice, and the set-up's second publication padding an early
        # producer's block.
        # (The scenarios of the roles and of the loan came after the old
        # order was gone.)
        later = ROLE_SCENARIOS + ring_model.LOAN_SCENARIOS
        res = ring_model.check(
            "old",
            scenarios=tuple(sc for sc in ring_model.SCENARIOS if sc not in later),
        )
        kinds = set()
        for found in res.values():
            kinds |= set(found)
        self.assertTrue({"whole", "held", "stale", "lost", "order"} <= kinds, kinds)
        self.assertIn("length 2", res["setup"].get("whole", ""))
        self.assertIn("held", res["reentry"])
        for scenario, found in res.items():
            self.assertNotEqual({}, found, scenario)

    def test_each_removed_ordering_is_caught(self):
        expect = {
            "moved-B": "whole",  # no release on (B): length and payload after the publication
            "early-read": "whole",  # no acquire on (C): payload read before writeIndex
            "late-read": "held",  # no release on (D): the host's reads after the release
            "plain-B": "stale",  # a plain store for (B) publishes over a reset
        }
        for variant, kind in expect.items():
            kinds = set()
            for found in ring_model.check(variant, stop=kind).values():
                kinds |= set(found)
            self.assertIn(kind, kinds, variant)

    def test_each_broken_wake_is_caught(self):
        # Each of these lost a wake-up or hung in the code before: the sleeper
        # waited on the index word a reset may leave as it was, a second
        # opener cleared a live sleeper's mark, the last give-back of a reader
        # let go inside OnRecv signalled nobody, a producer's Clear with no
        # consumer stayed parked for one, and a consumer that started beside
        # a producer whose last signal died with the killed consumer before
        # it did not signal it; a park whose consumer was killed, or stopped
        # inside OnRecv, before it came round to it stayed for ever; a
        # producer asleep beside our consumer with no bound at all never saw
        # it die, nor the foreign consumer that took its place; and a producer
        # that stopped without a signal left our consumer asleep beside the
        # foreign producer that followed it.
        expect = {
            "index-word": ("consumer-clear", "slept"),
            "open-clears-mark": ("second-opener", "slept"),
            "silent-giveback": ("stop-inside", "slept"),
            "parked-clear": ("clear-alone", "clear"),
            "silent-arrival": ("consumer-killed", "slept"),
            "unfinished-park": ("clear-killed", "clear"),
            "no-check": ("foreign-consumer", "slept"),
            "silent-leave": ("producer-leaves", "slept"),
        }
        for variant, (scenario, kind) in expect.items():
            found = ring_model.check(variant, scenarios=(scenario,), stop=kind)[scenario]
            self.assertIn(kind, found, variant)

    def test_each_broken_loan_is_caught(self):
        # A block published before the host filled it is delivered torn; a
        # loan that never waited for room publishes into a full ring, which
        # then looks empty and loses its blocks; a publication after a reset
        # that does not move the block delivers what an older block left; one
        # that takes another writer's block for a reset delivers that block
        # twice in place of the loan; one that loads readIndex before
        # writeIndex takes a reset between the two for another writer and
        # refuses the block.
        expect = {
            "early-publish": ("loan", "whole"),
            "loan-no-room": ("loan", "lost"),
            "stale-publish": ("loan-clear", "stale"),
            "any-move": ("loan-other-writer", "order"),
            "publish-reads-r-first": ("loan", "refused"),
        }
        for variant, (scenario, kind) in expect.items():
            found = ring_model.check(variant, scenarios=(scenario,), stop=kind)[scenario]
            self.assertIn(kind, found, variant)

    def test_a_park_left_by_a_consumer_that_stops_inside_is_caught(self):
        found = ring_model.check(
            "unfinished-park", scenarios=("clear-stop-inside",), stop="clear"
        )["clear-stop-inside"]
        self.assertIn("clear", found)

    def test_a_dead_producer_is_seen_only_by_the_check(self):
        # Our consumer asleep beside our producer when it is killed, and a
        # foreign producer writing after it: with no check the consumer
        # sleeps on past the foreign blocks.
        found = ring_model.check("no-check", scenarios=("producer-killed",), stop="slept")[
            "producer-killed"
        ]
        self.assertIn("slept", found)

    def test_model_and_code_name_each_other(self):
        code = read_code(RING_CODE)
        with open(os.path.join(HERE, "ring_model.py")) as f:
            model = f.read()
        functions = set(re.findall(r"ring\.cpp (Ring\w+)", model))
        self.assertGreater(len(functions), 5)
        for fn in functions:
            self.assertRegex(code, r"\b%s\(const Ring" % fn, fn)
        for label in set(re.findall(r"ring\.cpp Ring\w+ (\([A-Z]\d?\))", model)):
            self.assertIn(label, code, label)
        self.assertGreaterEqual(code.count("ring_model.py"), 5)
        # The model's step names that ring.cpp cites (in the comment lines
        # from "ring_model.py" on) are steps of the model.
        lines = code.splitlines()
        cited = set()
        for i, line in enumerate(lines):
            if "ring_model.py" not in line:
                continue
            for follow in lines[i : i + 3]:
                if follow.strip().startswith("//"):
                    cited |= set(re.findall(r'"([A-Za-z0-9?]+)"', follow))
        self.assertGreater(len(cited), 10)
        for step in cited:
            self.assertIn('"%s"' % step, model, step)

    def test_model_and_wake_code_name_each_other(self):
        code = read_code(RING_WAIT_CODE)
        with open(os.path.join(HERE, "ring_model.py")) as f:
            model = f.read()
        functions = set(re.findall(r"ring_wait\.cpp (\w+)", model))
        self.assertGreaterEqual(len(functions), 5)
        for fn in functions:
            self.assertRegex(code, r"\b%s\(" % fn, fn)
        for label in set(re.findall(r"ring_wait\.cpp \w+ (\(W\d\))", model)):
            self.assertIn(label, code, label)
        cited = set()
        for line in code.splitlines():
            if "ring_model.py" in line and line.strip().startswith("//"):
                cited |= set(re.findall(r'"([A-Za-z0-9?]+)"', line))
        self.assertGreaterEqual(len(cited), 8)
        for step in cited:
            self.assertIn('"%s"' % step, model, step)

    def test_model_and_endpoint_code_name_each_other(self):
        with open(os.path.join(HERE, "ring_model.py")) as f:
            model = f.read()
        cited_steps = set()
        for name in ENDPOINT_CPP:
            with open(os.path.join(HERE, "..", "..", "src", "sharemem", name)) as f:
                code = f.read()
            # Every function of this file that a step names is defined here.
            functions = set(re.findall(r"\b%s (\w+)" % re.escape(name), model))
            self.assertTrue(functions, name)
            for fn in functions:
                found = re.search(r"\b\w+::%s\(" % fn, code)
                self.assertTrue(found, "%s defines no %s" % (name, fn))
            # Every step this file cites (in the comment lines from
            # "ring_model.py" on) is a step of the model.
            lines = code.splitlines()
            for i, line in enumerate(lines):
                if "ring_model.py" not in line:
                    continue
                for follow in lines[i : i + 2]:
                    if follow.strip().startswith("//"):
                        cited_steps |= set(re.findall(r'"([A-Za-z0-9?]+)"', follow))
        self.assertGreaterEqual(len(cited_steps), 6)
        for step in cited_steps:
            self.assertTrue('"%s"' % step in model, "no step %s in the model" % step)


if __name__ == "__main__":
    unittest.main(verbosity=2)
