// The lint driver.
#include "lint/lint.hpp"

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
        const auto* import = std::get_if<ImportNode>(&node);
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
    LintResult result;
    result.diagnostics = std::move(sink.diagnostics);
    result.truncated = sink.truncated;
    result.unused_fixable = !facts->skip_unused && facts->imports.empty();
    return result;
}

}  // namespace zuv::lint
