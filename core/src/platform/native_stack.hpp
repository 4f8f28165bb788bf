// The guard on the thread's native stack, shared by every pass that
// recurses. A Python thread may run on as little as 64 KiB of stack, so a
// pass asks `native_stack_exhausted()` before it goes one level deeper and,
// when it is told so, fails with an error of its own kind whose text holds
// `NATIVE_STACK_EXHAUSTED`, instead of running off the end of the stack.
#pragma once

#include <cstdint>
#include <string_view>

namespace zuv {

// The words every pass's error uses when the guard stops it.
inline constexpr std::string_view NATIVE_STACK_EXHAUSTED = "native stack nearly exhausted";

// This thread's stack from its lowest address up to the guard's floor: a
// frame inside that range is too close to the end. Both 0 when the stack
// cannot be determined (then nothing is guarded).
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t floor = 0;
};

namespace detail {

// The bounds of this thread, learnt at its first check. Constant-initialised,
// so that a check reads it without a call through a thread-local wrapper:
// the guard is asked once per nesting level by every recursive pass.
struct ThreadStack {
    StackBounds bounds;
    bool known = false;
};
extern constinit thread_local ThreadStack thread_stack;

// Fills `thread_stack`: for the main thread the C library reads the
// process's memory map to find it.
[[gnu::cold]] void learn_thread_stack() noexcept;

}  // namespace detail

// Computed once per thread.
inline const StackBounds& thread_stack_bounds() noexcept {
    detail::ThreadStack& stack = detail::thread_stack;
    if (!stack.known) [[unlikely]] detail::learn_thread_stack();
    return stack.bounds;
}

// True when the caller's frame lies within the reserve kept free at the end
// of this thread's stack. A frame outside the thread's own stack (a
// coroutine's) is not guarded.
[[gnu::always_inline]] inline bool native_stack_exhausted() noexcept {
    const StackBounds& bounds = thread_stack_bounds();
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here >= bounds.low && here < bounds.floor;
}

}  // namespace zuv
