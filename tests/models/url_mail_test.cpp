// The lenient URL parse and the RFC 5322 address parser.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/mail_address.h"
#include "models/url.h"
#include "util/base64.h"

namespace {

TEST(ParseUrl, Accepts) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
  } cases[] = {
      {"http://h/x", "http", "h", "/x"},
      {"HTTPS://Host:8443/a%20b?q=1#f", "https", "Host:8443", "/a b"},
      {"unix:///var/run/docker.sock", "unix", "", "/var/run/docker.sock"},
      {"http://u:p@h:80/", "http", "h:80", "/"},
      {"http://[::1]:8080/x", "http", "[::1]:8080", "/x"},
      {"http://h:/", "http", "h:", "/"},
      {"mailto:a@b", "mailto", "", ""},
      {"", "", "", ""},
      {"relative/path", "", "", "relative/path"},
      {"/abs", "", "", "/abs"},
      {"http://h/;csv", "http", "h", "/;csv"},
      {"http://h?x", "http", "h", ""},
  };
  for (const Case& c : cases) {
    models::Url u;
    util::Error e = models::ParseUrl(c.in, &u);
    ASSERT_FALSE(e) << c.in << ": " << e.Message();
    EXPECT_EQ(u.Scheme, c.scheme) << c.in;
    EXPECT_EQ(u.Host, c.host) << c.in;
    EXPECT_EQ(u.Path, c.path) << c.in;
  }
  models::Url u;
  ASSERT_FALSE(models::ParseUrl("http://us%20er:pa%3Ass@h/", &u));
  EXPECT_EQ(u.Username, "us er");
  EXPECT_EQ(u.Password, "pa:ss");
  EXPECT_TRUE(u.HasPassword);
}

TEST(ParseUrl, Refuses) {
  const char* bad[] = {
      ":nothing",              // missing scheme
      "http://h:port/",        // port not digits
      "http://h:80x",          //
      "http://h/%zz",          // bad escape
      "http://h/%4",           //
      "http://a b/",           // blank in host
      "http://h\n/",           // control character
      "http://[::1/",          // unclosed bracket
      "a:b/c",                 // scheme a, opaque: fine? no: see below
      "1http://h/",            // relative path whose first segment holds a colon
      "http://us{er@h/",       // bad user-info
  };
  for (const char* in : bad) {
    models::Url u;
    if (std::string(in) == "a:b/c") {
      EXPECT_FALSE(models::ParseUrl(in, &u)) << in;  // opaque URLs parse
      continue;
    }
    util::Error e = models::ParseUrl(in, &u);
    EXPECT_TRUE(e) << in;
    EXPECT_EQ(e.Message().rfind("parse \"", 0), 0u) << e.Message();
  }
}

TEST(MaskUrlPassword, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://u:p@h/x", "http://u:****@h/x"},
      {"http://u:p:q@h/x", "http://u:****@h/x"},
      {"http://u:p@q@h/x?y=@", "http://u:****@h/x?y=@"},
      {"http://u@h/x", "http://u@h/x"},
      {"http://h:80/x@y", "http://h:80/x@y"},
      {"http://h:80/x:y@z", "http://h:80/x:y@z"},
      {"not a url:80", "not a url:80"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(models::MaskUrlPassword(c.in, "****"), c.want) << c.in;
}

TEST(MaskUrlQuery, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://h/url?token=S", "http://h/url?token=****"},
      {"http://u:p@h/url?token=S&x=1", "http://u:p@h/url?token=****&x=****"},
      {"http://h/?a=&b&c=1;d=2", "http://h/?a=&b&c=****;d=****"},
      {"http://h/?a=1#f?b=2", "http://h/?a=****#f?b=2"},
      {"http://h/#f?b=2", "http://h/#f?b=2"},
      {"http://h/path", "http://h/path"},
      {"http://h/?", "http://h/?"},
      {"http://h/?==x", "http://h/?=****"},
      {"%zz?a=1", "%zz?a=1"},  // does not parse: unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(models::MaskUrlQuery(c.in, "****"), c.want) << c.in;
  const auto pairs = models::UrlQueryPairs("x?a=1&b&&c=");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].key, "a");
  EXPECT_EQ(pairs[0].value, "1");
  EXPECT_EQ(pairs[0].at, 4u);
  EXPECT_FALSE(pairs[1].hasValue);
  EXPECT_TRUE(pairs[2].hasValue);
  EXPECT_EQ(pairs[2].value, "");
}

TEST(ParseAddress, Single) {
  struct Case {
    const char* in;
    const char* name;
    const char* address;
  } good[] = {
      {"ops@x.io", "", "ops@x.io"},
      {"Ops Team <ops@x.io>", "Ops Team", "ops@x.io"},
      {"\"Ops, Team\" <ops@x.io>", "Ops, Team", "ops@x.io"},
      {"<ops@x.io>", "", "ops@x.io"},
      {"  ops@x.io  ", "", "ops@x.io"},
      {"ops@x.io (the team)", "", "ops@x.io"},
      {"\"quoted local\"@x.io", "", "quoted local@x.io"},  // the local part unquoted
      {"a@[10.0.0.1]", "", "a@[10.0.0.1]"},
      {"J\xC3\xBCrgen <j@x.io>", "J\xC3\xBCrgen", "j@x.io"},
  };
  for (const Case& c : good) {
    models::MailAddress a;
    util::Error e = models::ParseAddress(c.in, &a);
    ASSERT_FALSE(e) << c.in << ": " << e.Message();
    EXPECT_EQ(a.Name, c.name) << c.in;
    EXPECT_EQ(a.Address, c.address) << c.in;
  }
  const char* bad[] = {"ops@", "ops", "@x.io", "", "a@x.io, b@x.io", "Ops <ops@x.io", "a..b@x.io", "a@x..io",
                       "Ops ops@x.io", "\"unclosed@x.io", "a@x.io (open"};
  for (const char* in : bad) {
    models::MailAddress a;
    util::Error e = models::ParseAddress(in, &a);
    EXPECT_TRUE(e) << in;
    EXPECT_EQ(e.Message().rfind("mail: ", 0), 0u) << in << ": " << e.Message();
  }
}

TEST(ParseAddress, List) {
  std::vector<models::MailAddress> list;
  ASSERT_FALSE(models::ParseAddressList("a@x.io, \"B, b\" <b@x.io>,c@x.io", &list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].Name, "B, b");
  EXPECT_EQ(list[2].Address, "c@x.io");
  list.clear();
  EXPECT_TRUE(models::ParseAddressList("", &list));
  EXPECT_TRUE(models::ParseAddressList("a@x.io,, b@", &list));
}

// Why an address is refused, in words for the one who typed it: what is
// wrong with the address, not the parser step that stopped.
TEST(AddressProblem, SaysWhatIsWrongWithTheAddress) {
  struct {
    const char* text;
    const char* want;  // after "\"<text>\" is not an e-mail address: "; "" when it is one
  } cases[] = {
      {"ops@example.com", ""},
      {"Ops Team <ops@example.com>", ""},
      {"\"Doe, Ann\" <ann@example.com>", ""},
      {"a@b@c", "it has more than one \"@\""},
      {"boss@@example", "it has more than one \"@\""},
      {"a@b c@d", "it holds more than one address: separate them with commas"},
      {"a@b c", "\"c\" follows the address"},
      {"x", "it has no \"@\""},
      {"", "it is empty"},
      {"@example.com", "nothing stands before the \"@\""},
      {"ops@", "no domain follows the \"@\""},
      {"ops team@example.com", "a name goes before the address in \"<\" and \">\""},
      {"a,b@example.com", "it holds \",\", which an address holds only inside quotes"},
      {"a..b@example.com", "a \".\" stands at the start or end of a part of it, or two stand together"},
      {"Ops <ops@example.com", "its \"<\" is not closed by \">\""},
      {"\"Ops <ops@example.com>", "a quoted name or part is not closed by a second quote mark"},
      {"ops@example.com (note", "a \"(\" comment is not closed by \")\""},
      {"ops@[1.2.3.4", "its \"[\" is not closed by \"]\""},
      {"Ops: a@x, b@y;", "it is a group of more than one address: write each address on its own"},
  };
  for (const auto& c : cases) {
    const std::string want =
        *c.want == '\0' ? "" : "\"" + std::string(c.text) + "\" is not an e-mail address: " + c.want;
    EXPECT_EQ(models::AddressProblem(c.text), want) << c.text;
    // Exactly what the parser refuses.
    models::MailAddress a;
    EXPECT_EQ(static_cast<bool>(models::ParseAddress(c.text, &a)), *c.want != '\0') << c.text;
  }
  // A list: the first address of it at fault, split where the parser splits.
  EXPECT_EQ(models::AddressListProblem("ok@x.example, \"Doe, Ann\" <ann@x.example>"), "");
  EXPECT_EQ(models::AddressListProblem("ok@x.example, a@b@c, y"),
            "\"a@b@c\" is not an e-mail address: it has more than one \"@\"");
  EXPECT_EQ(models::AddressListProblem("Ops: a@x, b@y;, z"), "\"z\" is not an e-mail address: it has no \"@\"");
  EXPECT_EQ(models::AddressListProblem(" , "), "no e-mail address is given");
}

TEST(MailAddress, String) {
  EXPECT_EQ((models::MailAddress{"", "a@x.io"}.String()), "<a@x.io>");
  EXPECT_EQ((models::MailAddress{"Ops", "a@x.io"}.String()), "Ops <a@x.io>");
  EXPECT_EQ((models::MailAddress{"Ops, \"T\"", "a@x.io"}.String()), "\"Ops, \\\"T\\\"\" <a@x.io>");
  EXPECT_EQ((models::MailAddress{"", "quoted local@x.io"}.String()), "<\"quoted local\"@x.io>");
  EXPECT_EQ((models::MailAddress{"", "a..b@x.io"}.String()), "<\"a..b\"@x.io>");
  EXPECT_EQ((models::MailAddress{"J\xC3\xBCrgen M", "j@x.io"}.String()), "=?utf-8?q?J=C3=BCrgen_M?= <j@x.io>");
  EXPECT_EQ((models::MailAddress{"M\xC3\xBCller, J", "j@x.io"}.String()), "=?utf-8?b?TcO8bGxlciwgSg==?= <j@x.io>");
  // A long name is split into words of at most 75 characters, between characters.
  std::string longName;
  for (int i = 0; i < 30; i++) longName += "\xC3\xA9";
  std::string s = models::MailAddress{longName, "a@x.io"}.String();
  std::size_t start = 0;
  int words = 0;
  for (std::size_t sp; (sp = s.find(' ', start)) != std::string::npos; start = sp + 1, words++) {
    std::string w = s.substr(start, sp - start);
    EXPECT_LE(w.size(), 75u) << w;
    EXPECT_EQ(w.rfind("=?utf-8?q?", 0), 0u) << w;
  }
  EXPECT_EQ(words, 3);  // 30 characters of 6 encoded bytes, 10 per word
}

// The display name of every RFC 2047 encoded word in a header's phrase, or
// "" when a word is malformed. In a phrase a "Q" word may carry only letters,
// digits, "!*+-/", "=XX" and "_" (a blank).
std::string decodePhrase(const std::string& phrase) {
  std::string out;
  std::size_t pos = 0;
  while (pos < phrase.size()) {
    if (phrase[pos] == ' ') {
      pos++;
      continue;
    }
    const std::size_t end = phrase.find("?=", pos + 10);
    if (end == std::string::npos || end - pos + 2 > 75) return "";
    const std::string head = phrase.substr(pos, 10);
    const std::string text = phrase.substr(pos + 10, end - pos - 10);
    pos = end + 2;
    if (head == "=?utf-8?b?") {
      std::string raw;
      if (util::Base64Decode(text, &raw)) return "";
      out += raw;
      continue;
    }
    if (head != "=?utf-8?q?") return "";
    for (std::size_t i = 0; i < text.size(); i++) {
      const char c = text[i];
      if (c == '_') {
        out += ' ';
      } else if (c == '=' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!*+-/", c) != nullptr) {
        out += c;
      } else {
        return "";  // a character an encoded word in a phrase may not carry
      }
    }
  }
  return out;
}

// Display names with every special character of ASCII, in plain ASCII names
// (quoted when needed) and in names that are not (encoded words): each is
// written in a form that reads back to the very name.
TEST(MailAddress, DisplayNamesWithEverySpecialCharacter) {
  const std::string specials = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
  for (char c : specials) {
    const std::string ascii = std::string("Ops") + c + "Team";
    const models::MailAddress plain{ascii, "ops@x.io"};
    models::MailAddress back;
    ASSERT_FALSE(models::ParseAddress(plain.String(), &back)) << "'" << c << "' written as " << plain.String();
    EXPECT_EQ(back, plain) << "'" << c << "' written as " << plain.String();

    for (const std::string& name : {"J\xC3\xBCrgen" + std::string(1, c) + "M", std::string(1, c) + "\xC3\xA9",
                                    "\xC3\xA9" + std::string(1, c)}) {
      const std::string text = models::MailAddress{name, "j@x.io"}.String();
      const std::size_t lt = text.rfind(" <");
      ASSERT_NE(lt, std::string::npos) << text;
      EXPECT_EQ(text.substr(lt), " <j@x.io>") << text;
      EXPECT_EQ(decodePhrase(text.substr(0, lt)), name) << "'" << c << "' written as " << text;
    }
  }
}

// Every address that parses is written in a form that parses back to itself.
// A domain literal may hold '@', and a quoted local part may hold '@' and '['
// (the first case came from the fuzzer).
TEST(MailAddress, StringParsesBack) {
  const models::MailAddress cases[] = {
      {"Ops, \"T\"", "quoted local@x.io"},
      {"Ops, T", "ops@[10ops@.1]"},
      {"", "a@[1@2@3]"},
      {"", "a@b@x.io"},
      {"", "x@[y@[1.2]"},
      {"", "a@[10.0.0.1]"},
  };
  for (const auto& c : cases) {
    const std::string text = c.String();
    models::MailAddress back;
    util::Error e = models::ParseAddress(text, &back);
    ASSERT_FALSE(e) << c.Address << " written as " << text << ": " << e.Message();
    EXPECT_EQ(back, c) << c.Address << " written as " << text;
  }
  EXPECT_EQ((models::MailAddress{"", "ops@[10ops@.1]"}.String()), "<ops@[10ops@.1]>");
  EXPECT_EQ((models::MailAddress{"", "a@b@x.io"}.String()), "<\"a@b\"@x.io>");
  // The list the fuzzer found it in.
  std::vector<models::MailAddress> list;
  ASSERT_FALSE(models::ParseAddressList("\"Ops, T\" <ops@[10ops@.1]>, b@x.io (c (d)), g: a@b.c, d@e.f;", &list));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (models::MailAddress{"Ops, T", "ops@[10ops@.1]"}));
  for (const auto& a : list) {
    models::MailAddress back;
    ASSERT_FALSE(models::ParseAddress(a.String(), &back)) << a.String();
    EXPECT_EQ(back, a);
  }
}

}  // namespace
