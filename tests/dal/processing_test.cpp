#include "dal/processing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace {

using dal::Datapoint;
using dal::Points;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string show(const Points& ps) {
  std::ostringstream os;
  os << "[";
  for (const auto& p : ps) os << " (" << p.Timestamp << ", " << p.Value << ")";
  os << " ]";
  return os.str();
}

// Equal times and values, NaN equal to NaN, the sign of zero ignored.
::testing::AssertionResult samePoints(const Points& got, const Points& want) {
  bool same = got.size() == want.size();
  for (std::size_t i = 0; same && i < got.size(); ++i) {
    const bool bothNaN = std::isnan(got[i].Value) && std::isnan(want[i].Value);
    same = got[i].Timestamp == want[i].Timestamp && (bothNaN || got[i].Value == want[i].Value);
  }
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << show(got) << " want " << show(want);
}

// Samples every `step` seconds from `first` to `last`, each valued its own time.
Points valuedByTime(std::uint64_t first, std::uint64_t last, std::uint64_t step) {
  Points out;
  for (std::uint64_t t = first; t <= last; t += step) out.push_back({t, static_cast<double>(t)});
  return out;
}

TEST(PostProcess, DispatchesByGraphTypeAndInterval) {
  const Points rates = {{100, 10}, {110, 30}, {130, 20}};
  struct Case {
    const char* name;
    Points in;
    std::uint64_t gtype, interval;
    bool noNeg;
    Points want;
  } cases[] = {
      {"raw keeps the points", rates, 0, 0, false, rates},
      {"change below 60 s is per second", rates, 1, 59, false, {{110, 2.0}, {130, -0.5}}},
      {"change per second with no-negative", rates, 1, 59, true, {{110, 2.0}, {130, 0}}},
      {"change at 60 s is per interval",
       valuedByTime(1000, 1290, 10),
       1,
       60,
       false,
       {{1020, 60}, {1080, 60}, {1140, 60}, {1200, 60}, {1260, kNaN}}},
      {"sum per 300 s", {{1000, 1}, {1100, 2}, {1200, 3}}, 2, 300, false, {{900, 3}, {1200, 3}}},
      {"min per 300 s", {{1000, 1}, {1100, 2}, {1200, 3}}, 3, 300, false, {{900, 1}, {1200, 3}}},
      {"max per 300 s", {{1000, 1}, {1100, 2}, {1200, 3}}, 4, 300, false, {{900, 2}, {1200, 3}}},
      {"avg per 300 s", {{1000, 1}, {1100, 2}, {1200, 3}}, 5, 300, false, {{900, 1.5}, {1200, 3}}},
      {"no-negative applies to raw", {{10, -1}, {20, kNaN}, {30, 2}}, 0, 0, true, {{10, 0}, {20, kNaN}, {30, 2}}},
      {"unknown type keeps the points", rates, 9, 60, false, rates},
      {"empty list with no-negative", {}, 2, 60, true, {}},
  };
  for (const auto& c : cases) EXPECT_TRUE(samePoints(dal::postProcess(c.in, c.gtype, c.interval, c.noNeg), c.want)) << c.name;
}

TEST(ProcNoNeg, ZeroesNegativesOnlyInPlace) {
  Points ps = {{1, -3}, {2, kNaN}, {3, -0.0}, {4, 5}};
  dal::ProcNoNeg(ps);
  EXPECT_TRUE(samePoints(ps, {{1, 0}, {2, kNaN}, {3, 0}, {4, 5}}));
  EXPECT_TRUE(std::signbit(ps[2].Value)) << "-0 is not below 0 and stays -0";
}

TEST(ProcChangePerSecond, RatesBetweenNeighbours) {
  struct Case {
    const char* name;
    Points in, want;
  } cases[] = {
      {"empty", {}, {}},
      {"one point", {{100, 1}}, {}},
      {"counter reset gives a negative rate", {{100, 50}, {104, 10}}, {{104, -10}}},
  };
  for (const auto& c : cases) EXPECT_TRUE(samePoints(dal::ProcChangePerSecond(c.in), c.want)) << c.name;
}

TEST(ProcChange, RepresentativesAndGaps) {
  struct Case {
    const char* name;
    Points in;
    std::uint64_t interval;
    Points want;
  } cases[] = {
      {"successor without representative before the first result",
       {{1020, 1020}, {1140, 1140}, {1200, 1200}, {1260, 1260}},
       60,
       {{1140, 60}, {1200, 60}, {1260, kNaN}}},
      {"gap after the result began shows as NaN",
       {{1020, 0}, {1080, 5}, {1200, 9}, {1260, 12}},
       60,
       {{1020, 5}, {1080, kNaN}, {1200, 3}, {1260, kNaN}}},
      // 1050 lies half-way between 1020 and 1080: it belongs to 1020, where
      // 1020 itself (distance 0) stays the representative.
      {"half-way sample belongs to the lower boundary",
       {{1020, 1}, {1050, 100}, {1080, 3}},
       60,
       {{1020, 2}, {1080, kNaN}}},
      // 1070 and 1090 are both 10 s from 1080: the earlier one represents it.
      {"equal distance: the earlier sample wins",
       {{1020, 0}, {1070, 10}, {1090, 20}, {1140, 30}},
       60,
       {{1020, 10}, {1080, 20}, {1140, kNaN}}},
      {"single sample", {{1000, 7}}, 60, {}},
  };
  for (const auto& c : cases) EXPECT_TRUE(samePoints(dal::ProcChange(c.in, c.interval), c.want)) << c.name;
}

// Change per interval written the plain way: every boundary of the range in
// a list, representatives in a map, the scan over all boundaries.
Points changeEveryBoundary(const Points& ps, std::uint64_t iv) {
  Points out;
  if (ps.empty()) return out;
  const std::uint64_t first = ps.front().Timestamp - ps.front().Timestamp % iv;
  const std::uint64_t last = ps.back().Timestamp - ps.back().Timestamp % iv;
  std::map<std::uint64_t, std::uint64_t> reps;
  for (const auto& dp : ps) {
    const std::uint64_t lo = dp.Timestamp - dp.Timestamp % iv, hi = lo + iv;
    const std::uint64_t b = dp.Timestamp - lo <= hi - dp.Timestamp ? lo : hi;
    auto it = reps.find(b);
    auto dist = [&](std::uint64_t t) { return t > b ? t - b : b - t; };
    if (it == reps.end()) reps[b] = dp.Timestamp;
    else if (dist(dp.Timestamp) < dist(it->second)) it->second = dp.Timestamp;
  }
  auto valueAt = [&](std::uint64_t t) {
    for (const auto& dp : ps) if (dp.Timestamp == t) return dp.Value;
    return 0.0;
  };
  for (std::uint64_t b = first; b <= last; b += iv) {
    if (!reps.count(b)) continue;
    if (b == last || !reps.count(b + iv)) {
      if (!out.empty()) out.push_back({b, kNaN});
      continue;
    }
    out.push_back({b, valueAt(reps[b + iv]) - valueAt(reps[b])});
  }
  return out;
}

TEST(ProcChange, EqualsThePlainScanOverEveryBoundary) {
  std::mt19937_64 rng(7);
  auto uniform = [&](std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng); };
  for (int round = 0; round < 500; ++round) {
    Points ps;
    std::uint64_t t = uniform(1, 1000);
    for (std::uint64_t n = uniform(0, 60); n > 0; --n) {
      ps.push_back({t, static_cast<double>(uniform(0, 100))});
      t += uniform(1, 200);
    }
    const std::uint64_t iv = uniform(60, 180);
    EXPECT_TRUE(samePoints(dal::ProcChange(ps, iv), changeEveryBoundary(ps, iv))) << "round " << round;
  }
}

TEST(Processing, LongGapsCostNoMemoryForTheGap) {
  // Two samples 4e18 seconds apart: the boundaries and buckets in between are
  // never materialised.
  const Points ps = {{60, 1}, {4'000'000'000'000'000'020, 5}};
  EXPECT_TRUE(samePoints(dal::ProcChange(ps, 60), {}));
  EXPECT_TRUE(samePoints(dal::ProcSum(ps, 60), ps));
  EXPECT_TRUE(samePoints(dal::ProcMax(ps, 60), ps));
}

TEST(BucketAggregates, NaNHandlingAndEmptyBuckets) {
  const Points maxFirstNumber = {{60, 5}, {61, kNaN}, {62, 7}};
  const Points nanFirst = {{60, kNaN}, {61, 5}};
  EXPECT_TRUE(samePoints(dal::ProcMax(maxFirstNumber, 60), {{60, 7}}));
  EXPECT_TRUE(samePoints(dal::ProcMax(nanFirst, 60), {{60, kNaN}}));
  EXPECT_TRUE(samePoints(dal::ProcMin(maxFirstNumber, 60), {{60, 5}}));
  EXPECT_TRUE(samePoints(dal::ProcMin(nanFirst, 60), {{60, kNaN}}));
  // Buckets without points produce nothing, also across a long empty stretch.
  const Points sparse = {{10, 1}, {20, 2}, {100000, 4}, {100001, 6}};
  EXPECT_TRUE(samePoints(dal::ProcSum(sparse, 60), {{0, 3}, {99960, 10}}));
  EXPECT_TRUE(samePoints(dal::ProcAvg(sparse, 60), {{0, 1.5}, {99960, 5}}));
}

TEST(RangeIter, CallsOncePerNonEmptyBucketAndStops) {
  const Points ps = {{59, 1}, {60, 2}, {61, 3}, {300, 4}};
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> calls;
  dal::rangeIter(ps, 60, [&](std::uint64_t s, std::uint64_t a, std::uint64_t b) {
    calls.emplace_back(s, a, b);
    return true;
  });
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> want = {
      {0, 0, 0}, {60, 1, 2}, {300, 3, 3}};
  EXPECT_EQ(calls, want);
  int n = 0;
  dal::rangeIter(ps, 60, [&](std::uint64_t, std::uint64_t, std::uint64_t) { return ++n < 2; });
  EXPECT_EQ(n, 2) << "false stops the iteration";
}

TEST(Combine, SumAndAverageOfMembers) {
  const std::vector<Points> series = {{{10, 1}, {20, 3}}, {{15, 10}}};
  auto sum = dal::combine(series, 10, 20, dal::kCombineSum);
  auto avg = dal::combine(series, 10, 20, dal::kCombineAvg);
  ASSERT_TRUE(sum && avg);
  EXPECT_TRUE(samePoints(*sum, {{10, 1}, {15, 12}, {20, 3}}));
  EXPECT_TRUE(samePoints(*avg, {{10, 1}, {15, 6}, {20, 3}}));
  EXPECT_FALSE(dal::combine(series, 10, 20, 0));
  EXPECT_FALSE(dal::combine(series, 10, 20, 3));
  // Only seconds with a sample of their own count; the range bounds apply.
  EXPECT_TRUE(samePoints(*dal::combine(series, 11, 19, dal::kCombineSum), {{15, 12}}));
  EXPECT_TRUE(samePoints(*dal::combine({}, 10, 20, dal::kCombineSum), {}));
}

TEST(Combine, RangeEdgesNeitherWrapNorRunForEver) {
  const std::vector<Points> series = {{{kMax - 2, 1}, {kMax, 3}}, {{kMax - 1, 10}}};
  const Points want = {{kMax - 2, 1}, {kMax - 1, 12}, {kMax, 3}};
  EXPECT_TRUE(samePoints(dal::CombineSum(series, kMax - 5, kMax), want));
  EXPECT_TRUE(samePoints(dal::combineSeriesEverySecond(series, kMax - 5, kMax, [](const std::vector<double>& v) {
                           double s = 0;
                           for (double x : v) s += x;
                           return s;
                         }),
                         want));
  EXPECT_TRUE(samePoints(dal::CombineSum(series, 10, 5), {})) << "from above to";
}

// The combination that visits only sampled seconds must equal the plain one
// that visits every second, for any members, gaps, NaN values and bounds.
TEST(Combine, SampledSecondsWalkEqualsEverySecondWalk) {
  std::mt19937_64 rng(20261213);
  auto uniform = [&](std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng); };
  const dal::combinerFunc combiners[] = {
      [](const std::vector<double>& v) {
        double s = 0;
        for (double x : v) s += x;
        return s;
      },
      [](const std::vector<double>& v) {
        double s = 0;
        for (double x : v) s += x;
        return s / static_cast<double>(v.size());
      }};
  for (int round = 0; round < 400; ++round) {
    std::vector<Points> series(uniform(0, 6));
    for (auto& s : series) {
      std::uint64_t t = uniform(1, 400);
      const std::uint64_t n = uniform(0, 40);
      for (std::uint64_t i = 0; i < n; ++i) {
        const double v = uniform(0, 30) == 0 ? kNaN : static_cast<double>(uniform(0, 1000)) - 500;
        s.push_back({t, v});
        t += uniform(1, 30);
      }
    }
    const std::uint64_t from = uniform(1, 500);
    const std::uint64_t to = from + uniform(0, 600) - 50;  // sometimes below from
    for (auto combiner : combiners) {
      EXPECT_TRUE(samePoints(dal::combineSeries(series, from, to, combiner),
                             dal::combineSeriesEverySecond(series, from, to, combiner)))
          << "round " << round << " from " << from << " to " << to;
    }
  }
}

TEST(ChopEnds, KeepsTheInnerSpanUnlessASideWouldBeEmpty) {
  const std::uint64_t from = 1000, to = 1300;
  struct Case {
    const char* name;
    Points in, want;
  } cases[] = {
      {"head before from + 60 goes", {{from + 30, 1}, {from + 90, 2}}, {{from + 90, 2}}},
      {"all before from + 60 stay", {{from + 10, 1}, {from + 59, 2}}, {{from + 10, 1}, {from + 59, 2}}},
      {"bounds are included", {{from + 59, 0}, {from + 60, 1}, {to - 60, 2}, {to - 59, 3}}, {{from + 60, 1}, {to - 60, 2}}},
      {"all after to - 60 stay", {{to - 50, 1}, {to, 2}}, {{to - 50, 1}, {to, 2}}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) EXPECT_TRUE(samePoints(dal::chopEnds(c.in, from, to), c.want)) << c.name;
  // The alerter's window of 180 s keeps 60 to 120 s after its lower bound.
  EXPECT_TRUE(samePoints(dal::chopEnds(valuedByTime(1000, 1180, 30), 1000, 1180), {{1060, 1060}, {1090, 1090}, {1120, 1120}}));
  // Bounds near the ends of the time range neither wrap nor drop everything.
  EXPECT_TRUE(samePoints(dal::chopEnds({{5, 1}, {50, 2}}, 1, 30), {{5, 1}, {50, 2}}));
  EXPECT_TRUE(samePoints(dal::chopEnds({{kMax - 1, 1}, {kMax, 2}}, kMax - 10, kMax), {{kMax - 1, 1}, {kMax, 2}}));
}

TEST(Compress, MeansOfEqualBuckets) {
  const std::uint64_t from = 10000, to = 10100;
  struct Case {
    const char* name;
    Points in;
    std::uint64_t from, to, n;
    Points want;
  } cases[] = {
      {"two buckets",
       {{from, 1}, {from + 10, 3}, {from + 60, 5}, {from + 70, 9}},
       from, to, 2,
       {{from, 2}, {from + 50, 7}}},
      {"all before from: the last point alone, stamped from",
       {{from - 100, 1}, {from - 50, 2}, {from - 10, 3}},
       from, to, 2,
       {{from, 3}}},
      {"empty middle bucket and points past to",
       {{from, 1}, {from + 1, 1}, {from + 80, 4}, {from + 200, 100}},
       from, to, 3,
       {{from, 1}, {from + 66, 4}}},
  };
  for (const auto& c : cases) EXPECT_TRUE(samePoints(dal::Compress(c.in, c.from, c.to, c.n), c.want)) << c.name;
}

TEST(Compress, ReturnsTheInputWhenNothingToDo) {
  const Points four = {{1000, 1}, {1010, 2}, {1060, 3}, {1070, 4}};
  struct Case {
    const char* name;
    std::uint64_t from, to, n;
  } cases[] = {
      {"n equals the size", 1000, 1100, 4}, {"n above the size", 1000, 1100, 10}, {"from equals to", 1100, 1100, 2},
      {"from above to", 1200, 1100, 2},     {"from 0", 0, 1100, 2},              {"to 0", 1000, 0, 2},
      {"n 0", 1000, 1100, 0},
  };
  for (const auto& c : cases) EXPECT_TRUE(samePoints(dal::Compress(four, c.from, c.to, c.n), four)) << c.name;
  EXPECT_TRUE(samePoints(dal::Compress({}, 1000, 1100, 2), {}));
}

}  // namespace
