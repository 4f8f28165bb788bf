// Two ways of allocating less on the hot paths of a call, and an allocator
// that sees its objects just before they go.
//
// `SharedBlocks` makes many small records of one kind in blocks; `SmallVector`
// keeps its first elements in a buffer of its own; `ReleasingAllocator` lets
// a tree of shared payloads take a deep one apart itself, by
// `release_nested`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <utility>
#include <vector>

namespace zuv {

// Values made in blocks of `First` growing to `Max`, each handed out as an
// owner that shares its block's reference count: many small records cost an
// allocation per block rather than one each. A block lives as long as any
// value made in it.
template <class T, std::size_t First, std::size_t Max>
class SharedBlocks {
public:
    template <class... Args>
    std::shared_ptr<T> make(Args&&... args) {
        if (!block_ || block_->size() == block_->capacity()) start_block();
        // Within its capacity the block never moves a value it holds.
        T& made = block_->emplace_back(std::forward<Args>(args)...);
        return {block_, &made};
    }

private:
    void start_block() {
        const std::size_t size = block_ ? std::min(2 * block_->capacity(), Max) : First;
        block_ = std::make_shared<std::vector<T>>();
        block_->reserve(size);
    }

    std::shared_ptr<std::vector<T>> block_;
};

namespace detail {
// The buffer comes first among the bases: made before the vector that uses
// it and gone after it.
template <class T, std::size_t N>
struct InlineBuffer {
    alignas(T) std::byte bytes[N * sizeof(T)];
    std::pmr::monotonic_buffer_resource memory{bytes, sizeof bytes};
};
}  // namespace detail

// A vector whose first `N` elements live in the object itself, so the usual
// sizes allocate nothing; past them it grows on the heap. It stays where it
// was made.
template <class T, std::size_t N>
class SmallVector : private detail::InlineBuffer<T, N>, public std::pmr::vector<T> {
public:
    SmallVector() : std::pmr::vector<T>(&this->memory) { this->reserve(N); }
    SmallVector(const SmallVector&) = delete;
    SmallVector& operator=(const SmallVector&) = delete;
};

// An allocator for `std::allocate_shared` that shows each object to
// `Release::destroying` just before destroying it: a payload whose members
// own further payloads can release them by a loop rather than by one
// destructor call inside another per level.
template <class T, class Release>
struct ReleasingAllocator {
    using value_type = T;
    ReleasingAllocator() noexcept = default;
    template <class U>
    ReleasingAllocator(const ReleasingAllocator<U, Release>&) noexcept {}
    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* block, std::size_t count) noexcept {
        std::allocator<T>().deallocate(block, count);
    }
    template <class U>
    void destroy(U* object) noexcept {
        Release::destroying(*object);
        std::destroy_at(object);
    }
    template <class U>
    bool operator==(const ReleasingAllocator<U, Release>&) const noexcept {
        return true;
    }
};

// Releases by a loop the arrays and objects nested in `payload` (a list of
// values or of key-value pairs) that no other value holds: each is moved to
// a list of its own before `payload` goes, so that none is destroyed inside
// its parent's destructor, and the list is emptied level by level.
// `Tree::sole_container(value)` tells whether a value holds such an array
// or object (`as_array()`, `as_object()`). Without memory for the list, the
// rest is destroyed the usual way.
template <class Tree, class Value, class Payload>
void release_nested(Payload& payload) noexcept {
    auto collect = [](const auto& members, std::vector<Value>& into) {
        for (const auto& member : members) {
            const Value* value;
            if constexpr (requires { member.second; }) {
                value = &member.second;
            } else {
                value = &member;
            }
            if (Tree::sole_container(*value)) into.push_back(*value);
        }
    };
    try {
        std::vector<Value> pending;
        {
            const Payload doomed = std::move(payload);
            collect(doomed, pending);
        }
        while (!pending.empty()) {
            const Value last = std::move(pending.back());
            pending.pop_back();
            if (!Tree::sole_container(last)) continue;
            if (last.is_array()) {
                collect(last.as_array(), pending);
            } else {
                collect(last.as_object(), pending);
            }
        }
    } catch (...) {
    }
}

}  // namespace zuv
