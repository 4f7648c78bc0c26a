#pragma once
// The addresses of this computer's own network interfaces: which Host headers name this computer
// (the LAN listener refuses any other, against DNS rebinding), and which addresses another device
// on the network can reach it at.

#include <array>
#include <cstdint>
#include <vector>

#include "base/result.h"

namespace vornell::platform {

struct InterfaceAddress {
  bool v6 = false;
  // In network order; an IPv4 address uses the first 4 bytes. An IPv6 address carries no zone.
  std::array<uint8_t, 16> bytes{};
};

// Every unicast address of every interface that is up, loopback included. The list changes as
// interfaces come and go (Wi-Fi joins another network, DHCP hands out another address).
Result<std::vector<InterfaceAddress>> local_addresses();

}  // namespace vornell::platform
