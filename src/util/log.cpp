#include "util/log.h"

#include "util/log_limiter.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace util::log {
namespace {

std::mutex g_mu;
// Guarded by g_mu: the logger that writes lines, the capture buffer. The
// logger is never destroyed: a thread may still log while the process ends.
std::shared_ptr<spdlog::logger>& loggerSlot() {
  static auto* slot = new std::shared_ptr<spdlog::logger>();
  return *slot;
}
bool g_capturing = false;
std::vector<std::string> g_captured;

std::shared_ptr<spdlog::logger> makeLogger(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("korvane", std::move(sink));
  logger->set_pattern("%Y/%m/%d %H:%M:%S.%f %v", spdlog::pattern_time_type::local);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// Standard error as the log file's fallback, written without ever waiting:
// a pipe that nobody reads (a service manager's, stalled) must not hold the
// log's lock, and every thread that logs, until it is read. Setting
// O_NONBLOCK on descriptor 2 would change the open file description it
// shares with other processes (the shell or service manager that started
// this one, its other children), so standard error is written through:
//   - a pipe or terminal: a description of its own, opened non-blocking
//     through /proc/self/fd/2; a line of up to PIPE_BUF bytes goes into a
//     pipe whole or not at all; when no such description can be had (no
//     /proc), descriptor 2 itself, PIPE_BUF bytes at a time and each only
//     after poll(2) found room (a line that size then goes whole; only
//     another process filling the same pipe in between could still make the
//     write wait);
//   - a socket (a service manager's stream): send(2) with MSG_DONTWAIT;
//   - a file: write(2), which waits for no reader.
// Either way a pipe whose reader has gone is found by poll(2) first and
// taken for full, instead of raising SIGPIPE. What part of a longer line
// went is remembered, and the rest finished before anything else goes
// there (tried again with each later line), so standard error holds whole
// lines. Descriptor 2 is looked at again (fstat) before each use: a process
// may point it elsewhere meanwhile.
class stderrFallback {
 public:
  enum class took { kWhole, kPart, kNothing };

  // text (whole lines): kWhole when it all went, kPart when part went and the
  // rest is kept to be finished, kNothing when none went (standard error full,
  // closed, or still finishing an earlier line).
  took Put(std::string_view text) {
    if (!Finish()) return took::kNothing;
    const std::size_t n = writeSome(text);
    if (n == text.size()) return took::kWhole;
    if (n == 0) return took::kNothing;
    rest_.assign(text.substr(n));
    return took::kPart;
  }

  // Writes what is left of a line standard error took in part; true when
  // nothing is left.
  bool Finish() {
    if (!refresh()) return false;
    if (rest_.empty()) return true;
    const std::size_t n = writeSome(rest_);
    rest_.erase(0, n);
    return rest_.empty();
  }

  bool Pending() const { return !rest_.empty(); }

  // FallBackThroughDescriptor2.
  void ThroughDescriptor2(bool on) {
    forget();
    throughDescriptor2_ = on;
  }

 private:
  enum class how { kNone, kOwn, kPoll, kSocket, kFile };

  // Looks at what descriptor 2 is; false when it is no open descriptor.
  bool refresh() {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) {
      forget();
      return false;
    }
    if (how_ != how::kNone && st.st_dev == dev_ && st.st_ino == ino_ && st.st_rdev == rdev_) return true;
    forget();
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    rdev_ = st.st_rdev;
    if (S_ISSOCK(st.st_mode)) {
      how_ = how::kSocket;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
      if (!throughDescriptor2_) own_ = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      how_ = own_ >= 0 ? how::kOwn : how::kPoll;
    } else {
      how_ = how::kFile;
    }
    return true;
  }

  void forget() {
    if (own_ >= 0) ::close(own_);
    own_ = -1;
    how_ = how::kNone;
    rest_.clear();  // the rest of a line belongs to the stream it began on
  }

  // Whether fd has room now and a reader (a pipe without one is taken for full).
  static bool room(int fd) {
    struct pollfd p {fd, POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc == 1 && (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
  }

  // Writes what it can of data without waiting; the number of bytes that went.
  std::size_t writeSome(std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const char* at = data.data() + done;
      const std::size_t left = data.size() - done;
      ssize_t n = -1;
      switch (how_) {
        case how::kOwn:
          if (done == 0 && !room(own_)) return 0;
          n = ::write(own_, at, left);
          break;
        case how::kPoll:
          if (!room(STDERR_FILENO)) return done;
          n = ::write(STDERR_FILENO, at, std::min<std::size_t>(left, PIPE_BUF));
          break;
        case how::kSocket:
          n = ::send(STDERR_FILENO, at, left, MSG_DONTWAIT | MSG_NOSIGNAL);
          break;
        case how::kFile:
          n = ::write(STDERR_FILENO, at, left);
          break;
        case how::kNone:
          return done;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return done;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  how how_ = how::kNone;
  int own_ = -1;  // kOwn: the non-blocking description of standard error's pipe or terminal
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  dev_t rdev_ = 0;
  std::string rest_;  // what is left of a line standard error took in part
  bool throughDescriptor2_ = false;
};

// The local time of t to the second, as the log's lines begin.
std::string stamp(spdlog::log_clock::time_point t) {
  const time_t secs = spdlog::log_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Lines that neither the log file nor standard error could take, counted
// until the log takes a line again, which the count's line goes before.
struct lostLines {
  std::uint64_t count = 0;
  spdlog::log_clock::time_point first{};
  spdlog::log_clock::time_point last{};

  void Add(spdlog::log_clock::time_point t) {
    if (count++ == 0) first = t;
    last = t;
  }
  // Adds the lines of later, lost after these.
  void Add(const lostLines& later) {
    if (later.count == 0) return;
    if (count == 0) first = later.first;
    count += later.count;
    last = later.last;
  }
  std::string Line() const {
    const std::string when =
        count == 1 ? fmt::format("at {}", stamp(first)) : fmt::format("from {} to {}", stamp(first), stamp(last));
    return fmt::format(
        "log: {} {} lost {}: the log file could not take {} and standard error took no more (full, or not read)",
        count, count == 1 ? "line was" : "lines were", when, count == 1 ? "it" : "them");
  }
};

// What the log file's fallback knows across files (a log opened again keeps
// it). Guarded by g_mu; never destroyed, as the logger.
struct fallbackState {
  stderrFallback err;
  lostLines lost;      // said nowhere yet
  lostLines unfiled;   // said on standard error only: the file is told too once it takes a line
};
fallbackState& fallback() {
  static auto* state = new fallbackState();
  return *state;
}

// The log file: each line written with one write(2), which leaves it whole
// or not at all. A line the file cannot take (a full disk) goes whole to
// standard error instead (stderrFallback: never waiting), where a service
// manager keeps it, and what part of it reached the file is cut off again,
// so that the next line starts a line. A line that neither takes is counted
// (lostLines), and the count said before the next line that goes anywhere;
// a count said on standard error only is written into the file as well,
// before the first line the file takes again, so that the file itself shows
// where it has a hole.
class fileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit fileSink(int fd) : fd_(fd) {}
  ~fileSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    fallbackState& state = fallback();
    if (state.err.Pending()) (void)state.err.Finish();
    if (state.unfiled.count > 0) {
      const std::string said = state.unfiled.Line();
      if (toFile(format(countOf(msg, said)))) state.unfiled = lostLines{};
    }
    if (state.lost.count > 0) {
      const std::string said = state.lost.Line();
      const went to = put(countOf(msg, said), state);
      if (to == went::kStderr) state.unfiled.Add(state.lost);
      if (to != went::kNowhere) state.lost = lostLines{};
    }
    if (put(msg, state) == went::kNowhere) state.lost.Add(msg.time);
  }
  void flush_() override {}

 private:
  enum class went { kFile, kStderr, kNowhere };

  // The line of text (which it points into) at msg's time.
  static spdlog::details::log_msg countOf(const spdlog::details::log_msg& msg, const std::string& text) {
    return spdlog::details::log_msg(msg.time, msg.source, msg.logger_name, msg.level, text);
  }
  spdlog::memory_buf_t format(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    return line;
  }

  // Writes line to the file whole; false when it could not, with what part
  // of it went cut off again.
  bool toFile(const spdlog::memory_buf_t& line) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size())) return true;
    if (n > 0) {
      // Appended: the line's part ends where the file's offset stands now.
      const off_t at = ::lseek(fd_, 0, SEEK_CUR);
      if (at >= n) (void)::ftruncate(fd_, at - n);
    }
    return false;
  }

  // Writes msg's line to the file, else to standard error.
  went put(const spdlog::details::log_msg& msg, fallbackState& state) {
    const spdlog::memory_buf_t line = format(msg);
    if (toFile(line)) return went::kFile;
    const std::string_view text(line.data(), line.size());
    return state.err.Put(text) != stderrFallback::took::kNothing ? went::kStderr : went::kNowhere;
  }

  const int fd_;
};

spdlog::logger& logger() {
  std::shared_ptr<spdlog::logger>& slot = loggerSlot();
  if (!slot) slot = makeLogger(std::make_shared<spdlog::sinks::stderr_sink_st>());
  return *slot;
}

// message with its control characters written as escapes, so that a value
// taken from a request cannot end the line and forge the next one: line feed
// "\n", carriage return "\r", tab "\t", any other "\x1b" and so on.
std::string escapeControls(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 16);
  for (char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

bool hasControls(std::string_view message) {
  for (char ch : message) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

Error OpenFile(const std::string& path) {
  // Mode 0644 when made here; appended to.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return PathError("open", path, errno);
  auto sink = std::make_shared<fileSink>(fd);
  std::lock_guard lock(g_mu);
  loggerSlot() = makeLogger(std::move(sink));
  return {};
}

namespace {
thread_local LimitScope* t_scope = nullptr;
}  // namespace

LimitScope::LimitScope(RateLimiter& limiter, std::string key, Mode mode)
    : LimitScope(Ref{&limiter, std::move(key), mode}) {}

LimitScope::LimitScope(Ref ref) : ref_(std::move(ref)), active_(ref_.limiter != nullptr), outer_(t_scope) {
  if (active_) t_scope = this;
}

LimitScope::~LimitScope() {
  if (active_) t_scope = outer_;
}

LimitScope::Ref LimitScope::Current() { return t_scope ? t_scope->ref_ : Ref{}; }

bool LimitScope::CutsValues() { return t_scope != nullptr && t_scope->ref_.mode == Mode::kRequest; }

void Write(std::string_view message, std::string_view kind) {
  if (LimitScope* scope = t_scope) {
    const LimitScope::Ref& ref = scope->ref_;
    // it writes what it admits unlimited
    if (ref.mode == LimitScope::Mode::kRequest && !kind.empty()) {
      std::string key;
      key.reserve(ref.key.size() + 1 + kind.size());
      key.append(ref.key).append(" ").append(kind);
      ref.limiter->WriteKind(key, ref.key, message);
    } else {
      ref.limiter->Write(ref.key, message);
    }
    return;
  }
  WriteUnlimited(message);
}

std::string Cut(std::string_view value) {
  if (value.size() <= kCutAbove) return std::string(value);
  std::size_t keep = kCutAbove;
  // Back off to the start of a UTF-8 character: continuation bytes are 10xxxxxx.
  for (std::size_t back = 0; back < 3 && keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xc0) == 0x80;
       ++back) {
    --keep;
  }
  return fmt::format("{}...(cut, {} bytes)", value.substr(0, keep), value.size());
}

void WriteUnlimited(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string escaped;
  if (hasControls(message)) {
    escaped = escapeControls(message);
    message = escaped;
  }
  std::lock_guard lock(g_mu);
  logger().info("{}", message);
  if (g_capturing) g_captured.emplace_back(message);
}

std::string Prefix(long long unix_seconds, long microseconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, microseconds);
}

void StartCapture() {
  std::lock_guard lock(g_mu);
  g_capturing = true;
  g_captured.clear();
}

void StopCapture() {
  std::lock_guard lock(g_mu);
  g_capturing = false;
}

std::vector<std::string> Captured() {
  std::lock_guard lock(g_mu);
  return g_captured;
}

void FallBackThroughDescriptor2(bool on) {
  std::lock_guard lock(g_mu);
  fallback().err.ThroughDescriptor2(on);
}

}  // namespace util::log
