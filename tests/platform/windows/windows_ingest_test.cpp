// The engine's ingest on the Windows process and pipe backends, with this test program standing in
// for the FFmpeg listener: the FLV it writes is read tag by tag from its stdout pipe, and stop()
// ends the listener from another thread (kill_child), which ends the blocked read.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/paths.h"
#include "platform/process_list.h"
#include "rtmp_engine/ingest_supervisor.h"
#include "state/settings_file.h"
#include "support/temp_dir.h"

namespace vornell {
namespace {

using namespace std::chrono_literals;

TEST(WindowsIngest, ListenerOutputIsReadAndStopEndsTheListener) {
  testing::TempDir dir;
  SharedState state(EngineState{}, SettingsFile(dir.path() / "settings.json"));
  const std::string self = platform::executable_path()->string();
  IngestSupervisor ingest(std::string(kPrimaryInput), 19350, state, [self] { return self; });
  ingest.start();

  auto until = std::chrono::steady_clock::now() + 10s;
  auto counted = [&] { return state.read([](const EngineState& s) { return s.packets_in; }); };
  // The counters reach the state a few times a second.
  while (counted() < 20 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(counted(), 20u);
  EXPECT_TRUE(state.read([](const EngineState& s) { return s.is_connected; }));

  auto start = std::chrono::steady_clock::now();
  ingest.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the blocked read ended";
  for (const auto& process : platform::list_processes()) {
    EXPECT_FALSE(process.parent_pid == platform::current_process_id() &&
                 !process.command_line.empty() && process.command_line.back() == "pipe:1")
        << "the listener " << process.pid << " is still running";
  }
}

}  // namespace
}  // namespace vornell
