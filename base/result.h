// A value or the text of why there is none: the one form in which an operation that can fail
// reports it, across the STOMP library, the shared record types and the service. The few that
// log their own failure where it happens (the service's timetable and dead-letter writes, the
// ACK) give only whether they succeeded.
//
//   dyb::Result<int> parsePort(std::string_view s);   // a value, or
//   return dyb::Fail("invalid port: " + text);         // a failure, with its text
//   dyb::Result<> send(...);                           // success, or a failure
//
// A failure always has Ok() false, whatever its text (even empty). Value() on a failure is a
// programming error, and stops the process in every build (NDEBUG or not) with the failure's
// text on standard error; Error() on a success gives "".
// std::expected would do the same, but the fuzz builds (clang with GCC 12's library) lack it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

namespace dyb {

// Value() on a failure: no value to give, and going on would read an empty optional.
[[noreturn]] inline void valueOfFailure(const std::string& error) {
  std::fprintf(stderr, "dyb::Result::Value() called on a failure: %s\n", error.c_str());
  std::abort();
}

// What a failing operation returns; converts to any Result.
struct Failure {
  std::string Text;
};

inline Failure Fail(std::string text) { return Failure{std::move(text)}; }

template <typename T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Failure failure) : error_(std::move(failure.Text)) {}

  bool Ok() const { return value_.has_value(); }
  explicit operator bool() const { return Ok(); }

  T& Value() & {
    if (!Ok()) valueOfFailure(error_);
    return *value_;
  }
  const T& Value() const& {
    if (!Ok()) valueOfFailure(error_);
    return *value_;
  }
  T&& Value() && {
    if (!Ok()) valueOfFailure(error_);
    return std::move(*value_);
  }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }

  const std::string& Error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : ok_(false), error_(std::move(failure.Text)) {}

  bool Ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& Error() const { return error_; }

 private:
  bool ok_ = true;
  std::string error_;
};

}  // namespace dyb
