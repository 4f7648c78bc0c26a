#include "app/startup_cleanup.h"

#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "platform/process_list.h"
#include "rtmp_engine/own_processes.h"

namespace vornell {
namespace {

using namespace std::chrono_literals;
using Outcome = platform::HolderAnswer::Outcome;

// A killed process frees the lock as the kernel tears it down: milliseconds, a few seconds for a
// large process on a loaded machine.
constexpr auto kGhostExitLimit = 10s;
constexpr auto kLockRetry = 50ms;
// A holder that ends just as it is asked ("gone") is retried; more than a few rounds means starts
// racing each other, and the lock decides among them.
constexpr int kRounds = 3;

std::string image_name_of(int pid) {
  for (const auto& process : platform::list_processes()) {
    if (process.pid == pid) return ascii_lower(process.image_name);
  }
  return "vornell";
}

// Kills the hung holder `pid` and waits for its lock to be free.
std::unique_ptr<platform::InstanceLock> take_over_from_ghost(int pid, std::string_view lock_name,
                                                             const std::function<void()>& on_show) {
  log_info("Found ghost process: ", image_name_of(pid), " (PID: ", pid, "). Killing...");
  platform::terminate_process(pid);
  const auto until = std::chrono::steady_clock::now() + kGhostExitLimit;
  while (std::chrono::steady_clock::now() < until) {
    auto lock = platform::take_instance_lock(lock_name, on_show);
    if (lock && *lock) return std::move(*lock);
    std::this_thread::sleep_for(kLockRetry);
  }
  return nullptr;
}

}  // namespace

SingleInstance claim_single_instance(std::string_view lock_name, std::function<void()> on_show,
                                     std::chrono::milliseconds answer_limit) {
  for (int round = 0; round < kRounds; ++round) {
    auto lock = platform::take_instance_lock(lock_name, on_show);
    if (!lock) {
      log_error("Single-instance check: ", lock.error(), "; starting without it.");
      return {};
    }
    if (*lock) return {std::move(*lock)};

    auto holder = platform::ask_lock_holder_to_show(lock_name, answer_limit);
    if (!holder) {
      log_error("Single-instance check: ", holder.error(), "; starting without it.");
      return {};
    }
    switch (holder->outcome) {
      case Outcome::shown:
        return {nullptr, true, holder->pid};
      case Outcome::gone:
        continue;
      case Outcome::silent:
        log_info("An earlier vornell holds the instance lock but did not answer within ",
                 answer_limit.count(), " ms: it is hung.");
        if (holder->pid <= 0) {
          log_error(
              "Single-instance check: the hung instance cannot be named; starting without "
              "the lock.");
          return {};
        }
        if (auto taken = take_over_from_ghost(holder->pid, lock_name, on_show)) {
          return {std::move(taken)};
        }
        log_error("Single-instance check: the hung instance (PID ", holder->pid,
                  ") still holds the lock; starting without it.");
        return {};
    }
  }
  log_error("Single-instance check: the lock changed hands too often; starting without it.");
  return {};
}

void cleanup_leftover_processes(std::string_view listen_url) {
  const auto leftovers = find_leftovers(platform::list_processes(), platform::current_process_id(),
                                        platform::current_executable(), listen_url);
  for (const auto& process : leftovers) {
    log_info("Found ghost process: ", ascii_lower(process.image_name), " (PID: ", process.pid,
             "). Killing...");
    platform::terminate_process(process.pid);
  }
}

}  // namespace vornell
