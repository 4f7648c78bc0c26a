/*
 * Lets a test hand in-memory sinks to the playout and look at them afterwards. Sinks queue in the
 * reconciler until its next reconcile call moves them into the playout's list, while plain
 * pointers stay behind for the test. Failure flags, set before the call they affect, end a sink
 * for good.
 */
#pragma once
// Destinations for playout tests: sinks that record what they were sent and when.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtmp_engine/playout.h"

namespace vornell::testing {

class RecordingSink : public DestinationSink {
 public:
  struct Sent {
    uint32_t ts;
    Instant at;
  };

  RecordingSink(std::string id, std::string name) : m_id(std::move(id)), m_name(std::move(name)) {}

  const std::string& id() const override { return m_id; }
  const std::string& name() const override { return m_name; }
  bool alive() const override { return m_alive; }
  bool write(const FlvTag& tag, Instant now) override {
    // Checked before recording, so the failing tag is not in `sent`; clearing the flag later does
    // not revive the sink.
    if (fail_next_write) m_alive = false;
    if (!m_alive) return false;
    sent.push_back({tag.timestamp(), now});
    return true;
  }
  bool flush(Instant) override { return m_alive; }
  bool write_header(std::span<const uint8_t> bytes, Instant) override {
    if (fail_header) m_alive = false;
    // Kept even when the header fails, replacing the bytes of an earlier call.
    header.assign(bytes.begin(), bytes.end());
    return m_alive;
  }
  std::string last_error_line() override { return error_line; }
  std::string write_error() const override { return "Broken pipe"; }

  bool fail_header = false;
  std::string error_line;  // what the destination's program said last

  std::vector<uint8_t> header;

  std::vector<uint32_t> timestamps() const {
    std::vector<uint32_t> out;
    for (const auto& s : sent) out.push_back(s.ts);
    return out;
  }

  bool fail_next_write = false;
  std::vector<Sent> sent;

 private:
  std::string m_id;
  std::string m_name;
  bool m_alive = true;
};

// Starts the given sinks at the first reconcile and counts the calls.
class FakeReconciler : public Reconciler {
 public:
  std::vector<RecordingSink*> sinks;  // owned by the playout once started
  int calls = 0;
  std::vector<std::unique_ptr<RecordingSink>> to_start;

  RecordingSink& add(const std::string& name) {
    to_start.push_back(std::make_unique<RecordingSink>(name, name));
    // Moving the unique_ptr later leaves the sink in place, so this pointer holds until the sink's
    // owner destroys it.
    sinks.push_back(to_start.back().get());
    return *to_start.back();
  }

  void reconcile(SinkList& list, const DelayBuffer&, Instant) override {
    ++calls;
    for (auto& s : to_start) list.push_back(std::move(s));
    // The moved-from entries are null and would be pushed again by the next call.
    to_start.clear();
  }
};

}  // namespace vornell::testing
