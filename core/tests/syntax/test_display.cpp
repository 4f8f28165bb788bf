// Display sanitising: escaping for display and neutralising whole sources.
#include <gtest/gtest.h>

#include <string>

#include "display.hpp"

namespace zuv {
namespace {

// One escape row: the expected escape_for_display output for `input`, while `name` labels
// failures.
struct EscapeCase {
    const char* name;
    std::string input;
    std::string expected;
};

// Escaped characters become a backslash, 'u' and four uppercase hex digits, and tab is the only
// listed control that stays. The '_stays' rows sit beside escaped ones to pin the edges of each
// escaped range. Ill-formed or truncated bytes pass through unchanged rather than being escaped.
const EscapeCase ESCAPE_CASES[] = {
    {"empty", "", ""},
    {"plain", "hello world", "hello world"},
    {"tabs_stay", "a\tb\t", "a\tb\t"},
    {"line_feed", "a\nb", "a\\u000Ab"},
    {"carriage_return", "\r", "\\u000D"},
    {"nul", std::string("x\0y", 3), "x\\u0000y"},
    {"unit_separator", "\x1F", "\\u001F"},
    {"del", "\x7F", "\\u007F"},
    {"c1_first", "\xC2\x80", "\\u0080"},
    {"next_line", "\xC2\x85", "\\u0085"},
    {"c1_last", "\xC2\x9F", "\\u009F"},
    {"arabic_letter_mark", "\xD8\x9C", "\\u061C"},
    {"lrm", "\xE2\x80\x8E", "\\u200E"},
    {"rlm", "\xE2\x80\x8F", "\\u200F"},
    {"line_separator", "\xE2\x80\xA8", "\\u2028"},
    {"paragraph_separator", "\xE2\x80\xA9", "\\u2029"},
    {"rlo", "\xE2\x80\xAE", "\\u202E"},
    {"lri", "\xE2\x81\xA6", "\\u2066"},
    {"pdi", "\xE2\x81\xA9", "\\u2069"},
    {"bom", "\xEF\xBB\xBF", "\\uFEFF"},
    {"mixed", "a\xE2\x80\xAE\x62\n\xC3\xA9", "a\\u202Eb\\u000A\xC3\xA9"},
    {"nbsp_stays", "\xC2\xA0", "\xC2\xA0"},
    {"y_diaeresis_stays", "\xC3\xBF", "\xC3\xBF"},
    {"zwsp_stays", "\xE2\x80\x8B", "\xE2\x80\x8B"},
    {"zwj_stays", "\xE2\x80\x8D", "\xE2\x80\x8D"},
    {"dagger_stays", "\xE2\x80\xA0", "\xE2\x80\xA0"},
    {"one_dot_leader_stays", "\xE2\x80\xA7", "\xE2\x80\xA7"},
    {"narrow_nbsp_stays", "\xE2\x80\xAF", "\xE2\x80\xAF"},
    {"u2065_stays", "\xE2\x81\xA5", "\xE2\x81\xA5"},
    {"u206a_stays", "\xE2\x81\xAA", "\xE2\x81\xAA"},
    {"arabic_u0600_stays", "\xD8\x80", "\xD8\x80"},
    {"ufeff_neighbour_stays", "\xEF\xBB\xBE", "\xEF\xBB\xBE"},
    {"astral_stays", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"lone_lead_bytes_stay", "\xC2 \xE2\x80 \xEF", "\xC2 \xE2\x80 \xEF"},
    {"truncated_at_end", "a\xE2\x80", "a\xE2\x80"},
};

TEST(EscapeForDisplay, Table) {
    for (const EscapeCase& row : ESCAPE_CASES) {
        EXPECT_EQ(escape_for_display(row.input), row.expected) << row.name;
        // is_display_safe must be true exactly when escaping changes nothing, so the two functions
        // agree on which characters need escaping.
        EXPECT_EQ(is_display_safe(row.input), row.input == row.expected) << row.name;
    }
}

TEST(EscapeForDisplay, CleanTextKeepsItsBuffer) {
    // Also when the quick scan fires on a lead byte of a safe character.
    const std::string safe_multibyte = "\xC2\xA0\xE2\x80\x8B";
    // When nothing needs escaping, the returned string must own the very buffer that was moved in.
    // Both texts are far longer than any small-string buffer, so the pointer comparison means no
    // copy was made.
    for (std::string text : {std::string(1000, 'a'), std::string(500, 'a') + safe_multibyte}) {
        const char* buffer = text.data();
        const std::string result = escape_for_display(std::move(text));
        EXPECT_EQ(result.data(), buffer);
    }
}

struct NeutralizeCase {
    const char* name;
    std::string input;
    std::string expected;
};

// Neutralising keeps the byte length. One-byte controls, carriage return among them, become '?';
// two-byte ones become a two-byte no-break space; three-byte ones become the three-byte U+FFFD.
// Line feeds and tabs stay.
const NeutralizeCase NEUTRALIZE_CASES[] = {
    {"empty", "", ""},
    {"clean", "a\tb\nc", "a\tb\nc"},
    {"crlf_line_ends", "one\r\ntwo\r\n", "one?\ntwo?\n"},
    {"c0_and_del", std::string("\0\x1B\x0B\x7F", 4), "????"},
    {"c1_to_nbsp", "a\xC2\x85z", "a\xC2\xA0z"},
    {"arabic_letter_mark_to_nbsp", "\xD8\x9C", "\xC2\xA0"},
    {"bidi_to_replacement",
     "\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xA8\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9\xEF\xBB\xBF",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"rlo_at_offset_10", "0123456789\xE2\x80\xAEtail", "0123456789\xEF\xBF\xBDtail"},
    {"safe_multibyte_stays", "\xC2\xA0\xE2\x80\x8B\xE2\x81\xA5",
     "\xC2\xA0\xE2\x80\x8B\xE2\x81\xA5"},
};

TEST(NeutralizeSourceForRender, Table) {
    for (const NeutralizeCase& row : NEUTRALIZE_CASES) {
        const SourceText source = neutralize_source_for_render("main.zuv", row.input);
        EXPECT_EQ(source.text, row.expected) << row.name;
        // Keeping the size equal keeps byte offsets into the original source valid in the
        // neutralised text.
        EXPECT_EQ(source.text.size(), row.input.size()) << row.name;
        EXPECT_EQ(source.name, "main.zuv") << row.name;
    }
}

TEST(NeutralizeSourceForRender, OffsetsAfterSubstituteStay) {
    const std::string input = "0123456789\xE2\x80\xAEtail";
    const SourceText source = neutralize_source_for_render("x", input);
    // The replacement fills bytes 10 to 12 exactly where the replaced character was, so 'tail'
    // still starts at 13.
    EXPECT_EQ(source.text.substr(10, 3), "\xEF\xBF\xBD");
    EXPECT_EQ(source.text.substr(13), "tail");
}

TEST(NeutralizeSourceForRender, NameIsEscapedForDisplay) {
    // The name is escaped, not neutralised: a line feed in it becomes a six-character escape
    // rather than '?'.
    EXPECT_EQ(neutralize_source_for_render("a\nb.zuv", "").name, "a\\u000Ab.zuv");
    EXPECT_EQ(neutralize_source_for_render("\xE2\x80\xAE.zuv", "").name, "\\u202E.zuv");
}

}  // namespace
}  // namespace zuv
