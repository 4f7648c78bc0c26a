// The single-instance lock against the real system, within one process (it runs on Linux and,
// under Wine, against the Windows backend). Holders in other processes: instance_lock_linux_test.

#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_list.h"

namespace vornell {
namespace {

using namespace std::chrono_literals;
using platform::HolderAnswer;

// A name of this test run's own, so that neither a running vornell nor a parallel run interferes.
std::string unique_name(const std::string& what) {
  return "test-" + what + "-" + std::to_string(platform::current_process_id());
}

TEST(InstanceLock, IsTakenOnceAnswersItsHolderAndIsFreedWhenDropped) {
  const std::string name = unique_name("once");
  std::atomic<int> shown{0};
  auto first = platform::take_instance_lock(name, [&] { ++shown; });
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(*first, nullptr);

  // Taken: a second take fails, here in the holder's own process too, and another name is apart.
  auto second = platform::take_instance_lock(name, [] {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, nullptr);
  auto other = platform::take_instance_lock(name + "-other", [] {});
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(*other, nullptr);

  // The request reaches the holder, which has run on_show by the time it answers.
  auto answer = platform::ask_lock_holder_to_show(name, 5s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->outcome, HolderAnswer::Outcome::shown);
  EXPECT_EQ(answer->pid, platform::current_process_id());
  EXPECT_EQ(shown.load(), 1);

  // Dropped: nobody answers, and the lock can be taken again at once.
  first->reset();
  auto after = platform::ask_lock_holder_to_show(name, 2s);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->outcome, HolderAnswer::Outcome::gone);
  auto again = platform::take_instance_lock(name, [] {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(*again, nullptr);
}

TEST(InstanceLock, StartsThatAskAtOnceAreEachAnswered) {
  const std::string name = unique_name("many");
  std::atomic<int> shown{0};
  auto lock = platform::take_instance_lock(name, [&] { ++shown; });
  ASSERT_TRUE(lock && *lock);

  constexpr int kStarts = 6;
  std::vector<HolderAnswer::Outcome> outcomes(kStarts, HolderAnswer::Outcome::gone);
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] {
      auto answer = platform::ask_lock_holder_to_show(name, 10s);
      if (answer) outcomes[i] = answer->outcome;
    });
  }
  for (auto& start : starts) start.join();
  EXPECT_EQ(outcomes, std::vector(kStarts, HolderAnswer::Outcome::shown));
  EXPECT_EQ(shown.load(), kStarts);
}

TEST(InstanceLock, NobodyHoldingItIsGone) {
  auto answer = platform::ask_lock_holder_to_show(unique_name("none"), 2s);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->outcome, HolderAnswer::Outcome::gone);
  EXPECT_EQ(answer->pid, 0);
}

}  // namespace
}  // namespace vornell
