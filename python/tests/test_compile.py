"""The compile and check functions: results, dependencies, warnings, errors
and the base directory."""

import json
import os
import pathlib
import pickle

import pytest

from conftest import zuv_error
from zuvlang import (
    CheckResult, CompileResult, LintResult, Message, Span, check, check_file, check_virtual, compile,
    compile_file, compile_virtual, lint, lint_file, lint_virtual,
)

LIB = "@define greet(n):\nHello, {{ n }}!\n@end\n"
MESSAGES_MAP_WARNING = ("source maps are not supported for messages-mode templates (@message blocks); "
                        "no source map will be generated")


@pytest.fixture
def project(tmp_path):
    """A project root holding main.zuv, which imports a.zuv, which imports b.zuv."""
    (tmp_path / ".zuvroot").write_text("")
    (tmp_path / "b.zuv").write_text(LIB)
    (tmp_path / "a.zuv").write_text('@import "./b.zuv" as b\n@export greet from "./b.zuv"\n')
    (tmp_path / "main.zuv").write_text('@import "./a.zuv" as a\n@import "./b.zuv" as again\n'
                                       '{{ a.greet("Ada") }}\n')
    return tmp_path.resolve()


# ---- Results ------------------------------------------------------------------

@pytest.mark.parametrize(("source", "vars", "output"), [
    ("Hello\n", None, "Hello\n"),
    ("", None, ""),
    ("  \n\n", None, ""),
    ("a  \r\nb\n\n\n", None, "a  \nb\n"),
    ("---\ntitle: T\ntype: zuv\nimports: []\n---\n# {{ title }}\n", None, "---\ntitle: T\n---\n# T\n"),
    ("---\ntitle: T\n---\n# {{ title }}\n", {"title": "V"}, "---\ntitle: T\n---\n# V\n"),
    ("{{ n }} {{ i }} {{ b }}", {"n": 1.5, "i": 2, "b": True}, "1.5 2 true\n"),
    ("@for x in xs:\n- {{ x.a }}\n@end\n", {"xs": [{"a": 1}, {"a": "two"}]}, "- 1\n- two\n"),
], ids=["plain", "empty", "blank", "line ends", "frontmatter kept without imports and type",
        "vars override frontmatter", "scalar vars", "nested vars"])
def test_markdown_result(source, vars, output):
    result = compile(source, vars=vars)
    assert type(result) is CompileResult
    assert (result.kind, result.output, result.messages) == ("markdown", output, None)
    assert (result.warnings, result.dependencies, result.source_map) == ([], [], None)
    assert result.to_dict() == {"dependencies": [], "kind": "markdown", "output": output,
                                "sourceMap": None, "warnings": []}


def test_messages_result():
    result = compile("@message system:\nA\n@end\n@message {{ who }}:\n  B  \n@end\n", vars={"who": "user"})
    assert (result.kind, result.output) == ("messages", None)
    assert result.messages == [Message("system", "A"), Message("user", "B")]
    assert result.to_dict()["messages"] == [{"content": "A", "role": "system"},
                                            {"content": "B", "role": "user"}]
    assert "output" not in result.to_dict()


def test_source_map_only_on_request():
    source = "---\nt: x\n---\n# {{ t }}\n"
    assert compile(source).source_map is None
    assert "sourceMap" not in compile(source).to_json()
    mapped = compile(source, source_map=True).source_map
    assert (mapped["version"], mapped["sources"], mapped["names"]) == (3, ["input.zuv"], [])
    assert mapped["mappings"] and "sourcesContent" not in mapped
    embedded = compile(source, source_map=True, sources_content=True).source_map
    assert embedded["sourcesContent"] == [source]
    assert embedded["mappings"] == mapped["mappings"]


def test_messages_mode_makes_no_source_map_and_says_so():
    result = compile("@message user:\nhi\n@end\n", source_map=True, sources_content=True)
    assert result.source_map is None
    assert result.warnings == [MESSAGES_MAP_WARNING]


def test_to_json_is_the_canonical_text():
    result = compile_virtual({"m.zuv": '@import "./l.zuv" as l\n{{ l.greet(v) }}\n', "l.zuv": LIB},
                             "m.zuv", vars={"v": "é\t\x01/"}, source_map=True)
    text = result.to_json()
    assert text.startswith('{"dependencies":["l.zuv"],"kind":"markdown","output":"Hello, é\\t\\u0001/!\\n",'
                           '"sourceMap":{"mappings":"')
    assert text.endswith('","names":[],"sources":["m.zuv","l.zuv"],"version":3},"warnings":[]}')
    assert CompileResult(result.to_dict()) == result


COMPILED = [
    ("markdown", lambda: compile("---\nt: x\n---\n# {{ t }}\n")),
    ("empty", lambda: compile("")),
    ("messages", lambda: compile("@message system:\nA\n@end\n@message user:\nB\n@end\n")),
    ("source map", lambda: compile("é {{ v }}\n", vars={"v": "\x01"}, source_map=True, sources_content=True)),
    ("warning and dependencies",
     lambda: compile_virtual({"main.zuv": '@import "./é.zuv" as e\n@include e\n', "é.zuv": LIB}, "main.zuv")),
]


@pytest.mark.parametrize("make", [row[1] for row in COMPILED], ids=[row[0] for row in COMPILED])
def test_a_compiled_result_reads_as_its_canonical_dict_does(make):
    result = make()
    rebuilt = CompileResult(json.loads(result.to_json()))
    assert result == rebuilt and rebuilt == result and not result != rebuilt
    for name in ("kind", "output", "messages", "warnings", "dependencies", "source_map"):
        assert getattr(result, name) == getattr(rebuilt, name), name
    assert (repr(result), result.to_dict(), result.to_json()) == (repr(rebuilt), rebuilt.to_dict(), rebuilt.to_json())
    assert pickle.loads(pickle.dumps(result)) == result
    assert make() == result
    changed = json.loads(result.to_json())
    changed["warnings"] = changed["warnings"] + ["other"]
    assert result != CompileResult(changed) and CompileResult(changed) != result


def test_compiled_results_differ_by_any_field():
    base = compile("a\n")
    assert base != compile("b\n")
    assert base != compile("a\n", source_map=True)
    assert compile("a\n", source_map=True) != compile("a\n", source_map=True, sources_content=True)
    assert compile("@message user:\na\n@end\n") != base


# ---- Dependencies ---------------------------------------------------------------

def test_dependencies_of_a_source_are_absolute_in_loading_order(project):
    result = compile((project / "main.zuv").read_text(), base_path=project)
    assert result.output == "Hello, Ada!\n"
    assert result.dependencies == [str(project / "b.zuv"), str(project / "a.zuv")]


@pytest.mark.parametrize("as_path", [False, True], ids=["str", "Path"])
def test_dependencies_of_a_file_leave_out_the_entry(project, as_path):
    entry = project / "main.zuv"
    result = compile_file(entry if as_path else str(entry))
    assert result.dependencies == [str(project / "b.zuv"), str(project / "a.zuv")]


def test_dependencies_of_a_virtual_compile_are_keys():
    modules = {"main.zuv": '@import "./a.zuv" as a\n{{ a.greet("x") }}\n',
               "a.zuv": '@import "./b.zuv" as b\n@export greet from "./b.zuv"\n', "b.zuv": LIB}
    assert compile_virtual(modules, "main.zuv").dependencies == ["b.zuv", "a.zuv"]


def test_entry_key_is_used_exactly_as_written():
    modules = {"./main.zuv": "one\n", "main.zuv": "two\n"}
    assert compile_virtual(modules, "./main.zuv").output == "one\n"
    assert zuv_error(compile_virtual, modules, "./x/../main.zuv").code == "zuv::module_not_found"


# ---- Warnings and the check functions --------------------------------------------

EMPTY_INCLUDE = {"main.zuv": '@import "./e.zuv" as e\n@include e\nbody\n', "e.zuv": "@define f():\nx\n@end\n"}


def test_check_lists_the_warnings_that_compile_lists():
    compiled = compile_virtual(EMPTY_INCLUDE, "main.zuv")
    assert compiled.warnings and compiled.warnings[0].startswith("warning: @include of 'e' produced empty output")
    checked = check_virtual(EMPTY_INCLUDE, "main.zuv")
    assert type(checked) is CheckResult and checked.warnings == compiled.warnings


@pytest.mark.parametrize(("call", "args", "kwargs"), [
    (check, ("{{ x }}",), {"vars": {"x": 1}}),
    (check, ("x",), {"source_map": None, "sources_content": None}),
    (check_virtual, ({"m.zuv": "x"}, "m.zuv"), {}),
], ids=["check", "check with None flags", "check_virtual"])
def test_check_of_a_clean_template(call, args, kwargs):
    assert call(*args, **kwargs) == CheckResult([])


def test_check_file(project):
    assert check_file(project / "main.zuv") == CheckResult([])
    assert zuv_error(check_file, project / "none.zuv").code == "zuv::file_not_found"


# ---- Errors reaching Python --------------------------------------------------------

ARITY_HELP = ("check the call site — '{}' requires a different number of arguments than were provided")

ERRORS = [
    ("syntax", "x {{ y", "zuv::syntax",
     "syntax error: unclosed `{{` interpolation — to include a literal `{{` in output, escape it as `\\{{`",
     None, (2, 2, 1, 3)),
    ("undefined variable on line 3", "a\nb\n{{ nope }}", "zuv::undefined_var", "undefined variable 'nope'",
     "define 'nope' in frontmatter or imports", (4, 4, 3, 1)),
    ("column counts characters", "éé {{ y }}", "zuv::undefined_var", "undefined variable 'y'",
     "define 'y' in frontmatter or imports", (5, 1, 1, 4)),
    ("a carriage return is a column", "\r\t{{ y }}", "zuv::undefined_var", "undefined variable 'y'",
     "define 'y' in frontmatter or imports", (2, 1, 1, 3)),
    ("undefined function", "{{ f() }}", "zuv::undefined_fn", "undefined function 'f'",
     "define 'f' with @define or import it", (0, 3, 1, 1)),
    ("arity with a signature", "@define f(a, b=1):\nx\n@end\n{{ f() }}", "zuv::arity",
     "arity mismatch for 'f': expected 1-2 arguments, got 0",
     ARITY_HELP.format("f") + "\\u000Aexpected: f(a, b = 1)", (26, 3, 4, 1)),
    ("arity of a builtin", "{{ upper(1, 2) }}", "zuv::arity", "arity mismatch for 'upper': expected 1 argument, got 2",
     ARITY_HELP.format("upper"), (0, 11, 1, 1)),
    ("type mismatch", "@if 1 == \"a\":\nx\n@end\n", "zuv::type_mismatch",
     "type mismatch: cannot compare number with string",
     "left side is number, right side is string; compare against a number literal, use '@if x:' for "
     "truthiness, or pass a string with '--set-string KEY=VALUE'", (0, 13, 1, 1)),
    ("type error", "---\nn: 1\n---\n@for i in n:\nx\n@end\n", "zuv::type_error",
     "type error: expected array for @for loop, got number",
     "@for loops require an array value; valid types are arrays (e.g. [1, 2, 3])", (13, 1, 4, 1)),
    ("recursion", "@define f():\n{{ f() }}\n@end\n{{ f() }}", "zuv::recursion",
     "recursion detected in function 'f'",
     "ZUV does not support recursive functions; restructure using @for loops or multiple @define blocks",
     None),
    ("mixed content", "text\n@message user:\nhi\n@end\n", "zuv::mixed_content",
     "mixed content: non-message content found outside @message blocks",
     "move all text and interpolations inside @message blocks, or remove the @message blocks to use "
     "plain markdown mode", (0, 4, 1, 1)),
    ("import path not relative", '@import "nope.zuv" as n\n', "zuv::import",
     "import error: import path must be relative (start with './' or '../'): \"nope.zuv\"", None, None),
    ("yaml", "---\na: [\n---\nx", "zuv::yaml",
     "YAML parse error: did not find expected node content at line 2 column 1, while parsing a flow node",
     None, None),
]


def expect_error(error, code, message, help, span):
    assert error.code == code
    if message is not None:
        assert (error.message, str(error), error.args) == (message, message, (message,))
    assert error.help == help
    if span is None:
        assert error.span is None
    else:
        assert isinstance(error.span, Span)
        assert (error.span.offset, error.span.length, error.span.line, error.span.column) == span


@pytest.mark.parametrize("case", ERRORS, ids=[case[0] for case in ERRORS])
@pytest.mark.parametrize("function", [compile, check], ids=lambda f: f.__name__)
def test_core_errors_reach_python(function, case):
    _, source, code, message, help, span = case
    expect_error(zuv_error(function, source), code, message, help, span)


@pytest.mark.parametrize(("name", "shown"), [("a\tb", "a\tb"), ("a\rb", "a\\u000Db"), ("a\u202eb", "a\\u202Eb")],
                         ids=["tab stays", "carriage return escaped", "bidi override escaped"])
def test_messages_arrive_escaped(name, shown):
    error = zuv_error(compile, f'@import "./{name}.zuv" as n\n')
    expect_error(error, "zuv::file_not_found", f"file not found: ./{shown}.zuv",
                 "check the file path and ensure the file exists", (0, 21 + len(name.encode()), 1, 1))


MODULE_NOT_FOUND_HELP = ("add the module to `options.modules` (WASM / napi / Python) or switch to the "
                         "native backend for filesystem-backed imports")
CYCLE = {"a.zuv": '@import "./b.zuv" as b\n', "b.zuv": '@import "./a.zuv" as a\n'}


@pytest.mark.parametrize(("call", "args", "code", "message", "help"), [
    (compile_virtual, ({"m.zuv": "x"}, "n.zuv"), "zuv::module_not_found",
     "module 'n.zuv' is not in the virtual module map", MODULE_NOT_FOUND_HELP),
    (check_virtual, ({"m.zuv": "x"}, "n.zuv"), "zuv::module_not_found",
     "module 'n.zuv' is not in the virtual module map", MODULE_NOT_FOUND_HELP),
    (compile_virtual, ({"a.md": "plain"}, "a.md"), "zuv::not_zuv", "not an ZUV file: a.md",
     "use .zuv extension or add 'type: zuv' to frontmatter"),
    (compile_file, ("\ud800.zuv",), "zuv::io", "path is not valid UTF-8", None),
    (check_file, ("\ud800.zuv",), "zuv::io", "path is not valid UTF-8", None),
    (compile, ("x",), "zuv::import",
     "import error: 'imports' is a reserved frontmatter key for ZUV files and cannot be set via --set", None),
], ids=["compile_virtual missing entry", "check_virtual missing entry", "not a module",
        "compile_file path not UTF-8", "check_file path not UTF-8", "vars named imports"])
def test_errors_without_span(call, args, code, message, help):
    kwargs = {"vars": {"imports": 1}} if call is compile else {}
    expect_error(zuv_error(call, *args, **kwargs), code, message, help, None)


@pytest.mark.parametrize("function", [compile_virtual, check_virtual], ids=lambda f: f.__name__)
def test_circular_import(function):
    error = zuv_error(function, CYCLE, "a.zuv")
    assert error.code == "zuv::circular_import"
    assert error.message.startswith("circular import detected: ")
    assert error.help == "check your import graph for cycles; A imports B imports A is not allowed"


# ---- Files --------------------------------------------------------------------------

@pytest.mark.parametrize(("name", "text", "code"), [
    ("plain.md", "# not a module\n", "zuv::not_zuv"),
    ("typed.md", "---\ntype: zuv\n---\nok\n", None),
    ("missing.zuv", None, "zuv::file_not_found"),
], ids=["md without type", "md with type", "missing"])
def test_compile_file_entry_kinds(tmp_path, name, text, code):
    path = tmp_path / name
    if text is not None:
        path.write_text(text)
    if code is None:
        assert compile_file(path).output == "ok\n"
    else:
        assert zuv_error(compile_file, path).code == code


def test_compile_file_refuses_a_link_as_the_entry(tmp_path):
    (tmp_path / "real.zuv").write_text("x")
    (tmp_path / "link.zuv").symlink_to(tmp_path / "real.zuv")
    assert compile_file(tmp_path / "real.zuv").output == "x\n"
    assert zuv_error(compile_file, tmp_path / "link.zuv").code == "zuv::import"


MISSING_BELOW = {"main.zuv": 'Intro\n@import "./mid.zuv" as m\n', "mid.zuv": '@export * from "./missing.zuv"\n'}


@pytest.mark.parametrize("function", [compile_file, check_file, lint_file], ids=lambda f: f.__name__)
def test_a_file_missing_below_an_import_is_named_as_itself(tmp_path, function):
    for name, text in MISSING_BELOW.items():
        (tmp_path / name).write_text(text)
    error = zuv_error(function, tmp_path / "main.zuv")
    expect_error(error, "zuv::file_not_found", "file not found: ./missing.zuv",
                 "check the file path and ensure the file exists", (6, 24, 2, 1))


@pytest.mark.parametrize("function", [compile_virtual, check_virtual, lint_virtual], ids=lambda f: f.__name__)
def test_a_module_missing_below_an_import_is_named_as_itself(function):
    error = zuv_error(function, MISSING_BELOW, "main.zuv")
    expect_error(error, "zuv::module_not_found", "module 'missing.zuv' is not in the virtual module map",
                 MODULE_NOT_FOUND_HELP, (6, 24, 2, 1))


# ---- The base directory ----------------------------------------------------------------

IMPORTING = '@import "./b.zuv" as b\n{{ b.greet("Cy") }}\n'


def test_without_base_path_imports_resolve_against_the_current_directory(project, monkeypatch):
    monkeypatch.chdir(project)
    assert compile(IMPORTING).output == "Hello, Cy!\n"
    assert check(IMPORTING) == CheckResult([])
    monkeypatch.chdir(project.parent)
    assert zuv_error(compile, IMPORTING).code == "zuv::file_not_found"


class FakePath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("wrap", [str, pathlib.Path, FakePath], ids=["str", "Path", "PathLike"])
def test_base_path_forms(project, wrap):
    assert compile(IMPORTING, base_path=wrap(str(project))).dependencies == [str(project / "b.zuv")]
    assert check(IMPORTING, base_path=wrap(str(project))) == CheckResult([])


def test_base_path_through_a_link_is_canonicalised(project, tmp_path_factory):
    link = tmp_path_factory.mktemp("links") / "proj"
    os.symlink(project, link)
    assert compile(IMPORTING, base_path=link).dependencies == [str(project / "b.zuv")]
    # The link is resolved before "..": the parent is the target's parent.
    error = zuv_error(compile, IMPORTING, base_path=link / ".." / "proj")
    assert error.message.startswith("cannot resolve base directory ")


def compile_from(directory, how, source, monkeypatch):
    """Compiles `source` with `directory` as the base: given, or as the
    current directory."""
    if how == "base_path":
        return compile(source, base_path=directory)
    monkeypatch.chdir(directory)
    return compile(source)


@pytest.mark.parametrize("how", ["base_path", "cwd"])
def test_project_root_is_searched_upward_from_the_base(project, tmp_path_factory, how, monkeypatch):
    sub = project / "sub"
    sub.mkdir()
    (project.parent / "outside.zuv").write_text(LIB)
    result = compile_from(sub, how, '@import "../b.zuv" as b\n{{ b.greet("Bo") }}\n', monkeypatch)
    assert (result.output, result.dependencies) == ("Hello, Bo!\n", [str(project / "b.zuv")])
    error = zuv_error(compile_from, sub, how, '@import "../../outside.zuv" as o\n', monkeypatch)
    assert (error.code, error.message) == (
        "zuv::import", 'import error: import path escapes project directory: "../../outside.zuv"')
    # Through a link the base is the target, and so is the root found from it.
    link = tmp_path_factory.mktemp("links") / "sub"
    os.symlink(sub, link)
    result = compile_from(link, how, '@import "../b.zuv" as b\n', monkeypatch)
    assert result.dependencies == [str(project / "b.zuv")]


def run_from(function, directory, how, source, monkeypatch):
    """As `compile_from`, for any function that takes a `base_path`."""
    if how == "base_path":
        return function(source, base_path=directory)
    monkeypatch.chdir(directory)
    return function(source)


@pytest.mark.parametrize("how", ["base_path", "cwd"])
def test_root_directory_is_a_base_directory(project, how, monkeypatch):
    assert run_from(compile, "/", how, "Hi\n", monkeypatch) == CompileResult(
        {"dependencies": [], "kind": "markdown", "output": "Hi\n", "warnings": []})
    assert run_from(check, "/", how, "Hi\n", monkeypatch) == CheckResult([])
    assert isinstance(run_from(lint, "/", how, "Hi\n", monkeypatch), LintResult)
    # Imports below it resolve as anywhere else; ".." above it stays there.
    below = str(project.relative_to("/"))
    for prefix in ("./", "../"):
        source = f'@import "{prefix}{below}/b.zuv" as b\n{{{{ b.greet("Ro") }}}}\n'
        result = run_from(compile, "/", how, source, monkeypatch)
        assert (result.output, result.dependencies) == ("Hello, Ro!\n", [str(project / "b.zuv")])
        assert run_from(check, "/", how, source, monkeypatch) == CheckResult([])
    error = zuv_error(run_from, compile, "/", how, '@import "./" as r\n', monkeypatch)
    assert (error.code, error.message) == ("zuv::file_not_found", "file not found: ./")


def test_a_file_directly_under_the_root_directory(tmp_path):
    if not os.access("/", os.W_OK):
        pytest.skip("the root directory is not writable")
    entry = pathlib.Path("/", f"zuv-{os.getpid()}-{tmp_path.name}.zuv")
    entry.write_text("Top\n")
    try:
        for path in (entry, str(entry)):
            assert compile_file(path).output == "Top\n"
            assert check_file(path) == CheckResult([])
            assert isinstance(lint_file(path), LintResult)
    finally:
        entry.unlink()


@pytest.mark.parametrize("function", [compile, check], ids=lambda f: f.__name__)
def test_base_path_that_does_not_exist(function, tmp_path):
    missing = tmp_path / "gone"
    error = zuv_error(function, "x", base_path=missing)
    expect_error(error, "zuv::io", f"cannot resolve base directory {missing}: No such file or directory (os error 2)",
                 None, None)


@pytest.mark.parametrize("function", [compile, check, lint], ids=lambda f: f.__name__)
@pytest.mark.parametrize("tail", ["\0/no/such/dir", "\0"], ids=["before more", "at the end"])
def test_base_path_holding_nul_names_no_directory(project, function, tail):
    # Cut at the NUL, the path would name the project, and the import resolve.
    error = zuv_error(function, IMPORTING, base_path=str(project) + tail)
    shown = str(project) + tail.replace("\0", "\\u0000")
    expect_error(error, "zuv::io", f"cannot resolve base directory {shown}: Invalid argument (os error 22)",
                 None, None)


@pytest.mark.parametrize("function", [compile_file, check_file, lint_file], ids=lambda f: f.__name__)
def test_path_holding_nul_is_not_cut(project, function):
    error = zuv_error(function, str(project / "main.zuv") + "\0/x.zuv")
    expect_error(error, "zuv::import", "import error: import path contains null byte", None, None)


def test_base_path_that_is_not_utf8():
    error = zuv_error(compile, "x", base_path="/tmp/\udcff")
    expect_error(error, "zuv::io", "base_dir path is not valid UTF-8", None, None)


# ---- Paths that are not valid UTF-8 -------------------------------------------

LOSSY = "\ufffd".encode()

NOT_UTF8_IMPORTS = {
    "@import": '@import "./d/a.zuv"\n{{ prompt }}\n',
    "@include": '@import "./d/a.zuv" as a\n@include a\n',
    "frontmatter imports": "---\nimports:\n  - path: ./d/a.zuv\n---\n{{ prompt }}\n",
    "@extends parent": '@extends "./d/a.zuv"\n',
}


def put(path, text):
    with open(path, "wb") as file:
        file.write(text)


@pytest.fixture
def not_utf8(tmp_path):
    """`entry` links to the project root r\\xff, `proj/d` to proj/d\\xff. Beside
    each of the two lies its twin, named by the lossy text of its name (U+FFFD
    for the bad byte): the file a loader going by that text would read."""
    top = os.fsencode(tmp_path)
    proj = os.path.join(top, b"proj")
    for name, text in ((b"\xff", b"MAIN\n"), (LOSSY, b"SECRET\n")):
        for directory, file in ((os.path.join(top, b"r" + name), b"main.zuv"),
                                (os.path.join(proj, b"d" + name), b"a.zuv")):
            os.makedirs(directory)
            put(os.path.join(directory, file), text)
        put(os.path.join(top, b"r" + name, b".zuvroot"), b"")
    put(os.path.join(proj, b".zuvroot"), b"")
    os.symlink(os.path.join(top, b"r\xff"), os.path.join(top, b"entry"))
    os.symlink(os.path.join(proj, b"d\xff"), os.path.join(proj, b"d"))
    for road, text in NOT_UTF8_IMPORTS.items():
        (tmp_path / "proj" / f"{road.replace(' ', '_')}.zuv").write_text(text)
    return tmp_path


IMPORT_REFUSED = "path is not valid UTF-8: d\ufffd/a.zuv"


@pytest.mark.parametrize("function", [compile_file, check_file, lint_file], ids=lambda f: f.__name__)
@pytest.mark.parametrize(("entry", "message"), [
    ("entry/main.zuv", "path is not valid UTF-8: main.zuv"),
    *((f"proj/{road.replace(' ', '_')}.zuv", IMPORT_REFUSED) for road in NOT_UTF8_IMPORTS),
], ids=["entry through a link", *NOT_UTF8_IMPORTS])
def test_a_file_path_that_is_not_utf8_is_refused(not_utf8, function, entry, message):
    expect_error(zuv_error(function, not_utf8 / entry), "zuv::io", message, None, None)


@pytest.mark.parametrize("function", [compile, check, lint], ids=lambda f: f.__name__)
@pytest.mark.parametrize("road", NOT_UTF8_IMPORTS)
def test_an_import_path_that_is_not_utf8_is_refused_from_a_source(not_utf8, function, road):
    error = zuv_error(function, NOT_UTF8_IMPORTS[road], base_path=not_utf8 / "proj")
    expect_error(error, "zuv::io", IMPORT_REFUSED, None, None)


@pytest.mark.parametrize("function", [compile, check, lint], ids=lambda f: f.__name__)
def test_a_base_path_through_a_link_that_is_not_utf8_is_refused(not_utf8, function):
    error = zuv_error(function, "x\n", base_path=not_utf8 / "entry")
    expect_error(error, "zuv::io", "base_dir path is not valid UTF-8", None, None)
