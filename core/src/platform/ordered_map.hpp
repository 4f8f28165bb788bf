// Insertion-ordered hash map and set.
//
// Used where both fast lookup by key and a visible, deterministic order are
// needed: the resolver's module cache (whose insertion order is the
// dependency list) and the import paths of `scan_imports`.
//
// Layout: a vector of entries in insertion order plus an std::unordered_map
// from key to position in that vector. Iteration walks the vector, so it is
// cache-friendly and never depends on hashing; lookups go through the index.
// Entries are never removed, which keeps positions stable and makes the two
// structures trivially consistent. The key is stored twice (entry and
// index); the keys here are short paths, so that costs less than the
// indirection an index into the vector's own keys would need.
//
// The index hashes with a seed drawn per map, so no input can be crafted to
// collide in every run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zuv {

namespace ordered_detail {

inline std::uint64_t mix(std::uint64_t x) noexcept {
    // splitmix64 finaliser: every input bit affects every output bit.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

inline std::uint64_t fresh_seed() noexcept {
    static std::atomic<std::uint64_t> counter{0};
    const auto now = static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    return mix(now ^ mix(counter.fetch_add(1, std::memory_order_relaxed) + 0x9e3779b97f4a7c15ULL));
}

inline std::uint64_t hash_bytes(std::string_view bytes, std::uint64_t seed) noexcept {
    std::uint64_t h = mix(seed ^ bytes.size());
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        h = mix(h ^ word) + 0x9e3779b97f4a7c15ULL;
    }
    std::uint64_t tail = 0;
    if (i < bytes.size()) std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
    return mix(h ^ tail);
}

}  // namespace ordered_detail

// Seeded hash: byte-wise for texts, std::hash mixed with the seed otherwise.
template <class Key>
struct SeededHash {
    std::uint64_t seed = ordered_detail::fresh_seed();

    std::size_t operator()(const Key& key) const noexcept {
        if constexpr (std::is_convertible_v<const Key&, std::string_view>) {
            return static_cast<std::size_t>(ordered_detail::hash_bytes(std::string_view(key), seed));
        } else {
            return static_cast<std::size_t>(ordered_detail::mix(std::hash<Key>{}(key) ^ seed));
        }
    }
};

template <class Key, class Mapped>
class OrderedMap {
public:
    using Entry = std::pair<Key, Mapped>;
    using const_iterator = typename std::vector<Entry>::const_iterator;

    // Inserts when the key is new; returns the entry and whether it was new.
    // An existing entry keeps its value and its place.
    std::pair<Entry*, bool> insert(Key key, Mapped value) {
        if (auto found = index_.find(key); found != index_.end()) {
            return {&entries_[found->second], false};
        }
        index_.emplace(key, entries_.size());
        entries_.emplace_back(std::move(key), std::move(value));
        return {&entries_.back(), true};
    }

    // Sets the value of a key, keeping an existing entry's place.
    Entry& insert_or_assign(Key key, Mapped value) {
        auto [entry, inserted] = insert(std::move(key), Mapped{});
        entry->second = std::move(value);
        return *entry;
    }

    const Mapped* find(const Key& key) const {
        auto found = index_.find(key);
        return found == index_.end() ? nullptr : &entries_[found->second].second;
    }
    Mapped* find(const Key& key) {
        auto found = index_.find(key);
        return found == index_.end() ? nullptr : &entries_[found->second].second;
    }
    bool contains(const Key& key) const { return index_.contains(key); }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    // The entries in insertion order.
    const std::vector<Entry>& entries() const noexcept { return entries_; }

private:
    std::vector<Entry> entries_;
    std::unordered_map<Key, std::size_t, SeededHash<Key>> index_;
};

template <class Key>
class OrderedSet {
public:
    using const_iterator = typename std::vector<Key>::const_iterator;

    // Adds the key when it is new; a key already present keeps its place.
    bool insert(Key key) {
        if (index_.contains(key)) return false;
        index_.emplace(key, items_.size());
        items_.push_back(std::move(key));
        return true;
    }
    bool contains(const Key& key) const { return index_.contains(key); }

    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }
    // The keys in insertion order.
    const std::vector<Key>& items() const noexcept { return items_; }
    std::vector<Key> take_items() && { return std::move(items_); }

private:
    std::vector<Key> items_;
    std::unordered_map<Key, std::size_t, SeededHash<Key>> index_;
};

}  // namespace zuv
