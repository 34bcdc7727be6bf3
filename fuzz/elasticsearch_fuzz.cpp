// The Elasticsearch monitor's reading of a cluster's answers: cluster
// statistics (old and new node counts), cluster health, index statistics,
// node statistics with the choice of the configured node, and error answers,
// each decoded as the monitor does and turned into samples and graphs. The
// first byte picks the answer; for node statistics the configured node's name
// comes before the first NUL byte and the body after it.
#include <cmath>

#include "fuzz.h"
#include "services/elasticsearch/elasticsearch.h"
#include "util/json.h"

namespace {

void checkSamples(const services::Samples& samples) {
  for (const auto& s : samples) {
    FUZZ_CHECK(s.Metric.rfind("es", 0) == 0);
    FUZZ_CHECK(!std::isnan(s.Datapoint.Value));
  }
}

template <class T>
bool decode(std::string_view body, T* out) {
  return !util::json::Decode(body, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLog();
  if (size == 0) return 0;
  const std::string_view text = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      elasticsearch::clusterStats s;
      if (!decode(text, &s)) break;
      checkSamples(elasticsearch::clusterStatsToSamples(7, {}, s));
      (void)elasticsearch::getGraphsCluster(s.Nodes.Count.Is2x(), "es-1");
      break;
    }
    case 1: {
      elasticsearch::clusterHealth h;
      if (decode(text, &h)) checkSamples(elasticsearch::clusterHealthToSamples(7, {}, h));
      break;
    }
    case 2: {
      elasticsearch::indexStats s;
      if (decode(text, &s)) checkSamples(elasticsearch::indexStatsToSamples(7, {}, s));
      break;
    }
    case 3: {
      auto [node, body] = fuzz::SplitAtNul(text);
      elasticsearch::nodeStats s;
      if (!decode(body, &s)) break;
      auto [chosen, err] = elasticsearch::chooseNode(s, std::string(node));
      if (err) break;
      FUZZ_CHECK(!s.Nodes.empty());
      checkSamples(elasticsearch::nodeStatsToSamples(7, {}, chosen));
      break;
    }
    default:
      (void)elasticsearch::checkESError(text);
  }
  return 0;
}
