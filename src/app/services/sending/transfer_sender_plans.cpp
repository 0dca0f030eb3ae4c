/*
 * Merges the receiver's plan into the active task one window of file indices at a time and lets
 * the sender wait for the next window. A window covers rangeStart up to, but not including,
 * preparedThrough, and has to begin at the sender's own preparedThrough, the boundary below which
 * files are decided. An update is checked, merged in memory and stored; only then does the
 * boundary move and the waiter wake. A waiting coroutine tests the boundary again after each wake
 * and repeats its plan request while nothing arrives. A session number taken before an await
 * decides whether the work after it still counts.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/models/receiver_transfer_plan.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/sending/imports.hpp"

namespace marrobel::sending {
namespace {

// The file as the receiver's plan marks it; `hostingBackgroundDownload` keeps files the receiver already
// fetched in the background.
TransferFile planned(const TransferFile& file, bool received, bool completed, bool deduplicated,
                     std::optional<std::int64_t> partialOffset, bool hostingBackgroundDownload) {
  // The order of the tests is the precedence: a 500-byte file marked both received and completed
  // comes out as received, with 500 bytes acknowledged.
  if (received) {
    return file.copyWith(
        {.acknowledgedBytes = file.size, .disposition = TransferFileDisposition::received, .skipped = false});
  }
  if (completed) {
    return file.copyWith({.acknowledgedBytes = file.size,
                          .disposition = TransferFileDisposition::completed,
                          .skipped = false});
  }
  if (deduplicated) {
    return file.copyWith({.acknowledgedBytes = file.size,
                          .disposition = TransferFileDisposition::deduplicated,
                          .skipped = true});
  }
  if (file.sourceUnavailable()) return file.copyWith({.acknowledgedBytes = 0, .skipped = true});
  if (hostingBackgroundDownload && file.disposition == TransferFileDisposition::received) return file;
  // Offset 0 falls through to pending, as there is nothing to resume. Offset 300 in a 1000-byte
  // file gives partial with 300 bytes acknowledged.
  if (partialOffset && *partialOffset >= 1) {
    return file.copyWith({.acknowledgedBytes = *partialOffset,
                          .disposition = TransferFileDisposition::partial,
                          .skipped = false});
  }
  return file.copyWith(
      {.acknowledgedBytes = 0, .disposition = TransferFileDisposition::pending, .skipped = false});
}

}  // namespace

boost::asio::awaitable<void> TransferSender::applyReceiverPlan(const ReceiverTransferPlan& plan) {
  if (!activeTask) throw StateError("No active task");
  // The checks and the merge work on this snapshot. activeTask is replaced only after every check
  // has passed, so a rejected plan leaves the task as it was.
  const TransferTask task = *activeTask;
  const TransferFiles& files = task.fileList();
  const auto fileCount = static_cast<std::int64_t>(files.size());
  if (plan.manifestDigest != task.manifestDigest || plan.fileCount != fileCount) {
    throw FormatError("manifest_mismatch");
  }

  std::vector<bool> seen(files.size(), false);
  for (const PartialTransferFile& partial : plan.partialFiles) {
    if (partial.index < 0 || partial.index >= fileCount) throw FormatError("invalid_partial_file");
    const auto index = static_cast<std::size_t>(partial.index);
    const TransferFile& file = files[index];
    if (partial.fileId != file.id || partial.offset < 0 || partial.offset > file.size ||
        plan.completedBitmap.isSet(partial.index) || plan.deduplicatedBitmap.isSet(partial.index) ||
        seen[index]) {
      throw FormatError("invalid_partial_file");
    }
    seen[index] = true;
  }
  if (plan.rangeStart != preparedThrough) throw FormatError("non_contiguous_receiver_plan");

  // Slots count from the start of the window: in a window from 64 to 128, file 70 has slot 6. An
  // empty slot means the plan gives no partial offset.
  std::vector<std::optional<std::int64_t>> partialOffsets(
      static_cast<std::size_t>(plan.preparedThrough - plan.rangeStart));
  for (const PartialTransferFile& partial : plan.partialFiles) {
    partialOffsets[static_cast<std::size_t>(partial.index - plan.rangeStart)] = partial.offset;
  }
  TransferFileEdit next(task.files);
  std::vector<std::int64_t> changed;
  for (std::int64_t index = plan.rangeStart; index < plan.preparedThrough; ++index) {
    const bool completed = plan.completedBitmap.isSet(index);
    const bool deduplicated = plan.deduplicatedBitmap.isSet(index);
    if (completed && deduplicated) throw FormatError("overlapping_receiver_plan");
    const bool received = plan.receivedBitmap && plan.receivedBitmap->isSet(index);
    const auto at = static_cast<std::size_t>(index);
    TransferFile file =
        planned(files[at], received, completed, deduplicated,
                partialOffsets[static_cast<std::size_t>(index - plan.rangeStart)], hostingBackgroundDownload);
    if (file.acknowledgedBytes != files[at].acknowledgedBytes || file.skipped != files[at].skipped ||
        file.disposition != files[at].disposition) {
      changed.push_back(index);
    }
    if (!(file == files[at])) next.change(at) = std::move(file);
  }

  std::optional<TransferTaskStatus> status;
  if (plan.rangeStart == 0) status = TransferTaskStatus::connecting;
  activeTask = task.copyWith({.clearError = true, .files = next.finish(), .status = status}, now());
  const std::uint64_t session = sessionGeneration;
  TransferTask stored = *activeTask;
  // Without a changed file the task itself still needs storing, for the cleared error and, in the
  // first window, the new status.
  if (!changed.empty()) {
    co_await store.persistFileUpdates(std::move(stored), std::move(changed));
  } else {
    co_await store.persistTaskState(std::move(stored));
  }
  // The window counts once its files are stored, and only for the session it was planned for.
  if (!isCurrent(session)) co_return;
  // The boundary moves before the wake, because the loop in waitUntilFilePrepared tests it and
  // would wait again on the old value.
  preparedThrough = plan.preparedThrough;
  completeWindowWaiter();
  notifyListeners();
}

boost::asio::awaitable<void> TransferSender::handlePlanUpdate(const TransferPlanUpdate& event) {
  if (!event.plan.is_object()) {
    co_await fail(std::string(sender_text::kInvalidWindow), true);
    co_return;
  }
  const std::uint64_t session = sessionGeneration;
  // A catch handler cannot contain co_await, so it keeps only the text and fail() is awaited after
  // it.
  std::string error;
  try {
    const ReceiverTransferPlan plan = ReceiverTransferPlan::fromJson(event.plan.get_object());
    // A window sent again (the answer to a plan request that crossed the window itself) is already applied.
    if (plan.rangeStart < preparedThrough && plan.preparedThrough <= preparedThrough) co_return;
    // With the boundary at 128, a window from 64 to 128 was dropped above as a repeat, while one
    // from 64 to 192 is rejected here.
    if (plan.rangeStart != preparedThrough) throw FormatError("non_contiguous_receiver_plan");
    co_await applyReceiverPlan(plan);
  } catch (const std::exception& failure) {
    error = errorText(failure);
  }
  if (error.empty() || !isCurrent(session)) co_return;
  co_await fail(std::string(sender_text::kInvalidWindow) + ": " + error, true);
}

// Returns once the file lies below the boundary, but also on cancel, close or a new session, so a
// normal return does not prove that the file is prepared.
boost::asio::awaitable<void> TransferSender::waitUntilFilePrepared(std::int64_t fileIndex) {
  const std::uint64_t session = sessionGeneration;
  windowDeadline = clock.steadyNow() + kWindowTimeout;
  // Clears the deadline on each way out, exceptions included. After a session change the member
  // may hold the new session's deadline and is left alone.
  struct ClearDeadline {
    TransferSender& sender;
    std::uint64_t session;
    ~ClearDeadline() {
      if (sender.isCurrent(session)) sender.windowDeadline.reset();
    }
  } clearDeadline{*this, session};

  while (fileIndex >= preparedThrough && !canceled && !sessionClosed && isCurrent(session)) {
    const SteadyTime current = clock.steadyNow();
    if (current >= *windowDeadline) throw TimeoutError(std::string(sender_text::kWindowTimeout));
    if (!windowWaiter) windowWaiter.emplace();
    const Completer<void> waiter = *windowWaiter;
    // Never waits past the deadline: with a 10 s interval and 4 s left, the slice is 4 s.
    const Duration slice = std::min<Duration>(kPlanRequestInterval, *windowDeadline - current);
    bool timedOut = false;
    try {
      co_await waiter.wait(slice, clock);
    } catch (const TimeoutError&) {
      timedOut = true;
    }
    if (!timedOut) continue;
    if (canceled || sessionClosed || !isCurrent(session)) co_return;
    if (receiverClientId && activeTask) {
      try {
        co_await signaling.requestReceiverPlan(*receiverClientId, activeTask->taskId, preparedThrough);
      } catch (const std::exception& error) {
        logDebug("Plan request not sent: " + errorText(error));
      }
    }
  }
}

void TransferSender::completeWindowWaiter() {
  if (!windowWaiter) return;
  // The member is emptied before the completion, so a loop that wakes and has to wait again
  // creates a new waiter instead of finding the completed one.
  Completer<void> waiter = std::move(*windowWaiter);
  windowWaiter.reset();
  waiter.tryComplete();
}

}  // namespace marrobel::sending
