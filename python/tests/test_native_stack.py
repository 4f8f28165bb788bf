"""Every entry point on a thread with a small native stack.

A Python thread may run on as little as 64 KiB of stack (128 KiB is the
default of some C libraries). Each construct at its deepest legal nesting is
run through every entry point that takes it, on threads of 64, 128 and
256 KiB, in a child interpreter (a crash must not take pytest with it). Each
entry point must give what it gives on the main thread, or fail with an error
saying the native stack is nearly exhausted; never a signal. Results and
values built elsewhere are also used and destroyed on the small threads.
"""

import concurrent.futures
import dataclasses
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading
from typing import Any, Callable

import pytest

import zuvlang
from zuvlang import (
    CompileResult, LintDiagnostic, LintResult, ZuvError, check, check_file, check_virtual, compile,
    compile_file, compile_virtual, lint, lint_file, lint_virtual, scan_imports,
)

SANITIZED = bool(os.environ.get("ZUV_SANITIZED"))
STACK_KIB = (64, 128, 256)
NATIVE = "native stack nearly exhausted"

DEPTH = 64          # nesting of directives, calls, values and imports
YAML_DEPTH = 128    # collections nested in frontmatter


# ---- The constructs --------------------------------------------------------------

def nested_list(levels, leaf=1):
    value = leaf
    for _ in range(levels):
        value = [value]
    return value


def nested_dict(levels, leaf=1):
    value = leaf
    for _ in range(levels):
        value = {"k": value}
    return value


def nested_blocks(opening, levels, body="x\n"):
    return opening * levels + body + "@end\n" * levels


def calls(levels):
    """The outermost call with `levels` calls nested in its arguments."""
    return "upper(" * (levels + 1) + "s" + ")" * (levels + 1)


def block_mappings(levels):
    """`levels` block-style mappings, each the value of the one above."""
    return "".join("  " * i + "k:\n" for i in range(levels - 1)) + "  " * (levels - 1) + "k: 1\n"


def aliased(levels):
    """`levels` sequences through aliases: each anchor holds one more level."""
    text = "a0: &a0 [x]\n"
    for i in range(1, levels - 1):
        text += f"a{i}: &a{i} [*a{i - 1}]\n"
    return text + f"deepest: *a{levels - 2}\n"


def source_entries(source, vars=None):
    return {
        "compile": lambda: compile(source, vars=vars),
        "check": lambda: check(source, vars=vars),
        "lint": lambda: lint(source, vars=vars),
        "scan_imports": lambda: scan_imports(source),
    }


def module_entries(modules, entry, tmp):
    root = pathlib.Path(tmp)
    (root / ".zuvroot").write_text("")
    for key, text in modules.items():
        (root / key).write_text(text)
    path = root / entry
    return {
        "compile_virtual": lambda: compile_virtual(modules, entry),
        "check_virtual": lambda: check_virtual(modules, entry),
        "lint_virtual": lambda: lint_virtual(modules, entry),
        "compile_file": lambda: compile_file(path),
        "check_file": lambda: check_file(path),
        "lint_file": lambda: lint_file(path),
        "scan_imports": lambda: scan_imports(modules[entry]),
    }


def import_chain(tmp):
    modules = {f"m{i}.zuv": f'@import "./m{i + 1}.zuv"\nlevel {i}\n' for i in range(DEPTH - 1)}
    modules[f"m{DEPTH - 1}.zuv"] = "leaf\n"
    return module_entries(modules, "m0.zuv", tmp)


def extends_chain(tmp):
    # The resolving stack holds the entry and every parent: 64 templates.
    modules = {f"e{i}.zuv": f'@extends "./e{i + 1}.zuv"\n@block b:\nchild {i}\n@end\n'
               for i in range(DEPTH - 1)}
    modules[f"e{DEPTH - 1}.zuv"] = "root\n@block b:\nroot\n@end\n"
    return module_entries(modules, "e0.zuv", tmp)


def extending(frontmatter):
    """An entry and the template it extends, both with `frontmatter`."""
    modules = {"main.zuv": "---\n" + frontmatter + "---\n@extends \"./base.zuv\"\n",
               "base.zuv": "---\n" + frontmatter + "---\nBase\n"}
    return lambda tmp: module_entries(modules, "main.zuv", tmp)


def deep_result():
    return CompileResult({"kind": "markdown", "output": "x", "deep": nested_dict(400, [])})


def results(_tmp):
    """Results nested 400 levels deep, made on the main thread and used,
    made again and dropped on the small one."""
    made, other, dropped = deep_result(), deep_result(), [deep_result()]
    return {
        "to_json": lambda: len(made.to_json()),
        "equality": lambda: made == other,
        "to_dict": lambda: len(made.to_dict()),
        "reduce": lambda: len(made.__reduce__()),
        "construct": lambda: deep_result().kind,
        "destroy": dropped.clear,
    }


def large_vars(_tmp):
    shared = nested_list(DEPTH - 2, leaf={"t": "x" * 300})
    vars = {"deep": [shared] * 1000, "wide": list(range(100_000)), "dict": nested_dict(DEPTH)}
    return source_entries("{{ length(deep) }} {{ length(wide) }}\n", vars=vars)


IF_SOURCE = nested_blocks("@if a:\n", DEPTH)
FOR_SOURCE = nested_blocks("@for x in xs:\n", DEPTH, "{{ x }}\n")
INNER = nested_blocks("@if a:\n", DEPTH - 1)
FLAGS = {"a": True, "xs": [1], "s": "a"}

CONSTRUCTS: dict[str, Callable[[str], dict[str, Callable[[], Any]]]] = {
    "nested @if": lambda tmp: source_entries(IF_SOURCE, FLAGS),
    "nested @for": lambda tmp: source_entries(FOR_SOURCE, FLAGS),
    "@define body": lambda tmp: source_entries("@define f():\n" + INNER + "@end\n{{ f() }}\n", FLAGS),
    "@message body": lambda tmp: source_entries("@message user:\n" + INNER + "@end\n", FLAGS),
    "@block body": lambda tmp: source_entries("@block b:\n" + INNER + "@end\n", FLAGS),
    "calls in an interpolation": lambda tmp: source_entries("{{ " + calls(DEPTH) + " }}\n", FLAGS),
    "calls in a condition": lambda tmp: source_entries(
        "@if " + calls(DEPTH) + " == 'A':\ny\n@end\n", FLAGS),
    # 128 collections parse; their values nest past what a variable may hold.
    "block frontmatter mappings": lambda tmp: source_entries(
        "---\n" + block_mappings(YAML_DEPTH) + "---\nbody\n"),
    "block frontmatter mappings as values": lambda tmp: source_entries(
        "---\n" + block_mappings(DEPTH + 1) + "---\nbody\n"),
    "flow frontmatter": lambda tmp: source_entries(
        "---\na: " + "[" * DEPTH + "1" + "]" * DEPTH + "\nb: " + "{b: " * DEPTH + "1"
        + "}" * DEPTH + "\n---\n{{ length(a) }}\n"),
    "flow frontmatter collections": lambda tmp: source_entries(
        "---\n" + "[" * YAML_DEPTH + "]" * YAML_DEPTH + "\n---\nbody\n"),
    "block frontmatter sequences": lambda tmp: source_entries(
        "---\na:\n  " + "- " * DEPTH + "1\n---\n{{ length(a) }}\n"),
    "frontmatter through aliases": lambda tmp: source_entries(
        "---\n" + aliased(YAML_DEPTH) + "---\nbody\n"),
    "@extends with block frontmatter": extending(block_mappings(YAML_DEPTH)),
    "@extends with flow frontmatter": extending(
        "a: " + "[" * (YAML_DEPTH - 1) + "]" * (YAML_DEPTH - 1) + "\n"),
    "@extends with frontmatter through aliases": extending(aliased(YAML_DEPTH)),
    "vars": lambda tmp: source_entries(
        "{{ length(v) }}\n", {"v": nested_list(DEPTH), "d": nested_dict(DEPTH)}),
    "import chain": import_chain,
    "@extends chain": extends_chain,
    "results": results,
    "large vars": large_vars,
}


# ---- Conversions stopped by the guard ---------------------------------------------

# On the smallest stack a thread may have, each conversion meets the guard
# and fails as its own depth limit would, with the guard's words.
GUARD_KIB = 32
DEEP_CANONICAL = {"kind": "markdown", "output": "x", "sourceMap": nested_dict(400)}
DEEP_RESULT = CompileResult(DEEP_CANONICAL)
DEEP_REPORT = LintResult({"files": [], "deep": nested_dict(400)})
VARS_TOO_DEEP = ["error", "zuv::json",
                 "JSON parse error: value nesting too deep (native stack nearly exhausted)"]
TO_JSON_TOO_DEEP = ["raised", "RecursionError",
                    "native stack nearly exhausted while converting a Python object to JSON"]
TO_PYTHON_TOO_DEEP = ["error", "zuv::internal",
                      "failed to serialize result: value nesting too deep (native stack nearly "
                      "exhausted)"]
# A value that cannot convert comes before the guard's error, as it comes
# before the nesting error, whichever member the conversion meets first.
VARS_INVALID = ["error", "zuv::invalid_options", "invalid vars: unsupported type 'object'"]
GUARDED = {
    "vars": lambda: compile("x", vars={"v": nested_dict(DEPTH)}),
    "vars, then an object": lambda: compile("x", vars={"v": nested_dict(DEPTH), "w": object()}),
    "an object, then vars": lambda: compile("x", vars={"w": object(), "v": nested_dict(DEPTH)}),
    "vars holding an object": lambda: compile("x", vars={"v": [nested_dict(DEPTH), object()]}),
    "vars not a mapping": lambda: compile("x", vars=nested_list(400)),
    "rules": lambda: lint("x", rules=nested_dict(400)),
    "CompileResult()": lambda: CompileResult(DEEP_CANONICAL),
    "CompileResult.to_dict": DEEP_RESULT.to_dict,
    "CompileResult.__reduce__": DEEP_RESULT.__reduce__,
    "CompileResult.source_map": lambda: DEEP_RESULT.source_map,
    "LintResult.to_dict": DEEP_REPORT.to_dict,
    "fix_edits_json": lambda: LintDiagnostic("r", "warn", "m", fix_edits_json="[" * 127 + "]" * 127),
}
GUARDED_OUTCOMES = {
    "vars": VARS_TOO_DEEP,
    "vars, then an object": VARS_INVALID,
    "an object, then vars": VARS_INVALID,
    "vars holding an object": VARS_INVALID,
    "vars not a mapping": TO_JSON_TOO_DEEP,
    "rules": TO_JSON_TOO_DEEP,
    "CompileResult()": TO_JSON_TOO_DEEP,
    "CompileResult.to_dict": TO_PYTHON_TOO_DEEP,
    "CompileResult.__reduce__": TO_PYTHON_TOO_DEEP,
    "CompileResult.source_map": TO_PYTHON_TOO_DEEP,
    "LintResult.to_dict": TO_PYTHON_TOO_DEEP,
}


# ---- What an entry point gave ----------------------------------------------------

def outcome(call, tmp):
    """The call's result or error, with the temporary directory named alike
    in every process."""
    def plain(text):
        for path in (os.path.realpath(tmp), tmp):
            text = text.replace(path, "<tmp>")
        return text
    try:
        result = call()
        if hasattr(result, "to_json"):
            return ["ok", plain(result.to_json())]
        return ["ok", plain(json.dumps(result))]
    except ZuvError as error:
        return ["error", error.code, plain(error.message)]
    except Exception as error:  # anything else is a fault the test reports
        return ["raised", type(error).__name__, plain(str(error))]


def _child_main(name, kib):
    """The child's side: one line per entry point, each run on a new thread
    with a stack of `kib` KiB."""
    with tempfile.TemporaryDirectory() as tmp:
        entries = GUARDED if name == "guarded" else CONSTRUCTS[name](tmp)
        threading.stack_size(kib * 1024)
        for entry, call in entries.items():
            got = []
            thread = threading.Thread(target=lambda: got.append(outcome(call, tmp)))
            thread.start()
            thread.join()
            print(json.dumps([entry] + got[0]), flush=True)


@dataclasses.dataclass
class Child:
    returncode: int
    outcomes: dict[str, list]
    stderr: str


def run_child(name, kib):
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import test_native_stack; "
            "test_native_stack._child_main(sys.argv[2], int(sys.argv[3]))")
    done = subprocess.run([sys.executable, "-c", code, str(pathlib.Path(__file__).parent),
                           name, str(kib)], capture_output=True, text=True,
                          timeout=120 if SANITIZED else 60)
    outcomes = {}
    for line in done.stdout.splitlines():
        entry, *got = json.loads(line)
        outcomes[entry] = got
    return Child(done.returncode, outcomes, done.stderr)


# The children run once, for the whole module: its tests stay on one worker
# when the suite runs on several.
pytestmark = pytest.mark.xdist_group("native-stack")


@pytest.fixture(scope="module")
def children():
    """Every construct at every stack size, run side by side."""
    cases = [(name, kib) for name in CONSTRUCTS for kib in STACK_KIB]
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        return dict(zip(cases, pool.map(lambda case: run_child(*case), cases)))


_references: dict[str, dict[str, list]] = {}


def reference(name):
    """What each entry point gives on the main thread's large stack."""
    if name not in _references:
        with tempfile.TemporaryDirectory() as tmp:
            _references[name] = {entry: outcome(call, tmp)
                                 for entry, call in CONSTRUCTS[name](tmp).items()}
    return _references[name]


# ---- The tests -------------------------------------------------------------------

@pytest.mark.parametrize("kib", STACK_KIB, ids=lambda kib: f"{kib}KiB")
@pytest.mark.parametrize("name", list(CONSTRUCTS))
def test_small_stack_gives_the_result_or_the_guard_error(children, name, kib):
    child = children[(name, kib)]
    expected = reference(name)
    if child.returncode != 0:
        running = next((entry for entry in expected if entry not in child.outcomes), "?")
        cause = (f"signal {signal.Signals(-child.returncode).name}" if child.returncode < 0
                 else f"exit status {child.returncode}")
        pytest.fail(f"{name} at {kib} KiB: the child died of {cause} in {running}\n"
                    f"{child.stderr[-2000:]}")
    assert list(child.outcomes) == list(expected)
    for entry, got in child.outcomes.items():
        if got == expected[entry]:
            continue
        # Constructors convert Python objects as the interpreter's own
        # recursion would fail: a RecursionError, with the same words.
        assert got[0] in ("error", "raised") and NATIVE in got[-1], (
            f"{entry}: {got} on {kib} KiB, {expected[entry]} on the main thread")
        assert got[0] == "error" or got[1] == "RecursionError", got


def test_conversions_stopped_by_the_guard_fail_as_their_depth_limits_do():
    child = run_child("guarded", GUARD_KIB)
    assert child.returncode == 0, child.stderr[-2000:]
    got = dict(child.outcomes)
    # The reader's message ends with the place where it stopped.
    fix_edits = got.pop("fix_edits_json")
    assert fix_edits[:2] == ["raised", "ValueError"]
    assert fix_edits[2].startswith("fix_edits_json is not valid JSON: nesting too deep (native "
                                   "stack nearly exhausted) at line 1 column "), fix_edits
    assert got == GUARDED_OUTCOMES


# The deepest frontmatter reads on these stacks: where its values nest past
# what a variable may hold, the error is that of the main thread too.
DEEPEST_FRONTMATTER = ["block frontmatter mappings", "flow frontmatter collections",
                       "frontmatter through aliases", "@extends with block frontmatter",
                       "@extends with flow frontmatter", "@extends with frontmatter through aliases"]


@pytest.mark.skipif(SANITIZED, reason="sanitized frames are several times larger")
@pytest.mark.parametrize("kib", [128, 256], ids=lambda kib: f"{kib}KiB")
@pytest.mark.parametrize("name", DEEPEST_FRONTMATTER)
def test_deepest_frontmatter_reads_from_a_128_kib_stack(children, name, kib):
    child = children[(name, kib)]
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.outcomes == reference(name)


@pytest.mark.skipif(SANITIZED, reason="sanitized frames are several times larger")
@pytest.mark.parametrize("name", ["nested @if", "nested @for", "vars"])
def test_deepest_nesting_fits_a_128_kib_stack(children, name):
    child = children[(name, 128)]
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.outcomes == reference(name)
    assert all(got[0] == "ok" for got in child.outcomes.values()), child.outcomes
