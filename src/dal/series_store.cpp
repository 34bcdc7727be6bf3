// The time-series store (see series_store.h): its start and stop, which
// share the storage directory among the writers (series_writer.h), its
// operations, which route each request to the writer of its series.
#include "dal/series_store.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "dal/errors.h"
#include "dal/series_reads.h"
#include "dal/series_writer.h"
#include "util/duration.h"
#include "util/fd_limit.h"
#include "util/log.h"

namespace dal {
namespace {

// Descriptors left to everything else (the web servers' connections among
// them) before series files are kept open; each open file holds three (the
// file, its write-ahead journal and its shared index).
constexpr std::uint64_t kReservedDescriptors = 9728;
constexpr std::uint64_t kDescriptorsPerFile = 3;
constexpr std::size_t kMinOpenFiles = 64;
// Every open walks SQLite's list of the files the process holds open (twice,
// under a lock of the whole process), so each file kept open makes every
// other open dearer: with 1536 kept open an open cost about 0.3 ms more, and
// with 256 the walks were still a tenth of a writer's time. A fleet many
// times the cache opens a file for nearly every write whatever its size, so
// the cache is kept small; the files beyond it gather their samples longer
// between writes.
constexpr std::size_t kMaxOpenFiles = 64;

}  // namespace

// ---- SeriesStore: start, stop and the writers ----

namespace {
util::log::RateLimiter::Options PutFailLimits(const std::shared_ptr<util::Clock>& clock) {
  util::log::RateLimiter::Options o;
  o.clock = clock;
  return o;
}
}  // namespace

namespace {
// The storage directory absolute, its links and dot-dots resolved once, so
// that SQLite can take each file's path as it is instead of looking up every
// directory of it on each open (a dozen system calls for a file opened for
// every write).
std::string ResolveDirectory(const std::string& directory) {
  std::string opened = directory;
  if (char* real = ::realpath(directory.c_str(), nullptr)) {
    opened = std::string(real) + "/";
    std::free(real);
  } else if (!directory.empty() && directory.front() != '/') {
    if (char* cwd = ::getcwd(nullptr, 0)) {
      opened = std::string(cwd) + "/" + directory;
      std::free(cwd);
    }
  }
  return opened;
}
}  // namespace

SeriesStore::SeriesStore(SeriesStoreOptions options)
    : options_(std::move(options)),
      opened_(ResolveDirectory(options_.directory)),
      putFailLog_("tsdb", PutFailLimits(options_.clock)),
      purges_(std::make_unique<PurgeTally>()) {
  const std::size_t n = std::max<std::size_t>(1, options_.writers);
  openFiles_ = options_.openFiles;
  if (openFiles_ == 0) {
    std::uint64_t soft = 0;
    (void)util::RaiseOpenFilesLimit(&soft);
    const std::uint64_t spare = soft > kReservedDescriptors ? soft - kReservedDescriptors : 0;
    openFiles_ = std::clamp<std::size_t>(spare / kDescriptorsPerFile, kMinOpenFiles, kMaxOpenFiles);
  }
  openFiles_ = std::max(openFiles_, n);
  held_ = std::make_unique<std::atomic<std::uint32_t>[]>(kHeldSlots);
  for (std::size_t i = 0; i < n; ++i) {
    writers_.push_back(std::make_unique<SeriesWriter>(options_, opened_, openFiles_ / n, putFailLog_, fileOpens_,
                                                      *purges_, held_.get(), kHeldSlots));
  }
}

SeriesStore::~SeriesStore() {
  if (started_ && !Stopping()) Stop();
}

util::Error SeriesStore::Start() {
  started_ = true;
  running_.store(writers_.size());
  for (auto& w : writers_) {
    w->Start([this] {
      if (running_.fetch_sub(1) == 1) util::Logf("tsdb: worker exiting");
    });
  }
  util::Logf("tsdb: ready");
  return {};
}

void SeriesStore::Stop() {
  util::Logf("tsdb: stop requested");
  stopping_.exchange(1);
  std::list<delayedDeletion> delayed;
  {
    std::lock_guard lock(delayedMu_);
    delayed.swap(delayed_);
  }
  // Cut the pending delays short: with the flag set they send nothing.
  for (auto& d : delayed) d.thread.request_stop();
  if (started_) {
    const tsdbRequest stop{kStop, 0, 0, 0};
    for (auto& w : writers_) w->Send(&stop, 1);
    for (auto& w : writers_) w->Join();
  }
  for (auto& w : writers_) w->Close();  // also releases a deletion thread blocked on a full queue
  delayed.clear();                       // joins
  util::Logf("tsdb: stopped successfully");
}

SeriesWriter& SeriesStore::WriterOf(std::uint64_t seriesId) { return *writers_[seriesId % writers_.size()]; }

// ---- operations ----

std::string SeriesStore::Path(std::uint64_t seriesId) const { return getDBFullPath(options_.directory, seriesId); }

void SeriesStore::Put(std::uint64_t seriesId, std::uint64_t ts, double val, bool newSeries) {
  if (Stopping()) {
    util::Logf("tsdb: WARNING: ignoring put received during shutdown");
    return;
  }
  // A new series' mark goes first, in the same send: a read that finds the
  // sample held makes the writer take both before it reads.
  const tsdbRequest r[] = {{kNew, seriesId, 0, 0}, {kPut, seriesId, ts, val}};
  HeldOf(seriesId).fetch_add(1, std::memory_order_relaxed);
  if (!WriterOf(seriesId).Send(newSeries ? r : r + 1, newSeries ? 2 : 1)) {
    HeldOf(seriesId).fetch_sub(1, std::memory_order_relaxed);
  }
}

void SeriesStore::PutBatch(const std::vector<SeriesSample>& samples, const std::vector<std::uint64_t>& newSeries) {
  if (samples.empty()) return;
  if (Stopping()) {
    util::Logf("tsdb: WARNING: ignoring put received during shutdown");
    return;
  }
  // One queue lock per writer, the samples of each in their order, after
  // the marks of the new series.
  std::vector<std::vector<tsdbRequest>> per(writers_.size());
  for (std::uint64_t id : newSeries) per[id % writers_.size()].push_back({kNew, id, 0, 0});
  for (const SeriesSample& p : samples) {
    per[p.seriesId % writers_.size()].push_back({kPut, p.seriesId, p.ts, p.val});
    HeldOf(p.seriesId).fetch_add(1, std::memory_order_relaxed);
  }
  for (std::size_t i = 0; i < per.size(); ++i) {
    if (per[i].empty() || writers_[i]->Send(per[i].data(), per[i].size())) continue;
    // Refused, the store closing: what was not queued is not held either.
    for (const tsdbRequest& r : per[i]) {
      if (r.reqType == kPut) HeldOf(r.seriesId).fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

void SeriesStore::Flush(std::uint64_t seriesId) { WriterOf(seriesId).Flush(seriesId); }

util::Error SeriesStore::Get(std::uint64_t seriesId, std::uint64_t from, std::uint64_t to,
                             std::vector<Datapoint>* out) {
  out->clear();
  if (Stopping()) {
    util::Logf("tsdb: WARNING: failing get received during shutdown");
    return ErrShutdown;
  }
  // Written samples are read back after the writer lowered the count: the
  // acquire pairs with its release.
  if (HeldOf(seriesId).load(std::memory_order_acquire) > 0) WriterOf(seriesId).Flush(seriesId);
  return ReadSeriesFile(getDBFullPath(opened_, seriesId), seriesId, from, to, out);
}

util::Error SeriesStore::Purge(const std::vector<std::uint64_t>& seriesIds, std::uint64_t retentionSecs) {
  if (Stopping()) {
    util::Logf("tsdb: WARNING: failing purge received during shutdown");
    return ErrShutdown;
  }
  if (retentionSecs == 0 || seriesIds.empty()) {
    util::Logf("tsdb: Purge: bad input");
    return ErrBadInput;
  }
  const std::uint64_t pass = purges_->Begin(seriesIds.size(), writers_.size());
  for (std::uint64_t id : seriesIds) {
    const tsdbRequest r{kPurge, id, retentionSecs, 0};
    WriterOf(id).Send(&r, 1);
  }
  // Each writer's part ends behind its purges; a part refused (the store
  // stopping) ends here.
  const tsdbRequest end{kPurgeEnd, pass, 0, 0};
  for (auto& w : writers_) {
    if (!w->Send(&end, 1)) purges_->PartDone(pass, 0, std::string());
  }
  return {};
}

util::Error SeriesStore::DeleteAfterDelay(const std::vector<std::uint64_t>& seriesIds, std::chrono::seconds delay) {
  if (Stopping()) {
    util::Logf("tsdb: WARNING: failing delete async received during shutdown");
    return ErrShutdown;
  }
  util::Logf("tsdb: scheduling {} series for deletion after {}", seriesIds.size(), util::FormatDuration(delay));
  const auto deadline = options_.clock->Now() + delay;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(delayedMu_);
  // Join the threads whose work is over before adding one.
  delayed_.remove_if([](const delayedDeletion& d) { return d.finished->load(); });
  delayed_.push_back({std::jthread([this, ids = seriesIds, deadline, finished](std::stop_token stop) {
                        options_.clock->SleepUntil(deadline, stop);
                        if (!Stopping()) {
                          for (std::uint64_t id : ids) {
                            const tsdbRequest r{kDelete, id, 0, 0};
                            WriterOf(id).Send(&r, 1);
                          }
                        }
                        finished->store(true);
                      }),
                      finished});
  return {};
}

}  // namespace dal
