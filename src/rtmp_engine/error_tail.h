#pragma once
// The last few lines an FFmpeg child wrote to its standard error: why a destination failed (a wrong
// key, a refused certificate, an unreachable server) or why the listener stopped. Bounded in lines
// and in line length, so a child that spams warnings costs nothing; secrets (the stream key) are
// blotted out before a line is kept, so no log line can carry them.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vornell {

class ErrorTail {
 public:
  static constexpr size_t kLines = 8;
  static constexpr size_t kLineBytes = 300;

  // Every occurrence of a non-empty secret in a line becomes "****".
  explicit ErrorTail(std::vector<std::string> secrets = {});

  // Takes the next bytes the child wrote; lines end at "\n" or "\r" (FFmpeg's progress lines).
  void feed(std::string_view bytes);
  // The newest non-empty line, an unfinished one included; empty when there is none.
  std::string last_line() const;
  // The newest `count` lines on one line, oldest first, joined by " | ": FFmpeg ends a failure with
  // a summary ("rtmps://host/app/****: Input/output error") whose cause is in the lines before it
  // ("[tls] Peer certificate failed verification"). Object addresses ("[tls @ 0x5565...]") are
  // left out.
  std::string recent(size_t count) const;
  std::vector<std::string> lines() const;

 private:
  void complete_line();
  // A line as it may be kept: secrets blotted out, then cut to kLineBytes. An unfinished line may
  // end in the first part of a secret still on its way: that part is blotted out too.
  std::string shown(std::string line, bool unfinished = false) const;

  const std::vector<std::string> m_secrets;
  // How much of a line is held: enough that a secret which begins within the kept length is
  // always seen whole, however long it is.
  const size_t m_held_bytes;
  mutable std::mutex m_mutex;
  std::deque<std::string> m_lines;
  std::string m_partial;
};

}  // namespace vornell
