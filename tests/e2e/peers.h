#pragma once
// Real peers for the end-to-end tests, each started in the test's own folder on 127.0.0.1 ports of
// the test's choosing and stopped by PID: an encoder (FFmpeg publishing a prepared clip in real
// time), nginx-rtmp recording what it receives, an `ffmpeg -listen 1` receiver, and a server that
// accepts connections and never reads.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "state/engine_state.h"
#include "support/ports.h"
#include "support/run_output.h"

namespace vornell::testing {

inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// An enabled custom destination of the primary input.
inline StreamDestination destination(std::string id, std::string url, std::string key) {
  StreamDestination d;
  d.id = id;
  d.name = "dest-" + id;
  d.platform = "custom";
  d.url = std::move(url);
  d.key = std::move(key);
  d.enabled = true;
  return d;
}

inline void wait_for_port(uint16_t port,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!port_listening(port) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline platform::Process spawn(const std::string& program, std::vector<std::string> args) {
  platform::ProcessOptions options;
  options.program = program;
  options.args = std::move(args);
  std::string error;
  auto p = platform::Process::spawn(options, &error);
  if (!p) throw std::runtime_error("start " + program + ": " + error);
  return std::move(*p);
}

// A clip to publish: `seconds` of 360p30 test picture with a tone, x264 + AAC, keyframe every
// second.
// `b_frames`: x264 as OBS runs it by default (up to three B-frames, closed groups of pictures,
// a key frame every 2 s), so that pictures arrive out of display order; otherwise none (the
// zero-latency tuning), a key frame every second.
inline std::filesystem::path make_clip(const std::filesystem::path& dir, int seconds,
                                       bool b_frames = false) {
  auto clip = dir / ("clip" + std::to_string(seconds) + (b_frames ? "-bframes" : "") + ".flv");
  if (std::filesystem::exists(clip)) return clip;
  const std::string video = b_frames ? "-preset veryfast -bf 3 -g 60"
                                     : "-preset ultrafast -tune zerolatency -g 30";
  std::string cmd =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=30 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t " +
      std::to_string(seconds) + " -c:v libx264 " + video +
      " -b:v 1500k -pix_fmt yuv420p -c:a aac -b:a 128k -f flv " + clip.string() + " 2>&1";
  run_output(cmd);
  return clip;
}

// Publishes the clip in real time, as OBS would.
inline platform::Process publish(const std::filesystem::path& clip, const std::string& url) {
  return spawn("ffmpeg", {"-hide_banner", "-loglevel", "error", "-re", "-i", clip.string(), "-c",
                          "copy", "-f", "flv", url});
}

class Nginx {
 public:
  Nginx(const std::filesystem::path& dir, const std::filesystem::path& conf_template)
      : m_dir(dir), m_port(free_port()) {
    std::filesystem::create_directories(dir / "rec");
    std::filesystem::create_directories(dir / "logs");
    std::ifstream in(conf_template);
    std::stringstream text;
    text << in.rdbuf();
    std::string conf = text.str();
    for (auto [key, value] : {std::pair{std::string("@DIR@"), dir.string()},
                              std::pair{std::string("@PORT@"), std::to_string(m_port)}}) {
      for (size_t at; (at = conf.find(key)) != std::string::npos;)
        conf.replace(at, key.size(), value);
    }
    std::ofstream(dir / "nginx.conf") << conf;
    m_process = spawn("nginx", {"-p", dir.string(), "-c", (dir / "nginx.conf").string()});
    wait_for_port(m_port);
  }
  uint16_t port() const { return m_port; }
  std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live"; }
  // The recordings of one stream key, oldest first.
  std::vector<std::filesystem::path> recordings(const std::string& key) const {
    std::vector<std::filesystem::path> out;
    for (auto& e : std::filesystem::directory_iterator(m_dir / "rec")) {
      if (e.path().filename().string().rfind(key + "-", 0) == 0) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path m_dir;
  uint16_t m_port;
  std::optional<platform::Process> m_process;
};

// `ffmpeg -listen 1` receiving one RTMP stream into a file.
class ListenReceiver {
 public:
  ListenReceiver(const std::filesystem::path& file) : m_file(file), m_port(free_port()) {
    m_process = spawn("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-listen", "1", "-i",
                                 "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live/key", "-c",
                                 "copy", "-f", "flv", file.string()});
    wait_for_port(m_port);
  }
  std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live"; }
  const std::filesystem::path& file() const { return m_file; }
  void kill() { m_process->kill(); }
  int wait() { return m_process->wait(); }

 private:
  std::filesystem::path m_file;
  uint16_t m_port;
  std::optional<platform::Process> m_process;
};

// Accepts TCP connections and never reads or answers: a destination that stopped reading.
class SilentServer {
 public:
  SilentServer() {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    ::listen(m_fd, 16);  // the kernel completes the handshake; nobody ever accepts or reads
  }
  ~SilentServer() { ::close(m_fd); }
  std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live"; }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

// Certificates for TLS tests: a certificate authority, and server certificates for 127.0.0.1 made
// by it or signed by themselves (openssl).
class TestCertificates {
 public:
  explicit TestCertificates(const std::filesystem::path& dir) : m_dir(dir) {
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    run_output(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=vornell-test-ca "
        "-keyout " +
        d + "/ca.key -out " + d + "/ca.pem 2>&1");
    run_output("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + d +
               "/server.key -out " + d + "/server.csr 2>&1");
    std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
    run_output("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
               "/ca.key -CAcreateserial -days 2 -extfile " + d + "/san.ext -out " + d +
               "/server.pem 2>&1");
    run_output(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        d + "/self.key -out " + d + "/self.pem 2>&1");
  }
  std::filesystem::path ca() const { return m_dir / "ca.pem"; }
  std::pair<std::filesystem::path, std::filesystem::path> signed_by_ca() const {
    return {m_dir / "server.pem", m_dir / "server.key"};
  }
  std::pair<std::filesystem::path, std::filesystem::path> self_signed() const {
    return {m_dir / "self.pem", m_dir / "self.key"};
  }

 private:
  std::filesystem::path m_dir;
};

// stunnel4 terminating TLS on 127.0.0.1 in front of a plain RTMP server: an rtmps:// destination.
class TlsFront {
 public:
  TlsFront(const std::filesystem::path& dir, uint16_t backend_port,
           const std::pair<std::filesystem::path, std::filesystem::path>& cert_and_key)
      : m_port(free_port()) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "stunnel.conf")
        << "foreground = yes\npid =\n[rtmps]\naccept = 127.0.0.1:" << m_port
        << "\nconnect = 127.0.0.1:" << backend_port << "\ncert = " << cert_and_key.first.string()
        << "\nkey = " << cert_and_key.second.string() << "\n";
    m_process = spawn("stunnel4", {(dir / "stunnel.conf").string()});
    wait_for_port(m_port);
  }
  std::string url() const { return "rtmps://127.0.0.1:" + std::to_string(m_port) + "/live"; }

 private:
  uint16_t m_port;
  std::optional<platform::Process> m_process;
};

// What FFmpeg says at error level while decoding every picture of a recording, each kept at its own
// presentation time: empty when each one decodes and none is shown before one decoded ahead of it.
// A picture whose references a destination never got is an error.
inline std::string decode_errors(const std::filesystem::path& file) {
  return run_output("ffmpeg -hide_banner -nostdin -v error -i " + file.string() +
                    " -map 0:v -fps_mode passthrough -f null - 2>&1");
}

// Video packet timestamps (ms) and stream kinds of a recording, read by ffprobe.
struct Probe {
  std::vector<std::string> streams;
  std::vector<int64_t> video_ms;
};
inline Probe probe(const std::filesystem::path& file) {
  Probe p;
  std::istringstream kinds(
      run_output("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + file.string() +
                 " 2>/dev/null"));
  for (std::string line; std::getline(kinds, line);) {
    if (!line.empty()) p.streams.push_back(line);
  }
  std::istringstream pts(
      run_output("ffprobe -v error -select_streams v -show_entries packet=pts -of "
                 "csv=p=0 " +
                 file.string() + " 2>/dev/null"));
  for (std::string line; std::getline(pts, line);) {
    if (!line.empty() && line != "N/A") p.video_ms.push_back(std::stoll(line));
  }
  return p;
}

}  // namespace vornell::testing
