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

template <class V, class Lookup>
const V* innermost(const std::vector<ScopeFrame>& frames, Lookup map_of, std::string_view name) {
    for (auto frame = frames.rbegin(); frame != frames.rend(); ++frame) {
        const auto& map = map_of(*frame);
        if (map.empty()) continue;
        if (const V* found = map.find(name)) return found;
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

void Scope::push_function_frame(const UserFunction& function) {
    frames_.push_back(ScopeFrame{function.captured_variables, function.captured_functions,
                                 function.captured_modules});
}

Result<void> Scope::pop_frame() {
    if (frames_.size() <= 1) {
        return std::unexpected(syntax_error(
            "internal error: cannot pop the global scope frame — this is a compiler bug, please "
            "report it"));
    }
    frames_.pop_back();
    return {};
}

const Value* Scope::lookup_variable(std::string_view name) const noexcept {
    return innermost<Value>(frames_, [](const ScopeFrame& f) -> auto& { return f.variables; },
                            name);
}

const FunctionRef* Scope::lookup_function(std::string_view name) const noexcept {
    return innermost<FunctionRef>(frames_, [](const ScopeFrame& f) -> auto& { return f.functions; },
                                  name);
}

const ModuleBinding* Scope::lookup_module(std::string_view alias) const noexcept {
    return innermost<ModuleBinding>(frames_, [](const ScopeFrame& f) -> auto& { return f.modules; },
                                    alias);
}

void Scope::set_variable(std::string name, Value value) {
    frames_.back().variables.insert_or_assign(std::move(name), std::move(value));
}

void Scope::define_function(std::string name, FunctionRef function) {
    frames_.back().functions.insert_or_assign(std::move(name), std::move(function));
}

void Scope::bind_module(std::string alias, ModuleBinding binding) {
    frames_.back().modules.insert_or_assign(std::move(alias), std::move(binding));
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
