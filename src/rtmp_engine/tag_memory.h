#pragma once
// Where the ingest puts the tags it reads. Tags are carved one after another from 1 MiB blocks that
// the OS hands over with their pages in place. A block goes back when the last tag in it is
// released; the delay buffer drops its history oldest first, so blocks empty in the order they
// filled, and a few empty ones are kept to be filled again: once the history is full, a stream
// takes no new memory at all. Taken from the C heap one tag at a time instead, the same stream
// cost a system call to grow the heap for every other tag and a page fault per 4 KiB, about as
// much CPU as everything else the ingest does.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vornell {

class TagMemory {
 public:
  static constexpr size_t kBlockBytes = size_t{1} << 20;
  // Larger tags (key frames at a very high bitrate) get an allocation of their own, so that no
  // block is left mostly empty for one of them.
  static constexpr size_t kLargestCarved = kBlockBytes / 4;
  // Empty blocks kept for reuse; beyond these they go back to the OS.
  static constexpr size_t kSpareBlocks = 8;

  TagMemory();
  ~TagMemory();
  TagMemory(const TagMemory&) = delete;
  TagMemory& operator=(const TagMemory&) = delete;

  // Room for `size` bytes (contents undefined), owned jointly with the other tags of its block:
  // it stays valid for as long as the pointer, or a copy, lives, whatever becomes of this object.
  // Called from one thread; the blocks may be released from any.
  std::shared_ptr<uint8_t[]> allocate(size_t size);

  // The stream has ended: the memory goes back to the OS, the spare blocks now and the block being
  // filled, and the blocks that the delayed tail still holds as each empties, instead of being
  // kept for a stream that may not come for hours. The next allocate keeps spares again.
  // Called from the thread that allocates.
  void release_idle();
  // Empty blocks kept for reuse right now.
  size_t spare_blocks() const;

 private:
  struct Spares;  // shared with the blocks' owners, which may outlive this object
  std::shared_ptr<Spares> m_spares;
  std::shared_ptr<uint8_t[]> m_block;  // the block being filled
  size_t m_used = 0;
};

}  // namespace vornell
