#!/usr/bin/env python3
"""A small mutation run: applies each mutant of a list to a scratch copy of
the tree, one at a time, builds the Release configuration there and runs the
suite, then restores the file. A mutant is caught when the build succeeds and
at least one test fails (or the run outlives its time-out); it survives when
the whole suite passes. A mutant that does not build is reported apart and is
not counted; so is a stale one, whose original text is no longer in its file
(the run goes on without it and exits non-zero at the end). A mutant of one
system's platform layer (src/platform/windows/, src/platform/posix/) is built
only by that system's configuration: the other's run lists it apart, as not in
its build, and does not count it.

    tools/mutate/run.py                       # every mutant in mutants.txt
    tools/mutate/run.py --only client-        # the mutants whose name starts so
    tools/mutate/run.py --list FILE --jobs 8 --ctest-jobs 4 --timeout 900
    tools/mutate/run.py --preset mingw-wine      # the Windows build, under Wine

The score goes to standard output (caught/total and the survivors by name);
the scratch tree and each mutant's ctest log stay in build/mutate/.

Mutant list format (see mutants.txt): a line "@@ NAME FILE" opens a mutant;
the lines after it that start with "- " are the original text (joined with
newlines), those that start with "+ " the replacement ("+" alone: an empty
line). The original must occur exactly once in the file, or the mutant is
stale. Lines starting with
"#" and blank lines between mutants are ignored.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def parse(path):
    mutants = []
    cur = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if line.startswith("@@ "):
                parts = line[3:].split()
                if len(parts) != 2:
                    sys.exit("%s:%d: expected '@@ NAME FILE'" % (path, number))
                cur = {"name": parts[0], "file": parts[1], "old": [], "new": [], "line": number}
                mutants.append(cur)
            elif line.startswith("- ") or line == "-":
                cur["old"].append(line[2:])
            elif line.startswith("+ ") or line == "+":
                cur["new"].append(line[2:])
            elif line.startswith("#") or not line.strip():
                continue
            else:
                sys.exit("%s:%d: unexpected line: %r" % (path, number, line))
    for m in mutants:
        if not m["old"]:
            sys.exit("%s:%d: mutant %s has no original text" % (path, m["line"], m["name"]))
        m["old"] = "\n".join(m["old"])
        m["new"] = "\n".join(m["new"])
    names = [m["name"] for m in mutants]
    if len(set(names)) != len(names):
        sys.exit("%s: mutant names must be unique" % path)
    return mutants


# The configurations that build the Windows platform layer (and not the POSIX one).
WINDOWS_PRESETS = ("mingw-wine",)


def in_build(m, preset):
    """Whether the configuration `preset` compiles the mutant's file: each
    platform layer only in its own system's builds."""
    windows = preset in WINDOWS_PRESETS
    if m["file"].startswith("src/platform/windows/"):
        return windows
    if m["file"].startswith("src/platform/posix/"):
        return not windows
    return True


def sync_tree(tree):
    """Makes tree a copy of the working tree's files (tracked and untracked,
    not ignored), leaving files whose content is the same untouched so that
    the build in the copy stays current."""
    listed = subprocess.check_output(["git", "ls-files", "-z", "--cached", "--others",
                                      "--exclude-standard"], cwd=ROOT).decode().split("\0")
    wanted = set(f for f in listed if f and os.path.isfile(os.path.join(ROOT, f)))
    for rel in wanted:
        src, dst = os.path.join(ROOT, rel), os.path.join(tree, rel)
        with open(src, "rb") as f:
            data = f.read()
        if os.path.exists(dst):
            with open(dst, "rb") as f:
                if f.read() == data:
                    continue
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        # A fresh time stamp, not the source's: the copy may replace a file
        # that an interrupted run left mutated, whose objects are newer than
        # the source's own time.
        shutil.copy(src, dst)
    for dirpath, dirnames, filenames in os.walk(tree):
        rel_dir = os.path.relpath(dirpath, tree)
        if rel_dir == ".":
            dirnames[:] = [d for d in dirnames if d != "build"]
        for name in filenames:
            rel = os.path.normpath(os.path.join(rel_dir, name))
            if rel not in wanted:
                os.remove(os.path.join(dirpath, name))


def run(cmd, cwd, log, timeout):
    """Runs cmd with its output in log; returns the exit status, or None when
    it ran past the time-out (its whole process group is ended then)."""
    with open(log, "w") as out:
        p = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=True)
        try:
            return p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, 9)
            p.wait()
            return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--list", default=os.path.join(ROOT, "tools", "mutate", "mutants.txt"))
    ap.add_argument("--only", default="", help="run the mutants whose name starts with this")
    ap.add_argument("--scratch", default=os.path.join(ROOT, "build", "mutate"))
    ap.add_argument("--jobs", type=int, default=8, help="build jobs")
    ap.add_argument("--ctest-jobs", type=int, default=4)
    ap.add_argument("--timeout", type=int, default=900, help="seconds for one mutant's suite")
    ap.add_argument("--preset", default="linux-release",
                    help="the configuration built and tested (CMakePresets.json)")
    args = ap.parse_args()

    mutants = [m for m in parse(args.list) if m["name"].startswith(args.only)]
    if not mutants:
        sys.exit("no mutant selected")
    tree = os.path.join(args.scratch, "tree")
    logs = os.path.join(args.scratch, "logs")
    os.makedirs(logs, exist_ok=True)
    # The scratch tree is the working tree as it is now (uncommitted changes
    # included), without builds or git's own files; its build directory is
    # kept between runs, so only what a mutant touches is rebuilt.
    sync_tree(tree)
    # A mutant whose original text is no longer in its file (or is there more
    # than once) is stale: the code it was written for has moved. It is
    # reported and skipped, and the run ends non-zero so the list is mended.
    stale = []
    for m in mutants:
        src = os.path.join(tree, m["file"])
        if not os.path.exists(src):
            m["stale"] = "no file %s" % m["file"]
        else:
            n = open(src, encoding="utf-8").read().count(m["old"])
            if n != 1:
                m["stale"] = "its original text occurs %d times in %s" % (n, m["file"])
        if "stale" in m:
            stale.append(m)
            print("mutate: STALE %s (%s:%d): %s" % (m["name"], os.path.relpath(args.list, ROOT),
                                                  m["line"], m["stale"]), flush=True)
    mutants = [m for m in mutants if "stale" not in m]
    elsewhere = [m for m in mutants if not in_build(m, args.preset)]
    mutants = [m for m in mutants if in_build(m, args.preset)]
    if not mutants:
        sys.exit("no selected mutant is built by %s" % args.preset)

    build_dir = "build/" + args.preset
    build = ["cmake", "--build", build_dir, "-j", str(args.jobs)]
    ctest = ["ctest", "--test-dir", build_dir, "-j", str(args.ctest_jobs),
             "--output-on-failure", "--stop-on-failure"]
    print("mutate: configuring and building the unmutated tree in %s" % tree, flush=True)
    if run(["cmake", "--preset", args.preset], tree, os.path.join(logs, "configure.log"), 600) != 0 \
            or run(build, tree, os.path.join(logs, "build.log"), 3600) != 0:
        sys.exit("mutate: the unmutated tree does not build, see %s" % logs)
    start = time.time()
    rc = run(ctest, tree, os.path.join(logs, "baseline.log"), args.timeout)
    if rc != 0:
        sys.exit("mutate: the unmutated suite is not green (see %s/baseline.log)" % logs)
    print("mutate: the unmutated suite passes (%.0f s)" % (time.time() - start), flush=True)

    caught, survived, unbuilt = [], [], []
    for i, m in enumerate(mutants, 1):
        src = os.path.join(tree, m["file"])
        original = open(src, encoding="utf-8").read()
        try:
            with open(src, "w", encoding="utf-8") as f:
                f.write(original.replace(m["old"], m["new"], 1))
            log = os.path.join(logs, m["name"] + ".log")
            t0 = time.time()
            if run(build, tree, log, 3600) != 0:
                unbuilt.append(m)
                verdict = "does not build"
            else:
                rc = run(ctest, tree, log, args.timeout)
                if rc is None:
                    caught.append(m)
                    verdict = "caught (the suite ran past %d s)" % args.timeout
                elif rc != 0:
                    failed = [l.strip() for l in open(log, errors="replace")
                              if "***Failed" in l or "***Timeout" in l or "***Exception" in l]
                    caught.append(m)
                    found = re.search(r"Test\s+#\d+:\s+(\S+)", failed[0]) if failed else None
                    verdict = "caught by " + (found.group(1) if found else "a failing test")
                else:
                    survived.append(m)
                    verdict = "SURVIVED"
        finally:
            with open(src, "w", encoding="utf-8") as f:
                f.write(original)
        print("mutate: [%d/%d] %-40s %s (%.0f s)" % (i, len(mutants), m["name"], verdict,
                                                    time.time() - t0), flush=True)
    # The tree is restored: the next run starts from an unmutated build.
    run(build, tree, os.path.join(logs, "build.log"), 3600)

    total = len(caught) + len(survived)
    print()
    print("mutation score: %d/%d caught (%.0f %%)" % (len(caught), total,
                                                     100.0 * len(caught) / total if total else 0))
    for m in survived:
        print("  survived: %s (%s)" % (m["name"], m["file"]))
    for m in unbuilt:
        print("  did not build (not counted): %s (%s)" % (m["name"], m["file"]))
    for m in elsewhere:
        print("  not in the %s build (not counted): %s (%s)" % (args.preset, m["name"], m["file"]))
    for m in stale:
        print("  stale (not counted, mend the list): %s (%s)" % (m["name"], m["file"]))
    if stale:
        print("mutate: %d stale mutant(s): the list no longer matches the code" % len(stale))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
