// sgfetch EC2 query: which EC2 instances carry an AWS source group's tags.
//
// AwsQuery runs one DescribeInstances query per input, one after the other,
// on one HTTP session (util::http::Session) for the batch, so the queries to
// one endpoint share a connection and only the last asks for it to be closed
// ("Connection: close"). A query is a GET of the regional EC2 endpoint with
// the query parameters Action, Version and one tag filter per tag, signed
// with AWS Signature Version 4 (sigv4.h) with the group's access key, and
// the instance ids read from the XML answer (instance_ids.h). Each
// input gives one output: the time the query started, the instance ids, and
// a log text that is empty on success and otherwise says what failed; the
// batch itself never fails and one failed query does not stop the others.
//
// The endpoint is a setting: a URL in which "{region}" stands for the
// group's region name; by default the public regional endpoint. Every query
// has an overall time limit (30 seconds; tests pass a shorter one), so one
// stalled answer cannot hold up the fetcher thread for long. TLS is verified
// against the system's CA store, redirects are not followed (the signed
// headers go to the signed host only), and the secret access key never
// appears in a log text, a log line or the URL.
//
// Called on the fetcher thread (tests: any one thread); the options' clock
// gives the start times and the signing time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "models/sources.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/http_client.h"

namespace sgfetch {

inline constexpr const char* kDefaultEc2Endpoint = "https://ec2.{region}.amazonaws.com";
inline constexpr std::chrono::seconds kFetchTimeLimit{30};

struct awsQueryInput {
  std::string AwsAccessKeyId;
  std::string AwsSecretAccessKey;
  std::string RegionId;  // "" when the group's region index is outside the region table
  std::vector<models::AwsTagKeyAndValue> Tags;
};

struct awsQueryOutput {
  std::uint64_t Timestamp = 0;  // Unix seconds at the query's start
  std::string Log;              // "" on success, else an "ERROR: " text
  std::vector<std::string> Instances;  // in the order of the answer, repeats kept
};

struct QueryOptions {
  std::string endpoint = kDefaultEc2Endpoint;  // "{region}" is replaced by the region name
  std::chrono::milliseconds timeLimit = kFetchTimeLimit;  // each query, connection to last byte
  std::shared_ptr<util::Clock> clock = util::SystemClock();
};

// The query text of a DescribeInstances with these tag filters: the
// parameters sorted by name, names and values encoded the RFC 3986 way (so it
// is also the canonical query that the signature covers).
std::string QueryText(const std::vector<models::AwsTagKeyAndValue>& tags);

// The signed request of one query; an endpoint that gives no usable URL, or
// a request that cannot be signed, is the error.
std::pair<util::http::Request, util::Error> makeRequest(const awsQueryInput& in, const QueryOptions& opts);

// One query on the batch's session; last asks for the connection to be
// closed afterwards.
awsQueryOutput performOneQuery(util::http::Session& client, const awsQueryInput& in, bool last,
                               const QueryOptions& opts);

// One output per input, in the same order.
std::vector<awsQueryOutput> AwsQuery(const std::vector<awsQueryInput>& inputs, const QueryOptions& opts);

}  // namespace sgfetch
