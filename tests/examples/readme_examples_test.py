#!/usr/bin/env python3
"""The README's example commands, typed into an interactive shell.

Reads the README's block that runs the example programs and types its lines,
one by one, into an interactive bash on a pseudo-terminal, with job control
on, as a user does: a background program that reads the terminal is stopped
there ("Stopped (tty input)"), which a pipe or a script would never show. The
lines are typed as they stand; only the port (5000) and the ring name (ring)
are replaced by a free port and a name of this run's own, so that parallel
runs do not meet. The directory the lines run in has build/linux-release
pointing at the build under test.

Before typing the next line it waits for what a person waits for: the
server's "listening on port" line, the consumer's "waiting for" line, or the
prompt. Every wait is bounded; the whole shell is killed at the end.

usage: readme_examples_test.py README BUILD_DIR
"""
import os
import pty
import re
import select
import signal
import socket
import sys
import tempfile
import time

WAIT = 30.0  # seconds; only a hang reaches it
PROMPT = "qz-readme-prompt> "


def example_lines(readme):
    """The lines of the README's block that runs the example programs."""
    text = open(readme, encoding="utf-8").read()
    for block in re.findall(r"```sh\n(.*?)```", text, re.S):
        if "examples/qzcomm_echo_server" not in block:
            continue
        lines = [l.strip() for l in block.splitlines()]
        return [l for l in lines if l.startswith("build/") or l.startswith("kill")]
    return []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Shell:
    def __init__(self, cwd):
        self.out = ""
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(cwd)
            env = dict(os.environ, PS1=PROMPT, PS2="", TERM="dumb", HISTFILE="/dev/null")
            os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
        self.pid, self.fd = pid, fd
        self.jobs = []  # pids of the background programs, killed at the end

    def read_until(self, pattern, start):
        """Reads until `pattern` (a regex) appears after offset `start`."""
        end = time.monotonic() + WAIT
        while True:
            m = re.compile(pattern).search(self.out, start)
            if m:
                return m
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError("no %r within %g s" % (pattern, WAIT))
            ready, _, _ = select.select([self.fd], [], [], min(left, 0.2))
            if ready:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:
                    data = b""
                if not data:
                    raise TimeoutError("the shell ended before %r" % pattern)
                self.out += data.decode("utf-8", "replace").replace("\r", "")

    def type(self, line):
        os.write(self.fd, (line + "\n").encode())

    def run(self, line):
        """Types a foreground command; returns its exit status."""
        start = len(self.out)
        self.type(line)
        self.type("echo qz-status=$?")
        return int(self.read_until(r"\nqz-status=(\d+)", start).group(1))

    def start(self, line):
        """Types a background command; returns where its output begins."""
        start = len(self.out)
        self.type(line)
        self.type("echo qz-pid=$!")
        self.jobs.append(int(self.read_until(r"\nqz-pid=(\d+)", start).group(1)))
        return start

    def close(self):
        # Background jobs run in process groups of their own.
        for pid in self.jobs + [self.pid]:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def main():
    readme, build = sys.argv[1], os.path.abspath(sys.argv[2])
    lines = example_lines(readme)
    for program in ("qzcomm_echo_server", "qzcomm_tcp_client", "qzcomm_shm_consumer",
                    "qzcomm_shm_producer"):
        if not any(program in l for l in lines):
            print("the README's example block does not run %s: %r" % (program, lines))
            return 1
    port, ring = str(free_port()), "qzreadme%d" % os.getpid()
    typed = [re.sub(r"\b5000\b", port, re.sub(r"(\s)ring(\s)", r"\1%s\2" % ring, l)) for l in lines]

    work = tempfile.mkdtemp(prefix="qz-readme-")
    os.makedirs(os.path.join(work, "build"))
    os.symlink(build, os.path.join(work, "build", "linux-release"))
    shell = Shell(work)
    failures = []
    try:
        shell.read_until(re.escape(PROMPT), 0)
        for line in typed:
            start = len(shell.out)
            if line.split("#")[0].strip().endswith("&"):
                shell.start(line)
                ready = "listening on port" if "echo_server" in line else "waiting for"
                shell.read_until(ready, start)
                continue
            status = shell.run(line)
            if "tcp_client" in line:
                text = line.split("#")[0].split()[-1]
                if status != 0 or "echo: %s\n" % text not in shell.out[start:]:
                    failures.append("the client did not get its echo (status %d)" % status)
            elif "shm_producer" in line:
                if status != 0:
                    failures.append("the producer failed (status %d)" % status)
        # The consumer ends by itself after its blocks; the server was killed.
        # The shell keeps the status of each background process it started,
        # whether it has reported that job as done already or not: `wait PID`
        # gives it (a job notice alone is printed only when the job ended
        # before a prompt, not when a `wait` collected it).
        for pid in shell.jobs:
            status = shell.run("wait %d" % pid)
            if status != 0:
                failures.append("a background example (pid %d) ended with status %d" % (pid, status))
        count = int(re.search(r"shm_consumer \S+ (\d+)", " ".join(typed)).group(1))
        for i in range(count):
            if not re.search(r"(?<![0-9])message %d\n" % i, shell.out):
                failures.append("the consumer did not print message %d" % i)
                break
        for word in ("Stopped", "tty input", "Exit "):
            if word in shell.out:
                failures.append("the shell reported %r" % word)
    except TimeoutError as e:
        failures.append(str(e))
    finally:
        shell.close()
        for name in (ring, ring + "~wake"):
            try:
                os.unlink("/dev/shm/QZ" + name)
            except OSError:
                pass
    if failures:
        print("typed:\n  " + "\n  ".join(typed))
        print("transcript:\n" + shell.out)
        print("failures:\n  " + "\n  ".join(failures))
        return 1
    print("every example of the README ran as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
