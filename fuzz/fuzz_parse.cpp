// Fuzz target: tokenize and parse one template.
//
// The bytes go to the lexer as they are (its Unicode layer reads any byte
// sequence), then once more repaired to UTF-8, the form every real caller
// hands over. Beyond "no crash, no hang, no leak" it checks what the token
// list promises about the text it came from.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "lexer.hpp"
#include "parser.hpp"

namespace {

using zuv::Token;
using zuv::TokenKind;

// A token that views the text verbatim must find that text at its offset.
bool is_verbatim(TokenKind kind) {
    return kind == TokenKind::Text || kind == TokenKind::CodeFence ||
           kind == TokenKind::CodeFenceBody || kind == TokenKind::Directive;
}

void check_tokens(std::string_view text, const std::vector<Token>& tokens) {
    std::uint64_t previous = 0;
    for (const Token& token : tokens) {
        FUZZ_CHECK(token.offset >= previous, "token offsets go backwards");
        FUZZ_CHECK(token.offset <= text.size(), "token offset past the end of the text");
        previous = token.offset;
        const std::string_view rest = text.substr(token.offset);
        if (is_verbatim(token.kind))
            FUZZ_CHECK(rest.starts_with(token.text), "verbatim token differs from its text",
                       token.text);
        switch (token.kind) {
            case TokenKind::Directive:
                FUZZ_CHECK(token.text.starts_with('@'), "directive without '@'", token.text);
                FUZZ_CHECK(token.offset == 0 || text[token.offset - 1] == '\n',
                           "directive not at a line start", token.text);
                break;
            case TokenKind::Interpolation:
                FUZZ_CHECK(rest.starts_with("{{"), "interpolation not at '{{'", token.text);
                break;
            case TokenKind::EscapedBrace:
                FUZZ_CHECK(rest.starts_with("\\{{"), "escaped brace not at '\\{{'");
                break;
            case TokenKind::FrontmatterBody:
                FUZZ_CHECK(token.text.find('\r') == std::string_view::npos,
                           "frontmatter body keeps a carriage return", token.text);
                break;
            default:
                break;
        }
    }
}

void parse_one(std::string_view text) {
    auto tokens = zuv::tokenize(text, "fuzz.zuv");
    if (!tokens) {
        zuv::fuzz::check_error(tokens.error());
        FUZZ_CHECK(tokens.error().kind == zuv::ErrorKind::Syntax, "lexer error of another kind");
        return;
    }
    check_tokens(text, *tokens);
    auto document = zuv::parse_document(*tokens, "fuzz.zuv", text);
    if (!document) {
        zuv::fuzz::check_error(document.error());
        const zuv::ErrorKind kind = document.error().kind;
        FUZZ_CHECK(kind == zuv::ErrorKind::Syntax || kind == zuv::ErrorKind::Extends,
                   "parser error of another kind");
        return;
    }
    // The tree must survive a deep copy and its destruction.
    const zuv::Document copy = *document;
    (void)copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    parse_one(bytes);
    if (!zuv::fuzz::is_utf8(bytes)) parse_one(zuv::fuzz::repair_utf8(bytes));
    return 0;
}
