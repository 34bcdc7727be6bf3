// The URL parser of the settings checks, and the password mask built on it:
// a masked URL no longer holds the password and still parses to the same
// parts otherwise.
#include "fuzz.h"
#include "models/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  models::Url u;
  const bool ok = !models::ParseUrl(in, &u);
  const std::string masked = models::MaskUrlPassword(in, "xxxxx");
  if (!ok || !u.HasPassword) {
    FUZZ_CHECK(masked == in);
    return 0;
  }
  models::Url m;
  FUZZ_CHECK(!models::ParseUrl(masked, &m));
  FUZZ_CHECK(m.HasPassword && m.Password == "xxxxx");
  FUZZ_CHECK(m.Scheme == u.Scheme && m.Host == u.Host && m.Username == u.Username && m.Path == u.Path &&
             m.RawQuery == u.RawQuery && m.Fragment == u.Fragment);
  return 0;
}
