#pragma once
// Long polling for the pages: a GET may name the answer it already has as "unchanged=<hash>" in its
// query, the FNV-1a hash (32 bits) of that answer's body as 8 lowercase hex digits. While the
// answer would be the same, the server holds the request and makes the answer again now and then;
// it sends the first one that differs, or the same one once the hold limit is reached. An idle
// window then costs one request per hold instead of one per second. This file holds the hash and
// the reading of the query; the holding itself is the session's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vornell::api {

// How a request that names an unchanged answer is held.
struct UnchangedHold {
  // The state behind an answer is read this often while the request is held: how late a change
  // reaches a waiting page, against the cost of making the answer again.
  std::chrono::milliseconds recheck{250};
  // Then the unchanged answer is sent anyway, well before a browser or a proxy gives up on a
  // request, and so that a page whose connection silently died finds out.
  std::chrono::milliseconds limit{25000};
};

// FNV-1a, 32 bits, over the bytes.
uint32_t fnv1a_32(std::string_view bytes);

// The 8 lowercase hex digits of `hash`, as the pages send it.
std::string hash_text(uint32_t hash);

// The hash named by the first query piece that begins with "unchanged="; nullopt when there is no
// such piece or its value is not exactly 8 lowercase hex digits (then the request is answered at
// once).
std::optional<uint32_t> unchanged_hash(std::optional<std::string_view> query);

}  // namespace vornell::api
