// Secrets sent back as "****" keep what is stored; everything else the client
// sends replaces it.
#include "apis/store/secrets.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace apis {
namespace {

models::Service service(std::uint64_t type, const std::string& config) { return {"svc", type, config, 0, ""}; }

// A change whose "****" stands for no stored secret is not kept (false) and
// comes back as sent: the caller refuses it, so the mask is never stored.
TEST(SecretsTest, ServicesKeepTheStoredSecretsThatCameBackMasked) {
  struct {
    std::uint64_t type;
    std::string stored, incoming, want;
    bool kept = true;
  } cases[] = {
      {0, R"({"address":"h","user":"u","pass":"s3"})", R"({"address":"h","user":"u2","pass":"****"})",
       R"({"address":"h","user":"u2","pass":"s3"})"},
      // A stored secret never follows a changed address, URL host or scheme.
      {0, R"({"address":"h","user":"u","pass":"s3"})", R"({"address":"evil:3306","user":"u","pass":"****"})",
       R"({"address":"evil:3306","user":"u","pass":"****"})", false},
      {6, R"({"address":"h","https":true,"pass":"e"})", R"({"address":"h","https":false,"pass":"****"})",
       R"({"address":"h","https":false,"pass":"****"})", false},
      {11, R"({"url":"http://a:p%40ss@h/;csv"})", R"({"url":"http://a:****@evil/;csv"})",
       R"({"url":"http://a:****@evil/;csv"})", false},
      {2, R"({"url":"https://h/","method":"GET","header":[{"key":"Authorization","value":"Bearer t"}],"body":""})",
       R"({"url":"http://h/","method":"GET","header":[{"key":"Authorization","value":"****"}],"body":""})",
       R"({"url":"http://h/","method":"GET","header":[{"key":"Authorization","value":"****"}],"body":""})", false},
      // A new destination with every secret typed again is an ordinary change.
      {11, R"({"url":"http://a:p%40ss@h/;csv"})", R"({"url":"http://a:typed@evil/;csv"})",
       R"({"url":"http://a:typed@evil/;csv"})"},
      // A stored "****" is no secret for a mask to stand for.
      {4, R"({"address":"h","pass":"****"})", R"({"address":"h","pass":"****"})", R"({"address":"h","pass":"****"})",
       false},
      {0, R"({"address":"h","user":"u","pass":"s3"})", R"({"address":"h","user":"u","pass":"new"})",
       R"({"address":"h","user":"u","pass":"new"})"},
      {0, R"({"address":"h","user":"u","pass":""})", R"({"address":"h","user":"u","pass":"****"})",
       R"({"address":"h","user":"u","pass":""})"},
      {3, R"({"address":"h","pass":"pg"})", R"({"address":"h","pass":"****","ssl":true})",
       R"({"address":"h","user":"","pass":"pg","ssl":true,"database":""})"},
      {4, R"({"address":"h","pass":"r"})", R"({"address":"h","pass":"****"})", R"({"address":"h","pass":"r"})"},
      {5, R"({"address":"h","pass":"m"})", R"({"address":"h","pass":"****"})",
       R"({"address":"h","user":"","pass":"m"})"},
      {7, R"({"address":"h","index":"i","pass":"e"})", R"({"address":"h","index":"i","pass":"****"})",
       R"({"address":"h","index":"i","https":false,"user":"","pass":"e"})"},
      {11, R"({"url":"http://a:p%40ss@h/;csv"})", R"({"url":"http://a:****@H/;csv"})",
       R"({"url":"http://a:p%40ss@H/;csv"})"},
      {10, R"({"url":"http://a:p@h/status"})", R"({"url":"http://a:other@h/status"})",
       R"({"url":"http://a:other@h/status"})"},
      {9, R"({"url":"http://h/"})", R"({"url":"http://a:****@h/"})", R"({"url":"http://a:****@h/"})", false},
      {2,
       R"({"url":"http://u:pw@h/","method":"GET","header":[{"key":"Authorization","value":"Bearer t"},)"
       R"({"key":"Accept","value":"*/*"}],"body":""})",
       R"({"url":"http://u:****@h/","method":"GET","header":[{"key":"authorization","value":"****"},)"
       R"({"key":"Accept","value":"****"}],"body":""})",
       R"({"url":"http://u:pw@h/","method":"GET","header":[{"key":"authorization","value":"Bearer t"},)"
       R"({"key":"Accept","value":"****"}],"body":""})"},
      // A credential header the stored settings lack has no value to take.
      {2, R"({"url":"http://u:pw@h/","method":"GET","header":[{"key":"Authorization","value":"Bearer t"}]})",
       R"({"url":"http://u:****@h/","method":"GET","header":[{"key":"X-Token","value":"****"}],"body":""})",
       R"({"url":"http://u:****@h/","method":"GET","header":[{"key":"X-Token","value":"****"}],"body":""})", false},
      // A password that is not the mask is sent through unchanged, byte for byte.
      {1, R"({"address":"h"})", R"({"address":"h2", "x":1})", R"({"address":"h2", "x":1})"},
      // Query values of a monitor's URL come back by their key and position.
      {2, R"({"url":"http://u:pw@h/x?token=S&b=2&token=T","method":"GET"})",
       R"({"url":"http://u:****@h/x?token=****&b=3&token=****","method":"GET"})",
       R"({"url":"http://u:pw@h/x?token=S\u0026b=3\u0026token=T","method":"GET","header":null,"body":""})"},
      // A query value the stored URL lacks has none to take.
      {2, R"({"url":"http://u:pw@h/x?token=S","method":"GET"})",
       R"({"url":"http://u:****@h/x?token=****&c=****","method":"GET"})",
       R"({"url":"http://u:****@h/x?token=****&c=****","method":"GET"})", false},
      {10, R"({"url":"http://h/status?full&key=K1"})", R"({"url":"http://h/status?key=****;full"})",
       R"({"url":"http://h/status?key=K1;full"})"},
      {9, R"({"url":"https://h:2376/?key=K1"})", R"({"url":"https://evil:2376/?key=****"})",
       R"({"url":"https://evil:2376/?key=****"})", false},
      // A stored configuration that does not decode holds nothing to keep.
      {5, R"({"address":"h","pass":["m"]})", R"({"address":"h","pass":"****"})", R"({"address":"h","pass":"****"})",
       false},
  };
  for (const auto& c : cases) {
    models::Service in = service(c.type, c.incoming);
    EXPECT_EQ(KeepStoredSecrets(&in, service(c.type, c.stored)), c.kept) << c.type << " " << c.incoming;
    EXPECT_EQ(in.Config, c.want) << c.type << " " << c.incoming;
  }
  // A new service has nothing stored for a mask to stand for.
  EXPECT_FALSE(HoldsNoSecretMask(service(4, R"({"address":"h","pass":"****"})")));
  EXPECT_FALSE(HoldsNoSecretMask(service(10, R"({"url":"http://h/status?key=****"})")));
  EXPECT_TRUE(HoldsNoSecretMask(service(10, R"({"url":"http://h/****?full"})")));
  EXPECT_TRUE(HoldsNoSecretMask(service(4, R"({"address":"h","pass":"p"})")));
}

// What a read path shows of a stored service, and what comes back from a
// save of that shown form unchanged: the stored settings again.
TEST(SecretsTest, MaskedServicesRoundTripToTheStoredOnes) {
  struct {
    std::uint64_t type;
    std::string stored, shown;
  } cases[] = {
      {2, R"({"url":"http://u:secret@host/url?token=S","method":"GET","header":null,"body":""})",
       R"({"url":"http://u:****@host/url?token=****","method":"GET","header":null,"body":""})"},
      {11, R"({"url":"http://h/haproxy?stats;csv\u0026auth=A1"})",
       R"({"url":"http://h/haproxy?stats;csv\u0026auth=****"})"},
      {10, R"({"url":"http://h/status?full"})", R"({"url":"http://h/status?full"})"},
  };
  for (const auto& c : cases) {
    models::Service shown = MaskService(service(c.type, c.stored));
    EXPECT_EQ(shown.Config, c.shown) << c.stored;
    KeepStoredSecrets(&shown, service(c.type, c.stored));
    EXPECT_EQ(shown.Config, c.stored) << c.stored;
  }
  // Settings that do not decode by their type are shown masked whole.
  EXPECT_EQ(MaskService(service(0, R"(not json "pass":"secret")")).Config, "****");
}

TEST(SecretsTest, MaskedSettingsRoundTripToTheStoredOnes) {
  models::HipChatConfigV2 hc;
  hc.Entries = {{"ops", "tok1", ""}, {"dev", "tok2", "h.example"}};
  models::HipChatConfigV2 shown = MaskSettings(hc);
  EXPECT_EQ(shown.Entries[0].Token, "****");
  EXPECT_EQ(shown.Entries[1].Server, "h.example");
  std::swap(shown.Entries[0], shown.Entries[1]);  // order does not matter, rooms do
  ASSERT_TRUE(KeepStoredSecrets(&shown, hc));
  EXPECT_EQ(shown.Entries[0].Token, "tok2");
  EXPECT_EQ(shown.Entries[1].Token, "tok1");

  models::HipChatConfigV2 renamed = MaskSettings(hc);
  renamed.Entries[0].Room = "new-room";
  EXPECT_FALSE(KeepStoredSecrets(&renamed, hc));
  // The token goes only to the server it was stored for.
  models::HipChatConfigV2 moved = MaskSettings(hc);
  moved.Entries[1].Server = "evil.example";
  EXPECT_FALSE(KeepStoredSecrets(&moved, hc));
  EXPECT_EQ(moved.Entries[1].Token, "****");

  models::SlackConfigV2 slack;
  slack.Entries = {{"#ops", "https://hooks.example/T1"}};
  models::SlackConfigV2 s = MaskSettings(slack);
  EXPECT_EQ(util::json::ToJson(s), R"({"entries":[{"channel":"#ops","url":"****"}]})");
  ASSERT_TRUE(KeepStoredSecrets(&s, slack));
  EXPECT_EQ(s.Entries[0].URL, "https://hooks.example/T1");

  models::WebhookConfig wh;
  wh.Entries = {{"ci", "https://ci.example/hook?key=1"}};
  models::WebhookConfig w = MaskSettings(wh);
  EXPECT_EQ(w.Entries[0].URL, "****");
  ASSERT_TRUE(KeepStoredSecrets(&w, wh));
  EXPECT_EQ(w.Entries[0].URL, wh.Entries[0].URL);

  models::PagerDutyConfigV2 pd{"pdkey"};
  models::OpsGenieConfig og{"ogkey"};
  models::VictorOpsConfig vo{"https://alert.example/integrations/key/route"};
  models::PBConfigV2 pb{"pbtok"};
  auto roundTrip = [](auto stored) {
    auto shown = MaskSettings(stored);
    EXPECT_NE(util::json::ToJson(shown).find("\"****\""), std::string::npos) << util::json::ToJson(stored);
    EXPECT_TRUE(KeepStoredSecrets(&shown, stored));
    EXPECT_EQ(util::json::ToJson(shown), util::json::ToJson(stored));
  };
  roundTrip(pd);
  roundTrip(og);
  roundTrip(vo);
  roundTrip(pb);

  // Nothing stored: the mask stands for no secret.
  models::PBConfigV2 masked{"****"};
  EXPECT_FALSE(KeepStoredSecrets(&masked, models::PBConfigV2{}));
  // An empty secret is shown empty, not masked.
  EXPECT_EQ(MaskSettings(models::PBConfigV2{""}).Token, "");
}

TEST(SecretsTest, FetchLogsShowNoSecretOfTheirService) {
  struct {
    std::uint64_t type;
    std::string config, log, shown;
  } cases[] = {
      {0, R"({"address":"h","user":"u","pass":"DB-SECRET"})", "access denied (using DB-SECRET)",
       "access denied (using ****)"},
      {2, R"({"url":"http://u:pw@h/x","method":"GET","header":[{"key":"X-Api-Key","value":"HDR-SECRET"}]})",
       "Get http://u:pw@h/x: refused; sent HDR-SECRET; pwd ok", "Get http://u:****@h/x: refused; sent ****; pwd ok"},
      {11, R"({"url":"http://a:p%40ssword@h/;csv"})", "bad p@ssword or p%40ssword", "bad **** or ****"},
      {2, R"({"url":"http://h/x?token=T0K&id=7","method":"GET"})", "Get http://h/x?token=T0K&id=7: 403 for T0K",
       "Get http://h/x?token=****&id=****: 403 for T0K"},
      {2, R"({"url":"http://h/x?token=LONG%2BTOKEN","method":"GET"})", "sent LONG+TOKEN, LONG%2BTOKEN",
       "sent ****, ****"},
      {1, R"({"address":"h"})", "h: refused", "h: refused"},
      {0, R"({"address":"h","pass":"DB-SECRET"})", "", ""},
  };
  for (const auto& c : cases) {
    models::Service s = service(c.type, c.config);
    s.LastFetchLog = c.log;
    EXPECT_EQ(MaskService(s).LastFetchLog, c.shown) << c.log;
  }
  models::SourceGroupAws g;
  g.SecretAccessKey = "AWS-SECRET";
  g.LastFetchLog = "ERROR: signature of AWS-SECRET refused";
  EXPECT_EQ(std::get<models::SourceGroupAws>(MaskGroup(SourceGroupRecord{g})).LastFetchLog,
            "ERROR: signature of **** refused");
}

TEST(SecretsTest, AwsGroupsKeepTheStoredSecretKey) {
  models::SourceGroupAws stored;
  stored.SecretAccessKey = "SECRET";
  models::SourceGroupAws in;
  in.SecretAccessKey = "****";
  EXPECT_TRUE(KeepStoredSecrets(&in, &stored));
  EXPECT_EQ(in.SecretAccessKey, "SECRET");
  in.SecretAccessKey = "NEW";
  EXPECT_TRUE(KeepStoredSecrets(&in, &stored));
  EXPECT_EQ(in.SecretAccessKey, "NEW");
  // A mask with nothing behind it is refused, never kept as the key.
  models::SourceGroupAws masked;
  masked.SecretAccessKey = "****";
  const std::vector<const models::SourceGroupAws*> nothingBehind = {nullptr, &masked};
  for (const models::SourceGroupAws* behind : nothingBehind) {
    in.SecretAccessKey = "****";
    EXPECT_FALSE(KeepStoredSecrets(&in, behind));
  }
  SourceGroupRecord shown = MaskGroup(SourceGroupRecord{stored});
  EXPECT_EQ(std::get<models::SourceGroupAws>(shown).SecretAccessKey, "****");
}

}  // namespace
}  // namespace apis
