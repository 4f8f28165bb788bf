/*
 * Checks the Unicode helpers against tables of expected results. It covers full case mapping with
 * the final-sigma rule, the White_Space set, trimming at either end, UTF-8 decoding and stepping
 * back, character and UTF-16 counts, validity checks, encoding, two character properties and
 * strict UTF-8 to UTF-16 transcoding. Most tests loop over a vector of rows and wrap each check in
 * SCOPED_TRACE, so a failing row is named by its `what` text. The trim tests also compare the
 * library with two reference functions built here from decode_utf8, previous_char_start and
 * is_white_space, so those three serve as the ground truth for the byte-wise trim paths.
 */
#include "platform/unicode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zuv::unicode {
namespace {

// One case-mapping row: `input` must map to `upper` under to_upper and to `lower` under to_lower,
// while `what` only labels the row in failure output.
struct CaseRow {
    const char* what;
    std::string input;
    std::string upper;
    std::string lower;
};

TEST(CaseMapping, FullDefaultMappingWithFinalSigma) {
    // Rows cover mappings that change length (one character becoming two or three), a lowering
    // that adds a combining mark, four-byte characters and the context rule for capital sigma.
    // Sigma lowers to the final form only at the end of a word that has a letter before it, so a
    // sigma alone or at a word start takes the ordinary form. Both mappings replace ill-formed
    // bytes with U+FFFD rather than pass them through.
    const std::vector<CaseRow> rows = {
        {"ascii fast path", "Hello, World 42!", "HELLO, WORLD 42!", "hello, world 42!"},
        {"empty", "", "", ""},
        {"sharp s grows to SS", "stra\u00DFe", "STRASSE", "stra\u00DFe"},
        {"n preceded by apostrophe expands", "\u0149", "\u02BCN", "\u0149"},
        {"fi ligature expands", "\uFB01x", "FIX", "\uFB01x"},
        {"dotted capital I lowers to i and a combining dot", "\u0130", "\u0130", "i\u0307"},
        {"Deseret, outside the BMP", "\U00010400\U00010428", "\U00010400\U00010400",
         "\U00010428\U00010428"},
        {"sigma ends a word", "\u039F\u0394\u039F\u03A3", "\u039F\u0394\u039F\u03A3",
         "\u03BF\u03B4\u03BF\u03C2"},
        {"sigma ends each of two words", "\u039F\u03A3 \u039F\u03A3.", "\u039F\u03A3 \u039F\u03A3.",
         "\u03BF\u03C2 \u03BF\u03C2."},
        {"sigma inside a word", "\u0391\u03A3\u0391", "\u0391\u03A3\u0391", "\u03B1\u03C3\u03B1"},
        {"sigma starting a word", "\u03A3\u0391", "\u03A3\u0391", "\u03C3\u03B1"},
        {"sigma alone is not final", "\u03A3", "\u03A3", "\u03C3"},
        {"small final sigma uppers to capital", "\u03C2", "\u03A3", "\u03C2"},
        {"ill-formed bytes become U+FFFD", "a\xFF" "b", "A\uFFFDB", "a\uFFFDb"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(to_upper(row.input), row.upper);
        EXPECT_EQ(to_lower(row.input), row.lower);
    }
}

// Each input character takes three bytes and uppers to three ASCII letters, so 10000 of them must
// give exactly 30000 bytes. The size check catches output cut short at an early buffer size, and
// the prefix check shows that the mapping itself is right.
TEST(CaseMapping, LongTextGrowsPastFirstGuess) {
    // Each sharp s (2 bytes) becomes SS; ligatures ﬃ (3 bytes) become FFI:
    // the output outgrows the first buffer guess.
    std::string text;
    for (int i = 0; i < 10000; ++i) text += "\uFB03";
    const std::string upper = to_upper(text);
    ASSERT_EQ(upper.size(), 30000u);
    EXPECT_EQ(upper.substr(0, 6), "FFIFFI");
}

// Walks every code point from 0 to 0x10FFFF, surrogates included, and requires the found list to
// equal `members` in ascending order, so any extra or missing member fails the single comparison;
// the list has 25 entries.
TEST(WhiteSpace, ExactlyTheTwentyFiveCodePoints) {
    const std::vector<char32_t> members = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                           0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                           0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                           0x2029, 0x202F, 0x205F, 0x3000};
    std::vector<char32_t> found;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (is_white_space(cp)) found.push_back(cp);
    }
    EXPECT_EQ(found, members);
}

TEST(WhiteSpace, NotMembers) {
    // Each listed code point must test false; the cast to unsigned makes the trace print the
    // numeric value.
    for (char32_t cp : {0x1Cu, 0x1Fu, 0x200Bu, 0xFEFFu, 0x180Eu, 0x00u}) {
        SCOPED_TRACE(static_cast<unsigned>(cp));
        EXPECT_FALSE(is_white_space(cp));
    }
}

// One trim row: the expected results of trim, which trims both ends, and of trim_start and
// trim_end for the same input.
struct TrimRow {
    const char* what;
    std::string input;
    std::string both;
    std::string start;
    std::string end;
};

TEST(Trim, RemovesWhiteSpaceAtTheEnds) {
    // Rows check that only leading or trailing well-formed White_Space characters go and that
    // inner runs stay. An ill-formed or truncated sequence stops trimming just as a non-space
    // would. A lone continuation byte whose value equals a white-space code point is not taken for
    // that code point, and ASCII controls outside the set stay.
    const std::vector<TrimRow> rows = {
        {"nothing to trim", "a b", "a b", "a b", "a b"},
        {"empty", "", "", "", ""},
        {"only white space", " \t\n\u00A0\u3000", "", "", ""},
        {"ascii and inner kept", "  a  b \r\n", "a  b", "a  b \r\n", "  a  b"},
        {"no-break and ideographic space", "\u00A0x\u00A0y\u3000", "x\u00A0y", "x\u00A0y\u3000",
         "\u00A0x\u00A0y"},
        {"next line and narrow no-break", "\u0085\u202Fz\u2007\u1680", "z", "z\u2007\u1680",
         "\u0085\u202Fz"},
        {"zero width space is not white space", "\u200Bq\u200B", "\u200Bq\u200B", "\u200Bq\u200B",
         "\u200Bq\u200B"},
        {"ill-formed tail stays", " q \xE2\x80", "q \xE2\x80", "q \xE2\x80", " q \xE2\x80"},
        {"truncated sequence before space", "\xE3\x80 ", "\xE3\x80", "\xE3\x80 ", "\xE3\x80"},
        {"ascii runs around unicode ones", " \u3000\t\u00A0q\u2028 \u0085\r", "q",
         "q\u2028 \u0085\r", " \u3000\t\u00A0q"},
        {"lone continuation byte is no next line", "\x85 q \x85", "\x85 q \x85", "\x85 q \x85",
         "\x85 q \x85"},
        {"control bytes and DEL are no white space", "\x1F q\x7F", "\x1F q\x7F", "\x1F q\x7F",
         "\x1F q\x7F"},
        {"printable ends, white space inside", "!\u3000 ~", "!\u3000 ~", "!\u3000 ~", "!\u3000 ~"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // trim must give the same result as applying both one-sided trims, although each row
        // spells the three results out separately.
        EXPECT_EQ(trim(row.input), row.both);
        EXPECT_EQ(trim_start(row.input), row.start);
        EXPECT_EQ(trim_end(row.input), row.end);
    }
}

// The general rule, one decoded character at a time, for comparison with
// the byte-wise paths taken over ASCII white space.
std::string_view reference_trim_start(std::string_view text) {
    // Steps forward one decoded character at a time and stops at the first ill-formed sequence or
    // non-white-space character. The result is a view into `text`, so the caller's string must
    // outlive it.
    std::size_t start = 0;
    while (start < text.size()) {
        const Decoded ch = decode_utf8(text, start);
        // Checking `valid` first stops on any ill-formed sequence without relying on U+FFFD, which
        // decode_utf8 reports for it, being outside the set.
        if (!ch.valid || !is_white_space(ch.code_point)) break;
        start += ch.length;
    }
    return text.substr(start);
}

std::string_view reference_trim_end(std::string_view text) {
    // Steps back from the end. previous_char_start finds where the last character begins, and
    // decoding from there must land exactly on `end`.
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t at = previous_char_start(text, end);
        const Decoded ch = decode_utf8(text, at);
        // at + ch.length != end catches a step back that lands on a lead byte whose decoded length
        // falls short of `end`, so a broken tail stops the trim instead of being trimmed piece by
        // piece.
        if (!ch.valid || at + ch.length != end || !is_white_space(ch.code_point)) break;
        end = at;
    }
    return text.substr(0, end);
}

// Every sequence of up to three pieces, ASCII and not, white space, ill-formed
// or neither, alone and on either side of a word.
TEST(Trim, AgreesWithTheCharacterRule) {
    // The 12 pieces mix one-byte ASCII white space, multi-byte white space, a plain letter,
    // ill-formed fragments and a format character that is not white space.
    const std::string_view pieces[] = {" ",  "\t", "\r", "\x0B", "\u00A0", "\u3000", "\u0085",
                                       "x",  "\xE3\x80", "\x80", "\xC2", "\u200B"};
    // `runs` starts with the empty string and gathers every sequence of 1, 2 and 3 pieces: 1 + 12
    // + 144 + 1728 = 1885 runs. `longest` holds only the sequences of the current length, so each
    // round extends just those by one piece.
    std::vector<std::string> runs = {""};
    std::vector<std::string> longest = {""};
    for (int length = 1; length <= 3; ++length) {
        std::vector<std::string> longer;
        for (const std::string& run : longest) {
            for (std::string_view piece : pieces) longer.push_back(run + std::string(piece));
        }
        runs.insert(runs.end(), longer.begin(), longer.end());
        longest = std::move(longer);
    }
    for (const std::string& run : runs) {
        // Each run is tried alone, before a word, after a word and on both sides, so both trim
        // directions meet it at the text's edge and beside a non-space character; 1885 runs give
        // 7540 texts.
        for (const std::string& text : {run, run + "m", "m" + run, run + "m" + run}) {
            EXPECT_EQ(trim_start(text), reference_trim_start(text)) << text;
            EXPECT_EQ(trim_end(text), reference_trim_end(text)) << text;
            // The reference for trim is the two reference trims composed, start first.
            EXPECT_EQ(trim(text), reference_trim_end(reference_trim_start(text))) << text;
        }
    }
}

// Expected decode_utf8 result for the bytes at offset 0: the code point, the number of bytes
// consumed and whether they formed a well-formed character.
struct DecodeRow {
    const char* what;
    std::string bytes;
    char32_t code_point;
    std::size_t length;
    bool valid;
};

TEST(Decode, WellFormedAndIllFormedSequences) {
    // The ill-formed rows fix how many bytes are consumed. A lead byte that cannot begin any valid
    // sequence, or whose next byte is out of range for it, consumes one byte. A valid prefix cut
    // short by the end or by a bad later byte is consumed up to the break, so 'broken at third
    // byte' consumes 2 and 'four-byte cut after three' consumes 3.
    const std::vector<DecodeRow> rows = {
        {"ascii", "A", U'A', 1, true},
        {"two bytes", "\xC3\xA9", 0xE9, 2, true},
        {"three bytes", "\xE2\x82\xAC", 0x20AC, 3, true},
        {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"highest scalar", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"lone continuation", "\x80", 0xFFFD, 1, false},
        {"byte FF", "\xFF", 0xFFFD, 1, false},
        {"overlong two-byte lead", "\xC0\x80", 0xFFFD, 1, false},
        {"overlong three-byte form", "\xE0\x80\x80", 0xFFFD, 1, false},
        {"surrogate", "\xED\xA0\x80", 0xFFFD, 1, false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, false},
        {"lead F5", "\xF5\x80\x80\x80", 0xFFFD, 1, false},
        {"three-byte cut after two", "\xE2\x82", 0xFFFD, 2, false},
        {"four-byte cut after three", "\xF0\x9F\x98", 0xFFFD, 3, false},
        {"broken by ascii", "\xE2\x41\x41", 0xFFFD, 1, false},
        {"broken at third byte", "\xE2\x82\x41", 0xFFFD, 2, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Decoded ch = decode_utf8(row.bytes, 0);
        EXPECT_EQ(ch.code_point, row.code_point);
        EXPECT_EQ(ch.length, row.length);
        EXPECT_EQ(ch.valid, row.valid);
    }
    // An offset at the end, or past it as 9 is for a two-byte text, decodes to length 0 instead of
    // failing, which lets callers detect the end.
    EXPECT_EQ(decode_utf8("ab", 2).length, 0u);
    EXPECT_EQ(decode_utf8("ab", 9).length, 0u);
}

TEST(Decode, PreviousCharStartMatchesForwardReading) {
    // One-, two- and four-byte characters followed by ill-formed bytes, so stepping back must
    // group the broken bytes exactly as forward decoding does.
    const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80\x80\xE2\x82";
    // Forward reading gives the character starts; walking back must meet
    // the same ones.
    std::vector<std::size_t> forward;
    // This loop depends on decode_utf8 never returning length 0 before the end; a zero would make
    // it repeat the same offset forever.
    for (std::size_t at = 0; at < text.size(); at += decode_utf8(text, at).length) {
        forward.push_back(at);
    }
    std::vector<std::size_t> backward;
    for (std::size_t at = text.size(); at > 0;) {
        at = previous_char_start(text, at);
        // Inserting at the front keeps `backward` in ascending order, so it compares directly with
        // `forward`.
        backward.insert(backward.begin(), at);
    }
    EXPECT_EQ(backward, forward);
    // At offset 0 there is no earlier character, and 0 itself comes back.
    EXPECT_EQ(previous_char_start(text, 0), 0u);
}

// `chars` counts each decoded unit, ill-formed runs included, and `utf16` counts UTF-16 code
// units, where a character above U+FFFF takes two.
struct CountRow {
    const char* what;
    std::string text;
    std::size_t chars;
    std::size_t utf16;
};

TEST(Counting, CharactersAndUtf16Units) {
    // 'ill-formed run counts once' shows that a cut sequence counts as one character and one
    // UTF-16 unit, matching decode_utf8's grouping, while each stray byte counts on its own.
    const std::vector<CountRow> rows = {
        {"empty", "", 0, 0},
        {"ascii", "hello", 5, 5},
        {"two-byte letter", "h\u00E9llo", 5, 5},
        {"astral needs a surrogate pair", "a\U0001F600b", 3, 4},
        {"ill-formed run counts once", "a\xE2\x82", 2, 2},
        {"each stray byte counts", "\x80\x80", 2, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(count_chars(row.text), row.chars);
        EXPECT_EQ(utf16_length(row.text), row.utf16);
    }
}

TEST(Validity, AsciiAndUtf8Checks) {
    EXPECT_TRUE(is_ascii(""));
    // The ASCII checks use a text longer than eight bytes and put the non-ASCII character either
    // after a long ASCII run or at the very start.
    EXPECT_TRUE(is_ascii("plain ascii text of more than eight bytes"));
    EXPECT_FALSE(is_ascii("plain ascii text then \u00E9"));
    EXPECT_FALSE(is_ascii("\u00E9"));
    EXPECT_TRUE(is_valid_utf8("caf\u00E9 \U0001F600"));
    EXPECT_FALSE(is_valid_utf8("caf\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xBF\xBF"));
}

TEST(Encode, AppendUtf8) {
    std::string out;
    // 0xD800 is a surrogate and 0x110000 lies above the Unicode range; neither is an encodable
    // scalar, so each appends U+FFFD instead.
    for (char32_t cp : {0x41u, 0xE9u, 0x20ACu, 0x1F600u, 0xD800u, 0x110000u}) append_utf8(out, cp);
    EXPECT_EQ(out, "A\u00E9\u20AC\U0001F600\uFFFD\uFFFD");
}

struct PropertyRow {
    const char* what;
    char32_t code_point;
    bool printable;
    bool grapheme_extend;
};

TEST(Properties, PrintableAndGraphemeExtend) {
    // In these rows is_printable is false for every control, format, separator, surrogate,
    // private-use and unassigned code point, and plain space is the only separator accepted. The
    // combining and enclosing marks are printable and are the only rows with grapheme_extend set.
    const std::vector<PropertyRow> rows = {
        {"letter", U'a', true, false},
        {"space is printable", 0x20, true, false},
        {"accented letter", 0xE9, true, false},
        {"tab (Cc)", 0x09, false, false},
        {"DEL (Cc)", 0x7F, false, false},
        {"C1 control (Cc)", 0x9B, false, false},
        {"no-break space (Zs)", 0xA0, false, false},
        {"ideographic space (Zs)", 0x3000, false, false},
        {"zero width space (Cf)", 0x200B, false, false},
        {"right-to-left mark (Cf)", 0x200F, false, false},
        {"line separator (Zl)", 0x2028, false, false},
        {"paragraph separator (Zp)", 0x2029, false, false},
        {"surrogate (Cs)", 0xD800, false, false},
        {"private use (Co)", 0xE000, false, false},
        {"unassigned (Cn)", 0x0378, false, false},
        {"combining acute (Mn)", 0x0301, true, true},
        {"variation selector (Mn)", 0xFE0F, true, true},
        {"enclosing circle (Me)", 0x20DD, true, true},
        {"emoji", 0x1F600, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(is_printable(row.code_point), row.printable);
        EXPECT_EQ(is_grapheme_extend(row.code_point), row.grapheme_extend);
    }
}

// `units` is the expected UTF-16 result, or nullopt when to_utf16 must report failure.
struct Utf16Case {
    const char* what;
    std::string text;
    std::optional<std::u16string> units;
};

class Utf8ToUtf16 : public testing::TestWithParam<Utf16Case> {};

TEST_P(Utf8ToUtf16, TranscodesWellFormedTextOnly) {
    // A used buffer, longer than any result, must not leak into the next.
    std::u16string units(64, u'#');
    const bool transcoded = to_utf16(GetParam().text, units);
    // The return value alone tells success. On failure the test does not look at `units`, so what
    // it holds after a refusal is not checked.
    ASSERT_EQ(transcoded, GetParam().units.has_value());
    if (transcoded) {
        // Comparing the whole string also shows that the 64 placeholder units were replaced
        // outright rather than partly overwritten.
        EXPECT_EQ(units, *GetParam().units);
    }
}

// Every ill-formed kind the interpreter's strict decoder refuses is refused.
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
        Utf16Case{"high bit inside a block", "abc\xFF" "defgh", std::nullopt},
        // ASCII is widened 16 bytes at a time: texts around that width.
        Utf16Case{"sixteen ascii", "abcdefghijklmnop", u"abcdefghijklmnop"},
        Utf16Case{"seventeen ascii then two-byte", "abcdefghijklmnopq\xC3\xA9",
                  u"abcdefghijklmnopq\u00e9"},
        Utf16Case{"three-byte across a block edge", "abcdefghijklmno\xE2\x82\xAC" "abcdefghijklmnopqr",
                  u"abcdefghijklmno\u20acabcdefghijklmnopqr"},
        Utf16Case{"astral after two blocks", "abcdefghijklmnopabcdefghijklmnop\xF0\x9F\x98\x80z",
                  u"abcdefghijklmnopabcdefghijklmnop\U0001F600z"},
        Utf16Case{"stray continuation after a block", "abcdefghijklmnop\x80", std::nullopt},
        Utf16Case{"surrogate after a block", "abcdefghijklmnop\xED\xA0\x80" "abcdefghijklmnop",
                  std::nullopt},
        Utf16Case{"truncated after a block", "abcdefghijklmnopabcdefghijklmnop\xF0\x9F\x98",
                  std::nullopt}),
    [](const auto& info) {
        // GoogleTest parameter names may hold only letters, digits and underscores, so every other
        // character of `what` becomes '_'. The cast to unsigned char keeps isalnum defined for
        // bytes above 0x7F.
        std::string name = info.param.what;
        for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });


}  // namespace
}  // namespace zuv::unicode
