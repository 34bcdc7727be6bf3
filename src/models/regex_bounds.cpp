#include "models/regex_bounds.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "util/utf8.h"

namespace models {
namespace {

// Counts saturate here, far above every bound, so that no product overflows.
constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
// regcomp refuses a count above RE_DUP_MAX (0x7fff); its reading stops
// growing a number at one more.
constexpr std::int64_t kDupMaxPlusOne = 0x8000;

std::uint64_t mulCapped(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kCap / b ? kCap : std::min(kCap, a * b);
}
std::uint64_t addCapped(std::uint64_t a, std::uint64_t b) { return std::min(kCap, a + b); }

// One element of a branch (an atom, a group, a repetition of either), as
// the parts of regcomp's work it stands for. An element is nullable when it
// may match nothing (an anchor, "x?", "x*", "x{0,n}", a group with such an
// alternative). regcomp works out, for each of its nodes, the nodes reachable
// without taking a character (a closure), and copies the closure of every
// anchor once for each condition it carries: a run of nullable elements
// costs the square of its length, and each anchor in it that square again.
struct Element {
  std::uint64_t size = 0;     // nodes once every repetition is expanded
  std::uint64_t product = 1;  // the largest product of counts nested in it
  std::uint64_t anchors = 0;  // anchors once expanded
  bool nullable = false;
  std::uint64_t head = 0;     // the nodes reachable from its start without a character
  std::uint64_t tail = 0;     // the nodes of a closure that leaves it at its end
  std::uint64_t reach = 0;    // the largest closure inside it
  std::uint64_t anchorWork = 0;   // each anchor inside it times its closure squared
  std::uint64_t openAnchors = 0;  // anchors whose closure runs on past its end
};

// A branch being read: its elements folded one by one, the last kept apart
// for a repetition that may follow.
struct Branch {
  Element sum{0, 1, 0, true, 0, 0, 0, 0, 0};  // what was folded; head: its leading run
  std::uint64_t run = 0;                      // the closure open at its end
  std::uint64_t pending = 0;                  // the anchors in that closure
  bool started = false;                 // a non-nullable element was folded
  std::optional<Element> last;

  void Fold() {
    if (!last) return;
    const Element e = *last;
    last.reset();
    sum.size = addCapped(sum.size, e.size);
    sum.product = std::max(sum.product, e.product);
    sum.anchors = addCapped(sum.anchors, e.anchors);
    sum.reach = std::max(sum.reach, e.reach);
    sum.anchorWork = addCapped(sum.anchorWork, e.anchorWork);
    run = addCapped(run, e.head);
    sum.reach = std::max(sum.reach, run);
    if (!started) sum.head = addCapped(sum.head, e.head);
    if (e.nullable) {
      pending = addCapped(pending, e.anchors);
      return;
    }
    closeRun();
    started = true;
    sum.nullable = false;
    run = e.tail;
    pending = e.openAnchors;
  }
  void closeRun() { sum.anchorWork = addCapped(sum.anchorWork, mulCapped(pending, mulCapped(run, run))); }
  void Push(Element e) {
    Fold();
    last = e;
  }
  Element Done() {
    Fold();
    closeRun();
    Element out = sum;
    out.openAnchors = out.nullable ? out.anchors : pending;
    out.tail = run;
    out.reach = std::max(out.reach, run);
    return out;
  }
};

// A group being read (the pattern itself is the outermost): its finished
// branches and the one being read.
struct Frame {
  Element alts{0, 1, 0, false, 0, 0, 0, 0, 0};
  Branch branch;

  void EndBranch() {
    const Element b = branch.Done();
    branch = Branch{};
    alts.size = addCapped(alts.size, addCapped(b.size, 1));
    alts.product = std::max(alts.product, b.product);
    alts.anchors = addCapped(alts.anchors, b.anchors);
    alts.nullable = alts.nullable || b.nullable;
    alts.head = addCapped(alts.head, b.head);  // every branch is entered
    alts.tail = std::max(alts.tail, b.tail);
    alts.reach = std::max(alts.reach, b.reach);
    alts.anchorWork = addCapped(alts.anchorWork, b.anchorWork);
    alts.openAnchors = addCapped(alts.openAnchors, b.openAnchors);
  }
  Element AsGroup() {
    EndBranch();
    Element g = alts;
    g.head = addCapped(g.head, 1);
    g.reach = std::max(g.reach, g.head);
    return g;
  }
};

// One token as regcomp's reading of a bound ({m,n}) sees it: a byte, or a
// backslash and the byte after it. Only a plain '}' closes the bound; a ','
// separates its numbers escaped or not, and a digit counts escaped or not
// unless "\1" to "\9" make it a back-reference.
struct BoundToken {
  std::size_t len = 0;  // 0: the end of the pattern
  unsigned char c = 0;
  bool isChar = true;
  bool closes = false;
};

bool isGnuEscape(unsigned char c) {
  return std::string_view("123456789wWsSbB<>`'").find(static_cast<char>(c)) != std::string_view::npos;
}

// What the single-pass form of a pattern adds to it, not counted against the
// bounds of depth and size: there the pattern is judged by its own numbers.
struct Allowance {
  int depth = 0;
  std::uint64_t size = 0;
};

class Scanner {
 public:
  explicit Scanner(std::string_view rx, Allowance allowance = {}) : rx_(rx), allowance_(allowance) {}

  // The first bound the pattern is past, in words; "" when none.
  std::string Problem() {
    frames_.emplace_back();
    for (std::size_t i = 0; i < rx_.size();) i = Step(i);
    if (frames_.size() > 1) malformed_ = true;
    while (frames_.size() > 1) closeGroup();  // unclosed: regcomp refuses it, read as closed
    const Element all = frames_.back().AsGroup();
    expanded_ = all.size;
    if (const int depth = maxDepth_ - allowance_.depth; depth > kRegexMaxDepth) {
      return fmt::format("groups nest {} levels deep; at most {} are taken", depth, kRegexMaxDepth);
    }
    if (!backRef_.empty()) {
      return fmt::format(
          "it refers back to a group (\"{}\"): back-references are not taken, matching one can take minutes",
          backRef_);
    }
    if (!nullLoop_.empty()) {
      return fmt::format(
          "a part that may match nothing is repeated without end (\"{}\" after it); make the part match at least "
          "one character",
          nullLoop_);
    }
    if (alternatives_ > kRegexMaxAlternatives) {
      return fmt::format("it has {} alternatives (\"|\"); at most {} are taken", alternatives_,
                         kRegexMaxAlternatives);
    }
    if (all.product > kRegexMaxRepeatProduct) {
      return fmt::format(
          "repetition counts nested in each other multiply to {}; at most {} are taken (a source name has at most "
          "255 characters)",
          countWords(all.product), kRegexMaxRepeatProduct);
    }
    if (const std::uint64_t size = all.size - std::min(all.size, allowance_.size); size > kRegexMaxExpanded) {
      return fmt::format("its repetitions expand it to {} elements; at most {} are taken", countWords(size),
                         kRegexMaxExpanded);
    }
    if (mulCapped(all.size, all.reach) > kRegexMaxClosureWork) {
      return fmt::format(
          "{} of its {} elements may match nothing one after another (repeated optional parts); their product may "
          "be at most {}",
          countWords(all.reach), countWords(all.size), kRegexMaxClosureWork);
    }
    if (all.anchorWork > kRegexMaxAnchorWork) {
      return fmt::format(
          "its {} anchors (^ $ \\b \\B \\< \\>) border elements that may match nothing: each anchor times the "
          "square of the run it borders adds up to {}; at most {} is taken",
          countWords(all.anchors), countWords(all.anchorWork), kRegexMaxAnchorWork);
    }
    return "";
  }

  // After Problem(): the elements once every repetition is expanded.
  std::uint64_t Expanded() const { return expanded_; }

  // After Problem(): how regexec runs rx over a text in one pass. rx itself
  // when regcomp refuses it (it says why) or when each of its alternatives
  // starts with "^" or "\`" (regexec tries it at the text's start only).
  // Otherwise ".*(rx)" after the sentinel, a character no name has, run over
  // the sentinel followed by the text: regexec starts only where the
  // pattern's first character is, at the sentinel. Where rx has a "^" or
  // "\`" (which would no longer be at the text's start) "^.*(rx)" instead,
  // whose anchor costs regcomp more. A ')' in rx that closes no group (an
  // ordinary character) is escaped, so that it does not close the form's.
  RegexSinglePass SinglePassForm() const {
    if (malformed_ || anchored_) return {std::string(rx_), false};
    const bool sentinel = !startAnchor_;
    std::string form(sentinel ? kSentinelHead : kAnchorHead);
    std::size_t from = 0;
    for (std::size_t at : strayClosers_) {
      form += rx_.substr(from, at - from);
      form += "\\)";
      from = at + 1;
    }
    form += rx_.substr(from);
    form += ')';
    return {form, sentinel};
  }
  static constexpr std::string_view kSentinelHead = "\x01.*(";
  static constexpr std::string_view kAnchorHead = "^.*(";
  static_assert(kSentinelHead[0] == kRegexSentinel);

 private:
  static std::string countWords(std::uint64_t n) {
    return n >= kCap ? fmt::format("more than {}", kCap) : std::to_string(n);
  }

  Branch& branch() { return frames_.back().branch; }
  void atom(std::uint64_t size) { branch().Push(Element{size, 1, 0, false, 1, 1, 1, 0, 0}); }
  void anchor(std::uint64_t size, std::uint64_t anchors) {
    branch().Push(Element{size, 1, anchors, true, size, size, size, 0, anchors});
  }

  void closeGroup() {
    const Element group = frames_.back().AsGroup();
    frames_.pop_back();
    branch().Push(group);
  }

  // A repetition after the last element, regcomp making `copies` copies of
  // it, the first `least` of them needed; one with nothing before it
  // (regcomp refuses it) is read as a character.
  void repeat(std::uint64_t least, std::uint64_t copies, bool unbounded, std::size_t at, std::size_t len) {
    Branch& b = branch();
    if (!b.last) {
      atom(1);
      return;
    }
    Element& e = *b.last;
    const Element one = e;
    // A loop over what may match nothing makes a cycle of closures, which
    // regcomp works out again and again.
    if (unbounded && one.nullable && nullLoop_.empty()) nullLoop_ = std::string(rx_.substr(at, len));
    e.size = mulCapped(addCapped(one.size, 1), copies);
    e.product = mulCapped(one.product, copies);
    e.anchors = mulCapped(one.anchors, copies);
    if (one.nullable) {
      // Every copy may match nothing: one closure runs through them all.
      e.head = e.tail = e.reach = std::max(e.size, one.reach);
      e.openAnchors = e.anchors;
      e.anchorWork = addCapped(mulCapped(one.anchorWork, copies), mulCapped(e.anchors, mulCapped(e.size, e.size)));
      return;
    }
    // From the end of a copy a closure reaches the next one's start.
    const std::uint64_t joined = addCapped(addCapped(one.tail, one.head), 1);
    e.anchorWork = addCapped(mulCapped(one.anchorWork, copies),
                             mulCapped(mulCapped(one.openAnchors, copies), mulCapped(joined, joined)));
    e.reach = std::max(one.reach, copies > 1 ? joined : one.reach);
    e.nullable = least == 0;
    e.head = addCapped(one.head, 1);
    e.tail = copies > least ? joined : one.tail;
  }

  // Reads the element at i; returns where the next one starts.
  std::size_t Step(std::size_t i) {
    const auto c = static_cast<unsigned char>(rx_[i]);
    if (branchStart_ && frames_.size() == 1) {
      // An alternative of the pattern starts: with "^" or "\`" it matches at
      // the text's start only ("^*" and the like are refused by regcomp).
      const bool anchor = c == '^' || (c == '\\' && i + 1 < rx_.size() && rx_[i + 1] == '`');
      if (!anchor) anchored_ = false;
    }
    branchStart_ = c == '|' && frames_.size() == 1;
    switch (c) {
      case '\\': {
        if (i + 1 >= rx_.size()) {
          atom(1);  // a trailing backslash: regcomp refuses it
          malformed_ = true;
          return i + 1;
        }
        const auto e = static_cast<unsigned char>(rx_[i + 1]);
        if (e >= '1' && e <= '9' && backRef_.empty()) backRef_ = std::string(rx_.substr(i, 2));
        if (e == 'b' || e == 'B') {
          anchor(3, 2);  // a word edge is two anchors and their alternation
        } else if (e == '<' || e == '>' || e == '`' || e == '\'') {
          if (e == '`') startAnchor_ = true;
          anchor(1, 1);
        } else {
          atom(1);
        }
        return i + 2;
      }
      case '^':
        startAnchor_ = true;
        anchor(1, 1);
        return i + 1;
      case '$':
        anchor(1, 1);
        return i + 1;
      case '(':
        frames_.emplace_back();
        maxDepth_ = std::max(maxDepth_, static_cast<int>(frames_.size()) - 1);
        return i + 1;
      case ')':
        if (frames_.size() == 1) {
          atom(1);  // an unmatched ')' is an ordinary character
          strayClosers_.push_back(i);
        } else {
          closeGroup();
        }
        return i + 1;
      case '|':
        frames_.back().EndBranch();
        ++alternatives_;
        return i + 1;
      case '*':
        repeat(0, 1, true, i, 1);
        return i + 1;
      case '?':
        repeat(0, 1, false, i, 1);
        return i + 1;
      case '+':
        repeat(1, 2, true, i, 1);  // regcomp makes "x+" of two copies: "xx*"
        return i + 1;
      case '{': {
        std::size_t next = i + 1;
        bool unbounded = false;
        if (std::optional<std::pair<std::uint64_t, std::uint64_t>> count = boundCount(i, &next, &unbounded)) {
          repeat(count->first, count->second, unbounded, i, next - i);
          return next;
        }
        atom(1);  // not a bound: regcomp refuses it; read as a character
        malformed_ = true;
        return i + 1;
      }
      case '[': {
        if (std::optional<std::size_t> end = bracketEnd(i)) {
          atom(1);
          return *end;
        }
        atom(1);  // not closed: regcomp refuses it; the rest is read on
        malformed_ = true;
        return i + 1;
      }
      default: {
        // A character; one of several bytes is one element in a UTF-8 locale.
        const util::utf8::Rune r = util::utf8::Decode(rx_, i);
        const std::size_t len = r.valid ? std::max<std::size_t>(r.len, 1) : 1;
        branch().Push(Element{len, 1, 0, false, 1, 1, 1, 0, 0});
        return i + len;
      }
    }
  }

  // Where the bracket expression opened at i ends (one past its ']'), as
  // regcomp reads it: a '^' first, a ']' first is an ordinary character, a
  // backslash is an ordinary character, "[:", "[." and "[=" open a name that
  // ends at the first ":]", ".]" or "=]" within 32 bytes. None when regcomp
  // finds no end (it refuses the pattern).
  std::optional<std::size_t> bracketEnd(std::size_t i) const {
    const std::size_t n = rx_.size();
    std::size_t j = i + 1;
    if (j < n && rx_[j] == '^') ++j;
    for (bool first = true;; first = false) {
      if (j >= n) return std::nullopt;
      const char c = rx_[j];
      if (c == ']' && !first) return j + 1;
      if (c == '[' && j + 1 < n && (rx_[j + 1] == '.' || rx_[j + 1] == '=' || rx_[j + 1] == ':')) {
        const char delim = rx_[j + 1];
        std::size_t k = j + 2;
        for (int len = 0;; ++len) {
          if (len >= 32 || k >= n) return std::nullopt;
          const char ch = rx_[k++];
          if (k >= n) return std::nullopt;
          if (ch == delim && rx_[k] == ']') break;
        }
        j = k + 1;
        continue;
      }
      ++j;
    }
  }

  BoundToken boundToken(std::size_t k) const {
    if (k >= rx_.size()) return BoundToken{};
    const auto c = static_cast<unsigned char>(rx_[k]);
    if (c != '\\') return BoundToken{1, c, true, c == '}'};
    if (k + 1 >= rx_.size()) return BoundToken{1, c, false, false};
    const auto e = static_cast<unsigned char>(rx_[k + 1]);
    return BoundToken{2, e, !isGnuEscape(e), false};
  }

  // regcomp's reading of a number in a bound from k: -1 when it has no
  // digit, -2 when it is not a number; *at: past the token that ended it
  // ('}' or ','), *end: that token.
  std::int64_t fetchNumber(std::size_t* at, BoundToken* end) const {
    std::int64_t num = -1;
    for (;;) {
      const BoundToken t = boundToken(*at);
      if (t.len == 0) {
        *end = t;
        return -2;
      }
      *at += t.len;
      if (t.closes || t.c == ',') {
        *end = t;
        return num;
      }
      const bool digit = t.isChar && t.c >= '0' && t.c <= '9';
      if (!digit || num == -2) {
        num = -2;
      } else {
        num = num == -1 ? t.c - '0' : std::min(kDupMaxPlusOne, num * 10 + (t.c - '0'));
      }
    }
  }

  // The bound opened at i ({m}, {m,n}, {m,}, {,n}) as the copies needed
  // (m) and the copies regcomp makes of what it repeats: n, m for {m}, m + 1
  // for {m,} (m copies and a starred one), at least 1; *next: past its '}'.
  // None when regcomp does not take it for a bound (it refuses the pattern).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> boundCount(std::size_t i, std::size_t* next, bool* unbounded) const {
    std::size_t at = i + 1;
    BoundToken t;
    std::int64_t start = fetchNumber(&at, &t);
    if (start == -1) {
      if (t.len != 0 && !t.closes && t.c == ',') {
        start = 0;  // "{,n}" is "{0,n}"
      } else {
        return std::nullopt;  // "{}"
      }
    }
    std::int64_t end = -2;
    if (start != -2) {
      if (t.closes) {
        end = start;
      } else if (t.len != 0 && t.isChar && t.c == ',') {
        end = fetchNumber(&at, &t);
      }
    }
    if (start == -2 || end == -2) return std::nullopt;
    if ((end != -1 && start > end) || !t.closes) return std::nullopt;
    if (std::max(start, end) >= kDupMaxPlusOne) return std::nullopt;
    *next = at;
    *unbounded = end == -1;
    const std::int64_t copies = end == -1 ? (start == 0 ? 1 : start + 1) : end;
    return std::pair{static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(std::max<std::int64_t>(copies, 1))};
  }

  std::string_view rx_;
  Allowance allowance_;
  std::vector<Frame> frames_;
  int maxDepth_ = 0;
  std::size_t alternatives_ = 0;
  std::string backRef_;   // the first back-reference, as written
  std::string nullLoop_;  // the first loop over what may match nothing, as written
  std::uint64_t expanded_ = 0;
  bool branchStart_ = true;             // the next element starts an alternative of the pattern
  bool anchored_ = true;                // every alternative so far starts with an anchor
  bool startAnchor_ = false;            // a "^" or "\`" is in it
  std::vector<std::size_t> strayClosers_;  // where a ')' closes no group
  bool malformed_ = false;              // regcomp refuses what was read (read on as characters)
};

// The elements a single-pass form adds to a pattern.
std::uint64_t formSize(std::string_view head) {
  Scanner none("");
  (void)none.Problem();
  const std::string form = std::string(head) + ")";
  Scanner bare(form);
  (void)bare.Problem();
  return bare.Expanded() - none.Expanded();
}

// The single-pass form of rx, or an empty one and the bound that rx or its
// form is past. The form is what regcomp compiles and regexec runs: it is
// bounded too, its one more level of groups and few more elements given. The
// anchor of "^.*(rx)" is not given: before a long run of parts that may
// match nothing, as in "x|^y|(){,200}", it makes regcomp take seconds.
std::pair<RegexSinglePass, std::string> readPattern(std::string_view rx) {
  if (rx.size() > kRegexMaxBytes) {
    return {{}, fmt::format("the pattern is {} bytes long; at most {} are taken", rx.size(), kRegexMaxBytes)};
  }
  Scanner scan(rx);
  if (std::string problem = scan.Problem(); !problem.empty()) return {{}, problem};
  RegexSinglePass form = scan.SinglePassForm();
  if (form.pattern == rx) return {form, ""};
  static const std::uint64_t kSentinelSize = formSize(Scanner::kSentinelHead);
  static const std::uint64_t kAnchorSize = formSize(Scanner::kAnchorHead);
  const Allowance allowance{1, form.afterSentinel ? kSentinelSize : kAnchorSize};
  if (std::string problem = Scanner(form.pattern, allowance).Problem(); !problem.empty()) {
    return {{}, fmt::format("matched in one pass over a name (as \"{}...)\"), {}",
                            form.afterSentinel ? ".*(" : "^.*(", problem)};
  }
  return {form, ""};
}

}  // namespace

std::string RegexBoundProblem(std::string_view rx) { return readPattern(rx).second; }

RegexSinglePass RegexSinglePassForm(std::string_view rx) { return readPattern(rx).first; }

}  // namespace models
