/*
 * Formats the small texts of alert messages: elapsed times, values, breach symbols, HTML escapes,
 * masked secrets and URLs, and local-time stamps for incidents and mail headers. The only shared
 * state is MakeMessageId's process-wide atomic counter; it also draws from the random device.
 */
#include "alerting/text.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "models/url.h"
#include "util/json.h"

namespace alerting {
namespace {

// Fixed English month names, indexed by tm_mon (0 to 11), so dates do not follow the process
// locale.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A host name a msg-id may carry after its "@": a dot-atom of letters, digits and hyphens.
bool isDotAtomHost(std::string_view host) {
  // An empty host, or one starting or ending with a dot, is refused; since the first character is
  // then never a dot, host[i - 1] below is only read for i of 1 or more.
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  for (std::size_t i = 0; i < host.size(); i++) {
    const char c = host[i];
    if (c == '.' && host[i - 1] == '.') return false;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string FormatElapsed(std::int64_t s) {
  std::string out;
  // Hours are written only above 3600 s: 7300 s gives h = 2, leaves 100 s, and then adds "1m", so
  // "2h 1m".
  if (s > 3600) {
    const std::int64_t h = s / 3600;
    out += fmt::format("{}h ", h);
    s -= h * 3600;
  }
  // A remainder of 60 s or less adds nothing, so 45 s gives ""; the trailing space of the last
  // part is trimmed before the return.
  if (s > 60) out += fmt::format("{}m ", s / 60);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string FormatDuration(std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point now) {
  return FormatElapsed(std::chrono::duration_cast<std::chrono::seconds>(now - t).count());
}

std::string FormatValue(double v) {
  // Two fixed decimals only for finite values; infinities and NaN take the spelling of the JSON
  // number formatter.
  if (!std::isfinite(v)) return util::json::FormatNumber(v);
  return fmt::format("{:.2f}", v);
}

std::string BreachSymbol(std::uint64_t breachType) {
  switch (breachType) {
    case 1:
    case 2:
      return "<";
    case 3:
    case 4:
      return ">";
    default:
      return "?";
  }
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  // The input size is only a lower bound, since each escaped character grows the output.
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string MaskSecret(std::string_view secret) {
  // Only a long secret may show its tail: four characters of a short one
  // would give away too much of it.
  constexpr std::size_t kShown = 4;
  constexpr std::size_t kMinLengthToShow = 12;
  // Anything shorter than 12 characters comes back as "..." alone; a 20-character secret gives
  // "..." and its last 4.
  if (secret.size() < kMinLengthToShow) return "...";
  return "..." + std::string(secret.substr(secret.size() - kShown));
}

std::string MaskUrl(std::string_view url) {
  models::Url u;
  // When the URL does not parse or lacks a scheme or host, the whole text is masked as one secret.
  if (models::ParseUrl(url, &u) || u.Scheme.empty() || u.Host.empty()) return MaskSecret(url);
  // Everything after the host: path, query and fragment as written.
  const std::size_t hostAt = url.find(u.Host);
  std::string_view rest = hostAt == std::string_view::npos ? url : url.substr(hostAt + u.Host.size());
  std::string out = u.Scheme + "://" + u.Host;
  if (!rest.empty()) out += "/" + MaskSecret(rest);
  return out;
}

std::string FormatIncidentTime(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // 12-hour clock: hour 0 reads as 12 am and hour 13 as 1 pm.
  int hour = tm.tm_hour % 12;
  if (hour == 0) hour = 12;
  return fmt::format("{} {} {} {}:{:02} {} {}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, hour, tm.tm_min,
                     tm.tm_hour < 12 ? "am" : "pm", tm.tm_zone ? tm.tm_zone : "");
}

std::string FormatMailDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // tm_gmtoff counts seconds east of UTC; a zone at -330 minutes prints "-0530".
  const long off = tm.tm_gmtoff / 60;  // minutes east of UTC
  const long absOff = off < 0 ? -off : off;
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} {}{:02}{:02}", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', absOff / 60,
                     absOff % 60);
}

std::string MakeMessageId(std::chrono::system_clock::time_point t, std::string_view host) {
  static std::atomic<std::uint64_t> counter{0};
  std::random_device rd;
  // Two draws of the random device fill the high and low halves, printed as 16 hex digits; the
  // counter, starting at 1, tells apart ids made in the same microsecond.
  const std::uint64_t random = (static_cast<std::uint64_t>(rd()) << 32) | rd();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return fmt::format("<{}.{}.{:016x}@{}>", micros, counter.fetch_add(1) + 1, random,
                     isDotAtomHost(host) ? host : std::string_view("localhost"));
}

}  // namespace alerting
