// What every lint rule shares: building a diagnostic of the running rule
// with its severity and the lint label, and pushing it into the sink.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lint/diagnostic.hpp"

namespace zuv::lint {

// One rule run: its id, the severity it runs under, the label that becomes
// every diagnostic's `file`, and the sink.
struct RuleRun {
    std::string_view rule;
    Severity severity;
    std::string_view label;
    DiagnosticSink& sink;

    // Pushes a diagnostic of this rule; false when the sink refused it.
    bool push(std::string message, std::string help, std::optional<Span> span,
              std::optional<std::vector<RemovalRange>> removals = std::nullopt,
              std::optional<std::vector<FixEdit>> fix_edits = std::nullopt) const {
        Diagnostic diagnostic;
        diagnostic.rule = std::string(rule);
        diagnostic.severity = severity;
        diagnostic.message = std::move(message);
        diagnostic.help = std::move(help);
        diagnostic.span = span;
        diagnostic.file = std::string(label);
        diagnostic.removals = std::move(removals);
        diagnostic.fix_edits = std::move(fix_edits);
        return push_diagnostic(sink, std::move(diagnostic));
    }

    // Once a push was refused every later push of the run is refused too, so
    // a walk may stop as soon as it sees this.
    bool full() const { return sink.truncated; }
};

inline Span span_at(std::uint64_t offset, std::uint64_t length) {
    return Span{offset, length, std::nullopt, std::nullopt};
}

// Deletes the one directive line at `offset`.
inline RemovalRange directive_line(std::uint64_t offset) {
    return {offset, offset, true};
}

}  // namespace zuv::lint
