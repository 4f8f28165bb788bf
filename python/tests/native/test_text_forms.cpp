// The binding's texts that need no interpreter: quoted forms, line and
// column of an error offset, and the unknown lint rule warning.

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "text_forms.hpp"

namespace zuv::py {
namespace {

struct QuoteCase {
    const char* what;
    std::string text;
    std::string quoted;
};

class DebugQuote : public testing::TestWithParam<QuoteCase> {};

// Each case compares the whole quoted text, quotes included.
TEST_P(DebugQuote, WritesTheQuotedForm) {
    EXPECT_EQ(debug_quote(GetParam().text), GetParam().quoted);
}

// The cases cover each named escape, unpadded lower-case hex, and escaped separators and format
// characters while an ASCII space stays. They also cover a combining mark escaped after its base
// and an astral printable kept as raw bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DebugQuote,
    testing::Values(
        QuoteCase{"empty", "", "\"\""},
        QuoteCase{"tab apostrophe quote e-acute", "\t'\"\xC3\xA9", "\"\\t'\\\"\xC3\xA9\""},
        QuoteCase{"backslash", "a\\b", "\"a\\\\b\""},
        QuoteCase{"cr lf nul", std::string("\r\n\0", 3), "\"\\r\\n\\0\""},
        QuoteCase{"del and esc in lower-case hex", "\x7f\x1b", "\"\\u{7f}\\u{1b}\""},
        QuoteCase{"no-break space is Zs", "\xC2\xA0", "\"\\u{a0}\""},
        QuoteCase{"zero-width space is Cf", "\xE2\x80\x8B", "\"\\u{200b}\""},
        QuoteCase{"line separator is Zl", "\xE2\x80\xA8", "\"\\u{2028}\""},
        QuoteCase{"combining mark extends a grapheme", "e\xCC\x81", "\"e\\u{301}\""},
        QuoteCase{"ascii space and letters stay", "a b", "\"a b\""},
        QuoteCase{"astral printable stays", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        QuoteCase{"unassigned code point is Cn", "\xF4\x8F\xBF\xBF", "\"\\u{10ffff}\""}),
    [](const auto& info) {
        std::string name = info.param.what;
        // Non-alphanumeric label characters become '_' for the test name, as gtest requires.
        for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(DebugList, JoinsQuotedItems) {
    EXPECT_EQ(debug_list({}), "[]");
    // Items are joined by ", " and quoted one by one, so the newline in "b\n" shows as \n.
    EXPECT_EQ(debug_list({"a", "b\n"}), "[\"a\", \"b\\n\"]");
}

struct PositionCase {
    const char* what;
    std::string text;
    std::uint64_t offset;
    std::optional<LineColumn> expected;
};

class LineColumnAt : public testing::TestWithParam<PositionCase> {};

TEST_P(LineColumnAt, CountsLinesAndCharacters) {
    // Compares the optional directly, so a wrong line, a wrong column, or a position where nothing
    // is expected all fail.
    EXPECT_EQ(line_column_at(GetParam().text, GetParam().offset), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineColumnAt,
    testing::Values(
        PositionCase{"offset zero", "abc", 0, LineColumn{1, 1}},
        PositionCase{"offset zero of empty text", "", 0, LineColumn{1, 1}},
        PositionCase{"third line fifth character", "x\ny\nabcdefg", 8, LineColumn{3, 5}},
        PositionCase{"after e-acute and line feed", "\xC3\xA9\nz", 3, LineColumn{2, 1}},
        PositionCase{"multi-byte characters count once", "\xC3\xA9\xF0\x9F\x98\x80x", 6,
                     LineColumn{1, 3}},
        PositionCase{"at the carriage return", "ab\r\ncd", 2, LineColumn{1, 3}},
        PositionCase{"at the line feed after it", "ab\r\ncd", 3, LineColumn{1, 4}},
        PositionCase{"start of the second line", "ab\r\ncd", 4, LineColumn{2, 1}},
        PositionCase{"tab is one column", "\tx", 1, LineColumn{1, 2}},
        PositionCase{"end of text is allowed", "abc", 3, LineColumn{1, 4}},
        PositionCase{"past the end", "abc", 4, std::nullopt},
        PositionCase{"inside a multi-byte character", "\xC3\xA9", 1, std::nullopt}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// The tail that follows the unknown ids: every known rule unquoted, then "; ignoring". It must
// change whenever KNOWN_LINT_RULES does.
constexpr const char* RECOGNISED =
    "; recognised rules are: duplicate-export, duplicate-import, empty-block, "
    "legacy-interpolation, redundant-else, shadow-variable, unreachable-branch, "
    "unused-function, unused-import, unused-variable; ignoring";

TEST(UnknownRulesWarning, NoneWhenEveryIdIsKnown) {
    // An empty config gives no warning, and so do known ids at any severity, Off included.
    EXPECT_EQ(unknown_rules_warning({}), std::nullopt);
    EXPECT_EQ(unknown_rules_warning({{"empty-block", lint::Severity::Off},
                                     {"unused-import", lint::Severity::Error}}),
              std::nullopt);
}

TEST(UnknownRulesWarning, OneIdUsesTheSingularForm) {
    // The known id beside the unknown one is left out, and a single unknown id takes the singular
    // wording.
    EXPECT_EQ(unknown_rules_warning({{"foo", lint::Severity::Warn},
                                     {"empty-block", lint::Severity::Info}}),
              std::string("unknown lint rule 'foo'") + RECOGNISED);
}

TEST(UnknownRulesWarning, SeveralIdsInByteOrder) {
    // "Empty-Block" differs from a known rule only in case and counts as unknown. It sorts first
    // because upper-case letters precede lower-case ones in byte order.
    EXPECT_EQ(unknown_rules_warning({{"zeta", lint::Severity::Warn},
                                     {"alpha", lint::Severity::Warn},
                                     {"Empty-Block", lint::Severity::Warn}}),
              std::string("unknown lint rules: 'Empty-Block', 'alpha', 'zeta'") + RECOGNISED);
}

TEST(UnknownRulesWarning, IdsAreEscapedForDisplay) {
    EXPECT_EQ(unknown_rules_warning({{"a\nb\tc", lint::Severity::Warn}}),
              std::string("unknown lint rule 'a\\u000Ab\tc'") + RECOGNISED);
}

}  // namespace
}  // namespace zuv::py
