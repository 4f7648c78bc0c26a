/*
 * Takes zero-filled, read-write blocks straight from the system's virtual memory and returns them.
 */
#include "platform/memory_blocks.h"

#include <windows.h>

namespace vornell::platform {

void* allocate_block(size_t bytes) {
  return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void release_block(void* block, size_t) {
  // MEM_RELEASE requires size 0 and frees the whole reservation.
  if (block) ::VirtualFree(block, 0, MEM_RELEASE);
}

}  // namespace vornell::platform
