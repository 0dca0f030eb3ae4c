#pragma once

#include <functional>
#include <string>

#include "app/utils/errors.hpp"

namespace marrobel::testing {

// The code of the FormatError that `call` throws, or "<no error>" when it throws none.
inline std::string formatErrorCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const FormatError& e) {
    return e.code();
  }
  return "<no error>";
}

}  // namespace marrobel::testing
