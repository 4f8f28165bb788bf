// Test work on a thread with a small native stack, or from a frame that
// already lies in the stack guard's reserve, as a pass deep inside a
// template would find the stack.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/native_stack.hpp"

namespace zuv {

// Runs `work` to completion on a new thread whose stack has `bytes`.
inline void run_on_stack(std::size_t bytes, const std::function<void()>& work) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&work)),
              0);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// Calls `work` from a frame that lies in the guard's reserve, so that the
// first check of the guard in `work` stops it; the frame is read after the
// call, so the recursion cannot become a loop. With a `margin`, the frame
// lies up to that many bytes above the guard's floor instead, so that `work`
// can enter a pass whose first check is a few frames down.
[[gnu::noinline]] inline void call_at_guard(const std::function<void()>& work,
                                            std::size_t margin = 0) {
    volatile char frame[512];
    frame[0] = 1;
    const StackBounds& bounds = thread_stack_bounds();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here >= bounds.low && here < bounds.floor + margin) {
        work();
    } else {
        call_at_guard(work, margin);
    }
    frame[0] = static_cast<char>(frame[0] + 1);
}

}  // namespace zuv
