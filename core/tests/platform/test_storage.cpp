#include "platform/storage.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zuv {
namespace {

// Values made across several blocks stay where they were made and keep
// their contents; a block goes only with the last value made in it.
TEST(SharedBlocks, ValuesOutliveTheirMakerAndTheirBlockMates) {
    std::vector<std::shared_ptr<std::string>> made;
    std::weak_ptr<std::string> first;
    {
        SharedBlocks<std::string, 2, 4> blocks;
        for (int i = 0; i < 11; ++i) made.push_back(blocks.make("text " + std::to_string(i)));
        first = made.front();
    }
    for (int i = 0; i < 11; ++i) EXPECT_EQ(*made[i], "text " + std::to_string(i));
    // Blocks of 2, 4, 4, 4: the first block holds values 0 and 1.
    EXPECT_EQ(made[0].use_count(), made[1].use_count());
    made.erase(made.begin());
    EXPECT_FALSE(first.expired()) << "value 1 still holds the first block";
    made.erase(made.begin());
    EXPECT_TRUE(first.expired());
}

// The first elements live in the object; growing past them keeps every
// element and its order.
TEST(SmallVector, GrowsPastItsInlineElements) {
    SmallVector<std::string, 3> items;
    const void* object_begin = &items;
    const void* object_end = &items + 1;
    for (int i = 0; i < 3; ++i) items.push_back(std::to_string(i));
    EXPECT_GE(static_cast<const void*>(items.data()), object_begin);
    EXPECT_LT(static_cast<const void*>(items.data()), object_end);
    for (int i = 3; i < 40; ++i) items.push_back(std::to_string(i));
    ASSERT_EQ(items.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(items[i], std::to_string(i));
    items.resize(2);
    EXPECT_EQ(items.back(), "1");
}

}  // namespace
}  // namespace zuv
