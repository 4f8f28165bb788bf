/*
 * Tests for the JSON writer and reader. The writer's tests cover escaping, compact output with
 * sorted keys and number forms. The reader's tests cover values, errors that carry a line and
 * column, and the depth limit, and further tests cover round trips, structural equality and copies
 * that share their content. Each table-driven test names its row through SCOPED_TRACE, so a
 * failure points at one case. The deep-value tests run on a 64 KiB stack via run_on_stack. There,
 * writing, comparing and destroying 200,000 levels must succeed, while parsing is expected to stop
 * with an error once the native stack runs short.
 */
#include "platform/json.hpp"
#include "small_stack.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zuv::json {
namespace {

// One escaping case: a label for the trace, the raw string, and the exact quoted text the writer
// must produce.
struct EscapeRow {
    const char* what;
    std::string text;
    std::string written;
};

TEST(Writer, EscapesOnlyWhatJsonRequires) {
    // The NUL row builds its text with an explicit length of 1, because constructing from a C
    // string would stop at the zero byte and leave the string empty.
    const std::vector<EscapeRow> rows = {
        {"plain", "abc", R"("abc")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"NUL", std::string("\0", 1), R"("\u0000")"},
        {"other controls in lower-case hex", "\x01\x1b\x1f", R"("\u0001\u001b\u001f")"},
        {"DEL raw", "\x7f", "\"\x7f\""},
        {"solidus raw", "a/b", R"("a/b")"},
        {"non-ASCII raw", "\u00E9\u2028\U0001F600", "\"\u00E9\u2028\U0001F600\""},
        {"escape between runs", "ab\ncd", R"("ab\ncd")"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The comparison is exact, so an extra escape, such as one for '/' or DEL, fails the row
        // just as a missing one does.
        EXPECT_EQ(to_text(Value::string(row.text)), row.written);
    }
}

// Members come out sorted by raw byte value, not by insertion order. So "" comes first, "B" (0x42)
// comes before "a" (0x61), "a" comes before "aa" as its prefix, and "é" comes last because its
// UTF-8 lead byte 0xC3 is above every ASCII byte. There is no space after ':' or ','.
TEST(Writer, KeysInByteOrderAndCompact) {
    Object members;
    // The keys go in scrambled, so the expected text can only come from sorting.
    for (const char* key : {"b", "a", "B", "aa", "", "\u00E9", "z"}) {
        members.emplace(key, Value::unsigned_integer(1));
    }
    // The nested object also shows that empty arrays and objects are written as [] and {}.
    Value nested = Value::object();
    nested.set("list", Value::array({Value::boolean(true), Value::null(), Value::array(),
                                     Value::object()}));
    members.emplace("n", nested);
    EXPECT_EQ(to_text(Value::object(members)),
              "{\"\":1,\"B\":1,\"a\":1,\"aa\":1,\"b\":1,\"n\":{\"list\":[true,null,[],{}]},"
              "\"z\":1,\"\u00E9\":1}");
}

struct NumberRow {
    const char* what;
    Value value;
    std::string written;
};

// Integers print exactly at both ends of the 64-bit signed and unsigned ranges. Floats always
// carry a decimal point, even when integral, and never use an exponent, so 1e21 becomes a 1, 21
// zeros and ".0". Negative zero keeps its sign, and NaN, which JSON cannot express, is written as
// null.
TEST(Writer, NumbersKeepTheirForm) {
    const std::vector<NumberRow> rows = {
        {"zero", Value::unsigned_integer(0), "0"},
        {"largest unsigned", Value::unsigned_integer(18446744073709551615ULL),
         "18446744073709551615"},
        {"smallest signed", Value::integer(std::numeric_limits<std::int64_t>::min()),
         "-9223372036854775808"},
        {"fraction", Value::floating(0.5), "0.5"},
        {"integral float keeps a point", Value::floating(1.0), "1.0"},
        {"negative zero float", Value::floating(-0.0), "-0.0"},
        {"large float positional", Value::floating(1e21), "1000000000000000000000.0"},
        {"small float positional", Value::floating(1e-7), "0.0000001"},
        {"non-finite float as null", Value::floating(std::nan("")), "null"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(to_text(row.value), row.written);
    }
}

// write appends to the string it is given instead of replacing it, so several values can be built
// into one buffer.
TEST(Writer, AppendsToOneBuffer) {
    std::string out = "prefix:";
    write(out, Value::array({Value::string("x")}));
    EXPECT_EQ(out, "prefix:[\"x\"]");
}

struct ReadRow {
    const char* text;
    Value expected;
};

// The number form follows the text. Plain digits that fit in uint64 become unsigned, and a leading
// minus that fits in int64 becomes integer. Text with a point or exponent becomes floating, and so
// does "-0" and any value past those ranges. For example, 18446744073709551616 is one past the
// uint64 maximum and -9223372036854775809 is one below the int64 minimum. "1E-400" underflows to
// 0.0 and is accepted, and a repeated key keeps its last value.
TEST(Reader, ValuesAndNumberForms) {
    const std::vector<ReadRow> rows = {
        {" null ", Value::null()},
        {"true", Value::boolean(true)},
        {"\t\r\nfalse\n", Value::boolean(false)},
        {"0", Value::unsigned_integer(0)},
        {"-1", Value::integer(-1)},
        {"18446744073709551615", Value::unsigned_integer(18446744073709551615ULL)},
        {"18446744073709551616", Value::floating(18446744073709551616.0)},
        {"-9223372036854775808", Value::integer(std::numeric_limits<std::int64_t>::min())},
        {"-9223372036854775809", Value::floating(-9223372036854775809.0)},
        {"-0", Value::floating(-0.0)},
        {"1.0", Value::floating(1.0)},
        {"2.5e3", Value::floating(2500.0)},
        {"1E-400", Value::floating(0.0)},
        {R"("a\"\\\/\b\f\n\r\t")", Value::string("a\"\\/\b\f\n\r\t")},
        {R"("\u00e9\u00C9")", Value::string("\u00E9\u00C9")},
        {R"("\ud83d\ude00")", Value::string("\U0001F600")},
        {R"("\u0000")", Value::string(std::string("\0", 1))},
        {"\"caf\u00E9 \U0001F600\"", Value::string("caf\u00E9 \U0001F600")},
        {"[]", Value::array()},
        {"[ 1 , [ ] , { } ]", Value::array({Value::unsigned_integer(1), Value::array(), Value::object()})},
        {R"({"b":1,"a":{"c":[null]}})",
         Value::object({{"a", Value::object({{"c", Value::array({Value::null()})}})},
                        {"b", Value::unsigned_integer(1)}})},
        {R"({"k":1,"k":2})", Value::object({{"k", Value::unsigned_integer(2)}})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // Every row parses with a depth limit of 128, which these shallow inputs never reach.
        const auto value = parse(row.text, 128);
        // On failure the parser's own message is printed before the test stops.
        ASSERT_TRUE(value) << value.error().message;
        EXPECT_EQ(*value, row.expected);
        // Checking the kind pins the number form directly, whatever == decides about numbers.
        EXPECT_EQ(value->kind(), row.expected.kind());
    }
}

// One refused input and where the error is expected: the message, plus a line and column that both
// count from 1.
struct ErrorRow {
    const char* what;
    std::string text;
    std::string message;
    std::size_t line;
    std::size_t column;
};

TEST(Reader, RefusesWithPositionedMessages) {
    const std::vector<ErrorRow> rows = {
        {"empty text", "", "unexpected end of input, expected a value", 1, 1},
        {"only white space", "  \n ", "unexpected end of input, expected a value", 2, 2},
        {"trailing comma", "[1,]", "expected a value", 1, 4},
        {"missing comma", "[1 2]", "expected ',' or ']'", 1, 4},
        {"unclosed array", "[1", "unexpected end of input, expected ',' or ']'", 1, 3},
        {"unclosed object", "{\"a\":1", "unexpected end of input, expected ',' or '}'", 1, 7},
        {"missing colon", "{\"a\" 1}", "expected ':'", 1, 6},
        {"key not a string", "{1:2}", "expected a string key", 1, 2},
        {"trailing comma in object", "{\"a\":1,}", "expected a string key", 1, 8},
        {"leading zero", "01", "trailing characters after the JSON value", 1, 2},
        {"text after value", "[1] x", "trailing characters after the JSON value", 1, 5},
        {"point without digits", "1.", "invalid number", 1, 3},
        {"exponent without digits", "1e+", "invalid number", 1, 4},
        {"lone minus", "-", "invalid number", 1, 2},
        {"leading point", ".5", "expected a value", 1, 1},
        {"leading plus", "+1", "expected a value", 1, 1},
        {"NaN word", "NaN", "expected a value", 1, 1},
        {"Infinity word", "Infinity", "expected a value", 1, 1},
        {"cut literal", "tru", "expected a value", 1, 1},
        {"overflowing number", "[1e400]", "number out of range", 1, 2},
        {"unterminated string", "\"abc", "unterminated string", 1, 1},
        {"raw control character", "\"a\x01\"", "control character in string", 1, 3},
        {"raw line feed", "\"a\nb\"", "control character in string", 1, 3},
        {"unknown escape", "\"\\x\"", "invalid escape in string", 1, 2},
        {"bad hex digit", "\"\\u12G4\"", "invalid \\u escape in string", 1, 2},
        {"short hex", "\"\\u12\"", "invalid \\u escape in string", 1, 2},
        {"lone high surrogate", "\"\\ud800\"", "lone surrogate in \\u escape", 1, 2},
        {"lone low surrogate", "\"\\udc00\"", "lone surrogate in \\u escape", 1, 2},
        {"high surrogate then BMP", "\"\\ud800\\u0041\"", "lone surrogate in \\u escape", 1, 2},
        {"invalid UTF-8", "\"\xff\"", "invalid UTF-8 in string", 1, 2},
        {"encoded surrogate", "\"\xED\xA0\x80\"", "invalid UTF-8 in string", 1, 2},
        {"position on a later line", "[1,\n  x]", "expected a value", 2, 3},
        {"column counts characters", "\"\u00E9\" x", "trailing characters after the JSON value", 1,
         5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto value = parse(row.text, 128);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().message, row.message);
        EXPECT_EQ(value.error().line, row.line);
        EXPECT_EQ(value.error().column, row.column);
    }
}

// The limit counts the outermost bracket as level one. So 127 nested arrays pass a limit of 127,
// and 128 fail at column 128, the last '['. The object, array and object in {"a":[{"b":1}]} make
// three levels, and adding [] makes four. A limit of 0 admits only scalars.
TEST(Reader, NestingLimitCountsTheOutermostLevel) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(parse(nested(127), 127));
    const auto refused = parse(nested(128), 127);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "nesting exceeds the maximum depth of 127");
    EXPECT_EQ(refused.error().column, 128u);

    EXPECT_TRUE(parse(R"({"a":[{"b":1}]})", 3));
    EXPECT_FALSE(parse(R"({"a":[{"b":[]}]})", 3));
    EXPECT_TRUE(parse("1", 0));
    EXPECT_FALSE(parse("[]", 0));
}

// The floats probe the hard cases: -0.0 must keep its sign, 0.1 its shortest digits, and 5e-324 is
// the smallest subnormal.
TEST(Reader, RoundTripsWhatTheWriterWrites) {
    const Value value = Value::object({
        {"floats", Value::array({Value::floating(1.0), Value::floating(-0.0), Value::floating(0.1),
                                 Value::floating(1e21), Value::floating(5e-324)})},
        {"ints", Value::array({Value::unsigned_integer(7), Value::integer(-7)})},
        {"text", Value::string("line\nbreak \"q\" \x1b \u00E9")},
    });
    const auto back = parse(to_text(value), 64);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
    // Comparing the texts too catches a sign lost on -0.0, which == alone would miss because both
    // zeros compare alike.
    EXPECT_EQ(to_text(*back), to_text(value));
}

// One pair of values and whether == should find them equal.
struct EqualityRow {
    const char* what;
    Value left;
    Value right;
    bool equal;
};

// Numbers compare by form as well as value. An integer never equals a float of the same magnitude,
// a non-negative integer() equals the same unsigned_integer(), and floats compare numerically.
// Objects compare by key set and values, whatever order they were built in, and arrays by length
// and then element by element.
TEST(Equality, IntegerNeverEqualsFloat) {
    const std::vector<EqualityRow> rows = {
        {"unsigned vs float", Value::unsigned_integer(1), Value::floating(1.0), false},
        {"negative vs float", Value::integer(-1), Value::floating(-1.0), false},
        {"non-negative integer is unsigned", Value::integer(5), Value::unsigned_integer(5), true},
        {"same negatives", Value::integer(-3), Value::integer(-3), true},
        {"different unsigned", Value::unsigned_integer(1), Value::unsigned_integer(2), false},
        {"floats compare by value, zero signs alike", Value::floating(0.0), Value::floating(-0.0),
         true},
        {"null vs false", Value::null(), Value::boolean(false), false},
        {"strings byte for byte", Value::string("a"), Value::string("a"), true},
        {"string vs number", Value::string("1"), Value::unsigned_integer(1), false},
        {"array order matters", Value::array({Value::unsigned_integer(1), Value::unsigned_integer(2)}),
         Value::array({Value::unsigned_integer(2), Value::unsigned_integer(1)}), false},
        {"nested number forms", Value::array({Value::unsigned_integer(1)}),
         Value::array({Value::floating(1.0)}), false},
        {"objects ignore build order",
         Value::object({{"a", Value::null()}, {"b", Value::boolean(true)}}),
         [] {
             // This object is built through set in the reverse order of its counterpart.
             Value v = Value::object();
             v.set("b", Value::boolean(true));
             v.set("a", Value::null());
             return v;
         }(),
         true},
        {"object key sets differ", Value::object({{"a", Value::null()}}),
         Value::object({{"b", Value::null()}}), false},
        {"object values differ under one key", Value::object({{"a", Value::integer(1)}}),
         Value::object({{"a", Value::integer(2)}}), false},
        {"arrays of different lengths", Value::array({Value::null()}),
         Value::array({Value::null(), Value::null()}), false},
        {"empty array vs empty object", Value::array(), Value::object(), false},
        {"difference after an equal nested pair",
         Value::array({Value::array({Value::integer(1)}), Value::integer(2)}),
         Value::array({Value::array({Value::integer(1)}), Value::integer(3)}), false},
        {"equal nesting of both kinds",
         Value::object({{"a", Value::array({Value::object({{"b", Value::string("c")}})})}}),
         Value::object({{"a", Value::array({Value::object({{"b", Value::string("c")}})})}}), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each pair is checked both ways round, so an asymmetric comparison fails.
        EXPECT_EQ(row.left == row.right, row.equal);
        EXPECT_EQ(row.right == row.left, row.equal);
    }
}

// A copy shares its content with the original: both report the same buffer for a 1 MiB string.
// push_back or set on one copy must leave the other as it was. find returns nullptr both for a
// missing key and on a value that is not an object.
TEST(Value, CopiesShareAndMutationDetaches) {
    const Value big = Value::string(std::string(1 << 20, 'x'));
    const Value copy = big;
    EXPECT_EQ(copy.shared_string().get(), big.shared_string().get());

    Value original = Value::array({Value::unsigned_integer(1)});
    Value changed = original;
    changed.push_back(Value::unsigned_integer(2));
    EXPECT_EQ(original.as_array().size(), 1u);
    EXPECT_EQ(changed.as_array().size(), 2u);

    Value object = Value::object();
    object.set("k", Value::string("v"));
    const Value snapshot = object;
    object.set("k", Value::string("w"));
    EXPECT_EQ(snapshot.find("k")->as_string(), "v");
    EXPECT_EQ(object.find("k")->as_string(), "w");
    EXPECT_EQ(object.find("missing"), nullptr);
    EXPECT_EQ(Value::null().find("k"), nullptr);
}

// Accessors of the wrong kind throw std::logic_error instead of converting. So unsigned 1 is not
// read as a float, and a float is not read as unsigned. to_double accepts any number kind but not
// a string. kind_name gives Negative the JSON type name "number".
TEST(Value, WrongKindAccessThrows) {
    EXPECT_THROW((void)Value::null().as_string(), std::logic_error);
    EXPECT_THROW((void)Value::unsigned_integer(1).as_float(), std::logic_error);
    EXPECT_THROW((void)Value::floating(1).as_unsigned(), std::logic_error);
    Value text = Value::string("x");
    EXPECT_THROW(text.push_back(Value()), std::logic_error);
    EXPECT_THROW((void)text.to_double(), std::logic_error);
    EXPECT_EQ(Value::integer(-2).to_double(), -2.0);
    EXPECT_EQ(kind_name(Kind::Negative), "number");
    EXPECT_EQ(kind_name(Kind::Object), "object");
}

// ---- values deeper than a thread's stack -----------------------------------

constexpr std::size_t SMALL_STACK = 64 * 1024;
// The values alternate between objects and arrays through this many levels, far more than the
// small stack could hold one frame per level.
constexpr std::size_t DEEP = 200'000;

// Arrays and objects in turn around `leaf`: [{"k":[{"k":...leaf...}]}].
Value deep_value(Value leaf) {
    // The value is built from the inside out, and each level moves the previous value in. Even
    // levels wrap it in an object under "k", and odd levels in an array.
    Value value = std::move(leaf);
    for (std::size_t level = 0; level < DEEP; ++level) {
        value = level % 2 == 0 ? Value::object({{"k", std::move(value)}})
                               : Value::array({std::move(value)});
    }
    return value;
}

// The text is built from the outside in. The outermost level, DEEP-1, is odd, so the text starts
// with '[', which matches deep_value, whose last wrap is an array.
std::string deep_text(const std::string& leaf) {
    std::string open;
    std::string close;
    for (std::size_t level = DEEP; level-- > 0;) {
        open += level % 2 == 0 ? "{\"k\":" : "[";
    }
    for (std::size_t level = 0; level < DEEP; ++level) close += level % 2 == 0 ? "}" : "]";
    return open + leaf + close;
}

// The whole test runs on 64 KiB, including the construction and destruction of the temporaries.
// The last pair differs only in its innermost key, so the comparison must reach the bottom to tell
// them apart.
TEST(DeepValues, WrittenComparedAndDestroyedOnASmallStack) {
    run_on_stack(SMALL_STACK, [] {
        const Value value = deep_value(Value::integer(1));
        EXPECT_EQ(to_text(value), deep_text("1"));
        EXPECT_TRUE(value == deep_value(Value::integer(1)));
        EXPECT_FALSE(value == deep_value(Value::integer(2)));
        Value other_key = deep_value(Value::object({{"j", Value::null()}}));
        EXPECT_FALSE(deep_value(Value::object({{"k", Value::null()}})) == other_key);
    });
}

// shared is built on the normal stack. Resetting holder destroys the fresh deep value entirely on
// the small stack while every level of shared stays alive. Writing shared out afterwards checks
// that.
TEST(DeepValues, DestructionKeepsWhatAnotherValueShares) {
    const Value shared = deep_value(Value::string("leaf"));
    run_on_stack(SMALL_STACK, [&] {
        Value holder = Value::array({shared, deep_value(Value::null())});
        holder = Value();
    });
    EXPECT_EQ(to_text(shared), deep_text("\"leaf\""));
}

// The depth limit is DEEP, so the configured limit never triggers, and the error must come from
// the native-stack guard. A non-zero offset shows that parsing got partway before stopping. The
// result is an optional because it is assigned inside the lambda.
TEST(Reader, StopsWhereTheThreadsStackRunsShort) {
    std::optional<std::expected<Value, ParseError>> parsed;
    run_on_stack(SMALL_STACK, [&] {
        parsed = parse(std::string(DEEP, '[') + std::string(DEEP, ']'), DEEP);
    });
    ASSERT_TRUE(parsed.has_value());
    ASSERT_FALSE(*parsed);
    EXPECT_EQ(parsed->error().message, "nesting too deep (native stack nearly exhausted)");
    EXPECT_GT(parsed->error().offset, 0u);
}

}  // namespace
}  // namespace zuv::json
