// Runtime values: display text, number formatting, equality, truthiness.
#include "value.hpp"

#include "platform/json.hpp"
#include "platform/native_stack.hpp"
#include "platform/number_text.hpp"
#include "platform/yaml.hpp"
#include "small_stack.hpp"
#include "test_shared_values.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zuv {
namespace {

using testing::doubling;
using testing::doubling_ending_in;
using testing::doubling_objects;
using testing::repeated;

constexpr double INF = std::numeric_limits<double>::infinity();
// NaN is unequal to everything, itself included, so the tables below mark it with flags or
// std::isnan rather than comparing with ==.
const double NAN_VALUE = std::nan("");

// Short builders so the tables read as literal values.
Value arr(ValueArray items) { return Value::array(std::move(items)); }
Value obj(ValueObject entries) { return Value::object(std::move(entries)); }
Value num(double x) { return Value::number(x); }
Value str(const char* s) { return Value::string(s); }

// display is display_value's text for the number. shortest is format_shortest's text, and the two
// differ only where the table shows it.
struct NumberCase {
    const char* what;
    double x;
    std::string display;
    std::string shortest;  // the non-integral form, used by builtin keys and errors
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.what; }

class NumberDisplay : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberDisplay, DisplaysAsExpected) {
    const auto& c = GetParam();
    EXPECT_EQ(display_value(num(c.x)), c.display);
    EXPECT_EQ(format_shortest(c.x), c.shortest);
}

// 2^63 does not fit in int64, so display saturates to 9223372036854775807 while shortest rounds to
// 17 significant digits. Minus 2^63 fits exactly. At 2^64 both forms print 18446744073709552000.
// Negative zero displays as 0, but shortest keeps "-0". NaN loses its sign in both forms. Small
// magnitudes are positional, never exponent form, so 5e-324 has 323 zeros after the point.
const NumberCase kNumberCases[] = {
    {"small integer", 3, "3", "3"},
    {"fraction", 3.5, "3.5", "3.5"},
    {"negative fraction", -2.5, "-2.5", "-2.5"},
    {"zero", 0.0, "0", "0"},
    {"negative zero has no sign", -0.0, "0", "-0"},
    {"two to the 63 saturates", 9223372036854775808.0, "9223372036854775807",
     "9223372036854776000"},
    {"minus two to the 63", -9223372036854775808.0, "-9223372036854775808",
     "-9223372036854776000"},
    {"largest double below 2^63", 9223372036854774784.0, "9223372036854774784",
     "9223372036854775000"},
    {"two to the 64 keeps 17 digits", 18446744073709551616.0, "18446744073709552000",
     "18446744073709552000"},
    {"minus two to the 64", -18446744073709551616.0, "-18446744073709552000",
     "-18446744073709552000"},
    {"one tenth", 0.1, "0.1", "0.1"},
    {"1e-7 positional", 1e-7, "0.0000001", "0.0000001"},
    {"1.5e-5", 1.5e-5, "0.000015", "0.000015"},
    {"1e21 integral", 1e21, "1000000000000000000000", "1000000000000000000000"},
    {"1e300", 1e300, "1" + std::string(300, '0'), "1" + std::string(300, '0')},
    {"smallest subnormal", 5e-324, "0." + std::string(323, '0') + "5",
     "0." + std::string(323, '0') + "5"},
    {"digits on both sides", 123456.789, "123456.789", "123456.789"},
    {"2^53 + 2 integral", 9007199254740994.0, "9007199254740994", "9007199254740994"},
    {"positive infinity", INF, "inf", "inf"},
    {"negative infinity", -INF, "-inf", "-inf"},
    {"NaN", NAN_VALUE, "NaN", "NaN"},
    {"negative NaN", -NAN_VALUE, "NaN", "NaN"},
};

INSTANTIATE_TEST_SUITE_P(Values, NumberDisplay, ::testing::ValuesIn(kNumberCases));

// Containers display without brackets: elements are joined by ", ", nested arrays flatten into the
// same list, and objects show "key: value" in unsigned byte order of keys. For example, "B" (0x42)
// precedes "a" (0x61), and a prefix such as "a" precedes "ab".
TEST(ValueDisplay, VariantsAndNesting) {
    struct Case {
        const char* what;
        Value value;
        std::string display;
    };
    const Case cases[] = {
        {"string without quotes", str("a \"b\""), "a \"b\""},
        {"true", Value::boolean(true), "true"},
        {"false", Value::boolean(false), "false"},
        {"null is empty", Value::null(), ""},
        {"empty array", arr({}), ""},
        {"empty object", obj({}), ""},
        {"array joined", arr({num(1), str("x"), Value::boolean(true)}), "1, x, true"},
        {"nested arrays not delimited", arr({arr({num(1), num(2)}), num(3)}), "1, 2, 3"},
        {"object sorted, null value empty",
         obj({{"b", arr({num(1), num(2)})}, {"a", Value::null()}}), "a: , b: 1, 2"},
        {"array of objects runs together", arr({obj({{"x", num(1)}}), obj({{"y", num(2)}})}),
         "x: 1, y: 2"},
        {"upper case keys first", obj({{"a", num(1)}, {"B", num(2)}}), "B: 2, a: 1"},
        {"null key before number key", obj({{"number", num(1)}, {"null", num(2)}}),
         "null: 2, number: 1"},
        {"prefix key first, bytes unsigned",
         obj({{"\xc3\xa9", num(3)}, {"ab", num(2)}, {"a", num(1)}}),
         "a: 1, ab: 2, \xc3\xa9: 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_value(c.value), c.display) << c.what;
        // Starting from "<" checks that append_display extends out rather than replacing it. A
        // limit of SIZE_MAX never refuses.
        std::string out = "<";
        EXPECT_TRUE(append_display(out, c.value, SIZE_MAX)) << c.what;
        EXPECT_EQ(out, "<" + c.display) << c.what;
    }
}

// A refused display has appended at most this much past its limit: the
// longest number's text (1e300 has 301 digits).
constexpr std::size_t DISPLAY_OVERSHOOT = 320;

// The display is complete within a limit of its own length and refused one
// byte below it, whichever piece passes the limit.
TEST(ValueDisplay, StopsAtItsLimit) {
    struct Case {
        const char* what;
        Value value;
    };
    const Case cases[] = {
        {"a text", str("abc")},
        {"a text after others", arr({str("ab"), str("cd")})},
        {"a separator", arr({str("ab"), Value::null()})},
        {"a number", arr({str("x"), num(1e300)})},
        {"a boolean", arr({num(1), Value::boolean(false)})},
        {"separators alone", arr({Value::null(), Value::null(), Value::null()})},
        {"a key", obj({{"some key", Value::null()}})},
        {"a key's colon", obj({{"k", str("")}})},
        {"a nested container", arr({arr({str("a"), num(2)}), arr({})})},
    };
    for (const auto& c : cases) {
        // The limit counts only the bytes appended. Even with "<" already in out, a limit of
        // exactly whole.size() succeeds.
        const std::string whole = display_value(c.value);
        std::string out = "<";
        EXPECT_TRUE(append_display(out, c.value, whole.size())) << c.what;
        EXPECT_EQ(out, "<" + whole) << c.what;
        out = "<";
        // Every case displays as non-empty text, so whole.size() - 1 does not wrap. A refusal may
        // leave partial text in out, bounded by DISPLAY_OVERSHOOT.
        EXPECT_FALSE(append_display(out, c.value, whole.size() - 1)) << c.what;
        EXPECT_LE(out.size(), whole.size() + DISPLAY_OVERSHOOT) << c.what;
    }
}

// 41 payloads that display as 2^40 leaves stop at the limit, at once and
// within it, whatever the leaves add: texts, numbers, only separators.
TEST(ValueDisplay, SharedPartsStopAtTheLimit) {
    // LIMIT is 1,048,576 bytes. A full display of 2^40 "ab" leaves with their separators would run
    // to about 4.4 terabytes, so these finish only if appending stops once the limit is passed.
    constexpr std::size_t LIMIT = 1 << 20;
    const Value values[] = {doubling(40, str("ab")), doubling(40, num(0.5)),
                            doubling(40, Value::null()), doubling(40, arr({})),
                            doubling_objects(40, str("ab"))};
    for (const Value& value : values) {
        std::string out;
        EXPECT_FALSE(append_display(out, value, LIMIT));
        EXPECT_LE(out.size(), LIMIT + DISPLAY_OVERSHOOT);
    }
}

// Two values and whether they are equal, checked both ways round.
struct EqualityCase {
    // One pair and whether value_equal should call it equal.
    const char* what;
    Value left;
    Value right;
    bool equal;
};

// Each pair is compared in both orders, so value_equal must be symmetric for every case.
void expect_equalities(std::span<const EqualityCase> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(value_equal(c.left, c.right), c.equal) << c.what;
        EXPECT_EQ(value_equal(c.right, c.left), c.equal) << c.what << " (swapped)";
    }
}

TEST(ValueEquality, Table) {
    // Numbers compare as IEEE doubles, so 0 equals -0 and NaN equals nothing. A NaN inside an
    // array makes it unequal even to an identical array. Objects compare by key set and values
    // whatever their insertion order. Different kinds never match, not even an empty array and an
    // empty object.
    const EqualityCase cases[] = {
        {"zero equals negative zero", num(0.0), num(-0.0), true},
        {"NaN unequal to itself", num(NAN_VALUE), num(NAN_VALUE), false},
        {"infinities", num(INF), num(INF), true},
        {"number vs text", num(1), str("1"), false},
        {"same text", str("ab"), str("ab"), true},
        {"different text", str("ab"), str("abc"), false},
        {"bools", Value::boolean(true), Value::boolean(true), true},
        {"bool vs bool", Value::boolean(true), Value::boolean(false), false},
        {"null vs null", Value::null(), Value::null(), true},
        {"null vs empty text", Value::null(), str(""), false},
        {"array order matters", arr({num(1), num(2)}), arr({num(2), num(1)}), false},
        {"arrays equal", arr({num(1), arr({str("x")})}), arr({num(1), arr({str("x")})}), true},
        {"array lengths", arr({num(1)}), arr({num(1), num(1)}), false},
        {"array holding NaN", arr({num(NAN_VALUE)}), arr({num(NAN_VALUE)}), false},
        {"empty arrays", arr({}), arr({}), true},
        {"empty array vs empty object", arr({}), obj({}), false},
        {"objects, insertion order irrelevant", obj({{"a", num(1)}, {"b", num(2)}}),
         obj({{"b", num(2)}, {"a", num(1)}}), true},
        {"objects, different key", obj({{"a", num(1)}}), obj({{"b", num(1)}}), false},
        {"objects, different value", obj({{"a", num(1)}}), obj({{"a", num(2)}}), false},
        {"objects, different sizes", obj({{"a", num(1)}}), obj({{"a", num(1)}, {"b", num(1)}}),
         false},
    };
    expect_equalities(cases);
}

TEST(ValueEquality, SharedPayloadWithNaNIsStillUnequal) {
    const Value a = arr({num(NAN_VALUE)});
    // copy shares a's payload. The NaN inside still makes them unequal, so a shared payload must
    // not count as equal without its contents being compared.
    const Value copy = a;
    EXPECT_FALSE(value_equal(a, copy));
}

// Trees of 2^40 leaves made of a few shared payloads compare at once, with
// themselves and with trees of the same shape built apart; a difference in
// the very last leaf, or a NaN there, is still found.
TEST(ValueEquality, SharedPartsAreComparedOncePerPair) {
    // A 1 MiB text repeated 100,000 times. Comparing bytes at every occurrence would touch about
    // 10^11 bytes. The copy differs only in its final byte, so no prefix check can settle it
    // early.
    const std::string long_text(1 << 20, 'l');
    std::string other_long_text = long_text;
    other_long_text.back() = 'm';
    const Value tree = doubling(40, str("ab"));
    const Value with_nan = doubling_ending_in(40, num(1), num(NAN_VALUE));
    const Value objects = doubling_objects(40, num(2));
    const Value texts = repeated(100'000, Value::string(long_text));
    const EqualityCase cases[] = {
        {"a tree with itself", tree, tree, true},
        {"a tree with one built apart", tree, doubling(40, str("ab")), true},
        {"trees that differ in the last leaf", tree, doubling_ending_in(40, str("ab"), str("ac")),
         false},
        {"trees that differ in the last leaf's kind", tree,
         doubling_ending_in(40, str("ab"), Value::null()), false},
        {"a tree with a NaN last, with itself", with_nan, with_nan, false},
        {"a tree of objects with itself", objects, objects, true},
        {"trees of objects built apart", objects, doubling_objects(40, num(2)), true},
        {"trees of objects that differ in a leaf", objects, doubling_objects(40, num(3)), false},
        {"a long text in many places, with its copy in as many", texts,
         repeated(100'000, Value::string(long_text)), true},
        {"a long text in many places, with another", texts,
         repeated(100'000, Value::string(other_long_text)), false},
    };
    expect_equalities(cases);
}

// Empty text, zero, NaN, false, empty containers and null are falsy. Non-empty texts such as "0"
// and "false", and arrays holding only nulls, are truthy.
TEST(ValueTruthiness, Table) {
    struct Case {
        const char* what;
        Value value;
        bool truthy;
    };
    const Case cases[] = {
        {"empty text", str(""), false},
        {"text 0", str("0"), true},
        {"text false", str("false"), true},
        {"zero", num(0.0), false},
        {"negative zero", num(-0.0), false},
        {"NaN", num(NAN_VALUE), false},
        {"one", num(1), true},
        {"tiny", num(5e-324), true},
        {"infinity", num(-INF), true},
        {"false", Value::boolean(false), false},
        {"true", Value::boolean(true), true},
        {"empty array", arr({}), false},
        {"array of null", arr({Value::null()}), true},
        {"empty object", obj({}), false},
        {"object", obj({{"k", Value::null()}}), true},
        {"null", Value::null(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_truthy(c.value), c.truthy) << c.what;
}

TEST(ValueModel, TypeNamesAndKinds) {
    const std::pair<Value, std::string_view> cases[] = {
        {str("x"), "string"},     {num(1), "number"},     {Value::boolean(false), "boolean"},
        {arr({}), "array"},       {obj({}), "object"},    {Value::null(), "null"},
        {Value(), "null"},
    };
    // A default-constructed Value is null, as the last pair shows.
    for (const auto& [value, name] : cases) EXPECT_EQ(value.type_name(), name);
}

TEST(ValueModel, WrongAccessorThrowsInsteadOfCrashing) {
    // Each accessor used on the wrong kind throws std::logic_error instead of reading the wrong
    // member.
    EXPECT_THROW((void)num(1).as_string(), std::logic_error);
    EXPECT_THROW((void)str("x").as_number(), std::logic_error);
    EXPECT_THROW((void)Value::null().as_array(), std::logic_error);
    EXPECT_THROW((void)arr({}).as_object(), std::logic_error);
    EXPECT_THROW((void)obj({}).as_bool(), std::logic_error);
}

TEST(ValueModel, CopiesShareTheBigPayload) {
    const std::string big(10 * 1024 * 1024, 'x');
    const Value original = Value::string(big);
    const Value copy = original;  // O(1): the text is shared, not copied
    // Equal addresses show that the copy refers to the same 10 MiB text rather than a second one.
    EXPECT_EQ(&original.as_string(), &copy.as_string());
    EXPECT_EQ(copy.shared_string().get(), &original.as_string());
    // Even an empty text has a shared payload, never a null pointer.
    EXPECT_TRUE(str("").shared_string() != nullptr);
    EXPECT_EQ(*str("").shared_string(), "");
}

// A value held in one place is reassigned through every kind: each
// assignment shows the new kind and scalar, and lets go of the payload the
// value held before (copies, moves and the moved-from value alike).
TEST(ValueModel, ReassignmentAcrossKindsKeepsKindScalarAndPayloadApart) {
    auto text = std::make_shared<const std::string>("payload");
    Value held = Value::string(text);
    // Both text and held reference the payload, so the count is 2.
    EXPECT_EQ(text.use_count(), 2);

    const Value values[] = {num(2.5), Value::boolean(true), arr({num(1)}),
                            obj({{"k", str("v")}}), Value::null(), str("again"), num(-0.0)};
    // Each kind is copied in, moved out to a local, and moved back. Kind and display must survive
    // the round trip, and the moved-from held must accept the next assignment.
    for (const Value& next : values) {
        held = next;  // copy
        EXPECT_EQ(held.kind(), next.kind());
        EXPECT_TRUE(value_equal(held, next)) << display_value(next);
        Value moved = std::move(held);
        EXPECT_EQ(moved.kind(), next.kind());
        held = std::move(moved);  // back, through a move
        EXPECT_EQ(display_value(held), display_value(next));
    }
    EXPECT_EQ(text.use_count(), 1);  // the first text is no longer held anywhere
    // The last value was -0.0. signbit shows the sign survived the copy and moves, which equality
    // cannot show because 0 equals -0.
    EXPECT_TRUE(std::signbit(held.as_number()));

    // from holds a second reference. Moving it into to must hand over that reference rather than
    // add a third.
    Value from = Value::string(text);
    const Value to = std::move(from);
    EXPECT_EQ(to.as_string(), "payload");
    EXPECT_EQ(text.use_count(), 2);  // moved, not copied
}

// Keys sort by unsigned byte value and the sort is stable. "" comes first, "B" (0x42) precedes "b"
// (0x62), and the key starting with byte 0xff comes last. The two "b" entries keep their values 1
// then 6.
TEST(ValueModel, SortObjectEntriesByUnsignedBytes) {
    std::vector<ObjectEntry> entries = {{"b", num(1)},  {"\xff", num(2)}, {"B", num(3)},
                                        {"ba", num(4)}, {"", num(5)},      {"b", num(6)}};
    sort_object_entries(entries);
    std::vector<std::string> keys;
    for (const auto& e : entries) keys.push_back(e.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "b", "b", "ba", "\xff"}));
    EXPECT_EQ(entries[2].second.as_number(), 1.0);  // equal keys keep their order
    EXPECT_EQ(entries[3].second.as_number(), 6.0);
}

// "key=value" of each entry in the object's order.
std::string entries_of(const ValueObject& object) {
    // Lists entries in the object's own iteration order, so the expected strings fix both the
    // ordering and which duplicate survived.
    std::string out;
    for (const auto& [key, value] : object) out += key + "=" + display_value(value) + " ";
    return out;
}

// `count` entries k<count-1> .. k00, each valued by its number.
std::vector<ObjectEntry> descending_entries(int count) {
    // Keys below 10 get an extra 0 so byte order matches numeric order up to 99. For example,
    // count 3 gives k02, k01, k00.
    std::vector<ObjectEntry> entries;
    for (int i = count - 1; i >= 0; --i) {
        entries.emplace_back((i < 10 ? "k0" : "k") + std::to_string(i), num(i));
    }
    return entries;
}

// The text entries_of should give for descending_entries(count) once sorted, for example "k00=0
// k01=1 k02=2 " for 3.
std::string ascending_text(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        out += (i < 10 ? "k0" : "k") + n + "=" + n + " ";
    }
    return out;
}

TEST(ValueObjectModel, EntriesAscendByKeyAndTheLastOfARepeatedKeyStays) {
    // 22 entries with 20 distinct keys. k05 and k19 repeat at the end with negative values, so the
    // object must keep the later entry over the earlier one.
    std::vector<ObjectEntry> big_repeats = descending_entries(20);
    big_repeats.emplace_back("k05", num(-5));
    big_repeats.emplace_back("k19", num(-19));
    struct Case {
        const char* what;
        ValueObject object;
        std::string entries;
    };
    // A ValueObject built from entries sorts them and keeps only the last entry of each repeated
    // key. from_sorted receives entries that are already in order.
    const Case cases[] = {
        {"empty", ValueObject{}, ""},
        {"already ascending", ValueObject{{"a", num(1)}, {"b", num(2)}}, "a=1 b=2 "},
        {"reversed", ValueObject{{"c", num(3)}, {"b", num(2)}, {"a", num(1)}}, "a=1 b=2 c=3 "},
        {"shared first byte, prefix first",
         ValueObject{{"ab", num(2)}, {"a", num(1)}, {"abc", num(3)}, {"", num(0)}},
         "=0 a=1 ab=2 abc=3 "},
        {"bytes compare unsigned", ValueObject{{"\xc3\xa9", num(2)}, {"z", num(1)}},
         "z=1 \xc3\xa9=2 "},
        {"repeated key, last stays",
         ValueObject{{"b", num(1)}, {"a", num(2)}, {"b", num(3)}, {"b", num(4)}},
         "a=2 b=4 "},
        {"repeated key in order", ValueObject{{"a", num(1)}, {"a", num(2)}}, "a=2 "},
        {"many entries", ValueObject(descending_entries(40)), ascending_text(40)},
        {"taken as sorted", ValueObject::from_sorted({{"a", num(1)}, {"b", num(2)}}),
         "a=1 b=2 "},
    };
    for (const auto& c : cases) EXPECT_EQ(entries_of(c.object), c.entries) << c.what;

    const ValueObject repeats(big_repeats);
    EXPECT_EQ(repeats.size(), 20u);
    EXPECT_EQ(repeats.at("k05").as_number(), -5.0);
    EXPECT_EQ(repeats.at("k19").as_number(), -19.0);
    EXPECT_EQ(repeats.at("k06").as_number(), 6.0);
}

TEST(ValueObjectModel, FindScansFewEntriesAndSearchesMany) {
    // few holds 4 entries and many holds 30. The absent keys probe a prefix, an extension and a
    // case change of a present key, the unpadded k3, the empty key, one past the last key, and a
    // key after all of them.
    const ValueObject few{{"name", num(1)}, {"id", num(2)}, {"", num(3)}, {"na", num(4)}};
    const ValueObject many(descending_entries(30));
    struct Case {
        const ValueObject* object;
        const char* key;
        double found;  // NaN: absent
    };
    const Case cases[] = {
        {&few, "name", 1},  {&few, "id", 2},       {&few, "", 3},      {&few, "na", 4},
        {&few, "nam", NAN_VALUE}, {&few, "names", NAN_VALUE}, {&few, "Name", NAN_VALUE},
        {&many, "k00", 0},  {&many, "k17", 17},    {&many, "k29", 29}, {&many, "k3", NAN_VALUE},
        {&many, "", NAN_VALUE}, {&many, "k30", NAN_VALUE}, {&many, "z", NAN_VALUE},
    };
    for (const auto& c : cases) {
        const auto found = c.object->find(c.key);
        if (std::isnan(c.found)) {
            EXPECT_TRUE(found == c.object->end()) << c.key;
            EXPECT_FALSE(c.object->contains(c.key)) << c.key;
        } else {
            ASSERT_TRUE(found != c.object->end()) << c.key;
            EXPECT_EQ(found->first, c.key);
            EXPECT_EQ(found->second.as_number(), c.found) << c.key;
        }
    }
    // at on an absent key throws std::out_of_range rather than returning a default value.
    EXPECT_THROW((void)few.at("missing"), std::out_of_range);
}

// `levels` arrays around `inner`: the inner value then lies at that depth.
json::Value wrap_in_arrays(json::Value inner, int levels) {
    for (int i = 0; i < levels; ++i) inner = json::Value::array({std::move(inner)});
    return inner;
}

json::Value wrap_in_objects(json::Value inner, int levels) {
    for (int i = 0; i < levels; ++i) inner = json::Value::object({{"k", std::move(inner)}});
    return inner;
}

TEST(ValueFromJson, NestingLimit) {
    struct Case {
        const char* what;
        json::Value json;
        bool accepted;
    };
    // The limit is 64 levels: a value at depth 64 converts and one at 65 fails. An empty container
    // counts as a level just as a scalar does. The last case puts the 65-deep branch second, so
    // the check must go on past a good first element.
    const Case cases[] = {
        {"scalar in 64 arrays", wrap_in_arrays(json::Value::integer(1), 64), true},
        {"scalar in 65 arrays", wrap_in_arrays(json::Value::integer(1), 65), false},
        {"empty array at level 64", wrap_in_arrays(json::Value::array(), 64), true},
        {"empty array at level 65", wrap_in_arrays(json::Value::array(), 65), false},
        {"scalar in 64 objects", wrap_in_objects(json::Value::null(), 64), true},
        {"scalar in 65 objects", wrap_in_objects(json::Value::null(), 65), false},
        {"deep branch after a good one",
         json::Value::array({json::Value::integer(1),
                             wrap_in_arrays(json::Value::integer(1), 64)}),
         false},
    };
    for (const auto& c : cases) {
        // The second argument is the depth the conversion starts at. Passing 0 makes the wrap
        // count the depth of the innermost value.
        const auto converted = value_from_json(c.json, 0);
        ASSERT_EQ(converted.has_value(), c.accepted) << c.what;
        if (c.accepted) continue;
        EXPECT_EQ(converted.error().kind, ErrorKind::Json) << c.what;
        EXPECT_FALSE(converted.error().span.has_value()) << c.what;
        EXPECT_EQ(error_message(converted.error()),
                  "JSON parse error: value nesting exceeds maximum depth of 64")
            << c.what;
    }
}

TEST(ValueFromJson, DepthTestComesFirstEvenForScalars) {
    // Starting at depth 64, even null converts. Starting at 65 it is refused, so a scalar is
    // checked against the limit too.
    EXPECT_TRUE(value_from_json(json::Value::null(), 64).has_value());
    const auto refused = value_from_json(json::Value::null(), 65);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, ErrorKind::Json);
}

TEST(ValueFromJson, ScalarsAndContainers) {
    struct Case {
        const char* what;
        json::Value json;
        Value expected;
        std::string display;
    };
    // 9007199254740993 (2^53 + 1) has no exact double and rounds to 2^53. The largest unsigned
    // value, 2^64 - 1, rounds up to 2^64 and displays as in the number table. Object keys come out
    // sorted whatever their JSON order.
    const Case cases[] = {
        {"null", json::Value::null(), Value::null(), ""},
        {"true", json::Value::boolean(true), Value::boolean(true), "true"},
        {"unsigned", json::Value::unsigned_integer(42), num(42), "42"},
        {"negative", json::Value::integer(-7), num(-7), "-7"},
        {"float", json::Value::floating(0.5), num(0.5), "0.5"},
        {"above 2^53 rounds to nearest", json::Value::unsigned_integer(9007199254740993ULL),
         num(9007199254740992.0), "9007199254740992"},
        {"largest unsigned", json::Value::unsigned_integer(18446744073709551615ULL),
         num(18446744073709551616.0), "18446744073709552000"},
        {"string", json::Value::string("h\xc3\xa9"), str("h\xc3\xa9"), "h\xc3\xa9"},
        {"array in order", json::Value::array({json::Value::integer(2), json::Value::string("a")}),
         arr({num(2), str("a")}), "2, a"},
        {"object", json::Value::object({{"b", json::Value::integer(1)}, {"a", json::Value::null()}}),
         obj({{"a", Value::null()}, {"b", num(1)}}), "a: , b: 1"},
    };
    for (const auto& c : cases) {
        const auto converted = value_from_json(c.json, 0);
        ASSERT_TRUE(converted.has_value()) << c.what;
        EXPECT_TRUE(value_equal(*converted, c.expected)) << c.what;
        EXPECT_EQ(display_value(*converted), c.display) << c.what;
    }
}

TEST(ValueFromJson, TextPayloadIsShared) {
    const json::Value text = json::Value::string(std::string(1024, 'x'));
    const auto converted = value_from_json(text, 0);
    ASSERT_TRUE(converted.has_value());
    // Same address: the converted text shares the JSON string's payload rather than copying 1024
    // bytes.
    EXPECT_EQ(&converted->as_string(), &text.as_string());
}

// A gate that admits every node and every scalar size, so parse limits never cut a test document
// short.
struct AdmitAll : YamlBuildGate {
    bool admit_node() override { return true; }
    bool admit_scalar_bytes(std::size_t) override { return true; }
};

Result<Value> from_yaml_text(std::string_view text) {
    AdmitAll gate;
    auto parsed = parse_yaml(text, gate);
    // A document that does not parse is a mistake in the test. Throwing keeps it from passing as
    // an expected conversion failure.
    if (!parsed) throw std::runtime_error("test YAML does not parse: " + parsed.error().message);
    return value_from_yaml(*parsed, 0);
}

// The full expected message for an object key of the given kind.
std::string bad_key(std::string_view kind) {
    return "YAML parse error: ZUV only supports string keys in objects; found " + std::string(kind) +
           " key \xe2\x80\x94 use a quoted string key instead";
}

TEST(ValueFromYaml, Documents) {
    struct Case {
        const char* what;
        std::string yaml;
        std::string display;  // of the converted value, or the error message
        bool accepted;
    };
    // 65 nested flow sequences around 1, one level past the limit of 64.
    const std::string deep_flow = std::string(65, '[') + "1" + std::string(65, ']');
    // Only string keys pass: an unquoted 1 is a number and is refused, while '1' is a string. A
    // tag on a value is dropped, but a tagged key is refused. The last case pairs a refused key
    // with a too-deep value, and the key's error is the one reported.
    const Case cases[] = {
        {"scalars", "s: text\nn: 2.5\nb: true\nz: null\n", "b: true, n: 2.5, s: text, z: ", true},
        {"empty and non-empty texts", "e: ''\nt: x\n", "e: , t: x", true},
        {"sequence", "- 1\n- two\n", "1, two", true},
        {"quoted key accepted", "'1': a\n", "1: a", true},
        {"custom tag dropped", "x: !custom 5\n", "x: 5", true},
        {"infinity", "x: .inf\n", "x: inf", true},
        {"negative infinity", "x: -.inf\n", "x: -inf", true},
        {"not a number", "x: .nan\n", "x: NaN", true},
        {"integer key", "1: a\n", bad_key("integer/float"), false},
        {"float key", "1.5: a\n", bad_key("integer/float"), false},
        {"null key", "null: a\n", bad_key("null"), false},
        {"boolean key", "true: a\n", bad_key("boolean"), false},
        {"sequence key", "? [a]\n: b\n", bad_key("sequence"), false},
        {"mapping key", "? {a: b}\n: c\n", bad_key("mapping"), false},
        {"tagged string key", "!custom k: v\n", bad_key("tagged"), false},
        {"nested bad key", "outer:\n  2: x\n", bad_key("integer/float"), false},
        {"key examined before its value", "1: " + deep_flow + "\n",
         bad_key("integer/float"), false},
    };
    for (const auto& c : cases) {
        const auto converted = from_yaml_text(c.yaml);
        ASSERT_EQ(converted.has_value(), c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_EQ(display_value(*converted), c.display) << c.what;
        } else {
            EXPECT_EQ(converted.error().kind, ErrorKind::Yaml) << c.what;
            EXPECT_FALSE(converted.error().span.has_value()) << c.what;
            EXPECT_EQ(error_message(converted.error()), c.display) << c.what;
        }
    }
}

TEST(ValueFromYaml, FirstFailureInDocumentOrder) {
    const std::string deep = std::string(65, '[') + "1" + std::string(65, ']');
    // The too-deep value comes before the integer key here, so the depth error is reported. detail
    // holds the message without its "YAML parse error: " prefix.
    const auto depth_first = from_yaml_text("a: " + deep + "\n1: x\n");
    ASSERT_FALSE(depth_first.has_value());
    EXPECT_EQ(depth_first.error().detail, "value nesting exceeds maximum depth of 64");
    // The same two faults in the other order: now the key comes first and its error wins.
    const auto key_first = from_yaml_text("1: x\na: " + deep + "\n");
    ASSERT_FALSE(key_first.has_value());
    EXPECT_EQ(error_message(key_first.error()), bad_key("integer/float"));
}

YamlValue yaml_in_sequences(YamlValue inner, int levels) {
    for (int i = 0; i < levels; ++i) inner = YamlValue(YamlSequence{std::move(inner)});
    return inner;
}

TEST(ValueFromYaml, NestingLimitCountsTags) {
    struct Case {
        const char* what;
        YamlValue yaml;
        bool accepted;
    };
    const YamlValue one(YamlNumber::from_unsigned(1));
    // A tag counts as one level. A tagged scalar in 63 sequences is 64 levels and passes, but in
    // 64 sequences it is 65 and fails. A tag around 64 sequences also makes 65.
    const Case cases[] = {
        {"scalar in 64 sequences", yaml_in_sequences(one, 64), true},
        {"scalar in 65 sequences", yaml_in_sequences(one, 65), false},
        {"tagged scalar in 63 sequences", yaml_in_sequences(YamlValue("t", one), 63), true},
        {"tagged scalar in 64 sequences", yaml_in_sequences(YamlValue("t", one), 64), false},
        {"tag around 64 sequences", YamlValue("t", yaml_in_sequences(one, 64)), false},
    };
    for (const auto& c : cases) {
        const auto converted = value_from_yaml(c.yaml, 0);
        ASSERT_EQ(converted.has_value(), c.accepted) << c.what;
        if (c.accepted) continue;
        EXPECT_EQ(converted.error().kind, ErrorKind::Yaml) << c.what;
        EXPECT_EQ(error_message(converted.error()),
                  "YAML parse error: value nesting exceeds maximum depth of 64")
            << c.what;
    }
}

TEST(ValueFromYaml, NumbersBecomeFloats) {
    // As in JSON, 2^53 + 1 rounds to 2^53, and -3 is kept as a double rather than an integer.
    const auto converted = from_yaml_text("big: 9007199254740993\nneg: -3\n");
    ASSERT_TRUE(converted.has_value());
    EXPECT_EQ(converted->as_object().at("big").as_number(), 9007199254740992.0);
    EXPECT_EQ(converted->as_object().at("neg").as_number(), -3.0);
}

// ---- values and a thread's stack ----------------------------------------------

constexpr std::size_t SMALL_STACK = 64 * 1024;

// Arrays and objects in turn around `leaf`. The conversions stop at a few
// dozen levels, but nothing bounds what code builds.
Value deep_value(Value leaf, std::size_t levels = 200'000) {
    // Even levels wrap the value in an object under key k, odd levels in an array. With the
    // default 200,000 levels the outermost container is an array, since level 199,999 is odd.
    Value value = std::move(leaf);
    for (std::size_t level = 0; level < levels; ++level) {
        value = level % 2 == 0 ? obj({{"k", std::move(value)}}) : arr({std::move(value)});
    }
    return value;
}

TEST(ValueStack, DeepValuesComparedAndDestroyedOnASmallStack) {
    // 200,000 levels cannot each take a native frame within 64 KiB, so comparing these values and
    // destroying the temporaries must finish here. The last pair differs only in a key at the
    // bottom.
    run_on_stack(SMALL_STACK, [] {
        const Value value = deep_value(num(1));
        EXPECT_TRUE(value_equal(value, deep_value(num(1))));
        EXPECT_FALSE(value_equal(value, deep_value(num(2))));
        EXPECT_FALSE(value_equal(value, deep_value(num(NAN_VALUE))));
        EXPECT_FALSE(
            value_equal(deep_value(obj({{"a", num(1)}})), deep_value(obj({{"b", num(1)}}))));
    });
}

TEST(ValueStack, DestructionAtTheGuardKeepsWhatAnotherValueShares) {
    // Built on the normal stack and still alive after the lambda returns, so it can be checked
    // afterwards.
    const Value shared = deep_value(str("leaf"), 1000);
    run_on_stack(SMALL_STACK, [&] {
        call_at_guard([&] {
            // holder shares shared's tree and alone owns a second deep tree. Assigning an empty
            // Value destroys holder's payload at the guard, which must drop only holder's
            // reference to shared.
            Value holder = arr({shared, deep_value(Value(), 1000), str("x")});
            holder = Value();
        });
    });
    // shared must still equal a freshly built copy, showing no part of it was freed.
    EXPECT_TRUE(value_equal(shared, deep_value(str("leaf"), 1000)));
}

TEST(ValueStack, ConversionsStopAtTheGuardWithAnErrorOfTheirKind) {
    // Only two levels deep, far under the limit of 64, so any refusal comes from the nearly
    // exhausted native stack, not the depth count.
    json::Value json_value = json::Value::array({json::Value::array()});
    const YamlValue yaml_value(YamlSequence{YamlValue(YamlSequence{})});
    // The results are held in optionals so the lambda can fill them and the checks can run back on
    // the normal stack.
    std::optional<Result<Value>> from_json;
    std::optional<Result<Value>> from_yaml;
    std::optional<Result<Value>> scalar;
    run_on_stack(SMALL_STACK, [&] {
        call_at_guard([&] {
            from_json = value_from_json(json_value, 0);
            from_yaml = value_from_yaml(yaml_value, 0);
            scalar = value_from_json(json::Value::integer(1), 0);
        });
    });
    // All three calls must have run; a missing result means the lambda stopped before storing it.
    ASSERT_TRUE(from_json && from_yaml && scalar);
    ASSERT_FALSE(*from_json);
    EXPECT_EQ(from_json->error().kind, ErrorKind::Json);
    EXPECT_EQ(error_message(from_json->error()),
              "JSON parse error: value nesting too deep (native stack nearly exhausted)");
    ASSERT_FALSE(*from_yaml);
    EXPECT_EQ(from_yaml->error().kind, ErrorKind::Yaml);
    EXPECT_EQ(error_message(from_yaml->error()),
              "YAML parse error: value nesting too deep (native stack nearly exhausted)");
    ASSERT_TRUE(*scalar);  // a scalar costs no level
}

}  // namespace
}  // namespace zuv
