// The receiver killed (SIGKILL) in the middle of a task, in a process of its own, against the product's
// sender in this test's process: a large file over direct TCP, and a batch of many small files. A new
// receiver over the same task store and folder takes the sender's next offer, and the task ends with every
// file whole, once, under its own name, and no part file left.
//
// The large file is 256 MiB and the batch 3,000 files here; MARROBEL_E2E_LONG=1 makes them 1 GiB and 10,000
// files (the receiver makes every published file durable one by one, which takes its time on a busy disk).

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/models/receiver_transfer_plan.hpp"
#include "app/models/transfer_manifest.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/peer/peer_event.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/async.hpp"
#include "app/utils/sha256.hpp"
#include "app/utils/time.hpp"
#include "core_runner.hpp"
#include "temp_dir.hpp"
#include "unit/signaling/signaling_loopback.hpp"

#include "app/services/receiving/imports.hpp"

namespace marrobel::receiving::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using marrobel::sending::SignatureResponder;
using marrobel::sending::TransferSender;
using marrobel::signaling::SignalingClient;
using marrobel::signaling::test::identityAt;
using marrobel::signaling::test::loopbackOptions;
using marrobel::testing::TempDir;
using Status = TransferTaskStatus;

constexpr const char* kHomeVariable = "MARROBEL_TEST_KILLED_RECEIVER_HOME";
constexpr const char* kSenderId = "peer-a";
constexpr const char* kReceiverId = "peer-b";

// One process's core loop on real time: the two processes cannot share a manual clock, and the signatures of
// one are checked at the other's time.
struct Loop {
  Loop() {
    broadcastSink.open(asio::ip::udp::v4());
    broadcastSink.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
  }
  // Runs the loop until `done` holds; false when `limit` of real time passes first.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.restart();
      io.run_for(2ms);
    }
    return true;
  }
  void settle() {
    int quietTurns = 0;
    const auto guardEnd = std::chrono::steady_clock::now() + 10s;
    while (quietTurns < 10 && std::chrono::steady_clock::now() < guardEnd) {
      io.restart();
      quietTurns = io.run_for(1ms) == 0 ? quietTurns + 1 : 0;
    }
  }
  template <typename T>
  T await(asio::awaitable<T> operation, std::chrono::milliseconds limit = 120s) {
    auto outcome = marrobel::testing::start(io, std::move(operation));
    if (!runUntil([&] { return outcome->done; }, limit))
      throw std::runtime_error("the operation did not end");
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }
  std::uint16_t sinkPort() const { return broadcastSink.local_endpoint().port(); }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  SystemClock clock{io.get_executor()};
  asio::ip::udp::socket broadcastSink{io};
};

// One device's store, fingerprints and file access under `root`, and its signaling client on loopback.
struct KillTestDevice {
  KillTestDevice(Loop& loop, const fs::path& root, std::uint8_t seed, const char* instanceId,
                 const char* name)
      : identity(identityAt(seed, loop.clock)),
        client(loop.io.get_executor(), loop.clock, name, identity, instanceId,
               loopbackOptions(loop.sinkPort())),
        channels(std::make_shared<MethodChannelBus>(loop.io.get_executor())),
        preferences(PreferenceStore::open(root / "preferences.json")),
        store(
            std::make_unique<TaskRepository>(preferences, root / "support" / "marrobel.sqlite", loop.clock)),
        sourceFiles(MethodChannel(channels, "marrobel/source_documents")),
        background(loop.io.get_executor()),
        fingerprints(*store, sourceFiles, sha256),
        storage(MethodChannel(channels, "marrobel/receive_storage"), sha256),
        trusted(*preferences) {}

  DeviceIdentityService identity;
  SignalingClient client;
  std::shared_ptr<MethodChannelBus> channels;
  std::shared_ptr<PreferenceStore> preferences;
  std::unique_ptr<TaskRepository> store;
  SourceFileService sourceFiles;
  BackgroundLanTransfer background;
  Sha256Service sha256;
  FileFingerprintService fingerprints;
  ReceiveStorageService storage;
  TrustedDeviceRepository trusted;
};

fs::path portFile(const fs::path& home) {
  return home / "discovery-port";
}
fs::path quitFile(const fs::path& home) {
  return home / "quit";
}
fs::path inboxOf(const fs::path& home) {
  return home / "inbox";
}

// The child's role: a receiving device over the store and folder under $MARROBEL_TEST_KILLED_RECEIVER_HOME
// that accepts every request into its inbox, until killed or told to quit.
TEST(ReceiverKillChild, Receives) {
  const char* homeText = ::getenv(kHomeVariable);
  if (homeText == nullptr) GTEST_SKIP() << "runs only as the child of the receiver kill tests";
  const fs::path home(homeText);
  Loop loop;
  KillTestDevice device(loop, home, 2, kReceiverId, "Receiving device");
  loop.await(device.store->load());
  TransferReceiver receiver(loop.io.get_executor(), loop.clock, device.background, device.fingerprints,
                            *device.preferences, *device.store, device.client, device.sourceFiles,
                            device.storage, device.trusted);
  receiver.tcpBindAddress = "127.0.0.1";
  spawnLogged(loop.io.get_executor(), device.client.connect(), "Receiver connect");
  ASSERT_TRUE(loop.runUntil([&] { return device.client.discoveryPort().has_value(); }, 30s));
  {
    const fs::path written = home / "discovery-port.new";
    std::ofstream(written) << *device.client.discoveryPort();
    fs::rename(written, portFile(home));
  }
  std::shared_ptr<marrobel::testing::Outcome<void>> accepting;
  while (!fs::exists(quitFile(home))) {
    loop.io.restart();
    loop.io.run_for(5ms);
    if (accepting && accepting->done) accepting.reset();
    if (!accepting && receiver.pendingRequest) {
      accepting = marrobel::testing::start(loop.io, receiver.acceptPending(inboxOf(home).string()));
    }
  }
  receiver.dispose();
  device.background.dispose();
  device.store->dispose();
  loop.settle();
}

// Starts this test program again as a child receiving under `home`.
pid_t startReceiver(const fs::path& home, const fs::path& tmp) {
  std::error_code ignored;
  fs::remove(portFile(home), ignored);
  pid_t child = ::fork();
  if (child == 0) {
    ::setenv(kHomeVariable, home.c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=ReceiverKillChild.Receives",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return child;
}

std::optional<int> readPort(const fs::path& home) {
  std::ifstream in(portFile(home));
  int port = 0;
  if (!(in >> port) || port <= 0) return std::nullopt;
  return port;
}

// Content that tells every 8-byte word of every file apart, so a block written at the wrong place shows.
void writeContent(const fs::path& path, std::uint64_t seed, std::int64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t word = 0;
  for (std::int64_t written = 0; written < size;) {
    for (auto& value : block) value = (seed << 40) ^ (word++ * 0x9E3779B97F4A7C15ull);
    const auto bytes = std::min<std::int64_t>(size - written, static_cast<std::int64_t>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), bytes);
    written += bytes;
  }
}

std::string fileSha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256 hasher;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    hasher.update(ByteSpan(reinterpret_cast<const std::uint8_t*>(buffer.data()), got));
  }
  return hasher.finishHex();
}

// What the interruption waits for before it kills the receiver.
enum class KillWhen { largeFileCheckpointed, manyFilesPublished };

struct KillCase {
  const char* name;
  std::vector<std::int64_t> sizes;
  KillWhen when;
};

class ReceiverKillTest : public ::testing::TestWithParam<KillCase> {
 protected:
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }

  // Connects the sender's client to the receiver the child started (its discovery port in the home).
  void connectTo(Loop& loop, KillTestDevice& sending) {
    std::optional<int> port;
    ASSERT_TRUE(loop.runUntil([&] { return (port = readPort(home())).has_value(); }, 60s))
        << "the receiver did not start";
    sending.client.requestReceivers("127.0.0.1", *port);
    ASSERT_TRUE(loop.runUntil([&] { return sending.client.hasOpenConnectionFor(kReceiverId); }, 60s))
        << "no connection to the receiver";
  }

  fs::path home() const { return dir_ / "receiving"; }

  TempDir dir_;
  pid_t child_ = -1;
};

TEST_P(ReceiverKillTest, AKilledReceiverResumesTheTaskWithNothingLostOrDuplicated) {
  const KillCase& params = GetParam();
  const fs::path outbox = dir_ / "outbox";
  const fs::path tmp = dir_ / "child-tmp";
  fs::create_directories(outbox);
  fs::create_directories(tmp);
  fs::create_directories(home());

  Loop loop;
  KillTestDevice sending(loop, dir_ / "sending", 1, kSenderId, "Sending device");
  loop.await(sending.store->load());
  SignatureResponder responder(loop.io.get_executor(), loop.clock, *sending.store, sending.sourceFiles,
                               sending.fingerprints, sending.sha256, sending.client);
  TransferSender sender(loop.io.get_executor(), loop.clock, *sending.store, sending.client,
                        sending.sourceFiles, sending.background, sending.fingerprints, responder);

  std::vector<TransferFile> files;
  for (std::size_t i = 0; i < params.sizes.size(); ++i) {
    TransferFile file;
    file.id = "kill-" + std::to_string(i);
    file.name = "file-" + std::to_string(i) + ".bin";
    file.localPath = (outbox / file.name).string();
    file.size = params.sizes[i];
    writeContent(file.localPath, i + 1, file.size);
    files.push_back(std::move(file));
  }
  loop.await([&]() -> asio::awaitable<void> {
    for (TransferFile& file : files) {
      auto metadata = co_await sending.sourceFiles.stat(file.localPath);
      if (!metadata) throw std::runtime_error("no metadata for " + file.localPath);
      file.modifiedAt = metadata->modifiedAt;
    }
  }());
  const std::vector<TransferFile> sent = files;
  TransferTask task;
  task.taskId = "killed";
  task.createdAt = toDateTime(loop.clock.systemNow());
  task.updatedAt = task.createdAt;
  task.destinationInstanceId = kReceiverId;
  task.destinationName = "Receiving device";
  const DeviceIdentityService receiverIdentity = identityAt(2, loop.clock);
  task.destinationDeviceKey = receiverIdentity.keyId();
  task.destinationIdentityPublicKey = receiverIdentity.publicKey();
  task.status = Status::waitingReceiver;
  task.files = makeTransferFileList(std::move(files));
  task = TransferManifest::lock(task, task.createdAt);

  // The offsets the receiver's plans give the sender for the files it holds in part.
  std::vector<PartialTransferFile> partials;
  int plans = 0;
  Subscription planWatch = sending.client.messages().subscribe([&](const PeerEvent& event) {
    if (const auto* response = std::get_if<TransferResponse>(&event);
        response && response->plan.is_object()) {
      ++plans;
      const auto plan = ReceiverTransferPlan::fromJson(response->plan.as_object());
      partials.insert(partials.end(), plan.partialFiles.begin(), plan.partialFiles.end());
    }
  });

  spawnLogged(loop.io.get_executor(), sending.client.connect(), "Sender connect");
  ASSERT_TRUE(
      loop.runUntil([&] { return sending.client.status() == signaling::SignalingStatus::online; }, 30s));
  child_ = startReceiver(home(), tmp);
  ASSERT_GT(child_, 0);
  ASSERT_NO_FATAL_FAILURE(connectTo(loop, sending));
  loop.await(sending.store->upsert(task));
  loop.await(sender.startOrResume(task));

  const fs::path inbox = inboxOf(home());
  auto published = [&] {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(inbox, error)) {
      if (entry.path().filename().string().starts_with("file-")) ++count;
    }
    return count;
  };
  std::int64_t acknowledgedBeforeKill = 0;
  const auto largeAcknowledged = [&] {
    return sender.activeTask ? sender.activeTask->fileList()[0].acknowledgedBytes : 0;
  };
  if (params.when == KillWhen::largeFileCheckpointed) {
    // The sender has the receiver's promise for part of the large file, which is far from its end.
    ASSERT_TRUE(loop.runUntil([&] { return largeAcknowledged() > 0; }, 300s)) << "no checkpoint came";
    acknowledgedBeforeKill = largeAcknowledged();
    ASSERT_LT(acknowledgedBeforeKill, params.sizes[0]);
  } else {
    ASSERT_TRUE(loop.runUntil([&] { return published() >= params.sizes.size() / 4; }, 300s))
        << "the receiver published too little";
  }
  ::kill(child_, SIGKILL);
  ASSERT_EQ(::waitpid(child_, nullptr, 0), child_);
  child_ = -1;
  const std::size_t publishedBeforeKill = published();
  ASSERT_LT(publishedBeforeKill, params.sizes.size()) << "the receiver had finished before it was killed";

  // The sender's session ends with the connection; a new receiver starts over the same store and folder.
  const auto storedStatus = [&] { return sending.store->find(task.taskId)->status; };
  const auto settled = [&] {
    return !TransferTaskStatusValue::requiresLiveSession(storedStatus()) && sender.activeTask &&
           sender.activeTask->status == storedStatus();
  };
  ASSERT_TRUE(loop.runUntil(settled, 180s)) << "the sender's session did not end";
  ASSERT_NE(storedStatus(), Status::completed);
  partials.clear();
  plans = 0;
  child_ = startReceiver(home(), tmp);
  ASSERT_GT(child_, 0);
  ASSERT_NO_FATAL_FAILURE(connectTo(loop, sending));

  // The sender offers the task again, as often as its session ends before the task completes.
  int offers = 0;
  while (storedStatus() != Status::completed) {
    ASSERT_LT(offers, 3) << "the task did not complete; stored "
                         << TransferTaskStatusValue::value(storedStatus());
    ++offers;
    loop.await(sender.startOrResume(*sending.store->find(task.taskId)));
    ASSERT_TRUE(loop.runUntil([&] { return !sender.awaitingReceiverResponse && settled(); }, 600s))
        << "the session did not end";
  }
  EXPECT_GE(plans, 1);

  if (params.when == KillWhen::largeFileCheckpointed) {
    // The large file continues from the checkpoint the receiver promised, not from its start.
    const auto large = std::find_if(partials.begin(), partials.end(),
                                    [](const PartialTransferFile& p) { return p.fileId == "kill-0"; });
    ASSERT_NE(large, partials.end()) << "the receiver held no part of the large file";
    EXPECT_GE(large->offset, acknowledgedBeforeKill);
    EXPECT_LT(large->offset, params.sizes[0]);
  }

  // The receiver stops; its store holds the task as completed.
  std::ofstream(quitFile(home())) << "quit";
  int status = 0;
  ASSERT_EQ(::waitpid(child_, &status, 0), child_);
  child_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the receiver ended with status " << status;

  // Every file once under its own name, with the sender's bytes; nothing else in the folder.
  std::set<std::string> expected;
  for (const TransferFile& file : sent) expected.insert(file.name);
  std::set<std::string> found;
  for (const auto& entry : fs::directory_iterator(inbox)) found.insert(entry.path().filename().string());
  EXPECT_EQ(found, expected);
  for (const TransferFile& file : sent) {
    SCOPED_TRACE(file.name);
    const fs::path received = inbox / file.name;
    ASSERT_TRUE(fs::exists(received));
    ASSERT_EQ(fs::file_size(received), static_cast<std::uintmax_t>(file.size));
    EXPECT_EQ(fileSha256(received), fileSha256(file.localPath));
  }

  {
    Loop check;
    KillTestDevice receiving(check, home(), 2, kReceiverId, "Receiving device");
    check.await(receiving.store->load());
    const auto stored = receiving.store->find(task.taskId);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->status, Status::completed);
    for (const TransferFile& file : stored->fileList()) {
      EXPECT_EQ(file.disposition, TransferFileDisposition::completed) << file.name;
      EXPECT_EQ(file.outputName.value_or(file.name), file.name);
    }
    receiving.store->dispose();
    check.settle();
  }

  planWatch.cancel();
  sender.dispose();
  sending.background.dispose();
  sending.store->dispose();
  loop.settle();
}

bool longRun() {
  const char* value = ::getenv("MARROBEL_E2E_LONG");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::int64_t largeFileBytes() {
  return longRun() ? (std::int64_t{1} << 30) : (std::int64_t{256} << 20);
}

std::vector<std::int64_t> manySmallFiles() {
  std::vector<std::int64_t> sizes;
  const int count = longRun() ? 10000 : 3000;
  for (int i = 0; i < count; ++i) sizes.push_back(1 + (i * 7919) % 6000);
  return sizes;
}

INSTANTIATE_TEST_SUITE_P(
    Interruptions, ReceiverKillTest,
    ::testing::Values(
        KillCase{"LargeFileOverDirectTcp", {largeFileBytes(), 4096, 10}, KillWhen::largeFileCheckpointed},
        KillCase{"ManySmallFiles", manySmallFiles(), KillWhen::manyFilesPublished}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace marrobel::receiving::testing
