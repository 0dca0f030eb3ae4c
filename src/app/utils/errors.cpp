/*
 * Builds the text forms of the errors with optional parts, and turns a caught exception back into
 * text. Each constructor hands the finished text to the base class, so `what()` needs no later
 * formatting.
 */
#include "app/utils/errors.hpp"

#include <cstring>

namespace marrobel {
namespace {

std::string osErrorSuffix(int errnoValue) {
  // Errno 0 adds nothing, so the text ends after the message or path.
  if (errnoValue == 0) return {};
  return " (OS Error: " + std::string(std::strerror(errnoValue)) + ", errno = " + std::to_string(errnoValue) + ")";
}

std::string fileSystemText(const std::string& message, const std::string& path, int errnoValue) {
  std::string text = "FileSystemException: " + message;
  if (!path.empty()) text += ", path = '" + path + "'";
  return text + osErrorSuffix(errnoValue);
}

}  // namespace

// The base is initialised first and copies from the parameters; the moves into the members must
// come after it.
FileSystemError::FileSystemError(std::string message, std::string path, int errnoValue)
    : MarrobelError(fileSystemText(message, path, errnoValue)),
      message_(std::move(message)),
      path_(std::move(path)),
      errno_(errnoValue) {}

SocketError::SocketError(std::string message, int errnoValue)
    : MarrobelError("SocketException: " + message + osErrorSuffix(errnoValue)),
      message_(std::move(message)),
      errno_(errnoValue) {}

PlatformError::PlatformError(std::string code, std::optional<std::string> message)
    : MarrobelError("PlatformException(" + code + ", " + message.value_or("null") + ", null, null)"),
      code_(std::move(code)),
      message_(std::move(message)) {}

std::string errorText(const std::exception& error) { return error.what(); }

std::string errorText(std::exception_ptr error) {
  if (!error) return "Unknown error";
  try {
    // Rethrowing is how the object behind the pointer is reached; a non-standard exception ends in
    // the catch-all.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace marrobel
