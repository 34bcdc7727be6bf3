// tmpl ast: the parsed form of templates, shared by the parser, the escaping
// analysis and rendering. Built once by the parser and read-only afterwards,
// so any number of threads may render from it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tmpl/context.h"
#include "tmpl/value.h"

namespace tmpl {

// A template function: takes its arguments, sets *result or returns an error.
// Called from any rendering thread at once, so it must be thread-safe.
using Function = std::function<util::Error(std::span<const Value> args, Value* result)>;

namespace internal {

struct FuncEntry {
  enum class Special { kNone, kAnd, kOr };
  std::string name;
  Function fn;
  int min_args = 0;
  int max_args = 0;  // -1: any number
  Special special = Special::kNone;
};
using FuncTable = std::map<std::string, std::shared_ptr<const FuncEntry>, std::less<>>;

struct Pipe;

struct Arg {
  enum class Kind : std::uint8_t { kDot, kVar, kFunc, kLiteral, kPipe };
  Kind kind = Kind::kDot;
  int slot = 0;                          // kVar
  std::shared_ptr<const FuncEntry> fn;   // kFunc
  Value literal;                         // kLiteral
  std::unique_ptr<Pipe> pipe;            // kPipe
  std::vector<std::string> fields;       // the field chain that follows
  std::string text;                      // as written, for error texts
};

struct Command {
  std::vector<Arg> args;
};

struct Pipe {
  std::vector<int> decl;  // variable slots declared or assigned
  bool assign = false;    // "=" rather than ":="
  std::vector<Command> cmds;
};

struct Node {
  enum class Kind : std::uint8_t { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };
  Kind kind = Kind::kText;
  int line = 0;
  int id = -1;                  // kAction, kTemplate: index into a variant's tables
  std::string text;             // kText: the text; kTemplate: the template's name
  std::unique_ptr<Pipe> pipe;   // absent for text, break, continue and a template call without data
  std::vector<Node> body;
  std::vector<Node> else_body;
};

struct Template {
  std::string name;
  std::string source;  // the name the text was parsed under (the file's template)
  std::vector<Node> body;
  int slots = 1;       // variable slots; $ is slot 0
  int ids = 0;         // actions and template calls
  bool empty = true;   // nothing but blanks: does not replace an existing template
};

// One template analysed for one starting context: how each action escapes and
// where each template call stands.
struct Variant {
  std::shared_ptr<const Template> tmpl;
  Context start;
  std::vector<Esc> esc;               // by node id
  std::vector<Context> call_ctx;      // by node id
  std::vector<const Node*> calls;     // the template call nodes
  std::vector<const Variant*> callee; // by node id, filled when the set is built
  std::vector<std::string> call_err;  // by node id: why the call cannot run
  std::string error;                  // analysis failed: why (rendering fails with it)
};

// Parses text under name: the text's own template and each define in it.
// Errors read "name:line: what".
util::Error Parse(const std::string& name, std::string_view text, const FuncTable& funcs,
                  std::vector<std::shared_ptr<Template>>* out);

// Analyses t from context start into *v; false with v->error set on failure
// (an action where none may stand, branches ending in different places, a
// template that ends elsewhere than it started).
bool Analyse(const std::shared_ptr<const Template>& t, const Context& start, Variant* v);

}  // namespace internal
}  // namespace tmpl
