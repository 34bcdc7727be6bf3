/*
 * Wraps a handler's ResponseWriter so that the reply body is compressed with zlib on its way to
 * the real writer. CompressHandler picks the encoding with ChooseEncoding, which honours only q=0
 * refusals and prefers gzip, and skips HEAD. compressWriter holds the status back until the first
 * Write; start then decides whether to compress and rewrites the headers, and pump streams deflate
 * output to the inner writer. Finish must run after the handler returns, to end the stream or,
 * when nothing was written, to send the held status.
 */
#include "httpd/compression.h"

#include <zlib.h>

#include <string>

namespace httpd {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the parameters of one Accept-Encoding item refuse it ("q=0").
bool refused(std::string_view params) {
  std::string_view p = trim(params);
  // Only a q value made of zeros and dots refuses: "q=0" and "q=0.000" do, "q=0.5" or any other
  // parameter keeps the item.
  if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') return false;
  p.remove_prefix(2);
  for (char c : p) {
    if (c != '0' && c != '.') return false;
  }
  return true;
}

// Compresses everything written through it into the wrapped writer.
class compressWriter final : public ResponseWriter {
 public:
  compressWriter(ResponseWriter& inner, Encoding enc) : inner_(inner), enc_(enc) {}
  ~compressWriter() override {
    if (active_) deflateEnd(&zs_);
  }

  Headers& Header() override { return inner_.Header(); }

  void WriteHeader(int status) override {
    // The status is held, not passed on, until start knows whether the headers change; a second
    // status is ignored.
    if (status_ == 0) status_ = status;
  }

  WriteResult Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (cut_) return inner_.Write(data);  // which refuses it
    if (!started_) start(data);
    if (!active_) return inner_.Write(data);
    // Once the inner writer has failed, every later write reports that same error.
    if (failed_) return {0, failed_};
    if (data.empty()) return {};
    if (util::Error e = pump(data, Z_NO_FLUSH)) return {0, e};
    return {data.size(), {}};
  }

  // The body cannot be had whole: the writer under it cuts its reply short,
  // and the compressed stream is left without its end.
  void CutShort() override {
    cut_ = true;
    inner_.CutShort();
  }

  // Ends the compressed stream; the handler has returned.
  void Finish() {
    // Nothing was written, so no compression began: a 304 still gets the Vary and weak tag that a
    // compressed reply would have, and the held status goes out.
    if (!started_) {
      if (status_ == 304 && inner_.Header().Has("ETag")) {
        inner_.Header().Add("Vary", "Accept-Encoding");
        weakenTag();
      }
      if (status_ != 0) inner_.WriteHeader(status_);
      return;
    }
    if (active_ && !failed_ && !cut_) pump({}, Z_FINISH);
  }

 private:
  void start(std::string_view first) {
    started_ = true;
    Headers& h = inner_.Header();
    // A 206 passes through: its bytes are a range of the uncompressed body.
    const bool bodyless = !BodyAllowed(status_) || status_ == 206;
    if (!bodyless && !h.Has("Content-Encoding") && !first.empty()) {
      if (!h.Has("Content-Type")) h.Set("Content-Type", DetectContentType(first));
      // 15 window bits give the zlib format; adding 16 makes zlib write a gzip header and trailer
      // instead.
      const int bits = enc_ == Encoding::kGzip ? 15 + 16 : 15;
      if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
        active_ = true;
        // The length the handler set was for the uncompressed bytes.
        h.Del("Content-Length");
        h.Set("Content-Encoding", enc_ == Encoding::kGzip ? "gzip" : "deflate");
        h.Add("Vary", "Accept-Encoding");
        weakenTag();
      }
    }
    inner_.WriteHeader(status_);
  }

  // The compressed bytes are not those a strong tag names (a range of the
  // file is not a range of them): the tag becomes weak, on the 304 that
  // stands for such a reply too.
  void weakenTag() {
    Headers& h = inner_.Header();
    const std::string tag = h.Get("ETag");
    if (!tag.empty() && tag.rfind("W/", 0) != 0) h.Set("ETag", "W/" + tag);
  }

  util::Error pump(std::string_view data, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    char out[16384];
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(out);
      zs_.avail_out = sizeof out;
      int rc = deflate(&zs_, flush);
      std::size_t have = sizeof out - zs_.avail_out;
      if (have > 0) {
        WriteResult wr = inner_.Write(std::string_view(out, have));
        if (wr.err) {
          failed_ = wr.err;
          return wr.err;
        }
      }
      if (rc == Z_STREAM_END) return {};
      // Z_BUF_ERROR only means no progress was possible this round, not a failure.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        failed_ = util::Error::New("compression failed");
        return failed_;
      }
      // With Z_NO_FLUSH the loop ends once all input is consumed and deflate left output room
      // unused; with Z_FINISH it runs until Z_STREAM_END.
      if (flush == Z_NO_FLUSH && zs_.avail_in == 0 && zs_.avail_out != 0) return {};
    }
  }

  ResponseWriter& inner_;
  const Encoding enc_;
  int status_ = 0;
  bool started_ = false;
  bool active_ = false;
  bool cut_ = false;
  util::Error failed_;
  z_stream zs_{};
};

}  // namespace

Encoding ChooseEncoding(std::string_view acceptEncoding) {
  bool gzip = false;
  bool deflate = false;
  std::string_view rest = acceptEncoding;
  while (!rest.empty()) {
    std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    std::size_t semi = item.find(';');
    std::string_view name = trim(item.substr(0, semi));
    // A refused item counts for nothing; gzip wins over deflate whatever their order or q values.
    if (semi != std::string_view::npos && refused(item.substr(semi + 1))) continue;
    if (EqualFold(name, "gzip")) gzip = true;
    if (EqualFold(name, "deflate")) deflate = true;
  }
  if (gzip) return Encoding::kGzip;
  if (deflate) return Encoding::kDeflate;
  return Encoding::kNone;
}

Handler CompressHandler(Handler inner) {
  return [inner = std::move(inner)](ResponseWriter& w, Request& r) {
    Encoding enc = ChooseEncoding(r.headers.Get("Accept-Encoding"));
    if (enc == Encoding::kNone || r.method == "HEAD") {
      inner(w, r);
      return;
    }
    compressWriter cw(w, enc);
    inner(cw, r);
    cw.Finish();
  };
}

}  // namespace httpd
