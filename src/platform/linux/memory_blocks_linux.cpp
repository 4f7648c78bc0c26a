#include "platform/memory_blocks.h"

#include <sys/mman.h>

namespace vornell::platform {

void* allocate_block(size_t bytes) {
  // MAP_POPULATE: the kernel puts every page in place now, in one pass.
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void release_block(void* block, size_t bytes) {
  if (block) ::munmap(block, bytes);
}

}  // namespace vornell::platform
