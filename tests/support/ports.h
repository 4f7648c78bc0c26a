#pragma once
// Loopback ports for tests: a free one, and what listens on 127.0.0.1, read from /proc/net/tcp.
// Never probed by connecting: an `ffmpeg -listen 1` peer (or the program's listener) would take a
// probing connection as its one client.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace vornell::testing {

inline uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Socket inodes of 127.0.0.1:port: listening ones (`listening_only`) or in any state.
inline std::set<std::string> socket_inodes(uint16_t port, bool listening_only) {
  std::set<std::string> out;
  std::ifstream tcp("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::string line;
  std::getline(tcp, line);  // header
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (local == wanted && (!listening_only || state == "0A")) out.insert(inode);
  }
  return out;
}

inline bool port_listening(uint16_t port) {
  return !socket_inodes(port, true).empty();
}

}  // namespace vornell::testing
