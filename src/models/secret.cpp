#include "models/secret.h"

#include <optional>

#include "models/url.h"
#include "util/percent.h"

namespace models {
namespace {

// The user-info password of a URL exactly as written (still percent-encoded),
// or nothing when the URL has none.
std::optional<std::string> rawUrlPassword(std::string_view text) {
  // MaskUrlPassword finds the user-info the same way; a marker text shows where it stood.
  constexpr std::string_view kMarker = "\x01";
  const std::string marked = MaskUrlPassword(text, kMarker);
  if (marked == text) return std::nullopt;
  std::size_t at = marked.find(kMarker);
  std::size_t tail = at + kMarker.size();
  // Everything after the marker is the URL's own text after its password.
  std::size_t suffix = marked.size() - tail;
  return std::string(text.substr(at, text.size() - at - suffix));
}

// The incoming URL with a "****" password replaced by the stored URL's password.
std::string keepUrlPassword(const std::string& incoming, const std::string& stored) {
  std::optional<std::string> sent = rawUrlPassword(incoming);
  if (!sent || *sent != kSecretMask) return incoming;
  std::optional<std::string> kept = rawUrlPassword(stored);
  if (!kept) return incoming;
  return MaskUrlPassword(incoming, *kept);
}

// The incoming URL with each "****" query value replaced by the stored URL's
// value of the same key: the n-th pair of a key takes the value of the
// stored URL's n-th pair of that key.
std::string keepUrlQuery(const std::string& incoming, const std::string& stored) {
  const std::vector<QueryPair> in = UrlQueryPairs(incoming);
  const std::vector<QueryPair> st = UrlQueryPairs(stored);
  std::string out = incoming;
  // From the last pair back, so the positions of the earlier ones stay right.
  for (std::size_t i = in.size(); i-- > 0;) {
    const QueryPair& p = in[i];
    if (!p.hasValue || p.value != kSecretMask) continue;
    std::size_t nth = 0;
    for (std::size_t j = 0; j < i; ++j) nth += in[j].key == p.key ? 1 : 0;
    for (const QueryPair& old : st) {
      if (old.key != p.key || nth-- > 0) continue;
      if (old.hasValue) out.replace(p.at, p.value.size(), old.value);
      break;
    }
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool SameUrlDestination(std::string_view a, std::string_view b) {
  Url ua, ub;
  if (ParseUrl(a, &ua) || ParseUrl(b, &ub)) return false;
  if (ua.Scheme != ub.Scheme || !equalFold(ua.Host, ub.Host)) return false;
  return !ua.Host.empty() || ua.Path == ub.Path;
}

template <SecretRule R>
void SecretText<R>::Mask() {
  if constexpr (R == SecretRule::kUrlParts) {
    text_ = MaskUrlQuery(MaskUrlPassword(text_, kSecretMask), kSecretMask);
  } else if constexpr (R == SecretRule::kWholeAlways) {
    text_ = kSecretMask;
  } else {
    if (!text_.empty()) text_ = kSecretMask;
  }
}

template <SecretRule R>
bool SecretText<R>::KeepFrom(const SecretText& stored) {
  if constexpr (R == SecretRule::kUrlParts) {
    text_ = keepUrlQuery(keepUrlPassword(text_, stored.text_), stored.text_);
  } else if constexpr (R == SecretRule::kWholeAlways) {
    if (text_ == kSecretMask) text_ = stored.text_;
  } else {
    if (text_ == kSecretMask && !stored.text_.empty()) text_ = stored.text_;
  }
  return !HoldsMask();
}

template <SecretRule R>
bool SecretText<R>::HoldsMask() const {
  if constexpr (R == SecretRule::kUrlParts) {
    if (rawUrlPassword(text_) == kSecretMask) return true;
    for (const QueryPair& p : UrlQueryPairs(text_)) {
      if (p.hasValue && p.value == kSecretMask) return true;
    }
    return false;
  } else {
    return text_ == kSecretMask;
  }
}

template <SecretRule R>
void SecretText<R>::AddTexts(std::vector<std::string>* out) const {
  if constexpr (R == SecretRule::kUrlParts) {
    // The user-info password and the query values, as written and decoded.
    if (std::optional<std::string> raw = rawUrlPassword(text_)) out->push_back(*raw);
    Url u;
    if (ParseUrl(text_, &u)) return;
    if (u.HasPassword) out->push_back(u.Password);
    for (const QueryPair& p : UrlQueryPairs(text_)) {
      if (p.value.empty()) continue;
      out->emplace_back(p.value);
      std::string decoded;
      if (util::PercentDecode(p.value, &decoded, util::PercentMode::kForm)) out->push_back(std::move(decoded));
    }
  } else {
    out->push_back(text_);
  }
}

template class SecretText<SecretRule::kWhole>;
template class SecretText<SecretRule::kWholeAlways>;
template class SecretText<SecretRule::kUrlParts>;

}  // namespace models
