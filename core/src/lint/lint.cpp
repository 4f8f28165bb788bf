// The lint driver.
#include "lint/lint.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "lexer.hpp"
#include "lint/facts.hpp"
#include "lint/rules/block_rules.hpp"
#include "lint/rules/declaration_rules.hpp"
#include "lint/rules/legacy_interpolation.hpp"
#include "parser.hpp"

namespace zuv::lint {

namespace {

// The last path component of the label starts with "_"; a label ending in
// "/" has no file name and does not.
bool names_partial(std::string_view label) {
    const std::size_t slash = label.rfind('/');
    const std::string_view file_name =
        slash == std::string_view::npos ? label : label.substr(slash + 1);
    return file_name.starts_with('_');
}

FactsScope facts_scope(const Document& document, const LintFacts& facts) {
    FactsScope scope;
    for (const FrontmatterVarFact& var : facts.frontmatter_vars)
        scope.frontmatter_keys.insert(var.name);
    for (const Node& node : document.body) {
        const auto* import = node.get_if<ImportNode>();
        if (!import) continue;
        if (const auto* alias = std::get_if<AliasImport>(&import->form)) {
            scope.import_aliases.insert(alias->alias);
        }
    }
    return scope;
}

Result<LintFacts> gather_facts(std::string_view source, std::string_view label,
                               const Document& document) {
    LintFacts facts;
    facts.skip_unused = names_partial(label) || document.extends.has_value();
    if (document.frontmatter) {
        auto vars = find_frontmatter_vars(source, *document.frontmatter);
        if (!vars) return std::unexpected(std::move(vars.error()));
        facts.frontmatter_vars = std::move(*vars);
    }
    FactsScope scope = facts_scope(document, facts);
    if (auto walked = collect_lint_facts(document.body, facts, scope, 0); !walked) {
        return std::unexpected(std::move(walked.error()));
    }
    return facts;
}

struct RuleInputs {
    const Document& document;
    const LintFacts& facts;
    const std::vector<Token>& tokens;
    std::string_view source;
    std::string_view label;
};

void run_rule(std::size_t index, Severity severity, const RuleInputs& in, DiagnosticSink& sink) {
    const LintFacts& facts = in.facts;
    switch (index) {
        case 0:
            lint_empty_blocks(in.document.body, facts, in.label, severity, sink);
            break;
        case 1:
            lint_redundant_else(in.document.body, in.label, severity, sink);
            break;
        case 2:
            walk_unreachable_branches(in.document.body, in.label, severity, sink);
            break;
        case 3:
            lint_duplicate_imports(facts, in.label, severity, sink);
            break;
        case 4:
            lint_duplicate_exports(facts, in.label, severity, sink);
            break;
        case 5:
            if (!facts.skip_unused) lint_unused_variables(facts, in.label, severity, sink);
            break;
        case 6:
            if (!facts.skip_unused) lint_unused_imports(facts, in.label, severity, sink);
            break;
        case 7:
            if (!facts.skip_unused && facts.has_exports) {
                lint_unused_functions(facts, in.label, severity, sink);
            }
            break;
        case 8:
            lint_shadowed_variables(facts, in.label, severity, sink);
            break;
        case 9:
            lint_legacy_tokens(in.tokens, in.source, in.label, severity, sink);
            break;
        default:
            break;
    }
}

// The lexer reads a frontmatter only where the text opens with exactly
// these bytes.
bool opens_frontmatter(std::string_view text) noexcept {
    return text.starts_with("---\n") || text.starts_with("---\r\n");
}

// Where the deletion of `range` stops (exclusive).
std::uint64_t removal_end(std::string_view source, const RemovalRange& range) noexcept {
    if (!range.include_end_line) return range.end;
    const std::size_t feed = source.find('\n', range.end);
    return feed == std::string_view::npos ? source.size() : feed + 1;
}

// The end of the run of removals, taken together, that starts at offset 0:
// every byte before it can be deleted by some fix. 0 when none starts there.
std::uint64_t removable_prefix(std::string_view source,
                               const std::vector<Diagnostic>& diagnostics) {
    struct Extent {
        std::uint64_t start;
        std::uint64_t end;
    };
    std::vector<Extent> extents;
    for (const Diagnostic& diagnostic : diagnostics) {
        if (!diagnostic.removals) continue;
        for (const RemovalRange& range : *diagnostic.removals)
            extents.push_back({range.start, removal_end(source, range)});
    }
    std::sort(extents.begin(), extents.end(),
              [](const Extent& a, const Extent& b) { return a.start < b.start; });
    std::uint64_t covered = 0;
    for (const Extent& extent : extents) {
        if (extent.start > covered) break;
        covered = std::max(covered, extent.end);
    }
    return covered;
}

// Removals delete whole lines. Once every line before a "---" line is
// deleted, that line opens the fixed text and reads as a frontmatter fence:
// the body up to the next "---" line turns into YAML, or the frontmatter
// never closes. A line that ends up on top was preceded by a removal ending
// right at it, and only such a removal can bring it there, so withholding
// those (when the removals before them could empty the text above) keeps
// every fix sound, whichever fixes are applied together; the finding stays,
// only not fixable. A template with a frontmatter keeps it on top: its
// removals all lie in the body.
void withhold_frontmatter_exposing_removals(std::string_view source,
                                            std::vector<Diagnostic>& diagnostics) {
    if (opens_frontmatter(source)) return;
    const std::uint64_t prefix = removable_prefix(source, diagnostics);
    if (prefix == 0) return;
    const auto exposes_fence = [&](const RemovalRange& range) {
        const std::uint64_t end = removal_end(source, range);
        return range.start <= prefix && end < source.size() &&
               opens_frontmatter(source.substr(end));
    };
    for (Diagnostic& diagnostic : diagnostics) {
        if (diagnostic.removals &&
            std::any_of(diagnostic.removals->begin(), diagnostic.removals->end(), exposes_fence)) {
            diagnostic.removals.reset();
        }
    }
}

}  // namespace

Result<LintResult> lint_source(std::string_view source, std::string_view label,
                               const RuleConfig& rules) {
    auto tokens = tokenize(source, label);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    auto document = parse_document(*tokens, label, source);
    if (!document) return std::unexpected(std::move(document.error()));
    auto facts = gather_facts(source, label, *document);
    if (!facts) return std::unexpected(std::move(facts.error()));

    // Rules run in table order; a full sink refuses the later rules' pushes
    // but they still run, so `truncated` tells that more were found.
    DiagnosticSink sink;
    const RuleInputs inputs{*document, *facts, *tokens, source, label};
    for (std::size_t index = 0; index < LINT_RULES.size(); ++index) {
        const RuleInfo& rule = LINT_RULES[index];
        const Severity severity = configured_severity(rules, rule.id, rule.default_severity);
        if (severity != Severity::Off) run_rule(index, severity, inputs, sink);
    }
    sort_diagnostics(sink.diagnostics);
    withhold_frontmatter_exposing_removals(source, sink.diagnostics);
    LintResult result;
    result.diagnostics = std::move(sink.diagnostics);
    result.truncated = sink.truncated;
    result.unused_fixable = !facts->skip_unused && facts->imports.empty();
    return result;
}

}  // namespace zuv::lint
