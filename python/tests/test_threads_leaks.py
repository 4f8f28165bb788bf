"""Threads and leaks: concurrent calls give the single-thread results, the
interpreter lock is released for the whole core run, daemon threads in calls
at exit let the process exit cleanly, and repeated calls on success and error
paths leave the interpreter's blocks and the process's memory flat."""

import gc
import glob
import os
import subprocess
import sys
import threading
import time

import pytest

import zuvlang
from zuvlang import (
    check, check_file, check_virtual, compile, compile_file, compile_virtual, lint, lint_file,
    lint_virtual, scan_imports,
)

LIB = "@define greet(n):\nHello, {{ n }}!\n@end\n"
TEXT = "Some prose that makes every call carry a text of its own. " * 30


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("threads")
    (root / ".zuvroot").write_text("")
    (root / "lib.zuv").write_text(LIB)
    (root / "good.zuv").write_text(f'---\nt: T\n---\n@import "./lib.zuv" as lib\n{{{{ lib.greet(t) }}}}\n{TEXT}\n')
    (root / "bad.zuv").write_text(f"{TEXT}\n{{{{ missing }}}}\n")
    (root / "lint.zuv").write_text(f"@for v in xs:\n@end\nHello {{name}}\n{TEXT}\n")
    return root


def outcome(call, *args, **kwargs):
    """A comparable form of a call's outcome: the result, or the error's attributes."""
    try:
        return call(*args, **kwargs)
    except zuvlang.ZuvError as error:
        return (error.code, error.message, error.help, error.span)


# ---- Concurrent calls ---------------------------------------------------------

def workloads(files):
    modules = {"m.zuv": '@import "./lib.zuv" as lib\n{{ lib.greet(who) }}\n' + TEXT, "lib.zuv": LIB}
    return [
        lambda: compile(f"---\nn: 1\n---\n{{{{ n }}}} {TEXT}", source_map=True, sources_content=True),
        lambda: compile_file(files / "good.zuv"),
        lambda: compile_virtual(modules, "m.zuv", vars={"who": "Ada"}, source_map=True),
        lambda: check("@message user:\n{{ upper(x) }}\n@end\n", vars={"x": "y"}),
        lambda: check_file(files / "bad.zuv"),
        lambda: lint(f"---\nunused: 1\n---\n@if 1 == 1:\na\n@else:\nb\n@end\n{TEXT}"),
        lambda: lint_file(files / "lint.zuv", vars={"xs": [1], "name": "n"}),
        lambda: lint_virtual(modules, "m.zuv", vars={"who": "Bo"}, rules={"unknown": "warn"}),
    ]


def test_concurrent_calls_give_the_single_thread_results(files):
    jobs = workloads(files)
    expected = [outcome(job) for job in jobs]
    barrier = threading.Barrier(len(jobs))
    results = [[] for _ in jobs]

    def run(index):
        barrier.wait()
        for _ in range(40):
            results[index].append(outcome(jobs[index]))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for index, got in enumerate(results):
        assert got == [expected[index]] * 40, index


# ---- The lock is released for the whole core run -------------------------------

SLOW = "@define f(v):\n{{ upper(v) }} {{ v }}\n@end\n@for a in xs:\n@for b in xs:\n{{ f(b) }}\n@end\n@end\n"
SLOW_VARS = {"xs": [str(i) for i in range(900)]}


def slow_calls(root):
    (root / "slow.zuv").write_text(SLOW)
    modules = {"slow.zuv": SLOW}
    return {
        "compile": lambda: compile(SLOW, vars=SLOW_VARS),
        "compile_file": lambda: compile_file(root / "slow.zuv", vars=SLOW_VARS),
        "compile_virtual": lambda: compile_virtual(modules, "slow.zuv", vars=SLOW_VARS),
        "check": lambda: check(SLOW, vars=SLOW_VARS),
        "check_file": lambda: check_file(root / "slow.zuv", vars=SLOW_VARS),
        "check_virtual": lambda: check_virtual(modules, "slow.zuv", vars=SLOW_VARS),
        "lint": lambda: lint(SLOW, vars=SLOW_VARS),
        "lint_file": lambda: lint_file(root / "slow.zuv", vars=SLOW_VARS),
        "lint_virtual": lambda: lint_virtual(modules, "slow.zuv", vars=SLOW_VARS),
    }


@pytest.mark.parametrize("name", [
    "compile", "compile_file", "compile_virtual", "check", "check_file", "check_virtual", "lint",
    "lint_file", "lint_virtual"])
@pytest.mark.serial
def test_a_python_thread_runs_during_a_long_core_run(files, name):
    call = slow_calls(files)[name]
    stop = threading.Event()
    longest_pause = [0.0]

    def spin():
        last = time.perf_counter()
        while not stop.is_set():
            now = time.perf_counter()
            longest_pause[0] = max(longest_pause[0], now - last)
            last = now

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        time.sleep(0.01)
        began = time.perf_counter()
        call()
        elapsed = time.perf_counter() - began
    finally:
        stop.set()
        spinner.join()
    # Had the call kept the lock, the spinner would have stood still for
    # the whole run; without it, it waits at most a switch interval or so.
    assert elapsed > 0.1
    assert longest_pause[0] < elapsed / 3, (longest_pause[0], elapsed)


# ---- A daemon thread at exit ----------------------------------------------------
# While the interpreter finalises, CPython 3.10 to 3.13 end a daemon thread
# that asks for the lock back by unwinding it: through the binding's frames
# when it asks on its way back from a core run, or from caller code that the
# binding runs. Either way the process must exit with 0.

# Ends a child: an object that only the collector at exit frees (it is in a
# cycle, and collection is off) holds finalisation open until every daemon
# thread has ended, or 5 s have passed, and then writes how many threads are
# left: 1, the main thread. `wake` runs first.
HOLD_FINALISATION = r"""
class HoldFinalisation:
    def __init__(self, wake=None):
        self.cycle, self.wake = self, wake
        self.tasks, self.clock, self.sleep, self.write = os.listdir, time.monotonic, time.sleep, os.write

    def __del__(self):
        if self.wake:
            self.wake()
        deadline = self.clock() + 5
        while len(self.tasks("/proc/self/task")) > 1 and self.clock() < deadline:
            self.sleep(0.001)
        self.write(1, b"%d" % len(self.tasks("/proc/self/task")))

gc.disable()
"""

# One daemon thread per function calls it in a loop (once all have started)
# while the main thread exits. A long switch interval leaves the lock with
# whoever holds it, so the main thread gets it only when a daemon thread lets
# it go for a core run, and keeps it until finalisation has begun: every
# daemon thread is then inside a core run or waiting to take the lock back
# after one.
IN_CORE_RUN_CHILD = r"""
import gc, os, sys, threading, time
import zuvlang

# Paths whose text is a new object each time, which only the call holds and
# whose end runs Python code: the call must not release it without the lock.
class Text(str):
    def __del__(self):
        pass

class Path:
    def __init__(self, text):
        self.text = text

    def __fspath__(self):
        return Text(self.text)

file, directory = Path(sys.argv[1]), Path(os.path.dirname(sys.argv[1]))

source = "Hello {{ who }}!\n" * 1000
modules = {"exit.zuv": source}
vars = {"who": "Ada"}
calls = [
    lambda: zuvlang.compile(source, vars=vars, base_path=directory),
    lambda: zuvlang.compile_file(file, vars=vars),
    lambda: zuvlang.compile_virtual(modules, "exit.zuv", vars=vars),
    lambda: zuvlang.check(source, vars=vars, base_path=directory),
    lambda: zuvlang.check_file(file, vars=vars),
    lambda: zuvlang.check_virtual(modules, "exit.zuv", vars=vars),
    lambda: zuvlang.lint(source, vars=vars, base_path=directory),
    lambda: zuvlang.lint_file(file, vars=vars),
    lambda: zuvlang.lint_virtual(modules, "exit.zuv", vars=vars),
    lambda: zuvlang.scan_imports(source),
]

go = threading.Event()

def loop(call, looping):
    go.wait()
    looping.set()
    while True:
        call()

sys.setswitchinterval(1000)
started = []
for call in calls:
    started.append(threading.Event())
    threading.Thread(target=loop, args=(call, started[-1]), daemon=True).start()
go.set()
for looping in started:
    looping.wait()
""" + HOLD_FINALISATION + "HoldFinalisation()\n"

# The daemon thread blocks in caller code that the binding runs with the lock
# held, before the binding holds a reference of its own, on a pipe that
# finalisation writes to.
IN_CALLER_CODE_CHILD = r"""
import collections.abc, functools, gc, os, sys, threading, time
import zuvlang

readable, writable = os.pipe()
blocked = threading.Event()

def block(*args):
    blocked.set()
    os.read(readable, 1)

class Path:
    __fspath__ = block

class Sequence(collections.abc.Sequence):
    __getitem__ = __len__ = block

calls = {
    "compile_file path": lambda: zuvlang.compile_file(Path()),
    "CheckResult length": lambda: zuvlang.CheckResult(Sequence()),
}
threading.Thread(target=calls[sys.argv[1]], daemon=True).start()
blocked.wait()
""" + HOLD_FINALISATION + "HoldFinalisation(functools.partial(os.write, writable, b'x'))\n"


def interpreter(minor):
    """An interpreter 3.<minor>: the running one, or one found on the machine."""
    if sys.version_info[:2] == (3, minor):
        return sys.executable
    installed = sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/3.{minor}.*/bin/python3.{minor}")))
    installed += [path for path in (f"/usr/local/bin/python3.{minor}", f"/usr/bin/python3.{minor}")
                  if os.access(path, os.X_OK)]
    return installed[0] if installed else None


def run_children(python, code, args, count):
    """Runs `count` children at once (each spends most of its time waiting) and
    returns those that did not end with 0 after writing 1, with their errors."""
    paths = [os.path.dirname(os.path.dirname(zuvlang.__file__)), os.environ.get("PYTHONPATH")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, paths)))
    # Without the site packages, which the child does not need, it starts in
    # half the time.
    children = [subprocess.Popen([python, "-S", "-c", code, *args], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE) for _ in range(count)]
    ends = []
    for child in children:
        try:
            out, err = child.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
        ends.append((child.returncode, out.decode(), err.decode()[-300:]))
    return [end for end in ends if end[:2] != (0, "1")]


counts_threads = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads in /proc")


@counts_threads
@pytest.mark.parametrize("minor", [10, 11, 12, 13], ids=lambda minor: f"3.{minor}")
def test_daemon_threads_inside_core_runs_let_the_process_exit(files, minor):
    python = interpreter(minor)
    if python is None:
        pytest.skip(f"no Python 3.{minor} on this machine")
    (files / "exit.zuv").write_text("Hello {{ who }}!\n" * 1000)
    assert run_children(python, IN_CORE_RUN_CHILD, [str(files / "exit.zuv")], 20) == []


@counts_threads
@pytest.mark.parametrize("case", ["compile_file path", "CheckResult length"])
def test_a_daemon_thread_in_caller_code_lets_the_process_exit(case):
    python = interpreter(min(sys.version_info.minor, 13))
    if python is None:
        pytest.skip("no Python 3.13 on this machine")
    assert run_children(python, IN_CALLER_CODE_CHILD, [case], 1) == []


# ---- No leaks -------------------------------------------------------------------

def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def leak_cases():
    modules = {"m.zuv": '@import "./lib.zuv" as lib\n{{ lib.greet("x") }}\n' + TEXT, "lib.zuv": LIB}
    broken = {"m.zuv": TEXT + "{{ missing }}", "lib.zuv": LIB}
    return {
        "compile ok": lambda f: compile(f"---\nn: 1\n---\n{{{{ n }}}} {TEXT}", source_map=True,
                                        sources_content=True),
        "compile error": lambda f: compile(TEXT + "{{ missing }}"),
        "compile option error": lambda f: compile("x", vars=[TEXT]),
        "compile_file ok": lambda f: compile_file(f / "good.zuv", source_map=True),
        "compile_file error": lambda f: compile_file(f / "bad.zuv"),
        "compile_virtual ok": lambda f: compile_virtual(modules, "m.zuv"),
        "compile_virtual error": lambda f: compile_virtual(modules, "missing.zuv"),
        "compile_virtual option error": lambda f: compile_virtual({"m.zuv": 1, "n.zuv": TEXT}, "m.zuv"),
        "check ok": lambda f: check("@message user:\n" + TEXT + "\n@end\n"),
        "check error": lambda f: check(TEXT + "{{ x"),
        "check_file ok": lambda f: check_file(f / "good.zuv"),
        "check_file error": lambda f: check_file(f / "bad.zuv"),
        "check_virtual ok": lambda f: check_virtual(modules, "m.zuv"),
        "check_virtual error": lambda f: check_virtual(broken, "m.zuv"),
        "scan_imports ok": lambda f: scan_imports('@import "./a.zuv"\n' + TEXT),
        "scan_imports error": lambda f: scan_imports(TEXT + "{{ x"),
        "lint ok": lambda f: lint(f"@for v in xs:\n@end\nHello {{name}}\n{TEXT}", vars={"xs": [1], "name": 1},
                                  rules={"nope": "warn"}),
        "lint error": lambda f: lint(TEXT + "{{ missing }}"),
        "lint option error": lambda f: lint("x", rules={"empty-block": TEXT}),
        "lint_file ok": lambda f: lint_file(f / "lint.zuv", vars={"xs": [1], "name": "n"}),
        "lint_file error": lambda f: lint_file(f / "bad.zuv"),
        "lint_virtual ok": lambda f: lint_virtual(modules, "m.zuv"),
        "lint_virtual error": lambda f: lint_virtual(broken, "m.zuv"),
    }


CALLS = 10_000
# A sanitized build keeps freed memory in quarantine: its resident size grows
# whatever the code does, so only the interpreter's blocks are compared there.
SANITIZED = bool(os.environ.get("ZUV_SANITIZED"))


@pytest.mark.parametrize("name", list(leak_cases()))
def test_repeated_calls_do_not_leak(files, name):
    case = leak_cases()[name]

    def call():
        try:
            result = case(files)
        except zuvlang.ZuvError as error:
            result = (error.code, error.message, error.help, error.span)
        # Touch what the result hands out, so that its getters run too.
        for attribute in ("output", "messages", "warnings", "dependencies", "source_map", "files"):
            getattr(result, attribute, None)
        return result

    for _ in range(500):
        call()
    gc.collect()
    blocks, rss = sys.getallocatedblocks(), rss_bytes()
    for _ in range(CALLS):
        call()
    gc.collect()
    grown_blocks, grown_rss = sys.getallocatedblocks() - blocks, rss_bytes() - rss
    # A leak of one object per call would show 10,000 blocks; of one text
    # per call, well over 10 MB.
    assert grown_blocks < 200, grown_blocks
    if not SANITIZED:
        assert grown_rss < 4 * 1024 * 1024, grown_rss
