#include "app/services/receive_storage_service.hpp"

#include "app/services/imports.hpp"

namespace marrobel::services {

boost::asio::awaitable<void> ReceiveStorageService::cleanupFinishedStaging(std::vector<TransferTask> tasks) {
  // Incoming transfers are not received yet in this build, so no task has part files to delete.
  (void)tasks;
  co_return;
}

}  // namespace marrobel::services
