/*
 * Feeds hand-made stats reports to readWebRtcPerformance and checks which of them supply the
 * bytes, round-trip time, bitrate and path label. Reports refer to one another by id: a transport
 * names the selected candidate pair, and the pair names its local and remote candidates. The flag
 * picks the direction, true for bytesSent and false for bytesReceived. Numbers may also arrive as
 * text.
 */
#include "app/services/transport/transfer_performance.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "app/utils/errors.hpp"

#include "app/services/transport/imports.hpp"
namespace marrobel {
using namespace marrobel::transport;
}  // namespace marrobel

namespace marrobel {
namespace {

// The values must be the text of a JSON object; anything else throws here, before the code under
// test runs.
StatsReport report(std::string id, std::string type, const char* values) {
  return StatsReport{std::move(id), std::move(type), boost::json::parse(values).as_object()};
}

TEST(ReadWebRtcPerformance, FallsBackToASucceededNominatedPair) {
  struct Case {
    const char* pair;
    bool taken;
  };
  // The transport's id matches no pair, which forces the fallback. Text flags are read without
  // regard to case, a missing state does not rule a pair out, and a selected value of 1 counts as
  // true.
  for (const Case& c : {Case{R"({"nominated": true, "state": "succeeded", "bytesSent": 5})", true},
                        Case{R"({"nominated": true, "state": "in-progress", "bytesSent": 5})", false},
                        Case{R"({"nominated": "TRUE", "bytesSent": 5})", true},
                        Case{R"({"selected": 1, "bytesSent": 5})", true}}) {
    std::vector<StatsReport> reports = {report("t", "transport", R"({"selectedCandidatePairId": "missing"})"),
                                        report("p", "candidate-pair", c.pair)};
    EXPECT_EQ(readWebRtcPerformance(reports, true).bytes.has_value(), c.taken) << c.pair;
  }
  std::vector<StatsReport> legacy = {
      report("g", "googCandidatePair", R"({"googActiveConnection": "true", "googRtt": 7})")};
  EXPECT_EQ(readWebRtcPerformance(legacy, true).roundTripTimeMs, 7.0);
}

TEST(ReadWebRtcPerformance, SumsDataChannelBytesElseTakesThePairs) {
  std::vector<StatsReport> reports = {
      report("t", "transport", R"({"selectedCandidatePairId": "p"})"),
      report("p", "candidate-pair",
             R"({"bytesSent": 99, "bytesReceived": "42", "currentRoundTripTime": 0.012})"),
      report("d1", "data-channel", R"({"bytesSent": 1000})"),
      report("d2", "data-channel", R"({"bytesSent": "2000", "bytesReceived": true})"),
  };
  // 1000 as a number and 2000 as text add up to 3000; the pair's 99 is ignored because the
  // channels have values. The pair's time is in seconds, so 0.012 becomes 12 ms, whereas googRtt
  // above is taken as it stands.
  WebRtcRawPerformance sent = readWebRtcPerformance(reports, true);
  EXPECT_EQ(sent.bytes, 3000);
  EXPECT_DOUBLE_EQ(*sent.roundTripTimeMs, 12);
  EXPECT_EQ(readWebRtcPerformance(reports, false).bytes, 42);  // no data-channel value: the pair's
  EXPECT_EQ(readWebRtcPerformance({}, true), WebRtcRawPerformance{});
}

TEST(ReadWebRtcPerformance, LabelsThePath) {
  std::vector<StatsReport> reports = {
      report("t", "transport", R"({"selectedCandidatePairId": "p"})"),
      report("p", "candidate-pair",
             R"({"localCandidateId": "l", "remoteCandidateId": "r", "availableOutgoingBitrate": "1500000"})"),
      report("l", "local-candidate",
             R"({"networkType": "WIFI", "protocol": "udp", "candidateType": "host"})"),
      report("r", "remote-candidate", R"({"candidateType": "srflx"})"),
  };
  WebRtcRawPerformance performance = readWebRtcPerformance(reports, true);
  // The hyphen is U+2011, the non-breaking one, so an ordinary hyphen would not match.
  EXPECT_EQ(performance.pathLabel, "Wi\u2011Fi \u00b7 UDP \u00b7 host \u2192 srflx");
  EXPECT_EQ(performance.availableOutgoingBitrate, 1500000.0);

  // An unknown network type is passed through, a missing protocol is left out, a missing candidate
  // type becomes a question mark, and spaces around a type are trimmed.
  reports[2] = report("l", "local-candidate", R"({"networkType": "vpn"})");
  reports[3] = report("r", "remote-candidate", R"({"candidateType": " relay "})");
  EXPECT_EQ(readWebRtcPerformance(reports, true).pathLabel, "vpn \u00b7 ? \u2192 relay");

  // An id of the wrong type is an error, unlike one that is missing or matches nothing.
  reports[1] = report("p", "candidate-pair", R"({"localCandidateId": 5})");
  EXPECT_THROW(readWebRtcPerformance(reports, true), FormatError);
}

TEST(TransferPerformance, IdleKnowsNothingButZero) {
  TransferPerformance idle = TransferPerformance::idle();
  EXPECT_EQ(idle.bytesPerSecond, 0);
  EXPECT_EQ(idle.bufferedBytes, 0);
  EXPECT_FALSE(idle.roundTripTimeMs || idle.availableOutgoingBitrate || idle.pathLabel);
}

}  // namespace
}  // namespace marrobel
