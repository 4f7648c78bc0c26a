#include "platform/windows/webview2_runtime.h"

#include <string>
#include <utility>
#include <vector>

namespace vornell::platform::webview2 {
namespace {

const std::wstring kClientsKey = std::wstring(L"Clients\\") + kRuntimeClientId;
const std::wstring kClientStateKey = std::wstring(L"ClientState\\") + kRuntimeClientId;
constexpr wchar_t kClientDll[] = L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";

std::wstring without_trailing_slash(std::wstring path) {
  while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path;
}

// Where the runtime's installer puts the version folders when the registry names no folder.
std::optional<std::wstring> default_install_root(const RuntimeSearch& search, Hive hive) {
  const auto base =
      search.environment(hive == Hive::machine ? L"ProgramFiles(x86)" : L"LOCALAPPDATA");
  if (!base || base->empty()) return std::nullopt;
  return without_trailing_slash(*base) + L"\\Microsoft\\EdgeWebView\\Application";
}

// The runtime one hive registers: its version ("pv" of the client key, which the updater blanks
// or sets to 0.0.0.0 when it removes the runtime) and its version folder. The folder is the
// "EBWebView" value of the client state key where the updater wrote one, else the "location" of
// the client key, else the installer's default root, each followed by the version.
std::optional<RuntimeLocation> registered_runtime(const RuntimeSearch& search, Hive hive,
                                                  std::wstring* missing_dll) {
  const auto version = search.read_value(hive, kClientsKey, L"pv");
  if (!version || version->empty() || *version == L"0.0.0.0") return std::nullopt;

  std::vector<std::wstring> folders;
  if (auto folder = search.read_value(hive, kClientStateKey, L"EBWebView");
      folder && !folder->empty()) {
    folders.push_back(without_trailing_slash(*folder));
  }
  if (auto location = search.read_value(hive, kClientsKey, L"location");
      location && !location->empty()) {
    folders.push_back(without_trailing_slash(*location) + L"\\" + *version);
  }
  if (auto root = default_install_root(search, hive)) folders.push_back(*root + L"\\" + *version);

  for (const auto& folder : folders) {
    std::wstring dll = folder + kClientDll;
    if (search.file_exists(dll)) return RuntimeLocation{*version, folder, std::move(dll), hive};
    if (missing_dll->empty()) *missing_dll = dll;
  }
  return std::nullopt;
}

HKEY hive_key(Hive hive) {
  return hive == Hive::machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

}  // namespace

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

Result<RuntimeLocation> locate_runtime(const RuntimeSearch& search) {
  std::wstring missing_dll;
  // The per-user runtime first, as Microsoft's loader looks: a user who installed it for
  // themselves (no administrator rights) gets the one they installed and keep up to date.
  for (Hive hive : {Hive::user, Hive::machine}) {
    if (auto runtime = registered_runtime(search, hive, &missing_dll)) return std::move(*runtime);
  }
  // Registered, yet its files are gone (a broken update or a half-removed runtime).
  if (!missing_dll.empty()) {
    return Error{"the Microsoft Edge WebView2 Runtime is registered but " + narrow(missing_dll) +
                 " is missing (repair or reinstall the runtime)"};
  }
  return Error{kRuntimeNotInstalled};
}

RuntimeSearch system_runtime_search() {
  RuntimeSearch search;
  search.read_value = [](Hive hive, const std::wstring& key,
                         const std::wstring& value) -> std::optional<std::wstring> {
    // The updater is a 32-bit program: its keys live in the 32-bit view of the registry.
    const std::wstring path = L"SOFTWARE\\Microsoft\\EdgeUpdate\\" + key;
    HKEY opened = nullptr;
    if (RegOpenKeyExW(hive_key(hive), path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                      &opened) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    DWORD bytes = 0;
    LSTATUS status =
        RegGetValueW(opened, nullptr, value.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    if (status == ERROR_SUCCESS) {
      bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
      status =
          RegGetValueW(opened, nullptr, value.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
    }
    RegCloseKey(opened);
    if (status != ERROR_SUCCESS) return std::nullopt;
    text.resize(bytes / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
  };
  search.file_exists = [](const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  };
  search.environment = [](const std::wstring& name) -> std::optional<std::wstring> {
    const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring text(size, L'\0');
    const DWORD written = GetEnvironmentVariableW(name.c_str(), text.data(), size);
    if (written == 0 || written >= size) return std::nullopt;
    text.resize(written);
    return text;
  };
  return search;
}

Result<RuntimeEntry> load_runtime(const RuntimeLocation& runtime) {
  // The DLL's own folder first, so that it finds the runtime's other DLLs beside it.
  HMODULE module =
      LoadLibraryExW(runtime.client_dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    return Error{"cannot load " + narrow(runtime.client_dll) + " (error " +
                 std::to_string(GetLastError()) + ")"};
  }
  FARPROC proc = GetProcAddress(module, kCreateEnvironmentExport);
  if (!proc) {
    FreeLibrary(module);
    return Error{narrow(runtime.client_dll) + " has no " + kCreateEnvironmentExport +
                 " (an unsupported runtime version)"};
  }
  RuntimeEntry entry;
  entry.module = module;
  entry.create_environment =
      reinterpret_cast<CreateEnvironmentInternal>(reinterpret_cast<void (*)()>(proc));
  return entry;
}

}  // namespace vornell::platform::webview2
