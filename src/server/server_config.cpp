/*
 * Loads the settings file into data, then checks its keys in a fixed order and stops at the first
 * fatal fault, so keys after that fault are neither checked nor copied. Mail, notifier and EC2
 * endpoint values are copied into mail, notify and ec2Endpoint as they pass their checks. Debug is
 * the one key rewritten in data, while the remaining accessors re-read data on each call and use
 * defaults for absent keys. These accessors ignore parse errors and rely on Read having already
 * rejected bad values, so Read must run before any of them.
 */
#include "server/server_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "models/url.h"
#include "util/log.h"
#include "util/net.h"
#include "util/strconv.h"

namespace server {
namespace {

// Fatal faults of the listen addresses, idle time-out, retention, htpasswd,
// maxfreq and api.enable checks start with H1; the SMTP checks and warnings
// with H2.
void h1(const std::string& path) { util::Logf("error in config file \"{}\":", path); }
// H2 faults are not always fatal: ignored keys, a bad debug value and an unknown tlswrapper value
// are only logged, while the port, email.from and maxfreq faults return an error.
void h2(const std::string& path) { util::Logf("in config file \"{}\":", path); }

// The bounds of listen.idle-timeout, in seconds.
constexpr std::uint64_t kMinIdleTimeout = 1;
constexpr std::uint64_t kMaxIdleTimeout = 86400;

// v, the value of key, as a whole number from lo to hi inclusive in *out;
// otherwise the fault is logged under H1 ("bad value \"v\" for \"key\": "
// followed by the parse error, or by "<verb> be between lo and hi inclusive")
// and returned.
util::Error parseBoundedUint(const std::string& path, const char* key, const std::string& v, std::uint64_t lo,
                             std::uint64_t hi, const char* verb, std::uint64_t* out) {
  // Example: v "0" for listen.idle-timeout parses, but 0 < 1, so it is logged as "must be between
  // 1 and 86400 inclusive".
  std::uint64_t n = 0;
  if (util::Error e = util::ParseUint(v, &n)) {
    h1(path);
    util::Logf("bad value \"{}\" for \"{}\": {}", v, key, e);
    return e;
  }
  if (n < lo || n > hi) {
    h1(path);
    util::Logf("bad value \"{}\" for \"{}\": {} be between {} and {} inclusive", v, key, verb, lo, hi);
    // The fault was already logged in full, so the returned error only carries a short summary.
    return util::Error::New("value out of range");
  }
  *out = n;
  return {};
}

// The file v (the value of a key naming a file the server reads) opens for
// reading; otherwise "cannot open <what> file \"v\": <error>" is logged under
// H1 and the error returned.
util::Error checkReadable(const std::string& path, const char* what, const std::string& v) {
  // The "e" mode flag asks glibc for close-on-exec; the file is opened only to prove it can be
  // read and is closed at once.
  std::FILE* f = std::fopen(v.c_str(), "re");
  if (f == nullptr) {
    util::Error e = util::PathError("open", v, errno);
    h1(path);
    util::Logf("cannot open {} file \"{}\": {}", what, v, e);
    return e;
  }
  std::fclose(f);
  return {};
}

std::string valueOr(const cal::ConfigData& d, const char* key, const char* dflt) {
  std::string v;
  // A key that is present but empty yields "", not dflt, since Get reports presence rather than
  // content.
  return d.Get(key, &v) ? v : dflt;
}

// An address of an outside service: an http or https URL with a host.
util::Error checkServiceUrl(const std::string& v) {
  models::Url u;
  if (util::Error e = models::ParseUrl(v, &u)) return e;
  // The scheme is compared exactly, so only lower-case "http" and "https" pass.
  if (u.Scheme != "http" && u.Scheme != "https") return util::Error::New("must be an http or https URL");
  if (u.Host.empty()) return util::Error::New("the URL has no host");
  return {};
}

// The web interface's address for the links in mails; "" for no links.
util::Error checkWebUrl(const std::string& v) { return v.empty() ? util::Error() : checkServiceUrl(v); }

// The EC2 API endpoint: a service URL once "{region}" stands for a region name.
util::Error checkEc2Endpoint(const std::string& v) {
  std::string url = v;
  // Each "{region}" is swapped for a real region name so the template can be parsed as a URL; the
  // search resumes at the same offset because the replacement never contains the marker. Only this
  // checked copy is changed, and the stored value keeps the marker.
  for (std::size_t at = url.find("{region}"); at != std::string::npos; at = url.find("{region}", at)) {
    url.replace(at, 8, "us-east-1");
  }
  return checkServiceUrl(url);
}

// A host with an optional port, nothing else.
util::Error checkHost(const std::string& v) {
  models::Url u;
  // The value is parsed as the host of an https URL. Characters that would start a path, query,
  // fragment or user part are refused first, and the parsed Host must then equal v exactly, so
  // anything the parser would drop or alter fails.
  if (v.empty() || v.find_first_of("/?#@ \t") != std::string::npos || models::ParseUrl("https://" + v, &u) ||
      u.Host != v) {
    return util::Error::New("must be a host name with an optional port");
  }
  return {};
}

}  // namespace

util::Error ServerConfig::Read(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing or unreadable path is not fatal: data stays empty, every check below finds no
    // keys, and the accessors fall back to their defaults.
    util::Logf("unable to stat config file [{}], using defaults", path);
  } else if (util::Error e = data.ReadFromFile(path)) {
    return e;
  }

  struct AddressKey {
    const char* key;
    util::Proto proto;
  };
  for (const AddressKey& a : {AddressKey{"listen.web-ui", util::Proto::kTcp},
                              AddressKey{"listen.agent-metrics", util::Proto::kUdp},
                              AddressKey{"listen.agent-data", util::Proto::kTcp}}) {
    std::string v;
    if (!data.Get(a.key, &v)) continue;
    // The address is only resolved here as a check, for TCP or UDP as the key requires; the
    // listeners later read the text again through UiTcp, ApiTcp and AgentUdp.
    if (util::Error e = util::ResolveAddress(v, a.proto)) {
      h1(path);
      util::Logf("bad value \"{}\" for \"{}\": {}", v, a.key, e);
      return e;
    }
  }

  std::string v;
  std::uint64_t n = 0;  // only checked here; IdleTimeout and RetentionDays read them
  if (data.Get("listen.idle-timeout", &v)) {
    util::Error e = parseBoundedUint(path, "listen.idle-timeout", v, kMinIdleTimeout, kMaxIdleTimeout, "must", &n);
    if (e) return e;
  }
  if (data.Get("retention", &v)) {
    if (util::Error e = parseBoundedUint(path, "retention", v, 1, 3650, "must", &n)) return e;
  }

  if (data.Get("htpasswd", &v) && !v.empty()) {
    if (util::Error e = checkReadable(path, "htpasswd", v)) return e;
  }

  // An absent debug key is left alone, but any other value is replaced in data with "0", so Debug
  // later reads false and startup continues.
  if (data.Get("debug", &v) && v != "0" && v != "1") {
    h2(path);
    util::Logf("bad value \"{}\" for \"debug\" (use \"0\" or \"1\"), will continue with \"0\" now", v);
    data["debug"] = "0";
  }

  std::string smtp;
  const bool emailOn = data.Get("email.smtpserver", &smtp);
  if (emailOn) {
    std::string host = smtp;
    std::int64_t port = 25;
    // rfind takes the last colon as the port separator, so "[::1]:587" gives host "[::1]" and port
    // 587, and a value without a colon keeps port 25.
    const std::size_t colon = smtp.rfind(':');
    if (colon != std::string::npos) {
      host = smtp.substr(0, colon);
      const std::string portText = smtp.substr(colon + 1);
      if (util::Error e = util::ParseInt(portText, &port)) {
        h2(path);
        util::Logf("bad port \"{}\" in \"email.smtpserver\" of \"{}\": {}", portText, smtp, e);
        return util::Error::New("bad port");
      }
      if (port < 1 || port > 65534) {
        h2(path);
        util::Logf("bad value for port \"{}\" in \"email.smtpserver\" of \"{}\"", portText, smtp);
        return util::Error::New("bad port");
      }
    }
    // Brackets around an IPv6 literal are removed, so "[::1]" is stored as "::1"; the range check
    // above makes the uint16_t cast lossless.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    mail.ServerName = host;
    mail.ServerPort = static_cast<std::uint16_t>(port);
  }

  struct Credential {
    const char* key;
    std::string* field;
  };
  for (const Credential& c : {Credential{"email.username", &mail.Username}, Credential{"email.password", &mail.Password}}) {
    if (!data.Get(c.key, &v)) continue;
    // Credentials are stored only when an SMTP server is set; otherwise a non-empty value is
    // warned about and an empty one is skipped silently.
    if (emailOn) {
      *c.field = v;
    } else if (!v.empty()) {
      h2(path);
      util::Logf("ignoring \"{}\" because \"email.smtpserver\" is not set", c.key);
    }
  }

  if (data.Get("email.from", &v)) {
    if (emailOn) {
      models::MailAddress from;
      if (util::Error e = models::ParseAddress(v, &from)) {
        h2(path);
        util::Logf("bad value \"{}\" for \"email.from\": {}", v, e);
        return e;
      }
      // An address without a display name gets a fixed sender name.
      if (from.Name.empty()) from.Name = "Korvane";
      mail.From = from;
    } else if (!v.empty()) {
      h2(path);
      util::Logf("ignoring \"email.from\" because \"email.smtpserver\" is not set");
    }
  } else if (emailOn) {
    // With an SMTP server set, email.from is mandatory and its absence is fatal.
    h2(path);
    util::Logf("from address needs to be set with \"email.from\"");
    return util::Error::New("\"email.from\" required");
  }

  if (data.Get("email.tlswrapper", &v)) {
    if (!emailOn) {
      if (!v.empty()) {
        h2(path);
        util::Logf("ignoring \"email.tlswrapper\" because \"email.smtpserver\" is not set");
      }
    } else if (v == "1" || v == "yes") {
      mail.TlsWrapperMode = true;
    } else if (v == "0" || v == "no") {
      mail.TlsWrapperMode = false;
    } else {
      // An unknown value is logged but not fatal, and TlsWrapperMode is left as it was.
      h2(path);
      util::Logf("unknown value \"{}\" for \"email.tlswrapper\"", v);
      util::Logf("defaulting to email.tlswrapper = no");
    }
  }

  // The default of 5 minutes is set before the key is read, so it also applies when email is off
  // or the key is absent.
  mail.MaxFreq = 5;
  if (data.Get("email.maxfreq", &v)) {
    if (!emailOn) {
      if (!v.empty()) {
        h2(path);
        util::Logf("ignoring \"email.maxfreq\" because \"email.smtpserver\" is not set");
      }
    } else {
      std::uint64_t minutes = 0;
      // The verb "should" only changes the log text; an out-of-range value is still fatal.
      if (util::Error e = parseBoundedUint(path, "email.maxfreq", v, 1, 1440, "should", &minutes)) return e;
      mail.MaxFreq = minutes;
    }
  }

  // Only the four accepted spellings pass; ApiEnable later treats "0", "no" and an absent key as
  // false.
  if (data.Get("api.enable", &v) && v != "1" && v != "yes" && v != "0" && v != "no") {
    h1(path);
    util::Logf("bad value \"{}\" for \"api.enable\": use \"0\" or \"1\"", v);
    return util::Error::New("bad value for api.enable");
  }

  // The addresses the notifiers call, their CA file, the web address of mails
  // and the EC2 endpoint of cloud discovery.
  struct NotifyKey {
    const char* key;
    std::string* field;
    util::Error (*check)(const std::string&);
  };
  for (const NotifyKey& k : {NotifyKey{"notify.hipchat.host", &notify.HipChatHost, checkHost},
                             NotifyKey{"notify.slack.url", &notify.SlackApiUrl, checkServiceUrl},
                             NotifyKey{"notify.pagerduty.url", &notify.PagerDutyUrl, checkServiceUrl},
                             NotifyKey{"notify.opsgenie.url", &notify.OpsGenieUrl, checkServiceUrl},
                             NotifyKey{"notify.pushbullet.url", &notify.PushbulletUrl, checkServiceUrl},
                             NotifyKey{"notify.weburl", &notify.WebUrl, checkWebUrl},
                             NotifyKey{"aws.ec2.endpoint", &ec2Endpoint, checkEc2Endpoint}}) {
    if (!data.Get(k.key, &v)) continue;
    // Each field is assigned only after its check passes, and the first failure returns, so the
    // keys after it stay unstored. An empty value passes only for notify.weburl.
    if (util::Error e = k.check(v)) {
      h1(path);
      util::Logf("bad value \"{}\" for \"{}\": {}", v, k.key, e);
      return e;
    }
    *k.field = v;
  }
  // An empty cafile value is skipped, not checked, and leaves notify.CaFile unchanged.
  if (data.Get("notify.cafile", &v) && !v.empty()) {
    if (util::Error e = checkReadable(path, "CA", v)) return e;
    notify.CaFile = v;
  }

  if (data.Get("test.alerter-interval", &v)) {
    std::uint64_t secs = 0;
    // A parse error and an out-of-range value share one message, and the parser's own error text
    // is not logged.
    if (util::ParseUint(v, &secs) || secs < 1 || secs > 60) {
      h1(path);
      util::Logf("bad value \"{}\" for \"test.alerter-interval\": must be between {} and {} inclusive", v, 1, 60);
      return util::Error::New("value out of range");
    }
  }
  return {};
}

std::string ServerConfig::UiTcp() const { return valueOr(data, "listen.web-ui", "0.0.0.0:8080"); }
std::string ServerConfig::ApiTcp() const { return valueOr(data, "listen.agent-data", "0.0.0.0:6273"); }
// The agent data and agent metrics listeners share the default port 6273, one over TCP and one
// over UDP.
std::string ServerConfig::AgentUdp() const { return valueOr(data, "listen.agent-metrics", "0.0.0.0:6273"); }
std::chrono::seconds ServerConfig::IdleTimeout() const {
  std::uint64_t secs = static_cast<std::uint64_t>(apis::kDefaultIdleTimeout.count());
  std::string v;
  // The parse result is ignored because Read has already bounded this value to 1 through 86400.
  if (data.Get("listen.idle-timeout", &v)) util::ParseUint(v, &secs);
  return std::chrono::seconds(secs);
}
std::string ServerConfig::Htpasswd() const { return valueOr(data, "htpasswd", ""); }
// Only "1" counts as true; Read has already rewritten any other value to "0".
bool ServerConfig::Debug() const { return valueOr(data, "debug", "") == "1"; }
bool ServerConfig::ApiEnable() const {
  const std::string v = valueOr(data, "api.enable", "");
  return v == "1" || v == "yes";
}
std::uint64_t ServerConfig::RetentionDays() const {
  std::uint64_t days = 180;
  std::string v;
  // Read has already bounded this value to 1 through 3650; without the key the result is 180.
  if (data.Get("retention", &v)) util::ParseUint(v, &days);
  return days;
}

std::chrono::seconds ServerConfig::AlerterIntervalForTest() const {
  std::uint64_t secs = 0;
  std::string v;
  // Zero means the key is absent, since Read refuses 0.
  if (data.Get("test.alerter-interval", &v)) util::ParseUint(v, &secs);
  return std::chrono::seconds(secs);
}

}  // namespace server
