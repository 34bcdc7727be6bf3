// Reading a series file (see series_files.h for the files and their writers)
// without changing anything on disk: no directory, file, journal or shared
// index is made or removed, nothing is written, no journal is checkpointed.
//
// A file's write-ahead journal and shared index come and go with its
// writers: a writer that keeps the file open has both; one that opens it for
// a single write holds the file locked exclusively, its index in its own
// memory, and leaves the journal empty when it closes; a file closed by its
// last connection has neither; a killed writer may leave a journal holding
// commits, with or without an index. The read looks at the journal first and
// reads the file accordingly:
//   - no journal, or an empty one: the file alone, under a shared lock (a
//     writer opening the file for one write waits for it); a journal that
//     grew meanwhile (a writer that keeps files open came) makes it read again;
//   - a journal and its index: through both, as SQLite's readers do;
//   - a journal without index: locked exclusively for the read, the
//     journal's index built in the read's own memory.
// A read meeting a writer's lock waits briefly and looks again, for up to
// five seconds; it never sees part of a transaction.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dal/datapoint.h"
#include "util/error.h"

namespace dal {

// The samples of series id (its file at path) with from <= ts < to,
// ascending; a stored NaN reads back as NaN. A file that does not exist, or
// has no table yet (being made), reads as no samples. Any thread; failures are
// logged ("tsdb: get failed in series ..." or "tsdb: scan failed, series ...").
util::Error ReadSeriesFile(const std::string& path, std::uint64_t id, std::uint64_t from, std::uint64_t to,
                           std::vector<Datapoint>* out);

}  // namespace dal
