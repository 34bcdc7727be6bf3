// The memcached monitor's reading of a "stats" reply from a real loopback
// socket: lines of any length and ending, STAT lines of any shape, END or
// the end of the stream, and the samples made of what was read. The whole
// input is what the server sends.
#include "fuzz.h"
#include "loopback.h"
#include "services/memcache/memcache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLog();
  const std::string_view reply = fuzz::Text(data, size);
  auto& server = fuzz::Loopback();
  server.Serve(std::string(reply));
  auto [stats, err] = memcache::getMCStats(server.Address(), std::chrono::seconds(5));
  server.Wait();
  if (err) return 0;
  for (const auto& [name, value] : stats) {
    FUZZ_CHECK(!name.empty() && !value.empty());
    FUZZ_CHECK(reply.find(name) != std::string_view::npos);
  }
  const services::Samples samples = memcache::SamplesFromStats(stats, 7);
  FUZZ_CHECK(samples.size() <= 22);
  for (const auto& s : samples) FUZZ_CHECK(s.Metric.rfind("memcache.", 0) == 0);
  return 0;
}
