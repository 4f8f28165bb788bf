#include "platform/native_stack.hpp"

#include <pthread.h>

#include <cstddef>

namespace zuv {

namespace {

// Kept free below the guard for whatever one level of a pass needs between
// two checks (a library call, building an error, the sanitizers' larger
// frames). A small stack keeps a quarter of itself; under the address
// sanitizer, whose frames are several times larger (a condition's parse
// alone takes some 17 KiB there), half.
constexpr std::size_t STACK_RESERVE = 256 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t SMALL_STACK_SHARE = 2;
#else
constexpr std::size_t SMALL_STACK_SHARE = 4;
#endif

StackBounds compute_stack_bounds() noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return {};
    void* low = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || low == nullptr || size == 0) return {};
    const std::size_t reserve =
        size >= SMALL_STACK_SHARE * STACK_RESERVE ? STACK_RESERVE : size / SMALL_STACK_SHARE;
    const auto base = reinterpret_cast<std::uintptr_t>(low);
    return {base, base + reserve};
}

}  // namespace

namespace detail {

constinit thread_local ThreadStack thread_stack;

void learn_thread_stack() noexcept {
    thread_stack.bounds = compute_stack_bounds();
    thread_stack.known = true;
}

}  // namespace detail

}  // namespace zuv
