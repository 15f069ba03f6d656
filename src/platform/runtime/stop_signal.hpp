// A broadcast stop signal: fires once, wakes every waiter, and is never
// re-armed. Waiting after it fired completes at once.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/system/error_code.hpp>

#include "platform/runtime/waiter.hpp"

namespace tovik::rt {

class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  using WaiterPtr = std::shared_ptr<Waiter<bool>>;

  static std::shared_ptr<StopSignal> create() { return std::make_shared<StopSignal>(); }

  // Fires the signal; later calls do nothing.
  void fire() {
    std::vector<WaiterPtr> woken;
    std::vector<std::weak_ptr<StopSignal>> children;
    {
      std::lock_guard lock(mutex_);
      if (fired_) return;
      fired_ = true;
      woken.swap(waiters_);
      children.swap(children_);
    }
    for (auto& w : woken) w->complete(true);
    for (auto& c : children) {
      if (auto child = c.lock()) child->fire();
    }
  }

  // A signal that fires when this one does (or by itself), for work that must
  // also stop on its own account without stopping its parent.
  std::shared_ptr<StopSignal> child() {
    auto c = create();
    {
      std::lock_guard lock(mutex_);
      if (!fired_) {
        std::erase_if(children_, [](const std::weak_ptr<StopSignal>& w) { return w.expired(); });
        children_.push_back(c);
        return c;
      }
    }
    c->fire();
    return c;
  }

  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

  // Completes with true once the signal has fired, or with false when the
  // wait is cancelled through the handler's cancellation slot.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        [self = shared_from_this()](auto handler) {
          std::weak_ptr<StopSignal> weak = self;
          auto w = make_waiter<bool>(std::move(handler), [weak](const WaiterPtr& w) {
            auto s = weak.lock();
            if (!s || s->unlink(w)) w->complete(false);
          });
          {
            std::lock_guard lock(self->mutex_);
            if (!self->fired_) {
              self->waiters_.push_back(std::move(w));
              return;
            }
          }
          w->complete(true);
        },
        token);
  }

 private:
  // Whoever takes a waiter out of the list under the lock completes it.
  bool unlink(const WaiterPtr& w) {
    std::lock_guard lock(mutex_);
    return std::erase(waiters_, w) > 0;
  }

  mutable std::mutex mutex_;
  bool fired_ = false;
  std::vector<WaiterPtr> waiters_;
  std::vector<std::weak_ptr<StopSignal>> children_;
};

}  // namespace tovik::rt
