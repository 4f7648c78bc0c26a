#include "rtmp_engine/ingest_supervisor.h"

#include <array>

#include "base/log.h"
#include "platform/pipe_io.h"
#include "platform/process.h"
#include "platform/thread_timing.h"
#include "rtmp_engine/bitrate_meter.h"
#include "rtmp_engine/error_tail.h"
#include "rtmp_engine/ffmpeg_version.h"
#include "rtmp_engine/flv.h"
#include "rtmp_engine/playout_task.h"
#include "rtmp_engine/pusher_reconciler.h"
#include "platform/thread_name.h"

namespace vornell {
namespace {
constexpr std::chrono::milliseconds kRestartPause{500};
constexpr std::chrono::milliseconds kCounterPublishPeriod{100};
// Room in the listener's pipe for a batch with a key frame or two in it: FFmpeg never waits for us
// between batches, nor do we wake it by reading.
constexpr size_t kListenerPipeBytes = 1024 * 1024;
}  // namespace

struct IngestSupervisor::Output {
  TagChannel channel;
  std::unique_ptr<PlayoutTask> playout;
};

std::vector<std::string> listener_arguments(const std::string& listen_url) {
  return {"-hide_banner", "-loglevel", "warning", "-fflags", "flush_packets", "-rw_timeout",
          "10000000",     "-listen",   "1",       "-i",      listen_url,      "-c",
          "copy",         "-f",        "flv",     "pipe:1"};
}

IngestSupervisor::IngestSupervisor(std::string input, uint16_t port, SharedState& state,
                                   std::function<std::string()> ffmpeg_program)
    : m_input(std::move(input)),
      m_port(port),
      m_primary(m_input == kPrimaryInput),
      m_state(state),
      m_ffmpeg_program(std::move(ffmpeg_program)) {}

IngestSupervisor::~IngestSupervisor() {
  stop();
}

std::string IngestSupervisor::listen_url() const {
  return "rtmp://127.0.0.1:" + std::to_string(m_port) + "/live/app";
}

void IngestSupervisor::start() {
  platform::ignore_broken_pipe_signal();
  m_thread = std::thread([this] { run(); });
}

void IngestSupervisor::stop() {
  {
    std::lock_guard lock(m_wait_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  platform::kill_child(m_listener_pid.load());
  if (m_thread.joinable()) m_thread.join();
  m_output.reset();
  m_ended.clear();
}

bool IngestSupervisor::sleep_unless_stopped(std::chrono::milliseconds duration) {
  std::unique_lock lock(m_wait_mutex);
  return !m_wake.wait_for(lock, duration, [&] { return m_stop.load(); });
}

void IngestSupervisor::run() {
  platform::name_this_thread("ingest " + m_input);
  // Held-back tags are played on this thread when they fall due: its sleeps must end on time.
  platform::use_precise_timers_on_this_thread();
  while (!m_stop) {
    log_info("[", m_input, "] Waiting for source on ", listen_url(), " ...");
    auto listener = start_listener();
    if (!listener) return;
    m_listener_pid = listener->pid();
    if (m_stop) listener->kill();

    // Its standard error is read all along, so that FFmpeg never waits on it, and kept for the
    // line that says why it stopped.
    ErrorTail errors;
    ListenerStderrWatch watch;  // this thread's only once the reader has ended
    std::thread error_reader([this, fd = listener->stderr_fd(), &errors, &watch] {
      platform::name_this_thread("ffmpeg-log " + m_input);
      platform::FdReader reader(fd, 4096);
      std::array<uint8_t, 4096> buffer;
      while (size_t n = reader.read_some(buffer)) {
        const std::string_view said(reinterpret_cast<const char*>(buffer.data()), n);
        errors.feed(said);
        const bool known = watch.several_video_tracks();
        watch.feed(said);
        if (!known && watch.several_video_tracks()) {
          log_info("[", m_input,
                   "] The source sends several video tracks (multitrack, as OBS's "
                   "Enhanced Broadcasting does): the destinations get the first one only.");
        }
      }
    });

    const bool valid = serve_one_listener(*listener);

    m_listener_pid = -1;
    listener->kill();
    listener->wait();
    error_reader.join();  // the listener has ended: its standard error is at its end too
    if (!valid) {
      log_error("[", m_input, "] Invalid FLV stream");
      if (auto line = errors.recent(3); !line.empty()) {
        // Its last lines only report the failure that followed: an FFmpeg too old for the
        // stream said why lines earlier.
        if (auto cause = watch.failure_cause(); !cause.empty()) line += " (" + cause + ")";
        log_error("[", m_input, "] FFmpeg said: ", line);
      }
    }
    log_info("[", m_input, "] Source disconnected. Restarting listener...");
    if (!sleep_unless_stopped(kRestartPause)) return;
  }
}

std::optional<platform::Process> IngestSupervisor::start_listener() {
  bool reported = false;
  while (!m_stop) {
    platform::ProcessOptions options;
    options.program = m_ffmpeg_program();  // asked again each time: it may have been put in place
    options.args = listener_arguments(listen_url());
    options.pipe_stdout = true;
    options.pipe_stderr = true;
    options.stdout_pipe_bytes = kListenerPipeBytes;
    std::string error;
    auto listener = platform::Process::spawn(options, &error);
    if (listener) {
      if (reported) log_info("[", m_input, "] FFmpeg ingest server started.");
      return listener;
    }
    // The rest of the program (API, windows, tray) runs on meanwhile; the failure is said once,
    // not at every try.
    if (!reported) {
      log_error("[", m_input, "] Failed to start FFmpeg ingest server: ", error);
      log_info("[", m_input, "] Trying again every ", m_start_retry.count(),
               " ms until FFmpeg starts.");
      if (m_start_failure_hook) m_start_failure_hook(error);
      reported = true;
    }
    if (!sleep_unless_stopped(m_start_retry)) break;
  }
  return std::nullopt;
}

bool IngestSupervisor::serve_one_listener(platform::Process& listener) {
  platform::FdReader reader(listener.stdout_fd());
  auto file_header = read_flv_file_header(reader);  // waits for a publisher
  if (!file_header) return false;

  Output& output = output_for_new_source(*file_header);
  TagChannel& channel = output.channel;
  BitrateMeter meter;

  // The counters reach the shared state a few times a second, not at the tag rate: every write
  // there makes the status routes and the playout wait for the lock.
  uint64_t uncounted = 0;
  Instant next_publish{};
  auto publish_counters = [&](Instant now) {
    if (m_primary && uncounted > 0) {
      m_state.write([&](EngineState& s) {
        s.packets_in += uncounted;
        s.measured_bitrate_bps = meter.bits_per_second();
      });
    }
    uncounted = 0;
    next_publish = now + kCounterPublishPeriod;
  };
  // This thread plays the output's due tags only while it is sure to wake for them: before a read
  // that may block (the encoder stalled) it hands them back to the playout's own thread.
  reader.set_wait_hook([&] { output.playout->ingest_waits(); });
  while (auto tag = read_flv_tag(reader, &m_tag_memory)) {
    Instant now = Clock::now();
    tag->set_arrival(now);
    meter.add(tag->size(), now);
    ++uncounted;
    if (now >= next_publish) publish_counters(now);
    if (!channel.send(std::move(*tag))) break;
    // A batch ends where what the listener has written so far ends.
    if (reader.buffered() < kFlvPreviousTagSizeSize + kFlvTagHeaderSize) {
      output.playout->pause_between_reads([&] { return reader.ready(); });
    }
  }
  output.playout->ingest_waits();
  publish_counters(Clock::now());

  // The source is gone; its output plays on (or is cut) as the playout decides, and resets the
  // rest of the status when it ends.
  if (m_primary) {
    m_state.write([](EngineState& s) {
      s.is_connected = false;
      s.measured_bitrate_bps = 0;
    });
  }
  channel.end_source();
  m_tag_memory.release_idle();

  // Cutting at once is the old behaviour in every respect: the output has ended (and the status
  // was reset) before the listener restarts.
  const bool cut = !m_state.read([](const EngineState& s) { return s.finish_tail; });
  const Instant give_up = Clock::now() + std::chrono::seconds(1);
  while (cut && !output.playout->done() && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

IngestSupervisor::Output& IngestSupervisor::output_for_new_source(
    const FlvFileHeader& file_header) {
  std::erase_if(m_ended, [](const auto& output) { return output->playout->done(); });
  if (m_output && m_output->channel.begin_source()) {
    // A drop-out bridged: the destinations stay connected and the counters and the connection
    // time keep running, as they do for viewers.
    if (m_primary) {
      m_state.write([](EngineState& s) {
        s.is_connected = true;
        if (!s.connected_since) s.connected_since = Clock::now();
        if (s.mode == mode::disconnected) s.mode = mode::live;
      });
    }
    return *m_output;
  }
  // The previous output has ended; its destinations may still be finishing their sessions.
  if (m_output) m_ended.push_back(std::move(m_output));

  if (m_primary) {
    m_state.write([](EngineState& s) {
      s.is_connected = true;
      s.connected_since = Clock::now();
      s.packets_in = 0;
      s.packets_out = 0;
      // A mode armed while nobody was connected ("building") stays as it is.
      if (s.mode == mode::disconnected) s.mode = mode::live;
    });
  }
  m_output = std::make_unique<Output>();
  m_output->channel.begin_source();
  // The program for pushers is chosen per output. Destinations that join later are primed with
  // the file header of the connection that started the output: one header serves every source.
  auto reconciler = std::make_unique<PusherReconciler>(
      m_input, m_state, file_header,
      m_launcher ? m_launcher : ffmpeg_pusher_launcher(m_ffmpeg_program(), m_pusher_ca_file));
  m_output->playout =
      std::make_unique<PlayoutTask>(m_input, m_state, m_output->channel, std::move(reconciler));
  return *m_output;
}

}  // namespace vornell
