"""Option checks: their order, exact codes and messages, and their limits."""

import collections.abc
import json
import os
import subprocess
import sys
import textwrap
import types

import pytest

from conftest import passes_options, zuv_error
from zuvlang import (
    CompileResult, LintResult, ZuvError, check, check_file, check_virtual, compile, compile_file,
    compile_virtual, lint, lint_file, lint_virtual, scan_imports,
)

LIMIT = 10_485_760


def nested(levels, leaf=1):
    value = leaf
    for _ in range(levels):
        value = [value]
    return value


def assert_option_error(error, code, message):
    assert (error.code, error.message, str(error), error.args) == (code, message, message, (message,))
    assert error.help is None and error.span is None
    assert type(error.code) is str and type(error.message) is str


# ---- source size ----------------------------------------------------------

SOURCE_FUNCTIONS = [compile, check, lint, scan_imports]


@pytest.mark.parametrize("function", SOURCE_FUNCTIONS, ids=lambda f: f.__name__)
def test_source_size_limit_counts_utf8_bytes(function):
    passes_options(function, "é" * (LIMIT // 2))
    error = zuv_error(function, "é" * (LIMIT // 2) + "a")
    assert_option_error(error, "zuv::resource_limit",
                        "source exceeds maximum size of 10485760 bytes (10485761 bytes provided)")


# ---- base_path and the source-map flags -------------------------------------

class FakePath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("function", [compile, check, lint], ids=lambda f: f.__name__)
@pytest.mark.parametrize("base_path", ["", FakePath("")], ids=["str", "path-like"])
def test_empty_base_path_is_refused(function, base_path):
    error = zuv_error(function, "x", base_path=base_path)
    assert_option_error(error, "zuv::invalid_options", "base_path must be a non-empty string")


@pytest.mark.parametrize(("function", "args"), [
    (compile, ("x",)), (compile_file, ("t.zuv",)), (compile_virtual, ({}, "e")),
], ids=["compile", "compile_file", "compile_virtual"])
def test_sources_content_requires_source_map(function, args):
    error = zuv_error(function, *args, sources_content=True)
    assert_option_error(error, "zuv::invalid_options",
                        'option "sources_content" requires "source_map" to be True')
    error = zuv_error(function, *args, source_map=False, sources_content=True)
    assert error.code == "zuv::invalid_options"
    passes_options(function, *args, source_map=True, sources_content=True)
    passes_options(function, *args, source_map=True)


@pytest.mark.parametrize("flags", [
    {"source_map": False}, {"source_map": True}, {"sources_content": False},
    {"sources_content": True}, {"source_map": None, "sources_content": False},
])
def test_check_refuses_source_map_flags(flags):
    error = zuv_error(check, "x", **flags)
    assert_option_error(error, "zuv::invalid_options",
                        "source maps are not available for check(); use compile() instead")


# ---- order of the option steps ------------------------------------------------

ORDER = [
    ("check: size before the source-map refusal", check, ("x" * (LIMIT + 1),), {"source_map": True},
     "zuv::resource_limit"),
    ("check: base_path before the source-map refusal", check, ("x",), {"base_path": "", "source_map": True},
     "zuv::invalid_options", "base_path must be a non-empty string"),
    ("check: source-map refusal before vars", check, ("x",), {"source_map": False, "vars": [1]},
     "zuv::invalid_options", "source maps are not available for check(); use compile() instead"),
    ("compile: size before base_path", compile, ("x" * (LIMIT + 1),), {"base_path": ""},
     "zuv::resource_limit"),
    ("compile: base_path before vars", compile, ("x",), {"base_path": "", "vars": [1]},
     "zuv::invalid_options", "base_path must be a non-empty string"),
    ("compile: vars before the flags", compile, ("x",), {"vars": [1], "sources_content": True},
     "zuv::invalid_options", "options.vars must be a plain object, got array"),
    ("compile_file: vars before the flags", compile_file, ("t.zuv",), {"vars": 1, "sources_content": True},
     "zuv::invalid_options", "options.vars must be a plain object, got number"),
    ("compile_virtual: modules before vars", compile_virtual, (None, "e"), {"vars": [1]},
     "zuv::invalid_options", "modules must be a mapping of str to str, got null"),
    ("check_virtual: modules before vars", check_virtual, ([], "e"), {"vars": [1]},
     "zuv::invalid_options", "modules must be a mapping of str to str, got array"),
    ("lint: vars before rules", lint, ("x",), {"vars": "v", "rules": []},
     "zuv::invalid_options", "options.vars must be a plain object, got string"),
    ("lint_file: vars before rules", lint_file, ("t.zuv",), {"vars": True, "rules": []},
     "zuv::invalid_options", "options.vars must be a plain object, got boolean"),
    ("lint_virtual: modules before vars and rules", lint_virtual, ({"a": 1}, "e"), {"vars": [], "rules": []},
     "zuv::invalid_options", 'modules["a"] must be a string, got number'),
    ("lint_virtual: vars before rules", lint_virtual, ({}, "e"), {"vars": [], "rules": []},
     "zuv::invalid_options", "options.vars must be a plain object, got array"),
]


@pytest.mark.parametrize("case", ORDER, ids=[case[0] for case in ORDER])
def test_option_steps_run_in_order(case):
    _, function, args, kwargs, code, *message = case
    error = zuv_error(function, *args, **kwargs)
    assert error.code == code
    if message:
        assert error.message == message[0]


def test_missing_virtual_entry_is_left_to_the_core():
    passes_options(compile_virtual, {"a.zuv": "x"}, "missing.zuv")


# ---- vars -------------------------------------------------------------------

@pytest.mark.parametrize(("vars", "kind"), [
    ([1], "array"), ((1,), "array"), ({1, 2}, "array"), ("s", "string"), (1, "number"),
    (1.5, "number"), (True, "boolean"),
])
def test_vars_must_be_a_mapping(vars, kind):
    error = zuv_error(compile, "x", vars=vars)
    assert_option_error(error, "zuv::invalid_options", f"options.vars must be a plain object, got {kind}")


@pytest.mark.parametrize("vars", [
    {}, None, {"a": 1, "b": [1.5, "x", None, True], "c": {"d": {"e": []}}},
    {"big": 2**64 - 1, "small": -(2**63)}, {"nan": float("nan")},
], ids=["empty", "None", "nested", "64-bit ints", "nan"])
def test_vars_accepted(vars):
    passes_options(compile, "x", vars=vars)


class ItemsDict(dict):
    def items(self):
        return [("v", "from items()")]


class PlainMapping(collections.abc.Mapping):
    def __init__(self, members):
        self.members = members

    def __getitem__(self, key):
        return self.members[key]

    def __iter__(self):
        return iter(self.members)

    def __len__(self):
        return len(self.members)


class PairSequence(collections.abc.Sequence):
    def __getitem__(self, index):
        if index >= 2:
            raise IndexError(index)
        return index

    def __len__(self):
        return 2


class Text(str):
    pass


class Whole(int):
    pass


class Twin(str):
    """Equal to no other key, so a dict holds two keys of the same text."""

    def __hash__(self):
        return id(self)

    def __eq__(self, other):
        return self is other


# Built-in values take a fast road, other types the abstract-class road; both
# must give the values the JSON model would: integers as doubles, non-finite
# floats as null, any sequence or set as an array, any mapping as an object.
@pytest.mark.parametrize(("vars", "output"), [
    ({"v": [0, -1, 2**53 + 1, 2**64 - 1, -(2**63), True, Whole(7)]},
     "0, -1, 9007199254740992, 18446744073709552000, -9223372036854775808, true, 7\n"),
    ({"v": [1.5, -0.0, float("nan"), float("-inf"), 0.1]}, "1.5, 0, , , 0.1\n"),
    ({"v": [(1, 2), {3}, frozenset([4]), [5], PairSequence()]}, "1, 2, 3, 4, 5, 0, 1\n"),
    ({"v": [PlainMapping({"b": 1, "a": 2}), types.MappingProxyType({"k": Text("t")})]},
     "a: 2, b: 1, k: t\n"),
    ({"v": None, "w": 1}, ""),
    (ItemsDict(v="from the dict"), "from items()\n"),
    ({"v": [ItemsDict(v="from the dict")]}, "v: from items()\n"),
    (PlainMapping({"v": Text("a mapping")}), "a mapping\n"),
    ({Twin("v"): "first", "w": 1, Twin("v"): "last"}, "last\n"),
    ({"v": [{Twin("k"): 1, "a": 0, Twin("k"): 2}]}, "a: 0, k: 2\n"),
    ({"v": [PlainMapping({Twin("k"): 1, Twin("k"): 2})]}, "k: 2\n"),
    ({"v": [{f"k{i:02}": i for i in reversed(range(20))} | {Twin("k07"): -7}]},
     ", ".join(f"k{i:02}: {-7 if i == 7 else i}" for i in range(20)) + "\n"),
    ({"v": [f"text {i} " * (i % 4) for i in range(3000)]},
     ", ".join(f"text {i} " * (i % 4) for i in range(3000)).strip() + "\n"),
], ids=["integers", "floats", "sequences and sets", "mappings", "null", "dict subclass",
        "nested dict subclass", "mapping", "same text twice: the last stays", "nested twice",
        "mapping twice", "many keys", "many texts, short, long and empty"])
def test_vars_values(vars, output):
    assert compile("{{ v }}", vars=vars).output == output


class Broken:
    def __repr__(self):  # the same in every process, for test ids
        return "Broken()"


@pytest.mark.parametrize(("vars", "description"), [
    ({1: "x"}, "mapping keys must be str, got 'int'"),
    ({"a": b"x"}, "unsupported type 'bytes'"),
    ({"a": [Broken()]}, "unsupported type 'Broken'"),
    ({"a": 2**64}, "integer out of the 64-bit range"),
    ({"a": -(2**63) - 1}, "integer out of the 64-bit range"),
    ({"a": "\ud800"}, "UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: surrogates not allowed"),
])
def test_vars_that_cannot_be_converted(vars, description):
    error = zuv_error(compile, "x", vars=vars)
    assert_option_error(error, "zuv::invalid_options", f"invalid vars: {description}")


def test_vars_conversion_fails_before_the_shape_test():
    error = zuv_error(compile, "x", vars=[b"x"])
    assert error.message == "invalid vars: unsupported type 'bytes'"


DEPTH_MESSAGE = "JSON parse error: value nesting exceeds maximum depth of 64"


@pytest.mark.parametrize("function", [compile, check, lint], ids=lambda f: f.__name__)
def test_vars_nesting_limit(function):
    passes_options(function, "x", vars={"v": nested(64)})
    passes_options(function, "x", vars={"v": nested(64, leaf=[])})
    error = zuv_error(function, "x", vars={"v": nested(65)})
    assert_option_error(error, "zuv::json", DEPTH_MESSAGE)
    error = zuv_error(function, "x", vars={"v": nested(65, leaf=[])})
    assert error.code == "zuv::json"


def test_cyclic_vars_mapping_ends_with_the_nesting_error():
    cycle = {}
    cycle["self"] = cycle
    assert_option_error(zuv_error(compile, "x", vars=cycle), "zuv::json", DEPTH_MESSAGE)
    fan = []
    fan.extend([fan, fan, fan])
    assert zuv_error(compile, "x", vars={"v": fan}).code == "zuv::json"


def test_cyclic_or_deep_non_mapping_options_raise_recursion_error():
    cycle = []
    cycle.append(cycle)
    with pytest.raises(RecursionError):
        compile("x", vars=cycle)
    with pytest.raises(RecursionError):
        compile("x", vars=nested(100_000))
    rules = {}
    rules["r"] = rules
    with pytest.raises(RecursionError):
        lint("x", rules=rules)


class Exploding:
    def __iter__(self):
        raise ValueError("boom")

    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise ValueError("boom")


def test_exceptions_raised_while_converting_become_descriptions():
    import collections.abc
    collections.abc.Sequence.register(Exploding)
    error = zuv_error(compile, "x", vars={"a": Exploding()})
    assert error.message == "invalid vars: ValueError: boom"


class Unready:
    """A lazy proxy whose `__class__`, which `isinstance` reads, raises."""

    def __init__(self, error):
        self.error = error

    @property
    def __class__(self):
        raise self.error


VIRTUAL = {"e": "x"}
VARS_ENTRIES = {
    "compile": lambda v: compile("x", vars=v),
    "compile_file": lambda v: compile_file("missing.zuv", vars=v),
    "compile_virtual": lambda v: compile_virtual(VIRTUAL, "e", vars=v),
    "check": lambda v: check("x", vars=v),
    "check_file": lambda v: check_file("missing.zuv", vars=v),
    "check_virtual": lambda v: check_virtual(VIRTUAL, "e", vars=v),
    "lint": lambda v: lint("x", vars=v),
    "lint_file": lambda v: lint_file("missing.zuv", vars=v),
    "lint_virtual": lambda v: lint_virtual(VIRTUAL, "e", vars=v),
}
# Each option or argument converted to JSON, with the start of its message.
CONVERTED = {
    **{f"{name} vars": (call, "invalid vars") for name, call in VARS_ENTRIES.items()},
    "rules": (lambda v: lint("x", rules=v), "invalid rules"),
    "modules": (lambda v: compile_virtual(v, "e"), "invalid modules"),
    "CompileResult": (CompileResult, "invalid CompileResult state"),
    "LintResult": (LintResult, "invalid LintResult state"),
}


@pytest.mark.parametrize("where", ["itself", "as a member"])
@pytest.mark.parametrize("entry", list(CONVERTED))
def test_an_object_whose_kind_cannot_be_asked_is_described_at_the_top_as_below(entry, where):
    call, start = CONVERTED[entry]
    wrap = (lambda o: o) if where == "itself" else (lambda o: {"v": o})
    error = zuv_error(call, wrap(Unready(RuntimeError("not loaded"))))
    assert_option_error(error, "zuv::invalid_options", f"{start}: RuntimeError: not loaded")
    for interrupt in (KeyboardInterrupt("ki"), SystemExit(3), MemoryError("m")):
        with pytest.raises(type(interrupt)):
            call(wrap(Unready(interrupt)))


class Real(float):
    pass


class Items(dict):
    pass


class Elements(list):
    pass


class Row(tuple):
    pass


def through_subclasses(value):
    """The same data in subclasses of the built-in types, which the conversion
    takes the abstract-protocol road for rather than the exact-type one."""
    if type(value) is dict:
        return Items({Text(key) if type(key) is str else key: through_subclasses(member)
                      for key, member in value.items()})
    if type(value) is list:
        return Elements(through_subclasses(element) for element in value)
    if type(value) is tuple:
        return Row(through_subclasses(element) for element in value)
    if type(value) is str:
        return Text(value)
    if type(value) is int:
        return Whole(value)
    if type(value) is float:
        return Real(value)
    return value


def converted(vars):
    try:
        return compile("{{ v }}", vars=vars).output
    except ZuvError as error:
        return error.code, error.message


# Exact built-in types take a fast road; it must agree with the general one
# on every edge: values, empty containers, key and value errors, the limits.
@pytest.mark.parametrize("value", [
    "", "text", "é€😀", 0, -1, 2**64 - 1, -(2**63), 2**64, -(2**63) - 1, 1.5, -0.0,
    float("nan"), float("inf"), True, None, [], (), {}, [1, "a", None, 2.5], (1, (2, 3)),
    {"b": 1, "a": [2, {"c": "d"}]}, {"": "empty key", "é": "x"}, {1: "int key"},
    [b"bytes"], (Broken(),), {"k": bytearray(b"x")}, nested(63), nested(64), nested(63, leaf={}),
    nested(64, leaf={}),
], ids=repr)
def test_exact_types_convert_as_their_subclasses_do(value):
    assert converted({"v": value}) == converted({"v": through_subclasses(value)})
    assert converted({"v": value}) == converted(Items(v=through_subclasses(value)))


class Acting(collections.abc.Mapping):
    """A one-entry mapping that runs `action` when its entries are taken."""

    def __init__(self, action):
        self.action = action

    def __getitem__(self, key):
        return "m"

    def __iter__(self):
        self.action()
        return iter(["k"])

    def __len__(self):
        return 1


def test_containers_changed_while_converting():
    # A list is walked as its iterator walks it: what is appended is met,
    # what is removed is not, and the element being converted stays alive.
    grows = []
    grows.extend([Acting(lambda: grows.append("added")), "b"])
    assert converted({"v": grows}) == converted({"v": [{"k": "m"}, "b", "added"]})
    shrinks = []
    shrinks.extend([Acting(shrinks.clear), "gone"])
    assert converted({"v": shrinks}) == converted({"v": [{"k": "m"}]})
    # A dict's entries are taken before any of them converts.
    emptied = {}
    emptied.update(a=Acting(emptied.clear), b="kept")
    assert compile("{{ v.a.k }} {{ v.b }}", vars={"v": emptied}).output == "m kept\n"
    top = {}
    top.update(a=Acting(top.clear), b="kept")
    assert compile("{{ a.k }} {{ b }}", vars=top).output == "m kept\n"


# ---- vars: one object met again ------------------------------------------------

def unshared(value):
    """The same data with every reference a copy of its own."""
    return json.loads(json.dumps(value))


LONG_TEXT = "é" * 200  # long enough to be remembered by the conversion


def shared_structures():
    text_list = [LONG_TEXT, "short"]
    inner = {"k": [1, LONG_TEXT], "n": None}
    both = [inner, [inner, (inner,)]]
    return {
        "a long text twice": [LONG_TEXT, LONG_TEXT, {"k": LONG_TEXT}],
        "a list twice": [text_list, text_list],
        "a dict at different depths": [inner, [[inner]], {"a": inner}],
        "containers sharing containers": [both, both],
    }


@pytest.mark.parametrize("name", list(shared_structures()))
def test_shared_objects_convert_as_copies_do(name):
    value = shared_structures()[name]
    assert converted({"v": value}) == converted({"v": unshared(value)})


# `v` lies at depth 1 and its elements at 2: a scalar 59 levels below an
# element lies at 61, and the deepest allowed is 65. A container met again
# `shift` levels deeper than at first fits up to a shift of 4.
@pytest.mark.parametrize("leaf", [1, []], ids=["scalar leaf", "empty list leaf"])
@pytest.mark.parametrize("shape", [nested, lambda levels, leaf: {"k": nested(levels - 1, leaf)}],
                         ids=["lists", "dict on top"])
@pytest.mark.parametrize("deeper_first", [False, True], ids=["shallow first", "deep first"])
@pytest.mark.parametrize("shift", range(6))
def test_shared_container_is_reused_only_where_its_depth_fits(shift, deeper_first, shape, leaf):
    inner = shape(59, leaf)
    far = nested(shift, leaf=inner)
    value = [far, inner] if deeper_first else [inner, far]
    assert converted({"v": value}) == converted({"v": unshared(value)})


def test_shared_container_beyond_the_limit_gives_the_nesting_error():
    inner = nested(62)
    error = zuv_error(compile, "x", vars={"v": [inner, [[inner]]]})
    assert_option_error(error, "zuv::json", DEPTH_MESSAGE)
    error = zuv_error(compile, "x", vars={"a": inner, "b": {"c": [[inner]]}})
    assert_option_error(error, "zuv::json", DEPTH_MESSAGE)


def test_cycles_through_shared_containers_end_with_the_nesting_error():
    inner = []
    pair = [inner, inner]
    inner.append(pair)
    assert_option_error(zuv_error(compile, "x", vars={"v": pair}), "zuv::json", DEPTH_MESSAGE)
    loop = {}
    loop["a"] = [loop, loop]
    assert_option_error(zuv_error(compile, "x", vars=loop), "zuv::json", DEPTH_MESSAGE)


def test_shared_containers_are_converted_again_once_the_callers_code_has_run():
    # Code that the conversion runs may change a container converted before:
    # each reference then converts as a copy met at that point would.
    changed = ["x"]
    value = [changed, Acting(lambda: changed.append("y")), changed]
    assert converted({"v": value}) == converted({"v": [["x"], {"k": "m"}, ["x", "y"]]})
    # A container whose conversion runs code is converted at every reference.
    runs = []
    running = [Acting(lambda: runs.append(1))]
    assert converted({"v": [running, running, [running]]}) == converted(
        {"v": [[{"k": "m"}], [{"k": "m"}], [[{"k": "m"}]]]})
    assert len(runs) == 3


class Texts(str):
    """A text whose hash runs `action`."""

    action = staticmethod(lambda: None)

    def __hash__(self):
        self.action()
        return str.__hash__(self)


def hooked_deque(action):
    """A deque of a type new to the abstract classes, which consult the hook
    of a subclass of theirs the first time they are asked about it."""
    class Hooked(collections.abc.Mapping):
        @classmethod
        def __subclasshook__(cls, other):
            action()
            return NotImplemented

    class Fresh(collections.deque):
        pass

    Fresh.hooked = Hooked  # lives as long as the deque's type
    return Fresh(["d"])


def odict_with_hashing_key(action):
    key = Texts("k")
    held = collections.OrderedDict([(key, "m")])
    key.action = action
    return held


def own_items(action):
    class Dict(dict):
        pass

    held = Dict(k="m")
    held.items = lambda: (action(), [("k", "m")])[1]
    return held


def subclass(base, **members):
    return type("Sub", (base,), members)


# Objects whose conversion runs code of the caller's, each with the plain
# value it converts to; the code runs `action` as the conversion meets it.
CALLERS_CODE = {
    "dict subclass with its own items": (
        lambda action: subclass(dict, items=lambda self: (action(), [("k", "m")])[1])(), {"k": "m"}),
    "an instance's own items": (own_items, {"k": "m"}),
    "list subclass with its own iterator": (
        lambda action: subclass(list, __iter__=lambda self: (action(), iter(["l"]))[1])(), ["l"]),
    "tuple subclass with a __class__ property": (
        lambda action: subclass(tuple, __class__=property(lambda self: (action(), tuple)[1]))(
            ("t",)), ["t"]),
    "list subclass taking over attribute lookup": (
        lambda action: subclass(list, __getattribute__=lambda self, name: (
            action(), list.__getattribute__(self, name))[1])(["l"]), ["l"]),
    "a hook of the abstract classes": (hooked_deque, ["d"]),
    "OrderedDict with a key that hashes in Python": (odict_with_hashing_key, {"k": "m"}),
}


@pytest.mark.parametrize("case", list(CALLERS_CODE))
def test_shared_containers_are_converted_again_where_the_callers_code_runs(case):
    make, plain = CALLERS_CODE[case]
    changed = ["x"]
    value = [changed, make(lambda: changed.__setitem__(slice(1, None), ["y"])), changed]
    assert converted({"v": value}) == converted({"v": [["x"], plain, ["x", "y"]]})


Point = collections.namedtuple("Point", "x y")


class Counted(dict):
    pass


# Standard containers and subclasses that override nothing the conversion
# calls: taking them runs none of the caller's code.
STANDARD = {
    "frozenset": lambda: frozenset({"a"}),
    "set": lambda: {"a"},
    "range": lambda: range(2),
    "deque": lambda: collections.deque(["a"]),
    "defaultdict": lambda: collections.defaultdict(list, a=[1]),
    "OrderedDict": lambda: collections.OrderedDict(a=1),
    "Counter": lambda: collections.Counter("ab"),
    "namedtuple": lambda: Point(1, "a"),
    "dict subclass": lambda: Counted(a=1),
    "list subclass": lambda: Elements(["a"]),
    "tuple subclass": lambda: Row(("a",)),
}


@pytest.mark.parametrize("kind", list(STANDARD))
def test_shared_objects_beside_standard_containers_convert_as_copies_do(kind):
    inner = {"k": [LONG_TEXT, 1], "n": None}
    value = [inner, STANDARD[kind](), [inner, {"i": inner}]]
    assert converted({"v": value}) == converted({"v": [unshared(inner), STANDARD[kind](),
                                                        [unshared(inner), {"i": unshared(inner)}]]})


# The peak memory of converting a structure of shared objects beside one of
# the standard containers, in a child: records that share one list of texts,
# or a graph of lists that doubles its paths at each level.
SHARED_BESIDE = textwrap.dedent("""
    import collections, sys
    import zuvlang

    Point = collections.namedtuple("Point", "x y")
    beside = {
        "tuple": lambda: ("a",),
        "frozenset": lambda: frozenset({"a"}),
        "set": lambda: {"a"},
        "range": lambda: range(2),
        "deque": lambda: collections.deque(["a"]),
        "defaultdict": lambda: collections.defaultdict(list),
        "namedtuple": lambda: Point(1, 2),
    }[sys.argv[2]]
    if sys.argv[1] == "records":
        names = [f"name {i}" for i in range(2000)]
        value = [{"names": names, "tags": beside()}] * 200
    else:
        value = ["s", beside()]
        for _ in range(16):
            value = [value, value]
    def peak():  # in KiB; unlike ru_maxrss, not carried over from the parent
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

    zuvlang.compile("x", vars={"v": [["warm"] * 2000]})
    before = peak()
    zuvlang.compile("x", vars={"v": value})
    print(peak() - before)
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the peak from /proc")
@pytest.mark.parametrize("beside", ["tuple", "frozenset", "set", "range", "deque", "defaultdict",
                                    "namedtuple"])
@pytest.mark.parametrize("shape", ["records", "graph"])
def test_memory_follows_the_distinct_objects_beside_standard_containers(shape, beside):
    # Converted once per reference, the records hold 400,000 texts and the
    # graph 65,536 nodes: some 25 MiB each.
    done = subprocess.run([sys.executable, "-c", SHARED_BESIDE, shape, beside], capture_output=True,
                          text=True, timeout=20,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr[-2000:]
    assert int(done.stdout) < 4 * 1024, f"grew {int(done.stdout)} KiB"


def test_references_cost_time_after_the_distinct_objects():
    # 2**60 paths through 61 distinct lists.
    level = [LONG_TEXT]
    for _ in range(60):
        level = [level, level]
    assert compile("{{ length(v) }} {{ length(first(v)) }}", vars={"v": level}).output == "2 2\n"


# ---- vars: a part nested too deeply beside a value that cannot convert ----------

def nested_dicts(levels, leaf=1):
    value = leaf
    for _ in range(levels):
        value = {"k": value}
    return value


def self_cycle():
    cycle = {}
    cycle["self"] = cycle
    return cycle


# Each value that cannot convert as a member of its own, in a mapping that
# holds nothing else; the conversion's description of it is what it gives
# alone.
UNCONVERTIBLE = {
    "object": lambda: {"bad": object()},
    "object in a list": lambda: {"bad": [1, [object()]]},
    "int key": lambda: {1: "x"},
    "int key in a nested dict": lambda: {"bad": [{"k": 1, 2: "x"}]},
    "lone surrogate": lambda: {"bad": "\ud800"},
    "lone surrogate in a list": lambda: {"bad": ["ok", "\udfff"]},
    "integer out of range": lambda: {"bad": (2**64,)},
    "raising sequence": lambda: {"bad": Exploding()},
}

# Members nested past the limit, each of which alone gives the nesting error.
TOO_DEEP = {
    "nested lists": lambda: nested(65),
    "nested dicts": lambda: nested_dicts(65),
    "empty list at 65": lambda: nested(65, leaf=[]),
    "a cycle": self_cycle,
    "deep beside a fine value": lambda: [1, nested(64), "x"],
}


def alone(members):
    error = zuv_error(compile, "x", vars=members)
    assert error.code == "zuv::invalid_options" and error.message.startswith("invalid vars: ")
    return error.message


@pytest.mark.parametrize("deep_key", ["a", "z"], ids=["deep key sorts first", "deep key sorts last"])
@pytest.mark.parametrize("deep_first", [True, False], ids=["deep inserted first", "deep inserted last"])
@pytest.mark.parametrize("deep", list(TOO_DEEP))
@pytest.mark.parametrize("bad", list(UNCONVERTIBLE))
def test_a_value_that_cannot_convert_comes_before_a_part_too_deep(bad, deep, deep_first, deep_key):
    collections.abc.Sequence.register(Exploding)
    assert_option_error(zuv_error(compile, "x", vars={deep_key: TOO_DEEP[deep]()}), "zuv::json",
                        DEPTH_MESSAGE)
    message = alone(UNCONVERTIBLE[bad]())
    deep_member = {deep_key: TOO_DEEP[deep]()}
    vars = deep_member | UNCONVERTIBLE[bad]() if deep_first else UNCONVERTIBLE[bad]() | deep_member
    assert_option_error(zuv_error(compile, "x", vars=vars), "zuv::invalid_options", message)
    # And wherever the member that holds both lies.
    for function in (compile, check, lint):
        error = zuv_error(function, "x", vars={"v": [vars]})
        assert_option_error(error, "zuv::invalid_options", message)


# Within the member that nests too deeply, all that lies above its part too
# deep converts, and a failure there comes first.
@pytest.mark.parametrize(("vars", "description"), [
    ({"v": [nested(65), object()]}, "unsupported type 'object'"),
    ({"v": [object(), nested(65)]}, "unsupported type 'object'"),
    ({"v": {"deep": nested(64), 1: 2}}, "mapping keys must be str, got 'int'"),
    ({"v": [[nested(63)], "\ud800"]}, None),
    ({"v": [nested(64, leaf=[nested(5)]), {"k": [b"x"]}]}, "unsupported type 'bytes'"),
    # A mapping that lies within the limit has its keys checked, even where
    # its values lie past it.
    ({"v": nested(64, leaf={"k": 1, 2: 3})}, "mapping keys must be str, got 'int'"),
], ids=["deep, then object", "object, then deep", "deep, then int key", "deep, then surrogate",
        "deep, then bytes in a dict", "int key at the last level"])
def test_the_member_that_nests_too_deeply_converts_above_its_deep_part(vars, description):
    error = zuv_error(compile, "x", vars=vars)
    assert error.code == "zuv::invalid_options"
    if description is None:
        assert error.message == alone({"v": "\ud800"})
    else:
        assert_option_error(error, "zuv::invalid_options", f"invalid vars: {description}")


# What lies past the limit is not looked at, whatever it is, as the depth test
# comes first for every value: it gives the nesting error.
@pytest.mark.parametrize("vars", [
    {"v": nested(65, leaf=object())},
    {"v": nested(70, leaf=object())},
    {"v": nested(64, leaf={"k": object()})},
    {"v": nested(64, leaf=[b"x"])},
    {"v": nested(65, leaf={1: 2})},
    {"v": nested(64, leaf=["\ud800"])},
], ids=["object at 66", "object at 71", "object below a dict at 65", "bytes below a list at 65",
        "int key in a dict at 66", "surrogate at 66"])
def test_what_lies_past_the_limit_is_not_converted(vars):
    assert_option_error(zuv_error(compile, "x", vars=vars), "zuv::json", DEPTH_MESSAGE)


class Interrupt(BaseException):
    pass


class Interrupting(collections.abc.Sequence):
    def __getitem__(self, index):
        raise Interrupt("stop")

    def __len__(self):
        return 1


@pytest.mark.parametrize("deep_first", [True, False], ids=["deep first", "deep last"])
def test_an_exception_that_propagates_comes_before_a_part_too_deep(deep_first):
    members = [("a", nested(65)), ("b", Interrupting())]
    vars = dict(members if deep_first else reversed(members))
    with pytest.raises(Interrupt):
        compile("x", vars=vars)


def test_cycles_holding_a_value_that_cannot_convert_give_its_error():
    cycle = {}
    cycle.update(self=cycle, bad=object())
    assert_option_error(zuv_error(compile, "x", vars=cycle), "zuv::invalid_options",
                        "invalid vars: unsupported type 'object'")
    loop = []
    loop.extend([loop, loop, b"x"])
    assert_option_error(zuv_error(compile, "x", vars={"v": loop}), "zuv::invalid_options",
                        "invalid vars: unsupported type 'bytes'")


def test_a_container_met_again_higher_up_is_looked_through_again():
    # `shared` is met first where its object lies past the limit, then where
    # it lies within it.
    shared = [[[[object()]]]]
    vars = {"a": nested(61, leaf=shared), "b": shared}
    assert_option_error(zuv_error(compile, "x", vars=vars), "zuv::invalid_options",
                        "invalid vars: unsupported type 'object'")
    vars = {"a": nested(61, leaf=shared), "b": [[nested(61, leaf=shared)], shared]}
    assert_option_error(zuv_error(compile, "x", vars=vars), "zuv::invalid_options",
                        "invalid vars: unsupported type 'object'")


def Node():  # noqa: N802 - reads as the class it makes
    """A mapping of the caller's, whose members are given to it later."""
    return PlainMapping({})


def test_cycles_through_the_callers_containers_end_with_the_nesting_error():
    # Each would be walked once per path (3**64 of them) if a container met
    # again were looked through again.
    node = Node()
    node.members.update(a=node, b=node, c=node)
    assert_option_error(zuv_error(compile, "x", vars={"v": node}), "zuv::json", DEPTH_MESSAGE)
    # The caller's code runs between the references.
    mixed = {}
    mixed.update(a=mixed, m=Node(), b=mixed, n=Node(), c=mixed)
    assert_option_error(zuv_error(compile, "x", vars=mixed), "zuv::json", DEPTH_MESSAGE)
    ring = []
    ring.extend([ring, Node(), (ring, ring)])
    assert_option_error(zuv_error(compile, "x", vars={"v": ring}), "zuv::json", DEPTH_MESSAGE)
    node.members["bad"] = b"x"
    assert_option_error(zuv_error(compile, "x", vars={"v": node}), "zuv::invalid_options",
                        "invalid vars: unsupported type 'bytes'")


def test_many_paths_to_a_part_too_deep_cost_time_after_the_distinct_objects():
    # 2**60 paths through 61 distinct lists, whose deepest values lie past
    # the limit from the second member.
    level = [LONG_TEXT]
    for _ in range(60):
        level = [level, level]
    vars = {"a": level, "b": nested(10, leaf=level)}
    assert_option_error(zuv_error(compile, "x", vars=vars), "zuv::json", DEPTH_MESSAGE)
    vars["c"] = [level, object()]
    assert_option_error(zuv_error(compile, "x", vars=vars), "zuv::invalid_options",
                        "invalid vars: unsupported type 'object'")


# Objects of the caller's that make fresh children on every access: below a
# part cut off, each path of them is walked down to the limit (2**64 paths
# with two children), so the walk after a cut must be bounded. Each example
# is run in a child, which prints one line per call: how it ended and in how
# many seconds.
FRESH_CHILDREN = textwrap.dedent("""
    import collections.abc, json, sys, time
    import zuvlang

    class Fresh(collections.abc.Mapping):
        def __getitem__(self, key):
            if key in ("a", "b"):
                return Fresh()
            raise KeyError(key)
        def __iter__(self):
            return iter(("a", "b"))
        def __len__(self):
            return 2

    class FreshSequence(collections.abc.Sequence):
        def __getitem__(self, index):
            if index in (0, 1):
                return FreshSequence()
            raise IndexError(index)
        def __len__(self):
            return 2

    class Wrapper(collections.abc.Mapping):
        def __init__(self, inner):
            self.inner = inner
        def __getitem__(self, key):
            return Wrapper(self.inner[key])
        def __iter__(self):
            return iter(self.inner)
        def __len__(self):
            return len(self.inner)

    class Tree(collections.abc.Mapping):
        def __init__(self, levels):
            self.levels = levels
        def __getitem__(self, key):
            if self.levels and key in ("a", "b"):
                return Tree(self.levels - 1)
            raise KeyError(key)
        def __iter__(self):
            return iter(("a", "b") if self.levels else ())
        def __len__(self):
            return 2 if self.levels else 0

    def wrapped_cycle():
        cycle = {}
        cycle.update(a=cycle, b=cycle)
        return Wrapper(cycle)

    make = {"fresh mapping": Fresh, "fresh sequence": FreshSequence,
            "wrapped cycle": wrapped_cycle, "tree 70 deep": lambda: Tree(70)}[sys.argv[1]]
    modules = {"e": "x"}
    calls = {
        "compile": lambda v: zuvlang.compile("x", vars=v),
        "compile_file": lambda v: zuvlang.compile_file("missing.zuv", vars=v),
        "compile_virtual": lambda v: zuvlang.compile_virtual(modules, "e", vars=v),
        "check": lambda v: zuvlang.check("x", vars=v),
        "check_file": lambda v: zuvlang.check_file("missing.zuv", vars=v),
        "check_virtual": lambda v: zuvlang.check_virtual(modules, "e", vars=v),
        "lint": lambda v: zuvlang.lint("x", vars=v),
        "lint_file": lambda v: zuvlang.lint_file("missing.zuv", vars=v),
        "lint_virtual": lambda v: zuvlang.lint_virtual(modules, "e", vars=v),
    }
    runs = {f"{name}, vars member": (lambda c: lambda: c({"v": make()}))(call)
            for name, call in calls.items()}
    runs["compile, vars itself"] = lambda: zuvlang.compile("x", vars=make())
    if sys.argv[1] != "tree 70 deep":  # the others go on without end
        runs["rules"] = lambda: zuvlang.lint("x", rules={"r": make()})
        runs["modules"] = lambda: zuvlang.compile_virtual({"e": make()}, "e")
        runs["CompileResult"] = lambda: zuvlang.CompileResult(make())
        runs["LintResult"] = lambda: zuvlang.LintResult({"files": [make()]})
    for name, run in runs.items():
        start = time.monotonic()
        try:
            run()
            ended = ["returned"]
        except zuvlang.ZuvError as error:
            ended = [error.code, error.message]
        except BaseException as error:
            ended = [type(error).__name__]
        print(json.dumps([name, ended, time.monotonic() - start]), flush=True)
""")


@pytest.mark.parametrize("example", ["fresh mapping", "fresh sequence", "wrapped cycle",
                                     "tree 70 deep"])
def test_the_walk_after_a_cut_ends_for_children_made_afresh(example):
    done = subprocess.run([sys.executable, "-c", FRESH_CHILDREN, example], capture_output=True,
                          text=True, timeout=20,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(lines) in (10, 14), (done.stdout, done.stderr[-2000:])
    for name, ended, seconds in lines:
        # The conversions without a depth limit end at their own limit, as a
        # cycle does there.
        limited = "vars" in name and not (example == "fresh sequence" and name.endswith("itself"))
        expected = ["zuv::json", DEPTH_MESSAGE] if limited else ["RecursionError"]
        assert (name, ended) == (name, expected)
        assert seconds < 2, (name, seconds)


# The caller's code may run this many times after a cut before the walk gives
# up; within that a value that cannot convert still comes first.
MAX_CODE_RUNS_AFTER_CUT = 16384


@pytest.mark.parametrize(("runs", "expected"), [
    (MAX_CODE_RUNS_AFTER_CUT, ("zuv::invalid_options", "invalid vars: unsupported type 'object'")),
    (MAX_CODE_RUNS_AFTER_CUT + 1, ("zuv::json", DEPTH_MESSAGE)),
], ids=["at the bound", "past the bound"])
def test_the_walk_after_a_cut_lets_the_callers_code_run_a_bounded_number_of_times(runs, expected):
    # Each of the caller's mappings runs its code once as it converts.
    vars = {"a": nested(65), "b": [Node() for _ in range(runs)], "c": object()}
    error = zuv_error(compile, "x", vars=vars)
    assert (error.code, error.message) == expected


# ---- rules ------------------------------------------------------------------

@pytest.mark.parametrize(("rules", "message"), [
    ([], "rules must be a mapping of str to str, got array"),
    ("warn", "rules must be a mapping of str to str, got string"),
    ({"unused-import": "OFF"},
     'rules["unused-import"]: unknown severity "OFF"; expected "off", "info", "warn", or "error"'),
    ({"empty-block": " warn"},
     'rules["empty-block"]: unknown severity " warn"; expected "off", "info", "warn", or "error"'),
    ({"x": 1}, 'rules["x"] must be a string, got number'),
    ({"x": None}, 'rules["x"] must be a string, got null'),
    ({"x": {}}, 'rules["x"] must be a string, got object'),
    ({"x": ["warn"]}, 'rules["x"] must be a string, got array'),
    ({"a\tb\u200b": 1}, 'rules["a\\tb\\u{200b}"] must be a string, got number'),
    ({"b": 1, "a": "bad"},
     'rules["a"]: unknown severity "bad"; expected "off", "info", "warn", or "error"'),
    ({1: "warn"}, "invalid rules: mapping keys must be str, got 'int'"),
])
def test_rules_errors(rules, message):
    error = zuv_error(lint, "x", rules=rules)
    assert_option_error(error, "zuv::invalid_options", message)


@pytest.mark.parametrize("rules", [
    {}, {"empty-block": "off", "redundant-else": "info", "unused-import": "warn", "shadow-variable": "error"},
    {"foo": "warn"},
])
def test_rules_accepted(rules):
    passes_options(lint, "x", rules=rules)
    passes_options(lint_file, "t.zuv", rules=rules)
    passes_options(lint_virtual, {}, "e", rules=rules)


# ---- modules ----------------------------------------------------------------

@pytest.mark.parametrize("function", [compile_virtual, check_virtual, lint_virtual], ids=lambda f: f.__name__)
def test_module_count_limit(function):
    passes_options(function, {f"m{i}.zuv": "" for i in range(256)}, "m0.zuv")
    error = zuv_error(function, {f"m{i}": i for i in range(257)}, "m0")
    assert_option_error(error, "zuv::resource_limit", "modules exceeds maximum module count of 256 (257 provided)")


class Modules(dict):
    pass


def test_module_count_is_tested_before_conversion_for_dicts_only():
    error = zuv_error(compile_virtual, Modules({i: b"x" for i in range(300)}), "e")
    assert error.message == "modules exceeds maximum module count of 256 (300 provided)"
    import types
    proxy = types.MappingProxyType({f"m{i}": "" for i in range(257)})
    error = zuv_error(compile_virtual, proxy, "e")
    assert error.message == "modules exceeds maximum module count of 256 (257 provided)"
    proxy = types.MappingProxyType({i: "" for i in range(257)})
    assert zuv_error(compile_virtual, proxy, "e").message.startswith("invalid modules: ")


@pytest.mark.parametrize(("modules", "code", "message"), [
    (None, "zuv::invalid_options", "modules must be a mapping of str to str, got null"),
    ("a", "zuv::invalid_options", "modules must be a mapping of str to str, got string"),
    ({"a": None}, "zuv::invalid_options", 'modules["a"] must be a string, got null'),
    ({"k\n": ["x"]}, "zuv::invalid_options", 'modules["k\\n"] must be a string, got array'),
    ({"a": b"x"}, "zuv::invalid_options", "invalid modules: unsupported type 'bytes'"),
    ({"big": "x" * (LIMIT + 1)}, "zuv::resource_limit",
     'modules["big"] exceeds maximum size of 10485760 bytes (10485761 bytes provided)'),
    ({"b": "x" * 5_000_000, "a": "x" * 6_000_000}, "zuv::resource_limit",
     "modules aggregate size exceeds maximum of 10485760 bytes"),
    ({"b": 1, "a": "x" * (LIMIT + 1)}, "zuv::resource_limit",
     'modules["a"] exceeds maximum size of 10485760 bytes (10485761 bytes provided)'),
])
def test_modules_errors(modules, code, message):
    error = zuv_error(compile_virtual, modules, "a")
    assert_option_error(error, code, message)


@pytest.mark.parametrize("modules", [
    {"a.zuv": "x" * LIMIT},
    {"a.zuv": "x" * (LIMIT - 5), "b.zuv": "x" * 5},
    Modules({"a.zuv": "x"}),
], ids=["one at the limit", "total at the limit", "dict subclass"])
def test_modules_accepted(modules):
    result = passes_options(compile_virtual, modules, "a.zuv")
    assert result.output.startswith("x")
