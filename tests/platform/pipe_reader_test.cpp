// The pipe reader against a real pipe of the system's own (Linux and Windows builds).

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <array>

#include "platform/pipe_io.h"

namespace vornell {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
#ifdef _WIN32
    EXPECT_EQ(::_pipe(fds, 4096, _O_BINARY), 0);
#else
    EXPECT_EQ(::pipe(fds), 0);
#endif
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
  void write(const char* bytes, unsigned size) {
#ifdef _WIN32
    ASSERT_EQ(::_write(fds[1], bytes, size), static_cast<int>(size));
#else
    ASSERT_EQ(::write(fds[1], bytes, size), static_cast<ssize_t>(size));
#endif
  }
  void close_end(int end) {
    if (fds[end] < 0) return;
#ifdef _WIN32
    ::_close(fds[end]);
#else
    ::close(fds[end]);
#endif
    fds[end] = -1;
  }
};

TEST(FdReader, WarnsBeforeAReadThatMayWaitAndNeverBeforeOneThatCannot) {
  Pipe pipe;
  platform::FdReader reader(pipe.fds[0], 16);
  int warnings = 0;
  // The warning comes before the read: what it writes is what that read returns.
  reader.set_wait_hook([&] {
    ++warnings;
    pipe.write("x", 1);
  });
  std::array<uint8_t, 4> out{};
  EXPECT_FALSE(reader.ready());

  pipe.write("abcdefgh", 8);
  EXPECT_TRUE(reader.ready());
  EXPECT_EQ(reader.read_some(out), 4u);  // waiting in the pipe
  EXPECT_EQ(reader.read_some(out), 4u);  // buffered
  EXPECT_EQ(warnings, 0);

  EXPECT_FALSE(reader.ready());
  EXPECT_EQ(reader.read_some(out), 1u);  // nothing waiting: warned first
  EXPECT_EQ(warnings, 1);

  pipe.close_end(1);
  EXPECT_TRUE(reader.ready()) << "an end is read at once";
  EXPECT_EQ(reader.read_some(out), 0u);
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace vornell
