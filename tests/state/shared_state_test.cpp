// SharedState: settings saves happen outside the lock that every reader (the engine, the status
// routes) needs, and still leave the newest settings on disk.

#include "state/engine_state.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace vornell {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A disk whose writes wait, while `held` names the overlay colour being written, until released.
class SlowDisk {
 public:
  SettingsWriter writer() {
    return [this](const std::filesystem::path& file, std::string_view text) {
      {
        std::unique_lock lock(m_mutex);
        ++m_started;
        m_changed.notify_all();
        m_changed.wait(lock, [&] {
          return m_held.empty() || text.find("\"" + m_held + "\"") == std::string_view::npos;
        });
      }
      return platform::write_file_atomically(file, text);
    };
  }
  void hold(std::string colour) {
    std::lock_guard lock(m_mutex);
    m_held = std::move(colour);
  }
  void release() {
    std::lock_guard lock(m_mutex);
    m_held.clear();
    m_changed.notify_all();
  }
  bool wait_for_writes(int count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, 5s, [&] { return m_started >= count; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_held;
  int m_started = 0;
};

class SharedStateTest : public ::testing::Test {
 protected:
  ~SharedStateTest() override { disk.release(); }

  std::future<void> save_colour(std::string colour) {
    return std::async(std::launch::async, [this, colour] {
      state.write_and_save([&](EngineState& s) { s.overlay_color = colour; });
    });
  }
  std::string file_text() { return platform::read_file(dir.path() / "settings.json").value_or(""); }

  testing::TempDir dir;
  SlowDisk disk;
  SharedState state{EngineState{}, SettingsFile(dir.path() / "settings.json", disk.writer())};
};

TEST_F(SharedStateTest, ReadersAndTheEngineNeverWaitForTheDisk) {
  disk.hold("red");
  auto saving = save_colour("red");
  ASSERT_TRUE(disk.wait_for_writes(1));

  auto reader = std::async(std::launch::async, [&] {
    std::string colour = state.read([](const EngineState& s) { return s.overlay_color; });
    state.write([](EngineState& s) { ++s.packets_in; });  // the playout's short writes
    return colour;
  });
  bool answered = reader.wait_for(1s) == std::future_status::ready;
  disk.release();
  ASSERT_TRUE(answered) << "a reader waited for the settings file";
  EXPECT_EQ(reader.get(), "red");  // the change is in memory before it is on disk
  saving.get();
  EXPECT_THAT(file_text(), HasSubstr("\"overlay_color\": \"red\""));
}

TEST_F(SharedStateTest, AnEarlierSaveNeverOverwritesALaterOne) {
  // The first save is slow; the second change comes while it is still being written.
  disk.hold("red");
  auto first = save_colour("red");
  ASSERT_TRUE(disk.wait_for_writes(1));
  auto second = save_colour("green");
  second.wait_for(500ms);  // time to finish, if it does not wait for the first
  disk.release();
  first.get();
  second.get();
  EXPECT_THAT(file_text(), HasSubstr("\"overlay_color\": \"green\""));

  // Many at once: the file ends as the memory does.
  std::vector<std::future<void>> saves;
  for (int i = 0; i < 16; ++i) saves.push_back(save_colour("colour" + std::to_string(i)));
  for (auto& s : saves) s.get();
  EXPECT_EQ(file_text(), serialize_settings(state.snapshot()));
}

}  // namespace
}  // namespace vornell
