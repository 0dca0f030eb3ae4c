/*
 * Checks how a selection of sources becomes one locked and stored transfer task, and when it is
 * refused instead. The fixture runs the preparing service over a real store in a temporary folder,
 * a host channel whose answers each test sets, and a clock that moves only when told to. A test
 * builds sources, passes them through prepare() and compares the task it returns, the tasks in the
 * store, the count of host calls and the recorded progress. The store must be loaded first, which
 * the fixture's constructor does. The last tests make services of their own, over an unloaded
 * store and over a clock that moves at each read.
 */
#include "app/services/file_preparation_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/models/transfer_manifest.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/errors.hpp"
#include "core_runner.hpp"
#include "temp_dir.hpp"

#include "app/services/imports.hpp"
namespace marrobel {
using namespace marrobel::services;
}  // namespace marrobel

namespace marrobel {
namespace {

using namespace std::chrono_literals;
using testing::runToEnd;

// The source file service calls the host on this channel and hostAnswers() sets its handler on it,
// so both must use the same name or the set answers would not arrive.
constexpr const char* kChannel = "marrobel/source_documents";

// Platform and folder support are parameters because they decide what happens to relative paths.
// The other values are fixed, and the addressing test expects to find them unchanged in the task.
ReceiverInstance receiverOn(const std::string& platform, bool supportsFolderTree) {
  ReceiverInstance receiver;
  receiver.instanceId = "instance-b";
  receiver.deviceKey = "device-key-b";
  receiver.identityPublicKey = "identity-key-b";
  receiver.name = "Laptop B";
  receiver.platform = platform;
  receiver.supportsFolderTree = supportsFolderTree;
  return receiver;
}

// A source the service measures from the selection itself (a phone location with a size), so no file is
// needed.
SelectedSource uriSource(const std::string& name, std::optional<std::string> relativePath = std::nullopt) {
  // An absent relative path and an empty one are different inputs here: the argument is passed on
  // as it is, and the folder test uses both.
  SelectedSource source;
  source.uri = "ph://asset/" + name;
  source.name = name;
  source.size = 12;
  source.modifiedAt = 1700000000000;
  source.relativePath = std::move(relativePath);
  return source;
}

// Keeps the order of the task, so comparing the result checks the order of the files as well as
// their names.
std::vector<std::string> namesOf(const TransferTask& task) {
  std::vector<std::string> names;
  for (const auto& file : task.fileList()) names.push_back(file.name);
  return names;
}

// What the unreadable-files callback was asked, and what it answers.
struct Confirmation {
  int calls = 0;
  // No count can be -1, so this value shows that the callback has not run.
  std::int64_t readable = -1;
  std::vector<std::string> names;
  bool answer = true;

  // The function writes its findings into this object through a captured pointer, so the object
  // must stay in place until the preparation has ended. The body runs only when the returned
  // awaitable is awaited, not when the function is called.
  ConfirmUnreadableFiles callback() {
    return [this](std::int64_t readableCount,
                  std::vector<std::string> unreadable) -> boost::asio::awaitable<bool> {
      ++calls;
      readable = readableCount;
      names = std::move(unreadable);
      co_return answer;
    };
  }
};

// A progress notification as a listener saw it.
struct ProgressEvent {
  std::int64_t completed;
  std::int64_t total;
};

// The order of the members matters: the folder comes before the store that keeps its files there,
// and the store, the source file service and the clock come before the service that refers to
// them. Destruction runs the other way round.
class FilePreparationServiceTest : public ::testing::Test {
 protected:
  FilePreparationServiceTest() {
    // Without this load, preparing ends in a StateError when the task is to be stored, as the test
    // of the failing store shows.
    runToEnd(core, repo->load());
    listener = service.addListener([this] {
      // Both counters are copied at the moment of the notification, since the service goes on
      // changing them and a later look would show only the last values.
      progress.push_back({service.completedSources(), service.totalSources()});
    });
  }
  // The body of the destructor runs before any member is destroyed, so the store is disposed while
  // its clock and the loop still exist.
  ~FilePreparationServiceTest() override { repo->dispose(); }

  // Runs one preparation to its end on the loop; an exception from it reaches the test. With the
  // default empty callback, a selection with an unreadable file gives no task. No destination
  // folder is passed, so a test that needs one calls the service directly.
  std::optional<TransferTask> prepare(std::vector<SelectedSource> sources,
                                      ReceiverInstance receiver = receiverOn("desktop", true),
                                      ConfirmUnreadableFiles confirm = {},
                                      TransferDeliveryMode mode = TransferDeliveryMode::immediate) {
    return runToEnd(core, service.createImplicitTask(std::move(confirm), mode, std::move(receiver),
                                                     std::nullopt, std::nullopt, std::move(sources)));
  }

  // A regular file of `size` bytes in the test folder; its location.
  std::string file(const std::string& name, std::size_t size) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before its location is returned.
    std::ofstream(dir / name, std::ios::binary) << std::string(size, 'x');
    return (dir / name).string();
  }
  SelectedSource localSource(const std::string& name, const std::string& location,
                             std::optional<std::string> group = std::nullopt,
                             std::optional<std::string> role = std::nullopt) {
    // Neither size nor modification time is set, unlike in uriSource(), so the service has to read
    // them from the file; a location that cannot be read then counts as unreadable.
    SelectedSource source;
    source.uri = location;
    source.name = name;
    source.resourceGroupId = std::move(group);
    source.resourceRole = std::move(role);
    return source;
  }
  // Each call from the service gets the same result, whatever its method and arguments. hostCalls
  // is not reset here, so it counts over the whole test.
  void hostAnswers(MethodResult result) {
    bus->setHostHandler(kChannel, [this, result](const std::string&, const MethodValue&) {
      ++hostCalls;
      return result;
    });
  }

  testing::TempDir dir;
  boost::asio::io_context core;
  // Time stands still unless a test advances it. Creation times can therefore be compared exactly,
  // and progress that depends on elapsed time does not come by chance.
  ManualClock clock{core};
  std::unique_ptr<TaskRepository> repo = std::make_unique<TaskRepository>(
      PreferenceStore::open(dir / "preferences.json"), dir / "store" / "marrobel.sqlite", clock);
  std::shared_ptr<MethodChannelBus> bus = std::make_shared<MethodChannelBus>(core.get_executor());
  std::atomic<int> hostCalls{0};
  SourceFileService sourceFiles{MethodChannel(bus, kChannel)};
  FilePreparationService service{*repo, sourceFiles, clock};
  std::vector<ProgressEvent> progress;
  // Declared last and so destroyed first, while the service and the list that its callback fills
  // still exist.
  ListenerHandle listener;
};

// None of the sources has a relative path, so all the names compete in one space. A clash gets the
// first free number, placed before the last extension.
TEST_F(FilePreparationServiceTest, NamesAreSafeAndUniqueWithinTheSelection) {
  struct Case {
    std::string selected;
    std::string expected;
  };
  // The order of the rows is part of the test: each expected name depends on the names taken above
  // it, and the File_ names on the row's own position. Only a forward slash separates folders, so
  // "dir/" leaves an empty name and becomes File_16, while a backslash is replaced like other
  // unsafe characters.
  const std::vector<Case> cases = {
      {"a.txt", "a.txt"},
      {"a.txt", "a (1).txt"},
      {"a.txt", "a (2).txt"},
      {"a (1).txt", "a (1) (1).txt"},  // "a (1).txt" is taken by the second a.txt
      {"b:c.txt", "b_c.txt"},
      {"b?c.txt", "b_c (1).txt"},  // differs only in a replaced character
      {" \t ", "_"},               // control characters are replaced before the trim
      {"   ", "File_8"},           // nothing left: its 1-based position in the selection
      {"Pictures/2026/x<y>.png", "x_y_.png"},
      {"a\\b|c*d\"e\x01.txt", "a_b_c_d_e_.txt"},
      {" \xE3\x80\x80name.jpg\xC2\xA0 ", "name.jpg"},  // Unicode white space at both ends
      {".profile", ".profile"},
      {".profile", ".profile (1)"},  // a leading dot starts no extension
      {"backup.tar.gz", "backup.tar.gz"},
      {"backup.tar.gz", "backup.tar (1).gz"},
      {"dir/", "File_16"},
  };
  std::vector<SelectedSource> selection;
  for (const auto& c : cases) selection.push_back(uriSource(c.selected));

  auto task = prepare(selection);

  ASSERT_TRUE(task);
  // Must hold before the loop below, which indexes the files by the position of the case.
  ASSERT_EQ(task->fileList().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TransferFile& f = task->fileList()[i];
    EXPECT_EQ(f.name, cases[i].expected) << "selected " << cases[i].selected;
    // Identifiers count from 0, while the fallback names count from 1: the eighth source is File_8
    // but its identifier ends in -7.
    EXPECT_EQ(f.id, task->taskId + "-" + std::to_string(i));
    // Cleaning changes only the name; the location must stay exact, or the source could not be
    // found again.
    EXPECT_EQ(f.localPath, selection[i].uri);
  }
}

TEST_F(FilePreparationServiceTest, MimeTypeComesFromTheSourceElseTheExtension) {
  struct Case {
    std::string name;
    std::optional<std::string> ownType;
    std::string expected;
  };
  // The extension is what follows the last dot, in either letter case: "a.jpg.txt" is judged by
  // txt. A leading dot starts none, so ".jpg" gets the general type, as do unknown extensions.
  const std::vector<Case> cases = {
      {"a.jpg", {}, "image/jpeg"},
      {"a.JPEG", {}, "image/jpeg"},
      {"a.png", {}, "image/png"},
      {"a.heic", {}, "image/heic"},
      {"a.HEIF", {}, "image/heic"},
      {"a.webp", {}, "image/webp"},
      {"a.gif", {}, "image/gif"},
      {"a.mov", {}, "video/quicktime"},
      {"a.MP4", {}, "video/mp4"},
      {"a.m4v", {}, "video/x-m4v"},
      {"a.avi", {}, "video/x-msvideo"},
      {".jpg", {}, "application/octet-stream"},
      {"a.tar.gz", {}, "application/octet-stream"},
      {"jpg", {}, "application/octet-stream"},
      {"a.", {}, "application/octet-stream"},
      {"a.jpg.txt", {}, "application/octet-stream"},
      {"a.bin", "image/png", "image/png"},  // the source's own type wins
      {"b.jpg", "", "image/jpeg"},          // an empty type is no type
  };
  std::vector<SelectedSource> selection;
  for (const auto& c : cases) {
    selection.push_back(uriSource(c.name));
    selection.back().mimeType = c.ownType;
  }

  auto task = prepare(selection);

  ASSERT_TRUE(task);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(task->fileList()[i].mimeType, cases[i].expected) << cases[i].name;
  }
}

TEST_F(FilePreparationServiceTest, TheTaskIsLockedStoredAndAddressedToTheReceiver) {
  struct Case {
    TransferDeliveryMode mode;
    TransferTaskStatus status;
  };
  // Both rounds use the same file and receiver, so the first status can differ only through the
  // delivery mode: an immediate task waits for the receiver's answer, a deferred one for a
  // connection.
  for (auto c : {Case{TransferDeliveryMode::immediate, TransferTaskStatus::waitingReceiver},
                 Case{TransferDeliveryMode::whenAvailable, TransferTaskStatus::waitingConnection}}) {
    std::string location = file("photo.jpg", 5);
    // The time has 123999 microseconds past the second, and the task must hold 1700000000123
    // milliseconds: the rest is cut off, as rounding would give 124. It is set after the file is
    // written, because writing would change it.
    timeval times[2] = {{1700000000, 123999}, {1700000000, 123999}};
    ASSERT_EQ(::utimes(location.c_str(), times), 0);
    auto prepared = runToEnd(
        core, service.createImplicitTask({}, c.mode, receiverOn("desktop", false), std::string("folder-1"),
                                         std::string("Inbox"), {localSource("photo.jpg", location)}));
    ASSERT_TRUE(prepared);
    const TransferTask& task = *prepared;
    EXPECT_EQ(task.status, c.status);
    EXPECT_EQ(task.deliveryMode, c.mode);
    EXPECT_EQ(task.direction, TransferDirection::outgoing);
    EXPECT_EQ(task.destinationInstanceId, "instance-b");
    EXPECT_EQ(task.destinationName, "Laptop B");
    EXPECT_EQ(task.destinationDeviceKey, "device-key-b");
    EXPECT_EQ(task.destinationIdentityPublicKey, "identity-key-b");
    EXPECT_EQ(task.destinationFolderId, "folder-1");
    EXPECT_EQ(task.destinationFolderName, "Inbox");
    EXPECT_EQ(task.saveDirectory, std::nullopt);
    EXPECT_EQ(task.errorMessage, std::nullopt);

    // Identifier: the clock's time in microseconds, a hyphen and a random number, both in base 36.
    const DateTime now = toDateTime(clock.systemNow());
    EXPECT_EQ(task.createdAt, now);
    EXPECT_EQ(task.updatedAt, now);
    auto hyphen = task.taskId.find('-');
    ASSERT_NE(hyphen, std::string::npos);
    // Reads the part before the hyphen back from base 36; it must give exactly the microseconds of
    // the clock.
    EXPECT_EQ(std::stoll(task.taskId.substr(0, hyphen), nullptr, 36), now.time_since_epoch().count());
    EXPECT_LE(std::stoull(task.taskId.substr(hyphen + 1), nullptr, 36), 0xFFFFFFFFull);
    // The number parsers above also accept capitals and stop quietly at a foreign character, so
    // the alphabet is checked separately.
    EXPECT_EQ(task.taskId.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz-"), std::string::npos);

    const TransferFile& f = task.fileList().at(0);
    EXPECT_EQ(f.size, 5);
    EXPECT_EQ(f.modifiedAt, 1700000000123);
    EXPECT_EQ(f.mimeType, "image/jpeg");
    // Preparation reads only metadata: both hashes are still empty in the new task.
    EXPECT_TRUE(f.sha256.empty());
    EXPECT_TRUE(f.fingerprint.empty());
    EXPECT_EQ(f.acknowledgedBytes, 0);
    EXPECT_FALSE(f.skipped);
    EXPECT_EQ(f.disposition, TransferFileDisposition::pending);
    EXPECT_EQ(f.outputName, std::nullopt);
    EXPECT_EQ(f.storageLabel, std::nullopt);
    EXPECT_EQ(f.relativePath, std::nullopt);

    // The digest is computed again from the finished task, so a field covered by it that changed
    // after locking would show here. The next check shows that the stored task is the same as the
    // returned one.
    EXPECT_EQ(task.manifestDigest, TransferManifest::digestFor(task));
    EXPECT_EQ(repo->find(task.taskId), task);
    clock.advance(1ms);  // the next task gets another time
  }
  EXPECT_EQ(repo->tasks().size(), 2u);
}

// An empty selection is an ArgumentError and one that is too large a StateError, so a caller can
// tell them apart by type.
TEST_F(FilePreparationServiceTest, SelectionSizeIsLimitedBeforeAndAfterPairing) {
  try {
    prepare({});
    ADD_FAILURE() << "an empty selection was taken";
  } catch (const ArgumentError& error) {
    EXPECT_EQ(error.message(), "Select at least one file");
  }

  hostAnswers(MethodResult::notImplemented());
  std::vector<SelectedSource> selection(100001, uriSource("IMG.HEIC"));
  try {
    prepare(selection);
    ADD_FAILURE() << "100001 files were taken";
  } catch (const StateError& error) {
    EXPECT_EQ(error.message(), "A transfer can contain at most 100000 files");
  }
  // The refusal comes before the host is asked, so an oversized selection costs no pairing.
  EXPECT_EQ(hostCalls, 0);

  // One fewer is exactly the limit and is taken. The host does not implement pairing here, and the
  // selection is used as it stands.
  selection.pop_back();
  auto task = prepare(selection);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->fileList().size(), 100000u);
  // All the names are equal: index 0 keeps the plain name and index n gets number n, so the last
  // one, at index 99999, gets 99999. Trying numbers from 1 anew for each file would need about
  // five billion attempts.
  EXPECT_EQ(task->fileList().back().name, "IMG (99999).HEIC");
  EXPECT_EQ(task->fileList().back().id, task->taskId + "-99999");
  EXPECT_EQ(repo->find(task->taskId)->fileList().size(), 100000u);

  // The host's pairing may add files: the limit holds for its answer too.
  MethodList answer(100001, MethodMap{{"uri", "ph://asset/1"}, {"name", "IMG.HEIC"}, {"size", 3}});
  hostAnswers(MethodResult::success(std::move(answer)));
  // One selected source becomes 100001 through the host's answer, so only a second check after
  // pairing can catch it.
  EXPECT_THROW(prepare({uriSource("IMG.HEIC")}), StateError);
  // The one task is the one with 100000 files; neither refusal left anything in the store.
  EXPECT_EQ(repo->tasks().size(), 1u);
}

TEST_F(FilePreparationServiceTest, FolderStructureFollowsTheReceiver) {
  const std::vector<SelectedSource> selection = {uriSource("a.txt", "x/a.txt"), uriSource("a.txt", "y/a.txt"),
                                                 uriSource("a.txt", "x/a.txt"), uriSource("a.txt", "a.txt"),
                                                 uriSource("a.txt", "")};
  struct Case {
    std::string platform;
    bool supportsFolderTree;
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> relativePaths;
  };
  const std::vector<std::optional<std::string>> flat(5);
  // On the desktop only the name gets the number: the third file becomes "a (1).txt" while its
  // path stays "x/a.txt". The phones drop the paths, so all five files share one space and are
  // numbered up to 4, and android does so even with folder support reported.
  const std::vector<Case> cases = {
      // Names are unique per folder; a file without a path is in no folder.
      {"desktop",
       true,
       {"a.txt", "a.txt", "a (1).txt", "a.txt", "a.txt"},
       {"x/a.txt", "y/a.txt", "x/a.txt", "a.txt", std::nullopt}},
      {"iOS", false, {"a.txt", "a (1).txt", "a (2).txt", "a (3).txt", "a (4).txt"}, flat},
      {"android", true, {"a.txt", "a (1).txt", "a (2).txt", "a (3).txt", "a (4).txt"}, flat},
  };
  for (const auto& c : cases) {
    auto task = prepare(selection, receiverOn(c.platform, c.supportsFolderTree));
    ASSERT_TRUE(task) << c.platform;
    EXPECT_EQ(namesOf(*task), c.names) << c.platform;
    for (std::size_t i = 0; i < selection.size(); ++i) {
      EXPECT_EQ(task->fileList()[i].relativePath, c.relativePaths[i]) << c.platform << " file " << i;
    }
    EXPECT_EQ(task->manifestDigest, TransferManifest::digestFor(*task));
  }

  // A desktop that cannot receive folders is refused before anything is read or paired.
  std::size_t stored = repo->tasks().size();
  hostAnswers(MethodResult::notImplemented());
  // Cleared so that the check below sees only the refused attempt, which must not send even the
  // notification at the start.
  progress.clear();
  try {
    prepare(selection, receiverOn("desktop", false));
    ADD_FAILURE() << "folders were prepared for a device without folder trees";
  } catch (const StateError& error) {
    EXPECT_EQ(error.message(), "The other device must be updated before it can receive folders");
  }
  EXPECT_EQ(hostCalls, 0);
  EXPECT_TRUE(progress.empty());
  EXPECT_EQ(repo->tasks().size(), stored);

  // Without folder structure the same device takes the files.
  EXPECT_TRUE(prepare({uriSource("a.txt"), uriSource("b.txt", "")}, receiverOn("desktop", false)));
}

TEST_F(FilePreparationServiceTest, UnreadableFilesNeedTheUsersConsent) {
  std::string one = file("one.txt", 1);
  std::string two = file("two.txt", 2);
  const std::vector<SelectedSource> selection = {
      localSource("gone.txt", (dir / "gone.txt").string()), localSource("one.txt", one),
      localSource("folder", dir.path().string()), localSource(" ", two)};

  // Refusal comes first, while the store is still empty, so that it can be seen to store nothing.
  for (bool answer : {false, true}) {
    Confirmation confirmation;
    confirmation.answer = answer;
    auto task = prepare(selection, receiverOn("desktop", true), confirmation.callback());
    EXPECT_EQ(confirmation.calls, 1);
    EXPECT_EQ(confirmation.readable, 2);
    // The missing file and the folder are reported under their selected names, in selection order;
    // a folder exists but is not a file that can be sent.
    EXPECT_EQ(confirmation.names, (std::vector<std::string>{"gone.txt", "folder"}));
    if (!answer) {
      EXPECT_EQ(task, std::nullopt);
      EXPECT_TRUE(repo->tasks().empty());
      continue;
    }
    ASSERT_TRUE(task);
    // Identifiers run without gaps; the fallback name counts the position in the whole selection.
    EXPECT_EQ(namesOf(*task), (std::vector<std::string>{"one.txt", "File_4"}));
    // The file was fourth in the selection but is second in the task, so its identifier ends in -1
    // although its name is File_4.
    EXPECT_EQ(task->fileList()[1].id, task->taskId + "-1");
    EXPECT_EQ(task->fileList()[1].size, 2);
    EXPECT_EQ(repo->tasks().size(), 1u);
  }

  // With nothing readable the user is still told, and nothing is made whatever the answer.
  for (bool answer : {true, false}) {
    Confirmation confirmation;
    confirmation.answer = answer;
    auto task = prepare({selection[0], selection[2]}, receiverOn("desktop", true), confirmation.callback());
    EXPECT_EQ(confirmation.calls, 1);
    EXPECT_EQ(confirmation.readable, 0);
    // Consent does not help here: without a readable file there would be an empty task, so none is
    // made.
    EXPECT_EQ(task, std::nullopt);
  }
  // No callback counts as no consent.
  EXPECT_EQ(prepare(selection), std::nullopt);
  // Still the one task from the round with consent above.
  EXPECT_EQ(repo->tasks().size(), 1u);
}

// Two photos are selected and the host answers with four items, adding a video to each. The first
// video's file is not created, so that pair breaks while the second stays whole.
TEST_F(FilePreparationServiceTest, ALivePhotoWithAnUnreadableHalfLosesItsPairing) {
  std::string photo = file("IMG_1.HEIC", 3);
  std::string photo2 = file("IMG_2.HEIC", 3);
  std::string video2 = file("IMG_2.MOV", 4);
  auto item = [](const std::string& uri, const std::string& name, const std::string& group,
                 const std::string& role) {
    return MethodMap{{"uri", uri}, {"name", name}, {"resourceGroupId", group}, {"resourceRole", role}};
  };
  hostAnswers(MethodResult::success(MethodList{
      item(photo, "IMG_1.HEIC", "live-1", "photo"),
      item((dir / "IMG_1.MOV").string(), "IMG_1.MOV", "live-1", "pairedVideo"),
      item(photo2, "IMG_2.HEIC", "live-2", "photo"),
      item(video2, "IMG_2.MOV", "live-2", "pairedVideo"),
  }));
  Confirmation confirmation;

  auto task = prepare({localSource("IMG_1.HEIC", photo), localSource("IMG_2.HEIC", photo2)},
                      receiverOn("desktop", true), confirmation.callback());

  // The host is asked once for the whole selection, not once per photo.
  EXPECT_EQ(hostCalls, 1);
  EXPECT_EQ(confirmation.names, std::vector<std::string>{"IMG_1.MOV"});
  ASSERT_TRUE(task);
  const auto& files = task->fileList();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "IMG_1.HEIC");
  // Without its video the photo goes out as a plain file: group and role are removed, as they
  // would point to a partner that is not in the task.
  EXPECT_EQ(files[0].resourceGroupId, std::nullopt);
  EXPECT_EQ(files[0].resourceRole, std::nullopt);
  // Index 2, not 3: the unreadable video is left out and the files after it move up.
  EXPECT_EQ(files[2].name, "IMG_2.MOV");
  EXPECT_EQ(files[2].resourceGroupId, "live-2");
  EXPECT_EQ(files[2].resourceRole, "pairedVideo");
  EXPECT_EQ(files[2].mimeType, "video/quicktime");
}

TEST_F(FilePreparationServiceTest, ForcedProgressMarksEachStep) {
  // The clock stands still, so only the forced notifications come: start, last source, before the task is
  // built, end (or the refusal, or the failure).
  ASSERT_TRUE(prepare({uriSource("a"), uriSource("b"), uriSource("c")}));
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[0].completed, 0);
  EXPECT_EQ(progress[0].total, 3);
  // The count is already full at the last source, so the notifications before the build and at the
  // end repeat it.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(progress[i].completed, 3);

  progress.clear();
  Confirmation declined;
  declined.answer = false;
  EXPECT_FALSE(prepare({uriSource("a"), localSource("gone", (dir / "gone").string())},
                       receiverOn("desktop", true), declined.callback()));
  // Start, last source and refusal. The unreadable source counts as done too, and the step before
  // the build is not reached.
  EXPECT_EQ(progress.size(), 3u);

  // A store that fails: the failure still ends with a notification, then reaches the caller.
  TaskRepository unloaded(PreferenceStore::open(dir / "other.json"), dir / "other" / "marrobel.sqlite",
                          clock);
  FilePreparationService failing(unloaded, sourceFiles, clock);
  int notifications = 0;
  auto handle = failing.addListener([&] { ++notifications; });
  EXPECT_THROW(runToEnd(core, failing.createImplicitTask({}, TransferDeliveryMode::immediate,
                                                         receiverOn("desktop", true), std::nullopt,
                                                         std::nullopt, {uriSource("a")})),
               StateError);
  // Start, last source, before the build and the failure: the store refuses only after the task is
  // built, so all the earlier steps have been announced.
  EXPECT_EQ(notifications, 4);
}

// The manual clock, moved on by a fixed step each time its steady time is read: the service reads it once per
// progress step, so every answer of the metadata reads comes one step after the previous one.
class SteppingClock final : public Clock {
 public:
  SteppingClock(ManualClock& base, Duration step) : base_(base), step_(step) {}
  // The first read gives the base time, the next one step more, and so on: with 30 ms, the fifth
  // read is 120 ms after the first. The counter is mutable because reading the time is a const
  // operation.
  SteadyTime steadyNow() const override { return base_.steadyNow() + step_ * reads_++; }
  // Wall time and timers follow the base clock alone, so the reads move neither the task's
  // creation time nor any timer.
  SystemTime systemNow() const override { return base_.systemNow(); }
  TimerHandle startTimer(Duration delay, std::function<void()> callback) override {
    return base_.startTimer(delay, std::move(callback));
  }
  TimerHandle startPeriodic(Duration period, std::function<void()> callback) override {
    return base_.startPeriodic(period, std::move(callback));
  }
  boost::asio::awaitable<void> sleep(Duration duration) override { return base_.sleep(duration); }

 private:
  ManualClock& base_;
  Duration step_;
  mutable std::int64_t reads_ = 0;
};

TEST_F(FilePreparationServiceTest, ProgressWhileReadingComesAtMostEvery100Milliseconds) {
  // 300 sources are read in 75 runs of 4; each answer comes 30 ms after the previous one.
  SteppingClock stepping(clock, 30ms);
  // A separate service with its own counters and listener; the fixture's recorder is attached to
  // the other one and hears nothing of this run.
  FilePreparationService paced(*repo, sourceFiles, stepping);
  std::vector<std::int64_t> completed;
  auto handle = paced.addListener([&] { completed.push_back(paced.completedSources()); });
  std::vector<SelectedSource> selection;
  for (int i = 0; i < 300; ++i) selection.push_back(uriSource("f" + std::to_string(i)));

  auto task = runToEnd(
      core, paced.createImplicitTask({}, TransferDeliveryMode::immediate, receiverOn("desktop", true),
                                     std::nullopt, std::nullopt, selection));
  ASSERT_TRUE(task);

  // Forced at the start; then every fourth answer (120 ms after the last notification); forced at the last
  // source, before the task is built and at the end.
  std::vector<std::int64_t> expected = {0};
  // Each answer completes 4 sources, and 30, 60 and 90 ms are still under the limit, so the fourth
  // answer reports 16. This goes on to 288, 18 values in all; the next step would be 304, past the
  // end.
  for (std::int64_t c = 16; c < 300; c += 16) expected.push_back(c);
  expected.insert(expected.end(), {300, 300, 300});
  EXPECT_EQ(completed, expected);
}

}  // namespace
}  // namespace marrobel
