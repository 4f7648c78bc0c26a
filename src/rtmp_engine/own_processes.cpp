/*
 * Picks this program's processes out of a process list the caller passes in, by comparing names,
 * arguments, executable paths and parent ids; it only returns copies of the matching entries.
 */
#include "rtmp_engine/own_processes.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "base/text.h"
#include "rtmp_engine/destination_pusher.h"
#include "rtmp_engine/ingest_supervisor.h"

namespace vornell {
namespace {

bool named_ffmpeg(const platform::ProcessEntry& process) {
  const std::string name = ascii_lower(process.image_name);
  return name == "ffmpeg" || name == "ffmpeg.exe";
}

// Wider than named_ffmpeg: ffplay counts too, because here the parent id, not the arguments,
// settles whose process it is.
bool in_ffmpeg_family(const platform::ProcessEntry& process) {
  const std::string name = ascii_lower(process.image_name);
  return name == "ffmpeg" || name == "ffmpeg.exe" || name == "ffplay" || name == "ffplay.exe";
}

}  // namespace

bool is_own_ffmpeg(const platform::ProcessEntry& process, std::string_view listen_url) {
  if (!named_ffmpeg(process) || process.command_line.empty()) return false;
  // The first element, the program itself, is left out, so the path FFmpeg was started from does
  // not matter.
  const std::vector<std::string> args(process.command_line.begin() + 1, process.command_line.end());
  if (args == listener_arguments(std::string(listen_url))) return true;
  // A pusher's last argument is its destination, and it may name one more certificate authority;
  // everything else is fixed.
  if (args.empty()) return false;
  if (args == pusher_arguments(args.back())) return true;
  // The certificate path is read from the command line under test and put into the expected
  // arguments, so the whole list must still match. A trailing "-ca_file" without a value is no
  // match.
  auto ca = std::find(args.begin(), args.end(), "-ca_file");
  return ca != args.end() && std::next(ca) != args.end() &&
         args == pusher_arguments(args.back(), *std::next(ca));
}

std::vector<platform::ProcessEntry> find_leftovers(const std::vector<platform::ProcessEntry>& all,
                                                   int own_pid, std::string_view own_executable,
                                                   std::string_view listen_url) {
  std::vector<platform::ProcessEntry> out;
  for (const auto& process : all) {
    if (process.pid == own_pid) continue;
    // Without the empty check, an unknown own path would match every entry whose path is empty
    // too.
    const bool earlier_instance = !own_executable.empty() && process.executable == own_executable;
    if (earlier_instance || is_own_ffmpeg(process, listen_url)) out.push_back(process);
  }
  return out;
}

std::vector<platform::ProcessEntry> find_own_ffmpeg_children(
    const std::vector<platform::ProcessEntry>& all, int own_pid) {
  std::vector<platform::ProcessEntry> out;
  for (const auto& process : all) {
    if (process.pid != own_pid && process.parent_pid == own_pid && in_ffmpeg_family(process)) {
      out.push_back(process);
    }
  }
  return out;
}

}  // namespace vornell
