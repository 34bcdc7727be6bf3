// The EC2 query: the query text and its filters, the scan of instance ids
// from the answer, and one query or a batch against a local recording HTTP(S)
// receiver: success, rejected credentials, a malformed answer, a peer that
// never answers, a redirect, an untrusted certificate, an unusable endpoint,
// and one connection for a batch, closed after its last query.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "../alerting/receivers.h"
#include "sgfetch/aws_query.h"
#include "sgfetch/instance_ids.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using alerting_test::Receiver;
using alerting_test::Reply;
using Tags = std::vector<models::AwsTagKeyAndValue>;

// The secret key passed in every query input. Run asserts it appears in no log line and no output
// Log; the request test also checks the request headers.
constexpr const char* kSecret = "s3cr3t/Key+With=Signs";

// Two reservations with one instance each. The first also carries an image id and a tag set, which
// the id scan must skip.
const char* const kTwoReservations = R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2014-10-01/">
  <requestId>r-1</requestId>
  <reservationSet>
    <item><reservationId>r-a</reservationId><instancesSet><item>
      <instanceId>i-0aaa</instanceId><imageId>ami-1</imageId>
      <tagSet><item><key>env</key><value>prod</value></item></tagSet>
    </item></instancesSet></item>
    <item><reservationId>r-b</reservationId><instancesSet><item>
      <instanceId>i-0bbb</instanceId>
    </item></instancesSet></item>
  </reservationSet>
</DescribeInstancesResponse>)";

// Captures log lines for as long as the object is in scope.
struct LogCapture {
  LogCapture() { util::log::StartCapture(); }
  ~LogCapture() { util::log::StopCapture(); }
  std::vector<std::string> Lines() const { return util::log::Captured(); }
};

// A tag with a value filters on "tag:KEY" with that value. A tag with an empty value filters on
// "tag-key" with the key as the value. Filters are numbered in tag order, and parameters are
// percent-encoded.
TEST(QueryText, FiltersNumberedInTagOrderAndSortedByName) {
  struct Case {
    const char* what;
    Tags tags;
    std::string want;
  } cases[] = {
      {"no tags asks for every instance", {}, "Action=DescribeInstances&Version=2014-10-01"},
      {"value and key-only tag",
       {{"env", "prod"}, {"role", ""}},
       "Action=DescribeInstances&Filter.1.Name=tag%3Aenv&Filter.1.Value.1=prod&Filter.2.Name=tag-key&"
       "Filter.2.Value.1=role&Version=2014-10-01"},
      {"blanks and reserved bytes", {{"team name", "a&b=c d"}},
       "Action=DescribeInstances&Filter.1.Name=tag%3Ateam%20name&Filter.1.Value.1=a%26b%3Dc%20d&"
       "Version=2014-10-01"},
  };
  for (const Case& c : cases) EXPECT_EQ(sgfetch::QueryText(c.tags), c.want) << c.what;

  Tags eleven;
  for (int i = 1; i <= 11; ++i) eleven.push_back({"k" + std::to_string(i), ""});
  const std::string q = sgfetch::QueryText(eleven);
  std::vector<std::size_t> at;
  // Parameters are sorted as text, so Filter.10 and Filter.11 fall between Filter.1 and Filter.2:
  // '.' sorts before '0'.
  for (const char* name : {"Filter.1.Name=", "Filter.10.Name=", "Filter.11.Name=", "Filter.2.Name=",
                           "Filter.9.Name="}) {
    at.push_back(q.find(name));
    ASSERT_NE(at.back(), std::string::npos) << name;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << q;
  // The eleventh tag has an empty value, so it becomes a tag-key filter whose value is k11.
  EXPECT_NE(q.find("Filter.11.Value.1=k11"), std::string::npos);
}

// The cases show namespace prefixes dropped and duplicates kept. Comments are skipped and CDATA is
// read. instanceIdX does not match. An empty instanceId element takes the next text, even inside
// another element.
TEST(ParseResponse, InstanceIdsInDocumentOrder) {
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"two reservations", kTwoReservations, {"i-0aaa", "i-0bbb"}},
      {"no instance", R"(<DescribeInstancesResponse><reservationSet/></DescribeInstancesResponse>)", {}},
      {"namespace prefix ignored, repeats kept",
       R"(<e:r xmlns:e="urn:x"><e:instanceId>i-1</e:instanceId><instanceId>i-1</instanceId></e:r>)",
       {"i-1", "i-1"}},
      {"tokens between start tag and text skipped, CDATA taken",
       R"(<r><instanceId><!-- c --><![CDATA[i-2]]></instanceId><instanceIdX>no</instanceIdX></r>)",
       {"i-2"}},
      {"empty element takes the next text",
       R"(<r><instanceId/><other>i-3</other><instanceId>i-4</instanceId></r>)",
       {"i-3", "i-4"}},
  };
  for (const Case& c : cases) {
    auto [ids, err] = sgfetch::parseResponse(c.body);
    EXPECT_FALSE(err) << c.what << ": " << err.Message();
    EXPECT_EQ(ids, c.want) << c.what;
  }
}

TEST(ParseResponse, MalformedAnswerIsAnErrorLoggedWithTheBody) {
  // The cases are an unclosed root, mismatched tags, an empty body and plain garbage.
  for (const std::string body : {"<r><instanceId>i-1</instanceId>", "<r><a></b></r>", "", "<<<"}) {
    LogCapture log;
    auto [ids, err] = sgfetch::parseResponse(body);
    EXPECT_TRUE(err) << body;
    const auto lines = log.Lines();
    // Exactly two lines are logged: the decode error, then the body.
    ASSERT_EQ(lines.size(), 2u) << body;
    EXPECT_EQ(lines[0].rfind("aws: parseResponse: XML decode failed: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "entire response:\\n" + body);  // the log escapes line feeds
  }
}

// A body over kLoggedBody bytes is logged in part together with its full length. In the second
// case a two-byte character would span bytes 4096 and 4097, so the cut moves back to 4095. The
// total is 4095 + 2 + 10 = 4107 bytes.
TEST(ParseResponse, ALongMalformedAnswerIsLoggedInPartWithItsLength) {
  const std::string head = "<html><body>" + std::string(5000, 'x');
  struct Case {
    const char* what;
    std::string body;
    std::string logged;  // the second line
  } cases[] = {
      {"20 MiB", head + std::string((20u << 20) - head.size(), 'y'),
       "first 4096 bytes of the response of 20971520 bytes:\\n" + head.substr(0, 4096)},
      {"a character across the cut", std::string(4095, 'a') + "\xC3\xA9" + std::string(10, '<'),
       "first 4095 bytes of the response of 4107 bytes:\\n" + std::string(4095, 'a')},
      {"exactly the most logged", "<" + std::string(4095, 'z'), "entire response:\\n<" + std::string(4095, 'z')},
  };
  for (const Case& c : cases) {
    LogCapture log;
    auto [ids, err] = sgfetch::parseResponse(c.body);
    EXPECT_TRUE(err) << c.what;
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u) << c.what;
    EXPECT_EQ(lines[1], c.logged) << c.what;
  }
  EXPECT_EQ(sgfetch::kLoggedBody, 4096u);
}

// Input uses a fixed access key with kSecret. Options shares one manual clock, so signing time and
// Timestamp are predictable.
class QueryTest : public ::testing::Test {
 protected:
  sgfetch::awsQueryInput Input(Tags tags = {{"env", "prod"}}, std::string region = "eu-west-1") {
    return {"AKIDTEST", kSecret, std::move(region), std::move(tags)};
  }
  sgfetch::QueryOptions Options(const std::string& endpoint, std::chrono::milliseconds limit = 5s) {
    sgfetch::QueryOptions o;
    o.endpoint = endpoint;
    o.timeLimit = limit;
    o.clock = clock_;
    return o;
  }
  std::vector<sgfetch::awsQueryOutput> Run(const std::vector<sgfetch::awsQueryInput>& in,
                                           const sgfetch::QueryOptions& o) {
    LogCapture log;
    auto out = sgfetch::AwsQuery(in, o);
    for (const std::string& line : log.Lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    for (const auto& q : out) EXPECT_EQ(q.Log.find(kSecret), std::string::npos) << q.Log;
    return out;
  }
  static bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

  // The x-amz-date and credential date expected below follow from this clock value.
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>(1'700'000'000);
};

TEST_F(QueryTest, SignedGetOfTheRegionsEndpointYieldsTheIds) {
  Receiver ec2([](const alerting_test::Request&) { return Reply(200, "OK", kTwoReservations); }, nullptr);
  // "{region}" in the endpoint is replaced by the input's region, giving the target path
  // /eu-west-1/.
  auto out = Run({Input()}, Options(ec2.Url("/{region}")));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Log, "");
  EXPECT_EQ(out[0].Timestamp, 1'700'000'000u);
  EXPECT_EQ(out[0].Instances, (std::vector<std::string>{"i-0aaa", "i-0bbb"}));

  const auto reqs = ec2.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/eu-west-1/?" + sgfetch::QueryText({{"env", "prod"}}));
  EXPECT_EQ(reqs[0].Header("x-amz-date"), "20231114T221320Z");
  // Only host and x-amz-date are signed.
  EXPECT_EQ(reqs[0].Header("authorization").rfind(
                "AWS4-HMAC-SHA256 Credential=AKIDTEST/20231114/eu-west-1/ec2/aws4_request, "
                "SignedHeaders=host;x-amz-date, Signature=",
                0),
            0u)
      << reqs[0].Header("authorization");
  for (const auto& [name, value] : reqs[0].headers) EXPECT_EQ(value.find(kSecret), std::string::npos) << name;
}

// Each failure becomes the Log of its own output with no instances, and the queries after it still
// run.
TEST_F(QueryTest, FailuresBecomeTheLogTextsAndDoNotStopTheBatch) {
  Receiver ec2(
      [](const alerting_test::Request& r) {
        if (r.target.find("denied") != std::string::npos) return Reply(401, "Unauthorized", "<Response/>");
        if (r.target.find("forbidden") != std::string::npos) return Reply(403, "Forbidden");
        if (r.target.find("broken") != std::string::npos) return Reply(200, "OK", "<DescribeInstancesResponse>");
        return Reply(200, "OK", kTwoReservations);
      },
      nullptr);
  auto out = Run({Input({{"case", "denied"}}), Input({{"case", "forbidden"}}), Input({{"case", "broken"}}),
                  Input({{"case", "fine"}})},
                 Options(ec2.Url()));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].Log, "ERROR: AWS API query returned HTTP code: 401");
  EXPECT_EQ(out[1].Log, "ERROR: AWS API query returned HTTP code: 403");
  EXPECT_EQ(out[2].Log, "ERROR: while parsing AWS API query response");
  EXPECT_EQ(out[3].Log, "");
  EXPECT_EQ(out[3].Instances.size(), 2u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(out[i].Instances.empty());
}

// The queries of a batch share one connection; only the last asks for it to
// be closed. A failed query (here a refusal) does not cost the connection.
TEST_F(QueryTest, OnlyTheLastQueryOfABatchClosesTheSharedConnection) {
  Receiver ec2(
      [](const alerting_test::Request& r) {
        if (r.target.find("denied") != std::string::npos) return Reply(401, "Unauthorized", "<Response/>");
        return Reply(200, "OK", "<r/>");
      },
      nullptr);
  auto out = Run({Input({{"n", "1"}}), Input({{"n", "denied"}}), Input({{"n", "3"}})}, Options(ec2.Url()));
  const auto reqs = ec2.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].Header("connection"), i + 1 == reqs.size() ? "close" : "") << reqs[i].target;
    // All three requests arrive on connection 1, including the one after the 401.
    EXPECT_EQ(reqs[i].connection, 1) << reqs[i].target;
  }
  EXPECT_EQ(out[0].Log, "");
  EXPECT_EQ(out[1].Log, "ERROR: AWS API query returned HTTP code: 401");
  EXPECT_EQ(out[2].Log, "");

  // The next batch opens a connection of its own.
  Run({Input({{"n", "4"}})}, Options(ec2.Url()));
  ASSERT_EQ(ec2.Requests().size(), 4u);
  EXPECT_EQ(ec2.Requests()[3].connection, 2);
  EXPECT_EQ(ec2.Requests()[3].Header("connection"), "close");
}

// The reply is delayed 60 s and the limit is 300 ms, so both queries time out. Finishing under 5 s
// shows that neither waited for the delay.
TEST_F(QueryTest, APeerThatNeverAnswersEndsAtTheTimeLimit) {
  Receiver ec2(
      [](const alerting_test::Request&) {
        Reply r(200, "OK", kTwoReservations);
        r.delay = 60s;
        return r;
      },
      nullptr);
  const auto start = std::chrono::steady_clock::now();
  auto out = Run({Input(), Input()}, Options(ec2.Url(), 300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(out.size(), 2u);
  for (const auto& q : out) {
    EXPECT_TRUE(startsWith(q.Log, "ERROR: while performing AWS API query: ")) << q.Log;
    EXPECT_NE(q.Log.find("timed out"), std::string::npos) << q.Log;
  }
  EXPECT_LT(took, 5s);
  // Pins the default limit.
  EXPECT_EQ(sgfetch::kFetchTimeLimit, 30s);
}

// A redirect is not followed: the signed request goes to the signed host only.
TEST_F(QueryTest, ARedirectIsAnErrorAndNotFollowed) {
  Receiver elsewhere([](const alerting_test::Request&) { return Reply(200, "OK", kTwoReservations); }, nullptr);
  const std::string target = elsewhere.Url("/");
  Receiver ec2([&](const alerting_test::Request&) { return Reply(302, "Found", "", {{"Location", target}}); },
               nullptr);
  auto out = Run({Input()}, Options(ec2.Url()));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Log, "ERROR: AWS API query returned HTTP code: 302");
  // The redirect target received nothing.
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// The first three cases fail while performing the request; the last two fail while forming it,
// before any connection.
TEST_F(QueryTest, TransportAndEndpointFailures) {
  alerting_test::TempDir dir;
  alerting_test::TestCA ca;
  std::string err;
  ASSERT_TRUE(ca.Make(dir.Path(), &err)) << err;
  Receiver untrusted([](const alerting_test::Request&) { return Reply(200, "OK", "<r/>"); }, &ca);
  const korvane_test::LoopbackSocket closed = korvane_test::LoopbackSocket::ClosedTcp();

  struct Case {
    const char* what;
    std::string endpoint;
    std::string region;
    std::string logPrefix;
  } cases[] = {
      {"certificate not trusted", untrusted.Url(), "us-east-1", "ERROR: while performing AWS API query: "},
      {"connection refused", "http://" + closed.Address(), "us-east-1",
       "ERROR: while performing AWS API query: "},
      {"no region name", "http://" + closed.Address() + "/{region}", "",
       "ERROR: while performing AWS API query: "},
      {"not an http URL", "ftp://127.0.0.1/", "us-east-1", "ERROR: while forming AWS API query: "},
      {"no host", "https:///{region}", "us-east-1", "ERROR: while forming AWS API query: "},
  };
  for (const Case& c : cases) {
    auto out = Run({Input({}, c.region)}, Options(c.endpoint));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(startsWith(out[0].Log, c.logPrefix)) << c.what << ": " << out[0].Log;
    EXPECT_TRUE(out[0].Instances.empty()) << c.what;
  }
  // The receiver with the untrusted certificate never saw an HTTP request.
  EXPECT_TRUE(untrusted.Requests().empty());
}

}  // namespace
