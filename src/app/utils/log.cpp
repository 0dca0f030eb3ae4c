/*
 * Writes log entries to stderr with a local wall-clock stamp to the millisecond. One process-wide
 * atomic level, read from the environment on first use and replaceable at run time, is compared
 * first, so a suppressed entry returns before any formatting. Stamp and escaping are done outside
 * the mutex, which covers just the write.
 */
#include "app/utils/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "app/utils/json.hpp"

namespace marrobel {
namespace {

LogLevel initialLevel() {
  const char* env = std::getenv("MARROBEL_LOG");
  if (env == nullptr) return LogLevel::info;
  std::string v(env);
  if (v == "debug") return LogLevel::debug;
  if (v == "warning") return LogLevel::warning;
  if (v == "error") return LogLevel::error;
  return LogLevel::info;
}

std::atomic<LogLevel>& levelRef() {
  // Initialised on first call, so logging from another file's static initialiser works; later
  // changes to the environment variable have no effect.
  static std::atomic<LogLevel> level{initialLevel()};
  return level;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warning:
      return "warning";
    case LogLevel::error:
      return "error";
  }
  return "?";
}

}  // namespace

void setLogLevel(LogLevel level) {
  levelRef().store(level);
}
LogLevel logLevel() {
  return levelRef().load();
}

void logMessage(LogLevel level, std::string_view message) {
  if (level < logLevel()) return;
  static std::mutex mutex;
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  // A peer's text may hold a lone surrogate; the log stays UTF-8.
  std::string escaped;
  // The view is pointed at the escaped copy, which is declared outside the condition because it
  // must live until the write.
  if (holdsSurrogate(message)) message = escaped = escapeSurrogates(message);
  std::lock_guard lock(mutex);
  // The precision bounds the read, since a string_view need not end in a zero byte.
  std::fprintf(stderr, "[%s.%03lld %s] %.*s\n", stamp, static_cast<long long>(ms), levelName(level),
               static_cast<int>(message.size()), message.data());
}

}  // namespace marrobel
