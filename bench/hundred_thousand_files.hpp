#pragma once

// The largest manifest (100,000 photo files in one folder tree), shared by the benchmarks that measure it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/models/transfer_manifest.hpp"
#include "app/models/transfer_task.hpp"

namespace marrobel::bench {

// A task of 100,000 files with their manifest digest; built once.
inline const models::TransferTask& hundredThousandFileTask() {
  static const models::TransferTask task = [] {
    std::vector<models::TransferFile> files;
    files.reserve(models::TransferManifest::kMaxFiles);
    for (std::int64_t i = 0; i < models::TransferManifest::kMaxFiles; ++i) {
      models::TransferFile f;
      f.id = "0b6f3c1e-task-" + std::to_string(i);
      f.name = "IMG_" + std::to_string(100000 + i) + ".HEIC";
      f.size = 2500000 + i;
      f.mimeType = "image/heic";
      f.modifiedAt = 1781600703123 + i;
      f.relativePath = "Camera Roll/2026/" + f.name;
      files.push_back(std::move(f));
    }
    models::TransferTask t;
    t.taskId = "0b6f3c1e-task";
    t.files = models::makeTransferFileList(std::move(files));
    t.manifestDigest = models::TransferManifest::digestFor(t);
    return t;
  }();
  return task;
}

}  // namespace marrobel::bench
