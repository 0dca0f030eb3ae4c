#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "app/models/transfer_task.hpp"
#include "app/platform/method_channel.hpp"

#include "app/services/imports.hpp"

namespace marrobel::services {

// Part files of the receive folder: deletion of one task's parts, checks of published files.
class ReceiveStorageService {
 public:
  explicit ReceiveStorageService(MethodChannel channel) : channel_(std::move(channel)) {}

  // Deletes the part files of canceled incoming tasks, sparing every path another task of the list uses.
  boost::asio::awaitable<void> cleanupFinishedStaging(std::vector<TransferTask> tasks);

 private:
  MethodChannel channel_;
};

}  // namespace marrobel::services
