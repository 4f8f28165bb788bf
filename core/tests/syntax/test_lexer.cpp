// Lexer: tokens for each edge case, and every lexer error with its span.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "lexer.hpp"

namespace zuv {

// Tokens compared by kind, offset and text.
struct Expected {
    TokenKind kind;
    std::uint64_t offset;
    // Copied into a std::string, so an Expected compares by content and stays valid after the
    // token list and its input are gone.
    std::string text;
    // The defaulted comparison checks kind, offset and text memberwise, so a vector EXPECT_EQ
    // reports a row that differs in any one of the three.
    bool operator==(const Expected&) const = default;
};

// Lets gtest print a differing token as Kind@offset[text], for example Directive@13[@if a]. It
// sits in namespace zuv beside Expected so argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const Expected& token) {
    // Indexed by the enumerator's integer value, so the order of these names has to follow the
    // order of TokenKind for a printed kind to be the right one.
    static constexpr const char* NAMES[] = {"Text",      "Interpolation",        "EscapedBrace",
                                            "Directive", "FrontmatterDelimiter", "FrontmatterBody",
                                            "CodeFence", "CodeFenceBody"};
    return out << NAMES[static_cast<int>(token.kind)] << "@" << token.offset << "["
               << token.text << "]";
}

namespace {

using K = TokenKind;

// Reduces each token to kind, offset and text; other Token fields such as owned_text play no part
// in the table comparison.
std::vector<Expected> observed(const std::vector<Token>& tokens) {
    std::vector<Expected> out;
    for (const Token& token : tokens) {
        out.push_back({token.kind, token.offset, std::string(token.text)});
    }
    return out;
}

// One table row: name labels failure output, and tokens lists the expected tokens in order.
struct TokenCase {
    const char* name;
    std::string input;
    std::vector<Expected> tokens;
};

// Built once, on first call. In the frontmatter rows the delimiters carry empty text and the body
// drops its CRs. In frontmatter_crlf the body starts at 5, after the five-byte opening line of
// dashes and CR LF. The closing delimiter sits at 11, after the six-byte "a: 1" with CR LF, and
// the text resumes at 16 with its own CR LF. A directive drops its trailing CRs but consumes the
// line through its LF, so in directive_trailing_crs the next text starts at 10.
const std::vector<TokenCase>& token_cases() {
    static const std::vector<TokenCase> cases = {
        {"empty", "", {}},
        {"plain_text", "hello\nworld\n", {{K::Text, 0, "hello\nworld\n"}}},
        // Frontmatter.
        {"frontmatter_empty_body",
         "---\n---\n",
         {{K::FrontmatterDelimiter, 0, ""}, {K::FrontmatterBody, 4, ""},
          {K::FrontmatterDelimiter, 4, ""}}},
        {"frontmatter_empty_body_crlf",
         "---\r\n---\r\n",
         {{K::FrontmatterDelimiter, 0, ""}, {K::FrontmatterBody, 5, ""},
          {K::FrontmatterDelimiter, 5, ""}}},
        {"frontmatter_crlf",
         "---\r\na: 1\r\n---\r\nrest\r\n",
         {{K::FrontmatterDelimiter, 0, ""}, {K::FrontmatterBody, 5, "a: 1\n"},
          {K::FrontmatterDelimiter, 11, ""}, {K::Text, 16, "rest\r\n"}}},
        {"frontmatter_closed_at_end",
         "---\na: 1\n---",
         {{K::FrontmatterDelimiter, 0, ""}, {K::FrontmatterBody, 4, "a: 1\n"},
          {K::FrontmatterDelimiter, 9, ""}}},
        {"frontmatter_then_directive",
         "---\nx: 1\n---\n@if a\n",
         {{K::FrontmatterDelimiter, 0, ""}, {K::FrontmatterBody, 4, "x: 1\n"},
          {K::FrontmatterDelimiter, 9, ""}, {K::Directive, 13, "@if a"}}},
        {"frontmatter_closing_skips_only_one_cr_and_lf",
         "---\n---\r\r\nx",
         {{K::FrontmatterDelimiter, 0, ""}, {K::FrontmatterBody, 4, ""},
          {K::FrontmatterDelimiter, 4, ""}, {K::Text, 8, "\r\nx"}}},
        {"frontmatter_first_closing_line_wins",
         "---\na\n--- x\n---\n---\n",
         {{K::FrontmatterDelimiter, 0, ""}, {K::FrontmatterBody, 4, "a\n--- x\n"},
          {K::FrontmatterDelimiter, 12, ""}, {K::Text, 16, "---\n"}}},
        {"no_frontmatter_after_space", " ---\nx\n---\n", {{K::Text, 0, " ---\nx\n---\n"}}},
        {"no_frontmatter_dash_line_with_text", "---x\n---\n", {{K::Text, 0, "---x\n---\n"}}},
        {"no_frontmatter_four_dashes", "----\n---\n", {{K::Text, 0, "----\n---\n"}}},
        // Directives.
        {"at_inside_line_is_text", "mail a@b\n", {{K::Text, 0, "mail a@b\n"}}},
        {"directive_trailing_crs",
         "x\n@if a\r\r\ny",
         {{K::Text, 0, "x\n"}, {K::Directive, 2, "@if a"}, {K::Text, 10, "y"}}},
        {"directive_keeps_inner_cr", "@a\rb\n", {{K::Directive, 0, "@a\rb"}}},
        {"indented_directive_is_text", " @if a\n", {{K::Text, 0, " @if a\n"}}},
        {"directive_at_end_without_lf", "@end", {{K::Directive, 0, "@end"}}},
        {"cr_alone_does_not_start_line", "a\r@b", {{K::Text, 0, "a\r@b"}}},
        {"consecutive_directives",
         "@if a\n@end\n",
         {{K::Directive, 0, "@if a"}, {K::Directive, 6, "@end"}}},
        {"directive_holding_braces", "@if {{ x\n", {{K::Directive, 0, "@if {{ x"}}},
        // Interpolations.
        {"interpolation_trimmed",
         "a {{  name  }} b",
         {{K::Text, 0, "a "}, {K::Interpolation, 2, "name"}, {K::Text, 14, " b"}}},
        {"interpolation_unicode_white_space",
         "{{\xC2\xA0x\xE3\x80\x80}}",
         {{K::Interpolation, 0, "x"}}},
        {"interpolation_empty", "{{}}", {{K::Interpolation, 0, ""}}},
        {"braces_in_double_quotes",
         "{{ f(\"}}\") }}",
         {{K::Interpolation, 0, "f(\"}}\")"}}},
        {"braces_in_single_quotes", "{{ f('}}') }}", {{K::Interpolation, 0, "f('}}')"}}},
        {"escaped_quote_in_string",
         "{{ f(\"a\\\"}}\") }}",
         {{K::Interpolation, 0, "f(\"a\\\"}}\")"}}},
        {"other_quote_inside_string", "{{ f(\"'}}\") }}", {{K::Interpolation, 0, "f(\"'}}\")"}}},
        {"single_brace_and_backslash_outside_quotes",
         "{{ a } \\ b }}",
         {{K::Interpolation, 0, "a } \\ b"}}},
        {"backslash_outside_quotes_does_not_escape", "{{ \\}} x", {{K::Interpolation, 0, "\\"},
                                                                  {K::Text, 6, " x"}}},
        {"interpolation_spanning_lines",
         "{{ a\n@if\n```\n}}\n",
         {{K::Interpolation, 0, "a\n@if\n```"}, {K::Text, 15, "\n"}}},
        {"nested_open_braces", "{{ a {{ b }} }}", {{K::Interpolation, 0, "a {{ b"},
                                                   {K::Text, 12, " }}"}}},
        {"triple_brace", "{{{ x }}", {{K::Interpolation, 0, "{ x"}}},
        // Escaped braces.
        {"escaped_brace_then_text",
         "\\{{ rest",
         {{K::EscapedBrace, 0, ""}, {K::Text, 3, " rest"}}},
        {"backslash_single_brace_is_text", "\\{ a {b \\", {{K::Text, 0, "\\{ a {b \\"}}},
        {"lone_brace_at_end", "{", {{K::Text, 0, "{"}}},
        {"double_backslash_before_braces",
         "\\\\{{",
         {{K::Text, 0, "\\"}, {K::EscapedBrace, 1, ""}}},
        {"text_stops_at_escaped_brace",
         "ab\\{{ {{x}}",
         {{K::Text, 0, "ab"}, {K::EscapedBrace, 2, ""}, {K::Text, 5, " "},
          {K::Interpolation, 6, "x"}}},
        // Code fences.
        {"fence_body_is_verbatim",
         "```\n@if x\n{{ y\n\\{{\n```\n",
         {{K::CodeFence, 0, "```"}, {K::CodeFenceBody, 4, "@if x\n{{ y\n\\{{\n"},
          {K::CodeFence, 19, "```"}}},
        {"fence_with_info_string",
         "```python\ncode\n```",
         {{K::CodeFence, 0, "```python"}, {K::CodeFenceBody, 10, "code\n"},
          {K::CodeFence, 15, "```"}}},
        {"four_backticks_need_four",
         "````\n```\n`````\n",
         {{K::CodeFence, 0, "````"}, {K::CodeFenceBody, 5, "```\n"}, {K::CodeFence, 9, "`````"}}},
        {"tildes_inside_backticks",
         "```\n~~~\n```\n",
         {{K::CodeFence, 0, "```"}, {K::CodeFenceBody, 4, "~~~\n"}, {K::CodeFence, 8, "```"}}},
        {"tilde_fence",
         "~~~~\n```\n~~~~\n",
         {{K::CodeFence, 0, "~~~~"}, {K::CodeFenceBody, 5, "```\n"}, {K::CodeFence, 9, "~~~~"}}},
        {"fence_after_quote_marker",
         "> ```\nx\n> ```\n",
         {{K::CodeFence, 0, "> ```"}, {K::CodeFenceBody, 6, "x\n"}, {K::CodeFence, 8, "> ```"}}},
        {"fence_indented_by_tabs_and_spaces",
         "\t  ```\nx\n ```\n",
         {{K::CodeFence, 0, "\t  ```"}, {K::CodeFenceBody, 7, "x\n"}, {K::CodeFence, 9, " ```"}}},
        {"closing_run_then_blanks",
         "```\nx\n```  \t\n",
         {{K::CodeFence, 0, "```"}, {K::CodeFenceBody, 4, "x\n"}, {K::CodeFence, 6, "```  \t"}}},
        {"closing_run_then_text_is_body",
         "```\n``` y\n```\n",
         {{K::CodeFence, 0, "```"}, {K::CodeFenceBody, 4, "``` y\n"}, {K::CodeFence, 10, "```"}}},
        {"empty_fence",
         "```\n```\n",
         {{K::CodeFence, 0, "```"}, {K::CodeFence, 4, "```"}}},
        {"fence_crlf",
         "```\r\nx\r\n```\r\n",
         {{K::CodeFence, 0, "```"}, {K::CodeFenceBody, 5, "x\r\n"}, {K::CodeFence, 8, "```"}}},
        {"fence_line_with_inner_cr",
         "```a\rb\nc\n```",
         {{K::CodeFence, 0, "```a"}, {K::CodeFenceBody, 5, "b\nc\n"}, {K::CodeFence, 9, "```"}}},
        {"text_stops_at_fence_line",
         "a\n```\nb\n```\nc",
         {{K::Text, 0, "a\n"}, {K::CodeFence, 2, "```"}, {K::CodeFenceBody, 6, "b\n"},
          {K::CodeFence, 8, "```"}, {K::Text, 12, "c"}}},
        {"two_backticks_are_text", "``\nx ``` y\n", {{K::Text, 0, "``\nx ``` y\n"}}},
        {"fence_inside_line_is_text", "a ```\n", {{K::Text, 0, "a ```\n"}}},
    };
    // In the interpolation rows the offset is that of the opening braces and the text is the
    // trimmed inside. The first closing pair outside quotes ends it, so in nested_open_braces the
    // text resumes at 12 with " }}". A backslash escapes only when a double brace follows it. In
    // double_backslash_before_braces the first backslash is one byte of text at 0, and the second
    // starts the escaped brace at 1.
    return cases;
}

// In the fence rows the body keeps every byte verbatim, and no body token appears when nothing
// lies between the fence lines. A closing line needs the same character, a run at least as long,
// and only blanks after it. In fence_line_with_inner_cr a CR ends the opening fence line, so the
// body starts at 5 with "b"; a directive, by contrast, keeps an inner CR.
TEST(Tokenize, Table) {
    for (const TokenCase& row : token_cases()) {
        const Result<std::vector<Token>> tokens = tokenize(row.input, "t.zuv");
        // ASSERT stops the whole test at the first row that fails to tokenize; the row name and
        // the rendered error say which row it was.
        ASSERT_TRUE(tokens) << row.name << ": " << error_message(tokens.error());
        EXPECT_EQ(observed(*tokens), row.tokens) << row.name;
    }
}

// The token texts that equal a slice of the template view it.
TEST(Tokenize, TextsViewTheTemplate) {
    // The input holds no CR, so no token needs a rewritten copy of its text.
    const std::string input = "---\na: 1\n---\nhi {{ x }}\n@if y\n```\nz\n```\n";
    const Result<std::vector<Token>> tokens = tokenize(input, "t.zuv");
    ASSERT_TRUE(tokens);
    for (const Token& token : *tokens) {
        // Empty texts, such as delimiters and escaped braces, are skipped, since an empty view's
        // pointer need not lie inside the input.
        if (token.text.empty()) continue;
        EXPECT_GE(token.text.data(), input.data());
        EXPECT_LE(token.text.data() + token.text.size(), input.data() + input.size());
        // Every token here is expected to view the input itself rather than a copy.
        EXPECT_FALSE(token.owned_text);
    }
}

// A frontmatter body with CRs removed is owned; it must survive copies and
// the loss of the token list it came from.
TEST(Tokenize, OwnedFrontmatterBodySurvivesCopies) {
    // Declared outside the block so that the Result holding the original token list is destroyed
    // before any text is read.
    std::vector<Token> copy;
    {
        const Result<std::vector<Token>> tokens =
            tokenize("---\r\nkey: a long enough value\r\n---\r\n", "t");
        ASSERT_TRUE(tokens);
        // copy[1] is the body, whose CRs were removed. Its text must follow the copied owned
        // storage rather than point into the destroyed list.
        copy = *tokens;
    }
    ASSERT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy[1].text, "key: a long enough value\n");
    // Moving the token out and then clearing the vector checks the same for a move: the view has
    // to stay valid with only the moved-to token alive.
    const Token moved = std::move(copy[1]);
    copy.clear();
    EXPECT_EQ(moved.text, "key: a long enough value\n");
}

// Where the interpolation opening at 0 closes, by the plain rule read one
// byte at a time; npos when it never does.
std::size_t reference_close(std::string_view text) {
    // quote holds the open quote character, or 0 when there is none; escaped marks that the
    // previous byte was a backslash inside quotes. The scan starts at 2, past the opening braces.
    // For example, in {{'}}' }} the quote opens at 2, the braces at 3 and 4 are skipped, the quote
    // closes at 5, and 7 is returned.
    char quote = 0;
    bool escaped = false;
    for (std::size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        if (escaped) {
            escaped = false;
        } else if (quote != 0) {
            if (c == '\\') {
                escaped = true;
            } else if (c == quote) {
                quote = 0;
            }
        } else if (c == '}' && i + 1 < text.size() && text[i + 1] == '}') {
            return i;
        } else if (c == '"' || c == '\'') {
            quote = c;
        }
    }
    return std::string_view::npos;
}

// The interpolation scan, sixteen bytes at a time, against the plain rule:
// every body that ends, escapes or opens a string or closes early, shifted
// through three windows.
TEST(Tokenize, InterpolationEndsWhereTheByteRuleSays) {
    // Bodies that never close, such as an open quote or a backslash at the very end inside a
    // string, give npos, and tokenize must then fail.
    const std::string_view bodies[] = {
        "x }} tail", "'}}' }} t", "\"a\\\"}}\" }}", "'\\\\' }}", "} } }}", "\"'}}\" }}",
        "'a }} b", "\"\\", "}", "x }}", "'' }}", "\\ }}",
    };
    for (std::string_view body : bodies) {
        // Pads of 0 to 48 filler bytes place each body at every offset across three sixteen-byte
        // windows, so quotes, escapes and closing braces straddle each window boundary.
        for (std::size_t pad = 0; pad <= 48; ++pad) {
            const std::string text = "{{" + std::string(pad, 'p') + std::string(body);
            const std::size_t close = reference_close(text);
            const Result<std::vector<Token>> tokens = tokenize(text, "t");
            if (close == std::string_view::npos) {
                EXPECT_FALSE(tokens) << text;
                continue;
            }
            ASSERT_TRUE(tokens) << text;
            ASSERT_FALSE(tokens->empty());
            EXPECT_EQ((*tokens)[0].kind, K::Interpolation) << text;
            // inner is the bytes between the opening braces and the close; with filler in front,
            // only trailing spaces need trimming. For pad 0 and body "x }}", the close is 4, inner
            // is "x " and the expected text is "x". If inner were empty or all spaces, npos + 1
            // would wrap to 0 and give an empty text.
            const std::string_view inner = std::string_view(text).substr(2, close - 2);
            EXPECT_EQ((*tokens)[0].text, inner.substr(0, inner.find_last_not_of(' ') + 1)) << text;
            // Any text after the closing pair must become a second token that starts right after
            // the pair.
            if (close + 2 < text.size()) {
                ASSERT_GE(tokens->size(), 2u) << text;
                EXPECT_EQ((*tokens)[1].offset, close + 2) << text;
            }
        }
    }
}

// message is compared with error_message's rendering; offset and length give the expected span in
// bytes.
struct ErrorCase {
    const char* name;
    std::string input;
    const char* message;
    std::uint64_t offset, length;
};

constexpr const char* UNCLOSED_FRONTMATTER =
    "syntax error: unclosed frontmatter (missing closing ---)";
constexpr const char* UNCLOSED_FENCE = "syntax error: unclosed code fence";
constexpr const char* UNCLOSED_INTERPOLATION =
    "syntax error: unclosed `{{` interpolation \xE2\x80\x94 to include a literal `{{` in output, "
    "escape it as `\\{{`";

// Frontmatter errors span the opening dashes (0, 3) whatever the unmatched closer looks like,
// since a trailing space, a fourth dash or an indent keeps a line from closing. Interpolation
// errors span the opening braces, with length 2, where they begin: 3 after "ab ", 8 after the
// frontmatter. Fence rows expect the start of the opening line and length 3; in fence_reopened the
// first two lines open and close a fence, and the line at 8 opens one that never closes.
const ErrorCase ERROR_CASES[] = {
    {"frontmatter_only_opening", "---\n", UNCLOSED_FRONTMATTER, 0, 3},
    {"frontmatter_closing_trailing_space", "---\na: 1\n--- \n", UNCLOSED_FRONTMATTER, 0, 3},
    {"frontmatter_closing_fourth_dash", "---\na\n----\n", UNCLOSED_FRONTMATTER, 0, 3},
    {"frontmatter_closing_indented", "---\r\na\r\n ---\r\n", UNCLOSED_FRONTMATTER, 0, 3},
    {"interpolation_unclosed", "{{", UNCLOSED_INTERPOLATION, 0, 2},
    {"interpolation_unclosed_many_lines", "ab {{ x\n\n@if\n```\n}\n", UNCLOSED_INTERPOLATION, 3,
     2},
    {"interpolation_quote_swallows_close", "x\n{{ 'a }}\n", UNCLOSED_INTERPOLATION, 2, 2},
    {"interpolation_escape_at_end", "{{ \"\\", UNCLOSED_INTERPOLATION, 0, 2},
    {"interpolation_after_frontmatter", "---\n---\n{{ x }", UNCLOSED_INTERPOLATION, 8, 2},
    {"fence_unclosed", "```", UNCLOSED_FENCE, 0, 3},
    {"fence_closing_with_text", "x\n```\ncode\n``` y\n", UNCLOSED_FENCE, 2, 3},
    {"fence_closing_too_short", "````\n```\n", UNCLOSED_FENCE, 0, 3},
    {"fence_other_character", "~~~\n```\n", UNCLOSED_FENCE, 0, 3},
    {"fence_reopened", "```\n```\n  > ```js\n", UNCLOSED_FENCE, 8, 3},
};

TEST(Tokenize, Errors) {
    for (const ErrorCase& row : ERROR_CASES) {
        // The source name holds a line feed.
        const Result<std::vector<Token>> tokens = tokenize(row.input, "dir/t\n.zuv");
        ASSERT_FALSE(tokens) << row.name;
        const CompileError& error = tokens.error();
        EXPECT_EQ(error.kind, ErrorKind::Syntax) << row.name;
        EXPECT_EQ(error_message(error), row.message) << row.name;
        ASSERT_TRUE(error.span) << row.name;
        EXPECT_EQ(error.span->offset, row.offset) << row.name;
        EXPECT_EQ(error.span->length, row.length) << row.name;
        ASSERT_TRUE(error.span->source) << row.name;
        EXPECT_EQ(error.span->source->name, "dir/t\\u000A.zuv") << row.name;
        EXPECT_EQ(error.span->source->text.size(), row.input.size()) << row.name;
    }
}

// Inputs whose naive scanning would revisit characters many times: each
// must still come out as the expected small number of tokens.
TEST(Tokenize, LongPathologicalInputs) {
    const std::size_t lines = 200000;
    std::string fence_lines = "````\n";
    // A four-backtick fence around 200000 lines, each with a three-backtick run after ">>> " and
    // followed by text. None of these lines can close the fence, so the result is the opening
    // line, one body and the closing line.
    for (std::size_t i = 0; i < lines; ++i) fence_lines += ">>> ``` x\n";
    fence_lines += "````\n";
    const auto fenced = tokenize(fence_lines, "t");
    ASSERT_TRUE(fenced);
    EXPECT_EQ(fenced->size(), 3u);

    std::string braces;
    // Single braces and backslash-brace pairs never form a double brace, so 200000 such lines stay
    // one text token.
    for (std::size_t i = 0; i < lines; ++i) braces += "{ \\{ }\n";
    const auto text = tokenize(braces, "t");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 1u);
}

}  // namespace
}  // namespace zuv
