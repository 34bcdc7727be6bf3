// Storage start and stop, the two database threads and the three queues.
#include "dal/dal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dal/alert_db.h"
#include "dal/db_files.h"
#include "dal/dir_lock.h"
#include "dal/intake_batch.h"
#include "dal/main_db.h"
#include "dal/retention.h"
#include "dal/series_store.h"
#include "dal/source_groups.h"
#include "dal/work_queue.h"
#include "util/log.h"
#include "util/log_limiter.h"
#include "util/periodic.h"
#include "util/queue.h"

namespace dal {

constexpr std::size_t kRequestQueueSize = 20000;
constexpr std::size_t kBulkQueueSize = 20000;
constexpr std::size_t kAlertQueueSize = 100;
constexpr std::size_t kRequestLane = 0;
constexpr std::size_t kBulkLane = 1;
constexpr std::size_t kAlertLane = 0;
// The most bulk functions run in one main.db transaction: enough to spread a
// commit over many samples, few enough that a waiting request is not held up long.
constexpr std::size_t kBulkBatch = 2000;
// How long a short batch waits for more bulk functions while nothing else is
// queued: a sample reaches its writer that much later at most.
constexpr std::chrono::milliseconds kBulkGather{20};

constexpr std::size_t kBulkLines = 20;

// How often the watch looks whether main.db and alert.db are still the files
// storage opened.
constexpr std::chrono::seconds kWatchPeriod{1};

util::log::RateLimiter::Options BulkLogLimits() {
  util::log::RateLimiter::Options o;
  o.burst = kBulkLines;
  o.total = kBulkLines;
  return o;
}

// Where a database's mark goes: the storage folder, else the fallback folder
// (both ending in "/"; the fallback may be empty); and the folder the marks
// stand for, which they name.
struct MarkFolders {
  std::string directory;
  std::string fallback;
  StorageFolder owner;
};

// What the post operations and the database threads share with a Storage.
// It outlives the Storage: a handle that holds it stays usable, shut, after
// its Storage is gone.
struct Storage::State {
  State(bool d, std::weak_ptr<Queues::Slot> s, MarkFolders f) : debug(d), slot(std::move(s)), folders(std::move(f)) {}

  const bool debug;
  // The slot of the Storage that started this.
  const std::weak_ptr<Queues::Slot> slot;
  // Where the databases' marks and records go.
  const MarkFolders folders;
  // Set once by Fini (the queues hold their own copy, tested under their locks).
  std::atomic<std::uint64_t> shutdown{0};
  // The storage thread's queue (request and bulk lanes) and the alert history queue.
  StorageQueue storageQueue{{kRequestQueueSize, kBulkQueueSize}};
  WorkQueue alertQueue{{kAlertQueueSize}};
  // Written by the first function of each database thread, then used only on
  // that thread, closed by Fini after it ended.
  std::unique_ptr<MainDB> mainDB;
  std::unique_ptr<AlertDB> alertDB;
  // The lines of the bulk functions (samples, mostly): when main.db fails
  // every sample (a full disk) or a sender keeps sending refused ones, each
  // would write its lines; at most kBulkLines a second, then a count. Used
  // on the storage thread.
  util::log::RateLimiter bulkLog{"dal", BulkLogLimits()};
  // The intake batches' own lines (a batch that cannot begin or commit),
  // which a failing disk would repeat for every batch. Used on the storage thread.
  util::log::RateLimiter batchLog{"dal"};
  // The answers of the group patterns that the reads of the storage thread
  // run, and their matcher thread (started with the storage thread, stopped
  // once it ended).
  const std::shared_ptr<GroupMatches> matches = std::make_shared<GroupMatches>();

  // A database file as its thread opened it, which the watch thread looks at.
  struct watchedFile {
    OpenedDatabaseFile Get() {
      std::lock_guard lock(mu);
      return opened;
    }
    void Set(OpenedDatabaseFile f) {
      std::lock_guard lock(mu);
      opened = std::move(f);
    }
    std::mutex mu;
    OpenedDatabaseFile opened;  // guarded by mu; set by the database's thread after each open
    // A write-back waits on the database thread's queue: the watch posts no other.
    std::atomic<bool> posted{false};
    // The database thread's own (then the stop's): a write-back that failed,
    // or whose copy was removed again as it landed, was said (each once
    // until one succeeds).
    bool failSaid = false;
    bool againSaid = false;
    // The database thread's own (then the stop's): the mark made while what
    // the server holds is at no path (empty: none), and the path whose file
    // was replaced in a folder made anew with the copy the server went on
    // with (empty: never), for which the stop fails.
    std::string lostMark;
    std::pair<std::string, std::string> replacedInNewFolder;
    // Whether lostMark names a mark: the watch has the database's thread
    // look (and take the mark away) once the file is back in place.
    std::atomic<bool> marked{false};
    // The database thread's own (then the stop's): the files the server held
    // before it went on with a copy written back, which may come back to
    // the path (moved away and back): none is a restore.
    std::vector<FileIdentity> former;
    void SetMark(std::string mark) {
      lostMark = std::move(mark);
      marked.store(!lostMark.empty());
    }
  };
  watchedFile mainFile;
  watchedFile alertFile;

  // What the watch said of the directory's lock; the watch thread's own, then the stop's.
  struct lockWatch {
    pid_t holder = 0;       // another process holds it: said once for each holder
    pid_t shared = 0;       // the last other process seen holding it, kept to the stop (which then fails)
    bool failSaid = false;  // it cannot be taken again: said once until it is
  };
  lockWatch lockSaid;
};

// What a Queues handle reaches: the State of its Storage's last Start. Shared
// by the Storage and every handle, so that it outlives the Storage.
struct Queues::Slot {
  std::mutex mu;
  std::shared_ptr<Storage::State> state;  // guarded by mu; set by Start, cleared when the Storage goes
  std::shared_ptr<Storage::State> Current() {
    std::lock_guard lock(mu);
    return state;
  }
};

namespace {

using State = Storage::State;

// The State whose database this thread owns (storage and alert-history threads).
thread_local State* t_owned = nullptr;

template <typename Queue>
util::Error SendTo(Queue& q, const std::atomic<std::uint64_t>& shutdown, std::size_t lane, typename Queue::Func fn) {
  // The one storage-wide flag refuses functions on every queue at once; each
  // queue's own shutdown (tested under its lock) settles posts racing Fini.
  if (fn && shutdown.load() == 1) return ErrShutdown;
  if (!q.Send(lane, std::move(fn))) return ErrShutdown;
  return {};
}

// A function taking nothing as an entry of the storage queue (the empty one stays empty).
StorageFunc StorageEntry(processFunc fn) {
  if (!fn) return {};
  return [fn = std::move(fn)](IntakeBatch*) { fn(); };
}

// Runs one posted function, given args. A function reports its failures
// through the results it stores; an exception escaping one is a fault in that
// function, logged here so that the database thread survives it.
template <typename Fn, typename... Args>
void RunOne(const Fn& fn, const char* thread, Args... args) {
  try {
    fn(args...);
  } catch (const std::exception& e) {
    util::Logf("dal: {}: posted function threw: {}", thread, e.what());
  } catch (...) {
    util::Logf("dal: {}: posted function threw", thread);
  }
}

// Runs functions taken from the bulk queue (samples, mostly) in one intake
// batch, one main.db transaction, handed to each of them; each keeps its own
// outcome and log lines. When the batch cannot be begun or committed, nothing
// of it is kept and its functions run one by one (each sample alone).
void RunBulk(State& s, std::vector<StorageFunc>& fns) {
  util::log::LimitScope limit(s.bulkLog, "bulk queue");
  MainDB* db = s.mainDB.get();
  if (db == nullptr) return;  // never: the storage takes functions only once main.db is open
  IntakeBatch batch(*db);
  if (fns.size() == 1 || !batch.Begin(s.batchLog)) {
    for (const StorageFunc& fn : fns) RunOne(fn, "storage thread", &batch);
    return;
  }
  for (const StorageFunc& fn : fns) RunOne(fn, "storage thread", &batch);
  if (batch.Commit(s.batchLog)) {
    for (const StorageFunc& fn : fns) RunOne(fn, "storage thread", &batch);
  }
}

void dalProcessor(std::shared_ptr<State> s) {
  t_owned = s.get();
  std::vector<StorageFunc> batch;
  batch.reserve(kBulkBatch);
  for (;;) {
    // The functions are taken in the order of one draw per function; a run
    // of bulk functions drawn one after another is handled as one batch.
    batch.clear();
    std::optional<StorageFunc> next = s->storageQueue.ReceiveRun(kBulkLane, kBulkBatch, &batch);
    if (!next && !batch.empty() && batch.size() < kBulkBatch) {
      // Samples trickling in (a fleet spreads its reports over the interval)
      // are gathered a moment, so that a batch's commit is shared by many.
      s->storageQueue.ExtendRun(kBulkLane, kBulkBatch, std::chrono::steady_clock::now() + kBulkGather, &batch);
    }
    if (!batch.empty()) {
      RunBulk(*s, batch);
      s->bulkLog.Flush();  // the count of a flood that is over
    }
    if (!next) continue;
    if (!*next) break;
    RunOne(*next, "storage thread", static_cast<IntakeBatch*>(nullptr));
  }
  // The stop sentinel comes only once every producer has stopped: what the
  // bulk queue still holds (samples and service status) is run, not dropped.
  std::size_t drained = 0;
  for (;;) {
    batch.clear();
    if (s->storageQueue.TakeUpTo(kBulkLane, kBulkBatch, &batch) == 0) break;
    std::erase_if(batch, [](const StorageFunc& f) { return !f; });
    drained += batch.size();
    if (!batch.empty()) RunBulk(*s, batch);
  }
  s->bulkLog.FlushAll();
  util::Logf("dal: stored {} queued samples while draining the bulk queue", drained);
  util::Logf("dal processor thread exiting");
  t_owned = nullptr;
}

void dalAlertProcessor(std::shared_ptr<State> s) {
  t_owned = s.get();
  for (;;) {
    processFunc fn = s->alertQueue.Receive();
    if (!fn) break;
    RunOne(fn, "alert-history thread");
  }
  util::Logf("dal: alert processor thread exiting");
  t_owned = nullptr;
}

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// The line of a database file taken from under the server, written back.
void SayWrittenBack(const std::string& path, const WrittenBack& copy) {
  if (copy.atPath) {
    util::Logf("dal: [{}] was removed while the server ran: what the server held is written back to it; stop the "
               "server before removing or restoring its databases",
               path);
  } else {
    util::Logf("dal: [{}] was replaced while the server ran: the new file is left as it is, for the next start; "
               "what the server held is written to [{}] and kept there (to keep it instead, stop the server and "
               "move it to [{}])",
               path, copy.path, path);
  }
}

const char* How(PathState state) { return state == PathState::kRemoved ? "removed" : "replaced"; }

// The line of a database file replaced inside a storage folder that was
// itself removed and made anew: no restore of the file alone, but likely the
// database of another server that got into the new folder, or a whole
// storage folder restored while the server ran.
void SayReplacedInNewFolder(const std::string& path, const std::string& copy, bool atStop) {
  if (!atStop) {
    util::Logf("dal: [{}] was replaced while the server ran by a file of a storage folder that was itself removed "
               "and made anew: no restore of the file alone, but likely the database of another server that got "
               "into the new folder, or a whole storage folder restored while the server ran; what the server held "
               "is written to [{}] and it goes on with that; its stop fails: look at both before the next start (to "
               "go on with what the server held, stop the server and move [{}] to [{}])",
               path, copy, copy, path);
    return;
  }
  util::Logf("dal: [{}] was replaced while the server ran by a file of a storage folder that was removed and made "
             "anew: likely another server's, or a whole storage folder restored while the server ran; what this "
             "server held is at [{}]; look at both before the next start (to go on with what this server held, move "
             "[{}] to [{}])",
             path, copy, copy, path);
}

// MarkLost in the storage folder, else in the fallback folder.
std::pair<std::string, util::Error> LeaveMark(const MarkFolders& at, const std::string& name,
                                              std::chrono::system_clock::time_point now) {
  auto [mark, err] = MarkLost(at.directory, name, now, at.owner);
  if (err && !at.fallback.empty()) std::tie(mark, err) = MarkLost(at.fallback, name, now, at.owner);
  return {mark, err};
}

// Removes the mark (when there is one) and forgets it.
void RemoveMark(std::string& mark) {
  std::error_code ec;
  if (!mark.empty()) std::filesystem::remove(mark, ec);
  mark.clear();
}
void RemoveMark(State::watchedFile& w) {
  std::string mark = std::exchange(w.lostMark, {});
  RemoveMark(mark);
  w.SetMark({});
}

// The start's line for journals left at the path of a missing database,
// moved aside; false when one could not be (the start is then refused).
// Paths as the lines name them: "[a], [b]".
std::string Bracketed(const std::vector<std::string>& paths) {
  return paths.empty() ? std::string() : fmt::format("[{}]", fmt::join(paths, "], ["));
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

// Records the file a database's connection holds (RecordHeld), for a start
// after a kill: said when it cannot be, as a start then cannot tell the very
// file put back from a saved copy.
void RecordOpened(const MarkFolders& at, const std::string& name, const OpenedDatabaseFile& opened) {
  util::Error err = util::Error::New("the file was not at its path as it was opened");
  if (opened.db) err = RecordHeld(at.directory, name, {NameIn(at.directory, opened.path), *opened.db, opened.wal});
  if (!err) return;
  std::error_code ec;
  std::filesystem::remove(HeldRecordPath(at.directory, name), ec);
  util::Logf("dal: cannot record which file [{}] is: {}; should the server be ended without a stop, the next start "
             "cannot give its journals back to it when it is moved away and put back",
             opened.path, err);
}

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
               "server and move [{}] to [{}]",
               path, other, path, other, path);
    return;
  }
  util::Logf("dal: [{}] is another file than the one a server last held at its path (a saved copy put back, a "
             "whole storage folder restored, or another server's database): storage starts on it",
             path);
}

// "move [a] to [b], move [c] to [d]": what puts journals moved aside back.
std::string MovesBack(const std::vector<std::string>& journals) {
  std::string out;
  for (const std::string& j : journals) {
    out += fmt::format("{}move [{}] to [{}]", out.empty() ? "" : ", ", j, j.substr(0, j.rfind(".orphaned-")));
  }
  return out;
}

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
  bool own = held && held->file == name && id && held->id == *id;
  std::vector<OrphanedSet> sets = OrphanedSetsOf(at.directory, name);
  using Whose = OrphanedSet::Whose;
  const auto its = std::find_if(sets.begin(), sets.end(),
                                [&](const OrphanedSet& set) { return set.Of(name, id) == Whose::kIts; });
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
                                    [&](const OrphanedSet& set) { return set.Of(name, id) == Whose::kUnknown; });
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
  if (!journals.empty() && !own) {
    const std::vector<KeptCopy> marks = LostMarksOf(at.directory, at.fallback, name, at.owner);
    if (!marks.empty()) {
      SayJournalBesideLost(path, journals, marks.front());
      return false;
    }
  }
  // The journals of the file a server last held, beside another file put in
  // its place before any start looked (a saved copy, say): moved aside, with
  // the record, for that file should it come back; never read into this one.
  if (!journals.empty() && !own && held && held->file == name && held->wal &&
      IdentityAt(path + "-wal") == held->wal) {
    const std::vector<MovedJournal> moved = MoveJournalsAside(path, now);
    const auto [done, stuck] = SayMoved(moved);
    if (!stuck.empty()) {
      util::Logf("dal: [{}] is not the file a server last held there, whose journals stand at its path and cannot "
                 "be moved aside: {}: storage does not start; move them away before it starts on [{}] (SQLite would "
                 "read them into it)",
                 path, stuck, path);
      return false;
    }
    util::Logf("dal: [{}] is not the file a server last held there, whose journals stood at its path: moved aside, "
               "{}, never read into it (they are given back to that file should it be put back)",
               path, done);
    return true;
  }
  if (held && !own) SayNotTheHeldFile(at, name, *held);
  return true;
}

// StorageOptions::writtenBackForTest.
using CopyHook = std::function<void(const std::string& copy)>;

// The start's line for a database missing while something of it is kept
// (newest first) or, main.db, while its series files are there: what is
// there and what to do.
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
               "file that was moved away gets its journals back at the start, a copy saved before never does; or, "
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
    util::Logf("dal: [{}] is missing, but the server kept {}: {}{}: storage does not start; to go on with {}, move "
               "[{}] to [{}]; {}",
               d.path, one ? "a copy of it" : "copies of it, newest first", describe(newest),
               older.empty() ? "" : ", " + older, one ? "it" : "the newest", newest.path, d.path, startEmpty);
    return;
  }
  const auto copy = std::find_if(d.kept.begin(), d.kept.end(), [](const KeptCopy& k) { return !k.lost; });
  util::Logf("dal: [{}] is missing, and what the server last held of it is lost: {}{}: storage does not start; put "
             "a saved {} at [{}]{}; {}",
             d.path, describe(newest), older.empty() ? "" : "; older, newest first: " + older, d.name, d.path,
             copy == d.kept.end() ? ""
                                 : fmt::format(", or, to go back to the newest copy, move [{}] to [{}]", copy->path,
                                               d.path),
             startEmpty);
}

// openMainDB, the handle's alert history then going to queues.
std::pair<std::unique_ptr<MainDB>, util::Error> openMainDBFor(const std::string& path, SeriesStore& series,
                                                              const Queues& queues, bool create) {
  auto opened = openMainDB(path, series, create);
  if (opened.first) opened.first->SetAlertHistory(queues);
  return opened;
}

// On the thread that owns handle, while storage runs: when the file it holds
// is no longer at its path, what it holds is written to the path (free) or
// beside it (another file there), with one line, and the handle goes on with
// that copy, opened by open(path), which makes no file: only when what it
// opened is the very copy made (the path may have been emptied, or filled,
// again as the copy landed). Otherwise the copy goes, the handle stays, and
// the watch's next look tries again.
// The file at path when it is one the server held before it went on with a
// copy written back (moved away and back while it ran).
std::optional<FileIdentity> FormerAt(const State::watchedFile& w, const std::string& path) {
  const std::optional<FileIdentity> at = IdentityAt(path);
  if (!at || std::find(w.former.begin(), w.former.end(), *at) == w.former.end()) return std::nullopt;
  return at;
}

// Sets the server's former file at path aside as "<path>.put-back-<UTC
// time>": no restore, and without the journal the write-back did away with
// it lacks what was in it; what the server holds then goes to the path. The
// name it went under; empty when none.
std::string SetAsideFormer(const std::string& path, const FileIdentity& former,
                           std::chrono::system_clock::time_point now) {
  auto [aside, err] = SetAside(path, former, "put-back", now);
  if (err) {
    util::Logf("dal: [{}] is a file the server held before it wrote what it held back, moved back while it ran, and "
               "cannot be set aside: {}; it is left as it is, as a file put in its place",
               path, err);
  }
  return aside;
}

// The line of a file of the server's own put back at its path, set aside.
void SayPutBack(const std::string& path, const std::string& aside, const WrittenBack& copy) {
  if (!copy.atPath) return SayWrittenBack(path, copy);
  util::Logf("dal: [{}] was put back while the server ran, but it is a file the server held before it wrote what "
             "it held back to the path (moved away and back): no restore, and without the journal that held its last "
             "changes; it is set aside as [{}], and what the server holds is written back to [{}]",
             path, aside, path);
}

template <typename Handle, typename Open>
void WriteBackIfMoved(std::unique_ptr<Handle>& handle, State::watchedFile& w, util::Clock& clock, Open open,
                      const CopyHook& landed, const std::string& name, const MarkFolders& folders) {
  if (!handle) return;
  OpenedDatabaseFile opened = w.Get();
  PathLook look = LookAtPath(handle->db(), opened.path);
  if (look.state == PathState::kInPlace) {
    // Known again (it was not when the file was opened): recorded for the watch.
    if (look.held && look.held != opened.db) {
      opened.db = look.held;
      w.Set(opened);
    }
    RemoveMark(w);  // back at its path: nothing is lost
    return;
  }
  std::string putBack;
  if (const auto former = look.state == PathState::kReplaced ? FormerAt(w, opened.path) : std::nullopt) {
    // Marked first: what the server holds is at no path once that file goes.
    if (w.lostMark.empty() || Missing(w.lostMark)) w.SetMark(LeaveMark(folders, name, clock.SystemNow()).first);
    putBack = SetAsideFormer(opened.path, *former, clock.SystemNow());
    if (!putBack.empty()) look.state = PathState::kRemoved;
  }
  // Removed: no copy of what the server holds stands at any path until the
  // write-back succeeds, which may take long or fail (no room, a read-only
  // folder). The mark, made first (it needs no room), tells a next start that
  // it is lost, should the server be killed meanwhile; told is what the
  // failure's line says of it.
  const std::string told = [&]() -> std::string {
    if (look.state != PathState::kRemoved) return {};
    if (w.lostMark.empty() || Missing(w.lostMark)) {
      auto [made, err] = LeaveMark(folders, name, clock.SystemNow());
      w.SetMark(made);
      if (err) return fmt::format("; nor can a mark be left to tell a next start: {}", err);
    }
    return fmt::format("; until then [{}] tells a next start that it is lost", w.lostMark);
  }();
  auto failed = [&](const util::Error& err) {
    if (!w.failSaid) {
      util::Logf("dal: [{}] was {} while the server ran, and what the server holds cannot be written back: {}; "
                 "tried again every {}s and at the stop (mend the storage directory: its room, its permissions){}",
                 opened.path, How(look.state), err, kWatchPeriod.count(), told);
    }
    w.failSaid = true;
  };
  auto [copy, err] = WriteBack(handle->db(), opened, clock.SystemNow());
  if (err) return failed(err);
  std::unique_ptr<Handle> fresh;
  OpenedDatabaseFile reopened;
  bool discarded = false;
  if (StillThere(copy)) {
    if (landed) landed(copy.path);
    auto [h, openErr] = open(copy.path);
    if (h) {
      reopened = IdentifyOpened(h->db(), copy.path);
      if (reopened.db == copy.made) {
        fresh = std::move(h);
      } else {
        // Not known to be the copy (which went as it was opened): closed
        // without SQLite removing anything by name.
        h->db().KeepJournal("main");
        h->close();
        discarded = true;
      }
    } else if (StillThere(copy)) {
      RemoveWrittenBack(copy);
      return failed(openErr);
    }
  }
  if (!fresh) {
    RemoveWrittenBack(copy);
    // The journal and index the discarded connection made beside the copy,
    // unless another file now stands at the path (they would be its own).
    if (discarded && !IdentityAt(copy.path)) RemoveJournals(reopened);
    if (!w.againSaid) {
      util::Logf("dal: [{}] was removed again as soon as it was written back; what the server holds stays with it "
                 "and is written back again every {}s and at the stop (stop whatever removes it)",
                 opened.path, kWatchPeriod.count());
    }
    w.againSaid = true;
    return;
  }
  // Another file at the path of a folder made anew since the file was opened.
  const bool newFolder = !copy.atPath && FolderMadeAnew(opened);
  handle->close();
  handle = std::move(fresh);
  if (opened.db) w.former.push_back(*opened.db);
  w.Set(reopened);
  RecordOpened(folders, name, reopened);
  w.failSaid = false;
  w.againSaid = false;
  RemoveMark(w);
  if (newFolder) {
    w.replacedInNewFolder = {opened.path, copy.path};
    SayReplacedInNewFolder(opened.path, copy.path, false);
    return;
  }
  if (!putBack.empty()) return SayPutBack(opened.path, putBack, copy);
  SayWrittenBack(opened.path, copy);
}

// At the stop, on the thread that closes handle: when the file it holds is no
// longer at its path, what it holds is written back there (or beside it), or
// else into fallbackDir as name.kept-<UTC time>, or said lost. An error (said
// in one line) unless it was written back; either way handle may be closed.
// The mark name.lost-<UTC time> (in directory, else in fallbackDir) stands
// while the copy is tried and stays when none was made: a disk too full for
// any copy may be too full for the line as well, and the next start must not
// begin empty in silence.
template <typename Handle>
util::Error WriteBackAtStop(Handle& handle, State::watchedFile& w, util::Clock& clock, const std::string& name,
                            const MarkFolders& folders, const CopyHook& landed) {
  const OpenedDatabaseFile opened = w.Get();
  PathLook look = LookAtPath(handle.db(), opened.path);
  if (look.state == PathState::kInPlace) {
    RemoveMark(w);
    return {};
  }
  const std::string& fallbackDir = folders.fallback;
  const auto now = clock.SystemNow();
  // The watch's mark, when it made one and it is still there; else one of the stop's own.
  std::string mark = std::exchange(w.lostMark, {});
  w.SetMark({});
  util::Error markErr;
  if (mark.empty() || Missing(mark)) std::tie(mark, markErr) = LeaveMark(folders, name, now);
  std::string putBack;
  if (const auto former = look.state == PathState::kReplaced ? FormerAt(w, opened.path) : std::nullopt) {
    putBack = SetAsideFormer(opened.path, *former, now);
    if (!putBack.empty()) look.state = PathState::kRemoved;
  }
  auto unmark = [&mark] { RemoveMark(mark); };
  auto [copy, err] = WriteBack(handle.db(), opened, now);
  if (!err && landed) landed(copy.path);
  if (!err && !StillThere(copy)) err = util::Error::New("removed again as soon as it was written back");
  if (!err) {
    unmark();
    RecordOpened(folders, name, OpenedDatabaseFile{copy.path, copy.made, {}, {}, {}});
    if (!copy.atPath && FolderMadeAnew(opened)) {
      SayReplacedInNewFolder(opened.path, copy.path, true);
      return util::Error::Format("{} was replaced in a storage folder made anew", opened.path);
    }
    if (!putBack.empty()) {
      SayPutBack(opened.path, putBack, copy);
      return {};
    }
    SayWrittenBack(opened.path, copy);
    return {};
  }
  // Its journal and index at the path are removed, never left for a new file
  // there to read as its own; and SQLite must not remove them by name as it
  // closes (another file's, by then).
  handle.db().KeepJournal("main");
  RemoveJournals(opened);
  const char* how = How(look.state);
  util::Error fallbackErr = util::Error::New("no fallback folder");
  if (!fallbackDir.empty()) {
    auto [saved, saveErr] = WriteCopyInto(handle.db(), fallbackDir, name, now);
    if (!saveErr) {
      unmark();
      util::Logf("dal: [{}] was {} while the server ran, and what the server held cannot be written back at the "
                 "stop: {}; it is written to [{}] instead: move it to [{}] before the server starts again",
                 opened.path, how, err, saved.path, opened.path);
      return util::Error::Format("{} is written to {} instead", opened.path, saved.path);
    }
    fallbackErr = saveErr;
  }
  const std::string told = markErr ? fmt::format("nor can a mark be left for the next start: {}", markErr)
                                   : fmt::format("[{}] tells the next start", mark);
  util::Logf("dal: [{}] was {} while the server ran, and what the server held cannot be written back at the stop: "
             "{}; nor into the fallback folder: {}: what it held is lost; {}",
             opened.path, how, err, fallbackErr, told);
  return util::Error::Format("{} is lost", opened.path);
}

// The watch's look at one database: when its file left its path, a
// write-back is posted to the database's thread (one at a time); and when
// it is back while its mark stands, the look that takes the mark away.
template <typename Queue, typename Write>
void WatchOne(State::watchedFile& w, Queue& q, const std::atomic<std::uint64_t>& shutdown, std::size_t lane,
              Write write) {
  if (w.posted.load() || (StateAtPath(w.Get()) == PathState::kInPlace && !w.marked.load())) return;
  w.posted.store(true);
  auto fn = [&w, write] {
    write();
    w.posted.store(false);
  };
  // Either queue's entry: the storage queue gives its entries an argument, which a write-back does not need.
  if (SendTo(q, shutdown, lane, typename Queue::Func([fn](auto...) { fn(); }))) {
    w.posted.store(false);  // refused: the storage stops, and writes back at its close
  }
}

// The watch's look at the directory's lock (and the stop's): takes it again
// when its file went, and says what is news.
DirectoryLock::Kept KeepLock(DirectoryLock& lock, State::lockWatch& said) {
  using Outcome = DirectoryLock::Kept::Outcome;
  const DirectoryLock::Kept kept = lock.Keep();
  switch (kept.outcome) {
    case Outcome::kHeld:
      break;
    case Outcome::kTakenAgain:
      util::Logf("dal: [{}] was removed or replaced while the server ran: the storage directory is locked again",
                 lock.Path());
      said.holder = 0;
      said.failSaid = false;
      break;
    case Outcome::kHeldByOther:
      if (said.holder != kept.holder) {
        util::Logf("dal: [{}] was removed or replaced while the server ran, and another process (pid {}) has locked "
                   "the storage directory since: both may now write the same databases; stop that process (this "
                   "server takes the lock back once it is gone, and its stop fails all the same: look at the "
                   "databases then)",
                   lock.Path(), kept.holder);
      }
      said.holder = kept.holder;
      said.shared = kept.holder;
      break;
    case Outcome::kFailed:
      if (!said.failSaid) {
        util::Logf("dal: [{}] was removed or replaced while the server ran, and the storage directory cannot be "
                   "locked again: {}; tried again every {}s",
                   lock.Path(), kept.err, kWatchPeriod.count());
      }
      said.failSaid = true;
      break;
  }
  return kept;
}

}  // namespace

Storage::Storage(StorageOptions options, std::unique_ptr<DirectoryLock> lock)
    : options_(std::move(options)),
      directory_(WithSlash(options_.directory)),
      fallbackDirectory_(WithSlash(options_.fallbackDirectory)),
      lock_(std::move(lock)),
      slot_(std::make_shared<Queues::Slot>()),
      series_(NewSeriesStore()) {}

std::unique_ptr<SeriesStore> Storage::NewSeriesStore() const {
  return std::make_unique<SeriesStore>(SeriesStoreOptions{directory_, options_.debug, options_.clock});
}

Storage::~Storage() {
  StopDataDeleter();
  StopThreads();
  // Late posts now find no storage at all (ErrShutdown); a thread that already
  // holds the shared state keeps it alive for as long as it needs it.
  std::lock_guard lock(slot_->mu);
  slot_->state.reset();
}

util::Error Storage::Start() {
  if (directory_.empty()) {
    util::Logf("dal: path is empty");
    return ErrBadInput;
  }
  if (!lock_) {
    auto [lock, err] = DirectoryLock::Acquire(directory_);
    if (err) {
      util::Logf("dal: cannot lock the storage directory \"{}\": {}", directory_, err);
      return ErrDatabase;
    }
    lock_ = std::move(lock);
  }
  const std::string mainPath = directory_ + "main.db";
  const MarkFolders folders{directory_, fallbackDirectory_, DescribeFolder(directory_)};
  bool refused = false;
  bool present[2] = {};
  for (const std::size_t i : {0, 1}) {
    const std::string name = i == 0 ? "main.db" : "alert.db";
    present[i] = !Missing(directory_ + name);
    if (!LookBeforeOpening(folders, name, options_.clock->SystemNow())) refused = true;
  }
  // A new main.db would give new series the ids of the stored ones, whose
  // files the series store would then push aside one by one; a new, empty
  // main.db or alert.db would leave what storage kept of it unseen, or,
  // while the journal of the file that was there stands moved aside, pass
  // over what a killed server held without a word but a line.
  const std::vector<DataWithoutDatabase> left = FindDataWithoutDatabase(directory_, fallbackDirectory_, folders.owner);
  for (const DataWithoutDatabase& d : left) SayMissing(d, directory_);
  if (refused || !left.empty()) return ErrDatabase;
  if (auto f = FindUnwritableDatabaseFile(directory_)) {
    util::Logf("dal: cannot write \"{}\" ({}): storage does not start", f->path, f->reason);
    return ErrDatabase;
  }

  auto s = std::make_shared<State>(options_.debug, slot_, folders);
  state_ = s;
  s->matches->Start();
  storageThread_ = std::thread(dalProcessor, s);

  // A stopped store refuses for good: a Storage started again starts a new one.
  if (seriesUsed_) {
    stoppedSeries_.push_back(std::move(series_));
    series_ = NewSeriesStore();
  }
  seriesUsed_ = true;
  if (util::Error err = series_->Start()) {
    StopThreads();
    return err;
  }
  tsdbStarted_ = true;

  // The done signal outlives Start's frame: the database thread may still be
  // leaving its Send when Start has taken the value and returned.
  auto done = std::make_shared<util::BoundedQueue<util::Error>>(0);
  SendTo(s->storageQueue, s->shutdown, kRequestLane,
       [s, done, mainPath, series = series_.get(), queues = Queues()](IntakeBatch*) {
         auto [db, err] = openMainDBFor(mainPath, *series, queues, true);
         if (db) {
           s->mainFile.Set(IdentifyOpened(db->db(), mainPath));
           RecordOpened(s->folders, "main.db", s->mainFile.Get());
           db->SourceGroups().LogRefusedPatterns();
         }
         s->mainDB = std::move(db);
         done->Send(err);
       });
  if (util::Error err = *done->Receive()) {
    StopThreads();
    return err;
  }

  alertThread_ = std::thread(dalAlertProcessor, s);
  AlertDBOptions alertOptions{directory_ + "alert.db", options_.debug, options_.clock};
  SendTo(s->alertQueue, s->shutdown, kAlertLane, [s, done, alertOptions] {
    auto [db, err] = openAlertDB(alertOptions);
    if (db) {
      s->alertFile.Set(IdentifyOpened(db->db(), alertOptions.path));
      RecordOpened(s->folders, "alert.db", s->alertFile.Get());
    }
    s->alertDB = std::move(db);
    done->Send(err);
  });
  if (util::Error err = *done->Receive()) {
    StopThreads();
    return err;
  }

  // A mark of a database that was at its path at the start is spent: the
  // file a server lost was replaced by one put back (or was never lost).
  for (const std::size_t i : {0, 1}) {
    const std::string name = i == 0 ? "main.db" : "alert.db";
    if (!present[i]) continue;
    for (const KeptCopy& mark : LostMarksOf(directory_, fallbackDirectory_, name, folders.owner)) {
      std::error_code ec;
      if (!std::filesystem::remove(mark.path, ec)) continue;
      util::Logf("dal: [{}{}] is in place: the mark [{}] that a server left when it lost what it held of it is "
                 "removed",
                 directory_, name, mark.path);
    }
  }

  // main.db or alert.db taken from under the server (the storage folder
  // emptied, a backup restored over it) is written back at once, and the
  // directory's lock taken again when its file went too. The copies are
  // reopened, never made anew (create off).
  watch_ = std::make_unique<util::Periodic>(
      "dal: watch", util::Periodic::Schedule{kWatchPeriod, kWatchPeriod},
      [s, lock = lock_.get(), series = series_.get(), clock = options_.clock, alertOptions, queues = Queues(),
       landed = options_.writtenBackForTest, folders] {
        KeepLock(*lock, s->lockSaid);
        WatchOne(s->mainFile, s->storageQueue, s->shutdown, kRequestLane, [s, series, clock, queues, landed, folders] {
          WriteBackIfMoved(
              s->mainDB, s->mainFile, *clock,
              [series, queues](const std::string& path) { return openMainDBFor(path, *series, queues, false); },
              landed, "main.db", folders);
        });
        WatchOne(s->alertFile, s->alertQueue, s->shutdown, kAlertLane, [s, clock, alertOptions, landed, folders] {
          WriteBackIfMoved(
              s->alertDB, s->alertFile, *clock,
              [alertOptions](const std::string& path) {
                AlertDBOptions o = alertOptions;
                o.path = path;
                o.create = false;
                return openAlertDB(o);
              },
              landed, "alert.db", folders);
        });
      },
      options_.clock);
  watch_->Start();

  {
    std::lock_guard lock(slot_->mu);
    slot_->state = s;
  }
  util::Logf("dal: started");
  return {};
}

util::Error Storage::Fini() {
  util::Logf("dal: stop requested");
  if (state_) util::Logf("dal: disabling further requests");
  util::Error err = StopThreads();
  util::Logf("dal: stopped sucessfully");
  return err;
}

// Refuses every further function, posts the stop sentinels, waits for both
// threads, closes the databases and stops the time-series store: the steps of
// Fini, also used to undo a Start that failed halfway.
util::Error Storage::StopThreads() {
  const std::shared_ptr<State> s = state_;
  if (!s) return {};
  s->shutdown.exchange(1);
  s->storageQueue.Shutdown();
  s->alertQueue.Shutdown();
  if (watch_) watch_->Stop();  // a post it was making is refused by now
  const bool watched = watch_ != nullptr;
  watch_.reset();
  if (storageThread_.joinable()) s->storageQueue.Send(kRequestLane, StorageFunc());
  if (alertThread_.joinable()) s->alertQueue.Send(kAlertLane, nullptr);
  if (storageThread_.joinable()) storageThread_.join();
  if (alertThread_.joinable()) alertThread_.join();
  s->matches->Stop();
  util::Error err;
  // Two servers on one directory since its lock file went, whether the other
  // still holds it or is gone (and the lock was taken back): said again, and
  // no success.
  if (watched && lock_) {
    if (KeepLock(*lock_, s->lockSaid).outcome == DirectoryLock::Kept::Outcome::kHeldByOther) {
      util::Logf("dal: the storage directory [{}] is locked by another process (pid {}) since its lock file was "
                 "removed: that process and this server may both have written its databases; look at them before "
                 "the next start",
                 directory_, s->lockSaid.holder);
      err = util::Error::Format("{} is locked by another process (pid {})", directory_, s->lockSaid.holder);
    } else if (s->lockSaid.shared != 0) {
      util::Logf("dal: the storage directory [{}] was locked by another process (pid {}) while the server ran, "
                 "after its lock file was removed: that process and this server may both have written its "
                 "databases; look at them before the next start",
                 directory_, s->lockSaid.shared);
      err = util::Error::Format("{} was locked by another process (pid {}) while the server ran", directory_,
                                s->lockSaid.shared);
    }
  }
  // A file taken from under the server since the watch last looked is
  // written back before its connection closes.
  auto keep = [&err](util::Error e) {
    if (!err) err = std::move(e);
  };
  const MarkFolders& folders = s->folders;
  // A file the watch found replaced in a storage folder made anew: said
  // again, and no success.
  for (const State::watchedFile* w : {&s->mainFile, &s->alertFile}) {
    const auto& [path, copy] = w->replacedInNewFolder;
    if (path.empty()) continue;
    SayReplacedInNewFolder(path, copy, true);
    keep(util::Error::Format("{} was replaced in a storage folder made anew", path));
  }
  if (s->mainDB) {
    keep(WriteBackAtStop(*s->mainDB, s->mainFile, *options_.clock, "main.db", folders, options_.writtenBackForTest));
    s->mainDB->close();
  }
  if (tsdbStarted_) series_->Stop();
  tsdbStarted_ = false;
  if (s->alertDB) {
    keep(WriteBackAtStop(*s->alertDB, s->alertFile, *options_.clock, "alert.db", folders,
                         options_.writtenBackForTest));
    s->alertDB->close();
  }
  state_.reset();
  return err;
}

util::Error Storage::StartDataDeleter(std::uint64_t retentionDays) {
  constexpr std::uint64_t kSecsPerDay = 86400;
  const std::uint64_t secs = retentionDays * kSecsPerDay;
  deleter_ = std::make_unique<DataDeleter>(retentionDays, options_.clock,
                                           [queues = Queues(), series = series_.get(), secs] {
                                             deleteData(queues, *series, secs);
                                           });
  deleter_->Start();
  return {};
}

void Storage::StopDataDeleter() {
  if (!deleter_) return;
  deleter_->Stop();
  deleter_.reset();
}

util::Error Queues::Post(processFunc fn) const { return PostToStorage(false, StorageEntry(std::move(fn))); }
util::Error Queues::PostToBulk(processFunc fn) const { return PostToStorage(true, StorageEntry(std::move(fn))); }
util::Error Queues::PostToStorage(bool bulk, StorageFunc fn) const {
  auto s = slot_ ? slot_->Current() : nullptr;
  if (!s) return ErrShutdown;
  return SendTo(s->storageQueue, s->shutdown, bulk ? kBulkLane : kRequestLane, std::move(fn));
}
util::Error Queues::PostToAlert(processFunc fn) const {
  auto s = slot_ ? slot_->Current() : nullptr;
  if (!s) return ErrShutdown;
  return SendTo(s->alertQueue, s->shutdown, kAlertLane, std::move(fn));
}

bool Queues::Debug() const {
  auto s = slot_ ? slot_->Current() : nullptr;
  return s && s->debug;
}

MainDB& Queues::MainHandle() { return *t_owned->mainDB; }
AlertDB& Queues::AlertHandle() { return *t_owned->alertDB; }
std::shared_ptr<GroupMatches> Storage::GroupPatternAnswers() const { return state_ ? state_->matches : nullptr; }
std::shared_ptr<GroupMatches> Queues::MatchesHandle() { return t_owned ? t_owned->matches : nullptr; }

bool Debug() { return t_owned && t_owned->debug; }

}  // namespace dal
