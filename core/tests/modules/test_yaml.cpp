// The YAML value layer: scalar resolution, tags, duplicate keys, aliases and
// the reader's limits, mapping lookup, and writing values back.
#include "platform/yaml.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zuv {
namespace {

// Gate that admits every node and every scalar, counting only nodes, so tests can check how many
// nodes the reader asked about. An empty document costs one node, and an alias costs its nodes
// again on each expansion.
struct AdmitAll final : YamlBuildGate {
    std::size_t nodes = 0;
    bool admit_node() override {
        ++nodes;
        return true;
    }
    // The byte count is ignored: these tests never limit scalar size.
    bool admit_scalar_bytes(std::size_t) override { return true; }
};

// A fresh AdmitAll for each call means only the reader's own limits, nesting and repetition, can
// fail a text here.
std::expected<YamlValue, YamlError> read(std::string_view text) {
    AdmitAll gate;
    return parse_yaml(text, gate);
}

// Turning success into the "<no error>" text lets EXPECT_EQ compare an expected message even when
// the read unexpectedly succeeds, instead of touching error() on a value.
std::string read_error(std::string_view text) {
    auto value = read(text);
    return value ? std::string("<no error>") : value.error().message;
}

YamlValue str(const char* text) { return YamlValue(text); }
YamlValue u64(std::uint64_t n) { return YamlValue(YamlNumber::from_unsigned(n)); }
YamlValue i64(std::int64_t n) { return YamlValue(YamlNumber::from_signed(n)); }
YamlValue f64(double x) { return YamlValue(YamlNumber::from_float(x)); }
// The tag text is passed as written; the writing tests show "env" and "!env" both come out as
// "!env".
YamlValue tagged(const char* tag, YamlValue value) { return YamlValue(std::string(tag), std::move(value)); }
YamlValue seq(std::initializer_list<YamlValue> items) { return YamlValue(YamlSequence(items)); }
// Entries go through insert, which returns false for a key equal to one already present; the
// result is ignored, so a repeated key keeps only its first entry.
YamlValue map(std::initializer_list<std::pair<YamlValue, YamlValue>> entries) {
    YamlMapping mapping;
    for (const auto& [key, value] : entries) mapping.insert(key, value);
    return YamlValue(std::move(mapping));
}

// ---- Scalar resolution ------------------------------------------------------

struct ScalarCase {
    const char* what;
    const char* text;  // the value of the key `v`
    YamlValue expected;
};

// Gives gtest the label to print for a failing parameter instead of the raw bytes of its fields.
void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.what; }

class ScalarResolution : public ::testing::TestWithParam<ScalarCase> {};

// Each text is read after "v: ", so it resolves as a mapping value; the kind is compared first so
// a mismatch such as integer against float shows as a kind difference before the equality check.
TEST_P(ScalarResolution, ReadsAsTheCoreSchemaSays) {
    const auto& c = GetParam();
    auto value = read(std::string("v: ") + c.text);
    ASSERT_TRUE(value) << value.error().message;
    // find takes the plain text key "v"; a number key would not match it.
    const YamlValue* got = value->as_mapping().find("v");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->kind(), c.expected.kind());
    EXPECT_TRUE(*got == c.expected);
}

// Only the core schema words resolve, and only in three casings: "null", "Null" and "NULL" are
// null, but "nULL" is a string. "-0" is the unsigned zero. Leading zeros make an integer text a
// string ("007"), but not a float ("00.5"). "1e-400" underflows to zero, while "1e400" overflows
// and stays a string. Core tags force resolution of the text, other core and global tags give a
// plain string, and a local tag wraps the value read as if untagged.
INSTANTIATE_TEST_SUITE_P(
    Table, ScalarResolution,
    ::testing::Values(
        ScalarCase{"empty is null", "", YamlValue()},
        ScalarCase{"tilde is null", "~", YamlValue()},
        ScalarCase{"null word", "null", YamlValue()},
        ScalarCase{"Null word", "Null", YamlValue()},
        ScalarCase{"NULL word", "NULL", YamlValue()},
        ScalarCase{"nULL is a string", "nULL", str("nULL")},
        ScalarCase{"true", "true", YamlValue(true)},
        ScalarCase{"True", "True", YamlValue(true)},
        ScalarCase{"TRUE", "TRUE", YamlValue(true)},
        ScalarCase{"false", "false", YamlValue(false)},
        ScalarCase{"FALSE", "FALSE", YamlValue(false)},
        ScalarCase{"yes stays a string", "yes", str("yes")},
        ScalarCase{"on stays a string", "on", str("on")},
        ScalarCase{"decimal", "42", u64(42)},
        ScalarCase{"plus sign", "+42", u64(42)},
        ScalarCase{"zero", "0", u64(0)},
        ScalarCase{"negative zero is zero", "-0", u64(0)},
        ScalarCase{"negative", "-17", i64(-17)},
        ScalarCase{"u64 max", "18446744073709551615", u64(UINT64_MAX)},
        ScalarCase{"i64 min", "-9223372036854775808", i64(INT64_MIN)},
        ScalarCase{"hex", "0x1F", u64(31)},
        ScalarCase{"hex upper digits", "0xFF", u64(255)},
        ScalarCase{"negative hex", "-0x10", i64(-16)},
        ScalarCase{"plus hex", "+0x10", u64(16)},
        ScalarCase{"octal", "0o17", u64(15)},
        ScalarCase{"binary", "0b101", u64(5)},
        ScalarCase{"hex without digits", "0x", str("0x")},
        ScalarCase{"bad hex digit", "0x1G", str("0x1G")},
        ScalarCase{"two signs", "+-1", str("+-1")},
        ScalarCase{"underscores stay a string", "1_000", str("1_000")},
        ScalarCase{"leading zero", "007", str("007")},
        ScalarCase{"0123", "0123", str("0123")},
        ScalarCase{"negative leading zero", "-012", str("-012")},
        ScalarCase{"double zero", "00", str("00")},
        ScalarCase{"float", "2.5", f64(2.5)},
        ScalarCase{"leading zero float", "00.5", f64(0.5)},
        ScalarCase{"point first", ".5", f64(0.5)},
        ScalarCase{"point last", "5.", f64(5.0)},
        ScalarCase{"exponent", "1e5", f64(1e5)},
        ScalarCase{"integral float", "1.0", f64(1.0)},
        ScalarCase{"underflow reads as zero", "1e-400", f64(0.0)},
        ScalarCase{"overflow stays a string", "1e400", str("1e400")},
        ScalarCase{"word inf is a string", "inf", str("inf")},
        ScalarCase{"word nan is a string", "nan", str("nan")},
        ScalarCase{".inf", ".inf", f64(INFINITY)},
        ScalarCase{"+.Inf", "+.Inf", f64(INFINITY)},
        ScalarCase{"-.INF", "-.INF", f64(-INFINITY)},
        ScalarCase{".nan", ".nan", f64(NAN)},
        ScalarCase{".NaN", ".NaN", f64(NAN)},
        ScalarCase{".NAN", ".NAN", f64(NAN)},
        ScalarCase{"signed nan is a string", "+.nan", str("+.nan")},
        ScalarCase{"40 digits read as a float", "1234567890123456789012345678901234567890",
                   f64(1234567890123456789012345678901234567890.0)},
        ScalarCase{"quoted digits", "\"1\"", str("1")},
        ScalarCase{"quoted true", "'true'", str("true")},
        ScalarCase{"quoted empty", "''", str("")},
        ScalarCase{"literal block", "|\n  5", str("5")},
        ScalarCase{"!!int on a quoted text", "!!int \"7\"", u64(7)},
        ScalarCase{"!!float on an integer", "!!float 1", f64(1.0)},
        ScalarCase{"!!bool", "!!bool False", YamlValue(false)},
        ScalarCase{"!!null on empty", "!!null", YamlValue()},
        ScalarCase{"!!str", "!!str 5", str("5")},
        ScalarCase{"other core tag gives a string", "!!binary abc", str("abc")},
        ScalarCase{"global tag gives a string", "!<tag:example.com,2000:x> 5", str("5")},
        ScalarCase{"local tag", "!env x", tagged("env", str("x"))},
        ScalarCase{"local tag over a number", "!n 5", tagged("n", u64(5))},
        ScalarCase{"local tag, inner read as untagged", "!n \"5\"", tagged("n", str("5"))},
        ScalarCase{"bare tag stays !", "! 5", tagged("!", u64(5))},
        ScalarCase{"escaped tag text", "!e%21x 1", tagged("e!x", u64(1))},
        ScalarCase{"local tag on a sequence", "!list [1]", tagged("list", seq({u64(1)}))},
        ScalarCase{"local tag on a mapping", "!m {a: 1}", tagged("m", map({{str("a"), u64(1)}}))}));

// A negated NaN carrying a payload and the text ".nan" both give one fixed bit pattern, so NaNs
// compare as one value; the duplicate ".nan"/".NaN" key case relies on this.
TEST(ScalarResolution, EveryNanIsTheCanonicalOne) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(YamlNumber::from_float(-std::nan("7")).as_float()),
              0x7FF8000000000000ULL);
    auto value = read(".nan");
    ASSERT_TRUE(value);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(value->as_number().as_float()), 0x7FF8000000000000ULL);
}

// from_signed stores a non-negative value as Unsigned, so 5 has one form whichever constructor
// made it. Integer 1 and float 1.0 stay unequal, while the two float zeros are equal.
TEST(ScalarResolution, NonNegativeIntegersHaveOneForm) {
    EXPECT_EQ(YamlNumber::from_signed(5).kind(), YamlNumber::Kind::Unsigned);
    EXPECT_EQ(YamlNumber::from_signed(-5).kind(), YamlNumber::Kind::Negative);
    EXPECT_FALSE(YamlNumber::from_unsigned(1) == YamlNumber::from_float(1.0));
    EXPECT_TRUE(YamlNumber::from_float(0.0) == YamlNumber::from_float(-0.0));
}

struct ErrorCase {
    const char* what;
    const char* text;
    const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

class ReadErrors : public ::testing::TestWithParam<ErrorCase> {};

// Messages are compared whole, with the place as 1-based "line L column C", or as "position P" for
// reader errors.
TEST_P(ReadErrors, GiveTheLayerText) {
    EXPECT_EQ(read_error(GetParam().text), GetParam().message);
}

// Worked place: "v: " takes three bytes, so each value starts at column 4. Integers past the
// 64-bit forms are errors naming u128 or i128, not floats. The hex row reports its value in
// decimal: 0x10000000000000000 is 2^64, 18446744073709551616. The 39-digit u128 maximum is an
// error here, while the 40-digit scalar row reads as a float.
INSTANTIATE_TEST_SUITE_P(
    Scalars, ReadErrors,
    ::testing::Values(
        ErrorCase{"u64 max plus one", "v: 18446744073709551616",
                  "invalid type: integer `18446744073709551616` as u128, expected any YAML value at line 1 column 4"},
        ErrorCase{"twenty nines", "v: 99999999999999999999",
                  "invalid type: integer `99999999999999999999` as u128, expected any YAML value at line 1 column 4"},
        ErrorCase{"hex shown in decimal", "v: 0x10000000000000000",
                  "invalid type: integer `18446744073709551616` as u128, expected any YAML value at line 1 column 4"},
        ErrorCase{"i64 min minus one", "v: -9223372036854775809",
                  "invalid type: integer `-9223372036854775809` as i128, expected any YAML value at line 1 column 4"},
        ErrorCase{"i128 min", "v: -170141183460469231731687303715884105728",
                  "invalid type: integer `-170141183460469231731687303715884105728` as i128, expected any YAML value at line 1 column 4"},
        ErrorCase{"u128 max", "v: 340282366920938463463374607431768211455",
                  "invalid type: integer `340282366920938463463374607431768211455` as u128, expected any YAML value at line 1 column 4"},
        ErrorCase{"!!bool yes", "v: !!bool yes",
                  "invalid value: string \"yes\", expected a boolean at line 1 column 4"},
        ErrorCase{"!!int leading zero", "v: !!int 007",
                  "invalid value: string \"007\", expected an integer at line 1 column 4"},
        ErrorCase{"!!int too big", "v: !!int 99999999999999999999",
                  "invalid type: integer `99999999999999999999` as u128, expected any YAML value at line 1 column 4"},
        ErrorCase{"!!float word", "v: !!float abc",
                  "invalid value: string \"abc\", expected a float at line 1 column 4"},
        ErrorCase{"!!null text", "v: !!null x", "invalid value: string \"x\", expected null at line 1 column 4"},
        ErrorCase{"quote in the shown text", "v: !!bool 'a\"b'",
                  "invalid value: string \"a\\\"b\", expected a boolean at line 1 column 4"}));

// A second document is reported even when it would not parse, and "[a] ]" counts as a second
// document. Reader errors use a 0-based byte offset: in "a: b\x01" the control byte is at index 4.
// A duplicate key found before a later syntax error is the error reported.
INSTANTIATE_TEST_SUITE_P(
    Documents, ReadErrors,
    ::testing::Values(
        ErrorCase{"second document", "a: 1\n...\nb: 2",
                  "deserializing from YAML containing more than one document is not supported"},
        ErrorCase{"second document that fails to parse", "a: 1\n---\n]",
                  "deserializing from YAML containing more than one document is not supported"},
        ErrorCase{"syntax error with place and context", "[a",
                  "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column 1"},
        ErrorCase{"stray text after the value starts a second document", "[a] ]",
                  "deserializing from YAML containing more than one document is not supported"},
        ErrorCase{"unknown anchor", "a: &x 1\nb: *y", "unknown anchor at line 2 column 4"},
        ErrorCase{"a reader error has a byte position", "a: b\x01",
                  "control characters are not allowed at position 4"},
        ErrorCase{"invalid UTF-8", "a: \xff", "invalid leading UTF-8 octet at position 3"},
        ErrorCase{"a build error before a syntax error wins", "a: 1\na: 2\nb: [",
                  "duplicate entry with key \"a\" at line 2 column 1"}));

// Keys compare by resolved value and kind, so "1" and "0x1" collide, as do "1.5" and "1.50", or a
// plain key and its quoted form. The error points at the second entry and shows that key: the
// "-0.0" row names the later key. Null, boolean, number and string keys are shown in their own
// forms; sequence, mapping and tagged keys give only the generic text.
INSTANTIATE_TEST_SUITE_P(
    DuplicateKeys, ReadErrors,
    ::testing::Values(
        ErrorCase{"null key", "~: 1\nnull: 2", "duplicate entry with null key at line 2 column 1"},
        ErrorCase{"boolean key", "true: 1\nTrue: 2", "duplicate entry with key `true` at line 2 column 1"},
        ErrorCase{"integer key in two forms", "1: a\n0x1: b", "duplicate entry with key 1 at line 2 column 1"},
        ErrorCase{"negative key", "-3: a\n-3: b", "duplicate entry with key -3 at line 2 column 1"},
        ErrorCase{"float key", "1.5: a\n1.50: b", "duplicate entry with key 1.5 at line 2 column 1"},
        ErrorCase{"zero and negative zero", "0.0: a\n-0.0: b", "duplicate entry with key -0.0 at line 2 column 1"},
        ErrorCase{"nan keys are equal", ".nan: a\n.NaN: b", "duplicate entry with key .nan at line 2 column 1"},
        ErrorCase{"string key, quoted once", "a: 1\n'a': 2", "duplicate entry with key \"a\" at line 2 column 1"},
        ErrorCase{"in a nested mapping", "m:\n  k: 1\n  k: 2", "duplicate entry with key \"k\" at line 3 column 3"},
        ErrorCase{"sequence key", "? [1]\n: a\n? [1]\n: b", "duplicate entry in YAML map at line 3 column 3"},
        ErrorCase{"mapping keys in another order", "? {a: 1, b: 2}\n: x\n? {b: 2, a: 1}\n: y",
                  "duplicate entry in YAML map at line 3 column 3"},
        ErrorCase{"tagged key", "!t a: 1\n!t a: 2", "duplicate entry in YAML map at line 2 column 1"},
        ErrorCase{"key through an alias", "&k a: x\n*k : 2", "duplicate entry with key \"a\" at line 2 column 1"}));

// Equal keys in different mappings are allowed, and 1, '1' and 1.0 differ in kind, so five entries
// are kept.
TEST(DuplicateKeys, EqualOnlyWithinOneMappingAndOneKind) {
    auto value = read("a: {k: 1}\nb: {k: 2}\n1: int\n'1': text\n1.0: float\n");
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(value->as_mapping().size(), 5u);
}

// 150000 keys, each line at most 11 bytes ("k149999: 1\n"), so reserving 12 per line avoids
// regrowth. The 20-second bound is loose; it catches duplicate checks that compare every pair, not
// small slowdowns.
TEST(DuplicateKeys, AHugeMappingBuildsInLinearTime) {
    std::string text;
    constexpr int count = 150'000;
    text.reserve(count * 12);
    for (int i = 0; i < count; ++i) text += "k" + std::to_string(i) + ": 1\n";
    const auto start = std::chrono::steady_clock::now();
    auto value = read(text);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(value->as_mapping().size(), static_cast<std::size_t>(count));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    text += "k77: 2\n";
    EXPECT_EQ(read_error(text), "duplicate entry with key \"k77\" at line 150001 column 1");
}

// ---- Documents, aliases and the reader's limits ----------------------------

TEST(Documents, NoDocumentReadsAsNullAndCostsOneNode) {
    // Blank, whitespace-only and comment-only texts hold no document; each reads as null, and the
    // gate is still asked once.
    for (const char* text : {"", "   \n\n", "# only a comment\n"}) {
        AdmitAll gate;
        auto value = parse_yaml(text, gate);
        ASSERT_TRUE(value) << text;
        EXPECT_TRUE(value->is_null());
        EXPECT_EQ(gate.nodes, 1u);
    }
}

// The top value need not be a mapping: a block sequence and a plain scalar are both accepted.
TEST(Documents, TheTopValueMayBeAnyKind) {
    auto value = read("- a\n- b");
    ASSERT_TRUE(value);
    EXPECT_TRUE(*value == seq({str("a"), str("b")}));
    EXPECT_TRUE(read("plain") && read("plain")->is_string());
}

// Entries keep document order whatever their key kinds. find with the number 5 finds the integer
// key, but the text "5" does not.
TEST(Documents, MappingsKeepDocumentOrderAndAnyKeyKind) {
    auto value = read("z: 1\na: 2\n~: 3\n5: 4\n? [x]\n: 5");
    ASSERT_TRUE(value) << value.error().message;
    const YamlMapping& mapping = value->as_mapping();
    ASSERT_EQ(mapping.size(), 5u);
    EXPECT_TRUE(mapping[0].key == str("z"));
    EXPECT_TRUE(mapping[1].key == str("a"));
    EXPECT_TRUE(mapping[2].key.is_null());
    EXPECT_TRUE(mapping[3].key == u64(5));
    EXPECT_TRUE(mapping[4].key == seq({str("x")}));
    EXPECT_TRUE(*mapping.find(u64(5)) == u64(4));
    EXPECT_EQ(mapping.find("5"), nullptr);
}

// Gate count: one mapping, three keys, and the sequence with its two items (three nodes) built for
// the anchor and again for each of the two aliases, so 1 + 3 + 9 = 13.
TEST(Aliases, EveryExpansionIsBuiltAndCountedAgain) {
    AdmitAll gate;
    auto value = parse_yaml("a: &x [1, 2]\nb: *x\nc: *x", gate);
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_TRUE(*value->as_mapping().find("c") == seq({u64(1), u64(2)}));
    // mapping, three keys, and the sequence of three nodes built three times
    EXPECT_EQ(gate.nodes, 1u + 3u + 3u * 3u);
}

// An anchor name defined again applies only to aliases after it: "b" keeps 1 while "d" gets 2.
TEST(Aliases, ALaterAnchorHidesAnEarlierOne) {
    auto value = read("a: &x 1\nb: *x\nc: &x 2\nd: *x");
    ASSERT_TRUE(value);
    EXPECT_TRUE(*value->as_mapping().find("b") == u64(1));
    EXPECT_TRUE(*value->as_mapping().find("d") == u64(2));
}

// A self-referencing alias keeps expanding until the nesting limit stops it; the error names the
// anchored node's place.
TEST(Aliases, AnAliasInsideItsOwnAnchorStopsAtTheNestingLimit) {
    EXPECT_EQ(read_error("&a [*a]"), "recursion limit exceeded at line 1 column 1");
}

// Example: nested(3) is "[[[]]]", one flow sequence inside another, three deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The error column is the 129th '[', the first one past YAML_MAX_NESTING.
TEST(Limits, NestingOf128PassesAnd129Fails) {
    EXPECT_TRUE(read(nested(YAML_MAX_NESTING)));
    EXPECT_EQ(read_error(nested(YAML_MAX_NESTING + 1)), "recursion limit exceeded at line 1 column 129");
}

TEST(Limits, NestingCountsThroughAliases) {
    // 100 levels anchored, replayed inside 29 more: 129 in all.
    const std::string text = "- &deep " + nested(100) + "\n- " + std::string(28, '[') + "*deep" + std::string(28, ']');
    // Column 108 is the hundredth '[' of the anchored text, after the eight bytes "- &deep "; the
    // error is placed where the anchored node is written, not at the alias.
    EXPECT_EQ(read_error(text), "recursion limit exceeded at line 1 column 108");
}

// A document of events E whose alias expansions X are chosen exactly:
// [&a x, &b [*a x10], &c [*b x10], &d [*c x10], *d xK, *a xT, y xS]
// E = 39 + K + T + S and X = 1230 + 1111 K + T.
std::string repetition_document(int k, int t, int s) {
    // Each alias counts the values it replays: *a 1, *b 11 (a sequence and ten items), *c 111, *d
    // 1111. The three anchored lines give 10 + 110 + 1110 = 1230, which is the constant in X.
    std::string text = "- &a x\n- &b [" ;
    // The separator is added only before the second and later items, so the flow sequence stays
    // well formed.
    for (int i = 0; i < 10; ++i) text += i ? ", *a" : "*a";
    text += "]\n- &c [";
    for (int i = 0; i < 10; ++i) text += i ? ", *b" : "*b";
    text += "]\n- &d [";
    for (int i = 0; i < 10; ++i) text += i ? ", *c" : "*c";
    text += "]\n";
    // K, T and S lines each add one event; the first two also add 1111 or 1 to X.
    for (int i = 0; i < k; ++i) text += "- *d\n";
    for (int i = 0; i < t; ++i) text += "- *a\n";
    for (int i = 0; i < s; ++i) text += "- y\n";
    return text;
}

// With K = 13, T = 27, S = 78: E = 39 + 118 = 157 and X = 1230 + 14443 + 27. The failing case
// trades one "y" line for one "*a" line, so E is unchanged and X rises by exactly one; the message
// carries no place.
TEST(Limits, AliasExpansionsUpTo100PerEventPass) {
    // E = 157, X = 15700 = 100 E.
    EXPECT_TRUE(read(repetition_document(13, 27, 78)));
    // E = 157, X = 15701.
    EXPECT_EQ(read_error(repetition_document(13, 28, 77)), "repetition limit exceeded");
}

// admit_node returns false on its third call; the parse then fails, and no fourth node is asked
// for, so the count stays at 3.
TEST(Limits, AGateRefusalStopsTheBuild) {
    struct RefuseThird final : YamlBuildGate {
        int nodes = 0;
        bool admit_node() override { return ++nodes < 3; }
        bool admit_scalar_bytes(std::size_t) override { return true; }
    } gate;
    EXPECT_FALSE(parse_yaml("[1, 2, 3]", gate));
    EXPECT_EQ(gate.nodes, 3);
}

// ---- The shortcut for flat mappings --------------------------------------------

struct Tally final : YamlBuildGate {
    // Sums both nodes and scalar bytes, so the two readers can be checked to put the same
    // questions to the gate.
    std::size_t nodes = 0;
    std::size_t bytes = 0;
    bool admit_node() override {
        ++nodes;
        return true;
    }
    bool admit_scalar_bytes(std::size_t count) override {
        bytes += count;
        return true;
    }
};

// Equal and in the same order, down to the kind of each number.
bool identical(const YamlValue& a, const YamlValue& b) {
    // Kinds are checked first, so the as_mapping, as_sequence and as_tagged calls on `b` only run
    // when `b` has the same kind as `a`.
    if (a.kind() != b.kind()) return false;
    // Unlike ==, which ignores mapping order, entries are compared position by position.
    if (const YamlMapping* left = a.if_mapping()) {
        const YamlMapping& right = b.as_mapping();
        if (left->size() != right.size()) return false;
        for (std::size_t i = 0; i < left->size(); ++i) {
            if (!identical((*left)[i].key, right[i].key) ||
                !identical((*left)[i].value, right[i].value)) {
                return false;
            }
        }
        return true;
    }
    if (const YamlSequence* left = a.if_sequence()) {
        const YamlSequence& right = b.as_sequence();
        if (left->size() != right.size()) return false;
        for (std::size_t i = 0; i < left->size(); ++i) {
            if (!identical((*left)[i], right[i])) return false;
        }
        return true;
    }
    if (const YamlTagged* left = a.if_tagged()) {
        return left->tag == b.as_tagged().tag && identical(left->value, b.as_tagged().value);
    }
    // Leaves fall back to ==, which already tells number kinds apart (1 and 1.0 are unequal).
    return a == b;
}

// Renders a result for a failure message; a value that emit_yaml refuses gets a fixed note instead
// of text.
std::string shown(const std::expected<YamlValue, YamlError>& result) {
    if (!result) return "error: " + result.error().message;
    auto text = emit_yaml(*result);
    return text ? "value:\n" + *text : "value that does not write";
}

// The shortcut took the text and gives what libyaml gives: the same value or
// error, after the same questions to the gate.
::testing::AssertionResult readers_agree(std::string_view text) {
    // Separate tallies, so each reader's questions are counted on its own.
    Tally flat_gate;
    Tally general_gate;
    // The result is an optional holding an expected: nullopt means the shortcut declined the text,
    // and in that case there is nothing to compare.
    const auto flat = parse_flat_yaml(text, flat_gate);
    if (!flat) return ::testing::AssertionFailure() << "the shortcut did not take the text";
    const auto general = parse_yaml_with_libyaml(text, general_gate);
    // Both must succeed or both fail; successes must be identical, including order and number
    // kinds, and failures must carry the same message.
    const bool same = flat->has_value() == general.has_value() &&
                      (general ? identical(**flat, *general)
                               : flat->error().message == general.error().message);
    if (!same) {
        return ::testing::AssertionFailure()
               << "shortcut " << shown(*flat) << "\nlibyaml " << shown(general);
    }
    // Equal totals mean gate limits would trip alike whichever reader ran.
    if (flat_gate.nodes != general_gate.nodes || flat_gate.bytes != general_gate.bytes) {
        return ::testing::AssertionFailure() << "the gate was asked otherwise";
    }
    return ::testing::AssertionSuccess();
}

struct FlatCase {
    const char* what;
    std::string text;
    // Rows with false must be declined by both parse_flat_yaml and flat_yaml_entries.
    bool taken;  // whether the shortcut reads the text rather than libyaml
};

void PrintTo(const FlatCase& c, std::ostream* os) { *os << c.what; }

class FlatShortcut : public ::testing::TestWithParam<FlatCase> {};

TEST_P(FlatShortcut, TakesOnlyItsSubsetAndAgreesWithLibyaml) {
    const FlatCase& c = GetParam();
    AdmitAll gate;
    // A gate that admits everything, so a declined text can only come from the subset rules.
    const auto flat = parse_flat_yaml(c.text, gate);
    EXPECT_EQ(flat.has_value(), c.taken);
    // Counting the entries takes the same texts, and counts what is built.
    const std::optional<std::size_t> entries = flat_yaml_entries(c.text);
    EXPECT_EQ(entries.has_value(), c.taken);
    if (c.taken) {
        EXPECT_TRUE(readers_agree(c.text));
        // The count is only compared when the shortcut built a value: a duplicate-key error has no
        // mapping, and empty text gives null, which counts 0 entries.
        if (entries && flat && *flat) {
            EXPECT_EQ(*entries, (*flat)->is_null() ? 0 : (*flat)->as_mapping().size());
        }
    }
}

// Each row keeps to single-line "key: value" entries with plain ASCII values. The duplicate-key
// and 128-bit integer rows are taken, so the shortcut must fail with libyaml's exact message. Key
// bytes reach 256, and double-quoted keys without escapes or spaces are accepted.
INSTANTIATE_TEST_SUITE_P(
    Taken, FlatShortcut,
    ::testing::Values(
        FlatCase{"typical frontmatter",
                 "model: gpt-4o-mini\ntemperature: 0.2\npersona: Ada\nproduct: Northwind Store\nversion: 7\n",
                 true},
        FlatCase{"no final line feed", "a: b", true},
        FlatCase{"empty text is no document", "", true},
        FlatCase{"aligned values", "a:     1\nlonger: two words\n", true},
        FlatCase{"key bytes", "_a.b-c9: x\nZ-: y\n", true},
        FlatCase{"punctuation inside values",
                 "url: https://example.com/a?b=c&d=*e\nnote: it's \"fine\", really! 100% | ok > @home `x`\n",
                 true},
        FlatCase{"dash before a non-space", "n: -5\nm: -x\nd: --\ne: -.inf\n", true},
        FlatCase{"resolved scalars", "n: ~\nt: true\nf: 1.5e3\nh: 0x1F\ns: 007\nz: .inf\nq: .NaN\nneg: -0\n",
                 true},
        FlatCase{"keys that resolve to other kinds", "true: a\nnull: b\nFALSE: c\n", true},
        FlatCase{"colon before a non-space", "t: 12:30\nu: a:b:c\n", true},
        FlatCase{"inner runs of spaces", "a: x  y   z\n", true},
        FlatCase{"document markers inside a value", "a: ---\nb: ...\nc: a --- b\n", true},
        FlatCase{"a key of 256 bytes", std::string(256, 'k') + ": v\n", true},
        FlatCase{"duplicate key", "a: 1\nb: 2\na: 3\n", true},
        FlatCase{"double-quoted keys", "\"k_1\": 1\n\"true\": x\n\"null\":   ~\n", true},
        FlatCase{"duplicate of a quoted key", "\"a\": 1\na: 2\n", true},
        FlatCase{"duplicate key by resolution", "true: 1\nTrue: 2\n", true},
        FlatCase{"128-bit integer", "a: 1\nbig: 99999999999999999999\n", true},
        FlatCase{"negative 128-bit integer", "small:   -9223372036854775809", true}));

// One line outside the subset, such as the quoted value in the last row, sends the whole text to
// libyaml. A key of 257 bytes is declined while 256 was taken.
INSTANTIATE_TEST_SUITE_P(
    LeftToLibyaml, FlatShortcut,
    ::testing::Values(
        FlatCase{"blank line", "a: 1\n\nb: 2\n", false},
        FlatCase{"two final line feeds", "a: 1\n\n", false},
        FlatCase{"only a line feed", "\n", false},
        FlatCase{"comment line", "# c\na: 1\n", false},
        FlatCase{"comment after a value", "a: 1 # c\n", false},
        FlatCase{"hash inside a value", "a: b#c\n", false},
        FlatCase{"trailing space", "a: 1 \n", false},
        FlatCase{"tab after the colon", "a:\t1\n", false},
        FlatCase{"tab inside a value", "a: 1\t2\n", false},
        FlatCase{"carriage return", "a: 1\r\n", false},
        FlatCase{"no space after the colon", "a:1\n", false},
        FlatCase{"empty value", "a:\n", false},
        FlatCase{"only spaces after the colon", "a:  \n", false},
        FlatCase{"no colon", "a\n", false},
        FlatCase{"indented line", " a: 1\n", false},
        FlatCase{"nested mapping", "a:\n  b: 1\n", false},
        FlatCase{"continued scalar", "a: b\n  c\n", false},
        FlatCase{"single-quoted value", "a: 'x'\n", false},
        FlatCase{"double-quoted value", "a: \"x\"\n", false},
        FlatCase{"quoted key", "'a': 1\n", false},
        FlatCase{"escape in a double-quoted key", "\"a\\tb\": 1\n", false},
        FlatCase{"space in a double-quoted key", "\"a b\": 1\n", false},
        FlatCase{"unclosed double-quoted key", "\"ab: 1\n", false},
        FlatCase{"space before the colon of a quoted key", "\"a\" : 1\n", false},
        FlatCase{"flow sequence", "a: [1]\n", false},
        FlatCase{"flow mapping", "a: {b: 1}\n", false},
        FlatCase{"closing bracket inside a value", "a: b]\n", false},
        FlatCase{"literal block", "a: |\n  x\n", false},
        FlatCase{"folded block", "a: >\n  x\n", false},
        FlatCase{"anchor", "a: &x 1\n", false},
        FlatCase{"alias", "a: *x\n", false},
        FlatCase{"tag", "a: !t 1\n", false},
        FlatCase{"sequence", "- a\n", false},
        FlatCase{"sequence entry as a value", "a: - b\n", false},
        FlatCase{"dash alone", "a: -\n", false},
        FlatCase{"complex key", "? a\n: b\n", false},
        FlatCase{"directive", "%YAML 1.2\n---\na: 1\n", false},
        FlatCase{"document start", "---\na: 1\n", false},
        FlatCase{"document end", "a: 1\n...\n", false},
        FlatCase{"reserved indicators", "a: @x\n", false},
        FlatCase{"backquote first", "a: `x\n", false},
        FlatCase{"other indicators first", "a: ,x\n", false},
        FlatCase{"question mark first", "a: ?x\n", false},
        FlatCase{"colon first", "a: :x\n", false},
        FlatCase{"percent first", "a: %x\n", false},
        FlatCase{"colon and space inside a value", "a: b: c\n", false},
        FlatCase{"value ending in a colon", "a: b:\n", false},
        FlatCase{"non-ASCII", "a: \xC3\xA9\n", false},
        FlatCase{"byte order mark", "\xEF\xBB\xBF" "a: 1\n", false},
        FlatCase{"control character", "a: b\x01\n", false},
        FlatCase{"DEL", "a: b\x7F\n", false},
        FlatCase{"NUL", std::string("a: b\0c\n", 7), false},
        FlatCase{"key starting with a digit", "1: a\n", false},
        FlatCase{"key with a space", "a b: c\n", false},
        FlatCase{"a key of 257 bytes", std::string(257, 'k') + ": v\n", false},
        FlatCase{"one bad line after good ones", "a: 1\nb: 2\nc: 'x'\n", false}));

// Both readers see only texts the shortcut takes; others are skipped, so the final share check
// keeps the test from passing on texts it never compared.
TEST(FlatShortcut, AgreesWithLibyamlOnGeneratedMappings) {
    // Lines made of pieces mostly inside the subset, now and then one from
    // outside it; small key and value sets make duplicates and resolved
    // scalars common.
    const std::vector<std::string> keys = {"a", "b", "true", "null", "k_1", "x.y", "n-2", "Z"};
    const std::vector<std::string> odd_keys = {"1", "a b", "-", "'q'", "\"q\"", "\"q", "\"a b\""};
    const std::vector<std::string> starts = {"a", "Z", "7", "0", ".", "x1", "~", "true", "-5", "-.inf",
                                             "99999999999999999999", "/", "0x1F", "--", ".5e3"};
    const std::vector<std::string> odd_starts = {"-", "?", ":", ",", "!", "&", "*", "|", ">", "'",
                                                 "\"", "%", "@", "`", "#", "[", "{", " "};
    const std::vector<std::string> pieces = {"a", "7", "0", ".", "-", "e5", "~", " ", "x y", "/",
                                             ",", "'", "\"", "!", "&", "*", "?", "|", ">", "%",
                                             "@", "`", ":"};
    const std::vector<std::string> odd_pieces = {": ", "#", " #", "[", "}", "\t", "\r", "\xC3\xA9",
                                                 "\n", "\n ", "\n\n", "\x7F"};
    // A fixed seed makes each run build the same texts, so a printed failing text can be replayed.
    std::mt19937 random(20240601);
    const auto pick = [&](const std::vector<std::string>& usual, const std::vector<std::string>& odd) {
        // About one pick in twelve comes from the odd pool.
        const auto& from = random() % 12 == 0 ? odd : usual;
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    };
    std::size_t taken = 0;
    constexpr int rounds = 4000;
    for (int round = 0; round < rounds; ++round) {
        std::string text;
        const int lines = std::uniform_int_distribution<int>(1, 6)(random);
        for (int line = 0; line < lines; ++line) {
            text += pick(keys, odd_keys) + ":" +
                    std::string(std::uniform_int_distribution<int>(1, 3)(random), ' ');
            text += pick(starts, odd_starts);
            const int count = std::uniform_int_distribution<int>(0, 3)(random);
            for (int i = 0; i < count; ++i) text += pick(pieces, odd_pieces);
            // The last line ends without a line feed half the time, covering the
            // no-final-line-feed case.
            if (line + 1 < lines || random() % 2 == 0) text += "\n";
        }
        AdmitAll gate;
        if (!parse_flat_yaml(text, gate)) continue;
        ++taken;
        ASSERT_TRUE(readers_agree(text)) << text;
    }
    // The check means little unless the shortcut takes a good share.
    EXPECT_GT(taken, static_cast<std::size_t>(rounds / 5));
}

TEST(FlatShortcut, ALongFlatMappingAgreesWithLibyaml) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "key" + std::to_string(i) + ": value " + std::to_string(i) + "\n";
    EXPECT_TRUE(readers_agree(text));
    EXPECT_TRUE(readers_agree(text + "key17: again\n"));
}

// ---- Mappings -----------------------------------------------------------------

TEST(Mappings, InsertRefusesAnEqualKeyAndKeepsOrder) {
    // insert refuses an equal key and keeps the first value, so "b" still finds 1. The number 1
    // and the string "1" are different keys.
    YamlMapping mapping;
    EXPECT_TRUE(mapping.insert(str("b"), u64(1)));
    EXPECT_TRUE(mapping.insert(str("a"), u64(2)));
    EXPECT_FALSE(mapping.insert(str("b"), u64(3)));
    EXPECT_TRUE(mapping.insert(u64(1), u64(4)));
    ASSERT_EQ(mapping.size(), 3u);
    EXPECT_TRUE(mapping[0].key == str("b"));
    EXPECT_TRUE(*mapping.find("b") == u64(1));
    EXPECT_TRUE(*mapping.find(u64(1)) == u64(4));
    EXPECT_EQ(mapping.find("1"), nullptr);
    EXPECT_EQ(mapping.find("c"), nullptr);
}

TEST(Mappings, ManyKeysStayFindable) {
    YamlMapping mapping;
    // Each insert must succeed, since the texts "0" to "4999" are distinct.
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(mapping.insert(YamlValue(std::to_string(i)), u64(i)));
    for (int i = 0; i < 5000; ++i) {
        const YamlValue* value = mapping.find(std::to_string(i));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->as_number().as_unsigned(), static_cast<std::uint64_t>(i));
    }
}

TEST(Mappings, ScannedAndIndexedSizesFindAlike) {
    // Small mappings are scanned, bigger ones hashed: on both sides of the
    // switch every key is found, by value and by text, and no key twice.
    const auto key_of = [](int i) {
        // Every third key, i % 3 == 2, is a number, so the kinds mix: i = 2 gives the number 2,
        // while i = 0 gives "k0". This is why find("2") and find of the number 0 must both miss.
        return i % 3 == 2 ? u64(static_cast<std::uint64_t>(i)) : YamlValue("k" + std::to_string(i));
    };
    for (const int size : {1, 7, 8, 9, 10, 17, 64}) {
        YamlMapping mapping;
        for (int i = 0; i < size; ++i) ASSERT_TRUE(mapping.insert(key_of(i), u64(i))) << size;
        // Both the first and the last key are checked for refusal.
        EXPECT_FALSE(mapping.insert(key_of(0), u64(99))) << size;
        EXPECT_FALSE(mapping.insert(key_of(size - 1), u64(99))) << size;
        ASSERT_EQ(mapping.size(), static_cast<std::size_t>(size));
        for (int i = 0; i < size; ++i) {
            const YamlValue key = key_of(i);
            const YamlValue* value = mapping.find(key);
            ASSERT_NE(value, nullptr) << size << " " << i;
            EXPECT_TRUE(*value == u64(i));
            EXPECT_TRUE(mapping[static_cast<std::size_t>(i)].key == key);
            EXPECT_EQ(mapping.find("k" + std::to_string(i)) != nullptr, i % 3 != 2);
        }
        EXPECT_EQ(mapping.find(u64(0)), nullptr) << size;
        EXPECT_EQ(mapping.find("2"), nullptr) << size;
        EXPECT_EQ(mapping.find(str("absent")), nullptr) << size;
        // Equality and hashing do not depend on how a mapping finds its keys.
        YamlMapping reversed;
        // Rebuilds the mapping in reverse insertion order, so the two differ only in entry order.
        for (int i = size - 1; i >= 0; --i) reversed.insert(mapping[static_cast<std::size_t>(i)].key,
                                                            mapping[static_cast<std::size_t>(i)].value);
        EXPECT_TRUE(YamlValue(mapping) == YamlValue(reversed)) << size;
        // Hashes are taken with the same argument 3 on both sides; equal mappings must hash alike.
        EXPECT_EQ(YamlValue(mapping).hash(3), YamlValue(reversed).hash(3)) << size;
    }
}

TEST(Mappings, EqualityIgnoresEntryOrderAndHashesAlike) {
    // Mapping equality ignores entry order, and its hash agrees, while sequence order and tag text
    // both count.
    const YamlValue ab = map({{str("a"), u64(1)}, {str("b"), u64(2)}});
    const YamlValue ba = map({{str("b"), u64(2)}, {str("a"), u64(1)}});
    EXPECT_TRUE(ab == ba);
    EXPECT_EQ(ab.hash(7), ba.hash(7));
    EXPECT_FALSE(ab == map({{str("a"), u64(1)}, {str("b"), u64(3)}}));
    EXPECT_FALSE(seq({u64(1), u64(2)}) == seq({u64(2), u64(1)}));
    EXPECT_FALSE(tagged("a", u64(1)) == tagged("b", u64(1)));
}

// ---- Writing ------------------------------------------------------------------

std::string written(const YamlValue& value) {
    // Writing errors become text, so a mismatch prints them next to the expected text.
    auto text = emit_yaml(value);
    return text ? *text : "<error: " + text.error().message + ">";
}

TEST(Writing, ValuesReadBackAsThemselves) {
    const std::string pua = "\xEE\x80\x80";
    // Strings cover ones that read as other kinds ("true", "007"), leading and trailing spaces,
    // line feeds with spaces or tabs around them, control bytes and multi-byte text. Numbers sit
    // at their limits, including NaN and the two infinities. Tags have unusual text, and keys are
    // of several kinds, one of them 200 bytes long.
    const YamlValue values[] = {
        str("plain"), str(""), str("true"), str("007"), str("1.5"), str("99999999999999999999"),
        str("a: b"), str(" lead"), str("trail "), str("two\nlines"), str("kept\n\n"), str("a \nb"),
        str("a\nb "), str("a\n \nb"), str("  \nb\n\n"), str("\n \n "), str("x\n\t"), str("\xC2\xA0"),
        str("a\xE2\x80\xA8 \nb"),
        str("tab\tinside"), str("tab\there\nand a line"), str("\ttab first\n"), str("ctl\x01\nx"),
        str("emoji \xF0\x9F\x98\x80"), str("\xF0\x9F\x98\x80\ta\nb"),
        YamlValue("private " + pua + " use " + pua), YamlValue(pua + "\t" + pua + "\nx"),
        str("!%EE%80%80 looks like a marker"),
        YamlValue(), YamlValue(true), u64(UINT64_MAX), i64(INT64_MIN), f64(1.0), f64(-0.0), f64(0.1),
        f64(1e300), f64(INFINITY), f64(-INFINITY), f64(NAN),
        tagged("env", str("x")), tagged("!", u64(5)), tagged("!", str("!%EE%80%80")),
        tagged((pua + "t").c_str(), str("x")), tagged("e!x", u64(1)), tagged("m", map({{str("a"), u64(1)}})),
        seq({}), map({}), seq({seq({str("a")}), map({{str("k"), str("v")}})}),
        map({{u64(1), str("int key")}, {YamlValue(), str("null key")}, {seq({u64(1)}), str("seq key")},
             {str("two\nline key"), str("v")}, {YamlValue(std::string(200, 'k')), str("long key")}}),
    };
    for (const YamlValue& value : values) {
        // Each value is written under the key "k", so scalars and null go through the same
        // mapping-value path.
        const YamlValue document = map({{str("k"), value}});
        const std::string text = written(document);
        auto back = read(text);
        ASSERT_TRUE(back) << text << "\n" << back.error().message;
        // Checked with ==, so mapping order is not compared; NaN reads back equal because NaNs
        // compare as one value.
        EXPECT_TRUE(*back == document) << text;
    }
}

struct WriteCase {
    const char* what;
    YamlValue value;  // written as the value of the key `k`
    const char* text;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.what; }

class WritingStyles : public ::testing::TestWithParam<WriteCase> {};

// The full written text of the one-entry mapping must match exactly.
TEST_P(WritingStyles, GiveTheLayerText) {
    EXPECT_EQ(written(map({{str("k"), GetParam().value}})), GetParam().text);
}

// The cases where libyaml's own emitter writes another text are marked.
INSTANTIATE_TEST_SUITE_P(
    Table, WritingStyles,
    ::testing::Values(
        WriteCase{"outside the BMP, unescaped (libyaml escapes)", str("smile \xF0\x9F\x98\x80"),
                  "k: smile \xF0\x9F\x98\x80\n"},
        WriteCase{"outside the BMP in quotes, unescaped", str("- \xF0\x9F\x98\x80"), "k: '- \xF0\x9F\x98\x80'\n"},
        WriteCase{"TAB in a literal block (libyaml double-quotes)", str("a\tb\nc"), "k: |-\n  a\tb\n  c\n"},
        WriteCase{"bare tag (libyaml writes !<%21>)", tagged("!", str("x")), "k: ! x\n"},
        WriteCase{"bare tag on a collection", tagged("!", seq({})), "k: ! []\n"},
        WriteCase{"kept block ends without a marker line", str("a\n\n"), "k: |+\n  a\n\n"},
        WriteCase{"TAB without a line feed stays as libyaml quotes it", str("a\tb"), "k: \"a\\tb\"\n"},
        WriteCase{"space before a line break (libyaml double-quotes)", str("a \nb"), "k: |-\n  a \n  b\n"},
        WriteCase{"space at the very end (libyaml double-quotes)", str("a\nb "), "k: |-\n  a\n  b \n"},
        WriteCase{"a line of spaces (libyaml double-quotes)", str("a\n \nb"), "k: |-\n  a\n   \n  b\n"},
        WriteCase{"a first line of spaces takes the indentation indicator", str("  \nb"),
                  "k: |2-\n    \n  b\n"},
        WriteCase{"a first line feed takes the indentation indicator", str("\na \n"), "k: |2\n\n  a \n"},
        WriteCase{"final line feeds kept", str("a \n\n"), "k: |+\n  a \n\n"},
        WriteCase{"the block's indentation follows the nesting", seq({seq({str("a \nb")})}),
                  "k:\n- - |-\n    a \n    b\n"},
        WriteCase{"a tag before the block", tagged("t", str("a \nb")), "k: !t |-\n  a \n  b\n"},
        WriteCase{"TAB first with a space before a line break stays double-quoted", str("\ta \nb"),
                  "k: \"\\ta \\nb\"\n"},
        WriteCase{"line separators double-quoted (libyaml breaks the line)", str("a\xE2\x80\xA8" "b"),
                  "k: \"a\\Lb\"\n"},
        WriteCase{"paragraph separator in a block double-quoted", str("a\nb\xE2\x80\xA9"),
                  "k: \"a\\nb\\P\"\n"},
        WriteCase{"a control character: no literal block", str("a\x01\nb"), "k: \"a\\x01\\nb\"\n"},
        WriteCase{"TAB first: no literal block (it would not read back)", str("\ta\nb"), "k: \"\\ta\\nb\"\n"},
        WriteCase{"tag given its !", tagged("env", str("x")), "k: !env x\n"},
        WriteCase{"tag that has its !", tagged("!env", str("x")), "k: !env x\n"},
        WriteCase{"nested tags: the outer one", tagged("a", tagged("b", str("x"))), "k: !a x\n"}));

struct KeyCase {
    const char* what;
    YamlValue key;
    std::string text;  // the entry written with the value 1
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.what; }

class WritingKeys : public ::testing::TestWithParam<KeyCase> {};

// The key must stay on its value's line as "key: 1" and read back equal to the document.
TEST_P(WritingKeys, StandOnTheLineOfTheirValueUpTo1024Characters) {
    const YamlValue document = map({{GetParam().key, u64(1)}});
    const std::string text = written(document);
    EXPECT_EQ(text, GetParam().text);
    auto back = read(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back == document);
}

// 1024 characters, the longest key written on the line of its value.
const std::string LONG_KEY = std::string(1024, 'k');
// 1024 two-byte characters, 2048 bytes, show the limit counts characters rather than bytes.
const std::string TWO_BYTE_KEY = [] {
    std::string key;
    for (int i = 0; i < 1024; ++i) key += "\xC3\xA9";
    return key;
}();

// libyaml writes every one of these but the last two in its explicit form.
INSTANTIATE_TEST_SUITE_P(
    Table, WritingKeys,
    ::testing::Values(
        KeyCase{"129 characters", YamlValue(std::string(129, 'k')), std::string(129, 'k') + ": 1\n"},
        KeyCase{"1024 characters", YamlValue(LONG_KEY), LONG_KEY + ": 1\n"},
        KeyCase{"1024 characters of two bytes", YamlValue(TWO_BYTE_KEY), TWO_BYTE_KEY + ": 1\n"},
        KeyCase{"quoted as libyaml quotes it", YamlValue("- " + std::string(200, 'k')),
                "'- " + std::string(200, 'k') + "': 1\n"},
        KeyCase{"a line feed: double-quoted", str("two\nlines"), "\"two\\nlines\": 1\n"},
        KeyCase{"a carriage return: double-quoted", str("a\rb"), "\"a\\rb\": 1\n"},
        KeyCase{"a tag counts", tagged("t", YamlValue(std::string(1021, 'k'))),
                "!t " + std::string(1021, 'k') + ": 1\n"},
        KeyCase{"1025 characters: explicit", YamlValue(LONG_KEY + "k"), "? " + LONG_KEY + "k\n: 1\n"},
        KeyCase{"1025 with the tag: explicit", tagged("t", YamlValue(std::string(1022, 'k'))),
                "? !t " + std::string(1022, 'k') + "\n: 1\n"},
        KeyCase{"short keys as before", str("a"), "a: 1\n"},
        KeyCase{"a collection key stays explicit", seq({u64(1)}), "? - 1\n: 1\n"}));

// emit_yaml returns an error for a string that is not valid UTF-8 rather than writing it.
TEST(Writing, AnInvalidUtf8StringIsAnError) {
    EXPECT_FALSE(emit_yaml(map({{str("k"), str("\xFF")}})));
}

}  // namespace
}  // namespace zuv
