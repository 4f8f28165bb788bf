// Frontmatter: the budgets and their errors, the `imports` list, merging
// along a chain and the YAML text written back.
#include "frontmatter.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <string>

#include "platform/native_stack.hpp"
#include "small_stack.hpp"

namespace zuv {
namespace {

using namespace std::string_literals;

// Builds a string scalar; `str`, `u64`, `seq`, `map` and `mapping` let the tables below spell
// expected YAML values inline.
YamlValue str(const char* text) { return YamlValue(text); }
YamlValue u64(std::uint64_t n) { return YamlValue(YamlNumber::from_unsigned(n)); }
YamlValue seq(std::initializer_list<YamlValue> items) { return YamlValue(YamlSequence(items)); }
// Entries are inserted in list order. That order matters because writing back emits keys in the
// mapping's own order, as the key-order test below checks.
YamlMapping mapping(std::initializer_list<std::pair<YamlValue, YamlValue>> entries) {
    YamlMapping result;
    for (const auto& [key, value] : entries) result.insert(key, value);
    return result;
}
YamlValue map(std::initializer_list<std::pair<YamlValue, YamlValue>> entries) {
    return YamlValue(mapping(entries));
}

// Throws rather than returning an error, so a fixture that is meant to parse but doesn't stops the
// test with the YAML layer's message.
YamlValue parsed(std::string_view text) {
    auto value = parse_frontmatter_yaml(text);
    if (!value) throw std::runtime_error("frontmatter does not parse: " + error_message(value.error()));
    return *value;
}

// "ok", or the kind's code and the full message.
std::string outcome(std::string_view text) {
    // Gives the outcome as one comparable string, so table rows can state the whole error: the
    // kind's code, a space, then the full message.
    auto value = parse_frontmatter_yaml(text);
    if (value) return "ok";
    EXPECT_FALSE(value.error().span.has_value());
    return std::string(error_code(value.error().kind)) + " " + error_message(value.error());
}

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    // Reserves the final size once; a count of zero gives an empty string.
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// A flow sequence of `count` one-byte scalars.
std::string flow_items(std::size_t count) {
    // `count` scalars plus the enclosing sequence make count + 1 nodes. For example, 199,999 items
    // give 200,000 nodes, exactly the node budget.
    std::string text = "[0";
    text += repeated(",0", count - 1);
    return text + "]";
}

// A block mapping of `count` one-line entries: 1 + 2 * count nodes.
std::string flat_entries(std::size_t count) {
    std::string text;
    // Each line is a key node and a value node, and the mapping adds one: 99,999 lines give
    // 199,999 nodes, and 100,000 lines give 200,001.
    for (std::size_t i = 0; i < count; ++i) text += "k" + std::to_string(i) + ": 0\n";
    return text;
}

// ---- Budgets -----------------------------------------------------------------

struct BudgetCase {
    const char* what;
    // Built lazily, so the megabyte-sized inputs exist only while their own case runs.
    std::function<std::string()> text;
    // The exact `outcome` string: "ok" or the code and message.
    std::string expected;
};

// Makes GoogleTest name each parameter by its description instead of dumping the struct's bytes.
void PrintTo(const BudgetCase& c, std::ostream* os) { *os << c.what; }

class Budgets : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(Budgets, PassAtTheLimitAndFailPastIt) {
    EXPECT_EQ(outcome(GetParam().text()), GetParam().expected);
}

// The node budget is 200,000. Aliases count every time they expand, so an anchor reused n times
// costs n copies of its nodes.
const std::string NODE_ERROR =
    "zuv::resource_limit resource limit exceeded: frontmatter YAML node count exceeds maximum of 200000 "
    "(anchors expanded by aliases count once per expansion)";
// Caps total scalar text after alias expansion at 10,485,760 bytes; key text counts too, though
// the case built with long_scalar_aliases has none.
const std::string BYTE_ERROR =
    "zuv::resource_limit resource limit exceeded: frontmatter YAML expands to more than 10485760 bytes of "
    "scalar text (anchors expanded by aliases count once per expansion)";
// Flow brackets may nest at most 1024 deep in the pre-parse scan.
const std::string FLOW_ERROR =
    "zuv::resource_limit resource limit exceeded: frontmatter YAML flow nesting exceeds maximum depth of 1024";

// `aliases` expansions of one anchored scalar of `length` bytes, in a
// sequence: (aliases + 1) * length bytes of scalar text, no keys.
std::string long_scalar_aliases(std::size_t length, std::size_t aliases, bool extra_byte) {
    // With length 524,288 and 19 aliases, the scalar text is 20 × 524,288 = 10,485,760 bytes,
    // exactly the byte budget. `extra_byte` appends the one-byte scalar `y` to go one past it. The
    // source itself stays near 0.5 MB, under the source limit.
    std::string text = "[&x " + std::string(length, 'x');
    text += repeated(", *x", aliases);
    if (extra_byte) text += ", y";
    return text + "]";
}

// "a: " is three bytes, so MAX_FRONTMATTER_BYTES − 3 x's make exactly 1,048,576 bytes. The
// 1025-brace case shows the size check runs before any scanning. The bracket scan counts brackets
// even inside quotes and comments, and closing brackets never drive its count below zero. The YAML
// reader has its own lower nesting limit: 1024 real brackets fail at column 129.
INSTANTIATE_TEST_SUITE_P(
    Table, Budgets,
    ::testing::Values(
        BudgetCase{"1048576 bytes", [] { return "a: " + std::string(MAX_FRONTMATTER_BYTES - 3, 'x'); }, "ok"},
        BudgetCase{"1048577 bytes", [] { return "a: " + std::string(MAX_FRONTMATTER_BYTES - 2, 'x'); },
                   "zuv::resource_limit resource limit exceeded: frontmatter too large (1048577 bytes, max "
                   "1048576 bytes)"},
        BudgetCase{"1048577 bytes fail before parsing", [] { return "[" + std::string(MAX_FRONTMATTER_BYTES, '{'); },
                   "zuv::resource_limit resource limit exceeded: frontmatter too large (1048577 bytes, max "
                   "1048576 bytes)"},
        BudgetCase{"1024 brackets in a quoted string pass the scan",
                   [] { return "a: '" + std::string(1024, '[') + "'"; }, "ok"},
        BudgetCase{"1025 brackets in a quoted string",
                   [] { return "a: '" + std::string(1025, '[') + "'"; }, FLOW_ERROR},
        BudgetCase{"1025 brackets in a comment", [] { return "a: 1 # " + std::string(1025, '{'); }, FLOW_ERROR},
        BudgetCase{"closing brackets do not go below zero",
                   [] { return "a: '" + std::string(10, ']') + std::string(1024, '[') + "'"; }, "ok"},
        BudgetCase{"1024 nested brackets pass the scan but not the reader",
                   [] { return std::string(1024, '[') + std::string(1024, ']'); },
                   "zuv::yaml YAML parse error: recursion limit exceeded at line 1 column 129"},
        BudgetCase{"199999 nodes in flat lines", [] { return flat_entries(99'999); }, "ok"},
        BudgetCase{"200001 nodes in flat lines", [] { return flat_entries(100'000); }, NODE_ERROR},
        BudgetCase{"200000 nodes", [] { return flow_items(199'999); }, "ok"},
        BudgetCase{"200001 nodes", [] { return flow_items(200'000); }, NODE_ERROR},
        BudgetCase{"the budget is asked before a node's own errors",
                   [] {
                       // 199,999 items plus the sequence make exactly 200,000 nodes, which is
                       // still within budget.
                       std::string text = flow_items(199'999);
                       // Drops the closing bracket and appends a twenty-digit integer. On its own
                       // that integer would fail as too large for u128, but the budget error is
                       // reported instead, so the count is checked before the node is built.
                       return text.substr(0, text.size() - 1) + ",99999999999999999999]";
                   },
                   NODE_ERROR},
        BudgetCase{"1000 scalars anchored, 200 aliases",
                   [] { return "a: &a " + flow_items(1000) + "\nb: [" + repeated("*a, ", 199) + "*a]"; },
                   NODE_ERROR},
        BudgetCase{"10485760 bytes of scalar text", [] { return long_scalar_aliases(524'288, 19, false); }, "ok"},
        BudgetCase{"10485761 bytes of scalar text", [] { return long_scalar_aliases(524'288, 19, true); },
                   BYTE_ERROR}));

TEST(Budgets, KeysAreNodes) {
    // A mapping of k entries is 1 + 2k nodes: 99,999 entries make 199,999,
    // one more entry 200,001.
    std::string text = "{";
    // Each entry ends in a comma, so the flow mapping closes right after a trailing comma; the two
    // endings below append "}" or "z: 0}".
    for (int i = 0; i < 99'999; ++i) text += std::to_string(i) + ": 0,";
    // Keeps the source under the byte limit so that the size error cannot mask the node error; the
    // 10 bytes leave room for the longer ending.
    ASSERT_LT(text.size() + 10, MAX_FRONTMATTER_BYTES);
    EXPECT_EQ(outcome(text + "}"), "ok");
    EXPECT_EQ(outcome(text + "z: 0}"), NODE_ERROR);
}

TEST(Budgets, AnExponentialAliasBombStopsEarly) {
    // Nine levels of nine aliases each: about 4e8 nodes if expanded.
    std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
    // Each level lists nine aliases of the previous one, so level 9 would expand to 9^9, about
    // 3.9e8 scalars.
    for (int level = 1; level <= 9; ++level) {
        const std::string prev = "*l" + std::to_string(level - 1);
        text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" +
                repeated(prev + ", ", 8) + prev + "]\n";
    }
    // Here the YAML reader's own repetition limit trips first, so the error is a yaml error, not
    // the node budget.
    EXPECT_EQ(outcome(text), "zuv::yaml YAML parse error: repetition limit exceeded");
    // Wider levels exhaust the node budget before the repetition limit.
    std::string wide = "l0: &l0 " + flow_items(400) + "\n";
    for (int level = 1; level <= 4; ++level) {
        const std::string prev = "*l" + std::to_string(level - 1);
        wide += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + repeated(prev + ", ", 39) +
                prev + "]\n";
    }
    EXPECT_EQ(outcome(wide), NODE_ERROR);
}

TEST(Budgets, EmptyTextIsNull) {
    // An empty document is a null value, not an error.
    auto value = parse_frontmatter_yaml("");
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->is_null());
}

struct YamlErrorCase {
    const char* what;
    const char* text;
    // Only the text after the "zuv::yaml YAML parse error: " prefix.
    const char* message;
};

void PrintTo(const YamlErrorCase& c, std::ostream* os) { *os << c.what; }

class YamlErrors : public ::testing::TestWithParam<YamlErrorCase> {};

TEST_P(YamlErrors, AreYamlErrorsWithTheLayerText) {
    EXPECT_EQ(outcome(GetParam().text), std::string("zuv::yaml YAML parse error: ") + GetParam().message);
}

// A repeated key in one mapping is an error. An integer beyond the u128 range is rejected rather
// than turned into a string or float. A "..." followed by more content is a second document and is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Table, YamlErrors,
    ::testing::Values(
        YamlErrorCase{"duplicate key", "title: a\ntitle: b", "duplicate entry with key \"title\" at line 2 column 1"},
        YamlErrorCase{"twenty nines", "n: 99999999999999999999",
                      "invalid type: integer `99999999999999999999` as u128, expected any YAML value at line 1 column 4"},
        YamlErrorCase{"second document", "a: 1\n...\nb: 2",
                      "deserializing from YAML containing more than one document is not supported"},
        YamlErrorCase{"syntax", "a: [1", "did not find expected ',' or ']' at line 2 column 1, while parsing a flow "
                                         "sequence at line 1 column 4"},
        YamlErrorCase{"unknown anchor", "a: *nope", "unknown anchor at line 1 column 4"}));

TEST(Reading, ResolvesScalarsAndKeepsTheSameKeyInTwoMappings) {
    // Resolution rules shown here: a leading zero keeps 0123 a string, 0x1F is hexadecimal 31,
    // .NaN is a float NaN, and 1e400, beyond the double range, stays a string.
    const YamlValue value = parsed("a: 0123\nb: 0x1F\nc: .NaN\nd: 1e400\ne: {k: 1}\nf: {k: 2}");
    const YamlMapping& top = value.as_mapping();
    EXPECT_TRUE(*top.find("a") == str("0123"));
    EXPECT_TRUE(*top.find("b") == u64(31));
    EXPECT_TRUE(std::isnan(top.find("c")->as_number().as_float()));
    EXPECT_TRUE(*top.find("d") == str("1e400"));
    // `k` appears in both e and f; a key repeated across different mappings is not a duplicate.
    EXPECT_TRUE(*top.find("f") == map({{str("k"), u64(2)}}));
}

// ---- The imports list ----------------------------------------------------------

std::string import_outcome(std::string_view imports_yaml) {
    // The text is the value of `imports` itself, not a whole frontmatter, and it must parse. That
    // way only the import layer's errors reach the comparison.
    const YamlValue value = parsed(imports_yaml);
    auto imports = parse_frontmatter_imports(value);
    if (imports) return "ok";
    EXPECT_FALSE(imports.error().span.has_value());
    return std::string(error_code(imports.error().kind)) + " " + error_message(imports.error());
}

struct EntryCase {
    const char* what;
    const char* yaml;  // the value of `imports`
    // A std::string rather than a pointer, so the NUL case's expected text, written with the ""s
    // literal, keeps its embedded NUL byte.
    std::string reason;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.what; }

class ImportEntries : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ImportEntries, FailWithTheirReason) {
    EXPECT_EQ(import_outcome(GetParam().yaml),
              std::string("zuv::import import error: ") + GetParam().reason);
}

// Keys are checked in entry order, so the first bad key reports. `path` is validated before `as`.
// A path must start with "./" or "../", so bare and absolute paths fail, and a NUL after "./a"
// still fails that check. `as` and `names` cannot both be present, and `names` must be a non-empty
// list of distinct identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, ImportEntries,
    ::testing::Values(
        EntryCase{"not a sequence", "{path: ./a.zuv}", "imports must be a YAML sequence (in frontmatter)"},
        EntryCase{"a string is not a sequence", "./a.zuv", "imports must be a YAML sequence (in frontmatter)"},
        EntryCase{"entry not a mapping", "[./a.zuv]", "imports[0]: each entry must be a mapping (in frontmatter)"},
        EntryCase{"index of a later entry", "[{path: ./a.zuv}, 5]",
                  "imports[1]: each entry must be a mapping (in frontmatter)"},
        EntryCase{"non-string key", "[{1: x, path: ./a.zuv}]", "imports[0]: keys must be strings (in frontmatter)"},
        EntryCase{"unknown key", "[{path: ./a.zuv, alias: x}]", "imports[0]: unknown key 'alias' (in frontmatter)"},
        EntryCase{"the first offending key decides", "[{alias: x, 1: y}]",
                  "imports[0]: unknown key 'alias' (in frontmatter)"},
        EntryCase{"missing path", "[{as: x}]", "imports[0]: missing required key 'path' (in frontmatter)"},
        EntryCase{"path not a string", "[{path: 5}]", "imports[0]: 'path' must be a string (in frontmatter)"},
        EntryCase{"path null", "[{path: }]", "imports[0]: 'path' must be a string (in frontmatter)"},
        EntryCase{"bare path", "[{path: lib.zuv}]",
                  "imports[0]: invalid path \"lib.zuv\": must start with './' or '../' (in frontmatter)"},
        EntryCase{"absolute path", "[{path: /lib.zuv}]",
                  "imports[0]: invalid path \"/lib.zuv\": must start with './' or '../' (in frontmatter)"},
        EntryCase{"NUL in the path", "[{path: \"./a\\0b\"}]",
                  "imports[0]: invalid path \"./a\0b\": must start with './' or '../' (in frontmatter)"s},
        EntryCase{"the path is tested before as", "[{path: x, as: 1}]",
                  "imports[0]: invalid path \"x\": must start with './' or '../' (in frontmatter)"},
        EntryCase{"as and names", "[{path: ./a.zuv, as: m, names: [f]}]",
                  "imports[0]: 'as' and 'names' are mutually exclusive (in frontmatter)"},
        EntryCase{"as not a string", "[{path: ./a.zuv, as: 1}]", "imports[0]: 'as' must be a string (in frontmatter)"},
        EntryCase{"as not an identifier", "[{path: ./a.zuv, as: 9lives}]",
                  "imports[0]: invalid identifier '9lives' for 'as': must start with a letter or '_' and contain "
                  "only alphanumeric characters or '_' (in frontmatter)"},
        EntryCase{"names not a sequence", "[{path: ./a.zuv, names: f}]",
                  "imports[0]: 'names' must be a sequence (in frontmatter)"},
        EntryCase{"names empty", "[{path: ./a.zuv, names: []}]", "imports[0]: names cannot be empty (in frontmatter)"},
        EntryCase{"name not a string", "[{path: ./a.zuv, names: [f, 1]}]",
                  "imports[0]: each name in 'names' must be a string (in frontmatter)"},
        EntryCase{"name not an identifier", "[{path: ./a.zuv, names: [a-b]}]",
                  "imports[0]: invalid identifier 'a-b' in 'names': must start with a letter or '_' and contain "
                  "only alphanumeric characters or '_' (in frontmatter)"},
        EntryCase{"name repeated", "[{path: ./a.zuv, names: [a, b, a]}]",
                  "imports[0]: duplicate name 'a' in 'names' (in frontmatter)"}));

TEST(ImportEntries, TheFullMessageOfAMissingPath) {
    auto imports = parse_frontmatter_imports(parsed("[{as: x}]"));
    ASSERT_FALSE(imports);
    // Without the code prefix, the message itself begins "import error:".
    EXPECT_EQ(error_message(imports.error()), "import error: imports[0]: missing required key 'path' (in frontmatter)");
}

// Only `path` gives a Merge import, `as` gives an Alias, and `names` gives a Selective one. Key
// order inside an entry does not matter; the third entry lists `names` before `path`.
TEST(ImportEntries, GiveRecordsInTheirForms) {
    auto imports = parse_frontmatter_imports(
        parsed("- path: ./a.zuv\n- {path: ../lib/b.zuv, as: _b2}\n- {names: [x, y_1], path: ./c.zuv}"));
    ASSERT_TRUE(imports) << error_message(imports.error());
    ASSERT_EQ(imports->size(), 3u);
    EXPECT_EQ((*imports)[0].path, "./a.zuv");
    EXPECT_EQ((*imports)[0].form(), ImportFormKind::Merge);
    EXPECT_EQ((*imports)[1].path, "../lib/b.zuv");
    EXPECT_EQ((*imports)[1].alias, std::optional<std::string>("_b2"));
    EXPECT_EQ((*imports)[1].form(), ImportFormKind::Alias);
    EXPECT_EQ((*imports)[2].names, (std::vector<std::string>{"x", "y_1"}));
    EXPECT_EQ((*imports)[2].form(), ImportFormKind::Selective);
}

TEST(ImportEntries, At256EntriesPassAnd257FailBeforeAnyEntryIsExamined) {
    // Builds 256 valid entries, which is the maximum.
    EXPECT_EQ(import_outcome("[" + repeated("{path: ./a.zuv}, ", 255) + "{path: ./a.zuv}]"), "ok");
    // All 257 entries are non-mappings and would each fail on their own, but the count error comes
    // first, so the length is checked before any entry.
    EXPECT_EQ(import_outcome("[" + repeated("bad, ", 256) + "bad]"),
              "zuv::resource_limit resource limit exceeded: imports exceeds maximum of 256 entries (in frontmatter)");
}

// ---- Merging -------------------------------------------------------------------

std::string yaml_text(const YamlMapping& value) {
    auto text = frontmatter_to_yaml(value);
    if (!text) return "<error: " + error_message(text.error()) + ">";
    return text->value_or("<none>");
}

struct MergeCase {
    const char* what;
    const char* ancestor;
    const char* descendant;
    // Compared with the exact text `frontmatter_to_yaml` produces, trailing line feed included.
    const char* merged;  // as written back
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.what; }

class Merging : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merging, GivesTheMergedMapping) {
    const auto& c = GetParam();
    const YamlValue ancestor = parsed(c.ancestor);
    const YamlValue descendant = parsed(c.descendant);
    // A copy taken before merging; the last check proves the merge leaves its ancestor input
    // unchanged.
    const YamlValue ancestor_before = ancestor;
    auto merged = merge_frontmatter(ancestor.as_mapping(), descendant.as_mapping(), 0);
    ASSERT_TRUE(merged) << error_message(merged.error());
    EXPECT_EQ(yaml_text(*merged), c.merged);
    EXPECT_TRUE(ancestor == ancestor_before);
}

// The descendant's value wins, ancestor keys keep their order, and new descendant keys follow in
// their own order. Only two untagged mappings merge key by key; a scalar, a sequence or a tagged
// mapping replaces the ancestor value outright. `imports`, `type` and `extends` are dropped at the
// top level only. Non-string keys vanish at every level. When nothing remains, no text is written.
INSTANTIATE_TEST_SUITE_P(
    Table, Merging,
    ::testing::Values(
        MergeCase{"descendant wins, ancestor order first", "title: Base\ntone: formal", "title: Child",
                  "title: Child\ntone: formal\n"},
        MergeCase{"keys only the descendant has come last", "a: 1", "z: 2\nb: 3", "a: 1\nz: 2\nb: 3\n"},
        MergeCase{"nested mappings merge key by key", "meta: {a: 1, b: 2}", "meta: {b: 3, c: 4}",
                  "meta:\n  a: 1\n  b: 3\n  c: 4\n"},
        MergeCase{"a scalar replaces a mapping", "meta: {a: 1}", "meta: 5", "meta: 5\n"},
        MergeCase{"a mapping replaces a scalar", "meta: 5", "meta: {a: 1}", "meta:\n  a: 1\n"},
        MergeCase{"sequences are replaced", "list: [1, 2]", "list: [3]", "list:\n- 3\n"},
        MergeCase{"a tagged mapping is not merged", "m: {a: 1}", "m: !t {b: 2}", "m: !t\n  b: 2\n"},
        MergeCase{"reserved keys at the top are never inherited",
                  "imports: [{path: ./a.zuv}]\ntype: zuv\nextends: ./x.zuv\nkeep: 1",
                  "imports: [{path: ./b.zuv}]\ntype: zuv\nextends: ./y.zuv", "keep: 1\n"},
        MergeCase{"reserved keys below the top stay", "meta: {imports: 1, type: a}", "meta: {extends: b}",
                  "meta:\n  imports: 1\n  type: a\n  extends: b\n"},
        MergeCase{"non-string keys disappear at every level", "1: a\nm: {2: b, k: c}", "3: d\nm: {4: e}",
                  "m:\n  k: c\n"},
        MergeCase{"all keys dropped: nothing written", "type: zuv\n1: x", "imports: []", "<none>"}));

TEST(Merging, AlongAChainTheMostDerivedValueWins) {
    const YamlValue root = parsed("a: root\nb: root\nm: {x: 1}");
    const YamlValue middle = parsed("b: middle\nc: middle\nm: {y: 2}");
    const YamlValue leaf = parsed("c: leaf\nm: {x: 3}");
    // The merged result is fed back in as the ancestor for the next step: root with middle first,
    // then that result with leaf.
    auto stored = merge_frontmatter(root.as_mapping(), middle.as_mapping(), 0);
    ASSERT_TRUE(stored);
    auto merged = merge_frontmatter(*stored, leaf.as_mapping(), 0);
    ASSERT_TRUE(merged);
    // Traced: a keeps root's value and b takes middle's. In m, x becomes 3 from leaf and y stays 2
    // from middle. c, absent from root, comes after root's keys with leaf's value.
    EXPECT_EQ(yaml_text(*merged), "a: root\nb: middle\nm:\n  x: 3\n  y: 2\nc: leaf\n");
}

// Both sides share a chain of `levels` nested mappings below the top.
YamlMapping chain(std::size_t levels, const char* leaf) {
    // chain(2) gives {k: {k: {leaf: …}}}: the loop wraps levels − 1 times, and the outer mapping
    // adds one more level of `k`.
    YamlValue value = map({{str("leaf"), str(leaf)}});
    for (std::size_t i = 1; i < levels; ++i) value = map({{str("k"), value}});
    return mapping({{str("k"), value}});
}

TEST(Merging, DepthOf64PassesAnd65Fails) {
    // Both sides have `k` at each of the 64 levels, so the merge recurses through all of them,
    // which is the limit.
    auto deepest = merge_frontmatter(chain(64, "a"), chain(64, "b"), 0);
    ASSERT_TRUE(deepest) << error_message(deepest.error());
    auto too_deep = merge_frontmatter(chain(65, "a"), chain(65, "b"), 0);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().kind, ErrorKind::ResourceLimit);
    EXPECT_EQ(error_message(too_deep.error()),
              "resource limit exceeded: frontmatter merge depth exceeds maximum of 64");
    // Only a chain that both sides share counts.
    EXPECT_TRUE(merge_frontmatter(chain(100, "a"), mapping({}), 0));
}

TEST(Merging, BigMappingsMergeInLinearTime) {
    YamlMapping ancestor;
    YamlMapping descendant;
    // The ancestor has k0–k199999. The descendant has the even keys k0–k399998: 100,000 of them
    // overlap and 100,000 are new, giving 300,000 in all.
    for (int i = 0; i < 200'000; ++i) {
        ancestor.insert(YamlValue("k" + std::to_string(i)), u64(1));
        descendant.insert(YamlValue("k" + std::to_string(i * 2)), u64(2));
    }
    auto merged = merge_frontmatter(ancestor, descendant, 0);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->size(), 300'000u);
    // k2 exists on both sides, so the descendant's 2 wins; k3 is ancestor-only and keeps 1.
    EXPECT_TRUE(*merged->find("k2") == u64(2));
    EXPECT_TRUE(*merged->find("k3") == u64(1));
}

// ---- Writing back ----------------------------------------------------------------

struct WriteCase {
    const char* what;
    // Each case writes a one-entry mapping {k: value}, so every expected text begins "k:".
    YamlValue value;  // the value of the key `k`
    std::string text;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.what; }

class WritingBack : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WritingBack, GivesTheWrittenForm) {
    EXPECT_EQ(yaml_text(mapping({{str("k"), GetParam().value}})), GetParam().text);
}

// Strings that would read back as booleans, null or numbers are single-quoted. "yes" and "1e400"
// stay plain because, as Reading shows, they are already read back as strings. Multi-line text
// uses a literal block: strip (|-) without a final line feed, clip (|) with one, and an
// indentation digit when the first line starts with a space. A TAB at the start forces double
// quotes. Integral floats keep ".0" so they read back as floats. Sequences sit at their key's
// indentation, and nested mappings indent by two.
INSTANTIATE_TEST_SUITE_P(
    Scalars, WritingBack,
    ::testing::Values(
        WriteCase{"plain string", str("hello world"), "k: hello world\n"},
        WriteCase{"string true in single quotes", str("true"), "k: 'true'\n"},
        WriteCase{"string False in single quotes", str("False"), "k: 'False'\n"},
        WriteCase{"empty string", str(""), "k: ''\n"},
        WriteCase{"tilde string", str("~"), "k: '~'\n"},
        WriteCase{"string null", str("NULL"), "k: 'NULL'\n"},
        WriteCase{"integer form", str("0x1F"), "k: '0x1F'\n"},
        WriteCase{"float form", str(".inf"), "k: '.inf'\n"},
        WriteCase{"128-bit integer form", str("99999999999999999999"), "k: '99999999999999999999'\n"},
        WriteCase{"leading zero", str("007"), "k: '007'\n"},
        WriteCase{"yes stays plain", str("yes"), "k: yes\n"},
        WriteCase{"1e400 stays plain", str("1e400"), "k: 1e400\n"},
        WriteCase{"an indicator: quoted as the emitter chooses", str("- item"), "k: '- item'\n"},
        WriteCase{"a colon and space", str("a: b"), "k: 'a: b'\n"},
        WriteCase{"two lines: literal block", str("line one\nline two"), "k: |-\n  line one\n  line two\n"},
        WriteCase{"final line feed: clip", str("x\n"), "k: |\n  x\n"},
        WriteCase{"leading space: indentation hint", str(" a\nb"), "k: |2-\n   a\n  b\n"},
        WriteCase{"TAB in a literal block", str("a\tb\nc"), "k: |-\n  a\tb\n  c\n"},
        WriteCase{"a space before a line feed: literal block", str("a \nb"), "k: |-\n  a \n  b\n"},
        WriteCase{"a space at the end: literal block", str("a\nb "), "k: |-\n  a\n  b \n"},
        WriteCase{"a line of spaces: literal block", str("a\n \nb"), "k: |-\n  a\n   \n  b\n"},
        WriteCase{"TAB first: double-quoted", str("\ta\nb"), "k: \"\\ta\\nb\"\n"},
        WriteCase{"a long key on its line", map({{YamlValue(std::string(200, 'k')), u64(1)}}),
                  "k:\n  " + std::string(200, 'k') + ": 1\n"},
        WriteCase{"outside the BMP unescaped", str("\xF0\x9F\x98\x80 smile"), "k: \xF0\x9F\x98\x80 smile\n"},
        WriteCase{"outside the BMP in a block", str("\xF0\x9F\x98\x80\nb"), "k: |-\n  \xF0\x9F\x98\x80\n  b\n"},
        WriteCase{"null", YamlValue(), "k: null\n"},
        WriteCase{"booleans", YamlValue(false), "k: false\n"},
        WriteCase{"integer", u64(42), "k: 42\n"},
        WriteCase{"negative integer", YamlValue(YamlNumber::from_signed(-7)), "k: -7\n"},
        WriteCase{"float", YamlValue(YamlNumber::from_float(2.5)), "k: 2.5\n"},
        WriteCase{"integral float keeps its point", YamlValue(YamlNumber::from_float(3.0)), "k: 3.0\n"},
        WriteCase{"infinity", YamlValue(YamlNumber::from_float(-INFINITY)), "k: -.inf\n"},
        WriteCase{"nan", YamlValue(YamlNumber::from_float(NAN)), "k: .nan\n"},
        WriteCase{"tagged", YamlValue(std::string("env"), str("HOME")), "k: !env HOME\n"},
        WriteCase{"bare tag", YamlValue(std::string("!"), str("x")), "k: ! x\n"},
        WriteCase{"empty mapping", map({}), "k: {}\n"},
        WriteCase{"empty sequence", seq({}), "k: []\n"},
        WriteCase{"sequence at the key's indentation", seq({u64(1), seq({u64(2)})}), "k:\n- 1\n- - 2\n"},
        WriteCase{"nested mapping indented by 2", map({{str("a"), map({{str("b"), u64(1)}})}}),
                  "k:\n  a:\n    b: 1\n"},
        WriteCase{"mapping inside a sequence", seq({map({{str("a"), u64(1)}, {str("b"), u64(2)}})}),
                  "k:\n- a: 1\n  b: 2\n"}));

TEST(WritingBack, LongScalarsAreNeverFolded) {
    // 601 characters, well past usual emitter widths, still come out on one line.
    const std::string long_text = std::string(300, 'w') + " " + std::string(300, 'v');
    EXPECT_EQ(yaml_text(mapping({{str("k"), YamlValue(long_text)}})), "k: " + long_text + "\n");
}

TEST(WritingBack, WhiteSpaceThatEndsTheLastValueStays) {
    // The text ends in the emitter's line break; libyaml's "..." after a kept
    // block goes, the block's own empty lines stay.
    const std::pair<YamlValue, std::string> cases[] = {
        {str("a\n\n\n"), "k: |+\n  a\n\n\n"},
        {str("a\xC2\xA0"), "k: a\xC2\xA0\n"},
        {str("\xC2\xA0"), "k: \xC2\xA0\n"},
        {str("x\n\xE3\x80\x80"), "k: |-\n  x\n  \xE3\x80\x80\n"},
        {str("x\n\t"), "k: |-\n  x\n  \t\n"},
        {str("a\nb  "), "k: |-\n  a\n  b  \n"},
        {str("\n"), "k: |2+\n\n"},
        {seq({str("x\n\n")}), "k:\n- |+\n  x\n\n"},
    };
    // Each case sits after another entry, so the value under test is the last one written, where
    // trailing white space is most at risk.
    for (const auto& [value, text] : cases) {
        const YamlMapping written = mapping({{str("a"), u64(1)}, {str("k"), value}});
        EXPECT_EQ(yaml_text(written), "a: 1\n" + text);
        // Reading the text back must give the same mapping, so the trailing line feeds and spaces
        // written above are not lost.
        EXPECT_TRUE(parsed(yaml_text(written)) == YamlValue(written)) << text;
    }
}

TEST(WritingBack, AKeyThatStartsLikeImportsIsWrittenAsAnyOther) {
    // The pass-through drops only the `imports` key itself.
    EXPECT_EQ(yaml_text(mapping({{str("imports:x"), map({{str("a"), u64(1)}})},
                                 {str("it's"), str("imports:y")},
                                 {str("m"), map({{str("imports:z"), u64(2)}})},
                                 {str("imports:it's"), u64(3)}})),
              "imports:x:\n  a: 1\nit's: imports:y\nm:\n  imports:z: 2\nimports:it's: 3\n");
}

TEST(WritingBack, AnEmptyMappingWritesNothing) {
    auto text = frontmatter_to_yaml(YamlMapping());
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->has_value());
}

TEST(WritingBack, KeysInTheMappingsOrderAndNonStringKeysAsTheyAre) {
    // Keys keep insertion order rather than being sorted, and the integer key 5 is written plain.
    EXPECT_EQ(yaml_text(mapping({{str("z"), u64(1)}, {str("a"), u64(2)}, {u64(5), str("five")}})),
              "z: 1\na: 2\n5: five\n");
}

TEST(WritingBack, ReadsBackAsTheSameMapping) {
    // Mixes the hard cases: a quoted "true", escaped line feeds and TABs, every number form, a
    // named tag, a bare "!" tag, and a \U escape outside the BMP.
    const YamlValue original = parsed(
        "title: \"true\"\nbody: \"two\\nlines\\n\"\nt: \"a\\tb\\nc\"\nn: [1, 2.5, -3, .inf, null]\n"
        "m: {x: !env y, z: ! q}\nu: \"\\U0001F600\"\n");
    const std::string text = yaml_text(original.as_mapping());
    EXPECT_TRUE(parsed(text) == original) << text;
}

// ---- A small native stack -------------------------------------------------------
// Reading, merging and writing the deepest frontmatter the limits allow on the
// thread stacks Python threads may have: a result, or the clean error when
// the stack runs short, never a crash.

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;  // frames are several times bigger
#else
// Sanitizer builds allow guard errors at any stack size, because their frames are several times
// larger.
constexpr bool SANITIZED = false;
#endif

// Each deep case runs on 64, 128 and 256 KiB stacks.
constexpr std::size_t SMALL_STACKS[] = {64 * 1024, 128 * 1024, 256 * 1024};

// "ok" and the result checked by `same`, or the kind and the message.
template <class T>
std::string stack_outcome(const Result<T>& result, const std::function<bool(const T&)>& same) {
    // A failure becomes code and message, as in `outcome`. A success becomes "ok" only if `same`
    // accepts it, so a wrong result cannot pass as success.
    if (!result) return std::string(error_code(result.error().kind)) + " " + error_message(result.error());
    return same(*result) ? "ok" : "a different result";
}

// Whether an outcome on a stack of `bytes` is acceptable: the result, or the
// guard's error of the given kind; a result where the stack is big enough.
void expect_result_or_guard(const std::string& outcome, std::size_t bytes, ErrorKind kind,
                            const std::string& what) {
    // A result is always acceptable; everything below judges a failure.
    if (outcome == "ok") return;
    EXPECT_TRUE(outcome.starts_with(std::string(error_code(kind)) + " ")) << what << ": " << outcome;
    // The failure must be the native-stack guard's error, not some other limit.
    EXPECT_NE(outcome.find(NATIVE_STACK_EXHAUSTED), std::string::npos) << what << ": " << outcome;
    // Outside sanitizer builds, 128 KiB and 256 KiB must give a result; only the 64 KiB stack may
    // hit the guard.
    EXPECT_TRUE(SANITIZED || bytes < 128 * 1024) << what << " at " << bytes << ": " << outcome;
}

// `levels` block mappings nested inside each other, the innermost holding `leaf`.
std::string nested_block_mappings(std::size_t levels, const std::string& leaf) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) {
        // Level i is indented 2i spaces; only the innermost key takes `leaf`. For example, 2
        // levels with leaf v give "k:\n  k: v\n".
        text += std::string(2 * i, ' ') + "k" + (i + 1 < levels ? ":\n" : ": " + leaf + "\n");
    }
    return text;
}

struct DeepCase {
    const char* what;
    std::function<std::string()> text;
};

// Each case reaches 128 levels, the deepest the reader accepts; 1024 real brackets fail at column
// 129.
const DeepCase DEEPEST_FRONTMATTER[] = {
    {"128 block mappings", [] { return nested_block_mappings(128, "v"); }},
    {"128 flow sequences", [] { return std::string(128, '[') + std::string(128, ']'); }},
    {"128 flow mappings", [] { return repeated("{k: ", 128) + "v" + std::string(128, '}'); }},
    {"a local tag on each of 128 collections", [] { return repeated("!t [", 128) + std::string(128, ']'); }},
    {"128 levels through nested aliases",
     [] {
         // Each anchor holds two more levels and an alias of the one before.
         std::string text = "a0: &a0 [[x]]\n";
         // a0 is 2 levels, and each anchor adds 2, so a62 is 126 deep. "deepest" adds one sequence
         // and the top mapping adds one more: 128.
         for (int i = 1; i < 63; ++i) {
             text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [[*a" +
                     std::to_string(i - 1) + "]]\n";
         }
         return text + "deepest: [*a62]\n";
     }},
};

// Where `work` starts: a little above the guard's floor, so that the first
// level of each pass, a few frames further down, meets the guard.
constexpr std::size_t ABOVE_THE_GUARD = 2048;

TEST(SmallStack, EachPassStopsAtTheGuardWithItsOwnError) {
    const std::string deep_text = nested_block_mappings(128, "v");
    // Parsed on the test's normal stack, so only the write inside the guard is under test.
    const YamlValue deep = parsed(deep_text);
    // Shared chains of 64, at the merge-depth limit, so the merge can fail only on stack, not on
    // depth.
    const YamlMapping shared_a = chain(64, "a");
    const YamlMapping shared_b = chain(64, "b");
    std::string read;
    std::string merged;
    std::string written;
    // Each pass starts a little above the guard and gets no further; each must report its own kind
    // and message rather than crash.
    run_on_stack(256 * 1024, [&] {
        call_at_guard(
            [&] {
                read = stack_outcome<YamlValue>(parse_frontmatter_yaml(deep_text),
                                                [](const YamlValue&) { return true; });
                merged = stack_outcome<YamlMapping>(merge_frontmatter(shared_a, shared_b, 0),
                                                    [](const YamlMapping&) { return true; });
                written = stack_outcome<std::optional<std::string>>(
                    frontmatter_to_yaml(deep.as_mapping()),
                    [](const std::optional<std::string>&) { return true; });
            },
            ABOVE_THE_GUARD);
    });
    // Reading fails as a yaml error positioned at the first collection.
    EXPECT_EQ(read,
              "zuv::yaml YAML parse error: collections nested too deep for this thread (native stack "
              "nearly exhausted) at line 1 column 1");
    // Merging reports a resource_limit error with its own wording.
    EXPECT_EQ(merged,
              "zuv::resource_limit resource limit exceeded: frontmatter merge nested too deep for this "
              "thread (native stack nearly exhausted)");
    // Writing back reports under the yaml kind, worded for writing.
    EXPECT_EQ(written,
              "zuv::yaml YAML parse error: value nested too deep to write on this thread (native stack "
              "nearly exhausted)");
}

TEST(SmallStack, TheDeepestFrontmatterReadsOrFailsCleanly) {
    for (const DeepCase& c : DEEPEST_FRONTMATTER) {
        const std::string text = c.text();
        // Expected value parsed on the full stack; the small-stack read must equal it exactly or
        // fail with the guard error.
        const YamlValue expected = parsed(text);
        for (std::size_t bytes : SMALL_STACKS) {
            std::string outcome;
            run_on_stack(bytes, [&] {
                outcome = stack_outcome<YamlValue>(parse_frontmatter_yaml(text),
                                                   [&](const YamlValue& v) { return v == expected; });
            });
            expect_result_or_guard(outcome, bytes, ErrorKind::Yaml, c.what);
        }
    }
}

TEST(SmallStack, MergingAlongAChainAndWritingBackTheDeepestFrontmatter) {
    // Three templates share a chain of 64 nested mappings (the merge limit),
    // each below it 63 more levels of its own: 128 levels in all.
    std::vector<YamlValue> chain_values;
    for (const char* name : {"root", "middle", "leaf"}) {
        // 63 flow sequences around the template's name, under its own key, so no two templates
        // share this part.
        std::string own = "own_" + std::string(name) + ": " + repeated("[", 63) + name + std::string(63, ']');
        // Placed under 64 block mappings of `k`, the shared part the merge must recurse through.
        std::string text = nested_block_mappings(64, "{" + own + "}");
        chain_values.push_back(parsed(text));
    }
    // Two steps, root with middle and then that with leaf; a failure in the first step is returned
    // as is.
    const auto merge_chain = [&]() -> Result<YamlMapping> {
        auto middle = merge_frontmatter(chain_values[0].as_mapping(), chain_values[1].as_mapping(), 0);
        if (!middle) return middle;
        return merge_frontmatter(*middle, chain_values[2].as_mapping(), 0);
    };
    // Reference results are computed on the normal stack before the small-stack runs.
    auto expected = merge_chain();
    ASSERT_TRUE(expected) << error_message(expected.error());
    auto expected_text = frontmatter_to_yaml(*expected);
    // The merged mapping is not empty, so text must be present, not only a success.
    ASSERT_TRUE(expected_text && *expected_text) << error_message(expected_text.error());
    // Confirms the reference text reads back as the merged mapping.
    ASSERT_TRUE(parsed(**expected_text) == YamlValue(*expected));
    for (std::size_t bytes : SMALL_STACKS) {
        std::string merged;
        std::string written;
        run_on_stack(bytes, [&] {
            // Compared as whole YAML values against the full-stack merge.
            merged = stack_outcome<YamlMapping>(
                merge_chain(), [&](const YamlMapping& m) { return YamlValue(m) == YamlValue(*expected); });
            written = stack_outcome<std::optional<std::string>>(
                frontmatter_to_yaml(*expected),
                [&](const std::optional<std::string>& t) { return t == *expected_text; });
        });
        expect_result_or_guard(merged, bytes, ErrorKind::ResourceLimit, "merging");
        // Writing back must produce the reference text byte for byte, or fail with the guard's
        // yaml error.
        expect_result_or_guard(written, bytes, ErrorKind::Yaml, "writing back");
    }
}

}  // namespace
}  // namespace zuv
