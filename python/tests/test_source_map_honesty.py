"""Every segment of a source map tells the truth, as a real consumer reads it.

Templates are generated with user-function calls in every position: the
whole expression of an interpolation, nested in the arguments of user and
builtin calls, in `@if`/`@elseif` conditions and `@for` iterables, qualified
through an import alias, inside function bodies of imported modules, next to
`@include`. Each compilation with a source map is decoded with the PyPI
package `sourcemap`, and every segment must be honest: either its source
position starts an interpolation ("{{") or an escaped brace ("\\{{"), or the
output from the segment up to the next one (or the end of its output line)
is a prefix of the source text at the segment's position.

A call evaluated for its value (a condition, an iterable, an argument) never
reaches the output as such, so it must map nothing and leave the output
positions of what follows untouched.

The same holds where a mapped call's output is trimmed: a segment that
starts in the trimmed white space and runs on into the kept text keeps its
kept part.

Generated text is ASCII, so the map's UTF-16 columns are character offsets.
"""

import functools
import json
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import zuvlang

sourcemap = pytest.importorskip("sourcemap")

EXAMPLES = 30 if os.environ.get("ZUV_SANITIZED") else 120
HONESTY = settings(max_examples=EXAMPLES, deadline=None, derandomize=True, database=None,
                   suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


# ---- The consumer's view ---------------------------------------------------------


def dishonest_segments(result):
    """The segments of `result`'s map that do not describe its output, each as
    (output line, column, source, source line, source column, output run)."""
    raw = result.source_map
    assert raw is not None
    texts = dict(zip(raw["sources"], raw["sourcesContent"]))
    # Columns count UTF-16 units: in ASCII they are character offsets.
    assert result.output.isascii() and all(text.isascii() for text in texts.values())
    line_starts = {name: _line_starts(text) for name, text in texts.items()}
    output_lines = result.output.split("\n")
    tokens = sorted(sourcemap.loads(json.dumps(raw)).tokens, key=lambda t: (t.dst_line, t.dst_col))
    bad = []
    for i, token in enumerate(tokens):
        line = output_lines[token.dst_line]
        end = len(line)
        if i + 1 < len(tokens) and tokens[i + 1].dst_line == token.dst_line:
            end = tokens[i + 1].dst_col
        run = line[token.dst_col:end]
        text = texts[token.src]
        at = line_starts[token.src][token.src_line] + token.src_col
        if text.startswith(("{{", "\\{{"), at) or text.startswith(run, at):
            continue
        bad.append((token.dst_line, token.dst_col, token.src, token.src_line, token.src_col, run))
    return bad


def _line_starts(text):
    starts = [0]
    at = text.find("\n")
    while at != -1:
        starts.append(at + 1)
        at = text.find("\n", at + 1)
    return starts


def compile_mapped(modules, entry="main.zuv"):
    return zuvlang.compile_virtual(modules, entry, source_map=True, sources_content=True)


def segment_list(result):
    """(output line, column, source, source line, source column) of every segment."""
    tokens = sourcemap.loads(json.dumps(result.source_map)).tokens
    return sorted((t.dst_line, t.dst_col, t.src, t.src_line, t.src_col) for t in tokens)


# ---- Fixed cases -----------------------------------------------------------------

VALUE_CALLS = [
    # (template, output)
    ('@define g(a):\n<{{a}}>\n@end\n@define f():\nxyz\n@end\n{{ g(f()) }}\n', "<xyz>\n"),
    ('@define f():\nxyz\n@end\n@if f() == "xyz":\nQ\n@end\n', "Q\n"),
    ('@define f():\nxyz\n@end\n@if f() == "no":\nN\n@elseif f() != "":\nQ\n@end\n', "Q\n"),
    ('@define f():\na,b\n@end\n@for x in split(f(), ","):\n[{{x}}]\n@end\n', "[a]\n[b]\n"),
    ('@define f(a):\n<{{a}}>\n@end\n{{ f(f("z")) }}\n', "<<z>>\n"),
    ('@define f():\nabc\n@end\n{{ upper(f()) }}\n', "ABC\n"),
]


@pytest.mark.parametrize("template,output", VALUE_CALLS)
def test_a_call_evaluated_for_its_value_maps_nothing(template, output):
    result = compile_mapped({"main.zuv": template})
    assert result.output == output
    assert dishonest_segments(result) == []
    # Nothing here gives two segments one output position (a consumer would
    # see only the last): a call's value left none behind.
    positions = [segment[:2] for segment in segment_list(result)]
    assert len(set(positions)) == len(positions)


def test_the_reported_nested_call_traces_each_character_to_g():
    result = compile_mapped({"main.zuv": VALUE_CALLS[0][0]})
    assert segment_list(result) == [(0, 0, "main.zuv", 1, 0), (0, 1, "main.zuv", 1, 1),
                                    (0, 4, "main.zuv", 1, 6), (0, 5, "main.zuv", 6, 12)]


def test_a_call_in_a_condition_leaves_one_segment():
    result = compile_mapped({"main.zuv": '@define f():\nxyz\n@end\n@if f() == "xyz":\nQ\n@end\n'})
    assert segment_list(result) == [(0, 0, "main.zuv", 4, 0)]


def test_a_qualified_call_in_a_condition_and_its_include_map_nothing():
    modules = {
        "main.zuv": '@import "./lib.zuv" as m\n@if m.f() != "":\nQ {{ m.f() }}\n@end\n',
        "lib.zuv": '@import "./inc.zuv" as i\n@define f():\nL\n@include i\n@end\n',
        "inc.zuv": "xyz\n",
    }
    result = compile_mapped(modules)
    assert result.output == "Q L\nxyz\n"
    # Only the interpolated m.f() maps, with the segment its @include copies.
    assert segment_list(result) == [(0, 0, "main.zuv", 2, 0), (0, 2, "lib.zuv", 2, 0),
                                    (1, 0, "inc.zuv", 0, 0), (1, 3, "main.zuv", 2, 13)]


def test_a_value_call_behind_frontmatter_keeps_the_lines_shifted():
    result = compile_mapped({"main.zuv": '---\nt: tv\n---\n@define f():\nxyz\n@end\n'
                                         '@if f() != "":\n<{{ upper(f()) }}>\n@end\n'})
    assert result.output == "---\nt: tv\n---\n<XYZ>\n"
    assert segment_list(result) == [(3, 0, "main.zuv", 7, 0), (3, 1, "main.zuv", 7, 1),
                                    (3, 4, "main.zuv", 7, 17)]
    assert dishonest_segments(result) == []


# A mapped call's output is trimmed: a segment that starts in the trimmed
# lead and runs on into the kept text keeps its kept part, or that text
# would seem to come from the segment before the call.
def test_a_segment_straddling_the_trimmed_lead_of_a_call():
    result = compile_mapped({"main.zuv": "---\nx: X\n---\n@define f():\n\n  Hi {{ x }}\n@end\na {{ f() }}\n"})
    assert result.output == "---\nx: X\n---\na Hi X\n"
    assert dishonest_segments(result) == []


# ---- Generated templates ---------------------------------------------------------
#
# The generators below are plain functions over one `draw`, choosing through
# a few shared strategies: building strategies per choice would cost more
# than compiling the templates.

WORDS = ["a", "b", "ab", "xyz", "Q", "hi", "<", ">", "[", "]", "-", ":", "a,b", ",", "z z"]
LITERALS = ['"a"', '"a,b"', '"xyz"', '""', '"Q"', '" z "']
# Builtins over one value, as templates of their calls.
BUILTINS = ["upper({})", "lower({})", "trim({})", 'replace({}, "a", "b")']


@functools.lru_cache(maxsize=None)
def _below(count):
    return st.integers(0, count - 1)


def pick(draw, items):
    return items[draw(_below(len(items)))]


def count(draw, low, high):
    return low + draw(_below(high - low + 1))


class Names:
    """What a body may name: functions callable with their arities, qualified
    functions, parameters and variables, include aliases."""

    def __init__(self, functions, qualified, variables, aliases):
        self.functions = functions      # [(name, arity)]
        self.qualified = qualified      # [("m.f", arity)]
        self.variables = variables      # [name]
        self.aliases = aliases          # [alias]

    def adding(self, functions=(), variables=()):
        return Names(self.functions + list(functions), self.qualified,
                     self.variables + list(variables), self.aliases)


def text(draw):
    return " ".join(pick(draw, WORDS) for _ in range(count(draw, 1, 3)))


def call(draw, names, functions):
    name, arity = pick(draw, functions)
    return f"{name}({', '.join(value_expr(draw, names, 1) for _ in range(arity))})"


def value_expr(draw, names, depth=0):
    """An argument: a literal, a variable, or a nested call of a user function
    or a builtin (only plain calls nest in arguments)."""
    choices = ["literal"]
    if names.variables:
        choices.append("variable")
    if depth < 2:
        choices.append("builtin")
        if names.functions:
            choices += ["call", "call"]
    kind = pick(draw, choices)
    if kind == "literal":
        return pick(draw, LITERALS)
    if kind == "variable":
        return pick(draw, names.variables)
    if kind == "builtin":
        return pick(draw, BUILTINS).format(value_expr(draw, names, depth + 1))
    name, arity = pick(draw, names.functions)
    return f"{name}({', '.join(value_expr(draw, names, depth + 1) for _ in range(arity))})"


def directive_expr(draw, names):
    """An operand of a condition or an interpolation, never a bare literal: a
    variable, a call of a builtin or a user function, or a qualified call."""
    choices = ["builtin"]
    if names.variables:
        choices.append("variable")
    if names.functions:
        choices += ["call", "call"]
    if names.qualified:
        choices += ["qualified", "qualified"]
    kind = pick(draw, choices)
    if kind == "variable":
        return pick(draw, names.variables)
    if kind == "builtin":
        return pick(draw, BUILTINS).format(value_expr(draw, names, 1))
    return call(draw, names, names.functions if kind == "call" else names.qualified)


def condition(draw, names):
    kind = pick(draw, ["eq", "ne", "truthy", "not", "and"])
    left = directive_expr(draw, names)
    if kind == "eq":
        right = pick(draw, LITERALS) if draw(st.booleans()) else directive_expr(draw, names)
        return f"{left} == {right}"
    if kind == "ne":
        return f"{left} != {pick(draw, LITERALS)}"
    if kind == "truthy":
        return left
    if kind == "not":
        return "!" + left
    return f'{left} && {directive_expr(draw, names)} != "none"'


def line(draw, names):
    """Text, interpolations (a whole call is mapped into its body) and
    escaped braces on one line."""
    parts = []
    for _ in range(count(draw, 1, 3)):
        kind = pick(draw, ["text", "interpolation", "interpolation", "escape"])
        if kind == "text":
            parts.append(text(draw))
        elif kind == "interpolation":
            parts.append("{{ " + directive_expr(draw, names) + " }}")
        else:
            parts.append("\\{{")
    return "".join(parts) + "\n"


def body(draw, names, depth=0):
    kinds = ["line", "line", "blank"]
    if depth < 2:
        kinds += ["if", "for"]
    if names.aliases:
        kinds.append("include")
    pieces = []
    for _ in range(count(draw, 1, 3)):
        kind = pick(draw, kinds)
        if kind == "line":
            pieces.append(line(draw, names))
        elif kind == "blank":
            pieces.append(pick(draw, ["\n", "  \n", " " + line(draw, names)]))
        elif kind == "include":
            pieces.append(f"@include {pick(draw, names.aliases)}\n")
        elif kind == "if":
            piece = f"@if {condition(draw, names)}:\n{body(draw, names, depth + 1)}"
            if draw(st.booleans()):
                piece += f"@elseif {condition(draw, names)}:\n{body(draw, names, depth + 1)}"
            if draw(st.booleans()):
                piece += f"@else:\n{body(draw, names, depth + 1)}"
            pieces.append(piece + "@end\n")
        else:
            var = f"x{depth}"
            if draw(st.booleans()):
                iterable = f'split({value_expr(draw, names)}, ",")'
            else:
                iterable = 'split("a,b", ",")'
            inner = body(draw, names.adding(variables=[var]), depth + 1)
            pieces.append(f"@for {var} in {iterable}:\n{inner}@end\n")
    return "".join(pieces)


def module_functions(draw, prefix, names, how_many):
    """Functions named prefix0.., each callable by the later ones."""
    defined = []
    source = ""
    for i in range(how_many):
        name = f"{prefix}{i}"
        params = ["p"] if draw(st.booleans()) else []
        scope = names.adding(functions=defined, variables=params)
            # White space before the first text is trimmed off the call's output.
        lead = pick(draw, ["", "", "\n", "  ", "\n  "])
        source += (f"@define {name}({', '.join(params)}):\n{lead}{text(draw)}\n"
                   f"{body(draw, scope, 1)}@end\n")
        defined.append((name, len(params)))
    return source, defined


@st.composite
def project(draw):
    """A virtual project: main.zuv imports lib.zuv (as m) and inc.zuv (as i);
    lib.zuv imports inc.zuv too; inc.zuv has body text for `@include`."""
    inc_text, inc_functions = module_functions(draw, "w", Names([], [], [], []), 1)
    inc = inc_text + body(draw, Names(inc_functions, [], [], []), 1)
    inc_qualified = [(f"i.{name}", arity) for name, arity in inc_functions]
    lib_text, lib_functions = module_functions(draw, "f", Names([], inc_qualified, [], ["i"]),
                                               count(draw, 1, 2))
    lib = '@import "./inc.zuv" as i\n' + lib_text + pick(draw, ["", "lib text\n"])
    qualified = [(f"m.{name}", arity) for name, arity in lib_functions] + inc_qualified
    frontmatter = pick(draw, ["", "---\nt: tv\n---\n"])
    names = Names([], qualified, ["t"] if frontmatter else [], ["i", "m"])
    main_text, main_functions = module_functions(draw, "g", names, count(draw, 0, 2))
    main = (frontmatter + '@import "./lib.zuv" as m\n@import "./inc.zuv" as i\n' + main_text +
            body(draw, names.adding(functions=main_functions)))
    return {"main.zuv": main, "lib.zuv": lib, "inc.zuv": inc}


@HONESTY
@given(project())
def test_every_segment_of_a_generated_template_is_honest(modules):
    try:
        result = compile_mapped(modules)
    except zuvlang.ZuvError as error:
        # Generated templates are well formed; only run-time refusals remain.
        assert error.code in {"zuv::recursion", "zuv::resource_limit"}, (error.code, error.message, modules)
        return
    assert result.source_map is not None, result.warnings
    assert dishonest_segments(result) == [], (modules, result.output)
