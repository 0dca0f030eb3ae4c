/*
 * Runs the SQLite wrapper against real files in a temporary directory. Each test opens the
 * database from the test thread, hands it statements or lambdas, and uses runToEnd to drive the
 * fixture's io_context until the awaited operation has finished. The work itself happens on
 * another thread, and its results and exceptions come back through the awaited operation. Several
 * tests open the same file a second time, because a fresh open shows what was really committed.
 */
#include "app/services/store/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <thread>

#include "unit/store/store_test_support.hpp"

#include "app/services/store/imports.hpp"
namespace marrobel {
using namespace marrobel::store;
}  // namespace marrobel

namespace marrobel {
namespace {

using boost::asio::awaitable;
using testing::runToEnd;
using testing::TempDir;

// The value column is NOT NULL so that tests can provoke a constraint failure by binding null. The
// create callback copies the `creates` pointer, so the counter must outlive each open that uses
// this schema.
DatabaseSchema itemsSchema(int version = 1, std::atomic<int>* creates = nullptr) {
  DatabaseSchema schema;
  schema.version = version;
  schema.create = [creates](SqlConnection& c) {
    c.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, value INTEGER NOT NULL, label TEXT)");
    if (creates != nullptr) ++*creates;
  };
  return schema;
}

class DatabaseTest : public ::testing::Test {
 protected:
  // The path is fixed, so a second call within one test reopens the file that the first call made.
  std::shared_ptr<Database> open(DatabaseSchema schema = itemsSchema()) {
    return runToEnd(core, Database::open(dir / "test.sqlite", std::move(schema)));
  }

  TempDir dir;
  boost::asio::io_context core;
};

TEST_F(DatabaseTest, CreatesOnceThenReopensWithForeignKeysAndWal) {
  std::atomic<int> creates = 0;
  for (int round = 0; round < 2; ++round) {
    auto db = open(itemsSchema(1, &creates));
    // SQLite keeps foreign key enforcement per connection, so it has to be switched on again at
    // each open, while WAL mode is stored in the file. Checking both in each round covers the
    // created file and the reopened one.
    auto facts = runToEnd(core, db->run([](SqlConnection& c) {
      return std::tuple(c.userVersion(), c.query("PRAGMA foreign_keys")[0].integer("foreign_keys"),
                        c.query("PRAGMA journal_mode")[0].text("journal_mode"));
    }));
    EXPECT_EQ(std::get<0>(facts), 1);
    EXPECT_EQ(std::get<1>(facts), 1);
    EXPECT_EQ(std::get<2>(facts), "wal");
  }
  EXPECT_EQ(creates, 1);
}

TEST_F(DatabaseTest, RefusesNewerSchemaAndLeavesFileAlone) {
  open(itemsSchema(7));
  try {
    open(itemsSchema(6));
    FAIL() << "a newer schema was accepted";
  } catch (const StateError& error) {
    // The message has to name both versions, the one in the file and the one the program knows.
    EXPECT_NE(std::string(error.what()).find("schema version 7, newer than version 6"), std::string::npos)
        << error.what();
  }
  // Opening at version 7 again shows that the refused open left the stored version as it was.
  auto db = open(itemsSchema(7));
  EXPECT_EQ(runToEnd(core, db->run([](SqlConnection& c) { return c.userVersion(); })), 7);
}

TEST_F(DatabaseTest, FailedUpgradeKeepsOldSchemaAndVersion) {
  open(itemsSchema(1));
  DatabaseSchema broken = itemsSchema(2);
  broken.upgrade = [](SqlConnection& c, int from, int to) {
    EXPECT_EQ(from, 1);
    EXPECT_EQ(to, 2);
    // This statement succeeds and the next one fails on a table that does not exist, so the
    // upgrade breaks halfway. The new column must then disappear with the rollback.
    c.execute("ALTER TABLE items ADD COLUMN extra TEXT");
    c.execute("ALTER TABLE missing_table ADD COLUMN other TEXT");
  };
  EXPECT_THROW(open(broken), DatabaseError);

  // This open would be refused as well if the failed upgrade had left version 2 in the file.
  auto db = open(itemsSchema(1));
  auto columns = runToEnd(core, db->run([](SqlConnection& c) {
    return std::pair(c.userVersion(), c.query("SELECT * FROM items").columns());
  }));
  EXPECT_EQ(columns.first, 1);
  EXPECT_EQ(columns.second, (std::vector<std::string>{"id", "value", "label"}));
}

TEST_F(DatabaseTest, ParametersNeverBecomeSqlAndRowsReadBack) {
  auto db = open();
  // Spliced into the statement text, this value would close the string literal and drop the table.
  // Bound as a parameter, it must come back unchanged.
  const std::string hostile = "x'); DROP TABLE items; --";
  runToEnd(core, db->execute("INSERT INTO items (value, label) VALUES (?, ?)", {std::int64_t{5}, hostile}));
  // An INTEGER column keeps 2.75 as a real, because converting it would lose the fraction. That
  // gives the integer accessor below something to truncate.
  runToEnd(core, db->execute("INSERT INTO items (value, label) VALUES (?, ?)", {2.75, nullptr}));
  SqlRows rows = runToEnd(core, db->query("SELECT value, label FROM items ORDER BY id"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].integer("value"), 5);
  EXPECT_EQ(rows[0].text("label"), hostile);
  EXPECT_EQ(rows[1].integer("value"), 2);  // a real truncates toward zero
  EXPECT_EQ(rows[1].optionalText("label"), std::nullopt);
  // A null label is an error for text() but an empty optional for optionalText(), and an unknown
  // column name is a different error from an unsuitable value.
  EXPECT_THROW(rows[1].text("label"), FormatError);
  EXPECT_THROW(rows[0].value("nope"), StateError);
}

TEST_F(DatabaseTest, RejectsMisusedStatements) {
  auto db = open();
  // A parameter count that does not match, and a second statement hidden after the first.
  EXPECT_THROW(runToEnd(core, db->execute("INSERT INTO items (value) VALUES (?)", {})), ArgumentError);
  EXPECT_THROW(runToEnd(core, db->execute("INSERT INTO items (value) VALUES (1); DELETE FROM items")),
               ArgumentError);
  // Zero rows shows that the leading INSERT did not run either: the text is rejected as a whole,
  // not cut off after its first statement.
  EXPECT_EQ(runToEnd(core, db->query("SELECT COUNT(*) AS n FROM items"))[0].integer("n"), 0);
  try {
    runToEnd(core, db->execute("INSERT INTO items (value, label) VALUES (?, ?)", {nullptr, "secret-value"}));
    FAIL();
  } catch (const DatabaseError& error) {
    // The extended result code is expected, which tells a NOT NULL violation from other constraint
    // failures. The bound label must not leak into the message.
    EXPECT_EQ(error.code(), SQLITE_CONSTRAINT_NOTNULL);
    EXPECT_EQ(std::string(error.what()).find("secret-value"), std::string::npos);
  }
}

TEST_F(DatabaseTest, TransactionsAndBatchesAreAllOrNothing) {
  auto db = open();
  EXPECT_THROW(runToEnd(core, db->batch({{"INSERT INTO items (value) VALUES (?)", {std::int64_t{1}}},
                                         {"INSERT INTO items (value) VALUES (?)", {nullptr}}})),
               DatabaseError);
  EXPECT_THROW(runToEnd(core, db->transaction([](SqlConnection& c) {
                 c.execute("INSERT INTO items (value) VALUES (3)");
                 // An exception that has nothing to do with SQL must also undo the insert, and it
                 // must reach the caller with its own type.
                 throw GenericError("abandon");
               })),
               GenericError);
  // One count covers both failures: the batch had already inserted 1 and the transaction 3 before
  // they broke off.
  EXPECT_EQ(runToEnd(core, db->query("SELECT COUNT(*) AS n FROM items"))[0].integer("n"), 0);

  runToEnd(core, db->batch({{"INSERT INTO items (value) VALUES (?)", {std::int64_t{1}}},
                            {"INSERT INTO items (value) VALUES (?)", {std::int64_t{2}}}}));
  EXPECT_EQ(runToEnd(core, db->query("SELECT COUNT(*) AS n FROM items"))[0].integer("n"), 2);
}

// Jobs submitted from many coroutines run in submission order on one thread that is not the core's.
TEST_F(DatabaseTest, JobsRunInSubmissionOrderOffTheCoreThread) {
  auto db = open();
  // The io_context is run by the test's own thread, so this is the core's thread id.
  const auto coreThread = std::this_thread::get_id();
  std::vector<int> completions;
  for (int i = 0; i < 200; ++i) {
    boost::asio::co_spawn(
        core,
        [&, i]() -> awaitable<void> {
          co_await db->run([i, coreThread](SqlConnection& c) {
            EXPECT_NE(std::this_thread::get_id(), coreThread);
            c.execute("INSERT INTO items (value) VALUES (?)", {std::int64_t{i}});
          });
          completions.push_back(i);
        },
        boost::asio::detached);
  }
  core.run();
  // Ids grow with each insert, so ordering by id gives the order in which the jobs ran, and row i
  // must hold the value i.
  SqlRows rows = runToEnd(core, db->query("SELECT value FROM items ORDER BY id"));
  ASSERT_EQ(rows.size(), 200u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].integer("value"), static_cast<int>(i));
  ASSERT_EQ(completions.size(), 200u);
  // The coroutines must also resume in submission order, not just have their jobs executed in it.
  EXPECT_TRUE(std::is_sorted(completions.begin(), completions.end()));
}

// Closing does not wait, and yet every job submitted before it reaches the file.
TEST_F(DatabaseTest, CloseDrainsSubmittedWrites) {
  auto db = open();
  // The coroutines get a plain pointer because a shared one in each of them would keep the
  // database alive past db.reset() below.
  Database* raw = db.get();
  for (int i = 0; i < 500; ++i) {
    boost::asio::co_spawn(
        core,
        [raw, i]() -> awaitable<void> {
          // (GCC 12 miscompiles braced lists inside co_await expressions.)
          SqlParams params(1, SqlValue(std::int64_t{i}));
          co_await raw->execute("INSERT INTO items (value) VALUES (?)", std::move(params));
        },
        boost::asio::detached);
  }
  // An io_context that has run out of work stays stopped, and poll() would return without starting
  // a coroutine.
  core.restart();
  core.poll();  // every coroutine has submitted its write; few if any have completed
  db->close();
  EXPECT_FALSE(db->isOpen());
  // After close() the call itself throws, before anything is awaited.
  EXPECT_THROW((void)db->query("SELECT 1"), StateError);
  db.reset();  // waits for the worker to finish the queue
  core.run();  // delivers the completions

  auto reopened = open();
  EXPECT_EQ(runToEnd(core, reopened->query("SELECT COUNT(*) AS n FROM items"))[0].integer("n"), 500);
}

// A transaction large enough that its log is copied back beside the writer, small commits during and after
// that copy, and a close: every row is in the file, the file is sound, and the log is gone, as after a close
// of the only connection.
TEST_F(DatabaseTest, LargeTransactionAndLaterCommitsReachTheFileAndCloseRemovesTheLog) {
  auto db = open();
  runToEnd(core, db->transaction([](SqlConnection& c) {
    // 4000 labels of 8000 bytes put about 32 MB into a single transaction.
    std::string label(8000, 'x');
    for (int i = 0; i < 4000; ++i) {
      SqlParams params;
      params.emplace_back(std::int64_t{i});
      params.emplace_back(label);
      c.execute("INSERT INTO items (value, label) VALUES (?, ?)", params);
    }
  }));
  for (int i = 0; i < 300; ++i) {
    // Values continue where the transaction stopped, so the table ends up holding 0 to 4299 once
    // each.
    SqlParams params(1, SqlValue(std::int64_t{4000 + i}));
    runToEnd(core, db->execute("INSERT INTO items (value) VALUES (?)", std::move(params)));
  }
  db.reset();
  EXPECT_FALSE(std::filesystem::exists(dir / "test.sqlite-wal"));

  auto reopened = open();
  auto facts = runToEnd(core, reopened->run([](SqlConnection& c) {
    SqlRows counts = c.query("SELECT COUNT(*) AS n, SUM(value) AS total FROM items");
    return std::tuple(counts[0].integer("n"), counts[0].integer("total"),
                      c.query("PRAGMA integrity_check")[0].text("integrity_check"));
  }));
  EXPECT_EQ(std::get<0>(facts), 4300);
  // The sum of 0 to 4299 is 9242850. Together with the count it catches a lost row that a
  // duplicate would otherwise hide.
  EXPECT_EQ(std::get<1>(facts), 4299 * 4300 / 2);
  EXPECT_EQ(std::get<2>(facts), "ok");
}

TEST_F(DatabaseTest, JobAwaitedOnlyAfterCloseFailsInsteadOfHanging) {
  auto db = open();
  auto pending = db->query("SELECT 1 AS one");  // created while open, queued when awaited
  db->close();
  // The database was open when the query was created, so its state has to be checked again when
  // the awaitable starts. Without that, the job would wait for a worker that takes no more work.
  EXPECT_THROW(runToEnd(core, std::move(pending)), StateError);
}

}  // namespace
}  // namespace marrobel
