// The WebView2 declarations and the runtime locator. The tables' lengths and slots are checked
// when webview2_abi.h compiles (here as everywhere it is included); whether they match the real
// runtime only a Windows machine with WebView2 can show. Under Wine, which has no WebView2, the
// locator and the desktop must say so plainly instead of failing somewhere later.

#include "platform/windows/webview2_abi.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <shlobj.h>

#include <cstddef>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "platform/windows/webview2_runtime.h"

namespace vornell::platform::webview2 {
namespace {

const std::wstring kClients = std::wstring(L"Clients\\") + kRuntimeClientId;
const std::wstring kClientState = std::wstring(L"ClientState\\") + kRuntimeClientId;

// A registry, an environment and a disk made up by each case.
struct FakeMachine {
  // Hive, key path and value name lead to the data. An entry that is not there reads as absent,
  // which differs from an entry holding an empty string.
  std::map<std::tuple<Hive, std::wstring, std::wstring>, std::wstring> values;
  std::map<std::wstring, std::wstring> environment;
  // Being in the map is what makes a file exist; the bool is not looked at.
  std::map<std::wstring, bool> files;

  // The three lookups capture this, so the machine must outlive the RuntimeSearch and must not be
  // moved or copied over while one is in use. Matching is exact: a path with a doubled backslash
  // or other letter case is not found, so the cases also check how the locator joins paths.
  RuntimeSearch search() const {
    RuntimeSearch search;
    search.read_value = [this](Hive hive, const std::wstring& key,
                               const std::wstring& value) -> std::optional<std::wstring> {
      auto it = values.find({hive, key, value});
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
    search.file_exists = [this](const std::wstring& path) { return files.count(path) != 0; };
    search.environment = [this](const std::wstring& name) -> std::optional<std::wstring> {
      auto it = environment.find(name);
      if (it == environment.end()) return std::nullopt;
      return it->second;
    };
    return search;
  }
};

// Wine's ntdll exports wine_get_version and that of Windows does not. GetModuleHandleW adds no
// reference to the module, so nothing has to be released.
bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// The table an interface struct points to.
template <typename Interface>
using TableOf = std::remove_cvref_t<decltype(*std::declval<Interface>().lpVtbl)>;

// Every handler we implement is IUnknown plus Invoke, and Invoke sits in slot 3.
template <typename Interface>
constexpr bool is_handler_table() {
  // QueryInterface, AddRef and Release take slots 0 to 2, so Invoke must start at byte 24 in a
  // 64-bit build. The count of 4 rules out a further slot after it.
  return slot_count<TableOf<Interface>>() == 4 &&
         offsetof(TableOf<Interface>, Invoke) == 3 * sizeof(void*);
}
// A handler that gets implemented later needs its own line here; a table that is out of shape then
// stops the build.
static_assert(is_handler_table<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>());
static_assert(is_handler_table<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>());
static_assert(is_handler_table<ICoreWebView2WebMessageReceivedEventHandler>());
static_assert(is_handler_table<ICoreWebView2NewWindowRequestedEventHandler>());
static_assert(is_handler_table<ICoreWebView2WebResourceRequestedEventHandler>());
static_assert(is_handler_table<ICoreWebView2ExecuteScriptCompletedHandler>());
static_assert(is_handler_table<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>());

// Values handed by value through the tables keep the SDK's sizes.
static_assert(sizeof(EventRegistrationToken) == 8);
// Size decides how a struct travels on x64: 4 or 8 bytes go in a register, 16 bytes as a pointer
// to a copy. A declaration of another size could make caller and callee disagree about the
// argument.
static_assert(sizeof(Color) == 4);
static_assert(sizeof(RECT) == 16);

// The controller's second version extends the first: its first 26 slots are the controller's.
static_assert(offsetof(ICoreWebView2Controller2Vtbl, base) == 0);
// With 26 slots of 8 bytes before it, the first added method sits at byte 208 in a 64-bit build. A
// slot lost or added in the base would move it, and calls would reach the wrong function.
static_assert(offsetof(ICoreWebView2Controller2Vtbl, get_DefaultBackgroundColor) ==
              sizeof(ICoreWebView2ControllerVtbl));

// Each id is turned back into text by the system and compared as a string, so the check does not
// depend on how the initializer groups its bytes.
TEST(WebView2Abi, InterfaceIdsAreTheSdksText) {
  // The ids as the SDK's uuid attributes write them; a byte typed in the wrong place of an
  // initializer shows here.
  const std::pair<const IID*, const wchar_t*> ids[] = {
      {&kIidUnknown, L"{00000000-0000-0000-C000-000000000046}"},
      {&kIidController2, L"{C979903E-D4CA-4228-92EB-47EE3FA96EAB}"},
      {&kIidEnvironmentCompletedHandler, L"{4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}"},
      {&kIidControllerCompletedHandler, L"{6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}"},
      {&kIidWebMessageReceivedEventHandler, L"{57213F19-00E6-49FA-8E07-898EA01ECBD2}"},
      {&kIidNewWindowRequestedEventHandler, L"{D4C185FE-C81C-4989-97AF-2D3FA7AB5651}"},
      {&kIidWebResourceRequestedEventHandler, L"{AB00B74C-15F1-4646-80E8-E76341D25D71}"},
      {&kIidExecuteScriptCompletedHandler, L"{49511172-CC67-4BCA-9923-137112F4C4CC}"},
      {&kIidAddScriptToExecuteOnDocumentCreatedCompletedHandler,
       L"{B99369F3-9B11-47B5-BC6F-8E7895FCEA17}"},
  };
  for (const auto& [iid, expected] : ids) {
    // A GUID's text is 38 characters with its braces, 39 with the terminator. StringFromGUID2
    // returns 0 when the buffer is too small, which the assertion below catches before the text is
    // read.
    wchar_t text[40];
    ASSERT_GT(StringFromGUID2(*iid, text, 40), 0);
    EXPECT_STREQ(text, expected);
  }
}

// Each case fills one FakeMachine with registry values, environment and files, and names the
// folder and hive the locator must answer with. The loop at the end runs them all through the same
// checks.
TEST(WebView2Runtime, FindsTheRegisteredRuntimeInEachPlaceTheUpdaterWritesIt) {
  // Starts with a backslash, so it is appended to folders that have none at their end.
  const std::wstring dll = L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
  struct Case {
    const char* name;
    FakeMachine machine;
    // The expected folder, without a trailing backslash. Some cases also build the existing file's
    // path from it.
    std::wstring folder;
    Hive hive;
  };
  // Cases are copied in while the list grows. That is harmless because search(), which ties its
  // lookups to a machine's address, is first called in the loop below, when the list no longer
  // changes.
  std::vector<Case> cases;
  {
    Case c{"client state folder, per machine", {}, L"C:\\WV\\131.0.1", Hive::machine};
    c.machine.values[{Hive::machine, kClients, L"pv"}] = L"131.0.1";
    // The registered folder ends in a backslash and the expected one does not. Joined without
    // trimming, the path would hold two in a row and miss the file entered below.
    c.machine.values[{Hive::machine, kClientState, L"EBWebView"}] = L"C:\\WV\\131.0.1\\";
    c.machine.files[L"C:\\WV\\131.0.1" + dll] = true;
    cases.push_back(c);
  }
  {
    // Here no client state is registered. The location names the parent folder, and the version
    // from pv is added to it: D:\Runtime and 120.0.5 give D:\Runtime\120.0.5.
    Case c{"location of the client key", {}, L"D:\\Runtime\\120.0.5", Hive::machine};
    c.machine.values[{Hive::machine, kClients, L"pv"}] = L"120.0.5";
    c.machine.values[{Hive::machine, kClients, L"location"}] = L"D:\\Runtime";
    c.machine.files[L"D:\\Runtime\\120.0.5" + dll] = true;
    cases.push_back(c);
  }
  {
    Case c{"per user, installer's default folder",
           {},
           L"C:\\Users\\u\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\119.0.2",
           Hive::user};
    c.machine.values[{Hive::user, kClients, L"pv"}] = L"119.0.2";
    // The variable ends in a backslash too, which must not be doubled when the default folder is
    // added.
    c.machine.environment[L"LOCALAPPDATA"] = L"C:\\Users\\u\\AppData\\Local\\";
    c.machine.files[c.folder + dll] = true;
    cases.push_back(c);
  }
  {
    // As Microsoft's loader: the runtime a user installed for themselves comes first.
    Case c{"per user wins over per machine", {}, L"C:\\U\\3", Hive::user};
    // Both installations are complete, with their files present, so nothing but the preference can
    // decide between them.
    c.machine.values[{Hive::machine, kClients, L"pv"}] = L"2";
    c.machine.values[{Hive::machine, kClientState, L"EBWebView"}] = L"C:\\M\\2";
    c.machine.values[{Hive::user, kClients, L"pv"}] = L"3";
    c.machine.values[{Hive::user, kClientState, L"EBWebView"}] = L"C:\\U\\3";
    c.machine.files[L"C:\\M\\2" + dll] = true;
    c.machine.files[L"C:\\U\\3" + dll] = true;
    cases.push_back(c);
  }
  {
    // The user's registration is complete but no file is entered for C:\U\3. The locator has to go
    // on to the machine's entry instead of stopping with an error.
    Case c{"per user files gone, per machine used", {}, L"C:\\M\\2", Hive::machine};
    c.machine.values[{Hive::machine, kClients, L"pv"}] = L"2";
    c.machine.values[{Hive::machine, kClientState, L"EBWebView"}] = L"C:\\M\\2";
    c.machine.values[{Hive::user, kClients, L"pv"}] = L"3";
    c.machine.values[{Hive::user, kClientState, L"EBWebView"}] = L"C:\\U\\3";
    c.machine.files[L"C:\\M\\2" + dll] = true;
    cases.push_back(c);
  }
  {
    Case c{"stale client state folder, default folder present",
           {},
           L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\131.0.2",
           Hive::machine};
    c.machine.values[{Hive::machine, kClients, L"pv"}] = L"131.0.2";
    // This folder has no file entered, so the answer must come from the default folder under
    // ProgramFiles(x86), with the version taken from pv.
    c.machine.values[{Hive::machine, kClientState, L"EBWebView"}] = L"C:\\old\\130.0.1";
    c.machine.environment[L"ProgramFiles(x86)"] = L"C:\\Program Files (x86)";
    c.machine.files[c.folder + dll] = true;
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary search lives until the call returns, and it reads from c.machine, which the
    // list keeps alive.
    auto found = locate_runtime(c.machine.search());
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(narrow(found->folder), narrow(c.folder));
    EXPECT_EQ(narrow(found->client_dll), narrow(c.folder + dll));
    EXPECT_EQ(found->hive, c.hive);
  }
}

// Two kinds of answer are kept apart: the fixed text for a runtime that is not installed, and a
// message naming the file when a registration exists but its DLL does not.
TEST(WebView2Runtime, SaysWhyThereIsNoRuntime) {
  {
    SCOPED_TRACE("nothing registered");
    FakeMachine machine;
    // The base of the default folder is known, but without a registered version it must not lead
    // to a runtime.
    machine.environment[L"ProgramFiles(x86)"] = L"C:\\Program Files (x86)";
    auto found = locate_runtime(machine.search());
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), kRuntimeNotInstalled);
  }
  {
    SCOPED_TRACE("removed: the updater leaves 0.0.0.0 or an empty version");
    FakeMachine machine;
    machine.values[{Hive::machine, kClients, L"pv"}] = L"0.0.0.0";
    machine.values[{Hive::user, kClients, L"pv"}] = L"";
    // Folder and DLL are both there, so the version alone has to rule this runtime out.
    machine.values[{Hive::machine, kClientState, L"EBWebView"}] = L"C:\\WV\\1";
    machine.files[L"C:\\WV\\1\\EBWebView\\x64\\EmbeddedBrowserWebView.dll"] = true;
    auto found = locate_runtime(machine.search());
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), kRuntimeNotInstalled);
  }
  {
    SCOPED_TRACE("registered, files missing");
    FakeMachine machine;
    machine.values[{Hive::machine, kClients, L"pv"}] = L"131.0.1";
    machine.values[{Hive::machine, kClientState, L"EBWebView"}] = L"C:\\WV\\131.0.1";
    auto found = locate_runtime(machine.search());
    ASSERT_FALSE(found.ok());
    // Looks for a part of the message, with the full path in it, so the words around it may
    // change.
    EXPECT_NE(found.error().find("registered but C:\\WV\\131.0.1\\EBWebView\\x64\\"
                                 "EmbeddedBrowserWebView.dll is missing"),
              std::string::npos)
        << found.error();
  }
}

// What is installed is not known beforehand, so outside Wine the test checks that the answer is
// consistent: either a version and an existing DLL, or an error with some text.
TEST(WebView2Runtime, ThisMachinesRegistryIsReadWithoutFailing) {
  auto found = locate_runtime(system_runtime_search());
  if (running_under_wine()) {
    // Wine has no WebView2: the user is told to install it, nothing else.
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), kRuntimeNotInstalled);
    return;
  }
  if (found.ok()) {
    EXPECT_FALSE(found->version.empty());
    // GetFileAttributesW gives INVALID_FILE_ATTRIBUTES for a path it cannot find, so this shows
    // that the DLL is really on the disk.
    EXPECT_NE(GetFileAttributesW(found->client_dll.c_str()), INVALID_FILE_ATTRIBUTES);
  } else {
    EXPECT_FALSE(found.error().empty());
  }
}

// Writes a per-user registration into the registry of Wine's private prefix and takes it away
// again, so that the real registry reads are exercised. Never on a real Windows: it would touch
// the user's own EdgeUpdate keys.
class WineRegistration {
 public:
  // The version must stay the one the test compares with, and the folder must be the one into
  // which it copied the DLL.
  explicit WineRegistration(const std::wstring& folder) {
    set(L"Software\\Microsoft\\EdgeUpdate\\" + kClients, L"pv", L"131.0.2903.70");
    set(L"Software\\Microsoft\\EdgeUpdate\\" + kClientState, L"EBWebView", folder);
  }
  // Deletes the whole EdgeUpdate tree of the current user, not just the two values written above.
  ~WineRegistration() { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate"); }

 private:
  // Returns void because ASSERT_EQ needs that. A failed assertion leaves this function alone: the
  // constructor and the test go on, with the failure recorded.
  static void set(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY opened = nullptr;
    // Creates the missing parent keys as well and opens the key if it is already there.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &opened, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and counts the terminator: 131.0.2903.70 has 13 characters, so 14 times
    // 2 gives 28.
    RegSetValueExW(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(opened);
  }
};

TEST(WebView2Runtime, ReadsAPerUserRegistrationFromTheRealRegistry) {
  if (!running_under_wine()) GTEST_SKIP() << "writes EdgeUpdate keys: only in Wine's prefix";
  wchar_t temp[MAX_PATH];
  // The returned length leaves out the terminator, and the path ends in a backslash, so the folder
  // name can follow directly.
  const DWORD length = GetTempPathW(MAX_PATH, temp);
  ASSERT_GT(length, 0u);
  const std::wstring folder = std::wstring(temp, length) + L"vornell-webview2-test\\131.0.2903.70";
  const std::wstring dll_folder = folder + L"\\EBWebView\\x64";
  const std::wstring dll = dll_folder + L"\\EmbeddedBrowserWebView.dll";
  // Creates the folders in between too. An existing folder is fine, because the test deletes the
  // DLL at its end but leaves the folders.
  const int made = SHCreateDirectoryExW(nullptr, dll_folder.c_str(), nullptr);
  ASSERT_TRUE(made == ERROR_SUCCESS || made == ERROR_ALREADY_EXISTS) << made;
  // Any DLL without the runtime's export stands in for it.
  wchar_t system[MAX_PATH];
  const UINT system_length = GetSystemDirectoryW(system, MAX_PATH);
  // FALSE lets the copy overwrite a DLL left by a run that stopped early.
  ASSERT_TRUE(CopyFileW((std::wstring(system, system_length) + L"\\version.dll").c_str(),
                        dll.c_str(), FALSE));

  {
    // The registration lasts until the end of this block, so the registry is clean again for the
    // last check.
    WineRegistration registration(folder);
    auto found = locate_runtime(system_runtime_search());
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found->hive, Hive::user);
    EXPECT_EQ(narrow(found->version), "131.0.2903.70");
    EXPECT_EQ(narrow(found->client_dll), narrow(dll));
    // The file is a real DLL, so loading succeeds and the failure must come from looking up the
    // export.
    auto loaded = load_runtime(*found);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().find("has no CreateWebViewEnvironmentWithOptionsInternal"),
              std::string::npos)
        << loaded.error();
  }
  DeleteFileW(dll.c_str());
  // A registration left behind would give the message about the missing file instead of this one.
  auto gone = locate_runtime(system_runtime_search());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), kRuntimeNotInstalled);
}

// Loading can fail in two places, finding the DLL and finding its export, and each must name
// itself in the error.
TEST(WebView2Runtime, LoadingReportsAMissingDllOrExport) {
  RuntimeLocation missing;
  missing.client_dll = L"C:\\nowhere\\EmbeddedBrowserWebView.dll";
  auto not_loaded = load_runtime(missing);
  ASSERT_FALSE(not_loaded.ok());
  EXPECT_NE(not_loaded.error().find("cannot load C:\\nowhere\\EmbeddedBrowserWebView.dll"),
            std::string::npos)
      << not_loaded.error();

  // A DLL that every Windows has, without the runtime's export.
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(length, 0u);
  RuntimeLocation wrong;
  // The full path keeps the DLL search order out of it.
  wrong.client_dll = std::wstring(system, length) + L"\\version.dll";
  auto no_export = load_runtime(wrong);
  ASSERT_FALSE(no_export.ok());
  EXPECT_NE(no_export.error().find("has no CreateWebViewEnvironmentWithOptionsInternal"),
            std::string::npos)
      << no_export.error();
}

TEST(WebView2Runtime, Utf8AndWideStringsRoundTrip) {
  // The last text is built with its length, so the zero byte stays inside it. A conversion that
  // stopped at the first zero would return "a" and fail.
  for (const std::string& text : {std::string(), std::string("plain"), std::string("Grüße"),
                                  std::string("配信 🎥"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(narrow(widen(text)), text);
  }
  // Two UTF-8 bytes become one UTF-16 unit; a copy byte by byte would give two.
  EXPECT_EQ(widen("é"), L"\u00e9");
  EXPECT_EQ(widen("🎥").size(), 2u);  // a surrogate pair
}

// Without a runtime the desktop runs on without windows: windows_failures_test.cpp
// (DesktopWithoutWebView2), with the message box through the tests' seam.

}  // namespace
}  // namespace vornell::platform::webview2
