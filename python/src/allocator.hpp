// What the module functions tell the extension's heap (allocator.cpp).

#pragma once

#include <cstddef>

namespace zuv::py {

// Sources from this size on make a large job.
inline constexpr std::size_t LARGE_JOB_BYTES = std::size_t{512} << 10;

// While a large job runs, every new block comes from the C library's
// malloc, which gives the memory of a big compile back as soon as it is
// freed; mimalloc keeps freed pages for reuse, which is what makes the many
// small jobs fast, but would leave a big compile's peak resident while its
// result is turned into Python objects. Frees go by who made the block, so
// jobs of both kinds may overlap on any threads.
class LargeJobHeap {
public:
#if ZUV_PRIVATE_HEAP
    explicit LargeJobHeap(std::size_t source_bytes) noexcept;
    ~LargeJobHeap();
#else
    explicit LargeJobHeap(std::size_t) noexcept {}
#endif
    LargeJobHeap(const LargeJobHeap&) = delete;
    LargeJobHeap& operator=(const LargeJobHeap&) = delete;

private:
    [[maybe_unused]] bool large_ = false;
};

}  // namespace zuv::py
