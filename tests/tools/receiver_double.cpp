/*
 * Turns transfer requests arriving on a signaling client into scripted answers and records the
 * traffic in both directions. A request takes the lock, draws a script and runs as a coroutine:
 * signature rounds, delay, then the answer, where an acceptance opens a session that replaces the
 * previous one. Rounds and incoming signature responses meet through a table of waiting pages
 * keyed by request id. Plans are built from the session's task and marks, so both are set before
 * the first plan is made. Coroutines check a weak life token after they resume, before touching
 * members again.
 */
#include "tools/receiver_double.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "app/models/transfer_bitmap.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/json.hpp"
#include "app/utils/log.hpp"
#include "app/utils/time.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tools/harness_imports.hpp"

namespace marrobel::harness {

namespace json = boost::json;

namespace {

// A missing key and a value that is not a string both give an empty string, which takeRequest
// treats as an absent task id.
std::string textOr(const json::object& object, std::string_view key) {
  return jsonStringIfString(object, key).value_or("");
}

// A JSON number that is a whole number within 64 bits.
std::optional<std::int64_t> wholeNumber(const json::value& value) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    // Above INT64_MAX the cast below would no longer keep the value.
    if (value.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value.get_uint64());
  }
  if (value.is_double()) {
    const double number = value.get_double();
    // The bound lies just under 2^63 (about 9.223e18), so the cast below stays in range. 3.0 gives
    // 3, while 3.5, infinity and NaN give none.
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) >= 9.2e18) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

bool isLowerHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Whether a signature value has the form its kind answers with.
bool valueHasKindForm(const std::string& kind, std::string_view value) {
  // The live-photo digest is checked in full, and uppercase hex fails. For the other kinds the
  // prefix alone decides; what follows the colon is not looked at.
  if (kind == "live_photo_sha256") return isLowerHex64(value);
  if (kind == "probe") return value.starts_with("probe-sha256-v1:");
  if (kind == "full") return value.starts_with("sample-sha256-v3:");
  return false;
}

}  // namespace

ReceiverDouble::ReceiverDouble(boost::asio::any_io_executor executor, SignalingClient& client, Clock& clock)
    : executor_(std::move(executor)), client_(client), clock_(clock) {
  subscription_ = client_.messages().subscribe([this](const PeerEvent& event) { handleEvent(event); });
}

// Members are destroyed in reverse order of declaration, so life_, declared last, goes first and
// the coroutines' weak pointers expire before the other members go.
ReceiverDouble::~ReceiverDouble() = default;

void ReceiverDouble::handleEvent(const PeerEvent& event) {
  if (const auto* request = std::get_if<TransferRequest>(&event)) {
    takeRequest(*request);
    return;
  }
  // Recorded before any handler runs, so an event that a handler then ignores still appears in
  // events().
  events_.push_back(event);
  if (const auto* signal = std::get_if<Signal>(&event)) handleChannelSignal(*signal);
  if (const auto* response = std::get_if<SignatureResponse>(&event)) {
    handleSignatureResponse(*response);
  } else if (const auto* planRequest = std::get_if<TransferPlanRequest>(&event)) {
    handlePlanRequest(*planRequest);
  }
}

void ReceiverDouble::takeRequest(const TransferRequest& event) {
  ++counts_.requests;
  const std::string taskId = textOr(*event.task, "taskId");
  const std::string digest = textOr(*event.task, "manifestDigest");
  // Without a task id or a sender there is nothing to address an answer to, so the request is
  // counted and dropped.
  if (taskId.empty() || event.fromClientId.empty()) {
    ++counts_.unreadableRequests;
    return;
  }
  // This comes before the manifest is read: a duplicate or a busy offer uses up no queued script
  // and does not appear in requests(). The same task id from the same sender with another digest
  // is not a duplicate and gets the busy answer.
  if (handling_) {
    if (handling_->taskId == taskId && handling_->senderClientId == event.fromClientId &&
        handling_->manifestDigest == digest) {
      ++counts_.duplicatesDropped;
    } else {
      ++counts_.busyWhileHandling;
      TransferAnswer busy;
      busy.peer = event.fromClientId;
      busy.taskId = taskId;
      busy.reason = "receiver_busy";
      answer(std::move(busy));
    }
    return;
  }

  ReceivedRequest received;
  try {
    received.task = TransferTask::fromIncomingManifest(*event.task, event.fromClientId, event.senderName,
                                                       toDateTime(clock_.systemNow()), event.deviceKey,
                                                       event.identityPublicKey);
  } catch (const FormatError& error) {
    // The lock is not taken yet and no script has been drawn, so the next request starts afresh.
    logWarning("The receiver double could not read a transfer request: " + std::string(error.what()));
    ++counts_.unreadableRequests;
    return;
  }
  received.from = event;
  received.senderName = event.senderName;
  received.senderPlatform = event.senderPlatform;
  for (const auto& member : *event.task) {
    if (member.key() != "files") received.header.emplace(member.key(), member.value());
  }
  received.at = clock_.steadyNow();
  requests_.push_back(std::move(received));

  ReceiverScript script = defaultScript_;
  if (!scripts_.empty()) {
    script = std::move(scripts_.front());
    scripts_.pop_front();
  }
  // Taken before the coroutine is spawned, so a second offer arriving before it first runs already
  // finds the lock.
  handling_ = Lock{taskId, event.fromClientId, digest};
  // Passed as an index, because requests_ may reallocate while the coroutine is suspended.
  spawnLogged(executor_, handleRequest(requests_.size() - 1, std::move(script)), "Receiver double request");
}

boost::asio::awaitable<void> ReceiverDouble::handleRequest(std::size_t requestIndex, ReceiverScript script) {
  std::weak_ptr<int> life = life_;
  // Copies, since later requests can grow requests_ during the waits below and a reference into it
  // would dangle.
  const TransferTask task = requests_[requestIndex].task;
  const std::string sender = requests_[requestIndex].from.fromClientId;

  if (script.answer == ReceiverScript::Answer::accept) {
    for (const auto& round : script.signatureRounds) {
      auto running = runRound(round, task, sender);
      const bool answered = co_await std::move(running);
      if (life.expired()) co_return;
      if (!answered) {
        // The real receiver cannot plan without the answers: it refuses and fails the task.
        handling_.reset();
        TransferAnswer refusal;
        refusal.peer = sender;
        refusal.taskId = task.taskId;
        refusal.reason = "destination_unavailable";
        answer(std::move(refusal));
        co_return;
      }
    }
  }
  // The lock is still held here, so another offer during the delay is answered as busy.
  if (script.answerDelay > Duration::zero()) {
    co_await clock_.sleep(script.answerDelay);
    if (life.expired()) co_return;
  }

  // Released for every kind of answer, silence included, so a silent script does not keep later
  // offers busy.
  handling_.reset();
  TransferAnswer reply;
  reply.peer = sender;
  reply.taskId = task.taskId;
  switch (script.answer) {
    case ReceiverScript::Answer::silent:
      co_return;
    case ReceiverScript::Answer::refuse:
      reply.reason = script.reason;
      answer(std::move(reply));
      co_return;
    case ReceiverScript::Answer::busy:
      reply.reason = "receiver_busy";
      answer(std::move(reply));
      co_return;
    case ReceiverScript::Answer::accept:
      break;
  }

  // A new number makes the window loop of an earlier session stop at its next check.
  ++session_;
  senderClientId_ = sender;
  activeTask_ = task;
  sessionScript_ = std::move(script);
  // The plans of the earlier session go, so a plan request can be met from this session's windows
  // alone.
  windowPlans_.clear();
  const auto fileCount = static_cast<std::int64_t>(task.fileList().size());
  // With 10 files and a first window of 64 the plan covers 0 to 10; a negative setting gives an
  // empty window. After a first window of 0, the next window also starts at 0 and replaces the
  // plan stored there.
  const std::int64_t end = std::clamp<std::int64_t>(sessionScript_.firstWindow, 0, fileCount);
  ReceiverTransferPlan plan = planFor(0, end);
  windowPlans_[0] = plan;
  preparedThrough_ = end;
  reply.accepted = true;
  reply.plan = plan.toJson();
  reply.backgroundHttpRequested = sessionScript_.backgroundHttpRequested;
  windows_.push_back({std::move(plan), true, false, clock_.steadyNow()});
  answer(std::move(reply));
  if (sessionScript_.automaticWindows && end < fileCount) {
    spawnLogged(executor_, sendWindowsInTurn(session_), "Receiver double windows");
  }
}

boost::asio::awaitable<bool> ReceiverDouble::requestSignatures(SignatureRound round) {
  if (!activeTask_ || !senderClientId_) co_return false;
  // Copied because a new acceptance during the round may replace activeTask_ and senderClientId_.
  const TransferTask task = *activeTask_;
  const std::string sender = *senderClientId_;
  auto running = runRound(std::move(round), task, sender);
  co_return co_await std::move(running);
}

boost::asio::awaitable<bool> ReceiverDouble::runRound(SignatureRound round, TransferTask task,
                                                      std::string sender) {
  std::weak_ptr<int> life = life_;
  const bool livePhoto = round.kind == "live_photo_sha256";
  const std::size_t groupSize = livePhoto ? kLivePhotoGroupSize : kGroupSize;
  const std::size_t pageSize = livePhoto ? kLivePhotoPageSize : kPageSize;
  const std::size_t total = round.indices.size();
  const auto& files = task.fileList();

  // For 600 "probe" indices the groups are 0 to 500 and 500 to 600, with pages 0 to 250, 250 to
  // 500 and 500 to 600. The second group is not sent until the first is settled. An empty round
  // sends nothing and gives true.
  for (std::size_t groupStart = 0; groupStart < total; groupStart += groupSize) {
    if (round.delayBeforeGroup > Duration::zero()) {
      co_await clock_.sleep(round.delayBeforeGroup);
      if (life.expired()) co_return false;
    }
    const std::size_t groupEnd = std::min(groupStart + groupSize, total);
    std::vector<std::pair<std::string, Completer<void>>> waits;
    for (std::size_t pageStart = groupStart; pageStart < groupEnd; pageStart += pageSize) {
      const std::size_t pageEnd = std::min(pageStart + pageSize, groupEnd);
      // The counter runs on across rounds and tasks, so asking the same round twice gives
      // different ids and a late answer cannot match a newer page.
      const std::string requestId =
          task.taskId + "-" + round.kind + "-" + std::to_string(signatureRequestCounter_++);
      PageWaiter waiter;
      // The position that the page pushed below will take. An index stays valid when pages_
      // reallocates.
      waiter.page = pages_.size();
      waiter.taskId = task.taskId;
      waiter.sender = sender;
      waiter.kind = round.kind;
      waiter.files = task.files;
      json::array items;
      for (std::size_t i = pageStart; i < pageEnd; ++i) {
        const std::int64_t index = round.indices[i];
        json::object item;
        item["index"] = index;
        // An index outside the file list is still asked for, with an empty id.
        // handleSignatureResponse takes no answer naming it, so such a page can end only by timing
        // out.
        const bool known = index >= 0 && static_cast<std::size_t>(index) < files.size();
        item["fileId"] = known ? files[static_cast<std::size_t>(index)].id : std::string();
        if (auto found = round.candidateFingerprints.find(index);
            livePhoto && found != round.candidateFingerprints.end()) {
          json::array candidates;
          for (const auto& fingerprint : found->second) candidates.emplace_back(fingerprint);
          item["candidateFingerprints"] = std::move(candidates);
        }
        items.emplace_back(std::move(item));
        // The answer must hold as many items as this set. A repeated index within a page adds an
        // item but no entry here, so the indices of a round should be distinct.
        waiter.pending.insert(index);
      }
      SignaturePage page;
      page.taskId = task.taskId;
      page.requestId = requestId;
      page.kind = round.kind;
      page.items = items;
      page.progressOffset = static_cast<std::int64_t>(pageStart);
      page.progressTotal = static_cast<std::int64_t>(total);
      page.sentAt = clock_.steadyNow();
      pages_.push_back(std::move(page));
      // The waiter is erased when its answer comes, so the loop below waits on its own copy of the
      // completer.
      waits.emplace_back(requestId, waiter.done);
      // Registered before the request goes out, so an answer finds its waiter however soon it
      // comes.
      pageWaiters_.insert_or_assign(requestId, std::move(waiter));
      client_.requestFileSignatures(items, round.kind, static_cast<std::int64_t>(pageStart),
                                    static_cast<std::int64_t>(total), requestId, sender, task.taskId);
    }

    // Every page of the group was sent at once; each is given 60 seconds from then.
    const SteadyTime deadline = clock_.steadyNow() + kSignaturePageWait;
    bool failed = false;
    for (auto& [requestId, done] : waits) {
      bool timedOut = false;
      if (!done.isCompleted()) {
        // The pages are awaited in turn against one deadline: if the first took 20 seconds, the
        // second has at most 40 left. A page answered in the meantime is passed over above without
        // waiting.
        const Duration left = deadline - clock_.steadyNow();
        if (left <= Duration::zero()) {
          timedOut = true;
        } else {
          try {
            co_await done.wait(left, clock_);
          } catch (const TimeoutError&) {
            timedOut = true;
          } catch (...) {
            if (life.expired()) co_return false;
            throw;
          }
        }
      }
      // Checked before pageWaiters_ and pages_ are touched, since the double may have gone during
      // the wait.
      if (life.expired()) co_return false;
      if (!timedOut) continue;
      const auto found = pageWaiters_.find(requestId);
      if (found != pageWaiters_.end()) {
        pages_[found->second.page].timedOut = true;
        // A live-photo page without an answer counts as an answer without values; the others fail.
        if (livePhoto) pages_[found->second.page].values.emplace();
        // With its waiter gone, an answer that comes after the time-out is counted as ignored.
        pageWaiters_.erase(found);
      }
      ++counts_.signaturePageTimeouts;
      if (!livePhoto) failed = true;
    }
    // Tested after the whole group has been waited for, so each of its pages has its outcome
    // recorded; later groups are not sent.
    if (failed) co_return false;
  }
  co_return true;
}

void ReceiverDouble::handleSignatureResponse(const SignatureResponse& response) {
  const auto found = pageWaiters_.find(response.requestId);
  if (found == pageWaiters_.end() || found->second.done.isCompleted()) {
    ++counts_.signatureResponsesIgnored;
    return;
  }
  PageWaiter& waiter = found->second;
  // Ignoring leaves the waiter in place, so a correct answer to the same request can still be
  // taken before the deadline.
  const auto ignore = [this] { ++counts_.signatureResponsesIgnored; };
  if (response.taskId != waiter.taskId || response.fromClientId != waiter.sender ||
      response.kind != waiter.kind || !response.items.is_array() ||
      response.items.get_array().size() != waiter.pending.size()) {
    return ignore();
  }
  const auto& files = *waiter.files;
  // Collected apart from the page, so a bad entry halfway through leaves the page unanswered. The
  // equal count, the membership in pending and the refusal of repeats together mean that each
  // index asked for is answered exactly once.
  std::map<std::int64_t, std::optional<std::string>> values;
  for (const auto& entry : response.items.get_array()) {
    if (!entry.is_object()) return ignore();
    const auto& item = entry.get_object();
    const json::value* indexValue = jsonFind(item, "index");
    const auto index = indexValue != nullptr ? wholeNumber(*indexValue) : std::nullopt;
    if (!index || !waiter.pending.contains(*index) || *index < 0 ||
        static_cast<std::size_t>(*index) >= files.size() || values.contains(*index)) {
      return ignore();
    }
    const auto fileId = jsonStringIfString(item, "fileId");
    if (!fileId || *fileId != files[static_cast<std::size_t>(*index)].id) return ignore();
    const json::value* value = jsonFind(item, "value");
    // A missing value counts like null: the sender answered but has no signature for this file.
    if (value == nullptr || value->is_null()) {
      values.emplace(*index, std::nullopt);
    } else if (value->is_string() && valueHasKindForm(waiter.kind, value->get_string())) {
      values.emplace(*index, std::string(value->get_string()));
    } else {
      return ignore();
    }
  }
  ++counts_.signatureResponsesTaken;
  pages_[waiter.page].values = std::move(values);
  // Copied out first, because erasing the entry destroys the waiter that `waiter` refers to.
  Completer<void> done = waiter.done;
  pageWaiters_.erase(found);
  done.complete();
}

void ReceiverDouble::handlePlanRequest(const TransferPlanRequest& request) {
  // The start must be exactly that of a window already planned. With windows at 0, 64 and 576, a
  // request for 64 is answered and one for 100 is ignored.
  const bool answerable = activeTask_ && senderClientId_ && request.taskId == activeTask_->taskId &&
                          request.fromClientId == *senderClientId_ && request.rangeStart &&
                          *request.rangeStart >= 0 &&
                          *request.rangeStart < static_cast<std::int64_t>(activeTask_->fileList().size()) &&
                          windowPlans_.contains(*request.rangeStart);
  if (!answerable) {
    ++counts_.planRequestsIgnored;
    return;
  }
  ++counts_.planRequestsAnswered;
  const ReceiverTransferPlan& plan = windowPlans_.at(*request.rangeStart);
  // The stored plan goes out again unchanged, and preparedThrough_ does not move.
  client_.sendReceiverPlanUpdate(plan, *senderClientId_, activeTask_->taskId);
  windows_.push_back({plan, false, true, clock_.steadyNow()});
}

void ReceiverDouble::answer(TransferAnswer reply) {
  ++counts_.answers;
  answers_.push_back(reply);
  client_.respondToTransfer(std::move(reply));
}

ReceiverTransferPlan ReceiverDouble::planFor(std::int64_t start, std::int64_t end) const {
  const TransferTask& task = *activeTask_;
  const auto fileCount = static_cast<std::int64_t>(task.fileList().size());
  const PlanMarks& marks = sessionScript_.marks;
  // Sets the marks that fall in the half-open window and tells whether there were any. For marks
  // 10 and 70 and the window 64 to 576, only bit 70 is set.
  const auto inWindow = [&](const std::set<std::int64_t>& indices, TransferBitmap& bitmap) {
    bool any = false;
    for (auto it = indices.lower_bound(start); it != indices.end() && *it < end; ++it) {
      bitmap.set(*it);
      any = true;
    }
    return any;
  };
  ReceiverTransferPlan plan;
  plan.manifestDigest = task.manifestDigest;
  plan.fileCount = fileCount;
  // The bitmaps span the whole task, not the window, so bits are set by file index without
  // subtracting the start.
  plan.completedBitmap = TransferBitmap(fileCount);
  plan.deduplicatedBitmap = TransferBitmap(fileCount);
  inWindow(marks.completed, plan.completedBitmap);
  inWindow(marks.deduplicated, plan.deduplicatedBitmap);
  TransferBitmap received(fileCount);
  // Left unset when the window has no received file, unlike the other two bitmaps, which are
  // present even when empty.
  if (inWindow(marks.received, received)) plan.receivedBitmap = std::move(received);
  for (auto it = marks.partialOffsets.lower_bound(start); it != marks.partialOffsets.end() && it->first < end;
       ++it) {
    plan.partialFiles.push_back(
        {it->first, task.fileList()[static_cast<std::size_t>(it->first)].id, it->second});
  }
  plan.rangeStart = start;
  plan.preparedThrough = end;
  return plan;
}

std::int64_t ReceiverDouble::releaseWindows(std::int64_t count) {
  // Stops early when there is no session or no window left, so the result can be less than the
  // count asked for.
  std::int64_t sent = 0;
  while (sent < count && sendNextWindow()) ++sent;
  return sent;
}

bool ReceiverDouble::sendNextWindow() {
  if (!activeTask_ || !senderClientId_) return false;
  const auto fileCount = static_cast<std::int64_t>(activeTask_->fileList().size());
  if (preparedThrough_ >= fileCount) return false;
  const std::int64_t start = preparedThrough_;
  // A window size below 1 counts as 1, so each call moves forward and the loops that call this
  // come to an end. For 600 files with the default sizes, the windows after the first are 64 to
  // 576 and 576 to 600.
  const std::int64_t end = std::min(start + std::max<std::int64_t>(sessionScript_.windowSize, 1), fileCount);
  ReceiverTransferPlan plan = planFor(start, end);
  windowPlans_[start] = plan;
  preparedThrough_ = end;
  client_.sendReceiverPlanUpdate(plan, *senderClientId_, activeTask_->taskId);
  windows_.push_back({std::move(plan), false, false, clock_.steadyNow()});
  return true;
}

boost::asio::awaitable<void> ReceiverDouble::sendWindowsInTurn(std::uint64_t session) {
  std::weak_ptr<int> life = life_;
  for (;;) {
    // Read afresh on each turn from the current session's script.
    const Duration delay = sessionScript_.windowDelay;
    if (delay > Duration::zero()) {
      co_await clock_.sleep(delay);
    } else {
      // Without a delay the loop still gives up its turn, so other work on the executor can run
      // between two windows.
      co_await boost::asio::post(executor_, boost::asio::use_awaitable);
    }
    // The life token is tested first, because session_ is itself a member of the double.
    if (life.expired() || session != session_) co_return;
    // releaseWindows may send windows in between: both move the same preparedThrough_, so no
    // window is skipped or sent twice.
    if (!sendNextWindow()) co_return;
  }
}

}  // namespace marrobel::harness
