/*
 * Rebuilds messages from pieces that each start with a flag byte. A piece that is first and final
 * is returned directly; others gather in the buffer until the final one arrives.
 */
#include "app/platform/webrtc/message_framing.hpp"

#include "app/utils/errors.hpp"

namespace marrobel::webrtc {

std::optional<DataChannelMessage> MessageReassembler::push(ByteSpan piece) {
  if (piece.empty()) throw FormatError("data_channel_empty_piece");
  const std::uint8_t flags = piece[0];
  if ((flags & ~(framing::finalFlag | framing::textFlag)) != 0)
    throw FormatError("data_channel_unknown_flags");
  const bool text = (flags & framing::textFlag) != 0;
  if (inMessage_ && text != text_) throw FormatError("data_channel_mixed_message_kinds");
  const ByteSpan chunk = piece.subspan(1);
  // Subtracting from the limit avoids the overflow a sum could have. It cannot wrap, as this check
  // keeps the buffer within max_.
  if (chunk.size() > max_ - buffer_.size()) throw FormatError("data_channel_message_too_large");

  const bool last = (flags & framing::finalFlag) != 0;
  if (last && !inMessage_) {
    // A message in one piece: no staging copy.
    return DataChannelMessage{.binary = !text, .data = Bytes(chunk.begin(), chunk.end())};
  }
  if (!inMessage_) {
    inMessage_ = true;
    text_ = text;
    buffer_.reserve(std::min(max_, framing::commonLargeMessageSize));
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  if (!last) return std::nullopt;
  DataChannelMessage message{.binary = !text_, .data = std::move(buffer_)};
  reset();
  return message;
}

void MessageReassembler::reset() {
  // Assigning a new object, unlike clear(), also gives up the reserved memory between large
  // messages.
  buffer_ = Bytes();
  inMessage_ = false;
  text_ = false;
}

}  // namespace marrobel::webrtc
