/*
 * Carries either a value or an error out of a function without exceptions. A function returns a
 * plain value for success or wraps the failure in Err, and the caller checks ok() before taking
 * either side; QIV_TRY passes a failure up to the next caller.
 */
#pragma once
// A small result type: a value or an error. Errors carry their own display text.
#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qiv {

// The wrapper marks a failure by type, so a Result<std::string>, whose value and error are both
// strings, still knows which one it was given.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  // Built by index, not by type, since T and E may be the same type.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class E2>
  Result(Err<E2> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

struct Ok {};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // Success is the absence of an error, so a default-constructed result is ok.
  Result() = default;
  Result(Ok) {}
  template <class E2>
  Result(Err<E2> e) : e_(E(std::move(e.error))) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Call only after ok() returned false; otherwise there is no error to refer to.
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

// Returns the error of a failed result from the enclosing function.
#define QIV_TRY(expr)                                     \
  do {                                                    \
    auto qiv_try_result_ = (expr);                        \
    if (!qiv_try_result_.ok())                            \
      return ::qiv::Err{std::move(qiv_try_result_).error()}; \
  } while (0)

}  // namespace qiv
