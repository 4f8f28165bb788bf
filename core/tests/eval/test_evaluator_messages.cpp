// Messages mode: roles, trimmed contents, empty bodies, content outside the
// blocks (MixedContent and its span), `@include`, and the message limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builtins.hpp"
#include "test_evaluator_support.hpp"

namespace zuv {
namespace {

using namespace zuv::testing;

// On failure this records the error and returns an empty vector, so the caller's comparison also
// fails instead of reading a missing value.
std::vector<Message> expect_messages(Template& t) {
    auto result = t.messages();
    EXPECT_TRUE(result) << error_message(result.error());
    return result ? *result : std::vector<Message>{};
}

TEST(Messages, BlocksBecomeMessagesInDocumentOrder) {
    // Blank lines and whitespace outside the blocks are allowed. Contents are trimmed, so "  You
    // are kind.  \n\n" becomes "You are kind.", while the role keeps its spaces as "  user ".
    Template t("\n\n@message system:\n  You are {{name}}.  \n\n@end\n\n \t\n"
               "@message {{ role }}:\nhi\n@end\n");
    t.var("name", S("kind")).var("role", S("  user "));
    const std::vector<Message> expected{{"system", "You are kind."}, {"  user ", "hi"}};
    EXPECT_EQ(expect_messages(t), expected);
}

TEST(Messages, StructureAroundBlocks) {
    // Loops, if/else branches and blocks can all emit messages, and a function can be called
    // inside a body. A body holding only whitespace yields no message, which is why "empty" is
    // missing from the expected list.
    Template t("@define f():\nignored\n@end\n\\{{\n"
               "@for x in list:\n@message {{x}}:\nbody {{x}}\n@end\n@end\n"
               "@if no:\n@message never:\nx\n@end\n@else:\n@message else:\ny\n@end\n@end\n"
               "@block b:\n@message block:\nz\n@end\n@end\n"
               "@message empty:\n  \n\n@end\n"
               "@message fn:\n{{ f() }}\n@end\n");
    t.var("list", A({S("a"), S("b"), S("c")})).var("no", Value::boolean(false));
    const std::vector<Message> expected{{"a", "body a"},   {"b", "body b"}, {"c", "body c"},
                                        {"else", "y"},     {"block", "z"},  {"fn", "ignored"}};
    EXPECT_EQ(expect_messages(t), expected);
}

struct MixedCase {
    const char* what;
    const char* source;
    const char* marked;  // the text the span must cover
};

// Each row checks, as text, that the span covers exactly its marked string, and that the span's
// source is t.zuv.
TEST(Messages, VisibleContentOutsideBlocksIsMixedContent) {
    const MixedCase rows[] = {
        {"a word between blocks", "@message a:\nx\n@end\n  \n  stray words \n\n@message b:\ny\n@end\n",
         "stray words"},
        {"an interpolation", "@message a:\nx\n@end\n{{ name }}\n", "{{ n"},
        {"a word inside an if", "@if yes:\n word\n@end\n@message a:\nx\n@end\n", "word"},
    };
    for (const MixedCase& row : rows) {
        Template t(row.source);
        t.var("name", S("n")).var("yes", Value::boolean(true));
        auto result = t.messages();
        ASSERT_FALSE(result) << row.what;
        const CompileError& error = result.error();
        EXPECT_EQ(error.kind, ErrorKind::MixedContent) << row.what;
        EXPECT_EQ(error_message(error),
                  "mixed content: non-message content found outside @message blocks");
        ASSERT_TRUE(error.span.has_value()) << row.what;
        const std::string_view source = t.source();
        EXPECT_EQ(source.substr(error.span->offset, error.span->length), row.marked) << row.what;
        ASSERT_NE(error.span->source, nullptr);
        EXPECT_EQ(error.span->source->name, "t.zuv");
    }
}

// Evaluating broken.field would fail, yet the error is MixedContent, so stray content outside
// blocks is refused before anything is evaluated.
TEST(Messages, InterpolationOutsideIsRefusedWithoutEvaluation) {
    Template t("{{ broken.field }}\n@message a:\nx\n@end\n");
    t.var("broken", O({}));
    auto result = t.messages();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::MixedContent);
}

struct RoleCase {
    const char* what;
    Value role;
    const char* message;
};

// A role that is not a string reports its type. A role made only of whitespace counts as empty and
// gets the same message as "", even though non-blank roles keep their spaces.
TEST(Messages, RoleMustBeANonBlankString) {
    const RoleCase rows[] = {
        {"number", N(1), "type error: @message role must evaluate to a string, but got number"},
        {"boolean", Value::boolean(true),
         "type error: @message role must evaluate to a string, but got boolean"},
        {"array", A({}), "type error: @message role must evaluate to a string, but got array"},
        {"object", O({}), "type error: @message role must evaluate to a string, but got object"},
        {"null", Value::null(), "type error: @message role must evaluate to a string, but got null"},
        {"blank", S(" \t\n"), "type error: @message role must evaluate to a non-empty string"},
        {"empty", S(""), "type error: @message role must evaluate to a non-empty string"},
    };
    for (const RoleCase& row : rows) {
        Template t("@message {{ role }}:\nbody\n@end\n");
        t.var("role", row.role);
        auto result = t.messages();
        ASSERT_FALSE(result) << row.what;
        EXPECT_EQ(result.error().kind, ErrorKind::TypeError) << row.what;
        EXPECT_EQ(error_message(result.error()), row.message) << row.what;
        EXPECT_FALSE(result.error().span.has_value());
    }
}

TEST(Messages, IncludeOutsideBlocksOnlyWarns) {
    // The alias is never looked up outside a block: it need not be bound.
    Template t("@include lib\n@message a:\nx\n@end\n");
    ASSERT_TRUE(t.prepare());
    // Warnings stop at 1,000. With 0 or 999 earlier warnings, the include warning is appended;
    // with 1,000 already present, nothing is added.
    for (const std::size_t already : {std::size_t{0}, std::size_t{999}, std::size_t{1000}}) {
        std::vector<std::string> warnings(already, "earlier");
        auto result = evaluate_messages(t.nodes(), t.scope(), warnings, "t.zuv", t.source());
        ASSERT_TRUE(result);
        EXPECT_EQ(result->size(), 1u);
        if (already < 1000) {
            EXPECT_EQ(warnings.back(), "warning: @include 'lib' inside messages mode is ignored");
        }
        EXPECT_EQ(warnings.size(), already < 1000 ? already + 1 : 1000);
    }
}

// An include inside a block inserts the module's output into the content, and trimming drops the
// module's trailing line feed. No warning is recorded.
TEST(Messages, IncludeInsideABlockRendersTheModule) {
    Template t("@message a:\nbefore\n@include lib\n@end\n");
    ModuleBinding lib;
    lib.output = share_text("module text\n");
    t.module("lib", lib);
    const std::vector<Message> expected{{"a", "before\nmodule text"}};
    EXPECT_EQ(expect_messages(t), expected);
    EXPECT_TRUE(t.warnings().empty());
}

// ---- Runs from several sources ------------------------------------------------------

Document parsed(std::string_view text, std::string_view name) {
    // Failures are recorded with the error text, then the parsed document is moved out.
    auto tokens = tokenize(text, name);
    EXPECT_TRUE(tokens) << error_message(tokens.error());
    auto document = parse_document(*tokens, name, text);
    EXPECT_TRUE(document) << error_message(document.error());
    return std::move(*document);
}

// Runs of nodes from several sources are one evaluation: the messages go
// on in order and one loop budget covers them all, while each run's errors
// lie in its own source.
TEST(Messages, RunsFromSeveralSourcesAreOneEvaluation) {
    // Each copy costs 1,000 outer iterations plus 1,000 times the inner length. At 499 that is
    // 500,000 per run, so two runs reach exactly 1,000,000; at 500 each run costs 501,000.
    const std::string loops = "@for i in outer:\n@for j in inner:\n@end\n@end\n";  // 500,000
    const std::string first = "@message a:\nx\n@end\n" + loops;
    const std::string second = loops + "@message b:\ny\n@end\n";
    const std::string stray = "@message c:\nz\n@end\n  stray\n";
    const Document one = parsed(first, "one.zuv");
    const Document two = parsed(second, "two.zuv");
    const Document three = parsed(stray, "three.zuv");
    const auto run = [&](std::size_t inner, const Document& last, std::string_view name,
                         std::string_view text) {
        Scope scope;
        scope.set_variable("outer", A(std::vector<Value>(1000, N(0))));
        scope.set_variable("inner", A(std::vector<Value>(inner, N(0))));
        // Each run pairs its nodes with the name and text that its own errors point into.
        const SourcedNodes runs[] = {{one.body, "one.zuv", first}, {last.body, name, text}};
        std::vector<std::string> warnings;
        return evaluate_messages(std::span<const SourcedNodes>(runs), scope, warnings);
    };

    auto at_limit = run(499, two, "two.zuv", second);
    ASSERT_TRUE(at_limit) << error_message(at_limit.error());
    EXPECT_EQ(*at_limit, (std::vector<Message>{{"a", "x"}, {"b", "y"}}));

    auto over = run(500, two, "two.zuv", second);
    ASSERT_FALSE(over);
    EXPECT_EQ(error_message(over.error()),
              "resource limit exceeded: total loop iterations exceeded maximum of 1000000 across "
              "all loops in this compilation");

    // With inner empty, the first run spends only 1,000 iterations. The stray word in three.zuv
    // then fails, and its span lies in three.zuv's text, covering the five letters of "stray".
    auto mixed = run(0, three, "three.zuv", stray);
    ASSERT_FALSE(mixed);
    ASSERT_TRUE(mixed.error().span && mixed.error().span->source);
    EXPECT_EQ(mixed.error().span->source->name, "three.zuv");
    EXPECT_EQ(mixed.error().span->source->text, stray);
    EXPECT_EQ(mixed.error().span->offset, stray.find("stray"));
    EXPECT_EQ(mixed.error().span->length, 5u);
}

// ---- Limits -----------------------------------------------------------------------

TEST(MessageLimits, TenThousandMessagesPassTheNextFailsEmptyOnesAlwaysPass) {
    // Each item emits one message with content and one empty message. Empty ones add no messages,
    // so 10,000 items give exactly 10,000 and pass, and the appended message makes 10,001.
    const std::string source =
        "@for x in items:\n@message r:\n{{x}}\n@end\n@message r:\n\n@end\n@end\n";
    Template at_limit(source);
    at_limit.var("items", A(std::vector<Value>(10'000, S("m"))));
    EXPECT_EQ(expect_messages(at_limit).size(), 10'000u);

    Template over(source + "@message r:\nextra\n@end\n");
    over.var("items", A(std::vector<Value>(10'000, S("m"))));
    auto result = over.messages();
    ASSERT_FALSE(result);
    EXPECT_EQ(error_message(result.error()),
              "resource limit exceeded: message count exceeded maximum of 10000");
}

TEST(MessageLimits, ContentBytesCountRolesAndTrimmedContents) {
    // Each message costs its role's bytes plus its trimmed content's.
    struct Piece {
        const char* role;
        std::size_t content;
    };
    struct Row {
        const char* what;
        std::vector<Piece> pieces;
        bool passes;
    };
    // Two messages of role "r" with half - 1 content bytes each cost 2 × half bytes, exactly the
    // limit; one more content byte goes over.
    const std::size_t half = MAX_MESSAGE_CONTENT_BYTES / 2;
    const Row rows[] = {
        {"at the limit", {{"r", MAX_MESSAGE_CONTENT_BYTES - 1}}, true},
        {"one role byte over", {{"rr", MAX_MESSAGE_CONTENT_BYTES - 1}}, false},
        {"at the limit across messages", {{"r", half - 1}, {"r", half - 1}}, true},
        {"one content byte over across messages", {{"r", half - 1}, {"r", half}}, false},
    };
    for (const Row& row : rows) {
        std::string source;
        for (std::size_t i = 0; i < row.pieces.size(); ++i) {
            // Each piece gets its own variable c<i>, holding a run of 'x' with no surrounding
            // whitespace, so trimming leaves its length unchanged.
            source += std::string("@message ") + row.pieces[i].role + ":\n{{c" + std::to_string(i) +
                      "}}\n@end\n";
        }
        Template t(source);
        for (std::size_t i = 0; i < row.pieces.size(); ++i) {
            t.var("c" + std::to_string(i), S(std::string(row.pieces[i].content, 'x')));
        }
        auto result = t.messages();
        if (row.passes) {
            ASSERT_TRUE(result) << row.what << ": " << error_message(result.error());
        } else {
            ASSERT_FALSE(result) << row.what;
            EXPECT_EQ(error_message(result.error()),
                      "resource limit exceeded: total message content exceeds maximum cumulative "
                      "size of 52428800 bytes")
                << row.what;
        }
    }
}

}  // namespace
}  // namespace zuv
