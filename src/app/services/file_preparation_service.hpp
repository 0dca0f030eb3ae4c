#pragma once

#include "app/utils/async.hpp"

#include "app/services/imports.hpp"

namespace marrobel::store {
class TaskRepository;
}  // namespace marrobel::store

namespace marrobel::hashing {
class SourceFileService;
}  // namespace marrobel::hashing

namespace marrobel::services {

// Turns a selection into a stored outgoing task for one receiver.
class FilePreparationService {
 public:
  FilePreparationService(TaskRepository& store, SourceFileService& sourceFiles)
      : store_(store), sourceFiles_(sourceFiles) {}
  ChangeNotifier& changes() { return changes_; }

 private:
  [[maybe_unused]] TaskRepository& store_;
  [[maybe_unused]] SourceFileService& sourceFiles_;
  ChangeNotifier changes_;
};

}  // namespace marrobel::services
