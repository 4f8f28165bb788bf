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
// key, so the pass is linear in the source. A key holding a line feed
// stands on more than one line and is left to `locate_keys_across_lines`;
// true when there is one.
bool locate_keys(std::string_view source, std::size_t start,
                 std::vector<FrontmatterVarFact>& vars) {
    PrefixHash hash(fresh_seed());
    // (hash, index) sorted by hash: one allocation, probed by binary search.
    std::vector<std::pair<std::uint64_t, std::size_t>> by_hash;
    std::size_t longest = 0;
    // The bytes a key can stand on at a line start (":" for the empty key):
    // most lines of a long body start with none of them and are passed at
    // a glance.
    std::array<bool, 256> first_bytes{};
    bool across_lines = false;
    for (std::size_t index = 0; index < vars.size(); ++index) {
        const std::string& name = vars[index].name;
        if (name.find('\n') != std::string::npos) {
            across_lines = true;
            continue;
        }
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
    return across_lines;
}

// ---- Keys that hold a line feed

// The hits of many needles in one pass over a text: the automaton of
// Aho and Corasick. A state is the longest end of the text read so far
// that begins some needle; from each state the nearest shorter such end
// (`fail_`) leads to the needles that end where it does.
class NeedleAutomaton {
  public:
    static constexpr std::int32_t NONE = -1;

    explicit NeedleAutomaton(const std::vector<std::string>& needles);

    std::int32_t step(std::int32_t state, unsigned char byte) const {
        while (state != 0) {
            const auto first = child_begin_[state];
            const auto count = child_begin_[state + 1] - first;
            // Most nodes lie on the path of one needle.
            if (count == 1) {
                if (child_byte_[first] == byte) return child_node_[first];
            } else if (const std::int32_t next = child(first, count, byte); next != NONE) {
                return next;
            }
            state = fail_[state];
        }
        return root_next_[byte];
    }

    // The nearest node at or above `state` where a needle still looked for
    // ends, or NONE; then the next one above `node`. Nodes retired on the
    // way are skipped for good.
    std::int32_t first_live(std::int32_t state) {
        const std::int32_t out = out_[state];
        return out == NONE || !retired_[out] ? out : pass_retired(state);
    }
    std::int32_t next_live(std::int32_t node) { return first_live(fail_[node]); }
    // Every needle ending at `node` was found.
    void retire(std::int32_t node) { retired_[node] = true; }

    // The needles (by index) that end at a node, one after the other.
    std::int32_t first_needle(std::int32_t node) const { return first_needle_[node]; }
    std::int32_t next_needle(std::int32_t needle) const { return next_needle_[needle]; }

  private:
    std::int32_t child(std::uint32_t first, std::uint32_t count, unsigned char byte) const;
    std::int32_t pass_retired(std::int32_t state);
    // Where to go on from a retired node.
    std::int32_t above_retired(std::int32_t node) const {
        return out_[node] != node ? out_[node] : out_[fail_[node]];
    }

    std::array<std::int32_t, 256> root_next_{};
    // The children of node n: bytes and nodes [child_begin_[n], child_begin_[n + 1]),
    // in byte order.
    std::vector<std::uint32_t> child_begin_;
    std::vector<unsigned char> child_byte_;
    std::vector<std::int32_t> child_node_;
    std::vector<std::int32_t> fail_;
    // The nearest node at or above where a needle ends; a retired node
    // leads on to the next one once it was passed.
    std::vector<std::int32_t> out_;
    std::vector<bool> retired_;
    std::vector<std::int32_t> first_needle_;
    std::vector<std::int32_t> next_needle_;
};

NeedleAutomaton::NeedleAutomaton(const std::vector<std::string>& needles)
    : next_needle_(needles.size(), NONE) {
    // Inserted in byte order, a needle shares with the one before it the
    // path of their common beginning, and each node's children come about
    // in byte order.
    std::vector<std::size_t> order(needles.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return needles[a] < needles[b]; });
    std::vector<std::int32_t> parent{NONE}, depth{0};
    std::vector<unsigned char> byte{0};
    first_needle_.push_back(NONE);
    std::vector<std::int32_t> path{0};
    std::string_view previous;
    for (const std::size_t index : order) {
        const std::string_view needle = needles[index];
        std::size_t common = 0;
        while (common < needle.size() && common < previous.size() &&
               needle[common] == previous[common]) {
            ++common;
        }
        path.resize(common + 1);
        for (std::size_t d = common; d < needle.size(); ++d) {
            const auto node = static_cast<std::int32_t>(parent.size());
            parent.push_back(path.back());
            byte.push_back(static_cast<unsigned char>(needle[d]));
            depth.push_back(static_cast<std::int32_t>(d + 1));
            first_needle_.push_back(NONE);
            path.push_back(node);
        }
        const std::int32_t end = path.back();
        next_needle_[index] = first_needle_[end];
        first_needle_[end] = static_cast<std::int32_t>(index);
        previous = needle;
    }
    const std::size_t nodes = parent.size();
    child_begin_.assign(nodes + 1, 0);
    for (std::size_t node = 1; node < nodes; ++node) ++child_begin_[parent[node] + 1];
    for (std::size_t node = 0; node < nodes; ++node) child_begin_[node + 1] += child_begin_[node];
    child_byte_.resize(nodes - 1);
    child_node_.resize(nodes - 1);
    std::vector<std::uint32_t> fill(child_begin_.begin(), child_begin_.end() - 1);
    for (std::size_t node = 1; node < nodes; ++node) {
        const std::uint32_t at = fill[parent[node]]++;
        child_byte_[at] = byte[node];
        child_node_[at] = static_cast<std::int32_t>(node);
    }
    for (std::uint32_t at = child_begin_[0]; at < child_begin_[1]; ++at) {
        root_next_[child_byte_[at]] = child_node_[at];
    }
    // Shallower nodes first: a node's fail link lies above it.
    std::vector<std::size_t> by_depth(nodes);
    for (std::size_t i = 0; i < nodes; ++i) by_depth[i] = i;
    std::stable_sort(by_depth.begin(), by_depth.end(),
                     [&](std::size_t a, std::size_t b) { return depth[a] < depth[b]; });
    fail_.assign(nodes, 0);
    out_.assign(nodes, NONE);
    retired_.assign(nodes, false);
    for (const std::size_t node : by_depth) {
        if (node == 0) continue;
        const std::int32_t up = parent[node];
        fail_[node] = up == 0 ? 0 : step(fail_[up], byte[node]);
        out_[node] = first_needle_[node] != NONE ? static_cast<std::int32_t>(node)
                                                 : out_[fail_[node]];
    }
}

std::int32_t NeedleAutomaton::child(std::uint32_t first, std::uint32_t count,
                                    unsigned char byte) const {
    const auto begin = child_byte_.begin() + first;
    const auto end = begin + count;
    const auto at = count <= 8 ? std::find(begin, end, byte) : std::lower_bound(begin, end, byte);
    if (at == end || *at != byte) return NONE;
    return child_node_[static_cast<std::size_t>(at - child_byte_.begin())];
}

std::int32_t NeedleAutomaton::pass_retired(std::int32_t state) {
    std::int32_t live = out_[state];
    while (live != NONE && retired_[live]) live = above_retired(live);
    // Every retired node passed now leads straight to `live`.
    std::int32_t at = out_[state];
    out_[state] = live;
    while (at != NONE && at != live) {
        const std::int32_t next = above_retired(at);
        out_[at] = live;
        at = next;
    }
    return live;
}

// Whether a hit of `needle` that counts (one at a line start) can begin
// inside an earlier hit, which makes the search pass it over: it would
// begin right after a line feed of the earlier hit, where an end of the
// needle that also begins it starts.
bool overlaps_itself_after_line_feed(std::string_view needle) {
    // border[i]: the longest proper end of needle[0..i] that also begins it.
    std::vector<std::size_t> border(needle.size(), 0);
    for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
        while (k > 0 && needle[i] != needle[k]) k = border[k - 1];
        if (needle[i] == needle[k]) ++k;
        border[i] = k;
    }
    for (std::size_t b = border.back(); b > 0; b = border[b - 1]) {
        if (needle[needle.size() - b - 1] == '\n') return true;
    }
    return false;
}

// Locates the keys that hold a line feed, all in one pass over the source
// from `start` (which follows a line feed). A hit that counts stands at a
// line start, so each such needle is looked for with the line feed before
// it: every hit of that is one that counts, and the first is the key's
// place. Only a needle that can overlap itself after one of its line feeds
// (a key such as "b:\nb") may have that first hit passed over, inside a
// hit that does not count; those are followed hit by hit as the search
// goes, each resuming after the end of a hit that does not count.
void locate_keys_across_lines(std::string_view source, std::size_t start,
                              std::vector<FrontmatterVarFact>& vars) {
    struct Needle {
        std::size_t var;
        std::size_t length;         // of the key and ":"
        bool every_hit;             // followed hit by hit
        std::size_t next_hit_from;  // every_hit: where the search goes on
    };
    std::vector<Needle> needles;
    std::vector<std::string> texts;
    for (std::size_t index = 0; index < vars.size(); ++index) {
        const std::string& name = vars[index].name;
        if (name.find('\n') == std::string::npos) continue;
        std::string needle = name + ':';
        const bool every_hit = overlaps_itself_after_line_feed(needle);
        needles.push_back({index, needle.size(), every_hit, start});
        texts.push_back(every_hit ? std::move(needle) : '\n' + needle);
    }
    if (needles.empty()) return;
    NeedleAutomaton automaton(texts);
    std::size_t remaining = needles.size();
    std::int32_t state = 0;
    for (std::size_t at = start - 1; at < source.size() && remaining > 0; ++at) {
        state = automaton.step(state, static_cast<unsigned char>(source[at]));
        for (std::int32_t node = automaton.first_live(state); node != NeedleAutomaton::NONE;
             node = automaton.next_live(node)) {
            bool all_found = true;
            for (std::int32_t index = automaton.first_needle(node); index != NeedleAutomaton::NONE;
                 index = automaton.next_needle(index)) {
                Needle& needle = needles[static_cast<std::size_t>(index)];
                FrontmatterVarFact& var = vars[needle.var];
                if (var.found) continue;
                const std::size_t hit = at + 1 - needle.length;
                if (needle.every_hit) {
                    if (hit < needle.next_hit_from) {
                        all_found = false;
                        continue;
                    }
                    if (source[hit - 1] != '\n') {
                        needle.next_hit_from = hit + needle.length;
                        all_found = false;
                        continue;
                    }
                }
                var.found = true;
                var.offset = hit;
                --remaining;
            }
            if (all_found) automaton.retire(node);
        }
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
        if (locate_keys(source, *start, vars)) locate_keys_across_lines(source, *start, vars);
    }
    return vars;
}

}  // namespace zuv::lint
