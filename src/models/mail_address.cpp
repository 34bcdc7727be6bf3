/*
 * Parses RFC 5322 addresses and address lists, writes a MailAddress back out as a header value,
 * and turns parser failures into plain-language sentences. ParseAddress and ParseAddressList each
 * build a Parser whose methods shorten a string_view from the front and return util::Error values
 * prefixed "mail: ". String() re-quotes the local part and either quotes or RFC 2047-encodes the
 * name. AddressProblem and AddressListProblem reparse the text, strip the "mail: " prefix and let
 * plainFault turn the parser's step message into a sentence, falling back to a rough look at the
 * text itself.
 */
#include "models/mail_address.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "util/base64.h"
#include "util/utf8.h"

namespace models {
namespace {

// True for a byte allowed in an atom; dot says whether '.' counts, and every byte from 0x80 up
// passes.
bool isAtext(unsigned char c, bool dot) {
  if (c >= 0x80) return true;  // UTF-8 text is taken as it is
  if (std::isalnum(c)) return true;
  if (c == '.') return dot;
  // strchr also matches the string's terminating NUL, so c != 0 keeps a NUL byte from counting as
  // atext.
  return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != 0;
}

// The RFC 5322 classes widened to accept every byte from 0x80: qtext excludes backslash and the
// quote mark, dtext excludes '[', ']' and backslash, and none of them includes space or control
// bytes.
bool isQtext(unsigned char c) { return c >= 0x80 || (c >= 0x21 && c != '\\' && c != '"' && c <= 0x7e); }
bool isVchar(unsigned char c) { return c >= 0x80 || (c >= 0x21 && c <= 0x7e); }
bool isWsp(unsigned char c) { return c == ' ' || c == '\t'; }
bool isDtext(unsigned char c) { return c >= 0x80 || (c >= 0x21 && c <= 0x7e && c != '[' && c != ']' && c != '\\'); }

// All parsing state is the unread rest s_, which each method shortens from the front as it
// consumes text.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Groups are allowed but must yield exactly one address; leftover text is reported before the
  // group checks, and "Ops:;" ends in "empty group".
  util::Error parseSingle(MailAddress* out) {
    std::vector<MailAddress> list;
    if (util::Error e = parseAddress(true, &list)) return e;
    if (!skipCfws()) return err("misformatted parenthetical comment");
    // The message quotes the unparsed rest; plainFault reads it back to tell a second "@" from a
    // second address.
    if (!empty()) return util::Error::New("mail: expected single address, got \"" + std::string(s_) + "\"");
    if (list.empty()) return err("empty group");
    if (list.size() > 1) return err("group with multiple addresses");
    *out = list[0];
    return {};
  }

  // Leading and repeated commas are skipped and a group's addresses are flattened into out; empty
  // input fails inside parseAddress with "no angle-addr".
  util::Error parseList(std::vector<MailAddress>* out) {
    for (;;) {
      skipSpace();
      if (consume(',')) continue;
      std::vector<MailAddress> got;
      if (util::Error e = parseAddress(true, &got)) return e;
      out->insert(out->end(), got.begin(), got.end());
      if (!skipCfws()) return err("misformatted parenthetical comment");
      if (empty()) break;
      // Only a comma may follow an address, so "a@b c@d" stops here.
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
      // Comments nest: depth counts open parentheses and a backslash skips the next character, so
      // "(a \) b)" is one comment.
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

  // Inside a group handleGroup is false, so groups do not nest.
  util::Error parseAddress(bool handleGroup, std::vector<MailAddress>* out) {
    skipSpace();
    // An address first.
    {
      // A bare addr-spec is tried first; when it parses, the name is empty and whatever follows is
      // left for the caller.
      std::string_view saved = s_;
      std::string bare;
      if (!parseBareAddress(&bare)) {
        out->push_back({"", bare});
        return {};
      }
      s_ = saved;
    }
    std::string name;
    // Text before '<' is the display name; "<a@b>" gets an empty name.
    if (!empty() && peek() != '<') {
      if (util::Error e = consumePhrase(&name)) return e;
    }
    skipSpace();
    // "Name: ...;" is a group whose name is dropped; only its addresses reach out.
    if (handleGroup && consume(':')) return consumeGroupList(out);
    if (!consume('<')) return err("no angle-addr");
    std::string bare;
    if (util::Error e = parseBareAddress(&bare)) return e;
    if (!consume('>')) return err("unclosed angle-addr");
    out->push_back({name, bare});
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

  // Every failure restores s_ to where the call began, so parseAddress can reread the same text as
  // a phrase.
  util::Error parseBareAddress(std::string* out) {
    std::string_view orig = s_;
    std::string local;
    skipSpace();
    if (empty()) {
      s_ = orig;
      return err("no address");
    }
    // The local part is a quoted string, kept without its quotes and escapes, or a strict
    // dot-atom; so "a b" in quotes at x is stored as a b@x, and String() must quote it again.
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
      return err("missing @ in address");
    }
    skipSpace();
    if (empty()) {
      s_ = orig;
      return err("no domain in address");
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

  // Words are quoted strings or atoms with dots allowed anywhere, joined with one space, with
  // comments between them skipped; it stops at the first token that is neither, such as '<' or
  // ':'.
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
          // substr(6) drops the inner error's "mail: " prefix, giving e.g. "mail: missing word in
          // phrase: invalid string".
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

  // Called with s_ on the opening quote; a backslash takes the next printable or blank byte as it
  // is, and an unescaped control byte or the end of input fails.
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

  // Takes the longest run of atext; permissive skips the dot-placement rule for display names,
  // while addresses reject "a..b", ".a" and "a.".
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

// String() calls this only for plain ASCII names; any byte outside atext other than space, '.'
// included, means quotes, so "J. Doe" is written quoted.
bool needsQuoting(const std::string& name) {
  for (unsigned char c : name) {
    if (!isAtext(c, false) && c != ' ') return true;
  }
  return false;
}

// Puts a backslash before each quote mark and backslash and wraps the result in quote marks.
std::string quoteString(const std::string& s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// The local part needs quotes unless it is a dot-atom of ASCII atext.
bool localNeedsQuoting(std::string_view local) {
  // An empty local part is written as two quote marks.
  if (local.empty()) return true;
  for (std::size_t i = 0; i < local.size(); i++) {
    unsigned char c = static_cast<unsigned char>(local[i]);
    if (c == '.') {
      // A dot at either end or right after another dot breaks the dot-atom.
      if (i == 0 || i + 1 == local.size() || local[i - 1] == '.') return true;
      continue;
    }
    // Non-ASCII bytes force quotes here, unlike in parsing, where they count as atext.
    if (c >= 0x80 || !isAtext(c, false)) return true;
  }
  return false;
}

// RFC 2047 encoded words of a display name that is not plain ASCII: "Q"
// encoding, or "B" when the name holds characters an encoded word in a
// phrase may not carry; each word at most 75 characters, split between
// characters.
std::string encodeWords(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  // 75 - 10 - 2 = 63 characters of content per word.
  constexpr std::size_t kMaxContent = 75 - 10 - 2;  // minus "=?utf-8?q?" and "?="
  // Any of these ASCII specials switches the whole name to base64.
  bool useB = name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string_view::npos;
  std::vector<std::string> words;
  std::string cur;
  if (!useB) {
    for (std::size_t i = 0; i < name.size();) {
      std::size_t n = util::utf8::Decode(name, i).len;
      std::string enc;
      for (std::size_t k = i; k < i + n; k++) {
        unsigned char b = static_cast<unsigned char>(name[k]);
        // A space is written as '_'; "é", two UTF-8 bytes, becomes =C3=A9.
        if (b == ' ') enc += '_';
        // In a phrase an encoded word carries only letters, digits and
        // "!*+-/" as they are; everything else (a backslash too) as =XX.
        else if (std::isalnum(b) || std::strchr("!*+-/", b) != nullptr) enc += static_cast<char>(b);
        else enc += {'=', kHex[b >> 4], kHex[b & 0xF]};
      }
      // When the next character's encoding would take the word past 63 characters, the word so far
      // is closed first.
      if (cur.size() + enc.size() > kMaxContent) words.push_back(std::exchange(cur, ""));
      cur += enc;
      i += n;
    }
  } else {
    // 63 / 4 * 3 = 45 raw bytes, which become exactly 60 base64 characters.
    constexpr std::size_t kMaxRaw = kMaxContent / 4 * 3;  // bytes per word before base64
    std::string raw;
    auto flush = [&] {
      words.push_back(util::Base64Encode(raw));
      raw.clear();
    };
    for (std::size_t i = 0; i < name.size();) {
      std::size_t n = util::utf8::Decode(name, i).len;
      // The first character always goes in, so each word holds at least one.
      if (!raw.empty() && raw.size() + n > kMaxRaw) flush();
      raw.append(name.substr(i, n));
      i += n;
    }
    flush();
    // The last word is moved into cur so the shared push below adds it back, as on the Q path.
    cur = words.back();
    words.pop_back();
  }
  words.push_back(cur);
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    // Words are separated by a space; "José" becomes =?utf-8?q?Jos=C3=A9?=.
    out += (useB ? "=?utf-8?b?" : "=?utf-8?q?") + w + "?=";
  }
  return out;
}

bool isPlainAscii(std::string_view s) {
  for (unsigned char c : s) {
    // Tab is the only control byte allowed; bytes above 0x7e send the name to encodeWords.
    if ((c < 0x20 && c != '\t') || c > 0x7e) return false;
  }
  return true;
}

// Where the '@' between local part and domain is. A quoted local part may
// hold '@', and so may a domain literal ("a@[x@y]"), but a literal holds no
// '[': an address ending in ']' has its domain from the last '['; any other
// domain is a dot-atom, which holds no '@'.
std::size_t domainAt(std::string_view address) {
  // a@[x@y] ends in ']', its last '[' is at 2 with '@' before it, so the split is at 1.
  if (!address.empty() && address.back() == ']') {
    std::size_t open = address.rfind('[');
    if (open != std::string_view::npos && open > 0 && address[open - 1] == '@') return open - 1;
  }
  // A quoted local part holding '@' is stored as e.g. a@b@c; the last '@', at 3, leaves the local
  // part a@b.
  return address.rfind('@');
}

}  // namespace

std::string MailAddress::String() const {
  std::size_t at = domainAt(Address);
  // Without an '@', the whole Address is treated as the local part and no domain is written.
  std::string local = at == std::string::npos ? Address : Address.substr(0, at);
  std::string addr = localNeedsQuoting(local) ? quoteString(local) : local;
  if (at != std::string::npos) addr += Address.substr(at);
  addr = "<" + addr + ">";
  if (Name.empty()) return addr;
  // Checked in order: encoded, bare, quoted; Name "Doe, John" with j@x gives "Doe, John" in quotes
  // before <j@x>.
  if (!isPlainAscii(Name)) return encodeWords(Name) + " " + addr;
  if (!needsQuoting(Name)) return Name + " " + addr;
  return quoteString(Name) + " " + addr;
}

util::Error ParseAddress(std::string_view text, MailAddress* out) { return Parser(text).parseSingle(out); }

util::Error ParseAddressList(std::string_view text, std::vector<MailAddress>* out) {
  std::vector<MailAddress> list;
  if (util::Error e = Parser(text).parseList(&list)) return e;
  // A list of only empty groups, such as "Ops:;", parses but yields no address.
  if (list.empty()) return util::Error::New("mail: no address");
  *out = std::move(list);
  return {};
}

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front()) != nullptr) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back()) != nullptr) s.remove_suffix(1);
  return s;
}

// The address part of text as a person reads it: comments left out, the
// part in "<" and ">" when a name stands before it (angle: it did).
std::string addressPart(std::string_view text, bool* angle) {
  // Characters inside parentheses, the parentheses included, become spaces, and nested parentheses
  // are counted.
  std::string t;
  int depth = 0;
  for (char c : text) {
    if (c == '(') depth++;
    if (depth == 0) t += c;
    else t += ' ';
    if (c == ')' && depth > 0) depth--;
  }
  std::string_view v = trimmed(t);
  if (v.empty()) {
    *angle = false;
    return "";
  }
  // angle needs exactly one '<' and a single '>' at the very end: "Jo <a@b>" gives a@b, while
  // "a<b>c" gives the whole text.
  const std::size_t open = v.find('<');
  *angle = open != std::string_view::npos && v.back() == '>' && v.find('<', open + 1) == std::string_view::npos &&
           v.find('>') == v.size() - 1;
  return std::string(*angle ? trimmed(v.substr(open + 1, v.size() - open - 2)) : v);
}

// What is wrong with an address the parser refused at the step fault, in
// plain words.
std::string plainFault(std::string_view text, std::string_view fault) {
  // Steps whose parser message alone says what is wrong, matched exactly against the message
  // without its prefix.
  static const std::pair<std::string_view, std::string_view> kSteps[] = {
      {"unclosed quoted-string", "a quoted name or part is not closed by a second quote mark"},
      {"bad character in quoted-string", "its quoted part holds a character a mail address cannot"},
      {"misformatted parenthetical comment", "a \"(\" comment is not closed by \")\""},
      {"unclosed angle-addr", "its \"<\" is not closed by \">\""},
      {"group with multiple addresses", "it is a group of more than one address: write each address on its own"},
      {"empty group", "it is a group without an address"},
      {"unclosed domain-literal", "its \"[\" is not closed by \"]\""},
      {"bad character in domain-literal", "its domain in \"[\" and \"]\" holds a character a domain cannot"},
  };
  for (const auto& [step, words] : kSteps) {
    if (fault == step) return std::string(words);
  }
  // A whole address and then more: a second "@", another address, or other text.
  constexpr std::string_view kSingle = "expected single address, got \"";
  if (fault.starts_with(kSingle) && fault.ends_with("\"")) {
    std::string_view rest = fault.substr(kSingle.size(), fault.size() - kSingle.size() - 1);
    // For "a@b@c" the parser takes a@b and leaves "@c".
    if (rest.starts_with("@")) return "it has more than one \"@\"";
    std::vector<MailAddress> more;
    // ParseAddressList returns no error when the rest is itself addresses, as in "a@b c@d".
    if (!ParseAddressList(rest, &more)) return "it holds more than one address: separate them with commas";
    return "\"" + std::string(rest) + "\" follows the address";
  }
  // From here the text itself is inspected, from the coarsest fault to the finest, and the first
  // match wins.
  if (trimmed(text).empty()) return "it is empty";
  bool angle = false;
  const std::string addr = addressPart(text, &angle);
  const std::size_t at = addr.rfind('@');
  if (at == std::string::npos) return "it has no \"@\"";
  if (at == 0) return "nothing stands before the \"@\"";
  if (at + 1 == addr.size()) return "no domain follows the \"@\"";
  // Several '@' are let through only when the local part starts with a quote mark, inside which
  // '@' may stand.
  if (addr.find('@') != at && addr.front() != '"') return "it has more than one \"@\"";
  if (addr.find_first_of("<>") != std::string::npos) return "its \"<\" and \">\" do not enclose one address";
  if (addr.find_first_of("()") != std::string::npos) return "its \"(\" and \")\" do not enclose a comment";
  // Outside angle brackets a blank means a name was written without "<": "Jo a@b" ends here.
  if (!angle && addr.find_first_of(" \t") != std::string::npos) {
    return "a name goes before the address in \"<\" and \">\"";
  }
  // A part that is no dot-atom: a character of its own, or a misplaced ".".
  const std::string_view local = std::string_view(addr).substr(0, at);
  // The checks on at above leave local and domain with at least one character each, so front() and
  // back() have a character to read.
  const std::string_view domain = std::string_view(addr).substr(at + 1);
  if (domain.front() == '[' && domain.back() != ']') return "its \"[\" is not closed by \"]\"";
  for (std::string_view part : {local, domain}) {
    // Quoted local parts and domain literals are not checked character by character.
    if (part.front() == '"' || part.front() == '[') continue;
    for (char c : part) {
      if (!isAtext(static_cast<unsigned char>(c), true)) {
        return fmt::format("it holds \"{}\", which an address holds only inside quotes", c);
      }
    }
    if (part.front() == '.' || part.back() == '.' || part.find("..") != std::string_view::npos) {
      return "a \".\" stands at the start or end of a part of it, or two stand together";
    }
  }
  // Reached when none of the rough checks finds the fault.
  return "write it as name@example.com or as Name <name@example.com>";
}

}  // namespace

// The error's "mail: " prefix is cut so plainFault can compare step names exactly.
std::string AddressProblem(std::string_view text) {
  MailAddress a;
  util::Error e = ParseAddress(text, &a);
  if (!e) return "";
  std::string_view fault = e.Message();
  if (fault.starts_with("mail: ")) fault.remove_prefix(6);
  return "\"" + std::string(text) + "\" is not an e-mail address: " + plainFault(text, fault);
}

std::string AddressListProblem(std::string_view text) {
  std::vector<MailAddress> list;
  if (!ParseAddressList(text, &list)) return "";
  // The list's pieces, split at the commas outside quotes, comments,
  // "<...>", "[...]" and groups ("Ops: a@x, b@y;").
  std::vector<std::string_view> pieces;
  // Tracks whether i is inside a quote, a comment and its depth, a domain literal, an angle-addr
  // or a group; only a comma outside all of them splits.
  bool quote = false, angle = false, literal = false, group = false;
  int comment = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (quote || comment > 0) {
      // A backslash inside a quote or comment skips the character after it.
      if (c == '\\') i++;
      else if (quote && c == '"') quote = false;
      else if (comment > 0 && c == '(') comment++;
      else if (comment > 0 && c == ')') comment--;
      continue;
    }
    // "Ops: a@x, b@y;, c@z" splits into the group and c@z, because the group flag hides the comma
    // between a@x and b@y.
    if (c == '"') quote = true;
    else if (c == '(') comment = 1;
    else if (literal) literal = c != ']';
    else if (c == '[') literal = true;
    else if (angle) angle = c != '>';
    else if (c == '<') angle = true;
    else if (group) group = c != ';';
    else if (c == ':') group = true;
    else if (c == ',') {
      pieces.push_back(text.substr(from, i - from));
      from = i + 1;
    }
  }
  pieces.push_back(text.substr(from));
  bool any = false;
  for (std::string_view piece : pieces) {
    piece = trimmed(piece);
    if (piece.empty()) continue;
    any = true;
    std::vector<MailAddress> one;
    // Pieces that parse on their own are passed over; the first that does not is explained as a
    // single address.
    if (!ParseAddressList(piece, &one)) continue;
    if (std::string p = AddressProblem(piece); !p.empty()) return p;
  }
  // Only blanks and commas, such as ",,", or empty text reach here.
  if (!any) return "no e-mail address is given";
  // No piece gave an address problem, yet the whole text fails as a list.
  return "\"" + std::string(text) + "\" is not a list of e-mail addresses separated by commas";
}

}  // namespace models
