// The time-series store: one SQLite file per series under the storage
// directory, "<dir><id % 100, 2+ digits>/<id, 5+ digits>.db", holding the
// table datapoints (ts INTEGER PRIMARY KEY, val REAL).
//
// A few writer threads alone write, purge and delete series files; a series
// always goes to the same writer (by its id), so its requests run in arrival
// order. A writer holds the samples of each series for a moment (a second
// while its file can stay open, longer when it cannot) and writes what a
// series gathered in one transaction, in arrival order (the first value of a
// second wins): a commit costs as much as many rows, so a series receiving
// samples quickly gets one commit for many of them. Each writer keeps the
// files it writes open, in a bounded cache (its share of what the open-files
// limit leaves, three descriptors a file in write-ahead mode) whose members
// stay while they are in use, so that a fleet larger than the cache keeps
// most of its files open instead of reopening every one in turn; the set-up
// script runs once per open. A file is closed before it is deleted, and
// opened for its purge alone, so that no cached connection holds the pages of
// a whole series. Reads run on the calling thread through a read-only
// connection of their own (series_reads.h), after the series' writer has
// written what it holds of that series, when it holds any, so a read sees
// every sample queued before it.
//
// A file another connection holds locked (the sqlite3 tool, a backup), or
// one the disk has no room for, keeps its samples held, tried again later, so
// that its writer goes on with the other series; a file kept open that is no
// longer the one at its path (removed or replaced) is opened again before its
// next write. A series just created in main.db never takes a file found at
// its path (main.db restored from a backup older than the series files hands
// out ids again): that file is moved aside and kept.
//
// The store itself, who calls it and from which threads: series_store.h.
//
// The code: series_store.h/.cpp (the store: start, stop, operations),
// series_writer.h (one writer: its queue, held samples, open and locked
// files), series_file_open.h (paths, the set-up script, opening a file),
// series_reads.h (the reads).
#pragma once

#include <cstdint>
#include <string>

namespace dal {

// One element of the time-series request queue.
struct tsdbRequest {
  std::uint64_t reqType = 0;  // 0 put, 1 delete the file, 2 purge, 3 stop the worker
  std::uint64_t seriesId = 0;
  std::uint64_t ts = 0;  // the sample time for a put, the retention in seconds for a purge
  double val = 0;
};

// The series file path of an id under a storage directory.
std::string getDBFullPath(const std::string& directory, std::uint64_t seriesId);

}  // namespace dal
