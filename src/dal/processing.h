// Series processing: pure functions that turn the raw samples of a series into
// what a graph shows and what the alerter compares with thresholds.
//
// The series queries call them in this order: for one source, postProcess then
// Compress; for a source group, combine, chopEnds, postProcess, Compress. Every
// input list is in strictly ascending time order and every time is above 0.
// NaN in a result value marks a gap (change per interval emits it where the
// next boundary has no sample); no function here filters it.
//
// None of them touches a database, a queue or shared state, so any thread may
// call them (in the server it is the storage thread).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "dal/datapoint.h"

namespace dal {

using Points = std::vector<Datapoint>;

// Graph types and combine types as stored in graph metrics.
inline constexpr std::uint64_t kGraphRaw = 0;
inline constexpr std::uint64_t kGraphChange = 1;
inline constexpr std::uint64_t kGraphSum = 2;
inline constexpr std::uint64_t kGraphMin = 3;
inline constexpr std::uint64_t kGraphMax = 4;
inline constexpr std::uint64_t kGraphAvg = 5;
inline constexpr std::uint64_t kCombineAvg = 1;
inline constexpr std::uint64_t kCombineSum = 2;

// A function of (bucket start, index of the bucket's first point, index of its
// last point); returns false to stop the iteration.
using rangeIterProc = std::function<bool(std::uint64_t, std::uint64_t, std::uint64_t)>;
// Combines the values collected at one second into one.
using combinerFunc = double (*)(const std::vector<double>&);

// The processing selected by the graph type (0 raw, 1 change, 2 sum, 3 min,
// 4 max, 5 average per interval), then, when noNeg is set, ProcNoNeg. The
// interval must be above 0 for graph types 1 to 5.
Points postProcess(Points points, std::uint64_t graphType, std::uint64_t interval, bool noNeg);

// Every value below 0 becomes 0, in place; NaN and -0 stay.
void ProcNoNeg(Points& points);

// The rate between neighbours, stamped with the later sample.
Points ProcChangePerSecond(const Points& points);

// The change of a counter from one interval boundary to the next, stamped with
// the earlier boundary; NaN where the next boundary has no representative.
Points ProcChange(const Points& points, std::uint64_t interval);

// One point per non-empty epoch-aligned bucket [k*interval, (k+1)*interval),
// stamped with the bucket start.
Points ProcSum(const Points& points, std::uint64_t interval);
Points ProcMin(const Points& points, std::uint64_t interval);
Points ProcMax(const Points& points, std::uint64_t interval);
Points ProcAvg(const Points& points, std::uint64_t interval);

// Calls fn once per non-empty aligned bucket, in time order. points must not be empty.
void rangeIter(const Points& points, std::uint64_t interval, const rangeIterProc& fn);

// Combines a group's member series second by second over [from, to]: type 2
// sums, type 1 averages; any other type gives no list.
std::optional<Points> combine(const std::vector<Points>& series, std::uint64_t from, std::uint64_t to,
                              std::uint64_t combineType);
Points CombineSum(const std::vector<Points>& series, std::uint64_t from, std::uint64_t to);
Points CombineAvg(const std::vector<Points>& series, std::uint64_t from, std::uint64_t to);

// One point at every second of [from, to] at which some member has a sample:
// the combiner of the exact values of the members that have one and the
// interpolated values of those whose samples surround that second. Visits only
// those seconds, so its cost follows the number of samples, not the range.
Points combineSeries(const std::vector<Points>& series, std::uint64_t from, std::uint64_t to, combinerFunc combiner);

// The same result computed the plain way, visiting every second of [from, to]
// with one bisection per member. Kept as the reference for tests and benchmarks.
Points combineSeriesEverySecond(const std::vector<Points>& series, std::uint64_t from, std::uint64_t to,
                                combinerFunc combiner);

// Keeps the points from from + 60 to to - 60, both included; a side whose
// trimming would remove everything is left untrimmed.
Points chopEnds(Points points, std::uint64_t from, std::uint64_t to);
// Drops the leading points below t, unless that would drop them all.
Points chopHead(Points points, std::uint64_t t);
// Drops the trailing points above t, unless that would drop them all.
Points chopTail(Points points, std::uint64_t t);

// At most n points over [from, to): the mean of each of n equal buckets that
// holds a point, stamped with the bucket start rounded down. Returns the input
// when it is empty or holds n points or fewer, when from or to is 0, when
// from >= to or when n is 0.
Points Compress(Points points, std::uint64_t from, std::uint64_t to, std::uint64_t n);

}  // namespace dal
