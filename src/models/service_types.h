// models service types: the one table of the twelve kinds of monitored
// service: type code, the name people read, the configuration record that
// Service.Config holds (services.h) and the settings a form asks for, which
// are that record's own fields (key, value type) with a label, an example
// and whether the kind needs them. The web layer hands the table to the
// service management page, which builds each kind's form from it, and
// refuses a configuration key that the kind's record does not have.
// Read-only after the first call builds it; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/services.h"
#include "util/json.h"

namespace models {

// One setting of a kind of service: a key of its configuration record.
struct ServiceSetting {
  std::string Key;          // the record's JSON key
  std::string Label;        // what the form calls it
  std::string Kind;         // "text", "password", "textarea", "bool", "choice" or "headers"
  bool Required = false;    // the kind's check refuses the service without it
  std::string Example;      // a value of the right form, shown in the empty field
  std::vector<std::string> Choices;  // kind "choice": the values allowed

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("key", s.Key);
    v("label", s.Label);
    v("kind", s.Kind);
    v("required", s.Required);
    v("example", s.Example, util::json::kOmitEmpty);
    v("choices", s.Choices, util::json::kOmitEmpty);
  }
};

// One kind of service.
struct ServiceType {
  std::uint64_t Type = 0;  // service type code
  std::string Name;        // "Redis", "HTTP URL", ...
  std::vector<ServiceSetting> Settings;  // in the record's field order

  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("name", s.Name);
    v("settings", s.Settings, util::json::kArrayIfEmpty);
  }
};

// Every kind, by ascending type code (0 to 11).
const std::vector<ServiceType>& ServiceTypes();

// The kind of a type code; nullptr for a code outside the table.
const ServiceType* FindServiceType(std::uint64_t type);

// The first member of config (JSON text of an object) whose key names no
// field of the type's configuration record, keys matched as decoding matches
// them (without regard to case); "" when there is none, and also when config
// is not a JSON object or the type is unknown (the service's check refuses
// those).
std::string UnknownServiceConfigKey(std::uint64_t type, std::string_view config);

}  // namespace models
