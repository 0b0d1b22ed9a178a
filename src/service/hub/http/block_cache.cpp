#include "service/hub/http/block_cache.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

// Under AddressSanitizer the blocks waiting in the free lists are poisoned, so
// that a use after free inside the library is still caught although the block
// is not given back to the system.
#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_BLOCK_CACHE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_BLOCK_CACHE_ASAN 1
#endif
#endif
#if defined(ORVANE_BLOCK_CACHE_ASAN)
#include <sanitizer/asan_interface.h>
#define POISON_BLOCK(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON_BLOCK(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON_BLOCK(p, n) ((void)(p), (void)(n))
#define UNPOISON_BLOCK(p, n) ((void)(p), (void)(n))
#endif

namespace orvane::hub {

namespace {

// Each block is preceded by a header holding its usable size; 16 bytes keep
// the block as aligned as malloc's own.
struct alignas(16) Header {
  std::size_t size;
};
static_assert(sizeof(Header) == 16);

Header* header_of(void* block) { return static_cast<Header*>(block) - 1; }

}  // namespace

BlockCache::~BlockCache() {
  for (std::size_t cls = 0; cls < kClasses; ++cls) {
    Free* head = free_[cls];
    while (head) {
      UNPOISON_BLOCK(head, (cls + 1) * kStep);
      Free* next = head->next;
      std::free(header_of(head));
      head = next;
    }
  }
}

void* BlockCache::allocate(std::size_t size) {
  if (size <= kClasses * kStep) {
    std::size_t cls = size == 0 ? 0 : (size - 1) / kStep;
    if (Free* block = free_[cls]) {
      UNPOISON_BLOCK(block, (cls + 1) * kStep);
      free_[cls] = block->next;
      kept_bytes_ -= (cls + 1) * kStep;
      return block;
    }
    size = (cls + 1) * kStep;
  } else if (size > std::numeric_limits<std::size_t>::max() - sizeof(Header)) {
    return nullptr;
  }
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (!header) return nullptr;
  header->size = size;
  return header + 1;
}

void BlockCache::release(void* block) {
  if (!block) return;
  Header* header = header_of(block);
  std::size_t size = header->size;
  if (size <= kClasses * kStep && kept_bytes_ + size <= kKeptLimit) {
    std::size_t cls = size / kStep - 1;
    auto* entry = static_cast<Free*>(block);
    entry->next = free_[cls];
    free_[cls] = entry;
    kept_bytes_ += size;
    POISON_BLOCK(block, size);
    return;
  }
  std::free(header);
}

void* BlockCache::allocate_zeroed(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  void* block = allocate(count * size);
  if (block) std::memset(block, 0, count * size);
  return block;
}

void* BlockCache::reallocate(void* block, std::size_t size) {
  if (!block) return allocate(size);
  std::size_t have = header_of(block)->size;
  if (size <= have && (have <= kClasses * kStep || size > kClasses * kStep)) return block;
  void* moved = allocate(size);
  if (!moved) return nullptr;
  std::memcpy(moved, block, have < size ? have : size);
  release(block);
  return moved;
}

}  // namespace orvane::hub
