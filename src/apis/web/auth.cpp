/*
 * Checks HTTP Basic credentials against an htpasswd user list. ReadHtpasswd turns the file into a
 * map from user to stored hash, and LoadAuth picks the mode from that map once. On each request,
 * CheckAuth, called through EnsureAuth, parses the Authorization header, finds the user and
 * rebuilds the stored form from the given password. Two stored forms are handled: "{SHA}" followed
 * by Base64 of the SHA-1 digest, and MD5-crypt entries, which NewMD5Entry splits and MD5Crypt
 * recomputes. Every comparison with a stored value goes through constantTimeEqual.
 */
#include "apis/web/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "util/base64.h"
#include "util/log.h"

namespace apis {
namespace {

// The newline is counted, so a line of 65535 bytes passes, and one of 65536 bytes fails the whole
// file.
constexpr std::size_t kMaxLine = 65536;
// Longer passwords are refused unhashed: MD5-crypt runs a thousand rounds over
// the password, so a 40 KB one costs a third of a second, and no one types it.
constexpr std::size_t kMaxPassword = 1024;
constexpr std::string_view kCryptAlphabet = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// One message digest computation over several pieces.
class digest {
 public:
  explicit digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md, nullptr); }
  ~digest() { EVP_MD_CTX_free(ctx_); }
  // Copying is deleted because two copies would free the same EVP context.
  digest(const digest&) = delete;
  digest& operator=(const digest&) = delete;
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
  std::string Final() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A length mismatch returns at once. Equal lengths go to CRYPTO_memcmp, whose time does not depend
// on where the first difference lies.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void unauthorized(httpd::ResponseWriter& w) {
  w.Header().Set("WWW-Authenticate", "Basic realm=\"Korvane\"");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(401);
  w.Write("401 Unauthorized\n");
}

}  // namespace

std::optional<UserPassList> ReadHtpasswd(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    util::Logf("web: unable to read htpasswd file [{}]: open {}: {}", path, path, util::ErrnoText(errno));
    return std::nullopt;
  }
  UserPassList users;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.size() + 1 > kMaxLine) {
      util::Logf("web: error reading htpasswd file [{}]: line [{}] too long", path, lineNo);
      return std::nullopt;
    }
    // Strips the CR of a CRLF line end so that it does not become part of the stored hash.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      util::Logf("web: syntax error in htpasswd file [{}] line [{}]", path, lineNo);
      return std::nullopt;
    }
    // The name ends at the first colon, and the hash keeps any later colons. A repeated name keeps
    // its last line.
    users[line.substr(0, colon)] = line.substr(colon + 1);
  }
  // bad() flags a read failure; the fail and eof bits that getline sets at the end of the file are
  // normal.
  if (in.bad()) {
    util::Logf("web: error reading htpasswd file [{}]: {}", path, util::ErrnoText(errno));
    return std::nullopt;
  }
  util::Logf("web: htpasswd: {} usernames from [{}]", users.size(), path);
  return users;
}

AuthConfig LoadAuth(const std::string& htpasswdPath) {
  AuthConfig auth;
  if (htpasswdPath.empty()) return auth;
  std::optional<UserPassList> users = ReadHtpasswd(htpasswdPath);
  // A file that is missing, malformed or empty refuses all changes instead of falling back to
  // kOpen.
  if (!users || users->empty()) {
    util::Logf("web: no usable users in htpasswd file [{}]: every change will be refused", htpasswdPath);
    auth.mode = AuthConfig::Mode::kRefuseAll;
    return auth;
  }
  auth.mode = AuthConfig::Mode::kUsers;
  auth.users = std::move(*users);
  return auth;
}

// Splits at the first three '$'. For example, "$apr1$abc$xyz" gives the parts "", "apr1" and "abc"
// with "xyz" left over, so Magic is "$apr1$", Salt is "abc" and Hash is "xyz". Any further '$'
// stays in Hash, and fewer than three '$' give nullopt.
std::optional<MD5Entry> NewMD5Entry(std::string_view stored) {
  std::vector<std::string_view> parts;
  std::string_view rest = stored;
  while (parts.size() < 3) {
    std::size_t d = rest.find('$');
    if (d == std::string_view::npos) break;
    parts.push_back(rest.substr(0, d));
    rest = rest.substr(d + 1);
  }
  if (parts.size() < 3) return std::nullopt;
  return MD5Entry{"$" + std::string(parts[1]) + "$", std::string(parts[2]), std::string(rest)};
}

std::string MD5Crypt(std::string_view password, std::string_view salt, std::string_view magic) {
  const EVP_MD* md5 = EVP_md5();
  digest d(md5);
  d.Update(password);
  d.Update(magic);
  d.Update(salt);

  digest alt(md5);
  alt.Update(password);
  alt.Update(salt);
  alt.Update(password);
  std::string altSum = alt.Final();
  // Adds the 16-byte alternate digest once for each 16 password bytes and cuts the last piece: a
  // 20-byte password adds 16 bytes, then 4.
  for (std::size_t left = password.size(); left > 0; left -= std::min<std::size_t>(left, 16)) {
    d.Update(std::string_view(altSum).substr(0, std::min<std::size_t>(left, 16)));
  }
  // Walks the bits of the length from the lowest. A 1 bit adds a NUL byte and a 0 bit adds the
  // password's first byte, so length 5 (binary 101) adds NUL, first byte, NUL. An empty password
  // adds nothing here.
  for (std::size_t i = password.size(); i > 0; i >>= 1) {
    if (i & 1) {
      d.Update(std::string_view("\0", 1));
    } else {
      d.Update(password.substr(0, 1));
    }
  }
  std::string sum = d.Final();

  // Each round swaps password and previous sum at both ends by parity. It adds the salt unless i
  // is a multiple of 3 and the password unless i is a multiple of 7.
  for (int i = 0; i < 1000; ++i) {
    digest round(md5);
    if (i & 1) {
      round.Update(password);
    } else {
      round.Update(sum);
    }
    if (i % 3 != 0) round.Update(salt);
    if (i % 7 != 0) round.Update(password);
    if (i & 1) {
      round.Update(sum);
    } else {
      round.Update(password);
    }
    sum = round.Final();
  }

  auto b = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(sum[i])); };
  std::string out = std::string(magic) + std::string(salt) + "$";
  auto to64 = [&](unsigned v, int n) {
    for (int k = 0; k < n; ++k) {
      out += kCryptAlphabet[v & 0x3f];
      v >>= 6;
    }
  };
  // Packs three digest bytes into 24 bits and writes them as four 6-bit characters, lowest first.
  // Five groups give 20 characters and byte 11 gives two more, which makes the 22-character hash
  // after "magic salt $".
  to64((b(0) << 16) | (b(6) << 8) | b(12), 4);
  to64((b(1) << 16) | (b(7) << 8) | b(13), 4);
  to64((b(2) << 16) | (b(8) << 8) | b(14), 4);
  to64((b(3) << 16) | (b(9) << 8) | b(15), 4);
  to64((b(4) << 16) | (b(10) << 8) | b(5), 4);
  to64(b(11), 2);
  return out;
}

// kOpen passes without any header. The header is parsed before the kRefuseAll test. An unknown
// user or an over-long password is refused before any hashing is done.
bool CheckAuth(const httpd::Request& r, const AuthConfig& auth) {
  if (auth.mode == AuthConfig::Mode::kOpen) return true;
  const std::string header = r.headers.Get("Authorization");
  std::size_t blank = header.find(' ');
  if (blank == std::string::npos || header.substr(0, blank) != "Basic") return false;
  std::string decoded;
  if (util::Error err = util::Base64Decode(std::string_view(header).substr(blank + 1), &decoded)) {
    util::Logf("web: failing basic auth, error in base64 decode: {}", err);
    return false;
  }
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) {
    util::Logf("web: failing basic auth, bad header format");
    return false;
  }
  const std::string user = decoded.substr(0, colon);
  const std::string_view password = std::string_view(decoded).substr(colon + 1);
  if (auth.mode == AuthConfig::Mode::kRefuseAll) return false;
  auto it = auth.users.find(user);
  if (it == auth.users.end()) {
    util::Logf("web: auth failed, user [{}] not known", user);
    return false;
  }
  if (password.size() > kMaxPassword) {
    util::Logf("web: auth failed, password longer than {} bytes for user [{}]", kMaxPassword, user);
    return false;
  }
  const std::string& stored = it->second;
  if (stored.rfind("{SHA}", 0) == 0) {
    digest sha(EVP_sha1());
    sha.Update(password);
    if (constantTimeEqual(util::Base64Encode(sha.Final()), std::string_view(stored).substr(5))) return true;
    util::Logf("web: auth failed, incorrect password for user [{}]", user);
    return false;
  }
  std::optional<MD5Entry> entry = NewMD5Entry(stored);
  if (!entry) {
    util::Logf("web: auth failed, unknown hash type for user [{}]", user);
    return false;
  }
  // The whole stored entry is compared, so magic and salt must also match what MD5Crypt rebuilds.
  if (constantTimeEqual(MD5Crypt(password, entry->Salt, entry->Magic), stored)) return true;
  util::Logf("web: auth failed, incorrect password for user [{}]", user);
  return false;
}

bool EnsureAuth(httpd::ResponseWriter& w, const httpd::Request& r, const AuthConfig& auth) {
  if (CheckAuth(r, auth)) return true;
  unauthorized(w);
  return false;
}

}  // namespace apis
