"""Helpers shared by the binding tests."""

import pytest

import zuvlang


def zuv_error(call, *args, **kwargs):
    """Runs the call and returns the `ZuvError` it must raise."""
    with pytest.raises(zuvlang.ZuvError) as caught:
        call(*args, **kwargs)
    return caught.value


# Codes that only the core run gives for the small inputs of the option tests
# (a file or entry that does not exist, a base directory that cannot be
# resolved); no option step raises them.
CORE_RUN_CODES = {"zuv::file_not_found", "zuv::module_not_found", "zuv::io"}


def passes_options(call, *args, **kwargs):
    """The options were accepted: the call returned, or failed only in the
    core run. Returns the result, or None after a core-run error."""
    try:
        return call(*args, **kwargs)
    except zuvlang.ZuvError as error:
        assert error.code in CORE_RUN_CODES, (error.code, error.message)
        return None
