// models text memo: the answers of a costly pure function of a short text,
// kept by text in a bounded memo (the least recently asked text goes first),
// each answer computed once however many threads ask for it at the same time:
// the first caller of a text computes it, the others wait for its answer. The
// checks of source groups' patterns use it (source_pattern.cpp), so that the
// pages, both APIs and storage compile one pattern text once between them.
// Any thread; an answer is immutable and shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace models {

template <class Value>
class TextMemo {
 public:
  using Answer = std::shared_ptr<const Value>;

  TextMemo(std::size_t capacity, std::function<Value(std::string_view)> compute)
      : capacity_(capacity), compute_(std::move(compute)) {}

  // The answer for text: kept, being computed by another caller (waited
  // for), or computed here. Rethrows what the computation threw (the text is
  // then not kept).
  Answer Get(std::string_view text) {
    std::unique_lock lock(mu_);
    if (auto it = index_.find(text); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      const std::shared_future<Answer> answer = it->second->answer;
      ++waiting_;
      lock.unlock();
      struct Leave {
        TextMemo* memo;
        ~Leave() {
          std::lock_guard relock(memo->mu_);
          --memo->waiting_;
        }
      } leave{this};
      return answer.get();
    }
    std::promise<Answer> mine;
    const std::uint64_t id = ++lastId_;
    order_.push_front(Entry{std::string(text), mine.get_future().share(), id});
    index_.emplace(order_.front().text, order_.begin());
    while (order_.size() > capacity_) {
      index_.erase(order_.back().text);
      order_.pop_back();
    }
    lock.unlock();
    try {
      Answer answer = std::make_shared<const Value>(compute_(text));
      mine.set_value(answer);
      return answer;
    } catch (...) {
      mine.set_exception(std::current_exception());
      lock.lock();
      if (auto it = index_.find(text); it != index_.end() && it->second->id == id) {
        const auto entry = it->second;
        index_.erase(it);
        order_.erase(entry);
      }
      throw;
    }
  }

  // Callers waiting now for an answer another caller computes (tests).
  std::size_t Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

  // The texts kept (tests).
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  struct Entry {
    std::string text;
    std::shared_future<Answer> answer;
    std::uint64_t id;  // which computation made it
  };

  const std::size_t capacity_;
  const std::function<Value(std::string_view)> compute_;

  mutable std::mutex mu_;
  // Guarded by mu_: the texts, most recently asked first, and their index
  // (keys point into order_'s texts); the callers waiting.
  std::list<Entry> order_;
  std::unordered_map<std::string_view, typename std::list<Entry>::iterator> index_;
  std::size_t waiting_ = 0;
  std::uint64_t lastId_ = 0;
};

}  // namespace models
