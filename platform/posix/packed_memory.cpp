// Chunks of the packed pool (platform/packed_memory.h) on Linux: anonymous
// mappings, aligned so that a chunk is exactly one transparent huge page.
#include "platform/packed_memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace kez {

void* MapPackedChunk(size_t bytes) {
  // Twice the size, then the parts before and after the aligned chunk go.
  const size_t span = bytes * 2;
  void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + bytes - 1) & ~(uintptr_t{bytes} - 1);
  if (aligned > start) munmap(mapped, aligned - start);
  const uintptr_t end = start + span;
  if (end > aligned + bytes) {
    munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  }
  return reinterpret_cast<void*>(aligned);
}

void UnmapPackedChunk(void* chunk, size_t bytes) {
  if (chunk != nullptr) munmap(chunk, bytes);
}

bool MakeHugePage(void* chunk, size_t bytes) {
#if defined(MADV_HUGEPAGE)
  // Its first touch then maps the whole chunk (THP in "madvise" or
  // "always" mode).
  return madvise(chunk, bytes, MADV_HUGEPAGE) == 0;
#else
  (void)chunk;
  (void)bytes;
  return false;
#endif
}

}  // namespace kez
