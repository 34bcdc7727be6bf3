// The Redis monitor's reading of a server's replies: the protocol client
// (status, error and bulk replies, read from a real loopback socket) and the
// INFO parser with its samples. The first byte's low bit says whether a
// password is configured (then the first reply answers AUTH); the rest is
// what the server sends.
#include "fuzz.h"
#include "loopback.h"
#include "services/redis/redis.h"

namespace {

void checkSamples(const services::Samples& samples) {
  FUZZ_CHECK(samples.size() <= 8);
  for (const auto& s : samples) {
    FUZZ_CHECK(s.Metric.rfind("redis.", 0) == 0);
    FUZZ_CHECK(s.Datapoint.Timestamp == 7);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLog();
  if (size == 0) return 0;
  const std::string password = (data[0] & 1) ? "secret word" : "";
  const std::string_view reply = fuzz::Text(data + 1, size - 1);

  checkSamples(redis::SamplesFromInfo(redis::ParseInfo(reply), 7));

  auto& server = fuzz::Loopback();
  server.Serve(std::string(reply));
  auto [info, err] = redis::getRedisStats(server.Address(), password);
  server.Wait();
  if (!err) {
    FUZZ_CHECK(reply.size() >= 2);  // the shortest reply: "+" and a line end
    if (!password.empty()) FUZZ_CHECK(reply.substr(0, 5) == "+OK\r\n" || reply.substr(0, 4) == "+OK\n");
    checkSamples(redis::SamplesFromInfo(info, 7));
  }
  return 0;
}
