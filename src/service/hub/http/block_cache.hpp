// Memory for one HTTP/2 session's library state. Every request makes the
// library allocate and free the same few small blocks (the stream, its reply's
// header copy, the frames queued for it); with many streams in flight those
// outnumber the C library's per-thread cache and go through its general heap.
// The cache keeps freed blocks of up to 1 KiB in free lists by size, for the
// session's next streams, and gives them back when the session ends.
//
// One session's allocations only: not thread-safe, as the session is used by
// one strand at a time.
#pragma once

#include <array>
#include <cstddef>

namespace orvane::hub {

class BlockCache {
 public:
  BlockCache() = default;
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // malloc, free, calloc and realloc, with their contracts (null when memory
  // runs out; free and realloc take null and blocks from this cache only).
  void* allocate(std::size_t size);
  void release(void* block);
  void* allocate_zeroed(std::size_t count, std::size_t size);
  void* reallocate(void* block, std::size_t size);

  // Bytes held in the free lists (block sizes), and their bound.
  std::size_t kept_bytes() const { return kept_bytes_; }
  static constexpr std::size_t kKeptLimit = 32768;

 private:
  static constexpr std::size_t kStep = 64;
  static constexpr std::size_t kClasses = 16;  // 64, 128, ..., 1024 bytes
  struct Free {
    Free* next;
  };
  std::array<Free*, kClasses> free_{};
  std::size_t kept_bytes_ = 0;
};

}  // namespace orvane::hub
