// The whole program on a desktop of the test's own (Xvfb, a private D-Bus session and keyring):
// start-up lines, the windows, the port rule, the leftover cleanup, the global hotkeys and the
// commands through the pages' bridge. It uses the fixed ports 3000 and 1935.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/desktop_session.h"

// Last: Xlib defines None, Bool and Status as macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vornell::testing {
namespace {

using Json = nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kProgram = VORNELL_PROGRAM;
constexpr const char* kHookedProgram = VORNELL_HOOKED_PROGRAM;
const std::filesystem::path kScreenshots = VORNELL_SCREENSHOT_DIR;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Whether `lines` holds lines starting with each of `expected`, in that order (others between).
::testing::AssertionResult in_order(const std::vector<std::string>& lines,
                                    const std::vector<std::string>& expected) {
  size_t next = 0;
  for (const auto& line : lines) {
    if (next < expected.size() && line.rfind(expected[next], 0) == 0) ++next;
  }
  if (next == expected.size()) return ::testing::AssertionSuccess();
  std::string all;
  for (const auto& line : lines) all += "  " + line + "\n";
  return ::testing::AssertionFailure() << "missing, in order: '" << expected[next] << "' in\n"
                                       << all;
}

// On any address, IPv4 or IPv6 (the LAN listener is one dual-stack socket).
bool port_listening(uint16_t port) {
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream tcp(table);
    std::string line;
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (local.size() > 5 && local.substr(local.size() - 5) == wanted && state == "0A") {
        return true;
      }
    }
  }
  return false;
}

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// To the local API unless `address` (host order) and `port` name another listener.
HttpAnswer http(const std::string& method, const std::string& path, const std::string& body = {},
                const std::string& token = {}, uint32_t address = INADDR_LOOPBACK,
                uint16_t port = 3000) {
  HttpAnswer answer;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(address);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return answer;
  }
  char host[32];
  std::snprintf(host, sizeof host, "%u.%u.%u.%u:%u", address >> 24, (address >> 16) & 255,
                (address >> 8) & 255, address & 255, port);
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!token.empty()) request += "x-vornell-token: " + token + "\r\n";
  if (!body.empty()) {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "Connection: close\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, n);
  ::close(fd);
  if (raw.rfind("HTTP/1.1 ", 0) != 0) return answer;
  answer.status = std::atoi(raw.c_str() + 9);
  auto split = raw.find("\r\n\r\n");
  if (split != std::string::npos) answer.body = raw.substr(split + 4);
  return answer;
}

Json engine_status() {
  auto answer = http("GET", "/api/sd/status");
  return answer.status == 200 ? Json::parse(answer.body, nullptr, false) : Json();
}

bool status_is(uint64_t target_delay_ms, const std::string& mode) {
  Json s = engine_status();
  return s.is_object() && s.value("target_delay_ms", uint64_t(1) << 60) == target_delay_ms &&
         s.value("mode", "") == mode;
}

std::vector<std::string> windows_named(const std::string& title, bool visible_only = true) {
  return lines_of(run_output(std::string("xdotool search ") +
                             (visible_only ? "--onlyvisible " : "") + "--name '^" + title +
                             "$' 2>/dev/null"));
}

// The one-letter state of a process ('T' stopped, 'Z' zombie); 0 when there is none.
char process_state(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The program's children named `name` (as the kernel keeps it: 15 bytes at most) that still run,
// in PID order.
std::vector<int> children_named(pid_t program, const std::string& name) {
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(" + name + ")") == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    fields >> state >> parent;
    if (parent == program && state != "Z") out.push_back(std::stoi(entry.path().filename()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int> ffmpeg_children(pid_t program) {
  return children_named(program, "ffmpeg");
}

// WebKit's web processes: one for each window's view.
std::vector<int> web_processes(pid_t program) {
  return children_named(program, "WebKitWebProces");
}

void press(const std::string& keys) {
  run_output("xdotool key " + keys);
}

std::pair<int, int> window_position(const std::string& id) {
  std::smatch m;
  const std::string text = run_output("xdotool getwindowgeometry " + id);
  if (!std::regex_search(text, m, std::regex("Position: (-?[0-9]+),(-?[0-9]+)"))) return {-1, -1};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

// Presses the primary button at a point of the window, moves the pointer by (dx, dy), lets go.
void drag(const std::string& id, int x, int y, int dx, int dy) {
  auto [left, top] = window_position(id);
  const auto at = [](int px, int py) { return std::to_string(px) + " " + std::to_string(py); };
  run_output("xdotool mousemove " + at(left + x, top + y) + " mousedown 1");
  std::this_thread::sleep_for(300ms);
  run_output("xdotool mousemove " + at(left + x + dx / 2, top + y + dy / 2));
  std::this_thread::sleep_for(200ms);
  run_output("xdotool mousemove " + at(left + x + dx, top + y + dy));
  std::this_thread::sleep_for(300ms);
  run_output("xdotool mouseup 1");
  std::this_thread::sleep_for(300ms);
}

// The program with its output in files, standard input on a pipe (for the hooked program).
class Running {
 public:
  Running(const std::string& program, const std::filesystem::path& dir, const std::string& name)
      : m_out(dir / (name + ".out")), m_err(dir / (name + ".err")) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    m_child = Child({{program}, in[0], -1, m_out.string(), m_err.string(), {}});
    ::close(in[0]);
    m_stdin = in[1];
  }
  ~Running() {
    m_child.stop();
    if (m_stdin >= 0) ::close(m_stdin);
  }

  Child& child() { return m_child; }
  std::string out() const { return read_text(m_out); }
  std::string err() const { return read_text(m_err); }

  bool wait_for_out(const std::string& text, std::chrono::milliseconds limit = 60s) {
    return eventually([&] { return out().find(text) != std::string::npos; }, limit);
  }

  // One request to the test hook; its answer.
  Json hook(Json request, std::chrono::milliseconds limit = 30s) {
    request["id"] = ++m_next_id;
    const std::string line = request.dump() + "\n";
    ::write(m_stdin, line.data(), line.size());
    const std::string marker = "[test-hook] {\"id\":" + std::to_string(m_next_id) + ",";
    Json answer;
    eventually(
        [&] {
          for (const auto& l : lines_of(out())) {
            if (l.rfind(marker, 0) == 0) {
              answer = Json::parse(l.substr(12), nullptr, false);
              return true;
            }
          }
          return false;
        },
        limit);
    return answer;
  }

  Json invoke(const std::string& window, const std::string& command, Json args = Json::object(),
              std::chrono::milliseconds limit = 30s) {
    return hook({{"window", window}, {"invoke", command}, {"args", std::move(args)}}, limit);
  }

 private:
  std::filesystem::path m_out;
  std::filesystem::path m_err;
  Child m_child;
  int m_stdin = -1;
  int m_next_id = 0;
};

class Program : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_session = new DesktopSession(); }
  static void TearDownTestSuite() {
    delete s_session;
    s_session = nullptr;
  }

  void SetUp() override {
    // A fresh settings folder for every start.
    ::setenv("XDG_CONFIG_HOME", m_dir.path().c_str(), 1);
    ASSERT_TRUE(eventually([] { return !port_listening(3000); }, 60s))
        << "port 3000 is in use by something else";
  }

  std::filesystem::path settings_file() const { return m_dir.path() / "vornell" / "settings.json"; }

  // Waits until the page in `window` answers through the bridge.
  static bool bridge_ready(Running& program, const std::string& window) {
    return eventually(
        [&] {
          Json answer = program.invoke(window, "app_version", Json::object(), 5s);
          return answer.is_object() && answer.value("ok", false);
        },
        60s);
  }

  static void screenshot(const std::string& window_id, const std::string& name) {
    std::filesystem::create_directories(kScreenshots);
    run_output("import -window " + window_id + " '" + (kScreenshots / name).string() + "'");
  }

  static inline DesktopSession* s_session = nullptr;
  TempDir m_dir;
};

// The modifier state the X server reports (Caps Lock is LockMask, Num Lock Mod2Mask).
unsigned modifier_state() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  Window root, child;
  int root_x, root_y, x, y;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y,
                &mask);
  XCloseDisplay(display);
  return mask;
}

TEST_F(Program, StartsInOrderShowsTheMiniPlayerAndAnswersTheHotkeys) {
  Running program(kProgram, m_dir.path(), "vornell");
  ASSERT_TRUE(program.wait_for_out("OK registered overlay")) << program.out() << program.err();
  EXPECT_TRUE(in_order(
      lines_of(program.out()),
      {"[vornell] Starting startup cleanup...", "[vornell] Cleanup complete. Initializing state...",
       "[vornell] Frontend served from in-binary archive (6 files).",
       "[vornell] Settings persisted to: " + settings_file().string(),
       "[vornell] FFmpeg resolved to: ", "[vornell] [horizontal] Waiting for source on ",
       "[vornell] Setup: tray, hotkeys, always-on-top.", "[vornell] Unregistered all hotkeys.",
       "[vornell] Parsing combo: 'Ctrl+Shift+D' -> 'Control+Shift+KeyD'",
       "[vornell] OK registered toggle (Control+Shift+KeyD) id=",
       "[vornell] Parsing combo: 'Ctrl+Shift+L' -> 'Control+Shift+KeyL'",
       "[vornell] OK registered skip (Control+Shift+KeyL) id=",
       "[vornell] Parsing combo: 'Ctrl+Shift+O' -> 'Control+Shift+KeyO'",
       "[vornell] OK registered overlay (Control+Shift+KeyO) id="}));

  std::vector<std::string> main;
  ASSERT_TRUE(eventually([&] { return !(main = windows_named("vornell")).empty(); }));
  ASSERT_EQ(main.size(), 1u);
  EXPECT_THAT(run_output("xdotool getwindowgeometry " + main[0]), HasSubstr("Geometry: 401x264"));
  EXPECT_TRUE(windows_named("vornell settings").empty());  // hidden until asked for

  // WebKit's memory-pressure poller, most of what the program cost idle, does not run.
  std::vector<std::string> threads;
  for (const auto& task : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(program.child().pid()) + "/task")) {
    threads.push_back(read_text(task.path() / "comm"));
  }
  EXPECT_THAT(threads, Not(Contains(HasSubstr("PressureMonitor"))));

  ASSERT_TRUE(eventually([] { return status_is(0, "disconnected"); }));
  press("ctrl+shift+d");
  EXPECT_TRUE(eventually([] { return status_is(30000, "building"); }));
  press("ctrl+shift+l");
  EXPECT_TRUE(eventually([] { return status_is(0, "disconnected"); }));
  // With Num Lock and Caps Lock on, the hotkeys still work.
  press("Num_Lock Caps_Lock");
  EXPECT_EQ(modifier_state() & (LockMask | Mod2Mask), unsigned(LockMask | Mod2Mask));
  press("ctrl+shift+d");
  EXPECT_TRUE(eventually([] { return status_is(30000, "building"); }));
  press("ctrl+shift+l");
  EXPECT_TRUE(eventually([] { return status_is(0, "disconnected"); }));
  press("Num_Lock Caps_Lock");

  std::this_thread::sleep_for(3s);  // let the page finish drawing
  screenshot(main[0], "shell-main.png");

  // The title bar moves the frameless window; the rest of the page does not.
  const auto before = window_position(main[0]);
  drag(main[0], 180, 18, 120, 80);
  const auto moved = window_position(main[0]);
  EXPECT_EQ(moved, std::make_pair(before.first + 120, before.second + 80));
  drag(main[0], 200, 140, 100, 100);
  EXPECT_EQ(window_position(main[0]), moved);
}

// A bundled FFmpeg beside the executable serves from the very first listener on.
TEST_F(Program, AnFfmpegBesideTheExecutableRunsTheFirstListener) {
  const auto bundle = m_dir.path() / "bundle";
  std::filesystem::create_directories(bundle);
  std::filesystem::copy_file(kProgram, bundle / "vornell");
  const auto calls = m_dir.path() / "ffmpeg-calls";
  std::ofstream(bundle / "ffmpeg")
      << "#!/bin/sh\necho \"$@\" >> '" << calls.string() << "'\nexec sleep 600\n";
  std::filesystem::permissions(bundle / "ffmpeg", std::filesystem::perms::owner_all);

  Running program((bundle / "vornell").string(), m_dir.path(), "bundled");
  ASSERT_TRUE(program.wait_for_out("OK registered overlay")) << program.out() << program.err();
  EXPECT_THAT(program.out(),
              HasSubstr("[vornell] FFmpeg resolved to: " + (bundle / "ffmpeg").string()));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(calls); }, 10s));
  EXPECT_THAT(read_text(calls), HasSubstr("-listen 1 -i rtmp://127.0.0.1:1935/live/app"));
}

TEST_F(Program, APortHeldByAnotherProgramEndsStartWithCodeOneAndThreeLines) {
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(3000);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 4), 0);

  Running program(kProgram, m_dir.path(), "vornell");
  auto status = program.child().wait_for_exit(60s);
  ::close(holder);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;

  std::vector<std::string> errors;
  for (const auto& line : lines_of(program.err())) {
    if (line.rfind("[vornell] ", 0) == 0) errors.push_back(line);
  }
  EXPECT_THAT(
      errors,
      ElementsAre(
          StartsWith("[vornell] FATAL ERROR: Failed to bind to port 3000 for the UI server. "
                     "Error: "),
          "[vornell] This usually means a previous instance of vornell is still running "
          "in the background.",
          "[vornell] Please end any running 'vornell' process (for example with "
          "`pkill -x vornell` or your system monitor), then try again."));
  EXPECT_THAT(program.out(), ::testing::Not(HasSubstr("Frontend served")));
  EXPECT_THAT(program.out(), ::testing::Not(HasSubstr("Setup")));
  EXPECT_TRUE(windows_named("vornell").empty());
}

// A start while the program is stopped (hung: its instance lock gives no answer) ends it as a ghost
// and runs in its place.
TEST_F(Program, AHungFirstInstanceIsEndedAndTheSecondStartRuns) {
  Running first(kProgram, m_dir.path(), "first");
  ASSERT_TRUE(first.wait_for_out("OK registered overlay")) << first.out() << first.err();
  ASSERT_EQ(::kill(first.child().pid(), SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return process_state(first.child().pid()) == 'T'; }, 10s));

  Running second(kProgram, m_dir.path(), "second");
  ASSERT_TRUE(second.wait_for_out("[vornell] Found ghost process: vornell (PID: " +
                                  std::to_string(first.child().pid()) + "). Killing..."))
      << second.out() << second.err();
  auto status = first.child().wait_for_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  ASSERT_TRUE(second.wait_for_out("OK registered overlay")) << second.out() << second.err();
  EXPECT_TRUE(second.child().running());
  EXPECT_TRUE(eventually([] { return status_is(0, "disconnected"); }));
}

TEST_F(Program, StartupCleanupLeavesOtherProgramsProcessesAlone) {
  // A pusher as an earlier, killed run would have left it: waiting for FLV on its standard input.
  int feed[2];
  ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
  Child leftover(
      {{"ffmpeg", "-hide_banner", "-loglevel", "warning", "-fflags", "flush_packets", "-f", "flv",
        "-i", "pipe:0", "-c", "copy", "-tls_verify", "1", "-f", "flv",
        "rtmp://127.0.0.1:19999/live/leftover"},
       feed[0],
       -1,
       "",
       "",
       {}});
  ::close(feed[0]);
  // Somebody else's FFmpeg job, and a program that happens to be called "app".
  Child recording({{"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                    "anullsrc=r=8000:cl=mono", "-f", "null", "-"},
                   -1,
                   -1,
                   "",
                   "",
                   {}});
  std::filesystem::copy_file("/bin/sleep", m_dir.path() / "app");
  Child app({{(m_dir.path() / "app").string(), "300"}, -1, -1, "", "", {}});
  std::this_thread::sleep_for(1s);  // both FFmpegs have read their command lines

  Running program(kProgram, m_dir.path(), "vornell");
  ASSERT_TRUE(program.wait_for_out("Cleanup complete")) << program.out();
  EXPECT_THAT(program.out(), HasSubstr("[vornell] Found ghost process: ffmpeg (PID: " +
                                       std::to_string(leftover.pid()) + "). Killing..."));
  auto status = leftover.wait_for_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_TRUE(recording.running());
  EXPECT_TRUE(app.running());
  EXPECT_THAT(program.out(), ::testing::Not(HasSubstr("PID: " + std::to_string(recording.pid()))));
  EXPECT_THAT(program.out(), ::testing::Not(HasSubstr("PID: " + std::to_string(app.pid()))));
  ::close(feed[1]);
}

TEST_F(Program, AComboHeldByAnotherClientIsReportedAndTheOthersStillWork) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_d), ControlMask | ShiftMask, DefaultRootWindow(other),
           False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  Running program(kProgram, m_dir.path(), "vornell");
  ASSERT_TRUE(program.wait_for_out("OK registered overlay")) << program.out() << program.err();
  EXPECT_THAT(program.err(),
              HasSubstr("[vornell] FAILED to register toggle (Control+Shift+KeyD): "
                        "Control+Shift+KeyD is taken by another program (BadAccess"));
  EXPECT_THAT(program.out(), HasSubstr("[vornell] OK registered skip (Control+Shift+KeyL)"));

  ASSERT_EQ(http("POST", "/api/sd/delay", R"({"delay_ms":30000})").status, 200);
  // Without a source the engine keeps the target and stays "disconnected".
  ASSERT_TRUE(eventually([] { return status_is(30000, "disconnected"); }));
  press("ctrl+shift+l");
  EXPECT_TRUE(eventually([] { return status_is(0, "disconnected"); }));
  XCloseDisplay(other);
}

// The program's connection on the session bus that exports the tray item.
std::string tray_connection(pid_t program) {
  const std::string bus =
      "gdbus call --session --dest org.freedesktop.DBus --object-path "
      "/org/freedesktop/DBus --method org.freedesktop.DBus.";
  const std::string names = run_output(bus + "ListNames 2>/dev/null");
  std::regex unique(":1\\.[0-9]+");
  for (std::sregex_iterator it(names.begin(), names.end(), unique), end; it != end; ++it) {
    const std::string name = it->str();
    const std::string pid = run_output(bus + "GetConnectionUnixProcessID " + name + " 2>/dev/null");
    if (pid.find(" " + std::to_string(program) + ",") == std::string::npos) continue;
    int code = -1;
    run_output(
        "timeout 5 gdbus call --session --dest " + name +
            " --object-path /org/ayatana/NotificationItem/vornell --method "
            "org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Id >/dev/null 2>&1",
        &code);
    if (code == 0) return name;
  }
  return {};
}

// Drives the tray item over D-Bus the way a tray host does: the item's properties, its menu, clicks
// on menu items and on the icon itself.
TEST_F(Program, TheTrayItemShowsHidesAndQuits) {
  Running program(kProgram, m_dir.path(), "vornell");
  ASSERT_TRUE(program.wait_for_out("OK registered overlay")) << program.out() << program.err();
  ASSERT_TRUE(eventually([] { return !windows_named("vornell").empty(); }));
  std::string tray;
  ASSERT_TRUE(eventually([&] { return !(tray = tray_connection(program.child().pid())).empty(); }));
  const std::string item = "gdbus call --session --dest " + tray +
                           " --object-path /org/ayatana/NotificationItem/vornell ";
  const std::string menu = "gdbus call --session --dest " + tray +
                           " --object-path /org/ayatana/NotificationItem/vornell/Menu ";

  EXPECT_THAT(run_output(item + "--method org.freedesktop.DBus.Properties.Get "
                                "org.kde.StatusNotifierItem Title"),
              HasSubstr("'vornell — RTMP delay proxy'"));
  const std::string layout =
      run_output(menu + "--method com.canonical.dbusmenu.GetLayout -- 0 -1 '@as []'");
  std::map<std::string, std::string> ids;  // label → menu item id
  std::vector<std::string> labels;
  std::regex entry("<\\(([0-9]+), \\{[^}]*'label': <'([^']*)'>");
  for (std::sregex_iterator it(layout.begin(), layout.end(), entry), end; it != end; ++it) {
    ids[(*it)[2]] = (*it)[1];
    labels.push_back((*it)[2]);
  }
  ASSERT_THAT(labels, ElementsAre("Show vornell", "Hide to Tray", "Quit")) << layout;
  const auto click = [&](const std::string& label) {
    run_output(menu + "--method com.canonical.dbusmenu.Event " + ids[label] + " clicked '<0>' 0");
  };

  const auto visible = [] { return !windows_named("vornell").empty(); };
  const auto hidden = [] { return windows_named("vornell").empty(); };
  click("Hide to Tray");
  EXPECT_TRUE(eventually(hidden));
  click("Show vornell");
  EXPECT_TRUE(eventually(visible));
  // A click on the icon itself toggles the mini player: left (Activate) or middle
  // (SecondaryActivate), whichever the host passes on. The host gets its answer either way.
  int code = -1;
  run_output(item + "--method org.kde.StatusNotifierItem.Activate 0 0", &code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(eventually(hidden));
  run_output(item + "--method org.kde.StatusNotifierItem.Activate 0 0");
  EXPECT_TRUE(eventually(visible));
  run_output(item + "--method org.kde.StatusNotifierItem.SecondaryActivate 0 0", &code);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(eventually(hidden));
  run_output(item + "--method org.kde.StatusNotifierItem.SecondaryActivate 0 0");
  EXPECT_TRUE(eventually(visible));

  // Quit ends the program at once with code 0, its FFmpeg listener with it.
  std::vector<int> children;
  ASSERT_TRUE(eventually([&] {
    children = ffmpeg_children(program.child().pid());
    return !children.empty();
  }));
  click("Quit");
  auto status = program.child().wait_for_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_THAT(program.out(), HasSubstr("[vornell] Tray quit — killing children + terminating."));
  for (int child : children) {
    EXPECT_TRUE(
        eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(child)); }, 10s))
        << child;
  }
}

// A start while the program runs (a double-click on its icon): it shows the running program's mini
// player, says so in one line and ends with code 0, touching nothing of the running one.
TEST_F(Program, ASecondStartShowsTheRunningMiniPlayerAndEnds) {
  Running first(kProgram, m_dir.path(), "first");
  ASSERT_TRUE(first.wait_for_out("OK registered overlay")) << first.out() << first.err();
  const auto visible = [] { return !windows_named("vornell").empty(); };
  ASSERT_TRUE(eventually(visible));
  // Hidden to the tray first (a click on the icon), so that the second start has to show it.
  std::string tray;
  ASSERT_TRUE(eventually([&] { return !(tray = tray_connection(first.child().pid())).empty(); }));
  run_output("gdbus call --session --dest " + tray +
             " --object-path /org/ayatana/NotificationItem/vornell"
             " --method org.kde.StatusNotifierItem.Activate 0 0");
  ASSERT_TRUE(eventually([] { return windows_named("vornell").empty(); }));
  std::vector<int> children;  // its listener
  ASSERT_TRUE(
      eventually([&] { return !(children = ffmpeg_children(first.child().pid())).empty(); }));

  Running second(kProgram, m_dir.path(), "second");
  auto status = second.child().wait_for_exit(30s);
  ASSERT_TRUE(status) << second.out() << second.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_THAT(lines_of(second.out()),
              ElementsAre("[vornell] vornell is already running (PID " +
                          std::to_string(first.child().pid()) + "): showing its mini player."));
  EXPECT_THAT(second.err(), Not(HasSubstr("[vornell]")));

  EXPECT_TRUE(eventually(visible));
  EXPECT_TRUE(first.child().running());
  EXPECT_EQ(ffmpeg_children(first.child().pid()), children);
  EXPECT_TRUE(eventually([] { return status_is(0, "disconnected"); }));
}

// nginx-rtmp on a free port, recording every publish it receives to a file of its own.
class RecordingDestination {
 public:
  explicit RecordingDestination(const std::filesystem::path& dir) : m_dir(dir) {
    std::filesystem::create_directories(dir / "rec");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    ::close(fd);
    m_port = ntohs(addr.sin_port);
    std::ofstream(dir / "nginx.conf")
        << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
           "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << (dir / "nginx.pid").string() << ";\n"
        << "error_log " << (dir / "error.log").string() << " info;\n"
        << "user root;\nevents { worker_connections 64; }\n"
        << "rtmp { server { listen 127.0.0.1:" << m_port
        << "; application live { live on; record all; record_path " << (dir / "rec").string()
        << "; record_unique on; } } }\n";
    m_nginx = Child({{"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string()},
                     -1,
                     -1,
                     "",
                     (dir / "nginx.err").string(),
                     {}});
  }

  bool ready() const {
    return eventually([&] { return port_listening(m_port); }, 10s);
  }
  std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live"; }

  // One recording per publish of `key`, and their bytes together.
  std::vector<std::filesystem::path> recordings(const std::string& key) const {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir / "rec")) {
      if (entry.path().filename().string().rfind(key + "-", 0) == 0) out.push_back(entry.path());
    }
    return out;
  }
  uintmax_t recorded_bytes(const std::string& key) const {
    uintmax_t total = 0;
    for (const auto& file : recordings(key)) {
      std::error_code ignored;
      const auto size = std::filesystem::file_size(file, ignored);
      if (!ignored) total += size;
    }
    return total;
  }

 private:
  std::filesystem::path m_dir;
  uint16_t m_port = 0;
  Child m_nginx;
};

// The same, while the program streams: an encoder publishing to its ingest and a destination
// receiving the delayed stream. The second start must not cut either connection: the running
// program's FFmpeg children stay the same, and the destination sees one publish that keeps growing.
TEST_F(Program, ASecondStartWhileStreamingLeavesTheBroadcastAlone) {
  RecordingDestination destination(m_dir.path() / "nginx");
  ASSERT_TRUE(destination.ready()) << read_text(m_dir.path() / "nginx" / "nginx.err");
  // The API token, stored before the program starts as an earlier run leaves it; removed at the end
  // so that the other tests find the keyring as before.
  const std::string token(64, 'a');
  const std::string stored =
      run_output("printf %s " + token +
                 " | secret-tool store --label=app:api_token.vornell service vornell account "
                 "app:api_token 2>&1");
  ASSERT_EQ(run_output("secret-tool lookup service vornell account app:api_token"), token)
      << stored;
  struct ForgetToken {
    ~ForgetToken() { run_output("secret-tool clear service vornell account app:api_token 2>&1"); }
  } forget_token;
  const auto clip = m_dir.path() / "clip.flv";
  run_output(
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=30 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 -c:v libx264 -preset ultrafast "
      "-tune zerolatency -g 30 -b:v 1500k -pix_fmt yuv420p -c:a aac -b:a 128k -f flv '" +
      clip.string() + "' 2>&1");

  Running first(kProgram, m_dir.path(), "first");
  ASSERT_TRUE(first.wait_for_out("OK registered overlay")) << first.out() << first.err();
  const std::string key = "second-start";
  const Json added_destination = {{"name", "nginx"},          {"platform", "custom"},
                                  {"url", destination.url()}, {"key", key},
                                  {"input", "horizontal"},    {"cloaked", false}};
  const auto added = http("POST", "/api/destinations", added_destination.dump(), token);
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_EQ(http("POST", "/api/delay", R"({"delay_ms":2000})", token).status, 200);
  ASSERT_TRUE(eventually([] { return port_listening(1935); }, 20s)) << first.out() << first.err();
  Child encoder({{"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                  clip.string(), "-c", "copy", "-f", "flv", "rtmp://127.0.0.1:1935/live/app"},
                 -1,
                 -1,
                 "",
                 (m_dir.path() / "encoder.err").string(),
                 {}});
  ASSERT_TRUE(eventually([&] { return destination.recorded_bytes(key) > 0; }, 40s))
      << first.out() << first.err() << read_text(m_dir.path() / "encoder.err");
  const auto children = ffmpeg_children(first.child().pid());
  ASSERT_EQ(children.size(), 2u);  // the listener and the pusher

  Running second(kProgram, m_dir.path(), "second");
  auto status = second.child().wait_for_exit(30s);
  ASSERT_TRUE(status) << second.out() << second.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_THAT(lines_of(second.out()),
              ElementsAre("[vornell] vornell is already running (PID " +
                          std::to_string(first.child().pid()) + "): showing its mini player."));

  const auto recorded = destination.recorded_bytes(key);
  EXPECT_TRUE(eventually([&] { return destination.recorded_bytes(key) > recorded + 100000; }, 20s))
      << "the stream no longer reaches the destination";
  EXPECT_EQ(destination.recordings(key).size(), 1u);
  EXPECT_EQ(ffmpeg_children(first.child().pid()), children);
  EXPECT_TRUE(encoder.running());
}

TEST_F(Program, CommandsWorkThroughThePagesBridge) {
  // The system's link handler is a stand-in that notes what it was given.
  const auto bin = m_dir.path() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> '"
                                  << (m_dir.path() / "opened").string() << "'\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  ::setenv("VORNELL_TEST_SETTINGS_GRACE_MS", "3000", 1);
  Running program(kHookedProgram, m_dir.path(), "hooked");
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("VORNELL_TEST_SETTINGS_GRACE_MS");

  ASSERT_TRUE(bridge_ready(program, "main")) << program.out() << program.err();
  EXPECT_EQ(program.invoke("main", "app_version")["value"], "1.0.1");
  const std::string token = program.invoke("main", "api_token")["value"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
  EXPECT_THAT(program.invoke("main", "overlay_url")["value"].get<std::string>(),
              StartsWith("http://127.0.0.1:3000/overlay.html?token="));
  EXPECT_EQ(program.invoke("main", "nope")["error"], "command nope not found");

  // Control from other devices: nothing listens until the preference turns it on, then at once
  // (127.0.0.2 stands in for this computer's address on the network).
  EXPECT_FALSE(port_listening(3001));
  ASSERT_EQ(http("POST", "/api/prefs", R"({"lan_control":true})", token).status, 200);
  const Json lan = Json::parse(http("GET", "/api/lan", {}, token).body, nullptr, false);
  ASSERT_TRUE(lan.is_object());
  EXPECT_EQ(lan["listening"], true) << lan.dump();
  const std::string lan_token = lan.value("token", "");
  constexpr uint32_t kSecondLoopback = 0x7f000002;
  EXPECT_EQ(http("GET", "/api/sd/status", {}, lan_token, kSecondLoopback, 3001).status, 200);
  EXPECT_EQ(http("GET", "/api/sd/status", {}, token, kSecondLoopback, 3001).status, 401);
  ASSERT_EQ(http("POST", "/api/prefs", R"({"lan_control":false})", token).status, 200);
  EXPECT_FALSE(port_listening(3001));

  // Outside links.
  const std::string link = "https://www.youtube.com/watch?v=1&x=$(touch pwned) 'q'";
  auto opened = program.invoke("main", "open_url", {{"url", link}});
  EXPECT_EQ(opened["ok"], true);
  EXPECT_EQ(opened["value"], nullptr);
  const std::string opened_link = "1 " + link + "\n";
  EXPECT_TRUE(eventually([&] { return read_text(m_dir.path() / "opened") == opened_link; }, 10s));
  EXPECT_EQ(program.invoke("main", "open_url",
                           {{"url", "https://evil.example?@www.youtube.com"}})["error"],
            "host not allowed: evil.example");
  EXPECT_THAT(program.err(),
              HasSubstr("[vornell] open_url rejected: "
                        "https://evil.example?@www.youtube.com (host=evil.example)"));
  EXPECT_EQ(program.invoke("main", "open_url", {{"url", "HTTPS://www.youtube.com/"}})["error"],
            "only http(s) urls allowed");
  // A page link that opens a new window goes to the system's handler when it is a web, mail or
  // telephone address, and nowhere otherwise.
  const auto click_link = [&](const std::string& href) {
    return program.hook(
        {{"window", "main"},
         {"eval", "const a = document.createElement('a'); a.href = " + Json(href).dump() +
                      "; a.target = '_blank'; document.body.appendChild(a); "
                      "a.click(); a.remove(); return true;"}});
  };
  EXPECT_EQ(click_link("ftp://files.example/x")["value"], true);
  EXPECT_EQ(click_link("mailto:help@vornell.example")["value"], true);
  EXPECT_TRUE(eventually(
      [&] {
        return read_text(m_dir.path() / "opened") ==
               opened_link + "1 mailto:help@vornell.example\n";  // and nothing for ftp
      },
      10s))
      << read_text(m_dir.path() / "opened");

  // The settings window exists only while it is shown and for a grace after (3 s here, set for
  // this test; 30 s as shipped): made on the tab asked for, the same view again within the grace
  // (on the tab asked for then), then let go with its web process, and made again on the next show.
  const auto visibility = [&](const char* window) {
    return program.hook({{"window", window}, {"eval", "return document.visibilityState;"}})["value"];
  };
  const auto active_tab = [&] {
    return program.hook({{"window", "settings"},
                         {"eval", "const t = document.querySelector('.tab.active'); "
                                  "return t ? t.dataset.tab : null;"}})["value"];
  };
  const pid_t pid = program.child().pid();
  EXPECT_EQ(visibility("main"), "visible");
  EXPECT_EQ(program.hook({{"window", "settings"}, {"state", true}})["exists"], false);
  EXPECT_EQ(web_processes(pid).size(), 1u);  // the mini player's

  EXPECT_EQ(program.invoke("main", "show_settings_window", {{"page", "settings"}})["ok"], true);
  ASSERT_TRUE(bridge_ready(program, "settings"));
  EXPECT_TRUE(eventually([&] { return visibility("settings") == "visible"; }));
  EXPECT_TRUE(eventually([&] { return active_tab() == "settings"; }));
  EXPECT_EQ(program.invoke("settings", "pending_settings_page")["value"], nullptr);  // taken
  std::vector<std::string> settings;
  ASSERT_TRUE(eventually([&] { return !(settings = windows_named("vornell settings")).empty(); }));
  EXPECT_THAT(run_output("xdotool getwindowgeometry " + settings[0]),
              HasSubstr("Geometry: 1280x720"));
  EXPECT_EQ(program.hook({{"window", "settings"}, {"state", true}})["visible"], true);
  const std::vector<int> two_views = web_processes(pid);
  EXPECT_EQ(two_views.size(), 2u);
  std::this_thread::sleep_for(3s);
  screenshot(settings[0], "shell-settings.png");

  // Closed and opened again at once, on another tab: the same page, nothing made anew.
  EXPECT_EQ(program.invoke("settings", "close_settings_window")["ok"], true);
  EXPECT_TRUE(eventually([] { return windows_named("vornell settings").empty(); }));
  EXPECT_EQ(visibility("settings"), "hidden");
  EXPECT_EQ(program.invoke("main", "show_settings_window", {{"page", "overlay"}})["ok"], true);
  EXPECT_TRUE(eventually([&] { return active_tab() == "overlay"; }));
  EXPECT_EQ(web_processes(pid), two_views);

  // Closed for longer than the grace: the view and its web process go.
  EXPECT_EQ(program.invoke("settings", "close_settings_window")["ok"], true);
  EXPECT_TRUE(eventually(
      [&] { return program.hook({{"window", "settings"}, {"state", true}})["exists"] == false; },
      20s));
  EXPECT_TRUE(eventually([&] { return web_processes(pid).size() == 1; }, 20s));
  EXPECT_TRUE(program.wait_for_out("[vornell] Settings window released; it is made again when next shown.", 1s));

  // Shown again: made anew, on the tab asked for, with the settings read.
  EXPECT_EQ(program.invoke("main", "show_settings_window", {{"page", "streams"}})["ok"], true);
  ASSERT_TRUE(bridge_ready(program, "settings"));
  EXPECT_TRUE(eventually([&] { return active_tab() == "streams"; }));
  EXPECT_TRUE(eventually([&] {
    return program.hook({{"window", "settings"},
                         {"eval", "return document.getElementById('appVersion').textContent;"}})
               ["value"] == "v1.0.1";
  }));
  EXPECT_EQ(web_processes(pid).size(), 2u);

  // A settings window that the system destroyed is made again on the next show.
  EXPECT_EQ(program.hook({{"window", "settings"}, {"destroy", true}})["destroyed"], 1);
  EXPECT_EQ(program.hook({{"window", "settings"}, {"state", true}})["exists"], false);
  EXPECT_EQ(program.invoke("main", "show_settings_window")["ok"], true);
  EXPECT_EQ(program.hook({{"window", "settings"}, {"state", true}})["exists"], true);
  ASSERT_TRUE(eventually([&] { return !(settings = windows_named("vornell settings")).empty(); }));
  EXPECT_THAT(run_output("xdotool getwindowgeometry " + settings[0]),
              HasSubstr("Geometry: 1280x720"));
  ASSERT_TRUE(bridge_ready(program, "settings"));
  EXPECT_EQ(program.invoke("settings", "close_settings_window")["ok"], true);
  EXPECT_TRUE(eventually([] { return windows_named("vornell settings").empty(); }));

  // Hiding the mini player keeps it; the overlay hotkey brings it back.
  EXPECT_EQ(program.invoke("main", "mini_close")["ok"], true);
  EXPECT_TRUE(eventually([] { return windows_named("vornell").empty(); }));
  EXPECT_EQ(program.hook({{"window", "main"}, {"state", true}})["exists"], true);
  press("ctrl+shift+o");
  EXPECT_TRUE(eventually([] { return !windows_named("vornell").empty(); }));

  // New combos take effect with update_keybinds; the old ones stop working.
  auto saved = http("POST", "/api/keybinds",
                    R"({"toggle_delay":"Control+Alt+9","toggle_delay_ms":45000})", token);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(program.invoke("main", "update_keybinds")["ok"], true);
  EXPECT_TRUE(program.wait_for_out("[vornell] OK registered toggle (Control+Alt+Digit9)", 10s));
  press("ctrl+shift+d");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(status_is(0, "disconnected"));
  press("ctrl+alt+9");
  EXPECT_TRUE(eventually([] { return status_is(45000, "building"); }));
}

// The preference endpoint reaches the main window and the run-at-startup entry through the shell,
// and the always-on-top setting is applied again at the next start.
TEST_F(Program, PreferencesReachTheWindowAndTheAutostartEntryAndSurviveARestart) {
  const auto entry = m_dir.path() / "autostart" / "vornell.desktop";
  auto main_on_top = [](Running& program) {
    Json state = program.hook({{"window", "main"}, {"state", true}});
    return state.is_object() && state["always_on_top"] == true;
  };
  {
    Running program(kHookedProgram, m_dir.path(), "first");
    ASSERT_TRUE(bridge_ready(program, "main")) << program.out() << program.err();
    EXPECT_FALSE(main_on_top(program));
    const std::string token = program.invoke("main", "api_token")["value"];

    EXPECT_EQ(program.invoke("main", "set_main_always_on_top", {{"on", true}})["ok"], true);
    EXPECT_TRUE(eventually([&] { return main_on_top(program); }));
    EXPECT_THAT(read_text(settings_file()), HasSubstr("\"main_always_on_top\": true"));
    ASSERT_EQ(http("POST", "/api/prefs", R"({"main_always_on_top":false})", token).status, 200);
    EXPECT_TRUE(eventually([&] { return !main_on_top(program); }));
    ASSERT_EQ(http("POST", "/api/prefs", R"({"main_always_on_top":true})", token).status, 200);
    EXPECT_TRUE(eventually([&] { return main_on_top(program); }));

    ASSERT_EQ(http("POST", "/api/prefs", R"({"run_at_startup":true})", token).status, 200);
    EXPECT_THAT(read_text(entry), HasSubstr("Exec=\"" + std::string(kHookedProgram) + "\"\n"));
    ASSERT_EQ(http("POST", "/api/prefs", R"({"run_at_startup":false})", token).status, 200);
    EXPECT_FALSE(std::filesystem::exists(entry));
    ASSERT_EQ(http("POST", "/api/prefs", R"({"run_at_startup":true})", token).status, 200);
    EXPECT_TRUE(std::filesystem::exists(entry));
  }
  ASSERT_TRUE(eventually([] { return !port_listening(3000); }));
  Running again(kHookedProgram, m_dir.path(), "second");
  ASSERT_TRUE(bridge_ready(again, "main")) << again.out() << again.err();
  EXPECT_TRUE(main_on_top(again));
  EXPECT_TRUE(std::filesystem::exists(entry));  // start-up leaves the entry as it is

  // Window calls from the API (under the settings lock), hotkey presses (which take that lock on
  // the UI thread) and re-registrations all at once: nothing may wait on the other.
  const std::string token = again.invoke("main", "api_token")["value"];
  std::atomic<bool> pressing{true};
  std::thread keys([&] {
    while (pressing) press("ctrl+shift+d ctrl+shift+l");
  });
  for (int i = 0; i < 40; ++i) {
    const std::string body =
        i % 2 ? R"({"main_always_on_top":true})" : R"({"main_always_on_top":false})";
    EXPECT_EQ(http("POST", "/api/prefs", body, token).status, 200);
    if (i % 8 == 0) {
      EXPECT_EQ(again.invoke("main", "update_keybinds")["ok"], true);
    }
  }
  pressing = false;
  keys.join();
  EXPECT_TRUE(engine_status().is_object());
  EXPECT_EQ(again.invoke("main", "app_version")["value"], "1.0.1");
}

// A session bus on which nothing provides the Secret Service and nothing can be started to: the
// streamer is told at once, in the log and on the settings window's streams page.
TEST_F(Program, NoSecretServiceIsNamedAtStartAndOnTheStreamsPage) {
  const auto config = m_dir.path() / "bare-bus.conf";
  std::ofstream(config) << "<busconfig><type>session</type><listen>unix:tmpdir=" << m_dir.path().string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>\n";
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Child bus({{"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
             -1, fds[1], "", (m_dir.path() / "bare-bus.log").string(), {}});
  ::close(fds[1]);
  const std::string address = read_line(fds[0], 20s);
  ::close(fds[0]);
  ASSERT_FALSE(address.empty());

  const std::string session_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  Running program(kHookedProgram, m_dir.path(), "no-keyring");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session_bus.c_str(), 1);

  ASSERT_TRUE(program.wait_for_out("UI ready")) << program.out() << program.err();
  EXPECT_THAT(program.out() + program.err(),
              HasSubstr("keystore: Stream keys cannot be saved: the Secret Service keyring did not "
                        "answer (open credential store: "));
  EXPECT_THAT(program.out() + program.err(), HasSubstr("Install gnome-keyring"));
  ASSERT_TRUE(bridge_ready(program, "settings")) << program.out() << program.err();
  EXPECT_TRUE(eventually([] { return !windows_named("vornell settings").empty(); }));
  Json status = program.invoke("settings", "keystore_status")["value"];
  EXPECT_EQ(status["available"], false);
  EXPECT_THAT(status["message"].get<std::string>(), StartsWith("Stream keys cannot be saved: "));
  // The page shows it above the destinations.
  EXPECT_TRUE(eventually([&] {
    Json shown = program.hook({{"window", "settings"},
                               {"eval", "const w = document.getElementById('keystoreWarning');"
                                        " return w.hidden ? '' : w.textContent;"}});
    return shown.dump().find("Stream keys cannot be saved") != std::string::npos;
  }));
}

// A window whose web process crashed (or was killed by the system for memory) loads its page again
// in a new one, and the program, its engine and the API go on.
TEST_F(Program, PagesWhoseWebProcessEndedAreLoadedAgain) {
  Running program(kHookedProgram, m_dir.path(), "hooked");
  ASSERT_TRUE(bridge_ready(program, "main")) << program.out() << program.err();
  ASSERT_EQ(program.invoke("main", "show_settings_window", {{"page", "streams"}})["ok"], true);
  ASSERT_TRUE(bridge_ready(program, "settings"));
  const std::vector<int> before = web_processes(program.child().pid());
  ASSERT_EQ(before.size(), 2u);

  for (int pid : before) ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([&] {
    return program.err().find("Window 'main': its page ended (crashed); loading it again.") !=
               std::string::npos &&
           program.err().find("Window 'settings': its page ended (crashed); loading it again.") !=
               std::string::npos;
  }))
      << program.err();
  EXPECT_TRUE(bridge_ready(program, "main"));
  EXPECT_TRUE(bridge_ready(program, "settings"));
  EXPECT_TRUE(eventually([&] {
    return program.hook({{"window", "settings"},
                         {"eval", "return document.getElementById('appVersion').textContent;"}})
               ["value"] == "v1.0.1";
  }));
  const std::vector<int> after = web_processes(program.child().pid());
  EXPECT_EQ(after.size(), 2u);
  for (int pid : before) EXPECT_THAT(after, ::testing::Not(::testing::Contains(pid)));
  EXPECT_EQ(http("GET", "/api/sd/status", {}, {}).status, 200);
}

// The commands answer the top frame of our own page only. A frame inside it, whether of the page's
// own origin (srcdoc) or from a web server (as the settings page frames the plug-in download, which
// leads to the web service), that posts a command on the bridge's channel is not heard; the same
// command from the page itself runs.
TEST_F(Program, AFrameInsideOurPageCannotRunCommands) {
  // The frame's script tries the ways named in ATTEMPTS to run a command whose effect the test can
  // see, and tells the page how each went.
  const auto frame_script = [](const std::vector<std::string>& attempts) {
    std::string script = R"JS(<script>
const command =
    JSON.stringify({ id: 900001, command: 'set_main_always_on_top', args: { on: true } });
const ways = {
  'own channel': () => window.webkit.messageHandlers.vornell.postMessage(command),
  'top channel': () => top.webkit.messageHandlers.vornell.postMessage(command),
  'top invoke': () => top.vornell.invoke('set_main_always_on_top', { on: true }),
};
const tried = [];
for (const name of ATTEMPTS) {
  try {
    ways[name]();
    tried.push(name + ': posted');
  } catch (err) {
    tried.push(name + ': ' + err.name);
  }
}
parent.postMessage(tried, '*');
</script>)JS";
    return script.replace(script.find("ATTEMPTS"), 8, Json(attempts).dump());
  };
  const std::string remote_page = "<!doctype html><title>remote</title>" +
                                  frame_script({"own channel", "top channel", "top invoke"});

  // The remote frame's web server, on 127.0.0.1: every request gets that page.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string remote_url =
      "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/frame.html";
  std::thread server([listener, remote_page] {
    for (int client; (client = ::accept(listener, nullptr, nullptr)) >= 0; ::close(client)) {
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
          std::to_string(remote_page.size()) + "\r\nConnection: close\r\n\r\n" + remote_page;
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  });
  struct StopServer {
    int listener;
    std::thread& server;
    ~StopServer() {
      ::shutdown(listener, SHUT_RDWR);  // ends the accept
      server.join();
      ::close(listener);
    }
  } stop_server{listener, server};

  Running program(kHookedProgram, m_dir.path(), "frames");
  ASSERT_TRUE(bridge_ready(program, "main")) << program.out() << program.err();
  const auto main_on_top = [&] {
    return program.hook({{"window", "main"}, {"state", true}})["always_on_top"] == true;
  };

  // The page frames one (FRAME is the iframe's attribute and its value), and answers the frame's
  // report.
  const std::string framing = R"JS(
const frame = document.createElement('iframe');
const report = new Promise((resolve) => {
  window.addEventListener('message', (event) => {
    if (event.source === frame.contentWindow) resolve(event.data);
  });
  setTimeout(() => resolve('no report'), 20000);
});
FRAME;
document.body.appendChild(frame);
const tried = await report;
frame.remove();
return tried;
)JS";
  struct Frame {
    std::string name;
    std::string attribute;
    std::string value;
    size_t attempts;
  };
  const std::vector<Frame> frames = {
      {"same-origin", "srcdoc", frame_script({"own channel"}), 1},
      {"remote", "src", remote_url, 3},
  };
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame.name);
    ASSERT_EQ(program.invoke("main", "set_main_always_on_top", {{"on", false}})["ok"], true);
    ASSERT_TRUE(eventually([&] { return !main_on_top(); }));
    std::string eval = framing;
    eval.replace(eval.find("FRAME"), 5,
                 "frame." + frame.attribute + " = " + Json(frame.value).dump());
    const Json report = program.hook({{"window", "main"}, {"eval", eval}});
    // The frame's script ran and tried each way; none of them reached the channel.
    ASSERT_TRUE(report["value"].is_array()) << report.dump();
    EXPECT_EQ(report["value"].size(), frame.attempts) << report.dump();
    for (const auto& tried : report["value"]) {
      EXPECT_THAT(tried.get<std::string>(), Not(HasSubstr(": posted")));
    }
    // Whatever the frame posted was queued before this, on the same queue, so it has run by now.
    EXPECT_EQ(program.invoke("main", "app_version")["value"], "1.0.1");
    EXPECT_FALSE(main_on_top());
  }

  // The same command from the page itself runs.
  EXPECT_EQ(program.invoke("main", "set_main_always_on_top", {{"on", true}})["ok"], true);
  EXPECT_TRUE(eventually(main_on_top));
}

}  // namespace
}  // namespace vornell::testing
