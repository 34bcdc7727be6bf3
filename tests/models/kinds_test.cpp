// The tables of kinds: every kind of service and every notifier with
// settings shows its secrets as "****" and gets them back when "****" comes
// back, and every kind is known by its REST API names.
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "models/notify.h"
#include "models/rest_requests.h"
#include "models/service_types.h"
#include "util/json.h"

namespace {

// A configuration of the kind with every setting filled, secrets as ones a
// client must never see: a password, a URL with a user-info password and a
// query value, a credential header.
std::string filledConfig(const models::ServiceType& t) {
  util::json::Object c;
  for (const models::ServiceSetting& s : t.Settings) {
    if (s.Kind == "bool") {
      c.Add(s.Key, true);
    } else if (s.Kind == "headers") {
      c.Add(s.Key, util::json::List<models::Field>{{"Authorization", "Bearer HDR-SECRET"}, {"Accept", "*/*"}});
    } else if (s.Kind == "choice") {
      c.Add(s.Key, s.Choices.front());
    } else if (s.Kind == "password") {
      c.Add(s.Key, "PW-SECRET");
    } else if (s.Key == "url") {
      c.Add(s.Key, "http://u:URL-SECRET@127.0.0.1/x?token=QUERY-SECRET");
    } else {
      c.Add(s.Key, "v");
    }
  }
  std::string text;
  t.Normalize(util::json::ToJson(c), {}, &text);
  return text;
}

TEST(ServiceKinds, EverySecretIsShownMaskedAndKeptWhenTheMaskComesBack) {
  for (const models::ServiceType& t : models::ServiceTypes()) {
    const std::string stored = filledConfig(t);
    const std::optional<std::string> shown = t.Mask(stored);
    ASSERT_TRUE(shown.has_value()) << t.Name;
    for (const std::string& secret : t.Secrets(stored)) {
      EXPECT_EQ(shown->find(secret), std::string::npos) << t.Name << " shows " << secret;
    }
    const bool hasSecret = !t.Secrets(stored).empty();
    EXPECT_EQ(*shown != stored, hasSecret) << t.Name << " " << *shown;
    if (!hasSecret) continue;
    std::string kept = *shown;
    EXPECT_TRUE(t.Keep(&kept, &stored)) << t.Name;
    EXPECT_EQ(kept, stored) << t.Name;
  }
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Each secret of each kind, left "****" alone while the others are typed
// again: kept for the same destination; for a new one (each way the kind's
// destination can change), or for a new service, it stands for nothing and
// the change is refused as sent.
TEST(ServiceKinds, AMaskThatStandsForNoStoredSecretIsNotKept) {
  for (const models::ServiceType& t : models::ServiceTypes()) {
    const std::string stored = filledConfig(t);
    const std::string shown = *t.Mask(stored);
    // Each secret as shown, and as typed again.
    std::vector<std::pair<std::string, std::string>> secrets = {
        {"u:****@", "u:typed@"}, {"token=****", "token=typed"}, {R"("value":"****")", R"("value":"typed")"}};
    std::vector<std::pair<std::string, std::string>> moves;
    for (const models::ServiceSetting& s : t.Settings) {
      if (s.Kind == "password") secrets.push_back({"\"" + s.Key + "\":\"****\"", "\"" + s.Key + "\":\"typed\""});
      if (s.Key == "address") moves.push_back({R"("address":"v")", R"("address":"w")"});
      if (s.Key == "https") moves.push_back({R"("https":true)", R"("https":false)"});
      if (s.Key == "url") moves.insert(moves.end(), {{"127.0.0.1", "127.0.0.2"}, {R"("http://)", R"("https://)"}});
    }
    std::erase_if(secrets, [&](const auto& s) { return shown.find(s.first) == std::string::npos; });
    ASSERT_EQ(secrets.empty(), t.Secrets(stored).empty()) << t.Name << " " << shown;
    if (secrets.empty()) continue;
    ASSERT_FALSE(moves.empty()) << t.Name;
    for (const auto& [mask, typed] : secrets) {
      std::string one = shown;
      for (const auto& [otherMask, otherTyped] : secrets) {
        if (otherMask != mask) one = replaced(one, otherMask, otherTyped);
      }
      std::string same = one;
      EXPECT_TRUE(t.Keep(&same, &stored)) << t.Name << " " << one;
      EXPECT_EQ(same.find("****"), std::string::npos) << t.Name << " " << same;
      for (const auto& [from, to] : moves) {
        const std::string sent = replaced(one, from, to);
        ASSERT_NE(sent, one) << t.Name << " " << from;
        std::string moved = sent;
        EXPECT_FALSE(t.Keep(&moved, &stored)) << t.Name << " " << sent;
        EXPECT_EQ(moved, sent) << t.Name;
      }
      std::string fresh = one;
      EXPECT_FALSE(t.Keep(&fresh, nullptr)) << t.Name << " " << one;
      EXPECT_EQ(fresh, one) << t.Name;
    }
  }
}

TEST(ServiceKinds, EveryKindIsKnownByItsRestNames) {
  std::set<std::string> names;
  for (const models::ServiceType& t : models::ServiceTypes()) {
    ASSERT_FALSE(t.RestNames.empty()) << t.Name;
    for (const std::string& n : t.RestNames) {
      EXPECT_TRUE(names.insert(n).second) << n << " names two kinds";
      EXPECT_EQ(models::FindServiceTypeByRestName(n), &t) << n;
      EXPECT_EQ(models::RestServiceTypeCode(n), static_cast<int>(t.Type)) << n;
    }
    // A stored service lists under the first name, without its secrets.
    models::Service s{"svc", t.Type, filledConfig(t)};
    auto [item, err] = models::RestServiceOf(s);
    EXPECT_FALSE(err) << t.Name;
    EXPECT_EQ(item.Type, t.RestNames.front());
    EXPECT_EQ(util::json::ToJson(item).find("PW-SECRET"), std::string::npos) << t.Name;
  }
  EXPECT_EQ(models::FindServiceTypeByRestName("nosuchkind"), nullptr);
}

// A settings record of the notifier with its secrets and entries filled.
template <class T>
T filledSettings() {
  T rec;
  if constexpr (requires { rec.Entries; }) {
    rec.Entries.resize(2);
    int i = 0;
    for (auto& e : rec.Entries) {
      const std::string n = std::to_string(i++);
      if constexpr (requires { e.Room; }) e = {"room" + n, "SECRET-TOKEN-" + n, ""};
      if constexpr (requires { e.Channel; }) e = {"#ch" + n, "https://hooks.example/SECRET-" + n};
      if constexpr (requires { e.Name; }) e = {"hook" + n, "https://ci.example/hook?key=SECRET-" + n};
    }
  } else {
    std::string text;
    util::json::Object o;
    // Each of these records has one secret member, its only key.
    struct keyOf {
      std::string* key;
      void operator()(std::string_view k, std::string&, unsigned = 0) { *key = k; }
    };
    std::string key;
    keyOf k{&key};
    T::Fields(rec, k);
    util::json::Decode(util::json::ToJson(o.Add(key, "https://SECRET.example/key")), &rec);
  }
  return rec;
}

TEST(NotifierKinds, EverySecretIsShownMaskedAndKeptWhenTheMaskComesBack) {
  std::set<std::string> keys, pages, updates;
  models::ForEachNotifierSettings([&](auto empty) {
    using T = decltype(empty);
    const T stored = filledSettings<T>();
    const std::string storedJson = util::json::ToJson(stored);
    ASSERT_NE(storedJson.find("SECRET"), std::string::npos) << storedJson;
    T shown = models::MaskSecrets(stored);
    const std::string shownJson = util::json::ToJson(shown);
    EXPECT_EQ(shownJson.find("SECRET"), std::string::npos) << shownJson;
    EXPECT_NE(shownJson.find("\"****\""), std::string::npos) << shownJson;
    EXPECT_TRUE(models::KeepSecrets(&shown, stored)) << shownJson;
    EXPECT_EQ(util::json::ToJson(shown), storedJson);
    // With nothing stored, the mask stands for no secret; nor with a stored
    // "****", which is none.
    T lost = models::MaskSecrets(stored);
    EXPECT_FALSE(models::KeepSecrets(&lost, T{})) << shownJson;
    T again = models::MaskSecrets(stored);
    EXPECT_FALSE(models::KeepSecrets(&again, models::MaskSecrets(stored))) << shownJson;

    EXPECT_TRUE(keys.insert(T::kKind.Key).second) << T::kKind.Key;
    EXPECT_TRUE(pages.insert(T::kKind.SettingsPage).second) << T::kKind.SettingsPage;
    // Each settings change has a web API path and route name of its own.
    EXPECT_EQ(std::string_view(T::kKind.UpdatePath).rfind("/api/v1/update", 0), 0u) << T::kKind.UpdatePath;
    EXPECT_TRUE(updates.insert(T::kKind.UpdatePath).second) << T::kKind.UpdatePath;
    EXPECT_TRUE(updates.insert(T::kKind.UpdateTag).second) << T::kKind.UpdateTag;
    EXPECT_TRUE(T::kKind.NamesPage != nullptr || T::kKind.EnabledPage != nullptr) << T::kKind.Key;
  });
  EXPECT_EQ(keys.size(), std::tuple_size_v<models::NotifierSettingsRecords>);
}

}  // namespace
