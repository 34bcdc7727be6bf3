/*
 * Builds the table of service kinds from the record types listed in ServiceConfigRecords. build()
 * calls addKinds once per record type. addKinds walks the record's field list with keyCollector to
 * learn its keys and their form kinds. It joins these with each ServiceKindInfo from
 * Record::Kinds() and with kKeyTexts to make the form's settings, and it wraps decoding, checking,
 * masking, keeping and secret collection in closures bound to that record type. ServiceTypes()
 * builds the table once; the lookup functions scan it in type-code order.
 */
#include "models/service_types.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace models {
namespace {

// A key of a configuration record and the kind of form field its value takes.
struct recordKey {
  std::string key;
  // Set by keyCollector: "password" for every secret that is neither SecretHeaders nor SecretUrl;
  // formOf may replace it through kKeyTexts.
  std::string kind;  // "text", "bool", "headers" or "password"
};

// Collects the keys of a record from its own field list.
struct keyCollector {
  std::vector<recordKey>* out;
  template <class F>
  void operator()(std::string_view key, F&, unsigned = 0) {
    if constexpr (std::is_same_v<F, bool>) {
      out->push_back({std::string(key), "bool"});
    } else {
      // A record with a plain field of any other type (an integer, a list) fails to compile here,
      // so adding one means adding its kind first.
      static_assert(std::is_same_v<F, std::string>, "a service setting is text, a flag or a secret");
      out->push_back({std::string(key), "text"});
    }
  }
  template <class F>
  void Secret(std::string_view key, F&) {
    if constexpr (std::is_same_v<F, SecretHeaders>) {
      out->push_back({std::string(key), "headers"});
    } else if constexpr (std::is_same_v<F, SecretUrl>) {
      out->push_back({std::string(key), "text"});
    } else {
      out->push_back({std::string(key), "password"});
    }
  }
};

// Resets the fields of the keys listed.
struct keyResetter {
  const std::vector<std::string>* keys;
  template <class F>
  void operator()(std::string_view key, F& f, unsigned = 0) {
    // Keys are compared exactly, so a leaveOut entry differing only in case resets nothing; the
    // field becomes its value-initialised F (empty text, false).
    if (std::find(keys->begin(), keys->end(), key) != keys->end()) f = F{};
  }
  template <class F>
  void Secret(std::string_view key, F& f) {
    (*this)(key, f);
  }
};

template <class Record>
std::vector<recordKey> keysOf() {
  std::vector<recordKey> keys;
  // Only the field list is walked; the default values themselves are not read.
  Record r;
  keyCollector c{&keys};
  Record::Fields(r, c);
  return keys;
}

// What a form calls each key of the records, and the kind of field it gets
// where the value's type alone does not tell ("" keeps the value's kind).
struct keyText {
  const char* key;
  const char* label;
  const char* kind;
};
// Example: "body" is a std::string, so keyCollector gives it "text", and this table turns it into
// "textarea"; "pass" keeps "password"; a key not listed keeps its raw key as label.
constexpr keyText kKeyTexts[] = {
    {"address", "Address", ""},
    {"user", "User", ""},
    {"pass", "Password", ""},
    {"url", "URL", ""},
    {"method", "Method", "choice"},
    {"header", "Request headers", ""},
    {"body", "Request body", "textarea"},
    {"ssl", "Use SSL", ""},
    {"database", "Database (empty for the default)", ""},
    {"index", "Index", ""},
    {"node", "Node name", ""},
    {"https", "Use HTTPS", ""},
};

template <class List>
bool listed(const List& keys, const std::string& key) {
  for (const auto& k : keys) {
    if (key == k) return true;
  }
  return false;
}

std::vector<ServiceSetting> formOf(const ServiceKindInfo& info, const std::vector<recordKey>& keys) {
  std::vector<ServiceSetting> out;
  for (const recordKey& k : keys) {
    // An omitted key gets no form setting but still goes into RecordKeys, so a configuration
    // carrying it is not refused as unknown.
    if (listed(info.Omitted, k.key)) continue;
    ServiceSetting s;
    s.Key = k.key;
    s.Label = k.key;
    s.Kind = k.kind;
    // There is no break, so a key listed twice would take its last entry.
    for (const keyText& text : kKeyTexts) {
      if (k.key != text.key) continue;
      s.Label = text.label;
      if (*text.kind) s.Kind = text.kind;
    }
    if (s.Kind == "choice" && s.Key == "method") s.Choices.assign(kHttpMethods.begin(), kHttpMethods.end());
    s.Required = listed(info.Required, k.key);
    // The last example given for a key wins.
    for (const auto& [key, example] : info.Examples) {
      if (k.key == key) s.Example = example;
    }
    // Only the address setting names its form; a kind without one gets "", which kOmitEmpty leaves
    // out of the JSON.
    if (s.Key == "address") s.Form = AddressFormName(info.Address);
    out.push_back(std::move(s));
  }
  return out;
}

// The kinds one record serves, with the record's operations.
template <class Record>
void addKinds(std::vector<ServiceType>* out) {
  // Computed once per record and shared by all its kinds, as with the three Elasticsearch kinds.
  const std::vector<recordKey> keys = keysOf<Record>();
  for (const ServiceKindInfo& info : Record::Kinds()) {
    ServiceType t;
    t.Type = info.Type;
    t.Name = info.Name;
    t.Settings = formOf(info, keys);
    t.Address = info.Address;
    t.RestNames.assign(info.RestNames.begin(), info.RestNames.end());
    for (const recordKey& k : keys) t.RecordKeys.push_back(k.key);
    t.Omitted.assign(info.Omitted.begin(), info.Omitted.end());
    t.RestIgnored.assign(info.RestIgnored.begin(), info.RestIgnored.end());
    t.AlwaysMasked = HasAlwaysMaskedSecret<Record>();
    t.Record = typeid(Record);
    // Captured by value so that a record serving several kinds checks by the code of the kind that
    // is asked.
    const std::uint64_t type = info.Type;
    t.Check = [type](std::string_view config) -> std::string {
      Record rec;
      if (util::Error e = util::json::Decode(config, &rec)) return e.Message();
      return rec.Check(type);
    };
    t.Normalize = [](std::string_view config, const std::vector<std::string>& leaveOut,
                     std::string* text) -> util::Error {
      Record rec;
      // Encoding runs even after a failed decode; an encoding error is returned first, otherwise
      // the decoding error.
      util::Error err = util::json::Decode(config, &rec);
      keyResetter r{&leaveOut};
      Record::Fields(rec, r);
      if (util::Error e = util::json::Encode(rec, text)) return e;
      return err;
    };
    const bool always = t.AlwaysMasked;
    t.Mask = [always](const std::string& config) -> std::optional<std::string> {
      Record rec;
      if (util::json::Decode(config, &rec)) return std::nullopt;
      const Record masked = MaskSecrets(rec);
      // The original text is returned only when masking changed nothing and the record has no
      // Password; otherwise the masked record is encoded.
      if (!always && masked == rec) return config;
      std::string text;
      if (util::json::Encode(masked, &text)) return std::nullopt;
      return text;
    };
    t.Keep = [](std::string* incoming, const std::string* stored) -> bool {
      Record in;
      if (util::json::Decode(*incoming, &in)) return true;
      // For a new service, any mask stands for nothing stored, so one found makes the change
      // refused.
      if (stored == nullptr) return !HoldsSecretMask(in);
      Record st;
      // A stored text that does not decode is judged as a default record, so each mask meets empty
      // stored values under its own type's rule.
      if (util::json::Decode(*stored, &st)) st = Record{};
      const Record before = in;
      const bool kept = KeepSecrets(&in, st);
      // Incoming text is encoded again only when a stored secret actually replaced something.
      if (!kept || in == before) return kept;
      std::string text;
      // An encoding failure refuses the change even though the secrets were kept.
      if (util::json::Encode(in, &text)) return false;
      *incoming = std::move(text);
      return true;
    };
    t.Secrets = [](const std::string& config) -> std::vector<std::string> {
      Record rec;
      if (util::json::Decode(config, &rec)) return {};
      return SecretTexts(rec);
    };
    out->push_back(std::move(t));
  }
}

std::vector<ServiceType> build() {
  std::vector<ServiceType> out;
  // The tuple is default-constructed only to name its element types; each addKinds instantiation
  // appends that record's kinds.
  std::apply([&](auto... records) { (addKinds<decltype(records)>(&out), ...); }, ServiceConfigRecords{});
  // The table is ordered by type code, not by the tuple's order.
  std::sort(out.begin(), out.end(), [](const ServiceType& a, const ServiceType& b) { return a.Type < b.Type; });
  return out;
}

}  // namespace

const std::vector<ServiceType>& ServiceTypes() {
  // The function-local static is built by the first caller, with initialisation that C++ makes
  // thread-safe, and is only read after that.
  static const std::vector<ServiceType> types = build();
  return types;
}

const ServiceType* FindServiceType(std::uint64_t type) {
  for (const ServiceType& t : ServiceTypes()) {
    if (t.Type == type) return &t;
  }
  return nullptr;
}

const ServiceType* FindServiceTypeByRestName(std::string_view name) {
  for (const ServiceType& t : ServiceTypes()) {
    // Names match exactly; the first kind in type-code order that lists the name is returned.
    if (listed(t.RestNames, std::string(name))) return &t;
  }
  return nullptr;
}

std::string UnknownServiceConfigKey(std::uint64_t type, std::string_view config) {
  const ServiceType* kind = FindServiceType(type);
  if (kind == nullptr) return "";
  util::json::Document doc;
  // Unknown types, unparsable text and non-objects give "", leaving their refusal to the service's
  // check.
  if (util::json::Parse(config, &doc) || !doc.Root().IsObject()) return "";
  // Each member is matched to the record's keys the way the decoder matches it.
  const util::json::Node obj = doc.Root();
  for (std::size_t i = 0; i < obj.Size(); ++i) {
    const std::string_view member = obj.KeyAt(i);
    const bool known = std::any_of(kind->RecordKeys.begin(), kind->RecordKeys.end(),
                                   [&](const std::string& k) { return util::json::KeysMatch(member, k); });
    // The first unknown member in document order is returned.
    if (!known) return std::string(member);
  }
  return "";
}

}  // namespace models
