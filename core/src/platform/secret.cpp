#include "platform/secret.hpp"

#include <atomic>
#include <chrono>
#include <random>

namespace zuv {

namespace {

// SplitMix64's finalizer: every bit of the input reaches every bit of the
// output.
std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::array<std::uint64_t, 2> draw_secret() {
    try {
        std::random_device device;
        auto word = [&device] { return (static_cast<std::uint64_t>(device()) << 32) ^ device(); };
        return {word(), word()};
    } catch (...) {
        // No entropy source: the clock and where this process was loaded
        // (under address randomisation) are the best left.
        const auto now = static_cast<std::uint64_t>(
            std::chrono::steady_clock::now().time_since_epoch().count());
        const auto here = reinterpret_cast<std::uintptr_t>(&draw_secret);
        return {mix(now), mix(now ^ here)};
    }
}

}  // namespace

const std::array<std::uint64_t, 2>& process_secret() {
    static const std::array<std::uint64_t, 2> secret = draw_secret();
    return secret;
}

std::uint64_t fresh_seed() {
    static std::atomic<std::uint64_t> calls{0};
    const auto& secret = process_secret();
    return mix(secret[0] ^ mix(secret[1] + calls.fetch_add(1, std::memory_order_relaxed)));
}

}  // namespace zuv
