#include "util/log.h"

#include "util/log_limiter.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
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

// Writes the whole of data to fd, going on after a short write.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The log file: each line written with one write(2), which leaves it whole
// or not at all. A line the file cannot take (a full disk) goes whole to
// standard error instead, where a service manager keeps it, and what part of
// it reached the file is cut off again, so that the next line starts a line.
class fileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit fileSink(int fd) : fd_(fd) {}
  ~fileSink() override { ::close(fd_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const std::string_view text(line.data(), line.size());
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n == static_cast<ssize_t>(text.size())) return;
    if (n > 0) {
      // Appended: the line's part ends where the file's offset stands now.
      const off_t at = ::lseek(fd_, 0, SEEK_CUR);
      if (at >= n) (void)::ftruncate(fd_, at - n);
    }
    writeAll(STDERR_FILENO, text);
  }
  void flush_() override {}

 private:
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

}  // namespace util::log
