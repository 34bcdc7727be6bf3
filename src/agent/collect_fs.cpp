/*
 * Finds the mount points to sample in /etc/mtab text, asks statfs about each, and turns the block
 * and inode counts into byte and inode figures. It then sends five sys.fs.* samples per mount.
 * Each mount that gets reported is added to the caller's set. A mount whose statfs call fails
 * sends nothing and is left out of the set.
 */
#include "agent/collect_fs.h"

#include <sys/statfs.h>

#include "agent/text.h"

namespace agent {
namespace {

std::string decodeBlanks(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size();) {
    // Only the exact four-character sequence "\040" becomes a blank, and any other backslash is
    // copied as it stands. So "/mnt/my\040disk" gives "/mnt/my disk".
    if (field.compare(i, 4, "\\040") == 0) {
      out.push_back(' ');
      i += 4;
    } else {
      out.push_back(field[i++]);
    }
  }
  return out;
}

std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::vector<std::string> GoodFilesystems(std::string_view mtab_text, const std::optional<std::regex>& blacklist) {
  std::vector<std::string> mounts;
  for (auto line : SplitLines(mtab_text)) {
    auto f = Fields(line);
    if (f.size() < 2) continue;
    std::string_view dev = f[0];
    // A local device must be longer than "/dev/" itself. A device field holding ":/", such as
    // "host:/export", counts as a network file system.
    bool local = dev.size() > 5 && dev.starts_with("/dev/");
    bool network = dev.find(":/") != std::string_view::npos;
    if (!local && !network) continue;
    std::string mount = decodeBlanks(f[1]);
    // The blacklist is matched against the decoded mount point, with its blanks restored.
    if (blacklist && std::regex_search(mount, *blacklist)) continue;
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

FsFigures ComputeFsFigures(const StatfsCounts& c) {
  FsFigures f;
  // Example: blocks 1000, bfree 300, bavail 250 and block_size 4096 give used 700*4096, reserved
  // 50*4096 and free 250*4096 bytes.
  f.used = minus(c.blocks, c.bfree) * c.block_size;
  f.reserved = minus(c.bfree, c.bavail) * c.block_size;
  f.free = c.bavail * c.block_size;
  f.inodes_used = minus(c.files, c.ffree);
  f.inodes_free = c.ffree;
  return f;
}

void ReportFsFigures(const std::string& m, const FsFigures& f, TimePoint at, MetricSink& sink) {
  sink.Report("sys.fs.bytes.used:" + m, at, static_cast<double>(f.used));
  sink.Report("sys.fs.bytes.reserved:" + m, at, static_cast<double>(f.reserved));
  sink.Report("sys.fs.bytes.free:" + m, at, static_cast<double>(f.free));
  sink.Report("sys.fs.inodes.used:" + m, at, static_cast<double>(f.inodes_used));
  sink.Report("sys.fs.inodes.free:" + m, at, static_cast<double>(f.inodes_free));
}

void ReportFs(const std::optional<std::regex>& blacklist, MetricSink& sink, std::set<std::string>* mounts) {
  std::string text;
  if (!ReadFileLogged("/etc/mtab", &text)) return;
  for (const auto& mount : GoodFilesystems(text, blacklist)) {
    TimePoint at = Clock::now();
    struct statfs st {};
    if (statfs(mount.c_str(), &st) != 0) continue;  // skipped silently
    StatfsCounts c{static_cast<std::uint64_t>(st.f_bsize), st.f_blocks, st.f_bfree, st.f_bavail, st.f_files,
                   st.f_ffree};
    ReportFsFigures(mount, ComputeFsFigures(c), at, sink);
    mounts->insert(mount);
  }
}

}  // namespace agent
