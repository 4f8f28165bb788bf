"""Argument binding and conversion: the texts, the notes and their order."""

import pathlib

import pytest

try:
    import numpy
except ImportError:  # numpy is optional: its scalar is tested only where installed
    numpy = None

from conftest import passes_options, zuv_error
from zuvlang import (
    CheckResult, CompileResult, LintDiagnostic, LintFileReport, Message, Span, check,
    check_file, compile, compile_file, compile_virtual, lint, lint_virtual, scan_imports,
)

BINDING_ERRORS = [
    ("too many positional", compile, ("a", "b"), {},
     "compile() takes 1 positional arguments but 2 were given"),
    ("too many positional, two parameters", lint_virtual, ({}, "e", "x"), {},
     "lint_virtual() takes 2 positional arguments but 3 were given"),
    ("positional-only passed by keyword", scan_imports, (), {"source": "x"},
     "scan_imports() got some positional-only arguments passed as keyword arguments: 'source'"),
    ("unexpected keyword fails before the set-aside one", scan_imports, (), {"source": "x", "bad": 1},
     "scan_imports() got an unexpected keyword argument 'bad'"),
    ("missing one", compile, (), {}, "compile() missing 1 required positional argument: 'source'"),
    ("missing two", compile_virtual, (), {},
     "compile_virtual() missing 2 required positional arguments: 'modules' and 'entry'"),
    ("missing the second", compile_virtual, ({},), {"vars": None},
     "compile_virtual() missing 1 required positional argument: 'entry'"),
    ("multiple values", compile, ("x",), {"source": "y"},
     "compile() got multiple values for argument 'source'"),
    ("keywords in call order: multiple values first", compile, ("x",), {"source": "y", "nope": 1},
     "compile() got multiple values for argument 'source'"),
    ("keywords in call order: unexpected first", compile, ("x",), {"nope": 1, "source": "y"},
     "compile() got an unexpected keyword argument 'nope'"),
    ("option of another function", check_file, ("p",), {"source_map": True},
     "check_file() got an unexpected keyword argument 'source_map'"),
    ("keyword-only given positionally", check, ("x", None), {},
     "check() takes 1 positional arguments but 2 were given"),
    ("constructor missing two", Span, (), {},
     "Span.__new__() missing 2 required positional arguments: 'offset' and 'length'"),
    ("constructor missing three", LintDiagnostic, (), {},
     "LintDiagnostic.__new__() missing 3 required positional arguments: 'rule', 'severity', and 'message'"),
    ("constructor missing one", CompileResult, (), {},
     "CompileResult.__new__() missing 1 required positional argument: 'canonical'"),
    ("constructor too many", Span, (1, 2, 3, 4, 5), {},
     "Span.__new__() takes 4 positional arguments but 5 were given"),
    ("constructor multiple values", Message, ("a",), {"role": "b"},
     "Message.__new__() got multiple values for argument 'role'"),
    ("constructor unexpected keyword", Message, (), {"role": "a", "content": "b", "x": 1},
     "Message.__new__() got an unexpected keyword argument 'x'"),
]


@pytest.mark.parametrize(("what", "call", "args", "kwargs", "message"), BINDING_ERRORS,
                         ids=[case[0] for case in BINDING_ERRORS])
def test_binding_errors(what, call, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        call(*args, **kwargs)
    assert str(caught.value) == message
    assert not hasattr(caught.value, "__notes__")


class FakePath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class bool_:  # noqa: N801 - named like numpy's scalar type
    __module__ = "numpy"

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


CONVERSION_ERRORS = [
    ("bytes source", compile, (b"x",), {}, TypeError, "'bytes' object is not an instance of 'str'", "source"),
    ("None source", compile, (None,), {}, TypeError, "'None' is not an instance of 'str'", "source"),
    ("lone surrogate source", compile, ("\ud800",), {}, UnicodeEncodeError, None, "source"),
    ("lone surrogate in a long source", compile, ("é" * (1 << 20) + "\ud800",), {}, UnicodeEncodeError,
     None, "source"),
    ("None flag of compile", compile, ("x",), {"source_map": None}, TypeError,
     "'None' is not an instance of 'bool'", "source_map"),
    ("int flag", compile, ("x",), {"sources_content": 1}, TypeError,
     "'int' object is not an instance of 'bool'", "sources_content"),
    ("int flag of check", check, ("x",), {"source_map": 0}, TypeError,
     "'int' object is not an instance of 'bool'", "source_map"),
    ("bytes path", compile_file, (b"p",), {}, TypeError, "'bytes' object is not an instance of 'str'", "path"),
    ("path-like giving bytes", compile_file, (FakePath(b"p"),), {}, TypeError,
     "'bytes' object is not an instance of 'str'", "path"),
    ("int path", compile_file, (3,), {}, TypeError,
     "expected str, bytes or os.PathLike object, not int", "path"),
    ("bytes base_path", compile, ("x",), {"base_path": b"d"}, TypeError,
     "'bytes' object is not an instance of 'str'", "base_path"),
    ("int entry", compile_virtual, ({}, 5), {}, TypeError, "'int' object is not an instance of 'str'", "entry"),
    ("source before the flags", compile, (b"x",), {"source_map": None}, TypeError,
     "'bytes' object is not an instance of 'str'", "source"),
    ("conversion before any option", compile, ("x",), {"vars": [1], "source_map": None}, TypeError,
     "'None' is not an instance of 'bool'", "source_map"),
    ("negative span offset", Span, (-1, 0), {}, OverflowError, None, "offset"),
    ("span length past 64 bits", Span, (0, 2**64), {}, OverflowError, None, "length"),
    ("float span line", Span, (0, 0, 1.0), {}, TypeError, "'float' object is not an instance of 'int'", "line"),
    ("int role", Message, (1, "x"), {}, TypeError, "'int' object is not an instance of 'str'", "role"),
    ("int fixable", LintDiagnostic, ("r", "s", "m"), {"fixable": 1}, TypeError,
     "'int' object is not an instance of 'bool'", "fixable"),
    ("None fixable", LintDiagnostic, ("r", "s", "m"), {"fixable": None}, TypeError,
     "'None' is not an instance of 'bool'", "fixable"),
    ("int help", LintDiagnostic, ("r", "s", "m", 3), {}, TypeError,
     "'int' object is not an instance of 'str'", "help"),
    ("span that is not a Span", LintDiagnostic, ("r", "s", "m"), {"span": 5}, TypeError,
     "'int' object is not an instance of 'Span'", "span"),
    ("bytes fix edits", LintDiagnostic, ("r", "s", "m"), {"fix_edits_json": b"[]"}, TypeError,
     "'bytes' object is not an instance of 'str'", "fix_edits_json"),
    ("str warnings", CheckResult, ("abc",), {}, TypeError, "Can't extract `str` to `Vec`", "warnings"),
    ("warnings not a sequence", CheckResult, (5,), {}, TypeError,
     "'int' object is not an instance of 'Sequence'", "warnings"),
    ("warnings set is not a sequence", CheckResult, ({"a"},), {}, TypeError,
     "'set' object is not an instance of 'Sequence'", "warnings"),
    ("warning that is not a str", CheckResult, (["a", 1],), {}, TypeError,
     "'int' object is not an instance of 'str'", "warnings"),
    ("int file label", LintFileReport, (5, []), {}, TypeError, "'int' object is not an instance of 'str'", "file"),
]


@pytest.mark.parametrize(("what", "call", "args", "kwargs", "error", "message", "param"), CONVERSION_ERRORS,
                         ids=[case[0] for case in CONVERSION_ERRORS])
def test_conversion_errors_carry_the_parameter_note(what, call, args, kwargs, error, message, param):
    with pytest.raises(error) as caught:
        call(*args, **kwargs)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{param}'"]


# From a million characters on, a source that is not ASCII is encoded for
# the call alone rather than cached in the str; the core sees the same text.
@pytest.mark.parametrize("length", [(1 << 20) - 1, 1 << 20], ids=["cached", "for the call"])
def test_long_non_ascii_sources(length):
    source = "é" * length + " {{ v }}\n{{ missing }}"
    error = zuv_error(compile, source, vars={"v": "ü"})
    assert (error.code, error.span.offset, error.span.line, error.span.column) == (
        "zuv::undefined_var", 2 * length + 9, 2, 1)
    assert compile(source[:-14], vars={"v": "ü"}).output == "é" * length + " ü\n"
    assert check(source[:-14], vars={"v": "ü"}).warnings == []


class Unasked(str):
    def isascii(self):
        raise AssertionError("the binding asks str itself")


def test_long_source_subclass_keeps_its_text():
    source = Unasked("é" * (1 << 20) + " {{ v }}")
    assert compile(source, vars={"v": "ü"}).output == "é" * (1 << 20) + " ü\n"


class Text(str):
    pass


ACCEPTED = [
    ("str subclass source", compile, (Text("x"),), {}),
    ("source by keyword", compile, (), {"source": "x"}),
    ("path object", compile_file, (pathlib.Path("t.zuv"),), {}),
    ("path-like object", check_file, (FakePath("t.zuv"),), {}),
    ("lone surrogate path is refused later, not here", compile_file, ("\ud800.zuv",), {}),
    ("path-like base_path", lint, ("x",), {"base_path": FakePath("d")}),
    ("None base_path", compile, ("x",), {"base_path": None}),
    ("numpy-named bool flag by truth value", compile, ("x",), {"source_map": bool_(False), "sources_content": bool_(False)}),
    ("None flags of check are absent", check, ("x",), {"source_map": None, "sources_content": None}),
    ("None options", lint, ("x",), {"vars": None, "rules": None}),
]


@pytest.mark.parametrize(("what", "call", "args", "kwargs"), ACCEPTED, ids=[case[0] for case in ACCEPTED])
def test_accepted_arguments(what, call, args, kwargs):
    passes_options(call, *args, **kwargs)


@pytest.mark.skipif(numpy is None, reason="numpy is not installed")
def test_numpy_bool_flags():
    passes_options(compile, "x", source_map=numpy.bool_(True), sources_content=numpy.bool_(True))
    passes_options(check, "x", source_map=None, sources_content=None)
    with pytest.raises(Exception, match="requires"):
        compile("x", source_map=numpy.bool_(False), sources_content=numpy.bool_(True))


def test_numpy_named_bool_is_read_by_its_truth_value():
    # sources_content without source_map is refused only when it is true
    passes_options(compile, "x", sources_content=bool_(False))
    with pytest.raises(Exception, match="requires"):
        compile("x", sources_content=bool_(True))


@pytest.mark.parametrize(("offset", "length", "line", "column"), [
    (0, 0, None, 5),
    (2**64 - 1, 2**64 - 1, 2**64 - 1, 2**64 - 1),
    (True, False, None, None),
])
def test_span_accepts_the_whole_unsigned_range(offset, length, line, column):
    span = Span(offset, length, line, column)
    assert (span.offset, span.length, span.line, span.column) == (offset, length, line, column)
