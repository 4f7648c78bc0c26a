#pragma once
// The FLV byte stream between FFmpeg and the engine: the file header, tag framing, the tags as the
// delay buffer holds them, codec sequence headers, and per-destination timestamp re-basing.
//
// Tags are opaque apart from the fields named here: the engine never remuxes or decodes.

#include <array>
#include <bitset>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "platform/byte_stream.h"

namespace vornell {

inline constexpr size_t kFlvFileHeaderSize = 9;
inline constexpr size_t kFlvTagHeaderSize = 11;
inline constexpr size_t kFlvPreviousTagSizeSize = 4;

enum class FlvTagType : uint8_t { audio = 8, video = 9, script = 18 };

// The first 9 bytes of the ingest stream, kept verbatim and written unchanged to every destination.
struct FlvFileHeader {
  std::array<uint8_t, kFlvFileHeaderSize> bytes{};
};

class TagMemory;

// One tag: the 11-byte header and the payload in one immutable allocation, shared by reference
// count between the channel, the delay buffer and every pusher backlog.
class FlvTag {
 public:
  FlvTag() = default;
  // Copies `bytes` (header + payload) into a new tag; for tests and generated streams.
  static FlvTag copy_of(std::span<const uint8_t> bytes, Instant arrival = {});

  std::span<const uint8_t> bytes() const { return {m_data.get(), m_size}; }
  size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  Instant arrival() const { return m_arrival; }
  void set_arrival(Instant arrival) { m_arrival = arrival; }

  // Header fields; valid only when size() >= 11.
  uint8_t type() const { return m_data[0]; }
  uint32_t data_size() const;
  // The 32-bit timestamp: bytes 4..6 are bits 23..0, byte 7 bits 31..24.
  uint32_t timestamp() const;
  std::span<const uint8_t> payload() const { return bytes().subspan(kFlvTagHeaderSize); }

 private:
  friend std::optional<FlvTag> read_flv_tag(ByteReader&, TagMemory*);
  std::shared_ptr<const uint8_t[]> m_data;
  uint32_t m_size = 0;
  Instant m_arrival{};
};

// Reads exactly 9 bytes; succeeds only when they start with "FLV" (nothing else is looked at).
std::optional<FlvFileHeader> read_flv_file_header(ByteReader& reader);

// Reads the 4-byte PreviousTagSize (ignored), the 11-byte header and the payload. nullopt when the
// stream ends or fails anywhere inside; the partial tag is dropped. The arrival is left unset.
// The tag's bytes are taken from `memory` when given (the ingest's), else from the heap.
std::optional<FlvTag> read_flv_tag(ByteReader& reader, TagMemory* memory = nullptr);

// ---- What a media tag is to the engine ----
//
// The first bytes of an audio or video payload, read in one place: the legacy headers (AVC and AAC
// with their packet types, the older codecs with a frame type alone) and the enhanced ones (a video
// tag whose first bit is set, an audio tag with SoundFormat 9; then the packet type in the low four
// bits, read through any ModEx prefixes, a Multitrack byte when there is one, and a FourCC). Nothing
// beyond the header is looked at: the engine never remuxes or decodes. A header that is cut short,
// malformed or of a kind not known here makes the tag opaque; reading never goes past the tag.

enum class MediaKind : uint8_t { other, audio, video };

enum class PacketRole : uint8_t {
  opaque,       // played as it is and nothing more: script data, commands, reserved or malformed
  frames,       // coded media
  config,       // decoder configuration: AVC/AAC sequence headers, SequenceStart,
                // MPEG2TSSequenceStart
  side_config,  // what a decoder also needs besides: video Metadata (HDR colour), audio
                // MultichannelConfig
  end,          // SequenceEnd: the tracks' configuration no longer applies
};

// Multitrack tags carry track ids 0..255; every other tag is track 0.
using TrackSet = std::bitset<256>;

constexpr uint32_t fourcc(const char (&code)[5]) {
  return (uint32_t{static_cast<uint8_t>(code[0])} << 24) |
         (uint32_t{static_cast<uint8_t>(code[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(code[2])} << 8) | static_cast<uint8_t>(code[3]);
}

struct FlvTagInfo {
  MediaKind kind = MediaKind::other;
  PacketRole role = PacketRole::opaque;
  bool enhanced = false;
  // Legacy: AVCPacketType or AACPacketType (0 for the codecs without one). Enhanced: the packet type
  // the header resolves to, after ModEx and Multitrack.
  uint8_t packet_type = 0;
  uint32_t fourcc = 0;  // enhanced only: the codec of the (first) track
  // A video picture that needs none before it (FrameType 1, coded frames): where a destination can
  // start and a jump can land. Configuration is never a key frame, whatever its FrameType says.
  bool key_frame = false;
  TrackSet tracks;  // the tracks the tag is about (set for frames, config and end)
  // Coded pictures that carry one (AVC, and HEVC's CodedFrames in a single-track tag): how much
  // later than its timestamp the picture is shown. With B-frames pictures arrive before pictures
  // they are shown after.
  int32_t composition_ms = 0;

  bool is_codec_config() const {
    return role == PacketRole::config || role == PacketRole::side_config ||
           role == PacketRole::end;
  }
};

FlvTagInfo tag_info(const FlvTag& tag);

// Configuration, side configuration and SequenceEnd: tags that describe the codecs rather than carry
// media. A dump keeps them where they are, a jump forward hands them on, a late destination gets
// the ones in force.
inline bool is_codec_config(const FlvTag& tag) {
  return tag_info(tag).is_codec_config();
}

// The first picture a decoder can show without the ones before it (see FlvTagInfo::key_frame).
inline bool is_video_key_frame(const FlvTag& tag) {
  return tag_info(tag).key_frame;
}

// The configuration in force, newest per (kind, track, config or side config): a later one of the
// same key replaces the earlier (a codec change on a track starts a new sequence whatever its
// FourCC), and a SequenceEnd forgets its tracks. A multitrack tag counts for each of its tracks and
// is kept once. Legacy AVC and AAC headers are track 0 like single-track enhanced ones.
class CodecConfigs {
 public:
  // Keeps or forgets according to the tag; tags that are no configuration change nothing.
  void apply(const FlvTag& tag) { apply(tag, tag_info(tag)); }
  void apply(const FlvTag& tag, const FlvTagInfo& info);
  // The kept tags in the order they came, each once.
  std::vector<FlvTag> tags() const;
  bool has(MediaKind kind) const;
  bool empty() const { return m_entries.empty(); }

 private:
  struct Key {
    MediaKind kind;
    uint8_t track;
    bool side;
    auto operator<=>(const Key&) const = default;
  };
  struct Entry {
    FlvTag tag;
    uint64_t serial;  // arrival order; one multitrack tag has one serial under all its keys
  };
  std::map<Key, Entry> m_entries;
  uint64_t m_serial = 0;
};

// Per destination: makes the first tag written carry timestamp 0, keeps input spacing, and bridges
// a forward jump of more than 5 s or any backward step: what follows starts 16 ms after the last
// picture written is shown (`composition_ms`: see FlvTagInfo), so that with B-frames no picture
// after a jump is shown before one from before it.
class TimestampRebaser {
 public:
  uint32_t rebase(uint32_t input_ts, int32_t composition_ms = 0);

 private:
  std::optional<uint32_t> m_last_input_ts;
  int64_t m_ts_offset = 0;
  int64_t m_last_shown = 0;  // the latest presentation time written
};

// A tag framed for one destination: the PreviousTagSize of the tag before it and the tag header
// with the re-based timestamp (a private copy), followed on the wire by the shared payload.
struct FramedTag {
  std::array<uint8_t, kFlvPreviousTagSizeSize + kFlvTagHeaderSize> head{};
  FlvTag tag;

  size_t wire_size() const { return head.size() + tag.payload().size(); }
};

// The output side of one destination: re-bases timestamps, frames tags, and tracks the size of the
// previous tag written so that the destination receives a well-formed FLV stream.
class FlvTagFramer {
 public:
  FramedTag frame(const FlvTag& tag);

 private:
  TimestampRebaser m_rebaser;
  uint32_t m_prev_tag_size = 0;
};

}  // namespace vornell
