/*
 * Keeps lane wake-up times in a time-ordered multimap. `add` inserts a time under the mutex and
 * notifies `run`. `run` takes every lane that is now due, promoting each only once, and otherwise
 * sleeps until the earliest time, a new `add`, or `stop`.
 */
#include "worker/limit_wakeups.hpp"

#include <set>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log/log.hpp"

namespace tovik::worker {

namespace asio = boost::asio;

void LimitWakeups::add(std::string lane, std::int64_t in_ms) {
  {
    std::lock_guard lock(mutex_);
    // A negative delay is clamped to 0, so it falls due at once.
    due_.emplace(Clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(in_ms, 0)), std::move(lane));
  }
  // This wakes `run` so it rebuilds its timer when the new time is earlier.
  added_->notify();
}

asio::awaitable<void> LimitWakeups::run(std::shared_ptr<const queue::Queue> queue, redis::Connection conn,
                                        std::shared_ptr<rt::StopSignal> stop) {
  // Half a year: "no job scheduled", for a timer that only the others end.
  constexpr auto kNever = std::chrono::hours(4000);
  while (!stop->fired()) {
    std::set<std::string> lanes;
    Clock::time_point next = Clock::now() + kNever;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      // Due entries of one lane collapse into a single promotion through the set.
      while (!due_.empty() && due_.begin()->first <= now) {
        lanes.insert(std::move(due_.begin()->second));
        due_.erase(due_.begin());
      }
      if (!due_.empty()) next = due_.begin()->first;
    }
    for (const auto& lane : lanes) {
      // The server's clock: the limit scheduled the job by it.
      auto promoting = queue->publish_delayed(conn, lane, -1);
      auto moved = co_await std::move(promoting);
      // The entry is already erased, so this worker does not try that lane again.
      if (!moved) {
        TOVIK_LOG(log::Level::Debug, log::kWorkerTarget, "tovik could not promote {} on time: {}", lane,
                  moved.error().text);
      }
    }
    // Loops without sleeping, since more entries may have fallen due during the promotions.
    if (!lanes.empty()) continue;
    asio::steady_timer timer(co_await asio::this_coro::executor, next);
    auto group = asio::experimental::make_parallel_group(stop->async_wait(asio::deferred),
                                                         added_->async_wait(asio::deferred),
                                                         timer.async_wait(asio::deferred));
    auto waiting = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_await std::move(waiting);
  }
}

}  // namespace tovik::worker
