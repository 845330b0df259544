/*
 * Exercises PackedPool, which serves the first blocks from the heap and later ones from shared
 * chunks. The pool is seen from outside only: through the pointers Allocate returns, byte patterns
 * written into them, and ChunkCount. The fixture can first hold enough heap blocks that the next
 * request opens a chunk, so a test then controls how many chunks exist. Blocks go back through
 * Release before the pool is destroyed, and a final count of zero shows that the chunks went with
 * them. A separate test lets several threads share one pool.
 */
#include "platform/packed_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace kez {
namespace {

// The tests count on this many blocks filling one chunk exactly: 20 blocks must give one chunk,
// and 45 must give three.
constexpr size_t kBlocksPerChunk = 20;
// A block size that leaves the end of each chunk unused.
constexpr size_t kBlockBytes = PackedPool::kChunkBytes / kBlocksPerChunk - 100;

// The multiplier is odd, so the byte repeats only after 256 indices and neighbouring blocks
// differ: index 0 gives 1, index 1 gives 8, index 45 gives 316, which wraps to 60.
uint8_t PatternOf(size_t index) { return static_cast<uint8_t>(index * 7 + 1); }

void Fill(void* block, size_t bytes, size_t index) {
  std::memset(block, PatternOf(index), bytes);
}

bool Holds(const void* block, size_t bytes, size_t index) {
  const uint8_t* p = static_cast<const uint8_t*>(block);
  return std::all_of(p, p + bytes,
                     [&](uint8_t b) { return b == PatternOf(index); });
}

// A pool that already serves the blocks of a recorder with a few cameras
// (from the heap), so that the next ones come from chunks.
class PackedPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PackedPool::UsesChunks()) {
      GTEST_SKIP() << "blocks come from the heap in this build";
    }
  }
  // Runs before the members are destroyed, so the pool still exists when its blocks come back.
  void TearDown() override {
    for (void* block : few_) pool.Release(block);
  }
  // Takes one block fewer than kChunksFrom, so the very next Allocate is the first that may open a
  // chunk.
  void HoldFew() {
    for (size_t i = 0; i + 1 < PackedPool::kChunksFrom; ++i) {
      few_.push_back(pool.Allocate(kBlockBytes));
    }
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_EQ(pool.ChunkCount(), 0u);
  }

  PackedPool pool{kBlockBytes};

 private:
  std::vector<void*> few_;
};

TEST_F(PackedPoolTest, FewBlocksComeFromTheHeapAndTheNextFromAChunk) {
  std::vector<void*> blocks;
  for (size_t i = 0; i + 1 < PackedPool::kChunksFrom; ++i) {
    blocks.push_back(pool.Allocate(kBlockBytes));
    ASSERT_NE(blocks.back(), nullptr);
  }
  EXPECT_EQ(pool.ChunkCount(), 0u);
  blocks.push_back(pool.Allocate(kBlockBytes));
  // Just the last block lives in a chunk; the loop below releases all the others.
  EXPECT_EQ(pool.ChunkCount(), 1u);
  // Heap blocks go back to the heap; the chunk only with its own block.
  for (size_t i = 0; i + 1 < blocks.size(); ++i) pool.Release(blocks[i]);
  EXPECT_EQ(pool.ChunkCount(), 1u);
  pool.Release(blocks.back());
  EXPECT_EQ(pool.ChunkCount(), 0u);
}

TEST_F(PackedPoolTest, BlocksAreAlignedSeparateAndKeepTheirBytes) {
  HoldFew();
  std::vector<void*> blocks;
  // 45 blocks are two full chunks of 20 and a third holding 5.
  for (size_t i = 0; i < 2 * kBlocksPerChunk + 5; ++i) {
    void* block = pool.Allocate(kBlockBytes);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % PackedPool::kBlockAlign, 0u);
    Fill(block, kBlockBytes, i);
    blocks.push_back(block);
  }
  EXPECT_EQ(pool.ChunkCount(), 3u);
  // Sorting a copy makes neighbours in memory adjacent, while `blocks` keeps the allocation order
  // that the patterns are tied to.
  std::vector<void*> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  for (size_t i = 1; i < sorted.size(); ++i) {
    EXPECT_GE(static_cast<char*>(sorted[i]) - static_cast<char*>(sorted[i - 1]),
              static_cast<ptrdiff_t>(kBlockBytes));
  }
  // All patterns were written before the first check, so an overlapping block would have spoiled
  // an earlier one.
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_TRUE(Holds(blocks[i], kBlockBytes, i)) << "block " << i;
    pool.Release(blocks[i]);
  }
  EXPECT_EQ(pool.ChunkCount(), 0u);
}

TEST_F(PackedPoolTest, ReleasedBlockIsReusedAndAnEmptyChunkIsGivenBack) {
  HoldFew();
  std::vector<void*> blocks;
  for (size_t i = 0; i < kBlocksPerChunk; ++i) {
    blocks.push_back(pool.Allocate(kBlockBytes));
  }
  ASSERT_EQ(pool.ChunkCount(), 1u);
  void* middle = blocks[7];
  pool.Release(middle);
  // The full chunk has room again: no second chunk for the next block.
  blocks[7] = pool.Allocate(kBlockBytes);
  // The released slot is the only free one in a full chunk, so the same address must come back.
  EXPECT_EQ(blocks[7], middle);
  EXPECT_EQ(pool.ChunkCount(), 1u);
  for (void* block : blocks) pool.Release(block);
  EXPECT_EQ(pool.ChunkCount(), 0u);
  pool.Release(nullptr);
}

TEST_F(PackedPoolTest, RequestLargerThanTheBlocksComesFromTheHeap) {
  HoldFew();
  // Beyond the block, which is rounded up to the alignment.
  constexpr size_t kLarge = kBlockBytes + PackedPool::kBlockAlign;
  void* large = pool.Allocate(kLarge);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % PackedPool::kBlockAlign, 0u);
  Fill(large, kLarge, 3);
  // The heap blocks already held would send an ordinary request to a chunk; the size alone keeps
  // this one out.
  EXPECT_EQ(pool.ChunkCount(), 0u);
  void* packed = pool.Allocate(kBlockBytes);
  EXPECT_EQ(pool.ChunkCount(), 1u);
  EXPECT_TRUE(Holds(large, kLarge, 3));
  pool.Release(large);
  EXPECT_EQ(pool.ChunkCount(), 1u);
  pool.Release(packed);
  EXPECT_EQ(pool.ChunkCount(), 0u);
}

TEST(PackedPoolThreads, ThreadsNeverShareABlock) {
  PackedPool pool(4096);
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  constexpr size_t kHeld = 40;
  std::vector<std::thread> threads;
  // Each thread writes its own element. A vector<bool> would pack the flags into shared words and
  // make those writes a data race.
  std::vector<char> clean(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      bool ok = true;
      std::vector<void*> mine;
      for (int round = 0; round < kRounds; ++round) {
        while (mine.size() < kHeld) {
          void* block = pool.Allocate(4096);
          if (block == nullptr) {
            ok = false;
            break;
          }
          Fill(block, 4096, static_cast<size_t>(t));
          mine.push_back(block);
        }
        // Give back every other block, checking that nobody wrote to it.
        for (size_t i = round % 2; i < mine.size(); i += 2) {
          ok = ok && Holds(mine[i], 4096, static_cast<size_t>(t));
          pool.Release(mine[i]);
          mine[i] = nullptr;
        }
        // Drops the nulled entries, so the next round refills to kHeld and never checks or
        // releases a block twice.
        mine.erase(std::remove(mine.begin(), mine.end(), nullptr), mine.end());
      }
      for (void* block : mine) {
        ok = ok && Holds(block, 4096, static_cast<size_t>(t));
        pool.Release(block);
      }
      clean[t] = ok ? 1 : 0;
    });
  }
  // The flags and the chunk count are final only once every thread has been joined.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(clean[t], 1) << "thread " << t;
  EXPECT_EQ(pool.ChunkCount(), 0u);
}

}  // namespace
}  // namespace kez
