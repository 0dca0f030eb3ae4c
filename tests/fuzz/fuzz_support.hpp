#pragma once

// What every fuzz target shares: a check that stops the run with a message (the fuzzer keeps the input), and
// a reader that splits one input into the fields and records a target needs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/utils/bytes.hpp"

#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)

namespace marrobel::fuzz {

// Consumes an input from the front: single bytes and integers for choices, and records that end at a
// separator line (so corpora stay readable text: JSON records one per line).
class FuzzReader {
 public:
  FuzzReader(const std::uint8_t* data, std::size_t size) : text_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return text_.empty(); }
  std::size_t remaining() const { return text_.size(); }

  std::uint8_t byte() {
    if (text_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(text_.front());
    text_.remove_prefix(1);
    return b;
  }

  // Up to the next newline (not included), or the rest.
  std::string_view line() {
    const std::size_t end = text_.find('\n');
    std::string_view out = text_.substr(0, end);
    text_.remove_prefix(end == std::string_view::npos ? text_.size() : end + 1);
    return out;
  }

  std::string_view rest() {
    std::string_view out = text_;
    text_ = {};
    return out;
  }

  ByteSpan restBytes() { return asBytes(rest()); }

 private:
  std::string_view text_;
};

}  // namespace marrobel::fuzz
