// Engine benchmark: FLV parsing against memcpy, the cost of a playout tick with 300 s of history
// and 10 destinations, the lateness of played tags with the real playout task, and memory per
// buffered second against the payload buffered. Prints a table and writes the same figures as JSON.
//
//   engine_bench [out.json] [--lateness-seconds N] [--lateness-runs N]
//
// Lateness depends on how busy the machine is: it is measured in several runs (20 s each by
// default) and reported as the median of the runs with their spread.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_timing.h"
#include "rtmp_engine/engine_control.h"
#include "rtmp_engine/flv.h"
#include "rtmp_engine/playout.h"
#include "rtmp_engine/playout_task.h"
#include "rtmp_engine/tag_output.h"

namespace {

using namespace vornell;
using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

constexpr double kBitrate = 8'000'000;
constexpr int kFps = 30;
constexpr double kAudioTagsPerSecond = 48000.0 / 1024;  // AAC frames: ~47 per second
constexpr size_t kAudioTagBytes = 380;

struct GeneratedTag {
  std::vector<uint8_t> bytes;
  double at_seconds;
};

// One second of an 8 Mbit/s stream, repeated: video every 1/30 s (a keyframe every 2 s, five times
// the size of the others), audio every 1/47 s.
std::vector<GeneratedTag> generate(int seconds) {
  const double audio_bytes_per_s = kAudioTagsPerSecond * (kAudioTagBytes + 15);
  const double video_bytes_per_s = kBitrate / 8 - audio_bytes_per_s;
  const double gop_units = 5 + (2 * kFps - 1);  // keyframe = 5 units
  const size_t unit = static_cast<size_t>(video_bytes_per_s * 2 / gop_units);
  std::vector<GeneratedTag> tags;
  auto tag = [](uint8_t type, uint32_t ts, size_t payload) {
    std::vector<uint8_t> b(11 + payload, 0x5A);
    b[0] = type;
    b[1] = static_cast<uint8_t>(payload >> 16);
    b[2] = static_cast<uint8_t>(payload >> 8);
    b[3] = static_cast<uint8_t>(payload);
    b[4] = static_cast<uint8_t>(ts >> 16);
    b[5] = static_cast<uint8_t>(ts >> 8);
    b[6] = static_cast<uint8_t>(ts);
    b[7] = static_cast<uint8_t>(ts >> 24);
    b[8] = b[9] = b[10] = 0;
    b[11] = type == 9 ? 0x27 : 0xAF;
    b[12] = 1;
    return b;
  };
  int frames = seconds * kFps;
  int audio = static_cast<int>(seconds * kAudioTagsPerSecond);
  int v = 0, a = 0;
  while (v < frames || a < audio) {
    double tv = static_cast<double>(v) / kFps;
    double ta = a / kAudioTagsPerSecond;
    if (v < frames && (a >= audio || tv <= ta)) {
      size_t size = (v % (2 * kFps) == 0 ? 5 : 1) * unit;
      tags.push_back({tag(9, static_cast<uint32_t>(tv * 1000), size), tv});
      ++v;
    } else {
      tags.push_back({tag(8, static_cast<uint32_t>(ta * 1000), kAudioTagBytes), ta});
      ++a;
    }
  }
  return tags;
}

class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(const std::vector<uint8_t>& bytes) : m_bytes(bytes) {}
  size_t read_some(std::span<uint8_t> out) override {
    size_t n = std::min(out.size(), m_bytes.size() - m_pos);
    std::memcpy(out.data(), m_bytes.data() + m_pos, n);
    m_pos += n;
    return n;
  }

 private:
  const std::vector<uint8_t>& m_bytes;
  size_t m_pos = 0;
};

// A pipe that takes everything at once.
class DiscardWriter : public ByteWriter {
 public:
  WriteResult write_some(std::span<const std::span<const uint8_t>> buffers) override {
    size_t n = 0;
    for (auto b : buffers) n += b.size();
    if (n == 0) return {WriteResult::Kind::would_block, 0, {}};
    return {WriteResult::Kind::wrote, n, {}};
  }
};

class OutputSink : public DestinationSink {
 public:
  explicit OutputSink(std::string id) : m_id(std::move(id)), m_output(m_writer) {}
  const std::string& id() const override { return m_id; }
  const std::string& name() const override { return m_id; }
  bool alive() const override { return m_output.alive(); }
  bool write(const FlvTag& tag, Instant now) override { return m_output.write(tag, now); }
  bool flush(Instant now) override { return m_output.flush(now); }
  bool write_header(std::span<const uint8_t> b, Instant now) override {
    return m_output.write_raw(b, now);
  }

 private:
  std::string m_id;
  DiscardWriter m_writer;
  TagOutput m_output;
};

// Records how late each tag was written against its due time (arrival + target).
class LatenessSink : public OutputSink {
 public:
  LatenessSink(std::string id, std::chrono::milliseconds target)
      : OutputSink(std::move(id)), m_target(target) {}
  bool write(const FlvTag& tag, Instant now) override {
    auto late = BenchClock::now() - (tag.arrival() + m_target);
    std::lock_guard lock(m_mutex);
    lateness_us.push_back(std::chrono::duration<double, std::micro>(late).count());
    return OutputSink::write(tag, now);
  }
  std::vector<double> lateness_us;
  std::mutex m_mutex;

 private:
  std::chrono::milliseconds m_target;
};

class StartSinks : public Reconciler {
 public:
  std::vector<std::unique_ptr<DestinationSink>> to_start;
  void reconcile(SinkList& sinks, const DelayBuffer&, Instant) override {
    for (auto& s : to_start) sinks.push_back(std::move(s));
    to_start.clear();
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[i];
}

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

constexpr std::chrono::milliseconds kLatenessDelay{1000};

SharedState make_state() {
  EngineState s;
  s.protective_buffer_secs = 300;
  s.is_connected = true;
  s.mode = mode::live;
  return SharedState(std::move(s), SettingsFile("/nonexistent/settings.json"));
}

}  // namespace

int main(int argc, char** argv) {
  std::string json_path = "engine.json";
  int lateness_seconds = 20;
  int lateness_runs = 5;
  std::chrono::milliseconds read_period = PlayoutTask::kReadPeriod;  // to compare other periods
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--lateness-seconds" && i + 1 < argc) {
      lateness_seconds = std::stoi(argv[++i]);
    } else if (arg == "--lateness-runs" && i + 1 < argc) {
      lateness_runs = std::max(1, std::stoi(argv[++i]));
    } else if (arg == "--read-period-ms" && i + 1 < argc) {
      read_period = std::chrono::milliseconds(std::max(1, std::stoi(argv[++i])));
    } else {
      json_path = arg;
    }
  }

  // 1. Memory per buffered second (first, while the heap is fresh): 300 s of stream held as
  // history. The source bytes exist before the measurement starts, so only what the buffer holds is
  // counted.
  double rss_buffer_mb = 0, heap_buffer_mb = 0, payload_mb = 0;
  {
    auto tags = generate(300);
    DelayBuffer buffer;
    double before = rss_mb();
    double heap_before = static_cast<double>(mallinfo2().uordblks) / 1e6;
    for (const auto& t : tags) {
      payload_mb += static_cast<double>(t.bytes.size()) / 1e6;
      buffer.tags.push_back(FlvTag::copy_of(t.bytes, Clock::now()));
    }
    rss_buffer_mb = rss_mb() - before;
    heap_buffer_mb = static_cast<double>(mallinfo2().uordblks) / 1e6 - heap_before;
  }

  // 2. Parse throughput against memcpy of the same bytes.
  auto generated = generate(60);
  std::vector<uint8_t> stream = {'F', 'L', 'V', 1, 5, 0, 0, 0, 9};
  for (const auto& t : generated) {
    stream.insert(stream.end(), 4, 0);
    stream.insert(stream.end(), t.bytes.begin(), t.bytes.end());
  }
  const double mb = static_cast<double>(stream.size()) / 1e6;
  double parse_s = 1e9, memcpy_s = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto start = BenchClock::now();
    // Tags are kept, as the delay buffer keeps them: each lands in fresh memory.
    std::vector<FlvTag> kept;
    kept.reserve(generated.size());
    MemoryReader reader(stream);
    read_flv_file_header(reader);
    while (auto tag = read_flv_tag(reader)) kept.push_back(std::move(*tag));
    size_t count = kept.size();
    parse_s = std::min(parse_s, std::chrono::duration<double>(BenchClock::now() - start).count());
    if (count != generated.size()) std::fprintf(stderr, "parse miscounted\n");
    start = BenchClock::now();
    auto copy = std::make_unique_for_overwrite<uint8_t[]>(stream.size());  // fresh memory too
    std::memcpy(copy.get(), stream.data(), stream.size());
    asm volatile("" : : "r"(copy.get()) : "memory");
    memcpy_s = std::min(memcpy_s, std::chrono::duration<double>(BenchClock::now() - start).count());
  }
  const double parse_mb_s = mb / parse_s, memcpy_mb_s = mb / memcpy_s;

  // 3. Tick cost with 300 s of history and 10 destinations: the steady state of a live stream.
  double tick_us_p99 = 0;
  {
    auto state = make_state();
    TagChannel channel(1 << 20);
    StartSinks reconciler;
    for (int i = 0; i < 10; ++i)
      reconciler.to_start.push_back(std::make_unique<OutputSink>(std::to_string(i)));
    Playout playout(kPrimaryInput, state, channel, reconciler);
    Instant t0 = Clock::now();
    playout.start(t0);
    auto history = generate(310);
    std::vector<double> tick_us;
    size_t next = 0;
    for (Instant now = t0; now < t0 + 310s; now += 2ms) {
      while (next < history.size() &&
             t0 + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(history[next].at_seconds)) <=
                 now) {
        channel.send(FlvTag::copy_of(history[next].bytes, now));
        ++next;
      }
      auto start = BenchClock::now();
      playout.tick(now);
      if (now > t0 + 300s) {
        tick_us.push_back(
            std::chrono::duration<double, std::micro>(BenchClock::now() - start).count());
      }
    }
    tick_us_p99 = percentile(tick_us, 99);
  }

  // 4. Lateness with the real playout task: a thread reads like the ingest, in batches of the tags
  //    whose stream time has come, with the ingest's pause between reads.
  struct Spread {
    std::vector<double> runs;
    double median() const { return percentile(runs, 50); }
    double low() const { return percentile(runs, 0); }
    double high() const { return percentile(runs, 100); }
  };
  Spread late_p50, late_p99, late_max;
  for (int run = 0; run < lateness_runs; ++run) {
    auto state = make_state();
    TagChannel channel;
    auto reconciler = std::make_unique<StartSinks>();
    // Held back by a short delay, so that every tag is played when a thread wakes for its due
    // time (the ingest's, or the task's around a reconcile): the sleep and wake-up are what is
    // measured. (Live tags are played as they are read, without any wait.)
    set_delay(state, kLatenessDelay.count());
    auto sink = std::make_unique<LatenessSink>("late", kLatenessDelay);
    LatenessSink* late = sink.get();
    reconciler->to_start.push_back(std::move(sink));
    for (int i = 0; i < 9; ++i)
      reconciler->to_start.push_back(std::make_unique<OutputSink>(std::to_string(i)));
    auto tags = generate(lateness_seconds);
    PlayoutTask task(kPrimaryInput, state, channel, std::move(reconciler));
    platform::use_precise_timers_on_this_thread();  // as the ingest's thread does
    const Instant start = Clock::now();
    auto written_at = [&](const GeneratedTag& t) {
      return start + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(t.at_seconds));
    };
    auto waiting = [&](size_t next) {
      return next < tags.size() && written_at(tags[next]) <= Clock::now();
    };
    for (size_t next = 0; next < tags.size();) {
      while (waiting(next)) channel.send(FlvTag::copy_of(tags[next++].bytes, Clock::now()));
      task.pause_between_reads([&] { return waiting(next); }, read_period);
    }
    task.ingest_waits();  // as at the source's end
    std::this_thread::sleep_for(kLatenessDelay + 50ms);
    task.stop();
    std::lock_guard lock(late->m_mutex);
    late_p50.runs.push_back(percentile(late->lateness_us, 50) / 1000);
    late_p99.runs.push_back(percentile(late->lateness_us, 99) / 1000);
    late_max.runs.push_back(percentile(late->lateness_us, 100) / 1000);
  }

  std::printf("vornell engine benchmark (8 Mbit/s stream: 30 fps video, ~47 audio tags/s)\n");
  std::printf("%-46s %12s %s\n", "figure", "value", "target");
  std::printf("%-46s %9.0f MB/s\n", "FLV parse throughput", parse_mb_s);
  std::printf("%-46s %9.0f MB/s\n", "memcpy of the same bytes", memcpy_mb_s);
  std::printf("%-46s %11.1f%% >= 25%%\n", "parse / memcpy", 100 * parse_mb_s / memcpy_mb_s);
  std::printf("%-46s %10.1f us\n", "playout tick p99 (300 s history, 10 sinks)", tick_us_p99);
  std::printf(
      "lateness of the real playout task, median of %d runs of %d s [lowest .. highest run]\n",
      lateness_runs, lateness_seconds);
  auto print_spread = [](const char* name, const Spread& s, const char* target) {
    std::printf("%-46s %10.2f ms <= %s   [%.2f .. %.2f]\n", name, s.median(), target, s.low(),
                s.high());
  };
  print_spread("lateness p50", late_p50, "0.3 ms");
  print_spread("lateness p99", late_p99, "1 ms  ");
  print_spread("lateness max", late_max, "5 ms  ");
  std::printf("%-46s %10.1f MB\n", "payload buffered (300 s)", payload_mb);
  std::printf("%-46s %10.1f MB <= %.1f MB\n", "resident memory for it", rss_buffer_mb,
              1.1 * payload_mb + 20);
  std::printf("%-46s %10.1f MB\n", "heap in use for it (allocator's count)", heap_buffer_mb);
  std::printf("%-46s %10.3f MB/s\n", "resident memory per buffered second", rss_buffer_mb / 300);

  std::ofstream json(json_path);
  json << "{\n"
       << "  \"parse_mb_s\": " << parse_mb_s << ",\n"
       << "  \"memcpy_mb_s\": " << memcpy_mb_s << ",\n"
       << "  \"tick_us_p99\": " << tick_us_p99 << ",\n"
       << "  \"lateness_runs\": " << lateness_runs << ",\n"
       << "  \"lateness_ms_p50\": " << late_p50.median() << ",\n"
       << "  \"lateness_ms_p50_spread\": [" << late_p50.low() << ", " << late_p50.high() << "],\n"
       << "  \"lateness_ms_p99\": " << late_p99.median() << ",\n"
       << "  \"lateness_ms_p99_spread\": [" << late_p99.low() << ", " << late_p99.high() << "],\n"
       << "  \"lateness_ms_max\": " << late_max.median() << ",\n"
       << "  \"lateness_ms_max_spread\": [" << late_max.low() << ", " << late_max.high() << "],\n"
       << "  \"rss_mb\": " << rss_buffer_mb << ",\n"
       << "  \"heap_mb\": " << heap_buffer_mb << ",\n"
       << "  \"payload_mb\": " << payload_mb << "\n"
       << "}\n";
  return 0;
}
