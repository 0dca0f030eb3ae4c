// A headless peer: the signaling core of one device without windows, driven by simple commands on standard
// input, so end-to-end tests can run real processes (one per network namespace). It links the program's own
// library, so it runs the very code the program runs:
//   marrobel_headless_peer <instance id> [<device name>]
// Commands, one per line: "status", "receivers", "endpoint <id>", "age <id>", "connected <id>" (an
// authenticated connection is open), "control <id>" (a routed task_control "pause"), "offer <id> <count>"
// (requestTransfer of <count> small files; answers at once with the wall-clock start), "events" (counts of
// the message stream's event types, and the file count, sender and wall-clock arrival of the last
// "transfer_request"), "quit". Every answer is one line "@@ <compact JSON>"; other output of the program does
// not start with "@@ ".
// Sending, as the program sends a selection: "send <id> <path>" builds a task of a file or of a folder's
// files (their paths below the folder's own name) with the file preparation service, in a task store in a
// temporary folder of this peer, and starts it with the sending service; it answers at once, "task" tells how
// it went: the task's id, status and error text as its stored row holds them (or the error that ended the
// preparation or the start); "resume" offers the last task again as stored. "choose <folder>" lists a folder
// as the Send view does when the user picks it, and answers with its file count once listed; "send <id>"
// without a path then sends that listing. Receiving with the scripted
// receiver double: "double accept", "double refuse <reason>", "double busy" and "double silent" set how this
// peer answers every later request; "requests" lists the requests the double took (file count, file names and
// paths, sender) and the answers it sent. Receiving with the program's receiving service: "receive on [<tcp
// bind address>]" builds it (over a task store and a save folder in a temporary folder of this peer) in place
// of the double, and it answers every later request; "incoming" tells its pending request (file count, names
// and paths, sender) and its incoming tasks as their stored rows hold them (a bind address of no interface
// here leaves it without direct TCP); "accept" accepts the pending request into the save folder and "reject
// user_rejected" refuses it, as the user would.
// Trust: "trusted <folder>" answers with the trusted-device record another device keeps to take this peer's
// transfers into <folder> without asking its user (this peer's identity, incoming transfers accepted).
// Delivery without a click: "coordinate <id>" trusts the online device <id> and builds, over the sending
// side's services, the program's deferred delivery coordinator (with the receiving service it watches), as
// the program builds it: from then on a sent task that waits for <id> starts again by itself when <id> is
// back, with no "resume". Its receiving service answers requests, so it goes without the double and the
// receiving side.
// Pairing: "pair <id>" asks the online device <id> to trust this peer (a trust pairing request) and answers
// whether it went out and the pairing code this peer shows for <id>; "pairing" tells the answers that came
// back: each "trust_granted" (sender, keys, folders) and "trust_pairing_rejected" (sender), in order.
// Responsiveness: "lateness" tells how late a 10 ms periodic timer on the core loop has fired since start (or
// since the last "lateness reset"): ticks, mean, p99 and worst in milliseconds, the worst less the core
// thread's wait for a CPU, and the one-minute load average beside them.
// "sendfiles <id> <folder>" sends as "send" does, the folder's direct regular files picked one by one (files
// without a folder path).
// With MARROBEL_HEADLESS_PLATFORM set, the peer announces that platform instead of its own.
// Uploading as a phone does (tools/phone_upload_double.hpp; run the peer with
// MARROBEL_HEADLESS_PLATFORM=iOS): "upload <id> [pack] [pace=<ms>] <folder>" offers the folder's files and
// PUTs them to the receiver once it accepts (small files in packs with "pack"; "pace" pauses before each
// request and inside pack bodies); it answers at once. "upload-again [pack] [pace=<ms>]" offers the same task
// again; "upload-state" tells how the uploads went.

#include <stdlib.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "app/models/selected_source.hpp"
#include "app/models/transfer_task.hpp"
#include "app/models/trusted_device.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/file_io.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/deferred_transfer_coordinator.hpp"
#include "app/services/file_preparation_service.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/sending/transfer_sender.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/database.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/async.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/heap.hpp"
#include "bench/core_loop_lateness.hpp"
#include "tools/headless_receiving_side.hpp"
#include "tools/phone_upload_double.hpp"
#include "tools/receiver_double.hpp"
#include "unit/peer/peer_test_support.hpp"
#include "unit/signaling/signaling_client_test_access.hpp"

#include "app/services/signaling/imports.hpp"
namespace marrobel {
using namespace marrobel::signaling;
}  // namespace marrobel

namespace marrobel {
namespace {

void answer(const boost::json::object& object) {
  std::cout << "@@ " << boost::json::serialize(object) << std::endl;
}

// The sending side of this peer, built at its first "send": the program's services over a task store in a
// temporary folder that goes with the peer.
class SendingSide {
 public:
  SendingSide(boost::asio::any_io_executor executor, Clock& clock, SignalingClient& client)
      : folder_(makeFolder()),
        channels_(std::make_shared<platform::MethodChannelBus>(executor)),
        sourceFiles_(platform::MethodChannel(channels_, "marrobel/source_documents")),
        background_(executor) {
    // The program's host pairs live photos on this channel; this tool links no host, so it answers that the
    // pairing is not served and selections stay as they are (the preparation benchmark times the host's).
    channels_->setHostHandler("marrobel/source_documents",
                              [](const std::string&, const platform::MethodValue&) {
                                return platform::MethodResult::notImplemented();
                              });
    preferences_ = platform::PreferenceStore::open(folder_ / "preferences.json");
    store_ =
        std::make_unique<store::TaskRepository>(preferences_, folder_ / "support" / "marrobel.sqlite", clock);
    fingerprints_ = std::make_unique<hashing::FileFingerprintService>(*store_, sourceFiles_, sha256_);
    responder_ = std::make_unique<sending::SignatureResponder>(executor, clock, *store_, sourceFiles_,
                                                               *fingerprints_, sha256_, client);
    sender_ = std::make_unique<sending::TransferSender>(executor, clock, *store_, client, sourceFiles_,
                                                        background_, *fingerprints_, *responder_);
    preparation_ = std::make_unique<services::FilePreparationService>(*store_, sourceFiles_, clock);
  }
  SendingSide(const SendingSide&) = delete;
  SendingSide& operator=(const SendingSide&) = delete;
  ~SendingSide() {
    sender_->dispose();
    store_->dispose();
    channels_->setHostHandler("marrobel/source_documents", {});
    if (homeFolder().empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

  bool hasChosen() const { return chosen_.has_value(); }

  // Lists `path` as the Send view does when a folder is chosen, for a later "send" without a path; answers
  // with the number of files.
  boost::asio::awaitable<boost::json::object> choose(std::filesystem::path path) {
    auto listing = list(std::move(path), false);
    chosen_ = co_await std::move(listing);
    co_return boost::json::object{{"chosen", chosen_->size()}};
  }

  // Builds the task of `path` (or, without one, of the chosen folder) for `receiver` and starts it; a failure
  // is kept for "task".
  boost::asio::awaitable<void> send(ReceiverInstance receiver, std::filesystem::path path,
                                    bool asFiles = false) {
    error_.reset();
    try {
      if (!loaded_) {
        co_await store_->load();
        loaded_ = true;
      }
      std::vector<models::SelectedSource> sources;
      if (!path.empty()) {
        auto listing = list(path, asFiles);
        sources = co_await std::move(listing);
      } else if (chosen_) {
        sources = *chosen_;
      } else {
        throw StateError("no folder chosen");
      }
      auto preparing =
          preparation_->createImplicitTask({}, models::TransferDeliveryMode::immediate, std::move(receiver),
                                           std::nullopt, std::nullopt, std::move(sources));
      std::optional<models::TransferTask> task = co_await std::move(preparing);
      if (!task) throw StateError("nothing readable to send");
      taskId_ = task->taskId;
      auto starting = sender_->startOrResume(std::move(*task));
      co_await std::move(starting);
    } catch (const std::exception& error) {
      error_ = errorText(error);
      std::cerr << "Send failed: " << *error_ << std::endl;
    }
  }

  // Offers the last task again as it is stored, as the program does when a waiting task's receiver is back:
  // the receiver's plan tells what it already holds. A peer started anew on its home takes the newest
  // outgoing task of its store. A failure is kept for "task".
  boost::asio::awaitable<void> resume() {
    error_.reset();
    try {
      if (!loaded_) {
        co_await store_->load();
        loaded_ = true;
      }
      if (!taskId_) taskId_ = newestOutgoingTask();
      std::optional<models::TransferTask> task = taskId_ ? store_->find(*taskId_) : std::nullopt;
      if (!task) throw StateError("no task to resume");
      auto starting = sender_->startOrResume(std::move(*task));
      co_await std::move(starting);
    } catch (const std::exception& error) {
      error_ = errorText(error);
      std::cerr << "Resume failed: " << *error_ << std::endl;
    }
  }

  // The active or last task as its stored row holds it.
  boost::asio::awaitable<boost::json::object> describe() {
    boost::json::object out;
    if (error_) out["error"] = *error_;
    const std::optional<std::string> taskId = sender_->activeTask ? sender_->activeTask->taskId : taskId_;
    if (!taskId || !loaded_) {
      out["taskId"] = nullptr;
      co_return out;
    }
    out["taskId"] = *taskId;
    auto reading = store_->database().query("SELECT status, error_message FROM tasks WHERE task_id = ?",
                                            {store::sqlText(*taskId)});
    const store::SqlRows rows = co_await std::move(reading);
    if (rows.empty()) {
      out["stored"] = false;
      co_return out;
    }
    out["stored"] = true;
    out["status"] = rows[0].text("status");
    const auto text = rows[0].optionalText("error_message");
    out["errorMessage"] = text ? boost::json::value(*text) : boost::json::value(nullptr);
    co_return out;
  }

 private:
  // $MARROBEL_HOME/sending when MARROBEL_HOME is set (kept: a peer started anew finds its tasks there).
  static std::filesystem::path homeFolder() {
    const char* home = std::getenv("MARROBEL_HOME");
    if (home == nullptr || *home == '\0') return {};
    return std::filesystem::path(home) / "sending";
  }

  std::optional<std::string> newestOutgoingTask() const {
    for (const auto& task : store_->tasks()) {  // newest update first
      if (task.direction == models::TransferDirection::outgoing) return task.taskId;
    }
    return std::nullopt;
  }

  friend class CoordinatingSide;

  static std::filesystem::path makeFolder() {
    if (std::filesystem::path home = homeFolder(); !home.empty()) {
      std::filesystem::create_directories(home);
      return home;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "marrobel-headless-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  // The regular files below a folder (or, for `asFiles`, its direct regular files), in name order so that the
  // task's file order does not depend on the file system; none for a file.
  static std::vector<std::filesystem::path> filesOf(const std::filesystem::path& path, bool asFiles) {
    std::vector<std::filesystem::path> files;
    if (!std::filesystem::is_directory(path)) return files;
    if (asFiles) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    } else {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  static boost::asio::awaitable<std::vector<models::SelectedSource>> list(std::filesystem::path path,
                                                                          bool asFiles) {
    // A folder's walk, and the selection of its files, run on an I/O worker as the Send view's do: with a
    // cold cache or a large folder they take long enough to stall the core loop.
    auto walking =
        platform::runOnFileIo([path, asFiles] { return selectionOf(path, filesOf(path, asFiles), asFiles); });
    co_return co_await std::move(walking);
  }

  // A file as picked; a folder as its regular files (`files`), each with its path from the folder's own name,
  // or for `asFiles` as picked one by one.
  static std::vector<models::SelectedSource> selectionOf(const std::filesystem::path& path,
                                                         const std::vector<std::filesystem::path>& files,
                                                         bool asFiles) {
    std::vector<models::SelectedSource> sources;
    if (!std::filesystem::is_directory(path)) {
      sources.push_back(models::SelectedSource::fromXFile({path.string(), path.filename().string(), {}}));
      return sources;
    }
    std::filesystem::path folder = path.lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();  // "album/" names the folder "album"
    const std::filesystem::path root = folder.parent_path();
    if (asFiles) {
      for (const auto& file : files)
        sources.push_back(models::SelectedSource::fromXFile({file.string(), file.filename().string(), {}}));
      return sources;
    }
    for (const auto& file : files) {
      sources.push_back(models::SelectedSource::fromXFile({file.string(), file.filename().string(), {}},
                                                          file.lexically_relative(root).generic_string()));
    }
    return sources;
  }

  std::filesystem::path folder_;
  std::shared_ptr<platform::MethodChannelBus> channels_;
  hashing::SourceFileService sourceFiles_;
  platform::BackgroundLanTransfer background_;
  hashing::Sha256Service sha256_;
  std::shared_ptr<platform::PreferenceStore> preferences_;
  std::unique_ptr<store::TaskRepository> store_;
  std::unique_ptr<hashing::FileFingerprintService> fingerprints_;
  std::unique_ptr<sending::SignatureResponder> responder_;
  std::unique_ptr<sending::TransferSender> sender_;
  std::unique_ptr<services::FilePreparationService> preparation_;
  bool loaded_ = false;
  std::optional<std::string> taskId_;
  std::optional<std::string> error_;
  std::optional<std::vector<models::SelectedSource>> chosen_;
};

// ---- Delivery without a click: the deferred delivery coordinator over the sending side's services, with
// the trusted devices and the receiving service it watches, built as the program builds them.
class CoordinatingSide {
 public:
  CoordinatingSide(boost::asio::any_io_executor executor, Clock& clock, SignalingClient& client,
                   SendingSide& sending)
      : executor_(executor), clock_(clock), client_(client), sending_(sending) {
    sending_.channels_->setHostHandler(kReceiveStorage, [](const std::string&, const platform::MethodValue&) {
      return platform::MethodResult::notImplemented();
    });
    trustedDevices_ = std::make_unique<identity::TrustedDeviceRepository>(*sending_.preferences_);
    trustedDevices_->load();
    storage_ = std::make_unique<receiving::ReceiveStorageService>(
        platform::MethodChannel(sending_.channels_, kReceiveStorage), sending_.sha256_);
  }
  CoordinatingSide(const CoordinatingSide&) = delete;
  CoordinatingSide& operator=(const CoordinatingSide&) = delete;
  ~CoordinatingSide() {
    if (coordinator_) coordinator_->dispose();
    coordinator_.reset();
    if (receiver_) receiver_->dispose();
    receiver_.reset();
    sending_.channels_->setHostHandler(kReceiveStorage, {});
  }

  // Trusts `device` and, the first time, loads the task store and builds the receiver and the coordinator.
  boost::asio::awaitable<boost::json::object> start(ReceiverInstance device) {
    trustedDevices_->trustIncomingPeer(device.deviceKey, device.identityPublicKey, device.instanceId,
                                       device.name, device.platform);
    if (!sending_.loaded_) {
      co_await sending_.store_->load();
      sending_.loaded_ = true;
    }
    if (!coordinator_) {
      receiver_ = std::make_unique<receiving::TransferReceiver>(
          executor_, clock_, sending_.background_, *sending_.fingerprints_, *sending_.preferences_,
          *sending_.store_, client_, sending_.sourceFiles_, *storage_, *trustedDevices_);
      coordinator_ = std::make_unique<services::DeferredTransferCoordinator>(
          executor_, clock_, *sending_.store_, *trustedDevices_, client_, *sending_.sender_, *receiver_,
          platform::MethodChannel(sending_.channels_, std::string(services::kDeferredTasksChannel)));
    }
    co_return boost::json::object{{"coordinating", true}, {"trusted", device.instanceId}};
  }

 private:
  static constexpr const char* kReceiveStorage = "marrobel/receive_storage";

  boost::asio::any_io_executor executor_;
  Clock& clock_;
  SignalingClient& client_;
  SendingSide& sending_;
  std::unique_ptr<identity::TrustedDeviceRepository> trustedDevices_;
  std::unique_ptr<receiving::ReceiveStorageService> storage_;
  std::unique_ptr<receiving::TransferReceiver> receiver_;
  std::unique_ptr<services::DeferredTransferCoordinator> coordinator_;
};

// What "double <answer> [<reason>]" asks, or none for an unknown answer.
std::optional<harness::ReceiverScript> scriptFor(const std::string& answer, const std::string& reason) {
  harness::ReceiverScript script;
  if (answer == "accept") {
    script.answer = harness::ReceiverScript::Answer::accept;
  } else if (answer == "refuse" && !reason.empty()) {
    script.answer = harness::ReceiverScript::Answer::refuse;
    script.reason = reason;
  } else if (answer == "busy") {
    script.answer = harness::ReceiverScript::Answer::busy;
  } else if (answer == "silent") {
    script.answer = harness::ReceiverScript::Answer::silent;
  } else {
    return std::nullopt;
  }
  return script;
}

boost::json::object describeDouble(const harness::ReceiverDouble& receiver) {
  boost::json::array requests;
  for (const auto& request : receiver.requests()) {
    boost::json::array names;
    boost::json::array paths;
    for (const auto& file : request.task.fileList()) {
      names.emplace_back(file.name);
      paths.emplace_back(file.relativePath ? boost::json::value(*file.relativePath)
                                           : boost::json::value(nullptr));
    }
    requests.push_back(boost::json::object{{"taskId", request.task.taskId},
                                           {"senderClientId", request.from.fromClientId},
                                           {"files", request.task.fileList().size()},
                                           {"names", std::move(names)},
                                           {"relativePaths", std::move(paths)}});
  }
  boost::json::array answers;
  for (const auto& sent : receiver.answers()) {
    answers.push_back(boost::json::object{
        {"taskId", sent.taskId},
        {"accepted", sent.accepted},
        {"reason", sent.reason ? boost::json::value(*sent.reason) : boost::json::value(nullptr)}});
  }
  return {{"requests", std::move(requests)}, {"answers", std::move(answers)}};
}

const char* statusName(SignalingStatus status) {
  switch (status) {
    case SignalingStatus::connecting:
      return "connecting";
    case SignalingStatus::online:
      return "online";
    case SignalingStatus::offline:
      return "offline";
  }
  return "unknown";
}

// The phone double's commands; false for a command that is not one of them. Options come before the folder,
// which is the rest of the line (it may hold spaces).
bool handlePhoneCommand(const std::string& line, boost::asio::io_context& io, Clock& clock,
                        SignalingClient& client, std::unique_ptr<harness::PhoneUploadDouble>& phone) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command != "upload" && command != "upload-again" && command != "upload-state") return false;
  boost::json::object out;
  if (command == "upload-state") {
    if (phone) {
      out = phone->state();
    } else {
      out["phase"] = "idle";
    }
    answer(out);
    return true;
  }
  std::string receiver;
  if (command == "upload") words >> receiver;
  harness::PhoneUploadOptions options;
  std::string rest;
  std::getline(words >> std::ws, rest);
  for (;;) {
    const std::size_t space = rest.find(' ');
    const std::string word = rest.substr(0, space);
    if (word == "pack") {
      options.packs = true;
    } else if (word.starts_with("pace=")) {
      options.pace = std::chrono::milliseconds(std::atoll(word.c_str() + 5));
    } else {
      break;
    }
    const std::size_t next = rest.find_first_not_of(' ', space);
    rest = next == std::string::npos ? std::string() : rest.substr(next);
  }
  if (command == "upload") {
    if (receiver.empty() || rest.empty() || !std::filesystem::is_directory(rest)) {
      out["error"] = "no such folder";
    } else {
      if (!phone) phone = std::make_unique<harness::PhoneUploadDouble>(io.get_executor(), clock, client);
      spawnLogged(io.get_executor(), phone->upload(receiver, rest, options), "Phone upload");
      out["uploading"] = true;
    }
  } else if (!phone) {
    out["error"] = "nothing uploaded";
  } else {
    spawnLogged(io.get_executor(), phone->offerAgain(options), "Phone offer again");
    out["offering"] = true;
  }
  answer(out);
  return true;
}

// A fresh identity per run; with MARROBEL_HOME set, the one kept there, so that a peer started anew is the
// same device to the others.
Bytes identitySeed() {
  const char* home = std::getenv("MARROBEL_HOME");
  if (home == nullptr || *home == '\0') return secureRandomBytes(DeviceIdentityService::seedLength);
  const std::filesystem::path file = std::filesystem::path(home) / "identity-seed";
  std::filesystem::create_directories(file.parent_path());
  Bytes seed(DeviceIdentityService::seedLength);
  if (std::ifstream in(file, std::ios::binary);
      in && in.read(reinterpret_cast<char*>(seed.data()), static_cast<std::streamsize>(seed.size()))) {
    return seed;
  }
  seed = secureRandomBytes(DeviceIdentityService::seedLength);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
  if (!out.flush()) throw std::runtime_error("cannot keep the identity in " + file.string());
  return seed;
}

int run(const std::string& id, const std::string& name) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  SystemClock clock(io.get_executor());
  auto seed = identitySeed();
  SignalingClient client(io.get_executor(), clock, name, DeviceIdentityService::fromSeed(seed), id);
  // A peer that stands in for a phone announces the phone's platform from its first message on.
  if (const char* platform = std::getenv("MARROBEL_HEADLESS_PLATFORM");
      platform != nullptr && *platform != '\0')
    SignalingClientTestAccess::setPlatform(client, platform);
  spawnLogged(io.get_executor(), client.connect(), "connect");

  boost::json::object eventCounts;
  boost::json::object lastRequest;
  // When the last offer was handed to the client, its task built (epoch milliseconds).
  std::int64_t offerRequestedAtMs = 0;
  auto subscription = client.messages().subscribe([&](const PeerEvent& event) {
    const std::string type(peerEventType(event));
    auto* count = eventCounts.if_contains(type);
    eventCounts[type] = count != nullptr ? count->as_int64() + 1 : 1;
    if (const auto* request = std::get_if<TransferRequest>(&event)) {
      lastRequest = {{"files", request->task->at("files").as_array().size()},
                     {"senderClientId", request->fromClientId},
                     {"atMs", toEpochMillis(toDateTime(clock.systemNow()))}};
    }
  });

  // Armed once the loop runs, so that its first tick is not late by the start-up before it.
  bench::CoreLoopLateness lateness(io, std::chrono::milliseconds(10));
  boost::asio::post(io, [&lateness] { lateness.start(); });

  std::unique_ptr<SendingSide> sendingSide;
  std::unique_ptr<harness::ReceiverDouble> receiverDouble;
  std::unique_ptr<harness::HeadlessReceivingSide> receivingSide;
  std::unique_ptr<CoordinatingSide> coordinatingSide;
  // ---- Pairing: the peers' answers to this peer's pairing requests, in order.
  boost::json::array pairingAnswers;
  auto pairingSubscription = client.messages().subscribe([&pairingAnswers](const PeerEvent& event) {
    if (const auto* granted = std::get_if<TrustGranted>(&event)) {
      pairingAnswers.push_back(boost::json::object{{"answer", "granted"},
                                                   {"from", granted->fromClientId},
                                                   {"deviceKey", granted->deviceKey},
                                                   {"identityPublicKey", granted->identityPublicKey},
                                                   {"folders", granted->folders}});
    } else if (const auto* rejected = std::get_if<TrustPairingRejected>(&event)) {
      pairingAnswers.push_back(boost::json::object{{"answer", "rejected"}, {"from", rejected->fromClientId}});
    }
  });
  std::unique_ptr<harness::PhoneUploadDouble> phone;
  // Runs an operation of the receiving side and answers with what it gives, or with the error that ended it.
  auto answerWith = [&io](std::function<boost::asio::awaitable<boost::json::object>()> operation,
                          const char* what) {
    auto answering = [operation = std::move(operation)]() -> boost::asio::awaitable<void> {
      boost::json::object out;
      try {
        auto running = operation();
        out = co_await std::move(running);
      } catch (const std::exception& error) {
        out["error"] = errorText(error);
      }
      answer(out);
    };
    spawnLogged(io.get_executor(), std::move(answering), what);
  };

  auto handle = [&](const std::string& line) {
    if (handlePhoneCommand(line, io, clock, client, phone)) return;
    std::istringstream words(line);
    std::string command;
    std::string argument;
    words >> command >> argument;
    boost::json::object out;
    if (command == "status") {
      out["status"] = statusName(client.status());
      out["instanceId"] = client.instanceId();
      out["httpPort"] =
          client.httpPort() ? boost::json::value(*client.httpPort()) : boost::json::value(nullptr);
      out["discoveryPort"] =
          client.discoveryPort() ? boost::json::value(*client.discoveryPort()) : boost::json::value(nullptr);
    } else if (command == "receivers") {
      boost::json::array ids;
      for (const auto& receiver : client.receivers()) ids.emplace_back(receiver.instanceId);
      out["receivers"] = std::move(ids);
    } else if (command == "endpoint") {
      auto endpoint = client.peerEndpoint(argument);
      out["endpoint"] = endpoint ? boost::json::value(*endpoint) : boost::json::value(nullptr);
    } else if (command == "age") {
      auto age = SignalingClientTestAccess::lastSeenAge(client, argument);
      out["ageMs"] = age ? boost::json::value(age->count()) : boost::json::value(nullptr);
    } else if (command == "connected") {
      out["connected"] = client.hasOpenConnectionFor(argument);
    } else if (command == "control") {
      client.sendTaskControl("pause", argument, "task-control-1");
      out["sent"] = true;
    } else if (command == "offer") {
      int count = 0;
      words >> count;
      out["startedAtMs"] = toEpochMillis(toDateTime(clock.systemNow()));
      auto offering = [&client, &clock, &offerRequestedAtMs, argument,
                       count]() -> boost::asio::awaitable<void> {
        auto task = testing::taskWithFiles(count, argument, "mx1k2-headless");
        offerRequestedAtMs = toEpochMillis(toDateTime(clock.systemNow()));
        auto requesting = client.requestTransfer(std::move(task));
        const bool queued = co_await std::move(requesting);
        if (!queued) std::cerr << "The offer was not queued" << std::endl;
      };
      // Started after the answer is out: a coroutine runs at once up to its first wait, and building and
      // locking a large task takes seconds on a busy machine.
      boost::asio::post(io, [&io, offering = std::move(offering)]() mutable {
        spawnLogged(io.get_executor(), std::move(offering), "Headless offer");
      });
    } else if (command == "events") {
      out["counts"] = eventCounts;
      out["lastRequest"] = lastRequest;
      out["offerRequestedAtMs"] = offerRequestedAtMs;
    } else if (command == "send" || command == "sendfiles") {
      std::string path;
      std::getline(words >> std::ws, path);
      const auto& receivers = client.receivers();
      const auto receiver = std::find_if(receivers.begin(), receivers.end(),
                                         [&](const ReceiverInstance& r) { return r.instanceId == argument; });
      if (receiver == receivers.end()) {
        out["error"] = "unknown receiver";
      } else if (command == "send" && path.empty() && sendingSide && sendingSide->hasChosen()) {
        spawnLogged(io.get_executor(), sendingSide->send(*receiver, {}), "Headless send");
        out["sending"] = true;
      } else if (path.empty() || !std::filesystem::exists(path)) {
        out["error"] = "no such file or folder";
      } else {
        try {
          if (!sendingSide) sendingSide = std::make_unique<SendingSide>(io.get_executor(), clock, client);
          auto sending = sendingSide->send(*receiver, path, command == "sendfiles");
          spawnLogged(io.get_executor(), std::move(sending), "Headless send");
          out["sending"] = true;
        } catch (const std::exception& error) {
          // Without its task store the peer cannot send, but it goes on answering.
          out["error"] = errorText(error);
        }
      }
    } else if (command == "choose") {
      std::string path = line.substr(std::min(line.size(), command.size() + 1));
      if (path.empty() || !std::filesystem::exists(path)) {
        out["error"] = "no such file or folder";
      } else {
        try {
          if (!sendingSide) sendingSide = std::make_unique<SendingSide>(io.get_executor(), clock, client);
          answerWith([&side = *sendingSide, path] { return side.choose(path); }, "Headless choose");
          return;
        } catch (const std::exception& error) {
          out["error"] = errorText(error);
        }
      }
    } else if (command == "resume") {
      try {
        // A peer started anew on its home offers what its task store holds.
        const char* home = std::getenv("MARROBEL_HOME");
        if (!sendingSide && home != nullptr && *home != '\0')
          sendingSide = std::make_unique<SendingSide>(io.get_executor(), clock, client);
        if (!sendingSide) {
          out["error"] = "nothing sent";
        } else {
          spawnLogged(io.get_executor(), sendingSide->resume(), "Headless resume");
          out["resuming"] = true;
        }
      } catch (const std::exception& error) {
        out["error"] = errorText(error);
      }
    } else if (command == "task") {
      if (!sendingSide) {
        out["taskId"] = nullptr;
      } else {
        // Answered once the stored row has been read.
        auto describing = [&side = *sendingSide]() -> boost::asio::awaitable<void> {
          auto reading = side.describe();
          answer(co_await std::move(reading));
        };
        spawnLogged(io.get_executor(), std::move(describing), "Headless task");
        return;
      }
    } else if (command == "double") {
      std::string reason;
      words >> reason;
      auto script = scriptFor(argument, reason);
      if (!script) {
        out["error"] = "unknown answer";
      } else if (receivingSide) {
        out["error"] = "the receiving service answers requests";
      } else {
        if (!receiverDouble)
          receiverDouble = std::make_unique<harness::ReceiverDouble>(io.get_executor(), client, clock);
        receiverDouble->setDefaultScript(std::move(*script));
        out["double"] = argument;
      }
    } else if (command == "requests") {
      if (receiverDouble) {
        out = describeDouble(*receiverDouble);
      } else {
        out["error"] = "no receiver double";
      }
    } else if (command == "receive") {
      if (argument != "on") {
        out["error"] = "unknown receive command";
      } else {
        try {
          if (!receivingSide) {
            // One side answers requests: the double goes before the receiving service takes them.
            receiverDouble.reset();
            receivingSide =
                std::make_unique<harness::HeadlessReceivingSide>(io.get_executor(), clock, client);
          }
          std::string bindAddress;
          words >> bindAddress;
          if (bindAddress.empty()) bindAddress = "0.0.0.0";
          answerWith(
              [&side = *receivingSide, bindAddress]() -> boost::asio::awaitable<boost::json::object> {
                auto starting = side.start(bindAddress);
                co_await std::move(starting);
                co_return boost::json::object{{"receive", "on"}};
              },
              "Headless receive on");
          return;
        } catch (const std::exception& error) {
          out["error"] = errorText(error);
        }
      }
    } else if (command == "incoming" || command == "accept" || command == "reject") {
      if (!receivingSide || !receivingSide->started()) {
        out["error"] = "the receiving service is off";
      } else if (command == "reject" && argument != "user_rejected") {
        // The user's refusal is the only one the receiving service sends on request.
        out["error"] = "unknown reason";
      } else {
        auto& side = *receivingSide;
        if (command == "incoming") {
          answerWith([&side] { return side.describe(); }, "Headless incoming");
        } else if (command == "accept") {
          answerWith([&side] { return side.accept(); }, "Headless accept");
        } else {
          answerWith([&side] { return side.reject(); }, "Headless reject");
        }
        return;
      }
    } else if (command == "trusted") {
      // The rest of the line: a folder name may hold spaces.
      std::string folder = line.substr(std::min(line.size(), command.size() + 1));
      if (folder.empty()) {
        out["error"] = "no folder";
      } else {
        models::TrustedDevice device;
        device.instanceId = client.instanceId();
        device.deviceKey = client.identity().keyId();
        device.identityPublicKey = client.identity().publicKey();
        device.name = name;
        device.platform = "Linux";
        device.trustedAt = toDateTime(clock.systemNow());
        device.lastSeenAt = device.trustedAt;
        device.acceptIncoming = true;
        device.localFolders.push_back({.id = "headless-trusted", .name = "Receive files", .path = folder});
        out["trustedDevice"] = device.toJson();
      }
    } else if (command == "coordinate") {
      const auto& receivers = client.receivers();
      const auto device = std::find_if(receivers.begin(), receivers.end(),
                                       [&](const ReceiverInstance& r) { return r.instanceId == argument; });
      if (device == receivers.end()) {
        out["error"] = "unknown receiver";
      } else if (receiverDouble || receivingSide) {
        out["error"] = "another side answers requests";
      } else {
        try {
          if (!sendingSide) sendingSide = std::make_unique<SendingSide>(io.get_executor(), clock, client);
          if (!coordinatingSide)
            coordinatingSide =
                std::make_unique<CoordinatingSide>(io.get_executor(), clock, client, *sendingSide);
          answerWith([&side = *coordinatingSide, device = *device] { return side.start(device); },
                     "Headless coordinate");
          return;
        } catch (const std::exception& error) {
          out["error"] = errorText(error);
        }
      }
    } else if (command == "pair") {
      const auto& receivers = client.receivers();
      const auto device = std::find_if(receivers.begin(), receivers.end(),
                                       [&](const ReceiverInstance& r) { return r.instanceId == argument; });
      if (device == receivers.end()) {
        out["error"] = "unknown receiver";
      } else {
        answerWith(
            [&client, device = *device]() -> boost::asio::awaitable<boost::json::object> {
              auto requesting = client.requestTrustPairing(device.instanceId);
              const bool sent = co_await std::move(requesting);
              co_return boost::json::object{
                  {"sent", sent}, {"code", client.identity().pairingCode(device.identityPublicKey)}};
            },
            "Headless pair");
        return;
      }
    } else if (command == "pairing") {
      out["answers"] = pairingAnswers;
    } else if (command == "lateness") {
      if (argument == "reset") {
        lateness.reset();
        out["reset"] = true;
      } else {
        const auto figures = lateness.figures();
        out["ticks"] = figures.ticks;
        out["meanMs"] = figures.meanMs;
        out["p99Ms"] = figures.p99Ms;
        out["worstMs"] = figures.worstMs;
        out["worstLessCpuWaitMs"] = figures.worstLessCpuWaitMs;
        out["worstLessCpuWaitWithoutPageInsMs"] = figures.worstLessCpuWaitWithoutPageInsMs;
        out["loadAverage"] = bench::loadAverage();
      }
    } else if (command == "quit") {
      pairingSubscription.cancel();
      coordinatingSide.reset();
      lateness.stop();
      phone.reset();
      receivingSide.reset();
      receiverDouble.reset();
      sendingSide.reset();
      client.dispose();
      out["quit"] = true;
      answer(out);
      guard.reset();
      io.stop();
      return;
    } else {
      out["error"] = "unknown command";
    }
    answer(out);
  };

  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      const bool quit = line == "quit";
      boost::asio::post(io, [&handle, line] { handle(line); });
      if (quit) return;
    }
    boost::asio::post(io, [&handle] { handle("quit"); });
  });
  io.run();
  input.join();
  return 0;
}

}  // namespace
}  // namespace marrobel

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || argv[1][0] == '\0') {
    std::cerr << "usage: " << argv[0] << " <instance id> [<device name>]" << std::endl;
    return 2;
  }
  marrobel::restartWithHugePageHeap(argv);
  marrobel::tuneHeapForLargeMessages();
  marrobel::raiseDescriptorLimit();
  const std::string id = argv[1];
  return marrobel::run(id, argc == 3 ? std::string(argv[2]) : id);
}
