// Scope frames and the release of shared user functions.
#include "scope.hpp"

namespace zuv {

namespace {

// A function together with the link that queues it for release.
struct FunctionCell {
    UserFunction function;
    FunctionCell* next_released = nullptr;
};

// Cells whose last reference went away while another cell was being freed.
// Freeing one function may release the functions it captured; they wait here
// and the outermost release frees them in a loop, keeping the stack flat.
thread_local FunctionCell* released_cells = nullptr;
thread_local bool freeing_cells = false;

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
template <class V, class Lookup>
const V* innermost(const std::vector<ScopeFrame>& all, const std::vector<std::uint32_t>& frames,
                   Lookup map_of, std::string_view name) {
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

}  // namespace

FunctionRef make_function_ref(UserFunction function) {
    std::shared_ptr<FunctionCell> owner(new FunctionCell{std::move(function)}, release_cell);
    return FunctionRef(owner, &owner->function);
}

void Scope::note_nonempty(std::vector<FrameIndex>& frames, FrameIndex frame) {
    if (frames.empty() || frames.back() != frame) frames.push_back(frame);
}

void Scope::drop_frame(std::vector<FrameIndex>& frames, FrameIndex frame) {
    if (!frames.empty() && frames.back() == frame) frames.pop_back();
}

void Scope::push_function_frame(const UserFunction& function) {
    frames_.push_back(ScopeFrame{function.captured_variables, function.captured_functions,
                                 function.captured_modules});
    const auto frame = static_cast<FrameIndex>(frames_.size() - 1);
    probed_.push_back(frame);
    if (!function.captured_functions.empty()) note_nonempty(function_frames_, frame);
    if (!function.captured_modules.empty()) note_nonempty(module_frames_, frame);
}

Result<void> Scope::pop_frame() {
    if (frames_.size() <= 1) {
        return std::unexpected(syntax_error(
            "internal error: cannot pop the global scope frame — this is a compiler bug, please "
            "report it"));
    }
    const auto frame = static_cast<FrameIndex>(frames_.size() - 1);
    while (!indexed_.empty() && indexed_.back().first == frame) {
        const auto holder = holders_.find(indexed_.back().second);
        holder->second.pop_back();
        if (holder->second.empty()) holders_.erase(holder);
        indexed_.pop_back();
    }
    drop_frame(probed_, frame);
    drop_frame(function_frames_, frame);
    drop_frame(module_frames_, frame);
    frames_.pop_back();
    return {};
}

// The innermost indexed holder, unless a probed frame inside it holds the
// name too.
const Value* Scope::lookup_variable(std::string_view name) const noexcept {
    // Most lookups happen outside any loop, with nothing indexed.
    const auto holder = holders_.empty() ? holders_.end() : holders_.find(name);
    const bool indexed = holder != holders_.end();
    for (auto frame = probed_.rbegin(); frame != probed_.rend(); ++frame) {
        if (indexed && *frame < holder->second.back()) break;
        if (const Value* found = frames_[*frame].variables.find(name)) return found;
    }
    return indexed ? frames_[holder->second.back()].variables.find(name) : nullptr;
}

const FunctionRef* Scope::lookup_function(std::string_view name) const noexcept {
    return innermost<FunctionRef>(
        frames_, function_frames_, [](const ScopeFrame& f) -> auto& { return f.functions; }, name);
}

const ModuleBinding* Scope::lookup_module(std::string_view alias) const noexcept {
    return innermost<ModuleBinding>(
        frames_, module_frames_, [](const ScopeFrame& f) -> auto& { return f.modules; }, alias);
}

void Scope::set_variable(std::string name, Value value) {
    NameMap<Value>& variables = frames_.back().variables;
    if (innermost_is_probed()) {
        variables.insert_or_assign(std::move(name), std::move(value));
        return;
    }
    const std::size_t before = variables.size();
    variables.insert_or_assign(name, std::move(value));
    if (variables.size() == before) return;  // rebound: the index already has it
    const auto frame = static_cast<FrameIndex>(frames_.size() - 1);
    auto holder = holders_.find(std::string_view(name));
    if (holder == holders_.end()) holder = holders_.emplace(name, std::vector<FrameIndex>()).first;
    holder->second.push_back(frame);
    indexed_.emplace_back(frame, std::move(name));
}

void Scope::define_function(std::string name, FunctionRef function) {
    frames_.back().functions.insert_or_assign(std::move(name), std::move(function));
    note_nonempty(function_frames_, static_cast<FrameIndex>(frames_.size() - 1));
}

void Scope::bind_module(std::string alias, ModuleBinding binding) {
    frames_.back().modules.insert_or_assign(std::move(alias), std::move(binding));
    note_nonempty(module_frames_, static_cast<FrameIndex>(frames_.size() - 1));
}

ScopeSnapshot Scope::snapshot() const {
    const ScopeFrame& global = frames_.front();
    ScopeSnapshot all{global.modules, global.functions, global.variables};
    for (std::size_t i = 1; i < frames_.size(); ++i) {
        overlay(all.modules, frames_[i].modules);
        overlay(all.functions, frames_[i].functions);
        overlay(all.variables, frames_[i].variables);
    }
    return all;
}

}  // namespace zuv
