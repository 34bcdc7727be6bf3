/*
 * Backs BodyAllocator: blocks under kMappedFrom bytes use operator new, larger ones get their own
 * anonymous mapping. FreeBlock needs the allocated size to take the same path.
 */
#include "httpd/body_buffer.h"

#include <sys/mman.h>

#include <new>

namespace httpd::detail {

void* AllocateBlock(std::size_t bytes) {
  if (bytes < kMappedFrom) return ::operator new(bytes);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void FreeBlock(void* p, std::size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kMappedFrom) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, bytes);
}

}  // namespace httpd::detail
