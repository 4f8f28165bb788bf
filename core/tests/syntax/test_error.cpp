// Compile errors: kind tables, message and help texts, spans, constructors.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

namespace zuv {
namespace {

// Expected data for one ErrorKind: its code string, whether the kind keeps a span, and its message
// for detail "d", or null where the message is built from other fields.
struct KindCase {
    ErrorKind kind;
    const char* code;
    bool has_span;
    const char* message;  // with detail "d"
};

// Arity and TypeMismatch have messages of their own, tested below.
const KindCase KIND_CASES[] = {
    {ErrorKind::Syntax, "zuv::syntax", true, "syntax error: d"},
    {ErrorKind::UndefinedVar, "zuv::undefined_var", true, "undefined variable 'd'"},
    {ErrorKind::UndefinedFn, "zuv::undefined_fn", true, "undefined function 'd'"},
    {ErrorKind::Arity, "zuv::arity", true, nullptr},
    {ErrorKind::Builtin, "zuv::builtin", true, "d"},
    {ErrorKind::TypeError, "zuv::type_error", true, "type error: d"},
    {ErrorKind::TypeMismatch, "zuv::type_mismatch", true, nullptr},
    {ErrorKind::CircularImport, "zuv::circular_import", true, "circular import detected: d"},
    {ErrorKind::FileNotFound, "zuv::file_not_found", true, "file not found: d"},
    {ErrorKind::Import, "zuv::import", true, "import error: d"},
    {ErrorKind::NameCollision, "zuv::name_collision", true,
     "name collision: 'd' is already defined"},
    {ErrorKind::NotZuv, "zuv::not_zuv", false, "not an ZUV file: d"},
    {ErrorKind::Io, "zuv::io", false, "d"},
    {ErrorKind::ResourceLimit, "zuv::resource_limit", false, "resource limit exceeded: d"},
    {ErrorKind::Yaml, "zuv::yaml", false, "YAML parse error: d"},
    {ErrorKind::Json, "zuv::json", false, "JSON parse error: d"},
    {ErrorKind::InvalidVars, "zuv::invalid_vars", false, "invalid vars file: d"},
    {ErrorKind::VarConflict, "zuv::var_conflict", false,
     "variable 'd' is set by both --set and --set-string; use only one"},
    {ErrorKind::ModuleNotFound, "zuv::module_not_found", true,
     "module 'd' is not in the virtual module map"},
    {ErrorKind::Recursion, "zuv::recursion", true, "recursion detected in function 'd'"},
    {ErrorKind::Export, "zuv::export", true, "export error: d"},
    {ErrorKind::Extends, "zuv::extends", true, "extends error: d"},
    {ErrorKind::MixedContent, "zuv::mixed_content", true,
     "mixed content: non-message content found outside @message blocks"},
    {ErrorKind::ExpectedMarkdown, "zuv::expected_markdown", false,
     "expected markdown output, but template produced messages"},
    {ErrorKind::ExpectedMessages, "zuv::expected_messages", false,
     "expected messages output, but template produced markdown"},
    {ErrorKind::FormatterInvariant, "zuv::formatter_invariant", false,
     "formatter produced non-equivalent output: d"},
};

TEST(ErrorKinds, CodesSpansAndMessagesInOrder) {
    // The table must list each kind once and in enum order: its size must equal ERROR_KIND_COUNT
    // and row i must hold the kind whose value is i. A kind added to the enum without a row
    // therefore fails here before any message is compared.
    ASSERT_EQ(std::size(KIND_CASES), ERROR_KIND_COUNT);
    for (std::size_t i = 0; i < ERROR_KIND_COUNT; ++i) {
        const KindCase& row = KIND_CASES[i];
        ASSERT_EQ(static_cast<std::size_t>(row.kind), i) << row.code;
        EXPECT_EQ(error_code(row.kind), row.code);
        EXPECT_EQ(kind_has_span(row.kind), row.has_span) << row.code;
        if (row.message) {
            EXPECT_EQ(error_message(make_error(row.kind, "d")), row.message);
        }
    }
}

// The detail is inserted verbatim: newlines and control bytes are not escaped and braces are not
// read as placeholders. Kinds whose message is the detail alone give an empty message for an empty
// detail.
TEST(ErrorMessage, DetailIsShownRawAndAlone) {
    EXPECT_EQ(error_message(make_error(ErrorKind::Builtin, "")), "");
    EXPECT_EQ(error_message(make_error(ErrorKind::Io, "")), "");
    EXPECT_EQ(error_message(make_error(ErrorKind::Io, "a\nb")), "a\nb");
    EXPECT_EQ(error_message(syntax_error("{} \x7F")), "syntax error: {} \x7F");
}

TEST(ErrorMessage, TypeMismatchNamesBothSides) {
    // type_mismatch_error takes no source position and produces no span.
    const CompileError error = type_mismatch_error("number", "string");
    EXPECT_EQ(error.kind, ErrorKind::TypeMismatch);
    EXPECT_FALSE(error.span);
    EXPECT_EQ(error_message(error), "type mismatch: cannot compare number with string");
}

struct ArityCase {
    // Bounds and the actual count are uint64_t.
    std::uint64_t min_args, max_args, got_args;
    const char* message;
};

// 'argument' is singular only when the bound is exactly 1. Unequal bounds print as a range, and
// the largest uint64_t prints in full rather than wrapping or being shortened.
const ArityCase ARITY_CASES[] = {
    {0, 0, 1, "arity mismatch for 'f': expected 0 arguments, got 1"},
    {1, 1, 0, "arity mismatch for 'f': expected 1 argument, got 0"},
    {2, 2, 3, "arity mismatch for 'f': expected 2 arguments, got 3"},
    {0, 1, 2, "arity mismatch for 'f': expected 0-1 arguments, got 2"},
    {1, 18446744073709551615u, 0,
     "arity mismatch for 'f': expected 1-18446744073709551615 arguments, got 0"},
};

TEST(ArityError, ExpectationTexts) {
    for (const ArityCase& row : ARITY_CASES) {
        const CompileError error = arity_error("f", row.min_args, row.max_args, row.got_args);
        EXPECT_EQ(error_message(error), row.message);
        // The three numbers are also stored on the error unchanged, apart from the message text.
        EXPECT_EQ(error.min_args, row.min_args);
        EXPECT_EQ(error.max_args, row.max_args);
        EXPECT_EQ(error.got_args, row.got_args);
    }
}

TEST(ArityError, SignatureHelp) {
    // Without a signature argument the help is empty. An explicitly empty signature still adds the
    // newline and 'expected: ' prefix, so an absent signature and an empty one give different
    // results.
    EXPECT_EQ(arity_error("f", 1, 1, 0).signature_help, "");
    EXPECT_EQ(arity_error("f", 1, 1, 0, "f(a)").signature_help, "\nexpected: f(a)");
    EXPECT_EQ(arity_error("f", 1, 1, 0, "").signature_help, "\nexpected: ");
}

// `help` is the expected error_help result, nullopt for kinds without help.
struct HelpCase {
    const char* name;
    CompileError error;
    std::optional<std::string> help;
};

std::vector<HelpCase> help_cases() {
    // Each help template fills in the detail where a name appears. The arity help ends with the
    // arity error's signature_help, so a signature adds an 'expected:' line.
    return {
        {"undefined_var", make_error(ErrorKind::UndefinedVar, "x"),
         "define 'x' in frontmatter or imports"},
        {"undefined_fn", make_error(ErrorKind::UndefinedFn, "g"),
         "define 'g' with @define or import it"},
        {"arity_plain", arity_error("f", 1, 1, 0),
         "check the call site \xE2\x80\x94 'f' requires a different number of arguments than were "
         "provided"},
        {"arity_signature", arity_error("f", 1, 1, 0, "f(a)"),
         "check the call site \xE2\x80\x94 'f' requires a different number of arguments than were "
         "provided\nexpected: f(a)"},
        {"type_error", make_error(ErrorKind::TypeError, "expected array for @for loop, got string"),
         "@for loops require an array value; valid types are arrays (e.g. [1, 2, 3])"},
        {"type_mismatch", type_mismatch_error("number", "string"),
         "left side is number, right side is string; compare against a number literal, use "
         "'@if x:' for truthiness, or pass a string with '--set-string KEY=VALUE'"},
        {"circular", make_error(ErrorKind::CircularImport, "a -> b -> a"),
         "check your import graph for cycles; A imports B imports A is not allowed"},
        {"file_not_found", make_error(ErrorKind::FileNotFound, "a.zuv"),
         "check the file path and ensure the file exists"},
        {"not_zuv", make_error(ErrorKind::NotZuv, "a.md"),
         "use .zuv extension or add 'type: zuv' to frontmatter"},
        {"invalid_vars", make_error(ErrorKind::InvalidVars, "x"),
         "vars file must be a JSON object mapping variable names to values"},
        {"var_conflict", make_error(ErrorKind::VarConflict, "x"),
         "--set coerces the value (bool/number/null/array/string); --set-string always passes a "
         "string \xE2\x80\x94 keep the flag whose semantics you want and drop the other"},
        {"module_not_found", make_error(ErrorKind::ModuleNotFound, "m"),
         "add the module to `options.modules` (WASM / napi / Python) or switch to the native "
         "backend for filesystem-backed imports"},
        {"recursion", make_error(ErrorKind::Recursion, "f"),
         "ZUV does not support recursive functions; restructure using @for loops or multiple "
         "@define blocks"},
        {"mixed_content", make_error(ErrorKind::MixedContent, ""),
         "move all text and interpolations inside @message blocks, or remove the @message "
         "blocks to use plain markdown mode"},
        {"formatter", make_error(ErrorKind::FormatterInvariant, "x"),
         "this indicates a bug in `zuv fmt` itself; please file an issue"},
    };
}

TEST(ErrorHelp, FilledTemplates) {
    for (const HelpCase& row : help_cases()) EXPECT_EQ(error_help(row.error), row.help) << row.name;
}

TEST(ErrorHelp, KindsWithoutHelp) {
    // Kinds without a help template must return nullopt, not an empty string. These 12 kinds plus
    // the 14 covered by help_cases make up all 26 rows of KIND_CASES.
    for (ErrorKind kind :
         {ErrorKind::Syntax, ErrorKind::Builtin, ErrorKind::Import, ErrorKind::NameCollision,
          ErrorKind::Io, ErrorKind::ResourceLimit, ErrorKind::Yaml, ErrorKind::Json,
          ErrorKind::Export, ErrorKind::Extends, ErrorKind::ExpectedMarkdown,
          ErrorKind::ExpectedMessages}) {
        EXPECT_EQ(error_help(make_error(kind, "x")), std::nullopt) << error_code(kind);
    }
}

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// A span request against the four-byte text. `attached` says whether make_span keeps a source
// pointer, while offset and length are stored as given either way.
struct SpanCase {
    const char* name;
    std::uint64_t offset, length;
    bool attached;
};

// "a\xC3\xA9b" is a, é (two bytes), b: boundaries 0, 1, 3, 4.
const SpanCase SPAN_CASES[] = {
    {"inside", 1, 2, true},
    {"whole", 0, 4, true},
    {"empty_at_end", 4, 0, true},
    {"empty_at_start", 0, 0, true},
    {"past_end", 3, 2, false},
    {"offset_past_end", 5, 0, false},
    {"start_inside_char", 2, 1, false},
    {"end_inside_char", 1, 1, false},
    {"saturating_end", U64_MAX - 1, 5, false},
    {"huge_length", 0, U64_MAX, false},
};

// A source is attached only if both ends of the range lie within the text and on character
// boundaries. 'saturating_end' shows the end is not allowed to wrap: (2^64 - 2) + 5 would wrap to
// 3, a boundary that would otherwise pass.
TEST(MakeSpan, AttachesSourceOnlyWhenRangeFits) {
    const std::string text = "a\xC3\xA9\x62";
    const auto shared = std::make_shared<const SourceText>(neutralize_source_for_render("m", text));
    for (const SpanCase& row : SPAN_CASES) {
        // Both overloads, one building the source from a name and text and one reusing a shared
        // source, must give the same answer for every row.
        for (const SourceSpan& span : {make_span("m", text, row.offset, row.length),
                                       make_span(shared, row.offset, row.length)}) {
            // Offset and length are kept even when the range is rejected, so only the source
            // pointer marks a span that cannot be shown.
            EXPECT_EQ(span.offset, row.offset) << row.name;
            EXPECT_EQ(span.length, row.length) << row.name;
            EXPECT_EQ(span.source != nullptr, row.attached) << row.name;
        }
    }
}

TEST(MakeSpan, SourceIsNeutralisedAndNameEscaped) {
    // The name and text are both cleaned: the tab in the name stays and its newline is escaped,
    // while the carriage return in the text becomes '?' and the newline stays.
    const SourceSpan span = make_span("a\tb\n", "x\r\ny", 0, 1);
    ASSERT_TRUE(span.source);
    EXPECT_EQ(span.source->name, "a\tb\\u000A");
    EXPECT_EQ(span.source->text, "x?\ny");
}

TEST(MakeSpan, SharedSourceIsNotCopied) {
    const auto shared = std::make_shared<const SourceText>(SourceText{"m", "abc"});
    // The shared overload stores the given pointer itself, and a null source yields a span with no
    // source.
    EXPECT_EQ(make_span(shared, 0, 3).source.get(), shared.get());
    EXPECT_EQ(make_span(nullptr, 0, 0).source, nullptr);
}

TEST(SourceTextCache, OneSourceTextPerSource) {
    // A 1 MiB text would make a fresh copy per lookup costly. The cache returns the same object
    // for the same name and text, a different one when only the name changes, and stores the text
    // neutralised.
    const std::string big(1 << 20, 'x');
    const std::string other = "y\r";
    SourceTextCache cache;
    const auto first = cache.get("big", big);
    EXPECT_EQ(cache.get("big", big).get(), first.get());
    EXPECT_NE(cache.get("renamed", big).get(), first.get());
    EXPECT_EQ(cache.get("o", other)->text, "y?");
    EXPECT_EQ(first->text.size(), big.size());
}

TEST(AttachSpan, OnlySpanlessSyntaxErrorsGetTheSpan) {
    const std::string text = "@if x\n";
    // attach_span adds a span only to a syntax error that has none yet. A syntax error that
    // already has a span keeps it, and other kinds come back unchanged, detail included; the same
    // holds for the shared-source overload.
    const CompileError attached = attach_span(syntax_error("bad"), "m", text, 0, 5);
    ASSERT_TRUE(attached.span);
    EXPECT_EQ(attached.span->offset, 0u);
    EXPECT_EQ(attached.span->length, 5u);
    EXPECT_TRUE(attached.span->source);

    const CompileError kept = attach_span(syntax_error_at("bad", "m", text, 4, 1), "m", text, 0, 5);
    ASSERT_TRUE(kept.span);
    EXPECT_EQ(kept.span->offset, 4u);

    const CompileError other = attach_span(make_error(ErrorKind::Import, "x"), "m", text, 0, 5);
    EXPECT_FALSE(other.span);
    EXPECT_EQ(other.detail, "x");

    const auto shared = std::make_shared<const SourceText>(SourceText{"m", text});
    EXPECT_EQ(attach_span(syntax_error("bad"), shared, 1, 1).span->source.get(), shared.get());
    EXPECT_FALSE(attach_span(make_error(ErrorKind::Builtin, "x"), shared, 1, 1).span);
}

TEST(MakeError, DropsSpanForKindsWithoutOne) {
    // make_error drops a supplied span for kinds whose kind_has_span is false, such as
    // ResourceLimit and Yaml, and keeps it as given for Recursion even though the span has no
    // source.
    const SourceSpan span{1, 2, nullptr};
    EXPECT_FALSE(make_error(ErrorKind::ResourceLimit, "x", span).span);
    EXPECT_FALSE(make_error(ErrorKind::Yaml, "x", span).span);
    ASSERT_TRUE(make_error(ErrorKind::Recursion, "f", span).span);
    EXPECT_EQ(make_error(ErrorKind::Recursion, "f", span).span->length, 2u);
}

struct ConstructorCase {
    const char* name;
    CompileError error;
    ErrorKind kind;
    const char* message;
};

// Each constructor ending in '_at' comes in two forms, name plus text or a shared source, and both
// forms of each pair must give the same kind, message and span at offset 2 with length 3.
std::vector<ConstructorCase> constructor_cases(const std::string& text,
                                               const std::shared_ptr<const SourceText>& shared) {
    return {
        {"syntax", syntax_error_at("m", "n", text, 2, 3), ErrorKind::Syntax, "syntax error: m"},
        {"syntax_shared", syntax_error_at("m", shared, 2, 3), ErrorKind::Syntax, "syntax error: m"},
        {"undefined_var", undefined_var_error_at("x", "n", text, 2, 3), ErrorKind::UndefinedVar,
         "undefined variable 'x'"},
        {"undefined_var_shared", undefined_var_error_at("x", shared, 2, 3),
         ErrorKind::UndefinedVar, "undefined variable 'x'"},
        {"import", import_error_at("m", "n", text, 2, 3), ErrorKind::Import, "import error: m"},
        {"import_shared", import_error_at("m", shared, 2, 3), ErrorKind::Import,
         "import error: m"},
        {"extends", extends_error_at("m", "n", text, 2, 3), ErrorKind::Extends,
         "extends error: m"},
        {"extends_shared", extends_error_at("m", shared, 2, 3), ErrorKind::Extends,
         "extends error: m"},
        {"name_collision", name_collision_error_at("f", "n", text, 2, 3),
         ErrorKind::NameCollision, "name collision: 'f' is already defined"},
        {"name_collision_shared", name_collision_error_at("f", shared, 2, 3),
         ErrorKind::NameCollision, "name collision: 'f' is already defined"},
        {"arity", arity_error_at("f", 1, 2, 3, "f(a, b)", "n", text, 2, 3), ErrorKind::Arity,
         "arity mismatch for 'f': expected 1-2 arguments, got 3"},
        {"arity_shared", arity_error_at("f", 1, 2, 3, std::nullopt, shared, 2, 3),
         ErrorKind::Arity, "arity mismatch for 'f': expected 1-2 arguments, got 3"},
        {"mixed_content", mixed_content_error_at("n", text, 2, 3), ErrorKind::MixedContent,
         "mixed content: non-message content found outside @message blocks"},
        {"mixed_content_shared", mixed_content_error_at(shared, 2, 3), ErrorKind::MixedContent,
         "mixed content: non-message content found outside @message blocks"},
    };
}

TEST(Constructors, KindMessageAndSpan) {
    const std::string text = "0123456789";
    // Neutralising changes nothing in this text, so both forms must end with a source text equal
    // to the input.
    const auto shared = std::make_shared<const SourceText>(neutralize_source_for_render("n", text));
    for (const ConstructorCase& row : constructor_cases(text, shared)) {
        EXPECT_EQ(row.error.kind, row.kind) << row.name;
        EXPECT_EQ(error_message(row.error), row.message) << row.name;
        ASSERT_TRUE(row.error.span) << row.name;
        EXPECT_EQ(row.error.span->offset, 2u) << row.name;
        EXPECT_EQ(row.error.span->length, 3u) << row.name;
        ASSERT_TRUE(row.error.span->source) << row.name;
        EXPECT_EQ(row.error.span->source->name, "n") << row.name;
        EXPECT_EQ(row.error.span->source->text, text) << row.name;
    }
}

TEST(Constructors, SpanlessForms) {
    // The forms without a position carry no span. arity_error_at stores the signature help with
    // the same newline prefix that arity_error uses.
    EXPECT_FALSE(syntax_error("m").span);
    EXPECT_FALSE(arity_error("f", 0, 0, 1).span);
    EXPECT_FALSE(type_mismatch_error("a", "b").span);
    EXPECT_EQ(arity_error_at("f", 1, 1, 0, "f(a)", "n", "x", 0, 1).signature_help,
              "\nexpected: f(a)");
}

}  // namespace
}  // namespace zuv
