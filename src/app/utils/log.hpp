#pragma once

#include <string>
#include <string_view>

namespace marrobel {

// The debug log: one line per entry on stderr, from any thread. Never pass key material, tokens or seeds:
// call sites log identifiers and lengths only, and `redacted` marks where a secret would have stood.
enum class LogLevel { debug, info, warning, error };

void logMessage(LogLevel level, std::string_view message);
inline void logDebug(std::string_view message) { logMessage(LogLevel::debug, message); }
inline void logInfo(std::string_view message) { logMessage(LogLevel::info, message); }
inline void logWarning(std::string_view message) { logMessage(LogLevel::warning, message); }
inline void logError(std::string_view message) { logMessage(LogLevel::error, message); }

// The lowest level written; MARROBEL_LOG=debug|info|warning|error sets it at start (default info).
void setLogLevel(LogLevel level);
LogLevel logLevel();

// What a secret is printed as.
inline constexpr std::string_view redacted = "<redacted>";

}  // namespace marrobel
