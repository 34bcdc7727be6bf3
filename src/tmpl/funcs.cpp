/*
 * Implements the join and joinbr template functions. Each checks its argument count and then
 * validates its list through items, which treats null as an empty list and rejects any other
 * non-list and any list holding lists, maps or records. Only then is the joined string built.
 */
#include "tmpl/funcs.h"

#include "tmpl/escape.h"

namespace tmpl {

namespace {

// The items of a list argument (null: none).
util::Error items(const char* fn, const Value& list, const std::vector<Value>** out) {
  // A shared empty list is handed out for a null argument; being static, it outlives the call, so
  // the pointer stored in *out stays valid.
  static const std::vector<Value> kNone;
  if (list.IsNull()) {
    *out = &kNone;
    return {};
  }
  if (list.kind() != Value::Kind::kList) {
    return util::Error::Format("{} wants a list, not a {}", fn, Value::KindName(list.kind()));
  }
  for (const Value& v : list.Items()) {
    if (v.kind() == Value::Kind::kList || v.kind() == Value::Kind::kMap || v.kind() == Value::Kind::kRecord) {
      return util::Error::Format("{} wants a list of texts, not of {}s", fn, Value::KindName(v.kind()));
    }
  }
  *out = &list.Items();
  return {};
}

}  // namespace

util::Error Join(std::span<const Value> args, Value* out) {
  if (args.size() != 2) return util::Error::Format("join wants 2 arguments, got {}", args.size());
  const std::vector<Value>* list;
  if (util::Error e = items("join", args[0], &list)) return e;
  std::string sep = ToText(args[1]);
  std::string s;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) s += sep;
    AppendText((*list)[i], &s);
  }
  *out = Value::Text(std::move(s));
  return {};
}

util::Error JoinBr(std::span<const Value> args, Value* out) {
  if (args.size() != 1) return util::Error::Format("joinbr wants 1 argument, got {}", args.size());
  const std::vector<Value>* list;
  if (util::Error e = items("joinbr", args[0], &list)) return e;
  std::string s;
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) s += "<br>";
    const Value& v = (*list)[i];
    // HTML items are appended verbatim and all others go through escape::Html: a text "a<b" is
    // escaped, while an HTML "<i>x</i>" passes as written.
    if (v.kind() == Value::Kind::kHtml) s += v.AsString();
    else escape::Html(ToText(v), &s);
  }
  *out = Value::Html(std::move(s));
  return {};
}

}  // namespace tmpl
