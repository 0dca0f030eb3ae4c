/*
 * Exercises the file helpers against real temporary folders, and the coroutine bridge that sends
 * blocking work to another thread and brings the result back to the core loop. The file tests
 * share a pattern: build a small tree, run one operation, then check both what changed and what
 * had to stay. Symbolic links get special attention, because reading, listing, renaming and
 * removing must act on the link itself and leave its target alone. Failures are compared by errno,
 * so a refusal for the wrong reason does not pass.
 */
#include "app/platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>

#include "app/platform/run_on.hpp"
#include "app/utils/errors.hpp"
#include "platform_test_support.hpp"

namespace marrobel::platform {}
namespace marrobel {
using namespace marrobel::platform;
}  // namespace marrobel

namespace marrobel {
namespace {

using boost::asio::awaitable;
using testing::runToEnd;
using testing::TempDir;

// Old content is cut off first, so a shorter text leaves no tail of a longer one.
void writeFile(const std::filesystem::path& path, std::string_view text) {
  FileDescriptor fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pwriteFull(fd.get(), asBytes(text), 0, path);
}

// A missing file gives a marker text, so a comparison fails with a readable message and an empty
// optional is not dereferenced.
std::string readFile(const std::filesystem::path& path) {
  auto data = readFileIfExists(path);
  return data ? std::string(data->begin(), data->end()) : "<missing>";
}

TEST(FileIoTest, RunOnFileIoWorksOffTheCoreLoopAndResumesOnIt) {
  boost::asio::io_context core;
  const auto coreThread = std::this_thread::get_id();
  auto task = [&]() -> awaitable<std::string> {
    std::thread::id workThread;
    int value = co_await runOnFileIo([&] {
      // Written on the worker and read after the co_await has resumed, so the two threads do not
      // touch it at the same time.
      workThread = std::this_thread::get_id();
      return 42;
    });
    EXPECT_NE(workThread, coreThread);
    EXPECT_EQ(std::this_thread::get_id(), coreThread);
    co_await runOnFileIo([] {});  // void work
    // Work that owns its captures. It is bound to a name first: g++ 12 destroys a closure with owning
    // captures twice when the closure is a temporary inside a co_await expression.
    std::string owned(1000, 'x');
    auto work = [owned, more = std::vector<std::string>(3, owned)] { return owned.size() + more.size(); };
    auto total = co_await runOnFileIo(std::move(work));
    // The total is 1000 characters plus 3 strings in the vector.
    EXPECT_EQ(total, 1003u);
    try {
      co_await runOnFileIo([]() -> int { throw FileSystemError("Cannot open file", "/x", ENOENT); });
      // FAIL() contains a plain return, which a coroutine does not allow, so the failure is
      // recorded without leaving.
      ADD_FAILURE() << "no error";
    } catch (const FileSystemError& error) {
      // The exception crosses threads too: it is thrown on the worker and has to be caught on the
      // core loop with its path and errno intact.
      EXPECT_EQ(std::this_thread::get_id(), coreThread);
      EXPECT_EQ(error.path(), "/x");
      EXPECT_EQ(error.errnoValue(), ENOENT);
    }
    co_return std::to_string(value);
  };
  EXPECT_EQ(runToEnd(core, task()), "42");
}

// A worker whose jobs the test runs, and destroys, by hand.
struct HandDrivenWorker {
  // Borrowed from the test, which must keep the queue and the context alive while this executor or
  // a copy of it is used.
  std::vector<std::function<void()>>* jobs;
  boost::asio::execution_context* context;

  template <typename F>
  void execute(F&& f) const {
    // std::function needs a copyable target, while the work given here may be move-only, so it is
    // held through a shared pointer. The work is destroyed when the last function sharing it goes,
    // which lets the test choose that moment.
    auto job = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    jobs->push_back([job] { (*job)(); });
  }
  // Asio asks an executor for its properties through require and query. This one only queues, so
  // it can promise not to block the caller and returns itself unchanged.
  HandDrivenWorker require(boost::asio::execution::blocking_t::never_t) const { return *this; }
  boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return *context; }
  static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.never;
  }
  // Two executors are equal when they feed the same queue; the context is not compared.
  bool operator==(const HandDrivenWorker& other) const noexcept { return jobs == other.jobs; }
  bool operator!=(const HandDrivenWorker& other) const noexcept { return jobs != other.jobs; }
};

// At shutdown the core loop may be done with a result, and destroyed, before the worker that produced it
// has let go of its job: that job must hold nothing of the loop by then.
TEST(FileIoTest, AWorkerThatOutlivesTheLoopItAnsweredTouchesItNoMore) {
  boost::asio::io_context workerContext;
  std::vector<std::function<void()>> jobs;
  auto core = std::make_unique<boost::asio::io_context>();
  std::optional<int> result;
  boost::asio::co_spawn(*core, runOn(HandDrivenWorker{&jobs, &workerContext}, [] { return 7; }),
                        [&](std::exception_ptr, int value) { result = value; });
  // Runs the coroutine until it has handed its work over. No thread serves the queue, so exactly
  // one job is left waiting.
  core->poll();
  ASSERT_EQ(jobs.size(), 1u);
  // Taken out of the queue so that this variable is the only owner and the job outlives its own
  // run.
  auto job = std::move(jobs.front());
  jobs.clear();
  job();  // the worker computes and posts the result
  // A loop that ran out of work stays stopped until restart, and poll would then do nothing.
  core->restart();
  core->poll();
  EXPECT_EQ(result, 7);
  core.reset();   // the loop is done and goes
  job = nullptr;  // then the worker's job: under AddressSanitizer, any use of the loop fails here
}

TEST(FileIoTest, ErrorsCarryMessagePathAndErrno) {
  TempDir dir;
  try {
    openFile(dir / "missing", O_RDONLY);
    FAIL() << "no error";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.path(), (dir / "missing").string());
    EXPECT_EQ(error.errnoValue(), ENOENT);
    EXPECT_EQ(error.message(), "Cannot open file");
  }
  // A missing path is an ordinary answer for these four calls: they return an empty or false
  // result, where openFile above throws.
  EXPECT_FALSE(statIfExists(dir / "missing"));
  EXPECT_FALSE(readFileIfExists(dir / "missing"));
  EXPECT_FALSE(removeFile(dir / "missing"));
  EXPECT_FALSE(removeRecursive(dir / "missing"));
}

TEST(FileIoTest, PreadPwriteAndStat) {
  TempDir dir;
  const auto path = dir / "data.bin";
  FileDescriptor fd = openFile(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  // The name was created two lines up, so a second exclusive create has to fail.
  EXPECT_THROW(createExclusive(path), FileSystemError);
  pwriteFull(fd.get(), asBytes("hello"), 0);
  // The first write fills bytes 0 to 4 and this one bytes 10 to 14, so bytes 5 to 9 read as zeros
  // and the size becomes 15.
  pwriteFull(fd.get(), asBytes("world"), 10);  // leaves a hole of zeros
  fsyncFile(fd.get());

  std::uint8_t buffer[8];
  EXPECT_EQ(preadFull(fd.get(), buffer, 0), 8u);
  // The length is passed explicitly, because a string built from the literal alone would end at
  // its first zero byte.
  EXPECT_EQ(std::string(buffer, buffer + 8), std::string("hello\0\0\0", 8));
  // Offset 12 in a file of 15 bytes leaves three, although the buffer has room for eight.
  EXPECT_EQ(preadFull(fd.get(), buffer, 12), 3u) << "short only at the end";
  EXPECT_EQ(std::string(buffer, buffer + 3), "rld");
  // Reading past the end is no error and gives a count of zero.
  EXPECT_EQ(preadFull(fd.get(), buffer, 100), 0u);

  FileStat st = statPath(path);
  EXPECT_EQ(st.type, FileType::file);
  EXPECT_EQ(st.size, 15u);
  // The mode holds the permission bits alone; the file type is reported in its own field.
  EXPECT_EQ(st.mode, 0600u);
  EXPECT_EQ(statFd(fd.get()).size, 15u);
  EXPECT_EQ(statPath(dir.path()).type, FileType::directory);

  setModifiedTime(path, 1700000000123);
  EXPECT_EQ(statPath(path).modifiedMs, 1700000000123);
  // A timespec needs nanoseconds from 0 to 999999999, so -1500 ms has to become second -2 plus 500
  // ms. Dividing toward zero would give -1 s and an invalid negative remainder.
  setModifiedTime(path, -1500);  // before the epoch
  EXPECT_EQ(statPath(path).modifiedMs, -1500);
}

TEST(FileIoTest, RenameNoReplaceNeverOverwrites) {
  TempDir dir;
  writeFile(dir / "a", "A");
  writeFile(dir / "b", "B");
  try {
    renameNoReplace(dir / "a", dir / "b");
    FAIL() << "no error";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.errnoValue(), EEXIST);
  }
  // A refused rename must leave both sides as they were, source included.
  EXPECT_EQ(readFile(dir / "a"), "A");
  EXPECT_EQ(readFile(dir / "b"), "B");

  renameNoReplace(dir / "a", dir / "c");
  EXPECT_FALSE(statIfExists(dir / "a"));
  EXPECT_EQ(readFile(dir / "c"), "A");

  // The counterpart that may overwrite: b held "B" and now holds the content that began in a.
  renameReplace(dir / "c", dir / "b");
  EXPECT_EQ(readFile(dir / "b"), "A");
}

// Where renameat2 cannot refuse to replace, the name is claimed by an exclusive create first: an existing
// file or link at the target is never replaced.
TEST(FileIoTest, PlaceholderRenameNeverOverwrites) {
  TempDir dir;
  writeFile(dir / "a", "A");
  writeFile(dir / "b", "B");
  std::filesystem::create_symlink(dir / "b", dir / "link");
  // The second target is a link to an existing file. The link's own name has to count as taken,
  // and the rename must not go through it to b.
  for (const char* target : {"b", "link"}) {
    SCOPED_TRACE(target);
    try {
      renameOverOwnPlaceholder(dir / "a", dir / target);
      FAIL() << "no error";
    } catch (const FileSystemError& error) {
      EXPECT_EQ(error.errnoValue(), EEXIST);
    }
  }
  EXPECT_EQ(readFile(dir / "a"), "A");
  EXPECT_EQ(readFile(dir / "b"), "B");
  EXPECT_EQ(statPath(dir / "link").type, FileType::link);

  renameOverOwnPlaceholder(dir / "a", dir / "c");
  EXPECT_FALSE(statIfExists(dir / "a"));
  EXPECT_EQ(readFile(dir / "c"), "A");
  // A failed rename takes its placeholder away again.
  EXPECT_THROW(renameOverOwnPlaceholder(dir / "missing", dir / "d"), FileSystemError);
  EXPECT_FALSE(statIfExists(dir / "d"));
}

TEST(FileIoTest, RegularFilesOnlyAreRemoved) {
  TempDir dir;
  writeFile(dir / "file", "x");
  std::filesystem::create_symlink(dir / "file", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  // A link, a folder and a missing name are each turned down with false and no exception; the link
  // is refused even though it points to a regular file.
  EXPECT_FALSE(removeRegularFile(dir / "link"));
  EXPECT_FALSE(removeRegularFile(dir / "folder"));
  EXPECT_FALSE(removeRegularFile(dir / "missing"));
  EXPECT_EQ(statPath(dir / "link").type, FileType::link);
  EXPECT_TRUE(removeRegularFile(dir / "file"));
  EXPECT_FALSE(statIfExists(dir / "file"));
}

TEST(FileIoTest, DirectoriesBelowABaseAreRealFolders) {
  TempDir dir;
  TempDir outside;
  std::filesystem::create_directory(dir / "base");
  // One link lies inside the base and is refused as a path step; the other serves as the base
  // itself and is accepted further down.
  std::filesystem::create_symlink(outside.path(), dir / "base" / "linked");
  std::filesystem::create_symlink(outside.path(), dir / "linked-base");
  try {
    createDirectoriesBelow(dir / "base", "linked/sub");
    FAIL() << "no error";
  } catch (const FileSystemError& error) {
    EXPECT_EQ(error.errnoValue(), ENOTDIR);
  }
  // The refusal has to come before anything is created through the link, so no "sub" may appear in
  // the outside folder.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  // The second argument must be a relative path that stays below the base, so a parent step and an
  // absolute path are rejected as bad arguments before they become file system errors.
  EXPECT_THROW(createDirectoriesBelow(dir / "base", "../x"), ArgumentError);
  EXPECT_THROW(createDirectoriesBelow(dir / "base", "/abs"), ArgumentError);

  createDirectoriesBelow(dir / "base", "a/b", 0755);
  EXPECT_EQ(statPath(dir / "base" / "a" / "b").type, FileType::directory);
  // The base itself may be a link the user chose.
  createDirectoriesBelow(dir / "linked-base", "c");
  EXPECT_EQ(statPath(outside.path() / "c").type, FileType::directory);
}

TEST(FileIoTest, SymbolicLinksAreNeverFollowed) {
  TempDir dir;
  writeFile(dir / "target", "secret");
  std::filesystem::create_symlink(dir / "target", dir / "link");

  try {
    openFile(dir / "link", O_RDONLY);
    FAIL() << "opened through a link";
  } catch (const FileSystemError& error) {
    // ELOOP is what the system reports when a no-follow open finds a link as the last path
    // component.
    EXPECT_EQ(error.errnoValue(), ELOOP);
  }
  EXPECT_THROW(readFileIfExists(dir / "link"), FileSystemError);
  EXPECT_EQ(statPath(dir / "link").type, FileType::link);

  // Setting the time of a link changes the link, not its target.
  const auto targetTime = statPath(dir / "target").modifiedMs;
  setModifiedTime(dir / "link", 1000);
  EXPECT_EQ(statPath(dir / "target").modifiedMs, targetTime);

  // Removing works on the name, so the link goes and the target keeps its content.
  EXPECT_TRUE(removeFile(dir / "link"));
  EXPECT_EQ(readFile(dir / "target"), "secret");
}

TEST(FileIoTest, ListingsDoNotFollowLinks) {
  TempDir dir;
  TempDir outside;
  writeFile(outside / "private.txt", "x");
  const auto root = dir / "root";
  createDirectories(root / "sub" / "deeper", 0755);
  createDirectories(root / "sub" / "deeper", 0755);  // existing is fine
  writeFile(root / "b.txt", "12345");
  writeFile(root / "sub" / "a.txt", "1");
  writeFile(root / "sub" / "deeper" / "z.txt", "");
  std::filesystem::create_symlink(outside.path(), root / "linked-folder");
  std::filesystem::create_symlink(outside / "private.txt", root / "sub" / "linked-file");

  auto flat = listDirectory(root);
  // Entries come sorted by name and the listing stays at one level: sub is reported, its contents
  // are not.
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[0].path, "b.txt");
  EXPECT_EQ(flat[0].size, 5u);
  EXPECT_EQ(flat[1].path, "linked-folder");
  EXPECT_EQ(flat[1].type, FileType::link);
  EXPECT_EQ(flat[2].path, "sub");
  EXPECT_EQ(flat[2].type, FileType::directory);

  std::vector<std::pair<std::string, FileType>> seen;
  for (const auto& entry : listDirectoryRecursive(root)) seen.emplace_back(entry.path, entry.type);
  // Paths are relative to the listed root. A folder comes directly before its contents, and the
  // linked folder is an entry of its own with nothing listed below it, so private.txt does not
  // appear.
  const std::vector<std::pair<std::string, FileType>> expected = {
      {"b.txt", FileType::file},           {"linked-folder", FileType::link},
      {"sub", FileType::directory},        {"sub/a.txt", FileType::file},
      {"sub/deeper", FileType::directory}, {"sub/deeper/z.txt", FileType::file},
      {"sub/linked-file", FileType::link},
  };
  EXPECT_EQ(seen, expected);

  // The listed folder itself may be a link; the listing still does not follow the links inside it.
  std::filesystem::create_symlink(root, dir / "root-link");
  EXPECT_EQ(listDirectoryRecursive(dir / "root-link").size(), expected.size());
  EXPECT_TRUE(removeRecursive(dir / "root-link"));
  EXPECT_EQ(listDirectory(root).size(), 3u) << "removing a link leaves its target";

  // A tree removal takes the links away, never what they point to.
  EXPECT_TRUE(removeRecursive(root));
  EXPECT_FALSE(statIfExists(root));
  EXPECT_EQ(readFile(outside / "private.txt"), "x");
}

TEST(FileIoTest, CreateDirectoriesRefusesAFileInTheWay) {
  TempDir dir;
  writeFile(dir / "file", "");
  try {
    createDirectories(dir / "file" / "sub");
    FAIL() << "no error";
  } catch (const FileSystemError& error) {
    // The path runs through a regular file, which cannot hold a subfolder.
    EXPECT_EQ(error.errnoValue(), ENOTDIR);
  }
  createDirectories(dir / "new" / "folder", 0700);
  // The given mode also applies to the parent folder created on the way, not just to the last one.
  EXPECT_EQ(statPath(dir / "new").mode, 0700u);
}

TEST(FileIoTest, AtomicWriteReplacesWholeOrNotAtAll) {
  TempDir dir;
  const auto path = dir / "state.json";
  writeFileAtomically(path, asBytes("first"));
  EXPECT_EQ(readFile(path), "first");
  EXPECT_EQ(statPath(path).mode, 0600u);

  struct Crash {};
  // The hook runs once the temporary file is complete and before the rename. Throwing there must
  // leave the old content in place, pass the exception on to the caller and remove the temporary
  // file.
  EXPECT_THROW(writeFileAtomically(path, asBytes("second"), 0600,
                                   [&](const std::filesystem::path& temp) {
                                     EXPECT_EQ(readFile(temp), "second");
                                     throw Crash{};
                                   }),
               Crash);
  EXPECT_EQ(readFile(path), "first");
  EXPECT_FALSE(statIfExists(dir / "state.json.tmp"));

  // A link planted at the temporary name is replaced, not written through.
  writeFile(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / "state.json.tmp");
  writeFileAtomically(path, asBytes("third"));
  EXPECT_EQ(readFile(path), "third");
  EXPECT_EQ(readFile(dir / "victim"), "keep");
}

}  // namespace
}  // namespace marrobel
