/*
 * Value is a tagged value: booleans and numbers are stored inline, while strings, lists, maps and
 * records are held through ptr_ as shared const objects. An accessor called on the wrong kind
 * returns a reference to a static empty object rather than casting the wrong payload. Truth
 * decides conditions. AppendText writes scalars as plain text and containers as JSON. AppendJson
 * writes JSON and fails on a writer error; both go through writeJson.
 */
#include "tmpl/value.h"

#include <cmath>

namespace tmpl {

namespace {

// Returned by the accessors when the kind does not match, so callers get an empty object instead
// of a wrong cast.
const std::string kEmptyString;
const std::vector<Value> kEmptyItems;
const Map kEmptyMap;
const std::vector<Value::Member> kEmptyMembers;

// Decides kOmitEmpty for record members: zero, false, null and empty strings, lists and maps are
// empty, while a record never is; -0.0 counts as zero, NaN does not.
bool isEmptyForJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return true;
    case Value::Kind::kBool: return !v.AsBool();
    case Value::Kind::kInt: return v.AsInt() == 0;
    case Value::Kind::kUint: return v.AsUint() == 0;
    case Value::Kind::kDouble: return v.AsDouble() == 0;
    case Value::Kind::kText:
    case Value::Kind::kHtml:
    case Value::Kind::kScript: return v.AsString().empty();
    case Value::Kind::kList: return v.Items().empty();
    case Value::Kind::kMap: return v.MapMembers().empty();
    case Value::Kind::kRecord: return false;
  }
  return false;
}

void writeJson(util::json::Writer& w, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: w.Null(); return;
    case Value::Kind::kBool: w.Bool(v.AsBool()); return;
    case Value::Kind::kInt: w.Int(v.AsInt()); return;
    case Value::Kind::kUint: w.Uint(v.AsUint()); return;
    case Value::Kind::kDouble: w.Double(v.AsDouble()); return;
    case Value::Kind::kText:
    case Value::Kind::kHtml: w.String(v.AsString()); return;
    // A script value already holds JSON text and is written raw; an empty one becomes null.
    case Value::Kind::kScript:
      if (v.AsString().empty()) w.Null();
      else w.RawValue(v.AsString());
      return;
    case Value::Kind::kList:
      // An empty list made with json_null_if_empty is written as null instead of [].
      if (v.Items().empty() && v.JsonNullIfEmpty()) {
        w.Null();
        return;
      }
      w.BeginArray();
      for (const Value& e : v.Items()) writeJson(w, e);
      w.EndArray();
      return;
    case Value::Kind::kMap:
      w.BeginObject();
      for (const auto& [k, e] : v.MapMembers()) {
        w.Key(k);
        writeJson(w, e);
      }
      w.EndObject();
      return;
    case Value::Kind::kRecord:
      w.BeginObject();
      for (const Value::Member& m : v.RecordMembers()) {
        if ((m.flags & util::json::kOmitEmpty) && isEmptyForJson(m.value)) continue;
        w.Key(m.key);
        writeJson(w, m.value);
      }
      w.EndObject();
      return;
  }
}

}  // namespace

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

// Each factory starts from a default Value and sets the kind and its one payload field.
Value Value::Int(std::int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}

Value Value::Uint(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint;
  v.u_ = u;
  return v;
}

Value Value::Double(double d) {
  Value v;
  v.kind_ = Kind::kDouble;
  v.d_ = d;
  return v;
}

Value Value::Text(std::string s) {
  Value v;
  v.kind_ = Kind::kText;
  // The string is moved into a new shared const string; Html and Script reuse this and only change
  // the kind.
  v.ptr_ = std::make_shared<const std::string>(std::move(s));
  return v;
}

Value Value::Html(std::string s) {
  Value v = Text(std::move(s));
  v.kind_ = Kind::kHtml;
  return v;
}

Value Value::Script(std::string s) {
  Value v = Text(std::move(s));
  v.kind_ = Kind::kScript;
  return v;
}

Value Value::MakeList(std::vector<Value> items, bool json_null_if_empty) {
  Value v;
  v.kind_ = Kind::kList;
  // flag_ holds json_null_if_empty for lists.
  v.flag_ = json_null_if_empty;
  v.ptr_ = std::make_shared<const std::vector<Value>>(std::move(items));
  return v;
}

Value Value::MakeMap(Map members) {
  Value v;
  v.kind_ = Kind::kMap;
  v.ptr_ = std::make_shared<const Map>(std::move(members));
  return v;
}

Value Value::MakeRecord(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kRecord;
  v.ptr_ = std::make_shared<const std::vector<Member>>(std::move(members));
  return v;
}

const std::string& Value::AsString() const {
  return IsString() ? *static_cast<const std::string*>(ptr_.get()) : kEmptyString;
}

const std::vector<Value>& Value::Items() const {
  return kind_ == Kind::kList ? *static_cast<const std::vector<Value>*>(ptr_.get()) : kEmptyItems;
}

const Map& Value::MapMembers() const {
  return kind_ == Kind::kMap ? *static_cast<const Map*>(ptr_.get()) : kEmptyMap;
}

const std::vector<Value::Member>& Value::RecordMembers() const {
  return kind_ == Kind::kRecord ? *static_cast<const std::vector<Member>*>(ptr_.get()) : kEmptyMembers;
}

const Value* Value::Find(std::string_view key) const {
  if (kind_ == Kind::kMap) {
    const Map& m = MapMembers();
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
  }
  if (kind_ == Kind::kRecord) {
    // Linear scan: with a duplicate key the first member wins; kinds other than map and record
    // give nullptr.
    for (const Member& m : RecordMembers()) {
      if (m.key == key) return &m.value;
    }
  }
  return nullptr;
}

bool Value::Truth() const {
  switch (kind_) {
    case Kind::kNull: return false;
    case Kind::kBool: return b_;
    case Kind::kInt: return i_ != 0;
    case Kind::kUint: return u_ != 0;
    // NaN compares unequal to 0, so a NaN double is true.
    case Kind::kDouble: return d_ != 0;
    case Kind::kText:
    case Kind::kHtml:
    case Kind::kScript: return !AsString().empty();
    case Kind::kList: return !Items().empty();
    case Kind::kMap: return !MapMembers().empty();
    // A record is true even with no members.
    case Kind::kRecord: return true;
  }
  return false;
}

const char* Value::KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kInt: return "integer";
    case Kind::kUint: return "unsigned integer";
    case Kind::kDouble: return "double";
    case Kind::kText: return "text";
    case Kind::kHtml: return "HTML";
    case Kind::kScript: return "script value";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kRecord: return "record";
  }
  // Reached only for a value outside the enumerators.
  return "value";
}

void AppendText(const Value& v, std::string* out) {
  switch (v.kind()) {
    // Null appends nothing here, unlike JSON output, where it is written as null.
    case Value::Kind::kNull: return;
    case Value::Kind::kBool: out->append(v.AsBool() ? "true" : "false"); return;
    case Value::Kind::kInt: fmt::format_to(std::back_inserter(*out), "{}", v.AsInt()); return;
    case Value::Kind::kUint: fmt::format_to(std::back_inserter(*out), "{}", v.AsUint()); return;
    // Doubles use the JSON number format, the same one used for members inside containers below.
    case Value::Kind::kDouble: out->append(util::json::FormatNumber(v.AsDouble())); return;
    case Value::Kind::kText:
    case Value::Kind::kHtml:
    case Value::Kind::kScript: out->append(v.AsString()); return;
    case Value::Kind::kList:
    case Value::Kind::kMap:
    case Value::Kind::kRecord: {
      // The writer appends directly to out, and no error is checked.
      util::json::Writer w(out);
      writeJson(w, v);  // NaN written as null here: text output never fails
      return;
    }
  }
}

std::string ToText(const Value& v) {
  std::string s;
  AppendText(v, &s);
  return s;
}

util::Error AppendJson(const Value& v, std::string* out) {
  // Written into a local string first, so out is left unchanged when the writer reports an error.
  std::string s;
  util::json::Writer w(&s);
  writeJson(w, v);
  if (w.error()) return w.error();
  out->append(s);
  return {};
}

}  // namespace tmpl
