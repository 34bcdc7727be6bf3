// The pure texts of alerting: source patterns of the rule book, elapsed
// times, breach symbols, HTML escaping, masked secrets, incident times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "alerting/glob.h"
#include "alerting/http_send.h"
#include "alerting/text.h"

namespace {

using namespace std::chrono_literals;

TEST(Glob, MatchesWholeNamesLikeShellPatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"web*", "web1", true},          {"web?", "web1", true},         {"*", "web1", true},
      {"*", "", true},                 {"web?", "web12", false},        {"web", "web1", false},
      {"*", "a/b", false},             {"a*", "a/b", false},            {"a/*", "a/b", true},
      {"?", "/", false},               {"[a-c]x", "bx", true},          {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},         {"[^a-c]x", "ax", false},        {"\\*", "*", true},
      {"\\*", "a", false},             {"db-[0-9][0-9]", "db-07", true}, {"*.prod", "web.prod", true},
      {"*.prod", "web.prod.x", false}, {"w*b*", "wxxbyy", true},        {"?\xC3\xA9", "x\xC3\xA9", true},
      {"[\xC3\xA9]", "\xC3\xA9", true}, {"a*b", "ab", true},             {"a*b", "axxb", true},
      {"a*b", "axxbc", false},
  };
  // Error and match are reported apart: a valid pattern that does not match returns no error and
  // sets matched to false.
  for (const Case& c : cases) {
    bool matched = false;
    EXPECT_FALSE(alerting::GlobMatch(c.pattern, c.name, &matched)) << c.pattern;
    EXPECT_EQ(matched, c.match) << c.pattern << " on " << c.name;
  }
}

TEST(Glob, MalformedPatternsAreErrorsWhateverTheName) {
  // Each malformed pattern fails the same way on every name, even the empty one, and matched is
  // cleared although it starts true, so callers cannot act on a stale flag.
  for (const char* p : {"[", "web[", "[]", "[a-", "a\\", "[^]", "x[a-]", "[z-"}) {
    for (const char* name : {"web1", "", "x"}) {
      bool matched = true;
      EXPECT_EQ(alerting::GlobMatch(p, name, &matched), alerting::ErrBadPattern) << p << " on " << name;
      EXPECT_FALSE(matched) << p;
    }
  }
  // A mismatch before the malformed part is still reported as malformed.
  bool matched = true;
  EXPECT_EQ(alerting::GlobMatch("a[", "b", &matched), alerting::ErrBadPattern);
}

// Seconds never show, and a unit appears only once it is strictly passed: 60 gives "" but 61 gives
// "1m", and 3600 gives "60m" but 3601 gives "1h". A zero minute part is left out, as 3660 gives
// "1h", and hours never roll into days, as 90061 gives "25h 1m".
TEST(Text, ElapsedTimeShowsHoursAndMinutesNeverSeconds) {
  struct Case {
    std::int64_t secs;
    const char* text;
  } cases[] = {{0, ""},        {59, ""},      {60, ""},         {61, "1m"},       {3599, "59m"}, {3600, "60m"},
               {3601, "1h"},   {3660, "1h"}, {3661, "1h 1m"}, {7320, "2h 2m"}, {90061, "25h 1m"}};
  for (const Case& c : cases) EXPECT_EQ(alerting::FormatElapsed(c.secs), c.text) << c.secs;
  const auto now = std::chrono::system_clock::time_point(1'700'000'000s);
  // The span here is 3661.9 s; the 900 ms fraction is dropped before formatting, giving "1h 1m".
  EXPECT_EQ(alerting::FormatDuration(now - 3661s - 900ms, now), "1h 1m");
}

TEST(Text, BreachSymbolsAndHtmlEscaping) {
  // Breach types 1 and 2 give "<", 3 and 4 give ">", and 0, 5 and 6 give "?".
  const char* want[] = {"?", "<", "<", ">", ">", "?", "?"};
  for (std::uint64_t t = 0; t < 7; t++) EXPECT_EQ(alerting::BreachSymbol(t), want[t]) << t;
  // Single and double quotes become numeric entities, while the backslash is kept as it is.
  EXPECT_EQ(alerting::HtmlEscape(R"(a&b<c>d'e"f\g)"), "a&amp;b&lt;c&gt;d&#39;e&#34;f\\g");
}

TEST(Text, SecretsShowAtMostTheirLastFourCharacters) {
  // Sixteen characters keep their last four; five characters or fewer keep none.
  EXPECT_EQ(alerting::MaskSecret("0123456789abcdef"), "...cdef");
  EXPECT_EQ(alerting::MaskSecret("short"), "...");
  EXPECT_EQ(alerting::MaskSecret(""), "...");
  // The user info, the path and the query are all cut away, leaving the scheme and host with "..."
  // and the last four characters. A URL with nothing after the host comes back unchanged.
  EXPECT_EQ(alerting::MaskUrl("https://hooks.example.com/services/T000/B000/XXXXsecretXXXXtail"),
            "https://hooks.example.com/...tail");
  EXPECT_EQ(alerting::MaskUrl("https://user:pw@h.example/x?token=abcdefghijklmnop"), "https://h.example/...mnop");
  EXPECT_EQ(alerting::MaskUrl("https://h.example"), "https://h.example");
  // The URL quoted inside an error text is replaced by its masked form, and the rest of the text
  // is kept.
  const std::string err = alerting::RedactUrlIn(
      "Post \"https://h.example/alert/0123456789abcdef/route\": Couldn't connect to server",
      "https://h.example/alert/0123456789abcdef/route");
  EXPECT_EQ(err, "Post \"https://h.example/...oute\": Couldn't connect to server");
  EXPECT_EQ(alerting::RedactSecrets("auth_token=0123456789abcdef&x", {"0123456789abcdef"}), "auth_token=...cdef&x");
}

// TZ is saved here and put back after the checks, so the zone forced to UTC does not leak into
// later tests.
TEST(Text, IncidentTimesUseTheLocalZoneAndTwelveHourClock) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2019-02-21 05:30:00 UTC and 17:04 the same day.
  EXPECT_EQ(alerting::FormatIncidentTime(std::chrono::system_clock::time_point(1550727000s)), "21 Feb 2019 5:30 am UTC");
  // The hour has no leading zero, and 17:04 reads as "5:04 pm".
  EXPECT_EQ(alerting::FormatIncidentTime(std::chrono::system_clock::time_point(1550768640s)), "21 Feb 2019 5:04 pm UTC");
  // Midnight reads as "12:00 am", not "0:00 am".
  EXPECT_EQ(alerting::FormatIncidentTime(std::chrono::system_clock::time_point(1550707200s)), "21 Feb 2019 12:00 am UTC");
  // A TZ that was unset before is unset again rather than set to an empty string.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// Finite values are rounded to two decimals, so 93.456 gives "93.46". Infinities and NaN give
// their names instead of a number.
TEST(Text, BreachValuesWithTwoDecimalsOrTheirNonFiniteName) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{93.456, "93.46"},
               {-0.5, "-0.50"},
               {90, "90.00"},
               {std::numeric_limits<double>::infinity(), "+Inf"},
               {-std::numeric_limits<double>::infinity(), "-Inf"},
               {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
  for (const Case& c : cases) EXPECT_EQ(alerting::FormatValue(c.v), c.text) << c.text;
}

// A mail's Date in RFC 5322 form in the local zone, whatever its offset.
TEST(Text, MailDatesAreRfc5322InTheLocalZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  // In POSIX TZ strings the offset sign is reversed: "XST-05:30" lies east of UTC and gives +0530,
  // while "YST09" lies west and gives -0900. For YST09 the 05:30 UTC moment falls on the previous
  // day. The last case checks a leap day.
  struct Case {
    const char* tz;
    std::int64_t unix;
    const char* date;
  } cases[] = {
      {"UTC", 1550727000, "Thu, 21 Feb 2019 05:30:00 +0000"},
      {"UTC", 1704067199, "Sun, 31 Dec 2023 23:59:59 +0000"},
      {"XST-05:30", 1550727000, "Thu, 21 Feb 2019 11:00:00 +0530"},
      {"YST09", 1550727000, "Wed, 20 Feb 2019 20:30:00 -0900"},
      {"UTC", 1709164800, "Thu, 29 Feb 2024 00:00:00 +0000"},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // tzset after each setenv makes the new zone take effect before the next formatting call.
    EXPECT_EQ(alerting::FormatMailDate(std::chrono::system_clock::time_point(std::chrono::seconds(c.unix))), c.date)
        << c.tz << " " << c.unix;
  }
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(Text, MessageIdsAreUniqueAndCarryTheHostName) {
  const auto t = std::chrono::system_clock::time_point(1550727000s);
  const std::string a = alerting::MakeMessageId(t, "mon1.example.com");
  const std::string b = alerting::MakeMessageId(t, "mon1.example.com");
  // Ids made from the same moment and host still differ, so the id holds more than the time and
  // the host.
  EXPECT_NE(a, b) << "two mails of one moment";
  for (const std::string& id : {a, b}) {
    EXPECT_EQ(id.front(), '<') << id;
    EXPECT_EQ(id.substr(id.find('@')), "@mon1.example.com>") << id;
    EXPECT_EQ(id.find_first_of(" \t\r\n\"(),:;[]\\"), std::string::npos) << id;
  }
  // A host name a msg-id cannot carry gives localhost.
  for (const char* host : {"", "bad host", "a..b", ".a", "a.", "h\xC3\xA9"}) {
    // The empty name, spaces, empty labels, leading or trailing dots and non-ASCII bytes all fall
    // back to localhost.
    const std::string id = alerting::MakeMessageId(t, host);
    EXPECT_EQ(id.substr(id.find('@')), "@localhost>") << host;
  }
}

TEST(Text, JsonStringsEscapeOnlyWhatJsonNeeds) {
  EXPECT_EQ(alerting::JsonString("a\"b\\c\n<b>&"), "\"a\\\"b\\\\c\\n<b>&\"");
  EXPECT_EQ(alerting::JsonString("\x01"), "\"\\u0001\"");
  EXPECT_EQ(alerting::JsonString("x\xFFy"), "\"x\xEF\xBF\xBDy\"");
}

}  // namespace
