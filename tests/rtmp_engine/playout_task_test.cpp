#include "rtmp_engine/playout_task.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "rtmp_engine/engine_control.h"
#include "support/flv_builders.h"
#include "support/temp_dir.h"

namespace vornell {
namespace {

using namespace vornell::testing;
using namespace std::chrono_literals;

// Records each tag it is sent and on which thread; the task's thread and the test's both write.
class ThreadRecordingSink : public DestinationSink {
 public:
  struct Sent {
    uint32_t ts;
    std::thread::id thread;
  };

  const std::string& id() const override { return m_id; }
  const std::string& name() const override { return m_id; }
  bool alive() const override { return true; }
  bool write(const FlvTag& tag, Instant) override {
    std::lock_guard lock(m_mutex);
    m_sent.push_back({tag.timestamp(), std::this_thread::get_id()});
    return true;
  }
  bool flush(Instant) override { return true; }
  bool write_header(std::span<const uint8_t>, Instant) override { return true; }

  std::vector<Sent> sent() const {
    std::lock_guard lock(m_mutex);
    return m_sent;
  }

 private:
  std::string m_id = "a";
  mutable std::mutex m_mutex;
  std::vector<Sent> m_sent;
};

// Starts one sink at the first reconcile; records the thread of every reconcile.
class OneSinkReconciler : public Reconciler {
 public:
  explicit OneSinkReconciler(std::unique_ptr<DestinationSink> sink) : m_sink(std::move(sink)) {}
  void reconcile(SinkList& list, const DelayBuffer&, Instant) override {
    if (m_sink) list.push_back(std::move(m_sink));
    std::lock_guard lock(m_mutex);
    m_threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(m_mutex);
    return m_threads;
  }

 private:
  std::unique_ptr<DestinationSink> m_sink;
  mutable std::mutex m_mutex;
  std::vector<std::thread::id> m_threads;
};

class PlayoutTaskTest : public ::testing::Test {
 protected:
  TempDir dir;
  SharedState state{EngineState{}, SettingsFile(dir.path() / "settings.json")};
  TagChannel channel;
  ThreadRecordingSink* sink = nullptr;
  OneSinkReconciler* reconciler = nullptr;
  std::unique_ptr<PlayoutTask> task;

  void start() {
    state.write([](EngineState& s) {
      s.is_connected = true;
      s.mode = mode::live;
    });
    channel.begin_source();
    auto owned = std::make_unique<ThreadRecordingSink>();
    sink = owned.get();
    auto owned_reconciler = std::make_unique<OneSinkReconciler>(std::move(owned));
    reconciler = owned_reconciler.get();
    task =
        std::make_unique<PlayoutTask>(kPrimaryInput, state, channel, std::move(owned_reconciler));
  }

  // Reads like the ingest: one tag a batch (40 ms of stream apart) into the channel, then the
  // pause between reads, `period` or until held tags fall due.
  void ingest(int count, std::chrono::milliseconds period = 2ms) {
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(channel.send(make_tag(static_cast<uint32_t>(i * 40), Clock::now())));
      task->pause_between_reads([] { return true; }, period);
    }
  }

  size_t wait_for_sent(size_t count, std::chrono::milliseconds limit) {
    const Instant until = Clock::now() + limit;
    while (sink->sent().size() < count && Clock::now() < until) std::this_thread::sleep_for(1ms);
    return sink->sent().size();
  }
};

TEST_F(PlayoutTaskTest, LiveTagsPlayOnTheIngestThreadInOrder) {
  start();
  ingest(20);
  ASSERT_EQ(wait_for_sent(20, 2s), 20u);
  const auto sent = sink->sent();
  size_t on_ingest_thread = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].ts, i * 40);
    if (sent[i].thread == std::this_thread::get_id()) ++on_ingest_thread;
  }
  // A tag that came while the task's own thread was ticking is played by that thread instead.
  EXPECT_GT(on_ingest_thread, 0u) << "live tags are played by the ingest, without a hand-off";
}

TEST_F(PlayoutTaskTest, DestinationsAreStartedOnlyByTheTaskThread) {
  start();
  ingest(200);  // over 400 ms of live tags: past at least one reconcile deadline
  const auto threads = reconciler->threads();
  ASSERT_GE(threads.size(), 2u);
  for (const auto& id : threads) {
    // A child process dies with the thread that started it; the ingest's may end first.
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST_F(PlayoutTaskTest, HeldBackTagsPlayOnTheIngestThreadUntilItWaits) {
  set_delay(state, 100);
  start();
  ingest(20, 40ms);      // 800 ms of reading: 17 or so tags fall due meanwhile
  task->ingest_waits();  // as before a read that may block: the rest is the task thread's
  ASSERT_EQ(wait_for_sent(20, 2s), 20u);
  size_t on_ingest_thread = 0;
  const auto sent = sink->sent();
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].ts, i * 40);
    if (sent[i].thread == std::this_thread::get_id()) ++on_ingest_thread;
  }
  EXPECT_GE(on_ingest_thread, 10u) << "the ingest wakes for due tags before its next read";
  EXPECT_NE(sent.back().thread, std::this_thread::get_id()) << "due after the ingest waited";
}

TEST_F(PlayoutTaskTest, TheIngestReadsAtTheNextDueTimeWhenItComesFirstOrJustAfter) {
  set_delay(state, 100);
  start();
  // Until the task's thread has reconciled once, every batch leaves the due times to it.
  for (int i = 0; i < 2000 && reconciler->threads().empty(); ++i) std::this_thread::sleep_for(1ms);
  const Instant t = Clock::now();
  ASSERT_TRUE(channel.send(make_tag(0, t)));
  const Instant due = t + 100ms;
  const Instant join_limit = due - PlayoutTask::kJoinReadToDue;
  struct Case {
    Instant now, next_read, wake;
  } cases[] = {
      {t, t + 40ms, t + 40ms},                         // due long after the read
      {t + 60ms, join_limit - 1ms, join_limit - 1ms},  // just too long after
      {t + 60ms, join_limit, due},                     // the read waits for it
      {t + 60ms, t + 200ms, due},                      // due before the read
  };
  for (const auto& c : cases) {
    EXPECT_EQ((task->batch_read(c.now, c.next_read) - t) / 1us, (c.wake - t) / 1us)
        << "us after the tag arrived, next read at +" << (c.next_read - t) / 1us;
  }
  task->ingest_waits();
  ASSERT_EQ(wait_for_sent(1, 2s), 1u);
}

}  // namespace
}  // namespace vornell
