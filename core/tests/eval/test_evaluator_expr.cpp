// Expressions and conditions: truthiness, comparisons and their type
// mismatch spans, dot paths, module aliases and argument nesting.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_evaluator_support.hpp"
#include "test_shared_values.hpp"

namespace zuv {
namespace {

using namespace zuv::testing;

struct TruthCase {
    const char* what;
    Value value;
    bool truthy;
};

// Each row is tested both ways at once: truthy values print only "yes", falsy ones print "no" and
// then "NOT" from the negated block. Only empty text is falsy, so S("0") is truthy, while the
// number -0.0 and NaN are falsy just like zero, and any array or object with at least one element
// or entry is truthy.
TEST(Conditions, Truthiness) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const TruthCase rows[] = {
        {"empty text", S(""), false},
        {"text", S("0"), true},
        {"zero", N(0), false},
        {"negative zero", N(-0.0), false},
        {"NaN", N(nan), false},
        {"number", N(0.5), true},
        {"false", Value::boolean(false), false},
        {"true", Value::boolean(true), true},
        {"empty array", A({}), false},
        {"array", A({Value::null()}), true},
        {"empty object", O({}), false},
        {"object", O({{"k", Value::null()}}), true},
        {"null", Value::null(), false},
    };
    for (const TruthCase& row : rows) {
        // A fresh Template per row keeps one row's binding of v out of the next.
        Template t("@if v:\nyes\n@else:\nno\n@end\n@if !v:\nNOT\n@end\n");
        t.var("v", row.value);
        EXPECT_EQ(describe(t.render()), row.truthy ? "ok: yes\n" : "ok: no\nNOT\n") << row.what;
    }
}

// One comparison row: outcome is the literal "equal" or "unequal", or else the exact error text
// the comparison must fail with.
struct CompareCase {
    const char* what;
    Value left;
    Value right;
    const char* outcome;  // "equal", "unequal" or the mismatch message
};

// Every row runs under both == and !=. Equal gives T for == and F for !=, unequal gives the
// reverse, and any other outcome must be the same error for both operators, so negation never
// turns a type mismatch into a plain true or false.
TEST(Conditions, EqualityAndTypeMismatch) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Value tree = doubling(40, S("ab"));
    // The NaN tree row checks that two identical operands still compare unequal when a NaN sits
    // inside them, so sharing alone is not treated as equality.
    const Value tree_with_nan = doubling_ending_in(40, N(1), N(nan));
    const CompareCase rows[] = {
        {"same text", S("a"), S("a"), "equal"},
        {"different text", S("a"), S("b"), "unequal"},
        {"zero and negative zero", N(0), N(-0.0), "equal"},
        {"NaN equals nothing", N(nan), N(nan), "unequal"},
        {"booleans", Value::boolean(true), Value::boolean(true), "equal"},
        {"null with null", Value::null(), Value::null(), "equal"},
        {"arrays of equal elements", A({N(1), S("x")}), A({N(1), S("x")}), "equal"},
        {"array of 1 with array of text 1 is simply unequal", A({N(1)}), A({S("1")}), "unequal"},
        {"objects ignore order", O({{"a", N(1)}, {"b", N(2)}}), O({{"b", N(2)}, {"a", N(1)}}),
         "equal"},
        {"number with text", N(1), S("1"), "type mismatch: cannot compare number with string"},
        {"text with null", S(""), Value::null(), "type mismatch: cannot compare string with null"},
        {"null with boolean", Value::null(), Value::boolean(false),
         "type mismatch: cannot compare null with boolean"},
        {"array with object", A({}), O({}), "type mismatch: cannot compare array with object"},
        // 41 payloads standing for 2^40 leaves compare at once.
        {"a shared tree with itself", tree, tree, "equal"},
        {"a shared tree with one built apart", tree, doubling(40, S("ab")), "equal"},
        {"a shared tree with one that differs last", tree,
         doubling_ending_in(40, S("ab"), S("ac")), "unequal"},
        {"a shared tree ending in NaN, with itself", tree_with_nan, tree_with_nan, "unequal"},
    };
    for (const CompareCase& row : rows) {
        for (const bool negated : {false, true}) {
            Template t(negated ? "@if l != r:\nT\n@else:\nF\n@end\n" : "@if l == r:\nT\n@else:\nF\n@end\n");
            t.var("l", row.left).var("r", row.right);
            // Copied into a std::string so that the == tests below compare text rather than two
            // char pointers.
            const std::string outcome = row.outcome;
            std::string expected;
            if (outcome == "equal") {
                expected = negated ? "ok: F\n" : "ok: T\n";
            } else if (outcome == "unequal") {
                expected = negated ? "ok: T\n" : "ok: F\n";
            } else {
                // describe renders a failure as "error: " followed by the message, so the expected
                // text is just the row's message with that prefix.
                expected = "error: " + outcome;
            }
            EXPECT_EQ(describe(t.render()), expected) << row.what << (negated ? " (!=)" : " (==)");
        }
    }
}

// A mismatch records the left operand's type in detail and the right one in right_type. The span
// runs from the '@' of the directive up to, but not including, its line feed. Here "x\n" comes
// first, so the offset is 2 and the length is 11, the size of "@if n == s:", ending at the line
// feed at index 13.
TEST(Conditions, MismatchSpansTheDirectiveLine) {
    Template t("x\n@if n == s:\nT\n@end\n");
    t.var("n", N(1)).var("s", S("1"));
    auto result = t.render();
    ASSERT_FALSE(result);
    const CompileError& error = result.error();
    EXPECT_EQ(error.kind, ErrorKind::TypeMismatch);
    EXPECT_EQ(error.detail, "number");
    EXPECT_EQ(error.right_type, "string");
    ASSERT_TRUE(error.span.has_value());
    // From the directive's first character up to its line feed.
    const std::string& source = t.source();
    const std::uint64_t at = source.find("@if");
    EXPECT_EQ(error.span->offset, at);
    EXPECT_EQ(error.span->offset + error.span->length, source.find('\n', at));
    // The span carries its own source, named t.zuv, which is the name of the Template's text.
    ASSERT_NE(error.span->source, nullptr);
    EXPECT_EQ(error.span->source->name, "t.zuv");
}

TEST(Conditions, MismatchOnTheLastLineRunsToTheEnd) {
    // The first condition already mismatches (number with null), so the span sits at offset 0 and
    // covers only the 11 characters of "@if n == s:". The text has no trailing line feed after
    // @end.
    Template t("@if n == s:\nT\n@elseif n != s:\nX\n@end");
    t.var("n", N(1)).var("s", Value::null());
    auto result = t.render();
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().span.has_value());
    EXPECT_EQ(result.error().span->offset, 0u);
    EXPECT_EQ(result.error().span->length, std::string_view("@if n == s:").size());
}

// Calling evaluate directly with an empty source name and empty text still yields a TypeMismatch,
// but there is no text to point into, so no span is set.
TEST(Conditions, MismatchSpanNeedsASourceText) {
    Template t("@if n == s:\nT\n@end\n");
    t.var("n", N(1)).var("s", S("1"));
    ASSERT_TRUE(t.prepare());
    std::vector<std::string> warnings;
    auto result = evaluate(t.nodes(), t.scope(), warnings, "", "");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::TypeMismatch);
    EXPECT_FALSE(result.error().span.has_value());
}

// The span follows the function's origin, not the calling template. "@if" starts at offset 9,
// after the 9 characters of "line one\n", and "@if n == s:" is 11 long. The source name is
// therefore lib.zuv rather than t.zuv.
TEST(Conditions, MismatchInsideAFunctionSpansTheDefiningModule) {
    // The function's origin is another module whose text differs from the
    // evaluated document's.
    Template t("{{ check() }}");
    t.var("n", N(1)).var("s", S("1"));
    ASSERT_TRUE(t.prepare());
    const std::string module_text = "line one\n@if n == s:\nT\n@end\n";
    auto tokens = tokenize(module_text, "lib.zuv");
    ASSERT_TRUE(tokens);
    // The body's node offsets come from parsing module_text, so they line up with the origin text
    // set below and not with t's source.
    auto doc = parse_document(*tokens, "lib.zuv", module_text);
    ASSERT_TRUE(doc);
    UserFunction check;
    check.body = doc->body;
    check.origin = make_source_identity("/abs/lib.zuv", "lib.zuv", module_text);
    t.scope().define_function("check", make_function_ref(std::move(check)));
    auto result = t.render();
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().span.has_value());
    EXPECT_EQ(result.error().span->offset, 9u);
    EXPECT_EQ(result.error().span->length, 11u);
    ASSERT_NE(result.error().span->source, nullptr);
    EXPECT_EQ(result.error().span->source->name, "lib.zuv");
}

TEST(Conditions, ShortCircuitSkipsLaterOperands) {
    // The skipped operands would fail: a missing field and a mismatch.
    Template t("@if no && user.missing:\nA\n@end\n@if yes || n == s:\nO\n@end\n");
    t.var("no", Value::boolean(false)).var("yes", Value::boolean(true)).var("user", O({}));
    t.var("n", N(1)).var("s", S("1"));
    EXPECT_EQ(describe(t.render()), "ok: O\n");
}

struct OperandOrderCase {
    const char* what;
    const char* condition;
};

// A loop variable compared with a call whose parameters and loop outnumber
// the scope's room for locals: whichever side the call stands on, the loop
// variable keeps its value while the call binds its own.
TEST(Conditions, ComparisonWithACallThatBindsManyNames) {
    // The expected "same 1\nsame 2\n" shows two things for every operand order. First, the call's
    // result compared equal to its first argument for both values of x. Second, the x printed
    // afterwards is still the loop's own value and not something the call bound.
    const OperandOrderCase rows[] = {
        {"variable == call", "x == wide(x, 2, 3, 4, 5, 6, 7, 8, 9, 10)"},
        {"call == variable", "wide(x, 2, 3, 4, 5, 6, 7, 8, 9, 10) == x"},
        {"dot path == call", "row.v == wide(row.v, 2, 3, 4, 5, 6, 7, 8, 9, 10)"},
    };
    for (const OperandOrderCase& row : rows) {
        Template t(std::string("@define wide(a, b, c, d, e, f, g, h, i, j):\n"
                               "@for k in ks:\n{{ a }}\n@end\n@end\n"
                               "@for x in xs:\n@for row in rows:\n@if ") +
                   row.condition + ":\nsame {{ x }}\n@else:\ndiffers {{ x }}\n@end\n@end\n@end\n");
        // ks has a single element, so the loop inside wide runs once; rows holds one object whose
        // v is "2".
        t.var("xs", A({S("1"), S("2")})).var("ks", A({N(1)}));
        t.var("rows", A({O({{"v", S("2")}})}));
        EXPECT_EQ(describe(t.render()), "ok: same 1\nsame 2\n") << row.what;
    }
}

// With no operands, an AndCondition is true and an OrCondition is false, the identity values of
// the two junctions.
TEST(Conditions, EmptyJunctions) {
    Template t("");
    ASSERT_TRUE(t.prepare());
    std::vector<std::string> warnings;
    EvalContext ctx(warnings, "", "");
    EXPECT_EQ(eval_condition(Condition{AndCondition{}}, t.scope(), ctx, 0), true);
    EXPECT_EQ(eval_condition(Condition{OrCondition{}}, t.scope(), ctx, 0), false);
}

// Only a difference in the kinds of the two top-level values is refused. Kind differences nested
// inside arrays or objects just make the values unequal, as with [1] against ["1"].
TEST(Conditions, ValuesEqualRefusesOnlyTopLevelKindDifferences) {
    EXPECT_EQ(values_equal(N(1), S("1")), Equality::TypeMismatch);
    EXPECT_EQ(values_equal(A({N(1)}), A({S("1")})), Equality::Unequal);
    EXPECT_EQ(values_equal(O({{"a", N(1)}}), O({{"a", S("1")}})), Equality::Unequal);
    EXPECT_EQ(values_equal(Value::null(), Value::null()), Equality::Equal);
}

// ---- Dot paths and names ----------------------------------------------------------

struct PathCase {
    // One dot-path row: source is the template text and outcome is the expected describe() result.
    const char* what;
    const char* source;
    const char* outcome;
};

class DotPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(DotPaths, ResolveOrFailWithExactText) {
    Template t(GetParam().source);
    // user covers each shape a path can meet: a string (address), an array (tags), and an object
    // (profile) holding a number and a null. Errors name the failing field and the path before it,
    // so user.address.city reports 'city' on string 'user.address'.
    t.var("user", O({{"address", S("Main St")},
                     {"tags", A({S("a")})},
                     {"profile", O({{"age", N(30)}, {"none", Value::null()}})}}));
    // An empty module bound as lib lets the alias row reach the module hint instead of an
    // undefined-variable error.
    ModuleBinding lib;
    t.module("lib", lib);
    // The validator looks at dot-path roots only; fields are found here.
    EXPECT_EQ(describe(t.render_unchecked()), GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DotPaths,
    ::testing::Values(
        PathCase{"found", "{{ user.profile.age }}", "ok: 30"},
        PathCase{"field on a string", "{{ user.address.city }}",
                 "error: syntax error: cannot access field 'city' on string 'user.address'"},
        PathCase{"field on an array", "{{ user.tags.first }}",
                 "error: syntax error: cannot access field 'first' on array 'user.tags'"},
        PathCase{"field on null", "{{ user.profile.none.x }}",
                 "error: syntax error: cannot access field 'x' on null 'user.profile.none'"},
        PathCase{"missing field", "{{ user.nickname }}",
                 "error: syntax error: field 'nickname' not found on 'user'"},
        PathCase{"missing nested field", "{{ user.profile.height }}",
                 "error: syntax error: field 'height' not found on 'user.profile'"},
        PathCase{"missing field in a call argument", "{{ upper(user.nope) }}",
                 "error: syntax error: field 'nope' not found on 'user'"},
        PathCase{"root is an import alias", "{{ lib.thing }}",
                 "error: syntax error: 'lib' is an imported module, not a variable — to call a "
                 "function use {{lib.func()}}"}));

// A variable and a module alias with the same name: the variable wins, so lib.x reads the object's
// field.
TEST(DotPaths, AliasShadowedByAVariableIsAVariable) {
    Template t("{{ lib.x }}");
    t.var("lib", O({{"x", S("var")}}));
    t.module("lib", ModuleBinding{});
    EXPECT_EQ(describe(t.render()), "ok: var");
}

// An alias written with no field gets the plain undefined-variable error, without the module hint
// that lib.thing receives.
TEST(DotPaths, BareAliasIsAnUndefinedVariableWithoutTheHint) {
    Template t("{{ lib }}");
    t.module("lib", ModuleBinding{});
    auto result = t.render_unchecked();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::UndefinedVar);
    EXPECT_EQ(error_message(result.error()), "undefined variable 'lib'");
}

// Only the entries in fields count toward the limit of 32; the root name is not a segment. The
// value nests 33 objects, so 32 fields end on an object. A 33rd field would reach "leaf", yet that
// path fails on the limit alone, before its existence is considered.
TEST(DotPaths, FieldLimitCountsFieldsOnly) {
    Scope scope;
    Value value = S("leaf");
    for (int i = 0; i < 33; ++i) value = O({{"f", value}});
    scope.set_variable("root", value);
    std::vector<std::string> fields(32, "f");
    auto at_limit = resolve_dot_path("root", fields, scope);
    ASSERT_TRUE(at_limit);
    EXPECT_TRUE(at_limit->is_object());
    fields.push_back("f");
    auto over = resolve_dot_path("root", fields, scope);
    ASSERT_FALSE(over);
    EXPECT_EQ(error_message(over.error()),
              "syntax error: dot path exceeds maximum segment count of 32");
    // An empty field list with an unbound root fails as UndefinedVar.
    EXPECT_EQ(resolve_dot_path("missing", {}, scope).error().kind, ErrorKind::UndefinedVar);
}

// ---- Calls in expressions ------------------------------------------------------------

TEST(Expressions, ArgumentsAreEvaluatedBeforeTheFunctionIsLookedUp) {
    // An undefined function whose argument is unbound reports the argument.
    Template t("{{ nope(ghost) }}");
    auto result = t.render_unchecked();
    ASSERT_FALSE(result);
    EXPECT_EQ(error_message(result.error()), "undefined variable 'ghost'");

    // Once the argument is bound, the missing function itself is reported, and the detail is the
    // bare function name.
    Template plain("{{ nope(1) }}");
    auto undefined = plain.render_unchecked();
    ASSERT_FALSE(undefined);
    EXPECT_EQ(undefined.error().kind, ErrorKind::UndefinedFn);
    EXPECT_EQ(error_message(undefined.error()), "undefined function 'nope'");
}

TEST(Expressions, QualifiedCalls) {
    UserFunction hello;
    Template body_source("Hi {{who}}!");
    ASSERT_TRUE(body_source.prepare());
    // One parameter, who, with std::nullopt as its Param value.
    hello.params = {Param{"who", std::nullopt}};
    // The nodes are copied into a vector of their own for the function body.
    hello.body = std::vector<Node>(body_source.nodes().begin(), body_source.nodes().end());
    ModuleBinding lib;
    lib.functions.insert_or_assign("hello", make_function_ref(hello));

    Template ok("{{ lib.hello(\"Ann\") }}");
    ok.module("lib", lib);
    EXPECT_EQ(describe(ok.render()), "ok: Hi Ann!");
    // The same call as a value, the way a condition or an iterable meets it.
    std::vector<std::string> warnings;
    EvalContext ctx(warnings, "", "");
    // A QualifiedCallExpr holds the alias, the function name and the arguments; as a value, the
    // call yields the body's rendered text "Hi Bo!".
    auto value = eval_expr(Expr{QualifiedCallExpr{"lib", "hello", {StringLiteral{"Bo"}}}},
                           ok.scope(), ctx);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->as_string(), "Hi Bo!");

    Template missing("{{ lib.bye() }}");
    missing.module("lib", lib);
    auto undefined = missing.render_unchecked();
    ASSERT_FALSE(undefined);
    EXPECT_EQ(undefined.error().kind, ErrorKind::UndefinedFn);
    // A missing function on a bound alias is UndefinedFn, with the qualified name "lib.bye" as
    // detail.
    EXPECT_EQ(undefined.error().detail, "lib.bye");

    Template unbound("{{ other.hello(1) }}");
    auto no_alias = unbound.render_unchecked();
    ASSERT_FALSE(no_alias);
    EXPECT_EQ(no_alias.error().kind, ErrorKind::UndefinedVar);
    // An alias that is not bound fails as UndefinedVar, with only the alias as detail.
    EXPECT_EQ(no_alias.error().detail, "other");
}

TEST(Expressions, ArgumentNestingLimit) {
    // Trees nested deeper than the parser allows: depth 128 passes, 129 fails.
    auto nested = [](std::size_t calls) {
        CallArg arg = StringLiteral{"x"};
        for (std::size_t i = 0; i < calls; ++i) arg = CallExpr{"trim", {arg}};
        return std::vector<CallArg>{arg};
    };
    Scope scope;
    std::vector<std::string> warnings;
    EvalContext ctx(warnings, "", "");
    // The last argument is the starting depth. From depth 0, 128 nested calls pass and 129 fail
    // with kind Recursion.
    auto at_limit = eval_call_args(nested(128), scope, ctx, 0);
    ASSERT_TRUE(at_limit) << error_message(at_limit.error());
    EXPECT_EQ(at_limit->at(0).as_string(), "x");
    auto over = eval_call_args(nested(129), scope, ctx, 0);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, ErrorKind::Recursion);
    EXPECT_EQ(over.error().detail, "argument expression depth exceeds 128");
    // The starting depth counts: at depth 1 the 128th nested call is too deep.
    EXPECT_FALSE(eval_call_args(nested(128), scope, ctx, 1));
}

TEST(Expressions, ArgumentsAreLeftToRightAndEachCallRunsWithItsOwnArguments) {
    // The arguments evaluate to "XBX", "b" and "c", so replace finds no "b" and returns its first
    // argument unchanged. Every inner call saw only its own arguments.
    Template t("{{ replace(upper(a), lower(\"B\"), trim(\"  c \")) }}");
    t.var("a", S("xbx"));
    EXPECT_EQ(describe(t.render()), "ok: XBX");  // "b" is not in "XBX"
    // split gives ["a", "b", "c"] and upper("+") gives "+", so join produces "a+b+c".
    Template u("{{ join(split(\"a-b-c\", \"-\"), upper(\"+\")) }}");
    EXPECT_EQ(describe(u.render()), "ok: a+b+c");
}

}  // namespace
}  // namespace zuv
