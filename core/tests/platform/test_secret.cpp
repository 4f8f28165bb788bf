#include "platform/secret.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <thread>
#include <unordered_set>
#include <vector>

namespace zuv {
namespace {

TEST(ProcessSecret, IsDrawnOnceAndHasTwoIndependentWords) {
    const auto& first = process_secret();
    EXPECT_EQ(&first, &process_secret());
    EXPECT_NE(first[0], first[1]);
    EXPECT_NE(first[0], 0u);
}

// Seeds must differ from call to call, on every thread, and look random:
// a counter or a constant leaking through would show here.
TEST(FreshSeed, DiffersOnEveryCallAndThread) {
    constexpr int threads = 4, per_thread = 2000;
    std::vector<std::vector<std::uint64_t>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&drawn, t] {
            for (int i = 0; i < per_thread; ++i) drawn[t].push_back(fresh_seed());
        });
    }
    for (auto& worker : workers) worker.join();
    std::unordered_set<std::uint64_t> seen;
    long ones = 0;
    for (const auto& seeds : drawn) {
        for (std::uint64_t seed : seeds) {
            EXPECT_TRUE(seen.insert(seed).second) << "a seed came twice";
            ones += std::popcount(seed);
        }
    }
    const double mean_bits = static_cast<double>(ones) / (threads * per_thread);
    EXPECT_NEAR(mean_bits, 32.0, 0.5);
    // Consecutive seeds share no visible structure such as a constant step.
    const std::uint64_t step = fresh_seed() - fresh_seed();
    EXPECT_NE(step, fresh_seed() - fresh_seed());
}

}  // namespace
}  // namespace zuv
