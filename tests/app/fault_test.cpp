// The whole program under faults while it streams at a delay: the real build/vornell on a desktop
// of the test's own (Xvfb, a private D-Bus session and keyring), an FFmpeg encoder publishing a
// looped clip in real time to rtmp://127.0.0.1:1935/live/app, and nginx-rtmp on a free port as the
// destination, recording every publish to a file of its own. One test per fault; each starts the
// program afresh, so that a fault that wedges it cannot fail the tests after it, and ends by
// checking that the API answers, the stream still reaches the destination, the settings file is
// valid JSON, and that no FFmpeg of the program outlives it.
//
// The program runs without CAP_DAC_OVERRIDE (setpriv), as a desktop user's process would: as root
// (CI) it could otherwise write into a folder whose permissions forbid it, and the read-only
// settings folder would be no fault at all. It uses the fixed ports 3000 and 1935.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "support/desktop_session.h"
#include "support/ports.h"

namespace vornell::testing {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = VORNELL_PROGRAM;
const std::filesystem::path kNginxTemplate = VORNELL_TESTS_DIR "/e2e/nginx.conf.in";
constexpr uint16_t kApiPort = 3000;
constexpr uint16_t kIngestPort = 1935;
const std::string kIngestUrl = "rtmp://127.0.0.1:1935/live/app";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- Loopback sockets ----

// A connected TCP socket to 127.0.0.1:port, or -1.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct HttpAnswer {
  int status = 0;  // 0: no answer in time
  std::string body;
  std::chrono::milliseconds took{};
};

// One request on a fresh connection, given up after `limit`.
HttpAnswer http(const std::string& method, const std::string& path, const std::string& token,
                const std::string& body = {}, std::chrono::milliseconds limit = 5s) {
  HttpAnswer answer;
  const auto start = Clock::now();
  const auto end = start + limit;
  int fd = connect_to(kApiPort);
  if (fd < 0) return answer;
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n";
  if (!token.empty()) request += "x-vornell-token: " + token + "\r\n";
  if (!body.empty()) {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "Connection: close\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  char buffer[4096];
  while (Clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, n);
  }
  ::close(fd);
  answer.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (raw.rfind("HTTP/1.1 ", 0) != 0) return answer;
  const auto split = raw.find("\r\n\r\n");
  if (split == std::string::npos) return answer;
  answer.status = std::atoi(raw.c_str() + 9);
  answer.body = raw.substr(split + 4);
  return answer;
}

// ---- Processes, found through /proc ----

struct ProcStat {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  std::string comm;
  uint64_t start_time = 0;  // distinguishes a reused PID
};

std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat s;
  s.pid = pid;
  s.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream fields(stat.substr(close + 2));
  fields >> s.state >> s.parent;
  std::string skip;
  for (int i = 0; i < 17; ++i) fields >> skip;  // fields 6..22: the start time is the 22nd
  fields >> s.start_time;
  return s;
}

std::string cmdline(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto s = proc_stat(std::stoi(name))) out.push_back(*s);
  }
  return out;
}

// The program's FFmpeg children (zombies included: one that was never reaped is a leak too).
std::vector<ProcStat> ffmpeg_children(pid_t program) {
  std::vector<ProcStat> out;
  for (const auto& p : all_processes()) {
    if (p.parent == program && p.comm == "ffmpeg") out.push_back(p);
  }
  return out;
}

bool is_listener(pid_t pid) {
  return cmdline(pid).find("-listen 1 -i " + kIngestUrl) != std::string::npos;
}

pid_t listener_of(pid_t program) {
  for (const auto& c : ffmpeg_children(program)) {
    if (c.state != 'Z' && is_listener(c.pid)) return c.pid;
  }
  return -1;
}

pid_t pusher_of(pid_t program) {
  for (const auto& c : ffmpeg_children(program)) {
    if (c.state != 'Z' && cmdline(c.pid).find("-i pipe:0") != std::string::npos) return c.pid;
  }
  return -1;
}

// The targets of a process's open descriptors.
std::vector<std::string> descriptors(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ignored;
    out.push_back(std::filesystem::read_symlink(entry.path(), ignored).string());
  }
  return out;
}

size_t descriptors_starting(pid_t pid, const std::string& prefix) {
  size_t n = 0;
  for (const auto& target : descriptors(pid)) n += target.rfind(prefix, 0) == 0;
  return n;
}

// How many of a process's descriptors are TCP sockets of the local API (listening or connected).
size_t api_sockets_held(pid_t pid) {
  const auto inodes = socket_inodes(kApiPort, false);
  size_t n = 0;
  for (const auto& target : descriptors(pid)) {
    if (target.rfind("socket:[", 0) == 0 && inodes.count(target.substr(8, target.size() - 9))) ++n;
  }
  return n;
}

// ---- Peers ----

// nginx-rtmp on a fixed free port, stopped and started again by the flapping test.
class Destination {
 public:
  explicit Destination(const std::filesystem::path& dir) : m_dir(dir), m_port(free_port()) {
    std::filesystem::create_directories(dir / "rec");
    std::string conf = read_text(kNginxTemplate);
    for (auto [key, value] : {std::pair{std::string("@DIR@"), dir.string()},
                              std::pair{std::string("@PORT@"), std::to_string(m_port)}}) {
      for (size_t at; (at = conf.find(key)) != std::string::npos;) {
        conf.replace(at, key.size(), value);
      }
    }
    std::ofstream(dir / "nginx.conf") << conf;
    start();
  }

  void start() {
    m_nginx = Child({{"nginx", "-p", m_dir.string(), "-c", (m_dir / "nginx.conf").string()},
                     -1,
                     -1,
                     "",
                     (m_dir / "nginx.stderr").string(),
                     {}});
    if (!eventually([&] { return port_listening(m_port); }, 10s)) {
      throw std::runtime_error("nginx did not listen on its port");
    }
  }
  // A server that goes away: SIGTERM, as a service manager stops it.
  void stop() {
    if (m_nginx.pid() > 0) ::kill(m_nginx.pid(), SIGTERM);
    if (!m_nginx.wait_for_exit(5s)) m_nginx.stop();
  }

  std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live"; }
  uint16_t port() const { return m_port; }

  // The newest recording of a stream key and its size; an empty path if there is none.
  std::pair<std::filesystem::path, uintmax_t> newest(const std::string& key) const {
    std::pair<std::filesystem::path, uintmax_t> best;
    for (const auto& e : std::filesystem::directory_iterator(m_dir / "rec")) {
      const auto name = e.path().filename().string();
      if (name.rfind(key + "-", 0) != 0) continue;
      if (best.first.empty() || e.path().filename() > best.first.filename()) {
        std::error_code ec;
        best = {e.path(), std::filesystem::file_size(e.path(), ec)};
      }
    }
    return best;
  }

  // Whether what the destination records for `key` grows within `limit` (the newest recording gets
  // longer, or a newer one starts and has bytes).
  bool grows(const std::string& key, std::chrono::milliseconds limit) const {
    const auto before = newest(key);
    return eventually(
        [&] {
          const auto now = newest(key);
          return !now.first.empty() &&
                 (now.first != before.first ? now.second > 0 : now.second > before.second);
        },
        limit);
  }

 private:
  std::filesystem::path m_dir;
  uint16_t m_port;
  Child m_nginx;
};

// A looped clip published in real time, as OBS publishes: 360p30 x264 + AAC, a key frame a second.
Child publish(const std::filesystem::path& clip, const std::filesystem::path& log) {
  return Child({{"ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i",
                 clip.string(), "-c", "copy", "-f", "flv", kIngestUrl},
                -1,
                -1,
                "",
                log.string(),
                {}});
}

std::string random_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 64; ++i) token.push_back("0123456789abcdef"[device() % 16]);
  return token;
}

// ---- The fixture ----

class Faults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_session = new DesktopSession();
    const auto dir = s_session->dir();
    s_clip = dir / "clip.flv";
    run_output(
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=30 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 10 -c:v libx264 -preset ultrafast "
        "-tune zerolatency -g 30 -b:v 1500k -pix_fmt yuv420p -c:a aac -b:a 128k -f flv " +
        s_clip.string() + " 2>&1");
    // The API token is the test's own, stored before the program starts, as an earlier run leaves
    // it; the program reads it on first use.
    s_token = random_token();
    run_output("printf %s " + s_token +
               " | secret-tool store --label=app:api_token.vornell service vornell account "
               "app:api_token 2>&1");
    s_destination = new Destination(dir / "nginx");
  }
  static void TearDownTestSuite() {
    delete s_destination;
    s_destination = nullptr;
    delete s_session;
    s_session = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(run_output("secret-tool lookup service vornell account app:api_token"), s_token);
    // Fresh settings for every start.
    ::setenv("XDG_CONFIG_HOME", (m_dir.path() / "config").c_str(), 1);
    // Other suites use the same fixed ports: wait for them to let go.
    ASSERT_TRUE(
        eventually([] { return !port_listening(kApiPort) && !port_listening(kIngestPort); }, 180s))
        << "ports 3000 and 1935 stay in use by something else";

    m_key = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::vector<std::string> argv = {kProgram};
    if (::geteuid() == 0) {
      argv.insert(argv.begin(), {"setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"});
    }
    m_program = Child({argv, -1, -1, out_path().string(), err_path().string(), {}});
    // Only this program's own line says that it holds port 3000 (not somebody else's server).
    ASSERT_TRUE(eventually(
        [&] { return out().find("UI ready at http://127.0.0.1:3000") != std::string::npos; }, 60s))
        << out() << err();
    ASSERT_TRUE(eventually([&] { return status().is_object(); }, 30s)) << out() << err();

    const Json destination = {
        {"name", "nginx"}, {"platform", "custom"},  {"url", s_destination->url()},
        {"key", m_key},    {"input", "horizontal"}, {"cloaked", false}};
    const auto added = api("POST", "/api/destinations", destination.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    m_destination_id = Json::parse(added.body).at(0).at("id").get<std::string>();
    ASSERT_EQ(api("POST", "/api/delay", R"({"delay_ms":5000})").status, 200);
    ASSERT_TRUE(std::filesystem::exists(settings_file()));

    ASSERT_TRUE(eventually([] { return port_listening(kIngestPort); }, 20s)) << out() << err();
    m_encoder = publish(s_clip, m_dir.path() / "encoder.log");
    ASSERT_TRUE(eventually(
        [&] {
          const Json s = status();
          return s.is_object() && s["is_connected"] == true && s["mode"] == "vornell";
        },
        40s))
        << status() << out() << err();
    ASSERT_TRUE(s_destination->grows(m_key, 20s)) << out() << err();
  }

  void TearDown() override {
    if (m_program.pid() > 0) {
      // The program is stopped by its PID while it streams; every FFmpeg it runs up to its end
      // must end with it.
      std::map<pid_t, ProcStat> children;
      const auto note_children = [&] {
        for (const auto& c : ffmpeg_children(m_program.pid())) children.emplace(c.pid, c);
      };
      note_children();
      ::kill(m_program.pid(), SIGTERM);
      EXPECT_TRUE(eventually(
          [&] {
            note_children();
            return !m_program.running();
          },
          15s))
          << "the program did not end on SIGTERM";
      m_program.stop();
      for (const auto& [pid, child] : children) {
        EXPECT_TRUE(eventually(
            [&] {
              auto now = proc_stat(pid);
              return !now || now->start_time != child.start_time || now->state == 'Z';
            },
            10s))
            << "FFmpeg " << pid << " outlived the program: " << cmdline(pid);
      }
      // Nor is anything left that holds the ingest port or pushes to the destination (its address
      // has this suite's own port).
      EXPECT_TRUE(eventually([] { return !port_listening(kIngestPort); }, 10s))
          << "port 1935 is still held after the program ended";
      for (const auto& p : all_processes()) {
        if (p.comm != "ffmpeg" || p.state == 'Z') continue;
        const std::string line = cmdline(p.pid);
        EXPECT_EQ(line.find("127.0.0.1:" + std::to_string(s_destination->port())),
                  std::string::npos)
            << "left over: " << p.pid << " " << line;
      }
    }
    m_encoder.stop();
    if (HasFailure()) {
      std::cerr << "---- program stdout\n"
                << out() << "---- program stderr\n"
                << err() << "---- encoder\n"
                << read_text(m_dir.path() / "encoder.log");
    }
  }

  std::filesystem::path out_path() const { return m_dir.path() / "vornell.out"; }
  std::filesystem::path err_path() const { return m_dir.path() / "vornell.err"; }
  std::string out() const { return read_text(out_path()); }
  std::string err() const { return read_text(err_path()); }
  std::filesystem::path settings_file() const {
    return m_dir.path() / "config" / "vornell" / "settings.json";
  }
  pid_t program() const { return m_program.pid(); }

  HttpAnswer api(const std::string& method, const std::string& path, const std::string& body = {},
                 std::chrono::milliseconds limit = 5s) {
    return http(method, path, s_token, body, limit);
  }
  Json status(std::chrono::milliseconds limit = 3s) {
    const auto answer = api("GET", "/api/status", {}, limit);
    return answer.status == 200 ? Json::parse(answer.body, nullptr, false) : Json();
  }
  uint64_t packets_in() {
    const Json s = status();
    return s.is_object() ? s.value("packets_in", uint64_t{0}) : 0;
  }
  bool source_connected() {
    const Json s = status();
    return s.is_object() && s.value("is_connected", false);
  }

  // What must hold after every fault: the API answers at once, the stream reaches the destination,
  // the settings file is valid JSON that still names the destination.
  void expect_healthy() {
    const auto answer = api("GET", "/api/status", {}, 3s);
    EXPECT_EQ(answer.status, 200) << "GET /api/status did not answer within 3 s";
    EXPECT_TRUE(s_destination->grows(m_key, 15s)) << "the stream no longer reaches the destination";
    const auto recording = s_destination->newest(m_key).first;
    const std::string frames = run_output(
        "ffprobe -v error -select_streams v -count_packets -show_entries stream=nb_read_packets "
        "-of csv=p=0 '" +
        recording.string() + "' 2>/dev/null");
    EXPECT_GT(std::atoi(frames.c_str()), 0) << recording;
    Json settings = Json::parse(read_text(settings_file()), nullptr, false);
    ASSERT_TRUE(settings.is_object()) << read_text(settings_file());
    ASSERT_TRUE(settings["destinations"].is_array() && settings["destinations"].size() == 1)
        << settings;
    EXPECT_EQ(settings["destinations"][0]["url"], s_destination->url());
  }

  static inline DesktopSession* s_session = nullptr;
  static inline Destination* s_destination = nullptr;
  static inline std::filesystem::path s_clip;
  static inline std::string s_token;

  TempDir m_dir;
  Child m_program;
  Child m_encoder;
  std::string m_key;
  std::string m_destination_id;
};

// Unlock prompts that a keyring started on demand shows: dismissed as a user would (Escape).
void dismiss_unlock_prompts() {
  for (const auto& id :
       lines_of(run_output("xdotool search --name '^Unlock Login Keyring$' 2>/dev/null"))) {
    run_output("timeout 5 xdotool windowfocus " + id + " key Escape 2>/dev/null");
  }
}

// The keyring daemon dies while the program streams. Keyring calls made meanwhile wake a new,
// locked keyring through D-Bus activation, which asks for the password with a prompt, as on a real
// desktop: however long they wait, the API must go on answering. Then the keyring comes back
// unlocked and the stream keys can be read again.
TEST_F(Faults, KeyringKilledAndRestarted) {
  s_session->stop_keyring();

  const std::string reveal = Json{{"id", m_destination_id}}.dump();
  std::vector<HttpAnswer> reveals(6);  // more than the API has threads
  std::atomic<size_t> answered{0};
  std::vector<std::thread> callers;
  for (auto& answer : reveals) {
    callers.emplace_back([&] {
      answer = api("POST", "/api/destinations/reveal", reveal, 45s);
      ++answered;
    });
  }
  std::this_thread::sleep_for(1s);
  const auto during = api("GET", "/api/status", {}, 3s);
  EXPECT_EQ(during.status, 200)
      << "GET /api/status did not answer within 3 s while keyring calls were waiting";
  EXPECT_TRUE(s_destination->grows(m_key, 10s)) << "the stream stopped with the keyring";

  // The user dismisses the unlock prompts until every keyring call has come back.
  eventually(
      [&] {
        dismiss_unlock_prompts();
        return answered == reveals.size();
      },
      70s);
  for (auto& t : callers) t.join();
  EXPECT_EQ(std::count_if(reveals.begin(), reveals.end(),
                          [](const HttpAnswer& a) { return a.status != 0; }),
            6)
      << "reveals that got no answer within 45 s while the keyring was down";

  // The session's keyring comes back unlocked, in place of the one started on demand.
  s_session->stop_keyring();
  s_session->start_keyring();
  HttpAnswer after;
  EXPECT_TRUE(eventually(
      [&] {
        after = api("POST", "/api/destinations/reveal", reveal, 10s);
        return after.status == 200;
      },
      20s));
  const Json key = Json::parse(after.body, nullptr, false);
  EXPECT_TRUE(key.is_object() && key["found"] == true && key["key"] == m_key) << after.body;
  expect_healthy();
}

// The destination's server goes away and comes back five times in a minute: the program backs
// off, starts the pusher again once the server is back, and keeps no process or descriptor of the
// failed attempts.
TEST_F(Faults, DestinationServerFlapsFiveTimesInAMinute) {
  std::this_thread::sleep_for(3s);  // settled: the pusher has primed the destination
  const size_t fds_before = descriptors(program()).size();
  const size_t pipes_before = descriptors_starting(program(), "pipe:");
  ASSERT_EQ(ffmpeg_children(program()).size(), 2u);  // the listener and one pusher
  const size_t starts_before = count_of(out(), "Destination started: nginx");

  for (int i = 0; i < 5; ++i) {
    s_destination->stop();
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(status().is_object()) << "cycle " << i;
    s_destination->start();
    std::this_thread::sleep_for(8s);
  }
  const size_t attempts = count_of(out(), "Destination started: nginx") - starts_before +
                          count_of(err(), "Destination nginx failed");
  // Without a back-off a pusher that cannot connect is started again every 250 ms: about 80 times
  // in the 20 s the server was away.
  EXPECT_LE(attempts, 20u) << out();
  EXPECT_GE(attempts, 2u) << "the pusher was never started again";

  // The longest wait between attempts is 30 s.
  EXPECT_TRUE(s_destination->grows(m_key, 45s)) << "the pusher did not come back";
  EXPECT_TRUE(eventually([&] { return ffmpeg_children(program()).size() == 2u; }, 10s))
      << ffmpeg_children(program()).size() << " FFmpeg children";
  for (const auto& child : ffmpeg_children(program())) {
    EXPECT_NE(child.state, 'Z') << "FFmpeg " << child.pid << " was never reaped";
  }
  EXPECT_LE(descriptors_starting(program(), "pipe:"), pipes_before);
  // A few descriptors come and go with the pages' own API connections; a leak per attempt would
  // show as several per restart.
  EXPECT_LE(descriptors(program()).size(), fds_before + 3);
  expect_healthy();
}

// The listener stops for 15 s (SIGSTOP) and goes on (SIGCONT): the program neither ends it nor the
// pusher, so the encoder's and the destination's sessions both survive, and the stream goes on.
TEST_F(Faults, ListenerFrozenForFifteenSeconds) {
  const pid_t listener = listener_of(program());
  const pid_t pusher = pusher_of(program());
  ASSERT_GT(listener, 0);
  ASSERT_GT(pusher, 0);
  ::kill(listener, SIGSTOP);
  const auto resume = Clock::now() + 15s;
  while (Clock::now() < resume) {
    EXPECT_TRUE(status().is_object()) << "the API stopped answering with the listener";
    std::this_thread::sleep_for(2500ms);
  }
  const uint64_t before = packets_in();
  ::kill(listener, SIGCONT);

  EXPECT_TRUE(eventually([&] { return packets_in() > before; }, 15s)) << status();
  EXPECT_EQ(listener_of(program()), listener) << "the listener was replaced: the encoder was cut";
  EXPECT_EQ(pusher_of(program()), pusher) << "the pusher was replaced: the destination was cut";
  EXPECT_TRUE(m_encoder.running()) << "the encoder lost its connection";
  expect_healthy();
}

// A client that sends `bytes` to the ingest port and keeps its connection open until dropped.
class IngestClient {
 public:
  explicit IngestClient(const std::string& bytes) : m_fd(connect_to(kIngestPort)) {
    if (m_fd >= 0) ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  ~IngestClient() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool connected() const { return m_fd >= 0; }

 private:
  int m_fd;
};

std::string random_bytes(size_t n) {
  std::mt19937 generator(1935);
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(generator() & 0xFF));
  return out;
}

// RTMP's C0 (version 3) and the first 700 of C1's 1536 bytes: a handshake that stops half way.
std::string half_handshake() {
  return "\x03" + random_bytes(700);
}

// Garbage and half handshakes on the ingest port: while the encoder streams they change nothing;
// with no encoder connected, they must not keep the next encoder out.
TEST_F(Faults, GarbageAndHalfHandshakesOnTheIngestPort) {
  const pid_t listener = listener_of(program());
  {
    IngestClient garbage(random_bytes(4096));
    IngestClient half(half_handshake());
    std::this_thread::sleep_for(3s);
  }
  EXPECT_EQ(listener_of(program()), listener);
  EXPECT_TRUE(m_encoder.running());
  EXPECT_TRUE(s_destination->grows(m_key, 10s));

  // The encoder stops; the delayed tail plays and the listener waits for the next publisher.
  m_encoder.stop();
  const auto next_listener = [&](pid_t previous) {
    pid_t now = -1;
    const bool up = eventually(
        [&] {
          now = listener_of(program());
          return now > 0 && now != previous && port_listening(kIngestPort);
        },
        15s);
    return up ? now : -1;
  };
  pid_t waiting = next_listener(listener);
  ASSERT_GT(waiting, 0) << "no listener after the encoder stopped";
  {
    IngestClient garbage(random_bytes(4096));
    EXPECT_TRUE(garbage.connected());
    std::this_thread::sleep_for(1s);
  }
  waiting = next_listener(waiting);
  ASSERT_GT(waiting, 0) << "no new listener after garbage";

  // An encoder that tries again 2 s after each failed attempt, as OBS reconnects.
  const auto publishes_within = [&](std::chrono::seconds limit) {
    auto next_attempt = Clock::now();
    return eventually(
        [&] {
          if (!m_encoder.running() && Clock::now() >= next_attempt) {
            m_encoder = publish(s_clip, m_dir.path() / "encoder.log");
            next_attempt = Clock::now() + 2s;
          }
          return source_connected();
        },
        limit);
  };
  {
    IngestClient half(half_handshake());
    EXPECT_TRUE(half.connected());
    EXPECT_TRUE(publishes_within(30s))
        << "a client that stopped half way through the RTMP handshake keeps the encoder out as "
           "long as it holds its connection: the listener waits for it without a time limit";
  }
  if (!source_connected()) {
    EXPECT_TRUE(publishes_within(20s)) << "no encoder could publish after the half handshake";
  }
  expect_healthy();
}

// 200 idle connections held open on the API port: the API still answers at once, a pusher started
// meanwhile holds none of them (nor does any other FFmpeg of the program), and they are all let go
// once the clients close them.
TEST_F(Faults, TwoHundredIdleApiConnections) {
  const size_t fds_before = descriptors(program()).size();
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_to(kApiPort);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 200u);
  ASSERT_TRUE(eventually([&] { return descriptors(program()).size() >= fds_before + 200; }, 10s))
      << "the program did not accept the connections";

  const auto answer = api("GET", "/api/status", {}, 3s);
  EXPECT_EQ(answer.status, 200) << "no answer within 3 s with 200 idle connections open";

  // A destination hiccup now starts a new pusher while the connections are open.
  const pid_t pusher = pusher_of(program());
  ASSERT_GT(pusher, 0);
  ::kill(pusher, SIGKILL);
  pid_t restarted = -1;
  ASSERT_TRUE(eventually(
      [&] {
        restarted = pusher_of(program());
        return restarted > 0 && restarted != pusher;
      },
      10s));
  for (const auto& child : ffmpeg_children(program())) {
    EXPECT_EQ(api_sockets_held(child.pid), 0u)
        << "FFmpeg " << child.pid << " holds sockets of the local API: " << cmdline(child.pid);
  }

  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(eventually([&] { return descriptors(program()).size() <= fds_before + 3; }, 10s))
      << descriptors(program()).size() << " descriptors, " << fds_before << " before";
  expect_healthy();
}

// The settings folder turns read-only: a settings change still answers and stays in effect, the
// file keeps its old content (never a truncated or half-written one), and the next change after the
// folder is writable again is saved.
TEST_F(Faults, ReadOnlySettingsFolder) {
  const auto folder = settings_file().parent_path();
  const std::string before = read_text(settings_file());
  ASSERT_TRUE(Json::parse(before, nullptr, false).is_object());
  std::filesystem::permissions(folder, std::filesystem::perms(0555));
  // The folder is read-only for the program too (as root it would need CAP_DAC_OVERRIDE).
  const std::string probe =
      "touch '" + (folder / "probe").string() + "' 2>/dev/null && echo writable || echo refused";
  const std::string probed = run_output(
      ::geteuid() == 0
          ? "setpriv --bounding-set=-dac_override,-dac_read_search -- sh -c \"" + probe + "\""
          : probe);
  if (probed != "refused\n") std::filesystem::permissions(folder, std::filesystem::perms(0755));
  ASSERT_EQ(probed, "refused\n") << "the settings folder is still writable for the program";

  const std::string look =
      R"({"style":"minimal","bg_opacity":40,"color":"#ff0000","show_badge":true,)"
      R"("show_popup":false,"show_icon":true})";
  const auto changed = api("POST", "/api/overlay", look);
  EXPECT_NE(changed.status, 0) << "POST /api/overlay did not answer";
  const Json stored = Json::parse(api("GET", "/api/overlay").body, nullptr, false);
  EXPECT_TRUE(stored.is_object() && stored["style"] == "minimal" && stored["bg_opacity"] == 40)
      << stored;
  EXPECT_EQ(read_text(settings_file()), before);
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_EQ(entry.path().filename(), "settings.json") << "left in the folder: " << entry.path();
  }
  EXPECT_THAT(err(), HasSubstr("settings save failed"));

  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  const auto again = api("POST", "/api/overlay",
                         R"({"style":"minimal","bg_opacity":55,"color":"#00ff00",)"
                         R"("show_badge":true,"show_popup":false,"show_icon":true})");
  EXPECT_EQ(again.status, 200) << again.body;
  const Json saved = Json::parse(read_text(settings_file()), nullptr, false);
  EXPECT_TRUE(saved.is_object() && saved["overlay_bg_opacity"] == 55 &&
              saved["overlay_color"] == "#00ff00")
      << read_text(settings_file());
  expect_healthy();
}

}  // namespace
}  // namespace vornell::testing
