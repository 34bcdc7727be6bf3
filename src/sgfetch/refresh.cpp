/*
 * Carries out the refreshes. Each storage wrapper posts one lambda with PostAndWait and returns
 * its result. _fetchAws, reached from fetchAllAws or fetchOneAws, builds one query input per AWS
 * group and runs them as a single AwsQuery batch. It then translates every returned id in one
 * storage call and writes each group's members and log, keeping groups, inputs and outputs
 * index-aligned throughout.
 */
#include "sgfetch/refresh.h"

#include <fmt/format.h>

#include "dal/dal.h"
#include "dal/main_db.h"
#include "dal/source_groups.h"
#include "dal/sources.h"
#include "util/log.h"

namespace sgfetch {
namespace {

awsQueryInput QueryInput(const models::SourceGroupAws& g) {
  awsQueryInput in;
  in.AwsAccessKeyId = g.AccessKeyId;
  in.AwsSecretAccessKey = g.SecretAccessKey;
  in.RegionId = models::GetRegionId(g.Region);
  in.Tags.assign(g.Tags.begin(), g.Tags.end());
  return in;
}

std::uint64_t NowSeconds(const refreshContext& ctx) {
  return static_cast<std::uint64_t>(util::UnixSeconds(ctx.query.clock->SystemNow()));
}

}  // namespace

std::pair<std::vector<SourceGroupRecord>, util::Error> getSourcesGroupOfType(const dal::Queues& storage,
                                                                            std::uint64_t sgType) {
  return storage.PostAndWait([sgType](dal::MainDB& db) { return db.SourceGroups().GetSourceGroupsOfType(sgType); });
}

std::pair<SourceGroupRecord, util::Error> getSourceGroup(const dal::Queues& storage, const std::string& name) {
  return storage.PostAndWait([name](dal::MainDB& db) { return db.SourceGroups().GetSourceGroup(name); });
}

util::Error updateSourceGroupSources(const dal::Queues& storage, const std::string& name,
                                     const std::vector<std::string>& sources) {
  // Capturing by reference works because PostAndWait waits for the operation before returning.
  return storage.PostAndWait([&](dal::MainDB& db) { return db.SourceGroups().UpdateSourceGroupSources(name, sources); });
}

util::Error updateSourceGroupLog(const dal::Queues& storage, const std::string& name, std::uint64_t fetchTS,
                                 const std::string& fetchLog) {
  return storage.PostAndWait([&](dal::MainDB& db) { return db.SourceGroups().UpdateSourceGroupLog(name, fetchTS, fetchLog); });
}

std::map<std::string, std::string> translateInstanceIds(const dal::Queues& storage,
                                                        std::map<std::string, std::string> ids) {
  auto [mapped, err] = storage.PostAndWait([&ids](dal::MainDB& db) {
    // The lambda works on its own copy, so the caller's map is still whole to return when storage
    // refuses; ids left untranslated keep their empty name.
    std::map<std::string, std::string> m = ids;
    db.Sources().TranslateInstanceIds(m);
    return std::pair<std::map<std::string, std::string>, util::Error>(std::move(m), {});
  });
  return err ? ids : mapped;
}

void fetchAllAws(const refreshContext& ctx) {
  auto [groups, err] = getSourcesGroupOfType(ctx.storage, models::kSourceGroupAws);
  if (err) {
    util::Logf("aws: cannot get aws source groups: {}", err);
    return;
  }
  _fetchAws(ctx, groups);
}

void fetchOneAws(const refreshContext& ctx, const std::string& name) {
  auto [group, err] = getSourceGroup(ctx.storage, name);
  // A read failure and a group of another kind end the same way, with no log line.
  if (err || !std::holds_alternative<models::SourceGroupAws>(group)) return;
  _fetchAws(ctx, {group});
}

void _fetchAws(const refreshContext& ctx, const std::vector<SourceGroupRecord>& groups) {
  // aws and inputs grow together, so aws[i], inputs[i] and later outputs[i] describe the same
  // group; the pointers point into groups, which outlives this call.
  std::vector<const models::SourceGroupAws*> aws;
  std::vector<awsQueryInput> inputs;
  for (const SourceGroupRecord& g : groups) {
    const auto* a = std::get_if<models::SourceGroupAws>(&g);
    if (a == nullptr) {
      util::Logf("aws: incorrect type encountered");
      continue;
    }
    aws.push_back(a);
    inputs.push_back(QueryInput(*a));
  }
  if (aws.empty()) return;

  const std::vector<awsQueryOutput> outputs = AwsQuery(inputs, ctx.query);

  // Ids from every successful query, kept once even when several groups report them, so storage is
  // asked only once for the whole batch.
  std::map<std::string, std::string> names;
  for (const awsQueryOutput& out : outputs) {
    if (!out.Log.empty()) continue;
    for (const std::string& id : out.Instances) names.emplace(id, "");
  }
  if (!names.empty()) names = translateInstanceIds(ctx.storage, std::move(names));

  for (std::size_t i = 0; i < aws.size(); ++i) {
    const std::string& group = aws[i]->Name;
    const awsQueryOutput& out = outputs[i];
    if (!out.Log.empty()) {
      updateSourceGroupLog(ctx.storage, group, out.Timestamp, out.Log);
      continue;
    }

    std::vector<std::string> members;
    // An id without a source name, or with an empty one, is dropped, and a repeated id adds its
    // name again; e.g. 3 ids of which 2 map give 2 members and "only 2 of 3".
    for (const std::string& id : out.Instances) {
      auto it = names.find(id);
      if (it != names.end() && !it->second.empty()) members.push_back(it->second);
    }
    std::uint64_t fetchTS = out.Timestamp;
    std::string log;
    if (members.size() < out.Instances.size()) {
      log = fmt::format("WARNING: only {} of {} EC2 instance IDs were mapped to sources\n", members.size(),
                        out.Instances.size());
    }
    if (ctx.debug) {
      util::Logf("aws: updating source group [{}] with {} instances = {} sources", group, out.Instances.size(),
                 members.size());
    }
    // A failed store replaces the fetch time with the present and appends the error after any
    // warning, so the log can carry both.
    if (updateSourceGroupSources(ctx.storage, group, members)) {
      fetchTS = NowSeconds(ctx);
      log += "ERROR: an error occured while updating the database";
    }
    if (!log.empty()) util::Logf("aws: while processing source group [{}]: {}", group, log);
    // The log is stored on success too, as an empty text when nothing went wrong.
    updateSourceGroupLog(ctx.storage, group, fetchTS, log);
  }
}

}  // namespace sgfetch
