"""The lint functions: one template per rule, severities, the unknown-rule
warning, the check gate, file labels and the second read of lint_file."""

import os
import threading
import time

import pytest

from conftest import zuv_error
from zuvlang import LintFileReport, LintResult, check, check_virtual, lint, lint_file, lint_virtual

LIB = "@define greet(n):\nHi {{ n }}\n@end\n"
VARS = {"xs": [1], "x": True, "name": "n"}

RECOGNISED = ("duplicate-export, duplicate-import, empty-block, legacy-interpolation, redundant-else, "
              "shadow-variable, unreachable-branch, unused-function, unused-import, unused-variable")


def lint_main(source, **kwargs):
    kwargs.setdefault("vars", VARS)
    return lint_virtual({"main.zuv": source, "lib.zuv": LIB}, "main.zuv", **kwargs)


def only_diagnostic(result):
    [report] = result.files
    [diagnostic] = report.diagnostics
    return diagnostic


# ---- One template per rule ----------------------------------------------------

# rule, template, severity, message, (offset, length), fixable (None: the
# linter's own choice, not looked at here), fix edits
RULES = [
    ("empty-block", "@for v in xs:\n@end\n", "warn", "@for body is empty.", (0, 4), True, None),
    ("redundant-else", "@if x:\nsame\n@else:\nsame\n@end\n", "warn",
     "The @else body is identical to the @if body — the conditional produces the same output regardless "
     "of the condition.", (0, 3), False, None),
    ("unreachable-branch", "@if 1 == 1:\na\n@else:\nb\n@end\n", "error",
     "@if condition is always true — @elseif/@else branches are unreachable.", (0, 3), True, None),
    ("duplicate-import",
     '@import "./lib.zuv" as a\n@import "./x/../lib.zuv" as b\n{{ a.greet(1) }}{{ b.greet(2) }}\n',
     "error", "Duplicate import: './x/../lib.zuv' is imported more than once.", (25, 7), None, None),
    ("duplicate-export", "@define f():\nx\n@end\n@export f\n@export f\n", "error",
     "Duplicate export: 'f' is exported more than once.", (30, 7), True, None),
    ("unused-variable", "---\nunused: 1\n---\nbody\n", "warn",
     "Variable 'unused' is defined in frontmatter but never referenced in the body.", (4, 6), False, None),
    ("unused-import", '@import "./lib.zuv" as lib\nbody\n', "warn",
     "Import alias 'lib' from './lib.zuv' is never used.", (0, 7), False, None),
    ("unused-function", "@define f():\nx\n@end\n@define g():\ny\n@end\n@export f\n", "warn",
     "Function 'g' is defined but never exported or called.", (20, 9), True, None),
    ("shadow-variable", "---\nx: 1\n---\n@for x in xs:\n{{ x }}\n@end\n{{ x }}\n", "warn",
     "Variable 'x' (@for loop variable) shadows an outer frontmatter variable with the same name.",
     (13, 1), False, None),
    ("legacy-interpolation", "Hello {name}! {{ name }}\n", "warn",
     "legacy single-brace interpolation `{name}` — use `{{name}}` (double braces)", (6, 6), True,
     [{"end": 12, "new_text": "{{name}}", "start": 6}]),
]


@pytest.mark.parametrize("case", RULES, ids=[case[0] for case in RULES])
def test_each_rule_reports_its_template(case):
    rule, source, severity, message, (offset, length), fixable, edits = case
    rules = {"shadow-variable": "warn"} if rule == "shadow-variable" else None
    diagnostic = only_diagnostic(lint_main(source, rules=rules))
    assert (diagnostic.rule, diagnostic.severity, diagnostic.message) == (rule, severity, message)
    assert (diagnostic.span.offset, diagnostic.span.length) == (offset, length)
    assert (diagnostic.span.line, diagnostic.span.column) == (None, None)
    assert diagnostic.fix_edits == edits
    if fixable is not None:
        assert diagnostic.fixable is fixable
    assert diagnostic.help


@pytest.mark.parametrize("case", RULES, ids=[case[0] for case in RULES])
def test_a_rule_set_off_reports_nothing(case):
    assert lint_main(case[1], rules={case[0]: "off"}).files == []


def test_shadow_variable_is_off_by_default():
    assert lint_main("---\nx: 1\n---\n@for x in xs:\n{{ x }}\n@end\n{{ x }}\n").files == []


@pytest.mark.parametrize("severity", ["info", "warn", "error"])
def test_configured_severity_is_written_into_the_diagnostic(severity):
    diagnostic = only_diagnostic(lint("@for v in xs:\n@end\n", vars=VARS, rules={"empty-block": severity}))
    assert diagnostic.severity == severity


def test_a_clean_template_has_no_files():
    result = lint("Hello\n")
    assert result.to_dict() == {"files": [], "truncated": False, "version": 1}
    assert result.lint_warnings == []


# ---- The unknown-rule warning ---------------------------------------------------

@pytest.mark.parametrize(("rules", "warning"), [
    ({"foo": "warn"}, f"unknown lint rule 'foo'; recognised rules are: {RECOGNISED}; ignoring"),
    ({"zeta": "off", "alpha": "error", "empty-block": "warn"},
     f"unknown lint rules: 'alpha', 'zeta'; recognised rules are: {RECOGNISED}; ignoring"),
    ({"a\x01b": "info"}, f"unknown lint rule 'a\\u0001b'; recognised rules are: {RECOGNISED}; ignoring"),
], ids=["one", "two sorted", "escaped for display"])
def test_unknown_rules_give_one_warning(rules, warning):
    for result in (lint("x", rules=rules), lint_virtual({"m.zuv": "x"}, "m.zuv", rules=rules)):
        assert result.lint_warnings == [warning]
        assert result.to_dict()["lint_warnings"] == [warning]


def test_known_rules_give_no_warning_key():
    result = lint("x", rules={"empty-block": "off"})
    assert "lint_warnings" not in result.to_dict() and result.lint_warnings == []


def test_unknown_rules_sit_beside_the_diagnostics():
    result = lint("@for v in xs:\n@end\n", vars=VARS, rules={"nope": "warn", "empty-block": "error"})
    assert only_diagnostic(result).severity == "error"
    assert result.lint_warnings[0].startswith("unknown lint rule 'nope'")


# ---- The check gate ---------------------------------------------------------------

@pytest.mark.parametrize("source", [
    "{{ missing }}", "x {{ y", "@if 1 == \"a\":\nx\n@end\n", "@for v in xs:\n@end\n{{ nope() }}",
], ids=["undefined variable", "syntax", "type mismatch", "findings do not matter"])
def test_a_template_that_fails_the_gate_raises_what_check_raises(source):
    expected = zuv_error(check, source, vars={"xs": [1]})
    for error in (zuv_error(lint, source, vars={"xs": [1]}),
                  zuv_error(lint_virtual, {"m.zuv": source}, "m.zuv", vars={"xs": [1]})):
        assert (error.code, error.message, error.help, error.span) == (
            expected.code, expected.message, expected.help, expected.span)


def test_warnings_of_the_gate_are_not_reported():
    modules = {"main.zuv": '@import "./e.zuv" as e\n@include e\nbody\n', "e.zuv": "@define f():\nx\n@end\n"}
    assert check_virtual(modules, "main.zuv").warnings
    result = lint_virtual(modules, "main.zuv")
    assert result.to_dict() == {"files": [], "truncated": False, "version": 1}


def test_lint_imports_resolve_against_the_base_path(tmp_path):
    (tmp_path / ".zuvroot").write_text("")
    (tmp_path / "lib.zuv").write_text(LIB)
    source = '@import "./lib.zuv" as lib\nbody\n'
    assert only_diagnostic(lint(source, base_path=tmp_path)).rule == "unused-import"
    assert zuv_error(lint, source, base_path=tmp_path / "gone").message.startswith(
        "cannot resolve base directory ")


# ---- File labels ---------------------------------------------------------------------

EMPTY_FOR = "@for v in xs:\n@end\n"


def labels(result):
    return [report.file for report in result.files]


def test_lint_labels_its_source_input_zuv():
    assert labels(lint(EMPTY_FOR, vars=VARS)) == ["input.zuv"]


def test_lint_file_labels_the_path_as_passed(tmp_path, monkeypatch):
    (tmp_path / "sub").mkdir()
    (tmp_path / "t.zuv").write_text(EMPTY_FOR)
    monkeypatch.chdir(tmp_path / "sub")
    for passed in ("../t.zuv", "./../sub/../t.zuv", str(tmp_path / "t.zuv")):
        assert labels(lint_file(passed, vars=VARS)) == [passed]


def test_lint_virtual_labels_the_entry_key_as_written():
    assert labels(lint_virtual({"./dir/m.zuv": EMPTY_FOR}, "./dir/m.zuv", vars=VARS)) == ["./dir/m.zuv"]


def test_an_underscore_file_name_skips_the_unused_rules(tmp_path):
    source = "---\nunused: 1\n---\nbody\n"
    assert lint_virtual({"_partial.zuv": source}, "_partial.zuv").files == []
    assert labels(lint_virtual({"_dir/m.zuv": source}, "_dir/m.zuv")) == ["_dir/m.zuv"]


def test_file_reports_match_the_report():
    result = lint_main('---\nunused: 1\n---\n@for v in xs:\n@end\nHello {name}\n')
    assert [report.to_dict() for report in result.files] == result.to_dict()["files"]
    assert len(result.files[0].diagnostics) == 3
    assert LintResult(result.to_dict()) == result
    assert isinstance(result.files[0], LintFileReport)


# ---- Entry errors -----------------------------------------------------------------------

def test_lint_virtual_missing_entry_is_refused_before_the_gate():
    error = zuv_error(lint_virtual, {"other.zuv": "{{ broken", "Main.zuv": "x"}, "main.zuv")
    assert (error.code, error.message, error.span) == (
        "zuv::module_not_found", "module 'main.zuv' is not in the virtual module map", None)
    assert error.help.startswith("add the module to `options.modules`")


@pytest.mark.parametrize(("path", "code", "message"), [
    ("\ud800.zuv", "zuv::io", "path is not valid UTF-8"),
    ("/nonexistent/t.zuv", "zuv::file_not_found", None),
], ids=["not UTF-8", "missing"])
def test_lint_file_entry_errors(path, code, message):
    error = zuv_error(lint_file, path)
    assert error.code == code
    if message:
        assert error.message == message


# ---- The second read of lint_file --------------------------------------------------------
# The gate of a slow template is running while the file is replaced: the
# second read sees the new text, which must pass the gate before it is linted.

SLOW = "@define f(v):\n{{ upper(v) }} {{ v }}\n@end\n@for a in xs:\n@for b in xs:\n{{ f(b) }}\n@end\n@end\n"
SLOW_VARS = {"xs": [str(i) for i in range(999)]}


def replace_file(path, text):
    staged = path.with_suffix(".staged")
    staged.write_text(text)
    os.replace(staged, path)


def lint_while_replacing(path, new_text):
    began = time.perf_counter()
    lint_file(path, vars=SLOW_VARS)
    slow = time.perf_counter() - began  # one gate and lint of the slow text
    worker = threading.Thread(target=lambda: (time.sleep(slow / 4), replace_file(path, new_text)))
    began = time.perf_counter()
    worker.start()
    try:
        outcome = lint_file(path, vars=SLOW_VARS)
    except Exception as error:  # noqa: BLE001 - the outcome is inspected below
        outcome = error
    elapsed = time.perf_counter() - began
    worker.join()
    # The gate really ran over the slow text before the file changed.
    assert elapsed > slow / 2
    return outcome


@pytest.mark.serial
def test_a_file_changed_to_a_failing_text_is_not_linted(tmp_path):
    path = tmp_path / "t.zuv"
    path.write_text(SLOW)
    outcome = lint_while_replacing(path, "@for v in xs:\n@end\n{{ missing }}\n")
    assert getattr(outcome, "code", None) == "zuv::undefined_var", outcome


@pytest.mark.serial
def test_a_file_changed_to_a_clean_text_is_linted_in_its_new_state(tmp_path):
    path = tmp_path / "t.zuv"
    path.write_text(SLOW)
    outcome = lint_while_replacing(path, "@for v in xs:\n@end\n")
    assert isinstance(outcome, LintResult), outcome
    assert only_diagnostic(outcome).message == "@for body is empty."
