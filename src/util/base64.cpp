/*
 * Encodes and strictly decodes standard Base64 over OpenSSL's block codec. The decoder checks
 * length, alphabet and padding before OpenSSL runs, because that codec would accept what the
 * strict rules refuse.
 */
#include "util/base64.h"

#include <openssl/evp.h>

namespace util {
namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

Error badByte(std::size_t at) { return Error::New("invalid base64 data at byte " + std::to_string(at)); }

}  // namespace

// The buffer is four bytes per started group of three plus one for the NUL that EVP_EncodeBlock
// writes; 5 bytes give 9, n is 8, and the resize drops the NUL.
std::string Base64Encode(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Error Base64Decode(std::string_view text, std::string* out) {
  out->clear();
  // The offset named is the start of the incomplete last group: a 10-byte text fails at byte 8.
  if (text.size() % 4 != 0) return badByte(text.size() / 4 * 4);
  // OpenSSL's block decoder skips blanks and decodes padding as zero bytes;
  // the strict checks are ours.
  std::size_t pad = 0;
  // A text that is not empty is at least 4 bytes long here, so the byte before the last exists; a
  // '=' anywhere else fails the alphabet check below.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    if (!inAlphabet(text[i])) return badByte(i);
  }
  if (text.empty()) return {};
  std::string buf(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return badByte(0);
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off: 8 bytes with two '=' give n
  // of 6 and 4 bytes kept.
  buf.resize(static_cast<std::size_t>(n) - pad);
  *out = std::move(buf);
  return {};
}

}  // namespace util
