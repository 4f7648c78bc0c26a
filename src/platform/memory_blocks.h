#pragma once
// Large blocks of memory straight from the OS. The engine keeps its tags in them: a stream of
// 6 Mbit/s fills a megabyte every 1.3 s, and taking the memory a block at a time, its pages
// already in place, costs one system call where the C heap took one to grow and one page fault
// per 4 KiB.

#include <cstddef>

namespace vornell::platform {

// `bytes` of zeroed, writable memory, its pages in place where the OS can do that in the same
// call; nullptr when the OS has none to give. Give it back with release_block and the same size.
void* allocate_block(size_t bytes);
void release_block(void* block, size_t bytes);

}  // namespace vornell::platform
