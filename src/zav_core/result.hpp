#pragma once
// Result<T>: either a value or an Error. Fallible functions return it instead
// of throwing; `ZAV_TRY` and `ZAV_TRY_ASSIGN` pass an error up unchanged (in a
// coroutine, `ZAV_CO_TRY` and `ZAV_CO_TRY_ASSIGN`), and `.context("...")`
// wraps it on the way. Result<void> carries success only.
//
// Accessing the value of a failed result (or the error of a successful one)
// is a programming error and aborts.

#include "zav_core/error.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zav_core {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
      Result(U&& value)
      : m_v(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return m_v.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return check_value(), std::get<0>(m_v); }
  const T& value() const& { return check_value(), std::get<0>(m_v); }
  T&& value() && { return check_value(), std::get<0>(std::move(m_v)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return check_error(), std::get<1>(m_v); }
  Error&& error() && { return check_error(), std::get<1>(std::move(m_v)); }

  // Wraps a failure in an outer message; a success passes through.
  Result context(std::string message) && {
    if (!ok()) {
      return std::get<1>(std::move(m_v)).context(std::move(message));
    }
    return std::move(*this);
  }

 private:
  void check_value() const {
    if (!ok()) {
      std::abort();
    }
  }
  void check_error() const {
    if (ok()) {
      std::abort();
    }
  }
  std::variant<T, Error> m_v;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : m_error(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !m_error.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {
    if (!ok()) {
      std::abort();
    }
  }

  const Error& error() const& { return check_error(), *m_error; }
  Error&& error() && { return check_error(), std::move(*m_error); }

  Result context(std::string message) && {
    if (m_error) {
      return m_error->context(std::move(message));
    }
    return {};
  }

 private:
  void check_error() const {
    if (ok()) {
      std::abort();
    }
  }
  std::optional<Error> m_error;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace zav_core

#define ZAV_CONCAT_INNER(a, b) a##b
#define ZAV_CONCAT(a, b) ZAV_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function when it failed.
#define ZAV_TRY(expr)                            \
  do {                                           \
    auto zav_try_result_ = (expr);               \
    if (!zav_try_result_.ok()) {                 \
      return std::move(zav_try_result_).error(); \
    }                                            \
  } while (false)

// `ZAV_TRY_ASSIGN(auto x, f());` declares x with the value of f(), or returns
// f()'s error from the enclosing function.
#define ZAV_TRY_ASSIGN(lhs, expr) ZAV_TRY_ASSIGN_IMPL(ZAV_CONCAT(zav_try_, __LINE__), lhs, expr)
#define ZAV_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                        \
  if (!tmp.ok()) {                          \
    return std::move(tmp).error();          \
  }                                         \
  lhs = std::move(tmp).value()

// The same two for a coroutine completing with a Result: they `co_return` the
// error. `expr` may itself `co_await`.
#define ZAV_CO_TRY(expr)                            \
  do {                                              \
    auto zav_try_result_ = (expr);                  \
    if (!zav_try_result_.ok()) {                    \
      co_return std::move(zav_try_result_).error(); \
    }                                               \
  } while (false)

#define ZAV_CO_TRY_ASSIGN(lhs, expr) \
  ZAV_CO_TRY_ASSIGN_IMPL(ZAV_CONCAT(zav_try_, __LINE__), lhs, expr)
#define ZAV_CO_TRY_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                           \
  if (!tmp.ok()) {                             \
    co_return std::move(tmp).error();          \
  }                                            \
  lhs = std::move(tmp).value()
