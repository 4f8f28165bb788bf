// Conditions, directive expressions, call arguments and directive arguments.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parser_helpers.hpp"
#include "platform/number_text.hpp"
#include "platform/unicode.hpp"

namespace zuv {
namespace {

// ---- A compact text form of expressions and conditions, for the tables

std::string describe(const CallArg& arg);

// Joins the argument descriptions with ", " inside parentheses, so an empty list prints "()". The
// EmptyAndTrailingPieces test strips those two outer characters again.
std::string describe_args(const std::vector<CallArg>& args) {
    std::string out = "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out += ", ";
        out += describe(args[i]);
    }
    return out + ")";
}

// Prints the root and then each field with a leading dot. For example, root "a" with fields {"b"}
// prints "path:a.b".
std::string describe_path(const DotPathExpr& path) {
    std::string out = "path:" + path.root;
    for (const std::string& field : path.fields) out += "." + field;
    return out;
}

// Numbers print through format_shortest, so the tables expect the shortest form. For example,
// "2.5e3" is expected as "num:2500" and "1." as "num:1".
std::string describe_number(double value) {
    return "num:" + format_shortest(value);
}

// Tries each alternative in turn and falls back to "null" for any alternative not tested here. The
// tables rely on that fallback for the null literal.
std::string describe(const Expr& expr) {
    if (const auto* v = std::get_if<VariableExpr>(&expr)) return "var:" + v->name;
    if (const auto* c = std::get_if<CallExpr>(&expr)) return "call:" + c->name + describe_args(c->args);
    if (const auto* q = std::get_if<QualifiedCallExpr>(&expr)) {
        return "qcall:" + q->namespace_name + "." + q->name + describe_args(q->args);
    }
    if (const auto* p = std::get_if<DotPathExpr>(&expr)) return describe_path(*p);
    if (const auto* s = std::get_if<StringLiteral>(&expr)) return "str:<" + s->value + ">";
    if (const auto* n = std::get_if<NumberLiteral>(&expr)) return describe_number(n->value);
    if (const auto* b = std::get_if<BoolLiteral>(&expr)) return b->value ? "true" : "false";
    return "null";
}

// Matches describe(Expr) except that it has no qualified-call branch. A qualified call inside
// arguments is refused by the parser (see "invalid function name in argument: 'ns.g'"), so it
// never needs printing here.
std::string describe(const CallArg& arg) {
    if (const auto* v = std::get_if<VariableExpr>(&arg)) return "var:" + v->name;
    if (const auto* c = std::get_if<CallExpr>(&arg)) return "call:" + c->name + describe_args(c->args);
    if (const auto* p = std::get_if<DotPathExpr>(&arg)) return describe_path(*p);
    if (const auto* s = std::get_if<StringLiteral>(&arg)) return "str:<" + s->value + ">";
    if (const auto* n = std::get_if<NumberLiteral>(&arg)) return describe_number(n->value);
    if (const auto* b = std::get_if<BoolLiteral>(&arg)) return b->value ? "true" : "false";
    return "null";
}

// Prints a truthy condition as its bare expression and wraps the others, recursing through and/or
// operands. For example, "a || b && c" prints as "or(var:a, and(var:b, var:c))".
std::string describe(const Condition& condition) {
    // Prints one logical node as its name followed by its operands, each described recursively and
    // joined with ", ".
    auto list = [](std::string_view name, const std::vector<Condition>& operands) {
        std::string out(name);
        out += "(";
        for (std::size_t i = 0; i < operands.size(); ++i) {
            if (i > 0) out += ", ";
            out += describe(operands[i]);
        }
        return out + ")";
    };
    if (const auto* t = std::get_if<TruthyCondition>(&condition)) return describe(t->expr);
    if (const auto* n = std::get_if<NotCondition>(&condition)) return "not(" + describe(n->expr) + ")";
    if (const auto* e = std::get_if<EqCondition>(&condition)) {
        return "eq(" + describe(e->left) + ", " + describe(e->right) + ")";
    }
    if (const auto* e = std::get_if<NeCondition>(&condition)) {
        return "ne(" + describe(e->left) + ", " + describe(e->right) + ")";
    }
    if (const auto* a = std::get_if<AndCondition>(&condition)) return list("and", a->operands);
    // Every other alternative has returned by this point, so std::get expects an OrCondition here
    // and would throw std::bad_variant_access for anything else.
    return list("or", std::get<OrCondition>(condition).operands);
}

// Every helper error is a spanless Syntax error; the table holds its detail.
template <class T>
std::string error_detail(const Result<T>& result) {
    // Returns a marker on success, so an error table can also expect a parse to succeed, as the
    // "inf" and "f('x)')" cases do.
    if (result) return "<no error>";
    EXPECT_EQ(result.error().kind, ErrorKind::Syntax);
    EXPECT_FALSE(result.error().span.has_value()) << result.error().detail;
    return result.error().detail;
}

// Joins count copies of item with separator; a count of 0 gives an empty string. For example,
// ("a", " && ", 3) gives "a && a && a".
std::string repeat_joined(std::string_view item, std::string_view separator, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += separator;
        out += item;
    }
    return out;
}

// "f(f(...f(x)...))" with `calls` calls.
std::string nested_calls(std::size_t calls) {
    // For calls = 2 this builds "f(" twice, then "x", then two ")", giving "f(f(x))".
    return repeat_joined("f(", "", calls) + "x" + std::string(calls, ')');
}

// Shared row type for the text tables; expected is compared either with describe() output or with
// error_detail().
struct TextCase {
    const char* input;
    const char* expected;  // description, or the error detail
};

// ---- is_identifier, starts_like_number --------------------------------------

TEST(Identifier, AsciiLettersDigitsUnderscore) {
    // The first character must be an ASCII letter or underscore and the rest ASCII letters, digits
    // or underscores. Empty text and any non-ASCII letter such as "é" are refused.
    const std::pair<const char*, bool> cases[] = {
        {"a", true},      {"_", true},     {"_a1", true},  {"Abc_9", true},
        {"", false},      {"1a", false},   {"a-b", false}, {"a b", false},
        {"é", false},     {"aé", false},   {"a.b", false}, {"a)", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_identifier(text), expected) << text;
}

// Only the first one or two characters are looked at. So "12abc" counts as number-like even though
// it is no valid number, while "+1" and ".5" do not.
TEST(StartsLikeNumber, DigitOrMinusDigit) {
    const std::pair<const char*, bool> cases[] = {
        {"1", true}, {"-1", true}, {"12abc", true}, {"-", false}, {"-a", false},
        {"+1", false}, {".5", false}, {"", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(starts_like_number(text), expected) << text;
}

// ---- split_top_level, strip_trailing_colon ------------------------------------

TEST(SplitTopLevel, SkipsStringsAndParentheses) {
    // The pieces keep their surrounding blanks, because splitting does no trimming. There is
    // always one piece more than there are top-level separators.
    struct Case {
        const char* text;
        const char* op;
        std::vector<std::string_view> pieces;
    };
    // The operator is matched left to right and scanning resumes after each match. So "a|||b"
    // splits at the first two bars, and a lone "||" yields two empty pieces.
    const Case cases[] = {
        {"a || b", "||", {"a ", " b"}},
        {"a|||b", "||", {"a", "|b"}},  // three bars split once, after the first two
        {"'x||y' || b", "||", {"'x||y' ", " b"}},
        {"\"x\\\"||\" || b", "||", {"\"x\\\"||\" ", " b"}},  // escaped quote inside a string
        {"f(a || b)", "||", {"f(a || b)"}},
        {"a) || b", "||", {"a) ", " b"}},  // depth never drops below 0
        {"||", "||", {"", ""}},
        {"a && b && c", "&&", {"a ", " b ", " c"}},
    };
    // Pieces are compared as string_view, so both content and count must match.
    for (const Case& c : cases) EXPECT_EQ(split_top_level(c.text, c.op), c.pieces) << c.text;
}

// Returns the text before the last colon that is outside strings and parentheses, provided only
// blanks follow it. The head keeps its own trailing blanks, and ":" gives an empty head rather
// than nullopt.
TEST(StripTrailingColon, LastTopLevelColonFollowedByBlanks) {
    struct Case {
        const char* text;
        std::optional<std::string_view> head;
    };
    const Case cases[] = {
        {"x:", "x"},
        {"x == 'a' :  ", "x == 'a' "},
        {"a:b:", "a:b"},  // the last colon counts; the first stays
        {"x: y", std::nullopt},
        {"f(x:", std::nullopt},    // unclosed "("
        {"'x:'", std::nullopt},    // inside a string
        {"x", std::nullopt},
        {"", std::nullopt},
        {":", ""},
        {"f(a:b):", "f(a:b)"},
    };
    // A nullopt result means the text does not end a block header, whether there is no colon, text
    // follows it, or it sits inside a string or open parenthesis.
    for (const Case& c : cases) EXPECT_EQ(strip_trailing_colon(c.text), c.head) << c.text;
}

// ---- Conditions ------------------------------------------------------------

TEST(ParseCondition, Trees) {
    // "&&" binds tighter than "||", surrounding blanks are trimmed, and "!" may be followed by
    // blanks. Strings keep their inner operators untouched.
    const TextCase cases[] = {
        {"a", "var:a"},
        {"  a  ", "var:a"},
        {"a == 'x'", "eq(var:a, str:<x>)"},
        {"'x' == a", "eq(str:<x>, var:a)"},
        {"a != 1", "ne(var:a, num:1)"},
        {"a==b", "eq(var:a, var:b)"},
        {"!x", "not(var:x)"},
        {"! x", "not(var:x)"},
        {"!f(a)", "not(call:f(var:a))"},
        {"a || b && c", "or(var:a, and(var:b, var:c))"},
        {"a && b || c", "or(and(var:a, var:b), var:c)"},
        {"a == 'x || y'", "eq(var:a, str:<x || y>)"},
        {"user.name == null", "eq(path:user.name, null)"},
        {"ns.f(1) != true", "ne(qcall:ns.f(num:1), true)"},
        {"x == -2.5", "eq(var:x, num:-2.5)"},
        // Operators that stand only inside strings or calls split nothing.
        {"f('a && b') && c", "and(call:f(str:<a && b>), var:c)"},
        {"a == '||' || b", "or(eq(var:a, str:<||>), var:b)"},
    };
    // ASSERT stops at the first failing case, so *result is never read from an error result.
    for (const TextCase& c : cases) {
        auto result = parse_condition(c.input);
        ASSERT_TRUE(result) << c.input << ": " << result.error().detail;
        EXPECT_EQ(describe(*result), c.expected) << c.input;
    }
}

// Each bad form has its own message. For example, ">=" is reported with the "=" hint, and a
// comparison chain "a == b == c" fails on its right-hand text "b == c".
TEST(ParseCondition, Errors) {
    const TextCase cases[] = {
        {"a ||", "empty operand in '||' expression"},
        {"|| a", "empty operand in '||' expression"},
        {"&& a", "empty operand in '&&' expression"},
        {"a && ", "empty operand in '&&' expression"},
        {"!!x", "double negation is not supported"},
        {"!a == b", "cannot combine negation with comparison; use @if var != 'value': instead"},
        {"!", "expected variable name after '!'"},
        {"!\"s\"", "cannot use a literal value after '!' — use a variable or function call"},
        {"== b", "expected expression before '=='"},
        {"a !=", "expected value after '!='"},
        {"a = b", "use '==' for comparison, not '='"},
        {"a >= b", "use '==' for comparison, not '='"},
        {"'x'", "cannot use a literal value in @if condition — use a variable or function call"},
        {"42", "cannot use a literal value in @if condition — use a variable or function call"},
        {"a == b == c",
         "invalid expression in directive: 'b == c' — expected a variable, function call, or "
         "literal"},
        {"f(a || b)", "invalid function argument: 'a || b'"},
        {"a ||| b",  // the operator's second "|" starts no new one
         "invalid expression in directive: '| b' — expected a variable, function call, or literal"},
    };
    // error_detail also checks that every one of these errors is a spanless Syntax error.
    for (const TextCase& c : cases) EXPECT_EQ(error_detail(parse_condition(c.input)), c.expected) << c.input;
}

// The limit of 16 counts leaves across the whole tree rather than per level. The message reports
// the full count, for example 17 or 200000.
TEST(ParseCondition, OperandLimitCoversTheWholeTree) {
    const std::string limit_message = "logical expression has 17 operands, exceeding maximum of 16";
    for (std::string_view op : {" && ", " || "}) {
        // A chain of exactly 16 operands parses, and count_condition_operands returns 16 for it.
        auto at_limit = parse_condition(repeat_joined("a", op, 16));
        ASSERT_TRUE(at_limit);
        EXPECT_EQ(count_condition_operands(*at_limit), 16u);
        EXPECT_EQ(error_detail(parse_condition(repeat_joined("a", op, 17))), limit_message);
    }
    // 8 "||" operands, one of them an "&&" of 9: 16 leaves pass, one more fails.
    const std::string sixteen = repeat_joined("a", " || ", 7) + " || " + repeat_joined("b", " && ", 9);
    EXPECT_TRUE(parse_condition(sixteen));
    EXPECT_EQ(error_detail(parse_condition(sixteen + " && c")), limit_message);
    // An operand error anywhere comes before the limit error.
    EXPECT_EQ(error_detail(parse_condition(repeat_joined("a", " && ", 20) + " && b = c")),
              "use '==' for comparison, not '='");
    EXPECT_EQ(error_detail(parse_condition(repeat_joined("a", " || ", 20) + " ||")),
              "empty operand in '||' expression");
    // Even with 200000 operands the exact total appears in the message.
    EXPECT_EQ(error_detail(parse_condition(repeat_joined("a", " || ", 200000))),
              "logical expression has 200000 operands, exceeding maximum of 16");
}

// ---- Directive expressions ---------------------------------------------------

TEST(ParseDirectiveExpr, Values) {
    // The string cases show which escapes are decoded. A backslash-quote becomes the quote, and a
    // doubled backslash becomes one backslash, so a quote after two backslashes still closes the
    // string. Text that starts and ends with the same quote is one literal even with quotes
    // inside.
    const TextCase cases[] = {
        {"x", "var:x"},
        {"\"a b\"", "str:<a b>"},
        {"'it\\'s'", "str:<it's>"},
        {"\"a\\\\\"", "str:<a\\>"},  // closing quote after two backslashes: closed
        {"'a\"b'", "str:<a\"b>"},
        {"\"x\" \"y\"", "str:<x\" \"y>"},  // inner quotes are not examined
        {"''", "str:<>"},
        {"true", "true"},
        {"false", "false"},
        {"null", "null"},
        {"-3", "num:-3"},
        {"2.5e3", "num:2500"},
        {"1.", "num:1"},
        {"1e-400", "num:0"},  // too small reads as zero
        {"a.b", "path:a.b"},
        {"a . b", "path:a.b"},
        {"f()", "call:f()"},
        {"f( )", "call:f()"},
        {"f(a,)", "call:f(var:a)"},
        {"f(a, 'b,c', g(1, h()), x.y, -1, null, false)",
         "call:f(var:a, str:<b,c>, call:g(num:1, call:h()), path:x.y, num:-1, null, false)"},
        {"ns.f(1)", "qcall:ns.f(num:1)"},
        {" ns . f ( x ) ", "qcall:ns.f(var:x)"},
        {"f(\"a.b\")", "call:f(str:<a.b>)"},
    };
    for (const TextCase& c : cases) {
        auto result = parse_directive_expr(c.input);
        ASSERT_TRUE(result) << c.input << ": " << result.error().detail;
        EXPECT_EQ(describe(*result), c.expected) << c.input;
    }
    // Negative zero compares equal to 0, so its sign is checked directly with signbit.
    auto negative_zero = parse_directive_expr("-0");
    ASSERT_TRUE(negative_zero);
    EXPECT_TRUE(std::signbit(std::get<NumberLiteral>(*negative_zero).value));
}

// A string whose closing quote follows a single backslash is escaped, so it stays unterminated. A
// number that overflows to infinity is refused.
TEST(ParseDirectiveExpr, Errors) {
    const TextCase cases[] = {
        {"", "expected an expression"},
        {"   ", "expected an expression"},
        {"\"abc", "unterminated string literal in directive expression"},
        {"\"a\\\"", "unterminated string literal in directive expression"},  // one backslash
        {"'", "unterminated string literal in directive expression"},
        {"'a\"", "unterminated string literal in directive expression"},
        {"1e999", "NaN and infinity are not valid directive expression values"},
        {"-1e999", "NaN and infinity are not valid directive expression values"},
        {"1.2.3",
         "invalid dot-path in directive expression: '1.2.3' — each segment must be a valid "
         "identifier (got '1')"},
        {"a..b",
         "invalid dot-path in directive expression: 'a..b' — each segment must be a valid "
         "identifier (got '')"},
        {"a.'b.c'",  // every dot splits, quotes or not
         "invalid dot-path in directive expression: 'a.'b.c'' — each segment must be a valid "
         "identifier (got ''b')"},
        {"12abc",
         "invalid expression in directive: '12abc' — expected a variable, function call, or literal"},
        {"+3", "invalid expression in directive: '+3' — expected a variable, function call, or literal"},
        {"inf", "<no error>"},  // an identifier
        {"-inf", "invalid expression in directive: '-inf' — expected a variable, function call, or literal"},
        {"0x10", "invalid expression in directive: '0x10' — expected a variable, function call, or literal"},
        {"1_000",
         "invalid expression in directive: '1_000' — expected a variable, function call, or literal"},
        {"a.b.c(x)", "invalid function name in qualified call: 'b.c'"},
        {"1a.f(x)", "invalid namespace in qualified call: '1a'"},
        {"ns.f(x", "unclosed parenthesis in qualified call expression"},
        {"(x)", "invalid function name in directive expression: ''"},
        {"f-g(x)", "invalid function name in directive expression: 'f-g'"},
        {"f(x) y", "unclosed parenthesis in directive expression"},
        {"f(a,,b)", "invalid function argument: ''"},
        {"f(,a)", "invalid function argument: ''"},
        {"f(1.2.3)", "invalid numeric argument: '1.2.3'"},
        {"f(12abc)", "invalid numeric argument: '12abc'"},
        {"f(1e999)", "NaN and infinity are not valid argument values: '1e999'"},
        {"f(ns.g(x))", "invalid function name in argument: 'ns.g'"},
        {"f(g(x)", "unclosed parenthesis in nested function call"},
        {"f(g(x) y)", "unclosed parenthesis in nested function call"},
        {"f(a..b)",
         "invalid dot-path in argument: 'a..b' — each segment must be a valid identifier (got '')"},
        {"f(\"x)", "invalid function argument: '\"x'"},
        {"f(\"x\\\")", "invalid function argument: '\"x\\\"'"},
        {"f('x)')", "<no error>"},
        {"f(+1)", "invalid function argument: '+1'"},
        {"f(a b)", "invalid function argument: 'a b'"},
        {"x y", "invalid expression in directive: 'x y' — expected a variable, function call, or literal"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(error_detail(parse_directive_expr(c.input)), c.expected) << c.input;
    }
}

// A path of 32 segments is accepted, giving one root and 31 fields; 33 segments are refused.
TEST(ParseDirectiveExpr, DotPathSegmentLimit) {
    const std::string limit =
        "dot path exceeds maximum segment count of 32";
    const std::string at_limit = repeat_joined("a", ".", 32);
    const std::string over = repeat_joined("a", ".", 33);
    auto ok = parse_directive_expr(at_limit);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::get<DotPathExpr>(*ok).fields.size(), 31u);
    EXPECT_EQ(error_detail(parse_directive_expr(over)),
              "invalid dot-path in directive expression: '" + over + "' — " + limit);
    // The count comes before the segment test.
    const std::string bad_and_long = "1." + repeat_joined("a", ".", 32);
    EXPECT_EQ(error_detail(parse_directive_expr(bad_and_long)),
              "invalid dot-path in directive expression: '" + bad_and_long + "' — " + limit);

    // Call arguments use the same segment check with their own message prefix.
    auto ok_arg = parse_call_arg(at_limit, 0);
    ASSERT_TRUE(ok_arg);
    EXPECT_EQ(error_detail(parse_call_arg(over, 0)),
              "invalid dot-path in argument: '" + over + "' — " + limit);
}

// The outer call's arguments are parsed at depth 0 and each nested call adds one. nested_calls(65)
// nests 64 calls inside the outer one and passes, while 66 fails.
TEST(ParseCallArgs, NestingLimit) {
    // The outermost call's arguments have depth 0; 64 calls nested inside them pass.
    auto ok = parse_directive_expr(nested_calls(65));
    ASSERT_TRUE(ok) << ok.error().detail;
    EXPECT_EQ(error_detail(parse_directive_expr(nested_calls(66))),
              "nested function call depth exceeds maximum of 64");
    // Depth 64 is allowed on entry and 65 is refused before anything is read.
    EXPECT_TRUE(parse_call_args("x", 64));
    EXPECT_EQ(error_detail(parse_call_args("x", 65)),
              "nested function call depth exceeds maximum of 64");
    // Far deeper input is refused the same way, without deeper recursion.
    EXPECT_EQ(error_detail(parse_directive_expr(nested_calls(100000))),
              "nested function call depth exceeds maximum of 64");
}

// Empty or blank text gives an empty list and a single trailing comma is dropped. An empty piece
// before another comma, or a lone ",", is an error.
TEST(ParseCallArgs, EmptyAndTrailingPieces) {
    const TextCase cases[] = {
        {"", ""},
        {"  ", ""},
        {"a,", "var:a"},
        {"a , b ,", "var:a, var:b"},
        {" 'x' ", "str:<x>"},
        {"'a,b', \"c)\"", "str:<a,b>, str:<c)>"},
    };
    for (const TextCase& c : cases) {
        auto result = parse_call_args(c.input, 0);
        ASSERT_TRUE(result) << c.input << ": " << result.error().detail;
        std::string described = describe_args(*result);
        // substr removes the parentheses added by describe_args. For an empty list, "()" leaves
        // "".
        EXPECT_EQ(described.substr(1, described.size() - 2), c.expected) << c.input;
    }
    // "a,," has an empty piece that is not the last one, so it is refused, unlike "a,".
    EXPECT_EQ(error_detail(parse_call_args("a,,", 0)), "invalid function argument: ''");
    EXPECT_EQ(error_detail(parse_call_args(",", 0)), "invalid function argument: ''");
}

// ---- Smaller operations ----------------------------------------------------

TEST(UnescapeStringLiteral, OnlyQuotesAndBackslash) {
    const TextCase cases[] = {
        {"a\\\"b", "a\"b"}, {"a\\'b", "a'b"}, {"a\\\\b", "a\\b"},
        {"a\\nb", "a\\nb"}, {"a\\", "a\\"},   {"\\\\\\\"", "\\\""},
        {"", ""},
    };
    for (const TextCase& c : cases) EXPECT_EQ(unescape_string_literal(c.input), c.expected) << c.input;
}

// Segments are trimmed before the identifier check, so " b " is fine. The first bad segment is
// named in its trimmed form ("1b"), even though an empty one follows.
TEST(CheckDotPath, Reasons) {
    const std::vector<std::string_view> good = {"a", " b ", "c"};
    EXPECT_EQ(check_dot_path(good), std::nullopt);
    const std::vector<std::string_view> bad = {"a", " 1b ", ""};
    EXPECT_EQ(check_dot_path(bad), "each segment must be a valid identifier (got '1b')");
    // 33 segments exceed the limit and 32 are accepted, matching the directive expression limit.
    const std::vector<std::string_view> long_path(33, "a");
    EXPECT_EQ(check_dot_path(long_path), "dot path exceeds maximum segment count of 32");
    EXPECT_EQ(check_dot_path(std::vector<std::string_view>(32, "a")), std::nullopt);
}

// A dot path is read in one pass; its reasons are those the checker gives
// for its pieces, the first bad segment first.
TEST(CheckDotPath, ReadingAgreesWithTheChecker) {
    // The paths include non-breaking and ideographic spaces, which trim away like blanks, and an
    // accented letter, which fails the identifier check.
    const std::string_view paths[] = {"a.b",  " a . b ", "a.1b.2c", "a..", ".a",
                                      "a.b c", "a.\u00A0b\u3000", "a.\u00E9", "a.b.c.d"};
    for (std::string_view path : paths) {
        std::vector<std::string_view> pieces;
        // Splits at every dot, keeping empty pieces such as those in "a.." and ".a", so the
        // checker sees exactly what a one-pass reader would.
        for (std::size_t start = 0;;) {
            const std::size_t dot = path.find('.', start);
            // When no dot is left, npos is passed as the length, and substr then takes the rest of
            // the view.
            pieces.push_back(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        const std::optional<std::string> reason = check_dot_path(pieces);
        auto parsed = parse_call_arg(path, 0);
        if (!reason) {
            ASSERT_TRUE(parsed) << path;
            const auto& read = std::get<DotPathExpr>(*parsed);
            // On success the root and each field equal the trimmed pieces in order.
            EXPECT_EQ(read.root, unicode::trim(pieces.front())) << path;
            ASSERT_EQ(read.fields.size(), pieces.size() - 1) << path;
            for (std::size_t i = 1; i < pieces.size(); ++i) {
                EXPECT_EQ(read.fields[i - 1], unicode::trim(pieces[i])) << path;
            }
        } else {
            // On failure the message quotes the whole path trimmed, followed by the checker's
            // reason.
            EXPECT_EQ(error_detail(parsed),
                      "invalid dot-path in argument: '" + std::string(unicode::trim(path)) +
                          "' — " + *reason)
                << path;
        }
    }
}

TEST(CollectTrimmed, TrimsUnicodeWhiteSpace) {
    // Non-breaking space and ideographic space are trimmed like ASCII blanks. An empty piece stays
    // in the list as an empty string.
    const std::vector<std::string_view> pieces = {" a ", "\u00a0b\u3000", ""};
    EXPECT_EQ(collect_trimmed(pieces), (std::vector<std::string>{"a", "b", ""}));
}

// ---- Directive arguments -----------------------------------------------------

TEST(ParseQuotedPath, Cases) {
    // Leading blanks are skipped and any text after the closing quote is ignored. The path runs to
    // the next double quote with no escape handling, so the escaped-quote case ends after "a\".
    // Single quotes are refused and the error shows the input trimmed.
    const TextCase cases[] = {
        {"\"./a.zuv\"", "./a.zuv"},
        {"  \"./a b.zuv\" as x", "./a b.zuv"},
        {"\"\"", ""},
        {"\"a\\\"b\"", "a\\"},  // no escapes
        {"'./a.zuv'", "expected quoted path, got: './a.zuv'"},
        {"  ./a  ", "expected quoted path, got: ./a"},
        {"", "expected quoted path, got: "},
        {"\"./a.zuv", "unclosed quote in path"},
    };
    for (const TextCase& c : cases) {
        auto result = parse_quoted_path(c.input);
        // Both outcomes go through one column, holding either the path or the error detail.
        EXPECT_EQ(result ? *result : error_detail(result), c.expected) << c.input;
    }
}

// The keyword must be followed by the end of the text, a blank or "{". Any other character,
// including a quote, makes it a different word.
TEST(StartsWithKeyword, FollowedByBlankOrBrace) {
    const std::pair<const char*, bool> cases[] = {
        {"@import", true},    {"@import \"x\"", true}, {"@import\t\"x\"", true},
        {"@import{a}", true}, {"@importx", false},     {"@import*", false},
        {"@impor", false},    {"@import\"x\"", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(starts_with_keyword(text, "@import"), expected) << text;
    }
}

// Prints each parameter as its name, plus "=" and its default when one is set, joined by "; ".
std::string describe_params(const std::vector<Param>& params) {
    std::string out;
    for (const Param& param : params) {
        if (!out.empty()) out += "; ";
        out += param.name;
        if (param.default_value) out += "=" + describe(*param.default_value);
    }
    return out;
}

// Empty pieces are skipped here, unlike in call arguments. Defaults accept forms that directive
// expressions refuse, such as "+5" and ".5".
TEST(ParseParams, Lists) {
    const TextCase cases[] = {
        {"", ""},
        {"a, b = 2", "a; b=num:2"},
        {"a,,b,", "a; b"},
        {" , a", "a"},
        {"s = 'x, y'", "s=str:<x, y>"},
        {"s = \"a\\\"b\"", "s=str:<a\"b>"},
        {"n = +5", "n=num:5"},
        {"n = .5", "n=num:0.5"},
        {"n = -0.25", "n=num:-0.25"},
        {"f = false, t = true, z = null", "f=false; t=true; z=null"},
        {"a=1", "a=num:1"},
    };
    for (const TextCase& c : cases) {
        auto result = parse_params(c.input, "fn");
        ASSERT_TRUE(result) << c.input << ": " << result.error().detail;
        EXPECT_EQ(describe_params(*result), c.expected) << c.input;
    }
}

// In "a = 1, a" the order rule is reported rather than the duplicate, so it is tested first for
// each parameter. "a==1" reports the name "a=", so the split does not happen at the first "=".
TEST(ParseParams, Errors) {
    const TextCase cases[] = {
        {"a, b = 1, c", "required parameter 'c' cannot follow an optional parameter in @define fn"},
        {"a = 1, a = 2", "duplicate parameter name 'a' in @define fn"},
        {"a, a", "duplicate parameter name 'a' in @define fn"},
        {"a = 1, a", "required parameter 'a' cannot follow an optional parameter in @define fn"},
        {"1a", "invalid parameter name: '1a'"},
        {"a b", "invalid parameter name: 'a b'"},
        {" = 1", "invalid parameter name: ''"},
        {"a==1", "invalid parameter name: 'a='"},
        {"n = 1e999",
         "invalid default value for parameter 'n': '1e999' — must be a string, number, boolean, or "
         "null"},
        {"n = inf",
         "invalid default value for parameter 'n': 'inf' — must be a string, number, boolean, or null"},
        {"n = NaN",
         "invalid default value for parameter 'n': 'NaN' — must be a string, number, boolean, or null"},
        {"n =", "invalid default value for parameter 'n': '' — must be a string, number, boolean, or null"},
        {"n = x", "invalid default value for parameter 'n': 'x' — must be a string, number, boolean, or null"},
        {"n = 'x",
         "invalid default value for parameter 'n': ''x' — must be a string, number, boolean, or null"},
        {"n = 0x1",
         "invalid default value for parameter 'n': '0x1' — must be a string, number, boolean, or null"},
        {"n = 1_0",
         "invalid default value for parameter 'n': '1_0' — must be a string, number, boolean, or null"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(error_detail(parse_params(c.input, "fn")), c.expected) << c.input;
}

// Duplicates are found the same way in short lists and in long ones, which
// keep their names in a set.
TEST(ParseParams, DuplicatesInLongLists) {
    // Builds "a, b, ..., l", which is twelve names.
    std::string names;
    for (char c = 'a'; c <= 'l'; ++c) names += std::string(names.empty() ? "" : ", ") + c;
    auto twelve = parse_params(names, "fn");
    ASSERT_TRUE(twelve) << twelve.error().detail;
    EXPECT_EQ(twelve->size(), 12u);
    // Repeating a name from the start, the middle or the end of the long list is reported.
    for (std::string_view again : {"a", "h", "i", "l"}) {
        EXPECT_EQ(error_detail(parse_params(names + ", " + std::string(again), "fn")),
                  "duplicate parameter name '" + std::string(again) + "' in @define fn")
            << again;
    }
    // A nine-name list with a repeated first name gives the same message as the long list.
    EXPECT_EQ(error_detail(parse_params("a, b, c, d, e, f, g, h, a", "fn")),
              "duplicate parameter name 'a' in @define fn");
}

// Prints a plain export as "name:", a re-export as "re:" with its path in angle brackets, and
// anything else as a wildcard path.
std::string describe_export(const ExportNode& node) {
    if (const auto* n = std::get_if<NameExport>(&node.form)) return "name:" + n->name;
    if (const auto* r = std::get_if<ReExport>(&node.form)) return "re:" + r->name + "<" + r->path + ">";
    return "all<" + std::get<WildcardExport>(node.form).path + ">";
}

// The offset passed in is stored unchanged on the node. Text after the quoted path is ignored, and
// "*from" needs no blank after the star.
TEST(ParseExport, Forms) {
    const TextCase cases[] = {
        {"@export greet", "name:greet"},
        {"@export  greet ", "name:greet"},
        {"@export * from \"./a.zuv\"", "all<./a.zuv>"},
        {"@export *from \"./a.zuv\" trailing", "all<./a.zuv>"},
        {"@export greet from \"./a.zuv\"", "re:greet<./a.zuv>"},
        {"@export greet from \"./a.zuv\" more", "re:greet<./a.zuv>"},
    };
    for (const TextCase& c : cases) {
        auto result = parse_export(c.input, 7);
        ASSERT_TRUE(result) << c.input << ": " << result.error().detail;
        EXPECT_EQ(describe_export(*result), c.expected) << c.input;
        EXPECT_EQ(result->offset, 7u);
    }
}

// "greet from" with no path, or two blanks before "from", is read as one name and refused. A path
// containing a blank is reported as an unclosed quote.
TEST(ParseExport, Errors) {
    const TextCase cases[] = {
        {"@export", "@export requires a name"},
        {"@export greet from", "invalid export name: 'greet from'"},
        {"@export a  from \"x\"", "invalid export name: 'a  from \"x\"'"},
        {"@export 1a", "invalid export name: '1a'"},
        {"@export *", "invalid export name: '*'"},
        {"@export 1a from \"x\"", "invalid re-export name: '1a'"},
        {"@export a from \"my file.zuv\"", "unclosed quote in path"},
        {"@export a from x", "expected quoted path, got: x"},
        {"@export * from x", "expected quoted path, got: x"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(error_detail(parse_export(c.input, 0)), c.expected) << c.input;
}

// Here true and null are variables and a plain call's name is not checked. The stored offset is
// the one passed in, and the length is that of the trimmed expression. The 200-character source
// covers every span.
TEST(ParseInterpolation, Expressions) {
    const TextCase cases[] = {
        {"name", "var:name"},
        {" name ", "var:name"},
        {"true", "var:true"},  // words are variables here
        {"null", "var:null"},
        {"a.b.c", "path:a.b.c"},
        {"a . b", "path:a.b"},
        {"f()", "call:f()"},
        {"f(a, 'x')", "call:f(var:a, str:<x>)"},
        {"1x(a)", "call:1x(var:a)"},  // a plain call's name is not examined here
        {"f(\"a.b\")", "call:f(str:<a.b>)"},
        {"ns.f(1)", "qcall:ns.f(num:1)"},
    };
    for (const TextCase& c : cases) {
        auto result = parse_interpolation(c.input, 10, "t.zuv", std::string(200, ' '));
        ASSERT_TRUE(result) << c.input << ": " << result.error().detail;
        EXPECT_EQ(describe(result->expr), c.expected) << c.input;
        EXPECT_EQ(result->offset, 10u);
        EXPECT_EQ(result->length, unicode::trim(c.input).size());
    }
}

// Whole-expression errors carry a span at the given offset, with the untrimmed input's length (0
// for empty input). Errors inside call arguments carry none.
TEST(ParseInterpolation, ErrorsCarryTheExpressionSpan) {
    const std::string invalid_tail =
        "': use a variable name, function call like func(), or dot path like obj.field. To output a "
        "literal `{{` in the document, escape it as `\\{{`.";
    const std::string source = "ab{{ x }}" + std::string(100, ' ');
    struct Case {
        const char* input;
        std::string detail;
        bool spanned;
    };
    const Case cases[] = {
        {"42", "invalid interpolation expression '42" + invalid_tail, true},
        {"'x'", "invalid interpolation expression ''x'" + invalid_tail, true},
        {"", "invalid interpolation expression '" + invalid_tail, true},
        {"a b", "invalid interpolation expression 'a b" + invalid_tail, true},
        {"3.14",
         "invalid dot-path in interpolation: '3.14' — each segment must be a valid identifier (got '3')",
         true},
        {"a.b.c(x)", "invalid function name in qualified call: 'b.c' — must be a valid identifier", true},
        {"1.f(x)", "invalid namespace in qualified call: '1' — must be a valid identifier", true},
        {"f(a).b", "unclosed parenthesis in function call", true},
        {"ns.f(a", "unclosed parenthesis in function call", true},
        {"f(a,,b)", "invalid function argument: ''", false},
        {"ns.f(1.2.3)", "invalid numeric argument: '1.2.3'", false},
    };
    for (const Case& c : cases) {
        // The offset 2 points at the text after "ab" in source.
        auto result = parse_interpolation(c.input, 2, "t.zuv", source);
        ASSERT_FALSE(result) << c.input;
        const CompileError& error = result.error();
        EXPECT_EQ(error.kind, ErrorKind::Syntax);
        EXPECT_EQ(error.detail, c.detail) << c.input;
        ASSERT_EQ(error.span.has_value(), c.spanned) << c.input;
        if (c.spanned) {
            EXPECT_EQ(error.span->offset, 2u);
            EXPECT_EQ(error.span->length, std::string_view(c.input).size());
            EXPECT_NE(error.span->source, nullptr);
        }
    }
}

// Interpolation applies the same 32-segment limit, with its own message prefix.
TEST(ParseInterpolation, DotPathSegmentLimit) {
    const std::string at_limit = repeat_joined("a", ".", 32);
    const std::string over = repeat_joined("a", ".", 33);
    EXPECT_TRUE(parse_interpolation(at_limit, 0, "t", at_limit));
    auto result = parse_interpolation(over, 0, "t", over);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail, "invalid dot-path in interpolation: '" + over +
                                         "' — dot path exceeds maximum segment count of 32");
}

}  // namespace
}  // namespace zuv
