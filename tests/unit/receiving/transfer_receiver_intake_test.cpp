// Transfer requests as the receiver answers them: the lock, duplicates, busy answers, refusals, the merge
// with a stored task, automatic acceptance, and the acceptance itself (first window, transport choice).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/models/receiver_transfer_plan.hpp"
#include "unit/receiving/transfer_receiver_test_support.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving::testing {
namespace {

using Status = TransferTaskStatus;

const TestPeer kSender = TestPeer::make("peer-a", 1);
const TestPeer kOther = TestPeer::make("peer-c", 3);

std::string reasonOf(const boost::json::object& response) {
  auto found = response.find("reason");
  return found == response.end() || !found->value().is_string() ? ""
                                                                : std::string(found->value().as_string());
}

TEST(TransferReceiverIntake, ANewRequestWaitsForTheUserWithItsTaskStoredAndNoAnswer) {
  ReceiverFixture f;
  f.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 2), "android"));

  ASSERT_TRUE(f.receiver->pendingRequest.has_value());
  const IncomingTransferRequest& request = *f.receiver->pendingRequest;
  EXPECT_EQ(request.senderClientId, "peer-a");
  EXPECT_EQ(request.senderDeviceKey, kSender.deviceKey);
  EXPECT_EQ(request.senderPlatform, "android");
  EXPECT_EQ(request.task.status, Status::waitingReceiver);
  EXPECT_EQ(request.task.destinationName, "Sender");
  EXPECT_EQ(request.task.fileList().size(), 2u);
  EXPECT_FALSE(request.hasPreviousSaveDirectory);
  EXPECT_FALSE(request.wasPaused);
  ASSERT_TRUE(f.stored("t1").has_value());
  EXPECT_EQ(f.stored("t1")->direction, TransferDirection::incoming);
  EXPECT_TRUE(f.responses().empty());
  EXPECT_GE(f.notifications, 1);
}

TEST(TransferReceiverIntake, RequestsMeetingAHandledOrPendingRequestAreDroppedOrAnsweredBusy) {
  ReceiverFixture f;
  // Both arrive while the first is still being handled: the identical one is dropped, the other digest is
  // busy.
  f.messenger.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 1)));
  f.messenger.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 1)));
  f.messenger.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('b'), 1)));
  f.settle();
  ASSERT_EQ(f.responses().size(), 1u);
  EXPECT_EQ(reasonOf(f.responses()[0]), "receiver_busy");
  ASSERT_TRUE(f.receiver->pendingRequest.has_value());

  // The pending task offered again gets no answer; another task while one is pending is busy.
  f.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 1)));
  EXPECT_EQ(f.responses().size(), 1u);
  f.emit(transferRequest(kSender, manifestHeader("t2", hexDigest('c'), 1)));
  ASSERT_EQ(f.responses().size(), 2u);
  EXPECT_EQ(reasonOf(f.responses()[1]), "receiver_busy");
  EXPECT_EQ(f.receiver->pendingRequest->task.taskId, "t1");
  EXPECT_FALSE(f.stored("t2").has_value());
}

TEST(TransferReceiverIntake, RefusalsStoreNothingNew) {
  struct Case {
    const char* name;
    std::function<void(ReceiverFixture&)> setUp;
    std::function<TransferRequest()> request;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a relative path leaving the folder", [](ReceiverFixture&) {},
       [] { return transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 1, {"../x"})); },
       "invalid_relative_path"},
      {"a task this device canceled",
       [](ReceiverFixture& f) {
         TransferTask task =
             makeTask("t1", Status::canceled, {makeFile("f0", "file0.txt", 10)}, std::nullopt);
         task.destinationInstanceId = kSender.instanceId;
         task.destinationDeviceKey = kSender.deviceKey;
         task.destinationIdentityPublicKey = kSender.identityPublicKey;
         f.run(f.store->upsert(task));
       },
       [] { return transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 1)); }, "receiver_canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverFixture f;
    c.setUp(f);
    const auto before = f.stored("t1");
    f.emit(c.request());
    ASSERT_EQ(f.responses().size(), 1u);
    EXPECT_FALSE(f.responses()[0].at("accepted").as_bool());
    EXPECT_EQ(reasonOf(f.responses()[0]), c.reason);
    EXPECT_FALSE(f.receiver->pendingRequest.has_value());
    EXPECT_EQ(f.stored("t1").has_value(), before.has_value());
    if (before) {
      EXPECT_EQ(f.stored("t1")->status, before->status);
    }
  }
}

// A peer that names an identifier this device already holds for another transfer takes nothing over.
TEST(TransferReceiverIntake, HostileOffersOfAnotherTransfersIdentifierAreRefusedAsConflicts) {
  struct Case {
    const char* name;
    TransferDirection direction;
    TestPeer storedPeer;
    TestPeer offeringPeer;
  };
  const TestPeer sameIdOtherKeys = TestPeer::make(kSender.instanceId, 9);
  const std::vector<Case> cases = {
      {"an outgoing task's identifier", TransferDirection::outgoing, kSender, kSender},
      {"another peer's incoming task", TransferDirection::incoming, kSender, kOther},
      {"the right instance identifier with other keys", TransferDirection::incoming, kSender,
       sameIdOtherKeys},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverFixture f;
    TransferTask task = makeTask("t1", Status::waitingConnection, {makeFile("f0", "file0.txt", 10)},
                                 std::nullopt, c.direction);
    task.destinationInstanceId = c.storedPeer.instanceId;
    task.destinationDeviceKey = c.storedPeer.deviceKey;
    task.destinationIdentityPublicKey = c.storedPeer.identityPublicKey;
    f.run(f.store->upsert(task));

    f.emit(transferRequest(c.offeringPeer, manifestHeader("t1", hexDigest('a'), 1)));
    ASSERT_EQ(f.responses().size(), 1u);
    EXPECT_EQ(reasonOf(f.responses()[0]), "task_conflict");
    EXPECT_EQ(f.responses().front().at("taskId").as_string(), "t1");
    EXPECT_FALSE(f.receiver->pendingRequest.has_value());
    ASSERT_TRUE(f.stored("t1").has_value());
    EXPECT_EQ(f.stored("t1")->direction, c.direction);
    EXPECT_EQ(f.stored("t1")->destinationDeviceKey, c.storedPeer.deviceKey);
    EXPECT_EQ(f.stored("t1")->status, Status::waitingConnection);
  }
}

TEST(TransferReceiverIntake, ACompletedTaskOfferedAgainGetsAReceiptOrIsReplacedForAnotherDigest) {
  ReceiverFixture f;
  TransferTask task = makeTask("t1", Status::completed, {makeFile("f0", "file0.txt", 10)}, "/tmp");
  task.destinationInstanceId = kSender.instanceId;
  task.destinationDeviceKey = kSender.deviceKey;
  task.destinationIdentityPublicKey = kSender.identityPublicKey;
  task.manifestDigest = hexDigest('a');
  f.run(f.store->upsert(task));

  f.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 1)));
  EXPECT_TRUE(f.responses().empty());
  ASSERT_EQ(f.messenger.sentOf("background_http_receipt").size(), 1u);
  EXPECT_EQ(f.messenger.sentOf("background_http_receipt")[0].message.at("manifestDigest").as_string(),
            hexDigest('a'));
  EXPECT_FALSE(f.receiver->pendingRequest.has_value());

  f.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('b'), 1)));
  ASSERT_TRUE(f.receiver->pendingRequest.has_value());
  EXPECT_EQ(f.stored("t1")->status, Status::waitingReceiver);
  EXPECT_EQ(f.stored("t1")->manifestDigest, hexDigest('b'));
}

TEST(TransferReceiverIntake, AResumedOfferKeepsTheProgressThatStillHolds) {
  ReceiverFixture f;
  std::vector<TransferFile> files = {
      makeFile("f0", "file0.txt", 10)
          .copyWith({.acknowledgedBytes = 10,
                     .disposition = TransferFileDisposition::completed,
                     .localPath = "/done/file0.txt",
                     .sha256 = hexDigest('1')}),
      makeFile("f1", "file1.txt", 10)
          .copyWith(
              {.acknowledgedBytes = 4, .disposition = TransferFileDisposition::partial, .localPath = "/p1"}),
      makeFile("f2", "file2.txt", 10)
          .copyWith(
              {.acknowledgedBytes = 6, .disposition = TransferFileDisposition::partial, .localPath = "/p2"}),
      makeFile("other", "file3.txt", 10)
          .copyWith({.acknowledgedBytes = 7, .disposition = TransferFileDisposition::partial}),
  };
  TransferTask task = makeTask("t1", Status::waitingConnection, files, std::nullopt);
  task.destinationInstanceId = kSender.instanceId;
  task.destinationDeviceKey = kSender.deviceKey;
  task.destinationIdentityPublicKey = kSender.identityPublicKey;
  task.manifestDigest = hexDigest('a');
  f.run(f.store->upsert(task));

  boost::json::object header = manifestHeader("t1", hexDigest('a'), 4);
  // The sender reports file 2's source deleted.
  header["files"].as_array()[2].as_object()["sourceDisposition"] = "source_deleted";
  f.emit(transferRequest(kSender, header));

  ASSERT_TRUE(f.receiver->pendingRequest.has_value());
  const auto& merged = f.receiver->pendingRequest->task.fileList();
  EXPECT_EQ(merged[0].disposition, TransferFileDisposition::completed);
  EXPECT_EQ(merged[0].localPath, "/done/file0.txt");
  EXPECT_EQ(merged[0].acknowledgedBytes, 10);
  EXPECT_EQ(merged[1].disposition, TransferFileDisposition::partial);
  EXPECT_EQ(merged[1].acknowledgedBytes, 4);
  EXPECT_EQ(merged[1].localPath, "/p1");
  EXPECT_EQ(merged[2].disposition, TransferFileDisposition::sourceDeleted);
  EXPECT_EQ(merged[2].acknowledgedBytes, 0);
  EXPECT_TRUE(merged[2].skipped);
  // Another file at that position: nothing carried over.
  EXPECT_EQ(merged[3].id, "f3");
  EXPECT_EQ(merged[3].acknowledgedBytes, 0);

  // Another file count starts over with a fresh record under the same identifier.
  f.call(f.receiver->rejectPending());
  ReceiverFixture g;
  g.run(g.store->upsert(task));
  g.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 5)));
  ASSERT_TRUE(g.receiver->pendingRequest.has_value());
  EXPECT_EQ(g.receiver->pendingRequest->task.fileList()[0].acknowledgedBytes, 0);
  EXPECT_EQ(g.receiver->pendingRequest->task.fileList()[0].disposition, TransferFileDisposition::pending);
}

TEST(TransferReceiverIntake, ResumedAndTrustedSendersAreAcceptedWithoutAPromptButAPausedOneIsNot) {
  struct Case {
    const char* name;
    Status storedStatus;
    bool storedFolder;
    bool trusted;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"an interrupted task with its folder", Status::waitingConnection, true, false, true},
      {"a task this device's user paused", Status::paused, true, false, false},
      {"a new task from a trusted sender", Status::canceled /* no stored task */, false, true, true},
      {"a new task from an untrusted sender", Status::canceled, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverFixture f;
    const std::filesystem::path folder = f.dir / "earlier";
    std::filesystem::create_directories(folder);
    if (c.storedStatus != Status::canceled) {
      TransferTask task = makeTask("t1", c.storedStatus, {makeFile("f0", "file0.txt", 10)},
                                   c.storedFolder ? std::optional(folder.string()) : std::nullopt);
      task.destinationInstanceId = kSender.instanceId;
      task.destinationDeviceKey = kSender.deviceKey;
      task.destinationIdentityPublicKey = kSender.identityPublicKey;
      task.manifestDigest = hexDigest('a');
      f.run(f.store->upsert(task));
    }
    if (c.trusted) {
      f.trusted.trustIncomingPeer(kSender.deviceKey, kSender.identityPublicKey, kSender.instanceId, "Sender",
                                  "Linux", folder.string());
    }
    f.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 1)));
    if (c.accepted) {
      ASSERT_EQ(f.responses().size(), 1u);
      EXPECT_TRUE(f.responses()[0].at("accepted").as_bool());
      EXPECT_FALSE(f.receiver->pendingRequest.has_value());
      ASSERT_TRUE(f.receiver->activeTask.has_value());
      EXPECT_EQ(f.receiver->activeTask->saveDirectory, folder.string());
      EXPECT_EQ(f.receiver->activeTask->status, Status::connecting);
    } else {
      EXPECT_TRUE(f.responses().empty());
      ASSERT_TRUE(f.receiver->pendingRequest.has_value());
      EXPECT_EQ(f.receiver->pendingRequest->wasPaused, c.storedStatus == Status::paused);
      if (c.storedStatus == Status::paused) {
        EXPECT_EQ(f.stored("t1")->status, Status::paused);
      }
    }
    // The automatic acceptance never records trust.
    EXPECT_EQ(f.trusted.devices().size(), c.trusted ? 1u : 0u);
  }
}

TEST(TransferReceiverAcceptance, AcceptancePlansTheFirstWindowThenTheRestAndAnswersWithThePlan) {
  ReceiverFixture f;
  f.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 100)));
  EXPECT_THROW(f.call(f.receiver->acceptPending("   ")), ArgumentError);
  EXPECT_TRUE(f.receiver->pendingRequest.has_value());

  // Two quick calls: one acceptance, into the first folder.
  auto first = marrobel::testing::start(f.io, f.receiver->acceptPending((f.dir / "one").string()));
  auto second = marrobel::testing::start(f.io, f.receiver->acceptPending((f.dir / "two").string()));
  f.waitUntil([&] { return first->done && second->done; });
  ASSERT_EQ(f.responses().size(), 1u);
  const boost::json::object response = f.responses()[0];
  EXPECT_TRUE(response.at("accepted").as_bool());
  EXPECT_FALSE(response.contains("directTcpV5"));
  const ReceiverTransferPlan plan = ReceiverTransferPlan::fromJson(response.at("plan").as_object());
  EXPECT_EQ(plan.rangeStart, 0);
  EXPECT_EQ(plan.preparedThrough, 64);
  EXPECT_EQ(plan.manifestDigest, hexDigest('a'));
  ASSERT_TRUE(f.receiver->activeTask.has_value());
  EXPECT_EQ(f.receiver->activeTask->saveDirectory, (f.dir / "one").string());
  EXPECT_FALSE(std::filesystem::exists(f.dir / "two"));
  EXPECT_TRUE(std::filesystem::is_directory(f.dir / "one"));
  // Without the sender's address there is no direct-TCP offer: the task waits for the data channels.
  EXPECT_EQ(f.receiver->activeTask->status, Status::connecting);
  EXPECT_EQ(f.stored("t1")->status, Status::connecting);
  // The rest of the files are planned in a later window and sent as a plan update.
  ASSERT_EQ(f.messenger.sentOf("transfer_plan_update").size(), 1u);
  EXPECT_EQ(TransferReceiverTestAccess::preparedThrough(*f.receiver), 100);
  // Every fresh file has an output name of its own.
  std::set<std::string> names;
  for (const TransferFile& file : f.receiver->activeTask->fileList()) {
    ASSERT_TRUE(file.outputName.has_value());
    names.insert(*file.outputName);
  }
  EXPECT_EQ(names.size(), 100u);

  // The sender asks for a window again: the stored plan answers; an unknown start gets nothing.
  TransferPlanRequest again;
  again.taskId = "t1";
  again.rangeStart = 64;
  f.emit(fromPeer(kSender, again));
  EXPECT_EQ(f.messenger.sentOf("transfer_plan_update").size(), 2u);
  again.rangeStart = 65;
  f.emit(fromPeer(kSender, again));
  again.rangeStart = 64;
  f.emit(fromPeer(kOther, again));
  EXPECT_EQ(f.messenger.sentOf("transfer_plan_update").size(), 2u);
}

// The dialog asks for the request it shows; the receiver may meanwhile hold another one (that one withdrawn,
// a new one offered) before the acceptance reads it. The newer request is never accepted in its place.
TEST(TransferReceiverAcceptance, AnAcceptanceForOneRequestNeverAcceptsAnotherThatBecamePendingMeanwhile) {
  ReceiverFixture f;
  f.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 2)));
  ASSERT_TRUE(f.receiver->pendingRequest.has_value());
  const IncomingTransferRequest first = *f.receiver->pendingRequest;
  f.receiver->pendingRequest.reset();
  f.emit(transferRequest(kOther, manifestHeader("t2", hexDigest('b'), 2)));
  ASSERT_TRUE(f.receiver->pendingRequest.has_value());
  const IncomingTransferRequest second = *f.receiver->pendingRequest;

  f.receiver->pendingRequest = first;
  auto accepting =
      marrobel::testing::start(f.io, f.receiver->acceptPending((f.dir / "in").string(), true, "t1"));
  f.receiver->pendingRequest = second;
  f.waitUntil([&] { return accepting->done; });
  EXPECT_FALSE(accepting->error);
  EXPECT_TRUE(f.responses().empty());
  EXPECT_FALSE(f.receiver->activeTask.has_value());
  ASSERT_TRUE(f.receiver->pendingRequest.has_value());
  EXPECT_EQ(f.receiver->pendingRequest->task.taskId, "t2");
  EXPECT_TRUE(f.trusted.devices().empty());

  // Asked for the request that is pending, it is accepted as before.
  f.call(f.receiver->acceptPending((f.dir / "in").string(), false, "t2"));
  ASSERT_EQ(f.responses().size(), 1u);
  EXPECT_TRUE(f.responses()[0].at("accepted").as_bool());
  ASSERT_TRUE(f.receiver->activeTask.has_value());
  EXPECT_EQ(f.receiver->activeTask->taskId, "t2");
}

TEST(TransferReceiverAcceptance, TheSendersPlatformAndAddressChooseTheTransport) {
  {
    SCOPED_TRACE("a phone gets a background-HTTP offer");
    ReceiverFixture f;
    f.messenger.addresses[kSender.instanceId] = "127.0.0.1";
    f.messenger.port = 40123;
    f.offerAndAccept(kSender, "t1", 1, "iOS");
    const boost::json::object response = f.responses().at(0);
    ASSERT_TRUE(response.contains("backgroundHttpV1"));
    EXPECT_EQ(response.at("backgroundHttpV1").at("port").as_int64(), 40123);
    EXPECT_EQ(response.at("backgroundHttpV1").at("token").as_string().size(), 43u);
    EXPECT_FALSE(response.contains("directTcpV5"));
    EXPECT_EQ(f.receiver->activeTask->status, Status::transferring);
  }
  {
    SCOPED_TRACE("a computer with a known address gets a direct-TCP listener");
    ReceiverFixture f;
    f.messenger.addresses[kSender.instanceId] = "127.0.0.1";
    f.offerAndAccept(kSender, "t1", 1, "Linux");
    const boost::json::object response = f.responses().at(0);
    ASSERT_TRUE(response.contains("directTcpV5"));
    EXPECT_GT(response.at("directTcpV5").at("port").as_int64(), 0);
    EXPECT_FALSE(response.contains("backgroundHttpV1"));
    EXPECT_EQ(f.receiver->activeTask->status, Status::transferring);
    // Nobody connects: after a minute the task waits for the sender's next offer.
    f.advance(TransferReceiver::kListenerPatience);
    EXPECT_EQ(f.receiver->activeTask->status, Status::waitingConnection);
    EXPECT_EQ(f.stored("t1")->status, Status::waitingConnection);
  }
}

TEST(TransferReceiverAcceptance, AFolderThatCannotBeMadeFailsTheTaskAndTellsTheSender) {
  ReceiverFixture f;
  const std::filesystem::path blocker = f.dir / "file";
  writeText(blocker, "x");
  f.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 1)));
  f.call(f.receiver->acceptPending((blocker / "inside").string()));
  ASSERT_EQ(f.responses().size(), 1u);
  EXPECT_EQ(reasonOf(f.responses()[0]), "destination_unavailable");
  ASSERT_TRUE(f.receiver->activeTask.has_value());
  EXPECT_EQ(f.receiver->activeTask->status, Status::failed);
  EXPECT_EQ(f.receiver->activeTask->errorMessage, std::string(receiver_text::kFolderUnavailable));
  EXPECT_EQ(f.stored("t1")->status, Status::failed);
}

TEST(TransferReceiverAcceptance, TrustIsGrantedOnlyToAVerifiableSender) {
  {
    ReceiverFixture f;
    f.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 1)));
    f.call(f.receiver->acceptPending((f.dir / "in").string(), true));
    ASSERT_EQ(f.trusted.devices().size(), 1u);
    EXPECT_EQ(f.messenger.sentOf("trust_granted").size(), 1u);
  }
  {
    // A device key that is not the public key's: received, but not trusted.
    ReceiverFixture f;
    TestPeer forged = kSender;
    forged.deviceKey = kOther.deviceKey;
    f.emit(transferRequest(forged, manifestHeader("t1", hexDigest('a'), 1)));
    f.call(f.receiver->acceptPending((f.dir / "in").string(), true));
    EXPECT_TRUE(f.trusted.devices().empty());
    EXPECT_TRUE(f.messenger.sentOf("trust_granted").empty());
    ASSERT_EQ(f.responses().size(), 1u);
    EXPECT_TRUE(f.responses()[0].at("accepted").as_bool());
  }
}

TEST(TransferReceiverAcceptance, TheLiveTaskOfferedAnewBySenderIsResumedInsteadOfBusy) {
  ReceiverFixture f;
  f.offerAndAccept(kSender, "t1", 2);
  ASSERT_EQ(f.receiver->activeTask->status, Status::connecting);

  // The same sender, keys and digest: the old session ends and the offer resumes into the same folder.
  f.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('a'), 2)));
  ASSERT_EQ(f.responses().size(), 2u);
  EXPECT_TRUE(f.responses()[1].at("accepted").as_bool());
  EXPECT_EQ(f.receiver->activeTask->status, Status::connecting);

  // Another digest for the live task is still busy.
  f.emit(transferRequest(kSender, manifestHeader("t1", hexDigest('b'), 2)));
  ASSERT_EQ(f.responses().size(), 3u);
  EXPECT_EQ(reasonOf(f.responses()[2]), "receiver_busy");
  // Another task while this one is live: busy, and nothing stored.
  f.emit(transferRequest(kSender, manifestHeader("t2", hexDigest('c'), 1)));
  EXPECT_EQ(reasonOf(f.responses().back()), "receiver_busy");
  EXPECT_FALSE(f.stored("t2").has_value());
}

}  // namespace
}  // namespace marrobel::receiving::testing
