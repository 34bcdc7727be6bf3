// The htpasswd file and the password check of basic authentication. Input:
// the file's text, a NUL byte, then the Authorization header's value. Also
// checks that a user with a "{SHA}" entry made for a password passes with it.
#include <openssl/evp.h>

#include "apis/web/auth.h"
#include "fuzz.h"
#include "util/base64.h"

namespace {

std::string sha1Entry(std::string_view password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), md, &n, EVP_sha1(), nullptr);
  return "{SHA}" + util::Base64Encode(std::string_view(reinterpret_cast<char*>(md), n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLog();
  const auto [file, header] = fuzz::SplitAtNul(fuzz::Text(data, size));
  const apis::AuthConfig auth = apis::LoadAuth(fuzz::ScratchFile(file, ".htpasswd"));
  httpd::Request r;
  r.headers.Set("Authorization", std::string(header));
  (void)apis::CheckAuth(r, auth);
  for (const auto& [user, stored] : auth.users) (void)apis::NewMD5Entry(stored);

  // The header's text as a password of a known user.
  if (header.size() <= 1024 && header.find(':') == std::string_view::npos) {
    apis::AuthConfig known;
    known.mode = apis::AuthConfig::Mode::kUsers;
    known.users["u"] = sha1Entry(header);
    httpd::Request good;
    good.headers.Set("Authorization", "Basic " + util::Base64Encode("u:" + std::string(header)));
    FUZZ_CHECK(apis::CheckAuth(good, known));
    std::string decoded;
    FUZZ_CHECK(!util::Base64Decode(util::Base64Encode(header), &decoded) && decoded == header);
  }
  return 0;
}
