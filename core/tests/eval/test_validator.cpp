// The static validator: one table of templates, each either passing or
// failing with an exact message, help text and span, checked against one
// prepared scope; plus the limits and the scope's state after a pass.
#include "validator.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lexer.hpp"
#include "parser.hpp"

namespace zuv {
namespace {

// Name passed to the lexer, parser and validator; the table test checks that each error span's
// source reports this same name back.
constexpr std::string_view SOURCE_NAME = "test.zuv";

// Test names from the rows' descriptions.
template <class Row>
std::string row_name(const testing::TestParamInfo<Row>& info) {
    // Every byte that is not an ASCII letter or digit becomes an underscore, because gtest
    // parameter names allow only those. For example, "bound variable" becomes "bound_variable".
    // Each byte goes through unsigned char because isalnum is undefined for negative char values.
    std::string name;
    for (const char c : std::string_view(info.param.what)) {
        name += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
    }
    return name;
}

// A parameter without a default is required. One with a default is optional, which turns the
// function's arity into a range such as 1-2.
Param required(std::string name) { return Param{std::move(name), std::nullopt}; }
Param optional(std::string name, Expr value) { return Param{std::move(name), std::move(value)}; }

// Wraps a user function that has only its parameter list set. The rows exercise only call arity
// and signature help, and both come from the parameters.
FunctionRef function_of(std::vector<Param> params) {
    UserFunction function;
    function.params = std::move(params);
    return make_function_ref(std::move(function));
}

// The scope every table row is validated in.
Scope prepared_scope() {
    // Each variable has its own kind so the @for rows can reach every type error. text, count,
    // flag and nothing give string, number, boolean and null. user gives the object hint, and
    // items and rows give the arrays. a is a bound text used wherever a row needs a valid
    // argument.
    Scope scope;
    scope.set_variable("user", Value::object(ValueObject{{"name", Value::string("Ada")}}));
    scope.set_variable("items", Value::array(ValueArray{Value::number(1)}));
    // An array whose element is itself an array, so an inner loop over the outer loop variable row
    // type-checks.
    scope.set_variable("rows", Value::array(ValueArray{Value::array(ValueArray{})}));
    scope.set_variable("text", Value::string("s"));
    scope.set_variable("count", Value::number(3));
    scope.set_variable("flag", Value::boolean(true));
    scope.set_variable("nothing", Value::null());
    scope.set_variable("a", Value::string("a"));
    // greet(name, greeting = "hi"); trim(a, b) hides the one-argument builtin.
    scope.define_function(
        "greet", function_of({required("name"), optional("greeting", StringLiteral{"hi"})}));
    // trim here takes two parameters, so trim(a) fails arity with a two-argument message even
    // though a one-argument builtin of that name exists.
    scope.define_function("trim", function_of({required("a"), required("b")}));
    // lib binds one function, hello(name). mod binds none, so "@include mod" passes, but any call
    // made through mod is undefined.
    ModuleBinding lib;
    lib.functions.insert_or_assign("hello", function_of({required("name")}));
    scope.bind_module("lib", lib);
    scope.bind_module("mod", ModuleBinding{});
    // Returned by value, so each row starts from a fresh scope holding only its base frame, and no
    // row can leak bindings into another.
    return scope;
}

// One expected failure. It records the kind, the full text from error_message, the span offset and
// length, and the signature help, which defaults to empty as builtins give none. In the rows, the
// offset is where the node's line or interpolation starts and the length covers the offending
// text. For example, "Hi {{ name }}" gives offset 3, where the braces begin, and length 4 for
// name.
struct Expected {
    ErrorKind kind;
    std::string message;
    std::uint64_t offset;
    std::uint64_t length;
    std::string help = "";
};

struct Case {
    const char* what;
    std::string source;
    std::optional<Expected> error;  // none: the template passes
};

// Lets gtest print a row as its description rather than dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class ValidatorTable : public testing::TestWithParam<Case> {};

TEST_P(ValidatorTable, Validates) {
    const Case& c = GetParam();
    // Every row must lex and parse. These asserts stop a syntax problem in a row from being taken
    // for a validator result.
    auto tokens = tokenize(c.source, SOURCE_NAME);
    ASSERT_TRUE(tokens.has_value()) << c.what;
    auto document = parse_document(*tokens, SOURCE_NAME, c.source);
    ASSERT_TRUE(document.has_value()) << c.what << ": " << error_message(document.error());
    Scope scope = prepared_scope();
    const NodeList& body = document->body;
    auto result =
        validate(std::span<const Node>(body.data(), body.size()), scope, SOURCE_NAME, c.source);
    // Checked before branching on the outcome, so failing rows must also unwind every loop and
    // definition frame they entered.
    EXPECT_EQ(scope.frame_count(), 1u) << c.what << ": every pushed frame is popped";
    if (!c.error) {
        EXPECT_TRUE(result.has_value()) << c.what << ": " << error_message(result.error());
        return;
    }
    // On failure every field is compared, so each row pins the exact message, help text and span,
    // not just the error kind.
    ASSERT_FALSE(result.has_value()) << c.what;
    const CompileError& error = result.error();
    EXPECT_EQ(error.kind, c.error->kind) << c.what;
    EXPECT_EQ(error_message(error), c.error->message) << c.what;
    EXPECT_EQ(error.signature_help, c.error->help) << c.what;
    // Errors found in templates must carry a span. Only the hand-built limit cases further down
    // come back without one.
    ASSERT_TRUE(error.span.has_value()) << c.what;
    EXPECT_EQ(error.span->offset, c.error->offset) << c.what;
    EXPECT_EQ(error.span->length, c.error->length) << c.what;
    ASSERT_NE(error.span->source, nullptr) << c.what << ": the span carries its source";
    EXPECT_EQ(error.span->source->name, SOURCE_NAME) << c.what;
}

const Expected undefined_var(std::string name, std::uint64_t offset, std::uint64_t length) {
    return {ErrorKind::UndefinedVar, "undefined variable '" + name + "'", offset, length};
}

const Expected undefined_fn(std::string name, std::uint64_t offset, std::uint64_t length) {
    return {ErrorKind::UndefinedFn, "undefined function '" + name + "'", offset, length};
}

// type is the type_name of the iterable's value, as in "got string" for the text variable.
const Expected loop_type(std::string type, std::uint64_t offset, std::uint64_t length) {
    return {ErrorKind::TypeError, "type error: expected array for @for loop, got " + type, offset,
            length};
}

// Calls span their whole call text when they are the interpolation's root, but only the function
// name when nested. For example, "nope(1)" gives length 7 while upper(nope(1)) gives 4, and
// "lib.greet()" gives 11. Argument errors span the argument's name or its dot path root, and
// arguments are visited left to right.
INSTANTIATE_TEST_SUITE_P(
    Interpolations, ValidatorTable,
    testing::Values(
        Case{"unbound variable spans its name from the braces", "Hi {{ name }}",
             undefined_var("name", 3, 4)},
        Case{"a module alias is not a variable", "{{ lib }}", undefined_var("lib", 0, 3)},
        Case{"bound variable", "{{ text }}", std::nullopt},
        Case{"dot path fields are not looked at", "{{ user.address.city }}", std::nullopt},
        Case{"dot path with unbound root spans the root", "x {{ who.name }}",
             undefined_var("who", 2, 3)},
        Case{"missing namespace spans the interpolation", "{{ nolib.hello() }}",
             undefined_var("nolib", 0, 13)},
        Case{"a variable is not a namespace", "{{ text.hello() }}", undefined_var("text", 0, 12)},
        Case{"namespace without the function", "{{ lib.greet() }}",
             undefined_fn("lib.greet", 0, 11)},
        Case{"module without functions", "{{ mod.f(1) }}", undefined_fn("mod.f", 0, 8)},
        Case{"qualified call arity with signature help", "{{ lib.hello() }}",
             Expected{ErrorKind::Arity,
                      "arity mismatch for 'lib.hello': expected 1 argument, got 0", 0, 11,
                      "\nexpected: lib.hello(name)"}},
        Case{"qualified call passes", "{{ lib.hello(a) }}", std::nullopt},
        Case{"qualified call argument spans the argument name", "{{ lib.hello(zz) }}",
             undefined_var("zz", 0, 2)},
        Case{"too few arguments for a default parameter", "{{ greet() }}",
             Expected{ErrorKind::Arity, "arity mismatch for 'greet': expected 1-2 arguments, got 0",
                      0, 7, "\nexpected: greet(name, greeting = \"hi\")"}},
        Case{"one argument fills the required parameter", "{{ greet(a) }}", std::nullopt},
        Case{"two arguments fill both", "{{ greet(a, \"x\") }}", std::nullopt},
        Case{"three arguments are too many", "{{ greet(a, a, a) }}",
             Expected{ErrorKind::Arity, "arity mismatch for 'greet': expected 1-2 arguments, got 3",
                      0, 14, "\nexpected: greet(name, greeting = \"hi\")"}},
        Case{"a user function hides the builtin of its name", "{{ trim(a, a) }}", std::nullopt},
        Case{"and is measured by its own parameters", "{{ trim(a) }}",
             Expected{ErrorKind::Arity, "arity mismatch for 'trim': expected 2 arguments, got 1", 0,
                      7, "\nexpected: trim(a, b)"}},
        Case{"builtin arity has no signature help", "{{ upper(a, a) }}",
             Expected{ErrorKind::Arity, "arity mismatch for 'upper': expected 1 argument, got 2", 0,
                      11}},
        Case{"builtin with a range", "{{ slice(a) }}",
             Expected{ErrorKind::Arity, "arity mismatch for 'slice': expected 2-3 arguments, got 1",
                      0, 8}},
        Case{"unknown function spans the interpolation", "{{ nope(1) }}",
             undefined_fn("nope", 0, 7)},
        Case{"the call is checked before its arguments", "{{ nope(zz) }}",
             undefined_fn("nope", 0, 8)},
        Case{"unbound argument spans its name", "{{ upper(missing) }}",
             undefined_var("missing", 0, 7)},
        Case{"unbound argument root spans the root", "{{ upper(who.x) }}",
             undefined_var("who", 0, 3)},
        Case{"nested call arity spans its name", "{{ upper(lower(a, a)) }}",
             Expected{ErrorKind::Arity, "arity mismatch for 'lower': expected 1 argument, got 2", 0,
                      5}},
        Case{"nested user call arity has signature help", "{{ upper(greet()) }}",
             Expected{ErrorKind::Arity, "arity mismatch for 'greet': expected 1-2 arguments, got 0",
                      0, 5, "\nexpected: greet(name, greeting = \"hi\")"}},
        Case{"nested unknown function spans its name", "{{ upper(nope(1)) }}",
             undefined_fn("nope", 0, 4)},
        Case{"argument of a nested call", "{{ upper(lower(zz)) }}", undefined_var("zz", 0, 2)},
        Case{"arguments are checked in order", "{{ greet(first, second) }}",
             undefined_var("first", 0, 5)},
        Case{"literal arguments are skipped", "{{ greet(\"x\", 2) }}", std::nullopt}),
    row_name<ValidatorTable::ParamType>);

// Offsets count from the start of the template. "x\n" puts the @for line at 2. "@for i in
// items:\n" is 17 bytes, so a body error sits at 17, and a use after the following "@end\n" sits
// at 22.
INSTANTIATE_TEST_SUITE_P(
    Loops, ValidatorTable,
    testing::Values(
        Case{"unbound iterable spans its name from the line", "x\n@for i in things:\n@end\n",
             undefined_var("things", 2, 6)},
        Case{"array iterable; the loop variable is visible inside",
             "@for i in items:\n{{ i }}\n@end\n", std::nullopt},
        Case{"the loop variable is gone after the loop", "@for i in items:\n@end\n{{ i }}\n",
             undefined_var("i", 22, 1)},
        Case{"string", "@for i in text:\n@end\n", loop_type("string", 0, 4)},
        Case{"number", "@for i in count:\n@end\n", loop_type("number", 0, 5)},
        Case{"boolean", "@for i in flag:\n@end\n", loop_type("boolean", 0, 4)},
        Case{"null", "@for i in nothing:\n@end\n", loop_type("null", 0, 7)},
        Case{"object with one variable suggests the key, value form", "@for i in user:\n@end\n",
             Expected{ErrorKind::Syntax,
                      "syntax error: cannot iterate over object 'user' with a single variable "
                      "— use @for key, value in user: to iterate over an object's entries",
                      0, 4}},
        Case{"key, value form takes any bound value", "@for k, v in text:\n{{ k }}{{ v }}\n@end\n",
             std::nullopt},
        Case{"key, value form still needs a bound value", "@for k, v in zz:\n@end\n",
             undefined_var("zz", 0, 2)},
        Case{"inner loop over the outer loop variable",
             "@for row in rows:\n@for cell in row:\n{{ cell }}\n@end\n@end\n", std::nullopt},
        Case{"loop over a dot path below the loop variable",
             "@for row in rows:\n@for cell in row.cells:\n@end\n@end\n", std::nullopt},
        Case{"dot path iterable with unbound root", "@for i in who.list:\n@end\n",
             undefined_var("who", 0, 3)},
        Case{"call iterable spans the function name", "@for i in nope():\n@end\n",
             undefined_fn("nope", 0, 4)},
        Case{"qualified iterable spans the name after the alias", "@for i in nolib.list():\n@end\n",
             undefined_var("nolib", 0, 4)},
        Case{"qualified iterable arity", "@for i in lib.hello():\n@end\n",
             Expected{ErrorKind::Arity,
                      "arity mismatch for 'lib.hello': expected 1 argument, got 0", 0, 5,
                      "\nexpected: lib.hello(name)"}},
        Case{"error in the loop body", "@for i in items:\n{{ zz }}\n@end\n",
             undefined_var("zz", 17, 2)}),
    row_name<ValidatorTable::ParamType>);

// "@define f(p):\n" is 14 bytes and "@end\n" adds 5, giving the offsets 14 and 19. "Intro\n" puts
// @include at 6. A role call inside @message reports a zero-length span.
INSTANTIATE_TEST_SUITE_P(
    Directives, ValidatorTable,
    testing::Values(
        Case{"parameters are visible in the body",
             "@define f(p, q = 1):\n@for x in p:\n{{ x }}{{ q }}\n@end\n@end\n", std::nullopt},
        Case{"the body sees the prepared scope", "@define f():\n{{ text }}\n@end\n", std::nullopt},
        Case{"unbound name in a body", "@define f(p):\n{{ zz }}\n@end\n",
             undefined_var("zz", 14, 2)},
        Case{"parameters are gone after the definition", "@define f(p):\n@end\n{{ p }}",
             undefined_var("p", 19, 1)},
        Case{"include of an unbound alias", "Intro\n@include other\n",
             undefined_var("other", 6, 5)},
        Case{"a variable is not a module for include", "@include text\n",
             undefined_var("text", 0, 4)},
        Case{"include of a bound alias", "@include mod\n", std::nullopt},
        Case{"message role expression", "@message {{ who }}:\nHi\n@end\n",
             undefined_var("who", 0, 3)},
        Case{"message role call spans nothing", "@message {{ nope() }}:\nHi\n@end\n",
             undefined_fn("nope", 0, 0)},
        Case{"a literal role word is not looked at", "@message zz:\nHi\n@end\n", std::nullopt},
        Case{"message body", "@message system:\n{{ zz }}\n@end\n", undefined_var("zz", 17, 2)},
        Case{"block body", "@block intro:\n{{ zz }}\n@end\n", undefined_var("zz", 14, 2)},
        Case{"import and export lines are not checked", "@import \"x.zuv\" as q\n@export nope\n",
             std::nullopt}),
    row_name<ValidatorTable::ParamType>);

// Left operands are checked before right ones, and the then-body is checked before any elseif. In
// the else case, "@if a:\n" (7) plus "@elseif flag:\n" (14) plus "@else:\n" (7) puts the else body
// at offset 28.
INSTANTIATE_TEST_SUITE_P(
    Conditions, ValidatorTable,
    testing::Values(
        Case{"truthy operand", "@if zz:\n@end\n", undefined_var("zz", 0, 2)},
        Case{"negated operand", "@if !zz:\n@end\n", undefined_var("zz", 0, 2)},
        Case{"call operand spans the function name", "@if nope(1):\n@end\n",
             undefined_fn("nope", 0, 4)},
        Case{"call operand arity", "@if greet():\n@end\n",
             Expected{ErrorKind::Arity, "arity mismatch for 'greet': expected 1-2 arguments, got 0",
                      0, 5, "\nexpected: greet(name, greeting = \"hi\")"}},
        Case{"qualified operand without the function", "@if lib.nope():\n@end\n",
             undefined_fn("lib.nope", 0, 4)},
        Case{"comparison checks the left side first", "@if zz == yy:\n@end\n",
             undefined_var("zz", 0, 2)},
        Case{"then the right side", "@if a == yy:\n@end\n", undefined_var("yy", 0, 2)},
        Case{"literals are skipped", "@if a != \"x\":\n@end\n", std::nullopt},
        Case{"and, or operands in order", "@if a && flag || zz:\n@end\n",
             undefined_var("zz", 0, 2)},
        Case{"dot path operand spans the root", "@if who.ok:\n@end\n", undefined_var("who", 0, 3)},
        Case{"elseif condition uses its own line",
             "@if a:\n@elseif zz:\n@else:\n@end\n", undefined_var("zz", 7, 2)},
        Case{"then body before the elseif", "@if a:\n{{ t1 }}\n@elseif t2:\n@end\n",
             undefined_var("t1", 7, 2)},
        Case{"else body", "@if a:\n@elseif flag:\n@else:\n{{ zz }}\n@end\n",
             undefined_var("zz", 28, 2)}),
    row_name<ValidatorTable::ParamType>);

// ---- Limits and internal errors -------------------------------------------------

// The argument list of an outermost call holding f(f(...f())) with `levels`
// calls, whose argument lists lie at depths 1 to `levels`.
std::vector<CallArg> nested_args(std::size_t levels) {
    // Each pass wraps the list built so far into one new call f(...) and makes that call the
    // list's sole element. With levels 1 this yields [f()], and with levels 2 it yields [f(f())].
    std::vector<CallArg> args;
    for (std::size_t i = 0; i < levels; ++i) {
        CallExpr call{"f", std::move(args)};
        // A moved-from vector is valid but unspecified, so it is cleared before the new call goes
        // in.
        args.clear();
        args.emplace_back(std::move(call));
    }
    return args;
}

// f's only parameter is optional. The innermost f() with zero arguments and every f(...) with one
// argument both satisfy arity, so only depth can make validation fail.
TEST(ValidatorLimits, ArgumentNestingStopsAfterSixtyFourLevels) {
    Scope scope;
    UserFunction f;
    f.params = {optional("x", NullLiteral{})};
    scope.define_function("f", make_function_ref(std::move(f)));
    // Lists at depths 0 to 64 pass; one level more fails.
    auto passing = nested_args(MAX_ARG_VALIDATION_DEPTH);
    // Empty source and zero offset and length: the depth error is expected to carry no span, so
    // position data does not matter here.
    EXPECT_TRUE(validate_call_args(passing, scope, SOURCE_NAME, "", 0, 0).has_value());
    auto failing = nested_args(MAX_ARG_VALIDATION_DEPTH + 1);
    auto result = validate_call_args(failing, scope, SOURCE_NAME, "", 0, 0);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_message(result.error()),
              "syntax error: nested argument validation depth exceeded");
    EXPECT_FALSE(result.error().span.has_value());
}

// The parser rejects literal iterables, so this ForNode is built by hand to reach the validator's
// own check. The empty scope shows the error needs no bindings.
TEST(ValidatorLimits, LiteralIterableIsAnInternalError) {
    Scope scope;
    ForNode loop;
    loop.var = "x";
    loop.iterable = NumberLiteral{1};
    const std::vector<Node> nodes{Node(std::move(loop))};
    auto result = validate(nodes, scope, SOURCE_NAME, "");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(error_message(result.error()),
              "syntax error: internal error: literal value used as @for iterable — should have "
              "been rejected at parse time");
    EXPECT_FALSE(result.error().span.has_value());
}

// The failure sits two frames deep, in a @for inside a @define. Unwinding must pop both frames,
// leave the parameter p and loop variable i unbound, and keep the prepared items.
TEST(ValidatorScope, FailureInsideNestedBodiesLeavesTheScopeAsItWas) {
    const std::string source = "@define f(p):\n@for i in items:\n{{ zz }}\n@end\n@end\n";
    auto tokens = tokenize(source, SOURCE_NAME);
    ASSERT_TRUE(tokens.has_value());
    auto document = parse_document(*tokens, SOURCE_NAME, source);
    ASSERT_TRUE(document.has_value());
    Scope scope = prepared_scope();
    const NodeList& body = document->body;
    const std::span<const Node> nodes(body.data(), body.size());
    EXPECT_FALSE(validate(nodes, scope, SOURCE_NAME, source).has_value());
    EXPECT_EQ(scope.frame_count(), 1u);
    EXPECT_EQ(scope.lookup_variable("p"), nullptr);
    EXPECT_EQ(scope.lookup_variable("i"), nullptr);
    EXPECT_NE(scope.lookup_variable("items"), nullptr);
}

}  // namespace
}  // namespace zuv
