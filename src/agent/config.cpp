/*
 * Loads agent.cfg into cal::ConfigData and fills Settings, validating each key. The first bad
 * value becomes an error naming the key and the file. An optional key that is absent leaves its
 * Settings field at whatever it held. Regex keys are compiled here, so later collectors only match
 * against them. ResolveIpHost is the default check that the server name maps to an address.
 */
#include "agent/config.h"

#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "agent/text.h"
#include "models/patterns.h"
#include "util/duration.h"
#include "util/log.h"
#include "util/strconv.h"

namespace agent {
namespace {

using util::Error;

}  // namespace

// A literal address or a name with an address.
Error ResolveIpHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // No service is asked for, since only whether the host resolves matters; the result list is
  // freed right after.
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno; other codes get their own text from gai_strerror.
    std::string reason = rc == EAI_SYSTEM ? util::ErrnoText(errno) : gai_strerror(rc);
    return Error::Format("lookup {}: {}", host, reason);
  }
  freeaddrinfo(res);
  return {};
}

namespace {

Error compile(const std::string& key, const std::string& value, const std::string& path,
              std::optional<std::regex>* out) {
  try {
    // The pattern uses ECMAScript syntax. A pattern that throws yields an error carrying the key,
    // the file and the regex library's reason.
    out->emplace(value, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return Error::Format("bad regex for \"{}\" in config file \"{}\": {}", key, path, e.what());
  }
  return {};
}

Error readPort(const cal::ConfigData& data, const std::string& key, const char* what, const std::string& path,
               int* port) {
  std::string value;
  // An absent key keeps the current port and is not an error.
  if (!data.Get(key, &value)) return {};
  std::int64_t n = 0;
  if (util::ParseInt(value, &n)) return Error::Format("bad value \"{}\" for \"{}\" in config file \"{}\"", value, key, path);
  // The accepted range is 1 to 65534. A non-number and an out-of-range number get different
  // messages.
  if (n < 1 || n > 65534) return Error::Format("bad value ({}) for {} port in config file \"{}\"", n, what, path);
  *port = static_cast<int>(n);
  util::Logf("using {} port {}", std::string(what) == "agent-metrics" ? "agent metrics" : "agent data", n);
  return {};
}

Error readMetadata(const cal::ConfigData& data, const std::string& path, MetadataSettings* md) {
  std::string value;
  if (data.Get("metadata.probe", &value)) {
    // Only "0" and "1" are accepted, and "1" leaves enabled as it was.
    if (value == "0") md->enabled = false;
    else if (value != "1") return Error::Format("bad value \"{}\" for \"metadata.probe\" in config file \"{}\"", value, path);
  }
  // An empty value keeps the current setting for that provider.
  if (data.Get("metadata.aws", &value) && !value.empty()) md->aws = value;
  if (data.Get("metadata.digitalocean", &value) && !value.empty()) md->digitalocean = value;
  if (data.Get("metadata.gcp", &value) && !value.empty()) md->gcp = value;
  if (!md->enabled) util::Logf("cloud metadata probing switched off");
  return {};
}

}  // namespace

Error ReadConfigFile(const std::string& path, cal::ConfigData* data, Settings* s, const HostResolver& resolve) {
  *data = cal::ConfigData();
  if (auto err = data->ReadFromFile(path)) {
    return Error::Format("error reading config file \"{}\": {}", path, err);
  }
  std::string value;

  // server
  if (!data->Get("server", &value) || value.empty()) {
    return Error::Format("\"server\" must be specified in config file \"{}\"", path);
  }
  // An unresolvable server is fatal, and the resolver's message is appended to the error.
  if (auto err = resolve(value)) {
    return Error::Format("bad value \"{}\" for \"server\" in config file \"{}\": {}", value, path, err);
  }
  s->server = value;
  util::Logf("configured to talk to server \"{}\"", value);

  // name
  if (data->Get("name", &value) && !value.empty()) {
    // The shared source name rule, which is what the server accepts.
    if (!models::MatchesNamePattern(value)) {
      return Error::Format(
          "bad value \"{}\" for \"name\" in config file \"{}\": max 32 chars, alnum, hyphen and dot only", value,
          path);
    }
    s->name = value;
  } else {
    char host[HOST_NAME_MAX + 1] = {0};
    // Passing one byte less than the zeroed buffer keeps a terminating zero even if the name is
    // truncated.
    if (gethostname(host, sizeof host - 1) != 0) {
      return Error::New("unable to get hostname: " + util::ErrnoText(errno));
    }
    s->name = host;
  }
  util::Logf("using agent name {}", s->name);

  // reportinterval
  if (data->Get("reportinterval", &value)) {
    std::int64_t n = 0;
    if (util::ParseInt(value, &n)) {
      return Error::Format("bad value \"{}\" for \"reportinterval\" in config file \"{}\"", value, path);
    }
    // Example: "15" parses but fails the 20 to 600 check, while "abc" fails the parse and gets its
    // own message.
    if (n < 20 || n > 600) {
      return Error::Format("value of report interval ({}) must be between 20 and 600 seconds in config file \"{}\"",
                           n, path);
    }
    s->report_interval = std::chrono::seconds(n);
    util::Logf("using report interval of {}", util::FormatDuration(s->report_interval));
  }

  if (auto err = readPort(*data, "port.agent-metrics", "agent-metrics", path, &s->metrics_port)) return err;
  if (auto err = readPort(*data, "port.agent-data", "agent-data", path, &s->data_port)) return err;

  // An empty value means no filter, the same as an absent key.
  if (data->Get("filter.interfaces", &value) && !value.empty()) {
    if (auto err = compile("filter.interfaces", value, path, &s->interface_filter)) return err;
  }
  std::optional<std::regex> whitelist;
  if (data->Get("disks.whitelist", &value) && !value.empty()) {
    if (auto err = compile("disks.whitelist", value, path, &whitelist)) return err;
  }
  // Unlike the other patterns, the disk whitelist always holds a regex, falling back to
  // kDefaultDiskWhitelist.
  s->disk_whitelist = whitelist ? *whitelist : std::regex(kDefaultDiskWhitelist);
  if (data->Get("fs.blacklist", &value) && !value.empty()) {
    if (auto err = compile("fs.blacklist", value, path, &s->fs_blacklist)) return err;
  }

  if (data->Get("debug", &value)) {
    if (value == "1") {
      util::Logf("debug mode enabled");
      s->debug = true;
    } else if (value != "0") {
      // Any value other than "0" or "1" is only logged, and s->debug keeps its prior value.
      util::Logf("bad value \"{}\" for \"debug\" (use \"0\" or \"1\"), will continue with \"0\" for now", value);
    }
  }
  // Metadata keys are checked last, so their error is returned only when everything before them
  // passed.
  return readMetadata(*data, path, &s->metadata);
}

void InitAccessLogs(const cal::ConfigData& data, Settings* s) {
  s->access_logs = data.GetPrefix("access_logs:");
  if (s->access_logs.empty()) util::Logf("no access logs specified");
}

}  // namespace agent
