// The facts pass and the frontmatter variable positions.
#include "lint/facts.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "frontmatter.hpp"
#include "platform/secret.hpp"

namespace zuv::lint {

std::string_view shadow_kind_text(ShadowKind kind) noexcept {
    switch (kind) {
        case ShadowKind::FrontmatterVariable:
            return "frontmatter variable";
        case ShadowKind::ImportAlias:
            return "import alias";
        case ShadowKind::LoopVariable:
            return "@for loop variable";
        case ShadowKind::DefineParameter:
            return "@define parameter";
    }
    return "";
}

// ---- References -----------------------------------------------------------

void collect_arg_refs(const CallArg& arg, LintFacts& facts) {
    if (const auto* variable = std::get_if<VariableExpr>(&arg)) {
        facts.used_variables.insert(variable->name);
    } else if (const auto* path = std::get_if<DotPathExpr>(&arg)) {
        facts.used_variables.insert(path->root);
    } else if (const auto* call = std::get_if<CallExpr>(&arg)) {
        facts.called_functions.insert(call->name);
        for (const CallArg& inner : call->args) collect_arg_refs(inner, facts);
    }
}

void collect_expr_refs(const Expr& expr, LintFacts& facts) {
    if (const auto* variable = std::get_if<VariableExpr>(&expr)) {
        facts.used_variables.insert(variable->name);
    } else if (const auto* path = std::get_if<DotPathExpr>(&expr)) {
        facts.used_variables.insert(path->root);
    } else if (const auto* call = std::get_if<CallExpr>(&expr)) {
        facts.called_functions.insert(call->name);
        for (const CallArg& arg : call->args) collect_arg_refs(arg, facts);
    } else if (const auto* qualified = std::get_if<QualifiedCallExpr>(&expr)) {
        // The function name of a qualified call names nothing of this template.
        facts.used_aliases.insert(qualified->namespace_name);
        for (const CallArg& arg : qualified->args) collect_arg_refs(arg, facts);
    }
}

void collect_condition_refs(const Condition& condition, LintFacts& facts) {
    std::visit(
        [&](const auto& node) {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, TruthyCondition> || std::is_same_v<T, NotCondition>) {
                collect_expr_refs(node.expr, facts);
            } else if constexpr (std::is_same_v<T, EqCondition> || std::is_same_v<T, NeCondition>) {
                collect_expr_refs(node.left, facts);
                collect_expr_refs(node.right, facts);
            } else {
                for (const Condition& operand : node.operands)
                    collect_condition_refs(operand, facts);
            }
        },
        static_cast<const Condition::variant&>(condition));
}

// ---- Shadowing ------------------------------------------------------------

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_enclosing_loop_name(const FactsScope& scope, const std::string& name) {
    return contains(scope.loop_vars, name) || contains(scope.loop_keys, name);
}

}  // namespace

void check_loop_var_shadowing(const std::string& name, std::uint64_t offset,
                              const FactsScope& scope, LintFacts& facts) {
    std::optional<ShadowKind> outer;
    if (scope.frontmatter_keys.contains(name)) {
        outer = ShadowKind::FrontmatterVariable;
    } else if (scope.import_aliases.contains(name)) {
        outer = ShadowKind::ImportAlias;
    } else if (is_enclosing_loop_name(scope, name)) {
        outer = ShadowKind::LoopVariable;
    }
    if (outer) facts.shadowings.push_back({name, offset, ShadowKind::LoopVariable, *outer});
}

// ---- The facts pass -------------------------------------------------------

namespace {

Result<void> walk_if(const IfNode& node, LintFacts& facts, FactsScope& scope, std::size_t depth) {
    collect_condition_refs(node.condition, facts);
    if (auto walked = collect_lint_facts(node.then_body, facts, scope, depth + 1); !walked) {
        return walked;
    }
    for (const ElseIfBranch& branch : node.elseifs) {
        collect_condition_refs(branch.condition, facts);
        if (auto walked = collect_lint_facts(branch.body, facts, scope, depth + 1); !walked) {
            return walked;
        }
    }
    if (node.else_body) return collect_lint_facts(*node.else_body, facts, scope, depth + 1);
    return {};
}

Result<void> walk_for(const ForNode& node, LintFacts& facts, FactsScope& scope, std::size_t depth) {
    collect_expr_refs(node.iterable, facts);
    check_loop_var_shadowing(node.var, node.offset, scope, facts);
    if (node.key) check_loop_var_shadowing(*node.key, node.offset, scope, facts);
    // Pushed only now, so that a key equal to the same loop's value
    // variable is not taken for shadowing.
    scope.loop_vars.push_back(node.var);
    if (node.key) scope.loop_keys.push_back(*node.key);
    auto walked = collect_lint_facts(node.body, facts, scope, depth + 1);
    scope.loop_vars.pop_back();
    if (node.key) scope.loop_keys.pop_back();
    return walked;
}

Result<void> walk_define(const FunctionDef& node, LintFacts& facts, FactsScope& scope,
                         std::size_t depth) {
    facts.defines.push_back({node.name, node.offset, node.end_offset, depth == 0});
    for (const Param& param : node.params) {
        if (scope.frontmatter_keys.contains(param.name)) {
            facts.shadowings.push_back({param.name, node.offset, ShadowKind::DefineParameter,
                                        ShadowKind::FrontmatterVariable});
        }
        if (is_enclosing_loop_name(scope, param.name)) {
            facts.shadowings.push_back(
                {param.name, node.offset, ShadowKind::DefineParameter, ShadowKind::LoopVariable});
        }
    }
    return collect_lint_facts(node.body, facts, scope, depth + 1);
}

ImportFact import_fact(const ImportNode& node, bool top_level) {
    ImportFact fact;
    fact.offset = node.offset;
    fact.form = node.form.kind();
    fact.top_level = top_level;
    if (const auto* alias = std::get_if<AliasImport>(&node.form)) {
        fact.path = alias->path;
        fact.alias = alias->alias;
    } else if (const auto* merge = std::get_if<MergeImport>(&node.form)) {
        fact.path = merge->path;
    } else if (const auto* selective = std::get_if<SelectiveImport>(&node.form)) {
        fact.path = selective->path;
        fact.names = selective->names;
        fact.name_offsets = selective->name_offsets;
    }
    return fact;
}

ExportFact export_fact(const ExportNode& node, bool top_level) {
    ExportFact fact;
    fact.offset = node.offset;
    fact.form = node.form.kind();
    fact.top_level = top_level;
    if (const auto* name = std::get_if<NameExport>(&node.form)) {
        fact.name = name->name;
    } else if (const auto* reexport = std::get_if<ReExport>(&node.form)) {
        fact.name = reexport->name;
        fact.source = reexport->path;
    } else if (const auto* wildcard = std::get_if<WildcardExport>(&node.form)) {
        fact.source = wildcard->path;
    }
    return fact;
}

Result<void> walk_node(const Node& node, LintFacts& facts, FactsScope& scope, std::size_t depth) {
    switch (node.kind()) {
        case NodeKind::Text:
        case NodeKind::EscapedBrace:
            return {};
        case NodeKind::Interpolation:
            collect_expr_refs(node.get<InterpolationNode>().expr, facts);
            return {};
        case NodeKind::If:
            return walk_if(node.get<IfNode>(), facts, scope, depth);
        case NodeKind::For:
            return walk_for(node.get<ForNode>(), facts, scope, depth);
        case NodeKind::Define:
            return walk_define(node.get<FunctionDef>(), facts, scope, depth);
        case NodeKind::Import:
            facts.imports.push_back(import_fact(node.get<ImportNode>(), depth == 0));
            return {};
        case NodeKind::Export:
            facts.has_exports = true;
            facts.exports.push_back(export_fact(node.get<ExportNode>(), depth == 0));
            return {};
        case NodeKind::Include:
            facts.included_aliases.insert(node.get<IncludeNode>().alias);
            return {};
        case NodeKind::Message: {
            // A role such as {{ lib.role() }} uses its names like any
            // interpolation; counting them as unused would invite a removal
            // that breaks the template.
            const auto& message = node.get<MessageNode>();
            collect_expr_refs(message.role, facts);
            return collect_lint_facts(message.body, facts, scope, depth + 1);
        }
        case NodeKind::Block:
            return collect_lint_facts(node.get<BlockNode>().body, facts, scope, depth + 1);
    }
    return {};
}

}  // namespace

Result<void> collect_lint_facts(const NodeList& nodes, LintFacts& facts, FactsScope& scope,
                                std::size_t depth) {
    if (depth > MAX_FACTS_DEPTH) {
        return std::unexpected(make_error(
            ErrorKind::ResourceLimit,
            "template nesting exceeds maximum depth of " + std::to_string(MAX_FACTS_DEPTH)));
    }
    for (const Node& node : nodes) {
        if (auto walked = walk_node(node, facts, scope, depth); !walked) return walked;
    }
    return {};
}

NameSet exported_names(const LintFacts& facts) {
    NameSet names;
    for (const ExportFact& fact : facts.exports) {
        if (fact.name) names.insert(*fact.name);
    }
    return names;
}

// ---- Frontmatter variable positions ---------------------------------------

namespace {

bool is_reserved_key(std::string_view key) {
    return std::find(std::begin(RESERVED_FRONTMATTER_KEYS), std::end(RESERVED_FRONTMATTER_KEYS),
                     key) != std::end(RESERVED_FRONTMATTER_KEYS);
}

std::optional<std::size_t> search_start(std::string_view source) {
    if (const auto at = source.find("---\n"); at != std::string_view::npos) return at + 4;
    if (const auto at = source.find("---\r\n"); at != std::string_view::npos) return at + 5;
    return std::nullopt;
}

// A polynomial hash of a text prefix, two residues modulo the prime
// 2^31 - 1 under bases drawn per call, so that nobody can prepare texts
// whose prefixes collide with a key.
class PrefixHash {
  public:
    explicit PrefixHash(std::uint64_t seed)
        : base1_(2 + seed % (MOD - 3)), base2_(2 + (seed >> 32) % (MOD - 3)) {}

    void reset() { h1_ = h2_ = 0; }
    void add(unsigned char byte) {
        h1_ = reduce(h1_ * base1_ + byte + 1);
        h2_ = reduce(h2_ * base2_ + byte + 1);
    }
    std::uint64_t value() const { return (h1_ << 32) | h2_; }

  private:
    static constexpr std::uint64_t MOD = (std::uint64_t{1} << 31) - 1;
    // x < 2^63; folding the high bits onto the low ones is reduction
    // modulo a Mersenne prime.
    static std::uint64_t reduce(std::uint64_t x) {
        x = (x & MOD) + (x >> 31);
        x = (x & MOD) + (x >> 31);
        return x >= MOD ? x - MOD : x;
    }
    std::uint64_t base1_, base2_;
    std::uint64_t h1_ = 0, h2_ = 0;
};

// Locates every key in one forward pass: at each line start from `start`,
// the line's prefixes that end just before a ":" are looked up by hash
// among the keys not found yet. A line is read no further than the longest
// key, so the pass is linear in the source. A key holding a line feed can
// never stand at one line start and is not looked for.
void locate_keys(std::string_view source, std::size_t start,
                 std::vector<FrontmatterVarFact>& vars) {
    PrefixHash hash(fresh_seed());
    // (hash, index) sorted by hash: one allocation, probed by binary search.
    std::vector<std::pair<std::uint64_t, std::size_t>> by_hash;
    std::size_t longest = 0;
    // The bytes a key can stand on at a line start (":" for the empty key):
    // most lines of a long body start with none of them and are passed at
    // a glance.
    std::array<bool, 256> first_bytes{};
    for (std::size_t index = 0; index < vars.size(); ++index) {
        const std::string& name = vars[index].name;
        if (name.find('\n') != std::string::npos) continue;
        first_bytes[static_cast<unsigned char>(name.empty() ? ':' : name.front())] = true;
        hash.reset();
        for (const char c : name) hash.add(static_cast<unsigned char>(c));
        by_hash.emplace_back(hash.value(), index);
        longest = std::max(longest, name.size());
    }
    std::sort(by_hash.begin(), by_hash.end());
    std::size_t remaining = by_hash.size();
    auto try_keys_at = [&](std::size_t line, std::size_t colon) {
        const auto first = std::lower_bound(by_hash.begin(), by_hash.end(),
                                            std::pair{hash.value(), std::size_t{0}});
        for (auto it = first; it != by_hash.end() && it->first == hash.value(); ++it) {
            FrontmatterVarFact& var = vars[it->second];
            if (var.found || var.name.size() != colon - line) continue;
            if (std::memcmp(var.name.data(), source.data() + line, var.name.size()) != 0) continue;
            var.found = true;
            var.offset = line;
            --remaining;
        }
    };
    for (std::size_t line = start; line < source.size() && remaining > 0;) {
        const std::size_t line_end = std::min(source.find('\n', line), source.size());
        if (line == line_end || !first_bytes[static_cast<unsigned char>(source[line])]) {
            line = line_end + 1;
            continue;
        }
        const std::string_view window = source.substr(line, std::min(line_end - line, longest + 1));
        // Hashing stops at the window's last ":"; a line without one where
        // a key could end is not hashed at all (npos + 1 wraps to 0).
        const std::size_t window_end = line + window.rfind(':') + 1;
        hash.reset();
        for (std::size_t at = line; at < window_end; ++at) {
            if (source[at] == ':') try_keys_at(line, at);
            hash.add(static_cast<unsigned char>(source[at]));
        }
        line = line_end + 1;
    }
}

}  // namespace

Result<std::vector<FrontmatterVarFact>> find_frontmatter_vars(std::string_view source,
                                                              std::string_view frontmatter) {
    std::vector<FrontmatterVarFact> vars;
    auto parsed = parse_frontmatter_yaml(frontmatter);
    if (!parsed) {
        if (parsed.error().kind == ErrorKind::ResourceLimit) return std::unexpected(parsed.error());
        return vars;
    }
    const YamlMapping* mapping = parsed->if_mapping();
    if (!mapping) return vars;
    for (const YamlEntry& entry : *mapping) {
        const std::string* key = entry.key.if_string();
        if (!key || is_reserved_key(*key)) continue;
        vars.push_back({false, 0, *key});
    }
    if (const auto start = search_start(source); start && *start < source.size()) {
        locate_keys(source, *start, vars);
    }
    return vars;
}

}  // namespace zuv::lint
