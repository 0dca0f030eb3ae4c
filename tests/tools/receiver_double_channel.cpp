// The receiver double's data connection: enough of the receiving side to take files over WebRTC from the
// real sender.

// GCC 12 warns falsely about Asio's coroutine frames (its own operator new and delete pair up).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/models/small_file_batch_frame.hpp"
#include "app/platform/webrtc/data_channel.hpp"
#include "app/platform/webrtc/peer_connection.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "app/utils/sha256.hpp"
#include "tools/receiver_double.hpp"

#include "tools/harness_imports.hpp"

namespace marrobel::harness {

// Answers a sender's WebRTC offer, writes the files that arrive into a folder and acknowledges
// them as a receiver would. Signals build the connection; once its control and data channels are
// both open, one receiver_ready goes out. File bytes then come in over the data channel, while
// completion messages come as batch frames there or as JSON on the control channel. The state
// below outlives a connection: a new offer resets the channels and timers but keeps the written
// and acknowledged files, from which a resumed transfer takes its marks. Callbacks compare their
// generation with the current one, so those of a replaced connection do nothing.
struct ReceiverDouble::ChannelState {
  std::filesystem::path folder;
  std::vector<std::string> addresses;
  // The connection of the current offer; a new offer replaces it.
  std::uint64_t generation = 0;
  // Empty from the arrival of an offer until its new connection is created; candidates are queued
  // in that time.
  std::shared_ptr<webrtc::PeerConnection> connection;
  std::shared_ptr<webrtc::DataChannel> control;
  std::shared_ptr<webrtc::DataChannel> data;
  // Candidates that came while there was no connection; the answer adds them once the remote
  // description is set.
  std::vector<webrtc::IceCandidate> earlyCandidates;
  // Keeps receiver_ready to one per connection, though several state changes can find both
  // channels open.
  bool readyThisConnection = false;
  // Task and sender of the latest offer; outgoing signals and control messages read them when
  // sent.
  std::string taskId;
  std::string sender;
  // Bytes on disk by file index. Each data frame must start at this count, so it is also the next
  // expected offset.
  std::map<std::int64_t, std::int64_t> written;
  // Indices answered with an acknowledgement; as a set, it holds a repeated file once, while the
  // count below rises each time.
  std::set<std::int64_t> acknowledged;
  std::vector<std::int64_t> batched;  // batched files since the last flush
  // Time of the last receive_progress, shared by the files of the task; empty makes the next data
  // frame report at once.
  std::optional<SteadyTime> lastProgressAt;
  // File index and byte count at which the data channel is closed, once.
  std::optional<std::pair<std::int64_t, std::int64_t>> closeAfter;
  std::int64_t acknowledgements = 0;
  std::int64_t mismatches = 0;
  std::int64_t readyMessages = 0;
};

namespace {

// PeerConnection::create takes an io_context, but the double holds a type-erased executor.
// target() answers null unless the wrapped executor is exactly the io_context's own, so a strand,
// for example, ends in the StateError.
boost::asio::io_context& contextOf(const boost::asio::any_io_executor& executor) {
  const auto* io = executor.target<boost::asio::io_context::executor_type>();
  if (io == nullptr) throw StateError("the receiver double runs on an io_context");
  return io->context();
}

// Hashes in 1 MiB pieces, so a large file is never held whole. A 2.5 MiB file takes two full reads
// and one of half a MiB. A file that is empty or can't be opened gives the digest of zero bytes.
std::string fileDigest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256 hash;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually fails for being short but still delivers bytes, so the count is used
    // and not the stream's state.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    hash.update(ByteSpan(reinterpret_cast<const std::uint8_t*>(buffer.data()), got));
  }
  return hash.finishHex();
}

void writeAt(const std::filesystem::path& path, std::int64_t offset, ByteSpan bytes) {
  // Opening with both in and out fails on a missing file, so it is created first. Opening with out
  // alone would create it, but would also cut off what earlier frames wrote.
  if (!std::filesystem::exists(path)) std::ofstream(path, std::ios::binary).flush();
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(offset);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads width bytes, the highest first: 00 00 01 02 gives 258. The caller makes sure that at +
// width lies within the bytes.
std::uint64_t bigEndian(ByteSpan bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

}  // namespace

// Until this is called channel_ is null: signals are ignored and the counters answer zero. A
// second call starts with empty state, so earlier counts and written offsets are gone.
void ReceiverDouble::enableDataChannel(std::filesystem::path folder,
                                       std::vector<std::string> localAddresses) {
  channel_ = std::make_shared<ChannelState>();
  channel_->folder = std::move(folder);
  channel_->addresses = std::move(localAddresses);
}

// Has no effect before enableDataChannel. With index 2 and 1000000 bytes in frames of 65536, the
// channel closes after the 16th frame (1048576), as the 15th reaches only 983040.
void ReceiverDouble::closeDataChannelAfter(std::int64_t index, std::int64_t bytes) {
  if (channel_) channel_->closeAfter = std::make_pair(index, bytes);
}

std::map<std::int64_t, std::int64_t> ReceiverDouble::writtenBytes() const {
  return channel_ ? channel_->written : std::map<std::int64_t, std::int64_t>{};
}

// Turns what is on disk into the marks of a resumed plan. With 500 bytes of file 0, 200 of file 1
// and none of file 2 written, and file 0 acknowledged, completed holds 0 and partialOffsets holds
// 1 at 200. A fully written file without an acknowledgement still counts as partial, at its full
// size.
PlanMarks ReceiverDouble::marksFromWrittenFiles() const {
  PlanMarks marks;
  if (!channel_) return marks;
  for (const auto& [index, bytes] : channel_->written) {
    if (channel_->acknowledged.contains(index)) {
      marks.completed.insert(index);
    } else if (bytes > 0) {
      marks.partialOffsets[index] = bytes;
    }
  }
  return marks;
}

// Counts single and batched acknowledgements together.
std::int64_t ReceiverDouble::filesAcknowledged() const {
  return channel_ ? channel_->acknowledgements : 0;
}
std::int64_t ReceiverDouble::digestMismatches() const {
  return channel_ ? channel_->mismatches : 0;
}
std::int64_t ReceiverDouble::readySent() const {
  return channel_ ? channel_->readyMessages : 0;
}

// Takes two kinds of signal: a remote ICE candidate, or a description, of which only an offer is
// acted on. An offer tears down the previous connection here and now, while the answer is built in
// a coroutine that may be overtaken by the next offer.
void ReceiverDouble::handleChannelSignal(const Signal& signal) {
  if (!channel_ || !signal.signal.is_object()) return;
  std::shared_ptr<ChannelState> state = channel_;
  const boost::json::object& body = signal.signal.get_object();
  if (const auto* candidate = body.if_contains("candidate"); candidate && candidate->is_object()) {
    webrtc::IceCandidate ice;
    ice.candidate = std::string(candidate->at("candidate").as_string());
    // A missing or null sdpMid stays unset, as does a line index that isn't an integer.
    if (const auto* mid = candidate->as_object().if_contains("sdpMid"); mid && mid->is_string()) {
      ice.sdpMid = std::string(mid->get_string());
    }
    if (const auto* line = candidate->as_object().if_contains("sdpMLineIndex"); line && line->is_int64()) {
      ice.sdpMLineIndex = static_cast<int>(line->get_int64());
    }
    if (!state->connection) {
      state->earlyCandidates.push_back(std::move(ice));
      return;
    }
    // The closure holds its own reference, so an offer that replaces state->connection meanwhile
    // doesn't take the connection away from it.
    std::shared_ptr<webrtc::PeerConnection> connection = state->connection;
    spawnLogged(
        executor_, [connection, ice] { return connection->addIceCandidate(ice); }, "Double candidate");
    return;
  }
  const auto* description = body.if_contains("description");
  if (description == nullptr || !description->is_object()) return;
  // The double only answers, so other description types are dropped.
  if (description->at("type").as_string() != "offer") return;
  const webrtc::SessionDescription offer{"offer", std::string(description->at("sdp").as_string())};
  const std::string sender = signal.fromClientId;
  const std::string taskId = signal.taskId;
  // Lets the callbacks below notice that the double has been destroyed before they touch its
  // members.
  std::weak_ptr<int> life = life_;
  // A new offer replaces the connection of the last one.
  const std::uint64_t generation = ++state->generation;
  if (state->connection) {
    // Moving the pointer out leaves state->connection null, which sends candidates for the new
    // offer to the queue. The generation was raised before this, so events fired by the closing
    // connection are already ignored.
    std::shared_ptr<webrtc::PeerConnection> old = std::move(state->connection);
    spawnLogged(
        executor_, [old] { return old->close(); }, "Double connection close");
  }
  state->control.reset();
  state->data.reset();
  state->readyThisConnection = false;
  state->taskId = taskId;
  state->sender = sender;
  // Progress timing and unflushed batches belong to the old connection. The written and
  // acknowledged files are kept on purpose: the sender continues from them.
  state->lastProgressAt.reset();
  state->batched.clear();

  auto answer = [this, state, life, generation, offer]() -> boost::asio::awaitable<void> {
    webrtc::PeerConnectionConfig config;
    config.localAddresses = state->addresses;
    std::shared_ptr<webrtc::PeerConnection> connection =
        co_await webrtc::PeerConnection::create(contextOf(executor_), std::move(config));
    // Creation suspends, and a newer offer may have arrived meanwhile. Storing this connection
    // then would overwrite the newer one.
    if (life.expired() || state->generation != generation) co_return;
    state->connection = connection;
    connection->onIceCandidate([this, state, life, generation](webrtc::IceCandidate candidate) {
      if (life.expired() || state->generation != generation) return;
      boost::json::object inner{{"candidate", candidate.candidate}};
      // Absent values are sent as explicit nulls, so both keys are present in each candidate.
      inner["sdpMid"] =
          candidate.sdpMid ? boost::json::value(*candidate.sdpMid) : boost::json::value(nullptr);
      inner["sdpMLineIndex"] = candidate.sdpMLineIndex ? boost::json::value(*candidate.sdpMLineIndex)
                                                       : boost::json::value(nullptr);
      client_.sendSignal(boost::json::object{{"candidate", std::move(inner)}}, state->sender, state->taskId);
    });
    // Called on channel arrival and on state changes, in whatever order these come; only the call
    // that finds both channels open gets through. It doesn't check the double's life itself, so
    // its callers must.
    auto maybeReady = [this, state, generation] {
      if (state->generation != generation || state->readyThisConnection) return;
      if (!state->control || !state->data) return;
      if (state->control->state() != webrtc::DataChannelState::open ||
          state->data->state() != webrtc::DataChannelState::open) {
        return;
      }
      // Set before the send is spawned, so that another state change can't send a second message.
      state->readyThisConnection = true;
      ++state->readyMessages;
      boost::json::object ready{
          {"type", "receiver_ready"}, {"taskId", state->taskId}, {"smallFileBatchV1", true}};
      std::shared_ptr<webrtc::DataChannel> control = state->control;
      std::string text = boost::json::serialize(ready);
      spawnLogged(
          executor_, [control, text] { return control->sendText(text); }, "Double receiver_ready");
    };
    connection->onDataChannel(
        [this, state, life, generation, maybeReady](std::shared_ptr<webrtc::DataChannel> channel) {
          if (life.expired() || state->generation != generation) return;
          if (channel->label() == "control") {
            state->control = channel;
            channel->onMessage([this, state, life, generation](webrtc::DataChannelMessage message) {
              // Control messages are JSON text; binary ones are dropped here, just as text is on
              // the data channel.
              if (life.expired() || state->generation != generation || message.binary) return;
              handleChannelControl(*state, boost::json::parse(message.text()).as_object());
            });
          } else if (channel->label() == "data") {
            state->data = channel;
            channel->onMessage([this, state, life, generation](webrtc::DataChannelMessage message) {
              if (life.expired() || state->generation != generation || !message.binary) return;
              handleChannelData(*state, message.data);
            });
          }
          channel->onStateChange([life, maybeReady](webrtc::DataChannelState) {
            if (!life.expired()) maybeReady();
          });
          // The channel may already be open when it is handed over, and then no later state change
          // would trigger the ready message.
          maybeReady();
        });
    webrtc::SessionDescription remote = offer;
    co_await connection->setRemoteDescription(std::move(remote));
    // The queue is emptied before the first wait. Candidates arriving during the loop find the
    // connection in place and go straight to it, so none is added twice.
    std::vector<webrtc::IceCandidate> early = std::exchange(state->earlyCandidates, {});
    for (webrtc::IceCandidate& candidate : early) {
      co_await connection->addIceCandidate(std::move(candidate));
    }
    webrtc::SessionDescription local = co_await connection->createAnswer();
    // The copy is moved into the connection; the original is still needed for the signal below.
    webrtc::SessionDescription set = local;
    co_await connection->setLocalDescription(std::move(set));
    // An answer to an outdated offer must not reach the sender, who is already waiting on the
    // newer one.
    if (life.expired() || state->generation != generation) co_return;
    boost::json::object signalBody{
        {"description", boost::json::object{{"sdp", local.sdp}, {"type", local.type}}}};
    client_.sendSignal(signalBody, state->sender, state->taskId);
  };
  spawnLogged(executor_, std::move(answer), "Double answer");
}

// Adds the current task's id to the message and sends it as text. Without a control channel, as
// just after a new offer, the message is dropped.
void ReceiverDouble::sendChannelControl(ChannelState& state, boost::json::object message) {
  if (!state.control) return;
  message["taskId"] = state.taskId;
  std::shared_ptr<webrtc::DataChannel> control = state.control;
  std::string text = boost::json::serialize(message);
  spawnLogged(
      executor_, [control, text] { return control->sendText(text); }, "Double control");
}

// Tells two frame formats apart by the first four bytes. File chunks carry a 20-byte header: the
// mark, index at 4, offset at 8 and length at 16. Other frames are decoded as small-file batches.
void ReceiverDouble::handleChannelData(ChannelState& state, const Bytes& frame) {
  if (!activeTask_) return;
  const auto& files = activeTask_->fileList();
  if (frame.size() >= 20 && std::string(frame.begin(), frame.begin() + 4) == "KVLO") {
    const auto index = static_cast<std::int64_t>(bigEndian(frame, 4, 4));
    const auto offset = static_cast<std::int64_t>(bigEndian(frame, 8, 8));
    const auto length = static_cast<std::int64_t>(bigEndian(frame, 16, 4));
    // The index is tested first, so an unknown file neither gets an entry in written nor reaches
    // files[index]. A 1044-byte frame must state a length of 1024. The offset must continue the
    // file exactly; repeated or skipped ranges are refused, so written is always an unbroken
    // prefix.
    if (index >= static_cast<std::int64_t>(files.size()) ||
        length + 20 != static_cast<std::int64_t>(frame.size()) || offset != state.written[index]) {
      logWarning("Receiver double refused a frame of file " + std::to_string(index));
      return;
    }
    const TransferFile& file = files[static_cast<std::size_t>(index)];
    writeAt(state.folder / file.name, offset, ByteSpan(frame).subspan(20));
    const std::int64_t end = state.written[index] += length;
    const SteadyTime now = clock_.steadyNow();
    // At most one report per 200 ms: frames at 0, 150 and 210 ms give reports at 0 and 210.
    if (!state.lastProgressAt || now - *state.lastProgressAt >= std::chrono::milliseconds(200)) {
      state.lastProgressAt = now;
      sendChannelControl(state, {{"type", "receive_progress"},
                                 {"fileIndex", index},
                                 {"fileId", file.id},
                                 {"offset", end},
                                 {"writeBytesPerSecond", 0}});
    }
    // The final offset is reported apart from the throttled progress, which might have skipped the
    // last frame.
    if (end == file.size) {
      sendChannelControl(
          state, {{"type", "checkpoint"}, {"fileIndex", index}, {"fileId", file.id}, {"offset", end}});
    }
    if (state.closeAfter && state.closeAfter->first == index && end >= state.closeAfter->second &&
        state.data) {
      // Cleared first, so that the channel of the next connection isn't closed again.
      state.closeAfter.reset();
      std::shared_ptr<webrtc::DataChannel> data = state.data;
      spawnLogged(
          executor_, [data] { return data->close(); }, "Double data close");
    }
    return;
  }
  const SmallFileBatchFrame batch = decodeSmallFileBatchFrame(frame);
  // For files whose bytes came earlier in chunks: the file is read back and hashed. A mismatch is
  // counted, and the index joins the batch either way.
  auto verify = [&](std::int64_t index, const std::string& digest) {
    const TransferFile& file = files[static_cast<std::size_t>(index)];
    if (fileDigest(state.folder / file.name) != digest) ++state.mismatches;
    state.batched.push_back(index);
  };
  if (batch.kind == SmallFileBatchFrameKind::pack) {
    for (const SmallFilePackEntry& entry : batch.entries) {
      const TransferFile& file = files[static_cast<std::size_t>(entry.fileIndex)];
      // The temporary stream closes at the end of the statement, so the file is complete before
      // the next entry. Truncation keeps a longer earlier version from leaving its tail.
      std::ofstream(state.folder / file.name, std::ios::binary | std::ios::trunc)
          .write(reinterpret_cast<const char*>(entry.bytes.data()),
                 static_cast<std::streamsize>(entry.bytes.size()));
      // Set rather than added, so a pack sent twice gives the same count.
      state.written[entry.fileIndex] = static_cast<std::int64_t>(entry.bytes.size());
      // The entry's bytes are at hand: checked without reading the file back.
      if (Sha256::hex(entry.bytes) != entry.sha256) ++state.mismatches;
      state.batched.push_back(entry.fileIndex);
    }
  } else if (batch.kind == SmallFileBatchFrameKind::fileComplete) {
    verify(*batch.fileIndex, *batch.sha256);
  } else if (batch.kind == SmallFileBatchFrameKind::flush) {
    std::vector<std::int64_t> done = std::exchange(state.batched, {});
    // Acknowledges at most 64 files per message: 150 files go out as 64, 64 and 22. A flush with
    // nothing batched sends no message.
    for (std::size_t at = 0; at < done.size(); at += 64) {
      boost::json::array ids;
      for (std::size_t i = at; i < std::min(done.size(), at + 64); ++i) {
        ids.emplace_back(files[static_cast<std::size_t>(done[i])].id);
        state.acknowledged.insert(done[i]);
        ++state.acknowledgements;
      }
      sendChannelControl(state, {{"type", "file_complete_batch_ack"}, {"fileIds", std::move(ids)}});
    }
  }
}

// Handles the per-file path, where the digest comes as JSON after the chunks. Unlike in a batch, a
// mismatch is answered with verification_failed and the file stays unacknowledged, so it remains
// partial in the marks.
void ReceiverDouble::handleChannelControl(ChannelState& state, const boost::json::object& message) {
  if (!activeTask_) return;
  const std::string type(message.at("type").as_string());
  if (type == "file_complete") {
    const auto index = message.at("fileIndex").to_number<std::int64_t>();
    const TransferFile& file = activeTask_->fileList()[static_cast<std::size_t>(index)];
    if (fileDigest(state.folder / file.name) != message.at("sha256").as_string()) {
      ++state.mismatches;
      sendChannelControl(state, {{"type", "verification_failed"}, {"fileId", file.id}});
      return;
    }
    state.acknowledged.insert(index);
    ++state.acknowledgements;
    sendChannelControl(state, {{"type", "file_complete_ack"}, {"fileId", file.id}});
  } else if (type == "all_complete") {
    // Answered at once, without looking at which files have been acknowledged.
    sendChannelControl(state, {{"type", "all_complete_ack"}});
  }
}

}  // namespace marrobel::harness
