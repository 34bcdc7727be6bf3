// dal::sqlite file layers: the ways a series file is opened beside SQLite's
// default one, and the system calls SQLite makes for every file.
//
// Three layers, each registered with SQLite (never as its default) the first
// time a connection asks for it through sqlite::OpenOptions:
//   - plain path (OpenOptions::plainPath): the default layer, but an absolute
//     path is taken as given instead of resolving every directory of it;
//   - lock wait (plainPath with lockWaitMs): the plain-path layer whose
//     database files wait for an exclusive lock with the pending lock held,
//     so that a stream of short reads cannot keep a writer out, and wait
//     past the connection's bound while a read of this process (through the
//     read-only layer) holds the file, up to the 5 s a read keeps trying:
//     such a read ends within moments, whatever the bound;
//   - read only (OpenOptions::read): the plain-path layer creating, removing
//     and writing nothing, in two variants (through the file's journal and
//     shared index, or as if the file had no write-ahead journal); it counts
//     the reads that hold a lock on each file, for the lock-wait layer.
// Connections opened without those options (main.db, alert.db, the copies
// of db_files.h) use SQLite's default layer.
//
// The system calls: before the first connection, SQLite's default layer
// (which the three above build on) is given its own open, stat, access and
// unlink, which take paths below the calling thread's DirectoryScope from
// that directory's descriptor and every other path as given, and its own
// fchown, which leaves a file that has its owner already as it is.
//
// Who calls what: sqlite.cpp (Database::Open) installs the system calls and
// picks a layer; the series writers set a DirectoryScope on their threads,
// and the series files' code looks their paths up through At. Any thread;
// a DirectoryScope is its thread's own.
#pragma once

#include <string>

namespace dal::sqlite {

// Paths under one directory looked up by this thread from a descriptor of
// that directory: the file system then walks only the part of each path below
// it, not every directory from the root. Set, for its lifetime, by a thread
// that opens many files deep in one directory (a series writer): SQLite's own
// opens, checks and removals of files on this thread go through it, and the
// thread's own system calls through At.
class DirectoryScope {
 public:
  // directory: absolute, ending in '/'; fd: a descriptor of that directory
  // (O_PATH will do). Neither is owned; both outlive the scope, and neither
  // changes while it lasts. A negative fd sets nothing.
  DirectoryScope(const std::string& directory, int fd);
  ~DirectoryScope();
  DirectoryScope(const DirectoryScope&) = delete;
  DirectoryScope& operator=(const DirectoryScope&) = delete;

 private:
  const std::string* directory_ = nullptr;  // set when this scope is the thread's
};

// A path as the *at() system calls take it: relative to dir's descriptor
// when it lies below this thread's DirectoryScope, else as given (AT_FDCWD).
struct AtPath {
  int dir;
  const char* path;
};
AtPath At(const char* path);

// For Database::Open. Gives SQLite's default layer the system calls above;
// once, before any connection exists (the table of system calls is the whole
// process's).
void InstallSystemCalls();

// The names SQLite knows each layer by, registered at the first call;
// nullptr when it cannot be registered.
const char* PlainPathLayer();
const char* LockWaitLayer();
const char* ReadLayer(bool withoutJournal);

// How many read connections of this process (through the read-only layer)
// hold a lock on the file at path now, counted with those of any file that
// shares its slot; for tests.
unsigned ReadsHolding(const std::string& path);

// The busy handler of a connection opened through the lock-wait layer: ms
// (the wait in milliseconds, as an integer) bounds the wait for a lock,
// measured from the first refusal, unless a read of this process holds the
// file then (see above).
int LockWaitBusy(void* ms, int count);

}  // namespace dal::sqlite
