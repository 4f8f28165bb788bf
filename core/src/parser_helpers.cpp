// Conditions, directive expressions, call arguments and directive arguments.
//
// Every function here works on a text already cut out of its directive line
// and scans it a bounded number of times. The one recursion that input can
// drive deep is that of nested call arguments, which `MAX_CALL_NESTING_DEPTH`
// cuts off (and the native stack guard before it on a thread whose stack is
// too small); conditions nest only two levels ("||" over "&&").
#include "parser_helpers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <expected>
#include <initializer_list>
#include <memory>
#include <unordered_set>
#include <utility>

#include "platform/native_stack.hpp"
#include "platform/number_text.hpp"
#include "platform/unicode.hpp"

namespace zuv {

std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    std::string out;
    out.reserve(size);
    for (std::string_view part : parts) out += part;
    return out;
}

namespace {

using unicode::trim;

CompileError fail(std::initializer_list<std::string_view> parts) {
    return syntax_error(concat(parts));
}

// Runs a reader into a fresh record of its own.
template <class T, class Reader>
Result<T> read_fresh(Reader read) {
    T record;
    if (auto failed = read(record)) return std::unexpected(std::move(*failed));
    return record;
}

bool is_quote(char c) noexcept { return c == '"' || c == '\''; }

// Byte-wise walk that knows which characters stand outside strings and
// parentheses. Every character it reacts to is ASCII, and UTF-8 never uses
// ASCII bytes inside a multi-byte character, so bytes suffice.
class TopLevelScan {
public:
    explicit TopLevelScan(bool track_parens = true) noexcept : track_parens_(track_parens) {}

    // Feeds the next byte; true when it stands outside strings at depth 0
    // and is neither a quote nor a parenthesis.
    bool step(char c) noexcept {
        if (quote_ != 0) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == quote_) {
                quote_ = 0;
            }
            return false;
        }
        if (is_quote(c)) {
            quote_ = c;
            return false;
        }
        if (track_parens_ && c == '(') {
            ++depth_;
            return false;
        }
        if (track_parens_ && c == ')') {
            if (depth_ > 0) --depth_;
            return false;
        }
        return depth_ == 0;
    }

    std::size_t depth() const noexcept { return depth_; }
    bool in_string() const noexcept { return quote_ != 0; }

private:
    bool track_parens_;
    std::size_t depth_ = 0;
    char quote_ = 0;
    bool escaped_ = false;
};

// The pieces between top-level occurrences of `separator` ("," or a
// two-character operator), untrimmed, one at a time: conditions, argument
// and parameter lists are read piece by piece without a list of pieces
// being built first (`split_top_level` collects them).
class TopLevelPieces {
public:
    TopLevelPieces(std::string_view text, std::string_view separator,
                   bool track_parens = true) noexcept
        : text_(text), separator_(separator), scan_(track_parens) {}

    // The next piece, or nothing after the last one.
    std::optional<std::string_view> next() noexcept {
        if (done_) return std::nullopt;
        const std::size_t start = at_;
        // Without a separator anywhere in the rest, the rest is one piece,
        // whatever its strings and parentheses: most lists and conditions
        // are never scanned.
        if (text_.find(separator_, start) == std::string_view::npos) at_ = text_.size();
        for (; at_ < text_.size(); ++at_) {
            // The separator's later character is passed over unscanned; it
            // is never a quote or a parenthesis.
            if (scan_.step(text_[at_]) && separator_at(at_)) {
                const std::size_t end = at_;
                at_ += separator_.size();
                return text_.substr(start, end - start);
            }
        }
        done_ = true;
        return text_.substr(start);
    }

    // True once the last piece has been returned.
    bool done() const noexcept { return done_; }

private:
    bool separator_at(std::size_t index) const noexcept {
        if (text_[index] != separator_[0]) return false;
        return separator_.size() == 1 ||
               (index + 1 < text_.size() && text_[index + 1] == separator_[1]);
    }

    std::string_view text_;
    std::string_view separator_;
    TopLevelScan scan_;
    std::size_t at_ = 0;
    bool done_ = false;
};

// How many pieces `TopLevelPieces` cuts `text` into.
std::size_t count_pieces(std::string_view text, std::string_view separator) noexcept {
    TopLevelPieces pieces(text, separator);
    std::size_t count = 0;
    while (pieces.next()) ++count;
    return count;
}

// A bound on the pieces of a comma-separated list, for reserving: every
// comma may separate two, wherever it stands.
std::size_t at_most_pieces(std::string_view list) noexcept {
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), ',')) + 1;
}

struct Comparison {
    std::size_t position;
    bool equal;  // "==" rather than "!="
};

// The first top-level "==" or "!=".
std::optional<Comparison> find_comparison(std::string_view text) noexcept {
    TopLevelScan scan;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (scan.step(text[i]) && text[i + 1] == '=' && (text[i] == '=' || text[i] == '!')) {
            return Comparison{i, text[i] == '='};
        }
    }
    return std::nullopt;
}

bool has_top_level_char(std::string_view text, char wanted) noexcept {
    TopLevelScan scan;
    for (char c : text) {
        if (scan.step(c) && c == wanted) return true;
    }
    return false;
}

// A quoted text whose closing quote, the same as the opening one, is not
// escaped: an even number of backslashes (none included) stands before it.
bool is_closed_string_literal(std::string_view text) noexcept {
    if (text.size() < 2 || !is_quote(text.front()) || text.back() != text.front()) return false;
    std::size_t backslashes = 0;
    for (std::size_t i = text.size() - 2; i >= 1 && text[i] == '\\'; --i) ++backslashes;
    return backslashes % 2 == 0;
}

std::string_view inside_quotes(std::string_view literal) noexcept {
    return literal.substr(1, literal.size() - 2);
}

std::optional<Expr> keyword_literal(std::string_view text) {
    if (text == "true") return Expr{BoolLiteral{true}};
    if (text == "false") return Expr{BoolLiteral{false}};
    if (text == "null") return Expr{NullLiteral{}};
    return std::nullopt;
}

std::optional<CallArg> keyword_arg(std::string_view text) {
    if (text == "true") return CallArg{BoolLiteral{true}};
    if (text == "false") return CallArg{BoolLiteral{false}};
    if (text == "null") return CallArg{NullLiteral{}};
    return std::nullopt;
}

std::string segment_count_reason() {
    return concat({"dot path exceeds maximum segment count of ", std::to_string(MAX_DOT_PATH_SEGMENTS)});
}

std::string segment_name_reason(std::string_view name) {
    return concat({"each segment must be a valid identifier (got '", name, "')"});
}

// Splits a dot path into `path` (fresh) and checks it, giving the reason on
// failure: the same reasons, in the same order, as `check_dot_path` over its
// pieces. The dots are counted first, up to the limit, so that a path far
// over it is refused unsplit; then the segments are checked and kept in one
// pass.
std::optional<std::string> read_dot_path(std::string_view text, DotPathExpr& path) {
    std::size_t dots = 0;
    for (std::size_t dot = text.find('.'); dot != std::string_view::npos;
         dot = text.find('.', dot + 1)) {
        if (++dots == MAX_DOT_PATH_SEGMENTS) return segment_count_reason();
    }
    path.fields.reserve(dots);
    // Every dot splits, inside quotes too.
    for (std::size_t start = 0;;) {
        const std::size_t dot = text.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? text.size() : dot;
        const std::string_view name = trim(text.substr(start, end - start));
        if (!is_identifier(name)) return segment_name_reason(name);
        if (start == 0) {
            path.root = name;
        } else {
            path.fields.emplace_back(name);
        }
        if (dot == std::string_view::npos) return std::nullopt;
        start = dot + 1;
    }
}

CompileError dot_path_error(std::string_view what, std::string_view text, std::string_view reason) {
    return fail({"invalid dot-path in ", what, ": '", text, "' — ", reason});
}

// The recursion of nested call arguments (`read_call_args` and
// `read_call_arg`) passes its first error up through `error` and returns
// false, and reads every argument that is no call outside its own frames,
// so that a level of nesting costs the native stack only a few words. The
// error is made only when one is met: an empty optional of an error would
// be cleared whole on every call.
using ErrorSlot = std::unique_ptr<CompileError>;

bool read_call_args(std::string_view text, std::size_t depth, std::vector<CallArg>& args,
                    ErrorSlot& error);

std::optional<CompileError> read_call_args(std::string_view text, std::size_t depth,
                                           std::vector<CallArg>& args) {
    ErrorSlot error;
    if (read_call_args(text, depth, args, error)) return std::nullopt;
    return std::move(*error);
}

// `after_open` is the text after a call's "(", ending with its ")".
std::optional<CompileError> read_call_arguments(std::string_view after_open, std::size_t depth,
                                                std::vector<CallArg>& args) {
    return read_call_args(after_open.substr(0, after_open.size() - 1), depth, args);
}

}  // namespace

namespace {

// Per byte: may it start an identifier, may it continue one. Names are
// checked on every interpolation, so this is one load per byte.
struct IdentifierBytes {
    std::array<bool, 256> first{};
    std::array<bool, 256> rest{};
};

constexpr IdentifierBytes IDENTIFIER_BYTES = [] {
    IdentifierBytes bytes;
    for (int c = 0; c < 256; ++c) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        bytes.first[c] = letter;
        bytes.rest[c] = letter || (c >= '0' && c <= '9');
    }
    return bytes;
}();

}  // namespace

bool is_identifier(std::string_view text) noexcept {
    auto byte = [](char c) { return static_cast<unsigned char>(c); };
    if (text.empty() || !IDENTIFIER_BYTES.first[byte(text.front())]) return false;
    // Names are short and mostly valid: without an early exit, each byte
    // costs a table load and an "and", no branch.
    bool valid = true;
    for (const char c : text.substr(1)) valid &= IDENTIFIER_BYTES.rest[byte(c)];
    return valid;
}

// ---- Conditions --------------------------------------------------------------

namespace {

CompileError operand_limit_error(std::size_t count) {
    return fail({"logical expression has ", std::to_string(count), " operands, exceeding maximum of ",
                 std::to_string(MAX_CONDITION_OPERANDS)});
}

std::optional<CompileError> read_comparison(std::string_view text, Condition& condition);

// The comparisons between top-level "&&". A condition over the operand limit
// is still parsed to its end, because an error in any operand comes before
// the limit error, but then (`keep` false) its operands are not held: each
// is read into one scratch record, and a long line costs no more than its
// pieces.
// Reads the `count` top-level pieces of `text` between `separator`s with
// `read`, into `operands` or, when they are not kept, one scratch record.
template <class Read>
std::optional<CompileError> read_operands(std::string_view text, std::string_view separator,
                                          std::size_t count, bool keep,
                                          std::vector<Condition>& operands, Read read) {
    if (keep) operands.reserve(count);
    Condition scratch;
    TopLevelPieces pieces(text, separator);
    while (const auto piece = pieces.next()) {
        const std::string_view operand = trim(*piece);
        if (operand.empty()) return fail({"empty operand in '", separator, "' expression"});
        Condition& target = keep ? operands.emplace_back() : scratch;
        if (auto failed = read(operand, target)) return failed;
    }
    return std::nullopt;
}

std::optional<CompileError> read_and(std::string_view text, bool keep, Condition& condition) {
    const std::size_t count = count_pieces(text, "&&");
    if (count == 1) return read_comparison(text, condition);
    return read_operands(text, "&&", count, keep, condition.emplace<AndCondition>().operands,
                         read_comparison);
}

}  // namespace

// condition := and_condition ("||" and_condition)*
std::optional<CompileError> read_condition(std::string_view text, Condition& condition) {
    const std::string_view trimmed = trim(text);
    // The leaves are known from the split alone: each "&&" piece is one.
    std::size_t alternatives = 0;
    std::size_t leaves = 0;
    TopLevelPieces counted(trimmed, "||");
    while (const auto piece = counted.next()) {
        ++alternatives;
        leaves += count_pieces(trim(*piece), "&&");
    }
    const bool keep = leaves <= MAX_CONDITION_OPERANDS;
    if (alternatives == 1) {
        if (auto failed = read_and(trimmed, keep, condition)) return failed;
        if (!keep) return operand_limit_error(leaves);
        return std::nullopt;
    }
    if (auto failed = read_operands(
            trimmed, "||", alternatives, keep, condition.emplace<OrCondition>().operands,
            [keep](std::string_view alternative, Condition& target) {
                return read_and(alternative, keep, target);
            })) {
        return failed;
    }
    if (!keep) return operand_limit_error(leaves);
    return std::nullopt;
}

namespace {

// negation := "!" expr
std::optional<CompileError> read_negation(std::string_view text, Condition& condition) {
    if (text.size() > 1 && text[1] == '!') return fail({"double negation is not supported"});
    const std::string_view rest = text.substr(1);
    if (find_comparison(rest)) {
        return fail({"cannot combine negation with comparison; use @if var != 'value': instead"});
    }
    const std::string_view operand = trim(rest);
    if (operand.empty()) return fail({"expected variable name after '!'"});
    auto& negation = condition.emplace<NotCondition>();
    if (auto failed = read_directive_expr(operand, negation.expr)) return failed;
    if (negation.expr.is_literal()) {
        return fail({"cannot use a literal value after '!' — use a variable or function call"});
    }
    return std::nullopt;
}

// comparison := "!" expr | expr ("==" | "!=") expr | expr
std::optional<CompileError> read_comparison(std::string_view text, Condition& condition) {
    const std::string_view trimmed = trim(text);
    if (!trimmed.empty() && trimmed.front() == '!') return read_negation(trimmed, condition);
    if (auto comparison = find_comparison(trimmed)) {
        const std::string_view op = comparison->equal ? "==" : "!=";
        const std::string_view left = trim(trimmed.substr(0, comparison->position));
        const std::string_view right = trim(trimmed.substr(comparison->position + 2));
        if (left.empty()) return fail({"expected expression before '", op, "'"});
        if (right.empty()) return fail({"expected value after '", op, "'"});
        auto sides = [&](auto& both) -> std::optional<CompileError> {
            if (auto failed = read_directive_expr(left, both.left)) return failed;
            return read_directive_expr(right, both.right);
        };
        if (comparison->equal) return sides(condition.emplace<EqCondition>());
        return sides(condition.emplace<NeCondition>());
    }
    if (has_top_level_char(trimmed, '=')) return fail({"use '==' for comparison, not '='"});
    auto& truthy = condition.emplace<TruthyCondition>();
    if (auto failed = read_directive_expr(trimmed, truthy.expr)) return failed;
    if (truthy.expr.is_literal()) {
        return fail(
            {"cannot use a literal value in @if condition — use a variable or function call"});
    }
    return std::nullopt;
}

}  // namespace

Result<Condition> parse_condition(std::string_view text) {
    return read_fresh<Condition>([&](Condition& out) { return read_condition(text, out); });
}

// and_condition := comparison ("&&" comparison)*
Result<Condition> parse_and_condition(std::string_view text) {
    return read_fresh<Condition>([&](Condition& out) { return read_and(text, true, out); });
}

Result<Condition> parse_comparison(std::string_view text) {
    return read_fresh<Condition>([&](Condition& out) { return read_comparison(text, out); });
}

// ---- Directive expressions -------------------------------------------------

namespace {

// Every reader below parses into a fresh record that the caller has already
// placed where the tree keeps it, so no expression is moved on its way up.

// qualified_call := identifier "." identifier "(" args ")"
std::optional<CompileError> read_qualified_call(std::string_view text, std::size_t dot,
                                                std::size_t open, Expr& expr) {
    const std::string_view ns = trim(text.substr(0, dot));
    const std::string_view name = trim(text.substr(dot + 1, open - dot - 1));
    if (!is_identifier(ns)) return fail({"invalid namespace in qualified call: '", ns, "'"});
    if (!is_identifier(name)) {
        return fail({"invalid function name in qualified call: '", name, "'"});
    }
    const std::string_view after = trim(text.substr(open + 1));
    if (!after.ends_with(')')) {
        return fail({"unclosed parenthesis in qualified call expression"});
    }
    auto& call = expr.emplace<QualifiedCallExpr>();
    call.namespace_name = ns;
    call.name = name;
    return read_call_arguments(after, 0, call.args);
}

// call := identifier "(" args ")"
std::optional<CompileError> read_plain_call(std::string_view text, std::size_t open, Expr& expr) {
    const std::string_view name = trim(text.substr(0, open));
    if (!is_identifier(name)) {
        return fail({"invalid function name in directive expression: '", name, "'"});
    }
    const std::string_view after = trim(text.substr(open + 1));
    if (!after.ends_with(')')) return fail({"unclosed parenthesis in directive expression"});
    auto& call = expr.emplace<CallExpr>();
    call.name = name;
    return read_call_arguments(after, 0, call.args);
}

}  // namespace

// expr := string | "true" | "false" | "null" | number
//       | qualified_call | dot_path | call | identifier
std::optional<CompileError> read_directive_expr(std::string_view text, Expr& expr) {
    const std::string_view t = trim(text);
    if (t.empty()) return fail({"expected an expression"});
    if (is_closed_string_literal(t)) {
        expr.emplace<StringLiteral>(unescape_string_literal(inside_quotes(t)));
        return std::nullopt;
    }
    if (is_quote(t.front())) return fail({"unterminated string literal in directive expression"});
    if (auto literal = keyword_literal(t)) {
        expr = *literal;
        return std::nullopt;
    }
    if (starts_like_number(t)) {
        if (auto number = parse_number(t)) {
            if (!std::isfinite(number->value)) {
                return fail({"NaN and infinity are not valid directive expression values"});
            }
            expr.emplace<NumberLiteral>(number->value);
            return std::nullopt;
        }
    }
    const std::size_t dot = t.find('.');
    const std::size_t open = t.find('(');
    if (dot != std::string_view::npos && (open == std::string_view::npos || dot < open)) {
        if (open != std::string_view::npos) return read_qualified_call(t, dot, open, expr);
        if (auto reason = read_dot_path(t, expr.emplace<DotPathExpr>())) {
            return dot_path_error("directive expression", t, *reason);
        }
        return std::nullopt;
    }
    if (open != std::string_view::npos) return read_plain_call(t, open, expr);
    if (is_identifier(t)) {
        expr.emplace<VariableExpr>().name = t;
        return std::nullopt;
    }
    return fail({"invalid expression in directive: '", t,
                 "' — expected a variable, function call, or literal"});
}

namespace {

[[gnu::cold, gnu::noinline]] bool refuse(ErrorSlot& error,
                                         std::initializer_list<std::string_view> parts) {
    error = std::make_unique<CompileError>(fail(parts));
    return false;
}

// Every argument that is no call:
// string | "true" | "false" | "null" | number | dot_path | identifier
[[gnu::noinline]] bool read_plain_arg(std::string_view t, CallArg& arg,
                                      ErrorSlot& error) {
    if (is_closed_string_literal(t)) {
        arg.emplace<StringLiteral>(unescape_string_literal(inside_quotes(t)));
        return true;
    }
    if (auto literal = keyword_arg(t)) {
        arg = *literal;
        return true;
    }
    if (starts_like_number(t)) {
        auto number = parse_number(t);
        if (!number) return refuse(error, {"invalid numeric argument: '", t, "'"});
        if (!std::isfinite(number->value)) {
            return refuse(error, {"NaN and infinity are not valid argument values: '", t, "'"});
        }
        arg.emplace<NumberLiteral>(number->value);
        return true;
    }
    if (t.find('.') != std::string_view::npos) {
        if (auto reason = read_dot_path(t, arg.emplace<DotPathExpr>())) {
            error = std::make_unique<CompileError>(dot_path_error("argument", t, *reason));
            return false;
        }
        return true;
    }
    if (is_identifier(t)) {
        arg.emplace<VariableExpr>().name = t;
        return true;
    }
    return refuse(error, {"invalid function argument: '", t, "'"});
}

// The errors of a nested call, each built outside the recursion's frames.
[[gnu::cold, gnu::noinline]] bool refuse_call_name(ErrorSlot& error,
                                                   std::string_view name) {
    return refuse(error, {"invalid function name in argument: '", name, "'"});
}
[[gnu::cold, gnu::noinline]] bool refuse_unclosed_call(ErrorSlot& error) {
    return refuse(error, {"unclosed parenthesis in nested function call"});
}
[[gnu::cold, gnu::noinline]] bool refuse_call_stack(ErrorSlot& error) {
    return refuse(error, {"nested function call too deep (", NATIVE_STACK_EXHAUSTED, ")"});
}

// arg := string | call | "true" | "false" | "null" | number | dot_path | identifier
bool read_call_arg(std::string_view text, std::size_t depth, CallArg& arg,
                   ErrorSlot& error) {
    const std::string_view t = trim(text);
    // A string is an argument of its own, whatever parentheses it holds.
    const std::size_t open = is_closed_string_literal(t) ? std::string_view::npos : t.find('(');
    if (open == std::string_view::npos) return read_plain_arg(t, arg, error);
    const std::string_view name = trim(t.substr(0, open));
    if (!is_identifier(name)) return refuse_call_name(error, name);
    const std::string_view after = t.substr(open + 1);
    if (!after.ends_with(')')) return refuse_unclosed_call(error);
    // A stack too small for the nesting the limit allows stops here, where
    // the arguments would go one level deeper.
    if (native_stack_exhausted()) [[unlikely]] return refuse_call_stack(error);
    auto& call = arg.emplace<CallExpr>();
    call.name = name;
    return read_call_args(after.substr(0, after.size() - 1), depth + 1, call.args, error);
}

[[gnu::cold, gnu::noinline]] bool refuse_call_depth(ErrorSlot& error) {
    error = std::make_unique<CompileError>(fail(
        {"nested function call depth exceeds maximum of ", std::to_string(MAX_CALL_NESTING_DEPTH)}));
    return false;
}

// args := (arg ("," arg)* ","?)?        into `args`, empty
bool read_call_args(std::string_view text, std::size_t depth, std::vector<CallArg>& args,
                    ErrorSlot& error) {
    if (depth > MAX_CALL_NESTING_DEPTH) return refuse_call_depth(error);
    const std::string_view t = trim(text);
    if (t.empty()) return true;
    args.reserve(at_most_pieces(t));
    TopLevelPieces pieces(t, ",");
    while (const auto piece = pieces.next()) {
        // A trailing comma leaves an empty last piece, which is no argument.
        if (pieces.done() && trim(*piece).empty()) break;
        if (!read_call_arg(*piece, depth, args.emplace_back(), error)) return false;
    }
    return true;
}

}  // namespace

Result<Expr> parse_directive_expr(std::string_view text) {
    return read_fresh<Expr>([&](Expr& out) { return read_directive_expr(text, out); });
}

Result<std::vector<CallArg>> parse_call_args(std::string_view text, std::size_t depth) {
    return read_fresh<std::vector<CallArg>>(
        [&](std::vector<CallArg>& out) { return read_call_args(text, depth, out); });
}

Result<CallArg> parse_call_arg(std::string_view text, std::size_t depth) {
    return read_fresh<CallArg>([&](CallArg& out) -> std::optional<CompileError> {
        ErrorSlot error;
        if (read_call_arg(text, depth, out, error)) return std::nullopt;
        return std::move(*error);
    });
}

// ---- Smaller operations ----------------------------------------------------

std::vector<std::string_view> split_top_level(std::string_view text, std::string_view op) {
    if (op.size() != 2) return {text};
    std::vector<std::string_view> pieces;
    TopLevelPieces split(text, op);
    while (const auto piece = split.next()) pieces.push_back(*piece);
    return pieces;
}

std::size_t count_condition_operands(const Condition& condition) noexcept {
    auto sum = [](const std::vector<Condition>& operands) {
        std::size_t total = 0;
        for (const Condition& operand : operands) total += count_condition_operands(operand);
        return total;
    };
    if (const auto* all = std::get_if<AndCondition>(&condition)) return sum(all->operands);
    if (const auto* any = std::get_if<OrCondition>(&condition)) return sum(any->operands);
    return 1;
}

bool starts_like_number(std::string_view text) noexcept {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (text.empty()) return false;
    if (digit(text[0])) return true;
    return text.size() > 1 && text[0] == '-' && digit(text[1]);
}

std::optional<std::string> check_dot_path(std::span<const std::string_view> segments) {
    if (segments.size() > MAX_DOT_PATH_SEGMENTS) return segment_count_reason();
    for (std::string_view segment : segments) {
        const std::string_view name = trim(segment);
        if (!is_identifier(name)) return segment_name_reason(name);
    }
    return std::nullopt;
}

std::string unescape_string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            if (next == '"' || next == '\'' || next == '\\') {
                out += next;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::vector<std::string> collect_trimmed(std::span<const std::string_view> pieces) {
    std::vector<std::string> out;
    out.reserve(pieces.size());
    for (std::string_view piece : pieces) out.emplace_back(trim(piece));
    return out;
}

// ---- Directive arguments -----------------------------------------------------

// quoted_path := '"' (any character but '"')* '"'
Result<std::string> parse_quoted_path(std::string_view text) {
    const std::string_view t = trim(text);
    if (!t.starts_with('"')) return std::unexpected(fail({"expected quoted path, got: ", t}));
    const std::size_t close = t.find('"', 1);
    if (close == std::string_view::npos) return std::unexpected(fail({"unclosed quote in path"}));
    return std::string(t.substr(1, close - 1));
}

bool starts_with_keyword(std::string_view text, std::string_view keyword) noexcept {
    if (!text.starts_with(keyword)) return false;
    if (text.size() == keyword.size()) return true;
    const char next = text[keyword.size()];
    return next == '\t' || next == ' ' || next == '{';
}

namespace {

// The first "=" outside strings that is not followed by another "=".
std::size_t find_default_sign(std::string_view piece) noexcept {
    TopLevelScan scan(false);
    for (std::size_t i = 0; i < piece.size(); ++i) {
        if (scan.step(piece[i]) && piece[i] == '=' && (i + 1 == piece.size() || piece[i + 1] != '=')) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The parameter names read so far. A usual list is short and searched in
// place; only a long one gets a hash set, so no list costs quadratic time.
class ParamNames {
public:
    // False when `name` is already among `params`, the parameters read so far.
    bool insert(std::string_view name, std::span<const Param> params) {
        if (params.size() < SEARCH_LIMIT) {
            for (const Param& param : params) {
                if (param.name == name) return false;
            }
            return true;
        }
        if (names_.empty()) {
            for (const Param& param : params) names_.insert(param.name);
        }
        return names_.emplace(name).second;
    }

private:
    static constexpr std::size_t SEARCH_LIMIT = 8;
    // Copies: views of the parameters' own names would not survive their
    // list's growth.
    std::unordered_set<std::string> names_;
};

// default := string | "true" | "false" | "null" | number (finite)
std::optional<Expr> parse_default_literal(std::string_view text) {
    if (is_closed_string_literal(text)) {
        return Expr{StringLiteral{unescape_string_literal(inside_quotes(text))}};
    }
    if (auto literal = keyword_literal(text)) return literal;
    if (auto number = parse_number(text); number && std::isfinite(number->value)) {
        return Expr{NumberLiteral{number->value}};
    }
    return std::nullopt;
}

}  // namespace

// params := (param ("," param)*)?      empty pieces are skipped
// param  := identifier ("=" default)?
Result<std::vector<Param>> parse_params(std::string_view text, std::string_view function_name) {
    std::vector<Param> params;
    params.reserve(at_most_pieces(text));
    ParamNames seen;
    bool optional_seen = false;
    TopLevelPieces pieces(text, ",", false);
    while (const auto raw = pieces.next()) {
        const std::string_view piece = trim(*raw);
        if (piece.empty()) continue;
        // Read in place; `earlier` are the parameters before it.
        Param& param = params.emplace_back();
        const std::span<const Param> earlier(params.data(), params.size() - 1);
        std::string_view name = piece;
        if (const std::size_t sign = find_default_sign(piece); sign != std::string_view::npos) {
            name = trim(piece.substr(0, sign));
            const std::string_view default_text = trim(piece.substr(sign + 1));
            if (!is_identifier(name)) return std::unexpected(fail({"invalid parameter name: '", name, "'"}));
            param.default_value = parse_default_literal(default_text);
            if (!param.default_value) {
                return std::unexpected(fail({"invalid default value for parameter '", name, "': '",
                                             default_text,
                                             "' — must be a string, number, boolean, or null"}));
            }
            optional_seen = true;
        } else {
            if (!is_identifier(name)) return std::unexpected(fail({"invalid parameter name: '", name, "'"}));
            if (optional_seen) {
                return std::unexpected(fail({"required parameter '", name,
                                             "' cannot follow an optional parameter in @define ",
                                             function_name}));
            }
        }
        if (!seen.insert(name, earlier)) {
            return std::unexpected(
                fail({"duplicate parameter name '", name, "' in @define ", function_name}));
        }
        param.name = name;
    }
    return params;
}

// export := "@export" ( "*" " "? "from " quoted_path
//                     | name " from " quoted_path
//                     | name )
Result<ExportNode> parse_export(std::string_view text, std::uint64_t offset) {
    const std::string_view rest = trim(text.substr(std::min<std::size_t>(text.size(), 7)));
    for (std::string_view lead : {std::string_view("* from "), std::string_view("*from ")}) {
        if (rest.starts_with(lead)) {
            auto path = parse_quoted_path(rest.substr(lead.size()));
            if (!path) return std::unexpected(std::move(path.error()));
            return ExportNode{WildcardExport{std::move(*path)}, offset};
        }
    }
    // Only the first three space-separated pieces matter.
    const std::size_t first_space = rest.find(' ');
    if (first_space != std::string_view::npos) {
        const std::size_t second_space = rest.find(' ', first_space + 1);
        if (second_space != std::string_view::npos &&
            rest.substr(first_space + 1, second_space - first_space - 1) == "from") {
            const std::string_view name = rest.substr(0, first_space);
            std::string_view third = rest.substr(second_space + 1);
            third = third.substr(0, third.find(' '));
            if (!is_identifier(name)) return std::unexpected(fail({"invalid re-export name: '", name, "'"}));
            auto path = parse_quoted_path(third);
            if (!path) return std::unexpected(std::move(path.error()));
            return ExportNode{ReExport{std::string(name), std::move(*path)}, offset};
        }
    }
    if (rest.empty()) return std::unexpected(fail({"@export requires a name"}));
    if (!is_identifier(rest)) return std::unexpected(fail({"invalid export name: '", rest, "'"}));
    return ExportNode{NameExport{std::string(rest)}, offset};
}

// interpolation := identifier | name "(" args ")"
//                | identifier "." identifier "(" args ")" | dot_path
std::optional<CompileError> read_interpolation(std::string_view text, std::uint64_t offset,
                                               std::string_view source_name,
                                               std::string_view source_text,
                                               InterpolationNode& node) {
    const std::string_view t = trim(text);
    auto refuse = [&](std::string message) {
        return syntax_error_at(std::move(message), source_name, source_text, offset, t.size());
    };
    node.offset = offset;
    node.length = t.size();
    // Most interpolations name a variable; an identifier holds neither "."
    // nor "(", so it needs no search for them.
    if (is_identifier(t)) {
        // A fresh record holds an empty variable already: it is named, not remade.
        auto* variable = std::get_if<VariableExpr>(&node.expr);
        (variable != nullptr ? *variable : node.expr.emplace<VariableExpr>()).name = t;
        return std::nullopt;
    }
    const std::size_t dot = t.find('.');
    const std::size_t open = t.find('(');
    if (dot == std::string_view::npos && open == std::string_view::npos) {
        return refuse(concat({"invalid interpolation expression '", t,
                              "': use a variable name, function call like func(), or dot path like "
                              "obj.field. To output a literal `{{` in the document, escape it as "
                              "`\\{{`."}));
    }
    if (dot != std::string_view::npos && open == std::string_view::npos) {
        if (auto reason = read_dot_path(t, node.expr.emplace<DotPathExpr>())) {
            return refuse(dot_path_error("interpolation", t, *reason).detail);
        }
        return std::nullopt;
    }
    const bool qualified = dot != std::string_view::npos && dot < open;
    std::string_view ns;
    if (qualified) {
        ns = trim(t.substr(0, dot));
        if (!is_identifier(ns)) {
            return refuse(concat({"invalid namespace in qualified call: '", ns,
                                  "' — must be a valid identifier"}));
        }
    }
    // A plain call's name is not examined here: the validator reports it.
    const std::size_t name_start = qualified ? dot + 1 : 0;
    const std::string_view name = trim(t.substr(name_start, open - name_start));
    if (qualified && !is_identifier(name)) {
        return refuse(concat({"invalid function name in qualified call: '", name,
                              "' — must be a valid identifier"}));
    }
    const std::string_view after = trim(t.substr(open + 1));
    if (!after.ends_with(')')) return refuse("unclosed parenthesis in function call");
    if (qualified) {
        auto& call = node.expr.emplace<QualifiedCallExpr>();
        call.namespace_name = ns;
        call.name = name;
        return read_call_arguments(after, 0, call.args);
    }
    auto& call = node.expr.emplace<CallExpr>();
    call.name = name;
    return read_call_arguments(after, 0, call.args);
}

Result<InterpolationNode> parse_interpolation(std::string_view text, std::uint64_t offset,
                                              std::string_view source_name,
                                              std::string_view source_text) {
    return read_fresh<InterpolationNode>([&](InterpolationNode& out) {
        return read_interpolation(text, offset, source_name, source_text, out);
    });
}

std::optional<std::string_view> strip_trailing_colon(std::string_view text) {
    if (text.empty()) return std::nullopt;
    TopLevelScan scan;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (scan.step(text[i]) && text[i] == ':') colon = i;
    }
    if (colon == std::string_view::npos || scan.depth() > 0) return std::nullopt;
    if (!trim(text.substr(colon + 1)).empty()) return std::nullopt;
    return text.substr(0, colon);
}

}  // namespace zuv
