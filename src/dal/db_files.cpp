#include "dal/db_files.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "util/error.h"

namespace dal {
namespace {

// The directory part of path ("" for none).
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Makes dir when it is gone (mode 0700, as the storage directory is made:
// the databases hold passwords in the clear); its parent must exist.
util::Error ensureDirectory(const std::string& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return util::PathError("mkdir", dir, errno);
  return {};
}

void syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// The identity of the file at path under dirfd (flags: statx's), errno set
// when there is none.
std::optional<FileIdentity> identityOf(int dirfd, const char* path, int flags) {
  struct statx st {};
  if (::statx(dirfd, path, flags, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  FileIdentity id{makedev(st.stx_dev_major, st.stx_dev_minor), static_cast<ino_t>(st.stx_ino), 0};
  if ((st.stx_mask & STATX_BTIME) != 0) {
    id.born = static_cast<std::int64_t>(st.stx_btime.tv_sec) * 1'000'000'000 + st.stx_btime.tv_nsec;
  }
  return id;
}

// Writes content to a new file at path (0600), synced unless told not to;
// false when it could not.
bool writeSynced(const std::string& path, const std::string& content, bool sync = true) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = (!sync || ::fsync(fd) == 0) && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) (void)::unlink(path.c_str());
  return ok;
}

// The "key value" lines of a small text file (keys are single words; the
// value is the rest of the line); empty when it cannot be read.
std::vector<std::pair<std::string, std::string>> readFields(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string text;
  if (ReadSmallFile(path, &text)) return out;
  std::string_view rest(text);
  for (int n = 0; n < 32 && !rest.empty(); ++n) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    out.emplace_back(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
  }
  return out;
}

std::string field(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return {};
}

// What a file that should be a small regular one is instead, in words; "" when it is one.
std::string notSmallRegular(const struct stat& st) {
  if (S_ISFIFO(st.st_mode)) return "a FIFO, not a regular file";
  if (S_ISSOCK(st.st_mode)) return "a socket, not a regular file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device, not a regular file";
  if (S_ISDIR(st.st_mode)) return "a folder, not a regular file";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_size > static_cast<off_t>(kMaxSmallFile)) {
    return fmt::format("{} bytes, more than such a file ever holds ({} at most)", st.st_size, kMaxSmallFile);
  }
  return {};
}

}  // namespace

util::Error ReadSmallFile(const std::string& path, std::string* text) {
  text->clear();
  // Never waits: a FIFO opens at once and is refused; never follows a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) return util::Error::Format("{} is a symbolic link, not a regular file", path);
    return util::PathError("open", path, errno);
  }
  struct stat st {};
  util::Error err;
  if (::fstat(fd, &st) != 0) {
    err = util::PathError("stat", path, errno);
  } else if (const std::string what = notSmallRegular(st); !what.empty()) {
    err = util::Error::Format("{} is {}", path, what);
  } else {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = util::PathError("read", path, errno);
        break;
      }
      if (n == 0) break;
      text->append(buf, static_cast<std::size_t>(n));
      if (text->size() > kMaxSmallFile) {
        err = util::Error::Format("{} is more than {} bytes", path, kMaxSmallFile);
        break;
      }
    }
  }
  ::close(fd);
  if (err) text->clear();
  return err;
}

namespace {

// A non-negative decimal number up to max, or none (never one wrapped).
std::optional<std::uint64_t> number(const std::string& text,
                                    std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : text) {
    if (std::isdigit(static_cast<unsigned char>(ch)) == 0) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (n > (max - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::string identityFields(const FileIdentity& id, std::string_view prefix) {
  return fmt::format("{0}device {1}\n{0}inode {2}\n{0}born {3}\n", prefix, static_cast<std::uint64_t>(id.dev),
                     static_cast<std::uint64_t>(id.ino), id.born);
}

std::optional<FileIdentity> readIdentity(const std::vector<std::pair<std::string, std::string>>& fields,
                                         const std::string& prefix) {
  const auto dev = number(field(fields, prefix + "device"));
  const auto ino = number(field(fields, prefix + "inode"));
  const auto born = number(field(fields, prefix + "born"), std::numeric_limits<std::int64_t>::max());
  if (!dev || !ino || !born) return std::nullopt;
  return FileIdentity{static_cast<dev_t>(*dev), static_cast<ino_t>(*ino), static_cast<std::int64_t>(*born)};
}

// The name kept in directory's kFolderNameFile; empty when none can be read.
std::string readFolderName(const std::string& directory) {
  const std::string name = field(readFields(directory + kFolderNameFile), "folder");
  const bool ok = name.size() == 32 && std::all_of(name.begin(), name.end(), [](unsigned char ch) {
                    return std::isdigit(ch) != 0 || (ch >= 'a' && ch <= 'f');
                  });
  return ok ? name : std::string();
}

// backupInto's copy itself.
util::Error copyInto(sqlite::Database& from, const std::string& path, WrittenBack* copy) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return util::PathError("create", path, errno);
  copy->made = identityOf(fd, "", AT_EMPTY_PATH).value_or(FileIdentity{});
  // Pinned by a path-only descriptor: closing it later releases none of the
  // locks a connection of this process holds on the file, as closing any
  // other descriptor of it would.
  const int pin = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  ::close(fd);  // before any connection locks the file
  if (pin < 0) return util::PathError("open", path, errno);
  copy->pin = std::shared_ptr<const int>(new int(pin), [](const int* p) {
    ::close(*p);
    delete p;
  });
  if (identityOf(pin, "", AT_EMPTY_PATH) != copy->made) {
    return util::Error::Format("create {}: replaced while it was made", path);
  }
  sqlite::SqlError err;
  sqlite::OpenOptions how;
  how.regexp = false;
  how.create = false;
  sqlite::Database to = sqlite::Database::Open(path, &err, how);
  if (err) return util::Error::Format("open {}: {}", path, err);
  // The copy's writes are synced at its commit (synchronous = FULL, the default).
  sqlite3_backup* b = sqlite3_backup_init(to.Raw(), "main", from.Raw(), "main");
  if (b == nullptr) return util::Error::Format("backup into {}: {}", path, to.LastError());
  const int rc = sqlite3_backup_step(b, -1);
  (void)sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return util::Error::Format("backup into {}: {}", path, sqlite3_errstr(rc));
  to.Close();
  return {};
}

// Copies what from holds into the new file at path (made here, 0600, synced):
// copy->made is that file and copy->pin holds it. A file left at path by a
// copy cut short goes first; a copy that fails goes too.
util::Error backupInto(sqlite::Database& from, const std::string& path, WrittenBack* copy) {
  (void)::unlink(path.c_str());
  util::Error err = copyInto(from, path, copy);
  if (err) {
    copy->path = path;
    RemoveWrittenBack(*copy);
  }
  return err;
}

std::string utcStamp(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  char stamp[32] = "";
  if (::gmtime_r(&t, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return stamp;
}

// Puts a file under the name "<target>.<kind>-<UTC stamp of now>", or, while
// that is taken, the same with "-2", "-3"... after it (up to "-100"):
// place(path) puts it there and returns 0, or the errno that kept it out
// (EEXIST: the name is taken). *path is the name it went under, or the last
// one tried; 0 or that errno is returned.
template <typename Place>
int placeStamped(const std::string& target, std::string_view kind, std::chrono::system_clock::time_point now,
                 std::string* path, Place place) {
  const std::string stamp = utcStamp(now);
  for (int n = 1;; ++n) {
    *path = fmt::format("{}.{}-{}{}", target, kind, stamp, n > 1 ? fmt::format("-{}", n) : std::string());
    const int err = place(*path);
    if (err != EEXIST || n >= 100) return err;
  }
}

// Gives the whole copy at writing its name, never replacing a file: target
// when tryTarget and it is free, else target + ".kept-<stamp>" (and "-2",
// "-3"... when taken). copy->path and copy->atPath are set; writing is gone
// either way.
util::Error nameCopy(const std::string& writing, const std::string& target, bool tryTarget,
                     std::chrono::system_clock::time_point now, WrittenBack* copy) {
  copy->path = target;
  copy->atPath = tryTarget;
  if (tryTarget && ::renameat2(AT_FDCWD, writing.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (tryTarget && errno != EEXIST) {
    const util::Error err = util::PathError("rename", writing, errno);
    (void)::unlink(writing.c_str());
    return err;
  }
  copy->atPath = false;
  const int renameErr = placeStamped(target, "kept", now, &copy->path, [&writing](const std::string& path) {
    return ::renameat2(AT_FDCWD, writing.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  });
  if (renameErr == 0) return {};
  const util::Error err = util::PathError("rename", writing, renameErr);
  (void)::unlink(writing.c_str());
  return err;
}

// What SQLite adds to a database's name for its journals and index, in the
// order they are named.
constexpr const char* kJournalSuffixes[] = {"-wal", "-shm", "-journal"};

// A journal or index beside a database file, or a copy still being
// written: not a database of its own.
bool isJournalName(const std::string& name) {
  return std::any_of(std::begin(kJournalSuffixes), std::end(kJournalSuffixes),
                     [&name](const char* suffix) { return name.ends_with(suffix); }) ||
         name.ends_with(".writing-back");
}

// A copy or mark found, with what orders it: the time and number its name
// ends with ("<UTC time>" or "<UTC time>-N"; none: undated), then its
// modification time.
struct keptFile {
  KeptCopy copy;
  std::string stamp;  // "YYYYMMDDTHHMMSSZ"; empty when the name tells none
  long number = 1;    // the "-N" made later in the same second
  struct timespec modified {};
};

bool newerThan(const keptFile& a, const keptFile& b) {
  if (a.stamp.empty() != b.stamp.empty()) return !a.stamp.empty();  // a dated one before an undated one
  if (a.stamp != b.stamp) return a.stamp > b.stamp;                 // the UTC stamps sort as they were made
  if (a.number != b.number) return a.number > b.number;
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
  return a.copy.path < b.copy.path;
}

// Reads "YYYYMMDDTHHMMSSZ" or "YYYYMMDDTHHMMSSZ-N" (what follows the last
// ".kept-" or ".lost-" of a name) into f; an undated f otherwise.
void readStamp(std::string_view tail, keptFile* f) {
  constexpr std::string_view kShape = "99999999T999999Z";
  if (tail.size() < kShape.size()) return;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == '9' ? std::isdigit(static_cast<unsigned char>(tail[i])) != 0 : tail[i] == kShape[i];
    if (!ok) return;
  }
  std::string_view rest = tail.substr(kShape.size());
  long number = 1;
  if (!rest.empty()) {
    if (rest.size() < 2 || rest.size() > 4 || rest[0] != '-') return;
    number = 0;
    for (char ch : rest.substr(1)) {
      if (std::isdigit(static_cast<unsigned char>(ch)) == 0) return;
      number = number * 10 + (ch - '0');
    }
  }
  f->stamp = std::string(tail.substr(0, kShape.size()));
  f->number = number;
  const std::string& t = f->stamp;
  f->copy.when = fmt::format("{}-{}-{} {}:{}:{} UTC", t.substr(0, 4), t.substr(4, 2), t.substr(6, 2), t.substr(9, 2),
                             t.substr(11, 2), t.substr(13, 2));
}

// The copies and marks of database name kept in dir, added to out; when
// onlyFor is given, the marks for another storage folder are left out.
void findKept(const std::string& dir, const std::string& name, std::vector<keptFile>* out,
              const StorageFolder* onlyFor = nullptr) {
  const std::string kept = name + ".kept-";
  const std::string lost = name + ".lost-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if ((!file.starts_with(kept) && !file.starts_with(lost)) || isJournalName(file)) continue;
    keptFile f;
    f.copy.path = dir + file;
    // The last of its ".kept-" and ".lost-" says what it is and when it was made.
    const std::size_t k = file.rfind(".kept-");
    const std::size_t l = file.rfind(".lost-");
    const std::size_t at = l != std::string::npos && (k == std::string::npos || l > k) ? l : k;
    f.copy.lost = at == l;
    if (f.copy.lost && onlyFor != nullptr && !MarkIsFor(f.copy.path, *onlyFor)) continue;
    readStamp(std::string_view(file).substr(at + std::string_view(".kept-").size()), &f);
    struct stat st {};
    if (::stat(f.copy.path.c_str(), &st) == 0) f.modified = st.st_mtim;
    out->push_back(std::move(f));
  }
}

// The copies and marks of database name that folder's servers kept in a
// fallback folder others may share: those named by folder's name, and those
// of an earlier version (named by no folder's name) that may be its own:
// every copy, and the marks that stand for it (MarkIsFor).
void findKeptInFallback(const std::string& fallback, const std::string& name, const StorageFolder& folder,
                        std::vector<keptFile>* out) {
  findKept(fallback, name, out, &folder);
  if (!folder.name.empty()) findKept(fallback, NameInFallback(folder, name), out);
}

// A series file in dir ("NN/NNNNN.db"; "" for none).
std::string anySeriesFile(const std::string& dir) {
  for (int n = 0; n < 100; ++n) {
    const std::string sub = fmt::format("{}{:02}", dir, n);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(sub, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() <= 3 || !name.ends_with(".db")) continue;
      const std::string_view id(name.data(), name.size() - 3);
      if (std::all_of(id.begin(), id.end(), [](unsigned char ch) { return std::isdigit(ch) != 0; })) {
        return sub + "/" + name;
      }
    }
  }
  return {};
}

// The journals of database name that a start moved aside in dir
// ("<name>-wal.orphaned-...", then "-shm", "-journal"; each by name).
std::vector<std::string> orphanedJournals(const std::string& dir, const std::string& name) {
  std::vector<std::pair<std::size_t, std::string>> found;  // the suffix's place, the path
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    for (std::size_t i = 0; i < std::size(kJournalSuffixes); ++i) {
      if (file.starts_with(name + kJournalSuffixes[i] + ".orphaned-")) found.emplace_back(i, dir + file);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

}  // namespace

std::vector<DataWithoutDatabase> FindDataWithoutDatabase(const std::string& directory,
                                                         const std::string& fallbackDirectory,
                                                         const StorageFolder& folder) {
  std::vector<DataWithoutDatabase> out;
  for (const char* name : {"main.db", "alert.db"}) {
    DataWithoutDatabase d{name, directory + name, {}, {}, {}};
    struct stat st {};
    if (::stat(d.path.c_str(), &st) == 0 || errno != ENOENT) continue;
    std::vector<keptFile> found;
    findKept(directory, name, &found);
    if (!fallbackDirectory.empty() && fallbackDirectory != directory) findKeptInFallback(fallbackDirectory, name, folder, &found);
    std::sort(found.begin(), found.end(), newerThan);
    for (keptFile& f : found) d.kept.push_back(std::move(f.copy));
    if (d.name == "main.db") d.seriesFile = anySeriesFile(directory);
    d.orphaned = orphanedJournals(directory, d.name);
    if (!d.kept.empty() || !d.seriesFile.empty() || !d.orphaned.empty()) out.push_back(std::move(d));
  }
  return out;
}

std::vector<KeptCopy> LostMarksOf(const std::string& directory, const std::string& fallbackDirectory,
                                  const std::string& name, const StorageFolder& folder) {
  std::vector<keptFile> found;
  findKept(directory, name, &found);
  if (!fallbackDirectory.empty() && fallbackDirectory != directory) findKeptInFallback(fallbackDirectory, name, folder, &found);
  std::erase_if(found, [](const keptFile& f) { return !f.copy.lost; });
  std::sort(found.begin(), found.end(), newerThan);
  std::vector<KeptCopy> out;
  for (keptFile& f : found) out.push_back(std::move(f.copy));
  return out;
}

bool Missing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::vector<std::string> JournalsAt(const std::string& path) {
  std::vector<std::string> out;
  for (const char* suffix : kJournalSuffixes) {
    if (!Missing(path + suffix)) out.push_back(path + suffix);
  }
  return out;
}

std::vector<MovedJournal> MoveJournalsAside(const std::string& path, std::chrono::system_clock::time_point now) {
  const std::vector<std::string> journals = JournalsAt(path);
  if (journals.empty()) return {};
  const std::string dir = directoryOf(path);
  const std::string record = HeldRecordPath(dir + "/", path.substr(dir.size() + 1));
  const bool withRecord = !Missing(record);
  // One "<time>[-N]" for all, so that the record tells whose they are.
  const std::string stamp = utcStamp(now);
  std::string suffix;
  for (int n = 1; n <= 100 && suffix.empty(); ++n) {
    const std::string s = n > 1 ? fmt::format("{}-{}", stamp, n) : stamp;
    const bool free = std::all_of(journals.begin(), journals.end(),
                                  [&s](const std::string& j) { return Missing(j + ".orphaned-" + s); }) &&
                      (!withRecord || Missing(record + ".orphaned-" + s));
    if (free) suffix = s;
  }
  auto moveTo = [](const std::string& from, const std::string& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  };
  std::vector<MovedJournal> out;
  for (const std::string& journal : journals) {
    MovedJournal m{journal, {}, {}};
    int err = EEXIST;
    if (!suffix.empty()) {
      m.to = journal + ".orphaned-" + suffix;
      err = moveTo(journal, m.to);
    }
    // Taken meanwhile: one of its own (no record then tells whose it is).
    if (err == EEXIST) {
      err = placeStamped(journal, "orphaned", now, &m.to, [&](const std::string& to) { return moveTo(journal, to); });
    }
    if (err != 0) m.err = util::PathError("rename", journal, err);
    out.push_back(std::move(m));
  }
  // A record that cannot go with them stays: the start that finds the
  // journals then cannot tell whose they are, and says so.
  if (withRecord && !suffix.empty()) (void)moveTo(record, record + ".orphaned-" + suffix);
  syncDirectory(dir);
  return out;
}

OrphanedSet::Whose OrphanedSet::Of(const std::string& name, const std::optional<FileIdentity>& id,
                                   const Holds& holds) const {
  if (!held || !id) return Whose::kUnknown;
  if (held->file != name) return Whose::kAnother;
  const auto wal = std::find_if(journals.begin(), journals.end(),
                                [](const std::string& j) { return j.find("-wal.orphaned-") != std::string::npos; });
  if (!KnownByRecord(*held, *id, holds, wal == journals.end() ? "" : *wal)) return Whose::kUnknown;
  // Its write-ahead journal must be the one the server had beside it.
  if (wal == journals.end()) return Whose::kIts;
  if (!held->wal) return Whose::kUnknown;
  return IdentityAt(*wal) == held->wal ? Whose::kIts : Whose::kAnother;
}

bool KnownByRecord(const HeldFile& record, const FileIdentity& id, const OrphanedSet::Holds& holds,
                   const std::string& wal) {
  return record.digest.empty() ? SameFile(record.id, id) : holds(record, wal);
}

std::vector<OrphanedSet> OrphanedSetsOf(const std::string& directory, const std::string& name) {
  std::vector<std::pair<keptFile, OrphanedSet>> sets;
  auto setOf = [&sets](const std::string& suffix) -> OrphanedSet& {
    for (auto& [order, set] : sets) {
      if (set.suffix == suffix) return set;
    }
    keptFile order;
    readStamp(suffix, &order);
    order.copy.path = suffix;
    OrphanedSet set;
    set.suffix = suffix;
    return sets.emplace_back(std::move(order), std::move(set)).second;
  };
  std::vector<std::pair<std::size_t, std::string>> journals;  // the suffix's place, the path
  std::error_code ec;
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    const std::string record = name + ".held.orphaned-";
    if (file.starts_with(record)) {
      OrphanedSet& set = setOf(file.substr(record.size()));
      set.record = directory + file;
      set.held = ReadHeld(set.record);
      continue;
    }
    for (std::size_t i = 0; i < std::size(kJournalSuffixes); ++i) {
      const std::string prefix = name + kJournalSuffixes[i] + ".orphaned-";
      if (file.starts_with(prefix)) journals.emplace_back(i, directory + file);
    }
  }
  std::sort(journals.begin(), journals.end());
  for (auto& [i, path] : journals) {
    setOf(path.substr(path.rfind(".orphaned-") + std::string_view(".orphaned-").size())).journals.push_back(path);
  }
  std::erase_if(sets, [](const auto& s) { return s.second.journals.empty(); });  // a record alone
  std::sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) { return newerThan(a.first, b.first); });
  std::vector<OrphanedSet> out;
  for (auto& s : sets) out.push_back(std::move(s.second));
  return out;
}

std::vector<MovedJournal> GiveBack(const std::string& path, const OrphanedSet& set) {
  std::vector<MovedJournal> stuck;
  for (const std::string& journal : set.journals) {
    MovedJournal m{journal, journal.substr(0, journal.rfind(".orphaned-")), {}};
    if (::renameat2(AT_FDCWD, m.from.c_str(), AT_FDCWD, m.to.c_str(), RENAME_NOREPLACE) != 0) {
      m.err = util::PathError("rename", m.from, errno);
      stuck.push_back(std::move(m));
    }
  }
  if (stuck.empty() && !set.record.empty()) (void)::unlink(set.record.c_str());
  syncDirectory(directoryOf(path));
  return stuck;
}

std::pair<std::string, util::Error> SetAside(const std::string& path, const FileIdentity& id, const char* kind,
                                             std::chrono::system_clock::time_point now) {
  std::string to;
  const int err = placeStamped(path, kind, now, &to, [&path](const std::string& at) {
    return ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, at.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  });
  if (err != 0) return {{}, util::PathError("rename", path, err)};
  if (IdentityAt(to) != id) {
    // Another file took the path as it was looked at: it goes back.
    (void)::renameat2(AT_FDCWD, to.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    return {{}, util::Error::Format("rename {}: replaced as it was set aside", path)};
  }
  syncDirectory(directoryOf(path));
  return {to, {}};
}

std::string HeldRecordPath(const std::string& directory, const std::string& name) {
  return directory + name + ".held";
}

util::Error RecordHeld(const std::string& directory, const std::string& name, const HeldFile& held, bool sync) {
  const std::string record = HeldRecordPath(directory, name);
  const std::string writing = record + ".writing";
  std::string text = fmt::format("file {}\n", held.file) + identityFields(held.id, "");
  if (held.wal) text += identityFields(*held.wal, "wal-");
  if (!held.digest.empty()) text += fmt::format("digest {}\n", held.digest);
  for (std::size_t i = 0; i < held.former.size(); ++i) {
    text += identityFields(held.former[i], fmt::format("former{}-", i + 1));
  }
  if (!held.checkpoint.empty()) text += fmt::format("checkpoint {}\n", held.checkpoint);
  if (writeSynced(writing, text, sync) && ::rename(writing.c_str(), record.c_str()) == 0) {
    if (sync) syncDirectory(directoryOf(record));
    return {};
  }
  const util::Error err = util::PathError("write", record, errno);
  (void)::unlink(writing.c_str());
  (void)::unlink(record.c_str());
  return err;
}

std::optional<HeldFile> ReadHeld(const std::string& path) {
  const auto fields = readFields(path);
  HeldFile held;
  held.file = field(fields, "file");
  const auto id = readIdentity(fields, "");
  if (held.file.empty() || held.file == "." || held.file == ".." || held.file.find('/') != std::string::npos || !id) {
    return std::nullopt;
  }
  held.id = *id;
  held.wal = readIdentity(fields, "wal-");
  held.digest = field(fields, "digest");
  held.checkpoint = field(fields, "checkpoint");
  for (std::size_t i = 1; const auto former = readIdentity(fields, fmt::format("former{}-", i)); ++i) {
    held.former.push_back(*former);
  }
  return held;
}

StorageFolder DescribeFolder(const std::string& directory) {
  StorageFolder f;
  std::error_code ec;
  f.path = std::filesystem::absolute(directory, ec).lexically_normal().string();
  if (ec) f.path = directory;
  if (!f.path.ends_with('/')) f.path += '/';
  f.id = IdentityAt(directory);
  char host[256] = "";
  if (::gethostname(host, sizeof host - 1) == 0) f.host = host;
  f.name = readFolderName(directory);
  return f;
}

std::pair<std::string, util::Error> NameFolder(const std::string& directory) {
  if (std::string name = readFolderName(directory); !name.empty()) return {name, {}};
  if (!Missing(directory + kFolderNameFile)) {
    return {{}, util::Error::Format("{}{} says no folder name", directory, kFolderNameFile)};
  }
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {{}, util::Error::New("no random bytes for a folder name")};
  std::string name;
  for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
  if (util::Error err = KeepFolderName(directory, name)) return {{}, err};
  // Another start may have named it first (it holds the lock then, and this one stops).
  name = readFolderName(directory);
  if (name.empty()) return {{}, util::Error::Format("{}{} says no folder name", directory, kFolderNameFile)};
  return {name, {}};
}

util::Error KeepFolderName(const std::string& directory, const std::string& name) {
  const std::string path = directory + kFolderNameFile;
  if (name.empty() || !Missing(path)) return {};
  const std::string writing = fmt::format("{}.writing.{}", path, ::getpid());
  if (!writeSynced(writing, fmt::format("folder {}\n", name))) return util::PathError("write", writing, errno);
  // Linked into place: a name another start wrote meanwhile stays.
  const int err = ::link(writing.c_str(), path.c_str()) == 0 || errno == EEXIST ? 0 : errno;
  (void)::unlink(writing.c_str());
  if (err != 0) return util::PathError("link", path, err);
  syncDirectory(directoryOf(path));
  return {};
}

std::string NameInFallback(const StorageFolder& folder, const std::string& name) {
  return folder.name.empty() ? name : name + "." + folder.name;
}

bool MarkIsFor(const std::string& path, const StorageFolder& folder) {
  const auto fields = readFields(path);
  const std::string named = field(fields, "storage-folder");
  if (named.empty()) return true;  // says not whose
  const std::string name = field(fields, "folder");
  if (!name.empty() && !folder.name.empty()) return name == folder.name;
  const auto id = readIdentity(fields, "");
  if (id && folder.id && *id == *folder.id) return true;
  return named == folder.path && field(fields, "host") == folder.host;
}

std::vector<UnreadableFile> FindUnreadableRecords(const std::string& directory, const std::string& fallbackDirectory) {
  std::vector<UnreadableFile> out;
  auto look = [&out](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    const std::string what = S_ISLNK(st.st_mode) ? "a symbolic link, not a regular file" : notSmallRegular(st);
    if (!what.empty()) out.push_back({path, what});
  };
  look(directory + kFolderNameFile);
  std::vector<std::string> inDirectory, inFallback;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    inDirectory.push_back(it->path().filename().string());
  }
  if (!fallbackDirectory.empty() && fallbackDirectory != directory) {
    for (std::filesystem::directory_iterator it(fallbackDirectory, ec), end; !ec && it != end; it.increment(ec)) {
      inFallback.push_back(it->path().filename().string());
    }
  }
  std::sort(inDirectory.begin(), inDirectory.end());
  std::sort(inFallback.begin(), inFallback.end());
  for (const char* name : {"main.db", "alert.db"}) {
    const std::string held = std::string(name) + ".held";
    for (const std::string& file : inDirectory) {
      if (file == held || file.starts_with(held + ".orphaned-")) look(directory + file);
    }
    // Of the fallback folder's marks, those named by no folder's name are read.
    for (const std::string& file : inFallback) {
      if (file.starts_with(std::string(name) + ".lost-") && !isJournalName(file)) look(fallbackDirectory + file);
    }
  }
  return out;
}

std::optional<UnwritableFile> FindUnwritableDatabaseFile(const std::string& directory) {
  for (const char* name : kDatabaseFiles) {
    const std::string path = directory + name;
    // Opening for writing is the test the file's owner, mode, the process's
    // capabilities and a read-only mount all take part in; O_NONBLOCK keeps
    // a stray FIFO from blocking the start.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
      ::close(fd);
      continue;
    }
    if (errno != ENOENT) return UnwritableFile{path, util::ErrnoText(errno)};
    // Missing: SQLite creates it in the directory when it needs it.
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      return UnwritableFile{path, util::ErrnoText(errno)};
    }
  }
  return std::nullopt;
}


std::optional<FileIdentity> IdentityAt(const std::string& path) { return identityOf(AT_FDCWD, path.c_str(), 0); }

std::optional<std::int64_t> ChangedAt(const std::string& path, const FileIdentity& id) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_CTIME, &st) != 0) return std::nullopt;
  if (makedev(st.stx_dev_major, st.stx_dev_minor) != id.dev || static_cast<ino_t>(st.stx_ino) != id.ino) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(st.stx_ctime.tv_sec) * 1'000'000'000 + st.stx_ctime.tv_nsec;
}

bool SameFile(const FileIdentity& recorded, const FileIdentity& at) { return recorded.born != 0 && recorded == at; }

PathLook LookAtPath(sqlite::Database& conn, const std::string& path) {
  auto missing = [](int err) {
    // A path that cannot be looked at (no permission) tells nothing.
    return err == ENOENT || err == ENOTDIR ? PathLook{PathState::kRemoved, std::nullopt} : PathLook{};
  };
  const std::optional<FileIdentity> before = IdentityAt(path);
  if (!before) return missing(errno);
  // SQLite compares the file it holds open with the one at its path.
  int moved = 0;
  if (sqlite3_file_control(conn.Raw(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return {};
  const std::optional<FileIdentity> after = IdentityAt(path);
  if (!after) return missing(errno);
  if (!(*before == *after)) return {};
  if (moved != 0) return {PathState::kReplaced, std::nullopt};
  return {PathState::kInPlace, after};
}

OpenedDatabaseFile IdentifyOpened(sqlite::Database& conn, const std::string& path) {
  return {path, LookAtPath(conn, path).held, IdentityAt(path + "-wal"), IdentityAt(path + "-shm"),
          IdentityAt(directoryOf(path))};
}

bool FolderMadeAnew(const OpenedDatabaseFile& opened) {
  if (!opened.folder) return false;
  const std::optional<FileIdentity> now = IdentityAt(directoryOf(opened.path));
  return now && !(*now == *opened.folder);
}

PathState StateAtPath(const OpenedDatabaseFile& opened) {
  const std::optional<FileIdentity> at = IdentityAt(opened.path);
  if (!at) {
    // A path that cannot be looked at (no permission) tells nothing.
    return errno == ENOENT || errno == ENOTDIR ? PathState::kRemoved : PathState::kInPlace;
  }
  if (!opened.db) return PathState::kReplaced;
  return *at == *opened.db ? PathState::kInPlace : PathState::kReplaced;
}

std::pair<WrittenBack, util::Error> WriteBack(sqlite::Database& from, const OpenedDatabaseFile& opened,
                                              std::chrono::system_clock::time_point now) {
  const std::string dir = directoryOf(opened.path);
  if (util::Error err = ensureDirectory(dir)) return {{}, err};
  // Written whole under a name of its own, then given its name: the path
  // holds a whole copy or nothing.
  const std::string writing = opened.path + ".writing-back";
  // The journal goes below: what it holds goes into the file first (through
  // the connection's own descriptors, wherever the file went), so that the
  // file moved away, put back after a kill, lacks nothing stored before
  // this copy.
  int frames = 0, backfilled = 0;
  (void)from.Checkpoint("main", &frames, &backfilled);
  WrittenBack copy;
  if (util::Error err = backupInto(from, writing, &copy)) return {{}, err};
  // The connection's journal and index still at the path would be read into
  // the new file there; and closing, SQLite removes them by name.
  from.KeepJournal("main");
  RemoveJournals(opened);
  if (util::Error err = nameCopy(writing, opened.path, true, now, &copy)) return {{}, err};
  syncDirectory(dir);
  return {copy, {}};
}

std::pair<WrittenBack, util::Error> WriteCopyInto(sqlite::Database& from, const std::string& directory,
                                                  const std::string& name,
                                                  std::chrono::system_clock::time_point now) {
  const std::string writing = directory + name + ".writing-back";
  WrittenBack copy;
  if (util::Error err = backupInto(from, writing, &copy)) return {{}, err};
  if (util::Error err = nameCopy(writing, directory + name, false, now, &copy)) return {{}, err};
  syncDirectory(directoryOf(copy.path));
  return {copy, {}};
}

std::pair<std::string, util::Error> MarkLost(const std::string& directory, const std::string& name,
                                             std::chrono::system_clock::time_point now, const StorageFolder& owner) {
  const std::string dir = directory.ends_with('/') ? directory.substr(0, directory.size() - 1) : directory;
  if (util::Error err = ensureDirectory(dir)) return {{}, err};
  // Written whole under a name no start reads, then linked to its own: a
  // mark says whose it is, or (no room for its words) nothing.
  const std::string writing = fmt::format("{}.{}.lost-writing.{}", directory, name, ::getpid());
  std::string text = fmt::format("storage-folder {}\nhost {}\n", owner.path, owner.host);
  if (!owner.name.empty()) text += fmt::format("folder {}\n", owner.name);
  if (owner.id) text += identityFields(*owner.id, "");
  const bool worded = writeSynced(writing, text);
  std::string path;
  const int err = placeStamped(directory + name, "lost", now, &path, [&](const std::string& at) {
    if (worded) return ::link(writing.c_str(), at.c_str()) == 0 ? 0 : errno;
    const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  });
  if (worded) (void)::unlink(writing.c_str());
  if (err != 0) return {{}, util::PathError("create", path, err)};
  syncDirectory(dir);
  return {path, {}};
}

bool StillThere(const WrittenBack& copy) { return !copy.path.empty() && IdentityAt(copy.path) == copy.made; }

void RemoveWrittenBack(const WrittenBack& copy) {
  if (StillThere(copy)) (void)::unlink(copy.path.c_str());
}

void RemoveJournals(const OpenedDatabaseFile& opened) {
  for (const auto& [suffix, id] : {std::pair{"-wal", opened.wal}, std::pair{"-shm", opened.shm}}) {
    const std::string path = opened.path + suffix;
    if (id && IdentityAt(path) == id) (void)::unlink(path.c_str());
  }
}

}  // namespace dal
