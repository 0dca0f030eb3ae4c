#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace marrobel::models {

// A file handed over by a file picker or a drop.
struct PickedFile {
  std::string path;
  std::string name;
  std::optional<std::string> mimeType;
};

// One file the user picked or dropped, or that a picked folder holds, before it becomes a task file.
struct SelectedSource {
  std::string uri;   // a local path or a platform URI
  std::string name;  // file name as picked or dropped
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> modifiedAt;  // milliseconds since the epoch
  std::optional<std::string> mimeType;
  std::optional<std::string>
      relativePath;  // from the picked folder's own name down to the file, "/"-separated
  std::optional<std::string> resourceGroupId;
  std::optional<std::string> resourceRole;  // "photo" or "pairedVideo"

  // The file's path, name and MIME type; size and time stay unknown.
  static SelectedSource fromXFile(const PickedFile& file,
                                  std::optional<std::string> relativePath = std::nullopt);

  bool operator==(const SelectedSource&) const = default;
};

}  // namespace marrobel::models
