#pragma once

// The constants, texts and wire helpers of the sender's data-channel path: the connection, its flow control
// and the send loop. Pure functions, tested on their own.

#include <boost/json/object.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/models/transfer_task.hpp"
#include "app/utils/async.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/clock.hpp"

namespace marrobel::sending::data_path {

using namespace std::chrono_literals;

// The connection.
inline constexpr auto kConnectTimeout = 15s;
// Flow control on the channel "data".
inline constexpr std::int64_t kBufferLowThreshold = 4 * 1024 * 1024;
inline constexpr std::int64_t kBufferHighMark = 8 * 1024 * 1024;
inline constexpr int kBufferReadEvery = 8;
inline constexpr auto kBufferReadTimeout = 2s;
inline constexpr auto kWakeInterval = 250ms;
inline constexpr auto kStallLimit = 20s;
inline constexpr std::int64_t kReceiverWindow = 8 * 1024 * 1024;
inline constexpr auto kResumeHashPoll = 20ms;
// The performance monitor.
inline constexpr auto kMonitorTick = 200ms;
inline constexpr int kStatsEveryTicks = 5;
inline constexpr auto kRateStale = 2s;
// The send loop.
inline constexpr std::size_t kFrameHeaderBytes = 20;
inline constexpr std::int64_t kMaxFramePayload = 262124;
inline constexpr std::int64_t kSmallFileLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kBatchWindow = 32;
inline constexpr std::size_t kWindow = 8;
inline constexpr std::int64_t kUnacknowledgedLimit = 16 * 1024 * 1024;
inline constexpr auto kAcknowledgementWait = 30s;
// A resumed file is hashed whole again by the receiver before it acknowledges: one more second per 32 MiB.
inline constexpr std::int64_t kAcknowledgementBytesPerSecond = 32 * 1024 * 1024;
inline constexpr auto kSendTimeout = 20s;
inline constexpr std::int64_t kPackFileLimit = 65536;
inline constexpr std::size_t kPackEntryRead = 1024 * 1024;
// Sources of one pack read at once.
inline constexpr long long kPackReadConcurrency = 8;
// Files read by one job of a pack's reads, at least.
inline constexpr std::size_t kPackReadBatch = 8;
inline constexpr std::size_t kMaxBatchAcknowledgement = 64;

namespace text {
inline constexpr std::string_view kNetworkDisconnected =
    "Network disconnected. You can resume from Transfers.";
inline constexpr std::string_view kControlClosed =
    "Control connection disconnected. Waiting for the device to reconnect.";
inline constexpr std::string_view kDataClosed =
    "Data connection disconnected. Waiting for the device to reconnect.";
inline constexpr std::string_view kConnectTimeout =
    "The local data connection timed out. Waiting for the device to reconnect.";
inline constexpr std::string_view kUnrecognizedMessage = "Received an unrecognized message from the receiver";
inline constexpr std::string_view kInterrupted = "Transfer interrupted";
inline constexpr std::string_view kBufferStall =
    "The send buffer did not drain for 20 seconds. Resume from Transfers.";
inline constexpr std::string_view kWindowStall =
    "The receiver did not confirm writing for 20 seconds. Resume from Transfers.";
inline constexpr std::string_view kSendTimeout = "Sending timed out. Resume from Transfers.";
inline constexpr std::string_view kConnectionInterrupted =
    "Connection interrupted. Waiting for the device to reconnect.";
inline constexpr std::string_view kTcpNotReady = "The local TCP connection is not ready";
inline constexpr std::string_view kNoDigestPrefix = "Could not calculate an integrity value for ";
inline constexpr std::string_view kChangedWhilePacking = " changed while preparing the bundle";
inline constexpr std::string_view kChangedSize = " changed size";
inline constexpr std::string_view kWriteTimeout =
    "The receiver did not confirm the write in time. The transfer can resume.";
inline constexpr std::string_view kCompletionTimeout =
    "The receiver did not confirm file completion in time. The transfer can resume.";
inline constexpr std::string_view kAllCompleteTimeout =
    "The receiver did not confirm transfer completion in time. The transfer can resume.";
inline constexpr std::string_view kAckMismatch =
    "The completed-file confirmation does not match the manifest";
inline constexpr std::string_view kResumeInterrupted = "Resume verification interrupted";
}  // namespace text

// The acknowledgement wait of a file of `size` bytes: 30 seconds and one more per 32 MiB begun.
std::chrono::seconds completionWait(std::int64_t size);

// Writes the 20-byte file-data frame header ("KVLO", index, offset, length) into `header`.
void writeFrameHeader(std::span<std::uint8_t> header, std::uint32_t fileIndex, std::uint64_t offset,
                      std::uint32_t length);

// Numbers of the receiver's control messages, converted only when finite: an index that is not a whole
// number from 0 to 2^32 - 1 is none; an offset (or byte count) is truncated and clamped to 0 .. 2^63 - 1; a
// rate must be finite and not negative. A missing key, a null or a non-number gives none.
std::optional<std::int64_t> controlIndex(const boost::json::object& message, std::string_view key);
std::optional<std::int64_t> controlOffset(const boost::json::object& message, std::string_view key);
std::optional<double> controlRate(const boost::json::object& message, std::string_view key);

}  // namespace marrobel::sending::data_path

namespace marrobel::sending {

// A file that may travel inside a pack: 0 to 65536 bytes, nothing acknowledged, not skipped, and still to
// be sent.
bool canPackSmallFile(const models::TransferFile& file);

// Awaits `waiter` for at most `timeout`; TimeoutError carrying `message` when it passes first.
boost::asio::awaitable<void> waitForTransferAcknowledgement(Completer<void> waiter, std::string message,
                                                            Clock& clock, Duration timeout);

}  // namespace marrobel::sending
