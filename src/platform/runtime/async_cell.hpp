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
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/result.hpp"
#include "platform/runtime/waiter.hpp"

namespace tovik::rt {

template <class T, class E>
class AsyncCell : public std::enable_shared_from_this<AsyncCell<T, E>> {
 public:
  using Outcome = Result<T, E>;
  using WaiterPtr = std::shared_ptr<Waiter<Outcome>>;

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

  // `make` is a callable returning awaitable<Result<T, E>>. `cancelled` is
  // the error waiters get when the caller that fills the cell is cancelled.
  template <class Make>
  asio::awaitable<Outcome> get(Make make, E cancelled) {
    auto self = this->shared_from_this();
    {
      std::unique_lock lock(mutex_);
      if (value_) co_return *value_;
      if (filling_) {
        lock.unlock();
        auto waiting = async_wait(asio::use_awaitable);
        co_return co_await std::move(waiting);
      }
      filling_ = true;
    }
    // If the filling caller is cancelled the cell must not stay "filling":
    // release it and let the waiters fail with `cancelled`.
    struct Release {
      AsyncCell* cell;
      E error;
      bool done = false;
      ~Release() {
        if (!done) cell->finish(Outcome(fail(std::move(error))), false);
      }
    } release{this, std::move(cancelled)};
    Outcome r = co_await make();
    release.done = true;
    finish(r, r.ok());
    co_return r;
  }

  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(Outcome)>(
        [self = this->shared_from_this()](auto handler) { self->add_waiter(std::move(handler)); }, token);
  }

 private:
  template <class Handler>
  void add_waiter(Handler handler) {
    std::weak_ptr<AsyncCell> weak = this->shared_from_this();
    auto w = make_waiter<Outcome>(std::move(handler), [weak](const WaiterPtr& w) {
      auto c = weak.lock();
      if (!c || c->unlink(w)) w->complete(Outcome());
    });
    std::unique_lock lock(mutex_);
    if (filling_) {
      waiters_.push_back(std::move(w));
      return;
    }
    // The attempt ended between the caller's look at the cell and now.
    std::optional<T> v = value_;
    lock.unlock();
    w->complete(v ? Outcome(std::move(*v)) : Outcome());
  }

  bool unlink(const WaiterPtr& w) {
    std::lock_guard lock(mutex_);
    return std::erase(waiters_, w) > 0;
  }

  void finish(const Outcome& r, bool keep) {
    std::vector<WaiterPtr> waiters;
    {
      std::lock_guard lock(mutex_);
      filling_ = false;
      if (keep) value_ = r.value();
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
