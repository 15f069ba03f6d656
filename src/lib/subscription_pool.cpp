#include "lib/subscription_pool.hpp"

#include "platform/runtime/runtime.hpp"

namespace tovik::lib {

namespace asio = boost::asio;

std::optional<redis::PubSub> SubscriptionPool::take() {
  std::lock_guard lock(mutex_);
  const auto gen = rt::generation();
  if (gen != generation_) {
    // After fork() the sockets and their registrations are the parent's:
    // closing them here would end the parent's connections, so they are
    // left untouched for good.
    if (!idle_.empty()) new std::vector<redis::PubSub>(std::move(idle_));
    idle_.clear();
    generation_ = gen;
  }
  if (idle_.empty()) return std::nullopt;
  redis::PubSub sub = std::move(idle_.back());
  idle_.pop_back();
  return sub;
}

asio::awaitable<redis::RResult<redis::PubSub>> SubscriptionPool::subscribe(redis::ConnectionInfo info,
                                                                          std::string channel) {
  while (auto idle = take()) {
    auto resubscribing = idle->resubscribe(channel);
    auto done = co_await std::move(resubscribing);
    if (done) co_return std::move(*idle);
    // A server error on a live connection is the caller's to see; a dead
    // idle connection (or one that closed itself, as on a cluster when the
    // slot moved away) only means it is no longer fit.
    if (!done.error().is_io() && idle->is_open()) co_return std::move(done).failure();
  }
  auto subscribing = redis::PubSub::subscribe(std::move(info), std::move(channel));
  co_return co_await std::move(subscribing);
}

asio::awaitable<void> SubscriptionPool::give_back(std::shared_ptr<SubscriptionPool> pool, redis::PubSub sub) {
  auto unsubscribing = sub.unsubscribe();
  if (!co_await std::move(unsubscribing)) co_return;
  std::lock_guard lock(pool->mutex_);
  if (pool->generation_ == rt::generation() && pool->idle_.size() < kMaxIdle) pool->idle_.push_back(std::move(sub));
}

std::size_t SubscriptionPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

}  // namespace tovik::lib
