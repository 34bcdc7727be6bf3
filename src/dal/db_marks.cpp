#include "dal/db_marks.h"

#include <filesystem>
#include <system_error>
#include <tuple>

namespace dal {

std::pair<std::string, util::Error> LeaveMark(const MarkFolders& at, const std::string& name,
                                              std::chrono::system_clock::time_point now) {
  auto [mark, err] = MarkLost(at.directory, name, now, at.owner);
  // In a fallback folder others may share, named by the folder's own name.
  if (err && !at.fallback.empty()) {
    std::tie(mark, err) = MarkLost(at.fallback, NameInFallback(at.owner, name), now, at.owner);
  }
  return {mark, err};
}

void RemoveMark(std::string& mark) {
  std::error_code ec;
  if (!mark.empty()) std::filesystem::remove(mark, ec);
  mark.clear();
}

}  // namespace dal
