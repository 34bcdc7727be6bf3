// The memory of request bodies and of the connections' read buffers. A large
// body (an upload of megabytes) must not leave its memory with the process
// once it is done: the C allocator keeps freed blocks in its arenas, and
// after a few hundred large uploads the server would hold their sum for good.
// BodyAllocator therefore maps every block of kMappedFrom bytes or more from
// the system on its own and unmaps it when it is freed; smaller blocks come
// from the usual heap. Body is the text type of Request::body. Stateless;
// any thread.
#pragma once

#include <cstddef>
#include <string>

namespace httpd {

// Blocks this large and larger are mapped on their own.
inline constexpr std::size_t kMappedFrom = 64 * 1024;

namespace detail {
void* AllocateBlock(std::size_t bytes);
void FreeBlock(void* p, std::size_t bytes);
}  // namespace detail

template <class T>
class BodyAllocator {
 public:
  using value_type = T;

  BodyAllocator() noexcept = default;
  template <class U>
  BodyAllocator(const BodyAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(detail::AllocateBlock(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { detail::FreeBlock(p, n * sizeof(T)); }

  template <class U>
  friend bool operator==(const BodyAllocator&, const BodyAllocator<U>&) noexcept {
    return true;
  }
};

using Body = std::basic_string<char, std::char_traits<char>, BodyAllocator<char>>;

}  // namespace httpd
