#!/usr/bin/env python3
"""A stand-in for bpftrace in tests: speaks bpftrace's JSON line protocol from a scenario file.

Usage: fake_bpftrace.py -f json [-I DIR] SCENARIO
       fake_bpftrace.py --version

It plays the bpftrace version named by the environment variable FAKE_BPFTRACE_VERSION (default
0.17.0): `--version` prints "bpftrace vVERSION", and the version decides what SIGUSR1 does, as
it does for the real bpftrace:

  - 0.17 to 0.21: SIGUSR1 prints the maps (the scenario's signal block, below). When the script
    ends with the probe kestrix appends there, `BEGIN { @NAME = 1; }`, the scalar's line
    {"type": "map", "data": {"@NAME": 1}} follows every answer.
  - 0.22 and later: SIGUSR1 does nothing unless the script has a `self:signal:SIGUSR1` probe.
    With the probe kestrix appends, `self:signal:SIGUSR1 { printf("BEGIN\n"); print(@a); ...
    printf("END\n"); }`, SIGUSR1 prints {"type": "printf", "data": "BEGIN\n"}, the signal block,
    then {"type": "printf", "data": "END\n"}.
  - The probe kestrix appends on kestrix's own getpgid calls, `tracepoint:syscalls:
    sys_enter_getpgid /pid == N/ { ... }`, is counted but never fires: a stand-in sees no
    system calls, and kestrix finds out that it must ask by SIGUSR1.
  - 0.27 and later print "attached_probes" with a "count" member beside "data", as bpftrace does.

A probe kestrix appends is counted in the "probes" of an "attached_probes" line, as bpftrace
counts it. Any other argument vector is refused with exit status 2. SCENARIO is a text file read
line by line:

  - Lines before the first "@signal" line form the start block, written as soon as the program
    runs (bpftrace's own start block is {"type": "attached_probes", "data": {"probes": N}}).
  - Each "@signal" line opens a block written in answer to one SIGUSR1: the first block answers
    the first signal, the second block the second one, and the last block every later signal.
    Without any "@signal" block, SIGUSR1 is answered with nothing.
  - An "@sigint" line opens the block written on SIGINT; the program then exits with status 0,
    as bpftrace does.
  - Empty lines and lines starting with "#" or "//" are ignored; so is the code kestrix appends
    (from its "// Added by kestrix" comment on), which is read as described above. So are lines
    starting with "tracepoint:": probes in bpftrace's own language, which kestrix reads in the
    script to tell what the script does with its variables.

Within a block every line is written to standard output followed by a line feed, except
directives, which start with "%":

  %empty                 an empty line
  %nonl TEXT             TEXT without a line feed
  %crlf TEXT             TEXT followed by a carriage return and a line feed
  %long N                a line of N bytes ("x" repeated) and a line feed
  %count NAME            {"type": "map", "data": {"@NAME": K}} where K counts the SIGUSR1s so far
  %bigmap NAME N         a "map" line for @NAME with the N keys "k0".."k<N-1>", each valued by its
                         index
  %churnmap NAME N       a "map" line for @NAME with 2N keys, each valued 1: "k0".."k<N-1>", which
                         stay, then N never seen before, "c<(S-1)*N>".. for the S-th SIGUSR1
  %bighistmap NAME K B   a "hist" line for @NAME with the K keys "k0".."k<K-1>", each an array of
                         B buckets with the bounds 1, 2, 4, ... and the count 1
  %file PATH             the file's bytes as they are
  %argv                  {"type": "printf", "data": [...]}: the arguments after the program name
  %stdin                 {"type": "printf", "data": "..."}: what standard input is open on
  %fds                   {"type": "printf", "data": [...]}: what every descriptor above 2 is open on
  %stderr TEXT           TEXT and a line feed on standard error
  %sleep SECONDS         a pause
  %exit N                flush and exit with status N
  %ignore SIGNAL         ignore the signal number SIGNAL from now on (SIGTERM: 15)
  %flood N PATH          N printf lines, each written and flushed on its own; then the longest
                         time one write took, in seconds, written into the file PATH
  %kill SIGNAL           kill itself with the signal number SIGNAL
  %every MS TEXT         TEXT and a line feed every MS milliseconds from now on, beside whatever
                         else the program does (a script's own interval probe that prints)
  %% TEXT                the line "% TEXT" (a literal line starting with "%")

Output is flushed at the end of each block and before every pause. While waiting for signals the
program ends by itself (status 0) when its parent has gone or after IDLE_LIMIT seconds without a
signal, so a test that fails does not leave it behind. SIGTERM ends it at once, as it ends
bpftrace.
"""

import json
import os
import re
import signal
import sys
import threading
import time

IDLE_LIMIT = 120.0
POLL_SECONDS = 0.2


KESTRIX_CODE = "// Added by kestrix"
END_PROBE = re.compile(r"BEGIN\s*\{\s*@(\w+)\s*=\s*1;\s*\}")
SIGNAL_PROBE = re.compile(r"self:signal:SIGUSR1\s*\{(.*?)\}", re.S)
DUMP_PROBE = re.compile(r"tracepoint:syscalls:sys_enter_getpgid")
MARKER = re.compile(r'printf\("(.*?)\\n"\)')


def version():
    """The version played: its text, and its major and minor numbers (an unreadable text plays
    0.17, as kestrix then drives it)."""
    text = os.environ.get("FAKE_BPFTRACE_VERSION", "0.17.0")
    numbers = re.match(r"(\d+)\.(\d+)", text)
    return text, (int(numbers.group(1)), int(numbers.group(2))) if numbers else (0, 17)


class Appended:
    """What kestrix appended to the script: the probe that marks each dump."""

    def __init__(self, code):
        self.end_scalar = None
        self.begin_marker, self.end_marker = None, None
        self.probes = 0
        found = END_PROBE.search(code)
        if found:
            self.end_scalar = found.group(1)
            self.probes += 1
        found = SIGNAL_PROBE.search(code)
        if found:
            self.probes += 1
            markers = MARKER.findall(found.group(1))
            if markers:
                self.begin_marker = markers[0] + "\n"
                self.end_marker = markers[-1] + "\n"
        if DUMP_PROBE.search(code):
            self.probes += 1


def parse_scenario(path):
    start, signal_blocks, sigint_block = [], [], []
    current = start
    with open(path, "rb") as f:
        text = f.read().decode("utf-8", "surrogateescape")
    code_at = text.find(KESTRIX_CODE)
    appended = Appended(text[code_at:] if code_at >= 0 else "")
    if code_at >= 0:
        text = text[:code_at]
    for line in text.split("\n"):
        if line == "" or line.startswith(("#", "//", "tracepoint:")):
            continue
        if line == "@signal":
            current = []
            signal_blocks.append(current)
            continue
        if line == "@sigint":
            current = sigint_block
            continue
        current.append(line)
    return start, signal_blocks, sigint_block, appended


def raw(text):
    """The bytes of a scenario's text, including bytes that are not UTF-8."""
    return text.encode("utf-8", "surrogateescape")


class Runner:
    def __init__(self, out, appended):
        self.out = out
        self.appended = appended
        self.signals = 0
        # Lines printed "by the script's own probes" (%every) come from threads of their own.
        self.lock = threading.Lock()

    def write(self, data):
        with self.lock:
            self.out.write(data)

    def flush(self):
        with self.lock:
            self.out.flush()

    def line(self, text):
        """A line of the scenario; the probes kestrix added count in "attached_probes", which
        0.27 and later also give as "count"."""
        if '"attached_probes"' in text and (self.appended.probes or version()[1] >= (0, 27)):
            try:
                message = json.loads(text)
                message["data"]["probes"] += self.appended.probes
                if version()[1] >= (0, 27):
                    message = {"type": message["type"], "count": message["data"]["probes"],
                               "data": message["data"]}
                text = json.dumps(message)
            except (ValueError, KeyError, TypeError):
                pass  # a malformed report is written as it stands
        self.write(raw(text) + b"\n")

    def every(self, arg):
        period, _, text = arg.partition(" ")
        line = raw(text) + b"\n"

        def run():
            while True:
                time.sleep(int(period) / 1000.0)
                with self.lock:
                    self.out.write(line)
                    self.out.flush()

        threading.Thread(target=run, daemon=True).start()

    def run_block(self, block):
        for line in block:
            if not line.startswith("%"):
                self.line(line)
                continue
            name, _, arg = line[1:].partition(" ")
            self.directive(name, arg)
        self.flush()

    def directive(self, name, arg):
        if name == "%":
            self.write(b"% " + raw(arg) + b"\n")
        elif name == "empty":
            self.write(b"\n")
        elif name == "nonl":
            self.write(raw(arg))
        elif name == "crlf":
            self.write(raw(arg) + b"\r\n")
        elif name == "long":
            self.write(b"x" * int(arg) + b"\n")
        elif name == "count":
            self.write(json.dumps({"type": "map", "data": {"@" + arg: self.signals}}).encode()
                       + b"\n")
        elif name == "bigmap":
            var, n = arg.split()
            data = {"k%d" % i: i for i in range(int(n))}
            self.write(json.dumps({"type": "map", "data": {"@" + var: data}}).encode() + b"\n")
        elif name == "churnmap":
            var, n = arg.split()
            n = int(n)
            data = {"k%d" % i: 1 for i in range(n)}
            data.update({"c%d" % ((self.signals - 1) * n + i): 1 for i in range(n)})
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
            self.flush()
            time.sleep(float(arg))
        elif name == "exit":
            self.flush()
            os._exit(int(arg))
        elif name == "ignore":
            signal.signal(int(arg), signal.SIG_IGN)
        elif name == "flood":
            count, path = arg.split()
            longest = 0.0
            for i in range(int(count)):
                begun = time.monotonic()
                self.write(json.dumps({"type": "printf", "data": "line %d\n" % i}).encode()
                           + b"\n")
                self.flush()
                longest = max(longest, time.monotonic() - begun)
            with open(path, "w") as f:
                f.write("%f\n" % longest)
        elif name == "every":
            self.every(arg)
        elif name == "kill":
            self.flush()
            os.kill(os.getpid(), int(arg))
            time.sleep(10)
        else:
            sys.stderr.write("fake_bpftrace: unknown directive %%%s\n" % name)
            os._exit(3)


def answer_signal(runner, signal_blocks):
    """What SIGUSR1 makes the version played print."""
    _, (major, minor) = version()
    appended = runner.appended
    block = signal_blocks[min(runner.signals, len(signal_blocks)) - 1] if signal_blocks else []
    if (major, minor) >= (0, 22):
        if appended.begin_marker is None:
            return  # no probe of the script's own: SIGUSR1 does nothing
        runner.write(json.dumps({"type": "printf", "data": appended.begin_marker}).encode()
                     + b"\n")
        runner.run_block(block)
        runner.write(json.dumps({"type": "printf", "data": appended.end_marker}).encode() + b"\n")
        runner.flush()
        return
    runner.run_block(block)
    if appended.end_scalar:
        runner.write(json.dumps({"type": "map", "data": {"@" + appended.end_scalar: 1}}).encode()
                     + b"\n")
        runner.flush()


def main():
    args = sys.argv[1:]
    if args == ["--version"]:
        print("bpftrace v" + version()[0])
        return 0
    if len(args) == 5 and args[2] == "-I":
        args = args[:2] + args[4:]
    if len(args) != 3 or args[:2] != ["-f", "json"]:
        sys.stderr.write("usage: fake_bpftrace.py -f json [-I DIR] SCENARIO\n")
        return 2
    start, signal_blocks, sigint_block, appended = parse_scenario(args[2])
    # Signals are taken one at a time from the loop below, never by a handler in the middle of
    # writing a block.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGINT})
    parent = os.getppid()
    runner = Runner(sys.stdout.buffer, appended)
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
            answer_signal(runner, signal_blocks)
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
