#include "service/hub/http/block_cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace orvane::hub {
namespace {

void fill(void* block, std::size_t size, unsigned char seed) {
  auto* p = static_cast<unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(seed + i);
}

bool holds(const void* block, std::size_t size, unsigned char seed) {
  const auto* p = static_cast<const unsigned char*>(block);
  for (std::size_t i = 0; i < size; ++i) {
    if (p[i] != static_cast<unsigned char>(seed + i)) return false;
  }
  return true;
}

TEST(BlockCache, BlocksAreAlignedUsableAndKeptAcrossReallocation) {
  BlockCache cache;
  // From / to: within a size class, across classes, and into and out of the
  // sizes the cache does not keep.
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {1, 60}, {64, 65}, {100, 1024}, {1000, 1025}, {1025, 4096}, {4096, 100}, {300, 10}, {0, 200}};
  for (auto [from, to] : cases) {
    SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
    void* block = cache.allocate(from);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
    fill(block, from, 7);
    void* moved = cache.reallocate(block, to);
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(holds(moved, std::min(from, to), 7));
    fill(moved, to, 9);  // the whole new size is usable
    cache.release(moved);
  }
  cache.release(nullptr);
  void* empty = cache.reallocate(nullptr, 0);  // realloc of null is malloc
  EXPECT_NE(empty, nullptr);
  cache.release(empty);
}

TEST(BlockCache, ReusesFreedBlocksAndZeroesThemForCalloc) {
  BlockCache cache;
  void* first = cache.allocate(200);
  fill(first, 200, 1);
  cache.release(first);
  void* again = cache.allocate_zeroed(10, 20);
  EXPECT_EQ(again, first);  // the same size class comes from the free list
  const auto* bytes = static_cast<const unsigned char*>(again);
  for (std::size_t i = 0; i < 200; ++i) ASSERT_EQ(bytes[i], 0) << i;
  cache.release(again);
  EXPECT_EQ(cache.allocate_zeroed(std::numeric_limits<std::size_t>::max() / 2, 3), nullptr);
}

TEST(BlockCache, KeepsNoMoreThanItsLimit) {
  BlockCache cache;
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i) blocks.push_back(cache.allocate(1000));
  for (int i = 0; i < 50; ++i) blocks.push_back(cache.allocate(5000));
  for (void* block : blocks) cache.release(block);
  EXPECT_LE(cache.kept_bytes(), BlockCache::kKeptLimit);
  EXPECT_GT(cache.kept_bytes(), BlockCache::kKeptLimit / 2);
  // Blocks handed out again leave the lists.
  std::size_t before = cache.kept_bytes();
  void* block = cache.allocate(1000);
  EXPECT_EQ(cache.kept_bytes(), before - 1024);
  cache.release(block);
}

}  // namespace
}  // namespace orvane::hub
