/*
 * Reads an HAProxy CSV statistics page and turns each front-end and back-end row into samples
 * named "<column prefix><fe- or be-><fixed proxy name>", then builds graphs from what the last
 * parse recorded. Create derives the CSV URL. CollectData fetches that URL through collectMetrics
 * and hapGetCSV, which refill info_ with one hapSvcInfo per proxy. GetGraphs reads that same info_
 * through makeGraphs, so it has graphs only after a successful CollectData on the same object.
 * Column numbers index a CSV row and also pick the metric prefix from kColumns.
 */
#include "services/haproxy/haproxy.h"

#include <charconv>
#include <cmath>

#include "models/patterns.h"
#include "models/url.h"
#include "services/csv.h"
#include "services/http_clients.h"
#include "util/http_client.h"
#include "util/utf8.h"

namespace haproxy {
namespace {

// Metric name prefix for each CSV column used; the fixed proxy name follows the colon.
const std::map<int, std::string> kColumns = {
    {2, "hap.req_queued:"},        {4, "hap.sessions:"},         {7, "hap.sessions_total:"},
    {8, "hap.bytes_in:"},          {9, "hap.bytes_out:"},        {10, "hap.req_denied:"},
    {11, "hap.resp_denied:"},      {12, "hap.req_errors:"},      {13, "hap.conn_errors:"},
    {14, "hap.resp_errors:"},      {15, "hap.retries:"},         {16, "hap.redispatches:"},
    {19, "hap.active_servers:"},   {20, "hap.backup_servers:"},  {39, "hap.http_code_1xx:"},
    {40, "hap.http_code_2xx:"},    {41, "hap.http_code_3xx:"},   {42, "hap.http_code_4xx:"},
    {43, "hap.http_code_5xx:"},    {44, "hap.http_code_other:"}, {49, "hap.client_aborts:"},
    {50, "hap.server_aborts:"},    {58, "hap.avg_queue_time:"},  {60, "hap.avg_response_time:"},
};
// Every column in these three lists is below 52, the minimum header width, so rows that passed the
// width check can be indexed without a bound check.
constexpr int kFrontendColumns[] = {4, 7, 8, 9, 10, 11, 12};
constexpr int kBackendColumns[] = {2, 4, 7, 8, 9, 10, 11, 13, 14, 15, 16, 19, 20, 49, 50};
constexpr int kHttpColumns[] = {39, 40, 41, 42, 43, 44};
// The time columns exist only on wider pages and are read only after the row length is checked.
constexpr int kQTimeColumn = 58;
constexpr int kRTimeColumn = 60;

// A field as a number; anything that is not a finite number counts 0.
double value(const std::string& field) {
  double v = 0;
  const char* end = field.data() + field.size();
  auto [p, ec] = std::from_chars(field.data(), end, v);
  // The whole field must parse: an empty field, trailing text or a leading '+' gives 0, as do
  // infinities and NaN.
  if (ec != std::errc() || p != end || !std::isfinite(v)) return 0;
  return v;
}

std::string metric(int column, const std::string& fixedName) { return kColumns.at(column) + fixedName; }

void addColumn(services::Samples* out, const std::vector<std::string>& row, int column, const std::string& fixedName,
               std::uint64_t ts) {
  out->push_back(services::MakeSample(metric(column, fixedName), ts, value(row[static_cast<std::size_t>(column)])));
}

std::vector<std::string> metrics(std::initializer_list<int> columns, const std::string& fixedName) {
  std::vector<std::string> out;
  for (int c : columns) out.push_back(metric(c, fixedName));
  return out;
}

// "FE <proxy> - <graph>" within the graph title limit. A long proxy name is
// the part cut (after a whole character, marked "…"), never the ending that
// names the graph: the graphs of one proxy keep distinct titles.
std::string graphTitle(std::string_view side, std::string_view px, std::string_view graph) {
  const std::string tail = std::string(" - ") + std::string(graph);
  // fixed counts characters, not bytes: for "FE" and "Sessions" it is 2 + 1 + 11 = 14.
  const std::size_t fixed = util::utf8::Count(side) + 1 + util::utf8::Count(tail);
  std::string out = std::string(side) + " ";
  if (fixed + util::utf8::Count(px) <= models::kGraphTitleMax) return out + std::string(px) + tail;
  // The kept prefix leaves room for the one-character ellipsis, so a cut title comes out exactly
  // kGraphTitleMax characters long.
  const std::size_t keep = models::kGraphTitleMax - fixed - 1;  // one for the mark
  std::size_t at = 0;
  // Steps over keep whole UTF-8 sequences, so the cut never splits a character.
  for (std::size_t n = 0; n < keep && at < px.size(); ++n) at += util::utf8::Decode(px, at).len;
  return out + std::string(px.substr(0, at)) + "\u2026" + tail;
}

}  // namespace

std::pair<std::unique_ptr<serviceImpl>, util::Error> Create(const std::string& url) {
  models::Url parsed;
  if (util::Error e = models::ParseUrl(url, &parsed)) return {nullptr, e};
  if (parsed.Scheme != "http" && parsed.Scheme != "https") {
    return {nullptr, util::Error::Format("bad scheme for URL: {}", parsed.Scheme)};
  }
  std::string csvurl;
  if (parsed.Path.empty()) {
    // "/;csv" becomes the path, before any query or fragment.
    std::size_t start = url.find("//");
    std::size_t end = start == std::string::npos ? std::string::npos : url.find_first_of("?#", start + 2);
    if (end == std::string::npos) {
      csvurl = url + "/;csv";
    } else {
      csvurl = url.substr(0, end) + "/;csv" + url.substr(end);
    }
  } else {
    csvurl = url;
    // A URL already ending in ";csv" is kept as is, so "/stats;csv" and "/stats" both give
    // "/stats;csv".
    if (csvurl.size() < 4 || csvurl.compare(csvurl.size() - 4, 4, ";csv") != 0) csvurl += ";csv";
  }
  return {std::make_unique<serviceImpl>(url, csvurl), util::Error()};
}

bool hapIsHTTP(const std::vector<std::string>& row) {
  for (int c : kHttpColumns) {
    // A row counts as HTTP only if all six response-code columns exist and are non-empty; one
    // blank column makes it non-HTTP.
    if (static_cast<std::size_t>(c) >= row.size() || row[static_cast<std::size_t>(c)].empty()) return false;
  }
  return true;
}

std::string hapFixName(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Only ASCII letters, digits, '-' and '_' are kept, and the result stops at 32 kept
    // characters: "web front!" becomes "webfront". Different names can map to the same result.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += c;
      if (out.size() == 32) break;
    }
  }
  return out;
}

std::pair<services::Samples, util::Error> hapGetCSV(std::string_view body, hapInfo* info) {
  // Cleared first so proxies from an earlier parse never survive; the error paths clear them
  // again, so a failed parse leaves info empty.
  info->beInfo.clear();
  info->feInfo.clear();
  services::CsvReader reader(body);
  std::vector<std::string> header;
  if (util::Error e = reader.Read(&header)) return {{}, e};
  // The header must have at least 52 fields and start with the "# pxname" column; a row whose
  // width differs from the header's is rejected below.
  if (header.size() < kMinHeaderFields || header[0] != "# pxname") {
    return {{}, util::Error::New("bad header for HAProxy csv stats")};
  }
  const bool extended = header.size() > kMinHeaderFields;
  const std::uint64_t ts = util::UnixNow();
  services::Samples out;
  std::vector<std::string> row;
  for (;;) {
    util::Error e = reader.Read(&row);
    if (e == services::CsvReader::kEndOfInput) break;
    if (e) {
      info->beInfo.clear();
      info->feInfo.clear();
      return {{}, e};
    }
    if (row.size() != header.size()) {
      info->beInfo.clear();
      info->feInfo.clear();
      return {{}, util::Error::New("bad fields in HAProxy csv stats")};
    }
    const bool frontend = row[1] == "FRONTEND";
    // Server rows and any other row type are skipped; only proxy-level rows give samples.
    if (!frontend && row[1] != "BACKEND") continue;
    hapSvcInfo svc;
    svc.fixedName = (frontend ? "fe-" : "be-") + hapFixName(row[0]);
    svc.isHTTP = hapIsHTTP(row);
    if (frontend) {
      for (int c : kFrontendColumns) addColumn(&out, row, c, svc.fixedName, ts);
    } else {
      for (int c : kBackendColumns) addColumn(&out, row, c, svc.fixedName, ts);
    }
    if (svc.isHTTP) {
      for (int c : kHttpColumns) addColumn(&out, row, c, svc.fixedName, ts);
    }
    if (!frontend && extended) {
      // Pages with 53 to 60 fields lack one or both time columns: a missing
      // column gives no sample and leaves its flag false.
      if (row.size() > static_cast<std::size_t>(kQTimeColumn)) {
        addColumn(&out, row, kQTimeColumn, svc.fixedName, ts);
        svc.hasQTime = true;
        if (svc.isHTTP && row.size() > static_cast<std::size_t>(kRTimeColumn)) {
          addColumn(&out, row, kRTimeColumn, svc.fixedName, ts);
          svc.hasRTime = true;
        }
      }
    }
    (frontend ? info->feInfo : info->beInfo)[row[0]] = svc;
  }
  return {out, {}};
}

std::pair<services::Samples, util::Error> collectMetrics(const std::string& url, hapInfo* info) {
  util::http::Response resp;
  if (util::Error e = services::MonitorHttpClient().Get(url, &resp)) return {{}, e};
  const std::string shown = util::http::RedactUrl(url);
  // Any final status other than 200 is an error; info is then left as the previous parse filled
  // it.
  if (resp.status != 200) {
    return {{}, util::Error::Format("non-200 response from {}: {}", shown, resp.status_text)};
  }
  return hapGetCSV(resp.body, info);
}

std::pair<services::Samples, util::Error> serviceImpl::CollectData() { return collectMetrics(csvurl_, &info_); }

std::pair<services::Graphs, util::Error> serviceImpl::GetGraphs(const std::string& name) {
  return {makeGraphs(name, info_), {}};
}

services::Graphs makeGraphs(const std::string& name, const hapInfo& info) {
  using namespace services;
  Graphs out;
  for (const auto& [px, fe] : info.feInfo) {
    const std::string& f = fe.fixedName;
    // Copied into a plain reference so the lambda can capture it by reference.
    const auto& proxy = px;  // a structured binding is not captured by every compiler we build with
    auto t = [&](std::string_view graph) { return graphTitle("FE", proxy, graph); };
    // Each front end gets four graphs, or five when it reports the HTTP columns; each back end
    // gets six to eight.
    out.push_back(linesGraph(name, t("Sessions"), metrics({4}, f)));
    out.push_back(noNegPerSecLinesGraph(name, t("Session Rate"), metrics({7}, f)));
    out.push_back(noNegPerSecLinesGraph(name, t("Network Usage"), metrics({8, 9}, f)));
    out.push_back(noNegPerSecLinesGraph(name, t("Errors"), metrics({10, 11, 12}, f)));
    if (fe.isHTTP) {
      out.push_back(noNegPerSecStackedAreaGraph(name, t("HTTP Responses"), metrics({39, 40, 41, 42, 43, 44}, f)));
    }
  }
  for (const auto& [px, be] : info.beInfo) {
    const std::string& f = be.fixedName;
    const auto& proxy = px;
    auto t = [&](std::string_view graph) { return graphTitle("BE", proxy, graph); };
    out.push_back(linesGraph(name, t("Queue Size"), metrics({2}, f)));
    out.push_back(linesGraph(name, t("Sessions"), metrics({4}, f)));
    out.push_back(noNegPerSecLinesGraph(name, t("Session Rate"), metrics({7}, f)));
    out.push_back(noNegPerSecLinesGraph(name, t("Network Usage"), metrics({8, 9}, f)));
    out.push_back(noNegPerSecLinesGraph(name, t("Errors"), metrics({10, 11, 13, 14, 15, 16, 49, 50}, f)));
    out.push_back(linesGraph(name, t("Servers"), metrics({19, 20}, f)));
    if (be.isHTTP) {
      out.push_back(noNegPerSecStackedAreaGraph(name, t("HTTP Responses"), metrics({39, 40, 41, 42, 43, 44}, f)));
    }
    if (be.hasQTime) {
      // The response-time metric is added only when column 60 was read, which also requires the
      // proxy to be HTTP.
      out.push_back(linesGraph(name, t("Timings"), be.hasRTime ? metrics({58, 60}, f) : metrics({58}, f)));
    }
  }
  return out;
}

}  // namespace haproxy

namespace services {

MonitorOrError MakeMonitor(const models::ServiceConfig_HAProxy& c) {
  // A bad URL gives no monitor, and Create's error is passed on unchanged.
  auto [m, err] = haproxy::Create(c.URL);
  return {std::move(m), std::move(err)};
}

}  // namespace services
