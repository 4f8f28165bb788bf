// Scope frames and the release of shared user functions.
#include "scope.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

namespace zuv {

namespace {

// A function together with the link that queues it for release.
struct FunctionCell {
    // The function sits inside the cell, so a `FunctionRef` can point at it while sharing
    // ownership of the whole cell.
    UserFunction function;
    // This is the cell's link in the `released_cells` queue.
    FunctionCell* next_released = nullptr;
};

// Cells whose last reference went away while another cell was being freed.
// Freeing one function may release the functions it captured; they wait here
// and the outermost release frees them in a loop, keeping the stack flat.
thread_local FunctionCell* released_cells = nullptr;
// This flag is true while the outermost release is draining the queue. Nested releases only
// enqueue their cell and return.
thread_local bool freeing_cells = false;

// `release_cell` is the `shared_ptr` deleter for every cell, so it must not throw. Deleting a cell
// can drop the last reference to cells it captured, which re-enters here. For example, when A
// captured B, deleting A calls `release_cell(B)`, which pushes B and returns at the
// `freeing_cells` check; the loop then pops B and deletes it.
void release_cell(FunctionCell* cell) noexcept {
    cell->next_released = released_cells;
    released_cells = cell;
    if (freeing_cells) return;
    freeing_cells = true;
    while (released_cells != nullptr) {
        FunctionCell* next = released_cells;
        released_cells = next->next_released;
        delete next;
    }
    freeing_cells = false;
}

// The binding of `name` in the innermost of `frames` (indices, outermost
// first) whose map holds it.
template <class V, class Frame, class Lookup>
const V* innermost(const std::vector<Frame>& all, const std::vector<std::uint32_t>& frames,
                   Lookup map_of, std::string_view name) {
    // `frames` lists only frames whose map of this kind has entries, so the scan walks from the
    // newest listed frame back to the oldest and skips all others.
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
        if (const V* found = map_of(all[*frame]).find(name)) return found;
    }
    return nullptr;
}

// Inner bindings replace outer ones of the same name.
template <class V>
void overlay(NameMap<V>& into, const NameMap<V>& inner) {
    inner.for_each([&](std::string_view name, const V& value) {
        into.insert_or_assign(std::string(name), value);
    });
}

using Bindings = std::vector<std::pair<std::string, Value>>;

// Strictly ascending: sorted with no name twice (the `vars` alone are).
bool ascending_names(const Bindings& bindings) {
    // Any neighbouring pair with the left name greater than or equal to the right one is found, so
    // duplicate names also count as not ascending.
    return std::ranges::adjacent_find(bindings, [](const auto& left, const auto& right) {
               return left.first >= right.first;
           }) == bindings.end();
}

// The bindings ordered by name, of each name only the last one. Positions
// are sorted (by name, then position), so no binding moves until it is kept.
Bindings last_of_each_name(Bindings bindings) {
    // Indices are sorted instead of bindings, so each string moves only once, into `kept`. Ties
    // are broken by position, which puts the last binding of each name at the end of its run. For
    // example, [("b",1), ("a",2), ("b",3)] gives order [1, 0, 2]. Index 0 is skipped because the
    // next entry is also "b", so the result is [("a",2), ("b",3)].
    std::vector<std::uint32_t> order(bindings.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::sort(order, [&](std::uint32_t left, std::uint32_t right) {
        const int names = bindings[left].first.compare(bindings[right].first);
        return names != 0 ? names < 0 : left < right;
    });
    Bindings kept;
    kept.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto& binding = bindings[order[i]];
        if (i + 1 < order.size() && bindings[order[i + 1]].first == binding.first) continue;
        kept.push_back(std::move(binding));
    }
    return kept;
}

// The defaults of `params`; none when no parameter has one, or when one is
// not a literal (the call then reports it).
std::vector<Value> default_values_of(std::span<const Param> params) {
    // `values` stays empty unless some parameter has a default. On the first default it is resized
    // to `params.size()`, so positions match the parameters, and those without a default hold a
    // default-constructed `Value`. A non-literal default discards everything collected so far.
    std::vector<Value> values;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (!params[i].default_value) continue;
        auto value = literal_value(*params[i].default_value);
        if (!value) return {};
        values.resize(params.size());
        values[i] = std::move(*value);
    }
    return values;
}

}  // namespace

// Only the four literal kinds give a value. Any other expression, even a constant one, gives
// `nullopt`.
std::optional<Value> literal_value(const Expr& expr) {
    switch (expr.kind()) {
        case ExprKind::StringLiteral: return Value::string(std::get<StringLiteral>(expr).value);
        case ExprKind::NumberLiteral: return Value::number(std::get<NumberLiteral>(expr).value);
        case ExprKind::BoolLiteral: return Value::boolean(std::get<BoolLiteral>(expr).value);
        case ExprKind::NullLiteral: return Value::null();
        default: return std::nullopt;
    }
}

FunctionRef make_function_ref(UserFunction function) {
    // Defaults are computed once, when the reference is created.
    function.default_values = default_values_of(function.params);
    // `release_cell` is the deleter. The returned reference uses the aliasing constructor: it
    // points at the function but owns the cell.
    std::shared_ptr<FunctionCell> owner(new FunctionCell{std::move(function)}, release_cell);
    return FunctionRef(owner, &owner->function);
}

// The frame is recorded only if it is not already last. The shown callers pass only the innermost
// frame, so the list stays ascending with no repeats.
void Scope::note_nonempty(std::vector<FrameIndex>& frames, FrameIndex frame) {
    if (frames.empty() || frames.back() != frame) frames.push_back(frame);
}

// A frame that never got a binding of this kind was never recorded, so nothing is removed for it.
void Scope::drop_frame(std::vector<FrameIndex>& frames, FrameIndex frame) {
    if (!frames.empty() && frames.back() == frame) frames.pop_back();
}

void Scope::push_frame() {
    Frame& frame = frames_.emplace_back();
    // `first_local` marks where this frame's locals begin in `locals_`, so `pop_frame` can cut
    // them off.
    frame.first_local = local_count();
}

void Scope::push_function_frame(const UserFunction& function) {
    frames_.emplace_back(function.captured_variables, function.captured_functions,
                         function.captured_modules, local_count());
    const FrameIndex frame = innermost_frame();
    if (!function.captured_variables.empty()) probed_.push_back(frame);
    if (!function.captured_functions.empty()) note_nonempty(function_frames_, frame);
    if (!function.captured_modules.empty()) note_nonempty(module_frames_, frame);
}

Result<void> Scope::pop_frame() {
    // Frame 0 is the global frame and is never popped.
    if (frames_.size() <= 1) {
        return std::unexpected(syntax_error(
            "internal error: cannot pop the global scope frame — this is a compiler bug, please "
            "report it"));
    }
    const FrameIndex frame = innermost_frame();
    const std::uint32_t first_local = frames_.back().first_local;
    if (index_) {
        // The frame's locals are walked from last to first. Locals are appended in order, so each
        // name's newest index entry is the local being removed, and a name with no entries left is
        // erased.
        for (std::size_t position = locals_.size(); position > first_local; --position) {
            const auto holder = index_->find(locals_[position - 1].name);
            holder->second.pop_back();
            if (holder->second.empty()) index_->erase(holder);
        }
    }
    locals_.resize(first_local);
    // The index is dropped once locals shrink to `INDEX_UNTIL` or fewer. `set_variable` rebuilds
    // it when they grow past `INDEX_FROM`.
    if (index_ && locals_.size() <= INDEX_UNTIL) index_.reset();
    drop_frame(probed_, frame);
    drop_frame(function_frames_, frame);
    drop_frame(module_frames_, frame);
    frames_.pop_back();
    return {};
}

// The innermost local of `name` in any frame, or nullptr.
const Scope::Local* Scope::innermost_local(std::string_view name) const noexcept {
    if (index_) {
        const auto holder = index_->find(name);
        // The last position stored for the name is its most recently added local, which is the
        // innermost one.
        return holder == index_->end() ? nullptr : &locals_[holder->second.back()];
    }
    for (auto local = locals_.rbegin(); local != locals_.rend(); ++local) {
        if (local->name == name) return &*local;
    }
    return nullptr;
}

// A local wins over the probed frames' maps of its own and outer frames (a
// parameter hides its call's captures) and over the global frame's; a
// probed frame inside it wins over it.
const Value* Scope::lookup_nested_variable(std::string_view name) const noexcept {
    // Probed frames are scanned from the innermost outward, stopping at the local's own frame. For
    // example, with local x in frame 2 and probed frames [1, 3], frame 3 is checked first; frame 1
    // then breaks the loop and the local is returned. Without a local, every probed frame is
    // checked, then the global map.
    const Local* local = locals_.empty() ? nullptr : innermost_local(name);
    for (auto frame = probed_.rbegin(); frame != probed_.rend(); ++frame) {
        if (local != nullptr && *frame <= local->frame) break;
        if (const Value* found = frames_[*frame].variables.find(name)) return found;
    }
    return local != nullptr ? &local->value : frames_.front().variables.find(name);
}

const FunctionRef* Scope::lookup_function(std::string_view name) const noexcept {
    return innermost<FunctionRef>(
        frames_, function_frames_, [](const Frame& f) -> auto& { return f.functions; }, name);
}

const ModuleBinding* Scope::lookup_module(std::string_view alias) const noexcept {
    return innermost<ModuleBinding>(
        frames_, module_frames_, [](const Frame& f) -> auto& { return f.modules; }, alias);
}

Scope::Local* Scope::local_in_innermost_frame(std::string_view name) noexcept {
    if (index_) {
        const auto holder = index_->find(name);
        if (holder == index_->end()) return nullptr;
        // If the newest local of the name belongs to an outer frame, the innermost frame has none,
        // since its locals are always newer.
        Local& local = locals_[holder->second.back()];
        return local.frame == innermost_frame() ? &local : nullptr;
    }
    // Without an index, only the innermost frame's range of locals is scanned.
    for (std::size_t position = frames_.back().first_local; position < locals_.size(); ++position) {
        if (locals_[position].name == name) return &locals_[position];
    }
    return nullptr;
}

void Scope::index_local(std::uint32_t position) {
    const std::string& name = locals_[position].name;
    auto holder = index_->find(name);
    if (holder == index_->end()) holder = index_->emplace(name, std::vector<std::uint32_t>()).first;
    holder->second.push_back(position);
}

void Scope::set_variable(std::string_view name, Value value) {
    // In the global frame, variables go into the frame's map, not into `locals_`.
    if (frames_.size() == 1) {
        frames_.back().variables.insert_or_assign(std::string(name), std::move(value));
        return;
    }
    // A name already local to the innermost frame is reassigned in place. Otherwise a new local is
    // added, which shadows any outer one.
    if (Local* bound = local_in_innermost_frame(name)) {
        bound->value = std::move(value);
        return;
    }
    if (locals_.capacity() == 0) locals_.reserve(STACK_RESERVE);
    locals_.emplace_back(std::string(name), std::move(value), innermost_frame());
    if (index_) {
        index_local(local_count() - 1);
    } else if (locals_.size() > INDEX_FROM) {
        index_ = std::make_unique<LocalIndex>();
        for (std::uint32_t position = 0; position < local_count(); ++position) {
            index_local(position);
        }
    }
}

void Scope::set_variables(std::vector<std::pair<std::string, Value>> bindings) {
    // The bulk path is used only when the scope holds nothing but an empty global frame. Otherwise
    // bindings are set one by one, and a later duplicate overwrites an earlier one.
    if (frames_.size() > 1 || !frames_.front().variables.empty()) {
        for (auto& [name, value] : bindings) set_variable(name, std::move(value));
        return;
    }
    // Keeping only the last binding of each name gives the same result as the one-by-one path.
    if (!ascending_names(bindings)) bindings = last_of_each_name(std::move(bindings));
    frames_.front().variables = NameMap<Value>::from_sorted(std::move(bindings));
}

void Scope::set_variables(const NameMap<Value>& variables) {
    if (frames_.size() > 1 || !frames_.front().variables.empty()) {
        variables.for_each([&](std::string_view name, const Value& value) {
            set_variable(name, value);
        });
        return;
    }
    frames_.front().variables = variables;
}

void Scope::define_function(std::string name, FunctionRef function) {
    // Redefining a name in the same frame replaces it.
    frames_.back().functions.insert_or_assign(std::move(name), std::move(function));
    note_nonempty(function_frames_, innermost_frame());
}

void Scope::bind_module(std::string alias, ModuleBinding binding) {
    frames_.back().modules.insert_or_assign(std::move(alias), std::move(binding));
    note_nonempty(module_frames_, innermost_frame());
}

ScopeSnapshot Scope::snapshot() const {
    const Frame& global = frames_.front();
    // Frames are overlaid outermost first, so inner bindings win. Within each frame, its map of
    // variables is applied before its locals, so a local beats a capture of its own frame, as it
    // does in `lookup_nested_variable`.
    ScopeSnapshot all{global.modules, global.functions, global.variables};
    std::size_t local = 0;
    for (FrameIndex frame = 1; frame < frames_.size(); ++frame) {
        overlay(all.modules, frames_[frame].modules);
        overlay(all.functions, frames_[frame].functions);
        overlay(all.variables, frames_[frame].variables);
        // This relies on `locals_` being ordered by frame. Locals are appended to the innermost
        // frame and cut off when it is popped, so the order holds.
        for (; local < locals_.size() && locals_[local].frame == frame; ++local) {
            all.variables.insert_or_assign(locals_[local].name, locals_[local].value);
        }
    }
    return all;
}

}  // namespace zuv
