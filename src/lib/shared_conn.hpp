// The one shared, auto-reconnecting connection of a TovikCore, created by the
// first operation that needs it. Concurrent first callers wait for a single
// attempt; a failed attempt leaves the cell empty for the next caller.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/redis/connection.hpp"
#include "platform/runtime/waiter.hpp"

namespace tovik::lib {

class SharedConnCell : public std::enable_shared_from_this<SharedConnCell> {
 public:
  static std::shared_ptr<SharedConnCell> create() { return std::make_shared<SharedConnCell>(); }

  // Whether a connection is held (for tests and diagnostics).
  bool filled() const;

  // Completes with the outcome of the attempt in progress.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return boost::asio::async_initiate<Token, void(redis::RResult<redis::Connection>)>(
        [self = shared_from_this()](auto handler) { self->add_waiter(std::move(handler)); }, token);
  }

 private:
  friend boost::asio::awaitable<redis::RResult<redis::Connection>> shared_conn(
      std::shared_ptr<SharedConnCell> cell, redis::ConnectionInfo info);

  using WaiterPtr = std::shared_ptr<rt::Waiter<redis::RResult<redis::Connection>>>;

  template <class Handler>
  void add_waiter(Handler handler) {
    std::weak_ptr<SharedConnCell> weak = shared_from_this();
    auto w = rt::make_waiter<redis::RResult<redis::Connection>>(std::move(handler), [weak](const WaiterPtr& w) {
      auto c = weak.lock();
      if (!c || c->unlink(w)) w->complete(fail(redis::Error::cancelled()));
    });
    std::unique_lock lock(mutex_);
    if (connecting_) {
      waiters_.push_back(std::move(w));
      return;
    }
    // The attempt ended between the caller's look at the cell and now.
    std::optional<redis::Connection> conn = conn_;
    lock.unlock();
    if (conn) {
      w->complete(std::move(*conn));
    } else {
      w->complete(fail(redis::Error::io("shared connection attempt failed")));
    }
  }
  bool unlink(const WaiterPtr& w);

  mutable std::mutex mutex_;
  std::optional<redis::Connection> conn_;
  std::uint64_t generation_ = 0;
  bool connecting_ = false;
  std::vector<WaiterPtr> waiters_;
};

boost::asio::awaitable<redis::RResult<redis::Connection>> shared_conn(std::shared_ptr<SharedConnCell> cell,
                                                                      redis::ConnectionInfo info);

}  // namespace tovik::lib
