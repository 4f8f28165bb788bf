#include "platform/native_stack.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "small_stack.hpp"

namespace zuv {
namespace {

struct Probe {
    std::size_t stack_bytes = 0;
    StackBounds bounds;
    std::uintptr_t stack_low = 0;
    bool fresh_frame_exhausted = true;
    int levels_before_guard = 0;
};

// Recurses with a frame of about 1 KiB until the guard says stop; the frame
// is read after the call, so the recursion cannot become a loop.
[[gnu::noinline]] int descend(int level) {
    volatile char frame[1024];
    frame[0] = 1;
    if (native_stack_exhausted() || level > 1'000'000) return level;
    const int deepest = descend(level + 1);
    return frame[0] == 1 ? deepest : -1;
}

void probe_thread(Probe& probe) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* low = nullptr;
        std::size_t size = 0;
        pthread_attr_getstack(&attr, &low, &size);
        probe.stack_low = reinterpret_cast<std::uintptr_t>(low);
        pthread_attr_destroy(&attr);
    }
    probe.bounds = thread_stack_bounds();
    probe.fresh_frame_exhausted = native_stack_exhausted();
    probe.levels_before_guard = descend(0);
}

Probe probe_on_stack(std::size_t bytes) {
    Probe probe;
    probe.stack_bytes = bytes;
    run_on_stack(bytes, [&probe] { probe_thread(probe); });
    return probe;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t SMALL_STACK_SHARE = 2;  // the sanitizer's frames are larger
#else
constexpr std::size_t SMALL_STACK_SHARE = 4;
#endif

// The reserve is a quarter of a small stack (half under the address
// sanitizer) and 256 KiB of a large one; a recursion that asks the guard
// stops inside the stack, never past it.
TEST(NativeStack, GuardKeepsItsReserveOnStacksOfEverySize) {
    struct Case {
        std::size_t stack_bytes;
        std::size_t reserve;
    };
    constexpr std::size_t SHARE = SMALL_STACK_SHARE;
    for (const Case c : {Case{64 * 1024, 64 * 1024 / SHARE}, Case{128 * 1024, 128 * 1024 / SHARE},
                         Case{1024 * 1024, 256 * 1024}, Case{8 * 1024 * 1024, 256 * 1024}}) {
        SCOPED_TRACE(c.stack_bytes);
        const Probe probe = probe_on_stack(c.stack_bytes);
        EXPECT_EQ(probe.bounds.low, probe.stack_low);
        EXPECT_EQ(probe.bounds.floor - probe.bounds.low, c.reserve);
        EXPECT_FALSE(probe.fresh_frame_exhausted);
        EXPECT_GT(probe.levels_before_guard, 0);
    }
}

TEST(NativeStack, MainThreadHasKnownBounds) {
    const StackBounds& bounds = thread_stack_bounds();
    EXPECT_NE(bounds.low, 0u);
    EXPECT_GT(bounds.floor, bounds.low);
    EXPECT_FALSE(native_stack_exhausted());
}

}  // namespace
}  // namespace zuv
