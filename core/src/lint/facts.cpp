// The facts pass and the frontmatter variable positions.
#include "lint/facts.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "frontmatter.hpp"
#include "platform/native_stack.hpp"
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

bool collect_arg_refs(const CallArg& arg, LintFacts& facts) {
    if (const auto* variable = std::get_if<VariableExpr>(&arg)) {
        facts.used_variables.insert(variable->name);
    } else if (const auto* path = std::get_if<DotPathExpr>(&arg)) {
        facts.used_variables.insert(path->root);
    } else if (const auto* call = std::get_if<CallExpr>(&arg)) {
        // A nested call is one level deeper.
        if (native_stack_exhausted()) return false;
        facts.called_functions.insert(call->name);
        for (const CallArg& inner : call->args) {
            if (!collect_arg_refs(inner, facts)) return false;
        }
    }
    return true;
}

bool collect_expr_refs(const Expr& expr, LintFacts& facts) {
    if (const auto* variable = std::get_if<VariableExpr>(&expr)) {
        facts.used_variables.insert(variable->name);
    } else if (const auto* path = std::get_if<DotPathExpr>(&expr)) {
        facts.used_variables.insert(path->root);
    } else if (const auto* call = std::get_if<CallExpr>(&expr)) {
        facts.called_functions.insert(call->name);
        for (const CallArg& arg : call->args) {
            if (!collect_arg_refs(arg, facts)) return false;
        }
    } else if (const auto* qualified = std::get_if<QualifiedCallExpr>(&expr)) {
        // The function name of a qualified call names nothing of this template.
        facts.used_aliases.insert(qualified->namespace_name);
        for (const CallArg& arg : qualified->args) {
            if (!collect_arg_refs(arg, facts)) return false;
        }
    }
    return true;
}

// "||" over "&&" over comparisons: the grammar nests conditions no deeper.
bool collect_condition_refs(const Condition& condition, LintFacts& facts) {
    return std::visit(
        [&](const auto& node) {
            using T = std::decay_t<decltype(node)>;
            if constexpr (std::is_same_v<T, TruthyCondition> || std::is_same_v<T, NotCondition>) {
                return collect_expr_refs(node.expr, facts);
            } else if constexpr (std::is_same_v<T, EqCondition> || std::is_same_v<T, NeCondition>) {
                return collect_expr_refs(node.left, facts) && collect_expr_refs(node.right, facts);
            } else {
                for (const Condition& operand : node.operands) {
                    if (!collect_condition_refs(operand, facts)) return false;
                }
                return true;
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

// Why a walk stopped.
enum class Stop : std::uint8_t { None, TooDeep, StackInBodies, StackInCalls };

// One run of the facts pass. A level of the walk returns only whether it
// went on and leaves why it stopped here, so that its frame holds no error
// record: 64 levels then fit in a small thread stack.
struct FactsWalk {
    LintFacts& facts;
    FactsScope& scope;
    Stop stop = Stop::None;

    bool halt(Stop why) {
        stop = why;
        return false;
    }
    bool refs(bool recorded) { return recorded || halt(Stop::StackInCalls); }

    // The nodes of a body at `depth`.
    bool walk(const NodeList& nodes, std::size_t depth);
    // A body one level below `depth`.
    bool child(const NodeList& body, std::size_t depth) {
        if (native_stack_exhausted()) return halt(Stop::StackInBodies);
        return walk(body, depth + 1);
    }
    bool walk_if(const IfNode& node, std::size_t depth);
    bool walk_for(const ForNode& node, std::size_t depth);
    // A node that is not text or an interpolation.
    bool walk_block(const Node& node, std::size_t depth);

    // Out of line, so that their locals take no room in the frames of the
    // recursion.
    [[gnu::noinline]] void enter_loop(const ForNode& node);
    [[gnu::noinline]] void leave_loop(const ForNode& node);
    [[gnu::noinline]] void record_define(const FunctionDef& node, std::size_t depth);
    [[gnu::noinline]] void record_import(const ImportNode& node, std::size_t depth);
    [[gnu::noinline]] void record_export(const ExportNode& node, std::size_t depth);

    Result<void> result() const;
};

bool FactsWalk::walk_if(const IfNode& node, std::size_t depth) {
    if (!refs(collect_condition_refs(node.condition, facts))) return false;
    if (!child(node.then_body, depth)) return false;
    for (const ElseIfBranch& branch : node.elseifs) {
        if (!refs(collect_condition_refs(branch.condition, facts))) return false;
        if (!child(branch.body, depth)) return false;
    }
    return !node.else_body || child(*node.else_body, depth);
}

bool FactsWalk::walk_for(const ForNode& node, std::size_t depth) {
    if (!refs(collect_expr_refs(node.iterable, facts))) return false;
    enter_loop(node);
    const bool walked = child(node.body, depth);
    leave_loop(node);
    return walked;
}

void FactsWalk::enter_loop(const ForNode& node) {
    check_loop_var_shadowing(node.var, node.offset, scope, facts);
    if (node.key) check_loop_var_shadowing(*node.key, node.offset, scope, facts);
    // Pushed only now, so that a key equal to the same loop's value
    // variable is not taken for shadowing.
    scope.loop_vars.push_back(node.var);
    if (node.key) scope.loop_keys.push_back(*node.key);
}

void FactsWalk::leave_loop(const ForNode& node) {
    scope.loop_vars.pop_back();
    if (node.key) scope.loop_keys.pop_back();
}

void FactsWalk::record_define(const FunctionDef& node, std::size_t depth) {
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
}

void FactsWalk::record_import(const ImportNode& node, std::size_t depth) {
    facts.imports.push_back(import_fact(node, depth == 0));
}

void FactsWalk::record_export(const ExportNode& node, std::size_t depth) {
    facts.has_exports = true;
    facts.exports.push_back(export_fact(node, depth == 0));
}

bool FactsWalk::walk_block(const Node& node, std::size_t depth) {
    switch (node.kind()) {
        case NodeKind::Text:
        case NodeKind::EscapedBrace:
        case NodeKind::Interpolation:
            break;  // taken by `walk`
        case NodeKind::If:
            return walk_if(node.get<IfNode>(), depth);
        case NodeKind::For:
            return walk_for(node.get<ForNode>(), depth);
        case NodeKind::Define: {
            const auto& define = node.get<FunctionDef>();
            record_define(define, depth);
            return child(define.body, depth);
        }
        case NodeKind::Import:
            record_import(node.get<ImportNode>(), depth);
            return true;
        case NodeKind::Export:
            record_export(node.get<ExportNode>(), depth);
            return true;
        case NodeKind::Include:
            facts.included_aliases.insert(node.get<IncludeNode>().alias);
            return true;
        case NodeKind::Message: {
            // A role such as {{ lib.role() }} uses its names like any
            // interpolation; counting them as unused would invite a removal
            // that breaks the template.
            const auto& message = node.get<MessageNode>();
            if (!refs(collect_expr_refs(message.role, facts))) return false;
            return child(message.body, depth);
        }
        case NodeKind::Block:
            return child(node.get<BlockNode>().body, depth);
    }
    return true;
}

bool FactsWalk::walk(const NodeList& nodes, std::size_t depth) {
    if (depth > MAX_FACTS_DEPTH) return halt(Stop::TooDeep);
    // Text and interpolations, most of a body, are taken here.
    for (const Node& node : nodes) {
        switch (node.kind()) {
            case NodeKind::Text:
            case NodeKind::EscapedBrace:
                break;
            case NodeKind::Interpolation:
                if (!refs(collect_expr_refs(node.get<InterpolationNode>().expr, facts))) {
                    return false;
                }
                break;
            default:
                if (!walk_block(node, depth)) return false;
                break;
        }
    }
    return true;
}

Result<void> FactsWalk::result() const {
    switch (stop) {
        case Stop::None:
            return {};
        case Stop::TooDeep:
            return std::unexpected(make_error(
                ErrorKind::ResourceLimit,
                "template nesting exceeds maximum depth of " + std::to_string(MAX_FACTS_DEPTH)));
        case Stop::StackInBodies:
            return std::unexpected(make_error(
                ErrorKind::ResourceLimit,
                "template nesting too deep to lint (" + std::string(NATIVE_STACK_EXHAUSTED) + ")"));
        case Stop::StackInCalls:
            return std::unexpected(make_error(ErrorKind::ResourceLimit,
                                              "nested function calls too deep to lint (" +
                                                  std::string(NATIVE_STACK_EXHAUSTED) + ")"));
    }
    return {};
}

}  // namespace

Result<void> collect_lint_facts(const NodeList& nodes, LintFacts& facts, FactsScope& scope,
                                std::size_t depth) {
    FactsWalk walk{facts, scope};
    walk.walk(nodes, depth);
    return walk.result();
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
