// The memo of a costly function of a text (the verdicts on source groups'
// patterns): each text computed once however many callers ask for it at the
// same time, a bounded number of texts kept, the least recently asked
// dropped first, a failed computation not kept.
#include "models/text_memo.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../common/wait.h"

namespace {

TEST(TextMemoTest, CallersOfATextBeingComputedWaitForThatOneComputation) {
  constexpr std::size_t kCallers = 32;
  std::atomic<int> computed{0};
  models::TextMemo<std::string>* memoSeen = nullptr;
  std::atomic<bool> othersWaited{false};
  models::TextMemo<std::string> memo(16, [&](std::string_view text) {
    ++computed;
    // The first caller computes only once every other caller waits for it.
    othersWaited = korvane_test::WaitUntil([&] { return memoSeen->Waiting() == kCallers - 1; });
    return "answer to " + std::string(text);
  });
  memoSeen = &memo;
  std::vector<std::thread> callers;
  std::vector<std::string> answers(kCallers);
  for (std::size_t i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] { answers[i] = *memo.Get("^web[0-9]+$"); });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_TRUE(othersWaited);
  EXPECT_EQ(computed, 1);
  for (const std::string& a : answers) EXPECT_EQ(a, "answer to ^web[0-9]+$");
  EXPECT_EQ(memo.Waiting(), 0u);
  EXPECT_EQ(*memo.Get("^web[0-9]+$"), "answer to ^web[0-9]+$");
  EXPECT_EQ(computed, 1);
}

TEST(TextMemoTest, KeepsTheMostRecentlyAskedTextsUpToItsBound) {
  std::vector<std::string> computed;
  models::TextMemo<std::size_t> memo(3, [&](std::string_view text) {
    computed.emplace_back(text);
    return text.size();
  });
  for (const char* text : {"a", "bb", "ccc", "a", "dddd", "bb", "a", "ccc"}) memo.Get(text);
  // "bb" went when "dddd" came ("a" had been asked again), then "ccc" when
  // "bb" came back, then "dddd" when "ccc" did.
  EXPECT_EQ(computed, (std::vector<std::string>{"a", "bb", "ccc", "dddd", "bb", "ccc"}));
  EXPECT_EQ(memo.Size(), 3u);
}

TEST(TextMemoTest, AComputationThatThrowsIsNotKept) {
  int calls = 0;
  models::TextMemo<int> memo(4, [&](std::string_view) -> int {
    if (++calls == 1) throw std::runtime_error("no memory");
    return 7;
  });
  EXPECT_THROW(memo.Get("x"), std::runtime_error);
  EXPECT_EQ(memo.Size(), 0u);
  EXPECT_EQ(*memo.Get("x"), 7);
  EXPECT_EQ(calls, 2);
}

}  // namespace
