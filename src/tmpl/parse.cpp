// The parser: template text to the trees of ast.h. Recursive descent over the
// lexer's tokens; variables are resolved to frame slots and function names
// to their entries here, so rendering looks nothing up by name but fields.
#include <cerrno>
#include <cstdlib>
#include <deque>

#include <fmt/format.h>

#include "tmpl/ast.h"
#include "tmpl/lex.h"

namespace tmpl::internal {

namespace {

// Limits the nesting of control blocks, defines, blocks and parenthesized pipelines. enter counts
// one level up, and each successful return counts it back down.
constexpr int kMaxNesting = 100;

// Holds only the first failure; Run formats it as name:line: msg.
struct ParseError {
  int line;
  std::string msg;
};

// Returns true for an empty string as well, so a text node with nothing in it counts as blank.
bool isBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

class Parser {
 public:
  Parser(const std::string& name, std::string_view text, const FuncTable& funcs)
      : name_(name), lx_(text), funcs_(funcs) {}

  // The templates of the text: the text's own first, then the defines.
  bool Run(std::vector<std::shared_ptr<Template>>* out, util::Error* err) {
    // The main template is pushed before parsing, so it comes first. Define and block templates
    // follow in the order their bodies finish, which places a block nested in a define ahead of
    // that define.
    auto main = std::make_shared<Template>();
    main->name = name_;
    main->source = name_;
    out_ = out;
    out->push_back(main);
    if (!parseTop(main.get())) {
      *err = util::Error::Format("{}:{}: {}", name_, error_.line, error_.msg);
      return false;
    }
    return true;
  }

 private:
  // ---- tokens -----------------------------------------------------------

  const Token& peek(std::size_t k = 0) {
    while (ahead_.size() <= k) ahead_.push_back(lx_.Next());
    return ahead_[k];
  }
  // next goes through peek, so a token already looked at is taken from ahead_ rather than lexed
  // again.
  Token next() {
    peek();
    Token t = std::move(ahead_.front());
    ahead_.pop_front();
    last_line_ = t.line;
    return t;
  }

  // Keeps only the first message, so later failures raised while unwinding leave error_ unchanged.
  // Callers return false at once.
  bool fail(int line, std::string msg) {
    if (!failed_) {
      failed_ = true;
      error_ = {line, std::move(msg)};
    }
    return false;
  }
  // A lexer error token in place of what was expected.
  bool failTok(const Token& t, std::string_view expected) {
    // A lexer error token carries its own message, which replaces the expected-token text.
    if (t.type == Tok::kError) return fail(t.line, t.text);
    if (t.type == Tok::kEOF) return fail(t.line, fmt::format("unexpected end of text, expected {}", expected));
    return fail(t.line, fmt::format("unexpected {} , expected {}", describe(t), expected));
  }
  static std::string describe(const Token& t) {
    switch (t.type) {
      case Tok::kRight: return "\"}}\"";
      case Tok::kString: return fmt::format("quoted string {:?}", t.text);
      case Tok::kText: return "text";
      case Tok::kField: return fmt::format("\".{}\"", t.text);
      default: return fmt::format("\"{}\"", t.text);
    }
  }

  bool expectRight(std::string_view what) {
    Token t = next();
    // The doubled braces are fmt escapes, so the message reads "}}" to close followed by the
    // construct.
    if (t.type != Tok::kRight) return failTok(t, fmt::format("\"}}}}\" to close {}", what));
    return true;
  }

  // ---- variables --------------------------------------------------------

  int declare(const std::string& name) {
    // Each declaration takes the template's next slot number, even when the name repeats. Slots
    // are not given back when a scope closes, and $ is mapped to slot 0 by startTemplate.
    int slot = cur_->slots++;
    vars_.push_back({name, slot});
    return slot;
  }
  int lookup(const std::string& name) const {
    // Searches from the newest entry, so an inner declaration hides an outer one of the same name.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return -1;
  }

  // ---- templates and lists ----------------------------------------------

  bool parseTop(Template* main) {
    startTemplate(main);
    Stop stop;
    int stop_line = 0;
    if (!parseList(&main->body, &stop, &stop_line, /*top=*/true)) return false;
    // At the top level the list may stop only at the end of text; a stray {{end}} or {{else}} is
    // reported at its own line.
    if (stop != Stop::kEOF) return fail(stop_line, stop == Stop::kEnd ? "unexpected {{end}}" : "unexpected {{else}}");
    // empty is set when the body holds only blank text nodes and no actions.
    main->empty = isEmptyList(main->body);
    return true;
  }

  void startTemplate(Template* t) {
    cur_ = t;
    // Each template starts with only $ in scope, so variables of the enclosing text are not
    // visible inside a define or block body.
    vars_.clear();
    vars_.push_back({"$", 0});
    range_depth_ = 0;
  }

  static bool isEmptyList(const std::vector<Node>& body) {
    for (const Node& n : body) {
      if (n.kind != Node::Kind::kText || !isBlank(n.text)) return false;
    }
    return true;
  }

  enum class Stop { kEOF, kEnd, kElse };

  // Parses nodes until the end of the text, an {{end}} or an {{else}} (whose
  // "{{else" has been read; a chained keyword after it is left unread).
  bool parseList(std::vector<Node>* out, Stop* stop, int* stop_line, bool top) {
    for (;;) {
      Token t = next();
      switch (t.type) {
        case Tok::kEOF:
          *stop = Stop::kEOF;
          *stop_line = t.line;
          return true;
        case Tok::kError:
          return fail(t.line, t.text);
        case Tok::kText: {
          Node n;
          n.kind = Node::Kind::kText;
          n.line = t.line;
          n.text = std::move(t.text);
          out->push_back(std::move(n));
          break;
        }
        case Tok::kLeft: {
          // Keywords are recognised only as the first token after "{{"; any other identifier falls
          // through to an action pipeline.
          const Token& k = peek();
          if (k.type == Tok::kIdent) {
            const std::string w = k.text;
            if (w == "end") {
              next();
              if (!expectRight("{{end}}")) return false;
              *stop = Stop::kEnd;
              *stop_line = t.line;
              return true;
            }
            if (w == "else") {
              // Only "else" is consumed here; parseControl then peeks for a chained if or with
              // before the "}}".
              next();
              *stop = Stop::kElse;
              *stop_line = t.line;
              return true;
            }
            if (w == "define") {
              // top is true only for the main template's own list, so a define inside any block or
              // other define is refused.
              if (!top) return fail(t.line, "{{define}} is allowed only at the top level of a text");
              next();
              if (!parseDefine(t.line)) return false;
              break;
            }
            if (w == "if" || w == "range" || w == "with") {
              next();
              Node n;
              if (!parseControl(w, t.line, &n)) return false;
              out->push_back(std::move(n));
              break;
            }
            if (w == "template" || w == "block") {
              next();
              Node n;
              if (!parseTemplateCall(w == "block", t.line, &n)) return false;
              out->push_back(std::move(n));
              break;
            }
            if (w == "break" || w == "continue") {
              next();
              // break and continue need an enclosing range in the current template; startTemplate
              // resets range_depth_, and it is restored after a block body.
              if (range_depth_ == 0) return fail(t.line, fmt::format("{{{{{}}}}} outside {{{{range}}}}", w));
              if (!expectRight("{{" + w + "}}")) return false;
              Node n;
              n.kind = w == "break" ? Node::Kind::kBreak : Node::Kind::kContinue;
              n.line = t.line;
              out->push_back(std::move(n));
              break;
            }
          }
          Node n;
          n.kind = Node::Kind::kAction;
          n.line = t.line;
          // ids numbers the actions and template calls of one template in parse order.
          n.id = cur_->ids++;
          n.pipe = std::make_unique<Pipe>();
          // With decl set, an action may open with a declaration or assignment, as in {{$x :=
          // .A}}.
          if (!parsePipe(n.pipe.get(), "command", Tok::kRight, /*decl=*/true, /*range=*/false)) return false;
          out->push_back(std::move(n));
          break;
        }
        default:
          return failTok(t, "text or an action");
      }
    }
  }

  bool enter(int line) {
    if (++depth_ > kMaxNesting) return fail(line, "actions and blocks nested too deep");
    return true;
  }

  // {{if pipe}} ... [{{else}} ... | {{else if pipe}} ...] {{end}}; also with and range.
  bool parseControl(const std::string what, int line, Node* n) {
    if (!enter(line)) return false;
    n->kind = what == "if" ? Node::Kind::kIf : what == "with" ? Node::Kind::kWith : Node::Kind::kRange;
    n->line = line;
    // Variables declared in the pipeline stay visible in both the body and the else part. Those
    // declared inside the body are dropped before the else part by the resize to body_mark.
    std::size_t vars_mark = vars_.size();
    n->pipe = std::make_unique<Pipe>();
    bool range = n->kind == Node::Kind::kRange;
    if (!parsePipe(n->pipe.get(), what, Tok::kRight, /*decl=*/true, range)) return false;
    std::size_t body_mark = vars_.size();
    if (range) ++range_depth_;
    Stop stop;
    int stop_line = 0;
    if (!parseList(&n->body, &stop, &stop_line, false)) return false;
    if (range) --range_depth_;
    vars_.resize(body_mark);
    if (stop == Stop::kEOF) return fail(line, fmt::format("unclosed {{{{{}}}}} (no {{{{end}}}} for it)", what));
    if (stop == Stop::kElse) {
      const Token& k = peek();
      // {{else if}} and {{else with}} become a nested control node that is the sole else item. Its
      // own {{end}} closes the whole chain, so no further end is read here. The keyword must match
      // the outer one, so {{else with}} inside {{if}} fails.
      if (k.type == Tok::kIdent && (k.text == "if" || k.text == "with")) {
        if (k.text != what) return fail(k.line, fmt::format("{{{{else {}}}}} inside {{{{{}}}}}", k.text, what));
        int chain_line = k.line;
        next();
        Node chained;
        if (!parseControl(what, chain_line, &chained)) return false;
        n->else_body.push_back(std::move(chained));
      } else {
        if (!expectRight("{{else}}")) return false;
        if (!parseList(&n->else_body, &stop, &stop_line, false)) return false;
        if (stop == Stop::kEOF) return fail(line, fmt::format("unclosed {{{{{}}}}} (no {{{{end}}}} for it)", what));
        if (stop == Stop::kElse) return fail(stop_line, fmt::format("{{{{else}}}} after {{{{else}}}} in {{{{{}}}}}", what));
      }
    }
    // Drops the pipeline's variables once the whole construct, else part included, has been
    // parsed.
    vars_.resize(vars_mark);
    --depth_;
    return true;
  }

  bool parseName(int line, std::string_view what, std::string* name) {
    Token t = next();
    if (t.type != Tok::kString) return failTok(t, fmt::format("a quoted template name after {}", what));
    // The name must be a non-empty quoted string, either double-quoted or raw.
    if (t.text.empty()) return fail(line, fmt::format("empty template name in {}", what));
    *name = std::move(t.text);
    return true;
  }

  // {{template "name" [pipe]}} or {{block "name" pipe}} ... {{end}}.
  bool parseTemplateCall(bool block, int line, Node* n) {
    n->kind = Node::Kind::kTemplate;
    n->line = line;
    if (!parseName(line, block ? "{{block}}" : "{{template}}", &n->text)) return false;
    // {{template "x"}} with no pipeline is allowed; a block must pass one.
    if (peek().type == Tok::kRight) {
      if (block) return fail(line, "{{block}} needs a pipeline");
      next();
    } else {
      n->pipe = std::make_unique<Pipe>();
      // decl is false: a template call's pipeline cannot declare variables.
      if (!parsePipe(n->pipe.get(), "template", Tok::kRight, false, false)) return false;
    }
    n->id = cur_->ids++;
    // A block's body becomes a separate template under the block's name. defineBody resets cur_,
    // vars_ and range_depth_, so all three are saved here and restored before the caller's body
    // continues.
    if (block) {
      Template* outer = cur_;
      auto saved_vars = vars_;
      int saved_range = range_depth_;
      if (!defineBody(n->text, line)) return false;
      cur_ = outer;
      vars_ = std::move(saved_vars);
      range_depth_ = saved_range;
    }
    return true;
  }

  bool parseDefine(int line) {
    std::string name;
    if (!parseName(line, "{{define}}", &name)) return false;
    if (!expectRight("{{define}}")) return false;
    Template* outer = cur_;
    if (!defineBody(name, line)) return false;
    // After a define, the main template continues with only $ in scope, so variables declared
    // before the define are not visible after it.
    cur_ = outer;
    vars_.clear();
    vars_.push_back({"$", 0});
    return true;
  }

  // The body of a define or block up to its {{end}}, as a template of its own.
  bool defineBody(const std::string& name, int line) {
    if (!enter(line)) return false;
    auto t = std::make_shared<Template>();
    t->name = name;
    t->source = name_;
    startTemplate(t.get());
    Stop stop;
    int stop_line = 0;
    if (!parseList(&t->body, &stop, &stop_line, false)) return false;
    if (stop == Stop::kEOF) return fail(line, fmt::format("unclosed {{{{define}}}} or {{{{block}}}} of \"{}\"", name));
    // An {{else}} directly inside a define or block body has no if to belong to.
    if (stop == Stop::kElse) return fail(stop_line, "unexpected {{else}}");
    t->empty = isEmptyList(t->body);
    // The template is pushed only after its body is parsed, so templates nested inside it are
    // listed first.
    out_->push_back(std::move(t));
    --depth_;
    return true;
  }

  // ---- pipelines ----------------------------------------------------------

  // [decl] command { "|" command } up to the end token (consumed).
  bool parsePipe(Pipe* p, std::string_view context, Tok end, bool decl, bool range) {
    // A declaration is recognised by looking two tokens ahead: $x followed by := or =, or, in a
    // range only, by a comma for the "$i, $e :=" form.
    if (decl && peek().type == Tok::kVar) {
      const Token& op = peek(1);
      if (op.type == Tok::kDeclare || op.type == Tok::kAssign || (range && op.type == Tok::kComma)) {
        if (!parseDecl(p, range)) return false;
      }
    }
    bool first = true;
    for (;;) {
      const Token& t = peek();
      if (t.type == end) {
        int line = t.line;
        next();
        // Reaching the end token with no command, as in {{}} or {{$x :=}}, is an error.
        if (p->cmds.empty()) return fail(line, fmt::format("missing value for {}", context));
        return true;
      }
      if (!first) {
        if (t.type != Tok::kPipe) return failTok(t, "\"|\" or the end of the pipeline");
        next();
      }
      Command c;
      // A command after "|" receives the previous result as one extra argument, which parseCommand
      // adds to its count.
      if (!parseCommand(&c, !first, end)) return false;
      p->cmds.push_back(std::move(c));
      first = false;
    }
  }

  bool parseDecl(Pipe* p, bool range) {
    Token v = next();
    Token op = next();
    if (op.type == Tok::kComma) {
      Token v2 = next();
      if (v2.type != Tok::kVar) return failTok(v2, "a variable after \",\"");
      Token op2 = next();
      if (op2.type != Tok::kDeclare) return failTok(op2, "\":=\" after the range variables");
      // In the two-variable range form both names get new slots, the first one first.
      if (v.text == "$" || v2.text == "$") return fail(v.line, "cannot declare $");
      p->decl.push_back(declare(v.text));
      p->decl.push_back(declare(v2.text));
      return true;
    }
    if (v.text == "$") return fail(v.line, "cannot declare or assign $");
    // Assignment reuses the slot of an existing variable and sets assign, while := always creates
    // a new slot.
    if (op.type == Tok::kAssign) {
      int slot = lookup(v.text);
      if (slot < 0) return fail(v.line, fmt::format("undefined variable \"{}\"", v.text));
      p->assign = true;
      p->decl.push_back(slot);
      return true;
    }
    (void)range;
    p->decl.push_back(declare(v.text));
    return true;
  }

  bool parseCommand(Command* c, bool piped, Tok end) {
    int line = peek().line;
    for (;;) {
      const Token& t = peek();
      if (t.type == end || t.type == Tok::kPipe) break;
      // Operands must be separated by blanks; only a "(" may follow the previous operand directly.
      if (!c->args.empty() && !t.space_before && t.type != Tok::kLParen) {
        return failTok(t, "a blank between arguments");
      }
      Arg a;
      if (!parseOperand(&a)) return false;
      c->args.push_back(std::move(a));
    }
    if (c->args.empty()) return fail(line, "empty command");
    Arg& head = c->args.front();
    if (head.kind == Arg::Kind::kFunc) {
      // The count adds one for a piped value: in {{.A | join ","}} join counts 2, the piped value
      // plus ",". A max_args below zero means there is no upper limit.
      int n = static_cast<int>(c->args.size()) - 1 + (piped ? 1 : 0);
      const FuncEntry& f = *head.fn;
      if (n < f.min_args || (f.max_args >= 0 && n > f.max_args)) {
        std::string want = f.max_args < 0 ? fmt::format("at least {}", f.min_args)
                           : f.min_args == f.max_args ? fmt::format("{}", f.min_args)
                                                      : fmt::format("{} to {}", f.min_args, f.max_args);
        return fail(line, fmt::format("wrong number of arguments for {}: want {} got {}", f.name, want, n));
      }
    } else if (c->args.size() > 1 || piped) {
      return fail(line, fmt::format("can't give argument to non-function {}", head.text));
    }
    // A function as an argument is called without arguments.
    for (std::size_t i = 1; i < c->args.size(); ++i) {
      const Arg& a = c->args[i];
      // A function named after the head is called with no arguments, so it must accept zero.
      if (a.kind == Arg::Kind::kFunc && a.fn->min_args > 0) {
        return fail(line, fmt::format("function {} used as an argument needs arguments", a.fn->name));
      }
    }
    return true;
  }

  bool parseOperand(Arg* a) {
    Token t = next();
    a->text = t.text;
    switch (t.type) {
      case Tok::kDot:
        a->kind = Arg::Kind::kDot;
        break;
      case Tok::kField:
        a->kind = Arg::Kind::kDot;
        a->fields.push_back(t.text);
        a->text = "." + t.text;
        break;
      case Tok::kVar: {
        a->kind = Arg::Kind::kVar;
        a->slot = lookup(t.text);
        if (a->slot < 0) return fail(t.line, fmt::format("undefined variable \"{}\"", t.text));
        break;
      }
      case Tok::kIdent: {
        // true, false and nil are always literals, never looked up as functions; nil leaves
        // literal at its default value.
        if (t.text == "true" || t.text == "false") {
          a->kind = Arg::Kind::kLiteral;
          a->literal = Value::Bool(t.text == "true");
        } else if (t.text == "nil") {
          a->kind = Arg::Kind::kLiteral;
        } else {
          auto it = funcs_.find(t.text);
          if (it == funcs_.end()) return fail(t.line, fmt::format("function \"{}\" not defined", t.text));
          a->kind = Arg::Kind::kFunc;
          a->fn = it->second;
        }
        break;
      }
      case Tok::kString:
        a->kind = Arg::Kind::kLiteral;
        a->literal = Value::Text(t.text);
        // text keeps the quoted form for use in error messages.
        a->text = fmt::format("{:?}", t.text);
        break;
      case Tok::kChar: {
        a->kind = Arg::Kind::kLiteral;
        std::size_t len = 0;
        long cp = static_cast<unsigned char>(t.text[0]);
        if (t.text.size() > 1) {
          // Decode the UTF-8 of the constant.
          unsigned char b = static_cast<unsigned char>(t.text[0]);
          // The length comes from the lead byte, and the mask keeps that byte's payload bits. For
          // 0xC3 0xA9, n is 2, 0xC3 & 0x1F is 3, and (3<<6)|0x29 gives 0xE9.
          int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
          cp = b & (0x7F >> n);
          for (int k = 1; k < n && k < static_cast<int>(t.text.size()); ++k) cp = (cp << 6) | (t.text[k] & 0x3F);
        }
        (void)len;
        a->literal = Value::Int(cp);
        break;
      }
      case Tok::kNumber:
        if (!parseNumber(t, &a->literal)) return false;
        a->kind = Arg::Kind::kLiteral;
        break;
      case Tok::kLParen: {
        // A parenthesized pipeline counts as one nesting level and ends at its matching ")".
        if (!enter(t.line)) return false;
        a->kind = Arg::Kind::kPipe;
        a->pipe = std::make_unique<Pipe>();
        if (!parsePipe(a->pipe.get(), "parenthesized pipeline", Tok::kRParen, false, false)) return false;
        --depth_;
        a->text = "(...)";
        break;
      }
      default:
        return failTok(t, "an operand");
    }
    // A field chain written right after the operand: .a.b, $x.a, (p).a.
    while (peek().type == Tok::kField && !peek().space_before) {
      // Only fields written with no blank before them join the chain; a field right after a
      // function or literal is an error.
      if (a->kind == Arg::Kind::kFunc || a->kind == Arg::Kind::kLiteral) {
        return fail(peek().line, fmt::format("unexpected .{} after {}", peek().text, a->text));
      }
      Token f = next();
      a->fields.push_back(f.text);
      a->text += "." + f.text;
    }
    return true;
  }

  bool parseNumber(const Token& t, Value* out) {
    const std::string& s = t.text;
    // A number containing ., e or E is a float unless it is hex, where e is a digit.
    bool is_float = s.find_first_of(".eE") != std::string::npos && s.find_first_of("xX") == std::string::npos;
    errno = 0;
    char* end = nullptr;
    if (is_float) {
      double d = std::strtod(s.c_str(), &end);
      if (end != s.c_str() + s.size() || errno == ERANGE) return fail(t.line, fmt::format("bad number \"{}\"", s));
      *out = Value::Double(d);
      return true;
    }
    // Base 0 lets strtoll accept 0x hex and leading-zero octal, so "010" reads as 8.
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (end == s.c_str() + s.size() && errno == 0 && s != "+" && s != "-" && !s.empty()) {
      *out = Value::Int(v);
      return true;
    }
    // A positive integer too large for long long is retried as unsigned; for example
    // 18446744073709551615 becomes a Uint.
    if (errno == ERANGE && s[0] != '-') {
      errno = 0;
      unsigned long long u = std::strtoull(s.c_str(), &end, 0);
      if (end == s.c_str() + s.size() && errno == 0) {
        *out = Value::Uint(u);
        return true;
      }
    }
    return fail(t.line, fmt::format("bad number \"{}\"", s));
  }

  std::string name_;
  Lexer lx_;
  const FuncTable& funcs_;
  std::deque<Token> ahead_;
  int last_line_ = 1;
  bool failed_ = false;
  ParseError error_{0, ""};
  // The template whose body is being parsed; declare takes slot numbers from it and parseList
  // takes action ids from it.
  Template* cur_ = nullptr;
  std::vector<std::shared_ptr<Template>>* out_ = nullptr;
  // The scope stack mapping names to slots; entries are removed by truncating it to saved sizes.
  std::vector<std::pair<std::string, int>> vars_;
  int range_depth_ = 0;
  int depth_ = 0;
};

}  // namespace

// Parses into a local vector and appends to out only on success, so a failed parse adds no
// templates.
util::Error Parse(const std::string& name, std::string_view text, const FuncTable& funcs,
                  std::vector<std::shared_ptr<Template>>* out) {
  std::vector<std::shared_ptr<Template>> parsed;
  Parser p(name, text, funcs);
  util::Error err;
  if (!p.Run(&parsed, &err)) return err;
  out->insert(out->end(), parsed.begin(), parsed.end());
  return {};
}

}  // namespace tmpl::internal
