#!/usr/bin/env python3
"""A stand-in for bpftrace in tests: speaks bpftrace's JSON line protocol from a scenario file.

Usage: fake_bpftrace.py -f json SCENARIO

Any other argument vector is refused with exit status 2. SCENARIO is a text file read line by
line:

  - Lines before the first "@signal" line form the start block, written as soon as the program
    runs (bpftrace's own start block is {"type": "attached_probes", "data": {"probes": N}}).
  - Each "@signal" line opens a block written in answer to one SIGUSR1: the first block answers
    the first signal, the second block the second one, and the last block every later signal.
    Without any "@signal" block, SIGUSR1 is answered with nothing.
  - An "@sigint" line opens the block written on SIGINT; the program then exits with status 0,
    as bpftrace does.
  - Empty lines and lines starting with "#" are ignored.

Within a block every line is written to standard output followed by a line feed, except
directives, which start with "%":

  %empty                 an empty line
  %nonl TEXT             TEXT without a line feed
  %crlf TEXT             TEXT followed by a carriage return and a line feed
  %long N                a line of N bytes ("x" repeated) and a line feed
  %count NAME            {"type": "map", "data": {"@NAME": K}} where K counts the SIGUSR1s so far
  %bigmap NAME N         a "map" line for @NAME with the N keys "k0".."k<N-1>", each valued by its
                         index
  %bighistmap NAME K B   a "hist" line for @NAME with the K keys "k0".."k<K-1>", each an array of
                         B buckets with the bounds 1, 2, 4, ... and the count 1
  %file PATH             the file's bytes as they are
  %argv                  {"type": "printf", "data": [...]}: the arguments after the program name
  %stdin                 {"type": "printf", "data": "..."}: what standard input is open on
  %fds                   {"type": "printf", "data": [...]}: what every descriptor above 2 is open on
  %stderr TEXT           TEXT and a line feed on standard error
  %sleep SECONDS         a pause
  %exit N                flush and exit with status N
  %kill SIGNAL           kill itself with the signal number SIGNAL
  %% TEXT                the line "% TEXT" (a literal line starting with "%")

Output is flushed at the end of each block and before every pause. While waiting for signals the
program ends by itself (status 0) when its parent has gone or after IDLE_LIMIT seconds without a
signal, so a test that fails does not leave it behind.
"""

import json
import os
import signal
import sys
import time

IDLE_LIMIT = 120.0
POLL_SECONDS = 0.2


def parse_scenario(path):
    start, signal_blocks, sigint_block = [], [], []
    current = start
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            if line == "" or line.startswith("#"):
                continue
            if line == "@signal":
                current = []
                signal_blocks.append(current)
                continue
            if line == "@sigint":
                current = sigint_block
                continue
            current.append(line)
    return start, signal_blocks, sigint_block


class Runner:
    def __init__(self, out):
        self.out = out
        self.signals = 0

    def write(self, data):
        self.out.write(data)

    def run_block(self, block):
        for line in block:
            if not line.startswith("%"):
                self.write(line.encode() + b"\n")
                continue
            name, _, arg = line[1:].partition(" ")
            self.directive(name, arg)
        self.out.flush()

    def directive(self, name, arg):
        if name == "%":
            self.write(b"% " + arg.encode() + b"\n")
        elif name == "empty":
            self.write(b"\n")
        elif name == "nonl":
            self.write(arg.encode())
        elif name == "crlf":
            self.write(arg.encode() + b"\r\n")
        elif name == "long":
            self.write(b"x" * int(arg) + b"\n")
        elif name == "count":
            self.write(json.dumps({"type": "map", "data": {"@" + arg: self.signals}}).encode()
                       + b"\n")
        elif name == "bigmap":
            var, n = arg.split()
            data = {"k%d" % i: i for i in range(int(n))}
            self.write(json.dumps({"type": "map", "data": {"@" + var: data}}).encode() + b"\n")
        elif name == "bighistmap":
            var, keys, buckets = arg.split()
            hist = [{"min": 1 << b >> 1, "max": 1 << b, "count": 1} for b in range(int(buckets))]
            data = {"k%d" % i: hist for i in range(int(keys))}
            self.write(json.dumps({"type": "hist", "data": {"@" + var: data}}).encode() + b"\n")
        elif name == "file":
            with open(arg, "rb") as f:
                self.write(f.read())
        elif name == "argv":
            self.write(json.dumps({"type": "printf", "data": sys.argv[1:]}).encode() + b"\n")
        elif name == "stdin":
            target = os.readlink("/proc/self/fd/0")
            self.write(json.dumps({"type": "printf", "data": target}).encode() + b"\n")
        elif name == "fds":
            targets = []
            for fd in sorted(int(n) for n in os.listdir("/proc/self/fd")):
                if fd <= 2:
                    continue
                try:
                    targets.append(os.readlink("/proc/self/fd/%d" % fd))
                except OSError:
                    pass  # the descriptor of the listing itself, closed by now
            self.write(json.dumps({"type": "printf", "data": targets}).encode() + b"\n")
        elif name == "stderr":
            sys.stderr.write(arg + "\n")
            sys.stderr.flush()
        elif name == "sleep":
            self.out.flush()
            time.sleep(float(arg))
        elif name == "exit":
            self.out.flush()
            os._exit(int(arg))
        elif name == "kill":
            self.out.flush()
            os.kill(os.getpid(), int(arg))
            time.sleep(10)
        else:
            sys.stderr.write("fake_bpftrace: unknown directive %%%s\n" % name)
            os._exit(3)


def main():
    if len(sys.argv) != 4 or sys.argv[1:3] != ["-f", "json"]:
        sys.stderr.write("usage: fake_bpftrace.py -f json SCENARIO\n")
        return 2
    start, signal_blocks, sigint_block = parse_scenario(sys.argv[3])
    # Signals are taken one at a time from the loop below, never by a handler in the middle of
    # writing a block.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGINT})
    parent = os.getppid()
    runner = Runner(sys.stdout.buffer)
    try:
        runner.run_block(start)
        idle_since = time.monotonic()
        while True:
            info = signal.sigtimedwait({signal.SIGUSR1, signal.SIGINT}, POLL_SECONDS)
            if info is None:
                if os.getppid() != parent or time.monotonic() - idle_since > IDLE_LIMIT:
                    return 0
                continue
            idle_since = time.monotonic()
            if info.si_signo == signal.SIGINT:
                runner.run_block(sigint_block)
                return 0
            runner.signals += 1
            if signal_blocks:
                runner.run_block(signal_blocks[min(runner.signals, len(signal_blocks)) - 1])
    except BrokenPipeError:
        # The reader has gone; nobody is left to tell.
        os._exit(0)


if __name__ == "__main__":
    code = main()
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        os._exit(0)
    sys.exit(code)
