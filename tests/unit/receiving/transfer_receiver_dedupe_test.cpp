#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/receiving/receive_file_hash.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "core_runner.hpp"
#include "unit/receiving/transfer_receiver_test_support.hpp"

namespace marrobel::receiving {

class TransferReceiverDedupeAccess {
 public:
  using CandidateIndex = TransferReceiver::CandidateIndex;
  static std::string dedupeKey(std::int64_t size, std::string_view value) {
    return TransferReceiver::dedupeKey(size, value);
  }
  static boost::asio::awaitable<std::set<std::string>> indexFingerprintCandidates(
      TransferReceiver& receiver, std::vector<ReceiveDirectoryCandidate> candidates,
      TransferReceiver::CandidateIndex& index, std::set<std::string> wanted) {
    return receiver.indexFingerprintCandidates(std::move(candidates), index, std::move(wanted));
  }
  static boost::asio::awaitable<void> indexDigestCandidates(
      TransferReceiver& receiver, std::vector<ReceiveDirectoryCandidate> candidates,
      std::map<std::int64_t, std::set<std::string>> wanted, TransferReceiver::CandidateIndex& index) {
    return receiver.indexDigestCandidates(std::move(candidates), std::move(wanted), index);
  }
  struct Negotiated {
    TransferTask task;
    std::int64_t windowEnd = 0;
    std::set<std::string> excludedPaths;
    bool prioritizeFirstFiles = false;
  };
  static boost::asio::awaitable<Negotiated> negotiate(TransferReceiver& receiver, std::string folder,
                                                      std::int64_t end, bool livePhotoDigest, bool early) {
    TransferReceiver::FingerprintNegotiationResult result = co_await receiver.negotiateFingerprints(
        *receiver.activeTask, std::move(folder), end, 0, livePhotoDigest, nullptr, nullptr, early);
    co_return Negotiated{result.task, result.windowEnd, result.excludedPaths, result.prioritizeFirstFiles};
  }
  static boost::asio::awaitable<std::map<std::int64_t, std::optional<std::string>>> requestSignatures(
      TransferReceiver& receiver, std::vector<std::int64_t> indices, std::string kind) {
    return receiver.requestSignatures(std::move(indices), std::move(kind), *receiver.activeTask);
  }
};

namespace {

using testing::fromPeer;
using testing::makeFile;
using testing::makeTask;
using testing::readText;
using testing::ReceiverFixture;
using testing::TestPeer;
using testing::writeText;
using Access = TransferReceiverTestAccess;
using Disposition = TransferFileDisposition;

// `size` bytes of a repeating pattern, with `changedAt` (when given) flipped.
std::string content(std::size_t size, char seed, std::optional<std::size_t> changedAt = std::nullopt) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  if (changedAt) bytes[*changedAt] = static_cast<char>(bytes[*changedAt] ^ 0x5a);
  return bytes;
}

class DedupeFixture : public ReceiverFixture {
 public:
  DedupeFixture() {
    std::filesystem::create_directories(inbox);
    std::filesystem::create_directories(outside);
  }

  std::string fingerprintOf(const std::filesystem::path& path) {
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
    auto values = call(fingerprints.computeSources({{path.string(), size, 0}}, 1, {}, false));
    return values.at(0).value();
  }
  std::string sha256Of(const std::filesystem::path& path) {
    return call(hashRegularFile(fingerprints.sha256(), path.string()));
  }
  // An offered file with the content of `source` (outside the folder), known by fingerprint or by SHA-256.
  TransferFile offered(std::string id, std::string name, const std::filesystem::path& source, bool bySha256) {
    TransferFile file = makeFile(std::move(id), std::move(name),
                                 static_cast<std::int64_t>(std::filesystem::file_size(source)));
    return bySha256 ? file.copyWith({.sha256 = sha256Of(source)})
                    : file.copyWith({.fingerprint = fingerprintOf(source)});
  }
  Access::ReceivePlan plan(std::vector<TransferFile> files) {
    TransferTask task = makeTask("t1", TransferTaskStatus::deduplicating, std::move(files), inbox.string());
    const auto count = static_cast<std::int64_t>(task.fileList().size());
    return call(Access::prepareDestination(*receiver, std::move(task), count, std::nullopt));
  }

  std::filesystem::path inbox = dir / "inbox";
  std::filesystem::path outside = dir / "outside";
};

TEST(TransferReceiverDedupe, FilesAlreadyInTheFolderAreMatchedOnlyByWholeContent) {
  DedupeFixture f;
  const std::size_t kSmall = 5000;
  const std::size_t kLarge = 1024 * 1024;
  struct Case {
    std::string what;
    std::string offeredName;
    std::string folderName;  // empty: nothing of that size placed in the folder
    std::string offeredContent;
    std::string folderContent;
    bool bySha256;
    bool symlink;
    std::optional<std::string> relativePath;
    bool deduplicated;
  };
  const std::vector<Case> cases = {
      {"same name, same content", "same.bin", "same.bin", content(kSmall, 'a'), content(kSmall, 'a'), false,
       false, std::nullopt, true},
      {"other name, same content", "renamed.bin", "photo-copy.bin", content(kSmall + 1, 'b'),
       content(kSmall + 1, 'b'), false, false, std::nullopt, true},
      {"same size, other content", "other.bin", "other.bin", content(kSmall + 2, 'c'),
       content(kSmall + 2, 'c', 17), false, false, std::nullopt, false},
      // The samples agree, the bytes between them do not: a fingerprint alone never matches a large file.
      {"large, differs outside the samples", "big.bin", "big.bin", content(kLarge, 'd'),
       content(kLarge, 'd', 200000), false, false, std::nullopt, false},
      {"large, same SHA-256", "big2.bin", "stored-big.bin", content(kLarge + 1, 'e'),
       content(kLarge + 1, 'e'), true, false, std::nullopt, true},
      {"large, other SHA-256", "big3.bin", "big3.bin", content(kLarge + 2, 'f'),
       content(kLarge + 2, 'f', 200000), true, false, std::nullopt, false},
      {"a link to the content outside the folder", "linked.bin", "linked.bin", content(kSmall + 3, 'g'),
       content(kSmall + 3, 'g'), false, true, std::nullopt, false},
      {"a link, by SHA-256", "linked2.bin", "other-link.bin", content(kSmall + 4, 'h'),
       content(kSmall + 4, 'h'), true, true, std::nullopt, false},
      {"member of a folder tree", "tree.bin", "tree.bin", content(kSmall + 5, 'i'), content(kSmall + 5, 'i'),
       true, false, std::string("dir/tree.bin"), false},
  };
  std::vector<TransferFile> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::filesystem::path source = f.outside / ("source-" + std::to_string(i));
    writeText(source, c.offeredContent);
    if (c.symlink) {
      const std::filesystem::path target = f.outside / ("target-" + std::to_string(i));
      writeText(target, c.folderContent);
      std::filesystem::create_symlink(target, f.inbox / c.folderName);
    } else {
      writeText(f.inbox / c.folderName, c.folderContent);
    }
    TransferFile file = f.offered("f" + std::to_string(i), c.offeredName, source, c.bySha256);
    if (c.relativePath) file.relativePath = c.relativePath;
    files.push_back(std::move(file));
  }
  const Access::ReceivePlan planned = f.plan(files);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const TransferFile& out = planned.task.fileList()[i];
    EXPECT_EQ(planned.plan.deduplicatedBitmap.isSet(static_cast<std::int64_t>(i)), c.deduplicated);
    if (c.deduplicated) {
      EXPECT_EQ(out.disposition, Disposition::deduplicated);
      EXPECT_TRUE(out.skipped);
      EXPECT_EQ(out.acknowledgedBytes, out.size);
      EXPECT_EQ(out.localPath, normalizedAbsolutePath((f.inbox / c.folderName).string()));
      EXPECT_EQ(out.outputName, c.folderName);
    } else {
      EXPECT_EQ(out.disposition, Disposition::pending);
      EXPECT_FALSE(out.skipped);
      if (!c.relativePath) {
        EXPECT_NE(out.outputName, c.folderName);
      }
    }
    // The folder's files are never touched.
    if (!c.symlink) {
      EXPECT_EQ(readText(f.inbox / c.folderName), c.folderContent);
    }
  }
}

TEST(TransferReceiverDedupe, FinishedFilesOfTheTaskStandInForFilesOfTheSameContent) {
  DedupeFixture f;
  writeText(f.inbox / "first.txt", "12345");
  const std::string digest = f.sha256Of(f.inbox / "first.txt");
  const std::vector<TransferFile> files = {
      makeFile("f0", "first.txt", 5)
          .copyWith({.acknowledgedBytes = 5,
                     .disposition = Disposition::completed,
                     .localPath = (f.inbox / "first.txt").string(),
                     .outputName = "first.txt",
                     .sha256 = digest,
                     .storageLabel = "Inbox"}),
      makeFile("f1", "again.txt", 5).copyWith({.sha256 = digest}),
  };
  const Access::ReceivePlan planned = f.plan(files);
  const TransferFile& again = planned.task.fileList()[1];
  EXPECT_TRUE(planned.plan.deduplicatedBitmap.isSet(1));
  EXPECT_EQ(again.localPath, (f.inbox / "first.txt").string());
  EXPECT_EQ(again.outputName, "first.txt");
  EXPECT_EQ(again.storageLabel, "Inbox");
}

TEST(TransferReceiverDedupe, ACandidateChangedAfterTheScanIsNotIndexed) {
  DedupeFixture f;
  writeText(f.inbox / "a.txt", "hello");
  const FileStat seen = statPath(f.inbox / "a.txt");
  const std::string digest = f.sha256Of(f.inbox / "a.txt");
  const std::string fingerprint = f.fingerprintOf(f.inbox / "a.txt");
  // Same bytes written again later: its times no longer match the scan.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  writeText(f.inbox / "a.txt", "hello");
  FileStat stale = seen;
  TransferReceiverDedupeAccess::CandidateIndex byFingerprint;
  TransferReceiverDedupeAccess::CandidateIndex byDigest;
  const std::vector<ReceiveDirectoryCandidate> candidates = {
      {normalizedAbsolutePath((f.inbox / "a.txt").string()), stale}};
  const std::string fingerprintKey = TransferReceiverDedupeAccess::dedupeKey(5, fingerprint);
  EXPECT_EQ(fingerprintKey, "5|" + fingerprint);
  const std::set<std::string> indexed = f.call(TransferReceiverDedupeAccess::indexFingerprintCandidates(
      *f.receiver, candidates, byFingerprint, {fingerprintKey}));
  EXPECT_TRUE(indexed.empty());
  EXPECT_TRUE(byFingerprint.empty());
  f.call(TransferReceiverDedupeAccess::indexDigestCandidates(*f.receiver, candidates, {{5, {digest}}},
                                                             byDigest));
  EXPECT_TRUE(byDigest.empty());
  // With the current status both index it.
  const std::vector<ReceiveDirectoryCandidate> current = {
      {normalizedAbsolutePath((f.inbox / "a.txt").string()), statPath(f.inbox / "a.txt")}};
  EXPECT_EQ(f.call(TransferReceiverDedupeAccess::indexFingerprintCandidates(*f.receiver, current,
                                                                            byFingerprint, {fingerprintKey}))
                .size(),
            1u);
  EXPECT_EQ(byFingerprint.at(fingerprintKey).size(), 1u);
  f.call(
      TransferReceiverDedupeAccess::indexDigestCandidates(*f.receiver, current, {{5, {digest}}}, byDigest));
  EXPECT_EQ(byDigest.at("5|" + digest).front().name, "a.txt");
}

const TestPeer kSender = TestPeer::make("peer-a", 1);
const TestPeer kOther = TestPeer::make("peer-c", 3);
using Values = std::map<std::int64_t, std::optional<std::string>>;

SignatureResponse response(const TestPeer& peer, const boost::json::object& request,
                           boost::json::array items) {
  SignatureResponse event;
  event.taskId = std::string(request.at("taskId").as_string());
  event.requestId = std::string(request.at("requestId").as_string());
  event.kind = std::string(request.at("kind").as_string());
  event.items = std::move(items);
  return fromPeer(peer, std::move(event));
}

// The sender's answer to every item of `request`, with `value` for each.
boost::json::array answers(const boost::json::object& request, boost::json::value value) {
  boost::json::array items;
  for (const auto& item : request.at("items").as_array()) {
    items.push_back(
        boost::json::object{{"index", item.at("index")}, {"fileId", item.at("fileId")}, {"value", value}});
  }
  return items;
}

std::vector<boost::json::object> requests(ReceiverFixture& f) {
  std::vector<boost::json::object> out;
  for (const auto& sent : f.messenger.sentOf("signature_request")) out.push_back(sent.message);
  return out;
}

TEST(TransferReceiverSignatures, RequestsGoOutInPagesOfAGroupAndCarryTheirPlaceInTheWholeList) {
  ReceiverFixture f;
  f.offerAndAccept(kSender, "t1", 512);
  std::vector<std::int64_t> indices;
  for (std::int64_t i = 0; i < 512; ++i) indices.push_back(i);
  auto outcome = marrobel::testing::start(
      f.io, TransferReceiverDedupeAccess::requestSignatures(*f.receiver, indices, "probe"));
  f.settle();
  std::vector<boost::json::object> sent = requests(f);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("requestId").as_string(), "t1-probe-0");
  struct Page {
    std::int64_t offset;
    std::size_t items;
  };
  const std::vector<Page> pages = {{0, 250}, {250, 250}, {500, 12}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i].at("progressOffset").as_int64(), pages[i].offset);
    EXPECT_EQ(sent[i].at("progressTotal").as_int64(), 512);
    EXPECT_EQ(sent[i].at("items").as_array().size(), pages[i].items);
  }
  f.emit(response(kSender, sent[0], answers(sent[0], nullptr)));
  EXPECT_EQ(requests(f).size(), 2u);  // the next group waits for the whole group
  f.emit(response(kSender, sent[1], answers(sent[1], nullptr)));
  sent = requests(f);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].at("progressOffset").as_int64(), 500);
  EXPECT_EQ(sent[2].at("items").as_array().size(), 12u);
  f.emit(response(kSender, sent[2],
                  answers(sent[2], boost::json::string("probe-sha256-v1:" + std::string(64, 'a')))));
  ASSERT_TRUE(outcome->done);
  ASSERT_FALSE(outcome->error);
  EXPECT_EQ(outcome->value->size(), 512u);
  EXPECT_FALSE(outcome->value->at(0).has_value());
  EXPECT_EQ(outcome->value->at(511), "probe-sha256-v1:" + std::string(64, 'a'));
}

TEST(TransferReceiverSignatures, HostileResponsesAreIgnoredAndTheWaitEndsAfterSixtySeconds) {
  ReceiverFixture f;
  f.offerAndAccept(kSender, "t1", 3);
  auto outcome = marrobel::testing::start(
      f.io, TransferReceiverDedupeAccess::requestSignatures(*f.receiver, {0, 1}, "full"));
  f.settle();
  const boost::json::object request = requests(f).at(0);
  const std::string goodText = "sample-sha256-v3:" + std::string(64, 'b');
  const boost::json::string good(goodText);
  auto item = [](boost::json::value index, std::string fileId, boost::json::value value) {
    return boost::json::object{{"index", index}, {"fileId", fileId}, {"value", value}};
  };
  struct Case {
    std::string what;
    SignatureResponse event;
  };
  SignatureResponse otherRequest = response(kSender, request, answers(request, good));
  otherRequest.requestId = "t1-full-99";
  SignatureResponse otherTask = response(kSender, request, answers(request, good));
  otherTask.taskId = "t2";
  SignatureResponse otherKind = response(kSender, request, answers(request, good));
  otherKind.kind = "probe";
  SignatureResponse otherKeys = response(kSender, request, answers(request, good));
  otherKeys.identityPublicKey = kOther.origin().identityPublicKey;
  SignatureResponse notAList = response(kSender, request, {});
  notAList.items = boost::json::object{};
  const std::vector<Case> cases = {
      {"another request", otherRequest},
      {"another task", otherTask},
      {"another kind", otherKind},
      {"another peer", response(kOther, request, answers(request, good))},
      {"the sender's id with other keys", otherKeys},
      {"items not a list", notAList},
      {"one item short", response(kSender, request, {item(0, "f0", good)})},
      {"an index twice", response(kSender, request, {item(0, "f0", good), item(0, "f0", good)})},
      {"a wrong file id", response(kSender, request, {item(0, "f0", good), item(1, "f2", good)})},
      {"an index not asked", response(kSender, request, {item(0, "f0", good), item(2, "f2", good)})},
      {"an index out of range", response(kSender, request, {item(0, "f0", good), item(7, "f1", good)})},
      {"an index of text", response(kSender, request, {item(0, "f0", good), item("1", "f1", good)})},
      {"a probe for a full request",
       response(kSender, request,
                {item(0, "f0", good),
                 item(1, "f1", boost::json::string("probe-sha256-v1:" + std::string(64, 'c')))})},
      {"a value not text", response(kSender, request, {item(0, "f0", good), item(1, "f1", 42)})},
      {"an item not an object", response(kSender, request, {item(0, "f0", good), boost::json::array{}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.emit(c.event);
    EXPECT_FALSE(outcome->done);
  }
  // A good answer, null values included, completes its page.
  auto answered = marrobel::testing::start(
      f.io, TransferReceiverDedupeAccess::requestSignatures(*f.receiver, {0, 1}, "full"));
  f.settle();
  const boost::json::object last = requests(f).back();
  f.emit(response(kSender, last, {item(1, "f1", good), item(0, "f0", nullptr)}));
  ASSERT_TRUE(answered->done);
  EXPECT_EQ(*answered->value, (Values{{0, std::nullopt}, {1, goodText}}));
  f.advance(std::chrono::seconds(59));
  EXPECT_FALSE(outcome->done);
  f.advance(std::chrono::seconds(1));
  ASSERT_TRUE(outcome->done);
  EXPECT_THROW(std::rethrow_exception(outcome->error), TimeoutError);
}

TEST(TransferReceiverSignatures, DigestPagesTimeOutEmptyAndCancelingEndsRequestsWithoutValues) {
  ReceiverFixture f;
  f.offerAndAccept(kSender, "t1", 3);
  // An unanswered whole-file digest page ends without values instead.
  auto digests = marrobel::testing::start(
      f.io, TransferReceiverDedupeAccess::requestSignatures(*f.receiver, {2}, "live_photo_sha256"));
  f.settle();
  f.advance(std::chrono::seconds(59));
  EXPECT_FALSE(digests->done);
  f.advance(std::chrono::seconds(1));
  ASSERT_TRUE(digests->done);
  ASSERT_FALSE(digests->error);
  EXPECT_TRUE(digests->value->empty());

  auto outcome = marrobel::testing::start(
      f.io, TransferReceiverDedupeAccess::requestSignatures(*f.receiver, {0, 1, 2}, "probe"));
  f.settle();
  ASSERT_EQ(requests(f).size(), 2u);
  f.call(f.receiver->cancel());
  ASSERT_TRUE(outcome->done);
  ASSERT_FALSE(outcome->error);
  EXPECT_TRUE(outcome->value->empty());
}

// A receiver whose active task from kSender holds `files`, receiving into `inbox`.
class NegotiationFixture : public DedupeFixture {
 public:
  void activate(std::vector<TransferFile> files) {
    offerAndAccept(kSender, "t1", 1);
    const TransferTask accepted = *receiver->activeTask;
    receiver->activeTask =
        accepted.copyWith({.files = makeTransferFileList(std::move(files))}, accepted.updatedAt);
  }
  std::shared_ptr<marrobel::testing::Outcome<TransferReceiverDedupeAccess::Negotiated>> negotiate(
      std::int64_t end, bool livePhotoDigest = false, bool early = false) {
    auto outcome = marrobel::testing::start(
        io, TransferReceiverDedupeAccess::negotiate(*receiver, inbox.string(), end, livePhotoDigest, early));
    // The folder is read on file workers, which a loaded machine can hold longer than the quiet spell that
    // `settle` takes for the end: first the negotiation ends or asks the sender, then the rest settles.
    (void)marrobel::testing::runUntil(io, [&] { return outcome->done || !requests(*this).empty(); });
    settle();
    return outcome;
  }
  std::vector<boost::json::object> signatureRequests() { return requests(*this); }
};

TransferFile livePhoto(std::string id, std::string name, std::int64_t size) {
  TransferFile file = makeFile(std::move(id), std::move(name), size);
  file.resourceGroupId = "group";
  file.resourceRole = "photo";
  return file;
}

TEST(TransferReceiverNegotiation, RoundsFollowWhatTheFolderHolds) {
  {
    SCOPED_TRACE("no same-size file: nothing asked");
    NegotiationFixture f;
    writeText(f.inbox / "a.bin", std::string(999, 'x'));
    f.activate({makeFile("f0", "photo.jpg", 1000)});
    auto outcome = f.negotiate(1);
    ASSERT_TRUE(outcome->done);
    EXPECT_TRUE(f.signatureRequests().empty());
    EXPECT_TRUE(outcome->value->excludedPaths.empty());
  }
  {
    SCOPED_TRACE("one same-size file of the same name: straight to the full round");
    NegotiationFixture f;
    writeText(f.inbox / "PHOTO.JPG", std::string(1000, 'x'));
    f.activate({makeFile("f0", "photo.jpg", 1000)});
    auto outcome = f.negotiate(1);
    const std::vector<boost::json::object> sent = f.signatureRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("kind").as_string(), "full");
    const std::string fingerprint = f.fingerprintOf(f.inbox / "PHOTO.JPG");
    f.emit(response(kSender, sent[0], answers(sent[0], boost::json::string(fingerprint))));
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->value->task.fileList()[0].fingerprint, fingerprint);
  }
  {
    SCOPED_TRACE("two same-size files: probes first, no full round without a probe match");
    NegotiationFixture f;
    writeText(f.inbox / "one.bin", std::string(1000, 'x'));
    writeText(f.inbox / "two.bin", std::string(1000, 'y'));
    f.activate({makeFile("f0", "photo.jpg", 1000)});
    auto outcome = f.negotiate(1);
    std::vector<boost::json::object> sent = f.signatureRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("kind").as_string(), "probe");
    f.emit(response(kSender, sent[0],
                    answers(sent[0], boost::json::string("probe-sha256-v1:" + std::string(64, '0')))));
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(f.signatureRequests().size(), 1u);
    EXPECT_EQ(outcome->value->excludedPaths,
              (std::set<std::string>{normalizedAbsolutePath((f.inbox / "one.bin").string()),
                                     normalizedAbsolutePath((f.inbox / "two.bin").string())}));
    EXPECT_TRUE(outcome->value->task.fileList()[0].fingerprint.empty());
  }
}

TEST(TransferReceiverNegotiation, TheFirstWindowEndsBeforeALivePhotoDigestWhenReadyFilesComeFirst) {
  struct Case {
    std::string what;
    std::vector<int> livePhotosWithCandidate;
    int firstReady;
    std::int64_t windowEnd;
    bool prioritize;
  };
  const std::vector<Case> cases = {
      {"ready file first", {3}, 0, 3, true},
      {"a live photo before the first ready file", {0, 5}, 2, 5, false},
      {"no live photo after a ready file", {0}, 2, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NegotiationFixture f;
    writeText(f.inbox / "existing.heic", std::string(777, 'x'));
    std::vector<TransferFile> files;
    for (int i = 0; i < 64; ++i) {
      const bool live = std::find(c.livePhotosWithCandidate.begin(), c.livePhotosWithCandidate.end(), i) !=
                        c.livePhotosWithCandidate.end();
      // Files before the first ready one (other than live photos) are empty and so not ready.
      const std::int64_t size = live ? 777 : (i < c.firstReady ? 0 : 500 + i);
      files.push_back(live ? livePhoto("f" + std::to_string(i), "p" + std::to_string(i) + ".heic", size)
                           : makeFile("f" + std::to_string(i), "f" + std::to_string(i) + ".bin", size));
    }
    f.activate(files);
    auto outcome = f.negotiate(64, true, true);
    if (!outcome->done) f.advance(std::chrono::seconds(60));  // digest pages left unanswered end empty
    ASSERT_TRUE(outcome->done);
    ASSERT_FALSE(outcome->error);
    EXPECT_EQ(outcome->value->windowEnd, c.windowEnd);
    EXPECT_EQ(outcome->value->prioritizeFirstFiles, c.prioritize);
  }
}

}  // namespace
}  // namespace marrobel::receiving
