// The receiver's direct-TCP reception against the product's sender: two signaling clients on loopback, each
// device with a task store of its own; the sender reads real files and the receiver writes them into a
// receive folder on disk.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/models/transfer_manifest.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/receiving/receive_names.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/sha256.hpp"
#include "core_runner.hpp"
#include "temp_dir.hpp"
#include "tools/loopback_pair.hpp"

#include "tools/harness_imports.hpp"

namespace marrobel::receiving::testing {
namespace {

using namespace std::chrono_literals;
using marrobel::harness::LoopbackPair;
using marrobel::sending::SignatureResponder;
using marrobel::sending::TransferSender;
using marrobel::testing::TempDir;
using Status = TransferTaskStatus;
using Disposition = TransferFileDisposition;

// One device's set of services under its own root folder. The anonymous namespace keeps this type
// local to the file, so a type of the same name elsewhere in the test program does not clash.
struct DeviceServices {
  // Construction follows the declarations below, not this list: channels and preferences come
  // first, then the store, then the services that take references to them.
  DeviceServices(boost::asio::io_context& io, Clock& clock, const std::filesystem::path& root)
      : channels(std::make_shared<MethodChannelBus>(io.get_executor())),
        preferences(PreferenceStore::open(root / "preferences.json")),
        store(std::make_unique<TaskRepository>(preferences, root / "support" / "marrobel.sqlite", clock)),
        sourceFiles(MethodChannel(channels, "marrobel/source_documents")),
        background(io.get_executor()),
        fingerprints(*store, sourceFiles, sha256),
        storage(MethodChannel(channels, "marrobel/receive_storage"), sha256),
        trusted(*preferences) {}

  std::shared_ptr<MethodChannelBus> channels;
  std::shared_ptr<PreferenceStore> preferences;
  std::unique_ptr<TaskRepository> store;
  SourceFileService sourceFiles;
  BackgroundLanTransfer background;
  // Has to stay above fingerprints and storage, since both are handed this object when they are
  // constructed.
  Sha256Service sha256;
  FileFingerprintService fingerprints;
  ReceiveStorageService storage;
  TrustedDeviceRepository trusted;
};

// Hashes in pieces of 1 MiB, so large files need not fit in memory. A file of 9 MiB and 7 bytes
// takes nine full reads and one of 7. An empty file gives the digest of no bytes, and so does a
// path that cannot be opened, which is why existence is asserted separately where it matters.
std::string fileSha256(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256 hasher;
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last short read puts the stream into a failed state but still delivers bytes, so the
    // count is what matters. A file whose length is an exact multiple of the buffer ends with a
    // read of zero bytes.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    hasher.update(ByteSpan(reinterpret_cast<const std::uint8_t*>(buffer.data()), got));
  }
  return hasher.finishHex();
}

// Wires a sender and a receiver to one shared io_context. The tests call the real offer,
// acceptance and transfer in order and then judge the result by the files on disk and by the
// stored tasks.
class ReceiverTcpPairTest : public ::testing::Test {
 protected:
  ReceiverTcpPairTest() {
    await(sending.store->load());
    await(receiving.store->load());
    responder = std::make_unique<SignatureResponder>(pair.io.get_executor(), pair.clock, *sending.store,
                                                     sending.sourceFiles, sending.fingerprints,
                                                     sending.sha256, pair.sender());
    // Takes a reference to the responder, which must therefore be created before the sender and
    // outlive it.
    sender = std::make_unique<TransferSender>(pair.io.get_executor(), pair.clock, *sending.store,
                                              pair.sender(), sending.sourceFiles, sending.background,
                                              sending.fingerprints, *responder);
    receiver = std::make_unique<TransferReceiver>(pair.io.get_executor(), pair.clock, receiving.background,
                                                  receiving.fingerprints, *receiving.preferences,
                                                  *receiving.store, pair.receiver(), receiving.sourceFiles,
                                                  receiving.storage, receiving.trusted);
    // Keeps the receiver's TCP listener on the loopback interface, where the sender in the same
    // process reaches it.
    receiver->tcpBindAddress = "127.0.0.1";
  }
  ~ReceiverTcpPairTest() override {
    sender->dispose();
    receiver->dispose();
    sending.store->dispose();
    receiving.store->dispose();
    // Handlers woken by the dispose calls run here, while the objects they refer to are still
    // alive; the resets below must not move above this.
    pair.settle();
    sender.reset();
    receiver.reset();
    responder.reset();
  }
  void SetUp() override { ASSERT_TRUE(pair.connect()); }

  // Blocks the test by running the context until the operation is done. Failures surface as
  // exceptions, either the operation's own or the one for the time limit.
  template <typename T>
  T await(boost::asio::awaitable<T> operation) {
    auto outcome = marrobel::testing::start(pair.io, std::move(operation));
    if (!pair.runUntil([&] { return outcome->done; }, 60s))
      throw std::runtime_error("the operation did not end");
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
  }

  // Real files of the given sizes (pseudo-random content) in the sending device's folder.
  TransferTask taskOfFiles(const std::string& taskId, const std::vector<std::int64_t>& sizes) {
    std::filesystem::create_directories(dir / "outbox");
    // The seed is fixed, so every run produces the same content. The generator is created once per
    // call and runs on from file to file, so two files of equal size, such as the two of 4096
    // bytes, get different content and are not duplicates of each other.
    std::mt19937_64 random(42);
    std::vector<TransferFile> files;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      TransferFile file;
      file.id = taskId + "-" + std::to_string(i);
      file.name = "file-" + std::to_string(i) + ".bin";
      file.localPath = (dir / "outbox" / file.name).string();
      file.size = sizes[i];
      std::vector<char> content(static_cast<std::size_t>(sizes[i]));
      for (char& c : content) c = static_cast<char>(random());
      // The temporary stream is closed at the end of this statement, so the content is out of its
      // buffer before the sender opens the file.
      std::ofstream(file.localPath, std::ios::binary).write(content.data(), sizes[i]);
      files.push_back(std::move(file));
    }
    TransferTask task;
    task.taskId = taskId;
    task.createdAt = toDateTime(pair.clock.systemNow());
    task.updatedAt = task.createdAt;
    task.destinationInstanceId = LoopbackPair::kReceiverId;
    task.destinationName = "Receiving device";
    task.destinationDeviceKey = pair.receiverIdentity().keyId();
    task.destinationIdentityPublicKey = pair.receiverIdentity().publicKey();
    task.status = Status::waitingReceiver;
    task.files = makeTransferFileList(std::move(files));
    // The manifest is locked only after the sizes and the destination identity are set.
    return TransferManifest::lock(task, task.createdAt);
  }

  // Reads the sender's store, not its active task, so a test waiting on it knows that the outcome
  // was saved. A task not yet stored gives nullopt and matches no status.
  std::optional<Status> senderStatus(const std::string& taskId) const {
    auto stored = sending.store->find(taskId);
    if (!stored) return std::nullopt;
    return stored->status;
  }

  LoopbackPair pair;
  TempDir dir;
  // Initialized from pair and dir, which therefore have to be declared above it.
  DeviceServices sending{pair.io, pair.clock, dir / "sending"};
  DeviceServices receiving{pair.io, pair.clock, dir / "receiving"};
  std::unique_ptr<SignatureResponder> responder;
  std::unique_ptr<TransferSender> sender;
  std::unique_ptr<TransferReceiver> receiver;
};

TEST_F(ReceiverTcpPairTest, LargeAndSmallFilesArriveWholeOverDirectTcpAndBothSidesEndCompleted) {
  // A file past the 4 MiB write coalescing, small files that travel in packs, an empty file.
  const std::vector<std::int64_t> sizes{9 * 1024 * 1024 + 7, 4096, 4096, 0, 70000, 1};
  // The first size is 9437191 bytes: two full blocks of 4 MiB and a tail of 1048583, so data held
  // back for coalescing has to be written out at the end of the file.
  const TransferTask task = taskOfFiles("tcp-1", sizes);
  await(sending.store->upsert(task));
  await(sender->startOrResume(task));
  ASSERT_TRUE(pair.runUntil([&] { return receiver->pendingRequest.has_value(); }));
  const std::filesystem::path inbox = dir / "inbox";
  // The test does not create this folder, so accepting also has to cope with one that does not
  // exist yet.
  await(receiver->acceptPending(inbox.string()));

  // Both ends are awaited because they finish separately; stopping at the first could leave the
  // other side with work to do.
  ASSERT_TRUE(pair.advanceUntil(
      [&] {
        return senderStatus("tcp-1") == Status::completed && receiver->activeTask &&
               receiver->activeTask->status == Status::completed;
      },
      200ms, 10min));
  // Runs what is still queued before the receiver's store and folder are examined.
  pair.settle();

  const std::optional<TransferTask> stored = receiving.store->find("tcp-1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, Status::completed);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const TransferFile& file = stored->fileList()[i];
    SCOPED_TRACE(file.name);
    EXPECT_EQ(file.disposition, Disposition::completed);
    // For the empty file this is 0, so completion cannot be told from acknowledged bytes alone;
    // the disposition above is what shows it.
    EXPECT_EQ(file.acknowledgedBytes, sizes[i]);
    // The file is published under its own name without a suffix, as nothing else in the folder
    // holds that name.
    EXPECT_EQ(file.localPath, (inbox / file.name).string());
    ASSERT_TRUE(std::filesystem::exists(inbox / file.name));
    // The expected digest is taken from the sender's source file, independently of both services.
    // The published bytes and the digest the receiver stored are then each held against it.
    const std::string expected = fileSha256(dir / "outbox" / file.name);
    EXPECT_EQ(fileSha256(inbox / file.name), expected);
    EXPECT_EQ(file.sha256, expected);
  }
  // Only the published files are left: no part and no second copy.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(inbox)) {
    (void)entry;
    ++entries;
  }
  // Subfolders would be counted as well, so a leftover working folder fails the test just as a
  // leftover part does.
  EXPECT_EQ(entries, sizes.size());
}

// Sets up three cases in one folder: the same file under the same name, the same content under
// another name, and a neighbour that only looks the same.
TEST_F(ReceiverTcpPairTest, FilesTheReceiveFolderAlreadyHoldsAreNotSentAgain) {
  // A large and a small file already in the folder (one under another name), and a large file whose
  // same-size neighbour differs only between the fingerprint samples.
  const std::vector<std::int64_t> sizes{3 * 1024 * 1024, 1024 * 1024, 4096};
  const TransferTask task = taskOfFiles("dedupe-1", sizes);
  const std::filesystem::path inbox = dir / "inbox";
  // Needed here, unlike in the test above, because files are placed in the folder before the offer
  // is made.
  std::filesystem::create_directories(inbox);
  std::filesystem::copy_file(dir / "outbox" / "file-0.bin", inbox / "file-0.bin");
  std::filesystem::copy_file(dir / "outbox" / "file-2.bin", inbox / "copy.bin");
  {
    std::ifstream in(dir / "outbox" / "file-1.bin", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is 1048576 bytes long, so the offset lies well inside it. XOR with a nonzero value
    // is certain to change the byte while the length stays the same, which leaves only a digest of
    // the whole content to tell the two files apart.
    bytes[200000] = static_cast<char>(bytes[200000] ^ 0x5a);
    std::ofstream(inbox / "other.bin", std::ios::binary) << bytes;
  }
  // Taken before the transfer starts, as the reference for showing that the neighbour was not
  // changed.
  const std::string otherBefore = fileSha256(inbox / "other.bin");
  await(sending.store->upsert(task));
  await(sender->startOrResume(task));
  ASSERT_TRUE(pair.runUntil([&] { return receiver->pendingRequest.has_value(); }));
  await(receiver->acceptPending(inbox.string()));
  ASSERT_TRUE(pair.advanceUntil(
      [&] {
        return senderStatus("dedupe-1") == Status::completed && receiver->activeTask &&
               receiver->activeTask->status == Status::completed;
      },
      200ms, 10min));
  pair.settle();

  const std::optional<TransferTask> stored = receiving.store->find("dedupe-1");
  ASSERT_TRUE(stored.has_value());
  const TransferFiles& files = stored->fileList();
  EXPECT_EQ(files[0].disposition, Disposition::deduplicated);
  // A deduplicated file points to the copy that was already there, so no new file is published for
  // it.
  EXPECT_EQ(files[0].localPath, normalizedAbsolutePath((inbox / "file-0.bin").string()));
  EXPECT_EQ(files[2].disposition, Disposition::deduplicated);
  // The match is by content: the record leads to copy.bin although the offered file is called
  // file-2.bin.
  EXPECT_EQ(files[2].localPath, normalizedAbsolutePath((inbox / "copy.bin").string()));
  // The neighbour must not stand in for this file, so it is received and published under its own
  // name beside other.bin.
  EXPECT_EQ(files[1].disposition, Disposition::completed);
  EXPECT_EQ(fileSha256(inbox / "file-1.bin"), fileSha256(dir / "outbox" / "file-1.bin"));
  // Only the one file crossed the network; the folder's own files are untouched.
  EXPECT_LE(receiver->writtenBytes(), sizes[1]);
  EXPECT_EQ(fileSha256(inbox / "other.bin"), otherBefore);
  EXPECT_EQ(fileSha256(inbox / "file-0.bin"), fileSha256(dir / "outbox" / "file-0.bin"));
  // A second copy of file-0 would have needed another name because its own is taken; this checks
  // that none appeared under the numbered one.
  EXPECT_FALSE(std::filesystem::exists(inbox / "file-0 (1).bin"));
}

}  // namespace
}  // namespace marrobel::receiving::testing
