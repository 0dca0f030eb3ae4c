/*
 * Checks how source files are measured, opened, read and prepared for transfer, and how a
 * selection is expanded through the host. Real files in a temporary directory stand beside URI
 * locations of phones, which this platform cannot open, so the tests can tell measured values from
 * those taken over from the selection. Batch calls are held against their single counterparts,
 * position by position. Tests that involve the host first put a handler on the shared bus, then
 * run the service call to its end on the fixture's io_context.
 */
#include "app/services/hashing/source_file_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>

#include <mutex>

#include "app/utils/errors.hpp"
#include "app/utils/sha256.hpp"
#include "unit/hashing/hashing_test_support.hpp"

#include "app/services/hashing/imports.hpp"
namespace marrobel {
using namespace marrobel::hashing;
}  // namespace marrobel

namespace marrobel {
namespace {

using testing::runToEnd;

constexpr const char* kChannel = "marrobel/source_documents";

class SourceFileServiceTest : public ::testing::Test {
 protected:
  // Built in this order because the bus needs the executor of io and the service needs the bus.
  boost::asio::io_context io;
  std::shared_ptr<MethodChannelBus> bus = std::make_shared<MethodChannelBus>(io.get_executor());
  SourceFileService service{MethodChannel(bus, kChannel)};
  testing::TempDir dir;

  // The content is the unseeded pattern, so a test can rebuild the expected bytes from the size
  // alone.
  std::string file(const std::string& name, std::size_t size) {
    auto path = dir / name;
    testing::writeBytes(path, testing::patternBytes(size));
    return path.string();
  }
  // Gives the same result for whatever method is called. The handler holds its own copy of the
  // result, and calling this again puts the new answer in place of the earlier one.
  void answerWith(MethodResult result) {
    bus->setHostHandler(kChannel, [result](const std::string&, const MethodValue&) { return result; });
  }
};

TEST_F(SourceFileServiceTest, StatGivesRegularFilesOnly) {
  std::string empty = file("empty", 0);
  std::string ten = file("ten", 10);
  // A time before the epoch is floored to whole milliseconds.
  timeval times[2] = {{-2, 999500}, {-2, 999500}};
  ASSERT_EQ(::utimes(ten.c_str(), times), 0);
  // Exists on disk but is no regular file, so it tells a check of the file type from a mere check
  // for existence.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(runToEnd(io, service.stat(empty))->size, 0);
  // The time set above is -2 s + 0.9995 s = -1000.5 ms, which floors to -1001; rounding toward
  // zero would give -1000.
  EXPECT_EQ(runToEnd(io, service.stat(ten)), (SourceFileMetadata{10, -1001, std::nullopt}));
  // Things that are not regular files give an empty result and not an exception, and so do URIs,
  // which are no local paths.
  for (std::string none :
       {dir.path().string(), (dir / "missing").string(), (dir / "fifo").string(), std::string("ph://asset"),
        std::string("content://doc/1"), std::string("ios-document-bookmark://x")}) {
    EXPECT_EQ(runToEnd(io, service.stat(none)), std::nullopt) << none;
  }

  // Many at once answer as each would alone, in order.
  const std::vector<std::string> many{
      ten, (dir / "missing").string(), empty, dir.path().string(), (dir / "fifo").string(), "ph://asset",
      ten};
  const auto answers = runToEnd(io, service.statMany(many));
  // Fatal on purpose, as the loop below indexes answers by the positions of many. The file "ten"
  // is listed twice, so a repeated location needs an answer at both places.
  ASSERT_EQ(answers.size(), many.size());
  for (std::size_t i = 0; i < many.size(); ++i)
    EXPECT_EQ(answers[i], runToEnd(io, service.stat(many[i]))) << i;
  EXPECT_EQ(answers[0], (SourceFileMetadata{10, -1001, std::nullopt}));
  EXPECT_TRUE(runToEnd(io, service.statMany({})).empty());
}

TEST_F(SourceFileServiceTest, PhoneLocationsCannotBeOpened) {
  struct Case {
    std::string location;
    std::string message;
  };
  // Each scheme has its own message, and the error type differs from the FileSystemError of a
  // missing path, so these locations are told apart by their prefix and not by a failed open.
  for (const Case& c :
       {Case{"content://doc/1", "This platform cannot read Android document URIs"},
        Case{"ph-live-video://a", "This platform cannot read iOS photo assets"},
        Case{"ph://a", "This platform cannot read iOS photo assets"},
        Case{"ios-document-bookmark://b", "This platform cannot read iOS security-scoped bookmarks"}}) {
    try {
      runToEnd(io, service.open(c.location));
      FAIL() << c.location;
    } catch (const UnsupportedError& error) {
      EXPECT_EQ(error.message(), c.message);
    }
  }
  // An ordinary path that cannot be opened as a file, because it is absent or a directory, fails
  // as a file system error. stat gives an empty result for the same paths.
  EXPECT_THROW(runToEnd(io, service.open((dir / "missing").string())), FileSystemError);
  EXPECT_THROW(runToEnd(io, service.open(dir.path().string())), FileSystemError);
  // A FIFO is refused at once instead of blocking a file worker until some writer appears.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_THROW(runToEnd(io, service.open((dir / "fifo").string())), FileSystemError);
}

TEST_F(SourceFileServiceTest, ReaderReadsRandomAccessAndReportsTheEnd) {
  std::string ten = file("ten", 10);
  Bytes expected = testing::patternBytes(10);
  // Named so that the lambda and its captures outlive the coroutine, which runs until runToEnd
  // returns.
  auto run = [&]() -> boost::asio::awaitable<void> {
    // Opens with the position already at byte 5 of 10.
    OpenedSource opened = co_await service.openForTransfer(ten, 5);
    // Asking for more than is left gives a short result, here the five bytes 162, 193, 224, 4 and
    // 35.
    Bytes tail = co_await opened.reader->read(100);
    EXPECT_EQ(tail, Bytes(expected.begin() + 5, expected.end()));
    // At the end a block read gives no bytes and readByte gives -1, a value no byte can have;
    // neither throws.
    EXPECT_TRUE((co_await opened.reader->read(100)).empty());
    EXPECT_EQ(co_await opened.reader->readByte(), -1);
    // Moving back from the end makes the reader usable again.
    co_await opened.reader->setPosition(2);
    Bytes buffer(4, 0);
    // Only the middle two bytes of the buffer are offered, so its outer zeros must survive: the
    // result is 0, 69, 100, 0. The read moves the position from 2 to 4, where readByte then finds
    // 131.
    EXPECT_EQ(co_await opened.reader->readInto(std::span<std::uint8_t>(buffer).subspan(1, 2)), 2u);
    EXPECT_EQ(buffer, (Bytes{0, expected[2], expected[3], 0}));
    EXPECT_EQ(co_await opened.reader->readByte(), expected[4]);
    co_await opened.close();
    // The fatal gtest macros contain a plain return, which a coroutine may not have, so the
    // outcome is kept in a flag and checked with EXPECT_TRUE.
    bool closedRead = false;
    try {
      co_await opened.reader->read(1);
    } catch (const FileSystemError&) {
      closedRead = true;
    }
    EXPECT_TRUE(closedRead);
  };
  runToEnd(io, run());
}

TEST_F(SourceFileServiceTest, PrepareSourceTrustsTheSelectionOnlyForUriLocationsWithASize) {
  SelectedSource phone;
  phone.uri = "ph://asset-1";
  phone.name = "IMG.HEIC";
  phone.size = 12;
  phone.mimeType = "image/heic";
  // Size and type come straight from the selection, and the modification time, which was not set,
  // becomes 0.
  EXPECT_EQ(runToEnd(io, service.prepareSource(phone)), (SourceFileMetadata{12, 0, "image/heic"}));
  // Without a size there is nothing to take over, and the asset cannot be measured here, so the
  // source counts as unavailable.
  phone.size.reset();
  EXPECT_EQ(runToEnd(io, service.prepareSource(phone)), std::nullopt);
  SelectedSource local;
  local.uri = file("local", 7);
  local.size = 999;  // a local path is always measured
  EXPECT_EQ(runToEnd(io, service.prepareSource(local))->size, 7);
}

TEST_F(SourceFileServiceTest, PrepareSourcesAnswersAsPrepareSourceDoesForEach) {
  // Every source gets the modification time 5, so an answer taken from the selection can be told
  // from one measured on disk.
  auto source = [](std::string uri, std::optional<std::int64_t> size = std::nullopt) {
    SelectedSource s;
    s.uri = std::move(uri);
    s.name = "x";
    s.size = size;
    s.modifiedAt = 5;
    return s;
  };
  // Mixes measured files, URIs with and without a size, a missing path and a directory, so
  // neighbouring entries need different treatment and a shifted answer would show.
  const auto sources = std::make_shared<const std::vector<SelectedSource>>(std::vector<SelectedSource>{
      source(file("a", 3)),
      source("ph://asset-1", 12),
      source("ph://asset-2"),
      source((dir / "gone").string()),
      source(dir.path().string()),
      source("content://doc/1", 0),
      source(file("b", 9), 1),
      source("ios-document-bookmark://x"),
  });
  auto together = runToEnd(io, service.prepareSources(sources, 0, sources->size()));
  ASSERT_EQ(together.size(), sources->size());
  for (std::size_t i = 0; i < sources->size(); ++i) {
    EXPECT_EQ(together[i], runToEnd(io, service.prepareSource((*sources)[i]))) << (*sources)[i].uri;
  }
  EXPECT_EQ(together[0]->size, 3);
  // A size of 0 is a known size and not a missing one, so this URI is accepted with its time of 5.
  EXPECT_EQ(together[5], (SourceFileMetadata{0, 5, std::nullopt}));
  // The selection claims 1 byte for this local file, but the measured 9 wins.
  EXPECT_EQ(together[6]->size, 9);
  // A range answers for its own sources, and ends where the selection does.
  auto tail = runToEnd(io, service.prepareSources(sources, 5, 100));
  // Starting at 5 with a limit far past the end leaves the entries 5, 6 and 7.
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0], together[5]);
  EXPECT_EQ(tail[1]->size, 9);
  // A start equal to the number of sources is still valid and gives an empty answer; one step
  // further is an argument error.
  EXPECT_TRUE(runToEnd(io, service.prepareSources(sources, 8, 4)).empty());
  EXPECT_THROW(runToEnd(io, service.prepareSources(sources, 9, 1)), ArgumentError);

  // A selection large enough to be looked at in several runs keeps every answer in its place.
  std::vector<std::string> bySize;
  for (std::size_t size = 0; size < 7; ++size) bySize.push_back(file("n" + std::to_string(size), size));
  auto many = std::make_shared<std::vector<SelectedSource>>();
  std::vector<std::optional<std::int64_t>> sizes;
  // Every fifth source is missing and the others go through seven sizes, so the pattern repeats
  // only after 35 entries and a misplaced run is easily noticed. Source 12, for example, is the
  // file of 5 bytes, and source 15 is missing.
  for (int i = 0; i < 10007; ++i) {
    const bool gone = i % 5 == 0;
    many->push_back(source(gone ? (dir / ("gone-" + std::to_string(i))).string() : bySize[i % 7]));
    sizes.push_back(gone ? std::nullopt : std::optional<std::int64_t>(i % 7));
  }
  // Starting at 3 shifts the runs against the selection: answer 0 then belongs to source 3, with a
  // size of 3.
  for (const std::size_t first : {std::size_t{0}, std::size_t{3}}) {
    auto answers = runToEnd(io, service.prepareSources(many, first, many->size()));
    ASSERT_EQ(answers.size(), many->size() - first);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      // Stops at the first mismatch, which also keeps the size check below from reading an empty
      // optional.
      ASSERT_EQ(answers[i].has_value(), sizes[first + i].has_value()) << i;
      if (sizes[first + i]) {
        EXPECT_EQ(answers[i]->size, *sizes[first + i]) << i;
      }
    }
  }
}

// Small files read whole for a pack: content and digest only for a regular file of the size asked for; what
// is not such a file now gives no metadata, and a file of another size is looked at but not read.
TEST_F(SourceFileServiceTest, SmallFilesAreReadWholeOnlyWhenTheyAreStillTheFileAskedFor) {
  const std::string four = file("four", 4096);
  const std::string empty = file("empty", 0);
  const std::string other = file("other", 7);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string location;
    std::int64_t size;
    // The size the file really has, or empty where no metadata is expected. It is kept apart from
    // read because a file can be found and still not be read.
    std::optional<std::int64_t> found;
    bool read;
  };
  // The file "other" has 7 bytes while 8 are asked for, so its metadata reports 7 and its content
  // stays out.
  const std::vector<Case> cases = {
      {four, 4096, 4096, true},
      {empty, 0, 0, true},
      {other, 8, 7, false},
      {(dir / "gone").string(), 1, std::nullopt, false},
      {(dir / "fifo").string(), 0, std::nullopt, false},
      {dir.path().string(), 0, std::nullopt, false},
      {"ph://asset", 5, std::nullopt, false},
  };
  // Built in the order of the cases, so that answer i can be checked against case i.
  std::vector<std::pair<std::string, std::int64_t>> reads;
  for (const Case& c : cases) reads.emplace_back(c.location, c.size);
  const std::vector<SmallSourceContent> contents = runToEnd(io, service.readSmallFiles(reads));
  ASSERT_EQ(contents.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const SmallSourceContent& content = contents[i];
    SCOPED_TRACE(cases[i].location);
    // A missing or unsuitable file is an ordinary outcome here and sets no error.
    EXPECT_FALSE(content.error);
    ASSERT_EQ(content.metadata.has_value(), cases[i].found.has_value());
    if (content.metadata) {
      EXPECT_EQ(content.metadata->size, *cases[i].found);
    }
    // The pointer tells "not read" from "read and empty": the file of 0 bytes gives a non-null
    // pointer to no bytes.
    ASSERT_EQ(content.bytes != nullptr, cases[i].read);
    if (!content.bytes) continue;
    const Bytes expected = testing::patternBytes(static_cast<std::size_t>(cases[i].size));
    EXPECT_EQ(*content.bytes, expected);
    // The digest has to match the bytes handed out with it, for the empty file as well.
    EXPECT_EQ(content.sha256, Sha256::hex(expected));
  }
}

TEST_F(SourceFileServiceTest, LivePhotoExpansionKeepsTheSelectionUnlessTheHostGivesItems) {
  std::vector<SelectedSource> selection(3);
  for (int i = 0; i < 3; ++i) {
    selection[i].uri = "/photos/" + std::to_string(i);
    selection[i].name = std::to_string(i);
  }
  // Not served, a platform error, an empty list and a list without maps keep the selection.
  for (MethodResult answer :
       {MethodResult::notImplemented(), MethodResult::error("invalid_live_photo_selection"),
        MethodResult::success(MethodList{}), MethodResult::success(MethodList{1, "x"}),
        MethodResult::success()}) {
    answerWith(answer);
    EXPECT_EQ(runToEnd(io, service.expandLivePhotoSelections(selection)), selection);
  }
  // A single usable item replaces all three selected ones. It carries no name, a negative size, a
  // zero time and a null path: the name gets a default and the other three become empty, while the
  // group and role pass through.
  answerWith(MethodResult::success(MethodList{MethodMap{{"uri", "/photos/IMG.MOV"},
                                                        {"size", -1},
                                                        {"modifiedAt", 0},
                                                        {"resourceGroupId", "live-1"},
                                                        {"resourceRole", "pairedVideo"},
                                                        {"relativePath", nullptr}}}));
  auto expanded = runToEnd(io, service.expandLivePhotoSelections(selection));
  ASSERT_EQ(expanded.size(), 1u);
  EXPECT_EQ(expanded[0].name, "Untitled file");
  EXPECT_EQ(expanded[0].size, std::nullopt);
  EXPECT_EQ(expanded[0].modifiedAt, std::nullopt);
  EXPECT_EQ(expanded[0].resourceGroupId, "live-1");
  EXPECT_EQ(expanded[0].resourceRole, "pairedVideo");
  EXPECT_EQ(expanded[0].relativePath, std::nullopt);

  // A size given as text is an error and not a reason to fall back: keeping the selection is for
  // answers without items, not for items with a field of the wrong type.
  answerWith(MethodResult::success(MethodList{MethodMap{{"uri", "/a"}, {"size", "12"}}}));
  EXPECT_THROW(runToEnd(io, service.expandLivePhotoSelections(selection)), FormatError);
}

TEST_F(SourceFileServiceTest, ALargeSelectionGoesToTheHostWholeAndComesBackInOrder) {
  // More sources than one slice of the work between the core loop's other jobs, and not a multiple of it.
  std::vector<SelectedSource> selection(2503);
  for (std::size_t i = 0; i < selection.size(); ++i) {
    selection[i].uri = "/photos/" + std::to_string(i);
    selection[i].name = std::to_string(i);
  }
  std::size_t sent = 0;
  // The handler may run on another thread than the test body, so the count is written under a
  // lock.
  std::mutex mutex;
  // The host answers every item as it came, one of them paired.
  bus->setHostHandler(kChannel, [&](const std::string&, const MethodValue& args) {
    // The arguments are const, so the handler works on its own copy of the list and changes one
    // entry there.
    MethodList items = *args.getIf<MethodMap>()->at("items").getIf<MethodList>();
    {
      std::lock_guard lock(mutex);
      sent = items.size();
    }
    // Entry 2001 lies deep in the list, so its group id shows whether late items keep their place
    // and their extra fields.
    MethodMap paired = *items[2001].getIf<MethodMap>();
    paired["resourceGroupId"] = "live-2001";
    paired["resourceRole"] = "photo";
    items[2001] = std::move(paired);
    return MethodResult::success(std::move(items));
  });
  const auto expanded = runToEnd(io, service.expandLivePhotoSelections(selection));
  // One handler call has to see the whole selection: if it were sent in parts, sent would hold
  // just the size of the last one.
  EXPECT_EQ(sent, selection.size());
  ASSERT_EQ(expanded.size(), selection.size());
  for (std::size_t i = 0; i < expanded.size(); ++i) {
    // Fatal, so that a shifted list stops at its first wrong entry and does not report thousands.
    ASSERT_EQ(expanded[i].uri, selection[i].uri);
    EXPECT_EQ(expanded[i].resourceGroupId.has_value(), i == 2001);
  }
  // The large list must also come back complete and in order when the host does not serve the
  // call.
  answerWith(MethodResult::notImplemented());
  EXPECT_EQ(runToEnd(io, service.expandLivePhotoSelections(selection)), selection);
}

TEST_F(SourceFileServiceTest, ExpansionSendsEveryFieldOfTheSelection) {
  MethodValue sent;
  std::mutex mutex;
  bus->setHostHandler(kChannel, [&](const std::string& method, const MethodValue& args) {
    std::lock_guard lock(mutex);
    EXPECT_EQ(method, "expandLivePhotoSelections");
    sent = args;
    // An empty list keeps the selection, so the call ends normally and just the request matters
    // here.
    return MethodResult::success(MethodList{});
  });
  SelectedSource source;
  source.uri = "/p/IMG.JPG";
  source.name = "IMG.JPG";
  source.size = 5;
  runToEnd(io, service.expandLivePhotoSelections({source}));
  // All eight keys are expected: fields that were not set travel as explicit nulls and are not
  // left out.
  MethodValue expected = MethodMap{{"items", MethodList{MethodMap{
                                                 {"uri", "/p/IMG.JPG"},
                                                 {"name", "IMG.JPG"},
                                                 {"size", 5},
                                                 {"modifiedAt", nullptr},
                                                 {"mimeType", nullptr},
                                                 {"relativePath", nullptr},
                                                 {"resourceGroupId", nullptr},
                                                 {"resourceRole", nullptr},
                                             }}}};
  // Taken for reading as well, because sent was written inside the host's handler.
  std::lock_guard lock(mutex);
  EXPECT_EQ(sent, expected);
}

TEST_F(SourceFileServiceTest, CleanupOfFinishedTasksTouchesNoFile) {
  // All three tasks point at this one file, so a single check at the end notices a deletion by any
  // of them.
  std::string shared = file("shared", 3);
  auto task = [&](const std::string& id, TransferTaskStatus status, TransferDirection direction) {
    TransferTask t;
    t.taskId = id;
    t.status = status;
    t.direction = direction;
    TransferFile f;
    f.localPath = shared;
    f.name = "shared";
    t.files = makeTransferFileList({f});
    return t;
  };
  // Covers the completed, failed and canceled states, with an incoming task beside the outgoing
  // ones.
  std::vector<TransferTask> tasks = {task("a", TransferTaskStatus::completed, TransferDirection::outgoing),
                                     task("b", TransferTaskStatus::failed, TransferDirection::outgoing),
                                     task("c", TransferTaskStatus::canceled, TransferDirection::incoming)};
  runToEnd(io, service.cleanupFinishedTaskSources(tasks));
  EXPECT_TRUE(std::filesystem::exists(shared));
}

}  // namespace
}  // namespace marrobel
