// Status and Result: errors as values at module borders.
//
// A Status is either OK or carries one message text, the text a caller logs or
// embeds in its own message ("error parsing config file: %s"). A Result<T>
// holds either a value or a non-OK Status. Both are plain values: copy them
// freely; they are safe to use from any thread as long as one object is not
// written by two threads at once.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mailgauge {

class Status {
 public:
  Status() = default;  // OK

  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message), true); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // The error text; empty for OK.
  const std::string& message() const { return message_; }

 private:
  Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}
  std::string message_;
  bool failed_ = false;
};

template <class T>
class Result {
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
