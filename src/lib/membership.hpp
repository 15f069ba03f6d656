// Waiting on the core's shared pub/sub connection: a subscriber that stays
// in the hub while its waiter lives, and a wait for its next change that a
// deadline can cut short.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/redis/subscription_hub.hpp"

namespace tovik::lib {

namespace asio = boost::asio;

// A subscriber in the hub for as long as this object lives.
class Membership {
 public:
  Membership(std::shared_ptr<redis::SubscriptionHub> hub, std::shared_ptr<redis::Subscriber> sub)
      : hub_(std::move(hub)), sub_(std::move(sub)) {
    hub_->join(sub_);
  }
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;
  ~Membership() { leave(); }

  const std::shared_ptr<redis::Subscriber>& subscriber() const { return sub_; }
  void leave() { hub_->leave(sub_); }

 private:
  std::shared_ptr<redis::SubscriptionHub> hub_;
  std::shared_ptr<redis::Subscriber> sub_;
};

// Until `wake` is raised; false once `deadline` has passed.
inline asio::awaitable<bool> wake_or_deadline(std::shared_ptr<rt::Notify> wake,
                                              std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) {
    auto waking = wake->async_wait(asio::use_awaitable);
    co_await std::move(waking);
    co_return true;
  }
  if (std::chrono::steady_clock::now() >= *deadline) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto group = asio::experimental::make_parallel_group(wake->async_wait(asio::deferred),
                                                       timer.async_wait(asio::deferred));
  auto waiting = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, woken, ec] = co_await std::move(waiting);
  co_return order[0] == 0;
}

}  // namespace tovik::lib
