"""scan_imports: order, deduplication, what it leaves out, its errors and its
positional-only argument."""

import pytest

from conftest import zuv_error
from zuvlang import scan_imports

LIMIT = 10_485_760


@pytest.mark.parametrize(("source", "paths"), [
    ("", []),
    ("Hello {{ name }}\n", []),
    ('---\nimports:\n  - path: ./a.zuv\n    as: a\n---\n@extends "./base.zuv"\n'
     '@import "./a.zuv" as x\n@import "./b.zuv"\n', ["./base.zuv", "./a.zuv", "./b.zuv"]),
    ('@import "./z.zuv"\n@import { f } from "./a.zuv"\n@import "./z.zuv" as again\n', ["./z.zuv", "./a.zuv"]),
    ('@export * from "./d.zuv"\n@export f from "./e.zuv"\n@export g\n', ["./d.zuv", "./e.zuv"]),
    ('@import "nope"\n@import "./x/../y.zuv"\n', ["nope", "./x/../y.zuv"]),
    ('@if x:\n@import "./c.zuv"\n@end\n@import "./b.zuv"\n', ["./b.zuv"]),
    ('---\nimports: [\n---\n@import "./b.zuv"\n', ["./b.zuv"]),
    ('---\nimports:\n  - 42\n---\n@import "./b.zuv"\n', ["./b.zuv"]),
    ("```\n@import \"./fenced.zuv\"\n```\n", []),
], ids=["empty", "no imports", "extends, frontmatter, body in that order", "first occurrence wins",
        "re-exports", "paths as written", "nested imports are not listed", "malformed frontmatter",
        "malformed imports entry", "fenced code"])
def test_paths_in_resolution_order(source, paths):
    result = scan_imports(source)
    assert type(result) is list and result == paths
    assert all(type(path) is str for path in result)


def test_a_fresh_list_on_every_call():
    source = '@import "./a.zuv"\n'
    first = scan_imports(source)
    first.append("changed")
    assert scan_imports(source) == ["./a.zuv"]


def test_syntax_error_with_its_position():
    error = zuv_error(scan_imports, "a\nb\n  {{ x")
    assert error.code == "zuv::syntax"
    assert (error.span.offset, error.span.length, error.span.line, error.span.column) == (6, 2, 3, 3)


def test_frontmatter_resource_limit():
    error = zuv_error(scan_imports, "---\nk: " + "x" * 1_048_577 + "\n---\n")
    assert (error.code, error.message, error.span) == (
        "zuv::resource_limit", "resource limit exceeded: frontmatter too large (1048581 bytes, max 1048576 bytes)",
        None)


def test_source_size_limit():
    assert scan_imports('@import "./a.zuv"\n' + " " * (LIMIT - 18)) == ["./a.zuv"]
    error = zuv_error(scan_imports, "x" * (LIMIT + 1))
    assert error.message == "source exceeds maximum size of 10485760 bytes (10485761 bytes provided)"


def test_source_is_positional_only():
    with pytest.raises(TypeError, match="positional-only arguments passed as keyword arguments: 'source'"):
        scan_imports(source="x")
    with pytest.raises(TypeError, match="takes 1 positional arguments but 2 were given"):
        scan_imports("x", "y")
