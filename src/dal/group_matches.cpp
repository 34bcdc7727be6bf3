/*
 * Answers whether source names match a group's stored pattern, working the answers out on one
 * low-priority background thread. Answers gives the shared record of a pattern text, checked once
 * for refusal; Lookup returns a cached yes or no, or queues the name and puts the pattern in turn
 * for the matcher. The matcher takes the patterns in round-robin order from queued_, matching
 * batches of up to 64 names for about a slice and waking the waiters after each batch. GroupRead
 * marks a per-thread read that keeps its first missed pattern for AwaitGroupRead. All state except
 * a pattern's compiled matcher is under mu_.
 */
#include "dal/group_matches.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <deque>

#include "dal/errors.h"
#include "models/source_pattern.h"
#include "dal/source_groups.h"
#include "util/log.h"

namespace dal {
namespace {

using Clock = std::chrono::steady_clock;

// The matcher's turn on one pattern before the next pattern's: long enough
// that the switches cost nothing, short enough that a pattern costly per name
// does not keep a cheap one waiting.
constexpr std::chrono::milliseconds kSlice{20};
// The answers of a text no read used for this long go.
constexpr std::chrono::minutes kForgetAfter{30};
// The compiled pattern of a text with nothing queued goes after this long
// (its matcher's states may take up to kSourcePatternMaxMem).
constexpr std::chrono::seconds kDropCompiledAfter{60};
// Also bounds the matcher's idle wait, so sweeps run about this often even when nothing is queued.
constexpr std::chrono::seconds kSweepEvery{60};
// Below the storage thread, the web servers and the intake.
constexpr int kMatcherNiceness = 10;

// kQueued covers names both waiting in a pattern's queue and in flight; a stop sends the unmatched
// ones back to kUnknown.
enum : std::uint8_t { kUnknown = 0, kQueued, kNo, kYes };

// The innermost live GroupRead on this thread; nested reads chain through outer_.
thread_local GroupRead* t_read = nullptr;

}  // namespace

struct GroupMatches::Pattern {
  std::string text;
  std::string refusal;
  // By name index: kUnknown, kQueued, kNo or kYes.
  std::vector<std::uint8_t> state;
  // Pairs of (name index, name), in the order Lookup queued them.
  std::deque<std::pair<std::uint32_t, std::string>> queue;
  std::size_t inFlight = 0;  // taken by the matcher, not answered yet
  std::size_t answered = 0;
  // Keeps a pattern in queued_ at most once, however many names are queued for it.
  bool inTurn = false;  // in queued_
  Clock::time_point lastUsed{};
  Clock::time_point idleSince{};
  // The matcher's alone.
  std::optional<models::SourcePattern> compiled;
};

GroupMatches::GroupMatches() = default;

GroupMatches::~GroupMatches() { Stop(); }

void GroupMatches::Start() {
  std::lock_guard lock(mu_);
  // Start does nothing when the thread already runs, and once Stop has run it never starts one.
  if (thread_.joinable() || stopped_) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void GroupMatches::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock before the notifies, so the wait predicates of Run and WaitAnswered see
    // it when they wake.
    stopped_ = true;
  }
  work_.notify_all();
  answered_.notify_all();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::shared_ptr<GroupMatches::Pattern> GroupMatches::Answers(std::string_view rx) {
  std::unique_lock lock(mu_);
  // An existing record's lastUsed is refreshed so that Sweep keeps it.
  if (auto it = patterns_.find(rx); it != patterns_.end()) {
    it->second->lastUsed = Clock::now();
    return it->second;
  }
  // The lock is released while the pattern is checked, so a slow check blocks no other lookup. Two
  // threads may then build a record for the same text; emplace keeps the first one stored, and
  // both callers get that one.
  lock.unlock();
  // Once per text: the check's verdict is bounded in time and memory.
  auto p = std::make_shared<Pattern>();
  p->text.assign(rx);
  p->refusal = StoredPatternProblem(models::kSourceGroupPosixRx, rx);
  p->lastUsed = p->idleSince = Clock::now();
  lock.lock();
  auto [it, added] = patterns_.emplace(p->text, p);
  return it->second;
}

const std::string& GroupMatches::Refusal(const Pattern& p) { return p.refusal; }
const std::string& GroupMatches::Text(const Pattern& p) { return p.text; }

// Called with mu_ held. Indexes are given in first-seen order, shared by every pattern and never
// taken back: the first name is 0, the next new one 1.
std::uint32_t GroupMatches::NameIndex(std::string_view name) {
  if (auto it = nameIndex_.find(name); it != nameIndex_.end()) return it->second;
  nameIndex_.emplace(std::string(name), names_);
  return names_++;
}

GroupMatches::Answer GroupMatches::Lookup(const std::shared_ptr<Pattern>& pattern, std::string_view name) {
  Pattern& p = *pattern;
  std::lock_guard lock(mu_);
  const std::uint32_t i = NameIndex(name);
  // A pattern's state grows only when asked about a newer index, to the current name count, with
  // the new slots unknown.
  if (i >= p.state.size()) p.state.resize(names_, kUnknown);
  switch (p.state[i]) {
    case kYes:
      return Answer::kYes;
    case kNo:
      return Answer::kNo;
    case kQueued:
      return Answer::kNotYet;
    default:
      break;
  }
  p.state[i] = kQueued;
  p.queue.emplace_back(i, std::string(name));
  // The pattern is put in turn only when it is not in turn already and no stop has come.
  if (!p.inTurn && !stopped_) {
    p.inTurn = true;
    queued_.push_back(pattern);
    work_.notify_one();
  }
  return Answer::kNotYet;
}

GroupMatches::Waited GroupMatches::WaitAnswered(Pattern& p, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  const bool done =
      answered_.wait_until(lock, deadline, [&] { return stopped_ || (p.queue.empty() && p.inFlight == 0); });
  if (stopped_) return Waited::kStopped;
  return done ? Waited::kAnswered : Waited::kDeadline;
}

std::pair<std::size_t, std::size_t> GroupMatches::Progress(const Pattern& p) {
  std::lock_guard lock(mu_);
  // (names answered so far, names still queued or in flight).
  return {p.answered, p.queue.size() + p.inFlight};
}

std::uint64_t GroupMatches::NamesMatched() {
  std::lock_guard lock(mu_);
  return matched_;
}

void GroupMatches::Run(std::stop_token stop) {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kMatcherNiceness);
  std::unique_lock lock(mu_);
  while (!stop.stop_requested() && !stopped_) {
    const Clock::time_point now = Clock::now();
    if (now - lastSweep_ >= kSweepEvery) Sweep(now);
    if (queued_.empty()) {
      // Wakes on new work, a stop, or after kSweepEvery so that the sweep at the top of the loop
      // runs.
      work_.wait_for(lock, stop, kSweepEvery, [&] { return !queued_.empty() || stopped_; });
      continue;
    }
    std::shared_ptr<Pattern> p = std::move(queued_.front());
    queued_.pop_front();
    // MatchSome returns false only on a stop, which ends the thread.
    if (!MatchSome(lock, p, stop)) break;
    // A pattern with names left goes to the back of queued_, so each queued pattern gets its slice
    // in turn.
    if (p->queue.empty()) {
      p->inTurn = false;
      p->idleSince = Clock::now();
    } else {
      queued_.push_back(std::move(p));
    }
  }
}

bool GroupMatches::MatchSome(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Pattern>& p,
                             const std::stop_token& stop) {
  // Taken a few at a time, so that the answers reach the waiters as they come.
  constexpr std::size_t kBatch = 64;
  // The slice is checked only after a whole batch, so a batch of up to 64 costly names may run
  // past it.
  const Clock::time_point end = Clock::now() + kSlice;
  while (!p->queue.empty()) {
    std::vector<std::pair<std::uint32_t, std::string>> batch;
    while (!p->queue.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(p->queue.front()));
      p->queue.pop_front();
    }
    // Set before the unlock, so that WaitAnswered does not see the pattern as done while this
    // batch is matched.
    p->inFlight = batch.size();
    lock.unlock();
    // compiled is touched only by this thread, outside the lock. It is compiled again when Sweep
    // has dropped it; when Compile gives no value, every name answers kNo.
    if (!p->compiled) {
      std::string problem;
      p->compiled = models::SourcePattern::Compile(p->text, &problem);
    }
    std::vector<std::uint8_t> answers;
    answers.reserve(batch.size());
    for (const auto& [index, name] : batch) {
      if (stop.stop_requested()) break;
      answers.push_back(p->compiled && p->compiled->Matches(name) ? kYes : kNo);
    }
    lock.lock();
    // Each answer goes into its name's slot, replacing kQueued.
    for (std::size_t i = 0; i < answers.size(); ++i) p->state[batch[i].first] = answers[i];
    // What the stop left unmatched goes back to unknown.
    for (std::size_t i = answers.size(); i < batch.size(); ++i) p->state[batch[i].first] = kUnknown;
    p->answered += answers.size();
    matched_ += answers.size();
    p->inFlight = 0;
    answered_.notify_all();
    // Waiters were woken above with what this batch answered, before the stop ends the thread.
    if (stop.stop_requested() || stopped_) return false;
    if (Clock::now() >= end) break;
  }
  return true;
}

void GroupMatches::Sweep(Clock::time_point now) {
  lastSweep_ = now;
  for (auto it = patterns_.begin(); it != patterns_.end();) {
    Pattern& p = *it->second;
    const bool idle = p.queue.empty() && p.inFlight == 0;
    // Frees the compiled matcher's memory after a minute idle; the next batch compiles it again.
    if (idle && now - p.idleSince >= kDropCompiledAfter) p.compiled.reset();
    // Only idle records are forgotten. A caller still holding the shared_ptr keeps the old record
    // alive, but a later Answers builds a new one.
    if (idle && now - p.lastUsed >= kForgetAfter) {
      it = patterns_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- GroupRead ----

GroupRead::GroupRead(std::shared_ptr<GroupMatches> matches) : matches_(std::move(matches)), outer_(t_read) {
  // Becomes the current read of this thread; the destructor restores the outer one, so reads must
  // end in reverse order on the thread that made them.
  t_read = this;
}

GroupRead::~GroupRead() { t_read = outer_; }

GroupRead* GroupRead::Current() { return t_read; }

void GroupRead::Missed(const std::shared_ptr<GroupMatches::Pattern>& p) {
  // Only the first miss of a read is kept; later misses leave it as it is.
  if (!pending_) pending_ = Pending{matches_, p, group_};
}

// Hands over the pending wait and clears it, so a second call gets none.
std::optional<GroupRead::Pending> GroupRead::TakePending() { return std::exchange(pending_, std::nullopt); }

util::Error AwaitGroupRead(const GroupRead::Pending& pending, Clock::time_point deadline) {
  switch (pending.matches->WaitAnswered(*pending.pattern, deadline)) {
    case GroupMatches::Waited::kAnswered:
      return {};
    case GroupMatches::Waited::kStopped:
      return ErrShutdown;
    case GroupMatches::Waited::kDeadline:
      break;
  }
  auto [answered, queued] = pending.matches->Progress(*pending.pattern);
  const std::string& rx = GroupMatches::Text(*pending.pattern);
  // Without a group name the message speaks of "a source group".
  const std::string group = pending.group.empty() ? "a source group" : "the source group \"" + pending.group + "\"";
  util::Error err = util::Error::Of(
      ErrPatternPending,
      fmt::format("the members of {} are still being found: its pattern \"{}\" is being matched against the "
                  "sources' names in the background ({} matched, {} to go); try again in a moment",
                  group, rx, answered, queued));
  util::Logf("dal: {}", err);
  return err;
}

}  // namespace dal
