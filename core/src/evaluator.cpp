// The evaluator's node walkers (markdown and messages mode), `@for` loops,
// `@include`, `@message` blocks and the entry points.
//
// One walker serves both modes. It keeps the node bodies it is inside on an
// explicit stack shared by the whole evaluation (`EvalContext::walk`), so nesting
// `@if`, `@for`, `@block` and `@message` costs heap, not native stack; only
// user-function calls recurse natively. Markdown output is appended to one
// growing text per walk: a body's output is never built apart and copied
// into its parent.
#include "evaluator.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "builtins.hpp"
#include "display.hpp"
#include "evaluator_internal.hpp"
#include "platform/native_stack.hpp"
#include "platform/unicode.hpp"

namespace zuv {

namespace detail {

inline WalkLevel body_level(const Node* begin, const Node* end) {
    WalkLevel level;
    level.next = begin;
    level.end = end;
    return level;
}

}  // namespace detail

namespace {

using detail::WalkLevel;

[[gnu::cold]] CompileError resource_limit(std::string detail) {
    return make_error(ErrorKind::ResourceLimit, std::move(detail));
}

void add_warning(EvalContext& ctx, std::string text) {
    if (ctx.warnings.size() < MAX_INCLUDE_WARNINGS) ctx.warnings.push_back(std::move(text));
}

[[gnu::cold]] std::string include_warning(const ModuleBinding& binding, std::string_view alias) {
    const std::string shown = escape_for_display(std::string(alias));
    std::string text = "warning: @include of '" + shown + "' produced empty output — ";
    if (binding.body_not_exported) {
        text += "module has body text, but its explicit @export list does not export 'prompt'; "
                "add `@export prompt` to the module, or call its functions directly: {{";
    } else {
        text += "module has no body text; to use the module's functions, call them directly: {{";
    }
    text += shown;
    text += ".fn()}}";
    return text;
}

// ---- Loops -------------------------------------------------------------------

// Checks the iterable's shape and size; the number of iterations it gives.
Result<std::size_t> loop_count(const ForNode& node, const Value& items) {
    if (!node.key) {
        if (items.is_object()) {
            return std::unexpected(syntax_error(
                "to iterate over an object's entries, use `@for key, value in obj:` syntax"));
        }
        if (!items.is_array()) {
            return std::unexpected(make_error(
                ErrorKind::TypeError,
                "expected array for @for loop, got " + std::string(items.type_name())));
        }
        const std::size_t count = items.as_array().size();
        if (count > MAX_LOOP_ITEMS) {
            return std::unexpected(resource_limit(
                "array has " + std::to_string(count) +
                " elements, exceeding maximum loop iteration limit of " +
                std::to_string(MAX_LOOP_ITEMS)));
        }
        return count;
    }
    if (!items.is_object()) {
        return std::unexpected(syntax_error("key-value iteration requires an object, but got " +
                                            std::string(items.type_name())));
    }
    const std::size_t count = items.as_object().size();
    if (count > MAX_LOOP_ITEMS) {
        return std::unexpected(resource_limit(
            "object has " + std::to_string(count) +
            " entries, exceeding maximum loop iteration limit of " +
            std::to_string(MAX_LOOP_ITEMS)));
    }
    return count;
}

// ---- The walker --------------------------------------------------------------

enum class WalkMode : std::uint8_t { Markdown, Messages };

class Walker {
public:
    // Markdown mode: appends to `out`.
    Walker(Scope& scope, EvalContext& ctx, std::string& out)
        : scope_(scope), ctx_(ctx), mode_(WalkMode::Markdown), out_(&out), start_(out.size()),
          base_(ctx.map_builder ? ctx.map_builder->cursor : 0) {}

    // Messages mode: appends to `messages`.
    Walker(Scope& scope, EvalContext& ctx, std::vector<Message>& messages,
           std::string_view source_name, std::string_view source_text)
        : scope_(scope), ctx_(ctx), mode_(WalkMode::Messages), messages_(&messages),
          source_name_(source_name), source_text_(source_text) {}

    Result<void> run(std::span<const Node> nodes);

private:
    std::pmr::vector<WalkLevel>& levels() { return ctx_.walk; }
    MapBuilder* builder() { return ctx_.map_builder ? &*ctx_.map_builder : nullptr; }

    // Absolute output offset of the next byte this walk appends.
    std::uint32_t position() const {
        return saturate_u32(static_cast<std::uint64_t>(base_) + (out_->size() - start_));
    }
    void sync_cursor() {
        if (MapBuilder* map = builder(); map != nullptr && out_ != nullptr) map->cursor = position();
    }
    void expect_cursor(const MapBuilder& map, const char* node_kind) const;

    [[gnu::noinline]] Result<void> finish_level(std::size_t floor);
    Result<void> after_node();
    // On the path of every nested call: its helpers are kept out of line so
    // that their locals do not enlarge each nesting level's frame.
    Result<bool> step(const Node& node);
    bool push_body(const NodeList& body);

    void text(const TextNode& node);
    Result<void> interpolation(const InterpolationNode& node);
    [[gnu::noinline]] Result<void> mapped_interpolation(const InterpolationNode& node,
                                                        MapBuilder& map);
    [[gnu::noinline]] void escaped_brace(const EscapedBraceNode& node);
    [[gnu::noinline]] Result<void> include(const IncludeNode& node);
    void copy_included_segments(const ModuleSourceMap& map, std::uint32_t at);
    [[gnu::noinline]] Result<void> messages_text(const TextNode& node);

    [[gnu::noinline]] Result<const NodeList*> choose_branch(const IfNode& node);
    [[gnu::noinline]] Result<bool> start_loop(const ForNode& node);
    [[gnu::noinline]] Result<void> begin_iteration(std::size_t level_index);

    Scope& scope_;
    EvalContext& ctx_;
    WalkMode mode_;
    std::string* out_ = nullptr;
    std::size_t start_ = 0;     // out_->size() when the walk began
    std::uint32_t base_ = 0;    // the builder's cursor when the walk began
    std::vector<Message>* messages_ = nullptr;
    std::string_view source_name_;
    std::string_view source_text_;
};

// Leaves the level stack and the scope as the walk found them, whichever
// way it ends; on success both are already back at their floors.
class WalkUnwind {
public:
    WalkUnwind(std::pmr::vector<WalkLevel>& levels, Scope& scope)
        : levels_(levels), scope_(scope), level_floor_(levels.size()),
          frame_floor_(scope.frame_count()) {}
    ~WalkUnwind() {
        if (levels_.size() > level_floor_) {
            levels_.erase(levels_.begin() + static_cast<std::ptrdiff_t>(level_floor_),
                          levels_.end());
        }
        while (scope_.frame_count() > frame_floor_) {
            if (!scope_.pop_frame()) break;
        }
    }
    WalkUnwind(const WalkUnwind&) = delete;
    WalkUnwind& operator=(const WalkUnwind&) = delete;
    std::size_t level_floor() const noexcept { return level_floor_; }

private:
    std::pmr::vector<WalkLevel>& levels_;
    Scope& scope_;
    std::size_t level_floor_;
    std::size_t frame_floor_;
};

Result<void> Walker::run(std::span<const Node> nodes) {
    WalkUnwind unwind(levels(), scope_);
    const std::size_t floor = unwind.level_floor();
    levels().push_back(detail::body_level(nodes.data(), nodes.data() + nodes.size()));
    while (levels().size() > floor) {
        WalkLevel& level = levels().back();
        if (level.next == level.end) {
            if (auto done = finish_level(floor); !done) return done;
            continue;
        }
        const Node& node = *level.next++;
        auto pushed = step(node);  // may grow the stack: `level` is stale after it
        if (!pushed) return std::unexpected(std::move(pushed.error()));
        if (!*pushed) {
            if (auto checked = after_node(); !checked) return checked;
        }
    }
    return {};
}

// A body has run out of nodes: a loop body starts its next iteration, any
// other body is left, which completes the node that opened it.
Result<void> Walker::finish_level(std::size_t floor) {
    WalkLevel& level = levels().back();
    if (level.loop != nullptr) {
        if (level.begun < level.count) return begin_iteration(levels().size() - 1);
        if (auto popped = scope_.pop_frame(); !popped) return popped;
    }
    levels().pop_back();
    if (levels().size() > floor) return after_node();
    return {};
}

// Runs after every node of every body: the cursor follows the output, and
// the output may not outgrow its limit. The whole walk is measured, which
// also bounds a loop's text after each iteration's every node.
inline Result<void> Walker::after_node() {
    if (mode_ != WalkMode::Markdown) return {};
    sync_cursor();
    if (out_->size() - start_ > MAX_OUTPUT_BYTES) [[unlikely]] {
        return std::unexpected(output_too_large());
    }
    return {};
}

void Walker::expect_cursor(const MapBuilder& map, const char* node_kind) const {
    if (map.cursor == position()) return;
    throw std::logic_error(std::string("source-map cursor desynchronised from the output length at ") +
                           node_kind +
                           " node: every following segment would map to the wrong output offset");
}

bool Walker::push_body(const NodeList& body) {
    sync_cursor();
    levels().push_back(detail::body_level(body.begin(), body.end()));
    return true;
}

// Handles one node; true when it opened a body that the walk enters next
// (the node then completes when that body is left).
Result<bool> Walker::step(const Node& node) {
    const bool markdown = mode_ == WalkMode::Markdown;
    switch (node.kind()) {
        case NodeKind::Text: {
            const auto& text_node = node.get<TextNode>();
            if (markdown) {
                text(text_node);
                return false;
            }
            if (auto done = messages_text(text_node); !done) {
                return std::unexpected(std::move(done.error()));
            }
            return false;
        }
        case NodeKind::Interpolation: {
            const auto& interp = node.get<InterpolationNode>();
            if (!markdown) {
                return std::unexpected(mixed_content_error_at(source_name_, source_text_,
                                                              interp.offset, interp.length));
            }
            if (auto done = interpolation(interp); !done) return std::unexpected(std::move(done.error()));
            return false;
        }
        case NodeKind::EscapedBrace:
            if (markdown) escaped_brace(node.get<EscapedBraceNode>());
            return false;
        case NodeKind::If: {
            sync_cursor();
            auto branch = choose_branch(node.get<IfNode>());
            if (!branch) return std::unexpected(std::move(branch.error()));
            return *branch != nullptr && push_body(**branch);
        }
        case NodeKind::For:
            sync_cursor();
            return start_loop(node.get<ForNode>());
        case NodeKind::Define:
        case NodeKind::Import:
        case NodeKind::Export:
            return false;
        case NodeKind::Include: {
            const auto& include_node = node.get<IncludeNode>();
            if (!markdown) {
                add_warning(ctx_, "warning: @include '" +
                                      escape_for_display(std::string(include_node.alias)) +
                                      "' inside messages mode is ignored");
                return false;
            }
            if (auto done = include(include_node); !done) return std::unexpected(std::move(done.error()));
            return false;
        }
        case NodeKind::Message: {
            const auto& message = node.get<MessageNode>();
            if (markdown) return push_body(message.body);  // the role is not evaluated
            if (auto done = eval_message(message, scope_, ctx_, *messages_); !done) {
                return std::unexpected(std::move(done.error()));
            }
            return false;
        }
        case NodeKind::Block:
            return push_body(node.get<BlockNode>().body);
    }
    return false;
}

void Walker::text(const TextNode& node) {
    if (MapBuilder* map = builder(); map != nullptr && map->suppress_depth == 0) {
        expect_cursor(*map, "a Text");
        map->push_segment(position(), saturate_u32(node.offset), saturate_u32(node.text.size()));
    }
    out_->append(node.text);
}

Result<void> Walker::interpolation(const InterpolationNode& node) {
    ctx_.call_output_mapped = false;
    if (MapBuilder* map = builder()) return mapped_interpolation(node, *map);
    return detail::interpolate(node.expr, scope_, ctx_, *out_);
}

Result<void> Walker::mapped_interpolation(const InterpolationNode& node, MapBuilder& map) {
    if (map.suppress_depth == 0) expect_cursor(map, "an Interpolation");
    map.cursor = position();
    const std::uint32_t at = position();
    if (auto done = detail::interpolate(node.expr, scope_, ctx_, *out_); !done) return done;
    MapBuilder* after = builder();
    if (after != nullptr && after->suppress_depth == 0 && !ctx_.call_output_mapped) {
        after->push_segment(at, saturate_u32(node.offset), saturate_u32(node.length));
    }
    return {};
}

void Walker::escaped_brace(const EscapedBraceNode& node) {
    if (MapBuilder* map = builder(); map != nullptr && map->suppress_depth == 0) {
        expect_cursor(*map, "an EscapedBrace");
        map->push_segment(position(), saturate_u32(node.offset), 3);  // the source's "\{{"
    }
    out_->append("{{");
}

Result<void> Walker::include(const IncludeNode& node) {
    sync_cursor();
    const ModuleBinding* binding = scope_.lookup_module(node.alias);
    if (binding == nullptr) return std::unexpected(make_error(ErrorKind::UndefinedVar, node.alias));
    if (!binding->output) {
        add_warning(ctx_, include_warning(*binding, node.alias));
        return {};
    }
    const std::uint32_t at = position();
    out_->append(*binding->output);
    if (MapBuilder* map = builder();
        map != nullptr && map->suppress_depth == 0 && binding->source_map) {
        copy_included_segments(*binding->source_map, at);
    }
    return {};
}

// The module's own segments, moved to where its output landed. They name
// their own sources, registered once per evaluation. Like every other
// segment they are not recorded inside an unmapped call: the text of a call
// made for its value lands nowhere in the output, and the output of an
// interpolated unmapped call is trimmed without its segments being moved
// and is covered by the interpolation's own segment.
void Walker::copy_included_segments(const ModuleSourceMap& map, std::uint32_t at) {
    MapBuilder& target = *builder();
    auto [found, inserted] = ctx_.include_source_indices.try_emplace(&map);
    std::vector<std::uint32_t>& indices = found->second;
    if (inserted) {
        indices.reserve(map.sources.size());
        for (const auto& [key, text] : map.sources) {
            indices.push_back(target.add_source(key, key, text));
        }
    }
    for (const MapSegment& segment : map.segments) {
        if (target.segments.size() >= MAX_SOURCE_MAP_SEGMENTS) {
            target.truncated = true;  // every later segment would be refused too
            return;
        }
        const std::uint32_t source = segment.source_index < indices.size()
                                         ? indices[segment.source_index]
                                         : UINT32_MAX;  // dropped when the map is built
        target.push_raw_segment({saturate_u32(static_cast<std::uint64_t>(at) +
                                              segment.generated_offset),
                                 source, segment.source_offset, segment.length});
    }
}

// Outside `@message` blocks only white space may stand.
Result<void> Walker::messages_text(const TextNode& node) {
    const std::string_view rest = unicode::trim_start(node.text);
    const std::string_view visible = unicode::trim_end(rest);
    if (visible.empty()) return {};
    const std::uint64_t lead = node.text.size() - rest.size();
    return std::unexpected(
        mixed_content_error_at(source_name_, source_text_, node.offset + lead, visible.size()));
}

// The body to render, or null when no branch holds. Conditions after the
// first true one are never evaluated.
Result<const NodeList*> Walker::choose_branch(const IfNode& node) {
    auto holds = eval_condition(node.condition, scope_, ctx_, node.offset);
    if (!holds) return std::unexpected(std::move(holds.error()));
    if (*holds) return &node.then_body;
    for (const ElseIfBranch& branch : node.elseifs) {
        auto branch_holds = eval_condition(branch.condition, scope_, ctx_, branch.offset);
        if (!branch_holds) return std::unexpected(std::move(branch_holds.error()));
        if (*branch_holds) return &branch.body;
    }
    return node.else_body ? &*node.else_body : nullptr;
}

Result<bool> Walker::start_loop(const ForNode& node) {
    auto items = eval_expr(node.iterable, scope_, ctx_);
    if (!items) return std::unexpected(std::move(items.error()));
    auto count = loop_count(node, *items);
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count == 0) return false;  // spends no budget
    WalkLevel level = detail::body_level(node.body.begin(), node.body.begin());
    level.loop = &node;
    level.items = std::move(*items);
    level.count = *count;
    if (node.key) level.entry = level.items.as_object().begin();
    levels().push_back(std::move(level));
    scope_.push_frame();  // the loop variables' frame, kept for every iteration
    if (auto begun = begin_iteration(levels().size() - 1); !begun) {
        return std::unexpected(std::move(begun.error()));
    }
    return true;
}

// Counts the iteration against the shared budget, binds the loop variables
// in the loop's frame (replacing the last iteration's) and rewinds the level
// to the body's first node. The body binds nothing in that frame itself.
Result<void> Walker::begin_iteration(std::size_t level_index) {
    if (++ctx_.counters.loop_iterations > MAX_LOOP_ITERATIONS) {
        return std::unexpected(resource_limit(
            "total loop iterations exceeded maximum of " + std::to_string(MAX_LOOP_ITERATIONS) +
            " across all loops in this compilation"));
    }
    WalkLevel& level = levels()[level_index];
    const ForNode& node = *level.loop;
    if (node.key) {
        const auto& [key, value] = *level.entry++;
        scope_.set_variable(*node.key, Value::string(key));
        scope_.set_variable(node.var, value);  // when both names are equal, the value wins
    } else {
        scope_.set_variable(node.var, level.items.as_array()[level.begun]);
    }
    ++level.begun;
    level.next = node.body.begin();
    level.end = node.body.end();
    sync_cursor();
    return {};
}

}  // namespace

// ---- Context -----------------------------------------------------------------

EvalContext::EvalContext(std::vector<std::string>& warning_list, std::string_view name,
                         std::string_view text)
    : warnings(warning_list), source_name(name), source_text(text) {}

EvalContext::~EvalContext() = default;

namespace detail {

bool stack_exhausted(EvalContext& ctx) noexcept {
    if (!ctx.stack_known) {
        const StackBounds& bounds = thread_stack_bounds();
        ctx.stack_low = bounds.low;
        ctx.stack_floor = bounds.floor;
        ctx.stack_known = true;
    }
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // A frame outside the thread's own stack (a coroutine's) is not guarded.
    return here >= ctx.stack_low && here < ctx.stack_floor;
}

CompileError stack_exhausted_error(std::string_view name) {
    return make_error(ErrorKind::Recursion,
                      std::string(name) + " (" + std::string(NATIVE_STACK_EXHAUSTED) + ")");
}

Result<void> render_into(std::span<const Node> nodes, Scope& scope, EvalContext& ctx,
                         std::string& out) {
    return Walker(scope, ctx, out).run(nodes);
}

}  // namespace detail

// ---- Walkers -----------------------------------------------------------------

Result<std::string> render_nodes(std::span<const Node> nodes, Scope& scope, EvalContext& ctx) {
    std::string out;
    if (auto done = detail::render_into(nodes, scope, ctx, out); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return out;
}

Result<void> render_messages(std::span<const Node> nodes, Scope& scope, EvalContext& ctx,
                             std::vector<Message>& messages, std::string_view source_name,
                             std::string_view source_text) {
    return Walker(scope, ctx, messages, source_name, source_text).run(nodes);
}

Result<void> eval_message(const MessageNode& node, Scope& scope, EvalContext& ctx,
                          std::vector<Message>& messages) {
    auto role = eval_expr(node.role, scope, ctx);
    if (!role) return std::unexpected(std::move(role.error()));
    if (!role->is_string()) {
        return std::unexpected(make_error(ErrorKind::TypeError,
                                          "@message role must evaluate to a string, but got " +
                                              std::string(role->type_name())));
    }
    if (unicode::trim(role->as_string()).empty()) {
        return std::unexpected(make_error(ErrorKind::TypeError,
                                          "@message role must evaluate to a non-empty string"));
    }
    std::string body;
    if (auto done = detail::render_into(node.body, scope, ctx, body); !done) return done;
    const std::string_view rest = unicode::trim_start(body);
    const std::string_view kept = unicode::trim_end(rest);
    if (kept.empty()) return {};
    if (messages.size() >= MAX_MESSAGES) {
        return std::unexpected(
            resource_limit("message count exceeded maximum of " + std::to_string(MAX_MESSAGES)));
    }
    // The role's bytes count as well: a role can be as big as any text.
    const std::uint64_t bytes = kept.size() + role->as_string().size();
    std::uint64_t& total = ctx.counters.message_bytes;
    total = bytes > UINT64_MAX - total ? UINT64_MAX : total + bytes;
    if (total > MAX_MESSAGE_CONTENT_BYTES) {
        return std::unexpected(
            resource_limit("total message content exceeds maximum cumulative size of " +
                           std::to_string(MAX_MESSAGE_CONTENT_BYTES) + " bytes"));
    }
    const std::size_t lead = body.size() - rest.size();
    body.resize(lead + kept.size());
    body.erase(0, lead);
    messages.push_back(Message{role->as_string(), std::move(body)});
    return {};
}

// ---- Entry points --------------------------------------------------------------

namespace {

// Room for a whole document's output: twice the source the nodes span, as
// loops and interpolations add to it. In a big buffer only the pages the
// output reaches are ever touched, so a generous guess costs no memory,
// while a short one would copy the whole output into a buffer of twice the
// size. The slack stays small: a short output keeps its buffer for the life
// of its result. (Nodes put together from several sources may not ascend:
// then only the last node and the slack.)
std::size_t output_estimate(std::span<const Node> nodes) noexcept {
    constexpr std::size_t SLACK = 256;
    if (nodes.empty()) return 0;
    const TextNode* tail = nodes.back().get_if<TextNode>();
    const std::size_t last_text = tail != nullptr ? tail->text.size() : 0;
    const std::uint64_t first = nodes.front().offset();
    const std::uint64_t last = nodes.back().offset();
    if (last <= first || last - first > MAX_OUTPUT_BYTES) return last_text + SLACK;
    return 2 * static_cast<std::size_t>(last - first) + last_text + SLACK;
}

Result<std::string> render_document(std::span<const Node> nodes, Scope& scope, EvalContext& ctx) {
    std::string out;
    out.reserve(output_estimate(nodes));
    if (auto done = detail::render_into(nodes, scope, ctx, out); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return out;
}

}  // namespace

Result<std::string> evaluate(std::span<const Node> nodes, Scope& scope,
                             std::vector<std::string>& warnings, std::string_view source_name,
                             std::string_view source_text) {
    EvalContext ctx(warnings, source_name, source_text);
    return render_document(nodes, scope, ctx);
}

Result<MappedRender> evaluate_with_map(std::span<const Node> nodes, Scope& scope,
                                       std::vector<std::string>& warnings, MapBuilder builder) {
    auto counted = evaluate_with_map_counted(nodes, scope, warnings, std::move(builder), {});
    if (!counted) return std::unexpected(std::move(counted.error()));
    return MappedRender{std::move(counted->text), std::move(counted->builder)};
}

Result<CountedRender> evaluate_with_map_counted(std::span<const Node> nodes, Scope& scope,
                                                std::vector<std::string>& warnings,
                                                MapBuilder builder, EvalCounters start) {
    // Errors are located in the source that new segments refer to; the
    // shared texts stay alive beside the context.
    SharedText name;
    SharedText text;
    if (builder.current_source < builder.source_texts.size()) {
        name = builder.source_names[builder.current_source];
        text = builder.source_texts[builder.current_source];
    }
    EvalContext ctx(warnings, text_view(name), text_view(text));
    ctx.counters = start;
    ctx.map_builder.emplace(std::move(builder));
    auto rendered = render_document(nodes, scope, ctx);
    if (!rendered) return std::unexpected(std::move(rendered.error()));
    if (!ctx.map_builder) {
        return std::unexpected(
            syntax_error("internal: MapBuilder disappeared during evaluate_with_map — compiler bug"));
    }
    return CountedRender{std::move(*rendered), std::move(*ctx.map_builder), ctx.counters};
}

Result<std::vector<Message>> evaluate_messages(std::span<const Node> nodes, Scope& scope,
                                               std::vector<std::string>& warnings,
                                               std::string_view source_name,
                                               std::string_view source_text) {
    const SourcedNodes whole{nodes, source_name, source_text};
    return evaluate_messages(std::span<const SourcedNodes>(&whole, 1), scope, warnings);
}

Result<std::vector<Message>> evaluate_messages(std::span<const SourcedNodes> runs, Scope& scope,
                                               std::vector<std::string>& warnings) {
    // One context for all runs: the counters, the message list and whatever
    // else an evaluation keeps go on from one run to the next; only the
    // source that locates errors changes.
    EvalContext ctx(warnings, {}, {});
    std::vector<Message> messages;
    for (const SourcedNodes& run : runs) {
        ctx.source_name = run.source_name;
        ctx.source_text = run.source_text;
        if (auto done = render_messages(run.nodes, scope, ctx, messages, run.source_name,
                                        run.source_text);
            !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    return messages;
}

}  // namespace zuv
