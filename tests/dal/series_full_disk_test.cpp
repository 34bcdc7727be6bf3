// Series files on a full disk: a file system of the test's own (a small
// tmpfs, which takes root to mount) filled up while the writers work. Writes
// that fail for lack of room keep their samples held and written once there
// is room again, within the bound of samples held for files that cannot be
// written now; such failures are never taken for a removed file; and a
// retention pass that fails writes one line, not one per series.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "../common/temp_tree.h"
#include "../common/wait.h"
#include "dal/series_store.h"
#include "storage_fixture.h"
#include "util/clock.h"
#include "util/log.h"

namespace {

using namespace std::chrono_literals;
using dal::testing::SmallDisk;
using korvane_test::WaitUntil;

constexpr std::uint64_t kT = 1'700'000'000;

std::size_t linesWith(const std::string& text) {
  auto lines = util::log::Captured();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

class SeriesFullDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a full disk needs a file system of the test's own: mounting a tmpfs takes root";
    disk_ = std::make_unique<SmallDisk>(dir_, 64 << 20);
    if (!disk_->Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk_->Why();
    util::log::StartCapture();
  }
  void TearDown() override {
    store_.reset();
    util::log::StopCapture();
  }

  // Options for a store on the small disk: hold times of 50 ms (so that
  // samples held for a file without room are tried again soon), writers and
  // files kept open as given.
  dal::SeriesStoreOptions options(std::size_t writers, std::size_t openFiles) {
    dal::SeriesStoreOptions o{dir_ + "/", false, clock_};
    o.writers = writers;
    o.openFiles = openFiles;
    o.hold = 50ms;
    o.holdUncached = 50ms;
    return o;
  }
  void start(dal::SeriesStoreOptions o) {
    store_.reset();
    store_ = std::make_unique<dal::SeriesStore>(std::move(o));
    ASSERT_FALSE(store_->Start());
  }
  // The samples in series id's file, read as a reader would, without the
  // writers (a store never started changes nothing on disk).
  std::size_t samples(std::uint64_t id) {
    dal::SeriesStore reader({dir_ + "/", false, clock_});
    std::vector<dal::Datapoint> out;
    EXPECT_FALSE(reader.Get(id, 1, std::numeric_limits<std::uint64_t>::max(), &out)) << "series " << id;
    return out.size();
  }

  korvane_test::TempTree tree_{"korvane-full-disk"};
  const std::string dir_ = tree_.Path() + "/disk";
  std::shared_ptr<util::ManualClock> clock_ = std::make_shared<util::ManualClock>(std::int64_t{1'000'000});
  std::unique_ptr<SmallDisk> disk_;
  std::unique_ptr<dal::SeriesStore> store_;
};

// Files kept open and files opened for each write alike: the samples put
// while the disk is full are all in their files once it has room again.
TEST_F(SeriesFullDiskTest, SamplesPutWhileTheDiskIsFullAreWrittenOnceThereIsRoom) {
  constexpr std::uint64_t kSeries = 40;
  constexpr std::uint64_t kRounds = 3;
  start(options(2, 4));  // four files kept open, the others opened for each write
  for (std::uint64_t id = 1; id <= kSeries; ++id) store_->Put(id, kT, 1);
  for (std::uint64_t id = 1; id <= kSeries; ++id) store_->Flush(id);
  disk_->Fill();
  for (std::uint64_t t = 1; t <= kRounds; ++t) {
    for (std::uint64_t id = 1; id <= kSeries; ++id) store_->Put(id, kT + t, 2);
  }
  // Each series tried once on the full disk.
  for (std::uint64_t id = 1; id <= kSeries; ++id) store_->Flush(id);
  disk_->Free();

  auto lost = [&] {
    std::size_t n = 0;
    for (std::uint64_t id = 1; id <= kSeries; ++id) n += 1 + kRounds - samples(id);
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return lost() == 0; })) << lost() << " samples lost";
  store_->Stop();
  EXPECT_EQ(lost(), 0u);
  EXPECT_EQ(linesWith("made again"), 0u) << "a full disk is no removed file";
  EXPECT_GE(linesWith("no room on the disk"), 1u) << "the real cause said";
}

// A fleet's usual write is one sample of a series alone. Written alone on
// the full disk, it is held, not lost, and in its file once there is room,
// for a file kept open and for one opened for each write alike. Held an hour,
// the sample is tried only when flushed: once on the full disk, once with room.
TEST_F(SeriesFullDiskTest, SampleWrittenAloneOnAFullDiskIsWrittenOnceThereIsRoom) {
  struct Case {
    const char* name;
    std::size_t openFiles;  // one writer's
  } cases[] = {
      {"kept open", 4},
      {"opened for each write", 1},  // the other series holds the one place
  };
  std::uint64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dal::SeriesStoreOptions o = options(1, c.openFiles);
    o.hold = 1h;
    o.holdUncached = 1h;
    start(o);
    const std::uint64_t other = ++id + 100;
    store_->Put(other, kT, 0);
    store_->Flush(other);
    store_->Put(id, kT, 0);
    store_->Flush(id);
    disk_->Fill();
    util::log::StartCapture();
    store_->Put(id, kT + 1, 1);
    store_->Flush(id);  // tried alone: no room
    EXPECT_EQ(linesWith("no room on the disk"), 1u) << "the real cause said";
    EXPECT_EQ(samples(id), 1u);
    disk_->Free();
    store_->Flush(id);
    EXPECT_EQ(samples(id), 2u) << "the sample written alone on the full disk";
    EXPECT_EQ(linesWith("put failed"), 0u);
    EXPECT_EQ(linesWith("made again"), 0u);
    store_->Stop();
    EXPECT_EQ(samples(id), 2u);
  }
}

// The samples held for files without room are bounded as those of locked
// files: beyond, the new ones are dropped, with one line.
TEST_F(SeriesFullDiskTest, SamplesHeldForAFullDiskAreBounded) {
  dal::SeriesStoreOptions o = options(1, 4);
  o.heldLocked = 10;
  start(o);
  store_->Put(1, kT, 0);
  store_->Flush(1);
  disk_->Fill();
  for (std::uint64_t t = 1; t <= 25; ++t) store_->Put(1, kT + t, 1);
  ASSERT_TRUE(WaitUntil([&] { return linesWith("the most allowed") > 0; }));
  for (std::uint64_t t = 26; t <= 30; ++t) store_->Put(1, kT + t, 1);
  store_->Flush(1);
  disk_->Free();
  ASSERT_TRUE(WaitUntil([&] { return samples(1) >= 11; }));
  store_->Flush(1);
  EXPECT_EQ(samples(1), 11u) << "the first sample and the ten oldest held";
  EXPECT_EQ(linesWith("the most allowed"), 1u);
  // Written again as before once there is room.
  store_->Put(1, kT + 100, 1);
  store_->Flush(1);
  EXPECT_EQ(samples(1), 12u);
}

// A retention pass on a full disk fails for every series with samples to
// remove: one line says so for the whole pass, and the next pass, with room,
// removes them.
TEST_F(SeriesFullDiskTest, FailingRetentionPassWritesOneLine) {
  constexpr std::uint64_t kSeries = 1000;
  start(options(4, 0));
  std::vector<std::uint64_t> ids;
  for (std::uint64_t id = 1; id <= kSeries; ++id) {
    ids.push_back(id);
    store_->PutBatch({{id, 100, 1}, {id, kT, 2}});  // 100: older than the retention below
  }
  start(options(4, 0));  // every file written and closed
  disk_->Fill();
  util::log::StartCapture();
  ASSERT_FALSE(store_->Purge(ids, 1000));
  for (std::uint64_t id : ids) store_->Flush(id);  // the purges queued before have run
  const std::size_t passLines = util::log::Captured().size();
  EXPECT_EQ(passLines, 1u) << "one line for the pass";
  EXPECT_EQ(linesWith("purge failed"), 1u);
  EXPECT_EQ(linesWith("made again"), 0u);

  disk_->Free();
  util::log::StartCapture();
  ASSERT_FALSE(store_->Purge(ids, 1000));
  for (std::uint64_t id : ids) store_->Flush(id);
  EXPECT_EQ(linesWith("purge failed"), 0u);
  store_->Stop();
  for (std::uint64_t id : {std::uint64_t{1}, kSeries / 2, kSeries}) EXPECT_EQ(samples(id), 1u) << "series " << id;
}

}  // namespace
