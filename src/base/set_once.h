#pragma once
// A value that is set at most once (the first set wins) and read from any thread; readers cope with
// its not being set yet.

#include <mutex>
#include <optional>
#include <utility>

namespace vornell {

template <typename T>
class SetOnce {
 public:
  bool set(T value) {
    std::lock_guard lock(m_mutex);
    if (m_value) return false;
    m_value = std::move(value);
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lock(m_mutex);
    return m_value;
  }

 private:
  mutable std::mutex m_mutex;
  std::optional<T> m_value;
};

}  // namespace vornell
