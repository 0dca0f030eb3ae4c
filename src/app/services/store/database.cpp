#include "app/services/store/database.hpp"

#include <sqlite3.h>

#include <boost/asio/post.hpp>

#include <cctype>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "app/utils/log.hpp"

#include "app/services/store/imports.hpp"

namespace marrobel::store {

namespace {

std::string describeSqliteError(int code, std::string_view message, std::string_view sql) {
  std::string text = "DatabaseException(" + std::string(message) + " (code " + std::to_string(code) + "))";
  if (!sql.empty()) text += " sql '" + std::string(sql) + "'";
  return text;
}

std::string invalidColumn(std::string_view column) {
  return "invalid_" + std::string(column);
}

}  // namespace

DatabaseError::DatabaseError(int code, std::string message, std::string sql)
    : MarrobelError(describeSqliteError(code, message, sql)),
      code_(code),
      message_(std::move(message)),
      sql_(std::move(sql)) {}

// ---------------------------------------------------------------------------------------------------------------
// Rows

SqlRows::SqlRows(std::vector<std::string> columns, std::vector<SqlValue> cells)
    : columns_(std::move(columns)), cells_(std::move(cells)) {}

std::size_t SqlRows::columnIndex(std::string_view column) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] == column) return i;
  }
  throw StateError("No column named " + std::string(column) + " in the query result");
}

const SqlValue& SqlRow::value(std::size_t column) const {
  return rows_->cell(index_, column);
}

const SqlValue& SqlRow::value(std::string_view column) const {
  return value(index(column));
}

std::size_t SqlRow::index(std::string_view column) const {
  return rows_->columnIndex(column);
}

void SqlRow::invalid(std::size_t column) const {
  throw FormatError(invalidColumn(rows_->columns()[column]));
}

bool SqlRow::isNull(std::string_view column) const {
  return std::holds_alternative<std::nullptr_t>(value(column));
}

std::string SqlRow::text(std::size_t column) const {
  auto result = optionalText(column);
  if (!result) invalid(column);
  return std::move(*result);
}

std::optional<std::string> SqlRow::optionalText(std::size_t column) const {
  const SqlValue& v = value(column);
  if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  // An integer in a column of text affinity: read it as the text SQLite would have made of it.
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  invalid(column);
}

std::string SqlRow::textOrEmpty(std::size_t column) const {
  auto result = optionalText(column);
  return result ? std::move(*result) : std::string();
}

std::optional<std::int64_t> SqlRow::optionalInteger(std::size_t column) const {
  const SqlValue& v = value(column);
  if (std::holds_alternative<std::nullptr_t>(v)) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    // 2^63 as a double is the first value outside the range.
    constexpr double limit = 9223372036854775808.0;
    if (std::isfinite(*d) && std::trunc(*d) < limit && std::trunc(*d) >= -limit) {
      return static_cast<std::int64_t>(std::trunc(*d));
    }
  }
  invalid(column);
}

std::int64_t SqlRow::integer(std::size_t column) const {
  auto result = optionalInteger(column);
  if (!result) invalid(column);
  return *result;
}

// ---------------------------------------------------------------------------------------------------------------
// Connection (worker thread only)

SqlConnection::SqlConnection(sqlite3* handle, std::string path) : handle_(handle), path_(std::move(path)) {}

SqlConnection::~SqlConnection() {
  for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
  statements_.clear();
  int rc = sqlite3_close(handle_);
  if (rc != SQLITE_OK) {
    logError("Closing the database failed: " + std::string(sqlite3_errstr(rc)));
    sqlite3_close_v2(handle_);
  }
}

void SqlConnection::fail(int code, std::string_view sql) const {
  int extended = sqlite3_extended_errcode(handle_);
  throw DatabaseError(extended != 0 ? extended : code, sqlite3_errmsg(handle_), std::string(sql));
}

sqlite3_stmt* SqlConnection::prepare(std::string_view sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) return found->second;
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &statement, &tail);
  if (rc != SQLITE_OK) fail(rc, sql);
  if (statement == nullptr) throw ArgumentError("sql", "holds no statement");
  // One statement per call: trailing statements would otherwise be dropped without a word.
  for (; tail != nullptr && tail < sql.data() + sql.size(); ++tail) {
    if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') {
      sqlite3_finalize(statement);
      throw ArgumentError("sql", "holds more than one statement");
    }
  }
  statements_.emplace(std::string(sql), statement);
  return statement;
}

void SqlConnection::bind(sqlite3_stmt* statement, std::string_view sql, const SqlParams& params) {
  int expected = sqlite3_bind_parameter_count(statement);
  if (expected != static_cast<int>(params.size())) {
    throw ArgumentError("params", std::to_string(params.size()) + " values for " + std::to_string(expected) +
                                      " parameters in '" + std::string(sql) + "'");
  }
  // Texts and blobs are bound in place, not copied: `params` outlives the statement's use of them, which
  // ends when the caller's StatementReset clears the bindings.
  for (int i = 0; i < expected; ++i) {
    const SqlValue& v = params[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(statement, i + 1);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(statement, i + 1, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(statement, i + 1, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(statement, i + 1, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      const auto& b = std::get<std::vector<std::uint8_t>>(v);
      rc = sqlite3_bind_blob64(statement, i + 1, b.data(), b.size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) fail(rc, sql);
  }
}

namespace {

// Resets a cached statement whatever happens, so it never holds a read lock or stale bindings.
struct StatementReset {
  sqlite3_stmt* statement;
  ~StatementReset() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

SqlValue columnValue(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return SqlValue(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
      return SqlValue(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      return SqlValue(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
      auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
      return SqlValue(std::vector<std::uint8_t>(data, data + size));
    }
    default:
      return SqlValue(nullptr);
  }
}

}  // namespace

std::int64_t SqlConnection::execute(std::string_view sql, const SqlParams& params) {
  sqlite3_stmt* statement = prepare(sql);
  StatementReset reset{statement};
  bind(statement, sql, params);
  if (observer_) observer_(sql);
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) fail(rc, sql);
  return sqlite3_changes64(handle_);
}

SqlRows SqlConnection::query(std::string_view sql, const SqlParams& params) {
  sqlite3_stmt* statement = prepare(sql);
  StatementReset reset{statement};
  bind(statement, sql, params);
  if (observer_) observer_(sql);
  int count = sqlite3_column_count(statement);
  std::vector<std::string> columns;
  columns.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) columns.emplace_back(sqlite3_column_name(statement, i));
  std::vector<SqlValue> cells;
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    for (int i = 0; i < count; ++i) cells.push_back(columnValue(statement, i));
  }
  if (rc != SQLITE_DONE) fail(rc, sql);
  return SqlRows(std::move(columns), std::move(cells));
}

void SqlConnection::executeBatch(const SqlBatch& batch) {
  for (const auto& statement : batch) execute(statement.sql, statement.params);
}

void SqlConnection::begin() {
  if (inTransaction_) throw StateError("A transaction is already open on this connection");
  execute("BEGIN IMMEDIATE");
  inTransaction_ = true;
}

void SqlConnection::commit() {
  execute("COMMIT");
  inTransaction_ = false;
}

void SqlConnection::rollback() noexcept {
  inTransaction_ = false;
  // A failed COMMIT or some errors (a full disk) may already have ended the transaction.
  if (sqlite3_get_autocommit(handle_) != 0) return;
  int rc = sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK)
    logError("Rolling back a database transaction failed: " + std::string(sqlite3_errmsg(handle_)));
}

std::int64_t SqlConnection::totalChanges() const {
  return sqlite3_total_changes64(handle_);
}

int SqlConnection::userVersion() {
  SqlRows rows = query("PRAGMA user_version");
  return rows.empty() ? 0 : static_cast<int>(rows[0].integer("user_version"));
}

void SqlConnection::setUserVersion(int version) {
  // PRAGMA takes no bound parameters; the value is our own integer, never outside input.
  execute("PRAGMA user_version = " + std::to_string(version));
}

// ---------------------------------------------------------------------------------------------------------------
// Database

namespace {

// SQLite's own threshold for copying the write-ahead log back into the database file.
constexpr int kWalCheckpointPages = 1000;
// Fewer pages than this (16 MB at 4 KiB pages) are copied inside the commit, as SQLite does: a copy that
// small takes a few milliseconds, and a second connection's copy beside a stream of small commits costs
// each of them more than that.
constexpr int kWalBackgroundCopyPages = 4000;

// Copies the write-ahead log back into the database file on a thread and connection of its own. SQLite would
// otherwise do that inside the commit that passes the threshold, so that a commit of a large task's rows also
// waited for the copy of everything written before it. A passive copy never blocks the writer. Only large
// copies go there; small ones stay in the commit.
//
// The writer starts the log over only when a transaction of its own begins with everything in it copied; a
// copy running beside a steady stream of small commits never gets there. So once the background copy is done,
// the writer copies the few pages written since itself, between its transactions, and the log starts over.
// If the background copy fails, the writer copies everything itself, as SQLite does.
class WalCheckpointer {
 public:
  explicit WalCheckpointer(std::filesystem::path path)
      : path_(std::move(path)), thread_([this] { loop(); }) {}
  ~WalCheckpointer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // The hook SQLite calls on the writer's thread after each of its commits, with the pages now in the log.
  static int onCommit(void* context, sqlite3* writer, const char* schema, int pages) {
    auto* self = static_cast<WalCheckpointer*>(context);
    // Fewer pages than at the last commit: the log has started over, and what was copied of it is gone.
    if (pages < self->lastPages_) self->startedOver_ = true;
    self->lastPages_ = pages;
    if (pages < kWalCheckpointPages) return SQLITE_OK;
    bool copyHere = false;
    {
      std::lock_guard lock(self->mutex_);
      if (self->requested_ || self->running_) return SQLITE_OK;  // the commit after that copy decides
      const int copied = self->startedOver_ ? 0 : self->copied_;
      copyHere = self->failed_ || pages - copied < kWalBackgroundCopyPages;
      if (!copyHere) {
        self->requested_ = true;
        self->startedOver_ = false;
      }
    }
    if (!copyHere) {
      self->wake_.notify_one();
      return SQLITE_OK;
    }
    int rc = sqlite3_wal_checkpoint_v2(writer, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      logWarning("Copying the database log failed: " + std::string(sqlite3_errmsg(writer)));
    }
    return SQLITE_OK;
  }

 private:
  void loop() {
    sqlite3* connection = nullptr;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return requested_ || stopping_; });
      if (stopping_) break;
      requested_ = false;
      running_ = true;
      lock.unlock();
      int copied = 0;
      bool failed = !copy(connection, copied);
      lock.lock();
      running_ = false;
      copied_ = copied;
      if (failed && !failed_) {
        failed_ = true;
        logWarning("The log of " + path_.string() + " is copied by its writer from now on");
      }
    }
    lock.unlock();
    if (connection != nullptr) sqlite3_close_v2(connection);
  }

  // One passive copy; false when it failed (a busy copier is no failure).
  bool copy(sqlite3*& connection, int& copied) {
    if (connection == nullptr) {
      int rc =
          sqlite3_open_v2(path_.c_str(), &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
      if (rc != SQLITE_OK) {
        logWarning("Cannot open " + path_.string() + " to copy its log: " + std::string(sqlite3_errstr(rc)));
        sqlite3_close_v2(connection);
        connection = nullptr;
        return false;
      }
    }
    int frames = 0;
    int rc = sqlite3_wal_checkpoint_v2(connection, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    if (rc == SQLITE_OK || rc == SQLITE_BUSY) return true;
    logWarning("Copying the log of " + path_.string() + " failed: " + sqlite3_errmsg(connection));
    return false;
  }

  std::filesystem::path path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool running_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  int copied_ = 0;  // pages of the log copied by the last background copy
  // The writer's thread only.
  int lastPages_ = 0;
  bool startedOver_ = false;  // since the last background copy was asked for
  std::thread thread_;        // last: it starts once the rest is set up
};

// The writer's connection and the copier of its log. The copier closes first, so that the writer, closing
// last, copies what is left and removes the log, as a sole connection does.
struct OpenConnection {
  std::unique_ptr<SqlConnection> connection;
  std::unique_ptr<WalCheckpointer> checkpointer;

  ~OpenConnection() { reset(); }
  void reset() {
    if (connection) sqlite3_wal_hook(connection->handle(), nullptr, nullptr);
    checkpointer.reset();
    connection.reset();
  }
};

}  // namespace

struct Database::Worker {
  // Set on the worker by the open job and reset there by close; touched only on the worker thread.
  OpenConnection open;
  // One thread, so jobs run in the order they were submitted. Last: it ends before the connection goes.
  platform::WorkerPool context{1};

  // Lets the queued jobs finish, then the thread ends.
  void finish() { context.join(); }
  ~Worker() { finish(); }
};

namespace {

std::unique_ptr<SqlConnection> openConnection(const std::filesystem::path& path,
                                              const DatabaseSchema& schema) {
  // SQLite's memory statistics take a global lock around every allocation it makes, and nothing here reads
  // them. This must come before SQLite's first use, which the first open is; later calls are refused
  // harmlessly (SQLITE_MISUSE).
  static const int unusedStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)unusedStatistics;
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    throw DatabaseError(rc, "cannot open " + path.string() + ": " + message);
  }
  sqlite3_extended_result_codes(handle, 1);
  auto connection = std::make_unique<SqlConnection>(handle, path.string());
  // Another process on the same file (a second instance by mistake) waits a little instead of failing at
  // once.
  sqlite3_busy_timeout(handle, 5000);

  // The cascade from a task to its file rows depends on foreign keys, which SQLite leaves off per connection.
  connection->execute("PRAGMA foreign_keys = ON");
  SqlRows keys = connection->query("PRAGMA foreign_keys");
  if (keys.empty() || keys[0].integer("foreign_keys") != 1) {
    throw StateError("SQLite refused to enable foreign keys on " + path.string());
  }
  SqlRows journal = connection->query("PRAGMA journal_mode = WAL");
  std::string mode = journal.empty() ? std::string() : journal[0].textOrEmpty("journal_mode");
  if (mode != "wal")
    logWarning("Database " + path.string() + " runs in journal mode '" + mode + "', not WAL");

  if (schema.configure) schema.configure(*connection);

  int stored = connection->userVersion();
  if (stored > schema.version) {
    throw StateError("The database " + path.string() + " has schema version " + std::to_string(stored) +
                     ", newer than version " + std::to_string(schema.version) +
                     " that this build of Marrobel supports; it was written by a newer version");
  }
  if (stored < schema.version) {
    connection->transaction([&](SqlConnection& c) {
      // Read again under the write lock: another process may have set the schema up meanwhile.
      int current = c.userVersion();
      if (current == schema.version) return;
      if (current > schema.version) throw StateError("The database schema changed while it was being opened");
      if (current == 0) {
        if (schema.create) schema.create(c);
      } else if (schema.upgrade) {
        schema.upgrade(c, current, schema.version);
      }
      c.setUserVersion(schema.version);
    });
  }
  return connection;
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<Database>> Database::open(std::filesystem::path path,
                                                                 DatabaseSchema schema) {
  auto worker = std::make_unique<Worker>();
  // (The job is built before the co_await: the g++ 12 rule in utils/async.hpp.)
  auto job = [path, schema = std::move(schema), state = worker.get()] {
    state->open.connection = openConnection(path, schema);
    state->open.checkpointer = std::make_unique<WalCheckpointer>(path);
    sqlite3_wal_hook(state->open.connection->handle(), &WalCheckpointer::onCommit,
                     state->open.checkpointer.get());
  };
  auto pending = runOn(worker->context.get_executor(), std::move(job));
  std::exception_ptr failure;
  try {
    co_await std::move(pending);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    worker->finish();
    std::rethrow_exception(failure);
  }
  co_return std::shared_ptr<Database>(new Database(std::move(path), std::move(worker)));
}

Database::Database(std::filesystem::path path, std::unique_ptr<Worker> worker)
    : path_(std::move(path)), workerState_(std::move(worker)), worker_(workerState_->context) {}

Database::~Database() {
  close();
  workerState_->finish();
}

SqlConnection& Database::connectionOn(Worker* worker) {
  if (!worker->open.connection) throw StateError("The database is closed");
  return *worker->open.connection;
}

void Database::ensureOpen() const {
  if (closed_) throw StateError("The database " + path_.string() + " is closed");
}

void Database::close() {
  if (closed_) return;
  closed_ = true;
  // The connection is closed on the worker after every job submitted before it.
  // The worker thread itself stays until the destructor, so that a job awaited after this still runs (and
  // fails with StateError) rather than waiting for ever.
  boost::asio::post(worker_, [worker = workerState_.get()] { worker->open.reset(); });
}

void Database::releaseOnWorker(std::shared_ptr<const void> value) {
  if (closed_ || !value) return;
  boost::asio::post(worker_, [value = std::move(value)]() mutable { value.reset(); });
}

boost::asio::awaitable<std::int64_t> Database::execute(std::string sql, SqlParams params) {
  return run([sql = std::move(sql), params = std::move(params)](SqlConnection& c) {
    return c.execute(sql, params);
  });
}

boost::asio::awaitable<SqlRows> Database::query(std::string sql, SqlParams params) {
  return run(
      [sql = std::move(sql), params = std::move(params)](SqlConnection& c) { return c.query(sql, params); });
}

boost::asio::awaitable<void> Database::batch(SqlBatch statements) {
  return transaction([statements = std::move(statements)](SqlConnection& c) { c.executeBatch(statements); });
}

}  // namespace marrobel::store
