"""The caller's failures where the binding passes them over or describes them.

A length that cannot be had is only no hint, an object that gives no
iterator or cannot convert is described in an error of the binding's, a type
whose name cannot be read is shown as "?", and a note that cannot be added
is left out. Each of these is meant for an error of the caller's object. An
interrupt (anything that is not an `Exception`: KeyboardInterrupt,
SystemExit, GeneratorExit) raised by the caller's code there is no such
error: it must reach the caller as it is.
"""

import abc
import collections.abc
import signal
import time

import pytest

from zuvlang import CheckResult, LintDiagnostic, LintFileReport, ZuvError, compile, compile_file


class Refused(Exception):
    pass


def unnamed(error, meta=type, bases=(), **members):
    """An instance of a class whose names cannot be read: reading them raises
    `error`."""
    def names_raise(cls, name):
        if name in ("__qualname__", "__name__", "__module__"):
            raise error
        return meta.__getattribute__(cls, name)

    unreadable = meta("Unreadable", (meta,), {"__getattribute__": names_raise})
    return unreadable("Unnamed", bases, members)()


def failing_to_show(error):
    """An exception whose text cannot be had: `str()` of it raises `error`."""
    def show(self):
        raise error

    return type("Unshowable", (Exception,), {"__str__": show})()


class Length(collections.abc.Sequence):
    def __init__(self, error):
        self.error = error

    def __getitem__(self, index):
        return ["w"][index]

    def __len__(self):
        raise self.error


class NoIterator:
    def __init__(self, error):
        self.error = error

    def __iter__(self):
        raise self.error


class Raising(collections.abc.Sequence):
    def __init__(self, error):
        self.error = error

    def __getitem__(self, index):
        raise self.error

    def __len__(self):
        return 1


def items_not_iterable(error):
    return unnamed(error, meta=abc.ABCMeta, bases=(collections.abc.Mapping,),
                   __getitem__=lambda self, key: 1, __iter__=lambda self: iter(()),
                   __len__=lambda self: 0, items=lambda self: 5)


class Path:
    """A path whose `__fspath__` fails with an exception that fails to take
    the note naming the parameter, with `error`."""

    def __init__(self, error):
        self.error = error

    def __fspath__(self):
        def add_note(note):
            raise self.error

        failure = TypeError("no path")
        failure.add_note = add_note
        raise failure


def outcome(call):
    try:
        call()
    except ZuvError as error:
        return "ZuvError", error.code, error.message
    except BaseException as error:
        return type(error).__name__, str(error)
    return ("returned",)


# Where a failure of the caller's code is passed over or described: the call
# that meets `error` there, and its outcome when `error` is an ordinary one.
SITES = {
    "CheckResult: a length that cannot be had": (
        lambda e: CheckResult(Length(e)), ("returned",)),
    "LintFileReport: no iterator": (
        lambda e: LintFileReport("f", NoIterator(e)),
        ("ZuvError", "zuv::invalid_options", "diagnostics must be iterable: Refused: no")),
    "LintFileReport: no iterator, the failure not shown": (
        lambda e: LintFileReport("f", NoIterator(failing_to_show(e))),
        ("ZuvError", "zuv::invalid_options",
         "diagnostics must be iterable: Unshowable: <exception str() failed>")),
    "LintFileReport: an item's type unnamed": (
        lambda e: LintFileReport("f", [LintDiagnostic("r", "s", "m"), unnamed(e)]),
        ("ZuvError", "zuv::invalid_options",
         "diagnostics must be a list of LintDiagnostic: '?' object is not an instance of "
         "'LintDiagnostic'")),
    "vars: a failure not shown": (
        lambda e: compile("x", vars={"v": Raising(failing_to_show(e))}),
        ("ZuvError", "zuv::invalid_options", "invalid vars: Unshowable: <exception str() failed>")),
    "vars: an unsupported type unnamed": (
        lambda e: compile("x", vars={"v": unnamed(e)}),
        ("ZuvError", "zuv::invalid_options", "invalid vars: unsupported type '?'")),
    "vars: a key's type unnamed": (
        lambda e: compile("x", vars={"v": {unnamed(e): 1}}),
        ("ZuvError", "zuv::invalid_options", "invalid vars: mapping keys must be str, got '?'")),
    "vars: items() not iterable, the mapping's type unnamed": (
        lambda e: compile("x", vars={"v": items_not_iterable(e)}),
        ("ZuvError", "zuv::invalid_options",
         "invalid vars: TypeError: ?.items() returned a non-iterable (type int)")),
    "CheckResult: an item's type unnamed": (
        lambda e: CheckResult(["w", unnamed(e)]),
        ("TypeError", "'?' object is not an instance of 'str'")),
    "CheckResult: not a sequence, its type unnamed": (
        lambda e: CheckResult(unnamed(e)), ("TypeError", "'?' object is not an instance of 'Sequence'")),
    "a flag of a type unnamed": (
        lambda e: compile("x", source_map=unnamed(e)),
        ("TypeError", "'?' object is not an instance of 'bool'")),
    "a path whose failure takes no note": (
        lambda e: compile_file(Path(e)), ("TypeError", "no path")),
}


@pytest.mark.parametrize("site", list(SITES))
def test_an_ordinary_failure_is_passed_over_or_described_as_before(site):
    call, ordinary = SITES[site]
    assert outcome(lambda: call(Refused("no"))) == ordinary


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt("ki"), SystemExit(3), GeneratorExit("ge")],
                         ids=lambda error: type(error).__name__)
@pytest.mark.parametrize("site", list(SITES))
def test_an_interrupt_propagates(site, interrupt):
    call, _ = SITES[site]
    with pytest.raises(type(interrupt)) as raised:
        call(interrupt)
    assert raised.value is interrupt


def test_a_real_interrupt_during_a_slow_iter_propagates():
    class Slow:
        def __iter__(self):
            signal.raise_signal(signal.SIGINT)
            while True:  # the interpreter raises KeyboardInterrupt here
                time.sleep(0.001)

    if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        pytest.skip("SIGINT is not the interpreter's KeyboardInterrupt here")
    with pytest.raises(KeyboardInterrupt):
        LintFileReport("f", Slow())
