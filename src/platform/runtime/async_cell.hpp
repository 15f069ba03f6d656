// A lazily filled cell shared by concurrent asynchronous callers: the first
// caller fills it, callers that arrive meanwhile wait for that one attempt
// and share its outcome, and a failed attempt leaves the cell empty so that
// the next caller tries again.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/result.hpp"
#include "platform/runtime/waiter.hpp"

namespace tovik::rt {

template <class T, class E>
class AsyncCell : public std::enable_shared_from_this<AsyncCell<T, E>> {
 public:
  using Outcome = Result<T, E>;
  using WaiterPtr = std::shared_ptr<Waiter<std::optional<Outcome>>>;

  static std::shared_ptr<AsyncCell> create() { return std::make_shared<AsyncCell>(); }

  std::optional<T> peek() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Empties the cell if it still holds `v` (compared with ==).
  void reset_if(const T& v) {
    std::lock_guard lock(mutex_);
    if (value_ && *value_ == v) value_.reset();
  }

  void reset() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }

  // `make` is a callable returning awaitable<Result<T, E>>. When the caller
  // that fills the cell is cancelled, the callers waiting on it start over
  // (one of them fills the cell) instead of sharing an outcome that only
  // says the first caller went away.
  template <class Make>
  asio::awaitable<Outcome> get(Make make) {
    auto self = this->shared_from_this();
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (value_) co_return *value_;
        if (filling_) {
          lock.unlock();
          auto waiting = async_wait(asio::use_awaitable);
          auto shared = co_await std::move(waiting);
          if (shared) co_return std::move(*shared);
          continue;
        }
        filling_ = true;
      }
      struct Release {
        AsyncCell* cell;
        bool done = false;
        ~Release() {
          if (!done) cell->finish(std::nullopt);
        }
      } release{this};
      Outcome r = co_await make();
      asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      const auto cancelled = state.cancelled();
      release.done = true;
      if (cancelled != asio::cancellation_type::none && !r.ok()) {
        finish(std::nullopt);
      } else {
        finish(r);
      }
      co_return r;
    }
  }

  // Completes with the outcome of the attempt in progress, or nullopt when
  // that attempt was given up (or this wait cancelled).
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::optional<Outcome>)>(
        [self = this->shared_from_this()](auto handler) { self->add_waiter(std::move(handler)); }, token);
  }

 private:
  template <class Handler>
  void add_waiter(Handler handler) {
    std::weak_ptr<AsyncCell> weak = this->shared_from_this();
    auto w = make_waiter<std::optional<Outcome>>(std::move(handler), [weak](const WaiterPtr& w) {
      auto c = weak.lock();
      if (!c || c->unlink(w)) w->complete(std::nullopt);
    });
    std::unique_lock lock(mutex_);
    if (filling_) {
      waiters_.push_back(std::move(w));
      return;
    }
    // The attempt ended between the caller's look at the cell and now.
    std::optional<T> v = value_;
    lock.unlock();
    w->complete(v ? std::optional<Outcome>(Outcome(std::move(*v))) : std::nullopt);
  }

  bool unlink(const WaiterPtr& w) {
    std::lock_guard lock(mutex_);
    return std::erase(waiters_, w) > 0;
  }

  void finish(const std::optional<Outcome>& r) {
    std::vector<WaiterPtr> waiters;
    {
      std::lock_guard lock(mutex_);
      filling_ = false;
      if (r && r->ok()) value_ = r->value();
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->complete(r);
  }

  mutable std::mutex mutex_;
  std::optional<T> value_;
  bool filling_ = false;
  std::vector<WaiterPtr> waiters_;
};

}  // namespace tovik::rt
