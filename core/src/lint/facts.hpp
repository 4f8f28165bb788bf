// Lint facts: what the declaration rules need to know about one template,
// gathered in one walk over its syntax tree, plus the positions of its
// frontmatter variables in the source text.
//
// The lint driver builds the facts once per run; the declaration rules read
// them and never walk the tree themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "error.hpp"
#include "syntax_tree.hpp"

namespace zuv::lint {

// Nesting depth of bodies below the top-level body (level 0) that the facts
// pass walks; a body at level 65 is a ResourceLimit error. The parser's own
// nesting limit keeps parsed templates within it.
inline constexpr std::size_t MAX_FACTS_DEPTH = 64;

// Frontmatter keys that are never frontmatter variables.
inline constexpr std::string_view RESERVED_FRONTMATTER_KEYS[] = {"imports", "type", "extends",
                                                                 "prompt"};

struct ImportFact {
    std::string path;                         // as written
    std::vector<std::string> names;           // Selective only
    std::vector<std::uint64_t> name_offsets;  // Selective only
    std::optional<std::string> alias;         // Alias only
    std::uint64_t offset = 0;
    ImportFormKind form = ImportFormKind::Merge;
    // Written in the top-level body: only those bind anything when the
    // template is compiled; nested ones are inert.
    bool top_level = false;
};

struct ExportFact {
    std::optional<std::string> name;    // Name and ReExport
    std::optional<std::string> source;  // ReExport and Wildcard
    std::uint64_t offset = 0;
    ExportFormKind form = ExportFormKind::Name;
    bool top_level = false;
};

struct DefineFact {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t end_offset = 0;
    bool top_level = false;
};

struct FrontmatterVarFact {
    bool found = false;
    std::uint64_t offset = 0;  // meaningful only when `found`
    std::string name;
};

// In message order: "frontmatter variable", "import alias",
// "@for loop variable", "@define parameter".
enum class ShadowKind : std::uint8_t {
    FrontmatterVariable,
    ImportAlias,
    LoopVariable,
    DefineParameter
};

std::string_view shadow_kind_text(ShadowKind kind) noexcept;

struct ShadowFact {
    std::string name;
    std::uint64_t offset = 0;  // of the @for or @define that binds the inner name
    ShadowKind inner = ShadowKind::LoopVariable;
    ShadowKind outer = ShadowKind::FrontmatterVariable;
};

using NameSet = std::unordered_set<std::string>;

struct LintFacts {
    std::vector<ImportFact> imports;
    std::vector<ExportFact> exports;
    std::vector<DefineFact> defines;
    std::vector<FrontmatterVarFact> frontmatter_vars;
    std::vector<ShadowFact> shadowings;
    NameSet used_variables;
    NameSet called_functions;
    NameSet used_aliases;
    NameSet included_aliases;
    bool has_exports = false;
    bool skip_unused = false;
};

// What the facts pass carries down the tree for the shadowing checks.
struct FactsScope {
    NameSet frontmatter_keys;
    NameSet import_aliases;  // Alias imports of the top-level body only
    std::vector<std::string> loop_vars;
    std::vector<std::string> loop_keys;
};

// The names exported by name (the Name and ReExport forms, at any depth).
NameSet exported_names(const LintFacts& facts);

// The facts pass over one node list at `depth` (0 for the document body).
// Errors, both ResourceLimit without span: a body below MAX_FACTS_DEPTH, and
// bodies or nested calls too deep for the thread's native stack (the text
// then holds NATIVE_STACK_EXHAUSTED).
Result<void> collect_lint_facts(const NodeList& nodes, LintFacts& facts, FactsScope& scope,
                                std::size_t depth);

// The names an expression, a condition or a call argument uses. False when
// nested calls went too deep for the native stack; what was recorded until
// then stays.
[[nodiscard]] bool collect_expr_refs(const Expr& expr, LintFacts& facts);
[[nodiscard]] bool collect_condition_refs(const Condition& condition, LintFacts& facts);
[[nodiscard]] bool collect_arg_refs(const CallArg& arg, LintFacts& facts);

// Records at most one ShadowFact for a @for variable.
void check_loop_var_shadowing(const std::string& name, std::uint64_t offset,
                              const FactsScope& scope, LintFacts& facts);

// The frontmatter variables of a template: every string key of the parsed
// frontmatter mapping outside RESERVED_FRONTMATTER_KEYS, in mapping order,
// each with the offset of the first line start (from just after the first
// "---\n", else the first "---\r\n") where the source holds the key and ":".
// A key holding a line feed runs on over the lines that follow; the search
// for it goes on after the end of a hit that does not stand at a line
// start, so a hit inside one is passed over. The keys are located in two
// passes over the source: one for all the keys without a line feed, one
// for all those with one.
// `frontmatter` is the document's frontmatter text. A ResourceLimit error of
// the frontmatter parse is returned; any other problem gives no variables.
Result<std::vector<FrontmatterVarFact>> find_frontmatter_vars(std::string_view source,
                                                              std::string_view frontmatter);

}  // namespace zuv::lint
