// Source-map recording (builder, window, line table) and Source Map v3
// output (caps, placement in the final text, Base64 VLQ mappings).
#include "sourcemap.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zuv {
namespace {

// Builds a builder whose entry source, index 0, has the given key and text and the fixed name
// "name".
MapBuilder builder_for(std::string key, std::string text) {
    return MapBuilder(share_text(std::move(key)), share_text("name"), share_text(std::move(text)));
}

// Adds a source named "name:" plus its key, so a test can see whose name was kept, and returns the
// index add_source gives it.
std::uint32_t add(MapBuilder& builder, const std::string& key, std::string text) {
    return builder.add_source(share_text(key), share_text("name:" + key),
                              share_text(std::move(text)));
}

// Test names from the rows' descriptions.
template <class Row>
std::string row_name(const testing::TestParamInfo<Row>& info) {
    // gtest parameter names may hold only letters, digits and underscores, so every other
    // character of the row's description becomes '_'. The cast to unsigned char keeps bytes above
    // 0x7F valid arguments to std::isalnum.
    std::string name;
    for (const char c : std::string_view(info.param.what)) {
        name += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
    }
    return name;
}

// ---- A reference decoder, so that tests state positions, not VLQ text ----

struct Decoded {
    // A decoded mapping entry: generated line and column, then source index, source line and
    // source column, all absolute.
    std::uint32_t line, column, source, source_line, source_column;
    bool operator==(const Decoded&) const = default;
};

// Reads one Base64 VLQ number starting at `at` and advances `at` past it. Each character's
// alphabet index gives six bits: the low five are payload, least significant group first, and bit
// 32 means another character follows. The lowest bit of the result is the sign. Example: "K" is
// 10, giving +5; "L" is 11, giving -5; "gB" is 32 then 1, so value 32 and +16.
std::int64_t read_vlq(std::string_view text, std::size_t& at) {
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint64_t value = 0;
    int shift = 0;
    for (;;) {
        const auto digit = alphabet.find(text.at(at++));
        value |= static_cast<std::uint64_t>(digit & 31) << shift;
        shift += 5;
        if ((digit & 32) == 0) break;
    }
    const auto magnitude = static_cast<std::int64_t>(value >> 1);
    return (value & 1) ? -magnitude : magnitude;
}

// Expands a mappings string into absolute entries. Every field is a delta from the previous entry;
// ';' starts the next generated line and resets only the generated column, while source index,
// line and column carry on across lines. Each segment is read as exactly four numbers. Example:
// "AAAA,KAAK" gives (0,0,0,0,0), then column and source column each +5.
std::vector<Decoded> decode(std::string_view mappings) {
    std::vector<Decoded> out;
    std::int64_t line = 0, column = 0, source = 0, source_line = 0, source_column = 0;
    for (std::size_t at = 0; at < mappings.size();) {
        if (mappings[at] == ';') {
            ++line;
            column = 0;
            ++at;
            continue;
        }
        if (mappings[at] == ',') {
            ++at;
            continue;
        }
        column += read_vlq(mappings, at);
        source += read_vlq(mappings, at);
        source_line += read_vlq(mappings, at);
        source_column += read_vlq(mappings, at);
        out.push_back({static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(column),
                       static_cast<std::uint32_t>(source), static_cast<std::uint32_t>(source_line),
                       static_cast<std::uint32_t>(source_column)});
    }
    return out;
}

// ---- Builder and sources ----------------------------------------------------

TEST(MapBuilderSources, EntryKeyIsStoredAsInputZuv) {
    // The key "<source>" is stored as "input.zuv", and adding either spelling later finds index 0
    // instead of a new source; the entry's text stays "text".
    MapBuilder builder = builder_for("<source>", "text");
    EXPECT_EQ(*builder.source_keys[0], "input.zuv");
    EXPECT_EQ(add(builder, "<source>", "other"), 0u);
    EXPECT_EQ(add(builder, "input.zuv", "other"), 0u);
    EXPECT_EQ(builder.source_keys.size(), 1u);
    EXPECT_EQ(*builder.source_texts[0], "text");
}

TEST(MapBuilderSources, SameKeyTwiceKeepsFirstNameAndText) {
    // A repeated key returns its first index and keeps the first name and text; keys compare
    // exactly, so "/Lib.zuv" becomes a third source. current_source, set to 0 here, is not
    // switched to an added source.
    MapBuilder builder = builder_for("/root/main.zuv", "main");
    builder.current_source = 0;
    EXPECT_EQ(add(builder, "/lib.zuv", "one"), 1u);
    EXPECT_EQ(
        builder.add_source(share_text("/lib.zuv"), share_text("other"), share_text("two")), 1u);
    EXPECT_EQ(add(builder, "/Lib.zuv", "three"), 2u);
    EXPECT_EQ(*builder.source_names[1], "name:/lib.zuv");
    EXPECT_EQ(*builder.source_texts[1], "one");
    EXPECT_EQ(builder.current_source, 0u) << "add_source must not change the current source";
}

TEST(MapBuilderSources, NullTextsAreStoredAsEmpty) {
    // All three texts are null, yet each stored pointer is non-null and the key reads as the empty
    // string.
    MapBuilder builder(nullptr, nullptr, nullptr);
    ASSERT_TRUE(builder.source_keys[0] && builder.source_names[0] && builder.source_texts[0]);
    EXPECT_EQ(*builder.source_keys[0], "");
}

TEST(MapBuilderSegments, PushUsesCurrentSourceAndStopsAtCap) {
    // push_segment(7, 2, 1) fills generated offset, source offset and length and takes the source
    // index from current_source, giving {7, 3, 2, 1}.
    MapBuilder builder = builder_for("a", "text");
    builder.current_source = 3;
    builder.push_segment(7, 2, 1);
    EXPECT_EQ(builder.segments[0], (MapSegment{7, 3, 2, 1}));
    // This fills the builder to exactly MAX_SOURCE_MAP_SEGMENTS segments.
    for (std::size_t i = 1; i < MAX_SOURCE_MAP_SEGMENTS; ++i) builder.push_segment(0, 0, 0);
    EXPECT_EQ(builder.segments.size(), MAX_SOURCE_MAP_SEGMENTS);
    EXPECT_FALSE(builder.truncated) << "exactly the cap is accepted";
    // The first push past the cap is refused and sets truncated, the size staying at the cap.
    builder.push_segment(1, 1, 1);
    EXPECT_TRUE(builder.truncated);
    EXPECT_EQ(builder.segments.size(), MAX_SOURCE_MAP_SEGMENTS);
    // truncated is cleared so the next push shows push_raw_segment setting it by itself.
    builder.truncated = false;
    builder.push_raw_segment({1, 0, 1, 1});
    EXPECT_TRUE(builder.truncated) << "copied segments obey the same cap";
    EXPECT_EQ(builder.segments.size(), MAX_SOURCE_MAP_SEGMENTS);
}

// ---- rebase_window -------------------------------------------------------------

struct WindowCase {
    // rebase_window(first, base, lead, length, trail) acts on the segments from index `first` on:
    // a rendered text of `length` bytes at generated offset `base` loses `lead` bytes at its start
    // and `trail` at its end, and what is kept moves to start at `base`.
    const char* what;
    std::vector<std::uint32_t> offsets;  // generated offsets of the recorded segments
    std::size_t first;
    std::uint32_t base, lead, length, trail;
    std::vector<std::uint32_t> expected;
};

void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.what; }

class RebaseWindow : public testing::TestWithParam<WindowCase> {};

// Each segment gets source offset i and length 1 so they differ, but only the generated offsets
// are compared.
TEST_P(RebaseWindow, KeepsOnlyTheTrimmedText) {
    const WindowCase& c = GetParam();
    MapBuilder builder = builder_for("a", "text");
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
        builder.segments.push_back({c.offsets[i], 0, static_cast<std::uint32_t>(i), 1});
    }
    builder.rebase_window(c.first, c.base, c.lead, c.length, c.trail);
    std::vector<std::uint32_t> got;
    for (const MapSegment& s : builder.segments) got.push_back(s.generated_offset);
    EXPECT_EQ(got, c.expected) << c.what;
}

// Worked row "leading white space dropped": base 10, lead 2, length 6 and trail 1 keep generated
// [12, 15); the segments at 10 and 11 lie wholly in the lead and go, 12 moves to 10 and 14 to 12.
// Where lead plus trail reaches the length, as in the first and sixth rows, nothing is kept from
// `first` on.
INSTANTIATE_TEST_SUITE_P(
    Cases, RebaseWindow,
    testing::Values(
        WindowCase{"empty trimmed text drops all since the index", {1, 10, 11, 12}, 1, 10, 1, 2, 1,
                   {1}},
        WindowCase{"leading white space dropped, first kept byte moves to base", {10, 11, 12, 14},
                   0, 10, 2, 6, 1, {10, 12}},
        WindowCase{"window end excludes the trailing white space", {5, 6, 7}, 0, 5, 0, 3, 1,
                   {5, 6}},
        WindowCase{"segments before the index are untouched", {0, 3, 20}, 2, 20, 0, 4, 0,
                   {0, 3, 20}},
        WindowCase{"index at the end changes nothing", {1, 2}, 2, 0, 1, 1, 0, {1, 2}},
        WindowCase{"trail beyond the length saturates at 0", {5}, 0, 5, 0, 1, 9, {}},
        WindowCase{"base plus length saturates instead of wrapping", {UINT32_MAX - 1}, 0,
                   UINT32_MAX - 1, 0, 10, 0, {UINT32_MAX - 1}}),
    row_name<RebaseWindow::ParamType>);

// A segment that starts in the trimmed lead and runs on into the kept text
// keeps its kept part: otherwise that text would seem to come from the
// segment before the call.
struct ClipCase {
    // Fields: the source text, the segments recorded before trimming as {generated offset, source
    // index, source offset, length}, the window arguments and the segments expected afterwards.
    const char* what;
    std::string source;
    std::vector<MapSegment> recorded;
    std::uint32_t base, lead, length, trail;
    std::vector<MapSegment> expected;
};

void PrintTo(const ClipCase& c, std::ostream* out) { *out << c.what; }

class RebaseClip : public testing::TestWithParam<ClipCase> {};

TEST_P(RebaseClip, KeepsTheKeptPartOfAStraddlingSegment) {
    const ClipCase& c = GetParam();
    MapBuilder builder = builder_for("a", c.source);
    builder.segments = c.recorded;
    // first is 0, so every recorded segment falls under the window.
    builder.rebase_window(0, c.base, c.lead, c.length, c.trail);
    EXPECT_EQ(builder.segments, c.expected) << c.what;
}

// Worked first row: the text segment {10,0,0,6} covers generated 10 to 16 and the kept text starts
// at 13 (base 10 plus lead 3), so its kept part moves to 10 with source offset 0+3 and length 6-3,
// and the interpolation at 16 moves to 13. In the second row the interpolation moves to 10 but
// keeps source offset 0 and length 7.
INSTANTIATE_TEST_SUITE_P(
    Cases, RebaseClip,
    testing::Values(
        // "\n  Hi {{ x }}" with x = X renders "\n  Hi X", trimmed to "Hi X".
        ClipCase{"a text's source moves on with the cut",
                 "\n  Hi {{ x }}",
                 {{10, 0, 0, 6}, {16, 0, 6, 7}}, 10, 3, 7, 0,
                 {{10, 0, 3, 3}, {13, 0, 6, 7}}},
        // "{{ v }}" with v = "  hi": the value's kept part still comes from "{{".
        ClipCase{"an interpolation keeps its source", "{{ v }}", {{10, 0, 0, 7}}, 10, 2, 4, 0,
                 {{10, 0, 0, 7}}},
        // The text "\n " ends before the kept text; what follows it is not its own.
        ClipCase{"a text that ends in the lead is dropped", "\n x", {{10, 0, 0, 2}, {15, 0, 2, 1}},
                 10, 3, 6, 0, {{12, 0, 2, 1}}},
        ClipCase{"a segment running into an empty kept text is dropped", "\n \n",
                 {{10, 0, 0, 3}}, 10, 2, 3, 1, {}}),
    row_name<RebaseClip::ParamType>);

// The segment starts exactly where the kept text does (base 10 plus lead 2), so it moves to 10
// with source index 4, source offset 33 and length 6 unchanged.
TEST(RebaseWindowFields, KeptSegmentKeepsItsOtherFields) {
    MapBuilder builder = builder_for("a", "text");
    builder.segments.push_back({12, 4, 33, 6});
    builder.rebase_window(0, 10, 2, 8, 0);
    ASSERT_EQ(builder.segments.size(), 1u);
    EXPECT_EQ(builder.segments[0], (MapSegment{10, 4, 33, 6}));
}

// ---- Line table -------------------------------------------------------------------

struct PositionCase {
    // The text, a byte offset into it, and the expected zero-based line and column, or nullopt
    // where the offset is no position.
    const char* what;
    std::string text;
    std::uint64_t offset;
    std::optional<LineColumn> expected;
};

void PrintTo(const PositionCase& c, std::ostream* out) { *out << c.what; }

class LinePositions : public testing::TestWithParam<PositionCase> {};

TEST_P(LinePositions, Resolves) {
    const PositionCase& c = GetParam();
    const LineIndex index = build_line_index(c.text);
    EXPECT_EQ(offset_to_line_column(index, c.offset), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinePositions,
    testing::Values(
        PositionCase{"start", "a\nb", 0, LineColumn{0, 0}},
        PositionCase{"after the line feed", "a\nb", 2, LineColumn{1, 0}},
        PositionCase{"the end of the text", "a\nb", 3, LineColumn{1, 1}},
        PositionCase{"past the end", "a\nb", 4, std::nullopt},
        PositionCase{"empty text, offset 0", "", 0, LineColumn{0, 0}},
        PositionCase{"empty text, offset 1", "", 1, std::nullopt},
        PositionCase{"trailing line feed opens an empty last line", "a\n", 2, LineColumn{1, 0}},
        PositionCase{"emoji counts two units", "\xF0\x9F\x98\x80x", 4, LineColumn{0, 2}},
        PositionCase{"inside the emoji", "\xF0\x9F\x98\x80x", 2, std::nullopt},
        PositionCase{"two-byte character counts one unit", "\xC3\xA9x", 2, LineColumn{0, 1}},
        PositionCase{"carriage return is one column", "a\r\nb", 2, LineColumn{0, 2}},
        PositionCase{"ASCII line after a non-ASCII one", "\xC3\xA9\nabc", 6, LineColumn{1, 3}}),
    row_name<LinePositions::ParamType>);

// The mark table must agree with a plain count from the line start at every
// character boundary, also across many marks on one long line.
TEST(LineIndexColumns, MatchACountFromTheLineStart) {
    // The fixed seed keeps the text the same on every run; the pieces mix one- to four-byte
    // characters, '\n' and '\r' until the text reaches at least 5000 bytes.
    std::mt19937 random(7);
    const std::vector<std::string> pieces = {"a",          "\n", "\xC3\xA9", "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80", "\r"};
    std::string text;
    while (text.size() < 5000) text += pieces[random() % pieces.size()];
    const LineIndex index = build_line_index(text);
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    // Runs to text.size() inclusive, since the end of the text is itself a position.
    for (std::size_t at = 0; at <= text.size(); ++at) {
        const auto byte = at < text.size() ? static_cast<unsigned char>(text[at]) : 0;
        // A byte of the form 10xxxxxx continues a character, so only other bytes and the end are
        // boundaries.
        const bool boundary = at == text.size() || (byte & 0xC0) != 0x80;
        const auto got = offset_to_line_column(index, at);
        if (!boundary) {
            EXPECT_EQ(got, std::nullopt) << at;
            continue;
        }
        ASSERT_EQ(got, (LineColumn{line, column})) << at;
        if (at == text.size()) break;
        // The reference count: '\n' opens the next line at column 0; a lead byte of 0xF0 or more
        // starts a four-byte character, two UTF-16 units; any other character, '\r' included, is
        // one. Continuation bytes never reach this point.
        if (byte == '\n') {
            ++line;
            column = 0;
        } else {
            column += byte >= 0xF0 ? 2 : 1;
        }
    }
}

// ---- Caps ----------------------------------------------------------------------------

TEST(SourceMapCaps, TruncatedBuilderGivesOnlyTheSegmentWarning) {
    // The entry text is one byte over the content ceiling, yet with truncated set
    // apply_source_map_caps returns no map and appends only the segment-cap warning after the
    // warnings already present.
    MapBuilder builder = builder_for("a", std::string(MAX_SOURCES_CONTENT_BYTES + 1, 'x'));
    builder.truncated = true;
    std::vector<std::string> warnings = {"earlier"};
    EXPECT_FALSE(apply_source_map_caps(std::move(builder), true, warnings).has_value());
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "earlier",
                            "source map segment cap (1000000 segments) exceeded; no source map "
                            "will be generated"}));
}

// Total content size, whether sourcesContent was requested, and whether it should come out omitted
// and warned about.
struct ContentCase {
    const char* what;
    std::uint64_t total_bytes;  // split over two sources
    bool requested;
    bool omitted;
    bool warned;
};

void PrintTo(const ContentCase& c, std::ostream* out) { *out << c.what; }

class SourcesContentCap : public testing::TestWithParam<ContentCase> {};

TEST_P(SourcesContentCap, Applies) {
    const ContentCase& c = GetParam();
    // The total is split between two sources, the first taking half rounded down, so neither alone
    // exceeds the ceiling and only their sum can.
    MapBuilder builder = builder_for("a", std::string(c.total_bytes / 2, 'x'));
    builder.add_source(share_text("b"), share_text("b"),
                       share_text(std::string(c.total_bytes - c.total_bytes / 2, 'y')));
    std::vector<std::string> warnings;
    auto kept = apply_source_map_caps(std::move(builder), c.requested, warnings);
    ASSERT_TRUE(kept.has_value()) << c.what;
    EXPECT_EQ(kept->omit_sources_content, c.omitted) << c.what;
    // The warning quotes the total and the ceiling in bytes; any case not over the ceiling must
    // add no warning at all.
    if (c.warned) {
        EXPECT_EQ(warnings,
                  (std::vector<std::string>{
                      "sourcesContent total size (52428801 bytes) exceeds the 52428800 byte "
                      "ceiling; sourcesContent will be omitted from the source map"}))
            << c.what;
    } else {
        EXPECT_TRUE(warnings.empty()) << c.what;
    }
}

// Exactly the ceiling is kept, one byte more is dropped with the warning, and a map that did not
// request it omits sourcesContent even at 10 bytes, silently.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourcesContentCap,
    testing::Values(ContentCase{"exactly the ceiling is kept", MAX_SOURCES_CONTENT_BYTES, true,
                                false, false},
                    ContentCase{"one byte more is omitted with a warning",
                                MAX_SOURCES_CONTENT_BYTES + 1, true, true, true},
                    ContentCase{"not requested: omitted silently", 10, false, true, false}),
    row_name<SourcesContentCap::ParamType>);

// ---- Source Map v3 output -------------------------------------------------------------------

struct Seg {
    // Generated byte offset, source index and source byte offset; each becomes a raw segment of
    // length 1.
    std::uint32_t generated, source, source_offset;
};

// rendered is the body as produced and final_text the finished output, whose first `prefix` bytes
// come before the body; mappings "*" skips the exact-text check where only the decoded entries
// matter.
struct OutputCase {
    const char* what;
    std::vector<std::string> sources;  // texts; keys are "s0", "s1", ...
    std::vector<Seg> segments;
    std::string rendered;
    std::string final_text;
    std::size_t prefix;
    std::string mappings;              // expected text, checked when not "*"
    std::vector<Decoded> decoded;      // expected entries
};

void PrintTo(const OutputCase& c, std::ostream* out) { *out << c.what; }

class SourceMapOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(SourceMapOutput, EncodesMappings) {
    const OutputCase& c = GetParam();
    // Source i gets the key "s" plus i, index 0 being the entry source.
    MapBuilder builder = builder_for("s0", c.sources.at(0));
    for (std::size_t i = 1; i < c.sources.size(); ++i) {
        add(builder, "s" + std::to_string(i), c.sources[i]);
    }
    for (const Seg& s : c.segments) {
        builder.push_raw_segment({s.generated, s.source, s.source_offset, 1});
    }
    // Raw segments bypass current_source, so each carries its own source index, including one that
    // does not exist.
    const SourceMap map = build_source_map(c.rendered, c.final_text, c.prefix, std::move(builder));
    if (c.mappings != "*") {
        EXPECT_EQ(map.mappings, c.mappings) << c.what;
    }
    EXPECT_EQ(decode(map.mappings), c.decoded) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceMapOutput,
    testing::Values(
        OutputCase{"one segment at the start", {"abc"}, {{0, 0, 0}}, "abc", "abc\n", 0, "AAAA",
                   {{0, 0, 0, 0, 0}}},
        OutputCase{"frontmatter prefix of three lines", {"abc"}, {{0, 0, 0}}, "abc",
                   "---\nx: 1\n---\nabc\n", 13, ";;;AAAA", {{3, 0, 0, 0, 0}}},
        OutputCase{"second segment five columns further", {"abcdefgh"}, {{0, 0, 0}, {5, 0, 5}},
                   "abcdefgh", "abcdefgh\n", 0, "AAAA,KAAK", {{0, 0, 0, 0, 0}, {0, 5, 0, 0, 5}}},
        OutputCase{"negative source column delta", {"abcdef"}, {{0, 0, 5}, {1, 0, 0}}, "fa", "fa\n",
                   0, "AAAK,CAAL", {{0, 0, 0, 0, 5}, {0, 1, 0, 0, 0}}},
        OutputCase{"negative source line and index deltas across lines",
                   {"a\nb\nc", "xyz"},
                   {{0, 0, 4}, {0, 1, 0}, {3, 0, 0}},
                   "ab\nc", "ab\nc\n", 0, "*",
                   {{0, 0, 0, 2, 0}, {0, 0, 1, 0, 0}, {1, 0, 0, 0, 0}}},
        OutputCase{"multi-digit VLQ value", {std::string(20, 'a')}, {{16, 0, 16}},
                   std::string(20, 'a'), std::string(20, 'a') + "\n", 0, "gBAAgB",
                   {{0, 16, 0, 0, 16}}},
        OutputCase{"carriage return removed before the offset", {"ab"}, {{3, 0, 1}}, "a\r\nb",
                   "a\nb\n", 0, ";AAAC", {{1, 0, 0, 0, 1}}},
        OutputCase{"past the finished body is dropped, the last body byte kept", {"abcde"},
                   {{3, 0, 3}, {4, 0, 4}}, "abc  ", "abc\n", 0, "GAAG", {{0, 3, 0, 0, 3}}},
        OutputCase{"generated column counts a supplementary character as two",
                   {"x"}, {{4, 0, 0}}, "\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80x\n", 0, "EAAA",
                   {{0, 2, 0, 0, 0}}},
        OutputCase{"source column counts UTF-16 units", {"\xC3\xA9\xC3\xA9x"}, {{0, 0, 4}}, "x",
                   "x\n", 0, "AAAE", {{0, 0, 0, 0, 2}}},
        OutputCase{"same position keeps recording order", {"abc"}, {{0, 0, 2}, {0, 0, 0}}, "a",
                   "a\n", 0, "AAAE,AAAF", {{0, 0, 0, 0, 2}, {0, 0, 0, 0, 0}}},
        OutputCase{"recorded out of order, sorted by position", {"abc"}, {{1, 0, 1}, {0, 0, 0}},
                   "ab", "ab\n", 0, "AAAA,CAAC", {{0, 0, 0, 0, 0}, {0, 1, 0, 0, 1}}},
        OutputCase{"unresolvable segments dropped", {"\xC3\xA9"},
                   {{0, 5, 0}, {0, 0, 1}, {0, 0, 9}, {1, 0, 2}}, "ab", "ab\n", 0, "CAAC",
                   {{0, 1, 0, 0, 1}}},
        OutputCase{"no segments", {"abc"}, {}, "abc", "abc\n", 0, "", {}},
        OutputCase{"prefix covers the whole final text", {"abc"}, {{0, 0, 0}}, "", "---\n", 4, "",
                   {}},
        OutputCase{"empty lines between entries stay empty groups", {"a\n\n\nb"},
                   {{0, 0, 0}, {4, 0, 4}}, "a\n\n\nb", "a\n\n\nb\n", 0, "AAAA;;;AAGA",
                   {{0, 0, 0, 0, 0}, {3, 0, 0, 3, 0}}}),
    row_name<SourceMapOutput::ParamType>);

// With an empty body and no segments the document still lists both sources in index order,
// "<source>" as "input.zuv", with their texts, version 3, no file, no names and empty mappings.
TEST(SourceMapDocument, ListsSourcesAndTheirTexts) {
    MapBuilder builder = builder_for("<source>", "main");
    builder.add_source(share_text("lib.zuv"), share_text("lib"), share_text("library"));
    const SourceMap map = build_source_map("", "", 0, std::move(builder));
    EXPECT_EQ(map.version, 3);
    EXPECT_FALSE(map.file.has_value());
    EXPECT_EQ(map.sources, (std::vector<std::string>{"input.zuv", "lib.zuv"}));
    ASSERT_TRUE(map.sources_content.has_value());
    ASSERT_EQ(map.sources_content->size(), 2u);
    EXPECT_EQ(*(*map.sources_content)[1], "library");
    EXPECT_TRUE(map.names.empty());
    EXPECT_EQ(map.mappings, "");
}

// With omit_sources_content set, sources_content is absent rather than an empty list.
TEST(SourceMapDocument, OmittedContentIsAbsent) {
    MapBuilder builder = builder_for("a", "main");
    builder.omit_sources_content = true;
    const SourceMap map = build_source_map("x", "x\n", 0, std::move(builder));
    EXPECT_FALSE(map.sources_content.has_value());
}

}  // namespace
}  // namespace zuv
