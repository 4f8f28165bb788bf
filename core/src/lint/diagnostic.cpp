// Diagnostic sink, report order and the canonical lint report.
#include "lint/diagnostic.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "display.hpp"

namespace zuv::lint {

// Severity::Off has no case of its own and is reached through the default, together with any value
// cast from outside the enumeration.
std::string_view severity_text(Severity severity) noexcept {
    switch (severity) {
    case Severity::Info: return "info";
    case Severity::Warn: return "warn";
    case Severity::Error: return "error";
    default: return "off";
    }
}

std::optional<Severity> severity_from_text(std::string_view text) noexcept {
    if (text == "off") return Severity::Off;
    if (text == "info") return Severity::Info;
    if (text == "warn") return Severity::Warn;
    if (text == "error") return Severity::Error;
    return std::nullopt;
}

// The id is copied into a std::string because the map's hash and equality take only its own key
// type. For example, a config of {"empty-block": Off} with fallback Warn gives Off for empty-block
// and Warn for redundant-else.
Severity configured_severity(const RuleConfig& config, std::string_view rule_id,
                             Severity fallback) {
    const auto found = config.find(std::string(rule_id));
    return found == config.end() ? fallback : found->second;
}

// Calling it again with the same iterator yields the next unknown id. Ids come in the unordered
// map's unspecified iteration order, not sorted.
std::optional<std::string> next_unknown_rule_name(RuleConfig::const_iterator& next,
                                                  RuleConfig::const_iterator end) {
    while (next != end) {
        // The post-increment moves `next` before the test, so a returned id is never returned
        // again.
        const std::string& id = (next++)->first;
        if (std::find(KNOWN_LINT_RULES.begin(), KNOWN_LINT_RULES.end(), id) ==
            KNOWN_LINT_RULES.end()) {
            return id;
        }
    }
    return std::nullopt;
}

bool push_diagnostic(DiagnosticSink& sink, Diagnostic diagnostic) {
    // The check comes before the push, so the list never exceeds the cap. The push that fills it
    // to MAX_DIAGNOSTICS succeeds, and every later one is refused.
    if (sink.diagnostics.size() >= MAX_DIAGNOSTICS) {
        sink.truncated = true;
        return false;
    }
    sink.diagnostics.push_back(std::move(diagnostic));
    return true;
}

namespace {

// Strict weak order of `diagnostic_order`; the rule, severity, span length
// and message take no part.
bool comes_before(const Diagnostic& left, const Diagnostic& right) {
    // A diagnostic with a file comes before one without, so fileless diagnostics sort last.
    if (left.file.has_value() != right.file.has_value()) return left.file.has_value();
    if (left.file && *left.file != *right.file) return *left.file < *right.file;
    if (left.span.has_value() != right.span.has_value()) return left.span.has_value();
    // Both spans are present here, because of the check above. Equal offsets give false both ways,
    // so the stable sort keeps their push order.
    if (left.span) return left.span->offset < right.span->offset;
    return false;
}

// These rules count as fixable whenever a fix is attached. Redundant-else, unused-variable and
// shadow-variable never do.
bool is_always_fixable_rule(std::string_view rule) noexcept {
    return rule == RULE_EMPTY_BLOCK || rule == RULE_DUPLICATE_IMPORT ||
           rule == RULE_DUPLICATE_EXPORT || rule == RULE_UNREACHABLE_BRANCH ||
           rule == RULE_LEGACY_INTERPOLATION;
}

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value::string(escape_for_display(*text)) : json::Value::null();
}

json::Value span_json(const std::optional<Span>& span) {
    if (!span) return json::Value::null();
    json::Object members{
        {"length", json::Value::unsigned_integer(span->length)},
        {"offset", json::Value::unsigned_integer(span->offset)},
    };
    if (span->line) members.emplace("line", json::Value::unsigned_integer(*span->line));
    if (span->column) members.emplace("column", json::Value::unsigned_integer(*span->column));
    return json::Value::object(std::move(members));
}

// The replacement text is written as it stands: escaping it for display
// would change what applying the fix inserts.
json::Value fix_edits_json(const std::optional<std::vector<FixEdit>>& edits) {
    // Absent gives null, while a present empty list gives [], keeping the two states apart in the
    // report.
    if (!edits) return json::Value::null();
    json::Array items;
    items.reserve(edits->size());
    for (const FixEdit& edit : *edits) {
        // Members are written in byte order of their keys, as the canonical report requires.
        items.push_back(json::Value::object({
            {"end", json::Value::unsigned_integer(edit.end)},
            {"new_text", json::Value::string(edit.new_text)},
            {"start", json::Value::unsigned_integer(edit.start)},
        }));
    }
    return json::Value::array(std::move(items));
}

json::Value diagnostic_json(const Diagnostic& diagnostic, bool unused_fixable) {
    return json::Value::object({
        {"fix_edits", fix_edits_json(diagnostic.fix_edits)},
        {"fixable", json::Value::boolean(is_fixable(diagnostic, unused_fixable))},
        {"help", optional_text(diagnostic.help)},
        {"message", json::Value::string(escape_for_display(diagnostic.message))},
        {"rule", json::Value::string(diagnostic.rule)},
        {"severity", json::Value::string(severity_text(diagnostic.severity))},
        {"span", span_json(diagnostic.span)},
    });
}

// '<' sorts before any letter, so in the report this group can come ahead of named files, although
// sorting puts fileless diagnostics last.
constexpr std::string_view UNKNOWN_FILE = "<unknown>";

}  // namespace

void sort_diagnostics(std::vector<Diagnostic>& diagnostics) {
    // A stable sort is needed so that equal keys keep the rule order in which they were pushed.
    std::stable_sort(diagnostics.begin(), diagnostics.end(), comes_before);
}

bool is_fixable(const Diagnostic& diagnostic, bool unused_fixable) noexcept {
    // A present but empty list still passes this test. With both lists absent, even the
    // always-fixable rules report false.
    if (!diagnostic.removals && !diagnostic.fix_edits) return false;
    if (is_always_fixable_rule(diagnostic.rule)) return true;
    return unused_fixable &&
           (diagnostic.rule == RULE_UNUSED_IMPORT || diagnostic.rule == RULE_UNUSED_FUNCTION);
}

json::Value LintResult::to_canonical_json() const {
    // Groups by raw label in byte order; each keeps the list order.
    std::map<std::string_view, json::Array> groups;
    for (const Diagnostic& diagnostic : diagnostics) {
        const std::string_view label = diagnostic.file ? std::string_view(*diagnostic.file)
                                                       : UNKNOWN_FILE;
        // Indexing creates a label's group on its first diagnostic, and pushing keeps the sorted
        // order within each group.
        groups[label].push_back(diagnostic_json(diagnostic, unused_fixable));
    }
    json::Array files;
    files.reserve(groups.size());
    for (auto& [label, items] : groups) {
        files.push_back(json::Value::object({
            {"diagnostics", json::Value::array(std::move(items))},
            {"file", json::Value::string(escape_for_display(std::string(label)))},
        }));
    }
    return json::Value::object({
        {"files", json::Value::array(std::move(files))},
        {"truncated", json::Value::boolean(truncated)},
        {"version", json::Value::unsigned_integer(LINT_SCHEMA_VERSION)},
    });
}

}  // namespace zuv::lint
