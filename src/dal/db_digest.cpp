#include "dal/db_digest.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>

#include <fmt/format.h>


namespace dal {
namespace {

using Hash = std::array<std::uint64_t, 4>;

constexpr std::uint32_t kDefaultPageSize = 4096;
// Pages read at once while a whole file is hashed.
constexpr std::uint32_t kPagesPerRead = 64;

std::uint32_t bigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void add(Hash& sum, const Hash& h) {
  unsigned carry = 0;
  for (int i = 3; i >= 0; --i) {
    const std::uint64_t a = sum[i];
    const std::uint64_t s = a + h[i] + carry;
    carry = (s < a || (carry != 0 && s == a)) ? 1 : 0;
    sum[i] = s;
  }
}

void subtract(Hash& sum, const Hash& h) {
  unsigned borrow = 0;
  for (int i = 3; i >= 0; --i) {
    const std::uint64_t a = sum[i];
    const std::uint64_t d = a - h[i] - borrow;
    borrow = (a < h[i] || (borrow != 0 && a == h[i])) ? 1 : 0;
    sum[i] = d;
  }
}

// The hash of page number page with its content (n bytes; the last page of
// a file of an odd length may be short).
Hash pageHash(std::uint32_t page, const unsigned char* content, std::size_t n, std::vector<unsigned char>& buf) {
  buf.resize(4 + n);
  buf[0] = static_cast<unsigned char>(page >> 24);
  buf[1] = static_cast<unsigned char>(page >> 16);
  buf[2] = static_cast<unsigned char>(page >> 8);
  buf[3] = static_cast<unsigned char>(page);
  std::copy(content, content + n, buf.begin() + 4);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(buf.data(), buf.size(), md);
  Hash h{};
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 8; ++b) h[i] = (h[i] << 8) | md[i * 8 + b];
  }
  return h;
}

// A file read by offset: an open descriptor (a file no connection of this
// process holds), or the very handle a connection holds (closing another
// descriptor of that file would release every lock of SQLite's on it).
class source {
 public:
  virtual ~source() = default;
  // Reads exactly n bytes at offset; an error otherwise.
  virtual util::Error Read(unsigned char* buf, std::size_t n, std::uint64_t offset) = 0;
  std::uint64_t Length() const { return length_; }

 protected:
  std::string path_;
  std::uint64_t length_ = 0;
};

class fdSource : public source {
 public:
  // Opens the regular file at path for reading, never waiting.
  util::Error Open(const std::string& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return util::PathError("open", path, errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return util::PathError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) return util::Error::Format("{} is not a regular file", path);
    length_ = static_cast<std::uint64_t>(st.st_size);
    return {};
  }
  ~fdSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  util::Error Read(unsigned char* buf, std::size_t n, std::uint64_t offset) override {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return util::PathError("read", path_, errno);
      if (r == 0) return util::Error::Format("read {}: shorter than it was", path_);
      done += static_cast<std::size_t>(r);
    }
    return {};
  }

 private:
  int fd_ = -1;
};

class connectionSource : public source {
 public:
  // The database file (op SQLITE_FCNTL_FILE_POINTER) or its write-ahead
  // journal (SQLITE_FCNTL_JOURNAL_POINTER) that conn holds open; a journal
  // it holds none of reads as empty.
  util::Error Open(sqlite::Database& conn, int op, const std::string& path) {
    path_ = path;
    if (sqlite3_file_control(conn.Raw(), "main", op, &file_) != SQLITE_OK) file_ = nullptr;
    if (file_ == nullptr || file_->pMethods == nullptr) {
      file_ = nullptr;
      if (op == SQLITE_FCNTL_JOURNAL_POINTER) return {};
      return util::Error::Format("{}: the connection holds no file", path);
    }
    sqlite3_int64 size = 0;
    const int rc = file_->pMethods->xFileSize(file_, &size);
    if (rc != SQLITE_OK) return util::Error::Format("size of {}: {}", path, sqlite3_errstr(rc));
    length_ = static_cast<std::uint64_t>(size);
    return {};
  }
  util::Error Read(unsigned char* buf, std::size_t n, std::uint64_t offset) override {
    if (file_ == nullptr) return util::Error::Format("read {}: not open", path_);
    const int rc = file_->pMethods->xRead(file_, buf, static_cast<int>(n), static_cast<sqlite3_int64>(offset));
    if (rc != SQLITE_OK) return util::Error::Format("read {}: {}", path_, sqlite3_errstr(rc));
    return {};
  }

 private:
  sqlite3_file* file_ = nullptr;
};

// The page size a database file's header tells (bytes 16 and 17, big-endian;
// 1 stands for 65536); kDefaultPageSize for a file that tells none.
std::uint32_t pageSizeOf(source& from) {
  unsigned char header[18];
  if (from.Length() < sizeof header || from.Read(header, sizeof header, 0)) return kDefaultPageSize;
  const std::uint32_t n = (std::uint32_t{header[16]} << 8) | header[17];
  if (n == 1) return 65536;
  const bool power = n >= 512 && n <= 32768 && (n & (n - 1)) == 0;
  return power ? n : kDefaultPageSize;
}

std::string hexOf(const Hash& h) { return fmt::format("{:016x}{:016x}{:016x}{:016x}", h[0], h[1], h[2], h[3]); }

DigestText textOf(std::uint32_t pageSize, std::uint64_t length, const Hash& sum) {
  return fmt::format("{} {} {}", pageSize, length, hexOf(sum));
}

// Hashes the pages of from, from page first (numbers from 1) to its end,
// into hashes (when given) and sum.
util::Error hashFrom(source& from, std::uint32_t pageSize, std::uint32_t first, Hash* sum, std::vector<Hash>* hashes) {
  std::vector<unsigned char> chunk(static_cast<std::size_t>(pageSize) * kPagesPerRead);
  std::vector<unsigned char> buf;
  const std::uint64_t length = from.Length();
  for (std::uint64_t offset = std::uint64_t{first - 1} * pageSize; offset < length;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - offset));
    if (util::Error err = from.Read(chunk.data(), want, offset)) return err;
    for (std::size_t at = 0; at < want; at += pageSize) {
      const auto page = static_cast<std::uint32_t>((offset + at) / pageSize + 1);
      const Hash h = pageHash(page, chunk.data() + at, std::min<std::size_t>(pageSize, want - at), buf);
      add(*sum, h);
      if (hashes != nullptr) hashes->push_back(h);
    }
    offset += want;
  }
  return {};
}

// A write-ahead journal's checksum carried on over data (whole 8-byte
// words), its words big-endian or little-endian as the journal's magic
// number says.
void walChecksum(bool bigEndianWords, const unsigned char* data, std::size_t n, std::uint32_t s[2]) {
  auto word = [bigEndianWords](const unsigned char* p) {
    return bigEndianWords ? bigEndian32(p)
                          : (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
  };
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    s[0] += word(data + i) + s[1];
    s[1] += word(data + i + 4) + s[0];
  }
}

// The pages of the committed frames of the write-ahead journal from reads
// (see WalPages): a frame counts when its salts are the header's and its
// checksum carries on the chain; the frames after the last that ends a
// transaction count none.
std::pair<std::vector<std::uint32_t>, util::Error> walPagesOf(source& from, const std::string& walPath,
                                                              std::uint64_t* generation) {
  std::vector<std::uint32_t> pages;
  constexpr std::size_t kHeader = 32, kFrameHeader = 24;
  unsigned char header[kHeader];
  if (generation != nullptr) *generation = 0;
  if (from.Length() < kHeader) return {pages, {}};  // empty: nothing to write
  if (util::Error err = from.Read(header, kHeader, 0)) return {pages, err};
  if (generation != nullptr) *generation = (std::uint64_t{bigEndian32(header + 16)} << 32) | bigEndian32(header + 20);
  const std::uint32_t magic = bigEndian32(header);
  const std::uint32_t pageSize = bigEndian32(header + 8);
  if ((magic & 0xFFFFFFFEu) != 0x377f0682u || pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) {
    return {pages, util::Error::Format("{} is no write-ahead journal", walPath)};
  }
  const bool bigEndianWords = (magic & 1) != 0;
  std::uint32_t sum[2] = {0, 0};
  walChecksum(bigEndianWords, header, 24, sum);
  // A header whose checksum fails begins no generation SQLite reads: no frame counts.
  if (sum[0] != bigEndian32(header + 24) || sum[1] != bigEndian32(header + 28)) return {pages, {}};
  std::vector<std::uint32_t> pending;
  std::vector<unsigned char> frame(kFrameHeader + pageSize);
  for (std::uint64_t at = kHeader; at + frame.size() <= from.Length(); at += frame.size()) {
    if (util::Error err = from.Read(frame.data(), frame.size(), at)) return {pages, err};
    const std::uint32_t page = bigEndian32(frame.data());
    // A frame of an earlier generation, or one never written whole: the valid frames end before it.
    if (page == 0 || !std::equal(frame.begin() + 8, frame.begin() + 16, header + 16)) break;
    walChecksum(bigEndianWords, frame.data(), 8, sum);
    walChecksum(bigEndianWords, frame.data() + kFrameHeader, pageSize, sum);
    if (sum[0] != bigEndian32(frame.data() + 16) || sum[1] != bigEndian32(frame.data() + 20)) break;
    pending.push_back(page);
    if (bigEndian32(frame.data() + 4) != 0) {  // it ends a transaction
      pages.insert(pages.end(), pending.begin(), pending.end());
      pending.clear();
    }
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return {pages, {}};
}

// 64 hex digits into h; false when text is no such thing.
bool parseHash(std::string_view text, Hash* h) {
  if (text.size() != 64) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    std::uint64_t v = 0;
    for (char c : text.substr(i * 16, 16)) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    (*h)[i] = v;
  }
  return true;
}

struct parsedDigest {
  std::uint32_t pageSize = 0;
  std::uint64_t length = 0;
  Hash sum{};
};

// A DigestText's parts; none when it is not one.
std::optional<parsedDigest> parseDigest(const DigestText& text) {
  unsigned pageSize = 0;
  unsigned long long length = 0;
  char hex[65] = "";
  int used = 0;
  parsedDigest d;
  if (std::sscanf(text.c_str(), "%u %llu %64[0-9a-f]%n", &pageSize, &length, hex, &used) != 3 ||
      static_cast<std::size_t>(used) != text.size() || pageSize < 512 || pageSize > 65536 ||
      !parseHash(hex, &d.sum)) {
    return std::nullopt;
  }
  d.pageSize = pageSize;
  d.length = length;
  return d;
}

}  // namespace

std::pair<DigestText, util::Error> DigestOf(const std::string& path) {
  fdSource from;
  if (util::Error err = from.Open(path)) return {{}, err};
  const std::uint32_t pageSize = pageSizeOf(from);
  Hash sum{};
  if (util::Error err = hashFrom(from, pageSize, 1, &sum, nullptr)) return {{}, err};
  return {textOf(pageSize, from.Length(), sum), {}};
}

std::pair<std::vector<std::uint32_t>, util::Error> WalPages(sqlite::Database& conn, const std::string& walPath,
                                                            std::uint64_t* generation) {
  connectionSource from;
  if (util::Error err = from.Open(conn, SQLITE_FCNTL_JOURNAL_POINTER, walPath)) return {{}, err};
  return walPagesOf(from, walPath, generation);
}

std::pair<std::vector<std::uint32_t>, util::Error> WalPagesAt(const std::string& walPath) {
  fdSource from;
  if (util::Error err = from.Open(walPath)) return {{}, err};
  return walPagesOf(from, walPath, nullptr);
}

std::pair<bool, util::Error> HoldsBeside(const std::string& path, const DigestText& digest, const PagesSum& pagesSum,
                                         const std::vector<std::uint32_t>& pages) {
  const std::optional<parsedDigest> was = parseDigest(digest);
  Hash beside{};
  if (!was || !parseHash(pagesSum, &beside)) return {false, {}};
  Hash expected = was->sum;
  subtract(expected, beside);
  fdSource from;
  if (util::Error err = from.Open(path)) return {false, err};
  if (pageSizeOf(from) != was->pageSize) return {false, {}};
  const std::uint32_t pageSize = was->pageSize;
  const std::uint64_t count = (was->length + pageSize - 1) / pageSize;
  std::vector<unsigned char> content(pageSize), buf;
  Hash sum{};
  for (std::uint64_t page = 1; page <= count; ++page) {
    if (std::binary_search(pages.begin(), pages.end(), static_cast<std::uint32_t>(page))) continue;
    const std::uint64_t offset = (page - 1) * pageSize;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pageSize, was->length - offset));
    if (offset + n > from.Length()) return {false, {}};  // cut: a page it held is gone
    if (util::Error err = from.Read(content.data(), n, offset)) return {false, err};
    add(sum, pageHash(static_cast<std::uint32_t>(page), content.data(), n, buf));
  }
  return {sum == expected, {}};
}

util::Error FileDigest::Compute(sqlite::Database& conn, const std::string& path) {
  known_ = false;
  pages_.clear();
  sum_ = {};
  connectionSource from;
  if (util::Error err = from.Open(conn, SQLITE_FCNTL_FILE_POINTER, path)) return err;
  pageSize_ = pageSizeOf(from);
  length_ = from.Length();
  pages_.reserve(static_cast<std::size_t>(length_ / pageSize_ + 1));
  if (util::Error err = hashFrom(from, pageSize_, 1, &sum_, &pages_)) return err;
  known_ = true;
  return {};
}

util::Error FileDigest::Update(sqlite::Database& conn, const std::string& path,
                               const std::vector<std::uint32_t>& pages) {
  if (!known_) return util::Error::New("the digest is not known");
  known_ = false;
  connectionSource from;
  if (util::Error err = from.Open(conn, SQLITE_FCNTL_FILE_POINTER, path)) return err;
  if (pageSizeOf(from) != pageSize_) return Compute(conn, path);
  const std::uint64_t length = from.Length();
  const auto count = static_cast<std::uint32_t>((length + pageSize_ - 1) / pageSize_);
  // Pages past the new end are gone.
  while (pages_.size() > count) {
    subtract(sum_, pages_.back());
    pages_.pop_back();
  }
  std::vector<unsigned char> content(pageSize_), buf;
  auto rehash = [&](std::uint32_t page) -> util::Error {
    if (page == 0 || page > pages_.size()) return {};
    const std::uint64_t offset = std::uint64_t{page - 1} * pageSize_;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(pageSize_, length - offset));
    if (util::Error err = from.Read(content.data(), want, offset)) return err;
    const Hash h = pageHash(page, content.data(), want, buf);
    subtract(sum_, pages_[page - 1]);
    add(sum_, h);
    pages_[page - 1] = h;
    return {};
  };
  // Page 1 (the header) and a last page that was or is short, too.
  util::Error err = rehash(1);
  if (!err && (length_ % pageSize_ != 0 || length % pageSize_ != 0)) {
    err = rehash(static_cast<std::uint32_t>(pages_.size()));
  }
  for (std::uint32_t page : pages) {
    if (err) break;
    err = rehash(page);
  }
  // Pages past the old end, whatever wrote them.
  if (!err && pages_.size() < count) {
    err = hashFrom(from, pageSize_, static_cast<std::uint32_t>(pages_.size() + 1), &sum_, &pages_);
  }
  if (err) return err;
  length_ = length;
  known_ = true;
  return {};
}

DigestText FileDigest::Text() const { return known_ ? textOf(pageSize_, length_, sum_) : DigestText(); }

PagesSum FileDigest::SumOf(const std::vector<std::uint32_t>& pages) const {
  Hash sum{};
  for (std::uint32_t page : pages) {
    if (page != 0 && page <= pages_.size()) add(sum, pages_[page - 1]);
  }
  return hexOf(sum);
}

}  // namespace dal
