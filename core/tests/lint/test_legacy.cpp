// The legacy-interpolation rule: what it reports with which fix edit, the
// expression test, and the brace scan against a plain reading of the rule.
#include <gtest/gtest.h>

#include <random>

#include "lint/rules/legacy_interpolation.hpp"
#include "lint_helpers.hpp"
#include "platform/unicode.hpp"

namespace zuv::lint {
namespace {

// One diagnostic, flattened: offset and length are its span, and new_text replaces bytes [start,
// end) in its single edit. The defaulted == lets whole lists be compared in one EXPECT_EQ.
struct Finding {
    std::uint64_t offset;
    std::uint64_t length;
    std::string message;
    std::string new_text;
    std::uint64_t start;
    std::uint64_t end;
    bool has_edit = true;  // false: reported without a fix edit
    bool operator==(const Finding&) const = default;
};

// gtest prints Findings through this; a finding without an edit is shown as "not fixable" instead
// of with zeros.
std::ostream& operator<<(std::ostream& os, const Finding& f) {
    os << "{" << f.offset << "+" << f.length << " '" << f.message << "'";
    if (!f.has_edit) return os << " not fixable}";
    return os << " -> '" << f.new_text << "' [" << f.start << "," << f.end << ")}";
}

// Each kind of finding carries its own help text; the table test picks the expected help by
// message prefix.
const std::string BRACE_HELP = "Run `zuv lint --fix` to migrate to `{{x}}` syntax automatically.";
const std::string ESCAPE_HELP = "Run `zuv lint --fix` to remove the backslash automatically.";
const std::string ROLE_HELP = "Run `zuv lint --fix` to update to `{{expr}}` syntax.";

// Flattens the diagnostics in order, checking that each one belongs to this rule, has no removals
// and has at most one edit.
std::vector<Finding> findings_of(const std::vector<Diagnostic>& diagnostics) {
    std::vector<Finding> found;
    for (const Diagnostic& d : diagnostics) {
        EXPECT_EQ(d.rule, RULE_LEGACY_INTERPOLATION);
        EXPECT_FALSE(d.removals.has_value());
        EXPECT_TRUE(!d.fix_edits || d.fix_edits->size() == 1);
        // Diagnostics without a span are skipped.
        if (!d.span) continue;
        if (!d.fix_edits) {
            // Only a backslash escape is ever reported without its edit.
            EXPECT_TRUE(d.message.starts_with("legacy escape `\\{`")) << d.message;
            // A withheld finding is stored with empty text and a [0, 0) edit, matching what
            // withheld builds.
            found.push_back({d.span->offset, d.span->length, d.message, "", 0, 0, false});
            continue;
        }
        // An empty edit list yields no finding at all.
        if (d.fix_edits->empty()) continue;
        const FixEdit& edit = d.fix_edits->front();
        found.push_back(
            {d.span->offset, d.span->length, d.message, edit.new_text, edit.start, edit.end});
    }
    return found;
}

// The three kinds of finding, spanning `length` bytes at `offset`.
Finding brace(std::uint64_t offset, std::string content) {
    return {offset,
            content.size() + 2,
            "legacy single-brace interpolation `{" + content + "}` — use `{{" + content +
                "}}` (double braces)",
            "{{" + content + "}}",
            offset,
            offset + content.size() + 2};
}
// The span covers the backslash and the brace; the edit deletes just the backslash, as an empty
// replacement over [offset, offset + 1).
Finding escape(std::uint64_t offset, char brace_char) {
    return {offset,
            2,
            std::string("legacy escape `\\") + brace_char +
                "` — single-brace escapes are no longer needed; remove the backslash",
            "",
            offset,
            offset + 1};
}
// An escape whose backslash deletion would form "{{": no fix edit.
Finding withheld(Finding finding) {
    // Zeroed to match what findings_of stores for a diagnostic without an edit.
    finding.new_text.clear();
    finding.start = finding.end = 0;
    finding.has_edit = false;
    return finding;
}
// Only the braced role is spanned: role(11, " who ") on "@message   { who }  :" covers the 7 bytes
// from 11 and rewrites them as "{{ who }}".
Finding role(std::uint64_t offset, std::string inner) {
    const std::string text = "{" + inner + "}";
    return {offset,
            text.size(),
            "legacy single-brace `@message` role `" + text + "` — use `{{" + inner +
                "}}` (double braces)",
            "{{" + inner + "}}",
            offset,
            offset + text.size()};
}

struct LegacyCase {
    const char* name;
    std::string source;
    std::vector<Finding> want;
};

void PrintTo(const LegacyCase& c, std::ostream* os) {
    *os << c.name;
}

class LegacyTable : public testing::TestWithParam<LegacyCase> {};

// Lints with only this rule on, at Warn. Besides the findings, each help text must match its kind,
// and is_fixable must hold exactly when an edit list is present.
TEST_P(LegacyTable, ReportsExactly) {
    const LegacyCase& c = GetParam();
    const LintResult result =
        test::lint_ok(c.source, test::only_rule(RULE_LEGACY_INTERPOLATION, Severity::Warn));
    EXPECT_EQ(findings_of(result.diagnostics), c.want);
    for (const Diagnostic& d : result.diagnostics) {
        const bool is_escape = d.message.starts_with("legacy escape");
        const bool is_role = d.message.starts_with("legacy single-brace `@message`");
        EXPECT_EQ(d.help, is_escape ? ESCAPE_HELP : is_role ? ROLE_HELP : BRACE_HELP);
        EXPECT_EQ(is_fixable(d, false), d.fix_edits.has_value());
    }
}

// In "{a{b}" the first "{" collects "a{b", which is not an expression, so the scan steps one byte
// and reports "{b}" at 2. "${" skips to the next "}", even one that closes another brace, and an
// unclosed "${" ends the scan. Offsets are in bytes, so after the two-byte "é" the brace sits at
// 2. An escaped "{" is withheld when a "{" or another "\{" touches it. "\{{" is lexed as its own
// token, so the Text token after it does not see that brace. Fences, {{ }} and frontmatter are
// never scanned.
INSTANTIATE_TEST_SUITE_P(
    Rule, LegacyTable,
    testing::Values(
        LegacyCase{"Name", "Hello {name}!", {brace(6, "name")}},
        LegacyCase{"DotPathCallQualifiedCall",
                   "{user.name} {fmt(x, 2)} {ns.fmt(x)}",
                   {brace(0, "user.name"), brace(12, "fmt(x, 2)"), brace(24, "ns.fmt(x)")}},
        LegacyCase{"NotExpressions", "{1} {x: 1} {a b} {} {1.5} {a.} {.a}", {}},
        LegacyCase{"InnerSpacesKept", "a { name } b", {brace(2, " name ")}},
        LegacyCase{"DollarBraceSkipped", "${name} and {other}", {brace(12, "other")}},
        LegacyCase{"DollarBraceRunsToFirstClose", "x ${name {other}", {}},
        LegacyCase{"DollarBraceUnclosedSkipsRest", "x ${name \\{ rest", {}},
        LegacyCase{"DollarAlone", "$ {a}", {brace(2, "a")}},
        LegacyCase{"EscapedOpenAndClose", "a \\{ b \\} c", {escape(2, '{'), escape(7, '}')}},
        // Deleting a backslash must not join its "{" with a neighbouring
        // "{" (nor with that of a neighbouring escape, deleted as well).
        LegacyCase{
            "EscapeAfterBrace", "{\\{literal\\}", {withheld(escape(1, '{')), escape(10, '}')}},
        LegacyCase{
            "TwoEscapedOpens", "\\{\\{", {withheld(escape(0, '{')), withheld(escape(2, '{'))}},
        LegacyCase{
            "AdjacentEscapesWithheldSpacedKept",
            "a\\{\\{ \\{ \\{",
            {withheld(escape(1, '{')), withheld(escape(3, '{')), escape(6, '{'), escape(9, '{')}},
        LegacyCase{"EscapeBetweenOpenAndSpace", "{ \\{ {", {escape(2, '{')}},
        LegacyCase{"EscapedClosesMayJoin",
                   "}\\} \\}\\} {\\}",
                   {escape(1, '}'), escape(4, '}'), escape(6, '}'), escape(10, '}')}},
        // Next to an escaped "\{{" in another token the brace keeps its meaning.
        LegacyCase{"EscapeAfterEscapedDoubleBrace", "\\{{\\{x", {escape(3, '{')}},
        LegacyCase{"EscapeBeforeEscapedDoubleBrace", "\\{\\{{x", {escape(0, '{')}},
        LegacyCase{"BackslashBeforeOther", "a \\n {b}", {brace(5, "b")}},
        LegacyCase{"InnerBraceExaminedAgain", "{a{b}", {brace(2, "b")}},
        LegacyCase{"ClosingBraceInsideQuotes", "{f(\"}\")}", {brace(0, "f(\"}\")")}},
        LegacyCase{"EscapedQuoteInsideQuotes", "{f('\\'}')}", {brace(0, "f('\\'}')")}},
        LegacyCase{"Unclosed", "an {open brace and more text", {}},
        LegacyCase{"UnclosedThenClosedLater", "{ \"{ a}", {brace(3, " a")}},
        LegacyCase{"MultiByteOffsets", "é{name} ü", {brace(2, "name")}},
        LegacyCase{"UnicodeBlanksTrimmedForTestOnly",
                   "{\u00a0name\u00a0}",
                   {brace(0, "\u00a0name\u00a0")}},
        LegacyCase{"ReportedThenScanResumesAfter", "{a}{b}", {brace(0, "a"), brace(3, "b")}},
        LegacyCase{"CodeFenceNeverReported", "```\n{name} \\{\n```\n", {}},
        LegacyCase{"InterpolationNeverReported", "{{ f('{x}') }}", {}},
        LegacyCase{"FrontmatterNeverReported", "---\na: '{x}'\n---\n{{a}}", {}},
        LegacyCase{"EscapedDoubleBraceIsNotBackslashBrace", "\\{{ {x}", {brace(4, "x")}},
        LegacyCase{"MessageRole", "@message {role}:\nhi\n@end\n", {role(9, "role")}},
        LegacyCase{"MessageRoleSpaces", "@message   { who }  :\nhi\n@end\n", {role(11, " who ")}},
        LegacyCase{"MessageRoleNotExpression", "@message {1}:\nhi\n@end\n", {}},
        LegacyCase{
            "MessageDoubleBraceRole", "---\nrole: user\n---\n@message {{role}}:\nhi\n@end\n", {}},
        LegacyCase{"MessagePlainRole", "@message user:\nhi\n@end\n", {}},
        LegacyCase{"MessageRoleOnLaterLine",
                   "x\n@message {r.s}:\n{b}\n@end\n",
                   {role(11, "r.s"), brace(18, "b")}}),
    [](const testing::TestParamInfo<LegacyCase>& info) { return std::string(info.param.name); });

// ---- the expression test ----------------------------------------------------

bool identifier_plainly(std::string_view text) {
    // ASCII only: a letter or underscore, then letters, digits or underscores, so "é" and "1a"
    // both fail.
    if (text.empty()) return false;
    auto letter = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    if (!letter(text[0])) return false;
    for (const char c : text) {
        if (!letter(c) && !(c >= '0' && c <= '9')) return false;
    }
    return true;
}

// The expression test read step by step as the rule states it.
bool expression_plainly(std::string_view text) {
    const std::string_view t = unicode::trim(text);
    if (t.empty()) return false;
    if (identifier_plainly(t)) return true;
    // Dot path: every dot-separated segment, untrimmed, must be an identifier, so "a..b", "a." and
    // ".a" fail on an empty segment.
    if (t.find('.') != std::string_view::npos) {
        bool all = true;
        std::size_t start = 0;
        while (true) {
            const std::size_t dot = t.find('.', start);
            if (!identifier_plainly(
                    t.substr(start, dot == std::string_view::npos ? dot : dot - start)))
                all = false;
            if (dot == std::string_view::npos) break;
            start = dot + 1;
        }
        if (all) return true;
    }
    // Call: the trimmed text before the first "(" must be an identifier, and the whole text must
    // end with ")". The arguments are never examined, so "fmt(x, 2)" passes while "f()x" and "(x)"
    // fail.
    if (const std::size_t paren = t.find('('); paren != std::string_view::npos) {
        if (identifier_plainly(unicode::trim(t.substr(0, paren))) && t.ends_with(')')) return true;
    }
    // Qualified call: the part before the first dot is taken untrimmed, so "a .b(x)" fails. The
    // name after the dot is trimmed, so "a. b (x)" passes. "a.b.c(x)" fails because "b.c" is not
    // an identifier.
    const std::size_t dot = t.find('.');
    if (dot == std::string_view::npos) return false;
    if (!identifier_plainly(t.substr(0, dot))) return false;
    const std::string_view rest = t.substr(dot + 1);
    const std::size_t paren = rest.find('(');
    if (paren == std::string_view::npos) return false;
    return identifier_plainly(unicode::trim(rest.substr(0, paren))) && rest.ends_with(')');
}

// Every row is checked against both the rule's function and the step-by-step reading, so neither
// can drift on these inputs.
TEST(LooksLikeExpression, Table) {
    const std::pair<std::string_view, bool> cases[] = {
        {"name", true},     {"_x1", true},        {" name ", true},   {"user.name", true},
        {"a.b.c", true},    {"fmt(x, 2)", true},  {"f (x)", true},    {"f()", true},
        {"f(a.b)", true},   {"ns.fmt(x)", true},  {"a. b (x)", true}, {"a.b(x", false},
        {"1", false},       {"1a", false},        {"1.5", false},     {"x: 1", false},
        {"a b", false},     {"", false},          {" \t", false},     {"a.", false},
        {".a", false},      {"a..b", false},      {"f(", false},      {"f()x", false},
        {"a .b(x)", false}, {"a.b.c(x)", false},  {"a.(x)", false},   {"a.b)", false},
        {"é", false},       {"a\u00a0(x)", true}, {"(x)", false},     {"f{x}(y)", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(looks_like_expression(text), expected) << text;
        EXPECT_EQ(expression_plainly(text), expected) << "reference: " << text;
    }
    EXPECT_TRUE(is_identifier("a_1"));
    EXPECT_FALSE(is_identifier("1a"));
    EXPECT_FALSE(is_identifier(""));
    EXPECT_FALSE(is_identifier("a-b"));
}

// The length is uniform over 0..max_length inclusive, and a byte repeated in the alphabet is drawn
// more often. The alphabet must not be empty, or the pick range has no valid bounds.
std::string random_text(std::mt19937& rng, std::string_view alphabet, std::size_t max_length) {
    std::uniform_int_distribution<std::size_t> length(0, max_length);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text;
    for (std::size_t n = length(rng); n > 0; --n) text += alphabet[pick(rng)];
    return text;
}

TEST(LooksLikeExpression, AgreesWithTheRuleOnRandomTexts) {
    std::mt19937 rng(12345);
    for (int i = 0; i < 200000; ++i) {
        // Short texts from these bytes keep hitting the corners: dots beside parentheses, tabs and
        // stray braces.
        const std::string text = random_text(rng, "ab1_.() \t{", 9);
        ASSERT_EQ(looks_like_expression(text), expression_plainly(text)) << "'" << text << "'";
    }
}

// ---- the brace scan against the rule read forwards ----------------------------

// The Text-token scan exactly as the rule states it, rescanning from every
// "{": quadratic, but obviously what the rule says.
std::vector<Finding> scan_plainly(std::string_view text) {
    std::vector<Finding> found;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        // "${" runs to the first "}" after it, ignoring quotes; without one, the rest of the token
        // is never scanned.
        if (c == '$' && next == '{') {
            const std::size_t end = text.find('}', i + 2);
            if (end == std::string_view::npos) break;
            i = end + 1;
        } else if (c == '\\' && (next == '{' || next == '}')) {
            const std::string_view after = text.substr(i + 2);
            // Only an escaped "{" is withheld, when the byte before it is "{" or what follows
            // starts with "{" or "\{". In "a\{\{ \{ \{" the escapes at 1 and 3 touch and are
            // withheld, while those at 6 and 9 keep their edits. An escaped "}" always keeps its
            // edit.
            const bool joins = next == '{' && ((i > 0 && text[i - 1] == '{') ||
                                               after.starts_with('{') || after.starts_with("\\{"));
            found.push_back(joins ? withheld(escape(i, next)) : escape(i, next));
            // Both bytes are consumed, so the brace of an escape never starts a brace scan.
            i += 2;
        } else if (c == '{') {
            std::string content;
            std::size_t j = i + 1;
            char quote = 0;
            bool closed = false;
            // Content runs to the first "}" outside quotes. Inside quotes a backslash carries the
            // next byte with it, so "{f('\'}')}" yields f('\'}').
            for (; j < text.size(); ++j) {
                const char d = text[j];
                if (quote) {
                    content += d;
                    if (d == '\\' && j + 1 < text.size()) {
                        content += text[++j];
                    } else if (d == quote) {
                        quote = 0;
                    }
                } else if (d == '"' || d == '\'') {
                    quote = d;
                    content += d;
                } else if (d == '}') {
                    closed = true;
                    break;
                } else {
                    content += d;
                }
            }
            // A closed, expression-like brace is reported, and the scan jumps past its "}".
            // Anything else moves on one byte, so a "{" inside it gets its own try.
            if (closed && expression_plainly(content)) {
                found.push_back(brace(i, content));
                i = j + 1;
            } else {
                ++i;
            }
        } else {
            ++i;
        }
    }
    return found;
}

std::vector<Finding> scan_by_rule(std::string_view text) {
    // The whole text becomes one Text token at offset 0, and the rule runs on it directly with a
    // fresh sink, without lexing or the lint driver.
    const Token token{TokenKind::Text, 0, text, nullptr};
    DiagnosticSink sink;
    lint_legacy_tokens(std::span<const Token>(&token, 1), text, "input.zuv", Severity::Warn, sink);
    return findings_of(sink.diagnostics);
}

TEST(BraceScan, AgreesWithTheRuleOnRandomTexts) {
    std::mt19937 rng(777);
    for (int i = 0; i < 100000; ++i) {
        // Doubled braces in the alphabet make "{{", "}}" and escapes next to braces common.
        const std::string text = random_text(rng, "{{}}\"'\\$a.() x", 14);
        ASSERT_EQ(scan_by_rule(text), scan_plainly(text)) << "'" << text << "'";
    }
}

// Long texts take the block-wise paths of the scans.
TEST(BraceScan, AgreesWithTheRuleOnLongRandomTexts) {
    std::mt19937 rng(4242);
    for (int i = 0; i < 20000; ++i) {
        // The many spaces let texts reach 90 bytes while keeping braces far apart.
        const std::string text = random_text(rng, "{}\"'\\$a.( x        ", 90);
        ASSERT_EQ(scan_by_rule(text), scan_plainly(text)) << "'" << text << "'";
    }
}

// A full sink ends the scan of a token; what was stored stays.
TEST(BraceScan, StopsAtFullSink) {
    std::string text;
    // This gives 1200 findings four bytes apart, with brace i at offset 4i. The sink keeps the
    // first ones in text order and then stops, so the last one stored is the thousandth brace, at
    // 999 * 4 = 3996.
    for (int i = 0; i < 1200; ++i) text += "{a} ";
    const Token token{TokenKind::Text, 0, text, nullptr};
    DiagnosticSink sink;
    lint_legacy_tokens(std::span<const Token>(&token, 1), text, "input.zuv", Severity::Info, sink);
    EXPECT_EQ(sink.diagnostics.size(), MAX_DIAGNOSTICS);
    EXPECT_TRUE(sink.truncated);
    EXPECT_EQ(sink.diagnostics.back().span->offset, 999u * 4);
    // Each stored diagnostic carries the severity passed in.
    EXPECT_EQ(sink.diagnostics.back().severity, Severity::Info);
}

}  // namespace
}  // namespace zuv::lint
