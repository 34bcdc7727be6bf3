// The MongoDB monitor's reading of a server's BSON answers: serverStatus
// figures of any number type or none, dbStats figures, and replSetGetStatus
// members with and without names, states and optimes, turned into samples.
// The whole input is one BSON document as the driver hands it over.
#include <bson/bson.h>

#include <cmath>

#include "fuzz.h"
#include "services/mongodb/mongodb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLog();
  bson_t doc;
  if (!bson_init_static(&doc, data, size)) return 0;

  const services::Samples status = mongodb::ServerStatusSamples(&doc, 7);
  FUZZ_CHECK(status.size() == 17);
  (void)mongodb::Number(&doc, "collections");
  (void)mongodb::Number(&doc, "objects");

  const std::vector<mongodb::Member> members = mongodb::Members(&doc);
  std::vector<std::string> slaves;
  const services::Samples lags = mongodb::LagSamples(members, 7, &slaves);
  FUZZ_CHECK(lags.size() == slaves.size() && lags.size() <= members.size());
  for (const auto& s : lags) {
    FUZZ_CHECK(s.Metric.rfind("mongodb.repl.lagseconds:", 0) == 0);
    FUZZ_CHECK(std::isfinite(s.Datapoint.Value));
  }
  return 0;
}
