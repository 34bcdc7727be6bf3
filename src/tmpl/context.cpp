/*
 * Tracks where in an HTML page a template's literal text leaves the output, so that each action
 * can be given the right escaper. Advance moves a Context over text through tag, attribute,
 * comment and element-content states. Inside attribute values and script or style content it hands
 * the text to advanceAttrValue and advanceJs. advanceJs tracks strings, comments, regular
 * expressions, template-literal nesting and whether a "/" would divide or start a regular
 * expression. ActionIn maps the context at an action to its escaper and the context after it.
 * JoinContexts merges the contexts that two branches end in. A failure becomes a kError context
 * holding a message and err_at, a pointer into the text that callers use to find the line.
 */
#include "tmpl/context.h"

#include <array>
#include <cstring>

namespace tmpl {

namespace {

// The HTML blank characters; a vertical tab is not among them.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// ASCII-only lowering, so bytes above 0x7F pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Keeps every other field of c. err_at points at the text where the problem lies, and the analysis
// counts newlines up to it to find the line.
Context fail(Context c, std::string msg, const char* at) {
  c.state = State::kError;
  c.err = std::move(msg);
  c.err_at = at;
  return c;
}

const char* elementName(Element e) {
  switch (e) {
    case Element::kScript: return "script";
    case Element::kStyle: return "style";
    case Element::kTextarea: return "textarea";
    case Element::kTitle: return "title";
    case Element::kXmp: return "xmp";
    case Element::kIframe: return "iframe";
    case Element::kNoembed: return "noembed";
    case Element::kNoframes: return "noframes";
    case Element::kNone: break;
  }
  return "";
}

// name must already be lower case, since names are lowered as they are collected. Any other name
// gives kNone, which means ordinary HTML content.
Element elementFor(const std::string& name) {
  static const std::array<Element, 8> kAll = {Element::kScript, Element::kStyle,  Element::kTextarea, Element::kTitle,
                                              Element::kXmp,    Element::kIframe, Element::kNoembed,  Element::kNoframes};
  for (Element e : kAll) {
    if (name == elementName(e)) return e;
  }
  return Element::kNone;
}

// A namespace prefix is dropped, except that any xmlns:name is a URL. A "data-" prefix is dropped
// too, so "data-onclick" is treated as script and "data-src" as a URL.
AttrType attrTypeFor(std::string name) {
  if (auto colon = name.find(':'); colon != std::string::npos) {
    if (name.compare(0, colon, "xmlns") == 0) return AttrType::kUrl;
    name = name.substr(colon + 1);
  }
  if (name.rfind("data-", 0) == 0) name = name.substr(5);
  if (name.rfind("on", 0) == 0) return AttrType::kJs;
  if (name == "style") return AttrType::kCss;
  static const char* const kUrlAttrs[] = {"action",   "archive", "background", "cite",     "classid", "codebase",
                                          "data",     "formaction", "href",    "icon",     "longdesc", "manifest",
                                          "poster",   "profile", "src",        "srcset",   "usemap",  "xmlns"};
  for (const char* a : kUrlAttrs) {
    if (name == a) return AttrType::kUrl;
  }
  // Fallback: any name containing src, uri or url, e.g. "imgsrc" or "returnurl", is a URL.
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return AttrType::kUrl;
  }
  return AttrType::kPlain;
}

// The state of an attribute value of type t.
State valueState(AttrType t) {
  switch (t) {
    case AttrType::kUrl: return State::kUrl;
    case AttrType::kJs: return State::kJs;
    case AttrType::kCss: return State::kCss;
    case AttrType::kPlain: break;
  }
  return State::kAttr;
}

// The state of the content of element e, once its start tag has closed.
State contentState(Element e) {
  // kRcdata covers textarea, title, xmp, iframe, noembed and noframes. Their text runs up to the
  // end tag, and no markup inside it is tracked.
  switch (e) {
    case Element::kScript: return State::kJs;
    case Element::kStyle: return State::kCss;
    case Element::kNone: return State::kText;
    default: return State::kRcdata;
  }
}

// Bytes of 0x80 and above count as identifier parts, matching decodeEntities, which turns
// non-ASCII references into 'x'.
bool isJsIdentPart(char c) {
  return isLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// What a "/" after the script text s starts, given what it started before s.
JsCtx nextJsCtx(std::string_view s, JsCtx preceding) {
  while (!s.empty() && (isSpace(s.back()))) s.remove_suffix(1);
  // All-blank text keeps what the previous text decided.
  if (s.empty()) return preceding;
  char c = s.back();
  std::size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      // The length of the trailing run decides. An odd run such as "a+" ends in an operator, so
      // "/" starts a regular expression. An even run such as "i++" ends in a postfix operator, so
      // "/" divides.
      std::size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      return ((n - start) & 1) ? JsCtx::kRegexp : JsCtx::kDivOp;
    }
    case '.':
      // "1." ends a number, so a "/" after it divides.
      if (n != 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JsCtx::kDivOp;
      return JsCtx::kRegexp;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^': case '?':
    case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
      return JsCtx::kRegexp;
    default: {
      // The trailing identifier-like word is taken. A keyword such as "return" makes "/" start a
      // regular expression. Any other word, and also ")" or "]" (the word is then empty), makes it
      // a division.
      std::size_t j = n;
      while (j > 0 && isJsIdentPart(s[j - 1])) --j;
      static const char* const kKeywords[] = {"break", "case",   "continue", "delete", "do",   "else",  "finally",
                                              "in",    "instanceof", "return", "throw", "try", "typeof", "void"};
      std::string_view word = s.substr(j);
      for (const char* k : kKeywords) {
        if (word == k) return JsCtx::kRegexp;
      }
      return JsCtx::kDivOp;
    }
  }
}

// Script text s (already free of attribute entities) from context c.
Context advanceJs(Context c, std::string_view s) {
  while (!s.empty() && c.state != State::kError) {
    switch (c.state) {
      case State::kJs: {
        // In code, only quotes, "/" and braces change state; the text before them only updates js.
        std::size_t i = s.find_first_of("\"'`/{}");
        if (i == std::string_view::npos) {
          c.js = nextJsCtx(s, c.js);
          return c;
        }
        c.js = nextJsCtx(s.substr(0, i), c.js);
        switch (s[i]) {
          case '"': c.state = State::kJsDqStr; break;
          case '\'': c.state = State::kJsSqStr; break;
          case '`': c.state = State::kJsTmplLit; break;
          case '/':
            if (i + 1 < s.size() && s[i + 1] == '/') {
              c.state = State::kJsLineCmt;
              ++i;
            } else if (i + 1 < s.size() && s[i + 1] == '*') {
              c.state = State::kJsBlockCmt;
              ++i;
            } else if (c.js == JsCtx::kRegexp) {
              c.state = State::kJsRegexp;
              c.in_class = false;
            } else if (c.js == JsCtx::kDivOp) {
              c.js = JsCtx::kRegexp;
            } else {
              // kUnknown, set after a template call or a join of differing contexts, cannot tell
              // the two readings apart.
              return fail(c, "'/' could start a division or a regular expression after a conditional", s.data() + i);
            }
            break;
          case '{':
            // js_braces holds one counter for each open "${". The counter records how many "{"
            // have been opened inside that substitution and not yet closed. Each counter is kept
            // in a char and capped at 200.
            if (!c.js_braces.empty()) {
              if (static_cast<unsigned char>(c.js_braces.back()) >= 200) {
                return fail(c, "braces nested too deep in a JS template literal", s.data() + i);
              }
              c.js_braces.back() = static_cast<char>(c.js_braces.back() + 1);
            }
            c.js = JsCtx::kRegexp;
            break;
          case '}':
            // A "}" at count 0 closes the "${" and returns into the template literal. Outside any
            // substitution, braces are not counted at all.
            if (!c.js_braces.empty()) {
              if (c.js_braces.back() == 0) {
                c.js_braces.pop_back();
                c.state = State::kJsTmplLit;
              } else {
                c.js_braces.back() = static_cast<char>(c.js_braces.back() - 1);
              }
            }
            c.js = JsCtx::kRegexp;
            break;
        }
        s.remove_prefix(i + 1);
        break;
      }
      case State::kJsDqStr:
      case State::kJsSqStr: {
        const char* stops = c.state == State::kJsDqStr ? "\"\\" : "'\\";
        std::size_t i = s.find_first_of(stops);
        if (i == std::string_view::npos) return c;
        if (s[i] == '\\') {
          // The escaped character would lie in the next text, after an action or a branch, and
          // that cannot be judged here.
          if (i + 1 == s.size()) return fail(c, "unfinished escape sequence in a JS string", s.data() + i);
          s.remove_prefix(i + 2);
          break;
        }
        // A closed string is a value, so a "/" after it divides.
        c.state = State::kJs;
        c.js = JsCtx::kDivOp;
        s.remove_prefix(i + 1);
        break;
      }
      case State::kJsTmplLit: {
        std::size_t i = s.find_first_of("`\\$");
        if (i == std::string_view::npos) return c;
        if (s[i] == '\\') {
          if (i + 1 == s.size()) return fail(c, "unfinished escape sequence in a JS template literal", s.data() + i);
          s.remove_prefix(i + 2);
        } else if (s[i] == '$') {
          if (i + 1 < s.size() && s[i + 1] == '{') {
            // At most 64 substitutions may be nested.
            if (c.js_braces.size() >= 64) return fail(c, "JS template literals nested too deep", s.data() + i);
            c.js_braces.push_back(0);
            c.state = State::kJs;
            c.js = JsCtx::kRegexp;
            s.remove_prefix(i + 2);
          } else {
            s.remove_prefix(i + 1);
          }
        } else {
          c.state = State::kJs;
          c.js = JsCtx::kDivOp;
          s.remove_prefix(i + 1);
        }
        break;
      }
      // A "/" inside a [...] class does not end the regular expression.
      case State::kJsRegexp: {
        std::size_t i = 0;
        for (; i < s.size(); ++i) {
          char ch = s[i];
          if (ch == '\\') {
            if (i + 1 == s.size()) return fail(c, "unfinished escape sequence in a JS regular expression", s.data() + i);
            ++i;
          } else if (ch == '[') {
            c.in_class = true;
          } else if (ch == ']') {
            c.in_class = false;
          } else if (ch == '/' && !c.in_class) {
            break;
          }
        }
        if (i >= s.size()) return c;
        c.state = State::kJs;
        c.js = JsCtx::kDivOp;
        s.remove_prefix(i + 1);
        break;
      }
      // A line comment ends at a newline or a carriage return. js is kept from before the comment.
      case State::kJsLineCmt: {
        std::size_t i = s.find_first_of("\n\r");
        if (i == std::string_view::npos) return c;
        c.state = State::kJs;
        s.remove_prefix(i + 1);
        break;
      }
      case State::kJsBlockCmt: {
        std::size_t i = s.find("*/");
        if (i == std::string_view::npos) return c;
        c.state = State::kJs;
        s.remove_prefix(i + 2);
        break;
      }
      // Non-script states are returned unchanged.
      default:
        return c;
    }
  }
  return c;
}

// Attribute value text with its character references resolved, as the script
// of an event handler sees it. Unknown references stay as they are.
std::string decodeEntities(std::string_view s) {
  // Only quot, apos, amp, lt, gt and numeric references are known. An "&" whose ";" lies more than
  // 10 characters on is copied as it is.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    long cp = -1;
    if (ent == "quot") cp = '"';
    else if (ent == "apos") cp = '\'';
    else if (ent == "amp") cp = '&';
    else if (ent == "lt") cp = '<';
    else if (ent == "gt") cp = '>';
    else if (ent.size() > 1 && ent[0] == '#') {
      bool hex = ent[1] == 'x' || ent[1] == 'X';
      std::string_view digits = ent.substr(hex ? 2 : 1);
      long v = 0;
      bool ok = !digits.empty();
      for (char d : digits) {
        int dv = (d >= '0' && d <= '9') ? d - '0' : (hex && lower(d) >= 'a' && lower(d) <= 'f') ? lower(d) - 'a' + 10 : -1;
        // Stops once the value passes 0x10FFFF, so the number cannot keep growing; such a
        // reference is then kept literally.
        if (dv < 0 || v > 0x10FFFF) {
          ok = false;
          break;
        }
        v = v * (hex ? 16 : 10) + dv;
      }
      if (ok) cp = v;
    }
    if (cp < 0) {
      out.push_back(s[i++]);
      continue;
    }
    // "&#47;" becomes "/", which the tokenizer then sees as an operator, just as the browser's
    // script would.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else {
      out.push_back('x');  // any other character: an identifier part for the tokenizer
    }
    i = semi + 1;
  }
  return out;
}

// Inner text of an attribute value from context c.
Context advanceAttrValue(Context c, std::string_view s) {
  if (c.state == State::kJs || c.state == State::kJsDqStr || c.state == State::kJsSqStr ||
      c.state == State::kJsTmplLit || c.state == State::kJsRegexp || c.state == State::kJsLineCmt ||
      c.state == State::kJsBlockCmt) {
    // The decoded copy's offsets do not map back onto s, so an error is placed at the start of
    // this attribute text.
    Context out = advanceJs(c, decodeEntities(s));
    if (out.state == State::kError) out.err_at = s.data();
    return out;
  }
  if (c.state == State::kUrl) {
    // "#" or "?" anywhere in the text moves the URL into its query. Otherwise, non-blank text at
    // the start moves it past the start. An ambiguous URL stays ambiguous.
    if (s.find_first_of("#?") != std::string_view::npos) {
      c.url = UrlPart::kQuery;
    } else if (c.url == UrlPart::kStart || c.url == UrlPart::kAmbiguous) {
      bool blank = true;
      for (char ch : s) blank = blank && isSpace(ch);
      if (!blank && c.url == UrlPart::kStart) c.url = UrlPart::kPreQuery;
    }
  }
  return c;
}

// Where "</name" (any case) begins in s, followed by a blank, "/", ">" or
// the end of s; npos when nowhere. *partial is set when s ends with a proper
// prefix of "</name" of at least two characters.
std::size_t findEndTag(std::string_view s, const char* name, bool* partial) {
  std::size_t len = std::strlen(name);
  *partial = false;
  // Each "</" is tried in turn, and s is lowered character by character while matching name.
  for (std::size_t i = s.find("</"); i != std::string_view::npos; i = s.find("</", i + 1)) {
    std::size_t k = 0;
    while (k < len && i + 2 + k < s.size() && lower(s[i + 2 + k]) == name[k]) ++k;
    if (k == len) {
      std::size_t after = i + 2 + len;
      // "</scripts" is not an end tag of script; only a blank, "/", ">" or the text's end may
      // follow the name.
      if (after == s.size() || isSpace(s[after]) || s[after] == '/' || s[after] == '>') return i;
    } else if (i + 2 + k == s.size()) {
      *partial = true;
    }
  }
  return std::string_view::npos;
}

// True in the content of script, style or an rcdata element: not inside an attribute value and not
// inside the element's own start tag.
bool inElementContent(const Context& c) {
  return c.delim == Delim::kNone && c.element != Element::kNone && c.state != State::kTag &&
         c.state != State::kTagName && c.state != State::kAttrName && c.state != State::kAfterName &&
         c.state != State::kBeforeValue;
}

}  // namespace

// err_at is not compared, so the same place reached in different texts counts as equal.
bool Context::operator==(const Context& o) const {
  return state == o.state && delim == o.delim && element == o.element && attr == o.attr && url == o.url &&
         js == o.js && end_tag == o.end_tag && in_class == o.in_class && ambiguous_attr == o.ambiguous_attr &&
         name == o.name && js_braces == o.js_braces && err == o.err;
}

std::string Context::Describe() const {
  switch (state) {
    case State::kText: return "HTML text";
    case State::kTagName: return "a tag name";
    case State::kTag: return "a tag";
    case State::kAttrName: return "an attribute name";
    case State::kAfterName: return "a tag after an attribute name";
    case State::kBeforeValue: return "a tag before an attribute value";
    case State::kHtmlComment: return "an HTML comment";
    case State::kBogusComment: return "an HTML declaration";
    case State::kRcdata: return std::string("the text of <") + elementName(element) + ">";
    case State::kAttr: return "an attribute value";
    case State::kUrl: return "a URL attribute value";
    case State::kJs: return delim == Delim::kNone ? "a script" : "an event handler attribute";
    case State::kJsDqStr:
    case State::kJsSqStr: return "a JS string";
    case State::kJsTmplLit: return "a JS template literal";
    case State::kJsRegexp: return "a JS regular expression";
    case State::kJsLineCmt:
    case State::kJsBlockCmt: return "a JS comment";
    case State::kCss: return delim == Delim::kNone ? "a style element" : "a style attribute";
    case State::kError: return "an error (" + err + ")";
  }
  return "an unknown place";
}

// Each pass handles an open attribute value, element content, or one markup state, consuming a
// prefix of s. It returns when s is used up, when a state needs more text, or on an error.
Context Advance(Context c, std::string_view s) {
  while (!s.empty() && c.state != State::kError) {
    if (c.delim != Delim::kNone) {
      // An unquoted value ends at a blank or ">". npos means the value goes on into the next text.
      std::size_t end = c.delim == Delim::kDoubleQuote   ? s.find('"')
                        : c.delim == Delim::kSingleQuote ? s.find('\'')
                                                         : s.find_first_of(" \t\n\f\r>");
      c = advanceAttrValue(c, s.substr(0, end));
      if (end == std::string_view::npos || c.state == State::kError) return c;
      bool quoted = c.delim != Delim::kUnquoted;
      Element e = c.element;
      // Only the element survives the end of a value. The ">" ending an unquoted value is not
      // consumed, so kTag reads it.
      c = Context();
      c.state = State::kTag;
      c.element = e;
      s.remove_prefix(end + (quoted ? 1 : 0));
      continue;
    }
    if (inElementContent(c)) {
      bool partial = false;
      std::size_t end = findEndTag(s, elementName(c.element), &partial);
      std::string_view inner = s.substr(0, end);
      // Only script content is tokenized; rcdata and style content are only scanned for the end
      // tag.
      if (c.state != State::kRcdata && c.state != State::kCss) c = advanceJs(c, inner);
      if (c.state == State::kError) return c;
      if (end == std::string_view::npos) {
        // For example, a text ending in "</scr" inside a script could become the end tag with what
        // follows it.
        if (partial) return fail(c, std::string("text ends inside a possible </") + elementName(c.element) + "> end tag", s.data() + s.size());
        return c;
      }
      std::size_t name_len = std::strlen(elementName(c.element));
      // After the end tag's name, kTag with no element, so its ">" returns to HTML text.
      c = Context();
      c.state = State::kTag;
      s.remove_prefix(end + 2 + name_len);
      continue;
    }
    switch (c.state) {
      case State::kText: {
        std::size_t i = s.find('<');
        if (i == std::string_view::npos) return c;
        // What follows the "<" decides whether it opens a tag, and that text is not known here.
        if (i + 1 == s.size()) return fail(c, "\"<\" at the end of text, before an action or a branch", s.data() + i);
        char n = s[i + 1];
        if (isLetter(n)) {
          c.state = State::kTagName;
          c.end_tag = false;
          c.name.clear();
          s.remove_prefix(i + 1);
        } else if (n == '/') {
          if (i + 2 == s.size()) return fail(c, "\"</\" at the end of text, before an action or a branch", s.data() + i);
          if (isLetter(s[i + 2])) {
            c.state = State::kTagName;
            c.end_tag = true;
            c.name.clear();
          } else {
            c.state = State::kBogusComment;
          }
          s.remove_prefix(i + 2);
        } else if (n == '!') {
          std::string_view rest = s.substr(i);
          if (rest.substr(0, 4) == "<!--") {
            c.state = State::kHtmlComment;
            s.remove_prefix(i + 4);
          } else if (rest == "<!" || rest == "<!-") {
            return fail(c, "\"" + std::string(rest) + "\" at the end of text, before an action or a branch", s.data() + i);
          } else {
            c.state = State::kBogusComment;
            s.remove_prefix(i + 2);
          }
        } else if (n == '?') {
          c.state = State::kBogusComment;
          s.remove_prefix(i + 2);
        } else {
          // "<" before any other character, as in "a < b", is plain text.
          s.remove_prefix(i + 1);
        }
        break;
      }
      case State::kTagName: {
        std::size_t i = 0;
        while (i < s.size() && !isSpace(s[i]) && s[i] != '/' && s[i] != '>') {
          // Names are kept to 64 characters; no known element name is that long.
          if (c.name.size() < 64) c.name.push_back(lower(s[i]));
          ++i;
        }
        s.remove_prefix(i);
        if (s.empty()) return c;
        // An end tag gets kNone, so its ">" leads back to plain text.
        c.element = c.end_tag ? Element::kNone : elementFor(c.name);
        c.name.clear();
        c.end_tag = false;
        c.state = State::kTag;
        break;
      }
      case State::kTag: {
        std::size_t i = 0;
        while (i < s.size() && isSpace(s[i])) ++i;
        s.remove_prefix(i);
        if (s.empty()) return c;
        if (s[0] == '>') {
          Element e = c.element;
          c = Context();
          c.state = contentState(e);
          // The element is kept only for script, style and rcdata content.
          if (c.state != State::kText) c.element = e;
          s.remove_prefix(1);
        } else if (s[0] == '/') {
          s.remove_prefix(1);
        } else {
          c.state = State::kAttrName;
          c.name.clear();
        }
        break;
      }
      case State::kAttrName: {
        std::size_t i = 0;
        // An "=" at the start of an attribute name belongs to the name.
        if (c.name.empty() && s[0] == '=') {
          c.name.push_back('=');
          i = 1;
        }
        while (i < s.size() && !isSpace(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') {
          if (c.name.size() < 64) c.name.push_back(lower(s[i]));
          ++i;
        }
        s.remove_prefix(i);
        if (s.empty()) return c;
        c.attr = attrTypeFor(c.name);
        c.name.clear();
        c.state = State::kAfterName;
        c.ambiguous_attr = 0;
        break;
      }
      case State::kAfterName: {
        std::size_t i = 0;
        while (i < s.size() && isSpace(s[i])) ++i;
        // ambiguous_attr 1 marks an attribute name that a branch may have left out. A blank after
        // it raises the value to 2, allowing a new name, while "=" stays refused.
        if (i > 0 && c.ambiguous_attr == 1) c.ambiguous_attr = 2;
        s.remove_prefix(i);
        if (s.empty()) return c;
        if (s[0] == '=') {
          if (c.ambiguous_attr) return fail(c, "\"=\" after an attribute that a branch may leave out", s.data());
          c.state = State::kBeforeValue;
          s.remove_prefix(1);
        } else if (s[0] == '>' || s[0] == '/') {
          c.state = State::kTag;
          c.attr = AttrType::kPlain;
        } else {
          if (c.ambiguous_attr == 1) {
            // Text right after the name, with no blank between, would either extend that name or
            // start a new one.
            return fail(c, "attribute name text right after an attribute that a branch may leave out", s.data());
          }
          c.state = State::kAttrName;
          c.name.clear();
        }
        if (c.state != State::kAfterName) c.ambiguous_attr = 0;
        break;
      }
      case State::kBeforeValue: {
        std::size_t i = 0;
        while (i < s.size() && isSpace(s[i])) ++i;
        s.remove_prefix(i);
        if (s.empty()) return c;
        if (s[0] == '>') {
          c.state = State::kTag;
          c.attr = AttrType::kPlain;
          break;
        }
        if (s[0] == '"' || s[0] == '\'') {
          c.delim = s[0] == '"' ? Delim::kDoubleQuote : Delim::kSingleQuote;
          s.remove_prefix(1);
        } else {
          // An unquoted value begins with this character, so nothing is consumed.
          c.delim = Delim::kUnquoted;
        }
        c.state = valueState(c.attr);
        // Every value starts at the start of a URL, and with a "/" read as a regular expression.
        c.url = UrlPart::kStart;
        c.js = JsCtx::kRegexp;
        break;
      }
      case State::kHtmlComment: {
        std::size_t i = s.find("-->");
        if (i == std::string_view::npos) return c;
        c.state = State::kText;
        s.remove_prefix(i + 3);
        break;
      }
      case State::kBogusComment: {
        std::size_t i = s.find('>');
        if (i == std::string_view::npos) return c;
        c.state = State::kText;
        s.remove_prefix(i + 1);
        break;
      }
      default:
        // Any state not handled above ends in an error rather than looping.
        return fail(c, "internal: unexpected state", s.data());
    }
  }
  return c;
}

bool ActionIn(const Context& c, Esc* esc, Context* after, std::string* error) {
  *after = c;
  bool in_attr = c.delim != Delim::kNone;
  // Unquoted values are refused before the state is looked at, because the value's end depends on
  // what the action writes.
  if (c.delim == Delim::kUnquoted) {
    *error = "action in an unquoted attribute value";
    return false;
  }
  switch (c.state) {
    case State::kText: *esc = Esc::kHtml; return true;
    case State::kRcdata: *esc = Esc::kRcdata; return true;
    case State::kAttr: *esc = Esc::kAttr; return true;
    case State::kUrl:
      switch (c.url) {
        case UrlPart::kStart:
          *esc = Esc::kUrlStart;
          // After the first action in a URL, later actions stand in its path.
          after->url = UrlPart::kPreQuery;
          return true;
        case UrlPart::kPreQuery: *esc = Esc::kUrlPart; return true;
        case UrlPart::kQuery: *esc = Esc::kUrlQuery; return true;
        case UrlPart::kAmbiguous:
          *error = "action in a URL after a branch that may or may not have ended its path";
          return false;
      }
      return false;
    case State::kJs:
      *esc = in_attr ? Esc::kAttrJsValue : Esc::kJsValue;
      // An action in script produces a value, so a "/" after it divides.
      after->js = JsCtx::kDivOp;
      return true;
    case State::kJsDqStr:
    case State::kJsSqStr: *esc = in_attr ? Esc::kAttrJsString : Esc::kJsString; return true;
    case State::kCss: *esc = Esc::kCss; return true;
    case State::kError: *error = c.err; return false;
    case State::kBeforeValue: *error = "action in an unquoted attribute value"; return false;
    case State::kTag:
    case State::kAttrName:
    case State::kAfterName: *error = "action inside a tag, where only quoted attribute values may hold actions"; return false;
    // Comments, regular expressions, template literals, HTML comments and declarations all refuse
    // actions.
    default: *error = "action inside " + c.Describe(); return false;
  }
}

// Equal contexts join to themselves, and an error on either side wins. Contexts that differ only
// in the URL part (in a URL) join as kAmbiguous. Contexts that differ only in js join as kUnknown,
// so a later "/" is refused by advanceJs.
Context JoinContexts(const Context& a, const Context& b) {
  if (a == b) return a;
  if (a.state == State::kError) return a;
  if (b.state == State::kError) return b;
  // Only the URL part differs: an action there would be ambiguous.
  {
    Context x = a, y = b;
    x.url = y.url = UrlPart::kAmbiguous;
    if (x == y && a.state == State::kUrl) return x;
    x = a, y = b;
    x.js = y.js = JsCtx::kUnknown;
    if (x == y) return x;
  }
  // A branch that ends inside or after an attribute name, the other between
  // attributes: only a blank, "/" or ">" may follow safely.
  // A branch that ends inside a tag name that the text after the branches may
  // go on with is the same case.
  auto inTag = [](const Context& c) {
    return c.state == State::kTag || c.state == State::kTagName || c.state == State::kAttrName ||
           c.state == State::kAfterName;
  };
  auto element = [](const Context& c) {
    return c.state == State::kTagName ? (c.end_tag ? Element::kNone : elementFor(c.name)) : c.element;
  };
  // For example, "<a {{if .}}checked{{end}}>" ends in kAttrName on one branch and kTag on the
  // other. These join to kAfterName with ambiguous_attr 1, so a following ">" passes but "="
  // fails.
  if (inTag(a) && inTag(b) && !(a.state == State::kTag && b.state == State::kTag) && element(a) == element(b)) {
    Context t;
    t.state = State::kAfterName;
    t.element = element(a);
    t.ambiguous_attr = 1;
    return t;
  }
  Context e = a;
  e.state = State::kError;
  e.err = "branches end in different places: " + a.Describe() + " and " + b.Describe();
  // err_at is cleared so that the error is placed on the branch's own line.
  e.err_at = nullptr;
  return e;
}

}  // namespace tmpl
