// The e-mail address parser (one address and a list). Every address that
// parses, written for a mail header, must parse back to itself and must hold
// no line break (a header that could be split).
#include "fuzz.h"
#include "models/mail_address.h"

namespace {

void roundTrip(const models::MailAddress& a) {
  const std::string header = a.String();
  FUZZ_CHECK(header.find_first_of("\r\n") == std::string::npos);
  models::MailAddress back;
  FUZZ_CHECK(!models::ParseAddress(header, &back));
  FUZZ_CHECK(back.Address == a.Address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::Text(data, size);
  models::MailAddress one;
  if (!models::ParseAddress(in, &one)) roundTrip(one);
  std::vector<models::MailAddress> list;
  if (!models::ParseAddressList(in, &list)) {
    for (const auto& a : list) roundTrip(a);
  }
  return 0;
}
