"""Compile, check and lint ZUV prompt templates.

Everything lives in the native module `zuvlang._zuvlang`; this package
re-exports it. The seven result classes are named `zuvlang.<Class>`, which is
where pickling looks them up.
"""

from ._zuvlang import (
    CheckResult,
    CompileResult,
    LintDiagnostic,
    LintFileReport,
    LintResult,
    Message,
    Span,
    ZuvError,
    check,
    check_file,
    check_virtual,
    compile,
    compile_file,
    compile_virtual,
    lint,
    lint_file,
    lint_virtual,
    scan_imports,
)

__all__ = [
    "ZuvError",
    "Span",
    "Message",
    "CheckResult",
    "CompileResult",
    "LintDiagnostic",
    "LintFileReport",
    "LintResult",
    "compile",
    "compile_file",
    "compile_virtual",
    "check",
    "check_file",
    "check_virtual",
    "scan_imports",
    "lint",
    "lint_file",
    "lint_virtual",
]
