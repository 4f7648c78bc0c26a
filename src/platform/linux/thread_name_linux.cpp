#include "platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace vornell::platform {

void name_this_thread(std::string_view name) {
  // The kernel's limit is 16 bytes with the terminating zero; a longer name is refused whole.
  const std::string kept(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace vornell::platform
