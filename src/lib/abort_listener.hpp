// The abort listener of one TovikCore: filled by the first next_abort with a
// lasting subscription to the queue's abort channel on the object's shared
// pub/sub connection, which puts every aborted id into a bounded queue
// (oldest dropped when full) that next_abort calls take from. The
// subscription is renewed after a lost connection; ids announced while it
// was away reached no one, which the count of confirmations lets the caller
// notice.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/redis/error.hpp"
#include "platform/redis/subscription_hub.hpp"
#include "platform/runtime/async_cell.hpp"
#include "platform/runtime/channel.hpp"

namespace tovik::lib {

using AbortQueue = rt::Channel<std::string>;

struct AbortFeed {
  std::shared_ptr<AbortQueue> queue;
  std::shared_ptr<redis::Subscriber> subscriber;
  friend bool operator==(const AbortFeed&, const AbortFeed&) = default;
};

using AbortCell = rt::AsyncCell<AbortFeed, redis::Error>;

struct AbortListener {
  std::shared_ptr<AbortCell> cell = AbortCell::create();

  // How often the server confirmed the subscription: 0 before the first
  // next_abort, 1 after it, and one more after each renewal.
  std::uint64_t confirmations() const {
    auto feed = cell->peek();
    return feed ? feed->subscriber->seen().confirmed : 0;
  }
};

}  // namespace tovik::lib
