"""`ZuvError` beyond the call that raised it: pickled, copied and sent back
from a worker process."""

import copy
import multiprocessing
import pickle
from concurrent.futures import ProcessPoolExecutor

import pytest

from conftest import zuv_error
from zuvlang import Span, ZuvError, compile, compile_virtual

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
