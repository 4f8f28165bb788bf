// Compile errors: the one error type of the core.
//
// Every stage returns its result or the first `CompileError`
// (`Result<T>`). An error has a kind, an optional span into its source and
// the payload its kind needs; `error_message` renders its message text,
// `error_code` and `error_help` give the stable code and the help text that
// the binding shows beside it. Message and help texts are raw here: whoever
// shows them outside the core escapes them with `escape_for_display`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "display.hpp"

namespace zuv {

// The order is fixed: the code, message and help tables are indexed by it.
enum class ErrorKind : std::uint8_t {
    Syntax,
    UndefinedVar,
    UndefinedFn,
    Arity,
    Builtin,
    TypeError,
    TypeMismatch,
    CircularImport,
    FileNotFound,
    Import,
    NameCollision,
    NotZuv,
    Io,
    ResourceLimit,
    Yaml,
    Json,
    InvalidVars,
    VarConflict,
    ModuleNotFound,
    Recursion,
    Export,
    Extends,
    MixedContent,
    ExpectedMarkdown,
    ExpectedMessages,
    FormatterInvariant,
};

inline constexpr std::size_t ERROR_KIND_COUNT = 26;

// Where an error lies: byte offset and length into one source. `source` is
// attached only when the range lies inside the text on character
// boundaries; offset and length are kept either way.
struct SourceSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::shared_ptr<const SourceText> source;
};

// Fields a kind does not use stay empty (or 0).
struct CompileError {
    ErrorKind kind = ErrorKind::Syntax;
    // Set by the core API when the span's source is another module's than
    // the entry's (an imported module, a parent template), told apart by the
    // module's text, of which each key loaded has its own.
    bool outside_entry = false;
    std::optional<SourceSpan> span;  // only for kinds where `kind_has_span`
    std::string detail;              // the text the kind's message shows
    std::string right_type;          // TypeMismatch: the right-hand type name
    std::string signature_help;      // Arity: "" or "\nexpected: " + signature
    std::uint64_t min_args = 0;      // Arity
    std::uint64_t max_args = 0;      // Arity
    std::uint64_t got_args = 0;      // Arity
};

template <class T>
using Result = std::expected<T, CompileError>;

// ---- Kind tables --------------------------------------------------------

// "zuv::" followed by the kind's snake_case name, e.g. "zuv::undefined_var".
std::string_view error_code(ErrorKind kind);

// True for the sixteen kinds whose errors may carry a span.
bool kind_has_span(ErrorKind kind);

// The message text of an error (raw, not escaped).
std::string error_message(const CompileError& error);

// The help text of the error's kind with its placeholders filled (raw, not
// escaped), or nothing for the kinds without one.
std::optional<std::string> error_help(const CompileError& error);

// ---- Spans --------------------------------------------------------------

// Builds the span and, when the range fits the text on character
// boundaries, a fresh neutralised `SourceText` of the whole source.
SourceSpan make_span(std::string_view name, std::string_view text, std::uint64_t offset,
                     std::uint64_t length);

// Same observable result, sharing an already neutralised source instead of
// building a copy (the check runs on `source->text`, whose character
// boundaries are those of the original). A null source attaches nothing.
SourceSpan make_span(std::shared_ptr<const SourceText> source, std::uint64_t offset,
                     std::uint64_t length);

// Neutralises each source once and hands the same shared `SourceText` to
// every later request for it, so that many spans into one big source share
// one copy. Keyed by the identity of the viewed text (its address and size)
// and the name: the viewed texts must stay alive and unchanged while the
// cache is used. One cache belongs to one call; it is not thread-safe.
class SourceTextCache {
public:
    std::shared_ptr<const SourceText> get(std::string_view name, std::string_view text);

private:
    struct Key {
        const char* data;
        std::size_t size;
        std::string name;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };
    std::unordered_map<Key, std::shared_ptr<const SourceText>, KeyHash> sources_;
};

// Gives a spanless `Syntax` error the span of the four inputs; any other
// error is returned unchanged.
CompileError attach_span(CompileError error, std::string_view name, std::string_view text,
                         std::uint64_t offset, std::uint64_t length);
CompileError attach_span(CompileError error, std::shared_ptr<const SourceText> source,
                         std::uint64_t offset, std::uint64_t length);

// ---- Constructors -------------------------------------------------------
// The `_at` forms build their span with `make_span`; each has an overload
// taking an already shared source.

// Any kind with its detail; the span is dropped for kinds that never carry one.
CompileError make_error(ErrorKind kind, std::string detail, std::optional<SourceSpan> span = {});

CompileError syntax_error(std::string message);
CompileError syntax_error_at(std::string message, std::string_view name, std::string_view text,
                             std::uint64_t offset, std::uint64_t length);
CompileError syntax_error_at(std::string message, std::shared_ptr<const SourceText> source,
                             std::uint64_t offset, std::uint64_t length);

CompileError undefined_var_error_at(std::string name, std::string_view source_name,
                                    std::string_view text, std::uint64_t offset,
                                    std::uint64_t length);
CompileError undefined_var_error_at(std::string name, std::shared_ptr<const SourceText> source,
                                    std::uint64_t offset, std::uint64_t length);

CompileError type_mismatch_error(std::string left_type, std::string right_type);

CompileError import_error_at(std::string message, std::string_view name, std::string_view text,
                             std::uint64_t offset, std::uint64_t length);
CompileError import_error_at(std::string message, std::shared_ptr<const SourceText> source,
                             std::uint64_t offset, std::uint64_t length);

CompileError extends_error_at(std::string message, std::string_view name, std::string_view text,
                              std::uint64_t offset, std::uint64_t length);
CompileError extends_error_at(std::string message, std::shared_ptr<const SourceText> source,
                              std::uint64_t offset, std::uint64_t length);

CompileError name_collision_error_at(std::string name, std::string_view source_name,
                                     std::string_view text, std::uint64_t offset,
                                     std::uint64_t length);
CompileError name_collision_error_at(std::string name, std::shared_ptr<const SourceText> source,
                                     std::uint64_t offset, std::uint64_t length);

// `signature`, when given, becomes `signature_help` "\nexpected: " + signature.
CompileError arity_error(std::string function_name, std::uint64_t min_args,
                         std::uint64_t max_args, std::uint64_t got_args,
                         std::optional<std::string_view> signature = {});
CompileError arity_error_at(std::string function_name, std::uint64_t min_args,
                            std::uint64_t max_args, std::uint64_t got_args,
                            std::optional<std::string_view> signature, std::string_view name,
                            std::string_view text, std::uint64_t offset, std::uint64_t length);
CompileError arity_error_at(std::string function_name, std::uint64_t min_args,
                            std::uint64_t max_args, std::uint64_t got_args,
                            std::optional<std::string_view> signature,
                            std::shared_ptr<const SourceText> source, std::uint64_t offset,
                            std::uint64_t length);

CompileError mixed_content_error_at(std::string_view name, std::string_view text,
                                    std::uint64_t offset, std::uint64_t length);
CompileError mixed_content_error_at(std::shared_ptr<const SourceText> source,
                                    std::uint64_t offset, std::uint64_t length);

}  // namespace zuv
