// Parser: tokens -> `Document`.
//
// `parse_body` collects nodes until it meets a terminator directive chosen by
// its caller and leaves that directive for the caller; one function per
// block directive parses that block. Every token is looked at a bounded
// number of times. The nesting limit bounds the recursion, and the native
// stack guard stops it first on a thread whose stack is too small for it.
#include "parser.hpp"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "parser_helpers.hpp"
#include "platform/native_stack.hpp"
#include "platform/storage.hpp"
#include "platform/unicode.hpp"

namespace zuv {

namespace {

using unicode::trim;

// Which directives end a body.
enum class Terminators : std::uint8_t {
    None,      // the document body
    ThenBody,  // `@if` and `@elseif` bodies: "@else:", "@end", "@elseif ..."
    EndOnly,   // every other block body: "@end"
};

bool ends_body(std::string_view directive, Terminators terminators) noexcept {
    switch (terminators) {
        case Terminators::None:
            return false;
        case Terminators::ThenBody:
            return directive == "@else:" || directive == "@end" || directive.starts_with("@elseif ");
        case Terminators::EndOnly:
            return directive == "@end";
    }
    return false;
}

bool is_extends(std::string_view directive) noexcept {
    return directive == "@extends" || directive.starts_with("@extends ");
}

// True when a string opened by a quote is still open at the end of `text`.
bool has_open_string(std::string_view text) noexcept {
    char quote = 0;
    bool escaped = false;
    for (char c : text) {
        if (quote == 0) {
            if (c == '"' || c == '\'') quote = c;
        } else if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == quote) {
            quote = 0;
        }
    }
    return quote != 0;
}

class Parser {
public:
    Parser(std::span<const Token> tokens, std::string_view source_name, std::string_view source_text)
        : tokens_(tokens), source_name_(source_name), source_text_(source_text) {}

    Result<Document> parse_document();

private:
    // Raises the depth for as long as one block is being parsed.
    class NestingLevel {
    public:
        explicit NestingLevel(std::size_t& depth) noexcept : depth_(depth) { ++depth_; }
        ~NestingLevel() { --depth_; }
        NestingLevel(const NestingLevel&) = delete;
        NestingLevel& operator=(const NestingLevel&) = delete;

    private:
        std::size_t& depth_;
    };

    // A raised flag (`in_message_`, `in_block_`) for as long as one body is parsed.
    class FlagScope {
    public:
        explicit FlagScope(bool& flag) noexcept : flag_(flag) { flag_ = true; }
        ~FlagScope() { flag_ = false; }
        FlagScope(const FlagScope&) = delete;
        FlagScope& operator=(const FlagScope&) = delete;

    private:
        bool& flag_;
    };

    const Token* peek() const noexcept {
        return cursor_ < tokens_.size() ? &tokens_[cursor_] : nullptr;
    }
    // The directive text of the next token, when it is a directive.
    std::optional<std::string_view> peek_directive() const noexcept {
        const Token* token = peek();
        if (token == nullptr || token->kind != TokenKind::Directive) return std::nullopt;
        return trim(token->text);
    }

    // The functions of the nested-body recursion (`parse_body` down to a
    // block parser and back) return false once `error_` holds the first
    // error, and keep everything else in helpers that are never inlined, so
    // that each level of nesting costs the native stack only a few words.
    // The block parsers too stay out of line: inlined into their one caller
    // they would give the recursion one frame as big as all of them.
    bool parse_body(Terminators terminators, NodeList& nodes);
    bool parse_directive(std::string_view directive, const Token& token);
    [[gnu::noinline]] bool parse_if(std::string_view rest, std::uint64_t offset);
    [[gnu::noinline]] bool parse_for(std::string_view rest, std::uint64_t offset);
    [[gnu::noinline]] bool parse_define(std::string_view directive, std::uint64_t offset);
    [[gnu::noinline]] bool parse_message(std::string_view rest, std::uint64_t offset);
    [[gnu::noinline]] bool parse_block(std::string_view rest, std::uint64_t offset);
    // Entering one more block: its nesting limit and the native stack.
    bool enter_level(std::string_view keyword, std::uint64_t offset) {
        if (nesting_exceeded()) [[unlikely]] return refuse_nesting();
        if (native_stack_exhausted()) [[unlikely]] return refuse_level(keyword, offset);
        return true;
    }
    [[gnu::cold, gnu::noinline]] bool refuse_nesting() { return fail(nesting_error()); }
    [[gnu::cold, gnu::noinline]] bool refuse_level(std::string_view keyword, std::uint64_t offset);

    // ---- Leaves of the recursion, each in a frame of its own
    [[gnu::noinline]] bool parse_run();
    [[gnu::noinline]] TextNode fence_line_text(const Token& token) const;
    // Runs `parse` (a directive without a body) and pushes its node.
    template <class Parse>
    [[gnu::noinline]] bool push_leaf(Parse&& parse);
    [[gnu::noinline]] bool read_if_condition(std::string_view rest, std::uint64_t offset,
                                             IfNode& node);
    [[gnu::noinline]] ElseIfBranch* open_elseif(std::string_view directive, IfNode& node);
    [[gnu::noinline]] bool read_for_head(std::string_view rest, std::uint64_t offset,
                                         ForNode& node);
    [[gnu::noinline]] bool read_define_head(std::string_view directive, std::uint64_t offset,
                                            FunctionDef& node);
    [[gnu::noinline]] bool read_message_role(std::string_view rest, std::uint64_t offset,
                                             MessageNode& node);
    [[gnu::noinline]] bool read_block_head(std::string_view rest, std::uint64_t offset,
                                           BlockNode& node);
    [[gnu::noinline]] bool expect_end(std::string_view keyword, std::uint64_t open_offset,
                                      std::uint64_t& end_offset);
    [[gnu::cold, gnu::noinline]] bool refuse_directive(std::string_view directive,
                                                       const Token& token);
    [[gnu::noinline]] Result<Node> parse_import(std::string_view directive, const Token& token);
    [[gnu::noinline]] Result<Node> parse_include(std::string_view directive, std::uint64_t offset);
    Result<std::optional<ExtendsClause>> parse_extends();

    std::uint64_t line_length(std::uint64_t offset) const noexcept;
    CompileError syntax_error_to_line_end(std::string message, std::uint64_t offset) const;
    CompileError condition_error_at(CompileError error, std::uint64_t offset) const;
    CompileError missing_colon_error(std::string_view keyword, std::string_view argument,
                                     std::uint64_t offset) const;
    bool nesting_exceeded() const noexcept { return depth_ > MAX_NESTING_DEPTH; }
    static CompileError nesting_error();
    [[gnu::cold, gnu::noinline]] bool fail(CompileError error);
    [[gnu::cold, gnu::noinline]] bool fail_to_line_end(std::string_view message,
                                                       std::uint64_t offset);
    // Block records are made on the heap first and filled in place there, so
    // none is moved into its box when done.
    template <class T>
    void push_boxed(std::shared_ptr<T> record) {
        pending_.emplace_back(Boxed<T>(std::move(record)));
    }

    std::span<const Token> tokens_;
    std::string_view source_name_;
    std::string_view source_text_;
    std::vector<Node> pending_;  // nodes of the bodies being parsed, see `parse_body`
    // Interpolation records are made in blocks, each record sharing its
    // block's ownership, rather than one by one. The blocks stay small: one
    // block for a whole big template would sit in the heap as one mapping
    // and raise the process's peak when the output's `str` is made after.
    SharedBlocks<InterpolationNode, 8, 1024> interpolations_;
    std::optional<CompileError> error_;  // the first error, once a step has failed
    std::size_t cursor_ = 0;
    std::size_t depth_ = 0;
    bool in_message_ = false;
    bool in_block_ = false;
};

// ---- Spans and errors

// From `offset` to the next line feed (a carriage return before it counts)
// or to the end of the text.
std::uint64_t Parser::line_length(std::uint64_t offset) const noexcept {
    if (offset >= source_text_.size()) return 0;
    const std::size_t end = source_text_.find('\n', offset);
    return (end == std::string_view::npos ? source_text_.size() : end) - offset;
}

CompileError Parser::syntax_error_to_line_end(std::string message, std::uint64_t offset) const {
    return syntax_error_at(std::move(message), source_name_, source_text_, offset,
                           line_length(offset));
}

CompileError Parser::condition_error_at(CompileError error, std::uint64_t offset) const {
    return attach_span(std::move(error), source_name_, source_text_, offset, line_length(offset));
}

CompileError Parser::missing_colon_error(std::string_view keyword, std::string_view argument,
                                         std::uint64_t offset) const {
    if (has_open_string(argument)) {
        return syntax_error_to_line_end(
            concat({"unterminated string literal in ", keyword, " condition"}), offset);
    }
    return syntax_error_to_line_end(concat({keyword, " directive must end with ':'"}), offset);
}

CompileError Parser::nesting_error() {
    return syntax_error(
        concat({"nesting depth exceeds maximum of ", std::to_string(MAX_NESTING_DEPTH)}));
}

bool Parser::fail(CompileError error) {
    error_ = std::move(error);
    return false;
}

bool Parser::fail_to_line_end(std::string_view message, std::uint64_t offset) {
    return fail(syntax_error_to_line_end(std::string(message), offset));
}

// The nesting limit is spanless; a stack too small for the nesting the
// limit allows is reported at the line of the block that would go deeper.
bool Parser::refuse_level(std::string_view keyword, std::uint64_t offset) {
    return fail(syntax_error_to_line_end(
        concat({keyword, " nested too deeply (", NATIVE_STACK_EXHAUSTED, ")"}), offset));
}

// ---- Document

// document := frontmatter? blank* extends? body
Result<Document> Parser::parse_document() {
    Document document;
    if (const Token* first = peek(); first && first->kind == TokenKind::FrontmatterDelimiter) {
        ++cursor_;
        document.frontmatter.emplace();
        if (const Token* body = peek(); body && body->kind == TokenKind::FrontmatterBody) {
            document.frontmatter->assign(body->text);
            ++cursor_;
        }
        if (const Token* close = peek(); close && close->kind == TokenKind::FrontmatterDelimiter) {
            ++cursor_;
        }
    }
    auto extends = parse_extends();
    if (!extends) return std::unexpected(std::move(extends.error()));
    document.extends = std::move(*extends);
    if (!parse_body(Terminators::None, document.body)) return std::unexpected(std::move(*error_));
    return document;
}

// extends := "@extends" quoted_path, the first token that is not blank text
Result<std::optional<ExtendsClause>> Parser::parse_extends() {
    std::size_t index = cursor_;
    while (index < tokens_.size() && tokens_[index].kind == TokenKind::Text &&
           trim(tokens_[index].text).empty()) {
        ++index;
    }
    if (index == tokens_.size() || tokens_[index].kind != TokenKind::Directive) return std::nullopt;
    const Token& token = tokens_[index];
    const std::string_view directive = trim(token.text);
    if (!is_extends(directive)) return std::nullopt;
    cursor_ = index + 1;
    const std::string_view rest = trim(directive.substr(8));
    if (rest.empty()) {
        return std::unexpected(syntax_error_to_line_end(
            "@extends requires a quoted path: @extends \"./base.zuv\"", token.offset));
    }
    auto path = parse_quoted_path(rest);
    if (!path) return std::unexpected(std::move(path.error()));
    return ExtendsClause{std::move(*path), token.offset};
}

// ---- Bodies

// body := (text | interpolation | escaped_brace | directive)*   up to a terminator
//
// The bodies being parsed share one stack of nodes, `pending_`: a body's
// nodes are pushed above those of the bodies around it and moved out into a
// list of their exact size when it ends, so no body's list grows by copies.
// Every node comes from a token, so the stack, reserved at one slot per
// token, never grows either; the document body, the outermost, takes the
// stack itself, whose pages past the last node are never touched.
bool Parser::parse_body(Terminators terminators, NodeList& nodes) {
    if (pending_.capacity() == 0) pending_.reserve(tokens_.size());
    const std::size_t first = pending_.size();
    while (const Token* token = peek()) {
        if (token->kind != TokenKind::Directive) {
            if (!parse_run()) return false;
            continue;
        }
        const std::string_view directive = trim(token->text);
        if (ends_body(directive, terminators)) break;
        ++cursor_;
        if (!parse_directive(directive, *token)) return false;
    }
    if (terminators == Terminators::None) {
        nodes = NodeList(std::move(pending_));
        return true;
    }
    nodes = NodeList::moved_from(std::span<Node>(pending_).subspan(first));
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(first), pending_.end());
    return true;
}

// The tokens up to the next directive, most of a template, each pushed onto
// `pending_` as its node: built there or, for a large record, on the heap
// in place (an interpolation's in a shared block). Frontmatter tokens are
// passed over.
bool Parser::parse_run() {
    for (const Token* token = peek(); token != nullptr; token = peek()) {
        switch (token->kind) {
            case TokenKind::Directive:
                return true;
            case TokenKind::FrontmatterDelimiter:
            case TokenKind::FrontmatterBody:
                break;
            case TokenKind::Text:
            case TokenKind::CodeFenceBody:
                pending_.emplace_back(std::in_place_type<TextNode>, token->text, token->offset);
                break;
            case TokenKind::CodeFence:
                pending_.emplace_back(std::in_place_type<TextNode>, fence_line_text(*token));
                break;
            case TokenKind::EscapedBrace:
                pending_.emplace_back(std::in_place_type<EscapedBraceNode>, token->offset);
                break;
            case TokenKind::Interpolation: {
                std::shared_ptr<InterpolationNode> record = interpolations_.make();
                if (auto failed = read_interpolation(token->text, token->offset, source_name_,
                                                     source_text_, *record)) {
                    return fail(std::move(*failed));
                }
                pending_.emplace_back(Boxed<InterpolationNode>(std::move(record)));
                break;
            }
        }
        ++cursor_;
    }
    return true;
}

// A fence line shows with one LF after it: the source's own line break when
// that is a lone LF, else a copy of the line with one.
TextNode Parser::fence_line_text(const Token& token) const {
    const std::size_t end = token.offset + token.text.size();
    if (end < source_text_.size() && source_text_[end] == '\n') {
        return TextNode{source_text_.substr(token.offset, token.text.size() + 1), token.offset, {}};
    }
    auto line = std::make_shared<const std::string>(concat({token.text, "\n"}));
    return TextNode{*line, token.offset, line};
}

template <class Parse>
bool Parser::push_leaf(Parse&& parse) {
    Result<Node> node = parse();
    if (!node) return fail(std::move(node.error()));
    pending_.push_back(std::move(*node));
    return true;
}

// The first matching test on the directive text wins.
bool Parser::parse_directive(std::string_view directive, const Token& token) {
    const std::uint64_t offset = token.offset;
    if (directive.starts_with("@if ")) return parse_if(directive.substr(4), offset);
    if (directive.starts_with("@for ")) return parse_for(directive.substr(5), offset);
    if (directive.starts_with("@define ")) return parse_define(directive, offset);
    if (starts_with_keyword(directive, "@import")) {
        return push_leaf([&] { return parse_import(directive, token); });
    }
    if (starts_with_keyword(directive, "@export")) {
        return push_leaf([&]() -> Result<Node> {
            auto node = parse_export(directive, offset);
            if (!node) return std::unexpected(std::move(node.error()));
            return std::move(*node);
        });
    }
    if (directive.starts_with("@include ")) {
        return push_leaf([&] { return parse_include(directive, offset); });
    }
    if (directive.starts_with("@message ")) return parse_message(directive.substr(9), offset);
    if (directive.starts_with("@block ")) return parse_block(directive.substr(7), offset);
    return refuse_directive(directive, token);
}

bool Parser::refuse_directive(std::string_view directive, const Token& token) {
    const std::uint64_t offset = token.offset;
    if (directive == "@else") {
        return fail_to_line_end("found '@else' without colon — use '@else:' (with trailing colon)",
                                offset);
    }
    if (directive.starts_with("@elseif ") || directive == "@elseif") {
        return fail_to_line_end("@elseif must appear inside an @if block", offset);
    }
    if (directive.starts_with("@elseif:")) {
        return fail_to_line_end(
            "found '@elseif:' without a condition — use '@elseif <condition>:' (condition "
            "required)",
            offset);
    }
    if (is_extends(directive)) {
        return fail(extends_error_at(
            "@extends must be the first directive after frontmatter — only one @extends is "
            "allowed and it must appear before any other content",
            source_name_, source_text_, offset, token.text.size()));
    }
    return fail(syntax_error_to_line_end(
        concat({"unknown directive: ", directive,
                ". Valid directives: @if, @elseif, @else:, @end, @for, @define, @import, @export, "
                "@include, @message, @block, @extends"}),
        offset));
}

// Stores the offset of the `@end` that closes the block opened at `open_offset`.
bool Parser::expect_end(std::string_view keyword, std::uint64_t open_offset,
                        std::uint64_t& end_offset) {
    const Token* token = peek();
    if (token != nullptr && token->kind == TokenKind::Directive) {
        const std::string_view directive = trim(token->text);
        if (directive == "@end") {
            ++cursor_;
            end_offset = token->offset;
            return true;
        }
        return fail(syntax_error_to_line_end(
            concat({"expected @end to close ", keyword, " block, got '", directive, "'"}),
            token->offset));
    }
    return fail(syntax_error_at(concat({"unclosed ", keyword, " block (missing @end)"}),
                                source_name_, source_text_, open_offset, keyword.size()));
}

// ---- Block directives

// The condition of an `@if` line: `rest` up to its final ":".
bool Parser::read_if_condition(std::string_view rest, std::uint64_t offset, IfNode& node) {
    const std::string_view argument = trim(rest);
    const auto head = strip_trailing_colon(argument);
    if (!head) return fail(missing_colon_error("@if", argument, offset));
    if (auto failed = read_condition(*head, node.condition)) {
        return fail(condition_error_at(std::move(*failed), offset));
    }
    return true;
}

// if := "@if" condition ":" body ("@elseif" condition ":" body)* ("@else:" body)? "@end"
bool Parser::parse_if(std::string_view rest, std::uint64_t offset) {
    NestingLevel level(depth_);
    if (!enter_level("@if", offset)) return false;
    auto node = std::make_shared<IfNode>();
    node->offset = offset;
    if (!read_if_condition(rest, offset, *node)) return false;
    if (!parse_body(Terminators::ThenBody, node->then_body)) return false;

    while (const auto directive = peek_directive()) {
        if (!directive->starts_with("@elseif ")) break;
        ElseIfBranch* branch = open_elseif(*directive, *node);
        if (branch == nullptr) return false;
        if (!parse_body(Terminators::ThenBody, branch->body)) return false;
    }

    if (const auto directive = peek_directive(); directive && *directive == "@else:") {
        node->else_offset = peek()->offset;
        ++cursor_;
        if (!parse_body(Terminators::EndOnly, node->else_body.emplace())) return false;
    }
    if (!expect_end("@if", offset, node->end_offset)) return false;
    push_boxed(std::move(node));
    return true;
}

// The next `@elseif` line, read into a new branch of `node`; null on failure.
ElseIfBranch* Parser::open_elseif(std::string_view directive, IfNode& node) {
    const std::uint64_t branch_offset = peek()->offset;
    if (node.elseifs.size() == MAX_ELSEIF_BRANCHES) {
        fail(syntax_error_to_line_end(concat({"@if block has more than ",
                                              std::to_string(MAX_ELSEIF_BRANCHES),
                                              " @elseif branches"}),
                                      branch_offset));
        return nullptr;
    }
    ++cursor_;
    const std::string_view branch_argument = trim(directive.substr(8));
    const auto branch_head = strip_trailing_colon(branch_argument);
    if (!branch_head) {
        fail(missing_colon_error("@elseif", branch_argument, branch_offset));
        return nullptr;
    }
    ElseIfBranch& branch = node.elseifs.emplace_back();
    branch.offset = branch_offset;
    if (auto failed = read_condition(*branch_head, branch.condition)) {
        fail(condition_error_at(std::move(*failed), branch_offset));
        return nullptr;
    }
    return &branch;
}

// for := "@for" (identifier | identifier "," identifier) " in " expr ":" body "@end"
bool Parser::parse_for(std::string_view rest, std::uint64_t offset) {
    NestingLevel level(depth_);
    if (!enter_level("@for", offset)) return false;
    auto node = std::make_shared<ForNode>();
    node->offset = offset;
    if (!read_for_head(rest, offset, *node)) return false;
    if (!parse_body(Terminators::EndOnly, node->body)) return false;
    if (!expect_end("@for", offset, node->end_offset)) return false;
    push_boxed(std::move(node));
    return true;
}

bool Parser::read_for_head(std::string_view rest, std::uint64_t offset, ForNode& node) {
    const std::string_view argument = trim(rest);
    const auto head = strip_trailing_colon(argument);
    if (!head) return fail(missing_colon_error("@for", argument, offset));
    const std::size_t in = head->find(" in ");
    if (in == std::string_view::npos) {
        return fail_to_line_end("@for must follow pattern: @for <var> in <iterable>:", offset);
    }
    const std::string_view variables = trim(head->substr(0, in));
    const std::string_view iterable_text = trim(head->substr(in + 4));

    node.var = variables;
    if (const std::size_t comma = variables.find(','); comma == std::string_view::npos) {
        if (!is_identifier(variables)) {
            return fail(syntax_error(concat({"invalid loop variable name: '", variables, "'"})));
        }
    } else {
        const std::string_view key = trim(variables.substr(0, comma));
        const std::string_view value = trim(variables.substr(comma + 1));
        if (!is_identifier(key)) {
            return fail(syntax_error(concat({"invalid key variable name: '", key, "'"})));
        }
        if (!is_identifier(value)) {
            return fail(syntax_error(concat({"invalid value variable name: '", value, "'"})));
        }
        node.var = value;
        node.key = std::string(key);
    }

    if (auto failed = read_directive_expr(iterable_text, node.iterable)) {
        return fail(condition_error_at(std::move(*failed), offset));
    }
    if (node.iterable.is_literal()) {
        return fail(syntax_error_to_line_end(
            concat({"cannot use a literal value as @for iterable: '", iterable_text,
                    "' — use a variable or function call"}),
            offset));
    }
    return true;
}

// define := "@define" identifier "(" params ")" ":" body "@end"
bool Parser::parse_define(std::string_view directive, std::uint64_t offset) {
    NestingLevel level(depth_);
    if (!enter_level("@define", offset)) return false;
    auto node = std::make_shared<FunctionDef>();
    node->offset = offset;
    if (!read_define_head(directive, offset, *node)) return false;
    if (!parse_body(Terminators::EndOnly, node->body)) return false;
    if (!expect_end("@define", offset, node->end_offset)) return false;
    push_boxed(std::move(node));
    return true;
}

bool Parser::read_define_head(std::string_view directive, std::uint64_t offset,
                              FunctionDef& node) {
    const std::string_view argument = trim(directive.substr(8));
    if (!argument.ends_with(':')) {
        return fail_to_line_end("@define directive must end with ':'", offset);
    }
    const std::string_view header = trim(argument.substr(0, argument.size() - 1));
    const std::size_t open = header.find('(');
    if (open == std::string_view::npos) {
        return fail_to_line_end("@define must have parameter list: @define name(params):", offset);
    }
    const std::size_t close = header.find(')');
    if (close == std::string_view::npos) {
        return fail_to_line_end("@define: unclosed parenthesis", offset);
    }
    const std::string_view name = trim(header.substr(0, open));
    if (!is_identifier(name)) {
        return fail(
            syntax_error_to_line_end(concat({"invalid function name: '", name, "'"}), offset));
    }
    // An identifier holds no ")", so the first one lies after the "(".
    auto params = parse_params(header.substr(open + 1, close - open - 1), name);
    if (!params) return fail(std::move(params.error()));
    node.name = name;
    node.params = std::move(*params);
    return true;
}

// import := "@import" ( "{" names "}" "from" quoted_path
//                     | quoted_path ("as" identifier)? )
Result<Node> Parser::parse_import(std::string_view directive, const Token& token) {
    const std::string_view rest = trim(directive.substr(7));
    if (!rest.starts_with('{')) {
        auto path = parse_quoted_path(rest);
        if (!path) return std::unexpected(std::move(path.error()));
        // The path stood between the quote at 0 and the next one.
        const std::string_view after = trim(rest.substr(path->size() + 2));
        if (after.empty()) return ImportNode{MergeImport{std::move(*path)}, token.offset};
        if (!after.starts_with("as ")) {
            return std::unexpected(
                syntax_error(concat({"unexpected text after import path: '", after, "'"})));
        }
        const std::string_view alias = trim(after.substr(3));
        if (!is_identifier(alias)) {
            return std::unexpected(syntax_error(concat({"invalid import alias: '", alias, "'"})));
        }
        return ImportNode{AliasImport{std::move(*path), std::string(alias)}, token.offset};
    }

    const std::size_t close = rest.find('}');
    if (close == std::string_view::npos) {
        return std::unexpected(syntax_error("unclosed { in selective import"));
    }
    SelectiveImport import;
    std::string_view names = rest.substr(1, close - 1);
    while (true) {
        const std::size_t comma = names.find(',');
        const std::string_view name = trim(names.substr(0, comma));
        if (!name.empty()) {
            // Directive texts are views into the token text, which starts at the token's offset.
            import.name_offsets.push_back(token.offset +
                                          static_cast<std::uint64_t>(name.data() - token.text.data()));
            import.names.emplace_back(name);
        }
        if (comma == std::string_view::npos) break;
        names.remove_prefix(comma + 1);
    }
    for (const std::string& name : import.names) {
        if (!is_identifier(name)) {
            return std::unexpected(syntax_error(concat({"invalid import name: '", name, "'"})));
        }
    }
    const std::string_view after = trim(rest.substr(close + 1));
    if (!after.starts_with("from ") && !after.starts_with("from\t")) {
        return std::unexpected(syntax_error("selective import requires 'from' keyword"));
    }
    auto path = parse_quoted_path(trim(after.substr(5)));
    if (!path) return std::unexpected(std::move(path.error()));
    import.path = std::move(*path);
    return ImportNode{std::move(import), token.offset};
}

// include := "@include" identifier
Result<Node> Parser::parse_include(std::string_view directive, std::uint64_t offset) {
    const std::string_view alias = trim(directive.substr(9));
    if (!is_identifier(alias)) {
        return std::unexpected(
            syntax_error_to_line_end(concat({"invalid include alias: '", alias, "'"}), offset));
    }
    return IncludeNode{std::string(alias), offset};
}

// message := "@message" (role_word | "{{" expr "}}") ":" body "@end"
bool Parser::parse_message(std::string_view rest, std::uint64_t offset) {
    if (in_message_) {
        return fail_to_line_end("@message blocks cannot be nested inside another @message block",
                                offset);
    }
    auto node = std::make_shared<MessageNode>();
    node->offset = offset;
    if (!read_message_role(rest, offset, *node)) return false;

    // The level is entered only now, after the role.
    NestingLevel level(depth_);
    if (!enter_level("@message", offset)) return false;
    FlagScope inside(in_message_);
    if (!parse_body(Terminators::EndOnly, node->body)) return false;
    std::uint64_t end_offset = 0;
    if (!expect_end("@message", offset, end_offset)) return false;
    push_boxed(std::move(node));
    return true;
}

bool Parser::read_message_role(std::string_view rest, std::uint64_t offset, MessageNode& node) {
    const std::string_view argument = trim(rest);
    const auto head = strip_trailing_colon(argument);
    if (!head) return fail(missing_colon_error("@message", argument, offset));
    const std::string_view role_text = trim(*head);
    if (role_text.size() >= 4 && role_text.starts_with("{{") && role_text.ends_with("}}")) {
        if (auto failed =
                read_directive_expr(trim(role_text.substr(2, role_text.size() - 4)), node.role)) {
            return fail(condition_error_at(std::move(*failed), offset));
        }
    } else if (role_text.empty()) {
        return fail_to_line_end("@message role must not be empty — use e.g. @message system:",
                                offset);
    } else {
        node.role.emplace<StringLiteral>(std::string(role_text));
    }
    return true;
}

// block := "@block" identifier ":" body "@end"      top level only
bool Parser::parse_block(std::string_view rest, std::uint64_t offset) {
    auto node = std::make_shared<BlockNode>();
    node->offset = offset;
    if (!read_block_head(rest, offset, *node)) return false;

    NestingLevel level(depth_);
    if (!enter_level("@block", offset)) return false;
    FlagScope inside(in_block_);
    if (!parse_body(Terminators::EndOnly, node->body)) return false;
    std::uint64_t end_offset = 0;
    if (!expect_end("@block", offset, end_offset)) return false;
    push_boxed(std::move(node));
    return true;
}

bool Parser::read_block_head(std::string_view rest, std::uint64_t offset, BlockNode& node) {
    if (in_block_) {
        return fail_to_line_end("@block cannot be nested inside another @block", offset);
    }
    if (in_message_) {
        return fail_to_line_end("@block cannot be nested inside a @message block", offset);
    }
    if (depth_ > 0) {
        return fail_to_line_end(
            "@block is top-level only — it cannot appear inside @if, @for, or @define", offset);
    }
    const std::string_view argument = trim(rest);
    const auto head = strip_trailing_colon(argument);
    if (!head) return fail(missing_colon_error("@block", argument, offset));
    const std::string_view name = trim(*head);
    if (name.empty()) {
        return fail_to_line_end("@block name must not be empty — use e.g. @block instructions:",
                                offset);
    }
    if (!is_identifier(name)) {
        return fail(syntax_error_to_line_end(
            concat({"invalid @block name: '", name, "' — must be a valid identifier"}), offset));
    }
    node.name = name;
    return true;
}

}  // namespace

Result<Document> parse_document(std::span<const Token> tokens, std::string_view source_name,
                                std::string_view source_text) {
    return Parser(tokens, source_name, source_text).parse_document();
}

}  // namespace zuv
