// Result<T>: a value or an Error, with the interface of std::expected<T, Error>.
//
// std::expected is C++23 and does not compile under clang 14 with the standard
// library we build against, so this small type stands in for it. Functions that
// can fail return Result<T> (Result<void> when there is no value); an Error
// converts implicitly, so `return someError;` works in any such function.
#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace vantrel::base {

// Marks an error explicitly, like std::unexpected.
struct Unexpected {
  Error error;
};
inline Unexpected unexpected(Error e) { return Unexpected{std::move(e)}; }

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is ambiguous");

 public:
  using value_type = T;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&
      (!std::is_same_v<std::decay_t<U>, Result>)&&(!std::is_same_v<std::decay_t<U>, Error>)&&(
          !std::is_same_v<std::decay_t<U>, Unexpected>)Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}               // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}             // NOLINT
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return checked(), std::get<0>(v_); }
  const T& value() const& { return checked(), std::get<0>(v_); }
  T&& value() && { return checked(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; only valid when !has_value().
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void checked() const {
    if (!has_value()) std::abort();  // value() on an error is a programming fault
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error e) : err_(std::move(e)) {}             // NOLINT
  Result(Unexpected u) : err_(std::move(u.error)) {}  // NOLINT
  // Converts "no error" (nullopt) to success.
  Result(std::optional<Error> e) : err_(std::move(e)) {}  // NOLINT

  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (err_) std::abort();
  }
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }
  // The error as an optional, convenient for joining clean-up errors.
  const std::optional<Error>& optionalError() const { return err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status ok() { return {}; }

}  // namespace vantrel::base

#define VT_CONCAT_INNER(a, b) a##b
#define VT_CONCAT(a, b) VT_CONCAT_INNER(a, b)

// Returns the error of a Result-valued expression from the enclosing function.
#define VT_TRY(expr)                                             \
  do {                                                           \
    auto&& vt_try_result = (expr);                               \
    if (!vt_try_result) return std::move(vt_try_result).error(); \
  } while (0)

// Declares `lhs` from a Result's value or returns its error.
#define VT_ASSIGN(lhs, expr) VT_ASSIGN_IMPL(VT_CONCAT(vt_assign_, __LINE__), lhs, expr)
#define VT_ASSIGN_IMPL(tmp, lhs, expr)     \
  auto tmp = (expr);                       \
  if (!tmp) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
