#include "rtmp_engine/delay_buffer.h"

#include <algorithm>

namespace vornell {

void DelayBuffer::drop_front(size_t count) {
  count = std::min(count, tags.size());
  for (size_t i = 0; i < count; ++i) {
    const FlvTag& tag = tags[i];
    const FlvTagInfo info = tag_info(tag);
    if (!info.is_codec_config()) continue;
    // A copy of its own: kept for as long as the sequence lasts, the ingest's tag would hold the
    // whole block of stream around it.
    configs_before.apply(FlvTag::copy_of(tag.bytes(), tag.arrival()), info);
  }
  tags.erase(tags.begin(), tags.begin() + static_cast<std::ptrdiff_t>(count));
  read_idx -= std::min(read_idx, count);
}

void DelayBuffer::clear() {
  tags.clear();
  read_idx = 0;
  configs_before = CodecConfigs{};
}

CodecConfigs DelayBuffer::configs_at(size_t index) const {
  CodecConfigs configs = configs_before;
  index = std::min(index, tags.size());
  for (size_t i = 0; i < index; ++i) configs.apply(tags[i]);
  return configs;
}

}  // namespace vornell
