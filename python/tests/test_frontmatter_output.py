"""The frontmatter in front of a compiled text reads back as the values read in.

Two roads lead there: a document without `@extends` has its frontmatter
passed through as written (the imports and the type marker taken out); an
`@extends` document has the frontmatters of its chain merged and written
back as YAML. On both, the text between the fences must read back, by this
system's reader and by a YAML 1.2 reader where one is installed, as the
values that went in.
"""

import json

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from zuvlang import compile, compile_virtual

try:
    from ruamel.yaml import YAML
except ImportError:  # the cross-check needs it; our own reader does not
    YAML = None


def plain_road(frontmatter):
    return compile("---\n" + frontmatter + "---\nBody\n").output


def extends_road(frontmatter):
    modules = {"main.zuv": "---\n" + frontmatter + "---\n@extends \"./base.zuv\"\n",
               "base.zuv": "Base\n", "lib.zuv": "Lib\n"}
    return compile_virtual(modules, "main.zuv").output


def imports_road(frontmatter):
    """The pass-through of a frontmatter that imports ./lib.zuv."""
    modules = {"main.zuv": "---\n" + frontmatter + "---\nBody\n", "lib.zuv": "Lib\n"}
    return compile_virtual(modules, "main.zuv").output


ROADS = [pytest.param(plain_road, id="pass-through"), pytest.param(extends_road, id="extends")]


def fenced(output):
    """The frontmatter text of an output, as the lexer takes it."""
    assert output.startswith("---\n"), output
    end = output.find("\n---\n", 3)
    assert end >= 0, output
    return output[4:end + 1]


def read_back(frontmatter, expected):
    """What our reader makes of each key: compared with the expected value
    inside a template, since a rendered text is trimmed."""
    body = "".join(f"@if {key} == want_{key}:\n{key} same\n@else:\n{key} differs\n@end\n"
                   for key in expected)
    wants = {f"want_{key}": value for key, value in expected.items()}
    rendered = compile("---\n" + frontmatter + "---\n" + body, vars=wants).output
    return rendered[rendered.index("\n---\n") + 5:]


# A frontmatter read as input may have at most this many bytes; the written
# one may have more, which the core's own tests read back.
MAX_INPUT_FRONTMATTER = 1 << 20


def assert_reads_back(road, source, expected):
    frontmatter = fenced(road(source))
    # Our reader is reached through a template, whose variables are identifiers.
    ours = {key: value for key, value in expected.items() if key.isidentifier()}
    if len(frontmatter.encode()) <= MAX_INPUT_FRONTMATTER:
        assert read_back(frontmatter, ours) == "".join(f"{key} same\n" for key in ours), \
            frontmatter[-200:]
    if YAML is not None:
        # The pure reader follows YAML 1.2 (the C one is libyaml, as ours).
        assert YAML(typ="safe", pure=True).load(frontmatter) == expected, frontmatter


def quoted(text):
    """A YAML double-quoted scalar (JSON's escapes are YAML's)."""
    return json.dumps(text)


def entry(key, value):
    """A source line of the entry; a key too long for a line in the explicit form."""
    if len(key) > 1024:
        return f"? {key}\n: {quoted(value)}\n"
    return f"{key}: {quoted(value)}\n"


# The values whose written or passed-through form lost or changed them: white
# space at the end of the last value, spaces next to line feeds, and long keys.
CASES = [
    ("no-break space ending the last value", "x", "a\u00a0"),
    ("a value that is one no-break space", "x", "\u00a0"),
    ("ideographic space ending the value", "x", "x\n\u3000"),
    ("kept line feeds of the last value", "m", "a\n\n"),
    ("only line feeds", "m", "\n\n"),
    ("space before a line feed", "s", "a \nb"),
    ("space at the very end", "s", "a\nb "),
    ("a line of spaces", "s", "a\n \nb"),
    ("first line indented", "s", "  lead\nx"),
    ("first line of spaces and final line feeds", "s", "  \nb\n\n"),
    ("TAB first stays double-quoted", "s", "\ta \nb"),
    ("TAB ending the text", "s", "x\n\t"),
    ("line separator", "s", "a\u2028b"),
    ("a key of 200 characters", "k" * 200, "v"),
    ("a key of 1024 characters", "k" * 1024, "v"),
    ("a key of 1025 characters", "k" * 1025, "v"),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("what, key, value", CASES, ids=[case[0] for case in CASES])
def test_each_value_reads_back_on_both_roads(road, what, key, value):
    # An earlier key, so that the value is the last one without being the only one.
    assert_reads_back(road, "title: T\n" + entry(key, value), {"title": "T", key: value})


# Sources whose white space at either end is part of a value, as written.
RAW = [
    ("a kept block followed by blank lines", "note: |+\n  line\n\n\n", {"note": "line\n\n\n"}),
    ("a block's last line ending in spaces", "note: |\n  line  \n", {"note": "line  \n"}),
    ("a plain scalar ending in a no-break space", "x: a\u00a0\n", {"x": "a\u00a0"}),
    ("a plain scalar of one no-break space", "x: \u00a0\n", {"x": "\u00a0"}),
    ("an indented mapping", "\n  a: one\n  b: two\n", {"a": "one", "b": "two"}),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("what, source, expected", RAW, ids=[case[0] for case in RAW])
def test_white_space_that_a_value_holds_stays(road, what, source, expected):
    assert_reads_back(road, source, expected)


@pytest.mark.parametrize("road", ROADS)
def test_where_nothing_changes_the_text_is_as_before(road):
    source = "title: T\nmeta:\n  tags:\n  - a\n  - b\nbody: |\n  two\n  lines\n"
    assert road(source + "\n\n") == "---\n" + source + "---\n" + ("Body\n" if road is plain_road
                                                                  else "Base\n")


def test_long_keys_stand_on_the_line_of_their_value():
    for length, one_line in ((129, True), (1024, True), (1025, False)):
        frontmatter = fenced(extends_road(entry("k" * length, "v")))
        assert (frontmatter == f"{'k' * length}: v\n") is one_line, frontmatter[-20:]
    assert fenced(extends_road(quoted("two\nlines") + ": v\n")) == "\"two\\nlines\": v\n"


WHITE = [" ", "\n", "\t", "\u00a0", "\u1680", "\u2003", "\u2028", "\u2029", "\u202f", "\u3000",
         "\x85"]
TEXT = list("ab-:#'\"|>!&*?%@`,[]{}.~")


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(value=st.text(alphabet=st.sampled_from(WHITE + TEXT), max_size=12),
       road=st.sampled_from([plain_road, extends_road]))
def test_any_mix_of_white_space_and_text_reads_back(value, road):
    assert_reads_back(road, f"first: 1\nx: {quoted(value)}\n", {"first": 1, "x": value})


BIG = "y" * 300_000
# Three aliases write the anchored scalar out four times: past the size a
# frontmatter read as input may have.
ANCHORED = f'big: &x "{BIG}"\nc: [*x, *x, *x]\n'
ANCHORED_VALUES = {"big": BIG, "c": [BIG] * 3}

# Values that lost their white space when the written text passed the
# input's budgets (built here, they are large).
LARGE = [
    ("kept line feeds beside a scalar written four times", ANCHORED + 'm: "a\\n\\n"\n',
     {**ANCHORED_VALUES, "m": "a\n\n"}),
    ("a no-break space ending the last value, beside it", ANCHORED + 'x: "a\\u00a0"\n',
     {**ANCHORED_VALUES, "x": "a\u00a0"}),
    ("a value of one no-break space, beside it", ANCHORED + 'x: "\\u00a0"\n',
     {**ANCHORED_VALUES, "x": "\u00a0"}),
    # 786 KB of input; its lines gain their indentation when written.
    ("lines of one space", 'x: "' + " \\n" * 262_143 + '"\n', {"x": " \n" * 262_143}),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("what, source, expected", LARGE, ids=[case[0] for case in LARGE])
def test_values_read_back_whatever_the_written_size(road, what, source, expected):
    assert_reads_back(road, source, expected)


# Frontmatters whose pass-through loses or breaks a value when lines are
# taken out: there the values are written instead, as on the other road.
TAKEN_OUT = [
    ("an anchor on imports used by another key",
     "imports: &i\n  - path: ./lib.zuv\n    as: lib\nother: *i\n",
     {"other": [{"path": "./lib.zuv", "as": "lib"}]}),
    ("an anchor redefined on imports", "a: &x 1\nimports: &x\n  - path: ./lib.zuv\nb: *x\n",
     {"a": 1, "b": [{"path": "./lib.zuv"}]}),
    ("a key beginning with '-' after imports items in column 0",
     "imports:\n- path: ./lib.zuv\n-x: 1\nz: 2\n", {"-x": 1, "z": 2}),
    ("a type line inside a quoted scalar", 'k: "a\ntype: zuv\n  b"\n', {"k": "a type: zuv b"}),
    # Not taken out, but trimmed: the quoted key looked like a block header.
    ("a key holding '|#' before a kept block", "'|#': |+\n  a\n\n", {"|#": "a\n\n"}),
]


@pytest.mark.parametrize("road", [pytest.param(imports_road, id="pass-through"),
                                  pytest.param(extends_road, id="extends")])
@pytest.mark.parametrize("what, source, expected", TAKEN_OUT, ids=[case[0] for case in TAKEN_OUT])
def test_values_read_back_where_lines_are_taken_out(road, what, source, expected):
    assert_reads_back(road, source, expected)


def test_a_pass_through_that_reads_back_is_kept_as_written():
    # An anchor on imports that nothing uses, comments, and a kept block.
    source = "# lead\nimports: &i\n  - path: ./lib.zuv\n    as: lib\nt: T  # note\nn: |+\n  a\n\n"
    assert imports_road(source) == "---\n# lead\nt: T  # note\nn: |+\n  a\n\n---\nBody\n"
