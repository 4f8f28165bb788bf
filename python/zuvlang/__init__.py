"""Compile, check and lint ZUV prompt templates.

Everything lives in the native module `zuvlang._zuvlang`; this package
re-exports it. The seven result classes are named `zuvlang.<Class>`, which is
where pickling looks them up. `ZuvError` keeps its name `_zuvlang.ZuvError`,
which no import finds, so this package tells `pickle` and `copy` how to
rebuild one.
"""

import copyreg as _copyreg
from typing import Any as _Any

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


def _zuv_error(args: tuple[_Any, ...]) -> ZuvError:
    """Rebuilds a pickled or copied `ZuvError` from its arguments; the
    attributes follow as its state."""
    return ZuvError(*args)


def _reduce_zuv_error(
    error: ZuvError,
) -> tuple[_Any, tuple[tuple[_Any, ...]], dict[str, _Any] | None]:
    # As an exception pickles itself, with the rebuilder in place of the type
    # that cannot be found by its name: the arguments, then the attributes
    # (code, message, help, span and any notes) as they are, no more.
    return _zuv_error, (error.args,), error.__dict__ or None


_copyreg.pickle(ZuvError, _reduce_zuv_error)
