#include "app/platform/preference_store.hpp"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "app/platform/file_io.hpp"
#include "app/utils/errors.hpp"

namespace marrobel::platform {

std::shared_ptr<PreferenceStore> PreferenceStore::open(std::filesystem::path file) {
  boost::json::object values;
  if (auto data = readFileIfExists(file)) {
    boost::system::error_code error;
    boost::json::value parsed = boost::json::parse(asText(*data), error);
    if (error || !parsed.is_object()) {
      throw FileSystemError("Preference file is corrupt; move it away to start with empty preferences",
                            file.string());
    }
    values = std::move(parsed.as_object());
  }
  return std::shared_ptr<PreferenceStore>(new PreferenceStore(std::move(file), std::move(values)));
}

PreferenceStore::PreferenceStore(std::filesystem::path file, boost::json::object values)
    : file_(std::move(file)), values_(std::move(values)) {}

std::optional<std::string> PreferenceStore::getString(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

std::optional<bool> PreferenceStore::getBool(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->value().is_bool()) return std::nullopt;
  return it->value().get_bool();
}

std::optional<std::vector<std::string>> PreferenceStore::getStringList(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->value().is_array()) return std::nullopt;
  std::vector<std::string> result;
  for (const auto& item : it->value().get_array()) {
    if (!item.is_string()) return std::nullopt;
    result.emplace_back(item.get_string());
  }
  return result;
}

bool PreferenceStore::containsKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return values_.contains(key);
}

std::vector<std::string> PreferenceStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  result.reserve(values_.size());
  for (const auto& item : values_) result.emplace_back(item.key());
  std::sort(result.begin(), result.end());
  return result;
}

void PreferenceStore::setString(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  boost::json::object next = values_;
  next[key] = value;
  persistLocked(std::move(next));
}

void PreferenceStore::setBool(const std::string& key, bool value) {
  std::lock_guard lock(mutex_);
  boost::json::object next = values_;
  next[key] = value;
  persistLocked(std::move(next));
}

void PreferenceStore::setStringList(const std::string& key, const std::vector<std::string>& value) {
  std::lock_guard lock(mutex_);
  boost::json::array list;
  list.reserve(value.size());
  for (const auto& item : value) list.emplace_back(item);
  boost::json::object next = values_;
  next[key] = std::move(list);
  persistLocked(std::move(next));
}

bool PreferenceStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (!values_.contains(key)) return false;
  boost::json::object next = values_;
  next.erase(key);
  persistLocked(std::move(next));
  return true;
}

void PreferenceStore::setBeforeRenameHookForTesting(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(mutex_);
  beforeRename_ = std::move(hook);
}

void PreferenceStore::persistLocked(boost::json::object next) {
  if (file_.has_parent_path()) createDirectories(file_.parent_path(), 0700);
  std::string text = boost::json::serialize(next);
  writeFileAtomically(file_, asBytes(text), 0600, beforeRename_);
  values_ = std::move(next);
}

}  // namespace marrobel::platform
