#pragma once
// The engine's entry point: runs an FFmpeg listener for one RTMP publisher (the streamer's
// encoder), reads the FLV it writes in batches, hands every tag to the playout of the output it
// feeds (and plays it there at once while the output is live), keeps the connection status,
// packet count and bitrate in EngineState, and restarts the listener after every connection. A
// connection that comes while the previous one's output still plays (its delayed tail, or the
// grace after it) joins that output.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "rtmp_engine/flv.h"
#include "rtmp_engine/pusher_reconciler.h"
#include "rtmp_engine/tag_memory.h"
#include "state/engine_state.h"

namespace vornell {

// The FFmpeg arguments of the listener. "-fflags flush_packets" without "nobuffer": with nobuffer
// FFmpeg discards the packets it reads while probing, so every stream lost its first ~2 s.
// "-rw_timeout 10 s": the listener takes one connection at a time, so a client that connects and
// never finishes the RTMP handshake (a port scan, a half-open socket) would lock the encoder out;
// after 10 s without data the listener gives up and a new one listens. The wait for a connection
// itself has no limit.
std::vector<std::string> listener_arguments(const std::string& listen_url);

class IngestSupervisor {
 public:
  // `ffmpeg_program` is asked at every listener start and at every connection.
  IngestSupervisor(std::string input, uint16_t port, SharedState& state,
                   std::function<std::string()> ffmpeg_program);
  ~IngestSupervisor();

  IngestSupervisor(const IngestSupervisor&) = delete;
  IngestSupervisor& operator=(const IngestSupervisor&) = delete;

  // One more certificate authority for the pushers' rtmps:// checks; before start().
  void set_pusher_ca_file(std::string path) { m_pusher_ca_file = std::move(path); }
  // What starts each destination's output instead of an FFmpeg pusher (tests keep what the
  // destinations are given); before start().
  void set_pusher_launcher(PusherLauncher launcher) { m_launcher = std::move(launcher); }

  // When FFmpeg cannot be started (missing, or refused by the system) the supervisor tries again
  // this often, so that a streamer who puts FFmpeg in place need not restart the program. Before
  // start().
  void set_start_retry_period(std::chrono::milliseconds period) { m_start_retry = period; }
  // Called with the reason the first time FFmpeg cannot be started, not at every retry (again
  // only after it has started once more), on the supervisor's thread: it must not wait. Before
  // start().
  void set_start_failure_hook(std::function<void(const std::string& error)> hook) {
    m_start_failure_hook = std::move(hook);
  }

  // Runs the supervisor loop on its own thread until stop().
  void start();
  // Ends the loop: kills the listener, ends every output at once, waits for the thread.
  void stop();

  std::string listen_url() const;

 private:
  // One output to the destinations: it may outlive the source connection that started it, and
  // later connections may join it (a bridged drop-out).
  struct Output;

  void run();
  // The next listener, tried again every m_start_retry until it starts; nullopt once stopped.
  std::optional<platform::Process> start_listener();
  // False when the listener ended without a valid FLV stream.
  bool serve_one_listener(platform::Process& listener);
  // The running output joined by a new source, or a new one.
  Output& output_for_new_source(const FlvFileHeader& file_header);
  bool sleep_unless_stopped(std::chrono::milliseconds duration);

  const std::string m_input;
  const uint16_t m_port;
  const bool m_primary;
  SharedState& m_state;
  std::function<std::string()> m_ffmpeg_program;
  std::string m_pusher_ca_file;
  PusherLauncher m_launcher;  // FFmpeg pushers when empty
  std::chrono::milliseconds m_start_retry{3000};
  std::function<void(const std::string&)> m_start_failure_hook;

  TagMemory m_tag_memory;  // the ingest thread's, for every connection
  std::unique_ptr<Output> m_output;
  // Ended outputs whose destinations may still be finishing their sessions.
  std::vector<std::unique_ptr<Output>> m_ended;

  std::atomic<bool> m_stop{false};
  std::atomic<int> m_listener_pid{-1};
  std::mutex m_wait_mutex;
  std::condition_variable m_wake;
  std::thread m_thread;
};

}  // namespace vornell
