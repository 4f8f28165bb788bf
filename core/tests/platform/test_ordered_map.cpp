/*
 * Tests for OrderedMap and OrderedSet, hash containers that iterate in the order keys were first
 * inserted, and for SeededHash, whose seed differs from one hasher to the next.
 */
#include "platform/ordered_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuv {
namespace {

TEST(OrderedMap, KeepsInsertionOrderThroughRehashing) {
    OrderedMap<std::string, int> map;
    std::vector<std::string> expected;
    // Keys inserted in an order unrelated to any hash or byte order.
    for (int i = 0; i < 2000; ++i) {
        // 7919 shares no factor with 2000, so this visits each key from k0 to k1999 exactly once,
        // in scrambled order. The order must survive the table's growth.
        const std::string key = "k" + std::to_string((i * 7919) % 2000);
        expected.push_back(key);
        EXPECT_TRUE(map.insert(key, i).second);
    }
    std::vector<std::string> seen;
    for (const auto& [key, value] : map) seen.push_back(key);
    EXPECT_EQ(seen, expected);
    ASSERT_NE(map.find("k0"), nullptr);
    EXPECT_EQ(*map.find("k0"), 0);
    EXPECT_EQ(map.find("absent"), nullptr);
}

// Inserting an existing key keeps its old value and place. insert_or_assign replaces the value but
// not the position, and the empty string is an ordinary key.
TEST(OrderedMap, ExistingKeyKeepsItsPlace) {
    OrderedMap<std::string, int> map;
    map.insert("b", 1);
    map.insert("a", 2);
    const auto [entry, inserted] = map.insert("b", 3);
    EXPECT_FALSE(inserted);
    EXPECT_EQ(entry->second, 1);
    map.insert_or_assign("b", 4);
    map.insert_or_assign("", 5);
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map.entries()[0], (std::pair<std::string, int>("b", 4)));
    EXPECT_EQ(map.entries()[1], (std::pair<std::string, int>("a", 2)));
    EXPECT_EQ(map.entries()[2], (std::pair<std::string, int>("", 5)));
    EXPECT_TRUE(map.contains(""));
}

TEST(OrderedSet, FirstPlaceCounts) {
    OrderedSet<std::string> set;
    // Duplicates are dropped, and each path keeps the position where it first appeared.
    for (const char* path : {"./base.zuv", "./a.zuv", "./a.zuv", "./b.zuv", "./base.zuv"}) {
        set.insert(path);
    }
    EXPECT_EQ(set.items(), (std::vector<std::string>{"./base.zuv", "./a.zuv", "./b.zuv"}));
    EXPECT_TRUE(set.contains("./b.zuv"));
    EXPECT_FALSE(set.contains("./c.zuv"));
    EXPECT_EQ(std::move(set).take_items().size(), 3u);
}

TEST(OrderedSet, NonTextKeys) {
    OrderedSet<int> set;
    for (int n : {5, 3, 5, 9, 3}) set.insert(n);
    EXPECT_EQ(set.items(), (std::vector<int>{5, 3, 9}));
}

TEST(SeededHash, SeedsDifferBetweenMaps) {
    const SeededHash<std::string> first;
    const SeededHash<std::string> second;
    // Two hashers built the same way must get different seeds.
    EXPECT_NE(first.seed, second.seed);
    // Equal keys hash alike under one seed, whatever their length.
    for (const std::string key : {"", "a", "exactly8", "more than eight bytes long"}) {
        EXPECT_EQ(first(key), first(std::string(key)));
    }
}

}  // namespace
}  // namespace zuv
