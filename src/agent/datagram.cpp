/*
 * Encodes one sample as a datagram made of a marker byte, the length-prefixed source and metric
 * names, the time as 8 little-endian bytes of Unix seconds, and the double's bit pattern as 8 more
 * little-endian bytes. UdpMetricSink builds one request per sample under the agent name and hands
 * the bytes to the Sender.
 */
#include "agent/datagram.h"

#include <bit>
#include <cstring>

#include "agent/sender.h"
#include "util/clock.h"
#include "util/log.h"

namespace agent {
namespace {

void appendLittleEndian(std::string* buf, std::uint64_t v) {
  // Lowest byte first: 0x0102 gives the bytes 02 01 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) buf->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

util::Error AppendString(std::string* buf, std::string_view text) {
  if (text.size() > kMaxDatagramName) {
    return util::Error::Format("name of {} bytes is longer than {} bytes", text.size(), kMaxDatagramName);
  }
  // The size is at most 255 here, so it fits in the single length byte.
  buf->push_back(static_cast<char>(text.size()));
  buf->append(text);
  return {};
}

void AppendTime(std::string* buf, TimePoint t) {
  appendLittleEndian(buf, static_cast<std::uint64_t>(util::UnixSeconds(t)));
}

void AppendDouble(std::string* buf, double v) { appendLittleEndian(buf, std::bit_cast<std::uint64_t>(v)); }

util::Error StoreMetricRequest::ToBytes(std::string* out) const {
  std::string buf;
  // The 19 fixed bytes are the marker, the two length bytes and the two 8-byte fields.
  buf.reserve(19 + Source.size() + Metric.size());
  buf.push_back(static_cast<char>(kDatagramMarker));
  if (auto err = AppendString(&buf, Source)) return util::Error::New("source " + err.Message());
  if (auto err = AppendString(&buf, Metric)) return util::Error::New("metric " + err.Message());
  AppendTime(&buf, At);
  AppendDouble(&buf, Value);
  *out = std::move(buf);
  return {};
}

util::Error StoreMetricRequest::SendUsing(const Sender& sender) const {
  std::string bytes;
  if (auto err = ToBytes(&bytes)) return err;
  return sender.SendUdp(bytes);
}

void UdpMetricSink::Report(std::string_view metric, TimePoint at, double value) {
  StoreMetricRequest req{0, name_, std::string(metric), at, value};
  std::string bytes;
  if (auto err = req.ToBytes(&bytes)) {
    // Cannot be written with a truthful length byte: never sent.
    util::Logf("dropping sample {}: {}", metric, err);
  } else {
    sender_.SendUdp(bytes);  // failures are logged by the sender
  }
  if (debug_) util::Logf("{} @ {} = {:.2f}", util::UnixSeconds(at), metric, value);
}

}  // namespace agent
