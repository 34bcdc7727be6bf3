// What a handler of the web API or the REST API hands to its API's one reply
// writer: the body of its success reply, or what went wrong (the API's error
// value: a kind, which picks the exact reply, and the reason, which goes to
// the request's log line and, in plain words, to the one who sent the
// request), or nothing at all (a reply that could not be encoded, logged
// where it was encoded; the server then sends its empty reply). Plain values,
// made and written on the request's connection thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "util/log.h"

namespace apis {

// Why a request failed, as the one log line its error reply writes: the text
// formatted as util::Logf formats it (inside a request scope each value cut)
// and its kind, the format text, under which the request limiter counts it.
// An empty Reason writes no line. Its words (Told) say the same in plain
// words to the one who sent the request, where the reply's fixed text cannot:
// the web API's writer sends them in a response header the pages show beside
// the field. Words name no handler and hold no secret (no password, token or
// key, no URL that may embed one): only what the sender may read back.
class Reason {
 public:
  Reason() = default;
  Reason(std::string text, std::string_view kind) : text_(std::move(text)), kind_(kind) {}

  // The same reason, with its plain words for the sender.
  Reason Told(std::string words) && {
    words_ = std::move(words);
    return std::move(*this);
  }

  const std::string& Text() const { return text_; }
  const std::string& Words() const { return words_; }
  bool Empty() const { return text_.empty(); }
  // Writes the line (none for an empty Reason).
  void Write() const {
    if (!text_.empty()) util::log::Write(text_, kind_);
  }

 private:
  std::string text_;
  std::string_view kind_;  // a format text: a literal, for the life of the process
  std::string words_;
};

// A reason that writes no log line, only its words for the sender.
inline Reason Told(std::string words) { return Reason().Told(std::move(words)); }

// The Reason of a formatted line, made as util::Logf would write it here.
template <typename... Args>
Reason Why(fmt::format_string<Args...> f, Args&&... args) {
  const fmt::string_view text = f;
  const std::string_view kind(text.data(), text.size());
  if (util::log::LimitScope::CutsValues()) return Reason(util::log::detail::FormatCut(kind, args...), kind);
  return Reason(fmt::format(f, std::forward<Args>(args)...), kind);
}

template <class Error>
class Reply {
 public:
  Reply(Error e) : v_(std::move(e)) {}  // NOLINT: a handler returns what went wrong as its reply

  // A success reply with this body (JSON text, already encoded); words: what
  // it tells its sender in plain words all the same (a test send that was
  // refused answers with its result), none when empty.
  static Reply Body(std::string json, std::string words = {}) {
    Reply r;
    r.v_ = std::move(json);
    r.words_ = std::move(words);
    return r;
  }
  // No reply at all.
  static Reply Nothing() { return Reply(); }

  const Error* error() const { return std::get_if<Error>(&v_); }
  const std::string* body() const { return std::get_if<std::string>(&v_); }
  // A body's words for its sender (an error's are its reason's).
  const std::string& bodyWords() const { return words_; }

 private:
  Reply() = default;
  std::variant<std::monostate, std::string, Error> v_;
  std::string words_;
};

}  // namespace apis
