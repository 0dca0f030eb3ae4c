/*
 * Drives the real start-up against a temporary home directory and checks what it leaves in the
 * preferences, the SQLite file and the signaling client. Tests seed the files under home_ first,
 * run startMarrobel to its end on their own io_context, and then read the same files back. Seeds
 * must therefore be flushed or closed before the start. The last test needs no fixture and checks
 * newSenderId on a fixed time.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "app/platform/app_paths.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/signaling/signaling_client.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/clock.hpp"
#include "core_runner.hpp"

#include "app/imports.hpp"
namespace marrobel {
using namespace marrobel::app;
}  // namespace marrobel

namespace marrobel {
namespace {

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's directory.
    home_ = std::filesystem::temp_directory_path() /
            ("marrobel-startup-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // Runs start-up to the user interface, then disposes the root again.
  template <typename Check>
  void startAndCheck(Check check) {
    boost::asio::io_context io;
    ManualClock clock(io);
    auto channels = std::make_shared<MethodChannelBus>(io.get_executor());
    AppPaths paths(home_);
    std::exception_ptr failure;
    bool done = false;
    // co_spawn keeps the lambda it is handed alive until the coroutine ends, so its captures stay
    // readable across each co_await.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto root = co_await startMarrobel(io.get_executor(), clock, paths, channels);
          check(*root);
          co_await root->dispose();
        },
        [&](std::exception_ptr error) {
          failure = error;
          done = true;
        });
    io.run();
    // run() also returns when the coroutine is still suspended but nothing is left to wake it, so
    // a normal return alone does not prove that start-up finished.
    ASSERT_TRUE(done);
    // A failed start-up leaves as an exception: one test expects it, the others fail by it.
    if (failure) std::rethrow_exception(failure);
  }

  std::shared_ptr<PreferenceStore> preferences() {
    return PreferenceStore::open(AppPaths(home_).preferencesFile());
  }

  std::filesystem::path home_;
};

bool isBase36(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz") == std::string::npos;
}

TEST_F(StartupTest, FirstStartCreatesIdentifierDatabaseAndSettledName) {
  {
    auto prefs = preferences();
    prefs->setString("marrobel.signal_url", "ws://old");
    // The value must be on disk before start-up opens the same file.
    prefs->flushBlocking();
  }
  std::string deviceName;
  startAndCheck([&](MarrobelApp& root) { deviceName = root.services().signaling->deviceName(); });

  auto prefs = preferences();
  auto instanceId = prefs->getString("marrobel.instance_id");
  ASSERT_TRUE(instanceId);
  auto hyphen = instanceId->find('-');
  // Must stop the test here: npos + 1 wraps to 0, and the checks below would look at the whole
  // text as the second number.
  ASSERT_NE(hyphen, std::string::npos);
  EXPECT_TRUE(isBase36(instanceId->substr(0, hyphen)));
  EXPECT_TRUE(isBase36(instanceId->substr(hyphen + 1)));
  // Below 2^32 the second number has at most seven base-36 digits, as 36^6 is about 2.18 billion
  // and 36^7 is far above the limit.
  EXPECT_LT(std::stoull(instanceId->substr(hyphen + 1), nullptr, 36), 1ULL << 32);
  EXPECT_FALSE(prefs->containsKey("marrobel.signal_url"));
  EXPECT_EQ(prefs->getBool("marrobel.device_name_custom"), false);
  EXPECT_EQ(prefs->getString("marrobel.device_name"), deviceName);
  EXPECT_EQ(prefs->getString("marrobel.default_device_name"), deviceName);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((home_ / "marrobel.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  // SQLite starts a new database with user_version 0, so 6 shows that start-up set it.
  EXPECT_EQ(sqlite3_column_int(statement, 0), 6);
  sqlite3_finalize(statement);
  sqlite3_close(db);

  // The identifier never changes once stored.
  startAndCheck([&](MarrobelApp& root) { EXPECT_EQ(root.services().signaling->instanceId(), *instanceId); });
}

TEST_F(StartupTest, LegacyIdentityAndChosenNameAreKept) {
  {
    auto prefs = preferences();
    prefs->setString("marrobel.sender_id", "legacy-1");
    // The outer spaces are there to be trimmed: the client must report "Kitchen laptop".
    prefs->setString("marrobel.sender_name", "  Kitchen laptop ");
    prefs->flushBlocking();
  }
  startAndCheck([&](MarrobelApp& root) {
    EXPECT_EQ(root.services().signaling->instanceId(), "legacy-1");
    EXPECT_EQ(root.services().signaling->deviceName(), "Kitchen laptop");
  });
  auto prefs = preferences();
  EXPECT_EQ(prefs->getString("marrobel.instance_id"), "legacy-1");
  EXPECT_EQ(prefs->getString("marrobel.sender_id"), "legacy-1");  // legacy keys stay
  // A name taken over from the legacy key counts as chosen, unlike the settled name of a first
  // start, which stores false.
  EXPECT_EQ(prefs->getBool("marrobel.device_name_custom"), true);
}

TEST_F(StartupTest, BrokenDatabaseStopsStartup) {
  {
    // 4096 bytes of 'x' lack the header every SQLite file begins with, so SQLite cannot read it as
    // a database. The scope closes the stream before the start.
    std::ofstream out(home_ / "marrobel.sqlite", std::ios::binary);
    out << std::string(4096, 'x');
  }
  EXPECT_ANY_THROW(startAndCheck([](MarrobelApp&) {}));
}

// The bring-up is started detached after the first frame; the root may be disposed and gone before it runs
// on. It then must not touch the root, and must not bring the network up.
TEST_F(StartupTest, NetworkBringUpAfterTheRootIsGoneDoesNothing) {
  boost::asio::io_context io;
  ManualClock clock(io);
  auto channels = std::make_shared<MethodChannelBus>(io.get_executor());
  AppPaths paths(home_);
  // Held outside the coroutine so that the status can still be read once the root is gone.
  std::shared_ptr<SignalingClient> signaling;
  // Named: the coroutine reads its captures through the lambda, which must outlive it.
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto root = co_await startMarrobel(io.get_executor(), clock, paths, channels);
    signaling = root->services().signaling;
    // An awaitable is lazy: this only creates it, and its body first runs at the co_await below,
    // after dispose() and reset().
    auto networkUp = root->bringNetworkUp();
    co_await root->dispose();
    root.reset();
    co_await std::move(networkUp);
  };
  auto outcome = testing::start(io, body());
  io.run();
  ASSERT_TRUE(outcome->done);
  if (outcome->error) std::rethrow_exception(outcome->error);
  EXPECT_EQ(signaling->status(), SignalingStatus::offline);
}

TEST(NewSenderId, IsTwoBase36NumbersWithTheTimeFirst) {
  // 36^3 = 46656 microseconds is "1000" in base 36. Counted in milliseconds it would be 46, or
  // "1a", so the expected text also fixes the unit.
  auto now = std::chrono::system_clock::time_point(std::chrono::microseconds(36LL * 36 * 36));
  auto id = newSenderId(now);
  EXPECT_EQ(id.substr(0, 5), "1000-");
  EXPECT_TRUE(isBase36(id.substr(5)));
}

}  // namespace
}  // namespace marrobel
