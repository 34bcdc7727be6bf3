// models mail addresses: the RFC 5322 address and address-list parser used by
// server.cfg's sender check, the e-mail notifier settings and the REST API.
// Accepts "addr@host", "Name <addr@host>", "\"Quoted, Name\" <addr@host>",
// "<addr@host>" and comments in parentheses. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace models {

struct MailAddress {
  std::string Name;     // display name, may be empty
  std::string Address;  // local@domain

  // "Name <addr>" for a mail header: the name quoted when it needs quoting and
  // written as RFC 2047 encoded words when it is not plain ASCII, the local
  // part quoted when it is not a dot-atom; "<addr>" without a name.
  std::string String() const;

  // Stored inside the older e-mail settings with its field names as keys.
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("Name", s.Name);
    v("Address", s.Address);
  }
  friend bool operator==(const MailAddress&, const MailAddress&) = default;
};

// Exactly one address; errors start with "mail: ".
util::Error ParseAddress(std::string_view text, MailAddress* out);
// One or more addresses separated by commas.
util::Error ParseAddressList(std::string_view text, std::vector<MailAddress>* out);

// Why text is not one address ParseAddress takes, in plain words for the one
// who typed it: "\"a@b@c\" is not an e-mail address: it has more than one
// \"@\""; "" when ParseAddress takes it. The parser's own error names the
// step that failed, not what is wrong with the address.
std::string AddressProblem(std::string_view text);
// The same for a list: the first address of it at fault, split at the
// commas that separate addresses (not those inside quotes, comments, "<...>",
// "[...]" or a group); "" when ParseAddressList takes it.
std::string AddressListProblem(std::string_view text);

}  // namespace models
