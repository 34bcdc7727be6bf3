// AWS Signature Version 4: AWS's published test vectors (credentials
// AKIDEXAMPLE, region us-east-1, service "service", 2015-08-30 12:36:00 UTC),
// the canonical request of an EC2 query, and the secret staying out of the
// signed request.
//
// The expected signatures are those of AWS's suite; each was also recomputed
// independently (Python's hmac and hashlib over the suite's canonical request)
// before it was written here.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "sgfetch/sigv4.h"

namespace {

using namespace std::chrono_literals;
using sgfetch::sigv4::Credentials;

// The access key and secret that all of the suite's vectors were signed with.
const Credentials kCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
// A fixed signing time, so that X-Amz-Date and the date in the credential scope can be reproduced.
const auto kAt = std::chrono::system_clock::time_point(std::chrono::seconds(1440938160));  // 20150830T123600Z

// Returns the first header whose name matches exactly, case included; gives "" when there is none,
// so a missing header and an empty one look the same.
std::string header(const util::http::Request& req, const std::string& name) {
  for (const auto& [n, v] : req.headers) {
    if (n == name) return v;
  }
  return "";
}

// One case from the suite; signedHeaders and signature are the parts of Authorization that are
// expected to come out.
struct Vector {
  const char* name;
  const char* method;
  std::string target;  // path and query as sent
  // Added before Host in this order; repeated names are kept so the test covers how Sign merges
  // and sorts values under one name.
  std::vector<util::http::Header> extra;
  const char* body;
  const char* signedHeaders;
  const char* signature;
};

// Lets gtest print a failing parameter by its case name instead of as raw bytes.
void PrintTo(const Vector& v, std::ostream* os) { *os << v.name; }

class SigV4Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(SigV4Vectors, SignatureMatchesAwsSuite) {
  const Vector& v = GetParam();
  util::http::Request req;
  req.method = v.method;
  req.url = std::string("https://example.amazonaws.com") + v.target;
  req.headers = v.extra;
  // Host goes last, after the extra headers, yet the expected SignedHeaders lists come out
  // lowercased and sorted, so header order does not count.
  req.headers.emplace_back("Host", "example.amazonaws.com");
  req.body = v.body;
  // Sign gives a falsy result on success and a truthy one on failure, as the bad-query case at the
  // end shows.
  ASSERT_FALSE(sgfetch::sigv4::Sign(&req, kCreds, "us-east-1", "service", kAt));
  EXPECT_EQ(header(req, "X-Amz-Date"), "20150830T123600Z");
  // Expected form: the algorithm, then the scope key/date/region/service/aws4_request, the sorted
  // signed header names, and the hex signature.
  EXPECT_EQ(header(req, "Authorization"),
            std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
                        "SignedHeaders=") +
                v.signedHeaders + ", Signature=" + v.signature);
}

// The headers every plain vector signs: Host, which the test adds, and X-Amz-Date, which Sign
// adds.
const char* const kHostDate = "host;x-amz-date";
// Characters that URI encoding leaves as they are; the case uses them as both key and value, so
// none may be escaped.
const char* const kUnreserved = "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// get_vanilla and get_vanilla_query expect the same signature: a bare "/?" gives the same empty
// canonical query as no query at all. The final lambda names each instantiation after its vector.
INSTANTIATE_TEST_SUITE_P(
    AwsSuite, SigV4Vectors,
    ::testing::Values(
        Vector{"get_vanilla", "GET", "/", {}, "", kHostDate,
               "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        Vector{"get_vanilla_query", "GET", "/?", {}, "", kHostDate,
               "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        Vector{"get_vanilla_empty_query_key", "GET", "/?Param1=value1", {}, "", kHostDate,
               "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
        Vector{"get_vanilla_query_order_key_case", "GET", "/?Param2=value2&Param1=value1", {}, "", kHostDate,
               "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
        Vector{"get_vanilla_query_unreserved", "GET", std::string("/?") + kUnreserved + "=" + kUnreserved,
               {}, "", kHostDate, "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
        Vector{"get_vanilla_utf8_query", "GET", "/?%E1%88%B4=bar", {}, "", kHostDate,
               "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
        Vector{"get_space", "GET", "/example%20space/", {}, "", kHostDate,
               "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
        Vector{"get_utf8", "GET", "/%E1%88%B4", {}, "", kHostDate,
               "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
        Vector{"get_header_key_duplicate",
               "GET",
               "/",
               {{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}},
               "",
               "host;my-header1;x-amz-date",
               "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
        Vector{"get_header_value_order",
               "GET",
               "/",
               {{"My-Header1", "value4"}, {"My-Header1", "value1"}, {"My-Header1", "value3"},
                {"My-Header1", "value2"}},
               "",
               "host;my-header1;x-amz-date",
               "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01"},
        Vector{"get_header_value_trim",
               "GET",
               "/",
               {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
               "",
               "host;my-header1;my-header2;x-amz-date",
               "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
        Vector{"post_vanilla", "POST", "/", {}, "", kHostDate,
               "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        Vector{"post_vanilla_query", "POST", "/?Param1=value1", {}, "", kHostDate,
               "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
        Vector{"post_x_www_form_urlencoded",
               "POST",
               "/",
               {{"Content-Type", "application/x-www-form-urlencoded"}},
               "Param1=value1",
               "content-type;host;x-amz-date",
               "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"}),
    [](const ::testing::TestParamInfo<Vector>& info) { return std::string(info.param.name); });

// The suite's canonical request of get-vanilla-query-order-key-case, and the
// ways a query can be written that must give the same canonical query.
TEST(SigV4Canonical, QueryIsDecodedReencodedAndSorted) {
  struct Case {
    const char* target;
    // The canonical query string expected for the target.
    const char* query;
  } cases[] = {
      {"/?Param2=value2&Param1=value1", "Param1=value1&Param2=value2"},
      {"/?b=x%20y&a=1", "a=1&b=x%20y"},
      {"/?b=x+y&a=1", "a=1&b=x%20y"},  // '+' is a blank, signed as %20
      {"/?Filter.2.Name=tag%3Aenv&Filter.10.Name=x", "Filter.10.Name=x&Filter.2.Name=tag%3Aenv"},
      {"/?k=tag:env", "k=tag%3Aenv"},
      {"/?a=2&a=1", "a=1&a=2"},
  };
  // Cases covered: Filter.10 sorts before Filter.2 by byte order, since '1' < '2'; ':' is escaped
  // as %3A; keys that repeat are then ordered by value.
  for (const Case& c : cases) {
    util::http::Request req;
    req.url = std::string("https://example.amazonaws.com") + c.target;
    // Both headers are set here by hand, so the expected canonical header block is fixed.
    req.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
    std::string signedHeaders;
    auto [canonical, err] = sgfetch::sigv4::CanonicalRequest(req, &signedHeaders);
    ASSERT_FALSE(err) << c.target;
    // req.method is never set here, yet the expected text starts with GET. The final hash is the
    // SHA-256 of an empty body, and the blank line closes the header block.
    EXPECT_EQ(canonical, std::string("GET\n/\n") + c.query +
                             "\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
                             "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
        << c.target;
  }
}

TEST(SigV4Sign, HostFromUrlOldSignatureReplacedSecretNeverSent) {
  util::http::Request req;
  req.url = "http://127.0.0.1:8125/?Action=DescribeInstances";
  // A stale date and Authorization are already present; Sign has to replace them rather than add
  // copies alongside.
  req.headers = {{"X-Amz-Date", "19990101T000000Z"}, {"Authorization", "stale"}};
  ASSERT_FALSE(sgfetch::sigv4::Sign(&req, kCreds, "eu-west-1", "ec2", kAt));
  // With no Host header given, Host comes from the URL's host and port.
  EXPECT_EQ(header(req, "Host"), "127.0.0.1:8125");
  EXPECT_EQ(header(req, "X-Amz-Date"), "20150830T123600Z");
  // Counts Authorization headers and checks that no header value contains the secret.
  int auths = 0;
  for (const auto& [n, v] : req.headers) {
    auths += n == "Authorization";
    EXPECT_EQ(v.find(kCreds.SecretAccessKey), std::string::npos) << n;
  }
  EXPECT_EQ(auths, 1);
  // The scope uses the region and service passed to Sign, with the date taken from kAt.
  EXPECT_NE(header(req, "Authorization").find("/20150830/eu-west-1/ec2/aws4_request"), std::string::npos);
  EXPECT_EQ(req.url.find(kCreds.SecretAccessKey), std::string::npos);

  util::http::Request bad;
  // %zz is not a valid percent escape, so building the canonical query fails.
  bad.url = "https://example.amazonaws.com/?a=%zz";
  EXPECT_TRUE(sgfetch::sigv4::Sign(&bad, kCreds, "us-east-1", "ec2", kAt));
  // Sign fails before adding anything, so the request is left without headers.
  EXPECT_TRUE(bad.headers.empty());
}

}  // namespace
