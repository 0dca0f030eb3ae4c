// The incoming-transfer dialog's state against the real receiver: when a dialog opens and what it offers,
// the accept and reject steps, and dialogs that outlive their request.

#include "app/screens/incoming_request_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/utils/format.hpp"
#include "unit/screens/incoming_request_support.hpp"

namespace marrobel::screens::test {
namespace {

using Status = TransferTaskStatus;

// Two different senders, so that a test can replace one device's request with another's.
const TestPeer kSender = TestPeer::make("peer-a", 1);
const TestPeer kOther = TestPeer::make("peer-c", 3);
// A sender that proved no keys.
const TestPeer kKeyless{"peer-k", "", ""};

TEST(IncomingRequestState, ARequestOpensOneDialogAfterTheFrameWithItsFilesAndSize) {
  IncomingRequestFixture f;
  f.makeState();
  f.emit(transferRequest(kSender, IncomingRequestFixture::manifest("t1", 10, 2)));
  ASSERT_TRUE(f.receiver->pendingRequest.has_value());
  // The state notes the task id at once, but the dialog itself is published only with the next
  // frame.
  EXPECT_EQ(f.state->shownRequestTaskId(), "t1");
  EXPECT_TRUE(f.published.empty()) << "nothing opens inside the receiver's notification";

  f.frame();
  ASSERT_EQ(f.published.size(), 1u);
  auto model = f.dialog();
  EXPECT_EQ(model->taskId, "t1");
  EXPECT_EQ(model->title, "Sender wants to send 10 items");
  // Ten files of 10 bytes each make 100.
  EXPECT_EQ(model->sizeText, formatBytes(100));
  EXPECT_FALSE(model->folderLine.has_value());
  ASSERT_EQ(model->tiles.size(), 6u);
  // The manifest marks the first two files as videos. Their names end in .txt like the others, so
  // the flag comes from the manifest and not from the name.
  EXPECT_EQ(model->tiles[0], (IncomingFileTile{"file0.txt", true}));
  EXPECT_EQ(model->tiles[1].video, true);
  EXPECT_EQ(model->tiles[2], (IncomingFileTile{"file2.txt", false}));
  EXPECT_EQ(model->acceptLabel, "Accept and choose folder");
  EXPECT_EQ(model->rejectLabel, "Reject");

  // Later notifications of the same request open nothing more.
  f.receiver->notifyListeners();
  f.receiver->notifyListeners();
  f.frame();
  // Two more notifications and another frame leave the count at one, because this request's dialog
  // is already open.
  EXPECT_EQ(f.published.size(), 1u);
}

TEST(IncomingRequestState, TextsFollowTheDisplayLanguage) {
  IncomingRequestFixture f;
  f.makeState("zh");
  f.emit(transferRequest(kSender, IncomingRequestFixture::manifest("t1", 2)));
  f.frame();
  auto model = f.dialog();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->title, "Sender 想发送 2 项");
  EXPECT_EQ(model->acceptLabel, "接受并选择文件夹");
  EXPECT_EQ(model->rejectLabel, "拒绝");
  EXPECT_EQ(model->trustLabel, "允许 Sender 以后自动向我发送");
  // The code in the note is computed from this device's identity and the sender's public key, so
  // the expected text is put together the same way.
  EXPECT_EQ(model->trustNote,
            "勾选后，以后无需再确认，文件会自动保存到本次选择的文件夹。请确认双方验证码都是 " +
                f.self.pairingCode(kSender.identityPublicKey) + "。");
}

TEST(IncomingRequestState, AnEarlierUsableSaveFolderIsOfferedAndAcceptedWithoutThePanel) {
  IncomingRequestFixture f;
  const std::filesystem::path folder = f.dir / "earlier";
  std::filesystem::create_directories(folder);
  // A task this device's user paused is never taken up by itself: it waits for the user with its folder.
  TransferTask task = receiving::testing::makeTask(
      "t1", Status::paused, {receiving::testing::makeFile("f0", "file0.txt", 10)}, folder.string());
  // The stored task must name the same sender, by instance id and both keys, and carry the same
  // manifest digest as the request below, to be taken as its earlier part.
  task.destinationInstanceId = kSender.instanceId;
  task.destinationDeviceKey = kSender.deviceKey;
  task.destinationIdentityPublicKey = kSender.identityPublicKey;
  task.manifestDigest = hexDigest('a');
  // Stored before the state and the request exist, so that it is there to be found when the
  // request arrives.
  f.run(f.store->upsert(task));
  f.makeState();
  f.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 1)));
  f.frame();
  auto model = f.dialog();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->acceptLabel, "Resume receiving");
  EXPECT_EQ(model->folderLine, "Continue saving to " + folder.string());

  f.act(f.state->accept(model->dialogId));
  // An empty list of labels proves that the prompt was never called.
  EXPECT_TRUE(f.prompts.labels.empty()) << "the folder panel stays shut";
  EXPECT_FALSE(f.receiver->pendingRequest.has_value());
  ASSERT_TRUE(f.receiver->activeTask.has_value());
  EXPECT_EQ(f.receiver->activeTask->saveDirectory, folder.string());
  EXPECT_EQ(f.state->openDialog(), nullptr);
  // Closing is published as a model too, with dialog id 0 meaning that no dialog is open.
  EXPECT_EQ(f.published.back()->dialogId, 0u) << "the dialog closes";

  // A folder that is gone by the time the request comes is not offered.
  IncomingRequestFixture g;
  // This path is never created, so the stored folder does not exist and the dialog falls back to
  // asking for one.
  task.saveDirectory = (g.dir / "gone").string();
  g.run(g.store->upsert(task));
  g.makeState();
  g.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 1)));
  g.frame();
  ASSERT_NE(g.dialog(), nullptr);
  EXPECT_FALSE(g.dialog()->folderLine.has_value());
  EXPECT_EQ(g.dialog()->acceptLabel, "Accept and choose folder");
}

TEST(IncomingRequestState, TheTrustChoiceIsOfferedOnlyWithKeysAndPassedToTheReceiver) {
  struct Case {
    const char* name;
    TestPeer sender;
    bool tick;
    bool offered;
    std::size_t trustedAfter;
  };
  // In the third row the box is set to true and then to false, and only the last value counts, so
  // no device is trusted. The last row ticks a box that was never offered, which must have no
  // effect either.
  const std::vector<Case> cases = {
      {"keys, ticked", kSender, true, true, 1},
      {"keys, not ticked", kSender, false, true, 0},
      {"ticked and unticked again", kSender, false, true, 0},
      {"no keys: nothing to tick", kKeyless, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row starts with no trusted devices, so the count afterwards is that
    // row's alone.
    IncomingRequestFixture f;
    f.makeState();
    f.emit(transferRequest(c.sender, IncomingRequestFixture::manifest("t1", 1)));
    f.frame();
    auto model = f.dialog();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->trustOffered, c.offered);
    if (c.offered) {
      EXPECT_EQ(model->trustLabel, "Allow Sender to send to me automatically");
      EXPECT_EQ(
          model->trustNote,
          "When selected, future files are saved to this folder automatically. Verify that both devices "
          "show " +
              f.self.pairingCode(kSender.identityPublicKey) + ".");
    }
    // Matches the third row by the start of its name, so renaming that row would silently drop the
    // extra tick.
    if (std::string(c.name).starts_with("ticked and")) f.state->setTrust(model->dialogId, true);
    f.state->setTrust(model->dialogId, c.tick);
    f.prompts.folder = (f.dir / "inbox").string();
    f.act(f.state->accept(model->dialogId));
    EXPECT_EQ(f.prompts.labels, std::vector<std::string>{"Choose this folder"});
    ASSERT_TRUE(f.receiver->activeTask.has_value());
    EXPECT_EQ(f.receiver->activeTask->saveDirectory, (f.dir / "inbox").string());
    // The count also covers the rows where nothing may be stored, which a lookup of one sender
    // would not.
    EXPECT_EQ(f.trusted.devices().size(), c.trustedAfter);
    if (c.trustedAfter == 1) {
      EXPECT_TRUE(f.trusted.matchIncoming(kSender.instanceId, kSender.deviceKey, kSender.identityPublicKey));
    }
  }
}

TEST(IncomingRequestState, ACancelledFolderPanelLeavesTheRequestPendingAndTheDialogOpen) {
  IncomingRequestFixture f;
  f.makeState();
  f.emit(transferRequest(kSender, IncomingRequestFixture::manifest("t1", 1)));
  f.frame();
  auto model = f.dialog();
  ASSERT_NE(model, nullptr);
  // No folder was given to the scripted prompt, so it answers as if the user had cancelled the
  // panel.
  f.act(f.state->accept(model->dialogId));
  EXPECT_EQ(f.prompts.labels.size(), 1u);
  EXPECT_TRUE(f.receiver->pendingRequest.has_value());
  // Still the same model object, and nothing new was published, so the user sees no change.
  EXPECT_EQ(f.state->openDialog(), model);
  EXPECT_EQ(f.published.size(), 1u);

  // The same dialog accepts on the next try.
  f.prompts.folder = (f.dir / "inbox").string();
  f.act(f.state->accept(model->dialogId));
  EXPECT_FALSE(f.receiver->pendingRequest.has_value());
  EXPECT_EQ(f.state->openDialog(), nullptr);
}

TEST(IncomingRequestState, RejectTellsTheSenderAndClosesTheDialog) {
  IncomingRequestFixture f;
  f.makeState();
  f.emit(transferRequest(kSender, IncomingRequestFixture::manifest("t1", 1)));
  f.frame();
  auto model = f.dialog();
  ASSERT_NE(model, nullptr);
  f.act(f.state->reject(model->dialogId));
  EXPECT_EQ(f.lastReason(), "user_rejected");
  EXPECT_FALSE(f.receiver->pendingRequest.has_value());
  // Refusing also ends the task on this side: it is stored as canceled, and the sender gets the
  // reason "user_rejected".
  EXPECT_EQ(f.stored("t1")->status, Status::canceled);
  EXPECT_EQ(f.state->openDialog(), nullptr);
  EXPECT_EQ(f.state->shownRequestTaskId(), std::nullopt);
  // A second click of the closed dialog does nothing.
  const std::size_t sent = f.responses().size();
  // The dialog id is no longer the open one, so the number of responses must stay as it was.
  f.act(f.state->reject(model->dialogId));
  EXPECT_EQ(f.responses().size(), sent);
}

TEST(IncomingRequestState, ARequestWithdrawnBeforeTheFrameOpensNothing) {
  IncomingRequestFixture f;
  f.makeState();
  f.emit(transferRequest(kSender, IncomingRequestFixture::manifest("t1", 1)));
  // The cancel arrives between the request and the frame, so the opening that was already planned
  // has to find the request gone.
  f.emit(receiving::testing::taskControl(kSender, "t1", "cancel"));
  ASSERT_FALSE(f.receiver->pendingRequest.has_value());
  f.frame();
  EXPECT_TRUE(f.published.empty());
  EXPECT_EQ(f.state->shownRequestTaskId(), std::nullopt);

  // The next request opens its dialog as usual.
  f.emit(transferRequest(kOther, IncomingRequestFixture::manifest("t2", 1)));
  f.frame();
  ASSERT_NE(f.dialog(), nullptr);
  EXPECT_EQ(f.dialog()->taskId, "t2");
}

TEST(IncomingRequestState, AStaleDialogNeitherAcceptsNorRejectsANewerRequestWhichIsShownNext) {
  IncomingRequestFixture f;
  f.makeState();
  f.emit(transferRequest(kSender, IncomingRequestFixture::manifest("t1", 1)));
  f.frame();
  auto first = f.dialog();
  ASSERT_NE(first, nullptr);

  // The panel is open when the sender withdraws and another device offers a transfer.
  f.prompts.hold = true;
  // Started without waiting for its end, because accept() is going to hang in the folder prompt
  // while the other events arrive.
  auto accepting = marrobel::testing::start(f.io, f.state->accept(first->dialogId));
  f.settle();
  ASSERT_TRUE(f.prompts.open.has_value());
  f.emit(receiving::testing::taskControl(kSender, "t1", "cancel"));
  f.emit(transferRequest(kOther, IncomingRequestFixture::manifest("t2", 1)));
  f.frame();
  ASSERT_EQ(f.receiver->pendingRequest->task.taskId, "t2");
  // The receiver already holds "t2", while the open dialog still belongs to "t1".
  EXPECT_EQ(f.state->openDialog(), first) << "one dialog at a time, and it stays open";

  // The folder arrives late. accept() must notice that the pending request is no longer the one
  // its dialog was opened for, and end without an error.
  f.prompts.open->complete((f.dir / "inbox").string());
  f.settle();
  ASSERT_TRUE(accepting->done);
  EXPECT_FALSE(accepting->error);
  EXPECT_TRUE(f.receiver->pendingRequest.has_value()) << "the newer request was not accepted";
  EXPECT_FALSE(f.receiver->activeTask.has_value());

  // The newer request comes up in a dialog of its own after the frame.
  f.frame();
  auto second = f.dialog();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->taskId, "t2");
  // Ids are not reused, which is how a late click on the first dialog can be told from one on the
  // second.
  EXPECT_NE(second->dialogId, first->dialogId);
  // The first dialog's buttons act no more.
  f.act(f.state->reject(first->dialogId));
  EXPECT_EQ(f.state->openDialog(), second);

  // Its request withdrawn and a third pending, Reject only closes it.
  f.emit(receiving::testing::taskControl(kOther, "t2", "cancel"));
  f.emit(transferRequest(kSender, IncomingRequestFixture::manifest("t3", 1)));
  // Counted after both messages, so the comparison covers only what reject() itself sends.
  const std::size_t sent = f.responses().size();
  // The dialog was opened for "t2" but the receiver now holds "t3". Refusing whatever is pending
  // would turn down a request that the user never saw.
  f.act(f.state->reject(second->dialogId));
  EXPECT_EQ(f.responses().size(), sent) << "nothing was refused";
  ASSERT_TRUE(f.receiver->pendingRequest.has_value());
  EXPECT_EQ(f.receiver->pendingRequest->task.taskId, "t3");
  f.frame();
  ASSERT_NE(f.dialog(), nullptr);
  EXPECT_EQ(f.dialog()->taskId, "t3");
}

TEST(IncomingRequestState, AfterDisposalNothingOpens) {
  IncomingRequestFixture f;
  f.makeState();
  f.emit(transferRequest(kSender, IncomingRequestFixture::manifest("t1", 1)));
  // Disposed after the request was noted but before the frame that would open its dialog, so the
  // planned opening must not happen.
  f.state->dispose();
  f.frame();
  EXPECT_TRUE(f.published.empty());
}

}  // namespace
}  // namespace marrobel::screens::test
