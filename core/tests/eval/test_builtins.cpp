// The builtin functions: table and lookup, arity, each builtin's results and
// errors, the slice index conversion, and the output limits on both sides.
#include "builtins.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_shared_values.hpp"

namespace zuv {
namespace {

// Used for non-finite arguments and, in the slice conversion cases, to step just above 2^64.
constexpr double INF = std::numeric_limits<double>::infinity();
// A NaN never equals itself, so results holding one are checked with same_value, never with
// value_equal.
const double NAN_VALUE = std::nan("");

// One-letter builders keep the case tables below readable; each only forwards to the matching
// Value factory.
Value S(std::string s) { return Value::string(std::move(s)); }
Value N(double x) { return Value::number(x); }
Value B(bool b) { return Value::boolean(b); }
Value A(ValueArray items) { return Value::array(std::move(items)); }
Value O(ValueObject entries) { return Value::object(std::move(entries)); }
// One shared null for the tables; a default-constructed Value is already Null.
const Value NUL = Value::null();

// Runs a builtin the way the evaluator would reach it, by name, with the arity check and the call
// both left to call_builtin.
Result<Value> call(std::string_view name, std::vector<Value> args) {
    const BuiltinEntry* entry = lookup_builtin(name);
    // An unknown name throws instead of returning an error, so a misspelt builtin in a table fails
    // loudly rather than passing as an expected error outcome.
    if (entry == nullptr) throw std::logic_error("no builtin " + std::string(name));
    return call_builtin(*entry, args);
}

// Stricter than value_equal, for comparing results: NaN matches NaN and a
// zero must have the expected sign.
bool same_value(const Value& a, const Value& b) {
    // The kinds are compared first because the accessors below throw std::logic_error on a value
    // of another kind.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case ValueKind::Number: {
            const double x = a.as_number();
            const double y = b.as_number();
            // Both NaN gives true and only one NaN gives false: same_value(N(NaN), N(NaN)) is true
            // where value_equal gives false.
            if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
            // 0 == -0 holds for doubles, so the sign bit is what tells them apart: N(0) against
            // N(-0.0) gives false here.
            return x == y && std::signbit(x) == std::signbit(y);
        }
        // Elements are compared in order and recursively, so NaN and the sign of zero count inside
        // nested arrays too.
        case ValueKind::Array: {
            const ValueArray& l = a.as_array();
            const ValueArray& r = b.as_array();
            if (l.size() != r.size()) return false;
            for (std::size_t i = 0; i < l.size(); ++i) {
                if (!same_value(l[i], r[i])) return false;
            }
            return true;
        }
        // ValueObject keeps its entries ascending by key, so walking both objects in step lines up
        // equal keys; any key mismatch at the same place means the key sets differ.
        case ValueKind::Object: {
            const ValueObject& l = a.as_object();
            const ValueObject& r = b.as_object();
            if (l.size() != r.size()) return false;
            // j moves only with i, and the sizes were found equal, so j never passes r.end().
            for (auto i = l.begin(), j = r.begin(); i != l.end(); ++i, ++j) {
                if (i->first != j->first || !same_value(i->second, j->second)) return false;
            }
            return true;
        }
        // Texts, booleans and null have no case of their own and fall back to value_equal.
        default: return value_equal(a, b);
    }
}

// What one call should give: a value, or an error of a kind with its message.
struct Outcome {
    // Empty means an error is expected; kind and message are read only then.
    std::optional<Value> value;
    ErrorKind kind = ErrorKind::Builtin;
    std::string message;
};
// kind and message are ignored when a value is expected.
Outcome ok(Value v) { return Outcome{std::move(v), ErrorKind::Builtin, ""}; }
// Builtin is the kind for argument and value errors; limit failures use ResourceLimit and are
// built directly, as in output_limit.
Outcome err(std::string message) { return Outcome{std::nullopt, ErrorKind::Builtin, std::move(message)}; }

// Checks one result against its expected outcome, with `what` naming the case in every failure
// message.
void expect_outcome(const Result<Value>& got, const Outcome& want, const std::string& what) {
    if (want.value) {
        // ASSERT stops before *got could be read on an error; the streamed message shows the
        // unexpected error.
        ASSERT_TRUE(got.has_value()) << what << ": " << error_message(got.error());
        EXPECT_TRUE(same_value(*got, *want.value))
            << what << ": got '" << display_value(*got) << "'";
        return;
    }
    // A streamed message is only evaluated when the assertion fails, that is when got holds a
    // value, so *got is valid here.
    ASSERT_FALSE(got.has_value()) << what << ": got '" << display_value(*got) << "'";
    EXPECT_EQ(got.error().kind, want.kind) << what;
    EXPECT_EQ(error_message(got.error()), want.message) << what;
    // Errors returned straight from call_builtin must carry no source span.
    EXPECT_FALSE(got.error().span.has_value()) << what;
}

// One table row: a label, the builtin's name, its arguments and the outcome expected.
struct CallCase {
    const char* what;
    const char* name;
    std::vector<Value> args;
    Outcome outcome;
};

// Lets the test framework name a failing row by builtin and label instead of dumping the struct's
// bytes.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name << ": " << c.what; }

class BuiltinCall : public ::testing::TestWithParam<CallCase> {};

// Each row of every instantiated table runs through call and expect_outcome.
TEST_P(BuiltinCall, GivesItsResult) {
    const auto& c = GetParam();
    expect_outcome(call(c.name, c.args), c.outcome, std::string(c.name) + ": " + c.what);
}

// Greek capital SMALL_OMICRON, SMALL_DELTA, SMALL_SIGMA, SMALL_ALPHA and their small forms.
#define OMICRON "\xce\x9f"
#define DELTA "\xce\x94"
#define SIGMA "\xce\xa3"
#define ALPHA "\xce\x91"
#define SMALL_OMICRON "\xce\xbf"
#define SMALL_DELTA "\xce\xb4"
#define SMALL_SIGMA "\xcf\x83"
#define SMALL_FINAL_SIGMA "\xcf\x82"
#define SMALL_ALPHA "\xce\xb1"
#define NBSP "\xc2\xa0"
#define IDEO_SPACE "\xe3\x80\x80"
#define E_ACUTE "\xc3\xa9"

// Rows worth tracing: replace works left to right without overlap, so "aaa" with "aa" matches at
// 0, resumes at 2 and gives "ba"; split of "a--b---c" on "--" finds 1 and 4, and the rest "-c"
// holds no "--". Slice clamps a negative start to 0, drops fractions (1.9 reads as 1) and counts
// characters, not bytes. Every argument's type is checked before any value check, and an earlier
// argument's error wins over a later one's.
const CallCase kTextCases[] = {
    {"ascii", "upper", {S("Hello, w0rld")}, ok(S("HELLO, W0RLD"))},
    {"sharp s becomes SS", "upper", {S("stra\xc3\x9f" "e")}, ok(S("STRASSE"))},
    {"accented", "upper", {S("h" E_ACUTE)}, ok(S("H\xc3\x89"))},
    {"not a string", "upper", {N(1)}, err("upper() requires a string argument, got number")},
    {"ascii", "lower", {S("MiXeD")}, ok(S("mixed"))},
    {"final SMALL_SIGMA at word end", "lower", {S(OMICRON DELTA OMICRON SIGMA " " OMICRON DELTA OMICRON SIGMA)},
     ok(S(SMALL_OMICRON SMALL_DELTA SMALL_OMICRON SMALL_FINAL_SIGMA " " SMALL_OMICRON SMALL_DELTA SMALL_OMICRON SMALL_FINAL_SIGMA))},
    {"SMALL_SIGMA inside a word", "lower", {S(SIGMA ALPHA)}, ok(S(SMALL_SIGMA SMALL_ALPHA))},
    {"not a string", "lower", {NUL}, err("lower() requires a string argument, got null")},
    {"unicode white space at the ends", "trim", {S(NBSP " \t\na" IDEO_SPACE "b \r" IDEO_SPACE)},
     ok(S("a" IDEO_SPACE "b"))},
    {"nothing to trim", "trim", {S("ab")}, ok(S("ab"))},
    {"only white space", "trim", {S(" \t ")}, ok(S(""))},
    {"not a string", "trim", {A({})}, err("trim() requires a string argument, got array")},
    {"non-overlapping from the left", "replace", {S("aaa"), S("aa"), S("b")}, ok(S("ba"))},
    {"single byte", "replace", {S("a.b.c"), S("."), S("-")}, ok(S("a-b-c"))},
    {"no occurrence", "replace", {S("abc"), S("x"), S("yz")}, ok(S("abc"))},
    {"remove", "replace", {S("abab"), S("ab"), S("")}, ok(S(""))},
    {"grow", "replace", {S("a-b"), S("-"), S(" -> ")}, ok(S("a -> b"))},
    {"empty text", "replace", {S(""), S("a"), S("b")}, ok(S(""))},
    {"empty search", "replace", {S("x"), S(""), S("y")},
     err("replace() search string must not be empty")},
    {"first not a string", "replace", {N(1), S("a"), S("b")},
     err("replace() requires a string argument for first, got number")},
    {"second not a string", "replace", {S("a"), B(true), S("b")},
     err("replace() requires a string argument for second, got boolean")},
    {"third not a string", "replace", {S("a"), S("a"), NUL},
     err("replace() requires a string argument for third, got null")},
    {"types are checked before the empty search", "replace", {S("a"), S(""), NUL},
     err("replace() requires a string argument for third, got null")},
    {"empty pieces kept", "split", {S("a,b,,c"), S(",")}, ok(A({S("a"), S("b"), S(""), S("c")}))},
    {"separator at both ends", "split", {S(",a,"), S(",")}, ok(A({S(""), S("a"), S("")}))},
    {"empty text gives one piece", "split", {S(""), S(",")}, ok(A({S("")}))},
    {"no separator", "split", {S("abc"), S(",")}, ok(A({S("abc")}))},
    {"long separator", "split", {S("a--b---c"), S("--")}, ok(A({S("a"), S("b"), S("-c")}))},
    {"empty separator", "split", {S("a"), S("")}, err("split() separator must not be empty")},
    {"first not a string", "split", {N(1), S(",")},
     err("split() requires a string argument for first, got number")},
    {"second not a string", "split", {S("a"), O({})},
     err("split() requires a string argument for second, got object")},
    {"prefix", "starts_with", {S("hello"), S("he")}, ok(B(true))},
    {"empty prefix", "starts_with", {S("hello"), S("")}, ok(B(true))},
    {"longer prefix", "starts_with", {S("he"), S("hello")}, ok(B(false))},
    {"first not a string", "starts_with", {N(1), S("a")},
     err("starts_with() requires a string argument for first, got number")},
    {"second not a string", "starts_with", {S("a"), A({})},
     err("starts_with() requires a string argument for second, got array")},
    {"suffix", "ends_with", {S("hello"), S("lo")}, ok(B(true))},
    {"empty suffix", "ends_with", {S("hello"), S("")}, ok(B(true))},
    {"not a suffix", "ends_with", {S("hello"), S("he")}, ok(B(false))},
    {"second not a string", "ends_with", {S("a"), N(0)},
     err("ends_with() requires a string argument for second, got number")},
    {"characters, not bytes", "slice", {S("h" E_ACUTE "llo"), N(1), N(3)}, ok(S(E_ACUTE "l"))},
    {"no end", "slice", {S("h" E_ACUTE "llo"), N(1)}, ok(S(E_ACUTE "llo"))},
    {"negative start is 0", "slice", {A({N(1), N(2), N(3)}), N(-1)}, ok(A({N(1), N(2), N(3)}))},
    {"end before start", "slice", {A({N(1), N(2), N(3)}), N(2), N(1)}, ok(A({}))},
    {"end before start, text", "slice", {S("abc"), N(2), N(1)}, ok(S(""))},
    {"fraction dropped", "slice", {S("abc"), N(1.9)}, ok(S("bc"))},
    {"start beyond the length", "slice", {S("abc"), N(10)}, ok(S(""))},
    {"end beyond the length", "slice", {S("abc"), N(1), N(100)}, ok(S("bc"))},
    {"array middle", "slice", {A({N(1), N(2), N(3)}), N(1), N(2)}, ok(A({N(2)}))},
    {"end of 2^64", "slice", {S("abc"), N(0), N(18446744073709551616.0)}, ok(S("abc"))},
    {"NaN start", "slice", {S("abc"), N(NAN_VALUE)},
     err("slice() second argument must be a finite number, got NaN")},
    {"infinite end", "slice", {S("abc"), N(0), N(INF)},
     err("slice() third argument must be a finite number, got inf")},
    {"start too large", "slice", {S("abc"), N(1e20)},
     err("slice() second argument is too large: 100000000000000000000")},
    {"start not a number", "slice", {S("abc"), S("1")},
     err("slice() requires a number argument for second, got string")},
    {"end not a number", "slice", {S("abc"), N(0), NUL},
     err("slice() requires a number argument for third, got null")},
    {"value not string or array", "slice", {N(5), S("x")},
     err("slice() requires a string or array argument for first, got number")},
    {"start checked before end", "slice", {S("abc"), N(-INF), S("x")},
     err("slice() second argument must be a finite number, got -inf")},
    {"number in array", "contains", {A({N(1), N(2)}), N(2)}, ok(B(true))},
    {"number vs text", "contains", {A({S("1")}), N(1)}, ok(B(false))},
    {"array in arrays", "contains", {A({A({N(1), N(2)}), A({N(3)})}), A({N(3)})}, ok(B(true))},
    {"NaN never found", "contains", {A({N(NAN_VALUE)}), N(NAN_VALUE)}, ok(B(false))},
    {"empty array", "contains", {A({}), NUL}, ok(B(false))},
    {"substring", "contains", {S("hello"), S("ll")}, ok(B(true))},
    {"empty needle", "contains", {S("hello"), S("")}, ok(B(true))},
    {"missing substring", "contains", {S("hello"), S("xyz")}, ok(B(false))},
    {"text with a number item", "contains", {S("hello"), N(1)},
     err("contains() requires a string argument for second, got number")},
    {"number as the value", "contains", {N(1), S("a")},
     err("contains() requires a string or array argument for first, got number")},
    {"object as the value", "contains", {O({{"a", NUL}}), S("a")},
     err("contains() requires a string or array argument for first, got object")},
};

// The tables share one fixture; the prefix given here names each table's rows in the test output.
INSTANTIATE_TEST_SUITE_P(Text, BuiltinCall, ::testing::ValuesIn(kTextCases));

// Rows worth tracing: unique keys arrays and objects by display text, so ["a","b"] and ["a, b"]
// both show "a, b" and the second is dropped, yet top-level "1" and 1, 0 and -0, and null and
// "null:" stay apart; NaN is kept once. Sort orders texts by unsigned bytes, so "B" comes before
// "a", and reports whichever offender it meets first. number() trims white space and rejects
// hexadecimal, digit separators and infinity or NaN words.
const CallCase kArrayCases[] = {
    {"dash", "join", {A({S("a"), S("b"), S("c")}), S("-")}, ok(S("a-b-c"))},
    {"empty array", "join", {A({}), S("-")}, ok(S(""))},
    {"one element", "join", {A({S("x")}), S(", ")}, ok(S("x"))},
    {"number element", "join", {A({S("a"), N(1)}), S("-")},
     err("join() requires an array of strings, but found number in array")},
    {"first not an array", "join", {S("a"), S("-")},
     err("join() requires a array argument for first, got string")},
    {"second not a string", "join", {A({}), N(1)},
     err("join() requires a string argument for second, got number")},
    {"characters", "length", {S("h" E_ACUTE "llo")}, ok(N(5))},
    {"elements", "length", {A({N(1), N(2), N(3)})}, ok(N(3))},
    {"empty text", "length", {S("")}, ok(N(0))},
    {"number", "length", {N(1)}, err("length() requires a string or array argument, got number")},
    {"first element", "first", {A({N(1), N(2)})}, ok(N(1))},
    {"empty gives null", "first", {A({})}, ok(NUL)},
    {"text", "first", {S("ab")}, err("first() requires a array argument, got string")},
    {"last element", "last", {A({N(1), N(2)})}, ok(N(2))},
    {"empty gives null", "last", {A({})}, ok(NUL)},
    {"null", "last", {NUL}, err("last() requires a array argument, got null")},
    {"characters", "reverse", {S("h" E_ACUTE "llo")}, ok(S("oll" E_ACUTE "h"))},
    {"empty text", "reverse", {S("")}, ok(S(""))},
    {"array", "reverse", {A({N(1), S("x"), NUL})}, ok(A({NUL, S("x"), N(1)}))},
    {"number", "reverse", {B(true)}, err("reverse() requires a string or array argument, got boolean")},
    {"numbers", "sort", {A({N(3), N(1), N(2)})}, ok(A({N(1), N(2), N(3)}))},
    {"texts by bytes", "sort", {A({S("b"), S("B"), S("a")})}, ok(A({S("B"), S("a"), S("b")}))},
    {"prefix first, unsigned bytes", "sort", {A({S("\xff"), S("ab"), S(""), S("a")})},
     ok(A({S(""), S("a"), S("ab"), S("\xff")}))},
    {"empty", "sort", {A({})}, ok(A({}))},
    {"boolean first", "sort", {A({B(true), N(1)})},
     err("sort() requires an array of strings or numbers, got array of boolean")},
    {"null first", "sort", {A({NUL})},
     err("sort() requires an array of strings or numbers, got array of null")},
    {"number among texts", "sort", {A({S("a"), N(1)})},
     err("sort() requires a homogeneous array; found number mixed with string")},
    {"text among numbers", "sort", {A({N(1), S("a")})},
     err("sort() requires a homogeneous array; found string mixed with number")},
    {"NaN", "sort", {A({N(1), N(NAN_VALUE)})}, err("sort() cannot sort non-finite number: NaN")},
    {"first offender decides: infinity", "sort", {A({N(1), N(-INF), S("a")})},
     err("sort() cannot sort non-finite number: -inf")},
    {"first offender decides: type", "sort", {A({N(1), S("a"), N(INF)})},
     err("sort() requires a homogeneous array; found string mixed with number")},
    {"text", "sort", {S("cba")}, err("sort() requires a array argument, got string")},
    {"first occurrences", "unique", {A({N(1), N(1), N(2), N(1)})}, ok(A({N(1), N(2)}))},
    {"zero and negative zero both kept", "unique", {A({N(0), N(-0.0)})}, ok(A({N(0), N(-0.0)}))},
    {"text and number both kept", "unique", {A({S("1"), N(1)})}, ok(A({S("1"), N(1)}))},
    {"NaN kept once", "unique", {A({N(NAN_VALUE), N(NAN_VALUE)})}, ok(A({N(NAN_VALUE)}))},
    {"arrays by display text", "unique", {A({A({S("a"), S("b")}), A({S("a, b")})})},
     ok(A({A({S("a"), S("b")})}))},
    {"numbers and texts in arrays", "unique", {A({A({N(1), N(2)}), A({S("1"), S("2")})})},
     ok(A({A({N(1), N(2)})}))},
    {"objects", "unique", {A({O({{"a", N(1)}}), O({{"a", N(1)}}), O({{"a", N(2)}})})},
     ok(A({O({{"a", N(1)}}), O({{"a", N(2)}})}))},
    {"bools and nulls", "unique", {A({B(true), NUL, B(true), B(false), NUL})},
     ok(A({B(true), NUL, B(false)}))},
    {"null and the text null: differ", "unique", {A({NUL, S("null:"), S("")})},
     ok(A({NUL, S("null:"), S("")}))},
    {"text", "unique", {S("x")}, err("unique() requires a array argument, got string")},
    {"object sorted", "string", {O({{"b", N(1)}, {"a", N(2)}})}, ok(S("a: 2, b: 1"))},
    {"null", "string", {NUL}, ok(S(""))},
    {"fraction", "string", {N(2.5)}, ok(S("2.5"))},
    {"nested array", "string", {A({N(1), A({N(2), B(false)})})}, ok(S("1, 2, false"))},
    {"text", "string", {S("x")}, ok(S("x"))},
    {"spaces around", "number", {S(" 42 ")}, ok(N(42))},
    {"unicode white space around", "number", {S(NBSP "42" IDEO_SPACE)}, ok(N(42))},
    {"exponent", "number", {S("1e3")}, ok(N(1000))},
    {"leading point", "number", {S(".5")}, ok(N(0.5))},
    {"trailing point", "number", {S("5.")}, ok(N(5))},
    {"plus sign", "number", {S("+7")}, ok(N(7))},
    {"negative exponent", "number", {S("-2.5E-1")}, ok(N(-0.25))},
    {"underflow reads as zero", "number", {S("1e-400")}, ok(N(0))},
    {"hexadecimal", "number", {S("0x10")}, err("number() cannot convert string '0x10' to a number")},
    {"lone point", "number", {S(".")}, err("number() cannot convert string '.' to a number")},
    {"empty text", "number", {S("")}, err("number() cannot convert string '' to a number")},
    {"inner space, shown untrimmed", "number", {S(" 1 2 ")},
     err("number() cannot convert string ' 1 2 ' to a number")},
    {"digit separator", "number", {S("1_000")},
     err("number() cannot convert string '1_000' to a number")},
    {"inf word", "number", {S("inf")}, err("number() produced a non-finite value from 'inf'")},
    {"nan word", "number", {S(" NaN")}, err("number() produced a non-finite value from ' NaN'")},
    {"infinity word", "number", {S("-Infinity")},
     err("number() produced a non-finite value from '-Infinity'")},
    {"overflow", "number", {S("1e400")}, err("number() produced a non-finite value from '1e400'")},
    {"true", "number", {B(true)}, ok(N(1))},
    {"false", "number", {B(false)}, ok(N(0))},
    {"null", "number", {NUL}, ok(N(0))},
    {"number unchanged", "number", {N(3.5)}, ok(N(3.5))},
    {"array", "number", {A({N(1)})}, err("number() cannot convert array to a number")},
    {"object", "number", {O({})}, err("number() cannot convert object to a number")},
};

// A second instantiation under its own prefix.
INSTANTIATE_TEST_SUITE_P(Arrays, BuiltinCall, ::testing::ValuesIn(kArrayCases));

// ---- Shared parts -----------------------------------------------------------

using testing::doubling;
using testing::doubling_ending_in;
using testing::repeated;

// Display past the output limit is a ResourceLimit error, unlike the Builtin kind of per-builtin
// size errors such as replace's.
Outcome output_limit() {
    return Outcome{std::nullopt, ErrorKind::ResourceLimit,
                   "resource limit exceeded: output exceeds maximum size of 52428800 bytes"};
}

// `count` distinct arrays around one shared tree, each with its index.
Value wrappers(std::size_t count, const Value& tree) {
    // Each outer element is built separately, so every wrapper is a payload of its own around the
    // same tree: with 1000 wrappers of the 4 MiB small_tree, unique must key 1000 different
    // displays, about 4 GB together, far past the limit.
    ValueArray items;
    for (std::size_t i = 0; i < count; ++i) items.push_back(A({tree, N(static_cast<double>(i))}));
    return A(std::move(items));
}

// `count` places of `first`, then `count` of `second`.
Value two_runs(std::size_t count, const Value& first, const Value& second) {
    // The fill and the insert copy one value into each place; copies share the payload, so the
    // array stays small whatever `count` is.
    ValueArray items(count, first);
    items.insert(items.end(), count, second);
    return A(std::move(items));
}

// `count` places of `first` and `second` in turn.
Value alternating(std::size_t count, const Value& first, const Value& second) {
    // Copies again share the two payloads; the two alternate, so an array of 2 * count places
    // holds only two distinct texts.
    ValueArray items;
    for (std::size_t i = 0; i < count; ++i) {
        items.push_back(first);
        items.push_back(second);
    }
    return A(std::move(items));
}

// A few payloads that stand for a huge value: every builtin that walks them
// ends at once, by the output limit or by meeting each payload once. (Made
// here rather than in a static table, which every test's process would
// build.)
TEST(BuiltinSharedParts, EndAtOnce) {
    // Shared in every place it appears; the labels below count it as 2^40 leaves.
    const Value tree = doubling(40, S("ab"));
    // Leaves of 1024 bytes each make a display of far more than 2^40 bytes, so display has to stop
    // at the limit.
    const Value tree_of_long_leaves = doubling(40, S(std::string(1024, 'x')));
    const Value small_tree = doubling(12, S(std::string(1024, 'x')));  // displays as 4 MiB
    // 2^20 bytes, well above LONG_TEXT_BYTES, so once shared it is known by its payload rather
    // than compared again.
    const Value long_text = S(std::string(1 << 20, 'l'));
    // Built by appending: GCC 12 takes `std::string(n, c) + "m"` for an overrun.
    const Value greater_long_text = S(std::string(1 << 20, 'l').append("m"));
    // The same length as long_text and equal up to the last byte, so each comparison with it scans
    // the full MiB before failing; 100000 places would cost about 100 GB of comparing unless the
    // repeated payload is met only once.
    const Value long_text_too = S(std::string((1 << 20) - 1, 'l').append("m"));  // as long
    // Each row ends at once only if the builtin meets a shared payload once; the sort row expects
    // every long_text first, since it is a prefix of greater_long_text.
    const CallCase cases[] = {
        {"a tree of 2^40 leaves", "string", {tree_of_long_leaves}, output_limit()},
        {"a tree of 2^40 leaves", "unique", {A({tree_of_long_leaves})}, output_limit()},
        {"a tree met in many places", "unique", {repeated(100'000, small_tree)},
         ok(A({small_tree}))},
        {"many arrays around one tree: their keys together", "unique",
         {wrappers(1000, small_tree)}, output_limit()},
        {"a long text met in many places", "unique", {repeated(100'000, long_text)},
         ok(A({long_text}))},
        {"a long text met in many places", "contains",
         {repeated(100'000, long_text), long_text_too}, ok(B(false))},
        {"a tree of 2^40 leaves, in itself", "contains", {A({tree}), tree}, ok(B(true))},
        {"a tree of 2^40 leaves, built apart", "contains", {A({tree}), doubling(40, S("ab"))},
         ok(B(true))},
        {"a tree of 2^40 leaves, differing last", "contains",
         {A({tree}), doubling_ending_in(40, S("ab"), S("ac"))}, ok(B(false))},
        {"two long texts met in many places", "sort",
         {alternating(50'000, greater_long_text, long_text)},
         ok(two_runs(50'000, long_text, greater_long_text))},
    };
    // Plain loop, since these values are built inside the test.
    for (const CallCase& c : cases) {
        expect_outcome(call(c.name, c.args), c.outcome, std::string(c.name) + ": " + c.what);
    }
}

// Pins the table's order, its count of 18 rows and each row's argument bounds.
TEST(BuiltinTable, EighteenRowsInOrderWithBounds) {
    struct Row {
        std::string_view name;
        std::uint64_t min_args;
        std::uint64_t max_args;
    };
    const Row expected[] = {
        {"upper", 1, 1},    {"lower", 1, 1},   {"trim", 1, 1},    {"replace", 3, 3},
        {"split", 2, 2},    {"starts_with", 2, 2}, {"ends_with", 2, 2}, {"slice", 2, 3},
        {"contains", 2, 2}, {"join", 2, 2},    {"length", 1, 1},  {"first", 1, 1},
        {"last", 1, 1},     {"reverse", 1, 1}, {"sort", 1, 1},    {"unique", 1, 1},
        {"string", 1, 1},   {"number", 1, 1},
    };
    // lookup_builtin must return the address of the table row itself, not a copy, as the pointer
    // check below requires.
    const auto table = builtin_table();
    ASSERT_EQ(table.size(), std::size(expected));
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, expected[i].name);
        EXPECT_EQ(table[i].min_args, expected[i].min_args) << expected[i].name;
        EXPECT_EQ(table[i].max_args, expected[i].max_args) << expected[i].name;
        EXPECT_EQ(lookup_builtin(expected[i].name), &table[i]);
    }
}

TEST(BuiltinTable, LookupIsExact) {
    // Case, a trailing space, the empty name and near names all miss: the lookup matches whole
    // names only.
    for (const char* name : {"Upper", "UPPER", "upper ", "", "startswith", "len"}) {
        EXPECT_EQ(lookup_builtin(name), nullptr) << name;
    }
}

TEST(BuiltinArity, OutsideTheBoundsIsAnArityErrorWithoutHelp) {
    struct Case {
        const char* name;
        std::size_t count;
        std::string message;
    };
    const Case cases[] = {
        {"upper", 0, "arity mismatch for 'upper': expected 1 argument, got 0"},
        {"upper", 2, "arity mismatch for 'upper': expected 1 argument, got 2"},
        {"replace", 2, "arity mismatch for 'replace': expected 3 arguments, got 2"},
        {"replace", 4, "arity mismatch for 'replace': expected 3 arguments, got 4"},
        {"split", 1, "arity mismatch for 'split': expected 2 arguments, got 1"},
        {"slice", 1, "arity mismatch for 'slice': expected 2-3 arguments, got 1"},
        {"slice", 4, "arity mismatch for 'slice': expected 2-3 arguments, got 4"},
        {"number", 0, "arity mismatch for 'number': expected 1 argument, got 0"},
    };
    for (const auto& c : cases) {
        // The arguments are `count` nulls, which would fail any type check, so the arity error
        // shows the count is checked first.
        const auto got = call(c.name, std::vector<Value>(c.count));
        ASSERT_FALSE(got.has_value()) << c.message;
        EXPECT_EQ(got.error().kind, ErrorKind::Arity);
        EXPECT_EQ(error_message(got.error()), c.message);
        // No signature help on arity errors from a direct call.
        EXPECT_EQ(got.error().signature_help, "");
        EXPECT_FALSE(got.error().span.has_value());
    }
    // Every count just outside every row's bounds is refused before the
    // builtin runs (a builtin never sees a count outside its range).
    for (const BuiltinEntry& entry : builtin_table()) {
        // One past every row's maximum; got_args records the count passed.
        const auto over = call_builtin(entry, std::vector<Value>(entry.max_args + 1));
        ASSERT_FALSE(over.has_value()) << entry.name;
        EXPECT_EQ(over.error().kind, ErrorKind::Arity) << entry.name;
        EXPECT_EQ(over.error().got_args, entry.max_args + 1);
        // Every row's min_args is at least 1 per the table test above, so min_args - 1 never wraps
        // around to a huge count.
        const auto under = call_builtin(entry, std::vector<Value>(entry.min_args - 1));
        ASSERT_FALSE(under.has_value()) << entry.name;
        EXPECT_EQ(under.error().min_args, entry.min_args);
        EXPECT_EQ(under.error().max_args, entry.max_args);
    }
}

TEST(BuiltinTypeError, LabelAndArticle) {
    // Without an argument label the message leaves out the "for ..." part; the found type comes
    // from the value's type name.
    EXPECT_EQ(builtin_type_error("first", "array", std::nullopt, S("x")).detail,
              "first() requires a array argument, got string");
    EXPECT_EQ(builtin_type_error("replace", "string", "third", A({})).detail,
              "replace() requires a string argument for third, got array");
    // A type error is a Builtin error with no span.
    const CompileError e = builtin_type_error("f", "number", std::nullopt, NUL);
    EXPECT_EQ(e.kind, ErrorKind::Builtin);
    EXPECT_FALSE(e.span.has_value());
}

TEST(SliceIndexArg, Conversion) {
    struct Case {
        const char* what;
        double x;
        std::optional<std::uint64_t> position;
        std::string message;
    };
    // 2^64, which a double holds exactly.
    const double two64 = 18446744073709551616.0;
    // The double nearest 9007199254740993 is 2^53, so that row converts 9007199254740992. Doubles
    // just below 2^64 are spaced 2048 apart, giving 18446744073709549568. 2^64 itself saturates to
    // the largest uint64. The next double up, 2^64 + 4096, is refused, its message showing a
    // rounded decimal rather than 18446744073709555712.
    const Case cases[] = {
        {"zero", 0, 0, ""},
        {"negative zero", -0.0, 0, ""},
        {"negative", -5, 0, ""},
        {"fraction", 1.9, 1, ""},
        {"large exact", 9007199254740993.0, 9007199254740992ULL, ""},
        {"just below 2^64", std::nextafter(two64, 0.0), 18446744073709549568ULL, ""},
        {"2^64 saturates", two64, std::numeric_limits<std::uint64_t>::max(), ""},
        {"above 2^64", std::nextafter(two64, INF), std::nullopt,
         "slice() second argument is too large: 18446744073709556000"},
        {"NaN", NAN_VALUE, std::nullopt, "slice() second argument must be a finite number, got NaN"},
        {"infinity", INF, std::nullopt, "slice() second argument must be a finite number, got inf"},
    };
    for (const auto& c : cases) {
        // The label given here is what appears in the error messages.
        const auto got = slice_index_arg(N(c.x), "second");
        if (c.position) {
            ASSERT_TRUE(got.has_value()) << c.what;
            EXPECT_EQ(*got, *c.position) << c.what;
        } else {
            ASSERT_FALSE(got.has_value()) << c.what;
            EXPECT_EQ(got.error().kind, ErrorKind::Builtin) << c.what;
            EXPECT_EQ(got.error().detail, c.message) << c.what;
        }
    }
}

// The input has 0 before -0, which compare equal, so keeping their input order would put 0 first:
// -1, -0, 0, 1 shows the sign decides.
TEST(BuiltinSort, NegativeZeroSortsBeforeZero) {
    const auto got = call("sort", {A({N(0.0), N(1), N(-0.0), N(-1)})});
    ASSERT_TRUE(got.has_value());
    const ValueArray& items = got->as_array();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].as_number(), -1);
    EXPECT_TRUE(std::signbit(items[1].as_number()));
    EXPECT_FALSE(std::signbit(items[2].as_number()));
    EXPECT_EQ(items[3].as_number(), 1);
}

TEST(BuiltinArguments, AreLeftUnchanged) {
    // Compared afterwards with a freshly built 3, 1, 2, so each builtin must return its result as
    // a new array and leave the argument's order as it was.
    const Value items = A({N(3), N(1), N(2)});
    for (const char* name : {"reverse", "sort", "unique"}) {
        ASSERT_TRUE(call(name, {items}).has_value());
        EXPECT_TRUE(value_equal(items, A({N(3), N(1), N(2)}))) << name;
    }
}

TEST(BuiltinNumber, SignOfUnderflowIsKept) {
    // -1e-400 underflows to zero; since 0.0 == -0.0, the equality check passes for either zero and
    // only signbit checks that the sign was kept.
    const auto got = call("number", {S("-1e-400")});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->as_number(), 0.0);
    EXPECT_TRUE(std::signbit(got->as_number()));
}

// ---- Limits ---------------------------------------------------------------

constexpr std::size_t LIMIT = MAX_OUTPUT_BYTES;

// Reserved once, so building a text of the limit's size does not reallocate as it grows.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Worked sizes: LIMIT/2 "x" each turned into "yy" give exactly LIMIT, one more gives LIMIT + 2.
// LIMIT/4 "ab" pairs are LIMIT/2 bytes, doubled to LIMIT. LIMIT + 2 "a" with "aa" into "a" give
// LIMIT/2 + 1, so an input above the limit is accepted when the result fits. The huge growth is
// 2^20 times 5000 bytes, 100 times the limit.
TEST(BuiltinLimits, ReplaceResultSize) {
    // The message spells out MAX_OUTPUT_BYTES as a number, so these texts change with it.
    const std::string replace_limit = "replace() output exceeds maximum size of 52428800 bytes";
    struct Case {
        const char* what;
        std::string text;
        std::string search;
        std::string replacement;
        std::optional<std::size_t> result_size;
    };
    const Case cases[] = {
        {"one byte for one byte at the limit", std::string(LIMIT, 'a'), "a", "b", LIMIT},
        {"one byte for one byte over the limit", std::string(LIMIT + 1, 'a'), "a", "b", {}},
        {"growing to the limit", std::string(LIMIT / 2, 'x'), "x", "yy", LIMIT},
        {"growing past the limit", std::string(LIMIT / 2 + 1, 'x'), "x", "yy", {}},
        {"multi-byte search growing to the limit", repeat("ab", LIMIT / 4), "ab", "abcd", LIMIT},
        {"multi-byte search growing past the limit", repeat("ab", LIMIT / 4) + "ab", "ab", "abcd",
         {}},
        {"shrinking from above the limit", std::string(LIMIT + 2, 'a'), "aa", "a", LIMIT / 2 + 1},
        {"no match above the limit", std::string(LIMIT + 1, 'a'), "b", "cc", {}},
        // Would be 100 times the limit: refused while counting, never built.
        {"huge growth", std::string(1 << 20, 'a'), "a", std::string(5000, 'z'), {}},
    };
    for (const auto& c : cases) {
        const auto got = call("replace", {S(c.text), S(c.search), S(c.replacement)});
        if (c.result_size) {
            ASSERT_TRUE(got.has_value()) << c.what;
            EXPECT_EQ(got->as_string().size(), *c.result_size) << c.what;
        } else {
            ASSERT_FALSE(got.has_value()) << c.what;
            EXPECT_EQ(got.error().kind, ErrorKind::Builtin) << c.what;
            // Builtin kind with a replace() message, not the ResourceLimit of display.
            EXPECT_EQ(error_message(got.error()), replace_limit) << c.what;
        }
    }
}

TEST(BuiltinLimits, JoinResultSize) {
    const std::string join_limit = "join() output exceeds maximum size of 52428800 bytes";
    // half, "-" and half_less_one join to LIMIT/2 + 1 + LIMIT/2 - 1, exactly LIMIT; two halves
    // make LIMIT + 1.
    const Value half = S(std::string(LIMIT / 2, 'a'));
    const Value half_less_one = S(std::string(LIMIT / 2 - 1, 'a'));

    const auto at_limit = call("join", {A({half, half_less_one}), S("-")});
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(at_limit->as_string().size(), LIMIT);

    const auto over = call("join", {A({half, half}), S("-")});
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(error_message(over.error()), join_limit);

    // The size is tested after each element: an oversized prefix is reported
    // before a later non-string, a non-string before a later oversize.
    const auto size_first = call("join", {A({half, half, N(1)}), S("-")});
    ASSERT_FALSE(size_first.has_value());
    EXPECT_EQ(error_message(size_first.error()), join_limit);
    // N(1) is the second element, met before the size could pass the limit.
    const auto type_first = call("join", {A({half, N(1), half}), S("-")});
    ASSERT_FALSE(type_first.has_value());
    EXPECT_EQ(error_message(type_first.error()),
              "join() requires an array of strings, but found number in array");
}

// `string` makes the display text that interpolation would: one past the
// output limit could never be output.
TEST(BuiltinLimits, StringResultSize) {
    // LIMIT - 3 bytes, the two of ", " and one of "b" make LIMIT; "bc" instead makes LIMIT + 1.
    const Value at_limit = A({S(std::string(LIMIT - 3, 'a')), S("b")});  // "aa…a, b"
    const auto passes = call("string", {at_limit});
    ASSERT_TRUE(passes.has_value());
    EXPECT_EQ(passes->as_string().size(), LIMIT);

    const auto over = call("string", {A({S(std::string(LIMIT - 3, 'a')), S("bc")})});
    ASSERT_FALSE(over.has_value());
    // Here past the limit is ResourceLimit, as in display, not Builtin as for replace and join.
    EXPECT_EQ(over.error().kind, ErrorKind::ResourceLimit);
    EXPECT_EQ(error_message(over.error()),
              "resource limit exceeded: output exceeds maximum size of 52428800 bytes");
}

// The display keys of one call's arrays and objects are the argument's own
// display, element by element: together they may not pass the output limit.
// A text's key is the text itself and costs nothing.
TEST(BuiltinLimits, UniqueKeysTogether) {
    // [half, 1] displays as half plus ", 1", LIMIT/2 bytes, so two such keys together are exactly
    // LIMIT; the two plain texts add nothing and are equal, leaving 3 items.
    const Value half = S(std::string(LIMIT / 2 - 3, 'a'));
    const auto passes = call("unique", {A({A({half, N(1)}), A({half, N(2)}), half, half})});
    ASSERT_TRUE(passes.has_value());
    EXPECT_EQ(passes->as_array().size(), 3u);

    // ", 10" makes the second key one byte longer, LIMIT + 1 together.
    const auto over = call("unique", {A({A({half, N(1)}), A({half, N(10)})})});
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, ErrorKind::ResourceLimit);
    EXPECT_EQ(error_message(over.error()),
              "resource limit exceeded: output exceeds maximum size of 52428800 bytes");
}

TEST(BuiltinLimits, SplitPieces) {
    // n separators split a text into n + 1 pieces, so MAX_LOOP_ITEMS - 1 commas give exactly
    // MAX_LOOP_ITEMS pieces and one more comma passes it.
    const auto at_limit = call("split", {S(std::string(MAX_LOOP_ITEMS - 1, ',')), S(",")});
    ASSERT_TRUE(at_limit.has_value());
    EXPECT_EQ(at_limit->as_array().size(), MAX_LOOP_ITEMS);

    const auto over = call("split", {S(std::string(MAX_LOOP_ITEMS, ',')), S(",")});
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, ErrorKind::ResourceLimit);
    // The count in the message is MAX_LOOP_ITEMS spelled out.
    EXPECT_EQ(error_message(over.error()),
              "resource limit exceeded: split() result exceeds maximum of 100000 elements");
}

// ---- Substring search -----------------------------------------------------

// Reference results by the plain library search, for needles on both sides
// of the short/long boundary and texts over a small alphabet (many partial
// matches, the hard case for a linear search).
TEST(BuiltinSearch, AgreesWithThePlainSearch) {
    // A fixed seed makes every failure repeat.
    std::mt19937 rng(12345);
    auto random_text = [&](std::size_t n) {
        std::string s(n, 'a');
        for (char& ch : s) ch = static_cast<char>('a' + rng() % 2);
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        // Needle sizes run from 2 to 61.
        const std::size_t needle_size = 2 + static_cast<std::size_t>(round % 60);
        const std::string needle = random_text(needle_size);
        // The needle is placed at 200, so there is always at least one match besides any random
        // ones.
        const std::string text = random_text(200) + needle + random_text(300);

        std::vector<std::string> pieces;
        std::string replaced;
        std::size_t start = 0;
        // The reference resumes after each hit without overlap, the rule replace and split follow.
        for (std::size_t hit = text.find(needle); hit != std::string::npos;
             hit = text.find(needle, start)) {
            pieces.push_back(text.substr(start, hit - start));
            replaced += text.substr(start, hit - start) + "<>";
            start = hit + needle.size();
        }
        pieces.push_back(text.substr(start));
        replaced += text.substr(start);

        const auto split = call("split", {S(text), S(needle)});
        ASSERT_TRUE(split.has_value());
        ValueArray expected;
        for (const auto& p : pieces) expected.push_back(S(p));
        EXPECT_TRUE(value_equal(*split, A(expected))) << "needle " << needle;

        const auto repl = call("replace", {S(text), S(needle), S("<>")});
        ASSERT_TRUE(repl.has_value());
        EXPECT_EQ(repl->as_string(), replaced) << "needle " << needle;

        // 'c' never occurs in the two-letter texts, so this needle can never be found.
        const std::string absent = needle + "c";
        const auto found = call("contains", {S(text), S(absent)});
        ASSERT_TRUE(found.has_value());
        EXPECT_FALSE(found->as_bool());
    }
}

TEST(BuiltinSearch, LongPeriodicNeedleStaysLinear) {
    // A quadratic search would compare about 10^9 bytes here.
    const Value text = S(std::string(1'000'000, 'a'));
    std::string periodic(1000, 'a');
    periodic += 'b';
    const Value needle = S(periodic);
    const auto found = call("contains", {text, needle});
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(found->as_bool());
    const auto pieces = call("split", {text, needle});
    ASSERT_TRUE(pieces.has_value());
    EXPECT_EQ(pieces->as_array().size(), 1u);
}

}  // namespace
}  // namespace zuv
