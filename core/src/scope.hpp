// Scopes: every name a template can refer to while it is validated or
// rendered.
//
// A `Scope` is a stack of frames, the global frame first and never popped.
// Each frame holds three separate name spaces: variables, user functions and
// module bindings (import aliases). Lookups go from the innermost frame
// outward; definitions always go into the innermost frame.
//
// A `@define` captures the names visible where it is declared, and a call
// rebinds them in a frame of its own. Taken naively that copies every
// earlier function (with its own captures) into each later one. Instead all
// frame maps are persistent: a `NameMap` is an immutable balanced tree shared
// by reference count, so capturing a scope and seeding a call's frame from a
// capture are O(1), and a definition copies only one tree path.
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
template <class V>
class NameMap {
public:
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }

    const V* find(std::string_view key) const noexcept {
        for (const Node* node = root_.get(); node != nullptr;) {
            const int order = key.compare(node->key);
            if (order == 0) return &node->value;
            node = order < 0 ? node->left.get() : node->right.get();
        }
        return nullptr;
    }

    // Binds `key`, replacing a value already bound under it.
    void insert_or_assign(std::string key, V value) {
        bool added = false;
        root_ = insert(root_, key, value, added);
        if (added) ++size_;
    }

    // Visits every entry in key order as (name, value).
    template <class F>
    void for_each(F&& visit) const {
        walk(root_.get(), visit);
    }

private:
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

    static Link make(std::string key, V value, Link left, Link right) {
        const auto h = static_cast<std::uint8_t>(1 + std::max(height(left), height(right)));
        return std::make_shared<const Node>(
            Node{std::move(key), std::move(value), std::move(left), std::move(right), h});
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
        const int order = std::string_view(key).compare(node->key);
        if (order == 0) return make(node->key, std::move(value), node->left, node->right);
        if (order < 0) {
            return balance(node->key, node->value, insert(node->left, key, value, added),
                           node->right);
        }
        return balance(node->key, node->value, node->left, insert(node->right, key, value, added));
    }

    template <class F>
    static void walk(const Node* node, F& visit) {
        if (node == nullptr) return;
        walk(node->left.get(), visit);
        visit(std::string_view(node->key), node->value);
        walk(node->right.get(), visit);
    }

    Link root_;
    std::size_t size_ = 0;
};

struct UserFunction;
using FunctionRef = std::shared_ptr<const UserFunction>;

// Shares a finished function; build every `FunctionRef` with this. Freeing a
// function may release functions its captures hold; those are freed one
// after another, never nested inside each other, so no chain of captures can
// exhaust the stack however many functions a template declares.
FunctionRef make_function_ref(UserFunction function);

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
};

struct ScopeFrame {
    NameMap<Value> variables;
    NameMap<FunctionRef> functions;
    NameMap<ModuleBinding> modules;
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
    Scope() : frames_(1) {}

    void push_frame() { frames_.emplace_back(); }
    // Pushes the frame of a call to `function`: it starts with the function's
    // captured modules, functions and variables (shared, not copied); the
    // caller then binds the parameters with `set_variable`.
    void push_function_frame(const UserFunction& function);
    // Drops the innermost frame; refuses to drop the global one.
    Result<void> pop_frame();
    std::size_t frame_count() const noexcept { return frames_.size(); }

    // Innermost binding or nullptr. A pointer stays valid until the frame
    // holding it is popped or the same name is bound again in that frame.
    const Value* lookup_variable(std::string_view name) const noexcept;
    const FunctionRef* lookup_function(std::string_view name) const noexcept;
    const ModuleBinding* lookup_module(std::string_view alias) const noexcept;

    // Bind into the innermost frame, replacing a binding of the same name
    // there and hiding any in outer frames.
    void set_variable(std::string name, Value value);
    void define_function(std::string name, FunctionRef function);
    void bind_module(std::string alias, ModuleBinding binding);

    // O(1) when only the global frame exists (the declaration pass); inner
    // frames cost O(k log n) for their k bindings.
    ScopeSnapshot snapshot() const;

private:
    // Lookups must not scan every frame: a loop nested thousands deep has a
    // frame per level, and each lookup in its body would pass them all. So
    // the scope keeps, beside the frames, which frames can hold a name:
    // - the global frame and call frames (seeded with captures, at most the
    //   call depth of them) are "probed": their maps are searched directly;
    // - every other frame (a loop's) has its variables indexed by name;
    // - the frames whose function or module map is not empty are listed.
    // Only the innermost frame changes, so every list grows and shrinks at
    // its end.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept {
            return std::hash<std::string_view>{}(name);
        }
    };
    using FrameIndex = std::uint32_t;

    bool innermost_is_probed() const noexcept { return probed_.back() + 1 == frames_.size(); }
    static void note_nonempty(std::vector<FrameIndex>& frames, FrameIndex frame);
    static void drop_frame(std::vector<FrameIndex>& frames, FrameIndex frame);

    std::vector<ScopeFrame> frames_;
    std::vector<FrameIndex> probed_{0};
    // Frames, innermost last, whose indexed variables hold the name.
    std::unordered_map<std::string, std::vector<FrameIndex>, NameHash, std::equal_to<>> holders_;
    // (frame, name) of every index entry, in frame order, for popping.
    std::vector<std::pair<FrameIndex, std::string>> indexed_;
    std::vector<FrameIndex> function_frames_;
    std::vector<FrameIndex> module_frames_;
};

}  // namespace zuv
