// A waiting asynchronous operation, type-erased so that primitives shared
// across threads (signals, channels, connections) can keep lists of them.
// Completion is always posted to the waiter's own executor, never run inline,
// so no primitive ever calls user code while holding its lock. After it is
// installed, the cancellation handler is never touched from this side: an
// operation of a parallel group has no executor of its own, so its
// completion may run on another thread than the group's emitting into the
// same slot. The handler left behind is inert once the waiter is done.
#pragma once

#include <atomic>
#include <memory>
#include <tuple>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "platform/runtime/runtime.hpp"

namespace tovik::rt {

template <class... Args>
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Posts the completion; the first call wins, later calls are ignored.
  void complete(Args... args) {
    if (done_.exchange(true, std::memory_order_acq_rel)) return;
    do_complete(std::move(args)...);
  }
  bool done() const { return done_.load(std::memory_order_acquire); }

 protected:
  virtual void do_complete(Args... args) = 0;

 private:
  std::atomic<bool> done_{false};
};

namespace detail {

template <class Handler, class... Args>
class WaiterImpl final : public Waiter<Args...> {
 public:
  using executor_type = asio::associated_executor_t<Handler, Executor>;

  explicit WaiterImpl(Handler&& h)
      : work_(asio::get_associated_executor(h, rt::executor())), handler_(std::move(h)) {}

 protected:
  void do_complete(Args... args) override {
    auto ex = work_.get_executor();
    // Deferred rather than posted: when completing from a pool thread the
    // handler stays on that thread's queue instead of waking another thread
    // for every reply.
    asio::defer(ex, [h = std::move(handler_), t = std::make_tuple(std::move(args)...)]() mutable {
      std::apply(std::move(h), std::move(t));
    });
    work_.reset();
  }

 private:
  asio::executor_work_guard<executor_type> work_;
  Handler handler_;
};

}  // namespace detail

// Wraps a completion handler. `on_cancel` is installed in the handler's
// cancellation slot (if any) and receives the waiter, so that the primitive
// can unlink it and complete it with its cancelled value.
template <class... Args, class Handler>
std::shared_ptr<Waiter<Args...>> make_waiter(Handler&& h) {
  return std::make_shared<detail::WaiterImpl<std::decay_t<Handler>, Args...>>(
      std::forward<Handler>(h));
}

template <class... Args, class Handler, class OnCancel>
std::shared_ptr<Waiter<Args...>> make_waiter(Handler&& h, OnCancel on_cancel) {
  auto slot = asio::get_associated_cancellation_slot(h);
  auto w = make_waiter<Args...>(std::forward<Handler>(h));
  if (slot.is_connected()) {
    std::weak_ptr<Waiter<Args...>> weak = w;
    slot.assign([weak, on_cancel = std::move(on_cancel)](asio::cancellation_type) mutable {
      if (auto w = weak.lock()) on_cancel(w);
    });
  }
  return w;
}

}  // namespace tovik::rt
