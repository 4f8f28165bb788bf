// The binding's texts that need no interpreter: quoted forms, line and
// column of an error offset, the UTF-16 form of long results, and the
// unknown lint rule warning.

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "platform/unicode.hpp"
#include "text_forms.hpp"

namespace zuv::py {
namespace {

struct QuoteCase {
    const char* what;
    std::string text;
    std::string quoted;
};

class DebugQuote : public testing::TestWithParam<QuoteCase> {};

TEST_P(DebugQuote, WritesTheQuotedForm) {
    EXPECT_EQ(debug_quote(GetParam().text), GetParam().quoted);
}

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
        for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(DebugList, JoinsQuotedItems) {
    EXPECT_EQ(debug_list({}), "[]");
    EXPECT_EQ(debug_list({"a", "b\n"}), "[\"a\", \"b\\n\"]");
}

struct Utf16Case {
    const char* what;
    std::string text;
    std::optional<std::u16string> units;
};

class Utf8ToUtf16 : public testing::TestWithParam<Utf16Case> {};

TEST_P(Utf8ToUtf16, TranscodesWellFormedTextOnly) {
    EXPECT_EQ(unicode::utf8_to_utf16(GetParam().text), GetParam().units);
}

// Every ill-formed kind the interpreter's strict decoder refuses is refused;
// the eight-byte ASCII blocks meet every kind of tail.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToUtf16,
    testing::Values(
        Utf16Case{"empty", "", u""},
        Utf16Case{"ascii block and tail", "abcdefghij", u"abcdefghij"},
        Utf16Case{"nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        Utf16Case{"two bytes after a block", "abcdefgh\xC3\xA9", u"abcdefgh\u00e9"},
        Utf16Case{"lowest and highest two-byte", "\xC2\x80\xDF\xBF", u"\u0080\u07ff"},
        Utf16Case{"lowest and highest three-byte", "\xE0\xA0\x80\xEF\xBF\xBF", u"\u0800\uffff"},
        Utf16Case{"byte order mark stays", "\xEF\xBB\xBFx", u"\ufeffx"},
        Utf16Case{"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", u"\ud7ff\ue000"},
        Utf16Case{"astral as a surrogate pair", "\xF0\x9F\x98\x80", u"\U0001F600"},
        Utf16Case{"lowest and highest four-byte", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                  u"\U00010000\U0010FFFF"},
        Utf16Case{"stray continuation", "a\x80", std::nullopt},
        Utf16Case{"overlong two-byte", "\xC0\xAF", std::nullopt},
        Utf16Case{"overlong two-byte C1", "\xC1\xBF", std::nullopt},
        Utf16Case{"overlong three-byte", "\xE0\x9F\xBF", std::nullopt},
        Utf16Case{"overlong four-byte", "\xF0\x8F\xBF\xBF", std::nullopt},
        Utf16Case{"surrogate", "\xED\xA0\x80", std::nullopt},
        Utf16Case{"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
        Utf16Case{"lead byte F5", "\xF5\x80\x80\x80", std::nullopt},
        Utf16Case{"truncated at the end", "abcdefgh\xE2\x82", std::nullopt},
        Utf16Case{"missing continuation", "\xE2\x82x", std::nullopt},
        Utf16Case{"high bit inside a block", "abc\xFF" "defgh", std::nullopt}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

struct PositionCase {
    const char* what;
    std::string text;
    std::uint64_t offset;
    std::optional<LineColumn> expected;
};

class LineColumnAt : public testing::TestWithParam<PositionCase> {};

TEST_P(LineColumnAt, CountsLinesAndCharacters) {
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

constexpr const char* RECOGNISED =
    "; recognised rules are: duplicate-export, duplicate-import, empty-block, "
    "legacy-interpolation, redundant-else, shadow-variable, unreachable-branch, "
    "unused-function, unused-import, unused-variable; ignoring";

TEST(UnknownRulesWarning, NoneWhenEveryIdIsKnown) {
    EXPECT_EQ(unknown_rules_warning({}), std::nullopt);
    EXPECT_EQ(unknown_rules_warning({{"empty-block", lint::Severity::Off},
                                     {"unused-import", lint::Severity::Error}}),
              std::nullopt);
}

TEST(UnknownRulesWarning, OneIdUsesTheSingularForm) {
    EXPECT_EQ(unknown_rules_warning({{"foo", lint::Severity::Warn},
                                     {"empty-block", lint::Severity::Info}}),
              std::string("unknown lint rule 'foo'") + RECOGNISED);
}

TEST(UnknownRulesWarning, SeveralIdsInByteOrder) {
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
