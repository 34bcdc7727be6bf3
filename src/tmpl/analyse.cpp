// The escaping analysis: walks a template's tree from a starting context,
// moving the context over each literal text and recording, for each action,
// the escaper its place calls for. Run when a text is parsed (from HTML text)
// and when a set is built (for templates called from other places).
#include <fmt/format.h>

#include "tmpl/ast.h"

namespace tmpl::internal {

namespace {

class Analyser {
 public:
  Analyser(const Template& t, Variant* v) : t_(t), v_(v), seen_call_(t.ids, false) {}

  Context Walk(const std::vector<Node>& list, Context c) {
    for (const Node& n : list) {
      if (failed_) return c;
      c = node(n, std::move(c));
    }
    return c;
  }

  bool Fail(int line, const std::string& msg) {
    if (!failed_) {
      failed_ = true;
      v_->error = fmt::format("{}:{}: {}", t_.source, line, msg);
    }
    return false;
  }
  bool failed() const { return failed_; }

 private:
  // The line of the text node n on which the error of c stands.
  static int lineOf(const Node& n, const Context& c) {
    const char* begin = n.text.data();
    if (c.err_at == nullptr || c.err_at < begin || c.err_at > begin + n.text.size()) return n.line;
    int line = n.line;
    for (const char* p = begin; p < c.err_at; ++p) {
      if (*p == '\n') ++line;
    }
    return line;
  }

  Context joinOrFail(const Node& n, const char* what, const Context& a, const Context& b) {
    Context j = JoinContexts(a, b);
    if (j.state == State::kError) Fail(n.line, fmt::format("{{{{{}}}}}: {}", what, j.err));
    return j;
  }

  Context node(const Node& n, Context c) {
    switch (n.kind) {
      case Node::Kind::kText: {
        Context after = Advance(std::move(c), n.text);
        if (after.state == State::kError) Fail(lineOf(n, after), after.err);
        return after;
      }
      case Node::Kind::kAction: {
        if (!n.pipe->decl.empty()) {
          v_->esc[n.id] = Esc::kNone;
          return c;
        }
        Esc e;
        Context after;
        std::string err;
        if (!ActionIn(c, &e, &after, &err)) {
          Fail(n.line, err);
          return c;
        }
        v_->esc[n.id] = e;
        return after;
      }
      case Node::Kind::kIf:
      case Node::Kind::kWith: {
        Context a = Walk(n.body, c);
        if (failed_) return a;
        Context b = n.else_body.empty() ? c : Walk(n.else_body, c);
        if (failed_) return b;
        return joinOrFail(n, n.kind == Node::Kind::kIf ? "if" : "with", a, b);
      }
      case Node::Kind::kRange: {
        Context loop = c;
        Context end = walkLoop(n, loop);
        if (failed_) return end;
        if (!(end == loop)) {
          // The body ends elsewhere than it starts: analyse it again from
          // the join of both; it must then come back to that join.
          loop = joinOrFail(n, "range", c, end);
          if (failed_) return loop;
          end = walkLoop(n, loop);
          if (failed_) return end;
          if (!(JoinContexts(loop, end) == loop)) {
            Fail(n.line, fmt::format("{{{{range}}}} body ends in {}, not where it starts ({})", end.Describe(),
                                     loop.Describe()));
            return end;
          }
        }
        Context after_loop = joinOrFail(n, "range", c, end);
        if (failed_ || n.else_body.empty()) return after_loop;
        Context e = Walk(n.else_body, c);
        if (failed_) return e;
        return joinOrFail(n, "range", after_loop, e);
      }
      case Node::Kind::kTemplate: {
        if (c.state == State::kError) {
          Fail(n.line, c.err);
          return c;
        }
        v_->call_ctx[n.id] = c;
        if (!seen_call_[n.id]) {
          seen_call_[n.id] = true;
          v_->calls.push_back(&n);
        }
        // A called template must end where it starts (checked when the set
        // is built), except for what a "/" after it would start in a script.
        // The same for how far a URL has come.
        if (c.state == State::kJs) c.js = JsCtx::kUnknown;
        if (c.state == State::kUrl && c.url == UrlPart::kStart) c.url = UrlPart::kAmbiguous;
        return c;
      }
      case Node::Kind::kBreak:
      case Node::Kind::kContinue:
        if (!loops_.empty()) loops_.back()->push_back(c);
        return c;
    }
    return c;
  }

  // The context at the end of one pass of a range body, joined with the
  // contexts of its breaks and continues.
  Context walkLoop(const Node& n, const Context& start) {
    std::vector<Context> exits;
    loops_.push_back(&exits);
    Context end = Walk(n.body, start);
    loops_.pop_back();
    for (const Context& e : exits) {
      if (failed_) break;
      end = joinOrFail(n, "range", end, e);
    }
    return end;
  }

  const Template& t_;
  Variant* v_;
  bool failed_ = false;
  std::vector<bool> seen_call_;
  std::vector<std::vector<Context>*> loops_;
};

int lastLine(const std::vector<Node>& body) {
  if (body.empty()) return 1;
  const Node& n = body.back();
  int line = n.line;
  if (n.kind == Node::Kind::kText) {
    for (char c : n.text) {
      if (c == '\n') ++line;
    }
  }
  return line;
}

}  // namespace

bool Analyse(const std::shared_ptr<const Template>& t, const Context& start, Variant* v) {
  v->tmpl = t;
  v->start = start;
  v->esc.assign(t->ids, Esc::kNone);
  v->call_ctx.assign(t->ids, Context());
  v->calls.clear();
  v->callee.assign(t->ids, nullptr);
  v->call_err.assign(t->ids, std::string());
  v->error.clear();
  Analyser a(*t, v);
  Context end = a.Walk(t->body, start);
  if (a.failed()) return false;
  Context want = start;
  // See the template call above: a caller does not rely on these.
  if (end.state == State::kJs && want.state == State::kJs) end.js = want.js;
  if (end.state == State::kUrl && want.state == State::kUrl) end.url = want.url;
  if (!(end == want)) {
    a.Fail(lastLine(t->body), fmt::format("template \"{}\" ends inside {}, not in {} where it starts", t->name,
                                           end.Describe(), start.Describe()));
    return false;
  }
  return true;
}

}  // namespace tmpl::internal
