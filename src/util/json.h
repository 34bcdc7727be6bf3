// util::json: the one JSON layer of Korvane. Every record that is stored, sent
// or received as JSON goes through Encode/Decode here; nobody writes JSON by hand.
//
// A record declares its fields once, as a static member template that hands
// each field with its key (and optional flags) to a visitor:
//
//   struct Source {
//     std::string Name;
//     std::uint64_t Last = 0;
//     template <class S, class V> static void Fields(S& s, V& v) {
//       v("name", s.Name);
//       v("last", s.Last, util::json::kOmitEmpty);
//     }
//   };
//
// Encoding and decoding both come from that list. A record embeds another by
// calling the other's Fields (Base::Fields(s, v)): the embedded keys stand at
// the top level of the object, in declaration order. Fields may be records,
// std::string, bool, integers, double, std::vector, List, std::array, std::map
// with text keys (or Map, which tells {} from absent), std::optional (absent =
// null) and Raw (JSON text kept as it is).
//
//   std::string text;
//   if (util::Error e = util::json::Encode(source, &text)) ...   // NaN/Inf only
//   models::Source back;
//   if (util::Error e = util::json::Decode(text, &back)) ...     // syntax or type error
//   util::json::ToJson(util::json::Object().Add("error", "bad json"))  // ad-hoc reply
//   util::json::Document doc;                                    // a document to look into
//   if (!util::json::Parse(text, &doc) && doc.Root().IsObject()) ...
//
// Writing: keys in declaration order; kOmitEmpty leaves out "", 0, false, an
// empty list or map and an absent optional (a record value is never empty); map
// members in ascending key order; '<', '>', '&', U+2028 and U+2029 escaped as
// \u003c...; invalid UTF-8 written as \ufffd; an empty list written as null (a
// list never filled) unless it is a List that was made (read from a JSON array
// or marked), the field says kArrayIfEmpty or the call asks for
// EncodeOptions::empty_lists_as_arrays; numbers in the shortest form that reads
// back to the same double (1, 2.5, 1e+21, 1e-7, 123456789012345680000, -0). NaN and infinities make
// Encode fail with "json: unsupported value: NaN" (ToJson writes null instead),
// except in a field marked kNullIfNotFinite, where they are written as null
// and reading null gives NaN: records whose numbers may come from any sample
// (the alert records) say so once, and every writer of them then agrees.
//
// Reading: keys match without regard to case (ASCII letters, and the long s and
// the Kelvin sign as s and k; the last matching member in
// document order wins); unknown keys are ignored; missing keys and null leave
// the field as it was (null into a kNullIfNotFinite field gives NaN); types are strict: a text into a number, a fraction or a
// negative number into an unsigned field, a value out of range are errors (the
// first such error is returned; the other fields are still filled). Invalid
// UTF-8 in the input is replaced by U+FFFD instead of failing. "-0" reads as
// negative zero into a double. A document nested deeper than kMaxDepth
// arrays and objects is refused before it is parsed.
//
// The JSON library itself stays behind this layer, in json.cpp: a parsed
// document is read through Document and Node, and records through the field
// lists above, so including this header costs little. (util/json_value.h
// hands out the library's own value type where a test wants it.)
//
// Pure functions over values; any thread may call them; a Document may be
// read from several threads at once.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"

namespace util::json {

// Field flags, or-ed together.
enum Flag : unsigned {
  kOmitEmpty = 1,      // leave the key out when the field is empty
  kArrayIfEmpty = 2,   // write an empty list as [] instead of null
  kNullIfNotFinite = 4,  // a floating-point field: NaN and infinities written as null (no error), null read as NaN
};

struct EncodeOptions {
  bool indent = false;                 // two blanks per level, ": " after keys
  bool empty_lists_as_arrays = false;  // every empty list written as []
};

// A std::vector that remembers whether it was ever made: read from a JSON
// array ([] included), or marked with MarkMade(). An empty list that was made
// is written [], one never made null; a bare std::vector is always the latter
// (or needs kArrayIfEmpty). Everything else is the std::vector it derives
// from: records may declare list fields as List and callers keep passing them
// where a std::vector is taken. Copies keep the mark; assigning a std::vector
// drops it (an empty one then counts as never made). Equality ignores the mark.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(const std::vector<T>& v) : std::vector<T>(v) {}
  List(std::vector<T>&& v) : std::vector<T>(std::move(v)) {}

  // An empty list that was made: written [].
  static List Made() {
    List l;
    l.MarkMade();
    return l;
  }
  void MarkMade() { made_ = true; }
  // Back to a list never made (and empty).
  void Reset() {
    this->clear();
    made_ = false;
  }
  // True once read from a JSON array or marked, and whenever it holds elements.
  bool IsMade() const { return made_ || !this->empty(); }

  friend bool operator==(const List& a, const List& b) {
    return static_cast<const std::vector<T>&>(a) == static_cast<const std::vector<T>&>(b);
  }
  // The exact match for a plain vector on either side; without it clang finds
  // this and std::vector's own operator equally good.
  friend bool operator==(const List& a, const std::vector<T>& b) { return static_cast<const std::vector<T>&>(a) == b; }

 private:
  bool made_ = false;
};

// A std::map with text keys that remembers whether it was ever made: read
// from a JSON object ({} included), or marked with MarkMade(). So a record can
// tell a member that was absent or null from one that was an empty object.
// Written like any map ({} when empty, left out when empty under kOmitEmpty),
// so the mark never changes what is written. Copies keep the mark; assigning
// a std::map drops it. Equality ignores the mark.
template <class T>
class Map : public std::map<std::string, T> {
 public:
  using std::map<std::string, T>::map;
  Map() = default;
  Map(const std::map<std::string, T>& m) : std::map<std::string, T>(m) {}
  Map(std::map<std::string, T>&& m) : std::map<std::string, T>(std::move(m)) {}

  void MarkMade() { made_ = true; }
  // True once read from a JSON object or marked, and whenever it holds entries.
  bool IsMade() const { return made_ || !this->empty(); }

  friend bool operator==(const Map& a, const Map& b) {
    return static_cast<const std::map<std::string, T>&>(a) == static_cast<const std::map<std::string, T>&>(b);
  }

 private:
  bool made_ = false;
};

// JSON text kept as it is: written verbatim (null when empty), read as the
// compact text of whatever value stands there.
struct Raw {
  std::string text;
  friend bool operator==(const Raw&, const Raw&) = default;
};

// The number text of d as the encoder writes it ("1", "2.5", "1e+21", "1e-7").
// For NaN and infinities "NaN", "+Inf", "-Inf".
std::string FormatNumber(double d);

// Low-level streaming writer; Encode uses it and so may streamed replies.
class Writer {
 public:
  explicit Writer(std::string* out, bool indent = false) : out_(out), indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Bool(bool b);
  void Null();
  void Uint(std::uint64_t u);
  void Int(std::int64_t i);
  // NaN and infinities are written as null and remembered as the error.
  void Double(double d);
  // Already encoded JSON text, written as it is.
  void RawValue(std::string_view text);

  // The first unsupported value met, or no error.
  const util::Error& error() const { return error_; }

 private:
  void beforeValue();
  void writeString(std::string_view s);
  void newline(std::size_t depth);

  std::string* out_;
  bool indent_;
  bool after_key_ = false;
  std::vector<bool> has_members_;  // one per open object or array
  util::Error error_;
};

namespace detail {
template <class T>
void WriteValue(Writer& w, const T& v, unsigned flags, bool lists_as_arrays);
template <class T>
bool IsEmpty(const T& v);
}  // namespace detail

// An ad-hoc object for replies that have no record of their own (local
// classes cannot declare Fields): members are written in the order added,
// each with the same rules as a record field.
//   util::json::ToJson(util::json::Object().Add("error", "bad input"))  ->  {"error":"bad input"}
class Object {
 public:
  template <class T>
  Object& Add(std::string key, T value, unsigned flags = 0) {
    if ((flags & kOmitEmpty) && detail::IsEmpty(value)) return *this;
    members_.push_back({std::move(key), [v = std::move(value), flags](Writer& w, bool arrays) {
                          detail::WriteValue(w, v, flags, arrays);
                        }});
    return *this;
  }
  Object& Add(std::string key, const char* value, unsigned flags = 0) {
    return Add(std::move(key), std::string(value), flags);
  }

  void Write(Writer& w, bool lists_as_arrays) const {
    w.BeginObject();
    for (const auto& [key, write] : members_) {
      w.Key(key);
      write(w, lists_as_arrays);
    }
    w.EndObject();
  }

 private:
  std::vector<std::pair<std::string, std::function<void(Writer&, bool)>>> members_;
};

namespace detail {

// Probe visitor: lets the Record concept recognise types with Fields.
struct Probe {
  template <class F>
  void operator()(std::string_view, F&, unsigned = 0) {}
};

template <class T>
concept Record = requires(T& t, Probe& p) { T::Fields(t, p); };

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsVector<List<T>> : std::true_type {};
template <class T> struct IsList : std::false_type {};
template <class T> struct IsList<List<T>> : std::true_type {};
template <class T> struct IsArray : std::false_type {};
template <class T, std::size_t N> struct IsArray<std::array<T, N>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class T, class C, class A> struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T> struct IsMap<Map<T>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsArray<T>::value) {
    return std::tuple_size_v<T> == 0;
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;  // records are never empty
  }
}

template <class T>
void WriteValue(Writer& w, const T& v, unsigned flags, bool lists_as_arrays);

struct EncodeVisitor {
  Writer& w;
  bool lists_as_arrays;
  template <class F>
  void operator()(std::string_view key, const F& f, unsigned flags = 0) {
    if ((flags & kOmitEmpty) && IsEmpty(f)) return;
    w.Key(key);
    WriteValue(w, f, flags, lists_as_arrays);
  }
};

template <class T>
void WriteValue(Writer& w, const T& v, unsigned flags, bool lists_as_arrays) {
  if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if ((flags & kNullIfNotFinite) && !std::isfinite(v)) {
      w.Null();
    } else {
      w.Double(static_cast<double>(v));
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.text.empty()) w.Null();
    else w.RawValue(v.text);
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    if constexpr (IsVector<T>::value) {
      bool made = false;
      if constexpr (IsList<T>::value) made = v.IsMade();
      if (v.empty() && !made && !(flags & kArrayIfEmpty) && !lists_as_arrays) {
        w.Null();
        return;
      }
    }
    w.BeginArray();
    for (const auto& e : v) WriteValue(w, e, 0, lists_as_arrays);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      WriteValue(w, e, 0, lists_as_arrays);
    }
    w.EndObject();
  } else if constexpr (IsOptional<T>::value) {
    if (!v) w.Null();
    else WriteValue(w, *v, flags, lists_as_arrays);
  } else if constexpr (std::is_same_v<T, Object>) {
    v.Write(w, lists_as_arrays);
  } else if constexpr (Record<T>) {
    w.BeginObject();
    EncodeVisitor ev{w, lists_as_arrays};
    T::Fields(v, ev);
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

}  // namespace detail

// ---- reading ----

class Document;
namespace detail {
struct Access;  // json.cpp's way into Document and Node
}  // namespace detail

// One value of a parsed Document, to look into: a view that is valid while
// its document lives. A Node may also stand for nothing, as Find gives for a
// key the object lacks: it then Exists() not, is of no kind (TypeName "") and
// has no size.
class Node {
 public:
  Node() = default;

  bool Exists() const { return value_ != nullptr; }
  bool IsNull() const;
  bool IsBool() const;
  bool IsNumber() const;
  bool IsString() const;
  bool IsArray() const;
  bool IsObject() const;
  // "null", "boolean", "number", "string", "array" or "object".
  const char* TypeName() const;

  // The number of elements of an array or members of an object; 0 otherwise.
  std::size_t Size() const;
  // Element i of an array (i < Size()).
  Node At(std::size_t i) const;
  // The key and the value of member i of an object, in document order (i < Size()).
  std::string_view KeyAt(std::size_t i) const;
  Node ValueAt(std::size_t i) const;
  // The member of an object whose key is exactly key (records match their
  // keys without regard to case, see KeysMatch); nothing when none or not an object.
  Node Find(std::string_view key) const;

  // A number as a double; 0 for anything else.
  double Number() const;
  // The value as compact JSON text.
  std::string Dump() const;

 private:
  friend struct detail::Access;
  explicit Node(const void* value) : value_(value) {}

  const void* value_ = nullptr;  // the library's value, only json.cpp looks inside
};

// A parsed JSON document (members in document order); empty it holds null.
// Filled by Parse or ParseFirst, read through Root().
class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  Node Root() const;

 private:
  friend struct detail::Access;
  struct Tree;
  std::unique_ptr<Tree> tree_;
};

// True when a member key and a field key match the way Decode matches them:
// without regard to case (see the reading rules above).
bool KeysMatch(std::string_view a, std::string_view b);

namespace detail {

// Decoding state: the first type error met.
struct DecodeState {
  util::Error error;
  void typeError(Node j, std::string_view into, std::string_view field);
};

// The member of obj whose key matches key (KeysMatch); the last such member
// in document order; nothing when none.
Node FindMember(Node obj, std::string_view key);

// The scalar readers: each stores a value of the right type and range into
// *out and returns true, or records the type error and returns false.
bool ReadBool(Node j, bool* out, DecodeState& st, std::string_view field);
bool ReadUnsigned(Node j, std::uint64_t max, std::uint64_t* out, DecodeState& st, std::string_view field);
bool ReadSigned(Node j, std::int64_t min, std::int64_t max, std::int64_t* out, DecodeState& st,
                std::string_view field);
bool ReadFloating(Node j, double* out, DecodeState& st, std::string_view field);
bool ReadFloating(Node j, float* out, DecodeState& st, std::string_view field);
bool ReadString(Node j, std::string* out, DecodeState& st, std::string_view field);

template <class T>
void ReadValue(Node j, T& out, DecodeState& st, std::string_view field);

struct DecodeVisitor {
  Node obj;
  DecodeState& st;
  template <class F>
  void operator()(std::string_view key, F& f, unsigned flags = 0) {
    const Node m = FindMember(obj, key);
    if (!m.Exists()) return;
    if constexpr (std::is_floating_point_v<F>) {
      if ((flags & kNullIfNotFinite) && m.IsNull()) {
        f = std::numeric_limits<F>::quiet_NaN();
        return;
      }
    }
    ReadValue(m, f, st, key);
  }
};

template <class T>
void ReadValue(Node j, T& out, DecodeState& st, std::string_view field) {
  if (j.IsNull()) return;
  if constexpr (std::is_same_v<T, bool>) {
    ReadBool(j, &out, st, field);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    std::uint64_t u = 0;
    if (ReadUnsigned(j, std::numeric_limits<T>::max(), &u, st, field)) out = static_cast<T>(u);
  } else if constexpr (std::is_integral_v<T>) {
    std::int64_t i = 0;
    if (ReadSigned(j, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &i, st, field)) {
      out = static_cast<T>(i);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    ReadFloating(j, &out, st, field);
  } else if constexpr (std::is_same_v<T, std::string>) {
    ReadString(j, &out, st, field);
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.text = j.Dump();
  } else if constexpr (IsVector<T>::value) {
    if (!j.IsArray()) return st.typeError(j, "list", field);
    const std::size_t n = j.Size();
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      typename T::value_type item{};
      ReadValue(j.At(i), item, st, field);
      out.push_back(std::move(item));
    }
    if constexpr (IsList<T>::value) out.MarkMade();
  } else if constexpr (IsArray<T>::value) {
    if (!j.IsArray()) return st.typeError(j, "list", field);
    const std::size_t n = std::min(j.Size(), out.size());
    for (std::size_t i = 0; i < n; ++i) ReadValue(j.At(i), out[i], st, field);
  } else if constexpr (IsMap<T>::value) {
    if (!j.IsObject()) return st.typeError(j, "map", field);
    const std::size_t n = j.Size();
    for (std::size_t i = 0; i < n; ++i) {
      typename T::mapped_type item{};
      ReadValue(j.ValueAt(i), item, st, field);
      out[std::string(j.KeyAt(i))] = std::move(item);
    }
    if constexpr (requires { out.MarkMade(); }) out.MarkMade();
  } else if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    ReadValue(j, *out, st, field);
  } else if constexpr (Record<T>) {
    if (!j.IsObject()) return st.typeError(j, "object", field);
    DecodeVisitor dv{j, st};
    T::Fields(out, dv);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

}  // namespace detail

// The deepest nesting of arrays and objects a document may have; deeper ones
// are refused with "json: nesting deeper than 256 levels" before parsing.
inline constexpr std::size_t kMaxDepth = 256;

// Parses text into a document; invalid UTF-8 is replaced by U+FFFD first.
// A syntax error leaves *out unchanged.
util::Error Parse(std::string_view text, Document* out);

// Parses the first JSON value of text; what follows it is not read. Text that
// holds none, or not a whole value, is an error ("json: " and the parser's
// text); the text is taken as it is (no depth limit, no UTF-8 repair).
util::Error ParseFirst(std::string_view text, Document* out);

// Encodes v (a record, list, map, optional or plain value) into *out.
// Fails only for NaN or an infinity; *out is then left unchanged.
template <class T>
util::Error Encode(const T& v, std::string* out, const EncodeOptions& opts = {}) {
  std::string s;
  Writer w(&s, opts.indent);
  detail::WriteValue(w, v, 0, opts.empty_lists_as_arrays);
  if (w.error()) return w.error();
  *out = std::move(s);
  return {};
}

// Like Encode, but never fails: NaN and infinities are written as null.
template <class T>
std::string ToJson(const T& v, const EncodeOptions& opts = {}) {
  std::string s;
  Writer w(&s, opts.indent);
  detail::WriteValue(w, v, 0, opts.empty_lists_as_arrays);
  return s;
}

// s as a JSON string in double quotes with only the escapes JSON requires:
// backslash, double quote and control characters; '<', '>', '&' and U+2028
// kept as they are, invalid UTF-8 written as the character U+FFFD.
std::string QuoteMinimal(std::string_view s);

// Decodes a value of a parsed document into *out (see the reading rules above).
template <class T>
util::Error DecodeValue(Node j, T* out) {
  detail::DecodeState st;
  detail::ReadValue(j, *out, st, "");
  return st.error;
}

// Parses text and decodes it into *out. A syntax error leaves *out unchanged;
// the top-level null leaves it as it was and is no error.
template <class T>
util::Error Decode(std::string_view text, T* out) {
  Document doc;
  if (util::Error e = Parse(text, &doc)) return e;
  return DecodeValue(doc.Root(), out);
}

}  // namespace util::json
