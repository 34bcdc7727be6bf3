// tmpl: Korvane's template engine for the HTML pages and the e-mails. Named
// templates in one set, a Go-like action language, and escaping decided by
// where each action stands in the HTML, fixed when the text is parsed.
//
// Building a set (one thread; a Builder is not shared):
//
//   tmpl::Builder b;                                   // the root ".", with the built-in functions
//   b.Func("fmtDuration", 1, fn);                      // functions before the texts that use them
//   if (tmpl::LoadFailure f = b.ParseDir(dir)) ...     // every file at any depth, named "inc/head.html"
//   if (util::Error e = b.Parse("name", text)) ...     // or a text of your own
//   util::Error build_err;
//   std::shared_ptr<const tmpl::Set> set = b.Build(&build_err);   // always a usable set
//
// Rendering (any number of threads at once on one Set):
//
//   std::string out;
//   util::Error e = set->Render("alerts.html", data, &out);   // into a string
//   e = set->Render("alerts.html", data, sink);               // or a Sink: output goes out in
//                                                             // chunks; a failing write ends
//                                                             // the render with the Sink's error
//
// Replacing a set while others render: tmpl::CurrentSet holds the set that
// renders take; Replace() swaps in a new one in one step, renders that took
// the old one finish on it.
//
// Data: tmpl::Value (value.h), made with Value::Text/Html/Script/..., maps
// (tmpl::Map) and tmpl::From(record) for any record with a util::json field
// list; a record's members go by their JSON keys.
//
// The language (as in Go's text/template):
//   {{.}} {{.key}} {{.rec.field}} {{$x}} {{$x.field}} {{(pipeline).field}}
//   {{"text"}} {{`raw`}} {{1}} {{1.5}} {{'c'}} {{true}} {{nil}}
//   {{fn arg1 arg2}} {{arg | fn x}}   (the piped value comes last)
//   {{$x := pipeline}} {{$x = pipeline}}
//   {{if p}} {{else if p}} {{else}} {{end}}     {{with p}} {{else with p}} {{else}} {{end}}
//   {{range p}} {{else}} {{end}}   {{range $v := p}}   {{range $i, $v := p}}  {{break}} {{continue}}
//   {{define "name"}}...{{end}}  {{template "name"}}  {{template "name" p}}  {{block "name" p}}...{{end}}
//   {{/* comment */}}   {{- trims blanks before    -}} trims blanks after
// Built-in functions: and, or (lazy, return the deciding value), not, len,
// index, eq (eq a b c: a equals b or c), ne, lt, le, gt, ge.
// Field access: a record member that does not exist is an error; a missing
// map key, and any field of null, give null. Truth: false, 0, null, "" and
// empty lists and maps are false. range walks lists and maps (by key).
//
// Escaping, by the place of the action:
//   HTML text                 text escaped (& < > " '); raw HTML as it is
//   quoted attribute value    text escaped (raw HTML escaped too)
//   URL attribute (href, src, action, ...): at its start the value must have
//                             no scheme or http, https or mailto, else "#";
//                             percent-encoded, then attribute-escaped
//   script (element, on*)     the value's JSON (script values as they are),
//                             < > & U+2028 U+2029 escaped
//   JS string literal         JS string escapes
//   style element/attribute   only a plain number or identifier, else "ZrefusedZ"
// An action inside a tag name, an attribute name, an unquoted attribute
// value, an HTML or JS comment, a JS regular expression or template literal
// is a parse error, as are branches that end in different places.
//
// Errors read "name:line: what", name being the text's template name (the
// file's path relative to the template directory). Rendering a name not in
// the set fails with "no template named \"x\"".
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/ast.h"
#include "tmpl/value.h"
#include "util/error.h"

namespace tmpl {

// Where rendered output goes; returns the write's error, which ends the
// render and is returned by Render unchanged.
using Sink = std::function<util::Error(std::string_view)>;

// The first failure of a directory load: which step, the path, the error.
struct LoadFailure {
  enum class Step { kNone, kListDir, kReadFile, kParse };
  Step step = Step::kNone;
  std::string path;  // the directory (kListDir) or the file's full path
  util::Error error;
  explicit operator bool() const { return step != Step::kNone; }
};

class Set;

class Builder {
 public:
  // Number of arguments for Func that means "any number".
  static constexpr int kVariadic = -1;

  Builder();

  // Registers (or replaces) a function; texts parsed later may call it with
  // exactly nargs arguments (kVariadic: any number).
  void Func(const std::string& name, int nargs, Function fn);

  // Parses text into the set under name: the text's own template and each
  // {{define}} in it. A later template of the same name replaces an earlier
  // one unless it is empty. On error nothing of this text is added.
  util::Error Parse(const std::string& name, std::string_view text);

  // Reads the file at path and parses it under name.
  LoadFailure ParseFile(const std::string& path, const std::string& name);

  // Parses every file under dir, at any depth, entries of each directory in
  // byte order of their names, each under its path relative to dir ("a.html",
  // "inc/head.html"). Symbolic links are read as files. Stops at the first
  // failure; what was parsed before it stays.
  LoadFailure ParseDir(const std::string& dir);

  // Whether a template of that name was parsed.
  bool Has(std::string_view name) const { return templates_.count(std::string(name)) > 0; }

  // Limits every render of sets built later to this many steps (actions,
  // blocks and loop passes); a render beyond it fails. Default 10 million.
  void SetStepLimit(std::size_t steps) { step_limit_ = steps; }

  // A set of everything parsed so far. Template calls are resolved here: a
  // call of a name not in the set, or a template that would not end where it
  // was called, is reported in *first_error (when given) and fails the
  // renders that reach it; everything else renders.
  std::shared_ptr<const Set> Build(util::Error* first_error = nullptr) const;

 private:
  internal::FuncTable funcs_;
  struct Entry {
    std::shared_ptr<const internal::Template> tmpl;
    internal::Variant text_variant;  // analysed from HTML text when parsed
  };
  std::map<std::string, Entry, std::less<>> templates_;
  std::size_t step_limit_ = 10'000'000;
};

// A built, immutable set of templates. Any number of threads may render.
class Set {
 public:
  util::Error Render(std::string_view name, const Value& data, std::string* out) const;
  util::Error Render(std::string_view name, const Value& data, const Sink& sink) const;
  bool Has(std::string_view name) const { return templates_.count(name) > 0; }
  std::vector<std::string> Names() const;

  // Implementation (built by Builder::Build, used by rendering).
  struct Entry {
    std::shared_ptr<const internal::Template> tmpl;
    std::vector<std::unique_ptr<internal::Variant>> variants;  // [0]: from HTML text
  };
  const Entry* Find(std::string_view name) const {
    auto it = templates_.find(name);
    return it == templates_.end() ? nullptr : &it->second;
  }
  std::size_t step_limit() const { return step_limit_; }

 private:
  friend class Builder;
  std::map<std::string, Entry, std::less<>> templates_;
  std::size_t step_limit_ = 0;
};

// The set that renders take, replaced whole by a rebuild. Thread-safe.
class CurrentSet {
 public:
  std::shared_ptr<const Set> Get() const {
    std::lock_guard<std::mutex> l(mu_);
    return set_;
  }
  void Replace(std::shared_ptr<const Set> set) {
    std::lock_guard<std::mutex> l(mu_);
    set_.swap(set);
  }  // the old set is released outside the lock, by the last render using it

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Set> set_;  // guarded by mu_
};

}  // namespace tmpl
