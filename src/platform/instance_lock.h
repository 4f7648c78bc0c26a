#pragma once
// The per-user single-instance lock. The first start of vornell takes it and holds it as long as
// it runs; a later start by the same user finds it taken and asks the holder to show its mini
// player instead of starting a second program beside it (which would fight the first over the
// ports and, worse, used to end its broadcast).
//
// Linux: a listening Unix-domain socket in the abstract namespace, "vornell-NAME-UID". The kernel
// frees the name the moment the holder ends, crashed or not, so no stale file can ever block a
// start and no runtime folder has to exist. The socket is close-on-exec, so no FFmpeg child can
// keep it alive after its parent. The abstract namespace is open to every user of the machine, so
// both sides check the other's credentials (SO_PEERCRED): the holder answers only its own user, and
// a start trusts only a holder of its own user.
// Windows: the named mutex "Local\vornell-NAME" (one per logon session) is the lock; the way to the
// holder is the pipe "\\.\pipe\vornell-NAME-SESSION", open to the current user only and to no
// remote client.
//
// A request carries no data from the caller: the only thing a start can ever ask for is "show your
// mini player". The holder answers from a thread of its own that does nothing else, so a start
// never waits on the stream or on the UI, and the stream never waits on a start. A holder that does
// not answer within the caller's time limit is hung (stopped, or its process wedged): the caller
// may end it and take the lock.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace vornell::platform {

// Held while it exists; the destructor stops answering and frees the lock.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Takes the lock `name` for the current user. From then on every "show" request of a later start
// is answered on the lock's own thread, which calls `on_show` first: it must return quickly (post
// the work onto the UI thread). Null when another process holds the lock (this one included: a
// second take in the same process fails too); an error when the system refused the lock itself.
Result<std::unique_ptr<InstanceLock>> take_instance_lock(std::string_view name,
                                                         std::function<void()> on_show);

struct HolderAnswer {
  enum class Outcome {
    shown,   // the holder answered: it shows its mini player
    silent,  // somebody holds the lock but gave no answer within the limit
    gone,    // nobody holds the lock any more
  };
  Outcome outcome = Outcome::gone;
  // The holder's process id; 0 when unknown (gone, or a silent holder the system does not name).
  int pid = 0;
};

// Asks the holder of the lock `name` to show its mini player and waits at most `limit` for its
// answer. An error when the lock is held by another user, or the request could not be sent.
Result<HolderAnswer> ask_lock_holder_to_show(std::string_view name,
                                             std::chrono::milliseconds limit);

}  // namespace vornell::platform
