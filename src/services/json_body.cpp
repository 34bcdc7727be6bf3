#include "services/json_body.h"

#include <sstream>

namespace services {

util::Error ParseFirstJsonValue(std::string_view body, util::json::Value* out) {
  // Reading from a stream stops after the first value, whatever follows it.
  std::istringstream in{std::string(body)};
  try {
    util::json::Value v;
    in >> v;
    *out = std::move(v);
  } catch (const std::exception& e) {
    std::string what = e.what();
    // nlohmann's texts start with "[json.exception.parse_error.101] ".
    if (auto p = what.find("] "); what.rfind("[json.exception", 0) == 0 && p != std::string::npos) {
      what = what.substr(p + 2);
    }
    return util::Error::New("json: " + what);
  }
  return {};
}

}  // namespace services
