// util::Error: the one result type for expected failures across Korvane.
//
// An Error is either empty (no error) or carries a message. Errors made once
// and shared (the storage error values, for example) are compared by identity:
// two errors are equal only when they come from the same Error::New call, the
// way callers test "is this ErrNotFound?". Copying an Error keeps its identity.
// An error of a kind (Error::Of) carries its own message and belongs to the
// kind's error: Is(kind) is true, == compares identity as ever.
// Immutable after creation, so any thread may copy and compare them.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace util {

class Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string message) {
    Error e;
    e.message_ = std::make_shared<const std::string>(std::move(message));
    return e;
  }
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return New(fmt::format(f, std::forward<Args>(args)...));
  }

  // A new error with its own identity and message, of the kind of the error
  // kind (Is(kind)).
  static Error Of(const Error& kind, std::string message) {
    Error e = New(std::move(message));
    e.kind_ = kind.message_;
    return e;
  }

  // Whether this is the error kind itself or an error of its kind.
  bool Is(const Error& kind) const {
    return kind.message_ != nullptr && (message_ == kind.message_ || kind_ == kind.message_);
  }

  explicit operator bool() const { return message_ != nullptr; }
  bool Ok() const { return message_ == nullptr; }

  // The error's text; the empty text for no error.
  const std::string& Message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::shared_ptr<const std::string> message_;
  std::shared_ptr<const std::string> kind_;  // the message of the kind's error, for Is
};

// An error from errno in the form "<op> <path>: <reason>" ("open x: no such file or directory").
Error PathError(const std::string& op, const std::string& path, int errnum);
// The lower-case system text for errnum ("permission denied").
std::string ErrnoText(int errnum);

}  // namespace util

template <>
struct fmt::formatter<util::Error> : fmt::formatter<std::string_view> {
  auto format(const util::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : std::string_view("<nil>"), ctx);
  }
};
