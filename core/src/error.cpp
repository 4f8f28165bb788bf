// Compile errors: kind tables, spans, constructors and message texts.
#include "error.hpp"

#include <array>
#include <functional>
#include <limits>
#include <stdexcept>
#include <utility>

namespace zuv {
namespace {

struct KindInfo {
    std::string_view code;
    // Read by kind_has_span, and make_error drops any span it is given for a kind whose row holds
    // false here; attach_span and the *_at constructors do not consult this flag.
    bool has_span;
    // The message is prefix + detail + suffix, except for the kinds that
    // `error_message` renders on their own (Arity, TypeMismatch and the
    // fixed sentences).
    std::string_view prefix;
    std::string_view suffix;
};

// Rows are looked up by the integer value of ErrorKind, so their order must match the enum's order
// exactly. A list with too many rows fails to compile. A list that is too short still compiles,
// and the missing trailing rows get an empty code, false and empty texts.
constexpr std::array<KindInfo, ERROR_KIND_COUNT> KINDS = {{
    {"zuv::syntax", true, "syntax error: ", ""},
    {"zuv::undefined_var", true, "undefined variable '", "'"},
    {"zuv::undefined_fn", true, "undefined function '", "'"},
    {"zuv::arity", true, "", ""},
    {"zuv::builtin", true, "", ""},
    {"zuv::type_error", true, "type error: ", ""},
    {"zuv::type_mismatch", true, "", ""},
    {"zuv::circular_import", true, "circular import detected: ", ""},
    {"zuv::file_not_found", true, "file not found: ", ""},
    {"zuv::import", true, "import error: ", ""},
    {"zuv::name_collision", true, "name collision: '", "' is already defined"},
    {"zuv::not_zuv", false, "not an ZUV file: ", ""},
    {"zuv::io", false, "", ""},
    {"zuv::resource_limit", false, "resource limit exceeded: ", ""},
    {"zuv::yaml", false, "YAML parse error: ", ""},
    {"zuv::json", false, "JSON parse error: ", ""},
    {"zuv::invalid_vars", false, "invalid vars file: ", ""},
    {"zuv::var_conflict", false, "variable '",
     "' is set by both --set and --set-string; use only one"},
    {"zuv::module_not_found", true, "module '", "' is not in the virtual module map"},
    {"zuv::recursion", true, "recursion detected in function '", "'"},
    {"zuv::export", true, "export error: ", ""},
    {"zuv::extends", true, "extends error: ", ""},
    {"zuv::mixed_content", true, "", ""},
    {"zuv::expected_markdown", false, "", ""},
    {"zuv::expected_messages", false, "", ""},
    {"zuv::formatter_invariant", false, "formatter produced non-equivalent output: ", ""},
}};

// Bounds-checked lookup used by error_code, kind_has_span and the default branch of error_message.
// It throws rather than falling back to some default row.
const KindInfo& info(ErrorKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    // An out-of-range kind can only come from a cast gone wrong.
    if (index >= KINDS.size()) throw std::out_of_range("internal error: unknown error kind");
    return KINDS[index];
}

// Sums the part sizes first so the result allocates once. The parts are views, so temporaries such
// as std::to_string results passed in a braced list stay alive until the full call expression
// ends.
std::string concat(std::initializer_list<std::string_view> parts) {
    std::size_t size = 0;
    for (auto part : parts) size += part.size();
    std::string out;
    out.reserve(size);
    for (auto part : parts) out += part;
    return out;
}

// "expected 1 argument", "expected 2 arguments", "expected 0-1 arguments".
std::string arity_expectation(std::uint64_t min_args, std::uint64_t max_args) {
    // Unequal bounds always give the range form. For example, min 0 and max 1 give "expected 0-1
    // arguments".
    if (min_args != max_args) {
        return concat({"expected ", std::to_string(min_args), "-", std::to_string(max_args),
                       " arguments"});
    }
    // Only an exact count of one takes the singular. An exact count of 0 gives "expected 0
    // arguments".
    if (min_args == 1) return "expected 1 argument";
    return concat({"expected ", std::to_string(min_args), " arguments"});
}

// True when the index starts a UTF-8 sequence or is exactly the end of the text; continuation
// bytes have the top bits 10. An index past the end is false.
bool is_char_boundary(std::string_view text, std::uint64_t index) {
    if (index > text.size()) return false;
    if (index == text.size()) return true;
    const auto byte = static_cast<unsigned char>(text[index]);
    return (byte & 0xC0) != 0x80;
}

bool span_fits(std::string_view text, std::uint64_t offset, std::uint64_t length) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Clamps on overflow so that a huge length cannot wrap round to a small end. With offset 5 and
    // length equal to the maximum, end becomes the maximum and fails the size test. An offset past
    // the text also fails, because end is never below offset.
    const std::uint64_t end = length > max - offset ? max : offset + length;
    return end <= text.size() && is_char_boundary(text, offset) && is_char_boundary(text, end);
}

CompileError with_detail(ErrorKind kind, std::string detail) {
    CompileError error;
    error.kind = kind;
    error.detail = std::move(detail);
    return error;
}

// Replaces any span already present. The span may carry a null source when make_span rejected the
// range, so the error still keeps its offset and length.
CompileError with_span(CompileError error, SourceSpan span) {
    error.span = std::move(span);
    return error;
}

// The function name goes into detail, where error_message and error_help read it back. The
// signature is stored with a leading line feed so error_help can append it as its own line;
// without a signature, signature_help is left as constructed.
CompileError arity_base(std::string function_name, std::uint64_t min_args,
                        std::uint64_t max_args, std::uint64_t got_args,
                        std::optional<std::string_view> signature) {
    CompileError error = with_detail(ErrorKind::Arity, std::move(function_name));
    error.min_args = min_args;
    error.max_args = max_args;
    error.got_args = got_args;
    if (signature) error.signature_help = concat({"\nexpected: ", *signature});
    return error;
}

}  // namespace

// ---- Kind tables --------------------------------------------------------

std::string_view error_code(ErrorKind kind) { return info(kind).code; }

// Answers from the table row, so it costs the same bounds check as info.
bool kind_has_span(ErrorKind kind) { return info(kind).has_span; }

// Arity, TypeMismatch and the three fixed-sentence kinds are composed here; every other kind is
// prefix + detail + suffix from its table row. For example, Arity with detail "f", min 1, max 2
// and got 3 gives "arity mismatch for 'f': expected 1-2 arguments, got 3".
std::string error_message(const CompileError& error) {
    switch (error.kind) {
        case ErrorKind::Arity:
            return concat({"arity mismatch for '", error.detail,
                           "': ", arity_expectation(error.min_args, error.max_args), ", got ",
                           std::to_string(error.got_args)});
        // Here detail holds the left operand's type and right_type the right one, as set by
        // type_mismatch_error.
        case ErrorKind::TypeMismatch:
            return concat(
                {"type mismatch: cannot compare ", error.detail, " with ", error.right_type});
        case ErrorKind::MixedContent:
            return "mixed content: non-message content found outside @message blocks";
        case ErrorKind::ExpectedMarkdown:
            return "expected markdown output, but template produced messages";
        case ErrorKind::ExpectedMessages:
            return "expected messages output, but template produced markdown";
        // For example, NameCollision with detail "a" gives "name collision: 'a' is already
        // defined", and Io gives the detail unchanged, since both of its texts are empty.
        default: {
            const KindInfo& kind = info(error.kind);
            return concat({kind.prefix, error.detail, kind.suffix});
        }
    }
}

// For the name-based kinds, name is the detail. Kinds not listed here, such as Syntax, Io or Yaml,
// get no help at all.
std::optional<std::string> error_help(const CompileError& error) {
    const std::string& name = error.detail;
    switch (error.kind) {
        case ErrorKind::UndefinedVar:
            return concat({"define '", name, "' in frontmatter or imports"});
        case ErrorKind::UndefinedFn:
            return concat({"define '", name, "' with @define or import it"});
        // signature_help is appended straight after the sentence; its own leading line feed puts
        // the expected signature on a new line.
        case ErrorKind::Arity:
            return concat({"check the call site \xE2\x80\x94 '", name,
                           "' requires a different number of arguments than were provided",
                           error.signature_help});
        case ErrorKind::TypeError:
            return "@for loops require an array value; valid types are arrays (e.g. [1, 2, 3])";
        // The left type from detail appears twice, once to describe the left side and again as the
        // suggested literal type.
        case ErrorKind::TypeMismatch:
            return concat({"left side is ", name, ", right side is ", error.right_type,
                           "; compare against a ", name,
                           " literal, use '@if x:' for truthiness, or pass a string with "
                           "'--set-string KEY=VALUE'"});
        case ErrorKind::CircularImport:
            return "check your import graph for cycles; A imports B imports A is not allowed";
        case ErrorKind::FileNotFound:
            return "check the file path and ensure the file exists";
        case ErrorKind::NotZuv:
            return "use .zuv extension or add 'type: zuv' to frontmatter";
        case ErrorKind::InvalidVars:
            return "vars file must be a JSON object mapping variable names to values";
        case ErrorKind::VarConflict:
            return "--set coerces the value (bool/number/null/array/string); --set-string always "
                   "passes a string \xE2\x80\x94 keep the flag whose semantics you want and drop "
                   "the other";
        case ErrorKind::ModuleNotFound:
            return "add the module to `options.modules` (WASM / napi / Python) or switch to the "
                   "native backend for filesystem-backed imports";
        case ErrorKind::Recursion:
            return "ZUV does not support recursive functions; restructure using @for loops or "
                   "multiple @define blocks";
        case ErrorKind::MixedContent:
            return "move all text and interpolations inside @message blocks, or remove the "
                   "@message blocks to use plain markdown mode";
        case ErrorKind::FormatterInvariant:
            return "this indicates a bug in `zuv fmt` itself; please file an issue";
        default:
            return std::nullopt;
    }
}

// ---- Spans --------------------------------------------------------------

SourceSpan make_span(std::string_view name, std::string_view text, std::uint64_t offset,
                     std::uint64_t length) {
    // Offset and length are kept even when the range does not fit; only the source is left null
    // then. Each fitting call builds a fresh neutralized copy of the text, while
    // SourceTextCache::get shares one copy per key.
    SourceSpan span{offset, length, nullptr};
    if (span_fits(text, offset, length)) {
        span.source = std::make_shared<const SourceText>(neutralize_source_for_render(name, text));
    }
    return span;
}

SourceSpan make_span(std::shared_ptr<const SourceText> source, std::uint64_t offset,
                     std::uint64_t length) {
    // A null source or a range that fails span_fits leaves the source null. A fitting source is
    // moved in and shared, not copied.
    SourceSpan span{offset, length, nullptr};
    if (source && span_fits(source->text, offset, length)) span.source = std::move(source);
    return span;
}

// Hashes the text's address and size rather than its bytes, so the cost does not grow with the
// text. The name is mixed in shifted, so keys on the same buffer under different names spread
// apart.
std::size_t SourceTextCache::KeyHash::operator()(const Key& key) const noexcept {
    const std::size_t address = std::hash<const char*>{}(key.data);
    return address ^ (std::hash<std::size_t>{}(key.size) * 31) ^
           (std::hash<std::string>{}(key.name) << 1);
}

// Returns the stored copy when the key is already present. Otherwise it neutralizes the text once,
// stores the result and returns it. The cache keeps a shared reference, so entries outlive the
// spans that point at them.
std::shared_ptr<const SourceText> SourceTextCache::get(std::string_view name,
                                                       std::string_view text) {
    Key key{text.data(), text.size(), std::string(name)};
    auto found = sources_.find(key);
    if (found != sources_.end()) return found->second;
    auto source = std::make_shared<const SourceText>(neutralize_source_for_render(name, text));
    sources_.emplace(std::move(key), source);
    return source;
}

CompileError attach_span(CompileError error, std::string_view name, std::string_view text,
                         std::uint64_t offset, std::uint64_t length) {
    // Only a Syntax error without a span gains one here. Other kinds and errors that already carry
    // a location come back unchanged, so the first location set is kept when an error passes
    // through several layers.
    if (error.kind != ErrorKind::Syntax || error.span) return error;
    return with_span(std::move(error), make_span(name, text, offset, length));
}

CompileError attach_span(CompileError error, std::shared_ptr<const SourceText> source,
                         std::uint64_t offset, std::uint64_t length) {
    if (error.kind != ErrorKind::Syntax || error.span) return error;
    return with_span(std::move(error), make_span(std::move(source), offset, length));
}

// ---- Constructors -------------------------------------------------------

CompileError make_error(ErrorKind kind, std::string detail, std::optional<SourceSpan> span) {
    CompileError error = with_detail(kind, std::move(detail));
    // The span is discarded for kinds whose table row says they carry none, for example Io, Yaml
    // or ResourceLimit, even when the caller passes one.
    if (span && kind_has_span(kind)) error.span = std::move(span);
    return error;
}

// Carries no location; attach_span can add one later as the error travels outward.
CompileError syntax_error(std::string message) {
    return with_detail(ErrorKind::Syntax, std::move(message));
}

// Unlike attach_span, this always attaches the span, and the span's source is null when the range
// does not fit the text.
CompileError syntax_error_at(std::string message, std::string_view name, std::string_view text,
                             std::uint64_t offset, std::uint64_t length) {
    return with_span(syntax_error(std::move(message)), make_span(name, text, offset, length));
}

CompileError syntax_error_at(std::string message, std::shared_ptr<const SourceText> source,
                             std::uint64_t offset, std::uint64_t length) {
    return with_span(syntax_error(std::move(message)),
                     make_span(std::move(source), offset, length));
}

// The variable name becomes the detail that error_message quotes and that error_help uses in its
// suggestion.
CompileError undefined_var_error_at(std::string name, std::string_view source_name,
                                    std::string_view text, std::uint64_t offset,
                                    std::uint64_t length) {
    return with_span(with_detail(ErrorKind::UndefinedVar, std::move(name)),
                     make_span(source_name, text, offset, length));
}

CompileError undefined_var_error_at(std::string name, std::shared_ptr<const SourceText> source,
                                    std::uint64_t offset, std::uint64_t length) {
    return with_span(with_detail(ErrorKind::UndefinedVar, std::move(name)),
                     make_span(std::move(source), offset, length));
}

// The left type is stored as the detail so the shared detail field serves both the message and the
// help text.
CompileError type_mismatch_error(std::string left_type, std::string right_type) {
    CompileError error = with_detail(ErrorKind::TypeMismatch, std::move(left_type));
    error.right_type = std::move(right_type);
    return error;
}

// The message is stored as the detail after the "import error: " prefix from the table.
CompileError import_error_at(std::string message, std::string_view name, std::string_view text,
                             std::uint64_t offset, std::uint64_t length) {
    return with_span(with_detail(ErrorKind::Import, std::move(message)),
                     make_span(name, text, offset, length));
}

CompileError import_error_at(std::string message, std::shared_ptr<const SourceText> source,
                             std::uint64_t offset, std::uint64_t length) {
    return with_span(with_detail(ErrorKind::Import, std::move(message)),
                     make_span(std::move(source), offset, length));
}

CompileError extends_error_at(std::string message, std::string_view name, std::string_view text,
                              std::uint64_t offset, std::uint64_t length) {
    return with_span(with_detail(ErrorKind::Extends, std::move(message)),
                     make_span(name, text, offset, length));
}

CompileError extends_error_at(std::string message, std::shared_ptr<const SourceText> source,
                              std::uint64_t offset, std::uint64_t length) {
    return with_span(with_detail(ErrorKind::Extends, std::move(message)),
                     make_span(std::move(source), offset, length));
}

// The name becomes the detail, quoted between the row's prefix and its "is already defined"
// suffix.
CompileError name_collision_error_at(std::string name, std::string_view source_name,
                                     std::string_view text, std::uint64_t offset,
                                     std::uint64_t length) {
    return with_span(with_detail(ErrorKind::NameCollision, std::move(name)),
                     make_span(source_name, text, offset, length));
}

CompileError name_collision_error_at(std::string name, std::shared_ptr<const SourceText> source,
                                     std::uint64_t offset, std::uint64_t length) {
    return with_span(with_detail(ErrorKind::NameCollision, std::move(name)),
                     make_span(std::move(source), offset, length));
}

// Same fields as arity_error_at but with no span; make_error is bypassed, so no has_span check
// applies to either.
CompileError arity_error(std::string function_name, std::uint64_t min_args,
                         std::uint64_t max_args, std::uint64_t got_args,
                         std::optional<std::string_view> signature) {
    return arity_base(std::move(function_name), min_args, max_args, got_args, signature);
}

CompileError arity_error_at(std::string function_name, std::uint64_t min_args,
                            std::uint64_t max_args, std::uint64_t got_args,
                            std::optional<std::string_view> signature, std::string_view name,
                            std::string_view text, std::uint64_t offset, std::uint64_t length) {
    return with_span(arity_base(std::move(function_name), min_args, max_args, got_args, signature),
                     make_span(name, text, offset, length));
}

CompileError arity_error_at(std::string function_name, std::uint64_t min_args,
                            std::uint64_t max_args, std::uint64_t got_args,
                            std::optional<std::string_view> signature,
                            std::shared_ptr<const SourceText> source, std::uint64_t offset,
                            std::uint64_t length) {
    return with_span(arity_base(std::move(function_name), min_args, max_args, got_args, signature),
                     make_span(std::move(source), offset, length));
}

// The detail is empty because error_message renders MixedContent as a fixed sentence; only the
// span tells where the stray content sits.
CompileError mixed_content_error_at(std::string_view name, std::string_view text,
                                    std::uint64_t offset, std::uint64_t length) {
    return with_span(with_detail(ErrorKind::MixedContent, {}),
                     make_span(name, text, offset, length));
}

CompileError mixed_content_error_at(std::shared_ptr<const SourceText> source,
                                    std::uint64_t offset, std::uint64_t length) {
    return with_span(with_detail(ErrorKind::MixedContent, {}),
                     make_span(std::move(source), offset, length));
}

}  // namespace zuv
