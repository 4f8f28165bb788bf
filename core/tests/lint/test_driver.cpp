// The lint driver: severities and run order, the diagnostic cap, the
// errors it returns, the unused-declaration switches, the report, the
// safety of removals against the check gate, and linear time on
// adversarial input.
#include "lint/lint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "lib.hpp"
#include "lint_helpers.hpp"
#include "platform/json.hpp"

namespace zuv::lint {
namespace {

// One finding of each of the ten rules (shadow-variable only when enabled).
const std::string EVERY_RULE =
    "---\nunused_var: 1\nx: 1\n---\n"
    "@import \"./m.zuv\" as a\n@import \"./m.zuv\" as b\n"
    "@export f\n@export f\n"
    "@define f():\n{{a.f()}}\n@end\n@define g():\ny\n@end\n"
    "@for i in items:\n@end\n"
    "@if x:\nsame\n@else:\nsame\n@end\n"
    "@if 1 == 2:\nz\n@end\n"
    "@for x in list:\n{x}\n@end\n";

std::vector<std::string> rules_and_offsets(const LintResult& result) {
    std::vector<std::string> list;
    for (const Diagnostic& d : result.diagnostics) {
        list.push_back(d.rule + "@" + (d.span ? std::to_string(d.span->offset) : "none") + ":" +
                       std::string(severity_text(d.severity)));
    }
    return list;
}

std::string at(std::string_view needle, int nth = 0) {
    return std::to_string(test::offset_of(EVERY_RULE, {needle, nth}));
}

TEST(Driver, DefaultSeveritiesAndOrder) {
    const LintResult result = test::lint_ok(EVERY_RULE, {});
    EXPECT_EQ(rules_and_offsets(result), (std::vector<std::string>{
                                             "unused-variable@" + at("unused_var") + ":warn",
                                             "duplicate-import@" + at("@import", 1) + ":error",
                                             "unused-import@" + at("@import", 1) + ":warn",
                                             "duplicate-export@" + at("@export", 1) + ":error",
                                             "unused-function@" + at("@define g") + ":warn",
                                             "empty-block@" + at("@for i") + ":warn",
                                             "redundant-else@" + at("@if x") + ":warn",
                                             "unreachable-branch@" + at("@if 1") + ":error",
                                             "legacy-interpolation@" + at("{x}") + ":warn",
                                         }));
    EXPECT_FALSE(result.truncated);
    EXPECT_FALSE(result.unused_fixable);
}

TEST(Driver, EverySeverityOfEveryRule) {
    for (const RuleInfo& rule : LINT_RULES) {
        for (const Severity severity :
             {Severity::Off, Severity::Info, Severity::Warn, Severity::Error}) {
            RuleConfig config{{std::string(rule.id), severity}};
            const LintResult result = test::lint_ok(EVERY_RULE, config);
            std::size_t count = 0;
            for (const Diagnostic& d : result.diagnostics) {
                if (d.rule != rule.id) {
                    // The other rules keep their defaults.
                    EXPECT_EQ(d.severity, test::default_severity(d.rule)) << d.rule;
                    continue;
                }
                ++count;
                EXPECT_EQ(d.severity, severity) << rule.id;
            }
            EXPECT_EQ(count > 0, severity != Severity::Off)
                << rule.id << " under " << severity_text(severity);
        }
    }
}

TEST(Driver, EqualOffsetsKeepRunOrderWhateverTheSeverity) {
    const RuleConfig config{{"empty-block", Severity::Info},
                            {"unreachable-branch", Severity::Error}};
    const LintResult result = test::lint_ok("@if 1 == 2:\n@end\n", config);
    EXPECT_EQ(rules_and_offsets(result),
              (std::vector<std::string>{"empty-block@0:info", "unreachable-branch@0:error"}));
    const LintResult both = test::lint_ok("@if a:\n@else:\n@end\n", {});
    EXPECT_EQ(rules_and_offsets(both),
              (std::vector<std::string>{"empty-block@0:warn", "redundant-else@0:warn",
                                        "empty-block@7:warn"}));
}

// ---- the cap ----------------------------------------------------------------

std::string repeated(std::string_view piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

TEST(Driver, CapKeepsTheFirstThousandPushedThenSorts) {
    // 900 legacy findings stand before 600 empty loops; empty-block runs first.
    const std::string source = repeated("{x}\n", 900) + repeated("@for i in items:\n@end\n", 600);
    const LintResult result = test::lint_ok(source, {});
    ASSERT_EQ(result.diagnostics.size(), MAX_DIAGNOSTICS);
    EXPECT_TRUE(result.truncated);
    for (std::size_t i = 0; i < 400; ++i) {
        EXPECT_EQ(result.diagnostics[i].rule, RULE_LEGACY_INTERPOLATION);
        EXPECT_EQ(result.diagnostics[i].span->offset, i * 4);
    }
    for (std::size_t i = 400; i < 1000; ++i)
        EXPECT_EQ(result.diagnostics[i].rule, RULE_EMPTY_BLOCK);
    const std::string report = json::to_text(result.to_canonical_json());
    EXPECT_NE(report.find("\"truncated\":true"), std::string::npos);
}

TEST(Driver, CapAtExactlyOneThousand) {
    const std::string loops = repeated("@for i in items:\n@end\n", 1000);
    const LintResult exact = test::lint_ok(loops, {});
    EXPECT_EQ(exact.diagnostics.size(), 1000u);
    EXPECT_FALSE(exact.truncated);

    // A later rule's refused push still marks the run truncated.
    const LintResult over = test::lint_ok("---\nunused: 1\n---\n" + loops, {});
    EXPECT_EQ(over.diagnostics.size(), 1000u);
    EXPECT_TRUE(over.truncated);
    for (const Diagnostic& d : over.diagnostics) EXPECT_EQ(d.rule, RULE_EMPTY_BLOCK);
}

// ---- errors -----------------------------------------------------------------

TEST(Driver, ErrorsOfItsOwnSteps) {
    struct Case {
        const char* name;
        std::string source;
        ErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {"Tokenizer", "text {{ x", ErrorKind::Syntax,
         "syntax error: unclosed `{{` interpolation — to include a literal `{{` in output, escape "
         "it as `\\{{`"},
        {"Parser", "@if x:\nbody\n", ErrorKind::Syntax,
         "syntax error: unclosed @if block (missing @end)"},
        {"FrontmatterLimit", "---\na: '" + std::string(1'048'576, 'x') + "'\n---\n",
         ErrorKind::ResourceLimit, ""},
    };
    for (const Case& c : cases) {
        auto result = lint_source(c.source, "dir/label.zuv", {});
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(error_message(result.error()), c.message) << c.name;
        }
        if (result.error().span && result.error().span->source) {
            EXPECT_EQ(result.error().span->source->name, "dir/label.zuv") << c.name;
        }
    }
    // Any other frontmatter problem only means no frontmatter variables.
    const LintResult bad_yaml = test::lint_ok("---\na: [\n---\nbody\n", {});
    EXPECT_TRUE(bad_yaml.diagnostics.empty());
}

// ---- unused-declaration switches ---------------------------------------------

const std::string UNUSED_ALL =
    "---\nv: 1\n---\n@import \"./m.zuv\" as a\n@export g\n@define f():\nx\n@end\n@define "
    "g():\nx\n@end\n";

TEST(Driver, PartialsAndExtendsSkipUnusedRules) {
    struct Case {
        std::string_view label;
        std::string source;
        bool skipped;
    };
    const Case cases[] = {
        {"input.zuv", UNUSED_ALL, false},
        {"partials/_header.zuv", UNUSED_ALL, true},
        {"_x.zuv", UNUSED_ALL, true},
        {"_dir/header.zuv", UNUSED_ALL, false},
        {"dir/", UNUSED_ALL, false},
        {"", UNUSED_ALL, false},
        {"input.zuv", "---\nv: 1\n---\n@extends \"./base.zuv\"\n@block b:\n{{m.f()}}\n@end\n",
         true},
    };
    for (const Case& c : cases) {
        const LintResult result = test::lint_ok(c.source, {}, c.label);
        std::size_t unused = 0;
        for (const Diagnostic& d : result.diagnostics) {
            unused += d.rule == RULE_UNUSED_VARIABLE || d.rule == RULE_UNUSED_IMPORT ||
                      d.rule == RULE_UNUSED_FUNCTION;
            EXPECT_EQ(d.file, std::optional<std::string>(c.label));
        }
        EXPECT_EQ(unused, c.skipped ? 0u : 3u) << c.label;
        if (c.skipped) {
            EXPECT_FALSE(result.unused_fixable);
        }
    }
}

TEST(Driver, UnusedFixableOnlyWithoutImports) {
    const std::string base = "@export g\n@define f():\nx\n@end\n@define g():\ny\n@end\n";
    struct Case {
        std::string source;
        std::string_view label;
        bool fixable;
    };
    const Case cases[] = {
        {base, "input.zuv", true},
        {base + "@if c:\n@import \"./m.zuv\"\n@end\n", "input.zuv", false},
        {base, "lib/_part.zuv", false},
    };
    for (const Case& c : cases) {
        const LintResult result = test::lint_ok(c.source, {}, c.label);
        EXPECT_EQ(result.unused_fixable, c.fixable) << c.source;
        for (const Diagnostic& d : result.diagnostics) {
            if (d.rule == RULE_UNUSED_FUNCTION) {
                EXPECT_EQ(is_fixable(d, result.unused_fixable), c.fixable);
            }
        }
    }
}

// ---- the report ---------------------------------------------------------------

TEST(Driver, ReportWritesFixTextAsDataAndEscapesDisplayTexts) {
    const LintResult result = test::lint_ok("{a\n}", {}, "odd\nlabel.zuv");
    ASSERT_EQ(result.diagnostics.size(), 1u);
    EXPECT_EQ(result.diagnostics[0].fix_edits->front().new_text, "{{a\n}}");
    const std::string report = json::to_text(result.to_canonical_json());
    // The replacement keeps its line feed (JSON-escaped, not display-escaped);
    // message and label are escaped for display.
    EXPECT_NE(report.find(R"("new_text":"{{a\n}}")"), std::string::npos) << report;
    EXPECT_NE(report.find(R"(interpolation `{a\\u000A}`)"), std::string::npos) << report;
    EXPECT_NE(report.find(R"("file":"odd\\u000Alabel.zuv")"), std::string::npos) << report;
    EXPECT_NE(report.find(R"("fixable":true)"), std::string::npos);
}

// ---- removals never break a template ---------------------------------------------

// Applies every removal range and every deleting fix edit (a backslash
// escape) of the report, as a consumer would: the union of the deleted
// ranges. The single-brace rewrites are left out: they make text live on
// purpose.
std::string apply_deletions(std::string_view source, const std::vector<Diagnostic>& diagnostics) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const Diagnostic& d : diagnostics) {
        if (d.fix_edits) {
            for (const FixEdit& edit : *d.fix_edits)
                if (edit.new_text.empty()) ranges.emplace_back(edit.start, edit.end);
        }
        if (!d.removals) continue;
        for (const RemovalRange& range : *d.removals) {
            std::size_t end = range.end;
            if (range.include_end_line) {
                const std::size_t line_end = source.find('\n', range.end);
                end = line_end == std::string_view::npos ? source.size() : line_end + 1;
            }
            ranges.emplace_back(range.start, end);
        }
    }
    std::sort(ranges.begin(), ranges.end());
    std::string kept;
    std::size_t at = 0;
    for (const auto& [start, end] : ranges) {
        if (start > at) kept.append(source.substr(at, start - at));
        at = std::max(at, end);
    }
    if (at < source.size()) kept.append(source.substr(at));
    return kept;
}

const VirtualModules LIBRARY = {
    {"m.zuv", "@export f\n@export g\n@define f():\nF\n@end\n@define g(x):\nG{{x}}\n@end\n"},
    {"n.zuv", "@define f(a, b):\nN\n@end\n"},
    {"plain.zuv", "just text\n"},
};

Result<OutputBody> check_main(std::string_view main) {
    VirtualModules modules = LIBRARY;
    modules.emplace("main.zuv", std::string(main));
    Resolver resolver = new_virtual_resolver(std::move(modules));
    Warnings warnings;
    return check_key(resolver, "main.zuv", {}, warnings);
}

struct RemovalCase {
    const char* name;
    std::string main;
};

void PrintTo(const RemovalCase& c, std::ostream* os) {
    *os << c.name;
}

class RemovalsKeepCheck : public testing::TestWithParam<RemovalCase> {};

TEST_P(RemovalsKeepCheck, AfterApplyingEveryDeletion) {
    const RemovalCase& c = GetParam();
    auto before = check_main(c.main);
    ASSERT_TRUE(before.has_value()) << error_message(before.error());
    const LintResult result = test::lint_ok(c.main, {}, "main.zuv");
    ASSERT_FALSE(result.diagnostics.empty());
    const std::string fixed = apply_deletions(c.main, result.diagnostics);
    auto after = check_main(fixed);
    EXPECT_TRUE(after.has_value())
        << (after ? "" : error_message(after.error())) << "\n--- fixed:\n"
        << fixed;
}

INSTANTIATE_TEST_SUITE_P(
    Driver, RemovalsKeepCheck,
    testing::Values(
        RemovalCase{"SecondAliasUsed",
                    "@import \"./m.zuv\" as a\n@import \"./m.zuv\" as b\n{{b.f()}}\n"},
        RemovalCase{
            "AliasThenSelectiveUsed",
            "@import \"./m.zuv\" as a\n@import { g } from \"./m.zuv\"\n{{g(1)}}{{a.f()}}\n"},
        RemovalCase{"SelectiveRebindingInBetween",
                    "@import { f } from \"./m.zuv\"\n@define f(a, b, c):\nlocal\n@end\n"
                    "@import { f } from \"./m.zuv\"\n{{f()}}\n"},
        RemovalCase{
            "SelectiveSubsetCovered",
            "@import { f, g } from \"./m.zuv\"\n@import { f } from \"./m.zuv\"\n{{f()}}{{g(1)}}\n"},
        RemovalCase{"SelectiveOtherSpelling",
                    "@import { f } from \"./m.zuv\"\n@import { g } from "
                    "\"./x/../m.zuv\"\n{{f()}}{{g(2)}}\n"},
        RemovalCase{"IdenticalMergeOfPlainModule",
                    "@import \"./plain.zuv\"\n@import \"./plain.zuv\"\n{{prompt}}\n"},
        RemovalCase{"NestedFirstImport",
                    "---\nc: false\n---\n@if c:\n@import \"./m.zuv\" as m\n@end\n@import "
                    "\"./m.zuv\" as m\n{{m.f()}}\n"},
        RemovalCase{"EmptyDefineCalled", "@define f():\n@end\n[{{f()}}]\n"},
        RemovalCase{"EmptyDefineExported", "@export f\n@define f():\n@end\n"},
        RemovalCase{"EmptyNestedDefine",
                    "---\nc: true\n---\n@define f():\nx\n@end\n@if c:\n@define "
                    "f():\n@end\n@end\n{{f()}}\n"},
        RemovalCase{"ExportNameThenReExport", "@export f\n@export f from \"./m.zuv\"\n"},
        RemovalCase{"ExportReExportThenName", "@export f from \"./m.zuv\"\n@export f\n"},
        RemovalCase{"ExportReExportFromTwoModules",
                    "@export f from \"./m.zuv\"\n@export f from \"./n.zuv\"\n"},
        RemovalCase{"WildcardTwiceOfPlainModule",
                    "@export * from \"./plain.zuv\"\n@export * from \"./plain.zuv\"\n"},
        RemovalCase{"ConstantTrueThenDefinesAtTop",
                    "@if 1 == 1:\n@define f():\nx\n@end\n@else:\ny\n@end\n@define "
                    "f():\nz\n@end\n{{f()}}\n"},
        RemovalCase{"ConstantFalseElseImportsMissing",
                    "@if 1 == 2:\nx\n@else:\n@import \"./missing.zuv\" as q\n@end\n"},
        RemovalCase{
            "LiftedChainWithExport",
            "@if 1 == 1:\n@if 2 == 2:\n@export nothing\n@else:\nz\n@end\n@else:\ny\n@end\n"},
        RemovalCase{
            "ConstantBranchesNested",
            "---\nx: true\n---\n@if 1 == 1:\n@if 2 == 3:\nA\n@else:\n@if \"a\" == \"a\":\nB\n"
            "@elseif x:\nC\n@end\n@end\n@else:\nD\n@end\n"},
        RemovalCase{"ZeroAndMinusZero", "@if 0 == -0:\nlive\n@else:\ndead\n@end\n"},
        RemovalCase{"DuplicateElseIf",
                    "---\nx: 1\n---\n@if x == 1:\na\n@elseif x == 1:\nb\n@elseif 1 == "
                    "2:\nc\n@else:\nd\n@end\n"},
        RemovalCase{
            "EmptyBranchesAndLoops",
            "---\nx: true\ny: false\nitems: [1]\n---\n@if x:\n\n@elseif y:\n@else:\n\n@end\n"
            "@for i in items:\n@end\n@if y:\n@end\n"},
        RemovalCase{"UnusedFunctionRemoved",
                    "@export g\n@define f():\nx\n@end\n@define g():\n{{h()}}\n@end\n"
                    "@define h():\nH\n@end\n"},
        RemovalCase{"MessagesModeDeadMessage",
                    "@message user:\nhi\n@end\n@if 1 == 2:\n@message system:\nx\n@end\n@end\n"},
        RemovalCase{"CrLfLines",
                    "---\r\nitems: [1]\r\n---\r\n@if 1 == 2:\r\nx\r\n@else:\r\ny\r\n@end\r\n"
                    "@for i in items:\r\n@end\r\n"},
        // Removals at the top must not turn a "---" line into a frontmatter
        // fence, and backslash deletions must not form "{{".
        RemovalCase{"DeadThenBodyBeforeFenceInElse", "@if 1 != 1:\nA\n@else:\n---\nx\n@end\n"},
        RemovalCase{"DeadIfBeforeDashLines", "@if 1 == 2:\nA\n@end\n---\nx: 1\n---\nbody\n"},
        RemovalCase{"LiveThenBodyStartsWithFence", "@if 1 == 1:\n---\nx\n@else:\ny\n@end\n"},
        RemovalCase{"RemovalsInARowBeforeFence",
                    "@if 1 == 2:\nA\n@end\n@if 2 == 3:\n@end\n@define f():\n@end\n---\nb\n"},
        RemovalCase{"CrLfFenceAfterDeadIf", "@if 1 == 2:\r\nA\r\n@end\r\n---\r\nx\r\n"},
        RemovalCase{"EscapesNextToBraces",
                    "a {\\{literal\\} \\{\\{ b \\{ }\\}\\}\n@if 1 == 2:\n@end\n"},
        RemovalCase{"EscapeBeforeLaterClose", "a {\\{x} b }} c\n@if 1 == 2:\n@end\n"}),
    [](const testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

// Which findings keep their removals next to a "---" line: only those whose
// removal, together with the removals before it, could bring that line to
// the top of a template without frontmatter.
struct FenceCase {
    const char* name;
    std::string source;
    std::vector<std::string> want;  // rule@offset, "+fix" when it keeps its removals
};

void PrintTo(const FenceCase& c, std::ostream* os) {
    *os << c.name;
}

class FenceExposure : public testing::TestWithParam<FenceCase> {};

TEST_P(FenceExposure, WithholdsExactlyTheRemovalsThatExposeAFence) {
    const FenceCase& c = GetParam();
    const LintResult result = test::lint_ok(c.source, {}, "main.zuv");
    std::vector<std::string> got;
    for (const Diagnostic& d : result.diagnostics) {
        got.push_back(d.rule + "@" + (d.span ? std::to_string(d.span->offset) : "-") +
                      (d.removals ? "+fix" : ""));
        EXPECT_EQ(is_fixable(d, result.unused_fixable), d.removals.has_value()) << d.message;
    }
    EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, FenceExposure,
    testing::Values(
        FenceCase{"DeadIfAtTop", "@if 1 == 2:\nA\n@end\n---\nx\n", {"unreachable-branch@0"}},
        FenceCase{"DeadThenBodyLiftsElse",
                  "@if 1 != 1:\nA\n@else:\n---\nx\n@end\n",
                  {"unreachable-branch@0"}},
        FenceCase{"LiveThenBodyLifted",
                  "@if 1 == 1:\n---\nx\n@else:\ny\n@end\n",
                  {"unreachable-branch@0"}},
        FenceCase{
            "CrLfFence", "@if 1 == 2:\r\nA\r\n@end\r\n---\r\nx\r\n", {"unreachable-branch@0"}},
        // The second removal starts further down, but the first one can
        // empty the text above it.
        FenceCase{"RunOfRemovals",
                  "@if 1 == 2:\nA\n@end\n@define f():\n@end\n---\nb\n",
                  {"unreachable-branch@0+fix", "empty-block@19"}},
        FenceCase{"EmptyBlockAtTop", "@define f():\n@end\n---\nb\n", {"empty-block@0"}},
        FenceCase{
            "TextAboveStays", "text\n@if 1 == 2:\nA\n@end\n---\nx\n", {"unreachable-branch@5+fix"}},
        FenceCase{
            "BlankLineBetween", "@if 1 == 2:\nA\n@end\n\n---\nx\n", {"unreachable-branch@0+fix"}},
        FenceCase{"DashesWithTrailingSpace",
                  "@if 1 == 2:\nA\n@end\n--- \nx\n",
                  {"unreachable-branch@0+fix"}},
        FenceCase{"FourDashes", "@if 1 == 2:\nA\n@end\n----\nx\n", {"unreachable-branch@0+fix"}},
        FenceCase{"DashesAtTheEndWithoutLineBreak",
                  "@if 1 == 2:\nA\n@end\n---",
                  {"unreachable-branch@0+fix"}},
        FenceCase{"FrontmatterStaysOnTop",
                  "---\na: 1\n---\n{{a}}\n@if 1 == 2:\nA\n@end\n---\nx\n",
                  {"unreachable-branch@19+fix"}}),
    [](const testing::TestParamInfo<FenceCase>& info) { return std::string(info.param.name); });

// ---- linear time ----------------------------------------------------------------

// unused-variable is off so that its findings cannot fill the sink and cut
// the legacy scan short: every rule walks the whole text.
// CPU time of this thread, so that time spent preempted by other work on a
// busy machine does not count.
double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds_to_lint(const std::string& source) {
    const RuleConfig config{{"unused-variable", Severity::Off}};
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        const double start = thread_seconds();
        auto result = lint_source(source, "input.zuv", config);
        const double elapsed = thread_seconds() - start;
        EXPECT_TRUE(result.has_value());
        best = std::min(best, elapsed);
    }
    return best;
}

std::string fill_to(std::string text, std::string_view line, std::size_t size) {
    while (text.size() + line.size() <= size) text += line;
    return text;
}

std::string frontmatter_of(int keys, bool quoted) {
    std::string text = "---\n";
    for (int i = 0; i < keys; ++i) {
        const std::string key = "key_" + std::to_string(i);
        text += (quoted ? "\"" + key + "\"" : key) + ": 1\n";
    }
    return text + "---\n";
}

// A naive lint would look for every quoted key (which no line start holds)
// through the whole text, and follow every unclosed "{" (in each quote
// state) to the end of its text: hours for this input. The plain text has
// the same shape with nothing to look for: keys found at their own lines,
// "(" for each "{".
TEST(Driver, AdversarialTenMebibytesLintInLinearTime) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "timing ratios are measured in the optimised build";
#endif
    constexpr std::size_t SIZE = 10 * 1024 * 1024;
    // One "{" a line; the quotes of the lines make the scans from the braces
    // run on to the end of the text in every quote state, and a "}" at the
    // very end closes those that reach it outside quotes, over a content of
    // megabytes.
    const std::string_view lines =
        "Lorem ipsum \"dolor sit {amet, consectetur adipiscing elit, sed do eiusmod tempor.\n"
        "Lorem ipsum 'dolor sit {amet, consectetur adipiscing elit, sed do eiusmod tempor.\n"
        "Lorem ipsum dolor sit {amet, consectetur adipiscing elit, sed do eiusmod tempor in.\n";
    std::string plain_lines(lines);
    std::replace(plain_lines.begin(), plain_lines.end(), '{', '(');
    const std::string adversarial = fill_to(frontmatter_of(2000, true), lines, SIZE - 1) + "}";
    const std::string plain = fill_to(frontmatter_of(2000, false), plain_lines, SIZE - 1) + ")";
    ASSERT_LT(
        std::max(adversarial.size(), plain.size()) - std::min(adversarial.size(), plain.size()),
        100u);
    // The best of a few runs of each, over more rounds when the machine was
    // busy: the best time of each is the one least disturbed. The quoted
    // keys alone go through the general YAML reader, slower than the one
    // plain keys take, so the bound leaves room for that; a naive lint would
    // be thousands of times slower.
    constexpr double BOUND = 3;
    double plain_time = 1e9, adversarial_time = 1e9;
    for (int round = 0; round < 5; ++round) {
        plain_time = std::min(plain_time, seconds_to_lint(plain));
        adversarial_time = std::min(adversarial_time, seconds_to_lint(adversarial));
        if (adversarial_time <= BOUND * plain_time) break;
    }
    RecordProperty("plain_seconds", std::to_string(plain_time));
    RecordProperty("adversarial_seconds", std::to_string(adversarial_time));
    EXPECT_LE(adversarial_time, BOUND * plain_time)
        << "plain " << plain_time << " s, adversarial " << adversarial_time << " s";
}

// Keys that hold a line feed, each beginning with the line the body
// repeats and going on with what the body never holds: looked for key by
// key (or line by line with every key), the search would take the body
// once per key. Half of them repeat their own start after the line feed,
// which the search follows hit by hit.
TEST(Driver, KeysWithLineFeedsLintInLinearTime) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "timing ratios are measured in the optimised build";
#endif
    constexpr std::size_t SIZE = 10 * 1024 * 1024;
    const std::string line =
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor in.";
    std::string across = "---\n", plain = "---\n";
    for (int i = 0; i < 2000; ++i) {
        const std::string key = "key_" + std::to_string(i);
        across += "\"" + (i % 2 == 0 ? line + "\\n" + key : key + ":" + line + "\\n" + key) +
                  "\": 1\n";
        plain += "\"" + line + key + "\": 1\n";
    }
    across = fill_to(across + "---\n", line + "\n", SIZE);
    plain = fill_to(plain + "---\n", line + "\n", SIZE);
    // Every byte of the body takes its step through the keys here, where
    // the plain keys let most lines pass at a glance; a search key by key
    // would be some thousand times slower.
    constexpr double BOUND = 10;
    double plain_time = 1e9, across_time = 1e9;
    for (int round = 0; round < 5; ++round) {
        plain_time = std::min(plain_time, seconds_to_lint(plain));
        across_time = std::min(across_time, seconds_to_lint(across));
        if (across_time <= BOUND * plain_time) break;
    }
    RecordProperty("plain_seconds", std::to_string(plain_time));
    RecordProperty("across_lines_seconds", std::to_string(across_time));
    EXPECT_LE(across_time, BOUND * plain_time)
        << "plain " << plain_time << " s, across lines " << across_time << " s";
}

}  // namespace
}  // namespace zuv::lint
