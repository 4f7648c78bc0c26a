/*
 * Lists the addresses of the network interfaces that are up, IPv4 and IPv6 alike, loopback
 * included. The system's linked list is copied into values and freed before the return.
 */
#include "platform/local_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vornell::platform {

Result<std::vector<InterfaceAddress>> local_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error{std::string("getifaddrs: ") + std::strerror(errno)};
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so this test comes before sa_family is
    // read.
    if (!entry->ifa_addr || !(entry->ifa_flags & IFF_UP)) continue;
    InterfaceAddress address;
    if (entry->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      address.v6 = true;
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(address);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace vornell::platform
