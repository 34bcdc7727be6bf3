// tmpl context: where in an HTML document a point of a template stands, and
// how a template's literal text moves it. The parser walks each template with
// these to decide, once and for all, how every action's output is escaped
// (HTML text, quoted attribute value, URL, script, JS string, style) and to
// refuse actions in places it cannot classify. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tmpl {

enum class State : std::uint8_t {
  kText,          // HTML text
  kTagName,       // inside a tag name: <di
  kTag,           // inside a tag, between attributes
  kAttrName,      // inside an attribute name
  kAfterName,     // after an attribute name, before "="
  kBeforeValue,   // after "=", before the value
  kHtmlComment,   // <!-- ... -->
  kBogusComment,  // <!DOCTYPE ...>, <? ...>
  kRcdata,        // content of textarea, title and other text-only elements
  kAttr,          // an ordinary attribute value
  kUrl,           // a URL attribute value
  kJs,            // a script expression (script element or on* attribute)
  kJsDqStr,       // "..." in a script
  kJsSqStr,       // '...' in a script
  kJsTmplLit,     // `...` in a script
  kJsRegexp,      // /.../ in a script
  kJsLineCmt,     // // ... in a script
  kJsBlockCmt,    // /* ... */ in a script
  kCss,           // a style element or style attribute
  kError,         // the text cannot be followed safely; err says why
};

enum class Delim : std::uint8_t { kNone, kDoubleQuote, kSingleQuote, kUnquoted };
enum class Element : std::uint8_t { kNone, kScript, kStyle, kTextarea, kTitle, kXmp, kIframe, kNoembed, kNoframes };
enum class AttrType : std::uint8_t { kPlain, kUrl, kJs, kCss };
enum class UrlPart : std::uint8_t { kStart, kPreQuery, kQuery, kAmbiguous };
enum class JsCtx : std::uint8_t { kRegexp, kDivOp, kUnknown };

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;       // inside an attribute value: how it ends
  Element element = Element::kNone;  // inside a tag or the content of this element
  AttrType attr = AttrType::kPlain;  // the attribute being named or valued
  UrlPart url = UrlPart::kStart;
  JsCtx js = JsCtx::kRegexp;         // what a "/" starts in a script expression
  bool end_tag = false;              // kTagName: a closing tag
  bool in_class = false;             // kJsRegexp: inside [...]
  std::uint8_t ambiguous_attr = 0;   // kAfterName after a conditional attribute
  std::string name;                  // kTagName, kAttrName: the name so far
  std::string js_braces;             // open ${ in template literals: brace depth each
  std::string err;                   // kError: what is wrong
  const char* err_at = nullptr;      // kError: where in the text, when known

  bool operator==(const Context& o) const;
  // "HTML text", "a script", ... for error texts.
  std::string Describe() const;
};

// How an action's output is escaped.
enum class Esc : std::uint8_t {
  kNone,         // no output (declarations)
  kHtml,         // HTML text
  kRcdata,       // text-only element content
  kAttr,         // quoted attribute value
  kUrlStart,     // a whole URL: scheme checked, normalised, attribute-escaped
  kUrlPart,      // a URL part before the query: normalised, attribute-escaped
  kUrlQuery,     // a URL query or fragment part: percent-encoded, attribute-escaped
  kJsValue,      // a script expression in a script element
  kJsString,     // a JS string in a script element
  kAttrJsValue,  // a script expression in an event handler attribute
  kAttrJsString, // a JS string in an event handler attribute
  kCss,          // a style: plain numbers and identifiers only
};

// The context after the literal text s, starting in c.
Context Advance(Context c, std::string_view s);

// The escaper for an action standing in c and the context after it; false
// with *error set when no action may stand there.
bool ActionIn(const Context& c, Esc* esc, Context* after, std::string* error);

// The context after two branches that ended in a and b: a when they agree,
// a context that refuses what would be ambiguous when they differ only in a
// harmless way, otherwise an error context.
Context JoinContexts(const Context& a, const Context& b);

}  // namespace tmpl
