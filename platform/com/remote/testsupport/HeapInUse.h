#pragma once
// Bytes the allocator has handed out and not had back: what a test of memory
// growth measures, rather than the resident size, which an AddressSanitizer
// build inflates with its quarantine of freed blocks.
#include <malloc.h>

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTROVA_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTROVA_SANITIZER_ALLOCATOR 1
#endif

#ifdef KESTROVA_SANITIZER_ALLOCATOR
#include <sanitizer/allocator_interface.h>
#endif

namespace plat::remote::testing {

inline std::size_t HeapInUse()
{
#ifdef KESTROVA_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace plat::remote::testing
