/*
 * Tests the web layer's basic authentication, starting from the hash. MD5Crypt must reproduce the
 * openssl-made $1$ and $apr1$ entries, NewMD5Entry splits a stored string into magic, salt and
 * hash, and ReadHtpasswd turns a file into a user map and logs what it found or why it failed.
 * LoadAuth turns that result into an AuthConfig mode: open when no file is named, refuse-all when
 * a named file yields no usable user. CheckAuth matches a request's Basic header against that
 * config, and EnsureAuth writes the 401 reply when the check fails.
 */
#include "apis/web/auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "../../httpd/recorder.h"
#include "util/base64.h"
#include "util/log.h"

namespace apis {
namespace {

using httpd::testing::Recorder;

// Entries made with the openssl command-line tool.
constexpr const char* kMd5One = "$1$saltsalt$31I8wIB9/AjNDrVEYkMoG0";        // "pa:ss word"
constexpr const char* kApr1 = "$apr1$abcd1234$KISB.4aBzP4pecxr2tTpg1";       // "secret"
constexpr const char* kMd5EmptyPw = "$1$xy$JSgu5Zv4igzK2ULm5nTM30";          // ""
constexpr const char* kApr1Utf8 = "$apr1$Z9$9Rs9nj.MnIGKNotKfxJYK1";         // "pässwörd"
constexpr const char* kSha = "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=";            // "secret"

class TempFile {
 public:
  // mkstemp fills in the XXXXXX of the writable name buffer and creates the file. It is then
  // reopened in binary mode so that "\r\n" and other bytes reach the disk unchanged. The
  // destructor removes it.
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/korvane-htpasswd-XXXXXX";
    int fd = ::mkstemp(name);
    ::close(fd);
    path_ = name;
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Encodes "user:password" as given, so a password containing a colon arrives intact; the accepted
// "pa:ss word" below shows that CheckAuth splits at the first colon.
httpd::Request withBasic(const std::string& user, const std::string& password) {
  httpd::Request r;
  r.headers.Set("Authorization", "Basic " + util::Base64Encode(user + ":" + password));
  return r;
}

TEST(MD5CryptTest, MatchesEntriesMadeByOpenssl) {
  struct {
    const char* stored;
    const char* password;
  } cases[] = {{kMd5One, "pa:ss word"}, {kApr1, "secret"}, {kMd5EmptyPw, ""}, {kApr1Utf8, "pässwörd"}};
  for (const auto& c : cases) {
    auto e = NewMD5Entry(c.stored);
    ASSERT_TRUE(e.has_value()) << c.stored;
    EXPECT_EQ(MD5Crypt(c.password, e->Salt, e->Magic), c.stored) << c.stored;
  }
}

// The output keeps all 12 salt characters (6 for $apr1$, 12, and 1 for $ make 19). Its
// 22-character hash also differs from the one made with only the first 8, so the characters past 8
// feed the hash.
TEST(MD5CryptTest, UsesTheWholeSalt) {
  std::string full = MD5Crypt("pw", "abcdefghijkl", "$apr1$");
  std::string cut = MD5Crypt("pw", "abcdefgh", "$apr1$");
  EXPECT_EQ(full.substr(0, 19), "$apr1$abcdefghijkl$");
  EXPECT_NE(full.substr(full.size() - 22), cut.substr(cut.size() - 22));
}

// Splitting is purely structural. Without a third '$' there is no entry; the magic is the leading
// $..$ part, the salt runs to the next '$', and the hash keeps any later '$'. A non-MD5 magic
// still splits.
TEST(MD5EntryTest, Splitting) {
  EXPECT_FALSE(NewMD5Entry("plain").has_value());
  EXPECT_FALSE(NewMD5Entry("$1$salt").has_value());
  auto e = NewMD5Entry("$2y$10$abc$def");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Magic, "$2y$");
  EXPECT_EQ(e->Salt, "10");
  EXPECT_EQ(e->Hash, "abc$def");
}

TEST(ReadHtpasswdTest, Files) {
  util::log::StartCapture();
  {
    // Comment and blank lines are skipped, and alice appears twice, so the map holds 2 users.
    TempFile f("# users\n\nalice:" + std::string(kSha) + "\r\nbob:" + kApr1 + "\nalice:" + kMd5One + "\n");
    auto users = ReadHtpasswd(f.Path());
    ASSERT_TRUE(users.has_value());
    EXPECT_EQ(users->size(), 2u);
    EXPECT_EQ(users->at("alice"), kMd5One);  // a later line replaces an earlier one
    EXPECT_EQ(users->at("bob"), kApr1);
  }
  {
    // One line without a colon rejects the whole file, not just that line.
    TempFile f("a:x\nb:y\nno colon here\n");
    EXPECT_FALSE(ReadHtpasswd(f.Path()).has_value());
  }
  {
    // A file with no users is a success with an empty map, which is distinct from a failed read.
    TempFile f("# only comments\n\n");
    auto users = ReadHtpasswd(f.Path());
    ASSERT_TRUE(users.has_value());
    EXPECT_TRUE(users->empty());
  }
  {
    TempFile f("u:" + std::string(70000, 'x') + "\n");
    EXPECT_FALSE(ReadHtpasswd(f.Path()).has_value());
  }
  EXPECT_FALSE(ReadHtpasswd("/nonexistent/htpasswd").has_value());
  auto lines = util::log::Captured();
  util::log::StopCapture();
  auto has = [&](const std::string& prefix) {
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("web: htpasswd: 2 usernames from ["));
  EXPECT_TRUE(has("web: htpasswd: 0 usernames from ["));
  EXPECT_TRUE(has("web: syntax error in htpasswd file ["));
  bool line3 = false;
  for (const auto& l : lines) line3 = line3 || l.find("] line [3]") != std::string::npos;
  EXPECT_TRUE(line3);
  EXPECT_TRUE(has("web: error reading htpasswd file ["));
  EXPECT_TRUE(has("web: unable to read htpasswd file [/nonexistent/htpasswd]: "));
}

// Any named file that yields no user set makes LoadAuth refuse everything, even a malformed file
// that holds a valid alice entry; only an empty path leaves the web layer open.
TEST(LoadAuthTest, FailsClosedWhenTheConfiguredFileGivesNoUser) {
  EXPECT_EQ(LoadAuth("").mode, AuthConfig::Mode::kOpen);
  EXPECT_EQ(LoadAuth("/nonexistent/htpasswd").mode, AuthConfig::Mode::kRefuseAll);
  TempFile comments("# nobody\n");
  EXPECT_EQ(LoadAuth(comments.Path()).mode, AuthConfig::Mode::kRefuseAll);
  TempFile malformed("alice:" + std::string(kSha) + "\nbroken\n");
  AuthConfig refuse = LoadAuth(malformed.Path());
  EXPECT_EQ(refuse.mode, AuthConfig::Mode::kRefuseAll);
  EXPECT_FALSE(CheckAuth(withBasic("alice", "secret"), refuse));
  EXPECT_FALSE(CheckAuth(httpd::Request{}, refuse));
}

TEST(CheckAuthTest, Table) {
  AuthConfig auth;
  auth.mode = AuthConfig::Mode::kUsers;
  // The bcrypt entry parses but never matches, plain stores an unhashed password, and prefixed has
  // text before its magic; all three are refused. User names are compared case-sensitively.
  auth.users = {{"sha", kSha}, {"md5", kMd5One}, {"apr", kApr1}, {"bcrypt", "$2y$10$abcdefghijklmnopqrstuv"},
                {"plain", "secret"}, {"prefixed", std::string("x") + kApr1}};
  struct {
    const char* name;
    httpd::Request req;
    bool want;
  } cases[] = {
      {"sha right", withBasic("sha", "secret"), true},
      {"sha wrong", withBasic("sha", "Secret"), false},
      {"md5 with colon", withBasic("md5", "pa:ss word"), true},
      {"md5 wrong", withBasic("md5", "pa:ss"), false},
      {"apr1 right", withBasic("apr", "secret"), true},
      {"apr1 wrong", withBasic("apr", "secret "), false},
      {"unknown user", withBasic("eve", "secret"), false},
      {"user case matters", withBasic("SHA", "secret"), false},
      {"other scheme never matches", withBasic("bcrypt", "secret"), false},
      {"unknown hash type", withBasic("plain", "secret"), false},
      {"text before magic", withBasic("prefixed", "secret"), false},
      {"no header", httpd::Request{}, false},
  };
  for (auto& c : cases) EXPECT_EQ(CheckAuth(c.req, auth), c.want) << c.name;

  // The scheme word must be exactly "Basic", the payload must be valid base64, and the decoded
  // text must contain a colon.
  httpd::Request lower;
  lower.headers.Set("Authorization", "basic " + util::Base64Encode("sha:secret"));
  EXPECT_FALSE(CheckAuth(lower, auth));
  httpd::Request badB64;
  badB64.headers.Set("Authorization", "Basic !!!!");
  EXPECT_FALSE(CheckAuth(badB64, auth));
  httpd::Request noColon;
  noColon.headers.Set("Authorization", "Basic " + util::Base64Encode("shasecret"));
  EXPECT_FALSE(CheckAuth(noColon, auth));
  EXPECT_TRUE(CheckAuth(httpd::Request{}, AuthConfig{}));  // nothing configured: open
}

// A password over 1 KiB is refused before it is hashed, even when it is the
// right one (hashing 40 KB with MD5-crypt costs a third of a second).
TEST(CheckAuthTest, PasswordsOverOneKibAreRefusedUnhashed) {
  const std::string atLimit(1024, 'p');
  const std::string over(1025, 'p');
  AuthConfig auth;
  auth.mode = AuthConfig::Mode::kUsers;
  // Both stored hashes are correct for their passwords, so the 1025-byte refusal comes from the
  // length cap alone, and it logs exactly one line.
  auth.users = {{"limit", MD5Crypt(atLimit, "salt", "$apr1$")}, {"over", MD5Crypt(over, "salt", "$apr1$")}};
  util::log::StartCapture();
  EXPECT_TRUE(CheckAuth(withBasic("limit", atLimit), auth));
  EXPECT_FALSE(CheckAuth(withBasic("over", over), auth));
  auto lines = util::log::Captured();
  util::log::StopCapture();
  EXPECT_EQ(lines, std::vector<std::string>{"web: auth failed, password longer than 1024 bytes for user [over]"});
}

// A refusal writes the status, the challenge header and the body. An acceptance writes nothing, so
// its recorder keeps status 0 and an empty body.
TEST(EnsureAuthTest, RefusalReply) {
  AuthConfig auth;
  auth.mode = AuthConfig::Mode::kUsers;
  auth.users = {{"sha", kSha}};
  Recorder rec;
  EXPECT_FALSE(EnsureAuth(rec, withBasic("sha", "nope"), auth));
  EXPECT_EQ(rec.status, 401);
  EXPECT_EQ(rec.headers.Get("WWW-Authenticate"), "Basic realm=\"Korvane\"");
  EXPECT_EQ(rec.body, "401 Unauthorized\n");
  Recorder ok;
  EXPECT_TRUE(EnsureAuth(ok, withBasic("sha", "secret"), auth));
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.body, "");
}

}  // namespace
}  // namespace apis
