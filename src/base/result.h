#pragma once
// Result<T>: the program's one way to report a failure: either a value or an error text meant for
// a person (a log line, an HTTP answer, a page). Each layer that passes an error on may put what it
// was doing in front of it with context(), so the text reads from the outermost step inward:
//   "settings.json: line 3: duplicate key ..."
// Exceptions stay inside the code that raised them; none crosses a layer.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vornell {

// The failure side of a Result, constructed explicitly: `return Error{"no display"};`
struct Error {
  std::string message;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : m_state(std::in_place_index<1>, std::move(error.message)) {}

  bool ok() const { return m_state.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only on success.
  T& value() & { return std::get<0>(m_state); }
  const T& value() const& { return std::get<0>(m_state); }
  T&& value() && { return std::get<0>(std::move(m_state)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Only on failure.
  const std::string& error() const { return std::get<1>(m_state); }

  // The same failure with `what` in front of it ("what: error"); a success passes unchanged.
  Result context(std::string_view what) && {
    if (!ok()) return Error{std::string(what) + ": " + error()};
    return std::move(*this);
  }

 private:
  std::variant<T, std::string> m_state;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : m_error(std::move(error.message)) {}

  bool ok() const { return !m_error; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *m_error; }

  Result context(std::string_view what) && {
    if (m_error) m_error = std::string(what) + ": " + *m_error;
    return std::move(*this);
  }

 private:
  std::optional<std::string> m_error;
};

// The success of a Result<void>: `return ok();`
inline Result<void> ok() {
  return {};
}

}  // namespace vornell
