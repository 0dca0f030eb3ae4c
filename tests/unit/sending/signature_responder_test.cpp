/*
 * Drives a SignatureResponder through a fixture that stands in for its owner, its messenger and
 * the host's digest channel, then checks the answers, the recorded values and the progress
 * figures. The fixture writes real files to a temporary directory, stores a task that lists them
 * and keeps it in `active`, which the responder reads and replaces through the owner callbacks.
 * Replies collect in `messenger.sent` and progress snapshots in `notified`. Time comes from a
 * manual clock, so throttling changes only when a test advances it. Tests that loop over cases
 * share one responder, so they clear the recorders and restore what the previous case changed
 * before starting the next.
 */
#include "app/services/sending/signature_responder.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/sha256.hpp"
#include "core_runner.hpp"
#include "recording_messenger.hpp"
#include "temp_dir.hpp"
#include "unit/hashing/hashing_test_support.hpp"

#include "app/services/sending/imports.hpp"

namespace marrobel::sending {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::runToEnd;

// Fingerprints of the pattern content (byte i is (i * 31 + 7) % 251), computed from the format alone by
// tests/unit/hashing/fingerprint_vectors.py.
const std::string kSample4096 =
    "sample-sha256-v3:60ad75979bb5967f29194f2d98bf753e73db5d29a54d4f696b5babf6d1d9450b";
// For this 4096-byte content both formats carry the same digest and differ only in their prefix.
// At 5000 and 200000 bytes the digests differ too.
const std::string kProbe4096 =
    "probe-sha256-v1:60ad75979bb5967f29194f2d98bf753e73db5d29a54d4f696b5babf6d1d9450b";
const std::string kSample5000 =
    "sample-sha256-v3:822c31ab31e3269c90529a8c5f0e891f4ae1e19aa230d95ca0a70e4598abc24f";
const std::string kProbe5000 =
    "probe-sha256-v1:150c0b301ee012c84fbede12b079a4f2a315b5b33142a5fcef149ed5a3a6f1f6";
const std::string kSample200000 =
    "sample-sha256-v3:1e3b9882301f2a073dcfee95fe9588951fd29e8b74a41b7f0bbb417abe6287b2";
const std::string kProbe200000 =
    "probe-sha256-v1:3235f1737f6014019305e4af50cacf47e83e970e5fe0e00be5b54195e427d77f";
// Well-formed fingerprints, with a prefix and 64 lower-case hex digits, that equal none of the
// constants above. They pass a format check and fail only when compared with a file.
const std::string kOtherSample = "sample-sha256-v3:" + std::string(64, 'a');
const std::string kOtherProbe = "probe-sha256-v1:" + std::string(64, 'b');
// Not the real digest of the video content, so a run that overwrote the recorded value with a
// computed one would show up as a difference.
const std::string kKnownDigest = std::string(64, 'f');

constexpr const char* kPeer = "peer-b";
constexpr const char* kTaskId = "task-1";
constexpr const char* kHostChannel = "marrobel/native_sha256";

// A file without a value still has its entry in the answer, with JSON null as the value, so the
// expected items must carry the null rather than drop the key.
json::value orNull(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// The files of the task, by index:
//   0 a.bin      5000 bytes, a plain file
//   1 big.mov    200000 bytes, a plain file larger than its samples cover
//   2 gone.txt   its source was deleted
//   3 note.txt   no local path
//   4 IMG.HEIC   5000 bytes, the photo of a live photo
//   5 IMG.MOV    4096 bytes, its paired video, whose SHA-256 is already known
//   6 doc.bin    a phone location that cannot be opened here
class SignatureResponderTest : public ::testing::Test {
 protected:
  // Builds the task in dependency order: the store is loaded before it is written, the files exist
  // before they are listed, and the host and owner are in place before a test sends its first
  // request.
  SignatureResponderTest() {
    runToEnd(io, store->load());
    const Bytes a = testing::patternBytes(5000);
    const Bytes big = testing::patternBytes(200000);
    const Bytes video = testing::patternBytes(4096);
    std::vector<TransferFile> files = {
        plainFile("f0", "a.bin", a),
        plainFile("f1", "big.mov", big),
        plainFile("f2", "gone.txt", a),
        fileAt("f3", "note.txt", "", 10),
        plainFile("f4", "IMG.HEIC", a),
        plainFile("f5", "IMG.MOV", video),
        fileAt("f6", "doc.bin", "content://media/7", 10),
    };
    // gone.txt is written to disk just like a.bin, so it is this disposition, not a missing file,
    // that leaves it without a value.
    files[2].disposition = TransferFileDisposition::sourceDeleted;
    // The shared group and the two roles make files 4 and 5 one live photo. Such a resource gets a
    // digest even without candidates, which a plain file such as a.bin does not.
    files[4].resourceGroupId = files[5].resourceGroupId = "live-1";
    files[4].resourceRole = "photo";
    files[5].resourceRole = "pairedVideo";
    files[5].sha256 = kKnownDigest;
    // Computed from the bytes in memory, not from the files, so the expected digests do not depend
    // on the reading code under test.
    digestA = Sha256::hex(a);
    digestBig = Sha256::hex(big);
    digestVideo = Sha256::hex(video);
    {
      std::lock_guard lock(host->mutex);
      // The host answers only for paths entered here; a request for another path ends in its read
      // failure.
      host->digests[files[0].localPath] = digestA;
      host->digests[files[1].localPath] = digestBig;
      host->digests[files[4].localPath] = digestA;
      host->digests[files[5].localPath] = digestVideo;
    }
    TransferTask made;
    made.taskId = kTaskId;
    made.destinationInstanceId = kPeer;
    made.destinationName = "Receiver";
    // The list is moved into the task, so whatever reads `files`, such as the digest table above,
    // has to come before this.
    made.files = makeTransferFileList(std::move(files));
    runToEnd(io, store->upsert(made));
    // Read back from the store instead of using `made`, so the active task starts out equal to
    // what the store returns.
    active = store->find(kTaskId);
    host->install(*bus);
    responder.setOwner({.activeTask = [this] { return active; },
                        .replaceActiveTask =
                            [this](TransferTask task) {
                              // The new task is in place before the hook runs, so a hook that ends
                              // the session acts just after the replacement, while the request is
                              // still being handled.
                              active = std::move(task);
                              if (onReplace) onReplace();
                            },
                        .notifyListeners =
                            [this] {
                              // The snapshot is taken before the hook runs; a hook that resets the
                              // progress would otherwise wipe the figures this notification
                              // showed.
                              notified.push_back(responder.progress());
                              if (onNotify) onNotify();
                            }});
  }
  // After closing the store, runs what is still queued while the members it may use are alive. The
  // restart is needed because an io_context that ran out of work stays stopped, and run() would
  // then return at once. A test may already have disposed the store, so dispose() can be called
  // twice.
  ~SignatureResponderTest() override {
    store->dispose();
    io.restart();
    io.run();
  }

  // Writes the content and takes the size from it, so the listed size matches the disk. Reusing a
  // name within one test would write to the same path again.
  TransferFile plainFile(const std::string& id, const std::string& name, const Bytes& content) {
    auto path = dir / name;
    testing::writeBytes(path, content);
    return fileAt(id, name, path.string(), static_cast<std::int64_t>(content.size()));
  }
  // Only describes a file and does not touch the disk, so the path may be empty or impossible to
  // open and the size may be untrue. The size-change cases depend on that.
  static TransferFile fileAt(const std::string& id, const std::string& name, const std::string& path,
                             std::int64_t size) {
    TransferFile out;
    out.id = id;
    out.name = name;
    out.localPath = path;
    out.size = size;
    return out;
  }

  // Refers to the active task of the moment. The reference should not be kept across a request,
  // because the responder may replace that task and its list.
  const TransferFile& file(std::size_t index) const { return active->fileList().at(index); }

  // Takes the identifier from the active task, so index and identifier agree by construction. The
  // index must therefore name an existing file, 0 to 6; invalid ones are made by editing the
  // object afterwards.
  json::object item(std::int64_t index) const {
    return json::object{{"index", index}, {"fileId", file(static_cast<std::size_t>(index)).id}};
  }
  // Passes the candidates on unchecked, so tests can also build lists that the responder has to
  // refuse.
  json::object itemWithCandidates(std::int64_t index, std::vector<std::string> candidates) const {
    json::object out = item(index);
    json::array list;
    for (auto& candidate : candidates) list.emplace_back(candidate);
    out["candidateFingerprints"] = std::move(list);
    return out;
  }

  // Sets peer and task to those of the active task, so a request breaks a rule only through what
  // the test passes or edits. The identifier depends on the kind alone: "full" gives
  // "task-1-full-0". Offset and total stay absent unless given, which leaves the responder to its
  // defaults.
  peer::SignatureRequest request(const std::string& kind, json::array items,
                                 std::optional<std::int64_t> offset = std::nullopt,
                                 std::optional<std::int64_t> total = std::nullopt) const {
    peer::SignatureRequest out;
    out.fromClientId = kPeer;
    out.taskId = kTaskId;
    out.requestId = std::string(kTaskId) + "-" + kind + "-0";
    out.kind = kind;
    out.items = std::move(items);
    out.progressOffset = offset;
    out.progressTotal = total;
    return out;
  }

  // Runs the request to its end on the calling thread, and a failure inside it comes out here as
  // an exception. The session check reads `current` at the time it is called, so a hook can end
  // the session in the middle of the work.
  void handle(const peer::SignatureRequest& request) {
    runToEnd(io, responder.handle(*active, request, [this] { return current; }));
  }

  // What the host's SHA-256 channel does: whole-file digests from a table (or a read failure), and no
  // streaming sessions, so sessions are computed in-process.
  struct Host {
    // Guards the fields below, since the channel answers on a worker while the test changes and
    // reads them.
    std::mutex mutex;
    std::map<std::string, std::string> digests;
    // When false, every file request fails, and the responder has to compute the digest by reading
    // the source itself.
    bool answersFiles = true;
    std::vector<std::string> hashedPaths;
    // While gated, each answer waits until the test allows one more.
    bool gated = false;
    // A count rather than a flag, so permission given before the host starts waiting is not lost,
    // and each permission releases one answer only.
    int answersAllowed = 0;
    std::condition_variable released;

    void allowOneAnswer() {
      {
        std::lock_guard lock(mutex);
        ++answersAllowed;
      }
      released.notify_all();
    }

    void install(MethodChannelBus& bus) {
      bus.setHostHandler(kHostChannel, [this](const std::string& method, const MethodValue& arguments) {
        if (method != "hashFile") return MethodResult::notImplemented();
        const MethodValue* path = arguments.find("path");
        // A unique_lock, because the wait below must give up the mutex while it sleeps; otherwise
        // allowOneAnswer() could never get in to raise the count.
        std::unique_lock lock(mutex);
        if (gated) {
          // Bounded, so that a failing test cannot leave the channel's worker waiting for ever.
          if (!released.wait_for(lock, 20s, [this] { return answersAllowed > 0; })) {
            return MethodResult::error("gate_closed", "The test never let the host answer");
          }
          --answersAllowed;
        }
        // A missing argument or one that is not text ends as null here, and the test for null must
        // come first in the condition because the lookup dereferences it.
        const std::string* text = path != nullptr ? path->getIf<std::string>() : nullptr;
        if (text == nullptr || !answersFiles || !digests.contains(*text)) {
          return MethodResult::error("read_failed", "The file could not be read");
        }
        hashedPaths.push_back(*text);
        return MethodResult::success(digests.at(*text));
      });
    }
    // Returns a copy made under the lock, so the caller can go through it without holding the
    // mutex.
    std::vector<std::string> hashed() {
      std::lock_guard lock(mutex);
      return hashedPaths;
    }
  };

  // Declaration order matters from here on: later members are built from earlier ones, such as the
  // clock and bus from io, the store from dir and clock, and the responder from nearly all of
  // them.
  boost::asio::io_context io;
  ManualClock clock{io};
  testing::TempDir dir;
  std::shared_ptr<MethodChannelBus> bus = std::make_shared<MethodChannelBus>(io.get_executor());
  std::shared_ptr<Host> host = std::make_shared<Host>();
  SourceFileService sources{MethodChannel(bus, "marrobel/source_documents")};
  Sha256Service sha256{MethodChannel(bus, kHostChannel)};
  // The fingerprint service and the responder are both given a reference to this object. Tests may
  // dispose the repository but must not replace or reset the pointer.
  std::unique_ptr<TaskRepository> store = std::make_unique<TaskRepository>(
      PreferenceStore::open(dir / "preferences.json"), dir / "support" / "marrobel.sqlite", clock);
  FileFingerprintService fingerprints{*store, sources, sha256};
  testing::RecordingMessenger messenger;

  std::string digestA;
  std::string digestBig;
  std::string digestVideo;

  // The owner's side: its active task, whether the request's session is still current, and the figures
  // each notification showed.
  std::optional<TransferTask> active;
  bool current = true;
  std::vector<PreparationProgress> notified;
  // Hooks that let a test act in the middle of a request. An empty function is skipped, so tests
  // that do not set them are unaffected.
  std::function<void()> onNotify;
  std::function<void()> onReplace;
  // Made before its owner, as the sender gets it; the fixture binds itself as the owner.
  SignatureResponder responder{io.get_executor(), clock, *store, sources, fingerprints, sha256, messenger};
};

// The unchanged request is answered first, which shows that a case's refusal comes from its edit.
// Each case then edits a fresh copy, and a refused request must leave no message, no notification,
// no progress figures and no new file list.
TEST_F(SignatureResponderTest, RequestsThatBreakARuleOfTheirHeaderOrOfAnyItemGetNoAnswer) {
  // The good request every case starts from. Its two items fill the pass up to its total (8 + 2 = 10), and
  // the second index is a whole real number, which counts as that index.
  json::object second = item(4);
  second["index"] = 4.0;
  const peer::SignatureRequest good =
      request("live_photo_sha256", json::array{itemWithCandidates(0, {kSample5000}), second}, 8, 10);
  handle(good);
  ASSERT_EQ(messenger.sent.size(), 1u);
  // Compares the serialized text, so the index sent as 4.0 has to come back as the integer 4. Both
  // values are digestA because a.bin and IMG.HEIC have the same content: the first is hashed for
  // its matching candidate, the second as a live-photo resource.
  EXPECT_EQ(json::serialize(messenger.sent[0].message.at("items")),
            R"([{"index":0,"fileId":"f0","value":")" + digestA + R"("},{"index":4,"fileId":"f4","value":")" +
                digestA + R"("}])");

  auto candidatesOfFirst = [](json::value list) {
    return [list](peer::SignatureRequest& r) {
      r.items.as_array()[0].as_object()["candidateFingerprints"] = list;
    };
  };
  auto secondItem = [](json::value value) {
    return [value](peer::SignatureRequest& r) { r.items.as_array()[1] = value; };
  };
  auto secondIndex = [](json::value value) {
    return [value](peer::SignatureRequest& r) { r.items.as_array()[1].as_object()["index"] = value; };
  };
  json::array tooManyItems;
  // The indices wrap at the seven files, because item() looks up the identifier in the active
  // task.
  for (int k = 0; k < 251; ++k) tooManyItems.push_back(item(k % 7));
  json::array tooManyCandidates;
  for (int k = 0; k < 33; ++k) {
    // Each candidate is distinct and well formed, 62 letters plus the two digits of 10 to 42, so
    // it is their number that is wrong and not their form.
    tooManyCandidates.emplace_back("sample-sha256-v3:" + std::string(62, 'c') + std::to_string(10 + k));
  }
  json::object withoutIndex = item(4);
  withoutIndex.erase("index");
  json::object withoutFileId = item(4);
  withoutFileId.erase("fileId");
  json::object numericFileId = item(4);
  numericFileId["fileId"] = 4;

  struct Case {
    const char* name;
    std::function<void(peer::SignatureRequest&)> change;
  };
  // The numbers sit just past a limit. Offset 9 with two items makes 11 against a total of 10;
  // index 7 is one past the last file, 6. Adding two items to the largest 64-bit offset would
  // overflow, so a plain sum could not be trusted to exceed the total. The largest unsigned index
  // does not fit a signed 64-bit integer, and 1e300 is whole but far out of range.
  const Case cases[] = {
      {"another task", [](auto& r) { r.taskId = "task-2"; }},
      {"another peer", [](auto& r) { r.fromClientId = "peer-c"; }},
      {"no origin", [](auto& r) { r.fromClientId.clear(); }},
      {"no request identifier", [](auto& r) { r.requestId.clear(); }},
      {"unknown kind", [](auto& r) { r.kind = "sha256"; }},
      {"items not a list", [](auto& r) { r.items = json::object{}; }},
      {"no items", [](auto& r) { r.items = json::array{}; }},
      {"251 items", [&](auto& r) { r.items = tooManyItems; }},
      {"negative offset", [](auto& r) { r.progressOffset = -1; }},
      {"total 0", [](auto& r) { r.progressTotal = 0; }},
      {"total 100001", [](auto& r) { r.progressTotal = 100001; }},
      {"offset and items beyond the total", [](auto& r) { r.progressOffset = 9; }},
      {"items beyond the default total", [](auto& r) { r.progressTotal.reset(); }},
      {"offset at the 64-bit limit",
       [](auto& r) { r.progressOffset = std::numeric_limits<std::int64_t>::max(); }},
      {"item not a map", secondItem(4)},
      {"no index", secondItem(withoutIndex)},
      {"index as text", secondIndex("4")},
      {"index not whole", secondIndex(1.5)},
      {"index negative", secondIndex(-1)},
      {"index at the file count", secondIndex(7)},
      {"index beyond 64 bits", secondIndex(std::numeric_limits<std::uint64_t>::max())},
      {"index huge real", secondIndex(1e300)},
      {"repeated index", secondItem(item(0))},
      {"no file identifier", secondItem(withoutFileId)},
      {"file identifier of another file",
       [](auto& r) { r.items.as_array()[1].as_object()["fileId"] = "f5"; }},
      {"file identifier not text", secondItem(numericFileId)},
      {"33 candidates", candidatesOfFirst(tooManyCandidates)},
      {"no candidates", candidatesOfFirst(json::array{})},
      {"probe and sample candidates mixed", candidatesOfFirst(json::array{kSample5000, kProbe5000})},
      {"candidate not text", candidatesOfFirst(json::array{5})},
      {"candidates not a list", candidatesOfFirst(json::value(kSample5000))},
      {"candidate in upper case", candidatesOfFirst(json::array{"sample-sha256-v3:" + std::string(64, 'A')})},
  };
  // Keeps the list itself and not a copy of its files, so the check below also fails if the list
  // is rebuilt with equal contents.
  const TransferFileList filesBefore = active->files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer::SignatureRequest bad = good;
    c.change(bad);
    messenger.sent.clear();
    notified.clear();
    // Clears the figures that the accepted request left behind; without this the comparison with
    // empty progress would fail for the first case.
    responder.resetProgress();
    handle(bad);
    EXPECT_TRUE(messenger.sent.empty());
    EXPECT_TRUE(notified.empty());
    EXPECT_EQ(responder.progress(), PreparationProgress{});
    EXPECT_EQ(active->files, filesBefore);  // the very same list
  }
}

// Sends all seven files once per kind and checks four results: the answer, the notifications, the
// values kept in memory and in the store, and the files the host hashed.
TEST_F(SignatureResponderTest, AnswersValuesRecordsThemAndReportsProgressPerKind) {
  struct Case {
    std::string kind;
    std::vector<std::optional<std::string>> values;  // by file index
    // Items that need no work and are already counted in the first notification. For "probe" these
    // are gone.txt and note.txt, giving 500 + 2 = 502. For "live_photo_sha256" a.bin joins them,
    // giving 503. doc.bin is not among them, although its value is null too.
    std::int64_t doneAtOnce;
    std::string label;
    std::vector<std::string> fingerprints;  // of the task's files afterwards
    std::vector<std::string> digests;       // of the task's files afterwards
    std::set<std::size_t> hostHashed;       // files whose digest the host was asked for
  };
  const std::string none;
  const std::vector<Case> cases = {
      {"probe",
       {kProbe5000, kProbe200000, {}, {}, kProbe5000, kProbe4096, {}},
       2,
       "Checking candidate files",
       {none, none, none, none, none, none, none},
       {none, none, none, none, none, kKnownDigest, none},
       {}},
      {"full",
       {kSample5000, kSample200000, {}, {}, kSample5000, kSample4096, {}},
       2,
       "Confirming identical files",
       {kSample5000, kSample200000, none, none, kSample5000, kSample4096, none},
       {none, none, none, none, none, kKnownDigest, none},
       {}},
      // a.bin: no live photo and no candidates. big.mov: its sample fingerprint is a candidate, so its match
      // is confirmed with the whole file. IMG.HEIC: a live-photo resource without candidates. IMG.MOV: no
      // candidate is its own probe fingerprint, so it is not hashed. doc.bin cannot be opened.
      {"live_photo_sha256",
       {{}, digestBig, {}, {}, digestA, {}, {}},
       3,
       "Confirming identical files",
       {none, none, none, none, none, none, none},
       {none, digestBig, none, none, digestA, kKnownDigest, none},
       {1, 4}},
  };
  const TransferTask original = *active;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The previous case may have recorded fingerprints or digests in both places, so the task is
    // put back in memory and in the store.
    active = original;
    runToEnd(io, store->upsert(original));
    messenger.sent.clear();
    notified.clear();
    {
      std::lock_guard lock(host->mutex);
      host->hashedPaths.clear();
    }

    json::array items;
    for (std::int64_t k = 0; k < 7; ++k) {
      if (c.kind == "live_photo_sha256" && k == 1) {
        // The first candidate matches nothing and the second is the file's own, so one match in
        // the list has to be enough.
        items.push_back(itemWithCandidates(k, {kOtherSample, kSample200000}));
      } else if (c.kind == "live_photo_sha256" && k == 5) {
        items.push_back(itemWithCandidates(k, {kOtherProbe}));
      } else if (c.kind == "live_photo_sha256" && k == 6) {
        items.push_back(itemWithCandidates(k, {kSample5000}));
      } else {
        items.push_back(item(k));
      }
    }
    // The seven items are part of a larger pass: 500 were done before, so the last figure is 507
    // of 1200, not 7 of 7.
    handle(request(c.kind, items, 500, 1200));

    json::array expectedItems;
    for (std::size_t k = 0; k < 7; ++k) {
      // k is unsigned while the answer may hold a signed index. Boost.JSON compares the two
      // integer kinds by value, so the difference does not matter.
      expectedItems.push_back(
          json::object{{"index", k}, {"fileId", file(k).id}, {"value", orNull(c.values[k])}});
    }
    ASSERT_EQ(messenger.sent.size(), 1u);
    EXPECT_EQ(messenger.sent[0].peer, kPeer);
    EXPECT_EQ(messenger.sent[0].message,
              (json::object{{"type", "signature_response"},
                            {"taskId", kTaskId},
                            {"requestId", std::string(kTaskId) + "-" + c.kind + "-0"},
                            {"kind", c.kind},
                            {"items", expectedItems}}));

    // The clock stands still, so only the forced notifications at the start and the end are made.
    EXPECT_EQ(notified,
              (std::vector<PreparationProgress>{{c.label, 500 + c.doneAtOnce, 1200}, {{}, 507, 1200}}));

    const std::optional<TransferTask> stored = store->find(kTaskId);
    ASSERT_TRUE(stored);
    for (std::size_t k = 0; k < 7; ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(file(k).fingerprint, c.fingerprints[k]);
      EXPECT_EQ(file(k).sha256, c.digests[k]);
      EXPECT_EQ(stored->fileList()[k].fingerprint, c.fingerprints[k]);
      EXPECT_EQ(stored->fileList()[k].sha256, c.digests[k]);
    }
    if (c.kind == "probe") {
      // A probe fingerprint is only answered, not recorded, so the task's list must not be
      // replaced at all.
      EXPECT_EQ(active->files, original.files);  // the very same list
    }

    // Compared as sets, because the order in which the host gets the files is not part of what is
    // checked.
    std::set<std::string> hashed;
    for (const auto& path : host->hashed()) hashed.insert(path);
    std::set<std::string> expectedHashed;
    for (std::size_t k : c.hostHashed) expectedHashed.insert(file(k).localPath);
    EXPECT_EQ(hashed, expectedHashed);
  }
}

// Starting from 500, the first notification shows 502, and each released digest adds one, to 503
// and 504. The closing notification repeats 504 without the label.
TEST_F(SignatureResponderTest, ProgressCountsEachFinishedItem) {
  // Two items are done at once (no live photo without candidates, a deleted source); the host answers the
  // digests of the other two one at a time, 200 ms apart.
  {
    std::lock_guard lock(host->mutex);
    // The gate has to be closed before the request starts, or the host could answer both files
    // before the test looks at the first figure.
    host->gated = true;
  }
  json::array items{item(0), item(2), item(4), itemWithCandidates(1, {kSample200000})};
  // Starts the request without waiting for its end, unlike handle(), because the test has to
  // advance the clock and release answers while it runs.
  auto outcome = testing::start(
      io, responder.handle(*active, request("live_photo_sha256", items, 500, 1200), [] { return true; }));
  ASSERT_TRUE(testing::runUntil(io, [&] { return notified.size() == 1; }));
  for (std::int64_t done : {503, 504}) {
    // The clock moves before the answer is released. The other way round, the item could finish
    // while the previous notification is less than 200 ms old, and its own would be held back.
    clock.advance(200ms);
    host->allowOneAnswer();
    ASSERT_TRUE(testing::runUntil(io, [&] { return responder.progress().completed == done; }));
  }
  ASSERT_TRUE(testing::runUntil(io, [&] { return outcome->done; }));
  ASSERT_FALSE(outcome->error);
  const std::string label = "Confirming identical files";
  EXPECT_EQ(notified, (std::vector<PreparationProgress>{
                          {label, 502, 1200}, {label, 503, 1200}, {label, 504, 1200}, {{}, 504, 1200}}));
  ASSERT_EQ(messenger.sent.size(), 1u);
}

// On the manual clock the first call passes at 0 ms, the second at 0 and the one at 199 are held
// back, and the forced one at 199 passes. The next comes at 399, exactly 200 ms after the forced
// one, which shows that the limit itself is enough.
TEST_F(SignatureResponderTest, NotificationsAreThrottledTo200MillisecondsUnlessForced) {
  responder.notifyPreparationProgress();
  responder.notifyPreparationProgress();
  EXPECT_EQ(notified.size(), 1u);
  clock.advance(199ms);
  responder.notifyPreparationProgress();
  EXPECT_EQ(notified.size(), 1u);
  responder.notifyPreparationProgress(true);
  EXPECT_EQ(notified.size(), 2u);
  clock.advance(200ms);
  responder.notifyPreparationProgress();
  EXPECT_EQ(notified.size(), 3u);
  responder.resetProgress();  // a new session's first notification is never held back
  responder.notifyPreparationProgress();
  EXPECT_EQ(notified.size(), 4u);
}

TEST_F(SignatureResponderTest, ATaskReplacedDuringTheWorkGetsNoAnswerAndLeavesTheNewSessionAlone) {
  // The session ends and the next one starts (with its figures reset) either as soon as the work has
  // started, or while the learned values are being stored.
  struct Case {
    std::string kind;
    bool endsWhileStoring;
  };
  // The cases that end while storing come last on purpose: the loop restores `active` but not the
  // store, and the earlier cases compare the stored files with the original.
  const Case cases[] = {{"probe", false},
                        {"full", false},
                        {"live_photo_sha256", false},
                        {"full", true},
                        {"live_photo_sha256", true}};
  const TransferTask original = *active;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + (c.endsWhileStoring ? " while storing" : " at the start"));
    active = original;
    messenger.sent.clear();
    notified.clear();
    current = true;
    responder.resetProgress();
    {
      std::lock_guard lock(host->mutex);
      host->hashedPaths.clear();
    }
    // Acts as the owner does when a session gives way to the next: the old request stops being
    // current and the figures start afresh. Figures that the old request wrote after this would
    // belong to the wrong session.
    std::function<void()> endSession = [this] {
      current = false;
      responder.resetProgress();
    };
    (c.endsWhileStoring ? onReplace : onNotify) = endSession;
    json::array items{item(0), item(1), item(4), item(5)};
    handle(request(c.kind, items));
    // Unhooked before the checks and the next case, which may use the other hook; one left in
    // place would end that session at the wrong moment.
    onNotify = nullptr;
    onReplace = nullptr;

    EXPECT_TRUE(messenger.sent.empty());
    // The closing notification is left out as well, since it would show the new session the end of
    // a request that is not its own.
    EXPECT_EQ(notified.size(), 1u);  // the start only
    EXPECT_EQ(responder.progress(), PreparationProgress{});
    // When the session ends during storing, the list has already been replaced by then, so these
    // checks hold only for the cases that end at the start.
    if (!c.endsWhileStoring) {
      EXPECT_EQ(active->files, original.files);
      EXPECT_EQ(store->find(kTaskId)->fileList(), *original.files);
      EXPECT_TRUE(host->hashed().empty());  // no digest is started for a session that ended
    }
  }
}

// IMG.HEIC is a live-photo resource without candidates, so it is hashed at once and yields a
// digest that has to be recorded. One file hashed by the host shows that the request got past that
// step before it failed.
TEST_F(SignatureResponderTest, AFailureToRecordTheValuesEndsTheRequestWithoutAnAnswerAndClearsTheLabel) {
  // The digest needs no store; writing it into the closed store fails.
  store->dispose();
  EXPECT_ANY_THROW(handle(request("live_photo_sha256", json::array{item(4)})));
  EXPECT_EQ(host->hashed().size(), 1u);
  EXPECT_TRUE(messenger.sent.empty());
  ASSERT_FALSE(notified.empty());
  // The caller gets the exception, but listeners must still be told that the work is over, or the
  // label would stay on display.
  EXPECT_EQ(notified.back().label, std::nullopt);
  EXPECT_EQ(responder.progress().label, std::nullopt);
}

// Calls hashSourceFile() directly, once with the host answering and once with it refusing, so that
// both ways to a digest face the same rules on candidates and source size.
TEST_F(SignatureResponderTest, WholeFileDigests) {
  // Larger than one read, so the streamed digest takes several.
  const Bytes large = testing::patternBytes(2 * SignatureResponder::kReadBytes + 12345, 9);
  auto largePath = dir / "large.bin";
  testing::writeBytes(largePath, large);
  // The sample is computed here because the constants above do not cover this content. The lambda
  // captures by reference and is itself a temporary, which works only because runToEnd finishes
  // the coroutine before the full expression ends.
  const std::string largeSample = runToEnd(io, [&]() -> boost::asio::awaitable<std::string> {
    auto reader = co_await sources.open(largePath.string());
    std::string value =
        co_await FileFingerprintService::fingerprintOpenedSource(*reader, std::int64_t(large.size()));
    co_await reader->close();
    co_return value;
  }());
  TransferFile largeFile =
      fileAt("l", "large.bin", largePath.string(), static_cast<std::int64_t>(large.size()));
  // Named for what seems to have happened to the source: the listed size is one byte more than the
  // file on disk, as if it had shrunk, and for `grown` one byte less.
  TransferFile shrunk = largeFile;
  shrunk.size += 1;
  TransferFile grown = largeFile;
  grown.size -= 1;
  using Candidates = std::optional<std::set<std::string>>;

  struct Case {
    const char* name;
    bool hostAnswers;
    TransferFile file;
    // No set at all means hash without conditions; a set means hash only if the file's own
    // fingerprint is in it.
    Candidates candidates;
    std::string digest;  // empty: the candidates do not match
    bool hostAsked;
  };
  // The prefix of the candidates decides which fingerprint is compared, so sample and probe each
  // have a case. IMG.MOV must give digestVideo although its recorded digest is kKnownDigest, which
  // shows that the content is hashed and the recorded value is not reused. Without a match the
  // host is not asked, so the comparison comes before the costly digest.
  const Case cases[] = {
      {"host, no candidates", true, file(0), std::nullopt, digestA, true},
      {"host, matching sample", true, file(1), Candidates{{kSample200000}}, digestBig, true},
      {"host, matching probe", true, file(5), Candidates{{kOtherProbe, kProbe4096}}, digestVideo, true},
      {"host, no match", true, file(1), Candidates{{kOtherSample}}, "", false},
      {"streamed, no candidates", false, largeFile, std::nullopt, Sha256::hex(large), true},
      {"streamed, matching sample", false, largeFile, Candidates{{largeSample}}, Sha256::hex(large), true},
      {"streamed, matching probe", false, file(4), Candidates{{kProbe5000}}, digestA, true},
      {"streamed, no match", false, file(4), Candidates{{kOtherProbe}}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(host->mutex);
      host->answersFiles = c.hostAnswers;
      host->hashedPaths.clear();
    }
    EXPECT_EQ(runToEnd(io, responder.hashSourceFile(c.file, c.candidates)), c.digest);
    // The host records only the files it answered for.
    EXPECT_EQ(host->hashed().size(), c.hostAsked && c.hostAnswers ? 1u : 0u);
  }

  {
    std::lock_guard lock(host->mutex);
    // With the host refusing files, the digests of the changed sources have to come from reading
    // them here.
    host->answersFiles = false;
  }
  // Both directions must fail: a source that ends early and one that still has bytes after the
  // listed size.
  for (const TransferFile& changed : {shrunk, grown}) {
    try {
      runToEnd(io, responder.hashSourceFile(changed, std::nullopt));
      ADD_FAILURE() << "no failure for a source of another size";
    } catch (const StateError& error) {
      EXPECT_EQ(error.message(), "large.bin changed size");
    }
  }
  // The location of doc.bin cannot be opened, so a direct call throws, whereas a request that
  // includes this file answers null for it and goes on.
  EXPECT_THROW(runToEnd(io, responder.hashSourceFile(file(6), std::nullopt)), std::exception);
}

}  // namespace
}  // namespace marrobel::sending
