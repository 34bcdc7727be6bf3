#include "dal/db_watch.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "dal/alert_db.h"
#include "dal/db_guard.h"
#include "dal/main_db.h"
#include "util/log.h"

namespace dal {
namespace {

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

void RemoveMark(WatchedFile& w) {
  std::string mark = std::exchange(w.lostMark, {});
  dal::RemoveMark(mark);
  w.SetMark({});
}

// The file at path when it is one the server held before it went on with a
// copy written back (moved away and back while it ran).
std::optional<FileIdentity> FormerAt(const WatchedFile& w, const std::string& path) {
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

}  // namespace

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

template <typename Handle>
void WriteBackIfMoved(std::unique_ptr<Handle>& handle, WatchedFile& w, util::Clock& clock, const Opener<Handle>& open,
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
  w.SetRecord(RecordOpened(folders, name, reopened, &handle->db(), w.former));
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

template <typename Handle>
util::Error WriteBackAtStop(Handle& handle, WatchedFile& w, util::Clock& clock, const std::string& name,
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
    std::vector<FileIdentity> former = w.former;
    if (opened.db) former.push_back(*opened.db);
    RecordOpened(folders, name, OpenedDatabaseFile{copy.path, copy.made, {}, {}, {}}, nullptr, former);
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
    auto [saved, saveErr] = WriteCopyInto(handle.db(), fallbackDir, NameInFallback(folders.owner, name), now);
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

template void WriteBackIfMoved<MainDB>(std::unique_ptr<MainDB>&, WatchedFile&, util::Clock&, const Opener<MainDB>&,
                                       const CopyHook&, const std::string&, const MarkFolders&);
template void WriteBackIfMoved<AlertDB>(std::unique_ptr<AlertDB>&, WatchedFile&, util::Clock&, const Opener<AlertDB>&,
                                        const CopyHook&, const std::string&, const MarkFolders&);
template util::Error WriteBackAtStop<MainDB>(MainDB&, WatchedFile&, util::Clock&, const std::string&,
                                             const MarkFolders&, const CopyHook&);
template util::Error WriteBackAtStop<AlertDB>(AlertDB&, WatchedFile&, util::Clock&, const std::string&,
                                              const MarkFolders&, const CopyHook&);

}  // namespace dal
