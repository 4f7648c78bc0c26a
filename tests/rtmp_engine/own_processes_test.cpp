/*
 * Checks how processes are picked out of a process list as this program's own, using hand-built
 * entries so that nothing is launched. Leftover entries are matched by executable path or by a
 * complete FFmpeg command line, while children to end on quitting are matched by parent pid and
 * image name. The command lines come from the same argument builders the engine code exposes, so
 * the expected matches follow when those change.
 */
#include "rtmp_engine/own_processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rtmp_engine/destination_pusher.h"
#include "rtmp_engine/ingest_supervisor.h"

namespace vornell {
namespace {

using ::testing::ElementsAre;

constexpr const char* kListen = "rtmp://127.0.0.1:1935/live/app";
// Serves both as the pid to leave out of the results and as the parent pid that marks a child as
// ours.
constexpr int kOwnPid = 500;
constexpr const char* kOwnExe = "/opt/vornell/vornell";

// The default parent of 1 differs from kOwnPid, so the leftover entries are matched without any
// parent link to us.
platform::ProcessEntry process(int pid, const char* image, const char* exe,
                               std::vector<std::string> args, int parent = 1) {
  platform::ProcessEntry p;
  p.pid = pid;
  p.parent_pid = parent;
  p.image_name = image;
  p.executable = exe;
  p.command_line = std::move(args);
  return p;
}

// Puts the program name at index 0, which moves each built argument up by one: argument 12 of the
// builder is element 13 here.
std::vector<std::string> with_program(const char* program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  return args;
}

// Keeps the input order, so ElementsAre also pins the order in which the functions return their
// matches.
std::vector<int> pids(const std::vector<platform::ProcessEntry>& list) {
  std::vector<int> out;
  for (const auto& p : list) out.push_back(p.pid);
  return out;
}

TEST(Leftovers, OnlyEarlierInstancesAndThisProgramsOwnFfmpegCommandLines) {
  auto listener = with_program("ffmpeg", listener_arguments(kListen));
  auto pusher = with_program("/usr/bin/ffmpeg", pusher_arguments("rtmp://live.twitch.tv/app/KEY"));
  auto pusher_plus = pusher;
  pusher_plus.push_back("-y");
  auto pusher_ca = with_program("ffmpeg", pusher_arguments("rtmps://x/app/KEY", "/etc/ca.pem"));
  auto ca_elsewhere = pusher_ca;
  // Both indices count the program name, so the pusher command line with a CA needs at least 16
  // elements.
  std::swap(ca_elsewhere[13], ca_elsewhere[15]);  // "-ca_file" no longer where ours put it
  auto other_listener =
      with_program("ffmpeg", listener_arguments("rtmp://127.0.0.1:1940/live/app"));

  const std::vector<platform::ProcessEntry> all = {
      process(kOwnPid, "vornell", kOwnExe, {kOwnExe}),               // ourselves
      process(10, "vornell", kOwnExe, {kOwnExe}),                    // an earlier instance
      process(11, "vornell", "/home/u/other/vornell", {"vornell"}),  // another program's
      process(12, "app", "/usr/local/bin/app", {"app", "--serve"}),  // "app": not ours
      process(13, "ffmpeg", "/usr/bin/ffmpeg", listener),            // a listener we left
      process(14, "ffmpeg", "/usr/bin/ffmpeg", pusher),              // a pusher we left
      process(15, "FFMPEG.EXE", "/w/FFMPEG.EXE", listener),          // names compare lowered
      process(16, "ffmpeg", "/usr/bin/ffmpeg", pusher_plus),         // one argument more
      process(17, "ffmpeg", "/usr/bin/ffmpeg", other_listener),      // another port
      process(18, "ffmpeg", "/usr/bin/ffmpeg", {"ffmpeg", "-i", "in.mkv", "-c", "copy", "out.mp4"}),
      process(19, "ffplay", "/usr/bin/ffplay", {"ffplay", "stream.flv"}),
      process(20, "sleep", "/usr/bin/sleep", with_program("sleep", listener_arguments(kListen))),
      process(21, "ffmpeg", "", {}),                           // unreadable
      process(22, "ffmpeg", "/usr/bin/ffmpeg", pusher_ca),     // a pusher with an extra CA
      process(23, "ffmpeg", "/usr/bin/ffmpeg", ca_elsewhere),  // not quite ours
  };
  EXPECT_THAT(pids(find_leftovers(all, kOwnPid, kOwnExe, kListen)),
              ElementsAre(10, 13, 14, 15, 22));
  // Without our own path, only FFmpeg command lines count.
  EXPECT_THAT(pids(find_leftovers(all, kOwnPid, "", kListen)), ElementsAre(13, 14, 15, 22));
}

TEST(QuitChildren, OnlyThisProgramsOwnFfmpegFamilyChildren) {
  // The bare command lines show that arguments play no part here. The last entry is its own
  // parent, so only its pid keeps it out.
  const std::vector<platform::ProcessEntry> all = {
      process(30, "ffmpeg", "/usr/bin/ffmpeg", {"ffmpeg"}, kOwnPid),
      process(31, "ffplay", "/usr/bin/ffplay", {"ffplay"}, kOwnPid),
      process(32, "WebKitWebProcess", "/usr/lib/WebKitWebProcess", {"x"}, kOwnPid),
      process(33, "ffmpeg", "/usr/bin/ffmpeg", {"ffmpeg"}, 77),  // someone else's recording
      process(kOwnPid, "ffmpeg", "/usr/bin/ffmpeg", {"ffmpeg"}, kOwnPid),
  };
  EXPECT_THAT(pids(find_own_ffmpeg_children(all, kOwnPid)), ElementsAre(30, 31));
}

}  // namespace
}  // namespace vornell
