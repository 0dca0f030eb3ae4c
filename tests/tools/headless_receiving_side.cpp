/*
 * Runs the receiving half of a transfer without a window and reports on it as JSON. The
 * constructor picks a folder and builds the services in the order they depend on one another;
 * start() loads the task store and only then builds the receiver on top of them. From there
 * describe() combines the receiver's pending request with the stored task rows, while accept() and
 * reject() answer that request and turn an exception into an "error" entry. The destructor begins
 * with the receiver and ends with the folder.
 */
#include "tools/headless_receiving_side.hpp"

#include <stdlib.h>
#include <boost/json/array.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "app/models/transfer_task.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/database.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/errors.hpp"

#include "tools/harness_imports.hpp"

namespace marrobel::harness {
namespace {

constexpr const char* kSourceDocuments = "marrobel/source_documents";
constexpr const char* kReceiveStorage = "marrobel/receive_storage";

// The folder of MARROBEL_HOME when it is set (kept, so that a restarted peer finds its tasks and part files),
// else a temporary one that goes with the peer.
std::filesystem::path homeFolder() {
  const char* home = std::getenv("MARROBEL_HOME");
  // An empty value counts as unset. Both cases give an empty path, which makeFolder and the
  // destructor take as the sign that the folder is temporary.
  if (home == nullptr || *home == '\0') return {};
  std::filesystem::path folder = std::filesystem::path(home) / "receiving";
  std::filesystem::create_directories(folder);
  return folder;
}

std::filesystem::path makeFolder() {
  if (std::filesystem::path home = homeFolder(); !home.empty()) return home;
  // mkdtemp needs the six X at the end and overwrites them in place, so the string must be
  // writable and afterwards holds the real name, for example /tmp/marrobel-receiving-a1B2c3.
  std::string pattern = (std::filesystem::temp_directory_path() / "marrobel-receiving-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Keeps a missing text as null instead of dropping it, so the per-file arrays in describe() stay
// equally long and one index means the same file in each.
boost::json::value textOrNull(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

}  // namespace

// Members are initialised in the order the class declares them, so folder_ must stay ahead of
// saveFolder_, which is built from it. They are destroyed in reverse, so a service that takes
// another by reference must be declared after it.
HeadlessReceivingSide::HeadlessReceivingSide(boost::asio::any_io_executor executor, Clock& clock,
                                             signaling::SignalingClient& client)
    : executor_(executor),
      clock_(clock),
      client_(client),
      folder_(makeFolder()),
      saveFolder_(folder_ / "Received"),
      channels_(std::make_shared<platform::MethodChannelBus>(executor)) {
  // As the host serves them here: no live-photo pairing, no publication to a photo library.
  for (const char* name : {kSourceDocuments, kReceiveStorage}) {
    channels_->setHostHandler(name, [](const std::string&, const platform::MethodValue&) {
      return platform::MethodResult::notImplemented();
    });
  }
  sourceFiles_ =
      std::make_unique<hashing::SourceFileService>(platform::MethodChannel(channels_, kSourceDocuments));
  background_ = std::make_unique<platform::BackgroundLanTransfer>(executor);
  sha256_ = std::make_unique<hashing::Sha256Service>();
  preferences_ = platform::PreferenceStore::open(folder_ / "preferences.json");
  store_ =
      std::make_unique<store::TaskRepository>(preferences_, folder_ / "support" / "marrobel.sqlite", clock);
  trustedDevices_ = std::make_unique<identity::TrustedDeviceRepository>(*preferences_);
  trustedDevices_->load();
  fingerprints_ = std::make_unique<hashing::FileFingerprintService>(*store_, *sourceFiles_, *sha256_);
  storage_ = std::make_unique<receiving::ReceiveStorageService>(
      platform::MethodChannel(channels_, kReceiveStorage), *sha256_);
}

HeadlessReceivingSide::~HeadlessReceivingSide() {
  // The receiver goes first because it was given the store by reference and must not work on one
  // already disposed. It is null if start() never completed.
  if (receiver_) receiver_->dispose();
  receiver_.reset();
  store_->dispose();
  for (const char* name : {kSourceDocuments, kReceiveStorage}) channels_->setHostHandler(name, {});
  // The environment is read again here, so MARROBEL_HOME must be as it was at construction: were
  // it unset in between, a folder meant to be kept would be deleted.
  if (homeFolder().empty()) {
    // With an error code, remove_all reports a file it cannot delete instead of throwing, which in
    // a destructor would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

boost::asio::awaitable<void> HeadlessReceivingSide::start(std::string tcpBindAddress) {
  if (receiver_) co_return;
  co_await store_->load();
  // Checked again because the load can suspend: two calls may both pass the first test, and the
  // later one must not replace the receiver the other has built.
  if (receiver_) co_return;
  receiver_ = std::make_unique<receiving::TransferReceiver>(executor_, clock_, *background_, *fingerprints_,
                                                            *preferences_, *store_, client_, *sourceFiles_,
                                                            *storage_, *trustedDevices_);
  receiver_->tcpBindAddress = std::move(tcpBindAddress);
}

boost::asio::awaitable<boost::json::object> HeadlessReceivingSide::describe() {
  boost::json::object out;
  out["saveFolder"] = saveFolder_.string();
  if (receiver_ && receiver_->pendingRequest) {
    const receiving::IncomingTransferRequest& request = *receiver_->pendingRequest;
    boost::json::array names;
    boost::json::array paths;
    for (const auto& file : request.task.fileList()) {
      names.emplace_back(file.name);
      paths.emplace_back(textOrNull(file.relativePath));
    }
    out["pending"] = boost::json::object{{"taskId", request.task.taskId},
                                         {"senderClientId", request.senderClientId},
                                         {"files", request.task.fileList().size()},
                                         {"names", std::move(names)},
                                         {"relativePaths", std::move(paths)}};
  } else {
    out["pending"] = nullptr;
  }

  boost::json::array tasks;
  // Reading the rows rather than the receiver's state also brings up tasks of an earlier run in a
  // kept folder. The task identifier breaks ties between equal creation times, so the order is
  // stable.
  auto reading = store_->database().query(
      "SELECT task_id, status, error_message, save_directory FROM tasks WHERE direction = ? "
      "ORDER BY created_at, task_id",
      {store::sqlText("incoming")});
  const store::SqlRows rows = co_await std::move(reading);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string taskId = rows[i].text("task_id");
    // Each task needs its own query, and other work may run during the await. The result is
    // therefore not one snapshot: a task's files may be newer than its status.
    auto readingFiles = store_->database().query(
        "SELECT name, relative_path, output_name, disposition FROM task_files WHERE task_id = ? "
        "ORDER BY file_index",
        {store::sqlText(taskId)});
    const store::SqlRows files = co_await std::move(readingFiles);
    boost::json::array names;
    boost::json::array paths;
    boost::json::array outputNames;
    boost::json::array dispositions;
    // A plain a.txt followed by docs/b.txt gives names ["a.txt", "b.txt"] and relativePaths [null,
    // "docs/b.txt"].
    for (std::size_t f = 0; f < files.size(); ++f) {
      names.emplace_back(files[f].text("name"));
      paths.emplace_back(textOrNull(files[f].optionalText("relative_path")));
      outputNames.emplace_back(textOrNull(files[f].optionalText("output_name")));
      dispositions.emplace_back(files[f].text("disposition"));
    }
    tasks.push_back(boost::json::object{{"taskId", taskId},
                                        {"status", rows[i].text("status")},
                                        {"errorMessage", textOrNull(rows[i].optionalText("error_message"))},
                                        {"saveDirectory", textOrNull(rows[i].optionalText("save_directory"))},
                                        {"files", files.size()},
                                        {"names", std::move(names)},
                                        {"relativePaths", std::move(paths)},
                                        {"outputNames", std::move(outputNames)},
                                        {"dispositions", std::move(dispositions)}});
  }
  out["tasks"] = std::move(tasks);
  co_return out;
}

boost::asio::awaitable<boost::json::object> HeadlessReceivingSide::accept() {
  boost::json::object out;
  if (!receiver_ || !receiver_->pendingRequest) {
    out["error"] = "no pending request";
    co_return out;
  }
  try {
    auto accepting = receiver_->acceptPending(saveFolder_.string());
    co_await std::move(accepting);
    out["accepted"] = true;
    // The receiver may hold no active task once the await returns; the status is then null
    // although the request was accepted.
    out["status"] = receiver_->activeTask
                        ? boost::json::value(TransferTaskStatusValue::value(receiver_->activeTask->status))
                        : boost::json::value(nullptr);
  } catch (const std::exception& error) {
    out["error"] = errorText(error);
  }
  co_return out;
}

// Follows the same pattern as accept(), but reports no task status.
boost::asio::awaitable<boost::json::object> HeadlessReceivingSide::reject() {
  boost::json::object out;
  if (!receiver_ || !receiver_->pendingRequest) {
    out["error"] = "no pending request";
    co_return out;
  }
  try {
    auto rejecting = receiver_->rejectPending();
    co_await std::move(rejecting);
    out["rejected"] = true;
  } catch (const std::exception& error) {
    out["error"] = errorText(error);
  }
  co_return out;
}

}  // namespace marrobel::harness
