// Status and Result: errors as values at module borders.
//
// A Status is either OK or carries one message text, the text a caller logs or
// embeds in its own message ("error parsing config file: %s"), and a kind that
// a caller acts on, so that no caller ever compares message texts. A peer's
// refusal (kRejected) also carries the peer's own status code. A Result<T>
// holds either a value or a non-OK Status. Both are plain values: copy them
// freely; they are safe to use from any thread as long as one object is not
// written by two threads at once.
//
// Both are [[nodiscard]]: a caller handles an error, logs it, or discards it
// with a (void) cast and a comment saying why that is safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mailgauge {

class [[nodiscard]] Status {
 public:
  enum class Kind : std::uint8_t {
    kOk,
    kError,            // no kind more precise than failure
    kInvalidArgument,  // an input that cannot be used as given
    kNotFound,         // a name has no answer
    kTimeout,          // a time limit passed
    kCancelled,        // the caller gave up
    kClosed,           // the peer closed the stream (end of file)
    kIoError,          // the system refused an operation
    kTls,              // the TLS layer failed (handshake, certificate, record)
    kProtocol,         // the peer broke its protocol (a malformed answer)
    kRejected,         // the peer answered with a refusal; code() is its status code
  };

  Status() = default;  // OK

  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message), Kind::kError, 0); }
  static Status Error(Kind kind, std::string message, int code = 0) {
    return Status(std::move(message), kind == Kind::kOk ? Kind::kError : kind, code);
  }

  bool ok() const { return kind_ == Kind::kOk; }
  explicit operator bool() const { return ok(); }
  Kind kind() const { return kind_; }
  // The peer's status code of a kRejected error (an SMTP reply code); else 0.
  int code() const { return code_; }
  // The error text; empty for OK.
  const std::string& message() const { return message_; }

 private:
  Status(std::string message, Kind kind, int code) : message_(std::move(message)), code_(code), kind_(kind) {}
  std::string message_;
  int code_ = 0;
  Kind kind_ = Kind::kOk;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}          // NOLINT: implicit by design
  Result(Status error) : state_(std::move(error)) {}     // NOLINT: must not be OK

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  // Precondition: ok().
  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // OK when a value is held, else the error.
  Status status() const { return ok() ? Status::Ok() : std::get<Status>(state_); }

 private:
  std::variant<T, Status> state_;
};

}  // namespace mailgauge
