/*
 * Keeps one JSON object in memory as the current truth and lets a file follow it, with two
 * counters that tell how far the file is behind. A setter edits the object under the mutex, bumps
 * `version` and posts a job to the file I/O pool unless one already waits there. That job, a flush
 * and the destructor all go through `writeOut`, which copies the text under the lock, writes it
 * with the lock released and then notes in `writtenVersion` what reached the disk. Getters look
 * only at memory, so they see a change before it is saved.
 */
#include "app/platform/preference_store.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>

#include <boost/asio/post.hpp>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "app/platform/file_io.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/json.hpp"
#include "app/utils/log.hpp"

namespace marrobel::platform {

// Apart from the constant `file`, the fields are read and changed with `mutex` held. Each posted
// job takes an owning pointer through shared_from_this, so a State must be held by a shared_ptr,
// as `open` makes it.
struct PreferenceStore::State : std::enable_shared_from_this<PreferenceStore::State> {
  State(std::filesystem::path file, boost::json::object values)
      : file(std::move(file)), values(std::move(values)) {}

  // Call with `mutex` held and after `values` has been edited.
  void changedLocked();
  // Writes until the file holds the latest values or a write fails; waits first while another thread writes.
  // Returns the failure of the last write, if any.
  std::exception_ptr writeOut(std::unique_lock<std::mutex>& lock);

  const std::filesystem::path file;
  std::mutex mutex;
  // Signalled when `writeOut` ends; the next writer and the test wait both sleep on it.
  std::condition_variable writerDone;
  boost::json::object values;
  std::uint64_t version = 0;         // counts changes
  // Equal to `version` when nothing is unwritten. Both start at 0, so a store just opened counts
  // as saved.
  std::uint64_t writtenVersion = 0;  // the version the file holds
  bool writeQueued = false;          // a write job waits on the file I/O workers
  bool writing = false;              // a thread is writing the file
  std::function<void(const std::filesystem::path&)> beforeRename;
};

std::shared_ptr<PreferenceStore> PreferenceStore::open(std::filesystem::path file) {
  boost::json::object values;
  if (auto data = readFileIfExists(file)) {
    boost::system::error_code error;
    boost::json::value parsed = jsonParse(asText(*data), error);
    // Valid JSON of another shape, such as [1, 2], is refused like a syntax error. The kinds of
    // the entries inside an object are not checked here; the getters check them on each read.
    if (error || !parsed.is_object()) {
      throw FileSystemError("Preference file is corrupt; move it away to start with empty preferences",
                            file.string());
    }
    values = std::move(parsed.as_object());
  }
  // The constructor is private, out of reach of make_shared, hence the plain new.
  return std::shared_ptr<PreferenceStore>(
      new PreferenceStore(std::make_shared<State>(std::move(file), std::move(values))));
}

PreferenceStore::PreferenceStore(std::shared_ptr<State> state) : state_(std::move(state)) {}

// A job still queued holds its own pointer to the State, so it can run after this. When the write
// here succeeded, that job finds the two versions equal and writes nothing.
PreferenceStore::~PreferenceStore() {
  std::unique_lock lock(state_->mutex);
  if (state_->writtenVersion == state_->version && !state_->writing) return;
  if (state_->writeOut(lock)) logError("Preferences lost: the last changes could not be written");
}

std::optional<std::string> PreferenceStore::getString(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->values.find(key);
  if (it == state_->values.end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

std::optional<bool> PreferenceStore::getBool(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->values.find(key);
  if (it == state_->values.end() || !it->value().is_bool()) return std::nullopt;
  return it->value().get_bool();
}

std::optional<std::vector<std::string>> PreferenceStore::getStringList(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->values.find(key);
  if (it == state_->values.end() || !it->value().is_array()) return std::nullopt;
  std::vector<std::string> result;
  for (const auto& item : it->value().get_array()) {
    // One item of another kind makes the whole list absent: ["a", 1] gives nullopt, not a list
    // holding just "a".
    if (!item.is_string()) return std::nullopt;
    result.emplace_back(item.get_string());
  }
  return result;
}

bool PreferenceStore::containsKey(const std::string& key) const {
  std::lock_guard lock(state_->mutex);
  return state_->values.contains(key);
}

std::vector<std::string> PreferenceStore::keys() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> result;
  result.reserve(state_->values.size());
  for (const auto& item : state_->values) result.emplace_back(item.key());
  // The JSON object does not hold its keys in sorted order.
  std::sort(result.begin(), result.end());
  return result;
}

void PreferenceStore::setString(const std::string& key, const std::string& value) {
  std::lock_guard lock(state_->mutex);
  state_->values[key] = value;
  state_->changedLocked();
}

void PreferenceStore::setBool(const std::string& key, bool value) {
  std::lock_guard lock(state_->mutex);
  state_->values[key] = value;
  state_->changedLocked();
}

void PreferenceStore::setStringList(const std::string& key, const std::vector<std::string>& value) {
  // The list is built before the lock is taken, so a long one does not hold up other threads.
  boost::json::array list;
  list.reserve(value.size());
  for (const auto& item : value) list.emplace_back(item);
  std::lock_guard lock(state_->mutex);
  state_->values[key] = std::move(list);
  state_->changedLocked();
}

bool PreferenceStore::remove(const std::string& key) {
  std::lock_guard lock(state_->mutex);
  if (!state_->values.erase(key)) return false;
  state_->changedLocked();
  return true;
}

boost::asio::awaitable<void> PreferenceStore::flush() {
  // The job holds a copy of `state_` and not `this`, so the write can finish even if the store is
  // destroyed meanwhile.
  auto work = [state = state_] {
    std::unique_lock lock(state->mutex);
    if (auto failure = state->writeOut(lock)) std::rethrow_exception(failure);
  };
  co_await runOnFileIo(std::move(work));
}

void PreferenceStore::flushBlocking() {
  std::unique_lock lock(state_->mutex);
  if (auto failure = state_->writeOut(lock)) std::rethrow_exception(failure);
}

const std::filesystem::path& PreferenceStore::file() const {
  return state_->file;
}

void PreferenceStore::setBeforeRenameHookForTesting(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->beforeRename = std::move(hook);
}

void PreferenceStore::waitForWritesForTesting() {
  std::unique_lock lock(state_->mutex);
  // A queued job that finds a writer running leaves its change to that writer, which notifies at its end.
  state_->writerDone.wait(lock, [this] { return !state_->writeQueued && !state_->writing; });
}

// Three setters called before the pool gets to run raise `version` by 3 but post one job, and that
// job's single write holds all three changes.
void PreferenceStore::State::changedLocked() {
  ++version;
  if (writeQueued) return;  // the queued write has not taken its copy yet, so it carries this change too
  writeQueued = true;
  boost::asio::post(fileIoPool(), [self = shared_from_this()] {
    std::unique_lock lock(self->mutex);
    // Cleared before the copy is taken and under the same lock, so a change made during the write
    // posts a new job instead of counting on this one.
    self->writeQueued = false;
    // A running writer goes on until the file holds the latest version, this change included.
    if (self->writing) return;
    // The returned failure can be dropped, since `writeOut` has logged it and left the versions
    // unequal for the next try.
    self->writeOut(lock);
  });
}

namespace {

// An exception_ptr can be looked into only by throwing it again.
std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return errorText(error);
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

// Enter with `lock` held; it is held again on return, but other threads may have changed the state
// in between, because it is released for the disk work.
std::exception_ptr PreferenceStore::State::writeOut(std::unique_lock<std::mutex>& lock) {
  writerDone.wait(lock, [this] { return !writing; });
  writing = true;
  std::exception_ptr failure;
  // With the versions equal the body is skipped and the result is null. If version 5 is being
  // written when a setter makes it 6, the success records 5 and the loop goes round once more for
  // 6.
  while (writtenVersion != version) {
    // Version, text and hook are taken under one lock, so the text is exactly what `target` stands
    // for.
    const std::uint64_t target = version;
    const std::string text = boost::json::serialize(values);
    const auto hook = beforeRename;
    lock.unlock();
    // Forgets the failure of an earlier round, so a retry that succeeds returns null.
    failure = nullptr;
    try {
      // A bare file name has no parent folder to create.
      if (file.has_parent_path()) createDirectories(file.parent_path(), 0700);
      writeFileAtomically(file, asBytes(text), 0600, hook);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (!failure) {
      writtenVersion = target;
      continue;
    }
    logWarning("Preferences not saved, trying again at the next change: " + describe(failure));
    // A change that came in during the failed write is the next change: it gets its own try.
    if (version == target) break;
  }
  writing = false;
  // Wakes all waiters because they wait for different conditions: a single wake-up could reach one
  // that cannot go on yet.
  writerDone.notify_all();
  return failure;
}

}  // namespace marrobel::platform
