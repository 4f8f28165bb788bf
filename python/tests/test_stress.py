"""Limits, budgets and concurrency, seen from Python.

Every limit of the system is exercised on both sides: the largest input it
accepts must pass, and the smallest input over it must be refused with the
exact code and message, in time and memory of the limit's own scale (a loop
that would render gigabytes must stop at the output limit, an alias bomb at
the node budget). Each case runs in a child interpreter, so that a hang is
caught by a timeout and the memory it measures is its own.

Then several threads compile, check and lint at once, for a fixed number of
rounds, and must all get the results a single thread gets.
"""

import dataclasses
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Callable

import pytest

import zuvlang
from zuvlang import (
    ZuvError, check, check_virtual, compile, compile_file, compile_virtual, lint, lint_virtual,
    scan_imports,
)

SANITIZED = bool(os.environ.get("ZUV_SANITIZED"))
# Sanitized code runs several times slower and keeps freed memory in quarantine,
# so its time limits are wider and its memory ceilings are not checked.
TIME_FACTOR = 8 if SANITIZED else 1
MiB = 1 << 20

MAX_SOURCE = 10_485_760
MAX_OUTPUT = 52_428_800
MAX_FRONTMATTER = 1_048_576


# ---- Building blocks of the cases --------------------------------------------

def nest_list(depth, leaf=1):
    value = leaf
    for _ in range(depth):
        value = [value]
    return value


def nest_dict(depth, leaf="leaf"):
    value = leaf
    for _ in range(depth):
        value = {"a": value}
    return value


def doubling(levels, leaf="ab"):
    """`levels` + 1 lists that stand for 2^levels leaves: each holds the one below twice."""
    node = [leaf]
    for _ in range(levels):
        node = [node, node]
    return node


def yaml_flow_mappings(levels):
    """`a: {a: {... {}}}` with `levels` mappings below the top one."""
    return "a: " + "{a: " * (levels - 1) + "{}" + "}" * (levels - 1) + "\n"


def summary(result):
    """What a case reports back about a successful call."""
    if isinstance(result, zuvlang.CompileResult):
        source_map = result.source_map
        return {"kind": result.kind, "output_bytes": len((result.output or "").encode()),
                "messages": len(result.messages or []), "warnings": result.warnings,
                "source_map": source_map is not None,
                "sources_content": bool(source_map and "sourcesContent" in source_map)}
    if isinstance(result, zuvlang.CheckResult):
        return {"warnings": result.warnings}
    if isinstance(result, zuvlang.LintResult):
        return {"truncated": result.truncated,
                "diagnostics": sum(len(f.diagnostics) for f in result.files)}
    return {"value": result}


def project_dir(tmp):
    root = pathlib.Path(tmp)
    (root / ".zuvroot").write_text("")
    return root


def run_source_size(function, n):
    # Two-byte characters: the size counts UTF-8 bytes, not characters.
    source = "é" * (MAX_SOURCE // 2) + "a" * (n - MAX_SOURCE)
    return summary(function(source))


def run_modules_count(n):
    modules = {f"m{i}.zuv": "x" for i in range(n - 1)}
    modules["main.zuv"] = "main"
    return summary(compile_virtual(modules, "main.zuv"))


def run_module_size(n):
    return summary(compile_virtual({"main.zuv": "x" * n}, "main.zuv"))


def run_modules_total(n):
    modules = {"a.zuv": "a" * 6_000_000, "main.zuv": "m" * (n - 6_000_000)}
    return summary(compile_virtual(modules, "main.zuv"))


def run_vars_depth(n):
    return summary(compile("{{length(v)}}", vars={"v": nest_list(n)}))


def run_block_nesting(n):
    return summary(compile("@if x:\n" * n + "deep\n" + "@end\n" * n, vars={"x": True}))


def elseif_source(n):
    return "@if x:\na\n" + "@elseif y:\nb\n" * n + "@end\n"


def run_elseifs(n):
    return summary(compile(elseif_source(n), vars={"x": False, "y": True}))


def operand_source(n):
    return "@if " + " && ".join(["x"] * n) + ":\nall\n@end\n"


def run_operands(n):
    return summary(compile(operand_source(n), vars={"x": True}))


def dot_path_source(n):
    return "{{" + ".".join(["a"] * n) + "}}"


def run_dot_path(n):
    return summary(compile(dot_path_source(n), vars={"a": nest_dict(n - 1)}))


def run_call_nesting(n):
    # The outermost call plus `n` calls nested in its argument list.
    calls = n + 1
    return summary(compile("{{" + "upper(" * calls + "s" + ")" * calls + "}}", vars={"s": "a"}))


def call_chain_source(n):
    defines = "".join(f"@define f{i}():\n{{{{f{i + 1}()}}}}\n@end\n" for i in range(1, n))
    return defines + f"@define f{n}():\nbottom\n@end\n{{{{f1()}}}}\n"


def run_call_depth(n):
    return summary(compile(call_chain_source(n)))


def run_output(n):
    # 100 iterations of 524,288 bytes make the limit; the extra bytes follow the loop.
    source = "@for i in items:\n{{s}}\n@end\n" + "y" * (n - MAX_OUTPUT)
    return summary(compile(source, vars={"s": "x" * 524_287, "items": list(range(100))}))


def run_runaway_loop(n):
    # 100,000 iterations of half a MiB would be 50 GiB: the loop must stop at the limit.
    source = "@for i in items:\n{{s}}\n@end\n"
    return summary(compile(source, vars={"s": "x" * 524_287, "items": list(range(n))}))


def run_replace(n):
    s = "x" * 100 + "z" * (n - MAX_OUTPUT)
    return summary(compile("{{replace(s, 'x', t)}}", vars={"s": s, "t": "y" * 524_288}))


def run_join(n):
    parts = [""] * 100 + ["y" * (n - MAX_OUTPUT)]
    return summary(compile("{{join(parts, sep)}}", vars={"parts": parts, "sep": "z" * 524_288}))


def run_split(n):
    return summary(compile("{{length(split(s, ','))}}", vars={"s": "," * (n - 1)}))


def run_loop_array(n):
    return summary(compile("@for i in items:\n@end\n", vars={"items": list(range(n))}))


def run_loop_object(n):
    return summary(compile("@for k, v in obj:\n@end\n", vars={"obj": {f"k{i}": i for i in range(n)}}))


def run_loop_budget(n):
    source = "@for i in a:\n@for j in b:\n@end\n@end\n@for k in c:\n@end\n"
    extra = n - 1_000_000
    return summary(compile(source, vars={"a": list(range(1000)), "b": list(range(999)),
                                         "c": list(range(extra))}))


def run_message_count(n):
    source = "@for i in items:\n@message user:\nm\n@end\n@end\n"
    return summary(compile(source, vars={"items": list(range(n))}))


def run_message_bytes(n):
    # Roles count as content (a role can be as large as any text): 100 messages
    # with the role "user" and 524,284 content bytes each make the limit, and
    # the last one carries the bytes over it.
    source = ("@for i in items:\n@message user:\n{{s}}\n@end\n@end\n"
              "@message user:\n{{t}}\n@end\n")
    return summary(compile(source, vars={"s": "x" * 524_284, "t": "x" * (524_284 + n - MAX_OUTPUT),
                                         "items": list(range(99))}))


def run_import_depth(n):
    # `n` keys on the resolving stack: the entry and n - 1 nested modules.
    modules = {f"m{i}.zuv": f'@import "./m{i + 1}.zuv"\nlevel {i}\n' for i in range(n - 1)}
    modules[f"m{n - 1}.zuv"] = "leaf\n"
    return summary(compile_virtual(modules, "m0.zuv"))


def run_module_cache(n):
    with tempfile.TemporaryDirectory() as tmp:
        root = project_dir(tmp)
        for i in range(n):
            (root / f"m{i}.zuv").write_text("")
        source = "".join(f'@import "./m{i}.zuv"\n' for i in range(n)) + "done\n"
        return summary(compile(source, base_path=root))


def key_segments_source(n):
    return '@import "./' + "d/" * (n - 1) + 'm.zuv"\nmain\n'


def run_key_segments(n):
    modules = {"main.zuv": key_segments_source(n), "d/" * (n - 1) + "m.zuv": "deep\n"}
    return summary(compile_virtual(modules, "main.zuv"))


def root_search_import(n):
    return '@import "' + "../" * (n - 1) + 'x.zuv"\n'


def run_root_search(n):
    """The project root marker lies `n` directories up the search (the base
    directory being the first); found, it lets the import climb to it."""
    with tempfile.TemporaryDirectory() as tmp:
        root = project_dir(tmp)
        (root / "x.zuv").write_text("x\n")
        base = root.joinpath(*["d"] * (n - 1))
        base.mkdir(parents=True)
        return summary(compile(root_search_import(n), base_path=base))


def run_file_size(n):
    with tempfile.TemporaryDirectory() as tmp:
        path = project_dir(tmp) / "big.zuv"
        path.write_bytes(b"x" * n)
        return summary(compile_file(path))


def run_frontmatter_size(n):
    # The frontmatter text is everything between the fences, its last line feed included.
    source = "---\na: " + "x" * (n - 4) + "\n---\nbody\n"
    return summary(compile(source))


def run_flow_nesting(n):
    # Brackets count wherever they stand, a comment included.
    return summary(compile("---\n# " + "[" * n + "\n---\nbody\n"))


def run_node_count(n):
    # A mapping, its key, a sequence and n - 3 scalars.
    return summary(compile("---\na: [" + ",".join(["1"] * (n - 3)) + "]\n---\n{{length(a)}}\n"))


def run_frontmatter_imports(n):
    source = "---\nimports:\n" + "  - path: ./a.zuv\n" * n + "---\n{{prompt}}\n"
    return summary(compile_virtual({"main.zuv": source, "a.zuv": "a body\n"}, "main.zuv"))


def run_merge_depth(n):
    head = "---\n" + yaml_flow_mappings(n) + "---\n"
    modules = {"base.zuv": head + "@block b:\nbase\n@end\n",
               "main.zuv": head + '@extends "./base.zuv"\n@block b:\nchild\n@end\n'}
    return summary(compile_virtual(modules, "main.zuv"))


def run_blocks(n):
    return summary(compile("".join(f"@block b{i}:\nx\n@end\n" for i in range(n))))


def run_yaml_collections(n):
    # A sequence at the top is no mapping: it is parsed and then dropped.
    return summary(compile("---\n" + "[" * n + "]" * n + "\n---\nbody\n"))


def run_yaml_value_depth(n):
    return summary(compile("---\na: " + "[" * n + "1" + "]" * n + "\n---\nbody\n"))


def run_segments(n):
    # 1000 x 500 iterations of an interpolation and a line break: 1,000,000 segments.
    source = "@for i in a:\n@for j in b:\n{{j}}\n@end\n@end\n" + "x" * (n - 1_000_000)
    return summary(compile(source, vars={"a": list(range(1000)), "b": list(range(500))},
                           source_map=True))


def run_sources_content(n):
    """Registered source texts adding up to `n` bytes: the entry and six modules
    whose function is called (which registers the module's whole text)."""
    with tempfile.TemporaryDirectory() as tmp:
        root = project_dir(tmp)
        entry = "".join(f'@import "./m{i}.zuv" as m{i}\n{{{{m{i}.g()}}}}\n' for i in range(6))
        remaining = n - len(entry.encode())
        for i in range(6):
            head = "@define g():\nx\n@end\n@export g\n@define pad():\n"
            tail = "\n@end\n"
            size = min(MAX_SOURCE, remaining - (5 - i) * 100)
            remaining -= size
            (root / f"m{i}.zuv").write_text(head + "p" * (size - len(head) - len(tail)) + tail)
        assert remaining == 0
        return summary(compile(entry, base_path=root, source_map=True, sources_content=True))


def run_lint_cap(n):
    return summary(lint("\\{ " * n))


def run_include_warnings(n):
    modules = {"main.zuv": '@import "./a.zuv" as a\n' + "@include a\n" * n,
               "a.zuv": "@define f():\nx\n@end\n"}
    return summary(compile_virtual(modules, "main.zuv"))


# ---- The limit table -------------------------------------------------------------

@dataclasses.dataclass
class Limit:
    name: str
    run: Callable[[int], Any]
    at: int                     # the largest accepted size; at + 1 is refused
    code: str | None            # None: a cap that trims instead of failing
    message: Any                # the exact message over the limit, or a function of the size
    span: Any = None            # None, or (offset, length) of the error's span
    scale: int = MiB            # the memory the limit itself allows
    over: Any = None            # for a cap: the summary expected over the limit
    under: Any = None           # optional: the summary expected at the limit
    prefix: bool = False        # the message comes from a library: only its start is ours

    def expected_message(self):
        return self.message(self.at + 1) if callable(self.message) else self.message


RL = "zuv::resource_limit"
LIMITS = [
    # Checked by the binding before any core work.
    Limit("source size (compile)", lambda n: run_source_size(compile, n), MAX_SOURCE, RL,
          "source exceeds maximum size of 10485760 bytes (10485761 bytes provided)", scale=40 * MiB),
    Limit("source size (check)", lambda n: run_source_size(check, n), MAX_SOURCE, RL,
          "source exceeds maximum size of 10485760 bytes (10485761 bytes provided)", scale=40 * MiB),
    Limit("source size (lint)", lambda n: run_source_size(lint, n), MAX_SOURCE, RL,
          "source exceeds maximum size of 10485760 bytes (10485761 bytes provided)", scale=40 * MiB),
    Limit("source size (scan_imports)", lambda n: run_source_size(scan_imports, n), MAX_SOURCE, RL,
          "source exceeds maximum size of 10485760 bytes (10485761 bytes provided)", scale=40 * MiB),
    Limit("virtual module count", run_modules_count, 256, RL,
          "modules exceeds maximum module count of 256 (257 provided)"),
    Limit("virtual module size", run_module_size, MAX_SOURCE, RL,
          'modules["main.zuv"] exceeds maximum size of 10485760 bytes (10485761 bytes provided)',
          scale=40 * MiB),
    Limit("virtual modules in total", run_modules_total, MAX_SOURCE, RL,
          "modules aggregate size exceeds maximum of 10485760 bytes", scale=40 * MiB),
    Limit("vars value nesting", run_vars_depth, 64, "zuv::json",
          "JSON parse error: value nesting exceeds maximum depth of 64"),
    # Syntax.
    Limit("directive nesting", run_block_nesting, 64, "zuv::syntax",
          "syntax error: nesting depth exceeds maximum of 64"),
    Limit("elseif branches", run_elseifs, 256, "zuv::syntax",
          "syntax error: @if block has more than 256 @elseif branches",
          span=(len("@if x:\na\n" + "@elseif y:\nb\n" * 256), len("@elseif y:"))),
    Limit("condition operands", run_operands, 16, "zuv::syntax",
          "syntax error: logical expression has 17 operands, exceeding maximum of 16",
          span=(0, len(operand_source(17).split("\n")[0]))),
    Limit("dot path segments", run_dot_path, 32, "zuv::syntax",
          f"syntax error: invalid dot-path in interpolation: '{dot_path_source(33)[2:-2]}' — "
          "dot path exceeds maximum segment count of 32",
          span=(0, len(dot_path_source(33)) - 4)),
    Limit("call nesting in arguments", run_call_nesting, 64, "zuv::syntax",
          "syntax error: nested function call depth exceeds maximum of 64"),
    # Evaluation.
    Limit("user function call depth", run_call_depth, 128, "zuv::recursion",
          "recursion detected in function 'f129 (call depth exceeds 128)'"),
    Limit("output size", run_output, MAX_OUTPUT, RL,
          "resource limit exceeded: output exceeds maximum size of 52428800 bytes", scale=MAX_OUTPUT,
          under={"output_bytes": MAX_OUTPUT}),
    Limit("replace() output", run_replace, MAX_OUTPUT, "zuv::builtin",
          "replace() output exceeds maximum size of 52428800 bytes", scale=MAX_OUTPUT),
    Limit("join() output", run_join, MAX_OUTPUT, "zuv::builtin",
          "join() output exceeds maximum size of 52428800 bytes", scale=MAX_OUTPUT),
    Limit("split() pieces", run_split, 100_000, RL,
          "resource limit exceeded: split() result exceeds maximum of 100000 elements", scale=64 * MiB),
    Limit("loop over an array", run_loop_array, 100_000, RL,
          "resource limit exceeded: array has 100001 elements, exceeding maximum loop iteration "
          "limit of 100000", scale=64 * MiB),
    Limit("loop over an object", run_loop_object, 100_000, RL,
          "resource limit exceeded: object has 100001 entries, exceeding maximum loop iteration "
          "limit of 100000", scale=64 * MiB),
    Limit("loop iterations of one evaluation", run_loop_budget, 1_000_000, RL,
          "resource limit exceeded: total loop iterations exceeded maximum of 1000000 across all "
          "loops in this compilation", scale=64 * MiB),
    Limit("message count", run_message_count, 10_000, RL,
          "resource limit exceeded: message count exceeded maximum of 10000", scale=64 * MiB),
    Limit("message content", run_message_bytes, MAX_OUTPUT, RL,
          "resource limit exceeded: total message content exceeds maximum cumulative size of "
          "52428800 bytes", scale=MAX_OUTPUT),
    # Modules.
    Limit("import depth", run_import_depth, 64, "zuv::import",
          "import error: import depth exceeds maximum of 64 (possible deep chain)"),
    Limit("modules per call", run_module_cache, 256, RL,
          "resource limit exceeded: module count exceeds maximum of 256 (256 modules resolved)",
          scale=64 * MiB),
    Limit("virtual key segments", run_key_segments, 256, RL,
          lambda n: 'resource limit exceeded: import path exceeds maximum segment count (256): "./'
                    + "d/" * (n - 1) + 'm.zuv"'),
    Limit("project root search", run_root_search, 256, "zuv::import",
          lambda n: 'import error: import path escapes project directory: "'
                    + root_search_import(n)[9:-2] + '"'),
    Limit("module file size", run_file_size, MAX_SOURCE, RL,
          "resource limit exceeded: file too large (10485761 bytes, max 10485760 bytes): big.zuv",
          scale=40 * MiB),
    Limit("@block declarations", run_blocks, 256, RL,
          "resource limit exceeded: module has more than 256 @block declarations"),
    # Frontmatter.
    Limit("frontmatter size", run_frontmatter_size, MAX_FRONTMATTER, RL,
          "resource limit exceeded: frontmatter too large (1048577 bytes, max 1048576 bytes)",
          scale=16 * MiB),
    Limit("frontmatter flow nesting", run_flow_nesting, 1024, RL,
          "resource limit exceeded: frontmatter YAML flow nesting exceeds maximum depth of 1024"),
    Limit("frontmatter YAML nodes", run_node_count, 200_000, RL,
          "resource limit exceeded: frontmatter YAML node count exceeds maximum of 200000 "
          "(anchors expanded by aliases count once per expansion)", scale=64 * MiB),
    Limit("frontmatter imports entries", run_frontmatter_imports, 256, RL,
          "resource limit exceeded: imports exceeds maximum of 256 entries (in frontmatter)"),
    Limit("frontmatter merge depth", run_merge_depth, 64, RL,
          "resource limit exceeded: frontmatter merge depth exceeds maximum of 64"),
    Limit("frontmatter collections nested", run_yaml_collections, 128, "zuv::yaml",
          "YAML parse error: recursion limit exceeded", prefix=True),
    Limit("frontmatter value nesting", run_yaml_value_depth, 64, "zuv::yaml",
          "YAML parse error: value nesting exceeds maximum depth of 64"),
    # Caps that trim instead of failing.
    Limit("source-map segments", run_segments, 1_000_000, None, None, scale=64 * MiB,
          under={"source_map": True, "warnings": []},
          over={"source_map": False, "warnings": [
              "source map segment cap (1000000 segments) exceeded; no source map will be generated"]}),
    Limit("embedded source texts", run_sources_content, MAX_OUTPUT, None, None, scale=MAX_OUTPUT,
          under={"source_map": True, "sources_content": True, "warnings": []},
          over={"source_map": True, "sources_content": False, "warnings": [
              "sourcesContent total size (52428801 bytes) exceeds the 52428800 byte ceiling; "
              "sourcesContent will be omitted from the source map"]}),
    Limit("lint diagnostics", run_lint_cap, 1000, None, None,
          under={"truncated": False, "diagnostics": 1000},
          over={"truncated": True, "diagnostics": 1000}),
    Limit("@include warnings", run_include_warnings, 1000, None, None,
          under={"warnings": 1000}, over={"warnings": 1000}),
]
LIMITS_BY_NAME = {limit.name: limit for limit in LIMITS}


# ---- Running a case in a child interpreter ---------------------------------------

def _resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _peak_bytes():
    # The high-water mark of this process image; getrusage() would also
    # count the parent's, which it keeps across the exec of the child.
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM in /proc/self/status")


def _child_main(table, name, size):
    """The child's side: runs one case and prints what happened as JSON."""
    case = (LIMITS_BY_NAME if table == "limit" else HEAVY_BY_NAME)[name]
    before = _resident_bytes()
    started = time.monotonic()
    try:
        report = {"ok": True, "summary": case.run(size) if table == "limit" else case.run()}
    except ZuvError as error:
        span = None if error.span is None else [error.span.offset, error.span.length]
        report = {"ok": False, "code": error.code, "message": error.message, "span": span}
    report["seconds"] = time.monotonic() - started
    report["memory"] = _peak_bytes() - before
    print(json.dumps(report))


def run_in_child(table, name, size, timeout):
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import test_stress; "
            "test_stress._child_main(sys.argv[2], sys.argv[3], int(sys.argv[4]))")
    try:
        done = subprocess.run([sys.executable, "-c", code, str(pathlib.Path(__file__).parent),
                               table, name, str(size)], capture_output=True, text=True,
                              timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{name} at {size}: no answer within {timeout} s")
    assert done.returncode == 0, f"{name} at {size}: child failed\n{done.stderr[-4000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def expect_summary(expected, summary_, what):
    for key, value in expected.items():
        got = summary_[key]
        if key == "warnings" and isinstance(value, int):
            got = len(got)
        assert got == value, f"{what}: {key} is {got!r}, expected {value!r}"


@pytest.mark.parametrize("limit", LIMITS, ids=[limit.name for limit in LIMITS])
def test_limit(limit):
    timeout = 60 * TIME_FACTOR
    over = run_in_child("limit", limit.name, limit.at + 1, timeout)
    under = run_in_child("limit", limit.name, limit.at, timeout)
    assert under["ok"], f"{limit.name}: {limit.at} must pass, got {under}"
    if limit.under:
        expect_summary(limit.under, under["summary"], f"{limit.name} at {limit.at}")
    if limit.code is None:
        assert over["ok"], f"{limit.name}: a cap trims, it does not fail: {over}"
        expect_summary(limit.over, over["summary"], f"{limit.name} at {limit.at + 1}")
    else:
        assert not over["ok"], f"{limit.name}: {limit.at + 1} must fail, got {over['summary']}"
        assert over["code"] == limit.code, over
        expected = limit.expected_message()
        if limit.prefix:
            assert over["message"].startswith(expected), over["message"]
        else:
            assert over["message"] == expected
        assert over["span"] == (None if limit.span is None else list(limit.span))
    if not SANITIZED:
        # Generous factors: what must never happen is memory far beyond the
        # limit's own scale (gigabytes for a megabyte-sized rule).
        ceiling = 4 * limit.scale + 64 * MiB
        for side, report in (("over", over), ("at", under)):
            assert report["memory"] <= ceiling, (
                f"{limit.name} {side} the limit grew by {report['memory'] // MiB} MiB")


# ---- Inputs that a careless implementation would turn into a hang or a blow-up --

@dataclasses.dataclass
class Heavy:
    name: str
    run: Callable[[], Any]
    seconds: float
    check_outcome: Callable[[dict], bool]
    memory: int = 400 * MiB


OUTPUT_LIMIT = "resource limit exceeded: output exceeds maximum size of 52428800 bytes"


def failed_with(code, message=None):
    return lambda report: not report["ok"] and report["code"] == code and (
        message is None or report["message"] == message)


def succeeded(report):
    return report["ok"]


HEAVY = [
    # 100,000 iterations of half a MiB: the loop must stop at the output limit.
    Heavy("runaway loop output", lambda: run_runaway_loop(100_000), 10,
          failed_with(RL, "resource limit exceeded: output exceeds maximum size of 52428800 bytes")),
    # An anchor on 1,000 scalars expanded 200 times: a small text over the node budget.
    Heavy("alias expansion", lambda: summary(compile(
        "---\na: &x [" + ",".join(["1"] * 1000) + "]\nb: [" + ", ".join(["*x"] * 200) + "]\n---\nx\n")),
        5, failed_with(RL, "resource limit exceeded: frontmatter YAML node count exceeds maximum of "
                           "200000 (anchors expanded by aliases count once per expansion)")),
    # Nine levels of ten aliases each: refused by the node budget or the alias repetition limit.
    Heavy("nested alias bomb", lambda: summary(compile(
        "---\nl0: &l0 [x, x, x, x, x, x, x, x, x, x]\n" + "".join(
            f"l{i}: &l{i} [" + ", ".join([f"*l{i - 1}"] * 10) + "]\n" for i in range(1, 9))
        + "---\nx\n")), 5,
        lambda report: not report["ok"] and report["code"] in (RL, "zuv::yaml")),
    # Unclosed single braces: each one looks ahead for a closing brace.
    Heavy("lint unclosed braces", lambda: summary(lint("{a" * 300_000)), 10, succeeded),
    Heavy("lint nested single braces", lambda: summary(lint("{ " * 300_000 + "}")), 10, succeeded),
    Heavy("lint unclosed quotes in braces", lambda: summary(lint("{'" * 300_000)), 10, succeeded),
    # Ten thousand messages, each with a role of 6 MiB, would hold 60 GiB.
    Heavy("huge message roles", lambda: summary(compile(
        "@for i in items:\n@message {{role}}:\nm\n@end\n@end\n",
        vars={"role": "r" * (6 * MiB), "items": list(range(10_000))})), 10,
        failed_with(RL, "resource limit exceeded: total message content exceeds maximum cumulative "
                        "size of 52428800 bytes")),
    Heavy("interpolation never closed", lambda: summary(compile("{{ 'a' " + "x\n" * 3_000_000)), 10,
          failed_with("zuv::syntax")),
    # Each @define captures the functions before it; copies must stay cheap.
    Heavy("many functions capturing each other", lambda: summary(compile(
        "".join(f"@define f{i}():\n{{{{f{i - 1}()}}}}\n@end\n" if i else "@define f0():\nx\n@end\n"
                for i in range(100)) + "".join(f"@define g{i}():\ng\n@end\n" for i in range(5000))
        + "{{f99()}}\n")), 15, succeeded),
    Heavy("many frontmatter keys", lambda: summary(lint(
        "---\n" + "".join(f"key{i}: {i}\n" for i in range(60_000)) + "---\nbody\n")), 15, succeeded),
    Heavy("unique and sort of 100,000 texts", lambda: summary(compile(
        "{{length(unique(items))}} {{first(sort(items))}}",
        vars={"items": [f"t{i % 50_000}" for i in range(100_000)]})), 10, succeeded),
    # About 400 bytes of syntax tree per interpolation: 5 MB of them take some 400 MiB.
    Heavy("long single line of interpolations", lambda: summary(compile(
        "{{x}}" * 1_000_000, vars={"x": "y"})), 15, succeeded, memory=600 * MiB),
    Heavy("many elseif branches checked for duplicates", lambda: summary(lint(
        ("@if x == 0:\na\n" + "".join(f"@elseif x == {i}:\nb\n" for i in range(1, 257)) + "@end\n") * 200,
        vars={"x": 1})), 15, succeeded),
    Heavy("deep directive nesting repeated", lambda: summary(lint(
        ("@if x:\n" * 64 + "y\n" + "@end\n" * 64) * 500, vars={"x": True})), 15, succeeded),
    # One text of 1 MiB met 2,000 and 100,000 times in vars is held once.
    Heavy("a long text met 2,000 times in vars", lambda: summary(compile(
        "{{ length(docs) }}", vars={"docs": ["d" * MiB] * 2000})), 5,
        lambda report: report["ok"] and report["summary"]["output_bytes"] == 5, memory=64 * MiB),
    Heavy("a long text met 100,000 times in vars", lambda: summary(compile(
        "{{ length(docs) }}", vars={"docs": ["d" * MiB] * 100_000})), 5,
        lambda report: report["ok"] and report["summary"]["output_bytes"] == 7, memory=64 * MiB),
    # 41 lists that stand for 2^40 leaves convert once each; what is made of
    # the value follows those 41 objects, or stops at the output limit.
    Heavy("a value of 2^40 leaves interpolated", lambda: summary(compile(
        "{{ v }}", vars={"v": doubling(40)})), 5, failed_with(RL, OUTPUT_LIMIT), memory=128 * MiB),
    Heavy("a value of 2^40 leaves interpolated (check)", lambda: summary(check(
        "{{ v }}", vars={"v": doubling(40)})), 5, failed_with(RL, OUTPUT_LIMIT), memory=128 * MiB),
    Heavy("a value of 2^40 leaves made a text", lambda: summary(compile(
        "{{ length(string(v)) }}", vars={"v": doubling(40)})), 5, failed_with(RL, OUTPUT_LIMIT),
        memory=128 * MiB),
    Heavy("a value of 2^40 leaves as a unique key", lambda: summary(compile(
        "{{ length(unique(w)) }}", vars={"w": [doubling(40)]})),
        5, failed_with(RL, OUTPUT_LIMIT), memory=128 * MiB),
    Heavy("a value of 2^40 leaves compared with itself", lambda: {"output": compile(
        "@if v == v:\nyes\n@end\n", vars={"v": doubling(40)}).output}, 5,
        lambda report: report["ok"] and report["summary"]["output"] == "yes\n", memory=64 * MiB),
    Heavy("two values of 2^40 leaves built apart compared (lint)", lambda: summary(lint(
        "@if v == w:\nyes\n@end\n@if v != u:\nno\n@end\n",
        vars={"v": doubling(40), "w": doubling(40), "u": doubling(40, "ac")})), 5, succeeded,
        memory=64 * MiB),
    # Three texts of 1 MiB that differ in their last byte; two of them met 50,000 times each.
    Heavy("long texts met many times sorted, made unique and searched", lambda: {"output": compile(
        "{{ length(sort(docs)) }} {{ length(unique(docs)) }} {{ contains(docs, other) }}",
        vars={"docs": ["d" * MiB + "a", "d" * MiB + "b"] * 50_000,
              "other": "d" * MiB + "c"}).output},
        5, lambda report: report["ok"] and report["summary"]["output"] == "100000 2 false\n",
        memory=64 * MiB),
    Heavy("many includes of one module", lambda: summary(compile_virtual(
        {"main.zuv": '@import "./a.zuv" as a\n' + "@include a\n" * 100_000, "a.zuv": "a" * 600},
        "main.zuv")), 15, failed_with(RL, "resource limit exceeded: output exceeds maximum size of "
                                          "52428800 bytes")),
]
HEAVY_BY_NAME = {heavy.name: heavy for heavy in HEAVY}


@pytest.mark.parametrize("heavy", HEAVY, ids=[heavy.name for heavy in HEAVY])
def test_heavy_input_stays_bounded(heavy):
    limit = heavy.seconds * TIME_FACTOR
    report = run_in_child("heavy", heavy.name, 0, limit + 30)
    assert heavy.check_outcome(report), report
    assert report["seconds"] <= limit, f"{heavy.name} took {report['seconds']:.1f} s"
    if not SANITIZED:
        assert report["memory"] <= heavy.memory, f"{heavy.name} grew by {report['memory'] // MiB} MiB"


# ---- Many threads at once ----------------------------------------------------------

THREAD_MODULES = {
    "main.zuv": (
        "---\ntitle: Threads\nimports:\n  - path: ./lib.zuv\n    as: lib\n---\n"
        "# {{title}}\n@for item in items:\n- {{lib.item(item)}} {{upper(item)}}\n@end\n"
        "@if flag:\n{{lib.shout('yes')}}\n@else:\nno\n@end\n\\{legacy}\n"),
    "lib.zuv": "@define item(x):\n* {{x}} *\n@end\n@define shout(s):\n{{upper(s)}}!\n@end\n"
               "@export item\n@export shout\n",
    "broken.zuv": "@for x in items:\n{{missing}}\n@end\n",
}
THREAD_SOURCE = (
    "@define row(x, y = 'b'):\n{{x}}={{y}}\n@end\n"
    "@message system:\nYou are {{title}}.\n@for k, v in obj:\n{{row(k, v)}}\n@end\n@end\n"
    "@message user:\n{{join(split(text, ' '), '_')}}\n@end\n")
THREAD_VARS = {"items": [f"i{n}" for n in range(200)], "flag": True, "title": "T",
               "obj": {f"k{n}": f"v{n}" for n in range(100)}, "text": "a b c " * 50}


def thread_work():
    """One round of every kind of call; returns comparable results."""
    results = [
        compile_virtual(THREAD_MODULES, "main.zuv", vars=THREAD_VARS, source_map=True).to_json(),
        check_virtual(THREAD_MODULES, "main.zuv", vars=THREAD_VARS).to_json(),
        lint_virtual(THREAD_MODULES, "main.zuv", vars=THREAD_VARS).to_json(),
        compile(THREAD_SOURCE, vars=THREAD_VARS).to_json(),
        check(THREAD_SOURCE, vars=THREAD_VARS).to_json(),
        lint(THREAD_SOURCE, vars=THREAD_VARS, rules={"shadow-variable": "warn"}).to_json(),
        scan_imports(THREAD_MODULES["main.zuv"]),
    ]
    try:
        compile_virtual(THREAD_MODULES, "broken.zuv", vars=THREAD_VARS)
        results.append("no error")
    except ZuvError as error:
        results.append((error.code, error.message, error.help, error.span.offset, error.span.line))
    return results


def test_threads_get_the_results_of_a_single_thread():
    expected = thread_work()
    rounds, workers = (5, 4) if SANITIZED else (25, 8)
    start = threading.Barrier(workers)
    failures = []

    def worker():
        start.wait()
        for round_ in range(rounds):
            try:
                got = thread_work()
            except BaseException as error:  # reported below, with the round
                failures.append((round_, repr(error)))
                return
            if got != expected:
                failures.append((round_, [i for i, (a, b) in enumerate(zip(got, expected)) if a != b]))
                return

    threads = [threading.Thread(target=worker) for _ in range(workers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120 * TIME_FACTOR)
    assert not any(thread.is_alive() for thread in threads), "a worker thread hung"
    assert failures == []


@pytest.mark.serial
def test_threads_run_their_cores_at_the_same_time():
    """The interpreter lock is released during the core run, so a slow compile
    on one thread leaves the others free to run Python."""
    slow_vars = {"a": list(range(1000)), "b": list(range(999))}
    slow = "@for i in a:\n@for j in b:\n@end\n@end\n"
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    started = time.monotonic()
    compile(slow, vars=slow_vars)
    alone = time.monotonic() - started
    thread.start()
    try:
        started = time.monotonic()
        for _ in range(3):
            compile(slow, vars=slow_vars)
        busy = time.monotonic() - started
    finally:
        stop.set()
        thread.join()
    # With the lock held for the whole run the ticker would stall for every compile.
    if alone * 3 > 0.05:
        assert len(ticks) > 10, f"ticker ran {len(ticks)} times in {busy:.3f} s"
