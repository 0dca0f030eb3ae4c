#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace marrobel {

// The one error taxonomy of the program. Every error carries the text form that stored error messages and the
// translator expect; `what()` returns that text form.
class MarrobelError : public std::runtime_error {
 public:
  explicit MarrobelError(const std::string& text) : std::runtime_error(text) {}
  // The text form ("Bad state: …", "FormatException: …" …).
  std::string toString() const { return what(); }
};

// A protocol or stored-data violation; the message is a snake_case code.
class FormatError : public MarrobelError {
 public:
  explicit FormatError(std::string code) : MarrobelError("FormatException: " + code), code_(std::move(code)) {}
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

// An operation called in a state that does not allow it.
class StateError : public MarrobelError {
 public:
  explicit StateError(std::string message) : MarrobelError("Bad state: " + message), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Misuse by a caller; names the argument.
class ArgumentError : public MarrobelError {
 public:
  ArgumentError(std::string name, std::string message)
      : MarrobelError("Invalid argument(s) (" + name + "): " + message),
        name_(std::move(name)),
        message_(std::move(message)) {}
  const std::string& name() const { return name_; }
  const std::string& message() const { return message_; }

 private:
  std::string name_;
  std::string message_;
};

class UnsupportedError : public MarrobelError {
 public:
  explicit UnsupportedError(std::string message)
      : MarrobelError("Unsupported operation: " + message), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A plain failure with an English message ("Exception: …").
class GenericError : public MarrobelError {
 public:
  explicit GenericError(std::string message) : MarrobelError("Exception: " + message), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

class FileSystemError : public MarrobelError {
 public:
  // errnoValue 0 means no operating-system error is attached.
  FileSystemError(std::string message, std::string path = {}, int errnoValue = 0);
  const std::string& message() const { return message_; }
  const std::string& path() const { return path_; }
  int errnoValue() const { return errno_; }

 private:
  std::string message_;
  std::string path_;
  int errno_;
};

class SocketError : public MarrobelError {
 public:
  explicit SocketError(std::string message, int errnoValue = 0);
  const std::string& message() const { return message_; }
  int errnoValue() const { return errno_; }

 private:
  std::string message_;
  int errno_;
};

class TimeoutError : public MarrobelError {
 public:
  explicit TimeoutError(std::string message = "Future not completed")
      : MarrobelError("TimeoutException: " + message), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A failure reported by a method channel (host call): code and message.
class PlatformError : public MarrobelError {
 public:
  PlatformError(std::string code, std::optional<std::string> message = std::nullopt);
  const std::string& code() const { return code_; }
  const std::optional<std::string>& message() const { return message_; }

 private:
  std::string code_;
  std::optional<std::string> message_;
};

// A channel with no handler on the other side.
class MissingPluginError : public MarrobelError {
 public:
  explicit MissingPluginError(std::string message)
      : MarrobelError("MissingPluginException(" + message + ")"), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The text form of any exception, as stored in a task's error message or logged.
std::string errorText(const std::exception& error);
std::string errorText(std::exception_ptr error);

}  // namespace marrobel
