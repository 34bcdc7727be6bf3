// Basic authentication of the changes made through the web UI server.
// The user list is read once by apis::StartWeb from the htpasswd file before
// the servers start, then only read by request threads (no lock needed).
// Stored hashes are "{SHA}" entries (Base64 of the SHA-1 digest) or MD5-crypt
// entries ("$<magic>$<salt>$<hash>", "$1$" and "$apr1$" alike); the check
// compares in constant time and refuses a password over 1 KiB unhashed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/types.h"

namespace apis {

using UserPassList = std::map<std::string, std::string>;

// What guards the changes: nobody (no htpasswd configured), a user list, or,
// when a configured file gave no usable user, nothing passes at all.
struct AuthConfig {
  enum class Mode { kOpen, kUsers, kRefuseAll };
  Mode mode = Mode::kOpen;
  UserPassList users;
};

struct MD5Entry {
  std::string Magic;  // "$" + scheme name + "$"
  std::string Salt;
  std::string Hash;   // the 22-character digest text
};

// Reads an htpasswd file; nullopt (with its log line) when it cannot be used.
std::optional<UserPassList> ReadHtpasswd(const std::string& path);

// The guard of a server run: empty path gives kOpen; a file that cannot be
// read, is malformed or has no user gives kRefuseAll, logged here.
AuthConfig LoadAuth(const std::string& htpasswdPath);

bool CheckAuth(const httpd::Request& r, const AuthConfig& auth);
// True when the handler may go on; otherwise it has replied 401.
bool EnsureAuth(httpd::ResponseWriter& w, const httpd::Request& r, const AuthConfig& auth);

std::optional<MD5Entry> NewMD5Entry(std::string_view stored);
std::string MD5Crypt(std::string_view password, std::string_view salt, std::string_view magic);

}  // namespace apis
