/*
 * Hands out memory blocks, from the heap at first and from shared chunks once enough are in use.
 * Allocate counts the blocks that Take finds, and Release tells the two sources apart by address
 * alone, so a block carries no header. One mutex guards the chunk list and the count.
 */
#include "platform/packed_memory.h"

#include <algorithm>
#include <new>
#include <utility>

namespace kez {
namespace {

// The mask needs a power-of-two alignment: 100 bytes become 163 & ~63 = 128.
size_t RoundUp(size_t bytes) {
  return (bytes + PackedPool::kBlockAlign - 1) & ~(PackedPool::kBlockAlign - 1);
}

void* HeapBlock(size_t bytes) {
  return ::operator new (bytes, std::align_val_t{PackedPool::kBlockAlign},
                         std::nothrow);
}

void FreeHeapBlock(void* block) {
  ::operator delete (block, std::align_val_t{PackedPool::kBlockAlign});
}

}  // namespace

// The minimum of 1 keeps the division from meeting zero; blocks above 2 MiB give 0 per chunk,
// which sends Take to the heap.
PackedPool::PackedPool(size_t blockBytes)
    : blockBytes_(RoundUp(std::max<size_t>(blockBytes, 1))),
      blocksPerChunk_(kChunkBytes / blockBytes_) {}

PackedPool::~PackedPool() {
  for (const Chunk& chunk : chunks_) UnmapPackedChunk(chunk.base, kChunkBytes);
}

bool PackedPool::UsesChunks() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return true;
#endif
}

void* PackedPool::Allocate(size_t bytes) {
  if (!UsesChunks()) return HeapBlock(bytes);
  std::lock_guard<std::mutex> lock(mutex_);
  void* block = Take(bytes);
  if (block != nullptr) ++inUse_;
  return block;
}

void* PackedPool::Take(size_t bytes) {
  // The 32nd block in use makes the first chunk (31 + 1 is not below 32); while a chunk remains, a
  // falling count does not bring the heap back.
  if (bytes > blockBytes_ || blocksPerChunk_ == 0 ||
      (chunks_.empty() && inUse_ + 1 < kChunksFrom)) {
    return HeapBlock(bytes);
  }
  Chunk* chunk = nullptr;
  for (Chunk& c : chunks_) {
    if (!c.free.empty() || c.next < blocksPerChunk_) {
      chunk = &c;
      break;
    }
  }
  if (chunk == nullptr) {
    char* base = static_cast<char*>(MapPackedChunk(kChunkBytes));
    if (base == nullptr) return HeapBlock(bytes);
    try {
      // Room for every block up front, so that a release never allocates.
      Chunk fresh{base, 0, 0, {}};
      fresh.free.reserve(blocksPerChunk_);
      chunks_.push_back(std::move(fresh));
    } catch (...) {
      UnmapPackedChunk(base, kChunkBytes);
      return HeapBlock(bytes);
    }
    chunk = &chunks_.back();
    MakeHugePage(base, kChunkBytes);
  }
  void* block = nullptr;
  if (!chunk->free.empty()) {
    block = chunk->free.back();
    chunk->free.pop_back();
  } else {
    // With 4096-byte blocks and next at 2, the block starts at offset 8192.
    block = chunk->base + chunk->next++ * blockBytes_;
  }
  ++chunk->live;
  return block;
}

void PackedPool::Release(void* block) {
  if (block == nullptr) return;
  if (UsesChunks()) {
    std::lock_guard<std::mutex> lock(mutex_);
    --inUse_;
    const char* at = static_cast<const char*>(block);
    for (auto it = chunks_.begin(); it != chunks_.end(); ++it) {
      // A heap block lies in no chunk's range, so it falls through to FreeHeapBlock after the lock
      // is dropped.
      if (at < it->base || at >= it->base + kChunkBytes) continue;
      if (--it->live == 0) {
        UnmapPackedChunk(it->base, kChunkBytes);
        chunks_.erase(it);
        // With the last writer gone nothing of the pool stays on the heap
        // (the library may be unloaded next).
        if (chunks_.empty()) std::vector<Chunk>().swap(chunks_);
      } else {
        it->free.push_back(block);
      }
      return;
    }
  }
  FreeHeapBlock(block);
}

size_t PackedPool::ChunkCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chunks_.size();
}

}  // namespace kez
