// dal: storage start and stop, and the queues through which every other
// thread reaches the databases. Start/Fini are called by korvane-server's main
// thread only; the post operations may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dal/errors.h"

namespace dal {

// A function run on a storage-owned thread. The empty function is a queue's stop sentinel.
using processFunc = std::function<void()>;

util::Error Start(const std::string& directory, bool debug);
void Fini();

util::Error Post(processFunc fn);
util::Error PostToBulk(processFunc fn);
util::Error PostToAlert(processFunc fn);

// The retention cleaner.
util::Error StartDataDeleter(bool debug, std::uint64_t retentionDays);
void StopDataDeleter();

}  // namespace dal
