"""Helpers shared by the binding tests."""

import pytest

import zuvlang


def zuv_error(call, *args, **kwargs):
    """Runs the call and returns the `ZuvError` it must raise."""
    with pytest.raises(zuvlang.ZuvError) as caught:
        call(*args, **kwargs)
    return caught.value


def passes_options(call, *args, **kwargs):
    """The options were accepted: the call reached the core run, which this
    build does not have yet."""
    with pytest.raises(NotImplementedError):
        call(*args, **kwargs)
