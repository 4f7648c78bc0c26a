#include "rtmp_engine/pusher_reconciler.h"

#include <algorithm>

#include "base/log.h"
#include "rtmp_engine/destination_pusher.h"
#include "rtmp_engine/destination_url.h"

namespace vornell {
namespace {

// Where priming a destination starts in the history: its first video key frame, else its start.
size_t first_key_frame(const DelayBuffer& buffer) {
  for (size_t i = 0; i < buffer.read_idx; ++i) {
    if (is_video_key_frame(buffer.tags[i])) return i;
  }
  return 0;
}

}  // namespace


PusherLauncher ffmpeg_pusher_launcher(std::string ffmpeg_program, std::string ca_file) {
  return [ffmpeg = std::move(ffmpeg_program), ca = std::move(ca_file)](
             const StreamDestination& d, std::string* error) -> std::unique_ptr<DestinationSink> {
    return DestinationPusher::start(ffmpeg, d, error, ca);
  };
}

PusherReconciler::PusherReconciler(std::string input, SharedState& state, FlvFileHeader file_header,
                                   PusherLauncher launcher)
    : m_input(std::move(input)),
      m_state(state),
      m_file_header(file_header),
      m_launcher(std::move(launcher)) {}

bool PusherReconciler::wants(const StreamDestination& d) const {
  return d.enabled && d.effective_input() == m_input;
}

void PusherReconciler::reconcile(SinkList& sinks, const DelayBuffer& buffer, Instant now) {
  // Copy under the lock; spawning and writing happen without it.
  auto destinations = m_state.read([](const EngineState& s) { return s.destinations; });
  auto wanted = [&](const std::string& id) {
    return std::any_of(destinations.begin(), destinations.end(),
                       [&](const StreamDestination& d) { return d.id == id && wants(d); });
  };

  std::erase_if(sinks, [&](const std::unique_ptr<DestinationSink>& sink) {
    if (!wanted(sink->id())) {
      log_info("[", m_input, "] Stopping destination ", sink->name());
      m_attempts.erase(sink->id());
      return true;
    }
    if (!sink->alive()) {
      record_failure(sink->id(), now);
      return true;
    }
    return false;
  });
  // Forget destinations that are no longer wanted at all.
  std::erase_if(m_attempts, [&](const auto& entry) { return !wanted(entry.first); });

  for (const StreamDestination& d : destinations) {
    if (!wants(d)) continue;
    bool running = std::any_of(sinks.begin(), sinks.end(),
                               [&](const auto& sink) { return sink->id() == d.id; });
    if (running) continue;
    auto attempts = m_attempts.find(d.id);
    if (attempts != m_attempts.end() && now < attempts->second.next_attempt) continue;
    if (auto sink = start(d, buffer, now)) sinks.push_back(std::move(sink));
  }
}

std::unique_ptr<DestinationSink> PusherReconciler::start(const StreamDestination& d,
                                                         const DelayBuffer& buffer,
                                                         Instant now) {
  std::string error;
  std::unique_ptr<DestinationSink> sink;
  if (d.platform == "ghost_window") {
    error = "ghost_window destination '" + d.name +
            "' ignored: TikTok support is not built into this binary";
  } else if (auto problem = destination_url_problem(d.url)) {
    // A settings file written by hand (or by an older version) may hold anything here.
    error = *problem;
  } else {
    sink = m_launcher(d, &error);
    if (sink && !sink->write_header(m_file_header.bytes, now)) {
      error = "write FLV header: " + sink->write_error();
      log_error("[", m_input, "] Destination ", d.name, " failed: ", error);
      report_last_error(*sink);
      record_failure(d.id, now);
      return nullptr;  // terminates the child
    }
  }
  if (!sink) {
    log_error("[", m_input, "] Destination ", d.name, " failed: ", error);
    record_failure(d.id, now);
    return nullptr;
  }
  m_attempts[d.id].started = now;

  // The codec configuration in force at its first video key frame in history first (the results
  // do not matter: a dead pusher is replaced anyway), then the history up to read_idx from that
  // key frame on, so that the destination's first picture needs none before it; pending tags reach
  // it through normal playout like every other pusher. The playout keeps the newest key frame
  // played in history for this. History with no key frame (audio alone, video that flags none) is
  // replayed whole.
  const size_t from = first_key_frame(buffer);
  const CodecConfigs configs = buffer.configs_at(from);
  for (const FlvTag& config : configs.tags()) sink->write(config, now);
  for (size_t i = from; i < buffer.read_idx; ++i) {
    if (!sink->write(buffer.tags[i], now)) break;
  }
  sink->end_priming();

  // The URL without its trailing slashes and without the key.
  log_info("[", m_input, "] Destination started: ", d.name, " -> ", push_url(d.url, ""),
           " (video_hdr=", configs.has(MediaKind::video) ? "true" : "false",
           ", audio_hdr=", configs.has(MediaKind::audio) ? "true" : "false", ", replayed ", buffer.read_idx - from,
           " broadcast tags, ", buffer.pending(), " pending)");
  return sink;
}

void PusherReconciler::record_failure(const std::string& id, Instant now) {
  Attempts& a = m_attempts[id];
  bool ran_long = a.started != Instant{} && now - a.started >= kHealthyRun;
  a.failures = ran_long ? 1 : a.failures + 1;
  a.started = Instant{};
  // The first failure retries at the next reconcile; later ones wait 1 s, 2 s, 4 s ... 30 s.
  std::chrono::milliseconds wait{0};
  if (a.failures >= 2) {
    wait = std::min<std::chrono::milliseconds>(
        kMaxBackoff, std::chrono::seconds(int64_t{1} << std::min(a.failures - 2, 5)));
  }
  a.next_attempt = now + wait;
}

}  // namespace vornell
