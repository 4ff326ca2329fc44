/*
 * Tests Http2Memory through the nghttp2_mem table it hands out, calling its malloc, free and
 * realloc with the table's own user data, as nghttp2 would. Each test calls session_made() first.
 * The tests check four things: a freed small block stays counted in held() and is reused,
 * discard_idle_pages(true) brings held() back to zero, kept blocks stay within HTTP2_CACHE_BYTES,
 * and realloc keeps the bytes while a block moves between size steps.
 */
#include "http/http2_memory.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace morvane::http {
namespace {

/// nghttp2's view of the allocator: the four calls it makes.
class Http2MemoryTest : public ::testing::Test {
 protected:
  void* allocate(std::size_t size) { return mem().malloc(size, mem().mem_user_data); }
  void release(void* pointer) { mem().free(pointer, mem().mem_user_data); }
  void* reallocate(void* pointer, std::size_t size) {
    return mem().realloc(pointer, size, mem().mem_user_data);
  }
  // Each helper passes mem_user_data back, which is how the callbacks reach this memory_.
  nghttp2_mem& mem() { return *memory_.allocator(); }

  Http2Memory memory_;
};

TEST_F(Http2MemoryTest, FreedSmallBlocksServeTheNextOnesAndGoBackOnceIdle) {
  memory_.session_made();
  void* first = allocate(100);
  // held() may count more than the 100 bytes asked for, since the block is rounded to its size
  // step.
  const std::size_t one = memory_.held();
  EXPECT_GE(one, 100u);
  release(first);
  EXPECT_EQ(memory_.held(), one) << "a kept block is still the session's";
  EXPECT_EQ(allocate(97), first) << "a block of the same size step is reused";
  release(first);
  memory_.discard_idle_pages(true);
  EXPECT_EQ(memory_.held(), 0u) << "an idle session keeps no freed block";
}

TEST_F(Http2MemoryTest, KeptBlocksAreBounded) {
  memory_.session_made();
  std::vector<void*> blocks;
  // This asks for twice as many cached-size blocks as the cache can hold, so releasing them all
  // must drop some, and held() ends above zero but within the bound.
  for (std::size_t i = 0; i < 2 * HTTP2_CACHE_BYTES / HTTP2_CACHED_BLOCK_SIZE; ++i)
    blocks.push_back(allocate(HTTP2_CACHED_BLOCK_SIZE));
  for (void* block : blocks) release(block);
  EXPECT_LE(memory_.held(), HTTP2_CACHE_BYTES);
  EXPECT_GT(memory_.held(), 0u);
}

TEST_F(Http2MemoryTest, ReallocationKeepsTheBytesAcrossSizeSteps) {
  memory_.session_made();
  const std::string text = "0123456789abcdef";
  auto* block = static_cast<char*>(allocate(text.size()));
  std::memcpy(block, text.data(), text.size());
  block = static_cast<char*>(reallocate(block, 300));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block, text.size()), text);
  block = static_cast<char*>(reallocate(block, 2 * HTTP2_PAGED_BLOCK_SIZE));  // into pages of its own
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block, text.size()), text);
  // Shrinking to 8 bytes keeps only the first 8, so only those are compared.
  block = static_cast<char*>(reallocate(block, 8));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::string(block, 8), text.substr(0, 8));
  release(block);
  memory_.discard_idle_pages(true);
  EXPECT_EQ(memory_.held(), 0u);
}

}  // namespace
}  // namespace morvane::http
