// dal group matches: what each source group's pattern selects, kept by source
// name, and the thread that works it out.
//
// A read of a POSIX group runs the `regexp` SQL function over source names on
// the storage thread. RE2 matches in time linear in the name for every pattern
// the check takes, but a pattern whose states cannot be cached costs up to
// milliseconds a name, and senders choose how many names there are: matched
// there, one read could hold every storage request for minutes. So inside a
// function posted and waited for (Queues::PostAndWait, which sets a GroupRead
// around it) the storage thread never matches: `regexp` looks the name up
// among the answers kept for the pattern's text, and a name not answered yet
// is queued for the matcher thread and counted as met unanswered. The matcher
// matches queued names in slices, one pattern's after another's in turn, at a
// lower priority than the server's other threads. PostAndWait then waits (on
// the caller's thread) until the matcher answered the names its function met,
// and runs the function again; past kGroupReadWait in all it answers with an
// error of the kind ErrPatternPending whose words name the group, its pattern
// and how far the matching got. A source's name never changes, so each name
// is matched once per pattern text, and a read of a group over sources it has
// seen costs a lookup per name. The answers of a text no read used for
// kForgetAfter go (a pattern edited away), and so does the compiled pattern of
// one with nothing to match for a minute.
//
// Outside a GroupRead (a MainDB driven directly, another connection) `regexp`
// matches inline, as a statement's own compiled pattern.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/error.h"

namespace dal {

// How long PostAndWait waits in all for the matching of the names its
// function met, before it answers ErrPatternPending.
inline constexpr std::chrono::milliseconds kGroupReadWait{4000};

class GroupMatches {
 public:
  struct Pattern;  // one pattern text's answers

  // What Lookup answers.
  enum class Answer { kNo, kYes, kNotYet };

  GroupMatches();
  GroupMatches(const GroupMatches&) = delete;
  GroupMatches& operator=(const GroupMatches&) = delete;
  ~GroupMatches();

  // The matcher thread. Stop ends it within one name's match and wakes every
  // waiter; names queued afterwards are never answered.
  void Start();
  void Stop();

  // The answers kept for rx, made at first use. refusal: the words when the
  // pattern is refused ("" otherwise); a refused pattern answers nothing.
  std::shared_ptr<Pattern> Answers(std::string_view rx);
  static const std::string& Refusal(const Pattern& p);
  static const std::string& Text(const Pattern& p);
  // The answer for name under p; kNotYet queues it for the matcher.
  Answer Lookup(const std::shared_ptr<Pattern>& p, std::string_view name);

  // Waits until every name queued for p is answered, the deadline passes or
  // the matcher stops; says which.
  enum class Waited { kAnswered, kDeadline, kStopped };
  Waited WaitAnswered(Pattern& p, std::chrono::steady_clock::time_point deadline);
  // p's names answered and still queued.
  std::pair<std::size_t, std::size_t> Progress(const Pattern& p);

  // Tests: the names matched so far, over all patterns.
  std::uint64_t NamesMatched();

 private:
  void Run(std::stop_token stop);
  // Matches some of p's queued names (about a slice's time); false when the
  // stop came. Called with the lock held, returns with it held.
  bool MatchSome(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Pattern>& p, const std::stop_token& stop);
  void Sweep(std::chrono::steady_clock::time_point now);
  std::uint32_t NameIndex(std::string_view name);

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::mutex mu_;
  std::condition_variable_any work_;      // the matcher: names queued, or the stop
  std::condition_variable_any answered_;  // the waiters: a batch answered, or the stop
  bool stopped_ = false;
  std::unordered_map<std::string, std::shared_ptr<Pattern>, NameHash, std::equal_to<>> patterns_;
  // Every name looked up, by the index the patterns' answers use.
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> nameIndex_;
  std::uint32_t names_ = 0;
  // The patterns with queued names, in turn.
  std::list<std::shared_ptr<Pattern>> queued_;
  std::uint64_t matched_ = 0;
  std::chrono::steady_clock::time_point lastSweep_{};
  std::jthread thread_;
};

// The group reads of one function run on the storage thread for a waiting
// caller (set by Queues::PostAndWait around it): which group a read is for,
// and the pattern whose names it met unanswered.
class GroupRead {
 public:
  // matches null: `regexp` matches inline.
  explicit GroupRead(std::shared_ptr<GroupMatches> matches);
  GroupRead(const GroupRead&) = delete;
  GroupRead& operator=(const GroupRead&) = delete;
  ~GroupRead();

  // The one set on this thread, or null.
  static GroupRead* Current();
  GroupMatches* Matches() const { return matches_.get(); }

  // The group whose pattern the next statements run (for the words).
  void Naming(std::string group) { group_ = std::move(group); }
  // regexp: a name of p was not answered yet.
  void Missed(const std::shared_ptr<GroupMatches::Pattern>& p);

  // What the function met unanswered, for its caller to wait for.
  struct Pending {
    std::shared_ptr<GroupMatches> matches;
    std::shared_ptr<GroupMatches::Pattern> pattern;
    std::string group;
  };
  std::optional<Pending> TakePending();

 private:
  std::shared_ptr<GroupMatches> matches_;
  std::string group_;
  std::optional<Pending> pending_;
  GroupRead* outer_;
};

// Waits, until deadline, for the matching of what a read met; {} to run the
// read again, else the error that answers it: of the kind ErrPatternPending,
// or ErrShutdown once the matcher stopped.
util::Error AwaitGroupRead(const GroupRead::Pending& pending, std::chrono::steady_clock::time_point deadline);

}  // namespace dal
