/*
 * Checks how a message is cut into pieces that begin with a flag byte, and how MessageReassembler
 * puts them together again. The pieces go straight from the splitter into the reassembler, which
 * returns a message only on the final piece and must be fed in order. Further tests cover
 * sequences it refuses, its size limit, and the reading of media ids from an SDP text.
 */
#include "app/platform/webrtc/message_framing.hpp"

#include <gtest/gtest.h>

#include "app/utils/errors.hpp"

namespace marrobel::webrtc {}
namespace marrobel {
using namespace marrobel::webrtc;
}  // namespace marrobel

namespace marrobel {
namespace {

// Adding the size to the formula makes messages of different lengths start differently in most
// cases, so mixed-up content is noticed and not just a wrong length.
Bytes pattern(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + size) & 0xFF);
  return out;
}

// Collects each piece as it would be sent, the flag byte followed by its chunk. The bytes are
// copied, so the pieces do not depend on the message staying alive.
std::vector<Bytes> pieces(ByteSpan message, bool binary) {
  std::vector<Bytes> out;
  framing::forEachPiece(message, binary, [&](std::uint8_t flags, ByteSpan chunk) {
    Bytes piece{flags};
    piece.insert(piece.end(), chunk.begin(), chunk.end());
    out.push_back(std::move(piece));
  });
  return out;
}

TEST(MessageFraming, PiecesStayWithinTheStackLimitAndReassembleWhole) {
  struct Case {
    std::size_t size;
    std::size_t expectedPieces;
  };
  // One piece holds up to 65535 message bytes besides its flag byte, so 131070 fills two exactly
  // and 131071 needs a third. 262144 is four full pieces plus 4 bytes, hence five. An empty
  // message still takes one piece, since the flag byte has to travel.
  const Case cases[] = {{0, 1},      {1, 1},      {65534, 1},  {65535, 1},       {65536, 2},
                        {131070, 2}, {131071, 3}, {262144, 5}, {262144 + 20, 5}, {1024 * 1024, 17}};
  for (const auto& c : cases) {
    for (bool binary : {true, false}) {
      SCOPED_TRACE(testing::Message() << "size " << c.size << (binary ? " binary" : " text"));
      const Bytes message = pattern(c.size);
      const auto split = pieces(message, binary);
      ASSERT_EQ(split.size(), c.expectedPieces);
      EXPECT_EQ(framing::pieceCount(c.size), c.expectedPieces);
      std::size_t wire = 0;
      MessageReassembler reassembler;
      std::optional<DataChannelMessage> whole;
      for (std::size_t i = 0; i < split.size(); ++i) {
        const auto& piece = split[i];
        EXPECT_GE(piece.size(), 1u);  // never an empty SCTP message
        EXPECT_LE(piece.size(), framing::maxPieceSize);
        EXPECT_EQ((piece[0] & framing::finalFlag) != 0, i + 1 == split.size());
        EXPECT_EQ((piece[0] & framing::textFlag) != 0, !binary);
        wire += piece.size();
        whole = reassembler.push(piece);
        EXPECT_EQ(whole.has_value(), i + 1 == split.size());
      }
      // The wire size is the message plus one flag byte per piece: 262144 bytes in five pieces
      // make 262149.
      EXPECT_EQ(wire, framing::wireSize(c.size));
      ASSERT_TRUE(whole);
      EXPECT_EQ(whole->binary, binary);
      EXPECT_EQ(whole->data, message);
      EXPECT_EQ(reassembler.pendingBytes(), 0u);
    }
  }
}

TEST(MessageFraming, ConsecutiveMessagesDoNotBleedIntoEachOther) {
  MessageReassembler reassembler;
  std::vector<DataChannelMessage> got;
  const Bytes big = pattern(200000);
  const Bytes small = toBytes("{\"type\":\"receiver_ready\"}");
  // The large message takes four pieces and the others one each. All go through the same
  // reassembler, so bytes or a kind left over from one would show in the next.
  for (const auto& [message, binary] :
       {std::pair{big, true}, std::pair{small, false}, std::pair{Bytes{}, true}}) {
    for (const auto& piece : pieces(message, binary)) {
      if (auto m = reassembler.push(piece)) got.push_back(std::move(*m));
    }
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, big);
  EXPECT_FALSE(got[1].binary);
  EXPECT_EQ(got[1].text(), "{\"type\":\"receiver_ready\"}");
  EXPECT_TRUE(got[2].binary);
  EXPECT_TRUE(got[2].data.empty());
}

TEST(MessageFraming, PiecesThisSystemNeverSendsAreRefused) {
  struct Case {
    const char* name;
    std::vector<Bytes> pieces;
    std::string code;
  };
  // Bit 0x01 marks the final piece and 0x02 marks text. 0x05 therefore carries an unknown bit,
  // 0x04, and a message that starts as one kind may not continue as the other.
  const Case cases[] = {
      {"empty piece", {Bytes{}}, "data_channel_empty_piece"},
      {"unknown flag", {Bytes{0x05, 1}}, "data_channel_unknown_flags"},
      {"text inside binary", {Bytes{0x00, 1}, Bytes{0x03, 2}}, "data_channel_mixed_message_kinds"},
      {"binary inside text", {Bytes{0x02, 'a'}, Bytes{0x01, 2}}, "data_channel_mixed_message_kinds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageReassembler reassembler;
    try {
      for (const auto& piece : c.pieces) reassembler.push(piece);
      ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

TEST(MessageFraming, AMessageAboveTheLimitIsRefusedBeforeItIsBuffered) {
  MessageReassembler reassembler(100000);
  // The first of the zero bytes is the flag, so each push adds 65535 bytes. One stays under the
  // limit of 100000; a second would reach 131070 and must throw before being added.
  const Bytes chunk(65536, 0);  // flag 0: not final, binary
  EXPECT_FALSE(reassembler.push(chunk));
  EXPECT_THROW(reassembler.push(chunk), FormatError);
  EXPECT_LE(reassembler.pendingBytes(), 100000u);
}

TEST(SdpMediaIds, ReadsTheMidOfEachMediaSection) {
  const std::string sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  // A media section without an a=mid line yields an empty string, so the result keeps one entry
  // per section and positions still match.
  EXPECT_EQ(sdpMediaIds(sdp), (std::vector<std::string>{"0", ""}));
  EXPECT_TRUE(sdpMediaIds("v=0\n").empty());
}

}  // namespace
}  // namespace marrobel
