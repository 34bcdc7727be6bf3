// The log file and its fallback to standard error: one entry one line in one
// write; a line the file cannot take whole goes whole to standard error,
// which the log never waits for (a pipe nobody reads); the lines neither
// takes are counted, and the count said once the log takes lines again.
#include "util/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../common/small_disk.h"
#include "../common/temp_tree.h"
#include "../common/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(LogFileTest, TheFileGetsOneLinePerEntry) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("korvane-log-test-" + std::to_string(::getpid()) + ".log");
  ASSERT_FALSE(util::log::OpenFile(path.string()));
  util::Logf("source name [{}] reported", "web1\n2026/01/01 00:00:00.000000 forged: line");
  util::Logf("after");
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(27), "source name [web1\\n2026/01/01 00:00:00.000000 forged: line] reported");
  EXPECT_EQ(lines[1].substr(27), "after");
}

// Standard error sent to a file for as long as this lives.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::filesystem::remove(path_);
  }
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  const std::string path_;
  int saved_ = -1;
};

// The lines of a file, their time prefix cut off.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line.size() >= 27 ? line.substr(27) : "!" + line);
  return out;
}

// Standard error sent into a pipe that nothing reads until the test does
// (Drain), for as long as this lives.
class StderrToPipe {
 public:
  StderrToPipe() {
    std::fflush(stderr);
    int fds[2] = {-1, -1};
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    // The test's own end: reading it never waits.
    ::fcntl(read_, F_SETFL, ::fcntl(read_, F_GETFL) | O_NONBLOCK);
  }
  ~StderrToPipe() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(read_);
  }
  StderrToPipe(const StderrToPipe&) = delete;
  StderrToPipe& operator=(const StderrToPipe&) = delete;

  // The bytes the pipe holds at most (64 KiB unless the system was told otherwise).
  int Capacity() const { return ::fcntl(STDERR_FILENO, F_GETPIPE_SZ); }
  // The bytes in the pipe now.
  int Held() const {
    int n = 0;
    return ::ioctl(read_, FIONREAD, &n) == 0 ? n : -1;
  }
  // What the pipe holds, read out.
  std::string Drain() {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(read_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return out;
      }
    }
  }
  // data written into the pipe as another writer would; it must fit.
  void Put(std::string_view data) { ASSERT_EQ(::write(STDERR_FILENO, data.data(), data.size()), ssize_t(data.size())); }

 private:
  int read_ = -1;
  int saved_ = -1;
};

// The process's file size limit, lowered by Set until Lift or the end of
// this object (the signal a write past it raises is ignored meanwhile): a
// write reaching past it writes what lies below it, one starting beyond it
// fails (EFBIG), as on a disk with that much room.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldAction_ = ::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    Lift();
    ::signal(SIGXFSZ, oldAction_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  void Set(rlim_t bytes) {
    struct rlimit r = saved_;
    r.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &r), 0);
  }
  void Lift() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  struct rlimit saved_ {};
  void (*oldAction_)(int) = SIG_DFL;
};

// The ways a log file runs out of room in these tests, each with a fresh log
// file: a file size limit (any user), and a small disk filled up (root only).
struct RoomCase {
  std::string name;
  std::string file;                    // the log file, not made yet
  std::function<void()> fill;          // leaves the file no room at all
  std::function<void()> leaveOnePage;  // leaves it room for one page (4096 bytes)
  std::function<void()> free;          // gives the room back
};

class RoomCases {
 public:
  explicit RoomCases(const std::string& dir) {
    cases_.push_back({"a file size limit", dir + "/limited.log", [this] { limit_.Set(Size(cases_[0].file)); },
                      [this] { limit_.Set(Size(cases_[0].file) + 4096); }, [this] { limit_.Lift(); }});
    if (::geteuid() != 0) return;
    disk_ = std::make_unique<korvane_test::SmallDisk>(dir + "/disk", 1 << 20);
    if (!disk_->Mounted()) return;
    const std::string spacer = dir + "/disk/spacer";
    cases_.push_back({"a disk that fills up", dir + "/disk/korvane-server.log", [this] { disk_->Fill(); },
                      [this, spacer] {
                        korvane_test::WriteFile(spacer, std::string(4096, 's'));
                        disk_->Fill();
                        std::filesystem::remove(spacer);
                      },
                      [this, spacer] {
                        std::filesystem::remove(spacer);
                        disk_->Free();
                      }});
  }
  const std::vector<RoomCase>& Cases() const { return cases_; }

 private:
  static rlim_t Size(const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<rlim_t>(n);
  }

  FileSizeLimit limit_;
  std::unique_ptr<korvane_test::SmallDisk> disk_;
  std::vector<RoomCase> cases_;
};

// The ways the log writes standard error without waiting for a reader.
struct StderrWay {
  const char* name;
  bool throughDescriptor2;
};
constexpr StderrWay kStderrWays[] = {{"through a description of its own", false},
                                     {"through descriptor 2, after poll found room", true}};

// Sets the way for as long as it lives.
class UseStderrWay {
 public:
  explicit UseStderrWay(const StderrWay& way) { util::log::FallBackThroughDescriptor2(way.throughDescriptor2); }
  ~UseStderrWay() { util::log::FallBackThroughDescriptor2(false); }
  UseStderrWay(const UseStderrWay&) = delete;
  UseStderrWay& operator=(const UseStderrWay&) = delete;
};

// Later tests log into a file of their own again.
void LogToAScratchFile() {
  const std::filesystem::path after =
      std::filesystem::temp_directory_path() / ("korvane-log-test-" + std::to_string(::getpid()) + "-after.log");
  ASSERT_FALSE(util::log::OpenFile(after.string()));
  std::filesystem::remove(after);
}

// The line that says how many lines were lost: its count, or -1 when line is no such line.
long LostCount(const std::string& line) {
  static const std::regex said(
      R"(log: (\d+) lines? (?:was|were) lost (?:at|from) \d{4}/\d\d/\d\d \d\d:\d\d:\d\d(?: to \d{4}/\d\d/\d\d \d\d:\d\d:\d\d)?: )"
      R"(the log file could not take (?:it|them) and standard error took no more \(full, or not read\))");
  std::smatch m;
  return std::regex_match(line, m, said) ? std::stol(m[1]) : -1;
}

// A line the log file cannot take (no room) goes whole to standard error,
// where a service manager keeps it, and the file keeps whole lines only:
// what part of the line it took is cut off again.
TEST(LogFileTest, ALineTheFileCannotTakeGoesWholeToStandardError) {
  korvane_test::TempTree tree;
  const std::filesystem::path tmp = tree.Path();
  const std::string longLine = "dal: [main.db] is lost " + std::string(6000, 'x') + " end";
  struct Case {
    const char* name;
    std::string file;  // the log file
    korvane_test::SmallDisk* disk;
  };
  std::unique_ptr<korvane_test::SmallDisk> disk;
  std::vector<Case> cases = {{"a device that is always full", "/dev/full", nullptr}};
  if (::geteuid() == 0) {
    disk = std::make_unique<korvane_test::SmallDisk>((tmp / "disk").string(), 1 << 20);
    if (disk->Mounted()) cases.push_back({"a disk that fills up", (tmp / "disk/korvane-server.log").string(), disk.get()});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrToFile err((tmp / "stderr.txt").string());
    ASSERT_FALSE(util::log::OpenFile(c.file));
    util::Logf("before");
    if (c.disk != nullptr) c.disk->Fill();
    util::Logf("{}", longLine);
    util::Logf("short");
    if (c.disk != nullptr) c.disk->Free();
    util::Logf("after");
    const std::string said = err.Text();
    // Whole lines, each with its time.
    if (c.disk == nullptr) {
      EXPECT_EQ(messages(said), (std::vector<std::string>{"before", longLine, "short", "after"})) << said;
    } else {
      // "short" may fit in the last page of the log file: wherever each line went, it went whole.
      const std::vector<std::string> file = messages(korvane_test::ReadFile(c.file));
      const std::vector<std::string> diverted = messages(said);
      EXPECT_EQ(diverted.empty() ? "" : diverted[0], longLine) << said;
      EXPECT_EQ(file.front(), "before");
      EXPECT_EQ(file.back(), "after");
      std::vector<std::string> all = file;
      all.insert(all.begin() + 1, diverted.begin(), diverted.end());
      std::sort(all.begin(), all.end());
      std::vector<std::string> want = {"before", longLine, "short", "after"};
      std::sort(want.begin(), want.end());
      EXPECT_EQ(all, want) << "every line whole, once";
    }
  }
  LogToAScratchFile();
}

// A fresh log file on a file system with room for only part of its first
// line: that part is cut off again, so once there is room the file starts
// with the next line, whole; the first went whole to standard error.
TEST(LogFileTest, APartOfTheFirstLineOfANewFileIsCutOffAgain) {
  korvane_test::TempTree tree;
  RoomCases rooms(tree.Path());
  const std::string first = "dal: [main.db] is lost " + std::string(6000, 'x') + " end";
  for (const RoomCase& c : rooms.Cases()) {
    SCOPED_TRACE(c.name);
    StderrToPipe err;  // a pipe: a file size limit would cut a file short
    ASSERT_FALSE(util::log::OpenFile(c.file));
    c.leaveOnePage();
    util::Logf("{}", first);
    c.free();
    util::Logf("next");
    const std::string file = korvane_test::ReadFile(c.file);
    EXPECT_EQ(messages(file), std::vector<std::string>{"next"}) << file.substr(0, 100);
    EXPECT_EQ(file.size(), 27u + 5u) << "the file holds the next line alone";
    EXPECT_EQ(messages(err.Drain()), std::vector<std::string>{first});
  }
  LogToAScratchFile();
}

// The log file full and standard error a pipe nobody reads: no log call
// waits for the pipe, in the thread that filled it or any other; standard
// error holds whole lines only (the shared description of descriptor 2
// left blocking, as the processes that share it expect), and once the file
// takes lines again, its first says how many were lost.
TEST(LogFileTest, StandardErrorNobodyReadsStopsNoThreadAndTheLostLinesAreCounted) {
  korvane_test::TempTree tree;
  RoomCases rooms(tree.Path());
  for (const StderrWay& way : kStderrWays) {
    for (const RoomCase& c : rooms.Cases()) {
      SCOPED_TRACE(std::string(way.name) + ", " + c.name);
      UseStderrWay use(way);
      StderrToPipe err;
      const int sharedFlags = ::fcntl(STDERR_FILENO, F_GETFL);
      std::filesystem::remove(c.file);  // a fresh file for each way
      ASSERT_FALSE(util::log::OpenFile(c.file));
      util::Logf("before");
      c.fill();
      const std::string pad(170, 'b');
      const int burst = 2 * err.Capacity() / 200 + 100;  // past the pipe's room twice over
      std::atomic<bool> burstDone{false};
      std::atomic<bool> otherDone{false};
      std::thread burster([&] {
        for (int i = 0; i < burst; ++i) util::Logf("burst {:05} {}", i, pad);
        burstDone = true;
      });
      // Another thread logs once the pipe is (all but) full.
      std::thread other([&] {
        korvane_test::WaitUntil([&] { return burstDone || err.Held() > err.Capacity() - 4096; });
        util::Logf("another thread");
        otherDone = true;
      });
      const bool returned = korvane_test::WaitUntil([&] { return burstDone && otherDone; });
      EXPECT_TRUE(returned) << "a log call waited for standard error to be read";
      std::string diverted;
      // Released by reading the pipe, should they be waiting for it.
      korvane_test::WaitUntil([&] {
        if (!returned) diverted += err.Drain();
        return burstDone && otherDone;
      });
      burster.join();
      other.join();
      EXPECT_EQ(::fcntl(STDERR_FILENO, F_GETFL), sharedFlags) << "descriptor 2's description is left as it was";
      diverted += err.Drain();
      c.free();
      util::Logf("after");
      const std::vector<std::string> file = messages(korvane_test::ReadFile(c.file));

      // Every line of standard error whole, none twice.
      EXPECT_TRUE(diverted.empty() || diverted.back() == '\n') << "a partial last line";
      const std::vector<std::string> onStderr = messages(diverted);
      std::set<std::string> seen;
      auto isOurs = [&](const std::string& m) {
        return m == "another thread" || (m.size() == 12 + pad.size() && m.starts_with("burst ") && m.ends_with(pad));
      };
      for (const std::string& m : onStderr) {
        EXPECT_TRUE(isOurs(m)) << "not a whole line: " << m.substr(0, 80);
        EXPECT_TRUE(seen.insert(m).second) << "twice: " << m.substr(0, 80);
      }
      // The file: before, what fit in its last page, the count, after.
      if (file.size() < 3) {
        ADD_FAILURE() << "the file holds " << file.size() << " lines";
        continue;
      }
      EXPECT_EQ(file.front(), "before");
      EXPECT_EQ(file.back(), "after");
      const long lost = LostCount(file[file.size() - 2]);
      EXPECT_GT(lost, 0) << file[file.size() - 2];
      std::size_t inFile = 0;
      for (std::size_t i = 1; i + 2 < file.size(); ++i) {
        EXPECT_TRUE(isOurs(file[i])) << file[i].substr(0, 80);
        EXPECT_TRUE(seen.insert(file[i]).second) << "twice: " << file[i].substr(0, 80);
        ++inFile;
      }
      EXPECT_EQ(static_cast<long>(inFile + onStderr.size()) + lost, burst + 1)
          << "each line kept once or counted lost: " << inFile << " in the file, " << onStderr.size()
          << " on standard error, " << lost << " said lost";
    }
  }
  LogToAScratchFile();
}

// Lines lost while the file has no room and standard error is full: their
// count gives the time of the first and of the last, goes to standard error
// once that is read again, and into the file too (which has the hole)
// before the first line the file takes again.
TEST(LogFileTest, TheCountOfLinesLostIsWrittenIntoTheFileOnceItTakesLinesAgain) {
  korvane_test::TempTree tree;
  RoomCases rooms(tree.Path());
  using Clock = std::chrono::system_clock;
  const auto now = [] { return Clock::to_time_t(Clock::now()); };
  const auto stamp = [](std::time_t t) { return util::log::Prefix(t, 0).substr(0, 19); };
  static const std::regex span(R"(lost from (\S+ \S+) to (\S+ \S+): )");
  for (const StderrWay& way : kStderrWays) {
    for (const RoomCase& c : rooms.Cases()) {
      SCOPED_TRACE(std::string(way.name) + ", " + c.name);
      UseStderrWay use(way);
      LogToAScratchFile();
      util::Logf("a count left by an earlier test goes here");
      StderrToPipe err;
      std::filesystem::remove(c.file);
      ASSERT_FALSE(util::log::OpenFile(c.file));
      util::Logf("before");
      // The file's first page filled up: a full disk leaves no room in it either.
      const std::string pad(4096 - std::filesystem::file_size(c.file) - 28, 'p');
      util::Logf("{}", pad);
      c.fill();
      err.Put(std::string(static_cast<std::size_t>(err.Capacity()), 'f'));  // standard error full
      const std::time_t firstFrom = now();
      util::Logf("lost first");
      const std::time_t firstTo = now();
      // The last in a later second than the first.
      ASSERT_TRUE(korvane_test::WaitUntil([&] { return now() > firstTo; }));
      const std::time_t lastFrom = now();
      util::Logf("lost last");
      const std::time_t lastTo = now();
      (void)err.Drain();
      util::Logf("diverted");  // the file has no room yet: to standard error, after the count
      const std::vector<std::string> onStderr = messages(err.Drain());
      c.free();
      util::Logf("after");
      const std::vector<std::string> file = messages(korvane_test::ReadFile(c.file));

      ASSERT_EQ(onStderr.size(), 2u) << ::testing::PrintToString(onStderr);
      EXPECT_EQ(LostCount(onStderr[0]), 2) << onStderr[0];
      EXPECT_EQ(onStderr[1], "diverted");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(onStderr[0], m, span)) << onStderr[0];
      EXPECT_TRUE(m[1] == stamp(firstFrom) || m[1] == stamp(firstTo)) << "the first lost line's time: " << m[1];
      EXPECT_TRUE(m[2] == stamp(lastFrom) || m[2] == stamp(lastTo)) << "the last lost line's time: " << m[2];
      ASSERT_EQ(file.size(), 4u) << "before, the pad, the count, after";
      EXPECT_EQ(file[0], "before");
      EXPECT_TRUE(file[1] == pad) << "the pad";
      EXPECT_EQ(file[2], onStderr[0]);
      EXPECT_EQ(file[3], "after");
    }
  }
  LogToAScratchFile();
}

// Rounds of loss: each time the file has no room and standard error is full
// for a line, then standard error is read again (it alone is told the count)
// and then, or only after the next round, the file takes lines again. Every
// count told to standard error alone reaches the file before its next line,
// in every round: none is dropped, none written twice.
TEST(LogFileTest, EveryRoundsCountToldToStandardErrorAloneReachesTheFile) {
  korvane_test::TempTree tree;
  RoomCases rooms(tree.Path());
  struct Case {
    const char* name;
    bool roomBetween;  // whether the file takes a line between the two rounds
  };
  constexpr Case kCases[] = {{"the file takes lines again after each round", true},
                             {"the file takes lines again only after the second round", false}};
  // Logs a line that ends the file at a page's end: a full disk then leaves
  // no room in its last page either.
  const auto fillThePage = [](const std::string& file) {
    std::size_t pad = 4096 - std::filesystem::file_size(file) % 4096;
    if (pad < 29) pad += 4096;
    util::Logf("{}", std::string(pad - 28, 'p'));
  };
  for (const StderrWay& way : kStderrWays) {
    for (const RoomCase& room : rooms.Cases()) {
      for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(way.name) + ", " + room.name + ", " + c.name);
        UseStderrWay use(way);
        LogToAScratchFile();
        StderrToPipe err;
        std::filesystem::remove(room.file);
        ASSERT_FALSE(util::log::OpenFile(room.file));
        std::vector<std::string> onStderr;
        // One round: a line lost, standard error read again and told the count.
        const auto loseOne = [&](const std::string& lost, const std::string& diverted) {
          room.fill();
          err.Put(std::string(static_cast<std::size_t>(err.Capacity()), 'f'));
          util::Logf("{}", lost);
          (void)err.Drain();
          util::Logf("{}", diverted);  // no room in the file yet: to standard error, after the count
          for (std::string& m : messages(err.Drain())) onStderr.push_back(std::move(m));
        };
        util::Logf("before");
        fillThePage(room.file);
        loseOne("lost 1", "diverted 1");
        if (c.roomBetween) {
          room.free();
          util::Logf("between");
          fillThePage(room.file);
        }
        loseOne("lost 2", "diverted 2");
        room.free();
        util::Logf("after");

        ASSERT_EQ(onStderr.size(), 4u) << ::testing::PrintToString(onStderr);
        EXPECT_EQ(LostCount(onStderr[0]), 1) << onStderr[0];
        EXPECT_EQ(onStderr[1], "diverted 1");
        EXPECT_EQ(LostCount(onStderr[2]), 1) << onStderr[2];
        EXPECT_EQ(onStderr[3], "diverted 2");
        // The file without its pads: where it has a hole, the count of it, once.
        std::vector<std::string> file;
        for (std::string& m : messages(korvane_test::ReadFile(room.file))) {
          if (m.find_first_not_of('p') != std::string::npos) file.push_back(std::move(m));
        }
        if (c.roomBetween) {
          EXPECT_EQ(file, (std::vector<std::string>{"before", onStderr[0], "between", onStderr[2], "after"}));
        } else {
          // Both rounds' counts in one line, as standard error was told them.
          ASSERT_EQ(file.size(), 3u) << ::testing::PrintToString(file);
          EXPECT_EQ(file[0], "before");
          EXPECT_EQ(LostCount(file[1]), 2) << file[1];
          EXPECT_EQ(file[2], "after");
        }
      }
    }
  }
  LogToAScratchFile();
}

// A line longer than the room left in standard error's pipe goes in part;
// its rest goes before anything else once the pipe is read, a line lost
// meanwhile is said there, and standard error holds whole lines.
TEST(LogFileTest, ALineStandardErrorTookInPartIsFinishedFirst) {
  for (const StderrWay& way : kStderrWays) {
    SCOPED_TRACE(way.name);
    UseStderrWay use(way);
    StderrToPipe err;
    ASSERT_FALSE(util::log::OpenFile("/dev/full"));
    const std::string filler = std::string(static_cast<std::size_t>(err.Capacity()) - 2 * 4096 - 1, 'f') + "\n";
    err.Put(filler);
    const std::string longLine = "long " + std::string(static_cast<std::size_t>(err.Capacity()), 'l');
    std::atomic<bool> done{false};
    std::thread writer([&] {
      util::Logf("{}", longLine);  // in part: the pipe has two pages of room
      util::Logf("lost");          // none: the long line's rest goes first
      done = true;
    });
    const bool returned = korvane_test::WaitUntil([&] { return done.load(); });
    EXPECT_TRUE(returned) << "a log call waited for standard error to be read";
    std::string got;
    korvane_test::WaitUntil([&] {
      if (!returned) got += err.Drain();
      return done.load();
    });
    writer.join();
    ASSERT_TRUE(returned);
    got += err.Drain();
    util::Logf("next");
    got += err.Drain();
    ASSERT_TRUE(got.starts_with(filler));
    const std::vector<std::string> said = messages(got.substr(filler.size()));
    ASSERT_EQ(said.size(), 3u) << got.substr(filler.size(), 200);
    EXPECT_EQ(said[0], longLine);
    EXPECT_EQ(LostCount(said[1]), 1) << said[1];
    EXPECT_EQ(said[2], "next");
    EXPECT_TRUE(got.ends_with("\n"));
  }
  LogToAScratchFile();
}

}  // namespace
