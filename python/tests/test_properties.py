"""Property tests over generated templates.

Templates, frontmatter and `vars` come from anywhere, so every entry point must
answer any input with a result or a `ZuvError` (never a crash, a hang or a
different exception); `check` must agree with `compile`; results must be
deterministic; and removing what the linter offers to remove must leave a
template that still passes the check.

Two kinds of generators: a "soup" of lines drawn from every directive form
(valid and broken), interpolations, escapes, fences, frontmatter and raw text
or bytes, for the robustness properties; and a small template model that
knows the byte offset of every construct it writes, for the lint properties.
"""

import collections
import os
import pathlib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import zuvlang
from zuvlang import (
    CheckResult, CompileResult, LintResult, ZuvError, check, check_virtual, compile,
    compile_virtual, lint, lint_virtual, scan_imports,
)

# Under the sanitizers every call is several times slower; fewer examples keep
# that run within minutes while the normal run keeps its full count.
EXAMPLES = 40 if os.environ.get("ZUV_SANITIZED") else 200
PROPERTY = settings(max_examples=EXAMPLES, deadline=None, derandomize=True, database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                           HealthCheck.filter_too_much])

CORE_KINDS = [
    "syntax", "undefined_var", "undefined_fn", "arity", "builtin", "type_error", "type_mismatch",
    "circular_import", "file_not_found", "import", "name_collision", "not_zuv", "io",
    "resource_limit", "yaml", "json", "invalid_vars", "var_conflict", "module_not_found",
    "recursion", "export", "extends", "mixed_content", "expected_markdown", "expected_messages",
    "formatter_invariant",
]
# Every code a template or an option value may legitimately produce; an internal
# error is a fault of the implementation and never an acceptable answer.
ACCEPTED_CODES = {"zuv::" + kind for kind in CORE_KINDS} | {"zuv::invalid_options"}
SCAN_CODES = {"zuv::syntax", "zuv::extends", "zuv::resource_limit"}
RULE_IDS = {
    "empty-block", "redundant-else", "unreachable-branch", "duplicate-import", "duplicate-export",
    "unused-variable", "unused-import", "unused-function", "shadow-variable", "legacy-interpolation",
}
NEVER_FIXABLE = {"redundant-else", "unused-variable", "shadow-variable"}

# ---- Helpers ---------------------------------------------------------------

_UNSAFE = set(range(0x00, 0x09)) | set(range(0x0A, 0x20)) | {0x7F} | set(range(0x80, 0xA0)) | {
    0x061C, 0x200E, 0x200F, 0x2066, 0x2067, 0x2068, 0x2069, 0xFEFF} | set(range(0x2028, 0x202F))


def escape_for_display(text):
    """The display escaping that every warning passes before it reaches JSON."""
    return "".join(f"\\u{ord(c):04X}" if ord(c) in _UNSAFE else c for c in text)


def line_column(text, offset):
    """1-based line and column of a byte offset, counting characters."""
    data = text.encode()
    if offset > len(data):
        return None
    if offset < len(data) and (data[offset] & 0xC0) == 0x80:
        return None
    before = data[:offset].decode()
    return before.count("\n") + 1, len(before) - (before.rfind("\n") + 1) + 1


def outcome(call, *args, **kwargs):
    """("ok", result) or ("error", ZuvError); any other exception fails the test."""
    try:
        return "ok", call(*args, **kwargs)
    except ZuvError as error:
        return "error", error


def error_key(error):
    span = error.span
    return (error.code, error.message, error.help,
            None if span is None else (span.offset, span.length, span.line, span.column))


def assert_sound_error(error, source=None):
    assert error.code in ACCEPTED_CODES, (error.code, error.message)
    assert isinstance(error.message, str) and str(error) == error.message
    assert error.help is None or isinstance(error.help, str)
    span = error.span
    if span is None:
        return
    assert span.offset >= 0 and span.length >= 0
    assert (span.line is None) == (span.column is None)
    if source is not None and span.line is not None:
        assert line_column(source, span.offset) == (span.line, span.column), error.message


# ---- A project on disk for the imports of the generated templates ------------

# The module the model templates import; the others serve the soup.
LIB_MODULE = "@define greet():\nhi\n@end\n@export greet\n"
LIB = "@define f(a, b = 2):\nF{{a}}{{b}}\n@end\n@export f\n@export prompt\nlib body\n"
BASE = "# Base\n@block head:\ndefault head\n@end\n@block body:\n@end\n"
MD_MODULE = "---\ntype: zuv\n---\nmd body\n"


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    root = tmp_path_factory.mktemp("project")
    (root / ".zuvroot").write_text("")
    (root / "a.zuv").write_text(LIB)
    (root / "base.zuv").write_text(BASE)
    (root / "m.md").write_text(MD_MODULE)
    (root / "plain.md").write_text("not a module\n")
    (root / "loop.zuv").write_text('@import "./loop.zuv"\n')
    (root / "lib.zuv").write_text(LIB_MODULE)
    return root


# ---- The soup ----------------------------------------------------------------

DIRECTIVES = [
    "@if x:", "@if x", "@if !x:", "@if x == 1:", "@if n == 'a':", "@if a || b && c:", "@if 'unterminated:",
    "@if f(x):", "@if x = 1:", "@if !!x:", "@elseif y:", "@elseif:", "@elseif", "@else:", "@else",
    "@end", "@end extra", "@for i in items:", "@for k, v in obj:", "@for i in 'lit':", "@for 1x in items:",
    "@for i items:", "@define f(a, b = 2):", "@define g():", "@define h(a = 1, b):", "@define (x):",
    '@import "./a.zuv"', '@import "./a.zuv" as lib', '@import { f } from "./a.zuv"',
    '@import { nope } from "./a.zuv"', '@import "./missing.zuv"', '@import "a.zuv"', '@import "./loop.zuv"',
    '@import "./m.md" as md', '@import "./plain.md"', "@import", '@export f', "@export prompt",
    '@export * from "./a.zuv"', '@export f from "./a.zuv"', "@export", "@include lib", "@include md",
    "@include 1", "@message user:", "@message {{role}}:", "@message {role}:", "@message :", "@block head:",
    "@block body:", "@block 1:", '@extends "./base.zuv"', "@extends", "@unknown thing", "@",
]
INTERPOLATIONS = [
    "{{x}}", "{{ x }}", "{{n}}", "{{items}}", "{{obj}}", "{{obj.a}}", "{{obj.a.b}}", "{{f(x)}}",
    "{{f(x, 1)}}", "{{lib.f(1)}}", "{{lib.g()}}", "{{upper(s)}}", "{{join(items, '-')}}",
    "{{split(s, '')}}", "{{slice(s, 1, 2)}}", "{{number(s)}}", "{{length(obj)}}", "{{nope()}}",
    "{{prompt}}", "{{42}}", "{{}}", "{{ 'a}}' }}", "{{a..b}}", "{{f(}}", "{{", "}}",
]
PIECES = [
    "\\{{", "\\{", "\\}", "{x}", "{ x }", "${x}", "{a{b}", "```", "````", "~~~", "> ```", "---",
    "\r", "\t", "@", "é", "\u202e", "\x00", "\ufeff",
]
FRONTMATTER_LINES = [
    "title: T", "x: true", "n: 1", "s: hello", "items: [a, b]", "obj: {a: 1}", "type: zuv",
    "imports:", "  - path: ./a.zuv", "  - path: ./a.zuv\n    as: lib", "  - path: a.zuv",
    "  - {path: ./a.zuv, names: [f, f]}", "imports: 5", "a: &x [1, 2]", "b: *x", "b: *missing",
    "dup: 1\ndup: 2", "[", "key: 'open", "0x1F: v", "big: 123456789012345678901234567890",
    "\t- bad", "...", "---", "nested: {a: {b: {c: [1, {d: 2}]}}}",
]

words = st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=12)
soup_piece = st.one_of(
    st.sampled_from(DIRECTIVES), st.sampled_from(INTERPOLATIONS), st.sampled_from(PIECES), words)
soup_line = st.lists(soup_piece, min_size=1, max_size=4).map(lambda parts: "".join(parts))
frontmatter = st.lists(st.sampled_from(FRONTMATTER_LINES), max_size=5).map(
    lambda lines: "---\n" + "".join(line + "\n" for line in lines) + "---\n")
soup = st.builds(
    lambda head, lines, newline: head + newline.join(lines),
    st.one_of(st.just(""), frontmatter),
    st.lists(soup_line, max_size=12),
    st.sampled_from(["\n", "\r\n"]))
raw_text = st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=200)
raw_bytes = st.binary(max_size=200).map(lambda data: data.decode("latin-1"))

json_scalar = st.one_of(st.none(), st.booleans(), st.integers(-10, 10),
                        st.floats(allow_nan=True, allow_infinity=True), st.sampled_from(["", "a", "1"]))
json_value = st.recursive(
    json_scalar,
    lambda inner: st.one_of(st.lists(inner, max_size=3),
                            st.dictionaries(st.sampled_from(["a", "b", "c"]), inner, max_size=3)),
    max_leaves=8)
# The values the model templates are checked with: every condition they use
# evaluates without error.
VARS_FOR_MODEL = {"x": True, "y": False, "n": 1, "s": "a", "items": ["a", "b"], "empty": []}
VAR_NAMES = ["x", "y", "n", "s", "items", "obj", "role", "title", "a", "b", "c", "prompt", "imports"]
good_vars = st.dictionaries(st.sampled_from(VAR_NAMES), json_value, max_size=5)
bad_vars = st.sampled_from([[], "text", 5, {"x": 1, 2: "not a text key"}, {"x": {1: 2}}])
any_vars = st.one_of(st.none(), good_vars, good_vars, good_vars, good_vars,
                     st.just(VARS_FOR_MODEL), st.just(VARS_FOR_MODEL), bad_vars)
rule_names = st.sampled_from(sorted(RULE_IDS) + ["Empty-Block", "nope", "x\ny"])
any_rules = st.one_of(
    st.none(),
    st.dictionaries(rule_names, st.sampled_from(["off", "info", "warn", "error"]), max_size=4),
    st.dictionaries(rule_names, st.sampled_from(["OFF", 1, None]), min_size=1, max_size=2))


# ---- Robustness ----------------------------------------------------------------

def model_source():
    return model_template().map(lambda model: model[1])


any_template = st.one_of(soup, soup, st.deferred(model_source), raw_text, raw_bytes)


@PROPERTY
@given(source=any_template, variables=any_vars)
def test_compile_and_check_answer_with_a_result_or_zuv_error(project, source, variables):
    compiled = outcome(compile, source, vars=variables, base_path=project)
    checked = outcome(check, source, vars=variables, base_path=project)
    if compiled[0] == "error":
        assert_sound_error(compiled[1], source)
    else:
        assert isinstance(compiled[1], CompileResult)
        assert compiled[1].kind in ("markdown", "messages")
    # The check is the compilation without its result: same success, same first error.
    assert checked[0] == compiled[0], (compiled, checked)
    if checked[0] == "error":
        assert error_key(checked[1]) == error_key(compiled[1])
    else:
        assert isinstance(checked[1], CheckResult)
        assert [escape_for_display(w) for w in checked[1].warnings] == compiled[1].warnings


@PROPERTY
@given(source=any_template, variables=any_vars)
def test_compiling_twice_gives_equal_results(project, source, variables):
    for options in ({}, {"source_map": True}, {"source_map": True, "sources_content": True}):
        first = outcome(compile, source, vars=variables, base_path=project, **options)
        second = outcome(compile, source, vars=variables, base_path=project, **options)
        assert first[0] == second[0]
        if first[0] == "ok":
            assert first[1] == second[1]
            assert first[1].to_json() == second[1].to_json()
        else:
            assert error_key(first[1]) == error_key(second[1])


@PROPERTY
@given(source=any_template)
def test_scan_imports_answers_with_paths_or_a_syntax_error(source):
    scanned = outcome(scan_imports, source)
    if scanned[0] == "error":
        assert scanned[1].code in SCAN_CODES, (scanned[1].code, scanned[1].message)
        assert_sound_error(scanned[1], source)
    else:
        assert all(isinstance(path, str) for path in scanned[1])
        assert len(set(scanned[1])) == len(scanned[1])
    # Whatever passes the check tokenizes, parses and reads its frontmatter.
    if outcome(check, source)[0] == "ok":
        assert scanned[0] == "ok"


@PROPERTY
@given(source=any_template, variables=any_vars, rules=any_rules)
def test_lint_reports_or_raises_the_check_error(project, source, variables, rules):
    linted = outcome(lint, source, vars=variables, base_path=project, rules=rules)
    if linted[0] == "error":
        assert_sound_error(linted[1], source)
    checked = outcome(check, source, vars=variables, base_path=project)
    if linted[0] == "error" and linted[1].code == "zuv::invalid_options":
        return  # the rules option itself was refused before the gate ran
    if checked[0] == "error":
        assert linted[0] == "error" and error_key(linted[1]) == error_key(checked[1])
        return
    assert linted[0] == "ok", linted
    assert_sound_report(linted[1], source, "input.zuv")
    again = lint(source, vars=variables, base_path=project, rules=rules)
    assert again == linted[1] and again.to_json() == linted[1].to_json()


class Opaque:
    """An object of no kind the binding knows."""


py_scalar = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(), st.text(max_size=8), st.binary(max_size=8),
    st.just(Opaque()), st.just(pathlib.Path(".")), st.sampled_from(["", ".", "\ud800", "a\x00b"]))
py_object = st.recursive(
    py_scalar,
    lambda inner: st.one_of(
        st.lists(inner, max_size=3), st.lists(inner, max_size=3).map(tuple),
        st.frozensets(st.integers(), max_size=3),
        st.dictionaries(st.one_of(st.text(max_size=4), st.integers(), st.none()), inner, max_size=3)),
    max_leaves=6)
SIGNATURES = [
    (compile, ["source"], ["vars", "base_path", "source_map", "sources_content"]),
    (check, ["source"], ["vars", "base_path", "source_map", "sources_content"]),
    (lint, ["source"], ["vars", "base_path", "rules"]),
    (zuvlang.compile_file, ["path"], ["vars", "source_map", "sources_content"]),
    (zuvlang.check_file, ["path"], ["vars"]),
    (zuvlang.lint_file, ["path"], ["vars", "rules"]),
    (compile_virtual, ["modules", "entry"], ["vars", "source_map", "sources_content"]),
    (check_virtual, ["modules", "entry"], ["vars"]),
    (lint_virtual, ["modules", "entry"], ["vars", "rules"]),
    (scan_imports, ["source"], []),
]


# Mostly a value of the right kind, so that calls also reach the option checks.
FITTING = {
    "source": st.text(max_size=20), "entry": st.sampled_from(["e", "x", ""]),
    "path": st.sampled_from(["/nonexistent/a.zuv", ".", ""]),
    "modules": st.dictionaries(st.sampled_from(["e", "x", "./e"]), st.text(max_size=10), max_size=3),
    "vars": st.one_of(good_vars, bad_vars), "rules": any_rules,
    "base_path": st.sampled_from([None, ".", "", "/nonexistent"]),
    "source_map": st.booleans(), "sources_content": st.booleans(),
}


@st.composite
def arbitrary_call(draw):
    function, positional, keywords = draw(st.sampled_from(SIGNATURES))

    def argument(name):
        return draw(st.one_of(FITTING[name], FITTING[name], py_object))

    args = [argument(name) for name in positional]
    names = draw(st.lists(st.sampled_from(keywords), unique=True)) if keywords else []
    return function, args, {name: argument(name) for name in names}


@PROPERTY
@given(call=arbitrary_call())
def test_arguments_of_any_type_raise_only_zuv_or_binding_errors(call):
    function, args, kwargs = call
    try:
        function(*args, **kwargs)
    except ZuvError as error:
        assert_sound_error(error)
    except UnicodeEncodeError:
        pass  # a text holding a lone surrogate cannot be passed on as UTF-8
    except TypeError as error:
        assert "while processing" in "".join(getattr(error, "__notes__", [])) or \
            str(error).startswith(function.__name__), error


def assert_sound_report(report, source, label):
    assert isinstance(report, LintResult) and report.version == 1
    size = len(source.encode())
    total = 0
    for file_report in report.files:
        assert file_report.file == escape_for_display(label)
        previous = (0, 0)
        for diagnostic in file_report.diagnostics:
            total += 1
            assert diagnostic.rule in RULE_IDS
            assert diagnostic.severity in ("info", "warn", "error")
            if diagnostic.rule in NEVER_FIXABLE:
                assert not diagnostic.fixable
            span = diagnostic.span
            # Sorted by offset, the diagnostics without a span last.
            key = (1, 0) if span is None else (0, span.offset)
            assert key >= previous, "diagnostics out of order"
            previous = key
            if span is not None:
                assert span.offset + span.length <= size
            for edit in diagnostic.fix_edits or []:
                assert 0 <= edit["start"] <= edit["end"] <= size
    assert total <= 1000


# ---- The template model for the lint properties --------------------------------

class Emitter:
    """Writes a template and tells the byte offset of every line it writes."""

    def __init__(self):
        self.parts = []
        self.offset = 0

    def line(self, text):
        at = self.offset
        self.parts.append(text)
        self.offset += len(text.encode())
        return at

    def text(self):
        return "".join(self.parts)


Cond = collections.namedtuple("Cond", "text key const")
CONDITIONS = [
    Cond("x", "x", None), Cond(" x ", "x", None), Cond("!x", "!x", None), Cond("y", "y", None),
    Cond("n == 1", "n==1", None), Cond("n==1", "n==1", None), Cond("n != 2", "n!=2", None),
    Cond("s == 'a'", "s=='a'", None), Cond('s == "a"', "s=='a'", None), Cond("x && y", "x&&y", None),
    Cond("x || n == 1", "x||n==1", None),
    Cond("1 == 1", "1==1", True), Cond("1 == 2", "1==2", False), Cond("'a' == 'a'", "'a'=='a'", True),
    Cond("'a' != 'a'", "'a'!='a'", False), Cond("true != false", "true!=false", True),
    Cond("null == null", "null==null", True),
]
IMPORT_PATHS = ["./lib.zuv", "./sub/../lib.zuv"]


class Text:
    def __init__(self, text):
        self.text = text

    def blank(self):
        return self.text.strip() == ""

    def canonical(self):
        return self.text

    def write(self, out):
        out.line(self.text)


class For:
    def __init__(self, var, iterable, body):
        self.var, self.iterable, self.body = var, iterable, body

    def canonical(self):
        return f"<for {self.var} {self.iterable}>{canonical(self.body)}<end>"

    def write(self, out):
        self.offset = out.line(f"@for {self.var} in {self.iterable}:\n")
        write_body(self.body, out)
        self.end = out.line("@end\n")


class Define:
    def __init__(self, name, body):
        self.name, self.body = name, body

    def canonical(self):
        return f"<define {self.name}>{canonical(self.body)}<end>"

    def write(self, out):
        self.offset = out.line(f"@define {self.name}():\n")
        write_body(self.body, out)
        self.end = out.line("@end\n")


class If:
    def __init__(self, cond, then, elifs, else_body):
        self.cond, self.then, self.elifs, self.else_body = cond, then, elifs, else_body

    def canonical(self):
        parts = [f"<if {self.cond.key}>", canonical(self.then)]
        for cond, body in self.elifs:
            parts += [f"<elseif {cond.key}>", canonical(body)]
        if self.else_body is not None:
            parts += ["<else>", canonical(self.else_body)]
        return "".join(parts) + "<end>"

    def write(self, out):
        self.offset = out.line(f"@if {self.cond.text}:\n")
        write_body(self.then, out)
        self.elif_offsets = []
        for cond, body in self.elifs:
            self.elif_offsets.append(out.line(f"@elseif {cond.text}:\n"))
            write_body(body, out)
        self.else_offset = None
        if self.else_body is not None:
            self.else_offset = out.line("@else:\n")
            write_body(self.else_body, out)
        self.end = out.line("@end\n")


class Line:
    """A one-line declaration: an import or an export."""

    def __init__(self, kind, text, key):
        self.kind, self.text, self.key = kind, text, key

    def canonical(self):
        return f"<{self.text}>"

    def write(self, out):
        self.offset = out.line(self.text + "\n")


def canonical(body):
    return "".join(item.canonical() for item in body)


def write_body(body, out):
    for item in body:
        item.write(out)


def blank(body):
    return all(isinstance(item, Text) and item.blank() for item in body)


# Plain words and the legacy forms the linter offers to fix, separated by a
# blank or by nothing, so that escapes also stand next to braces.
WORDS = ["hello", "wörld", "a", "{name}", "{ name }", "\\{", "\\}", "${x}", "{a b}", "{user.name}"]
blank_text = st.sampled_from(["", "\n", "   \n", "\t\n\n"]).map(lambda t: [Text(t)] if t else [])


@st.composite
def text_line(draw, callable_names, loop_vars):
    choices = WORDS + ["{{x}}", "{{ n }}", "{{s}}"] + [f"{{{{{v}}}}}" for v in loop_vars] + [
        f"{{{{{name}()}}}}" for name in callable_names]
    tokens = draw(st.lists(st.sampled_from(choices), min_size=1, max_size=4))
    return Text(draw(st.sampled_from([" ", ""])).join(tokens) + "\n")


@st.composite
def body(draw, depth, callable_names, loop_vars=(), nonblank=False):
    if not nonblank and draw(st.booleans()):
        return draw(blank_text)
    items = []
    for _ in range(draw(st.integers(1, 3))):
        kind = draw(st.sampled_from(["text", "text", "if", "for"] if depth < 3 else ["text"]))
        if kind == "text":
            items.append(draw(text_line(callable_names, loop_vars)))
        elif kind == "if":
            items.append(draw(if_node(depth + 1, callable_names, loop_vars)))
        else:
            var = draw(st.sampled_from(["item", "row"]))
            iterable = draw(st.sampled_from(["items", "empty"]))
            items.append(For(var, iterable, draw(body(depth + 1, callable_names, (*loop_vars, var)))))
    if nonblank and blank(items):
        items.append(Text("word\n"))
    return items


@st.composite
def if_node(draw, depth, callable_names, loop_vars):
    conditions = st.sampled_from(CONDITIONS)
    elifs = [(draw(conditions), draw(body(depth, callable_names, loop_vars)))
             for _ in range(draw(st.integers(0, 3)))]
    else_body = draw(st.one_of(st.none(), body(depth, callable_names, loop_vars)))
    return If(draw(conditions), draw(body(depth, callable_names, loop_vars)), elifs, else_body)


@st.composite
def model_template(draw):
    # Functions first; a function calls only the functions before it, so no
    # call chain can recurse. Blank functions are called and exported too:
    # the linter must then not offer to delete them.
    defines, callable_names = [], []
    for index in range(draw(st.integers(0, 3))):
        name = f"f{index}"
        define_body = draw(body(1, tuple(callable_names)))
        defines.append(Define(name, define_body))
        callable_names.append(name)
    imports = [Line("import", f'@import {{ greet }} from "{path}"', path)
               for path in draw(st.lists(st.sampled_from(IMPORT_PATHS), max_size=3))]
    if imports:
        callable_names.append("greet")
    export_names = draw(st.lists(st.sampled_from(callable_names), max_size=3)) if callable_names else []
    exports = [Line("export", f'@export {name}' if name != "greet" else '@export greet from "./lib.zuv"',
                    name) for name in export_names]
    content = draw(body(0, tuple(callable_names), nonblank=True))
    items = draw(st.permutations([*defines, *imports, *exports, *content]))
    out = Emitter()
    if draw(st.booleans()):
        out.line("---\ntitle: T\n---\n")
    write_body(items, out)
    return items, out.text()


def normalize_import_key(path):
    kept = []
    for segment in path.split("/"):
        if segment == ".":
            continue
        if segment == ".." and kept and kept[-1] != "..":
            kept.pop()
        else:
            kept.append(segment)
    return "/".join(kept)


def expected_findings(items):
    """The block and duplicate findings the model calls for, each with the
    removal ranges (start, end, through end of line) that a fix would delete."""
    found = []

    def add(rule, offset, length, message, removals):
        found.append(((rule, offset, length, message), removals))

    def empty_blocks(nodes):
        for node in nodes:
            if isinstance(node, For):
                if blank(node.body):
                    add("empty-block", node.offset, 4, "@for body is empty.",
                        [(node.offset, node.end, True)])
                else:
                    empty_blocks(node.body)
            elif isinstance(node, Define):
                if blank(node.body):
                    add("empty-block", node.offset, len(node.name) + 8,
                        f"@define '{node.name}' body is empty.", [(node.offset, node.end, True)])
                else:
                    empty_blocks(node.body)
            elif isinstance(node, If):
                alone = not node.elifs and node.else_body is None
                if blank(node.then):
                    add("empty-block", node.offset, 3, "@if then-body is empty.",
                        [(node.offset, node.end, True)] if alone else [])
                else:
                    empty_blocks(node.then)
                for index, ((_, branch), at) in enumerate(zip(node.elifs, node.elif_offsets)):
                    if blank(branch):
                        last = index == len(node.elifs) - 1 and node.else_body is None
                        add("empty-block", at, 7, "@elseif body is empty.",
                            [(at, node.end, False)] if last else [])
                    else:
                        empty_blocks(branch)
                if node.else_body is not None:
                    if blank(node.else_body):
                        add("empty-block", node.else_offset, 5, "@else body is empty.",
                            [(node.else_offset, node.end, False)])
                    else:
                        empty_blocks(node.else_body)

    def bodies(node):
        if isinstance(node, If):
            return [node.then, *(b for _, b in node.elifs)] + (
                [node.else_body] if node.else_body is not None else [])
        return [node.body] if isinstance(node, (For, Define)) else []

    def branch_rules(nodes):
        for node in nodes:
            if isinstance(node, If):
                if node.else_body is not None and not node.elifs and \
                        canonical(node.then) == canonical(node.else_body):
                    add("redundant-else", node.offset, 3,
                        "The @else body is identical to the @if body — the conditional produces the "
                        "same output regardless of the condition.", [])
                reachability(node)
            for inner in bodies(node):
                branch_rules(inner)

    def reachability(node):
        later = node.elif_offsets[0] if node.elifs else node.else_offset
        if node.cond.const is False:
            if node.elifs:
                removals = []
            elif node.else_body is None:
                removals = [(node.offset, node.end, True)]
            else:
                removals = [(node.offset, node.else_offset, True), (node.end, node.end, True)]
            add("unreachable-branch", node.offset, 3,
                "@if condition is always false — the then-body is dead code.", removals)
        elif node.cond.const is True and later is not None:
            add("unreachable-branch", node.offset, 3,
                "@if condition is always true — @elseif/@else branches are unreachable.",
                [(node.offset, node.offset, True), (later, node.end, True)])
        earlier = [node.cond.key]
        for index, ((cond, _), at) in enumerate(zip(node.elifs, node.elif_offsets)):
            if index + 1 < len(node.elifs):
                boundary = node.elif_offsets[index + 1]
            else:
                boundary = node.else_offset if node.else_offset is not None else node.end
            if cond.key in earlier:
                add("unreachable-branch", at, 7, "@elseif condition is structurally identical to an "
                    "earlier branch — this branch can never be reached.", [(at, boundary, False)])
            elif cond.const is True:
                add("unreachable-branch", at, 7, "@elseif condition is always true.", [])
            elif cond.const is False:
                add("unreachable-branch", at, 7,
                    "@elseif condition is always false — this branch is dead code.",
                    [(at, boundary, False)])
            earlier.append(cond.key)

    def duplicates(nodes):
        seen_imports, seen_exports = set(), set()
        for node in nodes:
            if isinstance(node, Line) and node.kind == "import":
                key = normalize_import_key(node.key)
                if key in seen_imports:
                    add("duplicate-import", node.offset, 7,
                        f"Duplicate import: '{node.key}' is imported more than once.",
                        [(node.offset, node.offset, True)])
                seen_imports.add(key)
            elif isinstance(node, Line) and node.kind == "export":
                if node.key in seen_exports:
                    add("duplicate-export", node.offset, 7,
                        f"Duplicate export: '{node.key}' is exported more than once.",
                        [(node.offset, node.offset, True)])
                seen_exports.add(node.key)

    empty_blocks(items)
    branch_rules(items)
    duplicates(items)
    return found


MODEL_RULES = {"empty-block", "redundant-else", "unreachable-branch", "duplicate-import",
               "duplicate-export"}


def through_line_end(text, position):
    """The offset just past the line break of the line that holds `position`."""
    newline = text.find(b"\n", position)
    return len(text) if newline < 0 else newline + 1


def apply_deletions(source, ranges):
    """Deletes the union of the byte ranges (start, end, through end of line)."""
    data = source.encode()
    spans = sorted((start, through_line_end(data, end) if whole_line else end)
                   for start, end, whole_line in ranges)
    kept, cursor = [], 0
    for start, end in spans:
        if start > cursor:
            kept.append(data[cursor:start])
        cursor = max(cursor, end)
    kept.append(data[cursor:])
    return b"".join(kept).decode()


def all_nodes(items):
    for node in items:
        yield node
        if isinstance(node, If):
            for inner in [node.then, *(b for _, b in node.elifs), node.else_body or []]:
                yield from all_nodes(inner)
        elif isinstance(node, (For, Define)):
            yield from all_nodes(node.body)


def modules_for(source):
    return {"main.zuv": source, "lib.zuv": LIB_MODULE}


def model_findings(report):
    """The diagnostics of the model's rules, by (rule, offset, length, message),
    with whether each is marked fixable; and the report's other diagnostics."""
    found, others = {}, []
    for file_report in report.files:
        for diagnostic in file_report.diagnostics:
            if diagnostic.rule in MODEL_RULES:
                key = (diagnostic.rule, diagnostic.span.offset, diagnostic.span.length,
                       diagnostic.message)
                assert key not in found, key
                found[key] = diagnostic.fixable
            else:
                others.append(diagnostic)
    return found, others


@PROPERTY
@given(model=model_template())
def test_block_and_duplicate_findings_match_the_template(model):
    items, source = model
    checked = outcome(check_virtual, modules_for(source), "main.zuv", vars=VARS_FOR_MODEL)
    assert checked[0] == "ok", (source, checked[1])
    report = lint_virtual(modules_for(source), "main.zuv", vars=VARS_FOR_MODEL)
    assert_sound_report(report, source, "main.zuv")
    found, _ = model_findings(report)
    expected = expected_findings(items)
    assert sorted(found) == sorted(key for key, _ in expected), source
    # A fix is offered only where the finding has something to delete; the
    # linter may hold one back where deleting would break the template.
    for key, removals in expected:
        assert removals or not found[key], (key, source)


@PROPERTY
@given(model=model_template())
def test_applying_the_offered_removals_keeps_the_template_valid(model):
    items, source = model
    report = lint_virtual(modules_for(source), "main.zuv", vars=VARS_FOR_MODEL)
    found, others = model_findings(report)
    ranges = [removal for key, removals in expected_findings(items) if found.get(key)
              for removal in removals]
    defines = {node.offset: node for node in all_nodes(items) if isinstance(node, Define)}
    for diagnostic in others:
        if diagnostic.rule == "unused-function" and diagnostic.fixable:
            define = defines[diagnostic.span.offset]
            assert diagnostic.message == \
                f"Function '{define.name}' is defined but never exported or called."
            ranges.append((define.offset, define.end, True))
        elif diagnostic.rule == "legacy-interpolation":
            if not diagnostic.fixable:  # an escape whose deletion would form "{{"
                assert diagnostic.fix_edits is None
                assert diagnostic.message.startswith("legacy escape `\\{`")
                continue
            assert len(diagnostic.fix_edits) == 1
            edit = diagnostic.fix_edits[0]
            if edit["new_text"] == "":  # a backslash deletion, not a rewrite
                assert source.encode()[edit["start"]:edit["end"]] == b"\\"
                ranges.append((edit["start"], edit["end"], False))
    fixed = apply_deletions(source, ranges)
    checked = outcome(check_virtual, modules_for(fixed), "main.zuv", vars=VARS_FOR_MODEL)
    assert checked[0] == "ok", (source, fixed, checked[1])


ESCAPE_FIX_CASES = [
    # (source, the offsets of the escapes that keep their deletion)
    ("a {\\{x} b }} c\n", []),
    ("{\\{literal\\}\n", [10]),
    ("\\{\\{ \\{ x\n", [5]),
    ("}\\}\\}\n", [1, 3]),
    ("\\{{\\{x\n", [3]),
]


@pytest.mark.parametrize("source, fixable_at", ESCAPE_FIX_CASES)
def test_backslash_deletions_never_open_an_interpolation(source, fixable_at):
    check(source)
    escapes = [diagnostic for file_report in lint(source).files
               for diagnostic in file_report.diagnostics
               if diagnostic.message.startswith("legacy escape")]
    assert sorted(d.span.offset for d in escapes if d.fixable) == fixable_at
    edits = [(edit["start"], edit["end"], False)
             for diagnostic in escapes for edit in diagnostic.fix_edits or []]
    assert [start for start, _, _ in edits] == fixable_at
    check(apply_deletions(source, edits))


def test_model_template_offsets_point_at_their_directives():
    """The lint properties rely on the model's offsets; this pins them down."""
    items = [Define("f0", [Text("word\n")]),
             If(CONDITIONS[0], [], [(CONDITIONS[1], [Text(" \n")])], [Text("é\n")])]
    out = Emitter()
    write_body(items, out)
    data = out.text().encode()
    assert data[items[0].offset:].startswith(b"@define f0():")
    assert data[items[1].offset:].startswith(b"@if x:")
    assert data[items[1].elif_offsets[0]:].startswith(b"@elseif  x :")
    assert data[items[1].else_offset:].startswith(b"@else:")
    assert data[items[1].end:] == b"@end\n"
    assert apply_deletions("a\n@x\nb\n", [(2, 2, True)]) == "a\nb\n"
    assert apply_deletions("a\n@x\nb\n@y\n", [(2, 4, True), (0, 2, False)]) == "b\n@y\n"
