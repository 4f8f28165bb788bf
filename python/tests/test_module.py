"""The module shell: exported names, the exception type, re-import."""

import importlib
import importlib.util
import inspect
import sys

import pytest

import zuvlang
from zuvlang import _zuvlang

NAMES = [
    "ZuvError", "Span", "Message", "CheckResult", "CompileResult", "LintDiagnostic",
    "LintFileReport", "LintResult", "compile", "compile_file", "compile_virtual", "check",
    "check_file", "check_virtual", "scan_imports", "lint", "lint_file", "lint_virtual",
]
CLASSES = NAMES[1:8]
FUNCTIONS = NAMES[8:]


def test_all_lists_the_eighteen_names_in_order():
    assert _zuvlang.__all__ == NAMES
    assert zuvlang.__all__ == NAMES


def test_package_reexports_the_native_objects():
    for name in NAMES:
        assert getattr(zuvlang, name) is getattr(_zuvlang, name)


def test_module_doc():
    assert _zuvlang.__doc__.startswith(
        "The native extension module — registered as `zuvlang._zuvlang`.\n\n`gil_used = false`")


def test_zuv_error_type():
    error = _zuvlang.ZuvError
    assert (error.__module__, error.__name__, error.__qualname__) == ("_zuvlang", "ZuvError", "ZuvError")
    assert error.__bases__ == (Exception,)
    assert error.__doc__ == (
        "Raised for every ZUV compilation failure.\n\n"
        "Carries structured attributes: `code` (str), `message` (str), `help` (str | None),\n"
        "and `span` (Span | None). `str(err) == err.message`.")


@pytest.mark.parametrize("name", CLASSES)
def test_class_names(name):
    cls = getattr(_zuvlang, name)
    assert (cls.__module__, cls.__qualname__, cls.__name__) == ("zuvlang", name, name)


@pytest.mark.parametrize(("name", "signature"), [
    ("compile", "(source, *, vars=None, base_path=None, source_map=False, sources_content=False)"),
    ("compile_file", "(path, *, vars=None, source_map=False, sources_content=False)"),
    ("compile_virtual", "(modules, entry, *, vars=None, source_map=False, sources_content=False)"),
    ("check", "(source, *, vars=None, base_path=None, source_map=None, sources_content=None)"),
    ("check_file", "(path, *, vars=None)"),
    ("check_virtual", "(modules, entry, *, vars=None)"),
    ("scan_imports", "(source, /)"),
    ("lint", "(source, *, vars=None, base_path=None, rules=None)"),
    ("lint_file", "(path, *, vars=None, rules=None)"),
    ("lint_virtual", "(modules, entry, *, vars=None, rules=None)"),
])
def test_function_signatures(name, signature):
    function = getattr(_zuvlang, name)
    assert str(inspect.signature(function)) == signature
    assert function.__module__ == _zuvlang.__name__
    assert function.__self__ is _zuvlang
    assert not function.__doc__.startswith(name)  # the signature line is not part of the doc


@pytest.mark.parametrize(("name", "signature"), [
    ("Span", "(offset, length, line=None, column=None)"),
    ("Message", "(role, content)"),
    ("CheckResult", "(warnings)"),
    ("CompileResult", "(canonical)"),
    ("LintDiagnostic",
     "(rule, severity, message, help=None, fixable=False, span=None, fix_edits_json=None)"),
    ("LintFileReport", "(file, diagnostics)"),
    ("LintResult", "(canonical)"),
])
def test_class_signatures(name, signature):
    cls = getattr(_zuvlang, name)
    assert cls.__text_signature__ == signature
    for method in ("to_dict", "to_json", "__reduce__"):
        assert getattr(cls, method).__text_signature__ == "($self)"


def test_second_import_reuses_the_types():
    first = sys.modules.pop("zuvlang._zuvlang")
    try:
        second = importlib.import_module("zuvlang._zuvlang")
        assert second is not first
        for name in ["ZuvError", *CLASSES]:
            assert getattr(second, name) is getattr(first, name)
        for name in FUNCTIONS:
            assert getattr(second, name) is not getattr(first, name)
            assert getattr(second, name).__self__ is second
        with pytest.raises(first.ZuvError):
            second.check("x", source_map=False)
    finally:
        sys.modules["zuvlang._zuvlang"] = first


def test_calls_from_many_threads():
    import threading

    failures = []

    def work():
        try:
            for i in range(300):
                span = _zuvlang.Span(i, 1)
                assert _zuvlang.LintDiagnostic("r", "s", "m", span=span).span == span
                try:
                    _zuvlang.compile("x", vars=[i])
                except _zuvlang.ZuvError as error:
                    assert error.message == "options.vars must be a plain object, got array"
        except Exception as error:  # pragma: no cover - reported below
            failures.append(error)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def fresh_module():
    spec = importlib.util.find_spec("zuvlang._zuvlang")
    return spec, spec.loader.create_module(spec)


def test_exec_appends_to_an_existing_all_list():
    spec, module = fresh_module()
    module.__all__ = ["before"]
    spec.loader.exec_module(module)
    assert module.__all__ == ["before", *NAMES]


def test_exec_fails_when_all_is_not_a_list():
    spec, module = fresh_module()
    module.__all__ = ("x",)
    with pytest.raises(TypeError):
        spec.loader.exec_module(module)
    assert not hasattr(module, "ZuvError")
