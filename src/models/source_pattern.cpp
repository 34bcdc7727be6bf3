#include "models/source_pattern.h"

#include <re2/re2.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "models/text_memo.h"

namespace models {
namespace {

// regcomp's messages (regerror's texts) for what it refuses.
constexpr const char* kBadRepeat = "Invalid preceding regular expression";
constexpr const char* kTrailingBackslash = "Trailing backslash";
constexpr const char* kUnmatchedParen = "Unmatched ( or \\(";
constexpr const char* kUnmatchedBracket = "Unmatched [, [^, [:, [., or [=";
constexpr const char* kBadRange = "Invalid range end";
constexpr const char* kBadClass = "Invalid character class name";
constexpr const char* kBadCollation = "Invalid collation character";
constexpr const char* kBadBound = "Invalid content of \\{\\}";
constexpr const char* kUnmatchedBrace = "Unmatched \\{";
constexpr const char* kTooBig = "Regular expression too big";
constexpr const char* kBadPattern = "Invalid regular expression";

// regcomp's largest count (RE_DUP_MAX); it reads a count no further than
// one more.
constexpr int kDupMax = 0x7fff;

using ByteSet = std::bitset<256>;

// The C locale's upper case, the one case regcomp and regexec compare
// letters in with REG_ICASE: the pattern and the name are both read in it.
unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c; }
bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isWordByte(unsigned char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '_'; }

ByteSet byteRange(unsigned lo, unsigned hi) {
  ByteSet s;
  for (unsigned c = lo; c <= hi; ++c) s.set(c);
  return s;
}

// The bytes of the C locale's class name; none for a name it lacks.
std::optional<ByteSet> classBytes(const std::string& name) {
  const ByteSet upperCase = byteRange('A', 'Z');
  const ByteSet lowerCase = byteRange('a', 'z');
  const ByteSet digit = byteRange('0', '9');
  const ByteSet alpha = upperCase | lowerCase;
  const ByteSet graph = byteRange(0x21, 0x7e);
  if (name == "alpha") return alpha;
  if (name == "upper") return upperCase;
  if (name == "lower") return lowerCase;
  if (name == "digit") return digit;
  if (name == "alnum") return alpha | digit;
  if (name == "xdigit") return digit | byteRange('A', 'F') | byteRange('a', 'f');
  if (name == "space") return byteRange('\t', '\r') | byteRange(' ', ' ');
  if (name == "blank") return byteRange('\t', '\t') | byteRange(' ', ' ');
  if (name == "print") return byteRange(0x20, 0x7e);
  if (name == "graph") return graph;
  if (name == "punct") return graph & ~(alpha | digit);
  if (name == "cntrl") return byteRange(0x00, 0x1f) | byteRange(0x7f, 0x7f);
  return std::nullopt;
}

// The bytes of a name that regexec takes for a set of upper-case bytes the
// pattern gave: those whose upper case is in it.
ByteSet folded(const ByteSet& set) {
  ByteSet out;
  for (unsigned c = 0; c < 256; ++c) {
    if (set.test(upper(static_cast<unsigned char>(c)))) out.set(c);
  }
  return out;
}

const ByteSet& wordBytes() {
  static const ByteSet set = [] {
    ByteSet s;
    for (unsigned c = 0; c < 256; ++c) s[c] = isWordByte(static_cast<unsigned char>(c));
    return s;
  }();
  return set;
}

// A pattern as regcomp builds it: the bytes one position takes, the anchors,
// and the operators over them.
struct Node {
  enum class Kind { kBytes, kBegin, kEnd, kWordEdge, kNotWordEdge, kWordStart, kWordEnd, kConcat, kAlt, kRepeat };
  Kind kind = Kind::kConcat;
  ByteSet bytes;            // kBytes: the name's bytes it takes
  std::vector<Node> kids;   // kConcat, kAlt; kRepeat: the one repeated
  int min = 0, max = 0;     // kRepeat; max -1: no end
  // Filled by annotate(): whether it may match nothing, and the bytes that
  // can be the first and the last it takes.
  bool nullable = false;
  ByteSet first, last;
};

Node bytesNode(const ByteSet& set) {
  Node n;
  n.kind = Node::Kind::kBytes;
  n.bytes = set;
  return n;
}
Node anchorNode(Node::Kind kind) {
  Node n;
  n.kind = kind;
  return n;
}

void annotate(Node* n) {
  for (Node& k : n->kids) annotate(&k);
  switch (n->kind) {
    case Node::Kind::kBytes:
      n->nullable = false;
      n->first = n->last = n->bytes;
      return;
    case Node::Kind::kConcat:
      n->nullable = true;
      for (const Node& k : n->kids) {
        n->first |= k.first;
        if (!k.nullable) {
          n->nullable = false;
          break;
        }
      }
      for (auto k = n->kids.rbegin(); k != n->kids.rend(); ++k) {
        n->last |= k->last;
        if (!k->nullable) break;
      }
      return;
    case Node::Kind::kAlt:
      for (const Node& k : n->kids) {
        n->nullable = n->nullable || k.nullable;
        n->first |= k.first;
        n->last |= k.last;
      }
      return;
    case Node::Kind::kRepeat:
      n->nullable = n->min == 0 || n->kids[0].nullable;
      n->first = n->kids[0].first;
      n->last = n->kids[0].last;
      return;
    default:  // an anchor takes no byte
      n->nullable = true;
      return;
  }
}

// Reads a pattern as glibc's regcomp reads an extended expression with
// REG_ICASE in the C locale (posix/regcomp.c: peek_token, parse_reg_exp and
// what they call), token by token, refusing what it refuses with its
// message, and what RE2 cannot match as it did with words of our own.
class Reader {
 public:
  explicit Reader(std::string_view rx) : raw_(rx) {
    upper_.reserve(rx.size());
    for (char c : rx) upper_ += static_cast<char>(upper(static_cast<unsigned char>(c)));
  }

  // The pattern's tree; nullopt with *error set when it is refused.
  std::optional<Node> Read(std::string* error) {
    fetch();
    Node root = regExp(0);
    if (failed()) {
      *error = error_;
      return std::nullopt;
    }
    annotate(&root);
    return root;
  }

  // The first escaped letter read that is neither one of the C library's
  // classes nor anchors ("\d"); 0 for none.
  unsigned char EscapedLetter() const { return escapedLetter_; }

 private:
  enum class Tok {
    kChar, kTrailingBackslash, kBackRef, kAlt, kStar, kPlus, kQuestion, kOpenBrace, kCloseBrace, kOpen, kClose,
    kBracket, kPeriod, kAnchor, kClass, kEnd
  };
  struct Token {
    Tok type = Tok::kEnd;
    unsigned char c = 0;  // kChar: the byte (upper case unless escaped); kClass: w W s S
    bool escapedLetter = false;
    Node::Kind anchor = Node::Kind::kBegin;
    std::size_t at = 0, len = 0;
  };

  bool failed() const { return !error_.empty(); }
  void fail(std::string words) {
    if (!failed()) error_ = std::move(words);
  }
  std::string_view fragment(std::size_t from, std::size_t to) const {
    return raw_.substr(from, std::min(to, raw_.size()) - from);
  }

  // peek_token for extended syntax: an escaped character is itself (the
  // byte as written), except the GNU operators and back-references.
  Token peek(std::size_t i) const {
    Token t;
    t.at = i;
    if (i >= raw_.size()) return t;
    t.len = 1;
    t.type = Tok::kChar;
    t.c = static_cast<unsigned char>(upper_[i]);
    if (t.c == '\\') {
      if (i + 1 >= raw_.size()) {
        t.type = Tok::kTrailingBackslash;
        return t;
      }
      t.len = 2;
      const auto e = static_cast<unsigned char>(raw_[i + 1]);
      t.c = e;
      if (e >= '1' && e <= '9') {
        t.type = Tok::kBackRef;
      } else if (e == 'w' || e == 'W' || e == 's' || e == 'S') {
        t.type = Tok::kClass;
      } else if (e == 'b' || e == 'B' || e == '<' || e == '>' || e == '`' || e == '\'') {
        t.type = Tok::kAnchor;
        t.anchor = e == 'b'    ? Node::Kind::kWordEdge
                   : e == 'B'  ? Node::Kind::kNotWordEdge
                   : e == '<'  ? Node::Kind::kWordStart
                   : e == '>'  ? Node::Kind::kWordEnd
                   : e == '`'  ? Node::Kind::kBegin
                               : Node::Kind::kEnd;
      } else {
        t.escapedLetter = isLetter(e);
      }
      return t;
    }
    switch (t.c) {
      case '|': t.type = Tok::kAlt; break;
      case '*': t.type = Tok::kStar; break;
      case '+': t.type = Tok::kPlus; break;
      case '?': t.type = Tok::kQuestion; break;
      case '{': t.type = Tok::kOpenBrace; break;
      case '}': t.type = Tok::kCloseBrace; break;
      case '(': t.type = Tok::kOpen; break;
      case ')': t.type = Tok::kClose; break;
      case '[': t.type = Tok::kBracket; break;
      case '.': t.type = Tok::kPeriod; break;
      case '^':
        t.type = Tok::kAnchor;
        t.anchor = Node::Kind::kBegin;
        break;
      case '$':
        t.type = Tok::kAnchor;
        t.anchor = Node::Kind::kEnd;
        break;
      default: break;
    }
    return t;
  }
  void fetch() {
    tok_ = peek(pos_);
    pos_ += tok_.len;
  }
  // Where a branch ends: '|', the end, or a ')' inside a group.
  bool branchEnds(int nest) const {
    return tok_.type == Tok::kAlt || tok_.type == Tok::kEnd || (nest > 0 && tok_.type == Tok::kClose);
  }

  Node regExp(int nest) {
    Node alt;
    alt.kind = Node::Kind::kAlt;
    alt.kids.push_back(branchEnds(nest) ? Node{} : branch(nest));
    while (!failed() && tok_.type == Tok::kAlt) {
      fetch();
      alt.kids.push_back(branchEnds(nest) ? Node{} : branch(nest));
    }
    return alt;
  }

  Node branch(int nest) {
    Node concat;
    concat.kind = Node::Kind::kConcat;
    while (!failed() && !branchEnds(nest)) concat.kids.push_back(expression(nest));
    return concat;
  }

  Node expression(int nest) {
    Node atom;
    switch (tok_.type) {
      case Tok::kChar:
        // An escaped letter is the byte as written, which the name (read in
        // upper case) meets only if it is a capital.
        if (tok_.escapedLetter && escapedLetter_ == 0) escapedLetter_ = tok_.c;
        atom = bytesNode(folded(ByteSet().set(tok_.c)));
        break;
      case Tok::kClose:  // a ')' that closes no group is a character
      case Tok::kCloseBrace:
        atom = bytesNode(folded(ByteSet().set(tok_.c)));
        break;
      case Tok::kOpen:
        atom = group(nest + 1);
        break;
      case Tok::kBracket:
        atom = bracket();
        break;
      case Tok::kPeriod:
        atom = bytesNode(byteRange(0x01, 0xff));  // any byte but NUL, a line feed too
        break;
      case Tok::kClass: {
        const bool space = tok_.c == 's' || tok_.c == 'S';
        ByteSet set = space ? *classBytes("space") : *classBytes("alnum") | ByteSet().set('_');
        if (tok_.c == 'W' || tok_.c == 'S') set = ~set;
        atom = bytesNode(folded(set));
        break;
      }
      case Tok::kAnchor: {
        // An anchor takes no repetition: a '*' after it starts an expression.
        Node anchor = anchorNode(tok_.anchor);
        fetch();
        return anchor;
      }
      case Tok::kBackRef:
        fail(fmt::format(
            "\"\\{}\" is a back-reference (not taken): write the alternatives out (\"(a|b)\\1\" as \"aa|bb\") or "
            "use a list group",
            static_cast<char>(tok_.c)));
        return {};
      case Tok::kStar:
      case Tok::kPlus:
      case Tok::kQuestion:
      case Tok::kOpenBrace:
        fail(kBadRepeat);
        return {};
      case Tok::kTrailingBackslash:
        fail(kTrailingBackslash);
        return {};
      case Tok::kAlt:
      case Tok::kEnd:
        return {};  // not reached: a branch ends there
    }
    if (failed()) return {};
    fetch();
    while (!failed() && (tok_.type == Tok::kStar || tok_.type == Tok::kPlus || tok_.type == Tok::kQuestion ||
                         tok_.type == Tok::kOpenBrace)) {
      atom = repetition(std::move(atom));
    }
    return atom;
  }

  // After '(' (the current token): the group up to its ')', which stays the
  // current token.
  Node group(int nest) {
    fetch();
    if (tok_.type == Tok::kClose) return Node{};
    Node inner = regExp(nest);
    if (!failed() && tok_.type != Tok::kClose) fail(kUnmatchedParen);
    return inner;
  }

  // fetch_number: a count of a bound up to ',' or '}': -1 for none, -2
  // for what is not a number.
  int number() {
    int num = -1;
    for (;;) {
      fetch();
      if (tok_.type == Tok::kEnd) return -2;
      if (tok_.type == Tok::kCloseBrace || (tok_.type == Tok::kChar && tok_.c == ',')) return num;
      const bool digit = tok_.type == Tok::kChar && tok_.c >= '0' && tok_.c <= '9';
      num = !digit || num == -2 ? -2 : num == -1 ? tok_.c - '0' : std::min(kDupMax + 1, num * 10 + (tok_.c - '0'));
    }
  }

  // The repetition operator that is the current token, over elem.
  Node repetition(Node elem) {
    const std::size_t from = tok_.at;
    int min = 0, max = -1;
    if (tok_.type == Tok::kOpenBrace) {
      min = number();
      if (min == -1) {
        if (tok_.type == Tok::kChar && tok_.c == ',') {
          min = 0;  // "{,n}" is "{0,n}"
        } else {
          fail(kBadBound);  // "{}"
          return {};
        }
      }
      if (min != -2) {
        max = tok_.type == Tok::kCloseBrace ? min : tok_.type == Tok::kChar && tok_.c == ',' ? number() : -2;
      }
      if (min == -2 || max == -2) {
        fail(tok_.type == Tok::kEnd ? kUnmatchedBrace : kBadBound);
        return {};
      }
      if ((max != -1 && min > max) || tok_.type != Tok::kCloseBrace) {
        fail(kBadBound);
        return {};
      }
      if ((max == -1 ? min : max) > kDupMax) {
        fail(kTooBig);
        return {};
      }
      if (std::max(min, max) > kSourcePatternMaxCount) {
        fail(fmt::format("the count in \"{}\" is more than {} (a source name is far shorter)", fragment(from, pos_),
                         kSourcePatternMaxCount));
        return {};
      }
    } else {
      min = tok_.type == Tok::kPlus ? 1 : 0;
      max = tok_.type == Tok::kQuestion ? 1 : -1;
    }
    fetch();
    if (min == 0 && max == 0) return Node{};  // regcomp drops it: it matches nothing, here
    Node rep;
    rep.kind = Node::Kind::kRepeat;
    rep.min = min;
    rep.max = max;
    rep.kids.push_back(std::move(elem));
    return rep;
  }

  // The bracket expression whose '[' is the current token, as
  // parse_bracket_exp reads it: a backslash is an ordinary character,
  // ranges go by byte value.
  enum class BTok { kChar, kRange, kClose, kHat, kCollating, kEquivalence, kClass, kEnd };
  struct BracketToken {
    BTok type = BTok::kEnd;
    unsigned char c = 0;
    std::size_t len = 0;
  };
  BracketToken bracketPeek(std::size_t i) const {
    BracketToken t;
    if (i >= raw_.size()) return t;
    t.c = static_cast<unsigned char>(upper_[i]);
    t.len = 1;
    t.type = BTok::kChar;
    if (t.c == '[') {
      const char next = i + 1 < raw_.size() ? upper_[i + 1] : '\0';
      if (next == '.' || next == '=' || next == ':') {
        t.type = next == '.' ? BTok::kCollating : next == '=' ? BTok::kEquivalence : BTok::kClass;
        t.c = static_cast<unsigned char>(next);
        t.len = 2;
      }
      return t;
    }
    if (t.c == '-') t.type = BTok::kRange;
    if (t.c == ']') t.type = BTok::kClose;
    if (t.c == '^') t.type = BTok::kHat;
    return t;
  }

  struct Element {
    enum class Kind { kByte, kCollating, kEquivalence, kClass } kind = Kind::kByte;
    unsigned char c = 0;
    std::string name;
  };

  // parse_bracket_symbol: the name after "[." "[=" or "[:" up to the same
  // character and ']' (at most 31 bytes); class names as written, the others
  // in upper case.
  bool bracketSymbol(BTok type, unsigned char delim, Element* e) {
    if (pos_ >= raw_.size()) return false;
    for (int i = 0;; ++i) {
      if (i >= 32) return false;
      const char ch = type == BTok::kClass ? raw_[pos_] : upper_[pos_];
      ++pos_;
      if (pos_ >= raw_.size()) return false;
      if (static_cast<unsigned char>(ch) == delim && upper_[pos_] == ']') break;
      e->name += ch;
    }
    ++pos_;
    e->kind = type == BTok::kClass ? Element::Kind::kClass
              : type == BTok::kEquivalence ? Element::Kind::kEquivalence
                                           : Element::Kind::kCollating;
    return true;
  }

  // parse_bracket_element; "" or regcomp's message.
  const char* bracketElement(const BracketToken& t, bool acceptHyphen, Element* e) {
    pos_ += t.len;
    if (t.type == BTok::kCollating || t.type == BTok::kEquivalence || t.type == BTok::kClass) {
      return bracketSymbol(t.type, t.c, e) ? "" : kUnmatchedBracket;
    }
    if (t.type == BTok::kRange && !acceptHyphen && bracketPeek(pos_).type != BTok::kClose) return kBadRange;
    e->kind = Element::Kind::kByte;
    e->c = t.c;
    return "";
  }

  // A collating symbol or an equivalence class in the C locale: one
  // character, that character.
  static std::optional<unsigned char> singleCharacter(const Element& e) {
    if (e.kind == Element::Kind::kByte) return e.c;
    if (e.name.size() != 1) return std::nullopt;
    return static_cast<unsigned char>(e.name[0]);
  }

  Node bracket() {
    ByteSet set;
    bool negated = false;
    BracketToken t = bracketPeek(pos_);
    if (t.type == BTok::kHat) {
      negated = true;
      pos_ += t.len;
      t = bracketPeek(pos_);
    }
    if (t.type == BTok::kEnd) {  // "[" or "[^" ends the pattern
      fail(kBadPattern);
      return {};
    }
    if (t.type == BTok::kClose) t.type = BTok::kChar;  // a first ']' is a character
    for (bool first = true;; first = false) {
      Element start;
      if (const char* err = bracketElement(t, first, &start); *err != '\0') {
        fail(err);
        return {};
      }
      t = bracketPeek(pos_);
      bool range = false;
      BracketToken t2;
      if (start.kind != Element::Kind::kClass && start.kind != Element::Kind::kEquivalence) {
        if (t.type == BTok::kEnd) {
          fail(kUnmatchedBracket);
          return {};
        }
        if (t.type == BTok::kRange) {
          pos_ += t.len;
          t2 = bracketPeek(pos_);
          if (t2.type == BTok::kEnd) {
            fail(kUnmatchedBracket);
            return {};
          }
          if (t2.type == BTok::kClose) {
            pos_ -= t.len;  // a '-' before the closing ']' is a character
            t.type = BTok::kChar;
          } else {
            range = true;
          }
        }
      }
      if (range) {
        Element end;
        if (const char* err = bracketElement(t2, true, &end); *err != '\0') {
          fail(err);
          return {};
        }
        t = bracketPeek(pos_);
        if (start.kind == Element::Kind::kClass || start.kind == Element::Kind::kEquivalence ||
            end.kind == Element::Kind::kClass || end.kind == Element::Kind::kEquivalence) {
          fail(kBadRange);
          return {};
        }
        const std::optional<unsigned char> lo = singleCharacter(start), hi = singleCharacter(end);
        if (!lo || !hi) {
          fail(kBadCollation);
          return {};
        }
        if (*lo > *hi) {
          fail(kBadRange);
          return {};
        }
        set |= byteRange(*lo, *hi);
      } else if (start.kind == Element::Kind::kClass) {
        // With REG_ICASE regcomp takes "upper" and "lower" for "alpha".
        const std::string name = start.name == "upper" || start.name == "lower" ? "alpha" : start.name;
        const std::optional<ByteSet> bytes = classBytes(name);
        if (!bytes) {
          fail(kBadClass);
          return {};
        }
        set |= *bytes;
      } else {
        const std::optional<unsigned char> c = singleCharacter(start);
        if (!c) {
          fail(kBadCollation);
          return {};
        }
        set.set(*c);
      }
      if (t.type == BTok::kEnd) {
        fail(kUnmatchedBracket);
        return {};
      }
      if (t.type == BTok::kClose) break;
    }
    pos_ += t.len;  // the ']'; the current token is still the '['
    return bytesNode(folded(negated ? ~set : set));
  }

  std::string_view raw_;
  std::string upper_;  // the pattern in upper case, as regcomp reads most of it
  unsigned char escapedLetter_ = 0;  // the first escaped letter that is neither class nor anchor
  std::size_t pos_ = 0;
  Token tok_;
  std::string error_;
};

// Writes the tree in RE2's syntax (Latin-1, case-sensitive, Perl's
// operators): each position as the exact bytes it takes, every group
// without capture.
class Writer {
 public:
  // The pattern for RE2; "" with *error set for an anchor RE2 lacks.
  std::string Write(const Node& root, std::string* error) {
    write(root);
    if (!error_.empty()) *error = error_;
    return out_;
  }

 private:
  void byteOut(unsigned c) {
    if (c < 128 && isWordByte(static_cast<unsigned char>(c))) {
      out_ += static_cast<char>(c);
    } else {
      out_ += fmt::format("\\x{{{:02x}}}", c);
    }
  }
  void setOut(const ByteSet& set) {
    if (set.none()) {
      out_ += "[^\\x{00}-\\x{ff}]";
      return;
    }
    if (set.count() == 1) {
      unsigned c = 0;
      while (!set.test(c)) ++c;
      if (c < 0x80) {
        byteOut(c);
        return;
      }
      // RE2 (as Debian 12 ships it) reads a literal byte past 0x7f as UTF-8
      // once it has factored it out of alternatives that start with it
      // ("\xff\xff|\xff" then matches no 0xff); in a class it stays a
      // byte. The class also takes NUL, which Matches never passes on.
      out_ += "[\\x{00}";
      byteOut(c);
      out_ += ']';
      return;
    }
    out_ += '[';
    for (unsigned c = 0; c < 256;) {
      if (!set.test(c)) {
        ++c;
        continue;
      }
      unsigned end = c;
      while (end + 1 < 256 && set.test(end + 1)) ++end;
      byteOut(c);
      if (end > c) {
        out_ += '-';
        byteOut(end);
      }
      c = end + 1;
    }
    out_ += ']';
  }
  void atomOut(const Node& n) {
    if (n.kind == Node::Kind::kBytes) {
      setOut(n.bytes);
      return;
    }
    out_ += "(?:";
    write(n);
    out_ += ')';
  }

  void write(const Node& n) {
    switch (n.kind) {
      case Node::Kind::kBytes: setOut(n.bytes); return;
      case Node::Kind::kBegin: out_ += "\\A"; return;
      case Node::Kind::kEnd: out_ += "\\z"; return;
      case Node::Kind::kWordEdge: out_ += "\\b"; return;
      case Node::Kind::kNotWordEdge: out_ += "\\B"; return;
      case Node::Kind::kWordStart:
      case Node::Kind::kWordEnd:
        // Only in a sequence (below), where what stands beside it is known.
        wordAnchorRefused(n.kind);
        return;
      case Node::Kind::kAlt:
        for (std::size_t i = 0; i < n.kids.size(); ++i) {
          if (i > 0) out_ += '|';
          write(n.kids[i]);
        }
        return;
      case Node::Kind::kRepeat:
        atomOut(n.kids[0]);
        if (n.min == 0 && n.max == -1) {
          out_ += '*';
        } else if (n.min == 1 && n.max == -1) {
          out_ += '+';
        } else if (n.min == 0 && n.max == 1) {
          out_ += '?';
        } else if (n.max == -1) {
          out_ += fmt::format("{{{},}}", n.min);
        } else if (n.min == n.max) {
          out_ += fmt::format("{{{}}}", n.min);
        } else {
          out_ += fmt::format("{{{},{}}}", n.min, n.max);
        }
        return;
      case Node::Kind::kConcat:
        sequence(n.kids);
        return;
    }
  }

  // A sequence. "\<" (a word starts: no word character before, one after)
  // is "\b" where what follows can only start with a word character, and
  // "\>" likewise where what comes before can only end with one; elsewhere
  // RE2 has no form for them.
  void sequence(const std::vector<Node>& kids) {
    const std::size_t n = kids.size();
    // after[i]: whether kids[i..] may match nothing, and their first bytes.
    std::vector<bool> afterNullable(n + 1, true);
    std::vector<ByteSet> afterFirst(n + 1);
    for (std::size_t i = n; i-- > 0;) {
      afterNullable[i] = kids[i].nullable && afterNullable[i + 1];
      afterFirst[i] = kids[i].nullable ? kids[i].first | afterFirst[i + 1] : kids[i].first;
    }
    bool beforeNullable = true;
    ByteSet beforeLast;
    for (std::size_t i = 0; i < n; ++i) {
      const Node& k = kids[i];
      if (k.kind == Node::Kind::kWordStart || k.kind == Node::Kind::kWordEnd) {
        const bool start = k.kind == Node::Kind::kWordStart;
        const bool exact = start ? !afterNullable[i + 1] && (afterFirst[i + 1] & ~wordBytes()).none()
                                 : !beforeNullable && (beforeLast & ~wordBytes()).none();
        if (!exact) {
          wordAnchorRefused(k.kind);
          return;
        }
        out_ += "\\b";
      } else if (k.kind == Node::Kind::kAlt) {
        atomOut(k);
      } else {
        write(k);
      }
      beforeLast = k.nullable ? beforeLast | k.last : k.last;
      beforeNullable = beforeNullable && k.nullable;
    }
  }

  void wordAnchorRefused(Node::Kind kind) {
    if (!error_.empty()) return;
    error_ = kind == Node::Kind::kWordStart
                 ? "\"\\<\" (a word starts) is taken only right before what can only start with a letter, a digit "
                   "or \"_\"; write \"\\b\" (a word's edge) instead"
                 : "\"\\>\" (a word ends) is taken only right after what can only end with a letter, a digit or "
                   "\"_\"; write \"\\b\" (a word's edge) instead";
  }

  std::string out_;
  std::string error_;
};

// What an escaped letter that is neither class nor anchor selects here, and
// what to write for what it means elsewhere ("\d" a digit, "\A" the start).
std::string escapedLetterWords(unsigned char c) {
  const bool capital = c >= 'A' && c <= 'Z';
  const char lower = static_cast<char>(capital ? c + 32 : c);
  const std::string meaning =
      capital ? fmt::format("here \"\\{0}\" is no class and no anchor but the letter {0} or {1}", static_cast<char>(c),
                            lower)
              : fmt::format("here \"\\{}\" is no class and no anchor but a position no character fills, so that "
                            "the part of the pattern that holds it matches no name",
                            static_cast<char>(c));
  const char* instead = "";
  switch (c) {
    case 'A': instead = "to anchor at the start of the name write \"^\"; for the letter, write it alone"; break;
    case 'Z': instead = "to anchor at the end of the name write \"$\"; for the letter, write it alone"; break;
    case 'z': instead = "to anchor at the end of the name write \"$\""; break;
    case 'd': instead = "for a digit write [0-9] or [[:digit:]]"; break;
    case 'D': instead = "for anything but a digit write [^0-9]; for the letter, write it alone"; break;
    default:
      instead = capital ? "for the letter, write it alone"
                        : "for the letter, write it alone; for a class of characters write a bracket expression such "
                          "as [[:digit:]] or [[:space:]]";
  }
  return meaning + "; " + instead;
}

// RE2's options for a translated pattern, with the memory it may use.
re2::RE2::Options re2Options(std::int64_t maxMem) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_posix_syntax(false);  // Perl's \A \z \b \B and (?:)
  options.set_longest_match(true);  // leftmost-longest, as POSIX matches
  options.set_case_sensitive(true);  // cases are folded above, by ASCII's rules only
  options.set_never_capture(true);
  options.set_log_errors(false);
  options.set_max_mem(maxMem);
  return options;
}

// The memory of the compile that judges a pattern: room for a program of
// kSourcePatternMaxProgram instructions and no more. RE2 (2022-06-01) gives
// the forward program 2/3 of max_mem and 8 bytes an instruction (less its
// Prog record), and its compiler gives up (ErrorPatternTooLarge) once the
// program passes that, walking the pattern at most twice as many steps:
// measured, a max_mem of 12 x (n + 54) bytes takes a program of n
// instructions and stops one past it. The few dozen instructions of slack
// here are refused by the ProgramSize test that follows it.
constexpr std::int64_t kJudgeMaxMem = std::int64_t{12} * (kSourcePatternMaxProgram + 96);

// The words for a program past the bound: size says how large it is,
// written out after "instructions" (", ..." or "").
std::string programWords(const std::string& size, const std::string& written = "") {
  return fmt::format(
      "its program (its counted parts and bracket expressions written out) {} instructions{}; at most {} are "
      "taken: write fewer or smaller counts (\"{{1,63}}\" rather than \"{{1,1000}}\"), fewer alternatives or "
      "shorter bracket expressions, or list the names in a group of the kind \"List of sources\"",
      size, written, kSourcePatternMaxProgram);
}

// The words for a translated pattern that RE2 refuses.
std::string re2Words(const re2::RE2& re) {
  switch (re.error_code()) {
    case re2::RE2::ErrorRepeatSize:
      return fmt::format("its repetition counts, nested in each other, multiply to more than {}; lower them",
                         kSourcePatternMaxCount);
    case re2::RE2::ErrorPatternTooLarge:
      return programWords(fmt::format("would be more than {}", kSourcePatternMaxProgram));
    default:
      return "it could not be compiled: " + re.error();
  }
}

// The parts of n once its counts are written out, as RE2's simplifier
// writes them before its compiler (and the compiler's bound) runs: each
// count's copies ("x{m,}" m copies and a loop), each part counted, anchors and
// positions no character fills among them; saturating.
std::uint64_t writtenOut(const Node& n) {
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t inner = 0;
  for (const Node& k : n.kids) inner = std::min(kCap, inner + writtenOut(k));
  if (n.kind != Node::Kind::kRepeat) return 1 + inner;
  const auto copies = static_cast<std::uint64_t>(n.max == -1 ? n.min + 1 : n.max);
  return 1 + std::min(kCap, inner * copies);
}

// The most the counts ("{m,n}", as written for RE2) nested in n multiply to;
// RE2 refuses a product past kSourcePatternMaxCount as it parses, before it
// writes anything out.
std::uint64_t nestedCounts(const Node& n) {
  std::uint64_t most = 1;
  for (const Node& k : n.kids) most = std::max(most, nestedCounts(k));
  if (n.kind != Node::Kind::kRepeat) return most;
  const bool braces = !((n.min == 0 || n.min == 1) && n.max == -1) && !(n.min == 0 && n.max == 1);
  if (!braces) return most;
  return std::min<std::uint64_t>(most * static_cast<std::uint64_t>(n.max == -1 ? n.min : n.max), std::uint64_t{1} << 40);
}

// The most parts a pattern may have written out. RE2 writes a pattern's
// counts out in full before its compiler's bound applies (".{1,1000}" fifty
// times: 100,000 parts, 200 ms and 14 MiB before it is refused), so a pattern
// whose program is bound to be far past kSourcePatternMaxProgram is refused
// before RE2 sees it. Twice the program bound: a program has about one
// instruction a part, fewer where RE2 shares the common starts of
// alternatives ("(web-001|web-002|...){1,20}").
constexpr std::uint64_t kMaxWrittenOut = 2 * static_cast<std::uint64_t>(kSourcePatternMaxProgram);

// rx as a stored pattern is read, in RE2's syntax; nullopt with *problem set
// when it cannot be read. *escapedLetter: the first escaped letter that is
// neither class nor anchor, 0 for none.
std::optional<std::string> translate(std::string_view rx, std::string* problem, unsigned char* escapedLetter) {
  if (rx.size() > kSourcePatternMaxBytes) {
    *problem = fmt::format(
        "the pattern is {} bytes long; at most {} are taken: for a long list of names make a group of the kind "
        "\"List of sources\"",
        rx.size(), kSourcePatternMaxBytes);
    return std::nullopt;
  }
  if (rx.find('\0') != std::string_view::npos) {
    *problem = "the pattern holds a NUL byte";
    return std::nullopt;
  }
  Reader reader(rx);
  std::optional<Node> tree = reader.Read(problem);
  if (!tree) return std::nullopt;
  *escapedLetter = reader.EscapedLetter();
  if (const std::uint64_t parts = writtenOut(*tree);
      parts > kMaxWrittenOut && nestedCounts(*tree) <= static_cast<std::uint64_t>(kSourcePatternMaxCount)) {
    *problem = programWords(fmt::format("would be far more than {}", kSourcePatternMaxProgram),
                            fmt::format(" (its counts write out {} parts)",
                                        parts >= (std::uint64_t{1} << 40) ? std::string("more than 10^12")
                                                                          : std::to_string(parts)));
    return std::nullopt;
  }
  std::string error;
  std::string translated = Writer().Write(*tree, &error);
  if (!error.empty()) {
    *problem = std::move(error);
    return std::nullopt;
  }
  return translated;
}

// The matcher of a pattern text while any user holds it: the users of one
// text at the same time (storage's statements, the alerter's reads) share
// one compile.
struct SharedMatcher {
  std::mutex mu;
  // Guarded by mu (held while it is compiled, so that a second caller waits
  // for the first one's).
  std::weak_ptr<const re2::RE2> re;
};

// The verdict on a pattern text, computed once per text (the memo below).
struct Verdict {
  std::string stored;  // why the stored reading refuses it; "" when it is taken
  std::string fresh;   // why a new pattern is refused; "" when it is taken
  std::string advice;  // SourcePatternAdvice
  std::shared_ptr<SharedMatcher> matcher = std::make_shared<SharedMatcher>();
};

// Reads rx and compiles it within the program bound: RE2's compiler stops as
// soon as the program passes it, so a pattern too large costs no more than
// one at the bound.
Verdict judge(std::string_view rx) {
  Verdict v;
  unsigned char escaped = 0;
  std::optional<std::string> translated = translate(rx, &v.stored, &escaped);
  if (translated) {
    const re2::RE2 re(*translated, re2Options(kJudgeMaxMem));
    if (!re.ok()) {
      v.stored = re2Words(re);
    } else if (re.ProgramSize() > kSourcePatternMaxProgram) {
      v.stored = programWords(fmt::format("is {}", re.ProgramSize()));
    }
  }
  if (!v.stored.empty()) {
    v.fresh = v.stored;
  } else if (escaped != 0) {
    const std::string words = escapedLetterWords(escaped);
    v.fresh = fmt::format("\"\\{}\" is not taken: {}", static_cast<char>(escaped), words);
    v.advice = fmt::format(
        "this pattern selects what it always did, but a pattern saved now may not use \"\\{}\": {}",
        static_cast<char>(escaped), words);
  }
  return v;
}

// The verdicts of the last texts judged: the pages judge every group's
// pattern on every view, storage before every read of a group.
constexpr std::size_t kVerdictsKept = 1024;

std::shared_ptr<const Verdict> verdictOf(std::string_view rx) {
  static TextMemo<Verdict> memo(kVerdictsKept, judge);
  // A text past the length bound is refused at its length, at no cost; it
  // takes no room in the memo.
  if (rx.size() > kSourcePatternMaxBytes) return std::make_shared<const Verdict>(judge(rx));
  return memo.Get(rx);
}

}  // namespace

std::optional<SourcePattern> SourcePattern::Compile(std::string_view rx, std::string* problem) {
  const std::shared_ptr<const Verdict> verdict = verdictOf(rx);
  if (!verdict->stored.empty()) {
    *problem = verdict->stored;
    return std::nullopt;
  }
  SharedMatcher& shared = *verdict->matcher;
  std::lock_guard lock(shared.mu);
  if (std::shared_ptr<const re2::RE2> re = shared.re.lock()) return SourcePattern(std::move(re));
  std::string error;
  unsigned char escaped = 0;
  std::optional<std::string> translated = translate(rx, &error, &escaped);
  if (!translated) {  // not reached: the verdict read it
    *problem = std::move(error);
    return std::nullopt;
  }
  auto re = std::make_shared<const re2::RE2>(*translated, re2Options(kSourcePatternMaxMem));
  if (!re->ok()) {
    *problem = re2Words(*re);
    return std::nullopt;
  }
  shared.re = re;
  return SourcePattern(std::move(re));
}

bool SourcePattern::Matches(std::string_view name) const {
  // The C library saw a name up to its first NUL.
  name = name.substr(0, name.find('\0'));
  return re2::RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *re_);
}

const std::string& SourcePattern::Translated() const { return re_->pattern(); }

int SourcePattern::ProgramSize() const { return re_->ProgramSize(); }

bool SourcePatternMalformed(std::string_view problem) {
  for (const char* message : {kBadRepeat, kTrailingBackslash, kUnmatchedParen, kUnmatchedBracket, kBadRange, kBadClass,
                              kBadCollation, kBadBound, kUnmatchedBrace, kTooBig, kBadPattern}) {
    if (problem == message) return true;
  }
  return false;
}

std::string SourcePatternProblem(std::string_view rx) { return verdictOf(rx)->fresh; }

std::string StoredSourcePatternProblem(std::string_view rx) { return verdictOf(rx)->stored; }

std::string SourcePatternAdvice(std::string_view rx) { return verdictOf(rx)->advice; }

}  // namespace models
