// The PHP-FPM monitor's reading of a status page body (the first JSON value,
// five fields taken as numbers or 0) and of its configured URL (the query
// rebuilt with json= in it). The first byte picks which.
#include "fuzz.h"
#include "services/phpfpm/phpfpm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLog();
  if (size == 0) return 0;
  const std::string_view text = fuzz::Text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto [samples, err] = phpfpm::SamplesFromBody(text);
    if (!err) {
      FUZZ_CHECK(samples.size() == 5);
      for (const auto& s : samples) FUZZ_CHECK(s.Metric.rfind("phpfpm.", 0) == 0);
    }
  } else {
    auto [monitor, err] = phpfpm::Create(std::string(text));
    if (!err) FUZZ_CHECK(monitor->URL().find("json=") != std::string::npos);
  }
  return 0;
}
