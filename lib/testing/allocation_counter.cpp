/*
 * Takes the place of the C library's allocating functions, passing each request on to glibc and
 * counting it while the calling thread is between start and stop. Under AddressSanitizer nothing
 * is replaced, and available says so.
 */
#include "allocation_counter.h"

#include <cerrno>

namespace {
// Both are per thread, so what a helper thread allocates meanwhile stays out of the count.
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

#if defined(__SANITIZE_ADDRESS__)

bool allocation_counter::available() { return false; }

#else

bool allocation_counter::available() { return true; }

// These are glibc's own entry points, since calling malloc from its replacement would recurse. The
// blocks remain glibc's, so free needs no replacement.
extern "C" void *__libc_malloc(std::size_t);
extern "C" void *__libc_calloc(std::size_t, std::size_t);
extern "C" void *__libc_realloc(void *, std::size_t);
extern "C" void *__libc_memalign(std::size_t, std::size_t);

namespace {
void *counted(void *block) {
  // A failed request counts too, as does a realloc that keeps its block.
  if (counting) ++allocations;
  return block;
}
}  // namespace

// operator new and the C library's own allocations all come through here.
extern "C" void *malloc(std::size_t size) { return counted(__libc_malloc(size)); }
extern "C" void *calloc(std::size_t count, std::size_t size) { return counted(__libc_calloc(count, size)); }
extern "C" void *realloc(void *block, std::size_t size) { return counted(__libc_realloc(block, size)); }
extern "C" void *aligned_alloc(std::size_t alignment, std::size_t size) {
  return counted(__libc_memalign(alignment, size));
}
extern "C" void *memalign(std::size_t alignment, std::size_t size) { return counted(__libc_memalign(alignment, size)); }
extern "C" int posix_memalign(void **block, std::size_t alignment, std::size_t size) {
  *block = counted(__libc_memalign(alignment, size));
  return *block ? 0 : ENOMEM;
}

#endif

void allocation_counter::start() {
  allocations = 0;
  counting = true;
}

std::size_t allocation_counter::stop() {
  counting = false;
  return allocations;
}
