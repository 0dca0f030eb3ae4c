#pragma once

// A phone that sends with background-HTTP uploads, for end-to-end tests of the receiving program: our own
// sender never uploads (it hosts downloads), so this stands in for a phone. It offers a folder's files as a
// task over the real signaling client (started with the platform "iOS": receivers offer uploads only to
// phones of that platform), waits for the receiver's
// acceptance with its upload offer, and PUTs the files that the receiver's plans still ask for to the
// receiver's local server: one file per request, or small files in packs. It answers the receiver's
// de-duplication questions with the program's own signature responder.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/models/transfer_task.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/sending/signature_responder.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"

#include "tools/harness_imports.hpp"

namespace marrobel::services {
class FilePreparationService;
}  // namespace marrobel::services

namespace marrobel::harness {

struct PhoneUploadOptions {
  // Small files go in packs; otherwise every file is a request of its own.
  bool packs = false;
  // Paused before every request and between the body chunks of a pack, so that a test can stop the
  // receiver while a pack is on the way.
  std::chrono::milliseconds pace{0};
};

class PhoneUploadDouble {
 public:
  PhoneUploadDouble(boost::asio::any_io_executor executor, Clock& clock, SignalingClient& client);
  PhoneUploadDouble(const PhoneUploadDouble&) = delete;
  PhoneUploadDouble& operator=(const PhoneUploadDouble&) = delete;
  ~PhoneUploadDouble();

  // Builds the task of the folder's files for `receiver` and offers it. A failure is kept for state().
  boost::asio::awaitable<void> upload(std::string receiver, std::filesystem::path folder,
                                      PhoneUploadOptions options);
  // Offers the same task again (the same identifier and manifest), as a phone does when its uploads were
  // interrupted; the receiver's new plans tell what is still needed.
  boost::asio::awaitable<void> offerAgain(std::optional<PhoneUploadOptions> options);

  // "taskId", "phase" (idle, offered, uploading, interrupted, uploaded, completed, refused, failed),
  // "offers", "accepts", the answers by HTTP status, the packs and single files answered 200, whether a pack
  // is on the way, the files left, "allCompleteAck", "receipts" and the last error.
  boost::json::object state() const;

 private:
  boost::asio::awaitable<void> offer();
  boost::asio::awaitable<void> run(std::uint64_t round, std::string address, int port, std::string token,
                                   bool mixed);
  void onEvent(const PeerEvent& event);
  void notePlan(const boost::json::value& plan);
  bool needed(std::int64_t index) const;
  void fail(std::string phase, std::string error);

  boost::asio::any_io_executor executor_;
  Clock& clock_;
  SignalingClient& client_;
  std::filesystem::path folder_;
  std::shared_ptr<platform::MethodChannelBus> channels_;
  hashing::SourceFileService sourceFiles_;
  hashing::Sha256Service sha256_;
  std::shared_ptr<platform::PreferenceStore> preferences_;
  std::unique_ptr<store::TaskRepository> store_;
  std::unique_ptr<hashing::FileFingerprintService> fingerprints_;
  std::unique_ptr<sending::SignatureResponder> responder_;
  std::unique_ptr<services::FilePreparationService> preparation_;
  Subscription subscription_;
  SerialQueue signatureQueue_;
  bool loaded_ = false;

  std::optional<TransferTask> task_;
  std::string receiver_;
  std::vector<std::string> digests_;  // of every file, by index
  PhoneUploadOptions options_;
  // Files the receiver's plans report as held (completed, de-duplicated or received).
  std::set<std::int64_t> held_;
  std::set<std::int64_t> uploaded_;
  std::uint64_t round_ = 0;  // the offer the running uploads belong to
  std::string phase_ = "idle";
  int offers_ = 0;
  int accepts_ = 0;
  std::map<int, int> statuses_;
  int packsDone_ = 0;
  int singlesDone_ = 0;
  bool packOnTheWay_ = false;
  std::int64_t packBytesSent_ = 0;
  bool allCompleteAck_ = false;
  int receipts_ = 0;
  std::optional<std::string> error_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace marrobel::harness
