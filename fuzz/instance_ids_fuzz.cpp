// The scan of instance ids from an EC2 answer: any bytes end in a list or an
// error, never a crash; an id is taken only after an "instanceId" element,
// so there are never more ids than such names in the input, and the same
// input always gives the same result.
#include <string>
#include <vector>

#include "fuzz.h"
#include "sgfetch/instance_ids.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLog();
  const std::string_view in = fuzz::Text(data, size);
  auto [ids, err] = sgfetch::parseResponse(in);
  if (err) {
    FUZZ_CHECK(ids.empty());
    return 0;
  }
  std::size_t names = 0;
  for (std::size_t at = in.find("instanceId"); at != std::string_view::npos; at = in.find("instanceId", at + 1)) {
    ++names;
  }
  FUZZ_CHECK(ids.size() <= names);
  auto [again, err2] = sgfetch::parseResponse(in);
  FUZZ_CHECK(!err2 && again == ids);
  return 0;
}
