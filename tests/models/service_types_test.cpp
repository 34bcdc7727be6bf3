// The table of service kinds: every kind's settings are its configuration
// record's own keys, what the table calls required is what the kind's check
// needs, and a configuration key that the record lacks is found and named.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/service_types.h"
#include "models/services.h"
#include "util/json_value.h"

namespace {

using models::ServiceSetting;
using models::ServiceType;

// Writes each setting as "key:kind", with "!" appended when required, in table order, so comparing
// the vectors also checks the order of the settings.
std::vector<std::string> keysOf(const ServiceType& t) {
  std::vector<std::string> keys;
  for (const ServiceSetting& s : t.Settings) keys.push_back(s.Key + ":" + s.Kind + (s.Required ? "!" : ""));
  return keys;
}

TEST(ServiceTypes, EveryKindOnceWithItsRecordsSettings) {
  struct Case {
    std::uint64_t type;
    std::string name;
    std::vector<std::string> settings;  // key:kind, ! when required
  } cases[] = {
      {0, "MySQL", {"address:text!", "user:text", "pass:password"}},
      {1, "memcached", {"address:text!"}},
      {2, "HTTP URL", {"url:text!", "method:choice!", "header:headers", "body:textarea"}},
      {3, "PostgreSQL", {"address:text!", "user:text", "pass:password", "ssl:bool", "database:text"}},
      {4, "Redis", {"address:text!", "pass:password"}},
      {5, "MongoDB", {"address:text!", "user:text", "pass:password"}},
      {6, "Elasticsearch cluster", {"address:text!", "https:bool", "user:text", "pass:password"}},
      {7, "Elasticsearch index", {"address:text!", "index:text!", "https:bool", "user:text", "pass:password"}},
      {8, "Elasticsearch node", {"address:text!", "node:text!", "https:bool", "user:text", "pass:password"}},
      {9, "Docker", {"url:text!"}},
      {10, "PHP-FPM", {"url:text!"}},
      {11, "HAProxy", {"url:text!"}},
  };
  const std::vector<ServiceType>& types = models::ServiceTypes();
  // The table holds exactly these twelve kinds, and entry i has type code i.
  ASSERT_EQ(types.size(), std::size(cases));
  for (std::size_t i = 0; i < types.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(types[i].Type, c.type);
    EXPECT_EQ(types[i].Name, c.name) << c.type;
    EXPECT_EQ(keysOf(types[i]), c.settings) << c.name;
    // The lookup returns a pointer into the same table, not a copy.
    EXPECT_EQ(models::FindServiceType(c.type), &types[i]) << c.name;
    for (const ServiceSetting& s : types[i].Settings) EXPECT_FALSE(s.Label.empty()) << c.name << " " << s.Key;
  }
  // A code past the last kind finds nothing.
  EXPECT_EQ(models::FindServiceType(12), nullptr);
  // Index 1 is "method", by the order checked above.
  const ServiceSetting& method = models::FindServiceType(2)->Settings[1];
  EXPECT_EQ(method.Choices, (std::vector<std::string>{"GET", "HEAD", "PUT", "POST"}));
  EXPECT_EQ(models::FindServiceType(4)->Settings[0].Example, "127.0.0.1:6379");
  // Each kind with an address says how its monitor reads it.
  const std::pair<std::uint64_t, models::AddressForm> forms[] = {
      {0, models::AddressForm::kDial},    {1, models::AddressForm::kDial},    {2, models::AddressForm::kNone},
      {3, models::AddressForm::kAnyText}, {4, models::AddressForm::kDial},    {5, models::AddressForm::kUriHost},
      {6, models::AddressForm::kUrlHost}, {7, models::AddressForm::kUrlHost}, {8, models::AddressForm::kUrlHost},
      {9, models::AddressForm::kNone},    {10, models::AddressForm::kNone},   {11, models::AddressForm::kNone},
  };
  // Every setting's Form is the name of its kind's address form on the "address" key and empty on
  // any other key.
  for (const auto& [type, form] : forms) {
    const ServiceType* t = models::FindServiceType(type);
    EXPECT_EQ(t->Address, form) << t->Name;
    for (const ServiceSetting& s : t->Settings) {
      EXPECT_EQ(s.Form, s.Key == "address" ? models::AddressFormName(form) : "") << t->Name << " " << s.Key;
    }
  }
}

// A value a setting of that kind accepts.
util::json::Value sample(const ServiceSetting& s) {
  if (s.Kind == "bool") return false;
  if (s.Kind == "headers") return util::json::Value::array();
  if (s.Kind == "choice") return s.Choices.front();
  if (!s.Example.empty()) return s.Example;
  return "x";
}

// Builds a JSON object from the kind's settings, with only the required ones when requiredOnly is
// set and without leaveOut's key, and returns it as text.
std::string configOf(const ServiceType& t, bool requiredOnly, const std::string& leaveOut = "") {
  util::json::Value c = util::json::Value::object();
  for (const ServiceSetting& s : t.Settings) {
    if ((requiredOnly && !s.Required) || s.Key == leaveOut) continue;
    c[s.Key] = sample(s);
  }
  return c.dump();
}

// For every kind, the required settings alone are valid, all settings are valid and hold no
// unknown key, and leaving out any single required setting makes the service invalid.
TEST(ServiceTypes, RequiredSettingsAreWhatTheCheckNeeds) {
  for (const ServiceType& t : models::ServiceTypes()) {
    models::Service s{"svc", t.Type, configOf(t, true)};
    EXPECT_TRUE(s.IsValid()) << t.Name << " " << s.Config;
    s.Config = configOf(t, false);
    EXPECT_TRUE(s.IsValid()) << t.Name << " " << s.Config;
    EXPECT_EQ(models::UnknownServiceConfigKey(t.Type, s.Config), "") << t.Name;
    for (const ServiceSetting& setting : t.Settings) {
      if (!setting.Required) continue;
      s.Config = configOf(t, true, setting.Key);
      EXPECT_FALSE(s.IsValid()) << t.Name << " without " << setting.Key;
    }
  }
}

// The first key in the text that the kind's record lacks is returned, with keys matched regardless
// of case and duplicates allowed. Text that is not a JSON object, and a kind code the table lacks,
// give the empty string. The Elasticsearch cluster record accepts index and node although its
// settings do not list them.
TEST(ServiceTypes, UnknownConfigurationKeys) {
  struct Case {
    std::uint64_t type;
    std::string config;
    std::string unknown;
  } cases[] = {
      {4, R"({"address":"127.0.0.1:6379","password":"s"})", "password"},
      {4, R"({"address":"127.0.0.1:6379","pass":"s"})", ""},
      {4, R"({"ADDRESS":"h","Pass":"s"})", ""},  // keys match as decoding matches them
      {4, R"({"address":"h","pass":"s","address":"g"})", ""},
      {4, R"({"addr":"h","pw":"s"})", "addr"},  // the first one in the text
      {0, R"({"address":"h","ssl":true})", "ssl"},
      {3, R"({"address":"h","ssl":true,"database":"d"})", ""},
      {2, R"({"url":"http://h/","method":"GET","headers":[]})", "headers"},
      {6, R"({"address":"h","index":"i","node":"n"})", ""},  // the record has both, though the form leaves them out
      {9, R"({"url":"unix:///s","address":"h"})", "address"},
      {1, "{}", ""},
      {4, "not json", ""},
      {4, "[1,2]", ""},
      {4, "null", ""},
      {4, R"("text")", ""},
      {12, R"({"anything":1})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(models::UnknownServiceConfigKey(c.type, c.config), c.unknown) << c.type << " " << c.config;
  }
}

TEST(ServiceTypes, TableAsJson) {
  std::string json;
  // Encode returns a false error on success. Optional fields are left out when empty: the "pass"
  // setting has no example and no addressForm in the text.
  ASSERT_FALSE(util::json::Encode(*models::FindServiceType(4), &json));
  EXPECT_EQ(json,
            R"j({"type":4,"name":"Redis","settings":[{"key":"address","label":"Address","kind":"text",)j"
            R"j("required":true,"example":"127.0.0.1:6379","addressForm":"dial"},{"key":"pass","label":"Password",)j"
            R"j("kind":"password","required":false}]})j");
}

}  // namespace
