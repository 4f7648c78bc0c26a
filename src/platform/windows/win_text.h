#pragma once
// Text at the edge of the Win32 API: the program speaks UTF-8, the wide ("W") functions UTF-16; and
// the system's own description of an error code, for the error texts the facilities return.

#include <windows.h>

#include <string>
#include <string_view>

namespace vornell::platform::win {

// Invalid sequences become U+FFFD both ways.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// "step: description (code N)", with the system's message for `code` (GetLastError() by default).
std::string error_text(std::string_view step, DWORD code = ::GetLastError());

// Owns a kernel handle; INVALID_HANDLE_VALUE and null both count as none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : m_handle(handle) {}
  Handle(Handle&& other) noexcept : m_handle(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return m_handle; }
  explicit operator bool() const { return m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = m_handle;
    m_handle = nullptr;
    return h;
  }
  void reset(HANDLE handle = nullptr) {
    if (*this) ::CloseHandle(m_handle);
    m_handle = handle;
  }

 private:
  HANDLE m_handle = nullptr;
};

}  // namespace vornell::platform::win
