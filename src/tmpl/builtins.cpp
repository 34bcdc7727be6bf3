// The built-in template functions: and, or, not, len, index and the
// comparisons. Pure functions of their arguments, any thread.
#include <cmath>

#include <fmt/format.h>

#include "tmpl/exec.h"

namespace tmpl::internal {

namespace {

using Args = std::span<const Value>;

// The result of ordering two values. kUnordered covers NaN, two unequal booleans, and null against
// a non-null value. Only ne accepts it, so lt, le, gt, ge and eq all answer false for it.
enum class Order { kLess, kEqual, kGreater, kUnordered };

// Orders two values of comparable kinds: numbers with numbers (whatever
// their kinds), texts with texts, booleans and nulls for equality only.
util::Error order(const Value& a, const Value& b, bool equality_only, Order* out) {
  using K = Value::Kind;
  if (a.IsNumber() && b.IsNumber()) {
    // When either number is a double, both are converted to double. A NaN on either side gives
    // kUnordered, e.g. lt NaN 1 and eq NaN NaN are both false.
    if (a.kind() == K::kDouble || b.kind() == K::kDouble) {
      auto d = [](const Value& v) {
        return v.kind() == K::kDouble ? v.AsDouble()
               : v.kind() == K::kInt  ? static_cast<double>(v.AsInt())
                                      : static_cast<double>(v.AsUint());
      };
      double x = d(a), y = d(b);
      *out = std::isnan(x) || std::isnan(y) ? Order::kUnordered : x < y ? Order::kLess : x > y ? Order::kGreater : Order::kEqual;
      return {};
    }
    if (a.kind() == K::kInt && b.kind() == K::kInt) {
      *out = a.AsInt() < b.AsInt() ? Order::kLess : a.AsInt() > b.AsInt() ? Order::kGreater : Order::kEqual;
      return {};
    }
    // At this point one side is a uint and the other an int or a uint. A negative int is below
    // every uint, and it is answered here because the cast below would turn -1 into 2^64-1.
    if (a.kind() == K::kInt && a.AsInt() < 0) {
      *out = Order::kLess;
      return {};
    }
    if (b.kind() == K::kInt && b.AsInt() < 0) {
      *out = Order::kGreater;
      return {};
    }
    // Both values are now non-negative, so the cast keeps each value: Int(5) against Uint(5) is
    // kEqual.
    std::uint64_t x = a.kind() == K::kInt ? static_cast<std::uint64_t>(a.AsInt()) : a.AsUint();
    std::uint64_t y = b.kind() == K::kInt ? static_cast<std::uint64_t>(b.AsInt()) : b.AsUint();
    *out = x < y ? Order::kLess : x > y ? Order::kGreater : Order::kEqual;
    return {};
  }
  if (a.IsString() && b.IsString()) {
    int c = a.AsString().compare(b.AsString());
    *out = c < 0 ? Order::kLess : c > 0 ? Order::kGreater : Order::kEqual;
    return {};
  }
  // Booleans and nulls are ordered only under eq and ne. For lt, ge and the other orderings they
  // reach the error below.
  if (equality_only) {
    if (a.kind() == K::kBool && b.kind() == K::kBool) {
      *out = a.AsBool() == b.AsBool() ? Order::kEqual : Order::kUnordered;
      return {};
    }
    // Null equals only null. Null against any other kind counts as unequal rather than as an
    // error.
    if (a.IsNull() || b.IsNull()) {
      *out = a.IsNull() && b.IsNull() ? Order::kEqual : Order::kUnordered;
      return {};
    }
    // Other mixed pairs, such as a number against a text, are errors even for eq.
    return util::Error::Format("incompatible types for comparison: {} and {}", Value::KindName(a.kind()),
                               Value::KindName(b.kind()));
  }
  return util::Error::Format("invalid types for ordering: {} and {}", Value::KindName(a.kind()),
                             Value::KindName(b.kind()));
}

// accept turns an Order into the answer. args[0] and args[1] are indexed without a check, so every
// use of this is registered with exactly two arguments.
Function comparison(bool (*accept)(Order), bool equality_only) {
  return [accept, equality_only](Args args, Value* out) -> util::Error {
    Order o;
    if (util::Error e = order(args[0], args[1], equality_only, &o)) return e;
    *out = Value::Bool(accept(o));
    return {};
  };
}

// True as soon as args[0] equals a later argument, e.g. eq 3 1 2 3 is true. The scan stops at the
// first match, so an incompatible argument after a match raises no error.
util::Error eq(Args args, Value* out) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    Order o;
    if (util::Error e = order(args[0], args[i], true, &o)) return e;
    if (o == Order::kEqual) {
      *out = Value::Bool(true);
      return {};
    }
  }
  *out = Value::Bool(false);
  return {};
}

// Null has length 0. A text counts the size of its string, and maps and records count their
// members.
util::Error len(Args args, Value* out) {
  const Value& v = args[0];
  std::size_t n = 0;
  switch (v.kind()) {
    case Value::Kind::kNull: break;
    case Value::Kind::kText:
    case Value::Kind::kHtml:
    case Value::Kind::kScript: n = v.AsString().size(); break;
    case Value::Kind::kList: n = v.Items().size(); break;
    case Value::Kind::kMap: n = v.MapMembers().size(); break;
    case Value::Kind::kRecord: n = v.RecordMembers().size(); break;
    default: return util::Error::Format("len of {}", Value::KindName(v.kind()));
  }
  *out = Value::Int(static_cast<std::int64_t>(n));
  return {};
}

// Each key after the first steps one level down from cur, so index x 1 "a" is x[1]["a"].
util::Error index(Args args, Value* out) {
  Value cur = args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const Value& k = args[i];
    switch (cur.kind()) {
      case Value::Kind::kList: {
        const auto& items = cur.Items();
        // The sign is taken before the unsigned cast, which would otherwise turn -1 into a huge
        // in-range-looking index.
        bool neg = k.kind() == Value::Kind::kInt && k.AsInt() < 0;
        if (!(k.kind() == Value::Kind::kInt || k.kind() == Value::Kind::kUint)) {
          return util::Error::Format("cannot index a list with a {}", Value::KindName(k.kind()));
        }
        std::uint64_t at = k.kind() == Value::Kind::kInt ? static_cast<std::uint64_t>(k.AsInt()) : k.AsUint();
        if (neg || at >= items.size()) {
          return util::Error::Format("index out of range: {}", k.kind() == Value::Kind::kInt ? fmt::to_string(k.AsInt())
                                                                                            : fmt::to_string(k.AsUint()));
        }
        cur = items[at];
        break;
      }
      case Value::Kind::kMap:
      case Value::Kind::kRecord: {
        if (!k.IsString()) return util::Error::Format("cannot index a {} with a {}", Value::KindName(cur.kind()), Value::KindName(k.kind()));
        const Value* found = cur.Find(k.AsString());
        // A missing key in a map yields null, but a missing field in a record is an error.
        if (!found && cur.kind() == Value::Kind::kRecord) return util::Error::Format("no field \"{}\" in record", k.AsString());
        cur = found ? *found : Value();
        break;
      }
      case Value::Kind::kNull:
        return util::Error::New("index of null");
      default:
        return util::Error::Format("cannot index a {}", Value::KindName(cur.kind()));
    }
  }
  *out = std::move(cur);
  return {};
}

// A later add under the same name replaces the earlier entry.
void add(FuncTable* funcs, const std::string& name, int min, int max, Function fn,
         FuncEntry::Special special = FuncEntry::Special::kNone) {
  auto e = std::make_shared<FuncEntry>();
  e->name = name;
  e->fn = std::move(fn);
  e->min_args = min;
  e->max_args = max;
  e->special = special;
  (*funcs)[name] = std::move(e);
}

}  // namespace

void AddBuiltins(FuncTable* funcs) {
  // and and or carry no function. Their Special value tells the caller which of the two they are.
  add(funcs, "and", 1, -1, nullptr, FuncEntry::Special::kAnd);
  add(funcs, "or", 1, -1, nullptr, FuncEntry::Special::kOr);
  add(funcs, "not", 1, 1, [](Args a, Value* out) -> util::Error {
    *out = Value::Bool(!a[0].Truth());
    return {};
  });
  add(funcs, "len", 1, 1, len);
  add(funcs, "index", 1, -1, index);
  // eq takes two or more arguments; ne and the four orderings take exactly two.
  add(funcs, "eq", 2, -1, eq);
  add(funcs, "ne", 2, 2, comparison([](Order o) { return o != Order::kEqual; }, true));
  add(funcs, "lt", 2, 2, comparison([](Order o) { return o == Order::kLess; }, false));
  add(funcs, "le", 2, 2, comparison([](Order o) { return o == Order::kLess || o == Order::kEqual; }, false));
  add(funcs, "gt", 2, 2, comparison([](Order o) { return o == Order::kGreater; }, false));
  add(funcs, "ge", 2, 2, comparison([](Order o) { return o == Order::kGreater || o == Order::kEqual; }, false));
}

}  // namespace tmpl::internal
