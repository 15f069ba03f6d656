// Failures inside the core are values; they become Python exceptions only at
// the binding boundary. This is the one result type every layer returns.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovik {

// The value of an operation that yields nothing.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Asio default-constructs completion values it may never set; such a
  // result reads as a default error.
  Result() : v_(std::in_place_index<1>) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <class U>
  Result(Failure<U> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Passes the failure on to a caller whose value type differs.
  Failure<E> failure() && { return {std::move(error())}; }

 private:
  std::variant<T, E> v_;
};

}  // namespace tovik
