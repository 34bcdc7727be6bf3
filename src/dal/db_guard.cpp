#include "dal/db_guard.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dal/db_digest.h"
#include "util/log.h"

namespace dal {
namespace {

// The start's line for journals left at the path of a missing database,
// moved aside; false when one could not be (the start is then refused).
// Paths as the lines name them: "[a], [b]".
std::string Bracketed(const std::vector<std::string>& paths) {
  return paths.empty() ? std::string() : fmt::format("[{}]", fmt::join(paths, "], ["));
}

// "move [copy] to [path]", then each journal beside the copy (left by a
// server killed while it held the copy) to the path's: what puts a copy in
// place with all it holds.
std::string MoveWithJournals(const std::string& copy, const std::string& path) {
  std::string out = fmt::format("move [{}] to [{}]", copy, path);
  for (const std::string& j : JournalsAt(copy)) {
    out += fmt::format(", move [{}] to [{}{}]", j, path, j.substr(copy.size()));
  }
  return out;
}

// Journals moved aside, as the start's lines name them: those moved ("[a] to
// [b], ...") and those that could not be ("[a] (why), ...").
struct MovedWords {
  std::string done, stuck;
};
MovedWords SayMoved(const std::vector<MovedJournal>& moved) {
  MovedWords w;
  for (const MovedJournal& m : moved) {
    if (m.err) {
      w.stuck += fmt::format("{}[{}] ({})", w.stuck.empty() ? "" : ", ", m.from, m.err);
    } else {
      w.done += fmt::format("{}[{}] to [{}]", w.done.empty() ? "" : ", ", m.from, m.to);
    }
  }
  return w;
}

bool SayJournalsMoved(const std::string& path, const std::vector<MovedJournal>& moved) {
  const auto [done, stuck] = SayMoved(moved);
  const std::string why = "SQLite would read the journal of the file that is gone into any file put at the path, a "
                          "saved copy too";
  if (stuck.empty()) {
    util::Logf("dal: [{}] is missing, and the journal of the file that was there is left at its path: moved aside, "
               "{}, before anything opens there ({})",
               path, done, why);
    return true;
  }
  util::Logf("dal: [{}] is missing, and the journal of the file that was there is left at its path, which cannot be "
             "moved aside: {}{}: storage does not start; move it away before a saved copy is put at [{}] ({})",
             path, stuck, done.empty() ? "" : "; moved aside: " + done, path, why);
  return false;
}

// The start's refusal of a database whose path holds a journal while a mark
// says that the file a server last held there was lost: the journal is most
// likely that file's, and the file now at the path a saved copy put back.
void SayJournalBesideLost(const std::string& path, const std::vector<std::string>& journals,
                          const KeptCopy& mark) {
  const std::string named = Bracketed(journals);
  util::Logf("dal: [{}] has a journal at its path ({}) while [{}] tells that what a server last held of it was lost"
             "{}: the journal is most likely that lost file's, and SQLite would read it into the file at [{}] (a "
             "saved copy put back, say): storage does not start; move {} away and start again (only when the "
             "journal came with the file put back: keep it and move [{}] away instead)",
             path, named, mark.path, mark.when.empty() ? "" : " (" + mark.when + ")", path,
             journals.size() == 1 ? "it" : "them", mark.path);
}

// The name of path in the storage folder directory (its last part when it
// lies elsewhere).
std::string NameIn(const std::string& directory, const std::string& path) {
  return path.starts_with(directory) ? path.substr(directory.size()) : path.substr(path.rfind('/') + 1);
}

// The line of a record that cannot be written (it is removed).
void sayNotRecorded(const MarkFolders& at, const std::string& name, const std::string& path, const util::Error& err) {
  std::error_code ec;
  std::filesystem::remove(HeldRecordPath(at.directory, name), ec);
  util::Logf("dal: cannot record which file [{}] is: {}; should the server be ended without a stop, the next start "
             "cannot give its journals back to it when it is moved away and put back",
             path, err);
}

std::mutex checkpointHookMutex;
std::function<void(std::string_view step, const std::string& path)> checkpointHook;

}  // namespace

// The record of one database's file, kept by its connection's checkpoints
// and by the watch.
struct HeldRecord {
  MarkFolders at;
  std::string name;
  std::string path;
  HeldFile held;
  FileDigest digest;
  // The file's change time when the digest was last made (0: not known),
  // read by the watch's thread.
  std::atomic<std::int64_t> changed{0};
  bool failSaid = false;  // a record that could not be written was said (once until one is)
  // The journal's generation and its frames copied into the file, as the
  // last checkpoint left them (-1: none ran since the open).
  std::uint64_t lastGeneration = 0;
  int lastBackfilled = -1;

  // On the connection's thread, its journal holding enough frames: the
  // record first says which pages the checkpoint may write (what they held
  // before), so that a start after a kill amid it still knows the file for
  // the journal's own; then the checkpoint; then the record of what the
  // file holds now. The journal begins anew only at the next write, after
  // this: until the record is written, the one before still tells a file
  // the journal can be read into.
  void Checkpoint(sqlite::Database& db) {
    std::uint64_t generation = 0;
    auto [pages, walErr] = WalPages(db, path + "-wal", &generation);
    // What a checkpoint writes cannot be told, so neither can what the file holds after it.
    if (walErr) digest = FileDigest();
    held.digest = digest.Text();
    held.checkpoint = digest.Known() ? digest.SumOf(pages) : PagesSum();
    // The records of checkpoints are not synced: they outlive a kill as the
    // database and its journal do (both run with synchronous off, which no
    // power cut is promised to leave whole), and a record's fsync costs some
    // 10 ms of this thread on a busy disk, each of the checkpoints that come
    // by the hundred as a fleet's series or an alerter run's statuses are
    // written. A record lost in a power cut leaves one whose digest the file
    // no longer holds: the start refuses in words, and never lets a journal
    // into a file not its own.
    if (util::Error recordErr = RecordHeld(at.directory, name, held, false)) return said(recordErr, {});
    CheckpointStepForTest("begun", path);
    int frames = 0, backfilled = 0;
    if (const sqlite::SqlError ckptErr = db.Checkpoint("main", &frames, &backfilled)) {
      // Nothing, or part, copied: the record says as much (the next one tries again).
      return;
    }
    CheckpointStepForTest("written", path);
    // A reader of an older state keeps frames from being copied: while one
    // does, each commit's checkpoint copies nothing, and the file and what
    // the record says of it (the checkpoint's pages beside) stand as they
    // were; the record is made anew once one copies.
    const bool copiedNone = generation == lastGeneration && backfilled == lastBackfilled;
    lastGeneration = generation;
    lastBackfilled = backfilled;
    if (copiedNone && !walErr) return;
    const std::optional<std::int64_t> stamp = ChangedAt(path, held.id);
    util::Error err = walErr;
    if (!err && digest.Known()) err = digest.Update(db, path, pages);
    Record(stamp, err, false);
  }

  // On the connection's thread, another program having written the file
  // (the sqlite3 tool's checkpoint): the digest made anew, whole.
  void Refresh(sqlite::Database& db) {
    const std::optional<std::int64_t> stamp = ChangedAt(path, held.id);
    if (stamp && *stamp == changed.load()) return;
    Record(stamp, digest.Compute(db, path), false);
  }

  // The record of what the digest tells now (nothing when err), the file's
  // change time stamp taken before the digest was made: a write since
  // shows as a change the watch brings up to date.
  void Record(const std::optional<std::int64_t>& stamp, const util::Error& err, bool sync) {
    if (err) digest = FileDigest();
    held.digest = digest.Text();
    held.checkpoint.clear();
    changed.store(stamp.value_or(0));
    util::Error recordErr = RecordHeld(at.directory, name, held, sync);
    if (!err && !recordErr) {
      failSaid = false;
      return;
    }
    said(recordErr, err);
  }

  // A record that could not be written (it is removed), or a file whose
  // content cannot be told: said once until a record is written again.
  void said(const util::Error& recordErr, const util::Error& digestErr) {
    if (failSaid) return;
    failSaid = true;
    if (recordErr) return sayNotRecorded(at, name, path, recordErr);
    util::Logf("dal: cannot tell what [{}] holds: {}; should the server be ended without a stop, the next start can "
               "give its journals to it only while it is the very file (not a copy of it)",
               path, digestErr);
  }
};

void SetCheckpointHookForTest(std::function<void(std::string_view step, const std::string& path)> hook) {
  std::lock_guard lock(checkpointHookMutex);
  checkpointHook = std::move(hook);
}

void CheckpointStepForTest(std::string_view step, const std::string& path) {
  std::function<void(std::string_view, const std::string&)> hook;
  {
    std::lock_guard lock(checkpointHookMutex);
    hook = checkpointHook;
  }
  if (hook) hook(step, path);
}

std::shared_ptr<HeldRecord> RecordOpened(const MarkFolders& at, const std::string& name,
                                         const OpenedDatabaseFile& opened, sqlite::Database* conn,
                                         const std::vector<FileIdentity>& former) {
  if (conn != nullptr) conn->SetWalHook(nullptr);
  auto kept = std::make_shared<HeldRecord>();
  kept->at = at;
  kept->name = name;
  kept->path = opened.path;
  if (!opened.db) {
    sayNotRecorded(at, name, opened.path, util::Error::New("the file was not at its path as it was opened"));
    return kept;
  }
  kept->held = {NameIn(at.directory, opened.path), *opened.db, opened.wal, {}, {}, former};
  if (conn == nullptr) {
    if (util::Error err = RecordHeld(at.directory, name, kept->held)) sayNotRecorded(at, name, opened.path, err);
    return kept;
  }
  kept->Record(ChangedAt(opened.path, *opened.db), kept->digest.Compute(*conn, opened.path), true);
  conn->SetWalHook([kept](sqlite::Database& db, int frames) {
    if (frames >= kCheckpointFrames) kept->Checkpoint(db);
  });
  return kept;
}

bool WrittenSince(const HeldRecord& record) {
  const std::int64_t changed = record.changed.load();
  if (changed == 0) return false;
  const std::optional<std::int64_t> now = ChangedAt(record.path, record.held.id);
  return now && *now != changed;
}

void RefreshRecord(HeldRecord& record, sqlite::Database& conn) { record.Refresh(conn); }

namespace {

// The start's words for a database at its path that is not the file a
// server last held there: a saved copy put back, a whole storage folder
// restored, or another server's database; or the server went on with a copy
// beside it (its own file replaced while it ran), which is named.
void SayNotTheHeldFile(const MarkFolders& at, const std::string& name, const HeldFile& held) {
  const std::string path = at.directory + name;
  const std::string other = at.directory + held.file;
  if (held.file != name && IdentityAt(other) == held.id) {
    util::Logf("dal: [{}] is not the file the last server here held: that one went on with [{}] after its file was "
               "replaced while it ran (by a saved copy restored over it, a whole storage folder restored, or another "
               "server's database); storage starts on [{}]; to go on with what that server held instead, stop the "
               "server and {}",
               path, other, path, MoveWithJournals(other, path));
    return;
  }
  util::Logf("dal: [{}] is another file than the one a server last held at its path (a saved copy put back, a "
             "whole storage folder restored, or another server's database): storage starts on it",
             path);
}

// What the file at a database's path holds against a record, read once:
// all of what the record says the file held, or, while the record says a
// checkpoint was writing it, all of it but the pages the write-ahead
// journal at wal holds (which SQLite reads from the journal).
struct contentAt {
  std::string path;
  std::optional<std::pair<DigestText, util::Error>> read;
  util::Error besideErr;
  bool Holds(const HeldFile& held, const std::string& wal) {
    if (held.digest.empty()) return false;
    if (!read) read = DigestOf(path);
    if (!read->second && read->first == held.digest) return true;
    if (held.checkpoint.empty() || wal.empty()) return false;
    auto [pages, walErr] = WalPagesAt(wal);
    if (walErr) {
      besideErr = walErr;
      return false;
    }
    auto [holds, err] = HoldsBeside(path, held.digest, held.checkpoint, pages);
    besideErr = err;
    return holds;
  }
};

// The start's refusal of a database beside the journals of the file a
// server last held at its path, when the file there cannot be told for that
// one: both ways, each in full.
void SayCannotTell(const MarkFolders& at, const std::string& name, const HeldFile& held,
                   const std::optional<FileIdentity>& id, const std::vector<std::string>& journals,
                   const contentAt& content) {
  const std::string path = at.directory + name;
  const std::string record = HeldRecordPath(at.directory, name);
  const bool sameInode = id && held.id.dev == id->dev && held.id.ino == id->ino;
  const std::string which =
      sameInode && SameFile(held.id, *id)
          ? "it is the inode of that file, made at the same time, but written over since (a saved copy copied onto "
            "it, say)"
      : sameInode
          ? "it has the inode number of that file, but its file system tells no birth time that shows it is the very "
            "file (a file made later takes the number of one removed)"
          : "it is another inode (a copy: put back by rsync, by cp, or moved to another file system and back)";
  std::string holds;
  if (held.digest.empty()) {
    holds = "the record does not tell what that file held";
  } else if (content.read && content.read->second) {
    holds = fmt::format("what it holds cannot be read: {}", content.read->second);
  } else if (content.besideErr) {
    holds = fmt::format("it does not hold what the record says that file held, and what a checkpoint cut short "
                        "wrote into it cannot be told: {}",
                        content.besideErr);
  } else {
    holds = "it does not hold what the record says that file held";
  }
  util::Logf("dal: [{}] stands beside the journals of the file a server last held there ({}), and the start cannot "
             "tell whether it is that file: {}, and {}: storage does not start; if [{}] is that very file, remove "
             "[{}] and start again (the journals are then read into it); if it is another file (a saved copy), move "
             "{} out of [{}] and start again",
             path, Bracketed(journals), which, holds, path, record, Bracketed(journals), at.directory);
}

// The start's refusal of the file a server held before it went on with a
// copy written back at the path, put back over that copy since: the
// journals at the path are the copy's.
void SayPutBackOverTheCopy(const MarkFolders& at, const std::string& name, const std::vector<std::string>& journals) {
  const std::string path = at.directory + name;
  util::Logf("dal: [{}] is the file a server held there before it went on with a copy of it written back at the "
             "path (the file was moved away while the server ran), put back over that copy since: the journals at "
             "the path ({}) are the copy's, not its own, and what the server stored in the copy after it was written "
             "back is lost with it: storage does not start; move {} out of [{}] and start again (the file holds "
             "what the server held as it was moved away)",
             path, Bracketed(journals), Bracketed(journals), at.directory);
}

// "move [a] to [b], move [c] to [d]": what puts journals moved aside back.
std::string MovesBack(const std::vector<std::string>& journals) {
  std::string out;
  for (const std::string& j : journals) {
    out += fmt::format("{}move [{}] to [{}]", out.empty() ? "" : ", ", j, j.substr(0, j.rfind(".orphaned-")));
  }
  return out;
}

}  // namespace

// The start's look at a database before anything opens it; false when the
// start is refused (said in a line). A journal left at the path of a
// database that is gone belongs to no file that will be there: SQLite would
// read it into a saved copy put back, or into a new, empty file; it is moved
// aside, with the record of the file it belongs to. The very file put back
// (the record tells it) gets it back; another file never does, with a line;
// where nothing tells, the start is refused. And while a mark says that a
// server lost what it held of a database, a journal beside another file at
// its path is most likely the lost file's.
bool LookBeforeOpening(const MarkFolders& at, const std::string& name, std::chrono::system_clock::time_point now) {
  const std::string path = at.directory + name;
  if (Missing(path)) {
    const std::vector<MovedJournal> moved = MoveJournalsAside(path, now);
    return moved.empty() || SayJournalsMoved(path, moved);
  }
  const std::optional<FileIdentity> id = IdentityAt(path);
  std::vector<std::string> journals = JournalsAt(path);
  const std::optional<HeldFile> held = ReadHeld(HeldRecordPath(at.directory, name));
  // Journals beside it go into the file only when it holds what the record
  // says the file held (read once): a file written over since (an older
  // copy copied onto the very inode) is not theirs, whatever its identity;
  // a copy put back that holds it is. Where the record tells not what it
  // held, the very file (its identity with a birth time) is.
  contentAt content{path, {}, {}};
  const OrphanedSet::Holds holds = [&content](const HeldFile& record, const std::string& wal) {
    return content.Holds(record, wal);
  };
  const bool sameFile = held && held->file == name && id && SameFile(held->id, *id);
  bool own = held && held->file == name &&
             (journals.empty() ? sameFile : id && KnownByRecord(*held, *id, holds, path + "-wal"));
  std::vector<OrphanedSet> sets = OrphanedSetsOf(at.directory, name);
  using Whose = OrphanedSet::Whose;
  const auto its = std::find_if(sets.begin(), sets.end(),
                                [&](const OrphanedSet& set) { return set.Of(name, id, holds) == Whose::kIts; });
  if (its != sets.end()) {
    // Never over a journal at the path (another's, or one given back by a
    // start killed as it gave them back: the rest follow).
    const std::string moved = Bracketed(its->journals);
    const std::vector<MovedJournal> stuck = GiveBack(path, *its);
    if (!stuck.empty()) {
      std::string why;
      for (const MovedJournal& m : stuck) why += fmt::format("{}[{}] ({})", why.empty() ? "" : ", ", m.from, m.err);
      util::Logf("dal: [{}] is the very file whose journals a start moved aside, but they cannot be given back to "
                 "it: {}: storage does not start; {}, then start again",
                 path, why, MovesBack(its->journals));
      return false;
    }
    journals = JournalsAt(path);
    util::Logf("dal: [{}] is the very file a server held there when it was ended without closing it: the journals "
               "a start moved aside ({}) are its own and are given back to it ({}), for SQLite to read",
               path, moved, Bracketed(journals));
    sets.erase(its);
    own = true;
  }
  const auto unknown = std::find_if(sets.begin(), sets.end(),
                                    [&](const OrphanedSet& set) { return set.Of(name, id, holds) == Whose::kUnknown; });
  if (unknown != sets.end()) {
    util::Logf("dal: [{}] stands beside journals a start moved aside ({}), and nothing tells whether they are its "
               "own: storage does not start; if [{}] is the very file that was moved away, put its journals back "
               "({}) and start again; if it is a saved copy, move them away (out of [{}]) and start again",
               path, Bracketed(unknown->journals), path, MovesBack(unknown->journals), at.directory);
    return false;
  }
  if (!sets.empty()) {
    std::vector<std::string> all;
    for (const OrphanedSet& set : sets) all.insert(all.end(), set.journals.begin(), set.journals.end());
    util::Logf("dal: [{}] is not the file whose journals a start moved aside ({}): they are not read into it; they "
               "hold the last of what a server held in the file that was lost (move them away once [{}] is what "
               "the server is to run on)",
               path, Bracketed(all), path);
  }
  // A write-ahead journal other than the one the record names is not known
  // for the file's own, the very file's either: a copy written back after it
  // was moved away begins a journal of its own, whose history it lacks.
  const std::optional<FileIdentity> walAt = IdentityAt(path + "-wal");
  const bool walNamed = !walAt || (held && held->wal == walAt);
  if (!journals.empty() && (!own || !walNamed)) {
    const std::vector<KeptCopy> marks = LostMarksOf(at.directory, at.fallback, name, at.owner);
    if (!marks.empty()) {
      SayJournalBesideLost(path, journals, marks.front());
      return false;
    }
  }
  // The file the server held before it went on with a copy written back,
  // put back over that copy (after a kill): the journals at the path are the
  // copy's; its own went into it as the copy was made. Read into it they
  // would blend two histories.
  const bool former = held && id && std::any_of(held->former.begin(), held->former.end(),
                                                [&](const FileIdentity& f) { return SameFile(f, *id); });
  if (!journals.empty() && !own && former && held->wal && IdentityAt(path + "-wal") == held->wal) {
    SayPutBackOverTheCopy(at, name, journals);
    return false;
  }
  // The journals of the file a server last held, beside a file the start
  // cannot tell for that one (another inode, or one without a birth time,
  // holding other than the record says it held, or the record saying
  // nothing of it): a copy of the very file put back, or a saved copy;
  // read into the wrong one they would blend two histories, and withheld
  // from the right one they would lose what the server last stored.
  if (!journals.empty() && !own && held && held->file == name && held->wal &&
      IdentityAt(path + "-wal") == held->wal) {
    SayCannotTell(at, name, *held, id, journals, content);
    return false;
  }
  if (held && !own && !(id && held->id == *id)) SayNotTheHeldFile(at, name, *held);
  return true;
}

void SayMissing(const DataWithoutDatabase& d, const std::string& directory) {
  const bool isMain = d.name == "main.db";
  // The lost file's journals, moved aside: gone too before a start anew.
  const std::string journals = Bracketed(d.orphaned);
  const std::string journalsToo =
      journals.empty() ? "" : fmt::format(", and {} (the lost file's journals, moved aside) too", journals);
  if (d.kept.empty() && d.seriesFile.empty()) {
    util::Logf("dal: [{}] is missing, and the journal of the file that was there stands moved aside ({}): a server "
               "held that file when it was ended without closing it (killed, or the power lost), so what it held is "
               "lost unless the file is put back: storage does not start; put the saved {} back at [{}]: the very "
               "file that was moved away (or an exact copy of it) gets its journals back at the start, and for another "
               "the start says what to do; or, "
               "to start {}, move {} away",
               d.path, journals, d.name, d.path, isMain ? "empty" : "with no alert history", journals);
    return;
  }
  if (d.kept.empty()) {
    util::Logf("dal: [{}] is missing, but [{}] holds series files ([{}] among them): storage does not start, as a "
               "new main.db would give new series the ids of the stored ones; put the saved main.db back at [{}], "
               "or, to start empty, move the series folders (00 to 99) out of [{}]{}",
               d.path, directory, d.seriesFile, d.path, directory, journalsToo);
    return;
  }
  auto describe = [](const KeptCopy& k) {
    if (k.lost) {
      // Left by the watch (the server killed before it could write the
      // file back) or by a stop that could write it nowhere.
      return k.when.empty() ? fmt::format("[{}] (no copy could be written)", k.path)
                            : fmt::format("[{}] (no copy could be written since {})", k.path, k.when);
    }
    return k.when.empty() ? fmt::format("[{}]", k.path) : fmt::format("[{}] (written {})", k.path, k.when);
  };
  std::string older;
  for (std::size_t i = 1; i < d.kept.size(); ++i) older += (older.empty() ? "" : ", ") + describe(d.kept[i]);
  const KeptCopy& newest = d.kept.front();
  const std::string them = d.kept.size() == 1 ? "it" : "them";
  const std::string startEmpty =
      (isMain ? fmt::format("to start empty, move {} away, and the series folders out of [{}]", them, directory)
              : fmt::format("to start with no alert history, move {} away", them)) +
      journalsToo;
  if (!newest.lost) {
    const bool one = d.kept.size() == 1;
    util::Logf("dal: [{}] is missing, but the server kept {}: {}{}: storage does not start; to go on with {}, {}; {}",
               d.path, one ? "a copy of it" : "copies of it, newest first", describe(newest),
               older.empty() ? "" : ", " + older, one ? "it" : "the newest", MoveWithJournals(newest.path, d.path),
               startEmpty);
    return;
  }
  const auto copy = std::find_if(d.kept.begin(), d.kept.end(), [](const KeptCopy& k) { return !k.lost; });
  util::Logf("dal: [{}] is missing, and what the server last held of it is lost: {}{}: storage does not start; put "
             "a saved {} at [{}]{}; {}",
             d.path, describe(newest), older.empty() ? "" : "; older, newest first: " + older, d.name, d.path,
             copy == d.kept.end() ? ""
                                 : ", or, to go back to the newest copy, " + MoveWithJournals(copy->path, d.path),
             startEmpty);
}

}  // namespace dal
