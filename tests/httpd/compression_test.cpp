/*
 * Checks, case by case, which response encoding ChooseEncoding picks from an Accept-Encoding
 * header value.
 */
#include "httpd/compression.h"

#include <gtest/gtest.h>

namespace httpd {
namespace {

// gzip wins over deflate when both are offered, q=0 rules an encoding out, and case does not
// matter.
TEST(ChooseEncodingTest, Table) {
  struct {
    const char* header;
    Encoding want;
  } cases[] = {{"", Encoding::kNone},
               {"gzip", Encoding::kGzip},
               {"deflate", Encoding::kDeflate},
               {"deflate, gzip", Encoding::kGzip},
               {"br, deflate;q=0.5", Encoding::kDeflate},
               {"GZIP", Encoding::kGzip},
               {"gzip;q=0, deflate", Encoding::kDeflate},
               {"identity", Encoding::kNone}};
  for (const auto& c : cases) EXPECT_EQ(ChooseEncoding(c.header), c.want) << c.header;
}

}  // namespace
}  // namespace httpd
