#pragma once

// What the tests of the sender on a loopback pair share: running an operation on the pair's loop, and a
// locked task to the pair's receiving device.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/models/transfer_manifest.hpp"
#include "app/models/transfer_task.hpp"
#include "app/utils/time.hpp"
#include "core_runner.hpp"
#include "tools/loopback_pair.hpp"

namespace marrobel::testing {

// Runs the pair's loop, without moving time, until `operation` has ended; its result or its error.
template <typename T>
T awaitOnPair(harness::LoopbackPair& pair, boost::asio::awaitable<T> operation) {
  auto outcome = start(pair.io, std::move(operation));
  if (!pair.runUntil([&] { return outcome->done; }, std::chrono::seconds(120))) {
    throw std::runtime_error("the operation did not end");
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

// The files as a locked task to the pair's receiving device, with the keys its connection proves, waiting
// for a connection.
inline models::TransferTask lockedTaskToReceiver(harness::LoopbackPair& pair, const std::string& taskId,
                                                 std::vector<models::TransferFile> files) {
  models::TransferTask task;
  task.taskId = taskId;
  task.createdAt = toDateTime(pair.clock.systemNow());
  task.updatedAt = task.createdAt;
  task.destinationInstanceId = harness::LoopbackPair::kReceiverId;
  task.destinationName = "Receiving device";
  task.destinationDeviceKey = pair.receiverIdentity().keyId();
  task.destinationIdentityPublicKey = pair.receiverIdentity().publicKey();
  task.status = models::TransferTaskStatus::waitingConnection;
  task.files = models::makeTransferFileList(std::move(files));
  return models::TransferManifest::lock(task, task.createdAt);
}

}  // namespace marrobel::testing
