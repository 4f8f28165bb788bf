// The evaluator: renders a validated node list, in the scope the pipeline
// prepared, either to one Markdown text or to a list of chat messages.
//
// It sits after the validator and before output finishing. Expressions and
// conditions become `Value`s here, `@define` functions run, `@for` loops
// repeat their bodies and, when a `MapBuilder` is carried, every piece of
// output records where it came from. All work of one evaluation shares one
// `EvalContext`, which holds its budgets: loop iterations, user-function
// calls, message bytes, the call stack and the remaining native stack.
//
// Node bodies (`@if`, `@for`, `@block`, `@message`) are walked with an
// explicit stack, and nested call arguments likewise, so the native stack
// grows only with user-function calls (at most MAX_CALL_DEPTH); a guard on
// the thread's remaining stack turns anything deeper into a Recursion error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "platform/storage.hpp"
#include "scope.hpp"
#include "source_identity.hpp"
#include "sourcemap.hpp"
#include "syntax_tree.hpp"
#include "value.hpp"

namespace zuv {

// ---- Limits ----------------------------------------------------------------
// Each is reported as the error kind named beside it, without a span.

// User-function calls running at once; the 129th nested call is a Recursion
// error "{name} (call depth exceeds 128)".
inline constexpr std::size_t MAX_CALL_DEPTH = 128;
// Calls nested inside call arguments; deeper is a Recursion error. Parsed
// text stays far below it; it guards trees built otherwise.
inline constexpr std::size_t MAX_ARG_EXPR_DEPTH = 128;
// `@for` iterations of one evaluation, all loops together (nested, sibling,
// in function bodies and in message bodies): a ResourceLimit error. Bounds
// the work a template can multiply out of small loops.
inline constexpr std::uint64_t MAX_LOOP_ITERATIONS = 1'000'000;
// User-function calls of one evaluation, counted like the loop iterations.
// Without loops, functions that each call the previous one twice would
// still run 2^128 bodies; a ResourceLimit error.
inline constexpr std::uint64_t MAX_FUNCTION_CALLS = 1'000'000;
// Messages of one messages-mode result, and the bytes of their roles and
// contents together: ResourceLimit errors.
inline constexpr std::size_t MAX_MESSAGES = 10'000;
inline constexpr std::uint64_t MAX_MESSAGE_CONTENT_BYTES = 52'428'800;
// `@include` warnings are added only while the list holds fewer entries.
inline constexpr std::size_t MAX_INCLUDE_WARNINGS = 1'000;

// ---- Records ---------------------------------------------------------------

// One message of a messages-mode result.
struct Message {
    std::string role;     // as evaluated: a non-blank String, surrounding spaces kept
    std::string content;  // the rendered body, trimmed; never empty

    bool operator==(const Message&) const = default;
};

// The budgets that one document's evaluations share when it is rendered in
// several passes (the segments of an `@extends` chain with a source map).
struct EvalCounters {
    std::uint64_t loop_iterations = 0;
    std::uint64_t message_bytes = 0;
    std::uint64_t function_calls = 0;
};

namespace detail {

// One node body being walked. A `@for` body is walked once per iteration on
// the same level, which then also holds the loop's state.
struct WalkLevel {
    const Node* next = nullptr;  // the next node to visit
    const Node* end = nullptr;
    const ForNode* loop = nullptr;        // set when this level is a loop body
    Value items;                          // loop: the Array or Object iterated
    std::size_t begun = 0;                // loop: iterations started so far
    std::size_t count = 0;                // loop: elements or entries in all
    ValueObject::const_iterator entry{};  // loop over an Object: the next entry
};

// Levels of the usual nesting, kept in the context itself.
inline constexpr std::size_t WALK_LEVELS_RESERVED = 8;

}  // namespace detail

// The state of one evaluation, owned by its entry point.
struct EvalContext {
    // `warnings` is borrowed; `source_name` and `source_text` (borrowed, they
    // must outlive the context) locate the errors made while rendering.
    EvalContext(std::vector<std::string>& warnings, std::string_view source_name,
                std::string_view source_text);
    ~EvalContext();
    EvalContext(const EvalContext&) = delete;
    EvalContext& operator=(const EvalContext&) = delete;

    // Running user functions, innermost last: the names their calls were
    // made under, borrowed for as long as each runs.
    std::vector<std::string_view> call_stack;
    std::optional<MapBuilder> map_builder;
    std::vector<std::string>& warnings;
    // Builder source indices under which a module map's sources were
    // registered in this evaluation, keyed by the shared map's address.
    std::unordered_map<const ModuleSourceMap*, std::vector<std::uint32_t>> include_source_indices;
    std::string_view source_name;
    std::string_view source_text;
    EvalCounters counters;
    // The module of the running function, borrowed from it; null at
    // document level.
    const SourceIdentity* current_origin = nullptr;
    bool call_output_mapped = false;  // the last user call recorded its own segments

    // This thread's stack from its lowest address up to the guard's floor:
    // a frame inside that range fails with a Recursion error. Both 0 when
    // the stack is unknown (no guard). Copied from the shared guard's
    // bounds at the first check: every call and junction asks, and in the
    // extension module a thread-local costs a call to reach, the context
    // nothing.
    std::uintptr_t stack_low = 0;
    std::uintptr_t stack_floor = 0;
    bool stack_known = false;
    // The explicit stack of node bodies being walked, innermost last. The
    // usual nesting fits in the context itself, so most evaluations
    // allocate nothing for it; deeper ones grow it on the heap.
    SmallVector<detail::WalkLevel, detail::WALK_LEVELS_RESERVED> walk;
};

// ---- Entry points ----------------------------------------------------------

// Markdown mode without a source map.
Result<std::string> evaluate(std::span<const Node> nodes, Scope& scope,
                             std::vector<std::string>& warnings, std::string_view source_name,
                             std::string_view source_text);

struct MappedRender {
    std::string text;
    MapBuilder builder;
};

struct CountedRender {
    std::string text;
    MapBuilder builder;
    EvalCounters counters;  // the final values
};

// Markdown mode recording into `builder`; errors are located in the source
// registered at the builder's `current_source`.
Result<MappedRender> evaluate_with_map(std::span<const Node> nodes, Scope& scope,
                                       std::vector<std::string>& warnings, MapBuilder builder);
// The same, starting from the counters a previous segment ended with.
Result<CountedRender> evaluate_with_map_counted(std::span<const Node> nodes, Scope& scope,
                                                std::vector<std::string>& warnings,
                                                MapBuilder builder, EvalCounters start);

// Messages mode: the `@message` blocks in document order; any other visible
// content outside them is a MixedContent error. Never records a map.
Result<std::vector<Message>> evaluate_messages(std::span<const Node> nodes, Scope& scope,
                                               std::vector<std::string>& warnings,
                                               std::string_view source_name,
                                               std::string_view source_text);

// A run of a document's nodes and the source they were written in, which
// locates the errors made while rendering them. Borrows all three.
struct SourcedNodes {
    std::span<const Node> nodes;
    std::string_view source_name;
    std::string_view source_text;
};

// Messages mode over a document put together from several sources (the
// segments of an `@extends` chain): the runs are walked in order as one
// evaluation, with one message list and one set of budgets, exactly as one
// pass over all their nodes; each run's errors are located in its source.
Result<std::vector<Message>> evaluate_messages(std::span<const SourcedNodes> runs, Scope& scope,
                                               std::vector<std::string>& warnings);

// ---- Walkers ---------------------------------------------------------------

// The concatenated output of `nodes` (markdown mode).
Result<std::string> render_nodes(std::span<const Node> nodes, Scope& scope, EvalContext& ctx);

// Messages-mode walk; appends to `messages`. MixedContent spans are made
// from `source_name` and `source_text`.
Result<void> render_messages(std::span<const Node> nodes, Scope& scope, EvalContext& ctx,
                             std::vector<Message>& messages, std::string_view source_name,
                             std::string_view source_text);

// Adds the message of one `@message` block, unless its body renders blank.
Result<void> eval_message(const MessageNode& node, Scope& scope, EvalContext& ctx,
                          std::vector<Message>& messages);

// ---- Expressions, conditions and calls ------------------------------------

Result<Value> eval_expr(const Expr& expr, Scope& scope, EvalContext& ctx);

// `depth` is 0 for the arguments of an expression's call.
Result<std::vector<Value>> eval_call_args(std::span<const CallArg> args, Scope& scope,
                                          EvalContext& ctx, std::size_t depth);

// A copy of the value at the end of `root.fields...`.
Result<Value> resolve_dot_path(std::string_view root, std::span<const std::string> fields,
                               const Scope& scope);

// `offset` is that of the `@if` or `@elseif` line (the span of a comparison
// type mismatch).
Result<bool> eval_condition(const Condition& condition, Scope& scope, EvalContext& ctx,
                            std::uint64_t offset);

enum class Equality : std::uint8_t { Equal, Unequal, TypeMismatch };

// `==` semantics: different variants at the top are a mismatch; inside
// arrays and objects they are merely unequal.
Equality values_equal(const Value& left, const Value& right);

// A plain call: a user function (hiding a builtin of the same name), else a
// builtin, else UndefinedFn. The call is made for its value: with a source
// map it records nothing and leaves the cursor where it was (only the whole
// expression of an interpolation maps a call into its function's body).
Result<Value> call_function(std::string_view name, std::vector<Value> args, Scope& scope,
                            EvalContext& ctx);

// Renders `function`'s body under `call_name` and returns it trimmed of
// surrounding White_Space, as a value: unmapped, like `call_function`. The
// arguments are moved into the call's frame.
Result<std::string> invoke_user_function(const UserFunction& function, std::string_view call_name,
                                         std::span<Value> args, Scope& scope, EvalContext& ctx);

}  // namespace zuv
