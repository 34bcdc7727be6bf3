// Notifier settings checks, rule book checks, pruning and the conversion of
// the older e-mail recipient settings.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/notify.h"
#include "util/json.h"

namespace {

models::NotifyDestination decodeDest(const std::string& json) {
  models::NotifyDestination d;
  EXPECT_FALSE(util::json::Decode(json, &d)) << json;
  return d;
}

TEST(NotifyChecks, Destinations) {
  struct Case {
    const char* json;
    bool want;
  } cases[] = {
      {R"({"pagerduty":{}})", true},
      {R"({"opsgenie":{}})", true},
      {R"({"victorops":{}})", true},
      {R"({"pushbullet":{}})", true},
      {R"({})", false},
      {R"({"email":{"to":["a@x.io"]},"slack":{"name":"c"}})", false},
      {R"({"email":{"to":["a@x.io"]}})", true},
      {R"({"email":{"to":["Ops Team <ops@x.io>"],"cc":["b@y.io"]}})", true},
      {R"({"email":{"to":[]}})", false},
      {R"({"email":{"cc":["b@y.io"]}})", false},
      {R"({"email":{"to":["ops@"]}})", false},
      {R"({"email":{"to":["a@x.io"],"cc":["not an address"]}})", false},
      {R"({"email":{"to":["a@x.io, b@y.io"]}})", false},  // one address per entry
      {R"({"hipchat":{"name":"room"}})", true},
      {R"({"hipchat":{"prefix":"p"}})", false},
      {R"({"slack":{"name":""}})", false},
      {R"({"webhook":{"name":"w"}})", true},
      {R"({"webhook":{}})", false},
      {R"({"pagerduty":null})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeDest(c.json).IsValid(), c.want) << c.json;

  models::NDWebhook w{std::string(255, 'w')};
  EXPECT_TRUE(w.IsValid());
  w.Name = std::string(256, 'w');
  EXPECT_FALSE(w.IsValid());
  w.Name = std::string(127, 'a') + std::string(128, '\xC3');  // counted in bytes: 255
  EXPECT_TRUE(w.IsValid());
}

TEST(NotifyChecks, RuleBook) {
  models::NotifyRuleBook book;
  EXPECT_TRUE(book.IsValid());
  book.Version = 1;
  EXPECT_FALSE(book.IsValid());
  book.Version = 0;
  book.Rules = {{.Enabled = false, .Sources = {}, .Destinations = {}}};
  EXPECT_TRUE(book.IsValid());  // no sources, no destinations
  book.Rules[0].Sources = {"web*", ""};
  EXPECT_FALSE(book.IsValid());
  book.Rules[0].Sources = {"web*"};
  book.Rules[0].Destinations = {decodeDest(R"({"slack":{"name":"c"}})"), decodeDest("{}")};
  EXPECT_FALSE(book.IsValid());
  book.Rules[0].Destinations.pop_back();
  EXPECT_TRUE(book.IsValid());
}

// A refused book says where: the rule, then the pattern or the destination
// (from 1), then the field and its fault, so the page can point at it.
TEST(NotifyChecks, ARuleBookProblemNamesTheRuleAndTheField) {
  const std::string ok = R"({"enabled":true,"sources":["*"],"destinations":[{"pagerduty":{}}]})";
  struct {
    std::string rules, want;
  } cases[] = {
      {ok, ""},
      {ok + R"(,{"enabled":true,"sources":["web*",""],"destinations":[]})", "rule 2, source pattern 2 is empty"},
      {R"({"sources":["a"],"destinations":[{"pagerduty":{}},{}]})", "rule 1, destination 2: no notifier chosen"},
      {R"({"sources":["a"],"destinations":[{"pagerduty":{},"opsgenie":{}}]})",
       "rule 1, destination 1: 2 notifiers in one destination, one is allowed"},
      {ok + "," + ok + R"(,{"sources":["a"],"destinations":[{"pagerduty":{}},{"email":{"to":[]}}]})",
       R"(rule 3, destination 2 (e-mail): "To" needs at least one address)"},
      {R"({"sources":["a"],"destinations":[{"email":{"to":["a@x.io"],"cc":["b@y.io","not an address"]}}]})",
       R"(rule 1, destination 1 (e-mail): "Cc": "not an address" is not an e-mail address: it has no "@")"},
      // One address with a comma in its display name is one address.
      {R"({"sources":["a"],"destinations":[{"email":{"to":["\"Doe, Ann\" <ann@example.com>"]}}]})", ""},
      {R"({"sources":["a"],"destinations":[{"email":{"to":["boss@@example"]}}]})",
       R"(rule 1, destination 1 (e-mail): "To": "boss@@example" is not an e-mail address: it has more than one "@")"},
      // The parser takes "a@b" and stops at the second "@": that is what is wrong.
      {R"({"sources":["a"],"destinations":[{"email":{"to":["a@b@c"]}}]})",
       R"(rule 1, destination 1 (e-mail): "To": "a@b@c" is not an e-mail address: it has more than one "@")"},
      {R"({"sources":["a"],"destinations":[{"hipchat":{"name":""}}]})", "rule 1, destination 1 (HipChat): no room chosen"},
      {R"({"sources":["a"],"destinations":[{"slack":{"name":""}}]})", "rule 1, destination 1 (Slack): no channel chosen"},
      {R"({"sources":["a"],"destinations":[{"webhook":{"name":""}}]})",
       "rule 1, destination 1 (webhook): the webhook's name must have 1 to 255 bytes"},
  };
  for (const auto& c : cases) {
    models::NotifyRuleBook book;
    ASSERT_FALSE(util::json::Decode(R"({"version":0,"rules":[)" + c.rules + "]}", &book)) << c.rules;
    // In plain words, as the page that sent the book shows them: no parser's words.
    EXPECT_EQ(book.Problem(), c.want) << c.rules;
    EXPECT_EQ(book.IsValid(), c.want.empty()) << c.rules;
  }
  models::NotifyRuleBook book;
  book.Version = 1;
  EXPECT_EQ(book.Problem(), "the version must be 0");
}

TEST(NotifyChecks, Settings) {
  EXPECT_TRUE(models::HipChatConfig{}.IsValid());
  EXPECT_FALSE((models::HipChatConfig{.Room = "r", .Enabled = true}.IsValid()));
  EXPECT_TRUE((models::HipChatConfig{.Room = "r", .Token = "t", .Enabled = true}.IsValid()));
  EXPECT_TRUE(models::HipChatConfigV2{}.IsValid());
  EXPECT_FALSE((models::HipChatConfigV2{{{"r", "", ""}}}.IsValid()));
  EXPECT_TRUE((models::HipChatConfigV2{{{"r", "t", ""}}}.IsValid()));
  EXPECT_FALSE((models::SlackConfig{.Enabled = true}.IsValid()));
  EXPECT_TRUE((models::SlackConfig{.URL = "u", .Enabled = true}.IsValid()));
  EXPECT_FALSE((models::SlackConfigV2{{{"c", ""}}}.IsValid()));
  EXPECT_FALSE((models::SlackConfigV2{{{"", "u"}}}.IsValid()));
  EXPECT_TRUE((models::SlackConfigV2{{{"c", "u"}}}.IsValid()));
  EXPECT_FALSE((models::PagerDutyConfig{.Enabled = true}.IsValid()));
  EXPECT_TRUE((models::PagerDutyConfig{.ServiceKey = "k", .Enabled = true}.IsValid()));
  EXPECT_TRUE(models::PagerDutyConfigV2{}.IsValid());
  EXPECT_TRUE(models::OpsGenieConfig{}.IsValid());
  EXPECT_TRUE(models::PBConfigV2{}.IsValid());
  EXPECT_FALSE((models::PBConfig{.Enabled = true}.IsValid()));
  EXPECT_TRUE((models::PBConfig{.Token = "t", .Enabled = true}.IsValid()));
  EXPECT_TRUE(models::VictorOpsConfig{}.IsValid());
  EXPECT_TRUE(models::VictorOpsConfig{"https://alert.example/x"}.IsValid());
  EXPECT_FALSE(models::VictorOpsConfig{"http://host:xx/"}.IsValid());

  models::MailConfigDynamic mail;
  EXPECT_FALSE(mail.IsValid());
  mail.To = {{"Ops", ""}};
  EXPECT_TRUE(mail.IsValid());
  mail.Cc = {{"", ""}};
  EXPECT_FALSE(mail.IsValid());
}

TEST(NotifyChecks, WebhookEntries) {
  struct Case {
    std::string name, url;
    bool want;
  } cases[] = {
      {"w", "https://hooks.example/x", true},
      {"w", "HTTP://hooks.example/x", true},
      {"w", "ftp://hooks.example/x", false},
      {"w", "", false},
      {"w", "hooks.example/x", false},
      {"", "https://hooks.example/x", false},
      {std::string(255, 'n'), "https://h/", true},
      {std::string(256, 'n'), "https://h/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((models::WebhookConfigEntry{c.name, c.url}.IsValid()), c.want) << c.name.size() << " " << c.url;
    EXPECT_EQ((models::WebhookConfig{{{c.name, c.url}}}.IsValid()), c.want);
  }
}

// A refused channel setting says which entry (its name, or its place from 1
// when it has none) and which field, and never quotes a secret.
TEST(NotifyChecks, ChannelSettingsNameTheEntryAndTheField) {
  struct {
    std::string problem, want;
  } cases[] = {
      {models::HipChatConfigV2{{{"ops", "T0K", ""}, {"", "T0K", ""}}}.Problem(), "HipChat entry 2: a room is needed"},
      {models::HipChatConfigV2{{{"ops", "T0K", ""}, {"dev", "", ""}}}.Problem(),
       R"(HipChat room "dev" (entry 2): a token is needed)"},
      {models::SlackConfigV2{{{"", "https://h/K3Y"}}}.Problem(), "Slack entry 1: a channel is needed"},
      {models::SlackConfigV2{{{"#a", "https://h/K3Y"}, {"#ops", ""}}}.Problem(),
       R"(Slack channel "#ops" (entry 2): an incoming webhook URL is needed)"},
      {models::WebhookConfig{{{"ci", "https://h/K3Y"}, {"", "https://h/K3Y"}}}.Problem(),
       "webhook entry 2: a name of 1 to 255 bytes is needed"},
      {models::WebhookConfig{{{std::string(256, 'n'), "https://h/K3Y"}}}.Problem(),
       "webhook entry 1: a name of 1 to 255 bytes is needed"},
      {models::WebhookConfig{{{"ci", "ftp://u:K3Y@h/"}}}.Problem(),
       R"(webhook "ci" (entry 1): the URL must be an http or https URL)"},
      {models::VictorOpsConfig{"http://h:K3Y/"}.Problem(), "the REST endpoint URL does not parse as a URL"},
      {models::HipChatConfigV2{{{"ops", "T0K", ""}}}.Problem(), ""},
      {models::SlackConfigV2{{{"#ops", "https://h/K3Y"}}}.Problem(), ""},
      {models::WebhookConfig{{{"ci", "https://h/K3Y"}}}.Problem(), ""},
      {models::VictorOpsConfig{}.Problem(), ""},
      // A "****" left where no stored secret stood for it.
      {models::HipChatConfigV2{{{"ops", "T0K", ""}, {"new", "****", ""}}}.MaskProblem(),
       R"(HipChat room "new" (entry 2): the token "****" stands for no token stored for this room on this server: )"
       R"(type the token)"},
      {models::SlackConfigV2{{{"#new", "****"}}}.MaskProblem(),
       R"(Slack channel "#new" (entry 1): the incoming webhook URL "****" stands for no URL stored for this channel: )"
       R"(type the URL)"},
      {models::WebhookConfig{{{"ci", "https://h/K3Y"}, {"new", "****"}}}.MaskProblem(),
       R"(webhook "new" (entry 2): the URL "****" stands for no URL stored for this webhook: type the URL)"},
      {models::PagerDutyConfigV2{"****"}.MaskProblem(),
       R"(the service key "****" stands for no stored service key: type the key)"},
      {models::OpsGenieConfig{"****"}.MaskProblem(),
       R"(the API key "****" stands for no stored API key: type the key)"},
      {models::VictorOpsConfig{"****"}.MaskProblem(),
       R"(the REST endpoint URL "****" stands for no stored URL: type the URL)"},
      {models::PBConfigV2{"****"}.MaskProblem(),
       R"(the access token "****" stands for no stored token: type the token)"},
      {models::PBConfigV2{"T0K"}.MaskProblem(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.problem, c.want);
    EXPECT_EQ(c.problem.find("K3Y"), std::string::npos) << c.problem;
    EXPECT_EQ(c.problem.find("T0K"), std::string::npos) << c.problem;
  }
}

// Rules, each a list of destinations written as JSON objects.
models::NotifyRuleBook bookOf(const std::vector<std::vector<std::string>>& rules) {
  models::NotifyRuleBook book;
  for (const auto& dests : rules) {
    models::NotifyRule r{.Enabled = true, .Sources = {"*"}};
    for (const std::string& d : dests) r.Destinations.push_back(decodeDest(d));
    book.Rules.push_back(r);
  }
  return book;
}

TEST(NotifyPrune, Slack) {
  const std::string ops = R"({"slack":{"name":"ops"}})", dev = R"({"slack":{"name":"dev"}})",
                    mail = R"({"email":{"to":["a@x.io"]}})", pd = R"({"pagerduty":{}})";
  models::NotifyRuleBook book = bookOf({{pd}, {ops, dev, mail}, {dev}, {}, {pd, dev}});
  book.PruneSlack({{"alerts", "u1"}, {"ops", "u2"}});
  EXPECT_EQ(book, bookOf({{pd}, {ops, mail}, {pd}}));

  models::NotifyRule rule = bookOf({{ops, dev}}).Rules[0];
  EXPECT_TRUE(rule.PruneSlack({{"ops", "u"}}));
  EXPECT_FALSE(rule.PruneSlack({{"ops", "u"}}));
}

TEST(NotifyPrune, HipChatWithNoEntriesRemovesEveryHipChatDestination) {
  const std::string r1 = R"({"hipchat":{"name":"r1"}})", r2 = R"({"hipchat":{"name":"r2"}})",
                    slack = R"({"slack":{"name":"r1"}})";
  models::NotifyRuleBook book = bookOf({{r1, slack}, {r2}});
  book.PruneHipChat({});
  EXPECT_EQ(book, bookOf({{slack}}));
  book = bookOf({{r1, r2}});
  book.PruneHipChat({{"r2", "t", ""}});
  EXPECT_EQ(book, bookOf({{r2}}));
}

TEST(NotifyPrune, Webhook) {
  const std::string a = R"({"webhook":{"name":"a"}})", b = R"({"webhook":{"name":"b"}})",
                    hip = R"({"hipchat":{"name":"a"}})";
  models::NotifyRuleBook book = bookOf({{a}, {b, hip}, {a, b}});
  book.PruneWebhook({{"a", "https://x/"}});
  EXPECT_EQ(book, bookOf({{a}, {hip}, {a}}));
}

TEST(NotifyEmail, FillFrom) {
  models::MailConfigDynamic old;
  ASSERT_FALSE(util::json::Decode(
      R"({"To":[{"Name":"Ops","Address":"ops@x.io"},{"Address":"b@x.io"}],"Cc":[{"Name":"C","Address":"c@x.io"}],)"
      R"("Prefix":"[prod]","Enabled":false})",
      &old));
  models::NDEmail e{.To = {"first@x.io"}};
  e.FillFrom(old);
  EXPECT_EQ(e.To, (std::vector<std::string>{"first@x.io", "ops@x.io", "b@x.io"}));
  EXPECT_EQ(e.Cc, (std::vector<std::string>{"c@x.io"}));
  EXPECT_EQ(e.Prefix, "[prod]");
  EXPECT_TRUE(e.IsValid());
}

}  // namespace
