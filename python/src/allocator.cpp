// The C++ heap of the extension: mimalloc for the many small blocks, when
// it is installed, and the C library's malloc for the few large ones and
// for everything while a large job runs (see allocator.hpp).
//
// A compile makes and drops thousands of small blocks (tree nodes, values,
// texts); glibc's malloc spent a fifth of a compile on them, and more under
// threads. mimalloc's thread-local free lists cost a fraction of that. The
// few large blocks (sources, outputs, big vectors) stay with glibc, which
// keeps reusing them from its heap across calls where mimalloc would map
// and fault them in afresh every time.
//
// The replacement is private to this module. libstdc++ is linked in
// statically and the version script exports nothing but the module's init
// function, so every `new` and `delete` that can meet one of our blocks is
// in this file. mimalloc is opened with dlopen(RTLD_LOCAL) rather than
// linked: its shared library also exports malloc and operator new, and as a
// dependency of this module it would be seen by the host's libstdc++ and by
// every C++ module loaded after us. Opened this way no other library binds
// to it. The choice is made at the first allocation and never changes.

#include <dlfcn.h>
#include <sys/auxv.h>
#include <mimalloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "allocator.hpp"

namespace {

// From this size on a block comes from malloc.
constexpr std::size_t LARGE_BLOCK = 256 * 1024;

// The large jobs running on any thread (see allocator.hpp).
std::atomic<int> large_jobs{0};

// A block from malloc starts with this header; the block handed out
// follows it, so the default alignment of `new` is kept. The tag ties the
// header to the address it precedes and to a per-process secret, so no
// bytes a template can produce are mistaken for it.
struct alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) LargeHeader {
    std::uintptr_t tag;
};

struct Mimalloc {
    decltype(&mi_malloc) allocate;
    decltype(&mi_malloc_aligned) allocate_aligned;
    decltype(&mi_free) release;
    decltype(&mi_is_in_heap_region) owns;
};

// Null members when mimalloc is not installed: then every block comes from
// malloc, without a header.
struct Heap {
    Mimalloc mimalloc{};
    std::uintptr_t secret = 0;

    bool has_mimalloc() const noexcept { return mimalloc.allocate != nullptr; }
};

template <class Function>
Function symbol(void* library, const char* name) {
    return reinterpret_cast<Function>(::dlsym(library, name));
}

Heap open_heap() {
    Heap heap;
    // The kernel's random bytes for this process: nothing here may allocate.
    std::memcpy(&heap.secret, reinterpret_cast<const void*>(::getauxval(AT_RANDOM)),
                sizeof heap.secret);
    void* library = ::dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return heap;
    Mimalloc mimalloc{symbol<decltype(&mi_malloc)>(library, "mi_malloc"),
                      symbol<decltype(&mi_malloc_aligned)>(library, "mi_malloc_aligned"),
                      symbol<decltype(&mi_free)>(library, "mi_free"),
                      symbol<decltype(&mi_is_in_heap_region)>(library, "mi_is_in_heap_region")};
    if (!mimalloc.allocate || !mimalloc.allocate_aligned || !mimalloc.release || !mimalloc.owns) {
        ::dlclose(library);
        return heap;
    }
    heap.mimalloc = mimalloc;
    return heap;
}

// Inlined into every `new` and `delete`: after the first call it is one
// test of the static's guard.
[[gnu::always_inline]] inline const Heap& heap() {
    static const Heap chosen = open_heap();
    return chosen;
}

std::uintptr_t large_tag(const Heap& heap, const void* block) {
    return reinterpret_cast<std::uintptr_t>(block) ^ heap.secret;
}

[[gnu::always_inline]] inline void* try_allocate(std::size_t size) {
    const Heap& chosen = heap();
    if (!chosen.has_mimalloc()) return std::malloc(size == 0 ? 1 : size);
    if (size < LARGE_BLOCK && large_jobs.load(std::memory_order_relaxed) == 0) {
        return chosen.mimalloc.allocate(size);
    }
    if (size > SIZE_MAX - sizeof(LargeHeader)) return nullptr;
    auto* header = static_cast<LargeHeader*>(std::malloc(sizeof(LargeHeader) + size));
    if (header == nullptr) return nullptr;
    void* block = header + 1;
    header->tag = large_tag(chosen, block);
    return block;
}

void* try_allocate(std::size_t size, std::align_val_t alignment) {
    const Heap& chosen = heap();
    const auto bytes = static_cast<std::size_t>(alignment);
    if (chosen.has_mimalloc()) return chosen.mimalloc.allocate_aligned(size, bytes);
    void* block = nullptr;
    return ::posix_memalign(&block, bytes, size == 0 ? 1 : size) == 0 ? block : nullptr;
}

[[gnu::always_inline]] inline void release(void* block) noexcept {
    if (block == nullptr) return;
    const Heap& chosen = heap();
    if (!chosen.has_mimalloc()) return std::free(block);
    if (!chosen.mimalloc.owns(block)) {
        // Not in mimalloc's segments: one of our blocks from malloc, unless
        // mimalloc placed a segment outside the range it can vouch for.
        auto* header = static_cast<LargeHeader*>(block) - 1;
        if (header->tag == large_tag(chosen, block)) {
            header->tag = 0;
            return std::free(header);
        }
    }
    chosen.mimalloc.release(block);
}

// The rest of the loop of the standard operator new: the new-handler may
// free memory and ask for another try.
template <class... Alignment>
[[gnu::noinline]] void* allocate_after_failure(std::size_t size, Alignment... alignment) {
    while (true) {
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
        if (void* block = try_allocate(size, alignment...)) return block;
    }
}

template <class... Alignment>
[[gnu::always_inline]] inline void* allocate(std::size_t size, Alignment... alignment) {
    if (void* block = try_allocate(size, alignment...)) [[likely]] return block;
    return allocate_after_failure(size, alignment...);
}

template <class... Alignment>
void* allocate_nothrow(std::size_t size, Alignment... alignment) noexcept {
    try {
        return allocate(size, alignment...);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate(size, alignment);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate_nothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate_nothrow(size);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate_nothrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
    return allocate_nothrow(size, alignment);
}

zuv::py::LargeJobHeap::LargeJobHeap(std::size_t source_bytes) noexcept
    : large_(source_bytes >= LARGE_JOB_BYTES) {
    if (large_) large_jobs.fetch_add(1, std::memory_order_relaxed);
}

zuv::py::LargeJobHeap::~LargeJobHeap() {
    if (large_) large_jobs.fetch_sub(1, std::memory_order_relaxed);
}

void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    release(block);
}
