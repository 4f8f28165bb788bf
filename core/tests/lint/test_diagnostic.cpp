/*
 * Tests of the diagnostic layer: the capped sink, sorting, the fixability rule, the canonical JSON
 * report, severity text forms, the rule table and rule configuration. Each test builds diagnostics
 * through the local helper, passes them to one function and compares the output with literal
 * expectations. A change of key order, escaping or sort order therefore shows up as a string
 * mismatch.
 */
#include "lint/diagnostic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zuv::lint {
namespace {

// Builds a diagnostic whose span, when an offset is given, has length 1 and no line or column; the
// report then leaves those two keys out, as the expected span objects below show.
Diagnostic make(std::string rule, std::optional<std::string> file, std::optional<std::uint64_t> offset,
                std::string message = "m") {
    Diagnostic diagnostic;
    diagnostic.rule = std::move(rule);
    diagnostic.message = std::move(message);
    diagnostic.file = std::move(file);
    if (offset) diagnostic.span = Span{*offset, 1, std::nullopt, std::nullopt};
    return diagnostic;
}

// Renders the report exactly as serialised, so tests compare whole texts including key order.
std::string report_text(const LintResult& result) { return json::to_text(result.to_canonical_json()); }

TEST(Report, EmptyRun) {
    // Keys come out in byte order, so "files" precedes "truncated" and "version".
    EXPECT_EQ(report_text(LintResult{}), R"({"files":[],"truncated":false,"version":1})");
}

// MAX_DIAGNOSTICS is 1000 here: the sink accepts that many, refuses the next push, and keeps
// refusing afterwards while the truncated flag stays set.
TEST(Sink, CapsAtOneThousand) {
    DiagnosticSink sink;
    for (std::size_t i = 0; i < MAX_DIAGNOSTICS; ++i) {
        ASSERT_TRUE(push_diagnostic(sink, make("empty-block", "f", i)));
    }
    EXPECT_EQ(sink.diagnostics.size(), 1000u);
    EXPECT_FALSE(sink.truncated);

    EXPECT_FALSE(push_diagnostic(sink, make("empty-block", "f", 5000)));
    EXPECT_TRUE(sink.truncated);
    EXPECT_FALSE(push_diagnostic(sink, make("empty-block", "f", 5001)));
    EXPECT_EQ(sink.diagnostics.size(), 1000u);

    // All 1000 share the file "f", so the report groups them into a single file entry.
    LintResult result{std::move(sink.diagnostics), sink.truncated, false};
    const json::Value report = result.to_canonical_json();
    EXPECT_EQ(report.find("truncated")->as_bool(), true);
    const auto& files = report.find("files")->as_array();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].find("diagnostics")->as_array().size(), 1000u);
}

// Sort keys: file bytes with no file last, then span offset with no span after every span, then
// push order; the rule name never breaks a tie.
TEST(Order, FileThenSpanOffsetThenPushOrder) {
    // Pushed in this order; `message` names each one.
    std::vector<Diagnostic> diagnostics = {
        make("unused-variable", "b.zuv", std::nullopt, "b no span"),
        make("unreachable-branch", "b.zuv", 10, "b 10 second rule"),
        make("empty-block", std::nullopt, 0, "no file"),
        make("empty-block", "b.zuv", 10, "b 10 pushed later"),
        make("shadow-variable", "b.zuv", 99, "b 99"),
        make("unused-variable", "b.zuv", std::nullopt, "b no span later"),
        make("empty-block", "a.zuv", 500, "a 500"),
        make("empty-block", "B.zuv", 700, "B 700"),
        make("empty-block", "b.zuv", 2, "b 2"),
        make("empty-block", "b.zuva", 0, "longer label"),
    };
    sort_diagnostics(diagnostics);
    std::vector<std::string> order;
    for (const auto& d : diagnostics) order.push_back(d.message);
    // Byte order puts "B" before "a", and "b.zuv" before "b.zuva" because it is a prefix; at
    // offset 10, "unreachable-branch" stays ahead of "empty-block" because it was pushed first.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "B 700", "a 500", "b 2", "b 10 second rule", "b 10 pushed later", "b 99",
                         "b no span", "b no span later", "longer label", "no file"}));
}

// One expectation for is_fixable: which fix fields the diagnostic carries, the run's
// unused_fixable flag, and the expected answer.
struct FixableRow {
    std::string_view rule;
    bool removals;
    bool edits;
    bool unused_fixable;
    bool fixable;
};

// The table reads: removal rules are fixable with removals, and legacy-interpolation with
// fix_edits. unused-function is fixable only with removals under unused_fixable, and unused-import
// only with fix_edits under unused_fixable. redundant-else, unused-variable and shadow-variable
// never are, whatever they carry.
TEST(Fixable, RuleAndFixPresence) {
    const std::vector<FixableRow> rows = {
        {RULE_EMPTY_BLOCK, true, false, false, true},
        {RULE_DUPLICATE_IMPORT, true, false, false, true},
        {RULE_DUPLICATE_EXPORT, true, false, false, true},
        {RULE_UNREACHABLE_BRANCH, true, false, false, true},
        {RULE_LEGACY_INTERPOLATION, false, true, false, true},
        {RULE_EMPTY_BLOCK, false, false, true, false},
        {RULE_UNUSED_FUNCTION, true, false, true, true},
        {RULE_UNUSED_FUNCTION, true, false, false, false},
        {RULE_UNUSED_IMPORT, false, false, true, false},
        {RULE_UNUSED_IMPORT, false, true, true, true},
        {RULE_REDUNDANT_ELSE, true, true, true, false},
        {RULE_UNUSED_VARIABLE, true, true, true, false},
        {RULE_SHADOW_VARIABLE, true, true, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.rule) + (row.unused_fixable ? " unused_fixable" : ""));
        Diagnostic diagnostic = make(std::string(row.rule), "f", 0);
        if (row.removals) diagnostic.removals = std::vector<RemovalRange>{{0, 0, true}};
        if (row.edits) diagnostic.fix_edits = std::vector<FixEdit>{};  // present, even empty
        EXPECT_EQ(is_fixable(diagnostic, row.unused_fixable), row.fixable);
    }
}

// The report groups by file, writes a missing file as "<unknown>", and emits null for absent help,
// span and fix_edits.
TEST(Report, SmallRunWithEscapingAndGroups) {
    Diagnostic legacy = make("legacy-interpolation", "z\n.zuv", 4, "line\nbreak\tand tab");
    legacy.severity = Severity::Warn;
    legacy.help = "use {{name}}";
    legacy.fix_edits = std::vector<FixEdit>{{"{{a}}\n", 4, 7}};

    Diagnostic unused = make("unused-variable", std::nullopt, std::nullopt, "unused 'x'");
    unused.severity = Severity::Info;

    Diagnostic function = make("unused-function", "a.zuv", 0, "unused fn");
    function.severity = Severity::Error;
    // Line and column appear in the span object only when set, as here.
    function.span->line = 1;
    function.span->column = 2;
    function.removals = std::vector<RemovalRange>{{0, 20, true}};

    Diagnostic odd = make("empty-block", "a.zuv", 3, "bad severity");
    // A value outside the enumeration renders as "off".
    odd.severity = static_cast<Severity>(7);

    // Already in report order; "<unknown>" sorts by its own bytes, before "a".
    LintResult result{{function, odd, legacy, unused}, false, true};
    EXPECT_EQ(report_text(result),
              R"({"files":[)"
              R"({"diagnostics":[)"
              R"({"fix_edits":null,"fixable":false,"help":null,"message":"unused 'x'",)"
              R"("rule":"unused-variable","severity":"info","span":null})"
              R"(],"file":"<unknown>"},)"
              R"({"diagnostics":[)"
              R"({"fix_edits":null,"fixable":true,"help":null,"message":"unused fn",)"
              R"("rule":"unused-function","severity":"error",)"
              R"("span":{"column":2,"length":1,"line":1,"offset":0}},)"
              R"({"fix_edits":null,"fixable":false,"help":null,"message":"bad severity",)"
              R"("rule":"empty-block","severity":"off","span":{"length":1,"offset":3}})"
              R"(],"file":"a.zuv"},)"
              R"({"diagnostics":[)"
              R"({"fix_edits":[{"end":7,"new_text":"{{a}}\n","start":4}],"fixable":true,)"
              R"("help":"use {{name}}","message":"line\\u000Abreak\tand tab",)"
              R"("rule":"legacy-interpolation","severity":"warn","span":{"length":1,"offset":4}})"
              R"(],"file":"z\\u000A.zuv"})"
              R"(],"truncated":false,"version":1})");
}

// Parsing accepts only the exact lowercase forms that severity_text produces.
TEST(Severity, TextForms) {
    EXPECT_EQ(severity_text(Severity::Off), "off");
    EXPECT_EQ(severity_text(Severity::Info), "info");
    EXPECT_EQ(severity_text(Severity::Warn), "warn");
    EXPECT_EQ(severity_text(Severity::Error), "error");
    EXPECT_EQ(severity_from_text("error"), Severity::Error);
    EXPECT_EQ(severity_from_text("off"), Severity::Off);
    EXPECT_EQ(severity_from_text("OFF"), std::nullopt);
    EXPECT_EQ(severity_from_text("warning"), std::nullopt);
}

// KNOWN_LINT_RULES must be the ids of LINT_RULES sorted by bytes, with no extra or missing entry.
TEST(RuleTable, KnownIdsAreTheRunTableInByteOrder) {
    std::vector<std::string_view> ids;
    for (const RuleInfo& rule : LINT_RULES) ids.push_back(rule.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_TRUE(std::equal(ids.begin(), ids.end(), KNOWN_LINT_RULES.begin(), KNOWN_LINT_RULES.end()));
}

// Rule names match case-sensitively, so "Empty-Block" is unknown although "empty-block" is known.
TEST(RuleConfig, UnknownNamesAndConfiguredSeverity) {
    const RuleConfig config = {{"empty-block", Severity::Off},
                               {"Empty-Block", Severity::Warn},
                               {"unused-import", Severity::Error},
                               {"no-such-rule", Severity::Info}};
    std::vector<std::string> unknown;
    // next_unknown_rule_name advances the iterator past each name it returns and leaves it at the
    // end once it returns nullopt; sorting the names makes the check independent of the config's
    // iteration order.
    auto next = config.cbegin();
    while (auto name = next_unknown_rule_name(next, config.cend())) unknown.push_back(*name);
    std::sort(unknown.begin(), unknown.end());
    EXPECT_EQ(unknown, (std::vector<std::string>{"Empty-Block", "no-such-rule"}));
    EXPECT_EQ(next, config.cend());

    // A configured severity wins over the default, including Off; an absent rule gets the default
    // passed in.
    EXPECT_EQ(configured_severity(config, RULE_EMPTY_BLOCK, Severity::Warn), Severity::Off);
    EXPECT_EQ(configured_severity(config, RULE_SHADOW_VARIABLE, Severity::Off), Severity::Off);
    EXPECT_EQ(configured_severity(config, RULE_UNUSED_IMPORT, Severity::Warn), Severity::Error);

    // A config holding only known names yields nullopt at the first call.
    const RuleConfig known_only = {{"empty-block", Severity::Off}};
    auto it = known_only.cbegin();
    EXPECT_EQ(next_unknown_rule_name(it, known_only.cend()), std::nullopt);
}

}  // namespace
}  // namespace zuv::lint
