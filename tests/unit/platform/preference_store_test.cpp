#include "app/platform/preference_store.hpp"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/utils/errors.hpp"
#include "platform_test_support.hpp"

namespace marrobel::platform {}
namespace marrobel {
using namespace marrobel::platform;
}  // namespace marrobel

namespace marrobel {
namespace {

using testing::TempDir;

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(PreferenceStoreTest, MissingFileIsAnEmptyStoreAndNothingIsWrittenUntilAChange) {
  TempDir dir;
  auto store = PreferenceStore::open(dir / "prefs.json");
  EXPECT_TRUE(store->keys().empty());
  EXPECT_FALSE(store->getString("marrobel.instance_id"));
  EXPECT_FALSE(store->remove("marrobel.signal_url"));
  EXPECT_FALSE(std::filesystem::exists(dir / "prefs.json"));
}

TEST(PreferenceStoreTest, EveryKindSurvivesAReopen) {
  TempDir dir;
  const auto file = dir / "nested" / "prefs.json";  // the folder is created on the first write
  {
    auto store = PreferenceStore::open(file);
    store->setString("marrobel.instance_id", "lz3k0a-1x2y3z");
    store->setString("marrobel.device_name", "Linux · 工作站 \"quoted\"\n");
    store->setString("empty", "");
    store->setBool("marrobel.device_name_custom", false);
    store->setBool("flag", true);
    store->setStringList("marrobel.background_lan.receipts.v1", {"task-1", "ws://10.0.0.2:8788/task-2"});
    store->setStringList("empty_list", {});
    store->setString("marrobel.signal_url", "ws://old");
    EXPECT_TRUE(store->remove("marrobel.signal_url"));
  }
  auto store = PreferenceStore::open(file);
  EXPECT_EQ(store->getString("marrobel.instance_id"), "lz3k0a-1x2y3z");
  EXPECT_EQ(store->getString("marrobel.device_name"), "Linux · 工作站 \"quoted\"\n");
  EXPECT_EQ(store->getString("empty"), "");
  EXPECT_EQ(store->getBool("marrobel.device_name_custom"), false);
  EXPECT_EQ(store->getBool("flag"), true);
  EXPECT_EQ(store->getStringList("marrobel.background_lan.receipts.v1"),
            (std::vector<std::string>{"task-1", "ws://10.0.0.2:8788/task-2"}));
  EXPECT_EQ(store->getStringList("empty_list"), std::vector<std::string>{});
  EXPECT_FALSE(store->containsKey("marrobel.signal_url"));
  EXPECT_EQ(store->keys(),
            (std::vector<std::string>{"empty", "empty_list", "flag", "marrobel.background_lan.receipts.v1",
                                      "marrobel.device_name", "marrobel.device_name_custom",
                                      "marrobel.instance_id"}));
}

TEST(PreferenceStoreTest, AValueOfAnotherKindReadsAsAbsentAndOverwritingChangesItsKind) {
  TempDir dir;
  auto store = PreferenceStore::open(dir / "prefs.json");
  store->setBool("key", true);
  EXPECT_TRUE(store->containsKey("key"));
  EXPECT_FALSE(store->getString("key"));
  EXPECT_FALSE(store->getStringList("key"));
  store->setString("key", "text");
  EXPECT_FALSE(store->getBool("key"));
  EXPECT_EQ(store->getString("key"), "text");
}

TEST(PreferenceStoreTest, FileIsPrivateEvenWhenItWasNot) {
  TempDir dir;
  const auto file = dir / "prefs.json";
  writeText(file, R"({"a":"b"})");
  ::chmod(file.c_str(), 0644);
  auto store = PreferenceStore::open(file);
  store->setString("a", "c");
  store->flushBlocking();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PreferenceStoreTest, CorruptFileIsAnErrorAndIsLeftAsItWas) {
  for (std::string text : {"{\"a\":", "[\"a\"]", "not json", "\"text\""}) {
    SCOPED_TRACE(text);
    TempDir dir;
    const auto file = dir / "prefs.json";
    writeText(file, text);
    EXPECT_THROW(PreferenceStore::open(file), FileSystemError);
    EXPECT_EQ(readText(file), text);
  }
}

TEST(PreferenceStoreTest, UnknownValueKindsAreKeptThroughWrites) {
  TempDir dir;
  const auto file = dir / "prefs.json";
  writeText(file, R"({"n":42,"o":{"x":[1,2]},"mixed":["a",1]})");
  auto store = PreferenceStore::open(file);
  EXPECT_FALSE(store->getStringList("mixed"));
  store->setString("s", "v");
  store->flushBlocking();
  auto reopened = PreferenceStore::open(file);
  EXPECT_EQ(reopened->keys(), (std::vector<std::string>{"mixed", "n", "o", "s"}));
  EXPECT_NE(readText(file).find(R"("o":{"x":[1,2]})"), std::string::npos);
}

// A crash after the new content is written and synced but before the rename must leave the old file whole and
// readable; the values in memory stay as they were changed, and the next change writes them.
TEST(PreferenceStoreTest, CrashBeforeRenameLeavesOldFileAndTheNextChangeWritesAll) {
  TempDir dir;
  const auto file = dir / "prefs.json";
  auto store = PreferenceStore::open(file);
  store->setString("marrobel.instance_id", "old");
  store->setStringList("list", {"one"});
  store->flushBlocking();
  const std::string before = readText(file);

  struct SimulatedCrash {};
  int hookRuns = 0;
  store->setBeforeRenameHookForTesting([&](const std::filesystem::path& temp) {
    ++hookRuns;
    // At this moment the temporary file holds the complete new content, and the store's file is still the
    // old.
    EXPECT_EQ(temp.parent_path(), file.parent_path());
    const std::string next = readText(temp);
    EXPECT_NE(next.find("\"new\""), std::string::npos);
    EXPECT_EQ(readText(file), before);
    auto other = PreferenceStore::open(file);
    EXPECT_EQ(other->getString("marrobel.instance_id"), "old");
    throw SimulatedCrash{};
  });
  store->setString("marrobel.instance_id", "new");
  store->remove("list");
  EXPECT_THROW(store->flushBlocking(), SimulatedCrash);
  // The write queued by the changes above may run after that one; it crashes the same way.
  store->waitForWritesForTesting();
  EXPECT_GE(hookRuns, 1);

  EXPECT_EQ(store->getString("marrobel.instance_id"), "new");
  EXPECT_FALSE(store->containsKey("list"));
  EXPECT_EQ(readText(file), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "temporary file left behind";
  EXPECT_EQ(PreferenceStore::open(file)->getString("marrobel.instance_id"), "old");

  // A temporary file that a real crash left behind does not disturb the next write, which carries the change
  // that failed as well.
  writeText(dir / "prefs.json.tmp", "{\"half");
  store->setBeforeRenameHookForTesting({});
  store->setBool("flag", true);
  store->flushBlocking();
  auto reopened = PreferenceStore::open(file);
  EXPECT_EQ(reopened->getString("marrobel.instance_id"), "new");
  EXPECT_FALSE(reopened->containsKey("list"));
  EXPECT_EQ(reopened->getBool("flag"), true);
  EXPECT_FALSE(std::filesystem::exists(dir / "prefs.json.tmp"));
}

TEST(PreferenceStoreTest, FailedWriteKeepsValuesAndFlushRaisesUntilItCanWrite) {
  TempDir dir;
  const auto file = dir / "prefs.json";
  auto store = PreferenceStore::open(file);
  store->setString("a", "1");
  store->flushBlocking();
  // A folder where the temporary file must go makes the write fail (also for root).
  std::filesystem::create_directory(dir / "prefs.json.tmp");
  std::filesystem::create_directory(dir / "prefs.json.tmp" / "inside");
  store->setString("a", "2");
  EXPECT_EQ(store->getString("a"), "2");
  EXPECT_THROW(store->flushBlocking(), FileSystemError);
  EXPECT_THROW(store->flushBlocking(), FileSystemError);  // still unwritten, so still raised
  EXPECT_EQ(PreferenceStore::open(file)->getString("a"), "1");

  std::filesystem::remove_all(dir / "prefs.json.tmp");
  store->flushBlocking();
  EXPECT_EQ(PreferenceStore::open(file)->getString("a"), "2");
}

// Many changes in a burst: each is visible at once, the file gets few writes, and the last value wins on
// disk.
TEST(PreferenceStoreTest, ABurstOfChangesIsCoalescedAndTheLastValueWins) {
  TempDir dir;
  const auto file = dir / "prefs.json";
  auto store = PreferenceStore::open(file);
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int writes = 0;
  std::string firstWrite;
  // The first write is held just before its rename while the burst comes in.
  store->setBeforeRenameHookForTesting([&](const std::filesystem::path& temp) {
    std::unique_lock lock(mutex);
    if (++writes == 1) firstWrite = readText(temp);
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  });
  store->setString("counter", "0");
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return writes == 1; });
  }
  for (int i = 1; i <= 200; ++i) {
    store->setString("counter", std::to_string(i));
    store->setStringList("list", {std::to_string(i)});
    EXPECT_EQ(store->getString("counter"), std::to_string(i));
  }
  store->remove("list");
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  store->flushBlocking();
  EXPECT_NE(firstWrite.find(R"("counter":"0")"), std::string::npos);
  EXPECT_EQ(writes, 2) << "the burst after the first write is one more write";
  auto reopened = PreferenceStore::open(file);
  EXPECT_EQ(reopened->getString("counter"), "200");
  EXPECT_FALSE(reopened->containsKey("list"));

  // Nothing changed since: flushing writes nothing.
  store->flushBlocking();
  EXPECT_EQ(writes, 2);
}

// Disposal awaits flush on the core loop; the disk work runs on the file I/O workers.
TEST(PreferenceStoreTest, FlushOnTheCoreLoopEndsWithEveryChangeInTheFile) {
  TempDir dir;
  const auto file = dir / "prefs.json";
  auto store = PreferenceStore::open(file);
  const auto coreThread = std::this_thread::get_id();
  std::atomic<bool> wroteOnCore = false;
  store->setBeforeRenameHookForTesting([&](const std::filesystem::path&) {
    if (std::this_thread::get_id() == coreThread) wroteOnCore = true;
  });
  boost::asio::io_context core;
  testing::runToEnd(core, [](std::shared_ptr<PreferenceStore> store) -> boost::asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) store->setString("k" + std::to_string(i % 5), std::to_string(i));
    co_await store->flush();
  }(store));
  EXPECT_FALSE(wroteOnCore);
  auto reopened = PreferenceStore::open(file);
  for (int i = 45; i < 50; ++i)
    EXPECT_EQ(reopened->getString("k" + std::to_string(i % 5)), std::to_string(i));
}

// Dropping a store with changes not yet written writes them: nothing is lost without a word.
TEST(PreferenceStoreTest, ADroppedStoreWritesWhatIsLeft) {
  TempDir dir;
  const auto file = dir / "prefs.json";
  for (int i = 0; i < 20; ++i) PreferenceStore::open(file)->setString("round", std::to_string(i));
  EXPECT_EQ(PreferenceStore::open(file)->getString("round"), "19");
}

}  // namespace
}  // namespace marrobel
