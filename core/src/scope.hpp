// Scopes: every name a template can refer to while it is validated or
// rendered.
//
// A `Scope` is a stack of frames, the global frame first and never popped.
// Each frame holds three separate name spaces: variables, user functions and
// module bindings (import aliases). Lookups go from the innermost frame
// outward; definitions always go into the innermost frame.
//
// A `@define` captures the names visible where it is declared, and a call
// sees them again in a frame of its own. Taken naively that copies every
// earlier function (with its own captures) into each later one. Instead the
// maps that get captured are persistent: a `NameMap` is immutable and
// shared by reference count, so capturing a scope and seeding a call's
// frame from a capture are O(1), and a definition copies only one tree
// path. The variables bound inside a loop or call (loop variables,
// parameters) are never captured from there while it runs, so they sit
// in one flat stack of locals instead: binding one allocates nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "error.hpp"
#include "source_identity.hpp"
#include "sourcemap.hpp"
#include "syntax_tree.hpp"
#include "value.hpp"

namespace zuv {

// A persistent map from names to `V`, ordered by the names' bytes. Copying
// it is O(1) and the copy never changes when the original does; lookups and
// insertions are O(log n).
//
// A map built at once from sorted entries keeps them as they are, in one
// shared array that is scanned or bisected; the bindings made after that go
// into a balanced tree shared by reference count, which hides the array's
// entry of the same name. Seeding a scope from the caller's variables so
// costs no allocation: the array can be theirs, viewed in place.
template <class V>
class NameMap {
public:
    using Entry = std::pair<std::string, V>;

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }

    const V* find(std::string_view key) const noexcept {
        for (const Node* node = root_.get(); node != nullptr;) {
            const int order = compare_keys(key, node->key);
            if (order == 0) return &node->value;
            node = order < 0 ? node->left.get() : node->right.get();
        }
        const Entry* entry = find_sorted(key);
        return entry != nullptr ? &entry->second : nullptr;
    }

    // Binds `key`, replacing a value already bound under it.
    void insert_or_assign(std::string key, V value) {
        const bool in_sorted = find_sorted(key) != nullptr;
        bool added = false;
        root_ = insert(root_, key, value, added);
        if (added && !in_sorted) ++size_;
    }

    // The map of `entries`, whose keys must ascend strictly, taken whole.
    static NameMap from_sorted(std::vector<Entry> entries) {
        NameMap map;
        map.size_ = entries.size();
        if (!entries.empty()) {
            map.sorted_ = std::make_shared<const std::vector<Entry>>(std::move(entries));
        }
        return map;
    }

    // The map of `entries`, whose keys must ascend strictly, viewed where
    // they are: they must outlive the map and every copy of it.
    static NameMap view_sorted(const std::vector<Entry>& entries) noexcept {
        NameMap map;
        map.size_ = entries.size();
        if (!entries.empty()) {
            // No owner: the pointer shares nothing and frees nothing.
            map.sorted_ = std::shared_ptr<const std::vector<Entry>>(std::shared_ptr<const void>(),
                                                                    &entries);
        }
        return map;
    }

    // Visits every entry in key order as (name, value).
    template <class F>
    void for_each(F&& visit) const {
        const Entry* next = sorted_ ? sorted_->data() : nullptr;
        const Entry* const end = sorted_ ? next + sorted_->size() : nullptr;
        walk(root_.get(), visit, next, end);
        for (; next != end; ++next) visit(std::string_view(next->first), next->second);
    }

private:
    static constexpr std::size_t SCAN_MAX = 16;

    struct Node;
    using Link = std::shared_ptr<const Node>;
    struct Node {
        std::string key;
        V value;
        Link left;
        Link right;
        std::uint8_t height;
    };

    static std::uint8_t height(const Link& node) noexcept { return node ? node->height : 0; }

    // A few entries are scanned for an equal key, more are bisected.
    const Entry* find_sorted(std::string_view key) const noexcept {
        if (!sorted_) return nullptr;
        const Entry* first = sorted_->data();
        std::size_t count = sorted_->size();
        if (count <= SCAN_MAX) {
            for (const Entry* end = first + count; first != end; ++first) {
                if (first->first.size() == key.size() &&
                    (key.empty() || (first->first.front() == key.front() && first->first == key))) {
                    return first;
                }
            }
            return nullptr;
        }
        while (count > 0) {
            const std::size_t half = count / 2;
            const Entry* middle = first + half;
            const int order = compare_keys(middle->first, key);
            if (order == 0) return middle;
            if (order < 0) {
                first = middle + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        return nullptr;
    }

    static Link make(std::string key, V value, Link left, Link right) {
        const auto h = static_cast<std::uint8_t>(1 + std::max(height(left), height(right)));
        return std::make_shared<const Node>(std::move(key), std::move(value), std::move(left),
                                            std::move(right), h);
    }

    // A node with `key`/`value` over two subtrees whose heights differ by at
    // most two, rotated back into AVL balance.
    static Link balance(const std::string& key, const V& value, Link left, Link right) {
        if (height(left) > height(right) + 1) {
            if (height(left->left) >= height(left->right)) {
                return make(left->key, left->value, left->left,
                            make(key, value, left->right, std::move(right)));
            }
            const Node& pivot = *left->right;
            return make(pivot.key, pivot.value,
                        make(left->key, left->value, left->left, pivot.left),
                        make(key, value, pivot.right, std::move(right)));
        }
        if (height(right) > height(left) + 1) {
            if (height(right->right) >= height(right->left)) {
                return make(right->key, right->value,
                            make(key, value, std::move(left), right->left), right->right);
            }
            const Node& pivot = *right->left;
            return make(pivot.key, pivot.value, make(key, value, std::move(left), pivot.left),
                        make(right->key, right->value, pivot.right, right->right));
        }
        return make(key, value, std::move(left), std::move(right));
    }

    // Copies the path to `key`; the rest of the tree stays shared.
    static Link insert(const Link& node, std::string& key, V& value, bool& added) {
        if (!node) {
            added = true;
            return make(std::move(key), std::move(value), nullptr, nullptr);
        }
        const int order = compare_keys(key, node->key);
        if (order == 0) return make(node->key, std::move(value), node->left, node->right);
        if (order < 0) {
            return balance(node->key, node->value, insert(node->left, key, value, added),
                           node->right);
        }
        return balance(node->key, node->value, node->left, insert(node->right, key, value, added));
    }

    // The tree in order, merged with the sorted entries from `next` on; an
    // entry the tree binds again is skipped.
    template <class F>
    static void walk(const Node* node, F& visit, const Entry*& next, const Entry* end) {
        if (node == nullptr) return;
        walk(node->left.get(), visit, next, end);
        for (; next != end && compare_keys(next->first, node->key) < 0; ++next) {
            visit(std::string_view(next->first), next->second);
        }
        if (next != end && next->first == node->key) ++next;
        visit(std::string_view(node->key), node->value);
        walk(node->right.get(), visit, next, end);
    }

    std::shared_ptr<const std::vector<Entry>> sorted_;  // as built; never changed
    Link root_;                                          // bound since
    std::size_t size_ = 0;
};

struct UserFunction;
using FunctionRef = std::shared_ptr<const UserFunction>;

// Shares a finished function; build every `FunctionRef` with this. Freeing a
// function may release functions its captures hold; those are freed one
// after another, never nested inside each other, so no chain of captures can
// exhaust the stack however many functions a template declares.
FunctionRef make_function_ref(UserFunction function);

// A literal's value (a parameter default); nothing for any other expression.
std::optional<Value> literal_value(const Expr& expr);

// Source-map data of one module's rendered body, shared by every binding of
// that module.
struct ModuleSourceMap {
    std::vector<std::pair<SharedText, SharedText>> sources;  // (key, text), builder order
    std::vector<MapSegment> segments;  // offsets into the module's output
};

// What an import alias names.
struct ModuleBinding {
    // The module's rendered body; null when absent (no body, or `prompt` is
    // not exported). Shared, so copying a binding never copies the text.
    SharedText output;
    NameMap<FunctionRef> functions;  // the functions the module exports
    // Present only together with `output`, when the body was mapped.
    std::shared_ptr<const ModuleSourceMap> source_map;
    // The module has body text but its `@export` list leaves out `prompt`.
    bool body_not_exported = false;
};

// A `@define` function as bound at run time; immutable once built. The
// captured maps are the names visible where it was declared.
struct UserFunction {
    std::vector<Param> params;
    NodeList body;
    NameMap<ModuleBinding> captured_modules;
    NameMap<FunctionRef> captured_functions;
    NameMap<Value> captured_variables;
    std::optional<SourceIdentity> origin;  // the defining module, for source maps
    // The parameters' defaults, made once by `make_function_ref` so that a
    // call binds one without building it: a value per parameter (null where
    // it has none); empty when none has one, or when one is not a literal
    // (the call then reports it).
    std::vector<Value> default_values{};
};

// Every name visible in a scope, innermost binding winning: what a
// `@define` captures.
struct ScopeSnapshot {
    NameMap<ModuleBinding> modules;
    NameMap<FunctionRef> functions;
    NameMap<Value> variables;
};

class Scope {
public:
    // Room for a few nested frames, so that a typical render never regrows
    // the stack; the locals get theirs with the first one.
    Scope() {
        frames_.reserve(STACK_RESERVE);
        frames_.emplace_back();
    }

    void push_frame();
    // Pushes the frame of a call to `function`: it starts with the function's
    // captured modules, functions and variables (shared, not copied); the
    // caller then binds the parameters with `set_variable`.
    void push_function_frame(const UserFunction& function);
    // Drops the innermost frame; refuses to drop the global one.
    Result<void> pop_frame();
    std::size_t frame_count() const noexcept { return frames_.size(); }

    // Innermost binding or nullptr. A variable's pointer stays valid until
    // the next variable is bound or frame popped, a function's or module's
    // until one is bound in the frame holding it or that frame is popped.
    const Value* lookup_variable(std::string_view name) const noexcept {
        // Outside loops and calls only the global frame can bind it.
        if (locals_.empty() && probed_.empty()) return frames_.front().variables.find(name);
        return lookup_nested_variable(name);
    }
    const FunctionRef* lookup_function(std::string_view name) const noexcept;
    const ModuleBinding* lookup_module(std::string_view alias) const noexcept;

    // Bind into the innermost frame, replacing a binding of the same name
    // there and hiding any in outer frames.
    void set_variable(std::string_view name, Value value);
    void define_function(std::string name, FunctionRef function);
    void bind_module(std::string alias, ModuleBinding binding);
    // Binds every (name, value) as `set_variable` would one after another,
    // a later entry replacing an earlier one of the same name. Into the empty
    // global frame (seeding) its map is built in one pass.
    void set_variables(std::vector<std::pair<std::string, Value>> bindings);
    // The same for the bindings of `variables`; into the empty global frame
    // the map itself is shared.
    void set_variables(const NameMap<Value>& variables);

    // O(1) when only the global frame exists (the declaration pass); inner
    // frames cost O(k log n) for their k bindings.
    ScopeSnapshot snapshot() const;

private:
    using FrameIndex = std::uint32_t;

    // The global frame's variables live in its map. A call frame's map holds
    // the captured variables; every frame's own bindings after the global
    // one are locals.
    struct Frame {
        NameMap<Value> variables;
        NameMap<FunctionRef> functions;
        NameMap<ModuleBinding> modules;
        std::uint32_t first_local;  // where the locals of this and inner frames begin
    };

    struct Local {
        std::string name;
        Value value;
        FrameIndex frame;
    };

    // Lookups must not scan every frame: a loop nested thousands deep has a
    // frame per level, and each lookup in its body would pass them all. So
    // the scope keeps, beside the frames, which frames can hold a name:
    // - the call frames with captured variables (at most the call depth of
    //   them) are "probed", then the global frame's map;
    // - locals are scanned from the innermost while there are few of them;
    //   past INDEX_FROM they are indexed by name until they fall back to
    //   INDEX_UNTIL (the gap keeps a loop at the edge from rebuilding it);
    // - the frames whose function or module map is not empty are listed.
    // Only the innermost frame changes, so every list grows and shrinks at
    // its end.
    static constexpr std::size_t STACK_RESERVE = 8;
    static constexpr std::size_t INDEX_FROM = 32;
    static constexpr std::size_t INDEX_UNTIL = 16;

    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept {
            return std::hash<std::string_view>{}(name);
        }
    };
    // Positions in `locals_` of the locals bound to a name, innermost last.
    using LocalIndex =
        std::unordered_map<std::string, std::vector<std::uint32_t>, NameHash, std::equal_to<>>;

    std::uint32_t local_count() const noexcept {
        return static_cast<std::uint32_t>(locals_.size());
    }
    FrameIndex innermost_frame() const noexcept {
        return static_cast<FrameIndex>(frames_.size() - 1);
    }
    Local* local_in_innermost_frame(std::string_view name) noexcept;
    const Local* innermost_local(std::string_view name) const noexcept;
    const Value* lookup_nested_variable(std::string_view name) const noexcept;
    void index_local(std::uint32_t position);
    static void note_nonempty(std::vector<FrameIndex>& frames, FrameIndex frame);
    static void drop_frame(std::vector<FrameIndex>& frames, FrameIndex frame);

    std::vector<Frame> frames_;
    std::vector<Local> locals_;  // in frame order
    std::vector<FrameIndex> probed_;
    // Made only while in use: an empty hash map would still cost every
    // scope's moves and destruction.
    std::unique_ptr<LocalIndex> index_;
    std::vector<FrameIndex> function_frames_;
    std::vector<FrameIndex> module_frames_;
};

}  // namespace zuv
