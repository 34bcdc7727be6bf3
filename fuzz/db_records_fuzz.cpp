// The small files a start reads in a storage folder before any database is
// opened (dal/db_files.h): the record of the file a server last held
// ("main.db.held"), the records and journals moved aside with it
// ("...orphaned-<UTC time>[-N]"), the marks of loss and the kept copies
// ("main.db.lost-...", "main.db.kept-...", in the folder or the fallback
// folder, bare or after the folder's own name) and the folder's name file
// ("korvane.folder"): an operator, another server or a damaged disk may leave
// anything there, under any of those names.
//
// Input: a setup byte (bits 0-1: the fallback folder is a folder of its own,
// the storage folder itself, or none), then up to 12 files, each after a NUL
// byte: a selector byte (bits 0-3: the start of its name, from kBases; bits
// 4-5: a regular file, a FIFO, a folder or a symbolic link; bit 6: in the
// fallback folder; bit 7: none, so that the first base has a byte other
// than NUL), the rest of its name up to a newline ('/' dropped), then
// its contents (a link's target: its first line, '/' dropped, so that it
// points inside the scratch tree).
//
// The files are made in a scratch tree of this process's own (on /dev/shm
// when there is one: the records are synced as they are written), emptied
// for each input; every reader looks at them, and so do the two functions
// that move journals (aside, then back), inside the tree only. Checked:
//   - A record ReadHeld takes names a file by a name alone, and what
//     RecordHeld writes of it reads back equal.
//   - ReadSmallFile gives at most kMaxSmallFile bytes, and a regular file's
//     exact contents when it takes one.
//   - Every path a reader returns lies in the storage or fallback folder,
//     with a name found there (a series file one folder down), never one
//     read from a file; a mark is dated as "YYYY-MM-DD HH:MM:SS UTC" or not.
//   - The folder's name is 32 hex digits or none, and NameFolder agrees.
//   - Journals moved aside leave none at the path; a set given back puts
//     each of its journals at its path and drops the record it read.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dal/db_files.h"
#include "fuzz.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxFiles = 12;
constexpr std::size_t kMaxSuffix = 128;
constexpr const char* kSeedFolderName = "0123456789abcdef0123456789abcdef";

// How names start: each a name a start reads or a prefix of one (the
// fuzzer writes the rest).
const std::array<std::string, 16> kBases = {
    "main.db.held",
    "main.db.held.orphaned-",
    "main.db-wal.orphaned-",
    "main.db-shm.orphaned-",
    "main.db-journal.orphaned-",
    "main.db.lost-",
    "main.db.kept-",
    "korvane.folder",
    "main.db",
    "alert.db.held",
    "alert.db-wal.orphaned-",
    "alert.db.lost-",
    std::string("main.db.") + kSeedFolderName + ".lost-",
    std::string("main.db.") + kSeedFolderName + ".kept-",
    "00/",  // a series folder's file
    "",
};

enum class Kind { kRegular, kFifo, kFolder, kLink };

// This process's scratch tree: the storage folder, the fallback folder, and
// a folder the records read are written back into.
struct Scratch {
  std::string root;
  std::string store;
  std::string fallback;
  std::string echo;
};

// Made once per process, removed at its exit (left behind by a crash).
const Scratch& scratch() {
  static const Scratch s = [] {
    const std::string base = fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/korvane-fuzz-db-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
    return Scratch{tmpl, tmpl + "/store/", tmpl + "/fallback/", tmpl + "/echo/"};
  }();
  // Registered once s is made: at exit it runs before s goes.
  static const bool removedAtExit = [] {
    return std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch().root, ec);
    }) == 0;
  }();
  (void)removedAtExit;
  return s;
}

void emptyFolder(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  FUZZ_CHECK(::mkdir(dir.c_str(), 0700) == 0);
}

std::string withoutSlashes(std::string_view text, std::size_t max) {
  std::string out;
  for (char ch : text.substr(0, max)) {
    if (ch != '/') out += ch;
  }
  return out;
}

// One file of the input, as its part describes it.
struct FileSpec {
  std::string name;  // in its folder; "00/<name>" in a series folder
  Kind kind = Kind::kRegular;
  bool inFallback = false;
  std::string content;
};

FileSpec specOf(std::string_view part) {
  const auto selector = static_cast<unsigned char>(part[0]);
  part.remove_prefix(1);
  const std::size_t eol = part.find('\n');
  FileSpec f;
  f.name = kBases[selector & 0x0f] + withoutSlashes(part.substr(0, eol), kMaxSuffix);
  f.kind = static_cast<Kind>((selector >> 4) & 3);
  f.inFallback = (selector & 0x40) != 0;
  if (eol != std::string_view::npos) f.content = std::string(part.substr(eol + 1));
  return f;
}

// Makes the file in dir: its path, or none when its name cannot be one or
// is taken.
std::optional<std::string> makeFile(const std::string& dir, const FileSpec& f) {
  std::string_view leaf(f.name);
  if (const std::size_t slash = f.name.find('/'); slash != std::string::npos) {
    (void)::mkdir((dir + f.name.substr(0, slash)).c_str(), 0700);
    leaf.remove_prefix(slash + 1);
  }
  if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
  const std::string path = dir + f.name;
  if (!dal::Missing(path)) return std::nullopt;
  bool ok = false;
  switch (f.kind) {
    case Kind::kRegular: {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(f.content.data(), static_cast<std::streamsize>(f.content.size()));
      ok = static_cast<bool>(out);
      break;
    }
    case Kind::kFifo:
      ok = ::mkfifo(path.c_str(), 0600) == 0;
      break;
    case Kind::kFolder:
      ok = ::mkdir(path.c_str(), 0700) == 0;
      break;
    case Kind::kLink: {
      std::string target = withoutSlashes(std::string_view(f.content).substr(0, f.content.find('\n')), kMaxSuffix);
      if (target.empty() || target == "..") target = "missing";  // never out of its folder
      ok = ::symlink(target.c_str(), path.c_str()) == 0;
      break;
    }
  }
  if (!ok) return std::nullopt;
  return path;
}

// Whether path is a name found in one of folders (a series file: one folder down).
bool inside(const std::string& path, const std::vector<std::string>& folders, bool oneDown = false) {
  for (const std::string& f : folders) {
    if (f.empty() || !path.starts_with(f)) continue;
    std::string_view rest = std::string_view(path).substr(f.size());
    if (oneDown) {
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos || slash != 2) return false;
      rest.remove_prefix(3);
    }
    return !rest.empty() && rest != "." && rest != ".." && rest.find('/') == std::string_view::npos;
  }
  return false;
}

bool isWhen(const std::string& when) {
  if (when.empty()) return true;
  constexpr std::string_view kShape = "9999-99-99 99:99:99 UTC";
  if (when.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '9' ? (when[i] < '0' || when[i] > '9') : when[i] != kShape[i]) return false;
  }
  return true;
}

bool sameHeld(const dal::HeldFile& a, const dal::HeldFile& b) {
  return a.file == b.file && a.id == b.id && a.wal == b.wal && a.digest == b.digest;
}

void checkRecord(const std::string& path, bool regular, std::string_view content, const dal::StorageFolder& folder) {
  const Scratch& s = scratch();
  std::string text;
  const util::Error err = dal::ReadSmallFile(path, &text);
  FUZZ_CHECK(text.size() <= dal::kMaxSmallFile);
  if (!err) FUZZ_CHECK(regular && text == content);
  if (err) FUZZ_CHECK(text.empty());

  if (const std::optional<dal::HeldFile> held = dal::ReadHeld(path)) {
    FUZZ_CHECK(!err);
    FUZZ_CHECK(!held->file.empty() && held->file.find_first_of("/\n") == std::string::npos);
    FUZZ_CHECK(held->digest.find('\n') == std::string::npos);
    FUZZ_CHECK(!dal::RecordHeld(s.echo, "main.db", *held));
    const std::optional<dal::HeldFile> again = dal::ReadHeld(dal::HeldRecordPath(s.echo, "main.db"));
    FUZZ_CHECK(again && sameHeld(*again, *held));
  }
  (void)dal::MarkIsFor(path, folder);
  (void)dal::MarkIsFor(path, dal::StorageFolder{});
}

void checkOrphaned(const std::string& name, const std::vector<std::string>& folders, const dal::StorageFolder& folder) {
  const Scratch& s = scratch();
  const std::optional<dal::FileIdentity> at = dal::IdentityAt(s.store + name);
  const dal::OrphanedSet::Holds holds = [](const dal::HeldFile& record, const std::string& wal) {
    return (record.digest.size() + wal.size()) % 2 == 0;
  };
  for (const dal::OrphanedSet& set : dal::OrphanedSetsOf(s.store, name)) {
    FUZZ_CHECK(!set.journals.empty());
    std::size_t lastKind = 0;
    for (const std::string& j : set.journals) {
      FUZZ_CHECK(inside(j, {s.store}));
      FUZZ_CHECK(j.ends_with(".orphaned-" + set.suffix));
      std::size_t kind = 0;
      for (const char* suffix : {"-wal.", "-shm.", "-journal."}) {
        if (j.starts_with(s.store + name + suffix)) break;
        ++kind;
      }
      FUZZ_CHECK(kind < 3 && kind >= lastKind);
      lastKind = kind;
    }
    FUZZ_CHECK(set.record.empty() || set.record == s.store + name + ".held.orphaned-" + set.suffix);
    FUZZ_CHECK(!set.held || !set.record.empty());
    (void)set.Of(name, at, holds);
    (void)set.Of(name, std::nullopt, holds);
    if (set.held) {
      (void)set.Of(name, set.held->id, holds);
      (void)set.Of(set.held->file, set.held->id, holds);
    }
  }
  for (const dal::KeptCopy& mark : dal::LostMarksOf(s.store, folders[1], name, folder)) {
    FUZZ_CHECK(mark.lost && inside(mark.path, folders) && isWhen(mark.when));
  }
  for (const std::string& j : dal::JournalsAt(s.store + name)) FUZZ_CHECK(inside(j, {s.store}));
}

// MoveJournalsAside, then GiveBack of the set the first one went into; false
// when that one is in no set.
bool checkMoveAndGiveBack() {
  const Scratch& s = scratch();
  const std::string path = s.store + "main.db";
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1704164645));  // 2024-01-02 03:04:05 UTC
  const std::vector<dal::MovedJournal> moved = dal::MoveJournalsAside(path, now);
  bool allMoved = true;
  for (const dal::MovedJournal& m : moved) {
    FUZZ_CHECK(inside(m.from, {s.store}));
    if (m.err) {
      allMoved = false;
      continue;
    }
    FUZZ_CHECK(inside(m.to, {s.store}) && m.to.starts_with(m.from + ".orphaned-") && !dal::Missing(m.to));
  }
  if (allMoved) FUZZ_CHECK(dal::JournalsAt(path).empty());
  if (moved.empty() || moved[0].err) return true;
  for (const dal::OrphanedSet& set : dal::OrphanedSetsOf(s.store, "main.db")) {
    if (std::find(set.journals.begin(), set.journals.end(), moved[0].to) == set.journals.end()) continue;
    if (!dal::GiveBack(path, set).empty()) return true;
    for (const std::string& j : set.journals) {
      FUZZ_CHECK(dal::Missing(j) && !dal::Missing(j.substr(0, j.rfind(".orphaned-"))));
    }
    // A record read is removed (one that is no file, which a start refuses
    // before it moves anything, may stay).
    if (set.held) FUZZ_CHECK(dal::Missing(set.record));
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::QuietLog();
  const Scratch& s = scratch();
  emptyFolder(s.store);
  emptyFolder(s.fallback);
  emptyFolder(s.echo);
  auto [setup, rest] = fuzz::SplitAtNul(fuzz::Text(data, size));
  const unsigned mode = setup.empty() ? 0 : static_cast<unsigned char>(setup[0]) & 3;
  const std::string fallback = mode == 1 ? s.store : mode == 2 ? std::string() : s.fallback;
  const std::vector<std::string> folders = {s.store, fallback};

  std::vector<std::pair<std::string, FileSpec>> files;  // the path, what was made there
  for (std::size_t n = 0; n < kMaxFiles && !rest.empty(); ++n) {
    auto [part, after] = fuzz::SplitAtNul(rest);
    rest = after;
    if (part.empty()) continue;
    FileSpec f = specOf(part);
    const std::optional<std::string> path = makeFile(f.inFallback && !fallback.empty() ? fallback : s.store, f);
    if (path) files.emplace_back(*path, std::move(f));
  }

  const dal::StorageFolder folder = dal::DescribeFolder(s.store);
  FUZZ_CHECK(folder.path == s.store);
  FUZZ_CHECK(folder.name.empty() || (folder.name.size() == 32 && std::all_of(folder.name.begin(), folder.name.end(), [](char ch) {
                                       return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
                                     })));
  if (!dal::Missing(s.store + dal::kFolderNameFile)) {
    // The name kept is read, never written anew.
    const auto [name, err] = dal::NameFolder(s.store);
    FUZZ_CHECK(name == folder.name && static_cast<bool>(err) == folder.name.empty());
  }
  if (!fallback.empty()) (void)dal::DescribeFolder(fallback);

  for (const auto& [path, f] : files) checkRecord(path, f.kind == Kind::kRegular, f.content, folder);
  for (const char* name : {"main.db", "alert.db"}) checkOrphaned(name, folders, folder);

  for (const dal::DataWithoutDatabase& d : dal::FindDataWithoutDatabase(s.store, fallback, folder)) {
    FUZZ_CHECK((d.name == "main.db" || d.name == "alert.db") && d.path == s.store + d.name);
    for (const dal::KeptCopy& k : d.kept) FUZZ_CHECK(inside(k.path, folders) && isWhen(k.when));
    FUZZ_CHECK(d.seriesFile.empty() || inside(d.seriesFile, {s.store}, true));
    for (const std::string& j : d.orphaned) FUZZ_CHECK(inside(j, {s.store}));
  }
  for (const dal::UnreadableFile& u : dal::FindUnreadableRecords(s.store, fallback)) {
    FUZZ_CHECK(inside(u.path, folders) && !u.what.empty());
  }
  (void)dal::FindUnwritableDatabaseFile(s.store);
  FUZZ_CHECK(checkMoveAndGiveBack());
  return 0;
}
