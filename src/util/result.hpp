#pragma once
#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace rovel {

// What kind of failure an Error is; callers test identity with is(), never the text.
enum class ErrorKind { other, not_found, deadline };

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;

  bool is(ErrorKind k) const { return kind == k; }
  // "context: cause", keeping the cause's kind (like wrapping with %w).
  Error wrap(std::string_view context) const {
    return Error{kind, std::string(context) + ": " + message};
  }
};

inline Error makeError(std::string message) {
  return Error{ErrorKind::other, std::move(message)};
}

// The shared "not found" error value.
inline const Error ErrNotFound{ErrorKind::not_found, "not found"};

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    assert(err_);
    return *err_;
  }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace rovel
