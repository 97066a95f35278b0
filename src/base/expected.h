/*
 * Gives an Expected result type that holds either a value or an error. Where the library defines
 * __cpp_lib_expected, the names are aliases of std::unexpected and std::expected. Otherwise
 * BasicExpected keeps a variant with the value at index 0 and the error at index 1, and an
 * Unexpected passed to its constructor selects the error. The void specialization stores only a
 * success flag and the error.
 */
#pragma once
// Expected<T>: a value or an Error. std::expected where the standard library has it; the fuzz
// build (clang 14 with libstdc++ 12) lacks it, so a minimal stand-in with the same surface is used there.

#include <utility>
#include <variant>

#if defined(__has_include)
#if __has_include(<expected>)
#include <expected>
#endif
#endif

namespace tarvinex::base {

#if defined(__cpp_lib_expected)
template <class E>
using Unexpected = std::unexpected<E>;
template <class T, class E>
using BasicExpected = std::expected<T, E>;
#else
template <class E>
class Unexpected {
 public:
  explicit Unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

template <class T, class E>
class BasicExpected {
 public:
  using value_type = T;
  using error_type = E;
  // Default construction builds a T at index 0, so a default-made result counts as success.
  BasicExpected() : v_(std::in_place_index<0>) {}
  template <class U = T>
  BasicExpected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  // The error is moved out of the Unexpected into index 1, whatever its type G, so a function can
  // simply return an Unexpected.
  template <class G>
  BasicExpected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error())) {}  // NOLINT
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // std::get throws std::bad_variant_access when the other alternative is held, so check
  // has_value() before calling value() or error().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& d) const& { return has_value() ? value() : static_cast<T>(std::forward<U>(d)); }

 private:
  std::variant<T, E> v_;
};

// There is no value to keep, so a flag records the state, and e_ is built even on success; E must
// be default-constructible.
template <class E>
class BasicExpected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  BasicExpected() = default;
  template <class G>
  BasicExpected(Unexpected<G> u) : e_(std::move(u.error())), has_(false) {}  // NOLINT
  bool has_value() const { return has_; }
  explicit operator bool() const { return has_; }
  void value() const {}
  void operator*() const {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_{};
  // It starts true, so a default-made result is success.
  bool has_ = true;
};
#endif

}  // namespace tarvinex::base
