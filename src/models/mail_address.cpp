#include "models/mail_address.h"

#include <cctype>
#include <cstring>

namespace models {
namespace {

bool isAtext(unsigned char c, bool dot) {
  if (c >= 0x80) return true;  // UTF-8 text is taken as it is
  if (std::isalnum(c)) return true;
  if (c == '.') return dot;
  return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != 0;
}

bool isQtext(unsigned char c) { return c >= 0x80 || (c >= 0x21 && c != '\\' && c != '"' && c <= 0x7e); }
bool isVchar(unsigned char c) { return c >= 0x80 || (c >= 0x21 && c <= 0x7e); }
bool isWsp(unsigned char c) { return c == ' ' || c == '\t'; }
bool isDtext(unsigned char c) { return c >= 0x80 || (c >= 0x21 && c <= 0x7e && c != '[' && c != ']' && c != '\\'); }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  util::Error parseSingle(MailAddress* out) {
    std::vector<MailAddress> list;
    if (util::Error e = parseAddress(true, &list)) return e;
    if (!skipCfws()) return err("misformatted parenthetical comment");
    if (!empty()) return util::Error::New("mail: expected single address, got \"" + std::string(s_) + "\"");
    if (list.empty()) return err("empty group");
    if (list.size() > 1) return err("group with multiple addresses");
    *out = list[0];
    return {};
  }

  util::Error parseList(std::vector<MailAddress>* out) {
    for (;;) {
      skipSpace();
      if (consume(',')) continue;
      std::vector<MailAddress> got;
      if (util::Error e = parseAddress(true, &got)) return e;
      out->insert(out->end(), got.begin(), got.end());
      if (!skipCfws()) return err("misformatted parenthetical comment");
      if (empty()) break;
      if (peek() != ',') return err("expected comma");
      while (consume(',')) skipSpace();
    }
    return {};
  }

 private:
  static util::Error err(const std::string& what) { return util::Error::New("mail: " + what); }

  bool empty() const { return s_.empty(); }
  char peek() const { return s_[0]; }
  bool consume(char c) {
    if (empty() || s_[0] != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  void skipSpace() {
    while (!s_.empty() && (s_[0] == ' ' || s_[0] == '\t' || s_[0] == '\r' || s_[0] == '\n')) s_.remove_prefix(1);
  }
  // Skips folding white space and comments; false on an unclosed comment.
  bool skipCfws() {
    skipSpace();
    while (consume('(')) {
      int depth = 1;
      while (depth > 0 && !empty()) {
        char c = peek();
        s_.remove_prefix(1);
        if (c == '\\' && !empty()) s_.remove_prefix(1);
        else if (c == '(') depth++;
        else if (c == ')') depth--;
      }
      if (depth > 0) return false;
      skipSpace();
    }
    return true;
  }

  util::Error parseAddress(bool handleGroup, std::vector<MailAddress>* out) {
    skipSpace();
    // An addr-spec first.
    {
      std::string_view saved = s_;
      std::string spec;
      if (!parseAddrSpec(&spec)) {
        out->push_back({"", spec});
        return {};
      }
      s_ = saved;
    }
    std::string name;
    if (!empty() && peek() != '<') {
      if (util::Error e = consumePhrase(&name)) return e;
    }
    skipSpace();
    if (handleGroup && consume(':')) return consumeGroupList(out);
    if (!consume('<')) return err("no angle-addr");
    std::string spec;
    if (util::Error e = parseAddrSpec(&spec)) return e;
    if (!consume('>')) return err("unclosed angle-addr");
    out->push_back({name, spec});
    return {};
  }

  util::Error consumeGroupList(std::vector<MailAddress>* out) {
    skipSpace();
    if (consume(';')) return {};
    for (;;) {
      skipSpace();
      std::vector<MailAddress> got;
      if (util::Error e = parseAddress(false, &got)) return e;
      out->insert(out->end(), got.begin(), got.end());
      if (!skipCfws()) return err("misformatted parenthetical comment");
      if (consume(';')) {
        skipCfws();
        return {};
      }
      if (!consume(',')) return err("expected comma");
    }
  }

  util::Error parseAddrSpec(std::string* out) {
    std::string_view orig = s_;
    std::string local;
    skipSpace();
    if (empty()) {
      s_ = orig;
      return err("no addr-spec");
    }
    if (peek() == '"') {
      if (util::Error e = consumeQuoted(&local)) {
        s_ = orig;
        return e;
      }
    } else {
      if (util::Error e = consumeAtom(true, false, &local)) {
        s_ = orig;
        return e;
      }
    }
    if (!consume('@')) {
      s_ = orig;
      return err("missing @ in addr-spec");
    }
    skipSpace();
    if (empty()) {
      s_ = orig;
      return err("no domain in addr-spec");
    }
    std::string domain;
    if (peek() == '[') {
      s_.remove_prefix(1);
      std::string lit = "[";
      while (!empty() && peek() != ']') {
        if (!isDtext(static_cast<unsigned char>(peek())) && !isWsp(static_cast<unsigned char>(peek()))) {
          s_ = orig;
          return err("bad character in domain-literal");
        }
        lit += peek();
        s_.remove_prefix(1);
      }
      if (!consume(']')) {
        s_ = orig;
        return err("unclosed domain-literal");
      }
      domain = lit + "]";
    } else if (util::Error e = consumeAtom(true, false, &domain)) {
      s_ = orig;
      return e;
    }
    *out = local + "@" + domain;
    return {};
  }

  util::Error consumePhrase(std::string* out) {
    std::vector<std::string> words;
    bool first = true;
    for (;;) {
      skipCfws();
      std::string word;
      if (!empty() && peek() == '"') {
        if (util::Error e = consumeQuoted(&word)) return e;
      } else {
        util::Error e = consumeAtom(true, true, &word);
        if (e) {
          if (first) return err("missing word in phrase: " + e.Message().substr(6));
          break;
        }
      }
      words.push_back(word);
      first = false;
    }
    std::string joined;
    for (std::size_t i = 0; i < words.size(); i++) joined += (i ? " " : "") + words[i];
    *out = joined;
    return {};
  }

  util::Error consumeQuoted(std::string* out) {
    s_.remove_prefix(1);  // the opening quote
    std::string q;
    bool escaped = false;
    for (;;) {
      if (empty()) return err("unclosed quoted-string");
      unsigned char c = static_cast<unsigned char>(peek());
      s_.remove_prefix(1);
      if (escaped) {
        if (!isVchar(c) && !isWsp(c)) return err("bad character in quoted-string");
        q += static_cast<char>(c);
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        break;
      } else if (isQtext(c) || isWsp(c)) {
        q += static_cast<char>(c);
      } else {
        return err("bad character in quoted-string");
      }
    }
    *out = q;
    return {};
  }

  util::Error consumeAtom(bool dot, bool permissive, std::string* out) {
    std::size_t i = 0;
    while (i < s_.size() && isAtext(static_cast<unsigned char>(s_[i]), dot)) i++;
    if (i == 0) return err("invalid string");
    std::string_view atom = s_.substr(0, i);
    if (!permissive && (atom.front() == '.' || atom.back() == '.' || atom.find("..") != std::string_view::npos)) {
      return err("invalid string");
    }
    *out = std::string(atom);
    s_.remove_prefix(i);
    return {};
  }

  std::string_view s_;
};

bool needsQuoting(const std::string& name) {
  for (unsigned char c : name) {
    if (!isAtext(c, false) && c != ' ') return true;
  }
  return false;
}

}  // namespace

std::string MailAddress::String() const {
  if (Name.empty()) return "<" + Address + ">";
  if (!needsQuoting(Name)) return Name + " <" + Address + ">";
  std::string q = "\"";
  for (char c : Name) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\" <" + Address + ">";
}

util::Error ParseAddress(std::string_view text, MailAddress* out) { return Parser(text).parseSingle(out); }

util::Error ParseAddressList(std::string_view text, std::vector<MailAddress>* out) {
  std::vector<MailAddress> list;
  if (util::Error e = Parser(text).parseList(&list)) return e;
  if (list.empty()) return util::Error::New("mail: no address");
  *out = std::move(list);
  return {};
}

}  // namespace models
