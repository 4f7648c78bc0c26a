// The Windows backends against the real Win32 API: Credential Manager with the fixed target
// names, child processes with pipes, the NUL device as stdin, only their own handles and the job
// that ends them with their parent, the process list, the Run key, hotkeys registered and released,
// the tray's clicks, atomic replacement, paths, the self-update swap and the HTTP client.

// windows.h first: the other Windows headers need its definitions.
#include <windows.h>

#include <wincred.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/autostart.h"
#include "platform/credential_store.h"
#include "platform/descriptors.h"
#include "platform/files.h"
#include "platform/global_hotkeys.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/pipe_io.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/self_update.h"
#include "platform/tray.h"
#include "platform/windows/win_keys.h"
#include "support/stand_in_service.h"
#include "support/temp_dir.h"

namespace vornell {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Dereferences the path without a check: the tests cannot start a child without it.
std::string self_path() {
  return platform::executable_path()->string();
}

// Options that start this same program as a child in the mode given by the first argument. Pipes
// are left for the caller to switch on. The list must not be empty: with --child alone the new
// process would not take the child branch in main and would run the whole test suite again.
platform::ProcessOptions child(std::vector<std::string> args) {
  platform::ProcessOptions options;
  options.program = self_path();
  options.args = {"--child"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  return options;
}

// Reads until read_some returns 0, the end of the stream. That comes once the pipe's writing side
// is closed, so a child that waits for the end of its stdin must have that closed first.
std::string read_all(int fd) {
  platform::FdReader reader(fd);
  std::string out;
  uint8_t buffer[4096];
  while (size_t n = reader.read_some(buffer)) out.append(reinterpret_cast<char*>(buffer), n);
  return out;
}

// Binary mode keeps line ends and bytes as they are, which the comparison of whole programs needs.
// A file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs the thread's messages until `done` or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 2s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // The condition is tested again before the clock, so something that arrives in the last round
    // still counts.
    if (std::chrono::steady_clock::now() > until) return false;
    MSG message;
    // With no window given, this takes messages for every window of the calling thread and of no
    // other, so it must run on the thread that created the windows under test.
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    ::Sleep(5);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Credential Manager

TEST(WindowsCredentials, RoundTripUnderTheFixedTargetName) {
  // Writes through the store and reads with the Win32 call, so that the stored form itself is
  // checked and not just that the store understands its own entries.
  auto store = platform::system_credential_store();
  const std::string secret = "live_\xC3\xA9t\xC3\xA9_key";  // "live_été_key"
  ASSERT_EQ(store->write("dest:win-test", secret), std::nullopt);

  // What another program (or an earlier release) sees: the generic credential
  // "dest:win-test.vornell", user name the account, UTF-16LE without a terminator, enterprise.
  PCREDENTIALW raw = nullptr;
  // The target name is the account followed by .vornell. Changing that form would cut users off
  // from the entries they already have.
  ASSERT_TRUE(::CredReadW(L"dest:win-test.vornell", CRED_TYPE_GENERIC, 0, &raw));
  EXPECT_STREQ(raw->UserName, L"dest:win-test");
  EXPECT_EQ(raw->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  // The blob has no terminator and its size is in bytes, so the length has to be passed: 12
  // characters take 24 bytes.
  std::wstring blob(reinterpret_cast<wchar_t*>(raw->CredentialBlob),
                    raw->CredentialBlobSize / sizeof(wchar_t));
  EXPECT_EQ(blob, L"live_\u00e9t\u00e9_key");
  ::CredFree(raw);

  EXPECT_EQ(store->read("dest:win-test").value, secret);
  ASSERT_EQ(store->remove("dest:win-test"), std::nullopt);
  // Value and error are separate, so a caller can tell an entry that does not exist from a store
  // that failed.
  auto gone = store->read("dest:win-test");
  EXPECT_EQ(gone.value, std::nullopt);
  EXPECT_EQ(gone.error, std::nullopt) << "a missing entry is not an error";
  EXPECT_EQ(store->remove("dest:win-test"), std::nullopt) << "a missing entry counts as deleted";
}

// The entry is made with the Win32 call and a persistence other than the store's own, and the
// store must still read and delete it.
TEST(WindowsCredentials, FindsAnEntryWrittenByAnotherProgram) {
  std::wstring token = L"0123abcd";
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  // The struct's fields are not const, but CredWriteW just reads the names, so the cast does no
  // harm.
  credential.TargetName = const_cast<wchar_t*>(L"app:api_token.vornell");
  credential.UserName = const_cast<wchar_t*>(L"app:api_token");
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // Counted in bytes without a terminator: 8 characters give 16.
  credential.CredentialBlobSize = static_cast<DWORD>(token.size() * sizeof(wchar_t));
  credential.CredentialBlob = reinterpret_cast<LPBYTE>(token.data());
  ASSERT_TRUE(::CredWriteW(&credential, 0));
  auto store = platform::system_credential_store();
  EXPECT_EQ(store->read("app:api_token").value, "0123abcd");
  // Also cleans up, since the entry lies in the real Credential Manager.
  EXPECT_EQ(store->remove("app:api_token"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Processes

TEST(WindowsProcess, PipesCarryStdinStdoutAndStderr) {
  // The order matters: write, close stdin, read stdout to its end, wait, and then look at stderr.
  // The echo child writes its stderr line after its stdin has ended.
  auto options = child({"echo"});
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
  options.stderr_nonblocking = true;
  std::string error;
  auto process = platform::Process::spawn(options, &error);
  ASSERT_TRUE(process) << error;
  EXPECT_GT(process->pid(), 0);

  platform::FdWriter writer(process->stdin_fd());
  const std::string a = "hello ", b = "pipe";
  // Two pieces in one call: both must go out in order, 6 and 4 bytes, counted as 10.
  std::span<const uint8_t> parts[] = {{reinterpret_cast<const uint8_t*>(a.data()), a.size()},
                                      {reinterpret_cast<const uint8_t*>(b.data()), b.size()}};
  auto wrote = writer.write_some(parts);
  ASSERT_EQ(wrote.kind, WriteResult::Kind::wrote) << wrote.error;
  EXPECT_EQ(wrote.count, a.size() + b.size());
  // Without this the child would go on waiting for input, its stdout would stay open and read_all
  // below would not return.
  process->close_stdin();
  EXPECT_EQ(read_all(process->stdout_fd()), "hello pipe");
  EXPECT_EQ(process->wait(), 0);

  // The child has ended: what it wrote to stderr is still there, then the end of the stream.
  uint8_t buffer[256];
  auto n = platform::read_available(process->stderr_fd(), buffer);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), *n), "stderr line\n");
  // The text has been taken, so the next read must report the end of the stream, which is nullopt
  // and not a count of 0.
  EXPECT_EQ(platform::read_available(process->stderr_fd(), buffer), std::nullopt);
}

TEST(WindowsProcess, StdinIsTheNulDeviceWhenNotPiped) {
  // Never our own standard input: the child reads its end at once.
  auto options = child({"stdin-count"});
  options.pipe_stdout = true;
  std::string error;
  auto process = platform::Process::spawn(options, &error);
  ASSERT_TRUE(process) << error;
  // The child prints how many bytes it read. Reaching the end of stdout also shows that it did not
  // hang on its input.
  EXPECT_EQ(read_all(process->stdout_fd()), "0\n");
}

TEST(WindowsProcess, ArgumentsArriveExactlyAsGiven) {
  // The arguments that are hard to quote. Backslashes count as escapes just before a quote: a
  // folder with a space needs quotes and its last backslash doubled, or it would escape the
  // closing quote. Two backslashes and a quote inside an argument must be written as five
  // backslashes and the quote.
  const std::vector<std::string> args = {"plain",
                                         "with space",
                                         "",
                                         "quote\"inside",
                                         "trailing\\",
                                         "dir\\with space\\",
                                         "back\\\\\"slashes",
                                         "rtmp://127.0.0.1:1935/live/a b",
                                         "\xC3\xA9t\xC3\xA9"};
  // The child skips its program name, --child and this word, and prints what follows.
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  auto options = child(all);
  options.pipe_stdout = true;
  std::string error;
  auto process = platform::Process::spawn(options, &error);
  ASSERT_TRUE(process) << error;
  std::string expected;
  // The brackets make an empty argument visible, as <>, and show spaces at the ends.
  for (const auto& a : args) expected += "<" + a + ">\n";
  std::string got = read_all(process->stdout_fd());
  got.erase(std::remove(got.begin(), got.end(), '\r'), got.end());
  EXPECT_EQ(got, expected);
}

TEST(WindowsProcess, ChildGetsOnlyItsOwnHandles) {
  // An inheritable handle of ours, as a library might leave one: not in the child's handle list.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // TRUE in the security attributes makes the handle inheritable, so a child started with plain
  // inheritance would receive it.
  HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  char hex[32];
  // An inherited handle keeps its value in the child, so the number is enough for the child to
  // test whether it has it. It is passed in hex because the child parses it with base 16.
  std::snprintf(hex, sizeof hex, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(event)));
  auto options = child({"handle", hex});
  options.pipe_stdout = true;
  std::string error;
  auto process = platform::Process::spawn(options, &error);
  ASSERT_TRUE(process) << error;
  EXPECT_THAT(read_all(process->stdout_fd()), StartsWith("no"));
  ::CloseHandle(event);
}

// A live sender must not stand still because a child stopped reading, so a full pipe has to come
// back as a result of its own and not as a wait or an error.
TEST(WindowsProcess, FullStdinPipeReportsWouldBlockInsteadOfWaiting) {
  auto options = child({"sleep"});
  options.pipe_stdin = true;
  options.stdin_nonblocking = true;
  std::string error;
  auto process = platform::Process::spawn(options, &error);
  ASSERT_TRUE(process) << error;
  platform::FdWriter writer(process->stdin_fd());
  // The loop offers this chunk up to 64 times, 16 MiB in all, so it ends even if the pipe were to
  // accept everything.
  std::vector<uint8_t> chunk(256 * 1024, 0x55);
  std::span<const uint8_t> parts[] = {chunk};
  auto start = std::chrono::steady_clock::now();
  size_t total = 0;
  WriteResult result;
  // The child never reads: the pipe fills, and then a write must come back at once.
  for (int i = 0; i < 64; ++i) {
    result = writer.write_some(parts);
    if (result.kind != WriteResult::Kind::wrote) break;
    // A write may take just a part of the chunk, so the count returned is added and not the
    // chunk's size.
    total += result.count;
  }
  EXPECT_EQ(result.kind, WriteResult::Kind::would_block) << result.error;
  EXPECT_GE(total, 64u * 1024) << "the pipe takes a burst first";
  // The child sleeps for a minute, so a write that waited for it would go far beyond this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(WindowsProcess, KillEndsTheChildAndAClosedReaderFailsTheWrite) {
  auto options = child({"sleep"});
  options.pipe_stdin = true;
  options.stdin_nonblocking = true;
  std::string error;
  auto process = platform::Process::spawn(options, &error);
  ASSERT_TRUE(process) << error;
  EXPECT_TRUE(process->running());
  process->kill();
  // A killed child reports exit code 1, which differs from the 0 the sleep mode returns when it
  // ends by itself.
  EXPECT_EQ(process->wait(), 1);
  EXPECT_FALSE(process->running());
  process->kill();  // safe to repeat

  const uint8_t byte = 1;
  std::span<const uint8_t> parts[] = {{&byte, 1}};
  auto result = platform::FdWriter(process->stdin_fd()).write_some(parts);
  // With the child gone nobody holds the reading end. The answer must be failed and not
  // would_block, or a caller would keep trying a pipe that can no longer be read.
  EXPECT_EQ(result.kind, WriteResult::Kind::failed);
}

TEST(WindowsProcess, ChildrenEndWithTheProcessThatStartedThem) {
  // The middle process starts a sleeper (in its kill-on-close job) and is then terminated, as a
  // crash would end it: the system closes its job handle, and the sleeper must end with it.
  auto options = child({"spawn-sleeper"});
  options.pipe_stdout = true;
  std::string error;
  auto middle = platform::Process::spawn(options, &error);
  ASSERT_TRUE(middle) << error;
  platform::FdReader reader(middle->stdout_fd());
  std::string line;
  // Read byte by byte up to the line's end, because the middle process keeps its stdout open while
  // it sleeps and read_all would wait for that.
  uint8_t c;
  while (reader.read_some({&c, 1}) == 1 && c != '\n') line.push_back(static_cast<char>(c));
  ASSERT_FALSE(line.empty());
  // The middle process prints this word when it cannot start the sleeper; std::stoul would throw
  // on it.
  ASSERT_FALSE(line.starts_with("error")) << line;
  const DWORD sleeper_pid = static_cast<DWORD>(std::stoul(line));
  // Opened while the sleeper is alive. The handle keeps referring to this process even after it
  // ends, whereas its pid could by then belong to another one. SYNCHRONIZE is all that waiting
  // needs.
  HANDLE sleeper = ::OpenProcess(SYNCHRONIZE, FALSE, sleeper_pid);
  ASSERT_NE(sleeper, nullptr);
  // A wait of 0 ms times out for a running process. Without this check a sleeper that had ended
  // too early would pass the test below.
  EXPECT_EQ(::WaitForSingleObject(sleeper, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  middle->kill();
  middle->wait();
  // By itself the sleeper would run for a minute, so an end within 5 seconds comes from the job.
  EXPECT_EQ(::WaitForSingleObject(sleeper, 5000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the job ended the grandchild";
  ::CloseHandle(sleeper);
}

TEST(WindowsProcess, MissingProgramIsAnErrorWithTheSystemsWords) {
  platform::ProcessOptions options;
  options.program = "no-such-program-vornell.exe";
  std::string error;
  EXPECT_FALSE(platform::Process::spawn(options, &error));
  // The prefix names the call that failed, and the system's own message follows it.
  EXPECT_THAT(error, StartsWith("CreateProcess: "));
}

TEST(WindowsProcess, FfmpegIsTheExeBesideUsElseTheBareName) {
  auto beside = *platform::executable_dir() / "ffmpeg.exe";
  // Clears what an interrupted run may have left, since the first check needs the file to be
  // absent.
  std::filesystem::remove(beside);
  EXPECT_EQ(platform::resolve_bundled_program("ffmpeg"), "ffmpeg.exe");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // lookup. It is no real program: being there is enough.
  std::ofstream(beside) << "stand-in";
  EXPECT_EQ(std::filesystem::path(platform::resolve_bundled_program("ffmpeg")), beside);
  // Left in place, the file would be picked up by whatever resolves ffmpeg from this folder later.
  std::filesystem::remove(beside);
}

TEST(WindowsProcessList, ListsUsAndOurChildAndTerminatesIt) {
  auto options = child({"sleep"});
  std::string error;
  auto process = platform::Process::spawn(options, &error);
  ASSERT_TRUE(process) << error;
  const std::string image = std::filesystem::path(self_path()).filename().string();

  // The list is a snapshot, so it must be taken after the child has been started.
  auto list = platform::list_processes();
  // Gives list.end() for a pid that is not listed; the assertions check for that before the entry
  // is used.
  auto find = [&](int pid) {
    return std::find_if(list.begin(), list.end(), [&](auto& e) { return e.pid == pid; });
  };
  auto self = find(platform::current_process_id());
  ASSERT_NE(self, list.end());
  EXPECT_EQ(self->image_name, image);
  EXPECT_EQ(self->executable, platform::current_executable());
  auto kid = find(process->pid());
  ASSERT_NE(kid, list.end());
  EXPECT_EQ(kid->parent_pid, platform::current_process_id());
  EXPECT_EQ(kid->image_name, image);
  // The arguments as given: the cleanup at start-up knows our FFmpeg children by them.
  EXPECT_EQ(kid->command_line, (std::vector<std::string>{self_path(), "--child", "sleep"}));

  // Ends the child by its pid alone, with the same exit code 1 that kill() leaves.
  EXPECT_TRUE(platform::terminate_process(process->pid()));
  EXPECT_EQ(process->wait(), 1);
  // Pid 0 is the system's idle process and no target; the call must refuse it.
  EXPECT_FALSE(platform::terminate_process(0));
}

// ---------------------------------------------------------------------------------------------
// Run key

std::optional<std::wstring> run_value() {
  wchar_t data[2048];
  // The size goes in as bytes, 4096 here, not as characters. RegGetValueW makes sure that the
  // string it returns is terminated.
  DWORD size = sizeof data;
  LSTATUS status =
      ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                     L"vornell", RRF_RT_REG_SZ, nullptr, data, &size);
  // Every failure reads as no value, including data of another type or longer than the buffer.
  if (status != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(data);
}

// Works on the real Run key of the current user: whatever stood under the name vornell is replaced
// and is gone after the test.
TEST(WindowsAutostart, RunValueHoldsTheQuotedProgramAndIsRemovedAgain) {
  const std::filesystem::path program = L"C:\\Program Files\\vornell\\vornell.exe";
  ASSERT_EQ(platform::set_autostart_entry(true, program), std::nullopt);
  // The quotes belong to the value. The Run key holds a command line, and without them the space
  // in Program Files could split the path.
  EXPECT_EQ(run_value(), L"\"C:\\Program Files\\vornell\\vornell.exe\"");
  ASSERT_EQ(platform::set_autostart_entry(true, program), std::nullopt) << "replaced in place";
  ASSERT_EQ(platform::set_autostart_entry(false, program), std::nullopt);
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_EQ(platform::set_autostart_entry(false, program), std::nullopt)
      << "a missing value counts as removed";
}

// ---------------------------------------------------------------------------------------------
// Global hotkeys

TEST(WindowsHotkeys, CombosParseToVirtualKeysAndStableIdentifiers) {
  struct Case {
    std::string combo;
    unsigned modifiers;
    uint32_t key;
  };
  // Letters and digits have their ASCII character as virtual key code; the other keys need the VK
  // constants. Modifiers are combined as RegisterHotKey takes them.
  const Case cases[] = {
      {"Control+Shift+KeyD", MOD_CONTROL | MOD_SHIFT, 'D'},
      {"Alt+Digit7", MOD_ALT, '7'},
      {"F13", 0, VK_F13},
      {"Control+Numpad3", MOD_CONTROL, VK_NUMPAD3},
      {"Super+ArrowUp", MOD_WIN, VK_UP},
      {"Control+Minus", MOD_CONTROL, VK_OEM_MINUS},
      {"Shift+Space", MOD_SHIFT, VK_SPACE},
  };
  for (const auto& c : cases) {
    auto parsed = platform::win::parse_combo(c.combo);
    ASSERT_TRUE(parsed.shortcut) << c.combo << ": " << parsed.error;
    EXPECT_EQ(parsed.shortcut->modifiers, c.modifiers) << c.combo;
    EXPECT_EQ(parsed.shortcut->key, c.key) << c.combo;
  }
  // The identifier comes from the meaning of the combo and not from its text, so the order of the
  // modifiers makes no difference.
  EXPECT_EQ(platform::win::parse_combo("Shift+Control+KeyD").shortcut->id,
            platform::win::parse_combo("Control+Shift+KeyD").shortcut->id);
  EXPECT_NE(platform::win::parse_combo("Control+KeyD").shortcut->id,
            platform::win::parse_combo("Control+KeyE").shortcut->id);
  // In turn: a missing key, modifiers alone, two keys, a name that is no key, and a number beyond
  // F24, the last function key Windows has.
  for (const char* bad : {"Control+", "Control+Shift", "KeyD+KeyE", "Control+Fn", "F25"}) {
    EXPECT_FALSE(platform::win::parse_combo(bad).shortcut) << bad;
  }
}

TEST(WindowsHotkeys, RegisteredReleasedAndTakenCombosSaySo) {
  // Declared before the shortcuts, whose callback refers to it, so it is destroyed after them.
  std::vector<std::pair<uint32_t, bool>> events;
  auto shortcuts = platform::system_global_shortcuts(
      [&](uint32_t id, bool pressed) { events.emplace_back(id, pressed); });
  EXPECT_EQ(shortcuts->event_fd(), -1) << "delivered through the thread's message loop";
  auto d = shortcuts->parse("Control+Alt+Shift+KeyD");
  ASSERT_TRUE(d.shortcut) << d.error;
  ASSERT_EQ(shortcuts->register_shortcut(*d.shortcut), std::nullopt);
  // value_or turns a missing error into an empty text, so an unexpected success fails the match
  // instead of throwing.
  EXPECT_THAT(shortcuts->register_shortcut(*d.shortcut).value_or(""),
              HasSubstr("already registered"));

  // Held elsewhere: the system refuses it, and the error says so.
  auto e = shortcuts->parse("Control+Alt+Shift+KeyE");
  // With no window the hotkey belongs to this thread, outside the object under test. The system
  // grants a combo once, so for the object it is as good as held by another program.
  ASSERT_TRUE(::RegisterHotKey(nullptr, 0x100, MOD_CONTROL | MOD_ALT | MOD_SHIFT, 'E'));
  EXPECT_THAT(shortcuts->register_shortcut(*e.shortcut).value_or(""), HasSubstr("taken"));
  ::UnregisterHotKey(nullptr, 0x100);

  // A press as the system delivers it (WM_HOTKEY to our window), then the release (the key is not
  // down) seen by the poll.
  HWND window =
      ::FindWindowExW(HWND_MESSAGE, nullptr, L"vornell.MessageWindow", L"vornell hotkeys");
  // Message-only windows are found under HWND_MESSAGE and not by a plain FindWindowW. The press
  // posted below carries 1 in wParam, the hotkey id that the first successful registration is
  // expected to have.
  ASSERT_NE(window, nullptr);
  ::PostMessageW(window, WM_HOTKEY, 1, 0);
  // The message is posted to a window of this thread, so nothing happens until its queue is run.
  // The second event follows from the poll, which needs the queue as well.
  ASSERT_TRUE(pump_until([&] { return events.size() >= 2; }));
  // The callback gets the shortcut's own identifier and not the small number from WM_HOTKEY.
  EXPECT_EQ(events[0], std::make_pair(d.shortcut->id, true));
  EXPECT_EQ(events[1], std::make_pair(d.shortcut->id, false));

  // Released: the combo is free again, for us and for others.
  shortcuts->unregister_all();
  // This would fail if the object still held the combo.
  ASSERT_TRUE(::RegisterHotKey(nullptr, 0x101, MOD_CONTROL | MOD_ALT | MOD_SHIFT, 'D'));
  ::UnregisterHotKey(nullptr, 0x101);
  EXPECT_EQ(shortcuts->register_shortcut(*d.shortcut), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Tray

TEST(WindowsTray, LeftReleaseActivatesMenuCommandsNameTheirItemsOtherEventsAreIgnored) {
  platform::TrayOptions options;
  options.id = "vornell";
  options.tooltip = "vornell \xE2\x80\x94 RTMP delay proxy";
  // The order sets the command numbers: hide, the second item, answers to 101 and quit, the third,
  // to 102 in the messages sent below.
  options.items = {{"show", "Show vornell"}, {"hide", "Hide to Tray"}, {"quit", "Quit"}};
  std::vector<std::string> items;
  int activations = 0;
  auto tray = platform::create_tray(
      options, [&](const std::string& id) { items.push_back(id); }, [&] { ++activations; });
  ASSERT_TRUE(tray);
  // A hidden top-level window; a message-only one where the system allows no top-level windows
  // (Wine without a display).
  HWND window = ::FindWindowW(L"vornell.MessageWindow", L"vornell tray");
  if (window == nullptr) {
    // The window's class and title are the same in both places; just the parent to search under
    // differs.
    window = ::FindWindowExW(HWND_MESSAGE, nullptr, L"vornell.MessageWindow", L"vornell tray");
  }
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(::IsWindowVisible(window));

  // The icon's callback (version 4: the mouse event in the low word of lParam).
  const UINT callback = WM_APP + 1;
  ::SendMessageW(window, callback, 0, MAKELPARAM(WM_LBUTTONDOWN, 1));
  ::SendMessageW(window, callback, 0, MAKELPARAM(WM_MOUSEMOVE, 1));
  // SendMessageW to a window of the same thread runs its procedure before it returns, so the
  // counter can be read at once without running the message queue.
  EXPECT_EQ(activations, 0);
  ::SendMessageW(window, callback, 0, MAKELPARAM(WM_LBUTTONUP, 1));
  EXPECT_EQ(activations, 1);
  // The menu's commands, as TrackPopupMenuEx sends them.
  ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(101, 0), 0);
  ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(102, 0), 0);
  ::SendMessageW(window, WM_COMMAND, MAKEWPARAM(103, 0), 0);  // no such item
  // The unknown command must leave no trace, and the others arrive in the order in which they were
  // sent.
  EXPECT_EQ(items, (std::vector<std::string>{"hide", "quit"}));
}

// ---------------------------------------------------------------------------------------------
// Files, paths, descriptors

TEST(WindowsFiles, AtomicReplaceCreatesReplacesAndLeavesNothingBehindOnFailure) {
  testing::TempDir dir;
  auto file = dir.path() / "settings.json";
  // The file does not exist yet, so this covers creating it, and the next line covers replacing
  // it.
  ASSERT_EQ(platform::write_file_atomically(file, "first"), std::nullopt);
  ASSERT_EQ(platform::write_file_atomically(file, "second, longer"), std::nullopt);
  EXPECT_EQ(platform::read_file(file), "second, longer");

  // A reader that holds the file without delete sharing (an editor, a virus scanner): the swap
  // fails, the old content stays whole, and the temporary file is removed.
  HANDLE reader = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  auto error = platform::write_file_atomically(file, "third");
  ::CloseHandle(reader);
  // Checked after the handle is closed, since a failed assertion leaves the test at once and the
  // open file would keep the folder from being deleted.
  ASSERT_TRUE(error);
  // The prefix tells at which step it failed: the new content was written, the swap was refused.
  EXPECT_THAT(*error, StartsWith("rename: "));
  EXPECT_EQ(platform::read_file(file), "second, longer");

  // A missing folder is reported and not created.
  EXPECT_THAT(platform::write_file_atomically(dir.path() / "missing" / "x.json", "x").value_or(""),
              StartsWith("create temporary file: "));
  // Counts the folder's entries: settings.json must be the one thing there, so neither failed
  // write left a temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
  // A file that does not exist is nullopt, which a caller can tell from an empty file.
  EXPECT_EQ(platform::read_file(dir.path() / "nothing-here"), std::nullopt);
}

TEST(WindowsPaths, EnvironmentIsUtf8AndTheExecutableIsOurs) {
  ::SetEnvironmentVariableW(L"VORNELL_TEST_VALUE", L"C:\\Users\\Jos\u00e9\\AppData\\Roaming");
  // The accented letter is one UTF-16 unit in the variable and two bytes in UTF-8.
  EXPECT_EQ(platform::env_var("VORNELL_TEST_VALUE"), "C:\\Users\\Jos\xC3\xA9\\AppData\\Roaming");
  ::SetEnvironmentVariableW(L"VORNELL_TEST_VALUE", L"");
  EXPECT_EQ(platform::env_var("VORNELL_TEST_VALUE"), "");
  ::SetEnvironmentVariableW(L"VORNELL_TEST_VALUE", nullptr);
  // Passing nullptr deletes the variable. Set but empty and not set at all are different answers,
  // and callers can rely on that.
  EXPECT_EQ(platform::env_var("VORNELL_TEST_VALUE"), std::nullopt);
  EXPECT_TRUE(platform::env_var("APPDATA").has_value());

  auto exe = platform::executable_path();
  ASSERT_TRUE(exe);
  // The name of the test program itself: renaming the build target means changing it here too.
  EXPECT_EQ(exe->filename(), "windows_facilities_test.exe");
  EXPECT_EQ(platform::executable_dir(), exe->parent_path());
}

TEST(WindowsDescriptors, SocketsStopBeingInheritable) {
  WSADATA wsa;
  // Winsock must be started before a socket can be created, and each successful start needs its
  // WSACleanup.
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  // The flag was switched on just before, so the test does not depend on what a new socket starts
  // with.
  EXPECT_TRUE(platform::set_close_on_exec(static_cast<std::intptr_t>(s)));
  DWORD flags = 0;
  ASSERT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  ::closesocket(s);
  ::WSACleanup();
}

// ---------------------------------------------------------------------------------------------
// Self-update

TEST(WindowsSelfUpdate, RunningProgramIsRenamedAsideAndTheNewOneMovedIn) {
  testing::TempDir dir;
  auto program = dir.path() / "app.exe";
  // Works on a copy, so the test program itself stays untouched.
  std::filesystem::copy_file(self_path(), program);
  // Kept to show later that the file set aside is the old program, byte for byte.
  const std::string old_bytes = slurp(program);

  // The old program is running while it is replaced, as the updater's own process is.
  platform::ProcessOptions options;
  options.program = program.string();
  options.args = {"--child", "sleep"};
  std::string error;
  auto running = platform::Process::spawn(options, &error);
  ASSERT_TRUE(running) << error;

  // Windows does not let a running program's file be overwritten or deleted, but it can be
  // renamed. The swap therefore moves the old file to app.exe.old and puts the new one in its
  // place.
  ASSERT_EQ(platform::replace_executable(program, "new program bytes"), std::nullopt);
  EXPECT_EQ(slurp(program), "new program bytes");
  EXPECT_EQ(slurp(dir.path() / "app.exe.old"), old_bytes);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app.exe.new"));
  // The sleeper runs from what is now app.exe.old. It must have ended before the next update,
  // which could not delete that file otherwise.
  running->kill();
  running->wait();

  // The next update clears what the previous one set aside.
  ASSERT_EQ(platform::replace_executable(program, "newer"), std::nullopt);
  // One step back is kept: the first replacement is now the file set aside, and the original
  // program is gone.
  EXPECT_EQ(slurp(dir.path() / "app.exe.old"), "new program bytes");

  EXPECT_THAT(platform::replace_executable(dir.path() / "missing.exe", "x").value_or(""),
              StartsWith("move the running program aside: "));
  // The failed update also removes the new file it had prepared.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.exe.new"));
}

TEST(WindowsSelfUpdate, StartDetachedRunsTheProgramWithoutArguments) {
  testing::TempDir dir;
  auto marker = dir.path() / "started";
  // Started without arguments, this program would run the tests; told by this variable (which
  // the new process inherits), it leaves a mark and ends instead.
  ::SetEnvironmentVariableW(L"VORNELL_TEST_DETACHED_MARK", marker.c_str());
  // The new process gets its copy of the environment when it is created, so the variable can be
  // deleted here right after the call.
  auto started = platform::start_detached(platform::executable_path().value());
  ::SetEnvironmentVariableW(L"VORNELL_TEST_DETACHED_MARK", nullptr);
  // Checked once the variable is gone, so a failure does not leave it set for later tests.
  ASSERT_EQ(started, std::nullopt);
  auto until = std::chrono::steady_clock::now() + 10s;
  // A detached start gives nothing to wait on, so the test looks for the file every 20 ms for up
  // to 10 seconds.
  while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_THAT(platform::start_detached(dir.path() / "nothing.exe").value_or(""),
              StartsWith("CreateProcess: "));
}

// ---------------------------------------------------------------------------------------------
// HTTP client (WinHTTP) against a stand-in on 127.0.0.1

class WindowsHttp : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the client goes before the service it talks to.
  testing::StandInService service;
  // The lambda returns a value, which ASSERT_TRUE does not allow, hence EXPECT_TRUE: if creation
  // fails, the error is recorded and the client stays null.
  std::unique_ptr<platform::HttpClient> client = [] {
    std::string error;
    auto c = platform::HttpClient::create(&error);
    EXPECT_TRUE(c) << error;
    return c;
  }();
};

TEST_F(WindowsHttp, AnswersWithStatusBodyAndOurHeaders) {
  // 201 instead of the usual 200, so that a status made up by the client would show.
  service.serve("/a.json", testing::ServedReply{201, R"({"ok":true})", "application/json"});
  platform::HttpRequest request;
  request.method = "POST";
  request.url = service.base() + "/a.json?x=1";
  request.headers = {{"Authorization", "Bearer t0k3n"}, {"Content-Type", "application/json"}};
  request.body = R"({"state":1})";
  auto result = client->send(request);
  ASSERT_TRUE(result.response) << result.error;
  EXPECT_EQ(result.response->status, 201);
  EXPECT_EQ(result.response->body, R"({"ok":true})");
  // What the service received, to compare with what was sent. The target must keep its query,
  // although the reply is registered under the path alone.
  auto got = service.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/a.json?x=1");
  EXPECT_EQ(got[0].authorization, "Bearer t0k3n");
  EXPECT_EQ(got[0].body, R"({"state":1})");
}

// Four ways in which a request ends without a response: its time limit, a cancel from another
// thread, an answer that is too large, and a server that cannot be reached.
TEST_F(WindowsHttp, LimitsEndTheRequest) {
  service.serve("/slow", testing::ServedReply{200, "late", "text/plain", 3000ms});
  service.serve("/big", testing::ServedReply{200, std::string(4096, 'x')});

  platform::HttpRequest slow;
  slow.url = service.base() + "/slow";
  slow.timeout = 500ms;
  auto start = std::chrono::steady_clock::now();
  auto timed_out = client->send(slow);
  EXPECT_FALSE(timed_out.response);
  // The reply is held back for 3 seconds, so a client that waited for it could not be done within
  // 2.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms) << timed_out.error;

  std::atomic<bool> cancel{false};
  platform::HttpRequest cancelled = slow;
  // 0 must not act as a limit that has already run out. With the stall limit at 10 seconds, the
  // cancel is the one thing that can end this request before the reply comes.
  cancelled.timeout = 0ms;
  cancelled.stall_timeout = 10000ms;
  cancelled.cancel = &cancel;
  // send() blocks this thread, so the flag has to be set from another one; that is why it is
  // atomic.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel = true;
  });
  start = std::chrono::steady_clock::now();
  auto result = client->send(cancelled);
  // Joined before the checks, since a std::thread destroyed while still joinable ends the whole
  // program.
  canceller.join();
  EXPECT_EQ(result.error, "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);

  platform::HttpRequest big;
  big.url = service.base() + "/big";
  // The body has 4096 bytes. The answer must fail as a whole and not arrive cut to the limit.
  big.max_answer_bytes = 1000;
  EXPECT_EQ(client->send(big).error, "answer larger than 1000 bytes");

  platform::HttpRequest nowhere;
  nowhere.url = testing::unreachable_base() + "/x";
  // Without a connection there is no status to report, so the response must be empty.
  EXPECT_FALSE(client->send(nowhere).response);
}

}  // namespace
}  // namespace vornell
