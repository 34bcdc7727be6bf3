#include "agent/tac.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace agent {
namespace {

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Fills buf completely from offset with one read.
util::Error readFullAt(int fd, const std::string& path, std::string* buf, std::size_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buf->data(), buf->size(), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && static_cast<std::size_t>(n) == buf->size()) return {};
  if (n < 0) return util::PathError("read", path, errno);
  return util::Error::Format("unexpected number of bytes read ({}/{})", n, buf->size());
}

}  // namespace

long LastIndexByte(std::string_view block, char c, long start) {
  for (long i = start; i >= 0; --i) {
    if (block[static_cast<std::size_t>(i)] == c) return i;
  }
  return -1;
}

BlockResult ProcessBlock(std::string_view block, const TailCB& cb, bool at_file_start) {
  long end = LastIndexByte(block, '\n', static_cast<long>(block.size()) - 1);
  if (end < 0) return {block.size(), true};
  for (;;) {
    long before = LastIndexByte(block, '\n', end - 1);
    if (before < 0) {
      if (at_file_start) {
        cb(block.substr(0, static_cast<std::size_t>(end)));
        return {0, false};
      }
      return {static_cast<std::size_t>(end) + 1, true};
    }
    std::string_view line = block.substr(static_cast<std::size_t>(before) + 1, static_cast<std::size_t>(end - before - 1));
    if (!cb(line)) return {0, false};
    end = before;
  }
}

util::Error Tac(const std::string& path, const TailCB& cb, const std::function<void()>& on_long_line,
                std::size_t block_size) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer.
  File f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.fd() < 0) return util::PathError("open", path, errno);
  struct stat st {};
  if (fstat(f.fd(), &st) != 0) return util::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return util::Error::Format("skipping {}: not a regular file", path);
  std::size_t pos = static_cast<std::size_t>(st.st_size);
  if (pos == 0) return {};

  std::string block(block_size, '\0');
  std::size_t carry = 0;
  // While skipping, the bytes just before pos belong to an over-long line
  // whose start (the line feed in front of it) has not been found yet.
  bool skipping = false;
  auto longLine = [&] {
    if (on_long_line) on_long_line();
    skipping = true;
  };
  // Hands over the part of span that lies in front of the skipped line.
  auto afterSkip = [&](std::string_view span, bool at_start) -> BlockResult {
    long lf = LastIndexByte(span, '\n', static_cast<long>(span.size()) - 1);
    if (lf < 0) return {0, true};  // still inside the long line
    skipping = false;
    return ProcessBlock(span.substr(0, static_cast<std::size_t>(lf) + 1), cb, at_start);
  };

  while (pos + carry >= block_size) {
    pos = pos + carry - block_size;
    if (auto err = readFullAt(f.fd(), path, &block, pos)) return err;
    BlockResult r = skipping ? afterSkip(block, false) : ProcessBlock(block, cb, false);
    if (!r.go_on) return {};
    if (r.carry >= block_size) {
      // No line feed before the block's last byte: the line does not fit.
      longLine();
      r.carry = 0;
    }
    carry = r.carry;
  }
  std::string head(pos + carry, '\0');
  if (head.empty()) return {};
  if (auto err = readFullAt(f.fd(), path, &head, 0)) return err;
  if (skipping) afterSkip(head, true);
  else ProcessBlock(head, cb, true);
  return {};
}

}  // namespace agent
