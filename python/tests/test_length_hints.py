"""A length that Python reports is a hint only.

Before the binding takes the items of a sequence or a mapping it may set
storage aside for them on the word of a length: the object's own `len()`,
or the length hint of the iterator that a mapping's `items()` gives. That
length may be overstated (up to `sys.maxsize`), understated (0 for many
items) or missing (a `__len__` or `__length_hint__` that raises, or that
returns a negative number). Every entry point that takes a sequence or a
mapping must give for such an object exactly what it gives for the same
items stated truly.
"""

import collections.abc
import os
import subprocess
import sys
import textwrap

import pytest

from zuvlang import (
    CheckResult, CompileResult, LintDiagnostic, LintFileReport, LintResult, ZuvError, check,
    check_virtual, compile, compile_virtual, lint, lint_virtual,
)

SANITIZED = bool(os.environ.get("ZUV_SANITIZED"))


class Refused(Exception):
    pass


# What each odd object says its length is: a number, or what its length
# method raises. None says the truth.
STATED = {
    "true": None,
    "sys.maxsize": sys.maxsize,
    "2**40": 2**40,
    "one more": "one more",
    "zero": 0,
    "one": 1,
    "negative": -1,
    "raising": Refused("no length"),
    "raising MemoryError": MemoryError("no length"),
}
ODD = [name for name in STATED if STATED[name] is not None]


def length(stated, items):
    if stated is None:
        return len(items)
    if stated == "one more":
        return len(items) + 1
    if isinstance(stated, BaseException):
        raise stated
    return stated


class Sequence(collections.abc.Sequence):
    """`items`, saying that it holds `stated` of them; iterating it never asks."""

    def __init__(self, items, stated):
        self.items, self.stated = list(items), stated

    def __getitem__(self, index):
        return self.items[index]

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return length(self.stated, self.items)


class Iterator:
    def __init__(self, items, stated):
        self.items, self.stated, self.inner = items, stated, iter(items)

    def __iter__(self):
        return self

    def __next__(self):
        return next(self.inner)

    def __length_hint__(self):
        return length(self.stated, self.items)


class Items:
    """What `items()` gives: pairs whose iterator states a length of its own."""

    def __init__(self, pairs, stated):
        self.pairs, self.stated = list(pairs), stated

    def __iter__(self):
        return Iterator(self.pairs, self.stated)

    def __len__(self):
        return length(self.stated, self.pairs)


class Mapping(collections.abc.Mapping):
    def __init__(self, members, stated):
        self.members, self.stated = dict(members), stated

    def __getitem__(self, key):
        return self.members[key]

    def __iter__(self):
        return iter(self.members)

    def __len__(self):
        return length(self.stated, self.members)

    def items(self):
        return Items(self.members.items(), self.stated)


class Dict(dict):
    def __init__(self, members, stated):
        super().__init__(members)
        self.stated = stated

    def __len__(self):
        return length(self.stated, list(super().keys()))

    def items(self):
        return Items(super().items(), self.stated)


def outcome(call):
    try:
        result = call()
    except ZuvError as error:
        return "ZuvError", error.code, error.message
    except BaseException as error:  # an internal fault is a BaseException
        return type(error).__name__, str(error)
    return "ok", result.to_json() if hasattr(result, "to_json") else repr(result)


def nested(levels):
    value = 1
    for _ in range(levels):
        value = [value]
    return value


DIAGNOSTIC = LintDiagnostic("empty-block", "warn", "m")
MANY = [f"w{i}" for i in range(3000)]

# Each entry point that takes a sequence, with the items it is given.
SEQUENCE_ENTRIES = {
    "CheckResult": (["a", "b"], CheckResult),
    "CheckResult, many items": (MANY, CheckResult),
    "CheckResult, an item not a str": (["a", 1], CheckResult),
    "LintFileReport": ([DIAGNOSTIC, DIAGNOSTIC], lambda s: LintFileReport("f", s)),
    "vars member": ([1, "x"], lambda s: compile("{{ v }}", vars={"v": s})),
    "vars member, many items": (MANY, lambda s: check("{{ v }}", vars={"v": s})),
    "vars member, an item that cannot convert": ([1, b"x"], lambda s: compile("x", vars={"v": s})),
    "CompileResult": (["w"], lambda s: CompileResult({"kind": "markdown", "warnings": s})),
    "LintResult": ([{"file": "f", "diagnostics": []}], lambda s: LintResult({"files": s})),
}


@pytest.mark.parametrize("stated", ODD)
@pytest.mark.parametrize("entry", list(SEQUENCE_ENTRIES))
def test_sequences_convert_whatever_length_they_state(entry, stated):
    items, call = SEQUENCE_ENTRIES[entry]
    expected = outcome(lambda: call(Sequence(items, None)))
    assert outcome(lambda: call(Sequence(items, STATED[stated]))) == expected
    assert outcome(lambda: call(list(items))) == expected


VARS = {"name": "Ada", "xs": [1, 2]}
MODULES = {"main.zuv": "@import './b.zuv' as b\n{{ b.prompt }}\n", "b.zuv": "hi\n"}
CANONICAL = {"kind": "markdown", "output": "x\n", "warnings": [], "dependencies": []}
SOURCE = "{{ name }} {{ length(xs) }}\n"

# Each entry point that takes a mapping, with the members it is given.
MAPPING_ENTRIES = {
    "compile vars": (VARS, lambda m: compile(SOURCE, vars=m)),
    "check vars": (VARS, lambda m: check(SOURCE, vars=m)),
    "lint vars": (VARS, lambda m: lint(SOURCE, vars=m)),
    "vars member": ({"a": 1, "b": "x"}, lambda m: compile("{{ v.a }}{{ v.b }}", vars={"v": m})),
    "vars, many members": ({f"k{i}": i for i in range(3000)}, lambda m: compile("{{ k7 }}", vars=m)),
    "vars, a member that cannot convert": ({"a": 1, "b": object()},
                                           lambda m: compile("x", vars=m)),
    "vars, a member nested too deeply": ({"a": nested(65), "b": 1},
                                         lambda m: compile("x", vars={"v": m})),
    "lint rules": ({"empty-block": "warn", "nope": "off"}, lambda m: lint("x", rules=m)),
    "lint rules, a bad severity": ({"empty-block": "loud"}, lambda m: lint("x", rules=m)),
    "compile_virtual modules": (MODULES, lambda m: compile_virtual(m, "main.zuv")),
    "check_virtual modules": (MODULES, lambda m: check_virtual(m, "main.zuv")),
    "lint_virtual modules": (MODULES, lambda m: lint_virtual(m, "main.zuv")),
    "modules, a text not a str": ({"main.zuv": 1}, lambda m: compile_virtual(m, "main.zuv")),
    "CompileResult": (CANONICAL, CompileResult),
    "CompileResult member": ({"role": "user", "content": "c"},
                             lambda m: CompileResult({"kind": "messages", "messages": [m]})),
    "LintResult": ({"files": [], "truncated": True}, LintResult),
    "LintResult member": ({"file": "f", "diagnostics": []}, lambda m: LintResult({"files": [m]})),
}


@pytest.mark.parametrize("kind", [Mapping, Dict], ids=["Mapping", "dict subclass"])
@pytest.mark.parametrize("stated", ODD)
@pytest.mark.parametrize("entry", list(MAPPING_ENTRIES))
def test_mappings_convert_whatever_length_their_items_state(entry, stated, kind):
    members, call = MAPPING_ENTRIES[entry]
    expected = outcome(lambda: call(kind(members, None)))
    assert outcome(lambda: call(kind(members, STATED[stated]))) == expected
    assert outcome(lambda: call(dict(members))) == expected


# Storage beyond what the hint set aside still grows as the items come, so
# items that truly exhaust memory still end in `MemoryError`.
NO_END = textwrap.dedent("""
    import collections.abc, itertools, resource, sys
    import zuvlang

    class Endless(collections.abc.Sequence):
        def __getitem__(self, index):
            return "x"
        def __iter__(self):
            return itertools.repeat("x")
        def __len__(self):
            return 2

    class EndlessMapping(collections.abc.Mapping):
        def __getitem__(self, key):
            return 1
        def __iter__(self):
            return iter(())
        def __len__(self):
            return 0
        def items(self):
            return itertools.repeat(("k", 1))

    def nested(levels, leaf):
        for _ in range(levels):
            leaf = [leaf]
        return leaf

    def down(levels):
        return levels and down(levels - 1)

    calls = {
        "CheckResult": lambda: zuvlang.CheckResult(Endless()),
        "vars": lambda: zuvlang.compile("x", vars={"v": Endless()}),
        "vars mapping": lambda: zuvlang.compile("x", vars=EndlessMapping()),
        "vars nested": lambda: zuvlang.compile("x", vars={"v": nested(60, Endless())}),
    }
    call = calls[sys.argv[1]]
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + 512 * 1024 * 1024, hard))
    # Room enough for ordinary work under the limit.
    zuvlang.CheckResult(["w"] * 100_000)
    zuvlang.compile("{{ v }}", vars={"v": list(range(100_000))})
    try:
        call()
    except MemoryError:
        print("MemoryError")
    except BaseException as error:
        print(type(error).__name__, error)
    # The containers the conversion had entered gave back their share of
    # the interpreter's recursion count.
    down(sys.getrecursionlimit() - 40)
    print("recursion as before")
""")


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' heap does not work under a memory limit")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs /proc and RLIMIT_AS")
@pytest.mark.parametrize("entry", ["CheckResult", "vars", "vars mapping", "vars nested"])
def test_items_that_exhaust_memory_still_raise_memory_error(entry):
    done = subprocess.run([sys.executable, "-c", NO_END, entry], capture_output=True, text=True,
                          timeout=120, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.stdout.split() == ["MemoryError", "recursion", "as", "before"], (
        done.stdout, done.stderr[-2000:])
