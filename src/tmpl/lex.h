// tmpl lex: splits template text into text runs and the tokens of actions
// ({{ ... }}), with trim markers ({{- and -}}) applied and comments dropped.
// Used by the parser only; one lexer per parse, no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl::internal {

enum class Tok : std::uint8_t {
  kEOF,
  kError,     // text holds the message
  kText,      // literal text between actions
  kLeft,      // {{
  kRight,     // }}
  kIdent,     // a name: function or keyword
  kField,     // .Name
  kVar,       // $ or $name
  kDot,       // .
  kString,    // "..." or `...`: text holds the value
  kChar,      // 'x': text holds the code point's UTF-8
  kNumber,    // text holds the number as written
  kPipe,      // |
  kLParen,
  kRParen,
  kComma,
  kDeclare,   // :=
  kAssign,    // =
};

struct Token {
  Tok type = Tok::kEOF;
  std::string text;
  int line = 0;
  bool space_before = false;  // blank between this token and the previous one
};

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}
  Token Next();

 private:
  Token lexText();
  Token lexInAction();
  Token make(Tok t, std::string text, int line, bool space) { return Token{t, std::move(text), line, space}; }
  Token error(std::string msg) {
    done_ = true;
    return Token{Tok::kError, std::move(msg), line_, false};
  }
  bool atRightDelim(std::size_t p, bool* trim) const;
  Token lexQuote();
  Token lexRawQuote();
  Token lexChar();
  Token lexNumber(bool space);

  std::string_view src_;
  std::size_t pos_ = 0;
  int line_ = 1;
  bool in_action_ = false;
  bool trim_next_text_ = false;
  bool done_ = false;
  int paren_depth_ = 0;
  int action_line_ = 0;
};

}  // namespace tmpl::internal
