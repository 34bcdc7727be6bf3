// dal: storage start and stop, and the queues through which every other
// thread reaches the databases.
//
// The main database (MainDB) is owned by the storage thread, which drains the
// storage request queue (dal::Post) and the storage bulk queue
// (dal::PostToBulk) without priority; the alert database (AlertDB) by the
// alert-history thread, which drains the alert history queue
// (dal::PostToAlert). Other threads never touch a database: they post a
// function object that calls the operation, and when they need its result they
// wait for it (PostAndWait, PostAndWaitAlert). Once dal::Fini has begun, every
// post of a function is refused with ErrShutdown.
//
// Start/Fini are called by korvane-server's main thread only; the post
// operations and PostAndWait may be called from any thread except the storage
// thread itself (a function running there must never wait on its own queues).
// MainHandle/AlertHandle may be used only inside functions running on the
// owning thread.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "dal/errors.h"

namespace dal {

class MainDB;
class AlertDB;

// A function run on a storage-owned thread. The empty function is a queue's stop sentinel.
using processFunc = std::function<void()>;

util::Error Start(const std::string& directory, bool debug);
void Fini();

util::Error Post(processFunc fn);
util::Error PostToBulk(processFunc fn);
util::Error PostToAlert(processFunc fn);

// The retention cleaner.
util::Error StartDataDeleter(bool debug, std::uint64_t retentionDays);
void StopDataDeleter();

// The process's database handles; valid between a successful Start and Fini,
// and only on their owner threads (storage thread, alert-history thread).
MainDB& MainHandle();
AlertDB& AlertHandle();

// The storage debug flag given to Start.
bool Debug();
// The storage directory, always ending in "/".
const std::string& Directory();

namespace detail {

// The value a waiting caller gets when its post is refused: the error itself,
// or empty results with the error as last member of a pair or tuple.
template <typename R>
struct Refused;
template <>
struct Refused<util::Error> {
  static util::Error Make(const util::Error& e) { return e; }
};
template <typename T>
struct Refused<std::pair<T, util::Error>> {
  static std::pair<T, util::Error> Make(const util::Error& e) { return {T{}, e}; }
};
template <typename... Ts>
struct Refused<std::tuple<Ts...>> {
  static std::tuple<Ts...> Make(const util::Error& e) {
    std::tuple<Ts...> t{};
    std::get<sizeof...(Ts) - 1>(t) = e;
    return t;
  }
};

template <typename Handle, typename F>
auto postAndWait(util::Error (*post)(processFunc), Handle& (*handle)(), F fn) {
  using R = std::invoke_result_t<F&, Handle&>;
  using Out = std::conditional_t<std::is_void_v<R>, util::Error, R>;
  auto done = std::make_shared<std::promise<Out>>();
  std::future<Out> result = done->get_future();
  util::Error err = post([done, handle, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn(handle());
        done->set_value(util::Error());
      } else {
        done->set_value(fn(handle()));
      }
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (err) return Refused<Out>::Make(err);
  return result.get();
}

}  // namespace detail

// Post-and-wait: runs fn(MainDB&) on the storage thread (storage request
// queue) and waits for it, returning what fn returns: a util::Error, or a
// std::pair/std::tuple whose last member is the util::Error (a fn returning
// nothing gives a util::Error). When the post is refused the result is
// returned at once, holding empty results and ErrShutdown. A queued request
// always runs, so the wait has no time-out.
//
//   auto [ids, err] = dal::PostAndWait([](dal::MainDB& db) { return db.GetAllSeriesIds(); });
template <typename F>
auto PostAndWait(F fn) {
  return detail::postAndWait<MainDB>(&Post, &MainHandle, std::move(fn));
}

// The same for AlertDB operations, on the alert history queue.
template <typename F>
auto PostAndWaitAlert(F fn) {
  return detail::postAndWait<AlertDB>(&PostToAlert, &AlertHandle, std::move(fn));
}

}  // namespace dal
