"""A small, fully typed use of the API, checked with `mypy --strict`."""

import pathlib
from typing import Any

import zuvlang
from zuvlang import CompileResult, LintDiagnostic, LintResult, Span, ZuvError


def render(source: str, variables: dict[str, Any]) -> str:
    try:
        result: CompileResult = zuvlang.compile(source, vars=variables, base_path=pathlib.Path("."))
    except ZuvError as error:
        span: Span | None = error.span
        where = f" at {span.line}:{span.column}" if span is not None else ""
        return f"{error.code}: {error.message}{where}"
    if result.messages is not None:
        return "\n".join(f"{m.role}: {m.content}" for m in result.messages)
    return result.output or ""


def findings(modules: dict[str, str], entry: str) -> list[tuple[str, int | None]]:
    report: LintResult = zuvlang.lint_virtual(modules, entry, rules={"empty-block": "off"})
    out: list[tuple[str, int | None]] = []
    for file in report.files:
        for diagnostic in file.diagnostics:
            offset = diagnostic.span.offset if diagnostic.span else None
            out.append((diagnostic.rule, offset))
    return out


def rebuilt() -> bool:
    diagnostic = LintDiagnostic("empty-block", "warn", "empty", span=Span(0, 1))
    data: dict[str, Any] = diagnostic.to_dict()
    imports: list[str] = zuvlang.scan_imports("@import ./a.zuv as a")
    warnings: list[str] = zuvlang.check("x").warnings + imports
    return bool(data) and diagnostic.to_json() != "" and not warnings
