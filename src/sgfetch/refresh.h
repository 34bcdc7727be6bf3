// sgfetch refresh: one refresh of AWS source groups, all of them or one by
// name, and the storage calls it makes.
//
// A refresh reads the groups, runs their EC2 queries (aws_query.h), turns
// the instance ids that EC2 returned into source names through the ids the
// agents reported (storage's TranslateInstanceIds), and stores per group its
// members and its fetch log with the fetch time. A failed query stores only
// its log: the members stay as they were. Instances that no agent reported
// leave the warning "WARNING: only %d of %d EC2 instance IDs were mapped to
// sources\n" as the log.
//
// Storage is reached only through the wrappers below, each posting one
// operation on the storage request queue of the queues it is given (the
// context's) and waiting for it; once storage
// shutdown has begun they return dal::ErrShutdown at once and nothing is
// stored. Runs on the fetcher thread (tests: the test's thread), never on
// the storage thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dal/dal.h"
#include "dal/source_groups.h"
#include "sgfetch/aws_query.h"
#include "util/error.h"

namespace sgfetch {

using SourceGroupRecord = dal::SourceGroupRecord;

struct refreshContext {
  bool debug = false;
  QueryOptions query;
  dal::Queues storage;
};

// Refreshes every AWS source group.
void fetchAllAws(const refreshContext& ctx);
// Refreshes the named group when it is an AWS group; nothing when it is
// another kind or cannot be read (it may have been deleted meanwhile).
void fetchOneAws(const refreshContext& ctx, const std::string& name);
// Refreshes the groups of the list, in its order.
void _fetchAws(const refreshContext& ctx, const std::vector<SourceGroupRecord>& groups);

// The storage wrappers.
std::pair<std::vector<SourceGroupRecord>, util::Error> getSourcesGroupOfType(const dal::Queues& storage,
                                                                            std::uint64_t sgType);
std::pair<SourceGroupRecord, util::Error> getSourceGroup(const dal::Queues& storage, const std::string& name);
util::Error updateSourceGroupSources(const dal::Queues& storage, const std::string& name,
                                     const std::vector<std::string>& sources);
util::Error updateSourceGroupLog(const dal::Queues& storage, const std::string& name, std::uint64_t fetchTS,
                                 const std::string& fetchLog);
// The map with every instance id that a source reported mapped to that
// source's name; unchanged when storage refuses the request.
std::map<std::string, std::string> translateInstanceIds(const dal::Queues& storage,
                                                        std::map<std::string, std::string> ids);

}  // namespace sgfetch
