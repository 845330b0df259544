// Chunks of the packed pool (platform/packed_memory.h) on Windows: none.
// Its large pages need a privilege that a recording server does not hold,
// and packed small pages save next to no page walks, so every block comes
// from the heap.
#include "platform/packed_memory.h"

namespace kez {

void* MapPackedChunk(size_t) { return nullptr; }

void UnmapPackedChunk(void*, size_t) {}

bool MakeHugePage(void*, size_t) { return false; }

}  // namespace kez
