#pragma once

#include <expected>
#include <string>
#include <utility>

namespace orv {

// A failure is a value: one finished message, ready to show. Commands answer their record or this text.
template <typename T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

}  // namespace orv
