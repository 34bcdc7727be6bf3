// dal database marks: where the mark of a database that storage holds at no
// path goes (the storage folder, else the fallback folder), and its removal.
// Any thread; each mark is its database thread's own, then the stop's.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "dal/db_files.h"
#include "util/error.h"

namespace dal {

// Where a database's mark goes: the storage folder, else the fallback folder
// (both ending in "/"; the fallback may be empty); and the folder the marks
// stand for, which they name.
struct MarkFolders {
  std::string directory;
  std::string fallback;
  StorageFolder owner;
};

// MarkLost in the storage folder, else in the fallback folder.
std::pair<std::string, util::Error> LeaveMark(const MarkFolders& at, const std::string& name,
                                              std::chrono::system_clock::time_point now);

// Removes the mark (when there is one) and forgets it.
void RemoveMark(std::string& mark);

}  // namespace dal
