#pragma once
// Finding the installed WebView2 Evergreen runtime and its environment-creation entry point without
// the SDK's loader DLL (not packaged for our build machines). The runtime's updater registers it
// under the EdgeUpdate client id of the WebView2 runtime, per machine (HKLM, 32-bit view) or per
// user (HKCU); the version folder holds EBWebView\x64\EmbeddedBrowserWebView.dll, whose export
// creates the environment.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/windows/webview2_abi.h"

namespace vornell::platform::webview2 {

// The EdgeUpdate client id of the WebView2 runtime (stable channel).
inline constexpr wchar_t kRuntimeClientId[] = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

enum class Hive { machine, user };

// What the locator reads, so that a test can hand it a registry and a disk of its own.
struct RuntimeSearch {
  // A string value of a key under the hive's SOFTWARE\Microsoft\EdgeUpdate, or nullopt.
  std::function<std::optional<std::wstring>(Hive hive, const std::wstring& key,
                                            const std::wstring& value)>
      read_value;
  std::function<bool(const std::wstring& path)> file_exists;
  // An environment variable (ProgramFiles(x86), LOCALAPPDATA), or nullopt.
  std::function<std::optional<std::wstring>(const std::wstring& name)> environment;
};

struct RuntimeLocation {
  std::wstring version;     // "131.0.2903.70"
  std::wstring folder;      // the version folder
  std::wstring client_dll;  // <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll
  Hive hive = Hive::machine;
};

// The text of a failed lookup when nothing is registered: said to the user as it is.
inline constexpr char kRuntimeNotInstalled[] =
    "the Microsoft Edge WebView2 Runtime is not installed (install the Evergreen runtime from "
    "Microsoft, then start vornell again)";

// The per-user runtime first, then the per-machine one, as the SDK's loader orders them.
Result<RuntimeLocation> locate_runtime(const RuntimeSearch& search);

// The search over this machine's registry, environment and disk.
RuntimeSearch system_runtime_search();

// The runtime's DLL, loaded, with its environment-creation export.
struct RuntimeEntry {
  HMODULE module = nullptr;
  CreateEnvironmentInternal create_environment = nullptr;
};
Result<RuntimeEntry> load_runtime(const RuntimeLocation& runtime);

// UTF-8 and UTF-16 (Windows' wide strings); invalid input is replaced, never dropped.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

}  // namespace vornell::platform::webview2
