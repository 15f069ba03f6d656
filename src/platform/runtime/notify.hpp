// A wake-up that stores at most one pending notification: raising it twice
// while nobody waits ends exactly one later wait at once.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "platform/runtime/waiter.hpp"

namespace tovik::rt {

class Notify : public std::enable_shared_from_this<Notify> {
 public:
  using WaiterPtr = std::shared_ptr<Waiter<bool>>;

  static std::shared_ptr<Notify> create() { return std::make_shared<Notify>(); }

  // Wakes one waiter, or stores the wake-up for the next wait.
  void notify() {
    WaiterPtr w;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        stored_ = true;
        return;
      }
      w = std::move(waiters_.front());
      waiters_.pop_front();
    }
    w->complete(true);
  }

  bool has_stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }

  // Completes with true on a wake-up, false when cancelled.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        [self = shared_from_this()](auto handler) {
          std::weak_ptr<Notify> weak = self;
          auto w = make_waiter<bool>(std::move(handler), [weak](const WaiterPtr& w) {
            auto s = weak.lock();
            if (!s || s->unlink(w)) w->complete(false);
          });
          {
            std::lock_guard lock(self->mutex_);
            if (!self->stored_) {
              self->waiters_.push_back(std::move(w));
              return;
            }
            self->stored_ = false;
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
  bool stored_ = false;
  std::deque<WaiterPtr> waiters_;
};

}  // namespace tovik::rt
