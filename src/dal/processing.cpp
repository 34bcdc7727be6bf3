// Series processing: per-point rates, interval changes, bucket aggregates,
// group combination, trimming and compression. Pure functions.
#include "dal/processing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace dal {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::uint64_t alignedStart(std::uint64_t t, std::uint64_t interval) { return t - t % interval; }

std::uint64_t intervalCount(const Points& points, std::uint64_t interval) {
  return (alignedStart(points.back().Timestamp, interval) - alignedStart(points.front().Timestamp, interval)) /
             interval +
         1;
}

// Room for a bucket aggregate's result: one point per non-empty bucket, so
// never more than the points, whatever gaps lie between them.
std::size_t bucketRoom(const Points& points, std::uint64_t interval) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(intervalCount(points, interval), points.size()));
}

// Calls fn(bucketStart, first, last) for every non-empty aligned bucket. Empty
// stretches are skipped in one step, which gives the same calls as walking
// them bucket by bucket.
template <typename Fn>
void forEachBucket(const Points& points, std::uint64_t interval, Fn&& fn) {
  std::uint64_t start = alignedStart(points.front().Timestamp, interval);
  const std::uint64_t end = alignedStart(points.back().Timestamp, interval) + interval;
  std::size_t p = 0;
  const std::size_t n = points.size();
  while (start < end && p < n) {
    if (points[p].Timestamp >= start + interval) {
      start = alignedStart(points[p].Timestamp, interval);
      continue;
    }
    while (p < n && points[p].Timestamp < start) ++p;
    if (p == n) return;
    const std::size_t first = p;
    while (p < n && points[p].Timestamp < start + interval) ++p;
    if (!fn(start, static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(p - 1))) return;
    start += interval;
  }
}

// One point per non-empty bucket, its value computed by agg over the bucket.
template <typename Agg>
Points bucketAggregate(const Points& points, std::uint64_t interval, Agg agg) {
  Points out;
  if (points.empty()) return out;
  out.reserve(bucketRoom(points, interval));
  forEachBucket(points, interval, [&](std::uint64_t start, std::uint64_t first, std::uint64_t last) {
    out.push_back({start, agg(first, last)});
    return true;
  });
  return out;
}

// --- change per interval ---

// The boundary a sample belongs to: the nearer of the two around it, the
// lower one when it lies exactly half-way.
std::uint64_t getPostFor(std::uint64_t t, std::uint64_t interval) {
  const std::uint64_t lo = alignedStart(t, interval);
  const std::uint64_t below = t - lo;
  return below <= interval - below ? lo : lo + interval;
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// The representative of a boundary after offering it candidate: the one nearer
// to the boundary; at equal distance the one at or before the boundary.
std::uint64_t compareCandidates(std::uint64_t boundary, std::uint64_t candidate, std::uint64_t current) {
  const std::uint64_t dc = distance(candidate, boundary);
  const std::uint64_t du = distance(current, boundary);
  if (dc < du) return candidate;
  if (dc > du) return current;
  return std::min(candidate, current);
}

// The boundaries of change per interval: consecutive aligned times from the
// first sample's bucket to the last sample's. Only the boundaries that have a
// representative sample are kept (in ascending order), so a series with a
// long gap costs memory for its samples, not for every boundary of the gap.
struct intervals {
  struct post {
    std::uint64_t time;
    std::uint64_t rep;  // the time of the representative sample
  };
  std::uint64_t interval = 0;
  std::uint64_t last = 0;  // the last boundary
  std::vector<post> posts;

  void init(const Points& points, std::uint64_t iv) {
    interval = iv;
    last = alignedStart(points.back().Timestamp, iv);
    posts.reserve(std::min<std::uint64_t>(points.size(), (last - alignedStart(points.front().Timestamp, iv)) / iv + 1));
    for (const auto& dp : points) {
      // Samples come in time order, so their boundaries never go back.
      const std::uint64_t b = getPostFor(dp.Timestamp, iv);
      if (b > last) continue;  // the boundary after the last one is never used
      if (!posts.empty() && posts.back().time == b) {
        posts.back().rep = compareCandidates(b, dp.Timestamp, posts.back().rep);
      } else {
        posts.push_back({b, dp.Timestamp});
      }
    }
  }

  // Calls fn(boundary, representative, next boundary, next representative)
  // for every boundary that has a representative, in ascending order; the
  // next representative is nullopt for the last boundary and when the next
  // boundary has none.
  template <typename Fn>
  void scanForward(Fn&& fn) const {
    for (std::size_t i = 0; i < posts.size(); ++i) {
      const std::uint64_t next = posts[i].time + interval;
      std::optional<std::uint64_t> nextRep;
      if (posts[i].time < last && i + 1 < posts.size() && posts[i + 1].time == next) nextRep = posts[i + 1].rep;
      if (!fn(posts[i].time, posts[i].rep, next, nextRep)) return;
    }
  }
};

// The value of the sample at time t, searching forward from *pos; *pos stays
// at that sample. t is always the time of a sample at or after *pos.
double valueAt(const Points& points, std::size_t* pos, std::uint64_t t) {
  while (*pos < points.size() && points[*pos].Timestamp < t) ++*pos;
  return points[*pos].Value;
}

// A bucket bound as whole seconds, rounded down; bounds that round up to
// 2^64 in double precision give the largest time instead of overflowing.
std::uint64_t secondsOf(double t) {
  constexpr double kTwo64 = 18446744073709551616.0;
  return t >= kTwo64 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(t);
}

// --- combination ---

double sumOf(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return sum;
}

double avgOf(const std::vector<double>& values) { return sumOf(values) / static_cast<double>(values.size()); }

double interpolate(const Datapoint& a, const Datapoint& b, std::uint64_t t) {
  return a.Value + static_cast<double>(t - a.Timestamp) * (b.Value - a.Value) /
                       static_cast<double>(b.Timestamp - a.Timestamp);
}

// Appends the value series s contributes at second t, given k, the index of
// its first sample at or after t; returns true when that sample is at t.
bool contribute(const Points& s, std::size_t k, std::uint64_t t, std::vector<double>* values) {
  if (k < s.size() && s[k].Timestamp == t) {
    values->push_back(s[k].Value);
    return true;
  }
  if (k > 0 && k < s.size()) values->push_back(interpolate(s[k - 1], s[k], t));
  return false;
}

}  // namespace

Points postProcess(Points points, std::uint64_t graphType, std::uint64_t interval, bool noNeg) {
  if (points.empty()) return points;
  Points out;
  switch (graphType) {
    case kGraphChange:
      out = interval < 60 ? ProcChangePerSecond(points) : ProcChange(points, interval);
      break;
    case kGraphSum:
      out = ProcSum(points, interval);
      break;
    case kGraphMin:
      out = ProcMin(points, interval);
      break;
    case kGraphMax:
      out = ProcMax(points, interval);
      break;
    case kGraphAvg:
      out = ProcAvg(points, interval);
      break;
    default:  // raw, and any type callers never pass
      out = std::move(points);
      break;
  }
  if (noNeg) ProcNoNeg(out);
  return out;
}

void ProcNoNeg(Points& points) {
  for (auto& dp : points) {
    if (dp.Value < 0) dp.Value = 0;
  }
}

Points ProcChangePerSecond(const Points& points) {
  Points out;
  out.reserve(points.size());
  for (std::size_t k = 1; k < points.size(); ++k) {
    const double dv = points[k].Value - points[k - 1].Value;
    const std::uint64_t dt = points[k].Timestamp - points[k - 1].Timestamp;
    if (dt == 0) continue;
    out.push_back({points[k].Timestamp, dv / static_cast<double>(dt)});
  }
  return out;
}

Points ProcChange(const Points& points, std::uint64_t interval) {
  Points out;
  if (points.empty()) return out;
  intervals iv;
  iv.init(points, interval);
  out.reserve(iv.posts.size());  // at most one point per boundary with a representative
  std::size_t pos = 0;
  iv.scanForward([&](std::uint64_t post, std::uint64_t rep, std::uint64_t, std::optional<std::uint64_t> nextRep) {
    if (!nextRep) {
      if (!out.empty()) out.push_back({post, kNaN});
      return true;
    }
    const double v1 = valueAt(points, &pos, rep);
    std::size_t pos2 = pos;
    const double v2 = valueAt(points, &pos2, *nextRep);
    out.push_back({post, v2 - v1});
    return true;
  });
  return out;
}

void rangeIter(const Points& points, std::uint64_t interval, const rangeIterProc& fn) {
  if (points.empty()) return;
  forEachBucket(points, interval, fn);
}

Points ProcSum(const Points& points, std::uint64_t interval) {
  return bucketAggregate(points, interval, [&](std::uint64_t first, std::uint64_t last) {
    double sum = 0;
    for (std::uint64_t i = first; i <= last; ++i) sum += points[i].Value;
    return sum;
  });
}

Points ProcAvg(const Points& points, std::uint64_t interval) {
  return bucketAggregate(points, interval, [&](std::uint64_t first, std::uint64_t last) {
    double sum = 0;
    for (std::uint64_t i = first; i <= last; ++i) sum += points[i].Value;
    return sum / static_cast<double>(last - first + 1);
  });
}

Points ProcMax(const Points& points, std::uint64_t interval) {
  return bucketAggregate(points, interval, [&](std::uint64_t first, std::uint64_t last) {
    double best = points[first].Value;
    for (std::uint64_t i = first + 1; i <= last; ++i) {
      if (points[i].Value > best) best = points[i].Value;
    }
    return best;
  });
}

Points ProcMin(const Points& points, std::uint64_t interval) {
  return bucketAggregate(points, interval, [&](std::uint64_t first, std::uint64_t last) {
    double best = points[first].Value;
    for (std::uint64_t i = first + 1; i <= last; ++i) {
      if (points[i].Value < best) best = points[i].Value;
    }
    return best;
  });
}

std::optional<Points> combine(const std::vector<Points>& series, std::uint64_t from, std::uint64_t to,
                              std::uint64_t combineType) {
  if (combineType == kCombineSum) return CombineSum(series, from, to);
  if (combineType == kCombineAvg) return CombineAvg(series, from, to);
  return std::nullopt;
}

Points CombineSum(const std::vector<Points>& series, std::uint64_t from, std::uint64_t to) {
  return combineSeries(series, from, to, sumOf);
}

Points CombineAvg(const std::vector<Points>& series, std::uint64_t from, std::uint64_t to) {
  return combineSeries(series, from, to, avgOf);
}

Points combineSeries(const std::vector<Points>& series, std::uint64_t from, std::uint64_t to, combinerFunc combiner) {
  Points out;
  out.reserve(600);
  if (from > to) return out;
  // cursor[i]: index of series i's first sample at or after the second being
  // visited. The next second to visit is the smallest time under a cursor.
  std::vector<std::size_t> cursor(series.size());
  for (std::size_t i = 0; i < series.size(); ++i) {
    const auto& s = series[i];
    cursor[i] = std::lower_bound(s.begin(), s.end(), from,
                                 [](const Datapoint& dp, std::uint64_t t) { return dp.Timestamp < t; }) -
                s.begin();
  }
  std::vector<double> values;
  values.reserve(series.size());
  for (;;) {
    bool any = false;
    std::uint64_t t = 0;
    for (std::size_t i = 0; i < series.size(); ++i) {
      if (cursor[i] >= series[i].size()) continue;
      const std::uint64_t ts = series[i][cursor[i]].Timestamp;
      if (ts > to) continue;
      if (!any || ts < t) t = ts;
      any = true;
    }
    if (!any) break;
    values.clear();
    for (std::size_t i = 0; i < series.size(); ++i) {
      if (contribute(series[i], cursor[i], t, &values)) ++cursor[i];
    }
    out.push_back({t, combiner(values)});
  }
  return out;
}

Points combineSeriesEverySecond(const std::vector<Points>& series, std::uint64_t from, std::uint64_t to,
                                combinerFunc combiner) {
  Points out;
  out.reserve(600);
  if (from > to) return out;
  std::vector<double> values;
  for (std::uint64_t t = from;; ++t) {
    values.clear();
    values.reserve(series.size());
    bool exact = false;
    for (const auto& s : series) {
      const std::size_t k = std::lower_bound(s.begin(), s.end(), t,
                                             [](const Datapoint& dp, std::uint64_t x) { return dp.Timestamp < x; }) -
                            s.begin();
      exact = contribute(s, k, t, &values) || exact;
    }
    if (exact) out.push_back({t, combiner(values)});
    if (t == to) break;  // written so that to = 2^64-1 ends the loop
  }
  return out;
}

Points chopEnds(Points points, std::uint64_t from, std::uint64_t to) {
  // A bound beyond the time range would trim every point on its side, which
  // chopHead and chopTail answer by trimming nothing; skip it instead of wrapping.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (from <= kMax - 60) points = chopHead(std::move(points), from + 60);
  if (to >= 60) points = chopTail(std::move(points), to - 60);
  return points;
}

Points chopHead(Points points, std::uint64_t t) {
  auto it = std::find_if(points.begin(), points.end(), [&](const Datapoint& dp) { return dp.Timestamp >= t; });
  if (it == points.end()) return points;
  points.erase(points.begin(), it);
  return points;
}

Points chopTail(Points points, std::uint64_t t) {
  auto it = std::find_if(points.rbegin(), points.rend(), [&](const Datapoint& dp) { return dp.Timestamp <= t; });
  if (it == points.rend()) return points;
  points.erase(it.base(), points.end());
  return points;
}

Points Compress(Points points, std::uint64_t from, std::uint64_t to, std::uint64_t n) {
  if (points.empty() || from == 0 || to == 0 || from >= to || n == 0 || points.size() <= n) return points;
  const double dfrom = static_cast<double>(from);
  const double width = (static_cast<double>(to) - dfrom) / static_cast<double>(n);
  Points out;
  out.reserve(n);
  const std::size_t size = points.size();
  std::size_t p = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const double lo = dfrom + static_cast<double>(k) * width;
    const double hi = dfrom + static_cast<double>(k + 1) * width;
    const std::size_t q = p;
    while (p < size && static_cast<double>(points[p].Timestamp) < lo) ++p;
    if (p == size) {
      if (p - q <= 1) return out;
      p = size - 1;  // the last point, before lo, makes up this bucket alone
    }
    if (static_cast<double>(points[p].Timestamp) >= hi) continue;
    double sum = 0;
    std::uint64_t count = 0;
    while (p < size && static_cast<double>(points[p].Timestamp) < hi) {
      sum += points[p].Value;
      ++count;
      ++p;
    }
    out.push_back({secondsOf(lo), sum / static_cast<double>(count)});
  }
  return out;
}

}  // namespace dal
