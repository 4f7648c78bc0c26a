/*
 * Hands out tag memory as shared pointers into larger blocks: allocate() moves m_used forward
 * through m_block, and each carved tag shares ownership of that block. When the last share goes,
 * the block's deleter passes it to Spares, which keeps it or returns it to the platform. The mutex
 * in Spares guards that list, since blocks may come back on other threads.
 */
#include "rtmp_engine/tag_memory.h"

#include <mutex>
#include <vector>

#include "platform/memory_blocks.h"

namespace vornell {

struct TagMemory::Spares {
  std::mutex mutex;
  std::vector<void*> blocks;
  size_t keep = kSpareBlocks;  // 0 while no stream runs

  ~Spares() {
    for (void* block : blocks) platform::release_block(block, kBlockBytes);
  }
  void* take() {
    std::lock_guard lock(mutex);
    if (blocks.empty()) return nullptr;
    void* block = blocks.back();
    blocks.pop_back();
    return block;
  }
  void give_back(void* block) {
    {
      std::lock_guard lock(mutex);
      if (blocks.size() < keep) {
        blocks.push_back(block);
        return;
      }
    }
    platform::release_block(block, kBlockBytes);
  }
};

TagMemory::TagMemory() : m_spares(std::make_shared<Spares>()) {}

TagMemory::~TagMemory() = default;

void TagMemory::release_idle() {
  // Must come before the lock: if no tag holds the block, its deleter runs give_back(), which
  // takes the same mutex. The block then joins the spares and leaves with them below.
  m_block.reset();
  m_used = 0;
  std::vector<void*> released;
  {
    std::lock_guard lock(m_spares->mutex);
    m_spares->keep = 0;
    released.swap(m_spares->blocks);
  }
  for (void* block : released) platform::release_block(block, kBlockBytes);
}

size_t TagMemory::spare_blocks() const {
  std::lock_guard lock(m_spares->mutex);
  return m_spares->blocks.size();
}

std::shared_ptr<uint8_t[]> TagMemory::allocate(size_t size) {
  constexpr size_t kAlignment = 16;
  // Rounds up to the next multiple of 16, so that the following tag starts aligned: 100 bytes take
  // 112.
  const size_t room = (size + kAlignment - 1) / kAlignment * kAlignment;
  if (room > kLargestCarved) return std::make_shared_for_overwrite<uint8_t[]>(size);

  if (!m_block || m_used + room > kBlockBytes) {
    // Let go before take(), so a block whose tags are all gone can be picked up again at once.
    m_block.reset();
    {
      std::lock_guard lock(m_spares->mutex);
      m_spares->keep = kSpareBlocks;
    }
    void* block = m_spares->take();
    if (!block) block = platform::allocate_block(kBlockBytes);
    if (!block) return std::make_shared_for_overwrite<uint8_t[]>(size);  // the heap may have some
    m_block = std::shared_ptr<uint8_t[]>(
        static_cast<uint8_t*>(block),
        [spares = m_spares](uint8_t* emptied) { spares->give_back(emptied); });
    m_used = 0;
  }
  // Shares the block's ownership and points at this tag's part of it.
  std::shared_ptr<uint8_t[]> tag(m_block, m_block.get() + m_used);
  m_used += room;
  return tag;
}

}  // namespace vornell
