/*
 * Turns a picked file into a source entry, with the relative path supplied by the caller, not the
 * picker.
 */
#include "app/models/selected_source.hpp"

namespace marrobel::models {

SelectedSource SelectedSource::fromXFile(const PickedFile& file, std::optional<std::string> relativePath) {
  SelectedSource source;
  source.uri = file.path;
  source.name = file.name;
  source.mimeType = file.mimeType;
  source.relativePath = std::move(relativePath);
  return source;
}

}  // namespace marrobel::models
