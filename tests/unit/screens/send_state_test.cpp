// The Send view's state over the product's services: a task store on a temporary database, the preference
// store, the trusted-device list, the signaling client on one side of a loopback pair (the receiver double on
// the other), file preparation and the sender. Pickers and questions are answered by a script.

#include "app/screens/send_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/file_preparation_service.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/time.hpp"
#include "core_runner.hpp"
#include "send_support.hpp"
#include "temp_dir.hpp"
#include "tools/loopback_pair.hpp"
#include "tools/receiver_double.hpp"

#include "app/screens/imports.hpp"
#include "tools/harness_imports.hpp"
namespace marrobel {
using namespace marrobel::screens;
using namespace marrobel::screens::test;
using namespace marrobel::harness;
}  // namespace marrobel

namespace marrobel {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The services, both ends of the connection and the state share the pair's io_context and clock,
// so nothing moves until a test runs the pair. Members are declared in dependency order, each
// after those it is built from, with the state last.
class SendStateTest : public ::testing::Test {
 protected:
  SendStateTest() {
    ReceiverScript script;
    // A silent receiver leaves an offered transfer waiting, so tests can look at the task as it
    // was created without a reply changing it.
    script.answer = ReceiverScript::Answer::silent;
    receiverDouble.setDefaultScript(script);
    // The stored tasks are loaded before a state is built over the store.
    await(store->load());
    state = makeState();
  }

  ~SendStateTest() override {
    // The state goes first because it refers to the services. Settling then lets work already
    // queued on the loop run while the store is still usable, and the store is disposed last.
    state.reset();
    pair.settle();
    store->dispose();
  }

  // Builds a state wired to the fixture's services. Tasks it wants started are recorded in
  // `started` and handed to the real sender; notices are collected in `notices`.
  std::unique_ptr<SendState> makeState() {
    return std::make_unique<SendState>(
        pair.io.get_executor(), pair.clock,
        SendState::Services{*store, pair.sender(), trusted, preparation, sourceFiles, prompts},
        DisplayContext{.locale = {"en", ""}},
        [this](TransferTask task) -> asio::awaitable<void> {
          started.push_back(task);
          // The transfer is spawned and not awaited. Since the receiver stays silent, awaiting it
          // here would keep `sendTo` from finishing and the tests would run into their time limit.
          spawnLogged(pair.io.get_executor(), sender.startOrResume(task), "Starting the task");
          co_return;
        },
        [this](std::string notice) { notices.push_back(std::move(notice)); }, nullptr);
  }

  // Runs the pair until the operation ends and drops its result; an exception from the operation
  // is thrown on into the test. It returns void because the ASSERT macros require that, which also
  // means a failed assertion leaves this helper but not the calling test.
  template <typename T>
  void await(asio::awaitable<T> operation) {
    auto outcome = testing::start(pair.io, std::move(operation));
    ASSERT_TRUE(pair.runUntil([&] { return outcome->done; }));
    if (outcome->error) std::rethrow_exception(outcome->error);
  }

  // Gives one "relative path=name" entry per selected item, in selection order. A file from a
  // folder reads "Trip/a/z.txt=z.txt"; a loose file has no relative path and reads "-=two.txt".
  std::vector<std::string> relativePaths() const {
    std::vector<std::string> out;
    for (const auto& source : *state->selection())
      out.push_back(source.relativePath.value_or("-") + "=" + source.name);
    return out;
  }

  // A selection of loose files made through the file panel.
  void selectFiles(const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    for (const auto& name : names) {
      // The files are written again on each call, so names that an earlier case removed exist once
      // more.
      writeFile(dir / "loose" / name, "contents of " + name);
      paths.push_back((dir / "loose" / name).string());
    }
    // The answer is queued before the panel is opened, because the script is consulted during
    // `pickFiles`. With no answer queued, the file panel behaves as cancelled.
    prompts.files.push_back(paths);
    await(state->pickFiles());
    ASSERT_EQ(state->selection()->size(), names.size());
  }

  // Connects both sides and waits until the sender has discovered the receiver. The result is a
  // copy, so a test can change its platform or abilities without affecting the signaling client.
  ReceiverInstance onlineReceiver() {
    EXPECT_TRUE(pair.connect());
    EXPECT_TRUE(pair.runUntil([&] { return !pair.sender().receivers().empty(); }));
    return pair.sender().receivers().front();
  }

  // Most members below take its loop, clock or signaling clients in their initialisers, so it has
  // to be declared first.
  LoopbackPair pair;
  ReceiverDouble receiverDouble{pair.io.get_executor(), pair.receiver(), pair.clock};
  testing::TempDir dir;
  std::shared_ptr<MethodChannelBus> channels = std::make_shared<MethodChannelBus>(pair.io.get_executor());
  std::shared_ptr<PreferenceStore> preferences = PreferenceStore::open(dir / "preferences.json");
  std::unique_ptr<TaskRepository> store =
      std::make_unique<TaskRepository>(preferences, dir / "support" / "marrobel.sqlite", pair.clock);
  SourceFileService sourceFiles{MethodChannel(channels, "marrobel/source_documents")};
  BackgroundLanTransfer background{pair.io.get_executor()};
  Sha256Service sha256;
  FileFingerprintService fingerprints{*store, sourceFiles, sha256};
  SignatureResponder responder{pair.io.get_executor(), pair.clock, *store,       sourceFiles,
                               fingerprints,           sha256,     pair.sender()};
  TransferSender sender{pair.io.get_executor(), pair.clock, *store, pair.sender(), sourceFiles, background,
                        fingerprints,           responder};
  // The time comes from the pair's clock, so the trusted-device list follows the same time as the
  // other services.
  TrustedDeviceRepository trusted{*preferences, [this] { return toDateTime(pair.clock.systemNow()); }};
  FilePreparationService preparation{*store, sourceFiles, pair.clock};
  ScriptedPrompts prompts;
  std::vector<TransferTask> started;
  std::vector<std::string> notices;
  std::unique_ptr<SendState> state;
};

// The two panels treat a cancel differently. Starting from two files, a cancelled file panel
// leaves 0 and a cancelled folder panel leaves 2; neither sets an error line.
TEST_F(SendStateTest, ACancelledFilePanelEmptiesTheSelectionAndACancelledFolderPanelKeepsIt) {
  struct Case {
    const char* name;
    bool folderPanel;
    std::size_t selectedAfter;
  };
  for (const Case& c : {Case{"file panel", false, 0}, Case{"folder panel", true, 2}}) {
    SCOPED_TRACE(c.name);
    selectFiles({"a.txt", "b.txt"});
    if (c.folderPanel) {
      prompts.folders.push_back(std::nullopt);
      await(state->pickFolder());
    } else {
      // No answer was queued for this second call, which the script reports as a cancelled panel.
      await(state->pickFiles());
    }
    EXPECT_EQ(state->selection()->size(), c.selectedAfter);
    EXPECT_FALSE(state->picking());
    EXPECT_FALSE(state->selectionError());
  }
  // One label after both cases shows that the folder panel was opened in its own case only.
  EXPECT_EQ(prompts.folderLabels, std::vector<std::string>{"Choose this folder"});
  EXPECT_EQ(prompts.fileLabels.front(), "Choose files");
}

TEST_F(SendStateTest, APanelIsPickingWhileOpenAndItsFailureLeavesTheSelectionWithTheErrorLine) {
  selectFiles({"keep.txt"});
  auto previous = state->selection();
  prompts.hold.emplace();
  // The copy completes the same wait as the script's own, so the test decides when the held panel
  // returns.
  auto gate = *prompts.hold;
  auto outcome = testing::start(pair.io, state->pickFiles());
  // The operation has to reach the held panel first; only then does `picking` say anything about
  // an open panel.
  pair.settle();
  EXPECT_TRUE(state->picking());
  // Nothing else starts meanwhile: another panel, a clear and a send return at once.
  await(state->pickFolder());
  state->clearSelection();
  // No label was recorded, so the second panel was refused before it reached the prompts.
  EXPECT_EQ(prompts.folderLabels.size(), 0u);
  EXPECT_EQ(state->selection(), previous);

  // The failure is set while the panel is held and takes effect once the gate opens. This covers a
  // panel that fails after having been shown, not one that never opened.
  prompts.panelFailure = "The panel is not available";
  gate.complete();
  ASSERT_TRUE(pair.runUntil([&] { return outcome->done; }));
  EXPECT_FALSE(state->picking());
  EXPECT_EQ(state->selection(), previous);
  EXPECT_EQ(state->selectionError(),
            "Could not open the file picker: PlatformException(panel_failed, The panel is not available, "
            "null, null)");
}

// Leaving an entry out depends on specific name prefixes, not on the leading dot: ".hidden" is
// listed while ".marrobel-part-7" and ".quillamoravex-x" are not. Links are left out whether they
// point to a file or to a folder.
TEST_F(SendStateTest, TheFolderPanelListsRegularFilesWithoutLinksOrInternalNamesSortedByRelativePath) {
  auto folder = dir / "Trip";
  writeFile(folder / "b.jpg");
  writeFile(folder / "a" / "z.txt");
  writeFile(folder / ".hidden");
  writeFile(folder / ".marrobel-part-7");
  writeFile(folder / ".quillamoravex-x");
  // Folders are entered whatever their names; their internal files are still left out.
  writeFile(folder / ".marrobel-cache" / "inside.txt");
  writeFile(folder / ".marrobel-cache" / ".marrobel-y");
  writeFile(dir / "outside" / "secret.txt");
  // Both links lead outside the chosen folder. Following either would add secret.txt to the
  // selection.
  fs::create_symlink(dir / "outside" / "secret.txt", folder / "link.txt");
  fs::create_directory_symlink(dir / "outside", folder / "linked-folder");

  prompts.folders.push_back((folder / "").string());  // a trailing slash is normalised away
  await(state->pickFolder());
  // Each path starts with the chosen folder's own name. The order is that of the characters: a dot
  // sorts before letters, so ".hidden" and ".marrobel-cache" come before "a" and "b.jpg".
  EXPECT_EQ(relativePaths(),
            (std::vector<std::string>{"Trip/.hidden=.hidden", "Trip/.marrobel-cache/inside.txt=inside.txt",
                                      "Trip/a/z.txt=z.txt", "Trip/b.jpg=b.jpg"}));
  // The item keeps the absolute path for reading, separate from the relative path it is listed
  // under.
  EXPECT_EQ(state->selection()->front().uri, (folder / ".hidden").string());
  EXPECT_FALSE(state->selectionError());
}

// A folder holding nothing but internal files counts as empty. Unlike a cancelled folder panel,
// choosing such a folder does replace the selection.
TEST_F(SendStateTest, AFolderWithNothingToSendGivesAnEmptySelectionAndItsLine) {
  writeFile(dir / "internal" / ".marrobel-part-1");
  fs::create_directories(dir / "empty");
  for (const char* name : {"empty", "internal"}) {
    SCOPED_TRACE(name);
    // Starting with one file selected makes the empty result below the effect of the folder and
    // not of an untouched selection.
    selectFiles({"a.txt"});
    prompts.folders.push_back((dir / name).string());
    await(state->pickFolder());
    EXPECT_TRUE(state->selection()->empty());
    EXPECT_EQ(state->selectionError(), "No files to send in this folder");
  }
}

// Pins both sides of the limit: 100,000 files are accepted and 100,001 are refused as a whole,
// without taking the first 100,000.
TEST_F(SendStateTest, TheFolderPanelAndDropsTakeOneHundredThousandFilesAndRefuseOneMore) {
  const auto& tree = limitTree();
  selectFiles({"keep.txt"});
  auto previous = state->selection();

  // The folder panel: the whole tree holds 100,001 ordinary files.
  prompts.folders.push_back(tree.string());
  await(state->pickFolder());
  // The listing is refused before it replaces anything, so the earlier selection survives.
  EXPECT_EQ(state->selection(), previous);
  EXPECT_EQ(state->selectionError(),
            "Could not read the selected folder: Bad state: A transfer can contain at most 100000 files");

  // A drop of the folder and one loose file: the notice, and nothing else changes.
  await(state->drop({(tree / "full").string(), (tree / "extra.txt").string()}));
  // A refused drop is reported as a notice, whereas the folder panel uses the error line. The
  // error left by the panel above is therefore still present after this drop.
  EXPECT_EQ(notices, std::vector<std::string>{"A transfer can contain at most 100000 files"});
  EXPECT_EQ(state->selection(), previous);
  EXPECT_TRUE(state->selectionError().has_value());

  // Exactly 100,000 are taken, by the panel and by a drop.
  prompts.folders.push_back((tree / "full").string());
  await(state->pickFolder());
  // The size is asserted, not merely expected, because the next line reads the first item.
  ASSERT_EQ(state->selection()->size(), 100000u);
  EXPECT_EQ(state->selection()->front().relativePath, "full/f0/n0.txt");
  EXPECT_FALSE(state->selectionError());
  await(state->drop({(tree / "full").string()}));
  // Dropping the folder that is already selected leaves 100,000 items and not 200,000.
  EXPECT_EQ(state->selection()->size(), 100000u);
  // The one notice is from the refused drop; the accepted one added none.
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_FALSE(state->picking());
}

// A drop differs from the folder panel in two ways: it mixes loose files with folders, and it does
// not enter subfolders with an internal name, which the panel does.
TEST_F(SendStateTest, ADropTakesLooseFilesAndFoldersInItsOrderAndSkipsInternalNamesAndLinks) {
  writeFile(dir / "drop" / "one.txt");
  writeFile(dir / "drop" / "two.txt");
  writeFile(dir / "drop" / "Photos" / "b.jpg");
  writeFile(dir / "drop" / "Photos" / "2024" / "a.jpg");
  writeFile(dir / "drop" / "Photos" / ".marrobel-part-1");
  writeFile(dir / "drop" / "Photos" / ".marrobel-cache" / "hidden.jpg");  // a dropped folder's own is skipped
  writeFile(dir / "drop" / ".marrobel-stash" / "c.txt");
  fs::create_symlink(dir / "drop" / "one.txt", dir / "drop" / "Photos" / "link.jpg");
  fs::create_symlink(dir / "drop" / "two.txt", dir / "drop" / "link.txt");

  // Six paths are dropped and three contribute. The internal folder, the link and the missing file
  // are passed over without failing the drop.
  await(state->drop({(dir / "drop" / "two.txt").string(), (dir / "drop" / "Photos").string(),
                     (dir / "drop" / "one.txt").string(), (dir / "drop" / ".marrobel-stash").string(),
                     (dir / "drop" / "link.txt").string(), (dir / "drop" / "missing.txt").string()}));
  // Dropped items keep the order of the drop, so two.txt stays ahead of one.txt. A folder's files
  // take the folder's place in that order and are sorted among themselves, which puts
  // "Photos/2024/a.jpg" before "Photos/b.jpg".
  EXPECT_EQ(relativePaths(), (std::vector<std::string>{"-=two.txt", "Photos/2024/a.jpg=a.jpg",
                                                       "Photos/b.jpg=b.jpg", "-=one.txt"}));
  EXPECT_FALSE(state->picking());
}

// An ignored drop is not remembered: showing the view again or closing the panel does not bring it
// back, and the file has to be dropped anew.
TEST_F(SendStateTest, DropsAreIgnoredWhileTheViewIsHiddenOrAPanelIsOpen) {
  writeFile(dir / "d.txt");
  state->setShown(false);
  await(state->drop({(dir / "d.txt").string()}));
  EXPECT_TRUE(state->selection()->empty());

  state->setShown(true);
  prompts.hold.emplace();
  auto gate = *prompts.hold;
  auto outcome = testing::start(pair.io, state->pickFiles());
  // Without this the panel might not be open yet, and the drop would test the ordinary case.
  pair.settle();
  await(state->drop({(dir / "d.txt").string()}));
  EXPECT_TRUE(state->selection()->empty());
  // The released panel has no queued answer and ends as cancelled, leaving an empty selection. The
  // single item counted below thus comes from the last drop.
  gate.complete();
  ASSERT_TRUE(pair.runUntil([&] { return outcome->done; }));
  await(state->drop({(dir / "d.txt").string()}));
  EXPECT_EQ(state->selection()->size(), 1u);
}

// Disposing while a listing is under way ends the operation normally, without an exception and
// without applying its result.
TEST_F(SendStateTest, ClosingTheWindowStopsAFolderListingWithoutTouchingTheSelection) {
  selectFiles({"keep.txt"});
  auto previous = state->selection();
  // This folder is within the limit, so a listing that ran to its end would replace the selection
  // with 100,000 files. Its size also gives the disposal time to arrive first.
  prompts.folders.push_back((limitTree() / "full").string());
  auto outcome = testing::start(pair.io, state->pickFolder());
  // The recorded label shows that the panel has been asked for, so the state is disposed in the
  // middle of the operation and not before it began.
  ASSERT_TRUE(pair.runUntil([&] { return !prompts.folderLabels.empty(); }));
  state->dispose();
  ASSERT_TRUE(pair.runUntil([&] { return outcome->done; }));
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(state->selection(), previous);
}

// Trust decides the delivery mode and the folder. An untrusted receiver gets an immediate task
// without a folder; a trusted one gets a task for when it is available, aimed at the first of its
// two folders, "inbox-1".
TEST_F(SendStateTest, SendingToATrustedDeviceDefersToItsFirstRemoteFolderAndToOthersGoesAtOnce) {
  auto receiver = onlineReceiver();
  struct Case {
    const char* name;
    bool trusted;
    TransferDeliveryMode mode;
    std::optional<std::string> folderId;
    std::optional<std::string> folderName;
  };
  // The untrusted case has to come first, because the grant given in the second case stays in the
  // list for the rest of the test.
  for (const Case& c :
       {Case{"not trusted", false, TransferDeliveryMode::immediate, std::nullopt, std::nullopt},
        Case{"trusted", true, TransferDeliveryMode::whenAvailable, "inbox-1", "Inbox"}}) {
    SCOPED_TRACE(c.name);
    if (c.trusted) {
      // The grant is stored under the receiver's real key, the identity it also uses on the
      // connection, so the state can match the online device to it.
      trusted.applyRemoteGrant(pair.receiverIdentity().keyId(), pair.receiverIdentity().publicKey(),
                               LoopbackPair::kReceiverId, "Receiving device", "Linux",
                               {TrustedFolder{.id = "inbox-1", .name = "Inbox", .path = std::nullopt},
                                TrustedFolder{.id = "inbox-2", .name = "Second", .path = std::nullopt}});
    }
    // Selected anew in each round, as a successful send empties the selection.
    selectFiles({"a.txt", "b.txt"});
    const auto before = started.size();
    await(state->sendTo(receiver));
    ASSERT_EQ(started.size(), before + 1);
    // Read back from the store, so the checks cover what was saved and not just what was handed to
    // the start callback.
    const auto task = *store->find(started.back().taskId);
    EXPECT_EQ(task.deliveryMode, c.mode);
    EXPECT_EQ(task.destinationFolderId, c.folderId);
    EXPECT_EQ(task.destinationFolderName, c.folderName);
    EXPECT_EQ(task.destinationInstanceId, LoopbackPair::kReceiverId);
    EXPECT_EQ(task.files->size(), 2u);
    // The sent items left the selection, and nothing is under way any more.
    EXPECT_TRUE(state->selection()->empty());
    EXPECT_FALSE(state->sending());
    EXPECT_TRUE(prompts.questions.empty());
  }
  // The sender offered the first task to the receiver (which keeps it waiting for an answer).
  ASSERT_TRUE(pair.runUntil([&] { return !receiverDouble.requests().empty(); }));
  // The tasks went to the real sender through the start callback, and the first one started is the
  // first one offered.
  EXPECT_EQ(receiverDouble.requests().front().task.taskId, started.front().taskId);
}

// The question is asked for phones that do not announce folder support. Anything but the index of
// "Continue sending", which is 1, stops the send, including a dismissed question.
TEST_F(SendStateTest, AFolderForAPhoneIsSentOnlyAfterTheQuestionIsAnsweredWithContinue) {
  auto receiver = onlineReceiver();
  writeFile(dir / "Album" / "a.jpg");
  struct Case {
    const char* platform;
    std::optional<int> answer;
    bool asked;
    bool sent;
  };
  for (const Case& c : {Case{"iOS", 0, true, false}, Case{"android", std::nullopt, true, false},
                        Case{"iOS", 1, true, true}, Case{"macOS", std::nullopt, false, false}}) {
    SCOPED_TRACE(std::string(c.platform) +
                 (c.answer ? " answer " + std::to_string(*c.answer) : " dismissed"));
    prompts.questions.clear();
    // The folder is chosen again each round because the round that sends leaves the selection
    // empty.
    prompts.folders.push_back((dir / "Album").string());
    await(state->pickFolder());
    ASSERT_EQ(state->selection()->size(), 1u);
    auto target = receiver;
    // Only the copy's platform and folder ability change; it still names the connected receiver.
    target.platform = c.platform;
    target.supportsFolderTree = false;
    // With nothing queued the script gives no answer, which stands for a dismissed question. For
    // macOS no answer is needed, as no question is expected.
    if (c.answer) prompts.answers.push_back(c.answer);
    const auto before = started.size();
    await(state->sendTo(target));
    ASSERT_EQ(prompts.questions.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ(prompts.questions[0].title, "Send this folder to the phone?");
      EXPECT_EQ(prompts.questions[0].buttons, (std::vector<std::string>{"Cancel", "Continue sending"}));
    }
    EXPECT_EQ(started.size(), before + (c.sent ? 1 : 0));
    if (!c.sent && !c.asked) {
      // A computer that does not announce folders: preparation refuses, the selection stays.
      EXPECT_EQ(state->selectionError(),
                "Could not prepare the selected files: Bad state: The other device must be updated before it "
                "can receive folders");
      EXPECT_EQ(state->selection()->size(), 1u);
    }
    EXPECT_FALSE(state->sending());
  }
}

// The choices depend on what is left. With 2 of 5 files unreadable, the second button offers the
// remaining 3; with all 5 unreadable, going back is the only button.
TEST_F(SendStateTest, UnreadableFilesAskBeforeSendingTheRest) {
  auto receiver = onlineReceiver();
  struct Case {
    int unreadable;
    std::optional<int> answer;
    const char* title;
    std::vector<std::string> buttons;
    bool sent;
  };
  const Case cases[] = {
      {2, 0, "Some files could not be read", {"Go back", "Send the remaining 3 files"}, false},
      {2, 1, "Some files could not be read", {"Go back", "Send the remaining 3 files"}, true},
      {5, 0, "No files to send", {"Go back"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    prompts.questions.clear();
    selectFiles({"1.txt", "2.txt", "3.txt", "4.txt", "5.txt"});
    // The files are removed after they were selected, so the selection still lists them and the
    // loss is noticed only when sending. Removing 2 takes away 1.txt and 2.txt.
    for (int i = 1; i <= c.unreadable; ++i) fs::remove(dir / "loose" / (std::to_string(i) + ".txt"));
    auto selection = state->selection();
    prompts.answers.push_back(c.answer);
    const auto before = started.size();
    await(state->sendTo(receiver));
    // Several unreadable files lead to one question that names them together, not to one question
    // per file.
    ASSERT_EQ(prompts.questions.size(), 1u);
    EXPECT_EQ(prompts.questions[0].title, c.title);
    EXPECT_EQ(prompts.questions[0].buttons, c.buttons);
    EXPECT_NE(prompts.questions[0].message.find(std::to_string(c.unreadable) +
                                                " files could not be read. Check the original files"),
              std::string::npos);
    EXPECT_NE(prompts.questions[0].message.find("\n• 1.txt"), std::string::npos);
    EXPECT_EQ(started.size(), before + (c.sent ? 1 : 0));
    // Going back leaves the selection as it was, without an error line.
    if (!c.sent) {
      // The unreadable files stay selected too, so the user returns to the same list.
      EXPECT_EQ(state->selection(), selection);
    }
    EXPECT_FALSE(state->selectionError());
  }
}

// The same action does two things depending on the connection: it starts the service while offline
// and sends a discover once online.
TEST_F(SendStateTest, RefreshStartsTheServiceWhenOfflineAndLooksForPeersOnceOnline) {
  state->refreshDevices();
  ASSERT_TRUE(pair.runUntil([&] { return pair.sender().status() == SignalingStatus::online; }));
  // Counted after the client came online, so broadcasts made on the way there do not blur the
  // comparison.
  const auto before = pair.sender().discoveryStats().broadcasts;
  state->refreshDevices();
  pair.settle();
  EXPECT_EQ(pair.sender().discoveryStats().broadcasts, before + 1) << "a discover went out";
}

// A closed window has nobody to answer. The result is false, the same as going back, so the
// remaining files are not sent without consent.
TEST_F(SendStateTest, TheUnreadableFilesQuestionIsNotAskedOnceTheWindowIsClosed) {
  state->dispose();
  auto outcome = testing::start(pair.io, state->confirmSkippingUnreadableFiles(3, {"a.txt"}));
  ASSERT_TRUE(pair.runUntil([&] { return outcome->done; }));
  // The outcome's value is optional, so this also fails if the operation ended without returning
  // one.
  EXPECT_EQ(outcome->value, false);
  EXPECT_TRUE(prompts.questions.empty());
}

// Follows one state through three stages: service not started, receiver online with nothing
// selected, and a file selected. Each stage advances the clock before looking, because the models
// are published with a delay.
TEST_F(SendStateTest, TheViewModelShowsTheCardsAndThePanelsOfTheSignalingClient) {
  std::vector<std::shared_ptr<const SendViewModel>> published;
  state.reset();
  // This state replaces the fixture's own to use Chinese texts and to collect its models. The
  // start and notice callbacks are null, so the test must neither send nor cause a notice.
  state = std::make_unique<SendState>(
      pair.io.get_executor(), pair.clock,
      SendState::Services{*store, pair.sender(), trusted, preparation, sourceFiles, prompts},
      DisplayContext{.locale = {"zh", "CN"}}, nullptr, nullptr,
      [&](std::shared_ptr<const SendViewModel> model) { published.push_back(std::move(model)); });
  pair.advance(100ms);
  ASSERT_FALSE(published.empty());
  EXPECT_FALSE(published.back()->showDevices);
  // The client has not been started: the offline panel.
  EXPECT_EQ(published.back()->emptyTitle, "无法启动局域网服务");
  EXPECT_EQ(published.back()->emptyMessage, "正在自动重试，也可以点击刷新立即重试。");

  onlineReceiver();
  pair.advance(100ms);
  ASSERT_TRUE(published.back()->showDevices);
  ASSERT_EQ(published.back()->devices.size(), 1u);
  EXPECT_EQ(published.back()->devices[0].name, "Receiving device");
  // Being online is not enough for a card to be usable; it becomes enabled after a file is
  // selected below.
  EXPECT_FALSE(published.back()->devices[0].enabled) << "nothing selected";

  selectFiles({"a.txt"});
  pair.advance(100ms);
  EXPECT_TRUE(published.back()->devices[0].enabled);
  EXPECT_TRUE(published.back()->dropEnabled);
}

}  // namespace
}  // namespace marrobel
