/*
 * Parses one metric datagram from front to back with a bounds-checked cursor, and turns a parse
 * fault into its log line. ParseDatagram reads the marker, then two length-prefixed names through
 * readName, then two 8-byte little-endian fields. A read that runs past the end returns a
 * DatagramFault naming what failed, and out is written only after every field has been read.
 * DatagramFaultLine formats that fault with the sender's address and gives an empty string for
 * kNone.
 */
#include "apis/intake/udp_datagram.h"

#include <cstring>

#include <fmt/format.h>

namespace apis {
namespace {

constexpr unsigned char kServerMarker = 0x43;  // 'C'

class cursor {
 public:
  explicit cursor(std::string_view data) : data_(data) {}

  // Gives the next byte widened to 0..255; at the end it returns false without moving.
  bool Byte(unsigned* out) {
    if (pos_ >= data_.size()) return false;
    *out = static_cast<unsigned char>(data_[pos_++]);
    return true;
  }
  bool Bytes(std::size_t n, std::string_view* out) {
    // Compares the remaining bytes with n instead of adding to pos_, so nothing overflows; pos_
    // never passes the size, so the subtraction never wraps.
    if (data_.size() - pos_ < n) return false;
    *out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

std::uint64_t littleEndian64(std::string_view b) {
  std::uint64_t v = 0;
  // Walks from byte 7 down to byte 0, so byte 0 ends lowest: the bytes 01 00 00 00 00 00 00 00
  // give 1.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[static_cast<std::size_t>(i)]);
  return v;
}

DatagramFault shortField(unsigned needed) { return {DatagramFault::Kind::kShortField, 0, needed}; }

// Reads a length byte and the name it announces.
DatagramFault readName(cursor& c, std::string* out) {
  unsigned n = 0;
  // With nothing left it is kStringHeader; a length byte (up to 255) with too few bytes after it
  // is kShortField with that length.
  if (!c.Byte(&n)) return {DatagramFault::Kind::kStringHeader, 0, 0};
  std::string_view bytes;
  if (!c.Bytes(n, &bytes)) return shortField(n);
  *out = std::string(bytes);
  return {};
}

}  // namespace

DatagramFault ParseDatagram(std::string_view data, MetricDatagram* out) {
  cursor c(data);
  unsigned marker = 0;
  // An empty datagram is reported as an unknown marker 0.
  if (!c.Byte(&marker)) return {DatagramFault::Kind::kUnknownMarker, 0, 0};
  if (marker != kServerMarker) return {DatagramFault::Kind::kUnknownMarker, marker, 0};
  MetricDatagram d;
  if (DatagramFault f = readName(c, &d.source); f.kind != DatagramFault::Kind::kNone) return f;
  if (DatagramFault f = readName(c, &d.metric); f.kind != DatagramFault::Kind::kNone) return f;
  std::string_view b;
  if (!c.Bytes(8, &b)) return shortField(8);
  d.timestamp = littleEndian64(b);
  if (!c.Bytes(8, &b)) return shortField(8);
  std::uint64_t bits = littleEndian64(b);
  // Copies the bits into the double without any numeric conversion.
  std::memcpy(&d.value, &bits, sizeof d.value);
  *out = std::move(d);
  return {};
}

std::string DatagramFaultLine(const DatagramFault& f, const std::string& from) {
  switch (f.kind) {
    case DatagramFault::Kind::kUnknownMarker:
      return fmt::format("udp: unknown marker (0x{:02x}) from {}", f.marker, from);
    case DatagramFault::Kind::kStringHeader:
      return fmt::format("udp: bad packet from {}: can't read string header", from);
    case DatagramFault::Kind::kShortField:
      return fmt::format("udp: bad packet from {}: error reading {} bytes", from, f.needed);
    case DatagramFault::Kind::kNone:
      break;
  }
  return {};
}

}  // namespace apis
