// Fuzz target: linting the entry text of a module-map input (every rule on,
// `shadow-variable` included) and applying every fix.
//
// The lint driver accepts any text (the check gate in front of it only
// narrows what reaches it), so the entry is linted whether it compiles or
// not. The diagnostics must keep their promises: at most 1000, sorted, spans
// and fixes inside the text on character boundaries, removals starting at a
// directive line. Each diagnostic's fix is then applied alone, and all fixes
// that do not overlap are applied together, as `zuv lint --fix` would: a
// fix that leaves ill-formed UTF-8 or a text the lexer refuses, or that
// brings a "---" line to the top, corrupts the template.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "lexer.hpp"
#include "parser.hpp"
#include "lint/diagnostic.hpp"
#include "lint/lint.hpp"
#include "module_input.hpp"
#include "platform/json.hpp"

namespace {

using zuv::lint::Diagnostic;
using zuv::lint::LintResult;

constexpr std::string_view LABEL = "main.zuv";

zuv::lint::RuleConfig every_rule() {
    zuv::lint::RuleConfig rules;
    for (const auto& rule : zuv::lint::LINT_RULES)
        rules.emplace(std::string(rule.id), rule.default_severity == zuv::lint::Severity::Off
                                                ? zuv::lint::Severity::Warn
                                                : rule.default_severity);
    return rules;
}

bool is_line_start(std::string_view text, std::uint64_t at) {
    return at == 0 || (at <= text.size() && text[at - 1] == '\n');
}

bool is_directive_line(std::string_view text, std::uint64_t at) {
    return at < text.size() && text[at] == '@' && is_line_start(text, at);
}

// One replacement of a fix: [start, end) becomes `text`.
struct Change {
    std::uint64_t start;
    std::uint64_t end;
    std::string text;
};

// The changes of one diagnostic's fix, in text order.
std::vector<Change> fix_changes(std::string_view text, const Diagnostic& diagnostic) {
    std::vector<Change> changes;
    if (diagnostic.removals) {
        for (const auto& removal : *diagnostic.removals) {
            std::uint64_t end = removal.end;
            if (removal.include_end_line) {
                const std::size_t feed = text.find('\n', end);
                end = feed == std::string_view::npos ? text.size() : feed + 1;
            }
            changes.push_back({removal.start, end, ""});
        }
    }
    if (diagnostic.fix_edits)
        for (const auto& edit : *diagnostic.fix_edits)
            changes.push_back({edit.start, edit.end, edit.new_text});
    std::sort(changes.begin(), changes.end(),
              [](const Change& a, const Change& b) { return a.start < b.start; });
    return changes;
}

bool overlaps(const std::vector<Change>& sorted) {
    for (std::size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i].start < sorted[i - 1].end) return true;
    return false;
}

std::string apply_changes(std::string_view text, const std::vector<Change>& sorted) {
    std::string fixed;
    std::uint64_t at = 0;
    for (const Change& change : sorted) {
        fixed.append(text.substr(at, change.start - at));
        fixed.append(change.text);
        at = change.end;
    }
    fixed.append(text.substr(at));
    return fixed;
}

// The lexer reads a frontmatter only where the text opens with these bytes.
bool opens_frontmatter(std::string_view text) {
    return text.starts_with("---\n") || text.starts_with("---\r\n");
}

// A fix neither adds a frontmatter (a "---" line brought to the top would
// swallow the body up to the next one) nor takes one away.
void check_fixed_text(std::string_view text, const std::string& fixed, std::string_view what,
                      bool must_parse) {
    FUZZ_CHECK(opens_frontmatter(fixed) == opens_frontmatter(text),
               "a fix moves a \"---\" line to the top or away from it",
               std::string(what) + "\n--- fixed text:\n" + fixed);
    FUZZ_CHECK(zuv::fuzz::is_utf8(fixed), "a fix leaves ill-formed UTF-8", what);
    auto tokens = zuv::tokenize(fixed, LABEL);
    FUZZ_CHECK(tokens.has_value(), "a fix leaves a text the lexer refuses",
               std::string(what) + "\n" + (tokens ? "" : zuv::error_message(tokens.error())) +
                   "\n--- fixed text:\n" + fixed);
    if (!must_parse) return;
    auto document = zuv::parse_document(*tokens, LABEL, fixed);
    FUZZ_CHECK(document.has_value(), "a fix leaves a text the parser refuses",
               std::string(what) + "\n" + (document ? "" : zuv::error_message(document.error())) +
                   "\n--- fixed text:\n" + fixed);
}

void check_diagnostic(std::string_view text, const Diagnostic& diagnostic) {
    const auto known = zuv::lint::KNOWN_LINT_RULES;
    FUZZ_CHECK(std::find(known.begin(), known.end(), diagnostic.rule) != known.end(),
               "unknown rule id", diagnostic.rule);
    FUZZ_CHECK(diagnostic.severity != zuv::lint::Severity::Off, "a diagnostic of severity off");
    FUZZ_CHECK(diagnostic.file && *diagnostic.file == LABEL, "a diagnostic without the label");
    FUZZ_CHECK(diagnostic.help.has_value(), "a diagnostic without help", diagnostic.rule);
    if (diagnostic.span) {
        const auto& span = *diagnostic.span;
        FUZZ_CHECK(span.offset <= text.size() && span.length <= text.size() - span.offset,
                   "span outside the text", diagnostic.message);
        FUZZ_CHECK(zuv::fuzz::is_char_boundary(text, span.offset) &&
                       zuv::fuzz::is_char_boundary(text, span.offset + span.length),
                   "span splits a character", diagnostic.message);
    }
    if (diagnostic.removals) {
        for (const auto& removal : *diagnostic.removals) {
            FUZZ_CHECK(removal.start <= removal.end && removal.end <= text.size(),
                       "removal outside the text", diagnostic.message);
            FUZZ_CHECK(is_directive_line(text, removal.start),
                       "removal that does not start at a directive line", diagnostic.message);
            if (!removal.include_end_line)
                FUZZ_CHECK(is_directive_line(text, removal.end),
                           "removal that does not end at a directive line", diagnostic.message);
        }
    }
    if (diagnostic.fix_edits) {
        for (const auto& edit : *diagnostic.fix_edits) {
            FUZZ_CHECK(edit.start <= edit.end && edit.end <= text.size(), "edit outside the text",
                       diagnostic.message);
            FUZZ_CHECK(zuv::fuzz::is_char_boundary(text, edit.start) &&
                           zuv::fuzz::is_char_boundary(text, edit.end),
                       "edit splits a character", diagnostic.message);
        }
    }
}

// Spans first, by offset; diagnostics without a span last.
void check_order(const std::vector<Diagnostic>& diagnostics) {
    for (std::size_t i = 1; i < diagnostics.size(); ++i) {
        const auto& before = diagnostics[i - 1].span;
        const auto& after = diagnostics[i].span;
        FUZZ_CHECK(!(!before && after), "a diagnostic without span before one with");
        FUZZ_CHECK(!(before && after && before->offset > after->offset),
                   "diagnostics out of offset order");
    }
}

void check_report(const LintResult& result) {
    const zuv::json::Value report = result.to_canonical_json();
    const std::string text = zuv::json::to_text(report);
    auto reread = zuv::json::parse(text, 64);
    FUZZ_CHECK(reread.has_value(), "lint report does not read", text);
    FUZZ_CHECK(zuv::json::to_text(*reread) == text, "lint report is not canonical", text);
    std::size_t reported = 0;
    for (const auto& group : report.as_object().at("files").as_array())
        reported += group.as_object().at("diagnostics").as_array().size();
    FUZZ_CHECK(reported == result.diagnostics.size(), "lint report lost diagnostics");
}

void apply_fixes(std::string_view text, const LintResult& result) {
    std::vector<Change> together;
    for (const Diagnostic& diagnostic : result.diagnostics) {
        auto changes = fix_changes(text, diagnostic);
        if (changes.empty()) continue;
        FUZZ_CHECK(!overlaps(changes), "the changes of one fix overlap", diagnostic.message);
        // Removing whole constructs keeps a template that parsed parseable;
        // replacing single-brace text may not (the contents of a call in
        // single braces are not examined before they are put in double ones).
        check_fixed_text(text, apply_changes(text, changes), diagnostic.message,
                         !diagnostic.fix_edits.has_value());

        std::vector<Change> merged = together;
        merged.insert(merged.end(), changes.begin(), changes.end());
        std::stable_sort(merged.begin(), merged.end(),
                         [](const Change& a, const Change& b) { return a.start < b.start; });
        if (!overlaps(merged)) together = std::move(merged);
    }
    if (together.empty()) return;
    check_fixed_text(text, apply_changes(text, together), "all fixes together", false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const zuv::fuzz::ModuleInput input = zuv::fuzz::make_module_input(data, size);
    const std::string_view text = input.entry;
    static const zuv::lint::RuleConfig rules = every_rule();

    auto result = zuv::lint::lint_source(text, LABEL, rules);
    if (!result) {
        zuv::fuzz::check_error(result.error());
        const zuv::ErrorKind kind = result.error().kind;
        FUZZ_CHECK(kind == zuv::ErrorKind::Syntax || kind == zuv::ErrorKind::Extends ||
                       kind == zuv::ErrorKind::ResourceLimit,
                   "lint error of another kind", zuv::error_message(result.error()));
        return 0;
    }
    FUZZ_CHECK(result->diagnostics.size() <= zuv::lint::MAX_DIAGNOSTICS, "too many diagnostics");
    for (const Diagnostic& diagnostic : result->diagnostics) check_diagnostic(text, diagnostic);
    check_order(result->diagnostics);
    check_report(*result);
    apply_fixes(text, *result);
    return 0;
}
