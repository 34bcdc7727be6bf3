/*
 * Builds, signs and sends the EC2 DescribeInstances queries of a batch and turns each answer into
 * an output. AwsQuery opens one session and calls performOneQuery per input. That function gets
 * its request from makeRequest, which joins the endpoint from endpointFor with the text of
 * QueryText and signs it, and hands a 200 body to parseResponse. Every failure ends up in the
 * output's Log rather than in a returned error.
 */
#include "sgfetch/aws_query.h"

#include <algorithm>

#include <fmt/format.h>

#include "models/url.h"
#include "sgfetch/instance_ids.h"
#include "sgfetch/sigv4.h"
#include "util/percent.h"

namespace sgfetch {
namespace {

constexpr std::string_view kRegionMark = "{region}";

// Every "{region}" is replaced, and the search resumes after the inserted name, so a name
// containing the mark is not expanded again; trailing slashes are dropped so that appending "/?"
// gives exactly one slash.
std::string endpointFor(std::string endpoint, const std::string& region) {
  for (std::size_t at = endpoint.find(kRegionMark); at != std::string::npos;
       at = endpoint.find(kRegionMark, at + region.size())) {
    endpoint.replace(at, kRegionMark.size(), region);
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

}  // namespace

std::string QueryText(const std::vector<models::AwsTagKeyAndValue>& tags) {
  std::vector<std::pair<std::string, std::string>> params = {{"Action", "DescribeInstances"},
                                                             {"Version", "2014-10-01"}};
  // Filters are numbered from 1; a tag with an empty value becomes a tag-key filter on its key,
  // any other a tag:Key filter on its value, e.g. {env, prod} then {team, ""} give
  // Filter.1.Name=tag:env, Filter.1.Value.1=prod, Filter.2.Name=tag-key, Filter.2.Value.1=team.
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const std::string filter = fmt::format("Filter.{}.", i + 1);
    if (tags[i].Value.empty()) {
      params.emplace_back(filter + "Name", "tag-key");
      params.emplace_back(filter + "Value.1", tags[i].Key);
    } else {
      params.emplace_back(filter + "Name", "tag:" + tags[i].Key);
      params.emplace_back(filter + "Value.1", tags[i].Value);
    }
  }
  // Names are unique, so sorting the pairs sorts by name alone.
  std::sort(params.begin(), params.end());
  // Names hold only letters, digits and dots, which encoding leaves unchanged, so this order is
  // also that of the encoded names; as strings, "Filter.10." sorts before "Filter.2.".
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += util::PercentEncode(name) + '=' + util::PercentEncode(value);
  }
  return out;
}

std::pair<util::http::Request, util::Error> makeRequest(const awsQueryInput& in, const QueryOptions& opts) {
  util::http::Request req;
  req.method = "GET";
  req.url = endpointFor(opts.endpoint, in.RegionId) + "/?" + QueryText(in.Tags);
  models::Url u;
  // The assembled URL is checked, since the region substitution can change it; the refusal text
  // shows the endpoint only through RedactUrl.
  if (util::Error e = models::ParseUrl(req.url, &u)) return {{}, e};
  if ((u.Scheme != "http" && u.Scheme != "https") || u.Host.empty() || u.HasUserinfo) {
    return {{}, util::Error::Format("unusable EC2 endpoint \"{}\"", util::http::RedactUrl(opts.endpoint))};
  }
  if (util::Error e = sigv4::Sign(&req, {in.AwsAccessKeyId, in.AwsSecretAccessKey}, in.RegionId, "ec2",
                                  opts.clock->SystemNow())) {
    return {{}, e};
  }
  return {std::move(req), {}};
}

awsQueryOutput performOneQuery(util::http::Session& client, const awsQueryInput& in, bool last,
                               const QueryOptions& opts) {
  awsQueryOutput out;
  // Taken before the request is formed, so even an output that failed early carries its start
  // time.
  out.Timestamp = static_cast<std::uint64_t>(util::UnixSeconds(opts.clock->SystemNow()));

  auto [req, err] = makeRequest(in, opts);
  if (err) {
    out.Log = fmt::format("ERROR: while forming AWS API query: {}", err);
    return out;
  }
  if (last) req.headers.emplace_back("Connection", "close");

  util::http::Response resp;
  if (util::Error e = client.Do(req, &resp)) {
    // Without a status nothing came back; with one, the answer broke off in
    // its body, which matters only for an answer that could be used.
    if (resp.status == 0) {
      out.Log = fmt::format("ERROR: while performing AWS API query: {}", e);
      return out;
    }
    if (resp.status == 200) {
      out.Log = fmt::format("ERROR: while reading AWS API query response: {}", e);
      return out;
    }
  }
  // Also reached when Do failed after a non-200 status arrived, so such a query is reported by its
  // code.
  if (resp.status != 200) {
    out.Log = fmt::format("ERROR: AWS API query returned HTTP code: {}", resp.status);
    return out;
  }

  auto [ids, parseErr] = parseResponse(resp.body);
  if (parseErr) {
    // The XML reason is not repeated here; parseResponse has already logged it with the body.
    out.Log = "ERROR: while parsing AWS API query response";
    return out;
  }
  out.Instances = std::move(ids);
  return out;
}

std::vector<awsQueryOutput> AwsQuery(const std::vector<awsQueryInput>& inputs, const QueryOptions& opts) {
  util::http::ClientOptions o;
  o.timeout = opts.timeLimit;
  o.connect_timeout = opts.timeLimit;
  o.follow_redirects = false;
  util::http::Session client(o);
  std::vector<awsQueryOutput> outputs;
  outputs.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Only the final input is marked last; an empty input list sends nothing and returns an empty
    // vector.
    outputs.push_back(performOneQuery(client, inputs[i], i + 1 == inputs.size(), opts));
  }
  return outputs;
}

}  // namespace sgfetch
