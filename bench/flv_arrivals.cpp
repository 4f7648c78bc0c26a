// Reads an FLV stream on standard input and prints, for every video tag, its timestamp and the wall
// clock (ms since the epoch) at which it arrived: "ts_ms wall_ms". Used to measure end-to-end
// latency.
#include <chrono>
#include <cstdio>

#include "platform/pipe_io.h"
#include "rtmp_engine/flv.h"

int main() {
  using namespace vornell;
  platform::FdReader reader(0, 4096);
  if (!read_flv_file_header(reader)) return 1;
  while (auto tag = read_flv_tag(reader)) {
    if (tag->type() != 9) continue;
    auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    std::printf("%u %lld\n", tag->timestamp(), static_cast<long long>(wall));
    std::fflush(stdout);
  }
  return 0;
}
