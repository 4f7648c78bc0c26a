// Failures a person can see on Windows, under Wine: the settings and the log file under a profile
// whose name is not ASCII, the log file's rotation, the message boxes (through the tests' seam:
// their text goes to the log), the desktop without a WebView2 runtime (Wine has none), the API's
// port held against a second server, the credential blob limit and the listener's pipe size.

#include <winsock2.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <io.h>

#include <fstream>
#include <optional>
#include <string>

#include "base/log.h"
#include "platform/alert.h"
#include "platform/credential_store.h"
#include "platform/descriptors.h"
#include "platform/desktop.h"
#include "platform/log_file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/windows/win_text.h"
#include "platform/windows/window_placement.h"
#include "state/engine_state.h"
#include "state/settings_file.h"
#include "support/log_capture.h"
#include "support/memory_credentials.h"
#include "support/temp_dir.h"
#include "support/test_api.h"

namespace vornell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;

// Sets an environment variable for the test's length (the wide form, as the program reads it).
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : m_name(name) {
    wchar_t buffer[32768];
    const DWORD length = ::GetEnvironmentVariableW(name, buffer, 32768);
    if (length > 0) m_old = std::wstring(buffer, length);
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnv() { ::SetEnvironmentVariableW(m_name, m_old ? m_old->c_str() : nullptr); }

 private:
  const wchar_t* m_name;
  std::optional<std::wstring> m_old;
};

bool exists_wide(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A roaming profile folder named as a Spanish or Chinese user's would be.
class NonAsciiProfile : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::wstring appdata = dir.path().wstring() + L"\\Jos\u00e9 \u540d\\AppData\\Roaming";
  std::string appdata_utf8 = platform::win::narrow(appdata);
  void SetUp() override { std::filesystem::create_directories(std::filesystem::path(appdata)); }
};

TEST_F(NonAsciiProfile, SettingsLiveInTheProfileAndKeepWhatWasSaved) {
  ScopedEnv env(L"APPDATA", appdata);
  const auto path = settings_path();
  EXPECT_EQ(path.wstring(), appdata + L"\\vornell\\settings.json");
  EXPECT_TRUE(exists_wide(appdata + L"\\vornell"));
  EXPECT_EQ(platform::path_to_utf8(path), appdata_utf8 + "\\vornell\\settings.json");

  SettingsFile settings(path);
  EngineState state;
  state.protective_buffer_secs = 42;
  ASSERT_TRUE(settings.save(state));
  EXPECT_TRUE(exists_wide(appdata + L"\\vornell\\settings.json"));
  EXPECT_EQ(settings.load().protective_buffer_secs, 42u);

  // An unusable file is reported with its real name, not a mangled one (nor an exception).
  std::ofstream(path, std::ios::binary) << "{";
  LogCapture log;
  settings.load();
  ASSERT_EQ(log.texts().size(), 1u);
  EXPECT_THAT(log.texts()[0], HasSubstr(appdata_utf8 + "\\vornell\\settings.json is unusable"));
}

TEST_F(NonAsciiProfile, LogFileSitsBesideTheSettingsAndRotatesAtOneMebibyte) {
  ScopedEnv env(L"APPDATA", appdata);
  const auto file = platform::log_file_path();
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->wstring(), appdata + L"\\vornell\\vornell.log");

  ASSERT_TRUE(start_log_file(*file).ok());
  LogCapture console;  // the console stays as it was; the file gets the lines as well
  const std::string line(1000, 'x');
  log_info("first line ", "\xc3\xa9");
  for (int i = 0; i < 1100; ++i) log_info(line);  // a little over 1 MiB
  log_error("last line");
  stop_log_file();
  log_info("after the file was closed");

  EXPECT_EQ(console.texts().size(), 1103u);
  const std::wstring old = appdata + L"\\vornell\\vornell.log.1";
  ASSERT_TRUE(exists_wide(old));
  const auto old_size = std::filesystem::file_size(std::filesystem::path(old));
  const auto new_size = std::filesystem::file_size(*file);
  EXPECT_LE(old_size, kLogFileRotateBytes);
  EXPECT_GT(old_size, kLogFileRotateBytes - 1100);
  EXPECT_LT(new_size, 200u * 1024);

  {  // closed again before the next rotation: Windows moves no file that is open
    std::ifstream older(std::filesystem::path(old), std::ios::binary);
    std::string first;
    std::getline(older, first);
    EXPECT_THAT(first, ::testing::MatchesRegex(
                           "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z \\[vornell\\] "
                           "first line \xc3\xa9"));
    std::ifstream newer(*file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(newer)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, HasSubstr("Z [vornell] last line\n"));
    EXPECT_THAT(text, ::testing::Not(HasSubstr("after the file was closed")));
  }

  // A second rotation replaces the older file: never more than two.
  ASSERT_TRUE(start_log_file(*file, 4096).ok());
  for (int i = 0; i < 10; ++i) log_info(line);
  stop_log_file();
  EXPECT_LE(std::filesystem::file_size(std::filesystem::path(old)), 4096u);
  EXPECT_LE(std::filesystem::file_size(*file), 4096u);
}

TEST(Alerts, TheTestSeamPutsTheBoxTextInTheLog) {
  ScopedEnv seam(L"VORNELL_TEST_ALERTS_TO_LOG", L"1");
  LogCapture log;
  platform::show_alert_and_wait({"vornell cannot start", "Port 3000 is taken.\nEnd it."});
  platform::show_alert({"vornell: FFmpeg", "not found \xc3\xa9"});
  EXPECT_THAT(log.texts(),
              ElementsAre("[vornell] alert: vornell cannot start: Port 3000 is taken. / End it.",
                          "[vornell] alert: vornell: FFmpeg: not found \xc3\xa9"));
}

// Wine has no WebView2 runtime: the desktop runs on without windows, says why in a box, and its
// event loop, dispatch() and the windows' operations still work for the shell and the tray.
TEST(DesktopWithoutWebView2, RunsWithoutWindowsAndSaysWhereToGetTheRuntime) {
  ScopedEnv seam(L"VORNELL_TEST_ALERTS_TO_LOG", L"1");
  LogCapture log;
  platform::DesktopOptions options;
  options.page_scheme = "vornell";
  std::string error;
  auto desktop = platform::create_desktop(std::move(options), &error);
  ASSERT_TRUE(desktop) << error;
  auto alerts = [&] {
    std::vector<std::string> found;
    for (const auto& text : log.texts()) {
      if (text.find("[vornell] alert: ") == 0) found.push_back(text);
    }
    return found;
  };
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_THAT(alerts()[0],
              HasSubstr("vornell: no windows without WebView2: vornell cannot show its windows: "
                        "the Microsoft Edge WebView2 Runtime is not installed"));
  EXPECT_THAT(alerts()[0], HasSubstr("The stream keeps running"));
  EXPECT_THAT(alerts()[0], HasSubstr("https://developer.microsoft.com/microsoft-edge/webview2/"));

  platform::WindowSpec spec;
  spec.label = "main";
  spec.url = "vornell://localhost/index.html";
  spec.size = {401, 264};
  EXPECT_EQ(desktop->create_window(spec), std::nullopt);
  EXPECT_TRUE(desktop->has_window("main"));
  EXPECT_FALSE(desktop->window_state("main").visible);
  EXPECT_TRUE(desktop->create_window(spec).has_value());  // still one window per label

  // Asking for the window (the tray's "Show vornell") says it again; the rest is answered.
  desktop->show("main");
  EXPECT_EQ(alerts().size(), 2u);
  std::string call_error;
  desktop->call_async_function("main", "return a;", "x",
                               [&](std::optional<std::string>, std::string e) { call_error = e; });
  EXPECT_THAT(call_error, HasSubstr("WebView2 Runtime is not installed"));
  desktop->hide("main");
  desktop->set_always_on_top("main", true);
  desktop->evaluate_script("main", "1");

  // The event loop the tray and the hotkeys need.
  desktop->dispatch([&] { desktop->quit(7); });
  EXPECT_EQ(desktop->run(), 7);
}

// Two servers on one port: the second must fail at bind, so that a second program never takes the
// port over a running one (with SO_REUSEADDR Windows would let it).
TEST(ApiPort, ASecondServerCannotBindOverARunningOne) {
  testing::TempDir dir;
  testing::TestApi first(EngineState{}, SettingsFile(dir.path() / "a.json"),
                         std::make_unique<testing::MemoryCredentials>(), 0);
  ASSERT_TRUE(first.server) << first.bind_error;
  const uint16_t port = first.server->port();
  testing::TestApi second(EngineState{}, SettingsFile(dir.path() / "b.json"),
                          std::make_unique<testing::MemoryCredentials>(), port);
  EXPECT_FALSE(second.server);
  EXPECT_FALSE(second.bind_error.empty());
}

// Wine refuses a second bind even over a socket with SO_REUSEADDR, which Windows allows: here the
// option itself is checked, on a socket set up as the API server sets up its own.
TEST(ApiPort, TheListeningSocketIsExclusiveNotReusable) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  const SOCKET ours = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(ours, INVALID_SOCKET);
  ASSERT_TRUE(platform::prepare_listening_socket(static_cast<std::intptr_t>(ours)).ok());
  auto option = [&](int name) {
    int value = -1;
    int length = sizeof value;
    EXPECT_EQ(::getsockopt(ours, SOL_SOCKET, name, reinterpret_cast<char*>(&value), &length), 0);
    return value;
  };
  EXPECT_EQ(option(SO_EXCLUSIVEADDRUSE), 1);
  EXPECT_EQ(option(SO_REUSEADDR), 0);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ours, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(ours, 4), 0);
  int length = sizeof address;
  ::getsockname(ours, reinterpret_cast<sockaddr*>(&address), &length);
  const SOCKET other = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  const BOOL on = TRUE;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
  EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::closesocket(other);
  ::closesocket(ours);
  ::WSACleanup();
}

TEST(CredentialStore, ASecretOverTheBlobLimitIsRefusedWithAClearText) {
  auto store = platform::system_credential_store();
  const std::string account = "dest:blob-limit-test";
  // 1280 UTF-16 units is the most Credential Manager keeps.
  EXPECT_EQ(store->write(account, std::string(1280, 'k')), std::nullopt);
  EXPECT_EQ(store->read(account).value, std::string(1280, 'k'));
  auto refused = store->write(account, std::string(1281, 'k'));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused,
            "write credential: the secret is too long for Windows Credential Manager (1281 "
            "characters; it keeps at most 1280)");
  EXPECT_EQ(store->read(account).value, std::string(1280, 'k'));  // the old one kept whole
  EXPECT_EQ(store->remove(account), std::nullopt);
}

TEST(ChildPipes, StdoutPipeIsCreatedAtTheSizeAsked) {
  auto self = platform::executable_path();
  ASSERT_TRUE(self);
  for (size_t asked : {size_t{0}, size_t{1024 * 1024}}) {
    platform::ProcessOptions options;
    options.program = platform::path_to_utf8(*self);
    options.args = {"--gtest_list_tests", "--gtest_filter=NoSuchTest"};
    options.pipe_stdout = true;
    options.stdout_pipe_bytes = asked;
    std::string error;
    auto child = platform::Process::spawn(options, &error);
    ASSERT_TRUE(child) << error;
    DWORD in_size = 0;
    const auto pipe = reinterpret_cast<HANDLE>(::_get_osfhandle(child->stdout_fd()));
    ASSERT_TRUE(::GetNamedPipeInfo(pipe, nullptr, nullptr, &in_size, nullptr));
    EXPECT_EQ(in_size, asked ? asked : 64u * 1024) << asked;
    child->wait();
  }
}

TEST(WindowPlacement, FixedSizeAtTheBottomRightResizableInTheMiddle) {
  const RECT work{100, 0, 1380, 680};  // a second monitor's work area above a taskbar
  const POINT corner = platform::win::window_origin(work, {401, 264}, true, 16);
  EXPECT_EQ(corner.x, 1380 - 401 - 16);
  EXPECT_EQ(corner.y, 680 - 264 - 16);
  const POINT middle = platform::win::window_origin(work, {800, 600}, false, 16);
  EXPECT_EQ(middle.x, 100 + 240);
  EXPECT_EQ(middle.y, 40);
  // Larger than the work area: its top-left corner stays reachable.
  const POINT big = platform::win::window_origin(work, {1400, 700}, false, 16);
  EXPECT_EQ(big.x, 100);
  EXPECT_EQ(big.y, 0);
}

}  // namespace
}  // namespace vornell
