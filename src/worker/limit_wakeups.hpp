// Jobs that a run limit held back and scheduled for when it frees wait in
// their lane's delayed set; the worker whose pickup scheduled one promotes
// that lane at the moment it falls due, so that a freed start is taken at
// once and not at the next pass of some producer. The producers' own
// promotion remains, should this worker stop first.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/redis/connection.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/stop_signal.hpp"
#include "queue/queue.hpp"

namespace tovik::worker {

class LimitWakeups {
 public:
  // A job of `lane` falls due in `in_ms`.
  void add(std::string lane, std::int64_t in_ms);

  // Promotes each lane when its jobs fall due, until `stop` fires.
  boost::asio::awaitable<void> run(std::shared_ptr<const queue::Queue> queue, redis::Connection conn,
                                   std::shared_ptr<rt::StopSignal> stop);

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex mutex_;
  std::multimap<Clock::time_point, std::string> due_;
  std::shared_ptr<rt::Notify> added_ = rt::Notify::create();
};

}  // namespace tovik::worker
