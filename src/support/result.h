#pragma once

#include <expected>
#include <string>
#include <utility>

namespace orv {

// A failure is a value: one finished message, ready to show. Commands answer their record or this text.
// A result that nobody reads is a failure that nobody sees, so the compiler refuses to let one drop.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using Base = std::expected<T, std::string>;
  using Base::Base;
  using Base::operator=;
  Result(Base base) : Base(std::move(base)) {}

  // Results compare as the expected values they are (the library's own comparison would try to compare
  // the value with a whole Result).
  friend bool operator==(Result const& left, Result const& right) {
    return static_cast<Base const&>(left) == static_cast<Base const&>(right);
  }
};

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

// For a run of clean-up steps that all run: keeps the first failure in `pending`.
inline void keep_first_failure(Status& pending, Status next) {
  if (pending && !next) pending = std::move(next);
}

}  // namespace orv

// The value of a Result, or an early return of its failure text from the enclosing function (whose own
// Result may hold another type):
//
//   auto text = ORV_TRY(args.text("path"));
//   ORV_TRY(write_file(path, text));
//
// The failure leaves as it came, so a reader with its own error type (an std::expected<T, E>) passes its E on
// the same way. A GCC statement expression: the failure leaves the function, the value is the expression's
// result.
#define ORV_TRY(expr)                                                      \
  ({                                                                       \
    auto&& orv_try_result_ = (expr);                                       \
    if (!orv_try_result_) {                                                \
      return std::unexpected(std::move(orv_try_result_.error()));          \
    }                                                                      \
    *std::move(orv_try_result_);                                           \
  })
