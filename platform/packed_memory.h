// Memory for the objects a recorder holds one of per camera and reaches on
// every frame: the recording-server writers, each with its file manager.
// Made one by one by the C library, a few hundred of them lie on as many
// 4 KiB pages as they fill, far more than the TLB holds, and a frame walks
// the page tables for each page of its writer that it touches.  Once there
// are enough of them, they are packed into chunks of 2 MiB, each of them
// one huge page where the system can make one.
//
// Thread safety: a PackedPool may be used from any thread.
#ifndef PLATFORM_PACKED_MEMORY_H_
#define PLATFORM_PACKED_MEMORY_H_

#include <cstddef>
#include <mutex>
#include <vector>

namespace kez {

class PackedPool {
 public:
  static constexpr size_t kBlockAlign = 64;
  static constexpr size_t kChunkBytes = size_t{2} << 20;
  // Blocks in use from which new ones come from chunks: a chunk's whole
  // 2 MiB is resident from its first block, a 64 KiB share or less for each
  // of the cameras in use by then.  Fewer blocks come from the heap, so that
  // a recorder of a few cameras pays nothing for the chunks (and a lone
  // writer's pages share their page tables with the rest of the heap).
  static constexpr size_t kChunksFrom = 32;

  // Blocks of `blockBytes`, at most kChunkBytes (a larger pool only ever
  // hands out memory of the C library's heap).
  explicit PackedPool(size_t blockBytes);
  // Unmaps every chunk: no block may be in use any more.
  ~PackedPool();
  PackedPool(const PackedPool&) = delete;
  PackedPool& operator=(const PackedPool&) = delete;

  // A block of at least `bytes`, aligned to kBlockAlign; null when there is
  // no memory.  A request larger than the pool's blocks, one before
  // kChunksFrom blocks are in use, or one the system gives no chunk for is
  // served from the heap.
  void* Allocate(size_t bytes);
  // A block from Allocate; null does nothing.  A chunk whose last block
  // comes back is given back to the system.
  void Release(void* block);

  // Whether blocks come from chunks at all: not under the address
  // sanitizer, which then sees every writer as an allocation of its own.
  static bool UsesChunks();
  size_t ChunkCount() const;

 private:
  struct Chunk {
    char* base = nullptr;
    size_t next = 0;  // blocks never handed out start here
    size_t live = 0;
    std::vector<void*> free;
  };

  // Allocate's work.  REQUIRES: mutex_ held.
  void* Take(size_t bytes);

  const size_t blockBytes_;
  const size_t blocksPerChunk_;
  mutable std::mutex mutex_;
  std::vector<Chunk> chunks_;  // GUARDED_BY(mutex_)
  size_t inUse_ = 0;           // GUARDED_BY(mutex_), heap blocks included
};

// The backend's part.  A chunk of `bytes` aligned to `bytes` (a power of
// two), its pages zero and mapped on first touch, or null.
void* MapPackedChunk(size_t bytes);
void UnmapPackedChunk(void* chunk, size_t bytes);
// Asks for a chunk not touched yet to be one huge page; false when the
// system has no such pages (the chunk keeps small ones).
bool MakeHugePage(void* chunk, size_t bytes);

}  // namespace kez

#endif  // PLATFORM_PACKED_MEMORY_H_
