// The URL parser of the settings checks, and the password and query masks
// built on it: a masked URL no longer holds the password (or a query value)
// and still parses to the same parts otherwise.
#include "fuzz.h"
#include "models/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  models::Url u;
  const bool ok = !models::ParseUrl(in, &u);
  const std::string query = models::MaskUrlQuery(in, "xxxxx");
  if (ok) {
    models::Url q;
    FUZZ_CHECK(!models::ParseUrl(query, &q));
    FUZZ_CHECK(q.Scheme == u.Scheme && q.Host == u.Host && q.Password == u.Password && q.Path == u.Path &&
               q.Fragment == u.Fragment);
    const auto before = models::UrlQueryPairs(in);
    const auto after = models::UrlQueryPairs(query);
    FUZZ_CHECK(before.size() == after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      FUZZ_CHECK(before[i].key == after[i].key && before[i].hasValue == after[i].hasValue);
      FUZZ_CHECK(after[i].value == (before[i].value.empty() ? "" : "xxxxx"));
    }
  } else {
    FUZZ_CHECK(query == in);
  }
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
