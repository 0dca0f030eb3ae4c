#pragma once

// The receiving side of the headless peer: the program's own receiving service over a task store, trusted
// devices and a save folder in a temporary folder of this peer (deleted with it; in $MARROBEL_HOME/receiving,
// kept, when MARROBEL_HOME is set), built as the program builds it. The peer's commands read and drive it:
// the pending request, the incoming tasks as their stored rows hold them, and the user's answer to the
// pending request.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <memory>

#include "app/utils/clock.hpp"

namespace marrobel::platform {
class BackgroundLanTransfer;
class MethodChannelBus;
class PreferenceStore;
}  // namespace marrobel::platform

namespace marrobel::hashing {
class FileFingerprintService;
class Sha256Service;
class SourceFileService;
}  // namespace marrobel::hashing

namespace marrobel::store {
class TaskRepository;
}  // namespace marrobel::store

namespace marrobel::identity {
class TrustedDeviceRepository;
}  // namespace marrobel::identity

namespace marrobel::signaling {
class SignalingClient;
}  // namespace marrobel::signaling

namespace marrobel::receiving {
class ReceiveStorageService;
class TransferReceiver;
}  // namespace marrobel::receiving

namespace marrobel::harness {

class HeadlessReceivingSide {
 public:
  HeadlessReceivingSide(boost::asio::any_io_executor executor, Clock& clock,
                        signaling::SignalingClient& client);
  HeadlessReceivingSide(const HeadlessReceivingSide&) = delete;
  HeadlessReceivingSide& operator=(const HeadlessReceivingSide&) = delete;
  ~HeadlessReceivingSide();

  // Loads the task store, then builds the receiver, which from then on answers every transfer request. Its
  // direct-TCP listeners bind `tcpBindAddress`; an address of no interface here leaves them unbound, so the
  // receiver offers no direct TCP and the data channel carries the files.
  boost::asio::awaitable<void> start(std::string tcpBindAddress = "0.0.0.0");
  bool started() const { return receiver_ != nullptr; }

  // {"saveFolder", "pending": null or {taskId, senderClientId, files, names, relativePaths}, "tasks": every
  // incoming task as stored, oldest first: {taskId, status, errorMessage, saveDirectory, files, names,
  // relativePaths, outputNames, dispositions}}.
  boost::asio::awaitable<boost::json::object> describe();
  // Accepts the pending request into the save folder: {"accepted": true, "status"} or {"error"}.
  boost::asio::awaitable<boost::json::object> accept();
  // Refuses the pending request: {"rejected": true} or {"error"}.
  boost::asio::awaitable<boost::json::object> reject();

 private:
  boost::asio::any_io_executor executor_;
  Clock& clock_;
  signaling::SignalingClient& client_;
  std::filesystem::path folder_;
  std::filesystem::path saveFolder_;
  std::shared_ptr<platform::MethodChannelBus> channels_;
  std::unique_ptr<hashing::SourceFileService> sourceFiles_;
  std::unique_ptr<platform::BackgroundLanTransfer> background_;
  std::unique_ptr<hashing::Sha256Service> sha256_;
  std::shared_ptr<platform::PreferenceStore> preferences_;
  std::unique_ptr<store::TaskRepository> store_;
  std::unique_ptr<identity::TrustedDeviceRepository> trustedDevices_;
  std::unique_ptr<hashing::FileFingerprintService> fingerprints_;
  std::unique_ptr<receiving::ReceiveStorageService> storage_;
  std::unique_ptr<receiving::TransferReceiver> receiver_;
};

}  // namespace marrobel::harness
