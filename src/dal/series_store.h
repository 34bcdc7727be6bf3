// The time-series store (the files: series_files.h): the writer threads that
// alone write, purge and delete series files, the reads, and the deletions
// scheduled for later.
//
// Who calls what: dal::Storage owns the store (built with the storage, from its
// directory, debug flag and clock), starts it in Start and stops it in Fini,
// and keeps it stopped until it goes, so that late calls are refused. It hands
// the store down by reference: MainDB's SeriesTable puts, reads and schedules
// deletions on the storage thread, the retention cleaner's step purges on its
// own thread, and readers that resolved their series on the storage thread
// (the alerter) read on theirs. Its operations may be called from any thread,
// Start and Stop from one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "dal/datapoint.h"
#include "dal/series_files.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/log_limiter.h"

namespace dal {

class SeriesWriter;
class PurgeTally;

struct SeriesStoreOptions {
  std::string directory;  // the storage directory, ending in "/"
  bool debug = false;     // adds the purge count line
  std::shared_ptr<util::Clock> clock = util::SystemClock();  // purge cut-offs, deletion delays
  std::size_t writers = 4;     // writer threads
  std::size_t openFiles = 0;   // series files kept open over all writers; 0: from the open-files limit
  // How long a series' samples are held before they are written: while its
  // file is open or can be kept open, and while it cannot.
  std::chrono::milliseconds hold{1000};
  std::chrono::milliseconds holdUncached{5000};
  // A kept-open file unused this long gives its place in a full cache to a
  // file being written (the least recently used one goes); until then the
  // newcomer is opened for its write and closed again.
  std::chrono::milliseconds idleEvict{60000};
  // Samples one writer holds at most for series whose file cannot be written
  // now (locked by another connection, or no room on the disk); the new
  // samples of such a file are dropped beyond.
  std::size_t heldLocked = 100000;
};

class SeriesStore {
 public:
  // Requests waiting for one writer; a sender waits while its writer's queue is full.
  static constexpr std::size_t kQueueCapacity = 50000;

  explicit SeriesStore(SeriesStoreOptions options);
  ~SeriesStore();  // stops the store when it still runs
  SeriesStore(const SeriesStore&) = delete;
  SeriesStore& operator=(const SeriesStore&) = delete;

  // Starts the worker; logs "tsdb: ready". Always succeeds.
  util::Error Start();
  // Refuses new work, lets the worker finish every request queued so far,
  // cancels pending delayed deletions (their files stay) and ends the worker.
  void Stop();

  // Queues a sample; the first value stored for a second wins. Dropped with a
  // warning once the stop has begun. newSeries: the series was just created
  // in main.db (this is its first sample), so a file found at its path is not
  // its own: that one is moved aside, with one line, and the series gets a
  // file of its own.
  void Put(std::uint64_t seriesId, std::uint64_t ts, double val, bool newSeries = false);
  // Queues samples in their order, as Put does one; newSeries: the series
  // among them just created in main.db.
  void PutBatch(const std::vector<SeriesSample>& samples, const std::vector<std::uint64_t>& newSeries = {});
  // Waits until the series' writer has written the samples queued for it so
  // far (at once when the writers do not run).
  void Flush(std::uint64_t seriesId);
  // The samples with from <= ts < to, ascending, every sample queued before
  // the call included; a stored NaN reads back as NaN. Waits for the series'
  // writer only while it holds samples of the series; then reads the file
  // without changing anything on disk (series_reads.h): a series without
  // file reads as empty and gets none.
  util::Error Get(std::uint64_t seriesId, std::uint64_t from, std::uint64_t to, std::vector<Datapoint>* out);
  // Removes the series files once delay has passed, unless the store stops first.
  util::Error DeleteAfterDelay(const std::vector<std::uint64_t>& seriesIds, std::chrono::seconds delay);
  // Queues the removal of the samples at or before now - retentionSecs. The
  // series whose purge fails (a full disk fails them all) are left to the
  // next call, and said in one line for the call once the last has run.
  util::Error Purge(const std::vector<std::uint64_t>& seriesIds, std::uint64_t retentionSecs);

  std::string Path(std::uint64_t seriesId) const;
  // The number of series files the writers keep open at most.
  std::size_t OpenFilesLimit() const { return openFiles_; }
  // The series files the writers have opened so far (for their writes and purges).
  std::uint64_t FileOpens() const { return fileOpens_.load(); }

 private:
  struct delayedDeletion {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  SeriesWriter& WriterOf(std::uint64_t seriesId);
  // The count of samples queued or held for the series sharing id's slot:
  // raised before a put is queued, lowered once the writer has written it.
  std::atomic<std::uint32_t>& HeldOf(std::uint64_t seriesId) { return held_[seriesId % kHeldSlots]; }
  bool Stopping() const { return stopping_.load() == 1; }

  const SeriesStoreOptions options_;
  const std::string opened_;  // the storage directory, absolute and resolved, for opening files
  // The failure lines of puts (a full disk fails every sample): a few a
  // second, then a count. Written by the writers; summed up at the latest when
  // the store goes.
  util::log::RateLimiter putFailLog_;
  std::atomic<std::uint64_t> stopping_{0};
  std::atomic<std::uint64_t> fileOpens_{0};
  std::unique_ptr<PurgeTally> purges_;  // declared before writers_, which report to it
  std::size_t openFiles_ = 0;
  std::vector<std::unique_ptr<SeriesWriter>> writers_;
  static constexpr std::size_t kHeldSlots = 1 << 16;
  std::unique_ptr<std::atomic<std::uint32_t>[]> held_;
  std::atomic<std::size_t> running_{0};  // writers not yet ended
  bool started_ = false;  // touched by Start and Stop only

  std::mutex delayedMu_;
  // Guarded by delayedMu_: the delayed-deletion threads not yet joined.
  std::list<delayedDeletion> delayed_;
};

}  // namespace dal
