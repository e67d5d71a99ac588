#pragma once
// Result type of the library: std::expected where the standard library has it,
// otherwise a minimal stand-in with the same interface (clang 14 over libstdc++ 12).
// Both are [[nodiscard]] types, so every compiler warns about an ignored
// failure; builds with warnings as errors refuse it.

#include <version>

#if defined(__cpp_lib_expected) && __cpp_lib_expected >= 202202L
#include <expected>
namespace mervok {
// The standard type is not [[nodiscard]]: this thin layer makes every
// compiler diagnose an ignored result.
template <class T, class E>
class [[nodiscard]] expected : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
};
using std::unexpected;
}  // namespace mervok
#else
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace mervok {

template <class E>
class unexpected {
 public:
  explicit unexpected(E error) : error_(std::move(error)) {}
  const E& error() const& noexcept { return error_; }
  E& error() & noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class [[nodiscard]] expected {
 public:
  using value_type = T;
  using error_type = E;
  expected() : state_(std::in_place_index<0>) {}
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, expected>)
  expected(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  expected(unexpected<G> error) : state_(std::in_place_index<1>, std::move(error).error()) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  T& value() & { return *get_if_value(); }
  const T& value() const& { return *get_if_value(); }
  T&& value() && { return std::move(*get_if_value()); }
  T& operator*() & noexcept { return *get_if_value(); }
  const T& operator*() const& noexcept { return *get_if_value(); }
  T&& operator*() && noexcept { return std::move(*get_if_value()); }
  T* operator->() noexcept { return get_if_value(); }
  const T* operator->() const noexcept { return get_if_value(); }
  E& error() & noexcept { return *std::get_if<1>(&state_); }
  const E& error() const& noexcept { return *std::get_if<1>(&state_); }
  E&& error() && noexcept { return std::move(*std::get_if<1>(&state_)); }

 private:
  T* get_if_value() noexcept {
    T* value = std::get_if<0>(&state_);
    if (value == nullptr) std::abort();
    return value;
  }
  const T* get_if_value() const noexcept {
    const T* value = std::get_if<0>(&state_);
    if (value == nullptr) std::abort();
    return value;
  }
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  expected() = default;
  template <class G>
  expected(unexpected<G> error) : error_(std::move(error).error()), failed_(true) {}
  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return !failed_; }
  void value() const {
    if (failed_) std::abort();
  }
  void operator*() const noexcept {}
  E& error() & noexcept { return error_; }
  const E& error() const& noexcept { return error_; }
  E&& error() && noexcept { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace mervok
#endif
