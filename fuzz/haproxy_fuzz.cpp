// The HAProxy monitor's reading of a statistics page: the CSV reader alone,
// the page turned into samples and the graphs built from what it found, and
// the configured URL turned into the page's address. The first byte picks
// which; the rest is the page or the URL.
#include "fuzz.h"
#include "services/csv.h"
#include "services/haproxy/haproxy.h"

namespace {

void csvOnly(std::string_view text) {
  services::CsvReader reader(text);
  std::vector<std::string> row;
  std::size_t fields = 0;
  for (int i = 0; i <= static_cast<int>(text.size()); i++) {
    util::Error e = reader.Read(&row);
    if (e) return;
    if (i == 0) fields = row.size();
    FUZZ_CHECK(row.size() == fields);
  }
  FUZZ_CHECK(false);  // more records than bytes
}

void page(std::string_view body) {
  haproxy::hapInfo info;
  auto [samples, err] = haproxy::hapGetCSV(body, &info);
  if (err) {
    FUZZ_CHECK(info.feInfo.empty() && info.beInfo.empty());
    return;
  }
  for (const auto& s : samples) FUZZ_CHECK(s.Metric.rfind("hap.", 0) == 0);
  for (const auto& g : haproxy::makeGraphs("web-1", info)) {
    for (const auto& m : g.Metrics) FUZZ_CHECK(m.Source == "web-1" && m.Metric.rfind("hap.", 0) == 0);
  }
}

void url(std::string_view text) {
  auto [monitor, err] = haproxy::Create(std::string(text));
  if (err) return;
  const std::string& csv = monitor->CsvURL();
  FUZZ_CHECK(csv.size() >= 4 && csv.find(";csv") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLog();
  if (size == 0) return 0;
  const std::string_view text = fuzz::Text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: page(text); break;
    case 1: csvOnly(text); break;
    default: url(text);
  }
  return 0;
}
