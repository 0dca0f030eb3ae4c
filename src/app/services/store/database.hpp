#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/platform/run_on.hpp"
#include "app/platform/worker_pool.hpp"
#include "app/utils/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

#include "app/services/store/imports.hpp"

namespace marrobel::store {

// The asynchronous SQLite layer. One worker thread owns the connection and runs every job in submission
// order; each job completes an awaitable on the awaiting coroutine's executor (the core loop). SQL is always
// constant text with bound parameters: values never become part of the statement text.

// One SQL value: NULL, integer, real, text or blob.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::uint8_t>>;
using SqlParams = std::vector<SqlValue>;

inline SqlValue sqlText(std::string_view text) {
  return SqlValue(std::string(text));
}
inline SqlValue sqlOptionalText(const std::optional<std::string>& text) {
  return text ? SqlValue(*text) : SqlValue(nullptr);
}

// A failure reported by SQLite: its result code and message, and the statement text (never the bound values).
class DatabaseError : public MarrobelError {
 public:
  DatabaseError(int code, std::string message, std::string sql = {});
  // The extended SQLite result code.
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& sql() const { return sql_; }

 private:
  int code_;
  std::string message_;
  std::string sql_;
};

class SqlRows;

// One row of a query result. The readers raise FormatError("invalid_<column>") for a value of the wrong kind
// (or NULL in a required column), so one damaged row can be told apart and skipped by the caller.
class SqlRow {
 public:
  SqlRow(const SqlRows& rows, std::size_t index) : rows_(&rows), index_(index) {}

  const SqlValue& value(std::size_t column) const;
  const SqlValue& value(std::string_view column) const;
  bool isNull(std::string_view column) const;

  // Each reader takes the column's name or its position (SqlRows::columnIndex), the faster form for many
  // rows. Text, required: NULL or a blob is an error. Integers stored in the column read as their text.
  std::string text(std::string_view column) const { return text(index(column)); }
  std::string text(std::size_t column) const;
  // Text or none (NULL).
  std::optional<std::string> optionalText(std::string_view column) const {
    return optionalText(index(column));
  }
  std::optional<std::string> optionalText(std::size_t column) const;
  // Text, NULL reading as empty.
  std::string textOrEmpty(std::string_view column) const { return textOrEmpty(index(column)); }
  std::string textOrEmpty(std::size_t column) const;
  // An integer, required; a real number is truncated toward zero; text that SQLite could not convert, NULL,
  // NaN or a real outside the 64-bit range are errors.
  std::int64_t integer(std::string_view column) const { return integer(index(column)); }
  std::int64_t integer(std::size_t column) const;
  // An integer, or none for NULL.
  std::optional<std::int64_t> optionalInteger(std::string_view column) const {
    return optionalInteger(index(column));
  }
  std::optional<std::int64_t> optionalInteger(std::size_t column) const;

 private:
  std::size_t index(std::string_view column) const;
  [[noreturn]] void invalid(std::size_t column) const;

  const SqlRows* rows_;
  std::size_t index_;
};

// The rows of one query, with their column names.
class SqlRows {
 public:
  SqlRows() = default;
  SqlRows(std::vector<std::string> columns, std::vector<SqlValue> cells);

  std::size_t size() const { return columns_.empty() ? 0 : cells_.size() / columns_.size(); }
  bool empty() const { return size() == 0; }
  const std::vector<std::string>& columns() const { return columns_; }
  // The position of a column; StateError when the query has no such column.
  std::size_t columnIndex(std::string_view column) const;
  SqlRow operator[](std::size_t row) const { return SqlRow(*this, row); }
  const SqlValue& cell(std::size_t row, std::size_t column) const {
    return cells_[row * columns_.size() + column];
  }

 private:
  std::vector<std::string> columns_;
  std::vector<SqlValue> cells_;
};

// One statement of a batch.
struct SqlStatement {
  std::string sql;
  SqlParams params;
};
using SqlBatch = std::vector<SqlStatement>;

// The connection as seen on the worker thread. Jobs given to Database::run and Database::transaction receive
// it; it must not escape the job. Prepared statements are cached by their text.
class SqlConnection {
 public:
  SqlConnection(sqlite3* handle, std::string path);
  ~SqlConnection();
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  // Runs a statement to its end; returns the number of rows it changed (sqlite3_changes).
  std::int64_t execute(std::string_view sql, const SqlParams& params = {});
  // Runs a statement and collects its rows.
  SqlRows query(std::string_view sql, const SqlParams& params = {});
  // Runs each statement of the batch in order (no transaction of its own).
  void executeBatch(const SqlBatch& batch);

  // Runs body inside BEGIN IMMEDIATE … COMMIT; any exception rolls back and is rethrown. Nested use is an
  // error.
  template <typename F>
  auto transaction(F&& body) -> std::invoke_result_t<F&, SqlConnection&> {
    begin();
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F&, SqlConnection&>>) {
        body(*this);
        commit();
      } else {
        auto result = body(*this);
        commit();
        return result;
      }
    } catch (...) {
      rollback();
      throw;
    }
  }
  bool inTransaction() const { return inTransaction_; }

  // The rows changed since the connection opened (sqlite3_total_changes).
  std::int64_t totalChanges() const;
  int userVersion();
  void setUserVersion(int version);

  // Called with the text of every statement this connection runs, before it runs (diagnostics and tests).
  void setStatementObserver(std::function<void(std::string_view sql)> observer) {
    observer_ = std::move(observer);
  }

  sqlite3* handle() const { return handle_; }
  const std::string& path() const { return path_; }

 private:
  sqlite3_stmt* prepare(std::string_view sql);
  void bind(sqlite3_stmt* statement, std::string_view sql, const SqlParams& params);
  [[noreturn]] void fail(int code, std::string_view sql) const;
  void begin();
  void commit();
  void rollback() noexcept;

  sqlite3* handle_;
  std::string path_;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
  std::function<void(std::string_view)> observer_;
  bool inTransaction_ = false;
};

// How a database is set up when it is opened. The callbacks run on the worker thread.
struct DatabaseSchema {
  // The schema version kept in the database's user_version.
  int version = 1;
  // Every open, after foreign keys and the journal mode are set, before anything else.
  std::function<void(SqlConnection&)> configure;
  // A new database (user_version 0). Runs in one transaction together with the version change.
  std::function<void(SqlConnection&)> create;
  // An existing database of an older version: (connection, stored version, new version). Runs in one
  // transaction together with the version change, so a failure leaves the old schema as it was.
  std::function<void(SqlConnection&, int, int)> upgrade;
};

// The database: one connection on one worker thread. Use it from one thread (the core loop).
//
// Every job runs on the worker in the order it was submitted; a job's awaitable completes on the awaiting
// coroutine's executor. `close` lets every job already submitted run, then closes the connection; the
// destructor waits for that, so no submitted write is lost when the program ends. The database must be
// destroyed before the io_context its callers await on.
class Database {
 public:
  // Opens (creating when missing) the file read-write, turns foreign keys on (and checks that they are),
  // selects the WAL journal, runs `configure`, then creates or upgrades the schema. A stored version above
  // schema.version fails with a StateError naming both versions; the file is left untouched.
  static boost::asio::awaitable<std::shared_ptr<Database>> open(std::filesystem::path path,
                                                                DatabaseSchema schema);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs work(SqlConnection&) on the worker and returns its result. The job is queued when the awaitable is
  // first awaited (like every awaitable); one awaited after close fails with StateError.
  template <typename F>
  auto run(F work) -> boost::asio::awaitable<std::invoke_result_t<F&, SqlConnection&>> {
    ensureOpen();
    Worker* worker = workerState_.get();
    return runOn(worker_.get_executor(),
                 [worker, work = std::move(work)]() mutable { return work(connectionOn(worker)); });
  }

  // Runs work(SqlConnection&) inside one transaction on the worker.
  template <typename F>
  auto transaction(F work) -> boost::asio::awaitable<std::invoke_result_t<F&, SqlConnection&>> {
    return run(
        [work = std::move(work)](SqlConnection& connection) mutable { return connection.transaction(work); });
  }

  // One parameterised statement; completes with the number of rows it changed.
  boost::asio::awaitable<std::int64_t> execute(std::string sql, SqlParams params = {});
  // One parameterised query.
  boost::asio::awaitable<SqlRows> query(std::string sql, SqlParams params = {});
  // The statements in order, in one transaction: all or none take effect.
  boost::asio::awaitable<void> batch(SqlBatch statements);

  // Drops the reference on the worker thread, so that freeing a large value (the file list of a big task)
  // does not hold up the caller's thread. After close it is dropped at once.
  void releaseOnWorker(std::shared_ptr<const void> value);

  // Lets every submitted job run, then closes the connection; does not wait. Later submissions fail.
  void close();
  bool isOpen() const { return !closed_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Worker;
  Database(std::filesystem::path path, std::unique_ptr<Worker> worker);
  void ensureOpen() const;
  // The open connection, on the worker thread; StateError once it has been closed.
  static SqlConnection& connectionOn(Worker* worker);

  std::filesystem::path path_;
  std::unique_ptr<Worker> workerState_;
  platform::WorkerPool& worker_;
  bool closed_ = false;
};

}  // namespace marrobel::store
