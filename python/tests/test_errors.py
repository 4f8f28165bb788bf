"""`ZuvError` beyond the call that raised it: pickled, copied and sent back
from a worker process; and the note that names the source of an error that
lies outside the entry."""

import copy
import multiprocessing
import pickle
import traceback
from concurrent.futures import ProcessPoolExecutor

import pytest

from conftest import zuv_error
from zuvlang import (
    Span, ZuvError, check, check_file, check_virtual, compile, compile_file, compile_virtual, lint,
    lint_file, lint_virtual, scan_imports,
)

# Notes exist from Python 3.11 on; before that no error has any.
HAS_NOTES = hasattr(BaseException, "add_note")

BROKEN = "@export greet\n@define greet(n):\nHello {{ nme }}\n@end\n"
MAIN = 'Line one\nLine two\n@import "./broken.zuv" as b\n{{ b.greet("x") }}\n'
EXAMPLE = {"main.zuv": MAIN, "broken.zuv": BROKEN}
NOTE = "in broken.zuv, line 3, column 7"


def notes(error):
    return getattr(error, "__notes__", [])


def expected_notes(note):
    return [note] if note is not None and HAS_NOTES else []


def named(rows):
    """A table whose rows begin with their names, as parameter sets."""
    return [pytest.param(*row[1:], id=row[0]) for row in rows]


def with_notes(error, *texts):
    for text in texts:
        if HAS_NOTES:
            error.add_note(text)
    return error


def everything(error):
    """What a copy must keep: the type, the text, the arguments and every
    attribute (code, message, help, span and the notes), and no more."""
    return type(error), str(error), error.args, vars(error)


# ---- Pickling and copying --------------------------------------------------------

ERRORS = {
    "core error with span and help": lambda: zuv_error(compile, "a\n{{ nope }}\n"),
    "option error": lambda: zuv_error(compile, "x", vars=[1]),
    "error from another module": lambda: zuv_error(compile_virtual, EXAMPLE, "main.zuv"),
    "error with notes added": lambda: with_notes(zuv_error(compile, "{{ x }}"), "one", "two"),
    "made by hand": lambda: ZuvError("two", 2),
}
COPIES = {
    **{f"pickle protocol {protocol}": (lambda error, protocol=protocol:
                                       pickle.loads(pickle.dumps(error, protocol)))
       for protocol in range(pickle.HIGHEST_PROTOCOL + 1)},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("how", COPIES.values(), ids=COPIES.keys())
@pytest.mark.parametrize("make", ERRORS.values(), ids=ERRORS.keys())
def test_copies_keep_everything(make, how):
    original = make()
    rebuilt = how(original)
    assert rebuilt is not original
    assert everything(rebuilt) == everything(original)
    if original.__dict__.get("span") is not None:
        assert type(rebuilt.span) is Span


def test_the_type_keeps_its_name():
    assert (ZuvError.__module__, ZuvError.__name__) == ("_zuvlang", "ZuvError")
    assert type(pickle.loads(pickle.dumps(ZuvError("x")))) is ZuvError


def test_an_error_raised_in_a_worker_process_reaches_the_caller():
    expected = zuv_error(compile_virtual, EXAMPLE, "main.zuv")
    # "spawn" starts a fresh interpreter, as it is where fork is not the default.
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        with pytest.raises(ZuvError) as caught:
            pool.submit(compile_virtual, EXAMPLE, "main.zuv").result()
    assert everything(caught.value) == everything(expected)
    assert notes(caught.value) == expected_notes(NOTE)


# ---- The note naming another source ----------------------------------------------

def test_the_issue_example():
    error = zuv_error(compile_virtual, EXAMPLE, "main.zuv")
    assert (error.code, error.message, error.help) == (
        "zuv::undefined_var", "undefined variable 'nme'", "define 'nme' in frontmatter or imports")
    assert error.args == (error.message,)
    assert error.span == Span(38, 3, 3, 7)
    assert notes(error) == expected_notes(NOTE)
    if HAS_NOTES:
        assert traceback.format_exception_only(error)[-1] == NOTE + "\n"


EXTENDS = '@extends "./base.zuv"\n@block body:\nok\n@end\n'
EXTENDS_BROKEN = '@extends "./base.zuv"\n@block body:\n{{ nope }}\n@end\n'
BASE = "Head {{ nme }}\n@block body:\n@end\n"
FINE_BASE = "Head\n@block body:\n@end\n"

# modules, entry, note (None: no note)
VIRTUAL = [
    ("in an imported module", EXAMPLE, "main.zuv", NOTE),
    ("in the entry", {"main.zuv": "a\n{{ nope }}\n"}, "main.zuv", None),
    ("in the entry, its key not normalised", {"./main.zuv": "a\n{{ nope }}\n"}, "./main.zuv", None),
    ("in a module in a directory",
     {"main.zuv": '@import "./sub/broken.zuv" as b\n{{ b.greet(1) }}\n', "sub/broken.zuv": BROKEN},
     "main.zuv", "in sub/broken.zuv, line 3, column 7"),
    ("in a module beside the entry's directory",
     {"app/main.zuv": '@import "../lib/broken.zuv" as b\n{{ b.greet(1) }}\n',
      "lib/broken.zuv": BROKEN},
     "app/main.zuv", "in lib/broken.zuv, line 3, column 7"),
    ("in an entry in a directory", {"app/main.zuv": "{{ nope }}\n"}, "app/main.zuv", None),
    ("in an @extends parent", {"main.zuv": EXTENDS, "base.zuv": BASE}, "main.zuv",
     "in base.zuv, line 1, column 6"),
    # The blocks of an extending template are named by display name, which
    # is the entry's even when its key is not normalised.
    ("in a block of the extending entry",
     {"./main.zuv": EXTENDS_BROKEN, "./base.zuv": FINE_BASE}, "./main.zuv", None),
    ("at an import in another module",
     {"main.zuv": '@import "./mid.zuv" as m\n', "mid.zuv": 'x\n@import "./missing.zuv" as gone\n'},
     "main.zuv", "in mid.zuv, line 2, column 1"),
    ("in a module whose name is escaped",
     {"main.zuv": '@import "./b\u202e.zuv" as b\n{{ b.greet(1) }}\n', "b\u202e.zuv": BROKEN},
     "main.zuv", "in b\\u202E.zuv, line 3, column 7"),
    ("without a span", {"main.zuv": "x\n"}, "nope.zuv", None),
    # The entry key is kept as written, so another module's key can share
    # its display name: the entry is told by its key, not by that name.
    ("in an imported module named as the entry is",
     {"a//main.zuv": '@import "./main.zuv"\n', "a/main.zuv": "x\n{{ nope }}\n"}, "a//main.zuv",
     "in a/main.zuv, line 2, column 1"),
    ("in an @extends parent named as the entry is",
     {"a//main.zuv": '@extends "./main.zuv"\n@block b:\nB\n@end\n',
      "a/main.zuv": "\n{{ nope }}\n@block b:\n@end\n"}, "a//main.zuv",
     "in a/main.zuv, line 2, column 1"),
    ("in an @extends parent named as the entry is, messages mode",
     {"a//main.zuv": '@extends "./main.zuv"\n@block b:\n@message u:\nB\n@end\n@end\n',
      "a/main.zuv": "\nstray\n@block b:\n@end\n"}, "a//main.zuv",
     "in a/main.zuv, line 2, column 1"),
    ("in the entry, beside a module named as it is",
     {"a//main.zuv": '@import "./main.zuv"\n{{ nope }}\n', "a/main.zuv": "x\n"}, "a//main.zuv",
     None),
    ("in a block of the entry, its parent named as it is",
     {"./main.zuv": '@extends "./main.zuv"\n@block b:\n{{ nope }}\n@end\n',
      "main.zuv": "@block b:\n@end\n"}, "./main.zuv", None),
]


@pytest.mark.parametrize("function", [compile_virtual, check_virtual, lint_virtual],
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize(("modules", "entry", "note"), named(VIRTUAL))
def test_virtual_errors(function, modules, entry, note):
    assert notes(zuv_error(function, modules, entry)) == expected_notes(note)


@pytest.fixture
def project(tmp_path):
    """A project root with a broken module and an @extends parent in lib/."""
    (tmp_path / ".zuvroot").write_text("")
    (tmp_path / "lib").mkdir()
    (tmp_path / "lib" / "broken.zuv").write_text(BROKEN)
    (tmp_path / "lib" / "base.zuv").write_text(BASE)
    (tmp_path / "lib" / "fine.zuv").write_text(FINE_BASE)
    (tmp_path / "app").mkdir()
    return tmp_path


IMPORTING = '@import "../lib/broken.zuv" as b\n{{ b.greet(1) }}\n'
EXTENDING = EXTENDS.replace("./base.zuv", "../lib/base.zuv")

# source of the entry (app/main.zuv, or the text with app/ as the base),
# note; a block of an @extends chain is named by its display path, as an
# imported module is, never by its absolute module key
PROJECT = [
    ("in an imported module", IMPORTING, "in lib/broken.zuv, line 3, column 7"),
    ("in an @extends parent", EXTENDING, "in lib/base.zuv, line 1, column 6"),
    ("in the entry", "a\n{{ nope }}\n", None),
    ("in a block of the extending entry",
     EXTENDS_BROKEN.replace("./base.zuv", "../lib/fine.zuv"), None),
    ("at an import in the entry", '@import "./missing.zuv" as gone\n', None),
]


@pytest.mark.parametrize("function", [compile, check, lint], ids=lambda f: f.__name__)
@pytest.mark.parametrize(("source", "note"), named(PROJECT))
def test_source_errors(project, function, source, note):
    error = zuv_error(function, source, base_path=project / "app")
    assert notes(error) == expected_notes(note)


@pytest.mark.parametrize("function", [compile_file, check_file, lint_file],
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize(("source", "note"), named(PROJECT))
def test_file_errors(project, function, source, note):
    entry = project / "app" / "main.zuv"
    entry.write_text(source)
    assert notes(zuv_error(function, entry)) == expected_notes(note)


def test_file_entry_given_relative(project, monkeypatch):
    (project / "app" / "main.zuv").write_text("a\n{{ nope }}\n")
    (project / "app" / "other.zuv").write_text(IMPORTING)
    monkeypatch.chdir(project / "app")
    for function in (compile_file, check_file, lint_file):
        assert notes(zuv_error(function, "main.zuv")) == []
        assert notes(zuv_error(function, "./other.zuv")) == expected_notes(
            "in lib/broken.zuv, line 3, column 7")


# ---- The errors of an @extends chain lie in the template that wrote them --------

CHAT_BASE = '@message "system":\nx\n@end\n\n\n\nstray text here\n@block body:\n@end\n'
CHAT_MAIN = '@extends "./base.zuv"\n@block body:\n@message "user":\nhi\n@end\n@end\n'
CHAT_FINE = '@message "system":\nx\n@end\n@block body:\n@end\n'
CHAT_OWN_STRAY = '@extends "./base.zuv"\n@block body:\n@message "user":\nhi\n@end\nstray\n@end\n'
CHAT_ROOT = '@message "system":\nx\n@end\n@block header:\n@end\n@block body:\n@end\n'
CHAT_MIDDLE = ('@extends "./root.zuv"\n@block header:\n@message "user":\nmid\n@end\n'
               'middle stray\n@end\n')
CHAT_LEAF = '@extends "./middle.zuv"\n@block body:\n@message "user":\nleaf\n@end\n@end\n'
CHAT_IF = ('@message "system":\nx\n@end\n\n@if n == "a":\n@message "user":\ny\n@end\n@end\n'
           '@block body:\n@end\n')
MIXED = "zuv::mixed_content"

# modules (the entry is main.zuv), code, span, note (None: no note)
CHAIN = [
    ("stray text in a parent", {"base.zuv": CHAT_BASE, "main.zuv": CHAT_MAIN},
     MIXED, Span(29, 15, 7, 1), "in base.zuv, line 7, column 1"),
    ("stray text in the entry's own block", {"base.zuv": CHAT_FINE, "main.zuv": CHAT_OWN_STRAY},
     MIXED, Span(60, 5, 6, 1), None),
    ("three levels: stray text in the middle template",
     {"root.zuv": CHAT_ROOT, "middle.zuv": CHAT_MIDDLE, "main.zuv": CHAT_LEAF},
     MIXED, Span(63, 12, 6, 1), "in middle.zuv, line 6, column 1"),
    ("a type mismatch in a parent's @if", {"base.zuv": CHAT_IF, "main.zuv": CHAT_MAIN},
     "zuv::type_mismatch", Span(27, 13, 5, 1), "in base.zuv, line 5, column 1"),
]


def in_project(root, directory, modules):
    """The modules as files in a directory of a project; the entry's path."""
    (root / ".zuvroot").write_text("")
    (root / directory).mkdir(parents=True, exist_ok=True)
    for name, text in modules.items():
        (root / directory / name).write_text(text)
    return root / directory / "main.zuv"


def on_disk(note, directory):
    """The note of a virtual row for the files in `directory`: the display
    path under the project root."""
    return None if note is None else note.replace("in ", f"in {directory}", 1)


def expect_located(error, code, span, note, root=None):
    assert (error.code, error.span) == (code, span)
    assert notes(error) == expected_notes(note)
    if root is not None:
        assert all(str(root) not in text for text in notes(error))


@pytest.mark.parametrize("function", [compile_virtual, check_virtual, lint_virtual],
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize(("modules", "code", "span", "note"), named(CHAIN))
def test_chain_errors_virtual(function, modules, code, span, note):
    error = zuv_error(function, modules, "main.zuv", vars={"n": 1})
    expect_located(error, code, span, note)


DIRECTORIES = pytest.mark.parametrize("directory", ["", "prompts/"], ids=["root", "below"])


@DIRECTORIES
@pytest.mark.parametrize("function", [compile_file, check_file, lint_file],
                         ids=lambda f: f.__name__)
@pytest.mark.parametrize(("modules", "code", "span", "note"), named(CHAIN))
def test_chain_errors_in_files(tmp_path, directory, function, modules, code, span, note):
    entry = in_project(tmp_path, directory, modules)
    error = zuv_error(function, entry, vars={"n": 1})
    expect_located(error, code, span, on_disk(note, directory), tmp_path.resolve())


@DIRECTORIES
@pytest.mark.parametrize("function", [compile, check, lint], ids=lambda f: f.__name__)
@pytest.mark.parametrize(("modules", "code", "span", "note"), named(CHAIN))
def test_chain_errors_from_a_source(tmp_path, directory, function, modules, code, span, note):
    entry = in_project(tmp_path, directory, modules)
    error = zuv_error(function, entry.read_text(), vars={"n": 1}, base_path=entry.parent)
    expect_located(error, code, span, on_disk(note, directory), tmp_path.resolve())


def chat_chain(base_loop, block_loop):
    """A messages-mode chain whose parent and entry each hold part of the
    work: the texts of the parent's and the entry's block."""
    return {"base.zuv": base_loop + "@block body:\n@end\n",
            "main.zuv": '@extends "./base.zuv"\n@block body:\n' + block_loop + "@end\n"}


MESSAGES_LOOP = "@for x in {}:\n@message r:\n{{{{ x }}}}\n@end\n@end\n"
BYTES = "@message r:\n{{{{ {} }}}}\n@end\n"
ITERATIONS = "@for i in outer:\n@for j in {}:\n@end\n@end\n"
HALF = 52_428_800 // 2 - 1  # a message costs its content and its role's byte
RL = "resource limit exceeded: "

# parent, entry's block, vars for the limit and for one over it, the error
BUDGETS = [
    ("messages", MESSAGES_LOOP.format("mine"), MESSAGES_LOOP.format("theirs"),
     {"mine": ["p"] * 5000, "theirs": ["c"] * 5000},
     {"mine": ["p"] * 5000, "theirs": ["c"] * 5001},
     RL + "message count exceeded maximum of 10000"),
    ("content bytes", BYTES.format("a"), BYTES.format("b"),
     {"a": "a" * HALF, "b": "b" * HALF}, {"a": "a" * HALF, "b": "b" * (HALF + 1)},
     RL + "total message content exceeds maximum cumulative size of 52428800 bytes"),
    # 1,000 outer and 1,000 times 499 inner iterations in each template.
    ("loop iterations", ITERATIONS.format("inner") + "@message r:\nx\n@end\n",
     ITERATIONS.format("more"),
     {"outer": [0] * 1000, "inner": [0] * 499, "more": [0] * 499},
     {"outer": [0] * 1000, "inner": [0] * 499, "more": [0] * 500},
     RL + "total loop iterations exceeded maximum of 1000000 across all loops in this "
     "compilation"),
]


@pytest.mark.parametrize(("base", "block", "at_limit", "over", "message"), named(BUDGETS))
def test_one_budget_covers_the_segments_of_a_chain(base, block, at_limit, over, message):
    modules = chat_chain(base, block)
    result = compile_virtual(modules, "main.zuv", vars=at_limit)
    assert result.kind == "messages"
    if "mine" in at_limit:
        assert [m.content for m in result.messages] == ["p"] * 5000 + ["c"] * 5000
    error = zuv_error(compile_virtual, modules, "main.zuv", vars=over)
    assert (error.code, error.message, error.span) == ("zuv::resource_limit", message, None)


def test_scan_imports_errors_have_no_note():
    error = zuv_error(scan_imports, "a\n{{ x\n")
    assert error.span is not None
    assert notes(error) == []

