// The lint facts: frontmatter variable positions and the facts pass.
#include "lint/facts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "lint_helpers.hpp"

namespace zuv::lint {
namespace {

// ---- frontmatter variable positions -----------------------------------------

struct VarWant {
    // The key as YAML reads it, so a quoted key written "a\nb" in the source appears here with a
    // real line feed between a and b.
    std::string name;
    std::optional<std::uint64_t> offset;  // none: not found
};

// The name is also the generated test name, so it must keep to letters, digits and underscores, as
// gtest requires of parameter names.
struct VarCase {
    const char* name;
    std::string source;
    std::vector<VarWant> want;
};

// gtest finds this overload when it prints a parameter, so a failure shows the case name instead
// of the whole source.
void PrintTo(const VarCase& c, std::ostream* os) {
    *os << c.name;
}

class FrontmatterVars : public testing::TestWithParam<VarCase> {};

// Each fact becomes "name@offset" or "name@none", and the two lists are compared whole, so one
// mismatch shows names, order and byte offsets together. Offsets count from the start of the full
// source, fences included: "---\na: 1\n---\n" puts a at 4, just past the 4-byte opening fence.
TEST_P(FrontmatterVars, Positions) {
    const VarCase& c = GetParam();
    const Document document = test::parse_ok(c.source);
    ASSERT_TRUE(document.frontmatter.has_value());
    // The locator gets the raw source, where offsets are searched, and the frontmatter text, which
    // it reads as YAML for the keys.
    auto vars = find_frontmatter_vars(c.source, *document.frontmatter);
    ASSERT_TRUE(vars.has_value());
    std::vector<std::string> got, want;
    for (const FrontmatterVarFact& var : *vars) {
        // The offset is read only when found is set.
        got.push_back(var.name + (var.found ? "@" + std::to_string(var.offset) : "@none"));
    }
    for (const VarWant& w : c.want) {
        want.push_back(w.name + (w.offset ? "@" + std::to_string(*w.offset) : "@none"));
    }
    EXPECT_EQ(got, want);
}

// "MappingOrder" gives z@4, a@9, m@14 because each "k: n\n" line is 5 bytes. Facts keep mapping
// order even when offsets do not, so z\nz@29 comes before zz@19. In
// "HitInsideAHitThatDoesNotCountIsPassedOver" the needle "b:\nb:" first hits at 20, after "z". The
// search therefore resumes at 25, skips the hit at 23 and lands on 26. A quoted key, or an opening
// fence ending in CRLF, pushes the search into the body. YAML errors and frontmatter that is not a
// mapping give an empty list, not an error.
INSTANTIATE_TEST_SUITE_P(
    Facts, FrontmatterVars,
    testing::Values(
        VarCase{"FirstKeyRightAfterFence", "---\na: 1\n---\n", {{"a", 4}}},
        VarCase{"MappingOrder", "---\nz: 1\na: 2\nm: 3\n---\n", {{"z", 4}, {"a", 9}, {"m", 14}}},
        VarCase{"KeyInsideLongerKey", "---\nab: 1\nb: 2\n---\n", {{"ab", 4}, {"b", 10}}},
        VarCase{"NestedKeyLineIsNotTopLevelButMatches",
                "---\nuser:\n  name: x\nname: y\n---\n",
                {{"user", 4}, {"name", 20}}},
        VarCase{"QuotedKeyNotFound", "---\n\"q\": 1\n---\nbody\n", {{"q", std::nullopt}}},
        VarCase{"QuotedKeyFoundInBody", "---\n\"q\": 1\n---\nx\nq: here\n", {{"q", 17}}},
        VarCase{"ReservedAndNonStringKeysSkipped",
                "---\nimports: []\ntype: zuv\nextends: x\nprompt: p\n1: one\ntrue: t\nk: v\n---\n",
                {{"k", 62}}},
        VarCase{"CrLfOpeningLfClosingSearchesFromClosing",
                "---\r\na: 1\r\n---\na: body\n",
                {{"a", 15}}},
        VarCase{"CrLfThroughout", "---\r\na: 1\r\n---\r\n", {{"a", 5}}},
        VarCase{"KeyWithColon", "---\n\"a:b\": 1\n---\na:b: here\n", {{"a:b", 17}}},
        VarCase{"EmptyKey", "---\n\"\": 1\n---\n: here\n", {{"", 14}}},
        // A key holding a line feed stands on as many lines as it has.
        VarCase{"KeyWithLineFeedFoundAcrossLines",
                "---\n\"a\\nb\": 1\n---\na\nb: x\n",
                {{"a\nb", 18}}},
        VarCase{"KeyWithLineFeedOnlyWhereItsFirstLineStartsALine",
                "---\n\"a\\nb\": 1\n---\nxa\nb: 1\na\nc: 2\na\nb: 3\n",
                {{"a\nb", 33}}},
        VarCase{"KeyWithLineFeedNotFound",
                "---\n\"a\\nb\": 1\n---\nxa\nb: 1\na\nbb: 2\n",
                {{"a\nb", std::nullopt}}},
        VarCase{"KeysWithLineFeedsAtTheirEnds",
                "---\n\"\\nb\": 1\n\"a\\n\": 2\n\"a\\n\\nb\": 3\n---\n"
                "x\n\nb: 1\na\n: 2\na\n\nb: 3\n",
                {{"\nb", 40}, {"a\n", 46}, {"a\n\nb", 52}}},
        VarCase{"KeysWithAndWithoutLineFeedsInMappingOrder",
                "---\nz: 1\n\"z\\nz\": 2\nzz: 3\n---\nz\nz: 4\n",
                {{"z", 4}, {"z\nz", 29}, {"zz", 19}}},
        // The search goes on after the end of a hit that does not count, so
        // a hit that begins inside it is passed over.
        VarCase{"HitInsideAHitThatDoesNotCountIsPassedOver",
                "---\n\"b:\\nb\": 1\n---\nzb:\nb:\nb:\nb: x\n",
                {{"b:\nb", 26}}},
        VarCase{"OnlyHitInsideAHitThatDoesNotCountIsNone",
                "---\n\"b:\\nb\": 1\n---\nzb:\nb:\nb: x\n",
                {{"b:\nb", std::nullopt}}},
        VarCase{"NotAtLineStart", "---\nx: 1\n---\n  y: 2\n", {{"x", 4}}},
        VarCase{"IndentedKeyOnlyFoundAtLineStart", "---\nk: [1,\n k: 2]\n---\n", {{"k", 4}}},
        VarCase{"NonMappingGivesNone", "---\n- a\n- b\n---\n", {}},
        VarCase{"YamlErrorGivesNone", "---\na: [\n---\n", {}},
        VarCase{"EmptyFrontmatter", "---\n---\nbody\n", {}}),
    [](const testing::TestParamInfo<VarCase>& info) { return std::string(info.param.name); });

// The search as the rule words it: from just after the first "---\n", the
// first hit of key + ":" at the search position or right after a line feed,
// going on after the end of each hit that does not.
std::optional<std::uint64_t> searched(std::string_view source, const std::string& key) {
    const std::string needle = key + ":";
    // Every source the random test builds opens with "---\n", and no generated byte can form
    // another one, so start is always 4 there.
    const std::size_t start = source.find("---\n") + 4;
    for (std::size_t from = start; from < source.size();) {
        const std::size_t hit = source.find(needle, from);
        if (hit == std::string_view::npos) break;
        // A hit counts only at the very start or right after a line feed; in "ab: 1\n" the hit of
        // "b:" at the second byte does not count.
        if (hit == start || source[hit - 1] == '\n') return hit;
        // Resuming after the whole needle, not one byte on, is what passes over hits that begin
        // inside a rejected one.
        from = hit + needle.size();
    }
    return std::nullopt;
}

// Keys and bodies drawn from a few bytes, so that hits overlap, nest and
// cross lines often; the locator finds every key where the search does.
TEST(FrontmatterVars, AgreeWithTheSearchOnRandomTexts) {
    // The fixed seed makes every run draw the same 3000 sources, so a failure reproduces.
    std::mt19937 random(20240611);
    // Only these four bytes are used, so generated keys and bodies are dense with colons, line
    // feeds and partial needles.
    const std::string_view bytes = "ab:\n";
    auto text_of = [&](std::size_t max_length) {
        // The length is drawn from 0 to max_length inclusive; a length of zero gives the empty
        // key, written as "".
        std::string text(random() % (max_length + 1), ' ');
        for (char& c : text) c = bytes[random() % bytes.size()];
        return text;
    };
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> keys;
        std::string frontmatter;
        // One to four keys are drawn; a repeated key is drawn again so that the count matches the
        // mapping size checked below.
        for (std::size_t count = 1 + random() % 4; keys.size() < count;) {
            const std::string key = text_of(5);
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
            keys.push_back(key);
            std::string quoted;
            // A line feed is written as the two-character escape \n inside double quotes. YAML
            // reads it back as a line feed, and the key stays on one frontmatter line; a, b and
            // the colon need no escaping there.
            for (const char c : key) quoted += c == '\n' ? std::string("\\n") : std::string(1, c);
            frontmatter += "\"" + quoted + "\": 1\n";
        }
        // The body of up to 40 bytes holds no '-', so the first "---\n" is always the opening
        // fence.
        const std::string source = "---\n" + frontmatter + "---\n" + text_of(40);
        auto vars = find_frontmatter_vars(source, frontmatter);
        ASSERT_TRUE(vars.has_value());
        ASSERT_EQ(vars->size(), keys.size());
        for (const FrontmatterVarFact& var : *vars) {
            const auto want = searched(source, var.name);
            // A key that is not found compares as nullopt, whatever its offset field holds.
            EXPECT_EQ(var.found ? std::optional<std::uint64_t>(var.offset) : std::nullopt, want)
                << testing::PrintToString(source) << " key " << testing::PrintToString(var.name);
        }
    }
}

TEST(FrontmatterVars, ResourceLimitIsAnError) {
    // A single quoted value of 1,048,576 bytes is refused with ResourceLimit, while a YAML syntax
    // error only yields an empty list.
    const std::string frontmatter = "a: '" + std::string(1'048'576, 'x') + "'\n";
    auto vars = find_frontmatter_vars("---\n" + frontmatter + "---\n", frontmatter);
    ASSERT_FALSE(vars.has_value());
    EXPECT_EQ(vars.error().kind, ErrorKind::ResourceLimit);
}

// ---- the facts pass ---------------------------------------------------------

LintFacts facts_of(std::string_view source, FactsScope scope = {}) {
    // Walks the parsed body at depth 0 with the given outer scope. A failed walk marks the test
    // failed but still returns what was gathered.
    const Document document = test::parse_ok(source);
    LintFacts facts;
    EXPECT_TRUE(collect_lint_facts(document.body, facts, scope, 0).has_value());
    return facts;
}

// Copies and sorts the set, so expectations do not depend on the order in which NameSet iterates.
std::vector<std::string> sorted(const NameSet& names) {
    std::vector<std::string> list(names.begin(), names.end());
    std::sort(list.begin(), list.end());
    return list;
}

using Names = std::vector<std::string>;

// A dot path records only its root (d from d.x.y). A plain call records its callee as a function
// and walks its arguments (call and inner, then a, b and e). A qualified call records its
// namespace as an alias and not the function (ns and q, no fn). Loop bindings i, k and val and the
// @block name b are not uses, and @include records inc apart from the other aliases.
TEST(FactsPass, RecordsWhatEachReferenceUses) {
    const LintFacts facts = facts_of(
        "{{v}} {{d.x.y}} {{call(a, b.c, inner(e, 1), \"s\")}} {{ns.fn(q)}}\n"
        "@if w && !n || l == r:\n@elseif e1 != e2:\n@end\n"
        "@for i in items:\n@end\n@for k, val in obj():\n@end\n"
        "@include inc\n"
        "@message {{role_var}}:\n{{in_message}}\n@end\n"
        "@message {{m.role()}}:\n@end\n"
        "@block b:\n{{in_block}}\n@end\n");
    EXPECT_EQ(sorted(facts.used_variables),
              (Names{"a", "b", "d", "e", "e1", "e2", "in_block", "in_message", "items", "l", "n",
                     "q", "r", "role_var", "v", "w"}));
    EXPECT_EQ(sorted(facts.called_functions), (Names{"call", "inner", "obj"}));
    EXPECT_EQ(sorted(facts.used_aliases), (Names{"m", "ns"}));
    EXPECT_EQ(sorted(facts.included_aliases), (Names{"inc"}));
    EXPECT_FALSE(facts.has_exports);
}

// Declarations keep walk order, so the nested @import, @export and @define come last in their
// lists, flagged as not top level.
TEST(FactsPass, DeclarationsInWalkOrderWithTheirPlace) {
    const std::string source =
        "@import \"./a.zuv\" as a\n@import \"./b.zuv\"\n@import { x,  y } from \"./c.zuv\"\n"
        "@export f\n@export g from \"./d.zuv\"\n@export * from \"./e.zuv\"\n"
        "@define f(p):\nbody\n@end\n"
        "@if c:\n@import \"./n.zuv\" as n\n@export h\n@define h():\n@end\n@end\n";
    const LintFacts facts = facts_of(source);
    ASSERT_EQ(facts.imports.size(), 4u);
    EXPECT_EQ(facts.imports[0].form, ImportFormKind::Alias);
    EXPECT_EQ(facts.imports[0].alias, std::optional<std::string>("a"));
    EXPECT_EQ(facts.imports[1].form, ImportFormKind::Merge);
    EXPECT_EQ(facts.imports[1].path, "./b.zuv");
    EXPECT_EQ(facts.imports[2].names, (Names{"x", "y"}));
    // Each selected name keeps its own byte offset, pointing at the name itself despite the two
    // spaces before y.
    EXPECT_EQ(facts.imports[2].name_offsets,
              (std::vector<std::uint64_t>{source.find("x,"), source.find("y }")}));
    // The import's own offset is the start of its @import line, not of its names.
    EXPECT_EQ(facts.imports[2].offset, source.find("@import {"));
    EXPECT_TRUE(facts.imports[2].top_level);
    EXPECT_FALSE(facts.imports[3].top_level);

    ASSERT_EQ(facts.exports.size(), 4u);
    EXPECT_EQ(facts.exports[0].name, std::optional<std::string>("f"));
    EXPECT_EQ(facts.exports[0].source, std::nullopt);
    EXPECT_EQ(facts.exports[1].form, ExportFormKind::ReExport);
    EXPECT_EQ(facts.exports[1].source, std::optional<std::string>("./d.zuv"));
    EXPECT_EQ(facts.exports[2].form, ExportFormKind::Wildcard);
    EXPECT_EQ(facts.exports[2].name, std::nullopt);
    EXPECT_FALSE(facts.exports[3].top_level);
    EXPECT_TRUE(facts.has_exports);

    ASSERT_EQ(facts.defines.size(), 2u);
    EXPECT_EQ(facts.defines[0].offset, source.find("@define f"));
    // end_offset is where the define's @end begins; the first "@end" in the source belongs to f.
    EXPECT_EQ(facts.defines[0].end_offset, source.find("@end"));
    EXPECT_TRUE(facts.defines[0].top_level);
    EXPECT_FALSE(facts.defines[1].top_level);
}

TEST(FactsPass, NestingLimit) {
    const Document document = test::parse_ok("@for i in items:\nx\n@end\n");
    // Starting depths 63, 64 and 65 straddle the limit. Only 63 walks, with its body at 64. From
    // 64 up, the pass fails with ResourceLimit, a fixed message and no span.
    for (const std::size_t depth : {std::size_t{63}, std::size_t{64}, std::size_t{65}}) {
        LintFacts facts;
        FactsScope scope;
        // The @for's body is walked one level deeper than its list.
        auto walked = collect_lint_facts(document.body, facts, scope, depth);
        EXPECT_EQ(walked.has_value(), depth < 64) << depth;
        if (!walked) {
            EXPECT_EQ(walked.error().kind, ErrorKind::ResourceLimit);
            EXPECT_EQ(walked.error().detail, "template nesting exceeds maximum depth of 64");
            EXPECT_FALSE(walked.error().span.has_value());
        }
    }
    // 64 nested blocks, the deepest parser nesting, lint without error.
    std::string deep;
    // The facts pass must accept whatever the parser accepts, so 64 nested @if lines lint through
    // lint_source without error.
    for (int i = 0; i < 64; ++i) deep += "@if a:\n";
    deep += "x\n";
    for (int i = 0; i < 64; ++i) deep += "@end\n";
    EXPECT_TRUE(lint_source(deep, "input.zuv", {}).has_value());
}

TEST(FactsPass, ShadowingOrderAndFirstMatchOnly) {
    FactsScope scope;
    // both is both a frontmatter key and an import alias, so the outer kind reported for it shows
    // the lookup order.
    scope.frontmatter_keys = {"fm", "both"};
    scope.import_aliases = {"alias", "both"};
    const LintFacts facts = facts_of(
        "@for both in xs:\n@for alias in ys:\n@for fm, both in zs:\n@for inner in both:\n"
        "@end\n@end\n@end\n@end\n",
        scope);
    std::vector<std::string> got;
    for (const ShadowFact& fact : facts.shadowings) {
        got.push_back(fact.name + ":" + std::string(shadow_kind_text(fact.inner)) + ">" +
                      std::string(shadow_kind_text(fact.outer)) + "@" +
                      std::to_string(fact.offset));
    }
    // Offsets are where each @for begins: 0, 17 and 35, since the first two lines are 17 and 18
    // bytes long. One @for can record several names, here both before fm. Each name reports one
    // outer binding only, with frontmatter checked first, so both at 35 names the frontmatter key
    // and not the loop variable at 0. "@for inner in both" records nothing, because both is read
    // there, not bound.
    EXPECT_EQ(got, (Names{"both:@for loop variable>frontmatter variable@0",
                          "alias:@for loop variable>import alias@17",
                          "both:@for loop variable>frontmatter variable@35",
                          "fm:@for loop variable>frontmatter variable@35"}));
}

}  // namespace
}  // namespace zuv::lint
