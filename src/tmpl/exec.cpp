/*
 * Renders a parsed template variant into a string buffer, optionally draining it into a sink as it
 * grows. Execute builds one Exec per render. RunTemplate gives each template call its own variable
 * frame and walks its nodes through list and node. These evaluate pipelines via pipe, command, arg
 * and fields, and emit action output through write using the escaper chosen at parse time. A Flow
 * value carries break, continue and failure back up the walk, and only the first error is kept;
 * step and depth counters, shared across nested calls, cap the work a render may do.
 */
#include "tmpl/exec.h"

#include <fmt/format.h>

#include "tmpl/escape.h"

namespace tmpl::internal {

namespace {

// Output stays in the buffer until it reaches this many bytes, then goes to the sink in one call.
constexpr std::size_t kFlushSize = 8192;
constexpr int kMaxDepth = 1000;  // nested blocks and template calls

// kBreak and kContinue propagate out of nested lists until a range consumes them; kFail unwinds
// the whole render.
enum class Flow { kNormal, kBreak, kContinue, kFail };

class Exec {
 public:
  // buf is held by reference, so without a sink the whole output accumulates in the caller's
  // string; sink may be null.
  Exec(const Set& set, std::string* buf, const Sink* sink) : set_(set), buf_(*buf), sink_(sink) {}

  // Slot 0 of the fresh frame holds the dot, so a template needs at least one slot, and a caller's
  // variables never reach the callee. A variant carrying a parse-time error fails before writing
  // anything.
  bool RunTemplate(const Variant& v, const Value& dot) {
    if (!v.error.empty()) return failText(v.error);
    std::vector<Value> frame(v.tmpl->slots);
    frame[0] = dot;
    return list(v, v.tmpl->body, frame, dot) != Flow::kFail;
  }

  // Hands what is buffered to the sink (at the end, and after a failure
  // other than a failed write).
  void Finish() {
    // A sink error reported here is recorded only when no earlier error exists, so the original
    // failure stays the one returned.
    if (sink_ && !write_failed_ && !buf_.empty()) {
      util::Error e = (*sink_)(buf_);
      buf_.clear();
      if (e && !err_) err_ = e;
    }
  }

  const util::Error& error() const { return err_; }

 private:
  // Only the first error is kept, so failures reported while unwinding do not replace it.
  bool failText(const std::string& msg) {
    if (!err_) err_ = util::Error::New(msg);
    return false;
  }
  bool fail(const Variant& v, int line, std::string_view msg) {
    return failText(fmt::format("{}:{}: {}", v.tmpl->source, line, msg));
  }

  // steps_ counts every node and every range pass across all nested template calls, so the limit
  // bounds the whole render, not one template.
  bool step(const Variant& v, int line) {
    if (++steps_ > set_.step_limit()) return fail(v, line, fmt::format("render stopped after {} steps", set_.step_limit()));
    return true;
  }

  bool flush() {
    // Below kFlushSize nothing is written. The buffer is cleared whether or not the write
    // succeeds, and write_failed_ stops Finish from calling the sink again.
    if (!sink_ || buf_.size() < kFlushSize) return true;
    util::Error e = (*sink_)(buf_);
    buf_.clear();
    if (e) {
      write_failed_ = true;
      if (!err_) err_ = e;
      return false;
    }
    return true;
  }

  // ---- nodes ------------------------------------------------------------

  Flow list(const Variant& v, const std::vector<Node>& nodes, std::vector<Value>& frame, const Value& dot) {
    // Each nested body (if, with, range or template) adds one level here, and template calls add
    // another in call.
    if (++depth_ > kMaxDepth) {
      fail(v, nodes.empty() ? 0 : nodes.front().line, "templates nested too deep");
      return Flow::kFail;
    }
    Flow f = Flow::kNormal;
    for (const Node& n : nodes) {
      f = node(v, n, frame, dot);
      // Break, continue and failure stop this list and are passed up to the enclosing construct.
      if (f != Flow::kNormal) break;
    }
    --depth_;
    return f;
  }

  Flow node(const Variant& v, const Node& n, std::vector<Value>& frame, const Value& dot) {
    if (!step(v, n.line)) return Flow::kFail;
    switch (n.kind) {
      case Node::Kind::kText:
        buf_.append(n.text);
        return flush() ? Flow::kNormal : Flow::kFail;
      case Node::Kind::kAction: {
        Value val;
        if (!pipe(v, *n.pipe, frame, dot, n.line, true, &val)) return Flow::kFail;
        // An action that declares variables has already stored its value through pipe and produces
        // no output.
        if (!n.pipe->decl.empty()) return Flow::kNormal;
        // v.esc[n.id] is the escaper the parser chose for this action's place in the page.
        if (!write(v, v.esc[n.id], val, n.line)) return Flow::kFail;
        return flush() ? Flow::kNormal : Flow::kFail;
      }
      case Node::Kind::kIf: {
        Value val;
        if (!pipe(v, *n.pipe, frame, dot, n.line, true, &val)) return Flow::kFail;
        return list(v, val.Truth() ? n.body : n.else_body, frame, dot);
      }
      case Node::Kind::kWith: {
        Value val;
        if (!pipe(v, *n.pipe, frame, dot, n.line, true, &val)) return Flow::kFail;
        // A true value becomes the dot inside the body, while the else branch keeps the outer dot.
        if (val.Truth()) return list(v, n.body, frame, val);
        return list(v, n.else_body, frame, dot);
      }
      case Node::Kind::kRange:
        return range(v, n, frame, dot);
      case Node::Kind::kTemplate:
        return call(v, n, frame, dot);
      case Node::Kind::kBreak:
        return Flow::kBreak;
      case Node::Kind::kContinue:
        return Flow::kContinue;
    }
    return Flow::kNormal;
  }

  Flow range(const Variant& v, const Node& n, std::vector<Value>& frame, const Value& dot) {
    Value val;
    // assign is false because the declared variables are set on each pass, not to the ranged value
    // itself.
    if (!pipe(v, *n.pipe, frame, dot, n.line, false, &val)) return Flow::kFail;
    const std::vector<int>& decl = n.pipe->decl;
    auto pass = [&](const Value& key, const Value& item) -> Flow {
      if (!step(v, n.line)) return Flow::kFail;
      // One variable receives each item, and two receive the index or key and the item. Over
      // ["a","b"] the pairs are (0,"a") then (1,"b").
      if (decl.size() == 1) frame[decl[0]] = item;
      if (decl.size() == 2) {
        frame[decl[0]] = key;
        frame[decl[1]] = item;
      }
      Flow f = list(v, n.body, frame, item);
      // continue ends only this pass. break is returned so the loop stops, and the range then
      // finishes normally.
      return f == Flow::kContinue ? Flow::kNormal : f;
    };
    bool any = false;
    switch (val.kind()) {
      // Null iterates nothing, so it reaches the else branch just like an empty list or map.
      case Value::Kind::kNull:
        break;
      case Value::Kind::kList: {
        const std::vector<Value>& items = val.Items();
        for (std::size_t i = 0; i < items.size(); ++i) {
          any = true;
          Flow f = pass(Value::Int(static_cast<std::int64_t>(i)), items[i]);
          if (f == Flow::kFail) return f;
          if (f == Flow::kBreak) break;
        }
        break;
      }
      case Value::Kind::kMap:
        for (const auto& [k, item] : val.MapMembers()) {
          any = true;
          Flow f = pass(Value::Text(k), item);
          if (f == Flow::kFail) return f;
          if (f == Flow::kBreak) break;
        }
        break;
      default:
        fail(v, n.line, fmt::format("range can't iterate over {}", Value::KindName(val.kind())));
        return Flow::kFail;
    }
    // The else branch runs only when no pass started.
    if (!any) return list(v, n.else_body, frame, dot);
    return Flow::kNormal;
  }

  Flow call(const Variant& v, const Node& n, std::vector<Value>& frame, const Value& dot) {
    const Variant* target = v.callee[n.id];
    // An error recorded at parse time for this call is reported before the missing-target check.
    if (!v.call_err[n.id].empty()) {
      fail(v, n.line, v.call_err[n.id]);
      return Flow::kFail;
    }
    if (target == nullptr) {
      fail(v, n.line, fmt::format("no template named \"{}\"", n.text));
      return Flow::kFail;
    }
    Value data;
    // Without a pipeline the callee's dot is a default Value.
    if (n.pipe && !pipe(v, *n.pipe, frame, dot, n.line, true, &data)) return Flow::kFail;
    // Template calls count against the same depth limit as nested lists, which also stops
    // recursion that would never end.
    if (++depth_ > kMaxDepth) {
      fail(v, n.line, "templates nested too deep");
      return Flow::kFail;
    }
    bool ok = RunTemplate(*target, data);
    --depth_;
    return ok ? Flow::kNormal : Flow::kFail;
  }

  // ---- pipelines ----------------------------------------------------------

  bool pipe(const Variant& v, const Pipe& p, std::vector<Value>& frame, const Value& dot, int line, bool assign,
            Value* out) {
    Value cur;
    // Each command after the first receives the previous command's result as its piped value.
    for (std::size_t i = 0; i < p.cmds.size(); ++i) {
      Value next;
      if (!command(v, p.cmds[i], frame, dot, line, i > 0 ? &cur : nullptr, &next)) return false;
      cur = std::move(next);
    }
    if (assign) {
      // Every declared slot receives the pipeline's final value.
      for (int slot : p.decl) frame[slot] = cur;
    }
    *out = std::move(cur);
    return true;
  }

  bool command(const Variant& v, const Command& c, std::vector<Value>& frame, const Value& dot, int line,
               const Value* piped, Value* out) {
    const Arg& head = c.args.front();
    // A head that is not a function is evaluated as an ordinary argument.
    if (head.kind != Arg::Kind::kFunc) return arg(v, head, frame, dot, line, out);
    const FuncEntry& f = *head.fn;
    // n counts the explicit arguments plus the piped value, which always comes last.
    std::size_t n = c.args.size() - 1 + (piped ? 1 : 0);
    if (f.special != FuncEntry::Special::kNone) {
      // and / or: evaluate left to right, stop at the deciding value.
      bool want = f.special == FuncEntry::Special::kOr;
      for (std::size_t i = 0; i < n; ++i) {
        Value a;
        if (i + 1 < c.args.size()) {
          if (!arg(v, c.args[i + 1], frame, dot, line, &a)) return false;
        } else {
          a = *piped;
        }
        bool last = i + 1 == n;
        if (a.Truth() == want || last) {
          *out = std::move(a);
          return true;
        }
      }
      return true;
    }
    std::vector<Value> args;
    args.reserve(n);
    for (std::size_t i = 1; i < c.args.size(); ++i) {
      Value a;
      if (!arg(v, c.args[i], frame, dot, line, &a)) return false;
      args.push_back(std::move(a));
    }
    if (piped) args.push_back(*piped);
    return callFunc(v, f, args, line, out);
  }

  bool callFunc(const Variant& v, const FuncEntry& f, const std::vector<Value>& args, int line, Value* out) {
    util::Error e;
    try {
      // An exception thrown by a function becomes an error, so it ends the render like a returned
      // one.
      e = f.fn(std::span<const Value>(args.data(), args.size()), out);
    } catch (const std::exception& ex) {
      e = util::Error::New(ex.what());
    }
    if (e) return fail(v, line, fmt::format("error calling {}: {}", f.name, e.Message()));
    return true;
  }

  bool arg(const Variant& v, const Arg& a, std::vector<Value>& frame, const Value& dot, int line, Value* out) {
    switch (a.kind) {
      case Arg::Kind::kDot: return fields(v, dot, a, line, out);
      case Arg::Kind::kVar: return fields(v, frame[a.slot], a, line, out);
      case Arg::Kind::kLiteral:
        *out = a.literal;
        return true;
      // A function named as an argument is called with no arguments.
      case Arg::Kind::kFunc: return callFunc(v, *a.fn, {}, line, out);
      case Arg::Kind::kPipe: {
        Value base;
        // A parenthesised pipeline is evaluated first, then the argument's field chain is applied
        // to its result.
        if (!pipe(v, *a.pipe, frame, dot, line, false, &base)) return false;
        return fields(v, base, a, line, out);
      }
    }
    return false;
  }

  bool fields(const Variant& v, const Value& base, const Arg& a, int line, Value* out) {
    const Value* cur = &base;
    for (const std::string& f : a.fields) {
      switch (cur->kind()) {
        // A null anywhere in the chain, or a missing map key, yields a default Value instead of an
        // error. For .a.b with no key a, the result is empty.
        case Value::Kind::kNull: *out = Value(); return true;
        case Value::Kind::kMap: {
          cur = cur->Find(f);
          if (!cur) {
            *out = Value();
            return true;
          }
          break;
        }
        // Unlike maps, records must have every named field.
        case Value::Kind::kRecord: {
          const Value* next = cur->Find(f);
          if (!next) return fail(v, line, fmt::format("no field \"{}\" in record ({})", f, a.text));
          cur = next;
          break;
        }
        default:
          return fail(v, line, fmt::format("can't evaluate field {} in a {} ({})", f, Value::KindName(cur->kind()), a.text));
      }
    }
    *out = *cur;
    return true;
  }

  // ---- output -------------------------------------------------------------

  bool write(const Variant& v, Esc esc, const Value& val, int line) {
    auto text = [&](std::string* tmp) -> std::string_view {
      // Strings are used as they are; other values are formatted into tmp, which must outlive the
      // returned view.
      if (val.IsString()) return val.AsString();
      AppendText(val, tmp);
      return *tmp;
    };
    std::string tmp, enc;
    switch (esc) {
      case Esc::kNone: return true;
      case Esc::kHtml:
        // Values of the HTML kind pass unescaped only in HTML text; in text-only content and
        // attribute values they are escaped like any text.
        if (val.kind() == Value::Kind::kHtml) buf_.append(val.AsString());
        else escape::Html(text(&tmp), &buf_);
        return true;
      case Esc::kRcdata:
      case Esc::kAttr:
        escape::Html(text(&tmp), &buf_);
        return true;
      case Esc::kUrlStart: {
        std::string_view s = text(&tmp);
        // A value whose scheme is not allowed is replaced by a bare "#" fragment instead of being
        // written.
        if (!escape::SafeUrlScheme(s)) {
          buf_.push_back('#');
          return true;
        }
        escape::UrlNormalize(s, &enc);
        // The URL forms are HTML-escaped afterwards because they stand inside an attribute value;
        // the query form is appended directly.
        escape::Html(enc, &buf_);
        return true;
      }
      case Esc::kUrlPart:
        escape::UrlNormalize(text(&tmp), &enc);
        escape::Html(enc, &buf_);
        return true;
      case Esc::kUrlQuery:
        escape::UrlQuery(text(&tmp), &buf_);
        return true;
      // Inside a script element the JSON goes out without HTML escaping, since script content is
      // not entity-decoded.
      case Esc::kJsValue:
        if (util::Error e = escape::JsValue(val, &buf_)) return fail(v, line, e.Message());
        return true;
      case Esc::kJsString:
        escape::JsString(text(&tmp), &buf_);
        return true;
      case Esc::kAttrJsValue:
        // Event handler attribute values are entity-decoded before the script runs, so the script
        // text is built in enc and then HTML-escaped.
        if (util::Error e = escape::JsValue(val, &enc)) return fail(v, line, e.Message());
        escape::Html(enc, &buf_);
        return true;
      case Esc::kAttrJsString:
        escape::JsString(text(&tmp), &enc);
        escape::Html(enc, &buf_);
        return true;
      case Esc::kCss: {
        std::string_view s = text(&tmp);
        if (escape::CssSafe(s)) buf_.append(s);
        else buf_.append(escape::kCssRefused);
        return true;
      }
    }
    return true;
  }

  const Set& set_;
  std::string& buf_;
  const Sink* sink_;
  util::Error err_;
  bool write_failed_ = false;
  std::size_t steps_ = 0;
  int depth_ = 0;
};

}  // namespace

// Returns the first error of the render, or an empty Error. Output rendered before a failure stays
// in buf or has already gone to the sink.
util::Error Execute(const Set& set, const Variant& v, const Value& data, std::string* buf, const Sink* sink) {
  Exec ex(set, buf, sink);
  ex.RunTemplate(v, data);
  ex.Finish();
  return ex.error();
}

}  // namespace tmpl::internal
