/*
 * Converts text between UTF-8 and UTF-16 and builds readable messages from Win32 error codes. Each
 * conversion calls the API twice, first to measure and then to fill.
 */
#include "platform/windows/win_text.h"

namespace vornell::platform::win {

std::wstring widen(std::string_view text) {
  // The API rejects a zero length, so empty text returns early.
  if (text.empty()) return {};
  // The explicit length means no terminator is counted in the result.
  int length =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                     nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                        nullptr, nullptr);
  return out;
}

std::string error_text(std::string_view step, DWORD code) {
  wchar_t* message = nullptr;
  // The system allocates the buffer and stores its address in message, hence the cast. Inserts
  // such as %1 stay as text because no arguments are supplied.
  DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string description;
  if (length > 0 && message != nullptr) {
    description = narrow({message, length});
    // "Access is denied.\r\n" becomes "Access is denied", so the code can follow on the same line.
    while (!description.empty() && (description.back() == '\n' || description.back() == '\r' ||
                                    description.back() == ' ' || description.back() == '.')) {
      description.pop_back();
    }
  }
  // Freed only after narrow has copied the text.
  if (message != nullptr) ::LocalFree(message);
  if (description.empty()) description = "system error";
  return std::string(step) + ": " + description + " (code " + std::to_string(code) + ")";
}

}  // namespace vornell::platform::win
