/*
 * Checks the fingerprint cache of the task repository, which remembers a fingerprint per file path
 * together with the size and modification time it was taken at. Tests store records with
 * upsertFingerprints and read them with findFingerprints, whose result maps a path to its
 * fingerprint and simply lacks the paths that did not match. Some tests also reach the database
 * directly, to plant a failure or damaged data or to watch the statements being run.
 */
#include "app/services/store/task_repository.hpp"
#include "unit/store/task_store_fixture.hpp"

#include "app/services/store/imports.hpp"
namespace marrobel {
using namespace marrobel::store;
}  // namespace marrobel

namespace marrobel {
namespace {

using testing::TaskStoreTest;

class FingerprintCacheTest : public TaskStoreTest {
 protected:
  void SetUp() override { reopen(); }
};

TEST_F(FingerprintCacheTest, LookupMatchesExactSizeAndTimeOnly) {
  run(repo->upsertFingerprints({FingerprintRecord{"/a", 10, 1000, "fp-a"},
                                FingerprintRecord{"/b", 20, 2000, "fp-b"},
                                FingerprintRecord{"/c", 30, 3000, "fp-c"}}));
  auto found = run(repo->findFingerprints({
      FingerprintLookup{"/a", 10, 1000},  // exact: found
      FingerprintLookup{"/b", 20, 2001},  // one millisecond later: not found
      FingerprintLookup{"/c", 31, 3000},  // another size: not found
      FingerprintLookup{"/missing", 1, 1},
  }));
  EXPECT_EQ(found, (std::unordered_map<std::string, std::string>{{"/a", "fp-a"}}));

  // Two lookups of one location: the later one's size and time must match.
  EXPECT_TRUE(
      run(repo->findFingerprints({FingerprintLookup{"/a", 10, 1000}, FingerprintLookup{"/a", 11, 1000}}))
          .empty());
  // With the order reversed, the last request (10, 1000) equals the stored row, so the earlier
  // mismatch no longer counts.
  EXPECT_EQ(
      run(repo->findFingerprints({FingerprintLookup{"/a", 11, 1000}, FingerprintLookup{"/a", 10, 1000}})),
      (std::unordered_map<std::string, std::string>{{"/a", "fp-a"}}));
}

TEST_F(FingerprintCacheTest, UpsertReplacesTheRowOfALocationInOneTransaction) {
  run(repo->upsertFingerprints({FingerprintRecord{"/a", 10, 1000, "old"}}));
  // Moving the clock between the two writes makes last_used_at match the current time only if the
  // second upsert renewed it.
  clock.advance(std::chrono::seconds(5));
  run(repo->upsertFingerprints({FingerprintRecord{"/a", 12, 1500, "new"}}));
  SqlRows rows = query("SELECT path, size, modified_at, fingerprint, last_used_at FROM fingerprint_cache");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].integer("size"), 12);
  EXPECT_EQ(rows[0].integer("modified_at"), 1500);
  EXPECT_EQ(rows[0].text("fingerprint"), "new");
  EXPECT_EQ(
      rows[0].integer("last_used_at"),
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.systemNow().time_since_epoch()).count());

  // A record the database refuses takes the whole call back.
  run(repo->database().execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON fingerprint_cache WHEN NEW.path = '/bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // "/b" is acceptable and comes first, so it would stay behind if each record were committed
  // separately.
  EXPECT_THROW(run(repo->upsertFingerprints(
                   {FingerprintRecord{"/b", 1, 1, "fp-b"}, FingerprintRecord{"/bad", 1, 1, "x"}})),
               DatabaseError);
  // The one remaining row is "/a" from above; a surviving "/b" would make it two.
  EXPECT_EQ(count("SELECT COUNT(*) FROM fingerprint_cache"), 1);
}

TEST_F(FingerprintCacheTest, LookupsAreChunkedAtFiveHundredLocations) {
  std::vector<FingerprintRecord> records;
  std::vector<FingerprintLookup> lookups;
  // 1201 paths split into chunks of 500, 500 and 201, so the last chunk is a partial one.
  for (int i = 0; i < 1201; ++i) {
    std::string path = "/files/" + std::to_string(i);
    records.push_back(FingerprintRecord{path, i, i, "fp" + std::to_string(i)});
    lookups.push_back(FingerprintLookup{path, i, i});
  }
  run(repo->upsertFingerprints(records));

  std::vector<std::string> statements;
  auto observe = [&statements](SqlConnection& c) {
    // Installed only after the upsert, so that the list holds nothing but the lookup's statements.
    c.setStatementObserver([&statements](std::string_view sql) { statements.emplace_back(sql); });
  };
  run(repo->database().run(observe));
  auto found = run(repo->findFingerprints(lookups));
  // The observer refers to the local vector and must be removed before that goes out of scope,
  // since the fixture's database lives longer.
  run(repo->database().run([](SqlConnection& c) { c.setStatementObserver(nullptr); }));

  EXPECT_EQ(found.size(), 1201u);
  // The last path requested shows that the partial chunk is queried too.
  EXPECT_EQ(found.at("/files/1200"), "fp1200");
  ASSERT_EQ(statements.size(), 3u);
  for (const auto& sql : statements) EXPECT_NE(sql.find("FROM fingerprint_cache"), std::string::npos);
}

TEST_F(FingerprintCacheTest, DamagedRowIsNoFingerprint) {
  run(repo->upsertFingerprints(
      {FingerprintRecord{"/a", 10, 1000, "fp-a"}, FingerprintRecord{"/b", 20, 2000, "fp-b"}}));
  // SQLite accepts text in an integer column when it does not read as a number, so this leaves a
  // row whose size has the wrong type.
  run(repo->database().execute("UPDATE fingerprint_cache SET size = 'ten' WHERE path = '/a'"));
  auto found =
      run(repo->findFingerprints({FingerprintLookup{"/a", 10, 1000}, FingerprintLookup{"/b", 20, 2000}}));
  // The damaged row counts as a miss and raises no error, and the intact row of the same call is
  // still returned.
  EXPECT_EQ(found, (std::unordered_map<std::string, std::string>{{"/b", "fp-b"}}));
}

TEST_F(FingerprintCacheTest, CacheWritesDoNotNotifyTaskListeners) {
  int notifications = 0;
  auto listener = repo->addListener([&] { ++notifications; });
  run(repo->upsertFingerprints({FingerprintRecord{"/a", 1, 1, "fp"}}));
  (void)run(repo->findFingerprints({FingerprintLookup{"/a", 1, 1}}));
  // Neither the write nor the lookup may wake listeners, which are there for changes to tasks.
  EXPECT_EQ(notifications, 0);
}

}  // namespace
}  // namespace marrobel
