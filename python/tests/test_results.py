"""The seven result classes: construction, getters, text forms, equality,
immutability and round trips."""

import copy
import gc
import json
import os
import pathlib
import pickle
import sys
import tracemalloc

import pytest

import zuvlang
from conftest import zuv_error
from zuvlang import (
    CheckResult, CompileResult, LintDiagnostic, LintFileReport, LintResult, Message, Span,
)

MARKDOWN = {"kind": "markdown", "output": "# Hi\n", "warnings": ["w1"], "dependencies": ["/a.zuv"]}
MESSAGES = {
    "kind": "messages",
    "messages": [{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"}],
    "warnings": [], "dependencies": [],
}
EDITS = '[{"end":4,"new_text":"{{ x }}","start":0}]'
REPORT = {
    "files": [{
        "file": "input.zuv",
        "diagnostics": [{
            "rule": "empty-block", "severity": "warn", "message": "empty @if body",
            "help": "remove it", "fixable": True, "span": {"offset": 3, "length": 4},
            "fix_edits": [{"start": 0, "end": 4, "new_text": ""}],
        }],
    }],
    "truncated": False, "version": 1,
}


def instances():
    """One instance per class, built through the public constructors."""
    span = Span(3, 4, 1, 2)
    diagnostic = LintDiagnostic("empty-block", "warn", "m", "h", True, span, EDITS)
    return [
        span,
        Message("user", "hi\n"),
        CheckResult(["w1", "w2"]),
        CompileResult(MARKDOWN),
        CompileResult(MESSAGES),
        diagnostic,
        LintFileReport("input.zuv", [diagnostic]),
        LintResult(REPORT),
    ]


INSTANCES = instances()
IDS = [type(obj).__name__ for obj in INSTANCES]


# ---- shared properties ------------------------------------------------------

@pytest.mark.parametrize("obj", INSTANCES, ids=IDS)
def test_round_trips_give_equal_instances(obj):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(obj, protocol)) == obj
    assert copy.deepcopy(obj) == obj
    assert copy.copy(obj) == obj
    cls, args = obj.__reduce__()
    assert cls is type(obj) and cls(*args) == obj


@pytest.mark.parametrize("obj", INSTANCES, ids=IDS)
def test_to_json_is_the_compact_sorted_text_of_to_dict(obj):
    text = obj.to_json()
    expected = obj.to_dict()
    if isinstance(obj, CompileResult):
        expected = {k: v for k, v in expected.items() if not (k == "sourceMap" and v is None)}
    assert json.loads(text) == expected
    assert text == json.dumps(json.loads(text), sort_keys=True, separators=(",", ":"), ensure_ascii=False)


@pytest.mark.parametrize("obj", INSTANCES, ids=IDS)
def test_instances_are_immutable_and_unhashable(obj):
    with pytest.raises(AttributeError):
        obj.anything = 1
    for name in [n for n, v in vars(type(obj)).items() if isinstance(v, type(Span.offset))]:
        with pytest.raises(AttributeError):
            setattr(obj, name, None)
        with pytest.raises(AttributeError):
            delattr(obj, name)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        hash(obj)
    with pytest.raises(TypeError):
        {obj}  # noqa: B018


@pytest.mark.parametrize("obj", INSTANCES, ids=IDS)
def test_comparison_with_other_types(obj):
    assert (obj == "text") is False
    assert (obj != None) is True  # noqa: E711
    assert obj != Span(0, 0) or isinstance(obj, Span)
    with pytest.raises(TypeError):
        obj < obj  # noqa: B015


@pytest.mark.parametrize("cls", [type(obj) for obj in INSTANCES[:4]] + [LintDiagnostic, LintFileReport, LintResult])
def test_classes_are_final_and_their_types_fixed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        cls.extra = 1
    assert cls.__module__ == "zuvlang" and getattr(zuvlang, cls.__name__) is cls


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


@pytest.mark.skipif(not pathlib.Path("/proc/self/statm").exists(), reason="needs /proc")
@pytest.mark.skipif(bool(os.environ.get("ZUV_SANITIZED")), reason="sanitizer shadow memory")
def test_no_leaks_in_many_constructions():
    def build():
        for obj in instances():
            obj.to_dict(), obj.to_json(), obj.__reduce__(), repr(obj), obj == obj
        CompileResult(MESSAGES).messages, LintResult(REPORT).files
        for bad in ([None], 5):
            try:
                LintFileReport("f", bad)
            except zuvlang.ZuvError:
                pass
        try:
            LintDiagnostic("r", "s", "m", fix_edits_json="[1,")
        except ValueError:
            pass

    for _ in range(1_000):
        build()
    gc.collect()
    tracemalloc.start()
    python_before, rss_before = tracemalloc.get_traced_memory()[0], resident_bytes()
    for _ in range(10_000):
        build()
    gc.collect()
    python_grown = tracemalloc.get_traced_memory()[0] - python_before
    rss_grown = resident_bytes() - rss_before
    tracemalloc.stop()
    # Python objects (tracemalloc) and the C++ records (resident memory): a
    # leaked record per construction would add several megabytes.
    assert python_grown < 100_000
    assert rss_grown < 2_000_000


def test_getters_build_new_objects_each_time():
    result = CompileResult(MESSAGES)
    assert result.messages is not result.messages
    assert result.warnings is not result.warnings
    report = LintResult(REPORT)
    assert report.files[0] is not report.files[0]
    assert report.files[0].diagnostics[0].span is not report.files[0].diagnostics[0].span


# A long non-ASCII output reaches Python by another road than a short or
# ASCII one (from 16 KiB to 1 MiB of UTF-8); both must give the same text.
def text_of(unit, output_bytes):
    """`unit` repeated to a text whose output (with its final newline) has
    `output_bytes` bytes of UTF-8."""
    wanted = output_bytes - 1
    repeated = unit * (wanted // len(unit.encode()))
    return repeated + "x" * (wanted - len(repeated.encode()))


@pytest.mark.parametrize(("unit", "output_bytes"), [
    ("ascii ", 16 * 1024), ("é", 16 * 1024 - 1), ("é", 16 * 1024), ("—", 16 * 1024 + 2),
    ("a😀", 64 * 1024), ("\ufeffleading mark ", 64 * 1024), ("\uffff\U0010ffff\x80", 20_000),
    ("a\x00b\u0800", 20_000), (" ×", 1024 * 1024), (" ×", 1024 * 1024 + 1),
], ids=["ascii", "just below", "at the start", "3-byte", "astral", "byte order mark first",
        "highest code points", "nul and lowest 3-byte", "at the end", "past the end"])
def test_long_outputs_arrive_whole(unit, output_bytes):
    text = text_of(unit, output_bytes)
    result = zuvlang.compile("{{ v }}", vars={"v": text})
    unread = zuvlang.compile("{{ v }}", vars={"v": text})
    assert len(result.output.encode()) == output_bytes
    assert result.output == text + "\n"
    # The `str` is made once and kept; reading it changes nothing else.
    assert result.output is result.output
    assert result == unread and unread.output == result.output
    assert json.loads(result.to_json())["output"] == result.output


# ---- Span and Message -------------------------------------------------------

def test_span():
    span = Span(0, 0, None, 5)
    assert (span.offset, span.length, span.line, span.column) == (0, 0, None, 5)
    assert repr(span) == "Span(offset=0, length=0, line=None, column=5)"
    assert span.to_dict() == {"column": 5, "length": 0, "line": None, "offset": 0}
    assert list(span.to_dict()) == ["column", "length", "line", "offset"]
    assert span.to_json() == '{"column":5,"length":0,"line":null,"offset":0}'
    assert Span(1, 2) == Span(1, 2, None, None) != Span(1, 2, 0, None)
    assert Span(offset=2**64 - 1, length=1).to_json() == '{"column":null,"length":1,"line":null,"offset":18446744073709551615}'


def test_message():
    message = Message(role=" user ", content="a\nb\u001b\u00e9")
    assert (message.role, message.content) == (" user ", "a\nb\u001b\u00e9")
    assert repr(message) == 'Message(role=" user ", content="a\\nb\\u{1b}\u00e9")'
    assert message.to_dict() == {"content": "a\nb\u001b\u00e9", "role": " user "}
    assert message.to_json() == '{"content":"a\\nb\\u001b\u00e9","role":" user "}'
    assert Message("a", "b") != Message("a", "c")


# ---- LintDiagnostic ---------------------------------------------------------

def test_diagnostic_defaults():
    diagnostic = LintDiagnostic("rule", "sev", "msg")
    assert (diagnostic.help, diagnostic.span, diagnostic.fix_edits, diagnostic.fixable) == (None, None, None, False)
    data = diagnostic.to_dict()
    assert list(data) == ["fix_edits", "fixable", "help", "message", "rule", "severity", "span"]
    assert data == {"fix_edits": None, "fixable": False, "help": None, "message": "msg",
                    "rule": "rule", "severity": "sev", "span": None}
    assert repr(diagnostic) == 'LintDiagnostic(rule="rule", severity="sev", message="msg", fixable=false)'
    assert diagnostic.__reduce__() == (LintDiagnostic, ("rule", "sev", "msg", None, False, None, None))


def test_diagnostic_span_object_shows_only_present_position_keys():
    diagnostic = LintDiagnostic("r", "s", "m", span=Span(3, 4))
    assert diagnostic.to_dict()["span"] == {"length": 4, "offset": 3}
    assert diagnostic.span.to_dict() == {"column": None, "length": 4, "line": None, "offset": 3}
    assert LintDiagnostic("r", "s", "m", span=Span(3, 4, 1, 2)).to_dict()["span"] == {
        "column": 2, "length": 4, "line": 1, "offset": 3}


def test_diagnostic_fix_edits():
    diagnostic = LintDiagnostic("r", "s", "m", fix_edits_json=' \n[{"start":1,"end":2,"new_text":"x"}] ')
    assert diagnostic.fix_edits == [{"end": 2, "new_text": "x", "start": 1}]
    assert diagnostic.__reduce__()[1][6] == '[{"end":2,"new_text":"x","start":1}]'
    assert LintDiagnostic("r", "s", "m", fix_edits_json="[]").fix_edits == []
    assert LintDiagnostic("r", "s", "m", fix_edits_json="[5]").fix_edits == [5]
    assert LintDiagnostic("r", "s", "m", fix_edits_json="[]") != LintDiagnostic("r", "s", "m")
    assert LintDiagnostic("r", "s", "m", fixable=True).fix_edits is None


@pytest.mark.parametrize(("text", "position"), [
    ('{"start": 1}', False), ("[1, 2", True), ("[] x", True), ("[1,]", True), ("", True),
    ("[" * 128 + "]" * 128, True), ('["\\ud800"]', True), ("[1e999]", True),
], ids=["object", "unclosed", "trailing text", "trailing comma", "empty", "128 levels",
        "lone surrogate escape", "number too large"])
def test_invalid_fix_edits_json_raises_value_error(text, position):
    with pytest.raises(ValueError) as caught:
        LintDiagnostic("r", "s", "m", fix_edits_json=text)
    assert type(caught.value) is ValueError
    assert str(caught.value).startswith("fix_edits_json is not valid JSON: ")
    assert (" at line " in str(caught.value)) == position


def test_fix_edits_json_nesting_limit():
    assert LintDiagnostic("r", "s", "m", fix_edits_json="[" * 127 + "]" * 127).fix_edits is not None
    with pytest.raises(ValueError, match="line 1 column"):
        LintDiagnostic("r", "s", "m", fix_edits_json="[" * 128 + "]" * 128)


# ---- LintFileReport ---------------------------------------------------------

def test_file_report():
    diagnostic = LintDiagnostic("r", "s", "m")
    report = LintFileReport("a\tb", (d for d in [diagnostic, diagnostic]))
    assert report.file == "a\tb" and report.diagnostics == [diagnostic, diagnostic]
    assert repr(report) == 'LintFileReport(file="a\\tb", diagnostics=<2 item(s)>)'
    assert report.to_dict() == {"diagnostics": [diagnostic.to_dict()] * 2, "file": "a\tb"}
    assert LintFileReport("f", "").diagnostics == []
    assert LintFileReport("f", []) != LintFileReport("f", [diagnostic])
    assert LintFileReport("f", []) != LintFileReport("g", [])


@pytest.mark.parametrize(("diagnostics", "message"), [
    (5, "diagnostics must be iterable: TypeError: 'int' object is not iterable"),
    ([None], "diagnostics must be a list of LintDiagnostic: 'None' is not an instance of 'LintDiagnostic'"),
    ("ab", "diagnostics must be a list of LintDiagnostic: 'str' object is not an instance of 'LintDiagnostic'"),
    ([LintDiagnostic("r", "s", "m"), Span(0, 0)],
     "diagnostics must be a list of LintDiagnostic: 'Span' object is not an instance of 'LintDiagnostic'"),
])
def test_file_report_errors(diagnostics, message):
    error = zuv_error(LintFileReport, "f", diagnostics)
    assert (error.code, error.message, error.help, error.span) == ("zuv::invalid_options", message, None, None)


def test_file_report_iterator_errors_propagate():
    def failing():
        yield LintDiagnostic("r", "s", "m")
        raise KeyError("inner")

    with pytest.raises(KeyError, match="inner"):
        LintFileReport("f", failing())


# ---- LintResult -------------------------------------------------------------

def test_lint_result_from_a_report():
    result = LintResult(REPORT)
    assert (result.version, result.truncated, result.lint_warnings) == (1, False, [])
    [report] = result.files
    [diagnostic] = report.diagnostics
    assert report.file == "input.zuv"
    assert (diagnostic.rule, diagnostic.help, diagnostic.fixable, diagnostic.span) == (
        "empty-block", "remove it", True, Span(3, 4))
    assert diagnostic.fix_edits == [{"end": 4, "new_text": "", "start": 0}]
    assert report.to_dict() == result.to_dict()["files"][0]
    assert "lint_warnings" not in result.to_dict()
    assert repr(result) == "LintResult(version=1, files=<1 file(s)>, truncated=false)"


def test_lint_result_from_an_empty_dict():
    result = LintResult({})
    assert (result.version, result.files, result.truncated, result.lint_warnings) == (1, [], False, [])
    assert repr(result) == "LintResult(version=1, files=<0 file(s)>, truncated=false)"
    assert result.to_dict() == {} and result.to_json() == "{}"


@pytest.mark.parametrize(("canonical", "version", "truncated"), [
    ({"version": 2.0}, 1, False), ({"version": -1}, 1, False), ({"version": 7}, 7, False),
    ({"truncated": 1}, 1, False), ({"truncated": "true"}, 1, False), ({"truncated": True}, 1, True),
    ([], 1, False), ("text", 1, False),
])
def test_lint_result_readers_default(canonical, version, truncated):
    result = LintResult(canonical)
    assert (result.version, result.truncated) == (version, truncated)


def test_lint_result_reads_odd_files_leniently():
    result = LintResult({"files": [5, {"file": 1, "diagnostics": [7, {"span": {"offset": 1}},
                                                                 {"span": {"offset": 1, "length": -2}},
                                                                 {"span": {"offset": 1, "length": 2, "line": 1.5}},
                                                                 {"fix_edits": [1, "x"], "fixable": "yes", "help": 3}]}],
                         "lint_warnings": ["w", 3, "v"]})
    first, second = result.files
    assert (first.file, first.diagnostics) == ("", [])
    assert second.file == ""
    plain, no_length, negative, fractional_line, odd = second.diagnostics
    assert plain == LintDiagnostic("", "", "")
    assert no_length.span is None and negative.span is None
    assert fractional_line.span == Span(1, 2)
    assert (odd.fix_edits, odd.fixable, odd.help) == ([1, "x"], False, None)
    assert result.lint_warnings == ["w", "v"]
    assert repr(result) == "LintResult(version=1, files=<2 file(s)>, truncated=false)"


def test_lint_result_reescapes_displayed_texts():
    canonical = {"files": [{"file": "a\nb", "diagnostics": [
        {"rule": "r\n", "message": "x\u202ey", "help": "h\r", "fix_edits": [{"new_text": "\n"}]}]}],
        "lint_warnings": ["w\u0085"], "other": "\n"}
    result = LintResult(canonical)
    data = result.to_dict()
    [file] = data["files"]
    assert file["file"] == "a\\u000Ab"
    assert file["diagnostics"][0] == {"rule": "r\n", "message": "x\\u202Ey", "help": "h\\u000D",
                                      "fix_edits": [{"new_text": "\n"}]}
    assert data["lint_warnings"] == ["w\\u0085"] and data["other"] == "\n"
    assert result.files[0].diagnostics[0].message == "x\\u202Ey"
    assert LintResult(data) == result


def test_lint_result_with_warnings():
    result = LintResult({**REPORT, "lint_warnings": ["unknown lint rule 'foo'"]})
    assert result.lint_warnings == ["unknown lint rule 'foo'"]
    assert result.to_dict()["lint_warnings"] == ["unknown lint rule 'foo'"]


# ---- CompileResult ----------------------------------------------------------

def test_compile_result_markdown():
    result = CompileResult(MARKDOWN)
    assert (result.kind, result.output, result.messages) == ("markdown", "# Hi\n", None)
    assert (result.warnings, result.dependencies, result.source_map) == (["w1"], ["/a.zuv"], None)
    assert result.to_dict() == {**MARKDOWN, "sourceMap": None}
    assert "sourceMap" not in result.to_json()
    assert repr(result) == 'CompileResult(kind=\'markdown\', output="# Hi\\n", warnings=["w1"], dependencies=["/a.zuv"])'
    assert CompileResult(result.to_dict()) != result
    assert pickle.loads(pickle.dumps(result)) == result


def test_compile_result_messages():
    result = CompileResult(MESSAGES)
    assert result.output is None
    assert result.messages == [Message("system", "be brief"), Message("user", "hi")]
    assert "output" not in result.to_dict()
    assert repr(result) == "CompileResult(kind='messages', messages=<2 item(s)>, warnings=[], dependencies=[])"


def test_compile_result_source_map():
    source_map = {"version": 3, "sources": ["<source>"], "names": [], "mappings": "AAAA"}
    result = CompileResult({**MARKDOWN, "sourceMap": source_map})
    assert result.source_map == source_map
    assert repr(result).endswith(", source_map=<present>)")
    null_map = CompileResult({"kind": "markdown", "sourceMap": None})
    assert null_map.source_map is None
    assert repr(null_map) == "CompileResult(kind='markdown', output=\"\", warnings=[], dependencies=[], source_map=<present>)"
    assert null_map.to_json() == '{"kind":"markdown","sourceMap":null}'


def test_compile_result_from_an_empty_dict():
    result = CompileResult({})
    assert (result.kind, result.output, result.messages) == ("", None, None)
    assert (result.warnings, result.dependencies) == ([], [])
    assert repr(result) == 'CompileResult(kind=\'markdown\', output="", warnings=[], dependencies=[])'
    assert result.to_dict() == {"sourceMap": None}


@pytest.mark.parametrize("canonical", [[], "text", 5, None], ids=["list", "str", "int", "None"])
def test_compile_result_accepts_any_json_value(canonical):
    result = CompileResult(canonical)
    assert result.to_dict() == canonical and result.kind == ""
    assert repr(result) == 'CompileResult(kind=\'markdown\', output="", warnings=[], dependencies=[])'


def test_compile_result_readers_skip_other_kinds():
    result = CompileResult({"kind": 3, "output": 4, "warnings": [1, "w", None], "dependencies": "d",
                            "messages": [5, {"role": 1, "content": "c"}]})
    assert (result.kind, result.output, result.warnings, result.dependencies) == ("", None, ["w"], [])
    assert result.messages == [Message("", ""), Message("", "c")]
    unknown = CompileResult({"kind": "other", "output": "x\u200b"})
    assert repr(unknown) == 'CompileResult(kind=\'markdown\', output="x\\u{200b}", warnings=[], dependencies=[])'


def test_json_equality_keeps_number_forms_apart():
    assert CompileResult({"a": 1}) != CompileResult({"a": 1.0})
    assert CompileResult({"a": 1}) == CompileResult({"a": 1})
    assert CompileResult({"a": True}) != CompileResult({"a": 1})
    assert LintResult({"version": 1}) != LintResult({"version": 1.0})
    assert CompileResult({"a": [1, {"b": "c"}]}) == CompileResult({"a": (1, {"b": "c"})})
    assert CompileResult({"b": 1, "a": 2}) == CompileResult({"a": 2, "b": 1})


def test_to_json_escapes_only_what_json_requires():
    result = CompileResult({"t": "\u001b\u00e9/\u007f\"\\\b\f\n\r\t\u2028"})
    assert result.to_json() == '{"t":"\\u001b\u00e9/\u007f\\"\\\\\\b\\f\\n\\r\\t\u2028"}'


@pytest.mark.parametrize("cls", [CompileResult, LintResult])
def test_unconvertible_canonical_is_an_option_error(cls):
    error = zuv_error(cls, {"a": object()})
    assert (error.code, error.message) == ("zuv::invalid_options",
                                           f"invalid {cls.__name__} state: unsupported type 'object'")


# ---- CheckResult ------------------------------------------------------------

def test_check_result():
    result = CheckResult(("a\n", "b"))
    assert result.warnings == ["a\n", "b"]
    assert result.to_dict() == {"warnings": ["a\n", "b"]}
    assert repr(result) == 'CheckResult(warnings=["a\\n", "b"])'
    assert CheckResult([]).to_json() == '{"warnings":[]}'
    assert repr(CheckResult([])) == "CheckResult(warnings=[])"
    assert CheckResult(["a"]) != CheckResult(["a", "a"])


def test_conversion_depth_is_capped_even_with_a_raised_recursion_limit():
    def nested(levels):
        value = []
        for _ in range(levels - 1):
            value = [value]
        return value

    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(1_000_000)
    try:
        deep = CompileResult(nested(512))
        assert deep == pickle.loads(pickle.dumps(deep)) and deep.to_json() == "[" * 512 + "]" * 512
        with pytest.raises(RecursionError):
            CompileResult(nested(513))
        with pytest.raises(RecursionError):
            LintResult(nested(1_000_000))
    finally:
        sys.setrecursionlimit(limit)
