// The phone double's offers and uploads: a small HTTP client (Beast, on the peer's loop) that PUTs the files
// of its task to the receiver's local server, one request at a time, as a phone's background uploads do.

#include "tools/phone_upload_double.hpp"

#include <stdlib.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/array.hpp>

#include <algorithm>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/models/receiver_transfer_plan.hpp"
#include "app/models/selected_source.hpp"
#include "app/models/small_file_batch_frame.hpp"
#include "app/models/transfer_manifest.hpp"
#include "app/services/file_preparation_service.hpp"
#include "app/services/transport/background_http_protocol.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "app/utils/sha256.hpp"
#include "app/utils/time.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace marrobel::harness {

namespace {

namespace http = boost::beast::http;

// Packs are cut at about this many bytes, so that a folder of small files travels in several of them.
constexpr std::int64_t kPackTargetBytes = 128 * 1024;
// Body bytes written at once; a paced pack pauses after each.
constexpr std::size_t kChunkBytes = 16 * 1024;

// Reads the whole file into memory in binary, and throws StateError when it cannot be opened. The
// extra parentheses around the first iterator make the next statement a variable; without them it
// would declare a function.
Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StateError("cannot open " + path);
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes;
}

// Creates a fresh directory under the system's temporary path. mkdtemp replaces the six X's in
// place, so the pattern has to be a writable string, and afterwards it holds the real name.
std::filesystem::path makeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "marrobel-phone-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The folder's regular files, each with its path from the folder's own name, in name order.
std::vector<models::SelectedSource> selectionOf(const std::filesystem::path& path) {
  std::filesystem::path folder = path.lexically_normal();
  // A path with a trailing slash has an empty file name, so the slash is dropped first.
  // "/tmp/photos/" becomes "/tmp/photos" with root "/tmp", and a file in it is sent as
  // "photos/a.jpg"; without this step the root would be the folder itself and its name would be
  // lost.
  if (!folder.has_filename()) folder = folder.parent_path();
  const std::filesystem::path root = folder.parent_path();
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // Directory iteration has no defined order. Sorting gives the same selection order for the same
  // folder on each run.
  std::sort(files.begin(), files.end());
  std::vector<models::SelectedSource> sources;
  for (const auto& file : files) {
    sources.push_back(models::SelectedSource::fromXFile({file.string(), file.filename().string(), {}},
                                                        file.lexically_relative(root).generic_string()));
  }
  return sources;
}

// One PUT on a connection of its own; the body goes in chunks with `pace` between them. Gives the status.
boost::asio::awaitable<int> httpPut(Clock& clock, std::string host, int port, std::string target,
                                    std::vector<std::pair<std::string, std::string>> headers, Bytes body,
                                    std::chrono::milliseconds pace, std::int64_t* sent) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::beast::tcp_stream stream(executor);
  const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(host),
                                                static_cast<std::uint16_t>(port));
  co_await stream.async_connect(endpoint, boost::asio::use_awaitable);
  // 11 stands for HTTP/1.1. With buffer_body the serializer keeps a reference to this request, and
  // the code below feeds the body by pointing data and size at one slice after another between
  // writes.
  http::request<http::buffer_body> request{http::verb::put, target, 11};
  request.set(http::field::host, host);
  for (const auto& [name, value] : headers) request.set(name, value);
  request.content_length(body.size());
  request.body().data = nullptr;
  request.body().more = true;
  http::request_serializer<http::buffer_body> serializer{request};
  co_await http::async_write_header(stream, serializer, boost::asio::use_awaitable);
  // A body of 40000 bytes goes as 16384, 16384 and 7232 bytes, with a pause after the first two
  // and none after the last. An empty body skips the loop, and the closing write below completes
  // the message.
  for (std::size_t offset = 0; offset < body.size();) {
    const std::size_t length = std::min(kChunkBytes, body.size() - offset);
    request.body().data = body.data() + offset;
    request.body().size = length;
    request.body().more = true;
    boost::beast::error_code code;
    co_await http::async_write(stream, serializer,
                               boost::asio::redirect_error(boost::asio::use_awaitable, code));
    // While more is true, need_buffer is the normal result of a write: the slice has gone out and
    // the serializer wants the next one. Any other error ends the request as an exception.
    if (code && code != http::error::need_buffer) throw std::system_error(code);
    offset += length;
    if (sent != nullptr) *sent = static_cast<std::int64_t>(offset);
    if (pace.count() > 0 && offset < body.size()) co_await clock.sleep(pace);
  }
  // With no data and more set to false, this last write tells the serializer that the body is
  // complete. The content length set earlier already equals the bytes sent.
  request.body().data = nullptr;
  request.body().size = 0;
  request.body().more = false;
  co_await http::async_write(stream, serializer, boost::asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  co_await http::async_read(stream, buffer, response, boost::asio::use_awaitable);
  // The response has been read by now, so an error on shutdown changes nothing and is dropped. A
  // status other than 200 is returned, not thrown; judging it is left to the caller.
  boost::beast::error_code ignored;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  co_return static_cast<int>(response.result_int());
}

}  // namespace

PhoneUploadDouble::PhoneUploadDouble(boost::asio::any_io_executor executor, Clock& clock,
                                     SignalingClient& client)
    : executor_(executor),
      clock_(clock),
      client_(client),
      folder_(makeFolder()),
      channels_(std::make_shared<platform::MethodChannelBus>(executor)),
      sourceFiles_(platform::MethodChannel(channels_, "marrobel/source_documents")),
      signatureQueue_(executor, "phone signature answers") {
  // As the host does: live-photo pairing is not served, so selections stay as they are.
  channels_->setHostHandler("marrobel/source_documents",
                            [](const std::string&, const platform::MethodValue&) {
                              return platform::MethodResult::notImplemented();
                            });
  preferences_ = platform::PreferenceStore::open(folder_ / "preferences.json");
  // The preferences and the database both live in the temporary folder made for this object, so
  // two doubles share no stored state.
  store_ =
      std::make_unique<store::TaskRepository>(preferences_, folder_ / "support" / "marrobel.sqlite", clock);
  fingerprints_ = std::make_unique<hashing::FileFingerprintService>(*store_, sourceFiles_, sha256_);
  // The responder reads and replaces task_ through these callbacks, so the task can change while
  // an upload is running. That is why run() works on its own copy.
  responder_ = std::make_unique<sending::SignatureResponder>(
      executor, clock, *store_, sourceFiles_, *fingerprints_, sha256_, client,
      sending::SignatureResponder::Owner{[this] { return task_; },
                                         [this](TransferTask task) { task_ = std::move(task); }, [] {}});
  preparation_ = std::make_unique<services::FilePreparationService>(*store_, sourceFiles_, clock);
  // Subscribing comes last, once everything onEvent() uses has been built. Events that arrive
  // before a task exists are dropped there.
  subscription_ = client_.messages().subscribe([this](const PeerEvent& event) { onEvent(event); });
}

// The order matters: the subscription ends first so that no event reaches a half-destroyed object,
// and the store is disposed before the folder with its database is removed. The error_code form of
// remove_all keeps a failed removal from throwing out of the destructor.
PhoneUploadDouble::~PhoneUploadDouble() {
  subscription_.cancel();
  store_->dispose();
  channels_->setHostHandler("marrobel/source_documents", {});
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// Prepares a task from the folder, locks it and offers it; the uploads themselves start later,
// from onEvent(), when the receiver accepts. Failures do not reach the caller as exceptions but
// end up in the phase and error that state() reports. The receiver must already be among the
// client's known receivers.
boost::asio::awaitable<void> PhoneUploadDouble::upload(std::string receiver, std::filesystem::path folder,
                                                       PhoneUploadOptions options) {
  // The coroutine can be resumed after the double is gone. This weak pointer sits in the
  // coroutine's own frame, so it can be tested after each suspension before any member is touched,
  // in the catch block too.
  std::weak_ptr<int> life = life_;
  error_.reset();
  try {
    if (!loaded_) {
      co_await store_->load();
      loaded_ = true;
    }
    const auto& receivers = client_.receivers();
    const auto found = std::find_if(receivers.begin(), receivers.end(),
                                    [&](const ReceiverInstance& r) { return r.instanceId == receiver; });
    if (found == receivers.end()) throw StateError("unknown receiver");
    auto preparing = preparation_->createImplicitTask({}, TransferDeliveryMode::immediate, *found,
                                                      std::nullopt, std::nullopt, selectionOf(folder));
    std::optional<TransferTask> task = co_await std::move(preparing);
    if (life.expired()) co_return;
    if (!task) throw StateError("nothing readable to send");
    task_ = TransferManifest::lock(*task, toDateTime(clock_.systemNow()));
    receiver_ = receiver;
    options_ = options;
    // digests_ runs parallel to the task's file list: entry i is the SHA-256 of file i. run()
    // looks digests up by file index, so both must be replaced together.
    digests_.clear();
    for (const TransferFile& file : task_->fileList())
      digests_.push_back(Sha256::hex(readAll(file.localPath)));
    co_await offer();
  } catch (const std::exception& error) {
    if (life.expired()) co_return;
    fail("failed", errorText(error));
  }
}

// Offers the same locked task again, with the digests already computed and, when none are given,
// the previous options. Files count as held or uploaded until a new acceptance clears those sets.
// Called before a task exists, it ends in the phase "failed".
boost::asio::awaitable<void> PhoneUploadDouble::offerAgain(std::optional<PhoneUploadOptions> options) {
  std::weak_ptr<int> life = life_;
  error_.reset();
  try {
    if (!task_) throw StateError("nothing offered yet");
    if (options) options_ = *options;
    co_await offer();
  } catch (const std::exception& error) {
    if (life.expired()) co_return;
    fail("failed", errorText(error));
  }
}

boost::asio::awaitable<void> PhoneUploadDouble::offer() {
  std::weak_ptr<int> life = life_;
  // If a run holds round 3, this makes the current round 4, and that run leaves at its next
  // comparison. The acceptance then raises it to 5 for the run it starts.
  ++round_;  // uploads of an earlier acceptance stop at their next request
  ++offers_;
  phase_ = "offered";
  allCompleteAck_ = false;
  auto requesting = client_.requestTransfer(*task_);
  const bool queued = co_await std::move(requesting);
  if (life.expired()) co_return;
  // A successful send leaves the phase at "offered"; what follows is driven by the receiver's
  // messages in onEvent().
  if (!queued) fail("failed", "the offer was not delivered");
}

// Drives the double from the receiver's messages. Apart from the unavailable notice, which is
// matched by task alone, an event counts only if it names the current task and comes from the
// receiver the offer went to.
void PhoneUploadDouble::onEvent(const PeerEvent& event) {
  if (!task_) return;
  const std::string& taskId = task_->taskId;
  if (const auto* response = std::get_if<TransferResponse>(&event)) {
    if (response->taskId != taskId || response->fromClientId != receiver_) return;
    if (!response->accepted) {
      fail("refused", response->reason.value_or("refused"));
      return;
    }
    if (!response->backgroundHttpV1) {
      fail("failed", "accepted without an upload offer");
      return;
    }
    ++accepts_;
    // Both sets are emptied before the plan is read, since the plan in this response is the new
    // statement of what the receiver holds. Clearing after notePlan() would throw those entries
    // away and send the files again.
    held_.clear();
    uploaded_.clear();
    notePlan(response->plan);
    const boost::json::object& offer = *response->backgroundHttpV1;
    const std::optional<std::string> address = client_.peerAddress(receiver_);
    const auto* port = offer.if_contains("port");
    const auto* token = offer.if_contains("token");
    if (!address || port == nullptr || !port->is_int64() || token == nullptr || !token->is_string()) {
      fail("failed", "an upload offer without its address, port or token");
      return;
    }
    const auto* mixed = offer.if_contains("mixedUploadPacks");
    // Raising the round in the argument does two things at once: it retires a run still working
    // for an earlier acceptance and gives the new run its number. A missing or non-boolean
    // "mixedUploadPacks" counts as false.
    spawnLogged(executor_,
                run(++round_, *address, static_cast<int>(port->as_int64()), std::string(token->as_string()),
                    mixed != nullptr && mixed->is_bool() && mixed->as_bool()),
                "Phone uploads");
  } else if (const auto* update = std::get_if<TransferPlanUpdate>(&event)) {
    // A plan update during an upload only adds to held_. The running loop tests each index when it
    // gets there, so files reported meanwhile are skipped without a restart.
    if (update->taskId == taskId && update->fromClientId == receiver_) notePlan(update->plan);
  } else if (const auto* control = std::get_if<TransferControl>(&event)) {
    if (control->taskId != taskId || control->fromClientId != receiver_) return;
    if (control->controlType == "all_complete_ack") {
      // The acknowledgement can overtake the HTTP answer to the last upload. The flag is kept so
      // that run() can finish as "completed"; if the run has already reached "uploaded", the phase
      // changes here.
      allCompleteAck_ = true;
      if (phase_ == "uploaded") phase_ = "completed";
    }
  } else if (const auto* receipt = std::get_if<BackgroundHttpReceipt>(&event)) {
    // The answer to an offer of a task the receiver has already completed.
    if (receipt->taskId != taskId || receipt->fromClientId != receiver_) return;
    ++receipts_;
    phase_ = "completed";
  } else if (const auto* unavailable = std::get_if<TransferUnavailable>(&event)) {
    if (unavailable->taskId == taskId) fail("failed", unavailable->reason + " " + unavailable->message);
  } else if (const auto* request = std::get_if<SignatureRequest>(&event)) {
    if (request->taskId != taskId || request->fromClientId != receiver_) return;
    // The request is copied into the closure because the pointer refers into the event, which need
    // not outlive this call. The task is copied only when the answer runs, so it reflects changes
    // made up to then. The predicate lets the responder ask whether the double still exists.
    auto answering = [this, request = *request]() -> boost::asio::awaitable<void> {
      std::weak_ptr<int> life = life_;
      const TransferTask task = *task_;
      auto handling = responder_->handle(task, request, [life] { return !life.expired(); });
      co_await std::move(handling);
    };
    spawnLogged(executor_, signatureQueue_.enqueue(std::move(answering)), "Phone signature answer");
  }
}

// Adds the completed, deduplicated and, if present, received files of a plan to held_, since none
// of them needs sending. Entries are never taken out here. A plan that is not an object is
// ignored, and one that fails to parse is logged and adds nothing.
void PhoneUploadDouble::notePlan(const boost::json::value& plan) {
  if (!plan.is_object()) return;
  try {
    const ReceiverTransferPlan parsed = ReceiverTransferPlan::fromJson(plan.get_object());
    for (std::int64_t index : parsed.completedBitmap.indices()) held_.insert(index);
    for (std::int64_t index : parsed.deduplicatedBitmap.indices()) held_.insert(index);
    if (parsed.receivedBitmap) {
      for (std::int64_t index : parsed.receivedBitmap->indices()) held_.insert(index);
    }
  } catch (const std::exception& error) {
    logWarning("The phone double could not read a plan: " + errorText(error));
  }
}

// held_ comes from the receiver's plans and uploaded_ from this side's own 200 answers, so a file
// is left out as soon as either source accounts for it.
bool PhoneUploadDouble::needed(std::int64_t index) const {
  return !held_.contains(index) && !uploaded_.contains(index);
}

// Records the outcome and prints it, but stops nothing by itself, so callers return afterwards.
// The error stays visible in state() until the next upload() or offerAgain().
void PhoneUploadDouble::fail(std::string phase, std::string error) {
  phase_ = std::move(phase);
  error_ = error;
  std::cerr << "Phone upload: " << error << std::endl;
}

// Walks the file indices once, sending each needed file alone or in a pack and waiting for each
// answer before the next request. It owns the phase only while its round is the current one; a
// superseded run returns without changing phase or error.
boost::asio::awaitable<void> PhoneUploadDouble::run(std::uint64_t round, std::string address, int port,
                                                    std::string token, bool mixed) {
  std::weak_ptr<int> life = life_;
  const TransferTask task = *task_;
  const TransferFiles& files = task.fileList();
  const auto count = static_cast<std::int64_t>(files.size());
  const std::string base = std::string(transport::kBackgroundHttpPathPrefix) + task.taskId + "/";
  phase_ = "uploading";
  int packNumber = 0;
  try {
    for (std::int64_t index = 0; index < count;) {
      if (round != round_) co_return;  // a newer acceptance took over
      if (!needed(index)) {
        ++index;
        continue;
      }
      std::vector<std::int64_t> pack;
      if (options_.packs) {
        // Packs are chosen on a copy in which files no longer needed are marked completed. The
        // positions stay the same, so the returned indices are valid for the task's real list, and
        // the task itself is not altered.
        std::vector<TransferFile> view(files.begin(), files.end());
        for (std::int64_t i = 0; i < count; ++i) {
          if (!needed(i)) view[static_cast<std::size_t>(i)].disposition = TransferFileDisposition::completed;
        }
        transport::BackgroundPackOptions walk;
        walk.targetBytes = kPackTargetBytes;
        pack = transport::backgroundPackIndices(view, index, count, mixed, walk);
      }
      if (options_.pace.count() > 0) co_await clock_.sleep(options_.pace);
      // The pause may have been long enough for the double to go away or for a new offer to be
      // made, so both are tested again before anything is sent.
      if (life.expired() || round != round_) co_return;
      std::vector<std::pair<std::string, std::string>> headers{{"authorization", "Bearer " + token}};
      std::string target = base + std::to_string(index);
      Bytes body;
      // Only two or more members make a pack. An empty result, as when packs are switched off, or
      // a single member goes out as an ordinary upload of the file at index.
      if (pack.size() >= 2) {
        std::vector<Bytes> contents;
        contents.reserve(pack.size());
        std::vector<SmallFilePackEntry> entries;
        std::string list;
        for (std::int64_t member : pack) {
          const auto at = static_cast<std::size_t>(member);
          contents.push_back(readAll(files.at(at).localPath));
          entries.push_back({member, digests_.at(at), contents.back(), nullptr});
          list += (list.empty() ? "" : ",") + std::to_string(member);
        }
        body = encodeSmallFilePackFrame(entries);
        // For index 4 and members 4, 5 and 7 the target ends in "4?pack=4,5,7".
        target += "?pack=" + list;
        headers.emplace_back("x-marrobel-pack", "1");
        // Both forms a phone uses: digests only inside the entries, or a digest of the whole body.
        if (mixed && packNumber % 2 == 0) {
          headers.emplace_back("X-Marrobel-Pack-Digests", "entries");
        } else {
          headers.emplace_back("x-marrobel-sha256", Sha256::hex(body));
        }
        // With mixed, packs 0, 2, 4 carry their digests in the entries and packs 1, 3, 5 a digest
        // of the whole body; without it, each pack has the whole-body digest. The count is local,
        // so the alternation starts afresh with each acceptance.
        ++packNumber;
        packOnTheWay_ = true;
        packBytesSent_ = 0;
      } else {
        // A lone file is treated as a pack of one, so that marking it uploaded and moving the
        // index on work the same way for both forms.
        pack = {index};
        body = readAll(files.at(static_cast<std::size_t>(index)).localPath);
        headers.emplace_back("x-marrobel-sha256", digests_.at(static_cast<std::size_t>(index)));
      }
      const bool isPack = pack.size() >= 2;
      int status = 0;
      try {
        auto putting = httpPut(clock_, address, port, target, std::move(headers), std::move(body),
                               isPack ? options_.pace : std::chrono::milliseconds(0),
                               isPack ? &packBytesSent_ : nullptr);
        status = co_await std::move(putting);
      } catch (...) {
        // The flag is lowered before the exception moves on to the outer handler, so state() does
        // not go on showing a pack in transit after its connection broke.
        if (!life.expired()) packOnTheWay_ = false;
        throw;
      }
      if (life.expired()) co_return;
      packOnTheWay_ = false;
      // The status is counted even when a newer round has begun, because the request really was
      // answered. The round test comes next and keeps an old answer from marking files as uploaded
      // under the new acceptance.
      ++statuses_[status];
      if (round != round_) co_return;
      // One answer other than 200 ends the run without a retry. Files confirmed before it stay in
      // uploaded_, and sending resumes only after another offer is accepted.
      if (status != 200) {
        fail("interrupted", "file " + std::to_string(index) + " answered " + std::to_string(status));
        co_return;
      }
      for (std::int64_t member : pack) uploaded_.insert(member);
      if (isPack) {
        ++packsDone_;
      } else {
        ++singlesDone_;
      }
      // With members 4, 5 and 7 the walk goes on at 8. Index 6, which the pack left out, is not
      // visited again in this run.
      index = pack.back() + 1;
    }
  } catch (const std::exception& error) {
    // When a newer round has taken over, the failure of the old connection is dropped, as it would
    // otherwise overwrite the newer round's phase and error.
    if (life.expired() || round != round_) co_return;
    fail("interrupted", errorText(error));
    co_return;
  }
  // Nothing suspends between the last round test and this line, so the phase still belongs to this
  // run. If the plan already covered every file, the loop sends nothing and ends here directly.
  phase_ = allCompleteAck_ ? "completed" : "uploaded";
}

// Builds a snapshot of the double's progress as JSON. Before a task exists the task id is null and
// no files are left.
boost::json::object PhoneUploadDouble::state() const {
  boost::json::object out;
  out["taskId"] = task_ ? boost::json::value(task_->taskId) : boost::json::value(nullptr);
  out["phase"] = phase_;
  out["offers"] = offers_;
  out["accepts"] = accepts_;
  boost::json::object statuses;
  // JSON keys are strings, so five answers of 200 appear as "200": 5.
  for (const auto& [status, count] : statuses_) statuses[std::to_string(status)] = count;
  out["statuses"] = std::move(statuses);
  out["packsDone"] = packsDone_;
  out["singlesDone"] = singlesDone_;
  out["packOnTheWay"] = packOnTheWay_;
  out["packBytesSent"] = packBytesSent_;
  std::int64_t left = 0;
  if (task_) {
    // Each needed file adds one, as the bool converts to 0 or 1. With 10 files, 4 held and 3
    // others uploaded, 3 are left.
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(task_->fileList().size()); ++i) left += needed(i);
  }
  out["filesLeft"] = left;
  out["allCompleteAck"] = allCompleteAck_;
  out["receipts"] = receipts_;
  out["error"] = error_ ? boost::json::value(*error_) : boost::json::value(nullptr);
  return out;
}

}  // namespace marrobel::harness
