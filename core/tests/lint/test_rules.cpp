// The block rules and the declaration rules, each run alone through the lint
// driver: what fires, with which message, help, span and removals.
#include <gtest/gtest.h>

#include "lint/rules/block_rules.hpp"
#include "lint/rules/declaration_rules.hpp"
#include "lint_helpers.hpp"

namespace zuv::lint {
namespace {

using test::At;
using test::Want;
using test::WantRemoval;

// One row of a rule table: the rule run alone, the template, and every diagnostic expected from
// it.
struct RuleCase {
    const char* name;
    std::string_view rule;
    std::string source;
    std::vector<Want> want;
};

void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

// Gives each instantiated test its row name.
std::string case_name(const testing::TestParamInfo<RuleCase>& info) {
    return info.param.name;
}

class RuleTable : public testing::TestWithParam<RuleCase> {};

// A rule that is off by default is switched on at Warn; any other rule runs at its default. The
// same severity is handed to the comparison.
TEST_P(RuleTable, ReportsExactly) {
    const RuleCase& c = GetParam();
    const Severity severity = test::default_severity(c.rule) == Severity::Off
                                  ? Severity::Warn
                                  : test::default_severity(c.rule);
    const LintResult result = test::lint_ok(c.source, test::only_rule(c.rule, severity));
    test::expect_diagnostics(c.source, result.diagnostics, c.want, c.rule, severity);
}

// ---- empty-block ------------------------------------------------------------

const std::string FOR_EMPTY = "@for body is empty.";
// Messages and help texts are compared exactly, so any change to a rule's wording must be mirrored
// here.
const std::string FOR_HELP = "Add content inside the @for block or remove it.";
const std::string IF_EMPTY = "@if then-body is empty.";
const std::string IF_HELP = "Add content inside the @if block or remove it.";
const std::string ELSEIF_EMPTY = "@elseif body is empty.";
const std::string ELSEIF_HELP = "Add content inside the @elseif block or remove it.";
const std::string ELSE_EMPTY = "@else body is empty.";
const std::string ELSE_HELP = "Add content inside the @else block or remove it.";
const std::string DEFINE_HELP = "Add a body to the function or remove the definition.";
const std::string MESSAGE_EMPTY = "@message body is empty.";
const std::string MESSAGE_HELP =
    "Add content to the message block or remove it. Empty @message is allowed for priming but "
    "often accidental.";

// A single removal from the nth open to the end_nth-th "@end", with the flag set as in every
// whole-construct removal here. whole("@for", 0, 1) needs the second "@end" when an earlier
// "@block main:\n@end" takes the first.
std::vector<WantRemoval> whole(std::string_view open, int nth = 0, int end_nth = 0) {
    return {{{open, nth}, {"@end", end_nth}, true}};
}

// Blank means white space only, no-break space included; an escaped brace or an interpolation
// counts as content. An empty lone then-body removes the whole @if. An empty @else, or the last
// empty @elseif before @end, is cut up to the @end, which stays. Other empty @elseif lines, and a
// then-body followed by @else, get no removal. @block is never reported, though what it holds is.
// @message never gets a removal. An empty @define gets none while its name is called, even as an
// argument, or exported, but a nested one always gets one.
INSTANTIATE_TEST_SUITE_P(
    EmptyBlock, RuleTable,
    testing::Values(
        RuleCase{"ForOfBlankLines",
                 RULE_EMPTY_BLOCK,
                 "@for x in items:\n  \t\n\u00a0\n\n@end\n",
                 {{FOR_EMPTY, FOR_HELP, At{"@for"}, 0, whole("@for")}}},
        RuleCase{"ForOfEscapedBrace", RULE_EMPTY_BLOCK, "@for x in items:\n\\{{\n@end\n", {}},
        RuleCase{"ForOfInterpolation", RULE_EMPTY_BLOCK, "@for x in items:\n{{x}}\n@end\n", {}},
        RuleCase{"IfEmptyThenWithElse",
                 RULE_EMPTY_BLOCK,
                 "@if a:\n@else:\nx\n@end\n",
                 {{IF_EMPTY, IF_HELP, At{"@if"}, 0, std::nullopt}}},
        RuleCase{"IfEmptyThenAlone",
                 RULE_EMPTY_BLOCK,
                 "@if a:\n\n@end\n",
                 {{IF_EMPTY, IF_HELP, At{"@if"}, 0, whole("@if")}}},
        RuleCase{"ThreeEmptyElseIfsOnlyLastRemovable",
                 RULE_EMPTY_BLOCK,
                 "@if a:\nx\n@elseif b:\n@elseif c:\n@elseif d:\n@end\n",
                 {{ELSEIF_EMPTY, ELSEIF_HELP, At{"@elseif", 0}, 0, std::nullopt},
                  {ELSEIF_EMPTY, ELSEIF_HELP, At{"@elseif", 1}, 0, std::nullopt},
                  {ELSEIF_EMPTY, ELSEIF_HELP, At{"@elseif", 2}, 0,
                   std::vector<WantRemoval>{{{"@elseif", 2}, {"@end"}, false}}}}},
        RuleCase{"EmptyElseIfsBeforeElseNotRemovable",
                 RULE_EMPTY_BLOCK,
                 "@if a:\nx\n@elseif b:\n@elseif c:\n@elseif d:\n@else:\ny\n@end\n",
                 {{ELSEIF_EMPTY, ELSEIF_HELP, At{"@elseif", 0}, 0, std::nullopt},
                  {ELSEIF_EMPTY, ELSEIF_HELP, At{"@elseif", 1}, 0, std::nullopt},
                  {ELSEIF_EMPTY, ELSEIF_HELP, At{"@elseif", 2}, 0, std::nullopt}}},
        RuleCase{"EmptyElse",
                 RULE_EMPTY_BLOCK,
                 "@if a:\nx\n@else:\n \n@end\n",
                 {{ELSE_EMPTY, ELSE_HELP, At{"@else:"}, 5,
                   std::vector<WantRemoval>{{{"@else:"}, {"@end"}, false}}}}},
        RuleCase{"BlockNeverReportedButInsideIs",
                 RULE_EMPTY_BLOCK,
                 "@block main:\n@end\n@block other:\n@for x in items:\n@end\n@end\n",
                 {{FOR_EMPTY, FOR_HELP, At{"@for"}, 0, whole("@for", 0, 1)}}},
        RuleCase{"OutsideInAlongTheWalk",
                 RULE_EMPTY_BLOCK,
                 "@if a:\n@for x in items:\n@end\n@elseif b:\n@end\n",
                 {{FOR_EMPTY, FOR_HELP, At{"@for"}, 0, whole("@for")},
                  {ELSEIF_EMPTY, ELSEIF_HELP, At{"@elseif"}, 0,
                   std::vector<WantRemoval>{{{"@elseif"}, {"@end", 1}, false}}}}},
        RuleCase{"DefineUnusedRemovable",
                 RULE_EMPTY_BLOCK,
                 "@define greet(name):\n\n@end\n",
                 {{"@define 'greet' body is empty.", DEFINE_HELP, At{"@define greet"}, 0,
                   whole("@define")}}},
        // A removal never breaks a template: the name is still called or exported.
        RuleCase{"DefineStillCalledKeptWithoutRemoval",
                 RULE_EMPTY_BLOCK,
                 "@define f():\n@end\n{{f()}}\n",
                 {{"@define 'f' body is empty.", DEFINE_HELP, At{"@define f"}, 0, std::nullopt}}},
        RuleCase{"DefineCalledAsArgumentKept",
                 RULE_EMPTY_BLOCK,
                 "@define f():\n@end\n{{upper(f())}}\n",
                 {{"@define 'f' body is empty.", DEFINE_HELP, At{"@define f"}, 0, std::nullopt}}},
        RuleCase{"DefineStillExportedKeptWithoutRemoval",
                 RULE_EMPTY_BLOCK,
                 "@define f():\n@end\n@export f\n",
                 {{"@define 'f' body is empty.", DEFINE_HELP, At{"@define f"}, 0, std::nullopt}}},
        // Nested definitions bind nothing, so removing one is always safe.
        RuleCase{"NestedDefineAlwaysRemovable",
                 RULE_EMPTY_BLOCK,
                 "@define f():\nx\n@end\n@if a:\n@define f():\n@end\n@end\n{{f()}}\n",
                 {{"@define 'f' body is empty.", DEFINE_HELP, At{"@define f", 1}, 0,
                   std::vector<WantRemoval>{{{"@define f", 1}, {"@end", 1}, true}}}}},
        RuleCase{"MessageEmptyNoRemoval",
                 RULE_EMPTY_BLOCK,
                 "@message user:\n\n@end\n",
                 {{MESSAGE_EMPTY, MESSAGE_HELP, At{"@message"}, 0, std::nullopt}}},
        RuleCase{"EmptyIfInsideFor",
                 RULE_EMPTY_BLOCK,
                 "@for x in items:\n@if a:\n@end\n@end\n",
                 {{IF_EMPTY, IF_HELP, At{"@if"}, 0, whole("@if")}}}),
    case_name);

// ---- redundant-else ---------------------------------------------------------

const std::string REDUNDANT =
    "The @else body is identical to the @if body — the conditional produces the same output "
    "regardless of the condition.";
const std::string REDUNDANT_HELP =
    "Remove the @else branch or make its content different from the @if body.";

// Only an @if with just an @else is compared, never one with @elseif. In the nested pair, the @if
// inside the @for (index 0) and the inner @if c (index 2) are reported; @if b is not, because its
// else holds z. Numbers compare by bit pattern, so {{f(0)}} and {{f(-0)}} differ, even though
// unreachable-branch folds 0 == -0 to true.
INSTANTIATE_TEST_SUITE_P(
    RedundantElse, RuleTable,
    testing::Values(
        RuleCase{"IdenticalBodies",
                 RULE_REDUNDANT_ELSE,
                 "@if a:\nsame {{x}}\n@else:\nsame {{x}}\n@end\n",
                 {{REDUNDANT, REDUNDANT_HELP, At{"@if"}, 0, std::nullopt}}},
        RuleCase{"WithElseIfNotReported",
                 RULE_REDUNDANT_ELSE,
                 "@if a:\nsame\n@elseif b:\nother\n@else:\nsame\n@end\n",
                 {}},
        RuleCase{"DifferentBodies", RULE_REDUNDANT_ELSE, "@if a:\none\n@else:\ntwo\n@end\n", {}},
        RuleCase{"NestedAndOuterBothReported",
                 RULE_REDUNDANT_ELSE,
                 "@for i in items:\n@if a:\nx\n@else:\nx\n@end\n@end\n"
                 "@if b:\n@if c:\ny\n@else:\ny\n@end\n@else:\nz\n@end\n",
                 {{REDUNDANT, REDUNDANT_HELP, At{"@if"}, 0, std::nullopt},
                  {REDUNDANT, REDUNDANT_HELP, At{"@if", 2}, 0, std::nullopt}}},
        RuleCase{"NumbersByBitPatternZeroAndMinusZeroDiffer",
                 RULE_REDUNDANT_ELSE,
                 "@if a:\n{{f(0)}}\n@else:\n{{f(-0)}}\n@end\n",
                 {}}),
    case_name);

// ---- unreachable-branch -----------------------------------------------------

const std::string IF_FALSE = "@if condition is always false — the then-body is dead code.";
const std::string IF_FALSE_HELP =
    "Replace the constant condition with a variable or remove the dead branch.";
const std::string IF_TRUE =
    "@if condition is always true — @elseif/@else branches are unreachable.";
const std::string IF_TRUE_HELP =
    "Replace the constant condition with a variable or remove later branches.";
const std::string ELSEIF_DUP =
    "@elseif condition is structurally identical to an earlier branch — this branch can never be "
    "reached.";
const std::string ELSEIF_DUP_HELP = "Remove the duplicate @elseif branch or change its condition.";
const std::string ELSEIF_TRUE = "@elseif condition is always true.";
const std::string ELSEIF_TRUE_HELP = "Replace the constant condition with a variable.";
// This message has no help of its own; the table pairs it with IF_FALSE_HELP.
const std::string ELSEIF_FALSE = "@elseif condition is always false — this branch is dead code.";

// Keeps only the then-body by dropping the @if line itself and everything from the later branch
// line through "@end". "@if \"a\" == \"a\":\nx\n@else:\ny\n@end\n" is left with just "x\n".
std::vector<WantRemoval> keep_then(std::string_view later) {
    return {{{"@if"}, {"@if"}, true}, {{later}, {"@end"}, true}};
}
// Keeps only the else-body by dropping everything from the @if line through "@else:", then the
// "@end" line.
std::vector<WantRemoval> keep_else() {
    return {{{"@if"}, {"@else:"}, true}, {{"@end"}, {"@end"}, true}};
}

// A constant-true @if with no later branch is not reported, nor is any condition holding a
// variable, even beside a false && side. Comparisons fold by value: "1" == 1 is false, while null
// == null and 0 == -0 are true. A false @if before an @elseif gets no removal. An @elseif equal to
// any earlier branch is reported as a duplicate, not as a constant, and is cut up to the next
// branch line. No removal is given when the kept body would bring @define, @import or @export to
// top level through enclosing constant-true lifts.
INSTANTIATE_TEST_SUITE_P(
    UnreachableBranch, RuleTable,
    testing::Values(
        RuleCase{"EqualStringsWithElse",
                 RULE_UNREACHABLE_BRANCH,
                 "@if \"a\" == \"a\":\nx\n@else:\ny\n@end\n",
                 {{IF_TRUE, IF_TRUE_HELP, At{"@if"}, 0, keep_then("@else:")}}},
        RuleCase{"EqualStringsAloneNothing",
                 RULE_UNREACHABLE_BRANCH,
                 "@if \"a\" == \"a\":\nx\n@end\n",
                 {}},
        RuleCase{"AlwaysTrueWithElseIfRemovesFromFirstBranch",
                 RULE_UNREACHABLE_BRANCH,
                 "@if 1 == 1:\nx\n@elseif a:\ny\n@else:\nz\n@end\n",
                 {{IF_TRUE, IF_TRUE_HELP, At{"@if"}, 0, keep_then("@elseif")}}},
        RuleCase{"OneNotOneWithElse",
                 RULE_UNREACHABLE_BRANCH,
                 "@if 1 != 1:\nx\n@else:\ny\n@end\n",
                 {{IF_FALSE, IF_FALSE_HELP, At{"@if"}, 0, keep_else()}}},
        RuleCase{"FalseAloneRemovesConstruct",
                 RULE_UNREACHABLE_BRANCH,
                 "@if 1 != 1:\nx\n@end\n",
                 {{IF_FALSE, IF_FALSE_HELP, At{"@if"}, 0, whole("@if")}}},
        RuleCase{"FalseWithElseIfNoRemoval",
                 RULE_UNREACHABLE_BRANCH,
                 "@if 1 != 1:\nx\n@elseif a:\ny\n@end\n",
                 {{IF_FALSE, IF_FALSE_HELP, At{"@if"}, 0, std::nullopt}}},
        RuleCase{"StringAgainstNumberEqIsFalse",
                 RULE_UNREACHABLE_BRANCH,
                 "@if \"1\" == 1:\nx\n@end\n",
                 {{IF_FALSE, IF_FALSE_HELP, At{"@if"}, 0, whole("@if")}}},
        RuleCase{"StringAgainstNumberNeIsTrue",
                 RULE_UNREACHABLE_BRANCH,
                 "@if \"1\" != 1:\nx\n@else:\ny\n@end\n",
                 {{IF_TRUE, IF_TRUE_HELP, At{"@if"}, 0, keep_then("@else:")}}},
        RuleCase{"NullEqualsNull",
                 RULE_UNREACHABLE_BRANCH,
                 "@if null == null:\nx\n@else:\ny\n@end\n",
                 {{IF_TRUE, IF_TRUE_HELP, At{"@if"}, 0, keep_then("@else:")}}},
        // Folded as the evaluator compares: 0 == -0 holds, so the then-body is live.
        RuleCase{"ZeroEqualsMinusZeroIsTrue",
                 RULE_UNREACHABLE_BRANCH,
                 "@if 0 == -0:\nx\n@else:\ny\n@end\n",
                 {{IF_TRUE, IF_TRUE_HELP, At{"@if"}, 0, keep_then("@else:")}}},
        RuleCase{"ZeroNotMinusZeroIsFalse",
                 RULE_UNREACHABLE_BRANCH,
                 "@if 0 != -0:\nx\n@else:\ny\n@end\n",
                 {{IF_FALSE, IF_FALSE_HELP, At{"@if"}, 0, keep_else()}}},
        RuleCase{
            "NonConstantConditionsIgnored",
            RULE_UNREACHABLE_BRANCH,
            "@if a:\na\n@elseif !b:\nb\n@elseif x == 1 && 1 == 2:\nc\n@elseif y == 1:\nd\n@end\n",
            {}},
        RuleCase{"DuplicateElseIfsEveryEarlierCounts",
                 RULE_UNREACHABLE_BRANCH,
                 "@if x == 1:\na\n@elseif x == 1:\nb\n@elseif x == 1:\nc\n@else:\nd\n@end\n",
                 {{ELSEIF_DUP, ELSEIF_DUP_HELP, At{"@elseif", 0}, 0,
                   std::vector<WantRemoval>{{{"@elseif", 0}, {"@elseif", 1}, false}}},
                  {ELSEIF_DUP, ELSEIF_DUP_HELP, At{"@elseif", 1}, 0,
                   std::vector<WantRemoval>{{{"@elseif", 1}, {"@else:"}, false}}}}},
        RuleCase{"DuplicateOfConstantIfIsDuplicateNotConstant",
                 RULE_UNREACHABLE_BRANCH,
                 "@if 1 == 2:\na\n@elseif 1 == 2:\nb\n@end\n",
                 {{IF_FALSE, IF_FALSE_HELP, At{"@if"}, 0, std::nullopt},
                  {ELSEIF_DUP, ELSEIF_DUP_HELP, At{"@elseif"}, 0,
                   std::vector<WantRemoval>{{{"@elseif"}, {"@end"}, false}}}}},
        RuleCase{"ElseIfAlwaysTrueNoRemoval",
                 RULE_UNREACHABLE_BRANCH,
                 "@if a:\nx\n@elseif 1 == 1:\ny\n@end\n",
                 {{ELSEIF_TRUE, ELSEIF_TRUE_HELP, At{"@elseif"}, 0, std::nullopt}}},
        RuleCase{"ElseIfAlwaysFalse",
                 RULE_UNREACHABLE_BRANCH,
                 "@if a:\nx\n@elseif 1 == 2:\ny\n@else:\nz\n@end\n",
                 {{ELSEIF_FALSE, IF_FALSE_HELP, At{"@elseif"}, 0,
                   std::vector<WantRemoval>{{{"@elseif"}, {"@else:"}, false}}}}},
        RuleCase{"InsideForAndDefine",
                 RULE_UNREACHABLE_BRANCH,
                 "@for i in items:\n@define f():\n@if 1 == 2:\nx\n@end\n@end\n@end\n",
                 {{IF_FALSE, IF_FALSE_HELP, At{"@if"}, 0, whole("@if")}}},
        // A kept body that would land in the top-level body must not turn
        // inert @define, @import or @export lines into declarations.
        RuleCase{"TopLevelThenWithDefineNotLifted",
                 RULE_UNREACHABLE_BRANCH,
                 "@if 1 == 1:\n@define g():\nx\n@end\n@else:\ny\n@end\n",
                 {{IF_TRUE, IF_TRUE_HELP, At{"@if"}, 0, std::nullopt}}},
        RuleCase{"TopLevelElseWithExportNotLifted",
                 RULE_UNREACHABLE_BRANCH,
                 "@if 1 == 2:\nx\n@else:\n@export g\n@end\n",
                 {{IF_FALSE, IF_FALSE_HELP, At{"@if"}, 0, std::nullopt}}},
        RuleCase{"NestedBodyWithDefineStillLifted",
                 RULE_UNREACHABLE_BRANCH,
                 "@for i in items:\n@if 1 == 1:\n@define g():\nx\n@end\n@else:\ny\n@end\n@end\n",
                 {{IF_TRUE, IF_TRUE_HELP, At{"@if"}, 0,
                   std::vector<WantRemoval>{{{"@if"}, {"@if"}, true},
                                            {{"@else:"}, {"@end", 1}, true}}}}},
        RuleCase{"LiftedChainReachesTopLevel",
                 RULE_UNREACHABLE_BRANCH,
                 "@if 1 == 1:\n@if 2 == 2:\n@import \"./m.zuv\" as "
                 "m\n@else:\nz\n@end\n@else:\ny\n@end\n",
                 {{IF_TRUE, IF_TRUE_HELP, At{"@if"}, 0,
                   std::vector<WantRemoval>{{{"@if"}, {"@if"}, true},
                                            {{"@else:", 1}, {"@end", 1}, true}}},
                  {IF_TRUE, IF_TRUE_HELP, At{"@if", 1}, 0, std::nullopt}}}),
    case_name);

// ---- duplicate-import -------------------------------------------------------

const std::string IMPORT_HELP =
    "Remove the duplicate import. If different forms are needed (alias vs merge), consolidate into "
    "one import directive.";

// A removable duplicate loses just its own line; the message quotes the later import's path as
// written.
Want dup_import(std::string path, At at, bool removable) {
    std::optional<std::vector<WantRemoval>> removals;
    if (removable) removals = std::vector<WantRemoval>{{at, at, true}};
    return {"Duplicate import: '" + path + "' is imported more than once.", IMPORT_HELP, at, 7,
            removals};
}

// Paths match after normalize_import_key, so "./util.zuv" and "util.zuv" collide, but "../a.zuv"
// stays apart from "./a.zuv". The later duplicate is removable only in these cases: an identical
// merge, an unused second alias, a selective list covered by an earlier one spelled the same with
// no rebinding in between, or any nested duplicate. A merge after an alias, and a top-level import
// after a nested first one, never are.
INSTANTIATE_TEST_SUITE_P(
    DuplicateImport, RuleTable,
    testing::Values(
        RuleCase{"MessageShowsPathAsWritten",
                 RULE_DUPLICATE_IMPORT,
                 "@import \"./util.zuv\"\n@import \"util.zuv\"\n",
                 {dup_import("util.zuv", At{"@import", 1}, false)}},
        RuleCase{"DotSegmentsFold",
                 RULE_DUPLICATE_IMPORT,
                 "@import \"./a.zuv\"\n@import \"./lib/../a.zuv\"\n@import \"../a.zuv\"\n",
                 {dup_import("./lib/../a.zuv", At{"@import", 1}, false)}},
        RuleCase{"IdenticalMergeRemovable",
                 RULE_DUPLICATE_IMPORT,
                 "@import \"./m.zuv\"\n@import \"./m.zuv\"\n",
                 {dup_import("./m.zuv", At{"@import", 1}, true)}},
        RuleCase{"ThreeLinesTwoDiagnostics",
                 RULE_DUPLICATE_IMPORT,
                 "@import \"./m.zuv\"\n@import \"./m.zuv\"\n@import \"./m.zuv\"\n",
                 {dup_import("./m.zuv", At{"@import", 1}, true),
                  dup_import("./m.zuv", At{"@import", 2}, true)}},
        // Removing a duplicate whose form or alias differs and is used would
        // break the template: reported without a removal.
        RuleCase{"AliasThenUsedSelectiveNotRemovable",
                 RULE_DUPLICATE_IMPORT,
                 "@import \"./m.zuv\" as m\n@import { f } from \"./m.zuv\"\n{{f()}}\n",
                 {dup_import("./m.zuv", At{"@import", 1}, false)}},
        RuleCase{"AliasThenUnusedSelectiveRemovable",
                 RULE_DUPLICATE_IMPORT,
                 "@import \"./m.zuv\" as m\n@import { f } from \"./m.zuv\"\n{{m.g()}}\n",
                 {dup_import("./m.zuv", At{"@import", 1}, true)}},
        RuleCase{"SecondAliasUsedNotRemovable",
                 RULE_DUPLICATE_IMPORT,
                 "@import \"./m.zuv\" as u\n@import \"./m.zuv\" as v\n{{v.f()}}\n",
                 {dup_import("./m.zuv", At{"@import", 1}, false)}},
        RuleCase{"SecondAliasIncludedNotRemovable",
                 RULE_DUPLICATE_IMPORT,
                 "@import \"./m.zuv\" as u\n@import \"./m.zuv\" as v\n@include v\n",
                 {dup_import("./m.zuv", At{"@import", 1}, false)}},
        RuleCase{"SecondAliasUnusedRemovable",
                 RULE_DUPLICATE_IMPORT,
                 "@import \"./m.zuv\" as u\n@import \"./m.zuv\" as v\n{{u.f()}}\n",
                 {dup_import("./m.zuv", At{"@import", 1}, true)}},
        RuleCase{"MergeAfterAliasNotRemovable",
                 RULE_DUPLICATE_IMPORT,
                 "@import \"./m.zuv\" as u\n@import \"./m.zuv\"\n",
                 {dup_import("./m.zuv", At{"@import", 1}, false)}},
        RuleCase{"SelectiveSubsetCoveredRemovable",
                 RULE_DUPLICATE_IMPORT,
                 "@import { f, g } from \"./m.zuv\"\n@import { f } from \"./m.zuv\"\n{{f()}}\n",
                 {dup_import("./m.zuv", At{"@import", 1}, true)}},
        RuleCase{"SelectiveWithNewUsedNameNotRemovable",
                 RULE_DUPLICATE_IMPORT,
                 "@import { f } from \"./m.zuv\"\n@import { g } from \"./m.zuv\"\n{{g()}}\n",
                 {dup_import("./m.zuv", At{"@import", 1}, false)}},
        RuleCase{"SelectiveRebindingInBetweenNotRemovable",
                 RULE_DUPLICATE_IMPORT,
                 "@import { f } from \"./m.zuv\"\n@define f():\nlocal\n@end\n@import { f } from "
                 "\"./m.zuv\"\n{{f()}}\n",
                 {dup_import("./m.zuv", At{"@import", 1}, false)}},
        RuleCase{"SelectiveSamePathOtherSpellingNotCovering",
                 RULE_DUPLICATE_IMPORT,
                 "@import { f } from \"./m.zuv\"\n@import { f } from \"./x/../m.zuv\"\n{{f()}}\n",
                 {dup_import("./x/../m.zuv", At{"@import", 1}, false)}},
        RuleCase{"NestedDuplicateAlwaysRemovable",
                 RULE_DUPLICATE_IMPORT,
                 "@import \"./m.zuv\" as m\n@if a:\n@import \"./m.zuv\" as n\n@end\n{{n.f()}}\n",
                 {dup_import("./m.zuv", At{"@import", 1}, true)}},
        RuleCase{"TopLevelAfterNestedFirstUsedNotRemovable",
                 RULE_DUPLICATE_IMPORT,
                 "@if a:\n@import \"./m.zuv\" as m\n@end\n@import \"./m.zuv\" as m\n{{m.f()}}\n",
                 {dup_import("./m.zuv", At{"@import", 1}, false)}}),
    case_name);

// ---- duplicate-export -------------------------------------------------------

Want dup_export(std::string name, At at, bool removable) {
    // A removable duplicate export loses just its own line.
    std::optional<std::vector<WantRemoval>> removals;
    if (removable) removals = std::vector<WantRemoval>{{at, at, true}};
    return {"Duplicate export: '" + name + "' is exported more than once.",
            "Remove the duplicate @export directive.", at, 7, removals};
}

// Wildcard duplicates have their own message and help, quoting the path as written.
Want dup_wildcard(std::string source, At at, bool removable) {
    std::optional<std::vector<WantRemoval>> removals;
    if (removable) removals = std::vector<WantRemoval>{{at, at, true}};
    return {"Duplicate wildcard export from '" + source + "': already exported above.",
            "Remove the duplicate @export * from directive.", at, 7, removals};
}

// A plain export after a re-export is removable, and so is a repeat of the same re-export. A
// re-export after a plain export, or re-exports from two modules, are reported without removal.
// Wildcards match on the path as written, so "./a.zuv" and "a.zuv" are not duplicates. A nested
// first export makes a later top-level one non-removable, while a nested repeat is removable.
INSTANTIATE_TEST_SUITE_P(
    DuplicateExport, RuleTable,
    testing::Values(RuleCase{"NameTwice",
                             RULE_DUPLICATE_EXPORT,
                             "@export f\n@export f\n",
                             {dup_export("f", At{"@export", 1}, true)}},
                    RuleCase{"NameThenReExportReported",
                             RULE_DUPLICATE_EXPORT,
                             "@export f\n@export f from \"./m.zuv\"\n",
                             {dup_export("f", At{"@export", 1}, false)}},
                    RuleCase{"ReExportThenNameRemovable",
                             RULE_DUPLICATE_EXPORT,
                             "@export f from \"./m.zuv\"\n@export f\n",
                             {dup_export("f", At{"@export", 1}, true)}},
                    RuleCase{"SameReExportTwiceRemovable",
                             RULE_DUPLICATE_EXPORT,
                             "@export f from \"./m.zuv\"\n@export f from \"./m.zuv\"\n",
                             {dup_export("f", At{"@export", 1}, true)}},
                    RuleCase{"ReExportFromOtherModuleNotRemovable",
                             RULE_DUPLICATE_EXPORT,
                             "@export f from \"./m.zuv\"\n@export f from \"./n.zuv\"\n",
                             {dup_export("f", At{"@export", 1}, false)}},
                    RuleCase{"WildcardsComparedAsWritten",
                             RULE_DUPLICATE_EXPORT,
                             "@export * from \"./a.zuv\"\n@export * from \"a.zuv\"\n",
                             {}},
                    RuleCase{"WildcardTwice",
                             RULE_DUPLICATE_EXPORT,
                             "@export * from \"./a.zuv\"\n@export * from \"./a.zuv\"\n",
                             {dup_wildcard("./a.zuv", At{"@export", 1}, true)}},
                    RuleCase{"TopLevelAfterNestedFirstNotRemovable",
                             RULE_DUPLICATE_EXPORT,
                             "@if a:\n@export f\n@end\n@export f\n",
                             {dup_export("f", At{"@export", 1}, false)}},
                    RuleCase{"NestedDuplicateRemovable",
                             RULE_DUPLICATE_EXPORT,
                             "@export f\n@if a:\n@export f\n@end\n",
                             {dup_export("f", At{"@export", 1}, true)}}),
    case_name);

// ---- unused-variable --------------------------------------------------------

const std::string VAR_HELP = "Remove the frontmatter key or reference it in the template body.";

// The span is as long as the key; a key the locator cannot place has no position at all.
Want unused_var(std::string name, std::optional<At> at) {
    return {"Variable '" + name + "' is defined in frontmatter but never referenced in the body.",
            VAR_HELP, at, name.size(), std::nullopt};
}

// Any reference counts: dot-path roots, call arguments, conditions, iterables and message roles. A
// quoted key is placed where its text plus ":" first starts a line, even in the body. Keys that
// cannot be placed sort after placed ones, and b is found on its own line, not inside "ab:".
INSTANTIATE_TEST_SUITE_P(
    UnusedVariable, RuleTable,
    testing::Values(
        RuleCase{"UnusedKeyAtItsLine",
                 RULE_UNUSED_VARIABLE,
                 "---\ntitle: x\nused: y\n---\n{{used}}\n",
                 {unused_var("title", At{"title"})}},
        RuleCase{"ReservedKeysNeverReported",
                 RULE_UNUSED_VARIABLE,
                 "---\nimports: []\ntype: zuv\nextends: x\nprompt: p\n---\nbody\n",
                 {}},
        RuleCase{"DotPathRootAndCallArgumentCount",
                 RULE_UNUSED_VARIABLE,
                 "---\nuser: {a: 1}\nn: 2\nm: 3\n---\n{{user.a}} {{f(g(n), m.k)}}\n",
                 {}},
        RuleCase{
            "ConditionAndIterableCount",
            RULE_UNUSED_VARIABLE,
            "---\na: 1\nb: 2\nitems: []\n---\n@if !a || b == 1:\n@for i in items:\nx\n@end\n@end\n",
            {}},
        RuleCase{"MessageRoleCounts",
                 RULE_UNUSED_VARIABLE,
                 "---\nwho: user\n---\n@message {{who}}:\nhi\n@end\n",
                 {}},
        RuleCase{"KeyWithLineFeedAtTheLinesThatHoldIt",
                 RULE_UNUSED_VARIABLE,
                 "---\n\"a\\nb\": 1\n---\na\nb: x\n",
                 {unused_var("a\nb", At{"a\nb:"})}},
        RuleCase{"QuotedKeyWithoutPositionSortsLast",
                 RULE_UNUSED_VARIABLE,
                 "---\n\"q\": 1\nz: 2\n---\nbody\n",
                 {unused_var("z", At{"z:"}), unused_var("q", std::nullopt)}},
        RuleCase{"QuotedKeyFoundInBody",
                 RULE_UNUSED_VARIABLE,
                 "---\n\"q\": 1\n---\nq: here\n",
                 {unused_var("q", At{"q: here"})}},
        RuleCase{"KeyInsideLongerKeyFoundAtOwnLine",
                 RULE_UNUSED_VARIABLE,
                 "---\nab: 1\nb: 2\n---\n",
                 {unused_var("ab", At{"ab:"}), unused_var("b", At{"b: 2"})}}),
    case_name);

// ---- unused-import ----------------------------------------------------------

Want unused_alias(std::string alias, std::string path, At at) {
    // Points at the @import line of the unused alias.
    return {"Import alias '" + alias + "' from '" + path + "' is never used.",
            "Remove the @import or use the alias with @include or as a qualified call "
            "(`alias.func(...)`).",
            at, 7, std::nullopt};
}

// Points at the unused name itself, spanning its length, inside the selective list.
Want unused_name(std::string name, std::string path, At at) {
    return {"Imported name '" + name + "' from '" + path + "' is never used.",
            "Remove '" + name + "' from the selective import or use it in the body.", at,
            name.size(), std::nullopt};
}

// An alias counts as used by @include, a qualified call or a message role; merge imports are never
// reported. A selective name counts when called, read as a variable or re-exported, but not as the
// namespace of a qualified call, so {{f.g()}} leaves f unused.
INSTANTIATE_TEST_SUITE_P(
    UnusedImport, RuleTable,
    testing::Values(RuleCase{"AliasUnused",
                             RULE_UNUSED_IMPORT,
                             "@import \"./m.zuv\" as m\n",
                             {unused_alias("m", "./m.zuv", At{"@import"})}},
                    RuleCase{"AliasUsedByInclude",
                             RULE_UNUSED_IMPORT,
                             "@import \"./m.zuv\" as m\n@include m\n",
                             {}},
                    RuleCase{"AliasUsedByQualifiedCall",
                             RULE_UNUSED_IMPORT,
                             "@import \"./m.zuv\" as m\n{{m.f()}}\n",
                             {}},
                    RuleCase{"AliasUsedOnlyInMessageRole",
                             RULE_UNUSED_IMPORT,
                             "@import \"./m.zuv\" as m\n@message {{m.role()}}:\nhi\n@end\n",
                             {}},
                    RuleCase{"MergeNeverReported", RULE_UNUSED_IMPORT, "@import \"./m.zuv\"\n", {}},
                    RuleCase{"SelectiveUnusedNameAtItsOffset",
                             RULE_UNUSED_IMPORT,
                             "@import {  f ,  g  } from \"./m.zuv\"\n{{f()}}\n",
                             {unused_name("g", "./m.zuv", At{"g"})}},
                    RuleCase{"SelectiveNameReExportedCounts",
                             RULE_UNUSED_IMPORT,
                             "@import { f } from \"./m.zuv\"\n@export f from \"./m.zuv\"\n",
                             {}},
                    RuleCase{"SelectiveNameAsVariableCounts",
                             RULE_UNUSED_IMPORT,
                             "@import { prompt } from \"./m.zuv\"\n{{prompt}}\n",
                             {}},
                    RuleCase{"NamespaceOfQualifiedCallDoesNotCount",
                             RULE_UNUSED_IMPORT,
                             "@import { f } from \"./m.zuv\"\n{{f.g()}}\n",
                             {unused_name("f", "./m.zuv", At{"f }"})}}),
    case_name);

// ---- unused-function --------------------------------------------------------

const std::string FUNCTION_HELP =
    "Export the function with @export or call it somewhere, or remove the definition.";

// Reported only in a file that exports something. A call from the function's own body counts, a
// qualified m.f() does not, and a re-export of the same name counts as an export. The removal
// takes the whole define through its @end.
INSTANTIATE_TEST_SUITE_P(
    UnusedFunction, RuleTable,
    testing::Values(RuleCase{"NeitherExportedNorCalled",
                             RULE_UNUSED_FUNCTION,
                             "@define f(a):\nx\n@end\n@export g\n@define g():\ny\n@end\n",
                             {{"Function 'f' is defined but never exported or called.",
                               FUNCTION_HELP, At{"@define f"}, 0, whole("@define f")}}},
                    RuleCase{
                        "NoExportNoReport", RULE_UNUSED_FUNCTION, "@define f():\nx\n@end\n", {}},
                    RuleCase{"CalledOnlyFromItsOwnBody",
                             RULE_UNUSED_FUNCTION,
                             "@define f():\n{{f()}}\n@end\n@export g\n@define g():\ny\n@end\n",
                             {}},
                    RuleCase{"ReExportedNameCounts",
                             RULE_UNUSED_FUNCTION,
                             "@define f():\nx\n@end\n@export f from \"./m.zuv\"\n",
                             {}},
                    RuleCase{"QualifiedCallDoesNotCount",
                             RULE_UNUSED_FUNCTION,
                             "@import \"./m.zuv\" as m\n@define f():\nx\n@end\n@export g\n@define "
                             "g():\n{{m.f()}}\n@end\n",
                             {{"Function 'f' is defined but never exported or called.",
                               FUNCTION_HELP, At{"@define f"}, 0, whole("@define f")}}}),
    case_name);

// ---- shadow-variable --------------------------------------------------------

Want shadow(std::string name, std::string inner, std::string outer, At at) {
    // Points at the @for or @define that binds the name, with a span as long as the name.
    return {"Variable '" + name + "' (" + inner + ") shadows an outer " + outer +
                " with the same name.",
            "Rename '" + name + "' in the inner scope to avoid shadowing.", at, name.size(),
            std::nullopt};
}

// Frontmatter is checked before import aliases, and an alias nested in a block does not count. A
// @define parameter is compared with frontmatter and loop variables, with one diagnostic for each,
// but never with aliases. A @for whose key and value share a name records nothing.
INSTANTIATE_TEST_SUITE_P(
    ShadowVariable, RuleTable,
    testing::Values(
        RuleCase{"LoopVarOverFrontmatter",
                 RULE_SHADOW_VARIABLE,
                 "---\nx: 1\n---\n@for x in list:\n{{x}}\n@end\n",
                 {shadow("x", "@for loop variable", "frontmatter variable", At{"@for"})}},
        RuleCase{"FrontmatterWinsOverAlias",
                 RULE_SHADOW_VARIABLE,
                 "---\nm: 1\n---\n@import \"./a.zuv\" as m\n@for m in list:\nx\n@end\n",
                 {shadow("m", "@for loop variable", "frontmatter variable", At{"@for"})}},
        RuleCase{"LoopVarOverAlias",
                 RULE_SHADOW_VARIABLE,
                 "@import \"./a.zuv\" as m\n@for k, m in obj:\nx\n@end\n",
                 {shadow("m", "@for loop variable", "import alias", At{"@for"})}},
        RuleCase{"NestedAliasDoesNotCount",
                 RULE_SHADOW_VARIABLE,
                 "@if a:\n@import \"./a.zuv\" as m\n@end\n@for m in list:\nx\n@end\n",
                 {}},
        RuleCase{"InnerLoopOverOuterKey",
                 RULE_SHADOW_VARIABLE,
                 "@for k, v in obj:\n@for k in list:\nx\n@end\n@end\n",
                 {shadow("k", "@for loop variable", "@for loop variable", At{"@for", 1})}},
        RuleCase{"OwnKeyAndValueSameNameNotRecorded",
                 RULE_SHADOW_VARIABLE,
                 "@for x, x in obj:\ny\n@end\n",
                 {}},
        RuleCase{"ParameterOverFrontmatterAndLoop",
                 RULE_SHADOW_VARIABLE,
                 "---\np: 1\n---\n@for p in list:\n@define f(p, q = 1):\nx\n@end\n@end\n",
                 {shadow("p", "@for loop variable", "frontmatter variable", At{"@for"}),
                  shadow("p", "@define parameter", "frontmatter variable", At{"@define"}),
                  shadow("p", "@define parameter", "@for loop variable", At{"@define"})}},
        RuleCase{"ParameterNeverComparedWithAlias",
                 RULE_SHADOW_VARIABLE,
                 "@import \"./a.zuv\" as m\n@define f(m):\nx\n@end\n",
                 {}}),
    case_name);

TEST(ShadowVariable, OffByDefault) {
    // With default options the rule stays silent, even on a template that shadows.
    const LintResult result = test::lint_ok("---\nx: 1\n---\n@for x in list:\n{{x}}\n@end\n", {});
    for (const Diagnostic& d : result.diagnostics) EXPECT_NE(d.rule, RULE_SHADOW_VARIABLE);
}

// ---- helpers of the rules ---------------------------------------------------

TEST(NormalizeImportKey, Table) {
    // Only "." segments, and a ".." with a segment before it, fold. A leading ".." stays, as do
    // "//", backslashes and letter case, and "./" alone becomes "".
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"./util.zuv", "util.zuv"},
        {"util.zuv", "util.zuv"},
        {"lib/../a.zuv", "a.zuv"},
        {"../a.zuv", "../a.zuv"},
        {"../../a.zuv", "../../a.zuv"},
        {"a//b.zuv", "a//b.zuv"},
        {"./x/./y/../z.zuv", "x/z.zuv"},
        {"a/../../b", "../b"},
        {"", ""},
        {"./", ""},
        {"A.zuv", "A.zuv"},
        {"a\\..\\b", "a\\..\\b"},
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(normalize_import_key(path), key) << path;
}

// Only a single comparison of two literals folds, and it folds by value: 1 == 1.0 and "a" == 'a'
// hold, while true == 1 does not. A variable on either side, or any && or ||, gives nullopt.
TEST(ConstantCondition, FoldsWithValueEquality) {
    struct Case {
        std::string_view condition;
        std::optional<bool> value;
    };
    const Case cases[] = {
        {"0 == -0", true},
        {"0 != -0", false},
        {"1 == 1.0", true},
        {"\"a\" == 'a'", true},
        {"\"a\" == \"b\"", false},
        {"true == 1", false},
        {"null != null", false},
        {"x == 1", std::nullopt},
        {"1 == x", std::nullopt},
        {"1 == 1 && 2 == 2", std::nullopt},
        {"1 == 1 || x", std::nullopt},
    };
    for (const Case& c : cases) {
        const Document document =
            test::parse_ok("@if " + std::string(c.condition) + ":\nx\n@end\n");
        // Each source is one @if, so the first body node is that IfNode, and its condition is the
        // text under test.
        ASSERT_EQ(document.body.size(), 1u);
        EXPECT_EQ(constant_condition_value(document.body[0].get<IfNode>().condition), c.value)
            << c.condition;
    }
}

// Blank means text of white space only, U+2028 and no-break space included. An empty list is
// blank, and an escaped brace counts as content.
TEST(BodyIsBlank, WhiteSpaceTextOnly) {
    EXPECT_TRUE(body_is_blank(NodeList{}));
    EXPECT_TRUE(body_is_blank(NodeList{TextNode{"", 0}, TextNode{" \t\n\u2028\u00a0", 0}}));
    EXPECT_FALSE(body_is_blank(NodeList{TextNode{" x ", 0}}));
    EXPECT_FALSE(body_is_blank(NodeList{EscapedBraceNode{0}}));
}

}  // namespace
}  // namespace zuv::lint
