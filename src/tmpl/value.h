// tmpl::Value: the data a template renders, a tree of typed values.
//
// Kinds: null, boolean, signed and unsigned 64-bit integers, double, plain
// text (escaped wherever it is written), raw HTML (written unescaped in HTML
// text only), script value (JSON or script text written unescaped inside
// scripts only), list, map (members in ascending key order) and record
// (members in declaration order, the way the record's JSON lists them).
//
// Records reach a template through the project's one JSON field list: From()
// walks a record's static Fields(s, v) (util/json.h) and keeps each member
// under its JSON key with its flags, so `.nwarn` in a template is the member
// the JSON calls "nwarn", and a record written into a script is the same JSON
// that util::json::Encode writes.
//
//   tmpl::Map page;                                  // std::map<std::string, Value>
//   page["headTitle"] = tmpl::Value::Text(name);
//   page["pageTitle"] = tmpl::Value::Html(title);
//   page["dashConfig"] = tmpl::Value::Script(json);
//   page["servers"] = tmpl::From(rows);              // std::vector<sourceInfo>
//   tmpl::Value data = tmpl::Value::MakeMap(std::move(page));
//
// Values are immutable once made; copies share their contents, so copying is
// cheap and any thread may read a value another thread made.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace tmpl {

class Value;
using Map = std::map<std::string, Value, std::less<>>;

class Value {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kInt, kUint, kDouble, kText, kHtml, kScript, kList, kMap, kRecord };

  // One member of a record.
  struct Member;

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(std::int64_t i);
  static Value Uint(std::uint64_t u);
  static Value Double(double d);
  static Value Text(std::string s);
  static Value Html(std::string s);
  static Value Script(std::string s);
  // A list; json_null_if_empty makes an empty list write as null in a script
  // (a list never filled, as util::json writes it), otherwise as [].
  static Value MakeList(std::vector<Value> items, bool json_null_if_empty = false);
  static Value MakeMap(Map members);
  static Value MakeRecord(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsString() const { return kind_ == Kind::kText || kind_ == Kind::kHtml || kind_ == Kind::kScript; }
  bool IsNumber() const { return kind_ == Kind::kInt || kind_ == Kind::kUint || kind_ == Kind::kDouble; }

  bool AsBool() const { return kind_ == Kind::kBool && b_; }
  std::int64_t AsInt() const { return kind_ == Kind::kInt ? i_ : 0; }
  std::uint64_t AsUint() const { return kind_ == Kind::kUint ? u_ : 0; }
  double AsDouble() const { return kind_ == Kind::kDouble ? d_ : 0; }
  // The text of a text, HTML or script value; the empty text otherwise.
  const std::string& AsString() const;
  // The items of a list; empty otherwise.
  const std::vector<Value>& Items() const;
  // The members of a map; empty otherwise.
  const Map& MapMembers() const;
  // The members of a record; empty otherwise.
  const std::vector<Member>& RecordMembers() const;
  bool JsonNullIfEmpty() const { return kind_ == Kind::kList && flag_; }

  // The member of a map or record with that key; nullptr when there is none.
  const Value* Find(std::string_view key) const;
  // Truth as templates see it: false, 0, null, "" and empty lists and maps
  // are false; everything else (every record) is true.
  bool Truth() const;

  // The kind's name for error texts ("text", "list", ...).
  static const char* KindName(Kind k);

 private:
  Kind kind_ = Kind::kNull;
  bool flag_ = false;
  union {
    bool b_;
    std::int64_t i_ = 0;
    std::uint64_t u_;
    double d_;
  };
  std::shared_ptr<const void> ptr_;  // std::string, list, Map or member list
};

struct Value::Member {
  std::string key;
  Value value;
  unsigned flags = 0;  // util::json field flags (kOmitEmpty leaves it out of JSON when empty)
};

// The plain text of a value as written into HTML text before escaping:
// null "", booleans "true"/"false", numbers in decimal (doubles as the JSON
// encoder writes them, NaN "NaN"), texts as they are, lists, maps and records
// as their JSON.
void AppendText(const Value& v, std::string* out);
std::string ToText(const Value& v);

// The JSON of a value with the rules of util::json: records in declaration
// order (kOmitEmpty members left out when empty), maps in key order, texts and
// HTML as JSON strings with <, >, &, U+2028 and U+2029 escaped, script values
// written as they are (an empty one as null). NaN and infinities fail.
util::Error AppendJson(const Value& v, std::string* out);

// ---- Building values from C++ data --------------------------------------

template <class T>
Value From(const T& v, unsigned flags = 0);

namespace detail {

struct RecordVisitor {
  std::vector<Value::Member>* out;
  template <class F>
  void operator()(std::string_view key, const F& f, unsigned flags = 0) {
    out->push_back(Value::Member{std::string(key), From(f, flags), flags});
  }
};

template <class T>
Value FromList(const T& items, bool null_if_empty) {
  std::vector<Value> out;
  out.reserve(items.size());
  for (const auto& e : items) out.push_back(From(e));
  return Value::MakeList(std::move(out), null_if_empty);
}

}  // namespace detail

// A value from a record with Fields, a list (std::vector, util::json::List,
// std::array), a map with text keys, std::optional (absent: null), text,
// number, boolean, util::json::Raw (a script value; empty: null) or a Value.
// flags are the util::json field flags of the member being converted.
template <class T>
Value From(const T& v, unsigned flags) {
  namespace jd = util::json::detail;
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value::Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return Value::Uint(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Value::Int(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value::Double(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value::Text(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<T, util::json::Raw>) {
    return v.text.empty() ? Value() : Value::Script(v.text);
  } else if constexpr (jd::IsVector<T>::value) {
    bool made = false;
    if constexpr (jd::IsList<T>::value) made = v.IsMade();
    return detail::FromList(v, !made && !(flags & util::json::kArrayIfEmpty));
  } else if constexpr (jd::IsArray<T>::value) {
    return detail::FromList(v, false);
  } else if constexpr (jd::IsMap<T>::value) {
    Map m;
    for (const auto& [k, e] : v) m.emplace(k, From(e));
    return Value::MakeMap(std::move(m));
  } else if constexpr (jd::IsOptional<T>::value) {
    return v ? From(*v, flags) : Value();
  } else if constexpr (jd::Record<T>) {
    std::vector<Value::Member> members;
    detail::RecordVisitor visitor{&members};
    T::Fields(v, visitor);
    return Value::MakeRecord(std::move(members));
  } else {
    static_assert(sizeof(T) == 0, "type has no template value form");
  }
}

}  // namespace tmpl
