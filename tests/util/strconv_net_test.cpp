#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "util/error.h"
#include "util/net.h"
#include "util/strconv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Only bare digits are accepted: any sign, leading or trailing space, or trailing letter fails,
// and 18446744073709551615 (UINT64_MAX) is the largest value; one more is out of range.
TEST(ParseUint, AcceptsDigitsOnly) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t want;
  } cases[] = {
      {"0", true, 0},   {"180", true, 180}, {"18446744073709551615", true, UINT64_MAX},
      {"", false, 0},   {"-1", false, 0},   {"+1", false, 0},
      {" 1", false, 0}, {"1x", false, 0},   {"18446744073709551616", false, 0},
  };
  for (const auto& c : cases) {
    std::uint64_t v = 0;
    util::Error e = util::ParseUint(c.text, &v);
    EXPECT_EQ(!e, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
  std::uint64_t v = 0;
  // "abc" contains no digits, so it is a syntax error, while twenty nines are valid digits that
  // exceed UINT64_MAX, so they give a range error.
  EXPECT_EQ(util::ParseUint("abc", &v).Message(), "parsing \"abc\": invalid syntax");
  EXPECT_EQ(util::ParseUint("99999999999999999999", &v).Message(), "parsing \"99999999999999999999\": value out of range");
}

TEST(ParseInt, DecimalAndHexadecimalWithAnOptionalSign) {
  struct Case {
    const char* text;
    int base;
    bool ok;
    std::int64_t want;  // also what a range error leaves: the nearest limit
  } cases[] = {
      {"-587", 10, true, -587},
      {"+25", 10, true, 25},
      {"9223372036854775807", 10, true, INT64_MAX},
      {"-9223372036854775808", 10, true, INT64_MIN},
      {"0A", 16, true, 10},
      {"-ff", 16, true, -255},
      {"7FFFFFFFFFFFFFFF", 16, true, INT64_MAX},
      {"9223372036854775808", 10, false, INT64_MAX},
      {"-99999999999999999999", 10, false, INT64_MIN},
      {"18446744073709551616", 10, false, INT64_MAX},
      {"10000000000000000", 16, false, INT64_MAX},
  };
  for (const auto& c : cases) {
    std::int64_t v = 0;
    util::Error e = util::ParseInt(c.text, &v, c.base);
    EXPECT_EQ(!e, c.ok) << c.text;
    // The value is checked for failures too, because a range error stores the nearest limit.
    // "10000000000000000" in base 16 is 2^64 and gives INT64_MAX, and "-99999999999999999999"
    // gives INT64_MIN.
    EXPECT_EQ(v, c.want) << c.text;
    if (!c.ok) {
      EXPECT_EQ(e.Message(), "parsing \"" + std::string(c.text) + "\": value out of range");
    }
  }
}

TEST(ParseInt, SyntaxErrorsLeaveTheValue) {
  struct Case {
    const char* text;
    int base;
  } cases[] = {{"", 10},   {"-", 10},    {"+", 16},      {"1 ", 10},     {" 1", 10},    {"1x", 10},
               {"0x10", 10}, {"0x10", 16}, {"a", 10},     {"g", 16},      {"--1", 10},   {"orange", 10},
               {"99999999999999999999x", 10}};
  for (const auto& c : cases) {
    // The value starts at 7 and must stay 7, because a syntax error leaves the output untouched.
    // "99999999999999999999x" shows that a stray character makes it a syntax error even when the
    // digits alone would overflow, and "0x10" fails even in base 16 because no prefix is accepted.
    std::int64_t v = 7;
    util::Error e = util::ParseInt(c.text, &v, c.base);
    EXPECT_EQ(e.Message(), "parsing \"" + std::string(c.text) + "\": invalid syntax") << c.text;
    EXPECT_EQ(v, 7) << c.text;
  }
}

TEST(ParseDouble, DecimalFormsAndTheWordsOnly) {
  struct Case {
    const char* text;
    bool ok;
    double want;
  } cases[] = {
      {"0.50", true, 0.5}, {"1e3", true, 1000},  {"-2.5E-1", true, -0.25}, {"inf", true, HUGE_VAL},
      {" 1", false, 0},    {"1 ", false, 0},     {"0x1p3", false, 0},      {"1/200", false, 0},
      {"", false, 0},      {"1e", false, 0},
  };
  for (const auto& c : cases) {
    double d = 0;
    util::Error e = util::ParseDouble(c.text, &d);
    EXPECT_EQ(!e, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d, c.want) << c.text;
    } else {
      EXPECT_EQ(e.Message(), "parsing \"" + std::string(c.text) + "\": invalid syntax") << c.text;
    }
  }
  double d = 0;
  // The comma expression calls ParseDouble first and then yields d, which must hold NaN.
  EXPECT_TRUE(std::isnan((util::ParseDouble("nan", &d), d)));
  // 1e999 overflows a double: the message reports a range error while d is still set to HUGE_VAL.
  EXPECT_EQ(util::ParseDouble("1e999", &d).Message(), "parsing \"1e999\": value out of range");
  EXPECT_EQ(d, HUGE_VAL);
}

TEST(FormatFloat, ShortestDigitsInBothNotations) {
  struct Case {
    double d;
    std::string json;
    std::string plain;
  } cases[] = {
      {1.5, "1.5", "1.5"},
      {100, "100", "100"},
      {0.0001, "0.0001", "0.0001"},
      {-2.25, "-2.25", "-2.25"},
      {0.1, "0.1", "0.1"},
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {123456.789, "123456.789", "123456.789"},
      {1e20, "100000000000000000000", "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000", "123456789012345680000"},
      {1e21, "1e+21", "1000000000000000000000"},
      {1e300, "1e+300", "1" + std::string(300, '0')},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {0.000001, "0.000001", "0.000001"},
      {5e-324, "5e-324", "0." + std::string(323, '0') + "5"},
      {NAN, "NaN", "NaN"},
      {-INFINITY, "-Inf", "-Inf"},
  };
  // kJson switches to exponent form from 1e21 upward and for small values such as 1.5e-7, while
  // 0.000001 stays plain; kPlain always writes every digit. For example, 1e21 gives "1e+21" in one
  // notation and a 1 followed by 21 zeros in the other.
  for (const Case& c : cases) {
    EXPECT_EQ(util::FormatFloat(c.d, util::FloatNotation::kJson), c.json) << c.json;
    EXPECT_EQ(util::FormatFloat(c.d, util::FloatNotation::kPlain), c.plain) << c.json;
    // The plain text must parse back with strtod to exactly the same double. Sign is compared
    // separately because == treats -0 and 0 as equal.
    if (std::isfinite(c.d)) {
      EXPECT_EQ(std::strtod(c.plain.c_str(), nullptr), c.d) << c.plain;
      EXPECT_EQ(std::signbit(std::strtod(c.plain.c_str(), nullptr)), std::signbit(c.d)) << c.plain;
    }
  }
}

TEST(SplitHostPort, HandlesBracketsAndErrors) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"0.0.0.0:8080", "0.0.0.0", "8080", nullptr},
      {":6273", "", "6273", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {"localhost:http", "localhost", "http", nullptr},
      {"nocolon", nullptr, nullptr, "address nocolon: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
  };
  // An empty host is allowed and a port may be a service name. A host with colons needs brackets,
  // and each error message repeats the whole input.
  for (const auto& c : cases) {
    std::string host, port;
    util::Error e = util::SplitHostPort(c.in, &host, &port);
    if (c.err) {
      EXPECT_EQ(e.Message(), c.err) << c.in;
    } else {
      ASSERT_FALSE(e) << c.in << ": " << e.Message();
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    }
  }
}

TEST(ResolveAddress, ValidatesHostAndPort) {
  // Success is a false Error. The failing cases are no port, port 99999, an unknown service name,
  // and a host in the .invalid domain, which does not resolve. Named services like "http" and an
  // empty host resolve.
  EXPECT_FALSE(util::ResolveAddress("", util::Proto::kTcp));
  EXPECT_FALSE(util::ResolveAddress("127.0.0.1:8080", util::Proto::kTcp));
  EXPECT_FALSE(util::ResolveAddress(":6273", util::Proto::kUdp));
  EXPECT_FALSE(util::ResolveAddress("[::1]:http", util::Proto::kTcp));
  EXPECT_FALSE(util::ResolveAddress("localhost:80", util::Proto::kTcp));
  EXPECT_TRUE(util::ResolveAddress("127.0.0.1", util::Proto::kTcp));
  EXPECT_TRUE(util::ResolveAddress("127.0.0.1:99999", util::Proto::kTcp));
  EXPECT_TRUE(util::ResolveAddress("127.0.0.1:nosuchservice", util::Proto::kUdp));
  EXPECT_TRUE(util::ResolveAddress("no-such-host.invalid:80", util::Proto::kTcp));
}

TEST(Listen, ReportsABusyPort) {
  int a = -1, b = -1;
  // Listening on port 0 lets the kernel choose a free port, and getsockname reads it back so the
  // second Listen targets a port that is already bound.
  ASSERT_FALSE(util::Listen("127.0.0.1:0", util::Proto::kTcp, &a));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(a, reinterpret_cast<sockaddr*>(&ss), &len);
  const int port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  util::Error e = util::Listen(addr, util::Proto::kTcp, &b);
  EXPECT_EQ(e.Message(), "listen tcp " + addr + ": bind: address already in use");
  close(a);
}

TEST(AddressText, WritesEachFamily) {
  sockaddr_storage v4{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&v4);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(6273);
  ::inet_pton(AF_INET, "10.1.2.3", &a4->sin_addr);
  EXPECT_EQ(util::AddressText(v4), "10.1.2.3:6273");

  sockaddr_storage v6{};
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&v6);
  a6->sin6_family = AF_INET6;
  a6->sin6_port = htons(80);
  ::inet_pton(AF_INET6, "::1", &a6->sin6_addr);
  EXPECT_EQ(util::AddressText(v6), "[::1]:80");
  ::inet_pton(AF_INET6, "::ffff:192.0.2.7", &a6->sin6_addr);
  EXPECT_EQ(util::AddressText(v6), "192.0.2.7:80");
}

TEST(BoundAddress, PortZeroBecomesThePortTheKernelGave) {
  int fd = -1;
  ASSERT_FALSE(util::Listen("127.0.0.1:0", util::Proto::kTcp, &fd));
  const std::string port = std::to_string(util::LocalPort(fd));
  ASSERT_NE(port, "0");
  // Only a port asked for as zero ("0", "00") or left empty after the colon is replaced by the
  // port read from fd. Text with no port is returned unchanged.
  struct {
    const char* asked;
    std::string want;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1:" + port},
      {":0", ":" + port},
      {"[::1]:0", "[::1]:" + port},
      {"localhost:00", "localhost:" + port},
      {"127.0.0.1:", "127.0.0.1:" + port},
      // A port asked for by number or name is logged as it was given.
      {"127.0.0.1:6273", "127.0.0.1:6273"},
      {"localhost:http", "localhost:http"},
      {":8080", ":8080"},
      {"", ""},
      {"no port", "no port"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::BoundAddress(c.asked, fd), c.want) << c.asked;
  ::close(fd);
}

TEST(LocalPort, ReadsTheBoundPort) {
  int fd = -1;
  ASSERT_FALSE(util::Listen("127.0.0.1:0", util::Proto::kUdp, &fd));
  EXPECT_GT(util::LocalPort(fd), 0);
  ::close(fd);
  // An invalid descriptor yields port 0 rather than an error.
  EXPECT_EQ(util::LocalPort(-1), 0);
}

}  // namespace
