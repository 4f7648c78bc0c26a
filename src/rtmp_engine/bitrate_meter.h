#pragma once
// The ingest bitrate: bytes counted over windows of at least one second, smoothed with an
// exponential moving average (30% new window, 70% history).

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/clock.h"

namespace vornell {

class BitrateMeter {
 public:
  void add(uint64_t bytes, Instant now) {
    m_window_bytes += bytes;
    if (!m_window_start) {
      m_window_start = now;
      return;
    }
    double elapsed = std::chrono::duration<double>(now - *m_window_start).count();
    if (elapsed < 1.0) return;
    double rate = static_cast<double>(m_window_bytes) * 8.0 / elapsed;
    m_ema = m_ema == 0.0 ? rate : 0.3 * rate + 0.7 * m_ema;
    m_window_start = now;
    m_window_bytes = 0;
  }

  // Truncated to whole bits per second; NaN or negative give 0, values past the range the maximum.
  uint64_t bits_per_second() const {
    if (!(m_ema > 0.0)) return 0;
    if (m_ema >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(m_ema);
  }

 private:
  uint64_t m_window_bytes = 0;
  std::optional<Instant> m_window_start;
  double m_ema = 0.0;
};

}  // namespace vornell
