// The linter's output vocabulary: severities, the rule configuration and the
// table of rule ids, the diagnostic record, the capped sink the rules push
// into, the report order, and the canonical lint report (wire schema
// version 1) that the binding hands to Python.
//
// The rules build diagnostics, the driver sorts them into a `LintResult`, and
// the binding turns that into the report with `to_canonical_json`. Nothing
// here reads a template.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json.hpp"

namespace zuv::lint {

// Labels only: nothing ranks them, and `error` does not fail a run.
enum class Severity : std::uint8_t { Off = 0, Info = 1, Warn = 2, Error = 3 };

// "off", "info", "warn", "error"; any value outside the enumeration is "off".
std::string_view severity_text(Severity severity) noexcept;
// The severity named exactly (case-sensitive) by an option text.
std::optional<Severity> severity_from_text(std::string_view text) noexcept;

inline constexpr std::string_view RULE_EMPTY_BLOCK = "empty-block";
inline constexpr std::string_view RULE_REDUNDANT_ELSE = "redundant-else";
inline constexpr std::string_view RULE_UNREACHABLE_BRANCH = "unreachable-branch";
inline constexpr std::string_view RULE_DUPLICATE_IMPORT = "duplicate-import";
inline constexpr std::string_view RULE_DUPLICATE_EXPORT = "duplicate-export";
inline constexpr std::string_view RULE_UNUSED_VARIABLE = "unused-variable";
inline constexpr std::string_view RULE_UNUSED_IMPORT = "unused-import";
inline constexpr std::string_view RULE_UNUSED_FUNCTION = "unused-function";
inline constexpr std::string_view RULE_SHADOW_VARIABLE = "shadow-variable";
inline constexpr std::string_view RULE_LEGACY_INTERPOLATION = "legacy-interpolation";

struct RuleInfo {
    std::string_view id;
    Severity default_severity;
};

// The ten rules in the order the driver runs them; equal-key diagnostics
// keep this order in the report.
inline constexpr std::array<RuleInfo, 10> LINT_RULES = {{
    {RULE_EMPTY_BLOCK, Severity::Warn},
    {RULE_REDUNDANT_ELSE, Severity::Warn},
    {RULE_UNREACHABLE_BRANCH, Severity::Error},
    {RULE_DUPLICATE_IMPORT, Severity::Error},
    {RULE_DUPLICATE_EXPORT, Severity::Error},
    {RULE_UNUSED_VARIABLE, Severity::Warn},
    {RULE_UNUSED_IMPORT, Severity::Warn},
    {RULE_UNUSED_FUNCTION, Severity::Warn},
    {RULE_SHADOW_VARIABLE, Severity::Off},
    {RULE_LEGACY_INTERPOLATION, Severity::Warn},
}};

// The same ten ids in byte order; membership makes a configured id known.
inline constexpr std::array<std::string_view, 10> KNOWN_LINT_RULES = {
    "duplicate-export", "duplicate-import",   "empty-block",     "legacy-interpolation",
    "redundant-else",   "shadow-variable",    "unreachable-branch", "unused-function",
    "unused-import",    "unused-variable",
};

// Rule id -> severity, from the `rules` option; unknown ids may be present
// and are never looked up.
using RuleConfig = std::unordered_map<std::string, Severity>;

// The configured severity of a rule, or `fallback` when it has no entry.
Severity configured_severity(const RuleConfig& config, std::string_view rule_id,
                             Severity fallback);

// Advances `next` to the first id not in KNOWN_LINT_RULES (exact,
// case-sensitive) and returns a copy of it, leaving `next` just past it;
// nothing once `next` reaches `end`.
std::optional<std::string> next_unknown_rule_name(RuleConfig::const_iterator& next,
                                                  RuleConfig::const_iterator end);

// Byte offsets into the linted source.
struct Span {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::optional<std::uint64_t> line;    // no rule sets it
    std::optional<std::uint64_t> column;  // no rule sets it
};

// One deletion a fix would make: from `start` to `end` (exclusive), or, with
// `include_end_line`, on through the end of the line holding `end`, its line
// break included. Never written into the report.
struct RemovalRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool include_end_line = false;
};

// One replacement a fix would make: `new_text` replaces [start, end).
struct FixEdit {
    std::string new_text;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// An absent list and a present empty list are different states.
struct Diagnostic {
    std::string rule;
    Severity severity = Severity::Warn;
    std::string message;
    std::optional<std::string> help;
    std::optional<Span> span;
    std::optional<std::string> file;
    std::optional<std::vector<RemovalRange>> removals;
    std::optional<std::vector<FixEdit>> fix_edits;
};

// A run keeps at most this many diagnostics; later pushes are refused and
// mark the sink (and the report) truncated instead of failing the run.
inline constexpr std::size_t MAX_DIAGNOSTICS = 1000;

struct DiagnosticSink {
    std::vector<Diagnostic> diagnostics;
    bool truncated = false;
};

// Stores the diagnostic and returns true, or, when the sink is full, marks
// it truncated and returns false.
bool push_diagnostic(DiagnosticSink& sink, Diagnostic diagnostic);

// Stable sort by: having a file first, file bytes, having a span first,
// span offset. Equal keys keep their push order.
void sort_diagnostics(std::vector<Diagnostic>& diagnostics);

inline constexpr std::uint64_t LINT_SCHEMA_VERSION = 1;

struct LintResult {
    std::vector<Diagnostic> diagnostics;  // sorted, at most MAX_DIAGNOSTICS
    bool truncated = false;
    // Whether unused-import and unused-function findings count as fixable.
    bool unused_fixable = false;

    // The canonical report: {"files": [...], "truncated": ..., "version": 1},
    // each file group {"diagnostics": [...], "file": ...}. Never fails.
    json::Value to_canonical_json() const;
};

// Whether the report marks the diagnostic fixable.
bool is_fixable(const Diagnostic& diagnostic, bool unused_fixable) noexcept;

}  // namespace zuv::lint
