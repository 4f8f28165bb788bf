// Markdown rendering: node kinds, `@if` chains, `@include`, object
// interpolation and the output limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtins.hpp"
#include "test_evaluator_support.hpp"
#include "test_shared_values.hpp"

namespace zuv {
namespace {

using namespace zuv::testing;

// Variables every row of the table below may use.
Template with_vars(std::string source) {
    Template t(std::move(source));
    // The values give the `@if` rows both falsy and truthy operands: zero, false, null and the
    // empty text sit beside three, true and a non-empty name. The list nests an array so that the
    // flat-display row shows inner elements joined into the outer list with ", ". The objects user
    // and blank exist for the failure table, where interpolating them must fail.
    t.var("name", S("World"))
        .var("zero", N(0))
        .var("neg_zero", N(-0.0))
        .var("three", N(3))
        .var("yes", Value::boolean(true))
        .var("no", Value::boolean(false))
        .var("nothing", Value::null())
        .var("empty", S(""))
        .var("list", A({N(1), S("two"), A({N(3), N(4)})}))
        .var("none", A({}))
        .var("user", O({{"name", S("Ann")}, {"address", O({{"city", S("Oslo")}})}}))
        .var("blank", O({}));
    return t;
}

// One row of the rendering table: a label, the template source and the text expected after the
// "ok: " prefix that describe puts on a successful render.
struct RenderCase {
    const char* what;
    const char* source;
    const char* expected;
};

class RenderTable : public ::testing::TestWithParam<RenderCase> {};

TEST_P(RenderTable, RendersExpectedText) {
    // Each row builds a fresh template, so no row sees variables or warnings left by another.
    Template t = with_vars(GetParam().source);
    // Comparing describe's text rather than unwrapping the result lets a failed render show its
    // error message in the mismatch instead of aborting the test.
    EXPECT_EQ(describe(t.render()), std::string("ok: ") + GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, RenderTable,
    ::testing::Values(
        RenderCase{"plain text", "just text\n", "just text\n"},
        RenderCase{"escaped brace renders two braces", "a \\{{ b }} c", "a {{ b }} c"},
        RenderCase{"display of scalars", "{{name}} {{three}} {{yes}} [{{nothing}}] [{{empty}}]",
                   "World 3 true [] []"},
        RenderCase{"arrays display flat", "[{{list}}] [{{none}}]", "[1, two, 3, 4] []"},
        RenderCase{"dot path", "{{ user.address.city }}", "Oslo"},
        RenderCase{"declarations output nothing",
                   "a\n@define f(x):\nbody\n@end\nb\n@export f\nc\n", "a\nb\nc\n"},
        RenderCase{"message renders its body, not its role",
                   "@message \"system\":\nhello {{name}}\n@end\n", "hello World\n"},
        RenderCase{"block renders inline", "<\n@block b:\ninside\n@end\n>", "<\ninside\n>"},
        RenderCase{"if true", "@if yes:\nT\n@end\n", "T\n"},
        RenderCase{"if false without else outputs nothing", "a\n@if no:\nT\n@end\nb", "a\nb"},
        RenderCase{"elseif chain takes the first true branch",
                   "@if no:\n1\n@elseif zero:\n2\n@elseif three:\n3\n@elseif yes:\n4\n@else:\n5\n@end\n",
                   "3\n"},
        RenderCase{"else when nothing holds",
                   "@if no:\n1\n@elseif nothing:\n2\n@else:\n3\n@end\n", "3\n"},
        RenderCase{"nested ifs", "@if yes:\n@if three:\nin\n@end\nout\n@end\n", "in\nout\n"},
        RenderCase{"not", "@if !no:\nT\n@end\n@if !name:\nF\n@end\n", "T\n"},
        RenderCase{"and or", "@if yes && three:\nA\n@end\n@if no || zero || name:\nO\n@end\n",
                   "A\nO\n"}),
    [](const auto& info) {
        // gtest accepts only letters, digits and underscores in parameter names, so every other
        // character of the label becomes '_': "if true" becomes "if_true".
        std::string name = info.param.what;
        for (char& c : name) {
            // The cast to unsigned char keeps std::isalnum defined for bytes above 127, which are
            // negative as plain char on many platforms.
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

// A source that must fail to render, with its error kind and the full text error_message builds
// from that error.
struct FailCase {
    const char* what;
    const char* source;
    ErrorKind kind;
    const char* message;
};

class RenderFailures : public ::testing::TestWithParam<FailCase> {};

TEST_P(RenderFailures, FailsWithExactMessage) {
    Template t = with_vars(GetParam().source);
    // objs exists only for this table; first(objs) yields an object that has no variable name, so
    // its message has no field suggestion to offer.
    t.var("objs", A({O({{"x", N(1)}})}));
    auto result = t.render();
    // If the render unexpectedly succeeds, the rendered text is streamed into the failure report.
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error().kind, GetParam().kind);
    EXPECT_EQ(error_message(result.error()), GetParam().message);
    // Object-interpolation errors here carry no source span.
    EXPECT_FALSE(result.error().span.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Objects, RenderFailures,
    ::testing::Values(
        FailCase{"object variable", "{{ user }}", ErrorKind::Syntax,
                 "syntax error: cannot interpolate object 'user' directly, access a specific field "
                 "with dot notation (e.g. {{user.field}})"},
        FailCase{"object at the end of a path suggests root and last field", "{{ user.address }}",
                 ErrorKind::Syntax,
                 "syntax error: cannot interpolate object directly, access a specific field with "
                 "dot notation (e.g. {{user.address}})"},
        FailCase{"object from a call", "{{ first(objs) }}", ErrorKind::Syntax,
                 "syntax error: cannot interpolate an object value directly"},
        FailCase{"empty object is still an object", "{{ blank }}", ErrorKind::Syntax,
                 "syntax error: cannot interpolate object 'blank' directly, access a specific "
                 "field with dot notation (e.g. {{blank.field}})"}));

TEST(Render, DotPathOfThreeSegmentsSuggestsRootAndLastField) {
    Template t("{{ a.b.c }}");
    // The path ends at an empty object, so the suggestion keeps only the root "a" and the last
    // field "c", giving {{a.c}} rather than the whole path. detail is compared without the "syntax
    // error: " prefix.
    t.var("a", testing::O({{"b", testing::O({{"c", testing::O({})}})}}));
    auto result = t.render();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail,
              "cannot interpolate object directly, access a specific field with dot notation "
              "(e.g. {{a.c}})");
}

TEST(Render, ConditionsAfterTheFirstTrueOneAreNeverEvaluated) {
    // Both later conditions would fail if evaluated: a missing field and a
    // number compared with a text.
    Template t("@if yes:\nT\n@elseif user.missing:\nX\n@elseif three == name:\nY\n@end\n");
    // user is an empty object, so user.missing has no field, and three == name compares a number
    // with a text.
    t.var("yes", Value::boolean(true)).var("user", O({})).var("three", N(3)).var("name", S("n"));
    EXPECT_EQ(describe(t.render()), "ok: T\n");
}

TEST(Render, FailingConditionStopsTheChain) {
    Template t("@if no:\nT\n@elseif user.missing:\nX\n@else:\nE\n@end\n");
    t.var("no", Value::boolean(false)).var("user", O({}));
    // The false `@if` moves on to user.missing, and that failure ends the whole render; the
    // `@else` body is not used as a fallback.
    EXPECT_EQ(describe(t.render()), "error: syntax error: field 'missing' not found on 'user'");
}

// ---- @include ---------------------------------------------------------------

ModuleBinding binding_with_output(std::string output) {
    // A module binding whose only set field is its rendered text.
    ModuleBinding binding;
    binding.output = share_text(std::move(output));
    return binding;
}

TEST(Include, AppendsTheModuleOutputUnchanged) {
    Template t("a\n@include lib\nb\n");
    t.module("lib", binding_with_output("  module body \n"));
    // The `@include` line adds nothing of its own, and the module's leading and trailing spaces
    // are kept rather than trimmed.
    EXPECT_EQ(describe(t.render()), "ok: a\n  module body \nb\n");
    EXPECT_TRUE(t.warnings().empty());
}

// body_not_exported picks which of the two warning texts applies; alias is both the included name
// and the name quoted in the warning.
struct IncludeWarningCase {
    const char* what;
    bool body_not_exported;
    const char* alias;
    const char* warning;
};

class IncludeWarnings : public ::testing::TestWithParam<IncludeWarningCase> {};

TEST_P(IncludeWarnings, EmptyModuleWarnsAndOutputsNothing) {
    const auto& row = GetParam();
    Template t(std::string("a\n@include ") + row.alias + "\nb\n");
    ModuleBinding binding;
    binding.body_not_exported = row.body_not_exported;
    // The binding has no output, so the include yields empty text and one warning.
    t.module(row.alias, binding);
    EXPECT_EQ(describe(t.render()), "ok: a\nb\n");
    EXPECT_EQ(t.warnings(), std::vector<std::string>{row.warning});
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IncludeWarnings,
    ::testing::Values(
        IncludeWarningCase{"no body", false, "lib",
                           "warning: @include of 'lib' produced empty output — module has no body "
                           "text; to use the module's functions, call them directly: {{lib.fn()}}"},
        IncludeWarningCase{"body not exported", true, "parts",
                           "warning: @include of 'parts' produced empty output — module has body "
                           "text, but its explicit @export list does not export 'prompt'; add "
                           "`@export prompt` to the module, or call its functions directly: "
                           "{{parts.fn()}}"}));

TEST(Include, WarningsStopAtAThousand) {
    // Starting from 999, the new warning fits and brings the count to 1000; starting from 1000, it
    // is dropped and the count stays 1000.
    for (const std::size_t already : {std::size_t{999}, std::size_t{1000}}) {
        Template t("@include lib\n");
        t.module("lib", ModuleBinding{});
        // warnings() hands back the template's own list, so the test can prefill it before
        // rendering.
        t.warnings().assign(already, "earlier");
        ASSERT_TRUE(t.render());
        EXPECT_EQ(t.warnings().size(), 1000u) << "starting from " << already;
    }
}

TEST(Include, UnboundAliasAtRunTimeIsUndefinedVarWithoutSpan) {
    Template t("@include ghost\n");
    // The failure comes from evaluation itself: kind UndefinedVar, the bare alias as detail and no
    // span.
    auto result = t.render_unchecked();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::UndefinedVar);
    EXPECT_EQ(result.error().detail, "ghost");
    EXPECT_FALSE(result.error().span.has_value());
}

// ---- Output limit -------------------------------------------------------------

const std::string& limit_error() {
    // The byte count in this text is the limit; the test below passes at exactly MAX_OUTPUT_BYTES
    // and fails one byte past it with this message.
    static const std::string text =
        "error: resource limit exceeded: output exceeds maximum size of 52428800 bytes";
    return text;
}

TEST(OutputLimit, ExactlyTheLimitPassesOneByteMoreFailsAfterAnyNode) {
    // big is one byte short of the limit. "{{big}}y" reaches the limit exactly, while "{{big}}yz"
    // and "{{big}}\{{" each end one byte past it. In the if and include rows, big and its newline
    // already fill the limit, so the "z" from the body or the module is the byte too many.
    const std::string big(MAX_OUTPUT_BYTES - 1, 'x');
    struct Row {
        const char* what;
        const char* source;
        bool passes;
    };
    const Row rows[] = {
        {"limit exactly", "{{big}}y", true},
        {"one more byte from a text node", "{{big}}yz", false},
        {"one more byte from an escaped brace", "{{big}}\\{{", false},
        {"one more byte inside an if body", "{{big}}\n@if big:\nz\n@end\n", false},
        {"one more byte from an include", "{{big}}\n@include lib\n", false},
    };
    for (const Row& row : rows) {
        Template t(row.source);
        // Every row gets the same big and lib, so only the source decides which node pushes the
        // output over the limit.
        t.var("big", S(big)).module("lib", binding_with_output("z"));
        auto result = t.render();
        if (row.passes) {
            ASSERT_TRUE(result) << row.what << ": " << error_message(result.error());
            // Output of exactly MAX_OUTPUT_BYTES is accepted; only a size above it is rejected.
            EXPECT_EQ(result->size(), MAX_OUTPUT_BYTES) << row.what;
        } else {
            EXPECT_EQ(describe(result), limit_error()) << row.what;
        }
    }
}

TEST(OutputLimit, LoopTextIsMeasuredWhileItGrows) {
    // 101 iterations of 512 KiB pass the limit in the 101st; element 102 is
    // an object whose interpolation would fail if the loop ran that far.
    std::vector<Value> items(101, S(std::string(512 * 1024, 'x')));
    // If the limit were checked only after the loop, this object's interpolation error would be
    // reported first; getting the limit error shows the size is checked as each iteration's text
    // is added.
    items.push_back(O({}));
    Template t("@for item in items:\n{{item}}\n@end\n");
    t.var("items", A(std::move(items)));
    EXPECT_EQ(describe(t.render()), limit_error());
}

TEST(OutputLimit, CallResultsCountTowardTheCallerOutput) {
    Template t("@define half():\n{{big}}\n@end\n{{ half() }}{{ half() }}{{ half() }}");
    t.var("big", S(std::string(MAX_OUTPUT_BYTES / 2, 'x')));
    // Each half() yields MAX_OUTPUT_BYTES / 2 bytes of 'x', so two calls fill the limit and the
    // third goes past it. The limit is therefore checked against the caller's output as call
    // results are added.
    EXPECT_EQ(describe(t.render()), limit_error());
}

// A value of 41 payloads that displays as 2^40 leaves (of 1 KiB, so that
// the limit comes soon) stops at the limit wherever its display text is
// made, with the error the output would give: it is never built whole.
TEST(OutputLimit, SharedPartsStopTheirDisplayAtTheLimit) {
    struct Row {
        const char* what;
        const char* source;
    };
    const Row rows[] = {
        {"interpolated", "{{ tree }}"},
        {"interpolated after other text", "text\n{{ tree }}"},
        {"inside an if body", "@if tree:\n{{ tree }}\n@end\n"},
        {"in a function's body", "@define f():\n{{ tree }}\n@end\n{{ f() }}"},
        {"made a text", "{{ string(tree) }}"},
        {"measured as a text", "{{ length(string(tree)) }}"},
        {"as a unique key", "{{ length(unique(trees)) }}"},
        {"made a text in a condition", "@if string(tree) == 'x':\nx\n@end\n"},
    };
    // Each row produces the tree's display text in a different place (an interpolation, an if
    // body, a function body, string(), length(), unique() keys, a condition), and every one must
    // stop with the output's own limit error.
    const Value tree = doubling(40, S(std::string(1024, 'x')));
    for (const Row& row : rows) {
        Template t(row.source);
        // trees wraps the tree in an array so that unique() has to build a key from its display
        // text.
        t.var("tree", tree).var("trees", A({tree}));
        EXPECT_EQ(describe(t.render()), limit_error()) << row.what;
    }
    // error_message gives the bare message, while describe adds "error: ", so the prefix is
    // stripped before comparing.
    const std::string limit_message = limit_error().substr(std::string("error: ").size());
    Template mapped("{{ tree }}");
    mapped.var("tree", tree);
    // The mapped render and messages() are separate entry points; each must report the same limit
    // error for the same tree.
    auto rendered = mapped.render_mapped();
    ASSERT_FALSE(rendered);
    EXPECT_EQ(error_message(rendered.error()), limit_message);
    Template in_message("@message user:\n{{ tree }}\n@end\n");
    in_message.var("tree", tree);
    auto messages = in_message.messages();
    ASSERT_FALSE(messages);
    EXPECT_EQ(error_message(messages.error()), limit_message);
}

TEST(OutputLimit, FunctionBodyIsMeasuredBeforeItsResultIsTrimmed) {
    // The body itself outgrows the limit, though its trimmed text would not.
    Template t("@define f():\n{{pad}}{{pad}}x\n@end\n{{ f() }}");
    // Each pad is MAX_OUTPUT_BYTES / 2 + 1 spaces, so the body reaches MAX_OUTPUT_BYTES + 2 bytes
    // before "x" even though trimming would leave only "x". The limit error therefore shows the
    // body is measured before it is trimmed.
    t.var("pad", S(std::string(MAX_OUTPUT_BYTES / 2 + 1, ' ')));
    EXPECT_EQ(describe(t.render()), limit_error());
}

}  // namespace
}  // namespace zuv
