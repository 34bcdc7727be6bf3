/*
 * Parses a DescribeInstances answer with pugixml and walks the whole tree with instanceIdScan,
 * which collects the identifiers; a parse failure is logged with the body and returned instead.
 */
#include "sgfetch/instance_ids.h"

#include <pugixml.hpp>

#include "util/log.h"

namespace sgfetch {
namespace {

// Keeps what follows the last colon: "ec2:instanceId" gives "instanceId", and a name without a
// colon comes back whole.
std::string_view localName(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

class instanceIdScan : public pugi::xml_tree_walker {
 public:
  bool for_each(pugi::xml_node& node) override {
    switch (node.type()) {
      case pugi::node_element:
        if (localName(node.name()) == "instanceId") pending_ = true;
        break;
      case pugi::node_pcdata:
      case pugi::node_cdata:
        // pending_ outlives the node that set it, so an instanceId element with no text of its own
        // takes the next text met later in the walk.
        if (pending_) {
          ids.emplace_back(node.value());
          pending_ = false;
        }
        break;
      default:
        break;
    }
    return true;
  }

  std::vector<std::string> ids;

 private:
  bool pending_ = false;
};

}  // namespace

std::pair<std::vector<std::string>, util::Error> parseResponse(std::string_view body) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) {
    util::Error err = util::Error::Format("{} at offset {}", parsed.description(), parsed.offset);
    util::Logf("aws: parseResponse: XML decode failed: {}", err);
    if (body.size() <= kLoggedBody) {
      util::Logf("entire response:\n{}\n", body);
    } else {
      // Cut before a character that would not fit whole.
      std::size_t shown = kLoggedBody;
      // Steps back over up to three UTF-8 continuation bytes (10xxxxxx) at the cut, so a character
      // that would straddle it is left out whole.
      for (int i = 0; i < 3 && (static_cast<unsigned char>(body[shown]) & 0xC0) == 0x80; ++i) --shown;
      util::Logf("first {} bytes of the response of {} bytes:\n{}\n", shown, body.size(), body.substr(0, shown));
    }
    return {{}, err};
  }
  instanceIdScan scan;
  doc.traverse(scan);
  return {std::move(scan.ids), {}};
}

}  // namespace sgfetch
