#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "app/platform/webrtc/webrtc_types.hpp"
#include "app/utils/bytes.hpp"

namespace marrobel::webrtc {

// Framing of data-channel messages over SCTP. The WebRTC stack refuses SCTP messages above 64 KiB and breaks
// on empty ones, while the transfer protocol sends messages of 256 KiB and more. So every message travels as
// one or more pieces: a one-byte flag header followed by at most 65,535 bytes of the message. The last piece
// of a message carries the final flag; text messages carry the text flag on every piece. An empty message is
// a single one-byte piece. Both ends of this system speak this framing.
namespace framing {
inline constexpr std::uint8_t finalFlag = 0x01;
inline constexpr std::uint8_t textFlag = 0x02;
inline constexpr std::size_t maxPieceSize = 65536;                // header included
inline constexpr std::size_t maxPiecePayload = maxPieceSize - 1;  // message bytes per piece
// The largest message either end accepts (the transfer protocol's largest is 256 KiB plus a header).
inline constexpr std::size_t maxMessageSize = 16 * 1024 * 1024;
// The size of the bulk of the traffic: file-data frames of 256 KiB. A message in several pieces is staged in
// a buffer of this size from its first piece, so that it is copied once and never regrown on the way.
inline constexpr std::size_t commonLargeMessageSize = 256 * 1024;

// Number of pieces a message of `size` bytes travels in.
inline std::size_t pieceCount(std::size_t size) {
  return size == 0 ? 1 : (size + maxPiecePayload - 1) / maxPiecePayload;
}

// Bytes on the wire for a message of `size` bytes.
inline std::size_t wireSize(std::size_t size) {
  return size + pieceCount(size);
}

// Calls piece(flags, chunk) for each piece of the message, in order.
template <typename F>
void forEachPiece(ByteSpan message, bool binary, F&& piece) {
  const std::uint8_t kind = binary ? 0 : textFlag;
  std::size_t offset = 0;
  do {
    const std::size_t n = std::min(maxPiecePayload, message.size() - offset);
    const bool last = offset + n == message.size();
    piece(static_cast<std::uint8_t>(kind | (last ? finalFlag : 0)), message.subspan(offset, n));
    offset += n;
  } while (offset < message.size());
}
}  // namespace framing

// Puts received pieces back together. A piece this system never sends (empty, unknown flags, a text piece
// inside a binary message or the reverse, a message above the limit) raises FormatError; the channel is then
// unusable and is closed by its owner.
class MessageReassembler {
 public:
  explicit MessageReassembler(std::size_t maxMessageSize = framing::maxMessageSize) : max_(maxMessageSize) {}

  // The whole message when this piece completes one, else nullopt.
  std::optional<DataChannelMessage> push(ByteSpan piece);
  // Bytes of an unfinished message held.
  std::size_t pendingBytes() const { return buffer_.size(); }
  void reset();

 private:
  std::size_t max_;
  Bytes buffer_;
  bool inMessage_ = false;
  bool text_ = false;
};

}  // namespace marrobel::webrtc
