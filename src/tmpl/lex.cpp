/*
 * Tokenizes template text in two modes toggled by in_action_. lexText returns literal runs up to
 * the next "{{" and swallows comments; lexInAction returns one action token per call until "}}"
 * switches back. Trim markers work across the modes: "-}}" sets trim_next_text_ so the following
 * blanks are skipped, and "{{- " cuts the blanks before it. line_ counts newlines as pos_
 * advances, so each token carries its starting line. An error token sets done_, after which Next
 * returns only EOF.
 */
#include "tmpl/lex.h"

#include <fmt/format.h>

namespace tmpl::internal {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Bytes of 0x80 and above count as name characters, so UTF-8 letters in names pass through
// undecoded.
bool isAlnum(char c) { return isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80; }

// Encodes a code point as 1 to 4 UTF-8 bytes; callers keep cp at most 0x10FFFF and outside
// surrogates. Example: 0xE9 is below 0x800, giving 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
void appendUtf8(long cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one escape sequence of a quoted string or character constant at
// s[*i] (just after the backslash). False for a malformed one.
bool unescape(std::string_view s, std::size_t* i, char quote, std::string* out) {
  if (*i >= s.size()) return false;
  char c = s[(*i)++];
  switch (c) {
    case 'a': out->push_back('\a'); return true;
    case 'b': out->push_back('\b'); return true;
    case 'f': out->push_back('\f'); return true;
    case 'n': out->push_back('\n'); return true;
    case 'r': out->push_back('\r'); return true;
    case 't': out->push_back('\t'); return true;
    case 'v': out->push_back('\v'); return true;
    case '\\': out->push_back('\\'); return true;
    case 'x':
    case 'u':
    case 'U': {
      int n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      long v = 0;
      for (int k = 0; k < n; ++k) {
        if (*i >= s.size() || hexValue(s[*i]) < 0) return false;
        v = v * 16 + hexValue(s[(*i)++]);
      }
      // \x yields one raw byte rather than a code point, so "\xff" is the single byte 0xFF and not
      // its UTF-8 form.
      if (c == 'x') {
        out->push_back(static_cast<char>(v));
        return true;
      }
      // Values beyond the Unicode range or inside the surrogate block cannot be encoded, so they
      // are rejected.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      appendUtf8(v, out);
      return true;
    }
    default:
      // Only the enclosing quote can be escaped: \" inside "..." and \' inside '...'.
      if (c == quote) {
        out->push_back(c);
        return true;
      }
      // An octal escape takes exactly three digits, so "\101" gives 65; the first digit may be up
      // to 7, and "\777" is 511, which the range check rejects.
      if (c >= '0' && c <= '7') {
        long v = c - '0';
        for (int k = 0; k < 2; ++k) {
          if (*i >= s.size() || s[*i] < '0' || s[*i] > '7') return false;
          v = v * 8 + (s[(*i)++] - '0');
        }
        if (v > 255) return false;
        out->push_back(static_cast<char>(v));
        return true;
      }
      return false;
  }
}

}  // namespace

Token Lexer::Next() {
  if (done_) return make(Tok::kEOF, "", line_, false);
  return in_action_ ? lexInAction() : lexText();
}

// A plain "}}" closes with no trim. "-}}" trims only when a blank precedes the dash, so "x-}}" is
// not taken as a trim marker here.
bool Lexer::atRightDelim(std::size_t p, bool* trim) const {
  if (src_.compare(p, 2, "}}") == 0) {
    *trim = false;
    return true;
  }
  if (p > 0 && isSpace(src_[p - 1]) && src_.compare(p, 3, "-}}") == 0) {
    *trim = true;
    return true;
  }
  return false;
}

Token Lexer::lexText() {
  for (;;) {
    // This flag was set by a preceding "-}}": blanks after that action, newlines included, are
    // dropped before the next text is looked for.
    if (trim_next_text_) {
      while (pos_ < src_.size() && isSpace(src_[pos_])) {
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      trim_next_text_ = false;
    }
    std::size_t open = src_.find("{{", pos_);
    std::size_t end = open == std::string_view::npos ? src_.size() : open;
    // "{{-" counts as a trim marker only when a blank follows it, so "{{-3}}" still opens an
    // action whose first token is the number -3.
    bool trim_left = open != std::string_view::npos && src_.compare(open + 2, 1, "-") == 0 &&
                     open + 3 < src_.size() && isSpace(src_[open + 3]);
    std::size_t text_end = end;
    if (trim_left) {
      while (text_end > pos_ && isSpace(src_[text_end - 1])) --text_end;
    }
    // A text token is returned only when something is left after trimming. Line counting still
    // runs up to end, which covers the trimmed blanks too.
    if (text_end > pos_) {
      std::string text(src_.substr(pos_, text_end - pos_));
      int line = line_;
      for (std::size_t k = pos_; k < end; ++k) {
        if (src_[k] == '\n') ++line_;
      }
      pos_ = end;
      return make(Tok::kText, std::move(text), line, false);
    }
    for (std::size_t k = pos_; k < end; ++k) {
      if (src_[k] == '\n') ++line_;
    }
    pos_ = end;
    // With nothing left after trimming and no "{{" ahead, the text is exhausted.
    if (open == std::string_view::npos) {
      done_ = true;
      return make(Tok::kEOF, "", line_, false);
    }
    action_line_ = line_;
    // Skips "{{" and the dash of a left trim marker; the variable comment then also skips the
    // blank that must follow that dash.
    pos_ = open + 2 + (trim_left ? 1 : 0);
    // A comment: {{/* ... */}}, with optional trim markers ({{- /* ... */ -}}).
    std::size_t comment = trim_left ? pos_ + 1 : pos_;
    if (src_.compare(comment, 2, "/*") == 0) {
      // The blank skipped after "{{-" may be a newline; it is counted here because the comment's
      // own newline loop starts after it.
      if (trim_left && src_[pos_] == '\n') ++line_;
      pos_ = comment;
      std::size_t close = src_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) return error(fmt::format("unclosed comment (opened at line {})", action_line_));
      for (std::size_t k = pos_; k < close; ++k) {
        if (src_[k] == '\n') ++line_;
      }
      pos_ = close + 2;
      bool trim = false;
      if (src_.compare(pos_, 2, "}}") == 0) {
        pos_ += 2;
      } else if (src_.compare(pos_, 4, " -}}") == 0) {
        pos_ += 4;
        trim = true;
      } else {
        return error("comment ends before closing delimiter");
      }
      trim_next_text_ = trim;
      // A comment yields no token; the loop goes on to lex the text after it.
      continue;
    }
    in_action_ = true;
    // paren_depth_ counts the open parentheses within this action; lexInAction refuses to close
    // the action while it is positive.
    paren_depth_ = 0;
    return make(Tok::kLeft, "{{", action_line_, false);
  }
}

Token Lexer::lexInAction() {
  // space records whether blanks preceded the token; the parser uses space_before to require
  // blanks between arguments and to tell a field chain from a new operand.
  bool space = false;
  while (pos_ < src_.size() && isSpace(src_[pos_])) {
    if (src_[pos_] == '\n') ++line_;
    ++pos_;
    space = true;
  }
  if (pos_ >= src_.size()) return error(fmt::format("unclosed action (opened at line {})", action_line_));
  bool trim = false;
  if (atRightDelim(pos_, &trim)) {
    if (paren_depth_ > 0) return error("unclosed left parenthesis");
    pos_ += trim ? 3 : 2;
    in_action_ = false;
    trim_next_text_ = trim;
    return make(Tok::kRight, "}}", line_, space);
  }
  char c = src_[pos_];
  int line = line_;
  switch (c) {
    case '|':
      ++pos_;
      return make(Tok::kPipe, "|", line, space);
    case '(':
      ++pos_;
      ++paren_depth_;
      return make(Tok::kLParen, "(", line, space);
    case ')':
      ++pos_;
      // A ")" with no matching "(" drives the depth below zero and is reported.
      if (--paren_depth_ < 0) return error("unexpected right parenthesis");
      return make(Tok::kRParen, ")", line, space);
    case ',':
      ++pos_;
      return make(Tok::kComma, ",", line, space);
    case '=':
      ++pos_;
      return make(Tok::kAssign, "=", line, space);
    case ':':
      if (src_.compare(pos_, 2, ":=") == 0) {
        pos_ += 2;
        return make(Tok::kDeclare, ":=", line, space);
      }
      return error("expected :=");
    case '"': {
      Token t = lexQuote();
      t.space_before = space;
      return t;
    }
    case '`': {
      Token t = lexRawQuote();
      t.space_before = space;
      return t;
    }
    case '\'': {
      Token t = lexChar();
      t.space_before = space;
      return t;
    }
    case '$': {
      std::size_t p = pos_ + 1;
      while (p < src_.size() && isAlnum(src_[p])) ++p;
      std::string name(src_.substr(pos_, p - pos_));
      pos_ = p;
      return make(Tok::kVar, std::move(name), line, space);
    }
    case '.': {
      // A dot before a digit starts a number such as .5, not a field.
      if (pos_ + 1 < src_.size() && isDigit(src_[pos_ + 1])) return lexNumber(space);
      std::size_t p = pos_ + 1;
      while (p < src_.size() && isAlnum(src_[p])) ++p;
      // A dot with no name after it is the data itself.
      if (p == pos_ + 1) {
        pos_ = p;
        return make(Tok::kDot, ".", line, space);
      }
      std::string name(src_.substr(pos_ + 1, p - pos_ - 1));
      pos_ = p;
      return make(Tok::kField, std::move(name), line, space);
    }
    default:
      break;
  }
  // Signs start numbers, so a lone "-" reaches lexNumber and becomes the token "-", which the
  // parser rejects as a bad number.
  if (isDigit(c) || c == '+' || c == '-') return lexNumber(space);
  if (isAlpha(c)) {
    std::size_t p = pos_;
    while (p < src_.size() && isAlnum(src_[p])) ++p;
    std::string name(src_.substr(pos_, p - pos_));
    pos_ = p;
    return make(Tok::kIdent, std::move(name), line, space);
  }
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
    return error(fmt::format("unexpected character {:#04x} in action", static_cast<unsigned char>(c)));
  }
  return error(fmt::format("unexpected \"{}\" in action", c));
}

Token Lexer::lexQuote() {
  int line = line_;
  std::size_t i = pos_ + 1;
  std::string out;
  while (true) {
    // A double-quoted string cannot span lines; a newline or the end of text before the closing
    // quote is an error.
    if (i >= src_.size() || src_[i] == '\n') return error("unterminated quoted string");
    char c = src_[i];
    if (c == '"') break;
    if (c == '\\') {
      ++i;
      if (!unescape(src_, &i, '"', &out)) return error("bad escape sequence in quoted string");
      continue;
    }
    out.push_back(c);
    ++i;
  }
  pos_ = i + 1;
  return make(Tok::kString, std::move(out), line, false);
}

Token Lexer::lexRawQuote() {
  int line = line_;
  // A raw string takes everything up to the next backquote verbatim, newlines included, with no
  // escapes.
  std::size_t close = src_.find('`', pos_ + 1);
  if (close == std::string_view::npos) return error("unterminated raw quoted string");
  std::string out(src_.substr(pos_ + 1, close - pos_ - 1));
  for (char c : out) {
    if (c == '\n') ++line_;
  }
  pos_ = close + 1;
  return make(Tok::kString, std::move(out), line, false);
}

Token Lexer::lexChar() {
  int line = line_;
  std::size_t i = pos_ + 1;
  std::string out;
  if (i >= src_.size() || src_[i] == '\n' || src_[i] == '\'') return error("bad character constant");
  if (src_[i] == '\\') {
    ++i;
    if (!unescape(src_, &i, '\'', &out)) return error("bad character constant");
  } else {
    // One UTF-8 sequence.
    std::size_t n = 1;
    unsigned char b = static_cast<unsigned char>(src_[i]);
    // The lead byte sets the length: 0xF0 and above means 4 bytes, 0xE0 means 3, 0xC0 means 2, and
    // anything else 1. Continuation bytes are not checked.
    if (b >= 0xF0) n = 4;
    else if (b >= 0xE0) n = 3;
    else if (b >= 0xC0) n = 2;
    if (i + n > src_.size()) return error("bad character constant");
    out.assign(src_.substr(i, n));
    i += n;
  }
  // Exactly one character or escape must sit between the quotes, so 'ab' fails here.
  if (i >= src_.size() || src_[i] != '\'') return error("bad character constant");
  pos_ = i + 1;
  return make(Tok::kChar, std::move(out), line, false);
}

Token Lexer::lexNumber(bool space) {
  int line = line_;
  std::size_t p = pos_;
  if (src_[p] == '+' || src_[p] == '-') ++p;
  // Hex numbers take hex digits only, with no fraction or exponent; an 'e' inside them is a digit,
  // so 0x1e2 is a single hex number.
  if (src_.compare(p, 2, "0x") == 0 || src_.compare(p, 2, "0X") == 0) {
    p += 2;
    while (p < src_.size() && hexValue(src_[p]) >= 0) ++p;
  } else {
    while (p < src_.size() && isDigit(src_[p])) ++p;
    if (p < src_.size() && src_[p] == '.') {
      ++p;
      while (p < src_.size() && isDigit(src_[p])) ++p;
    }
    if (p < src_.size() && (src_[p] == 'e' || src_[p] == 'E')) {
      ++p;
      if (p < src_.size() && (src_[p] == '+' || src_[p] == '-')) ++p;
      while (p < src_.size() && isDigit(src_[p])) ++p;
    }
  }
  // A number must end at a character that is neither a name character nor a dot. "1.2.3" and
  // "12ab" fail, and the message shows the text up to and including the offending character.
  if (p < src_.size() && (isAlnum(src_[p]) || src_[p] == '.')) {
    return error(fmt::format("bad number syntax: \"{}\"", src_.substr(pos_, p + 1 - pos_)));
  }
  std::string text(src_.substr(pos_, p - pos_));
  pos_ = p;
  return make(Tok::kNumber, std::move(text), line, space);
}

}  // namespace tmpl::internal
