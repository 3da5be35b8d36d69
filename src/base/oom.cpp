// Out of memory: one line on standard error with the requested size, then abort.
// Replaces the global allocation functions of the executable.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/standard_error.h"

namespace {

// Formats on the stack because the heap has just failed; 80 bytes hold the line even for the
// largest size_t. A failed format writes nothing, and the process aborts either way.
[[noreturn]] void out_of_memory(std::size_t size) {
    char line[80];
    int n = std::snprintf(line, sizeof line, "memory allocation of %zu bytes failed\n", size);
    if (n > 0) (void)write_stderr(std::string_view(line, static_cast<size_t>(n)));
    std::abort();
}

void* allocate(std::size_t size, std::size_t alignment) {
    // operator new must return a distinct pointer even for zero bytes, so a request for zero bytes
    // asks for one.
    if (size == 0) size = 1;
    void* p = nullptr;
    // malloc already meets max_align_t, so only stricter alignments go through posix_memalign,
    // whose memory free also releases; that lets every delete form below simply call free.
    if (alignment <= alignof(std::max_align_t)) {
        p = std::malloc(size);
    } else if (::posix_memalign(&p, alignment, size) != 0) {
        p = nullptr;
    }
    return p;
}

}  // namespace

// The throwing forms never throw bad_alloc: a failure prints the requested size and aborts.
void* operator new(std::size_t size) {
    if (void* p = allocate(size, alignof(std::max_align_t))) return p;
    out_of_memory(size);
}
void* operator new[](std::size_t size) {
    // The array forms forward to the single-object forms and fail the same way.
    return operator new(size);
}
void* operator new(std::size_t size, std::align_val_t al) {
    if (void* p = allocate(size, static_cast<std::size_t>(al))) return p;
    out_of_memory(size);
}
void* operator new[](std::size_t size, std::align_val_t al) {
    return operator new(size, al);
}
// The nothrow forms return null on failure instead of aborting.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, alignof(std::max_align_t));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, alignof(std::max_align_t));
}
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(al));
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
