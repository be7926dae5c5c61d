#pragma once
// A value or an error, for every fallible call that the page can reach.
// C++20 has no std::expected; this is the small stand-in until we move to C++23.

#include <string>
#include <utility>
#include <variant>

namespace ovantra {

// What kind of failure an error is, so that callers decide by kind and never by the text.
enum class ErrorKind {
  Failed,     // anything not named below
  Cancelled,  // the caller (or the streamer) gave the operation up
  Refused,    // the peer answered, and said no
  Timeout,    // a time limit ran out
  Invalid,    // the input cannot be used as it stands
};

struct Error {
  std::string message;
  int code = 0;  // optional: an HTTP status, an errno, ... where one is known
  ErrorKind kind = ErrorKind::Failed;
};

// A Connect given up because the streamer disconnected (or the program is stopping).
inline Error connectCancelled() { return Error{"连接已取消", 0, ErrorKind::Cancelled}; }
inline bool isCancelled(const Error& error) { return error.kind == ErrorKind::Cancelled; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : state(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state); }
  const T& value() const& { return std::get<0>(state); }
  T&& value() && { return std::get<0>(std::move(state)); }
  const Error& error() const { return std::get<1>(state); }

 private:
  std::variant<T, Error> state;
};

// Success with no value; an absent error means success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : failure(std::move(error)), failed(true) {}  // NOLINT

  bool ok() const { return !failed; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return failure; }

 private:
  Error failure;
  bool failed = false;
};

using Status = Result<void>;

}  // namespace ovantra
