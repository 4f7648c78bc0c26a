#pragma once
// What a destination's URL may be. It becomes the last argument of a pusher's FFmpeg command line,
// where FFmpeg would take anything it understands: a file path (writing the stream to disk),
// `file:`, `pipe:`, another protocol, or a word beginning with "-" read as an option. Only an RTMP
// address is a destination, so only rtmp:// and rtmps:// with a host get that far.

#include <optional>
#include <string>
#include <string_view>

namespace vornell {

// Why `url` is no destination address, or nothing when it is one: "rtmp://" or "rtmps://" (any
// letter case), then a host, with no spaces or control characters anywhere.
std::optional<std::string> destination_url_problem(std::string_view url);

}  // namespace vornell
