#pragma once
// The FLV byte stream between FFmpeg and the engine: the file header, tag framing, the tags as the
// delay buffer holds them, codec sequence headers, and per-destination timestamp re-basing.
//
// Tags are opaque apart from the fields named here: the engine never remuxes or decodes.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>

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

enum class SequenceHeaderKind { none, avc_video, aac_audio };
// AAC: audio, SoundFormat 10, AACPacketType 0. AVC: video, CodecID 7, AVCPacketType 0. Payloads
// shorter than 2 bytes never match; no other codec is recognised.
SequenceHeaderKind classify_sequence_header(const FlvTag& tag);

// A video tag that starts a group of pictures (FrameType 1: a key frame), sequence headers aside:
// the first picture a decoder can show without the ones before it.
bool is_video_key_frame(const FlvTag& tag);

// The newest AVC and AAC sequence headers of one source connection, so that a destination joining
// mid-stream can be primed with them. Written by the ingest reader, read by reconcile.
class SequenceHeaders {
 public:
  struct Snapshot {
    std::optional<FlvTag> video_hdr;
    std::optional<FlvTag> audio_hdr;
  };

  // Stores the tag if it is a sequence header (a later one replaces the earlier).
  void capture(const FlvTag& tag);
  Snapshot snapshot() const;

 private:
  mutable std::shared_mutex m_mutex;
  Snapshot m_headers;
};

// Per destination: makes the first tag written carry timestamp 0, keeps input spacing, and bridges
// a forward jump of more than 5 s or any backward step with a 16 ms step.
class TimestampRebaser {
 public:
  uint32_t rebase(uint32_t input_ts);

 private:
  std::optional<uint32_t> m_last_input_ts;
  int64_t m_ts_offset = 0;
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
