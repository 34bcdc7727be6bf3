// alerting text helpers shared by the notifiers' messages and the e-mail
// templates: the elapsed-time text, breach values and symbols, the HTML
// escaping of chat messages, the masking of secrets in log lines, the time
// layout of incident descriptions and a mail's Date and Message-ID. Pure
// functions (MakeMessageId draws random bits), any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace alerting {

// The whole hours ("%dh ") when over 3600 seconds, then the whole minutes
// ("%dm ") when the rest is over 60 seconds, trimmed; never seconds. 59 s
// and 60 s give "", 3600 s "60m", 3661 s "1h 1m".
std::string FormatElapsed(std::int64_t seconds);
// The time elapsed from t to now, as above.
std::string FormatDuration(std::chrono::system_clock::time_point t, std::chrono::system_clock::time_point now);

// A breach's value or threshold in a message text: two decimals ("93.50");
// +Inf, -Inf and NaN as the e-mail templates write them ("+Inf", "-Inf", "NaN").
std::string FormatValue(double v);

// "<" for breach types 1 and 2, ">" for 3 and 4, "?" for any other.
std::string BreachSymbol(std::uint64_t breachType);

// & < > ' " as &amp; &lt; &gt; &#39; &#34;; nothing else changes.
std::string HtmlEscape(std::string_view s);

// A secret for a log line: "..." followed by at most its last 4 characters
// (fewer for a short secret: a secret of 8 bytes or less shows nothing of itself).
std::string MaskSecret(std::string_view secret);
// A URL for a log line: scheme and host kept, the rest (path, query, user
// information) masked as a secret, since hook URLs embed their keys.
std::string MaskUrl(std::string_view url);

// t in the server's local time zone as "2 Jan 2006 3:04 pm MST".
std::string FormatIncidentTime(std::chrono::system_clock::time_point t);

// t in the server's local time zone as a mail's Date (RFC 5322):
// "Thu, 21 Feb 2019 05:30:00 +0000", English names whatever the locale.
std::string FormatMailDate(std::chrono::system_clock::time_point t);

// A Message-ID (RFC 5322 msg-id, angle brackets included) unique to this
// mail: the time t, a counter and random bits, "@" and the host name
// ("localhost" when it is not a dot-atom a msg-id may carry).
std::string MakeMessageId(std::chrono::system_clock::time_point t, std::string_view host);

}  // namespace alerting
