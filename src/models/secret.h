// models secret: the types of the settings fields that hold secrets, and the
// three walks over a record's field list that every secret takes part in.
//
// A record declares a secret field with its own type and hands it to its
// field list through SecretField:
//
//   struct ServiceConfig_Example {
//     std::string Address;
//     Password Pass;
//     template <class S, class V> static void Fields(S& s, V& v) {
//       v("address", s.Address);
//       SecretField(v, "pass", s.Pass);
//     }
//   };
//
// The JSON layer (and every other visitor of field lists) sees the secret's
// plain value, so stored and sent JSON is the same as for a plain field. The
// walks below see the secret itself:
//   MaskSecrets   the copy shown to a browser or REST client: each secret
//                 written "****" by its own rule;
//   KeepSecrets   a change sent back by a client: each "****" that stands for
//                 a stored secret replaced by it, only where the record (its
//                 SameDestination) and, in lists, the entry (its Key) are the
//                 ones the secret was stored for; false when a "****" is left
//                 that stands for no stored secret (a new destination, nothing
//                 stored), which the caller refuses: a mask is never stored;
//   SecretTexts   the texts of the secrets as a log could quote them.
// The walks go into nested records, lists, optionals; list entries are
// paired with the stored ones by their Key() (the last stored entry of the
// same key), an entry without a stored partner against an empty one.
//
// The secret types, by how they are shown and kept (a "****" part that finds
// no stored value, or only a stored "****", is not kept: KeepSecrets false):
//   Secret      the whole text; "****" when set, "" stays ""; "****" sent
//               back takes the stored text (none when nothing is stored);
//   Password    the whole text; "****" even when empty (nobody learns whether
//               one is set); "****" sent back takes the stored text, the
//               empty one too;
//   SecretUrl   a URL whose user-info password and query values are secret:
//               those parts "****"; each "****" part sent back takes the
//               stored URL's part (a query value by its key and position);
//   SecretHeaders (models/services.h) request headers whose credential
//               values (IsCredentialHeader) are secret.
//
// Plain values and pure functions; any thread.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace models {

inline constexpr std::string_view kSecretMask = "****";

// What a secret type offers the walks.
template <class T>
concept SecretType = requires(T& t, const T& c, std::vector<std::string>* out) {
  t.Mask();
  { t.KeepFrom(c) } -> std::same_as<bool>;
  { c.HoldsMask() } -> std::same_as<bool>;
  c.AddTexts(out);
  t.JsonForm();
  c.JsonForm();
  { T::kMaskedWhenEmpty } -> std::convertible_to<bool>;
};

// Hands a secret field to a field-list visitor: the walks of this file get
// the secret, every other visitor its plain value.
template <class V, class F>
  requires SecretType<std::remove_const_t<F>>
void SecretField(V& v, std::string_view key, F& field, unsigned flags = 0) {
  if constexpr (requires { v.Secret(key, field); }) {
    v.Secret(key, field);
  } else {
    v(key, field.JsonForm(), flags);
  }
}

enum class SecretRule { kWhole, kWholeAlways, kUrlParts };

// A secret text; see the rules above.
template <SecretRule R>
class SecretText {
 public:
  static constexpr bool kMaskedWhenEmpty = R == SecretRule::kWholeAlways;

  SecretText() = default;
  SecretText(std::string text) : text_(std::move(text)) {}  // NOLINT: a secret is written like its text
  SecretText(const char* text) : text_(text) {}             // NOLINT
  SecretText(std::string_view text) : text_(text) {}        // NOLINT

  const std::string& Text() const { return text_; }
  operator const std::string&() const { return text_; }  // NOLINT: read wherever its text is read
  operator std::string_view() const { return text_; }     // NOLINT
  bool empty() const { return text_.empty(); }

  void Mask();
  // Takes the stored parts where "****" stands for them; false when a
  // "****" part is left.
  bool KeepFrom(const SecretText& stored);
  // Whether a part that holds a secret is "****".
  bool HoldsMask() const;
  void AddTexts(std::vector<std::string>* out) const;
  std::string& JsonForm() { return text_; }
  const std::string& JsonForm() const { return text_; }

  friend bool operator==(const SecretText&, const SecretText&) = default;
  friend bool operator==(const SecretText& a, std::string_view b) { return a.text_ == b; }
  friend bool operator==(const SecretText& a, const char* b) { return a.text_ == b; }
  friend bool operator==(const SecretText& a, const std::string& b) { return a.text_ == b; }

 private:
  std::string text_;
};

using Secret = SecretText<SecretRule::kWhole>;
using Password = SecretText<SecretRule::kWholeAlways>;
using SecretUrl = SecretText<SecretRule::kUrlParts>;

extern template class SecretText<SecretRule::kWhole>;
extern template class SecretText<SecretRule::kWholeAlways>;
extern template class SecretText<SecretRule::kUrlParts>;

// True when both URLs lead to the same place: scheme and host (with port)
// alike, the host without regard to case, and for URLs without a host (unix
// sockets) the same path; false when either does not parse.
bool SameUrlDestination(std::string_view a, std::string_view b);

namespace secret_walk {

// Lets the Record concept recognise types with a field list.
struct probe {
  template <class F>
  void operator()(std::string_view, F&, unsigned = 0) {}
};
template <class T>
concept Record = requires(T& t, probe& p) { T::Fields(t, p); };

template <class T>
concept List = requires(T& t) {
  typename T::value_type;
  t.begin();
  t.end();
  requires std::derived_from<T, std::vector<typename T::value_type>>;
};

// ---- MaskSecrets ----

struct masker {
  template <class F>
  void operator()(std::string_view, F& f, unsigned = 0) {
    walk(f);
  }
  template <class F>
  void Secret(std::string_view, F& f) {
    f.Mask();
  }
  template <class F>
  void walk(F& f) {
    if constexpr (Record<F>) {
      F::Fields(f, *this);
    } else if constexpr (List<F>) {
      for (auto& e : f) walk(e);
    } else if constexpr (requires { f.has_value(); *f; }) {
      if (f.has_value()) walk(*f);
    }
  }
};

// ---- SecretTexts ----

struct collector {
  std::vector<std::string>* out;
  template <class F>
  void operator()(std::string_view, const F& f, unsigned = 0) {
    walk(f);
  }
  template <class F>
  void Secret(std::string_view, const F& f) {
    f.AddTexts(out);
  }
  template <class F>
  void walk(const F& f) {
    if constexpr (Record<F>) {
      F::Fields(f, *this);
    } else if constexpr (List<F>) {
      for (const auto& e : f) walk(e);
    } else if constexpr (requires { f.has_value(); *f; }) {
      if (f.has_value()) walk(*f);
    }
  }
};

// ---- a "****" left where a secret goes ----

struct maskFinder {
  bool found = false;
  template <class F>
  void operator()(std::string_view, const F& f, unsigned = 0) {
    walk(f);
  }
  template <class F>
  void Secret(std::string_view, const F& f) {
    found = found || f.HoldsMask();
  }
  template <class F>
  void walk(const F& f) {
    if constexpr (SecretType<F>) {
      found = found || f.HoldsMask();
    } else if constexpr (Record<F>) {
      F::Fields(f, *this);
    } else if constexpr (List<F>) {
      for (const auto& e : f) walk(e);
    } else if constexpr (requires { f.has_value(); *f; }) {
      if (f.has_value()) walk(*f);
    }
  }
};

template <class F>
bool holdsMask(const F& f) {
  maskFinder m;
  m.walk(f);
  return m.found;
}

// ---- KeepSecrets ----

// The addresses of a record's fields in the order its field list names them.
struct addresses {
  std::vector<const void*> out;
  template <class F>
  void operator()(std::string_view, const F& f, unsigned = 0) {
    out.push_back(&f);
  }
  template <class F>
  void Secret(std::string_view, const F& f) {
    out.push_back(&f);
  }
};

template <class F>
bool keep(F& in, const F& stored);

// Walks the incoming record's fields, each paired with the stored record's
// field of the same position.
struct keeper {
  std::vector<const void*> stored;
  std::size_t next = 0;
  bool kept = true;
  template <class F>
  void operator()(std::string_view, F& f, unsigned = 0) {
    const F& st = *static_cast<const F*>(stored[next++]);
    kept = keep(f, st) && kept;
  }
  template <class F>
  void Secret(std::string_view, F& f) {
    const F& st = *static_cast<const F*>(stored[next++]);
    kept = f.KeepFrom(st) && kept;
  }
};

template <class F>
bool keep(F& in, const F& stored) {
  if constexpr (SecretType<F>) {
    return in.KeepFrom(stored);
  } else if constexpr (Record<F>) {
    if constexpr (requires { in.SameDestination(stored); }) {
      // Nothing stored goes to a new destination: a mask there stands for nothing.
      if (!in.SameDestination(stored)) return !holdsMask(in);
    }
    addresses a;
    F::Fields(stored, a);
    keeper k{std::move(a.out)};
    F::Fields(in, k);
    return k.kept;
  } else if constexpr (List<F>) {
    using E = typename F::value_type;
    if constexpr (requires(const E& e) { e.Key(); }) {
      bool kept = true;
      for (E& e : in) {
        const E* match = nullptr;
        for (const E& old : stored) {
          if (old.Key() == e.Key()) match = &old;
        }
        const E none{};
        kept = keep(e, match ? *match : none) && kept;
      }
      return kept;
    } else {
      return !holdsMask(in);
    }
  } else if constexpr (requires { in.has_value(); *in; }) {
    if (in.has_value() && stored.has_value()) return keep(*in, *stored);
    return !holdsMask(in);
  } else {
    return true;
  }
}

struct alwaysMaskedFinder {
  bool found = false;
  template <class F>
  void operator()(std::string_view, const F&, unsigned = 0) {}
  template <class F>
  void Secret(std::string_view, const F&) {
    found = found || F::kMaskedWhenEmpty;
  }
};

}  // namespace secret_walk

// A copy of v with every secret masked; a value without secrets unchanged.
template <class T>
T MaskSecrets(T v) {
  secret_walk::masker m;
  m.walk(v);
  return v;
}

// Replaces each "****" of *incoming that stands for a secret of stored by
// it; false when a "****" is left where a secret goes (it stood for nothing
// stored for that destination), and the change must not be stored.
template <class T>
bool KeepSecrets(T* incoming, const T& stored) {
  return secret_walk::keep(*incoming, stored);
}

// Whether a part of v that holds a secret is "****": a new record that
// holds one has nothing stored for it to stand for.
template <class T>
bool HoldsSecretMask(const T& v) {
  return secret_walk::holdsMask(v);
}

// The texts of v's secrets as a log could quote them.
template <class T>
std::vector<std::string> SecretTexts(const T& v) {
  std::vector<std::string> out;
  secret_walk::collector c{&out};
  c.walk(v);
  return out;
}

// Whether the record type has a secret shown "****" even when empty.
template <class T>
bool HasAlwaysMaskedSecret() {
  secret_walk::alwaysMaskedFinder f;
  const T v{};
  T::Fields(v, f);
  return f.found;
}

}  // namespace models
