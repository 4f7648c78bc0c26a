#pragma once
// Start-up: one instance per user, and leftovers of earlier runs.
//
// A second start while vornell runs (a double-click on its icon mid-stream, a run-at-startup entry
// plus a manual start) must never end the running broadcast: it asks the running instance to show
// its mini player and ends. Only ghosts are ended: an instance that holds the per-user lock but
// does not answer (hung), and, once this run holds the lock, earlier instances of this executable
// and FFmpeg processes with this program's command lines, whose owner can then only be gone or a
// ghost itself (an instance that was killed leaves its FFmpeg children behind, and they hold the
// ports this run needs).

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/instance_lock.h"

namespace vornell {

// The outcome of the single-instance check at start.
struct SingleInstance {
  // Held by this run from now on. Null when another instance answered, and also when the lock
  // could not be had at all (the system refused it, another user holds it, a hung holder could not
  // be named or would not go): this run then goes on without it, as before there was one.
  std::unique_ptr<platform::InstanceLock> lock;
  // An earlier instance answered and shows its mini player: this run ends.
  bool already_running = false;
  // That instance's process id; 0 when the system does not name it.
  int running_pid = 0;
};

// Takes the per-user lock `lock_name`; `on_show` then answers later starts (on the lock's thread,
// see take_instance_lock). When an earlier instance holds it, asks that one to show its mini
// player. A holder that gives no answer within `answer_limit` is hung: it is killed (logged like
// every ghost) and its lock taken over.
SingleInstance claim_single_instance(std::string_view lock_name, std::function<void()> on_show,
                                     std::chrono::milliseconds answer_limit);

// Logs and kills every leftover (see find_leftovers), without waiting for it to end. Only for a
// run that holds the instance lock, or runs without one.
void cleanup_leftover_processes(std::string_view listen_url);

}  // namespace vornell
