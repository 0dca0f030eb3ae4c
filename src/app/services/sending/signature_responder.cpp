/*
 * Answers a peer's request for signatures of the files in a transfer task. A request is checked as
 * a whole, the items that need work are computed with bounded concurrency, new values are written
 * back to the active task, and a single answer covers every item, with null where there is no
 * value. The progress figures are shared by the whole object, so `stillCurrent` is asked again
 * after waits and before progress is touched; once it says no, the run leaves the figures alone
 * and sends nothing. Failures of single digests are logged and become null, while other failures
 * end the run and reach the awaiting caller.
 */
#include "app/services/sending/signature_responder.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cmath>
#include <exception>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/async.hpp"
#include "app/utils/concurrency.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"
#include "app/utils/time.hpp"

// g++ 12 reports asio's coroutine-frame allocator (aligned_alloc, released by its matching operator delete)
// as mismatched once a large coroutine is inlined; it is a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/services/sending/imports.hpp"

namespace marrobel::sending {

namespace json = boost::json;

// One accepted item of a request, in request order.
struct SignatureResponder::Item {
  // Position in the task's file list; parseRequest has checked its range and that the file there
  // carries `fileId`.
  std::int64_t index = 0;
  std::string fileId;
  // When false the item is still answered, with a null value, and counts as done from the start.
  bool needsWork = false;
  // For "live_photo_sha256": the receiver's candidate fingerprints, when it sent any.
  std::optional<std::set<std::string>> candidates;
  // Stays empty when nothing was computed, hashing failed or no candidate matched; the answer then
  // carries null.
  std::optional<std::string> value;
};

// A request that passed every check.
struct SignatureResponder::Request {
  // A private copy, so the indexes checked by parseRequest stay valid for it even if the active
  // task is replaced meanwhile.
  TransferTask task;
  std::string peer;
  std::string requestId;
  std::string kind;
  // Items counted as done before this request; parseRequest keeps this plus the number of items
  // within `progressTotal`.
  std::int64_t progressOffset = 0;
  std::int64_t progressTotal = 0;
  std::vector<Item> items;
};

namespace {

// A file index from the receiver: a whole number naming one of `fileCount` files. Reals count only when
// finite and whole; anything else is a bad value.
std::optional<std::int64_t> fileIndex(const json::value& value, std::size_t fileCount) {
  // With 3 files, 2 and 2.0 both name the last one, while 3, -1 and 2.5 are refused.
  if (value.is_int64()) {
    const std::int64_t number = value.get_int64();
    if (number >= 0 && static_cast<std::uint64_t>(number) < fileCount) return number;
    return std::nullopt;
  }
  if (value.is_uint64()) {
    const std::uint64_t number = value.get_uint64();
    if (number < fileCount) return static_cast<std::int64_t>(number);
    return std::nullopt;
  }
  if (value.is_double()) {
    const double number = value.get_double();
    // NaN fails every comparison; file counts are far below 2^53, so the bound is exact.
    if (number >= 0 && number < static_cast<double>(fileCount) && std::trunc(number) == number) {
      return static_cast<std::int64_t>(number);
    }
  }
  return std::nullopt;
}

// The candidate fingerprints of an item: none when absent; a bad value (nullopt in `valid`) unless a list
// of 1 to 32 texts that are all sample or all probe fingerprints.
struct Candidates {
  bool valid = true;
  std::optional<std::set<std::string>> fingerprints = {};
};

// An explicit JSON null counts as absent. The size limit applies to the list as sent, before the
// set drops duplicates.
Candidates candidatesOf(const json::object& item) {
  const json::value* value = item.if_contains("candidateFingerprints");
  if (value == nullptr || value->is_null()) return {};
  const json::array* list = value->if_array();
  if (list == nullptr || list->empty() || list->size() > SignatureResponder::kMaxCandidates) {
    return {.valid = false};
  }
  // Both flags start true and each entry can only clear them. One sample and one probe fingerprint
  // together clear both, so a mixed list is refused; hashSourceFile relies on this when it looks
  // at one candidate to tell the kind of all.
  bool allSample = true;
  bool allProbe = true;
  std::set<std::string> fingerprints;
  for (const json::value& entry : *list) {
    const json::string* text = entry.if_string();
    if (text == nullptr) return {.valid = false};
    allSample = allSample && FileFingerprintService::isSampleFingerprint(*text);
    allProbe = allProbe && FileFingerprintService::isProbeFingerprint(*text);
    fingerprints.emplace(*text);
  }
  if (!allSample && !allProbe) return {.valid = false};
  return {.valid = true, .fingerprints = std::move(fingerprints)};
}

bool isKnownKind(std::string_view kind) {
  return kind == SignatureResponder::kProbeKind || kind == SignatureResponder::kFullKind ||
         kind == SignatureResponder::kDigestKind;
}

bool isLocalSource(std::string_view path) {
  return path.find("://") == std::string_view::npos;
}

// Whether an accepted item is computed; the others are answered without a value.
bool needsWork(const TransferFile& file, std::string_view kind, bool hasCandidates) {
  // Without a readable source there is nothing to compute, whatever the kind; the item gets null
  // instead of failing the request.
  if (file.sourceUnavailable() || file.localPath.empty()) return false;
  if (kind != SignatureResponder::kDigestKind) return true;
  // Sample fingerprints cover a large file only in part, so the receiver confirms a sample match of any file
  // with the whole-file digest, naming the fingerprints that matched; live-photo resources are asked for
  // their digest with or without candidates.
  return file.isLivePhotoResource() || hasCandidates;
}

}  // namespace

SignatureResponder::SignatureResponder(boost::asio::any_io_executor executor, Clock& clock,
                                       TaskRepository& store, SourceFileService& sourceFiles,
                                       FileFingerprintService& fingerprints, Sha256Service& sha256,
                                       PeerMessenger& messenger, Owner owner)
    : executor_(std::move(executor)),
      clock_(clock),
      store_(store),
      sourceFiles_(sourceFiles),
      fingerprints_(fingerprints),
      sha256_(sha256),
      messenger_(messenger),
      owner_(std::move(owner)) {}

// Forgetting the last notification time lets the next unforced notification through at once.
// Listeners are not told of the reset itself.
void SignatureResponder::resetProgress() {
  progress_ = {};
  preparationNotifiedAt_.reset();
}

// Unforced calls inside the interval are dropped, not postponed, so the last figures could go
// unseen; respond therefore forces a notification at the start and at the end. Forced calls
// restart the interval too.
void SignatureResponder::notifyPreparationProgress(bool force) {
  const SteadyTime now = clock_.steadyNow();
  if (!force && preparationNotifiedAt_ && now - *preparationNotifiedAt_ < kNotifyInterval) return;
  preparationNotifiedAt_ = now;
  if (owner_.notifyListeners) owner_.notifyListeners();
}

// This is a plain function, not a coroutine: respond takes its parameters by value, so the copies
// are made during this call, before the returned awaitable first runs.
boost::asio::awaitable<void> SignatureResponder::handle(const TransferTask& task,
                                                        const peer::SignatureRequest& request,
                                                        std::function<bool()> stillCurrent) {
  // Copies, so that the work does not read the caller's objects across its waits.
  return respond(task, request, std::move(stillCurrent));
}

// All or nothing: one bad item refuses the whole request, so later steps can use every index and
// id unchecked. The peer must be the task's destination, which is also where the answer goes.
std::optional<SignatureResponder::Request> SignatureResponder::parseRequest(
    const TransferTask& task, const peer::SignatureRequest& request) {
  if (request.taskId != task.taskId || request.fromClientId.empty() ||
      request.fromClientId != task.destinationInstanceId || request.requestId.empty() ||
      !isKnownKind(request.kind)) {
    return std::nullopt;
  }
  const json::array* items = request.items.if_array();
  if (items == nullptr || items->empty() || items->size() > kMaxItems) return std::nullopt;
  const auto itemCount = static_cast<std::int64_t>(items->size());
  // Without these fields a request for 5 items counts as 0 of 5. With a total of 10 and 4 items,
  // the offset may be at most 6.
  const std::int64_t offset = request.progressOffset.value_or(0);
  const std::int64_t total = request.progressTotal.value_or(itemCount);
  // offset + itemCount <= total, written so that no sum can overflow.
  if (offset < 0 || total < 1 || total > kMaxProgressTotal || total < itemCount ||
      offset > total - itemCount) {
    return std::nullopt;
  }

  Request out{.task = task,
              .peer = request.fromClientId,
              .requestId = request.requestId,
              .kind = request.kind,
              .progressOffset = offset,
              .progressTotal = total,
              .items = {}};
  const TransferFiles& files = task.fileList();
  std::set<std::int64_t> seen;
  out.items.reserve(items->size());
  for (const json::value& entry : *items) {
    const json::object* item = entry.if_object();
    if (item == nullptr) return std::nullopt;
    const json::value* indexValue = item->if_contains("index");
    const json::value* fileIdValue = item->if_contains("fileId");
    if (indexValue == nullptr || fileIdValue == nullptr || !fileIdValue->is_string()) return std::nullopt;
    const std::optional<std::int64_t> index = fileIndex(*indexValue, files.size());
    // A repeated index is refused, so no file is computed or recorded twice for one request.
    if (!index || !seen.insert(*index).second) return std::nullopt;
    const TransferFile& file = files[static_cast<std::size_t>(*index)];
    // Index and id must agree, which catches a receiver whose file list differs from this one.
    if (fileIdValue->get_string() != file.id) return std::nullopt;
    Candidates candidates;
    // For the other kinds candidates are not looked at, so even malformed ones do not refuse the
    // request.
    if (request.kind == kDigestKind) {
      candidates = candidatesOf(*item);
      if (!candidates.valid) return std::nullopt;
    }
    const bool work = needsWork(file, request.kind, candidates.fingerprints.has_value());
    out.items.push_back(Item{.index = *index,
                             .fileId = file.id,
                             .needsWork = work,
                             .candidates = work ? std::move(candidates.fingerprints) : std::nullopt,
                             .value = std::nullopt});
  }
  return out;
}

boost::asio::awaitable<void> SignatureResponder::respond(TransferTask task, peer::SignatureRequest request,
                                                         std::function<bool()> stillCurrent) {
  // An invalid request gets no answer, only a log line, and leaves the progress untouched.
  std::optional<Request> parsed = parseRequest(task, request);
  if (!parsed) {
    logDebug("Ignored an invalid signature request for task " + request.taskId);
    co_return;
  }
  Request& r = *parsed;
  logDebug("Answering signature request " + r.requestId + " (" + r.kind + ", " +
           std::to_string(r.items.size()) + " files)");
  // Holds positions in `r.items`, not file indexes. computeValues returns its results in the order
  // of this list: if items 0 and 2 of three need work, `values[1]` belongs to `r.items[2]`.
  std::vector<std::size_t> work;
  for (std::size_t k = 0; k < r.items.size(); ++k) {
    if (r.items[k].needsWork) work.push_back(k);
  }
  // Items without work count as finished immediately. With an offset of 10 and 5 items, 2 of them
  // without work, progress starts at 12 and reaches 15 as the other three finish.
  const std::int64_t doneAtOnce = static_cast<std::int64_t>(r.items.size() - work.size());
  progress_ = {.label = std::string(r.kind == kProbeKind ? kProbeLabel : kConfirmLabel),
               .completed = r.progressOffset + doneAtOnce,
               .total = r.progressTotal};
  notifyPreparationProgress(true);

  // The exception is kept rather than thrown on, so that the label is cleared and listeners are
  // told before it leaves.
  std::exception_ptr failure;
  try {
    const std::int64_t base = r.progressOffset + doneAtOnce;
    std::function<void(std::size_t)> onDone = [this, &stillCurrent, base](std::size_t done) {
      // Work still running after the session was replaced must not overwrite the figures of the
      // next one.
      if (!stillCurrent()) return;
      progress_.completed = base + static_cast<std::int64_t>(done);
      notifyPreparationProgress();
    };
    std::vector<std::optional<std::string>> values =
        co_await computeValues(r, work, std::move(onDone), stillCurrent);
    if (!stillCurrent()) co_return;
    for (std::size_t k = 0; k < work.size() && k < values.size(); ++k) {
      // An empty text means no usable signature and is answered as null, the same as a missing
      // value.
      if (values[k] && !values[k]->empty()) r.items[work[k]].value = std::move(values[k]);
    }
    progress_.completed = r.progressOffset + static_cast<std::int64_t>(r.items.size());

    // Probe values are only sent, not stored in the task. Recording comes before the answer, so if
    // it throws, no answer goes out.
    if (r.kind != kProbeKind) {
      co_await recordValues(r);
      if (!stillCurrent()) co_return;
      // Spawned on its own so that the answer does not wait for the cache to be written.
      if (r.kind == kFullKind) spawnLogged(executor_, fingerprints_.flush(), "Writing the fingerprint cache");
    }

    json::array answer;
    answer.reserve(r.items.size());
    for (const Item& item : r.items) {
      answer.push_back(json::object{{"index", item.index},
                                    {"fileId", item.fileId},
                                    {"value", item.value ? json::value(*item.value) : json::value(nullptr)}});
    }
    messenger_.respondFileSignatures(answer, r.kind, r.requestId, r.peer, r.task.taskId);
  } catch (...) {
    failure = std::current_exception();
  }
  // The figures of a replaced session belong to the next one.
  if (!stillCurrent()) {
    // The failure still reaches the caller; only the progress cleanup is skipped.
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  // Only the label is cleared; the completed and total figures stay as they are.
  progress_.label.reset();
  notifyPreparationProgress(true);
  if (failure) std::rethrow_exception(failure);
}

// Results line up with `work`, one entry per position. Probe and full fingerprints go to the
// fingerprint service as one batch, while digests run as separate jobs so that one unreadable file
// costs only its own value.
boost::asio::awaitable<std::vector<std::optional<std::string>>> SignatureResponder::computeValues(
    const Request& request, std::vector<std::size_t> work, std::function<void(std::size_t)> onDone,
    const std::function<bool()>& stillCurrent) {
  if (work.empty()) co_return std::vector<std::optional<std::string>>{};
  const TransferFiles& files = request.task.fileList();
  auto fileOf = [&](std::size_t item) -> const TransferFile& {
    return files[static_cast<std::size_t>(request.items[item].index)];
  };

  if (request.kind != kDigestKind) {
    std::vector<SourceFingerprintInput> inputs;
    inputs.reserve(work.size());
    for (std::size_t item : work) {
      const TransferFile& file = fileOf(item);
      inputs.push_back(SourceFingerprintInput{file.localPath, file.size, file.modifiedAt});
    }
    FileFingerprintService::Progress progress = [onDone](std::size_t done, std::size_t) { onDone(done); };
    if (request.kind == kProbeKind) {
      co_return co_await fingerprints_.computeProbeSources(std::move(inputs), kFingerprintConcurrency,
                                                           std::move(progress));
    }
    co_return co_await fingerprints_.computeSources(std::move(inputs), kFingerprintConcurrency,
                                                    std::move(progress), /*persist=*/false,
                                                    /*verifyAfterRead=*/false);
  }

  struct Job {
    TransferFile file;
    std::optional<std::set<std::string>> candidates;
  };
  std::vector<Job> jobs;
  jobs.reserve(work.size());
  for (std::size_t item : work) jobs.push_back(Job{fileOf(item), request.items[item].candidates});
  // Shared by all jobs, since they may finish in any order: it counts completions, so progress
  // rises by one each time whichever job ends.
  auto finished = std::make_shared<std::size_t>(0);
  auto mapper = [this, &stillCurrent, onDone, finished](const Job& job, std::size_t) {
    std::function<void()> onFinished = [onDone, finished] { onDone(++*finished); };
    return digestForAnswer(job.file, job.candidates, stillCurrent, std::move(onFinished));
  };
  co_return co_await mapWithConcurrency(std::move(jobs), kDigestConcurrency, std::move(mapper));
}

// An exception derived from std::exception is logged and turned into no value, so the remaining
// jobs go on. `onFinished` runs after success and failure alike, but not for an item skipped
// because the session ended.
boost::asio::awaitable<std::optional<std::string>> SignatureResponder::digestForAnswer(
    TransferFile file, std::optional<std::set<std::string>> candidates, std::function<bool()> stillCurrent,
    std::function<void()> onFinished) {
  // Items not started when the session ended are not hashed at all.
  if (!stillCurrent()) co_return std::nullopt;
  std::optional<std::string> value;
  try {
    std::string digest = co_await hashSourceFile(file, std::move(candidates));
    if (!digest.empty()) value = std::move(digest);
  } catch (const std::exception& error) {
    logWarning("Could not hash " + file.name + " for de-duplication: " + errorText(error));
  }
  onFinished();
  co_return value;
}

// Starts from the active task as it is now, not from the request's copy, because computing took
// time and other changes would otherwise be lost. Nothing is written if another task has become
// active.
boost::asio::awaitable<void> SignatureResponder::recordValues(const Request& request) {
  std::optional<TransferTask> current = owner_.activeTask ? owner_.activeTask() : std::nullopt;
  if (!current || current->taskId != request.task.taskId) co_return;
  TransferFileEdit files(current->files);
  std::vector<std::int64_t> changed;
  for (const Item& item : request.items) {
    if (!item.value) continue;
    const auto index = static_cast<std::size_t>(item.index);
    // The file list may have changed since the request was checked, so index and id are compared
    // again.
    if (index >= files.size() || files[index].id != item.fileId) continue;
    const TransferFile& file = files[index];
    // A full fingerprint replaces a differing one, whereas a digest only fills an empty field.
    // Unchanged files stay out of `changed`, and if it ends up empty nothing is stored.
    if (request.kind == kFullKind && file.fingerprint != *item.value) {
      TransferFile& changing = files.change(index);
      changing = changing.copyWith({.fingerprint = *item.value});
      changed.push_back(item.index);
    } else if (request.kind == kDigestKind && file.sha256.empty()) {
      TransferFile& changing = files.change(index);
      changing = changing.copyWith({.sha256 = *item.value});
      changed.push_back(item.index);
    }
  }
  if (changed.empty()) co_return;
  TransferTask updated = current->copyWith({.files = files.finish()}, toDateTime(clock_.systemNow()));
  // The task in memory is replaced before the wait on the store, so code running meanwhile already
  // sees the new values.
  if (owner_.replaceActiveTask) owner_.replaceActiveTask(updated);
  co_await store_.persistFileUpdates(std::move(updated), std::move(changed));
}

// Returns the whole-file SHA-256, or an empty text when candidates were given and none matches.
// The cheaper fingerprint is compared first, so a file the receiver cannot hold is not read in
// full. Throws when the source's length differs from `file.size`.
boost::asio::awaitable<std::string> SignatureResponder::hashSourceFile(
    TransferFile file, std::optional<std::set<std::string>> candidateFingerprints) {
  const bool local = isLocalSource(file.localPath);
  // With no candidates to compare, a local file can be hashed without opening a reader; if that
  // yields nothing, the reader below takes over.
  if (local && !candidateFingerprints) {
    if (std::optional<std::string> digest = co_await sha256_.hashLocalFile(file.localPath, file.size)) {
      co_return *digest;
    }
  }
  std::shared_ptr<SourceReader> reader = co_await sourceFiles_.open(file.localPath);
  std::shared_ptr<Sha256Session> session;
  std::exception_ptr failure;
  std::string result;
  try {
    bool hashed = false;
    if (candidateFingerprints) {
      // One element decides for the whole set, because candidatesOf accepts only lists of a single
      // kind.
      const bool probes = !candidateFingerprints->empty() &&
                          FileFingerprintService::isProbeFingerprint(*candidateFingerprints->begin());
      std::string own;
      if (probes) {
        own = co_await FileFingerprintService::probeOpenedSource(*reader, file.size);
      } else {
        own = co_await FileFingerprintService::fingerprintOpenedSource(*reader, file.size);
      }
      if (!candidateFingerprints->contains(own)) {
        hashed = true;  // the empty result: not the file the receiver holds
      } else {
        if (local) {
          if (std::optional<std::string> digest = co_await sha256_.hashLocalFile(file.localPath, file.size)) {
            result = std::move(*digest);
            hashed = true;
          }
        }
        // Fingerprinting has moved the read position; without going back to the start the digest
        // would miss part of the file.
        if (!hashed) co_await reader->setPosition(0);
      }
    }
    if (!hashed) {
      session = co_await sha256_.start();
      std::vector<std::uint8_t> buffer(kReadBytes);
      std::int64_t total = 0;
      while (true) {
        const std::size_t count =
            co_await reader->readInto(std::span<std::uint8_t>(buffer.data(), buffer.size()));
        if (count == 0) break;
        total += static_cast<std::int64_t>(count);
        // A source that grew is known to have changed; no need to read the rest of it.
        if (total > file.size) break;
        // Awaited before the next read, since the same buffer is filled again.
        co_await session->add(ByteSpan(buffer.data(), count));
      }
      // Catches both directions: for a size of 100, a source ending at 80 and one whose count
      // reached 120 both throw, so no digest is given for contents of another length.
      if (total != file.size) throw StateError(file.name + " changed size");
      result = co_await session->finish();
    }
  } catch (...) {
    // C++ does not allow co_await inside a catch handler, so the exception is stored and the
    // session and reader are released below, on success and failure alike.
    failure = std::current_exception();
  }
  // Errors while disposing are dropped, so they neither hide an earlier failure nor spoil a
  // finished digest.
  if (session) {
    try {
      co_await session->dispose();
    } catch (...) {
    }
  }
  try {
    co_await reader->close();
  } catch (...) {
    // A close error counts only if nothing failed earlier; it then discards the computed digest,
    // and digestForAnswer reports no value.
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

}  // namespace marrobel::sending
